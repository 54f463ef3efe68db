#include "quelm_schema/wire/codec/crc16.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quelm_schema::wire {
namespace {

constexpr uint16_t kPolynomial = 0x1021;
constexpr uint16_t kInitialValue = 0xFFFF;

// kTable[i]: the 16-bit value i << 8 taken through eight MSB-first shift
// steps with the polynomial, i.e. the CRC (from zero) of the single byte i.
constexpr std::array<uint16_t, 256> MakeByteTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kPolynomial
                                                 : (crc << 1));
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeByteTable();
static_assert(kTable[0] == 0x0000 && kTable[1] == 0x1021 &&
              kTable[2] == 0x2042 && kTable[255] == 0x1EF0);

// Slicing tables: kSlice[k][i] is the CRC (from zero) of byte i followed by
// k zero bytes. Because the CRC is linear, the CRC of a 16-byte block is the
// XOR of kSlice[15 - j][block[j]] once the running CRC has been XORed into
// the block's first two bytes (MSB first: high byte into byte 0).
constexpr int kSliceCount = 16;
using SliceTables = std::array<std::array<uint16_t, 256>, kSliceCount>;

constexpr SliceTables MakeSliceTables() {
  SliceTables slices{};
  slices[0] = kTable;
  for (int k = 1; k < kSliceCount; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t prev = slices[k - 1][i];
      slices[k][i] =
          static_cast<uint16_t>((prev << 8) ^ kTable[prev >> 8]);
    }
  }
  return slices;
}

constexpr SliceTables kSlice = MakeSliceTables();

inline uint16_t UpdateBytewise(uint16_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[(crc >> 8) ^ p[i]]);
  }
  return crc;
}

// Little-endian 64-bit load from any alignment.
inline uint64_t LoadU64LE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

inline uint16_t Lookup8(const std::array<uint16_t, 256>* t, uint64_t w) {
  // t points at the table for the word's first byte; later bytes use the
  // tables for fewer trailing zero bytes.
  return static_cast<uint16_t>(
      t[0][w & 0xFF] ^ t[-1][(w >> 8) & 0xFF] ^ t[-2][(w >> 16) & 0xFF] ^
      t[-3][(w >> 24) & 0xFF] ^ t[-4][(w >> 32) & 0xFF] ^
      t[-5][(w >> 40) & 0xFF] ^ t[-6][(w >> 48) & 0xFF] ^ t[-7][w >> 56]);
}

}  // namespace

uint16_t Crc16Bytewise(const void* data, size_t n) {
  return UpdateBytewise(kInitialValue, static_cast<const uint8_t*>(data), n);
}

uint16_t Crc16(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint16_t crc = kInitialValue;
  while (n >= 16) {
    // The CRC register lines up with the block's first two bytes; in a
    // little-endian word byte 0 is the low byte, so it takes the CRC's high
    // byte.
    const uint64_t lo = LoadU64LE(p) ^ ((crc >> 8) | ((crc & 0xFF) << 8));
    const uint64_t hi = LoadU64LE(p + 8);
    crc = static_cast<uint16_t>(Lookup8(&kSlice[15], lo) ^
                                Lookup8(&kSlice[7], hi));
    p += 16;
    n -= 16;
  }
  return UpdateBytewise(crc, p, n);
}

}  // namespace quelm_schema::wire
