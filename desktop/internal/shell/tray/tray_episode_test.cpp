// The tray's episode menu, Podcasts submenu and LAN group from model
// snapshots, with actions that have all, some or none of the capabilities.

#include "shell/tray/tray_episode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ui/texts.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using playback::ContentKind;
using playback::State;

// Has none of the optional capabilities, so the builders' casts to them fail. Calls are logged as
// text in got, in order; the methods with empty bodies leave no trace there.
class plainActions : public menuActions {
 public:
  void Quit() override { got.push_back("Quit"); }
  void Select(const std::string& id) override { got.push_back("Select " + id); }
  void SetSleepTimer(base::Duration d) override {
    // Whole minutes: a 15-minute timer logs "Sleep 15", and Off would log "Sleep 0".
    got.push_back("Sleep " +
                  std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()));
  }
  void SetVolume(double) override {}
  void Show() override {}
  void SkipToLive() override {}
  void Toggle() override { got.push_back("Toggle"); }
  void ToggleMute() override {}
  std::vector<std::string> got;
};

// Public inheritance from each capability interface is what lets dynamic_cast reach them from a
// menuActions pointer. A new capability has to be added here before the menus under test can show
// its entries.
class fullActions final : public plainActions,
                          public podMenuActions,
                          public podRefreshActions,
                          public episodeActions,
                          public lanChannelActions {
 public:
  void OpenPodcasts() override { got.push_back("OpenPodcasts"); }
  void PlayEpisode(const std::string& key) override { got.push_back("PlayEpisode " + key); }
  // PodMenu and PodSubscriptions run while a menu is built and are not logged, so got holds clicks
  // only. Tests steer their answers through offered and following.
  std::vector<PodMenuItem> PodMenu() override { return offered; }
  bool PodSubscriptions() override { return following; }
  void RefreshPodcasts() override { got.push_back("Refresh"); }
  void SetSleepAtEndOfEpisode(bool on) override { got.push_back(on ? "AtEnd on" : "AtEnd off"); }
  // std::to_string prints six decimals, hence "Speed 1.500000" in the expectations.
  void SetSpeed(double r) override { got.push_back("Speed " + std::to_string(r)); }
  void SkipBy(base::Duration d) override {
    got.push_back("Skip " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
  void PlayLANChannel(const app::LANChannel& c) override { got.push_back("Channel " + c.ID); }
  std::vector<PodMenuItem> offered;
  bool following = true;
};

// Shows separators as "-", so a single list checks the entries, their order and the grouping.
std::vector<std::string> labels(const std::vector<menuEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Kind == entryKind::kSeparator ? "-" : e.Label);
  return out;
}

// Searches the given level only, not the submenus. The pointer leads into the vector, so the
// vector must live as long as the result is used.
const menuEntry* find(const std::vector<menuEntry>& es, std::string_view label) {
  for (const auto& e : es) {
    if (e.Label == label) return &e;
  }
  return nullptr;
}

// Lists the checked entries of the submenu, not the entry itself; an empty result means that
// nothing is checked.
std::vector<std::string> checked(const menuEntry& e) {
  std::vector<std::string> out;
  for (const auto& s : e.Sub) {
    if (s.Checked) out.push_back(s.Label);
  }
  return out;
}

// Position zero of 65 minutes makes the time left "1 h 5 min", which also covers the split into
// hours.
app::Model episodeModel(State st = State::kPaused) {
  app::Model m;
  m.Playback.Kind = ContentKind::kEpisode;
  m.Playback.State = st;
  m.Playback.Episode = {.Key = "ep1", .Title = "Pilot", .Show = "The Show"};
  m.Playback.Duration = 65min;
  m.Playback.Position = 0s;
  return m;
}

// Goes through buildMenu, so it also covers the choice of the episode menu by content kind. The
// station group and the extra entries are empty here and must leave no separators behind.
TEST(EpisodeMenu, WholeMenuInGroupOrderWithEveryCapability) {
  fullActions a;
  a.offered = {{"k1", "One"}};
  auto es = buildMenu(a, {}, {episodeModel(), menuLabelsFor("en")});
  EXPECT_THAT(labels(es),
              ElementsAre("Continue · Pilot", "The Show · 1 h 5 min left", "Back 15 seconds",
                          "Forward 30 seconds", "Speed", "-", "Podcasts", "-", "Sleep timer", "-",
                          "Open Sonavel", "-", "Quit Sonavel"));
  EXPECT_TRUE(find(es, "The Show · 1 h 5 min left")->Disabled);
  // The episode menu has no volume entry.
  EXPECT_EQ(find(es, "Volume"), nullptr);
  find(es, "Back 15 seconds")->Click();
  find(es, "Forward 30 seconds")->Click();
  find(es, "Continue · Pilot")->Click();
  EXPECT_THAT(a.got, ElementsAre("Skip -15", "Skip 30", "Toggle"));
}

// The skip, speed and podcast entries go, and the sleep submenu loses its last entry together with
// the separator before it.
TEST(EpisodeMenu, WithoutCapabilitiesOnlyTheCommonItemsShow) {
  plainActions a;
  auto es = buildMenu(a, {}, {episodeModel(), menuLabelsFor("en")});
  EXPECT_THAT(labels(es), ElementsAre("Continue · Pilot", "The Show · 1 h 5 min left", "-",
                                      "Sleep timer", "-", "Open Sonavel", "-", "Quit Sonavel"));
  EXPECT_THAT(labels(find(es, "Sleep timer")->Sub),
              ElementsAre("Off", "15 min", "30 min", "60 min"));
}

TEST(EpisodeMenu, ActionWordAndTimeLeft) {
  struct c {
    State st;
    base::Duration pos, dur;
    const char* locale;
    std::vector<std::string> want;
  };
  // The 29 s and 30 s rows sit on either side of the rounding step, giving 0 and 1 min. In the row
  // at 70 of 65 minutes the difference is negative and has to be shown as 0.
  for (const auto& t : std::vector<c>{
           {State::kPaused, 0s, 65min, "en", {"Continue · Pilot", "The Show · 1 h 5 min left"}},
           {State::kIdle, 10min, 12min, "en", {"Continue · Pilot", "The Show · 2 min left"}},
           {State::kFailed, 0s, 29s, "en", {"Retry · Pilot", "The Show · 0 min left"}},
           {State::kBuffering, 0s, 30s, "en", {"Pause · Pilot", "The Show · 1 min left"}},
           {State::kPlaying, 70min, 65min, "en", {"Pause · Pilot", "The Show · 0 min left"}},
           {State::kPaused,
            0s,
            95min,
            "ru",
            {"Продолжить · Pilot", "The Show · осталось 1 ч 35 мин"}},
       }) {
    SCOPED_TRACE(t.want[0]);
    plainActions a;
    app::Model m = episodeModel(t.st);
    m.Playback.Position = t.pos;
    m.Playback.Duration = t.dur;
    auto g = episodePlaybackGroup(a, {m, menuLabelsFor(t.locale)});
    EXPECT_EQ(labels(g), t.want);
  }
}

TEST(EpisodeMenu, SpeedLabelsAndTheCheckedRate) {
  fullActions a;
  // "1×" is the same in both languages, as there is no decimal point to turn into a comma.
  for (auto [locale, want] :
       {std::pair{"en", std::vector<std::string>{"0.5×", "1×", "1.5×", "2×", "3×"}},
        std::pair{"ru", std::vector<std::string>{"0,5×", "1×", "1,5×", "2×", "3×"}}}) {
    app::Model m = episodeModel();
    auto g = episodePlaybackGroup(a, {m, menuLabelsFor(locale)});
    auto speed = find(g, std::string(ui::Translate(locale, "Speed", "Скорость")));
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(labels(speed->Sub), want);
  }
  struct c {
    double rate;
    std::vector<std::string> want;
  };
  // Rates 0 and -2 stand for normal speed and check 1×, while 1.25 is a valid rate that is not
  // offered and checks nothing.
  for (const auto& t :
       std::vector<c>{{0, {"1×"}}, {-2, {"1×"}}, {1.25, {}}, {3, {"3×"}}, {0.5, {"0.5×"}}}) {
    SCOPED_TRACE(t.rate);
    app::Model m = episodeModel();
    m.Playback.Rate = t.rate;
    auto g = episodePlaybackGroup(a, {m, menuLabelsFor("en")});
    EXPECT_EQ(checked(*find(g, "Speed")), t.want);
  }
  auto g = episodePlaybackGroup(a, {episodeModel(), menuLabelsFor("en")});
  // Index 2 is 1.5×. The model and labels passed in are already gone, so this also shows that the
  // handler needs only the actions object.
  find(g, "Speed")->Sub[2].Click();
  EXPECT_THAT(a.got, ElementsAre("Speed 1.500000"));
}

TEST(EpisodeMenu, SleepSubmenu) {
  fullActions a;
  struct c {
    base::Duration in;
    bool atEnd;
    std::string label;
    std::vector<std::string> checks;
  };
  // Off is checked only when neither kind of timer is set. The 61 s row expects the time rounded
  // up to 2 min and no check, not even on a preset.
  for (const auto& t : std::vector<c>{{0s, false, "Sleep timer", {"Off"}},
                                      {0s, true, "Sleep timer", {"Until the end of the episode"}},
                                      {61s, false, "Sleep timer · 2 min", {}}}) {
    SCOPED_TRACE(t.label);
    app::Model m = episodeModel();
    m.Playback.SleepIn = t.in;
    m.Playback.SleepAtEnd = t.atEnd;
    auto g = episodeSleepGroup(a, {m, menuLabelsFor("en")});
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].Label, t.label);
    EXPECT_THAT(labels(g[0].Sub), ElementsAre("Off", "15 min", "30 min", "60 min", "-",
                                              "Until the end of the episode"));
    EXPECT_EQ(checked(g[0]), t.checks);
  }
  app::Model m = episodeModel();
  m.Playback.SleepAtEnd = true;
  auto g = episodeSleepGroup(a, {m, menuLabelsFor("en")});
  g[0].Sub.back().Click();  // chosen again: stays on
  // Index 1 is the 15-minute preset, right after Off.
  g[0].Sub[1].Click();
  EXPECT_THAT(a.got, ElementsAre("AtEnd on", "Sleep 15"));
}

TEST(PodcastsMenu, FourEpisodesAtMostAndNoLeadingSeparator) {
  fullActions a;
  // Two more than the submenu shows, so E5 and E6 have to be cut from the end.
  for (int i = 1; i <= 6; ++i)
    a.offered.push_back({"k" + std::to_string(i), "E" + std::to_string(i)});
  auto g = podcastsMenuGroup(a, menuLabelsFor("en"));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_THAT(labels(g[0].Sub),
              ElementsAre("E1", "E2", "E3", "E4", "-", "Refresh podcasts", "Open podcasts"));
  // With four episodes the separator is index 4, so 3 is the last episode, 5 the refresh entry and
  // 6 the open entry.
  g[0].Sub[3].Click();
  g[0].Sub[5].Click();
  g[0].Sub[6].Click();
  EXPECT_THAT(a.got, ElementsAre("PlayEpisode k4", "Refresh", "OpenPodcasts"));

  // Without episodes the separator must go too, or the submenu would start with a line.
  a.offered.clear();
  EXPECT_THAT(labels(podcastsMenuGroup(a, menuLabelsFor("en"))[0].Sub),
              ElementsAre("Refresh podcasts", "Open podcasts"));
  // With nothing followed, the refresh entry goes as well and only the open entry stays.
  a.following = false;
  EXPECT_THAT(labels(podcastsMenuGroup(a, menuLabelsFor("ru"))[0].Sub),
              ElementsAre("Открыть подкасты"));
}

// A default model holds no episode, so buildMenu makes the normal menu. An offered episode is not
// enough to bring the group in: following decides.
TEST(PodcastsMenu, TheNormalMenuShowsPodcastsOnlyWhileOneIsFollowed) {
  fullActions a;
  a.offered = {{"k1", "One"}};
  a.following = false;
  EXPECT_THAT(stationPodcastsGroup(a, menuLabelsFor("en")), IsEmpty());
  app::Model m;
  // The menu is a temporary, so the pointer from find is compared within the same statement and
  // not kept.
  EXPECT_EQ(find(buildMenu(a, {}, {m, menuLabelsFor("en")}), "Podcasts"), nullptr);
  a.following = true;
  auto es = buildMenu(a, {}, {m, menuLabelsFor("en")});
  ASSERT_NE(find(es, "Podcasts"), nullptr);
  plainActions none;
  EXPECT_THAT(stationPodcastsGroup(none, menuLabelsFor("en")), IsEmpty());
}

TEST(LANServerRow, CountsAndNouns) {
  struct c {
    const char* locale;
    int clients, streams;
    const char* want;
  };
  // The Russian rows pair counts whose last digits mislead: 12 and 111 take the "many" form, 21
  // takes one, 104 takes few. For -22 the noun follows 22 while the number keeps its sign. In
  // English only exactly 1 is singular, so -1 and 0 take the plural.
  for (const auto& t : std::vector<c>{
           {"en", 1, 0, "Server: 1 client, 0 streams"},
           {"en", 2, 1, "Server: 2 clients, 1 stream"},
           {"en", -1, 11, "Server: -1 clients, 11 streams"},
           {"ru", 21, 3, "Сервер: 21 клиент, 3 потока"},
           {"ru", 12, 0, "Сервер: 12 клиентов, 0 потоков"},
           {"ru", 111, 104, "Сервер: 111 клиентов, 104 потока"},
           {"ru", 1, 5, "Сервер: 1 клиент, 5 потоков"},
           {"ru", -22, 14, "Сервер: -22 клиента, 14 потоков"},
       }) {
    EXPECT_EQ(lanServerRow(t.locale, t.clients, t.streams), t.want);
  }
}

// LAN and LANSettings are both set even for an empty server state or no channels, so these tests
// reach the checks on the contents and not the null checks. Channels are numbered from 1: ch_1 is
// named C1.
app::Model lanModel(std::string server, int channels) {
  app::Model m;
  auto lan = std::make_shared<app::LANModel>();
  lan->Server = std::move(server);
  m.LAN = lan;
  auto set = std::make_shared<app::LANSettings>();
  for (int i = 1; i <= channels; ++i) {
    set->Client.Channels.push_back(
        {.ID = "ch_" + std::to_string(i), .Name = "C" + std::to_string(i)});
  }
  m.LANSettings = set;
  return m;
}

TEST(LANGroup, ChannelsOnlyWhileConnectedAndAtMostTen) {
  struct c {
    std::string server;
    int channels;
    size_t shown;  // channel items; 0: no submenu
  };
  fullActions a;
  // "updating" still counts as connected. 12 channels are cut to 10, an empty list gives no
  // submenu, and an unauthorized or empty state hides the channels that are there.
  for (const auto& t : std::vector<c>{
           {"ok", 12, 10}, {"updating", 2, 2}, {"ok", 0, 0}, {"unauthorized", 3, 0}, {"", 3, 0}}) {
    SCOPED_TRACE(t.server);
    auto g = lanGroup(a, {lanModel(t.server, t.channels), menuLabelsFor("en")});
    if (t.shown == 0) {
      EXPECT_THAT(g, IsEmpty());
    } else {
      ASSERT_EQ(g.size(), 1u);
      EXPECT_EQ(g[0].Label, "Channels");
      EXPECT_EQ(g[0].Sub.size(), t.shown);
    }
  }
  // Connected and with channels, but the actions cannot play one, so the group stays empty.
  plainActions none;
  EXPECT_THAT(lanGroup(none, {lanModel("ok", 3), menuLabelsFor("en")}), IsEmpty());
}

TEST(LANGroup, ThePlayingChannelIsCheckedAndTheServerLineShowsWhileRunning) {
  fullActions a;
  app::Model m = lanModel("ok", 3);
  m.Playback.Kind = ContentKind::kLanChannel;
  m.Playback.State = State::kPlaying;
  m.Playback.Channel.ID = "ch_2";
  // Works on a copy of the settings and then puts it in the model. Model and test share that
  // object from then on, so later changes through set show in the next menu built from m.
  auto set = std::make_shared<app::LANSettings>(*m.LANSettings);
  set->Server.Enabled = true;
  set->Server.Available = true;
  set->Server.Status.State = "running";
  set->Server.Status.Clients = 1;
  m.LANSettings = set;
  auto g = lanGroup(a, {m, menuLabelsFor("en")});
  EXPECT_THAT(labels(g), ElementsAre("Channels", "Server: 1 client, 0 streams"));
  EXPECT_TRUE(g[1].Disabled);
  EXPECT_THAT(checked(g[0]), ElementsAre("C2"));
  g[0].Sub[0].Click();
  EXPECT_THAT(a.got, ElementsAre("Channel ch_1"));

  // The channel ID stays in place on purpose: idle playback alone must remove the check.
  m.Playback.State = State::kIdle;
  EXPECT_THAT(checked(lanGroup(a, {m, menuLabelsFor("en")})[0]), IsEmpty());
  // Stopping the own server takes away its status line but not the channels, which come from the
  // client side.
  set->Server.Status.State = "stopped";
  EXPECT_THAT(labels(lanGroup(a, {m, menuLabelsFor("en")})), ElementsAre("Channels"));

  // In the normal menu the LAN group follows the station group.
  set->Server.Status.State = "running";
  auto es = buildMenu(a, {}, {m, menuLabelsFor("en")});
  auto ls = labels(es);
  auto at = std::find(ls.begin(), ls.end(), "Channels");
  ASSERT_NE(at, ls.end());
  // The entry before "Channels" is a separator, so the LAN entries form a group of their own.
  EXPECT_EQ(*(at - 1), "-");
}

}  // namespace
}  // namespace sonavel::shell
