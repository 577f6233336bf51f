// Global shortcuts: key combinations that reach the program while another
// program has the keyboard, as passive key grabs on the X server's root
// window.
//
//   auto keys = shortcuts::NewX11Shortcuts({.post = post});
//   if (!keys) ...                                           // ErrNoDisplay
//   if (auto r = (*keys)->Register("Ctrl+Alt+Space", [&] { facade.Toggle(); }); !r)
//     conflict = true;                                       // ErrRefused: another program has it
//   (*keys)->Unregister("Ctrl+Alt+Space");
//
// Accelerator texts: modifiers "Ctrl" (also "Control", "CmdOrCtrl",
// "CommandOrControl", "Cmd", "Command"), "Alt" ("Option"), "Shift", "Super"
// ("Meta"), joined by "+" with one key: a letter, a digit, a printable
// character, "Plus", "Space", "Tab", "Enter" ("Return"), "Escape" ("Esc"),
// "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
// "Up", "Down", "Left", "Right", "PrintScreen", "F1" to "F24", "VolumeUp",
// "VolumeDown", "VolumeMute", "MediaPlayPause", "MediaNextTrack",
// "MediaPreviousTrack", "MediaStop". Letter case is ignored.
//
// Each combination is grabbed four times, with and without Caps Lock and
// Num Lock, so it works whatever those locks are; a combination is refused
// whole when any of the four is taken.
//
// Threads: every method from any thread. Handlers run through
// `Options::post` (the UI thread); key repeats of a held combination do not
// run them again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::framework::shortcuts {

// No X server could be reached.
inline const base::ErrorId ErrNoDisplay{"shortcuts: no X display"};
// Another program holds the combination (or the server refused the grab).
inline const base::ErrorId ErrRefused{"shortcuts: the key combination is taken"};
// The text names no combination this module knows, or a key the keyboard lacks.
inline const base::ErrorId ErrBadAccelerator{"shortcuts: unknown key combination"};

// X11 modifier bits.
inline constexpr uint16_t kShift = 1, kControl = 4, kAlt = 8 /* Mod1 */, kSuper = 64 /* Mod4 */;

struct Accelerator {
  uint16_t mods = 0;
  uint32_t keysym = 0;
  bool operator==(const Accelerator&) const = default;
};
// Errors: ErrBadAccelerator. Pure.
base::Result<Accelerator> ParseAccelerator(std::string_view text);

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Grabs the combination; `handler` runs on every press. Registering the
  // same combination again replaces its handler. Errors: ErrBadAccelerator,
  // ErrRefused, ErrNoDisplay (the server went away).
  virtual base::Result<void> Register(std::string_view accelerator,
                                      std::function<void()> handler) = 0;
  // Releases the combination; unknown ones are ignored.
  virtual void Unregister(std::string_view accelerator) = 0;
};

using PostFn = std::function<void(std::function<void()>)>;

struct Options {
  std::string display;  // empty: $DISPLAY
  PostFn post;          // empty: handlers run on the task "shortcuts.x11"
};

// Connects to the X server and starts the event task. Errors: ErrNoDisplay.
base::Result<std::unique_ptr<GlobalShortcuts>> NewX11Shortcuts(Options o);

}  // namespace sonavel::framework::shortcuts
