/*
 * Feeds playback snapshots and store events into one outgoing path, queue(), and merges the local
 * list with the account's for display. observe() hands each snapshot to trackPosition(), which
 * saves episode positions, and then to the watcher, whose callbacks come back through write() and
 * queue(). conf_ is a cached copy of the account's list that changes only in reload(), so a store
 * change shows up here once onEvent() has run. mu_ is not recursive, so trackPosition() and quit()
 * release it before calling movePosition(), which takes it again.
 */
#include "shell/content/continue_sync.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <tuple>

namespace sonavel::shell {

namespace acs = contracts::accountsync;
using playback::ContentKind;
using playback::State;

namespace {

// Accepts a value only if the whole string is one decimal number: "9000" gives 9000, while "",
// "90x" and a value too large for long long give nullopt. errno is cleared first because strtoll
// leaves an old error in place on success.
std::optional<int64_t> parseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
  return int64_t(v);
}

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An entry without a readable PlayedAt gives no record, since the merge, the clear cut and the
// sort all depend on that time. Stations return early with kind, key and time only.
std::optional<lastPlayedRecord> recordOfEntry(const acs::ContinueEntry& e) {
  auto played = secOf(e.PlayedAt);
  if (!played) return std::nullopt;
  lastPlayedRecord r;
  r.Kind = e.Kind;
  r.Key = e.ID;
  r.PlayedAt = *played;
  if (e.Kind == "station") return r;
  if (e.Kind != "episode") return std::nullopt;
  r.Title = e.Title;
  r.Sub = e.ShowTitle;
  r.ShowKey = e.ShowKey;
  r.Art = e.ArtworkURL;
  r.FeedURL = e.FeedURL;
  if (auto n = parseInt(e.DurationMs)) r.LenMS = *n;
  auto pos = parseInt(e.PositionMs);
  auto at = secOf(e.PositionAt);
  // Position and its time are taken together or not at all: shelf() ranks positions by PosAt, so
  // one without a time could not be compared.
  if (pos && at) {
    r.PosMS = *pos;
    r.PosAt = *at;
  }
  return r;
}

continueSync::continueSync(continueSyncConfig cfg) : cfg_(std::move(cfg)) {}

std::shared_ptr<continueSync> newContinueSync(continueSyncConfig cfg) {
  auto cs = std::make_shared<continueSync>(std::move(cfg));
  // The watcher belongs to cs, so a shared pointer in its callbacks would form a cycle and cs
  // would never be destroyed.
  std::weak_ptr<continueSync> weak = cs;
  cs->watcher_ = std::make_unique<accountsync::ContinueWatcher>(accountsync::ContinueConfig{
      .Write =
          [weak](const std::string& kind, const std::string& id) {
            if (auto s = weak.lock()) s->write(kind, id);
          },
      .Quit =
          [weak] {
            if (auto s = weak.lock()) s->queue();
          },
      .After = cs->cfg_.After,
      .Do = cs->cfg_.Do,
  });
  cs->reload();
  return cs;
}

int64_t continueSync::now() { return cfg_.Now ? cfg_.Now() : systemNow(); }

// Without Do the function runs inside this call, on the caller's thread, so callers come here with
// mu_ released.
void continueSync::run(std::function<void()> fn) {
  if (cfg_.Do) {
    cfg_.Do(std::move(fn));
  } else {
    fn();
  }
}

void continueSync::reload() {
  auto c = cfg_.Store->ConfirmedContinue();
  std::scoped_lock lock(mu_);
  conf_ = std::move(c);
}

std::pair<std::optional<acs::ContinueList>, bool> continueSync::confirmed() {
  std::scoped_lock lock(mu_);
  return {conf_, conf_.has_value()};
}

void continueSync::queue() {
  if (!cfg_.Store->ContinueSyncing()) return;
  acs::ContinueList l = cfg_.List->continueList();
  // An empty list that has a clear time still goes out, as that is how a clear reaches the
  // account.
  if (l.Entries.empty() && l.ClearedAt.empty()) return;
  if (!cfg_.Store->QueueContinue(l)) return;
  if (cfg_.Notify) cfg_.Notify();
}

void continueSync::write(const std::string& kind, const std::string& id) {
  {
    std::scoped_lock lock(mu_);
    // Only the front entry counts: an item that is second in the account's list is queued again,
    // because playing it changes the order.
    if (conf_ && !conf_->Entries.empty() && conf_->Entries.front().Kind == kind &&
        conf_->Entries.front().ID == id) {
      return;
    }
  }
  queue();
}

void continueSync::observe(const playback::Snapshot& s) {
  trackPosition(s);
  bool playing = s.State == State::kPlaying;
  if (s.Kind == ContentKind::kEpisode && !s.Episode.Key.empty()) {
    watcher_->Observe("episode", s.Episode.Key, playing);
  } else if (!s.Local && s.Kind != ContentKind::kLanTrack && s.Kind != ContentKind::kLanChannel &&
             !s.StationID.empty()) {
    watcher_->Observe("station", s.StationID, playing);
  } else {
    // Everything else, such as local files and LAN playback, is reported as no item, so it never
    // reaches write() under a station or episode ID.
    watcher_->Observe("", "", false);
  }
}

// Saves a position only when a playing episode stops or gives way to another item. If A played at
// 1,200,000 ms and the next snapshot is B at 0, A is saved with 1,200,000 from the previous
// snapshot; on a pause of A the new snapshot's position is used.
void continueSync::trackPosition(const playback::Snapshot& s) {
  std::string key;
  int64_t pos = 0;
  {
    std::scoped_lock lock(mu_);
    epTrack prev = ep_;
    epTrack next;
    if (s.Kind == ContentKind::kEpisode && !s.Episode.Key.empty()) {
      // Buffering counts as playing, so a stall does not save a position as a pause would.
      next = {s.Episode.Key,
              std::chrono::duration_cast<std::chrono::milliseconds>(s.Position).count(),
              s.State == State::kPlaying || s.State == State::kBuffering};
    }
    // Stored before the early returns, so quit() finds the latest position even when nothing is
    // saved here.
    ep_ = next;
    if (!prev.playing) return;
    if (next.playing && next.key == prev.key) return;
    key = prev.key;
    pos = next.key == prev.key ? next.posMS : prev.posMS;
  }
  if (movePosition(key, pos)) {
    std::weak_ptr<continueSync> weak = weak_from_this();
    run([weak] {
      if (auto self = weak.lock()) self->queue();
    });
  }
}

bool continueSync::movePosition(const std::string& key, int64_t posMS) {
  if (posMS <= 0) return false;
  int64_t confPos = 0, confAt = 0;
  {
    std::scoped_lock lock(mu_);
    if (conf_) {
      for (const acs::ContinueEntry& e : conf_->Entries) {
        if (e.Kind != "episode" || e.ID != key) continue;
        auto p = parseInt(e.PositionMs);
        auto a = secOf(e.PositionAt);
        if (p && a) {
          confPos = *p;
          confAt = *a;
          break;
        }
      }
    }
  }
  auto [localPos, localAt] = cfg_.List->positionOf(key);
  // Measures from the later saved position, the account's on equal times, as shelf() does. With
  // 600,000 saved, 610,000 is ignored and 615,000 is stored; jumping back 15 s counts too.
  int64_t ref = localAt > confAt ? localPos : confPos;
  if (std::llabs(posMS - ref) < 15000) return false;
  return cfg_.List->setPosition(key, posMS, now());
}

void continueSync::quit() {
  epTrack ep;
  {
    std::scoped_lock lock(mu_);
    ep = ep_;
  }
  // The position goes into the list before the watcher's Quit callback queues it, or the queued
  // list would carry the old one.
  if (!ep.key.empty()) movePosition(ep.key, ep.posMS);
  watcher_->Quit();
}

void continueSync::clear() {
  if (!cfg_.Store->ContinueSyncing()) {
    cfg_.List->clearAt(0);
    return;
  }
  // The clear time is raised to the newest known record, because shelf() drops only records at or
  // before it. With a clock behind the account's, the plain current time would leave newer entries
  // on the shelf.
  int64_t t = std::max(now(), cfg_.List->newestSec());
  {
    std::scoped_lock lock(mu_);
    if (conf_) {
      for (const acs::ContinueEntry& e : conf_->Entries) {
        if (auto p = secOf(e.PlayedAt)) t = std::max(t, *p);
      }
    }
  }
  cfg_.List->clearAt(t);
  std::weak_ptr<continueSync> weak = weak_from_this();
  run([weak] {
    if (auto self = weak.lock()) self->queue();
  });
  if (cfg_.Changed) cfg_.Changed();
}

void continueSync::onEvent(library::ContinueEvent e) {
  // Comes first so that adoptTimes() and Changed work with the list that the event announces.
  reload();
  if (e == library::ContinuePushAnswered) {
    auto sent = cfg_.Store->TakeContinueSent();
    auto [conf, has] = confirmed();
    if (!sent.empty() && has) cfg_.List->adoptTimes(sent, *conf);
  }
  if (e == library::ContinueRouteChanged) {
    std::weak_ptr<continueSync> weak = weak_from_this();
    run([weak] {
      if (auto self = weak.lock()) self->queue();
    });
  }
  if (cfg_.Changed) cfg_.Changed();
}

std::vector<lastPlayedRecord> continueSync::shelf() {
  int64_t cut = cfg_.List->clearedAtSec();
  auto [conf, has] = confirmed();
  if (has) {
    if (auto c = secOf(conf->ClearedAt); c && *c > cut) cut = *c;
  }
  using key = std::pair<std::string, std::string>;
  std::map<key, lastPlayedRecord> merged;
  for (lastPlayedRecord& r : cfg_.List->list()) {
    key k{r.Kind, r.Key};
    merged.emplace(std::move(k), std::move(r));
  }
  if (has) {
    for (const acs::ContinueEntry& e : conf->Entries) {
      auto r = recordOfEntry(e);
      if (!r) continue;
      auto it = merged.find({r->Kind, r->Key});
      if (it == merged.end()) {
        merged.emplace(key{r->Kind, r->Key}, *r);
        continue;
      }
      lastPlayedRecord& local = it->second;
      // The newer record supplies all fields, then the position is chosen separately, since the
      // older record may hold the later position.
      lastPlayedRecord out = r->PlayedAt > local.PlayedAt ? *r : local;
      if (r->PosAt > 0 && r->PosAt >= local.PosAt) {
        out.PosMS = r->PosMS;
        out.PosAt = r->PosAt;
      } else {
        out.PosMS = local.PosMS;
        out.PosAt = local.PosAt;
      }
      local = std::move(out);
    }
  }
  std::vector<lastPlayedRecord> out;
  for (auto& [k, r] : merged) {
    if (cut > 0 && r.PlayedAt <= cut) continue;
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const lastPlayedRecord& a, const lastPlayedRecord& b) {
    // a and b are swapped for PlayedAt only, which sorts time descending but kind and key
    // ascending.
    return std::tie(b.PlayedAt, a.Kind, a.Key) < std::tie(a.PlayedAt, b.Kind, b.Key);
  });
  return out;
}

}  // namespace sonavel::shell
