// Fakes for the shell's tests: a recording player, the fault events the
// process log received, and a UI whose thread is the test's own (posted
// work waits in a queue until the test runs it), and background tasks that
// wait until the test runs them on its own thread.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/app.h"
#include "diag/event.h"
#include "diag/log.h"
#include "shell/content/store_caps.h"
#include "shell/core/shell.h"
#include "testing/held.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell::testfakes {

using namespace std::chrono_literals;

// Counts the display-name queries of the real store.
class CountingStore final : public Store, public favoriteStore {
 public:
  explicit CountingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  base::Result<void> SetSetting(std::string_view k, std::string_view v) override {
    return inner_->SetSetting(k, v);
  }
  std::map<std::string, std::string> Settings() override { return inner_->Settings(); }
  std::vector<library::EQPreset> EQPresets() override { return {}; }
  std::unordered_map<std::string, std::string> GivenNames() override {
    ++queries;
    if (onRead) onRead();
    return fav().GivenNames();
  }
  base::Result<library::Favorite> RemoveFavorite(std::string_view id) override {
    return fav().RemoveFavorite(id);
  }
  base::Result<void> RenameFavorite(std::string_view id, std::string_view n) override {
    return fav().RenameFavorite(id, n);
  }
  base::Result<void> RestoreFavorite(const library::Favorite& f) override {
    return fav().RestoreFavorite(f);
  }
  std::atomic<int> queries{0};
  std::function<void()> onRead;  // inside each read of the names

 private:
  favoriteStore& fav() { return dynamic_cast<favoriteStore&>(*inner_); }
  std::shared_ptr<Store> inner_;
};

// Records every call; Snapshot answers what the test set.
class FakePlayer final : public app::Player, public app::togglePlayer {
 public:
  std::shared_ptr<audioanalysis::Tap> AnalysisTap() override { return nullptr; }
  void Close() override { record("Close"); }
  void Pause() override {
    record("Pause");
    std::scoped_lock lock(mu_);
    if (snap_.State == playback::State::kPlaying) snap_.State = playback::State::kPaused;
  }
  void Play(const std::string& id, const std::string& url) override {
    record("Play " + id);
    std::scoped_lock lock(mu_);
    urls_.push_back(url);
    snap_.StationID = id;
    snap_.State = playback::State::kPlaying;
    ++snap_.Gen;
  }
  void Resume() override { record("Resume"); }
  void SetVolume(double) override {}
  playback::Snapshot Snapshot() override {
    std::scoped_lock lock(mu_);
    return snap_;
  }
  void Stop() override { record("Stop"); }
  base::Error PauseAt(uint64_t gen) override {
    if (stale(gen)) return playback::ErrStaleGeneration;
    Pause();
    return {};
  }
  base::Error PlayAt(uint64_t gen, const std::string& id, const std::string& url) override {
    if (stale(gen)) return playback::ErrStaleGeneration;
    Play(id, url);
    return {};
  }
  base::Error ResumeAt(uint64_t gen) override {
    if (stale(gen)) return playback::ErrStaleGeneration;
    record("Resume");
    return {};
  }
  base::Error SkipToLiveAt(uint64_t gen) override {
    return stale(gen) ? base::Error(playback::ErrStaleGeneration) : base::Error();
  }
  base::Error StopAt(uint64_t gen) override {
    if (stale(gen)) return playback::ErrStaleGeneration;
    record("Stop");
    return {};
  }

  void Set(playback::State st, std::string id, uint64_t gen) {
    std::scoped_lock lock(mu_);
    snap_.State = st;
    snap_.StationID = std::move(id);
    snap_.Gen = gen;
  }
  void SetTitle(std::string title) {
    std::scoped_lock lock(mu_);
    snap_.Title = std::move(title);
  }
  void SetSleepIn(base::Duration left) {
    std::scoped_lock lock(mu_);
    snap_.SleepIn = left;
  }
  void SetKind(playback::ContentKind kind) {
    std::scoped_lock lock(mu_);
    snap_.Kind = kind;
  }
  std::vector<std::string> Calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  // The stream addresses of the Play calls, in order.
  std::vector<std::string> URLs() {
    std::scoped_lock lock(mu_);
    return urls_;
  }

 private:
  bool stale(uint64_t gen) {
    std::scoped_lock lock(mu_);
    return gen != snap_.Gen;
  }
  void record(std::string c) {
    std::scoped_lock lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  playback::Snapshot snap_;
  std::vector<std::string> calls_;
  std::vector<std::string> urls_;
};

inline catalog::Station St(std::string id, std::string name) {
  catalog::Station s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.StreamURL = "http://radio.example/" + s.ID;
  return s;
}

// The "error" events of the process log as "component:code", in order.
class Faults {
 public:
  Faults() {
    log_ = diag::Log::Open(dir_ / "logs", "", nullptr, [this](const diag::Event& e) {
      if (e.Ev != "error") return;
      auto component = e.Attr("component");
      std::string c = component ? std::get<std::string>(*component) : std::string();
      std::scoped_lock lock(mu_);
      seen_.push_back(c + ":" + e.Code);
      cv_.notify_all();
    });
    diag::SetDefault(log_);
  }
  ~Faults() {
    diag::SetDefault(nullptr);
    (void)log_->Close();
  }
  // The events since the last Take.
  std::vector<std::string> Take() {
    log_->Flush();
    std::scoped_lock lock(mu_);
    std::vector<std::string> out(seen_.begin() + long(taken_), seen_.end());
    taken_ = seen_.size();
    return out;
  }
  // Waits until the events since the last Take are `n` (30 s at most, a
  // safety net), then takes them.
  std::vector<std::string> TakeWhen(size_t n) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 30s, [&] { return seen_.size() - taken_ >= n; });
    }
    return Take();
  }
  // Every event of a kind, as the log holds it.
  std::vector<diag::Event> Events(std::string_view ev) {
    log_->Flush();
    std::vector<diag::Event> out;
    for (const diag::Event& e : log_->Snapshot()) {
      if (e.Ev == ev) out.push_back(e);
    }
    return out;
  }

 private:
  testing::TempDir dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;  // guarded by mu_
  size_t taken_ = 0;               // guarded by mu_
  std::shared_ptr<diag::Log> log_;
};

// The UI thread as the test runs it: posted work waits until Run or
// RunOne; invalidations and reveals are counted.
class TestUI {
 public:
  UI Make() {
    UI ui;
    ui.post = [this](std::function<void()> fn) {
      std::scoped_lock lock(mu_);
      posted_.push_back(std::move(fn));
      cv_.notify_all();
    };
    ui.invalidateAll = [this] {
      std::scoped_lock lock(mu_);
      ++invalidations;
    };
    ui.mainWindow = [this] { return window.load(); };
    ui.reveal = [this] {
      std::scoped_lock lock(mu_);
      ++reveals;
    };
    ui.rebuildMenu = [this] {
      std::scoped_lock lock(mu_);
      ++menus;
    };
    ui.shownLocale = [this] {
      std::scoped_lock lock(mu_);
      return shown;
    };
    ui.dialogs = dialogs;
    return ui;
  }
  // Runs what is posted now.
  size_t Run() {
    std::deque<std::function<void()>> work;
    {
      std::scoped_lock lock(mu_);
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    return work.size();
  }
  // Waits for one posted function and runs it; false after 30 s (a broken
  // test, not a timing expectation).
  bool RunOne() {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 30s, [&] { return !posted_.empty(); })) return false;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    return true;
  }
  size_t Pending() {
    std::scoped_lock lock(mu_);
    return posted_.size();
  }
  int Invalidations() {
    std::scoped_lock lock(mu_);
    return invalidations;
  }
  int Reveals() {
    std::scoped_lock lock(mu_);
    return reveals;
  }
  int Menus() {
    std::scoped_lock lock(mu_);
    return menus;
  }

  std::atomic<bool> window{false};
  std::string shown = "en";
  std::shared_ptr<framework::dialogs::Dialogs> dialogs;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  int invalidations = 0;
  int reveals = 0;
  int menus = 0;
};

// A catalog whose station lookups wait for the test: an owner that goes
// while a lookup is held shows whether it waited for the task making it.
class HeldCatalog final : public app::CatalogReader {
 public:
  base::Result<std::vector<catalog::Station>> Browse(const base::Context&,
                                                     const catalog::StationQuery&) override {
    return std::vector<catalog::Station>{};
  }
  std::shared_ptr<const catalog::Facets> Facets() override {
    return std::make_shared<catalog::Facets>();
  }
  std::optional<catalog::Station> Station(std::string_view id) override {
    step_.Hold();
    return St(std::string(id), "Held");
  }
  // As testing::HeldStep's, with the lookup's end noted "looked up".
  std::vector<std::string> OrderWhenGoing(const std::function<void()>& go, const std::string& gone,
                                          const std::function<void()>& after = {}) {
    return step_.OrderWhenGoing(go, gone, after);
  }

 private:
  ::sonavel::testing::HeldStep step_{"looked up"};
};

// A now-playing port that counts its wakes (every change notice wakes it)
// and reports the track the test sets.
class FakeNowPlaying final : public NowPlayingPort {
 public:
  void Wake() override { ++wakes; }
  std::pair<metadata::Track, bool> Current() override { return {track, has}; }
  std::atomic<int> wakes = 0;
  metadata::Track track;
  bool has = false;
};

// Tasks wait here until the test runs them, one at a time, on its thread.
class ManualTasks {
 public:
  std::function<void(std::function<void()>)> Spawn() {
    return [this](std::function<void()> fn) {
      std::scoped_lock lock(mu_);
      q_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }
  size_t Pending() {
    std::scoped_lock lock(mu_);
    return q_.size();
  }
  bool RunOne() {
    std::function<void()> fn;
    {
      std::scoped_lock lock(mu_);
      if (q_.empty()) return false;
      fn = std::move(q_.front());
      q_.pop_front();
    }
    fn();
    return true;
  }
  void RunAll() {
    while (RunOne()) {
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

}  // namespace sonavel::shell::testfakes
