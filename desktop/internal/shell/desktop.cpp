#include "shell/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/process/process.h"
#include "base/task.h"
#include "diag/fatal.h"
#include "embedded/app_icon.h"
#include "framework/shortcuts/shortcuts.h"
#include "framework/ui/input.h"
#include "framework/ui/interact.h"
#include "library/leaving.h"
#include "shell/core/fault.h"
#include "shell/lan/lanbrowsestate.h"
#include "shell/lan/lansettings.h"
#include "shell/stacking.h"
#include "shell/tray/tray_episode.h"

namespace sonavel::shell {

namespace fw = framework;
using namespace std::chrono_literals;

// ---- quit guard ----

std::function<void()> armQuitGuard(base::Clock& clock, base::Duration delay,
                                   std::function<void(int)> fn) {
  base::Timer t = clock.AfterFunc(delay, [fn = std::move(fn)] { fn(0); });
  return [t]() mutable { t.Stop(); };
}

std::string toolTipFor(std::string_view, const app::Model& m) {
  const auto& p = m.Playback;
  if (p.Kind == playback::ContentKind::kEpisode && !p.Title.empty()) return p.Title;
  if (p.Local && !p.Title.empty()) return p.Title;
  if (!m.Current) return "Sonavel";
  std::string name = m.Current->Name;
  if (auto it = m.FavoriteNames.find(m.Current->ID);
      it != m.FavoriteNames.end() && !it->second.Name.empty()) {
    name = it->second.Name;
  }
  if (p.State == playback::State::kPlaying && !p.Title.empty()) name += " — " + p.Title;
  return name;
}

namespace {

// The tray's menu items act through the shell's command facade.
class desktopActions : public menuActions,
                       public lanChannelActions,
                       public lanStepper,
                       public windowActions,
                       public aboutActions,
                       public updateMenuActions,
                       public updateWindowOwner,
                       public playlistActions,
                       public podMenuActions,
                       public podRefreshActions,
                       public episodeActions {
 public:
  desktopActions(Desktop& d, Shell& s, app::App& a, std::shared_ptr<localMusic> local)
      : d_(d), s_(s), a_(a), local_(std::move(local)) {}
  void PlayLANChannel(const app::LANChannel& c) override { a_.PlayLANChannel(c); }
  void LANNext() override { s_.LANNext(); }
  void LANPrevious() override { s_.LANPrevious(); }
  void OpenEqualizer() override { d_.OpenEqualizer(); }
  void OpenSettings(const std::string& section) override { d_.OpenSettings(section); }
  void OpenAbout() override { d_.OpenAbout(); }
  void CheckForUpdates() override { s_.CheckForUpdates(); }
  bool UpdateCheckAvailable() override { return s_.UpdateCheckAvailable(); }
  bool UpdateWindowOwned() override { return s_.UpdateWindowOwned(); }
  std::pair<bool, bool> LocalNav() override {
    return local_ ? local_->LocalNav() : std::pair<bool, bool>{false, false};
  }
  void OpenPlaylist() override {
    if (local_) local_->OpenPlaylist();
  }
  bool PlaylistAvailable() override { return local_ && local_->PlaylistAvailable(); }
  void StepLocal(int step) override {
    if (local_) local_->StepLocal(step);
  }
  // The podcast entries show only while the shell knows followed podcasts
  // or started episodes.
  void OpenPodcasts() override { s_.OpenPodcasts(); }
  void PlayEpisode(const std::string& key) override { s_.PlayEpisode(key); }
  std::vector<PodMenuItem> PodMenu() override { return s_.PodMenu(); }
  bool PodSubscriptions() override { return s_.PodSubscriptions(); }
  void RefreshPodcasts() override { s_.RefreshPodcasts(); }
  void SetSleepAtEndOfEpisode(bool on) override { s_.SetSleepAtEndOfEpisode(on); }
  void SetSpeed(double rate) override { s_.SetSpeed(rate); }
  void SkipBy(base::Duration d) override { s_.SkipBy(d); }
  void Quit() override { d_.RequestQuit(); }
  void Select(const std::string& id) override { s_.facade().Select(id); }
  void SetSleepTimer(base::Duration t) override { s_.SetSleepTimer(t); }
  void SetVolume(double v) override { s_.facade().SetVolume(v); }
  void Show() override { d_.show(); }
  void SkipToLive() override { s_.facade().SkipToLive(); }
  void Toggle() override { s_.facade().Toggle(); }
  void ToggleMute() override { s_.facade().ToggleMute(); }

 private:
  Desktop& d_;
  Shell& s_;
  app::App& a_;
  std::shared_ptr<localMusic> local_;
};

// With a skin engine that can import: the UI package items as well.
class desktopSkinActions final : public desktopActions,
                                 public uiPackageActions,
                                 public skinActions {
 public:
  desktopSkinActions(Desktop& d, Shell& s, app::App& a, std::shared_ptr<localMusic> local,
                     PluginEngine& pe)
      : desktopActions(d, s, a, std::move(local)), pe_(pe) {}
  void ImportPackage() override { pe_.ImportPackage(); }
  void ResetSkin() override { pe_.ResetSkin(); }

 private:
  PluginEngine& pe_;
};

// What `update` drives of the tray: the tooltip, the rings and the paused
// icon. The icon calls arrive on the refresh's thread and run on the UI
// thread, where the animator lives.
class trayPort final : public TrayPort {
 public:
  trayPort(fw::tray::Tray& t, std::function<std::string()> locale,
           std::function<void(bool)> animate = {}, std::function<void(bool)> icon = {})
      : t_(t), locale_(std::move(locale)), animate_(std::move(animate)), icon_(std::move(icon)) {}
  void SetTooltip(const app::Model& m) override {
    if (auto r = t_.SetToolTip(toolTipFor(locale_(), m)); !r) fault("tray", "internal", r.error());
  }
  void Animate(bool playing) override {
    if (animate_) animate_(playing);
  }
  void SetIcon(bool paused) override {
    if (icon_) icon_(paused);
  }

 private:
  fw::tray::Tray& t_;
  std::function<std::string()> locale_;
  std::function<void(bool)> animate_;
  std::function<void(bool)> icon_;
};

// The framework's global-shortcut service as the manager's registrar.
class frameworkRegistrar final : public ShortcutRegistrar {
 public:
  explicit frameworkRegistrar(std::unique_ptr<fw::shortcuts::GlobalShortcuts> g)
      : g_(std::move(g)) {}
  base::Result<void> Register(std::string_view accel, std::function<void()> fn) override {
    return g_->Register(accel, std::move(fn));
  }
  void Unregister(std::string_view accel) override { g_->Unregister(accel); }

 private:
  std::unique_ptr<fw::shortcuts::GlobalShortcuts> g_;
};

}  // namespace

// ---- the desktop's preferences ----

std::function<void()> followDesktopPreferences(fw::app::Application& app, fw::system::System& sys) {
  auto apply = [](fw::app::Application& a, const fw::system::Preferences& p) {
    fw::ui::Preferences ui = a.Preferences();
    ui.reduceMotion = p.reducedMotion;
    ui.highContrast = p.highContrast;
    ui.textScale = static_cast<float>(p.textScale);
    ui.dark = p.dark;
    a.SetPreferences(ui);
  };
  // The listener runs on a bus thread; the lock keeps it from posting to an
  // application that the stop has already let go.
  struct target {
    std::mutex mu;
    fw::app::Application* app;  // guarded by mu; null once stopped
  };
  auto t = std::make_shared<target>();
  t->app = &app;
  // Listening first: a change between the two steps is applied after them.
  fw::system::Remove remove = sys.OnPrefs([t, apply](fw::system::Preferences p) {
    std::scoped_lock lock(t->mu);
    if (t->app) t->app->Post([a = t->app, apply, p] { apply(*a, p); });
  });
  apply(app, sys.Prefs());
  return [t, remove] {
    remove();
    std::scoped_lock lock(t->mu);
    t->app = nullptr;
  };
}

std::function<void(fw::app::Window&)> placeReporter(std::string_view keys,
                                                    std::function<void(const std::string&)> say) {
  std::map<std::string, std::string> last;  // key: its line said last
  for (size_t at = 0; at < keys.size();) {
    size_t end = std::min(keys.find(' ', at), keys.size());
    if (end > at) last.emplace(std::string(keys.substr(at, end - at)), "");
    at = end + 1;
  }
  return [last = std::move(last), say = std::move(say)](fw::app::Window& w) mutable {
    const auto& in = w.Store().Extension<fw::ui::Interaction>();
    const fw::Point at = w.Position();
    for (auto& [key, said] : last) {
      auto r = in.LastRect(key);
      if (!r) continue;
      std::string line =
          fmt::format("rect {} {} {} {} {}", key, std::lround(at.x + r->x),
                      std::lround(at.y + r->y), std::lround(r->w), std::lround(r->h));
      if (line == said) continue;
      said = line;
      say(line);
    }
  };
}

// ---- Desktop ----

Desktop::Desktop(Shell& shell, app::App& a, DesktopOptions o)
    : shell_(shell), app_(a), o_(std::move(o)), clock_(o_.clock ? o_.clock : &base::SystemClock()) {
  inst_ = std::move(o_.instance);
  actions_ = std::make_unique<desktopActions>(*this, shell_, app_,
                                              o_.bridges ? o_.bridges->local : nullptr);
  if (o_.nowPlaying) shell_.AttachNowPlaying(o_.nowPlaying);
  if (!o_.exit) {
    // Not before a fatal report another thread has begun is whole.
    o_.exit = [](int status) { diag::ExitNow(status); };
  }
  forced_ = std::make_shared<forcedExit>();
  forced_->diagEnd = o_.diagEnd;
  forced_->analyticsClose = o_.analyticsClose;
  forced_->forceWait = o_.forceWait;
  forced_->exit = o_.exit;
  forced_->desk = this;
}

Desktop::~Desktop() {
  // First: its thread reaches this Desktop.
  stopSignals_.reset();
  if (fw_ && !loopEnded_) {
    // Run was left while the event loop ran (an exception out of it): no
    // quit armed the guard or quit the application, so a box a task waits
    // in would never answer and the closes below would wait for good. The
    // guard bounds them; the application's quit answers the boxes.
    armGuard();
    fw_->Quit();
  }
  {
    // The quit guard may still fire after Run returned (the program's own
    // closes can hang too); from now on it forces the exit without us.
    std::scoped_lock lock(forced_->mu);
    forced_->desk = nullptr;
  }
  // The tasks of the shell and of this desktop may still ask in a box or
  // post here: they end while both exist. A box they wait for answers once
  // the application quit.
  shell_.closeTasks();
  tasks_.Close();
  offerTimer_.StopAndWait();
  if (stopSystemWatch_) stopSystemWatch_();
  if (stopPrefs_) stopPrefs_();
}

void Desktop::post(std::function<void()> fn) {
  if (auto* a = fwLive_.load()) a->Post(std::move(fn));
}

base::Result<void> Desktop::Run() {
  // The lock comes before the display: a later start hands its command line
  // over and ends without opening one.
  {
    std::scoped_lock lock(instMu_);
    if (!inst_) {
      auto io = o_.instanceOptions;
      io.post = nullptr;  // events wait for their handlers, then go through `post`
      SONAVEL_ASSIGN_OR_RETURN(inst_, fw::instance::Instance::Acquire(std::move(io)));
      if (!inst_) return base::Ok();
    }
  }

  lastGlue_ =
      newLastStationGlue(shell_.Store, shell_.writes(), o_.accountSync, o_.lastStationAfter);
  SONAVEL_ASSIGN_OR_RETURN(fw_, fw::app::Application::Create(o_.appOptions));
  fwLive_.store(fw_.get());
  if (o_.system) stopPrefs_ = followDesktopPreferences(*fw_, *o_.system);
  life_ = fw::lifecycle::NewAppLifecycle(
      *fw_, {.name = "Sonavel", .languages = {"en", "ru", "ko", "zh-Hans"}});
  fw_->SetLanguage(life_->ShownLocale());
  life_->OnLocaleChanged([this] {
    fw_->SetLanguage(life_->ShownLocale());
    if (settingsWin_) settingsWin_->localeChanged();
    fw_->InvalidateAll();
  });
  if (o_.diagStart) o_.diagStart();
  life_->OnAllWindowsClosed([] {});
  life_->OnBeforeQuit([this] { beforeQuit(); });
  life_->OnWillQuit([this] { willQuit(); });
  // A logout's SIGTERM quits as the tray's Quit does, so nothing is lost.
  // It is taken on a thread of its own (instead of SDL's handler, which
  // queues an event for the UI thread): a UI thread that is stuck must not
  // keep the process from ending.
  fw_->onQuitRequested = [this] { RequestQuit(); };
  // So does a lost display (the X server ended, an ssh -X session
  // dropped): the program can no longer be seen, and what the quit saves
  // must not be lost with it. It runs at once, without drawing.
  fw_->onDisplayLost = [this] {
    displayLost_ = true;
    stopSignal();
  };
  if (auto w = fw::app::StopSignals::Watch([this](int) { stopSignal(); })) {
    stopSignals_ = std::move(*w);
  } else {
    fault("signals", "internal", w.error());
  }
  {
    std::scoped_lock lock(instMu_);
    inst_->OnSecondInstance([this](fw::instance::SecondStart s) {
      if (o_.laterStart) o_.laterStart(s.args);
      show();
    });
    inst_->OnOpenLink([this](std::string link) {
      post([this, link = std::move(link)] { shell_.openLink(link); });
    });
  }
  life_->OnActivate([this](bool visible) { onActivate(visible); });
  if (shell_.System) {
    if (o_.system) shell_.System->Attach(*o_.system);
    stopSystemWatch_ =
        shell_.System->Watch([this](playback::SystemEvent ev) { shell_.systemEvent(ev); });
  }
  fw_->Post([this] { ready(); });
  int code = fw_->Run();
  loopEnded_ = true;
  fwLive_.store(nullptr);
  if (stopPrefs_) stopPrefs_();

  // The new start must find the lock free, or it hands its command line to
  // this dying process.
  {
    std::scoped_lock lock(instMu_);
    inst_.reset();
  }
  if (auto r = life_->RelaunchNow(); !r) fault("relaunch", "internal", r.error());
  if (displayLost_) return fw::app::ErrDisplayLost;
  if (code != 0) return base::Errorf("shell: event loop ended with {}", code);
  return base::Ok();
}

void Desktop::ready() {
  base::Error trayErr = base::Error::New("tray: no session bus");
  if (o_.bus) {
    // Before the tray exists there is no dark answer to ask; on Linux the
    // dark-panel drawing is the one used anyway.
    auto drawn = trayIconPNG(trayDark("linux", false), false);
    if (!drawn) fault("tray", "internal", drawn.error());
    std::string icon =
        drawn ? std::move(*drawn)
              : std::string(assets::appicon::Find("app-icon.png").value_or(std::string_view()));
    auto t = fw::tray::NewStatusNotifierTray(
        {.bus = o_.bus, .png = icon, .tooltip = "Sonavel", .post = [this](auto fn) {
           post(std::move(fn));
         }});
    if (t) {
      tray_ = std::move(*t);
      startTrayIcon();
    } else {
      trayErr = t.error();
      fault("tray", "internal", t.error());
    }
  }

  initSettings();
  initShortcuts();
  readyReports();

  panel_ = std::make_unique<ui::Panel>([this] { return shell_.Model(); }, o_.panelCommands);
  ui::Panel& p = *panel_;
  p.ColorMode = [this] {
    if (!shell_.Settings) return 1;
    std::string c = shell_.Settings->Choice("coverColors");
    return c == "off" ? 0 : c == "full" ? 2 : 1;
  };
  p.PanelView = [this] {
    return shell_.Settings && shell_.Settings->Choice("panelView") == "list" ? std::string("list")
                                                                             : std::string("cover");
  };
  p.PullLoad = [this] { return shell_.Settings ? shell_.Settings->PanelPull() : 0.f; };
  p.PullSave = [this](float h) {
    if (shell_.Settings) shell_.Settings->SetPanelPull(h);
  };
  p.CompactList = [this] { return shell_.Settings && shell_.Settings->Bool("compactList"); };
  p.SearchShortcut = [this] { return shortcuts_ ? shortcuts_->Keys("search") : std::string(); };
  p.OnQuit = [this] { RequestQuit(); };
  p.OnClose = [this] { hide(); };
  if (shell_.LAN) p.Offline = [lan = shell_.LAN] { return lan->Offline(); };
  if (shell_.LAN) {
    p.LAN = [lan = shell_.LAN]() -> std::shared_ptr<const app::LANView> {
      auto b = lan->Browser();
      return b ? b->View() : nullptr;
    };
    p.LANCover = [lan = shell_.LAN](const std::string& key) -> std::optional<artwork::Bytes> {
      auto b = lan->Browser();
      if (!b) return std::nullopt;
      auto got = b->Cover(key);
      if (!got || !*got) return std::nullopt;
      return artwork::Bytes(**got);
    };
  }
  p.Feed = [this] { return shell_.discoverFeed(); };
  p.TilePlayed = [this](const std::string& kind, const std::string& key) {
    shell_.discoverTilePlayed(kind, key);
  };
  bindPanelContent(p);
  bindCategories(p);

  panelWindowed_ = windowModeSetting(o_.deviceDir, shell_.Settings.get()) == "window";
  p.Rounded = !panelWindowed_;
  auto w = fw_->CreateWindow(panelWindowOptions(panelWindowed_));
  if (!w) {
    fault("window", "internal", w.error());
    RequestQuit();
    return;
  }
  win_ = *w;
  win_->SetView([this](fw::ui::Ctx& c) { view(c); });
  if (o_.painted) win_->onPainted = o_.painted;
  p.Redraw = [this, id = win_->Id()] {
    if (auto* a = fwLive_.load()) a->Invalidate(id);
  };

  shell_.AttachUI({
      .post = [this](std::function<void()> fn) { post(std::move(fn)); },
      .invalidateAll = [this] { post([this] { fw_->InvalidateAll(); }); },
      .invalidateStatistics =
          [this] {
            post([this] {
              if (settingsWin_) settingsWin_->invalidateStatistics();
            });
          },
      .mainWindow = [this] { return win_ != nullptr; },
      .reveal = [this] { show(); },
      .rebuildMenu = [this] { post([this] { rebuildMenu(); }); },
      .shownLocale = [this] { return life_->ShownLocale(); },
      .focus =
          [this] {
            post([this] {
              if (win_) win_->Focus();
            });
          },
      .dialogs = o_.dialogs,
      .afterImport = [this](bool applied) { afterImport(applied); },
  });

  wireLastContent();
  wirePlugins();
  shell_.readyPodcasts(p);

  // The popup lies past the window manager and above every window. A
  // popup that stays open when another window takes the keyboard (no tray
  // to bring it back, or pinned) steps under that window, and comes up
  // again when it takes the keyboard back; one that closes on blur closes,
  // unless a message box took the keyboard (MessageBoxShown hid it).
  win_->onBlur = [this] {
    panelKeys_ = false;
    if (panelWindowed_) return;
    if (fallbackTookKeyboard()) {
      // The window that held the keyboard went just as the popup came back,
      // and the window manager gave the keyboard to no window: no person
      // moved it away, so the popup takes it again.
      returned_ = false;
      retaking_ = true;
      win_->Focus();
      return;
    }
    returned_ = false;
    if (tray_ && !shell_.panelPinned.load()) {
      if (boxes_ > 0) return;
      if (lent_) {
        // A window it opened took the keyboard: the popup steps aside with
        // its state kept and comes back once that window is hidden.
        shell_.panelOpen.store(false);
        win_->Hide();
        if (o_.panelShown) o_.panelShown(false);
      } else {
        hideOnUI();
      }
    } else {
      lowerWindow(win_->NativeHandle());
    }
  };
  win_->onFocus = [this] {
    panelKeys_ = true;
    retaking_ = false;
  };
  life_->OnResignActive([this] {
    // The program's last window lost the keyboard to the window manager's
    // fallback, not to another program: the popup is taking it back.
    if (retaking_ || fallbackTookKeyboard()) return;
    if (tray_ && win_ && win_->IsVisible() && !panelWindowed_ && !shell_.panelPinned.load()) {
      hideOnUI();
    }
  });
  win_->onCloseRequest = [this] {
    if (quitting_.load()) return true;
    hideOnUI();
    return false;
  };

  loadPanelPos();
  posSaver_ =
      std::make_unique<throttle>(*clock_, 500ms, [this] { post([this] { persistPanelPos(); }); });
  win_->onMove = [this](fw::Point) {
    if (win_->IsVisible() && !quitting_.load()) posSaver_->Poke();
  };

  shell_.startAutomaticUpdateChecks();
  if (o_.systemCheck) shell_.initSystemCheck(o_.systemCheck, o_.systemChecked);

  if (tray_) {
    shell_.SetTray(std::make_shared<trayPort>(
        *tray_, [this] { return life_->ShownLocale(); },
        [this](bool playing) {
          post([this, playing] {
            if (iconAnim_ && !quitting_.load()) iconAnim_->Sync(playing);
          });
        },
        [this](bool paused) {
          post([this, paused] {
            trayPaused_ = paused;
            if (!quitting_.load()) setTrayIcon();
          });
        }));
    rebuildMenu();
    tray_->OnClick([this] { toggle(); });
    showOnUI(false);
  } else {
    explainNoTray(trayErr);
  }
  shell_.initDiscoverFeed();
  shell_.RunPendingLink();
  if (o_.onReady) o_.onReady();
}

void Desktop::readyReports() {
  shell_.readyReports({
      .locale = life_->ShownLocale(),
      .sid = o_.diagSID ? o_.diagSID() : std::string(),
      // The screen list is the UI thread's; the report is opened anywhere.
      .displays =
          [this] {
            std::vector<fw::app::DisplayInfo> out;
            if (auto* a = fwLive_.load()) (void)a->PostAndWait([&] { out = a->Displays(); });
            return out;
          },
      .openReport = o_.openReport ? o_.openReport : [this] { post([this] { OpenReport(); }); },
      .after = [this](
                   base::Duration d,
                   std::function<void()> fn) { offerTimer_ = clock_->AfterFunc(d, std::move(fn)); },
  });
}

void Desktop::wireLastContent() {
  RefreshObservers obs;
  obs.podContent = [this](const playback::Snapshot& p) {
    if (o_.deviceDir.empty()) return;
    if (!lastContent_)
      lastContent_ = std::make_unique<lastContent>(o_.deviceDir / kLastContentFile);
    lastContent_->observe(std::chrono::system_clock::now(), p);
  };
  if (lastGlue_) {
    obs.lastStation = [this](const std::string& id, bool playing) {
      lastGlue_->Observe(id, playing);
    };
  }
  obs.tracker = [this](const playback::Snapshot& p) { shell_.observePlayback(p); };
  // The recents, the last played list and the continue list follow every
  // update, and the cover file follows the playing art.
  if (o_.bridges) o_.bridges->fillObservers(obs);
  if (coverFiles_) obs.coverFile = [c = coverFiles_] { c->Observe(); };
  shell_.SetRefreshObservers(std::move(obs));
  // An episode that leads comes back through the podcasts bridge instead.
  RestoreLastStation(shell_, app_, [this] { return shell_.episodeLeads(); });
}

void Desktop::wirePlugins() {
  if (o_.plugins) {
    PluginEngine& pe = *o_.plugins;
    pe.initPluginEngine({
        .App = fw_.get(),
        .Panel = panel_.get(),
        .InvalidatePanel =
            [this] {
              if (win_) win_->Invalidate();
            },
        .Locale = [this] { return life_->ShownLocale(); },
        .Dark = [this]() -> std::optional<bool> {
          if (!tray_) return std::nullopt;
          return tray_->DarkAppearance();
        },
        .PanelSize = [this]() -> std::optional<fw::Size> {
          if (!win_) return std::nullopt;
          return win_->GetSize();
        },
        .CompactList = [this] { return shell_.Settings && shell_.Settings->Bool("compactList"); },
        .Quitting = [this] { return quitting_.load(); },
        .Post = [this](std::function<void()> fn) { post(std::move(fn)); },
        .FocusApp =
            [this] {
              if (shell_.focusApp) shell_.focusApp();
            },
        .OpenBuiltIn = [this](std::string_view id) { return openBuiltIn(id); },
        .CloseBuiltIn = [this](std::string_view id) { closeBuiltIn(id); },
        .Dialogs = o_.dialogs,
        // A package import asks in a box and posts here: the Desktop's own.
        .StartTask =
            [this](std::string name, std::function<void()> fn) {
              tasks_.Start(std::move(name), std::move(fn));
            },
    });
    if (pe.importAvailable()) {
      actions_ = std::make_unique<desktopSkinActions>(*this, shell_, app_,
                                                      o_.bridges ? o_.bridges->local : nullptr, pe);
    }
    pe.startPlugins();
    pe.wirePanelPlugins(*panel_);
    // The settings window's popular pickers rank as the panel's do.
    if (settingsWin_ && panel_->MatchOptions)
      settingsWin_->view().WithOptionMatcher(panel_->MatchOptions);
  }
  if (o_.extPlugins) wireExtPlugins();
  if (o_.nowPlaying) {
    NowPlaying& np = *o_.nowPlaying;
    panel_->Cover = [&np] { return np.Image(); };
    np.Start(o_.mediaSession);
  }
}

bool Desktop::openBuiltIn(std::string_view windowID) {
  if (windowID == "sonavel.settings") {
    OpenSettings("");
  } else if (windowID == "sonavel.equalizer") {
    OpenEqualizer();
  } else if (windowID == "sonavel.about") {
    OpenAbout();
  } else {
    return false;
  }
  return true;
}

void Desktop::closeBuiltIn(std::string_view windowID) {
  if (!settingsWin_) return;
  fw::app::Window* w = nullptr;
  if (windowID == "sonavel.settings") w = settingsWin_->window();
  if (windowID == "sonavel.equalizer") w = settingsWin_->equalizerWindow();
  if (windowID == "sonavel.about") w = settingsWin_->aboutWindow();
  // Hidden, never destroyed: the next request raises the same window.
  if (w) w->Hide();
}

void Desktop::initShortcuts() {
  auto g = fw::shortcuts::NewX11Shortcuts({.post = [this](auto fn) { post(std::move(fn)); }});
  if (!g) {
    fault("shortcuts", "internal", g.error());
    return;
  }
  ShortcutOps ops{
      .toggle = [this] { shell_.facade().Toggle(); },
      .togglePanel = [this] { toggle(); },
      .openSearch =
          [this] {
            post([this] {
              showOnUI(false);
              if (panel_) panel_->FocusSearch();
              if (win_) win_->Invalidate();
            });
          },
      .stepVolume =
          [this](double d) { shell_.facade().SetVolume(steppedVolume(app_.Model().Volume, d)); },
      .toggleMute = [this] { shell_.facade().ToggleMute(); },
      .step = [this](int d) { shell_.step(d); },
      .random = [this] { shell_.randomStation(); },
      .skipToLive = [this] { shell_.facade().SkipToLive(); },
      .copyTrack = [this] { shell_.copyTrack(); },
      .toggleNotify =
          [this] {
            if (shell_.Prefs) shell_.Prefs->SetNotifyOnTrack(!shell_.Prefs->NotifyOnTrack());
          },
  };
  shortcuts_ = std::make_shared<ShortcutManager>(
      std::make_shared<frameworkRegistrar>(std::move(*g)), shell_.Store, shortcutActions(ops));
  shortcuts_->OnChange = [this] { post([this] { fw_->InvalidateAll(); }); };
  shortcuts_->Start();
  if (shell_.Settings) shell_.Settings->SetShortcuts(shortcuts_);
}

void Desktop::RequestQuit() {
  if (life_) life_->Quit();
}

void Desktop::RelaunchAfterExit(std::vector<std::string> args) {
  if (life_) life_->RelaunchAfterExit(std::move(args));
}

void Desktop::beforeQuit() {
  quitting_.store(true);
  quitting_.notify_all();
  // The writes of the steps below, and the last ones after the loop, must
  // not wait out a library another program locked.
  library::Leaving();
  shell_.stopUpdateChecks();
  if (iconAnim_) iconAnim_->Stop();
  armGuard();
  if (lastGlue_) lastGlue_->Quit();
  if (o_.bridges && o_.bridges->contSync) o_.bridges->contSync->quit();
  shell_.writes().Flush();
  shell_.closeStats();
  if (o_.beforeAppQuit) o_.beforeAppQuit();
  if (o_.extPlugins) o_.extPlugins->quit();
  if (o_.plugins) o_.plugins->closeAnalysis();
  shell_.quitTelemetry();
  app_.Quit();
  if (lastGlue_) lastGlue_->sync([](lastStationSync& p) { p.FlushNow(300ms); });
  if (o_.plugins) o_.plugins->stopPlugins();
  if (o_.nowPlaying) {
    // Not awaited here: closing the media session may wait on the bus. It
    // reaches the remote and the App, so the Desktop waits for it when it
    // goes (after the event loop, inside the quit guard's bound).
    tasks_.Start("shell.nowplayingClose", [np = o_.nowPlaying] { np->Close(); });
  }
  if (o_.afterAppQuit) o_.afterAppQuit();
}

void Desktop::armGuard() {
  std::scoped_lock lock(guardMu_);
  if (stopGuard_) return;
  stopGuard_ =
      armQuitGuard(*clock_, o_.quitGuard, [f = forced_](int status) { forceQuit(f, status); });
}

void Desktop::stopSignal() {
  armGuard();
  RequestQuit();
}

void Desktop::willQuit() {
  // The loop ends right after this listener, so work posted now would be
  // dropped: the tray goes here, on the UI thread.
  if (tray_) tray_->Destroy();
  endDiag("quit");
}

void Desktop::endDiag(std::string_view reason) { forced_->endDiag(reason); }

void Desktop::forcedExit::endDiag(std::string_view reason) {
  std::call_once(diagEnded, [&] {
    if (diagEnd) diagEnd(reason);
  });
}

void Desktop::forceQuit(const std::shared_ptr<forcedExit>& f, int status) {
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    int left = 0;
  };
  auto w = std::make_shared<waiter>();
  std::vector<std::function<void()>> closers;
  if (f->diagEnd) closers.push_back([f] { f->endDiag("forced"); });
  if (f->analyticsClose) closers.push_back(f->analyticsClose);
  w->left = static_cast<int>(closers.size());
  for (auto& c : closers) {
    base::StartTask("shell.forceQuit", [w, c = std::move(c)] {
      c();
      std::scoped_lock lock(w->mu);
      --w->left;
      w->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(w->mu);
    w->cv.wait_for(lock, f->forceWait, [&] { return w->left == 0; });
  }
  // The lock goes first so that a relaunch asked meanwhile becomes the
  // running instance instead of handing its command line to this process.
  {
    std::scoped_lock lock(f->mu);
    if (Desktop* d = f->desk) {
      {
        std::scoped_lock instLock(d->instMu_);
        d->inst_.reset();
      }
      if (d->life_) {
        if (auto r = d->life_->RelaunchNow(); !r) fault("relaunch", "internal", r.error());
      }
    }
  }
  // The exit skips exit's handlers: the desktop tools still at work (the
  // link handler's registration writing into the user's folders) go now,
  // with what they started, rather than finish for a program that is gone.
  base::process::EndRuns();
  f->exit(status);
}

}  // namespace sonavel::shell
