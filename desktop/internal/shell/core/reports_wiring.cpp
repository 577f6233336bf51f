/*
 * Connects the Shell to crash reports and telemetry. NewSessionReports builds the crash-report
 * flow from callbacks that look up the log and the dialogs at each use. readyReports then binds
 * that flow to the running Shell and publishes the playback tracker; until then the playback,
 * sleep and quit operations find a null tracker and report nothing. Favourite, search, setting and
 * account events take another path, through one UsageEvents object made at its first use.
 * Telemetry may be null, and the user's own action, such as a toggle or a search, is still carried
 * out.
 */
#include "shell/core/reports_wiring.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "contracts/flakeid/flakeid.h"
#include "diag/crashes.h"
#include "shell/core/shell.h"
#include "shell/reports/native_dialogs.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;

// The facade limits a sleep timer to a day; the tracker's mark follows it.
constexpr base::Duration kMaxSleepTimer = 86400s;

const base::ErrorId ErrNoDialogs{"shell: no dialogs"};

}  // namespace

std::shared_ptr<CrashReports> NewSessionReports(
    DiagSessionPort session, std::filesystem::path sentPath,
    std::function<std::shared_ptr<framework::dialogs::Dialogs>()> dialogs) {
  CrashReportsConfig cfg;
  // Copied out because two callbacks need it. Each asks for the log when it runs, so a log opened
  // after this call is still found.
  auto logOf = session.Log;
  cfg.Crashes = [logOf]() -> std::optional<diag::Crashes> {
    std::shared_ptr<diag::Log> log = logOf ? logOf() : nullptr;
    // A log in memory only has no crash folder.
    if (!log || log->Dir().empty()) return std::nullopt;
    return diag::Crashes(log->Dir(), &log->LogClock());
  };
  cfg.Events = [logOf](std::string_view sid) -> diag::LoggedEvents {
    std::shared_ptr<diag::Log> log = logOf ? logOf() : nullptr;
    if (!log) return {};
    return log->ReportEvents(sid);
  };
  cfg.App = std::move(session.App);
  cfg.System = std::move(session.System);
  cfg.Sent = std::make_shared<FileSentStore>(std::move(sentPath));
  cfg.Dialog = [dialogs](const CrashDialogSpec& spec) {
    std::shared_ptr<framework::dialogs::Dialogs> d = dialogs ? dialogs() : nullptr;
    // The error goes through crashDialogAnswer, so a missing dialog gives the caller an answer
    // like that of a real box.
    if (!d) return crashDialogAnswer(spec, std::unexpected(base::Error(ErrNoDialogs)));
    return nativeCrashDialog(*d, spec);
  };
  cfg.SaveDialog = [dialogs](std::string_view name) -> base::Result<SaveChoice> {
    std::shared_ptr<framework::dialogs::Dialogs> d = dialogs ? dialogs() : nullptr;
    if (!d) return std::unexpected(base::Error(ErrNoSaveDialog));
    return nativeSaveDialog(*d, name);
  };
  cfg.WriteFile = writeOwnerOnly;
  cfg.OpenURL = [](std::string_view address) { openMailTo(std::string(address)); };
  cfg.Emit = std::move(session.Emit);
  return std::make_shared<CrashReports>(std::move(cfg));
}

// ---- the ready step ----

void Shell::readyReports(ReportsReady r) {
  // Both are needed, since the offer reads and writes its switch through Settings. Without either
  // one the tracker below is still made.
  if (Reports && Settings) {
    Reports->BindPreview(std::move(r.openReport));
    Reports->BindSession(r.locale, r.sid);
    std::function<std::vector<diag::DisplayInfo>()> displays;
    if (r.displays) {
      displays = [list = std::move(r.displays)] { return reportDisplays(list()); };
    }
    Reports->BindEnvironment(std::move(displays), [this] {
      app::PopularLocaleInfo p = app_.PopularLocaleInfo();
      return CrashReports::PopularLocale{p.Country, p.CountrySource, p.Language, p.LanguageSource};
    });
    // The two callbacks share ownership, so the controller lives as long as the reports hold them.
    std::shared_ptr<SettingsController> settings = Settings;
    Reports->BindOffer([settings] { return settings->Bool("crashReportOffer"); },
                       [settings](bool on) { settings->SetBool("crashReportOffer", on); });
    if (r.after) {
      // The offer reaches the reports, which go with this Shell: it is one
      // of the Shell's own tasks, so the quit waits for it (its box ends with
      // the windows) before they go.
      Reports->ScheduleOffer([this, after = r.after](base::Duration d, std::function<void()> fn) {
        // The timer's callback only starts the task; the offer, which may wait at its box, does
        // not hold up the timer.
        after(d, [this, fn = std::move(fn)] { tasks_.Start("shell.crashOffer", fn); });
      });
    }
  }
  // Stored even without Telemetry. From here on the operations below find a tracker.
  tracker_.store(std::make_shared<PlaybackTracker>(
      Telemetry, [this](std::string_view id) { return currentStationInfo(id); }, *clock_));
  if (Telemetry) Telemetry->AppOpened();
}

// ---- playback telemetry ----

void Shell::observePlayback(const playback::Snapshot& s) {
  if (!Telemetry) return;
  if (std::shared_ptr<PlaybackTracker> t = tracker_.load()) t->Observe(s);
}

void Shell::trackChanged(const metadata::Track& track) {
  if (std::shared_ptr<PlaybackTracker> t = tracker_.load()) t->Track(track);
}

// The tracker needs the mark to tell a timer's stop from another one: after 30 min is set, a stop
// at 1799 s is reported as "sleep_timer". A d of 30 h reaches the facade as it is, but the mark is
// set at 24 h.
void Shell::SetSleepTimer(base::Duration d) {
  facade().SetSleepTimer(d);
  if (std::shared_ptr<PlaybackTracker> t = tracker_.load())
    t->ArmSleep(std::min(d, kMaxSleepTimer));
}

void Shell::systemEvent(playback::SystemEvent ev) {
  switch (ev) {
    case playback::SystemEvent::kSystemSleep:
      // Only a hint: nothing is stopped here. A stream that stops 20 s later is reported with the
      // reason "system".
      if (std::shared_ptr<PlaybackTracker> t = tracker_.load()) t->Hint("system");
      break;
    case playback::SystemEvent::kNetworkUp:
    case playback::SystemEvent::kNetworkChanged:
      if (logos) logos->Retry();
      Changed();
      break;
    default:
      break;
  }
}

// Reports the running playback as stopped with "app_quit"; the idle snapshot that follows then
// adds no second stop.
void Shell::quitTelemetry() {
  if (std::shared_ptr<PlaybackTracker> t = tracker_.load()) t->Quit();
}

// The current station gives full details. Another valid "cs" ID, such as "cs_2c", gives an empty
// StationInfo, which counts as custom; a catalog ID that is not current gives nullopt.
std::optional<StationInfo> Shell::currentStationInfo(std::string_view id) {
  app::Model m = app_.Model();
  if (m.Current && m.Current->ID == id) return stationInfoFor(*m.Current);
  if (contracts::flakeid::Valid("cs", id)) return StationInfo{};
  return std::nullopt;
}

std::optional<StationInfo> Shell::stationInfoByID(std::string_view id) {
  return usage().stationInfoByID(id);
}

// ---- usage events ----

UsageEvents& Shell::usage() {
  std::call_once(usageOnce_, [this] {
    // A copy taken at the first use: ports set in Usage after that are not seen. The three model
    // ports are always replaced by the App's own lookups.
    UsagePorts p = Usage;
    p.modelStation = [this](std::string_view id) { return app_.FullStation(std::string(id)); };
    p.modelIsFavorite = [this](std::string_view id) {
      return app_.Model().IsFavorite(std::string(id));
    };
    p.modelSearch = [this](const base::Context& ctx, std::string_view q) -> base::Result<int64_t> {
      SONAVEL_ASSIGN_OR_RETURN(auto rows, app_.SearchStations(ctx, {.Text = std::string(q)}));
      return static_cast<int64_t>(rows.size());
    };
    usage_ = std::make_unique<UsageEvents>(Telemetry, std::move(p), *clock_);
  });
  return *usage_;
}

void Shell::settingChanged(const std::string& name) { usage().settingChanged(name); }
void Shell::applyConsent(bool on) { usage().applyConsent(on); }

void Shell::AccountEvent(int kind, std::string_view accountID, std::string_view code,
                         bool restored) {
  usage().AccountEvent(kind, accountID, code, restored);
}

bool Shell::favoriteNow(const std::string& id) { return usage().favoriteNow(id); }

void Shell::favoriteChanged(const std::string& id, bool added) {
  usage().favoriteChanged(id, added);
}

void Shell::favoriteToggled(const std::string& id, bool before) {
  usage().favoriteToggled(id, before);
}

void Shell::searchPerformed(const std::string& query) {
  // Held through the count, so a second search waits for the first and its report comes after it.
  std::scoped_lock lock(searchMu_);
  usage().searchPerformed(query);
}

void Shell::toggleFavoriteReported(const std::string& id) {
  // Must be read before the toggle, to be compared afterwards. From false, a toggle that works
  // reports "favorite true"; one refused by a closed store reports only the feature.
  const bool before = Telemetry && favoriteNow(id);
  facade().ToggleFavorite(id);
  if (!Telemetry) return;
  Telemetry->FeatureUsed("favorites");
  favoriteToggled(id, before);
}

void Shell::recordSearchReported(const std::string& query) {
  facade().RecordSearch(query);
  if (!Telemetry) return;
  Telemetry->FeatureUsed("search");
  // Counting may take up to 3 s: never on the UI thread.
  tasks_.Start("shell.searchReport", [this, query] { searchPerformed(query); });
}

// Fills only empty hooks, so a caller's own stay. The added ones capture this Shell and must not
// run after it is gone.
void Shell::bindUsageHooks(SettingsHooks& h) {
  if (!h.Analytics) h.Analytics = [this](bool on) { applyConsent(on); };
  if (!h.SettingChanged) h.SettingChanged = [this](const std::string& n) { settingChanged(n); };
}

}  // namespace sonavel::shell
