/*
 * Runs ReadUsbStateUnder against a fake sysfs tree in a temporary folder, so no USB hardware is
 * involved. Each test writes or removes state files below root_, then compares the returned string
 * with the expected one. The android file is tried first and the entries of the udc folder serve
 * as the fallback, so a test that targets the fallback must leave the android file missing or
 * blank. Tree contents are built with Write and WriteUdc, and both place their files through At.
 */
#include "transport/usb_state.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quelm_schema::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

constexpr std::string_view kAndroid = "sys/class/android_usb/android0/state";
constexpr std::string_view kUdc = "sys/class/udc";

// The iterator holds a descriptor of its own on the folder it lists, so the count includes it.
// That adds the same amount to each call and cancels out when two counts are compared.
size_t OpenFdCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// A fake sysfs tree in a fresh temporary folder, removed afterwards.
class UsbStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs this mutable string and not a
    // temporary path.
    std::string tmpl = (fs::temp_directory_path() / "usb_state_test.XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With the error_code overload a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // `rel` must not start with a slash: joining an absolute path would discard root_ and reach the
  // real sysfs.
  fs::path At(std::string_view rel) const { return fs::path(root_) / rel; }

  // Writes `bytes` exactly (NULs included), creating parent folders.
  void Write(std::string_view rel, std::string_view bytes) const {
    fs::create_directories(At(rel).parent_path());
    std::ofstream out(At(rel), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << At(rel);
  }
  void WriteUdc(std::string_view name, std::string_view bytes) const {
    Write(std::string(kUdc) + "/" + std::string(name) + "/state", bytes);
  }

  // Names under the udc folder in the order readdir reports them, dot
  // entries left out.
  std::vector<std::string> UdcOrder() const {
    // Returns an empty list when the folder cannot be opened. The order is up to the file system,
    // so tests ask for it instead of assuming creation or alphabetical order.
    std::vector<std::string> names;
    DIR* dir = ::opendir(At(kUdc).c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    return names;
  }

  std::string Read() const { return ReadUsbStateUnder(root_); }

  std::string root_;
};

struct ContentCase {
  const char* name;
  std::string_view bytes;
  std::string_view want;
};

// The views in kContents point into these strings, so they must be defined before the table and
// outlive it.
const std::string kLong(100, 'a');
const std::string kLongCut(63, 'A');
// This is 62 x, two spaces and yy, 66 bytes. The cut at 63 leaves the x run and one space, which
// trimming then removes. Trimming before the cut would leave that space in the result.
const std::string kCutAtSpace = std::string(62, 'x') + "  yy";
const std::string kCutAtSpaceWant(62, 'X');

// Entries with a NUL need the sv suffix, because a view made from a plain literal ends at the
// first NUL.
const ContentCase kContents[] = {
    {"line feed trimmed", "configured\n", "CONFIGURED"},
    {"spaces and line feeds trimmed", "configured \n \n", "CONFIGURED"},
    {"carriage return kept", "configured\r\n", "CONFIGURED\r"},
    {"tab kept", "configured\t", "CONFIGURED\t"},
    {"leading and inner kept", "  not attached\n", "  NOT ATTACHED"},
    {"mixed case", "Configured", "CONFIGURED"},
    {"only a-z changed", "`az{@AZ[09_-\xc3\xa9\xff", "`AZ{@AZ[09_-\xc3\xa9\xff"},
    {"cut at 63 bytes", kLong, kLongCut},
    {"trimmed after the cut", kCutAtSpace, kCutAtSpaceWant},
    {"empty file", "", ""},
    {"only line feeds and spaces", "\n \n", ""},
    {"NUL inside kept", "configured\0\n"sv, "CONFIGURED\0"sv},
    {"leading NUL kept", "\0configured"sv, "\0CONFIGURED"sv},
};

TEST_F(UsbStateTest, ContentIsTrimmedUpperCasedAndCut) {
  // Each state file is read the same way, whichever path found it.
  for (const ContentCase& c : kContents) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("sys"));
    Write(kAndroid, c.bytes);
    EXPECT_EQ(Read(), c.want) << "android file";

    // The android file has to go first, or it would answer this read and the udc entry would go
    // untested.
    fs::remove_all(At("sys"));
    WriteUdc("ctl0", c.bytes);
    EXPECT_EQ(Read(), c.want) << "udc entry";
  }
}

TEST_F(UsbStateTest, AndroidFileWinsWhenNonEmpty) {
  Write(kAndroid, "configured\n");
  WriteUdc("ctl0", "suspended\n");
  EXPECT_EQ(Read(), "CONFIGURED");
}

TEST_F(UsbStateTest, EmptyOrMissingAndroidFileFallsBackToUdc) {
  WriteUdc("ctl0", "suspended\n");
  EXPECT_EQ(Read(), "SUSPENDED");
  // The file now exists but trims to nothing, which must count the same as a missing file.
  Write(kAndroid, " \n");
  EXPECT_EQ(Read(), "SUSPENDED");
}

TEST_F(UsbStateTest, FirstNonEmptyEntryInDirectoryOrderWins) {
  const std::vector<std::string> created = {"musb", "dwc3", "zz", "a0",
                                            "ci_hdrc", "b1"};
  // Each state file holds its own entry's name, so the result tells which entry was read.
  for (const std::string& name : created) WriteUdc(name, name + "\n");
  const std::vector<std::string> order = UdcOrder();
  ASSERT_EQ(order.size(), created.size());

  auto upper = [](std::string s) {
    for (char& ch : s) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return s;
  };
  EXPECT_EQ(Read(), upper(order[0]));

  // An entry that reads empty or has no state file is passed over.
  WriteUdc(order[0], "\n");
  fs::remove(At(std::string(kUdc) + "/" + order[1] + "/state"));
  // Only files inside the entries have changed, not the udc folder itself, so the order taken
  // earlier still applies.
  EXPECT_EQ(Read(), upper(order[2]));
}

TEST_F(UsbStateTest, EntriesAreFollowedThroughSymlinks) {
  // The real udc folder holds symlinks into the device tree.
  Write("sys/devices/platform/ctl0/state", "configured\n");
  fs::create_directories(At(kUdc));
  // A relative target is resolved from the folder holding the link: two levels up from
  // sys/class/udc is sys.
  fs::create_directory_symlink("../../devices/platform/ctl0",
                               At(std::string(kUdc) + "/ctl0"));
  EXPECT_EQ(Read(), "CONFIGURED");
}

TEST_F(UsbStateTest, DotEntriesAreSkipped) {
  WriteUdc(".hidden", "hidden\n");
  Write(std::string(kUdc) + "/state", "dot\n");  // what "." would reach
  Write("sys/class/state", "dotdot\n");           // what ".." would reach
  // The one regular entry reads blank, so any text in the result must have come from a dot entry.
  WriteUdc("ctl0", "\n");
  EXPECT_EQ(Read(), "");
}

TEST_F(UsbStateTest, MissingOrUnreadableReadsEmpty) {
  struct Tree {
    const char* name;
    std::vector<std::string_view> dirs;
    std::vector<std::string_view> files;
  };
  const Tree kTrees[] = {
      {"nothing at all", {}, {}},
      {"no udc folder", {"sys/class"}, {}},
      {"empty udc folder", {"sys/class/udc"}, {}},
      {"udc is a file", {}, {"sys/class/udc"}},
      {"entry without state", {"sys/class/udc/ctl0"}, {}},
      {"entry is a file", {}, {"sys/class/udc/ctl0"}},
      {"state is a folder",
       {"sys/class/android_usb/android0/state", "sys/class/udc/ctl0/state"},
       {}},
  };
  const size_t fds_before = OpenFdCount();
  for (const Tree& t : kTrees) {
    SCOPED_TRACE(t.name);
    fs::remove_all(At("sys"));
    for (std::string_view d : t.dirs) fs::create_directories(At(d));
    // Files get a valid state, so a read that wrongly accepted one would return CONFIGURED.
    for (std::string_view f : t.files) Write(f, "configured\n");
    EXPECT_EQ(Read(), "");
  }
  EXPECT_EQ(ReadUsbStateUnder(root_ + "/no/such/root"), "");
  EXPECT_EQ(OpenFdCount(), fds_before) << "a descriptor leaked";
}

TEST_F(UsbStateTest, OverlongPathIsCutNotOverrun) {
  // Longest entry name whose state path still fits the 300-byte buffer
  // (299 characters and the NUL) under this root.
  const size_t fixed = std::string_view("/sys/class/udc//state").size();
  // Also keeps the unsigned subtraction below from wrapping and leaves at least one character for
  // the name.
  ASSERT_LT(root_.size() + fixed, 299u);
  // `fixed` is 21, so a 26-character root gives a name of 299 - 26 - 21 = 252. The 255 cap is the
  // usual limit on one file name.
  const std::string name(std::min<size_t>(255, 299 - root_.size() - fixed),
                         'n');
  WriteUdc(name, "long\n");
  EXPECT_EQ(Read(), "LONG");

  // Under a deeper root the same path no longer fits: it is cut, names no
  // file, and the read comes back empty.
  const std::string deep(40, 'r');
  fs::create_directories(At(deep));
  // Moving the tree adds 41 characters, a slash and 40 r, so a 299-character path becomes 340.
  fs::rename(At("sys"), At(deep + "/sys"));
  EXPECT_EQ(ReadUsbStateUnder(root_ + "/" + deep), "");
}

}  // namespace
}  // namespace quelm_schema::transport
