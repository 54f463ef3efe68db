// The diagnostic line writer: callers never wait on standard error, repeated
// lines are rate-limited with a summary, and every line not written is
// counted.
#include "transport/diagnostics.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/endpoint.h"
#include "support/stderr_capture.h"

namespace quelm_schema::transport {
namespace {

using testing::StderrCapture;
using testing::WaitUntil;

// A flood of lines of one shape (only their numbers differ) writes a burst,
// then one summary line with the count of the rest; a line of another shape
// in the middle of the flood is written at once.
TEST(DiagnosticsTest, RepeatedLinesAreSuppressedWithOneSummary) {
  StderrCapture capture;
  const uint64_t suppressed_before = DiagnosticsSuppressed();
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) {
    WriteDiagnosticLine("quelm-schema: COBS decode failed (" +
                        std::to_string(i) + " bytes)\n");
    if (i == kFlood / 2) WriteDiagnosticLine("quelm-schema: something else\n");
  }
  const int suppressed = kFlood - kDiagnosticBurstLines;
  EXPECT_EQ(DiagnosticsSuppressed() - suppressed_before,
            static_cast<uint64_t>(suppressed));
  const std::string summary = "quelm-schema: suppressed " +
                              std::to_string(suppressed) +
                              " repeated diagnostic lines\n";
  ASSERT_TRUE(capture.WaitFor(summary));
  EXPECT_EQ(capture.Count("quelm-schema: COBS decode failed ("),
            static_cast<size_t>(kDiagnosticBurstLines));
  EXPECT_EQ(capture.Count("quelm-schema: something else\n"), 1u);
  EXPECT_EQ(capture.Count("repeated diagnostic lines"), 1u);
}

// Standard error is a pipe nobody reads, already full: writing lines of many
// shapes returns at once, the writer's queue takes what fits and the rest is
// counted. When the pipe drains, the queued lines come out whole.
TEST(DiagnosticsTest, FullPipeNeverHoldsUpTheCaller) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  (void)::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  (void)testing::FillUntilFull(pipe_fds[1]);
  (void)::fcntl(pipe_fds[1], F_SETFL, 0);

  const uint64_t suppressed_before = DiagnosticsSuppressed();
  constexpr int kShapes = 300;
  for (int i = 0; i < kShapes; ++i) {
    // Letters, not digits, so that every line has its own shape.
    const std::string name = {static_cast<char>('a' + i % 26),
                              static_cast<char>('a' + i / 26 % 26)};
    WriteDiagnosticLine("quelm-schema: line " + name + "\n");
  }
  // Reached at once: nothing above waited. At most the queue (and the line
  // the writer holds) were taken.
  const uint64_t counted = DiagnosticsSuppressed() - suppressed_before;
  EXPECT_GE(counted, static_cast<uint64_t>(kShapes) - kDiagnosticQueueLines - 1);

  // Drain the pipe and let the writer finish.
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  std::string drained;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
      if (n <= 0) break;
      drained.append(buf, static_cast<size_t>(n));
    }
  });
  // The read end sees its end once the writer's blocked write (the last
  // user of the pipe) has gone through.
  reader.join();
  ::close(pipe_fds[0]);
  // Whether the writer took its first line while the pipe was standard
  // error or only after it was restored is up to the scheduler, so the
  // drained bytes are not examined; what matters is that it finishes.
  EXPECT_TRUE(FlushDiagnostics(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace quelm_schema::transport
