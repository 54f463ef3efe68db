#include "quelm_schema/transport/framed_fd.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/time.h"
#include "transport/diagnostics.h"
#include "transport/fd_closer.h"

namespace quelm_schema::transport {
namespace {

// Poll timeout of the loop: Tick runs at least this often.
constexpr int kTickMs = 200;
// Size of one inbound read.
constexpr size_t kReadChunkBytes = 4096;
// A batched consumer is handed a read's messages at once unless the read
// (nearly) filled its buffer, which says input is arriving faster than one
// read per pass takes it: then they are held for the next pass, up to these
// bounds, so that a backlog the loop reads in full chunks wakes the consumer
// once per several reads, not once per read. "Nearly": a tty's line
// discipline hands over at most 4095 bytes per read.
constexpr size_t kBacklogReadBytes = kReadChunkBytes * 3 / 4;
constexpr int kMaxHeldReads = 8;
constexpr size_t kMaxHeldMessages = 256;
// Nice value of the I/O thread: link service yields to the producers.
constexpr int kIoThreadNice = 5;
// While a stop lingers only for the driver to send what it holds, the loop
// asks it this often (nothing signals the drain).
constexpr int kDriverDrainPollMs = 5;
// Reads a stop makes at most for input that has arrived: it takes what is
// there, not a peer that never stops.
constexpr int kMaxReadsAtStop = 64;

// Control frames are small and latency-sensitive: keep the newest 512 and
// write whatever is queued as one batch.
WritePolicy ControlPolicy() {
  WritePolicy policy = WritePolicy::drop_oldest(512);
  policy.drain = DrainMode::BatchAll;
  policy.max_bytes = FramedFdEndpoint::kDefaultOutboxMaxBytes;
  return policy;
}

// No outbox of an endpoint is bounded only by memory: a peer that stops
// reading must not let large sends grow the process without limit.
WritePolicy WithByteBound(WritePolicy policy) {
  if (policy.max_bytes == WritePolicy::kNoByteBound) {
    policy.max_bytes = FramedFdEndpoint::kDefaultOutboxMaxBytes;
  }
  return policy;
}

}  // namespace

FramedFdEndpoint::FramedFdEndpoint(int fd, WritePolicy policy,
                                   int64_t stall_ns, int64_t degrade_hold_ns)
    : FramedFdEndpoint(fd, policy,
                       Options{.stall_ns = stall_ns,
                               .degrade_hold_ns = degrade_hold_ns}) {}

FramedFdEndpoint::FramedFdEndpoint(int fd, WritePolicy policy,
                                   Options options)
    : clock_(options.clock),
      pass_observer_(options.pass_observer),
      degrade_hold_ns_(options.degrade_hold_ns),
      read_coalesce_ns_(std::max<int64_t>(options.read_coalesce_ns, 0)),
      ctrl_outbox_(ControlPolicy(), &FramedOutbox::SteadyNowUs),
      outbox_(WithByteBound(policy), &FramedOutbox::SteadyNowUs),
      admission_(options.degrade_hold_ns),
      link_(options.driver_probe),
      health_(options.stall_ns),
      rx_(options.max_frame_bytes) {
  // The caller's descriptor carries the caller's stream as it is; only
  // descriptors the endpoint opens itself start with a zero byte.
  AdoptFd(fd, /*lead_zero=*/false);
}

FramedFdEndpoint::FramedFdEndpoint(FdFactory factory, WritePolicy policy,
                                   int64_t reopen_backoff_ns, int64_t stall_ns,
                                   int64_t degrade_hold_ns)
    : FramedFdEndpoint(std::move(factory), policy, reopen_backoff_ns,
                       Options{.stall_ns = stall_ns,
                               .degrade_hold_ns = degrade_hold_ns}) {}

FramedFdEndpoint::FramedFdEndpoint(FdFactory factory, WritePolicy policy,
                                   int64_t reopen_backoff_ns, Options options)
    : FramedFdEndpoint(std::move(factory), policy,
                       std::make_unique<BackoffReopen>(reopen_backoff_ns),
                       options) {}

FramedFdEndpoint::FramedFdEndpoint(FdFactory factory, WritePolicy policy,
                                   std::unique_ptr<ReopenPolicy> reopen,
                                   Options options)
    : factory_(std::move(factory)),
      clock_(options.clock),
      pass_observer_(options.pass_observer),
      degrade_hold_ns_(options.degrade_hold_ns),
      read_coalesce_ns_(std::max<int64_t>(options.read_coalesce_ns, 0)),
      reopen_(std::move(reopen)),
      ctrl_outbox_(ControlPolicy(), &FramedOutbox::SteadyNowUs),
      outbox_(WithByteBound(policy), &FramedOutbox::SteadyNowUs),
      admission_(options.degrade_hold_ns),
      link_(options.driver_probe),
      health_(options.stall_ns),
      rx_(options.max_frame_bytes) {
  if (factory_) AdoptFd(OpenThroughFactory(), /*lead_zero=*/true);
}

FramedFdEndpoint::~FramedFdEndpoint() { Stop(); }

int64_t FramedFdEndpoint::NowNs() const {
  return clock_ != nullptr ? clock_->NowNs() : MonotonicNs();
}

void FramedFdEndpoint::AdoptFd(int fd, bool lead_zero) {
  coalesce_until_ns_ = 0;
  if (!link_.Adopt(fd, lead_zero)) return;
  lead_zero_pending_ = lead_zero;
  // Nothing of a frame is on the new descriptor yet: one the old one cut
  // is sent again from its start, and control frames may go first.
  ctrl_outbox_.RestartCutFrame();
  outbox_.RestartCutFrame();
}

void FramedFdEndpoint::Start(InboundFn on_inbound, ClosedFn on_closed) {
  StartLoop(std::move(on_inbound), nullptr, std::move(on_closed));
}

void FramedFdEndpoint::StartBatched(InboundBatchFn on_inbound_batch,
                                    ClosedFn on_closed) {
  StartLoop(nullptr, std::move(on_inbound_batch), std::move(on_closed));
}

void FramedFdEndpoint::StartLoop(InboundFn on_inbound,
                                 InboundBatchFn on_inbound_batch,
                                 ClosedFn on_closed) {
  // The running (or finished but unjoined) thread reads the callbacks
  // without a lock, so a second Start must not touch them.
  if (thread_.joinable()) return;
  // A restart serves the device at once when it is there, instead of
  // waiting for the loop's reopen rules (a serial watchdog's spacing).
  if (!link_.open() && factory_ && PreviousCloseDone(kCloseGraceMs)) Reopen();
  on_inbound_ = std::move(on_inbound);
  on_inbound_batch_ = std::move(on_inbound_batch);
  on_closed_ = std::move(on_closed);
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    // Without it a stop or a send would wait for the poll timeout: refuse
    // to run degraded.
    if (!wake_.Open()) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot create the wake descriptor");
    }
  }
  stop_.store(false, std::memory_order_release);
  linger_until_ns_.store(0, std::memory_order_release);
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(wake_mu_);
    wake_.Close();
    throw;
  }
}

void FramedFdEndpoint::Stop() { Stop(0); }

void FramedFdEndpoint::Stop(int64_t linger_ns) {
  const bool was_running = thread_.joinable();
  linger_until_ns_.store(linger_ns > 0 ? NowNs() + linger_ns : 0,
                         std::memory_order_release);
  stop_.store(true, std::memory_order_release);
  Wake();
  if (thread_.joinable()) thread_.join();
  if (link_.open()) {
    CloseLinkFd();
    // The device is free again when Stop returns, for this endpoint's next
    // Start or another owner, unless the driver's close outlasts the grace.
    (void)PreviousCloseDone(kCloseGraceMs);
  }
  if (was_running && linger_ns > 0) {
    // What the linger could not write is given up with this stop, and
    // counted, so that sent = delivered + counted lost holds for a caller
    // that never starts again. What is sent from now on waits for the next
    // Start. A stop without a linger keeps the queues for that Start.
    outbox_discard(ctrl_outbox_.Clear());
    outbox_discard(outbox_.Clear());
  }
  std::lock_guard<std::mutex> lock(wake_mu_);
  wake_.Close();
}

void FramedFdEndpoint::Wake() {
  std::lock_guard<std::mutex> lock(wake_mu_);
  wake_.Signal();
}

// What one pass of the loop waits for, what the wait reported and the
// pass's time.
struct FramedFdEndpoint::Pass {
  bool stopping = false;
  // The link descriptor this pass polls, -1 while the link is down.
  int fd = -1;
  // Input is left in the driver until coalesce_until_ns_.
  bool coalescing = false;
  // The wake descriptor, then the link while it is up.
  pollfd fds[2] = {};
  nfds_t nfds = 1;
  // The one reading of the clock the whole pass sees, taken after the wait.
  int64_t now_ns = 0;

  // Poll reported something on the link itself.
  bool link_reported(short events) const {
    return fd >= 0 && (fds[1].revents & events) != 0;
  }
};

// The I/O thread. Each pass, in this order (as the phases are named):
//   1. StopDue: leave if a stop was requested and its linger is over;
//   2. PreparePoll: the wake descriptor and, while the link is up, the link
//      (POLLOUT only while output waits; POLLIN unless input is being
//      coalesced);
//   3. WaitForEvents: wait at most PollTimeoutNs (kTickMs, less while a
//      stop lingers or input coalesces, none while messages are held),
//      drain the wake descriptor and take the time once;
//   4. ForgetVanishedLink: POLLNVAL means the number names no open file;
//   5. HandleWrite: write queued frames, then the health check;
//   6. HandleRead: one read if the link reported input, an error or a
//      hang-up, or the coalescing wait is over; else what is held goes out;
//   7. EndPass: the reopen policy and the pass observer, unless a stop
//      lingers (nothing is reopened for a stop).
// Allocation failures are caught where a frame can be given up; one that
// escapes anyway (a callback's, a diagnostic's, a reopen's) costs the rest
// of that phase, not the process, and is counted on its side.
// On leaving, the input that has arrived is read and handed over.
void FramedFdEndpoint::Loop() {
  SetCurrentThreadName("qs_ep_io");
  // who = 0 is the calling thread on Linux: only the I/O thread is lowered.
  (void)setpriority(PRIO_PROCESS, 0, kIoThreadNice);

  for (;;) {
    Pass pass;
    if (StopDue(pass)) break;
    PreparePoll(pass);
    WaitForEvents(pass);
    ForgetVanishedLink(pass);
    HandleWrite(pass);
    if (HandleRead(pass)) break;
    EndPass(pass);
  }
  try {
    ReadRestAtStop();
  } catch (const std::bad_alloc&) {
    inbound_alloc_failed_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool FramedFdEndpoint::StopDue(Pass& pass) const {
  pass.stopping = stop_.load(std::memory_order_acquire);
  return pass.stopping && LingerOver(NowNs());
}

void FramedFdEndpoint::PreparePoll(Pass& pass) const {
  pass.fd = link_.fd();
  // Input is left in the driver for the rest of the coalescing wait; a
  // hang-up or an error is reported whatever the events asked for.
  pass.coalescing = coalesce_until_ns_ != 0 && pass.fd >= 0 &&
                    !pass.stopping && held_inbound_.empty();
  pass.fds[0].fd = wake_.poll_fd();
  pass.fds[0].events = POLLIN;
  pass.nfds = 1;
  if (pass.fd >= 0) {
    pass.fds[1].fd = pass.fd;
    pass.fds[1].events = pass.coalescing ? 0 : POLLIN;
    if (ctrl_outbox_.HasPending() || outbox_.HasPending()) {
      pass.fds[1].events |= POLLOUT;
    }
    pass.nfds = 2;
  }
}

int64_t FramedFdEndpoint::PollTimeoutNs(const Pass& pass) const {
  constexpr int64_t kMsNs = 1000000;
  if (pass.coalescing) {
    return std::clamp<int64_t>(coalesce_until_ns_ - NowNs(), 0,
                               int64_t{kTickMs} * kMsNs);
  }
  // Held messages go out in this pass, or the descriptor has more at once.
  if (!held_inbound_.empty()) return 0;
  if (pass.stopping) return int64_t{LingerPollMs(NowNs())} * kMsNs;
  return int64_t{kTickMs} * kMsNs;
}

void FramedFdEndpoint::WaitForEvents(Pass& pass) {
  const int64_t timeout_ns = PollTimeoutNs(pass);
  const timespec wait{static_cast<time_t>(timeout_ns / 1000000000),
                      static_cast<long>(timeout_ns % 1000000000)};
  (void)::ppoll(pass.fds, pass.nfds, &wait, nullptr);
  if (pass.fds[0].revents & POLLIN) wake_.Drain();
  pass.now_ns = NowNs();
}

void FramedFdEndpoint::ForgetVanishedLink(const Pass& pass) {
  if (!pass.link_reported(POLLNVAL) || link_.fd() != pass.fd) return;
  // The number no longer names an open file: someone closed it behind our
  // back. Forget it without closing (it may already belong to a new file)
  // and treat the link as dead; otherwise poll would return at once on
  // every pass and the link would never be reopened.
  link_.Forget();
  coalesce_until_ns_ = 0;
  MarkLinkDead();
}

void FramedFdEndpoint::HandleWrite(const Pass& pass) {
  try {
    Pump(pass.now_ns);
  } catch (const std::bad_alloc&) {
    outbound_alloc_failed_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool FramedFdEndpoint::HandleRead(const Pass& pass) {
  try {
    const bool coalesce_over =
        pass.coalescing && pass.now_ns >= coalesce_until_ns_;
    const bool readable =
        pass.link_reported(POLLIN | POLLERR | POLLHUP) || coalesce_over;
    // The link must still be the one polled: the write phase may have
    // closed it.
    if (pass.fd >= 0 && readable && link_.fd() == pass.fd) {
      return ReadInbound();  // held messages went out first
    }
    DeliverHeld();
  } catch (const std::bad_alloc&) {
    inbound_alloc_failed_.fetch_add(1, std::memory_order_relaxed);
  }
  return false;
}

void FramedFdEndpoint::EndPass(const Pass& pass) {
  if (pass.stopping) return;
  try {
    if (pass_observer_ != nullptr) pass_observer_->BeforeReopen(pass.now_ns);
    Tick(pass.now_ns);
  } catch (const std::bad_alloc&) {
    outbound_alloc_failed_.fetch_add(1, std::memory_order_relaxed);
  }
  if (pass_observer_ != nullptr) pass_observer_->AfterPass(pass.now_ns);
}

bool FramedFdEndpoint::LingerOver(int64_t now_ns) const {
  const int64_t until = linger_until_ns_.load(std::memory_order_acquire);
  if (until == 0 || now_ns >= until || !link_.open()) return true;
  if (ctrl_outbox_.HasPending() || outbox_.HasPending()) return false;
  return !link_.DriverHoldsOutput();
}

int FramedFdEndpoint::LingerPollMs(int64_t now_ns) const {
  const int64_t until = linger_until_ns_.load(std::memory_order_acquire);
  const int64_t left_ms = (std::max<int64_t>(until - now_ns, 0) + 999999) / 1000000;
  // Output in the outboxes wakes the loop by POLLOUT; the driver's own
  // queue is asked again after a short wait.
  const bool outboxes_pending =
      ctrl_outbox_.HasPending() || outbox_.HasPending();
  const int64_t cap_ms = outboxes_pending ? kTickMs : kDriverDrainPollMs;
  return static_cast<int>(std::min<int64_t>(left_ms, cap_ms));
}

void FramedFdEndpoint::ReadRestAtStop() {
  for (int i = 0; i < kMaxReadsAtStop && link_.open(); ++i) {
    const uint64_t before = bytes_in_.load(std::memory_order_relaxed);
    if (ReadInbound()) break;
    if (bytes_in_.load(std::memory_order_relaxed) == before) break;
  }
  DeliverHeld();
}

FramedOutbox* FramedFdEndpoint::OutboxOnWire() {
  // Neither outbox starts a frame while the other has one on the wire.
  assert(!(ctrl_outbox_.InFlightOnWire() && outbox_.InFlightOnWire()));
  if (ctrl_outbox_.InFlightOnWire()) return &ctrl_outbox_;
  if (outbox_.InFlightOnWire()) return &outbox_;
  return nullptr;
}

// Writes what the descriptor takes without blocking and never cuts a frame:
//   1. a requested bulk flush, if no bulk frame is on the wire;
//   2. a new descriptor's leading zero byte;
//   3. the rest of the frame a previous pass left on the wire;
//   4. new frames one at a time, control before bulk, until the descriptor
//      is full, both outboxes are empty or kMaxFramesPerPump were started;
//   5. the health check, with the bytes accepted in this pass.
// A write error marks the link dead and skips the health check.
void FramedFdEndpoint::Pump(int64_t now_ns) {
  if (!link_.open()) return;

  FlushBulkAtBoundary();

  int64_t accepted = 0;  // bytes the descriptor took in this pass
  LinkDescriptor& link = link_;
  const FramedOutbox::WriteFn writer = [&link, &accepted](
                                           const uint8_t* data,
                                           size_t len) -> int64_t {
    const long n = link.Write(data, len);
    if (n > 0) accepted += n;
    return n;
  };

  if (lead_zero_pending_) {
    const uint8_t zero = 0;
    const int64_t n = writer(&zero, 1);
    if (n < 0) {
      MarkLinkDead();
      return;
    }
    if (n == 0) {  // the descriptor took nothing yet
      UpdateStallState(accepted, now_ns);
      return;
    }
    lead_zero_pending_ = false;
  }

  if (FramedOutbox* started = OutboxOnWire()) {
    if (!started->FinishStarted(writer)) {
      MarkLinkDead();
      return;
    }
  }

  constexpr int kMaxFramesPerPump = 64;
  for (int i = 0; i < kMaxFramesPerPump && OutboxOnWire() == nullptr; ++i) {
    FramedOutbox* box = &ctrl_outbox_;
    if (!ctrl_outbox_.HasPending()) {
      // About to start a bulk frame: a flush requested since the pass began
      // (the frame it waited for may just have finished) goes first, so that
      // nothing queued before the request slips out.
      FlushBulkAtBoundary();
      box = &outbox_;
      if (!outbox_.HasPending()) break;
    }
    if (!box->StartNext(writer)) {
      MarkLinkDead();
      return;
    }
    // Still in flight: the descriptor took part of it, or nothing.
    if (box->InFlightActive()) break;
  }

  UpdateStallState(accepted, now_ns);
}

void FramedFdEndpoint::FlushBulkAtBoundary() {
  // Never while a bulk frame is on the wire: the stream must not hold a cut
  // frame. A bulk frame promoted with nothing written yet goes with the
  // flush.
  if (bulk_flush_.load(std::memory_order_acquire) &&
      !outbox_.InFlightOnWire()) {
    outbox_discard(outbox_.Clear());
    bulk_flush_.store(false, std::memory_order_release);
  }
}

bool FramedFdEndpoint::ReadInbound() {
  uint8_t buf[kReadChunkBytes];
  const long n = link_.Read(buf, sizeof(buf));
  coalesce_until_ns_ = 0;
  if (n <= 0) {
    // Nothing more to read: what is held goes out before anything else
    // happens to the link.
    DeliverHeld();
    if (n == 0) return false;
    const bool fixed_link = !factory_;
    MarkLinkDead();
    return fixed_link;
  }
  bytes_in_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  // The read's messages are decoded straight after those held from
  // earlier full reads.
  const size_t held_before = held_inbound_.size();
  TakeInbound(buf, static_cast<size_t>(n));
  const bool more_waiting = static_cast<size_t>(n) >= kBacklogReadBytes;
  if (read_coalesce_ns_ > 0 && !more_waiting) {
    coalesce_until_ns_ = NowNs() + read_coalesce_ns_;
  }
  if (held_inbound_.size() != held_before) {
    ++held_reads_;
    if (held_reads_ >= kMaxHeldReads ||
        held_inbound_.size() >= kMaxHeldMessages) {
      DeliverHeld();
    }
  }
  if (!on_inbound_batch_ || !more_waiting) DeliverHeld();
  return false;
}

void FramedFdEndpoint::DeliverHeld() {
  held_reads_ = 0;
  if (held_inbound_.empty()) return;
  // The callback moves the messages out and leaves the vector: its
  // capacity serves the next reads. (One that takes the vector whole
  // leaves it empty, which is as good.)
  Deliver(std::move(held_inbound_));
  held_inbound_.clear();
}

void FramedFdEndpoint::TakeInbound(const uint8_t* data, size_t n) {
  rx_.TakeInto(data, n, &held_inbound_);
  damaged_.store(rx_.damaged(), std::memory_order_relaxed);
  oversized_.store(rx_.oversized(), std::memory_order_relaxed);
  const uint64_t alloc_failed = rx_.alloc_failed();
  if (alloc_failed != rx_alloc_failed_seen_) {
    inbound_alloc_failed_.fetch_add(alloc_failed - rx_alloc_failed_seen_,
                                    std::memory_order_relaxed);
    rx_alloc_failed_seen_ = alloc_failed;
  }
}

void FramedFdEndpoint::Deliver(std::vector<wire::Message>&& messages) {
  if (messages.empty()) return;
  const size_t count = messages.size();
  if (on_inbound_batch_) {
    try {
      on_inbound_batch_(std::move(messages), this);
      frames_in_.fetch_add(count, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
      inbound_alloc_failed_.fetch_add(count, std::memory_order_relaxed);
    }
    return;
  }
  for (wire::Message& msg : messages) {
    try {
      if (on_inbound_) on_inbound_(std::move(msg), this);
      frames_in_.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
      inbound_alloc_failed_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void FramedFdEndpoint::outbox_discard(uint64_t frames) {
  if (frames != 0) {
    outbound_discarded_.fetch_add(frames, std::memory_order_relaxed);
  }
}

void FramedFdEndpoint::CloseLinkFd() {
  coalesce_until_ns_ = 0;
  // Counted as written when the driver took them, but the close discards
  // them: they are lost, not delivered.
  outbox_discard(link_.Close());
}

int FramedFdEndpoint::OpenThroughFactory() {
  const int fd = factory_();
  if (fd < 0) {
    const int err = errno;
    open_failures_.fetch_add(1, std::memory_order_relaxed);
    last_open_errno_.store(err != 0 ? err : EIO, std::memory_order_relaxed);
  } else {
    last_open_errno_.store(0, std::memory_order_relaxed);
  }
  return fd;
}

int FramedFdEndpoint::last_open_errno() const {
  return last_open_errno_.load(std::memory_order_relaxed);
}

void FramedFdEndpoint::MarkLinkDead() {
  if (link_.open()) CloseLinkFd();
  outbox_discard(ctrl_outbox_.Clear());
  outbox_discard(outbox_.Clear());
  lead_zero_pending_ = false;
  rx_.Reset();
  admission_.Open();
  health_.Reset(outbox_.Dropped());
  if (!factory_) ReportClosedOnce();
}

void FramedFdEndpoint::ReportClosedOnce() {
  if (closed_reported_) return;
  closed_reported_ = true;
  if (on_closed_) on_closed_(this);
}

bool FramedFdEndpoint::Reopen() {
  assert(!link_.open());
  if (!factory_) return false;
  const int fd = OpenThroughFactory();
  if (fd < 0) return false;
  AdoptFd(fd, /*lead_zero=*/true);
  rx_.Reset();
  if (link_.open()) reopens_.fetch_add(1, std::memory_order_relaxed);
  return link_.open();
}

bool FramedFdEndpoint::PreviousCloseDone(int64_t wait_ms) const {
  return link_.PreviousCloseDone(wait_ms);
}

class FramedFdEndpoint::Control final : public LinkControl {
 public:
  explicit Control(FramedFdEndpoint* ep) : ep_(ep) {}
  bool link_up() const override { return ep_->link_up_unlocked(); }
  bool PreviousCloseDone(int64_t wait_ms) const override {
    return ep_->PreviousCloseDone(wait_ms);
  }
  void MarkLinkDead() override { ep_->MarkLinkDead(); }
  bool Reopen() override { return ep_->Reopen(); }
  int last_open_errno() const override { return ep_->last_open_errno(); }
  bool stalled() const override { return ep_->admission_.stalled(); }
  size_t outbox_pending() const override { return ep_->outbox_pending(); }
  uint64_t accepted_total() const override { return ep_->accepted_total(); }

 private:
  FramedFdEndpoint* const ep_;
};

void FramedFdEndpoint::Tick(int64_t now_ns) {
  if (!reopen_ || !factory_) return;
  Control control(this);
  reopen_->Tick(now_ns, control);
}

uint64_t FramedFdEndpoint::accepted_total() const {
  return accepted_total_.load(std::memory_order_acquire);
}

size_t FramedFdEndpoint::outbox_pending() const {
  return ctrl_outbox_.PendingBytes() + outbox_.PendingBytes();
}

// --- Send admission -------------------------------------------------------

void FramedFdEndpoint::Send(const wire::Message& msg) {
  if (!admission_.Admit(msg, [this] { return NowNs(); })) return;

  // Encode once per message object; the frame is shared, never copied.
  if (!msg.framed) msg.framed = EncodeFramedShared(msg);
  FramedOutbox& box = msg.bulk ? outbox_ : ctrl_outbox_;
  (void)box.Enqueue(msg.framed, msg.keyframe);

  // While stalled the loop's poll timeout picks the message up.
  if (!admission_.stalled()) Wake();
}

void FramedFdEndpoint::SetStreamPolicy(StreamPolicy policy) {
  admission_.SetStreamPolicy(std::move(policy));
}

void FramedFdEndpoint::RequestBulkFlush() { RequestFlush(); }

void FramedFdEndpoint::RequestFlush() {
  bulk_flush_.store(true, std::memory_order_release);
  Wake();
}

void FramedFdEndpoint::RequestVideoDegrade() {
  (void)admission_.CloseGate(NowNs());
}

bool FramedFdEndpoint::Stalled() const { return admission_.stalled(); }

// --- Link health ------------------------------------------------------------

void FramedFdEndpoint::UpdateStallState(int64_t accepted, int64_t now_ns) {
  assert(accepted >= 0);
  if (accepted > 0) {
    accepted_total_.fetch_add(static_cast<uint64_t>(accepted),
                              std::memory_order_acq_rel);
  }

  const uint64_t evicted = outbox_.Dropped();
  const bool pending = ctrl_outbox_.HasPending() || outbox_.HasPending();
  const LinkHealth::Decision decision = health_.Check(
      static_cast<uint64_t>(accepted), pending, evicted, now_ns);

  // Congestion: new evictions in the bulk outbox close (or hold) the gate.
  if (decision.congested && admission_.CloseGate(now_ns)) {
    WriteDiagnosticLine(
        "quelm-schema: link congested (video outbox evicting) \xE2\x80\x94 "
        "degrading to keyframes-only\n");
  }
  if (decision.recovered) {
    admission_.SetStalled(false);
    WriteDiagnosticLine("quelm-schema: link recovered (" +
                        std::to_string(admission_.door_dropped()) +
                        " frames door-dropped while stalled)\n");
    RequestFlush();
  }
  if (decision.stalled) {
    admission_.SetStalled(true);
    WriteDiagnosticLine("quelm-schema: link stalled (no reader for " +
                        std::to_string(health_.stall_ns() / 1000000) +
                        " ms) \xE2\x80\x94 shedding bulk/decimatable\n");
  }
}

// --- Observers --------------------------------------------------------------

size_t FramedFdEndpoint::pending_bytes() const { return outbox_pending(); }

uint64_t FramedFdEndpoint::dropped() const {
  return ctrl_outbox_.Dropped() + outbox_.Dropped();
}

uint64_t FramedFdEndpoint::door_dropped() const {
  return admission_.door_dropped();
}

uint64_t FramedFdEndpoint::degrade_dropped() const {
  return admission_.degrade_dropped();
}

bool FramedFdEndpoint::video_degraded() const {
  return admission_.gate_closed();
}

bool FramedFdEndpoint::link_up() const { return link_.up(); }

FramedFdEndpoint::Stats FramedFdEndpoint::stats() const {
  Stats s;
  s.link_up = link_up();
  s.reopens = reopens_.load(std::memory_order_relaxed);
  s.frames_in = frames_in_.load(std::memory_order_relaxed);
  s.bytes_in = bytes_in_.load(std::memory_order_relaxed);
  s.frames_out = ctrl_outbox_.Written() + outbox_.Written();
  s.bytes_out = accepted_total();
  s.damaged = damaged_.load(std::memory_order_relaxed);
  s.oversized = oversized_.load(std::memory_order_relaxed);
  s.inbound_alloc_failed =
      inbound_alloc_failed_.load(std::memory_order_relaxed);
  s.outbound_alloc_failed =
      outbound_alloc_failed_.load(std::memory_order_relaxed);
  s.outbound_dropped = dropped() + door_dropped() + degrade_dropped() +
                       outbound_discarded_.load(std::memory_order_relaxed);
  s.diagnostics_suppressed = DiagnosticsSuppressed();
  s.open_failures = open_failures_.load(std::memory_order_relaxed);
  s.last_open_error = last_open_errno();
  return s;
}

}  // namespace quelm_schema::transport
