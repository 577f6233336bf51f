// The CPU budget of an actor: turn time charged to 20 slots of a window;
// the run task waits slot by slot while the actor is over its budget, and a
// third strike disables it.
#include "diag/builders.h"
#include "pluginrouter/router.h"

namespace sonavel::pluginrouter {

void Router::resetCPULocked() {
  cpu_.slot.fill(-21);
  cpu_.used.fill(base::Duration::zero());
  cpu_.strikes = 0;
  cpu_.last = base::Duration::zero();
}

void Router::charge(base::Duration start) {
  if (cfg_.CPUBudget <= base::Duration::zero()) return;
  base::Duration t = now();
  std::scoped_lock lock(mu_);
  const base::Duration slotLen = cpu_.window / 20;
  if (slotLen <= base::Duration::zero()) return;
  int64_t n = t / slotLen;
  size_t i = static_cast<size_t>(n % 20);
  if (cpu_.slot[i] != n) {
    cpu_.slot[i] = n;
    cpu_.used[i] = base::Duration::zero();
  }
  cpu_.used[i] += t - start;
}

bool Router::throttle() {
  for (;;) {
    base::Duration slotLen;
    {
      std::unique_lock lock(mu_);
      if (stopped_) return false;
      slotLen = cpu_.window / 20;
      if (cfg_.CPUBudget <= base::Duration::zero() || disabled_ || !sess_ ||
          slotLen <= base::Duration::zero()) {
        return true;
      }
      base::Duration t = now();
      int64_t n = t / slotLen;
      base::Duration sum{0};
      for (size_t i = 0; i < 20; ++i) {
        if (cpu_.slot[i] > n - 20 && cpu_.slot[i] <= n) sum += cpu_.used[i];
      }
      if (sum < cfg_.CPUBudget) return true;
      if (cpu_.strikes == 0 || t - cpu_.last >= 2 * cpu_.window) {
        cpu_.strikes = 1;
        cpu_.last = t;
      } else if (t - cpu_.last >= cpu_.window) {
        ++cpu_.strikes;
        cpu_.last = t;
      }
      if (cpu_.strikes >= 3) {
        disableLocked();
        lock.unlock();
        emit("internal", "cpu-budget");
        if (cfg_.OnDisable) cfg_.OnDisable();
        continue;
      }
    }
    base::Timer wake = clock_.AfterFunc(slotLen, [this] { cpuWake_.Notify(); });
    base::Result<void> r = cpuWake_.Wait(quit_);
    if (!r) {
      wake.StopAndWait();  // its callback touches the router
      return false;
    }
  }
}

}  // namespace sonavel::pluginrouter
