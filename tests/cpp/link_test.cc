/*
 * Runs the descriptor helpers of the transport on real kernel objects: pseudo-terminals, pipes,
 * FIFOs, socket pairs and loopback TCP sockets. UniqueFd holds the descriptors a test opens, and
 * the fixtures built on NoFdLeakTest check that none stays behind. One group of tests repeats the
 * same reads, writes and closes on each kind of link, opened by the functions in kLinkKinds; the
 * rest cover opening, dialing, accepting and the ways these fail. The SIGPIPE handler, the signal
 * mask and descriptors 0 to 2 outlive a single test, so the tests that change them put them back
 * at their end.
 */
#include "quelm_schema/transport/link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/transport/wake_fd.h"
#include "support/fd_leaks.h"

namespace quelm_schema::transport {
namespace {

using Clock = std::chrono::steady_clock;
// An upper bound and not a delay: WaitFor returns as soon as the descriptor is ready, so the full
// time passes only when something has gone wrong.
constexpr auto kDeadline = std::chrono::seconds(10);

using ::quelm_schema::testing::NoFdLeakTest;

// Owns one descriptor in a test, so a failed assertion cannot leak it.
// Closing goes through CloseFd, which the leak check thereby covers.
class UniqueFd {
 public:
  // Takes ownership of fd. The value -1 means that nothing is owned, and reset() hands it to
  // CloseFd like any other.
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // The argument is released before reset closes anything, so moving an object onto itself keeps
    // its descriptor: fd_ is already -1 when CloseFd runs.
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing, so the caller has to close the descriptor or pass it on.
  int release() { return std::exchange(fd_, -1); }
  // Must not be given the descriptor already held, which would be closed and then kept.
  void reset(int fd = -1) {
    CloseFd(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Close-on-exec belongs to the descriptor, hence F_GETFD here and F_GETFL for the mode below. A
// failed fcntl returns -1, in which every bit is set, so the sign is tested before the flag.
bool HasCloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool IsNonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Waits up to kDeadline for `events` on fd.
bool WaitFor(int fd, short events) {
  const Clock::time_point deadline = Clock::now() + kDeadline;
  for (;;) {
    struct pollfd pfd = {fd, events, 0};
    // Computed anew in each round, so a poll interrupted by a signal goes on with the time that is
    // left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    // Also keeps a negative timeout from poll, which would take it as waiting without limit.
    if (left.count() <= 0) return false;
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    // A hang-up or an error counts as ready too, since poll reports these unasked; the caller's
    // next read then finds out.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads exactly n bytes from the non-blocking fd, waiting with a deadline.
std::string ReadExactly(int fd, size_t n) {
  // After a timeout or the end of the stream the bytes read so far are returned, so the caller's
  // comparison fails and shows them.
  std::string out;
  uint8_t buf[4096];
  while (out.size() < n) {
    if (!WaitFor(fd, POLLIN)) break;
    // Asks for no more than is still missing, so bytes beyond n stay in the descriptor. A result
    // of 0 only leads to another wait.
    const long got = ReadSome(fd, buf, std::min(sizeof(buf), n - out.size()));
    if (got < 0) break;
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(got));
  }
  return out;
}

// Makes a single attempt and returns the count from WriteSome, so a partial write shows up as a
// number below s.size().
long WriteString(int fd, const std::string& s) {
  return WriteSome(fd, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Zero stands for failure, since a bound TCP socket has a nonzero port.
uint16_t LocalPort(int fd) {
  struct sockaddr_in addr = {};
  socklen_t size = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &size) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// A TCP socket bound to 127.0.0.1 on a kernel-chosen port. With
// backlog < 0 it does not listen, so connecting to it is refused while it
// keeps the port from being taken by anyone else.
UniqueFd LoopbackSocket(int backlog) {
  // The result is not checked here: if socket() fails, bind() on -1 fails too and the same branch
  // returns.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroing the address leaves sin_port at 0, which asks the kernel to choose a free port.
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<const struct sockaddr*>(&addr),
           sizeof(addr)) != 0) {
    return UniqueFd();
  }
  if (backlog >= 0 && listen(fd.get(), backlog) != 0) return UniqueFd();
  return fd;
}

// A pseudo-terminal: the master end, non-blocking, and the slave's path.
struct Pty {
  UniqueFd master;
  std::string slave_path;
};

Pty OpenPty() {
  Pty pty;
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process. The
  // slave can be opened only once unlockpt has succeeded, so a failure in any of these steps
  // yields an empty Pty.
  pty.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  char name[128];
  if (pty.master.get() < 0 || grantpt(pty.master.get()) != 0 ||
      unlockpt(pty.master.get()) != 0 ||
      ptsname_r(pty.master.get(), name, sizeof(name)) != 0) {
    return Pty();
  }
  pty.slave_path = name;
  return pty;
}

// Two connected ends of one kind of link: bytes written to `writer` come
// out of `reader`.
struct LinkEnds {
  UniqueFd writer;
  UniqueFd reader;
};

struct LinkKind {
  const char* name;
  std::function<LinkEnds()> open;
  // What WriteMethodFor decides for the writing end.
  WriteMethod method;
};

// The slave is the writer because that is the end OpenSerialFd opens; the master plays the device
// on the other side.
LinkEnds OpenPtyLink() {
  Pty pty = OpenPty();
  LinkEnds ends;
  ends.writer.reset(OpenSerialFd(pty.slave_path.c_str()));
  ends.reader = std::move(pty.master);
  return ends;
}

LinkEnds OpenPipeLink() {
  int fds[2];
  LinkEnds ends;
  // On failure both ends stay at -1, which the fixture's SetUp turns into a test failure.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return ends;
  ends.reader.reset(fds[0]);
  ends.writer.reset(fds[1]);
  return ends;
}

LinkEnds OpenSocketPairLink() {
  const auto [a, b] = MakeFdPair();
  LinkEnds ends;
  ends.writer.reset(a);
  ends.reader.reset(b);
  return ends;
}

// A named FIFO, unlinked once both ends are open.
LinkEnds OpenFifoLink() {
  char dir[] = "/tmp/link_test_fifo_XXXXXX";
  LinkEnds ends;
  if (mkdtemp(dir) == nullptr) return ends;
  const std::string path = std::string(dir) + "/fifo";
  if (mkfifo(path.c_str(), 0600) == 0) {
    // The reader has to come first: a non-blocking open for writing fails with ENXIO while nobody
    // has the FIFO open for reading.
    ends.reader.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ends.writer.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    // The open descriptors go on working without the name, and rmdir needs the directory to be
    // empty.
    unlink(path.c_str());
  }
  rmdir(dir);
  return ends;
}

// Pipe and Fifo share a method because fstat reports both as a FIFO. A write to either can raise
// SIGPIPE and has no flag to prevent it, whereas send() on a socket has one.
const LinkKind kLinkKinds[] = {
    {"Pty", OpenPtyLink, WriteMethod::Write},
    {"Pipe", OpenPipeLink, WriteMethod::WriteMaskingSigpipe},
    {"Fifo", OpenFifoLink, WriteMethod::WriteMaskingSigpipe},
    {"SocketPair", OpenSocketPairLink, WriteMethod::Send},
};

using LinkTest = NoFdLeakTest<>;

class LinkKindTest : public NoFdLeakTest<::testing::TestWithParam<LinkKind>> {
 protected:
  void SetUp() override {
    // The base class starts before the ends are opened and, in TearDown, finishes after they are
    // closed, so the link's own descriptors are not taken for leaks.
    NoFdLeakTest::SetUp();
    ends_ = GetParam().open();
    ASSERT_GE(ends_.writer.get(), 0);
    ASSERT_GE(ends_.reader.get(), 0);
  }
  void TearDown() override {
    ends_ = LinkEnds();
    NoFdLeakTest::TearDown();
  }

  LinkEnds ends_;
};

INSTANTIATE_TEST_SUITE_P(AllKinds, LinkKindTest,
                         ::testing::ValuesIn(kLinkKinds),
                         [](const auto& info) { return info.param.name; });

// Every kind of link is written through the method decided for it.
TEST_P(LinkKindTest, BytesWrittenComeOutOfThePeer) {
  uint8_t buf[16];
  // ReadSome returns 0 for "nothing yet" and -1 for the end of the stream, the reverse of what a
  // plain read() would suggest.
  EXPECT_EQ(ReadSome(ends_.reader.get(), buf, sizeof(buf)), 0)
      << "empty non-blocking descriptor";

  EXPECT_EQ(WriteString(ends_.writer.get(), "hello"), 5);
  EXPECT_EQ(ReadExactly(ends_.reader.get(), 5), "hello");
  // A null pointer must be accepted when the length is zero.
  EXPECT_EQ(WriteSome(ends_.writer.get(), nullptr, 0), 0);
}

TEST_P(LinkKindTest, FullDescriptorWouldBlock) {
  const std::vector<uint8_t> chunk(4096, 0x55);
  const Clock::time_point deadline = Clock::now() + kDeadline;
  long written;
  // Nobody reads the other end, so the kernel's buffer fills up. A partial write still counts as
  // progress, and the loop ends only when a write takes nothing or fails.
  do {
    written = WriteSome(ends_.writer.get(), chunk.data(), chunk.size());
    ASSERT_LT(Clock::now(), deadline) << "never filled up";
  } while (written > 0);
  // A full buffer must give 0 and not -1, or a slow peer could not be told from a dead one.
  EXPECT_EQ(written, 0);
}

// A signal handler gets no context of its own, so the count has to be global, and it is atomic so
// that the handler may change it.
std::atomic<int> sigpipe_count{0};
void CountSigpipe(int) { sigpipe_count.fetch_add(1); }

// Counts SIGPIPE deliveries while it lives. A thread-directed SIGPIPE raised
// by a write is delivered before the write returns to user space, so the
// count is final as soon as the call under test has returned.
class SigpipeCounter {
 public:
  // The handler is installed before SIGPIPE is unblocked, because unblocking delivers a signal
  // that is already pending, and the default action would end the process.
  SigpipeCounter() {
    sigpipe_count.store(0);
    struct sigaction action = {};
    action.sa_handler = CountSigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, &old_action_);
    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &sigpipe_only, &old_mask_);
  }
  // Undone in reverse order: if SIGPIPE was blocked before, it is blocked again before the handler
  // goes.
  ~SigpipeCounter() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGPIPE, &old_action_, nullptr);
  }
  SigpipeCounter(const SigpipeCounter&) = delete;
  SigpipeCounter& operator=(const SigpipeCounter&) = delete;

  int count() const { return sigpipe_count.load(); }

 private:
  struct sigaction old_action_;
  sigset_t old_mask_;
};

TEST_P(LinkKindTest, WriteMethodFollowsTheKindOfFile) {
  EXPECT_EQ(WriteMethodFor(ends_.writer.get()), GetParam().method);
}

// Decided per call, decided once for the descriptor, or masked (which
// suits any descriptor): a peer that has gone fails the write, and no
// SIGPIPE reaches the process.
TEST_P(LinkKindTest, WriteAfterPeerClosedFailsWithoutSigpipe) {
  // With its only reader gone, a pipe or socket would raise SIGPIPE on the next write.
  ends_.reader.reset();
  SigpipeCounter sigpipes;
  EXPECT_EQ(WriteString(ends_.writer.get(), "x"), -1);
  const uint8_t byte = 'x';
  for (const WriteMethod method :
       {GetParam().method, WriteMethod::WriteMaskingSigpipe}) {
    EXPECT_EQ(WriteSome(ends_.writer.get(), &byte, 1, method), -1);
  }
  EXPECT_EQ(sigpipes.count(), 0);
}

// Files that are no link: neither raises SIGPIPE, so both are written
// plainly; a descriptor fstat cannot tell gets the masked write.
TEST_F(LinkTest, WriteMethodOfOtherFiles) {
  char path[] = "/tmp/link_test_file_XXXXXX";
  UniqueFd regular(mkostemp(path, O_CLOEXEC));
  ASSERT_GE(regular.get(), 0);
  // The open descriptor keeps the file alive without its name, so nothing is left on disk.
  unlink(path);
  UniqueFd null_device(open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(null_device.get(), 0);
  EXPECT_EQ(WriteMethodFor(regular.get()), WriteMethod::Write);
  EXPECT_EQ(WriteMethodFor(null_device.get()), WriteMethod::Write);
  int closed = -1;
  {
    // Closed at the end of this scope, so the number refers to nothing when WriteMethodFor gets
    // it. Opening anything in between could hand out the same number again.
    UniqueFd gone(open("/dev/null", O_WRONLY | O_CLOEXEC));
    closed = gone.get();
  }
  EXPECT_EQ(WriteMethodFor(closed), WriteMethod::WriteMaskingSigpipe);
}

// With SIGPIPE blocked by the caller, WriteSome must neither leave its own
// SIGPIPE pending (it would fire when the caller unblocks) nor swallow one
// that was pending before the call.
TEST_F(LinkTest, WriteToClosedPipeKeepsTheCallersPendingSigpipeOnly) {
  sigset_t sigpipe_only;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &sigpipe_only, &old_mask), 0);
  const auto sigpipe_pending = [] {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  };
  // The zero timeout makes sigtimedwait return at once, either with the pending signal or with an
  // error if there is none.
  const auto take_sigpipe = [&] {
    const struct timespec no_wait = {};
    return sigtimedwait(&sigpipe_only, nullptr, &no_wait) == SIGPIPE;
  };

  for (const bool pending_before : {false, true}) {
    SCOPED_TRACE(pending_before ? "pending before" : "none pending before");
    LinkEnds ends = OpenPipeLink();
    ASSERT_GE(ends.writer.get(), 0);
    ends.reader.reset();
    // Sent to this thread, as a write's own SIGPIPE would be. A standard signal is pending at most
    // once, so the two merge and WriteSome has to know which state it started from.
    if (pending_before) ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    EXPECT_EQ(WriteString(ends.writer.get(), "x"), -1);
    EXPECT_EQ(sigpipe_pending(), pending_before);
    // Clears the signal for the next round. After the last one it must be gone before the old mask
    // returns, since unblocking would deliver it.
    while (take_sigpipe()) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST_P(LinkKindTest, ReadAfterPeerClosedIsEndOfStream) {
  ends_.writer.reset();
  ASSERT_TRUE(WaitFor(ends_.reader.get(), POLLIN));
  uint8_t buf[16];
  // A pipe or socket reports the end as a read of 0 bytes, while a pty master fails with EIO once
  // the slave is closed. ReadSome has to turn both into -1.
  EXPECT_EQ(ReadSome(ends_.reader.get(), buf, sizeof(buf)), -1);
}

TEST_P(LinkKindTest, ZeroSizedReadReportsEndOfStream) {
  uint8_t buf[1];
  // A read into an empty buffer yields 0 bytes just as the end of a stream does, so callers must
  // not pass size 0 on a live link.
  EXPECT_EQ(ReadSome(ends_.reader.get(), buf, 0), -1);
}

TEST_F(LinkTest, OpenSerialFdAppliesRawModeAndKeepsTheRest) {
  Pty pty = OpenPty();
  ASSERT_GE(pty.master.get(), 0);
  // Hold the slave open in a cooked configuration with a distinct speed.
  UniqueFd cooked(open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(cooked.get(), 0);
  struct termios before;
  ASSERT_EQ(tcgetattr(cooked.get(), &before), 0);
  // Switches on what raw mode has to clear, so the comparison below cannot succeed merely because
  // the terminal was raw already.
  before.c_iflag |= ICRNL | IXON | BRKINT;
  before.c_oflag |= OPOST;
  before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  before.c_cflag |= CLOCAL | HUPCL;
  cfsetispeed(&before, B57600);
  cfsetospeed(&before, B57600);
  ASSERT_EQ(tcsetattr(cooked.get(), TCSANOW, &before), 0);
  // Read back because tcsetattr reports success even if only some of the changes were made; what
  // the terminal really holds is the basis for the expected values.
  ASSERT_EQ(tcgetattr(cooked.get(), &before), 0);

  UniqueFd fd(OpenSerialFd(pty.slave_path.c_str()));
  ASSERT_GE(fd.get(), 0);
  struct termios raw;
  ASSERT_EQ(tcgetattr(fd.get(), &raw), 0);
  // Applying cfmakeraw to the earlier settings gives the raw flags while speed, CLOCAL and HUPCL
  // stay as they were.
  struct termios expected = before;
  cfmakeraw(&expected);

  EXPECT_EQ(raw.c_iflag, expected.c_iflag);
  EXPECT_EQ(raw.c_oflag, expected.c_oflag);
  EXPECT_EQ(raw.c_lflag, expected.c_lflag);
  EXPECT_EQ(raw.c_cflag, expected.c_cflag);
  // VMIN 1 and VTIME 0 let a read finish with the first byte and without a timer.
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_NE(raw.c_cflag & CLOCAL, 0u) << "control flags are kept";
  EXPECT_EQ(cfgetospeed(&raw), static_cast<speed_t>(B57600));
  EXPECT_TRUE(IsNonblocking(fd.get()));
}

// Only a terminal is a link. Whatever else the path names is refused before
// a byte is written to it, and no descriptor stays open.
struct NotATerminal {
  const char* name;
  std::function<std::string(const std::string& dir)> make;  // returns a path
  int expected_errno;
};

class OpenSerialFdRefusesTest
    : public NoFdLeakTest<::testing::TestWithParam<NotATerminal>> {};

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenSerialFdRefusesTest,
    ::testing::Values(
        NotATerminal{"DevNull", [](const std::string&) { return std::string("/dev/null"); }, ENOTTY},
        NotATerminal{"RegularFile",
                     [](const std::string& dir) {
                       const std::string path = dir + "/file";
                       // Creates an empty file and closes it at once; its size shows later whether
                       // anything was written.
                       close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                       return path;
                     },
                     ENOTTY},
        NotATerminal{"Fifo",
                     [](const std::string& dir) {
                       const std::string path = dir + "/fifo";
                       mkfifo(path.c_str(), 0600);
                       return path;
                     },
                     ENOTTY},
        NotATerminal{"Directory", [](const std::string& dir) { return dir; }, EISDIR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(OpenSerialFdRefusesTest, BeforeWritingAnything) {
  std::string dir = (std::filesystem::temp_directory_path() / "link_test.XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = GetParam().make(dir);
  errno = 0;
  EXPECT_EQ(OpenSerialFd(path.c_str()), -1);
  // A directory already fails in open() when write access is asked for. The others can be opened
  // and are then found not to be terminals, so errno has to survive the closing of the refused
  // descriptor.
  EXPECT_EQ(errno, GetParam().expected_errno);
  struct stat st = {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  if (S_ISREG(st.st_mode)) EXPECT_EQ(st.st_size, 0);
  std::filesystem::remove_all(dir);
}

// A process that closed its standard streams: no descriptor the library
// creates may take their numbers, or diagnostics meant for standard error
// would go into a link.
TEST(LinkStandardStreamsTest, NoCreatedDescriptorTakesZeroOneOrTwo) {
  Pty pty = OpenPty();
  ASSERT_GE(pty.master.get(), 0);
  UniqueFd listener(OpenTcpListenSocket(0));
  ASSERT_GE(listener.get(), 0);
  const uint16_t port = LocalPort(listener.get());

  struct Opener {
    const char* name;
    std::function<std::vector<int>()> open;
  };
  WakeFd wake;
  // The order matters: AcceptCloexec takes the connection that DialTcpFd made just before it.
  const std::vector<Opener> openers = {
      {"OpenSerialFd", [&] { return std::vector<int>{OpenSerialFd(pty.slave_path.c_str())}; }},
      {"MakeFdPair",
       [] {
         const auto [a, b] = MakeFdPair();
         return std::vector<int>{a, b};
       }},
      {"DialTcpFd", [&] { return std::vector<int>{DialTcpFd("127.0.0.1", port, 5000)}; }},
      {"AcceptCloexec",
       [&] {
         WaitFor(listener.get(), POLLIN);
         return std::vector<int>{AcceptCloexec(listener.get())};
       }},
      {"OpenTcpListenSocket", [] { return std::vector<int>{OpenTcpListenSocket(0)}; }},
      {"WakeFd::Open",
       [&] {
         wake.Open();
         return std::vector<int>{wake.poll_fd()};
       }},
  };

  // Close 0, 1 and 2 (saved above them), open everything, then restore
  // before any assertion writes to the console.
  std::fflush(stdout);
  // Buffered text has to be out before 1 and 2 are closed, or it could be written into whatever
  // takes their numbers.
  std::fflush(stderr);
  int saved[3];
  // Takes the lowest free number from 10 upwards, so the saved copies stay clear of the numbers
  // closed below.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  std::vector<std::pair<const char*, std::vector<int>>> got;
  for (const Opener& opener : openers) {
    // Repeated for each opener, so that all three numbers are free whatever the one before has
    // left there.
    for (int fd = 0; fd < 3; ++fd) close(fd);
    got.emplace_back(opener.name, opener.open());
  }
  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }

  for (const auto& [name, fds] : got) {
    SCOPED_TRACE(name);
    for (const int fd : fds) {
      EXPECT_GT(fd, 2);
      EXPECT_TRUE(HasCloexec(fd));
      // The wake descriptor belongs to wake and is closed by wake.Close() below. Numbers up to 2
      // are the restored console streams by now and must stay open.
      if (fd != wake.poll_fd() && fd > 2) CloseFd(fd);
    }
  }
  wake.Close();
}

// One descriptor the utilities handed out, with the blocking mode it must
// have.
struct OpenedFd {
  const char* name;
  UniqueFd fd;
  bool nonblocking;
};

TEST_F(LinkTest, EveryReturnedDescriptorIsCloseOnExec) {
  Pty pty = OpenPty();
  ASSERT_GE(pty.master.get(), 0);
  UniqueFd listener(OpenTcpListenSocket(0));
  ASSERT_GE(listener.get(), 0);
  const uint16_t port = LocalPort(listener.get());
  const auto [pair_a, pair_b] = MakeFdPair();

  std::vector<OpenedFd> opened;
  const auto add = [&](const char* name, int fd, bool nonblocking) {
    // Ownership passes to UniqueFd at once, so a failing assertion further down still closes the
    // descriptor.
    opened.push_back({name, UniqueFd(fd), nonblocking});
  };
  add("OpenSerialFd(pty)", OpenSerialFd(pty.slave_path.c_str()), true);
  add("MakeFdPair.first", pair_a, true);
  add("MakeFdPair.second", pair_b, true);
  add("DialTcpFd(untimed)", DialTcpFd("127.0.0.1", port, 0), true);
  add("DialTcpFd(timed)", DialTcpFd("127.0.0.1", port, 5000), true);
  ASSERT_TRUE(WaitFor(listener.get(), POLLIN));
  // Takes one of the two dialed connections; the other stays in the queue and goes away with the
  // listener.
  add("AcceptCloexec", AcceptCloexec(listener.get()), false);
  // Comes last because release() leaves listener at -1, and the accept above still needs it.
  add("OpenTcpListenSocket", listener.release(), false);

  for (const OpenedFd& entry : opened) {
    SCOPED_TRACE(entry.name);
    ASSERT_GE(entry.fd.get(), 0);
    EXPECT_TRUE(HasCloexec(entry.fd.get()));
    EXPECT_EQ(IsNonblocking(entry.fd.get()), entry.nonblocking);
  }
}

class TcpRoundTripTest : public NoFdLeakTest<::testing::TestWithParam<int>> {};

INSTANTIATE_TEST_SUITE_P(Timeouts, TcpRoundTripTest,
                         ::testing::Values(0, 5000),
                         [](const auto& info) {
                           return "TimeoutMs" + std::to_string(info.param);
                         });

TEST_P(TcpRoundTripTest, DialAcceptAndExchangeBytes) {
  UniqueFd listener(OpenTcpListenSocket(0));
  ASSERT_GE(listener.get(), 0);
  const uint16_t port = LocalPort(listener.get());
  // The kernel completes the connection into the listener's queue without an accept, so one thread
  // can dial first and accept afterwards.
  UniqueFd dialed(DialTcpFd("127.0.0.1", port, /*timeout_ms=*/GetParam()));
  ASSERT_GE(dialed.get(), 0);
  ASSERT_TRUE(WaitFor(listener.get(), POLLIN));
  UniqueFd accepted(AcceptCloexec(listener.get()));
  ASSERT_GE(accepted.get(), 0);

  const auto option_set = [&](int level, int name) {
    int value = 0;
    socklen_t size = sizeof(value);
    return getsockopt(dialed.get(), level, name, &value, &size) == 0 &&
           value != 0;
  };
  EXPECT_TRUE(option_set(IPPROTO_TCP, TCP_NODELAY));
  EXPECT_TRUE(option_set(SOL_SOCKET, SO_KEEPALIVE));

  // The adopter of an accepted socket makes it non-blocking itself.
  ASSERT_TRUE(SetNonblocking(accepted.get()));
  EXPECT_TRUE(IsNonblocking(accepted.get()));

  EXPECT_EQ(WriteString(dialed.get(), "ping"), 4);
  EXPECT_EQ(ReadExactly(accepted.get(), 4), "ping");
  EXPECT_EQ(WriteString(accepted.get(), "pong"), 4);
  EXPECT_EQ(ReadExactly(dialed.get(), 4), "pong");
}

TEST_F(LinkTest, TimedDialToRefusingPortFailsWithinTheTimeout) {
  const UniqueFd closed = LoopbackSocket(/*backlog=*/-1);
  ASSERT_GE(closed.get(), 0);
  constexpr int kTimeoutMs = 5000;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(DialTcpFd("127.0.0.1", LocalPort(closed.get()), kTimeoutMs), -1);
  // The refusal has to end the dial when it arrives, and not only once the time has run out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
}

// A listener whose accept queue is full drops new SYNs, so the connect
// neither succeeds nor is refused: only the timeout can end it.
TEST_F(LinkTest, TimedDialToUnansweredPortTimesOut) {
  const UniqueFd listener = LoopbackSocket(/*backlog=*/0);
  ASSERT_GE(listener.get(), 0);
  const uint16_t port = LocalPort(listener.get());
  // Holds the dialed descriptors, so the connections stay open during the loop and are closed at
  // the end of the test.
  std::vector<UniqueFd> queued;
  int fd;
  // The kernel still queues a connection with a backlog of 0, so the first dials may succeed. The
  // loop therefore goes on to the first failure, bounded by 64.
  while ((fd = DialTcpFd("127.0.0.1", port, 200)) >= 0) {
    queued.emplace_back(fd);
    ASSERT_LT(queued.size(), 64u) << "accept queue never filled";
  }
  EXPECT_EQ(errno, ETIMEDOUT);
}

// Inputs that must fail with -1 and leave nothing open (the fixture checks).
struct BadInput {
  const char* name;
  std::function<int(uint16_t closed_port, uint16_t busy_port)> call;
};

// The dial rows fix what counts as a host: four decimal parts of an IPv4 address. A name, the
// short form 127.1, ::1 and an empty string must all be refused.
const BadInput kBadInputs[] = {
    {"SerialMissingPath",
     [](uint16_t, uint16_t) { return OpenSerialFd("/nonexistent/ttyQS0"); }},
    {"SerialDirectory", [](uint16_t, uint16_t) { return OpenSerialFd("/"); }},
    {"SerialEmptyPath", [](uint16_t, uint16_t) { return OpenSerialFd(""); }},
    {"DialHostName",
     [](uint16_t port, uint16_t) { return DialTcpFd("localhost", port, 0); }},
    {"DialHostNameTimed",
     [](uint16_t port, uint16_t) { return DialTcpFd("localhost", port, 100); }},
    {"DialShortDottedForm",
     [](uint16_t port, uint16_t) { return DialTcpFd("127.1", port, 100); }},
    {"DialIpv6Literal",
     [](uint16_t port, uint16_t) { return DialTcpFd("::1", port, 100); }},
    {"DialEmptyHost",
     [](uint16_t port, uint16_t) { return DialTcpFd("", port, 100); }},
    {"DialNothingListening",
     [](uint16_t port, uint16_t) { return DialTcpFd("127.0.0.1", port, 0); }},
    {"DialNothingListeningTimed",
     [](uint16_t port, uint16_t) {
       return DialTcpFd("127.0.0.1", port, 1000);
     }},
    {"ListenOnBusyPort",
     [](uint16_t, uint16_t busy) { return OpenTcpListenSocket(busy); }},
    {"AcceptOnNonSocket", [](uint16_t, uint16_t) { return AcceptCloexec(-1); }},
};

class BadInputTest : public NoFdLeakTest<::testing::TestWithParam<BadInput>> {};

INSTANTIATE_TEST_SUITE_P(All, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return info.param.name; });

TEST_P(BadInputTest, ReturnsMinusOne) {
  // Both sockets live until the end of the test, so during the call one port stays refused and the
  // other stays taken.
  const UniqueFd closed = LoopbackSocket(/*backlog=*/-1);
  const UniqueFd busy = LoopbackSocket(/*backlog=*/1);
  ASSERT_GE(closed.get(), 0);
  ASSERT_GE(busy.get(), 0);
  const uint16_t closed_port = LocalPort(closed.get());
  const uint16_t busy_port = LocalPort(busy.get());
  EXPECT_EQ(GetParam().call(closed_port, busy_port), -1);
}

TEST_F(LinkTest, SetCurrentThreadNameNamesOnlyTheCallingThread) {
  // Linux keeps 15 characters of a thread name and a closing zero, so the second name is cut after
  // "a_name_longer_t".
  const struct {
    const char* requested;
    const char* kept;
  } kCases[] = {
      {"qs_ep_io", "qs_ep_io"},
      {"a_name_longer_than_fifteen", "a_name_longer_t"},
  };
  char main_name[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, main_name, 0, 0, 0), 0);
  for (const auto& c : kCases) {
    char seen[16] = {};
    // Joined within the same statement, so seen is complete before it is compared and the captured
    // references stay valid.
    std::thread([&] {
      SetCurrentThreadName(c.requested);
      prctl(PR_GET_NAME, seen, 0, 0, 0);
    }).join();
    EXPECT_STREQ(seen, c.kept);
  }
  char main_after[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, main_after, 0, 0, 0), 0);
  EXPECT_STREQ(main_after, main_name);
}

}  // namespace
}  // namespace quelm_schema::transport
