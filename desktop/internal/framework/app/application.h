// The application: one UI thread running the event loop of every window.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto app, app::Application::Create({.name = "sonavel"}));
//   SONAVEL_ASSIGN_OR_RETURN(app::Window* w, app->CreateWindow({.title = "Sonavel"}));
//   w->SetView(view);
//   w->Show();
//   worker = std::jthread([&] { ...; app->Post([&] { model.Apply(x); app->InvalidateAll(); }); });
//   return app->Run();   // until Quit
//
// The thread that calls Create must call Run; it becomes the UI thread. Every
// window, element tree and view runs there. Post and PostAndWait bring work
// there from any thread; Invalidate and Quit may be called from any thread.
//
// Closing the last window does not quit: the program decides (it may live in
// the tray). SDL's video subsystem, once initialised, stays up until the
// process ends.
#pragma once

#include <SDL2/SDL.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "framework/app/placement.h"
#include "framework/app/window.h"
#include "framework/atspi/bridge.h"
#include "framework/ui/env.h"
#include "framework/ui/theme.h"

namespace sonavel::framework::atspi {
class Bridge;
}

namespace sonavel::framework::app {

// No display could be opened (no X server, SDL video failed).
inline const base::ErrorId ErrNoDisplay{"app: no display"};
// The application has quit; posted work no longer runs.
inline const base::ErrorId ErrQuit{"app: application has quit"};
// SDL refused to create a window.
inline const base::ErrorId ErrWindow{"app: window creation failed"};
// The connection to the X server was lost while the program ran.
inline const base::ErrorId ErrDisplayLost{"app: display lost"};

// Room left around a framed window fitted into the work area for the frame
// a window manager draws around it (title bar and borders), in device
// pixels.
struct FrameRoom {
  int w, h;
};
inline constexpr FrameRoom kFrameRoom{32, 64};

struct AppOptions {
  std::string name = "sonavel";
  // Device pixels per logical pixel; 0: SONAVEL_SCALE, else GDK_SCALE, else
  // the Xft.dpi resource, else 1.
  float scale = 0;
  std::string language = "en";
  ui::Theme theme = ui::Theme::Light();
  ui::Preferences prefs;
  // Where window placements are kept; empty: PlacementStore::DefaultPath().
  std::string placementFile;
  // False: placements live in memory only (tools, tests).
  bool persistPlacements = true;
  // The frame clock; none: the monotonic clock.
  std::function<ui::Time()> clock;
  // Windows are shown to screen readers over AT-SPI when the desktop has an
  // accessibility bus (atspi/bridge.h); the environment variable
  // NO_AT_BRIDGE=1 turns it off as for other toolkits.
  bool accessibility = true;
};

struct DisplayInfo {
  int index = 0;
  std::string name;    // SDL's: the monitor's EDID name where it has one
  std::string output;  // the XRandR output showing it ("eDP-1"); "" when unknown
  Rect bounds;         // logical pixels
  Rect workArea;       // bounds without panels and docks
  bool primary = false;
  float scale = 1;
};

class Application {
 public:
  // Initialises SDL's video on the calling thread. Errors: ErrNoDisplay.
  static base::Result<std::unique_ptr<Application>> Create(AppOptions o = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the loop until Quit; returns Quit's code. UI thread.
  int Run();
  // Ends the loop after the current event. Any thread.
  void Quit(int code = 0);
  // Calls fn once when Quit is called (on Quit's thread, with no lock held),
  // or at once when it was called already: how a thread waiting for the
  // UI thread learns that no answer will come, without asking it again and
  // again. Any thread. The id removes it (a no-op once it ran).
  uint64_t AddQuitObserver(std::function<void()> fn);
  void RemoveQuitObserver(uint64_t id);

  // Runs fn on the UI thread soon. Any thread; dropped after Quit.
  void Post(std::function<void()> fn);
  // Runs fn on the UI thread once `delay` of the frame clock has passed,
  // from the loop's own wait: no timer thread and no wake-up event lie in
  // between, so a tick costs the one wake-up of the UI thread. Ticks due
  // together run in the order they were asked for. The id cancels it (a
  // no-op once it ran). Any thread; dropped after Quit.
  uint64_t After(ui::Duration delay, std::function<void()> fn);
  void CancelAfter(uint64_t id);
  // Runs fn on the UI thread and waits for it; inline when called there.
  // Errors: ErrQuit when the application quit before fn ran.
  base::Result<void> PostAndWait(std::function<void()> fn);
  bool OnUiThread() const { return std::this_thread::get_id() == uiThread_; }

  // UI thread. Errors: ErrWindow.
  base::Result<Window*> CreateWindow(const WindowOptions& o);
  // The window with this id, or null once it closed. UI thread.
  Window* FindWindow(uint32_t id);
  // A frame for that window soon; nothing when it closed. Any thread.
  void Invalidate(uint32_t windowId);
  void InvalidateAll();

  // UI thread.
  std::vector<DisplayInfo> Displays() const;
  // The display containing p, else the closest one.
  DisplayInfo NearestDisplay(Point p) const;

  // The UI language and preferences every frame sees. UI thread.
  void SetLanguage(std::string lang);
  const std::string& Language() const { return language_; }
  void SetPreferences(const ui::Preferences& p);
  const ui::Preferences& Preferences() const { return prefs_; }
  const ui::Theme& Theme() const { return theme_; }

  // True when one of the windows is shown. UI thread.
  bool HasVisibleWindows() const;

  // Application-wide events, called on the UI thread. onActiveChanged(true)
  // when one of our windows gains the keyboard focus while none had it,
  // (false) when the focus leaves all of them (moving it between our own
  // windows changes nothing); onAllWindowsClosed after the last window closed.
  std::function<void(bool)> onActiveChanged;
  std::function<void()> onAllWindowsClosed;
  // The system asked the program to end (SIGTERM or SIGINT, as at logout).
  // Without a handler the request is ignored.
  std::function<void()> onQuitRequested;
  // The connection to the X server was lost (the server ended, an ssh -X
  // session dropped): called once, after which no window draws or talks to
  // the server again; the handler quits. Without one the loop quits with
  // code 1.
  std::function<void()> onDisplayLost;
  // True once the loss was seen. UI thread.
  bool DisplayLost() const { return displayLost_; }

  ui::Time Now() const { return clock_ ? clock_() : ui::Clock::now(); }
  // The AT-SPI bridge, or null when accessibility is off. UI thread.
  atspi::Bridge* Accessibility() const { return a11y_.get(); }
  float Scale() const { return scale_; }
  PlacementStore& Placements() { return placements_; }

 private:
  friend class Window;
  explicit Application(AppOptions o);
  void RunPosted();
  void RunDue(ui::Time now);
  void Dispatch(const SDL_Event& e);
  void NoteNativeEvent(const SDL_SysWMmsg& m);
  // Tells screen readers of the key event `e` (SDL_KEYDOWN or SDL_KEYUP);
  // true when one consumed it, and with it the text it typed.
  bool KeptByScreenReader(const SDL_Event& e);
  void DestroyClosed();
  void UpdateActive();
  void StartAccessibility(const std::string& name);

  std::thread::id uiThread_;
  std::function<ui::Time()> clock_;
  float scale_ = 1;
  std::string language_;
  ui::Preferences prefs_;
  ui::Theme theme_;
  PlacementStore placements_;
  uint32_t wakeEvent_ = 0;
  std::map<uint32_t, std::unique_ptr<Window>> windows_;
  uint32_t focused_ = 0;  // the window with the keyboard focus, 0 for none
  bool active_ = false;   // what onActiveChanged last said
  bool displayLost_ = false;
  bool displayGuarded_ = false;  // SDL's connection has the loss handlers

  std::unique_ptr<atspi::Bridge> a11y_;
  // The X key event of the SDL key event that follows it (its keysym, key
  // code and time, which SDL does not keep).
  std::optional<atspi::KeyEvent> lastKey_;

  // The XRandR name of each display, with the bounds SDL gave it then: read
  // once per set of displays, not on every call (every frame fits the panel
  // to its display, and each read opens a connection to the X server).
  // Dropped on SDL's display events and on RandR notices.
  struct OutputName {
    bool read = false;
    int x = 0, y = 0, w = 0, h = 0;
    std::string name;
  };
  std::string outputName(int display, const SDL_Rect& bounds) const;
  void forgetOutputs();
  mutable std::mutex outputsMu_;  // guards outputs_
  mutable std::vector<OutputName> outputs_;

  // guards posted_, quit_, code_, invalid_, quitObservers_, nextObserver_, due_, nextDue_
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  // What After asked for, by due time and then by the order of asking.
  std::map<std::pair<ui::Time, uint64_t>, std::function<void()>> due_;
  uint64_t nextDue_ = 0;
  std::map<uint64_t, std::function<void()>> quitObservers_;
  uint64_t nextObserver_ = 0;
  std::vector<uint32_t> invalid_;
  bool quit_ = false;
  int code_ = 0;
};

}  // namespace sonavel::framework::app
