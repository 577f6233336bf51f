/*
 * Feeds the playing local file into the tracker and the artwork chain. A refresh first checks that
 * the file is the snapshot's station, restarts both on a new station or generation, and reports
 * the phase; only a changed key goes on to the tracker. A track the tracker reports as changed
 * starts a background cover task, which carries station, generation and sequence number to prove
 * later that it is still current.
 */
#include "shell/nowplaying/local_now.h"

#include "base/crypto/hash.h"
#include "diag/task.h"

namespace sonavel::shell {

using playback::State;

int localPhase(State s) {
  switch (s) {
    case State::kConnecting:
      return 1;
    case State::kPlaying:
      return 2;
    case State::kPaused:
      return 3;
    case State::kReconnecting:
      return 4;
    case State::kFailed:
      return 5;
    default:
      return 0;
  }
}

bool localNowSync::syncLocal(const app::Model& m) {
  const playback::Snapshot& s = m.Playback;
  if (!p_.playing) return false;
  auto [t, ok] = p_.playing();
  if (!ok || t.ID != s.StationID) return false;
  if (s.Gen != gen_ || s.StationID != station_) {
    gen_ = s.Gen;
    station_ = s.StationID;
    // Without this, the same file played again under a new generation would match the old key and
    // its tags would never reach the restarted tracker.
    localKey_.clear();
    p_.chain->Begin(s.StationID, s.Gen, artwork::StationArt{});
    // The tracker follows the same station and generation, or it would
    // refuse the tags below.
    auto [cur, has] = p_.tracker->Current();
    if (!has || cur.StationID != s.StationID || cur.Generation != s.Gen) {
      p_.tracker->Begin(s.StationID, s.Gen);
    }
  }
  int phase = localPhase(s.State);
  // Runs before the key check because the key holds no playback state: a pause of the same track
  // must still reach the plugin.
  if (p_.update) p_.update(s.StationID, t.Album, s.Gen, phase);
  std::string display = t.Display();
  // For example t1, NUL, Song, NUL, cover. The one-character string is needed because appending
  // the literal "\0" would add nothing.
  std::string key = t.ID + std::string(1, '\0') + display;
  if (t.HasCover) key += std::string(1, '\0') + "cover";
  if (key == localKey_) return true;
  localKey_ = key;
  metadata::Parsed parsed;
  parsed.Raw = display;
  parsed.Confidence = 1.0;
  if (!t.Artist.empty() && !t.Title.empty()) {
    parsed.Artist = t.Artist;
    parsed.Title = t.Title;
    parsed.Kind = metadata::Kind::kTrack;
  } else {
    parsed.Title = display;
    parsed.Kind = metadata::Kind::kText;
  }
  auto [track, changed] = p_.tracker->Observe(
      {s.StationID, s.Gen, metadata::SourceLocal, parsed, std::chrono::system_clock::now()});
  if (changed) {
    // Goes before the cover work, since a listener may drop the previous track's cover here and
    // must not drop the new one.
    if (p_.onTrack) p_.onTrack(track);
    resolveLocalCover(track.StationID, track.Generation, track.Seq, t);
    if (p_.update) p_.update(s.StationID, t.Album, s.Gen, phase);
  }
  return true;
}

void localNowSync::resolveLocalCover(const std::string& station, uint64_t gen, uint64_t seq,
                                     const plugins::localmusic::Track& t) {
  base::Clock& clock = p_.clock != nullptr ? *p_.clock : base::SystemClock();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), clock, std::chrono::seconds(15));
  {
    std::scoped_lock lock(mu_);
    cancel_();
    cancel_ = cancel;
  }
  // The task gets copies of the ports and arguments and does not use `this`. The tracker and chain
  // are still plain pointers and must outlive it.
  localNowPorts p = p_;
  auto work = [p, ctx, cancel, station, gen, seq, t] {
    auto current = [&] { return p.tracker->IsCurrent(station, gen, seq); };
    if (t.HasCover && p.cover) {
      // A failed read falls through to the online search, unlike a cover that was read but
      // refused.
      if (auto c = p.cover(t.ID)) {
        artwork::Bytes data(std::move(c->data));
        auto checked = artwork::Check(data, kLocalCoverMaxPixels);
        if (checked && current()) {
          artwork::Cover cover;
          cover.Data = data;
          auto digest = base::crypto::Sha256Hex(data.View());
          cover.Hash = digest.substr(0, 16);
          cover.Source = "local";
          p.chain->ApplyCover(station, gen, seq, cover);
        }
        // An embedded cover ends the work, applied or refused.
        cancel();
        return;
      }
    }
    bool searchOff = p.coverSearchOff && p.coverSearchOff();
    if (!searchOff && p.finder && !t.Artist.empty() && !t.Title.empty()) {
      auto found = p.finder(ctx, t.Artist, t.Title);
      // Both checks come after the finder returns, because the deadline, a newer resolution or a
      // track change may have come while it ran.
      if (found && !ctx.Done() && current()) p.chain->ApplyCover(station, gen, seq, *found);
    }
    cancel();
  };
  if (p_.spawn) {
    p_.spawn(std::move(work));
  } else {
    diag::StartTask("shell.localCover", std::move(work));
  }
}

}  // namespace sonavel::shell
