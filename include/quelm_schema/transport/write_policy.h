// Bounds and drop/drain behaviour shared by every bounded queue, and the one
// bound-enforcement step (ApplyDropBound) that each queue runs on push.
//
// A WritePolicy is a plain value: it is copied into its queue at construction
// and never changed afterwards, so it needs no locking. ApplyDropBound touches
// only the queue and byte total it is given; the caller holds the lock that
// guards them.
#ifndef QUELM_SCHEMA_TRANSPORT_WRITE_POLICY_H_
#define QUELM_SCHEMA_TRANSPORT_WRITE_POLICY_H_

#include <chrono>
#include <cstdint>
#include <limits>

namespace quelm_schema::transport {

// What a push does when the queue is at its bound.
enum class DropMode : int32_t {
  // Evict queued entries (oldest first, see protect_below_bytes) until fewer
  // than max_depth remain; the new entry is always accepted.
  DropOldest = 0,
  // Refuse the new entry while max_depth entries are queued.
  DropOnFail = 1,
  // Evict queued entries until the new one fits in max_bytes; the drainer
  // also evicts entries older than max_age.
  StaleEviction = 2,
};

// How the drainer of an outbound queue takes entries out.
enum class DrainMode : int32_t {
  OneAtATime = 0,  // one queued frame per write, no copy
  BatchAll = 1,    // everything queued joined into one buffer, one write
};

// A default-constructed policy equals lossless(); every queue in the library
// is configured from one of the presets.
struct WritePolicy {
  static constexpr uint64_t kNoByteBound = std::numeric_limits<uint64_t>::max();

  DropMode drop = DropMode::DropOldest;
  DrainMode drain = DrainMode::OneAtATime;
  // Entry-count bound; read by DropOldest and DropOnFail.
  uint64_t max_depth = std::numeric_limits<uint64_t>::max();
  // Byte bound on the sum of queued entry sizes; read by StaleEviction.
  // kNoByteBound means unbounded.
  uint64_t max_bytes = kNoByteBound;
  // Age after which a queued entry is stale; read by StaleEviction at drain
  // time, and only when positive.
  std::chrono::microseconds max_age{0};
  // Entries strictly smaller than this are protected: eviction prefers larger
  // ones and age eviction never removes them. 0 disables protection.
  uint64_t protect_below_bytes = 0;

  // Count-bounded queue that evicts the oldest entry to make room.
  static WritePolicy drop_oldest(uint64_t depth) {
    WritePolicy p;
    p.drop = DropMode::DropOldest;
    p.drain = DrainMode::OneAtATime;
    p.max_depth = depth;
    p.max_bytes = kNoByteBound;
    p.max_age = std::chrono::microseconds{0};
    p.protect_below_bytes = 0;
    return p;
  }

  // Count-bounded queue that refuses new entries while full.
  static WritePolicy drop_on_fail(uint64_t depth) {
    WritePolicy p;
    p.drop = DropMode::DropOnFail;
    p.drain = DrainMode::OneAtATime;
    p.max_depth = depth;
    return p;
  }

  // Byte-bounded queue that evicts to make room and ages entries out at drain
  // time. Arguments, in order: the byte bound, the staleness age (0 disables
  // age eviction), the drain mode, and the protection threshold (entries
  // smaller than it are evicted last and never aged out; 0 disables it).
  static WritePolicy stale_eviction(uint64_t max_bytes,
                                    std::chrono::microseconds max_age,
                                    DrainMode drain,
                                    uint64_t protect_below_bytes) {
    WritePolicy p;
    p.drop = DropMode::StaleEviction;
    p.drain = drain;
    p.max_bytes = max_bytes;
    p.max_age = max_age;
    p.protect_below_bytes = protect_below_bytes;
    return p;
  }

  // Never refuses, evicts or ages out anything. DropOldest with an all-ones
  // depth: a queue cannot hold 2^64 - 1 entries, so the eviction loop never
  // runs; DropOldest never reads max_age, so nothing ages out either. The
  // queue is bounded only by memory.
  static WritePolicy lossless() {
    WritePolicy p;
    p.drop = DropMode::DropOldest;
    p.drain = DrainMode::OneAtATime;
    p.max_depth = std::numeric_limits<uint64_t>::max();
    p.max_bytes = kNoByteBound;
    p.max_age = std::chrono::microseconds{0};
    p.protect_below_bytes = 0;
    return p;
  }
};

// Makes room in `q` for an entry of `incoming` bytes according to `policy`,
// and returns whether that entry may be pushed. Evicts from `q` (never pushes,
// never counts): the caller counts a false result as one drop and evictions as
// q's length before minus after.
//
// Queue: a double-ended queue with pop_front, begin/end and erase(iterator).
// SizeOf: callable from const Queue::value_type& to its size in bytes.
//
// REQUIRES: the caller holds the lock guarding `q` and `bytes`.
// REQUIRES: `bytes` equals the sum of size_of over `q`; it still does on
//           return.
template <typename Queue, typename SizeOf>
bool ApplyDropBound(const WritePolicy& policy, Queue& q, uint64_t& bytes,
                    uint64_t incoming, SizeOf&& size_of) {
  // Removes one entry: the oldest one of at least protect_below_bytes, or the
  // oldest of all when none is that large or protection is off.
  auto evict_one = [&] {
    auto victim = q.begin();
    if (policy.protect_below_bytes > 0) {
      for (auto it = q.begin(); it != q.end(); ++it) {
        if (size_of(*it) >= policy.protect_below_bytes) {
          victim = it;
          break;
        }
      }
    }
    bytes -= size_of(*victim);
    if (victim == q.begin()) {
      q.pop_front();
    } else {
      q.erase(victim);
    }
  };

  switch (policy.drop) {
    case DropMode::DropOnFail:
      return q.size() < policy.max_depth;
    case DropMode::DropOldest:
      while (!q.empty() && q.size() >= policy.max_depth) evict_one();
      return true;
    case DropMode::StaleEviction:
      // Written as a subtraction so that a huge incoming size cannot wrap.
      while (!q.empty() && (incoming > policy.max_bytes ||
                            bytes > policy.max_bytes - incoming)) {
        evict_one();
      }
      return true;
  }
  return true;  // an unknown mode bounds nothing
}

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_WRITE_POLICY_H_
