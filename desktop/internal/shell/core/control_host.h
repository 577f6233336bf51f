// The control host: ties the local control socket's server to the player.
// It answers the socket's ten commands with the App and with the track the
// now-playing component recognised, and opens or closes the socket whenever
// the "localControl" setting changes (the settings controller calls Apply
// through the Shell's LocalControl port).
//
//   auto path = control::wire::SocketPath(getenv, "linux", configDir);
//   auto host = shell::NewControlHost(*path, app, [&] { return shell.ControlNowPlaying(); });
//   shell.LocalControl = [h = host.get()](bool on) { h->Apply(on); };
//   ...
//   host->Close();                                  // when the program ends
//
// Errors reach only the socket: "app: control target not found" is answered
// not_found, everything else busy. An Open failure other than a too-long
// path (already reported through the server's Log) is the fault
// "control.open"; the server's own reports are the fault "control".
//
// Thread safety: Apply and Close from any thread, serialised; the commands
// run on the server's connection tasks and call only the App and the
// now-playing function, both safe for that.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/app.h"
#include "base/clock.h"
#include "base/error.h"
#include "control/server.h"

namespace sonavel::shell {

// The recognised track's title and artist; two empty texts without one.
using NowPlayingTrack = std::function<std::pair<std::string, std::string>()>;

// The socket's commands over the App.
class controlCommands final : public control::Commands {
 public:
  // The App must outlive the commands; `np` may be empty.
  controlCommands(app::App& a, NowPlayingTrack np) : a_(a), np_(std::move(np)) {}

  std::vector<control::wire::Station> Favorites(int limit) override;
  base::Error Next() override;
  base::Error Pause() override;
  base::Error Play(const std::string& stationID) override;
  base::Error Prev() override;
  base::Error Resume() override;
  base::Result<std::vector<control::wire::Station>> Search(const base::Context& ctx,
                                                           const std::string& query,
                                                           int limit) override;
  // The App's status; while neither idle nor failed, a recognised title
  // replaces the stream title and brings its artist.
  control::wire::Status Status() override;
  base::Error Toggle() override;
  base::Error Volume(double value) override;

 private:
  app::App& a_;
  const NowPlayingTrack np_;
};

// No error stays none; the App's "control target not found" becomes
// control::ErrNotFound, a stale playback generation control::ErrStaleGeneration,
// anything else a new "control: command failed" without its cause.
base::Error mapControlErr(const base::Error& err);

class ControlHost {
 public:
  // A closed host for the socket path; its server reports through `fault`.
  ControlHost(std::string path, app::App& a, NowPlayingTrack np,
              base::Clock& clock = base::SystemClock());

  // Opens the socket (on) or closes it (off).
  void Apply(bool on);
  // Apply(false): when the program ends.
  void Close() { Apply(false); }

  control::Server& Server() { return srv_; }

 private:
  std::mutex mu_;  // serialises Apply
  control::Server srv_;
};

std::unique_ptr<ControlHost> NewControlHost(std::string path, app::App& a, NowPlayingTrack np,
                                            base::Clock& clock = base::SystemClock());

}  // namespace sonavel::shell
