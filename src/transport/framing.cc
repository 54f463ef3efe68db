#include "quelm_schema/transport/framing.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quelm_schema/wire/codec/cobs.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/codec/frame_format.h"
#include "quelm_schema/wire/message.h"
#include "codec/frame_inline.h"
#include "transport/diagnostics.h"

namespace quelm_schema::transport {
namespace {

// The per-frame lines below come at the rate of the bad frames, so each asks
// its slot first: once the line is suppressed, a bad frame costs no text.

void ReportCobsFailure(size_t segment_len) {
  static DiagnosticSlot slot;
  if (!slot.Admit()) return;
  std::string line = "quelm-schema: COBS decode failed (";
  line += std::to_string(segment_len);
  line += " bytes)\n";
  WriteDiagnosticLine(line);
}

void ReportOversized(size_t limit) {
  static DiagnosticSlot slot;
  if (!slot.Admit()) return;
  try {
    WriteDiagnosticLine("quelm-schema: oversized frame dropped (larger than " +
                        std::to_string(limit) + " bytes)\n");
  } catch (const std::bad_alloc&) {
  }
}

void ReportFrameDropped(wire::FrameStatus status) {
  // One slot per status: each status name makes a line of its own shape.
  static DiagnosticSlot slots[8];
  const size_t index = static_cast<size_t>(status);
  if (index < std::size(slots) && !slots[index].Admit()) return;
  std::string line = "quelm-schema: frame decode dropped: ";
  line += wire::FrameStatusName(status);
  line += '\n';
  WriteDiagnosticLine(line);
}

// Replaces each message's payload, a view of the read buffer, with a copy
// the message owns, and returns how many messages it had to drop because
// the copy could not be allocated (those are removed from `messages`).
//
// The payloads of one call (the messages from `first` on) are copied into
// one shared block sized to their
// exact total, so a read costs one allocation however many messages it
// holds, and each Payload aliases its bytes and keeps the block alive. Two
// bounds keep a payload an application holds on to (telemetry, say) from
// pinning much else: a payload above kOwnBytes gets a block of its own (a
// video frame is freed when its own Frame goes), and a block stops at
// kBlockBytes (a call over a large buffer makes several). A block that
// cannot be allocated falls back to a block per payload.
size_t StorePayloads(std::vector<wire::Message>& messages, size_t first) {
  // Above this the frame's own decoding (a CRC over every byte) costs tens
  // of times the allocation that sharing would save.
  constexpr size_t kOwnBytes = 4 * 1024;
  constexpr size_t kBlockBytes = 64 * 1024;
  const size_t count = messages.size();
  std::shared_ptr<const void> block;
  char* next = nullptr;  // free space at the end of `block`
  size_t room = 0;
  size_t kept = first;
  for (size_t i = first; i < count; ++i) {
    wire::Message& msg = messages[i];
    const std::string_view bytes = msg.payload.view();
    const size_t n = bytes.size();
    try {
      if (n > kOwnBytes) {
        msg.payload = wire::Payload(bytes);  // a copy in a block of its own
      } else if (n > 0) {
        if (n > room) {
          // A new block for this payload and the small ones after it.
          size_t want = n;
          for (size_t j = i + 1; j < count; ++j) {
            const size_t m = messages[j].payload.size();
            if (m > kOwnBytes) continue;
            if (want + m > kBlockBytes) break;
            want += m;
          }
          std::shared_ptr<char[]> fresh;
          try {
            fresh = std::make_shared_for_overwrite<char[]>(want);
          } catch (const std::bad_alloc&) {
            if (want == n) throw;
            // This payload alone; the next one tries a block again.
            want = n;
            fresh = std::make_shared_for_overwrite<char[]>(want);
          }
          next = fresh.get();
          room = want;
          block = std::move(fresh);
        }
        std::memcpy(next, bytes.data(), n);
        msg.payload = wire::Payload(block, next, n);
        next += n;
        room -= n;
      }
    } catch (const std::bad_alloc&) {
      continue;  // dropped: its bytes are about to be erased
    }
    if (kept != i) messages[kept] = std::move(msg);
    ++kept;
  }
  messages.erase(messages.begin() + static_cast<ptrdiff_t>(kept),
                 messages.end());
  return count - kept;
}

// How many messages a call expects from the `bytes` stream bytes that
// start with a segment of `first` bytes: as many as there is room for
// segments of that length, at most 512. A stream mostly carries frames of
// one kind, so the result rarely grows; and a buffer of large frames gets a
// result small enough to come from the allocator's caches. Counting the
// delimiters instead would cost a pass over the buffer, more than the
// frames' own decoding for large ones.
size_t ExpectedMessages(size_t bytes, size_t first) {
  return std::min<size_t>(bytes / (first + 1) + 1, 512);
}

// Appends a default message to `messages`; false when that cannot be
// allocated.
bool TryAppend(std::vector<wire::Message>& messages) {
  try {
    messages.emplace_back();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Builds msg's frame and returns emit(frame, frame_size). The frame is only
// a step on the way to its stuffed form: a small one is built on the stack,
// so what `emit` makes is the only allocation.
template <typename Emit>
auto WithFrame(const wire::Message& msg, Emit&& emit) {
  // Room for a 1 KiB payload and any header: frames up to there, the common
  // large ones, cost no allocation of their own (one above the allocator's
  // per-thread caches costs about as much as stuffing the frame).
  constexpr size_t kStackFrameBytes = 2048;
  uint8_t stack_frame[kStackFrameBytes];
  std::unique_ptr<uint8_t[]> heap_frame;
  const size_t max_frame = wire::MaxFrameSize(msg);
  uint8_t* frame = stack_frame;
  if (max_frame > kStackFrameBytes) {
    heap_frame = std::make_unique_for_overwrite<uint8_t[]>(max_frame);
    frame = heap_frame.get();
  }
  const size_t frame_size = wire::EncodeFrameToInline(msg, frame);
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

// Frames up to this many bytes are stuffed where they are built. Their
// groups are all shorter than a full one (254 data bytes), so COBS adds
// exactly one byte in front and turns each zero byte into the distance to
// the next zero (or to the end): built one byte into the output, the frame
// is stuffed without moving a byte. Longer frames may need full groups,
// which insert code bytes, and are stuffed from a copy.
constexpr size_t kStuffInPlaceMaxFrame = 253;

// Bytes of the stream encoding of a frame of at most kStuffInPlaceMaxFrame
// bytes: the frame plus its code byte and the delimiter.
constexpr size_t StreamSizeInPlace(size_t frame_size) {
  return frame_size + 2;
}

// Stuffs the `frame_size` frame bytes at out + 1 where they are and appends
// the delimiter; returns the length of the result, which starts at out.
// REQUIRES: frame_size <= kStuffInPlaceMaxFrame, and `out` has
// StreamSizeInPlace(frame_size) bytes.
size_t StuffInPlace(uint8_t* out, size_t frame_size) {
  uint8_t* code = out;  // the byte that will hold the distance to the next zero
  uint8_t* p = out + 1;
  uint8_t* const end = p + frame_size;
  while (p != end) {
    uint8_t* const zero =
        static_cast<uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (zero == nullptr) break;
    *code = static_cast<uint8_t>(zero - code);
    code = zero;
    p = zero + 1;
  }
  *code = static_cast<uint8_t>(end - code);
  *end = wire::kFrameDelimiter;
  return StreamSizeInPlace(frame_size);
}

}  // namespace

std::vector<uint8_t> EncodeFramed(const wire::Message& msg) {
  const size_t max_frame = wire::MaxFrameSize(msg);
  if (max_frame <= kStuffInPlaceMaxFrame) {
    std::vector<uint8_t> stream(StreamSizeInPlace(max_frame));
    const size_t frame_size = wire::EncodeFrameToInline(msg, stream.data() + 1);
    stream.resize(StuffInPlace(stream.data(), frame_size));
    return stream;
  }
  return WithFrame(msg, [](const uint8_t* frame, size_t frame_size) {
    std::vector<uint8_t> stream(wire::CobsMaxEncodedSize(frame_size) + 1);
    stream.resize(StuffWithDelimiter(frame, frame_size, stream.data()));
    return stream;
  });
}

wire::SharedBytes EncodeFramedShared(const wire::Message& msg) {
  const size_t max_frame = wire::MaxFrameSize(msg);
  if (max_frame <= kStuffInPlaceMaxFrame) {
    return wire::SharedBytes::Make(
        StreamSizeInPlace(max_frame), [&](uint8_t* out) {
          return StuffInPlace(out, wire::EncodeFrameToInline(msg, out + 1));
        });
  }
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
  std::vector<wire::Message> messages;
  ExtractFramesInto(rx_buf, scan, &messages);
  return messages;
}

void ExtractFramesInto(std::vector<uint8_t>& rx_buf, FrameScan* scan,
                       std::vector<wire::Message>* out) {
  assert(scan->scanned <= rx_buf.size());
  std::vector<wire::Message>& messages = *out;
  const size_t first = messages.size();
  uint8_t* const begin = rx_buf.data();
  const size_t size = rx_buf.size();
  size_t pos = 0;
  if (scan->skipping) {
    // The rest of an oversized segment: drop it up to its delimiter.
    const void* found = std::memchr(begin, wire::kFrameDelimiter, size);
    if (found == nullptr) {
      rx_buf.clear();
      scan->scanned = 0;
      return;
    }
    pos = static_cast<size_t>(static_cast<const uint8_t*>(found) - begin) + 1;
    scan->skipping = false;
    scan->scanned = 0;
  }
  // Where the search for the next delimiter starts: the first segment's
  // front was searched by earlier calls already.
  size_t search = std::max(pos, std::min(scan->scanned, size));
  bool reserved = false;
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
    if (!reserved) {
      reserved = true;
      try {
        // Geometric growth: a vector that joins many calls' messages is
        // not grown to each call's exact need.
        const size_t need =
            first + ExpectedMessages(size - (delimiter - len), len);
        if (messages.capacity() < need) {
          messages.reserve(std::max(need, 2 * messages.capacity()));
        }
      } catch (const std::bad_alloc&) {
        // Grown on demand below, each append guarded.
      }
    }

    try {
      // The segment's bytes are consumed whatever happens, so it is decoded
      // over itself: no copy between the read buffer and the frame. It ends
      // at the first zero byte, so it holds none.
      uint8_t* frame_begin = nullptr;
      const ptrdiff_t decoded =
          wire::CobsDecodeZeroFreeInPlaceAt(segment, len, &frame_begin);
      if (decoded < 0) {
        ++scan->damaged;
        ReportCobsFailure(len);
        continue;
      }
      const std::string_view frame(reinterpret_cast<const char*>(frame_begin),
                                   static_cast<size_t>(decoded));
      std::string_view payload;
      wire::FrameStatus status;
      // Decoded into its slot in the result, which is given back if the
      // frame is bad.
      if (TryAppend(messages)) {
        status = wire::DecodeFrameFieldsInline(frame, &messages.back(), &payload);
        if (status == wire::FrameStatus::kOk) {
          // A view of the read buffer until StorePayloads copies it below.
          messages.back().payload = wire::Payload::Unowned(payload);
          continue;
        }
        messages.pop_back();
      } else {
        // No slot: decoded only to count it as what it is.
        wire::Message unused;
        status = wire::DecodeFrameFields(frame, &unused, &payload);
        if (status == wire::FrameStatus::kOk) {
          ++scan->alloc_failed;
          continue;
        }
      }
      ++scan->damaged;
      ReportFrameDropped(status);
    } catch (const std::bad_alloc&) {
      // A diagnostic line could not be made.
      ++scan->alloc_failed;
    }
  }
  // Every payload is copied out before the erase below reuses its bytes.
  scan->alloc_failed += StorePayloads(messages, first);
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
}

}  // namespace quelm_schema::transport
