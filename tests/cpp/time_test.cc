/*
 * Checks the conversions between a signed 64-bit nanosecond count and a protobuf timestamp, and
 * that the monotonic clock does not step back. Counts go through SetTimestampNs and must come back
 * unchanged from TimestampNs, first at chosen boundaries and then at random. Other tests hand
 * TimestampNs pairs whose nanos exceed a second or differ in sign from the seconds, and expect
 * seconds times 1000000000 plus nanos, modulo 2^64.
 */
#include "quelm_schema/wire/time.h"

#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace quelm_schema {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct SplitCase {
  int64_t ns;
  int64_t seconds;
  int32_t nanos;
};

TEST(TimeTest, SetTimestampNsTruncatesTowardZeroAndRoundTrips) {
  // A negative count puts its sign on both fields instead of borrowing a second: -1500000000
  // splits into -1 and -500000000, not -2 and 500000000.
  const SplitCase cases[] = {
      {0, 0, 0},
      {1500000000, 1, 500000000},
      {-1, 0, -1},
      {-1500000000, -1, -500000000},
      {999999999, 0, 999999999},
      {1000000000, 1, 0},
      {kMax, 9223372036, 854775807},
      {kMin, -9223372036, -854775808},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.ns);
    google_protobuf_Timestamp ts{};
    SetTimestampNs(&ts, c.ns);
    EXPECT_EQ(ts.seconds, c.seconds);
    EXPECT_EQ(ts.nanos, c.nanos);
    EXPECT_EQ(TimestampNs(ts), c.ns);
  }
}

TEST(TimeTest, RoundTripsRandomCounts) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 100000; ++i) {
    const int64_t ns = static_cast<int64_t>(rng());
    google_protobuf_Timestamp ts{};
    SetTimestampNs(&ts, ns);
    // Widened before the sign flips, as negating the lowest int32_t would overflow in 32 bits.
    ASSERT_LT(ts.nanos < 0 ? -static_cast<int64_t>(ts.nanos) : ts.nanos,
              kNanosPerSecond);
    ASSERT_EQ(TimestampNs(ts), ns);
  }
}

TEST(TimeTest, PeerTimestampsAreNotNormalised) {
  EXPECT_EQ(TimestampNs({1, -1}), 999999999);
  EXPECT_EQ(TimestampNs({0, 2000000000}), 2000000000);
  EXPECT_EQ(TimestampNs({-1, 2000000000}), 1000000000);
  EXPECT_EQ(TimestampNs({2, std::numeric_limits<int32_t>::min()}),
            2000000000 - 2147483648LL);
}

// A peer can send any int64 seconds. Values beyond the 64-bit nanosecond
// range wrap as two's complement; the UBSan build turns signed overflow into
// a failure, so this also proves the arithmetic is defined.
TEST(TimeTest, OutOfRangePeerTimestampWrapsWithoutOverflow) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
  };
  const Case cases[] = {
      {kMax, 0},
      {kMin, 0},
      {kMax, std::numeric_limits<int32_t>::max()},
      {kMin, std::numeric_limits<int32_t>::min()},
      {9223372037, 0},   // just past the top of the range
      {-9223372037, 0},  // just past the bottom
      {9223372036, 854775807},
      {9223372036, 854775808},  // one past kMax
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Unsigned arithmetic wraps modulo 2^64, so the expected value is itself well defined:
    // 9223372037 seconds give 9223372037000000000, which reads as -9223372036709551616 once
    // signed.
    const uint64_t wrapped =
        static_cast<uint64_t>(c.seconds) * 1000000000u +
        static_cast<uint64_t>(static_cast<int64_t>(c.nanos));
    EXPECT_EQ(TimestampNs({c.seconds, c.nanos}),
              static_cast<int64_t>(wrapped));
  }
  // The sum is exactly 2^63; the literal result does not depend on the formula above.
  EXPECT_EQ(TimestampNs({9223372036, 854775808}), kMin);
}

TEST(TimeTest, MonotonicNsNeverGoesBack) {
  int64_t previous = MonotonicNs();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = MonotonicNs();
    // Equal readings pass, since two calls may fall within one clock tick.
    ASSERT_GE(now, previous);
    previous = now;
  }
}

}  // namespace
}  // namespace quelm_schema
