#include "transport/usb_state.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace quelm_schema::transport {
namespace {

// Real state names are short; the cap bounds the work per read whatever the
// file holds.
constexpr size_t kMaxStateBytes = 63;
// Room for "/sys/class/udc/" + a 255-byte entry name + "/state" + NUL.
constexpr size_t kUdcPathBytes = 300;

// Reads one state file: at most kMaxStateBytes, trailing line feeds and
// spaces removed, ASCII a-z upper-cased. "" when it cannot be opened or read.
std::string ReadTrimUpper(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[kMaxStateBytes + 1] = {};
  size_t len = 0;
  bool failed = false;
  while (len < kMaxStateBytes) {
    const ssize_t n = ::read(fd, buf + len, kMaxStateBytes - len);
    if (n > 0) {
      len += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      failed = n < 0;  // e.g. EISDIR when the "file" is a folder
      break;
    }
  }
  ::close(fd);
  if (failed) return {};
  while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ')) --len;
  for (size_t i = 0; i < len; ++i) {
    if (buf[i] >= 'a' && buf[i] <= 'z') {
      buf[i] = static_cast<char>(buf[i] - 'a' + 'A');
    }
  }
  // Built from the bytes read rather than as a C string, so a stray NUL
  // cannot make binary content look like a shorter valid state.
  return std::string(buf, len);
}

}  // namespace

std::string ReadUsbStateUnder(const std::string& root) {
  std::string state =
      ReadTrimUpper((root + "/sys/class/android_usb/android0/state").c_str());
  if (!state.empty()) return state;

  const std::string udc_dir = root + "/sys/class/udc";
  const int dir_fd =
      ::open(udc_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return {};
  DIR* dir = ::fdopendir(dir_fd);  // takes ownership of dir_fd on success
  if (dir == nullptr) {
    ::close(dir_fd);
    return {};
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char path[kUdcPathBytes];
    std::snprintf(path, sizeof(path), "%s/sys/class/udc/%s/state",
                  root.c_str(), entry->d_name);
    state = ReadTrimUpper(path);
    if (!state.empty()) break;
  }
  ::closedir(dir);
  return state;
}

}  // namespace quelm_schema::transport
