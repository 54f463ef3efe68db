#include "frame_type.h"

#include <new>

namespace creader_binding {

namespace {


// Frame is a plain CPython type, not a pybind11 class: creating one is a
// small-object allocation and a move of the message, with none of
// pybind11's type lookup, separately allocated holder and instance registry,
// which cost more than the interpreter's own work per frame. Its properties
// and buffer are plain slots for the same reason. The type is final and
// cannot be instantiated from Python, so an object of exactly this type
// always holds a Frame.
struct FrameObject {
  PyObject_HEAD
  Frame frame;
};

PyTypeObject* g_frame_type = nullptr;

// The memory of Frames freed lately, for the next ones: a poll loop drops
// one batch of Frames and asks for the next at once, and taking their
// memory from here skips the interpreter's allocator both ways. Guarded by
// the GIL. Emptied and closed when the interpreter starts finalizing, so
// that nothing is kept past the allocator's own end. Left out under
// AddressSanitizer, which must see every Frame freed.
class FrameMemory {
 public:
  void* Take() {
    return count_ != 0 ? slots_[--count_] : PyObject_Malloc(sizeof(FrameObject));
  }
  void Give(void* mem) {
    if (open_ && count_ < kSlots) {
      slots_[count_++] = mem;
    } else {
      PyObject_Free(mem);
    }
  }
  void Close() {
    open_ = false;
    while (count_ != 0) PyObject_Free(slots_[--count_]);
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr size_t kSlots = 0;
#else
  static constexpr size_t kSlots = 1024;  // a few poll batches' worth
#endif
  void* slots_[kSlots == 0 ? 1 : kSlots];
  size_t count_ = 0;
  bool open_ = true;
};
FrameMemory g_frame_memory;

}  // namespace

// A new Frame holding `msg`, or null with a Python error set.
// REQUIRES: the GIL is held.
PyObject* NewFrame(Message&& msg) {
  void* mem = g_frame_memory.Take();
  if (mem == nullptr) return PyErr_NoMemory();
  auto* obj = static_cast<FrameObject*>(mem);
  // Takes a reference to the (heap) type, as an instance must.
  PyObject_Init(reinterpret_cast<PyObject*>(obj), g_frame_type);
  new (&obj->frame) Frame{std::move(msg)};
  return reinterpret_cast<PyObject*>(obj);
}

namespace {

void FrameDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<FrameObject*>(self)->frame.~Frame();
  g_frame_memory.Give(self);
  Py_DECREF(type);
}

}  // namespace

Frame* MutableFrameOf(PyObject* self) {
  if (Py_TYPE(self) != g_frame_type) {
    PyErr_Format(PyExc_TypeError, "expected a Frame, not %.200s",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return &reinterpret_cast<FrameObject*>(self)->frame;
}

namespace {

const Frame* FrameOf(PyObject* self) { return MutableFrameOf(self); }

// Getters in the form of a METH_O function (the module slot is unused), so
// that each property stays a plain `property` whose fget refuses anything
// but a Frame.
PyObject* FrameStreamId(PyObject*, PyObject* self) {
  const Frame* f = FrameOf(self);
  return f == nullptr ? nullptr : PyLong_FromUnsignedLong(f->stream_id());
}

PyObject* FrameSeq(PyObject*, PyObject* self) {
  const Frame* f = FrameOf(self);
  return f == nullptr ? nullptr : PyLong_FromUnsignedLong(f->seq());
}

PyObject* FrameTsNs(PyObject*, PyObject* self) {
  const Frame* f = FrameOf(self);
  return f == nullptr ? nullptr : PyLong_FromLongLong(f->ts_ns());
}

// A read-only view of the payload; the view holds the Frame, which holds
// the bytes.
PyObject* FramePayload(PyObject*, PyObject* self) {
  if (FrameOf(self) == nullptr) return nullptr;
  return PyMemoryView_FromObject(self);
}

int FrameGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  const Frame* f = FrameOf(self);
  if (f == nullptr) {
    view->obj = nullptr;
    return -1;
  }
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError,
                    "Writable buffer requested for readonly storage");
    view->obj = nullptr;
    return -1;
  }
  return PyBuffer_FillInfo(
      view, self, const_cast<char*>(f->msg.payload.data()),
      static_cast<Py_ssize_t>(f->msg.payload.size()), /*readonly=*/1, flags);
}

PyMethodDef kFrameGetters[] = {
    {"stream_id", FrameStreamId, METH_O, nullptr},
    {"seq", FrameSeq, METH_O, nullptr},
    {"ts_ns", FrameTsNs, METH_O, nullptr},
    {"payload", FramePayload, METH_O, nullptr},
};

PyType_Slot kFrameSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(FrameDealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(FrameGetBuffer)},
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE) and without a constructor: Frames come
// only from deframe and the Reader's polls.
PyType_Spec kFrameSpec = {
    "_creader.Frame",
    sizeof(FrameObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kFrameSlots,
};

}  // namespace

// Makes the Frame type, with the properties above, and adds it to `m`.
void AddFrameType(py::module_& m) {
  py::object type = py::reinterpret_steal<py::object>(
      PyType_FromModuleAndSpec(m.ptr(), &kFrameSpec, nullptr));
  if (!type) throw py::error_already_set();
  auto* tp = reinterpret_cast<PyTypeObject*>(type.ptr());
  for (PyMethodDef& def : kFrameGetters) {
    py::object fget = py::reinterpret_steal<py::object>(
        PyCFunction_New(&def, nullptr));
    if (!fget) throw py::error_already_set();
    py::object prop = py::reinterpret_steal<py::object>(PyObject_CallOneArg(
        reinterpret_cast<PyObject*>(&PyProperty_Type), fget.ptr()));
    if (!prop) throw py::error_already_set();
    if (PyDict_SetItemString(tp->tp_dict, def.ml_name, prop.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  PyType_Modified(tp);
  // Frames may outlive the module's dict at shutdown: the type is kept.
  g_frame_type = reinterpret_cast<PyTypeObject*>(type.inc_ref().ptr());
  m.add_object("Frame", type);
}

void CloseFrameMemory() { g_frame_memory.Close(); }

// Moves each message into a new Python Frame. REQUIRES: the GIL is held.
py::list FramesToList(std::vector<Message>&& messages) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(messages.size()));
  if (list == nullptr) throw py::error_already_set();
  py::list out = py::reinterpret_steal<py::list>(list);
  for (size_t i = 0; i < messages.size(); ++i) {
    PyObject* frame = NewFrame(std::move(messages[i]));
    if (frame == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), frame);
  }
  return out;
}

std::vector<Message> ListToMessages(const py::list& frames) {
  std::vector<Message> out;
  out.reserve(frames.size());
  for (py::handle item : frames) {
    Frame* f = MutableFrameOf(item.ptr());
    if (f == nullptr) throw py::error_already_set();
    out.push_back(std::move(f->msg));
  }
  return out;
}

template <>
Frame& Constructed<Frame>(py::handle self) {
  Frame* f = MutableFrameOf(self.ptr());
  if (f == nullptr) throw py::error_already_set();
  return *f;
}

}  // namespace creader_binding
