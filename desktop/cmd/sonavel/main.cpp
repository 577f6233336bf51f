// The desktop program. Until every start-up step exists, it runs the steps
// that do, in start-up order, reports what each found, and says plainly on
// standard error which steps are not built yet. It does not pretend to be a
// finished player: with steps missing it says so in words a user follows and
// exits with status 69 (EX_UNAVAILABLE), which `make run` recognises as this
// planned stop rather than a failure.
#include <fmt/format.h>
#include <sysexits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalog/folder.h"
#include "catalog/reader.h"
#include "diag/builders.h"
#include "diag/fatal.h"
#include "diag/log.h"
#include "library/partition.h"
#include "library/store.h"
#include "netgate/netgate.h"
#include "platform/linux/locale.h"
#include "ui/plugin_strings.h"

namespace {

using sonavel::base::Result;

void Say(std::string_view step, std::string_view what) {
  std::fprintf(stderr, "sonavel: %.*s: %.*s\n", static_cast<int>(step.size()), step.data(),
               static_cast<int>(what.size()), what.data());
}

void NotBuilt(std::string_view step) { Say(step, "not built yet"); }
// Built and tested as a library, but only program start-up can wire it to
// what it needs (output device, library, catalog), and that is not built.
void NotStarted(std::string_view step) { Say(step, "built, not started until start-up is"); }

Result<size_t> LoadCatalog() {
  SONAVEL_ASSIGN_OR_RETURN(auto folder, sonavel::catalog::DefaultFolder());
  sonavel::catalog::Store store = sonavel::catalog::NewStore(folder);
  SONAVEL_RETURN_IF_ERROR(store.EnsureSeed());
  SONAVEL_ASSIGN_OR_RETURN(auto cat, store.OpenActive());
  SONAVEL_ASSIGN_OR_RETURN(auto stations, cat->Stations());
  Say("station catalog", fmt::format("revision {}, {} stations", cat->Revision(), stations.size()));
  return stations.size();
}

Result<void> OpenLibrary() {
  SONAVEL_ASSIGN_OR_RETURN(auto dir, sonavel::library::DefaultPartitionsDir());
  SONAVEL_ASSIGN_OR_RETURN(auto store, sonavel::library::OpenGuestPartition(dir));
  Say("library store",
      fmt::format("guest partition open, {} favorites", store->Favorites().size()));
  sonavel::base::Ignore(store->Close());
  return sonavel::base::Ok();
}

}  // namespace

int main() {
  sonavel::netgate::InstallDefault();
  Say("network gate", "installed on the HTTP transport");
  NotBuilt("LAN policy");

  std::shared_ptr<sonavel::diag::Log> log = sonavel::diag::Log::Open({}, {});
  sonavel::diag::SetDefault(log);
  sonavel::diag::InstallCrashHandlers();
  Say("diagnostic log and crash handling",
      log->Dir().empty() ? std::string("in memory only") : "writing to " + log->Dir().string());

  NotBuilt("version gate");

  if (Result<size_t> n = LoadCatalog(); !n) Say("station catalog", n.error().Text());
  NotStarted("playback pipeline and coordinator");
  NotStarted("application model");
  // Plugin rows show their dates in the user's time locale.
  sonavel::ui::PluginDateFormat = [](std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    return sonavel::platform::linux::FormatDate(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(t), int(local.tm_gmtoff));
  };
  if (Result<void> r = OpenLibrary(); !r) Say("library store", r.error().Text());
  NotStarted("output-device watcher");
  for (std::string_view step :
       {"plugin host pool", "shell (windows, tray, menus, shortcuts)",
        "LAN controller", "control socket", "account sync", "discover feed", "usage analytics",
        "catalog updates"}) {
    NotBuilt(step);
  }
  std::fprintf(stderr,
               "\nsonavel: this version is not yet a player you can use: the steps marked \"not "
               "built yet\" above are still being written.\n"
               "sonavel: nothing is wrong with your machine or your build; sonavel stops here on "
               "purpose.\n");

  log->Emit(sonavel::diag::SessionEnd("quit"));
  log->Flush();
  sonavel::base::Ignore(log->Close());
  sonavel::diag::SetDefault(nullptr);
  return EX_UNAVAILABLE;
}
