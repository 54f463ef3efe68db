// The _creader extension module: Frame, deframe and Reader.
//
// The binding only translates: argument conversion, GIL scopes and Python
// names. Payload bytes are never copied on the way to Python: each decoded
// Message is moved into a Frame, whose buffer is the payload's shared string.
#include <Python.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/transport/message_inbox.h"
#include "quelm_schema/transport/serial.h"
#include "quelm_schema/transport/write_policy.h"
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

}  // namespace

namespace pybind11::detail {

template <typename Container>
struct type_caster<ByteArg<Container>> {
  PYBIND11_TYPE_CASTER(ByteArg<Container>, const_name("str"));

  bool load(handle src, bool /*convert*/) {
    PyObject* obj = src.ptr();
    if (obj == nullptr) return false;
    if (PyBytes_Check(obj)) {
      Assign(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
      return true;
    }
    if (PyByteArray_Check(obj)) {
      Assign(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj));
      return true;
    }
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
      if (utf8 == nullptr) {  // e.g. lone surrogates: not encodable
        PyErr_Clear();
        return false;
      }
      Assign(utf8, size);
      return true;
    }
    return false;
  }

 private:
  void Assign(const char* data, Py_ssize_t size) {
    const auto* first = reinterpret_cast<const typename Container::value_type*>(data);
    value.bytes.assign(first, first + size);
  }
};

}  // namespace pybind11::detail

namespace {

using quelm_schema::wire::Message;

// One decoded message as seen from Python. Immutable once created.
struct Frame {
  Message msg;

  uint32_t stream_id() const { return msg.stream_id; }
  uint32_t seq() const { return msg.seq; }
  int64_t ts_ns() const { return quelm_schema::TimestampNs(msg.timestamp); }
};

// Moves each message into a new Python Frame. REQUIRES: the GIL is held.
py::list FramesToList(std::vector<Message>&& messages) {
  py::list out(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    out[i] = py::cast(Frame{std::move(messages[i])},
                      py::return_value_policy::move);
  }
  return out;
}

std::pair<py::list, uint64_t> Deframe(ByteVector data) {
  std::vector<uint8_t> rx = std::move(data.bytes);
  const size_t total = rx.size();
  std::vector<Message> messages;
  {
    py::gil_scoped_release release;
    messages = quelm_schema::transport::ExtractFrames(rx);
  }
  const uint64_t consumed = total - rx.size();
  return {FramesToList(std::move(messages)), consumed};
}

using quelm_schema::transport::Endpoint;
using quelm_schema::transport::MessageInbox;
using quelm_schema::transport::SerialEndpoint;
using quelm_schema::transport::WritePolicy;

// One device: a serial endpoint whose I/O thread pushes decoded messages into
// an inbox that Python polls. The endpoint is declared after the inbox so it
// (and its thread) is destroyed first.
//
// Threads: Python threads call the methods; started_ is read and written only
// with the GIL held. The endpoint's I/O thread only runs the inbound
// callback, which touches the inbox and nothing of Python.
class Reader {
 public:
  Reader(std::string path, uint64_t max_depth, uint32_t reopen_interval_ms,
         size_t max_frame_bytes)
      : inbox_(WritePolicy::drop_oldest(max_depth)),
        endpoint_(std::move(path), WritePolicy::drop_oldest(max_depth),
                  &SerialEndpoint::ReadUsbState, reopen_interval_ms,
                  max_frame_bytes) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Runs with the GIL held (object deallocation); releases it only inside
  // stop() while the endpoint stops.
  ~Reader() { stop(); }

  void start() {
    if (started_) return;
    started_ = true;
    try {
      // Each read's messages go into the inbox under one lock with one
      // wake-up, so a burst does not wake the poller once per frame.
      endpoint_.StartBatched(
          [this](std::vector<Message>&& batch, Endpoint*) {
            inbox_.PushBatch(std::move(batch));
          },
          [](Endpoint*) {});
    } catch (...) {
      // Leave the reader stopped so that a later start() tries again.
      started_ = false;
      throw;
    }
    // After a stop() the inbox is closed; open it again so that poll_batch
    // waits for frames instead of returning at once. Queued frames stay.
    inbox_.Reopen();
  }

  void stop() {
    if (!started_) return;
    {
      std::unique_lock lock(stop_mu_);
      if (stop_in_progress_) {
        // Another thread is stopping this reader: wait until it is done, so
        // the endpoint's Stop never runs twice at once. The mutex is never
        // held while the GIL is being taken back (wait_lock goes first).
        lock.unlock();
        py::gil_scoped_release release;
        std::unique_lock wait_lock(stop_mu_);
        stop_done_.wait(wait_lock, [this] { return !stop_in_progress_; });
        return;
      }
      stop_in_progress_ = true;
    }
    {
      py::gil_scoped_release release;
      endpoint_.Stop();
    }
    inbox_.Close();
    started_ = false;
    {
      std::lock_guard lock(stop_mu_);
      stop_in_progress_ = false;
    }
    stop_done_.notify_all();
  }

  py::list poll_batch(int32_t timeout_ms, uint64_t max_frames) {
    std::vector<Message> batch;
    {
      py::gil_scoped_release release;
      batch = inbox_.PopBatch(timeout_ms, max_frames);
    }
    return FramesToList(std::move(batch));
  }

  void send(uint32_t stream_id, uint32_t seq, int64_t ts_ns,
            ByteString payload) {
    Message msg;
    msg.stream_id = stream_id;
    msg.seq = seq;
    quelm_schema::SetTimestampNs(&msg.timestamp, ts_ns);
    msg.payload = quelm_schema::wire::Payload(std::move(payload.bytes));
    endpoint_.Send(msg);
  }

  uint64_t dropped() const { return inbox_.Dropped(); }

  // Counters of the link and of every place a frame can be lost; atomics
  // read without stopping the I/O thread.
  py::dict stats() const {
    const SerialEndpoint::Stats s = endpoint_.stats();
    py::dict d;
    d["link_up"] = s.link_up;
    d["reopens"] = s.reopens;
    d["frames_in"] = s.frames_in;
    d["bytes_in"] = s.bytes_in;
    d["frames_out"] = s.frames_out;
    d["bytes_out"] = s.bytes_out;
    d["damaged"] = s.damaged;
    d["oversized"] = s.oversized;
    d["inbox_dropped"] = inbox_.Dropped();
    d["inbound_alloc_failed"] = s.inbound_alloc_failed;
    d["outbound_dropped"] = s.outbound_dropped;
    d["diagnostics_suppressed"] = s.diagnostics_suppressed;
    return d;
  }

 private:
  MessageInbox inbox_;
  SerialEndpoint endpoint_;
  bool started_ = false;  // GIL held

  // A stop() in progress, so that a second concurrent stop() can wait for it
  // without the GIL.
  std::mutex stop_mu_;
  std::condition_variable stop_done_;
  bool stop_in_progress_ = false;  // guarded by stop_mu_
};

}  // namespace

PYBIND11_MODULE(_creader, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for quelm_schema.";

  py::class_<Frame>(m, "Frame", py::buffer_protocol())
      .def_buffer([](Frame& f) {
        return py::buffer_info(
            const_cast<char*>(f.msg.payload.data()), /*itemsize=*/1, "B",
            /*ndim=*/1, {static_cast<py::ssize_t>(f.msg.payload.size())},
            {static_cast<py::ssize_t>(1)}, /*readonly=*/true);
      })
      .def_property_readonly("stream_id", &Frame::stream_id)
      .def_property_readonly("seq", &Frame::seq)
      .def_property_readonly("ts_ns", &Frame::ts_ns)
      .def_property_readonly("payload", [](py::handle self) {
        PyObject* view = PyMemoryView_FromObject(self.ptr());
        if (view == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(view);
      });

  py::class_<Reader>(m, "Reader")
      .def(py::init([](ByteString path, uint64_t max_depth,
                       uint32_t reopen_interval_ms, size_t max_frame_bytes) {
             return std::make_unique<Reader>(std::move(path.bytes), max_depth,
                                             reopen_interval_ms,
                                             max_frame_bytes);
           }),
           py::arg("path"), py::arg("max_depth") = 4096, py::kw_only(),
           py::arg("reopen_interval_ms") = 10000,
           py::arg("max_frame_bytes") = SerialEndpoint::kDefaultMaxFrameBytes)
      .def("start", &Reader::start)
      .def("stop", &Reader::stop)
      .def("poll_batch", &Reader::poll_batch, py::arg("timeout_ms"),
           py::arg("max_frames") = 0)
      .def("send", &Reader::send, py::arg("stream_id"), py::arg("seq"),
           py::arg("ts_ns"), py::arg("payload"))
      .def("dropped", &Reader::dropped)
      .def("stats", &Reader::stats);

  m.def("deframe", &Deframe, py::arg("data"));
}
