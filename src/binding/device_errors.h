// The module's OSError subclasses, DeviceBusyError (errno EBUSY, naming
// the process that holds the device) and NotADeviceError (ENOTTY), and the
// one place that raises them for an open a caller must not wait out.
#ifndef CREADER_BINDING_DEVICE_ERRORS_H_
#define CREADER_BINDING_DEVICE_ERRORS_H_

#include <pybind11/pybind11.h>

#include "quelm_schema/transport/device_reader.h"

namespace creader_binding {

// Makes both exception types and adds them to `m`. Called once at import.
void AddDeviceErrors(pybind11::module_& m);

// Raises for an open the caller must not wait out: a device another owner
// holds, or a path that is not a terminal; returns otherwise. REQUIRES: the
// GIL is held.
void RaiseForOpenRefusal(const quelm_schema::transport::DeviceReader& core);

}  // namespace creader_binding

#endif  // CREADER_BINDING_DEVICE_ERRORS_H_
