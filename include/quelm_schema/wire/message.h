// The in-memory record of one framed message and its shared byte body.
//
// A Message carries four wire fields (stream_id, seq, timestamp, payload),
// four sender-side hints that never travel, and a cache of its own stream
// encoding. Payload bytes live in one shared immutable string, so copying a
// Message or a Payload never copies payload bytes.
//
// Thread safety: a Payload's bytes are never modified once shared, so any
// number of threads may read them. A Message has no lock; its `framed` cache
// is filled by Send without synchronisation, so one Message object must not
// be handed to Send from two threads at once. Copies are independent.
#ifndef QUELM_SCHEMA_WIRE_MESSAGE_H_
#define QUELM_SCHEMA_WIRE_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "google/protobuf/timestamp.pb.h"
#include "quelm_schema/wire/shared_bytes.h"

namespace quelm_schema::wire {

// Shared, immutable byte string. A null pointer and a pointer to an empty
// string read the same through every accessor.
class Payload {
 public:
  Payload() = default;
  // Constructors 2 to 4 always allocate a new shared string, even for empty
  // input. They are implicit so a payload can be assigned from bytes.
  Payload(std::string bytes)  // NOLINT(google-explicit-constructor)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  Payload(std::string_view bytes)  // NOLINT(google-explicit-constructor)
      : Payload(std::string(bytes)) {}
  // A null pointer yields an empty payload (no allocation).
  Payload(const char* text)  // NOLINT(google-explicit-constructor)
      : bytes_(text == nullptr ? nullptr
                               : std::make_shared<const std::string>(text)) {}
  // Adopts bytes that are already shared, without copying; null is empty.
  explicit Payload(std::shared_ptr<const std::string> bytes)
      : bytes_(std::move(bytes)) {}

  // Valid for as long as this payload (or any copy of it) lives; for an empty
  // payload, a process-wide static empty string.
  const std::string& str() const { return bytes_ ? *bytes_ : EmptyString(); }
  operator const std::string&() const {  // NOLINT(google-explicit-constructor)
    return str();
  }
  // Never null; points at a zero terminator when empty.
  const char* data() const { return str().data(); }
  size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }

 private:
  static const std::string& EmptyString() {
    static const std::string kEmpty;  // thread-safe one-time initialisation
    return kEmpty;
  }

  std::shared_ptr<const std::string> bytes_;
};

struct Message {
  // Wire fields.
  uint32_t stream_id = 0;
  uint32_t seq = 0;  // chosen by the producer; never generated or checked here
  google_protobuf_Timestamp timestamp = {0, 0};  // set by the producer
  Payload payload;

  // Sender hints; never on the wire, false on every decoded message.
  bool bulk = false;         // bulk (video) class: bulk outbox, shed first
  bool keyframe = false;     // passes the keyframes-only gate
  bool decimatable = false;  // may be shed while the link is stalled
  bool no_degrade = false;   // bulk message exempt from the keyframes-only gate

  // Cache of this message's complete stream encoding (COBS frame plus the
  // zero delimiter). Filled by the first Send through a const reference and
  // never invalidated: reset it to null after changing a sent message.
  mutable SharedBytes framed;
};

}  // namespace quelm_schema::wire

#endif  // QUELM_SCHEMA_WIRE_MESSAGE_H_
