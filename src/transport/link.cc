#include "quelm_schema/transport/link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace quelm_schema::transport {
namespace {

// Every socket below is created with SOCK_CLOEXEC rather than flagged
// afterwards, so a fork+exec on another thread can never inherit it.

// Closes a descriptor that failed to become a link without disturbing the
// errno of the call that failed.
void CloseKeepingErrno(int fd) {
  const int saved_errno = errno;
  (void)close(fd);
  errno = saved_errno;
}

void SetIntOption(int fd, int level, int option) {
  const int one = 1;
  (void)setsockopt(fd, level, option, &one, sizeof(one));
}

// `write` for a pipe or FIFO (WriteMethod::WriteMaskingSigpipe).
// MSG_NOSIGNAL does not exist for them, and one whose reader has gone
// raises SIGPIPE, which would kill a process that keeps the default
// action. SIGPIPE is therefore blocked on this thread around the call; if the call failed with EPIPE, the
// signal it raised (thread-directed, so taken before any process-wide one)
// is removed before the old mask comes back. Only if SIGPIPE was blocked
// already can an earlier one be pending here; that one belongs to someone
// else and is left alone, since the new one merged into it.
ssize_t WriteWithoutSigpipe(int fd, const uint8_t* data, size_t len) {
  sigset_t sigpipe_only;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &sigpipe_only, &old_mask);
  bool was_pending = false;
  if (sigismember(&old_mask, SIGPIPE) == 1) {
    sigset_t pending;
    sigpending(&pending);
    was_pending = sigismember(&pending, SIGPIPE) == 1;
  }

  const ssize_t n = write(fd, data, len);
  const int write_errno = errno;

  if (n < 0 && write_errno == EPIPE && !was_pending) {
    const struct timespec no_wait = {};
    while (sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 &&
           errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = write_errno;
  return n;
}

// Waits until the connecting socket fd is writable or timeout_ms has passed,
// then reports whether the connect succeeded, leaving the reason for a
// failure in errno. A signal does not cut the wait short: poll is resumed
// with the time that remains.
//
// Elsewhere errno is simply what the failing call left; here it is set by
// hand, deliberately, because the calls that detect these failures do not
// set it: a poll that times out returns 0 and leaves errno alone (so it is
// set to ETIMEDOUT), and a refused or unreachable connect is reported as
// the socket's pending error from SO_ERROR, with getsockopt itself
// succeeding (so that error is copied into errno). A caller of DialTcpFd
// can thus tell a timeout from ECONNREFUSED like after any other call.
bool AwaitConnect(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms);
  int remaining_ms = timeout_ms;
  for (;;) {
    struct pollfd pfd = {fd, POLLOUT, 0};
    const int ready = poll(&pfd, 1, remaining_ms);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (ready == 0 || left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    remaining_ms = static_cast<int>(left.count());
  }
  int pending_error = 0;
  socklen_t size = sizeof(pending_error);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending_error, &size) != 0) {
    return false;
  }
  if (pending_error != 0) {
    errno = pending_error;
    return false;
  }
  return true;
}

}  // namespace

int MoveAboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  CloseKeepingErrno(fd);
  return moved < 0 ? -1 : moved;
}

bool SetNonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

WriteMethod WriteMethodFor(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return WriteMethod::WriteMaskingSigpipe;
  if (S_ISSOCK(st.st_mode)) return WriteMethod::Send;
  if (S_ISFIFO(st.st_mode)) return WriteMethod::WriteMaskingSigpipe;
  // Only pipes and sockets raise SIGPIPE; a terminal whose other side has
  // gone fails with EIO instead.
  return WriteMethod::Write;
}

long WriteSome(int fd, const uint8_t* data, size_t len, WriteMethod method) {
  for (;;) {
    const ssize_t n = method == WriteMethod::Send
                          ? send(fd, data, len, MSG_NOSIGNAL)
                      : method == WriteMethod::Write
                          ? write(fd, data, len)
                          : WriteWithoutSigpipe(fd, data, len);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

long WriteSome(int fd, const uint8_t* data, size_t len) {
  return WriteSome(fd, data, len, WriteMethodFor(fd));
}

long ReadSome(int fd, uint8_t* buf, size_t max_bytes) {
  for (;;) {
    const ssize_t n = read(fd, buf, max_bytes);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

void CloseFd(int fd) {
  if (fd < 0) return;
  DiscardTerminalIo(fd);
  // Not retried on EINTR: Linux releases the descriptor even then, and a
  // second close could hit a number another thread has just been given.
  (void)close(fd);
}

void DiscardTerminalIo(int fd) {
  // Unread input goes: it is abandoned with the descriptor anyway, and
  // flushing it unthrottles the driver. A USB gadget serial port closed
  // while throttled keeps its receive requests parked, and the next open
  // of the tty then never receives anything. tcflush fails harmlessly on
  // anything that is not a terminal.
  if (tcflush(fd, TCIFLUSH) != 0) return;
  // Unsent output goes only where the driver holds some, or cannot say:
  // TCOFLUSH on a pseudo-terminal empties the other side's unread input.
  if (TerminalUnsentBytes(fd) != 0) (void)tcflush(fd, TCOFLUSH);
  // TIOCEXCL belongs to the tty, not the descriptor, and outlives the close
  // while the tty lives on (a pseudo-terminal whose other side is open, a
  // gadget port): an exclusive owner lifts it, or nobody unprivileged
  // could open the tty again, our own reopen included. This descriptor may
  // lift it when the tty's lock is, or can be made, its own: the lock
  // goes with the close anyway.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) (void)ioctl(fd, TIOCNXCL);
}

long TerminalUnsentBytes(int fd) {
  int unsent = 0;
  if (ioctl(fd, TIOCOUTQ, &unsent) != 0 || !isatty(fd)) return -1;
  return unsent;
}

bool IsPseudoTerminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // UNIX98 pseudo-terminal slaves have majors 136 to 143.
  const unsigned int dev_major = major(st.st_rdev);
  return dev_major >= 136 && dev_major <= 143;
}

void SetRawMode(int fd) {
  struct termios attrs;
  if (tcgetattr(fd, &attrs) != 0) return;
  cfmakeraw(&attrs);
  (void)tcsetattr(fd, TCSANOW, &attrs);
}

int OpenSerialFd(const char* path, TtyAccess access) {
  // O_NONBLOCK already at open: without it, opening a tty whose CLOCAL flag
  // is clear waits for the modem carrier, possibly forever, and the caller
  // (an endpoint's constructor or its I/O thread) would hang with it. Raw
  // mode leaves CLOCAL as it was. The descriptor is wanted non-blocking
  // anyway, so nothing else changes, and there is deliberately no
  // SetNonblocking call afterwards: it would only repeat the flag, and
  // opening without it first is exactly the wait this avoids.
  const int fd = MoveAboveStandardStreams(
      open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (fd < 0) return -1;
  // Only a terminal is a link: frames written into a regular file or
  // /dev/null would vanish, and a FIFO is nobody's serial device. The check
  // comes before any write.
  struct termios attrs;
  if (tcgetattr(fd, &attrs) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  if (access == TtyAccess::Exclusive) {
    // The lock first: it is what tells a cooperating owner apart, root or
    // not, and nothing has been changed on the tty before it is ours.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool held = errno == EWOULDBLOCK;
      CloseKeepingErrno(fd);
      if (held) errno = EBUSY;
      return -1;
    }
    (void)ioctl(fd, TIOCEXCL);
  }
  SetRawMode(fd);
  return fd;
}

int DialTcpFd(const char* host, uint16_t port, int timeout_ms) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return -1;
  const auto* sa = reinterpret_cast<const struct sockaddr*>(&addr);

  const bool timed = timeout_ms > 0;
  // A timed connect needs the socket non-blocking from the start; an
  // untimed one blocks in connect and turns non-blocking afterwards.
  const int type = SOCK_STREAM | SOCK_CLOEXEC | (timed ? SOCK_NONBLOCK : 0);
  const int fd = MoveAboveStandardStreams(socket(AF_INET, type, 0));
  if (fd < 0) return -1;

  bool connected;
  if (timed) {
    connected = connect(fd, sa, sizeof(addr)) == 0 ||
                (errno == EINPROGRESS && AwaitConnect(fd, timeout_ms));
  } else {
    connected = connect(fd, sa, sizeof(addr)) == 0 && SetNonblocking(fd);
  }
  if (!connected) {
    CloseKeepingErrno(fd);
    return -1;
  }
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY);
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE);
  return fd;
}

std::pair<int, int> MakeFdPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                 fds) != 0) {
    return {-1, -1};
  }
  const int first = MoveAboveStandardStreams(fds[0]);
  const int second = MoveAboveStandardStreams(fds[1]);
  if (first < 0 || second < 0) {
    if (first >= 0) CloseKeepingErrno(first);
    if (second >= 0) CloseKeepingErrno(second);
    return {-1, -1};
  }
  return {first, second};
}

int OpenTcpListenSocket(uint16_t port) {
  const int fd =
      MoveAboveStandardStreams(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const struct sockaddr*>(&addr),
           sizeof(addr)) != 0 ||
      listen(fd, 4) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

int AcceptCloexec(int listen_fd) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? -1 : MoveAboveStandardStreams(fd);
}

void SetCurrentThreadName(const char* name) {
  (void)prctl(PR_SET_NAME, name, 0, 0, 0);
}

}  // namespace quelm_schema::transport
