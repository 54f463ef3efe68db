// LinkDescriptor: the life of an endpoint's link descriptor, one at a time,
// from its adoption to its close.
//
// Adopt takes a descriptor over, makes it non-blocking and decides once how
// it is written (WriteMethodFor): each Write is then one system call, with
// MSG_NOSIGNAL on a socket. On a descriptor whose driver holds output of
// its own (a real terminal; the driver probe says which), Write also keeps
// the last bytes written, so that Close can count as lost the frames the
// driver still holds when the close discards them. Close hands the
// descriptor to the closer thread (closing a terminal can wait for its
// driver's drain) and keeps the close's ticket: PreviousCloseDone asks it
// before the same device is opened again.
//
// Threads: the owner's I/O thread, or the owner's controlling thread while
// no I/O thread runs; up() from any thread.
#ifndef QUELM_SCHEMA_TRANSPORT_LINK_DESCRIPTOR_H_
#define QUELM_SCHEMA_TRANSPORT_LINK_DESCRIPTOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quelm_schema/transport/endpoint_hooks.h"
#include "quelm_schema/transport/link.h"

namespace quelm_schema::transport {

class OutputTail;

class LinkDescriptor {
 public:
  // What real drivers hold: a terminal's unsent count
  // (TerminalUnsentBytes); -1 for a pseudo-terminal, a socket or a pipe.
  static long DriverUnsentBytes(int fd);

  // `probe` (DriverProbe) null: DriverUnsentBytes. The probe outlives this.
  explicit LinkDescriptor(const DriverProbe* probe = nullptr);
  // Closes a descriptor still open, without counting anything: the owner
  // closes it itself (Close) when the count matters.
  ~LinkDescriptor();

  LinkDescriptor(const LinkDescriptor&) = delete;
  LinkDescriptor& operator=(const LinkDescriptor&) = delete;

  // Takes `fd` over. False when fd is negative or cannot be made
  // non-blocking (it is closed then) and nothing is open. `lead_zero`: the
  // first byte written will be a zero that ends no frame.
  // REQUIRES: !open().
  bool Adopt(int fd, bool lead_zero);
  // One write by the method decided at adoption (WriteSome's contract).
  // REQUIRES: open().
  long Write(const uint8_t* data, size_t len);
  // One read (ReadSome's contract). REQUIRES: open().
  long Read(uint8_t* buf, size_t max_bytes) const;
  // The driver still holds bytes written to the open descriptor: a stop's
  // linger waits for them. False when none is open or the probe said the
  // driver keeps no output of its own.
  bool DriverHoldsOutput() const;
  // Hands the descriptor to the closer thread and returns the frames whose
  // bytes its driver still held: written, but discarded by the close.
  // REQUIRES: open().
  uint64_t Close();
  // Drops the number without closing it: it no longer names the file this
  // adopted (someone closed it behind our back; it may name another file
  // by now). REQUIRES: open().
  void Forget();
  // Whether the close of the last descriptor closed is done, waiting at
  // most `wait_ms` for it.
  bool PreviousCloseDone(int64_t wait_ms) const;

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // open(), as last set on the owning threads; any thread.
  bool up() const { return up_.load(std::memory_order_acquire); }

 private:
  void Set(int fd);
  long UnsentBytes(int fd) const;

  const DriverProbe* const probe_;
  int fd_ = -1;
  std::atomic<bool> up_{false};
  // Decided once per descriptor by Adopt.
  WriteMethod method_ = WriteMethod::WriteMaskingSigpipe;
  // The last bytes written, for a driver with output of its own; else null.
  std::unique_ptr<OutputTail> tail_;
  // The close of the last descriptor, done on the closer thread.
  std::shared_ptr<std::atomic<bool>> last_close_;
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_LINK_DESCRIPTOR_H_
