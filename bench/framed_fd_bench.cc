// Throughput and wake-up latency of the framed descriptor endpoint over a
// socket pair and over a pseudo-terminal, each beside the raw throughput of
// the same descriptor kind measured in the same run.
//
//   outbound: Send (control messages) -> endpoint -> peer reads the bytes
//   inbound:  peer writes the bytes -> endpoint -> on_inbound
//   raw:      a plain blocking write loop (64 KiB writes) against a plain
//             read loop (4 KiB reads, the endpoint's read size), the better
//             of blocking reads and poll-then-read
//   wake-up:  median time from Send on an idle endpoint to the first byte at
//             a peer waiting in poll
//
// Prints one table. With the argument `out16` it runs only the outbound
// socket-pair row of 16-byte messages, repeated, for a profiler to attach.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quelm_schema/transport/framed_fd.h"
#include "quelm_schema/transport/framing.h"
#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/write_policy.h"
#include "quelm_schema/wire/message.h"
#include "quelm_schema/wire/time.h"

namespace qs = quelm_schema;
namespace qt = quelm_schema::transport;

namespace {

constexpr qt::FramedFdOptions kNoStall{.stall_ns = int64_t{3600} * 1000000000};

enum class Kind { kSocketPair, kPty };
const char* KindName(Kind kind) {
  return kind == Kind::kPty ? "pty" : "socketpair";
}

// One link: `ep` for the endpoint side, `peer` for the other. For a pty the
// endpoint side is the terminal (raw mode), the peer the master.
struct Link {
  int ep = -1;
  int peer = -1;
};

Link OpenLink(Kind kind) {
  Link link;
  if (kind == Kind::kSocketPair) {
    std::tie(link.ep, link.peer) = qt::MakeFdPair();
    return link;
  }
  link.peer = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (link.peer < 0 || ::grantpt(link.peer) != 0 ||
      ::unlockpt(link.peer) != 0) {
    std::perror("pty");
    std::exit(1);
  }
  char name[128];
  ::ptsname_r(link.peer, name, sizeof(name));
  link.ep = qt::OpenSerialFd(name);
  return link;
}

void SetBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

double Seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

qs::wire::Message MakeMessage(uint32_t seq, size_t payload_bytes) {
  qs::wire::Message msg;
  msg.stream_id = 1;
  msg.seq = seq;
  msg.payload = qs::wire::Payload(std::string(payload_bytes, 'q'));
  return msg;
}

std::vector<uint8_t> EncodeStream(size_t count, size_t payload_bytes) {
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < count; ++i) {
    const auto bytes = qt::EncodeFramed(MakeMessage(i + 1, payload_bytes));
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return stream;
}

void WriteAllBlocking(int fd, const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n =
        ::write(fd, bytes.data() + off, std::min<size_t>(65536, bytes.size() - off));
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      std::perror("write");
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// Raw bytes/s in one direction of a fresh link.
double RawOnce(Kind kind, bool outbound_direction, bool with_poll,
               const std::vector<uint8_t>& stream) {
  Link link = OpenLink(kind);
  const int write_fd = outbound_direction ? link.ep : link.peer;
  const int read_fd = outbound_direction ? link.peer : link.ep;
  SetBlocking(write_fd);
  SetBlocking(read_fd);
  const int64_t t0 = qs::MonotonicNs();
  std::thread writer([&] { WriteAllBlocking(write_fd, stream); });
  std::vector<uint8_t> buf(4096);
  size_t got = 0;
  while (got < stream.size()) {
    if (with_poll) {
      pollfd p{read_fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
    }
    const ssize_t n = ::read(read_fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const int64_t t1 = qs::MonotonicNs();
  writer.join();
  ::close(link.ep);
  ::close(link.peer);
  return static_cast<double>(got) / Seconds(t1 - t0);
}

// The better of a plain blocking read loop and a poll-then-read loop (on a
// pty the blocking loop wakes for every small push and can be the slower).
double RawBytesPerSecond(Kind kind, bool outbound_direction,
                         const std::vector<uint8_t>& stream) {
  return std::max(RawOnce(kind, outbound_direction, false, stream),
                  RawOnce(kind, outbound_direction, true, stream));
}

struct Rate {
  double messages_per_s = 0;
  double bytes_per_s = 0;
  uint64_t dropped = 0;
};

Rate Outbound(Kind kind, size_t payload_bytes, size_t count) {
  Link link = OpenLink(kind);
  SetBlocking(link.peer);
  qt::FramedFdEndpoint ep(link.ep, qt::WritePolicy::drop_oldest(4096),
                          kNoStall);
  ep.Start(nullptr, nullptr);

  // The peer counts delimiters; the producer keeps at most kWindow messages
  // between Send and the peer, so that the 512-deep control outbox never
  // evicts and every message counted was admitted and written.
  constexpr size_t kWindow = 384;
  std::atomic<size_t> frames{0};
  std::atomic<int64_t> done_ns{0};
  std::atomic<size_t> bytes{0};
  std::thread peer([&] {
    std::vector<uint8_t> buf(65536);
    size_t total = 0;
    size_t seen = 0;
    while (seen < count) {
      const ssize_t n = ::read(link.peer, buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      seen += static_cast<size_t>(
          std::count(buf.begin(), buf.begin() + n, uint8_t{0}));
      frames.store(seen, std::memory_order_release);
    }
    done_ns.store(qs::MonotonicNs());
    bytes.store(total);
  });

  std::vector<qs::wire::Message> messages;
  messages.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    messages.push_back(MakeMessage(i + 1, payload_bytes));
  }
  const int64_t t0 = qs::MonotonicNs();
  for (size_t i = 0; i < count; ++i) {
    while (i - frames.load(std::memory_order_acquire) >= kWindow) {
      std::this_thread::yield();
    }
    ep.Send(messages[i]);
  }
  const uint64_t dropped = ep.dropped();
  peer.join();
  ep.Stop();
  ::close(link.peer);

  const double s = Seconds(done_ns.load() - t0);
  return {static_cast<double>(count - dropped) / s,
          static_cast<double>(bytes.load()) / s, dropped};
}

Rate Inbound(Kind kind, size_t payload_bytes, size_t count,
             const std::vector<uint8_t>& stream) {
  Link link = OpenLink(kind);
  SetBlocking(link.peer);
  qt::FramedFdEndpoint ep(link.ep, qt::WritePolicy::drop_oldest(64),
                          kNoStall);
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  int64_t done_ns = 0;
  ep.Start(
      [&](qs::wire::Message, qt::Endpoint*) {
        std::lock_guard<std::mutex> lock(mu);
        if (++received == count) {
          done_ns = qs::MonotonicNs();
          cv.notify_all();
        }
      },
      nullptr);
  const int64_t t0 = qs::MonotonicNs();
  std::thread writer([&] { WriteAllBlocking(link.peer, stream); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60),
                [&] { return received == count; });
  }
  writer.join();
  ep.Stop();
  ::close(link.peer);
  const double s = Seconds(done_ns - t0);
  (void)payload_bytes;
  return {static_cast<double>(count) / s,
          static_cast<double>(stream.size()) / s, 0};
}

// Median microseconds from Send to the first byte at a peer waiting in poll.
double WakeupMedianUs(Kind kind, int samples) {
  Link link = OpenLink(kind);
  qt::FramedFdEndpoint ep(link.ep, qt::WritePolicy::drop_oldest(64),
                          kNoStall);
  ep.Start(nullptr, nullptr);
  std::vector<double> us;
  std::vector<uint8_t> buf(4096);
  const qs::wire::Message msg = MakeMessage(1, 16);
  for (int i = 0; i < samples; ++i) {
    // Let the I/O thread settle back into its poll.
    ::usleep(300);
    const int64_t t0 = qs::MonotonicNs();
    ep.Send(msg);
    pollfd p{link.peer, POLLIN, 0};
    ::poll(&p, 1, 1000);
    const int64_t t1 = qs::MonotonicNs();
    us.push_back(static_cast<double>(t1 - t0) / 1000.0);
    // Drain the frame.
    size_t zeros = 0;
    while (zeros == 0) {
      const ssize_t n = ::read(link.peer, buf.data(), buf.size());
      if (n <= 0) {
        ::poll(&p, 1, 100);
        continue;
      }
      zeros += static_cast<size_t>(std::count(buf.begin(), buf.begin() + n, uint8_t{0}));
    }
  }
  ep.Stop();
  ::close(link.peer);
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "out16") {
    for (int round = 0; round < 5; ++round) {
      const Rate out = Outbound(Kind::kSocketPair, 16, 1000000);
      std::printf("socketpair out 16: %.0f msgs/s\n", out.messages_per_s);
    }
    return 0;
  }
  std::printf("%-10s %-8s %7s %12s %10s %10s %7s %8s\n", "link", "dir",
              "payload", "msgs/s", "MB/s", "raw MB/s", "ratio", "dropped");
  for (Kind kind : {Kind::kSocketPair, Kind::kPty}) {
    for (size_t payload : {size_t{16}, size_t{1024}}) {
      const size_t count = payload == 16 ? 1000000 : 100000;
      const std::vector<uint8_t> stream = EncodeStream(count, payload);

      const Rate out = Outbound(kind, payload, count);
      const double raw_out = RawBytesPerSecond(kind, true, stream);
      std::printf("%-10s %-8s %7zu %12.0f %10.1f %10.1f %6.0f%% %8llu\n",
                  KindName(kind), "out", payload, out.messages_per_s,
                  out.bytes_per_s / 1e6, raw_out / 1e6,
                  100.0 * out.bytes_per_s / raw_out,
                  static_cast<unsigned long long>(out.dropped));

      const Rate in = Inbound(kind, payload, count, stream);
      const double raw_in = RawBytesPerSecond(kind, false, stream);
      std::printf("%-10s %-8s %7zu %12.0f %10.1f %10.1f %6.0f%% %8s\n",
                  KindName(kind), "in", payload, in.messages_per_s,
                  in.bytes_per_s / 1e6, raw_in / 1e6,
                  100.0 * in.bytes_per_s / raw_in, "-");
    }
  }
  for (Kind kind : {Kind::kSocketPair, Kind::kPty}) {
    std::printf("wake-up median %-10s %8.1f us\n", KindName(kind),
                WakeupMedianUs(kind, 2001));
  }
  return 0;
}
