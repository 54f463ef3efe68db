// The library's diagnostic lines on standard error.
//
// No thread that calls WriteDiagnosticLine ever waits on standard error: the
// line is handed to one process-wide writer thread through a small bounded
// queue, and that thread makes the blocking write(2). When standard error
// does not drain (a pipe nobody reads), the queue fills and further lines are
// dropped and counted instead of holding up the caller.
//
// Repeated lines are rate-limited: lines of one shape (the text with its
// digits removed, so "COBS decode failed (12 bytes)" and "(40 bytes)" are one
// shape) pass in a burst of kDiagnosticBurstLines; past that, lines of that
// shape are suppressed and counted until the shape has been quiet for a
// second, and while suppression goes on one summary line is written per
// second:
//   "quelm-schema: suppressed <N> repeated diagnostic lines\n"
// Line texts are written byte for byte, each with a single write(2), so lines
// never interleave.
//
// A suppressed line costs its caller a few atomic operations and never wakes
// the writer thread: the writer sleeps until a line is queued or a summary is
// due. A caller whose line has a number to format asks its DiagnosticSlot
// first and builds the text only when the line would be written.
#ifndef QUELM_SCHEMA_SRC_TRANSPORT_DIAGNOSTICS_H_
#define QUELM_SCHEMA_SRC_TRANSPORT_DIAGNOSTICS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelm_schema::transport {

// Lines of one shape written before that shape is suppressed.
inline constexpr int kDiagnosticBurstLines = 10;
// Lines (and bytes) the writer queue holds while standard error is slow.
inline constexpr size_t kDiagnosticQueueLines = 64;
inline constexpr size_t kDiagnosticQueueBytes = 64 * 1024;

// Queues one whole line (its text ends with '\n') for standard error. Never
// blocks on the descriptor; a line that is rate-limited or finds the queue
// full is counted in DiagnosticsSuppressed() instead. Any thread.
void WriteDiagnosticLine(std::string_view line);

// Lines not written since the process started: rate-limited, or dropped
// because standard error did not drain. Never reset. Any thread.
uint64_t DiagnosticsSuppressed();

// One call site's place in the rate limit, for lines whose text costs
// something to build. Admit() answers whether the site's next line would pass
// the burst limit of its shape; when it would not, the line is counted in
// DiagnosticsSuppressed() as not written and the caller builds nothing. An
// admitted line then goes to WriteDiagnosticLine, whose own limit stays the
// exact one (it sees every admitted line of the shape).
//
// One static slot per call site and shape, shared by every thread. A refused
// line costs a coarse clock read and four atomic operations, with no lock,
// no allocation and no wake-up of the writer.
class DiagnosticSlot {
 public:
  constexpr DiagnosticSlot() = default;
  DiagnosticSlot(const DiagnosticSlot&) = delete;
  DiagnosticSlot& operator=(const DiagnosticSlot&) = delete;

  bool Admit();

 private:
  // Far enough in the past that the first line finds the site quiet, near
  // enough that `now - last` cannot overflow.
  static constexpr int64_t kLongAgoNs = INT64_MIN / 4;

  std::atomic<int64_t> last_ns_{kLongAgoNs};  // the site's last line, passed or not
  std::atomic<int> lines_{0};  // lines passed since the site was last quiet
};

// Waits until every queued line has been written, or `timeout` passes;
// returns whether the queue is empty. For tests and for process exit (a
// handler gives queued lines up to 200 ms at exit). Any thread except the
// writer.
bool FlushDiagnostics(std::chrono::milliseconds timeout);

// How many times the writer thread has returned from waiting for work, since
// the process started. For tests: suppressed lines must not add to it.
uint64_t DiagnosticWriterWakeups();

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_SRC_TRANSPORT_DIAGNOSTICS_H_
