// A plugin host for the window tests, over the real plugin UI data store:
// the test publishes through the store as a plugin's router would.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/extui/host_ports.h"

namespace sonavel::shell {

// The plugin host as the windows see it, over the real UI data store: the
// test publishes through the store as a plugin's router would.
class scriptedHost final : public extWindowHost {
 public:
  extUI ui;
  std::map<std::string, Principal> runs;  // package → principal
  std::set<std::string> quarantined;
  std::map<std::string, ExtWindow> decls;
  std::vector<std::string> posted;   // "pkg open|closed"
  std::vector<std::string> actions;  // event bodies that reached the plugin
  std::string postError, actionError;
  std::vector<ExtView> extraViews;  // appended to the store's views

  bool PackageOn(const std::string& pkg) override {
    return runs.contains(pkg) && !quarantined.contains(pkg);
  }
  base::Result<void> PostWindow(const std::string& pkg, bool open) override {
    std::scoped_lock lock(mu);
    posted.push_back(pkg + (open ? " open" : " closed"));
    cv.notify_all();
    if (!runs.contains(pkg)) {
      return std::unexpected(pluginrouter::Refusal("dependency_unavailable", "no-run"));
    }
    if (!postError.empty()) return std::unexpected(pluginrouter::Refusal(postError, "queue"));
    return {};
  }
  std::mutex mu;  // guards `actions` and `posted` for other threads' waits
  std::condition_variable cv;
  base::Result<void> UIAction(std::string_view pkg, std::string_view view, uint64_t epoch,
                              uint64_t rev, std::string_view target, std::string_view action,
                              std::string_view value) override {
    std::scoped_lock lock(mu);
    if (!actionError.empty()) return std::unexpected(pluginrouter::Refusal(actionError, "ui"));
    auto it = runs.find(std::string(pkg));
    if (it == runs.end()) {
      return std::unexpected(pluginrouter::Refusal("dependency_unavailable", "ui"));
    }
    SONAVEL_ASSIGN_OR_RETURN(std::string body,
                             ui.Action(it->second, view, epoch, rev, target, action, value));
    actions.push_back(std::move(body));
    cv.notify_all();
    return {};
  }
  std::vector<ExtView> Views() override {
    std::vector<ExtView> v = ui.Views();
    v.insert(v.end(), extraViews.begin(), extraViews.end());
    return v;
  }
  std::optional<ExtWindow> Window(const std::string& pkg) override {
    if (!runs.contains(pkg) || !decls.contains(pkg)) return std::nullopt;
    return decls.at(pkg);
  }
  std::vector<ExtWindow> WindowItems() override {
    std::vector<ExtWindow> out;
    for (const auto& [pkg, d] : decls) {
      if (PackageOn(pkg)) out.push_back(d);
    }
    return out;
  }
};

}  // namespace sonavel::shell
