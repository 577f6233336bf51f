/*
 * Builds a control host on the resolved socket path and hands the shell its switch; a path error
 * comes back beside no-op functions, so callers can use both unchecked.
 */
#include "control_wiring.h"

#include <memory>
#include <utility>

#include "shell/core/control_host.h"
#include "shell/core/fault.h"

namespace sonavel::startup {

controlSetupResult controlSetup(app::App& a,
                                std::function<std::pair<std::string, std::string>()> np,
                                const control::wire::Getenv& getenv, std::string_view os,
                                const control::wire::ConfigDir& configDir) {
  auto path = control::wire::SocketPath(getenv, os, configDir);
  if (!path) return {.Apply = [](bool) {}, .Close = [] {}, .Err = path.error()};
  std::shared_ptr<shell::ControlHost> host = shell::NewControlHost(*path, a, std::move(np));
  // Both lambdas share ownership of the host, so it lives until the last copy of either is gone.
  return {.Apply = [host](bool on) { host->Apply(on); }, .Close = [host] { host->Close(); }};
}

std::function<void()> wireControl(shell::Shell& s, app::App& a, const control::wire::Getenv& getenv,
                                  const control::wire::ConfigDir& configDir) {
  // The callback keeps a reference to the shell, which must outlive its use by the host.
  controlSetupResult r = controlSetup(
      a, [&s] { return s.ControlNowPlaying(); }, getenv, "linux", configDir);
  // ErrNotImplemented also leaves the no-op switch, but reports no fault.
  if (r.Err && !base::Is(r.Err, control::wire::ErrNotImplemented)) {
    shell::fault("control.path", "internal", base::Error::New(r.Err.Text()));
  }
  s.LocalControl = r.Apply;
  return r.Close;
}

}  // namespace sonavel::startup
