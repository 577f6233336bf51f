// The application's life as the shell sees it: its name and UI languages,
// the interface locale (set, follow the system, the one shown), activation
// and the loss of it, all windows closed, the quit sequence with its
// before-quit and will-quit listeners, and a relaunch after exit.
//
//   auto life = lifecycle::NewAppLifecycle(*app, {.languages = {"en", "ru", "ko", "zh-Hans"}});
//   life->OnLocaleChanged([&] { shell.LocaleChanged(); });
//   life->OnAllWindowsClosed([] {});                 // the program lives on in the tray
//   life->OnBeforeQuit([&] { shell.StopEverything(); });
//   life->Quit();                                     // before-quit, will-quit, then the loop ends
//
// Closing every window never quits: only Quit does.
//
// Threads: every method from any thread. Listeners run on the UI thread,
// in the order they were added; Quit called elsewhere is posted there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::framework::app {
class Application;
}

namespace sonavel::framework::lifecycle {

// Removes a listener; safe to call more than once.
using Remove = std::function<void()>;

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;

  virtual const std::string& Name() const = 0;
  // The languages the interface offers, in order of preference; the first
  // is the fallback.
  virtual std::vector<std::string> Languages() const = 0;
  // Sets the interface locale ("ru", "pt-BR"); empty: follow the system.
  virtual void SetLocale(std::string_view tag) = 0;
  // The locale set, empty when following the system.
  virtual std::string ChosenLocale() const = 0;
  // The system's locale ("ru-RU"), from LC_ALL, LC_MESSAGES, LANG.
  virtual std::string SystemLocale() const = 0;
  // The language the interface shows: the chosen or system locale matched
  // to the offered languages.
  virtual std::string ShownLocale() const = 0;
  virtual Remove OnLocaleChanged(std::function<void()> fn) = 0;

  // The desktop asks the program to come forward (a second start, a
  // desktop's activation); the flag says whether a window is visible.
  virtual void Activate() = 0;
  virtual Remove OnActivate(std::function<void(bool hasVisibleWindows)> fn) = 0;
  // The keyboard focus left all of our windows.
  virtual Remove OnResignActive(std::function<void()> fn) = 0;
  virtual Remove OnAllWindowsClosed(std::function<void()> fn) = 0;

  // Runs the before-quit listeners, then the will-quit listeners, then ends
  // the event loop. A second call while quitting does nothing.
  virtual void Quit() = 0;
  virtual Remove OnBeforeQuit(std::function<void()> fn) = 0;
  virtual Remove OnWillQuit(std::function<void()> fn) = 0;

  // Asks for a new start of the program with `args` once this one ends
  // (see RelaunchNow).
  virtual void RelaunchAfterExit(std::vector<std::string> args) = 0;
  // Starts the asked-for relaunch, detached in a new session; nothing when
  // none was asked for. Call it after the event loop returned and after the
  // single-instance lock was released, or the new start hands its command
  // line to this dying instance. Errors: process start errors.
  virtual base::Result<bool> RelaunchNow() = 0;
};

struct Options {
  std::string name = "Sonavel";
  std::vector<std::string> languages = {"en"};
  // The program to relaunch; empty: this program (/proc/self/exe).
  std::string program;
};

// Hooks the application's events (its onActiveChanged and
// onAllWindowsClosed, which it takes over). Call on the UI thread, before
// Run; the application must outlive the result.
std::unique_ptr<Lifecycle> NewAppLifecycle(app::Application& a, Options o);

// ---- pure helpers ----

// "ru_RU.UTF-8@euro" → "ru-RU"; "C" and "POSIX" → "".
std::string NormalizeLocale(std::string_view posix);
// The system locale from the environment's LC_ALL, LC_MESSAGES and LANG.
std::string LocaleFromEnvironment();
// The offered language that fits `tag` best: the same tag (letter case and
// "_" ignored), else one of the same base language ("zh-CN" → "zh-Hans"),
// else the first offered; "" when none is offered.
std::string MatchLanguage(std::string_view tag, const std::vector<std::string>& offered);

}  // namespace sonavel::framework::lifecycle
