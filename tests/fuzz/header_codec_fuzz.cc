// Differential fuzz target: the header fast paths against nanopb.
//
// Every input is used twice:
//  (a) as header bytes: DecodeHeader and pb_decode agree on success and, on
//      success, on every field. When the fast path alone takes the bytes,
//      pb_decode takes them too, to the same record, and EncodeHeader writes
//      them back byte for byte (so the fast path takes nothing but the
//      encoder's own output). The same bytes as the front of the whole
//      input, read in place with the rest as slack (DecodeCanonicalHeaderIn,
//      the frame decoder's path), decode as the padded copy does;
//  (b) as a header record (stream_id, seq, has_timestamp, seconds, nanos):
//      EncodeHeader and pb_encode write identical bytes, and the fast path
//      decodes them back to the record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quelm_schema/wire/codec/frame_format.h"
#include "quelm_schema/wire/codec/header_codec.h"
#include "fuzz_check.h"

namespace {

namespace wire = quelm_schema::wire;

bool SameRecord(const wire::HeaderRecord& a, const wire::HeaderRecord& b) {
  return a.stream_id == b.stream_id && a.seq == b.seq &&
         a.has_timestamp == b.has_timestamp &&
         a.timestamp.seconds == b.timestamp.seconds &&
         a.timestamp.nanos == b.timestamp.nanos;
}

std::string_view View(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// The input's first byte picks how much of the rest is the header; the
// bytes after it are what the in-place fast path may read past its end.
void FuzzDecodeInPlace(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t readable = size - 1;
  const size_t n = std::min<size_t>(data[0], readable);
  const std::string_view bytes = View(data + 1, n);
  wire::HeaderRecord padded;
  wire::HeaderRecord in_place;
  const bool padded_ok = wire::DecodeCanonicalHeader(bytes, &padded);
  Check(wire::DecodeCanonicalHeaderIn(bytes, readable, &in_place) == padded_ok,
        "in-place fast path decides otherwise");
  if (padded_ok) Check(SameRecord(in_place, padded), "in-place fields differ");
}

void FuzzDecode(std::string_view bytes) {
  wire::HeaderRecord reference;
  const bool valid = wire::DecodeHeaderNanopb(bytes, &reference);
  wire::HeaderRecord decoded;
  Check(wire::DecodeHeader(bytes, &decoded) == valid,
        "DecodeHeader and pb_decode disagree on success");
  if (valid) Check(SameRecord(decoded, reference), "decoded fields differ");

  wire::HeaderRecord fast;
  if (wire::DecodeCanonicalHeader(bytes, &fast)) {
    Check(valid, "fast path took bytes pb_decode refuses");
    Check(SameRecord(fast, reference), "fast path fields differ");
    uint8_t again[wire::kMaxHeaderSize];
    const size_t n = wire::EncodeHeader(fast, again);
    Check(View(again, n) == bytes, "fast path took non-canonical bytes");
  }
}

template <typename T>
T Take(const uint8_t*& p, size_t& left) {
  T value{};
  const size_t n = sizeof(T) < left ? sizeof(T) : left;
  std::memcpy(&value, p, n);
  p += n;
  left -= n;
  return value;
}

void FuzzEncode(const uint8_t* data, size_t size) {
  wire::HeaderRecord h = quelm_schema_v1_wire_Header_init_zero;
  const uint8_t flags = Take<uint8_t>(data, size);
  h.stream_id = Take<uint32_t>(data, size);
  h.seq = Take<uint32_t>(data, size);
  h.has_timestamp = (flags & 1) != 0;
  h.timestamp.seconds = Take<int64_t>(data, size);
  h.timestamp.nanos = Take<int32_t>(data, size);
  // Small values and zeros are where the encodings differ most; let the
  // flags pick them often.
  if (flags & 2) h.stream_id &= 0x7F;
  if (flags & 4) h.seq &= 0x7F;
  if (flags & 8) h.timestamp.seconds = static_cast<int8_t>(h.timestamp.seconds);
  if (flags & 16) h.timestamp.nanos = static_cast<int8_t>(h.timestamp.nanos);

  uint8_t fast[wire::kMaxHeaderSize];
  uint8_t reference[wire::kMaxHeaderSize];
  const size_t n = wire::EncodeHeader(h, fast);
  const size_t m = wire::EncodeHeaderNanopb(h, reference);
  Check(View(fast, n) == View(reference, m), "encoders differ");

  // A timestamp without its presence flag does not travel.
  if (!h.has_timestamp) h.timestamp = google_protobuf_Timestamp_init_zero;

  wire::HeaderRecord back;
  Check(wire::DecodeCanonicalHeader(View(fast, n), &back),
        "fast path refuses the encoder's output");
  Check(SameRecord(back, h), "round trip differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDecode(View(data, size));
  FuzzDecodeInPlace(data, size);
  FuzzEncode(data, size);
  return 0;
}
