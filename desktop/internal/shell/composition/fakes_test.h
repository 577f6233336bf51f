// Applications for the composition tests: one without any optional
// capability and one with all of them, both recording what they were asked.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "playback/types.h"
#include "shell/composition/application.h"

namespace sonavel::shell::composition::fakes {

// Test doubles that stand in for the running application and keep a text log of the actions asked
// of them. A test seeds state through Set and SetStations, hands the object to the code under
// test, then reads Calls to see which actions arrived, in what order and with what arguments.
// Reading the model is counted in models rather than logged, and reading the catalog leaves no
// trace. The derived class reuses the same log, state and mutex, and refuses an action whose
// generation differs from the model's.
class BareApp : public Application, public SearchApp {
 public:
  app::Model Model() override {
    std::scoped_lock lock(mu);
    ++models;
    return model;
  }
  void Retry() override { Log("retry"); }
  // std::to_string prints six decimals, so a volume of 0.5 is logged as "volume 0.500000".
  void SetVolume(double v) override { Log("volume " + std::to_string(v)); }
  void SkipToLive() override { Log("live"); }
  void Stop() override { Log("stop"); }
  void Toggle() override { Log("toggle"); }
  void ToggleFavorite(const std::string& id) override { Log("favorite " + id); }
  void ToggleMute() override { Log("mute"); }
  app::CatalogState CatalogState() override {
    std::scoped_lock lock(mu);
    return catalog;
  }

  // The model's current station, favourites and generation.
  void Set(std::optional<std::string> current, std::vector<std::string> favorites,
           uint64_t gen = 1) {
    std::scoped_lock lock(mu);
    // Cleared first, so passing nullopt leaves no current station from an earlier Set.
    model.Current.reset();
    if (current) {
      catalog::Station s;
      s.ID = *current;
      model.Current = s;
    }
    model.Favorites = app::SharedList<std::string>(std::move(favorites));
    model.Playback.Gen = gen;
  }
  void SetStations(std::vector<catalog::Station> stations) {
    std::scoped_lock lock(mu);
    catalog.Stations = app::SharedList<catalog::Station>(std::move(stations));
  }
  std::vector<std::string> Calls() {
    std::scoped_lock lock(mu);
    return calls;
  }
  // Takes mu itself, and std::mutex is not recursive, so a caller must not already hold it.
  void Log(std::string c) {
    std::scoped_lock lock(mu);
    calls.push_back(std::move(c));
  }

  std::mutex mu;
  app::Model model;  // guarded by mu
  // Both maps start empty but non-null, and SetStations replaces just the station list, so they
  // stay valid.
  app::CatalogState catalog{.Aliases = std::make_shared<const app::AliasMap>(),
                            .TakenDown = std::make_shared<const app::TakenDownMap>()};
  std::vector<std::string> calls;  // guarded by mu
  int models = 0;                  // guarded by mu
};

// Every capability; the generation-bound ones check the model's generation
// as the App does.
class FullApp : public BareApp,
                public toggleAt,
                public retryAt,
                public skipToLiveAt,
                public selector,
                public sleepTimer,
                public devicePauser,
                public favoriteMover,
                public searchRecorder {
 public:
  base::Error ToggleAt(uint64_t gen) override { return At("toggleAt", gen); }
  base::Error RetryAt(uint64_t gen) override { return At("retryAt", gen); }
  base::Error SkipToLiveAt(uint64_t gen) override { return At("liveAt", gen); }
  void Select(const std::string& id) override { Log("select " + id); }
  void SetSleepTimer(base::Duration d) override {
    // duration_cast truncates towards zero: 1500 ms is logged as "sleep 1".
    Log("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
  void PauseIfPlaying() override { Log("pauseIfPlaying"); }
  void MoveFavorite(const std::string& id, int index) override {
    Log("move " + id + " " + std::to_string(index));
  }
  void RecordSearch(const std::string& q) override { Log("search " + q); }

 private:
  base::Error At(const std::string& what, uint64_t gen) {
    uint64_t current;
    {
      // This scope releases mu before Log locks it again. With the model at generation 1,
      // ToggleAt(1) logs "toggleAt 1", while ToggleAt(2) returns the stale error and logs nothing.
      std::scoped_lock lock(mu);
      current = model.Playback.Gen;
    }
    if (gen != current) return playback::ErrStaleGeneration;
    Log(what + " " + std::to_string(gen));
    return {};
  }
};

}  // namespace sonavel::shell::composition::fakes
