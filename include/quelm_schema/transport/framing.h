// Stream layer of the wire format: each frame COBS-encoded and followed by a
// zero delimiter (layout in wire/codec/frame_format.h).
//
// Thread safety: the functions are reentrant. ExtractFrames modifies the
// caller's buffer (and scan state), so each buffer's owner calls it from one
// thread at a time. Diagnostic lines go to standard error through the
// library's non-blocking, rate-limited line writer.
#ifndef QUELM_SCHEMA_TRANSPORT_FRAMING_H_
#define QUELM_SCHEMA_TRANSPORT_FRAMING_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {

// Stream bytes of one message: CobsEncode(EncodeFrame(msg)) and one zero
// byte. The result holds no other zero byte.
std::vector<uint8_t> EncodeFramed(const wire::Message& msg);
// The same bytes in one shared block (the endpoint's frame cache): one
// allocation per message. Throws std::bad_alloc.
wire::SharedBytes EncodeFramedShared(const wire::Message& msg);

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

// What a receiver keeps between ExtractFrames calls on one buffer, and what
// the calls found.
struct FrameScan {
  // Bytes at the front of the buffer already searched for a delimiter
  // without finding one; the next call resumes there, so a long frame that
  // arrives in many reads is searched once, not once per read.
  size_t scanned = 0;
  // Segments longer than this (encoded bytes, without the delimiter) are
  // dropped unread and counted in `oversized`, as soon as the unterminated
  // tail exceeds it: the buffer then never holds more than this after a
  // call.
  size_t max_segment_bytes = std::numeric_limits<size_t>::max();
  // Inside an oversized segment whose start was dropped: the next call
  // discards bytes up to and including the first delimiter.
  bool skipping = false;
  // Cumulative counts, never reset by ExtractFrames.
  uint64_t damaged = 0;       // segments that failed COBS or frame decoding
  uint64_t oversized = 0;     // segments longer than max_segment_bytes
  uint64_t alloc_failed = 0;  // good segments lost to allocation failure
};

// As above, resuming the delimiter search at scan->scanned and counting what
// it drops. An oversized segment is counted once and writes one line:
//   "quelm-schema: oversized frame dropped (larger than <max> bytes)\n"
// A segment whose decoding runs out of memory is dropped and counted in
// alloc_failed, and extraction goes on with the next one; so does a message
// that cannot be appended to the result. Does not throw.
// REQUIRES: scan->scanned <= rx_buf.size() (true for a buffer only appended
// to since the last call, or emptied with scanned reset to 0).
std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& rx_buf,
                                         FrameScan* scan);
// As above, appending the messages to `*out` and leaving its earlier ones
// as they are: a receiver that joins several reads' messages decodes each
// straight into its place, and keeps the vector's capacity from call to
// call.
void ExtractFramesInto(std::vector<uint8_t>& rx_buf, FrameScan* scan,
                       std::vector<wire::Message>* out);

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_FRAMING_H_
