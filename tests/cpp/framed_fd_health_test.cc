// Send admission and link health of the framed descriptor endpoint: the
// stall door, the keyframes-only gate, stream rules, the health check driven
// with chosen times, and the same transitions end to end with a real peer.
#include "quelm_schema/transport/framed_fd.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <gtest/gtest.h>

#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/stream_policy.h"
#include "quelm_schema/transport/write_policy.h"
#include "support/endpoint.h"
#include "support/stderr_capture.h"

namespace quelm_schema::transport {
namespace {

using testing::MakeBulk;
using testing::MakeMessage;
using testing::PeerReader;
using testing::SocketPair;
using testing::StderrCapture;
using testing::TestClockEndpoint;
using testing::WaitUntil;

constexpr int64_t kHourNs = int64_t{3600} * 1000000000;

const char kStallLine1ms[] =
    "quelm-schema: link stalled (no reader for 1 ms) \xE2\x80\x94 shedding "
    "bulk/decimatable\n";
const char kStallLine500ms[] =
    "quelm-schema: link stalled (no reader for 500 ms) \xE2\x80\x94 shedding "
    "bulk/decimatable\n";
const char kCongestionLine[] =
    "quelm-schema: link congested (video outbox evicting) \xE2\x80\x94 "
    "degrading to keyframes-only\n";

std::string RecoveryLine(uint64_t door_dropped) {
  return "quelm-schema: link recovered (" + std::to_string(door_dropped) +
         " frames door-dropped while stalled)\n";
}
std::string ClearanceLine(uint64_t degrade_dropped) {
  return "quelm-schema: link congestion cleared \xE2\x80\x94 resuming "
         "full-rate video (" +
         std::to_string(degrade_dropped) +
         " frames shed at the keyframes-only gate)\n";
}

// Never started: the test thread plays the I/O thread and drives the health
// check with chosen times, which Send then sees too.
class HealthEndpoint : public TestClockEndpoint<FramedFdEndpoint> {
 public:
  using TestClockEndpoint::TestClockEndpoint;
  using FramedFdEndpoint::MarkLinkDead;
  void Check(int64_t accepted, int64_t now_ns) {
    SetNowNs(now_ns);
    UpdateStallState(accepted, now_ns);
  }
};

// --- Health check and admission with chosen times ----------------------------

TEST(HealthCheckTest, StallDoorClosesAfterThresholdAndReopensOnProgress) {
  StderrCapture capture;
  SocketPair link;
  HealthEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(8),
                    FramedFdOptions{.stall_ns = 1000000, .degrade_hold_ns = kHourNs});
  ep.Send(MakeMessage(1, 1, "pending"));

  ep.Check(0, 5000000);  // first observation: only starts the clock
  ep.Check(0, 6000000);  // exactly the threshold: not more than it
  EXPECT_FALSE(ep.Stalled());
  ep.Check(0, 6000001);
  EXPECT_TRUE(ep.Stalled());
  ep.Check(0, 9000000);
  EXPECT_EQ(capture.Text(), kStallLine1ms);

  // Stalled: bulk and decimatable messages are refused and counted; a plain
  // control message is queued.
  const size_t before = ep.pending_bytes();
  ep.Send(MakeBulk(2, 1, "bulk", /*keyframe=*/true));
  wire::Message decimatable = MakeMessage(3, 1, "dec");
  decimatable.decimatable = true;
  ep.Send(decimatable);
  EXPECT_EQ(ep.door_dropped(), 2u);
  EXPECT_EQ(ep.pending_bytes(), before);
  ep.Send(MakeMessage(4, 1, "control"));
  EXPECT_GT(ep.pending_bytes(), before);

  // An idle check (nothing accepted) does not end the stall, whatever the
  // queues hold; bytes accepted do, with the line and a flush request.
  ep.Check(0, 10000000);
  EXPECT_TRUE(ep.Stalled());
  EXPECT_FALSE(ep.bulk_flush_requested());
  ep.Check(10, 10000001);
  EXPECT_FALSE(ep.Stalled());
  EXPECT_TRUE(ep.bulk_flush_requested());
  EXPECT_EQ(capture.Text(), kStallLine1ms + RecoveryLine(2));
}

TEST(HealthCheckTest, NothingPendingNeverStalls) {
  StderrCapture capture;
  SocketPair link;
  HealthEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(8),
                    FramedFdOptions{.stall_ns = 1000, .degrade_hold_ns = kHourNs});
  for (int64_t t = 1; t < 100; ++t) ep.Check(0, t * 1000000);
  EXPECT_FALSE(ep.Stalled());
  EXPECT_EQ(capture.Text(), "");
}

TEST(HealthCheckTest, BulkEvictionsCloseTheGateWithOneLine) {
  StderrCapture capture;
  SocketPair link;
  HealthEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(1),
                    FramedFdOptions{.stall_ns = kHourNs, .degrade_hold_ns = kHourNs});
  const int64_t t0 = ep.now_ns();
  // Control evictions never count.
  for (uint32_t i = 0; i < 600; ++i) ep.Send(MakeMessage(1, i));
  ASSERT_GT(ep.dropped(), 0u);
  ep.Check(0, t0 + 1000);
  EXPECT_FALSE(ep.video_degraded());

  ep.Send(MakeBulk(2, 1, "a", true));
  ep.Send(MakeBulk(2, 2, "b", true));  // evicts a
  ep.Check(0, t0 + 2000);
  EXPECT_TRUE(ep.video_degraded());
  ep.Send(MakeBulk(2, 3, "c", true));  // evicts b
  ep.Check(0, t0 + 3000);  // moves the deadline, silently
  EXPECT_EQ(capture.Text(), kCongestionLine);

  // Gate closed, deadline ahead.
  struct Case {
    const char* name;
    wire::Message msg;
    bool refused_at_gate;
  };
  wire::Message exempt = MakeBulk(2, 5, "exempt", false);
  exempt.no_degrade = true;
  const Case cases[] = {
      {"bulk, not key", MakeBulk(2, 4, "d", false), true},
      {"bulk key frame before deadline", MakeBulk(2, 6, "k", true), false},
      {"bulk with no_degrade", exempt, false},
      {"control", MakeMessage(3, 1, "ctl"), false},
  };
  for (const Case& c : cases) {
    const uint64_t dropped = ep.degrade_dropped();
    const uint64_t queue_drops = ep.dropped();
    const size_t pending = ep.pending_bytes();
    ep.Send(c.msg);
    EXPECT_EQ(ep.degrade_dropped() - dropped, c.refused_at_gate ? 1u : 0u)
        << c.name;
    // Admitted messages reach an outbox (possibly evicting an older frame).
    const bool queued =
        ep.pending_bytes() != pending || ep.dropped() != queue_drops;
    EXPECT_EQ(queued, !c.refused_at_gate) << c.name;
    EXPECT_TRUE(ep.video_degraded()) << c.name;
  }
  EXPECT_EQ(capture.Text(), kCongestionLine);
}

// A hold of 0 puts the deadline at the moment of closing, so the next key
// frame finds it passed.
TEST(HealthCheckTest, KeyFrameAfterDeadlineReopensTheGate) {
  StderrCapture capture;
  SocketPair link;
  HealthEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64),
                    FramedFdOptions{.stall_ns = kHourNs, .degrade_hold_ns = 0});
  ep.RequestVideoDegrade();  // silent
  EXPECT_TRUE(ep.video_degraded());
  EXPECT_EQ(capture.Text(), "");

  // Past the deadline a non-key bulk message is still refused.
  ep.Send(MakeBulk(1, 1, "p", false));
  ep.Send(MakeBulk(1, 2, "p", false));
  EXPECT_EQ(ep.degrade_dropped(), 2u);
  EXPECT_TRUE(ep.video_degraded());

  const size_t pending = ep.pending_bytes();
  ep.Send(MakeBulk(1, 3, "key", true));
  EXPECT_FALSE(ep.video_degraded());
  EXPECT_GT(ep.pending_bytes(), pending);  // the key frame itself is queued
  EXPECT_EQ(capture.Text(), ClearanceLine(2));

  // The counts in the lines are cumulative.
  ep.RequestVideoDegrade();
  ep.Send(MakeBulk(1, 4, "p", false));
  ep.Send(MakeBulk(1, 5, "key", true));
  EXPECT_EQ(capture.Text(), ClearanceLine(2) + ClearanceLine(3));
}

TEST(HealthCheckTest, LinkDeathOpensDoorAndGateAndKeepsCounters) {
  StderrCapture capture;
  SocketPair link;
  HealthEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(1),
                    FramedFdOptions{.stall_ns = 10, .degrade_hold_ns = kHourNs});
  ep.Send(MakeBulk(1, 1, "a", true));
  ep.Send(MakeBulk(1, 2, "b", true));  // an eviction
  ep.Check(0, 100);                    // gate closes
  ep.Check(0, 1000);                   // door closes
  ep.Send(MakeBulk(1, 3, "c", false));
  ASSERT_TRUE(ep.Stalled());
  ASSERT_TRUE(ep.video_degraded());
  EXPECT_EQ(ep.door_dropped(), 1u);

  ep.MarkLinkDead();
  EXPECT_FALSE(ep.Stalled());
  EXPECT_FALSE(ep.video_degraded());
  EXPECT_FALSE(ep.link_up());
  EXPECT_EQ(ep.pending_bytes(), 0u);
  EXPECT_EQ(ep.door_dropped(), 1u);
  // Evictions before the death do not count as new afterwards; the clock
  // restarts from the first check with data pending.
  ep.Send(MakeMessage(2, 1, "queued while down"));
  ep.Check(0, 2000);
  ep.Check(0, 2010);
  EXPECT_FALSE(ep.video_degraded());
  EXPECT_FALSE(ep.Stalled());
  ep.Check(0, 2011);
  EXPECT_TRUE(ep.Stalled());
}

// --- Stream rules and encoding -----------------------------------------------

TEST(SendAdmissionTest, StreamRulesDropAndSpaceNonBulkMessages) {
  SocketPair link;
  HealthEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64),
                    FramedFdOptions{.stall_ns = kHourNs, .degrade_hold_ns = kHourNs});
  constexpr int64_t kSmallGapUs = 2000;
  auto rules = std::make_shared<std::unordered_map<uint32_t, StreamRule>>();
  (*rules)[1] = StreamRule{/*drop=*/true, 0};
  (*rules)[2] = StreamRule{false, /*min_gap_us=*/int64_t{3600} * 1000000};
  (*rules)[3] = StreamRule{false, kSmallGapUs};
  ep.SetStreamPolicy(rules);

  auto queued = [&](const wire::Message& msg) {
    const size_t before = ep.pending_bytes();
    ep.Send(msg);
    return ep.pending_bytes() > before;
  };
  EXPECT_FALSE(queued(MakeMessage(1, 1, "dropped")));
  EXPECT_FALSE(queued(MakeBulk(1, 2, "dropped too", true)));
  EXPECT_TRUE(queued(MakeMessage(2, 1, "first of a spaced stream")));
  EXPECT_FALSE(queued(MakeMessage(2, 2, "too soon")));
  EXPECT_TRUE(queued(MakeBulk(2, 3, "bulk is never spaced", false)));
  EXPECT_TRUE(queued(MakeBulk(2, 4, "bulk is never spaced", false)));
  EXPECT_TRUE(queued(MakeMessage(4, 1, "no rule")));

  EXPECT_TRUE(queued(MakeMessage(3, 1, "a")));
  ep.SetNowNs(ep.now_ns() + (kSmallGapUs + 1) * 1000);
  EXPECT_TRUE(queued(MakeMessage(3, 3, "after the gap")));
  // Rule refusals are silent.
  EXPECT_EQ(ep.dropped() + ep.door_dropped() + ep.degrade_dropped(), 0u);

  ep.SetStreamPolicy(nullptr);
  EXPECT_TRUE(queued(MakeMessage(1, 3, "rules removed")));
}

TEST(SendAdmissionTest, MessageIsEncodedOnceAndItsFrameShared) {
  SocketPair link;
  HealthEndpoint a(link.endpoint_fd, WritePolicy::drop_oldest(64),
                   FramedFdOptions{.stall_ns = kHourNs, .degrade_hold_ns = kHourNs});
  auto [other, other_peer] = MakeFdPair();
  HealthEndpoint b(other, WritePolicy::drop_oldest(64),
                   FramedFdOptions{.stall_ns = kHourNs, .degrade_hold_ns = kHourNs});
  const wire::Message msg = MakeMessage(1, 1, "once");
  a.Send(msg);
  const auto frame = msg.framed;
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.end()),
            testing::StreamBytes(msg));
  a.Send(msg);
  b.Send(msg);
  EXPECT_TRUE(msg.framed.SameBlock(frame));
  EXPECT_EQ(a.pending_bytes(), 2 * frame.size());
  // Three queue entries plus the message itself share the one frame.
  EXPECT_EQ(frame.use_count(), 5);
  ::close(other_peer);
}

// --- End to end with a peer --------------------------------------------------

// The peer stops reading: the stall line appears, bulk is refused at the
// door; the peer resumes: the recovery line appears and bulk frames queued
// before the stall are flushed, never reaching the peer.
TEST(LinkHealthTest, PeerStopsThenResumesReading) {
  StderrCapture capture;
  SocketPair link;
  TestClockEndpoint<FramedFdEndpoint> ep(link.endpoint_fd,
                                         WritePolicy::drop_oldest(64),
                                         FramedFdOptions{.stall_ns = 500000000,
                                                         .degrade_hold_ns = kHourNs});
  ep.Start(nullptr, nullptr);

  // Far larger than the socket buffer: stays partly written.
  ep.Send(MakeMessage(1, 1, std::string(4 << 20, 'C')));
  pollfd p{link.peer_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ep.Send(MakeBulk(2, 1, "queued before the stall", true));
  ep.Send(MakeBulk(2, 2, "queued before the stall", false));

  // The endpoint's time moves only when the test moves it: step it on until
  // a pass has seen nothing accepted for longer than the threshold.
  ASSERT_TRUE(WaitUntil([&] {
    ep.SetNowNs(ep.now_ns() + 100000000);
    return ep.Stalled();
  }));
  ASSERT_TRUE(capture.WaitFor(kStallLine500ms));
  EXPECT_TRUE(ep.Stalled());
  ep.Send(MakeBulk(2, 3, "at the door", true));
  EXPECT_EQ(ep.door_dropped(), 1u);

  // The peer resumes on its own thread.
  PeerReader peer(link.peer_fd);
  std::thread reader([&] { EXPECT_TRUE(peer.ReadFrames(2)); });
  ASSERT_TRUE(capture.WaitFor(RecoveryLine(1)));
  EXPECT_FALSE(ep.Stalled());
  ep.Send(MakeMessage(3, 1, "marker"));
  reader.join();
  ep.Stop();
  peer.ReadAvailable();

  ASSERT_EQ(peer.frames().size(), 2u);
  EXPECT_TRUE(peer.frames()[0].ok);
  EXPECT_EQ(peer.frames()[0].msg.payload.size(), size_t{4} << 20);
  EXPECT_EQ(peer.frames()[1].msg.stream_id, 3u);
  // A slow machine may see further stalls while the peer catches up; the
  // first two lines are fixed.
  const std::string expected = kStallLine500ms + RecoveryLine(1);
  EXPECT_EQ(capture.Text().substr(0, expected.size()), expected);
}

// Evictions in the bulk outbox while the peer is slow close the gate; a key
// frame after the (zero) hold reopens it.
TEST(LinkHealthTest, BulkEvictionsCloseGateAndKeyFrameReopensIt) {
  StderrCapture capture;
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(1),
                      {.stall_ns = kHourNs, .degrade_hold_ns = 0});
  ep.Start(nullptr, nullptr);
  ep.Send(MakeMessage(1, 1, std::string(4 << 20, 'C')));
  pollfd p{link.peer_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  // Exempt from the gate, so the I/O thread closing it mid-way changes
  // nothing here; the second one makes the single eviction.
  for (uint32_t i = 0; i < 2; ++i) {
    wire::Message msg = MakeBulk(2, i, "v", false);
    msg.no_degrade = true;
    ep.Send(msg);
  }
  ASSERT_TRUE(capture.WaitFor(kCongestionLine));
  EXPECT_TRUE(ep.video_degraded());

  ep.Send(MakeBulk(2, 10, "refused", false));
  EXPECT_EQ(ep.degrade_dropped(), 1u);
  ep.Send(MakeBulk(2, 11, "key", true));
  const std::string expected = kCongestionLine + ClearanceLine(1);
  EXPECT_EQ(capture.Text().substr(0, expected.size()), expected);

  PeerReader peer(link.peer_fd);
  ASSERT_TRUE(peer.ReadUntil([&] {
    return !peer.frames().empty() && peer.frames().back().msg.seq == 11;
  }));
  for (const auto& frame : peer.frames()) EXPECT_TRUE(frame.ok);
  ep.Stop();
}

// A flush requested while a bulk frame is partly written waits for it, then
// discards the rest of the bulk queue; control frames are unaffected.
TEST(LinkHealthTest, BulkFlushWaitsForTheFrameOnTheWire) {
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64),
                      {.stall_ns = kHourNs, .degrade_hold_ns = kHourNs});
  ep.Start(nullptr, nullptr);
  ep.Send(MakeBulk(1, 1, std::string(4 << 20, 'B'), true));
  pollfd p{link.peer_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ep.Send(MakeBulk(1, 2, "flushed", false));
  ep.Send(MakeBulk(1, 3, "flushed", false));
  ep.RequestBulkFlush();
  ep.Send(MakeMessage(2, 1, "control"));

  PeerReader peer(link.peer_fd);
  ASSERT_TRUE(peer.ReadFrames(2));
  ep.Send(MakeBulk(1, 4, "after the flush", true));
  ASSERT_TRUE(peer.ReadFrames(3));
  ep.Stop();
  peer.ReadAvailable();
  ASSERT_EQ(peer.frames().size(), 3u);
  EXPECT_EQ(peer.frames()[0].msg.payload.size(), size_t{4} << 20);
  EXPECT_EQ(peer.frames()[1].msg.stream_id, 2u);
  EXPECT_EQ(peer.frames()[2].msg.seq, 4u);
  for (const auto& frame : peer.frames()) EXPECT_TRUE(frame.ok);
}

}  // namespace
}  // namespace quelm_schema::transport
