// The change notice from 8 threads at once: each call's cost, and the heap
// allocations made while the calls run. Within a burst (the refresh pending)
// a notice is one atomic read and allocates nothing; on the system clock a
// burst ends every 100 ms and the next one's first notice arms the timer
// again.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "app/app.h"
#include "app/idle_player.h"
#include "shell/core/shell.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Counting replacements of the global allocator. GCC cannot tell that the
// replaced new and delete pair up, and calls free() inside delete a
// mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace sonavel::shell {
namespace {

struct Fixture {
  explicit Fixture(base::Clock& clock)
      : a(app::App::New({}, std::make_shared<app::IdlePlayer>())), s(New(*a, {WithClock(clock)})) {}
  ~Fixture() {
    s.reset();
    a->Quit();
  }
  std::unique_ptr<app::App> a;
  std::unique_ptr<Shell> s;
};

Fixture* fixture = nullptr;
base::FakeClock* fakeClock = nullptr;

// `burst`: on a fake clock that never moves, so the whole run is one burst;
// otherwise on the system clock, bursts ending every 100 ms.
void BM_Changed(benchmark::State& state, bool burst) {
  if (state.thread_index() == 0) {
    if (burst) fakeClock = new base::FakeClock();
    fixture = new Fixture(burst ? static_cast<base::Clock&>(*fakeClock) : base::SystemClock());
    fixture->s->Changed();  // the burst's first notice
    allocations.store(0);
  }
  // The loop starts once every thread is in it, thread 0's set-up done.
  for (auto _ : state) fixture->s->Changed();
  if (state.thread_index() == 0) {
    state.counters["allocs_per_call"] =
        benchmark::Counter(double(allocations.load()), benchmark::Counter::kAvgIterations);
    delete fixture;
    fixture = nullptr;
    delete fakeClock;
    fakeClock = nullptr;
  }
}
BENCHMARK_CAPTURE(BM_Changed, within_a_burst, true)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Changed, system_clock, false)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace sonavel::shell
