/*
 * Works out which program shows the sound settings for a given environment and starts it without
 * waiting for it to end. Resolve picks the command from the Env it is handed, and Opener runs
 * Resolve afresh on each call, so Available and Open can differ if the environment changes in
 * between. SystemEnv and StartProcess are the real ends of those two hooks; a test can put fakes
 * in their place.
 */
#include "platform/outputsettings/outputsettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/process/process.h"
#include "base/task.h"
#include "base/unicode/props.h"
#include "platform/platform.h"

namespace sonavel::platform::outputsettings {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<Command> ResolveLinux(const Env& env) {
  // Calling an empty std::function throws, so an Env without both hooks counts as having no
  // command.
  if (!env.Getenv || !env.LookPath) return std::nullopt;
  std::string desktops = env.Getenv("XDG_CURRENT_DESKTOP").value_or("");
  std::string_view rest = desktops;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    // Without a colon the npos count takes the whole remainder. "ubuntu:GNOME" first gives
    // "UBUNTU", drops 7 characters, then gives "GNOME" and leaves nothing.
    std::string part = Upper(base::unicode::TrimWhiteSpace(rest.substr(0, colon)));
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    if (part == "KDE") {
      for (const char* program : {"systemsettings", "kcmshell6", "kcmshell5"}) {
        // When no program of this desktop is installed the outer loop goes on, so "KDE:GNOME" can
        // still end at the GNOME program.
        if (auto path = env.LookPath(program)) return Command{*path, {"kcm_pulseaudio"}};
      }
    } else if (part == "GNOME") {
      if (auto path = env.LookPath("gnome-control-center")) return Command{*path, {"sound"}};
    }
  }
  return std::nullopt;
}

base::Error NoSoundSettings() {
  return base::Error::Wrapping(std::string(ErrNoSoundSettings.Text()),
                               {ErrNoSoundSettings, ErrUnsupported});
}

}  // namespace

std::optional<Command> Resolve(const Env& env) {
  if (env.HostOS == "linux") return ResolveLinux(env);
  // Here and on Windows nothing is looked up, so a command is returned whether or not its program
  // can start.
  if (env.HostOS == "darwin") {
    return Command{"open", {"x-apple.systempreferences:com.apple.Sound-Settings.extension"}};
  }
  if (env.HostOS == "windows") {
    return Command{"rundll32.exe", {"url.dll,FileProtocolHandler", "ms-settings:sound"}};
  }
  return std::nullopt;
}

bool Opener::Available() const { return Resolve(Env).has_value(); }

base::Result<void> Opener::Open() const {
  std::optional<Command> c = Resolve(Env);
  if (!c || !Launch) return NoSoundSettings();
  if (auto r = Launch(*c); !r)
    return base::Errorf("outputsettings: start {}: {}", c->Name, r.error());
  return base::Ok();
}

Env SystemEnv() {
  return {.HostOS = "linux",
          .Getenv = [](std::string_view name) -> std::optional<std::string> {
            const char* v = std::getenv(std::string(name).c_str());
            if (!v) return std::nullopt;
            return std::string(v);
          },
          .LookPath = [](std::string_view program) -> base::Result<std::string> {
            const char* pathEnv = std::getenv("PATH");
            std::string_view dirs = pathEnv ? pathEnv : "";
            while (!dirs.empty()) {
              size_t colon = dirs.find(':');
              std::string_view dir = dirs.substr(0, colon);
              dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
              // A relative entry would start a program from the working folder.
              if (!dir.starts_with('/')) continue;
              std::string candidate = fmt::format("{}/{}", dir, program);
              struct stat st {};
              // Directories usually carry the execute bit as well, so access alone would accept a
              // folder with the program's name.
              if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                  access(candidate.c_str(), X_OK) == 0) {
                return candidate;
              }
            }
            return base::process::ErrNotFound;
          }};
}

base::Result<void> StartProcess(const Command& c) {
  base::process::Options o{.in = base::process::Stdio::kNull};
  o.argv.push_back(c.Name);
  o.argv.insert(o.argv.end(), c.Args.begin(), c.Args.end());
  SONAVEL_ASSIGN_OR_RETURN(base::process::Child child, base::process::Child::Start(o));
  // The task's copy of the pointer keeps the child object alive after this function has returned.
  auto owned = std::make_shared<base::process::Child>(std::move(child));
  // An ended child stays a zombie until it is waited for; its exit status is dropped.
  base::StartTask("outputsettings.reap", [owned] { base::Ignore(owned->Wait()); });
  return base::Ok();
}

}  // namespace sonavel::platform::outputsettings
