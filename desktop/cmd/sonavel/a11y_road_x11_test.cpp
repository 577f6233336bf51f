// The whole program as a screen reader hears it while a station on the
// local network is asked about and then plays: the question is an alert
// with its text and its focused default button, the keyboard moves that
// focus with events, and every new title the stream sends (set through
// Icecast's admin page) is said once, and a pause is said as the panel
// shows it. Screenshots go to $SONAVEL_TEST_SHOTS when it names a folder.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "atspi_road.h"
#include "tone_station.h"

namespace sonavel::startup::road {
namespace {

class A11yRoad : public FocusingRoad {
 protected:
  void SetUp() override {
    AtspiRoad::SetUp();
    if (IsSkipped()) return;
    startStreamPeers();
  }

  // Hands Tone's link to the program and moves the keyboard from the
  // local-network question's safe default to its "Play".
  void toTheQuestionsPlay() {
    ASSERT_NO_FATAL_FAILURE(handOver(d_, "sonavel://station/" + toneID_));
    ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
        x_->Display(), "Sonavel", [](int n) { return n == 2; }, kLimit));
    // Only the active window has a focused element: the box has the
    // keyboard first, as a person's click on it gives it.
    ASSERT_NO_FATAL_FAILURE(boxKeys({}));
    ASSERT_FALSE(waitFocused(d_, "Cancel").is_null());
    ASSERT_NO_FATAL_FAILURE(boxKeys({"Tab"}));
    ASSERT_FALSE(waitFocused(d_, "Play").is_null());
  }

  // The station "Tone" on the loopback mount, a favourite of the guest
  // library, never approved for the local network.
  void seedTone() { seedFavorite("Tone", icecast_->Url("/tone.mp3")); }
  // The favourite `name` at `url` in the guest library, never approved for
  // the local network; toneID_ names it.
  void seedFavorite(const std::string& name, const std::string& url) {
    const std::vector<std::string> ids = seedFavorites(d_.config(), {{name, url}});
    ASSERT_EQ(ids.size(), 1u);
    toneID_ = ids[0];
  }
  // The program started with the tone station saved, on a desktop without
  // a tray: once the box about the missing tray is answered, the panel
  // alone is left.
  void startWithThePanelAlone() {
    ASSERT_NO_FATAL_FAILURE(seedTone());
    ASSERT_NO_FATAL_FAILURE(start(d_, false));
    ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
        x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
  }

  // The program's visible window titled "Sonavel" that is not the panel
  // (a message box); "" when there is none.
  std::string box() {
    const std::string panel = window(d_, "Sonavel");
    auto all = ::sonavel::testing::XdoSearch(
        x_->Display(),
        {"--onlyvisible", "--pid", std::to_string(d_.prog->Pid()), "--name", "^Sonavel$"}, kLimit);
    if (!all) return "";
    for (const std::string& id : *all)
      if (id != panel) return id;
    return "";
  }

  // Gives the message box the keyboard, then types `ks` into it (none:
  // only the keyboard).
  void boxKeys(std::vector<std::string> ks) {
    if (!ks.empty()) ks.insert(ks.begin(), {"key", "--clearmodifiers"});
    auto r = ::sonavel::testing::XdoOnWindow(
        x_->Display(), [&] { return box(); },
        [&](const std::string& id) {
          std::vector<std::string> args = {"windowfocus", "--sync", id};
          args.insert(args.end(), ks.begin(), ks.end());
          return args;
        },
        kLimit);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }

  // The listener's events of `type` whose data is `data`.
  static long count(const std::vector<json>& events, const std::string& type,
                    const std::string& data) {
    return std::count_if(events.begin(), events.end(), [&](const json& e) {
      return e.value("type", "") == type && e.value("data", "") == data;
    });
  }

  Device d_{.name = "A"};
  std::string toneID_;
};

constexpr char kQuestion[] = "Play a station on your local network?";

TEST_F(A11yRoad, TheLocalNetworkQuestionIsAnAlertAndEachNewTitleIsSaidOnce) {
  ASSERT_NO_FATAL_FAILURE(startWithThePanelAlone());

  auto focus = d_.a11y->Listen({"--app", "sonavel", "--events", "focus:", "--count", "1000",
                                "--until", "Play", "--timeout", "600"});
  ASSERT_TRUE(focus.has_value()) << focus.error().Text();
  auto activated = d_.a11y->Listen(
      {"--app", "sonavel", "--events", "window:activate", "--count", "1000", "--timeout", "600"});
  ASSERT_TRUE(activated.has_value()) << activated.error().Text();
  auto boxTold = d_.a11y->Listen({"--app", "sonavel", "--events",
                                  "window:activate,focus:,object:state-changed:focused,object:"
                                  "state-changed:defunct",
                                  "--count", "100000", "--timeout", "600"});
  ASSERT_TRUE(boxTold.has_value()) << boxTold.error().Text();
  ASSERT_NO_FATAL_FAILURE(handOver(d_, "sonavel://station/" + toneID_));

  // The question: an alert named by it, its detail readable, the keyboard
  // on its default button (the safe one).
  json alert = waitFor(
      d_, [](const json& n) { return n.value("role", "") == "alert" && named(n, kQuestion); },
      "the local-network question as an alert");
  ASSERT_FALSE(alert.is_null());
  EXPECT_NE(FindIn(alert,
                   [](const json& n) {
                     return n.value("text", "").find("This station is at 127.0.0.1") !=
                            std::string::npos;
                   }),
            nullptr)
      << alert.dump(1);
  // Only the active window has a focused element: the box has the
  // keyboard first, as a person's click on it gives it.
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 2; }, kLimit));
  ASSERT_NO_FATAL_FAILURE(boxKeys({}));
  json cancel = waitFor(
      d_,
      [](const json& n) {
        return named(n, "Cancel") && n.value("role", "") == "push button" &&
               hasState(n, "focused") && hasState(n, "focusable");
      },
      "the default button Cancel with the focus");
  ASSERT_FALSE(cancel.is_null());
  shot("a11y-localnet-alert");

  // Tab moves the focus to "Play", with a focus event after Cancel's.
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 2; }, kLimit));
  // The box has the keyboard in a frame before the Tab's: focus events go
  // out for the active window only, and a box that became active in the
  // Tab's own frame would tell only where the Tab left the focus.
  ASSERT_NO_FATAL_FAILURE(boxKeys({}));
  ASSERT_FALSE(waitFor(
                   d_,
                   [](const json& n) {
                     return n.value("role", "") == "alert" && named(n, kQuestion) &&
                            hasState(n, "active");
                   },
                   "the question's window active")
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(boxKeys({"Tab"}));
  ASSERT_FALSE(waitFocused(d_, "Play").is_null());
  std::vector<json> moves = ::sonavel::testing::AtspiStack::Events(*focus, kLimit);
  auto at = [&](const std::string& name) {
    return std::find_if(moves.begin(), moves.end(), [&](const json& e) {
      return e.value("type", "") == "focus:" && e.value("name", "") == name &&
             e.value("role", "") == "push button";
    });
  };
  ASSERT_NE(at("Play"), moves.end()) << d_.prog->Stderr();
  EXPECT_LT(at("Cancel"), at("Play"));

  // Played: each new title of the stream is said once, as an announcement
  // and as the panel's notice showing with it (which Orca 43 speaks). The
  // third title only ends the listening.
  const std::string first = "Nina Simone - Sinnerman", second = "Miles Davis - So What",
                    third = "Chet Baker - Alone Together";
  auto said = d_.a11y->Listen({"--app", "sonavel", "--events",
                               "object:announcement,object:state-changed:showing", "--count",
                               "1000", "--until", third, "--timeout", "600"});
  ASSERT_TRUE(said.has_value()) << said.error().Text();
  ASSERT_NO_FATAL_FAILURE(boxKeys({"Return"}));
  ASSERT_FALSE(waitText(d_, "LIVE").is_null());
  ASSERT_THAT(icecast_->SetTitle(first), ::sonavel::testing::IsOk());
  ASSERT_FALSE(
      waitFor(
          d_, [](const json& n) { return named(n, "Sinnerman") && n.value("role", "") == "label"; },
          "the title as the player's text")
          .is_null());
  ASSERT_FALSE(waitFor(
                   d_,
                   [](const json& n) {
                     return n.value("role", "") == "label" &&
                            n.value("name", "").find("Nina Simone") != std::string::npos;
                   },
                   "the artist as the player's text")
                   .is_null());
  shot("a11y-title");
  ASSERT_THAT(icecast_->SetTitle(second), ::sonavel::testing::IsOk());
  ASSERT_FALSE(waitText(d_, "So What").is_null());
  ASSERT_THAT(icecast_->SetTitle(third), ::sonavel::testing::IsOk());
  std::vector<json> heard = ::sonavel::testing::AtspiStack::Events(*said, kLimit);
  auto shown = [&](const std::string& title) {
    return std::count_if(heard.begin(), heard.end(), [&](const json& e) {
      return e.value("type", "") == "object:state-changed:showing" &&
             e.value("role", "") == "notification" && e.value("name", "") == title &&
             e.value("detail1", 0) == 1;
    });
  };
  for (const std::string& title : {first, second}) {
    EXPECT_EQ(count(heard, "object:announcement", title), 1) << title << json(heard).dump(1);
    EXPECT_EQ(shown(title), 1) << title << json(heard).dump(1);
  }
  // Paused by Space: the row reads "Paused", and the status the panel then
  // shows under the station is said.
  ASSERT_NO_FATAL_FAILURE(listenFocus(d_, "object:state-changed:showing"));
  before();
  ASSERT_NO_FATAL_FAILURE(keys(Win{&d_, "Sonavel"}, {"space"}));
  ASSERT_FALSE(waitFor(
                   d_,
                   [](const json& n) {
                     return n.value("id", "").starts_with("row:") &&
                            n.value("name", "").starts_with("Tone, Paused");
                   },
                   "the station's row paused")
                   .is_null());
  const json badge = waitFor(
      d_,
      [](const json& n) {
        return n.value("id", "") == "badge" && !n.value("name", "").empty() &&
               n.value("name", "") != "LIVE";
      },
      "the paused status");
  ASSERT_FALSE(badge.is_null());
  const std::string status = badge.value("name", "");
  EXPECT_EQ(FocusingRoad::said([&](const std::string& t) { return t == status; }, "the status"),
            status);
  // The question's window was activated once: answered and gone, it never
  // came back for a frame it still drew.
  // The question's window is told active before any of its buttons has the
  // focus, and once it is gone nothing of it is told again.
  const std::vector<json> told = ::sonavel::testing::AtspiStack::EventsSoFar(*boxTold);
  const auto ofTheBox = [](const json& e) {
    return e.value("name", "") == kQuestion || text(e, "id").starts_with("msgbox-");
  };
  const auto active = std::ranges::find_if(told, [](const json& e) {
    return e.value("type", "") == "window:activate" && e.value("name", "") == kQuestion;
  });
  const auto firstFocus = std::ranges::find_if(
      told, [](const json& e) { return text(e, "id").starts_with("msgbox-button:"); });
  EXPECT_LT(active, firstFocus) << json(told).dump(1);
  const auto gone = std::ranges::find_if(told, [](const json& e) {
    return e.value("type", "") == "object:state-changed:defunct" &&
           e.value("name", "") == kQuestion && detail1(e) == 1;
  });
  ASSERT_NE(gone, told.end()) << json(told).dump(1);
  EXPECT_EQ(std::find_if(gone + 1, told.end(), ofTheBox), told.end()) << json(told).dump(1);
  std::vector<json> windows = ::sonavel::testing::AtspiStack::EventsSoFar(*activated);
  EXPECT_EQ(count(windows, "window:activate", kQuestion), 1) << json(windows).dump(1);
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// A screen reader keeps hearing the program after other accessibility
// clients came and went: the registry tells of every connection that
// closes, also of those that never listened for anything (tree readers,
// each toolkit application as it ends), and the program still sends the
// player's star turning on and off to the one that does listen.
TEST_F(A11yRoad, AListenerStillHearsChangesAfterOtherClientsComeAndGo) {
  ASSERT_NO_FATAL_FAILURE(startWithThePanelAlone());
  ASSERT_NO_FATAL_FAILURE(toTheQuestionsPlay());
  ASSERT_NO_FATAL_FAILURE(boxKeys({"Return"}));
  ASSERT_FALSE(waitText(d_, "LIVE").is_null());
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
  const Win panel{&d_, "Sonavel"};
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+l"}));
  ASSERT_FALSE(waitFocused(d_, "Close the player (Ctrl+L)").is_null());
  // The expanded player reads its status as the screen shows it.
  ASSERT_FALSE(waitFor(
                   d_,
                   [](const json& n) {
                     return n.value("id", "") == "sfull-chip" && named(n, "LIVE") &&
                            n.value("role", "") == "label";
                   },
                   "the expanded player's LIVE")
                   .is_null());
  EXPECT_THAT(look(d_), ::testing::IsEmpty()) << "the expanded player";
  ASSERT_TRUE(tabTo(panel, "sfull-star", 40)) << "Tab never reached the player's star";

  auto heard = d_.a11y->Listen({"--app", "sonavel", "--events", "object:state-changed:checked",
                                "--count", "2", "--timeout", "600"});
  ASSERT_TRUE(heard.has_value()) << heard.error().Text();
  auto notices =
      d_.a11y->Listen({"--app", "sonavel", "--events", "object:state-changed:showing", "--count",
                       "100", "--until", "Added to favorites", "--timeout", "600"});
  ASSERT_TRUE(notices.has_value()) << notices.error().Text();
  // Sixty clients that read the desktop once and end, ten at a time.
  ::sonavel::testing::Command clients{
      .argv = {"sh", "-c",
               "seq 60 | xargs -P 10 -I{} /usr/bin/python3 -c "
               "'import pyatspi; pyatspi.Registry.getDesktop(0).childCount'"},
      .env = d_.a11y->Env()};
  auto ran = ::sonavel::testing::RunProgram(clients, kLimit);
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  ASSERT_EQ(ran->exitCode, 0) << ran->err;

  // Off, then on again: the listener hears both.
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  ASSERT_FALSE(waitFocused(d_, "Add station to favorites").is_null());
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  ASSERT_FALSE(waitFocused(d_, "Remove station from favorites").is_null());
  std::vector<json> events = ::sonavel::testing::AtspiStack::Events(*heard, kLimit);
  std::vector<std::string> told;
  for (const json& e : events)
    told.push_back(e.value("id", "") + " " + std::to_string(e.value("detail1", -1)));
  EXPECT_THAT(told, ::testing::ElementsAre("sfull-star 0", "sfull-star 1")) << json(events).dump(1);
  // Each turn is said, the star turned on as well as off.
  std::vector<std::string> said;
  for (const json& e : ::sonavel::testing::AtspiStack::Events(*notices, kLimit)) {
    if (e.value("role", "") == "notification") said.push_back(e.value("name", ""));
  }
  EXPECT_THAT(said, ::testing::IsSupersetOf({"Removed from favorites", "Added to favorites"}));
  EXPECT_EQ(said.empty() ? "" : said.back(), "Added to favorites");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// What changes while the focus stays where it is, as a screen reader hears
// it: an address the add form refuses (the field's error, and said), the
// volume keys (the new volume said), the search's result count and the
// results walked by Down and Up from the search field (each the field's
// active descendant). What is said comes as the panel's notice showing.
TEST_F(A11yRoad, WhatChangesWithoutTheFocusMovingIsHeard) {
  ASSERT_NO_FATAL_FAILURE(startWithThePanelAlone());
  ASSERT_NO_FATAL_FAILURE(
      listenFocus(d_, "object:state-changed:showing,object:active-descendant-changed"));
  const Win panel{&d_, "Sonavel"};

  // Tone's address again: refused, the field says why, and it is said.
  const std::string refused = "This address is already in your stations.";
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+n"}));
  ASSERT_FALSE(waitFocused(d_, "Stream address").is_null());
  ASSERT_NO_FATAL_FAILURE(type(panel, icecast_->Url("/tone.mp3")));
  ASSERT_FALSE(
      waitFor(
          d_, [](const json& n) { return n.value("id", "") == "addgo" && hasState(n, "enabled"); },
          "the add button enabled by the check")
          .is_null());
  ASSERT_TRUE(tabTo(panel, "addgo", 20)) << "Tab never reached the add button";
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  EXPECT_EQ(said([&](const std::string& t) { return t == refused; }, "the refusal"), refused);
  json field = waitFor(
      d_,
      [&](const json& n) {
        return n.value("id", "") == "addurl" && n.value("description", "") == refused &&
               hasState(n, "invalid entry");
      },
      "the address field with the refusal as its error");
  ASSERT_FALSE(field.is_null());
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));
  waitGone(d_, "Stream address");

  // The volume keys: each new volume said (muted: none).
  std::vector<std::string> volumes;
  for (const char* key : {"ctrl+bracketleft", "ctrl+bracketright", "ctrl+0", "ctrl+0"}) {
    SCOPED_TRACE(key);
    before();
    ASSERT_NO_FATAL_FAILURE(keys(panel, {key}));
    volumes.push_back(
        said([](const std::string& t) { return t.starts_with("Volume ") && t.ends_with("%"); },
             "the volume"));
  }
  EXPECT_NE(volumes[0], volumes[1]);
  EXPECT_EQ(volumes[2], "Volume 0%");
  EXPECT_EQ(volumes[3], volumes[1]);

  // A search: its count said; Down, Down and Up walk the results, each
  // one the field's active descendant.
  ASSERT_TRUE(clickUntil(d_, "q", "focused"));
  before();
  ASSERT_NO_FATAL_FAILURE(type(panel, "jazz"));
  said([](const std::string& t) { return t.ends_with(" stations"); }, "the result count");
  std::vector<std::string> walked;
  for (const char* key : {"Down", "Down", "Up"}) {
    SCOPED_TRACE(key);
    before();
    ASSERT_NO_FATAL_FAILURE(keys(panel, {key}));
    std::string row;
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         row.empty() && std::chrono::steady_clock::now() < giveUp;) {
      std::vector<json> ev = events();
      for (size_t i = mark_; i < ev.size() && row.empty(); ++i) {
        if (text(ev[i], "type") == "object:active-descendant-changed" && text(ev[i], "id") == "q")
          row = text(ev[i], "data_id");
      }
      if (row.empty()) std::this_thread::sleep_for(50ms);  // polling, not a bound
    }
    ASSERT_TRUE(row.starts_with("row:")) << json(events()).dump(1);
    walked.push_back(row);
  }
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_NE(walked[0], walked[1]);
  EXPECT_EQ(walked[2], walked[0]);
  ASSERT_FALSE(waitFor(
                   d_,
                   [](const json& n) { return n.value("id", "") == "q" && hasState(n, "focused"); },
                   "the search field keeping the focus")
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// Each view that closes or changes under the keyboard leaves an element
// with the focus, and a screen reader hears of it: a station added by its
// address, the local-network question answered, the player expanded and
// collapsed by keys, a station made a favourite again from the expanded
// player and from its row's menu, the add form opened by "Add by URL" and
// closed by Escape, the settings window as it opens, the clearing question
// asked and answered.
TEST_F(A11yRoad, AfterEachViewThatGoesTheFocusIsOnAnElementAndSaid) {
  ASSERT_NO_FATAL_FAILURE(startWithThePanelAlone());
  ASSERT_NO_FATAL_FAILURE(listenFocus(d_));
  auto landedOn = [&](const std::function<bool(const std::string&)>& is, const std::string& what) {
    return FocusingRoad::landedOn(d_, is, what);
  };
  auto landed = [&](const std::string& id, const std::string& what) {
    return FocusingRoad::landed(d_, id, what);
  };
  const Win panel{&d_, "Sonavel"}, settings{&d_, "Settings"};

  // A station added by its address, the form opened by Ctrl+N: the focus
  // goes back to what had it then, or, when nothing had it (the panel as
  // it starts), to the new station's row.
  const json was = focusedIn(d_, "Sonavel");
  const std::string opener = was.is_object() ? was.value("id", "") : "";
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+n"}));
  ASSERT_FALSE(landed("addurl", "the address field").is_null());
  ASSERT_NO_FATAL_FAILURE(type(panel, icecast_->Url("/tone.mp3") + "?second"));
  ASSERT_FALSE(
      waitFor(
          d_, [](const json& n) { return n.value("id", "") == "addgo" && hasState(n, "enabled"); },
          "the add button enabled by the check")
          .is_null());
  ASSERT_TRUE(tabTo(panel, "addgo", 20)) << "Tab never reached the add button";
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  json added = landedOn(
      [&](const std::string& k) {
        return opener.empty() ? k.starts_with("row:") && k != "row:" + toneID_ : k == opener;
      },
      opener.empty() ? "the new station's row" : opener);
  ASSERT_FALSE(added.is_null());
  shot("focus-added");

  // Tone plays (the local-network question answered by its keys). The
  // answered question gives the keyboard back to the panel, to the element
  // that had it before.
  const std::string held = added.value("id", "");
  ASSERT_NO_FATAL_FAILURE(toTheQuestionsPlay());
  before();
  ASSERT_NO_FATAL_FAILURE(boxKeys({"Return"}));
  ASSERT_FALSE(waitText(d_, "LIVE").is_null());
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
  ASSERT_FALSE(landed(held, "the panel's element after the question").is_null());
  ASSERT_FALSE(waitFor(
                   d_,
                   [](const json& n) {
                     return n.value("role", "") == "frame" && named(n, "Sonavel") &&
                            hasState(n, "active");
                   },
                   "the panel holding the keyboard after the question")
                   .is_null());

  // Ctrl+L expands the player: the cover button, which says how to go back.
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+l"}));
  json cover = landed("hcover", "the cover button of the expanded player");
  ASSERT_FALSE(cover.is_null());
  EXPECT_EQ(cover.value("name", ""), "Close the player (Ctrl+L)");
  shot("focus-expanded");

  // The star of the expanded player, pressed twice: Tone is a favourite
  // again, and the focus stays on the star.
  ASSERT_TRUE(tabTo(panel, "sfull-star", 40)) << "Tab never reached the player's star";
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  ASSERT_FALSE(waitFocused(d_, "Add station to favorites").is_null());
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  json star = waitFocused(d_, "Remove station from favorites");
  ASSERT_FALSE(star.is_null());
  EXPECT_EQ(star.value("id", ""), "sfull-star");
  shot("focus-favorite-again");

  // Escape collapses it: the cover button again, now to open it.
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));
  cover = landed("hcover", "the cover button of the collapsed player");
  ASSERT_FALSE(cover.is_null());
  EXPECT_EQ(cover.value("name", ""), "Open the player (Ctrl+L)");
  shot("focus-collapsed");

  // Found by a search, Tone's row and its menu by the keyboard: the
  // favourite taken away and given back, the focus back on the row each
  // time the menu closes.
  // Clicked again while it has not taken the focus: the collapsing hero
  // still moves the field up between the look at it and the click.
  ASSERT_TRUE(clickUntil(d_, "q", "focused"));
  ASSERT_NO_FATAL_FAILURE(type(panel, "Tone"));
  const std::string row = "row:" + toneID_;
  ASSERT_TRUE(tabTo(panel, row, 40)) << "Tab never reached Tone's row";
  for (const std::string item : {"Remove from favorites", "Add to favorites"}) {
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"shift+F10"}));
    // Down the menu, one item at a time, to its favourite item.
    std::string at;
    for (int i = 0; i < 10 && at != "smenu:fav" && !HasFailure(); ++i) {
      if (i > 0) {
        ASSERT_NO_FATAL_FAILURE(keys(panel, {"Down"}));
      }
      json f = waitFor(
          d_,
          [&](const json& n) {
            const std::string id = n.value("id", "");
            return hasState(n, "focused") && id.starts_with("smenu:") && id != at;
          },
          "the station menu's next item with the focus");
      if (f.is_null()) break;
      at = f.value("id", "");
    }
    ASSERT_EQ(at, "smenu:fav") << "the menu has no favourite item";
    ASSERT_FALSE(waitFocused(d_, item).is_null());
    before();
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
    ASSERT_FALSE(landed(row, "Tone's row after \"" + item + "\"").is_null());
  }
  shot("focus-menu-favorite");

  // "Add by URL" under the results opens the form on its address field;
  // Escape closes it and the link has the focus again.
  ASSERT_TRUE(tabTo(panel, "sfadd", 40)) << "Tab never reached \"Add by URL\"";
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  ASSERT_FALSE(landed("addurl", "the form's address field").is_null());
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));
  ASSERT_FALSE(landed("sfadd", "\"Add by URL\" after Escape").is_null());
  shot("focus-form-escaped");

  // The settings window opens with nothing focused in it: its current
  // section takes the focus, so the arrows move along the sections at once.
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+comma"}));
  ASSERT_FALSE(landed("sec:general", "the settings window's section").is_null());
  shot("focus-settings-opened");
  json list = waitFor(
      d_,
      [](const json& n) {
        return n.value("role", "") == "page tab list" &&
               FindIn(n, [](const json& t) { return t.value("id", "") == "sec:general"; });
      },
      "the sections");
  std::vector<std::string> tabs;
  for (const json& t : list.value("children", json::array()))
    if (t.value("role", "") == "page tab") tabs.push_back(t.value("id", ""));
  const auto advanced = std::find(tabs.begin(), tabs.end(), "sec:advanced");
  ASSERT_NE(advanced, tabs.end()) << list.dump(1);
  for (auto t = std::find(tabs.begin(), tabs.end(), "sec:general") + 1; t <= advanced; ++t) {
    ASSERT_NO_FATAL_FAILURE(keys(settings, {"Down"}));
    ASSERT_FALSE(waitFor(
                     d_,
                     [&](const json& n) {
                       return n.value("id", "") == *t && hasState(n, "selected") &&
                              hasState(n, "focused");
                     },
                     *t + " chosen by the arrows")
                     .is_null());
  }

  // The clearing question, asked: its Cancel; answered by the keyboard:
  // the button that asked, each time.
  ASSERT_TRUE(tabTo(settings, "clearhistory", 80)) << "Tab never reached the clearing button";
  before();
  ASSERT_NO_FATAL_FAILURE(keys(settings, {"Return"}));
  ASSERT_FALSE(landed("clearno", "the question's Cancel").is_null());
  shot("focus-clear-asked");
  before();
  ASSERT_NO_FATAL_FAILURE(keys(settings, {"Return"}));
  ASSERT_FALSE(landed("clearhistory", "the button that asked, after Cancel").is_null());
  ASSERT_NO_FATAL_FAILURE(keys(settings, {"Return"}));
  ASSERT_FALSE(landed("clearno", "the question's Cancel again").is_null());
  ASSERT_NO_FATAL_FAILURE(keys(settings, {"shift+Tab"}));
  ASSERT_FALSE(landed("clearyes", "the question's Clear").is_null());
  before();
  ASSERT_NO_FATAL_FAILURE(keys(settings, {"Return"}));
  ASSERT_FALSE(landed("clearhistory", "the button that asked, after Clear").is_null());

  ASSERT_NO_FATAL_FAILURE(quit(d_));
  heard_->Stop();
}

// "Technical details" of the error sheet of a station that cannot play,
// opened and closed by the keys: a screen reader hears both of its states
// flip each time ("expanded" and "collapsed"), so what it keeps of the
// button never says closed while it is open.
TEST_F(A11yRoad, TechnicalDetailsTellBothOfTheirStatesAsTheyFlip) {
  ASSERT_NO_FATAL_FAILURE(seedFavorite("Nowhere", refusedOrigin() + "/nowhere.mp3"));
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
  const Win panel{&d_, "Sonavel"};
  ASSERT_NO_FATAL_FAILURE(toTheQuestionsPlay());
  ASSERT_NO_FATAL_FAILURE(boxKeys({"Return"}));
  ASSERT_FALSE(waitFor(
                   d_, [](const json& n) { return n.value("id", "") == "errtech"; },
                   "the error sheet's technical details")
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(
      listenFocus(d_, "object:state-changed:expanded,object:state-changed:collapsed"));
  ASSERT_TRUE(tabTo(panel, "errtech", 20)) << "Tab never reached the technical details";
  for (bool open : {true, false}) {
    before();
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
    std::set<std::string> heard;
    const std::set<std::string> want = {
        std::string("object:state-changed:expanded ") + (open ? "1" : "0"),
        std::string("object:state-changed:collapsed ") + (open ? "0" : "1")};
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         heard != want && std::chrono::steady_clock::now() < giveUp;) {
      heard.clear();
      std::vector<json> ev = events();
      for (size_t i = mark_; i < ev.size(); ++i) {
        if (text(ev[i], "id") == "errtech")
          heard.insert(text(ev[i], "type") + " " + std::to_string(detail1(ev[i])));
      }
      if (heard != want) std::this_thread::sleep_for(50ms);  // polling, not a bound
    }
    EXPECT_EQ(heard, want) << (open ? "opened" : "closed") << "\n" << json(events()).dump(1);
    json tech = waitFor(
        d_,
        [&](const json& n) {
          return n.value("id", "") == "errtech" && hasState(n, open ? "expanded" : "collapsed");
        },
        open ? "the details open" : "the details closed");
    ASSERT_FALSE(tech.is_null());
    EXPECT_NE(hasState(tech, "expanded"), hasState(tech, "collapsed")) << tech.dump();
    shot(open ? "details-open" : "details-closed");
  }
  ASSERT_NO_FATAL_FAILURE(quit(d_));
  heard_->Stop();
}

// A screen reader that keeps what it reads (pyatspi in its main loop, as
// Orca): told to hold an element while its view shows and to read it while
// the view is away, it learns the element gone; once the view is back, the
// focus event it gets names an element it can read, never the one it keeps
// as dead. Discover after a search, the panel hidden and brought back by
// Ctrl+Alt+R, the expanded player after Ctrl+L and the settings window
// opened three times.
class ComeBackRoad : public A11yRoad {
 protected:
  void follow() {
    fifo_ = dir_.Path() / "commands";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << std::strerror(errno);
    auto l = d_.a11y->Watch(
        {"follow", "--app", "sonavel", "--commands", fifo_.string(), "--timeout", "1200"});
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    reader_.emplace(std::move(*l));
  }
  std::vector<json> lines() const { return ::sonavel::testing::AtspiStack::EventsSoFar(*reader_); }

  // The reader's first line after `from` that `is` accepts; null, with a
  // failure, when none comes.
  json lineAfter(size_t from, const std::function<bool(const json&)>& is, const std::string& what) {
    if (HasFailure()) return json();
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         std::chrono::steady_clock::now() < giveUp;) {
      std::vector<json> all = lines();
      for (size_t i = from; i < all.size(); ++i)
        if (is(all[i])) return all[i];
      std::this_thread::sleep_for(50ms);  // polling, not a bound
    }
    ADD_FAILURE() << "the reader never printed " << what << "\n" << json(lines()).dump(1);
    return json();
  }
  // Tells the reader `command`; its answer.
  json tell(const std::string& command) {
    const size_t from = lines().size();
    { std::ofstream(fifo_) << command << "\n"; }
    return lineAfter(
        from,
        [&](const json& l) {
          return l.value("command", "") == command ||
                 (command.starts_with("read ") && l.value("type", "") == "read");
        },
        "an answer to " + command);
  }
  // The reader takes the element (or window) `what` while it shows.
  void hold(const std::string& what, bool window = false) {
    json h = tell((window ? "hold-window " : "hold ") + what);
    ASSERT_TRUE(h.is_object() && h.value("type", "") == "held") << h.dump();
  }
  // Once `gone` says it has left the tree, the reader reads what it holds
  // as `what`: gone.
  void readAway(const std::string& what, const std::function<bool(const json&)>& gone) {
    if (HasFailure()) return;
    bool left = false;
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         !left && std::chrono::steady_clock::now() < giveUp;) {
      left = gone(tree(d_));
    }
    ASSERT_TRUE(left) << what << " never left the screen";
    json r = tell("read " + what);
    ASSERT_THAT(states(r), ::testing::Contains("defunct"))
        << what << " read while away: " << r.dump();
  }
  // The states the reader read (none when it could not read them).
  static std::vector<std::string> states(const json& l) {
    auto it = l.find("states");
    return it != l.end() && it->is_array() ? it->get<std::vector<std::string>>()
                                           : std::vector<std::string>{};
  }
  static bool idIn(const json& tree, const std::string& id) {
    return FindIn(tree, [&](const json& n) { return n.value("id", "") == id; }) != nullptr;
  }
  static bool windowIn(const json& tree, const std::string& title) {
    for (const json& w : tree.value("children", json::array()))
      if (named(w, title)) return true;
    return false;
  }
  // The reader's first focus event after `from` that `is` accepts, read
  // as it reads it: an element alive, with its name and role.
  void heardAlive(size_t from, const std::function<bool(const json&)>& is,
                  const std::string& what) {
    json f = lineAfter(
        from,
        [&](const json& l) {
          const std::string t = l.value("type", "");
          return (t == "focus:" || t.starts_with("object:state-changed:focused") ||
                  t.starts_with("window:activate")) &&
                 is(l);
        },
        "a focus event for " + what);
    if (f.is_null()) return;
    EXPECT_THAT(states(f), ::testing::Not(::testing::Contains("defunct")))
        << what << ": the focus event's source as the reader keeps it: " << f.dump();
    EXPECT_TRUE(f["name"].is_string() && !f["name"].get<std::string>().empty()) << f.dump();
    EXPECT_TRUE(f["role"].is_string() && !f["role"].get<std::string>().empty()) << f.dump();
  }
  static std::function<bool(const json&)> hasID(const std::string& id) {
    return [id](const json& l) { return l["id"].is_string() && l["id"].get<std::string>() == id; };
  }
  static std::function<bool(const json&)> isWindow(const std::string& title) {
    return [title](const json& l) {
      return l.value("type", "").starts_with("window:activate") && l["name"].is_string() &&
             l["name"].get<std::string>() == title;
    };
  }

  ::sonavel::testing::TempDir dir_;
  std::filesystem::path fifo_;
  std::optional<::sonavel::testing::ChildPeer> reader_;
};

TEST_F(ComeBackRoad, AnElementReadWhileItsViewWasAwayIsAliveWhenTheViewComesBack) {
  ASSERT_NO_FATAL_FAILURE(startWithThePanelAlone());
  ASSERT_NO_FATAL_FAILURE(follow());
  const Win panel{&d_, "Sonavel"};

  // Discover, left for a search's results and back by Escape: its first
  // tile, reached by Tab.
  ASSERT_TRUE(clickUntil(d_, "tab:start", "selected"));
  json first = waitFor(
      d_, [](const json& n) { return n.value("id", "").starts_with("tile:"); }, "a Discover tile");
  ASSERT_FALSE(first.is_null());
  const std::string tile = first.value("id", "");
  ASSERT_NO_FATAL_FAILURE(hold(tile));
  ASSERT_TRUE(clickUntil(d_, "q", "focused"));
  ASSERT_NO_FATAL_FAILURE(type(panel, "Tone"));
  ASSERT_NO_FATAL_FAILURE(readAway(tile, [&](const json& t) { return !idIn(t, tile); }));
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));
  ASSERT_FALSE(
      waitFor(
          d_, [&](const json& n) { return n.value("id", "") == tile; }, "the tile back on Discover")
          .is_null());
  size_t from = lines().size();
  ASSERT_TRUE(tabTo(panel, tile, 60)) << "Tab never reached " << tile;
  heardAlive(from, hasID(tile), "the tile back on Discover");
  shot("alive-discover");

  // The panel hidden and brought back by Ctrl+Alt+R: its frame as it is
  // activated.
  ASSERT_NO_FATAL_FAILURE(hold("Sonavel", true));
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+alt+r"}));
  ASSERT_NO_FATAL_FAILURE(
      readAway("Sonavel", [&](const json& t) { return !windowIn(t, "Sonavel"); }));
  from = lines().size();
  {
    auto r = xdo({"key", "--clearmodifiers", "ctrl+alt+r"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  ASSERT_NO_FATAL_FAILURE(drive(panel, {}));
  heardAlive(from, isWindow("Sonavel"), "the panel brought back");

  // Tone plays; the expanded player (Ctrl+L), collapsed by Escape and
  // opened again: its star, reached by Tab.
  ASSERT_NO_FATAL_FAILURE(toTheQuestionsPlay());
  ASSERT_NO_FATAL_FAILURE(boxKeys({"Return"}));
  ASSERT_FALSE(waitText(d_, "LIVE").is_null());
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+l"}));
  ASSERT_FALSE(waitFocused(d_, "Close the player (Ctrl+L)").is_null());
  ASSERT_FALSE(waitFor(
                   d_, [](const json& n) { return n.value("id", "") == "sfull-star"; },
                   "the expanded player's star")
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(hold("sfull-star"));
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));
  ASSERT_NO_FATAL_FAILURE(
      readAway("sfull-star", [](const json& t) { return !idIn(t, "sfull-star"); }));
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+l"}));
  ASSERT_FALSE(waitFocused(d_, "Close the player (Ctrl+L)").is_null());
  from = lines().size();
  ASSERT_TRUE(tabTo(panel, "sfull-star", 40)) << "Tab never reached the player's star";
  heardAlive(from, hasID("sfull-star"), "the expanded player's star");
  shot("alive-player");
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));

  // The settings window, opened three times: its window and its section.
  for (int i = 1; i <= 3 && !HasFailure(); ++i) {
    from = lines().size();
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+comma"}));
    ASSERT_FALSE(waitFor(
                     d_,
                     [](const json& n) {
                       return n.value("id", "") == "sec:general" && hasState(n, "focused");
                     },
                     "the settings window's section with the focus")
                     .is_null());
    heardAlive(from, isWindow("Settings"), "the settings window, opened " + std::to_string(i));
    heardAlive(from, hasID("sec:general"), "its section, opened " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(hold("Settings", true));
    ASSERT_NO_FATAL_FAILURE(hold("sec:general"));
    // Closed as a window manager's close button asks it to.
    ASSERT_TRUE(::sonavel::testing::AskToClose(x_->Display(), window(d_, "Settings")));
    ASSERT_NO_FATAL_FAILURE(
        readAway("Settings", [](const json& t) { return !windowIn(t, "Settings"); }));
    ASSERT_NO_FATAL_FAILURE(tell("read sec:general"));
  }
  shot("alive-settings");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// More views that take away the element with the focus, each ending on an
// element with the focus and a focus event for it: Escape in the search
// field with text, a podcast feed's page (refused: nothing listens at its
// address) opened and closed by Escape and by its Back button, a favourite
// removed from its row's menu, the statistics question asked and answered,
// the equalizer and About windows opened from the panel's menu.
class FocusRoad : public FocusingRoad {
 protected:
  // The favourites "Alpha" and "Bravo", in that order, at an address on
  // which nothing listens.
  void seed() {
    ids_ = seedFavorites(d_.config(), {{"Alpha", refusedOrigin() + "/Alpha.mp3"},
                                       {"Bravo", refusedOrigin() + "/Bravo.mp3"}});
    ASSERT_EQ(ids_.size(), 2u);
  }
  Device d_{.name = "F"};
  std::vector<std::string> ids_;
};

TEST_F(FocusRoad, EachPageQuestionAndWindowEndsOnAFocusedElement) {
  ASSERT_NO_FATAL_FAILURE(seed());
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
  ASSERT_NO_FATAL_FAILURE(listenFocus(d_, "object:state-changed:focused,window:deactivate"));
  const Win panel{&d_, "Sonavel"};
  ASSERT_FALSE(
      waitFor(
          d_, [&](const json& n) { return n.value("id", "") == "row:" + ids_[0]; }, "Alpha's row")
          .is_null());
  EXPECT_THAT(look(d_), ::testing::IsEmpty()) << "the My view with two favourites";

  // Escape in the search field with text clears it and takes the focus out
  // of it: the field's box keeps it.
  ASSERT_TRUE(clickUntil(d_, "q", "focused"));
  ASSERT_NO_FATAL_FAILURE(type(panel, "zzq"));
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));
  json box = landed(d_, "sf", "the search field's box after Escape");
  ASSERT_FALSE(box.is_null());
  EXPECT_FALSE(box.value("name", "").empty()) << box.dump();
  shot("focus-search-escaped");

  // A feed address: its row opens the show page (refused), whose Back
  // button takes the focus; Escape, then Back, give it to the row again.
  ASSERT_TRUE(clickUntil(d_, "q", "focused"));
  ASSERT_NO_FATAL_FAILURE(type(panel, refusedOrigin() + "/feed.xml"));
  ASSERT_TRUE(tabTo(panel, "feedrow", 20)) << "Tab never reached \"Open podcast feed\"";
  EXPECT_THAT(look(d_), ::testing::IsEmpty()) << "the search results";
  for (const char* close : {"Escape", "Return"}) {
    before();
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
    ASSERT_FALSE(landed(d_, "pgback", "the show page's Back").is_null());
    // Until the page has slid in, the keys are still the panel's.
    ASSERT_FALSE(settled(d_, "pgback").is_null());
    EXPECT_THAT(look(d_), ::testing::IsEmpty()) << "the show page that could not load";
    shot(std::string("focus-feed-page-") + close);
    before();
    ASSERT_NO_FATAL_FAILURE(keys(panel, {close}));
    ASSERT_FALSE(landed(d_, "feedrow", std::string("the feed's row after ") + close).is_null());
  }
  // Escape clears the search; the field's box has the focus again.
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));
  ASSERT_FALSE(waitFor(
                   d_,
                   [&](const json& n) {
                     return n.value("id", "") == "row:" + ids_[0] && !hasState(n, "focused");
                   },
                   "Alpha's row in the favourites")
                   .is_null());

  // Alpha removed from the favourites by its row's menu: its row goes, the
  // next one (Bravo's) takes the focus.
  ASSERT_TRUE(tabTo(panel, "row:" + ids_[0], 40)) << "Tab never reached Alpha's row";
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"shift+F10"}));
  ASSERT_NO_FATAL_FAILURE(downTo(panel, "smenu:", "smenu:fav"));
  ASSERT_FALSE(waitFocused(d_, "Remove from favorites").is_null());
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  ASSERT_FALSE(landed(d_, "row:" + ids_[1], "Bravo's row after Alpha's removal").is_null());
  waitGone(d_, "Alpha");
  shot("focus-favorite-removed");

  // The equalizer and About windows from the panel's menu: each opens with
  // its first control focused, and the panel, which gave the keyboard away,
  // sends no focus for its menu's button after that.
  for (const auto& [item, title, first] :
       {std::tuple<std::string, std::string, std::string>{"opt:equalizer", "Equalizer", "eqon"},
        {"opt:about", "About Sonavel", "aboutlink:website"}}) {
    ASSERT_TRUE(tabTo(panel, "opts", 60)) << "Tab never reached the panel's options";
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"shift+F10"}));
    ASSERT_NO_FATAL_FAILURE(downTo(panel, "opt:", item));
    before();
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
    ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), title, 1, kLimit));
    ASSERT_FALSE(landedOn(
                     d_,
                     [&](const std::string& k) {
                       return k == first || (first != "eqon" && k.starts_with("about"));
                     },
                     "the first control of " + title)
                     .is_null());
    shot("focus-window-" + first);
    std::vector<json> ev = events();
    bool away = false;
    for (size_t i = mark_; i < ev.size(); ++i) {
      if (text(ev[i], "type") == "window:deactivate" && text(ev[i], "name") == "Sonavel")
        away = true;
      EXPECT_FALSE(away && text(ev[i], "id") == "opts" && detail1(ev[i]) == 1)
          << "the options button told as focused after the panel gave the keyboard away\n"
          << json(ev).dump(1);
    }
  }
  // The statistics question: asked, its Cancel (which says what it
  // answers); Escape, the button that asked; asked again and cancelled,
  // that button again.
  const Win settings = openSection(d_, "Statistics");
  ASSERT_TRUE(tabTo(settings, "usageReset", 80)) << "Tab never reached \"Reset statistics\"";
  for (const char* answer : {"Escape", "Return"}) {
    before();
    ASSERT_NO_FATAL_FAILURE(keys(settings, {"Return"}));
    json no = landed(d_, "usageResetNo", "the statistics question's Cancel");
    ASSERT_FALSE(no.is_null());
    EXPECT_FALSE(no.value("description", "").empty()) << no.dump();
    before();
    ASSERT_NO_FATAL_FAILURE(keys(settings, {answer}));
    ASSERT_FALSE(
        landed(d_, "usageReset", std::string("the button that asked, after ") + answer).is_null());
  }
  shot("focus-stats-answered");

  ASSERT_NO_FATAL_FAILURE(quit(d_));
  heard_->Stop();
}

// A walk with Tab (walk()) through each window: every settings section is
// read so, the Statistics section walked; the panel's first Discover view
// (its welcome and categories shelf as the screen shows them), the
// equalizer and About windows walked too (the My view, search results and
// pages and the expanded player are read so by the roads that open them;
// the plugin windows are walked by the plugin road).
class TabWalkRoad : public FocusingRoad {
 protected:
  // Picks the page tab with the accessible id `id` as a screen reader
  // does (its action) and waits until it reads selected.
  void pick(Device& d, const std::string& id) {
    auto r = d.a11y->Client({"do", "--app", "sonavel", "--id", id});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    waitFor(
        d, [&](const json& n) { return n.value("id", "") == id && hasState(n, "selected"); },
        "the tab " + id + " selected");
  }
};

TEST_F(TabWalkRoad, EveryWindowsTabStopsAreNamedAndKeepTheFocus) {
  Device d{.name = "walk"};
  ASSERT_NO_FATAL_FAILURE(start(d, false));
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
  // The settings window first: Ctrl+, reaches the panel before anything
  // there has the focus.
  keys(Win{&d, "Sonavel"}, {"ctrl+comma"});
  json sections = waitFor(
      d,
      [](const json& n) {
        return n.value("role", "") == "page tab list" && n.value("id", "") == "sections";
      },
      "the settings window's sections");
  ASSERT_FALSE(sections.is_null());
  EXPECT_THAT(walk(d, "Settings", 60), ::testing::IsEmpty()) << "the settings window";
  shot("walk-settings");
  // Every other section, picked from the list and read; the statistics
  // last, walked (a walk leaves the keyboard on the section list, whose
  // focused section is the one shown).
  std::vector<std::string> others;
  for (const json& tab : sections.value("children", json::array())) {
    const std::string id = tab.value("id", "");
    if (tab.value("role", "") == "page tab" && !hasState(tab, "selected") &&
        id != "sec:statistics") {
      others.push_back(id);
    }
  }
  ASSERT_GE(others.size(), 10u) << sections.dump(1);
  for (const std::string& id : others) {
    SCOPED_TRACE(id);
    ASSERT_NO_FATAL_FAILURE(pick(d, id));
    EXPECT_THAT(look(d), ::testing::IsEmpty());
    shot("walk-settings-" + id);
  }
  ASSERT_NO_FATAL_FAILURE(pick(d, "sec:statistics"));
  EXPECT_THAT(walk(d, "Settings", 60, "Settings-Statistics"), ::testing::IsEmpty())
      << "the statistics";
  shot("walk-settings-statistics");

  // What the Discover view says as the screen shows it: the welcome's
  // subtitle, and the categories shelf's heading as drawn, the shelf
  // itself named as a shelf.
  waitFor(
      d,
      [](const json& n) {
        return n.value("role", "") == "label" &&
               named(n, "Thousands of radio stations — right from the system tray");
      },
      "the welcome's subtitle");
  json shelf = waitFor(
      d,
      [](const json& n) {
        return n.value("id", "").starts_with("shelfbox:") && named(n, "Categories shelf");
      },
      "the shelf named \"Categories shelf\"");
  const json* heading =
      FindIn(shelf, [](const json& n) { return n.value("role", "") == "heading"; });
  ASSERT_NE(heading, nullptr) << shelf.dump(1);
  EXPECT_EQ(heading->value("name", ""), "Categories");
  EXPECT_THAT(walk(d, "Sonavel", 60), ::testing::IsEmpty()) << "the panel";
  shot("walk-panel");

  // The equalizer and About windows, opened from the panel's menu.
  const Win panel{&d, "Sonavel"};
  for (const auto& [item, title] :
       {std::pair<std::string, std::string>{"opt:equalizer", "Equalizer"},
        {"opt:about", "About Sonavel"}}) {
    ASSERT_TRUE(tabTo(panel, "opts", 60)) << "Tab never reached the panel's options";
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"shift+F10"}));
    ASSERT_NO_FATAL_FAILURE(downTo(panel, "opt:", item));
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
    ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), title, 1, kLimit));
    EXPECT_THAT(walk(d, title, 60), ::testing::IsEmpty()) << title;
    shot("walk-" + item);
  }
  // The About window's links, drawn as links, are links.
  json about = windowIn(checkAll(d), "About Sonavel", "frame");
  std::vector<std::string> links;
  std::function<void(const json&)> each = [&](const json& n) {
    if (n.value("id", "").starts_with("aboutlink:"))
      links.push_back(n.value("id", "") + " " + n.value("role", ""));
    for (const json& c : n.value("children", json::array())) each(c);
  };
  each(about.value("tree", json()));
  EXPECT_THAT(links, ::testing::ElementsAre("aboutlink:website link", "aboutlink:licenses link",
                                            "aboutlink:privacy link", "aboutlink:support link"));
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The equalizer's preset menu holds more presets than the 520 px settings
// window shows: opened by the keyboard it stays inside the window, and the
// keys bring every item they reach into sight, down to the last one.
class MenuRoad : public AtspiRoad {};

TEST_F(MenuRoad, TheEqualizerPresetMenuScrollsToItsLastItem) {
  Device d{.name = "eqmenu"};
  ASSERT_NO_FATAL_FAILURE(start(d, false));
  const Win win = openSection(d, "Equalizer");
  ASSERT_FALSE(waitFor(
                   d, [](const json& n) { return n.value("id", "") == "eqpreset"; },
                   "the preset menu button")
                   .is_null());
  ASSERT_TRUE(tabTo(win, "eqpreset", 40)) << "Tab never reached the preset menu";
  keys(win, {"Return"});
  json menu = waitFor(
      d,
      [](const json& n) {
        return n.value("role", "") == "menu" && n.value("id", "") == "eqpreset:menu";
      },
      "the preset menu");
  ASSERT_FALSE(menu.is_null());
  std::vector<std::string> items;
  for (const json& i : menu.value("children", json::array())) {
    if (i.value("role", "").find("menu item") != std::string::npos)
      items.push_back(i.value("id", ""));
  }
  ASSERT_GE(items.size(), 20u) << menu.dump(1);
  json window = waitFor(
      d, [](const json& n) { return n.value("role", "") == "frame" && named(n, "Settings"); },
      "the settings window");
  ASSERT_FALSE(window.is_null());
  const json& we = window["extents"];
  const int top = we.value("y", 0), bottom = top + we.value("height", 0);
  auto within = [](const json& e, int top, int bottom) {
    const json& x = e["extents"];
    return x.value("y", -1) >= top && x.value("y", 0) + x.value("height", 0) <= bottom;
  };
  ASSERT_TRUE(within(menu, top, bottom))
      << "the menu " << menu["extents"].dump() << " in " << we.dump();
  const int menuTop = menu["extents"].value("y", 0),
            menuBottom = menuTop + menu["extents"].value("height", 0);
  auto inWindow = [&](const json& e) { return within(e, menuTop, menuBottom); };
  // Down to the last item, one key at a time: each focused item in sight
  // inside the menu.
  for (size_t i = 1; i < items.size() && !HasFailure(); ++i) {
    keys(win, {"Down"});
    json item = waitFor(
        d, [&](const json& n) { return n.value("id", "") == items[i] && hasState(n, "focused"); },
        items[i] + " with the focus");
    ASSERT_FALSE(item.is_null());
    EXPECT_TRUE(inWindow(item)) << items[i] << " " << item["extents"].dump() << " in " << we.dump();
  }
  shot("eq-preset-menu-last");
  // Escape closes it and gives the focus back to its button.
  keys(win, {"Escape"});
  ASSERT_FALSE(
      waitFor(
          d,
          [](const json& n) { return n.value("id", "") == "eqpreset" && hasState(n, "focused"); },
          "the preset button with the focus again")
          .is_null());
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The focused element in sight, as a magnifier and a keyboard user follow
// it through the registry: its extents inside the part of the panel that
// shows the list, below the block that stays at the panel's top and above
// the panel's bottom edge.
class SightRoad : public A11yRoad {
 protected:
  // Favourites so named, in that order, at an address on which nothing
  // listens; Tone (startWithThePanelAlone) comes after them.
  void seedRows(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> stations;
    for (const std::string& name : names) stations.emplace_back(name, refusedOrigin() + "/" + name);
    const std::vector<std::string> ids = seedFavorites(d_.config(), stations);
    ASSERT_EQ(ids.size(), names.size());
    for (const std::string& id : ids) rows_.insert("row:" + id);
  }

  // The screen rows of the panel in the tree `t` that show its list: from
  // the foot of the block that stays at the panel's top to the panel's
  // bottom edge. That block holds the hero, the search field and, once the
  // welcome is over, the tabs and the favourites' heading: its lowest
  // controls are the search field, the tab list and the heading's buttons.
  static std::pair<int, int> listArea(const json& t) {
    const json* panel = FindIn(
        t, [](const json& n) { return n.value("role", "") == "frame" && named(n, "Sonavel"); });
    if (panel == nullptr || !panel->contains("extents")) return {0, 0};
    const json& pe = (*panel)["extents"];
    int top = pe.value("y", 0);
    for (const char* id : {"q", "tabs", "favsort", "edit"}) {
      const json* e = FindIn(
          *panel, [&](const json& n) { return n.value("id", "") == id && n.contains("extents"); });
      if (e != nullptr)
        top = std::max(top, (*e)["extents"].value("y", 0) + (*e)["extents"].value("height", 0));
    }
    return {top, pe.value("y", 0) + pe.value("height", 0)};
  }
  // Whether the element `e` of the tree `t` lies wholly inside the list's
  // part of the panel (a pixel either way: extents are rounded).
  static ::testing::AssertionResult inSight(const json& t, const json& e) {
    if (!e.contains("extents")) return ::testing::AssertionFailure() << "no extents: " << e.dump();
    const auto [top, bottom] = listArea(t);
    const int y = e["extents"].value("y", 0), h = e["extents"].value("height", 0);
    if (y >= top - 1 && y + h <= bottom + 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << e.value("id", "") << " at " << y << " to " << y + h
                                         << ", the list shows " << top << " to " << bottom;
  }

  // Waits until the element `id` lies inside the list's part of the panel
  // (revealing it takes the program a frame or a glide); the element then,
  // null with a failure that says where it was when it never does.
  json waitInSight(const std::string& id, const std::string& what) {
    if (HasFailure()) return json();
    ::testing::AssertionResult seen = ::testing::AssertionFailure() << "no element " << id;
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         std::chrono::steady_clock::now() < giveUp;) {
      const json t = tree(d_);
      const json* e = FindIn(t, [&](const json& n) { return n.value("id", "") == id; });
      if (e != nullptr) {
        seen = inSight(t, *e);
        if (seen) return *e;
      }
      std::this_thread::sleep_for(50ms);  // polling, not a bound
    }
    ADD_FAILURE() << what << " never came into sight: " << seen.message();
    shot(d_.name + "-out-of-sight");
    return json();
  }

  // For each side of the element's box (left, top, right and bottom), the
  // share of its length along which the 5 px inside that edge hold a pixel
  // in `rgb` (a few levels either way): a ring round the box is near 1 on
  // every side.
  std::array<double, 4> ringSides(const json& e, std::array<int, 3> rgb) {
    const json& x = e["extents"];
    const int w = x.value("width", 0), h = x.value("height", 0);
    const std::string px = pixels(x.value("x", 0), x.value("y", 0), w, h);
    if (w < 20 || h < 20 || px.size() != size_t(w) * size_t(h) * 3) return {};
    auto is = [&](int col, int row) {
      const size_t i = (size_t(row) * size_t(w) + size_t(col)) * 3;
      for (size_t k = 0; k < 3; ++k)
        if (std::abs(int(uint8_t(px[i + k])) - rgb[k]) > 8) return false;
      return true;
    };
    auto share = [&](bool across, int from, int to) {
      // Along the side: every column (a top or bottom side) or row; the
      // 5 px band from `from` to `to` across it.
      const int n = across ? w : h;
      int hit = 0;
      for (int a = 4; a < n - 4; ++a) {
        bool any = false;
        for (int b = from; b < to && !any; ++b) any = across ? is(a, b) : is(b, a);
        hit += any ? 1 : 0;
      }
      return double(hit) / double(n - 8);
    };
    return {share(false, 0, 5), share(true, 0, 5), share(false, w - 5, w), share(true, h - 5, h)};
  }

  std::set<std::string> rows_;  // the seeded favourites' rows
};

TEST_F(SightRoad, TheFocusedRowStaysInSightWhenTheContinueShelfComesInAboveIt) {
  // Tone's row is the fourth.
  ASSERT_NO_FATAL_FAILURE(seedRows({"Alpha", "Bravo", "Charlie"}));
  ASSERT_NO_FATAL_FAILURE(startWithThePanelAlone());
  const Win panel{&d_, "Sonavel"};
  const std::string row = "row:" + toneID_;
  ASSERT_TRUE(tabTo(panel, row, 40)) << "Tab never reached Tone's row";
  ASSERT_FALSE(waitInSight(row, "Tone's row before it played").is_null());
  shot("sight-row-before");

  // Played from its row, the local-network question answered by its keys:
  // the hero takes the player and the Continue shelf comes in above the
  // rows; the focus, back on the row, is in sight.
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 2; }, kLimit));
  ASSERT_NO_FATAL_FAILURE(boxKeys({}));
  ASSERT_FALSE(waitFocused(d_, "Cancel").is_null());
  ASSERT_NO_FATAL_FAILURE(boxKeys({"Tab"}));
  ASSERT_FALSE(waitFocused(d_, "Play").is_null());
  ASSERT_NO_FATAL_FAILURE(boxKeys({"Return"}));
  ASSERT_FALSE(waitText(d_, "LIVE").is_null());
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
  ASSERT_FALSE(waitFor(
                   d_,
                   [&](const json& n) {
                     return n.value("id", "") == "ccard:mycont:" + toneID_ && n.contains("extents");
                   },
                   "Tone's card on the Continue shelf")
                   .is_null());
  json after = waitInSight(row, "Tone's row under the Continue shelf");
  ASSERT_FALSE(after.is_null());
  EXPECT_TRUE(hasState(after, "focused")) << after.dump();
  shot("sight-row-after");

  // The collapsed player's cover button, focused by the keys (Ctrl+L, then
  // Escape): its ring goes round it, on all four sides.
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+l"}));
  ASSERT_FALSE(waitFocused(d_, "Close the player (Ctrl+L)").is_null());
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));
  ASSERT_FALSE(waitFocused(d_, "Open the player (Ctrl+L)").is_null());
  json cover = settled(d_, "hcover");
  ASSERT_FALSE(cover.is_null());
  shot("sight-cover-ring");
  // In the light theme's accent, the ring's colour on a desktop that asks
  // for no dark look; the screen is read until the frame that draws the
  // ring has reached it.
  auto round = [](const std::array<double, 4>& sides) {
    return std::ranges::all_of(sides, [](double share) { return share >= 0.9; });
  };
  std::array<double, 4> sides{};
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       !round(sides) && std::chrono::steady_clock::now() < giveUp;) {
    sides = ringSides(cover, {0x2f, 0x6f, 0xec});
    if (!round(sides)) std::this_thread::sleep_for(100ms);  // polling the screen, not a bound
  }
  EXPECT_THAT(sides, ::testing::Each(::testing::Ge(0.9)))
      << "the share of the left, top, right and bottom sides in the ring's colour; "
      << cover.dump();
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// A station saved by its address in the form that Ctrl+N opened while
// nothing had the focus: the focus goes to the new station's row, at the
// end of a list longer than the panel, and the list brings it into sight.
TEST_F(SightRoad, TheRowOfAStationJustSavedIsInSight) {
  ASSERT_NO_FATAL_FAILURE(
      seedRows({"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel"}));
  ASSERT_NO_FATAL_FAILURE(startWithThePanelAlone());
  const Win panel{&d_, "Sonavel"};
  ASSERT_TRUE(focusedIn(d_, "Sonavel").is_null()) << "the panel starts with nothing focused";
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+n"}));
  ASSERT_FALSE(waitFocused(d_, "Stream address").is_null());
  ASSERT_NO_FATAL_FAILURE(type(panel, icecast_->Url("/tone.mp3") + "?saved"));
  ASSERT_FALSE(
      waitFor(
          d_, [](const json& n) { return n.value("id", "") == "addgo" && hasState(n, "enabled"); },
          "the add button enabled by the check")
          .is_null());
  ASSERT_TRUE(tabTo(panel, "addgo", 20)) << "Tab never reached the add button";
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  json added = waitFor(
      d_,
      [&](const json& n) {
        const std::string id = n.value("id", "");
        return id.starts_with("row:") && id != "row:" + toneID_ && !rows_.contains(id) &&
               hasState(n, "focused");
      },
      "the new station's row with the focus");
  ASSERT_FALSE(added.is_null());
  ASSERT_FALSE(waitInSight(added.value("id", ""), "the new station's row").is_null());
  shot("sight-row-saved");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// Tab from shelf to shelf down the Discover page: each tile that takes the
// focus is brought into sight, also those whose shelf lay below the fold.
TEST_F(SightRoad, DiscoverTilesReachedByKeysBelowTheFoldComeIntoSight) {
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
  const Win panel{&d_, "Sonavel"};
  ASSERT_FALSE(waitFor(
                   d_, [](const json& n) { return n.value("id", "").starts_with("tile:"); },
                   "a Discover tile")
                   .is_null());
  json before = tree(d_);
  std::string at;
  if (const json* f = FindIn(before, [](const json& n) { return hasState(n, "focused"); }))
    at = f->value("id", "");
  int tiles = 0, fromBelow = 0;
  for (int i = 0; i < 60 && at != "addbyurl" && !HasFailure(); ++i) {
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Tab"}));
    json moved = waitFor(
        d_,
        [&](const json& n) {
          return hasState(n, "focused") && !n.value("id", "").empty() && n.value("id", "") != at;
        },
        "the focus moved on from " + at);
    ASSERT_FALSE(moved.is_null());
    at = moved.value("id", "");
    if (at.starts_with("tile:")) {
      ++tiles;
      const json* was = FindIn(before, [&](const json& n) { return n.value("id", "") == at; });
      const bool below = was == nullptr || !was->contains("extents") ||
                         (*was)["extents"].value("y", 0) >= listArea(before).second;
      fromBelow += below ? 1 : 0;
      ASSERT_FALSE(waitInSight(at, below ? "a tile from below the fold" : "a tile").is_null());
      shot("sight-tile-" + std::to_string(tiles));
    }
    before = tree(d_);
  }
  EXPECT_EQ(at, "addbyurl") << "Tab never reached \"Add by URL\" below the shelves";
  EXPECT_GE(fromBelow, 2) << "tiles reached from below the fold, of " << tiles;
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

}  // namespace
}  // namespace sonavel::startup::road
