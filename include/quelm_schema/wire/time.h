// Time helpers: the monotonic clock and protobuf timestamp <-> nanoseconds.
//
// Message timestamps are set by producers; the library never reads a clock
// for them. MonotonicNs is for deadlines only.
#ifndef QUELM_SCHEMA_WIRE_TIME_H_
#define QUELM_SCHEMA_WIRE_TIME_H_

#include <chrono>
#include <cstdint>

#include "google/protobuf/timestamp.pb.h"

namespace quelm_schema {

inline constexpr int64_t kNanosPerSecond = 1000000000;

// Nanoseconds of the steady clock, from an arbitrary origin.
inline int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// seconds * 1e9 + nanos, without normalisation. A peer may send a timestamp
// whose value does not fit in 64 bits; the arithmetic is done on unsigned
// values so such input wraps as two's complement instead of overflowing.
inline int64_t TimestampNs(const google_protobuf_Timestamp& ts) {
  const uint64_t secs = static_cast<uint64_t>(ts.seconds);
  const uint64_t nanos = static_cast<uint64_t>(static_cast<int64_t>(ts.nanos));
  return static_cast<int64_t>(secs * static_cast<uint64_t>(kNanosPerSecond) +
                              nanos);
}

// Quotient truncated toward zero; nanos carries the sign of ns and always
// fits in 32 bits. Exact inverse of TimestampNs for every 64-bit count.
inline void SetTimestampNs(google_protobuf_Timestamp* ts, int64_t ns) {
  ts->seconds = ns / kNanosPerSecond;
  ts->nanos = static_cast<int32_t>(ns - ts->seconds * kNanosPerSecond);
}

}  // namespace quelm_schema

#endif  // QUELM_SCHEMA_WIRE_TIME_H_
