// SharedBytes: an immutable run of bytes in one shared allocation (the
// reference count and the bytes together), for a message's stream encoding
// that an outbox queues and the I/O thread writes and releases.
//
// A default SharedBytes is null: it holds no block, data() is null and size()
// is 0. Copies share the block; the bytes are never changed once made, so any
// number of threads may read them while each copy stays with one thread.
//
// A shared_ptr<const std::vector<uint8_t>> converts implicitly, without a
// copy (the vector becomes the block). What still differs from such a
// pointer: the bytes are read-only and their number fixed (no vector
// interface), null is tested with operator bool, and a SharedBytes made
// from a vector is larger (it holds the size beside the pointer).
#ifndef QUELM_SCHEMA_WIRE_SHARED_BYTES_H_
#define QUELM_SCHEMA_WIRE_SHARED_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace quelm_schema::wire {

class SharedBytes {
 public:
  SharedBytes() = default;

  // A block of `capacity` bytes that `fill(uint8_t* out)` writes; fill
  // returns how many it wrote (at most `capacity`), which becomes size().
  // The block keeps its capacity: callers size it close to the result.
  // Throws std::bad_alloc.
  template <typename Fill>
  static SharedBytes Make(size_t capacity, Fill&& fill) {
    std::shared_ptr<uint8_t[]> block =
        std::make_shared_for_overwrite<uint8_t[]>(capacity);
    const size_t used = std::forward<Fill>(fill)(block.get());
    return SharedBytes(std::move(block), used);
  }

  // Adopts the vector's bytes without copying them: the result keeps the
  // vector alive, and its bytes must not change while it does (the vector
  // is const to every holder of `bytes`; none may cast that away). A null
  // pointer gives a null SharedBytes; an empty vector, a non-null one of
  // size 0.
  SharedBytes(  // NOLINT(google-explicit-constructor)
      std::shared_ptr<const std::vector<uint8_t>> bytes) {
    if (bytes == nullptr) return;
    static constexpr uint8_t kNoBytes = 0;  // a non-null data() when empty
    size_ = bytes->size();
    const uint8_t* const data = size_ != 0 ? bytes->data() : &kNoBytes;
    bytes_ = std::shared_ptr<const uint8_t[]>(std::move(bytes), data);
  }

  // A copy of `n` bytes at `data`. Throws std::bad_alloc.
  static SharedBytes Copy(const void* data, size_t n) {
    return Make(n, [&](uint8_t* out) {
      if (n != 0) std::memcpy(out, data, n);
      return n;
    });
  }

  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  explicit operator bool() const { return bytes_ != nullptr; }
  // How many SharedBytes share this block (0 when null).
  long use_count() const { return bytes_.use_count(); }
  // Whether both name the same block (or are both null).
  bool SameBlock(const SharedBytes& other) const {
    return bytes_ == other.bytes_;
  }

 private:
  SharedBytes(std::shared_ptr<const uint8_t[]> bytes, size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::shared_ptr<const uint8_t[]> bytes_;
  size_t size_ = 0;
};

}  // namespace quelm_schema::wire

#endif  // QUELM_SCHEMA_WIRE_SHARED_BYTES_H_
