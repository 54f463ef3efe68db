#include "quelm_schema/transport/serial.h"

#include <utility>

#include "transport/usb_state.h"

namespace quelm_schema::transport {

SerialEndpoint::SerialEndpoint(FdFactory factory, WritePolicy policy,
                               UsbStateFn usb_state)
    : FramedFdEndpoint(std::move(factory), policy, kReopenBackoffNs,
                       kDefaultStallNs, kDefaultDegradeHoldNs),
      usb_state_fn_(std::move(usb_state)) {}

SerialEndpoint::SerialEndpoint(std::string path, WritePolicy policy,
                               UsbStateFn usb_state)
    : SerialEndpoint(MakeFactory(std::move(path)), policy,
                     std::move(usb_state)) {}

SerialEndpoint::SerialEndpoint(int fd, WritePolicy policy)
    : FramedFdEndpoint(fd, policy), watchdog_enabled_(false) {}

SerialEndpoint::~SerialEndpoint() { FramedFdEndpoint::Stop(); }

std::string SerialEndpoint::ReadUsbState() { return ReadUsbStateUnder(""); }

FdFactory SerialEndpoint::MakeFactory(std::string path) {
  return [path = std::move(path)] { return OpenSerialFd(path.c_str()); };
}

void SerialEndpoint::Tick(int64_t now_ns) {
  if (!watchdog_enabled_) {
    FramedFdEndpoint::Tick(now_ns);
    return;
  }
  if (now_ns - last_usb_read_ns_ >= kUsbStatePollNs) {
    last_usb_read_ns_ = now_ns;
    last_usb_state_ = usb_state_fn_ ? usb_state_fn_() : std::string();
  }
  const SerialWatchdog::Action action =
      watchdog_.tick(last_usb_state_, outbox_pending(), accepted_total(),
                     link_up_unlocked(), now_ns / 1000000);
  if (action == SerialWatchdog::Action::None) return;
  MarkLinkDead();
  Reopen();
  watchdog_.on_reopen_result(link_up_unlocked());
}

}  // namespace quelm_schema::transport
