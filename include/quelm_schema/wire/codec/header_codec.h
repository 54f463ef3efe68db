// Codec of the protobuf frame header (quelm_schema.v1.wire.Header, see
// proto/quelm_schema/v1/wire/header.proto and frame_format.h).
//
// The header is three small fields, and nanopb's table-driven codec costs
// more than the rest of a small frame. So both directions have a
// straight-line fast path for the one encoding this system writes, the
// canonical encoding:
//
//   08 <stream_id>   only when stream_id != 0
//   10 <seq>         only when seq != 0
//   1A <n> <body>    only when has_timestamp; n (one byte) = body size, and
//                    the body is 08 <seconds> (when != 0), then 10 <nanos>
//                    (when != 0, sign-extended to 64 bits)
//
// every varint in its shortest form: exactly the bytes pb_encode writes.
// nanopb stays the reference: DecodeHeader hands every other input to
// pb_decode, so any valid protobuf encoding (fields out of order or
// repeated, longer varints, unknown fields) decodes as before, and invalid
// input fails as before. The *Nanopb functions are the reference itself,
// kept callable for the differential fuzz target and the benchmarks.
//
// Thread safety: pure functions; call from any thread.
#ifndef QUELM_SCHEMA_WIRE_CODEC_HEADER_CODEC_H_
#define QUELM_SCHEMA_WIRE_CODEC_HEADER_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quelm_schema/v1/wire/header.pb.h"
#include "quelm_schema/wire/codec/frame_format.h"

namespace quelm_schema::wire {

using HeaderRecord = quelm_schema_v1_wire_Header;

// Writes the canonical encoding of `header` to `out` and returns its size
// (at most kMaxHeaderSize). Byte for byte what EncodeHeaderNanopb writes.
size_t EncodeHeader(const HeaderRecord& header, uint8_t (&out)[kMaxHeaderSize]);

// The fast path alone: true, with *out set, when `bytes` are the canonical
// encoding of some header; false otherwise, which does not mean the bytes
// are invalid. On false *out is untouched.
// REQUIRES: out != nullptr.
bool DecodeCanonicalHeader(std::string_view bytes, HeaderRecord* out);

// Bytes past a header that DecodeCanonicalHeaderIn may read without
// checking each varint byte against the header's end.
inline constexpr size_t kHeaderSlack = 16;

// As DecodeCanonicalHeader, for header bytes inside a larger buffer of
// which `readable` bytes from bytes.data() may be read (the rest of a
// frame): with kHeaderSlack of them past the header, the varints are read
// without a bound check per byte; with fewer, the header is decoded from a
// padded copy. The result is DecodeCanonicalHeader's either way.
// REQUIRES: readable >= bytes.size(), out != nullptr.
bool DecodeCanonicalHeaderIn(std::string_view bytes, size_t readable,
                             HeaderRecord* out);

// nanopb's own codec of the same message (pb_encode, pb_decode from a
// zeroed record), the reference the fast paths are checked against.
size_t EncodeHeaderNanopb(const HeaderRecord& header,
                          uint8_t (&out)[kMaxHeaderSize]);
bool DecodeHeaderNanopb(std::string_view bytes, HeaderRecord* out);

// Decodes `bytes` as a Header: the fast path when they are canonical,
// pb_decode otherwise. Returns false when pb_decode would; on false *out is
// unspecified. On true *out is what pb_decode gives from a zeroed record.
// Inline, so that a frame's decoding calls the fast path directly.
// REQUIRES: out != nullptr.
inline bool DecodeHeader(std::string_view bytes, HeaderRecord* out) {
  return DecodeCanonicalHeader(bytes, out) || DecodeHeaderNanopb(bytes, out);
}

// As DecodeHeader, with the fast path of DecodeCanonicalHeaderIn.
// REQUIRES: readable >= bytes.size(), out != nullptr.
inline bool DecodeHeaderIn(std::string_view bytes, size_t readable,
                           HeaderRecord* out) {
  return DecodeCanonicalHeaderIn(bytes, readable, out) ||
         DecodeHeaderNanopb(bytes, out);
}

}  // namespace quelm_schema::wire

#endif  // QUELM_SCHEMA_WIRE_CODEC_HEADER_CODEC_H_
