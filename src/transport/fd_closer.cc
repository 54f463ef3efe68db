#include "transport/fd_closer.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <new>
#include <utility>
#include <mutex>
#include <thread>

#include "quelm_schema/transport/link.h"

namespace quelm_schema::transport {
namespace {

// The process-wide closer. Created on first use and never destroyed: its
// thread may be inside a close that lasts past the end of main, so it can
// neither be joined at exit nor outlive its state. Process exit ends it (the
// kernel then closes what is left).
class Closer {
 public:
  static Closer& Get() {
    static Closer* const closer = [] {
      auto* c = new Closer();
      pthread_atfork(&Closer::BeforeFork, &Closer::AfterForkInParent,
                     &Closer::AfterForkInChild);
      return c;
    }();
    return *closer;
  }

  // False when the closer cannot take `fd`; the caller closes it then.
  bool HandOver(int fd, CloseTicket ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.size() + (closing_ ? 1 : 0) >= kMaxPendingCloses) {
      return false;
    }
    try {
      if (!thread_started_) {
        std::thread(&Closer::Run, this).detach();
        thread_started_ = true;
      }
      pending_.push_back({fd, std::move(ticket)});
    } catch (...) {  // no memory or no thread
      return false;
    }
    work_cv_.notify_one();
    return true;
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    ++holds_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    --holds_;
    work_cv_.notify_one();
  }

  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return idle_cv_.wait_for(lock, timeout,
                             [&] { return pending_.empty() && !closing_; });
  }

 private:
  Closer() = default;

  void Run() {
    SetCurrentThreadName("qs_fd_close");
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (pending_.empty() || holds_ > 0) {
        if (pending_.empty()) idle_cv_.notify_all();
        work_cv_.wait(lock);
        continue;
      }
      Pending job = std::move(pending_.front());
      pending_.pop_front();
      closing_ = true;
      lock.unlock();
      // Nobody reads the descriptor any more, so input the peer sent since
      // the hand-over may have filled it and throttled the driver again; a
      // USB gadget serial port closed throttled never receives on its next
      // open. Discarding input does not wait, and our own reopen of the tty
      // waits for this close, so no new session's input is lost.
      (void)tcflush(job.fd, TCIFLUSH);
      // Not retried on EINTR: Linux releases the number even then.
      (void)::close(job.fd);
      job.done->store(true, std::memory_order_release);
      lock.lock();
      closing_ = false;
    }
  }

  // The child of a fork has no closer thread but its own copies of the
  // pending descriptors: it starts a closer for them.
  static void BeforeFork() { Get().mu_.lock(); }
  static void AfterForkInParent() { Get().mu_.unlock(); }
  static void AfterForkInChild() {
    Closer& c = Get();
    c.thread_started_ = false;
    c.closing_ = false;  // that close is the parent's
    c.mu_.unlock();
    if (!c.pending_.empty()) {
      try {
        std::thread(&Closer::Run, &c).detach();
        c.thread_started_ = true;
      } catch (...) {
      }
    }
  }

  struct Pending {
    int fd;
    CloseTicket done;
  };

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  // Guarded by mu_.
  std::deque<Pending> pending_;
  bool closing_ = false;  // the closer is inside a close
  int holds_ = 0;         // live CloserHolds: no close starts
  bool thread_started_ = false;
};

}  // namespace

CloseTicket CloseFdWithoutWaiting(int fd) {
  if (fd < 0) return nullptr;
  if (isatty(fd)) {
    // Unsent output is discarded here, not on the closer thread: by then a
    // new descriptor of the same tty may be writing, and a late flush would
    // discard the new session's output. Discarding does not wait. Unread
    // input goes too, as in CloseFd; the closer discards it once more just
    // before the close (see Run).
    DiscardTerminalIo(fd);
    try {
      auto ticket = std::make_shared<std::atomic<bool>>(false);
      if (Closer::Get().HandOver(fd, ticket)) return ticket;
    } catch (const std::bad_alloc&) {
    }
  }
  CloseFd(fd);
  return nullptr;
}

bool CloseDone(const CloseTicket& ticket, std::chrono::milliseconds wait) {
  if (!ticket) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!ticket->load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool WaitForPendingCloses(std::chrono::milliseconds timeout) {
  return Closer::Get().WaitIdle(timeout);
}

CloserHold::CloserHold() { Closer::Get().Hold(); }
CloserHold::~CloserHold() { Closer::Get().Release(); }

}  // namespace quelm_schema::transport
