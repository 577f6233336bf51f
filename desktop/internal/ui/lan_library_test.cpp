// The Library tab on the headless harness: tabs and scenes, list requests
// and paging, banners, the letter index, search debounce, rows and their
// click rules, pages, the sheets and the cover cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "framework/testkit/encode.h"
#include "ui/lan_library.h"
#include "ui/lan_test_support.h"
#include "ui/podui.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::Item;
using testsupport::LANCommands;
using testsupport::LANRig;
using testsupport::Track;

// Compares whole strings, so "LANSearch ab" does not count a recorded "LANSearch abc". The tests
// use it where a command's number matters, since Contains passes just as well on a repeated one.
int count(const std::vector<std::string>& calls, std::string_view c) {
  return int(std::count(calls.begin(), calls.end(), c));
}

// ---- tabs, scenes and the offline notice ----

TEST(LanTabTest, LibraryGoneResetsTheTab) {
  // The rig is given this object's address. Declared first, it is destroyed last and so outlives
  // the rig; the tests below keep the same order.
  LANCommands cmd;
  LANRig r(&cmd);
  r.model = testsupport::ModelOf({testsupport::Station("s1", "One")}, {"s1"});
  // An empty server state means that no library is set up. The tab is still set to Library on the
  // next line, so the build has to move it away from a scene that no longer exists.
  r.SetServer("");
  r.panel.tab = tabLibrary;
  r.Build();
  EXPECT_EQ(r.panel.tab, tabNone);
  EXPECT_FALSE(r.Has("libhead"));
  EXPECT_FALSE(r.Has("tab:lib"));
  EXPECT_TRUE(r.Has("row:s1")) << "a favourite brings the My scene";
}

TEST(LanTabTest, LibrarySceneChipsAndOneOpenPerList) {
  LANCommands cmd;
  LANRig r(&cmd);
  r.panel.tab = tabLibrary;
  r.view.Host = "nas.local:8443";
  r.view.TLS = true;
  r.view.TrackCount = 21;
  r.view.Channels = {{.ID = "ch_a", .Name = "Jazz", .Mode = "schedule"}};
  r.Build();
  ASSERT_TRUE(r.Has("libhead"));
  ASSERT_TRUE(r.Has("tab:lib"));
  EXPECT_TRUE(r.Find("libchip:channels").Selected());
  EXPECT_EQ(r.Find("libchips").Role(), framework::ui::Role::TabList);
  EXPECT_EQ(r.Find("libchip:albums").Role(), framework::ui::Role::Tab);
  EXPECT_FALSE(r.h.ByLabel("nas.local:8443 · 21 tracks").empty());
  EXPECT_TRUE(r.Has("lanch:ch_a"));
  // The clicks after this one go albums, channels, albums. Albums is thus selected twice and
  // channels returned to once, yet the counts below stay at one: a list is requested for its first
  // showing, not for each selection.
  r.h.Click("libchip:channels");  // already selected: nothing
  r.h.Click("libchip:albums");
  r.h.Click("libchip:channels");
  r.h.Click("libchip:albums");
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANOpenList channels"), 1);
  EXPECT_EQ(count(cmd.calls, "LANOpenList albums"), 1);
  EXPECT_TRUE(r.Find("libchip:albums").Selected());
}

TEST(LanTabTest, OfflineSwitchesToLibraryFromDiscoverEveryTimeFromNoneOnce) {
  LANCommands cmd;
  LANRig r(&cmd);
  bool offline = true;
  // The lambda reads the local by reference, so changing the variable takes effect on the next
  // Build without installing the callback again.
  r.panel.Offline = [&] { return offline; };
  r.panel.tab = tabStart;
  r.Build();
  EXPECT_EQ(r.panel.tab, tabLibrary);
  EXPECT_FALSE(r.Has("tab:start")) << "Discover hides while offline";
  EXPECT_EQ(r.panel.scope, scopeLibrary);
  // Sets the tab directly, in place of a user's click. The panel is still offline, so this frame
  // shows that the move away from Discover does not also pull the user out of My.
  r.panel.tab = tabMy;
  r.Build();
  EXPECT_EQ(r.panel.tab, tabMy) << "a chosen My tab stays";
  offline = false;
  r.Build();
  EXPECT_EQ(r.panel.scope, scopeLibrary) << "the library is still on";
  // The search scope follows the library and not only the offline flag: with offline already false
  // it stays on the library until the server state is emptied too.
  r.SetServer("");
  r.Build();
  EXPECT_EQ(r.panel.scope, scopeAll);
}

TEST(LanTabTest, OfflineWhileAStationPlaysShowsOneToastAndSelectsLibrary) {
  LANCommands cmd;
  LANRig r(&cmd);
  r.model = testsupport::ModelOf({testsupport::Station("s1", "One")}, {"s1"});
  r.SetServer("ok");
  testsupport::Play(r.model, "s1");
  bool offline = false;
  r.panel.Offline = [&] { return offline; };
  r.panel.tab = tabStart;
  auto settings = std::make_shared<app::LANSettings>();
  r.model.LANSettings = settings;
  // This frame records the state before the switch: online with a station playing. Without it the
  // next frame would have no change from online to offline to notice.
  r.Build();
  offline = true;  // the controller stops the station: the state and the counter follow
  r.model.Playback.State = playback::State::kIdle;
  r.Build();
  // A new settings object replaces the one in the model, and its counter goes from 0 to 1. This is
  // the second sign of the same stop, arriving one frame after the offline flag.
  auto bumped = std::make_shared<app::LANSettings>();
  bumped->Client.OfflineStopSeq = 1;
  r.model.LANSettings = bumped;
  r.Build();
  r.Build();
  const std::string title = "Offline mode is on. The station stopped.";
  // The notice is keyed "lanoffline", so a repeat would replace it in place;
  // that it is decided once is the offline-notice table below.
  EXPECT_FALSE(r.h.ByText(title).empty()) << "the notice shows";
  EXPECT_EQ(r.panel.tab, tabLibrary);
  EXPECT_TRUE(r.Has("libhead"));
}

// One stop can show in two ways: offline turns on after a frame with an active station, or the
// counter grows. Whichever comes first gives the notice, and a counter that follows within two
// frames is absorbed. In the second case the edge is at frame 1 and the counter at frame 3, so
// there is no repeat; in the last case the counter comes at frame 4, three frames later, and gives
// a notice of its own.
TEST(LanOfflineToastTest, EdgeAndCounterGiveOneNotice) {
  // One frame's input to offlineToast and the answer expected from it. Order matters, because each
  // step is judged against the frames before it.
  struct Step {
    uint64_t seq;
    bool offline, active, want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In "counter alone" the value jumps from 0 to 3 and still gives a single notice: the rule looks
  // for a change, not for the size of it. Its first step is already offline, which by itself gives
  // none.
  const std::vector<Case> cases = {
      {"edge then counter within two frames",
       {{0, false, true, false}, {0, true, false, true}, {1, true, false, false}}},
      {"edge then counter on the second frame",
       {{0, false, true, false},
        {0, true, false, true},
        {0, true, false, false},
        {1, true, false, false}}},
      {"counter alone", {{0, true, false, false}, {3, true, false, true}, {3, true, false, false}}},
      {"edge without a station", {{0, false, false, false}, {0, true, false, false}}},
      {"counter after the grace",
       {{0, false, true, false},
        {0, true, false, true},
        {0, true, false, false},
        {0, true, false, false},
        {1, true, false, true}}},
  };
  for (const Case& c : cases) {
    // offlineToast remembers earlier frames, so each case starts from a fresh object; a shared one
    // would carry the last counter and grace period into the next case.
    lanUI u;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(u.offlineToast(s.seq, s.offline, s.active), s.want) << c.name << " frame " << i;
    }
  }
}

// ---- lists and paging ----

TEST(LanListTest, LoadMoreOncePerReachedCount) {
  LANCommands cmd;
  // A small window, so that 40 albums run far past its end. In a window that held them all, the
  // end would be in sight on the first frame and the check for zero requests would fail.
  LANRig r(&cmd, {.size = {360, 620}});
  r.panel.tab = tabLibrary;
  r.Screens().lan.chip = "albums";
  for (int i = 0; i < 40; ++i) {
    r.view.Albums.Items.push_back(Item("al" + std::to_string(i), "Album " + std::to_string(i)));
  }
  r.view.Albums.More = true;
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANLoadMore albums"), 0) << "the window ends far from the end";
  // 40 * 52 = 2080 against a window height of 620 brings the end of the list into view, which is
  // what triggers the request for more.
  r.panel.scroll.offset.y = 40 * 52;
  r.Build();
  // Nothing has changed since the frame before: the end is still in view and the count is still
  // 40. The second frame must not ask again, or a slow answer would cause one request per frame.
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANLoadMore albums"), 1);
  r.view.Albums.Loading = true;
  r.Build();
  EXPECT_TRUE(r.Has("lanit:albums:al39"));
  EXPECT_FALSE(r.h.ByLabel("Loading…").empty()) << "rows followed by the status line";
  r.view.Albums.Loading = false;
  // The count goes from 40 to 41, which arms the request again. The calls are not cleared, so the
  // total of 2 below is the first request plus one new one, although two frames are built.
  r.view.Albums.Items.push_back(Item("al40", "Album 40"));
  r.panel.scroll.offset.y = 41 * 52;
  r.Build();
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANLoadMore albums"), 2) << "a new count asks again";
}

// The list's anchor gives the window the list's top; with the end of a long
// list in sight (the last page loaded, the wheel at the bottom) the rows
// there are still drawn, and so are the first ones back at the top.
TEST(LanListTest, RowsStayDrawnAtTheEndOfALongList) {
  LANCommands cmd;
  LANRig r(&cmd, {.size = {360, 620}});
  r.panel.tab = tabLibrary;
  r.Screens().lan.chip = "albums";
  for (int i = 0; i < 400; ++i) {
    r.view.Albums.Items.push_back(Item("al" + std::to_string(i), "Album " + std::to_string(i)));
  }
  // Builds and draws several times after each scroll, so the checks look at the settled list and
  // not at the first frame after a jump, whose window may still rest on the previous layout.
  auto frames = [&] {
    for (int i = 0; i < 4; ++i) {
      r.Build();
      (void)r.h.Render();
    }
  };
  frames();
  ASSERT_TRUE(r.Has("lanit:albums:al0"));
  // 400 * 52 = 20800, far more than the window's 620, so the rows drawn at the top and at the end
  // cannot be the same ones.
  r.panel.scroll.offset.y = 400 * 52;
  frames();
  EXPECT_TRUE(r.Has("lanit:albums:al399")) << "the end of the list is drawn";
  r.panel.scroll.offset.y = 0;
  frames();
  EXPECT_TRUE(r.Has("lanit:albums:al0")) << "and its start, back at the top";
}

TEST(LanListTest, FoldersThenTracksInOneList) {
  LANCommands cmd;
  LANRig r(&cmd);
  r.panel.tab = tabLibrary;
  r.Screens().lan.chip = "folders";
  // The two folders take rows 0 and 1, so the first track gets row 2. A track row's key is built
  // from the list's id, the track's id and the row number; at the folder root the list id is
  // empty, hence the two colons in "lantr::t1:2".
  r.view.Folders.Items = {Item("f1", "Rock"), Item("f2", "Jazz")};
  r.view.FolderTracks = {{.Track = Track("t1", "Intro", "A", "al1", 65)}};
  r.Build();
  EXPECT_TRUE(r.Has("lanit:folders:f1"));
  EXPECT_TRUE(r.Has("lantr::t1:2")) << "the track is row 2 of the one list";
  r.h.Click("lantr::t1:2");
  // The double space is the empty id of the root folder between the kind and the track. The
  // command names the folder as its context, not the track's album al1.
  EXPECT_THAT(cmd.calls, Contains("PlayLANContext folder  t1"));
  r.h.Click("lanit:folders:f2");
  EXPECT_THAT(cmd.calls, Contains("LANPush folder f2"));
}

// ---- banners ----

TEST(LanBannerTest, StatesGiveTheirBanners) {
  struct Case {
    std::string state;
    std::string title;  // empty: no banner
    bool retry;
    bool listShown;
  };
  // Only "unavailable" offers a retry. Only "unauthorized" hides the list as well; under the other
  // banners the channels already in the view stay visible.
  const std::vector<Case> cases = {
      {"certificate", "The server certificate changed", false, true},
      {"unavailable", "Server not available", true, true},
      {"unauthorized", "Access denied", false, false},
      {"updating", "Library is updating", false, true},
      {"ok", "", false, true},
  };
  // A new rig for each state, so commands recorded in one case cannot satisfy a Contains check in
  // a later one.
  for (const Case& c : cases) {
    LANCommands cmd;
    LANRig r(&cmd);
    r.SetServer(c.state);
    r.panel.tab = tabLibrary;
    r.view.Host = "nas.local";
    r.view.TrackCount = 3;
    r.view.Channels = {{.ID = "ch_a", .Name = "Jazz"}};
    r.Build();
    EXPECT_EQ(r.Has("libban"), !c.title.empty()) << c.state;
    if (!c.title.empty()) {
      EXPECT_EQ(r.Find("libban").Label(), c.title);
      EXPECT_EQ(r.Find("libban").Role(), framework::ui::Role::Alert);
      EXPECT_EQ(r.Has("libban:retry"), c.retry) << c.state;
      EXPECT_TRUE(r.Has("libban:settings")) << c.state;
    }
    EXPECT_EQ(r.Has("lanch:ch_a"), c.listShown) << c.state;
    // Both buttons are clicked before the commands are checked. "OpenSettings " ends in a space
    // because its argument is empty. The text check shows that the host from the view is put into
    // the message.
    if (c.retry) {
      r.h.Click("libban:retry");
      r.h.Click("libban:settings");
      EXPECT_THAT(cmd.calls, Contains("LANRetry"));
      EXPECT_THAT(cmd.calls, Contains("OpenSettings "));
      EXPECT_THAT(r.Find("libban").AllText(), ::testing::HasSubstr("cannot reach nas.local."));
    }
  }
}

// A server that was never reached: no lists from a last visit to speak of,
// and nothing loading under the banner.
TEST(LanBannerTest, AServerNeverReachedSaysSoAndLoadsNothing) {
  // Both languages are needed because the test also checks for text that must be absent: looking
  // for the English "last visit" in a Russian banner would pass whatever the banner said.
  for (std::string lang : {"en", "ru"}) {
    LANCommands cmd;
    LANRig r(&cmd);
    r.h.SetLanguage(lang);
    r.SetServer("unavailable");
    r.panel.tab = tabLibrary;
    r.view.Host = "nas.local";
    // The lists claim to be loading although the server is unavailable. The flags are set on
    // purpose, so that the missing "Loading…" line comes from the banner's rule and not from idle
    // lists.
    r.view.ChannelsLoading = true;
    r.view.Artists.Loading = true;
    r.Build();
    ASSERT_TRUE(r.Has("libban")) << lang;
    const std::string text = r.Find("libban").AllText();
    if (lang == "en") {
      EXPECT_THAT(text, ::testing::HasSubstr("Sonavel cannot reach nas.local."));
      EXPECT_THAT(text, Not(::testing::HasSubstr("last visit")));
    } else {
      EXPECT_THAT(text, ::testing::HasSubstr("Sonavel не может подключиться к nas.local."));
      EXPECT_THAT(text, Not(::testing::HasSubstr("прошлого раза")));
    }
    EXPECT_TRUE(r.h.ByText(lang == "en" ? "Loading…" : "Загрузка…").empty()) << lang;
    EXPECT_TRUE(r.Has("libban:retry"));
    // Lists from an earlier visit keep the full text and show below.
    r.view.Channels = {{.ID = "ch_a", .Name = "Jazz"}};
    r.Build();
    EXPECT_THAT(r.Find("libban").AllText(),
                ::testing::HasSubstr(lang == "en" ? "last visit" : "прошлого раза"));
    EXPECT_TRUE(r.Has("lanch:ch_a"));
  }
}

// The first build has neither tracks nor channels, the second has 5 tracks and still no channels.
// For "ok" and "updating" the empty-library block gives way to the empty-list line; for the other
// two states neither appears, since an empty view there says nothing about what the server holds.
TEST(LanBannerTest, EmptyLibraryAndEmptyLists) {
  struct Case {
    std::string state;
    bool empty;  // the empty-library block
    bool none;   // the empty-list line
  };
  const std::vector<Case> cases = {{"ok", true, false},
                                   {"updating", true, false},
                                   {"unavailable", false, false},
                                   {"certificate", false, false}};
  for (const Case& c : cases) {
    LANCommands cmd;
    LANRig r(&cmd);
    r.SetServer(c.state);
    r.panel.tab = tabLibrary;
    r.Build();
    EXPECT_EQ(r.Has("libempty"), c.empty) << c.state;
    EXPECT_EQ(r.Has("libnone"), c.none) << c.state;
    // With tracks on the server but no channels: the empty-list line only
    // when the library is usable.
    r.view.TrackCount = 5;
    r.Build();
    EXPECT_FALSE(r.Has("libempty"));
    EXPECT_EQ(r.Has("libnone"), c.state == "ok" || c.state == "updating") << c.state;
  }
}

// ---- rows ----

TEST(LanRowTest, StaleRowsTakeNoClickAlbumsKeepTheirMenu) {
  LANCommands cmd;
  LANRig r(&cmd);
  r.SetServer("unavailable");
  r.panel.tab = tabLibrary;
  r.Screens().lan.chip = "albums";
  app::LANItem gone = Item("al1", "Lost", "Artist");
  gone.Gone = true;
  // The same list holds a present and a gone album, to separate two reasons for a dead click: the
  // server is unavailable for both, while al1 is also missing from it.
  r.view.Albums.Items = {Item("al0", "Kept", "Artist"), gone};
  r.Build();
  EXPECT_FALSE(r.Find("lanit:albums:al0").Disabled()) << "albums keep their star menu";
  // The row is enabled and the click still sends nothing. Disabling it would be the simpler way to
  // stop the click, but would also take away the right-click menu that albums keep.
  r.h.Click("lanit:albums:al0");
  EXPECT_THAT(cmd.calls, Not(Contains("LANPush album al0")));
  EXPECT_EQ(r.Find("lanit:albums:al1").Label(), "Lost, Not on the server");
  r.h.RightClick("lanit:albums:al1");
  ASSERT_FALSE(r.h.ByLabel("Remove").empty());
  // The menu entry is looked up by its label and clicked through the key it carries, so the test
  // does not depend on how menu keys are formed. Removing sends the same toggle command as
  // starring does.
  r.h.Click(r.h.ByLabel("Remove")[0].Key());
  EXPECT_THAT(cmd.calls, Contains("LANToggleStar album al1"));

  r.Screens().lan.chip = "artists";
  r.view.Artists.Items = {gone};
  r.Build();
  EXPECT_TRUE(r.Find("lanit:artists:al1").Disabled()) << "a gone artist has no menu";
}

TEST(LanRowTest, ChannelClickByPlaybackState) {
  struct Case {
    playback::State st;
    std::string want;
  };
  using playback::State;
  // Connecting, playing and buffering count as running, so a click stops the channel. The rest
  // start it again, with id, name and mode in the command. Reconnecting belongs to this second
  // group: a click there tries at once instead of stopping.
  const std::vector<Case> cases = {{State::kConnecting, "StopLANChannel"},
                                   {State::kPlaying, "StopLANChannel"},
                                   {State::kBuffering, "StopLANChannel"},
                                   {State::kPaused, "PlayLANChannel ch_a Jazz icy"},
                                   {State::kFailed, "PlayLANChannel ch_a Jazz icy"},
                                   {State::kReconnecting, "PlayLANChannel ch_a Jazz icy"}};
  for (const Case& c : cases) {
    LANCommands cmd;
    LANRig r(&cmd);
    r.panel.tab = tabLibrary;
    r.view.Channels = {{.ID = "ch_a", .Name = "Jazz", .Mode = "icy"}};
    // Kind and channel id together make this row the current one. With another id the click would
    // not be about the playing channel and the stop cases would have nothing to stop.
    r.model.Playback.Kind = playback::ContentKind::kLanChannel;
    r.model.Playback.Channel.ID = "ch_a";
    r.model.Playback.State = c.st;
    // The failure's error sheet was closed (a channel's snapshot names no station).
    r.panel.sheetClosed = {0, ""};
    r.Build();
    r.h.Click("lanch:ch_a");
    EXPECT_THAT(cmd.calls, Contains(c.want)) << int(c.st) << ::testing::PrintToString(cmd.calls);
  }
}

struct TrackCase {
  std::string name;
  app::LANTrackRow row;
  // The list the row is drawn in. Both are empty in search results; kind "folder" with an empty id
  // is the folder root.
  std::string kind, id;
  bool current = false;
  std::string sub;        // the expected sub-line
  std::string click;      // the expected command ("" none)
  bool sysOpen = false;   // the click opens the system sheet
  bool disabled = false;  // the row is disabled
  bool ends = true;       // the end buttons show
};

TEST(LanTrackRowTest, StatusSubLineAndClickRules) {
  // 185 seconds shows as 3:05, that is 3 * 60 + 5. On the album's page the artist is left out of
  // the sub-line; in search and in folders it reads "Band · 3:05".
  app::LANTrackRow plain{.Track = Track("t1", "Song", "Band", "al1", 185), .Number = 7};
  app::LANTrackRow noArtist{.Track = Track("t2", "Solo", "", "", 185)};
  // Carries two conditions at once to fix their order: gone wins over the need for GStreamer, so
  // the row says "Not on the server" and its click does not open the system sheet.
  app::LANTrackRow gone = plain;
  gone.Gone = true;
  gone.NeedsGStreamer = true;
  app::LANTrackRow unsupported = plain;
  unsupported.Track.Unsupported = "alac";
  app::LANTrackRow gst = plain;
  gst.NeedsGStreamer = true;
  // A search result has no list of its own, so a click plays it within its album, here al1; only
  // without an album id is the track played alone. The three rows with a problem send no command,
  // but differ: unsupported is disabled, gone is enabled with no effect, and GStreamer opens the
  // sheet.
  const std::vector<TrackCase> cases = {
      {"album page", plain, "album", "al1", false, "3:05", "PlayLANContext album al1 t1"},
      {"search with album", plain, "", "", false, "Band · 3:05", "PlayLANContext album al1 t1"},
      {"search without album", noArtist, "", "", false, "3:05", "PlayLANTrack t2"},
      {"folder root", plain, "folder", "", false, "Band · 3:05", "PlayLANContext folder  t1"},
      {"current", plain, "album", "al1", true, "3:05", "Toggle"},
      {"gone", gone, "album", "al1", false, "Not on the server", "", false, false, false},
      {"unsupported", unsupported, "", "", false, "Format not supported", "", false, true, false},
      {"needs gstreamer", gst, "", "", false, "Needs GStreamer", "", true, false, false},
  };
  for (const TrackCase& c : cases) {
    LANCommands cmd;
    testsupport::PanelRig r(&cmd);
    // The test draws the row by calling libTrackRow itself, which needs the concrete type behind
    // the panel's screens pointer. The cast is unchecked, so it holds only while the rig creates
    // lanScreens.
    auto& ls = static_cast<lanScreens&>(*r.panel.screens);
    if (c.current) {
      r.model.Playback.Kind = playback::ContentKind::kLanTrack;
      r.model.Playback.Track = c.row.Track;
      r.model.Playback.State = playback::State::kPlaying;
    }
    // Draws a single row without the scene around it. The frame is a local of this lambda, so
    // panel.cur points at it only during the build and is set back to null before the lambda
    // returns; otherwise the pointer would dangle when the click comes.
    framework::ui::View v = [&](framework::ui::Ctx& ctx) {
      frame f = testsupport::MakeFrame(ctx, r.model, BasePalette(false));
      r.panel.cur = &f;
      ls.libTrackRow(r.panel, f, 0, c.kind, c.id, c.row);
      r.panel.cur = nullptr;
    };
    r.h.Build(v);
    // The row number is the 0 passed to libTrackRow. With an empty list id the key has two colons
    // in a row, as in "lantr::t2:0".
    std::string key = "lantr:" + c.id + ":" + c.row.Track.ID + ":0";
    ASSERT_TRUE(r.Has(key)) << c.name;
    EXPECT_EQ(r.Find(key).Label(), c.row.Track.Title + ", " + c.sub) << c.name;
    EXPECT_EQ(r.Find(key).Disabled(), c.disabled) << c.name;
    EXPECT_EQ(r.Has("lanmore:" + c.row.Track.ID + ":0"), c.ends) << c.name;
    r.h.Click(key);
    if (c.click.empty()) {
      EXPECT_THAT(cmd.calls, IsEmpty()) << c.name;
    } else {
      // ElementsAre wants this to be the only command, so a click that both toggles and starts
      // playback would fail, where Contains would let it pass.
      EXPECT_THAT(cmd.calls, ElementsAre(c.click)) << c.name;
    }
    EXPECT_EQ(ls.lan.sysOpen, c.sysOpen) << c.name;
  }
}

TEST(LanTrackRowTest, MenusByRowKind) {
  LANCommands cmd;
  testsupport::PanelRig r(&cmd);
  auto& ls = static_cast<lanScreens&>(*r.panel.screens);
  app::LANTrackRow row{.Track = Track("t1", "Song", "Band")};
  // The gone row's menu holds only "Remove"; the unsupported one nothing.
  app::LANTrackRow gone = row;
  gone.Gone = true;
  app::LANTrackRow bad = row;
  bad.Track.Unsupported = "x";
  std::vector<std::string> got;
  framework::ui::View v = [&](framework::ui::Ctx& ctx) {
    frame f = testsupport::MakeFrame(ctx, r.model, BasePalette(false));
    r.panel.cur = &f;
    // All three rows show the track id t1 in the same unnamed list; only the row number keeps
    // their keys apart.
    ls.libTrackRow(r.panel, f, 0, "", "", row);
    ls.libTrackRow(r.panel, f, 1, "", "", gone);
    ls.libTrackRow(r.panel, f, 2, "", "", bad);
    r.panel.cur = nullptr;
  };
  r.h.Build(v);
  r.h.Click("lanmore:t1:0");
  EXPECT_FALSE(r.h.ByLabel("Play next").empty());
  EXPECT_FALSE(r.h.ByLabel("Add to queue").empty());
  EXPECT_FALSE(r.h.ByLabel("Add to favorites").empty());
  r.h.Click(r.h.ByLabel("Add to queue")[0].Key());
  EXPECT_THAT(cmd.calls, Contains("LANAddToQueue t1"));
  // Closes anything still open from row 0. A leftover menu would still hold "Play next" and break
  // the check that the gone row's menu lacks it.
  r.h.PressKey(framework::ui::key::Escape);
  // The gone row is opened by right click because it has no end buttons, as the table in the test
  // above expects.
  r.h.RightClick("lantr::t1:1");
  EXPECT_TRUE(r.h.ByLabel("Play next").empty());
  ASSERT_FALSE(r.h.ByLabel("Remove").empty());
  r.h.Click(r.h.ByLabel("Remove")[0].Key());
  EXPECT_THAT(cmd.calls, Contains("LANToggleStar track t1"));
}

// ---- the letter index ----

TEST(LanIndexTest, StepAndLetters) {
  // The less height there is per entry, the bigger the step: 1000 / 27 is about 37 and gives 1,
  // 420 / 27 is about 15 and gives 2, and 30 / 27, barely 1, gives 8.
  EXPECT_EQ(lanIndexStep(420, 27), 2);
  EXPECT_EQ(lanIndexStep(1000, 27), 1);
  EXPECT_EQ(lanIndexStep(30, 27), 8);
  // 27 is "#" and the 26 Latin letters. "#" comes first, so index 1 is the first real letter;
  // Korean uses the Latin ones too. The Russian index has 28 entries, fewer than its alphabet
  // would need, but still runs from А to Я.
  EXPECT_EQ(lanIndexLetters("en").size(), 27u);
  EXPECT_EQ(lanIndexLetters("ko")[1], "A");
  auto ru = lanIndexLetters("ru");
  ASSERT_EQ(ru.size(), 28u);
  EXPECT_EQ(ru[1], "А");
  EXPECT_EQ(ru.back(), "Я");
}

TEST(LanIndexTest, ShowsOnlyWhenTheListOverflowsAndJumps) {
  LANCommands cmd;
  LANRig r(&cmd);
  r.panel.tab = tabLibrary;
  r.Screens().lan.chip = "artists";
  for (int i = 0; i < 8; ++i) r.view.Artists.Items.push_back(Item("ar" + std::to_string(i), "A"));
  r.Build();
  r.Build();
  EXPECT_FALSE(r.Has("libindex")) << "eight artists fit";
  // The same eight rows still fit. The index now shows because more pages exist, so the rows in
  // hand are not the whole list.
  r.view.Artists.More = true;
  r.Build();
  ASSERT_TRUE(r.Has("libindex"));
  EXPECT_EQ(r.Find("libletter:#").Label(), "Jump to #");
  // Pretends that more was already requested at 8 artists. The jump has to drop this mark: the
  // restarted list may well reach 8 entries again, and with the old mark in place it would not ask
  // for its next page.
  r.Screens().lan.moreAt["artists"] = 8;
  r.panel.scroll.offset.y = 100;
  r.h.Click("libletter:#");
  // "#" goes out as "0" in the command, while letters are sent as they are.
  EXPECT_THAT(cmd.calls, Contains("LANJump artists 0"));
  EXPECT_FALSE(r.Screens().lan.moreAt.contains("artists"));
  r.SetServer("unavailable");
  r.Build();
  EXPECT_TRUE(r.Find("libletter:#").Disabled());
}

// A jump restarts the list at a letter: past the last entry it comes back
// empty, near the end with a few rows that fit. The list is opened once per
// panel, so the index is then the only way back to the rest of it; a list
// never jumped keeps hiding its index when empty or short.
TEST(LanIndexTest, AJumpedListKeepsItsIndexForTheWayBack) {
  // Describes the list after the optional jump. With index false the strip must be hidden, and the
  // way back is then not tried.
  struct Case {
    std::string name, lang;
    bool jump = false;  // the last letter shown is clicked
    int items = 0;      // what the list then holds (no more pages)
    bool loading = false;
    std::string server = "ok";
    bool index = false;
  };
  const std::vector<Case> cases = {
      {.name = "never jumped, empty", .lang = "en"},
      {.name = "never jumped, fits", .lang = "en", .items = 3},
      {.name = "past the last entry", .lang = "en", .jump = true, .index = true},
      {.name = "past the last entry, Cyrillic", .lang = "ru", .jump = true, .index = true},
      {.name = "a short tail", .lang = "en", .jump = true, .items = 3, .index = true},
      {.name = "the jump loading", .lang = "en", .jump = true, .loading = true, .index = true},
      {.name = "jumped, then unauthorized", .lang = "en", .jump = true, .server = "unauthorized"},
  };
  for (const Case& c : cases) {
    LANCommands cmd;
    LANRig r(&cmd);
    r.h.SetLanguage(c.lang);
    r.panel.tab = tabLibrary;
    r.Screens().lan.chip = "albums";
    r.view.TrackCount = 40;
    for (int i = 0; i < 40; ++i) r.view.Albums.Items.push_back(Item("al" + std::to_string(i), "A"));
    r.view.Albums.More = true;
    r.Build();
    r.Build();
    ASSERT_TRUE(r.Has("libindex")) << c.name;
    if (c.jump) {
      // Not each letter need have a button, since the index may skip some for lack of height. The
      // loop goes through them in order and keeps the last one found, so the test does not depend
      // on the window's height.
      std::string last;
      for (const std::string& l : lanIndexLetters(c.lang)) {
        if (r.Has("libletter:" + l)) last = l;
      }
      // If "#" were the only button, the click would go to the start of the list and the case
      // would no longer test a jump to its end.
      ASSERT_NE(last, "#") << c.name;
      r.h.Click("libletter:" + last);
      ASSERT_THAT(cmd.calls, Contains("LANJump albums " + last)) << c.name;
    }
    // Plays the server's answer to the jump. Assigning a fresh value also clears More, so from
    // here the index cannot be shown on account of further pages; only the remembered jump can
    // keep it.
    r.view.Albums = {};
    for (int i = 0; i < c.items; ++i)
      r.view.Albums.Items.push_back(Item("al" + std::to_string(i), "L"));
    r.view.Albums.Loading = c.loading;
    r.SetServer(c.server);
    r.Build();
    EXPECT_EQ(r.Has("libindex"), c.index) << c.name;
    // Has is tested again because the EXPECT above does not stop the test, and the lines below
    // need the index to be there.
    if (!c.index || !r.Has("libindex")) continue;
    const testkit::Element back = r.Find("libletter:#");
    EXPECT_EQ(back.Label(), c.lang == "ru" ? "Перейти к #" : "Jump to #") << c.name;
    EXPECT_FALSE(back.Disabled()) << c.name;
    r.h.Click("libletter:#");
    EXPECT_THAT(cmd.calls, Contains("LANJump albums 0")) << c.name;
  }
}

// ---- search ----

TEST(LanSearchTest, DebounceOnTheFrameClock) {
  LANCommands cmd;
  LANRig r(&cmd);
  r.panel.scope = scopeLibrary;
  r.panel.query = "ab";
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANSearch ab"), 0);
  // 399 and then 1 more make exactly 400 ms, so both sides of the limit are checked. The clock
  // alone sends nothing: the query goes out during a Build, which is why one follows each Advance.
  r.h.Advance(std::chrono::milliseconds(399));
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANSearch ab"), 0);
  r.h.Advance(std::chrono::milliseconds(1));
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANSearch ab"), 1);
  r.panel.query = "abc";
  r.Build();
  r.h.Advance(std::chrono::milliseconds(200));
  // "abc" stood for only 200 ms, so it was not sent. The new text equals "ab" once its spaces are
  // trimmed, and that was the last query sent, so even a full second later nothing goes out.
  r.panel.query = " ab ";
  r.Build();
  r.h.Advance(std::chrono::seconds(1));
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANSearch ab"), 1) << "typed back to the last one sent";
  EXPECT_EQ(count(cmd.calls, "LANSearch abc"), 0);
  EXPECT_TRUE(r.h.ByLabel("Loading…").size() > 0) << "the view's query differs";
  // Results are shown only when the view's query matches the one asked for; until then the loading
  // line stands in. A section without hits gets no heading, hence no "TRACKS · 0".
  r.view.Search.Query = "ab";
  r.view.Search.Channels = {{.ID = "ch_a", .Name = "Jazz"}};
  r.Build();
  EXPECT_TRUE(r.Has("lanch:ch_a"));
  EXPECT_FALSE(r.h.ByLabel("CHANNELS · 1").empty());
  EXPECT_TRUE(r.h.ByLabel("TRACKS · 0").empty());
}

TEST(LanSearchTest, UnusableServerSendsTheEmptyQuery) {
  LANCommands cmd;
  LANRig r(&cmd);
  r.panel.scope = scopeLibrary;
  r.panel.query = "ab";
  r.Build();
  r.h.Advance(std::chrono::milliseconds(400));
  r.Build();
  EXPECT_THAT(cmd.calls, ElementsAre("LANSearch ab"));
  // The clock is not advanced after this, so the second command cannot come from the debounce. Its
  // trailing space is the empty query, which withdraws the search still standing on the server
  // side.
  r.SetServer("certificate");
  r.Build();
  EXPECT_TRUE(r.Has("lanhint"));
  EXPECT_THAT(cmd.calls, ElementsAre("LANSearch ab", "LANSearch ")) << "sent at once";
}

// ---- pages ----

TEST(LanPageTest, PushBackAndClose) {
  LANCommands cmd;
  LANRig r(&cmd);
  r.panel.tab = tabLibrary;
  r.Screens().lan.chip = "artists";
  r.view.Artists.Items = {Item("ar1", "Band")};
  r.Build();
  r.h.Click("lanit:artists:ar1");
  EXPECT_THAT(cmd.calls, Contains("LANPush artist ar1"));
  // The click only sends a command; the page appears when the view lists it. The test fills
  // view.Pages by hand in place of whatever handles LANPush.
  app::LANPageView artist{.Kind = "artist", .ID = "ar1", .Title = "Band"};
  artist.Albums = {Item("al1", "One", "2001"), Item("al2", "Two"), Item("al3", "Three")};
  r.view.Pages = {artist};
  // Gives the page's slide time to end, so that the tiles are measured and clicked at rest.
  r.h.Advance(std::chrono::seconds(1));
  r.Build();
  // The grid has two albums to a row, and a row's key carries the index of its first album: row 0
  // holds al1 and al2, row 2 holds al3, and there is no row 4. The lone al3 must not stretch
  // across the row, hence the equal widths.
  EXPECT_TRUE(r.Has("lanagrid:0"));
  EXPECT_TRUE(r.Has("lanagrid:2"));
  EXPECT_FALSE(r.Has("lanagrid:4"));
  EXPECT_EQ(r.Find("lanatile:al1").Bounds().w, r.Find("lanatile:al3").Bounds().w);
  r.h.Click("lanatile:al2");
  EXPECT_THAT(cmd.calls, Contains("LANPush album al2"));
  app::LANPageView album{.Kind = "album", .ID = "al2", .Title = "Two"};
  album.Tracks = {{.Track = Track("t1", "Song", "Band", "al2", 60), .Number = 1}};
  r.view.Pages = {artist, album};
  r.Build();
  r.h.Click("lanplayall");
  r.h.Click("lanshuffle");
  // The track id is empty, so no starting track is named; this leaves one trailing space here and
  // two spaces before "shuffle".
  EXPECT_THAT(cmd.calls, Contains("PlayLANContext album al2 "));
  EXPECT_THAT(cmd.calls, Contains("PlayLANContext album al2  shuffle"));
  // Cleared so that ElementsAre sees only what Escape sends.
  cmd.calls.clear();
  r.h.PressKey(framework::ui::key::Escape);
  EXPECT_THAT(cmd.calls, ElementsAre("LANPop")) << "back inside the history";
  r.view.Pages = {artist};
  r.Build();
  cmd.calls.clear();
  r.h.PressKey(framework::ui::key::Escape);
  EXPECT_THAT(cmd.calls, ElementsAre("LANPop")) << "the last page closes and empties";
  auto& ps = r.Screens();
  EXPECT_TRUE(ps.pg.leaving);
  // The view loses its last page while the panel is still sliding it out. The page must draw from
  // content it kept, or it would turn blank in the middle of the animation.
  r.view.Pages.clear();
  r.Build();
  EXPECT_TRUE(r.Has("lanhero")) << "the sliding page keeps its content";
}

TEST(LanPageTest, MoreOncePerTrackCountAndErrors) {
  LANCommands cmd;
  LANRig r(&cmd);
  app::LANPageView page{.Kind = "folder", .ID = "f1", .Title = "Rock"};
  page.Tracks = {{.Track = Track("t1", "Song")}};
  page.More = true;
  r.view.Pages = {page};
  // Opens the page without a click: the key has to equal the id of the page in the view.
  r.Screens().pg = pageState{.kind = pageLAN, .key = "f1"};
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANLoadMorePage"), 0) << "never on the page's first frame";
  r.Build();
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANLoadMorePage"), 1);
  // The track count goes from 1 to 2, so the very next frame asks again. The rule is the same as
  // for the main lists, once per count, except that a page holds back on its first frame.
  r.view.Pages[0].Tracks.push_back({.Track = Track("t2", "Other")});
  r.Build();
  EXPECT_EQ(count(cmd.calls, "LANLoadMorePage"), 2);
  // Both flags are set at once: the error line wins over the loading line, and the tracks already
  // fetched stay on the page.
  r.view.Pages[0].Err = true;
  r.view.Pages[0].Loading = true;
  r.Build();
  EXPECT_TRUE(r.Has("lanpgerr"));
  EXPECT_TRUE(r.h.ByLabel("Loading…").empty());
  EXPECT_TRUE(r.Has("lantr:f1:t2:1"));
}

// ---- the My tab's segments ----

TEST(MySegmentTest, ChipsByAvailability) {
  struct Case {
    std::string name;
    bool podcasts, lan, offline;
    std::vector<std::string> want;  // chip labels in order; empty: no strip
  };
  // The stations' count is 2 although three ids are favourites, because "gone" matches no station
  // in the model. Offline takes away Radio and Podcasts even where podcasts are on, as the last
  // case shows; with radio alone there is nothing to choose between and the strip is left out.
  const std::vector<Case> cases = {
      {"radio only", false, false, false, {}},
      {"podcasts", true, false, false, {"All", "Radio · 2", "Podcasts"}},
      {"library", false, true, false, {"All", "Radio · 2", "Library"}},
      {"library offline", true, true, true, {"All", "Library"}},
  };
  for (const Case& c : cases) {
    LANCommands cmd;
    LANRig r(&cmd);
    r.model =
        testsupport::ModelOf({testsupport::Station("s1", "One"), testsupport::Station("s2", "Two")},
                             {"s1", "s2", "gone"});
    r.SetServer(c.lan ? "ok" : "");
    r.panel.Podcasts = [&] { return c.podcasts; };
    r.panel.Offline = [&] { return c.offline; };
    r.panel.tab = tabMy;
    r.Build();
    r.panel.tab = tabMy;  // offline moved it once to Library
    r.Build();
    if (c.want.empty()) {
      EXPECT_FALSE(r.Has("myseg")) << c.name;
      continue;
    }
    ASSERT_TRUE(r.Has("myseg")) << c.name;
    std::vector<std::string> got;
    // Collects the labels in the order of the children, so the comparison covers the order of the
    // chips as well as their presence.
    for (const auto& e : r.Find("myseg").Children()) got.push_back(e.Label());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(r.Find("myseg:all").Selected()) << c.name;
    EXPECT_EQ(r.Find("myseg").Role(), framework::ui::Role::TabList) << c.name;
  }
}

TEST(MySegmentTest, LibrarySegmentListsTheStarredItems) {
  LANCommands cmd;
  LANRig r(&cmd);
  r.model = testsupport::ModelOf({testsupport::Station("s1", "One")}, {"s1"});
  r.SetServer("ok");
  r.panel.tab = tabMy;
  r.Build();
  // The segment is kept as a number in the panel, 4 for the library, and does not depend on which
  // other chips are shown: here the strip has no Podcasts.
  r.h.Click("myseg:lib");
  r.Build();
  EXPECT_EQ(r.panel.mySeg, 4);
  EXPECT_TRUE(r.Find("myseg:lib").Selected());
  EXPECT_TRUE(r.Has("lanhint")) << "nothing starred yet";
  r.view.My.Albums = {Item("al1", "Kept", "Band")};
  r.view.My.Tracks = {{.Track = Track("t1", "Song", "Band"), .Starred = true}};
  r.Build();
  EXPECT_TRUE(r.Has("lanit:albums:al1"));
  // Row 0 although an album stands above it: tracks are numbered on their own here, unlike in the
  // folder list, where they count on from the folders.
  EXPECT_TRUE(r.Has("lantr::t1:0"));
  EXPECT_FALSE(r.h.ByLabel("ALBUMS").empty());
}

}  // namespace
}  // namespace sonavel::ui
