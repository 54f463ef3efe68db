#include "quelm_schema/transport/serial.h"

#include <errno.h>
#include <string.h>

#include <utility>

#include "quelm_schema/transport/device_holder.h"
#include "transport/diagnostics.h"
#include "transport/usb_state.h"

namespace quelm_schema::transport {

SerialEndpoint::SerialEndpoint(FdFactory factory, WritePolicy policy,
                               UsbStateFn usb_state,
                               int64_t reopen_interval_ms,
                               size_t max_frame_bytes)
    : FramedFdEndpoint(std::move(factory), policy, kReopenBackoffNs,
                       kDefaultStallNs, kDefaultDegradeHoldNs,
                       max_frame_bytes),
      watchdog_(reopen_interval_ms),
      usb_state_fn_(std::move(usb_state)) {}

SerialEndpoint::SerialEndpoint(std::string path, WritePolicy policy,
                               UsbStateFn usb_state,
                               int64_t reopen_interval_ms,
                               size_t max_frame_bytes, TtyAccess access)
    : FramedFdEndpoint(MakeFactory(path, access), policy, kReopenBackoffNs,
                       kDefaultStallNs, kDefaultDegradeHoldNs,
                       max_frame_bytes),
      watchdog_(reopen_interval_ms),
      usb_state_fn_(std::move(usb_state)),
      path_(std::move(path)) {}

SerialEndpoint::SerialEndpoint(int fd, WritePolicy policy)
    : FramedFdEndpoint(fd, policy), watchdog_enabled_(false) {}

SerialEndpoint::~SerialEndpoint() { FramedFdEndpoint::Stop(); }

std::string SerialEndpoint::ReadUsbState() { return ReadUsbStateUnder(""); }

FdFactory SerialEndpoint::MakeFactory(std::string path, TtyAccess access) {
  return [path = std::move(path), access] {
    return OpenSerialFd(path.c_str(), access);
  };
}

std::string SerialEndpoint::OpenFailureLine(const std::string& path,
                                            int err) {
  std::string line = "quelm-schema: cannot open " + path + ": ";
  char buf[128];
  line += strerror_r(err, buf, sizeof(buf));
  if (err == EBUSY) {
    const pid_t holder = DeviceHolderPid(path.c_str());
    if (holder > 0) line += " (held by process " + std::to_string(holder) + ")";
  }
  return line + "\n";
}

void SerialEndpoint::ReportOpenFailure() {
  const int err = last_open_errno();
  if (err == 0) {
    reported_open_errno_.store(0, std::memory_order_relaxed);
    return;
  }
  if (path_.empty() || err == ENOENT || err == ENODEV || err == ENXIO) return;
  if (reported_open_errno_.exchange(err, std::memory_order_relaxed) == err) {
    return;
  }
  WriteDiagnosticLine(OpenFailureLine(path_, err));
}

void SerialEndpoint::Tick(int64_t now_ns) {
  if (!watchdog_enabled_) {
    FramedFdEndpoint::Tick(now_ns);
    return;
  }
  const bool read_due = now_ns - last_usb_read_ns_ >= kUsbStatePollNs;
  if (read_due) {
    last_usb_read_ns_ = now_ns;
    last_usb_state_ = usb_state_fn_ ? usb_state_fn_() : std::string();
  }
  // The old tty is still closing (a gadget drains for up to 15 s): opening
  // it now would wait in the kernel. A decision already taken is carried
  // out, and the watchdog asked again, once the close is done.
  if (!link_up_unlocked() && !PreviousCloseDone(0)) return;
  if (reopen_owed_) {
    FinishReopen();
    return;
  }
  // The watchdog counts passes towards a stall, and every Send wakes the
  // loop for a pass: a burst of sends into a momentarily full tty would
  // look like a reader that stopped draining and cost a reopen that
  // discards the queued output. So an open tty is judged once per state
  // read (three stuck passes then mean 600 ms without progress); edges
  // only show up on a fresh read anyway. A closed tty is asked about on
  // every pass, so a reopen is never delayed.
  if (!read_due && link_up_unlocked()) return;
  // Output is shown to the watchdog only while the endpoint judges the link
  // stalled (see the header).
  const SerialWatchdog::Action action = watchdog_.tick(
      last_usb_state_, Stalled() ? outbox_pending() : 0, accepted_total(),
      link_up_unlocked(), now_ns / 1000000);
  if (action == SerialWatchdog::Action::None) return;
  // A retry finds the tty closed: what was queued meanwhile is kept for the
  // new descriptor (it still obeys the outboxes' bounds and ages).
  if (link_up_unlocked()) MarkLinkDead();
  // The watchdog hears the outcome only after the attempt, so no tick comes
  // between a decision and its reopen however long the close takes.
  reopen_owed_ = true;
  if (PreviousCloseDone(kCloseGraceMs)) FinishReopen();
}

void SerialEndpoint::FinishReopen() {
  reopen_owed_ = false;
  // A restart may have opened the tty meanwhile.
  if (!link_up_unlocked()) {
    Reopen();
    ReportOpenFailure();
  }
  watchdog_.on_reopen_result(link_up_unlocked());
}

}  // namespace quelm_schema::transport
