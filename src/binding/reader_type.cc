#include "reader_type.h"

#include <Python.h>

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "arguments.h"
#include "bound_methods.h"
#include "frame_arrays.h"
#include "frame_type.h"
#include "gil.h"
#include "quelm_schema/transport/device_holder.h"
#include "quelm_schema/transport/device_reader.h"
#include "quelm_schema/wire/message.h"
#include "quelm_schema/wire/time.h"

namespace creader_binding {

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

// A path no Reader can be given: empty, or with a NUL byte inside (the
// device opened would be another one, cut at the NUL).
void CheckPath(const std::string& path) {
  if (path.empty()) throw py::value_error("path must not be empty");
  if (path.find('\0') != std::string::npos) {
    throw py::value_error("path must not contain a NUL byte");
  }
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

  // poll_batch with the frames as one FrameArrays (see frame_arrays.h),
  // empty when the wait ended with none: the same wait, order, loss
  // accounting and stop, and the same give-back if a signal handler raises
  // as the call returns.
  py::object poll_arrays(int32_t timeout_ms, uint64_t max_frames,
                         uint32_t linger_us) {
    py::object arrays =
        ArraysOf(WaitForBatch(timeout_ms, max_frames, linger_us));
    if (PyObject_Length(arrays.ptr()) != 0 && PyErr_CheckSignals() != 0) {
      py::error_already_set raised;
      GiveBack(arrays);
      throw raised;
    }
    return arrays;
  }

  // poll_arrays that appends its FrameArrays to `out`, a list the caller
  // holds before the call, as poll_into does for Frames: requeue(out) gives
  // the batch back. Returns how many frames it holds.
  size_t poll_arrays_into(py::list out, int32_t timeout_ms,
                          uint64_t max_frames, uint32_t linger_us) {
    py::object arrays =
        ArraysOf(WaitForBatch(timeout_ms, max_frames, linger_us));
    if (PyList_Append(out.ptr(), arrays.ptr()) != 0) {
      py::error_already_set raised;
      GiveBack(arrays);
      throw raised;
    }
    return static_cast<size_t>(PyObject_Length(arrays.ptr()));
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

  // Puts Frames that a poll returned, but that their consumer could not
  // hand on, back at the front of the inbox in their order; the next poll
  // returns them first. The messages are copied (their payload bytes are
  // shared, not copied), so the Frames stay valid. The inbox's bounds apply
  // and count what they evict.
  // Callers give frames back from an except or finally block, where nothing
  // else can: until the messages are in the inbox, nothing here (nor in the
  // argument checks before it) may call into Python in a way that runs
  // signal handlers (PyObject_Str, PyObject_Repr, PyErr_CheckSignals, any
  // Python code), or a raising handler loses the batch.
  // A FrameArrays (poll_arrays) goes back whole, as does each one inside
  // `frames`; its payloads are copied, so the batch stays valid too.
  void requeue(const py::object& frames) {
    std::vector<Message> messages;
    if (IsFrameArrays(frames.ptr())) {
      AppendMessagesOf(frames.ptr(), &messages);
      core_.Requeue(std::move(messages));
      return;
    }
    for (py::handle item : py::iter(frames)) {
      if (IsFrameArrays(item.ptr())) {
        AppendMessagesOf(item.ptr(), &messages);
      } else {
        messages.push_back(Constructed<Frame>(item).msg);
      }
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
  // The FrameArrays of `batch`, whose payloads are copied into it without
  // the GIL. Without the memory for it, the messages go back to the inbox
  // and MemoryError is raised: nothing is lost uncounted.
  py::object ArraysOf(std::vector<Message>&& batch) {
    FrameArraysBlock* block = nullptr;
    if (batch.empty()) {
      block = FillFrameArrays(batch);
    } else {
      GilRelease release;
      block = FillFrameArrays(batch);
      // The messages die here too, away from the interpreter.
      if (block != nullptr) std::vector<Message>().swap(batch);
    }
    if (block == nullptr) core_.Requeue(std::move(batch));
    PyObject* arrays = FrameArraysObjectFor(block);
    if (arrays == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(arrays);
  }

  // Puts the frames of `arrays` back at the front of the inbox.
  void GiveBack(const py::object& arrays) {
    std::vector<Message> messages;
    AppendMessagesOf(arrays.ptr(), &messages);
    core_.Requeue(std::move(messages));
  }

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

// The __init__ that pybind11 made for Reader, kept for the life of the
// process like the type. pybind11 answers a second __init__ on a constructed
// object by returning None and doing nothing; ReaderInit refuses it instead,
// as a running Reader's threads, queues and device cannot take new arguments
// soundly.
PyObject* g_reader_init = nullptr;

PyObject* ReaderInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  const py::detail::value_and_holder v_h =
      inst->get_value_and_holder(py::detail::get_type_info(typeid(Reader)));
  if (v_h && v_h.holder_constructed()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Reader.__init__: this Reader is constructed already; "
                    "make a new Reader instead");
    return nullptr;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject* with_self = PyTuple_New(n + 1);
  if (with_self == nullptr) return nullptr;
  Py_INCREF(self);
  PyTuple_SET_ITEM(with_self, 0, self);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* arg = PyTuple_GET_ITEM(args, i);
    Py_INCREF(arg);
    PyTuple_SET_ITEM(with_self, i + 1, arg);
  }
  PyObject* result = PyObject_Call(g_reader_init, with_self, kwargs);
  Py_DECREF(with_self);
  return result;
}

// Its ml_doc is set to pybind11's text for the __init__ it wraps.
PyMethodDef kReaderInitDef = {
    "__init__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ReaderInit)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

// Puts ReaderInit in front of pybind11's __init__ on the Reader type.
void InstallReaderInit(py::handle reader_type) {
  py::object init = reader_type.attr("__init__");
  static const std::string doc = py::str(init.attr("__doc__"));
  kReaderInitDef.ml_doc = doc.c_str();
  py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(
      reinterpret_cast<PyTypeObject*>(reader_type.ptr()), &kReaderInitDef));
  if (!descr) throw py::error_already_set();
  g_reader_init = init.release().ptr();
  py::setattr(reader_type, "__init__", descr);
}


}  // namespace

void AddReaderType(py::module_& m) {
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
      .def("poll_arrays", Checked(&Reader::poll_arrays),
           py::arg("timeout_ms"), py::arg("max_frames") = IntArg<uint64_t>{0},
           py::kw_only(), py::arg("linger_us") = IntArg<uint32_t>{0})
      .def("poll_arrays_into", Checked(&Reader::poll_arrays_into),
           py::arg("out"), py::arg("timeout_ms"),
           py::arg("max_frames") = IntArg<uint64_t>{0}, py::kw_only(),
           py::arg("linger_us") = IntArg<uint32_t>{0})
      .def("poll_into", Checked(&Reader::poll_into), py::arg("out"),
           py::arg("timeout_ms"), py::arg("max_frames") = IntArg<uint64_t>{0},
           py::kw_only(), py::arg("linger_us") = IntArg<uint32_t>{0});
  // send takes its arguments itself (see ReaderSend).
  InstallReaderSend(reader);
  // A second __init__ raises (see ReaderInit).
  InstallReaderInit(reader);

  // The Reader's defaults, for the layers above, which take them from here.
  m.attr("DEFAULT_MAX_DEPTH") = kDefaults.max_depth;
  m.attr("DEFAULT_MAX_BYTES") = kDefaults.max_bytes;
  m.attr("DEFAULT_REOPEN_INTERVAL_MS") = kDefaults.reopen_interval_ms;
  m.attr("DEFAULT_MAX_FRAME_BYTES") = kDefaults.max_frame_bytes;
  m.attr("DEFAULT_LINGER_MS") = kDefaults.linger_ms;
}

}  // namespace creader_binding
