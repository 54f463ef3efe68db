#include "quelm_schema/transport/wake_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fd_leaks.h"

namespace quelm_schema::transport {
namespace {

using Clock = std::chrono::steady_clock;

// Every test must leave the descriptor table as it found it.
using WakeFdTest = ::quelm_schema::testing::NoFdLeakTest<>;

bool Readable(int fd) {
  struct pollfd pfd = {fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
}

// Reads the eventfd counter directly (and so resets it), or -1.
int64_t TakeCounter(int fd) {
  uint64_t value = 0;
  if (read(fd, &value, sizeof(value)) != sizeof(value)) return -1;
  return static_cast<int64_t>(value);
}

TEST_F(WakeFdTest, OpensANonblockingCloseOnExecDescriptor) {
  WakeFd wake;
  EXPECT_EQ(wake.poll_fd(), -1);
  ASSERT_TRUE(wake.Open());
  const int fd = wake.poll_fd();
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(Readable(fd));

  EXPECT_TRUE(wake.Open()) << "a second Open keeps the descriptor";
  EXPECT_EQ(wake.poll_fd(), fd);
}

TEST_F(WakeFdTest, SignalsBetweenDrainsWriteOnce) {
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  for (int i = 0; i < 10; ++i) wake.Signal();
  EXPECT_EQ(TakeCounter(wake.poll_fd()), 1);

  // The counter was taken behind Drain's back: until Drain re-arms it,
  // further signals stay silent.
  wake.Signal();
  EXPECT_FALSE(Readable(wake.poll_fd()));
  wake.Drain();
  wake.Signal();
  wake.Signal();
  EXPECT_EQ(TakeCounter(wake.poll_fd()), 1);
}

TEST_F(WakeFdTest, DrainEmptiesTheDescriptor) {
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  wake.Drain();  // Empty: must return at once.
  wake.Signal();
  ASSERT_TRUE(Readable(wake.poll_fd()));
  wake.Drain();
  EXPECT_FALSE(Readable(wake.poll_fd()));
  wake.Signal();
  EXPECT_TRUE(Readable(wake.poll_fd())) << "Drain re-arms Signal";
}

TEST_F(WakeFdTest, OpenAfterCloseStartsFresh) {
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  wake.Signal();  // Left signalled: counter 1, flag set.
  wake.Close();
  EXPECT_EQ(wake.poll_fd(), -1);
  wake.Close();
  wake.Signal();  // Closed: no-ops.
  wake.Drain();

  ASSERT_TRUE(wake.Open());
  ASSERT_GE(wake.poll_fd(), 0);
  EXPECT_FALSE(Readable(wake.poll_fd())) << "new counter starts at 0";
  wake.Signal();
  EXPECT_EQ(TakeCounter(wake.poll_fd()), 1) << "Close cleared the flag";
}

TEST_F(WakeFdTest, DestructorClosesTheDescriptor) {
  int fd;
  {
    WakeFd wake;
    ASSERT_TRUE(wake.Open());
    fd = wake.poll_fd();
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// The owner's loop: poll, drain, then look for work. Producers queue work
// (here: bump a counter) and then signal. No wake-up may be lost: if one
// were, the owner would sit in poll until the deadline and the test fail.
TEST_F(WakeFdTest, OwnerLoopSeesAllWorkFromConcurrentSignallers) {
  constexpr int kProducers = 4;
  constexpr int kItemsEach = 2000;
  constexpr int kTotal = kProducers * kItemsEach;
  WakeFd wake;
  ASSERT_TRUE(wake.Open());
  std::atomic<int> produced{0};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kItemsEach; ++i) {
        produced.fetch_add(1, std::memory_order_relaxed);
        wake.Signal();
      }
    });
  }

  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  int seen = 0;
  while (seen < kTotal) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) break;
    struct pollfd pfd = {wake.poll_fd(), POLLIN, 0};
    (void)poll(&pfd, 1, static_cast<int>(left.count()));
    wake.Drain();
    seen = produced.load(std::memory_order_relaxed);
  }
  for (std::thread& t : producers) t.join();

  EXPECT_EQ(seen, kTotal) << "a wake-up was lost";
}

}  // namespace
}  // namespace quelm_schema::transport
