/*
 * Fills the shell's ports from whichever parts start-up hands over, and builds the station sharing
 * object from its own ports. The steps are ordered: the statistics hook needs the collector, and
 * the login migration needs the store set before it.
 */
#include "shell_wiring.h"

#include <utility>

#include "diag/builders.h"
#include "diag/event.h"
#include "shell/core/fault.h"
#include "shell/core/reports_wiring.h"
#include "shell/core/settings.h"
#include "shell/content/station_logins.h"
#include "shell/library_store.h"
#include "stats/collector.h"
#include "system_facts.h"

namespace sonavel::startup {

void wireShellPorts(shell::Shell& s, const shellPorts& p) {
  if (p.Lib) {
    s.Store = shell::NewLibraryStore(p.Lib);
    // When no collector can be made, Stats keeps its earlier value and the start goes on.
    if (auto c = stats::Collector::New(p.Lib->StatsDB())) {
      s.Stats = std::shared_ptr<stats::Collector>(std::move(*c));
    }
  }
  if (s.Stats && p.Pipe) {
    // The hook shares ownership of the collector, and is in place before StartStats.
    p.Pipe->OnReadBytes = [c = s.Stats](uint64_t, size_t n) {
      c->RecordBytes(static_cast<int64_t>(n));
    };
    s.StartStats();
  }
  // Logins of custom stations whose identifiers changed move along.
  if (p.Lib) {
    auto* ids = dynamic_cast<shell::StationIDMapSource*>(s.Store.get());
    // A failed migration is only reported as a fault; the start goes on.
    if (auto r = shell::MigrateStationSecrets(ids, p.Secrets); !r) {
      shell::fault("station.secret", "internal", r.error());
    }
  }
  if (p.Coordinator) {
    p.Coordinator->SetCredentials(std::make_shared<shell::stationCredentials>(p.Secrets));
    s.SetPauseDeadline = [c = p.Coordinator](base::Duration d) { c->SetPauseDeadline(d); };
  }
  s.Version = p.Version;
  if (p.Log) {
    // An unknown folder gives an empty path: joined as it is, it would yield the relative
    // "sent-reports.json" in the working directory.
    s.Reports = shell::NewSessionReports(
        {.Log = [log = p.Log] { return log; },
         .App = appFacts(p.Version),
         .System = systemFacts(p.Locale),
         .Emit = [log = p.Log](diag::Event e) { log->Emit(std::move(e)); }},
        p.ProgCfg.empty() ? std::filesystem::path() : p.ProgCfg / "sent-reports.json", p.Dialogs);
  }
}

std::shared_ptr<shell::stationSharing> newStationSharing(sharingPorts p) {
  return std::make_shared<shell::stationSharing>(
      shell::stationSharingConfig{.cacheDir = std::move(p.CacheDir),
                                  .post = std::move(p.Post),
                                  .copyText = shell::copyTextVia(std::move(p.Clipboard)),
                                  .notice = shell::shareNoticeVia(std::move(p.Notifier)),
                                  .locale = std::move(p.Locale)});
}

}  // namespace sonavel::startup
