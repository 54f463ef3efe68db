// Receiving one large frame in 4 KiB reads, as the endpoint's loop does: the
// delimiter search either starts over at the front of the receive buffer on
// every read (the quadratic way) or resumes where the previous search
// stopped (FrameScan). Both run here side by side; bytes/s counts the
// frame's stream bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/message.h"

namespace {

using quelm_schema::transport::EncodeFramed;
using quelm_schema::transport::ExtractFrames;
using quelm_schema::transport::FrameScan;
namespace wire = quelm_schema::wire;

constexpr size_t kReadBytes = 4096;

std::vector<uint8_t> LargeFrame(size_t payload_bytes) {
  wire::Message msg;
  msg.stream_id = 1;
  msg.seq = 1;
  msg.payload = wire::Payload(std::string(payload_bytes, 'p'));
  return EncodeFramed(msg);
}

template <bool kResume>
void BM_LargeFrameInReads(benchmark::State& state) {
  const std::vector<uint8_t> stream =
      LargeFrame(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> rx_buf;
  for (auto _ : state) {
    rx_buf.clear();
    FrameScan scan;
    size_t frames = 0;
    for (size_t off = 0; off < stream.size(); off += kReadBytes) {
      const size_t n = std::min(kReadBytes, stream.size() - off);
      rx_buf.insert(rx_buf.end(), stream.begin() + off,
                    stream.begin() + off + n);
      frames += kResume ? ExtractFrames(rx_buf, &scan).size()
                        : ExtractFrames(rx_buf).size();
    }
    if (frames != 1) state.SkipWithError("frame lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(stream.size()));
}

BENCHMARK(BM_LargeFrameInReads<false>)
    ->Name("LargeFrameIn4KiBReads/rescan")
    ->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeFrameInReads<true>)
    ->Name("LargeFrameIn4KiBReads/resumed")
    ->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
