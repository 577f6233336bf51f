#include "shell/core/shell.h"

#include <cctype>

#include "app/fetcher.h"
#include "base/process/process.h"
#include "diag/task.h"
#include "platform/outputsettings/outputsettings.h"
#include "shell/core/fault.h"
#include "shell/core/position_tick.h"
#include "shell/core/stats_worker.h"
#include "shell/core/transfer.h"
#include "versioncheck/versioncheck.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using playback::State;

constexpr base::Duration kRefreshPeriod = 100ms;
constexpr base::Duration kMenuPeriod = 1s;
constexpr base::Duration kFirstUpdateTick = 30s;
constexpr base::Duration kUpdateTick = 6h;

// One import question on screen at a time, process-wide.
std::atomic<bool> importConfirming{false};

bool beginsRu(std::string_view tag) {
  return tag.size() >= 2 && std::tolower(static_cast<unsigned char>(tag[0])) == 'r' &&
         std::tolower(static_cast<unsigned char>(tag[1])) == 'u';
}

class platformOutputOpener final : public OutputOpener {
 public:
  bool Available() override { return opener_.Available(); }
  base::Result<void> Open() override { return opener_.Open(); }

 private:
  platform::outputsettings::Opener opener_{platform::outputsettings::SystemEnv(),
                                           platform::outputsettings::StartProcess};
};

}  // namespace

std::shared_ptr<OutputOpener> defaultOutputOpener() {
  return std::make_shared<platformOutputOpener>();
}

Option WithCommands(std::shared_ptr<CommandFacade> facade) {
  return [facade = std::move(facade)](Shell& s) mutable { s.cmds_ = std::move(facade); };
}

Option WithClock(base::Clock& clock) {
  return [&clock](Shell& s) { s.clock_ = &clock; };
}

Option WithLogos(artwork::LogosConfig config) {
  return [config = std::move(config)](Shell& s) mutable { s.logosConfig = std::move(config); };
}

Shell::Shell(app::App& a, std::unique_ptr<writeQueue> writes)
    : app_(a), writes_(std::move(writes)) {}

std::unique_ptr<Shell> New(app::App& a, std::vector<Option> opts) {
  std::unique_ptr<Shell> s(new Shell(a, newWriteQueue()));
  for (Option& o : opts) {
    if (o) o(*s);
  }
  s->legacy_ = legacyFacade(a);
  if (s->cmds_) s->cmds_ = std::make_shared<switchFacade>(s->cmds_, s->legacy_);
  Shell* raw = s.get();
  s->refresh_ = std::make_unique<throttle>(*s->clock_, kRefreshPeriod,
                                           [raw] { raw->post([raw] { raw->update(); }); });
  s->menuRefresh_ = std::make_unique<throttle>(*s->clock_, kMenuPeriod, [raw] {
    auto ui = raw->ui();
    if (ui && ui->rebuildMenu) raw->post(ui->rebuildMenu);
  });
  if (s->podStart_) s->podStart_();
  artwork::LogosConfig logos = std::move(s->logosConfig);
  // A logo that arrives redraws the rows that show it.
  logos.Notify = [raw] { raw->Changed(); };
  s->logos = std::make_shared<artwork::Logos>(std::move(logos));
  s->Prefs = std::make_shared<shell::Prefs>();
  s->remote_ = std::make_shared<facadeRemote>(s->cmds_ ? s->cmds_ : s->legacy_, a);
  a.SetFileDialogs(std::make_shared<NativeDialogs>(
      [raw] {
        auto ui = raw->ui();
        return ui ? ui->dialogs : nullptr;
      },
      [raw] { return raw->localeTag(); }));
  a.SetFetcher(app::NewHTTPFetcher());
  a.SetImportChanged([raw] { raw->Changed(); });
  s->OnImport = [raw](const std::string& url) { raw->importFromLink(url); };
  return s;
}

Shell::~Shell() {
  // The Shell's own tasks reach all of it (an import still adds its
  // stations to the App and queues their writes): they end first.
  closeTasks();
  // A catalog step of the media keys selects through the App: it ends here,
  // whoever still holds the remote.
  if (remote_) remote_->closeTasks();
  // A system check under way hands its findings to the App and pokes the
  // refresh: it ends before either goes.
  checker_.reset();
  // The podcast tasks and the player's episode hooks reach this Shell; none
  // starts from here on, and those under way end first.
  if (podClose_) podClose_();
  // Queued writes still run, and a job may end with a change notice: the
  // queue's task ends before anything the notice reaches goes.
  writes_->CloseAndWait();
  app_.SetImportChanged({});
  app_.SetFileDialogs(nullptr);
  updatesStopped_.store(true);
  updateTimer_.StopAndWait();
  // It pokes the refresh throttle, which goes below.
  sleepTick_.StopAndWait();
  if (stopSelfUpdate_) stopSelfUpdate_();
  // The position tick pokes the refresh throttle: it stops first.
  observers_ = {};
  refresh_.reset();
  menuRefresh_.reset();
}

void Shell::closeTasks() {
  // A backoff's redraw is a change notice, as the art loads' own are: none
  // reaches this Shell from here on, whichever step of its end comes next.
  if (podArtClose_) podArtClose_();
  tasks_.Close();
}

// ---- attach points ----

void Shell::AttachUI(UI ui) { ui_.store(std::make_shared<const UI>(std::move(ui))); }
void Shell::SetRefreshObservers(RefreshObservers o) {
  // The position display moves between change notices: while the panel
  // shows a file, an episode or a LAN track playing, the shell's own tick
  // refreshes it again (a caller's tick takes its place).
  if (!o.positionTick) {
    auto tick = std::make_shared<positionTick>(
        positionTickConfig{.poke = [this] { refresh_->Poke(); }, .clock = clock_});
    o.positionTick = [tick](bool open, const playback::Snapshot& s) { tick->observe(open, s); };
  }
  observers_ = std::move(o);
}
void Shell::SetTray(std::shared_ptr<TrayPort> tray) { tray_ = std::move(tray); }
void Shell::SetEqualizer(std::shared_ptr<EqualizerPort> eq) { eq_ = std::move(eq); }
void Shell::AttachNowPlaying(std::shared_ptr<NowPlayingPort> np) { np_.store(std::move(np)); }
void Shell::SetEnrich(std::function<void(app::Model&)> enrich) { enrich_ = std::move(enrich); }

void Shell::post(std::function<void()> fn) {
  auto u = ui();
  if (u && u->post) u->post(std::move(fn));
}

void Shell::invalidateAll() {
  auto u = ui();
  if (u && u->invalidateAll) u->invalidateAll();
}

void Shell::statisticsChanged() {
  auto u = ui();
  if (u && u->invalidateStatistics) {
    u->invalidateStatistics();
  } else {
    invalidateAll();
  }
}

// ---- change notice and refresh ----

void Shell::Changed() {
  refresh_->Poke();
  if (std::shared_ptr<NowPlayingPort> np = np_.load()) np->Wake();
  // What plays may have changed: the statistics worker pauses its sampling
  // while nothing plays and learns of a start from here.
  if (statsWorker* w = statsWake_.load(std::memory_order_acquire)) w->Wake();
}

app::Model Shell::Model() {
  app::Model m = app_.Model();
  if (enrich_) enrich_(m);
  return m;
}

void Shell::update() {
  invalidateAll();
  auto snapshot = [this] { return app_.PlaybackModel().Playback; };
  const RefreshObservers& o = observers_;
  if (o.positionTick) o.positionTick(panelOpen.load(), snapshot());
  if (o.recents) o.recents(snapshot());
  if (o.lastPlayed) o.lastPlayed(snapshot());
  if (o.podContent) o.podContent(snapshot());
  if (o.lastStation) {
    playback::Snapshot p = snapshot();
    o.lastStation(p.StationID, p.State == State::kPlaying && !p.Local);
  }
  if (o.contSync) o.contSync(snapshot());
  if (o.coverFile) o.coverFile();
  if (o.tracker) o.tracker(snapshot());
  if (tray_) {
    app::Model m = Model();
    tray_->SetTooltip(m);
    bool paused = m.Playback.State == State::kPaused;
    bool iconChanged = paused != trayPaused_;
    trayPaused_ = paused;
    tray_->Animate(m.Playback.State == State::kPlaying);
    if (iconChanged) tray_->SetIcon(trayPaused_);
    menuRefresh_->Poke();
    armSleepTick(m.Playback.SleepIn);
  }
  if (eq_) {
    app::Model m = app_.Model();
    eq_->SyncLocal(m);
    if (m.Playback.StationID != lastStation_) {
      lastStation_ = m.Playback.StationID;
      eq_->StationChanged(lastStation_);
    }
  }
}

// The tray labels the sleep timer with the minutes left, rounded up. A
// paused station sends no change notice for minutes on end, so the label
// would stand still: one refresh follows the moment the count drops, and
// that refresh arms the next.
void Shell::armSleepTick(base::Duration left) {
  if (left <= base::Duration::zero()) return;
  const base::Duration wait =
      left - (std::chrono::ceil<std::chrono::minutes>(left) - std::chrono::minutes(1));
  const base::MonoTime now = clock_->Monotonic();
  // One pending that comes first is enough; a timer set again for less
  // time than before needs an earlier one.
  if (sleepTickAt_ > now && sleepTickAt_ <= now + wait) return;
  sleepTick_.Stop();
  sleepTickAt_ = now + wait;
  sleepTick_ = clock_->AfterFunc(wait, [this] { refresh_->Poke(); });
}

// ---- commands ----

CommandFacade& Shell::facade() { return cmds_ ? *cmds_ : *legacy_; }

void Shell::ToggleAt(uint64_t gen) { toggleAt(facade(), gen); }

// ---- deep links ----

void Shell::openLink(std::string_view text) {
  auto link = ParseLink(text);
  if (!link) {
    fault("deeplink", "invalidInput", {});
    return;
  }
  auto u = ui();
  if (u && u->mainWindow && u->mainWindow()) {
    runLink(*link);
  } else {
    pendingLink_ = *std::move(link);
  }
}

void Shell::RunPendingLink() {
  if (!pendingLink_) return;
  Link link = *std::move(pendingLink_);
  pendingLink_.reset();
  runLink(link);
}

void Shell::runLink(const Link& link) {
  if (link.Kind == Link::kImport) {
    confirmImport(link.URL);
    return;
  }
  if (link.Kind != Link::kStation) return;
  playback::Snapshot p = app_.Model().Playback;
  // Select of the current, active station would toggle it. The station
  // start-up prepared paused has never played: its link plays it (Select
  // resumes it).
  bool active = p.StationID == link.ID && p.State != State::kIdle && p.State != State::kFailed &&
                !app_.IsRestored(p);
  if (!active) facade().Select(link.ID);
  auto u = ui();
  if (u && u->reveal) u->reveal();
}

void Shell::confirmImport(const std::string& url) {
  if (!OnImport) {
    fault("deeplink", "internal", {});
    return;
  }
  auto shown = importDetail(url);
  if (!shown) {
    fault("deeplink", "invalidInput", {});
    return;
  }
  if (importConfirming.exchange(true)) {
    fault("deeplink", "canceled", {});
    return;
  }
  auto u = ui();
  bool ru = u && u->shownLocale && beginsRu(u->shownLocale());
  framework::dialogs::MessageBox box{
      .type = framework::dialogs::MessageType::kQuestion,
      .message =
          ru ? "Импортировать библиотеку с этого адреса?" : "Import a library from this address?",
      .detail = *shown,
      .buttons = {ru ? "Отмена" : "Cancel", ru ? "Импортировать" : "Import"}};
  tasks_.Start("shell.importConfirm", [this, u, box = std::move(box), url] {
    bool yes = false;
    if (u && u->dialogs) {
      auto chosen = u->dialogs->Message(box);
      yes = chosen && *chosen == 1;
    }
    // The question is answered: the next link may ask again, even before
    // the import below has run.
    importConfirming.store(false);
    if (yes) {
      post([this, url] {
        if (OnImport) OnImport(url);
      });
    }
  });
}

void Shell::importFromLink(const std::string& url) {
  auto u = ui();
  std::string locale = localeTag();
  tasks_.Start("shell.importFromLink", [this, u, url, locale] {
    appTransfer t(app_);
    nativePrompter p([u] { return u ? u->dialogs : nullptr; });
    bool applied = runImportFlow(t, p, locale, app_.BeginImportURL(url));
    if (applied && ReloadImported) ReloadImported();
    if (u && u->post && u->afterImport) {
      u->post([u, applied] { u->afterImport(applied); });
    } else {
      Changed();
    }
  });
}

// ---- system ----

bool Shell::OutputSettingsAvailable() {
  std::call_once(outputOnce_, [this] {
    if (!outputOpener) outputOpener = defaultOutputOpener();
    outputOK_ = outputOpener->Available();
  });
  return outputOK_;
}

void Shell::OpenOutputSettings() {
  if (!OutputSettingsAvailable()) return;
  diag::StartTask("outputsettings.open", [opener = outputOpener] {
    if (auto r = opener->Open(); !r) fault("outputsettings", "internal", r.error());
  });
}

void Shell::initSystemCheck(SystemCheck check, std::function<void()> checked) {
  checker_ = std::make_unique<systemChecker>(
      std::move(check),
      [this, checked = std::move(checked)](std::vector<app::SystemFinding> f) {
        app_.SetSystemFindings(std::move(f));
        if (checked) checked();
      },
      [this] { Changed(); });
  checker_->CheckSystem();
}

void Shell::CheckSystem() {
  if (checker_) checker_->CheckSystem();
}

std::vector<ui::SystemHint> Shell::SystemHints(std::string_view component) {
  std::call_once(releaseOnce_, [this] { osRelease_ = platform::linux::ReadOSRelease(); });
  return systemHints("linux", component, osRelease_);
}

std::pair<std::string, std::string> Shell::ControlNowPlaying() {
  std::shared_ptr<NowPlayingPort> np = np_.load();
  if (!np) return {};
  auto [track, ok] = np->Current();
  if (!ok) return {};
  return {track.Title, track.Artist};
}

// ---- updates ----

bool Shell::selfUpdateActive() { return SelfUpdate && SelfUpdate->Enabled(); }

void Shell::startAutomaticUpdateChecks() {
  if (selfUpdateActive()) {
    stopSelfUpdate_ = SelfUpdate->OnChange([this] { post([this] { invalidateAll(); }); });
    return;
  }
  if (!UpdateCheck) return;
  updatesStopped_.store(false);
  armUpdateTick(kFirstUpdateTick);
}

void Shell::armUpdateTick(base::Duration d) {
  updateTimer_ = clock_->AfterFunc(d, [this] { post([this] { updateTick(); }); });
}

void Shell::updateTick() {
  if (updatesStopped_.load()) return;
  if (Settings && Settings->Bool("autoUpdate")) checkForUpdates(false);
  armUpdateTick(kUpdateTick);
}

void Shell::stopUpdateChecks() {
  updatesStopped_.store(true);
  updateTimer_.Stop();
  {
    std::scoped_lock lock(updChk_.mu);
    updateShown_.Stop();
  }
  if (stopSelfUpdate_) {
    stopSelfUpdate_();
    stopSelfUpdate_ = nullptr;
  }
}

void Shell::CheckForUpdates() { checkForUpdates(true); }

void Shell::checkForUpdates(bool asked) {
  if (selfUpdateActive()) {
    if (focusApp) {
      focusApp();
    } else if (auto u = ui(); u && u->focus) {
      u->focus();
    }
    SelfUpdate->Check();
    return;
  }
  if (!UpdateCheck) return;
  {
    std::scoped_lock lock(updChk_.mu);
    if (updChk_.state == UpdateState::kChecking) return;
    updChk_.state = UpdateState::kChecking;
  }
  Changed();
  // The windows that show the check draw it now, not at the next refresh.
  post([this] { invalidateAll(); });
  const base::MonoTime began = clock_->Monotonic();
  tasks_.Start("updatecheck", [this, began, asked] {
    updateOutcome o = runUpdateCheck(UpdateCheck, Version, *clock_);
    auto publish = [this, o] {
      {
        std::scoped_lock lock(updChk_.mu);
        updChk_.state = o.State;
        updChk_.latest = o.Latest;
        updChk_.url = o.URL;
      }
      post([this] { invalidateAll(); });
    };
    const base::Duration left =
        asked ? kCheckingShown - (clock_->Monotonic() - began) : base::Duration::zero();
    {
      std::scoped_lock lock(updChk_.mu);
      if (left > base::Duration::zero() && !updatesStopped_.load()) {
        updateShown_ = clock_->AfterFunc(left, publish);
        return;
      }
    }
    publish();
  });
}

UpdateStatus Shell::updateStatus() {
  if (selfUpdateActive()) {
    std::string v = SelfUpdate->AvailableVersion();
    return {.Enabled = true,
            .State = v.empty() ? UpdateState::kNone : UpdateState::kAvailable,
            .Latest = v,
            .Managed = true};
  }
  if (!UpdateCheck) return {};
  std::scoped_lock lock(updChk_.mu);
  return {.Enabled = true, .State = updChk_.state, .Latest = updChk_.latest, .Managed = false};
}

bool Shell::UpdateCheckAvailable() { return UpdateCheck || selfUpdateActive(); }

bool Shell::UpdateWindowOwned() { return selfUpdateActive(); }

void Shell::applyAutoUpdate(bool on) {
  if (selfUpdateActive() && SelfUpdate->AutomaticChecks() != on) {
    SelfUpdate->SetAutomaticChecks(on);
  }
}

void Shell::fillUpdater(SettingsModel& m) {
  m.Update = updateStatus();
  if (selfUpdateActive()) m.Bools["autoDownload"] = SelfUpdate->AutomaticDownloads();
}

void Shell::setAutoDownload(bool on) {
  if (!selfUpdateActive()) return;
  SelfUpdate->SetAutomaticDownloads(on);
  invalidateAll();
}

void Shell::OpenUpdateDownload() {
  if (selfUpdateActive()) return;
  std::string url;
  {
    std::scoped_lock lock(updChk_.mu);
    if (updChk_.state != UpdateState::kAvailable) return;
    url = updChk_.url;
  }
  if (!versioncheck::ValidDownloadURL(url)) {
    url = siteBase() + (beginsRu(localeTag()) ? "ru/download" : "en/download");
  }
  openAddress(url);
}

// ---- about links ----

std::string Shell::localeTag() {
  if (locale) return locale();
  if (auto u = ui(); u && u->shownLocale) return u->shownLocale();
  return "";
}

void Shell::OpenAboutLink(std::string_view name) {
  auto url = aboutLinkURL(name, localeTag());
  if (!url) return;
  openAddress(*url);
}

void Shell::openAddress(const std::string& url) {
  if (openURL) {
    openURL(url);
    return;
  }
  // Waited for in a task of its own: where no browser took the address the
  // person is told so and can copy it, instead of a click that does nothing.
  tasks_.Start("shell.openLink", [this, url, locale = localeTag()] {
    auto child = base::process::Child::Start({.argv = {"xdg-open", url}});
    if (!child) {
      fault("openlink", "internal", child.error());
      offerAddress(locale, url);
      return;
    }
    // xdg-open may stay while the browser it started runs: the Shell's end
    // does not wait for it (its own task reaps it then).
    while (!tasks_.Ctx().Done()) {
      auto st = child->WaitFor(std::chrono::milliseconds(250));
      if (!st) return;
      if (!*st) continue;
      if (!(*st)->Success()) offerAddress(locale, url);
      return;
    }
    auto owned = std::make_shared<base::process::Child>(*std::move(child));
    diag::StartTask("shell.openLinkWait", [owned] { (void)owned->Wait(); });
  });
}

void openMailTo(const std::string& address) {
  auto child = base::process::Child::Start({.argv = {"xdg-open", address}});
  if (!child) {
    fault("openmail", "internal", child.error());
    return;
  }
  auto owned = std::make_shared<base::process::Child>(*std::move(child));
  diag::StartTask("shell.openMailWait", [owned] { (void)owned->Wait(); });
}

bool mailOpened(const std::string& address) {
  auto child = base::process::Child::Start({.argv = {"xdg-open", address}});
  if (!child) {
    fault("openmail", "internal", child.error());
    return false;
  }
  auto st = child->Wait();
  return st && st->Success();
}

bool SetPanelPinned(Shell& s, bool on) {
  if (s.panelPinned.exchange(on) == on) return false;
  s.Changed();
  return true;
}

}  // namespace sonavel::shell
