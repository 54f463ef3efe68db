// The serial endpoint against bad input: USB state readings that must never
// look like a re-enumeration, device paths that are not terminals or do not
// exist, and destruction while the I/O thread is inside the state reader.
// Every test also checks that no descriptor is left open.
#include "quelm_schema/transport/serial.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/write_policy.h"
#include "support/endpoint.h"
#include "support/serial_endpoint.h"

namespace quelm_schema::transport {
namespace {

using namespace std::string_literals;
using testing::Clock;
using testing::CountingFactory;
using testing::DeviceLink;
using testing::FakeClockEndpoint;
using testing::FramesFlowBothWays;
using testing::kFakeStartNs;
using testing::kNsPerMs;
using testing::kNsPerS;
using testing::kWait;
using testing::MakeMessage;
using testing::Pty;
using testing::InboundCollector;
using testing::ScriptedUsbState;
using testing::WaitUntil;

// --- USB state readings ------------------------------------------------------

// Readings handed to the endpoint one per state read, `step_ms` apart, while
// the tty stays healthy behind the link; `reopens` is how many times the
// endpoint must close and reopen it in response.
struct ReadingsCase {
  const char* name;
  bool has_reader;
  std::vector<std::string> readings;
  int64_t step_ms;
  int reopens;
};

void PrintTo(const ReadingsCase& c, std::ostream* os) { *os << c.name; }

class SerialReadingsTest : public testing::SerialFixture,
                           public ::testing::WithParamInterface<ReadingsCase> {
};

TEST_P(SerialReadingsTest, ReopensOnlyOnARealReenumeration) {
  const ReadingsCase& c = GetParam();
  Pty tty;
  ASSERT_TRUE(tty.ok());
  DeviceLink link(Path("ttyGS0"));
  ASSERT_TRUE(link.PointAt(tty.slave_path));
  CountingFactory opener(link.path());
  ScriptedUsbState usb;
  FakeClockEndpoint ep(opener.factory(), WritePolicy::drop_oldest(64),
                       c.has_reader ? usb.fn() : SerialEndpoint::UsbStateFn(),
                       SerialWatchdog::kDefaultBaseRetryMs, FramedFdOptions{});
  InboundCollector received;
  ep.Start(received.inbound(), nullptr);
  ASSERT_TRUE(ep.PassAt(kFakeStartNs));  // reads "" at once

  int64_t now_ns = kFakeStartNs;
  for (const std::string& reading : c.readings) {
    usb.Set(reading);
    now_ns += c.step_ms * kNsPerMs;
    ASSERT_TRUE(ep.PassAt(now_ns));
  }
  EXPECT_EQ(opener.calls(), 1 + c.reopens);
  // Read once per step, on the fake clock, however many passes ran.
  EXPECT_EQ(usb.reads(), c.has_reader ? 1 + int(c.readings.size()) : 0);
  EXPECT_TRUE(ep.link_up());
  ASSERT_TRUE(FramesFlowBothWays(ep, received, tty.master, 1));
  link.Remove();
  ep.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Readings, SerialReadingsTest,
    ::testing::Values(
        ReadingsCase{"SuspendedThenConfigured", true,
                     {"SUSPENDED", "CONFIGURED", "CONFIGURED"}, 200, 1},
        ReadingsCase{"FirstConfiguredIsNoEdge", true,
                     {"CONFIGURED", "CONFIGURED"}, 200, 0},
        ReadingsCase{"UnreadableGapIsNoEdge", true,
                     {"CONFIGURED", "", "CONFIGURED"}, 200, 0},
        ReadingsCase{"UnreadableGapKeepsTheOldState", true,
                     {"SUSPENDED", "", "CONFIGURED"}, 200, 1},
        ReadingsCase{"CarriageReturnsNeverMatch", true,
                     {"SUSPENDED\r", "CONFIGURED\r", "SUSPENDED\r",
                      "CONFIGURED\r"},
                     200, 0},
        ReadingsCase{"BinaryBytesNeverMatch", true,
                     {"SUSPENDED"s, "CONFIGURED\0"s, "\x80\xff\x01"s,
                      "\0CONFIGURED"s, "CONFIGURED\t"s, "configured"s},
                     200, 0},
        ReadingsCase{"SecondEdgeWithinTenSecondsIsLost", true,
                     {"SUSPENDED", "CONFIGURED", "SUSPENDED", "CONFIGURED",
                      "CONFIGURED"},
                     200, 1},
        ReadingsCase{"EdgesTenSecondsApart", true,
                     {"SUSPENDED", "CONFIGURED", "SUSPENDED", "CONFIGURED"},
                     5000, 2},
        // Readings set without a reader installed are never seen.
        ReadingsCase{"NoReader", false,
                     {"SUSPENDED", "CONFIGURED", "SUSPENDED", "CONFIGURED"},
                     5000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Device paths that are not terminals -------------------------------------

enum class Target { kRegularFile, kDevNull, kDirectory, kMissing };

struct PathCase {
  const char* name;
  Target target;
  bool opens;  // OpenSerialFd succeeds on it
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class SerialBadPathTest : public testing::SerialFixture,
                          public ::testing::WithParamInterface<PathCase> {};

// A path that is no terminal never opens (nothing is written into a regular
// file or /dev/null), and one that does not exist neither: Start tries once
// more, the first pass retries at once, and the watchdog then backs off
// after three failures. Nothing crashes, and sends in between stay queued
// within their bounds.
TEST_P(SerialBadPathTest, IsRetriedByTheWatchdogWithoutHarm) {
  const PathCase& c = GetParam();
  std::string target;
  switch (c.target) {
    case Target::kRegularFile:
      target = Path("plain_file");
      std::ofstream(target).flush();
      break;
    case Target::kDevNull:
      target = "/dev/null";
      break;
    case Target::kDirectory:
      target = dir_;
      break;
    case Target::kMissing:
      target = Path("no_such_device");
      break;
  }
  DeviceLink link(Path("ttyGS0"));
  ASSERT_TRUE(link.PointAt(target));
  CountingFactory opener(link.path());
  FakeClockEndpoint ep(opener.factory(), WritePolicy::drop_oldest(64),
                       SerialEndpoint::UsbStateFn(),
                       SerialWatchdog::kDefaultBaseRetryMs, FramedFdOptions{});
  EXPECT_EQ(ep.link_up(), c.opens);
  InboundCollector received;
  ep.Start(received.inbound(), nullptr);
  ep.Send(MakeMessage(1, 1, "into the void"));
  // Start tried the down link once more, and the first pass finds it down
  // and retries at once.
  ASSERT_TRUE(ep.PassAt(kFakeStartNs));
  EXPECT_EQ(opener.calls(), 3);

  int calls = 3;
  int64_t last_attempt_ns = kFakeStartNs;
  const int64_t intervals_s[] = {10, 10, c.opens ? 10 : 20};
  for (const int64_t interval_s : intervals_s) {
    ep.Send(MakeMessage(1, 2, "more"));
    const int64_t due_ns = last_attempt_ns + interval_s * kNsPerS;
    ASSERT_TRUE(ep.PassAt(due_ns - kNsPerMs));
    EXPECT_EQ(opener.calls(), calls);
    ASSERT_TRUE(ep.PassAt(due_ns));
    EXPECT_EQ(opener.calls(), ++calls);
    last_attempt_ns = due_ns;
  }
  ASSERT_TRUE(ep.WaitPasses(2));
  EXPECT_FALSE(ep.link_up());
  ep.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SerialBadPathTest,
    ::testing::Values(PathCase{"RegularFile", Target::kRegularFile, false},
                      PathCase{"DevNull", Target::kDevNull, false},
                      PathCase{"Directory", Target::kDirectory, false},
                      PathCase{"Missing", Target::kMissing, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Destruction -------------------------------------------------------------

// Holds the state reader inside its call until the test lets it go.
class ReaderGate {
 public:
  void EnterAndWait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (entered_) return;  // hold only the first call
    entered_ = true;
    cv_.notify_all();
    cv_.wait_until(lock, Clock::now() + kWait, [&] { return released_; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, Clock::now() + kWait,
                          [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// The scheduler state of a thread of this process ('S' while it sleeps, in
// a join for instance), or 0 if it cannot be read.
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size()
             ? 0
             : text[close + 2];
}

class SerialDestructionTest : public testing::SerialFixture {};

// The endpoint is destroyed while its I/O thread is inside the state reader.
// The destructor must stop (join) the thread before it releases the reader
// and the watchdog state that Tick goes on to use; the sanitizer builds see
// any use after release. The reader owns heap memory (a long string) so that
// its release is visible to them.
TEST_F(SerialDestructionTest, StopsTheIoThreadBeforeItsMembersGo) {
  Pty tty;
  ASSERT_TRUE(tty.ok());
  DeviceLink link(Path("ttyGS0"));
  ASSERT_TRUE(link.PointAt(tty.slave_path));
  ReaderGate gate;
  std::atomic<int> reads{0};
  auto ep = std::make_unique<SerialEndpoint>(
      link.path(), WritePolicy::drop_oldest(64),
      [&gate, &reads, state = std::string("NOT ATTACHED, AND A LONG ONE")] {
        reads.fetch_add(1);
        gate.EnterAndWait();
        return state;
      });
  ep->Start(nullptr, nullptr);
  ASSERT_TRUE(gate.WaitEntered());

  std::atomic<pid_t> destroyer_tid{0};
  std::thread destroyer([&] {
    destroyer_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    ep.reset();
  });
  // Let the reader go once the destroyer sleeps, that is waits for the I/O
  // thread to finish. (Should it be seen sleeping earlier, the check is
  // weaker but still sound.)
  ASSERT_TRUE(WaitUntil([&] {
    const pid_t tid = destroyer_tid.load();
    return tid != 0 && ThreadState(tid) == 'S';
  }));
  gate.Release();
  destroyer.join();
  EXPECT_EQ(ep, nullptr);
  EXPECT_EQ(reads.load(), 1);
}

// --- A descriptor opened by the caller -----------------------------------------

// Without a factory there is nothing to reopen with: the watchdog is off,
// the link is fixed, and its end is reported once.
TEST_F(SerialDestructionTest, CallersDescriptorIsAFixedLink) {
  auto tty = std::make_unique<Pty>();
  ASSERT_TRUE(tty->ok());
  const int fd = OpenSerialFd(tty->slave_path.c_str());
  ASSERT_GE(fd, 0);
  SerialEndpoint ep(fd, WritePolicy::drop_oldest(64));
  InboundCollector received;
  std::atomic<int> closed{0};
  ep.Start(received.inbound(), [&](Endpoint*) { closed.fetch_add(1); });
  ASSERT_TRUE(FramesFlowBothWays(ep, received, tty->master, 1));
  tty.reset();
  ASSERT_TRUE(WaitUntil([&] { return closed.load() == 1; }));
  EXPECT_FALSE(ep.link_up());
  ep.Stop();
  EXPECT_EQ(closed.load(), 1);
}

}  // namespace
}  // namespace quelm_schema::transport
