/*
 * Carries edits of the search history to the store through the write queue, and seeks to the App.
 * Each queued edit captures the shared state, so it can still run after its searchHistory object
 * has gone. The list removed by a clear passes from that clear's job to a later restore's job
 * through `cleared`, under `mu`.
 */
#include "shell/content/history.h"

#include <utility>

#include "shell/core/fault.h"
#include "shell/content/store_caps.h"

namespace sonavel::shell {

searchHistory::searchHistory(searchHistoryConfig cfg) : s_(std::make_shared<state>()) {
  s_->cfg = std::move(cfg);
}

void searchHistory::state::historyChanged() const {
  // The plugin forgets its last query, so the same search is recorded again.
  if (cfg.resetSearch) cfg.resetSearch();
  if (cfg.app != nullptr) cfg.app->LibraryChanged();
  if (cfg.changed) cfg.changed();
}

void searchHistory::RemoveSearch(const std::string& query) {
  auto* hs = dynamic_cast<historyStore*>(s_->cfg.store.get());
  if (hs == nullptr || s_->cfg.writes == nullptr) return;
  // `hs` is a bare pointer into the store; the captured `s` owns that store through its cfg and
  // keeps it alive until the job has run.
  s_->cfg.writes->Do([s = s_, hs, query] {
    if (auto r = hs->RemoveSearch(query); !r) fault("history.remove", "internal", r.error());
    s->historyChanged();
  });
}

void searchHistory::ClearSearches() {
  auto* hs = dynamic_cast<historyStore*>(s_->cfg.store.get());
  if (hs == nullptr || s_->cfg.writes == nullptr) return;
  s_->cfg.writes->Do([s = s_, hs] {
    auto r = hs->ClearSearches();
    std::vector<std::string> removed;
    if (r) {
      removed = std::move(*r);
    } else {
      fault("history.clear", "internal", r.error());
    }
    {
      std::lock_guard lock(s->mu);
      s->cleared = std::move(removed);
    }
    s->historyChanged();
  });
}

void searchHistory::ForgetClear() {
  std::lock_guard lock(s_->mu);
  s_->cleared.clear();
}

void searchHistory::RestoreSearches(const std::vector<std::string>& queries) {
  auto* hs = dynamic_cast<historyStore*>(s_->cfg.store.get());
  if (hs == nullptr || s_->cfg.writes == nullptr) return;
  s_->cfg.writes->Do([s = s_, hs, given = queries] {
    std::vector<std::string> list = given;
    {
      std::lock_guard lock(s->mu);
      // Taken inside the job, not when the command is called: a restore queued right after a clear
      // finds the list which that clear stored. An explicit list leaves `cleared` unused but
      // empties it as well.
      if (list.empty()) list = std::move(s->cleared);
      s->cleared.clear();
    }
    if (auto r = hs->RestoreSearches(list); !r) fault("history.restore", "internal", r.error());
    s->historyChanged();
  });
}

void playerSeek::SeekAt(uint64_t gen, base::Duration position) {
  // A stale generation or an item that cannot seek is the player's refusal;
  // the views only need to redraw.
  (void)app_.SeekAt(gen, position);
  if (poke_) poke_();
}

}  // namespace sonavel::shell
