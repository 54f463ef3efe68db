#include "quelm_schema/transport/device_reader.h"

#include <errno.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace quelm_schema::transport {

void DeviceReader::CheckOptions(const Options& options) {
  if (options.read_coalesce_us < 0 ||
      options.read_coalesce_us > kMaxReadCoalesceUs) {
    throw std::invalid_argument(
        "read_coalesce_us must be from 0 to " + std::to_string(kMaxReadCoalesceUs) +
        ", got " + std::to_string(options.read_coalesce_us));
  }
}

DeviceReader::DeviceReader(std::string path, const Options& options)
    // The check runs first, before any member takes the options.
    : path_((CheckOptions(options), path)),
      linger_ms_(options.linger_ms),
      inbox_(WritePolicy::drop_oldest(options.max_depth), options.max_bytes),
      endpoint_(std::move(path),
                WritePolicy::drop_oldest(
                    options.bulk_max_depth.value_or(options.max_depth)),
                &SerialEndpoint::ReadUsbState, options.reopen_interval_ms,
                FramedFdOptions{
                    .max_frame_bytes = options.max_frame_bytes,
                    .read_coalesce_ns = options.read_coalesce_us * 1000},
                options.access) {}

DeviceReader::~DeviceReader() { Stop(); }

bool DeviceReader::Start() {
  std::lock_guard<std::mutex> lock(state_mu_);
  if (started_ || stopping_) return false;
  // Each read's messages go into the inbox under one lock with one wake-up,
  // so a burst does not wake the consumer once per frame.
  endpoint_.StartBatched(
      [this](std::vector<wire::Message>&& batch, Endpoint*) {
        inbox_.PushBatch(std::move(batch));
      },
      [](Endpoint*) {});
  started_ = true;
  // After a Stop the inbox is closed; open it again so that PopBatch waits
  // for messages instead of returning at once. Queued messages stay.
  inbox_.Reopen();
  return true;
}

void DeviceReader::Stop(std::optional<int64_t> linger_ms) {
  {
    std::unique_lock<std::mutex> lock(state_mu_);
    if (stopping_) {
      // Another thread is stopping: wait until it is done, so the
      // endpoint's Stop never runs twice at once.
      stop_done_.wait(lock, [this] { return !stopping_; });
      return;
    }
    if (!started_) return;
    stopping_ = true;
  }
  endpoint_.Stop(linger_ms.value_or(linger_ms_) * 1000000);
  inbox_.Close();
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    started_ = false;
    stopping_ = false;
  }
  stop_done_.notify_all();
}

bool DeviceReader::started() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return started_;
}

std::vector<wire::Message> DeviceReader::PopBatch(int timeout_ms, size_t max,
                                                  uint64_t closes_seen) {
  return inbox_.PopBatch(timeout_ms, max, closes_seen);
}

std::vector<wire::Message> DeviceReader::PopBatch(
    int timeout_ms, size_t max, uint64_t closes_seen,
    std::chrono::nanoseconds linger, bool last_slice) {
  return inbox_.PopBatch(timeout_ms, max, closes_seen, linger, last_slice);
}

void DeviceReader::Requeue(std::vector<wire::Message>&& messages) {
  inbox_.Requeue(std::move(messages));
}

DeviceReader::Stats DeviceReader::stats() const {
  Stats s;
  static_cast<FramedFdEndpoint::Stats&>(s) = endpoint_.stats();
  s.inbox_dropped = inbox_.Dropped();
  return s;
}

DeviceReader::OpenRefusal DeviceReader::open_refusal() const {
  const int err = endpoint_.last_open_errno();
  if (err == 0) return OpenRefusal::None;
  if (err == EBUSY) return OpenRefusal::Busy;
  // Something is there but the open failed for what it is, not for want
  // of permission or resources: a directory, a FIFO, a socket, a file.
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return OpenRefusal::None;
  if (!S_ISCHR(st.st_mode) || err == ENOTTY) return OpenRefusal::NotADevice;
  return OpenRefusal::None;
}

}  // namespace quelm_schema::transport
