// SendAdmission on chosen times: the stall door, the keyframes-only gate,
// the per-stream rules, and which messages cost a clock read.
#include "quelm_schema/transport/send_admission.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "support/endpoint.h"

namespace quelm_schema::transport {
namespace {

using testing::MakeMessage;

constexpr int64_t kHoldNs = 5000000000;  // 5 s
// The int64_t is needed because 1000 * 1000000000 overflows a 32-bit int.
constexpr int64_t kStartNs = int64_t{1000} * 1000000000;

enum Kind { kControl, kDecimatable, kBulk, kBulkKey, kBulkNoDegrade };

// Builds a message with just the hint flags its kind stands for. kControl sets none, and the last
// three kinds all set bulk, so kBulkKey is bulk plus keyframe.
wire::Message Make(Kind kind, uint32_t stream_id = 1) {
  wire::Message msg = MakeMessage(stream_id, 0, "x");
  msg.decimatable = kind == kDecimatable;
  msg.bulk = kind == kBulk || kind == kBulkKey || kind == kBulkNoDegrade;
  msg.keyframe = kind == kBulkKey;
  msg.no_degrade = kind == kBulkNoDegrade;
  return msg;
}

// The admission with a clock the test sets, counting its reads.
struct Fixture {
  SendAdmission admission{kHoldNs};
  int64_t now_ns = kStartNs;
  int clock_reads = 0;
  bool Admit(const wire::Message& msg) {
    // The clock goes in as a callable, so that a read happens only when the time is needed and can
    // be counted. It returns now_ns as it stands at the call, so a test moves time by changing
    // that field.
    return admission.Admit(msg, [this] {
      ++clock_reads;
      return now_ns;
    });
  }
};

struct DoorGateCase {
  const char* name;
  bool stalled;
  bool gate_closed;
  Kind kind;
  bool admitted;
  uint64_t door_dropped;
  uint64_t degrade_dropped;
};

class DoorAndGateTest : public ::testing::TestWithParam<DoorGateCase> {};

// Before the gate's deadline: what each state lets in, and where a refusal
// is counted. The door is judged first, so a stalled link counts nothing
// at the gate.
TEST_P(DoorAndGateTest, AdmitsAndCounts) {
  const DoorGateCase& c = GetParam();
  Fixture f;
  f.admission.SetStalled(c.stalled);
  if (c.gate_closed) ASSERT_TRUE(f.admission.CloseGate(f.now_ns));
  EXPECT_EQ(f.Admit(Make(c.kind)), c.admitted);
  EXPECT_EQ(f.admission.door_dropped(), c.door_dropped);
  EXPECT_EQ(f.admission.degrade_dropped(), c.degrade_dropped);
  // The gate is expected unchanged, so a key frame admitted before the deadline passes without
  // opening it.
  EXPECT_EQ(f.admission.gate_closed(), c.gate_closed);
}

// The door refuses decimatable and bulk messages but lets control through; the gate refuses only
// bulk that is neither a key frame nor marked no_degrade.
INSTANTIATE_TEST_SUITE_P(
    States, DoorAndGateTest,
    ::testing::Values(
        DoorGateCase{"open_control", false, false, kControl, true, 0, 0},
        DoorGateCase{"open_bulk", false, false, kBulk, true, 0, 0},
        DoorGateCase{"stalled_control", true, false, kControl, true, 0, 0},
        DoorGateCase{"stalled_decimatable", true, false, kDecimatable, false,
                     1, 0},
        DoorGateCase{"stalled_bulk_key", true, true, kBulkKey, false, 1, 0},
        DoorGateCase{"gate_bulk", false, true, kBulk, false, 0, 1},
        DoorGateCase{"gate_key_before_deadline", false, true, kBulkKey, true,
                     0, 0},
        DoorGateCase{"gate_no_degrade", false, true, kBulkNoDegrade, true, 0,
                     0},
        DoorGateCase{"gate_decimatable", false, true, kDecimatable, true, 0,
                     0}),
    [](const ::testing::TestParamInfo<DoorGateCase>& info) {
      return std::string(info.param.name);
    });

TEST(SendAdmissionRulesTest, GateStaysClosedPastItsDeadlineUntilAKeyFrame) {
  Fixture f;
  ASSERT_TRUE(f.admission.CloseGate(f.now_ns));
  EXPECT_FALSE(f.admission.CloseGate(f.now_ns + 1))
      << "a second closing only holds the gate";
  // Ten seconds on, which is past the 5 s hold whether it ran from the first closing or the
  // second.
  f.now_ns += 2 * kHoldNs;
  // Time alone does not open the gate; the first key frame past the deadline does, and then plain
  // bulk flows again.
  EXPECT_FALSE(f.Admit(Make(kBulk)));
  EXPECT_TRUE(f.admission.gate_closed());
  EXPECT_TRUE(f.Admit(Make(kBulkKey)));
  EXPECT_FALSE(f.admission.gate_closed());
  EXPECT_TRUE(f.Admit(Make(kBulk)));
  EXPECT_EQ(f.admission.degrade_dropped(), 1u);
}

TEST(SendAdmissionRulesTest, OpenClearsTheDoorAndTheGateButKeepsTheCounts) {
  Fixture f;
  f.admission.SetStalled(true);
  (void)f.admission.CloseGate(f.now_ns);
  // Refused at the door, which is judged first, so door_dropped becomes 1 and must still read 1
  // after Open.
  EXPECT_FALSE(f.Admit(Make(kBulk)));
  f.admission.Open();
  EXPECT_FALSE(f.admission.stalled());
  EXPECT_FALSE(f.admission.gate_closed());
  EXPECT_TRUE(f.Admit(Make(kBulk)));
  EXPECT_EQ(f.admission.door_dropped(), 1u);
}

TEST(SendAdmissionRulesTest, StreamRulesDropAndSpaceSilently) {
  Fixture f;
  f.admission.SetStreamPolicy(
      std::make_shared<const std::unordered_map<uint32_t, StreamRule>>(
          std::unordered_map<uint32_t, StreamRule>{
              {1, StreamRule{.drop = true}},
              {2, StreamRule{.min_gap_us = 1000}}}));
  EXPECT_FALSE(f.Admit(Make(kControl, 1)));
  EXPECT_TRUE(f.Admit(Make(kControl, 3))) << "a stream without a rule";

  // Spacing: the first passes, one inside the gap does not, one a whole gap
  // after the last accepted does; bulk messages are not spaced.
  EXPECT_TRUE(f.Admit(Make(kControl, 2)));
  f.now_ns += 999000;
  EXPECT_FALSE(f.Admit(Make(kControl, 2)));
  EXPECT_TRUE(f.Admit(Make(kBulk, 2)));
  f.now_ns += 1000;
  // Exactly 1000 us after the first, so a message at the very end of the gap passes. Neither the
  // refused message nor the bulk one in between moved the mark.
  EXPECT_TRUE(f.Admit(Make(kControl, 2)));
  f.now_ns += 500000;
  // This is 500 us after the last accepted message but 1500 us after the first, so passing here
  // would mean the gap was measured from the wrong one.
  EXPECT_FALSE(f.Admit(Make(kControl, 2)));

  // The three refusals above show in neither counter.
  EXPECT_EQ(f.admission.door_dropped() + f.admission.degrade_dropped(), 0u);
}

TEST(SendAdmissionRulesTest, OnlyARuleThatNeedsTheTimeReadsTheClock) {
  Fixture f;
  for (Kind kind : {kControl, kDecimatable, kBulk, kBulkKey}) {
    EXPECT_TRUE(f.Admit(Make(kind)));
  }
  (void)f.admission.CloseGate(f.now_ns);
  // A closed gate refuses plain bulk whatever the time, so the clock stays unread.
  EXPECT_FALSE(f.Admit(Make(kBulk)));
  EXPECT_EQ(f.clock_reads, 0);
  EXPECT_TRUE(f.Admit(Make(kBulkKey)));  // is the deadline past?
  EXPECT_EQ(f.clock_reads, 1);
}

}  // namespace
}  // namespace quelm_schema::transport
