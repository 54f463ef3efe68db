#include "quelm_schema/transport/link_health.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelm_schema::transport {
namespace {

constexpr int64_t kStallNs = 3000;

// One pass: what the owner observed, and the transitions expected back.
struct Pass {
  int64_t now_ns;
  uint64_t accepted;
  bool pending;
  uint64_t evictions;
  // Expected: "" or any of "congested", "stalled", "recovered", joined by
  // '+' in that order.
  std::string expect;
  // Call Reset(evictions) before this pass instead of after the previous.
  bool reset_first = false;
};

struct Scenario {
  const char* name;
  std::vector<Pass> passes;
};

std::string Describe(const LinkHealth::Decision& d) {
  std::string out;
  const auto add = [&out](bool on, const char* what) {
    if (!on) return;
    if (!out.empty()) out += '+';
    out += what;
  };
  add(d.congested, "congested");
  add(d.stalled, "stalled");
  add(d.recovered, "recovered");
  return out;
}

const Scenario kScenarios[] = {
    {"FlowingLinkNeverStalls",
     {{1000, 10, true, 0, ""}, {5000, 10, true, 0, ""}, {9000, 0, false, 0, ""}}},
    {"IdleLinkNeverStalls",
     {{1000, 0, false, 0, ""}, {100000, 0, false, 0, ""}}},
    // The first pass without progress only starts the measure; a stall is
    // more than the threshold after it, and is reported once.
    {"WaitingOutputStallsAfterTheThreshold",
     {{1000, 0, true, 0, ""},
      {4000, 0, true, 0, ""},
      {4001, 0, true, 0, "stalled"},
      {9000, 0, true, 0, ""}}},
    {"ProgressBeforeTheThresholdRestartsIt",
     {{1000, 0, true, 0, ""},
      {3500, 5, true, 0, ""},
      {6500, 0, true, 0, ""},
      {6501, 0, true, 0, "stalled"}}},
    // An empty queue is progress too: output that waits only from then on
    // is measured from then.
    {"EmptyQueueIsProgress",
     {{1000, 0, true, 0, ""},
      {2000, 0, false, 0, ""},
      {5000, 0, true, 0, ""},
      {5001, 0, true, 0, "stalled"}}},
    {"AcceptedBytesRecoverAStall",
     {{1000, 0, true, 0, ""},
      {5000, 0, true, 0, "stalled"},
      {6000, 0, false, 0, ""},
      {7000, 1, true, 0, "recovered"},
      {8000, 1, true, 0, ""}}},
    {"EvictionsAreCongestionOncePerChange",
     {{1000, 10, true, 0, ""},
      {2000, 10, true, 3, "congested"},
      {3000, 10, true, 3, ""},
      {4000, 10, true, 4, "congested"}}},
    {"CongestionAndStallInOnePass",
     {{1000, 0, true, 0, ""}, {5000, 0, true, 2, "congested+stalled"}}},
    // A reset (the link died) clears the stall without a recovery, starts
    // the measure over and takes the eviction count as seen.
    {"ResetStartsOver",
     {{1000, 0, true, 0, ""},
      {5000, 0, true, 0, "stalled"},
      {6000, 0, true, 7, "", /*reset_first=*/true},
      {9000, 0, true, 7, ""},
      {9001, 0, true, 7, "stalled"},
      {9500, 1, true, 7, "recovered"}}},
};

class LinkHealthTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(LinkHealthTest, Decisions) {
  LinkHealth health(kStallNs);
  const std::vector<Pass>& passes = GetParam().passes;
  for (size_t i = 0; i < passes.size(); ++i) {
    const Pass& pass = passes[i];
    SCOPED_TRACE("pass " + std::to_string(i) + " at " +
                 std::to_string(pass.now_ns));
    if (pass.reset_first) {
      health.Reset(pass.evictions);
      EXPECT_FALSE(health.stalled());
    }
    const LinkHealth::Decision decision = health.Check(
        pass.accepted, pass.pending, pass.evictions, pass.now_ns);
    EXPECT_EQ(Describe(decision), pass.expect);
    if (decision.stalled) EXPECT_TRUE(health.stalled());
    if (decision.recovered) EXPECT_FALSE(health.stalled());
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LinkHealthTest,
                         ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quelm_schema::transport
