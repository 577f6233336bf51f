// Recording LAN capabilities and a LAN view holder for the tests of the LAN
// library screens.
#pragma once

#include <memory>
#include <string>

#include "app/lan.h"
#include "ui/lan_library.h"
#include "ui/test_support.h"

namespace sonavel::ui::testsupport {

// Records LAN capability calls as lines of text and supplies the data and rig that the screen
// tests need. Each recorder derives virtually from CallLog, so a combined command set has one
// `calls` list that keeps the order across capabilities. LANCommands joins them all, while a test
// that needs a capability missing combines fewer. Nothing recorded changes the view or the model,
// so a test sets the outcome of a call itself.
struct RecLANBrowser : virtual CallLog, app::LANBrowser {
  void LANJump(const app::LANList& l, const std::string& letter) override {
    calls.push_back("LANJump " + l + " " + letter);
  }
  void LANLoadMore(const app::LANList& l) override { calls.push_back("LANLoadMore " + l); }
  void LANOpenList(const app::LANList& l) override { calls.push_back("LANOpenList " + l); }
  void LANPop() override { calls.push_back("LANPop"); }
  void LANPush(const app::LANContextKind& k, const std::string& id) override {
    calls.push_back("LANPush " + k + " " + id);
  }
  void LANRetry() override { calls.push_back("LANRetry"); }
  void LANSearch(const std::string& q) override { calls.push_back("LANSearch " + q); }
  void LANToggleStar(const app::LANStarKind& k, const std::string& id) override {
    calls.push_back("LANToggleStar " + k + " " + id);
  }
  base::Result<void> LANTrust(bool accept, const std::string& address,
                              const std::string& fingerprint) override {
    // Starts from a std::string because two literals cannot be joined with `+`. A refusal reads
    // "LANTrust no", then the address and the fingerprint.
    calls.push_back(std::string("LANTrust ") + (accept ? "yes" : "no") + " " + address + " " +
                    fingerprint);
    // Reports success for a refusal too, so error paths need another fake.
    return {};
  }
};
struct RecLANContext : virtual CallLog, lanContextCmds {
  void PlayLANContext(const app::LANContextKind& k, const std::string& id, const std::string& track,
                      bool shuffle) override {
    // The spaces are fixed, so an empty track leaves its gap: album a1 shuffled is "PlayLANContext
    // album a1", two spaces, "shuffle", and without shuffle the line ends in a space.
    calls.push_back("PlayLANContext " + k + " " + id + " " + track + (shuffle ? " shuffle" : ""));
  }
};
struct RecLANTrack : virtual CallLog, lanTrackCmds {
  void PlayLANTrack(const playback::TrackInfo& t) override {
    // Just the id is logged, so tests should give their tracks distinct ids.
    calls.push_back("PlayLANTrack " + t.ID);
  }
};
struct RecLANQueue : virtual CallLog, lanQueueCmds {
  void LANPlayNext(const playback::TrackInfo& t) override {
    calls.push_back("LANPlayNext " + t.ID);
  }
  void LANAddToQueue(const playback::TrackInfo& t) override {
    calls.push_back("LANAddToQueue " + t.ID);
  }
};
struct RecLANChannel : virtual CallLog, lanChannelCmds {
  void PlayLANChannel(const app::LANChannel& c) override {
    // Id, name and mode in this order, for example "PlayLANChannel ch_a Jazz icy".
    calls.push_back("PlayLANChannel " + c.ID + " " + c.Name + " " + c.Mode);
  }
  void StopLANChannel() override { calls.push_back("StopLANChannel"); }
};
struct RecLANPageMore : virtual CallLog, lanPageMoreCmds {
  void LANLoadMorePage() override { calls.push_back("LANLoadMorePage"); }
};

using LANCommands = Commanded<RecLANBrowser, RecLANContext, RecLANTrack, RecLANQueue, RecLANChannel,
                              RecLANPageMore, RecSettingsOpener>;

// Fields left out stay empty. Without an album id, lanPlayingCoverKey can find a cover only
// through a row of the same track.
inline playback::TrackInfo Track(std::string id, std::string title, std::string artist = "",
                                 std::string albumID = "", int seconds = 0) {
  playback::TrackInfo t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  t.Artist = std::move(artist);
  t.AlbumID = std::move(albumID);
  t.Duration = std::chrono::seconds(seconds);
  return t;
}

// The cover key is not set, so a test that needs a cover fills it in afterwards.
inline app::LANItem Item(std::string id, std::string title, std::string sub = "") {
  app::LANItem it;
  it.ID = std::move(id);
  it.Title = std::move(title);
  it.Sub = std::move(sub);
  return it;
}

// A panel rig whose panel reads `view` through its LAN hook and whose model
// carries the server state `server`.
struct LANRig : PanelRig {
  // The hook captures `this`, so the rig must stay where it was built. The server starts as "ok",
  // which lets screens draw their normal content.
  explicit LANRig(Commands* cmd, testkit::Options o = {.size = {360, 620}}) : PanelRig(cmd, o) {
    panel.LAN = [this] { return std::make_shared<const app::LANView>(view); };
    SetServer("ok");
  }
  // Puts a new model in place rather than editing the old one, so a queue or paused state set
  // earlier is lost. Call it before filling those in.
  void SetServer(const std::string& s) {
    auto m = std::make_shared<app::LANModel>();
    m->Server = s;
    model.LAN = m;
  }
  // The cast is unchecked and relies on the panel's screens being a lanScreens.
  lanScreens& Screens() { return static_cast<lanScreens&>(*panel.screens); }
  app::LANView view;
};

}  // namespace sonavel::ui::testsupport
