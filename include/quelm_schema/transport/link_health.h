// LinkHealth: judges from what a link accepts whether it is stalled or
// congested.
//
// A pure state machine: it performs no I/O, reads no clock, starts no thread
// and takes no lock. Once per pass of the endpoint's loop the owner hands it
// the bytes the link accepted in that pass, whether output is waiting, the
// bulk outbox's eviction count and the time, and it answers with the
// transitions to act on:
//
//   congested  the eviction count moved: the bulk outbox is shedding, so the
//              keyframes-only gate is to be closed (or held closed);
//   stalled    output has waited for longer than the stall threshold with
//              nothing accepted: the stall door is to shed bulk and
//              decimatable messages;
//   recovered  the link accepted bytes again after a stall: the door opens
//              and the bulk output queued meanwhile is to be flushed.
//
// Each is reported once per transition. A pass that accepted bytes, or
// found nothing waiting, is progress. The first pass without progress
// after a reset only starts the measure, so a link is never judged on time
// spent before its owner began to look.
//
// Thread safety: none. One thread (the endpoint's I/O thread) owns it.
// Copying and moving are the implicit ones; the object holds no resources.
#ifndef QUELM_SCHEMA_TRANSPORT_LINK_HEALTH_H_
#define QUELM_SCHEMA_TRANSPORT_LINK_HEALTH_H_

#include <cstdint>

namespace quelm_schema::transport {

class LinkHealth {
 public:
  // `stall_ns`: how long output may wait without progress before the link
  // counts as stalled.
  explicit LinkHealth(int64_t stall_ns) : stall_ns_(stall_ns) {}

  struct Decision {
    bool congested = false;
    bool stalled = false;
    bool recovered = false;
  };

  // One check per pass.
  //   accepted   bytes the link accepted in this pass.
  //   pending    output is waiting to be written.
  //   evictions  the bulk outbox's eviction count (only changes matter).
  //   now_ns     monotonic nanoseconds; 0 is taken as "not measuring yet".
  // REQUIRES: now_ns never decreases from one call to the next.
  Decision Check(uint64_t accepted, bool pending, uint64_t evictions,
                 int64_t now_ns) {
    Decision decision;
    if (evictions != evictions_seen_) {
      evictions_seen_ = evictions;
      decision.congested = true;
    }
    if (accepted > 0 || !pending) {
      last_progress_ns_ = now_ns;
      if (accepted > 0 && stalled_) {
        stalled_ = false;
        decision.recovered = true;
      }
      return decision;
    }
    if (last_progress_ns_ == 0) {
      last_progress_ns_ = now_ns;
      return decision;
    }
    if (now_ns - last_progress_ns_ > stall_ns_ && !stalled_) {
      stalled_ = true;
      decision.stalled = true;
    }
    return decision;
  }

  // The link died (or a new one begins): not stalled, measuring starts
  // over, and `evictions` is the count already seen.
  void Reset(uint64_t evictions) {
    evictions_seen_ = evictions;
    last_progress_ns_ = 0;
    stalled_ = false;
  }

  bool stalled() const { return stalled_; }
  int64_t stall_ns() const { return stall_ns_; }

 private:
  int64_t stall_ns_;
  uint64_t evictions_seen_ = 0;
  // Time of the last progress, or of the first pass without it; 0 when not
  // measuring.
  int64_t last_progress_ns_ = 0;
  bool stalled_ = false;
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_LINK_HEALTH_H_
