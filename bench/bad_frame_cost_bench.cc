// What a bad frame costs once its diagnostic line is suppressed: the frame
// decoding of ExtractFrames plus the diagnostics path, on the calling thread
// and on the diagnostics writer thread, which is why the figure is process
// CPU time and not a single thread's.
//
//   bad_frame_cost_bench            process CPU per frame: valid-only stream
//                                   beside valid and bad frames alternating
//                                   (best of interleaved rounds)
//   bad_frame_cost_bench bad N      only N bad segments past the burst, for
//                                   callgrind: the difference between runs
//                                   with N and 2N is N bad frames' worth
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/message.h"

namespace {

using quelm_schema::transport::EncodeFramed;
using quelm_schema::transport::ExtractFrames;
using quelm_schema::transport::FrameScan;
namespace wire = quelm_schema::wire;

std::vector<uint8_t> ValidFrame(uint32_t seq) {
  wire::Message msg;
  msg.stream_id = 1;
  msg.seq = seq;
  msg.payload = wire::Payload(std::string(16, 'p'));
  return EncodeFramed(msg);
}

// A segment of `len` bytes that fails COBS decoding (its first code byte
// points past its end), with its delimiter.
std::vector<uint8_t> BadSegment(size_t len) {
  std::vector<uint8_t> seg(len, 0x41);
  seg[0] = 0xFF;
  seg.push_back(0);
  return seg;
}

std::vector<uint8_t> Stream(size_t frames, bool alternate_bad) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < frames; ++i) {
    const std::vector<uint8_t> f = ValidFrame(static_cast<uint32_t>(i));
    out.insert(out.end(), f.begin(), f.end());
    if (alternate_bad) {
      const std::vector<uint8_t> b = BadSegment(f.size() - 1 - i % 3);
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  return out;
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Feeds `stream` in 4 KiB reads, as the endpoint's loop does; returns the
// frames delivered.
size_t Feed(const std::vector<uint8_t>& stream, FrameScan* scan) {
  constexpr size_t kRead = 4096;
  std::vector<uint8_t> rx_buf;
  size_t frames = 0;
  for (size_t off = 0; off < stream.size(); off += kRead) {
    const size_t n = std::min(kRead, stream.size() - off);
    rx_buf.insert(rx_buf.end(), stream.begin() + off, stream.begin() + off + n);
    frames += ExtractFrames(rx_buf, scan).size();
  }
  return frames;
}

void WarmPastBurst() {
  std::vector<uint8_t> buf;
  for (int i = 0; i < 100; ++i) {
    const std::vector<uint8_t> b = BadSegment(20 + i % 7);
    buf.insert(buf.end(), b.begin(), b.end());
  }
  FrameScan scan;
  (void)ExtractFrames(buf, &scan);
}

int BadOnly(size_t n) {
  WarmPastBurst();
  // Built in place, so that the difference between two runs is ExtractFrames
  // and the diagnostics path, not this loop.
  std::vector<uint8_t> buf(n * 28, 0x41);
  for (size_t i = 0; i < n; ++i) {
    buf[i * 28] = 0xFF;
    buf[i * 28 + 27] = 0;
  }
  FrameScan scan;
  (void)ExtractFrames(buf, &scan);
  std::printf("bad segments %zu, damaged %zu\n", n,
              static_cast<size_t>(scan.damaged));
  return scan.damaged == n ? 0 : 1;
}

int SideBySide() {
  constexpr size_t kFrames = 200000;
  constexpr int kRounds = 7;
  const std::vector<uint8_t> valid = Stream(kFrames, false);
  const std::vector<uint8_t> mixed = Stream(kFrames, true);
  WarmPastBurst();
  double best_valid = 1e9;
  double best_mixed = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool alternate : {false, true}) {
      FrameScan scan;
      const double t0 = ProcessCpuSeconds();
      const size_t got = Feed(alternate ? mixed : valid, &scan);
      const double per_frame = (ProcessCpuSeconds() - t0) / kFrames;
      if (got != kFrames || scan.damaged != (alternate ? kFrames : 0)) {
        std::fprintf(stderr, "frames lost\n");
        return 1;
      }
      double& best = alternate ? best_mixed : best_valid;
      best = std::min(best, per_frame);
    }
  }
  std::printf("process CPU per valid frame (best of %d rounds):\n", kRounds);
  std::printf("  valid only            %8.1f ns\n", best_valid * 1e9);
  std::printf("  valid and bad, alt.   %8.1f ns  (ratio %.2f)\n",
              best_mixed * 1e9, best_mixed / best_valid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "bad") == 0) {
    return BadOnly(static_cast<size_t>(std::strtoull(argv[2], nullptr, 10)));
  }
  return SideBySide();
}
