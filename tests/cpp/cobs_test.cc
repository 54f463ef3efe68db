#include "quelm_schema/wire/codec/cobs.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/wire/codec/frame_format.h"
#include "support/hex_bytes.h"

namespace quelm_schema::wire {
namespace {

using test::AsView;
using test::HexBytes;

std::string NonZeroRun(size_t n) {
  std::string run(n, '\0');
  for (size_t i = 0; i < n; ++i) run[i] = static_cast<char>(1 + i % 255);
  return run;
}

std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// CobsDecodeInPlace's result, or nullopt when it rejects the input. Input
// without a zero byte also goes through CobsDecodeZeroFreeInPlace, which
// must decide and decode alike.
std::optional<std::vector<uint8_t>> DecodedInPlace(std::vector<uint8_t> bytes) {
  std::vector<uint8_t> zero_free = bytes;
  const ptrdiff_t n = CobsDecodeInPlace(bytes.data(), bytes.size());
  if (std::find(zero_free.begin(), zero_free.end(), 0) == zero_free.end()) {
    const ptrdiff_t m =
        CobsDecodeZeroFreeInPlace(zero_free.data(), zero_free.size());
    EXPECT_EQ(m, n) << "the zero-free decoder decides otherwise";
    if (m >= 0 && m == n) {
      EXPECT_TRUE(std::equal(zero_free.begin(), zero_free.begin() + m,
                             bytes.begin()));
    }
  }
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

// Round trip plus the properties every encoding must have.
void ExpectWellFormedRoundTrip(const std::string& input) {
  const std::vector<uint8_t> encoded = CobsEncode(input);
  EXPECT_LE(encoded.size(), CobsMaxEncodedSize(input.size()));
  EXPECT_GT(encoded.capacity(), encoded.size()) << "no room for delimiter";
  for (uint8_t b : encoded) ASSERT_NE(b, 0);
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(CobsDecode(AsView(encoded), &decoded));
  EXPECT_EQ(decoded, Bytes(input));
  EXPECT_EQ(DecodedInPlace(encoded), Bytes(input));
}

TEST(CobsTest, EncodesKnownVectors) {
  struct Case {
    const char* input;
    const char* encoded;
  };
  const Case cases[] = {
      {"", "01"},
      {"00", "01 01"},
      {"00 00", "01 01 01"},
      {"00 11 00", "01 02 11 01"},
      {"11 22 00 33", "03 11 22 02 33"},
      {"11 22 33 44", "05 11 22 33 44"},
      {"11 00 00 00", "02 11 01 01 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<uint8_t> input = HexBytes(c.input);
    EXPECT_EQ(CobsEncode(AsView(input)), HexBytes(c.encoded));
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(CobsDecode(AsView(HexBytes(c.encoded)), &decoded));
    EXPECT_EQ(decoded, input);
    EXPECT_EQ(DecodedInPlace(HexBytes(c.encoded)), input);
  }
}

// Runs of non-zero bytes around the 254-byte group limit: a full group has
// code 255 and implies no zero, and a run that ends exactly on a group
// boundary gets no trailing code byte.
TEST(CobsTest, GroupBoundaries) {
  struct Case {
    size_t run;
    bool zero_after;
    // Code bytes in order; data bytes fill the gaps.
    std::vector<uint8_t> codes;
  };
  const Case cases[] = {
      {253, false, {254}},
      {254, false, {255}},
      {255, false, {255, 2}},
      {508, false, {255, 255}},
      {509, false, {255, 255, 2}},
      {253, true, {254, 1}},
      {254, true, {255, 1, 1}},
      {255, true, {255, 2, 1}},
      {508, true, {255, 255, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.run << (c.zero_after ? "+00" : ""));
    std::string input = NonZeroRun(c.run);
    if (c.zero_after) input.push_back('\0');
    std::vector<uint8_t> expected;
    size_t data_pos = 0;
    for (uint8_t code : c.codes) {
      expected.push_back(code);
      for (int i = 1; i < code; ++i) expected.push_back(input[data_pos++]);
      if (code != 255 && data_pos < input.size()) ++data_pos;  // the zero
    }
    EXPECT_EQ(CobsEncode(input), expected);
    ExpectWellFormedRoundTrip(input);
  }
}

TEST(CobsTest, RoundTripsZeroRunsAndMixedContent) {
  for (size_t zeros : {1, 2, 253, 254, 255, 600}) {
    ExpectWellFormedRoundTrip(std::string(zeros, '\0'));
    ExpectWellFormedRoundTrip("a" + std::string(zeros, '\0') + "b");
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    const size_t len = rng() % 1200;
    // Vary the zero density from none to mostly zeros.
    const unsigned zero_one_in = 1 + round % 300;
    std::string input(len, '\0');
    for (char& c : input) {
      c = rng() % zero_one_in == 0 ? '\0' : static_cast<char>(1 + rng() % 255);
    }
    ExpectWellFormedRoundTrip(input);
  }
}

TEST(CobsTest, DecodeRejectsMalformedInput) {
  const char* const bad[] = {
      "00",           // zero code byte
      "05 11 22",     // code points past the end
      "03 11 00",     // zero inside a group
      "02 11 00 01",  // zero where a code byte belongs
      "FF 11",        // full-group code, too few bytes
      "01 00",
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    std::vector<uint8_t> out;
    EXPECT_FALSE(CobsDecode(AsView(HexBytes(hex)), &out));
    EXPECT_EQ(DecodedInPlace(HexBytes(hex)), std::nullopt);
  }
}

TEST(CobsTest, DecodeAppendsWithoutClearing) {
  std::vector<uint8_t> out = {0xAA};
  ASSERT_TRUE(CobsDecode(std::string_view(), &out));
  ASSERT_TRUE(CobsDecode(AsView(HexBytes("01")), &out));
  EXPECT_EQ(out, HexBytes("AA"));
  ASSERT_TRUE(CobsDecode(AsView(HexBytes("03 11 22 02 33")), &out));
  EXPECT_EQ(out, HexBytes("AA 11 22 00 33"));
}

}  // namespace
}  // namespace quelm_schema::wire
