// The _creader extension module: Frame, FrameArrays, deframe and Reader.
//
// The binding only translates: argument conversion, GIL scopes and Python
// names. Frames copy no payload bytes on the way to Python: each decoded
// Message is moved into a Frame, whose buffer is the payload's bytes, kept
// alive by the payload's owner for as long as the Frame lives. FrameArrays
// copy each batch once, without the GIL, into one block of arrays.
//
// One file per job: arguments (conversions), gil (GIL and main thread),
// frame_type (Frame), frame_arrays (FrameArrays), reader_type (Reader),
// reader_stats (Reader.stats and its keys), device_errors (DeviceBusyError,
// NotADeviceError), codec_functions (deframe, encode), and this file, which
// puts them together.
#include <Python.h>

#include <pybind11/pybind11.h>

#include "codec_functions.h"
#include "frame_arrays.h"
#include "frame_type.h"
#include "gil.h"
#include "reader_type.h"

namespace py = pybind11;

#if PY_VERSION_HEX < 0x030C0000
// Before 3.12 the interpreter cannot refuse a module in a subinterpreter by
// itself, and pybind11's init waits there for the main interpreter's GIL for
// ever: the real entry point below refuses first, and pybind11's is renamed.
#define PyInit__creader CreaderInitWithPybind11
#endif
PYBIND11_MODULE(_creader, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for quelm_schema.";
  creader_binding::WatchMainThread();

  creader_binding::AddFrameType(m);
  // The Frame memory kept for reuse goes back while the allocator stands.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { creader_binding::CloseFrameMemory(); }));

  creader_binding::AddFrameArraysType(m);
  creader_binding::AddReaderType(m);
  creader_binding::AddCodecFunctions(m);
}

#if PY_VERSION_HEX < 0x030C0000
#undef PyInit__creader
extern "C" PYBIND11_EXPORT PyObject* PyInit__creader() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "module _creader does not support loading in "
                    "subinterpreters");
    return nullptr;
  }
  return CreaderInitWithPybind11();
}
#endif
