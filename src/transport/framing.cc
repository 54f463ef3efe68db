#include "quelm_schema/transport/framing.h"

#include <cstdint>
#include <cstring>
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
  std::vector<wire::Message> messages;
  std::vector<uint8_t> scratch;  // decoded segment, reused for every frame
  const uint8_t* const begin = rx_buf.data();
  const size_t size = rx_buf.size();
  size_t pos = 0;
  while (pos < size) {
    const void* found = std::memchr(begin + pos, wire::kFrameDelimiter,
                                    size - pos);
    if (found == nullptr) break;  // incomplete tail: keep it for next time
    const size_t delimiter =
        static_cast<size_t>(static_cast<const uint8_t*>(found) - begin);
    const size_t len = delimiter - pos;
    const std::string_view segment(reinterpret_cast<const char*>(begin + pos),
                                   len);
    pos = delimiter + 1;
    if (len == 0) continue;  // leading or repeated delimiter

    scratch.clear();
    if (!wire::CobsDecode(segment, &scratch)) {
      ReportCobsFailure(len);
      continue;
    }
    wire::Message msg;
    const wire::FrameStatus status = wire::DecodeFrame(
        std::string_view(reinterpret_cast<const char*>(scratch.data()),
                         scratch.size()),
        &msg);
    if (status != wire::FrameStatus::kOk) {
      ReportFrameDropped(status);
      continue;
    }
    messages.push_back(std::move(msg));
  }
  rx_buf.erase(rx_buf.begin(), rx_buf.begin() + static_cast<ptrdiff_t>(pos));
  return messages;
}

}  // namespace quelm_schema::transport
