// Start-up's local control socket: resolves the socket path, builds the
// server over the player's control commands and gives the shell the switch
// that opens or closes it with the "localControl" setting. The socket is not
// opened here.
//
//   auto closeControl = startup::wireControl(*shell, *app, getenv, configDir);
//   ...
//   closeControl();   // on the way out
//
// A path that cannot be resolved leaves the run without local control: one
// "control.path" fault, a switch that does nothing.
//
// Threads: the start-up thread; the close function once, from any thread.
#pragma once

#include <functional>
#include <string>

#include "app/app.h"
#include "base/error.h"
#include "control/wire/wire.h"
#include "shell/core/shell.h"

namespace sonavel::startup {

struct controlSetupResult {
  std::function<void(bool)> Apply;  // never empty
  std::function<void()> Close;      // never empty
  base::Error Err;                  // why there is no socket
};

controlSetupResult controlSetup(app::App& a,
                                std::function<std::pair<std::string, std::string>()> np,
                                const control::wire::Getenv& getenv, std::string_view os,
                                const control::wire::ConfigDir& configDir);

std::function<void()> wireControl(shell::Shell& s, app::App& a, const control::wire::Getenv& getenv,
                                  const control::wire::ConfigDir& configDir);

}  // namespace sonavel::startup
