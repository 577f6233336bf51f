/*
 * Tracks which plugin windows are open and tells a plugin's run about changes. postWindow updates
 * the set, then passes the state to the run's setWindow, which posts an event if the run is live
 * and not quarantined. Otherwise an opening calls the demand hook, and markLive announces the
 * window once the run is up.
 */
#include "shell/extui/window_requests.h"

#include "pluginrouter/router.h"

namespace sonavel::shell {

bool extWindowSet::isOpen(std::string_view pkg) const {
  std::scoped_lock lock(mu_);
  return open_.contains(pkg);
}

void extWindowSet::set(const std::string& pkg, bool open) {
  std::scoped_lock lock(mu_);
  if (open) {
    open_.insert(pkg);
  } else {
    open_.erase(pkg);
  }
}

std::string windowEvent(bool open) {
  return open ? R"({"kind":"window","state":"open"})" : R"({"kind":"window","state":"closed"})";
}

extRunWindow::extRunWindow(bool declares, ExtWindow win, bool openAtLaunch, Post post,
                           std::function<void()> demand)
    : declares_(declares),
      win_(std::move(win)),
      post_(std::move(post)),
      demand_(std::move(demand)),
      open_(openAtLaunch) {}

base::Result<void> extRunWindow::setWindow(bool open) {
  // Held across the store and the post, so an opening that races with markLive is announced by one
  // of the two instead of being missed by both.
  std::scoped_lock lock(winMu_);
  open_.store(open);
  if (live_.load() && !quarantined_.load()) return post_(windowEvent(open));
  if (open && demand_) demand_();
  return {};
}

void extRunWindow::markLive() {
  std::scoped_lock lock(winMu_);
  live_.store(true);
  if (declares_ && open_.load()) (void)post_(windowEvent(true));
}

void extRunWindow::markDown() {
  std::scoped_lock lock(winMu_);
  live_.store(false);
}

base::Result<void> postWindow(extWindowSet& set, const std::string& pkg, bool open,
                              const std::vector<std::shared_ptr<extRunWindow>>& runs) {
  if (runs.size() > 1) return std::unexpected(pluginrouter::Refusal("invalid_output", "ui"));
  const std::shared_ptr<extRunWindow> run = runs.empty() ? nullptr : runs.front();
  // A close is recorded even without a run, so the set is cleared although the call then returns
  // dependency_unavailable. An opening is recorded only for a run that declares a window.
  if (!open) {
    set.set(pkg, false);
  } else if (run && run->declares()) {
    set.set(pkg, true);
  }
  if (!run) return std::unexpected(pluginrouter::Refusal("dependency_unavailable", "no-run"));
  if (!run->declares()) return std::unexpected(pluginrouter::Refusal("invalid_output", "H4"));
  return run->setWindow(open);
}

}  // namespace sonavel::shell
