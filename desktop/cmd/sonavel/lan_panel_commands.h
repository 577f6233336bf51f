// The panel's LAN capabilities: browsing, paging, playing, the queue and the
// channels of the LAN library, forwarded to the Shell's LAN commands, which
// go to the LAN controller's browse state and to the App.
//
// Threads: the UI thread (the Shell's LAN commands return at once).
#pragma once

#include <string>

#include "app/lan.h"
#include "shell/shell.h"
#include "ui/commands.h"

namespace sonavel::startup {

// Lets the panel reach one Shell through nine narrow interfaces, so code that needs a single
// capability can depend on that interface alone. Each override passes its arguments unchanged to
// the Shell method of the same name, in the order the panel calls them. The object keeps no LAN
// state and checks nothing itself, so empty ids, unknown letters and repeated calls arrive at the
// Shell as given.
class lanPanelCommands : public app::LANBrowser,
                         public ui::lanPageMoreCmds,
                         public ui::lanContextCmds,
                         public ui::lanTrackCmds,
                         public ui::lanQueueCmds,
                         public ui::lanStepCmds,
                         public ui::lanUpNextCmds,
                         public ui::lanResumeCmd,
                         public ui::lanChannelCmds {
 public:
  // The Shell must outlive this object.
  explicit lanPanelCommands(shell::Shell& s) : lanShell_(s) {}

  void LANJump(const app::LANList& list, const std::string& letter) override {
    lanShell_.LANJump(list, letter);
  }
  void LANLoadMore(const app::LANList& list) override { lanShell_.LANLoadMore(list); }
  void LANOpenList(const app::LANList& list) override { lanShell_.LANOpenList(list); }
  // Takes no target, unlike LANPush: what is popped depends on state kept behind the Shell, so the
  // order of pushes and pops matters.
  void LANPop() override { lanShell_.LANPop(); }
  void LANPush(const app::LANContextKind& kind, const std::string& id) override {
    lanShell_.LANPush(kind, id);
  }
  void LANRetry() override { lanShell_.LANRetry(); }
  void LANSearch(const std::string& query) override { lanShell_.LANSearch(query); }
  void LANToggleStar(const app::LANStarKind& kind, const std::string& id) override {
    lanShell_.LANToggleStar(kind, id);
  }
  // The one command here with a result; it is handed back untouched, so the caller has to look at
  // it to learn of a failure.
  base::Result<void> LANTrust(bool accept, const std::string& address,
                              const std::string& fingerprint) override {
    return lanShell_.LANTrust(accept, address, fingerprint);
  }
  void LANLoadMorePage() override { lanShell_.LANLoadMorePage(); }
  void PlayLANContext(const app::LANContextKind& kind, const std::string& id,
                      const std::string& trackID, bool shuffle) override {
    lanShell_.PlayLANContext(kind, id, trackID, shuffle);
  }
  void PlayLANTrack(const playback::TrackInfo& track) override { lanShell_.PlayLANTrack(track); }
  void LANPlayNext(const playback::TrackInfo& track) override { lanShell_.LANPlayNext(track); }
  void LANAddToQueue(const playback::TrackInfo& track) override { lanShell_.LANAddToQueue(track); }
  void LANNext() override { lanShell_.LANNext(); }
  void LANPrevious() override { lanShell_.LANPrevious(); }
  // The index is not range-checked here; a negative or outdated one is forwarded too.
  void LANRemoveUpNext(int index) override { lanShell_.LANRemoveUpNext(index); }
  void LANClearUpNext() override { lanShell_.LANClearUpNext(); }
  void ResumeLANQueue() override { lanShell_.ResumeLANQueue(); }
  void PlayLANChannel(const app::LANChannel& channel) override {
    lanShell_.PlayLANChannel(channel);
  }
  void StopLANChannel() override { lanShell_.StopLANChannel(); }

 private:
  // Borrowed, not owned; as a reference it cannot be pointed at another Shell later.
  shell::Shell& lanShell_;
};

}  // namespace sonavel::startup
