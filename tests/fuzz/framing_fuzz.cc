// Fuzz target for the stream layer and the frame codec.
//
// Every input is used three times:
//  (a) as a byte stream fed to ExtractFrames in chunks whose sizes come from
//      the input's first bytes. The chunked result must equal a one-shot
//      decode and an independent reference walk over the segments (CRC
//      checked bytewise), and every returned message must re-encode into a
//      segment that verifies and decodes back to the same message;
//  (b) as the wire fields and payload of a message, whose EncodeFramed and
//      EncodeFramedShared bytes must be CobsEncode(EncodeFrame(msg)) and a
//      delimiter, and which must come back out of ExtractFrames exactly;
//  (c) cut at its first zero byte, as a segment the delimiter search hands
//      to the COBS decoder: CobsDecodeZeroFreeInPlaceAt, which ExtractFrames
//      uses, and CobsDecodeZeroFreeInPlace accept and decode it exactly as
//      CobsDecodeInPlace and CobsDecode do.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/codec/cobs.h"
#include "quelm_schema/wire/codec/crc16.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/codec/frame_format.h"
#include "quelm_schema/wire/message.h"
#include "fuzz_check.h"

namespace {

using quelm_schema::transport::EncodeFramed;
using quelm_schema::transport::EncodeFramedShared;
using quelm_schema::transport::ExtractFrames;
namespace wire = quelm_schema::wire;

bool SameWireFields(const wire::Message& a, const wire::Message& b) {
  return a.stream_id == b.stream_id && a.seq == b.seq &&
         a.timestamp.seconds == b.timestamp.seconds &&
         a.timestamp.nanos == b.timestamp.nanos &&
         a.payload.view() == b.payload.view();
}

bool SameMessages(const std::vector<wire::Message>& a,
                  const std::vector<wire::Message>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameWireFields(a[i], b[i])) return false;
  }
  return true;
}

std::string_view View(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// What ExtractFrames should return, worked out segment by segment with the
// bytewise CRC rather than the sliced one.
std::vector<wire::Message> ReferenceDecode(const std::vector<uint8_t>& stream) {
  std::vector<wire::Message> out;
  size_t start = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] != wire::kFrameDelimiter) continue;
    std::vector<uint8_t> frame;
    const bool cobs_ok =
        i > start && wire::CobsDecode(View(&stream[start], i - start), &frame);
    start = i + 1;
    if (!cobs_ok || frame.size() < wire::kMinFrameSize) continue;
    const size_t n = frame.size();
    const uint16_t stored =
        static_cast<uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
    const bool crc_ok = wire::Crc16Bytewise(frame.data(), n - 2) == stored;
    wire::Message msg;
    const wire::FrameStatus status = wire::DecodeFrame(View(frame.data(), n), &msg);
    if (status == wire::FrameStatus::kOk) {
      Check(crc_ok, "decoded a frame whose CRC does not match");
      out.push_back(std::move(msg));
    }
  }
  return out;
}

void CheckReencodes(const wire::Message& msg) {
  const std::vector<uint8_t> segment = EncodeFramed(msg);
  Check(!segment.empty() && segment.back() == 0, "segment lacks delimiter");
  Check(std::memchr(segment.data(), 0, segment.size() - 1) == nullptr,
        "zero byte inside segment");
  std::vector<uint8_t> frame;
  Check(wire::CobsDecode(View(segment.data(), segment.size() - 1), &frame),
        "own segment fails COBS");
  const size_t n = frame.size();
  Check(n >= wire::kMinFrameSize && frame[0] <= wire::kMaxHeaderSize,
        "bad frame size");
  const uint16_t stored =
      static_cast<uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
  Check(wire::Crc16Bytewise(frame.data(), n - 2) == stored,
        "own frame fails CRC");
  wire::Message back;
  Check(wire::DecodeFrame(View(frame.data(), n), &back) == wire::FrameStatus::kOk,
        "own frame fails to decode");
  Check(SameWireFields(back, msg), "re-encoded frame differs");
}

void FuzzStream(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const size_t size_count = 1 + data[0] % 8;
  if (size < 1 + size_count) return;
  const uint8_t* chunk_sizes = data + 1;
  const std::vector<uint8_t> stream(data + 1 + size_count, data + size);

  std::vector<uint8_t> rx_buf;
  std::vector<wire::Message> chunked;
  size_t pos = 0;
  for (size_t k = 0; pos < stream.size(); ++k) {
    // A size byte of 0 means "everything left".
    const size_t want = chunk_sizes[k % size_count];
    const size_t take = want == 0 ? stream.size() - pos
                                  : std::min(want, stream.size() - pos);
    rx_buf.insert(rx_buf.end(), stream.begin() + pos,
                  stream.begin() + pos + take);
    pos += take;
    for (wire::Message& m : ExtractFrames(rx_buf)) {
      chunked.push_back(std::move(m));
    }
    Check(std::memchr(rx_buf.data(), 0, rx_buf.size()) == nullptr,
          "complete segment left in buffer");
  }

  std::vector<uint8_t> whole = stream;
  const std::vector<wire::Message> one_shot = ExtractFrames(whole);
  Check(whole == rx_buf, "tail depends on chunking");
  Check(SameMessages(chunked, one_shot), "messages depend on chunking");
  Check(SameMessages(one_shot, ReferenceDecode(stream)),
        "differs from reference walk");

  for (const wire::Message& msg : one_shot) {
    Check(!msg.bulk && !msg.keyframe && !msg.decimatable && !msg.no_degrade &&
              !msg.framed,
          "decoded message has sender-side fields");
    CheckReencodes(msg);
  }
}

template <typename T>
T Take(const uint8_t*& p, size_t& left) {
  T value{};
  const size_t n = std::min(sizeof(T), left);
  std::memcpy(&value, p, n);
  p += n;
  left -= n;
  return value;
}

void FuzzMessage(const uint8_t* data, size_t size) {
  wire::Message msg;
  msg.stream_id = Take<uint32_t>(data, size);
  msg.seq = Take<uint32_t>(data, size);
  msg.timestamp.seconds = Take<int64_t>(data, size);
  msg.timestamp.nanos = Take<int32_t>(data, size);
  msg.payload = View(data, size);

  std::vector<uint8_t> rx_buf = EncodeFramed(msg);
  // The reference: the frame stuffed by the plain COBS encoder. Small
  // frames are stuffed where they are built, larger ones from a copy.
  std::vector<uint8_t> reference = wire::CobsEncode(wire::EncodeFrame(msg));
  reference.push_back(wire::kFrameDelimiter);
  Check(rx_buf == reference, "EncodeFramed differs from COBS of EncodeFrame");
  const wire::SharedBytes shared = EncodeFramedShared(msg);
  Check(std::vector<uint8_t>(shared.begin(), shared.end()) == reference,
        "EncodeFramedShared differs from COBS of EncodeFrame");
  const std::vector<wire::Message> got = ExtractFrames(rx_buf);
  Check(got.size() == 1 && SameWireFields(got[0], msg), "round trip failed");
  Check(rx_buf.empty(), "round trip left bytes behind");
}

void FuzzZeroFreeSegment(const uint8_t* data, size_t size) {
  const void* zero = std::memchr(data, 0, size);
  const size_t n =
      zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data)
           : size;
  std::vector<uint8_t> fast(data, data + n);
  std::vector<uint8_t> checked = fast;
  const ptrdiff_t fast_len = wire::CobsDecodeZeroFreeInPlace(fast.data(), n);
  const ptrdiff_t checked_len = wire::CobsDecodeInPlace(checked.data(), n);
  Check(fast_len == checked_len, "zero-free COBS decoder decides otherwise");
  std::vector<uint8_t> copied;
  Check(wire::CobsDecode(View(data, n), &copied) == (checked_len >= 0),
        "in-place and copying COBS decoders disagree");
  std::vector<uint8_t> at(data, data + n);
  uint8_t* at_begin = nullptr;
  const ptrdiff_t at_len =
      wire::CobsDecodeZeroFreeInPlaceAt(at.data(), n, &at_begin);
  Check(at_len == checked_len, "COBS decoder in place at an offset decides otherwise");
  if (checked_len < 0) return;
  Check(at_begin >= at.data() &&
            at_begin + at_len <= at.data() + static_cast<ptrdiff_t>(n),
        "COBS decoder in place at an offset left its bytes");
  fast.resize(static_cast<size_t>(fast_len));
  checked.resize(static_cast<size_t>(checked_len));
  Check(fast == checked && fast == copied, "zero-free COBS decoder differs");
  Check(std::vector<uint8_t>(at_begin, at_begin + at_len) == checked,
        "COBS decoder in place at an offset differs");
}

}  // namespace

// Nearly every random input produces diagnostic lines; writing them would
// dominate the run. libFuzzer's -close_fd_mask=2 discards fd 2 for the
// target while keeping its own and the sanitizers' reports on a duplicate,
// so ask for it unless the caller chose a mask. Flags are parsed after this
// hook returns.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) return 0;
  }
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char close_stderr[] = "-close_fd_mask=2";
  args.push_back(close_stderr);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStream(data, size);
  FuzzMessage(data, size);
  FuzzZeroFreeSegment(data, size);
  return 0;
}
