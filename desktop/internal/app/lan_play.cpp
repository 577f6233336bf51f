// LAN playback: contexts loaded in the background and started at a chosen
// track, single tracks, steps, automatic advance with skips of unplayable
// tracks, up-next edits, channels with the interrupted queue kept to
// resume, and the offline-mode refusal of internet playback.

#include "app/app.h"
#include "app/internal.h"
#include "base/io/io.h"

namespace sonavel::app {

namespace {

using playback::ContentKind;
using playback::State;

// The skip reason of a track failure, empty when the failure stops the queue.
std::string SkipReason(const base::Error& err) {
  const auto* se = base::As<playback::SourceError>(err);
  if (!se) return "";
  if (se->Code == "codecMissing") return "codecMissing";
  if (se->Code == "stationRemoved") return "notFound";
  if (se->Code == "unsupportedFormat") return "format";
  return "";
}

// Maps a failure to the server state to show, testing the most specific cause first. For example,
// connectionTimeout turns "ok" into "unavailable" but leaves "certificate" alone, and invalidInput
// leaves "ok" as it is.
LANServerState ServerStateOf(const base::Error& err, const LANServerState& current) {
  if (const auto* se = base::As<playback::SourceError>(err)) {
    if (se->Code == "authenticationRequired") return "unauthorized";
    if (se->Status == 503) return "updating";
    // Comes after the sign-in and 503 tests, so those still replace "certificate", and before the
    // connection codes, so a plain connection failure does not hide it.
    if (current == "certificate") return "certificate";
    if (se->Code == "connectionFailed" || se->Code == "connectionTimeout" ||
        se->Code == "networkUnavailable" || se->Code == "accessDenied") {
      return "unavailable";
    }
    return current;
  }
  // A cancelled request says nothing about the server.
  if (base::Is(err, base::ErrCanceled)) return current;
  return "unavailable";
}

}  // namespace

// Null when the player has no LAN support, so callers test the result before use.
lanPlayer* App::lanCapability() const { return dynamic_cast<lanPlayer*>(player_.get()); }

// Builds a whole new model under the mutex and swaps it in, so a reader holding the earlier one
// sees no change. It takes lan_.mu itself: call it with that mutex released.
void App::lanPublish() {
  std::function<void()> changed;
  {
    std::scoped_lock lock(lan_.mu);
    auto m = std::make_shared<LANModel>();
    m->Server = lan_.server;
    m->Loading = lan_.loading;
    m->Queue = lan_.q.Snapshot();
    if (lan_.paused) m->Paused = *lan_.paused;
    lan_.model.store(std::move(m));
    changed = lan_.changed;
  }
  // Called on a copy after the unlock, because the callback may lead back into App methods that
  // take lan_.mu.
  if (changed) changed();
}

// Sends the notice alone, for changes that are not part of the LAN model, such as settings and
// offline refusals.
void App::lanChanged() {
  std::function<void()> changed;
  {
    std::scoped_lock lock(lan_.mu);
    changed = lan_.changed;
  }
  if (changed) changed();
}

// A cancelled load delivers nothing, so the loading flag is cleared here
// rather than left set until some later load. The load lock keeps a load
// being started on another thread from landing between the two steps.
bool App::cancelLANLoadQuiet() {
  std::scoped_lock start(lan_.loadMu);
  // Comes before lan_.mu is taken: a delivery holds the runner's lock and then wants lan_.mu, so
  // the opposite order here could deadlock.
  lan_.fetch.Cancel();
  std::scoped_lock lock(lan_.mu);
  bool was = lan_.loading;
  lan_.loading = false;
  return was;
}

void App::cancelLANLoad() {
  if (cancelLANLoadQuiet()) lanPublish();
}

// Drops a load still running against the earlier library before the swap. The queue and the paused
// queue stay as they are.
void App::SetLANLibrary(std::shared_ptr<LANLibrary> lib) {
  cancelLANLoadQuiet();
  {
    std::scoped_lock lock(lan_.mu);
    // Reads lib before the next line moves it away.
    lan_.server = lib ? "ok" : "";
    lan_.lib = std::move(lib);
  }
  lanPublish();
}

void App::SetLANServerState(const LANServerState& state) {
  {
    std::scoped_lock lock(lan_.mu);
    lan_.server = state;
  }
  lanPublish();
}

void App::SetLANChanged(std::function<void()> fn) {
  std::scoped_lock lock(lan_.mu);
  lan_.changed = std::move(fn);
}

void App::PlayLANContext(const LANContextKind& kind, const std::string& id,
                         const std::string& startTrack, bool shuffle) {
  std::shared_ptr<LANLibrary> lib;
  // The flag and the job start together under the load lock; the notice
  // goes out after it, as a cancel on another thread may come meanwhile.
  std::unique_lock start(lan_.loadMu);
  {
    std::scoped_lock lock(lan_.mu);
    if (!lan_.lib || !lanCapability()) return;
    lib = lan_.lib;
    lan_.loading = true;
  }
  // Marks what was playing when the user chose the context; lanPlayAt uses it to notice that
  // playback has moved on during the load.
  uint64_t gen = player_->Snapshot().Gen;
  lan_.fetch.Run(
      [lib, kind, id](const base::Context& ctx) -> std::pair<LANContextTracks, base::Error> {
        base::Result<LANContextTracks> r = lib->ContextTracks(ctx, kind, id);
        if (!r) return {{}, r.error()};
        return {std::move(*r), base::Error()};
      },
      [this, gen, kind, id, startTrack, shuffle](LANContextTracks result, base::Error err) {
        lanContextLoaded(gen, startTrack, shuffle, kind, id, std::move(result), err);
      });
  start.unlock();
  lanPublish();
}

// Runs inside the runner's delivery (runner lock, then the LAN mutex).
void App::lanContextLoaded(uint64_t gen, const std::string& startTrack, bool shuffle,
                           const LANContextKind& kind, const std::string& id,
                           LANContextTracks result, const base::Error& err) {
  std::optional<playback::TrackInfo> first;
  {
    std::scoped_lock lock(lan_.mu);
    lan_.loading = false;
    if (err) {
      // Only the server state changes on a failure; the queue keeps its tracks and nothing is
      // started.
      lan_.server = ServerStateOf(err, lan_.server);
    } else {
      lan_.server = "ok";
      // Stays 0, the first track, when startTrack is empty or not in the list.
      int start = 0;
      for (size_t i = 0; i < result.Tracks.size(); ++i) {
        if (!startTrack.empty() && result.Tracks[i].ID == startTrack) start = static_cast<int>(i);
      }
      auto [track, ok] = lan_.q.SetContext(
          {.Kind = kind, .ID = id, .Title = result.Title, .Tracks = std::move(result.Tracks)},
          start, shuffle);
      // The new context replaces the interrupted queue, so there is nothing left to resume.
      lan_.paused.reset();
      if (ok) first = std::move(track);
    }
  }
  lanPublish();
  if (first) lanPlayAt(gen, base::Duration(0), *first);
}

void App::PlayLANTrack(const playback::TrackInfo& track) {
  {
    std::scoped_lock lock(lan_.mu);
    if (!lan_.lib || !lanCapability() || track.ID.empty()) return;
  }
  // Must come before the queue is set, or an older context load could land afterwards and replace
  // this track.
  cancelLANLoadQuiet();
  uint64_t gen = player_->Snapshot().Gen;
  std::optional<playback::TrackInfo> first;
  {
    std::scoped_lock lock(lan_.mu);
    lan_.server = "ok";
    // A single track becomes a context of one, so steps, up-next edits and end reports work on it
    // as on an album.
    auto [t, ok] = lan_.q.SetContext(
        {.Kind = "track", .ID = track.ID, .Title = track.Title, .Tracks = {track}}, 0, false);
    lan_.paused.reset();
    if (ok) first = std::move(t);
  }
  lanPublish();
  if (first) lanPlayAt(gen, base::Duration(0), *first);
}

// Takes lan_.mu, so it must be called without it. Open runs later and holds its own reference to
// the library, which therefore outlives a change of library in the App.
playback::Track App::lanTrack(const playback::TrackInfo& info) {
  playback::Track t{.Info = info};
  std::shared_ptr<LANLibrary> lib;
  {
    std::scoped_lock lock(lan_.mu);
    auto [cur, has] = lan_.q.Current();
    // True only for the queue's current track, and false once the queue is shuffled.
    t.AlbumOrder = has && cur.ID == info.ID && lan_.q.InAlbumOrder();
    lib = lan_.lib;
  }
  std::string id = info.ID;
  t.Open = [lib, id](const base::Context& ctx) -> base::Result<playback::TrackInput> {
    if (!lib) return playback::MakeSourceError({.Code = "connectionFailed"});
    return lib->OpenTrack(ctx, id);
  };
  return t;
}

// The player calls it on a task of its own, which may run after the App is
// gone (a track that ends as the program quits).
EndedFunc App::lanEndedFor(const std::string& trackID) {
  // The closure shares ownership of the life record, so its mutex and flag can be read after the
  // App is gone; `this` is used only once alive is seen to be true.
  return [this, life = life_, trackID](uint64_t gen, base::Error err) {
    std::scoped_lock lock(life->mu);
    if (life->alive) lanEnded(trackID, gen, err);
  };
}

void App::lanPlayAt(uint64_t gen, base::Duration pos, const playback::TrackInfo& info) {
  lanPlayer* lp = lanCapability();
  if (!lp) return;
  base::Error err = lp->PlayTrackAt(gen, lanTrack(info), pos, lanEndedFor(info.ID));
  // Success and every other error end here; only a changed generation is worth a second look.
  if (!base::Is(err, playback::ErrStaleGeneration)) return;
  // The queue may have advanced on its own while the context loaded; only
  // another LAN track under way gives way to the context the user chose.
  playback::Snapshot snap = player_->Snapshot();
  // If a load began at generation 1 and a station has since started at 2, the station keeps
  // playing. If the old queue moved on to a LAN track at 3, the chosen track starts at 3.
  if (snap.Kind != ContentKind::kLanTrack || !Active(snap.State)) return;
  // Carries the generation just read, so another change in between refuses this play too, and that
  // refusal is final.
  base::Ignore(lp->PlayTrackAt(snap.Gen, lanTrack(info), pos, lanEndedFor(info.ID)));
}

void App::lanEnded(const std::string& trackID, uint64_t gen, const base::Error& err) {
  std::optional<playback::TrackInfo> next;
  {
    std::scoped_lock lock(lan_.mu);
    auto [cur, has] = lan_.q.Current();
    // A late report about a track that is no longer current must not advance the queue a second
    // time.
    if (!has || cur.ID != trackID) return;
    // A clean end without an error counts as the end of the input.
    if (!err || base::Is(err, base::io::ErrEOF)) {
      if (auto [t, ok] = lan_.q.Ended(); ok) next = std::move(t);
    } else if (std::string reason = SkipReason(err); !reason.empty()) {
      if (auto [t, ok] = lan_.q.Skip(reason); ok) next = std::move(t);
    } else {
      // Leaves next empty, so the queue stops at this track; a 401, for instance, only turns the
      // state to "unauthorized".
      lan_.server = ServerStateOf(err, lan_.server);
    }
  }
  lanPublish();
  lanPlayer* lp = lanCapability();
  if (next && lp) {
    // Uses the generation of the report, so a playback started since then is not replaced by the
    // automatic advance.
    base::Ignore(lp->PlayTrackAt(gen, lanTrack(*next), base::Duration(0), lanEndedFor(next->ID)));
  }
}

void App::lanStep(bool forward) {
  lanPlayer* lp = lanCapability();
  if (!lp) return;
  std::optional<playback::TrackInfo> track;
  {
    std::scoped_lock lock(lan_.mu);
    auto [t, ok] = forward ? lan_.q.Next() : lan_.q.Previous();
    if (ok) track = std::move(t);
  }
  lanPublish();
  // With no track in that direction, the step ends playback.
  if (!track) {
    player_->Stop();
    return;
  }
  // Carries no generation, unlike the automatic advance: a step is a direct command and replaces
  // whatever plays.
  lp->PlayTrack(lanTrack(*track), base::Duration(0), lanEndedFor(track->ID));
}

void App::LANNext() { lanStep(true); }
void App::LANPrevious() { lanStep(false); }

// The edit runs under lan_.mu, so it may touch only the queue it is given and must not call App
// methods that lock. Edits start no playback.
void App::lanEdit(const std::function<void(playback::Queue&)>& edit) {
  {
    std::scoped_lock lock(lan_.mu);
    edit(lan_.q);
  }
  lanPublish();
}

void App::LANPlayNext(const playback::TrackInfo& track) {
  lanEdit([&track](playback::Queue& q) { q.PlayNext(track); });
}
void App::LANAddToQueue(const playback::TrackInfo& track) {
  lanEdit([&track](playback::Queue& q) { q.AddToQueue(track); });
}
void App::LANRemoveUpNext(int index) {
  lanEdit([index](playback::Queue& q) {
    // Checked under the same lock as the removal, so the length cannot change in between. With two
    // entries, -1 and 2 are ignored.
    if (index >= 0 && static_cast<size_t>(index) < q.Snapshot().UpNext.size()) {
      q.RemoveUpNext(index);
    }
  });
}
void App::LANClearUpNext() {
  lanEdit([](playback::Queue& q) { q.ClearUpNext(); });
}

void App::PlayLANChannel(const LANChannel& channel) {
  std::shared_ptr<LANLibrary> lib;
  lanPlayer* lp = lanCapability();
  {
    std::scoped_lock lock(lan_.mu);
    if (!lan_.lib || !lp) return;
    lib = lan_.lib;
    // Lock order: the LAN mutex before the player's.
    playback::Snapshot snap = player_->Snapshot();
    auto [cur, has] = lan_.q.Current();
    // A paused track counts as interrupted too. When a station or another channel is on, an
    // earlier saved queue is left in place.
    if (has && snap.Kind == ContentKind::kLanTrack && snap.State != State::kIdle &&
        snap.State != State::kFailed) {
      playback::QueueSnapshot qs = lan_.q.Snapshot();
      // Count includes the interrupted track itself: one track up next and index 1 in an album of
      // three give 1 + 3 - 1 = 3.
      lan_.paused = LANPausedQueue{
          .Count = static_cast<int>(qs.UpNext.size()) + qs.Context.Len - qs.Context.Index,
          .Context = qs.Context,
          .Track = cur,
          .Position = snap.Position,
      };
    }
  }
  // Runs after lan_.mu is released, since it takes loadMu first and then lan_.mu.
  cancelLANLoadQuiet();
  lanPublish();
  playback::ChannelInfo info{.ID = channel.ID, .Name = channel.Name, .Mode = channel.Mode};
  if (channel.Mode == "icy") {
    std::string id = channel.ID;
    lp->PlayICY(info, [lib, id](const base::Context& ctx) { return lib->ChannelStream(ctx, id); });
  } else {
    lp->PlayChannel(info, lib);
  }
}

void App::StopLANChannel() { player_->Stop(); }

void App::ResumeLANQueue() {
  std::optional<LANPausedQueue> paused;
  {
    std::scoped_lock lock(lan_.mu);
    paused = std::move(lan_.paused);
    // Moving from an optional leaves it engaged, so the reset is what makes a second resume do
    // nothing.
    lan_.paused.reset();
  }
  lanPlayer* lp = lanCapability();
  if (!paused || !lp) return;
  lanPublish();
  player_->Stop();
  lp->PlayTrack(lanTrack(paused->Track), paused->Position, lanEndedFor(paused->Track.ID));
}

// ---- offline mode and settings ----

void App::SetOfflineCheck(OfflineCheck check) {
  lanSettings_.offline.store(check ? std::make_shared<const OfflineCheck>(std::move(check))
                                   : nullptr);
}

base::Error App::refuseOffline(const std::string& url) {
  // The local reference keeps the check alive through the call even if SetOfflineCheck replaces it
  // meanwhile.
  std::shared_ptr<const OfflineCheck> check = lanSettings_.offline.load();
  if (!check || !(*check)(url)) return {};
  lanSettings_.refused.fetch_add(1);
  lanChanged();
  return ErrOfflineRefused;
}

void App::SetLANSettings(const app::LANSettings& settings) {
  // Stores a copy, so later changes to the caller's record do not show, and models already handed
  // out keep their old settings.
  lanSettings_.model.store(std::make_shared<const app::LANSettings>(settings));
  lanChanged();
}

bool App::StopInternetPlayback() {
  playback::Snapshot snap = player_->Snapshot();
  // A failed station or episode is not idle, so it is stopped as well; anything marked Local is
  // left alone whatever its kind.
  if (snap.State == State::kIdle || snap.Local || snap.Kind == ContentKind::kLocalTrack ||
      snap.Kind == ContentKind::kLanTrack || snap.Kind == ContentKind::kLanChannel) {
    return false;
  }
  Stop();
  return true;
}

}  // namespace sonavel::app
