// For a _creader built with libstdc++ linked in (QS_STATIC_LIBSTDCXX) so
// that it loads on C libraries older than the one the compiler was built
// on: what that libstdc++ takes from glibc 2.32 to 2.36, defined here for the
// module alone (hidden), so that nothing is left for an older glibc to
// resolve. Python loads modules with every symbol bound at once (RTLD_NOW),
// so even a function that is never called must resolve.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

#define QS_HIDDEN __attribute__((visibility("hidden")))

// glibc 2.32: nonzero while the process has one thread, which lets libstdc++
// skip atomic operations. Always 0 here ("other threads may exist"): every
// such operation stays atomic, which is correct at any thread count.
QS_HIDDEN char __libc_single_threaded = 0;

// glibc 2.36: one source of std::random_device, which the module does not
// use but the linked-in library refers to. Random bytes from the kernel
// (getrandom, glibc 2.25), as glibc's own does.
QS_HIDDEN uint32_t arc4random(void) {
  uint32_t value;
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = getrandom((char*)&value + got, sizeof value - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno != EINTR) {
      abort();  // no randomness to give: glibc's own ends the process too
    }
  }
  return value;
}
