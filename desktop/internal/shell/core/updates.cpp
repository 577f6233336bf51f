/*
 * Connects the shell to two ways of learning about a new version. The adapter forwards its calls
 * to the framework's updater and adds a remembered answer to Enabled; the factories build it with
 * a source and a probe. Separately, runUpdateCheck puts one question to a function given by the
 * caller and turns the reply into a state, sharing nothing with the adapter.
 */
#include "shell/core/updates.h"

#include "base/http/transport.h"
#include "embedded/app_icon.h"
#include "netgate/netgate.h"
#include "shell/core/fault.h"
#include "updatesource/source.h"

namespace sonavel::shell {

using namespace std::chrono_literals;

FrameworkUpdater::FrameworkUpdater(std::shared_ptr<framework::updater::Updater> up,
                                   std::function<bool()> probe)
    : up_(std::move(up)), probe_(std::move(probe)) {}

bool FrameworkUpdater::AutomaticChecks() { return up_->AutomaticChecks(); }
bool FrameworkUpdater::AutomaticDownloads() { return up_->AutomaticDownloads(); }
std::string FrameworkUpdater::AvailableVersion() { return up_->AvailableVersion(); }
void FrameworkUpdater::Check() { up_->Check(); }

bool FrameworkUpdater::Enabled() {
  // Later calls reuse the first answer, even if availability changes afterwards.
  std::call_once(once_, [this] { on_ = probe_ && probe_(); });
  return on_;
}

std::function<void()> FrameworkUpdater::OnChange(std::function<void()> fn) {
  return up_->OnChange(std::move(fn));
}
void FrameworkUpdater::SetAutomaticChecks(bool on) { up_->SetAutomaticChecks(on); }
void FrameworkUpdater::SetAutomaticDownloads(bool on) { up_->SetAutomaticDownloads(on); }

std::shared_ptr<FrameworkUpdater> newFrameworkUpdater(
    std::shared_ptr<framework::updater::Updater> up,
    std::shared_ptr<framework::updater::UpdateSource> source) {
  up->SetSource(std::move(source));
  std::string icon(assets::appicon::Find("app-icon.png").value_or(std::string_view()));
  // A failed registration is reported and the adapter is still returned, so callers get an object
  // either way.
  if (auto r = up->Register({.automaticChecks = false, .iconPng = std::move(icon)}); !r) {
    fault("updater", "internal", r.error());
  }
  // Taken before up is moved away. The adapter owns the updater along with the probe, so the plain
  // pointer stays valid whenever the probe runs.
  framework::updater::Updater* raw = up.get();
  return std::make_shared<FrameworkUpdater>(std::move(up), [raw] { return raw->Available(); });
}

std::shared_ptr<framework::updater::UpdateSource> productionSource(
    std::function<std::string()> version) {
  auto transport = netgate::ProcessGate().Guard(base::http::Transport::New());
  return updatesource::Production(std::move(version),
                                  netgate::ProcessGate().RoundTripper(transport));
}

std::shared_ptr<FrameworkUpdater> NewFrameworkUpdater(
    std::shared_ptr<framework::updater::Updater> up, std::function<std::string()> version) {
  return newFrameworkUpdater(std::move(up), productionSource(std::move(version)));
}

updateOutcome runUpdateCheck(const UpdateCheckFunc& check, std::string_view version,
                             base::Clock& clock) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, 10s);
  versioncheck::Result r = check(ctx, version);
  cancel();
  // Set before any early return, so a failed check still offers the address.
  updateOutcome out{.URL = r.DownloadURL};
  if (r.Error) return out;
  auto mine = versioncheck::ParseVersion(version);
  auto latest = versioncheck::ParseVersion(r.LatestVersion);
  if (!mine || !latest) return out;
  // Compares parsed versions, not text: 1.2.3 is older than 1.10.0, though as strings it would
  // sort after it.
  if (mine->Less(*latest)) {
    out.State = UpdateState::kAvailable;
    out.Latest = latest->String();
  } else if (latest->Less(*mine)) {
    out.State = UpdateState::kUpToDate;
  } else {
    out.State = UpdateState::kUpToDate;
    out.Latest = latest->String();
  }
  return out;
}

}  // namespace sonavel::shell
