// Outbound queue of encoded, delimited frames between sending threads and the
// one thread that writes them to a non-blocking descriptor.
//
// The outbox bounds itself with a WritePolicy on every Enqueue (its count
// bound, and its byte bound max_bytes in every drop mode: DropOldest evicts
// the oldest frames until the new one fits, DropOnFail refuses it), ages stale
// frames out when drained (StaleEviction), and keeps at most one in-flight
// frame: a frame (or, under BatchAll, one buffer of frames joined end to end)
// that has been started on the descriptor. An unfinished in-flight frame is
// always resumed at its exact byte offset before anything else is written, so
// frames are never cut or interleaved on the byte stream, whatever the
// descriptor accepts per call. Frames are opaque bytes; the outbox never
// looks inside.
//
// Threads: any number of producers may call Enqueue, QueuedFrames and Dropped
// concurrently. Exactly one thread, the drainer, calls Drain, Clear,
// InFlightActive, HasPending and PendingBytes: they touch the in-flight frame
// without a lock. The writer is never called with the lock held.
#ifndef QUELM_SCHEMA_TRANSPORT_FRAMED_OUTBOX_H_
#define QUELM_SCHEMA_TRANSPORT_FRAMED_OUTBOX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quelm_schema/transport/write_policy.h"
#include "quelm_schema/wire/shared_bytes.h"

namespace quelm_schema::transport {

class FramedOutbox {
 public:
  // One encoded frame including its delimiter. Shared and never modified, so
  // the same frame may be queued several times without copies.
  using SharedFrame = wire::SharedBytes;
  // The outbox's clock: microseconds, monotonic.
  using NowFn = std::function<int64_t()>;
  // Offers `len` bytes to the descriptor. Returns how many it accepted
  // (0 when it would block), or a negative value for a fatal error.
  // REQUIRES: never returns more than `len`.
  using WriteFn = std::function<int64_t(const uint8_t* data, size_t len)>;

  struct Entry {
    SharedFrame data;
    int64_t enqueue_us = 0;  // clock value when the frame was queued
    bool keyframe = false;   // shields the entry from age eviction
  };

  // The steady clock in whole microseconds (truncated).
  static int64_t SteadyNowUs();

  // REQUIRES: `now` is callable; it is read on every Enqueue and, for a
  // StaleEviction policy with a positive max_age, on every Drain.
  explicit FramedOutbox(WritePolicy policy, NowFn now = &SteadyNowUs);

  FramedOutbox(const FramedOutbox&) = delete;
  FramedOutbox& operator=(const FramedOutbox&) = delete;

  // Queues `frame` (the pointer moves into the queue; no bytes are copied).
  // Returns false, without counting, for a null frame; returns false and
  // counts one drop when the policy refuses it. Evictions made to fit it are
  // counted too. Any thread.
  bool Enqueue(SharedFrame frame, bool keyframe);
  // Copies `len` bytes at `frame` into a new shared frame and queues it.
  // A zero-length frame is queued, counts 0 bytes and is never written.
  // REQUIRES: `frame` points to `len` readable bytes (may be null if len 0).
  bool Enqueue(const uint8_t* frame, size_t len, bool keyframe);

  // Writes as much as `wr` accepts: first the rest of an unfinished in-flight
  // frame; if that completes, evicts stale entries, promotes the next
  // frame(s) and offers them once. Calls `wr` at most twice. Returns false
  // only when `wr` reported a fatal error; the in-flight frame and its offset
  // are then left as they were. Drainer thread only.
  bool Drain(const WriteFn& wr);

  // The two halves of Drain, for a drainer that decides between them what
  // goes next (an endpoint writing two outboxes to one descriptor).
  //
  // Offers the unwritten rest of a frame that is on the wire (see
  // InFlightOnWire) once, and nothing else: whether or not it completes,
  // no further frame is promoted. Does nothing without such a frame.
  // Returns false only when `wr` reported a fatal error. Drainer thread
  // only.
  bool FinishStarted(const WriteFn& wr);
  // Offers one frame once: the in-flight frame when nothing of it is on the
  // wire yet, otherwise (after age eviction) the next queued frame(s),
  // promoted. Calls `wr` at most once. Returns false only when `wr`
  // reported a fatal error. Drainer thread only.
  // REQUIRES: !InFlightOnWire().
  bool StartNext(const WriteFn& wr);

  // Whether an in-flight frame is started but not completely written.
  // Drainer thread only.
  bool InFlightActive() const { return in_flight_off_ < in_flight_size(); }
  // Whether an unfinished in-flight frame has bytes on the current
  // descriptor, so that nothing else may be written before its rest. A frame
  // promoted with nothing accepted yet, or rewound by RestartCutFrame, is in
  // flight but not on the wire. Drainer thread only.
  bool InFlightOnWire() const {
    return InFlightActive() && in_flight_off_ > in_flight_wire_start_;
  }
  // An unfinished in-flight frame, or anything queued. Drainer thread only.
  bool HasPending() const;
  // Unwritten bytes of the in-flight frame plus all queued bytes. Drainer
  // thread only.
  uint64_t PendingBytes() const;
  // Frames waiting in the queue; the in-flight frame is not counted. Any
  // thread.
  size_t QueuedFrames() const;
  // Frames refused at Enqueue or evicted, since construction. Never reset,
  // not even by Clear. Any thread.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Frames completely written, since construction (a batch counts as the
  // frames it joined). Any thread.
  uint64_t Written() const { return written_.load(std::memory_order_relaxed); }

  // Discards everything, queued and in flight, without counting it as
  // dropped. Returns the number of frames discarded: the queued ones plus
  // those of an unfinished in-flight frame not yet completely written (the
  // delimiters in its unwritten rest, at least one). A frame on the wire
  // that misses only its delimiter counts as written instead: the zero
  // byte a new descriptor starts with ends it at the peer.
  // Drainer thread only.
  uint64_t Clear();

  // For a new descriptor: an unfinished in-flight frame is rewound to the
  // start of the frame that was cut (just after the last delimiter already
  // written, or its beginning), so that frame goes out whole on the new
  // descriptor instead of as a tail without its head. Frames of a batch
  // that were written completely are not repeated. Drainer thread only.
  void RestartCutFrame();

 private:
  // Moves the front frame, or under BatchAll every queued frame joined into
  // one exactly sized buffer, into the in-flight frame.
  // REQUIRES: mu_ held; queue_ not empty.
  void PromoteToInFlight();
  // Offers the unwritten rest of the in-flight frame once (if any) and
  // finishes it when that completes it. False on a fatal writer error.
  bool WriteInFlight(const WriteFn& wr);
  // Evicts stale entries and promotes the next frame(s); false when nothing
  // is queued.
  bool PromoteNext();
  // Releases a completely written in-flight frame and counts it written.
  void FinishInFlight();
  size_t in_flight_size() const { return in_flight_.size(); }

  mutable std::mutex mu_;
  const WritePolicy policy_;
  const NowFn now_;

  // Guarded by mu_.
  std::deque<Entry> queue_;  // oldest at the front
  uint64_t queue_bytes_ = 0;  // sum of queue_ frame lengths; excludes in_flight_

  // Drainer thread only; no lock.
  SharedFrame in_flight_;
  uint64_t in_flight_off_ = 0;  // bytes of in_flight_ already accepted
  // in_flight_off_ when the frame was promoted or rewound: the bytes before
  // it are not on the current descriptor.
  uint64_t in_flight_wire_start_ = 0;
  uint64_t in_flight_frames_ = 0;  // queue entries joined in in_flight_

  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> written_{0};
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_FRAMED_OUTBOX_H_
