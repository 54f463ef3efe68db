// The Frame type: one decoded message as a Python object, and the moves of
// messages into Frames and back.
#ifndef CREADER_BINDING_FRAME_TYPE_H_
#define CREADER_BINDING_FRAME_TYPE_H_

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "bound_methods.h"
#include "quelm_schema/wire/message.h"
#include "quelm_schema/wire/time.h"

namespace creader_binding {

namespace py = pybind11;
using quelm_schema::wire::Message;

// One decoded message as seen from Python. Immutable once created.
struct Frame {
  Message msg;

  uint32_t stream_id() const { return msg.stream_id; }
  uint32_t seq() const { return msg.seq; }
  int64_t ts_ns() const { return quelm_schema::TimestampNs(msg.timestamp); }
};

// A new Frame holding `msg`, or null with a Python error set.
// REQUIRES: the GIL is held.
PyObject* NewFrame(Message&& msg);

// The Frame inside `self`, or null with a TypeError set when `self` is not
// a Frame.
Frame* MutableFrameOf(PyObject* self);

// Makes the Frame type and adds it to `m`. Called once at import.
void AddFrameType(py::module_& m);

// Frees the Frame memory kept for reuse and keeps no more; called as the
// interpreter starts finalizing, while its allocator still stands.
void CloseFrameMemory();

// Moves each message into a new Python Frame. REQUIRES: the GIL is held.
py::list FramesToList(std::vector<Message>&& messages);

// The inverse, for Frames that FramesToList made and nobody else has seen:
// moves each message back out. REQUIRES: the GIL is held.
std::vector<Message> ListToMessages(const py::list& frames);

// Frame is no pybind11 class: its objects are checked by type alone.
template <>
Frame& Constructed<Frame>(py::handle self);

}  // namespace creader_binding

// py::cast of a Frame (poll_into) makes the plain object above.
namespace pybind11::detail {
template <>
struct type_caster<creader_binding::Frame> {
  static constexpr auto name = const_name("Frame");
  static handle cast(creader_binding::Frame&& src,
                     return_value_policy /*policy*/, handle /*parent*/) {
    PyObject* obj = creader_binding::NewFrame(std::move(src.msg));
    if (obj == nullptr) throw error_already_set();
    return obj;
  }
};
}  // namespace pybind11::detail

#endif  // CREADER_BINDING_FRAME_TYPE_H_
