// Helpers for endpoint tests over real descriptors: waiting for conditions
// with deadlines, messages and their stream bytes, a peer that reads and
// decodes raw stream bytes, a socket pair, a collector of what an endpoint
// delivers, pseudo-terminals and the threads of this process.
#ifndef QUELM_SCHEMA_TESTS_CPP_SUPPORT_ENDPOINT_H_
#define QUELM_SCHEMA_TESTS_CPP_SUPPORT_ENDPOINT_H_

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/endpoint.h"
#include "quelm_schema/transport/endpoint_hooks.h"
#include "quelm_schema/transport/framed_fd.h"
#include "quelm_schema/transport/framing.h"
#include "quelm_schema/transport/link.h"
#include "quelm_schema/wire/codec/cobs.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport::testing {

using Clock = std::chrono::steady_clock;

// Generous: only reached when something is broken, and sanitizer builds on a
// shared machine are slow.
inline constexpr std::chrono::seconds kWait{20};

// Polls `done` until it returns true or `timeout` passes; yields between
// checks. Returns the last result.
inline bool WaitUntil(const std::function<bool()>& done,
                      Clock::duration timeout = kWait) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
    ::poll(nullptr, 0, 1);  // back off: a millisecond between checks
  }
  return true;
}

inline wire::Message MakeMessage(uint32_t stream_id, uint32_t seq,
                                 std::string payload = {}) {
  wire::Message msg;
  msg.stream_id = stream_id;
  msg.seq = seq;
  msg.payload = wire::Payload(std::move(payload));
  return msg;
}

inline wire::Message MakeBulk(uint32_t stream_id, uint32_t seq,
                              std::string payload, bool keyframe) {
  wire::Message msg = MakeMessage(stream_id, seq, std::move(payload));
  msg.bulk = true;
  msg.keyframe = keyframe;
  return msg;
}

// The stream bytes of `msg` as the endpoint writes them.
inline std::vector<uint8_t> StreamBytes(const wire::Message& msg) {
  return EncodeFramed(msg);
}

// One segment between delimiters as seen by the peer.
struct PeerFrame {
  bool ok = false;  // COBS and frame decoding both succeeded
  wire::Message msg;
};

// Reads raw bytes from a peer descriptor and splits them into frames,
// checking each strictly (a cut or interleaved frame shows up as !ok).
class PeerReader {
 public:
  // `max_read` limits each read, so that frames arrive cut at arbitrary
  // points.
  explicit PeerReader(int fd, size_t max_read = 65536)
      : fd_(fd), max_read_(max_read) {}

  // Reads until at least `count` frames have arrived in total, or the
  // deadline passes. Returns whether the count was reached.
  bool ReadFrames(size_t count, Clock::duration timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    while (frames_.size() < count) {
      if (!ReadOnce(deadline)) return false;
    }
    return true;
  }

  // Reads whatever arrives until `done` holds or the deadline passes.
  bool ReadUntil(const std::function<bool()>& done,
                 Clock::duration timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (!ReadOnce(deadline)) return false;
    }
    return true;
  }

  // Reads everything available now without waiting; false on end of stream.
  bool ReadAvailable() {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n > 0) {
        Consume(buf, static_cast<size_t>(n));
        continue;
      }
      return !(n == 0);
    }
  }

  const std::vector<PeerFrame>& frames() const { return frames_; }
  size_t raw_bytes() const { return raw_bytes_; }
  size_t partial_bytes() const { return partial_.size(); }

 private:
  bool ReadOnce(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buf[65536];
    const ssize_t n = ::read(fd_, buf, std::min(sizeof(buf), max_read_));
    if (n == 0) return false;  // end of stream
    if (n > 0) Consume(buf, static_cast<size_t>(n));
    return true;
  }

  void Consume(const uint8_t* data, size_t n) {
    raw_bytes_ += n;
    for (size_t i = 0; i < n; ++i) {
      if (data[i] != 0) {
        partial_.push_back(data[i]);
        continue;
      }
      if (partial_.empty()) continue;
      PeerFrame frame;
      std::vector<uint8_t> decoded;
      const std::string_view seg(reinterpret_cast<const char*>(partial_.data()),
                                 partial_.size());
      if (wire::CobsDecode(seg, &decoded)) {
        frame.ok = wire::DecodeFrame(
                       std::string_view(
                           reinterpret_cast<const char*>(decoded.data()),
                           decoded.size()),
                       &frame.msg) == wire::FrameStatus::kOk;
      }
      frames_.push_back(std::move(frame));
      partial_.clear();
    }
  }

  int fd_;
  size_t max_read_;
  std::vector<uint8_t> partial_;
  std::vector<PeerFrame> frames_;
  size_t raw_bytes_ = 0;
};

// Writes all of `bytes` to a (possibly non-blocking) descriptor, waiting for
// room with poll. Returns false on error or timeout.
inline bool WriteAll(int fd, const uint8_t* data, size_t n,
                     Clock::duration timeout = kWait) {
  const auto deadline = Clock::now() + timeout;
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  return true;
}

inline bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
}

// Fills a non-blocking descriptor until the kernel takes no more; returns the
// number of bytes written.
inline size_t FillUntilFull(int fd) {
  static const std::vector<uint8_t> junk(65536, 0x55);
  size_t total = 0;
  for (;;) {
    const ssize_t w = ::write(fd, junk.data(), junk.size());
    if (w <= 0) return total;
    total += static_cast<size_t>(w);
  }
}

// A connected pair of local stream sockets: the endpoint is given
// `endpoint_fd` (and closes it), the test keeps `peer_fd`, closed here.
struct SocketPair {
  int endpoint_fd = -1;
  int peer_fd = -1;
  SocketPair() { std::tie(endpoint_fd, peer_fd) = MakeFdPair(); }
  ~SocketPair() {
    if (peer_fd >= 0) ::close(peer_fd);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// Collects what an endpoint reports from its I/O thread: decoded messages
// (one at a time or in batches) and closed reports.
class InboundCollector {
 public:
  Endpoint::InboundFn inbound() {
    return [this](wire::Message msg, Endpoint*) {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back(std::move(msg));
      cv_.notify_all();
    };
  }
  FramedFdEndpoint::InboundBatchFn inbound_batch() {
    return [this](std::vector<wire::Message>&& batch, Endpoint*) {
      std::lock_guard<std::mutex> lock(mu_);
      batch_sizes_.push_back(batch.size());
      for (wire::Message& msg : batch) messages_.push_back(std::move(msg));
      cv_.notify_all();
    };
  }
  Endpoint::ClosedFn closed() {
    return [this](Endpoint*) { closed_.fetch_add(1); };
  }

  bool WaitForMessages(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, Clock::now() + kWait,
                          [&] { return messages_.size() >= count; });
  }
  // Waits until a message numbered `seq` has arrived.
  bool WaitForSeq(uint32_t seq) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, Clock::now() + kWait, [&] {
      return std::any_of(
          messages_.begin(), messages_.end(),
          [&](const wire::Message& msg) { return msg.seq == seq; });
    });
  }
  std::vector<wire::Message> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  std::vector<size_t> batch_sizes() {
    std::lock_guard<std::mutex> lock(mu_);
    return batch_sizes_;
  }
  int closed_count() const { return closed_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<wire::Message> messages_;  // guarded by mu_
  std::vector<size_t> batch_sizes_;      // guarded by mu_
  std::atomic<int> closed_{0};
};

// A clock the test sets, given to an endpoint through its options
// (With): the loop's health check and reopen policy, and Send's
// keyframes-only deadline and stream spacing, all see the time last set,
// so intervals of seconds pass at once. It also watches the loop's passes.
// Only the time is replaced: the loop and every rule are the real ones.
// Must outlive the endpoint it is given to.
class TestClock : public transport::EndpointClock,
                  public transport::PassObserver {
 public:
  // Where the clock starts: any time far from zero will do.
  static constexpr int64_t kStartNs = int64_t{1000} * 1000000000;

  // `options` with this clock and this observer.
  transport::FramedFdOptions With(transport::FramedFdOptions options) {
    options.clock = this;
    options.pass_observer = this;
    return options;
  }

  // Sets the time every later pass sees, then waits until a pass has
  // finished its reopen policy at that time.
  // REQUIRES: the endpoint was started; now_ns is not below any time set
  // before.
  bool PassAt(int64_t now_ns) {
    SetNowNs(now_ns);
    return WaitUntil([&] { return ended_ns_.load() == now_ns; });
  }
  // Sets the time every later pass (and Send) sees, without waiting.
  // REQUIRES: while the loop runs, now_ns is not below any time set before.
  void SetNowNs(int64_t now_ns) { now_ns_.store(now_ns); }
  int64_t now_ns() const { return now_ns_.load(); }
  // Waits until `count` more passes have finished.
  bool WaitPasses(int count) {
    const int target = passes_.load() + count;
    return WaitUntil([&] { return passes_.load() >= target; });
  }

  int64_t NowNs() const override { return now_ns_.load(); }
  void AfterPass(int64_t now_ns) override {
    ended_ns_.store(now_ns);
    passes_.fetch_add(1);
  }

 private:
  std::atomic<int64_t> now_ns_{kStartNs};
  std::atomic<int64_t> ended_ns_{0};
  std::atomic<int> passes_{0};
};

// An endpoint of class Base (FramedFdEndpoint, SerialEndpoint) on its own
// TestClock: the arguments are Base's, and the FramedFdOptions among them
// get the clock. The clock is made before the endpoint and goes after it.
template <class Base>
class TestClockEndpoint : public TestClock, public Base {
 public:
  // Only the TestClock base is complete while Base is being made: the
  // options are rewritten through it, not through this class.
  template <class... Args>
  explicit TestClockEndpoint(Args&&... args)
      : Base(WithClock(static_cast<TestClock*>(this),
                       std::forward<Args>(args))...) {
    static_assert(
        (std::is_same_v<std::decay_t<Args>, transport::FramedFdOptions> ||
         ...),
        "give the options (FramedFdOptions{}) so that the clock goes in");
  }

 private:
  static transport::FramedFdOptions WithClock(
      TestClock* clock, transport::FramedFdOptions options) {
    return clock->With(options);
  }
  template <class T>
  static T&& WithClock(TestClock*, T&& arg) {
    return std::forward<T>(arg);
  }
};

// A pseudo-terminal: `master` for the peer; the endpoint side opens the
// terminal at `slave_path` (raw, non-blocking) through OpenSerialFd.
struct Pty {
  int master = -1;
  std::string slave_path;

  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return;
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    char name[128];
    if (::ptsname_r(master, name, sizeof(name)) != 0) return;
    slave_path = name;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return master >= 0 && !slave_path.empty(); }
};

// Thread ids of this process whose name is `name`.
inline std::vector<int> ThreadsNamed(const std::string& name) {
  std::vector<int> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) tids.push_back(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  return tids;
}

inline size_t ThreadCount() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace quelm_schema::transport::testing

#endif  // QUELM_SCHEMA_TESTS_CPP_SUPPORT_ENDPOINT_H_
