#include "quelm_schema/wire/codec/header_codec.h"

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "google/protobuf/timestamp.pb.h"
#include "quelm_schema/v1/wire/header.pb.h"
#include "quelm_schema/wire/codec/frame_format.h"

namespace quelm_schema::wire {
namespace {

// ---------------------------------------------------------------------------
// The fast paths hard-code the field list below. These checks hold it against
// the records and field lists that nanopb generates from the .proto at build
// time, so changing a field's number, type, label or name there breaks the
// build here instead of desynchronising the two codecs.

struct FieldShape {
  std::string_view allocation;  // STATIC
  std::string_view label;       // SINGULAR (proto3 implicit) or OPTIONAL
  std::string_view type;        // UINT32, INT64, MESSAGE, ...
  std::string_view name;
  uint32_t number;

  constexpr bool operator==(const FieldShape&) const = default;
};

#define QS_FIELD_SHAPE(unused, allocation, label, type, name, number) \
  FieldShape{#allocation, #label, #type, #name, number},

constexpr FieldShape kGeneratedHeaderFields[] = {
    quelm_schema_v1_wire_Header_FIELDLIST(QS_FIELD_SHAPE, _)};
constexpr FieldShape kGeneratedTimestampFields[] = {
    google_protobuf_Timestamp_FIELDLIST(QS_FIELD_SHAPE, _)};

#undef QS_FIELD_SHAPE

constexpr FieldShape kFastHeaderFields[] = {
    {"STATIC", "SINGULAR", "UINT32", "stream_id", 1},
    {"STATIC", "SINGULAR", "UINT32", "seq", 2},
    {"STATIC", "OPTIONAL", "MESSAGE", "timestamp", 3},
};
constexpr FieldShape kFastTimestampFields[] = {
    {"STATIC", "SINGULAR", "INT64", "seconds", 1},
    {"STATIC", "SINGULAR", "INT32", "nanos", 2},
};

template <size_t N, size_t M>
constexpr bool SameFields(const FieldShape (&a)[N], const FieldShape (&b)[M]) {
  if (N != M) return false;
  for (size_t i = 0; i < N; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

static_assert(SameFields(kGeneratedHeaderFields, kFastHeaderFields),
              "header.proto's Header changed: update the fast paths here");
static_assert(SameFields(kGeneratedTimestampFields, kFastTimestampFields),
              "google.protobuf.Timestamp changed: update the fast paths here");
static_assert(
    std::is_same_v<quelm_schema_v1_wire_Header_timestamp_MSGTYPE,
                   google_protobuf_Timestamp>);
static_assert(std::is_same_v<decltype(HeaderRecord::stream_id), uint32_t> &&
              std::is_same_v<decltype(HeaderRecord::seq), uint32_t> &&
              std::is_same_v<decltype(HeaderRecord::has_timestamp), bool> &&
              std::is_same_v<decltype(google_protobuf_Timestamp::seconds),
                             int64_t> &&
              std::is_same_v<decltype(google_protobuf_Timestamp::nanos),
                             int32_t>);
static_assert(quelm_schema_v1_wire_Header_size == kMaxHeaderSize);
// The timestamp's length prefix is then always one varint byte.
static_assert(google_protobuf_Timestamp_size < 0x80);

// Field keys (number << 3 | wire type), each one byte.
constexpr uint8_t Key(uint32_t number, pb_wire_type_t wire_type) {
  return static_cast<uint8_t>(number << 3 | wire_type);
}
constexpr uint8_t kStreamIdKey =
    Key(quelm_schema_v1_wire_Header_stream_id_tag, PB_WT_VARINT);
constexpr uint8_t kSeqKey = Key(quelm_schema_v1_wire_Header_seq_tag, PB_WT_VARINT);
constexpr uint8_t kTimestampKey =
    Key(quelm_schema_v1_wire_Header_timestamp_tag, PB_WT_STRING);
constexpr uint8_t kSecondsKey =
    Key(google_protobuf_Timestamp_seconds_tag, PB_WT_VARINT);
constexpr uint8_t kNanosKey =
    Key(google_protobuf_Timestamp_nanos_tag, PB_WT_VARINT);
static_assert(kStreamIdKey == 0x08 && kSeqKey == 0x10 &&
              kTimestampKey == 0x1A && kSecondsKey == 0x08 &&
              kNanosKey == 0x10);

// ---------------------------------------------------------------------------

// Longest varint: 64 bits in seven-bit groups.
constexpr size_t kMaxVarintBytes = 10;
// A varint that starts inside the header is read whole from the slack.
static_assert(kHeaderSlack >= kMaxVarintBytes);

uint8_t* PutVarint(uint8_t* p, uint64_t value) {
  while (value >= 0x80) {
    *p++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<uint8_t>(value);
  return p;
}

// The continuation bits of a varint's first i bytes, where they land when
// each byte is added at seven bits per byte.
constexpr uint64_t ContinuationBits(size_t i) {
  uint64_t bits = 0;
  for (size_t k = 1; k <= i; ++k) bits += uint64_t{1} << (7 * k);
  return bits;
}

// Byte I of a varint whose first I bytes summed to v (each shifted by its
// place, continuation bits included); see GetNonZeroVarint.
template <size_t I, size_t kMaxBytes>
[[gnu::always_inline]] inline const uint8_t* GetVarintByte(const uint8_t* p,
                                                          uint64_t v,
                                                          uint64_t* value) {
  if constexpr (I == kMaxBytes) {
    return nullptr;
  } else {
    const uint64_t b = p[I];
    v += b << (7 * I);
    if (b < 0x80) {
      if (b == 0 || (I == kMaxVarintBytes - 1 && b != 1)) return nullptr;
      *value = v - ContinuationBits(I);
      return p + I + 1;
    }
    return GetVarintByte<I + 1, kMaxBytes>(p, v, value);
  }
}

// Reads a varint in its shortest non-zero form of at most kMaxBytes bytes
// at p, with no bound check: the caller makes sure kMaxBytes bytes are
// readable there (kHeaderSlack past the header's end) and checks that the
// varint ended inside the header. Returns the position after it, or null
// when it is zero, has a zero last byte (not the shortest form), runs past
// kMaxBytes, or (ten bytes) overflows 64 bits.
template <size_t kMaxBytes>
[[gnu::always_inline]] inline const uint8_t* GetNonZeroVarint(
    const uint8_t* p, uint64_t* value) {
  static_assert(kMaxBytes >= 1 && kMaxBytes <= kMaxVarintBytes);
  const uint64_t v = p[0];
  if (v < 0x80) {  // the common one-byte case
    *value = v;
    return v != 0 ? p + 1 : nullptr;
  }
  return GetVarintByte<1, kMaxBytes>(p, v, value);
}

// Largest varints of the header's fields: five bytes for a uint32, ten for
// an int64 (and for a negative int32, sign-extended).
constexpr size_t kUint32VarintBytes = 5;

// The fast path over [p, end), reading up to kHeaderSlack bytes past end.
[[gnu::always_inline]] inline bool DecodeCanonicalPadded(const uint8_t* p,
                                                         const uint8_t* end,
                                                         HeaderRecord* out) {
  HeaderRecord h = quelm_schema_v1_wire_Header_init_zero;
  uint64_t v = 0;
  // A varint may run past `end` (into the slack); every step below checks
  // p < end before reading a key, and the last check wants p == end.
  if (p < end && *p == kStreamIdKey) {
    p = GetNonZeroVarint<kUint32VarintBytes>(p + 1, &v);
    if (p == nullptr || v > UINT32_MAX) return false;
    h.stream_id = static_cast<uint32_t>(v);
  }
  if (p < end && *p == kSeqKey) {
    p = GetNonZeroVarint<kUint32VarintBytes>(p + 1, &v);
    if (p == nullptr || v > UINT32_MAX) return false;
    h.seq = static_cast<uint32_t>(v);
  }
  if (p < end) {
    // Only the timestamp may follow, and it must end the header. p[1] may
    // be past end: it is in the slack, and the length check refuses it.
    if (*p != kTimestampKey) return false;
    const size_t length = p[1];
    p += 2;
    if (length >= 0x80 || static_cast<ptrdiff_t>(length) != end - p) {
      return false;
    }
    h.has_timestamp = true;
    if (p < end && *p == kSecondsKey) {
      p = GetNonZeroVarint<kMaxVarintBytes>(p + 1, &v);
      if (p == nullptr) return false;
      h.timestamp.seconds = static_cast<int64_t>(v);
    }
    if (p < end && *p == kNanosKey) {
      p = GetNonZeroVarint<kMaxVarintBytes>(p + 1, &v);
      // Only the sign extension of an int32 is canonical.
      if (p == nullptr || v != static_cast<uint64_t>(static_cast<int64_t>(
                                   static_cast<int32_t>(v)))) {
        return false;
      }
      h.timestamp.nanos = static_cast<int32_t>(v);
    }
  }
  if (p != end) return false;
  *out = h;
  return true;
}

}  // namespace

size_t EncodeHeader(const HeaderRecord& header,
                    uint8_t (&out)[kMaxHeaderSize]) {
  uint8_t* p = out;
  if (header.stream_id != 0) {
    *p++ = kStreamIdKey;
    p = PutVarint(p, header.stream_id);
  }
  if (header.seq != 0) {
    *p++ = kSeqKey;
    p = PutVarint(p, header.seq);
  }
  if (header.has_timestamp) {
    *p++ = kTimestampKey;
    uint8_t* const length = p++;
    const uint8_t* const body = p;
    if (header.timestamp.seconds != 0) {
      *p++ = kSecondsKey;
      p = PutVarint(p, static_cast<uint64_t>(header.timestamp.seconds));
    }
    if (header.timestamp.nanos != 0) {
      *p++ = kNanosKey;
      // int32 travels sign-extended to 64 bits, as protobuf prescribes.
      p = PutVarint(p, static_cast<uint64_t>(
                           static_cast<int64_t>(header.timestamp.nanos)));
    }
    *length = static_cast<uint8_t>(p - body);
  }
  const size_t size = static_cast<size_t>(p - out);
  assert(size <= kMaxHeaderSize);
  return size;
}

bool DecodeCanonicalHeader(std::string_view bytes, HeaderRecord* out) {
  // Longer than any canonical header; and a shorter one fits the padded
  // copy below.
  if (bytes.size() > kMaxHeaderSize) return false;
  uint8_t padded[kMaxHeaderSize + kHeaderSlack] = {};
  if (!bytes.empty()) std::memcpy(padded, bytes.data(), bytes.size());
  return DecodeCanonicalPadded(padded, padded + bytes.size(), out);
}

bool DecodeCanonicalHeaderIn(std::string_view bytes, size_t readable,
                             HeaderRecord* out) {
  assert(readable >= bytes.size());
  if (readable - bytes.size() < kHeaderSlack) {
    return DecodeCanonicalHeader(bytes, out);
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  return DecodeCanonicalPadded(p, p + bytes.size(), out);
}

size_t EncodeHeaderNanopb(const HeaderRecord& header,
                          uint8_t (&out)[kMaxHeaderSize]) {
  pb_ostream_t stream = pb_ostream_from_buffer(out, kMaxHeaderSize);
  // Cannot fail: every Header fits kMaxHeaderSize (see frame_format.h).
  const bool encoded =
      pb_encode(&stream, &quelm_schema_v1_wire_Header_msg, &header);
  assert(encoded);
  (void)encoded;
  return stream.bytes_written;
}

bool DecodeHeaderNanopb(std::string_view bytes, HeaderRecord* out) {
  *out = quelm_schema_v1_wire_Header_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(
      reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
  return pb_decode(&stream, &quelm_schema_v1_wire_Header_msg, out);
}

}  // namespace quelm_schema::wire
