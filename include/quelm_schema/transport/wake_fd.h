// WakeFd: the descriptor other threads signal to wake a poll loop.
//
// The owner (the thread running the poll loop) polls poll_fd() for POLLIN
// and calls Drain() when it is readable; any thread calls Signal() after
// queuing work for it. Signals merge: however many arrive between two
// drains, the descriptor is written at most once.
//
// Threads:
//  * Open, Drain and Close: the owner only, never concurrently with each
//    other.
//  * poll_fd: the owner only (it reads read_fd_, which Open and Close write).
//  * Signal: any thread, any number of times, concurrently with Drain and
//    with other Signals.
//  * Signal must NOT run concurrently with Open or Close. Close releases the
//    descriptor number and the kernel may hand it out again at once, so a
//    Signal that raced with Close could write 8 bytes into an unrelated
//    descriptor. WakeFd does not lock against this itself: the owner
//    decides when signallers may run, and serialises Signal with Open and
//    Close (for instance under a mutex of its own) if they can overlap.
//
// A signal that lands between Drain's last read and its clearing of the
// flag writes nothing and is absorbed. The owner therefore looks for work
// after every Drain, never only after a readable poll.
#ifndef QUELM_SCHEMA_TRANSPORT_WAKE_FD_H_
#define QUELM_SCHEMA_TRANSPORT_WAKE_FD_H_

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "quelm_schema/transport/link.h"

namespace quelm_schema::transport {

class WakeFd {
 public:
  // Opens nothing; call Open.
  WakeFd() = default;
  ~WakeFd() { Close(); }

  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // Creates a fresh eventfd (counter 0, non-blocking, close-on-exec,
  // numbered 3 or above) unless
  // one is already open, which is then kept. Returns whether a descriptor is
  // open. If creation fails the instance stays closed: Signal and Drain do
  // nothing and poll_fd() is -1, which poll ignores.
  bool Open() {
    if (read_fd_ >= 0) return true;
    signalled_.store(false, std::memory_order_release);
    const int fd =
        MoveAboveStandardStreams(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    read_fd_ = fd < 0 ? -1 : fd;
    write_fd_ = read_fd_;
    return read_fd_ >= 0;
  }

  // The descriptor to poll for POLLIN, or -1 while closed.
  int poll_fd() const { return read_fd_; }

  // Makes poll_fd() readable. Only the first signal after a drain writes.
  // A failed write re-arms at once, so the next Signal tries again: the
  // descriptor is not readable then, and the owner, which drains only a
  // readable descriptor, would otherwise never clear the flag and every
  // later wake-up would wait for its poll timeout.
  void Signal() {
    const int fd = write_fd_;
    if (fd < 0) return;
    if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    if (write(fd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
      signalled_.store(false, std::memory_order_release);
    }
  }

  // Empties the descriptor and re-arms Signal.
  void Drain() {
    if (read_fd_ < 0) return;
    uint8_t sink[256];
    while (read(read_fd_, sink, sizeof(sink)) > 0) {
    }
    // An exchange, not a plain store: if a Signal was absorbed just before,
    // this read-modify-write reads its `true` and so acquires everything
    // that signaller queued before signalling; the owner's look for work
    // after Drain then cannot miss it. A release store would let that look
    // run ahead of the clear and leave the work waiting for the poll
    // timeout.
    (void)signalled_.exchange(false, std::memory_order_acq_rel);
  }

  // Closes the descriptor(s); a later Open creates a fresh one. Safe to call
  // repeatedly.
  void Close() {
    if (write_fd_ >= 0 && write_fd_ != read_fd_) close(write_fd_);
    if (read_fd_ >= 0) close(read_fd_);
    read_fd_ = -1;
    write_fd_ = -1;
    signalled_.store(false, std::memory_order_release);
  }

 private:
  // Written by Open and Close only (owner); see the thread rules above.
  int read_fd_ = -1;
  // The same eventfd as read_fd_; kept apart so a two-descriptor form (a
  // pipe) would need no change in Close.
  int write_fd_ = -1;
  // True from the first Signal after a drain until the next Drain.
  std::atomic<bool> signalled_{false};
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_WAKE_FD_H_
