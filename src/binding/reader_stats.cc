#include "reader_stats.h"

#include <string.h>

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
  // The symbolic name ("EACCES"), "" while the last open succeeded.
  const char* name = stats.last_open_error == 0
                         ? ""
                         : strerrorname_np(stats.last_open_error);
  d[kLastOpenError] = name != nullptr ? std::string(name)
                                      : std::to_string(stats.last_open_error);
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
