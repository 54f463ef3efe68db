// Test helpers that check a test leaves the descriptor table as it found it.
#ifndef QUELM_SCHEMA_TESTS_CPP_SUPPORT_FD_LEAKS_H_
#define QUELM_SCHEMA_TESTS_CPP_SUPPORT_FD_LEAKS_H_

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace quelm_schema::testing {

// Descriptors open in this process, without the one used to list them.
inline std::set<int> OpenFds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own_fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd != own_fd) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// Fails a test that leaves a descriptor open (or closes one it did not own).
// Terminals are closed on the library's closer thread, so the check waits a
// while for the table to settle before it judges.
template <class Base = ::testing::Test>
class NoFdLeakTest : public Base {
 protected:
  void SetUp() override { fds_before_ = OpenFds(); }
  void TearDown() override {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (OpenFds() != fds_before_ &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(OpenFds(), fds_before_);
  }

 private:
  std::set<int> fds_before_;
};

}  // namespace quelm_schema::testing

#endif  // QUELM_SCHEMA_TESTS_CPP_SUPPORT_FD_LEAKS_H_
