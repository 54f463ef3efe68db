// Throughput of the bounded queues with producer and consumer on separate
// threads: FramedOutbox Enqueue + Drain, the BatchAll backlog write, and
// MessageInbox Push + PopBatch.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "quelm_schema/transport/framed_outbox.h"
#include "quelm_schema/transport/message_inbox.h"
#include "quelm_schema/transport/write_policy.h"
#include "quelm_schema/wire/message.h"

namespace quelm_schema::transport {
namespace {

constexpr int64_t kSmallFrameBytes = 16;

FramedOutbox::SharedFrame SmallFrame() {
  std::vector<uint8_t> bytes(kSmallFrameBytes, 0x42);
  bytes.back() = 0;
  return FramedOutbox::SharedFrame::Copy(bytes.data(), bytes.size());
}

// One producer thread enqueues range(0) frames; this thread drains them into
// a writer that accepts everything. Frames/s counts frames written.
void BM_OutboxEnqueueDrain(benchmark::State& state) {
  const int64_t frames = state.range(0);
  WritePolicy policy = WritePolicy::lossless();
  policy.drain = static_cast<DrainMode>(state.range(1));
  const FramedOutbox::SharedFrame frame = SmallFrame();
  uint64_t writes = 0;
  for (auto _ : state) {
    FramedOutbox ob(policy);
    int64_t written_bytes = 0;
    auto wr = [&](const uint8_t*, size_t len) -> int64_t {
      ++writes;
      written_bytes += static_cast<int64_t>(len);
      return static_cast<int64_t>(len);
    };
    std::thread producer([&] {
      for (int64_t i = 0; i < frames; ++i) ob.Enqueue(frame, false);
    });
    while (written_bytes < frames * kSmallFrameBytes) ob.Drain(wr);
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * frames), benchmark::Counter::kIsRate);
  state.counters["frames/write"] = static_cast<double>(state.iterations() * frames) /
                                   static_cast<double>(writes);
}
BENCHMARK(BM_OutboxEnqueueDrain)
    ->ArgNames({"frames", "batch_all"})
    ->Args({1 << 20, static_cast<int>(DrainMode::OneAtATime)})
    ->Args({1 << 20, static_cast<int>(DrainMode::BatchAll)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A backlog of 1000 small frames leaves a BatchAll outbox in one write call.
void BM_OutboxBatchAllBacklog(benchmark::State& state) {
  constexpr int kBacklog = 1000;
  WritePolicy policy = WritePolicy::lossless();
  policy.drain = DrainMode::BatchAll;
  const FramedOutbox::SharedFrame frame = SmallFrame();
  uint64_t calls = 0;
  int64_t bytes = 0;
  auto wr = [&](const uint8_t*, size_t len) -> int64_t {
    ++calls;
    bytes += static_cast<int64_t>(len);
    return static_cast<int64_t>(len);
  };
  for (auto _ : state) {
    FramedOutbox ob(policy);
    for (int i = 0; i < kBacklog; ++i) ob.Enqueue(frame, false);
    ob.Drain(wr);
  }
  if (bytes != state.iterations() * kBacklog * kSmallFrameBytes) {
    state.SkipWithError("backlog not written completely");
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
  state.counters["writes/backlog"] =
      static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OutboxBatchAllBacklog);

// One producer thread pushes range(0) messages into a lossless inbox; this
// thread pops them in batches of at most range(1) (0: everything queued).
void BM_InboxPushPopBatch(benchmark::State& state) {
  const int64_t messages = state.range(0);
  const size_t max_batch = static_cast<size_t>(state.range(1));
  wire::Message proto;
  proto.payload = std::string(32, 'p');
  uint64_t batches = 0;
  for (auto _ : state) {
    MessageInbox inbox(WritePolicy::lossless());
    std::thread producer([&] {
      for (int64_t i = 0; i < messages; ++i) {
        wire::Message m = proto;  // shares the payload bytes
        m.seq = static_cast<uint32_t>(i);
        inbox.Push(std::move(m));
      }
    });
    int64_t received = 0;
    while (received < messages) {
      received += static_cast<int64_t>(inbox.PopBatch(1000, max_batch).size());
      ++batches;
    }
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * messages);
  state.counters["msgs/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * messages), benchmark::Counter::kIsRate);
  state.counters["msgs/batch"] =
      static_cast<double>(state.iterations() * messages) / static_cast<double>(batches);
}
BENCHMARK(BM_InboxPushPopBatch)
    ->ArgNames({"messages", "max_batch"})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 256})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quelm_schema::transport

BENCHMARK_MAIN();
