// The Shell's LAN commands: thin forwarders to the LAN controller's browse
// state and to the App's LAN playback.
#include "shell/lan/lanbrowsestate.h"
#include "shell/lan/lansettings.h"
#include "shell/core/shell.h"

namespace sonavel::shell {

namespace {

// Gives null when there is no controller, which each caller takes as nothing to do. The shared
// pointer keeps the browse state alive for the length of the call.
std::shared_ptr<LANBrowseState> lanBrowser(const std::shared_ptr<LANController>& lan) {
  return lan ? lan->Browser() : nullptr;
}

}  // namespace

void Shell::LANOpenList(const app::LANList& list) {
  if (auto b = lanBrowser(LAN)) b->LANOpenList(list);
}
void Shell::LANLoadMore(const app::LANList& list) {
  if (auto b = lanBrowser(LAN)) b->LANLoadMore(list);
}
void Shell::LANJump(const app::LANList& list, const std::string& letter) {
  if (auto b = lanBrowser(LAN)) b->LANJump(list, letter);
}
void Shell::LANPush(const app::LANContextKind& kind, const std::string& id) {
  if (auto b = lanBrowser(LAN)) b->LANPush(kind, id);
}
void Shell::LANLoadMorePage() {
  if (auto b = lanBrowser(LAN)) b->LANLoadMorePage();
}
void Shell::LANPop() {
  if (auto b = lanBrowser(LAN)) b->LANPop();
}
void Shell::LANRetry() {
  if (auto b = lanBrowser(LAN)) b->LANRetry();
}
void Shell::LANSearch(const std::string& query) {
  if (auto b = lanBrowser(LAN)) b->LANSearch(query);
}
// Unlike the other browse commands this one is queued on writes_ and returns without the toggle's
// outcome. The job captures copies of `kind` and `id`, since the caller's references may be gone
// when it runs, and shares ownership of the browse state for the same reason.
void Shell::LANToggleStar(const app::LANStarKind& kind, const std::string& id) {
  auto b = lanBrowser(LAN);
  if (!b) return;
  // A toggle writes to the library database: one at a time, in order.
  writes_->Do([b, kind, id] { b->LANToggleStar(kind, id); });
}
base::Result<void> Shell::LANTrust(bool accept, const std::string& address,
                                   const std::string& fingerprint) {
  auto b = lanBrowser(LAN);
  // Without a browse state there is no trust question to answer, so accepting and refusing both
  // succeed without effect.
  if (!b) return base::Ok();
  return b->LANTrust(accept, address, fingerprint);
}

// From here on the commands go to app_ and not to the browse state, so they need no check for a
// missing controller and are forwarded even when LAN is null.
void Shell::PlayLANContext(const app::LANContextKind& kind, const std::string& id,
                           const std::string& trackID, bool shuffle) {
  app_.PlayLANContext(kind, id, trackID, shuffle);
}
void Shell::PlayLANTrack(const playback::TrackInfo& track) { app_.PlayLANTrack(track); }
void Shell::LANPlayNext(const playback::TrackInfo& track) { app_.LANPlayNext(track); }
void Shell::LANAddToQueue(const playback::TrackInfo& track) { app_.LANAddToQueue(track); }
void Shell::LANNext() { app_.LANNext(); }
void Shell::LANPrevious() { app_.LANPrevious(); }
void Shell::LANRemoveUpNext(int index) { app_.LANRemoveUpNext(index); }
void Shell::LANClearUpNext() { app_.LANClearUpNext(); }
void Shell::ResumeLANQueue() { app_.ResumeLANQueue(); }
void Shell::StopLANChannel() { app_.StopLANChannel(); }
void Shell::PlayLANChannel(const app::LANChannel& channel) { app_.PlayLANChannel(channel); }

}  // namespace sonavel::shell
