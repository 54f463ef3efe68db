// The endpoint interface: one link to a peer that exchanges framed messages.
//
// An endpoint owns its link and the thread that serves it. Producers hand it
// messages with Send; the endpoint hands every decoded inbound message to the
// InboundFn given to Start, on its own thread, and tells the ClosedFn (at most
// once in its life) when a link that cannot come back has closed.
//
// Thread rules are those of the implementation; FramedFdEndpoint documents
// them (framed_fd.h).
#ifndef QUELM_SCHEMA_TRANSPORT_ENDPOINT_H_
#define QUELM_SCHEMA_TRANSPORT_ENDPOINT_H_

#include <cstdint>
#include <functional>

#include "quelm_schema/transport/stream_policy.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {

class Endpoint {
 public:
  // Receives one decoded message and the endpoint it arrived on. Runs on the
  // endpoint's I/O thread.
  using InboundFn = std::function<void(wire::Message, Endpoint*)>;
  // Told that the endpoint's link has closed for good. Runs on the I/O thread.
  using ClosedFn = std::function<void(Endpoint*)>;
  // Per-stream admission rules, built once and replaced whole
  // (stream_policy.h).
  using StreamPolicy = transport::StreamPolicy;

  virtual ~Endpoint() = default;

  // Installs the callbacks (either may be empty) and starts serving the link.
  virtual void Start(InboundFn on_inbound, ClosedFn on_closed) = 0;
  // Offers one message to the peer; never blocks on the link and never says
  // whether the message was admitted. Keeps nothing of `msg` but its frame
  // cache (`framed`) past the call: a caller may pass a payload that views
  // bytes it owns only for the call (Payload::Unowned).
  virtual void Send(const wire::Message& msg) = 0;
  // Stops serving the link and releases its descriptors. Idempotent.
  virtual void Stop() = 0;

  // Replaces the per-stream rules; null removes them. The base ignores them.
  virtual void SetStreamPolicy(StreamPolicy policy) { (void)policy; }
  // Asks for queued bulk output to be discarded. The base has none.
  virtual void RequestBulkFlush() {}
  // Asks for bulk traffic to be limited to key frames for a while. The base
  // has no such limit.
  virtual void RequestVideoDegrade() {}
  // Whether the peer is judged to have stopped reading. The base never is.
  virtual bool Stalled() const { return false; }
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_ENDPOINT_H_
