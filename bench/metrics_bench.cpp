// The cost of counting on a hot path: our per-thread-slot counter against one shared relaxed
// atomic, from 1 to 8 threads adding at once, and the classification of a written message.
#include <benchmark/benchmark.h>

#include <atomic>

#include "internal/metrics/metrics.h"

namespace {

metrics::Counter slotted;
std::atomic<uint64_t> shared{0};

void SlottedCounter(benchmark::State& state) {
  for (auto _ : state) slotted.Inc();
}
BENCHMARK(SlottedCounter)->ThreadRange(1, 8)->UseRealTime();

// The baseline: one cache line for every thread.
void SharedAtomic(benchmark::State& state) {
  for (auto _ : state) shared.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(SharedAtomic)->ThreadRange(1, 8)->UseRealTime();

void ServerMessageSent(benchmark::State& state) {
  const std::string encoded =
      R"({"type":"message","channel":"network:net_01h455vb4pex5vsknk084sn02q","humanId":"h1","payload":{"text":"hi"}})";
  for (auto _ : state) metrics::Get().ServerMessageSent(encoded);
}
BENCHMARK(ServerMessageSent);

}  // namespace

BENCHMARK_MAIN();
