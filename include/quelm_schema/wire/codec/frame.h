// Frame codec: Message <-> frame bytes (length byte, protobuf header,
// payload, CRC-16). The layout is in frame_format.h. COBS and delimiters are
// the stream layer's business (transport/framing.h).
//
// Thread safety: pure functions; call from any thread.
#ifndef QUELM_SCHEMA_WIRE_CODEC_FRAME_H_
#define QUELM_SCHEMA_WIRE_CODEC_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quelm_schema/wire/message.h"

namespace quelm_schema::wire {

// Outcome of decoding one frame, in the order DecodeFrame checks.
enum class FrameStatus : uint8_t {
  kOk = 0,
  kFrameTooShort = 1,      // fewer than kMinFrameSize bytes
  kHeaderLenOverflow = 2,  // H leaves no room for the header plus the CRC
  kCrcMismatch = 3,        // stored CRC differs from the computed one
  kHeaderParseError = 4,   // the H header bytes are not a valid Header
};

// Short static text for `status` ("ok", "frame_too_short", ...; "unknown"
// for values outside the enumeration). Never null.
const char* FrameStatusName(FrameStatus status);

// The frame bytes of msg's wire fields (stream_id, seq, timestamp, payload);
// the hints and the `framed` cache are ignored. The header always carries
// the timestamp field, even when it is zero. Cannot fail.
std::string EncodeFrame(const Message& msg);

// At least the length of EncodeFrame(msg).
size_t MaxFrameSize(const Message& msg);

// Writes EncodeFrame(msg)'s bytes to `out` and returns their number.
// REQUIRES: `out` has room for MaxFrameSize(msg) bytes.
size_t EncodeFrameTo(const Message& msg, uint8_t* out);

// Parses one frame (no COBS, no delimiter). The CRC is checked before the
// header is parsed. On kOk sets out->stream_id, seq and timestamp and
// replaces out->payload with a new payload holding a copy of the payload
// bytes (the result does not refer to `frame`); the hints and `framed` are
// never touched. On any other status *out is left unchanged.
// REQUIRES: out != nullptr.
FrameStatus DecodeFrame(std::string_view frame, Message* out);

// As DecodeFrame, but out->payload is left as it is: on kOk, *payload is set
// to the payload bytes inside `frame`, for a caller that stores them its own
// way. On any other status neither *out nor *payload is changed.
// REQUIRES: out != nullptr, payload != nullptr.
FrameStatus DecodeFrameFields(std::string_view frame, Message* out,
                              std::string_view* payload);

}  // namespace quelm_schema::wire

#endif  // QUELM_SCHEMA_WIRE_CODEC_FRAME_H_
