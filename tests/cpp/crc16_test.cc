#include "quelm_schema/wire/codec/crc16.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelm_schema::wire {
namespace {

// The CRC straight from its definition: one bit at a time, MSB first.
uint16_t Crc16Bitwise(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021
                                                 : (crc << 1));
    }
  }
  return crc;
}

TEST(Crc16Test, PublishedCheckValues) {
  struct Case {
    std::string input;
    uint16_t crc;
  };
  const Case cases[] = {
      {"123456789", 0x29B1},
      {"", 0xFFFF},
      {std::string(1, '\0'), 0xE1F0},
      {"A", 0xB915},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Crc16(c.input.data(), c.input.size()), c.crc);
    EXPECT_EQ(Crc16Sliced(c.input.data(), c.input.size()), c.crc);
    EXPECT_EQ(Crc16Bytewise(c.input.data(), c.input.size()), c.crc);
  }
  EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);
  EXPECT_EQ(Crc16Sliced(nullptr, 0), 0xFFFF);
}

// The sliced path must agree with the definition for every length (so every
// block/tail split) at every alignment, on random and on degenerate data.
TEST(Crc16Test, SlicedAndBytewiseMatchBitwiseDefinition) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buffer(4096 + 64);
  const auto fill = [&](int pattern) {
    for (uint8_t& b : buffer) {
      b = pattern == 0 ? static_cast<uint8_t>(rng())
          : pattern == 1 ? uint8_t{0}
                         : uint8_t{0xFF};
    }
  };
  for (int pattern = 0; pattern < 3; ++pattern) {
    fill(pattern);
    for (size_t len = 0; len <= 300; ++len) {
      for (size_t offset = 0; offset < 16; ++offset) {
        const uint8_t* p = buffer.data() + offset;
        const uint16_t expected = Crc16Bitwise(p, len);
        ASSERT_EQ(Crc16(p, len), expected) << len << " @" << offset;
        ASSERT_EQ(Crc16Bytewise(p, len), expected) << len << " @" << offset;
      }
    }
  }
  for (int round = 0; round < 2000; ++round) {
    fill(0);
    const size_t len = rng() % 4097;
    const size_t offset = rng() % 64;
    const uint8_t* p = buffer.data() + offset;
    ASSERT_EQ(Crc16(p, len), Crc16Bitwise(p, len)) << len << " @" << offset;
  }
}

// Every public form against the byte-table reference. Crc16 folds long
// inputs with carry-less multiplication where the processor has it, and
// Crc16Sliced is the table path it falls back to, so on such a machine both
// are exercised here; the lengths straddle the folding threshold, the
// 64-byte stride and the 16-byte blocks of both paths.
TEST(Crc16Test, EveryFormMatchesBytewise) {
  using Crc16Fn = uint16_t (*)(const void*, size_t);
  const struct {
    const char* name;
    Crc16Fn fn;
  } forms[] = {
      {"Crc16", Crc16},
      {"Crc16Sliced", Crc16Sliced},
  };
  enum class Fill { kRandom, kZeros, kOnes };
  const struct {
    const char* name;
    Fill fill;
  } contents[] = {
      {"random", Fill::kRandom},
      {"all 0x00", Fill::kZeros},
      {"all 0xFF", Fill::kOnes},
  };
  constexpr size_t kMaxOffset = 16;
  constexpr size_t kLongLengths[] = {4096, 4096 + 1, 4096 + 63,
                                     64 * 1024 + 7};
  std::vector<uint8_t> buffer(64 * 1024 + 7 + kMaxOffset);
  std::mt19937 rng(11);
  for (const auto& content : contents) {
    for (uint8_t& b : buffer) {
      b = content.fill == Fill::kRandom ? static_cast<uint8_t>(rng())
          : content.fill == Fill::kZeros ? uint8_t{0}
                                         : uint8_t{0xFF};
    }
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(form.name) + " over " + content.name);
      for (size_t offset = 0; offset < kMaxOffset; ++offset) {
        const uint8_t* p = buffer.data() + offset;
        for (size_t len = 0; len <= 600; ++len) {
          ASSERT_EQ(form.fn(p, len), Crc16Bytewise(p, len))
              << len << " @" << offset;
        }
        for (size_t len : kLongLengths) {
          ASSERT_EQ(form.fn(p, len), Crc16Bytewise(p, len))
              << len << " @" << offset;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quelm_schema::wire
