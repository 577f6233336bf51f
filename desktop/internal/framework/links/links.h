// The program's place on the desktop: its URL scheme handler, its start at
// login, and opening web addresses, mail and folders in the user's programs.
//
//   links::DesktopEntry entry{.name = "Sonavel"};               // Exec: this program
//   if (auto r = links::RegisterScheme(entry, "sonavel"); !r) fault(r.error());
//   SONAVEL_RETURN_IF_ERROR(links::SetOpenAtLogin(entry, true));
//
//   auto opener = links::NewDesktopOpener({.session = &bus});
//   opener->OpenURL("https://example.org/help/");
//   opener->ShowInFolder("/home/u/.local/state/Sonavel/logs/run.log");
//
// Scheme registration writes "<id>.desktop" (MimeType=x-scheme-handler/<scheme>)
// into $XDG_DATA_HOME/applications and makes it the scheme's default with
// `xdg-mime default`; start at login writes the entry into
// $XDG_CONFIG_HOME/autostart. Programs are started from argument vectors,
// never through a shell.
//
// Errors: ErrBadEntry, ErrRefused, ErrTool, base::files errors, and
// base::process::ErrNotFound when xdg-mime or xdg-open is missing.
//
// Threads: every function and the opener's methods may be called from any
// thread; they wait for short tool runs (xdg-mime) but never for the opened
// program, which is reaped by the task "links.openWait".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/dbus/connection.h"
#include "base/error.h"

namespace sonavel::framework::links {

// An identifier, name or scheme that cannot go into a desktop entry.
inline const base::ErrorId ErrBadEntry{"links: bad desktop entry"};
// An address or path the opener does not hand to other programs.
inline const base::ErrorId ErrRefused{"links: refused to open"};
// A desktop tool ran and failed (its exit status and message follow).
inline const base::ErrorId ErrTool{"links: desktop tool failed"};

struct DesktopEntry {
  // The file name without ".desktop": letters, digits, ".", "_", "-".
  std::string id = "sonavel";
  std::string name = "Sonavel";
  std::string comment;
  // Icon name or absolute path; may be empty.
  std::string icon;
  // The program and fixed arguments; empty: this program (/proc/self/exe
  // resolved).
  std::vector<std::string> exec;
};

// The Exec value for an argument vector: arguments holding reserved
// characters are double-quoted with `"`, `` ` ``, `$` and `\` escaped, "%" is
// written "%%", and the value is escaped as a desktop-entry string. Pure.
std::string ExecValue(const std::vector<std::string>& argv);
// The whole desktop entry. With a scheme: Exec ends in "%u" and MimeType names
// the scheme handler; for autostart: no MimeType, X-GNOME-Autostart-enabled.
// Errors: ErrBadEntry (empty or ill-formed id, name or scheme, control
// characters). Pure apart from resolving this program's path.
base::Result<std::string> DesktopFileText(const DesktopEntry& e, std::string_view scheme,
                                          bool autostart);

// Writes the entry into $XDG_DATA_HOME/applications and makes it the default
// handler of "x-scheme-handler/<scheme>". Errors: ErrBadEntry, file errors,
// ErrTool (xdg-mime failed), process::ErrNotFound (no xdg-mime).
base::Result<void> RegisterScheme(const DesktopEntry& e, std::string_view scheme);

// Switches start at login on (writes $XDG_CONFIG_HOME/autostart/<id>.desktop)
// or off (removes it; absent is fine). Errors: ErrBadEntry, file errors.
base::Result<void> SetOpenAtLogin(const DesktopEntry& e, bool on);
// Whether the autostart entry exists and is not marked hidden or disabled.
// Errors: ErrBadEntry, file errors other than a missing file.
base::Result<bool> OpenAtLogin(std::string_view id);

// Opens things in the user's programs. Implementations: NewDesktopOpener;
// tests of callers use their own.
class Opener {
 public:
  virtual ~Opener() = default;
  // http, https or mailto addresses (at most 64 KiB, no control characters,
  // no leading "-"; mailto without "attach" or "attachment" fields).
  // Returns once the opener program started. Errors: ErrRefused, process
  // errors of the start.
  virtual base::Result<void> OpenURL(std::string_view url) = 0;
  // A folder or file by absolute path, in its default program.
  // Errors: ErrRefused (relative, control characters), process errors.
  virtual base::Result<void> OpenPath(std::string_view path) = 0;
  // The file manager with `path` selected (org.freedesktop.FileManager1),
  // else the folder that holds it. Errors: as OpenPath.
  virtual base::Result<void> ShowInFolder(std::string_view path) = 0;
};

struct OpenerOptions {
  // Session bus for FileManager1; null: folders open without selection.
  const base::dbus::Connection* session = nullptr;
  // The opener program; tests put a recorder in its place.
  std::string program = "xdg-open";
  std::chrono::milliseconds busTimeout{5000};
};
std::unique_ptr<Opener> NewDesktopOpener(OpenerOptions o = {});

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded. Pure.
std::string FileURI(std::string_view absolutePath);

}  // namespace sonavel::framework::links
