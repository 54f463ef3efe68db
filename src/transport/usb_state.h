// Reads the USB device controller's state from sysfs.
//
// The state is what the gadget side reports about its host ("CONFIGURED",
// "SUSPENDED", "NOT ATTACHED", ...). The serial endpoint's watchdog compares
// it with "CONFIGURED" to notice that the host enumerated the device again.
//
// Internal: the public reader on the serial endpoint calls this with an empty
// root; tests point it at a fake tree in a temporary folder.
//
// Thread safety: keeps no state; any thread may call it at any time.
#ifndef QUELM_SCHEMA_TRANSPORT_USB_STATE_H_
#define QUELM_SCHEMA_TRANSPORT_USB_STATE_H_

#include <string>

namespace quelm_schema::transport {

// Returns the state under `root` (prefixed verbatim to every path; "" for the
// real /sys):
//   1. root + "/sys/class/android_usb/android0/state", if it reads non-empty;
//   2. otherwise root + "/sys/class/udc/<name>/state" for each entry of
//      root + "/sys/class/udc" in directory order, skipping names that begin
//      with '.', stopping at the first that reads non-empty. The path is
//      formatted into a 300-byte buffer; a longer one is cut to fit.
// Each file contributes at most its first 63 bytes, with trailing '\n' and
// ' ' removed (no other characters) and a-z upper-cased; other bytes,
// including NUL, are kept as read. A missing or unreadable file or folder
// reads as "". Opens nothing it does not close before returning; every
// descriptor is close-on-exec meanwhile.
std::string ReadUsbStateUnder(const std::string& root);

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_USB_STATE_H_
