/*
 * Turns Python arguments into native integers and byte views, checking them before anything is
 * written out. The integer path goes through __index__ and compares the result with the caller's
 * bounds; the byte path points into storage that the Python object owns. On refusal the outputs
 * stay untouched, and `what` decides whether an error is left pending or cleared. Both functions
 * call the Python API throughout, so the GIL must be held.
 */
#include "arguments.h"

#include <string>

namespace creader_binding {

bool IndexInRange(PyObject* obj, const char* what, long long lo,
                  unsigned long long hi, long long* signed_out,
                  unsigned long long* unsigned_out) {
  // A bool is an int to Python, but True as a depth or a seq is surely a
  // mistake: refused, as the package's own checks refuse it.
  const bool integer = PyIndex_Check(obj) && !PyBool_Check(obj);
  if (integer) {
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) {
      // Whatever __index__ raised is dropped; a caller that gave a name gets a TypeError instead.
      PyErr_Clear();
      if (what != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", what,
                     Py_TYPE(obj)->tp_name);
      }
      return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    unsigned long long u = 0;
    bool ok = false;
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (overflow == 0) {
      // A negative v is checked against lo alone, since the cast would turn -1 into the largest
      // unsigned value. With lo 0 and hi 255, 300 fails at hi and -1 fails at lo.
      ok = v >= lo && (v < 0 || static_cast<unsigned long long>(v) <= hi);
      u = static_cast<unsigned long long>(v);
    } else if (overflow > 0 && lo >= 0) {
      // Reached by values above the long long range, such as 2^63 for a uint64_t. Here v is -1, so
      // only unsigned_out carries the number.
      u = PyLong_AsUnsignedLongLong(index);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
      } else {
        ok = u <= hi;
      }
    }
    Py_DECREF(index);
    if (ok) {
      if (signed_out != nullptr) *signed_out = v;
      if (unsigned_out != nullptr) *unsigned_out = u;
      return true;
    }
  }
  if (what == nullptr) return false;
  if (integer) {
    PyErr_Format(PyExc_TypeError, "%s must be an int from %lld to %llu, got %R",
                 what, lo, hi, obj);
  } else {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", what,
                 Py_TYPE(obj)->tp_name);
  }
  return false;
}

bool ByteView(PyObject* obj, const char* what, std::string_view* out) {
  if (PyBytes_Check(obj)) {
    *out = std::string_view(PyBytes_AS_STRING(obj),
                            static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
  // The view borrows the bytearray's buffer, which a resize can move: use or copy it before Python
  // code can change the object.
  if (PyByteArray_Check(obj)) {
    *out = std::string_view(PyByteArray_AS_STRING(obj),
                            static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
    return true;
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 != nullptr) {
      *out = std::string_view(utf8, static_cast<size_t>(size));
      return true;
    }
    // A str that has no UTF-8 form (a lone surrogate): the codec's own
    // error, with the argument named in its reason.
    if (what == nullptr) {
      PyErr_Clear();
      return false;
    }
    // Other failures, such as MemoryError, reach the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    const bool located = value != nullptr &&
                         PyUnicodeEncodeError_GetStart(value, &start) == 0 &&
                         PyUnicodeEncodeError_GetEnd(value, &end) == 0;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    if (!located) {
      PyErr_Clear();
      // Without usable positions the error spans the whole string.
      start = 0;
      end = PyUnicode_GetLength(obj);
    }
    PyObject* exc = PyObject_CallFunction(
        PyExc_UnicodeEncodeError, "sOnns", "utf-8", obj, start, end,
        (std::string(what) + " must be encodable as UTF-8").c_str());
    if (exc != nullptr) {
      PyErr_SetObject(PyExc_UnicodeEncodeError, exc);
      Py_DECREF(exc);
    }
    return false;
  }
  if (what != nullptr) {
    PyErr_Format(PyExc_TypeError,
                 "%s must be bytes, bytearray or str, not %.200s", what,
                 Py_TYPE(obj)->tp_name);
  }
  return false;
}

}  // namespace creader_binding
