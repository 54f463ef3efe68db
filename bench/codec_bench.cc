// Throughput of the wire codec at typical payload sizes. Bytes/s counts the
// input of each operation (stream bytes for ExtractFrames); frames/s counts
// one frame per encoded or decoded message.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/codec/cobs.h"
#include "quelm_schema/wire/codec/crc16.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/message.h"

namespace {

using quelm_schema::transport::EncodeFramed;
using quelm_schema::transport::ExtractFrames;
namespace wire = quelm_schema::wire;

// Bytes of decoded stream per ExtractFrames call: large enough to hold
// thousands of small frames, small enough to stay in L2 like a fresh read.
constexpr size_t kStreamBytes = 256 * 1024;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

wire::Message SampleMessage(size_t payload_size, uint32_t index) {
  wire::Message msg;
  msg.stream_id = 7;
  msg.seq = 100000 + index;
  msg.timestamp = {1700000000, static_cast<int32_t>(123456789 + index)};
  msg.payload = RandomBytes(payload_size, index);
  return msg;
}

void SetRates(benchmark::State& state, size_t bytes_per_iteration,
              size_t frames_per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes_per_iteration));
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) *
          static_cast<double>(frames_per_iteration),
      benchmark::Counter::kIsRate);
}

void BM_Crc16(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::Crc16(data.data(), data.size()));
  }
  SetRates(state, data.size(), 1);
}

void BM_Crc16Bytewise(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::Crc16Bytewise(data.data(), data.size()));
  }
  SetRates(state, data.size(), 1);
}

void BM_CobsEncode(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)), 2);
  for (auto _ : state) {
    std::vector<uint8_t> encoded = wire::CobsEncode(data);
    benchmark::DoNotOptimize(encoded.data());
  }
  SetRates(state, data.size(), 1);
}

void BM_CobsDecode(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)), 3);
  const std::vector<uint8_t> encoded = wire::CobsEncode(data);
  const std::string_view view(reinterpret_cast<const char*>(encoded.data()),
                              encoded.size());
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(wire::CobsDecode(view, &out));
    benchmark::DoNotOptimize(out.data());
  }
  SetRates(state, encoded.size(), 1);
}

void BM_EncodeFramed(benchmark::State& state) {
  const wire::Message msg =
      SampleMessage(static_cast<size_t>(state.range(0)), 4);
  size_t stream_bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> framed = EncodeFramed(msg);
    stream_bytes = framed.size();
    benchmark::DoNotOptimize(framed.data());
  }
  SetRates(state, stream_bytes, 1);
}

void BM_DecodeFrame(benchmark::State& state) {
  const std::string frame = wire::EncodeFrame(
      SampleMessage(static_cast<size_t>(state.range(0)), 5));
  wire::Message msg;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::DecodeFrame(frame, &msg));
  }
  SetRates(state, frame.size(), 1);
}

void BM_ExtractFrames(benchmark::State& state) {
  const size_t payload_size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> stream;
  size_t frames = 0;
  while (stream.size() < kStreamBytes) {
    const std::vector<uint8_t> framed =
        EncodeFramed(SampleMessage(payload_size, static_cast<uint32_t>(frames)));
    stream.insert(stream.end(), framed.begin(), framed.end());
    ++frames;
  }
  std::vector<uint8_t> rx_buf;
  rx_buf.reserve(stream.size());
  for (auto _ : state) {
    state.PauseTiming();
    rx_buf.assign(stream.begin(), stream.end());
    state.ResumeTiming();
    std::vector<wire::Message> messages = ExtractFrames(rx_buf);
    if (messages.size() != frames) state.SkipWithError("lost frames");
    benchmark::DoNotOptimize(messages.data());
  }
  SetRates(state, stream.size(), frames);
}

#define PAYLOAD_SIZES Arg(16)->Arg(256)->Arg(1024)->Arg(4096)
BENCHMARK(BM_Crc16)->PAYLOAD_SIZES;
BENCHMARK(BM_Crc16Bytewise)->PAYLOAD_SIZES;
BENCHMARK(BM_CobsEncode)->PAYLOAD_SIZES;
BENCHMARK(BM_CobsDecode)->PAYLOAD_SIZES;
BENCHMARK(BM_EncodeFramed)->PAYLOAD_SIZES;
BENCHMARK(BM_DecodeFrame)->PAYLOAD_SIZES;
BENCHMARK(BM_ExtractFrames)->PAYLOAD_SIZES;
#undef PAYLOAD_SIZES

}  // namespace

BENCHMARK_MAIN();
