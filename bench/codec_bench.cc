// Throughput of the wire codec at typical payload sizes. Bytes/s counts the
// input of each operation (stream bytes for ExtractFrames); frames/s counts
// one frame per encoded or decoded message.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/codec/cobs.h"
#include "quelm_schema/wire/codec/crc16.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/codec/frame_format.h"
#include "quelm_schema/wire/codec/header_codec.h"
#include "quelm_schema/wire/message.h"

namespace {

using quelm_schema::transport::EncodeFramed;
using quelm_schema::transport::EncodeFramedShared;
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
  state.SetLabel(wire::Crc16UsesClmul() ? "clmul for >= 16 B" : "sliced");
}

// The portable table form that Crc16 falls back to, beside it in one run.
void BM_Crc16Sliced(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::Crc16Sliced(data.data(), data.size()));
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

// What Send caches per message: the frame in one shared block, beside a
// vector in a shared pointer (two allocations), the form it replaced.
wire::SharedBytes CacheAsSharedBlock(const wire::Message& msg) {
  return EncodeFramedShared(msg);
}

std::shared_ptr<const std::vector<uint8_t>> CacheAsSharedVector(
    const wire::Message& msg) {
  return std::make_shared<const std::vector<uint8_t>>(EncodeFramed(msg));
}

size_t StreamSize(const wire::SharedBytes& framed) { return framed.size(); }
size_t StreamSize(const std::shared_ptr<const std::vector<uint8_t>>& framed) {
  return framed->size();
}

template <auto Cache>
void BM_SendCache(benchmark::State& state) {
  const wire::Message msg =
      SampleMessage(static_cast<size_t>(state.range(0)), 4);
  size_t stream_bytes = 0;
  for (auto _ : state) {
    const auto framed = Cache(msg);
    stream_bytes = StreamSize(framed);
    benchmark::DoNotOptimize(framed);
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

// Headers as a busy stream carries them: one stream, seq counting up,
// nanoseconds moving; cycled so that no single input is learnt.
constexpr size_t kHeaderCount = 256;

std::vector<wire::HeaderRecord> SampleHeaders() {
  std::vector<wire::HeaderRecord> headers;
  for (uint32_t i = 0; i < kHeaderCount; ++i) {
    wire::HeaderRecord h = quelm_schema_v1_wire_Header_init_zero;
    h.stream_id = 7;
    h.seq = 100000 + i * 977;
    h.has_timestamp = true;
    h.timestamp = {1700000000 + i / 16, static_cast<int32_t>(123456789 + i * 3907)};
    headers.push_back(h);
  }
  return headers;
}

using HeaderEncoder = size_t (*)(const wire::HeaderRecord&,
                                 uint8_t (&)[wire::kMaxHeaderSize]);
using HeaderDecoder = bool (*)(std::string_view, wire::HeaderRecord*);

// Header encoding alone: the fast path against pb_encode.
void BM_EncodeHeader(benchmark::State& state, HeaderEncoder encode) {
  const std::vector<wire::HeaderRecord> headers = SampleHeaders();
  uint8_t buf[wire::kMaxHeaderSize];
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t n = encode(headers[i++ % kHeaderCount], buf);
    bytes += n;
    benchmark::DoNotOptimize(buf);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["headers/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The canonical encoding of each sample header, or, reordered, the same
// fields with the timestamp first: valid protobuf the fast path leaves to
// pb_decode.
std::vector<std::string> EncodedHeaders(bool reordered) {
  std::vector<std::string> out;
  for (const wire::HeaderRecord& h : SampleHeaders()) {
    uint8_t buf[wire::kMaxHeaderSize];
    std::string bytes(reinterpret_cast<const char*>(buf),
                      wire::EncodeHeader(h, buf));
    if (reordered) {
      const size_t ts = bytes.find('\x1A');
      bytes = bytes.substr(ts) + bytes.substr(0, ts);
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

// Header decoding alone: DecodeHeader (fast path, falling back to
// pb_decode) against pb_decode, on canonical and on reordered input.
void BM_DecodeHeader(benchmark::State& state, HeaderDecoder decode,
                     bool reordered) {
  const std::vector<std::string> inputs = EncodedHeaders(reordered);
  wire::HeaderRecord h;
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string& in = inputs[i++ % kHeaderCount];
    bytes += in.size();
    if (!decode(in, &h)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["headers/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_EncodeHeader, fast, wire::EncodeHeader);
BENCHMARK_CAPTURE(BM_EncodeHeader, nanopb, wire::EncodeHeaderNanopb);
BENCHMARK_CAPTURE(BM_DecodeHeader, fast_canonical, wire::DecodeHeader, false);
BENCHMARK_CAPTURE(BM_DecodeHeader, nanopb_canonical, wire::DecodeHeaderNanopb,
                  false);
BENCHMARK_CAPTURE(BM_DecodeHeader, fast_reordered, wire::DecodeHeader, true);
BENCHMARK_CAPTURE(BM_DecodeHeader, nanopb_reordered, wire::DecodeHeaderNanopb,
                  true);

#define PAYLOAD_SIZES Arg(16)->Arg(256)->Arg(1024)->Arg(4096)
// The CRC rows add 64 and 128 B, either side of where Crc16 starts folding
// four blocks at a time.
#define CRC_SIZES PAYLOAD_SIZES->Arg(64)->Arg(128)
BENCHMARK(BM_Crc16)->CRC_SIZES;
BENCHMARK(BM_Crc16Sliced)->CRC_SIZES;
BENCHMARK(BM_Crc16Bytewise)->CRC_SIZES;
#undef CRC_SIZES
BENCHMARK(BM_CobsEncode)->PAYLOAD_SIZES;
BENCHMARK(BM_CobsDecode)->PAYLOAD_SIZES;
BENCHMARK(BM_EncodeFramed)->PAYLOAD_SIZES;
BENCHMARK(BM_SendCache<CacheAsSharedBlock>)
    ->Name("BM_SendCacheSharedBlock")
    ->PAYLOAD_SIZES;
BENCHMARK(BM_SendCache<CacheAsSharedVector>)
    ->Name("BM_SendCacheSharedVector")
    ->PAYLOAD_SIZES;
BENCHMARK(BM_DecodeFrame)->PAYLOAD_SIZES;
BENCHMARK(BM_ExtractFrames)->PAYLOAD_SIZES;
#undef PAYLOAD_SIZES

}  // namespace

BENCHMARK_MAIN();
