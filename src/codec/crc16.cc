#include "quelm_schema/wire/codec/crc16.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QS_CRC16_HAVE_CLMUL 1
#include <immintrin.h>
#else
#define QS_CRC16_HAVE_CLMUL 0
#endif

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

// Continues a CRC over n more bytes, 16 bytes per step.
inline uint16_t UpdateSliced(uint16_t crc, const uint8_t* p, size_t n) {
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

#if QS_CRC16_HAVE_CLMUL

// Folding with carry-less multiplication.
//
// Read MSB first, n message bytes are a polynomial M over GF(2) whose
// highest coefficient is the top bit of byte 0, and the CRC from a zero
// register is M * x^16 mod P. The initial value 0xFFFF is the same as XORing
// 0xFFFF into the first two message bytes and starting from zero.
//
// A 16-byte block B followed by d more message bits contributes B * x^d. With
// B = B_hi * x^64 + B_lo (two 64-bit halves),
//   B * x^d == B_hi * (x^(d+64) mod P) + B_lo * (x^d mod P)   (mod P),
// and each product of a 64-bit half with a remainder of degree < 16 has
// degree < 79, so the sum fits in 128 bits and can be XORed into the block
// that starts d bits later without changing the CRC. Folding the running
// value forward like this leaves, at the end, one 128-bit value congruent to
// everything folded so far, whose CRC the tables finish.
//
// The register holds a block with its bytes reversed, so byte 0 is the most
// significant byte and bit i of the 128-bit integer is the coefficient of
// x^i; PCLMULQDQ then multiplies polynomials with no bit reflection.

// x^k mod P, by k shift-and-reduce steps from 1.
constexpr uint64_t XPowModP(int k) {
  uint32_t r = 1;
  for (int i = 0; i < k; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x10000u | kPolynomial;
  }
  return r;
}
static_assert(XPowModP(15) == 0x8000 && XPowModP(16) == kPolynomial);

// Four blocks are folded side by side to hide the multiplier's latency.
constexpr int kLanes = 4;
constexpr size_t kLaneBytes = 16;
constexpr size_t kStrideBytes = kLanes * kLaneBytes;

// Inputs of at least one block fold; shorter ones take the tables. Below a
// full stride the blocks fold one at a time (a frame with a small payload
// is two or three blocks).
constexpr size_t kClmulMinBytes = kLaneBytes;

// Folding constants for a distance of d bits: low half x^d mod P, high half
// x^(d+64) mod P, matching the halves of the block they multiply.
struct FoldConstants {
  uint64_t lo;
  uint64_t hi;
};
constexpr FoldConstants FoldBy(int bits) {
  return {XPowModP(bits), XPowModP(bits + 64)};
}
constexpr FoldConstants kFoldStride = FoldBy(8 * kStrideBytes);
constexpr FoldConstants kFold3 = FoldBy(8 * 3 * kLaneBytes);
constexpr FoldConstants kFold2 = FoldBy(8 * 2 * kLaneBytes);
constexpr FoldConstants kFold1 = FoldBy(8 * kLaneBytes);

// AVX for its three-operand forms: the folds need no register copies.
#define QS_CLMUL_TARGET __attribute__((target("pclmul,sse4.1,avx")))

QS_CLMUL_TARGET inline __m128i Constants(FoldConstants k) {
  return _mm_set_epi64x(static_cast<long long>(k.hi),
                        static_cast<long long>(k.lo));
}

// 16 message bytes with byte 0 as the most significant byte.
QS_CLMUL_TARGET inline __m128i LoadBlock(const uint8_t* p) {
  const __m128i reverse =
      _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}
// The same, with `mask` (in memory order) XORed into the bytes first.
QS_CLMUL_TARGET inline __m128i LoadBlock(const uint8_t* p, __m128i mask) {
  const __m128i reverse =
      _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                    mask),
      reverse);
}

// A value congruent to v moved forward by the distance k was made for.
QS_CLMUL_TARGET inline __m128i Fold(__m128i v, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x11),
                       _mm_clmulepi64_si128(v, k, 0x00));
}

// Reduction of the last 128 bits to the CRC. A value A of the register is
// a 16-byte message whose CRC from zero is A * x^16 mod P. Its upper half,
// taken as two 32-bit pieces, folds into the lower one (x^96 and x^64 mod
// P), leaving a 64-bit S congruent to A; then Barrett reduction: with
// mu = floor(x^80 / P) = x^64 + kBarrettMu, the quotient of S * x^16 by P
// is q = floor(S * mu / x^64) = S ^ floor(S * kBarrettMu / x^64), exact
// because S * x^16 has degree below 80, and the CRC is the low 16 bits of
// q * P, i.e. of q * (P - x^16).
constexpr uint64_t BarrettMu() {
  // Long division of x^80 by P, one quotient bit per dividend bit from the
  // top; the quotient's x^64 term is left out.
  uint64_t quotient = 0;
  uint32_t r = 0;
  for (int bit = 80; bit >= 0; --bit) {
    r = (r << 1) | (bit == 80 ? 1u : 0u);
    if (r & 0x10000) {
      r ^= 0x10000u | kPolynomial;
      if (bit < 64) quotient |= uint64_t{1} << bit;
    }
  }
  return quotient;
}
constexpr uint64_t kBarrettMu = BarrettMu();
static_assert(kBarrettMu == 0x11303471A041B343);
constexpr uint64_t kX64ModP = XPowModP(64);
constexpr uint64_t kX96ModP = XPowModP(96);

QS_CLMUL_TARGET inline __m128i ClMul(uint64_t a, uint64_t b) {
  return _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                              _mm_cvtsi64_si128(static_cast<long long>(b)),
                              0x00);
}
QS_CLMUL_TARGET inline uint64_t Low64(__m128i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(v));
}
QS_CLMUL_TARGET inline uint64_t High64(__m128i v) {
  return static_cast<uint64_t>(_mm_extract_epi64(v, 1));
}

// pshufb masks for byte shifts by a variable count: the 16 bytes from
// kByteShifts + 16 - r move a register r bytes up (towards the most
// significant end), those from kByteShifts + 32 - r move its top r bytes
// to the bottom; 0x80 makes a zero byte.
constexpr uint8_t kByteShifts[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
// The 16 bytes from kLowBytes + 16 - r keep a register's low r bytes.
constexpr uint8_t kLowBytes[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

QS_CLMUL_TARGET inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds the last n (1 to 15) message bytes at p into `acc`: acc followed by
// them is 16 + n bytes, of which the first n (acc's top bytes) fold across
// the 16 after them, which are acc's other bytes and the n new ones.
// REQUIRES: the 16 bytes that end at p + n are readable.
QS_CLMUL_TARGET inline __m128i FoldTail(__m128i acc, const uint8_t* p,
                                        size_t n) {
  const __m128i head = _mm_shuffle_epi8(acc, Load16(kByteShifts + 32 - n));
  const __m128i rest = _mm_shuffle_epi8(acc, Load16(kByteShifts + 16 - n));
  // The 16 bytes ending at p + n, of which only the last n are new.
  const __m128i tail =
      _mm_and_si128(LoadBlock(p + n - 16), Load16(kLowBytes + 16 - n));
  return _mm_xor_si128(Fold(head, Constants(kFold1)),
                       _mm_or_si128(rest, tail));
}

// The CRC of everything folded into `acc` followed by the n bytes at p.
// REQUIRES: n < kLaneBytes, and the 16 bytes that end at p + n are
// readable (the input had at least 16 bytes).
QS_CLMUL_TARGET inline uint16_t Finish(__m128i acc, const uint8_t* p,
                                       size_t n) {
  if (n != 0) acc = FoldTail(acc, p, n);
  const uint64_t hi = High64(acc);
  const uint64_t lo = Low64(acc);
  const uint64_t folded = lo ^ Low64(ClMul(hi & 0xFFFFFFFF, kX64ModP)) ^
                          Low64(ClMul(hi >> 32, kX96ModP));
  const uint64_t quotient = folded ^ High64(ClMul(folded, kBarrettMu));
  return static_cast<uint16_t>(Low64(ClMul(quotient, kPolynomial)));
}

// Initial value into the top 16 bits of the first block.
QS_CLMUL_TARGET inline __m128i FirstBlock(const uint8_t* p) {
  return _mm_xor_si128(
      LoadBlock(p),
      _mm_set_epi64x(static_cast<long long>(uint64_t{kInitialValue} << 48),
                     0));
}

// pshufb masks that make a first block of r bytes (1 to 16): the 16 bytes
// from kFirstBlock[r - 1] put the first r bytes of a register loaded from
// memory in its low r bytes, reversed (so byte 0 is the most significant),
// with zeros above them. Zeros in front of a message leave a CRC from a
// zero register unchanged, so the message folds as that block followed by
// whole blocks, with no partial block left at its end.
constexpr std::array<std::array<uint8_t, 16>, 16> MakeFirstBlockMasks() {
  std::array<std::array<uint8_t, 16>, 16> masks{};
  for (size_t r = 1; r <= 16; ++r) {
    for (size_t i = 0; i < 16; ++i) {
      masks[r - 1][i] = i < r ? static_cast<uint8_t>(r - 1 - i) : 0x80;
    }
  }
  return masks;
}
constexpr std::array<std::array<uint8_t, 16>, 16> kFirstBlock =
    MakeFirstBlockMasks();

// REQUIRES: kLaneBytes <= n < kStrideBytes.
QS_CLMUL_TARGET uint16_t Crc16ClmulShort(const uint8_t* p, size_t n) {
  const size_t r = (n - 1) % kLaneBytes + 1;
  // The initial value goes into message bytes 0 and 1; with r == 1 byte 1
  // starts the next block.
  const __m128i init = _mm_cvtsi32_si128(r != 1 ? kInitialValue : 0xFF);
  __m128i acc = _mm_shuffle_epi8(_mm_xor_si128(Load16(p), init),
                                 Load16(kFirstBlock[r - 1].data()));
  p += r;
  n -= r;
  const __m128i k_one = Constants(kFold1);
  if (n != 0) {
    const __m128i next_init = _mm_cvtsi32_si128(r != 1 ? 0 : 0xFF);
    acc = _mm_xor_si128(Fold(acc, k_one), LoadBlock(p, next_init));
    p += kLaneBytes;
    n -= kLaneBytes;
  }
  while (n != 0) {
    acc = _mm_xor_si128(Fold(acc, k_one), LoadBlock(p));
    p += kLaneBytes;
    n -= kLaneBytes;
  }
  return Finish(acc, p, 0);
}

// REQUIRES: n >= kStrideBytes.
QS_CLMUL_TARGET uint16_t Crc16Clmul(const uint8_t* p, size_t n) {
  __m128i a0 = FirstBlock(p);
  __m128i a1 = LoadBlock(p + 16);
  __m128i a2 = LoadBlock(p + 32);
  __m128i a3 = LoadBlock(p + 48);
  p += kStrideBytes;
  n -= kStrideBytes;

  const __m128i k_stride = Constants(kFoldStride);
  // Four strides per pass: the loop's own steps are paid a quarter as often.
#pragma GCC unroll 4
  while (n >= kStrideBytes) {
    a0 = _mm_xor_si128(Fold(a0, k_stride), LoadBlock(p));
    a1 = _mm_xor_si128(Fold(a1, k_stride), LoadBlock(p + 16));
    a2 = _mm_xor_si128(Fold(a2, k_stride), LoadBlock(p + 32));
    a3 = _mm_xor_si128(Fold(a3, k_stride), LoadBlock(p + 48));
    p += kStrideBytes;
    n -= kStrideBytes;
  }

  // Lanes 0..2 sit 3, 2 and 1 blocks before lane 3.
  __m128i acc = _mm_xor_si128(
      _mm_xor_si128(Fold(a0, Constants(kFold3)), Fold(a1, Constants(kFold2))),
      _mm_xor_si128(Fold(a2, Constants(kFold1)), a3));

  const __m128i k_one = Constants(kFold1);
  while (n >= kLaneBytes) {
    acc = _mm_xor_si128(Fold(acc, k_one), LoadBlock(p));
    p += kLaneBytes;
    n -= kLaneBytes;
  }

  return Finish(acc, p, n);
}

#undef QS_CLMUL_TARGET

bool CpuHasClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") &&
         __builtin_cpu_supports("avx");
}

// Read once, when the library is loaded; the answer cannot change while
// the process runs. A Crc16 from another file's static initialisation that
// runs before this one reads false (zero-initialised) and takes the tables,
// which give the same CRC; so no guard is needed on every call.
const bool kUseClmul = CpuHasClmul();

inline bool UseClmul() { return kUseClmul; }

#endif  // QS_CRC16_HAVE_CLMUL

}  // namespace

uint16_t Crc16Bytewise(const void* data, size_t n) {
  return UpdateBytewise(kInitialValue, static_cast<const uint8_t*>(data), n);
}

uint16_t Crc16Sliced(const void* data, size_t n) {
  return UpdateSliced(kInitialValue, static_cast<const uint8_t*>(data), n);
}

bool Crc16UsesClmul() {
#if QS_CRC16_HAVE_CLMUL
  return UseClmul();
#else
  return false;
#endif
}

uint16_t Crc16(const void* data, size_t n) {
#if QS_CRC16_HAVE_CLMUL
  if (n >= kClmulMinBytes && UseClmul()) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return n >= kStrideBytes ? Crc16Clmul(p, n) : Crc16ClmulShort(p, n);
  }
#endif
  return UpdateSliced(kInitialValue, static_cast<const uint8_t*>(data), n);
}

}  // namespace quelm_schema::wire
