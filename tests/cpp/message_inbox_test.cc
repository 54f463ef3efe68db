#include "quelm_schema/transport/message_inbox.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/write_policy.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using wire::Message;

// Long enough that a wait ending by its timeout is unmistakable, yet every
// test ends well before ctest gives up if a wake-up is lost.
constexpr int kLongWaitMs = 60'000;
constexpr auto kWakeDeadline = seconds(30);

Message Msg(uint32_t seq, size_t payload_len = 1) {
  Message m;
  m.seq = seq;
  m.payload = std::string(payload_len, 'x');
  return m;
}

std::vector<uint32_t> Seqs(const std::vector<Message>& batch) {
  std::vector<uint32_t> seqs;
  for (const Message& m : batch) seqs.push_back(m.seq);
  return seqs;
}

struct InboxBoundCase {
  std::string name;
  WritePolicy policy;
  std::vector<size_t> payload_sizes;  // seq 1, 2, ... in push order
  std::vector<uint32_t> survivors;
  uint64_t dropped;
  uint64_t max_bytes = WritePolicy::kNoByteBound;  // the inbox's byte cap
};

class InboxBoundTest : public testing::TestWithParam<InboxBoundCase> {};

TEST_P(InboxBoundTest, SurvivorsAndDrops) {
  const InboxBoundCase& c = GetParam();
  MessageInbox inbox(c.policy, c.max_bytes);
  uint32_t seq = 0;
  for (size_t len : c.payload_sizes) inbox.Push(Msg(++seq, len));
  EXPECT_EQ(inbox.Dropped(), c.dropped);
  EXPECT_EQ(inbox.size(), c.survivors.size());
  EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), c.survivors);
}

// A batch is bounded and counted exactly like the same pushes one by one.
TEST_P(InboxBoundTest, PushBatchMatchesSinglePushes) {
  const InboxBoundCase& c = GetParam();
  MessageInbox inbox(c.policy, c.max_bytes);
  std::vector<Message> batch;
  uint32_t seq = 0;
  for (size_t len : c.payload_sizes) batch.push_back(Msg(++seq, len));
  inbox.PushBatch(std::move(batch));
  EXPECT_EQ(inbox.Dropped(), c.dropped);
  EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), c.survivors);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, InboxBoundTest,
    testing::Values(
        InboxBoundCase{"DropOldestThree", WritePolicy::drop_oldest(3),
                       {1, 1, 1, 1, 1}, {3, 4, 5}, 2},
        InboxBoundCase{"DropOldestZero", WritePolicy::drop_oldest(0),
                       {1, 1, 1, 1}, {4}, 3},
        InboxBoundCase{"DropOnFailTwo", WritePolicy::drop_on_fail(2),
                       {1, 1, 1}, {1, 2}, 1},
        // Only payload bytes count: empty payloads never fill a byte bound.
        InboxBoundCase{"EmptyPayloadsCountNoBytes",
                       WritePolicy::stale_eviction(10, std::chrono::microseconds(0),
                                                   DrainMode::OneAtATime, 0),
                       {0, 0, 10, 0}, {1, 2, 3, 4}, 0},
        InboxBoundCase{"ByteBoundEvictsOldest",
                       WritePolicy::stale_eviction(10, std::chrono::microseconds(0),
                                                   DrainMode::OneAtATime, 0),
                       {4, 4, 4}, {2, 3}, 1},
        // The byte cap on top of a count bound: oldest out until the new
        // message fits; the newest is kept even when it alone is too big.
        InboxBoundCase{"ByteCapEvictsOldest", WritePolicy::drop_oldest(16),
                       {4, 4, 4}, {2, 3}, 1, 10},
        InboxBoundCase{"ByteCapKeepsAnOversizedNewest",
                       WritePolicy::drop_oldest(16), {4, 4, 20}, {3}, 2, 10},
        InboxBoundCase{"CountBoundStillAppliesUnderTheCap",
                       WritePolicy::drop_oldest(2), {1, 1, 1}, {2, 3}, 1, 10},
        // Exactly at a bound nothing goes.
        InboxBoundCase{"DropOldestFilledExactly", WritePolicy::drop_oldest(3),
                       {1, 1, 1}, {1, 2, 3}, 0},
        InboxBoundCase{"DropOnFailFilledExactly", WritePolicy::drop_on_fail(3),
                       {1, 1, 1}, {1, 2, 3}, 0},
        InboxBoundCase{"ByteCapFilledExactly", WritePolicy::drop_oldest(16),
                       {4, 4, 2}, {1, 2, 3}, 0, 10}),
    [](const testing::TestParamInfo<InboxBoundCase>& info) {
      return info.param.name;
    });

// A batch is bounded together with what is already queued: one that fits
// on its own but not beside the queue evicts (or is refused) as single
// pushes would be.
TEST(MessageInboxTest, ABatchIsBoundedTogetherWithWhatIsQueued) {
  struct Case {
    const char* name;
    WritePolicy policy;
    uint64_t max_bytes;
    std::vector<uint32_t> survivors;
    uint64_t dropped;
  };
  for (const Case& c :
       {Case{"count", WritePolicy::drop_oldest(4), WritePolicy::kNoByteBound,
             {2, 3, 4, 5}, 1},
        Case{"refused", WritePolicy::drop_on_fail(4), WritePolicy::kNoByteBound,
             {1, 2, 3, 4}, 1},
        Case{"bytes", WritePolicy::drop_oldest(16), 4, {2, 3, 4, 5}, 1}}) {
    SCOPED_TRACE(c.name);
    MessageInbox inbox(c.policy, c.max_bytes);
    inbox.Push(Msg(1));
    inbox.Push(Msg(2));
    std::vector<Message> batch;
    for (uint32_t seq = 3; seq <= 5; ++seq) batch.push_back(Msg(seq));
    inbox.PushBatch(std::move(batch));
    EXPECT_EQ(inbox.Dropped(), c.dropped);
    EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), c.survivors);
  }
}

// The byte total must follow partial pops, or a later push evicts wrongly.
TEST(MessageInboxTest, PartialPopKeepsByteBoundExact) {
  MessageInbox inbox(WritePolicy::stale_eviction(
      10, std::chrono::microseconds(0), DrainMode::OneAtATime, 0));
  inbox.Push(Msg(1, 5));
  inbox.Push(Msg(2, 5));
  EXPECT_EQ(Seqs(inbox.PopBatch(0, 1)), std::vector<uint32_t>{1});
  inbox.Push(Msg(3, 5));  // 5 + 5 fits: nothing evicted
  EXPECT_EQ(inbox.Dropped(), 0u);
  EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), (std::vector<uint32_t>{2, 3}));
  inbox.Push(Msg(4, 10));  // fits only in an empty inbox
  EXPECT_EQ(inbox.Dropped(), 0u);
}

TEST(MessageInboxTest, PopBatchTakesOldestFirstUpToMax) {
  struct Case {
    uint32_t queued;
    size_t max;
    std::vector<uint32_t> want;
    size_t left;
  };
  for (const Case& c : {Case{5, 2, {1, 2}, 3}, Case{3, 3, {1, 2, 3}, 0},
                        Case{3, 0, {1, 2, 3}, 0}, Case{3, 9, {1, 2, 3}, 0}}) {
    MessageInbox inbox(WritePolicy::drop_oldest(16));
    for (uint32_t s = 1; s <= c.queued; ++s) inbox.Push(Msg(s));
    EXPECT_EQ(Seqs(inbox.PopBatch(0, c.max)), c.want) << "max " << c.max;
    EXPECT_EQ(inbox.size(), c.left);
  }
}

TEST(MessageInboxTest, PopBatchMovesPayloadWithoutCopy) {
  MessageInbox inbox(WritePolicy::drop_oldest(4));
  Message m = Msg(1, 100);
  const char* bytes = m.payload.data();
  inbox.Push(std::move(m));
  const std::vector<Message> batch = inbox.PopBatch(0, 0);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].payload.data(), bytes);
}

TEST(MessageInboxTest, EmptyOpenInboxWithNonPositiveTimeoutReturnsEmpty) {
  MessageInbox inbox(WritePolicy::drop_oldest(4));
  EXPECT_TRUE(inbox.PopBatch(0, 0).empty());
  EXPECT_TRUE(inbox.PopBatch(-5, 10).empty());
}

TEST(MessageInboxTest, WaiterTimesOutEmptyNoEarlierThanDeadline) {
  MessageInbox inbox(WritePolicy::drop_oldest(4));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(inbox.PopBatch(50, 0).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
}

TEST(MessageInboxTest, WaiterWokenByPushFromAnotherThread) {
  MessageInbox inbox(WritePolicy::drop_oldest(4));
  auto waiter = std::async(std::launch::async,
                           [&] { return inbox.PopBatch(kLongWaitMs, 0); });
  std::thread producer([&] { inbox.Push(Msg(7)); });
  ASSERT_EQ(waiter.wait_for(kWakeDeadline), std::future_status::ready);
  producer.join();
  EXPECT_EQ(Seqs(waiter.get()), std::vector<uint32_t>{7});
}

TEST(MessageInboxTest, WaiterWokenByPushBatchGetsTheWholeBatch) {
  MessageInbox inbox(WritePolicy::drop_oldest(16));
  auto waiter = std::async(std::launch::async,
                           [&] { return inbox.PopBatch(kLongWaitMs, 0); });
  std::thread producer([&] {
    std::vector<Message> batch;
    for (uint32_t seq = 1; seq <= 5; ++seq) batch.push_back(Msg(seq));
    inbox.PushBatch(std::move(batch));
  });
  ASSERT_EQ(waiter.wait_for(kWakeDeadline), std::future_status::ready);
  producer.join();
  EXPECT_EQ(Seqs(waiter.get()), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST(MessageInboxTest, WaiterWokenByClose) {
  MessageInbox inbox(WritePolicy::drop_oldest(4));
  auto waiter = std::async(std::launch::async,
                           [&] { return inbox.PopBatch(kLongWaitMs, 0); });
  std::thread closer([&] { inbox.Close(); });
  ASSERT_EQ(waiter.wait_for(kWakeDeadline), std::future_status::ready);
  closer.join();
  EXPECT_TRUE(waiter.get().empty());
  EXPECT_TRUE(inbox.closed());
}

// Two inboxes in opposite directions: each side waits on an empty inbox for
// the other's push, so most rounds exercise a real wake-up from the wait.
TEST(MessageInboxTest, PingPongNeverLosesAWakeUp) {
  constexpr uint32_t kRounds = 500;
  MessageInbox ping(WritePolicy::drop_oldest(4));
  MessageInbox pong(WritePolicy::drop_oldest(4));
  auto echo = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < kRounds; ++i) {
      std::vector<Message> got = ping.PopBatch(kLongWaitMs, 0);
      if (got.size() != 1 || got[0].seq != i) return false;
      pong.Push(std::move(got[0]));
    }
    return true;
  });
  auto driver = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < kRounds; ++i) {
      ping.Push(Msg(i));
      std::vector<Message> got = pong.PopBatch(kLongWaitMs, 0);
      if (got.size() != 1 || got[0].seq != i) return false;
    }
    return true;
  });
  ASSERT_EQ(driver.wait_for(kWakeDeadline), std::future_status::ready);
  ASSERT_EQ(echo.wait_for(kWakeDeadline), std::future_status::ready);
  EXPECT_TRUE(driver.get());
  EXPECT_TRUE(echo.get());
}

TEST(MessageInboxTest, ClosedInboxStillQueuesAndNeverWaits) {
  MessageInbox inbox(WritePolicy::drop_oldest(2));
  inbox.Close();
  inbox.Push(Msg(1));
  inbox.Push(Msg(2));
  inbox.Push(Msg(3));
  EXPECT_TRUE(inbox.closed());
  EXPECT_EQ(inbox.Dropped(), 1u);
  auto popper = std::async(std::launch::async, [&] {
    std::vector<Message> first = inbox.PopBatch(kLongWaitMs, 0);
    std::vector<Message> second = inbox.PopBatch(kLongWaitMs, 0);
    return std::make_pair(Seqs(first), second.size());
  });
  ASSERT_EQ(popper.wait_for(kWakeDeadline), std::future_status::ready);
  const auto [seqs, second_size] = popper.get();
  EXPECT_EQ(seqs, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(second_size, 0u);
}

TEST(MessageInboxTest, ReopenKeepsMessagesAndWaitsAgain) {
  MessageInbox inbox(WritePolicy::drop_oldest(4));
  inbox.Push(Msg(1));
  inbox.Close();
  inbox.Reopen();
  EXPECT_FALSE(inbox.closed());
  EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), std::vector<uint32_t>{1});

  // Open again: an empty inbox waits out its timeout...
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(inbox.PopBatch(50, 0).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));

  // ...and wakes for a push or a second Close.
  auto waiter = std::async(std::launch::async,
                           [&] { return inbox.PopBatch(kLongWaitMs, 0); });
  std::thread producer([&] { inbox.Push(Msg(2)); });
  ASSERT_EQ(waiter.wait_for(kWakeDeadline), std::future_status::ready);
  producer.join();
  EXPECT_EQ(Seqs(waiter.get()), std::vector<uint32_t>{2});

  auto closed_waiter = std::async(std::launch::async,
                                  [&] { return inbox.PopBatch(kLongWaitMs, 0); });
  inbox.Close();
  ASSERT_EQ(closed_waiter.wait_for(kWakeDeadline), std::future_status::ready);
  EXPECT_TRUE(closed_waiter.get().empty());
}

// A pop that leaves messages behind must wake another waiter: a push wakes
// only one, on the transition from empty.
TEST(MessageInboxTest, PartialPopPassesTheWakeUpOn) {
  MessageInbox inbox(WritePolicy::drop_oldest(16));
  auto first = std::async(std::launch::async,
                          [&] { return inbox.PopBatch(kLongWaitMs, 1); });
  auto second = std::async(std::launch::async,
                           [&] { return inbox.PopBatch(kLongWaitMs, 1); });
  std::vector<Message> burst;
  burst.push_back(Msg(1));
  burst.push_back(Msg(2));
  inbox.PushBatch(std::move(burst));
  ASSERT_EQ(first.wait_for(kWakeDeadline), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kWakeDeadline), std::future_status::ready);
  std::vector<uint32_t> got = Seqs(first.get());
  for (uint32_t seq : Seqs(second.get())) got.push_back(seq);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2}));
}

// A waiter that took close_count() before a Close returns even when Reopen
// follows at once, before it could look.
TEST(MessageInboxTest, CloseThenReopenStillEndsTheWait) {
  MessageInbox inbox(WritePolicy::drop_oldest(4));
  const uint64_t seen = inbox.close_count();
  auto waiter = std::async(std::launch::async, [&] {
    return inbox.PopBatch(kLongWaitMs, 0, seen);
  });
  inbox.Close();
  inbox.Reopen();
  ASSERT_EQ(waiter.wait_for(kWakeDeadline), std::future_status::ready);
  EXPECT_TRUE(waiter.get().empty());
  EXPECT_EQ(inbox.close_count(), seen + 1);
  // A slice begun after the Close with the old count ends at once too.
  EXPECT_TRUE(inbox.PopBatch(kLongWaitMs, 0, seen).empty());
}

TEST(MessageInboxTest, RequeuePutsMessagesBackFirstWithinTheBound) {
  struct Case {
    std::string name;
    uint64_t depth;
    uint64_t max_bytes;
    std::vector<uint32_t> want;
    uint64_t dropped;
  };
  for (const Case& c :
       {Case{"fits", 8, WritePolicy::kNoByteBound, {1, 2, 3, 4}, 0},
        Case{"over depth: oldest go", 3, WritePolicy::kNoByteBound, {2, 3, 4},
             1},
        Case{"over bytes: oldest go", 8, 2, {3, 4}, 2}}) {
    MessageInbox inbox(WritePolicy::drop_oldest(c.depth), c.max_bytes);
    inbox.Push(Msg(1));
    inbox.Push(Msg(2));
    std::vector<Message> taken = inbox.PopBatch(0, 0);
    inbox.Push(Msg(3));
    inbox.Push(Msg(4));
    inbox.Requeue(std::move(taken));
    EXPECT_EQ(inbox.Dropped(), c.dropped) << c.name;
    EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), c.want) << c.name;
  }
}

TEST(MessageInboxTest, RequeueWakesAWaiter) {
  MessageInbox inbox(WritePolicy::drop_oldest(4));
  inbox.Push(Msg(1));
  std::vector<Message> taken = inbox.PopBatch(0, 0);
  auto waiter = std::async(std::launch::async,
                           [&] { return inbox.PopBatch(kLongWaitMs, 0); });
  inbox.Requeue(std::move(taken));
  ASSERT_EQ(waiter.wait_for(kWakeDeadline), std::future_status::ready);
  EXPECT_EQ(Seqs(waiter.get()), std::vector<uint32_t>{1});
}

// Producers race a batching consumer through a small bound: every message is
// either received or counted as dropped, and each producer's order holds.
TEST(MessageInboxTest, ConcurrentProducersLoseNothingUncounted) {
  constexpr int kProducers = 2;
  constexpr uint32_t kPerProducer = 20000;
  MessageInbox inbox(WritePolicy::drop_oldest(64));
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&inbox, t] {
      for (uint32_t i = 0; i < kPerProducer; ++i) {
        Message m = Msg(i);
        m.stream_id = static_cast<uint32_t>(t);
        inbox.Push(std::move(m));
      }
    });
  }
  // The consumer batches alongside the producers; Close tells it that no
  // more will come, and it then takes what is left without waiting.
  uint64_t received = 0;
  bool ordered = true;
  std::thread consumer([&] {
    std::vector<int64_t> last(kProducers, -1);
    while (true) {
      std::vector<Message> batch = inbox.PopBatch(kLongWaitMs, 16);
      if (batch.empty() && inbox.closed()) break;
      for (const Message& m : batch) {
        ordered &= static_cast<int64_t>(m.seq) > last[m.stream_id];
        last[m.stream_id] = m.seq;
        ++received;
      }
    }
  });
  for (std::thread& t : producers) t.join();
  inbox.Close();
  consumer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received + inbox.Dropped(), kProducers * kPerProducer);
}

// A lingering pop: it waits until the first message has waited `linger`
// since it was queued, so the batch collects what came meanwhile.
TEST(MessageInboxLingerTest, WaitsUntilTheFirstMessageHasWaitedItsLinger) {
  MessageInbox inbox(WritePolicy::drop_oldest(16));
  const uint64_t closes = inbox.close_count();
  const auto queued = std::chrono::steady_clock::now();
  inbox.Push(Msg(1));
  auto waiter = std::async(std::launch::async, [&] {
    return inbox.PopBatch(kLongWaitMs, 0, closes, milliseconds(150), true);
  });
  inbox.Push(Msg(2));  // within the linger
  ASSERT_EQ(waiter.wait_for(kWakeDeadline), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - queued, milliseconds(150));
  EXPECT_EQ(Seqs(waiter.get()), (std::vector<uint32_t>{1, 2}));
}

// A linger longer than any machine's uptime, so that the steady clock's
// epoch (the boot) lies within it: put-back messages must not be measured
// from there, however recently the machine started.
constexpr std::chrono::hours kCentury(24 * 365 * 100);

// What ends a linger of a century early: enough messages, a Close, or
// messages put back by Requeue, which waited before they were taken.
struct LingerEndCase {
  const char* name;
  size_t max;
  void (*act)(MessageInbox&);
  std::vector<uint32_t> want;
};

class LingerEndTest : public ::testing::TestWithParam<LingerEndCase> {};

TEST_P(LingerEndTest, EndsTheLingerAtOnce) {
  const LingerEndCase& c = GetParam();
  MessageInbox inbox(WritePolicy::drop_oldest(16));
  const uint64_t closes = inbox.close_count();
  inbox.Push(Msg(1));
  auto waiter = std::async(std::launch::async, [&] {
    return inbox.PopBatch(kLongWaitMs, c.max, closes, kCentury, true);
  });
  c.act(inbox);
  ASSERT_EQ(waiter.wait_for(kWakeDeadline), std::future_status::ready);
  EXPECT_EQ(Seqs(waiter.get()), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LingerEndTest,
    ::testing::Values(
        LingerEndCase{"MaxReached", 3,
                      [](MessageInbox& in) {
                        in.Push(Msg(2));
                        in.Push(Msg(3));
                      },
                      {1, 2, 3}},
        LingerEndCase{"Closed", 0, [](MessageInbox& in) { in.Close(); }, {1}},
        LingerEndCase{"Requeued", 0,
                      [](MessageInbox& in) {
                        // Taken and put back while the waiter may not have
                        // started: either way they have waited already.
                        std::vector<Message> back = in.PopBatch(0, 0);
                        back.push_back(Msg(2));
                        in.Requeue(std::move(back));
                      },
                      {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// A consumer that waits in slices (to look at signals between them) gets
// nothing from a slice that ends while the messages linger; they stay
// queued for the next slice, and the last slice takes them.
TEST(MessageInboxLingerTest, ASliceThatEndsWhileLingeringLeavesTheMessages) {
  MessageInbox inbox(WritePolicy::drop_oldest(16));
  const uint64_t closes = inbox.close_count();
  inbox.Push(Msg(1));
  EXPECT_TRUE(inbox.PopBatch(10, 0, closes, std::chrono::hours(1), false)
                  .empty());
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_EQ(Seqs(inbox.PopBatch(10, 0, closes, std::chrono::hours(1), true)),
            std::vector<uint32_t>{1});
}

// Put-back messages are due at once only until they are taken: the next
// message into the emptied inbox lingers again.
TEST(MessageInboxLingerTest, AfterRequeuedMessagesAreTakenTheLingerResumes) {
  MessageInbox inbox(WritePolicy::drop_oldest(16));
  const uint64_t closes = inbox.close_count();
  inbox.Push(Msg(1));
  inbox.Requeue(inbox.PopBatch(0, 0));
  EXPECT_EQ(Seqs(inbox.PopBatch(10, 0, closes, kCentury, false)),
            std::vector<uint32_t>{1});
  inbox.Push(Msg(2));
  EXPECT_TRUE(inbox.PopBatch(10, 0, closes, kCentury, false).empty());
  EXPECT_EQ(inbox.size(), 1u);
}

// Frames pushed by a producer while a consumer lingers in slices arrive
// all, once each, in order.
TEST(MessageInboxLingerTest, SlicedLingeringLosesAndReordersNothing) {
  constexpr uint32_t kCount = 20'000;
  MessageInbox inbox(WritePolicy::drop_oldest(kCount));
  std::thread producer([&] {
    for (uint32_t seq = 0; seq < kCount; ++seq) inbox.Push(Msg(seq));
  });
  std::vector<uint32_t> got;
  const auto deadline = std::chrono::steady_clock::now() + kWakeDeadline;
  while (got.size() < kCount && std::chrono::steady_clock::now() < deadline) {
    for (const Message& m :
         inbox.PopBatch(2, 64, inbox.close_count(), milliseconds(1), false)) {
      got.push_back(m.seq);
    }
  }
  producer.join();
  ASSERT_EQ(got.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace quelm_schema::transport
