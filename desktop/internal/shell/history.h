// The search screen's history edits, the player views' seek, and the
// position tick that keeps the position display moving.
//
//   searchHistory hist({.store = shell.Store, .writes = &shell.writes(), .app = &app,
//                       .resetSearch = [&] { searchPlugin.ResetHistory(); },
//                       .changed = [&] { shell.Changed(); }});
//   hist.ClearSearches();  hist.RestoreSearches({});      // the undo of that clear
//   playerSeek seek(app, [&] { refresh.Poke(); });
//   positionTick tick({.poke = [&] { refresh.Poke(); }});
//   tick.observe(shell.panelOpen, snapshot);             // every update pass
//
// Threads: the history commands return at once from any thread; their
// steps run on the write queue, one at a time and in order. observe runs on
// the UI thread; the tick's step on the timer's thread touches only the
// atomic flag and the poke.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "playback/types.h"
#include "shell/settings.h"
#include "shell/streamcheck.h"
#include "shell/write_queue.h"
#include "ui/commands.h"

namespace sonavel::shell {

struct searchHistoryConfig {
  std::shared_ptr<Store> store;       // without the history capability: no-ops
  writeQueue* writes = nullptr;       // null: the commands do nothing
  app::App* app = nullptr;            // its cached library data goes stale; may be null
  std::function<void()> resetSearch;  // the built-in search plugin's ResetHistory; may be empty
  std::function<void()> changed;      // the Shell's Changed; may be empty
};

class searchHistory final : public ui::historyEditor, public ui::historyRestorer {
 public:
  explicit searchHistory(searchHistoryConfig cfg);

  void RemoveSearch(const std::string& query) override;
  void ClearSearches() override;
  // An empty list brings back what the last clear removed, once.
  void RestoreSearches(const std::vector<std::string>& queries) override;
  // Forgets what the last clear removed (its undo toast closed, or the
  // device history was reset): a later empty restore brings nothing back.
  // Any thread.
  void ForgetClear();

 private:
  struct state {
    searchHistoryConfig cfg;
    std::mutex mu;
    std::vector<std::string> cleared;  // guarded by mu
    void historyChanged() const;
  };
  const std::shared_ptr<state> s_;
};

// Seeks the playing episode or track for one playback generation; the
// player refuses a stale generation.
class playerSeek final : public ui::seekAter {
 public:
  playerSeek(app::App& app, std::function<void()> poke) : app_(app), poke_(std::move(poke)) {}
  void SeekAt(uint64_t gen, base::Duration position) override;

 private:
  app::App& app_;
  std::function<void()> poke_;
};

struct positionTickConfig {
  timerStarter after;            // empty: a one-shot timer of `clock`
  std::function<void()> poke;    // the refresh throttle's Poke
  base::Clock* clock = nullptr;  // null: the system clock
};

class positionTick {
 public:
  static constexpr base::Duration kEvery = std::chrono::milliseconds(500);
  explicit positionTick(positionTickConfig cfg);
  // Stops a pending tick and waits for one under way: the poke reaches an
  // owner that may be gone afterwards.
  ~positionTick();
  positionTick(const positionTick&) = delete;
  positionTick& operator=(const positionTick&) = delete;
  // Arms one tick while the panel is open and local music, an episode or a
  // LAN track plays, unless one is pending.
  void observe(bool panelOpen, const playback::Snapshot& s);
  bool pending() const { return armed_->load(); }

 private:
  positionTickConfig cfg_;
  const std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex stopMu_;
  std::function<void()> stop_;  // the last armed tick's stop; guarded by stopMu_
};

}  // namespace sonavel::shell
