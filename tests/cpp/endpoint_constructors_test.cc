// Every constructor form of FramedFdEndpoint and SerialEndpoint, written as
// a caller writes it: the positional forms (stall threshold and
// keyframes-only hold by position, with their defaults) beside the forms
// that take FramedFdOptions. Each row builds its endpoint, checks the
// health settings it got and carries one message to the peer, so a form
// that compiles but lands on the wrong overload (an integer taken for
// another parameter, say) fails here.
#include <unistd.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quelm_schema/transport/framed_fd.h"
#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/reopen_policy.h"
#include "quelm_schema/transport/serial.h"
#include "quelm_schema/transport/write_policy.h"
#include "support/endpoint.h"
#include "support/fd_leaks.h"

namespace quelm_schema::transport {
namespace {

using testing::MakeMessage;
using testing::PeerReader;
using testing::Pty;
using testing::SocketPair;

static_assert(FramedFdEndpoint::kDefaultStallNs == 3000000000);
static_assert(FramedFdEndpoint::kDefaultDegradeHoldNs == 5000000000);
static_assert(FramedFdEndpoint::kDefaultStallNs == FramedFdOptions{}.stall_ns);
static_assert(FramedFdEndpoint::kDefaultDegradeHoldNs ==
              FramedFdOptions{}.degrade_hold_ns);

// Empty braces where the options go would pick the positional form with a
// stall threshold of 0; they must not compile.
template <typename Endpoint>
concept FixedTakesEmptyBraces =
    requires(int fd, WritePolicy policy) { Endpoint(fd, policy, {}); };
template <typename Endpoint>
concept FactoryTakesEmptyBraces = requires(FdFactory f, WritePolicy policy) {
  Endpoint(f, policy, int64_t{0}, {});
};
static_assert(!FixedTakesEmptyBraces<FramedFdEndpoint>);
static_assert(!FactoryTakesEmptyBraces<FramedFdEndpoint>);

constexpr int64_t kStall = 1500000000;  // 1.5 s
constexpr int64_t kHold = 7000000000;   // 7 s
constexpr int64_t kBackoff = 20000000;  // 20 ms

// What one row's endpoint talks to: a socket pair for the framed forms, a
// pseudo-terminal for the serial ones. The endpoint gets its side from
// `fd()` (once), from `factory()` or from `path()`.
struct Peer {
  SocketPair pair;
  Pty pty;
  int pty_fd = -1;

  int fd() { return std::exchange(pair.endpoint_fd, -1); }
  FdFactory factory() {
    return [this] { return ::dup(pair.endpoint_fd); };
  }
  std::string path() const { return pty.slave_path; }
  int serial_fd() {
    pty_fd = OpenSerialFd(pty.slave_path.c_str());
    return pty_fd;
  }
  // The descriptor the test reads the endpoint's output from.
  int reader(bool serial) const { return serial ? pty.master : pair.peer_fd; }
  ~Peer() {
    if (pair.endpoint_fd >= 0) ::close(pair.endpoint_fd);
  }
};

struct Form {
  const char* name;
  std::function<std::unique_ptr<FramedFdEndpoint>(Peer&)> make;
  int64_t stall_ns;
  int64_t degrade_hold_ns;
  bool serial;  // talks over the pty
};

const FramedFdOptions kOptions{.stall_ns = kStall, .degrade_hold_ns = kHold};

const Form kForms[] = {
    // The positional forms.
    {"FixedDefaults",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(
           new FramedFdEndpoint(p.fd(), WritePolicy::drop_oldest(64)));
     },
     FramedFdEndpoint::kDefaultStallNs, FramedFdEndpoint::kDefaultDegradeHoldNs,
     false},
    {"FixedStall",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new FramedFdEndpoint(
           p.fd(), WritePolicy::drop_oldest(64), 1500000000));
     },
     kStall, FramedFdEndpoint::kDefaultDegradeHoldNs, false},
    {"FixedStallAndHold",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new FramedFdEndpoint(
           p.fd(), WritePolicy::drop_oldest(64), kStall, kHold));
     },
     kStall, kHold, false},
    {"FactoryDefaults",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new FramedFdEndpoint(
           p.factory(), WritePolicy::drop_oldest(64), 20000000));
     },
     FramedFdEndpoint::kDefaultStallNs, FramedFdEndpoint::kDefaultDegradeHoldNs,
     false},
    {"FactoryStall",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new FramedFdEndpoint(
           p.factory(), WritePolicy::drop_oldest(64), kBackoff, kStall));
     },
     kStall, FramedFdEndpoint::kDefaultDegradeHoldNs, false},
    {"FactoryStallAndHold",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(
           new FramedFdEndpoint(p.factory(), WritePolicy::drop_oldest(64),
                                kBackoff, kStall, kHold));
     },
     kStall, kHold, false},
    // The forms with options.
    {"FixedOptions",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new FramedFdEndpoint(
           p.fd(), WritePolicy::drop_oldest(64), kOptions));
     },
     kStall, kHold, false},
    {"FixedDesignated",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(
           new FramedFdEndpoint(p.fd(), WritePolicy::drop_oldest(64),
                                {.stall_ns = kStall, .degrade_hold_ns = kHold}));
     },
     kStall, kHold, false},
    {"FixedDefaultOptions",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new FramedFdEndpoint(
           p.fd(), WritePolicy::drop_oldest(64), FramedFdOptions{}));
     },
     FramedFdEndpoint::kDefaultStallNs, FramedFdEndpoint::kDefaultDegradeHoldNs,
     false},
    {"FactoryOptions",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new FramedFdEndpoint(
           p.factory(), WritePolicy::drop_oldest(64), kBackoff, kOptions));
     },
     kStall, kHold, false},
    {"FactoryReopenPolicy",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new FramedFdEndpoint(
           p.factory(), WritePolicy::drop_oldest(64),
           std::make_unique<BackoffReopen>(kBackoff)));
     },
     FramedFdEndpoint::kDefaultStallNs, FramedFdEndpoint::kDefaultDegradeHoldNs,
     false},
    {"FactoryReopenPolicyOptions",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new FramedFdEndpoint(
           p.factory(), WritePolicy::drop_oldest(64),
           std::make_unique<BackoffReopen>(kBackoff), kOptions));
     },
     kStall, kHold, false},
    // The serial endpoint's three forms, and one with options.
    {"SerialFactory",
     [](Peer& p) {
       const std::string path = p.path();
       return std::unique_ptr<FramedFdEndpoint>(new SerialEndpoint(
           [path] { return OpenSerialFd(path.c_str()); },
           WritePolicy::drop_oldest(64), nullptr));
     },
     FramedFdEndpoint::kDefaultStallNs, FramedFdEndpoint::kDefaultDegradeHoldNs,
     true},
    {"SerialPath",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new SerialEndpoint(
           p.path(), WritePolicy::drop_oldest(64),
           [] { return std::string("CONFIGURED"); }));
     },
     FramedFdEndpoint::kDefaultStallNs, FramedFdEndpoint::kDefaultDegradeHoldNs,
     true},
    {"SerialFd",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(
           new SerialEndpoint(p.serial_fd(), WritePolicy::drop_oldest(64)));
     },
     FramedFdEndpoint::kDefaultStallNs, FramedFdEndpoint::kDefaultDegradeHoldNs,
     true},
    {"SerialPathOptions",
     [](Peer& p) {
       return std::unique_ptr<FramedFdEndpoint>(new SerialEndpoint(
           p.path(), WritePolicy::drop_oldest(64), SerialEndpoint::UsbStateFn(),
           SerialWatchdog::kDefaultBaseRetryMs, kOptions));
     },
     kStall, kHold, true},
};

class EndpointConstructorsTest
    : public quelm_schema::testing::NoFdLeakTest<>,
      public ::testing::WithParamInterface<Form> {};

TEST_P(EndpointConstructorsTest, HealthSettingsTakeEffectAndFramesFlow) {
  const Form& form = GetParam();
  Peer peer;
  ASSERT_GE(peer.pair.endpoint_fd, 0);
  ASSERT_TRUE(peer.pty.ok());
  {
    const std::unique_ptr<FramedFdEndpoint> ep = form.make(peer);
    EXPECT_EQ(ep->stall_ns(), form.stall_ns);
    EXPECT_EQ(ep->degrade_hold_ns(), form.degrade_hold_ns);
    ASSERT_TRUE(ep->link_up());

    ep->Start(nullptr, nullptr);
    ep->Send(MakeMessage(3, 41, "over the link"));
    PeerReader reader(peer.reader(form.serial));
    ASSERT_TRUE(reader.ReadUntil([&] {
      return !reader.frames().empty() && reader.frames().back().ok;
    }));
    EXPECT_EQ(reader.frames().back().msg.seq, 41u);
    ep->Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(AllForms, EndpointConstructorsTest,
                         ::testing::ValuesIn(kForms),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quelm_schema::transport
