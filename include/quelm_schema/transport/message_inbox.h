// Bounded, blocking queue of decoded inbound messages between a producer
// (an endpoint's I/O thread) and a consumer that pops batches with a timeout.
//
// The bound comes from a WritePolicy and is enforced by ApplyDropBound, so the
// inbox sheds load exactly like an outbox with the same policy. On top of it,
// an optional byte cap (max_bytes) evicts the oldest messages until the new
// one fits; the newest message is always queued, so one larger than the cap
// still gets through alone. A message's size, for both byte bounds, is its
// payload size only. Every message refused, evicted or lost to a failed
// allocation is counted in Dropped(); nothing is logged.
//
// Threads: every member may be called from any thread at any time.
// Notifications are sent after mu_ is released, and no callback or other lock
// runs under mu_.
//
// Lifetime: the owner destroys the inbox only once no thread is inside one of
// its operations; queued messages are released with it.
#ifndef QUELM_SCHEMA_TRANSPORT_MESSAGE_INBOX_H_
#define QUELM_SCHEMA_TRANSPORT_MESSAGE_INBOX_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "quelm_schema/transport/head_vector.h"
#include "quelm_schema/transport/write_policy.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {

class MessageInbox {
 public:
  explicit MessageInbox(WritePolicy policy,
                        uint64_t max_bytes = WritePolicy::kNoByteBound)
      : policy_(policy), max_bytes_(max_bytes) {}

  MessageInbox(const MessageInbox&) = delete;
  MessageInbox& operator=(const MessageInbox&) = delete;

  // Queues `msg` at the back after applying the policy, which may evict older
  // messages or refuse this one (DropOnFail); both are counted. Works the
  // same whether the inbox is open or closed. Blocks only on the lock.
  void Push(wire::Message&& msg) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const bool was_empty = queue_.empty();
      const uint64_t dropped = PushLocked(std::move(msg));
      if (dropped != 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
      wake = Queued(was_empty);
    }
    // A consumer waits while the queue is empty, or lingers until enough
    // are in: only those two moments can have someone to wake.
    if (wake) cv_.notify_one();
  }

  // Exactly what Push of each message in order would do, but under one lock
  // and with at most one wake-up: a producer that decodes many messages per
  // read hands them over without waking the consumer for each one.
  void PushBatch(std::vector<wire::Message>&& msgs) {
    if (msgs.empty()) return;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const bool was_empty = queue_.empty();
      uint64_t dropped = 0;
      if (FitsWhole(msgs)) {
        // Nothing to evict or refuse: the messages only need queueing, all
        // at once.
        uint64_t incoming = 0;
        for (const wire::Message& msg : msgs) incoming += msg.payload.size();
        try {
          queue_.append(std::move(msgs));
          bytes_ += incoming;
        } catch (const std::bad_alloc&) {
          dropped += msgs.size();  // lost like refused ones, and counted
        }
      } else {
        for (wire::Message& msg : msgs) dropped += PushLocked(std::move(msg));
      }
      if (dropped != 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
      wake = Queued(was_empty);
    }
    if (wake) cv_.notify_one();
  }

  // Waits up to `timeout_ms` (monotonic clock; <= 0 means no wait) while the
  // inbox is empty and open, then removes and returns the `max` oldest
  // messages, oldest first, or all of them when `max` is 0 or at least the
  // number queued. A timeout, a closed inbox or an empty one give an empty
  // result. A Close during the wait ends it even if Reopen follows at once.
  // Messages are moved, never copied.
  std::vector<wire::Message> PopBatch(int timeout_ms, size_t max) {
    std::unique_lock<std::mutex> lock(mu_);
    return PopLocked(lock, timeout_ms, max, closes_);
  }

  // PopBatch for a consumer that waits in several slices: `closes_seen` is
  // close_count() taken before its first slice, and the wait ends at once
  // when a Close has happened since, even if the inbox was reopened.
  std::vector<wire::Message> PopBatch(int timeout_ms, size_t max,
                                      uint64_t closes_seen) {
    std::unique_lock<std::mutex> lock(mu_);
    return PopLocked(lock, timeout_ms, max, closes_seen);
  }

  // PopBatch that lingers: once a message is queued, it waits on until the
  // first of the queued messages has waited `linger` (counted from when it
  // was queued into an empty inbox; messages put back by Requeue have
  // waited long enough, whatever the linger and the machine's uptime), or `max` messages are in (max > 0), or the inbox
  // closes. Fewer wake-ups of the consumer, at the price of up to `linger`
  // of latency. A slice that ends while the messages still linger returns
  // nothing and leaves them queued, unless `last_slice` says that the
  // consumer's whole wait ends with it: then it takes what is there.
  std::vector<wire::Message> PopBatch(int timeout_ms, size_t max,
                                      uint64_t closes_seen,
                                      std::chrono::nanoseconds linger,
                                      bool last_slice) {
    std::unique_lock<std::mutex> lock(mu_);
    if (linger.count() <= 0) return PopLocked(lock, timeout_ms, max, closes_seen);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max(timeout_ms, 0));
    const auto ended = [&] { return closed_ || closes_ != closes_seen; };
    const auto enough = [&] { return max != 0 && queue_.size() >= max; };
    cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || ended(); });
    // Push wakes a lingering consumer only once `max` are in; Requeue and
    // Close always do. `due` is read anew after each wake-up: a Requeue
    // moves it.
    bool lingering = false;
    while (!queue_.empty() && !ended() && !enough()) {
      const auto now = std::chrono::steady_clock::now();
      lingering = Lingering(now, linger);
      if (!lingering || now >= deadline) break;
      wake_at_ = max == 0 ? SIZE_MAX : max;
      // first_queued_ + linger only when it ends before the deadline, so a
      // huge linger cannot overflow the time point.
      cv_.wait_until(lock, linger < deadline - first_queued_
                               ? first_queued_ + linger
                               : deadline);
      wake_at_ = 0;
    }
    if (lingering && !ended() && !enough() && !last_slice &&
        Lingering(std::chrono::steady_clock::now(), linger)) {
      return {};
    }
    return PopLocked(lock, 0, max, closes_seen);
  }

  // Puts messages taken by PopBatch back at the front, in their order, for a
  // consumer that could not hand them on. The bounds apply as if they had
  // never left: while the inbox is over its count or byte bound, the oldest
  // messages go, and each is counted in Dropped().
  void Requeue(std::vector<wire::Message>&& msgs) {
    if (msgs.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // They waited before they were taken: a lingering pop takes them now,
      // until the inbox has been emptied and a new message starts a linger.
      due_now_ = true;
      uint64_t incoming = 0;
      for (const wire::Message& msg : msgs) incoming += msg.payload.size();
      try {
        queue_.prepend(std::move(msgs));
        bytes_ += incoming;
      } catch (const std::bad_alloc&) {
        // Out of memory: counted like evictions.
        dropped_.fetch_add(msgs.size(), std::memory_order_relaxed);
      }
      const bool count_bound = policy_.drop != DropMode::StaleEviction;
      const uint64_t byte_cap = policy_.drop == DropMode::StaleEviction
                                    ? std::min(max_bytes_, policy_.max_bytes)
                                    : max_bytes_;
      uint64_t dropped = 0;
      while (queue_.size() > 1 &&
             ((count_bound && queue_.size() > policy_.max_depth) ||
              bytes_ > byte_cap)) {
        bytes_ -= queue_.front().payload.size();
        queue_.pop_front();
        ++dropped;
      }
      if (dropped != 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
    }
    cv_.notify_one();
  }

  // Marks the inbox closed and wakes every waiting consumer. From then on
  // PopBatch never waits but still returns what is queued.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      ++closes_;
    }
    cv_.notify_all();
  }

  // How many times Close has been called; see PopBatch with `closes_seen`.
  uint64_t close_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }

  // Makes the inbox open again after Close, so PopBatch waits again on an
  // empty inbox (an owner that stops and restarts its producer needs this).
  // Queued messages stay. Does not wake anyone: an open inbox has nothing
  // new to report to waiters.
  void Reopen() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = false;
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // Messages refused, evicted or lost to a failed allocation since
  // construction; never decreases. Read without the lock, so it may lag a
  // push in progress.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

 private:
  // After a push: notes when a message was queued into an empty inbox, and
  // whether a consumer is to be woken. REQUIRES: mu_ held.
  bool Queued(bool was_empty) {
    if (queue_.empty()) return false;
    if (was_empty) {
      first_queued_ = std::chrono::steady_clock::now();
      due_now_ = false;
      return true;
    }
    return wake_at_ != 0 && queue_.size() >= wake_at_;
  }

  // Whether `msgs`, queued one after another, would stay within both bounds
  // without evicting or refusing any message: then PushLocked's checks
  // would find nothing to do. REQUIRES: mu_ held.
  bool FitsWhole(const std::vector<wire::Message>& msgs) const {
    if (policy_.drop == DropMode::StaleEviction ||
        msgs.size() > policy_.max_depth ||
        queue_.size() > policy_.max_depth - msgs.size()) {
      return false;
    }
    uint64_t incoming = 0;
    for (const wire::Message& msg : msgs) incoming += msg.payload.size();
    return incoming <= max_bytes_ && bytes_ <= max_bytes_ - incoming;
  }

  // Applies the bound and queues `msg`; returns how many messages this
  // discarded (evicted ones, or 1 for a refused `msg`). REQUIRES: mu_ held.
  uint64_t PushLocked(wire::Message&& msg) {
    const uint64_t incoming = msg.payload.size();
    const size_t before = queue_.size();
    if (!ApplyDropBound(policy_, queue_, bytes_, incoming, PayloadSize)) {
      return 1;
    }
    // The byte cap, written as a subtraction so a huge size cannot wrap.
    while (!queue_.empty() &&
           (incoming > max_bytes_ || bytes_ > max_bytes_ - incoming)) {
      bytes_ -= queue_.front().payload.size();
      queue_.pop_front();
    }
    const uint64_t evicted = before - queue_.size();
    try {
      queue_.push_back(std::move(msg));
    } catch (const std::bad_alloc&) {
      // Out of memory: the message is lost like a refused one, and counted;
      // the producer (an I/O thread) goes on.
      return evicted + 1;
    }
    bytes_ += incoming;
    return evicted;
  }

  // The body of both PopBatch forms. REQUIRES: `lock` holds mu_.
  std::vector<wire::Message> PopLocked(std::unique_lock<std::mutex>& lock,
                                       int timeout_ms, size_t max,
                                       uint64_t closes_seen) {
    if (queue_.empty() && !closed_ && closes_ == closes_seen) {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(timeout_ms);
      cv_.wait_until(lock, deadline, [&] {
        return !queue_.empty() || closed_ || closes_ != closes_seen;
      });
    }
    std::vector<wire::Message> batch;
    if (max == 0 || max >= queue_.size()) {
      // Nothing moves unless a partial pop came before: the vector goes.
      batch = queue_.take_all(kKeptCapacity);
      bytes_ = 0;
    } else {
      // On bad_alloc nothing was taken: the messages stay queued.
      batch = queue_.take_front(max);
      for (const wire::Message& m : batch) bytes_ -= m.payload.size();
    }
    const bool left_some = !queue_.empty();
    lock.unlock();
    // Push wakes one waiter only on the transition from empty: a pop that
    // leaves messages behind passes the wake-up on to another waiter.
    if (left_some) cv_.notify_one();
    return batch;
  }

  // Whether the queued messages are still to wait at `now`, `linger` > 0.
  // Measured as an elapsed time, never against the clock's epoch (the
  // machine's boot, which may be more recent than any linger).
  // REQUIRES: mu_ held.
  bool Lingering(std::chrono::steady_clock::time_point now,
                 std::chrono::nanoseconds linger) const {
    return !due_now_ && now - first_queued_ < linger;
  }

  static uint64_t PayloadSize(const wire::Message& m) {
    return m.payload.size();
  }

  // Messages' room the queue keeps after a pop of everything: a few reads'
  // worth, so a flood's appends do not grow it step by step.
  static constexpr size_t kKeptCapacity = 1024;

  mutable std::mutex mu_;
  // queue_ became non-empty, a pop left messages behind, or closed_ was set
  std::condition_variable cv_;
  const WritePolicy policy_;
  const uint64_t max_bytes_;  // byte cap on top of the policy

  // Guarded by mu_.
  HeadVector<wire::Message> queue_;  // oldest at the front
  uint64_t bytes_ = 0;               // sum of payload sizes over queue_
  bool closed_ = false;              // set by Close, cleared by Reopen
  uint64_t closes_ = 0;              // Close calls so far
  // When a message last went into the empty inbox; a lingering pop waits
  // from it.
  std::chrono::steady_clock::time_point first_queued_{};
  // Set by Requeue: the queued messages have waited already, whatever
  // first_queued_ says. Cleared when a message goes into the empty inbox.
  bool due_now_ = false;
  size_t wake_at_ = 0;  // a lingering consumer's count to be woken at; 0: none

  std::atomic<uint64_t> dropped_{0};  // relaxed; updated under mu_
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_MESSAGE_INBOX_H_
