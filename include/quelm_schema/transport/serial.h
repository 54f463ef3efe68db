// SerialEndpoint: a framed endpoint on a USB CDC-ACM tty, given by its path,
// that reopens the tty by the serial watchdog's rules.
//
// It is a FramedFdEndpoint put together from a factory that opens the tty in
// raw, non-blocking mode, a reader of the USB device controller's state in
// sysfs, and a reopen policy that asks the watchdog whether to close and
// reopen the tty
// (about an open tty once per USB state read, every 200 ms; about a closed
// one on every loop pass): when the host enumerates the device again (edge), when a
// proven reader stops draining (stall), and, with a growing pause, while the
// tty is closed (retry).
//
// A stall reopen closes the tty and discards what is queued for it. The new
// descriptor is opened once the old one's close is done (a gadget's close
// can wait for the host to drain), at the first pass after it, not at the
// watchdog's next decision. The watchdog only hears of waiting output
// while the endpoint itself judges the link stalled (nothing accepted for
// its stall threshold, kDefaultStallNs, 3 s, unless the options say
// otherwise): a host reader that pauses for less is slow, not gone, and
// keeps its tty.
//
// Threads: everything added here (the policy, the state reader, the
// watchdog) runs on the I/O thread. The factory runs once on the
// constructing thread, then only on the I/O thread. Start, Send, Stop and
// the rest are the base's.
//
// Ownership: all the state added here lives in the policy, which the base
// owns and destroys after joining its thread; the class has no state the
// I/O thread uses and overrides nothing, so it has no destructor of its own
// (the base's stops the thread). It stays a FramedFdEndpoint so that it can
// be held as one.
#ifndef QUELM_SCHEMA_TRANSPORT_SERIAL_H_
#define QUELM_SCHEMA_TRANSPORT_SERIAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quelm_schema/transport/framed_fd.h"
#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/serial_watchdog.h"
#include "quelm_schema/transport/write_policy.h"

namespace quelm_schema::transport {

class SerialEndpoint : public FramedFdEndpoint {
 public:
  // Returns the current USB device-controller state ("CONFIGURED", ...), or
  // the empty string when it cannot be read. Called on the I/O thread.
  using UsbStateFn = std::function<std::string()>;

  // Opens the descriptor through `factory` at once (on this thread); a failed
  // open leaves the link down for the watchdog to retry. `usb_state` may be
  // empty: then no edges or stalls are seen, only a closed tty is reopened.
  // `reopen_interval_ms` is the watchdog's least time between reopen
  // decisions (at least SerialWatchdog::kMinBaseRetryMs); `options` are the
  // endpoint's (FramedFdOptions).
  SerialEndpoint(FdFactory factory, WritePolicy policy, UsbStateFn usb_state,
                 int64_t reopen_interval_ms =
                     SerialWatchdog::kDefaultBaseRetryMs,
                 Options options = {});
  // The same with a factory that opens `path` with OpenSerialFd, by default
  // as the tty's one owner (TtyAccess::Exclusive): a tty another owner
  // holds is not opened (errno EBUSY) and is retried as any failed open.
  explicit SerialEndpoint(std::string path, WritePolicy policy,
                          UsbStateFn usb_state,
                          int64_t reopen_interval_ms =
                              SerialWatchdog::kDefaultBaseRetryMs,
                          Options options = {},
                          TtyAccess access = TtyAccess::Exclusive);
  // A descriptor opened by the caller. There is nothing to reopen it with, so
  // the watchdog is off and the link is fixed, as in the base class.
  explicit SerialEndpoint(int fd, WritePolicy policy);

  // The default state reader: "/sys/class/android_usb/android0/state" if it
  // yields anything, else the first device controller under
  // "/sys/class/udc" (directory order) whose state file does. Trailing line
  // feeds and spaces are removed and ASCII letters upper-cased; at most 63
  // bytes of each file are read. Keeps no state; any thread.
  static std::string ReadUsbState();

  // Writes one diagnostic line about the last failed open of the path
  // (last_open_errno), unless the device is merely absent (ENOENT, ENODEV,
  // ENXIO: it may appear later) or the same failure was the last one
  // reported; an open that succeeds resets that. The line names the path
  // and the reason, and for a busy tty the process that holds it. Called
  // by the reopens of the loop, and by an owner after the opens it makes
  // on its own thread (construction, Start) when it raises nothing for
  // them. Any thread.
  void ReportOpenFailure();
  // The one line ReportOpenFailure writes for `path` and `err`.
  static std::string OpenFailureLine(const std::string& path, int err);

 private:
  // The watchdog's reopen policy (serial.cc).
  class WatchdogReopen;

  SerialEndpoint(FdFactory factory, WritePolicy policy,
                 std::unique_ptr<WatchdogReopen> reopen, Options options);
  static FdFactory MakeFactory(std::string path, TtyAccess access);
  // Null on a caller's descriptor (a fixed link).
  WatchdogReopen* watchdog_reopen() const;
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_SERIAL_H_
