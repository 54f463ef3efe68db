#include "quelm_schema/transport/serial.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <utility>

#include "quelm_schema/transport/device_holder.h"
#include "transport/diagnostics.h"
#include "transport/usb_state.h"

namespace quelm_schema::transport {

// Reads the USB state at most every kUsbStatePollNs, asks the watchdog and
// acts on its decision: MarkLinkDead (only if the tty is open, so output
// queued while it is closed waits for the reopen), Reopen,
// on_reopen_result. When the old tty's close is still running, the reopen
// and its report wait for it; the watchdog is not asked meanwhile.
// Tick runs on the I/O thread; ReportOpenFailure on any thread.
class SerialEndpoint::WatchdogReopen final : public ReopenPolicy {
 public:
  WatchdogReopen(int64_t reopen_interval_ms, UsbStateFn usb_state,
                 std::string path)
      : watchdog_(reopen_interval_ms),
        usb_state_fn_(std::move(usb_state)),
        path_(std::move(path)) {}

  void Tick(int64_t now_ns, LinkControl& link) override;
  void ReportOpenFailure(int err);

 private:
  static constexpr int64_t kUsbStatePollNs = 200000000;  // 200 ms

  // Carries out the reopen of a decision and reports it to the watchdog.
  void FinishReopen(LinkControl& link);

  SerialWatchdog watchdog_;
  const UsbStateFn usb_state_fn_;
  // The tty's path, empty with a caller's factory.
  const std::string path_;
  int64_t last_usb_read_ns_ = -kUsbStatePollNs;  // the first Tick reads at once
  std::string last_usb_state_;
  bool reopen_owed_ = false;  // a decision waits for the old tty's close
  // The errno ReportOpenFailure last wrote a line for, 0 for none.
  std::atomic<int> reported_open_errno_{0};
};

void SerialEndpoint::WatchdogReopen::ReportOpenFailure(int err) {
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

void SerialEndpoint::WatchdogReopen::Tick(int64_t now_ns, LinkControl& link) {
  const bool read_due = now_ns - last_usb_read_ns_ >= kUsbStatePollNs;
  if (read_due) {
    last_usb_read_ns_ = now_ns;
    last_usb_state_ = usb_state_fn_ ? usb_state_fn_() : std::string();
  }
  // The old tty is still closing (a gadget drains for up to 15 s): opening
  // it now would wait in the kernel. A decision already taken is carried
  // out, and the watchdog asked again, once the close is done.
  if (!link.link_up() && !link.PreviousCloseDone(0)) return;
  if (reopen_owed_) {
    FinishReopen(link);
    return;
  }
  // The watchdog counts passes towards a stall, and every Send wakes the
  // loop for a pass: a burst of sends into a momentarily full tty would
  // look like a reader that stopped draining and cost a reopen that
  // discards the queued output. So an open tty is judged once per state
  // read (three stuck passes then mean 600 ms without progress); edges
  // only show up on a fresh read anyway. A closed tty is asked about on
  // every pass, so a reopen is never delayed.
  if (!read_due && link.link_up()) return;
  // Output is shown to the watchdog only while the endpoint judges the link
  // stalled (see the header).
  const SerialWatchdog::Action action = watchdog_.tick(
      last_usb_state_, link.stalled() ? link.outbox_pending() : 0,
      link.accepted_total(), link.link_up(), now_ns / 1000000);
  if (action == SerialWatchdog::Action::None) return;
  // A retry finds the tty closed: what was queued meanwhile is kept for the
  // new descriptor (it still obeys the outboxes' bounds and ages).
  if (link.link_up()) link.MarkLinkDead();
  // The watchdog hears the outcome only after the attempt, so no tick comes
  // between a decision and its reopen however long the close takes.
  reopen_owed_ = true;
  if (link.PreviousCloseDone(kCloseGraceMs)) FinishReopen(link);
}

void SerialEndpoint::WatchdogReopen::FinishReopen(LinkControl& link) {
  reopen_owed_ = false;
  // A restart may have opened the tty meanwhile.
  if (!link.link_up()) {
    link.Reopen();
    ReportOpenFailure(link.last_open_errno());
  }
  watchdog_.on_reopen_result(link.link_up());
}

SerialEndpoint::SerialEndpoint(FdFactory factory, WritePolicy policy,
                               std::unique_ptr<WatchdogReopen> reopen,
                               Options options)
    : FramedFdEndpoint(std::move(factory), policy, std::move(reopen),
                       options) {}

SerialEndpoint::SerialEndpoint(FdFactory factory, WritePolicy policy,
                               UsbStateFn usb_state,
                               int64_t reopen_interval_ms, Options options)
    : SerialEndpoint(std::move(factory), policy,
                     std::make_unique<WatchdogReopen>(
                         reopen_interval_ms, std::move(usb_state), ""),
                     options) {}

SerialEndpoint::SerialEndpoint(std::string path, WritePolicy policy,
                               UsbStateFn usb_state,
                               int64_t reopen_interval_ms, Options options,
                               TtyAccess access)
    : SerialEndpoint(MakeFactory(path, access), policy,
                     std::make_unique<WatchdogReopen>(
                         reopen_interval_ms, std::move(usb_state), path),
                     options) {}

SerialEndpoint::SerialEndpoint(int fd, WritePolicy policy)
    : FramedFdEndpoint(fd, policy) {}

std::string SerialEndpoint::ReadUsbState() { return ReadUsbStateUnder(""); }

FdFactory SerialEndpoint::MakeFactory(std::string path, TtyAccess access) {
  return [path = std::move(path), access] {
    return OpenSerialFd(path.c_str(), access);
  };
}

SerialEndpoint::WatchdogReopen* SerialEndpoint::watchdog_reopen() const {
  // Every policy this class gives its base is a WatchdogReopen.
  return static_cast<WatchdogReopen*>(reopen_policy());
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
  if (WatchdogReopen* reopen = watchdog_reopen()) {
    reopen->ReportOpenFailure(last_open_errno());
  }
}

}  // namespace quelm_schema::transport
