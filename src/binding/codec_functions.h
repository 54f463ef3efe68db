// The module's functions over the stream codec alone: deframe and encode.
#ifndef CREADER_BINDING_CODEC_FUNCTIONS_H_
#define CREADER_BINDING_CODEC_FUNCTIONS_H_

#include <pybind11/pybind11.h>

namespace creader_binding {

// Adds deframe and encode to `m`. Called once at import.
void AddCodecFunctions(pybind11::module_& m);

}  // namespace creader_binding

#endif  // CREADER_BINDING_CODEC_FUNCTIONS_H_
