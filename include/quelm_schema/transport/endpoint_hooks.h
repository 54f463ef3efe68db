// What a FramedFdEndpoint takes from outside through its options instead of
// deciding itself: the clock its rules run on, the probe that asks a
// descriptor's driver what it still holds, and an observer of the I/O
// thread's passes. Each is optional (null: the real one, or none) and is
// owned by the caller, who keeps it alive while the endpoint lives.
#ifndef QUELM_SCHEMA_TRANSPORT_ENDPOINT_HOOKS_H_
#define QUELM_SCHEMA_TRANSPORT_ENDPOINT_HOOKS_H_

#include <cstdint>

namespace quelm_schema::transport {

// Monotonic nanoseconds. The I/O thread reads it once per pass and hands
// that reading to the health check and the reopen policy; Send reads it for
// the keyframes-only deadline and stream spacing; Stop for its linger's
// deadline. Any thread.
class EndpointClock {
 public:
  virtual int64_t NowNs() const = 0;

 protected:
  ~EndpointClock() = default;
};

// Bytes written to `fd` that its driver still holds, or -1 when the driver
// holds none of its own. Only where it is not -1 are the last bytes written
// kept, to count the frames a close discards. Asked when a descriptor is
// adopted, while a stop lingers and at each close. The I/O thread, or the
// controlling thread while no I/O thread runs.
class DriverProbe {
 public:
  virtual long UnsentOutputBytes(int fd) const = 0;

 protected:
  ~DriverProbe() = default;
};

// Told, on the I/O thread, of every pass but those of a lingering stop,
// with the pass's time: just before the reopen policy is asked, and at the
// end of the pass. Neither may call Stop (Stop joins that thread).
class PassObserver {
 public:
  // The link is as the reopen policy is about to find it.
  virtual void BeforeReopen(int64_t now_ns) { (void)now_ns; }
  // Everything the pass does is done.
  virtual void AfterPass(int64_t now_ns) = 0;

 protected:
  ~PassObserver() = default;
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_ENDPOINT_HOOKS_H_
