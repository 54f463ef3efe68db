// A fixed amount of codec work, for counting its instructions under
// callgrind (bench/instr_count.py drives it):
//
//   instr_count extract SIZE N   N frames of SIZE-byte payloads received in
//                                4096-byte reads through a ReceiveAssembler,
//                                as the endpoint's loop receives them, and
//                                the messages dropped
//   instr_count encode SIZE N    EncodeFramed of N messages, each result
//                                dropped
//   instr_count shared SIZE N    EncodeFramedShared of N messages (what Send
//                                caches and queues), each result dropped
//
// Only the functions named Measured* do the work to be counted; the inputs
// are made before and checked after them, so `--toggle-collect=*Measured*`
// leaves them out. Nothing in the measured work reads a clock or draws a
// random number: the same arguments give the same count on every run, and
// the difference between N and 2N frames is N frames' worth, free of
// one-time costs (first calls, growing the buffers).
#include <alloca.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/transport/receive_assembler.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/message.h"
#include "quelm_schema/wire/shared_bytes.h"

namespace {

using quelm_schema::transport::EncodeFramed;
using quelm_schema::transport::EncodeFramedShared;
using quelm_schema::transport::ReceiveAssembler;
namespace wire = quelm_schema::wire;

// The endpoint's read size and its default frame bound.
constexpr size_t kReadBytes = 4096;
constexpr size_t kMaxFrameBytes = size_t{17} << 20;

// Frame i of a busy stream: header fields as a live sender writes them (the
// varints keep their lengths over the run), and payload bytes from a fixed
// generator, zeros among them as in real data.
wire::Message SampleMessage(size_t payload_size, uint32_t index) {
  wire::Message msg;
  msg.stream_id = 7;
  msg.seq = 100000 + index;
  msg.timestamp = {1700000000, static_cast<int32_t>(123456789 + index)};
  std::string payload(payload_size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull * (index + 1);
  for (char& c : payload) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  msg.payload = std::move(payload);
  return msg;
}

std::vector<wire::Message> SampleMessages(size_t payload_size, size_t n) {
  std::vector<wire::Message> msgs;
  msgs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    msgs.push_back(SampleMessage(payload_size, static_cast<uint32_t>(i)));
  }
  return msgs;
}

[[gnu::noinline]] size_t MeasuredExtract(const std::vector<uint8_t>& stream,
                                         size_t* payload_bytes) {
  ReceiveAssembler rx(kMaxFrameBytes);
  size_t frames = 0;
  for (size_t off = 0; off < stream.size(); off += kReadBytes) {
    const size_t n = std::min(kReadBytes, stream.size() - off);
    for (const wire::Message& msg : rx.Take(stream.data() + off, n)) {
      ++frames;
      *payload_bytes += msg.payload.size();
    }
  }
  return frames;
}

[[gnu::noinline]] size_t MeasuredEncode(
    const std::vector<wire::Message>& msgs) {
  size_t bytes = 0;
  for (const wire::Message& msg : msgs) bytes += EncodeFramed(msg).size();
  return bytes;
}

[[gnu::noinline]] size_t MeasuredShared(
    const std::vector<wire::Message>& msgs) {
  size_t bytes = 0;
  for (const wire::Message& msg : msgs) {
    bytes += EncodeFramedShared(msg).size();
  }
  return bytes;
}

// One line for the driver: the work and the bytes it covered. Frame bytes
// are the frames before stuffing (length byte, header, payload, CRC),
// stream bytes the same frames stuffed and delimited.
void Report(std::string_view work, size_t payload_size, size_t frames,
            size_t frame_bytes, size_t stream_bytes) {
  std::printf(
      "{\"work\": \"%.*s\", \"size\": %zu, \"frames\": %zu, "
      "\"frame_bytes\": %zu, \"stream_bytes\": %zu}\n",
      static_cast<int>(work.size()), work.data(), payload_size, frames,
      frame_bytes, stream_bytes);
}

int Extract(size_t payload_size, size_t n) {
  // One message at a time: each is freed before the next is made, so the
  // measured work does not meet N freed blocks in the allocator's bins (the
  // first large request would spend time proportional to N merging them).
  std::vector<uint8_t> stream;
  size_t frame_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const wire::Message msg =
        SampleMessage(payload_size, static_cast<uint32_t>(i));
    frame_bytes += wire::EncodeFrame(msg).size();
    const std::vector<uint8_t> framed = EncodeFramed(msg);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  size_t payload_bytes = 0;
  const size_t frames = MeasuredExtract(stream, &payload_bytes);
  Report("extract", payload_size, frames, frame_bytes, stream.size());
  return frames == n && payload_bytes == n * payload_size ? 0 : 1;
}

int Encode(size_t payload_size, size_t n, bool shared) {
  const std::vector<wire::Message> msgs = SampleMessages(payload_size, n);
  size_t expected = 0;
  size_t frame_bytes = 0;
  for (const wire::Message& msg : msgs) {
    expected += EncodeFramed(msg).size();
    frame_bytes += wire::EncodeFrame(msg).size();
  }
  const size_t bytes = shared ? MeasuredShared(msgs) : MeasuredEncode(msgs);
  Report(shared ? "shared" : "encode", payload_size, n, frame_bytes, bytes);
  return bytes == expected ? 0 : 1;
}

[[gnu::noinline]] int Run(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: instr_count extract|encode|shared SIZE N\n");
    return 2;
  }
  const std::string_view work = argv[1];
  const size_t size = std::strtoull(argv[2], nullptr, 10);
  const size_t n = std::strtoull(argv[3], nullptr, 10);
  if (work == "extract") return Extract(size, n);
  if (work == "encode") return Encode(size, n, /*shared=*/false);
  if (work == "shared") return Encode(size, n, /*shared=*/true);
  std::fprintf(stderr, "unknown work %s\n", argv[1]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The stack starts below the environment and the program's path, so its
  // alignment varies with them, and glibc's memchr and memcpy take more or
  // fewer steps on a buffer by its alignment (the encoders build frames on
  // the stack). Padding the stack to the same offset within a page makes
  // the count the same from any directory and environment.
  char here;
  const size_t offset = reinterpret_cast<uintptr_t>(&here) % 4096;
  volatile char* const pad = static_cast<char*>(alloca(offset + 64));
  pad[0] = 0;
  return Run(argc, argv);
}
