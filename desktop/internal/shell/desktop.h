// The shell's windowing half: Run hands start-up's thread to the framework's
// event loop, `ready` builds the panel window (and the tray, when the desktop
// shows trays), and the quit sequence stops the producers in a fixed order
// under a guard that ends the process even when a step hangs.
//
//   shell::Desktop desk(*shell, {.instance = std::move(inst), .bus = &session});
//   auto r = desk.Run();   // returns once the event loop ended (or another instance runs)
//   if (!r) return Fatal(r.error());
//
// Run owns the framework Application, its lifecycle, the single-instance
// object (acquired here only when start-up gave none), the panel window, the
// native `Panel` and the tray. Links of this start's own command line and of
// every later start come through the single-instance object's open-link
// events; a later start itself only shows the panel.
//
// Threads: Run on start-up's thread, which becomes the UI thread; `ready`,
// the listeners, `view` and the window operations run there. show, hide,
// toggle and RequestQuit may be called from any task: they post.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/checked_build.h"
#include "base/clock.h"
#include "base/dbus/connection.h"
#include "base/error.h"
#include "base/sync.h"
#include "framework/app/application.h"
#include "framework/app/stop_signals.h"
#include "framework/geom/geom.h"
#include "framework/instance/instance.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/links/links.h"
#include "framework/system/system.h"
#include "framework/tray/tray.h"
#include "shell/content/lastcontent.h"
#include "shell/content/seeds.h"
#include "shell/content/streamcheck.h"
#include "shell/content_bridges.h"
#include "shell/core/shell.h"
#include "shell/core/shortcuts.h"
#include "shell/core/system_check.h"
#include "shell/nowplaying/coverfiles.h"
#include "shell/nowplaying/nowplaying.h"
#include "shell/plugins/ext_desktop.h"
#include "shell/plugins/plugin_engine.h"
#include "shell/plugins/plugin_windows.h"
#include "shell/settings/settings_windows.h"
#include "shell/tray/tray_icon.h"
#include "shell/tray/tray_menu.h"
#include "ui/commands.h"
#include "ui/panel.h"
#include "ui/status.h"

namespace sonavel::shell {

// ---- the two panel window configurations (the mode: settings/window_mode.h) ----

// The framed ("window") or frameless popup configuration.
framework::app::WindowOptions panelWindowOptions(bool windowed);

// ---- placement ----

// (x, y) moved into the work area so a window of `size` stays inside it; a
// window larger than the area is pinned to its top left corner.
framework::Point clampInto(framework::Point p, framework::Size size, framework::Rect area);
// The stored "panelX" and "panelY"; none unless both parse as integers.
std::optional<framework::Point> parsePanelPos(const std::map<std::string, std::string>& settings);
// Where the popup opens below (or above, when it would leave the work area)
// a tray icon with these bounds, its right edge on the icon's.
framework::Point popupBesideIcon(framework::Rect icon, framework::Size size, framework::Rect area);
// The panel window height for the panel's wanted height (0: none), with the
// primary display's work-area height (0: unknown): 620 at least, at most the
// work area less 40.
int fitHeight(float wanted, float workHeight);

// ---- quit ----

// Calls fn(0) once after `delay` on a timer task, whatever happens meanwhile;
// the returned function stops it (the quit sequence never does).
std::function<void()> armQuitGuard(base::Clock& clock, base::Duration delay,
                                   std::function<void(int)> fn);

// Every frame of the application's windows follows the desktop's
// accessibility preferences (reduced motion, high contrast, text scale and
// the dark flag), now and whenever the desktop changes them; the toolkit's
// other preferences stay as they are. Call on the UI thread; the result
// stops following (any thread, more than once) and must be called before
// the application goes.
std::function<void()> followDesktopPreferences(framework::app::Application& app,
                                               framework::system::System& sys);
// For the tests of whole processes, as a DesktopOptions::afterFrame: says
// "rect <key> <x> <y> <w> <h>" (screen pixels) each time one of the panel's
// elements `keys` (separated by spaces) is laid out somewhere new.
std::function<void(framework::app::Window&)> placeReporter(
    std::string_view keys, std::function<void(const std::string&)> say);

// The tray tooltip: the station's shown name, with the stream title while
// it plays; a local file's title; "Sonavel" without a station.
std::string toolTipFor(std::string_view locale, const app::Model& m);

// What the windowing half needs of start-up; every member may stay empty.
struct DesktopOptions {
  // The single-instance object start-up acquired; none: Run acquires one
  // with `instanceOptions` (its `args` carry this start's links).
  std::unique_ptr<framework::instance::Instance> instance;
  framework::instance::Options instanceOptions;
  // Each later start's command line as it arrives, on the listener's task
  // and before its links go to the UI thread (start-up opens a station
  // link's stream ahead of the coordinator; empty: nothing). It must not
  // wait on the UI thread.
  std::function<void(const std::vector<std::string>& args)> laterStart;
  framework::app::AppOptions appOptions;
  // The session bus the tray lives on; none: no tray.
  const base::dbus::Connection* bus = nullptr;
  // The desktop's system services (must outlive the Desktop): Run attaches
  // the shell's system monitor to their suspend, resume and network
  // notices, every frame follows their accessibility preferences (reduced
  // motion, high contrast, text scale), and the plugin windows and the
  // visualizer take their keep-awake and reduced motion from them. None:
  // no system events, no keep-awake, the toolkit's preferences as given.
  framework::system::System* system = nullptr;
  // Where the window-mode file lives; empty: it is neither read nor written.
  std::filesystem::path deviceDir;
  // The program the desktop starts for a "sonavel" link (registered at
  // ready, in the user's own folders); an empty exec: this program.
  framework::links::DesktopEntry schemeEntry;
  // What the system check asks the machine (the AAC decoder); run once when
  // ready and again by "Check again". None: no check.
  SystemCheck systemCheck;
  // After each system check's findings reached the model (the tests wait on
  // it; empty: nothing). On the check's task.
  std::function<void()> systemChecked;
  // The diagnostic session: started at Run, ended once with "quit" or "forced".
  std::function<void()> diagStart;
  std::function<void(std::string_view reason)> diagEnd;
  // Closes the analytics client; the forced quit gives it 200 ms.
  std::function<void()> analyticsClose;
  // The message boxes (the no-tray explanation, the shell's dialogs).
  std::shared_ptr<framework::dialogs::Dialogs> dialogs;
  // What the settings controller's hooks and the settings window use.
  SettingsWiring settings;
  // The panel's command object (the shell's commands; null: a panel that
  // only shows).
  ui::Commands* panelCommands = nullptr;
  // Steps of start-up's own that the quit sequence runs (each may be
  // empty): before the App quits, and after it.
  std::function<void()> beforeAppQuit;
  std::function<void()> afterAppQuit;
  // On the UI thread: at the end of `ready`, and after every show and hide
  // of the panel (start-up's podcast refresh follows the shows).
  std::function<void()> onReady;
  std::function<void(bool open)> panelShown;
  // On the UI thread once, after the panel window's first frame was drawn
  // (start-up's timing of the first painted frame).
  std::function<void()> firstFrame;
  // On the UI thread after every frame of the panel window, with it (what
  // the tests read of the laid-out panel; empty: nothing).
  std::function<void(framework::app::Window&)> afterFrame;
  // On the UI thread after every frame of the panel put on the screen, with
  // what it took (the benchmarks' frame times; empty: nothing).
  std::function<void(double ms)> painted;
  // The process exit of the quit guard (empty: diag::ExitNow, which lets a
  // fatal report that another thread has begun end the process first).
  std::function<void(int)> exit;
  // The account-sync port's last-station side (empty or null: none).
  lastStationPort accountSync;
  // The clock of the last-station dwell (empty: the system clock's timers).
  accountsync::AfterFunc lastStationAfter;
  // The plugin side: the skin engine draws the panel when it has a plan;
  // its plugins start in ready and stop in the quit sequence (null: the
  // native panel, no built-in plugins).
  std::shared_ptr<PluginEngine> plugins;
  // Now playing: attached to the shell here, started once the panel window
  // exists, closed in a task of its own at quit (null: none).
  std::shared_ptr<NowPlaying> nowPlaying;
  // Opens the desktop's media session for now playing (empty: none).
  SessionOpener mediaSession;
  // The open diagnostic log's session ID for the crash reports ("" or
  // empty: none), and the report window's opener (empty: none yet).
  std::function<std::string()> diagSID;
  std::function<void()> openReport;
  // The panel's content hooks (each may be null or empty): the content
  // bridges (the Continue shelf, the refresh observers), the station logo
  // cache, the add form's stream check and the cover file's cache folder.
  std::shared_ptr<contentBridges> bridges;
  std::function<artwork::Bytes(const catalog::Station&)> logo;
  std::shared_ptr<streamCheck> addCheck;
  cacheFolderFunc coverCache;
  // The windows of sandboxed plugins and the visualizer (null: none): made
  // after the built-in plugins started, their tray entries after the
  // skin's, closed in the quit sequence before the analysis feed.
  std::shared_ptr<extDesktop> extPlugins;
  base::Duration quitGuard = std::chrono::seconds(1) * base::kCheckerSlowdown;
  base::Duration forceWait = std::chrono::milliseconds(200) * base::kCheckerSlowdown;
  base::Clock* clock = nullptr;  // none: the system clock
};

// The panel's welcome card state: every member false without settings;
// seen once marked or once a favourite exists.
ui::WelcomeState welcomeOf(const SettingsController* s, const app::Model& m);

// The panel's now-playing stream information (its Info hook): the codec's
// label ("MP3") and the bit rate of the station that plays; empty for other
// content and while no stream is open.
ui::Info streamInfoOf(const playback::Snapshot& s);

class Desktop {
 public:
  // The Shell and App must outlive the Desktop.
  Desktop(Shell& shell, app::App& a, DesktopOptions o);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Runs the program until the event loop ends; empty also when another
  // instance runs (this start's command line went to it). Then releases the
  // single-instance lock and starts a relaunch asked for meanwhile. A run
  // whose X server went away quits as the tray's Quit does and then returns
  // fw::app::ErrDisplayLost.
  base::Result<void> Run();

  // Panel showing (any thread: the window work is posted).
  void show();
  void hide();
  void toggle();
  void showCentered();
  // The panel shown on its local files (the tray's "Music folder"). Any
  // thread.
  void OpenPlaylist();
  void onActivate(bool hasVisibleWindows);
  // Asks the framework to quit (the before-quit and will-quit steps run).
  void RequestQuit();
  // Asks for a new start once this process released its lock.
  void RelaunchAfterExit(std::vector<std::string> args);

  bool quitting() const { return quitting_.load(); }
  // Blocks until the quit sequence began. Any thread.
  void waitQuitting() const { quitting_.wait(false); }
  bool windowed() const { return panelWindowed_; }
  framework::app::Application* application() { return fw_.get(); }
  // Runs work on the UI thread while the framework runs; dropped before
  // and after. Any thread.
  void postUI(std::function<void()> fn) { post(std::move(fn)); }
  framework::app::Window* window() { return win_; }
  framework::tray::Tray* tray() { return tray_.get(); }
  // Builds the tray menu from a fresh model and replaces the tray's menu
  // when its signature changed. UI thread.
  void rebuildMenu();
  ui::Panel* panel() { return panel_.get(); }
  // Opens or raises the settings window, on `section` when the table has
  // it (UI thread); nothing without a settings controller.
  void OpenSettings(const std::string& section);
  // The About, equalizer and diagnostic report windows (UI thread); each
  // does nothing without its controller.
  void OpenAbout();
  void OpenEqualizer();
  void OpenReport();
  settingsWindows* settings() { return settingsWin_.get(); }
  // The global shortcuts, once ready made them (null without a display
  // that grants them).
  ShortcutManager* shortcuts() { return shortcuts_.get(); }
  // The last-station glue (null when the store lacks its operations) and
  // the last-content marker (null until something played, or without a
  // device folder).
  lastStationGlue* lastStation() { return lastGlue_.get(); }
  lastContent* lastContentMarker() { return lastContent_.get(); }
  // The catalog was replaced (any thread; the catalog updater's hook):
  // names, the panel's plugins, recents and the tray's catalog rows, the
  // popular block and a refresh, on the UI thread (desktop_categories.cpp).
  void CatalogChanged();
  // A message box of the program shows (true) or is gone (false); UI
  // thread. The popup panel makes room for it and comes back as it was
  // once the last one is answered.
  void MessageBoxShown(bool shown);
  // A window the shown popup opens takes the keyboard (lendKeyboard, before
  // it shows); when the last of them is hidden (windowHidden, just before
  // `going` goes) the popup is back as it was and holds the keyboard
  // again. UI thread.
  void lendKeyboard();
  void windowHidden(const framework::app::Window* going);

 private:
  void ready();
  void view(framework::ui::Ctx& c);
  void showOnUI(bool centered);
  void hideOnUI();
  void placePopup();
  // The popup in the middle of the primary screen, inside its work area.
  void centre();
  void fitPanel();
  // The shown popup moved back inside its screen's work area.
  void keepInside();
  void loadPanelPos();
  void persistPanelPos();
  void menuClick(uint64_t gen, const std::vector<size_t>& path);
  std::vector<menuEntry> menuEntries();
  void installMenu(const std::vector<menuEntry>& entries, std::string sig);
  void explainNoTray(const base::Error& err);
  void startTrayIcon();
  void setTrayIcon();
  void setStaticTrayIcon();
  void beforeQuit();
  void willQuit();
  // Arms the quit guard unless it is armed already. Any thread.
  void armGuard();
  // SIGTERM or SIGINT, on the signal watcher's thread: the guard is armed
  // here, so the process ends whatever the UI thread is doing, and the
  // quit starts on the UI thread.
  void stopSignal();
  // What the quit guard needs, shared with its timer: the guard can fire
  // after Run returned and this Desktop is gone.
  struct forcedExit {
    std::function<void(std::string_view)> diagEnd;
    std::function<void()> analyticsClose;
    base::Duration forceWait{};
    std::function<void(int)> exit;
    std::once_flag diagEnded;
    std::mutex mu;
    Desktop* desk = nullptr;  // guarded by mu; null once the Desktop is gone
    void endDiag(std::string_view reason);
  };
  static void forceQuit(const std::shared_ptr<forcedExit>& f, int status);
  void endDiag(std::string_view reason);
  void post(std::function<void()> fn);

  Shell& shell_;
  app::App& app_;
  DesktopOptions o_;
  base::Clock* clock_;

  std::unique_ptr<framework::app::Application> fw_;
  std::unique_ptr<framework::lifecycle::Lifecycle> life_;
  std::mutex instMu_;
  std::unique_ptr<framework::instance::Instance> inst_;  // guarded by instMu_
  std::atomic<framework::app::Application*> fwLive_{nullptr};

  // UI thread.
  std::unique_ptr<framework::tray::Tray> tray_;
  std::unique_ptr<ui::Panel> panel_;
  framework::app::Window* win_ = nullptr;
  bool panelWindowed_ = false;
  bool windowPlaced_ = false;
  // The popup holds the keyboard: its last focus event said so, or it was
  // just shown, which asks for it, and its focus event is still on the way.
  bool panelKeys_ = false;
  // Message boxes showing, and whether the panel comes back after them.
  int boxes_ = 0;
  bool backAfterBoxes_ = false;
  // A window the popup opened holds the keyboard; the popup comes back
  // once it is hidden.
  bool lent_ = false;
  // The popup came back after a box or a window it opened, with a window
  // manager running, and has not lost the keyboard since: the manager's
  // fallback for the window that went can still take it away from it.
  bool returned_ = false;
  // It is taking the keyboard back from that fallback; its focus event is
  // on the way.
  bool retaking_ = false;
  bool fallbackTookKeyboard() const;
  int panelH_ = 0;
  bool painted_ = false;
  std::unique_ptr<throttle> posSaver_;
  std::unique_ptr<menuActions> actions_;
  std::shared_ptr<ShortcutManager> shortcuts_;
  void initShortcuts();
  std::string menuSig_;
  std::vector<menuEntry> menuShown_;  // the entries of the menu set last
  uint64_t menuGen_ = 0;
  std::unique_ptr<iconAnimator> iconAnim_;
  bool trayPaused_ = false;

  std::mutex posMu_;
  framework::Point panelPos_;  // guarded by posMu_
  bool posSet_ = false;        // guarded by posMu_

  // What played last: the glue lives from Run to the end of the process,
  // the marker from the first refresh that sees something play.
  void wireLastContent();
  // A skin's window action for the settings, equalizer and About windows
  // (UI thread).
  bool openBuiltIn(std::string_view windowID);
  void closeBuiltIn(std::string_view windowID);
  void readyReports();
  std::unique_ptr<lastStationGlue> lastGlue_;
  std::unique_ptr<lastContent> lastContent_;  // UI thread

  // The skin engine and now playing, wired in ready.
  void wirePlugins();
  // The panel's content hooks, over the parts start-up handed in; the cover
  // file writer and the palette seeds live as long as the panel.
  void bindPanelContent(ui::Panel& p);
  std::shared_ptr<coverFiles> coverFiles_;
  std::shared_ptr<paletteSeeds> seeds_;
  // The plugin windows and the visualizer (desktop_ext.cpp).
  void wireExtPlugins();
  // The settings controller (unless start-up made one) and window; the
  // window mode's restart timer.
  void initSettings();
  // UI thread, after an import flow: the reloads an applied file needs,
  // then the change notice.
  void afterImport(bool applied);
  // The plugin manager's windows and the settings window's plugins page
  // over the shell's plugin manager (plugin_page.cpp); null without one.
  void initPluginWindows(SettingsWiring& w);
  // What the settings hooks and pages reach in the desktop and the shell,
  // for every port start-up left empty.
  void bindSettingsPorts(SettingsWiring& w);
  // The system browser of the settings window's links and the
  // documentation window's confirmed addresses; outlives the windows that
  // hold it.
  std::unique_ptr<framework::links::Opener> docsBrowser_;
  std::unique_ptr<PluginWindows> pluginWins_;
  std::unique_ptr<settingsWindows> settingsWin_;
  base::Timer restartTimer_;

  std::atomic<bool> quitting_{false};
  bool loopEnded_ = false;              // UI thread: the event loop returned
  bool displayLost_ = false;            // UI thread: the quit came from the lost display
  std::shared_ptr<forcedExit> forced_;  // immutable after construction
  std::mutex guardMu_;
  std::function<void()> stopGuard_;  // guarded by guardMu_; set once
  // SIGTERM and SIGINT, from Run on; goes first when the Desktop does.
  std::unique_ptr<framework::app::StopSignals> stopSignals_;

  // The crash offer's delay, the system monitor's watch and the desktop
  // preferences' listener.
  base::Timer offerTimer_;
  std::function<void()> stopSystemWatch_;
  std::function<void()> stopPrefs_;
  // The tasks the desktop starts that reach it (an export or import flow,
  // a report's preparation, the missing-tray notice); closed first when it
  // goes, while the windows and dialogs they may be asking in still exist.
  base::TaskScope tasks_;

  // The panel's categories hook over the content bridges' category bridge.
  void bindCategories(ui::Panel& p);
  void catalogChangedOnUI();
};

}  // namespace sonavel::shell
