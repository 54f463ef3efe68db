// Differential fuzz target: the device library's streaming decoder
// (device/src, C) against the host's ExtractFrames on the same bytes.
//
// The input is fed to the device decoder whole, a byte at a time and in
// pieces whose sizes come from the input itself; each run must give the
// host's frames, field by field, and the host's count of damaged segments.
// A second decoder with a small frame buffer must give some of those frames,
// in order, and one event (frame or drop) per segment as the others do.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "creader_device.h"
#include "fuzz_check.h"
#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/time.h"

namespace {

namespace transport = quelm_schema::transport;

struct Decoded {
  uint32_t stream_id;
  uint32_t seq;
  int64_t ts_ns;
  std::string payload;
  bool operator==(const Decoded&) const = default;
};

void OnFrame(void* ctx, const crd_message* m) {
  static_cast<std::vector<Decoded>*>(ctx)->push_back(
      {m->stream_id, m->seq, crd_ts_ns(m),
       std::string(reinterpret_cast<const char*>(m->payload), m->payload_len)});
}

constexpr size_t kSmallCap = CRD_FRAME_MAX(16);

struct Run {
  std::vector<Decoded> frames;
  std::vector<uint8_t> buf;
  crd_decoder d;
  explicit Run(size_t cap) : buf(cap) {
    crd_decoder_init(&d, buf.data(), cap, OnFrame, nullptr, &frames);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> rx(data, data + size);
  transport::FrameScan scan;
  std::vector<Decoded> host;
  for (const auto& m : transport::ExtractFrames(rx, &scan)) {
    host.push_back({m.stream_id, m.seq, quelm_schema::TimestampNs(m.timestamp),
                    std::string(m.payload.view())});
  }

  // A buffer as large as the input holds every frame in it.
  const size_t cap = size < CRD_FRAME_MIN ? CRD_FRAME_MIN : size;
  Run whole(cap), bytewise(cap), pieces(cap), small(kSmallCap);
  crd_decoder_feed(&whole.d, data, size);
  crd_decoder_feed(&small.d, data, size);
  for (size_t i = 0; i < size; ++i) crd_decoder_byte(&bytewise.d, data[i]);
  for (size_t at = 0, k = 0; at < size; ++k) {
    const size_t n = std::min<size_t>(size - at, 1 + data[k % size] % 300);
    crd_decoder_feed(&pieces.d, data + at, n);
    at += n;
  }

  for (Run* run : {&whole, &bytewise, &pieces}) {
    Check(run->frames == host, "device frames == host frames");
    Check(crd_decoder_damaged(&run->d) == scan.damaged,
          "device damaged == host damaged");
    Check(run->d.dropped[CRD_DROP_OVERSIZED] == 0, "no oversized frame");
    Check(run->d.frames == host.size(), "frames counted");
  }

  // Every frame found, encoded again by both encoders, decodes to itself.
  for (const Decoded& f : host) {
    crd_message m{f.stream_id, 0, 0, 0, nullptr, f.payload.size()};
    m.seq = f.seq;
    crd_set_ts_ns(&m, f.ts_ns);
    m.payload = reinterpret_cast<const uint8_t*>(f.payload.data());
    std::vector<uint8_t> wire(CRD_WIRE_MAX(f.payload.size()));
    const size_t n = crd_encode(&m, wire.data(), wire.size());
    Check(n != 0, "crd_encode fits CRD_WIRE_MAX");
    std::string streamed;
    crd_encoder e;
    crd_encoder_init(
        &e,
        [](void* ctx, const uint8_t* data, size_t len) {
          static_cast<std::string*>(ctx)->append(
              reinterpret_cast<const char*>(data), len);
          return 1;
        },
        &streamed);
    Check(crd_encoder_send(&e, &m) == 1, "encoder_send");
    Check(streamed == std::string(reinterpret_cast<const char*>(wire.data()), n),
          "both encoders write the same bytes");
    Run again(CRD_FRAME_MAX(f.payload.size()));
    crd_decoder_feed(&again.d, wire.data(), n);
    Check(again.frames.size() == 1 && again.frames[0] == f, "round trip");
  }

  // Each non-empty segment gives one event in either decoder; the small one
  // also counts an unterminated tail once it outgrows its buffer.
  const uint32_t events_small = small.d.frames + crd_decoder_damaged(&small.d) +
                                small.d.dropped[CRD_DROP_OVERSIZED];
  const uint32_t events_whole = whole.d.frames + crd_decoder_damaged(&whole.d);
  const bool open_tail = size != 0 && data[size - 1] != 0;
  Check(events_small == events_whole ||
            (open_tail && events_small == events_whole + 1),
        "one event per segment in both");
  size_t next = 0;
  for (const Decoded& f : small.frames) {
    while (next < host.size() && !(host[next] == f)) ++next;
    Check(next < host.size(), "small-buffer frames are host frames, in order");
    ++next;
  }
  return 0;
}
