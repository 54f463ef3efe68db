#include "quelm_schema/transport/send_admission.h"

#include <string>

#include "transport/diagnostics.h"

namespace quelm_schema::transport {

void SendAdmission::ReopenGate(int64_t seen_until_ns) {
  // Compare against the deadline read, so that one the I/O thread has just
  // moved out is not lost.
  int64_t expected = seen_until_ns;
  if (gate_until_ns_.compare_exchange_strong(expected, 0,
                                             std::memory_order_acq_rel)) {
    WriteDiagnosticLine(
        "quelm-schema: link congestion cleared \xE2\x80\x94 resuming "
        "full-rate video (" +
        std::to_string(degrade_dropped()) +
        " frames shed at the keyframes-only gate)\n");
  }
}

const StreamRule* SendAdmission::RuleFor(uint32_t stream_id) const {
  if (!policy_) return nullptr;
  const auto it = policy_->find(stream_id);
  return it == policy_->end() ? nullptr : &it->second;
}

bool SendAdmission::KeepsGap(uint32_t stream_id, int64_t min_gap_us,
                             int64_t now_us) {
  // The first message of a stream always passes, even when the clock
  // (which starts near boot) is still below the gap.
  const auto [it, first] = last_accepted_us_.try_emplace(stream_id, now_us);
  if (first) return true;
  if (now_us - it->second < min_gap_us) return false;
  it->second = now_us;
  return true;
}

}  // namespace quelm_schema::transport
