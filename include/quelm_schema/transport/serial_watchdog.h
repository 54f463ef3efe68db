// SerialWatchdog: decides when a serial endpoint should close its tty and
// open it again.
//
// A pure state machine: it performs no I/O, reads no clock, starts no thread
// and takes no lock. At each of its checks (its "passes": the serial
// endpoint makes one per USB state read while the tty is open, and one per
// loop pass while it is closed) the owner hands it what it observed (USB device-controller state, bytes waiting to be written, total
// bytes the tty has accepted, whether the tty is open, and the time) and it
// answers with an Action. It asks for a reopen for three reasons:
//
//   edge    the controller has just become "CONFIGURED" after some other
//           known state: the host enumerated the device again, so the old
//           tty session is stale even if writes still succeed;
//   stalled a reader on the host was proven (kReaderProofBytes accepted since
//           the last reopen decision), output is waiting, and the tty has
//           accepted nothing for kStallTicks passes while "CONFIGURED";
//   retry   the tty is not open.
//
// Every reopen decision, whatever its reason, comes at least the base
// interval after the previous one (kDefaultBaseRetryMs, 10 s, unless the
// owner chooses another, kMinBaseRetryMs at the least). A closed tty whose
// reopens keep failing is retried at growing intervals (2, 4, 8, 16 times
// the base, then every 30 times it: 10, 20, 40, 80, 160 s, then every 300 s
// by default); an edge always uses the base interval. A reason that arrives inside the interval is
// answered with None: an edge is then lost (the new state is recorded and
// will not look like an edge again), while a stall or a closed tty is acted
// upon at the first pass after the interval if it still holds.
//
// Calling protocol:
//   1. Call tick() once per check, at a steady cadence: stalls are counted
//      in ticks.
//   2. After a non-None result, close the link, attempt the reopen, then call
//      on_reopen_result(tty_is_open_now) before the next tick().
//
// Thread safety: none. One thread (the endpoint's I/O thread) owns the object.
// Copying and moving are the implicit ones; the object holds no resources.
#ifndef QUELM_SCHEMA_TRANSPORT_SERIAL_WATCHDOG_H_
#define QUELM_SCHEMA_TRANSPORT_SERIAL_WATCHDOG_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace quelm_schema::transport {

class SerialWatchdog {
 public:
  static constexpr int64_t kDefaultBaseRetryMs = 10000;
  // A reopen takes a close, an open and a USB state read; closer decisions
  // would only churn the tty.
  static constexpr int64_t kMinBaseRetryMs = 100;

  // `base_retry_ms` is the least time between reopen decisions; values below
  // kMinBaseRetryMs count as kMinBaseRetryMs. The back-off and its cap
  // scale with it.
  explicit SerialWatchdog(int64_t base_retry_ms = kDefaultBaseRetryMs)
      : base_retry_ms_(std::clamp(base_retry_ms, kMinBaseRetryMs, kMaxBaseRetryMs)) {}

  enum class Action : int32_t {
    None = 0,
    ReopenEdge = 1,     // the USB state has just become "CONFIGURED"
    ReopenStalled = 2,  // a proven reader stopped draining
    ReopenRetry = 3,    // the tty is not open
  };

  // One decision per pass.
  //   usb_state    latest controller state as read by the caller: trimmed,
  //                upper-cased, empty when unreadable. An empty reading
  //                changes nothing, so a state that is briefly unreadable
  //                does not produce an edge when it comes back unchanged.
  //   pending      bytes waiting to be written (only zero/non-zero matters).
  //   accepted     total bytes the tty has accepted since the endpoint was
  //                built.
  //   client_open  whether the tty is open now.
  //   now_ms       monotonic time in milliseconds.
  // When several reasons hold in the same pass, the action names the
  // strongest evidence: ReopenEdge over ReopenStalled over ReopenRetry. The
  // owner treats all three alike; the name only tells why.
  // REQUIRES: accepted never decreases from one call to the next.
  // REQUIRES: now_ms never decreases and lies in [-2^62, 2^62) (monotonic
  //           milliseconds always do).
  // REQUIRES: on_reopen_result() was called after the previous non-None
  //           result.
  Action tick(const std::string& usb_state, size_t pending, uint64_t accepted,
              bool client_open, int64_t now_ms) {
    const bool configured = usb_state == kConfiguredState;
    const bool edge = !prev_usb_state_.empty() &&
                      prev_usb_state_ != kConfiguredState && configured;
    if (!usb_state.empty()) prev_usb_state_ = usb_state;

    bool stalled = false;
    if (client_open) {
      if (accepted - accepted_at_open_ >= kReaderProofBytes) had_reader_ = true;
      if (pending > 0 && accepted == last_accepted_) {
        // Until a reader has been proven, silence may just mean nobody has
        // opened the host side yet; that is not a stall.
        if (had_reader_) {
          ++no_drain_ticks_;
          stalled = no_drain_ticks_ >= kStallTicks && configured;
        }
      } else {
        no_drain_ticks_ = 0;
      }
    } else {
      no_drain_ticks_ = 0;
    }
    last_accepted_ = accepted;

    const bool retry = !client_open;
    if (!edge && !stalled && !retry) return Action::None;

    const bool retry_only = !edge && !stalled;
    if (now_ms - last_reopen_ms_ < MinIntervalMs(retry_only)) {
      return Action::None;
    }

    last_reopen_ms_ = now_ms;
    no_drain_ticks_ = 0;
    had_reader_ = false;
    accepted_at_open_ = accepted;
    if (edge) return Action::ReopenEdge;
    if (stalled) return Action::ReopenStalled;
    return Action::ReopenRetry;
  }

  // Reports whether the tty is open after the reopen attempt that followed a
  // non-None action. A reopen for an edge or a stall counts like a retry.
  void on_reopen_result(bool succeeded) {
    if (succeeded) {
      consec_retry_failures_ = 0;
    } else {
      ++consec_retry_failures_;
    }
  }

  int consec_retry_failures() const { return consec_retry_failures_; }
  int64_t base_retry_ms() const { return base_retry_ms_; }

 private:
  static constexpr uint64_t kReaderProofBytes = 262144;
  static constexpr int kStallTicks = 3;
  // The cap of the retry interval, as a multiple of the base (300 s for 10 s).
  static constexpr int64_t kMaxRetryFactor = 30;
  // Keeps base << kMaxBackoffShift and base * kMaxRetryFactor far from
  // overflow.
  static constexpr int64_t kMaxBaseRetryMs = int64_t{1} << 40;
  static constexpr int kBackoffStartAt = 3;
  // Caps the growth at 2^5 before the cap of kMaxRetryFactor applies.
  static constexpr int kMaxBackoffShift = 5;
  static constexpr std::string_view kConfiguredState = "CONFIGURED";

  // Only a closed tty with nothing else wrong backs off; an edge or a stall
  // is evidence that reopening now can help, so it keeps the base interval.
  int64_t MinIntervalMs(bool retry_only) const {
    if (!retry_only || consec_retry_failures_ < kBackoffStartAt) {
      return base_retry_ms_;
    }
    const int shift = std::min(consec_retry_failures_ - (kBackoffStartAt - 1),
                               kMaxBackoffShift);
    return std::min(base_retry_ms_ << shift, base_retry_ms_ * kMaxRetryFactor);
  }

  int64_t base_retry_ms_;          // least time between decisions
  std::string prev_usb_state_;     // last non-empty USB state seen
  uint64_t last_accepted_ = 0;     // accepted total at the previous pass
  uint64_t accepted_at_open_ = 0;  // accepted total at the last decision
  bool had_reader_ = false;        // reader proven since the last decision
  int no_drain_ticks_ = 0;         // passes stuck, counted once proven
  // Far enough back that the first decision is never delayed, near enough
  // that now_ms - last_reopen_ms_ cannot overflow for now_ms in [-2^62, 2^62).
  int64_t last_reopen_ms_ = std::numeric_limits<int64_t>::min() / 2;
  int consec_retry_failures_ = 0;  // reopens in a row that left it closed
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_SERIAL_WATCHDOG_H_
