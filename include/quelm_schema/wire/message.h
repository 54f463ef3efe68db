// The in-memory record of one framed message and its shared byte body.
//
// A Message carries four wire fields (stream_id, seq, timestamp, payload),
// four sender-side hints that never travel, and a cache of its own stream
// encoding. A Payload is a view of immutable bytes plus a shared owner that
// keeps them alive: its own allocation, or a block shared with other
// payloads (the receive path copies all payloads of one read into one
// block). Copying a Message or a Payload never copies payload bytes.
//
// Lifetime: a Payload's bytes stay valid as long as any copy of it (or any
// other holder of its owner) lives; an empty payload reads as empty with a
// non-null data() pointing at a zero byte. The one exception is
// Payload::Unowned, which holds no owner (see there).
//
// Thread safety: a Payload's bytes are never modified once shared, so any
// number of threads may read them; copies may be made and dropped on any
// thread (only the owner's reference count changes, atomically). A Message
// has no lock; its `framed` cache is filled by Send without synchronisation,
// so one Message object must not be handed to Send from two threads at once.
// Copies are independent.
#ifndef QUELM_SCHEMA_WIRE_MESSAGE_H_
#define QUELM_SCHEMA_WIRE_MESSAGE_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "google/protobuf/timestamp.pb.h"
#include "quelm_schema/wire/shared_bytes.h"

namespace quelm_schema::wire {

// Immutable bytes and the shared owner that keeps them alive. Every empty
// form reads the same: size() 0, view() empty, data() non-null and pointing
// at a zero byte. Non-empty bytes are not zero-terminated in general (a
// payload may alias a block shared with others); read them through data()
// with size(), or view().
class Payload {
 public:
  Payload() = default;
  // Implicit so a payload can be assigned from bytes. Empty input
  // allocates nothing, non-empty input one block. A string's buffer is
  // adopted (moved, not copied); a view's or a text's bytes are copied.
  Payload(std::string bytes) {  // NOLINT(google-explicit-constructor)
    if (bytes.empty()) return;
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    data_ = shared->data();
    size_ = shared->size();
    owner_ = std::move(shared);
  }
  Payload(std::string_view bytes) {  // NOLINT(google-explicit-constructor)
    if (bytes.empty()) return;
    std::shared_ptr<char[]> copy =
        std::make_shared_for_overwrite<char[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    data_ = copy.get();
    size_ = bytes.size();
    owner_ = std::move(copy);
  }
  // Copies the zero-terminated text without its terminator; null is empty.
  Payload(const char* text)  // NOLINT(google-explicit-constructor)
      : Payload(text == nullptr ? std::string_view() : std::string_view(text)) {}
  // Adopts bytes that are already shared, without copying; null is empty.
  explicit Payload(std::shared_ptr<const std::string> bytes) {
    if (bytes == nullptr || bytes->empty()) return;
    data_ = bytes->data();
    size_ = bytes->size();
    owner_ = std::move(bytes);
  }
  // Aliases `size` bytes at `data` inside memory that `owner` keeps alive,
  // without copying (many payloads may share one owner). The bytes must not
  // change while any holder of `owner` can read them. An empty payload
  // drops the owner, so it pins nothing.
  Payload(std::shared_ptr<const void> owner, const char* data, size_t size) {
    if (size == 0) return;
    assert(data != nullptr);
    data_ = data;
    size_ = size;
    owner_ = std::move(owner);
  }

  // A payload that views `bytes` without owning them: for a message built,
  // encoded and dropped within one call. The caller keeps the bytes alive
  // and unchanged for as long as this payload or any copy of it is used;
  // nothing may keep such a payload (or a Message holding it) past that.
  static Payload Unowned(std::string_view bytes) {
    return Payload(nullptr, bytes.data(), bytes.size());
  }

  Payload(const Payload&) = default;
  Payload& operator=(const Payload&) = default;
  // A moved-from payload is empty.
  Payload(Payload&& other) noexcept
      : owner_(std::move(other.owner_)),
        data_(std::exchange(other.data_, "")),
        size_(std::exchange(other.size_, 0)) {}
  Payload& operator=(Payload&& other) noexcept {
    if (this != &other) {
      owner_ = std::move(other.owner_);
      data_ = std::exchange(other.data_, "");
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  std::string_view view() const { return std::string_view(data_, size_); }
  // The same view, implicitly, for callers that take a string_view. What
  // still differs from a std::string: the bytes are read-only and not
  // zero-terminated, there is no implicit std::string (str() copies), and a
  // view made from a payload lives only as long as the payload's owner.
  operator std::string_view() const {  // NOLINT(google-explicit-constructor)
    return view();
  }
  // A copy of the bytes.
  std::string str() const { return std::string(data_, size_); }
  // Never null; points at a zero byte when empty.
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::shared_ptr<const void> owner_;  // null for empty and Unowned payloads
  const char* data_ = "";
  size_t size_ = 0;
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
