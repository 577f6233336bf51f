/*
 * Turns each control-socket command into one call on the App and converts what comes back into
 * wire types. Commands that return the App's error pass it through mapControlErr first, so a
 * client meets a small fixed set of errors. Status alone mixes two sources: the App's snapshot,
 * then the track function. ControlHost owns the server and gives it the commands object, which
 * keeps a reference to the App, so the App has to outlive the host.
 */
#include "shell/core/control_host.h"

#include "app/errors.h"
#include "playback/types.h"
#include "shell/core/fault.h"

namespace sonavel::shell {
namespace {

namespace wire = control::wire;

std::vector<wire::Station> stations(const std::vector<app::ControlStation>& in) {
  std::vector<wire::Station> out;
  out.reserve(in.size());
  for (const app::ControlStation& s : in) out.push_back({s.ID, s.Name});
  return out;
}

}  // namespace

base::Error mapControlErr(const base::Error& err) {
  if (!err) return {};
  // base::Is also matches a wrapped error, so text put in front of it on the way up does not turn
  // a missing station into the generic failure.
  if (base::Is(err, app::ErrControlTargetNotFound)) return control::ErrNotFound;
  if (base::Is(err, playback::ErrStaleGeneration)) return control::ErrStaleGeneration;
  return base::Error::New("control: command failed");
}

std::vector<wire::Station> controlCommands::Favorites(int limit) {
  return stations(a_.ControlFavorites(limit));
}
base::Error controlCommands::Next() { return mapControlErr(a_.ControlNext()); }
base::Error controlCommands::Pause() { return mapControlErr(a_.ControlPause()); }
base::Error controlCommands::Play(const std::string& id) {
  return mapControlErr(a_.ControlPlay(id));
}
base::Error controlCommands::Prev() { return mapControlErr(a_.ControlPrev()); }
base::Error controlCommands::Resume() { return mapControlErr(a_.ControlResume()); }
base::Error controlCommands::Toggle() { return mapControlErr(a_.ControlToggle()); }

base::Result<std::vector<wire::Station>> controlCommands::Search(const base::Context& ctx,
                                                                 const std::string& query,
                                                                 int limit) {
  auto found = a_.ControlSearch(ctx, query, limit);
  // A failed search carries a real error, and mapControlErr gives an empty one only for an empty
  // input, so the Result returned here cannot hold "no error".
  if (!found) return mapControlErr(found.error());
  return stations(*found);
}

wire::Status controlCommands::Status() {
  app::ControlStatus s = a_.ControlStatus();
  wire::Status st{.State = s.State,
                  .StationID = s.StationID,
                  .StationName = s.StationName,
                  .TrackTitle = s.TrackTitle,
                  .Volume = s.Volume,
                  .Generation = s.Generation};
  // The function is tested first because calling an empty std::function throws.
  if (np_ && s.State != "idle" && s.State != "failed") {
    auto [title, artist] = np_();
    // The title decides for both fields: {"", "Band"} changes nothing, while {"Song", ""} replaces
    // the title and leaves the artist empty.
    if (!title.empty()) {
      st.TrackTitle = std::move(title);
      st.Artist = std::move(artist);
    }
  }
  return st;
}

base::Error controlCommands::Volume(double value) {
  a_.SetVolume(value);
  return {};
}

ControlHost::ControlHost(std::string path, app::App& a, NowPlayingTrack np, base::Clock& clock)
    : srv_(std::move(path), std::make_shared<controlCommands>(a, std::move(np)), clock) {
  // Set in the constructor, before any Apply can open the server, so reports from the first Open
  // already arrive as faults.
  srv_.Log = [](std::string_view text) {
    fault("control", "internal", base::Error::New(std::string(text)));
  };
}

void ControlHost::Apply(bool on) {
  // Held across the whole open or close, so two quick setting changes cannot interleave and the
  // last one to get the lock decides the state.
  std::scoped_lock lock(mu_);
  if (!on) {
    (void)srv_.Close();
    return;
  }
  if (auto r = srv_.Open(); !r && !base::Is(r.error(), control::wire::ErrSocketPathTooLong)) {
    fault("control.open", "internal", r.error());
  }
}

std::unique_ptr<ControlHost> NewControlHost(std::string path, app::App& a, NowPlayingTrack np,
                                            base::Clock& clock) {
  return std::make_unique<ControlHost>(std::move(path), a, std::move(np), clock);
}

}  // namespace sonavel::shell
