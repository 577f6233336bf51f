// The shell's podcast operations over the bridge: the option that makes it,
// the screens' and tray's hooks, episode playback with positions and
// speeds, the up-next queue commands and the start-up restore.
#include <algorithm>
#include <chrono>
#include <utility>

#include "app/ports.h"
#include "contracts/account-sync/checks.h"
#include "shell/content/lastcontent.h"
#include "shell/core/shell.h"
#include "shell/podcasts/podbridge.h"
#include "shell/podcasts/podsink.h"
#include "streamio/classify.h"

namespace sonavel::shell {

using namespace std::chrono_literals;

namespace {

// Connects the shell's podcast commands to podBridge and the podcast service. WithPodcasts builds
// the bridge, gives it callbacks into the shell and stores it in pod; without it the commands do
// nothing and the queries return empty values. Commands that need the service mostly hand a task
// to the bridge through go or op. Playback looks up the episode, position, speed and file in such
// a task, then checks that the user hasn't chosen something else before it touches the player. At
// start-up, episodeLeads and RestoreLastEpisode consult the last-content marker to decide whether
// an episode comes back.
constexpr base::Duration kPlayLimit = 20s;
constexpr base::Duration kSpeedLimit = 5s;
constexpr double kMinRate = 0.5, kMaxRate = 3.0;

// What plays, as far as a late play task cares: the kind and the station or
// episode it names.
using contentID = std::pair<playback::ContentKind, std::string>;

// Leaves out position, state and rate, so pausing or seeking in the same content doesn't count as
// a change.
contentID contentOf(const playback::Snapshot& s) {
  return {s.Kind, s.Kind == playback::ContentKind::kEpisode ? s.Episode.Key : s.StationID};
}

}  // namespace

Option WithPodcasts(podcasts::Service* svc, EpisodeSink* sink) {
  return [svc, sink](Shell& s) {
    // Without a service pod stays unset, which is the case the checks at the top of the commands
    // below are for.
    if (svc == nullptr) return;
    auto b = std::make_shared<podBridge>(*svc, sink);
    // The callbacks hold a plain pointer, so the shell must outlive each call of them. They read
    // Settings and the ports when called, so those may be set after this option has run.
    Shell* raw = &s;
    b->clock = s.clock_;
    b->hideExplicit = [raw] { return raw->Settings && raw->Settings->Bool("podHideExplicit"); };
    b->defaultSpeed = [raw] {
      return raw->Settings ? parseSpeed(raw->Settings->Choice("podSpeed")) : 1.0;
    };
    b->changed = [raw] {
      if (raw->refresh_) raw->refresh_->Poke();
    };
    b->menuChanged = [raw] {
      if (raw->menuRefresh_) raw->menuRefresh_->Poke();
    };
    b->online = [raw]() -> bool {
      // The port is copied under its mutex and called after the release, so a slow port doesn't
      // block whoever sets it. With no port the bridge counts as online.
      std::function<bool()> online;
      {
        std::scoped_lock lock(raw->podPortsMu_);
        online = raw->PodOnline;
      }
      return !online || online();
    };
    b->freeSpace = [raw]() -> int64_t {
      // The same copy-then-call order as above; with no port the answer is 0.
      std::function<int64_t()> space;
      {
        std::scoped_lock lock(raw->podPortsMu_);
        space = raw->PodFreeSpace;
      }
      return space ? space() : 0;
    };
    b->playEpisode = [raw](const std::string& key) { raw->PlayEpisode(key); };
    if (sink != nullptr) {
      sink->DeleteWhenPlayed = [raw, life = b->life()] {
        // The sink may ask after the bridge has closed, so the shell is touched only between enter
        // and leave. When enter refuses, the answer is false and raw is not used.
        if (!life->enter()) return false;
        bool on = raw->Settings && raw->Settings->Bool("podDeleteWhenPlayed");
        life->leave();
        return on;
      };
    }
    auto port = podcastServicePort(*svc);
    s.DiscoverPodcasts = [port] { return port; };
    // Moves b away, so everything that needs it, such as the sink's life guard, has to be set up
    // before this line.
    s.pod = std::move(b);
    s.podStart_ = [raw] {
      if (raw->pod) raw->pod->reload();
    };
    s.podClose_ = [raw] {
      if (raw->pod) raw->pod->close();
    };
  };
}

std::optional<ui::PodView> Shell::podView() {
  if (!pod) return std::nullopt;
  return pod->snapshot();
}

std::vector<PodMenuItem> Shell::PodMenu() {
  return pod ? pod->started() : std::vector<PodMenuItem>{};
}

bool Shell::PodSubscriptions() { return pod && pod->subs() > 0; }

void Shell::PlayEpisode(const std::string& key) {
  if (!pod) return;
  // Numbers the requests so that only the latest may start playback. The number is taken here
  // rather than in the task, so it follows the order of the user's choices.
  uint64_t seq = ++podPlaySeq_;
  // What plays as the request begins: a slow task must not replace what the
  // user chose since.
  contentID began = contentOf(app_.Player()->Snapshot());
  pod->go([this, key, seq, began = std::move(began)] { playEpisodeTask(key, seq, began); });
}

void Shell::playEpisodeTask(const std::string& key, uint64_t seq, const contentID& began) {
  podcasts::Service& svc = pod->service();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock_, kPlayLimit);
  auto row = svc.Episode(ctx, key);
  if (!row) return;
  base::Duration start{0};
  // A failed lookup has already ended the task. An empty one means the service doesn't hold the
  // episode, so the entry synced from elsewhere is tried, with its position as the start.
  if (!row->has_value()) {
    auto synced = resolveSyncedEpisode(ctx, key);
    if (!synced) return;
    start = synced->first;
    *row = std::move(synced->second);
  }
  const podcasts::store::EpisodeRow& r = **row;
  // A position held by the service wins over the synced one. With a synced start of 90 s and a
  // stored 300000 ms, play begins at 300 s, or at 0 if the episode is marked as played.
  if (auto st = svc.LoadPosition(ctx, key); st && st->has_value()) {
    start = (*st)->Played ? base::Duration(0) : std::chrono::milliseconds((*st)->PositionMS);
  }
  double rate = pod->speedOf(ctx, r.Ep.ShowKey);
  std::string file = svc.FilePath(ctx, key);
  playback::Episode ep{.Key = key,
                       .Title = r.Ep.Title,
                       .Show = r.ShowTitle,
                       .URL = r.Ep.EnclosureURL,
                       .File = std::move(file),
                       .Duration = rowDuration(r)};
  cancel();
  // Two checks, since each misses a case. If A is request 4 and B is request 5, A's task sees 5
  // and stops even while neither plays yet. A station started meanwhile leaves the number alone
  // but changes the content.
  if (podPlaySeq_.load() != seq || contentOf(app_.Player()->Snapshot()) != began) return;
  app_.SetPlaybackRate(rate);
  app_.PlayEpisode(ep, start);
  Changed();
}

// Finds an episode the service doesn't hold by opening the feed named in its shelf entry. An empty
// result means either that no entry exists, which stays silent, or that fail has already reported
// the reason; the caller just stops in both cases.
std::optional<std::pair<base::Duration, podcasts::store::EpisodeRow>> Shell::resolveSyncedEpisode(
    const base::Context& ctx, const std::string& key) {
  if (!ContinueShelf) return std::nullopt;
  std::optional<continueEpisode> entry;
  for (continueEpisode& e : ContinueShelf()) {
    if (e.Key == key) {
      entry = std::move(e);
      break;
    }
  }
  if (!entry) return std::nullopt;
  // Built from the shelf entry because there is no row yet, so that a failure can still show the
  // title and show name.
  playback::Episode shown{.Key = key,
                          .Title = entry->Title,
                          .Show = entry->Sub,
                          .Duration = std::chrono::milliseconds(entry->LenMS)};
  auto fail = [&](std::string_view code) {
    app_.FailEpisode(shown, std::string(code));
    Changed();
    return std::nullopt;
  };
  const std::string& feed = entry->FeedURL;
  // The address comes from the shelf entry, not from the service, so it has to be https and pass
  // the contract's check before anything is opened.
  if (feed.size() < 8 || !feed.starts_with("https://") ||
      !contracts::accountsync::CheckStationURL(feed)) {
    return fail(streamio::kInvalidInput);
  }
  podcasts::Service& svc = pod->service();
  if (auto opened = svc.OpenFeedURL(ctx, feed); !opened) {
    return fail(streamio::Classify(opened.error()).first);
  }
  // The same lookup as in playEpisodeTask, now that the feed has been opened. A key still not
  // found is reported as removed, an error of the lookup itself as a failed connection.
  auto row = svc.Episode(ctx, key);
  if (!row) return fail(streamio::kConnectionFailed);
  if (!row->has_value()) return fail(streamio::kStationRemoved);
  return std::pair{base::Duration(std::chrono::milliseconds(entry->PosMS)), std::move(**row)};
}

// Runs one queue step on a bridge task under a time limit. The result is dropped, so callers learn
// nothing of a failure. Steps run after the caller has returned and must capture their keys by
// value.
void Shell::queueOp(
    std::function<base::Result<void>(const base::Context&, podcasts::Service&)> step) {
  if (!pod) return;
  pod->go([this, step = std::move(step)] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock_, kPlayLimit);
    (void)step(ctx, pod->service());
    cancel();
  });
}

void Shell::QueueEpisodeNext(const std::string& key) {
  queueOp([key](const base::Context& c, podcasts::Service& s) { return s.QueueNext(c, key); });
}
void Shell::QueueEpisodeLast(const std::string& key) {
  queueOp([key](const base::Context& c, podcasts::Service& s) { return s.QueueLast(c, key); });
}
void Shell::RemoveFromQueue(const std::string& key) {
  queueOp(
      [key](const base::Context& c, podcasts::Service& s) { return s.RemoveFromQueue(c, key); });
}
void Shell::ClearQueue() {
  queueOp([](const base::Context& c, podcasts::Service& s) { return s.ClearQueue(c); });
}

// Only the sign of d counts: -5 s and -30 s make the same call, and zero goes forward. The length
// of the skip is not passed on.
void Shell::SkipBy(base::Duration d) {
  uint64_t gen = app_.Player()->Snapshot().Gen;
  if (d < base::Duration(0)) {
    (void)app_.SkipBackAt(gen);
  } else {
    (void)app_.SkipForwardAt(gen);
  }
  if (refresh_) refresh_->Poke();
}

void Shell::SetSpeed(double rate) {
  app_.SetPlaybackRate(rate);
  rememberSpeed(rate);
  Changed();
}

// Stores the speed for the playing episode's show, from where speedOf can bring it back. A station
// or an episode without a key stores nothing.
void Shell::rememberSpeed(double rate) {
  if (!pod) return;
  playback::Snapshot snap = app_.Player()->Snapshot();
  if (snap.Kind != playback::ContentKind::kEpisode || snap.Episode.Key.empty()) return;
  // Keeps the stored value between the two limits: 4.0 is stored as 3.0 and 0.2 as 0.5.
  double r = std::clamp(rate, kMinRate, kMaxRate);
  // The key is taken from the snapshot now, so a switch of episode before the task runs can't give
  // this speed to another show.
  pod->go([this, key = snap.Episode.Key, r] {
    podcasts::Service& svc = pod->service();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock_, kSpeedLimit);
    if (auto row = svc.Episode(ctx, key); row && row->has_value()) {
      (void)svc.SetShowSpeed(ctx, (*row)->Ep.ShowKey, r);
    }
    cancel();
  });
}

void Shell::SetSleepAtEndOfEpisode(bool on) {
  app_.SetSleepAtEndOfEpisode(on);
  Changed();
}

void Shell::RestoreLastEpisode() {
  if (!pod) return;
  if (!PodStateDir.empty()) {
    lastContent marker(PodStateDir / kLastContentFile);
    // Only a marker that names a station stops the restore. With no marker or no state folder it
    // goes on, unlike episodeLeads, which needs a marker that says "episode".
    if (auto rec = marker.load(); rec && rec->Kind == "station") return;
  }
  podcasts::Service& svc = pod->service();
  auto last = LastEpisode(&svc, *clock_);
  if (!last) return;
  // A downloaded episode comes back with its file, as a play of it does:
  // resumed after a restart it plays from the file, also without a network,
  // instead of streaming again what is on disk. Looked up here, on the
  // restore's own task, not where the start only asks whether it leads.
  last->Ep.File = svc.FilePath(base::Context::Background(), last->Ep.Key);
  // If the player doesn't take the episode, the rate must stay as it is, since it would then apply
  // to something else.
  if (!app_.RestoreEpisode(last->Ep, last->Start).second) return;
  if (auto row = svc.Episode(base::Context::Background(), last->Ep.Key); row && row->has_value()) {
    app_.SetPlaybackRate(pod->speedOf(base::Context::Background(), (*row)->Ep.ShowKey));
  }
  Changed();
}

bool Shell::episodeLeads() {
  if (!pod || PodStateDir.empty()) return false;
  lastContent marker(PodStateDir / kLastContentFile);
  auto rec = marker.load();
  if (!rec || rec->Kind != "episode") return false;
  return LastEpisode(&pod->service(), *clock_).has_value();
}

void Shell::OpenShow(const std::string& key) {
  if (!pod) return;
  pod->openShow(key);
  Changed();
}

void Shell::CloseShow() {
  if (!pod) return;
  pod->closeShow();
  Changed();
}

void Shell::OpenFeedURL(const std::string& address) {
  if (!pod) return;
  pod->openFeedURL(address);
  Changed();
}

void Shell::SearchPodcasts(const std::string& query) { SearchPodcastsIn(query, 0); }

void Shell::SearchPodcastsIn(const std::string& query, int cat) {
  if (!pod) return;
  pod->searchIn(query, cat);
  Changed();
}

void Shell::SetSubscribed(const std::string& key, bool on) {
  if (!pod) return;
  // The task holds its own copy of pod. subscribedChanged is needed besides the reload because the
  // playing episode's details, loaded once per episode, carry their own subscribed flag.
  pod->op([p = pod, key, on](const base::Context& c, podcasts::Service& s) {
    (void)(on ? s.Subscribe(c, key) : s.Unsubscribe(c, key));
    p->subscribedChanged(key, on);
    p->reload();
  });
}

void Shell::UnsubscribeAndDelete(const std::string& key) {
  if (pod) pod->unsubscribeAndDelete(key);
}

void Shell::MarkShowPlayed(const std::string& key) {
  if (!pod) return;
  pod->op([key](const base::Context& c, podcasts::Service& s) { (void)s.MarkShowPlayed(c, key); });
}

void Shell::MarkEpisodePlayed(const std::string& key, bool played) {
  if (!pod) return;
  pod->op([key, played](const base::Context& c, podcasts::Service& s) {
    // The service wants the show's key as well, and only the row has it. An unknown episode is
    // left alone.
    auto row = s.Episode(c, key);
    if (!row || !row->has_value()) return;
    const std::string& show = (*row)->Ep.ShowKey;
    (void)(played ? s.MarkPlayed(c, key, show) : s.MarkUnplayed(c, key, show));
  });
}

void Shell::Download(const std::string& key) {
  if (!pod) return;
  pod->op([key](const base::Context& c, podcasts::Service& s) { (void)s.Download(c, key); });
}

void Shell::PauseDownload(const std::string& key) {
  if (!pod) return;
  pod->op([key](const base::Context& c, podcasts::Service& s) { (void)s.PauseDownload(c, key); });
}

void Shell::ResumeDownload(const std::string& key) {
  if (!pod) return;
  pod->op([key](const base::Context& c, podcasts::Service& s) { (void)s.ResumeDownload(c, key); });
}

void Shell::CancelDownload(const std::string& key) {
  if (!pod) return;
  pod->op([key](const base::Context& c, podcasts::Service& s) { (void)s.CancelDownload(c, key); });
}

void Shell::DeleteDownload(const std::string& key) {
  if (pod) pod->deleteDownload(key);
}

void Shell::UndoDeleteDownload(const std::string& key) {
  if (pod) pod->undoDeleteDownload(key);
}

void Shell::RefreshPodcasts() {
  if (pod) pod->service().Trigger(podcasts::ReasonManual);
}

std::optional<ui::FileNow> Shell::podFile() {
  if (!pod) return std::nullopt;
  return pod->file(app_.Player()->Snapshot(), epImagesOff.load());
}

// Ignores its argument and acts on the show of the playing episode. Until that episode's details
// have loaded the show key is empty and nothing happens.
void Shell::ToggleSubscription(const std::string&) {
  if (!pod) return;
  auto [show, subscribed] = pod->currentShow();
  if (!show.empty()) SetSubscribed(show, !subscribed);
}

void Shell::LoadPodcastCategories() {
  if (!pod) return;
  // An empty PodStateDir only turns the cache file off, as both its reader and its writer return
  // early; the list still comes from the service.
  pod->loadCategories(PodStateDir);
  Changed();
}

void Shell::LoadPodcastTrending(const std::string& lang, int cat) {
  if (!pod) return;
  pod->loadTrending(lang, cat);
  Changed();
}

}  // namespace sonavel::shell
