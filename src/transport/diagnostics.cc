#include "transport/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace quelm_schema::transport {

void WriteDiagnosticLine(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace quelm_schema::transport
