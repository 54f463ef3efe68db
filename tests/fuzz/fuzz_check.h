// The fuzz targets' assertion: unlike assert it stays in release builds, and
// it names what failed before aborting, so the fuzzer keeps the input.
#ifndef QUELM_SCHEMA_TESTS_FUZZ_FUZZ_CHECK_H_
#define QUELM_SCHEMA_TESTS_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

#endif  // QUELM_SCHEMA_TESTS_FUZZ_FUZZ_CHECK_H_
