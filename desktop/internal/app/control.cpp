// The control socket's commands. They reuse the player commands with their
// generation checks, so a socket command never acts on a playback
// generation it did not see.

#include "app/app.h"
#include "app/internal.h"

namespace sonavel::app {

using playback::State;

// Answers status, play, pause, resume, toggle, step, favorites and search requests by combining
// the player's snapshot with station lookups. A command that reacts to current playback takes the
// generation from a snapshot and hands it to ToggleAt or playCheckedAt, which refuse once playback
// has moved on. ControlPlay carries no generation and acts on whatever is playing. A missing or
// unplayable station gives ErrControlTargetNotFound before the offline check reads its address.
app::ControlStatus App::ControlStatus() {
  playback::Snapshot snap = player_->Snapshot();
  app::ControlStatus st{
      .State = std::string(playback::String(snap.State)),
      .StationID = snap.StationID,
      .TrackTitle = snap.Title,
      .Generation = snap.Gen,
  };
  {
    // Only volume_ is read under mu_; the lock ends with this block, before FullStation runs.
    std::scoped_lock lock(mu_);
    st.Volume = volume_;
  }
  if (std::optional<catalog::Station> found = FullStation(snap.StationID)) {
    st.StationName = found->Name;
  }
  return st;
}

base::Error App::ControlPlay(const std::string& id) {
  std::optional<catalog::Station> st = FullStation(id);
  if (!playable(st)) return ErrControlTargetNotFound;
  if (base::Error err = refuseOffline(st->StreamURL)) return err;
  player_->Play(st->ID, st->StreamURL);
  return {};
}

// Plays a station only while playback is still at `gen`: the App compares
// the generation first, and a player with generation-checked play checks it
// again at the moment it acts.
base::Error App::playCheckedAt(uint64_t gen, const std::string& id) {
  if (player_->Snapshot().Gen != gen) return playback::ErrStaleGeneration;
  std::optional<catalog::Station> st = FullStation(id);
  if (!playable(st)) return ErrControlTargetNotFound;
  if (base::Error err = refuseOffline(st->StreamURL)) return err;
  // A player without genPlayer gets a plain Play and relies on the comparison at the top alone.
  if (auto* gp = dynamic_cast<genPlayer*>(player_.get())) {
    return gp->PlayAt(gen, st->ID, st->StreamURL);
  }
  player_->Play(st->ID, st->StreamURL);
  return {};
}

base::Error App::ControlPause() {
  uint64_t gen = player_->Snapshot().Gen;
  // The state comes from a second snapshot and may be newer than gen; ToggleAt(gen) then refuses
  // instead of acting on it.
  if (Active(player_->Snapshot().State)) return ToggleAt(gen);
  return player_->Snapshot().Gen == gen ? base::Error() : base::Error(playback::ErrStaleGeneration);
}

base::Error App::ControlResume() {
  uint64_t gen = player_->Snapshot().Gen;
  if (!Active(player_->Snapshot().State)) return ToggleAt(gen);
  // Already active, so nothing is sent; success still requires that the generation has not changed
  // since the first snapshot.
  return player_->Snapshot().Gen == gen ? base::Error() : base::Error(playback::ErrStaleGeneration);
}

base::Error App::ControlToggle() { return ToggleAt(player_->Snapshot().Gen); }

base::Error App::ControlNext() { return controlStep(+1); }
base::Error App::ControlPrev() { return controlStep(-1); }

base::Error App::controlStep(int step) {
  app::Model m = Model();
  std::vector<std::string> candidates = m.Favorites.ToVector();
  if (candidates.empty()) {
    if (m.Catalog) {
      base::Result<std::string> next =
          NeighborStation(base::Context::Background(), m.Playback.StationID, step);
      if (!next || next->empty()) return ErrControlTargetNotFound;
      return playCheckedAt(m.Playback.Gen, *next);
    }
    for (const catalog::Station& st : m.Stations) candidates.push_back(st.ID);
  }
  if (candidates.empty()) return ErrControlTargetNotFound;
  const auto n = static_cast<int64_t>(candidates.size());
  int64_t target = 0;
  for (int64_t j = 0; j < n; ++j) {
    if (candidates[static_cast<size_t>(j)] == m.Playback.StationID) {
      // Adding n keeps a backward step in range, since % can be negative: with step -1, j 0 and n
      // 3, -1 becomes 2, the last entry. An unlisted station never gets here and leaves target at
      // 0 in either direction.
      target = ((step + j) % n + n) % n;
      break;
    }
  }
  return playCheckedAt(m.Playback.Gen, candidates[static_cast<size_t>(target)]);
}

std::vector<ControlStation> App::ControlFavorites(int limit) {
  app::Model m = Model();
  size_t n = m.Favorites.size();
  // A limit of zero or less means no limit. Identifiers that FullStation cannot find still use up
  // the limit.
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  std::vector<ControlStation> out;
  for (size_t i = 0; i < n; ++i) {
    if (std::optional<catalog::Station> st = FullStation(m.Favorites[i])) {
      out.push_back({st->ID, st->Name});
    }
  }
  return out;
}

base::Result<std::vector<ControlStation>> App::ControlSearch(const base::Context& ctx,
                                                             const std::string& text, int limit) {
  base::Result<std::vector<SearchRow>> rows = SearchStations(ctx, {.Text = text, .Limit = limit});
  if (!rows) {
    if (base::Is(rows.error(), ErrNoSearchIndex)) return ErrControlTargetNotFound;
    return rows.error();
  }
  std::vector<ControlStation> out;
  out.reserve(rows->size());
  for (const SearchRow& r : *rows) out.push_back({r.Station.ID, r.Station.Name});
  return out;
}

}  // namespace sonavel::app
