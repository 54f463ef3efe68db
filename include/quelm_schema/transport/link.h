// Descriptor utilities: the thin layer between the transport and the Linux
// descriptor calls.
//
// Conventions shared by every function here:
//  * A function that yields a descriptor returns it, or -1 on any failure. It
//    never throws and never logs; errno is whatever the failing call left.
//    A failing function leaves no descriptor of its own open.
//  * Every descriptor created here is close-on-exec and numbered 3 or above,
//    even in a process that has closed standard input, output or error, so a
//    link can never stand in for them (and receive diagnostic lines). The
//    functions that open
//    a link (OpenSerialFd, DialTcpFd, MakeFdPair) return non-blocking
//    descriptors; the listening socket and accepted sockets stay blocking.
//  * WriteSome and ReadSome return a byte count: > 0 on progress, 0 when the
//    descriptor would block, -1 on any other error (ReadSome: also at end of
//    stream). Callers treat -1 as a dead link.
//  * The caller owns every returned descriptor and releases it with CloseFd.
//
// Thread safety: every function is reentrant and works only on the
// descriptor it is given; no state is kept between calls.
#ifndef QUELM_SCHEMA_TRANSPORT_LINK_H_
#define QUELM_SCHEMA_TRANSPORT_LINK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace quelm_schema::transport {

// Opens a fresh link descriptor for an endpoint: returns a descriptor that
// the caller then owns, or -1 when no link can be opened right now.
using FdFactory = std::function<int()>;

// Sets O_NONBLOCK on fd. False if reading or setting the status flags fails.
bool SetNonblocking(int fd);

// How a descriptor is written without raising SIGPIPE. It depends only on
// the kind of file, so a writer decides it once per descriptor
// (WriteMethodFor) and each write is then one system call, but for a pipe.
enum class WriteMethod {
  // A socket: `send` with MSG_NOSIGNAL.
  Send,
  // A file whose writes never raise SIGPIPE (a terminal, any other
  // character device, a regular file): plain `write`.
  Write,
  // A pipe or FIFO, whose write raises SIGPIPE once the reader has gone,
  // or a descriptor fstat cannot tell: `write` with SIGPIPE blocked on the
  // calling thread around it, and the SIGPIPE it raised taken back, so the
  // process's disposition of SIGPIPE is never relied on nor changed.
  WriteMaskingSigpipe,
};

// The write method for fd, from one fstat.
WriteMethod WriteMethodFor(int fd);

// One write attempt that never raises SIGPIPE, by `method`, which must be
// WriteMethodFor(fd) or WriteMaskingSigpipe (which suits any descriptor).
// Retries only on EINTR. Returns the bytes accepted (0 for an empty
// request), 0 if the descriptor would block, -1 on any other error (EPIPE
// included).
// REQUIRES: data points to len readable bytes (may be null if len == 0).
long WriteSome(int fd, const uint8_t* data, size_t len, WriteMethod method);
// The same with the method decided for this one call (WriteMethodFor).
long WriteSome(int fd, const uint8_t* data, size_t len);

// One read attempt, retried only on EINTR. Returns the bytes read, 0 if the
// descriptor would block, -1 at end of stream, on a zero-sized request (the
// two cannot be told apart) and on any other error.
// REQUIRES: buf points to max_bytes writable bytes.
long ReadSome(int fd, uint8_t* buf, size_t max_bytes);

// DiscardTerminalIo, then closes fd. Does nothing for a negative fd. The
// caller must not use fd afterwards, whatever the outcome.
void CloseFd(int fd);

// For a terminal about to be closed: discards its unread input (so the
// driver is not left throttled) and, if the driver still holds unsent
// output, that output too (so a stalled tty cannot keep the close waiting).
// Output the driver reports as sent is left alone: a pseudo-terminal hands
// what is written straight to its other side, where discarding it would
// take bytes from the peer that the peer has not read yet. Neither step
// waits. Does nothing for a descriptor that is not a terminal.
void DiscardTerminalIo(int fd);

// Bytes written to the terminal fd that its driver holds and has not sent
// yet (TIOCOUTQ), or -1 when fd is not a terminal or the driver cannot tell.
long TerminalUnsentBytes(int fd);

// Whether fd is the slave side of a pseudo-terminal, which never holds
// output of its own (TerminalUnsentBytes is always 0 there).
bool IsPseudoTerminal(int fd);

// Puts the terminal fd into raw mode exactly as cfmakeraw defines it, at
// once (TCSANOW). Line speed and the other control flags are kept. Does
// nothing if fd is not a terminal; failures are ignored.
void SetRawMode(int fd);

// How OpenSerialFd shares the tty with other openers.
enum class TtyAccess {
  // Like any program that opens a tty: others may open it too, and the
  // bytes arriving are then split between the readers.
  Shared,
  // One owner: an exclusive, non-blocking flock(2) on the tty, the lock
  // that cooperating serial tools take, plus TIOCEXCL, which makes the
  // kernel refuse further opens (except to a privileged process, which
  // the flock still stops if it cooperates). A tty whose lock is held
  // fails with errno EBUSY. Both go with the descriptor's close.
  Exclusive,
};

// Opens the tty at `path` read-write, without making it the controlling
// terminal, in raw mode, non-blocking and close-on-exec. Returns -1 if the
// path cannot be opened (missing, a directory, no permission), is not a
// terminal (a regular file, /dev/null, a FIFO: errno ENOTTY) or, with
// TtyAccess::Exclusive, is held by another owner (EBUSY); such a descriptor
// is closed before anything is written to it.
// Never waits for a modem carrier: see the source.
int OpenSerialFd(const char* path, TtyAccess access = TtyAccess::Shared);

// Returns `fd` itself when it is above 2 (or negative). Otherwise returns a
// close-on-exec duplicate numbered 3 or above and closes `fd`; -1 if no
// duplicate can be made (then `fd` is closed too).
int MoveAboveStandardStreams(int fd);

// Connects a TCP socket to `host`:`port`. `host` must be an IPv4 dotted-quad
// literal; names are not resolved and fail with -1. With timeout_ms > 0 the
// connect waits at most that many milliseconds; with timeout_ms <= 0 it
// blocks for as long as the kernel's connect does. On success the socket has
// TCP_NODELAY and SO_KEEPALIVE set and is non-blocking.
int DialTcpFd(const char* host, uint16_t port, int timeout_ms);

// A connected pair of local (AF_UNIX) stream sockets, both non-blocking.
// Returns {-1, -1} if the pair cannot be created.
std::pair<int, int> MakeFdPair();

// A blocking IPv4 TCP socket listening on all local addresses at `port`
// (0 lets the kernel pick one; read it back with getsockname), with
// SO_REUSEADDR set and a backlog of 4.
int OpenTcpListenSocket(uint16_t port);

// Accepts one connection from listen_fd, discarding the peer address. The
// new descriptor is blocking: whoever adopts it makes it non-blocking.
// Blocks until a connection arrives unless listen_fd is non-blocking.
int AcceptCloexec(int listen_fd);

// Names the calling thread (the kernel keeps the first 15 characters).
// Failures are ignored.
void SetCurrentThreadName(const char* name);

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_LINK_H_
