#include "quelm_schema/transport/link_descriptor.h"

#include <cassert>
#include <chrono>
#include <new>

#include "transport/fd_closer.h"
#include "transport/output_tail.h"

namespace quelm_schema::transport {
namespace {

// Out of Write, so that a write without a tail (a pty, a socket) stays a
// thin call around WriteSome.
[[gnu::noinline]] void Record(OutputTail* tail, const uint8_t* data,
                              size_t n) {
  tail->Append(data, n);
}

}  // namespace

long LinkDescriptor::DriverUnsentBytes(int fd) {
  if (IsPseudoTerminal(fd)) return -1;
  return TerminalUnsentBytes(fd);
}

LinkDescriptor::LinkDescriptor(const DriverProbe* probe) : probe_(probe) {}

long LinkDescriptor::UnsentBytes(int fd) const {
  return probe_ != nullptr ? probe_->UnsentOutputBytes(fd)
                           : DriverUnsentBytes(fd);
}

LinkDescriptor::~LinkDescriptor() {
  if (fd_ >= 0) (void)CloseFdWithoutWaiting(fd_);
}

void LinkDescriptor::Set(int fd) {
  fd_ = fd;
  up_.store(fd >= 0, std::memory_order_release);
}

bool LinkDescriptor::Adopt(int fd, bool lead_zero) {
  assert(fd_ < 0);  // the previous descriptor is never leaked
  if (fd < 0) return false;
  if (!SetNonblocking(fd)) {
    (void)CloseFdWithoutWaiting(fd);
    return false;
  }
  Set(fd);
  method_ = WriteMethodFor(fd);
  if (UnsentBytes(fd) < 0) {
    tail_.reset();
    return true;
  }
  try {
    if (!tail_) tail_ = std::make_unique<OutputTail>();
    tail_->Reset(lead_zero);
  } catch (const std::bad_alloc&) {
    // Without it the frames a close discards go uncounted; the link itself
    // is unaffected.
  }
  return true;
}

long LinkDescriptor::Write(const uint8_t* data, size_t len) {
  const long n = WriteSome(fd_, data, len, method_);
  if (n > 0 && tail_ != nullptr) Record(tail_.get(), data, static_cast<size_t>(n));
  return n;
}

long LinkDescriptor::Read(uint8_t* buf, size_t max_bytes) const {
  return ReadSome(fd_, buf, max_bytes);
}

bool LinkDescriptor::DriverHoldsOutput() const {
  return fd_ >= 0 && tail_ != nullptr && UnsentBytes(fd_) > 0;
}

uint64_t LinkDescriptor::Close() {
  assert(fd_ >= 0);
  uint64_t lost = 0;
  if (tail_ != nullptr) {
    // Counted as written when the driver took them, but the close discards
    // them: they are lost, not delivered.
    const long unsent = UnsentBytes(fd_);
    if (unsent > 0) lost = tail_->FramesIn(static_cast<uint64_t>(unsent));
  }
  last_close_ = CloseFdWithoutWaiting(fd_);
  Set(-1);
  return lost;
}

void LinkDescriptor::Forget() {
  assert(fd_ >= 0);
  Set(-1);
}

bool LinkDescriptor::PreviousCloseDone(int64_t wait_ms) const {
  return CloseDone(last_close_, std::chrono::milliseconds(wait_ms));
}

}  // namespace quelm_schema::transport
