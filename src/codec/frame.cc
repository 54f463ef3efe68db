/*
 * Out-of-line entry points of the frame codec, thin wrappers over the inline bodies in
 * frame_inline.h. Encoding writes length byte, header, payload and CRC; decoding checks them in
 * turn and yields a view of the payload, which DecodeFrame turns into an owned one.
 */
#include "quelm_schema/wire/codec/frame.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quelm_schema/v1/wire/header.pb.h"
#include "quelm_schema/wire/codec/crc16.h"
#include "quelm_schema/wire/codec/frame_format.h"
#include "quelm_schema/wire/codec/header_codec.h"
#include "quelm_schema/wire/message.h"
#include "codec/frame_inline.h"

namespace quelm_schema::wire {

const char* FrameStatusName(FrameStatus status) {
  switch (status) {
    case FrameStatus::kOk:
      return "ok";
    case FrameStatus::kFrameTooShort:
      return "frame_too_short";
    case FrameStatus::kHeaderLenOverflow:
      return "header_len_overflow";
    case FrameStatus::kCrcMismatch:
      return "crc_mismatch";
    case FrameStatus::kHeaderParseError:
      return "header_parse_error";
  }
  return "unknown";
}

// An upper bound, since the header is counted at its largest; EncodeFrameTo needs this much room
// at `out`.
size_t MaxFrameSize(const Message& msg) {
  return kHeaderLengthSize + kMaxHeaderSize + msg.payload.size() + kCrcSize;
}

size_t EncodeFrameTo(const Message& msg, uint8_t* out) {
  return EncodeFrameToInline(msg, out);
}

std::string EncodeFrame(const Message& msg) {
  std::string frame(MaxFrameSize(msg), '\0');
  // Cuts the unused tail, as the real header may be shorter than the bound.
  frame.resize(EncodeFrameTo(msg, reinterpret_cast<uint8_t*>(frame.data())));
  return frame;
}

// `*payload` points into `frame`, so it must not outlive those bytes. On failure neither output is
// written.
FrameStatus DecodeFrameFields(std::string_view frame, Message* out,
                              std::string_view* payload) {
  return DecodeFrameFieldsInline(frame, out, payload);
}

FrameStatus DecodeFrame(std::string_view frame, Message* out) {
  std::string_view payload;
  const FrameStatus status = DecodeFrameFields(frame, out, &payload);
  if (status == FrameStatus::kOk) {
    out->payload = Payload(payload);  // one allocation of exactly its bytes
  }
  return status;
}

}  // namespace quelm_schema::wire
