/*
 * Turns playback reports into account-sync writes once an item has stayed playing for the 30 s
 * dwell. Observe cancels or starts a timer and raises `gen`; the timer keeps the number it was
 * started with and `dwelled` acts only if it still matches, so a late firing does nothing. Timers
 * hold the state weakly, and writes go through `Do` after the mutex is released.
 */
#include "accountsync/watchers.h"

namespace sonavel::accountsync {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kDwell = 30s;

void fill(AfterFunc& after, DoFunc& doFn) {
  if (!after) after = ClockAfter(base::SystemClock());
  if (!doFn) doFn = [](std::function<void()> f) { f(); };
}
}  // namespace

// `clock` is captured by reference and must outlive the returned function.
AfterFunc ClockAfter(base::Clock& clock) {
  return [&clock](base::Duration d, std::function<void()> fn) -> std::function<void()> {
    auto t = std::make_shared<base::Timer>(clock.AfterFunc(d, std::move(fn)));
    return [t] { t->Stop(); };
  };
}

// ---- continue ----

struct ContinueWatcher::State : std::enable_shared_from_this<ContinueWatcher::State> {
  ContinueConfig cfg;
  std::mutex mu;
  bool playing = false;  // guarded by mu
  std::string kind, id;  // guarded by mu
  uint64_t gen = 0;      // guarded by mu
  std::function<void()> stop;

  // The caller holds `mu`. Stopping may come too late for a callback already under way, so callers
  // raise `gen` as well.
  void cancelLocked() {
    if (stop) stop();
    stop = nullptr;
  }

  void dwelled(uint64_t g) {
    std::string k, i;
    {
      std::scoped_lock l(mu);
      if (g != gen || !playing) return;
      k = kind;
      i = id;
      stop = nullptr;
      // Retires this timer's number. `playing` stays true, so further reports of the same item
      // start no second dwell.
      ++gen;
    }
    if (cfg.Write) cfg.Do([w = cfg.Write, k, i] { w(k, i); });
  }
};

ContinueWatcher::ContinueWatcher(ContinueConfig cfg) : s_(std::make_shared<State>()) {
  fill(cfg.After, cfg.Do);
  s_->cfg = std::move(cfg);
}

ContinueWatcher::~ContinueWatcher() {
  std::scoped_lock l(s_->mu);
  ++s_->gen;
  s_->cancelLocked();
}

void ContinueWatcher::Observe(const std::string& kind, const std::string& id, bool playing) {
  if (kind.empty() || id.empty()) playing = false;
  std::scoped_lock l(s_->mu);
  // A repeated report must leave the timer running; restarting it would keep pushing the 30 s
  // away.
  if (playing && s_->playing && s_->kind == kind && s_->id == id) return;
  s_->cancelLocked();
  uint64_t g = ++s_->gen;
  if (!playing) {
    s_->playing = false;
    return;
  }
  s_->playing = true;
  s_->kind = kind;
  s_->id = id;
  std::weak_ptr<State> weak = s_;
  s_->stop = s_->cfg.After(kDwell, [weak, g] {
    if (auto s = weak.lock()) s->dwelled(g);
  });
}

void ContinueWatcher::Quit() {
  {
    std::scoped_lock l(s_->mu);
    s_->cancelLocked();
    ++s_->gen;
    s_->playing = false;
  }
  if (s_->cfg.Quit) s_->cfg.Do(s_->cfg.Quit);
}

// ---- last station ----

struct LastStationWatcher::State : std::enable_shared_from_this<LastStationWatcher::State> {
  LastStationConfig cfg;
  std::mutex mu;
  bool playing = false;  // guarded by mu
  std::string current;   // guarded by mu
  std::string last;      // guarded by mu
  uint64_t gen = 0;      // guarded by mu
  std::function<void()> stop;

  void cancelLocked() {
    if (stop) stop();
    stop = nullptr;
  }

  void queue(const std::string& station) {
    cfg.Do([store = cfg.Store, notify = cfg.Notify, station] {
      if (store->QueueLastStation(station) && notify) notify();
    });
  }

  void dwelled(uint64_t g) {
    std::string station;
    {
      std::scoped_lock l(mu);
      if (g != gen || !playing) return;
      station = current;
      stop = nullptr;
      ++gen;
    }
    queue(station);
  }
};

LastStationWatcher::LastStationWatcher(LastStationConfig cfg) : s_(std::make_shared<State>()) {
  fill(cfg.After, cfg.Do);
  s_->cfg = std::move(cfg);
}

LastStationWatcher::~LastStationWatcher() {
  std::scoped_lock l(s_->mu);
  ++s_->gen;
  s_->cancelLocked();
}

void LastStationWatcher::Observe(const std::string& stationID, bool playing) {
  std::unique_lock l(s_->mu);
  if (!stationID.empty() && playing && s_->playing && s_->current == stationID) return;
  s_->cancelLocked();
  uint64_t g = ++s_->gen;
  if (stationID.empty() || !playing) {
    s_->playing = false;
    return;
  }
  s_->playing = true;
  s_->current = stationID;
  // Unlike `playing`, this survives a stop, so Quit can still queue the station.
  s_->last = stationID;
  std::weak_ptr<State> weak = s_;
  s_->stop = s_->cfg.After(kDwell, [weak, g] {
    if (auto s = weak.lock()) s->dwelled(g);
  });
  // The default `Do` runs its function at once on this thread, so without the unlock the store
  // would be called under `mu`.
  l.unlock();
  s_->cfg.Do(
      [store = s_->cfg.Store, stationID] { base::Ignore(store->SetLastStation(stationID)); });
}

void LastStationWatcher::Quit() {
  std::string last;
  {
    std::scoped_lock l(s_->mu);
    s_->cancelLocked();
    ++s_->gen;
    s_->playing = false;
    last = s_->last;
  }
  if (last.empty()) return;
  s_->cfg.Do([store = s_->cfg.Store, notify = s_->cfg.Notify, last] {
    // Nothing is queued if the store already has this station confirmed; a lookup without a value
    // falls through and queues it.
    if (auto c = store->ConfirmedLastStation(); c && *c == last) return;
    if (store->QueueLastStation(last) && notify) notify();
  });
}

}  // namespace sonavel::accountsync
