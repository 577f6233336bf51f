// Views of the whole program as a screen reader meets them, through the
// desktop's accessibility registry and a pyatspi client: the results of a
// search typed key by key told once the typing rests (and nothing for a
// text cleared), the request form giving the focus back to where it was
// opened, the favourites' edit mode naming each row by its station, and,
// with a station playing, the "Station info…" sheet named by the station
// and the expanded player's Details page keeping the focus on named
// elements. Screenshots go to $SONAVEL_TEST_SHOTS when it names a folder.

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "atspi_road.h"
#include "tone_station.h"

namespace sonavel::startup::road {
namespace {

class ViewsRoad : public FocusingRoad {
 protected:
  // The favourites "Alpha" and "Bravo", in that order, at an address on
  // which nothing listens.
  void seed() {
    ids_ = seedFavorites(d_.config(), {{"Alpha", refusedOrigin() + "/Alpha.mp3"},
                                       {"Bravo", refusedOrigin() + "/Bravo.mp3"}});
    ASSERT_EQ(ids_.size(), 2u);
  }
  // The program with the favourites, its panel alone on the screen, the
  // focus and the notices listened to.
  void startSeeded() {
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_NO_FATAL_FAILURE(start(d_, false));
    ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
        x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
    ASSERT_NO_FATAL_FAILURE(listenFocus(
        d_, "object:state-changed:focused,object:state-changed:showing,object:announcement"));
    ASSERT_FALSE(
        waitFor(
            d_, [&](const json& n) { return n.value("id", "") == "row:" + ids_[0]; }, "Alpha's row")
            .is_null());
  }

  // The notices the program showed since before() (what Orca 43 speaks of
  // a change that does not move the focus), in order.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    std::vector<json> ev = events();
    for (size_t i = mark_; i < ev.size(); ++i) {
      if (text(ev[i], "type") == "object:state-changed:showing" && detail1(ev[i]) == 1 &&
          text(ev[i], "role") == "notification") {
        out.push_back(text(ev[i], "name"));
      }
    }
    return out;
  }

  // A notice that comes after everything the program has to say by now: the
  // volume key's. What was said before it is all said.
  void fence(const Win& w) {
    ASSERT_NO_FATAL_FAILURE(keys(w, {"ctrl+bracketleft"}));
    said([](const std::string& t) { return t.starts_with("Volume ") && t.ends_with("%"); },
         "the volume");
  }
  static std::vector<std::string> withoutVolume(std::vector<std::string> all) {
    std::erase_if(all, [](const std::string& t) { return t.starts_with("Volume "); });
    return all;
  }

  // The menu's item `item` chosen by the keys: Tab to the button `button`
  // (`what`), its menu opened by the key `open`, Down to the item, whose
  // name is `name`, and Return; before() marks the events of the choice.
  void choose(const Win& w, const std::string& button, const std::string& what,
              const std::string& open, const std::string& item, std::string_view name) {
    ASSERT_TRUE(tabTo(w, button, 40)) << "Tab never reached " << what;
    ASSERT_NO_FATAL_FAILURE(keys(w, {open}));
    ASSERT_NO_FATAL_FAILURE(downTo(w, item.substr(0, item.find(':') + 1), item));
    ASSERT_FALSE(waitFocused(*w.d, name).is_null());
    before();
    ASSERT_NO_FATAL_FAILURE(keys(w, {"Return"}));
  }

  // The open request form closed by `close`: Escape, or Return on its
  // Cancel reached by Tab; before() marks the events of the closing.
  void closeRequest(const Win& w, const std::string& close) {
    before();
    if (close == "Escape") {
      ASSERT_NO_FATAL_FAILURE(keys(w, {"Escape"}));
    } else {
      ASSERT_TRUE(tabTo(w, "reqcancel", 10)) << "Tab never reached Cancel";
      ASSERT_NO_FATAL_FAILURE(keys(w, {"Return"}));
    }
  }

  Device d_{.name = "V"};
  std::vector<std::string> ids_;
};

// A feed address typed key by key (a key every 60 ms, faster than the text
// rests): its results are told once, after the typing stopped, and Escape,
// which empties the text, tells nothing.
TEST_F(ViewsRoad, ATypedFeedAddressIsToldOnceTheTypingRestsAndAnEmptiedTextNever) {
  ASSERT_NO_FATAL_FAILURE(startSeeded());
  const Win panel{&d_, "Sonavel"};
  ASSERT_TRUE(clickUntil(d_, "q", "focused"));
  const std::string address = refusedOrigin() + "/feed.xml";
  ASSERT_TRUE(::sonavel::testing::MapCharacters(x_->Display(), address));
  before();
  ASSERT_NO_FATAL_FAILURE(drive(panel, {"type", "--clearmodifiers", "--delay", "60", address}));
  ASSERT_FALSE(
      waitFor(
          d_,
          [&](const json& n) { return n.value("id", "") == "q" && n.value("text", "") == address; },
          "the whole address in the field")
          .is_null());
  said([](const std::string& t) { return t.find("Open podcast feed") != std::string::npos; },
       "the feed's row");
  shot("views-feed-typed");
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));
  ASSERT_FALSE(landed(d_, "sf", "the search field's box after Escape").is_null());
  ASSERT_NO_FATAL_FAILURE(fence(panel));
  const std::vector<std::string> told = withoutVolume(notices());
  ASSERT_EQ(told.size(), 1u) << json(told).dump(1);
  EXPECT_NE(told[0].find("Open podcast feed"), std::string::npos) << told[0];
  for (const std::string& t : told) EXPECT_EQ(t.find("“”"), std::string::npos) << t;
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// "Request a station…" from the options menu and "Request a station" under
// results that found nothing: Escape and Cancel close the form, and the
// focus is back where the form was opened (the menu's button for its
// entry, which is gone with the menu).
TEST_F(ViewsRoad, TheRequestFormGivesTheFocusBackWhereItWasOpened) {
  ASSERT_NO_FATAL_FAILURE(startSeeded());
  const Win panel{&d_, "Sonavel"};
  for (const char* close : {"Escape", "Cancel"}) {
    SCOPED_TRACE(close);
    // The options button opens the settings; its menu is its context menu.
    ASSERT_NO_FATAL_FAILURE(choose(panel, "opts", "the options button", "shift+F10", "opt:request",
                                   "Request a station…"));
    ASSERT_FALSE(landed(d_, "reqfield", "the request form's field").is_null());
    shot(std::string("views-request-") + close);
    ASSERT_NO_FATAL_FAILURE(closeRequest(panel, close));
    json back = landed(d_, "opts", std::string("the options button after ") + close);
    ASSERT_FALSE(back.is_null());
    EXPECT_FALSE(back.value("name", "").empty()) << back.dump();
  }

  // From the results that found nothing: their "Request a station".
  ASSERT_TRUE(clickUntil(d_, "q", "focused"));
  ASSERT_NO_FATAL_FAILURE(type(panel, "zzqx"));
  ASSERT_TRUE(tabTo(panel, "request", 40)) << "Tab never reached \"Request a station\"";
  for (const char* close : {"Escape", "Cancel"}) {
    SCOPED_TRACE(close);
    before();
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
    ASSERT_FALSE(landed(d_, "reqfield", "the request form's field").is_null());
    ASSERT_NO_FATAL_FAILURE(closeRequest(panel, close));
    ASSERT_FALSE(landed(d_, "request", std::string("the results' link after ") + close).is_null());
  }
  shot("views-request-closed");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// In the favourites' edit mode each row is named by its station, and its
// grip and star are inside it: a screen reader that lands on "Reorder" or
// "Remove from favorites" says whose.
TEST_F(ViewsRoad, EditModeRowsAreNamedByTheirStations) {
  ASSERT_NO_FATAL_FAILURE(startSeeded());
  const Win panel{&d_, "Sonavel"};
  ASSERT_TRUE(tabTo(panel, "edit", 40)) << "Tab never reached \"Edit\"";
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  ASSERT_FALSE(waitFocused(d_, "Done").is_null());
  for (size_t i = 0; i < ids_.size(); ++i) {
    const std::string name = i == 0 ? "Alpha" : "Bravo";
    SCOPED_TRACE(name);
    json row = waitFor(
        d_, [&](const json& n) { return n.value("id", "") == "erow:" + ids_[i]; },
        name + "'s row in edit mode");
    ASSERT_FALSE(row.is_null());
    EXPECT_NE(row.value("name", "").find(name), std::string::npos) << row.dump(1);
    for (const std::string& key : {"grip:" + ids_[i], "star:" + ids_[i]}) {
      EXPECT_NE(FindIn(row, [&](const json& n) { return n.value("id", "") == key; }), nullptr)
          << key << " is not inside " << name << "'s row\n"
          << row.dump(1);
    }
  }
  // The Tab walk reaches Alpha's grip inside the row named Alpha.
  ASSERT_TRUE(tabTo(panel, "grip:" + ids_[0], 20)) << "Tab never reached Alpha's grip";
  json grip = waitFocused(d_, "Reorder");
  ASSERT_FALSE(grip.is_null());
  EXPECT_THAT(look(d_), ::testing::IsEmpty()) << "the My view in edit mode";
  shot("views-edit-mode");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// With the tone station playing in the expanded player: "Station info…"
// from its track menu opens a dialog named by the station with the focus
// on one of its buttons, and Escape gives the focus back to the menu's
// button; the Details page, chosen by its tab, keeps the focus on a named
// element, its Tab cycle never stops on nothing, and its Back button leaves
// the focus on the player's Details tab.
class PlayerViewsRoad : public ViewsRoad {
 protected:
  void SetUp() override {
    ViewsRoad::SetUp();
    if (IsSkipped()) return;
    startStreamPeers();
  }
  // The favourite "Tone" on the loopback mount, the local network allowed
  // for it.
  void seedTone() {
    toneID_ = seedToneFavorite(d_.config(), icecast_->Url("/tone.mp3"));
    ASSERT_FALSE(toneID_.empty());
  }
  // A second station of the user's own, played before Tone: the large
  // player offers its Details page only when the page has something to
  // show, and an own station with no tagline and no earlier tracks has
  // only the recently played stations.
  void seedPlayedBefore() {
    const std::vector<std::string> ids =
        seedFavorites(d_.config(), {{"Alpha", icecast_->Url("/tone.mp3?alpha")}});
    ASSERT_EQ(ids.size(), 1u);
    auto store = library::OpenGuestPartition(d_.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    ASSERT_TRUE((*store)->SetSetting("recentStations", json(ids).dump()).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  // Tone played from its row, then the player expanded (Ctrl+L).
  void playExpanded(bool playedBefore = false) {
    ASSERT_NO_FATAL_FAILURE(seedTone());
    if (playedBefore) {
      ASSERT_NO_FATAL_FAILURE(seedPlayedBefore());
    }
    ASSERT_NO_FATAL_FAILURE(start(d_, false));
    ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
        x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));
    ASSERT_NO_FATAL_FAILURE(listenFocus(d_, "object:state-changed:focused"));
    const Win panel{&d_, "Sonavel"};
    ASSERT_TRUE(tabTo(panel, "row:" + toneID_, 40)) << "Tab never reached Tone's row";
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
    ASSERT_FALSE(waitText(d_, "LIVE").is_null()) << d_.prog->Stderr();
    before();
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+l"}));
    ASSERT_FALSE(landed(d_, "hcover", "the cover button of the expanded player").is_null());
  }
  std::string toneID_;
};

TEST_F(PlayerViewsRoad, TheStationInfoSheetIsNamedByItsStationAndGivesTheFocusBack) {
  ASSERT_NO_FATAL_FAILURE(playExpanded());
  const Win panel{&d_, "Sonavel"};
  ASSERT_NO_FATAL_FAILURE(
      choose(panel, "sfull-more", "the track menu's button", "Return", "tm:info", "Station info…"));
  json dialog = waitFor(
      d_, [](const json& n) { return n.value("role", "") == "dialog" && named(n, "Tone"); },
      "the station information as a dialog named by the station");
  ASSERT_FALSE(dialog.is_null());
  EXPECT_EQ(dialog.value("name", ""), "Tone") << dialog.dump(1);
  json in = landedOn(
      d_, [](const std::string& k) { return k.starts_with("info"); },
      "a button of the station information");
  ASSERT_FALSE(in.is_null());
  EXPECT_FALSE(in.value("name", "").empty()) << in.dump();
  EXPECT_NE(FindIn(dialog, [&](const json& n) { return n.value("id", "") == in.value("id", ""); }),
            nullptr)
      << "the focus is outside the dialog: " << in.dump();
  EXPECT_THAT(look(d_), ::testing::IsEmpty()) << "the station information";
  shot("views-station-info");
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Escape"}));
  waitGone(d_, "Station info…");
  ASSERT_FALSE(landed(d_, "sfull-more", "the track menu's button after the sheet").is_null());
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

TEST_F(PlayerViewsRoad, TheDetailsPageKeepsTheFocusOnNamedElements) {
  ASSERT_NO_FATAL_FAILURE(playExpanded(true));
  const Win panel{&d_, "Sonavel"};
  ASSERT_TRUE(tabTo(panel, "pgdot1", 40)) << "Tab never reached the Details tab";
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  ASSERT_FALSE(
      waitFor(
          d_, [](const json& n) { return n.value("id", "") == "pgdot1" && hasState(n, "checked"); },
          "the Details page chosen")
          .is_null());
  ASSERT_FALSE(settled(d_, "sideback").is_null());
  json held = waitFor(
      d_, [](const json& n) { return hasState(n, "focused"); }, "an element with the focus");
  ASSERT_FALSE(held.is_null());
  EXPECT_FALSE(held.value("name", "").empty()) << held.dump();
  shot("views-details");
  EXPECT_THAT(walk(d_, "Sonavel", 80, "views-details"), ::testing::IsEmpty());

  // Back to the player by the page's Back button: the focus is on the
  // player's Details tab, where the turn began.
  ASSERT_TRUE(tabTo(panel, "sideback", 40)) << "Tab never reached the page's Back button";
  before();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  ASSERT_FALSE(landed(d_, "pgdot1", "the player's Details tab after Back").is_null());
  shot("views-details-back");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

}  // namespace
}  // namespace sonavel::startup::road
