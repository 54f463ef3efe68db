// The library's diagnostic lines on standard error.
#ifndef QUELM_SCHEMA_SRC_TRANSPORT_DIAGNOSTICS_H_
#define QUELM_SCHEMA_SRC_TRANSPORT_DIAGNOSTICS_H_

#include <string_view>

namespace quelm_schema::transport {

// Writes one whole line (its text ends with '\n') to fd 2 with a single
// write(2), so lines from concurrent threads never interleave; it only loops
// to finish a line the kernel cut short or to retry after a signal. Failures
// are ignored: there is nowhere left to report them. Any thread.
void WriteDiagnosticLine(std::string_view line);

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_SRC_TRANSPORT_DIAGNOSTICS_H_
