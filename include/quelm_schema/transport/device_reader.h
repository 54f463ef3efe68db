// DeviceReader: one serial device served to consumers that poll. A
// SerialEndpoint's I/O thread pushes each read's decoded messages into a
// MessageInbox; consumers take them in batches, send messages back, and
// start and stop the whole from any thread.
//
// Life cycle:
//  * Construction opens the tty at once (see open_refusal for what a failed
//    open means); nothing runs until Start.
//  * Start starts the I/O thread (opening a closed tty first) and opens the
//    inbox, so that PopBatch waits again after a Stop. Messages queued
//    before stay first in line.
//  * Stop stops the endpoint (lingering for what was sent, see
//    FramedFdEndpoint::Stop) and then closes the inbox: every waiter
//    returns, and PopBatch no longer waits, but queued messages can still
//    be taken. Each Stop starts a new generation (close_count): a wait that
//    began before it ends even if a Start follows at once.
//
// Threads: every method may be called from any thread, with these rules.
// Start and Stop are serialised: a Stop while another is in progress waits
// for it and returns with the reader stopped; a Start while a Stop is in
// progress does nothing (the reader ends up stopped). Stop blocks for up to
// the linger plus the I/O thread's join; Start does not block on another
// thread. Send calls must not overlap each other (the caller serialises
// them); they may overlap everything else.
//
// Ownership: owns the endpoint and the inbox; the endpoint is destroyed
// first, so its thread never pushes into a destroyed inbox. Not copyable.
#ifndef QUELM_SCHEMA_TRANSPORT_DEVICE_READER_H_
#define QUELM_SCHEMA_TRANSPORT_DEVICE_READER_H_

#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quelm_schema/transport/framed_fd.h"
#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/message_inbox.h"
#include "quelm_schema/transport/serial.h"
#include "quelm_schema/transport/serial_watchdog.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {

class DeviceReader {
 public:
  // Every setting, each with its default documented here once.
  struct Options {
    // Inbox bound in messages; past it the oldest go (counted).
    uint64_t max_depth = 4096;
    // Inbox bound in payload bytes; the newest message is always kept.
    uint64_t max_bytes = uint64_t{64} << 20;
    // Bound, in frames, of the outbound bulk queue (the control queue has
    // its own, see FramedFdEndpoint); none: max_depth, which it followed
    // before it had a setting of its own.
    std::optional<uint64_t> bulk_max_depth;
    // Least time between two reopen decisions (SerialWatchdog); less than
    // kMinReopenIntervalMs counts as that.
    int64_t reopen_interval_ms = SerialWatchdog::kDefaultBaseRetryMs;
    // Bound on one inbound frame as it travels.
    size_t max_frame_bytes = FramedFdOptions{}.max_frame_bytes;
    // How long Stop waits for the peer to take what was sent.
    int64_t linger_ms = 1000;
    // FramedFdOptions::read_coalesce_ns, in microseconds: how long input
    // arriving in a trickle is left to gather before it is read; from 0 to
    // kMaxReadCoalesceUs.
    int64_t read_coalesce_us = 0;
    // Whether the tty is opened as its one owner.
    TtyAccess access = TtyAccess::Exclusive;
  };

  // The least reopen interval the watchdog keeps to.
  static constexpr int64_t kMinReopenIntervalMs =
      SerialWatchdog::kMinBaseRetryMs;
  // The longest read coalescing: input held back longer would outlast any
  // use of it (and the health checks' timing).
  static constexpr int64_t kMaxReadCoalesceUs = 1000000;

  // The one check of the options, which the constructor makes: throws
  // std::invalid_argument, naming the setting, for a value no reader can
  // use. Values with a floor of their own (reopen_interval_ms) are not
  // refused but taken up to it.
  static void CheckOptions(const Options& options);

  // Why the last open of the tty failed, as far as a caller should stop
  // waiting for it: held by another owner, or the path names something
  // that is not a terminal. None for success, absence, or a failure that
  // may pass (permissions, descriptors), which the endpoint retries.
  enum class OpenRefusal { None, Busy, NotADevice };

  // Stats of the endpoint plus the inbox's drops.
  struct Stats : FramedFdEndpoint::Stats {
    uint64_t inbox_dropped = 0;
  };

  // Throws std::invalid_argument for options CheckOptions refuses.
  DeviceReader(std::string path, const Options& options);
  // Stops (with the linger), then releases the endpoint and the inbox.
  ~DeviceReader();

  DeviceReader(const DeviceReader&) = delete;
  DeviceReader& operator=(const DeviceReader&) = delete;

  // Starts the I/O thread; false, with no effect, when already started or
  // while a Stop is in progress. Throws std::system_error (with the errno)
  // if the wake descriptor or the thread cannot be made; the reader stays
  // stopped then, and a later Start tries again.
  bool Start();
  // Stops, lingering `linger_ms` (default: the options'), and closes the
  // inbox. No effect when not started (but it waits for a Stop in
  // progress).
  void Stop(std::optional<int64_t> linger_ms = std::nullopt);
  bool started() const;

  // MessageInbox::PopBatch with a generation: `closes_seen` is close_count()
  // taken before the caller's first wait; the wait ends at once after any
  // Stop since then.
  std::vector<wire::Message> PopBatch(int timeout_ms, size_t max,
                                      uint64_t closes_seen);
  // The lingering form: see MessageInbox::PopBatch with `linger`.
  std::vector<wire::Message> PopBatch(int timeout_ms, size_t max,
                                      uint64_t closes_seen,
                                      std::chrono::nanoseconds linger,
                                      bool last_slice);
  uint64_t close_count() const { return inbox_.close_count(); }
  // The inbox is closed (stopped): PopBatch does not wait.
  bool closed() const { return inbox_.closed(); }
  // Puts messages back at the front of the inbox (MessageInbox::Requeue).
  void Requeue(std::vector<wire::Message>&& messages);

  // Queues a message for the peer (FramedFdEndpoint::Send).
  void Send(const wire::Message& msg) { endpoint_.Send(msg); }

  // Inbound messages the inbox discarded.
  uint64_t Dropped() const { return inbox_.Dropped(); }
  Stats stats() const;
  bool link_up() const { return endpoint_.link_up(); }
  // What the last failed open means for a caller; see OpenRefusal.
  OpenRefusal open_refusal() const;
  // SerialEndpoint::ReportOpenFailure, for opens made on the caller's
  // thread (construction, Start) that the caller does not raise for.
  void ReportOpenFailure() { endpoint_.ReportOpenFailure(); }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const int64_t linger_ms_;
  MessageInbox inbox_;
  SerialEndpoint endpoint_;  // after inbox_: destroyed first

  mutable std::mutex state_mu_;
  std::condition_variable stop_done_;
  bool started_ = false;   // guarded by state_mu_
  bool stopping_ = false;  // guarded by state_mu_
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_DEVICE_READER_H_
