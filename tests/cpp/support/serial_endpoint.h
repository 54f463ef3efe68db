// Helpers for serial endpoint tests over real pseudo-terminals: the symbolic
// link a USB device node is reached through, a factory that counts its calls,
// a USB state reader the test scripts, an endpoint whose loop sees a clock
// the test sets, and a fixture that checks no descriptor leaks.
#ifndef QUELM_SCHEMA_TESTS_CPP_SUPPORT_SERIAL_ENDPOINT_H_
#define QUELM_SCHEMA_TESTS_CPP_SUPPORT_SERIAL_ENDPOINT_H_

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/serial.h"
#include "quelm_schema/wire/message.h"
#include "support/endpoint.h"
#include "support/fd_leaks.h"

namespace quelm_schema::transport::testing {

inline constexpr int64_t kNsPerMs = 1000000;
inline constexpr int64_t kNsPerS = 1000 * kNsPerMs;
// Where the fake clock starts.
inline constexpr int64_t kFakeStartNs =
    TestClockEndpoint<SerialEndpoint>::kStartNs;

// The poll events a descriptor reports right now.
inline short ReadyEvents(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// The symbolic link through which the endpoint reaches its tty, as udev
// provides one for a USB device node. Retargeting renames a fresh link over
// the old one, so the endpoint never finds a half-made link.
class DeviceLink {
 public:
  explicit DeviceLink(std::string path) : path_(std::move(path)) {}
  ~DeviceLink() { Remove(); }
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  bool PointAt(const std::string& target) const {
    const std::string fresh = path_ + ".new";
    ::unlink(fresh.c_str());
    return ::symlink(target.c_str(), fresh.c_str()) == 0 &&
           ::rename(fresh.c_str(), path_.c_str()) == 0;
  }
  // The device node goes away. Done before a pseudo-terminal closes, so
  // that a link never names a terminal number another process may reuse.
  void Remove() const { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

// Opens `path` as the endpoint's own factory does (OpenSerialFd) and counts
// the calls. Called on the constructing thread, then on the I/O thread.
class CountingFactory {
 public:
  explicit CountingFactory(std::string path) : path_(std::move(path)) {}
  CountingFactory(const CountingFactory&) = delete;
  CountingFactory& operator=(const CountingFactory&) = delete;

  FdFactory factory() {
    return [this] {
      const int fd = OpenSerialFd(path_.c_str());
      calls_.fetch_add(1);
      return fd;
    };
  }
  int calls() const { return calls_.load(); }
  bool WaitForCalls(int count) {
    return WaitUntil([&] { return calls() >= count; });
  }

 private:
  const std::string path_;
  std::atomic<int> calls_{0};
};

// A USB state reader that answers what the test last set; counts reads.
// It can also hold the I/O thread inside a read, so that the test can queue
// a batch of output that the loop then finds all at once (rather than one
// wake-up per message).
class ScriptedUsbState {
 public:
  SerialEndpoint::UsbStateFn fn() {
    return [this] {
      reads_.fetch_add(1);
      std::unique_lock<std::mutex> lock(mu_);
      if (hold_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait_until(lock, Clock::now() + kWait, [&] { return !hold_; });
      }
      return state_;
    };
  }
  void Set(std::string state) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = std::move(state);
  }
  int reads() const { return reads_.load(); }

  // The next read waits until Release.
  void HoldNextRead() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
    held_ = false;
  }
  // Waits until a read is being held.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, Clock::now() + kWait, [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string state_;  // guarded by mu_
  bool hold_ = false;  // guarded by mu_
  bool held_ = false;  // guarded by mu_
  std::atomic<int> reads_{0};
};

// A serial endpoint on a clock the test sets, so that the watchdog's
// intervals of 10 s and more pass at once; the 200 ms spacing of USB state
// reads runs on this clock too.
using FakeClockEndpoint = TestClockEndpoint<SerialEndpoint>;

// Sends one frame out and has the peer send one in, both numbered `seq`;
// succeeds when the peer decodes the outbound frame as the last one it got
// and the endpoint delivers the inbound one.
inline ::testing::AssertionResult FramesFlowBothWays(SerialEndpoint& ep,
                                                     InboundCollector& received,
                                                     int peer_fd,
                                                     uint32_t seq) {
  ep.Send(MakeMessage(1, seq, "to the host"));
  PeerReader peer(peer_fd);
  if (!peer.ReadUntil([&] {
        return !peer.frames().empty() && peer.frames().back().msg.seq == seq;
      })) {
    return ::testing::AssertionFailure() << "outbound frame " << seq
                                         << " never reached the peer";
  }
  for (const PeerFrame& frame : peer.frames()) {
    if (!frame.ok) {
      return ::testing::AssertionFailure() << "the peer got a broken frame";
    }
  }
  if (!WriteAll(peer_fd, StreamBytes(MakeMessage(2, seq, "from the host")))) {
    return ::testing::AssertionFailure() << "peer write failed";
  }
  if (!received.WaitForSeq(seq)) {
    return ::testing::AssertionFailure() << "inbound frame " << seq
                                         << " never arrived";
  }
  return ::testing::AssertionSuccess();
}

// A temporary folder for the device link, and a check that a test leaves
// exactly the descriptors open that it found.
class SerialFixture : public quelm_schema::testing::NoFdLeakTest<> {
 protected:
  void SetUp() override {
    NoFdLeakTest::SetUp();
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "serial_test.XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    NoFdLeakTest::TearDown();
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

}  // namespace quelm_schema::transport::testing

#endif  // QUELM_SCHEMA_TESTS_CPP_SUPPORT_SERIAL_ENDPOINT_H_
