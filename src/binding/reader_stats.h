// Reader.stats() as a dict, from one table of its keys: the dict, the
// module's STATS_KEYS and (through a test) the stub's ReaderStats all
// follow it.
#ifndef CREADER_BINDING_READER_STATS_H_
#define CREADER_BINDING_READER_STATS_H_

#include <pybind11/pybind11.h>

#include "quelm_schema/transport/device_reader.h"

namespace creader_binding {

namespace py = pybind11;

// The dict of `stats`, with the keys in STATS_KEYS' order. REQUIRES: the
// GIL is held.
py::dict StatsDict(const quelm_schema::transport::DeviceReader::Stats& stats);

// Adds STATS_KEYS, the tuple of stats()' keys in order, to `m`.
void AddStatsKeys(py::module_& m);

}  // namespace creader_binding

#endif  // CREADER_BINDING_READER_STATS_H_
