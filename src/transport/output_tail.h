// OutputTail: the last bytes written to one descriptor, kept so that the
// frames among the bytes a terminal driver still holds when the descriptor
// is closed can be counted as lost rather than vanish with the close.
//
// A frame ends with its zero delimiter and has no zero byte inside, so the
// frames that have not all left are those whose delimiter is among the last
// `unsent` bytes written. A descriptor the endpoint opened starts with a
// lone zero byte that ends no frame; Reset says whether there is one.
//
// Not thread-safe: the endpoint's I/O thread owns it.
#ifndef QUELM_SCHEMA_SRC_TRANSPORT_OUTPUT_TAIL_H_
#define QUELM_SCHEMA_SRC_TRANSPORT_OUTPUT_TAIL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace quelm_schema::transport {

class OutputTail {
 public:
  // Far more than any terminal driver holds (a gadget port 8 KiB, a UART
  // a page): the bytes a driver reports unsent are always among these.
  static constexpr size_t kCapacityBytes = 256 * 1024;

  // A new descriptor: nothing written yet. `lead_zero` says its first byte
  // will be the zero that ends no frame.
  void Reset(bool lead_zero) {
    written_ = 0;
    lead_zero_ = lead_zero;
  }

  // Records `n` bytes the descriptor has just accepted. Without memory for
  // the ring (allocated on first use) nothing is recorded and FramesIn
  // counts what it can.
  void Append(const uint8_t* data, size_t n) {
    if (ring_.empty()) {
      try {
        ring_.resize(kCapacityBytes);
      } catch (const std::bad_alloc&) {
        return;
      }
    }
    // Only the last kCapacityBytes matter.
    if (n > kCapacityBytes) {
      data += n - kCapacityBytes;
      written_ += n - kCapacityBytes;
      n = kCapacityBytes;
    }
    size_t at = static_cast<size_t>(written_ % kCapacityBytes);
    const size_t first = std::min(n, kCapacityBytes - at);
    std::copy(data, data + first, ring_.begin() + at);
    std::copy(data + first, data + n, ring_.begin());
    written_ += n;
  }

  // Frames whose delimiter is among the last `unsent` bytes recorded. A
  // count beyond what was recorded (or beyond kCapacityBytes) is cut to it.
  uint64_t FramesIn(uint64_t unsent) const {
    if (ring_.empty()) return 0;
    const uint64_t kept = std::min<uint64_t>(written_, kCapacityBytes);
    unsent = std::min(unsent, kept);
    uint64_t frames = 0;
    for (uint64_t offset = written_ - unsent; offset < written_; ++offset) {
      if (ring_[offset % kCapacityBytes] == 0 && !(lead_zero_ && offset == 0)) {
        ++frames;
      }
    }
    return frames;
  }

 private:
  std::vector<uint8_t> ring_;
  uint64_t written_ = 0;  // bytes recorded on this descriptor
  bool lead_zero_ = false;
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_SRC_TRANSPORT_OUTPUT_TAIL_H_
