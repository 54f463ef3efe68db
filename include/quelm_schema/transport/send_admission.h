// SendAdmission: whether an outbound message is let in, decided on the
// sending thread before the message is encoded and queued. Three rules, in
// this order:
//  * Stall door: while the link is judged stalled (SetStalled), bulk and
//    decimatable messages are refused (door_dropped).
//  * Keyframes-only gate: closed by congestion (CloseGate) for a hold time.
//    While it is closed, bulk messages that are neither key frames nor
//    marked no_degrade are refused (degrade_dropped). The first key frame
//    at or after the deadline reopens it, with one diagnostic line; so the
//    gate stays closed past its deadline until a key frame comes.
//  * Per-stream rules (StreamPolicy): a stream may be dropped, and its
//    non-bulk messages spaced by a least gap. These refusals are silent:
//    the sender asked for them.
//
// Threads: Admit and SetStreamPolicy on the sending side, one call at a
// time (the spacing rule keeps per-stream state). The door and the gate
// are atomics: the link's health check (SetStalled, CloseGate, Open) runs
// on the I/O thread, the observers on any thread.
#ifndef QUELM_SCHEMA_TRANSPORT_SEND_ADMISSION_H_
#define QUELM_SCHEMA_TRANSPORT_SEND_ADMISSION_H_

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "quelm_schema/transport/stream_policy.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {

class SendAdmission {
 public:
  // `degrade_hold_ns`: how long one closing of the gate lasts at least.
  explicit SendAdmission(int64_t degrade_hold_ns)
      : degrade_hold_ns_(degrade_hold_ns) {}

  SendAdmission(const SendAdmission&) = delete;
  SendAdmission& operator=(const SendAdmission&) = delete;

  // Whether `msg` may be queued. `now_ns()` gives the clock in nanoseconds;
  // it is read only when a rule needs the time (a closed gate meeting a key
  // frame, a spacing rule), so most messages cost no clock read.
  template <typename NowFn>
  bool Admit(const wire::Message& msg, NowFn&& now_ns);

  // Replaces the per-stream rules. Sending side, never while Admit runs.
  void SetStreamPolicy(StreamPolicy policy) { policy_ = std::move(policy); }

  // The health check's verdict. Returns the door's previous state.
  bool SetStalled(bool stalled) {
    return stalled_.exchange(stalled, std::memory_order_acq_rel);
  }
  bool stalled() const { return stalled_.load(std::memory_order_acquire); }

  // Closes the gate, or holds it closed, until `now_ns` plus the hold time.
  // Returns true if it was open.
  bool CloseGate(int64_t now_ns) {
    return gate_until_ns_.exchange(now_ns + degrade_hold_ns_,
                                   std::memory_order_acq_rel) == 0;
  }
  // Opens the door and the gate (the link they judged is gone).
  void Open() {
    stalled_.store(false, std::memory_order_release);
    gate_until_ns_.store(0, std::memory_order_release);
  }
  bool gate_closed() const {
    return gate_until_ns_.load(std::memory_order_acquire) != 0;
  }

  // Messages refused at the door and at the gate. Cumulative; any thread.
  uint64_t door_dropped() const {
    return door_dropped_.load(std::memory_order_relaxed);
  }
  uint64_t degrade_dropped() const {
    return degrade_dropped_.load(std::memory_order_relaxed);
  }

 private:
  // The gate's deadline has passed and a key frame came: reopens it unless
  // the I/O thread has just moved the deadline out.
  void ReopenGate(int64_t seen_until_ns);
  const StreamRule* RuleFor(uint32_t stream_id) const;
  // The spacing rule: true if the message keeps its stream's least gap
  // (the first of a stream always does).
  bool KeepsGap(uint32_t stream_id, int64_t min_gap_us, int64_t now_us);

  const int64_t degrade_hold_ns_;
  std::atomic<bool> stalled_{false};
  // Deadline of the closed gate; 0 while it is open.
  std::atomic<int64_t> gate_until_ns_{0};
  std::atomic<uint64_t> door_dropped_{0};
  std::atomic<uint64_t> degrade_dropped_{0};
  // Sending side only.
  StreamPolicy policy_;
  std::unordered_map<uint32_t, int64_t> last_accepted_us_;
};

template <typename NowFn>
bool SendAdmission::Admit(const wire::Message& msg, NowFn&& now_ns) {
  const bool stalled = this->stalled();
  if (stalled && (msg.bulk || msg.decimatable)) {
    door_dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!stalled && msg.bulk && !msg.no_degrade) {
    const int64_t until_ns = gate_until_ns_.load(std::memory_order_acquire);
    if (until_ns != 0) {
      if (!msg.keyframe) {
        degrade_dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (now_ns() >= until_ns) ReopenGate(until_ns);
    }
  }
  if (const StreamRule* rule = RuleFor(msg.stream_id)) {
    if (rule->drop) return false;
    if (rule->min_gap_us != 0 && !msg.bulk &&
        !KeepsGap(msg.stream_id, rule->min_gap_us, now_ns() / 1000)) {
      return false;
    }
  }
  return true;
}

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_SEND_ADMISSION_H_
