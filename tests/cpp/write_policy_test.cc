/*
 * Checks which entries ApplyDropBound evicts or refuses under each WritePolicy, using a small
 * in-memory queue instead of real endpoints. The parameterized test pushes a list of sizes through
 * BoundedQueue and compares the surviving ids, the byte total and the drop count with a table row.
 * Two separate tests check the fields that stale_eviction fills in and that a lossless policy
 * drops nothing. No clock is involved, so age-based eviction is not exercised.
 */
#include "quelm_schema/transport/write_policy.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelm_schema::transport {
namespace {

using std::chrono::microseconds;

struct Item {
  int id;
  uint64_t size;
};

// A queue driven exactly the way FramedOutbox and MessageInbox drive theirs:
// bound first, push only if allowed, count refusals and evictions.
struct BoundedQueue {
  explicit BoundedQueue(WritePolicy p) : policy(p) {}

  void Push(int id, uint64_t size) {
    // Taken before the call because ApplyDropBound removes entries from q itself; the difference
    // afterwards is the number evicted.
    const size_t before = q.size();
    if (!ApplyDropBound(policy, q, bytes, size,
                        [](const Item& it) { return it.size; })) {
      // A refusal counts the new item as one drop, and neither q nor bytes receives it.
      ++dropped;
      return;
    }
    dropped += before - q.size();
    q.push_back(Item{id, size});
    // Only the new size is added here. ApplyDropBound gets `bytes` as well and must take off what
    // it evicts, which the comparison with SumOfSizes checks.
    bytes += size;
  }

  std::vector<int> Ids() const {
    std::vector<int> ids;
    for (const Item& it : q) ids.push_back(it.id);
    return ids;
  }

  uint64_t SumOfSizes() const {
    // The uint64_t start value sets the type of the sum; a plain 0 would add up in int and
    // truncate large sizes.
    return std::accumulate(q.begin(), q.end(), uint64_t{0},
                           [](uint64_t s, const Item& it) { return s + it.size; });
  }

  WritePolicy policy;
  std::deque<Item> q;
  uint64_t bytes = 0;
  uint64_t dropped = 0;
};

// Entries smaller than `protect_below` are passed over while a larger one can be evicted; if all
// are smaller, the oldest goes.
WritePolicy DropOldestProtecting(uint64_t depth, uint64_t protect_below) {
  WritePolicy p = WritePolicy::drop_oldest(depth);
  p.protect_below_bytes = protect_below;
  return p;
}

// Starts from a policy that refuses every push, so treating the unknown value as DropOnFail would
// show up as drops.
WritePolicy UnknownMode() {
  WritePolicy p = WritePolicy::drop_on_fail(0);
  p.drop = static_cast<DropMode>(7);
  return p;
}

// One row of the table. `dropped` adds evictions and refusals together, and `bytes` is the total
// size of the survivors.
struct BoundCase {
  std::string name;
  WritePolicy policy;
  std::vector<uint64_t> push_sizes;  // ids are 1, 2, ... in push order
  std::vector<int> survivors;
  uint64_t bytes;
  uint64_t dropped;
};

class ApplyDropBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(ApplyDropBoundTest, SurvivorsBytesAndDrops) {
  const BoundCase& c = GetParam();
  BoundedQueue bq(c.policy);
  int id = 0;
  for (uint64_t size : c.push_sizes) {
    bq.Push(++id, size);
    // Checked after every push, so a bookkeeping error stops the test at the push that caused it
    // and not at the end.
    ASSERT_EQ(bq.bytes, bq.SumOfSizes()) << "after push " << id;
  }
  EXPECT_EQ(bq.Ids(), c.survivors);
  EXPECT_EQ(bq.bytes, c.bytes);
  EXPECT_EQ(bq.dropped, c.dropped);
}

// Used for sizes near the top of the range: two halves, each rounded down, add up to kMaxU64 - 1
// without wrapping.
const uint64_t kMaxU64 = UINT64_MAX;

// In StaleEvictionPrefersLargeEntries the first three pushes total 950, and 300 more would make
// 1250, over 1000. The 50 is oldest but below 100, so the 500 goes instead, leaving 50 + 400 + 300
// = 750. The oversize row shows that an item larger than the whole bound is still accepted once
// the queue is empty. In ProtectionThresholdIsInclusive an entry of exactly 100 bytes is
// evictable, so it goes before the older 99.
INSTANTIATE_TEST_SUITE_P(
    Policies, ApplyDropBoundTest,
    testing::Values(
        BoundCase{"DropOldestZeroKeepsOnlyNewest", WritePolicy::drop_oldest(0),
                  {5, 6, 7}, {3}, 7, 2},
        BoundCase{"DropOldestEvictsFront", WritePolicy::drop_oldest(3),
                  {1, 2, 3, 4, 5}, {3, 4, 5}, 12, 2},
        BoundCase{"DropOldestIgnoresBytes", WritePolicy::drop_oldest(2),
                  {kMaxU64 / 2, kMaxU64 / 2}, {1, 2}, kMaxU64 - 1, 0},
        BoundCase{"DropOnFailZeroRefusesAll", WritePolicy::drop_on_fail(0),
                  {1, 2}, {}, 0, 2},
        BoundCase{"DropOnFailRefusesNewest", WritePolicy::drop_on_fail(2),
                  {10, 20, 30}, {1, 2}, 30, 1},
        BoundCase{"ProtectionEvictsOldestLargeFirst",
                  DropOldestProtecting(2, 100), {10, 200, 50}, {1, 3}, 60, 1},
        BoundCase{"ProtectionFallsBackToOldestWhenAllSmall",
                  DropOldestProtecting(2, 100), {10, 20, 30}, {2, 3}, 50, 1},
        BoundCase{"ProtectionThresholdIsInclusive",
                  DropOldestProtecting(2, 100), {99, 100, 1}, {1, 3}, 100, 1},
        BoundCase{"StaleEvictionMakesRoomByBytes",
                  WritePolicy::stale_eviction(1000, microseconds(0),
                                              DrainMode::OneAtATime, 0),
                  {400, 400, 300}, {2, 3}, 700, 1},
        BoundCase{"StaleEvictionExactFitKeepsAll",
                  WritePolicy::stale_eviction(1000, microseconds(0),
                                              DrainMode::OneAtATime, 0),
                  {600, 400}, {1, 2}, 1000, 0},
        BoundCase{"StaleEvictionOversizeEmptiesThenAccepts",
                  WritePolicy::stale_eviction(1000, microseconds(0),
                                              DrainMode::OneAtATime, 0),
                  {400, 400, 2000}, {3}, 2000, 2},
        BoundCase{"StaleEvictionIgnoresDepth",
                  WritePolicy::stale_eviction(1000, microseconds(0),
                                              DrainMode::OneAtATime, 0),
                  {0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, 0, 0},
        BoundCase{"StaleEvictionPrefersLargeEntries",
                  WritePolicy::stale_eviction(1000, microseconds(0),
                                              DrainMode::OneAtATime, 100),
                  {50, 500, 400, 300}, {1, 3, 4}, 750, 1},
        BoundCase{"UnknownModeBoundsNothing", UnknownMode(), {1, 2, 3},
                  {1, 2, 3}, 6, 0},
        BoundCase{"LosslessKeepsEverything", WritePolicy::lossless(),
                  {kMaxU64 / 4, 1, kMaxU64 / 4, 0}, {1, 2, 3, 4},
                  kMaxU64 / 4 * 2 + 1, 0}),
    [](const testing::TestParamInfo<BoundCase>& info) {
      // GoogleTest appends this to the test name, so each row needs a unique name without spaces
      // or punctuation.
      return info.param.name;
    });

// The two counts of stale_eviction are easy to swap; pin down which is which.
TEST(WritePolicyTest, StaleEvictionArgumentOrder) {
  // 1000 and 64 differ, so swapping the two would fail both the max_bytes and the
  // protect_below_bytes check.
  const WritePolicy p = WritePolicy::stale_eviction(
      1000, microseconds(250), DrainMode::BatchAll, 64);
  EXPECT_EQ(p.drop, DropMode::StaleEviction);
  EXPECT_EQ(p.max_bytes, 1000u);
  EXPECT_EQ(p.max_age, microseconds(250));
  EXPECT_EQ(p.drain, DrainMode::BatchAll);
  EXPECT_EQ(p.protect_below_bytes, 64u);
}

TEST(WritePolicyTest, LosslessNeverAgesOut) {
  const WritePolicy p = WritePolicy::lossless();
  // Age eviction runs only for StaleEviction with a positive max_age.
  EXPECT_FALSE(p.drop == DropMode::StaleEviction && p.max_age.count() > 0);
  BoundedQueue bq(p);
  // Items carry no time, so this loop shows only that depth and bytes, 10,000,000 in the end,
  // cause no drops; the check above covers age.
  for (int i = 1; i <= 10000; ++i) bq.Push(i, 1000);
  EXPECT_EQ(bq.q.size(), 10000u);
  EXPECT_EQ(bq.dropped, 0u);
}

}  // namespace
}  // namespace quelm_schema::transport
