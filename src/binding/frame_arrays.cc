/*
 * Packs a batch of messages into one block of parallel arrays and hands it to Python as a
 * FrameArrays object. FillFrameArrays lays out and fills the block without touching the Python
 * API; FrameArraysObjectFor then turns that same memory into an object, with the GIL held. Until
 * that step the block is released with FreeFrameArrays, afterwards by its reference count. Each
 * getter returns a memoryview that holds an ArrayViewObject, which in turn holds the batch, so an
 * array stays readable after the batch's own name is gone. AddFrameArraysType must run first, as
 * it sets both type pointers.
 */
#include "frame_arrays.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quelm_schema/wire/time.h"

namespace creader_binding {

namespace py = pybind11;
using quelm_schema::wire::Message;

// The object and its arrays are one allocation from malloc (not Python's
// allocator, which needs the GIL): the header below, then the arrays at the
// offsets FillFrameArrays works out. Plain CPython type for the reasons
// Frame is one; final and without a constructor.
struct FrameArraysBlock {
  // Must stay first, so that a block pointer and a PyObject pointer are the same address. It is
  // uninitialised until FrameArraysObjectFor runs.
  PyObject_HEAD
  Py_ssize_t count;
  Py_ssize_t payload_bytes;
  int64_t* ts_ns;
  // The extra last entry is the end of the last payload, so frame i's size is offsets[i + 1] -
  // offsets[i] with no special case. An empty batch still has one entry, 0.
  uint64_t* offsets;  // count + 1 entries
  uint32_t* stream_id;
  uint32_t* seq;
  char* payload;
};

namespace {

static_assert(sizeof(unsigned int) == 4 && sizeof(unsigned long long) == 8 &&
                  sizeof(long long) == 8,
              "the format codes below name these sizes");

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

PyTypeObject* g_frame_arrays_type = nullptr;
PyTypeObject* g_array_view_type = nullptr;

// One array of a batch as a buffer exporter: memoryview(view) is the array,
// with its format code and shape, and holds the batch.
struct ArrayViewObject {
  PyObject_HEAD
  PyObject* owner;  // the FrameArrays, a strong reference
  // Points into the owner's block; the view frees nothing but its reference.
  void* data;
  Py_ssize_t shape;
  Py_ssize_t itemsize;
  const char* format;
};

// An instance of a heap type holds a reference to that type. The type is read first, because
// tp_free releases the memory self lives in, and dropped last, because tp_free is reached through
// it.
void ArrayViewDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_DECREF(reinterpret_cast<ArrayViewObject*>(self)->owner);
  type->tp_free(self);
  Py_DECREF(type);
}

// Fills in only what the consumer's flags ask for. The shape and strides pointers refer to fields
// of this object, which view->obj keeps alive until the buffer is released.
int ArrayViewGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* a = reinterpret_cast<ArrayViewObject*>(self);
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError,
                    "Writable buffer requested for readonly storage");
    // The buffer protocol requires a null obj on failure.
    view->obj = nullptr;
    return -1;
  }
  view->buf = a->data;
  view->obj = Py_NewRef(self);
  view->len = a->shape * a->itemsize;
  view->readonly = 1;
  view->itemsize = a->itemsize;
  view->format = (flags & PyBUF_FORMAT) != 0 ? const_cast<char*>(a->format)
                                              : nullptr;
  view->ndim = 1;
  // PyBUF_STRIDES includes the PyBUF_ND bit, so these tests compare the full mask; a plain
  // non-zero test would give strides to a consumer that asked only for a shape.
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &a->shape : nullptr;
  view->strides =
      (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &a->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

PyType_Slot kArrayViewSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ArrayViewDealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(ArrayViewGetBuffer)},
    {0, nullptr},
};

PyType_Spec kArrayViewSpec = {
    "_creader._FrameArraysView",
    sizeof(ArrayViewObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kArrayViewSlots,
};

// A memoryview of `count` items of `itemsize` bytes at `data` in `owner`.
PyObject* ArrayView(PyObject* owner, void* data, Py_ssize_t count,
                    Py_ssize_t itemsize, const char* format) {
  auto* a = reinterpret_cast<ArrayViewObject*>(
      PyType_GenericAlloc(g_array_view_type, 0));
  if (a == nullptr) return nullptr;
  a->owner = Py_NewRef(owner);
  a->data = data;
  a->shape = count;
  a->itemsize = itemsize;
  a->format = format;
  PyObject* view = PyMemoryView_FromObject(reinterpret_cast<PyObject*>(a));
  // The memoryview took its own reference through ArrayViewGetBuffer. If making it failed, this
  // drops the last reference and frees the exporter along with its hold on the batch.
  Py_DECREF(a);
  return view;
}

FrameArraysBlock* BlockOf(PyObject* self) {
  return reinterpret_cast<FrameArraysBlock*>(self);
}

PyObject* GetStreamId(PyObject* self, void*) {
  FrameArraysBlock* b = BlockOf(self);
  return ArrayView(self, b->stream_id, b->count, 4, "I");
}
PyObject* GetSeq(PyObject* self, void*) {
  FrameArraysBlock* b = BlockOf(self);
  return ArrayView(self, b->seq, b->count, 4, "I");
}
PyObject* GetTsNs(PyObject* self, void*) {
  FrameArraysBlock* b = BlockOf(self);
  return ArrayView(self, b->ts_ns, b->count, 8, "q");
}
PyObject* GetOffsets(PyObject* self, void*) {
  FrameArraysBlock* b = BlockOf(self);
  // One item more than the other per-frame arrays, for the closing offset.
  return ArrayView(self, b->offsets, b->count + 1, 8, "Q");
}
PyObject* GetPayload(PyObject* self, void*) {
  FrameArraysBlock* b = BlockOf(self);
  return ArrayView(self, b->payload, b->payload_bytes, 1, "B");
}

PyGetSetDef kFrameArraysGetters[] = {
    {"stream_id", GetStreamId, nullptr,
     "Each frame's stream id (uint32, format 'I').", nullptr},
    {"seq", GetSeq, nullptr, "Each frame's sequence number (uint32, 'I').",
     nullptr},
    {"ts_ns", GetTsNs, nullptr,
     "Each frame's device time in ns (int64, 'q').", nullptr},
    {"offsets", GetOffsets, nullptr,
     "len + 1 payload offsets (uint64, 'Q'): frame i's payload is "
     "payload[offsets[i]:offsets[i + 1]].",
     nullptr},
    {"payload", GetPayload, nullptr,
     "The payloads one after another (bytes, 'B').", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

Py_ssize_t FrameArraysLength(PyObject* self) { return BlockOf(self)->count; }

PyObject* FrameArraysRepr(PyObject* self) {
  const FrameArraysBlock* b = BlockOf(self);
  return PyUnicode_FromFormat("<FrameArrays: %zd frames, %zd payload bytes>",
                              b->count, b->payload_bytes);
}

void FrameArraysDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The block came from malloc, so it goes back through free and not tp_free. The arrays lie in
  // the same allocation and go with it.
  std::free(self);
  Py_DECREF(type);
}

PyType_Slot kFrameArraysSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(FrameArraysDealloc)},
    {Py_tp_getset, kFrameArraysGetters},
    {Py_tp_repr, reinterpret_cast<void*>(FrameArraysRepr)},
    {Py_sq_length, reinterpret_cast<void*>(FrameArraysLength)},
    {Py_tp_doc, const_cast<char*>(
                    "One batch of frames as arrays: stream_id, seq, ts_ns, "
                    "offsets and payload, each a read-only memoryview with "
                    "a format code. Comes only from Reader.poll_arrays.")},
    {0, nullptr},
};

PyType_Spec kFrameArraysSpec = {
    "_creader.FrameArrays",
    sizeof(FrameArraysBlock),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kFrameArraysSlots,
};

}  // namespace

// Sizes everything first, then makes one allocation and copies each payload once. The 8-byte
// arrays come before the 4-byte ones, which keeps every array aligned. With 3 frames and the
// header ending at H, ts_ns is at H, offsets at H + 24, stream_id at H + 56, seq at H + 68 and the
// payloads at H + 80. Returns null when malloc fails and sets no Python error, since the GIL may
// not be held.
FrameArraysBlock* FillFrameArrays(const std::vector<Message>& messages) {
  const size_t n = messages.size();
  size_t payload_bytes = 0;
  for (const Message& m : messages) payload_bytes += m.payload.size();
  const size_t ts_at = RoundUp8(sizeof(FrameArraysBlock));
  const size_t offsets_at = ts_at + 8 * n;
  const size_t stream_id_at = offsets_at + 8 * (n + 1);
  const size_t seq_at = stream_id_at + 4 * n;
  const size_t payload_at = RoundUp8(seq_at + 4 * n);
  char* mem = static_cast<char*>(std::malloc(payload_at + payload_bytes));
  if (mem == nullptr) return nullptr;
  auto* b = reinterpret_cast<FrameArraysBlock*>(mem);
  b->count = static_cast<Py_ssize_t>(n);
  b->payload_bytes = static_cast<Py_ssize_t>(payload_bytes);
  b->ts_ns = reinterpret_cast<int64_t*>(mem + ts_at);
  b->offsets = reinterpret_cast<uint64_t*>(mem + offsets_at);
  b->stream_id = reinterpret_cast<uint32_t*>(mem + stream_id_at);
  b->seq = reinterpret_cast<uint32_t*>(mem + seq_at);
  b->payload = mem + payload_at;
  uint64_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const Message& m = messages[i];
    b->ts_ns[i] = quelm_schema::TimestampNs(m.timestamp);
    b->stream_id[i] = m.stream_id;
    b->seq[i] = m.seq;
    // Payloads of 5, 0 and 3 bytes give offsets 0, 5, 5 and, after the loop, 8.
    b->offsets[i] = at;
    std::memcpy(b->payload + at, m.payload.data(), m.payload.size());
    at += m.payload.size();
  }
  b->offsets[n] = at;
  return b;
}

void FreeFrameArrays(FrameArraysBlock* block) { std::free(block); }

// Takes over the block. A null one becomes MemoryError, so a failed FillFrameArrays result can be
// passed straight in once the GIL is held.
PyObject* FrameArraysObjectFor(FrameArraysBlock* block) {
  if (block == nullptr) return PyErr_NoMemory();
  // Takes a reference to the (heap) type, as an instance must.
  return PyObject_Init(reinterpret_cast<PyObject*>(block), g_frame_arrays_type);
}

// An exact type match is enough, as the type does not allow subclasses. AppendMessagesOf casts
// without checking, so test an unknown object here first.
bool IsFrameArrays(PyObject* obj) { return Py_TYPE(obj) == g_frame_arrays_type; }

void AppendMessagesOf(PyObject* arrays, std::vector<Message>* out) {
  const FrameArraysBlock* b = BlockOf(arrays);
  out->reserve(out->size() + static_cast<size_t>(b->count));
  for (Py_ssize_t i = 0; i < b->count; ++i) {
    Message m;
    m.stream_id = b->stream_id[i];
    m.seq = b->seq[i];
    // The nanosecond count is kept, but not always its split: 0 s with 1500000000 ns comes back as
    // 1 s with 500000000 ns.
    quelm_schema::SetTimestampNs(&m.timestamp, b->ts_ns[i]);
    // Assigning from a string_view copies the bytes, so the messages do not depend on the batch
    // staying alive.
    m.payload = std::string_view(b->payload + b->offsets[i],
                                 b->offsets[i + 1] - b->offsets[i]);
    out->push_back(std::move(m));
  }
}

void AddFrameArraysType(py::module_& m) {
  // Both types live as long as the process: batches and views may outlive
  // the module's dict at shutdown.
  PyObject* view_type =
      PyType_FromModuleAndSpec(m.ptr(), &kArrayViewSpec, nullptr);
  if (view_type == nullptr) throw py::error_already_set();
  g_array_view_type = reinterpret_cast<PyTypeObject*>(view_type);
  py::object type = py::reinterpret_steal<py::object>(
      PyType_FromModuleAndSpec(m.ptr(), &kFrameArraysSpec, nullptr));
  if (!type) throw py::error_already_set();
  // The extra reference belongs to the global pointer; `type` keeps its own, which is dropped on
  // return.
  g_frame_arrays_type = reinterpret_cast<PyTypeObject*>(type.inc_ref().ptr());
  m.add_object("FrameArrays", type);
}

}  // namespace creader_binding
