// The framed descriptor endpoint's I/O loop over real descriptors: frames in
// both directions, write ordering, link death and reopening, Stop/Start, bad
// input, and the safety of wake-ups that overlap Stop.
#include "quelm_schema/transport/framed_fd.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/write_policy.h"
#include "quelm_schema/wire/time.h"
#include "support/endpoint.h"
#include "support/stderr_capture.h"

namespace quelm_schema::transport {
namespace {

using testing::InboundCollector;
using testing::kWait;
using testing::MakeBulk;
using testing::MakeMessage;
using testing::PeerReader;
using testing::SocketPair;
using testing::StderrCapture;
using testing::StreamBytes;
using testing::TestClock;
using testing::TestClockEndpoint;
using testing::WaitUntil;
using testing::WriteAll;

// No test here is about stalls: keep the door shut out of the way.
constexpr FramedFdOptions kNoStall{.stall_ns = int64_t{3600} * 1000000000};

// Counts the loop's passes and records, at the end of each, the largest
// receive buffer seen.
struct PassProbe : PassObserver {
  const FramedFdEndpoint* ep = nullptr;
  std::atomic<size_t> max_rx_bytes{0};
  std::atomic<int> ticks{0};

  void AfterPass(int64_t) override {
    const size_t rx = ep->rx_buffered_bytes();
    if (rx > max_rx_bytes.load()) max_rx_bytes.store(rx);
    ticks.fetch_add(1);
  }
  // `options` told to report to this probe.
  FramedFdOptions Watching(FramedFdOptions options) {
    options.pass_observer = this;
    return options;
  }
};

// An endpoint on a fixed link with its own PassProbe, made before it and
// gone after it.
class ProbedEndpoint : public PassProbe, public FramedFdEndpoint {
 public:
  // Only the PassProbe base is complete while the endpoint is being made.
  ProbedEndpoint(int fd, WritePolicy policy, FramedFdOptions options)
      : FramedFdEndpoint(fd, policy,
                         static_cast<PassProbe*>(this)->Watching(options)) {
    ep = this;
  }
};

void ExpectSameWire(const wire::Message& got, const wire::Message& want) {
  EXPECT_EQ(got.stream_id, want.stream_id);
  EXPECT_EQ(got.seq, want.seq);
  EXPECT_EQ(got.timestamp.seconds, want.timestamp.seconds);
  EXPECT_EQ(got.timestamp.nanos, want.timestamp.nanos);
  EXPECT_EQ(got.payload.str(), want.payload.str());
}

// --- Frames both ways, over a socket pair and over a pseudo-terminal ---------

enum class LinkKind { kSocketPair, kPty };

class BothWaysTest : public ::testing::TestWithParam<LinkKind> {};

TEST_P(BothWaysTest, FramesTravelInBothDirections) {
  int endpoint_fd = -1;
  int peer_fd = -1;
  testing::Pty pty;
  SocketPair sockets;
  if (GetParam() == LinkKind::kPty) {
    ASSERT_TRUE(pty.ok());
    endpoint_fd = OpenSerialFd(pty.slave_path.c_str());
    ASSERT_GE(endpoint_fd, 0);
    peer_fd = pty.master;
    ASSERT_TRUE(SetNonblocking(peer_fd));
  } else {
    endpoint_fd = sockets.endpoint_fd;
    peer_fd = sockets.peer_fd;
  }

  FramedFdEndpoint ep(endpoint_fd, WritePolicy::drop_oldest(64), kNoStall);
  InboundCollector cb;
  ep.Start(cb.inbound(), cb.closed());

  // Outbound: sizes around the COBS group length and an empty payload.
  std::vector<wire::Message> sent;
  for (uint32_t i = 0; i < 8; ++i) {
    wire::Message msg = MakeMessage(7, i, std::string(i * 127, char('a' + i)));
    SetTimestampNs(&msg.timestamp, -1500000000 + int64_t{i});
    msg.bulk = (i % 2 == 1);
    ep.Send(msg);
    sent.push_back(msg);
  }
  PeerReader peer(peer_fd);
  ASSERT_TRUE(peer.ReadFrames(sent.size()));
  ASSERT_EQ(peer.frames().size(), sent.size());
  for (const auto& frame : peer.frames()) EXPECT_TRUE(frame.ok);
  // Control and bulk may be reordered relative to each other, not within.
  std::vector<uint32_t> ctrl_seqs, bulk_seqs;
  for (const auto& frame : peer.frames()) {
    (frame.msg.seq % 2 ? bulk_seqs : ctrl_seqs).push_back(frame.msg.seq);
    ExpectSameWire(frame.msg, sent[frame.msg.seq]);
  }
  EXPECT_EQ(ctrl_seqs, (std::vector<uint32_t>{0, 2, 4, 6}));
  EXPECT_EQ(bulk_seqs, (std::vector<uint32_t>{1, 3, 5, 7}));

  // Inbound: one frame split across two writes, then three in one write,
  // then one larger than a single read.
  std::vector<wire::Message> inbound = {
      MakeMessage(1, 1, "split"), MakeMessage(2, 2, "a"),
      MakeMessage(3, 3, ""), MakeMessage(4, 4, std::string(300, 'x')),
      MakeMessage(5, 5, std::string(10000, 'y'))};
  const std::vector<uint8_t> first = StreamBytes(inbound[0]);
  ASSERT_TRUE(WriteAll(peer_fd, first.data(), 3));
  ASSERT_TRUE(WriteAll(peer_fd, first.data() + 3, first.size() - 3));
  std::vector<uint8_t> three;
  for (int i = 1; i <= 3; ++i) {
    const auto bytes = StreamBytes(inbound[i]);
    three.insert(three.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(WriteAll(peer_fd, three));
  ASSERT_TRUE(WriteAll(peer_fd, StreamBytes(inbound[4])));

  ASSERT_TRUE(cb.WaitForMessages(inbound.size()));
  const auto got = cb.messages();
  ASSERT_EQ(got.size(), inbound.size());
  for (size_t i = 0; i < got.size(); ++i) ExpectSameWire(got[i], inbound[i]);

  ep.Stop();
  EXPECT_EQ(cb.closed_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, BothWaysTest,
                         ::testing::Values(LinkKind::kSocketPair,
                                           LinkKind::kPty),
                         [](const auto& info) {
                           return info.param == LinkKind::kPty ? "Pty"
                                                               : "SocketPair";
                         });

// Batched delivery hands over each read's messages in one call, in order.
TEST(FramedFdInboundTest, BatchedStartDeliversAReadsMessagesInOneCall) {
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64),
                      kNoStall);
  InboundCollector cb;
  ep.StartBatched(cb.inbound_batch(), cb.closed());
  std::vector<wire::Message> sent;
  std::vector<uint8_t> bytes;
  for (uint32_t seq = 0; seq < 20; ++seq) {
    sent.push_back(MakeMessage(3, seq, std::string(seq, 'p')));
    const auto frame = StreamBytes(sent.back());
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(WriteAll(link.peer_fd, bytes));  // well under one 4096-byte read
  ASSERT_TRUE(cb.WaitForMessages(sent.size()));
  const auto got = cb.messages();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) ExpectSameWire(got[i], sent[i]);
  const auto sizes = cb.batch_sizes();
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), size_t{0}), 0);
  EXPECT_LT(sizes.size(), sent.size());  // not one call per message
  ep.Stop();
}

// Messages whose stream bytes fill exactly `total` bytes, in seq order.
std::vector<wire::Message> MessagesFilling(size_t total) {
  std::vector<wire::Message> out;
  size_t used = 0;
  uint32_t seq = 0;
  while (total - used > 400) {
    out.push_back(MakeMessage(4, seq++, std::string(100, 'f')));
    used += StreamBytes(out.back()).size();
  }
  for (size_t len = 0;; ++len) {  // the last one takes up the rest exactly
    wire::Message last = MakeMessage(4, seq, std::string(len, 'l'));
    if (used + StreamBytes(last).size() == total) {
      out.push_back(std::move(last));
      return out;
    }
  }
}

// A read that fills the loop's 4096-byte buffer says more is waiting, and
// its messages are joined with the next reads' before the call; they must
// still go out when nothing more comes, and in order.
TEST(FramedFdInboundTest, BatchedStartJoinsFullReadsButHoldsNothingWhenIdle) {
  struct Case {
    const char* name;
    size_t bytes_waiting;  // written before Start
    size_t max_calls;
  };
  const Case cases[] = {
      {"one full read, then silence", 4096, 1},
      {"eight full reads", 8 * 4096, 2},
      {"eight full reads and a short one", 8 * 4096 + 1000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair link;
    FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(4096),
                        kNoStall);
    const std::vector<wire::Message> sent = MessagesFilling(c.bytes_waiting);
    std::vector<uint8_t> bytes;
    for (const wire::Message& msg : sent) {
      const auto frame = StreamBytes(msg);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(bytes.size(), c.bytes_waiting);
    ASSERT_TRUE(WriteAll(link.peer_fd, bytes));
    InboundCollector cb;
    ep.StartBatched(cb.inbound_batch(), cb.closed());
    ASSERT_TRUE(cb.WaitForMessages(sent.size()));
    const auto got = cb.messages();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) ExpectSameWire(got[i], sent[i]);
    EXPECT_LE(cb.batch_sizes().size(), c.max_calls);
    ep.Stop();
  }
}

// --- Coalesced reads ---------------------------------------------------------

FramedFdOptions CoalescingFor(std::chrono::nanoseconds wait) {
  FramedFdOptions options = kNoStall;
  options.read_coalesce_ns = wait.count();
  return options;
}

// Frames written one per write, spaced out, while the endpoint coalesces:
// every one arrives, in order, and a call carries what a whole wait
// gathered. A wait ends in one read, or in an empty read and then a read at
// the next arrival: at most two calls per wait, plus the first read.
TEST(FramedFdCoalesceTest, ATrickleArrivesWholeInOrderAndInFewCalls) {
  constexpr auto kCoalesce = std::chrono::milliseconds(20);
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(4096),
                      CoalescingFor(kCoalesce));
  InboundCollector cb;
  ep.StartBatched(cb.inbound_batch(), cb.closed());
  std::vector<wire::Message> sent;
  const auto first_write = std::chrono::steady_clock::now();
  for (uint32_t seq = 0; seq < 300; ++seq) {
    sent.push_back(MakeMessage(2, seq, std::string(seq % 7, 't')));
    ASSERT_TRUE(WriteAll(link.peer_fd, StreamBytes(sent.back())));
    // The pace of a trickle, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(cb.WaitForMessages(sent.size()));
  const auto elapsed = std::chrono::steady_clock::now() - first_write;
  const auto got = cb.messages();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) ExpectSameWire(got[i], sent[i]);
  const size_t waits = static_cast<size_t>(elapsed / kCoalesce) + 1;
  EXPECT_LE(cb.batch_sizes().size(), 2 * waits + 1)
      << "over " << std::chrono::duration<double>(elapsed).count() << " s";
  ep.Stop();
}

// Input waits out the coalescing, nothing else does: with a wait of an
// hour, a send still goes out, a hang-up is still noticed and Stop still
// hands over what arrived meanwhile.
TEST(FramedFdCoalesceTest, SendsHangUpsAndStopAreNotHeldBack) {
  enum class What { kSend, kHangUp, kStop };
  for (const What what : {What::kSend, What::kHangUp, What::kStop}) {
    SCOPED_TRACE(static_cast<int>(what));
    SocketPair link;
    FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64),
                        CoalescingFor(std::chrono::hours(1)));
    InboundCollector cb;
    ep.StartBatched(cb.inbound_batch(), cb.closed());
    // The first arrival is read at once and starts the wait.
    ASSERT_TRUE(WriteAll(link.peer_fd, StreamBytes(MakeMessage(1, 1, "a"))));
    ASSERT_TRUE(cb.WaitForMessages(1));
    const wire::Message during = MakeMessage(1, 2, "b");
    ASSERT_TRUE(WriteAll(link.peer_fd, StreamBytes(during)));
    switch (what) {
      case What::kSend: {
        ep.Send(MakeMessage(9, 7, "command"));
        PeerReader peer(link.peer_fd);
        ASSERT_TRUE(peer.ReadFrames(1));
        EXPECT_EQ(peer.frames()[0].msg.seq, 7u);
        ep.Stop();
        break;
      }
      case What::kHangUp:
        ::close(link.peer_fd);
        link.peer_fd = -1;
        ASSERT_TRUE(WaitUntil([&] { return cb.closed_count() == 1; }));
        ep.Stop();
        break;
      case What::kStop:
        ep.Stop();
        break;
    }
    // The frame that arrived during the wait is handed over by the hang-up
    // and the stop; after the send it is handed over by the stop.
    const auto got = cb.messages();
    ASSERT_EQ(got.size(), 2u);
    ExpectSameWire(got[1], during);
  }
}

// --- Write ordering ----------------------------------------------------------

// A bulk frame much larger than the socket buffer stays partly written while
// the peer does not read; frames queued meanwhile must wait for it, and
// control frames then go before the queued bulk frames.
TEST(FramedFdOrderTest, ControlOvertakesQueuedBulkButNeverAStartedFrame) {
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64),
                      kNoStall);
  ep.Start(nullptr, nullptr);

  ep.Send(MakeBulk(1, 1, std::string(4 << 20, 'B'), /*keyframe=*/true));
  pollfd p{link.peer_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);  // the big frame has started

  ep.Send(MakeBulk(1, 2, "bulk-2", false));
  ep.Send(MakeBulk(1, 3, "bulk-3", false));
  ep.Send(MakeMessage(2, 10, "ctrl-10"));
  ep.Send(MakeMessage(2, 11, "ctrl-11"));

  PeerReader peer(link.peer_fd);
  ASSERT_TRUE(peer.ReadFrames(5));
  std::vector<uint32_t> order;
  for (const auto& frame : peer.frames()) {
    EXPECT_TRUE(frame.ok);
    order.push_back(frame.msg.seq);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 10, 11, 2, 3}));
  EXPECT_EQ(peer.frames()[0].msg.payload.size(), size_t{4} << 20);
  ep.Stop();
}

// One producer sends a mix of control and bulk frames of many sizes while
// the peer reads in small random chunks: every frame arrives whole, and each
// class keeps its order.
TEST(FramedFdOrderTest, ConcurrentTrafficIsNeverCutOrInterleaved) {
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(100000),
                      kNoStall);
  ep.Start(nullptr, nullptr);

  constexpr uint32_t kCount = 3000;
  std::thread producer([&] {
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < kCount; ++i) {
      const size_t size = rng() % 3000;
      wire::Message msg = MakeMessage(i % 2, i, std::string(size, 'p'));
      msg.bulk = (i % 2 == 1);
      ep.Send(msg);
    }
    ep.Send(MakeMessage(9, kCount, "end"));
    ep.Send(MakeBulk(9, kCount + 1, "end", /*keyframe=*/false));
  });

  PeerReader peer(link.peer_fd, /*max_read=*/701);
  const bool saw_end = peer.ReadUntil([&] {
    int markers = 0;
    for (const auto& frame : peer.frames()) markers += frame.msg.stream_id == 9;
    return markers == 2;
  });
  producer.join();
  ep.Stop();
  ASSERT_TRUE(saw_end);

  int64_t last_ctrl = -1, last_bulk = -1;
  size_t bulk_frames = 0;
  for (const auto& frame : peer.frames()) {
    ASSERT_TRUE(frame.ok);
    if (frame.msg.stream_id == 9) continue;
    bulk_frames += frame.msg.stream_id == 1;
    int64_t& last = frame.msg.stream_id == 1 ? last_bulk : last_ctrl;
    EXPECT_GT(int64_t{frame.msg.seq}, last);
    last = frame.msg.seq;
    EXPECT_EQ(frame.msg.payload.str(),
              std::string(frame.msg.payload.size(), 'p'));
  }
  // The bulk outbox is deep enough never to evict here; the control outbox
  // may shed its oldest frames when the producer runs ahead.
  EXPECT_EQ(bulk_frames, size_t{kCount / 2});
}

// --- Link death --------------------------------------------------------------

struct DeathCase {
  const char* name;
  // Kills the link from the peer's side.
  void (*kill)(int& peer_fd);
  bool loop_ends;  // the I/O thread ends by itself
  bool needs_output;  // death is noticed on a write
};

const DeathCase kDeathCases[] = {
    {"EndOfStream",
     [](int& peer_fd) {
       ::close(peer_fd);
       peer_fd = -1;
     },
     /*loop_ends=*/true, /*needs_output=*/false},
    // The peer refuses further input but keeps its end open: only a write
    // can notice.
    {"WriteError", [](int& peer_fd) { ::shutdown(peer_fd, SHUT_RD); },
     /*loop_ends=*/false, /*needs_output=*/true},
};

class FixedLinkDeathTest : public ::testing::TestWithParam<DeathCase> {};

TEST_P(FixedLinkDeathTest, ReportsClosedExactlyOnce) {
  const DeathCase& c = GetParam();
  SocketPair link;
  ProbedEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64),
                    kNoStall);
  InboundCollector cb;
  ep.Start(cb.inbound(), cb.closed());
  ASSERT_TRUE(ep.link_up());

  c.kill(link.peer_fd);
  if (c.needs_output) ep.Send(MakeMessage(1, 1, "to nobody"));
  ASSERT_TRUE(WaitUntil([&] { return cb.closed_count() > 0; }));
  EXPECT_FALSE(ep.link_up());

  if (c.loop_ends) {
    EXPECT_TRUE(WaitUntil(
        [] { return testing::ThreadsNamed("qs_ep_io").empty(); }));
  } else {
    // The loop keeps running on the wake descriptor and its timeout.
    const int ticks = ep.ticks.load();
    EXPECT_TRUE(WaitUntil([&] { return ep.ticks.load() > ticks + 1; }));
    ep.Send(MakeMessage(1, 2, "queued on a dead link"));
  }
  ep.Stop();

  // Another start on the dead link never reports again.
  ep.Start(cb.inbound(), cb.closed());
  const int ticks = ep.ticks.load();
  EXPECT_TRUE(WaitUntil([&] { return ep.ticks.load() > ticks + 1; }));
  ep.Stop();
  EXPECT_EQ(cb.closed_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Deaths, FixedLinkDeathTest,
                         ::testing::ValuesIn(kDeathCases),
                         [](const auto& info) { return info.param.name; });

// Hands out socket pairs; the test takes the peer ends in order.
class PairFactory {
 public:
  FdFactory factory() {
    return [this] {
      auto [ours, theirs] = MakeFdPair();
      std::lock_guard<std::mutex> lock(mu_);
      peers_.push_back(theirs);
      return ours;
    };
  }
  int WaitForPeer(size_t index) {
    int fd = -1;
    WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu_);
      if (peers_.size() <= index) return false;
      fd = peers_[index];
      return true;
    });
    return fd;
  }
  ~PairFactory() {
    for (int fd : peers_) ::close(fd);
  }

 private:
  std::mutex mu_;
  std::vector<int> peers_;
};

TEST(FramedFdReopenTest, FactoryLinkDiesAndComesBack) {
  PairFactory pairs;
  FramedFdEndpoint ep(pairs.factory(), WritePolicy::drop_oldest(64),
                      /*reopen_backoff_ns=*/1000000, kNoStall);
  InboundCollector cb;
  ep.Start(cb.inbound(), cb.closed());

  const int first = pairs.WaitForPeer(0);
  ASSERT_GE(first, 0);
  // The peer closes in the middle of a frame.
  const auto bytes = StreamBytes(MakeMessage(1, 1, "cut short"));
  ASSERT_TRUE(WriteAll(first, bytes.data(), bytes.size() / 2));
  ::shutdown(first, SHUT_RDWR);

  const int second = pairs.WaitForPeer(1);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitUntil([&] { return ep.link_up(); }));
  // The half frame from the old link is gone; the new link starts clean.
  const wire::Message hello = MakeMessage(2, 2, "hello again");
  ASSERT_TRUE(WriteAll(second, StreamBytes(hello)));
  ASSERT_TRUE(cb.WaitForMessages(1));
  ExpectSameWire(cb.messages()[0], hello);

  ep.Send(MakeMessage(3, 3, "outbound"));
  PeerReader peer(second);
  ASSERT_TRUE(peer.ReadFrames(1));
  EXPECT_TRUE(peer.frames()[0].ok);
  EXPECT_EQ(peer.frames()[0].msg.seq, 3u);

  ep.Stop();
  EXPECT_EQ(cb.closed_count(), 0);
  EXPECT_EQ(cb.messages().size(), 1u);
}

// Memory that runs out in a reopen on the I/O thread costs that attempt,
// counted on the outbound side (no inbound frame was lost), and a later
// pass reopens the link.
TEST(FramedFdReopenTest, ReopenThatRunsOutOfMemoryIsCountedAndRetried) {
  PairFactory pairs;
  FdFactory make_pair = pairs.factory();
  std::atomic<int> calls{0};
  FramedFdEndpoint ep(
      [&] {
        if (calls.fetch_add(1) == 1) throw std::bad_alloc();
        return make_pair();
      },
      WritePolicy::drop_oldest(64), /*reopen_backoff_ns=*/1000000, kNoStall);
  InboundCollector cb;
  ep.Start(cb.inbound(), cb.closed());
  ::shutdown(pairs.WaitForPeer(0), SHUT_RDWR);

  const int second = pairs.WaitForPeer(1);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitUntil([&] { return ep.link_up(); }));
  const FramedFdEndpoint::Stats stats = ep.stats();
  EXPECT_EQ(stats.outbound_alloc_failed, 1u);
  EXPECT_EQ(stats.inbound_alloc_failed, 0u);
  ep.Send(MakeMessage(3, 3, "after"));
  PeerReader peer(second);
  ASSERT_TRUE(peer.ReadFrames(1));
  EXPECT_EQ(peer.frames()[0].msg.seq, 3u);
  ep.Stop();
}

// Passes at chosen times: the factory is retried at once after
// construction and the restart failed, then no earlier than the fixed pause
// after each failure.
TEST(FramedFdReopenTest, FailingFactoryIsRetriedAfterFixedPause) {
  std::atomic<int> calls{0};
  std::atomic<bool> succeed{false};
  SocketPair link;
  TestClockEndpoint<FramedFdEndpoint> ep(
      [&] {
        calls.fetch_add(1);
        return succeed.load() ? ::dup(link.endpoint_fd) : -1;
      },
      WritePolicy::drop_oldest(8), /*reopen_backoff_ns=*/int64_t{1000},
      FramedFdOptions{});
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(ep.link_up());
  ep.Start(nullptr, nullptr);  // tries once more on this thread
  EXPECT_EQ(calls.load(), 2);

  struct Step {
    int64_t after_start_ns;
    int calls_after;
  };
  const int64_t t0 = TestClock::kStartNs;
  const Step steps[] = {{0, 3}, {999, 3}, {1000, 4}, {1500, 4}, {2000, 5}};
  for (const Step& step : steps) {
    ASSERT_TRUE(ep.PassAt(t0 + step.after_start_ns));
    EXPECT_EQ(calls.load(), step.calls_after) << "at " << step.after_start_ns;
  }
  succeed.store(true);
  ASSERT_TRUE(ep.PassAt(t0 + 3000));
  EXPECT_EQ(calls.load(), 6);
  EXPECT_TRUE(ep.link_up());
  ASSERT_TRUE(ep.PassAt(t0 + 100000));  // up: no more calls
  EXPECT_EQ(calls.load(), 6);
  ep.Stop();
  ::close(link.endpoint_fd);
}

// --- Stop and Start ----------------------------------------------------------

// A factory that hands out duplicates of one socket: Stop closes the
// duplicate, the next Start reopens, and the same byte stream continues. The
// new descriptor begins with a zero byte, which ends the cut frame's head at
// the peer (one damaged segment there); nothing of a frame is then on the
// wire, so the control frame sent while stopped goes first, and the cut
// frame follows whole.
TEST(FramedFdLifecycleTest, StopStartSendsTheCutFrameAgainWhole) {
  SocketPair link;
  FramedFdEndpoint ep([&] { return ::dup(link.endpoint_fd); },
                      WritePolicy::drop_oldest(64), /*reopen_backoff_ns=*/0,
                      kNoStall);
  ep.Start(nullptr, nullptr);
  const wire::Message big = MakeBulk(1, 1, std::string(3 << 20, 'Z'), true);
  ep.Send(big);
  // More than the leading zero byte: the frame has started. (The zero alone
  // goes out on a pass of its own when encoding the frame outlasts a poll
  // timeout.)
  ASSERT_TRUE(WaitUntil([&] { return ep.stats().bytes_out > 1; }));
  ep.Stop();

  // Sent while stopped: admitted and queued behind the unfinished frame.
  ep.Send(MakeMessage(2, 2, "while stopped"));
  PeerReader peer(link.peer_fd);
  peer.ReadAvailable();
  EXPECT_TRUE(peer.frames().empty());
  EXPECT_GT(peer.partial_bytes(), 0u);

  ep.Start(nullptr, nullptr);
  ASSERT_TRUE(peer.ReadFrames(3));
  EXPECT_FALSE(peer.frames()[0].ok);  // the head the zero byte ended
  EXPECT_TRUE(peer.frames()[1].ok);
  EXPECT_EQ(peer.frames()[1].msg.seq, 2u);
  EXPECT_TRUE(peer.frames()[2].ok);
  EXPECT_EQ(peer.frames()[2].msg.payload.str(), big.payload.str());
  EXPECT_TRUE(WaitUntil([&] { return ep.stats().frames_out == 2; }));
  EXPECT_EQ(ep.stats().outbound_dropped, 0u);
  ep.Stop();
  ::close(link.endpoint_fd);
}

// A driver that reports `unsent` bytes still held (a real terminal's
// TIOCOUTQ), whatever the descriptor.
struct DriverQueue final : DriverProbe {
  std::atomic<long> unsent{0};
  long UnsentOutputBytes(int) const override { return unsent.load(); }
};

struct LingerCase {
  std::string name;
  long unsent;               // what the driver keeps reporting
  int64_t linger_ms;
  uint64_t counted_lost;     // frames whose delimiter is among them
  bool waits_full_linger;
};

class StopLingerTest : public ::testing::TestWithParam<LingerCase> {};

TEST_P(StopLingerTest, WaitsForTheDriverWithinTheBoundAndCountsWhatItHolds) {
  const LingerCase& c = GetParam();
  SocketPair link;
  DriverQueue driver;
  FramedFdOptions options = kNoStall;
  options.driver_probe = &driver;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64), options);
  ep.Start(nullptr, nullptr);
  // Four frames of one size; the peer takes them all off the socket.
  for (uint32_t seq = 0; seq < 4; ++seq) ep.Send(MakeMessage(1, seq, "abcd"));
  PeerReader peer(link.peer_fd);
  ASSERT_TRUE(peer.ReadFrames(4));
  ASSERT_TRUE(WaitUntil([&] { return ep.stats().frames_out == 4; }));
  const long frame_bytes = static_cast<long>(StreamBytes(MakeMessage(1, 0, "abcd")).size());
  driver.unsent.store(c.unsent < 0 ? frame_bytes * 2 : c.unsent);

  const auto started = std::chrono::steady_clock::now();
  ep.Stop(c.linger_ms * 1000000);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(ep.stats().outbound_dropped, c.counted_lost);
  if (c.waits_full_linger) {
    EXPECT_GE(took, std::chrono::milliseconds(c.linger_ms));
  } else if (c.linger_ms > 0) {
    EXPECT_LT(took, std::chrono::milliseconds(c.linger_ms));
  }
  ::close(link.endpoint_fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopLingerTest,
    ::testing::Values(
        // unsent -1 stands for "the last two frames".
        LingerCase{"DriverDrainedStopsAtOnce", 0, 60000, 0, false},
        LingerCase{"DriverHoldsTwoFramesUntilTheBound", -1, 150, 2, true},
        LingerCase{"NoLingerStillCountsWhatTheCloseDiscards", -1, 0, 2, false}),
    [](const auto& info) { return info.param.name; });

TEST(FramedFdLifecycleTest, LingeringStopWritesWhatWasQueuedBeforeIt) {
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(64),
                      kNoStall);
  ep.Start(nullptr, nullptr);
  for (uint32_t seq = 0; seq < 200; ++seq) {
    ep.Send(MakeMessage(1, seq, std::string(100, 'q')));
  }
  ep.Stop(int64_t{60} * 1000000000);
  PeerReader peer(link.peer_fd);
  ASSERT_TRUE(peer.ReadFrames(200));
  EXPECT_EQ(ep.stats().outbound_dropped, 0u);
  ::close(link.endpoint_fd);
}

TEST(FramedFdLifecycleTest, StopWithoutStartClosesTheLinkAndIsIdempotent) {
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(8));
  EXPECT_TRUE(ep.link_up());
  ep.Stop();
  ep.Stop();
  EXPECT_FALSE(ep.link_up());
  uint8_t byte;
  pollfd p{link.peer_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_EQ(::read(link.peer_fd, &byte, 1), 0);  // end of stream
}

TEST(FramedFdLifecycleTest, IoThreadIsNamedAndRunsAtNiceFive) {
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(8));
  const int base_nice = ::getpriority(PRIO_PROCESS, 0);
  ep.Start(nullptr, nullptr);
  int tid = -1;
  ASSERT_TRUE(WaitUntil([&] {
    const auto tids = testing::ThreadsNamed("qs_ep_io");
    if (tids.size() != 1) return false;
    tid = tids[0];
    return ::getpriority(PRIO_PROCESS, tid) == 5 || base_nice > 5;
  }));
  // Only the I/O thread was lowered.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), base_nice);
  ep.Stop();
  EXPECT_TRUE(testing::ThreadsNamed("qs_ep_io").empty());
}

TEST(FramedFdLifecycleTest, SecondStartIsRefusedWhileTheThreadExists) {
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(8));
  InboundCollector first, second;
  ep.Start(first.inbound(), first.closed());
  ASSERT_TRUE(
      WaitUntil([] { return testing::ThreadsNamed("qs_ep_io").size() == 1; }));
  const size_t threads = testing::ThreadCount();
  ep.Start(second.inbound(), second.closed());
  EXPECT_EQ(testing::ThreadCount(), threads);

  // The running thread keeps its callbacks.
  ASSERT_TRUE(WriteAll(link.peer_fd, StreamBytes(MakeMessage(1, 1, "x"))));
  ASSERT_TRUE(first.WaitForMessages(1));
  EXPECT_TRUE(second.messages().empty());

  // After the loop ended by itself (end of stream on a fixed link) the
  // thread still exists until Stop: Start is refused too.
  ::close(link.peer_fd);
  link.peer_fd = -1;
  ASSERT_TRUE(WaitUntil([&] { return first.closed_count() == 1; }));
  ASSERT_TRUE(
      WaitUntil([] { return testing::ThreadsNamed("qs_ep_io").empty(); }));
  const size_t after_end = testing::ThreadCount();
  ep.Start(second.inbound(), second.closed());
  EXPECT_EQ(testing::ThreadCount(), after_end);
  EXPECT_TRUE(testing::ThreadsNamed("qs_ep_io").empty());

  // Stop joins it; a new Start then runs a new thread.
  ep.Stop();
  ep.Start(second.inbound(), second.closed());
  EXPECT_TRUE(
      WaitUntil([] { return testing::ThreadsNamed("qs_ep_io").size() == 1; }));
  ep.Stop();
}

// --- Wake-ups overlapping Stop -----------------------------------------------

// One thread sends (each Send signals the wake descriptor) while the
// controlling thread cycles Stop and Start. Right after each Stop, files are
// opened that may reuse the numbers Stop closed; none of them may ever
// receive a byte. The last message sent is still delivered after a final
// Start.
TEST(FramedFdWakeSafetyTest, SendOverlappingStopNeverWritesAClosedWakeFd) {
  SocketPair link;
  FramedFdEndpoint ep([&] { return ::dup(link.endpoint_fd); },
                      WritePolicy::drop_oldest(4096), /*reopen_backoff_ns=*/0,
                      kNoStall);
  ep.Start(nullptr, nullptr);

  std::atomic<bool> done{false};
  std::atomic<uint32_t> sent{0};
  std::thread producer([&] {
    uint32_t seq = 0;
    while (!done.load()) {
      ep.Send(MakeMessage(1, ++seq, "w"));
      if (seq % 16 == 0) ep.RequestBulkFlush();
      sent.store(seq);
    }
    ep.Send(MakeMessage(2, ++seq, "last"));
    sent.store(seq);
  });
  // Keep the socket drained so the link never backs up.
  std::atomic<bool> reading{true};
  std::thread drainer([&] {
    uint8_t buf[65536];
    while (reading.load()) {
      pollfd p{link.peer_fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) (void)!::read(link.peer_fd, buf, sizeof(buf));
    }
  });

  std::vector<int> probes;
  for (int cycle = 0; cycle < 150; ++cycle) {
    ep.Stop();
    probes.push_back(::memfd_create("probe_a", MFD_CLOEXEC));
    probes.push_back(::memfd_create("probe_b", MFD_CLOEXEC));
    ep.Start(nullptr, nullptr);
  }
  ep.Stop();
  done.store(true);
  producer.join();
  reading.store(false);
  drainer.join();

  for (int fd : probes) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "a wake-up wrote into a reused descriptor";
    ::close(fd);
  }

  // The message sent last, during or after the last Stop, stayed queued.
  ep.Start(nullptr, nullptr);
  PeerReader peer(link.peer_fd);
  ASSERT_TRUE(peer.ReadUntil([&] {
    for (const auto& frame : peer.frames()) {
      if (frame.ok && frame.msg.stream_id == 2) return true;
    }
    return false;
  }));
  ep.Stop();
  ::close(link.endpoint_fd);
}

// --- Bad input ---------------------------------------------------------------

struct BadInputCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<BadInputCase> BadInputs() {
  std::vector<BadInputCase> cases;
  std::mt19937 rng(3);
  std::vector<uint8_t> garbage(20000);
  for (auto& b : garbage) b = static_cast<uint8_t>(rng());
  cases.push_back({"RandomGarbage", garbage});
  std::vector<uint8_t> truncated = StreamBytes(MakeMessage(1, 1, "truncated"));
  truncated.erase(truncated.end() - 6, truncated.end() - 1);  // keep the zero
  cases.push_back({"TruncatedFrame", truncated});
  cases.push_back({"FloodOfZeros", std::vector<uint8_t>(100000, 0)});
  cases.push_back({"BadCobsCode", {0x05, 0x11, 0x22, 0x00}});
  cases.push_back({"TooShort", {0x01, 0x00}});
  std::vector<uint8_t> flipped = StreamBytes(MakeMessage(1, 2, "crc"));
  flipped[flipped.size() - 3] ^= 0x40;
  cases.push_back({"CrcMismatch", flipped});
  return cases;
}

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, LoopKeepsRunningAndNextGoodFrameArrives) {
  StderrCapture capture;
  SocketPair link;
  FramedFdEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(8),
                      kNoStall);
  InboundCollector cb;
  ep.Start(cb.inbound(), cb.closed());

  std::vector<uint8_t> bytes = GetParam().bytes;
  bytes.push_back(0);  // whatever it was, the next zero ends it
  const wire::Message good = MakeMessage(42, 42, "good");
  const auto good_bytes = StreamBytes(good);
  bytes.insert(bytes.end(), good_bytes.begin(), good_bytes.end());
  ASSERT_TRUE(WriteAll(link.peer_fd, bytes));

  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& msg : cb.messages()) {
      if (msg.seq == 42) return true;
    }
    return false;
  }));
  const auto got = cb.messages();
  ExpectSameWire(got.back(), good);

  // Outbound still works and is intact.
  ep.Send(MakeMessage(5, 5, "reply"));
  PeerReader peer(link.peer_fd);
  ASSERT_TRUE(peer.ReadFrames(1));
  EXPECT_TRUE(peer.frames()[0].ok);
  EXPECT_TRUE(ep.link_up());
  ep.Stop();
  EXPECT_EQ(cb.closed_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInputTest, ::testing::ValuesIn(BadInputs()),
                         [](const auto& info) { return info.param.name; });

// A peer that never sends a delimiter cannot grow the receive buffer past
// its cap (max_frame_bytes); the oversized segment is dropped up to the next
// zero, counted once with one line, and frames after it decode again.
TEST(FramedFdBadInputTest, ReceiveBufferIsBoundedAndResynchronises) {
  StderrCapture capture;
  SocketPair link;
  const size_t cap = size_t{1} << 20;
  ProbedEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(8),
                    FramedFdOptions{.stall_ns = kNoStall.stall_ns, .max_frame_bytes = cap});
  InboundCollector cb;
  ep.Start(cb.inbound(), cb.closed());

  std::vector<uint8_t> bytes(cap + 65536, 0x7E);
  // Glued to the oversized segment: skipped with it.
  const auto swallowed = StreamBytes(MakeMessage(1, 1, "swallowed"));
  bytes.insert(bytes.end(), swallowed.begin(), swallowed.end());
  const wire::Message good = MakeMessage(2, 2, "after resync");
  const auto good_bytes = StreamBytes(good);
  bytes.insert(bytes.end(), good_bytes.begin(), good_bytes.end());
  // Then an unterminated run that stays below the cap.
  bytes.insert(bytes.end(), 100000, 0x33);

  std::thread writer([&] { EXPECT_TRUE(WriteAll(link.peer_fd, bytes)); });
  ASSERT_TRUE(cb.WaitForMessages(1));
  writer.join();
  const int ticks = ep.ticks.load();
  ASSERT_TRUE(WaitUntil([&] { return ep.ticks.load() > ticks + 1; }));

  const auto got = cb.messages();
  ASSERT_EQ(got.size(), 1u);
  ExpectSameWire(got[0], good);
  EXPECT_LE(ep.max_rx_bytes.load(), cap);
  EXPECT_GT(ep.max_rx_bytes.load(), cap / 2);  // it did fill up
  EXPECT_EQ(ep.stats().oversized, 1u);
  EXPECT_EQ(capture.Count("quelm-schema: oversized frame dropped (larger than " +
                          std::to_string(cap) + " bytes)\n"),
            1u);
  ep.Stop();
}

// The descriptor number is closed behind the endpoint's back: the link is
// treated as dead (reported once), the loop keeps running, and the number is
// not closed a second time.
TEST(FramedFdBadInputTest, DescriptorClosedBehindTheEndpointsBack) {
  SocketPair link;
  ProbedEndpoint ep(link.endpoint_fd, WritePolicy::drop_oldest(8),
                    kNoStall);
  InboundCollector cb;
  ep.Start(cb.inbound(), cb.closed());
  ASSERT_EQ(::close(link.endpoint_fd), 0);
  ASSERT_TRUE(WaitUntil([&] { return cb.closed_count() == 1; }));
  EXPECT_FALSE(ep.link_up());
  // The loop is back to waiting on its timeout, not spinning on POLLNVAL.
  const int ticks = ep.ticks.load();
  EXPECT_TRUE(WaitUntil([&] { return ep.ticks.load() > ticks; }));
  const int reused = ::memfd_create("reused", MFD_CLOEXEC);
  ep.Stop();
  // Stop did not close the number now owned by the memfd.
  EXPECT_EQ(::fcntl(reused, F_GETFD), FD_CLOEXEC);
  ::close(reused);
  EXPECT_EQ(cb.closed_count(), 1);
}

}  // namespace
}  // namespace quelm_schema::transport
