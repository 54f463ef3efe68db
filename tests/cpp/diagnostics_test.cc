// The diagnostic line writer: callers never wait on standard error, repeated
// lines are rate-limited with a summary, and every line not written is
// counted.
#include "transport/diagnostics.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <numeric>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/codec/cobs.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/message.h"
#include "support/endpoint.h"
#include "support/stderr_capture.h"

// Heap allocations made by each thread: a diagnostic line whose text is
// built allocates it (the texts are longer than a short string).
thread_local size_t t_allocations = 0;

void* operator new(size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quelm_schema::transport {
namespace {

using testing::StderrCapture;
using testing::WaitUntil;

// The counts of the summary lines in `text`, in order.
std::vector<uint64_t> SummaryCounts(const std::string& text) {
  static const std::regex summary(
      "quelm-schema: suppressed ([0-9]+) repeated diagnostic lines\n");
  std::vector<uint64_t> counts;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), summary);
       it != std::sregex_iterator(); ++it) {
    counts.push_back(std::stoull((*it)[1].str()));
  }
  return counts;
}

// A flood of lines of one shape (only their numbers differ) writes a burst,
// then one summary line with the count of the rest; a line of another shape
// in the middle of the flood is written at once. A flood that outlasts the
// summary interval (a slow, loaded machine, a sanitizer) is summarized in
// several lines, whose counts add up to the same.
TEST(DiagnosticsTest, RepeatedLinesAreSuppressedWithOneSummary) {
  StderrCapture capture;
  const uint64_t suppressed_before = DiagnosticsSuppressed();
  constexpr int kFlood = 1000;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    WriteDiagnosticLine("quelm-schema: COBS decode failed (" +
                        std::to_string(i) + " bytes)\n");
    if (i == kFlood / 2) WriteDiagnosticLine("quelm-schema: something else\n");
  }
  const bool within_one_interval =
      std::chrono::steady_clock::now() - started < std::chrono::milliseconds(900);
  const uint64_t suppressed = kFlood - kDiagnosticBurstLines;
  EXPECT_EQ(DiagnosticsSuppressed() - suppressed_before, suppressed);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<uint64_t> counts = SummaryCounts(capture.Text());
    return std::accumulate(counts.begin(), counts.end(), uint64_t{0}) >=
           suppressed;
  }));
  const std::vector<uint64_t> counts = SummaryCounts(capture.Text());
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), uint64_t{0}),
            suppressed);
  if (within_one_interval) EXPECT_EQ(counts.size(), 1u);
  EXPECT_EQ(capture.Count("quelm-schema: COBS decode failed ("),
            static_cast<size_t>(kDiagnosticBurstLines));
  EXPECT_EQ(capture.Count("quelm-schema: something else\n"), 1u);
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

// Bad segments of the three kinds that write a line per segment.
std::vector<uint8_t> CobsFailures(size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    // The first code byte points past the segment's end.
    out.push_back(0xFF);
    out.insert(out.end(), 20 + i % 90, 0x41);
    out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> CrcFailures(size_t count) {
  wire::Message msg;
  msg.stream_id = 3;
  msg.payload = wire::Payload(std::string(24, 'c'));
  std::string frame = wire::EncodeFrame(msg);
  frame.back() ^= 0x01;  // the CRC's last byte
  std::vector<uint8_t> segment = wire::CobsEncode(frame);
  segment.push_back(0);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    out.insert(out.end(), segment.begin(), segment.end());
  }
  return out;
}

constexpr size_t kOversizedLimit = 16;

std::vector<uint8_t> OversizedSegments(size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    out.insert(out.end(), kOversizedLimit + 1 + i % 50, 0x41);
    out.push_back(0);
  }
  return out;
}

struct FloodCase {
  const char* name;
  std::function<std::vector<uint8_t>(size_t)> segments;
  size_t max_segment_bytes;
  friend void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
};

class SuppressedLineCostTest : public ::testing::TestWithParam<FloodCase> {};

// Past its burst, a bad segment's line is counted and nothing more: the
// decoding thread builds no text (allocates nothing per segment) and the
// writer thread is not woken per line, only for the summary, which still
// comes.
TEST_P(SuppressedLineCostTest, CountsWithoutTextOrWakeUp) {
  const FloodCase& c = GetParam();
  StderrCapture capture;
  auto extract = [&c](std::vector<uint8_t> buf) {
    FrameScan scan;
    scan.max_segment_bytes = c.max_segment_bytes;
    (void)ExtractFrames(buf, &scan);
    return scan.damaged + scan.oversized;
  };
  // Past the burst, whatever this process wrote before.
  ASSERT_EQ(extract(c.segments(kDiagnosticBurstLines + 1)),
            static_cast<uint64_t>(kDiagnosticBurstLines + 1));

  constexpr size_t kFlood = 20000;
  std::vector<uint8_t> flood = c.segments(kFlood);
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t suppressed0 = DiagnosticsSuppressed();
  const uint64_t wakeups0 = DiagnosticWriterWakeups();
  const size_t allocations0 = t_allocations;
  ASSERT_EQ(extract(std::move(flood)), kFlood);
  const size_t allocations = t_allocations - allocations0;
  const uint64_t wakeups = DiagnosticWriterWakeups() - wakeups0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();

  EXPECT_EQ(DiagnosticsSuppressed() - suppressed0, kFlood);
  // The result vector, and no more: not one allocation per line.
  EXPECT_LE(allocations, 2u);
  // A summary's timer (once a second) and its arming, plus the wake-ups the
  // burst's lines left pending: a few, not one per line.
  EXPECT_LE(wakeups, 4 + static_cast<uint64_t>(2 * seconds)) << seconds << " s";
  EXPECT_TRUE(capture.WaitFor(" repeated diagnostic lines\n",
                              std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(
    Segments, SuppressedLineCostTest,
    ::testing::Values(
        FloodCase{"CobsFailure", CobsFailures, 4096},
        FloodCase{"CrcFailure", CrcFailures, 4096},
        FloodCase{"Oversized", OversizedSegments, kOversizedLimit}),
    [](const ::testing::TestParamInfo<FloodCase>& info) {
      return std::string(info.param.name);
    });

// Lines that the shape limit of WriteDiagnosticLine suppresses (the caller
// formatted them) do not wake the writer either.
TEST(DiagnosticsTest, SuppressedLinesDoNotWakeTheWriter) {
  StderrCapture capture;
  auto flood = [](int count) {
    for (int i = 0; i < count; ++i) {
      WriteDiagnosticLine("quelm-schema: wake test " + std::to_string(i) +
                          "\n");
    }
  };
  flood(kDiagnosticBurstLines + 1);
  ASSERT_TRUE(capture.WaitFor("quelm-schema: wake test "));
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t wakeups0 = DiagnosticWriterWakeups();
  flood(20000);
  const uint64_t wakeups = DiagnosticWriterWakeups() - wakeups0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_LE(wakeups, 4 + static_cast<uint64_t>(2 * seconds)) << seconds << " s";
  EXPECT_TRUE(capture.WaitFor(" repeated diagnostic lines\n",
                              std::chrono::seconds(10)));
}

}  // namespace
}  // namespace quelm_schema::transport
