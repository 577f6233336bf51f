// The whole program as a screen reader hears it while a station on the
// local network is asked about and then plays: the question is an alert
// with its text and its focused default button, the keyboard moves that
// focus with events, and every new title the stream sends (set through
// Icecast's admin page) is said once. Screenshots go to $SONAVEL_TEST_SHOTS
// when it names a folder.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "atspi_road.h"
#include "library/partition.h"

namespace sonavel::startup::road {
namespace {

class A11yRoad : public AtspiRoad {
 protected:
  void SetUp() override {
    AtspiRoad::SetUp();
    if (IsSkipped()) return;
    startStreamPeers();
  }

  // The station "Tone" on the loopback mount, a favourite of the guest
  // library, never approved for the local network.
  void seedTone() {
    auto store = library::OpenGuestPartition(d_.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    auto cs = (*store)->SaveCustomStation({.Name = "Tone", .InputURL = icecast_->Url("/tone.mp3")});
    ASSERT_TRUE(cs.has_value()) << cs.error().Text();
    ASSERT_TRUE((*store)->AddFavorite(cs->ID, {.Name = "Tone"}).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
    toneID_ = cs->ID;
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

  // The keys typed into the message box.
  void boxKeys(std::vector<std::string> ks) {
    ks.insert(ks.begin(), {"key", "--clearmodifiers"});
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
  ASSERT_NO_FATAL_FAILURE(seedTone());
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  // The box about the missing tray is answered: the panel alone is left.
  ASSERT_TRUE(::sonavel::testing::WaitForWindowCount(
      x_->Display(), "Sonavel", [](int n) { return n == 1; }, kLimit));

  auto focus = d_.a11y->Listen({"--app", "sonavel", "--events", "focus:", "--count", "1000",
                                "--until", "Play", "--timeout", "600"});
  ASSERT_TRUE(focus.has_value()) << focus.error().Text();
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

  // Played: each new title of the stream is said once.
  const std::string first = "Nina Simone - Sinnerman", second = "Miles Davis - So What";
  auto said = d_.a11y->Listen({"--app", "sonavel", "--events", "object:announcement", "--count",
                               "1000", "--until", second, "--timeout", "600"});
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
  std::vector<json> heard = ::sonavel::testing::AtspiStack::Events(*said, kLimit);
  EXPECT_EQ(count(heard, "object:announcement", first), 1) << json(heard).dump(1);
  EXPECT_EQ(count(heard, "object:announcement", second), 1) << json(heard).dump(1);
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// A walk with Tab through each window, the tree read at every step (and
// written beside the screenshots): every focusable element has a name, the
// focus is never lost, no two elements of a window share a key.
class TabWalkRoad : public AtspiRoad {
 protected:
  // The window so named and with that role in the client's check; null when
  // it does not show.
  json checked(Device& d, const std::string& title, const std::string& role) {
    auto r = d.a11y->Client({"check", "--app", "sonavel"});
    if (!r) return json();
    for (const json& w : r->value("windows", json::array())) {
      if (w.value("name", "") == title && w.value("role", "") == role) return w;
    }
    return json();
  }
  static std::string focusOf(const json& w) {
    const json& f = w.value("focused", json());
    return f.is_object() ? f.value("id", "") + "|" + f.value("name", "") : "";
  }

  // Tabs on until the focus is back on the first element it reached, at
  // most `steps` times; the problems seen on the way, each once.
  std::set<std::string> walk(Device& d, const std::string& title, int steps) {
    std::set<std::string> problems;
    const char* out = std::getenv("SONAVEL_TEST_SHOTS");
    json w = checked(d, title, "frame");
    std::string was = w.is_null() ? "" : focusOf(w), first;
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      keys(Win{&d, title}, {"Tab"});
      const auto giveUp = std::chrono::steady_clock::now() + kLimit;
      do {
        w = checked(d, title, "frame");
      } while ((w.is_null() || focusOf(w) == was) && std::chrono::steady_clock::now() < giveUp);
      if (w.is_null() || focusOf(w) == was) {
        ADD_FAILURE() << title << ": Tab did not move the focus from " << was;
        break;
      }
      if (out && *out) {
        std::ofstream(std::filesystem::path(out) /
                      (title + "-tab-" + std::to_string(step) + ".json"))
            << w.dump(1);
      }
      for (const json& p : w.value("problems", json::array()))
        problems.insert(p.get<std::string>());
      const std::string now = focusOf(w);
      if (now.empty()) {
        ADD_FAILURE() << title << ": the focus was lost after " << was;
        break;
      }
      if (first.empty()) {
        first = now;
      } else if (now == first) {
        break;
      }
      was = now;
    }
    return problems;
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
  ASSERT_FALSE(
      waitFor(
          d, [](const json& n) { return n.value("role", "") == "frame" && named(n, "Settings"); },
          "the settings window")
          .is_null());
  EXPECT_THAT(walk(d, "Settings", 60), ::testing::IsEmpty()) << "the settings window";
  shot("walk-settings");
  EXPECT_THAT(walk(d, "Sonavel", 60), ::testing::IsEmpty()) << "the panel";
  shot("walk-panel");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The equalizer's preset menu holds more presets than the 520 px settings
// window shows: opened by the keyboard it stays inside the window, and the
// keys bring every item they reach into sight, down to the last one.
class MenuRoad : public AtspiRoad {
 protected:
  // The focused element of the window so titled (null when none).
  json focusedIn(Device& d, const std::string& title) {
    json t = tree(d);
    for (const json& w : t.value("children", json::array())) {
      if (w.value("name", "") != title) continue;
      if (const json* f = FindIn(w, [](const json& n) { return hasState(n, "focused"); }))
        return *f;
    }
    return json();
  }
  // Tabs until the element `id` has the focus (at most `steps` Tabs), each
  // Tab waited for until the focus has moved.
  bool tabTo(const Win& w, const std::string& id, int steps) {
    json was = focusedIn(*w.d, w.title);
    for (int i = 0; i < steps && !HasFailure(); ++i) {
      keys(w, {"Tab"});
      const std::string from = was.is_object() ? was.value("id", "") : "";
      auto moved = [&](const json& n) {
        return hasState(n, "focused") && n.value("id", "") != from;
      };
      json frame = waitFor(
          *w.d,
          [&](const json& n) {
            return n.value("role", "") == "frame" && named(n, w.title) && FindIn(n, moved);
          },
          "the focus moved on from " + from);
      if (frame.is_null()) return false;
      was = *FindIn(frame, moved);
      if (was.value("id", "") == id) return true;
    }
    return false;
  }
};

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

}  // namespace
}  // namespace sonavel::startup::road
