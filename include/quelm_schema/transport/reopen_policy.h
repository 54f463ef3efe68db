// ReopenPolicy: when an endpoint whose link comes from a factory closes its
// link and opens a new one. The endpoint owns its policy and asks it once
// per pass of the I/O thread (except while a stop lingers), handing it the
// pass's time and a LinkControl to act through. The policy is destroyed
// only after the I/O thread has been joined, so it may keep any state of
// its own without its owner stopping the thread first.
#ifndef QUELM_SCHEMA_TRANSPORT_REOPEN_POLICY_H_
#define QUELM_SCHEMA_TRANSPORT_REOPEN_POLICY_H_

#include <cstddef>
#include <cstdint>

namespace quelm_schema::transport {

// What a reopen policy may see of its endpoint and do to it. I/O thread
// only, during the policy's Tick.
class LinkControl {
 public:
  // The endpoint holds an open link descriptor.
  virtual bool link_up() const = 0;
  // Whether the close of the previous descriptor is done, waiting at most
  // `wait_ms` for it. A tty whose close is still draining must not be
  // opened again yet: the open would wait in the kernel for that close.
  virtual bool PreviousCloseDone(int64_t wait_ms) const = 0;
  // Closes the descriptor, discards queued output (counted) and unfinished
  // input, opens the stall door and the keyframes-only gate.
  // REQUIRES: link_up().
  virtual void MarkLinkDead() = 0;
  // Opens a new descriptor through the factory; true if the link is up.
  // REQUIRES: !link_up().
  virtual bool Reopen() = 0;
  // errno of the last open through the factory, 0 if it succeeded.
  virtual int last_open_errno() const = 0;
  // The health check judges the link stalled (no bytes taken for the stall
  // time while output waits).
  virtual bool stalled() const = 0;
  // Bytes waiting in the outboxes.
  virtual size_t outbox_pending() const = 0;
  // Bytes the link has accepted since the endpoint was made.
  virtual uint64_t accepted_total() const = 0;

 protected:
  ~LinkControl() = default;
};

class ReopenPolicy {
 public:
  virtual ~ReopenPolicy() = default;
  // One pass of the I/O thread at `now_ns` (the endpoint's clock).
  virtual void Tick(int64_t now_ns, LinkControl& link) = 0;
};

// A link that is down is opened again at once, and while opening keeps
// failing, at most once per `backoff_ns`. A tty still closing is waited for
// by later passes, never by this one.
class BackoffReopen final : public ReopenPolicy {
 public:
  explicit BackoffReopen(int64_t backoff_ns) : backoff_ns_(backoff_ns) {}
  void Tick(int64_t now_ns, LinkControl& link) override {
    if (link.link_up()) {
      next_try_ns_ = 0;  // the next death is answered at once
      return;
    }
    if (!link.PreviousCloseDone(0)) return;
    if (now_ns < next_try_ns_) return;
    if (!link.Reopen()) next_try_ns_ = now_ns + backoff_ns_;
  }

 private:
  const int64_t backoff_ns_;
  // No attempt before this time, set by a failed one.
  int64_t next_try_ns_ = 0;
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_REOPEN_POLICY_H_
