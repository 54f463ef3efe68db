// Bounded, blocking queue of decoded inbound messages between a producer
// (an endpoint's I/O thread) and a consumer that pops batches with a timeout.
//
// The bound comes from a WritePolicy and is enforced by ApplyDropBound, so the
// inbox sheds load exactly like an outbox with the same policy. A message's
// size, for the byte bound, is its payload size only. Every refused or
// evicted message is counted in Dropped(); nothing is logged.
//
// Threads: Push, PopBatch, Close, Reopen, closed, Dropped and size may be
// called from any thread at any time. Notifications are sent after mu_ is
// released, and no callback or other lock runs under mu_.
//
// Lifetime: the owner destroys the inbox only once no thread is inside one of
// its operations; queued messages are released with it.
#ifndef QUELM_SCHEMA_TRANSPORT_MESSAGE_INBOX_H_
#define QUELM_SCHEMA_TRANSPORT_MESSAGE_INBOX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "quelm_schema/transport/write_policy.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {

class MessageInbox {
 public:
  explicit MessageInbox(WritePolicy policy) : policy_(policy) {}

  MessageInbox(const MessageInbox&) = delete;
  MessageInbox& operator=(const MessageInbox&) = delete;

  // Queues `msg` at the back after applying the policy, which may evict older
  // messages or refuse this one (DropOnFail); both are counted. Works the
  // same whether the inbox is open or closed. Blocks only on the lock.
  void Push(wire::Message&& msg) {
    bool was_empty = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was_empty = queue_.empty();
      const uint64_t dropped = PushLocked(std::move(msg));
      if (dropped != 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
      was_empty = was_empty && !queue_.empty();
    }
    // A consumer waits only while the queue is empty, so the transition from
    // empty is the only push that can have someone to wake.
    if (was_empty) cv_.notify_one();
  }

  // Exactly what Push of each message in order would do, but under one lock
  // and with at most one wake-up: a producer that decodes many messages per
  // read hands them over without waking the consumer for each one.
  void PushBatch(std::vector<wire::Message>&& msgs) {
    if (msgs.empty()) return;
    bool was_empty = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was_empty = queue_.empty();
      uint64_t dropped = 0;
      for (wire::Message& msg : msgs) dropped += PushLocked(std::move(msg));
      if (dropped != 0) dropped_.fetch_add(dropped, std::memory_order_relaxed);
      was_empty = was_empty && !queue_.empty();
    }
    if (was_empty) cv_.notify_one();
  }

  // Waits up to `timeout_ms` (monotonic clock; <= 0 means no wait) while the
  // inbox is empty and open, then removes and returns the `max` oldest
  // messages, oldest first, or all of them when `max` is 0 or at least the
  // number queued. A timeout, a closed inbox or an empty one give an empty
  // result. Messages are moved, never copied.
  std::vector<wire::Message> PopBatch(int timeout_ms, size_t max) {
    std::deque<wire::Message> taken;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (queue_.empty() && !closed_) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(timeout_ms);
        cv_.wait_until(lock, deadline,
                       [this] { return !queue_.empty() || closed_; });
      }
      if (max == 0 || max >= queue_.size()) {
        taken.swap(queue_);
        bytes_ = 0;
      } else {
        for (size_t i = 0; i < max; ++i) {
          bytes_ -= queue_.front().payload.size();
          taken.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
    }
    std::vector<wire::Message> batch;
    batch.reserve(taken.size());
    for (wire::Message& m : taken) batch.push_back(std::move(m));
    return batch;
  }

  // Marks the inbox closed and wakes every waiting consumer. From then on
  // PopBatch never waits but still returns what is queued.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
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

  // Messages refused or evicted since construction; never decreases. Read
  // without the lock, so it may lag a push in progress.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

 private:
  // Applies the bound and queues `msg`; returns how many messages this
  // discarded (evicted ones, or 1 for a refused `msg`). REQUIRES: mu_ held.
  uint64_t PushLocked(wire::Message&& msg) {
    const uint64_t incoming = msg.payload.size();
    const size_t before = queue_.size();
    if (!ApplyDropBound(policy_, queue_, bytes_, incoming, PayloadSize)) {
      return 1;
    }
    const uint64_t evicted = before - queue_.size();
    queue_.push_back(std::move(msg));
    bytes_ += incoming;
    return evicted;
  }

  static uint64_t PayloadSize(const wire::Message& m) {
    return m.payload.size();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;  // queue_ became non-empty, or closed_ was set
  const WritePolicy policy_;

  // Guarded by mu_.
  std::deque<wire::Message> queue_;  // oldest at the front
  uint64_t bytes_ = 0;               // sum of payload sizes over queue_
  bool closed_ = false;              // set by Close, cleared by Reopen

  std::atomic<uint64_t> dropped_{0};  // relaxed; updated under mu_
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_MESSAGE_INBOX_H_
