// Test helpers that check a test leaves the descriptor table as it found it.
#ifndef QUELM_SCHEMA_TESTS_FD_TESTING_H_
#define QUELM_SCHEMA_TESTS_FD_TESTING_H_

#include <dirent.h>

#include <cstdlib>
#include <set>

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
template <class Base = ::testing::Test>
class NoFdLeakTest : public Base {
 protected:
  void SetUp() override { fds_before_ = OpenFds(); }
  void TearDown() override { EXPECT_EQ(OpenFds(), fds_before_); }

 private:
  std::set<int> fds_before_;
};

}  // namespace quelm_schema::testing

#endif  // QUELM_SCHEMA_TESTS_FD_TESTING_H_
