// Per-stream send rules, applied by an endpoint's send admission.
//
// A StreamPolicy is built once, handed to an endpoint whole and replaced
// whole; the map is never edited after it is shared, so any thread may read
// it through its own copy of the pointer.
#ifndef QUELM_SCHEMA_TRANSPORT_STREAM_POLICY_H_
#define QUELM_SCHEMA_TRANSPORT_STREAM_POLICY_H_

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace quelm_schema::transport {

struct StreamRule {
  // Discard every message of the stream at send time, without counting it.
  bool drop = false;
  // Minimum spacing between two accepted non-bulk messages of the stream;
  // 0 means no spacing rule.
  int64_t min_gap_us = 0;
};

// Stream identifier -> rule. Null, or a stream missing from the map, means
// no rule for that stream.
using StreamPolicy =
    std::shared_ptr<const std::unordered_map<uint32_t, StreamRule>>;

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_STREAM_POLICY_H_
