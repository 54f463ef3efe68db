/*
 * Feeds the watchdog scripted passes and checks the answer to each one, with every time given as
 * plain data, so no test waits or opens a device. The step tables and the interval tests share one
 * runner, which calls tick for each step and hands the scripted reopen outcome back after any
 * decision. That feedback drives the failure count, and so the back-off that later steps expect.
 * The interval tests first bring a watchdog to a chosen number of failed reopens, then probe the
 * times around the next boundary. Each test case or table row builds its own watchdog, so no state
 * carries over.
 */
#include "quelm_schema/transport/serial_watchdog.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quelm_schema::transport {
namespace {

using Action = SerialWatchdog::Action;

constexpr uint64_t kProof = 262144;  // bytes that prove a reader

// One pass of the I/O loop as the watchdog sees it, and what it must answer.
// When the answer is not None, the runner reports `reopen_ok` back, as the
// endpoint does after its reopen attempt.
struct Step {
  std::string usb;
  size_t pending = 0;
  // A running total, not the bytes of this pass: a step that repeats the previous value means no
  // progress.
  uint64_t accepted = 0;
  bool open = true;
  int64_t now_ms = 0;
  // None is also an expectation: a step that leaves this out fails if the watchdog decides on
  // anything.
  Action want = Action::None;
  // Has no effect on a step answered with None, because the runner reports a result only after a
  // decision.
  bool reopen_ok = true;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Sequence; a failing case then prints the row's name instead of the struct's raw bytes.
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when an action is added.
const char* ActionName(Action a) {
  switch (a) {
    case Action::None: return "None";
    case Action::ReopenEdge: return "ReopenEdge";
    case Action::ReopenStalled: return "ReopenStalled";
    case Action::ReopenRetry: return "ReopenRetry";
  }
  return "?";
}

void RunSteps(SerialWatchdog& wd, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const Action got =
        wd.tick(s.usb, s.pending, s.accepted, s.open, s.now_ms);
    // One side is a std::string so that the text is compared; two char pointers would be compared
    // by address. A mismatch does not end the run, so one wrong step may make later ones fail too.
    EXPECT_EQ(ActionName(got), std::string(ActionName(s.want)))
        << "step " << i << " (usb=\"" << s.usb << "\" t=" << s.now_ms << ")";
    // Reports on the action actually returned, not the wanted one, so the watchdog gets a result
    // for each decision it makes even after a mismatch.
    if (got != Action::None) wd.on_reopen_result(s.reopen_ok);
  }
}

// Shorthands: an open, healthy tty with nothing pending, and a closed one.
Step Open(std::string usb, int64_t t, Action want = Action::None) {
  // Fields left out keep the defaults of Step: nothing pending, zero bytes accepted, tty open,
  // reopen succeeding.
  return {.usb = std::move(usb), .now_ms = t, .want = want};
}
Step Closed(std::string usb, int64_t t, Action want = Action::None,
            bool reopen_ok = true) {
  return {.usb = std::move(usb), .open = false, .now_ms = t, .want = want,
          .reopen_ok = reopen_ok};
}
// An open tty with output waiting and `accepted` bytes accepted so far.
Step Busy(std::string usb, uint64_t accepted, int64_t t,
          Action want = Action::None) {
  // One pending byte is enough to stand for waiting output; the stall rows vary the accepted total
  // instead.
  return {.usb = std::move(usb), .pending = 1, .accepted = accepted,
          .now_ms = t, .want = want};
}

constexpr Action kNone = Action::None;
constexpr Action kEdge = Action::ReopenEdge;
constexpr Action kStall = Action::ReopenStalled;
constexpr Action kRetry = Action::ReopenRetry;
const std::string kConf = "CONFIGURED";
const std::string kSusp = "SUSPENDED";

// The rows copy kConf and kSusp, which must stay defined above, since these objects are
// initialised in order of definition. Times within a row are absolute. In the lost-edge row the
// decision at 1000 blocks others until 11000, so the edge at 10999 gets None; at 11000 the state
// was already CONFIGURED, so there is no edge left to take. In the proof row the decision at 300
// came with kProof bytes accepted, so 2 * kProof - 1 is one byte short of a new proof.
const Sequence kSequences[] = {
    {"FirstConfiguredIsNoEdge",
     {Open(kConf, 0), Open(kConf, 100), Open(kConf, 20000)}},
    {"UnreadableStateBetweenConfiguredIsNoEdge",
     {Open(kConf, 0), Open("", 100), Open("", 200), Open(kConf, 300)}},
    {"OtherStateThenConfiguredIsEdgeWhileHealthy",
     {Open(kSusp, 0), Open(kConf, 100, kEdge), Open(kConf, 20000)}},
    {"UnreadableStateDoesNotHideEdge",
     {Open(kSusp, 0), Open("", 100), Open(kConf, 200, kEdge)}},
    {"LowerCaseIsNotConfigured",
     {Open(kSusp, 0), Open("configured", 100), Open(kConf, 200, kEdge)}},
    {"EdgeInsideWindowIsLostNotRemembered",
     {Open(kSusp, 0), Open(kConf, 1000, kEdge),
      Open(kSusp, 5000), Open(kConf, 10999),  // 9999 ms after: lost
      Open(kConf, 11000), Open(kConf, 60000)}},
    {"EdgeAtExactlyTenSecondsIsTaken",
     {Open(kSusp, 0), Open(kConf, 1000, kEdge),
      Open(kSusp, 5000), Open(kConf, 11000, kEdge)}},
    {"StallNeedsProofThreePassesAndConfigured",
     {Busy(kConf, 0, 0), Busy(kConf, 0, 100), Busy(kConf, 0, 200),
      Busy(kConf, 0, 300),  // no reader yet: silence is not a stall
      Busy(kConf, kProof, 400),  // progress, reader proven
      Busy(kConf, kProof, 500), Busy(kConf, kProof, 600),
      Busy(kConf, kProof, 700, kStall)}},
    {"OneByteShortOfProofNeverStalls",
     {Busy(kConf, kProof - 1, 0), Busy(kConf, kProof - 1, 100),
      Busy(kConf, kProof - 1, 200), Busy(kConf, kProof - 1, 300),
      Busy(kConf, kProof - 1, 400), Busy(kConf, kProof - 1, 20000)}},
    {"ProgressRestartsTheCount",
     {Busy(kConf, kProof, 0), Busy(kConf, kProof, 100),
      Busy(kConf, kProof, 200), Busy(kConf, kProof + 1, 300),
      Busy(kConf, kProof + 1, 400), Busy(kConf, kProof + 1, 500),
      Busy(kConf, kProof + 1, 600, kStall)}},
    {"NothingPendingRestartsTheCount",
     {Busy(kConf, kProof, 0), Busy(kConf, kProof, 100),
      Busy(kConf, kProof, 200),
      {.usb = kConf, .pending = 0, .accepted = kProof, .now_ms = 300},
      Busy(kConf, kProof, 400), Busy(kConf, kProof, 500),
      Busy(kConf, kProof, 600, kStall)}},
    {"StuckWhileUnreadableFiresAtFirstConfigured",
     {Busy(kConf, kProof, 0), Busy("", kProof, 100), Busy("", kProof, 200),
      Busy("", kProof, 300), Busy("", kProof, 400), Busy("", kProof, 20000),
      Busy(kConf, kProof, 20100, kStall)}},
    // Both an edge and a stall hold; the edge names the decision.
    {"StuckWhileSuspendedFiresAtFirstConfiguredAsEdge",
     {Busy(kConf, kProof, 0), Busy(kSusp, kProof, 100),
      Busy(kSusp, kProof, 200), Busy(kSusp, kProof, 300),
      Busy(kSusp, kProof, 400), Busy(kConf, kProof, 500, kEdge)}},
    {"ProofRestartsAfterEachDecision",
     {Busy(kConf, kProof, 0), Busy(kConf, kProof, 100),
      Busy(kConf, kProof, 200), Busy(kConf, kProof, 300, kStall),
      // Bytes accepted before the decision do not count again.
      Busy(kConf, 2 * kProof - 1, 20000), Busy(kConf, 2 * kProof - 1, 20100),
      Busy(kConf, 2 * kProof - 1, 20200), Busy(kConf, 2 * kProof - 1, 20300),
      Busy(kConf, 2 * kProof, 20400), Busy(kConf, 2 * kProof, 20500),
      Busy(kConf, 2 * kProof, 20600), Busy(kConf, 2 * kProof, 20700, kStall)}},
    {"StallInsideWindowWaitsAndFiresWhenStillStuck",
     {Closed(kConf, 0, kRetry), Busy(kConf, kProof, 100),
      Busy(kConf, kProof, 200), Busy(kConf, kProof, 300),
      Busy(kConf, kProof, 400), Busy(kConf, kProof, 9999),
      Busy(kConf, kProof, 10000, kStall)}},
    {"StallInsideWindowForgottenOnceDraining",
     {Closed(kConf, 0, kRetry), Busy(kConf, kProof, 100),
      Busy(kConf, kProof, 200), Busy(kConf, kProof, 300),
      Busy(kConf, kProof, 400), Busy(kConf, kProof + 1, 10000),
      Busy(kConf, kProof + 2, 10100)}},
    {"EmptyStateNeverEdgesOrStalls",
     {Busy("", kProof, 0), Busy("", kProof, 100), Busy("", kProof, 200),
      Busy("", kProof, 300), Busy("", kProof, 400), Busy("", kProof, 30000)}},
    {"FirstDecisionIsNotDelayed", {Closed("", 0, kRetry)}},
    {"FirstDecisionIsNotDelayedAtNegativeTime",
     {Closed("", -1000000000, kRetry)}},
    {"RetryAfterEdgeWaitsTenSeconds",
     {Open(kSusp, 0), Closed(kConf, 100, kEdge, /*reopen_ok=*/false),
      Closed(kConf, 5000), Closed(kConf, 10099), Closed(kConf, 10100, kRetry)}},
    {"EdgeRightAfterStallIsLost",
     {Busy(kConf, kProof, 0), Busy(kConf, kProof, 100),
      Busy(kConf, kProof, 200), Busy(kConf, kProof, 300, kStall),
      {.usb = kSusp, .accepted = kProof, .now_ms = 400},
      {.usb = kConf, .accepted = kProof, .now_ms = 500},
      {.usb = kConf, .accepted = kProof, .now_ms = 20000}}},
    {"EdgeRightAfterRetryIsLost",
     {Closed(kSusp, 0, kRetry), Open(kSusp, 400), Open(kConf, 500),
      Open(kConf, 20000)}},
    // Had the failed edge reopen not counted, two failures would keep 10 s.
    {"FailedEdgeReopenCountsTowardBackoff",
     {Open(kSusp, 0),
      {.usb = kConf, .now_ms = 100, .want = kEdge, .reopen_ok = false},
      Closed(kConf, 10100, kRetry, false), Closed(kConf, 20100, kRetry, false),
      Closed(kConf, 40099), Closed(kConf, 40100, kRetry)}},
    {"OneSuccessResetsBackoff",
     {Closed("", 0, kRetry, false), Closed("", 10000, kRetry, false),
      Closed("", 20000, kRetry, false),  // third failure: 20 s from now on
      Closed("", 39999), Closed("", 40000, kRetry, /*reopen_ok=*/true),
      Closed("", 50000, kRetry, false)}},  // link died again: 10 s
};

class SerialWatchdogSequenceTest : public ::testing::TestWithParam<Sequence> {};

TEST_P(SerialWatchdogSequenceTest, ActsAsExpected) {
  SerialWatchdog wd;
  RunSteps(wd, GetParam().steps);
}

// Row names become part of the test names, so they must be unique and use only characters
// GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialWatchdogSequenceTest, ::testing::ValuesIn(kSequences),
    [](const ::testing::TestParamInfo<Sequence>& info) {
      return std::string(info.param.name);
    });

// Brings a watchdog with a closed tty to `failures` consecutive failed
// reopens; returns the time of the last decision.
int64_t FailReopens(SerialWatchdog& wd, int failures, const std::string& usb) {
  int64_t t = 0;
  // A successful reopen at time 0 leaves the failure count at zero but still starts the spacing. A
  // watchdog with no decision behind it would retry at once, and there would be no interval to
  // measure.
  if (failures == 0) {
    RunSteps(wd, {Closed(usb, t, kRetry, /*reopen_ok=*/true)});
    return t;
  }
  for (int i = 0; i < failures; ++i) {
    // The step must cover each interval waited between failures, or a retry would come back as
    // None. The longest in the tables is for base 60000 after six failures: 16 * 60000 = 960000
    // ms. The 1800000 ms cap applies only after the seventh, when the loop has ended.
    t += 1000000;  // beyond any back-off interval
    RunSteps(wd, {Closed(usb, t, kRetry, /*reopen_ok=*/false)});
  }
  return t;
}

struct BackoffRow {
  int failures;
  // Counted from the last decision to the first pass at which a retry is due.
  int64_t interval_ms;
};

// The interval doubles from the third failure on. Seven failures would give 320000, so the cap of
// 300000 takes over, and the row with 40 checks that it still holds much later.
const BackoffRow kBackoff[] = {
    {0, 10000},  {1, 10000},  {2, 10000},  {3, 20000},  {4, 40000},
    {5, 80000},  {6, 160000}, {7, 300000}, {8, 300000}, {40, 300000},
};

TEST(SerialWatchdogTest, RetryIntervalGrowsWithFailures) {
  for (const BackoffRow& row : kBackoff) {
    SCOPED_TRACE(::testing::Message() << "failures=" << row.failures);
    SerialWatchdog wd;
    const int64_t last = FailReopens(wd, row.failures, "");
    // Confirms the starting point first, so that a wrong count is not mistaken for a wrong
    // interval.
    ASSERT_EQ(wd.consec_retry_failures(), row.failures);
    // Checks both sides of the boundary. With three failures the last decision is at 3000000, so
    // 3019999 must give None and 3020000 a retry.
    RunSteps(wd, {Closed("", last + row.interval_ms - 1),
                  Closed("", last + row.interval_ms, kRetry)});
  }
}

TEST(SerialWatchdogTest, EdgeWhileClosedIgnoresBackoff) {
  for (const BackoffRow& row : kBackoff) {
    SCOPED_TRACE(::testing::Message() << "failures=" << row.failures);
    SerialWatchdog wd;
    // Failing under SUSPENDED makes the CONFIGURED step that follows an edge.
    const int64_t last = FailReopens(wd, row.failures, kSusp);
    // After seven failures a retry is not due for 300000 ms, yet the edge is taken at 10000. With
    // up to two failures a retry is due at that same moment, and the edge must still name the
    // decision.
    RunSteps(wd, {Closed(kConf, last + 10000, kEdge)});
  }
}

// A chosen base interval scales the whole table: base, 2, 4, 8, 16 times it,
// capped at 30 times it; below the floor it counts as the floor.
struct ScaledRow {
  int64_t base_ms;  // what the owner asked for
  int failures;
  int64_t interval_ms;
};

// The floor is 100 ms: base 0 with three failures gives 2 * 100 = 200, and base -5 with seven
// gives 30 * 100 = 3000. For base 500, seven failures would double to 16000 but are capped at 30 *
// 500 = 15000.
const ScaledRow kScaled[] = {
    {500, 0, 500},    {500, 2, 500},     {500, 3, 1000},    {500, 4, 2000},
    {500, 6, 8000},   {500, 7, 15000},   {500, 40, 15000},  {100, 0, 100},
    {100, 7, 3000},   {20, 0, 100},      {0, 3, 200},       {-5, 7, 3000},
    {10000, 3, 20000}, {10000, 7, 300000}, {60000, 7, 1800000},
};

TEST(SerialWatchdogTest, BaseIntervalScalesTheBackoffTable) {
  for (const ScaledRow& row : kScaled) {
    SCOPED_TRACE(::testing::Message() << "base=" << row.base_ms
                                      << " failures=" << row.failures);
    SerialWatchdog wd(row.base_ms);
    const int64_t last = FailReopens(wd, row.failures, "");
    RunSteps(wd, {Closed("", last + row.interval_ms - 1),
                  Closed("", last + row.interval_ms, kRetry)});
  }
}

TEST(SerialWatchdogTest, EdgeAndStallKeepAChosenBaseInterval) {
  for (const int64_t base : {int64_t{100}, int64_t{500}, int64_t{2500}}) {
    SCOPED_TRACE(::testing::Message() << "base=" << base);
    SerialWatchdog wd(base);
    EXPECT_EQ(wd.base_retry_ms(), base);
    // Six failures put the next retry 16 base intervals away, so the pass at last + base can
    // return None while the tty is closed. That pass reads SUSPENDED to set up a new edge, because
    // the one a millisecond earlier fell inside the base interval and was lost. For base 500 the
    // steps are at 6000499, 6000500 and 6000500 again.
    const int64_t last = FailReopens(wd, 6, kSusp);
    // An edge ignores the back-off but not the base interval.
    RunSteps(wd, {Closed(kConf, last + base - 1), Closed(kSusp, last + base),
                  Closed(kConf, last + base, kEdge)});
  }
}

}  // namespace
}  // namespace quelm_schema::transport
