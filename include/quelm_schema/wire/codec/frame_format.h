// Byte layout of one frame and of the byte stream that carries frames.
//
// Frame (the unit the CRC protects), n bytes in total:
//
//   offset   size         content
//   0        1            H: length of the protobuf header in bytes
//   1        H            quelm_schema.v1.wire.Header, protobuf binary form
//   1 + H    n - H - 3    payload, opaque, possibly empty; it runs up to the
//                         CRC, so it carries no length field of its own
//   n - 2    2            CRC-16/CCITT-FALSE of bytes 0 .. n - 3, low byte
//                         first
//
// The smallest frame is 3 bytes (empty header, empty payload); there is no
// largest one. The encoder writes at most kMaxHeaderSize header bytes, but a
// decoder accepts any H that leaves room for the CRC.
//
// Stream: each frame is COBS-encoded (so it holds no zero byte) and followed
// by one kFrameDelimiter byte. Nothing is sent before a frame. A receiver
// treats every zero byte as the end of a segment and ignores empty segments,
// so it resynchronises at the next delimiter after any damage.
#ifndef QUELM_SCHEMA_WIRE_CODEC_FRAME_FORMAT_H_
#define QUELM_SCHEMA_WIRE_CODEC_FRAME_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace quelm_schema::wire {

// Ends every COBS-encoded frame on the stream.
inline constexpr uint8_t kFrameDelimiter = 0x00;

// The one byte in front of the header that holds its length H.
inline constexpr size_t kHeaderLengthSize = 1;

// The CRC-16 trailer, stored low byte first.
inline constexpr size_t kCrcSize = 2;

// Largest encoded Header: 6 bytes for each uint32 field (tag + 5-byte
// varint) and 24 for the timestamp (tag, length byte, 11 bytes for seconds
// and 11 for a negative nanos, which protobuf sign-extends to 10 bytes).
inline constexpr size_t kMaxHeaderSize = 36;

// Length byte plus CRC: empty header, empty payload.
inline constexpr size_t kMinFrameSize = kHeaderLengthSize + kCrcSize;

// Worst-case COBS overhead on n bytes: one code byte per 254 data bytes
// plus the first one.
inline constexpr size_t CobsMaxEncodedSize(size_t n) { return n + n / 254 + 1; }

}  // namespace quelm_schema::wire

#endif  // QUELM_SCHEMA_WIRE_CODEC_FRAME_FORMAT_H_
