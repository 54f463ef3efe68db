// ExtractFrames when the copies of the payloads cannot be allocated: every
// message it cannot store is counted in alloc_failed, the others come out
// whole and in order, and the read buffer is consumed either way.
//
// This executable replaces the global allocation functions so that a test
// can refuse allocations whose size lies in a chosen range.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/message.h"

namespace {

// Allocations of a size in [fail_from, fail_to] throw while set.
std::atomic<size_t> fail_from{1};
std::atomic<size_t> fail_to{0};
std::atomic<size_t> refused{0};  // allocations refused so far

void* Allocate(size_t size) {
  if (size >= fail_from.load(std::memory_order_relaxed) &&
      size <= fail_to.load(std::memory_order_relaxed)) {
    refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace quelm_schema::transport {
namespace {

using wire::Message;

// Sizes chosen so that no other allocation of the call (the result vector)
// falls in a refused range: a refused range starts at a payload size and
// spans the shared pointer's control block (under 64 bytes).
constexpr size_t kSlack = 64;

struct FailureCase {
  const char* name;
  std::vector<size_t> sizes;  // payload sizes, in stream order
  size_t fail_from, fail_to;  // refused allocation sizes
  std::vector<uint32_t> delivered;  // seqs that come out
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class ExtractFramesAllocFailureTest
    : public testing::TestWithParam<FailureCase> {
 protected:
  void TearDown() override { fail_to = 0; }
};

TEST_P(ExtractFramesAllocFailureTest, EveryLossIsCounted) {
  const FailureCase& c = GetParam();
  std::vector<Message> sent;
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    Message msg;
    msg.seq = static_cast<uint32_t>(i);
    msg.payload = std::string(c.sizes[i], static_cast<char>('a' + i));
    const std::vector<uint8_t> bytes = EncodeFramed(msg);
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    sent.push_back(std::move(msg));
  }
  FrameScan scan;
  fail_from = c.fail_from;
  fail_to = c.fail_to;
  std::vector<Message> got = ExtractFrames(buf, &scan);
  fail_to = 0;

  EXPECT_GT(refused.exchange(0), 0u);  // the case did refuse something
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(scan.alloc_failed, c.sizes.size() - c.delivered.size());
  EXPECT_EQ(scan.damaged + scan.oversized, 0u);
  ASSERT_EQ(got.size(), c.delivered.size());
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].seq, c.delivered[k]);
    EXPECT_EQ(got[k].payload.view(), sent[c.delivered[k]].payload.view());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ExtractFramesAllocFailureTest,
    testing::Values(
        // The shared block (3 x 333 bytes) is refused: each payload falls
        // back to a block of its own, and nothing is lost.
        FailureCase{"SharedBlockRefused", {333, 333, 333}, 999, 999 + kSlack,
                    {0, 1, 2}},
        // Neither the shared block nor a payload's own can be had.
        FailureCase{"EverySmallCopyRefused", {333, 333, 333}, 333,
                    999 + kSlack, {}},
        // A large payload's own block is refused; the small ones around it
        // share theirs.
        FailureCase{"LargeCopyRefused", {100, 9001, 100}, 9001, 9001 + kSlack,
                    {0, 2}},
        // An empty payload needs no copy and survives any refusal.
        FailureCase{"EmptyPayloadNeedsNoCopy", {333, 0, 333}, 333,
                    666 + kSlack, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelm_schema::transport
