// Fuzz target for an endpoint's receive path: the reads, the receive buffer
// with its bound and resynchronisation, and the hand-over of decoded batches.
//
// That logic lives in FramedFdEndpoint's private ReadInbound, so the target
// drives a real endpoint on one end of a socket pair, writes the input to the
// other end in chunks whose sizes come from the input, and collects the
// batches the endpoint hands over. Each chunk is written only after the
// endpoint has read everything before it, so chunk boundaries are read
// boundaries too (a chunk larger than one read is split further by the
// endpoint). Closing the peer's side ends the stream; the endpoint, on a
// fixed link, then reports closed.
//
// Input: byte 0 holds the number of chunk sizes (low three bits, plus one)
// and, when it is 0xFF, asks for a run of non-zero bytes longer than the
// receive buffer's bound, inserted at a place chosen by byte 1. Then come the
// chunk sizes (each times 24 bytes, so chunks cross the 4096-byte read; 0
// means "the rest"), then the stream.
//
// Checked: the messages delivered equal an independent walk over the
// delimited segments (COBS, bytewise CRC, frame decode), minus segments
// longer than the bound (max_frame_bytes) and the unterminated tail; no delivered frame fails
// its CRC; the receive buffer never holds more than the bound; the endpoint
// reports the end of stream exactly once. Crashes, leaks and undefined
// behaviour are caught by the sanitizers of the fuzz build.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "quelm_schema/transport/framed_fd.h"
#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/write_policy.h"
#include "quelm_schema/wire/codec/cobs.h"
#include "quelm_schema/wire/codec/crc16.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/codec/frame_format.h"
#include "quelm_schema/wire/message.h"
#include "fuzz_check.h"

namespace {

namespace wire = quelm_schema::wire;
using quelm_schema::transport::FramedFdEndpoint;
using quelm_schema::transport::PassObserver;
using quelm_schema::transport::WritePolicy;
using Clock = std::chrono::steady_clock;

// The endpoint's frame bound, set small so that runs past it stay cheap.
constexpr size_t kRxBound = size_t{64} << 10;
// Only hit when the endpoint is broken: a healthy one reads a chunk within
// milliseconds.
constexpr auto kWait = std::chrono::seconds(20);

// Records, on an endpoint's I/O thread after every pass, the largest
// receive buffer it has held.
class RxHighWater : public PassObserver {
 public:
  void Watch(const FramedFdEndpoint* ep) { ep_ = ep; }
  size_t max_rx_bytes() const { return max_rx_bytes_.load(); }
  void AfterPass(int64_t) override {
    const size_t n = ep_->rx_buffered_bytes();
    if (n > max_rx_bytes_.load()) max_rx_bytes_.store(n);
  }

 private:
  const FramedFdEndpoint* ep_ = nullptr;
  std::atomic<size_t> max_rx_bytes_{0};
};

// An endpoint on a fixed link with its high-water mark, made before it and
// gone after it.
class ProbeEndpoint : public RxHighWater, public FramedFdEndpoint {
 public:
  explicit ProbeEndpoint(int fd)
      : FramedFdEndpoint(fd, WritePolicy::drop_oldest(64),
                         Options{.max_frame_bytes = kRxBound,
                                 .pass_observer = this}) {
    Watch(this);
  }
};

struct Inbound {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<wire::Message> messages;  // guarded by mu
  int closed_reports = 0;               // guarded by mu
};

bool SameWireFields(const wire::Message& a, const wire::Message& b) {
  return a.stream_id == b.stream_id && a.seq == b.seq &&
         a.timestamp.seconds == b.timestamp.seconds &&
         a.timestamp.nanos == b.timestamp.nanos &&
         a.payload.view() == b.payload.view();
}

// What the endpoint must deliver for `stream`, worked out segment by segment
// with the bytewise CRC.
std::vector<wire::Message> Expected(const std::vector<uint8_t>& stream) {
  std::vector<wire::Message> out;
  size_t start = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] != wire::kFrameDelimiter) continue;
    const size_t len = i - start;
    const uint8_t* seg = stream.data() + start;
    start = i + 1;
    if (len == 0 || len > kRxBound) continue;  // empty, or past the bound
    std::vector<uint8_t> frame;
    if (!wire::CobsDecode(
            std::string_view(reinterpret_cast<const char*>(seg), len), &frame) ||
        frame.size() < wire::kMinFrameSize) {
      continue;
    }
    const size_t n = frame.size();
    const uint16_t stored =
        static_cast<uint16_t>(frame[n - 2] | (frame[n - 1] << 8));
    wire::Message msg;
    if (wire::DecodeFrame(
            std::string_view(reinterpret_cast<const char*>(frame.data()), n),
            &msg) != wire::FrameStatus::kOk) {
      continue;
    }
    Check(wire::Crc16Bytewise(frame.data(), n - 2) == stored,
          "frame decoded although its CRC does not match");
    out.push_back(std::move(msg));
  }
  return out;
}

// Bytes the endpoint has not read yet.
int Unread(int fd) {
  int n = 0;
  Check(::ioctl(fd, FIONREAD, &n) == 0, "FIONREAD failed");
  return n;
}

// Writes one chunk to the peer end, then waits until the endpoint has read
// all of it.
void WriteChunk(int peer_fd, int endpoint_fd, const uint8_t* data, size_t n) {
  const auto deadline = Clock::now() + kWait;
  while (n > 0) {
    const ssize_t w = ::send(peer_fd, data, n, MSG_NOSIGNAL);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    Check(w < 0 && (errno == EAGAIN || errno == EINTR), "peer write failed");
    Check(Clock::now() < deadline, "endpoint stopped reading");
    pollfd p{peer_fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  while (Unread(endpoint_fd) > 0) {
    Check(Clock::now() < deadline, "endpoint stopped reading");
    ::poll(nullptr, 0, 0);
  }
}

// `stream` is written in chunks of the sizes in `sizes`, except that the
// bytes [run_begin, run_end) go out in one piece (a long run of one byte
// value gains nothing from finer chunks, and is costly with them).
void RunStream(const std::vector<uint8_t>& stream, const uint8_t* sizes,
               size_t size_count, size_t run_begin, size_t run_end) {
  const auto [endpoint_fd, peer_fd] = quelm_schema::transport::MakeFdPair();
  Check(endpoint_fd >= 0 && peer_fd >= 0, "socket pair");
  Inbound inbound;
  {
    ProbeEndpoint endpoint(endpoint_fd);
    // Batched delivery, one call per read, as the Python Reader uses it.
    endpoint.StartBatched(
        [&inbound](std::vector<wire::Message>&& batch,
                   quelm_schema::transport::Endpoint*) {
          Check(!batch.empty(), "empty batch delivered");
          std::lock_guard<std::mutex> lock(inbound.mu);
          for (wire::Message& msg : batch) {
            inbound.messages.push_back(std::move(msg));
          }
        },
        [&inbound](quelm_schema::transport::Endpoint*) {
          {
            std::lock_guard<std::mutex> lock(inbound.mu);
            ++inbound.closed_reports;
          }
          inbound.cv.notify_all();
        });

    size_t pos = 0;
    for (size_t k = 0; pos < stream.size(); ++k) {
      const size_t want = size_t{sizes[k % size_count]} * 24;
      const size_t limit = pos < run_begin ? run_begin : stream.size();
      size_t take = want == 0 ? limit - pos : std::min(want, limit - pos);
      if (pos == run_begin && run_end > run_begin) take = run_end - run_begin;
      WriteChunk(peer_fd, endpoint_fd, stream.data() + pos, take);
      pos += take;
    }
    // End of stream: the fixed link dies, is reported and the loop ends.
    ::shutdown(peer_fd, SHUT_WR);
    {
      std::unique_lock<std::mutex> lock(inbound.mu);
      Check(inbound.cv.wait_for(lock, kWait,
                                [&] { return inbound.closed_reports > 0; }),
            "end of stream not reported");
    }
    endpoint.Stop();
    Check(endpoint.max_rx_bytes() <= kRxBound, "receive buffer past its bound");
  }
  ::close(peer_fd);

  Check(inbound.closed_reports == 1, "closed reported more than once");
  const std::vector<wire::Message> expected = Expected(stream);
  Check(inbound.messages.size() == expected.size(), "message count differs");
  for (size_t i = 0; i < expected.size(); ++i) {
    Check(SameWireFields(inbound.messages[i], expected[i]), "message differs");
  }
}

}  // namespace

// Bad segments are reported on standard error, one line each, so libFuzzer
// is asked to discard the target's standard error. An input with the long
// run costs about a thousand loop passes (the endpoint reads 4096 bytes per
// pass), hundreds of times a short one, so the schedule is weighted by
// execution time. Flags the caller sets win.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char close_stderr[] = "-close_fd_mask=2";
  static char by_exec_time[] = "-entropic_scale_per_exec_time=1";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  for (char* flag : {close_stderr, by_exec_time}) {
    const size_t name_len = std::strchr(flag, '=') - flag + 1;
    bool given = false;
    for (int i = 1; i < *argc; ++i) {
      given = given || std::strncmp((*argv)[i], flag, name_len) == 0;
    }
    if (!given) args.push_back(flag);
  }
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool overflow = data[0] == 0xFF;
  const size_t size_count = 1 + (data[0] & 7);
  if (size < 2 + size_count) return 0;
  const uint8_t place = data[1];
  const uint8_t* sizes = data + 2;
  std::vector<uint8_t> stream(data + 2 + size_count, data + size);
  size_t run_begin = 0, run_end = 0;
  if (overflow) {
    // Well past the bound (by more than one read), so that whether the run's
    // segment is dropped does not depend on how the reads fall.
    const size_t run = kRxBound + 2 * 4096;
    run_begin = stream.size() * place / 256;
    run_end = run_begin + run;
    stream.insert(stream.begin() + static_cast<ptrdiff_t>(run_begin), run,
                  uint8_t{0x55});
  }
  RunStream(stream, sizes, size_count, run_begin, run_end);
  return 0;
}
