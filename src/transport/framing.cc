#include "quelm_schema/transport/framing.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quelm_schema/wire/codec/cobs.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/codec/frame_format.h"
#include "quelm_schema/wire/message.h"
#include "transport/diagnostics.h"

namespace quelm_schema::transport {
namespace {

void ReportCobsFailure(size_t segment_len) {
  std::string line = "quelm-schema: COBS decode failed (";
  line += std::to_string(segment_len);
  line += " bytes)\n";
  WriteDiagnosticLine(line);
}

void ReportOversized(size_t limit) {
  try {
    WriteDiagnosticLine("quelm-schema: oversized frame dropped (larger than " +
                        std::to_string(limit) + " bytes)\n");
  } catch (const std::bad_alloc&) {
  }
}

void ReportFrameDropped(wire::FrameStatus status) {
  std::string line = "quelm-schema: frame decode dropped: ";
  line += wire::FrameStatusName(status);
  line += '\n';
  WriteDiagnosticLine(line);
}

// The payloads of one ExtractFrames call, copied into shared blocks of
// strings: one allocation serves up to kSlots messages instead of one
// shared string (two allocations above the short-string size) per message.
// Each Payload aliases its string and keeps the whole block alive, so a
// block also stops at kBytes of payload, and a payload above kOwnBytes gets
// a string of its own: a small frame an application keeps (telemetry, say)
// must not keep a large one (a video frame) from being freed.
class PayloadBlocks {
 public:
  // `expected`: about how many payloads the call will make (sizes the
  // first blocks; any number is served).
  explicit PayloadBlocks(size_t expected) : left_(expected) {}

  // A payload holding a copy of `bytes`. Throws std::bad_alloc.
  wire::Payload Make(std::string_view bytes) {
    if (bytes.size() > kOwnBytes) {
      if (left_ > 0) --left_;
      return wire::Payload(std::make_shared<const std::string>(bytes));
    }
    if (used_ == slots_ || bytes_ >= kBytes) {
      // Past the expected count, full-size blocks.
      const size_t slots = left_ > 0 ? std::min(left_, kSlots) : kSlots;
      block_ = std::make_shared<std::string[]>(slots);
      slots_ = slots;
      used_ = 0;
      bytes_ = 0;
    }
    std::string& slot = block_[used_];
    slot.assign(bytes);
    ++used_;
    bytes_ += bytes.size();
    if (left_ > 0) --left_;
    return wire::Payload(std::shared_ptr<const std::string>(block_, &slot));
  }

 private:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kBytes = 64 * 1024;
  // Above this the copy costs more than the allocation it would share.
  static constexpr size_t kOwnBytes = 1024;

  std::shared_ptr<std::string[]> block_;
  size_t slots_ = 0;
  size_t used_ = 0;
  size_t bytes_ = 0;
  size_t left_;
};

// How many messages a call expects from `bytes` stream bytes: one per 32
// bytes (a frame with a 16-byte payload and a typical header takes about
// 38), at most 512, so the result and the payload blocks rarely grow and
// never take more than a few tens of KiB ahead. Counting the delimiters
// instead would cost a pass over the buffer, more than the frames' own
// decoding for large ones.
size_t ExpectedMessages(size_t bytes) {
  return std::min<size_t>(bytes / 32 + 1, 512);
}

}  // namespace

namespace {

// Builds msg's frame and returns emit(frame, frame_size). The frame is only
// a step on the way to its stuffed form: a small one is built on the stack,
// so what `emit` makes is the only allocation.
template <typename Emit>
auto WithFrame(const wire::Message& msg, Emit&& emit) {
  constexpr size_t kStackFrameBytes = 512;
  uint8_t stack_frame[kStackFrameBytes];
  std::unique_ptr<uint8_t[]> heap_frame;
  const size_t max_frame = wire::MaxFrameSize(msg);
  uint8_t* frame = stack_frame;
  if (max_frame > kStackFrameBytes) {
    heap_frame = std::make_unique_for_overwrite<uint8_t[]>(max_frame);
    frame = heap_frame.get();
  }
  const size_t frame_size = wire::EncodeFrameTo(msg, frame);
  return std::forward<Emit>(emit)(static_cast<const uint8_t*>(frame),
                                  frame_size);
}

// Stuffs `frame` into `out` and appends the delimiter; returns the length.
// REQUIRES: `out` has CobsMaxEncodedSize(frame_size) + 1 bytes.
size_t StuffWithDelimiter(const uint8_t* frame, size_t frame_size,
                          uint8_t* out) {
  const size_t encoded = wire::CobsEncodeTo(frame, frame_size, out);
  out[encoded] = wire::kFrameDelimiter;
  return encoded + 1;
}

}  // namespace

std::vector<uint8_t> EncodeFramed(const wire::Message& msg) {
  return WithFrame(msg, [](const uint8_t* frame, size_t frame_size) {
    std::vector<uint8_t> stream(wire::CobsMaxEncodedSize(frame_size) + 1);
    stream.resize(StuffWithDelimiter(frame, frame_size, stream.data()));
    return stream;
  });
}

wire::SharedBytes EncodeFramedShared(const wire::Message& msg) {
  return WithFrame(msg, [](const uint8_t* frame, size_t frame_size) {
    return wire::SharedBytes::Make(
        wire::CobsMaxEncodedSize(frame_size) + 1, [&](uint8_t* out) {
          return StuffWithDelimiter(frame, frame_size, out);
        });
  });
}

std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& rx_buf) {
  FrameScan scan;
  return ExtractFrames(rx_buf, &scan);
}

std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& rx_buf,
                                         FrameScan* scan) {
  assert(scan->scanned <= rx_buf.size());
  std::vector<wire::Message> messages;
  uint8_t* const begin = rx_buf.data();
  const size_t size = rx_buf.size();
  size_t pos = 0;
  if (scan->skipping) {
    // The rest of an oversized segment: drop it up to its delimiter.
    const void* found = std::memchr(begin, wire::kFrameDelimiter, size);
    if (found == nullptr) {
      rx_buf.clear();
      scan->scanned = 0;
      return messages;
    }
    pos = static_cast<size_t>(static_cast<const uint8_t*>(found) - begin) + 1;
    scan->skipping = false;
    scan->scanned = 0;
  }
  // Where the search for the next delimiter starts: the first segment's
  // front was searched by earlier calls already.
  size_t search = std::max(pos, std::min(scan->scanned, size));
  const size_t expected = ExpectedMessages(size - pos);
  try {
    messages.reserve(expected);
  } catch (const std::bad_alloc&) {
    // Grown on demand below, each push_back guarded.
  }
  PayloadBlocks payloads(expected);
  while (pos < size) {
    const void* found =
        std::memchr(begin + search, wire::kFrameDelimiter, size - search);
    if (found == nullptr) break;  // incomplete tail: keep it for next time
    const size_t delimiter =
        static_cast<size_t>(static_cast<const uint8_t*>(found) - begin);
    const size_t len = delimiter - pos;
    uint8_t* const segment = begin + pos;
    pos = delimiter + 1;
    search = pos;
    if (len == 0) continue;  // leading or repeated delimiter
    if (len > scan->max_segment_bytes) {
      ++scan->oversized;
      ReportOversized(scan->max_segment_bytes);
      continue;
    }

    try {
      // The segment's bytes are consumed whatever happens, so it is decoded
      // over itself: no copy between the read buffer and the frame.
      const ptrdiff_t decoded = wire::CobsDecodeInPlace(segment, len);
      if (decoded < 0) {
        ++scan->damaged;
        ReportCobsFailure(len);
        continue;
      }
      wire::Message msg;
      std::string_view payload;
      const wire::FrameStatus status = wire::DecodeFrameFields(
          std::string_view(reinterpret_cast<const char*>(segment),
                           static_cast<size_t>(decoded)),
          &msg, &payload);
      if (status != wire::FrameStatus::kOk) {
        ++scan->damaged;
        ReportFrameDropped(status);
        continue;
      }
      msg.payload = payloads.Make(payload);
      messages.push_back(std::move(msg));
    } catch (const std::bad_alloc&) {
      // The payload's copy (or its slot in the result) could not be made.
      ++scan->alloc_failed;
    }
  }
  rx_buf.erase(rx_buf.begin(), rx_buf.begin() + static_cast<ptrdiff_t>(pos));
  // Everything left is one unterminated segment, searched to its end.
  scan->scanned = rx_buf.size();
  if (rx_buf.size() > scan->max_segment_bytes) {
    // Already too long to be accepted: drop it now (releasing its memory)
    // rather than hold it until its delimiter, and skip the rest of it.
    ++scan->oversized;
    ReportOversized(scan->max_segment_bytes);
    std::vector<uint8_t>().swap(rx_buf);
    scan->scanned = 0;
    scan->skipping = true;
  }
  return messages;
}

}  // namespace quelm_schema::transport
