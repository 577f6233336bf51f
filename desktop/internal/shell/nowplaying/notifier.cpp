/*
 * Shows track notices through the callbacks given at construction and retires the one before.
 * Notify swaps the remembered ID, asks for the old notification to be closed, then shows the new
 * one. Two answers of the desktop, not supported and not allowed, end as success; other errors go
 * back to the caller.
 */
#include "shell/nowplaying/notifier.h"

namespace sonavel::shell {

namespace notify = framework::notify;

std::string noticeBody(std::string_view os, std::string_view body) {
  if (os != "linux") return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

systemNotifier::systemNotifier(std::shared_ptr<shell::Prefs> prefs, ShowFn show,
                               std::function<void(std::string_view id)> closeID,
                               std::function<void()> openPanel)
    : prefs_(std::move(prefs)),
      show_(std::move(show)),
      closeID_(std::move(closeID)),
      openPanel_(std::move(openPanel)) {}

base::Result<void> systemNotifier::Notify(const plugins::nowplaying::Notice& n) {
  std::string prev;
  {
    std::scoped_lock lock(mu_);
    // Recorded before the outcome is known: a notice that is then refused is still handed to
    // closeID_ when a different ID follows.
    prev = std::exchange(prev_, n.ID);
  }
  if (!prev.empty() && prev != n.ID && closeID_) closeID_(prev);
  notify::Notification x{.id = n.ID,
                         .title = n.Title,
                         .subtitle = n.Subtitle,
                         .body = noticeBody("linux", n.Body),
                         .group = n.Group,
                         .silent = true};
  auto r = show_ ? show_(x,
                         [open = openPanel_] {
                           if (open) open();
                         })
                 : base::Result<void>(base::Ok());
  if (r) return r;
  // Nobody shows notifications here: nothing to show, nothing wrong.
  if (base::Is(r.error(), notify::ErrNotSupported)) return base::Ok();
  if (base::Is(r.error(), notify::ErrNotAllowed)) {
    // The refusal is kept as a preference, so the caller gets success and not an error for the
    // track.
    if (prefs_) prefs_->SetNotifyOnTrack(false);
    return base::Ok();
  }
  return r;
}

}  // namespace sonavel::shell
