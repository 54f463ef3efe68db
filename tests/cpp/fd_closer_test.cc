// Closing link descriptors without waiting: a terminal goes to the closer
// thread and is closed there; anything else is closed at once. Either way the
// caller's number is closed exactly once and everything handed over is
// eventually closed.
#include "transport/fd_closer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/link.h"
#include "support/endpoint.h"
#include "support/fd_leaks.h"

namespace quelm_schema::transport {
namespace {

struct CloseCase {
  const char* name;
  std::function<int(testing::Pty&)> open;  // a descriptor to hand over
};

class FdCloserTest : public quelm_schema::testing::NoFdLeakTest<
                         ::testing::TestWithParam<CloseCase>> {};

// Many descriptors handed over from several threads at once (the closer is
// process-wide): all are closed, none twice (a second close of a reused
// number would close the probe opened below).
TEST_P(FdCloserTest, EveryHandedOverDescriptorIsClosedOnce) {
  testing::Pty pty;
  ASSERT_TRUE(pty.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        const int fd = GetParam().open(pty);
        ASSERT_GE(fd, 0);
        CloseFdWithoutWaiting(fd);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(WaitForPendingCloses(std::chrono::seconds(20)));
  const int probe = ::memfd_create("probe", MFD_CLOEXEC);
  EXPECT_TRUE(WaitForPendingCloses(std::chrono::seconds(20)));
  EXPECT_EQ(::fcntl(probe, F_GETFD), FD_CLOEXEC);
  ::close(probe);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FdCloserTest,
    ::testing::Values(
        CloseCase{"Terminal",
                  [](testing::Pty& pty) {
                    return OpenSerialFd(pty.slave_path.c_str());
                  }},
        CloseCase{"Socket",
                  [](testing::Pty&) {
                    const auto [a, b] = MakeFdPair();
                    ::close(b);
                    return a;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Input the peer sent and nobody read is discarded when a terminal is handed
// over, and again by the closer just before it closes: a USB gadget serial
// port closed while its full input had throttled it never receives on its
// next open. A second descriptor of the same terminal shows its input.
TEST(FdCloserInputTest, UnreadInputIsDiscardedAtHandOverAndBeforeTheClose) {
  testing::Pty pty;
  ASSERT_TRUE(pty.ok());
  const int fd = OpenSerialFd(pty.slave_path.c_str());
  const int watcher = OpenSerialFd(pty.slave_path.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_GE(watcher, 0);
  const auto unread = [&] {
    int n = -1;
    return ::ioctl(watcher, FIONREAD, &n) == 0 ? n : -1;
  };
  ASSERT_EQ(::write(pty.master, "before", 6), 6);
  ASSERT_TRUE(testing::WaitUntil([&] { return unread() == 6; }));
  {
    CloserHold closer_busy;
    CloseFdWithoutWaiting(fd);
    EXPECT_EQ(unread(), 0);
    ASSERT_EQ(::write(pty.master, "after", 5), 5);
    ASSERT_TRUE(testing::WaitUntil([&] { return unread() == 5; }));
  }
  ASSERT_TRUE(WaitForPendingCloses(std::chrono::seconds(20)));
  EXPECT_EQ(unread(), 0);
  ::close(watcher);
}

}  // namespace
}  // namespace quelm_schema::transport
