#include "quelm_schema/transport/receive_assembler.h"

#include <new>
#include <utility>

namespace quelm_schema::transport {

ReceiveAssembler::ReceiveAssembler(size_t max_frame_bytes) {
  scan_.max_segment_bytes = max_frame_bytes;
}

std::vector<wire::Message> ReceiveAssembler::Take(const uint8_t* data,
                                                  size_t n) {
  std::vector<wire::Message> messages;
  TakeInto(data, n, &messages);
  return messages;
}

void ReceiveAssembler::TakeInto(const uint8_t* data, size_t n,
                                std::vector<wire::Message>* out) {
  try {
    buf_.insert(buf_.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    // The frame being received cannot be held: give it up (releasing what
    // it took) and skip to its end.
    std::vector<uint8_t>().swap(buf_);
    scan_.scanned = 0;
    scan_.skipping = true;
    ++scan_.alloc_failed;
    return;
  }
  ExtractFramesInto(buf_, &scan_, out);
}

void ReceiveAssembler::Reset() {
  buf_.clear();
  scan_.scanned = 0;
  scan_.skipping = false;
}

}  // namespace quelm_schema::transport
