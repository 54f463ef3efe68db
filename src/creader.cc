// The _creader extension module: Frame, deframe and Reader.
//
// The binding only translates: argument conversion, GIL scopes and Python
// names. Payload bytes are never copied on the way to Python: each decoded
// Message is moved into a Frame, whose buffer is the payload's bytes, kept
// alive by the payload's owner for as long as the Frame lives.
#include <Python.h>

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quelm_schema/transport/device_holder.h"
#include "quelm_schema/transport/device_reader.h"
#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/message.h"
#include "quelm_schema/wire/time.h"

namespace py = pybind11;

namespace {

// A byte string argument: bytes and bytearray as they are, str as UTF-8.
// Anything else (memoryview included) fails conversion with TypeError. The
// container is what the callee needs, so the bytes are copied exactly once.
template <typename Container>
struct ByteArg {
  Container bytes;
};
using ByteString = ByteArg<std::string>;
using ByteVector = ByteArg<std::vector<uint8_t>>;

// An integer argument: an int, or an object with __index__ (a NumPy integer,
// say), within T's range. Anything else (a float, a Decimal, a Fraction)
// fails conversion with TypeError, never truncated through __int__.
template <typename T>
struct IntArg {
  T value;
};

// The one conversion of integer arguments: an int or an object with
// __index__ (a NumPy integer, say), within [lo, hi]. Anything else (a float,
// a Decimal, a value out of range) is refused, never truncated through
// __int__: false, with a TypeError naming `what` set, or with no error set
// when `what` is null (a pybind11 caster, which raises its own).
bool IndexInRange(PyObject* obj, const char* what, long long lo,
                  unsigned long long hi, long long* signed_out,
                  unsigned long long* unsigned_out) {
  if (PyIndex_Check(obj)) {
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) {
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
      ok = v >= lo && (v < 0 || static_cast<unsigned long long>(v) <= hi);
      u = static_cast<unsigned long long>(v);
    } else if (overflow > 0 && lo >= 0) {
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
  if (PyIndex_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int from %lld to %llu, got %R",
                 what, lo, hi, obj);
  } else {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %.200s", what,
                 Py_TYPE(obj)->tp_name);
  }
  return false;
}

// The one conversion of byte-string arguments: bytes and bytearray as they
// are, str as UTF-8 (the bytes stay owned by `obj`). Anything else, a
// memoryview included, is refused: false with a TypeError naming `what` set
// (a str with no UTF-8 form: a UnicodeEncodeError), or with no error set
// when `what` is null.
bool ByteView(PyObject* obj, const char* what, std::string_view* out) {
  if (PyBytes_Check(obj)) {
    *out = std::string_view(PyBytes_AS_STRING(obj),
                            static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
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

}  // namespace

namespace pybind11::detail {

template <typename Container>
struct type_caster<ByteArg<Container>> {
  PYBIND11_TYPE_CASTER(ByteArg<Container>, const_name("str"));

  bool load(handle src, bool /*convert*/) {
    std::string_view view;
    if (!src || !ByteView(src.ptr(), nullptr, &view)) return false;
    const auto* first =
        reinterpret_cast<const typename Container::value_type*>(view.data());
    value.bytes.assign(first, first + view.size());
    return true;
  }

};

template <typename T>
struct type_caster<IntArg<T>> {
  PYBIND11_TYPE_CASTER(IntArg<T>, const_name("int"));

  bool load(handle src, bool /*convert*/) {
    long long as_signed = 0;
    unsigned long long as_unsigned = 0;
    if (!src || !IndexInRange(src.ptr(), nullptr, std::numeric_limits<T>::min(),
                              std::numeric_limits<T>::max(), &as_signed,
                              &as_unsigned)) {
      return false;
    }
    value.value = std::is_signed_v<T> ? static_cast<T>(as_signed)
                                      : static_cast<T>(as_unsigned);
    return true;
  }

  // For the defaults shown in signatures.
  static handle cast(IntArg<T> src, return_value_policy policy,
                     handle parent) {
    return make_caster<T>::cast(src.value, policy, parent);
  }
};

}  // namespace pybind11::detail

namespace {

using quelm_schema::wire::Message;

// Releases the GIL for the scope's lifetime, like py::gil_scoped_release, but
// survives interpreter shutdown. When the interpreter finalizes, CPython 3.12
// ends a daemon thread that tries to take the GIL back by unwinding its stack
// (pthread_exit); the unwinding would pass through noexcept frames (this
// destructor, the holder's deleter) and end the whole process in
// std::terminate. Instead, the thread stops here for good, holding no lock,
// while the process exits with its own status. Every GIL release in this
// module goes through this class.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { Restore(state_); }

 private:
  static void Restore(PyThreadState* state) noexcept {
    try {
      PyEval_RestoreThread(state);
    } catch (...) {
      // PyEval_RestoreThread throws nothing of its own: this is the forced
      // unwinding of a daemon thread (the interpreter is finalizing). It is
      // caught without binding it, since it has no C++ object behind it.
      for (;;) pause();
    }
  }

  PyThreadState* state_;
};

// The ident of the thread that runs Python's signal handlers: the
// interpreter's main thread, as `threading` names it at import. A fork makes
// the forking thread the child's main thread, here as in CPython.
unsigned long g_main_thread_ident = 0;  // GIL held, or the forked child alone

bool OnMainThread() {
  return PyThread_get_thread_ident() == g_main_thread_ident;
}

void WatchMainThread() {
  g_main_thread_ident = py::module_::import("threading")
                            .attr("main_thread")()
                            .attr("ident")
                            .cast<unsigned long>();
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr,
                   [] { g_main_thread_ident = PyThread_get_thread_ident(); });
    return true;
  }();
  (void)registered;
}

// One decoded message as seen from Python. Immutable once created.
struct Frame {
  Message msg;

  uint32_t stream_id() const { return msg.stream_id; }
  uint32_t seq() const { return msg.seq; }
  int64_t ts_ns() const { return quelm_schema::TimestampNs(msg.timestamp); }
};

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

void FrameDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<FrameObject*>(self)->frame.~Frame();
  g_frame_memory.Give(self);
  Py_DECREF(type);
}

Frame* MutableFrameOf(PyObject* self) {
  if (Py_TYPE(self) != g_frame_type) {
    PyErr_Format(PyExc_TypeError, "expected a Frame, not %.200s",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return &reinterpret_cast<FrameObject*>(self)->frame;
}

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

}  // namespace

// py::cast of a Frame (poll_into) makes the plain object above.
namespace pybind11::detail {
template <>
struct type_caster<Frame> {
  static constexpr auto name = const_name("Frame");
  static handle cast(Frame&& src, return_value_policy /*policy*/,
                     handle /*parent*/) {
    PyObject* obj = NewFrame(std::move(src.msg));
    if (obj == nullptr) throw error_already_set();
    return obj;
  }
};
}  // namespace pybind11::detail

namespace {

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

// The inverse, for Frames that FramesToList made and nobody else has seen:
// moves each message back out. REQUIRES: the GIL is held.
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

std::string TypeName(py::handle type) {
  return py::str(type.attr("__name__")).cast<std::string>();
}

// The native value behind `self`, a Python object of the bound class T.
// TypeError for any other object, and for one made by __new__ alone, whose
// native value was never constructed. The type names are formatted on the
// error path only: PyObject_Str runs pending signal handlers, and what they
// raise here would end requeue (see there) before it took the frames back.
template <typename T>
T& Constructed(py::handle self) {
  if (!py::isinstance<T>(self)) {
    throw py::type_error("expected a " + TypeName(py::type::handle_of<T>()) +
                         ", not " + TypeName(py::type::handle_of(self)));
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::value_and_holder v_h =
      inst->get_value_and_holder(py::detail::get_type_info(typeid(T)));
  if (!v_h || !v_h.holder_constructed()) {
    throw py::type_error(TypeName(py::type::handle_of<T>()) +
                         " object is not initialized; create it with its "
                         "constructor");
  }
  return *v_h.template value_ptr<T>();
}

// Frame is no pybind11 class: its objects are checked by type alone.
template <>
Frame& Constructed<Frame>(py::handle self) {
  Frame* f = MutableFrameOf(self.ptr());
  if (f == nullptr) throw py::error_already_set();
  return *f;
}

// How a member's parameter is taken from Python: integers through IntArg,
// everything else as it is.
template <typename T>
struct PyParam {
  using type = T;
  static T&& Get(T&& v) { return std::forward<T>(v); }
};
template <typename T>
  requires std::is_integral_v<T>
struct PyParam<T> {
  using type = IntArg<T>;
  static T Get(IntArg<T> v) { return v.value; }
};

// Binds a Reader member so that a call on an object that __init__ never
// initialized raises TypeError instead of touching garbage, and integer
// parameters convert as IntArg says.
template <typename C, typename R, typename... Args>
auto Checked(R (C::*method)(Args...)) {
  return [method](py::handle self, typename PyParam<Args>::type... args) -> R {
    return (Constructed<C>(self).*method)(
        PyParam<Args>::Get(
            std::forward<typename PyParam<Args>::type>(args))...);
  };
}
template <typename C, typename R, typename... Args>
auto Checked(R (C::*method)(Args...) const) {
  return [method](py::handle self, typename PyParam<Args>::type... args) -> R {
    return (Constructed<C>(self).*method)(
        PyParam<Args>::Get(
            std::forward<typename PyParam<Args>::type>(args))...);
  };
}

std::pair<py::list, uint64_t> Deframe(ByteVector data) {
  std::vector<uint8_t> rx = std::move(data.bytes);
  const size_t total = rx.size();
  std::vector<Message> messages;
  {
    GilRelease release;
    messages = quelm_schema::transport::ExtractFrames(rx);
  }
  const uint64_t consumed = total - rx.size();
  return {FramesToList(std::move(messages)), consumed};
}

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

// A path no Reader can be given: empty, or with a NUL byte inside (the
// device opened would be another one, cut at the NUL).
void CheckPath(const std::string& path) {
  if (path.empty()) throw py::value_error("path must not be empty");
  if (path.find('\0') != std::string::npos) {
    throw py::value_error("path must not contain a NUL byte");
  }
}

// The stream bytes of one message as the Reader sends it: the encoded
// frame and its zero delimiter.
py::bytes Encode(IntArg<uint32_t> stream_id, IntArg<uint32_t> seq,
                 IntArg<int64_t> ts_ns, ByteString payload) {
  Message msg;
  msg.stream_id = stream_id.value;
  msg.seq = seq.value;
  quelm_schema::SetTimestampNs(&msg.timestamp, ts_ns.value);
  msg.payload = quelm_schema::wire::Payload::Unowned(payload.bytes);
  const std::vector<uint8_t> framed =
      quelm_schema::transport::EncodeFramed(msg);
  return py::bytes(reinterpret_cast<const char*>(framed.data()),
                   framed.size());
}

// How long poll_batch waits without the GIL before it looks at pending
// signals, so that Python's handlers run promptly during a long wait.
constexpr int kSignalSliceMs = 50;

using quelm_schema::transport::DeviceReader;

// The defaults of the Reader's keywords: the library's, documented there.
const DeviceReader::Options kDefaults{};
// Input left to gather for longer than this would outlast any use of it
// (and the health checks' timing).
constexpr uint32_t kMaxCoalesceUs = 1000000;

// Raises for an open the caller must not wait out: a device another owner
// holds, or a path that is not a terminal. REQUIRES: the GIL is held.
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

// The Python Reader: a DeviceReader, with the GIL released around whatever
// may block and Python's signal handlers run during long waits. Every
// method is called with the GIL held; the I/O thread never touches Python.
class Reader {
 public:
  // Opens the device at once: a tty held by another owner raises
  // DeviceBusyError, a path that is there but is not a terminal
  // NotADeviceError; an absent device is waited for.
  Reader(std::string path, const DeviceReader::Options& options)
      : core_(std::move(path), options) {
    RaiseForOpenRefusal(core_);
    core_.ReportOpenFailure();
  }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Runs with the GIL held (object deallocation); releases it only while
  // the reader stops, lingering as stop() does.
  ~Reader() { stop(std::nullopt); }

  void start() {
    try {
      if (!core_.Start()) return;
    } catch (const std::system_error& e) {
      errno = e.code().value();
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    // The start opened the tty if it was closed: a busy tty, or a path that
    // is no terminal now, fails the start, which a later one retries.
    if (!core_.link_up()) {
      try {
        RaiseForOpenRefusal(core_);
      } catch (...) {
        GilRelease release;
        core_.Stop(0);
        throw;
      }
      core_.ReportOpenFailure();
    }
  }

  // Stops the reader, lingering `linger_ms` or, without it, the Reader's own.
  void stop(std::optional<int64_t> linger_ms) {
    GilRelease release;
    core_.Stop(linger_ms);
  }

  // Returns the oldest `max_frames` frames (0: all) as a new list, waiting up
  // to `timeout_ms` for the first. Python's signal handlers run during the
  // wait (see WaitForBatch); if one raises after the frames were taken, they
  // go back to the front of the inbox. Python checks for signals again as
  // this call returns, and a handler that raises there loses the list:
  // callers that must not lose frames use poll_into.
  py::list poll_batch(int32_t timeout_ms, uint64_t max_frames,
                      uint32_t linger_us) {
    py::list frames =
        FramesToList(WaitForBatch(timeout_ms, max_frames, linger_us));
    if (!frames.empty() && PyErr_CheckSignals() != 0) {
      py::error_already_set raised;
      core_.Requeue(ListToMessages(frames));
      throw raised;
    }
    return frames;
  }

  // poll_batch that appends the frames to `out`, a list the caller holds
  // before the call: if a signal handler raises as the call returns, the
  // frames are already in `out`, where the caller can requeue them.
  // Returns how many were appended.
  size_t poll_into(py::list out, int32_t timeout_ms, uint64_t max_frames,
                   uint32_t linger_us) {
    std::vector<Message> batch =
        WaitForBatch(timeout_ms, max_frames, linger_us);
    for (Message& msg : batch) {
      out.append(
          py::cast(Frame{std::move(msg)}, py::return_value_policy::move));
    }
    return batch.size();
  }

  // Called with the GIL held (ReaderSend below), which is what serialises
  // the calls into Send, as the endpoint requires (one Send at a time). A
  // change that releases the GIL around it must add a lock.
  void send(uint32_t stream_id, uint32_t seq, int64_t ts_ns,
            std::string_view payload) {
    Message msg;
    msg.stream_id = stream_id;
    msg.seq = seq;
    quelm_schema::SetTimestampNs(&msg.timestamp, ts_ns);
    // Unowned: no copy of the caller's bytes. Safe because Send only
    // encodes the message into msg.framed (its own buffer, which is what
    // the outbox keeps) and keeps neither the message nor its payload;
    // `msg` dies here, while the caller's object still holds the bytes, and
    // no Python code runs in between (a bytearray cannot be resized).
    msg.payload = quelm_schema::wire::Payload::Unowned(payload);
    core_.Send(msg);
  }

  uint64_t dropped() const { return core_.Dropped(); }

  // Counters of the link and of every place a frame can be lost; atomics
  // read without stopping the I/O thread.
  py::dict stats() const {
    const DeviceReader::Stats s = core_.stats();
    py::dict d;
    d["link_up"] = s.link_up;
    d["reopens"] = s.reopens;
    d["frames_in"] = s.frames_in;
    d["bytes_in"] = s.bytes_in;
    d["frames_out"] = s.frames_out;
    d["bytes_out"] = s.bytes_out;
    d["damaged"] = s.damaged;
    d["oversized"] = s.oversized;
    d["inbox_dropped"] = s.inbox_dropped;
    d["inbound_alloc_failed"] = s.inbound_alloc_failed;
    d["outbound_alloc_failed"] = s.outbound_alloc_failed;
    d["outbound_dropped"] = s.outbound_dropped;
    d["diagnostics_suppressed"] = s.diagnostics_suppressed;
    d["open_failures"] = s.open_failures;
    // The symbolic name ("EACCES") as Python's errno module gives it, the
    // number where it has none, "" while the last open succeeded. (glibc's
    // strerrorname_np would do, but only from 2.32 on: the wheels load on
    // older C libraries.)
    if (s.last_open_error == 0) {
      d["last_open_error"] = "";
    } else {
      py::object name = py::module_::import("errno").attr("errorcode").attr("get")(
          s.last_open_error);
      d["last_open_error"] =
          name.is_none() ? py::str(std::to_string(s.last_open_error)) : name;
    }
    return d;
  }

  // Puts Frames that poll_batch returned, but that their consumer could not
  // hand on, back at the front of the inbox in their order; the next poll
  // returns them first. The messages are copied (their payload bytes are
  // shared, not copied), so the Frames stay valid. The inbox's bounds apply
  // and count what they evict.
  // Callers give frames back from an except or finally block, where nothing
  // else can: until the messages are in the inbox, nothing here (nor in the
  // argument checks before it) may call into Python in a way that runs
  // signal handlers (PyObject_Str, PyObject_Repr, PyErr_CheckSignals, any
  // Python code), or a raising handler loses the batch.
  void requeue(const py::iterable& frames) {
    std::vector<Message> messages;
    for (py::handle item : frames) {
      messages.push_back(Constructed<Frame>(item).msg);
    }
    core_.Requeue(std::move(messages));
  }

 private:
  DeviceReader core_;

  // Waits up to `timeout_ms` for messages and takes them; with `linger_us`,
  // once the first has waited that long (or `max_frames` are in; see
  // MessageInbox::PopBatch). On the main thread the wait is cut into
  // slices; between two slices the GIL is taken back to run Python's signal
  // handlers, and whatever they raise ends the call with nothing taken. A
  // stop() during the wait ends it, even if a start() follows at once.
  std::vector<Message> WaitForBatch(int32_t timeout_ms, uint64_t max_frames,
                                    uint32_t linger_us) {
    using Clock = std::chrono::steady_clock;
    const uint64_t closes_seen = core_.close_count();
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    const bool sliced = OnMainThread();
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - Clock::now());
      int wait_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
      if (sliced) wait_ms = std::min(wait_ms, kSignalSliceMs);
      std::vector<Message> batch;
      {
        GilRelease release;
        if (linger_us == 0) {
          batch = core_.PopBatch(wait_ms, max_frames, closes_seen);
        } else {
          const bool last_slice =
              Clock::now() + std::chrono::milliseconds(wait_ms) >= deadline;
          batch = core_.PopBatch(wait_ms, max_frames, closes_seen,
                                 std::chrono::microseconds(linger_us),
                                 last_slice);
        }
      }
      if (!batch.empty() || Clock::now() >= deadline || core_.closed() ||
          core_.close_count() != closes_seen) {
        return batch;
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }
};

// --- Reader.send as a plain CPython method ---------------------------------
// A small control message costs about as much to encode and queue as
// pybind11's general dispatch (keyword matching, casters, overload
// resolution) costs to call it, so send takes its arguments itself, with
// the same conversions and the same TypeError for anything else.

constexpr const char* kSendParams[] = {"stream_id", "seq", "ts_ns", "payload"};
constexpr Py_ssize_t kSendParamCount = 4;

PyObject* ReaderSend(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  PyObject* params[kSendParamCount] = {};
  const Py_ssize_t npos = PyVectorcall_NARGS(nargs);
  if (npos > kSendParamCount) {
    PyErr_Format(PyExc_TypeError,
                 "send() takes 4 arguments (%zd given)", npos);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) params[i] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < kSendParamCount; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, kSendParams[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError,
                   "send() got an unexpected keyword argument '%U'", key);
      return nullptr;
    }
    if (params[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError,
                   "send() got multiple values for argument '%s'",
                   kSendParams[slot]);
      return nullptr;
    }
    params[slot] = args[npos + k];
  }
  for (Py_ssize_t i = 0; i < kSendParamCount; ++i) {
    if (params[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "send() missing required argument '%s'",
                   kSendParams[i]);
      return nullptr;
    }
  }
  unsigned long long stream_id = 0;
  unsigned long long seq = 0;
  long long ts_ns = 0;
  std::string_view payload;
  if (!IndexInRange(params[0], "send(): stream_id", 0, UINT32_MAX, nullptr,
                    &stream_id) ||
      !IndexInRange(params[1], "send(): seq", 0, UINT32_MAX, nullptr, &seq) ||
      !IndexInRange(params[2], "send(): ts_ns", INT64_MIN,
                    static_cast<unsigned long long>(INT64_MAX), &ts_ns,
                    nullptr) ||
      !ByteView(params[3], "send(): payload", &payload)) {
    return nullptr;
  }
  try {
    Constructed<Reader>(self).send(static_cast<uint32_t>(stream_id),
                                   static_cast<uint32_t>(seq), ts_ns,
                                   payload);
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const py::builtin_exception& e) {
    e.set_error();
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The text pybind11 generated for the method it replaces.
PyMethodDef kReaderSendDef = {
    "send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ReaderSend)),
    METH_FASTCALL | METH_KEYWORDS,
    "send(self: object, stream_id: int, seq: int, ts_ns: int, payload: str) "
    "-> None\n"};

// Replaces the pybind11 binding of `send` on the Reader type.
void InstallReaderSend(py::handle reader_type) {
  py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(
      reinterpret_cast<PyTypeObject*>(reader_type.ptr()), &kReaderSendDef));
  if (!descr) throw py::error_already_set();
  py::setattr(reader_type, "send", descr);
}

}  // namespace

#if PY_VERSION_HEX < 0x030C0000
// Before 3.12 the interpreter cannot refuse a module in a subinterpreter by
// itself, and pybind11's init waits there for the main interpreter's GIL for
// ever: the real entry point below refuses first, and pybind11's is renamed.
#define PyInit__creader CreaderInitWithPybind11
#endif
PYBIND11_MODULE(_creader, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for quelm_schema.";
  WatchMainThread();

  AddFrameType(m);
  // The Frame memory kept for reuse goes back while the allocator stands.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { g_frame_memory.Close(); }));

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

  py::class_<Reader> reader(m, "Reader");
  reader
      .def(py::init([](ByteString path, IntArg<uint64_t> max_depth,
                       IntArg<uint64_t> max_bytes,
                       IntArg<uint32_t> reopen_interval_ms,
                       IntArg<size_t> max_frame_bytes,
                       IntArg<uint32_t> linger_ms, bool exclusive,
                       std::optional<IntArg<uint64_t>> bulk_max_depth,
                       IntArg<uint32_t> coalesce_us) {
             CheckPath(path.bytes);
             if (coalesce_us.value > kMaxCoalesceUs) {
               throw py::value_error("coalesce_us must be at most " +
                                     std::to_string(kMaxCoalesceUs));
             }
             DeviceReader::Options options;
             options.max_depth = max_depth.value;
             options.max_bytes = max_bytes.value;
             // The outbound bulk queue had the inbox's depth as its bound
             // before it had a setting of its own; it still follows it.
             options.bulk_max_depth =
                 bulk_max_depth ? bulk_max_depth->value : max_depth.value;
             options.reopen_interval_ms = reopen_interval_ms.value;
             options.max_frame_bytes = max_frame_bytes.value;
             options.linger_ms = linger_ms.value;
             options.read_coalesce_us = coalesce_us.value;
             options.access =
                 exclusive ? quelm_schema::transport::TtyAccess::Exclusive
                           : quelm_schema::transport::TtyAccess::Shared;
             return std::make_unique<Reader>(std::move(path.bytes), options);
           }),
           py::arg("path"),
           py::arg("max_depth") = IntArg<uint64_t>{kDefaults.max_depth},
           py::kw_only(),
           py::arg("max_bytes") = IntArg<uint64_t>{kDefaults.max_bytes},
           py::arg("reopen_interval_ms") = IntArg<uint32_t>{
               static_cast<uint32_t>(kDefaults.reopen_interval_ms)},
           py::arg("max_frame_bytes") =
               IntArg<size_t>{kDefaults.max_frame_bytes},
           py::arg("linger_ms") =
               IntArg<uint32_t>{static_cast<uint32_t>(kDefaults.linger_ms)},
           py::arg("exclusive") =
               kDefaults.access == quelm_schema::transport::TtyAccess::Exclusive,
           py::arg("bulk_max_depth") = py::none(),
           py::arg("coalesce_us") = IntArg<uint32_t>{0})
      .def("start", Checked(&Reader::start))
      .def(
          "stop",
          [](py::handle self, std::optional<IntArg<uint32_t>> linger_ms) {
            Constructed<Reader>(self).stop(
                linger_ms ? std::optional<int64_t>(linger_ms->value)
                          : std::nullopt);
          },
          py::arg("linger_ms") = py::none())
      .def("poll_batch", Checked(&Reader::poll_batch), py::arg("timeout_ms"),
           py::arg("max_frames") = IntArg<uint64_t>{0}, py::kw_only(),
           py::arg("linger_us") = IntArg<uint32_t>{0})
      .def("dropped", Checked(&Reader::dropped))
      .def("stats", Checked(&Reader::stats))
      .def("requeue", Checked(&Reader::requeue), py::arg("frames"))
      .def("poll_into", Checked(&Reader::poll_into), py::arg("out"),
           py::arg("timeout_ms"), py::arg("max_frames") = IntArg<uint64_t>{0},
           py::kw_only(), py::arg("linger_us") = IntArg<uint32_t>{0});
  // send takes its arguments itself (see ReaderSend).
  InstallReaderSend(reader);

  // The Reader's defaults, for the layers above, which take them from here.
  m.attr("DEFAULT_MAX_DEPTH") = kDefaults.max_depth;
  m.attr("DEFAULT_MAX_BYTES") = kDefaults.max_bytes;
  m.attr("DEFAULT_REOPEN_INTERVAL_MS") = kDefaults.reopen_interval_ms;
  m.attr("DEFAULT_MAX_FRAME_BYTES") = kDefaults.max_frame_bytes;
  m.attr("DEFAULT_LINGER_MS") = kDefaults.linger_ms;

  m.def("deframe", &Deframe, py::arg("data"));
  m.def("encode", &Encode, py::arg("stream_id"), py::arg("seq"),
        py::arg("ts_ns"), py::arg("payload"));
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
