// Closing a link descriptor without waiting for the close.
//
// Closing a tty can block for a long time: a USB gadget serial driver waits
// up to 15 s for its write buffer to drain while the host does not read. The
// endpoint's I/O thread (a reopen) and Stop must not wait on that, so the
// caller discards a terminal's unsent output and unread input (neither
// waits) and hands the descriptor to one process-wide closer thread, which
// discards input once more (a throttled gadget port closed never receives
// again) and closes it. The caller forgets the number at once
// and never uses it again; the number is only reused by the kernel once the
// closer has really closed it.
//
// The closer holds at most kMaxPendingCloses descriptors; a hand-over beyond
// that closes on the caller's thread (a driver that never finishes a close
// is then the one place left to wait). Other descriptors (sockets, pipes)
// never wait on a drain and are closed at once.
#ifndef QUELM_SCHEMA_SRC_TRANSPORT_FD_CLOSER_H_
#define QUELM_SCHEMA_SRC_TRANSPORT_FD_CLOSER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace quelm_schema::transport {

inline constexpr size_t kMaxPendingCloses = 32;

// Turns true once the descriptor it was issued for is closed. Opening the
// same tty again before that would wait in the kernel for the close (the tty
// is locked while its driver drains), so a reopen checks it first.
using CloseTicket = std::shared_ptr<std::atomic<bool>>;

// CloseFd (discard unsent terminal output, close) without the caller waiting
// on a terminal's drain. Does nothing for a negative fd. The caller must not
// use fd afterwards. Returns the close's ticket, or null when fd was closed
// at once (not a terminal, or the closer is full). Any thread.
CloseTicket CloseFdWithoutWaiting(int fd);

// Whether the close behind `ticket` is done, waiting at most `wait` for it
// (a pseudo-terminal's close takes microseconds; a draining gadget's, up to
// 15 s). True for a null ticket.
bool CloseDone(const CloseTicket& ticket, std::chrono::milliseconds wait);

// Waits until every handed-over descriptor is closed or `timeout` passes;
// returns whether none is pending. For tests. Any thread but the closer.
bool WaitForPendingCloses(std::chrono::milliseconds timeout);

// For tests: while one of these lives, the closer starts no close, so what
// is handed over stays pending the way a draining gadget's close does.
class CloserHold {
 public:
  CloserHold();
  ~CloserHold();
  CloserHold(const CloserHold&) = delete;
  CloserHold& operator=(const CloserHold&) = delete;
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_SRC_TRANSPORT_FD_CLOSER_H_
