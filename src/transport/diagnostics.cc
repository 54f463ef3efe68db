#include "transport/diagnostics.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "quelm_schema/transport/link.h"

namespace quelm_schema::transport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Clock::duration kQuietToReset = std::chrono::seconds(1);
constexpr Clock::duration kSummaryInterval = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kExitFlush{200};

// Lines not written; outside the writer so that a line lost to a failed
// allocation of the writer itself is still counted.
std::atomic<uint64_t> g_suppressed_total{0};

// The shape of a line: its text without decimal digits.
std::string ShapeOf(std::string_view line) {
  std::string shape;
  shape.reserve(line.size());
  for (const char c : line) {
    if (!std::isdigit(static_cast<unsigned char>(c))) shape.push_back(c);
  }
  return shape;
}

// Writes a whole line with blocking writes; only the writer thread calls it.
void WriteLineNow(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += written;
    left -= static_cast<size_t>(written);
  }
}

// The process-wide queue and its writer thread. Created on first use and
// never destroyed: the writer may be blocked in write(2) for good (that is
// the case it exists for), so it can be neither joined nor safely outlived by
// its state. Process exit ends it.
class DiagnosticWriter {
 public:
  static DiagnosticWriter& Get() {
    static DiagnosticWriter* const writer = [] {
      auto* w = new DiagnosticWriter();
      pthread_atfork(&DiagnosticWriter::BeforeFork,
                     &DiagnosticWriter::AfterForkInParent,
                     &DiagnosticWriter::AfterForkInChild);
      std::atexit([] { (void)Get().Flush(kExitFlush); });
      return w;
    }();
    return *writer;
  }

  void Submit(std::string_view line) {
    const Clock::time_point now = Clock::now();
    std::string shape = ShapeOf(line);
    std::lock_guard<std::mutex> lock(mu_);
    ShapeState& state = shapes_[shape];
    if (now - state.last >= kQuietToReset) state = ShapeState{};
    state.last = now;
    if (++state.lines > kDiagnosticBurstLines) {
      Suppress(now);
      return;
    }
    if (!QueueLocked(std::string(line))) Suppress(now);
    // Shapes are few (each call site has one or two), but a table that only
    // grows is a leak in principle: forget the quiet ones now and then.
    if (shapes_.size() > 64) {
      for (auto it = shapes_.begin(); it != shapes_.end();) {
        it = now - it->second.last >= kQuietToReset ? shapes_.erase(it)
                                                      : std::next(it);
      }
    }
  }

  bool Flush(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return idle_cv_.wait_for(lock, timeout,
                             [&] { return queue_.empty() && !writing_; });
  }

 private:
  struct ShapeState {
    Clock::time_point last{};
    int lines = 0;  // since the shape was last quiet for a second
  };

  DiagnosticWriter() = default;

  // REQUIRES: mu_ held.
  void Suppress(Clock::time_point now) {
    g_suppressed_total.fetch_add(1, std::memory_order_relaxed);
    if (unreported_ == 0 && next_summary_ < now + kSummaryInterval) {
      next_summary_ = now + kSummaryInterval;
    }
    ++unreported_;
    work_cv_.notify_one();
  }

  // Queues a line unless the queue is full. REQUIRES: mu_ held.
  bool QueueLocked(std::string line) {
    if (queue_.size() >= kDiagnosticQueueLines ||
        queue_bytes_ + line.size() > kDiagnosticQueueBytes) {
      return false;
    }
    try {
      if (!thread_started_) {
        std::thread(&DiagnosticWriter::Run, this).detach();
        thread_started_ = true;
      }
      queue_bytes_ += line.size();
      queue_.push_back(std::move(line));
    } catch (...) {  // no memory, or no thread: the line is not written
      return false;
    }
    work_cv_.notify_one();
    return true;
  }

  void Run() {
    SetCurrentThreadName("qs_diag");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty() && unreported_ > 0 &&
          Clock::now() >= next_summary_) {
        std::string summary = "quelm-schema: suppressed " +
                              std::to_string(unreported_) +
                              " repeated diagnostic lines\n";
        // A summary that finds the queue full waits for the next round.
        const uint64_t reported = unreported_;
        if (queue_.size() < kDiagnosticQueueLines) {
          queue_bytes_ += summary.size();
          queue_.push_back(std::move(summary));
          unreported_ -= reported;
          next_summary_ = Clock::now() + kSummaryInterval;
        }
      }
      if (queue_.empty()) {
        idle_cv_.notify_all();
        if (unreported_ > 0) {
          work_cv_.wait_until(lock, next_summary_);
        } else {
          work_cv_.wait(lock);
        }
        continue;
      }
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      queue_bytes_ -= line.size();
      writing_ = true;
      lock.unlock();
      WriteLineNow(line);
      lock.lock();
      writing_ = false;
    }
  }

  // Fork: the child has no writer thread; the lock is taken across the fork
  // so that the child's copy of the state is consistent, and the child starts
  // its own writer for what is queued.
  static void BeforeFork() { Get().mu_.lock(); }
  static void AfterForkInParent() { Get().mu_.unlock(); }
  static void AfterForkInChild() {
    DiagnosticWriter& w = Get();
    w.thread_started_ = false;
    w.writing_ = false;
    w.mu_.unlock();
    if (!w.queue_.empty()) {
      try {
        std::thread(&DiagnosticWriter::Run, &w).detach();
        w.thread_started_ = true;
      } catch (...) {
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;  // a line, or a summary, is due
  std::condition_variable idle_cv_;  // the queue has been written out
  // Guarded by mu_.
  std::deque<std::string> queue_;
  size_t queue_bytes_ = 0;
  bool writing_ = false;  // the writer holds a line taken off the queue
  bool thread_started_ = false;
  std::unordered_map<std::string, ShapeState> shapes_;
  uint64_t unreported_ = 0;  // suppressed since the last summary
  Clock::time_point next_summary_{};
};

}  // namespace

void WriteDiagnosticLine(std::string_view line) {
  try {
    DiagnosticWriter::Get().Submit(line);
  } catch (const std::bad_alloc&) {
    g_suppressed_total.fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t DiagnosticsSuppressed() {
  return g_suppressed_total.load(std::memory_order_relaxed);
}

bool FlushDiagnostics(std::chrono::milliseconds timeout) {
  return DiagnosticWriter::Get().Flush(timeout);
}

}  // namespace quelm_schema::transport
