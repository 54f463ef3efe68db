#include "quelm_schema/wire/codec/cobs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "quelm_schema/wire/codec/frame_format.h"

namespace quelm_schema::wire {
namespace {

// Longest run of data bytes in one group; its code byte is 255 and it
// implies no zero.
constexpr size_t kMaxGroupData = 254;
constexpr uint8_t kFullGroupCode = 255;

}  // namespace

std::vector<uint8_t> CobsEncode(std::string_view data) {
  // One spare byte beyond the worst case lets the caller append the
  // delimiter without reallocating (resize below keeps the capacity).
  std::vector<uint8_t> out(CobsMaxEncodedSize(data.size()) + 1);
  out.resize(CobsEncodeTo(reinterpret_cast<const uint8_t*>(data.data()),
                          data.size(), out.data()));
  return out;
}

size_t CobsEncodeTo(const uint8_t* in, size_t n, uint8_t* dst) {
  size_t w = 0;
  // The input is a sequence of zero-free pieces separated by single zeros.
  // Each piece becomes zero or more full groups (255 + 254 bytes) and then
  // a closing group (len + 1, len bytes) whose implied zero stands for the
  // separator. The last piece has no separator, so its closing group is
  // dropped when it would be empty after at least one full group.
  size_t pos = 0;
  while (true) {
    const void* zero = n > pos ? std::memchr(in + pos, 0, n - pos) : nullptr;
    const size_t piece_end =
        zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - in) : n;
    size_t len = piece_end - pos;
    const bool had_full_group = len >= kMaxGroupData;
    while (len >= kMaxGroupData) {
      dst[w] = kFullGroupCode;
      std::memcpy(dst + w + 1, in + pos, kMaxGroupData);
      w += kMaxGroupData + 1;
      pos += kMaxGroupData;
      len -= kMaxGroupData;
    }
    if (zero == nullptr) {
      if (len > 0 || !had_full_group) {
        dst[w] = static_cast<uint8_t>(len + 1);
        if (len > 0) std::memcpy(dst + w + 1, in + pos, len);
        w += len + 1;
      }
      break;
    }
    dst[w] = static_cast<uint8_t>(len + 1);
    if (len > 0) std::memcpy(dst + w + 1, in + pos, len);
    w += len + 1;
    pos = piece_end + 1;  // past the separator
  }
  return w;
}

bool CobsDecode(std::string_view encoded, std::vector<uint8_t>* out) {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(encoded.data());
  const size_t n = encoded.size();
  if (n == 0) return true;
  // Every byte of a well-formed encoding is a code byte or a data byte, and
  // neither may be zero, so one scan up front rejects both faults and lets
  // the loop below copy whole groups.
  if (std::memchr(in, kFrameDelimiter, n) != nullptr) return false;

  // Decoded output is never longer than the input, so one reservation
  // covers every append below.
  out->reserve(out->size() + n);
  size_t i = 0;
  while (i < n) {
    const size_t code = in[i];
    const size_t end = i + code;
    if (end > n) return false;
    out->insert(out->end(), in + i + 1, in + end);
    if (code != kFullGroupCode && end < n) out->push_back(0);
    i = end;
  }
  return true;
}

ptrdiff_t CobsDecodeInPlace(uint8_t* data, size_t len) {
  if (len == 0) return 0;
  if (std::memchr(data, kFrameDelimiter, len) != nullptr) return -1;
  return CobsDecodeZeroFreeInPlace(data, len);
}

ptrdiff_t CobsDecodeZeroFreeInPlace(uint8_t* data, size_t len) {
  // The write position trails the read position by one byte per group, so
  // a group's data moves left onto bytes already read.
  size_t r = 0;
  size_t w = 0;
  while (r < len) {
    const size_t code = data[r];
    const size_t end = r + code;
    if (end > len) return -1;
    std::memmove(data + w, data + r + 1, code - 1);
    w += code - 1;
    if (code != kFullGroupCode && end < len) data[w++] = 0;
    r = end;
  }
  return static_cast<ptrdiff_t>(w);
}

}  // namespace quelm_schema::wire
