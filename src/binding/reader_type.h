// The Reader type: a DeviceReader as seen from Python, with its exceptions
// and defaults.
#ifndef CREADER_BINDING_READER_TYPE_H_
#define CREADER_BINDING_READER_TYPE_H_

#include <pybind11/pybind11.h>

namespace creader_binding {

// Adds Reader, DeviceBusyError, NotADeviceError and the Reader's DEFAULT_*
// values to `m`. Called once at import.
void AddReaderType(pybind11::module_& m);

}  // namespace creader_binding

#endif  // CREADER_BINDING_READER_TYPE_H_
