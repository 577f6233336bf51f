// The search screen's history edits and the player views' seek (the
// position tick that keeps the position display moving is the core's:
// shell/core/position_tick.h).
//
//   searchHistory hist({.store = shell.Store, .writes = &shell.writes(), .app = &app,
//                       .resetSearch = [&] { searchPlugin.ResetHistory(); },
//                       .changed = [&] { shell.Changed(); }});
//   hist.ClearSearches();  hist.RestoreSearches({});      // the undo of that clear
//   playerSeek seek(app, [&] { refresh.Poke(); });
//
// Threads: the history commands return at once from any thread; their
// steps run on the write queue, one at a time and in order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "playback/types.h"
#include "shell/core/position_tick.h"
#include "shell/core/settings.h"
#include "shell/content/streamcheck.h"
#include "shell/core/write_queue.h"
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


}  // namespace sonavel::shell
