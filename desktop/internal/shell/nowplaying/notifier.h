// Track notifications of the now-playing plugin on the desktop: one of the
// program's notifications on screen at a time, a click opens the panel, and
// a desktop that refuses them switches track notifications off.
//
//   auto n = std::make_shared<systemNotifier>(shell.Prefs,
//       [&](const framework::notify::Notification& x, std::function<void()> click) {
//         return desktopNotifier->Show(x, std::move(click)); },
//       [&](std::string_view id) { (void)desktopNotifier->Close(id); },
//       [&] { desk.show(); });
//
// Threads: Notify from any task (the plugin's); the previous identifier is
// swapped under a lock, and the desktop is called outside it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/notify/notify.h"
#include "plugins/nowplaying/nowplaying.h"
#include "shell/core/prefs.h"

namespace sonavel::shell {

// The body as the desktop expects it: on "linux" its markup characters are
// escaped ("&", "<", ">" in one pass); elsewhere unchanged.
std::string noticeBody(std::string_view os, std::string_view body);

class systemNotifier final : public plugins::nowplaying::Notifier {
 public:
  using ShowFn = std::function<base::Result<void>(const framework::notify::Notification&,
                                                  std::function<void()> click)>;
  systemNotifier(std::shared_ptr<shell::Prefs> prefs, ShowFn show,
                 std::function<void(std::string_view id)> closeID, std::function<void()> openPanel);

  base::Result<void> Notify(const plugins::nowplaying::Notice& n) override;

 private:
  std::shared_ptr<shell::Prefs> prefs_;
  ShowFn show_;
  std::function<void(std::string_view)> closeID_;
  std::function<void()> openPanel_;
  std::mutex mu_;
  std::string prev_;  // guarded by mu_
};

}  // namespace sonavel::shell
