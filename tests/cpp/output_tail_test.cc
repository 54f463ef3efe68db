// OutputTail: which frames are among the last bytes a driver still holds.
#include "transport/output_tail.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelm_schema::transport {
namespace {

// A stream of `frames` frames of `body` non-zero bytes each plus their
// delimiter, after an optional leading zero.
std::vector<uint8_t> Stream(int frames, size_t body, bool lead_zero) {
  std::vector<uint8_t> out;
  if (lead_zero) out.push_back(0);
  for (int i = 0; i < frames; ++i) {
    out.insert(out.end(), body, 0x5A);
    out.push_back(0);
  }
  return out;
}

struct TailCase {
  std::string name;
  bool lead_zero;
  int frames;
  size_t body;
  size_t piece;       // bytes per Append
  uint64_t unsent;    // bytes the driver still holds
  uint64_t expected;  // frames among them
};

class OutputTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(OutputTailTest, CountsTheFramesWhoseDelimiterIsUnsent) {
  const TailCase& c = GetParam();
  OutputTail tail;
  tail.Reset(c.lead_zero);
  const std::vector<uint8_t> stream = Stream(c.frames, c.body, c.lead_zero);
  for (size_t at = 0; at < stream.size(); at += c.piece) {
    tail.Append(stream.data() + at, std::min(c.piece, stream.size() - at));
  }
  EXPECT_EQ(tail.FramesIn(c.unsent), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputTailTest,
    ::testing::Values(
        TailCase{"NothingHeld", true, 10, 9, 7, 0, 0},
        TailCase{"LastFrameWhole", true, 10, 9, 7, 10, 1},
        TailCase{"LastFrameOnlyItsDelimiter", true, 10, 9, 7, 1, 1},
        TailCase{"PartOfTheSecondLast", true, 10, 9, 7, 11, 2},
        // Everything held: the leading zero ends no frame.
        TailCase{"AllWithLeadZero", true, 10, 9, 1000, 101, 10},
        TailCase{"AllWithoutLeadZero", false, 10, 9, 1000, 100, 10},
        TailCase{"MoreThanWasWritten", true, 3, 9, 5, 1000, 3},
        // Far past the ring's capacity, written in pieces that wrap it.
        TailCase{"AfterWrapping", true, 40000, 99, 4093, 250, 3},
        TailCase{"OneHugeAppend", false, 4000, 99, 400000, 1000, 10},
        // The last 262144 bytes of 4000 frames of 100 bytes hold the
        // delimiters of frames 1378 to 3999.
        TailCase{"BeyondCapacityIsCut", false, 4000, 99, 4000, 1 << 20,
                 2622}),
    [](const auto& info) { return info.param.name; });

TEST(OutputTailTest, ResetForgetsTheLastDescriptor) {
  OutputTail tail;
  tail.Reset(/*lead_zero=*/false);
  const std::vector<uint8_t> old = Stream(5, 3, false);
  tail.Append(old.data(), old.size());
  tail.Reset(/*lead_zero=*/true);
  const std::vector<uint8_t> now = Stream(1, 3, true);
  tail.Append(now.data(), now.size());
  EXPECT_EQ(tail.FramesIn(1000), 1u);
}

}  // namespace
}  // namespace quelm_schema::transport
