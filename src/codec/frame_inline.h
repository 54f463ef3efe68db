// EncodeFrameTo and DecodeFrameFields (quelm_schema/wire/codec/frame.h)
// inline, for the stream layer, which calls them once per frame: the call
// and the registers it saves are about a twentieth of a small frame's
// encoding or decoding.
#ifndef QUELM_SCHEMA_SRC_CODEC_FRAME_INLINE_H_
#define QUELM_SCHEMA_SRC_CODEC_FRAME_INLINE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quelm_schema/wire/codec/crc16.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/codec/frame_format.h"
#include "quelm_schema/wire/codec/header_codec.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::wire {

// Exactly EncodeFrameTo.
[[gnu::always_inline]] inline size_t EncodeFrameToInline(const Message& msg,
                                                         uint8_t* out) {
  HeaderRecord header = quelm_schema_v1_wire_Header_init_zero;
  header.stream_id = msg.stream_id;
  header.seq = msg.seq;
  // Always present, so a zero timestamp still travels as 1A 00.
  header.has_timestamp = true;
  header.timestamp = msg.timestamp;
  // The header goes straight to its place: `out` has room for
  // kMaxHeaderSize bytes after the length byte (MaxFrameSize).
  uint8_t(&header_buf)[kMaxHeaderSize] =
      *reinterpret_cast<uint8_t(*)[kMaxHeaderSize]>(out + kHeaderLengthSize);
  const size_t header_size = EncodeHeader(header, header_buf);
  size_t n = 0;
  out[n++] = static_cast<uint8_t>(header_size);
  n += header_size;
  if (!msg.payload.empty()) {
    std::memcpy(out + n, msg.payload.data(), msg.payload.size());
    n += msg.payload.size();
  }
  const uint16_t crc = Crc16(out, n);
  out[n++] = static_cast<uint8_t>(crc & 0xFF);
  out[n++] = static_cast<uint8_t>(crc >> 8);
  return n;
}

// Exactly DecodeFrameFields.
[[gnu::always_inline]] inline FrameStatus DecodeFrameFieldsInline(
    std::string_view frame, Message* out, std::string_view* payload) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  const size_t n = frame.size();
  if (n < kMinFrameSize) return FrameStatus::kFrameTooShort;
  const size_t header_size = bytes[0];
  if (n < header_size + kMinFrameSize) return FrameStatus::kHeaderLenOverflow;
  const size_t crc_offset = n - kCrcSize;
  const uint16_t stored_crc =
      static_cast<uint16_t>(bytes[crc_offset] | (bytes[crc_offset + 1] << 8));
  if (stored_crc != Crc16(bytes, crc_offset)) {
    return FrameStatus::kCrcMismatch;
  }
  HeaderRecord header;
  // The sizes were checked above, so the views are cut without substr's
  // own checks. The header is followed by the payload and the CRC, which
  // its fast path may read past its end.
  if (!DecodeHeaderIn(std::string_view(frame.data() + kHeaderLengthSize,
                                       header_size),
                      n - kHeaderLengthSize, &header)) {
    return FrameStatus::kHeaderParseError;
  }
  out->stream_id = header.stream_id;
  out->seq = header.seq;
  // Without field 3 the record's timestamp stays {0, 0}.
  out->timestamp = header.timestamp;
  const size_t payload_offset = kHeaderLengthSize + header_size;
  *payload = std::string_view(frame.data() + payload_offset,
                              crc_offset - payload_offset);
  return FrameStatus::kOk;
}

}  // namespace quelm_schema::wire

#endif  // QUELM_SCHEMA_SRC_CODEC_FRAME_INLINE_H_
