// Captures standard error for tests of the diagnostic lines.
#ifndef QUELM_SCHEMA_TESTS_CPP_SUPPORT_STDERR_CAPTURE_H_
#define QUELM_SCHEMA_TESTS_CPP_SUPPORT_STDERR_CAPTURE_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/endpoint.h"
#include "transport/diagnostics.h"

namespace quelm_schema::transport::testing {

// Redirects standard error (descriptor 2) into a memory file for the
// lifetime of the object. The captured text is echoed to the real standard
// error on destruction when the test has failed.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = ::memfd_create("stderr_capture", MFD_CLOEXEC);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    (void)FlushDiagnostics(kWait);
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    const std::string text = Text();
    if (!text.empty() && ::testing::Test::HasFailure()) {
      (void)!::write(STDERR_FILENO, text.data(), text.size());
    }
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written so far; lines the library has queued are written out
  // first (they go through its writer thread).
  std::string Text() const {
    (void)FlushDiagnostics(kWait);
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(file_, buf, sizeof(buf), off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  // Waits until the captured text contains `needle`.
  bool WaitFor(std::string_view needle, Clock::duration timeout = kWait) {
    return WaitUntil(
        [&] { return Text().find(needle) != std::string::npos; }, timeout);
  }

  // Number of non-overlapping occurrences of `needle` so far.
  size_t Count(std::string_view needle) const {
    const std::string text = Text();
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
      ++count;
    }
    return count;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace quelm_schema::transport::testing

#endif  // QUELM_SCHEMA_TESTS_CPP_SUPPORT_STDERR_CAPTURE_H_
