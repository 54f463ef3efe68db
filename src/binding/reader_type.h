// The Reader type: a DeviceReader as seen from Python, with its exceptions,
// defaults and bounds.
#ifndef CREADER_BINDING_READER_TYPE_H_
#define CREADER_BINDING_READER_TYPE_H_

#include <pybind11/pybind11.h>

namespace creader_binding {

// Adds Reader, DeviceBusyError, NotADeviceError, the Reader's DEFAULT_*
// values, its bounds (MIN_REOPEN_INTERVAL_MS, MAX_COALESCE_US) and
// STATS_KEYS to `m`. Called once at import.
void AddReaderType(pybind11::module_& m);

}  // namespace creader_binding

#endif  // CREADER_BINDING_READER_TYPE_H_
