// DeviceReader: start, stop from any thread, restart, and the stop
// generations that end waits, on a pseudo-terminal.
#include "quelm_schema/transport/device_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/endpoint.h"

namespace quelm_schema::transport {
namespace {

using testing::kWait;
using testing::MakeMessage;
using testing::PeerReader;
using testing::Pty;
using testing::StreamBytes;
using testing::WaitUntil;
using testing::WriteAll;

// With a zero linger, Stop does not spend time waiting for unread output to drain, so tests that
// do not study lingering are not slowed by it.
DeviceReader::Options NoLinger() {
  DeviceReader::Options options;
  options.linger_ms = 0;
  return options;
}

// Writes one framed message on stream 1 to the master side, which the reader receives through the
// slave path. ASSERT_TRUE in a void helper returns only from the helper: after a failed write the
// calling test carries on with the failure recorded.
void PeerSends(const Pty& pty, uint32_t seq) {
  ASSERT_TRUE(WriteAll(pty.master, StreamBytes(MakeMessage(1, seq, "in"))));
}

std::vector<uint32_t> Seqs(const std::vector<wire::Message>& messages) {
  std::vector<uint32_t> out;
  for (const wire::Message& m : messages) out.push_back(m.seq);
  return out;
}

// The waiter and the stopper are not ordered against each other, so the stop may land before,
// between or during the two pops. The test must hold for each of these orders.
TEST(DeviceReaderTest, StopFromAnotherThreadEndsAWait) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  DeviceReader reader(pty.slave_path, NoLinger());
  ASSERT_TRUE(reader.Start());
  PeerSends(pty, 1);
  // The message has to be queued before the waiter starts. Otherwise the pop with a zero timeout
  // could miss it, and the second pop would return it and leave `got` non-empty.
  ASSERT_TRUE(WaitUntil([&] { return reader.stats().frames_in == 1; }));

  // A waiter that wants more than is there waits until the stop.
  std::vector<wire::Message> got;
  std::thread waiter([&] {
    const uint64_t seen = reader.close_count();
    got = reader.PopBatch(0, 0, seen);  // takes the one queued, at once
    got = reader.PopBatch(60000, 0, seen);  // then waits for more
  });
  std::thread stopper([&] { reader.Stop(); });
  stopper.join();
  waiter.join();
  // `got` holds the second pop's result here; the message from the first was overwritten.
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(reader.started());
  EXPECT_TRUE(reader.closed());
}

// By the time the waiter looks, the reader may be running again, so its current state cannot tell
// that a stop happened. The close count taken beforehand can: it differs from the present one, and
// that ends the 60 s wait.
TEST(DeviceReaderTest, AStopEndsAWaitEvenWhenAStartFollowsAtOnce) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  DeviceReader reader(pty.slave_path, NoLinger());
  ASSERT_TRUE(reader.Start());
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> returned{false};
    // The waiter's generation is taken before the stop, as a consumer takes
    // it before its first wait.
    const uint64_t seen = reader.close_count();
    std::thread waiter([&] {
      (void)reader.PopBatch(60000, 0, seen);
      returned = true;
    });
    reader.Stop();
    ASSERT_TRUE(reader.Start());
    waiter.join();
    EXPECT_TRUE(returned);
  }
}

TEST(DeviceReaderTest, RacingStopsEachReturnWithTheReaderStopped) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  DeviceReader::Options options;
  options.linger_ms = 200;
  DeviceReader reader(pty.slave_path, options);
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(reader.Start());
    // Output nobody reads keeps the first stop lingering while the others
    // arrive.
    for (uint32_t i = 0; i < 64; ++i) {
      // Each round offers 64 * 4000 = 256,000 payload bytes while nothing reads the master side.
      reader.Send(MakeMessage(2, i, std::string(4000, 'o')));
    }
    std::vector<std::thread> stoppers;
    std::atomic<int> stopped_when_returning{0};
    for (int i = 0; i < 4; ++i) {
      stoppers.emplace_back([&] {
        reader.Stop();
        // Each thread checks right after its own Stop returns. A call that came back early because
        // another thread was already stopping would still see the reader started and leave the
        // count below 4.
        if (!reader.started()) ++stopped_when_returning;
      });
    }
    for (std::thread& t : stoppers) t.join();
    EXPECT_EQ(stopped_when_returning, 4);
    // Drain the peer's side for the next round.
    PeerReader peer(pty.master);
    (void)peer.ReadAvailable();
  }
}

TEST(DeviceReaderTest, RestartKeepsQueuedMessagesFirstAndWaitsAgain) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  DeviceReader reader(pty.slave_path, NoLinger());
  ASSERT_TRUE(reader.Start());
  PeerSends(pty, 1);
  // Makes sure message 1 was received before the stop, so that it is the one carried across the
  // restart.
  ASSERT_TRUE(WaitUntil([&] { return reader.stats().frames_in == 1; }));
  reader.Stop();
  ASSERT_TRUE(reader.Start());
  PeerSends(pty, 2);
  std::vector<wire::Message> got;
  ASSERT_TRUE(WaitUntil([&] {
    // The two messages may come in separate batches, so they are collected over several pops. The
    // close count is read afresh for each pop, so the earlier stop does not end these waits.
    std::vector<wire::Message> more = reader.PopBatch(100, 0, reader.close_count());
    for (wire::Message& m : more) got.push_back(std::move(m));
    return got.size() >= 2;
  }));
  EXPECT_EQ(Seqs(got), (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(reader.closed());
}

// No reader is started here: the constructor itself tries the open. `owner` must stay alive while
// `second` is built, since its hold on the tty is what makes the second open Busy.
TEST(DeviceReaderTest, OpenRefusals) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  DeviceReader owner(pty.slave_path, NoLinger());
  EXPECT_EQ(owner.open_refusal(), DeviceReader::OpenRefusal::None);
  DeviceReader second(pty.slave_path, NoLinger());
  EXPECT_EQ(second.open_refusal(), DeviceReader::OpenRefusal::Busy);
  // Being a character device is not enough: /dev/null is refused just as a directory is.
  DeviceReader null_device("/dev/null", NoLinger());
  EXPECT_EQ(null_device.open_refusal(), DeviceReader::OpenRefusal::NotADevice);
  DeviceReader directory("/", NoLinger());
  EXPECT_EQ(directory.open_refusal(), DeviceReader::OpenRefusal::NotADevice);
  DeviceReader absent("/nonexistent/ttyQS9", NoLinger());
  // A missing path is not a refusal; it shows up only as ENOENT in the stats.
  EXPECT_EQ(absent.open_refusal(), DeviceReader::OpenRefusal::None);
  EXPECT_EQ(absent.stats().last_open_error, ENOENT);
}

TEST(DeviceReaderTest, TheBulkBoundIsASettingOfItsOwn) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  DeviceReader::Options options = NoLinger();
  options.max_depth = 1;
  options.bulk_max_depth = 3;
  DeviceReader reader(pty.slave_path, options);
  // Not started: bulk frames queue against their own bound.
  for (uint32_t i = 0; i < 5; ++i) {
    reader.Send(testing::MakeBulk(1, i, "v", /*keyframe=*/true));
  }
  // Five sent against a bound of 3 leaves 2 dropped; had max_depth = 1 applied, it would be 4.
  EXPECT_EQ(reader.stats().outbound_dropped, 2u);
}

TEST(DeviceReaderTest, WithoutItsOwnTheBulkBoundFollowsTheInboxDepth) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  DeviceReader::Options options = NoLinger();
  options.max_depth = 2;
  DeviceReader reader(pty.slave_path, options);
  for (uint32_t i = 0; i < 5; ++i) {
    reader.Send(testing::MakeBulk(1, i, "v", /*keyframe=*/true));
  }
  // bulk_max_depth is left at its default, so max_depth = 2 applies: 5 - 2 = 3 dropped.
  EXPECT_EQ(reader.stats().outbound_dropped, 3u);
}

TEST(DeviceReaderTest, OptionsAreCheckedInOnePlace) {
  struct Case {
    int64_t read_coalesce_us;
    bool valid;
  };
  // Both ends of the accepted range, which are themselves valid, and the first value outside each.
  const Case cases[] = {
      {0, true},
      {DeviceReader::kMaxReadCoalesceUs, true},
      {DeviceReader::kMaxReadCoalesceUs + 1, false},
      {-1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_coalesce_us);
    DeviceReader::Options options = NoLinger();
    options.read_coalesce_us = c.read_coalesce_us;
    if (c.valid) {
      EXPECT_NO_THROW(DeviceReader::CheckOptions(options));
      // The path does not exist, so this also shows that a failed open does not make the
      // constructor throw.
      EXPECT_NO_THROW(DeviceReader("/nonexistent/ttyQS9", options));
    } else {
      EXPECT_THROW(DeviceReader::CheckOptions(options), std::invalid_argument);
      // The constructor refuses them too, before it opens anything.
      EXPECT_THROW(DeviceReader("/nonexistent/ttyQS9", options),
                   std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace quelm_schema::transport
