// FrameArrays: one batch of decoded messages as five arrays, one Python
// object per batch instead of one per frame.
//
// A batch of n frames is one block of memory: ts_ns (int64, "q"), offsets
// (uint64, "Q", n + 1 entries: frame i's payload is payload[offsets[i]:
// offsets[i + 1]]), stream_id and seq (uint32, "I") and the payloads one
// after another (bytes, "B"), each array 8-byte aligned. Each array is read
// through a memoryview with its format code, which NumPy reads without a
// copy; a view keeps the block alive after the batch object, the Reader and
// the module's other objects are gone. Nothing in a batch ever changes.
#ifndef CREADER_BINDING_FRAME_ARRAYS_H_
#define CREADER_BINDING_FRAME_ARRAYS_H_

#include <Python.h>

#include <vector>

#include <pybind11/pybind11.h>

#include "quelm_schema/wire/message.h"

namespace creader_binding {

// A batch's block, filled and not yet a Python object: made without the
// GIL, so the copy of the payloads runs while other threads run Python.
struct FrameArraysBlock;

// Copies `messages`, in their order, into a new block; null when the
// memory cannot be had. Needs no GIL.
FrameArraysBlock* FillFrameArrays(const std::vector<quelm_schema::wire::Message>& messages);

// Frees a block that never became an object. Needs no GIL.
void FreeFrameArrays(FrameArraysBlock* block);

// The Python object for `block`, which it takes over; a new reference, or
// null with a Python error set (the block freed) when `block` is null.
// REQUIRES: the GIL is held.
PyObject* FrameArraysObjectFor(FrameArraysBlock* block);

// Whether `obj` is a FrameArrays.
bool IsFrameArrays(PyObject* obj);

// Appends copies of the messages of `arrays` (a FrameArrays) to `out`, for
// a batch given back to the inbox: the copies own their payloads, so the
// batch may die before they are taken. Calls no Python code.
// REQUIRES: the GIL is held.
void AppendMessagesOf(PyObject* arrays,
                      std::vector<quelm_schema::wire::Message>* out);

// Makes the FrameArrays type (and that of its array views) and adds it to
// `m`. Called once at import.
void AddFrameArraysType(pybind11::module_& m);

}  // namespace creader_binding

#endif  // CREADER_BINDING_FRAME_ARRAYS_H_
