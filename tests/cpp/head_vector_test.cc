// HeadVector against std::deque: every sequence of operations leaves the
// same elements in the same order, and the moves the inbox relies on.
#include "quelm_schema/transport/head_vector.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quelm_schema::transport {
namespace {

using Item = std::unique_ptr<int>;  // move-only: a copy would not compile

// Goes through begin() and end() and not through front() or take_all, so the iterators are checked
// too and the elements stay in the queue.
std::vector<int> Values(HeadVector<Item>& q) {
  std::vector<int> out;
  for (auto it = q.begin(); it != q.end(); ++it) out.push_back(**it);
  return out;
}

std::vector<Item> Items(std::initializer_list<int> values) {
  std::vector<Item> out;
  for (int v : values) out.push_back(std::make_unique<int>(v));
  return out;
}

std::vector<int> ValuesOf(const std::vector<Item>& items) {
  std::vector<int> out;
  for (const Item& i : items) out.push_back(*i);
  return out;
}

// Random operations on both, compared after each step.
TEST(HeadVectorTest, MatchesADequeUnderRandomOperations) {
  // The seed is fixed, so each run performs the same sequence and a failing step can be repeated.
  std::mt19937 rng(7);
  HeadVector<Item> q;
  std::deque<int> ref;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    switch (rng() % 6) {
      case 0:
        q.push_back(std::make_unique<int>(next));
        ref.push_back(next++);
        break;
      case 1: {
        std::vector<Item> batch;
        // Zero to four elements, so appending an empty batch is covered too.
        for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
          batch.push_back(std::make_unique<int>(next));
          ref.push_back(next++);
        }
        q.append(std::move(batch));
        // std::move alone empties nothing; this holds append to taking the contents out of the
        // caller's vector.
        EXPECT_TRUE(batch.empty());
        break;
      }
      case 2:
        if (!ref.empty()) {
          q.pop_front();
          ref.pop_front();
        }
        break;
      case 3: {
        // The + 1 lets n reach the full size: with three elements n is 0 to 3, so taking nothing
        // and taking everything both occur.
        const size_t n = ref.empty() ? 0 : rng() % (ref.size() + 1);
        const std::vector<Item> taken = q.take_front(n);
        const std::vector<int> want(ref.begin(), ref.begin() + static_cast<long>(n));
        ASSERT_EQ(ValuesOf(taken), want);
        ref.erase(ref.begin(), ref.begin() + static_cast<long>(n));
        // Given back at the front, in order, half of the time.
        if (rng() % 2 == 0) {
          std::vector<Item> back;
          // An Item cannot be copied and taken is const, so new allocations with the same values
          // are given back.
          for (const Item& i : taken) back.push_back(std::make_unique<int>(*i));
          q.prepend(std::move(back));
          ref.insert(ref.begin(), want.begin(), want.end());
        }
        break;
      }
      case 4:
        if (rng() % 8 == 0) {
          ASSERT_EQ(ValuesOf(q.take_all(4)), std::vector<int>(ref.begin(), ref.end()));
          ref.clear();
        }
        break;
      case 5:
        if (ref.size() > 1) {  // the inbox's protected eviction: not the first
          // Adding 1 after the modulo keeps index 0 out: with five elements the index is 1 to 4.
          // The size check above also keeps the divisor from being zero.
          const size_t at = 1 + rng() % (ref.size() - 1);
          q.erase(q.begin() + static_cast<long>(at));
          ref.erase(ref.begin() + static_cast<long>(at));
        }
        break;
    }
    // Stops at the first difference, because later steps derive their counts and indexes from ref
    // and need q to have the same size.
    ASSERT_EQ(q.size(), ref.size());
    ASSERT_EQ(q.empty(), ref.empty());
    if (!ref.empty()) ASSERT_EQ(*q.front(), ref.front());
  }
  EXPECT_EQ(Values(q), std::vector<int>(ref.begin(), ref.end()));
}

TEST(HeadVectorTest, TakingEverythingHandsTheStorageOver) {
  HeadVector<Item> q;
  q.append(Items({1, 2, 3}));
  // Heap address of the first int, to show that take_all moves the same object out and does not
  // make an equal one.
  const int* first = q.front().get();
  std::vector<Item> all = q.take_all(16);
  ASSERT_EQ(ValuesOf(all), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(all[0].get(), first);
  EXPECT_TRUE(q.empty());
}

TEST(HeadVectorTest, PopReleasesTheElementAtOnce) {
  auto shared = std::make_shared<std::string>("x");
  HeadVector<std::shared_ptr<std::string>> q;
  q.push_back(std::shared_ptr<std::string>(shared));
  q.push_back(std::make_shared<std::string>("y"));
  q.pop_front();
  // The queue still holds "y" here, so pop_front itself must have dropped its reference to the
  // first string; merely stepping past the slot would leave the count at 2.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(HeadVectorTest, PrependFillsTheRoomBeforeTheHeadAndBeyondIt) {
  HeadVector<Item> q;
  q.append(Items({1, 2, 3, 4}));
  q.take_front(2);  // room for two before the head
  q.prepend(Items({8, 9}));
  EXPECT_EQ(Values(q), (std::vector<int>{8, 9, 3, 4}));
  q.prepend(Items({5, 6, 7}));  // more than the room: the vector is remade
  EXPECT_EQ(Values(q), (std::vector<int>{5, 6, 7, 8, 9, 3, 4}));
}

}  // namespace
}  // namespace quelm_schema::transport
