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
#ifndef QUELM_SCHEMA_SRC_TRANSPORT_DIAGNOSTICS_H_
#define QUELM_SCHEMA_SRC_TRANSPORT_DIAGNOSTICS_H_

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

// Waits until every queued line has been written, or `timeout` passes;
// returns whether the queue is empty. For tests and for process exit (a
// handler gives queued lines up to 200 ms at exit). Any thread except the
// writer.
bool FlushDiagnostics(std::chrono::milliseconds timeout);

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_SRC_TRANSPORT_DIAGNOSTICS_H_
