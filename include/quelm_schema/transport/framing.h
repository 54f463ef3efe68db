// Stream layer of the wire format: each frame COBS-encoded and followed by a
// zero delimiter (layout in wire/codec/frame_format.h).
//
// Thread safety: both functions are reentrant. ExtractFrames modifies the
// caller's buffer, so each buffer's owner calls it from one thread at a time.
// Diagnostic lines go to standard error (fd 2), one write(2) call per line,
// so lines from different threads do not interleave.
#ifndef QUELM_SCHEMA_TRANSPORT_FRAMING_H_
#define QUELM_SCHEMA_TRANSPORT_FRAMING_H_

#include <cstdint>
#include <vector>

#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {

// Stream bytes of one message: CobsEncode(EncodeFrame(msg)) and one zero
// byte. The result holds no other zero byte.
std::vector<uint8_t> EncodeFramed(const wire::Message& msg);

// Decodes every complete (delimiter-terminated) segment at the front of
// rx_buf and returns the good messages in stream order; they carry only the
// wire fields. Erases every consumed byte (each complete segment and its
// delimiter, good or bad) from the front of rx_buf in one operation; an
// unterminated tail stays, whatever its length, for the caller to bound.
//
// Empty segments (repeated delimiters) are skipped silently. A damaged
// segment is dropped, costs only itself, and writes one line to stderr:
//   "quelm-schema: COBS decode failed (<len> bytes)\n"
//   "quelm-schema: frame decode dropped: <FrameStatusName>\n"
// Never throws except on allocation failure.
std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& rx_buf);

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_FRAMING_H_
