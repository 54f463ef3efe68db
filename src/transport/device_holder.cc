/*
 * Finds a process that holds a device path and returns its pid, or -1 when none is found.
 * DeviceHolderPid looks for an flock on the file in /proc/locks first, and scans the descriptor
 * links under /proc only if that gives no pid. Within either scan the calling process gives way to
 * another one, but a lock held by the caller alone still ends the search.
 */
#include "quelm_schema/transport/device_holder.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quelm_schema::transport {
namespace {

// Keeps the first process seen, but lets another process replace this one.
void Consider(pid_t pid, pid_t* found) {
  if (pid <= 0) return;
  if (*found < 0 || (*found == getpid() && pid != getpid())) *found = pid;
}

// Lines of /proc/locks look like
//   "1: FLOCK  ADVISORY  WRITE 4242 00:19:3 0 EOF"
// with the file's device as hexadecimal major:minor and its inode in
// decimal. Lines of waiters ("1: -> FLOCK ...") name no holder.
pid_t FlockHolder(const struct stat& st) {
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return -1;
  pid_t found = -1;
  char line[256];
  while (std::fgets(line, sizeof(line), locks) != nullptr) {
    char kind[16];
    char mode[16];
    char access[16];
    long pid = 0;
    unsigned int dev_major = 0;
    unsigned int dev_minor = 0;
    unsigned long inode = 0;
    // The skipped "%*d" is not counted, so a full match gives 7. A waiter's "->" lands in kind and
    // shifts the rest, so %ld meets "WRITE" and the count stops at 3.
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode,
                    access, &pid, &dev_major, &dev_minor, &inode) != 7) {
      continue;
    }
    if (std::string(kind) != "FLOCK" || inode != st.st_ino ||
        dev_major != major(st.st_dev) || dev_minor != minor(st.st_dev)) {
      continue;
    }
    Consider(static_cast<pid_t>(pid), &found);
  }
  std::fclose(locks);
  return found;
}

pid_t OpenerOf(const char* path) {
  char canonical[PATH_MAX];
  // The fd links hold resolved absolute paths, so a symlink passed as path would not match
  // unresolved.
  if (realpath(path, canonical) == nullptr) return -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries that are not processes: "self" parses as 0.
    if (pid <= 0 || *end != '\0') continue;
    const std::string fd_dir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to inspect
    while (const dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[PATH_MAX];
      const std::string link = fd_dir + "/" + fd->d_name;
      // readlink adds no terminator; the spare byte leaves room for it.
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::string(target) == canonical) {
        Consider(static_cast<pid_t>(pid), &found);
        // Leaves only this process's descriptors; later processes are still scanned.
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

}  // namespace

pid_t DeviceHolderPid(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  const pid_t holder = FlockHolder(st);
  return holder > 0 ? holder : OpenerOf(path);
}

}  // namespace quelm_schema::transport
