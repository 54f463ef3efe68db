#include "device_errors.h"

#include <Python.h>

#include <errno.h>
#include <unistd.h>

#include <string>

#include "quelm_schema/transport/device_holder.h"

namespace creader_binding {

namespace py = pybind11;
using quelm_schema::transport::DeviceReader;

namespace {

// The module's OSError subclasses: the device is held by another owner
// (errno EBUSY), or the path names something that is not a terminal
// (ENOTTY). Made at import, kept for the life of the process.
PyObject* g_device_busy_error = nullptr;
PyObject* g_not_a_device_error = nullptr;

// Sets `type`(err, text, path) as the Python error and returns the
// exception to throw. REQUIRES: the GIL is held.
py::error_already_set DeviceError(PyObject* type, int err,
                                  const std::string& text,
                                  const std::string& path) {
  py::object path_obj = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(),
                                       static_cast<Py_ssize_t>(path.size())));
  if (!path_obj) throw py::error_already_set();
  PyObject* exc =
      PyObject_CallFunction(type, "isO", err, text.c_str(), path_obj.ptr());
  if (exc == nullptr) throw py::error_already_set();
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
  return py::error_already_set();
}

}  // namespace

void RaiseForOpenRefusal(const DeviceReader& core) {
  const std::string& path = core.path();
  switch (core.open_refusal()) {
    case DeviceReader::OpenRefusal::Busy: {
      const pid_t holder =
          quelm_schema::transport::DeviceHolderPid(path.c_str());
      std::string text = "device is busy";
      if (holder <= 0) {
        text += ": another program holds it";
      } else if (holder == getpid()) {
        text += ": held by this process (pid " + std::to_string(holder) + ")";
      } else {
        text += ": held by process " + std::to_string(holder);
      }
      throw DeviceError(g_device_busy_error, EBUSY, text, path);
    }
    case DeviceReader::OpenRefusal::NotADevice:
      throw DeviceError(g_not_a_device_error, ENOTTY, "not a terminal", path);
    case DeviceReader::OpenRefusal::None:
      return;
  }
}

void AddDeviceErrors(py::module_& m) {
  g_device_busy_error = PyErr_NewExceptionWithDoc(
      "_creader.DeviceBusyError",
      "The device is held by another owner (errno EBUSY); the message names "
      "the holding process where /proc shows it.",
      PyExc_OSError, nullptr);
  g_not_a_device_error = PyErr_NewExceptionWithDoc(
      "_creader.NotADeviceError",
      "The path is missing or is not a terminal device.", PyExc_OSError,
      nullptr);
  if (g_device_busy_error == nullptr || g_not_a_device_error == nullptr) {
    throw py::error_already_set();
  }
  // Kept for the life of the process, like the Frame type.
  m.add_object("DeviceBusyError", py::reinterpret_borrow<py::object>(g_device_busy_error));
  m.add_object("NotADeviceError", py::reinterpret_borrow<py::object>(g_not_a_device_error));
}

}  // namespace creader_binding
