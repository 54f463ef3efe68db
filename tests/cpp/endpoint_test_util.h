// Helpers for endpoint tests over real descriptors: a peer that reads and
// decodes raw stream bytes, a capture of standard error, pseudo-terminals and
// waiting for conditions with deadlines.
#ifndef QUELM_SCHEMA_TESTS_CPP_ENDPOINT_TEST_UTIL_H_
#define QUELM_SCHEMA_TESTS_CPP_ENDPOINT_TEST_UTIL_H_

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/transport/link.h"
#include "quelm_schema/wire/codec/cobs.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/message.h"
#include "transport/diagnostics.h"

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

// Redirects standard error (descriptor 2) into a memory file for the
// lifetime of the object. The captured text is echoed to the real standard
// error on destruction when the test has failed.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = ::memfd_create("stderr_capture", MFD_CLOEXEC);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    (void)FlushDiagnostics(kWait);
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    const std::string text = Text();
    if (!text.empty() && ::testing::Test::HasFailure()) {
      (void)!::write(STDERR_FILENO, text.data(), text.size());
    }
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written so far; lines the library has queued are written out
  // first (they go through its writer thread).
  std::string Text() const {
    (void)FlushDiagnostics(kWait);
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(file_, buf, sizeof(buf), off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  // Waits until the captured text contains `needle`.
  bool WaitFor(std::string_view needle, Clock::duration timeout = kWait) {
    return WaitUntil(
        [&] { return Text().find(needle) != std::string::npos; }, timeout);
  }

  // Number of non-overlapping occurrences of `needle` so far.
  size_t Count(std::string_view needle) const {
    const std::string text = Text();
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
      ++count;
    }
    return count;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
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

#endif  // QUELM_SCHEMA_TESTS_CPP_ENDPOINT_TEST_UTIL_H_
