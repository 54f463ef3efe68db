#include "quelm_schema/transport/framed_outbox.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

namespace quelm_schema::transport {

namespace {

uint64_t FrameSize(const FramedOutbox::Entry& e) { return e.data.size(); }

}  // namespace

int64_t FramedOutbox::SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

FramedOutbox::FramedOutbox(WritePolicy policy, NowFn now)
    : policy_(policy), now_(std::move(now)) {}

bool FramedOutbox::Enqueue(SharedFrame frame, bool keyframe) {
  if (!frame) return false;
  const uint64_t len = frame.size();
  // Read the clock before locking so producers do not serialise on it.
  const int64_t enqueue_us = now_();

  std::lock_guard<std::mutex> lock(mu_);
  const size_t before = queue_.size();
  if (!ApplyDropBound(policy_, queue_, queue_bytes_, len, FrameSize)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The byte bound, in the modes whose shared step bounds only the count.
  if (policy_.drop != DropMode::StaleEviction &&
      policy_.max_bytes != WritePolicy::kNoByteBound) {
    const auto over = [&] {
      return len > policy_.max_bytes ||
             queue_bytes_ > policy_.max_bytes - len;
    };
    if (policy_.drop == DropMode::DropOnFail && over()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // DropOldest accepts the new frame whatever its size, so at worst the
    // queue holds that one frame.
    while (!queue_.empty() && over()) {
      queue_bytes_ -= queue_.front().data.size();
      queue_.pop_front();
    }
  }
  if (queue_.size() < before) {
    dropped_.fetch_add(before - queue_.size(), std::memory_order_relaxed);
  }
  queue_.push_back(Entry{std::move(frame), enqueue_us, keyframe});
  queue_bytes_ += len;
  return true;
}

bool FramedOutbox::Enqueue(const uint8_t* frame, size_t len, bool keyframe) {
  return Enqueue(wire::SharedBytes::Copy(frame, len), keyframe);
}

bool FramedOutbox::Drain(const WriteFn& wr) {
  // 1. Resume: nothing else may reach the stream before this frame is done.
  if (InFlightActive()) {
    if (!WriteInFlight(wr)) return false;
    if (InFlightActive()) return true;
  }
  // 2. to 4. Evict, promote and start the next frame.
  if (!PromoteNext()) return true;
  return WriteInFlight(wr);
}

bool FramedOutbox::FinishStarted(const WriteFn& wr) {
  if (!InFlightOnWire()) return true;
  return WriteInFlight(wr);
}

bool FramedOutbox::StartNext(const WriteFn& wr) {
  assert(!InFlightOnWire());
  if (!InFlightActive() && !PromoteNext()) return true;
  return WriteInFlight(wr);
}

bool FramedOutbox::WriteInFlight(const WriteFn& wr) {
  // A zero-length frame is never offered.
  if (InFlightActive()) {
    const uint64_t remaining = in_flight_size() - in_flight_off_;
    const int64_t n = wr(in_flight_.data() + in_flight_off_, remaining);
    if (n < 0) return false;
    assert(static_cast<uint64_t>(n) <= remaining);
    in_flight_off_ += static_cast<uint64_t>(n);
  }
  if (!InFlightActive()) FinishInFlight();
  return true;
}

bool FramedOutbox::PromoteNext() {
  assert(!InFlightActive());
  std::lock_guard<std::mutex> lock(mu_);
  // Age eviction. Keyframes and small frames are useful however late they
  // are, so they are never aged out.
  if (policy_.drop == DropMode::StaleEviction && policy_.max_age.count() > 0) {
    const int64_t now_us = now_();
    const int64_t max_age_us = policy_.max_age.count();
    uint64_t evicted = 0;
    for (auto it = queue_.begin(); it != queue_.end();) {
      const bool stale = now_us - it->enqueue_us > max_age_us;
      const bool is_protected =
          it->keyframe || (policy_.protect_below_bytes > 0 &&
                           it->data.size() < policy_.protect_below_bytes);
      if (stale && !is_protected) {
        queue_bytes_ -= it->data.size();
        it = queue_.erase(it);
        ++evicted;
      } else {
        ++it;
      }
    }
    if (evicted > 0) dropped_.fetch_add(evicted, std::memory_order_relaxed);
  }
  if (queue_.empty()) return false;
  PromoteToInFlight();
  return true;
}

void FramedOutbox::FinishInFlight() {
  if (in_flight_size() > 0) {
    written_.fetch_add(in_flight_frames_, std::memory_order_relaxed);
  }
  in_flight_ = {};
  in_flight_off_ = 0;
  in_flight_wire_start_ = 0;
  in_flight_frames_ = 0;
}

void FramedOutbox::PromoteToInFlight() {
  assert(!queue_.empty());
  in_flight_off_ = 0;
  in_flight_wire_start_ = 0;
  if (policy_.drain == DrainMode::BatchAll && queue_.size() > 1) {
    // One exactly sized buffer so a backlog leaves in as few writes as the
    // descriptor allows; the joined bytes equal the frames written one by one.
    // Without memory for it, the frames go one at a time instead (no copy).
    try {
      in_flight_ = wire::SharedBytes::Make(queue_bytes_, [&](uint8_t* out) {
        size_t n = 0;
        for (const Entry& e : queue_) {
          if (e.data.size() != 0) {
            std::memcpy(out + n, e.data.data(), e.data.size());
          }
          n += e.data.size();
        }
        return n;
      });
      assert(in_flight_.size() == queue_bytes_);
      in_flight_frames_ = queue_.size();
      queue_.clear();
      queue_bytes_ = 0;
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  Entry& front = queue_.front();
  queue_bytes_ -= front.data.size();
  in_flight_ = std::move(front.data);
  in_flight_frames_ = 1;
  queue_.pop_front();
}

bool FramedOutbox::HasPending() const {
  if (InFlightActive()) return true;
  std::lock_guard<std::mutex> lock(mu_);
  return !queue_.empty();
}

uint64_t FramedOutbox::PendingBytes() const {
  const uint64_t in_flight_rest = in_flight_size() - in_flight_off_;
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_rest + queue_bytes_;
}

size_t FramedOutbox::QueuedFrames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

uint64_t FramedOutbox::Clear() {
  std::deque<Entry> discarded;
  {
    std::lock_guard<std::mutex> lock(mu_);
    discarded.swap(queue_);
    queue_bytes_ = 0;
  }
  uint64_t frames = discarded.size();
  if (InFlightActive()) {
    uint64_t rest_bytes = in_flight_size() - in_flight_off_;
    const uint8_t* rest = in_flight_.data() + in_flight_off_;
    if (rest[0] == 0 && InFlightOnWire()) {
      // The frame on the wire misses only its delimiter: the zero byte that
      // starts the next descriptor ends it, and the peer decodes it whole.
      // So it counts as written, not lost. (What is on the wire starts at
      // a frame boundary, so that frame is all there.)
      written_.fetch_add(1, std::memory_order_relaxed);
      ++rest;
      --rest_bytes;
    }
    if (rest_bytes != 0) {
      const uint64_t delimiters =
          static_cast<uint64_t>(std::count(rest, rest + rest_bytes, 0));
      frames += std::max<uint64_t>(delimiters, 1);
    }
  }
  // Frames are released outside the lock so producers are not held up.
  in_flight_ = {};
  in_flight_off_ = 0;
  in_flight_wire_start_ = 0;
  in_flight_frames_ = 0;
  return frames;
}

void FramedOutbox::RestartCutFrame() {
  if (!InFlightActive() || in_flight_off_ == 0) return;
  const uint8_t* data = in_flight_.data();
  const void* last =
      ::memrchr(data, 0, static_cast<size_t>(in_flight_off_));
  const uint64_t restart =
      last == nullptr
          ? 0
          : static_cast<uint64_t>(static_cast<const uint8_t*>(last) - data) +
                1;
  in_flight_off_ = restart;
  in_flight_wire_start_ = restart;
}

}  // namespace quelm_schema::transport
