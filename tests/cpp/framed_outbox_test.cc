/*
 * Drives a FramedOutbox with frames whose bytes carry their own number, and compares what reaches
 * a fake descriptor byte for byte. Tests queue frames with Enqueue, then call Drain, or its halves
 * StartNext and FinishStarted, with a writer that takes a set number of bytes, so a frame can be
 * cut at a chosen offset. The outbox keeps that offset between calls, so the order of the drains
 * matters to what a later writer is offered. Age limits run against a clock moved by hand, while a
 * threaded test sets two producers against one slow drainer. The remaining tests check which
 * frames are evicted, refused, cleared or sent again after a restart.
 */
#include "quelm_schema/transport/framed_outbox.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/write_policy.h"

namespace quelm_schema::transport {
namespace {

using Bytes = std::vector<uint8_t>;
using SharedFrame = FramedOutbox::SharedFrame;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A frame that names itself: `id` in four non-zero base-255 digits, non-zero
// filler, then the zero delimiter. Splitting a stream on zeros gives back
// the frames exactly as they were written.
Bytes FrameBytes(uint32_t id, size_t len) {
  // `len` must be at least 1, because back() below is undefined on an empty vector. From five
  // bytes up all four digits fit; in a shorter frame the loop stops early so that the last byte
  // stays free for the delimiter.
  Bytes b(len, 0x7f);
  for (size_t i = 0; i < 4 && i + 1 < len; ++i) {
    // Adding 1 moves each digit from 0..254 to 1..255, so a digit can't be mistaken for the
    // delimiter. The lowest digit comes first: id 300 gives 46, 2, 1, 1.
    b[i] = static_cast<uint8_t>(1 + id % 255);
    id /= 255;
  }
  b.back() = 0;
  return b;
}

// The local vector dies on return, so the frame has to hold its own copy of the bytes.
SharedFrame Frame(uint32_t id, size_t len) {
  const Bytes bytes = FrameBytes(id, len);
  return SharedFrame::Copy(bytes.data(), bytes.size());
}

std::vector<Bytes> SplitFrames(const Bytes& stream) {
  std::vector<Bytes> frames;
  Bytes cur;
  for (uint8_t b : stream) {
    cur.push_back(b);
    // A moved-from vector is left in an unspecified state, so clear() is needed before the next
    // frame is collected in it. The comma keeps both steps under the one `if`.
    if (b == 0) frames.push_back(std::move(cur)), cur.clear();
  }
  if (!cur.empty()) frames.push_back(std::move(cur));  // a cut-off tail
  return frames;
}

// Writer that records every call and accepts up to `accept` bytes per call
// (all when negative).
struct RecordingWriter {
  explicit RecordingWriter(int64_t accept = -1) : accept(accept) {}

  // The returned function holds a pointer to this writer, so the writer must stay alive and in
  // place while the function is in use. Calling Fn() again goes on adding to the same records.
  FramedOutbox::WriteFn Fn() {
    return [this](const uint8_t* data, size_t len) -> int64_t {
      // Records the whole offer before the limit is applied, so a test can tell what the outbox
      // tried to send from what was taken.
      offered.push_back(Bytes(data, data + len));
      offered_ptrs.push_back(data);
      // With a limit of 5, an offer of 12 bytes takes 5 and an offer of 3 takes 3. A limit of 0
      // returns 0, which stands for a blocked descriptor rather than a failed one; this writer
      // doesn't return a negative count.
      const size_t n =
          accept < 0 ? len : std::min(len, static_cast<size_t>(accept));
      stream.insert(stream.end(), data, data + n);
      return static_cast<int64_t>(n);
    };
  }

  int64_t accept;
  std::vector<Bytes> offered;
  // Kept for comparing addresses only: the buffer behind a pointer may be gone once its frame has
  // been written.
  std::vector<const uint8_t*> offered_ptrs;
  Bytes stream;  // exactly the bytes the descriptor accepted, in order
};

// Time stands still unless a test changes now_us_, so an age can be set to the exact microsecond.
// The clock function reads the member through `this` at each call, and so must not be used after
// the fixture is gone.
class ManualClockTest : public testing::Test {
 protected:
  FramedOutbox::NowFn Clock() {
    return [this] { return now_us_; };
  }
  int64_t now_us_ = 1'000'000;
};

using FramedOutboxTest = ManualClockTest;

// The first writer takes 5 of 12 bytes, which leaves 7 in flight and 8 queued. The next drain must
// offer bytes 5 to 11 of the first frame before it touches the second, or the two frames would mix
// in the stream.
TEST_F(FramedOutboxTest, PartialWriteResumesAtExactOffsetBeforeNextFrame) {
  FramedOutbox ob(WritePolicy::lossless(), Clock());
  const SharedFrame a = Frame(1, 12);
  ASSERT_TRUE(ob.Enqueue(a, false));
  ASSERT_TRUE(ob.Enqueue(Frame(2, 8), false));

  RecordingWriter five(5);
  EXPECT_TRUE(ob.Drain(five.Fn()));
  EXPECT_TRUE(ob.InFlightActive());
  EXPECT_EQ(ob.PendingBytes(), 7u + 8u);
  // A short count ends the drain: the second frame is not offered although it is waiting.
  ASSERT_EQ(five.offered.size(), 1u);

  RecordingWriter all;
  EXPECT_TRUE(ob.Drain(all.Fn()));
  ASSERT_EQ(all.offered.size(), 2u);
  EXPECT_EQ(all.offered[0], Bytes(a.begin() + 5, a.end()));
  EXPECT_EQ(all.offered[1], FrameBytes(2, 8));
  EXPECT_FALSE(ob.HasPending());
}

// A return of 0 and a return of -1 differ only in what Drain reports, true or false. In both cases
// the 7 unsent bytes keep their place, so a later drain can finish the frame.
TEST_F(FramedOutboxTest, BlockedWriterLeavesFrameAndOffset) {
  FramedOutbox ob(WritePolicy::lossless(), Clock());
  ASSERT_TRUE(ob.Enqueue(Frame(1, 10), false));
  RecordingWriter three(3);
  ASSERT_TRUE(ob.Drain(three.Fn()));

  RecordingWriter none(0);
  EXPECT_TRUE(ob.Drain(none.Fn()));
  EXPECT_EQ(ob.PendingBytes(), 7u);

  // Shows that the lambda really ran; without it, the length check inside could be skipped
  // unnoticed.
  bool called = false;
  EXPECT_FALSE(ob.Drain([&](const uint8_t*, size_t len) -> int64_t {
    called = true;
    EXPECT_EQ(len, 7u);
    return -1;
  }));
  EXPECT_TRUE(called);
  EXPECT_TRUE(ob.InFlightActive());
  EXPECT_EQ(ob.PendingBytes(), 7u);

  // The same writer is used again, so its stream still begins with the 3 bytes taken at the start.
  // These drains add 3, 3 and 1, which makes up the 10 bytes.
  EXPECT_TRUE(ob.Drain(three.Fn()));
  EXPECT_TRUE(ob.Drain(three.Fn()));
  EXPECT_TRUE(ob.Drain(three.Fn()));
  EXPECT_EQ(three.stream, FrameBytes(1, 10));
  EXPECT_FALSE(ob.HasPending());
}

// The frame has left the queue by the time the write fails, so it must survive as the in-flight
// frame with all 10 bytes pending. The next drain then sends it from its first byte.
TEST_F(FramedOutboxTest, ErrorOnFirstWriteKeepsFrameInFlight) {
  FramedOutbox ob(WritePolicy::lossless(), Clock());
  ASSERT_TRUE(ob.Enqueue(Frame(1, 10), false));
  EXPECT_FALSE(ob.Drain([](const uint8_t*, size_t) -> int64_t { return -1; }));
  EXPECT_TRUE(ob.InFlightActive());
  EXPECT_EQ(ob.PendingBytes(), 10u);
  RecordingWriter all;
  EXPECT_TRUE(ob.Drain(all.Fn()));
  EXPECT_EQ(all.stream, FrameBytes(1, 10));
}

// FinishStarted and StartNext, the two halves of Drain, with a writer that
// accepts N bytes per call: each calls the writer at most once, offers
// whole frames only from their own start or resume point (never the next
// frame along), and FinishStarted never promotes.
TEST_F(FramedOutboxTest, FinishStartedAndStartNextOfferOneFrameAtATime) {
  struct Case {
    const char* name;
    int64_t accept;  // per call; -1 for everything offered
  };
  const Case cases[] = {
      {"one byte per call", 1},  {"part of a frame", 5},
      {"exactly a frame", 12},   {"more than a frame", 15},
      {"everything", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramedOutbox ob(WritePolicy::lossless(), Clock());
    ASSERT_TRUE(ob.Enqueue(Frame(1, 12), false));
    ASSERT_TRUE(ob.Enqueue(Frame(2, 8), false));
    Bytes stream;
    // One byte per call needs 20 steps for the 12 + 8 bytes. The limit of 100 leaves room for that
    // and still ends the loop if the outbox stops making progress.
    for (int step = 0; step < 100 && ob.HasPending(); ++step) {
      // A new writer for each step makes `offered` count the calls of that step alone.
      RecordingWriter w(c.accept);
      if (ob.InFlightOnWire()) {
        const size_t queued = ob.QueuedFrames();
        ASSERT_TRUE(ob.FinishStarted(w.Fn()));
        ASSERT_EQ(w.offered.size(), 1u);
        // An unchanged queue count shows that finishing a frame did not pull the next one in, even
        // when the writer had room left.
        EXPECT_EQ(ob.QueuedFrames(), queued);
      } else {
        ASSERT_TRUE(ob.StartNext(w.Fn()));
        ASSERT_LE(w.offered.size(), 1u);
      }
      // A single zero, in last place, means that the offer stops at its own frame's delimiter. Two
      // frames joined together would show two zeros.
      for (const Bytes& offer : w.offered) {
        EXPECT_EQ(std::count(offer.begin(), offer.end(), 0), 1);
        EXPECT_EQ(offer.back(), 0);
      }
      stream.insert(stream.end(), w.stream.begin(), w.stream.end());
      // On the wire exactly while a frame is cut after its first bytes.
      EXPECT_EQ(ob.InFlightOnWire(),
                !stream.empty() && stream.back() != 0);
    }
    Bytes expected = FrameBytes(1, 12);
    const Bytes second = FrameBytes(2, 8);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(stream, expected);
    EXPECT_FALSE(ob.HasPending());
  }
}

// A frame the descriptor took nothing of, or one rewound for a new
// descriptor, is in flight but not on the wire: FinishStarted leaves it
// alone and StartNext offers it whole again.
TEST_F(FramedOutboxTest, FrameWithNothingOnTheWireIsStartedAgain) {
  FramedOutbox ob(WritePolicy::lossless(), Clock());
  ASSERT_TRUE(ob.Enqueue(Frame(1, 12), false));
  ASSERT_TRUE(ob.Enqueue(Frame(2, 8), false));
  // Taking no bytes still moves the frame out of the queue, so it is in flight while the
  // descriptor holds nothing of it.
  RecordingWriter none(0);
  ASSERT_TRUE(ob.StartNext(none.Fn()));
  EXPECT_TRUE(ob.InFlightActive());
  EXPECT_FALSE(ob.InFlightOnWire());
  // FinishStarted returns true here without calling the writer, since no frame is partly sent.
  RecordingWriter untouched(0);
  ASSERT_TRUE(ob.FinishStarted(untouched.Fn()));
  EXPECT_TRUE(untouched.offered.empty());

  RecordingWriter five(5);
  ASSERT_TRUE(ob.StartNext(five.Fn()));
  EXPECT_TRUE(ob.InFlightOnWire());
  // The rewind forgets the 5 bytes already taken, so the next offer below is the full 12 bytes and
  // not the remaining 7.
  ob.RestartCutFrame();
  EXPECT_TRUE(ob.InFlightActive());
  EXPECT_FALSE(ob.InFlightOnWire());
  RecordingWriter all;
  ASSERT_TRUE(ob.StartNext(all.Fn()));
  ASSERT_EQ(all.offered.size(), 1u);
  EXPECT_EQ(all.offered[0], FrameBytes(1, 12));
}

TEST_F(FramedOutboxTest, BatchAllJoinsBacklogIntoOneWrite) {
  WritePolicy p = WritePolicy::lossless();
  p.drain = DrainMode::BatchAll;
  FramedOutbox ob(p, Clock());
  Bytes expected;
  uint32_t id = 0;
  for (size_t len : {10, 20, 30}) {
    ASSERT_TRUE(ob.Enqueue(Frame(++id, len), false));
    const Bytes b = FrameBytes(id, len);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  EXPECT_EQ(ob.PendingBytes(), 60u);

  // The batch is formed before the writer answers, so even a blocked write empties the queue. The
  // 60 bytes then count as in flight, and the joined buffer is offered again unchanged on the next
  // drain.
  RecordingWriter none(0);
  ASSERT_TRUE(ob.Drain(none.Fn()));
  ASSERT_EQ(none.offered.size(), 1u);
  EXPECT_EQ(none.offered[0], expected);
  EXPECT_EQ(ob.QueuedFrames(), 0u);
  EXPECT_EQ(ob.PendingBytes(), 60u);  // all in flight now, none queued

  // A frame queued after the batch started waits for the whole batch.
  ASSERT_TRUE(ob.Enqueue(Frame(4, 6), false));
  RecordingWriter all;
  ASSERT_TRUE(ob.Drain(all.Fn()));
  ASSERT_EQ(all.offered.size(), 2u);
  EXPECT_EQ(all.offered[0], expected);
  EXPECT_EQ(all.offered[1], FrameBytes(4, 6));
}

// Comparing addresses proves that no copy was made, which equal bytes would not. It holds for
// BatchAll too: a batch of one frame is sent from that frame's own buffer.
TEST_F(FramedOutboxTest, SingleQueuedFrameGoesInFlightWithoutCopy) {
  for (DrainMode mode : {DrainMode::OneAtATime, DrainMode::BatchAll}) {
    WritePolicy p = WritePolicy::lossless();
    p.drain = mode;
    FramedOutbox ob(p, Clock());
    const SharedFrame f = Frame(1, 16);
    ASSERT_TRUE(ob.Enqueue(f, false));
    RecordingWriter all;
    ASSERT_TRUE(ob.Drain(all.Fn()));
    ASSERT_EQ(all.offered_ptrs.size(), 1u);
    EXPECT_EQ(all.offered_ptrs[0], f.data());
  }
}

TEST_F(FramedOutboxTest, DrainWithNothingPendingDoesNotWrite) {
  FramedOutbox ob(WritePolicy::lossless(), Clock());
  RecordingWriter all;
  // True means that no write failed, not that something was written.
  EXPECT_TRUE(ob.Drain(all.Fn()));
  EXPECT_TRUE(all.offered.empty());
  EXPECT_FALSE(ob.HasPending());
}

TEST_F(FramedOutboxTest, EmptyFramesAreQueuedButNeverWritten) {
  FramedOutbox ob(WritePolicy::lossless(), Clock());
  // A default SharedFrame is refused without counting as dropped, unlike the zero-length frames
  // below, which are accepted.
  EXPECT_FALSE(ob.Enqueue(SharedFrame(), false));
  EXPECT_EQ(ob.Dropped(), 0u);

  const uint8_t unused = 0;
  EXPECT_TRUE(ob.Enqueue(&unused, 0, false));
  EXPECT_TRUE(ob.Enqueue(SharedFrame::Copy(nullptr, 0), false));
  // Zero-length frames make HasPending true while PendingBytes is 0, so the byte count alone can't
  // tell whether the outbox is empty.
  EXPECT_TRUE(ob.HasPending());
  EXPECT_EQ(ob.PendingBytes(), 0u);

  RecordingWriter all;
  EXPECT_TRUE(ob.Drain(all.Fn()));
  EXPECT_TRUE(ob.Drain(all.Fn()));
  EXPECT_TRUE(all.offered.empty());
  EXPECT_FALSE(ob.HasPending());
}

// A frame held in a shared vector is queued as it is: the descriptor is
// offered the vector's own bytes.
TEST_F(FramedOutboxTest, QueuesASharedVectorWithoutCopyingIt) {
  FramedOutbox ob(WritePolicy::lossless(), Clock());
  const auto frame = std::make_shared<const Bytes>(FrameBytes(3, 10));
  ASSERT_TRUE(ob.Enqueue(frame, false));
  RecordingWriter all;
  ASSERT_TRUE(ob.Drain(all.Fn()));
  ASSERT_EQ(all.offered_ptrs.size(), 1u);
  EXPECT_EQ(all.offered_ptrs[0], frame->data());
  EXPECT_EQ(all.stream, *frame);
}

TEST_F(FramedOutboxTest, EnqueueByPointerCopiesBytes) {
  FramedOutbox ob(WritePolicy::lossless(), Clock());
  Bytes src = FrameBytes(9, 12);
  ASSERT_TRUE(ob.Enqueue(src.data(), src.size(), false));
  // Taken before the source is overwritten, so the check at the end fails if the outbox merely
  // kept the caller's pointer.
  const Bytes original = src;
  std::fill(src.begin(), src.end(), 0xee);
  RecordingWriter all;
  ASSERT_TRUE(ob.Drain(all.Fn()));
  EXPECT_EQ(all.stream, original);
}

// Three frames of 10 bytes fill the bound of 30 exactly. The fourth needs all 30 bytes, so all
// three are evicted and each counts as dropped.
TEST_F(FramedOutboxTest, DroppedCountsRefusalsAndEvictionsButNotClear) {
  FramedOutbox evicting(WritePolicy::stale_eviction(30, microseconds(0),
                                                    DrainMode::OneAtATime, 0),
                        Clock());
  for (uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(evicting.Enqueue(Frame(id, 10), false));
  }
  ASSERT_TRUE(evicting.Enqueue(Frame(4, 30), false));
  EXPECT_EQ(evicting.Dropped(), 3u);
  EXPECT_EQ(evicting.QueuedFrames(), 1u);
  EXPECT_EQ(evicting.PendingBytes(), 30u);

  FramedOutbox refusing(WritePolicy::drop_on_fail(1), Clock());
  ASSERT_TRUE(refusing.Enqueue(Frame(1, 10), false));
  EXPECT_FALSE(refusing.Enqueue(Frame(2, 10), false));
  EXPECT_EQ(refusing.Dropped(), 1u);

  RecordingWriter three(3);
  // Moving the first frame into flight frees the single queue place, so the next Enqueue succeeds.
  // Clear then has both an unfinished and a queued frame to discard, and Dropped stays at the 1
  // refusal from before.
  ASSERT_TRUE(refusing.Drain(three.Fn()));  // leave a frame in flight
  ASSERT_TRUE(refusing.Enqueue(Frame(3, 10), false));
  refusing.Clear();
  EXPECT_EQ(refusing.Dropped(), 1u);
  EXPECT_FALSE(refusing.HasPending());
  EXPECT_EQ(refusing.PendingBytes(), 0u);
  RecordingWriter all;
  EXPECT_TRUE(refusing.Drain(all.Fn()));
  EXPECT_TRUE(all.offered.empty());
}

// 40 of the first 100 bytes are taken, so 60 remain, and five queued frames of 50 add 250: 310 in
// all. The frame in flight is not part of QueuedFrames.
TEST_F(FramedOutboxTest, PendingBytesCountsInFlightRemainderAndQueue) {
  FramedOutbox ob(WritePolicy::lossless(), Clock());
  ASSERT_TRUE(ob.Enqueue(Frame(1, 100), false));
  RecordingWriter forty(40);
  ASSERT_TRUE(ob.Drain(forty.Fn()));
  for (uint32_t id = 2; id <= 6; ++id) {
    ASSERT_TRUE(ob.Enqueue(Frame(id, 50), false));
  }
  EXPECT_EQ(ob.PendingBytes(), 310u);
  EXPECT_EQ(ob.QueuedFrames(), 5u);
}

// Age eviction at drain time, driven by the manual clock.
struct AgeCase {
  // Becomes part of the test's name, so it must be unique in the suite and made of letters and
  // digits.
  std::string name;
  // A value of 0 turns age eviction off instead of making each frame stale at once.
  int64_t max_age_us;
  // Frames shorter than this are kept at any age; a frame of exactly this length is not.
  uint64_t protect_below_bytes;
  size_t frame_len;
  bool keyframe;
  int64_t age_us;
  bool survives;
};

class StaleEvictionTest : public ManualClockTest,
                          public testing::WithParamInterface<AgeCase> {};

TEST_P(StaleEvictionTest, EvictsOnlyUnprotectedFramesOlderThanMaxAge) {
  const AgeCase& c = GetParam();
  FramedOutbox ob(
      WritePolicy::stale_eviction(WritePolicy::kNoByteBound,
                                  microseconds(c.max_age_us),
                                  DrainMode::OneAtATime, c.protect_below_bytes),
      Clock());
  ASSERT_TRUE(ob.Enqueue(Frame(1, c.frame_len), c.keyframe));
  // The frame gets its age between Enqueue and Drain, and it is the drain that evicts it. With no
  // byte bound set, age is the only reason it could be dropped.
  now_us_ += c.age_us;
  RecordingWriter all;
  ASSERT_TRUE(ob.Drain(all.Fn()));
  if (c.survives) {
    EXPECT_EQ(all.stream, FrameBytes(1, c.frame_len));
    EXPECT_EQ(ob.Dropped(), 0u);
  } else {
    EXPECT_TRUE(all.offered.empty());
    EXPECT_EQ(ob.Dropped(), 1u);
  }
  EXPECT_FALSE(ob.HasPending());
  EXPECT_EQ(ob.PendingBytes(), 0u);
}

constexpr int64_t kAge = 100'000;  // 100 ms

// The cases sit on either side of each limit: an age of 100'000 stays and 100'001 goes, while
// against a threshold of 64 a 10-byte frame stays and a 64-byte one goes.
INSTANTIATE_TEST_SUITE_P(
    Ages, StaleEvictionTest,
    testing::Values(
        AgeCase{"ExactlyMaxAgeStays", kAge, 0, 100, false, kAge, true},
        AgeCase{"OneMicrosecondPastIsEvicted", kAge, 0, 100, false, kAge + 1,
                false},
        AgeCase{"KeyframeOfAnyAgeStays", kAge, 0, 100, true, 1'000'000'000,
                true},
        AgeCase{"SmallFrameOfAnyAgeStays", kAge, 64, 10, false, 1'000'000'000,
                true},
        AgeCase{"FrameAtThresholdIsNotSmall", kAge, 64, 64, false, kAge + 1,
                false},
        AgeCase{"ZeroMaxAgeNeverEvicts", 0, 0, 100, false, 1'000'000'000,
                true}),
    [](const testing::TestParamInfo<AgeCase>& info) {
      return info.param.name;
    });

// Frame 4 is stale but stands behind two frames that stay, so the check can't stop at the first
// frame it keeps. What is left must keep its order.
TEST_F(FramedOutboxTest, AgeEvictionWalksWholeQueueInOrder) {
  FramedOutbox ob(WritePolicy::stale_eviction(WritePolicy::kNoByteBound,
                                              microseconds(kAge),
                                              DrainMode::BatchAll, 64),
                  Clock());
  ASSERT_TRUE(ob.Enqueue(Frame(1, 100), false));  // stale: evicted
  ASSERT_TRUE(ob.Enqueue(Frame(2, 100), true));   // keyframe: stays
  ASSERT_TRUE(ob.Enqueue(Frame(3, 10), false));   // small: stays
  ASSERT_TRUE(ob.Enqueue(Frame(4, 100), false));  // stale: evicted
  now_us_ += 1;
  ASSERT_TRUE(ob.Enqueue(Frame(5, 100), false));  // exactly max_age: stays
  // Frames 1 to 4 are now kAge + 1 old, while frame 5, queued one microsecond later, is exactly
  // kAge old.
  now_us_ += kAge;

  RecordingWriter all;
  ASSERT_TRUE(ob.Drain(all.Fn()));
  EXPECT_EQ(ob.Dropped(), 2u);
  std::vector<Bytes> want = {FrameBytes(2, 100), FrameBytes(3, 10),
                             FrameBytes(5, 100)};
  EXPECT_EQ(SplitFrames(all.stream), want);
  // BatchAll joins the survivors after the eviction, so the three frames go out in a single write.
  EXPECT_EQ(all.offered.size(), 1u);
}

// Frame 1 is too old as well, but one byte of it is already out, so dropping it would leave a
// broken frame in the stream. Frame 2 is evicted only when its turn comes.
TEST_F(FramedOutboxTest, StaleFrameBehindUnfinishedFrameWaitsForIt) {
  FramedOutbox ob(WritePolicy::stale_eviction(WritePolicy::kNoByteBound,
                                              microseconds(kAge),
                                              DrainMode::OneAtATime, 0),
                  Clock());
  ASSERT_TRUE(ob.Enqueue(Frame(1, 20), false));
  RecordingWriter one(1);
  ASSERT_TRUE(ob.Drain(one.Fn()));
  ASSERT_TRUE(ob.Enqueue(Frame(2, 20), false));
  now_us_ += kAge + 1;

  RecordingWriter none(0);
  ASSERT_TRUE(ob.Drain(none.Fn()));
  EXPECT_EQ(ob.QueuedFrames(), 1u);
  EXPECT_EQ(ob.Dropped(), 0u);

  RecordingWriter all;
  // This one drain writes the other 19 bytes of frame 1 and then drops frame 2, which is why the
  // writer sees a single offer.
  ASSERT_TRUE(ob.Drain(all.Fn()));
  EXPECT_EQ(ob.QueuedFrames(), 0u);
  EXPECT_EQ(ob.Dropped(), 1u);
  ASSERT_EQ(all.offered.size(), 1u);
  const Bytes first = FrameBytes(1, 20);
  EXPECT_EQ(all.stream, Bytes(first.begin() + 1, first.end()));
}

// Producers on their own threads, a drainer whose descriptor accepts a few
// bytes per call (and sometimes none): the byte stream must hold every frame
// exactly once, whole, and in each producer's order.
struct TrickleCase {
  std::string name;
  DrainMode drain;
  // Upper limit for one call; the test's writer also takes nothing on each third call.
  size_t accept_per_call;
};

class TrickleWriterTest : public testing::TestWithParam<TrickleCase> {};

TEST_P(TrickleWriterTest, StreamHoldsEveryFrameWholeOnceInOrder) {
  const TrickleCase& c = GetParam();
  constexpr int kProducers = 2;
  constexpr uint32_t kFramesPerProducer = 2000;
  WritePolicy p = WritePolicy::lossless();
  p.drain = c.drain;
  FramedOutbox ob(p);

  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. An ASSERT in
    // here ends only the thread it runs on.
    producers.emplace_back([&ob, t] {
      for (uint32_t i = 0; i < kFramesPerProducer; ++i) {
        // Gives each producer its own range: 0 to 1999 for the first and 2000 to 3999 for the
        // second. Lengths run from 5 to 27, so the four digits and the delimiter fit in each
        // frame.
        const uint32_t id = static_cast<uint32_t>(t) * kFramesPerProducer + i;
        ASSERT_TRUE(ob.Enqueue(Frame(id, 5 + id % 23), false));
      }
    });
  }

  uint64_t expected_bytes = 0;
  for (uint32_t id = 0; id < kProducers * kFramesPerProducer; ++id) {
    expected_bytes += 5 + id % 23;
  }
  Bytes stream;
  uint64_t calls = 0;
  // Only the test's own thread drains, so `stream` and `calls` need no lock.
  auto wr = [&](const uint8_t* data, size_t len) -> int64_t {
    if (++calls % 3 == 0) return 0;  // would block
    const size_t n = std::min(len, c.accept_per_call);
    stream.insert(stream.end(), data, data + n);
    return static_cast<int64_t>(n);
  };
  // If bytes go missing, the loop ends here and the size check below fails, instead of the test
  // hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stream.size() < expected_bytes &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(ob.Drain(wr));
  }
  for (std::thread& t : producers) t.join();
  ASSERT_EQ(stream.size(), expected_bytes);
  EXPECT_FALSE(ob.HasPending());
  EXPECT_EQ(ob.Dropped(), 0u);

  const std::vector<Bytes> frames = SplitFrames(stream);
  ASSERT_EQ(frames.size(), kProducers * kFramesPerProducer);
  std::vector<uint32_t> next(kProducers, 0);
  for (const Bytes& f : frames) {
    ASSERT_GE(f.size(), 5u);
    uint32_t id = 0;
    // Undoes FrameBytes from the highest digit down: 46, 2, 1, 1 gives 0, 0, 1 and then 1 * 255 +
    // 45 = 300. No digit byte can be zero here, because the stream was split on zeros.
    for (int i = 3; i >= 0; --i) id = id * 255 + (f[i] - 1);
    ASSERT_EQ(f, FrameBytes(id, 5 + id % 23)) << "frame cut or mixed";
    // Id 2005 belongs to producer 1 and is its frame number 5. Each producer's numbers must come
    // up one by one from 0, which together with the total of 4000 frames rules out a loss or a
    // repeat.
    const uint32_t producer = id / kFramesPerProducer;
    ASSERT_LT(producer, static_cast<uint32_t>(kProducers));
    ASSERT_EQ(id % kFramesPerProducer, next[producer]) << "lost, repeated or reordered";
    ++next[producer];
  }
}

// Small limits cut frames at many offsets, while 4096 is far above the longest frame of 27 bytes
// and lets a batch go out in one call.
INSTANTIATE_TEST_SUITE_P(
    Writers, TrickleWriterTest,
    testing::Values(TrickleCase{"OneByteOneAtATime", DrainMode::OneAtATime, 1},
                    TrickleCase{"ThreeBytesOneAtATime", DrainMode::OneAtATime, 3},
                    TrickleCase{"SevenBytesBatchAll", DrainMode::BatchAll, 7},
                    TrickleCase{"LargeChunksBatchAll", DrainMode::BatchAll, 4096}),
    [](const testing::TestParamInfo<TrickleCase>& info) {
      return info.param.name;
    });


// --- Byte bound, discards and restarts on a new descriptor -------------------

// The byte bound holds in the count-bounded modes too: DropOldest evicts the
// oldest frames until the new one fits (and always takes it), DropOnFail
// refuses it. Frames of 100 bytes against a bound of 350.
struct ByteBoundCase {
  const char* name;
  DropMode mode;
  // Checked against the frames read back from the drained stream, so both the ids and their order
  // count.
  std::vector<uint32_t> queued_ids;  // what stays, oldest first
  uint64_t dropped;
};

class ByteBoundTest : public testing::TestWithParam<ByteBoundCase> {};

TEST_P(ByteBoundTest, HoldsWhateverTheMode) {
  WritePolicy policy = GetParam().mode == DropMode::DropOldest
                           ? WritePolicy::drop_oldest(100)
                           : WritePolicy::drop_on_fail(100);
  // Three frames make 300 bytes and a fourth would make 400, so the byte bound acts long before
  // the count limit of 100. DropOldest gives up frames 1 and 2 to take 4 and 5; DropOnFail refuses
  // 4 and 5.
  policy.max_bytes = 350;
  FramedOutbox box(policy);
  for (uint32_t id = 1; id <= 5; ++id) box.Enqueue(Frame(id, 100), false);
  EXPECT_EQ(box.Dropped(), GetParam().dropped);
  EXPECT_LE(box.PendingBytes(), 350u);
  RecordingWriter w;
  while (box.HasPending()) ASSERT_TRUE(box.Drain(w.Fn()));
  std::vector<Bytes> want;
  for (uint32_t id : GetParam().queued_ids) want.push_back(FrameBytes(id, 100));
  EXPECT_EQ(SplitFrames(w.stream), want);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ByteBoundTest,
    testing::Values(ByteBoundCase{"DropOldest", DropMode::DropOldest, {3, 4, 5}, 2},
                    ByteBoundCase{"DropOnFail", DropMode::DropOnFail, {1, 2, 3}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// In this mode the bound limits what is kept beside a new frame, not the frame itself: both older
// frames go, and the 1000-byte frame stays alone above the bound of 350.
TEST(FramedOutboxByteBoundTest, DropOldestTakesAFrameLargerThanTheBoundAlone) {
  WritePolicy policy = WritePolicy::drop_oldest(100);
  policy.max_bytes = 350;
  FramedOutbox box(policy);
  box.Enqueue(Frame(1, 100), false);
  box.Enqueue(Frame(2, 100), false);
  EXPECT_TRUE(box.Enqueue(Frame(3, 1000), false));
  EXPECT_EQ(box.Dropped(), 2u);
  EXPECT_EQ(box.QueuedFrames(), 1u);
}

// Clear reports what it discards: every queued frame, and the frames of an
// unfinished in-flight batch not yet completely written.
TEST(FramedOutboxClearTest, CountsQueuedAndUnfinishedFrames) {
  WritePolicy policy = WritePolicy::drop_oldest(100);
  policy.drain = DrainMode::BatchAll;
  FramedOutbox box(policy);
  for (uint32_t id = 1; id <= 3; ++id) box.Enqueue(Frame(id, 10), false);
  RecordingWriter w(15);  // the first frame and half of the second
  ASSERT_TRUE(box.Drain(w.Fn()));
  box.Enqueue(Frame(4, 10), false);
  box.Enqueue(Frame(5, 10), false);
  EXPECT_EQ(box.Clear(), 2u + 2u);  // frames 2 and 3 in flight, 4 and 5 queued
  // The first call left nothing behind, so frames are not reported twice.
  EXPECT_EQ(box.Clear(), 0u);
  EXPECT_FALSE(box.HasPending());
}

// A frame cut just before its delimiter is ended by the zero byte the next
// descriptor starts with: Clear counts it written, not discarded.
TEST(FramedOutboxClearTest, AFrameMissingOnlyItsDelimiterCountsAsWritten) {
  FramedOutbox box(WritePolicy::drop_oldest(100));
  box.Enqueue(Frame(1, 10), false);
  RecordingWriter w(9);  // all but the delimiter
  // With 9 of 10 bytes taken the frame still counts as on the wire, although Clear then reports
  // nothing discarded.
  ASSERT_TRUE(box.Drain(w.Fn()));
  ASSERT_TRUE(box.InFlightOnWire());
  EXPECT_EQ(box.Clear(), 0u);
  EXPECT_EQ(box.Written(), 1u);

  // Inside a batch: the second frame misses its delimiter, the third is
  // not started.
  WritePolicy batching = WritePolicy::drop_oldest(100);
  batching.drain = DrainMode::BatchAll;
  FramedOutbox batch_box(batching);
  for (uint32_t id = 1; id <= 3; ++id) batch_box.Enqueue(Frame(id, 10), false);
  RecordingWriter batch_w(19);
  ASSERT_TRUE(batch_box.Drain(batch_w.Fn()));
  EXPECT_EQ(batch_box.Clear(), 1u);
  EXPECT_EQ(batch_box.Written(), 1u);
}

// On a new descriptor a cut frame goes out again from its start; frames of a
// batch already written completely are not repeated.
struct RestartCase {
  const char* name;
  // Counted over the joined batch of 30 bytes, where the frames start at offsets 0, 10 and 20.
  int64_t accepted_before_cut;
  std::vector<uint32_t> resent_ids;
};

class RestartCutFrameTest : public testing::TestWithParam<RestartCase> {};

TEST_P(RestartCutFrameTest, ResendsOnlyTheCutFrameOnwards) {
  WritePolicy policy = WritePolicy::drop_oldest(100);
  policy.drain = DrainMode::BatchAll;
  FramedOutbox box(policy);
  for (uint32_t id = 1; id <= 3; ++id) box.Enqueue(Frame(id, 10), false);
  RecordingWriter old_fd(GetParam().accepted_before_cut);
  ASSERT_TRUE(box.Drain(old_fd.Fn()));
  // Must come before the first write to the new descriptor. With 14 bytes taken it goes back to
  // offset 10; without it, the new stream would begin with the last 6 bytes of frame 2.
  box.RestartCutFrame();
  // A separate writer keeps the half frame sent to the old descriptor out of the comparison below.
  RecordingWriter new_fd;
  while (box.HasPending()) ASSERT_TRUE(box.Drain(new_fd.Fn()));
  std::vector<Bytes> want;
  for (uint32_t id : GetParam().resent_ids) want.push_back(FrameBytes(id, 10));
  EXPECT_EQ(SplitFrames(new_fd.stream), want);
  EXPECT_EQ(box.Written(), 3u);  // each frame once, however often it started
}

// A cut at offset 10 already lies at the start of frame 2, so it gives the same result as a cut at
// 14: frames 2 and 3 are sent.
INSTANTIATE_TEST_SUITE_P(
    Cuts, RestartCutFrameTest,
    testing::Values(RestartCase{"InsideTheFirstFrame", 4, {1, 2, 3}},
                    RestartCase{"AtAFrameBoundary", 10, {2, 3}},
                    RestartCase{"InsideTheSecondFrame", 14, {2, 3}},
                    RestartCase{"NothingWrittenYet", 0, {1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelm_schema::transport
