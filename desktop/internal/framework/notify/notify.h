// Desktop notifications through org.freedesktop.Notifications.
//
//   auto n = notify::NewDesktopNotifier({.bus = &session, .post = post});
//   auto r = n->Show({.id = "st1:track9", .title = "Song", .body = "Artist\nRadio One",
//                     .silent = true},
//                    [&] { shell.Show(); });                 // clicked
//   if (!r && base::Is(r.error(), notify::ErrNotSupported)) ...  // nobody shows them
//   n->Close("st1:track9");
//
// Notifications are known by the caller's own identifiers: showing one again
// under the same identifier replaces it on screen, and Close removes it. The
// title and body go to the server unchanged (the caller escapes the body's
// markup). A click is the server's "default" action.
//
// Threads: Show and Close from any thread; they wait for the server's answer
// (at most `Options::timeout`). Click callbacks run through `Options::post`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/dbus/connection.h"
#include "base/error.h"

namespace sonavel::framework::notify {

// Nobody serves notifications on this desktop.
inline const base::ErrorId ErrNotSupported{"notify: notifications are not supported"};
// The desktop refuses this program's notifications. This desktop's protocol
// has no such answer, so the desktop notifier never returns it; fakes of
// callers do.
inline const base::ErrorId ErrNotAllowed{"notify: notifications are not allowed"};

struct Notification {
  std::string id;  // the caller's identifier; empty: a new one each time
  std::string title;
  std::string subtitle;  // shown as the body's first line
  std::string body;
  std::string group;  // kept for callers; this desktop has no grouping
  std::string icon;   // icon name or file path; may be empty
  bool silent = false;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows (or replaces) the notification; `onClick` runs when the user
  // clicks it. Errors: ErrNotSupported, bus errors.
  virtual base::Result<void> Show(const Notification& n, std::function<void()> onClick) = 0;
  // Removes the notification shown under `id`; unknown ids are no error.
  // Errors: bus errors.
  virtual base::Result<void> Close(std::string_view id) = 0;
};

using PostFn = std::function<void(std::function<void()>)>;

struct Options {
  const base::dbus::Connection* bus = nullptr;  // the session bus; outlives the notifier
  std::string appName = "Sonavel";
  std::string desktopEntry = "sonavel";
  PostFn post;  // empty: clicks run on the bus thread
  std::chrono::milliseconds timeout{5000};
};

// Errors: bus errors of the signal subscription.
base::Result<std::unique_ptr<Notifier>> NewDesktopNotifier(Options o);

}  // namespace sonavel::framework::notify
