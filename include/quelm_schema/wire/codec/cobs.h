// Consistent Overhead Byte Stuffing, basic form.
//
// Each group is a code byte c (1..255) followed by c - 1 non-zero data
// bytes. A group with c < 255 stands for its data followed by one zero byte,
// except the last group of an encoding, which implies no zero; a group with
// c == 255 never implies a zero. The encoding of n bytes holds no zero byte
// and is at most CobsMaxEncodedSize(n) bytes long (see frame_format.h).
//
// Thread safety: pure functions; call from any thread.
#ifndef QUELM_SCHEMA_WIRE_CODEC_COBS_H_
#define QUELM_SCHEMA_WIRE_CODEC_COBS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quelm_schema::wire {

// The encoding of `data`, without a delimiter. Empty input encodes to the
// single byte 0x01. The returned vector has capacity for at least one more
// byte, so appending the delimiter does not reallocate.
std::vector<uint8_t> CobsEncode(std::string_view data);

// Writes the encoding of the `n` bytes at `in` to `out` and returns its
// length (the bytes CobsEncode would return).
// REQUIRES: `out` has room for CobsMaxEncodedSize(n) bytes and does not
// overlap `in`.
size_t CobsEncodeTo(const uint8_t* in, size_t n, uint8_t* out);

// Appends the decoded bytes of `encoded` (which must not include the
// delimiter) to *out, which is not cleared first. Returns false on malformed
// input (a zero byte anywhere, or a code byte pointing past the end); *out
// may then already hold part of the decoded bytes. Empty input succeeds and
// appends nothing.
// REQUIRES: out != nullptr.
bool CobsDecode(std::string_view encoded, std::vector<uint8_t>* out);

// Decodes the `len` bytes at `data` over themselves (the decoding is never
// longer than its input, and each byte is read before it can be
// overwritten). Returns the decoded length, or -1 on malformed input (as
// CobsDecode rejects it), when the bytes may already be partly rewritten.
// Empty input decodes to nothing.
// REQUIRES: `data` points to `len` writable bytes (may be null if len 0).
ptrdiff_t CobsDecodeInPlace(uint8_t* data, size_t len);

// As CobsDecodeInPlace, for bytes already known to hold no zero byte (a
// segment cut at its delimiter): it skips that pass over them and rejects
// only a code byte pointing past the end.
// REQUIRES: as CobsDecodeInPlace, and none of the `len` bytes is zero.
ptrdiff_t CobsDecodeZeroFreeInPlace(uint8_t* data, size_t len);

// As CobsDecodeZeroFreeInPlace, but the decoded bytes may start after
// `data`: on success *decoded is where they start (data, or data + 1 for a
// segment of one group, whose bytes need no move: a frame of fewer than
// 255 bytes with no zero byte). On failure *decoded is not set.
// REQUIRES: as CobsDecodeZeroFreeInPlace, decoded != nullptr.
inline ptrdiff_t CobsDecodeZeroFreeInPlaceAt(uint8_t* data, size_t len,
                                             uint8_t** decoded) {
  if (len != 0 && data[0] == len) {
    // One group up to the end: its data, no implied zero.
    *decoded = data + 1;
    return static_cast<ptrdiff_t>(len - 1);
  }
  *decoded = data;
  return CobsDecodeZeroFreeInPlace(data, len);
}

}  // namespace quelm_schema::wire

#endif  // QUELM_SCHEMA_WIRE_CODEC_COBS_H_
