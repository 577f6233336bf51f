// The version gate window: the only window of a run whose version the
// service no longer supports. It says that an update is required, shows
// the running, minimum and latest versions, and offers "Download" and,
// when the self-updater can install, "Install Update".
//
//   ui::VersionGate gate{.model = [&] { return m; }, .onDownload = open, .onInstall = install};
//   window->SetView([&](framework::ui::Ctx& c) { gate.View(c); });
//
// Thread safety: the view and its actions run on the UI thread only.
#pragma once

#include <functional>
#include <string>

#include "framework/ui/ctx.h"

namespace sonavel::ui {

struct VersionGateModel {
  std::string CurrentVersion;
  std::string MinimumVersion;
  std::string LatestVersion;
  std::string DownloadURL;
  bool CanInstall = false;
};

struct VersionGate {
  std::function<VersionGateModel()> model;
  std::function<void(const std::string& url)> onDownload;  // may be empty
  std::function<void()> onInstall;                         // may be empty

  // Element keys: "install", "download".
  void View(framework::ui::Ctx& c) const;
};

}  // namespace sonavel::ui
