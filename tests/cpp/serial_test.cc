// The serial endpoint on real pseudo-terminals reached through a symbolic
// link, as a USB device node is: the tty's controlling side closes and a new
// tty appears behind the link; the endpoint reopens by the watchdog's rules
// (at once the first time, then with back-off), on a USB re-enumeration, and
// when a proven reader stops draining, and frames flow again afterwards.
#include "quelm_schema/transport/serial.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/write_policy.h"
#include "support/endpoint.h"
#include "support/serial_endpoint.h"
#include "transport/fd_closer.h"

namespace quelm_schema::transport {
namespace {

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
using testing::PeerReader;
using testing::Pty;
using testing::ReadyEvents;
using testing::InboundCollector;
using testing::ScriptedUsbState;
using testing::WaitUntil;

class SerialReopenTest : public testing::SerialFixture {};

// Watches an endpoint on the loop's own clock; counts the passes that end
// with the link down although the old descriptor's close was done when the
// reopen policy was asked. (A close that outlasts its grace, as on a
// starved machine, rightly leaves the reopen for a later pass; nothing else
// may.)
class DownPassCounter final : public PassObserver {
 public:
  // REQUIRES: before the endpoint starts.
  void Watch(const SerialEndpoint* ep) { ep_ = ep; }
  int passes_ending_down() const { return passes_ending_down_.load(); }

  void BeforeReopen(int64_t) override {
    old_close_done_ = ep_->PreviousCloseDone(0);
  }
  void AfterPass(int64_t) override {
    if (!ep_->link_up() && old_close_done_) passes_ending_down_.fetch_add(1);
  }

 private:
  const SerialEndpoint* ep_ = nullptr;
  bool old_close_done_ = false;  // I/O thread only
  std::atomic<int> passes_ending_down_{0};
};

// Real time, and the endpoint as the binding builds it (from a path). The
// watchdog's first decision is never delayed: the pass that finds the old
// tty hung up also opens the new one behind the link.
TEST_F(SerialReopenTest, FirstReopenComesAtThePassThatSeesThePeerVanish) {
  auto old_tty = std::make_unique<Pty>();
  ASSERT_TRUE(old_tty->ok());
  DeviceLink link(Path("ttyGS0"));
  ASSERT_TRUE(link.PointAt(old_tty->slave_path));
  DownPassCounter passes;
  SerialEndpoint ep(link.path(), WritePolicy::drop_oldest(64),
                    SerialEndpoint::UsbStateFn(),
                    SerialWatchdog::kDefaultBaseRetryMs,
                    FramedFdOptions{.pass_observer = &passes});
  passes.Watch(&ep);
  ASSERT_TRUE(ep.link_up());
  InboundCollector received;
  ep.Start(received.inbound(), nullptr);
  ASSERT_TRUE(FramesFlowBothWays(ep, received, old_tty->master, 1));

  Pty new_tty;
  ASSERT_TRUE(new_tty.ok());
  ASSERT_TRUE(link.PointAt(new_tty.slave_path));
  const auto vanished = Clock::now();
  old_tty.reset();  // the slave side now reads end of stream

  // Frames offered before the endpoint noticed go with the dead link, so
  // keep offering until one reaches the new peer.
  ASSERT_TRUE(SetNonblocking(new_tty.master));
  PeerReader new_peer(new_tty.master);
  uint32_t seq = 100;
  while (new_peer.frames().empty() && Clock::now() < vanished + kWait) {
    ep.Send(MakeMessage(1, seq++, "ping"));
    pollfd ready{new_tty.master, POLLIN, 0};
    ::poll(&ready, 1, 1);
    new_peer.ReadAvailable();
  }
  ASSERT_FALSE(new_peer.frames().empty());
  const auto first_frame_us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                            vanished)
          .count();
  RecordProperty("vanish_to_first_frame_us", std::to_string(first_frame_us));
  std::printf("peer vanished -> first frame on the new tty: %lld us\n",
              static_cast<long long>(first_frame_us));

  ASSERT_TRUE(FramesFlowBothWays(ep, received, new_tty.master, 2));
  EXPECT_EQ(passes.passes_ending_down(), 0);
  link.Remove();
  ep.Stop();
}

// Fake time. The device node disappears with its tty; the first retry comes
// at once and fails, later ones exactly at the back-off boundaries (10, 10,
// 20, 40, 80, 160, then 300 s after the previous attempt). A tty that
// appears meanwhile is opened at the next boundary, not before, and frames
// flow. One success resets the back-off: the next death is retried 10 s
// after that success.
TEST_F(SerialReopenTest, VanishedDeviceIsRetriedWithBackoffUntilItReturns) {
  auto old_tty = std::make_unique<Pty>();
  ASSERT_TRUE(old_tty->ok());
  DeviceLink link(Path("ttyGS0"));
  ASSERT_TRUE(link.PointAt(old_tty->slave_path));
  CountingFactory opener(link.path());
  FakeClockEndpoint ep(opener.factory(), WritePolicy::drop_oldest(64),
                       SerialEndpoint::UsbStateFn(),
                       SerialWatchdog::kDefaultBaseRetryMs, FramedFdOptions{});
  InboundCollector received;
  ep.Start(received.inbound(), nullptr);
  ASSERT_TRUE(ep.PassAt(kFakeStartNs));
  ASSERT_TRUE(FramesFlowBothWays(ep, received, old_tty->master, 1));

  link.Remove();
  old_tty.reset();
  ASSERT_TRUE(opener.WaitForCalls(2));  // the immediate first retry
  EXPECT_FALSE(ep.link_up());

  int64_t last_attempt_ns = kFakeStartNs;
  int calls = 2;
  const int64_t intervals_s[] = {10, 10, 20, 40, 80, 160, 300, 300};
  for (const int64_t interval_s : intervals_s) {
    const int64_t due_ns = last_attempt_ns + interval_s * kNsPerS;
    ASSERT_TRUE(ep.PassAt(due_ns - kNsPerMs));
    EXPECT_EQ(opener.calls(), calls) << "early, " << interval_s << " s step";
    ASSERT_TRUE(ep.PassAt(due_ns));
    EXPECT_EQ(opener.calls(), ++calls) << "late, " << interval_s << " s step";
    EXPECT_FALSE(ep.link_up());
    last_attempt_ns = due_ns;
  }

  // The device comes back a second after a failed attempt; the endpoint
  // waits for the 300 s boundary.
  Pty new_tty;
  ASSERT_TRUE(new_tty.ok());
  ASSERT_TRUE(ep.PassAt(last_attempt_ns + kNsPerS));
  ASSERT_TRUE(link.PointAt(new_tty.slave_path));
  ASSERT_TRUE(ep.PassAt(last_attempt_ns + 300 * kNsPerS - kNsPerMs));
  EXPECT_EQ(opener.calls(), calls);
  EXPECT_FALSE(ep.link_up());
  const int64_t reopened_ns = last_attempt_ns + 300 * kNsPerS;
  ASSERT_TRUE(ep.PassAt(reopened_ns));
  EXPECT_EQ(opener.calls(), ++calls);
  EXPECT_TRUE(ep.link_up());
  ASSERT_TRUE(FramesFlowBothWays(ep, received, new_tty.master, 2));

  // The new tty vanishes too; its death comes inside 10 s of the last
  // decision, so the retry waits for the base interval, not the back-off.
  link.Remove();
  ::close(new_tty.master);
  new_tty.master = -1;
  ASSERT_TRUE(WaitUntil([&] { return !ep.link_up(); }));
  ASSERT_TRUE(ep.PassAt(reopened_ns + 10 * kNsPerS - kNsPerMs));
  EXPECT_EQ(opener.calls(), calls);
  ASSERT_TRUE(ep.PassAt(reopened_ns + 10 * kNsPerS));
  EXPECT_EQ(opener.calls(), calls + 1);
  ep.Stop();
}

// An endpoint on the test's clock that reaches its tty through the device
// link, as the binding's does; Begin points the link at `old_tty`, starts the
// endpoint with the USB state "SUSPENDED" and has a frame cross each way.
struct ReenumerationRig {
  ReenumerationRig(std::string link_path, int64_t reopen_interval_ms)
      : link(std::move(link_path)),
        linked(old_tty->ok() && link.PointAt(old_tty->slave_path)),
        opener(link.path()),
        ep(opener.factory(), WritePolicy::drop_oldest(64), usb.fn(),
           reopen_interval_ms, FramedFdOptions{}) {}

  ::testing::AssertionResult Begin() {
    if (!linked) return ::testing::AssertionFailure() << "no linked tty";
    usb.Set("SUSPENDED");
    ep.Start(received.inbound(), nullptr);
    if (!ep.PassAt(kFakeStartNs)) {
      return ::testing::AssertionFailure() << "no first pass";
    }
    return FramesFlowBothWays(ep, received, old_tty->master, 1);
  }

  std::unique_ptr<Pty> old_tty = std::make_unique<Pty>();
  DeviceLink link;
  const bool linked;
  CountingFactory opener;
  ScriptedUsbState usb;
  InboundCollector received;  // outlives the endpoint that calls it
  FakeClockEndpoint ep;
};

// The host enumerates the device again ("SUSPENDED" then "CONFIGURED"): the
// open tty is closed and the one now behind the link adopted, exactly once.
TEST_F(SerialReopenTest, HostReenumerationReopensOnceOntoTheNewTty) {
  ReenumerationRig rig(Path("ttyGS0"), SerialWatchdog::kDefaultBaseRetryMs);
  ASSERT_TRUE(rig.Begin());
  FakeClockEndpoint& ep = rig.ep;
  EXPECT_EQ(ReadyEvents(rig.old_tty->master) & POLLHUP, 0);

  Pty new_tty;
  ASSERT_TRUE(new_tty.ok());
  ASSERT_TRUE(rig.link.PointAt(new_tty.slave_path));
  rig.usb.Set("CONFIGURED");
  int64_t now_ns = kFakeStartNs + 200 * kNsPerMs;  // the next state read
  ASSERT_TRUE(ep.PassAt(now_ns));
  EXPECT_EQ(rig.opener.calls(), 2);
  EXPECT_TRUE(ep.link_up());
  // The old tty's last opener is gone (closed on the closer thread): its
  // controlling side sees a hang-up.
  EXPECT_TRUE(WaitUntil(
      [&] { return (ReadyEvents(rig.old_tty->master) & POLLHUP) != 0; }));
  ASSERT_TRUE(FramesFlowBothWays(ep, rig.received, new_tty.master, 2));

  // "CONFIGURED" stays: no further reopen, however long it lasts.
  for (int i = 0; i < 6; ++i) {
    now_ns += 10 * kNsPerS;
    ASSERT_TRUE(ep.PassAt(now_ns));
  }
  EXPECT_EQ(rig.opener.calls(), 2);
  ASSERT_TRUE(FramesFlowBothWays(ep, rig.received, new_tty.master, 3));
  rig.link.Remove();
  ep.Stop();
}

// The old tty's close can outlast the pass that decided the reopen (a
// gadget's close drains; here the closer is held). The link stays down while
// the close runs and comes back at the first pass after it, not at the
// watchdog's next decision, which the long interval puts out of reach.
TEST_F(SerialReopenTest, ReopenWaitsForTheOldCloseNotForTheNextDecision) {
  constexpr int64_t kHourMs = 3600 * 1000;
  ReenumerationRig rig(Path("ttyGS0"), kHourMs);
  ASSERT_TRUE(rig.Begin());
  FakeClockEndpoint& ep = rig.ep;

  Pty new_tty;
  ASSERT_TRUE(new_tty.ok());
  ASSERT_TRUE(rig.link.PointAt(new_tty.slave_path));
  int64_t now_ns = kFakeStartNs;
  {
    CloserHold slow_close;
    rig.usb.Set("CONFIGURED");
    for (int pass = 0; pass < 3; ++pass) {
      now_ns += 200 * kNsPerMs;
      ASSERT_TRUE(ep.PassAt(now_ns));
      EXPECT_FALSE(ep.link_up()) << "pass " << pass;
    }
    EXPECT_EQ(rig.opener.calls(), 1);
  }
  ASSERT_TRUE(WaitForPendingCloses(kWait));
  now_ns += 200 * kNsPerMs;
  ASSERT_TRUE(ep.PassAt(now_ns));
  EXPECT_EQ(rig.opener.calls(), 2);
  EXPECT_TRUE(ep.link_up());
  ASSERT_TRUE(FramesFlowBothWays(ep, rig.received, new_tty.master, 2));
  rig.link.Remove();
  ep.Stop();
}

// A host-side reader that stops draining while "CONFIGURED". Once proven (at
// least 256 KiB accepted since the last reopen decision) and stuck for the
// stall threshold, it is treated as
// stalled: the tty is reopened and the queued output discarded, so the peer
// behind the link never sees those stale frames. An unproven reader is left
// alone and gets everything once it reads again.
class SerialStallTest : public testing::SerialFixture,
                        public ::testing::WithParamInterface<bool> {};

constexpr uint32_t kStaleStream = 99;
constexpr uint32_t kFreshStream = 1;
constexpr int kStaleFrames = 60;  // 240 KiB: far more than a pty holds
const std::string kPayload4K(4096, 's');

TEST_P(SerialStallTest, ReaderThatStopsDraining) {
  const bool proven = GetParam();
  auto old_tty = std::make_unique<Pty>();
  ASSERT_TRUE(old_tty->ok());
  DeviceLink link(Path("ttyGS0"));
  ASSERT_TRUE(link.PointAt(old_tty->slave_path));
  CountingFactory opener(link.path());
  ScriptedUsbState usb;
  usb.Set("CONFIGURED");
  FakeClockEndpoint ep(opener.factory(), WritePolicy::drop_oldest(64),
                       usb.fn(),
                       SerialWatchdog::kDefaultBaseRetryMs, FramedFdOptions{});
  InboundCollector received;
  ep.Start(received.inbound(), nullptr);
  int64_t now_ns = kFakeStartNs;
  ASSERT_TRUE(ep.PassAt(now_ns));

  // Queue each batch while the I/O thread waits inside a state read, so the
  // whole batch is pending when the watchdog is next asked.
  uint32_t seq = 0;
  const auto queue_batch = [&](uint32_t stream_id, int count) {
    usb.HoldNextRead();
    now_ns += 200 * kNsPerMs;  // a read is due
    ep.SetNowNs(now_ns);
    ASSERT_TRUE(usb.WaitHeld());
    for (int i = 0; i < count; ++i) {
      ep.Send(MakeMessage(stream_id, seq++, kPayload4K));
    }
    usb.Release();
  };

  if (proven) {
    constexpr int kProofFrames = 80;  // 320 KiB
    PeerReader old_peer(old_tty->master);
    std::thread reader([&] { old_peer.ReadFrames(kProofFrames); });
    queue_batch(kFreshStream, kProofFrames);
    reader.join();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(old_peer.frames().size(), size_t{kProofFrames});
  }
  Pty new_tty;
  ASSERT_TRUE(new_tty.ok());
  ASSERT_TRUE(link.PointAt(new_tty.slave_path));

  // Nobody reads the old tty any more.
  queue_batch(kStaleStream, kStaleFrames);
  ASSERT_FALSE(HasFatalFailure());
  // Every Send wakes the loop, but passes that come faster than the state
  // reads are no evidence of a stalled reader: however many there are, the
  // tty stays open until state reads 200 ms apart find no progress.
  ASSERT_TRUE(ep.WaitPasses(10));
  EXPECT_EQ(opener.calls(), 1);
  const auto state_read_passes = [&](int count) {
    for (int i = 0; i < count && opener.calls() == 1; ++i) {
      now_ns += 200 * kNsPerMs;
      if (!ep.PassAt(now_ns)) return false;
    }
    return true;
  };
  if (!proven) {
    // Well past the stall threshold and the three stuck state reads after it.
    ASSERT_TRUE(state_read_passes(25));
    EXPECT_EQ(opener.calls(), 1);
    PeerReader old_peer(old_tty->master);
    ASSERT_TRUE(old_peer.ReadFrames(kStaleFrames));
    for (const auto& frame : old_peer.frames()) {
      EXPECT_TRUE(frame.ok);
      EXPECT_EQ(frame.msg.stream_id, kStaleStream);
    }
    link.Remove();
    ep.Stop();
    return;
  }

  // A proven reader that pauses for less than the stall threshold (3 s) is
  // slow, not gone: its tty stays open, whatever the three stuck reads say.
  ASSERT_TRUE(state_read_passes(14));  // 2.8 s stuck, plus the batch's read
  EXPECT_EQ(opener.calls(), 1);
  ASSERT_TRUE(state_read_passes(10));
  EXPECT_EQ(opener.calls(), 2);
  // The stale output the reopen discarded is counted.
  EXPECT_GT(ep.stats().outbound_dropped, 0u);
  EXPECT_TRUE(WaitUntil(
      [&] { return (ReadyEvents(old_tty->master) & POLLHUP) != 0; }));
  const uint32_t first_fresh = seq;
  for (int i = 0; i < 5; ++i) {
    ep.Send(MakeMessage(kFreshStream, seq++, "fresh"));
  }
  // Control frames go out in order, so a stale survivor would come first.
  PeerReader new_peer(new_tty.master);
  ASSERT_TRUE(new_peer.ReadFrames(5));
  ASSERT_EQ(new_peer.frames().size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(new_peer.frames()[i].ok);
    EXPECT_EQ(new_peer.frames()[i].msg.stream_id, kFreshStream);
    EXPECT_EQ(new_peer.frames()[i].msg.seq, first_fresh + i);
  }
  ASSERT_TRUE(FramesFlowBothWays(ep, received, new_tty.master, seq++));
  EXPECT_EQ(opener.calls(), 2);
  link.Remove();
  ep.Stop();
}

INSTANTIATE_TEST_SUITE_P(Reader, SerialStallTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Proven" : "Unproven";
                         });


// Output sent while the tty is closed waits for the next descriptor, which
// starts with a zero byte; a start opens the tty at once, without waiting
// for the watchdog's 10 s spacing (the fake clock never moves on here).
enum class Closed { kByStop, kByTheDeviceVanishing };

class SerialKeepsOutputTest : public SerialReopenTest,
                              public ::testing::WithParamInterface<Closed> {};

TEST_P(SerialKeepsOutputTest, SentWhileTheTtyIsClosedArrivesAfterwards) {
  auto first = std::make_unique<Pty>();
  ASSERT_TRUE(first->ok());
  DeviceLink link(Path("ttyGS0"));
  ASSERT_TRUE(link.PointAt(first->slave_path));
  CountingFactory opener(link.path());
  FakeClockEndpoint ep(opener.factory(), WritePolicy::drop_oldest(64),
                       SerialEndpoint::UsbStateFn(),
                       SerialWatchdog::kDefaultBaseRetryMs, FramedFdOptions{});
  InboundCollector received;
  ep.Start(received.inbound(), nullptr);
  ASSERT_TRUE(ep.PassAt(kFakeStartNs));
  ASSERT_TRUE(FramesFlowBothWays(ep, received, first->master, 1));

  Pty second;
  ASSERT_TRUE(second.ok());
  if (GetParam() == Closed::kByStop) {
    ep.Stop();
  } else {
    link.Remove();
    first.reset();  // the device vanishes: the endpoint reads a hang-up
    ASSERT_TRUE(WaitUntil([&] { return !ep.link_up(); }));
  }
  for (uint32_t seq = 10; seq < 13; ++seq) {
    ep.Send(MakeMessage(1, seq, "while closed"));
  }
  ASSERT_TRUE(link.PointAt(second.slave_path));
  if (GetParam() == Closed::kByStop) {
    ep.Start(received.inbound(), nullptr);
    EXPECT_TRUE(ep.link_up());
  } else {
    // The pass that saw the hang-up retried at once and found no device;
    // the running loop's next retry comes 10 s later.
    ASSERT_TRUE(ep.PassAt(kFakeStartNs + 10 * kNsPerS));
  }

  uint8_t first_byte = 0xFF;
  pollfd p{second.master, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ASSERT_EQ(::read(second.master, &first_byte, 1), 1);
  EXPECT_EQ(first_byte, 0);
  PeerReader peer(second.master);
  ASSERT_TRUE(peer.ReadFrames(3));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(peer.frames()[i].ok);
    EXPECT_EQ(peer.frames()[i].msg.seq, 10 + i);
  }
  ASSERT_TRUE(FramesFlowBothWays(ep, received, second.master, 2));
  EXPECT_EQ(ep.stats().outbound_dropped, 0u);
  EXPECT_EQ(ep.stats().reopens, 1u);
  link.Remove();
  ep.Stop();
}

INSTANTIATE_TEST_SUITE_P(Ways, SerialKeepsOutputTest,
                         ::testing::Values(Closed::kByStop,
                                           Closed::kByTheDeviceVanishing),
                         [](const auto& info) {
                           return info.param == Closed::kByStop
                                      ? "Stop"
                                      : "DeviceVanishes";
                         });

}  // namespace
}  // namespace quelm_schema::transport
