// The shortcut to the desktop's own sound settings: which program opens
// them here (a pure function of the environment, so the interface can ask
// whether to show the shortcut at all) and starting it without waiting.
//
//   outputsettings::Opener opener{outputsettings::SystemEnv(), outputsettings::StartProcess};
//   if (opener.Available()) show();
//   SONAVEL_RETURN_IF_ERROR(opener.Open());          // on a background task
//
// On Linux the desktop is read from XDG_CURRENT_DESKTOP (parts separated by
// ":", compared trimmed and in upper case): KDE runs the first of
// systemsettings, kcmshell6, kcmshell5 with "kcm_pulseaudio"; GNOME runs
// gnome-control-center with "sound". The program is named by its full path.
//
// Threads: Resolve and Available touch nothing shared; Open blocks only for
// starting the program. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::platform::outputsettings {

// No program opens the sound settings here; also matches
// platform::ErrUnsupported.
inline const base::ErrorId ErrNoSoundSettings{
    "outputsettings: no sound settings app: platform: not supported on this OS"};

struct Env {
  std::string HostOS;  // "linux", "darwin", "windows"
  std::function<std::optional<std::string>(std::string_view name)> Getenv;
  // The full path of a program, or an error when there is none.
  std::function<base::Result<std::string>(std::string_view program)> LookPath;
};

struct Command {
  std::string Name;  // the program; a full path on Linux
  std::vector<std::string> Args;
  bool operator==(const Command&) const = default;
};

// The command that opens the sound settings, if any.
std::optional<Command> Resolve(const Env& env);

struct Opener {
  outputsettings::Env Env;
  std::function<base::Result<void>(const Command&)> Launch;

  // Whether Resolve finds a command.
  bool Available() const;
  // Starts the command. Errors: ErrNoSoundSettings (nothing found, or no
  // Launch), "outputsettings: start <name>: %w" when Launch fails.
  base::Result<void> Open() const;
};

// The running system: HostOS "linux", the process environment, and the
// executable search path (only absolute results count).
Env SystemEnv();

// Starts the program with the arguments (no shell; the environment is
// inherited) and reaps it on a task of its own when it ends; never waits
// for it. Errors: the start failure (base::process).
base::Result<void> StartProcess(const Command& c);

}  // namespace sonavel::platform::outputsettings
