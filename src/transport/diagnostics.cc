#include "transport/diagnostics.h"

#include <pthread.h>
#include <time.h>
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
// The part of g_suppressed_total that summary lines have reported. Written
// by the writer thread with its lock held.
std::atomic<uint64_t> g_summarized{0};
// Returns of the writer thread from its waits.
std::atomic<uint64_t> g_writer_wakeups{0};

void CountNotWritten();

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
    if (!Admit(line)) CountNotWritten();
  }

  // Makes sure a summary is written within kSummaryInterval: called for the
  // first line not written since the last summary, when the writer may be
  // waiting without a deadline. The only wake-up a suppressed line can cause,
  // so at most one per summary.
  void ArmSummary() {
    const Clock::time_point due = Clock::now() + kSummaryInterval;
    std::lock_guard<std::mutex> lock(mu_);
    if (next_summary_ < due) next_summary_ = due;
    work_cv_.notify_one();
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

  // Queues `line` unless its shape is past its burst or the queue is full;
  // returns whether it was queued. The caller counts a refused line once the
  // lock is released (counting may take the lock to arm the summary).
  bool Admit(std::string_view line) {
    const Clock::time_point now = Clock::now();
    std::string shape = ShapeOf(line);
    std::lock_guard<std::mutex> lock(mu_);
    ShapeState& state = shapes_[shape];
    if (now - state.last >= kQuietToReset) state = ShapeState{};
    state.last = now;
    // Shapes are few (each call site has one or two), but a table that only
    // grows is a leak in principle: forget the quiet ones now and then.
    if (shapes_.size() > 64) {
      for (auto it = shapes_.begin(); it != shapes_.end();) {
        it = now - it->second.last >= kQuietToReset ? shapes_.erase(it)
                                                      : std::next(it);
      }
    }
    if (++state.lines > kDiagnosticBurstLines) return false;
    return QueueLocked(std::string(line));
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
      if (queue_.empty() && Unsummarized() > 0 &&
          Clock::now() >= next_summary_) {
        // Reports what was counted up to now; lines counted while the
        // summary is built go into the next one.
        const uint64_t total = g_suppressed_total.load();
        std::string summary = "quelm-schema: suppressed " +
                              std::to_string(total - g_summarized.load()) +
                              " repeated diagnostic lines\n";
        queue_bytes_ += summary.size();
        queue_.push_back(std::move(summary));
        g_summarized.store(total);
        next_summary_ = Clock::now() + kSummaryInterval;
      }
      if (queue_.empty()) {
        idle_cv_.notify_all();
        // No deadline while nothing waits for a summary: the first line
        // counted after this check arms one (see CountNotWritten).
        if (Unsummarized() > 0) {
          work_cv_.wait_until(lock, next_summary_);
        } else {
          work_cv_.wait(lock);
        }
        g_writer_wakeups.fetch_add(1, std::memory_order_relaxed);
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

  static uint64_t Unsummarized() {
    return g_suppressed_total.load() - g_summarized.load();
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
  Clock::time_point next_summary_{};  // no summary before this
};

// Counts one line not written. The writer waits without a deadline only
// when every counted line has been summarized, so the line that makes the
// count differ from the summarized part (seen here as the count before it
// equal to that part) arms the summary. Both atomics are sequentially
// consistent: either this load sees the writer's latest summarized figure,
// or the writer's check before its wait sees this increment.
void CountNotWritten() {
  const uint64_t before = g_suppressed_total.fetch_add(1);
  if (before != g_summarized.load()) return;
  try {
    DiagnosticWriter::Get().ArmSummary();
  } catch (...) {  // no writer (no memory for it): nothing to summarize into
  }
}

}  // namespace

bool DiagnosticSlot::Admit() {
  timespec ts{};
  // The coarse clock (a read of the kernel's tick, no hardware counter) is
  // fine enough for a quiet period of a second.
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  const int64_t last = last_ns_.exchange(now, std::memory_order_relaxed);
  if (now - last >= std::chrono::nanoseconds(kQuietToReset).count()) {
    lines_.store(0, std::memory_order_relaxed);
  }
  // Threads racing here may pass a line or two past the burst; the shape
  // limit of WriteDiagnosticLine stops those.
  if (lines_.load(std::memory_order_relaxed) < kDiagnosticBurstLines) {
    lines_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  CountNotWritten();
  return false;
}

void WriteDiagnosticLine(std::string_view line) {
  try {
    DiagnosticWriter::Get().Submit(line);
  } catch (const std::bad_alloc&) {
    CountNotWritten();
  }
}

uint64_t DiagnosticsSuppressed() {
  return g_suppressed_total.load(std::memory_order_relaxed);
}

bool FlushDiagnostics(std::chrono::milliseconds timeout) {
  return DiagnosticWriter::Get().Flush(timeout);
}

uint64_t DiagnosticWriterWakeups() {
  return g_writer_wakeups.load(std::memory_order_relaxed);
}

}  // namespace quelm_schema::transport
