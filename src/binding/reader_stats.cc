#include "reader_stats.h"

#include <cstdint>
#include <string>

namespace creader_binding {

namespace {

using Stats = quelm_schema::transport::DeviceReader::Stats;

// Every count of stats(), in the dict's order: the link's state comes
// before them and the last open error after them.
struct Counter {
  const char* key;
  uint64_t Stats::*field;
};

constexpr Counter kCounters[] = {
    {"reopens", &Stats::reopens},
    {"frames_in", &Stats::frames_in},
    {"bytes_in", &Stats::bytes_in},
    {"frames_out", &Stats::frames_out},
    {"bytes_out", &Stats::bytes_out},
    {"damaged", &Stats::damaged},
    {"oversized", &Stats::oversized},
    {"inbox_dropped", &Stats::inbox_dropped},
    {"inbound_alloc_failed", &Stats::inbound_alloc_failed},
    {"outbound_alloc_failed", &Stats::outbound_alloc_failed},
    {"outbound_dropped", &Stats::outbound_dropped},
    {"diagnostics_suppressed", &Stats::diagnostics_suppressed},
    {"open_failures", &Stats::open_failures},
};

constexpr const char* kLinkUp = "link_up";
constexpr const char* kLastOpenError = "last_open_error";

}  // namespace

py::dict StatsDict(const Stats& stats) {
  py::dict d;
  d[kLinkUp] = stats.link_up;
  for (const Counter& counter : kCounters) d[counter.key] = stats.*counter.field;
  // The symbolic name ("EACCES") as Python's errno module gives it, the
  // number where it has none, "" while the last open succeeded. (glibc's
  // strerrorname_np would do, but only from 2.32 on: the wheels load on
  // older C libraries.)
  if (stats.last_open_error == 0) {
    d[kLastOpenError] = "";
  } else {
    py::object name = py::module_::import("errno").attr("errorcode").attr("get")(
        stats.last_open_error);
    d[kLastOpenError] =
        name.is_none() ? py::str(std::to_string(stats.last_open_error)) : name;
  }
  return d;
}

void AddStatsKeys(py::module_& m) {
  py::list keys;
  keys.append(kLinkUp);
  for (const Counter& counter : kCounters) keys.append(counter.key);
  keys.append(kLastOpenError);
  m.attr("STATS_KEYS") = py::tuple(keys);
}

}  // namespace creader_binding
