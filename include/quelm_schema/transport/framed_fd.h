// FramedFdEndpoint: framed messages over one non-blocking byte-stream
// descriptor (a tty, a socket), served by one background I/O thread.
//
// Outbound, Send admits or refuses a message (stall door, keyframes-only gate,
// per-stream rules), encodes it once into its `framed` cache and queues the
// shared frame on the control outbox, or on the bulk outbox for bulk
// messages. The I/O thread writes queued frames without ever cutting one: a
// started frame is always finished before another is begun, and control
// frames otherwise go before bulk frames.
//
// Inbound, the I/O thread reads at most 4096 bytes per pass, cuts complete
// frames out of its receive buffer and hands each decoded message to the
// InboundFn. A frame longer than `max_frame_bytes` on the wire is dropped
// (counted, one diagnostic line) as soon as its start exceeds the bound, so
// the receive buffer never holds more than that; the delimiter search
// resumes where the previous read's search stopped, so a large frame costs
// about as much as reading its bytes.
//
// Every descriptor the factory opens (at construction, Start and each
// reopen) first gets one zero byte, before any frame: a frame the previous descriptor cut off
// leaves the peer an unterminated tail, and the zero ends it there instead of
// gluing it to the next frame. A frame that was cut is then sent again whole
// on the new descriptor.
//
// Memory: both outboxes are bounded in bytes as well as frames (a policy
// without a byte bound gets kDefaultOutboxMaxBytes); running out of memory
// on the I/O thread costs the frame being handled (counted), never the
// process.
//
// Link health: a link that accepts nothing for longer than `stall_ns` while
// output waits is stalled (bulk and decimatable messages are refused until
// bytes flow again, then queued bulk output is flushed at a frame boundary);
// evictions in the bulk outbox close a keyframes-only gate for
// `degrade_hold_ns`, reopened by the first key frame sent after that. Each
// transition is announced by one line on standard error.
//
// Stop: a stop may linger (Stop(linger_ns)): the loop goes on writing what
// was accepted before the stop, then waits, within the same bound, for a
// terminal driver to send what it still holds. Input that has arrived by
// then is read and handed over. Whatever output is left after that, in the
// outboxes or in the driver, is discarded and counted in outbound_dropped,
// as at a link death: frames whose bytes had not all left, not bytes. A
// stop without a linger keeps the outboxes for the next Start.
//
// Ownership: the endpoint owns its descriptor (closed on link death, on Stop
// and in the destructor), both outboxes, the receive buffer, the wake
// descriptor and the I/O thread. Not copyable or movable: keep it in place.
//
// Threads:
//  * Controlling thread: Start and Stop, never concurrently with each other.
//  * Producer threads: Send (one call at a time; it is not reentrant because
//    of the per-stream state), SetStreamPolicy (never while Send runs),
//    RequestBulkFlush, RequestVideoDegrade, Stalled and the observers (any
//    thread). Send and RequestBulkFlush may overlap Stop and Start.
//  * I/O thread: the loop and everything it calls, including both callbacks
//    and Tick. Callbacks must not call Stop (it joins this thread), and Stop's
//    caller must not hold anything on_inbound waits for.
//
// Parts: the descriptor's life is a LinkDescriptor, the stall and
// congestion rule a LinkHealth, what Send admits a SendAdmission, inbound
// deframing a ReceiveAssembler, when to reopen a ReopenPolicy (owned, and
// destroyed after the I/O thread is joined). The clock, the driver probe
// and a pass observer come in through the options (endpoint_hooks.h): the
// loop makes no virtual call on the endpoint itself, so a subclass's
// destructor has no thread to race with (the callbacks excepted, which get
// the endpoint and may call what they like on it).
#ifndef QUELM_SCHEMA_TRANSPORT_FRAMED_FD_H_
#define QUELM_SCHEMA_TRANSPORT_FRAMED_FD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quelm_schema/transport/endpoint.h"
#include "quelm_schema/transport/endpoint_hooks.h"
#include "quelm_schema/transport/framed_outbox.h"
#include "quelm_schema/transport/framing.h"
#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/link_descriptor.h"
#include "quelm_schema/transport/link_health.h"
#include "quelm_schema/transport/receive_assembler.h"
#include "quelm_schema/transport/reopen_policy.h"
#include "quelm_schema/transport/send_admission.h"
#include "quelm_schema/transport/stream_policy.h"
#include "quelm_schema/transport/wake_fd.h"
#include "quelm_schema/transport/write_policy.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {

// The settings of a FramedFdEndpoint beyond its bulk queue's WritePolicy and
// its reopen policy, each default documented here once. Set by name:
// FramedFdOptions{.stall_ns = ...}.
struct FramedFdOptions {
  // A link that accepts nothing for longer than this while output waits is
  // stalled: the stall door sheds bulk and decimatable messages until bytes
  // flow again.
  int64_t stall_ns = 3000000000;  // 3 s
  // Least time one congestion (evictions in the bulk outbox) closes the
  // keyframes-only gate for.
  int64_t degrade_hold_ns = 5000000000;  // 5 s
  // Bound on one inbound frame as it travels (COBS-encoded, without its
  // delimiter): 17 MiB holds any frame with a payload up to 16 MiB. It is
  // also what a peer that never sends a zero byte can make the endpoint
  // hold.
  size_t max_frame_bytes = size_t{17} << 20;
  // After a read that leaves the descriptor empty, the I/O thread waits up
  // to this long before it reads again, so that input arriving in a trickle
  // is read, decoded and handed over in fewer, larger batches: fewer
  // wake-ups of this thread and of the consumer, for at most this much
  // added latency. Sends, a hang-up and Stop are not delayed by it; a read
  // that finds more waiting than one read takes ends it. 0: every arrival
  // is read at once.
  int64_t read_coalesce_ns = 0;
  // The clock every time rule of the endpoint runs on; null: MonotonicNs.
  const EndpointClock* clock = nullptr;
  // What a descriptor's driver still holds; null: the real driver's count
  // (LinkDescriptor::DriverUnsentBytes).
  const DriverProbe* driver_probe = nullptr;
  // Told of every pass of the I/O thread; null: none.
  PassObserver* pass_observer = nullptr;
};

class FramedFdEndpoint : public Endpoint {
 public:
  using Options = FramedFdOptions;
  // Byte bound given to an outbox whose policy has none (kNoByteBound),
  // control outbox included.
  static constexpr uint64_t kDefaultOutboxMaxBytes = uint64_t{64} << 20;
  // How long a reopen decision waits for the previous close: a
  // pseudo-terminal or a drained tty closes within it, a draining gadget
  // does not (and the reopen is then left for a later pass).
  static constexpr int64_t kCloseGraceMs = 50;

  // What the endpoint has counted; every value but link_up is cumulative
  // and never reset. Read without stopping the I/O thread, so the fields are
  // each current but not one consistent snapshot.
  struct Stats {
    bool link_up = false;
    uint64_t reopens = 0;      // descriptors opened after construction
    uint64_t frames_in = 0;    // messages decoded and handed over
    // (a callback that failed for want of memory counts below instead)
    uint64_t bytes_in = 0;     // bytes read from the link
    uint64_t frames_out = 0;   // frames completely written
    uint64_t bytes_out = 0;    // bytes the link accepted
    uint64_t damaged = 0;      // inbound segments that failed decoding
    uint64_t oversized = 0;    // inbound frames dropped for their size
    // Inbound frames lost because memory ran out on the I/O thread.
    uint64_t inbound_alloc_failed = 0;
    // Times memory ran out on the I/O thread outside receiving: while
    // writing, in the health check or in a reopen. Each cost the rest of
    // that step of one pass, not a frame: queued output stays queued.
    uint64_t outbound_alloc_failed = 0;
    // Outbound frames lost: refused or evicted by an outbox bound, refused
    // at the stall door or the keyframes-only gate, discarded from the
    // queues (link death while up, a stop, bulk flush), or written but
    // still held by the terminal driver when its descriptor was closed.
    uint64_t outbound_dropped = 0;
    // Opens through the factory that failed, whatever the reason (the
    // device missing included).
    uint64_t open_failures = 0;
    // errno of the last open attempt through the factory; 0 once one
    // succeeds (and before any fails).
    int last_open_error = 0;
    // Diagnostic lines of the whole process not written (rate-limited, or
    // standard error did not drain).
    uint64_t diagnostics_suppressed = 0;
  };

  // Defaults of the stall threshold and of the keyframes-only hold, as in
  // FramedFdOptions.
  static constexpr int64_t kDefaultStallNs = FramedFdOptions{}.stall_ns;
  static constexpr int64_t kDefaultDegradeHoldNs =
      FramedFdOptions{}.degrade_hold_ns;

  // Fixed link on a descriptor opened by the caller; the endpoint takes it
  // over (and closes it if it cannot be made non-blocking). It never reopens:
  // when the link dies, on_closed is called once.
  explicit FramedFdEndpoint(int fd, WritePolicy policy, Options options);
  // The same with the two health settings given by position and every other
  // option at its default.
  explicit FramedFdEndpoint(int fd, WritePolicy policy,
                            int64_t stall_ns = kDefaultStallNs,
                            int64_t degrade_hold_ns = kDefaultDegradeHoldNs);
  // Link opened by `factory`, called at once on the constructing thread,
  // again by Start when the link is down, and from the I/O thread when
  // `reopen` decides (its Tick, once per pass). Never calls on_closed.
  explicit FramedFdEndpoint(FdFactory factory, WritePolicy policy,
                            std::unique_ptr<ReopenPolicy> reopen,
                            Options options = {});
  // The same with BackoffReopen: a dead link is reopened at once, and at
  // most once per `reopen_backoff_ns` while opening keeps failing.
  explicit FramedFdEndpoint(FdFactory factory, WritePolicy policy,
                            int64_t reopen_backoff_ns, Options options);
  // The same with the two health settings given by position.
  explicit FramedFdEndpoint(FdFactory factory, WritePolicy policy,
                            int64_t reopen_backoff_ns,
                            int64_t stall_ns = kDefaultStallNs,
                            int64_t degrade_hold_ns = kDefaultDegradeHoldNs);
  // Empty braces where the options go would otherwise pick the positional
  // form above, with a stall threshold of 0: such a call does not compile
  // (it is ambiguous with these); write FramedFdOptions{} or leave the
  // options out.
  enum class EmptyBraces {};
  FramedFdEndpoint(int fd, WritePolicy policy, EmptyBraces) = delete;
  FramedFdEndpoint(FdFactory factory, WritePolicy policy,
                   int64_t reopen_backoff_ns, EmptyBraces) = delete;
  // Stops the endpoint (this class's Stop) and closes everything it owns.
  ~FramedFdEndpoint() override;

  FramedFdEndpoint(const FramedFdEndpoint&) = delete;
  FramedFdEndpoint& operator=(const FramedFdEndpoint&) = delete;

  // Installs the callbacks and starts the I/O thread. A link that is down
  // and has a factory is opened first, on the calling thread, so that a
  // restart serves the device at once (last_open_errno tells how that
  // went). While an I/O thread
  // exists (running, or ended by itself and not yet joined by Stop) a second
  // Start is refused: it returns without any effect, leaving the callbacks
  // and the thread as they are. Throws std::system_error, with the errno,
  // if the wake descriptor or the thread cannot be created; nothing is
  // started then, and a later Start tries again.
  void Start(InboundFn on_inbound, ClosedFn on_closed) override;
  // Receives, in one call on the I/O thread, every message decoded from one
  // read, in stream order; never called with an empty batch. A read that
  // took at least 3/4 of the loop's 4096-byte buffer says more is waiting:
  // its messages are joined with those of the next reads (at most 8 reads
  // that yield messages, or 256 messages) before the call, and none is ever
  // held while the loop waits for input. Full reads that yield none (inside
  // one long frame, say) do not count.
  using InboundBatchFn =
      std::function<void(std::vector<wire::Message>&&, Endpoint*)>;
  // As Start, but messages are handed over a read's worth at a time, so that
  // a consumer queue can take them under one lock with one wake-up instead
  // of one per message. The same refusal rule as Start applies.
  void StartBatched(InboundBatchFn on_inbound_batch, ClosedFn on_closed);
  void Send(const wire::Message& msg) override;
  // Stop(0).
  void Stop() override;
  // Stops and joins the I/O thread, closes the link descriptor and the wake
  // descriptor. First, for at most `linger_ns`, the thread goes on writing
  // queued output until the outboxes are empty and the terminal driver has
  // sent what it holds (0: no wait). Before it ends, it reads what input
  // has arrived and hands it over. Output the driver still holds is
  // discarded with the close and counted (outbound_dropped); so, after a
  // linger, is output still queued, while a stop without one (0) keeps the
  // queues for a later Start. A link that is down lingers for nothing. The
  // receive buffer and the callbacks stay. Idempotent. A
  // terminal is closed on the closer thread (closing one can wait for a
  // driver's drain), so Stop never waits on that.
  void Stop(int64_t linger_ns);
  void SetStreamPolicy(StreamPolicy policy) override;
  void RequestBulkFlush() override;
  void RequestVideoDegrade() override;
  bool Stalled() const override;

  // Observers.
  // Bytes waiting in both outboxes: queued plus the unwritten rest of each
  // in-flight frame. REQUIRES: called on the I/O thread (a callback, Tick) or
  // while no I/O thread runs, since in-flight state belongs to the drainer.
  size_t pending_bytes() const;
  // Frames both outboxes have refused or evicted at their bounds. Refusals at
  // the stall door and the keyframes-only gate are counted separately below;
  // stream-rule refusals are not counted anywhere. Any thread.
  uint64_t dropped() const;
  // Messages refused at the stall door. Cumulative. Any thread.
  uint64_t door_dropped() const;
  // Bulk messages refused at the keyframes-only gate. Cumulative. Any thread.
  uint64_t degrade_dropped() const;
  // The keyframes-only gate is closed (it stays closed past its deadline
  // until a key frame reopens it). Any thread.
  bool video_degraded() const;
  // The endpoint holds an open link descriptor, as last set by the I/O thread
  // or by the constructor and Stop. Any thread.
  bool link_up() const;
  // The counters above and the traffic counters; cheap (atomic loads and
  // two short outbox locks). Any thread.
  Stats stats() const;
  // errno of the last open attempt through the factory, 0 if it succeeded
  // (or none failed yet). Any thread.
  int last_open_errno() const;
  // The stall threshold and the keyframes-only hold the endpoint was built
  // with. Any thread.
  int64_t stall_ns() const { return health_.stall_ns(); }
  int64_t degrade_hold_ns() const { return degrade_hold_ns_; }

  // Received bytes not yet forming a complete frame. I/O thread only (a
  // callback, a pass observer), or while no I/O thread runs.
  size_t rx_buffered_bytes() const { return rx_.buffered_bytes(); }
  // A bulk flush was requested (RequestBulkFlush, or the end of a stall)
  // and is not yet carried out. Any thread.
  bool bulk_flush_requested() const {
    return bulk_flush_.load(std::memory_order_acquire);
  }
  // Whether the close of the previous descriptor is done, waiting at most
  // `wait_ms` for it. A tty whose close is still draining must not be
  // opened again yet: the open would wait in the kernel for that close.
  // I/O thread only (a callback, a pass observer), or while no I/O thread
  // runs.
  bool PreviousCloseDone(int64_t wait_ms) const;

 protected:
  // The policy given at construction, null on a fixed link. The endpoint
  // owns it; any thread may call what the policy makes safe to call.
  ReopenPolicy* reopen_policy() const { return reopen_.get(); }

  // I/O thread only (or while no I/O thread runs).
  bool link_up_unlocked() const { return link_.open(); }
  uint64_t accepted_total() const;
  size_t outbox_pending() const;
  // Closes the descriptor, discards all queued output (counted) and
  // unfinished input, opens the stall door and the gate; reports closed once
  // on a fixed link. Callers call it only while the link is up, so that what
  // is queued while the link is down waits for the next descriptor.
  void MarkLinkDead();
  // Opens a new descriptor through the factory; true if the link is up.
  // REQUIRES: the link is down.
  bool Reopen();
  // Calls the factory and records the outcome for stats().
  int OpenThroughFactory();

  // The health check: `accepted` bytes were taken in the pass at `now_ns`.
  // LinkHealth judges; this applies its decisions to the stall door and
  // the keyframes-only gate, with one diagnostic line each.
  // I/O thread only (or while no I/O thread runs).
  void UpdateStallState(int64_t accepted, int64_t now_ns);

 private:
  // The endpoint as its reopen policy sees it, for one Tick.
  class Control;
  // One pass of the loop: what it waits for, what the wait reported and
  // the time it runs at (framed_fd.cc).
  struct Pass;

  void StartLoop(InboundFn on_inbound, InboundBatchFn on_inbound_batch,
                 ClosedFn on_closed);
  // The I/O thread: passes until a stop (and its linger) is over, one named
  // call per phase; then the input that has arrived is handed over.
  void Loop();
  // The phases of one pass, in the loop's order.
  // Whether a stop was requested and is due (no linger left).
  bool StopDue(Pass& pass) const;
  // The descriptors to wait on and the events to wait for.
  void PreparePoll(Pass& pass) const;
  // How long the wait may last.
  int64_t PollTimeoutNs(const Pass& pass) const;
  // Waits, takes up the wake-ups and reads the pass's time once.
  void WaitForEvents(Pass& pass);
  // A link number poll says no longer names an open file is dropped.
  void ForgetVanishedLink(const Pass& pass);
  // Pump, an allocation failure costing the rest of the step.
  void HandleWrite(const Pass& pass);
  // One read when the link reported input, an error or a hang-up, or the
  // coalescing wait is over; otherwise what is held is delivered. True
  // when the loop must end.
  bool HandleRead(const Pass& pass);
  // The reopen policy (Tick) and the pass observer, unless a stop lingers.
  void EndPass(const Pass& pass);
  // The endpoint's clock (the options' or MonotonicNs).
  int64_t NowNs() const;
  // Asks the reopen policy, if any.
  void Tick(int64_t now_ns);
  // Writes queued frames, then runs the health check at `now_ns`.
  void Pump(int64_t now_ns);
  // The outbox whose in-flight frame is on the wire, or null.
  FramedOutbox* OutboxOnWire();
  // Carries out a requested bulk flush unless a bulk frame is partly written.
  void FlushBulkAtBoundary();
  // RequestBulkFlush without the virtual call.
  void RequestFlush();
  // One read; true when the loop must end (end of stream on a fixed link).
  bool ReadInbound();
  void Wake();
  // Takes `fd` over as the link (link_.Adopt); `lead_zero`: it gets a zero
  // byte before any frame. REQUIRES: the link is down.
  void AdoptFd(int fd, bool lead_zero);
  void ReportClosedOnce();
  // Hands `n` received bytes to rx_, which appends the messages they
  // complete to held_inbound_, and counts what it dropped; allocation
  // failures cost the frame being received, not the loop.
  void TakeInbound(const uint8_t* data, size_t n);
  // Hands decoded messages to the callback; a callback that runs out of
  // memory costs those messages (counted), not the loop.
  void Deliver(std::vector<wire::Message>&& messages);
  // Delivers held_inbound_, if any.
  void DeliverHeld();
  // Counts frames discarded from the outboxes.
  void outbox_discard(uint64_t frames);
  // Whether a stop's linger is over at `now_ns`: no linger, its deadline
  // passed, the link down, or nothing left to write nor held by the driver.
  bool LingerOver(int64_t now_ns) const;
  // The loop's poll timeout while a stop lingers.
  int LingerPollMs(int64_t now_ns) const;
  // Reads the input that has arrived, up to kMaxReadsAtStop reads, and hands
  // it over; for a stop, before the descriptor is closed.
  void ReadRestAtStop();
  // Closes the link (link_.Close) and counts the frames its driver still
  // held. REQUIRES: the link is up.
  void CloseLinkFd();

  // --- Constant after construction.
  FdFactory factory_;
  const EndpointClock* const clock_;
  PassObserver* const pass_observer_;
  const int64_t degrade_hold_ns_;
  const int64_t read_coalesce_ns_;
  // Null on a fixed link. Destroyed after the I/O thread is joined.
  const std::unique_ptr<ReopenPolicy> reopen_;

  // --- Self-synchronised: each outbox locks its own queue. Their in-flight
  // frames belong to the I/O thread (the drainer).
  // Control outbox: every message that is not bulk.
  FramedOutbox ctrl_outbox_;
  // Bulk outbox: bulk (video) messages; its evictions signal congestion.
  FramedOutbox outbox_;

  // --- Atomic: shared between producers, observers and the I/O thread.
  std::atomic<bool> bulk_flush_{false};
  std::atomic<uint64_t> accepted_total_{0};
  // Set by Stop (and cleared by Start) on the controlling thread; read by
  // the I/O thread on every pass.
  std::atomic<bool> stop_{false};
  // NowNs() deadline of the stop's linger, 0 for none; set by Stop before
  // stop_.
  std::atomic<int64_t> linger_until_ns_{0};
  // Counters read by stats(); written by the I/O thread (reopens_ also by
  // Start before the thread exists).
  std::atomic<uint64_t> reopens_{0};
  std::atomic<uint64_t> frames_in_{0};
  std::atomic<uint64_t> bytes_in_{0};
  std::atomic<uint64_t> damaged_{0};
  std::atomic<uint64_t> oversized_{0};
  std::atomic<uint64_t> inbound_alloc_failed_{0};
  std::atomic<uint64_t> outbound_alloc_failed_{0};
  std::atomic<uint64_t> outbound_discarded_{0};
  // Written by whichever thread calls the factory (see factory_).
  std::atomic<uint64_t> open_failures_{0};
  std::atomic<int> last_open_errno_{0};

  // --- Guarded by wake_mu_. The wake descriptor is open from Start to Stop;
  // its numbers are read by Signal on producer threads, so Open, Signal and
  // Close all run under wake_mu_, and no wake-up ever writes to a number
  // after Stop has closed it (it may belong to another file by then).
  // Poll_fd and Drain run on the I/O thread without it: Open and Close
  // happen only while no I/O thread runs.
  std::mutex wake_mu_;
  WakeFd wake_;

  // --- The stall door, the keyframes-only gate and the per-stream rules:
  // Admit and SetStreamPolicy on the sending side (one call at a time), the
  // door and the gate set by the health check (see SendAdmission).
  SendAdmission admission_;

  // --- Controlling thread only (Start, Stop).
  std::thread thread_;
  // Written by Start before the thread exists; then read by the I/O thread.
  InboundFn on_inbound_;
  InboundBatchFn on_inbound_batch_;  // set instead of on_inbound_
  ClosedFn on_closed_;

  // --- I/O thread only, or while no I/O thread runs (the constructors,
  // Start before it creates the thread, Stop after the join).
  // The link descriptor (link_.up() may be read by any thread).
  LinkDescriptor link_;
  // Stall and congestion, judged once per pass by UpdateStallState.
  LinkHealth health_;
  ReceiveAssembler rx_;
  // rx_.alloc_failed() already added to inbound_alloc_failed_.
  uint64_t rx_alloc_failed_seen_ = 0;
  // Messages of full reads not yet handed to the batch callback, and how
  // many reads they came from; they are delivered together once
  // kMaxHeldReads reads or kMaxHeldMessages messages are held, or a read
  // comes short. Empty whenever the loop waits in poll; its capacity is
  // kept from one delivery to the next.
  std::vector<wire::Message> held_inbound_;
  int held_reads_ = 0;
  // While nonzero, the loop does not poll the link for input until this
  // time (read_coalesce_ns after a read that emptied it).
  int64_t coalesce_until_ns_ = 0;
  // The descriptor is new and has not yet had its leading zero byte.
  bool lead_zero_pending_ = false;
  // The closed report has been made (at most once in the endpoint's life;
  // Stop makes none).
  bool closed_reported_ = false;
};

}  // namespace quelm_schema::transport

#endif  // QUELM_SCHEMA_TRANSPORT_FRAMED_FD_H_
