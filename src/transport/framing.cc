#include "quelm_schema/transport/framing.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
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

}  // namespace

std::vector<uint8_t> EncodeFramed(const wire::Message& msg) {
  const std::string frame = wire::EncodeFrame(msg);
  std::vector<uint8_t> stream = wire::CobsEncode(frame);
  // CobsEncode leaves room for this byte, so it does not reallocate.
  stream.push_back(wire::kFrameDelimiter);
  return stream;
}

std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& rx_buf) {
  FrameScan scan;
  return ExtractFrames(rx_buf, &scan);
}

std::vector<wire::Message> ExtractFrames(std::vector<uint8_t>& rx_buf,
                                         FrameScan* scan) {
  assert(scan->scanned <= rx_buf.size());
  std::vector<wire::Message> messages;
  std::vector<uint8_t> scratch;  // decoded segment, reused for every frame
  const uint8_t* const begin = rx_buf.data();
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
  while (pos < size) {
    const void* found =
        std::memchr(begin + search, wire::kFrameDelimiter, size - search);
    if (found == nullptr) break;  // incomplete tail: keep it for next time
    const size_t delimiter =
        static_cast<size_t>(static_cast<const uint8_t*>(found) - begin);
    const size_t len = delimiter - pos;
    const std::string_view segment(reinterpret_cast<const char*>(begin + pos),
                                   len);
    pos = delimiter + 1;
    search = pos;
    if (len == 0) continue;  // leading or repeated delimiter
    if (len > scan->max_segment_bytes) {
      ++scan->oversized;
      ReportOversized(scan->max_segment_bytes);
      continue;
    }

    try {
      scratch.clear();
      if (!wire::CobsDecode(segment, &scratch)) {
        ++scan->damaged;
        ReportCobsFailure(len);
        continue;
      }
      wire::Message msg;
      const wire::FrameStatus status = wire::DecodeFrame(
          std::string_view(reinterpret_cast<const char*>(scratch.data()),
                           scratch.size()),
          &msg);
      if (status != wire::FrameStatus::kOk) {
        ++scan->damaged;
        ReportFrameDropped(status);
        continue;
      }
      messages.push_back(std::move(msg));
    } catch (const std::bad_alloc&) {
      // The segment's copy (or its slot in the result) could not be made;
      // release the scratch space so the next segment has a chance.
      ++scan->alloc_failed;
      std::vector<uint8_t>().swap(scratch);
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
