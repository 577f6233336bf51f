// Queue throughput: several producers, one consumer, with and without a
// cancellable context on the blocking calls.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "base/context.h"
#include "base/queue.h"

namespace sonavel::base {
namespace {

void RunQueue(benchmark::State& state, const Context& ctx) {
  const int producers = static_cast<int>(state.range(0));
  const size_t capacity = static_cast<size_t>(state.range(1));
  constexpr int kPerProducer = 20000;
  for (auto _ : state) {
    Queue<int> q(capacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) {
          if (!q.Push(ctx, i)) return;
        }
      });
    }
    long sum = 0;
    for (int n = 0; n < producers * kPerProducer; ++n) {
      Result<int> v = q.Pop(ctx);
      if (!v) break;
      sum += *v;
    }
    benchmark::DoNotOptimize(sum);
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
}

void BM_QueueBackground(benchmark::State& state) { RunQueue(state, Context::Background()); }

void BM_QueueCancellable(benchmark::State& state) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  RunQueue(state, ctx);
  cancel();
}

void BM_TryPushTryPopOneThread(benchmark::State& state) {
  Queue<int> q(1024);
  for (auto _ : state) {
    Ignore(q.TryPush(1));
    benchmark::DoNotOptimize(q.TryPop());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_QueueBackground)->ArgsProduct({{1, 4, 8}, {16, 1024}})->UseRealTime();
BENCHMARK(BM_QueueCancellable)->ArgsProduct({{1, 4, 8}, {16, 1024}})->UseRealTime();
BENCHMARK(BM_TryPushTryPopOneThread);

}  // namespace
}  // namespace sonavel::base
