// ReceiveAssembler: the bytes a link has delivered that do not form a whole
// frame yet, and the frames cut out of them as more bytes arrive.
//
// One per link. Not thread-safe: the endpoint's I/O thread owns it.
#ifndef QUELM_SCHEMA_TRANSPORT_RECEIVE_ASSEMBLER_H_
#define QUELM_SCHEMA_TRANSPORT_RECEIVE_ASSEMBLER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {

class ReceiveAssembler {
 public:
  // A frame longer than `max_frame_bytes` on the wire (encoded, without its
  // delimiter) is dropped as soon as its start exceeds it (ExtractFrames).
  explicit ReceiveAssembler(size_t max_frame_bytes);

  // Appends `n` received bytes and returns the messages of the frames they
  // complete, in stream order. If the bytes cannot be held (out of memory),
  // the frame being received is given up: what it took is released, its
  // rest is skipped up to its delimiter, and one loss is counted. Does not
  // throw.
  std::vector<wire::Message> Take(const uint8_t* data, size_t n);
  // As Take, appending the messages to `*out` (ExtractFramesInto).
  void TakeInto(const uint8_t* data, size_t n,
                std::vector<wire::Message>* out);

  // The link starts over (a new descriptor): the unfinished frame is
  // forgotten, and the next byte starts a frame.
  void Reset();

  // Received bytes not yet forming a complete frame.
  size_t buffered_bytes() const { return buf_.size(); }
  // Cumulative counts: segments that failed decoding, frames dropped for
  // their size, and messages lost because memory ran out.
  uint64_t damaged() const { return scan_.damaged; }
  uint64_t oversized() const { return scan_.oversized; }
  uint64_t alloc_failed() const { return scan_.alloc_failed; }

 private:
  std::vector<uint8_t> buf_;
  FrameScan scan_;
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_RECEIVE_ASSEMBLER_H_
