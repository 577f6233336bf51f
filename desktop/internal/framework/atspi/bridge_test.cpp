// The bridge against the real accessibility stack of at-spi2-core (bus
// launcher, registry) and a screen reader's client written with pyatspi:
// a window's tree as clients read it, what they ask of elements, the events
// they hear, and elements that went away.
#include "framework/atspi/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/dbus/connection.h"
#include "framework/atspi/impl.h"
#include "framework/testkit/harness.h"
#include "testing/atspi.h"
#include "testing/matchers.h"

namespace sonavel::framework::atspi {
namespace {

namespace dbus = base::dbus;
using ::sonavel::testing::AtspiStack;
using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
using K = ui::AccessRequest::Kind;

constexpr char kApp[] = "bridge-test";

// What the bridge handed to the UI.
struct Requests {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<uint32_t, ui::AccessRequest>> got;
  void Add(uint32_t w, ui::AccessRequest r) {
    std::scoped_lock lock(mu);
    got.emplace_back(w, std::move(r));
    cv.notify_all();
  }
  std::optional<std::pair<uint32_t, ui::AccessRequest>> Next() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 20s, [&] { return !got.empty(); })) return std::nullopt;
    auto r = std::move(got.front());
    got.pop_front();
    return r;
  }
};

// A settings form and a long list, as a window would publish them.
struct Screen {
  std::string name = "Jazz FM", pin = "1234";
  bool fav = false;
  float volume = 0.25f, bass = 3;
  ui::ListState episodes;
  std::string status = "Ready";
  void View(ui::Ctx& c) {
    c.Root().Padding(10).Gap(6).Children([&] {
      c.Text("Station").Role(ui::Role::Heading).HeadingLevel(1);
      c.TextInput("name", name).Label("Name").Height(24);
      c.TextInput("pin", pin, {.masked = true}).Label("PIN").Height(24);
      c.Checkbox("fav", fav, "Favourite");
      c.Slider("vol", volume, {.min = 0, .max = 1}).Label("Volume");
      c.Slider("bass", bass, {.min = -12, .max = 12, .step = 0.5f, .vertical = true})
          .Label("Bass")
          .Height(80);
      // Tooltips: one that only repeats the name, one that says more.
      c.TextButton("save", "Save").Description("Save");
      c.TextButton("reset", "Reset").Description("Back to the station's own settings");
      c.TextButton("more", "Details").Expanded(false);
      c.Text(status).Key("status");
      c.List(
           "eps", episodes, 100, [](size_t i) { return "ep:" + std::to_string(i); },
           [&](size_t i, ui::El row) {
             row.Height(30).Selected(i == 1).Children(
                 [&] { c.Text("Episode " + std::to_string(i)); });
           },
           {.estimate = 30, .label = "Episodes"})
          .Height(200);
    });
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = AtspiStack::Start();
    if (!a && base::Is(a.error(), sonavel::testing::ErrNoAtspi)) GTEST_SKIP() << a.error().Text();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    a11y_.emplace(std::move(*a));
    bridge_ = Bridge::Start(
        {.appName = kApp,
         .busAddress = a11y_->BusAddress(),
         .request = [this](uint32_t w, ui::AccessRequest r) { requests_.Add(w, r); }});
    ASSERT_TRUE(bridge_->WaitSettled(20s)) << "the bridge did not register";
    ASSERT_TRUE(h_.Ready()) << h_.Error().Text();
    h_.Build([this](ui::Ctx& c) { screen_.View(c); });
    h_.Frame();
  }

  WindowSnapshot Snap() {
    WindowSnapshot s;
    s.window = 7;
    s.title = "Station settings";
    s.screen = {100, 50, 720, 1280};
    s.scale = 2;
    s.active = true;
    s.root = h_.AccessTree();
    s.announcements = h_.TakeAnnouncements();
    return s;
  }

  void Publish() {
    bridge_->Publish(Snap());
    bridge_->Sync();
  }

  nlohmann::json Client(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--app", kApp});
    auto r = a11y_->Client(args);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : nlohmann::json();
  }

  std::optional<AtspiStack> a11y_;
  std::unique_ptr<Bridge> bridge_;
  Requests requests_;
  testkit::Harness h_{{.size = {360, 640}}};
  Screen screen_;
};

// Calls on the bridge's objects as any client makes them, over a
// connection of its own: the method `member` of `iface` on the object at
// `path`, and the reply.
struct RawCalls {
  const dbus::Connection& conn;
  std::string app;
  base::Result<dbus::Message> operator()(const std::string& path, const char* iface,
                                         const char* member,
                                         std::vector<dbus::Value> args = {}) const {
    return conn.Call({.destination = app,
                      .path = path,
                      .interface = iface,
                      .member = member,
                      .args = std::move(args)});
  }
};

const nlohmann::json* FindIn(const nlohmann::json& n, std::string_view name) {
  if (n.value("name", "") == name) return &n;
  auto kids = n.find("children");
  if (kids == n.end()) return nullptr;
  for (const nlohmann::json& c : *kids) {
    if (const nlohmann::json* hit = FindIn(c, name)) return hit;
  }
  return nullptr;
}

std::vector<std::string> States(const nlohmann::json* n) {
  return n ? n->value("states", std::vector<std::string>{}) : std::vector<std::string>{};
}

TEST_F(BridgeTest, ClientsReadTheWindowsTree) {
  Publish();
  nlohmann::json tree = Client({"tree"});
  ASSERT_EQ(tree.value("children", nlohmann::json::array()).size(), 1u) << tree.dump(1);
  const nlohmann::json& frame = tree["children"][0];
  EXPECT_EQ(frame["role"], "frame");
  EXPECT_EQ(frame["name"], "Station settings");
  EXPECT_THAT(States(&frame), Contains("active"));

  struct Case {
    std::string name, role;
    std::vector<std::string> states;  // that must be there
  } cases[] = {
      {"Station", "heading", {}},
      {"Name", "entry", {"editable", "focusable", "single line"}},
      {"PIN", "password text", {"focusable"}},
      {"Favourite", "check box", {"checkable"}},
      {"Volume", "slider", {"focusable", "horizontal"}},
      {"Bass", "slider", {"focusable", "vertical"}},
      {"Save", "push button", {"enabled", "focusable"}},
      {"Details", "push button", {"expandable", "collapsed"}},
      {"Episodes", "list", {}},
      {"Episode 1", "list item", {"selectable", "selected"}},
  };
  for (const Case& k : cases) {
    const nlohmann::json* n = FindIn(frame, k.name);
    ASSERT_NE(n, nullptr) << k.name;
    EXPECT_EQ((*n)["role"], k.role) << k.name;
    for (const std::string& st : k.states) EXPECT_THAT(States(n), Contains(st)) << k.name;
  }
  const nlohmann::json* heading = FindIn(frame, "Station");
  EXPECT_EQ((*heading)["attributes"]["level"], "1");
  const nlohmann::json* name = FindIn(frame, "Name");
  EXPECT_EQ((*name)["text"], "Jazz FM");
  EXPECT_THAT((*name)["interfaces"], Contains("EditableText"));
  const nlohmann::json* pin = FindIn(frame, "PIN");
  EXPECT_EQ((*pin)["text"], "••••") << "a masked field's text never leaves the window";
  EXPECT_THAT((*pin)["interfaces"], ::testing::Not(Contains("EditableText")));
  const nlohmann::json* vol = FindIn(frame, "Volume");
  EXPECT_DOUBLE_EQ((*vol)["value"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ((*vol)["max"].get<double>(), 1);
  EXPECT_DOUBLE_EQ((*vol)["step"].get<double>(), 0) << "any value";
  EXPECT_DOUBLE_EQ((*FindIn(frame, "Bass"))["step"].get<double>(), 0.5) << "what one key moves";
  EXPECT_EQ((*FindIn(frame, "Save"))["description"], "") << "said once, as the name";
  EXPECT_EQ((*FindIn(frame, "Reset"))["description"], "Back to the station's own settings");
  const nlohmann::json* ep = FindIn(frame, "Episode 1");
  EXPECT_EQ((*ep)["attributes"]["posinset"], "2");
  EXPECT_EQ((*ep)["attributes"]["setsize"], "100");
  EXPECT_EQ((*ep)["id"], "ep:1");
}

// A window whose content is an alert is read as one, named by its question,
// its detail the description; other windows stay frames named by their title.
TEST_F(BridgeTest, AnAlertWindowIsNamedByItsQuestion) {
  Publish();
  testkit::Harness box({.size = {440, 160}});
  ASSERT_TRUE(box.Ready()) << box.Error().Text();
  box.Build([](ui::Ctx& c) {
    c.Root().Role(ui::Role::Alert).Label("Delete this station?").Description("It goes for good.");
    c.Root().Children([&] { c.TextButton("ok", "Delete").Focus(); });
  });
  box.Frame();
  WindowSnapshot s{.window = 8, .title = "Sonavel", .screen = {0, 0, 440, 160}, .active = true};
  s.root = box.AccessTree();
  bridge_->Publish(std::move(s));
  bridge_->Sync();
  nlohmann::json tree = Client({"tree"});
  ASSERT_EQ(tree.value("children", nlohmann::json::array()).size(), 2u) << tree.dump(1);
  EXPECT_EQ(tree["children"][0]["role"], "frame");
  EXPECT_EQ(tree["children"][0]["name"], "Station settings");
  const nlohmann::json& alert = tree["children"][1];
  EXPECT_EQ(alert["role"], "alert");
  EXPECT_EQ(alert["name"], "Delete this station?");
  EXPECT_EQ(alert["description"], "It goes for good.");
  const nlohmann::json* ok = FindIn(alert, "Delete");
  ASSERT_NE(ok, nullptr) << alert.dump(1);
  EXPECT_THAT(States(ok), Contains("focused"));
}

TEST_F(BridgeTest, WhatClientsAskReachesTheUi) {
  Publish();
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::string key;
  } cases[] = {
      {{"do", "--name", "Save"}, K::Activate, "save"},
      {{"do", "--name", "Favourite"}, K::Activate, "fav"},
      {{"set-text", "--name", "Name", "--text", "Blues"}, K::SetText, "name"},
      {{"set-value", "--name", "Volume", "--value", "0.5"}, K::SetValue, "vol"},
  };
  for (const Case& k : cases) {
    nlohmann::json r = Client(k.args);
    EXPECT_EQ(r["done"], true) << k.args[0];
    auto got = requests_.Next();
    ASSERT_TRUE(got.has_value()) << k.args[0];
    EXPECT_EQ(got->first, 7u);
    EXPECT_EQ(got->second.kind, k.kind) << k.args[0];
    EXPECT_EQ(got->second.key, k.key);
    if (k.kind == K::SetText) {
      EXPECT_EQ(got->second.text, "Blues");
    }
    if (k.kind == K::SetValue) {
      EXPECT_DOUBLE_EQ(got->second.value, 0.5);
    }
  }
}

TEST_F(BridgeTest, ChangesBetweenSnapshotsAreHeard) {
  Publish();
  ASSERT_FALSE(Client({"tree"}).is_null());
  auto listener =
      a11y_->Listen({"--app", kApp, "--events",
                     "focus:,object:announcement,object:property-change:accessible-name,"
                     "object:state-changed:checked,object:state-changed:showing",
                     "--count", "6"});
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  ASSERT_TRUE(bridge_->WaitListened(30s)) << "the program never learnt of the listener";
  // The user tabs to the name field, ticks the box, and the view says so.
  h_.PressKey(ui::key::Tab);
  screen_.fav = true;
  screen_.status = "Saved";
  h_.Build([this](ui::Ctx& c) {
    screen_.View(c);
    if (screen_.status == "Saved") c.Announce("Station saved");
  });
  Publish();
  std::vector<nlohmann::json> seen = AtspiStack::Events(*listener, 30s);
  std::vector<std::string> what;
  for (const nlohmann::json& e : seen)
    what.push_back(e.value("type", "") + " " + e.value("name", ""));
  // The announcement also as the window's notice, renamed before it shows
  // (what a screen reader without announcements says).
  EXPECT_THAT(
      what, ::testing::UnorderedElementsAre("focus: Name", "object:state-changed:checked Favourite",
                                            "object:property-change:accessible-name Saved",
                                            "object:announcement Station settings",
                                            "object:property-change:accessible-name Station saved",
                                            "object:state-changed:showing Station saved"))
      << listener->Stdout() << listener->Stderr();
  auto at = [&](const std::string& type) {
    return std::find_if(seen.begin(), seen.end(), [&](const nlohmann::json& e) {
      return e.value("type", "") == type && e.value("role", "") == "notification";
    });
  };
  EXPECT_LT(at("object:property-change:accessible-name"), at("object:state-changed:showing"));
  for (const nlohmann::json& e : seen) {
    if (e.value("type", "") == "object:announcement") {
      EXPECT_EQ(e["data"], "Station saved");
    }
  }
}

// Several announcements of one frame are one notice, a sentence each, with
// no second full stop after a text that ends its own.
TEST_F(BridgeTest, AFramesAnnouncementsAreOneNoticeOfWholeSentences) {
  h_.Build([this](ui::Ctx& c) {
    screen_.View(c);
    c.Announce("Something went wrong. Try again later.");
    c.Announce("Step 1 of 4");
    c.Announce("Saved!");
    c.Announce("Done");
  });
  Publish();
  nlohmann::json tree = Client({"tree"});
  ASSERT_EQ(tree.value("children", nlohmann::json::array()).size(), 1u) << tree.dump(1);
  const nlohmann::json* notice = FindIn(
      tree["children"][0], "Something went wrong. Try again later. Step 1 of 4. Saved! Done");
  ASSERT_NE(notice, nullptr) << tree.dump(1);
  EXPECT_EQ((*notice)["role"], "notification");
}

// Changes made by one control to others, as a screen reader must hear
// them: a button renamed, one enabled, a box cleared by another control, a
// drop-down opened, and a selection moved while the focus stays put.
TEST_F(BridgeTest, ChangesMadeByOtherControlsAreHeard) {
  bool edit = false, all = true, one = true;
  int sort = 0, picked = 1;
  const std::vector<std::string> sorts = {"By name", "Recent"};
  ui::ListState rows;
  auto view = [&](ui::Ctx& c) {
    c.Root().Padding(10).Gap(6).Children([&] {
      if (c.TextButton("edit", edit ? "Done" : "Edit").Clicked()) edit = !edit;
      c.TextButton("save", "Save").Disabled(!edit);
      c.Checkbox("all", all, "All days");
      if (!all) one = false;
      c.Checkbox("one", one, "Mondays");
      c.Select("sort", sort, sorts);
      c.List(
           "rows", rows, 5, [](size_t i) { return "row:" + std::to_string(i); },
           [&](size_t i, ui::El row) {
             row.Height(30).Selected(int(i) == picked).Children([&] {
               c.Text("Station " + std::to_string(i));
             });
           },
           {.estimate = 30, .label = "Results"})
          .Height(160);
    });
  };
  h_.Build(view);
  Publish();
  ASSERT_FALSE(Client({"tree"}).is_null());
  auto listener =
      a11y_->Listen({"--app", kApp, "--events",
                     "object:property-change:accessible-name,object:state-changed:enabled,"
                     "object:state-changed:checked,object:state-changed:expanded,"
                     "object:state-changed:selected,object:selection-changed",
                     "--count", "8"});
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  ASSERT_TRUE(bridge_->WaitListened(30s)) << "the program never learnt of the listener";
  h_.Click("edit");  // Edit becomes Done and Save is enabled
  h_.Build(view);
  h_.Click("all");  // clearing All days clears Mondays as well
  h_.Build(view);
  h_.Click("sort");  // the drop-down opens
  h_.Build(view);
  picked = 2;  // the keys move the selection; the focus stays on the drop-down
  h_.Build(view);
  Publish();
  std::vector<std::string> what;
  for (const nlohmann::json& e : AtspiStack::Events(*listener, 30s)) {
    what.push_back(e.value("type", "") + " " + e.value("name", "") + " " +
                   std::to_string(e.value("detail1", -1)));
  }
  EXPECT_THAT(
      what,
      ::testing::UnorderedElementsAre(
          "object:property-change:accessible-name Done 0", "object:state-changed:enabled Save 1",
          "object:state-changed:checked All days 0", "object:state-changed:checked Mondays 0",
          "object:state-changed:expanded By name 1", "object:state-changed:selected Station 1 0",
          "object:state-changed:selected Station 2 1", "object:selection-changed Results 0"))
      << listener->Stdout() << listener->Stderr();
}

// Raw calls, as any client may make them: positions on the screen, and
// elements that went away.
TEST_F(BridgeTest, ExtentsAndElementsThatWentAway) {
  Publish();
  auto conn = dbus::Connection::OpenAddress(a11y_->BusAddress());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  const RawCalls call{*conn, bridge_->BusName()};
  // Down the tree by GetChildAtIndex to the Save button.
  auto window = call(kRootPath, kAccessible, "GetChildAtIndex", {dbus::Value::Int32(0)});
  ASSERT_TRUE(window.has_value()) << window.error().Text();
  std::string wpath = window->args[0].Items()[1].AsString();
  auto kids = call(wpath, kAccessible, "GetChildren");
  ASSERT_TRUE(kids.has_value()) << kids.error().Text();
  std::string save;
  for (const dbus::Value& ref : kids->args[0].Items()) {
    std::string p = ref.Items()[1].AsString();
    auto name = call(p, "org.freedesktop.DBus.Properties", "Get",
                     {dbus::Value::String(kAccessible), dbus::Value::String("Name")});
    if (name && name->args[0].Inner().AsString() == "Save") save = p;
  }
  ASSERT_FALSE(save.empty());
  Rect b = h_.Find("save").Bounds();
  auto ext = call(save, kComponent, "GetExtents", {dbus::Value::Uint32(0)});
  ASSERT_TRUE(ext.has_value()) << ext.error().Text();
  auto f = ext->args[0].Items();
  EXPECT_EQ(f[0].AsInt(), std::lround(100 + b.x * 2))
      << "screen: the window's place plus the box at scale 2";
  EXPECT_EQ(f[1].AsInt(), std::lround(50 + b.y * 2));
  EXPECT_EQ(f[2].AsInt(), std::lround(b.w * 2));

  // The button goes; its object says so, and the window's children no longer
  // list it (the text is left, and the window's notice).
  h_.Build(
      [this](ui::Ctx& c) { c.Root().Children([&] { c.Text(screen_.status).Key("status"); }); });
  Publish();
  auto after = call(wpath, kAccessible, "GetChildren");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->args[0].Items().size(), 2u);
  auto state = call(save, kAccessible, "GetState");
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->args[0].Items()[0].AsUint() & (1u << kDefunct), 1u << kDefunct);
  EXPECT_FALSE(call(save, kAction, "DoAction", {dbus::Value::Int32(0)}).has_value());
  EXPECT_FALSE(call(std::string(kPathPrefix) + "/999999", kAccessible, "GetRole").has_value());

  // The window closes: the application has no children left.
  bridge_->Remove(7);
  bridge_->Sync();
  auto none = call(kRootPath, kAccessible, "GetChildren");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->args[0].Items().empty());
}

// Elements that leave the tree and come back, and a window hidden and shown
// again: a client that asked about one while it was away keeps it as gone,
// so what comes back is a new object, and the old one stays gone. What
// stays in the tree keeps its object.
TEST_F(BridgeTest, WhatComesBackIsANewObjectAndTheOldOneStaysGone) {
  Publish();
  auto conn = dbus::Connection::OpenAddress(a11y_->BusAddress());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  const RawCalls call{*conn, bridge_->BusName()};
  auto windowPath = [&] {
    auto w = call(kRootPath, kAccessible, "GetChildAtIndex", {dbus::Value::Int32(0)});
    return w ? w->args[0].Items()[1].AsString() : std::string();
  };
  // The path of the window's child so named ("" none).
  auto child = [&](const std::string& window, const std::string& name) {
    auto kids = call(window, kAccessible, "GetChildren");
    if (!kids) return std::string();
    for (const dbus::Value& ref : kids->args[0].Items()) {
      std::string p = ref.Items()[1].AsString();
      auto n = call(p, "org.freedesktop.DBus.Properties", "Get",
                    {dbus::Value::String(kAccessible), dbus::Value::String("Name")});
      if (n && n->args[0].Inner().AsString() == name) return p;
    }
    return std::string();
  };
  auto defunct = [&](const std::string& path) {
    auto st = call(path, kAccessible, "GetState");
    return st.has_value() && (st->args[0].Items()[0].AsUint() & (1u << kDefunct)) != 0;
  };
  const std::string window = windowPath();
  const std::string save = child(window, "Save"), reset = child(window, "Reset");
  ASSERT_FALSE(save.empty());
  ASSERT_FALSE(reset.empty());

  // Save goes, and a client reads it while it is away.
  h_.Build([this](ui::Ctx& c) {
    c.Root().Children(
        [&] { c.TextButton("reset", "Reset").Description("Back to the station's own settings"); });
  });
  Publish();
  EXPECT_TRUE(defunct(save));
  EXPECT_EQ(child(window, "Reset"), reset) << "an element that stays keeps its object";

  // It comes back.
  h_.Build([this](ui::Ctx& c) { screen_.View(c); });
  Publish();
  const std::string back = child(window, "Save");
  ASSERT_FALSE(back.empty());
  EXPECT_NE(back, save);
  EXPECT_TRUE(defunct(save)) << "the old object stays gone";
  EXPECT_FALSE(defunct(back));
  EXPECT_EQ(child(window, "Reset"), reset);

  // The window hides and shows again: a new window holding new elements.
  bridge_->Remove(7);
  bridge_->Sync();
  EXPECT_TRUE(defunct(window));
  Publish();
  const std::string shown = windowPath();
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown, window);
  EXPECT_TRUE(defunct(window)) << "the hidden window's old object stays gone";
  EXPECT_FALSE(defunct(shown));
  const std::string again = child(shown, "Save");
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, back);
  EXPECT_TRUE(defunct(back));
  EXPECT_FALSE(defunct(again));
}

// A position that moves by itself (an episode playing) is not told step by
// step, neither its value nor its description (the time); the person's
// seek by the keys is, as is a volume that changes without the person.
TEST_F(BridgeTest, APositionThatMovesByItselfIsToldOnlyWhenThePersonMovesIt) {
  float pos = 10, vol = 0.5f;
  auto view = [&](ui::Ctx& c) {
    c.Root().Padding(10).Gap(6).Children([&] {
      c.Slider("pos", pos, {.min = 0, .max = 60, .step = 1, .moves = true})
          .Label("Position")
          .Description(fmt::format("{:g} s", pos));
      c.Slider("vol", vol, {.min = 0, .max = 1}).Label("Volume");
    });
  };
  h_.Build(view);
  h_.PressKey(ui::key::Tab);
  ASSERT_EQ(h_.Focused(), "pos");
  Publish();
  ASSERT_FALSE(Client({"tree"}).is_null());
  auto listener = a11y_->Listen({"--app", kApp, "--events",
                                 "object:property-change:accessible-value,"
                                 "object:property-change:accessible-description",
                                 "--count", "3"});
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  ASSERT_TRUE(bridge_->WaitListened(30s)) << "the program never learnt of the listener";
  for (float at : {11.f, 12.f, 13.f}) {  // playing
    pos = at;
    h_.Build(view);
    Publish();
  }
  vol = 0.75f;  // a media key elsewhere
  h_.Build(view);
  Publish();
  h_.PressKey(ui::key::Right);  // the person seeks
  ASSERT_EQ(pos, 14);
  Publish();
  // (The value's number does not reach pyatspi's events: the slider's value
  // is read back below.)
  std::vector<std::string> what;
  for (const nlohmann::json& e : AtspiStack::Events(*listener, 30s)) {
    what.push_back(e.value("type", "") + " " + e.value("name", "") +
                   (e.contains("data") && e["data"].is_string() ? " " + e["data"].dump() : ""));
  }
  EXPECT_THAT(what, ElementsAre("object:property-change:accessible-value Volume",
                                "object:property-change:accessible-description Position \"14 s\"",
                                "object:property-change:accessible-value Position"))
      << listener->Stdout() << listener->Stderr();
  const nlohmann::json tree = Client({"tree"});
  const nlohmann::json* slider = FindIn(tree, "Position");
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->value("value", 0.0), 14);
}

// Something that opens and closes tells both of its states as it flips, so
// that a client keeping them never holds "collapsed" beside "expanded".
TEST_F(BridgeTest, OpeningAndClosingTellsExpandedAndCollapsed) {
  bool open = false;
  auto view = [&](ui::Ctx& c) {
    c.Root().Children([&] { c.TextButton("more", "Details").Expanded(open); });
  };
  h_.Build(view);
  Publish();
  ASSERT_FALSE(Client({"tree"}).is_null());
  auto listener = a11y_->Listen({"--app", kApp, "--events",
                                 "object:state-changed:expanded,object:state-changed:collapsed",
                                 "--count", "4"});
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  ASSERT_TRUE(bridge_->WaitListened(30s)) << "the program never learnt of the listener";
  for (bool now : {true, false}) {
    open = now;
    h_.Build(view);
    Publish();
  }
  std::vector<std::string> what;
  for (const nlohmann::json& e : AtspiStack::Events(*listener, 30s))
    what.push_back(e.value("type", "") + " " + e.value("name", "") + " " +
                   std::to_string(e.value("detail1", -1)));
  EXPECT_THAT(what, ElementsAre("object:state-changed:expanded Details 1",
                                "object:state-changed:collapsed Details 0",
                                "object:state-changed:expanded Details 0",
                                "object:state-changed:collapsed Details 1"))
      << listener->Stdout() << listener->Stderr();
}

// A screen reader asks what is under the pointer: over the heading it is
// the heading, not the paragraph scrolled up out of the view beneath it; a
// paragraph the view shows is found on both its lines.
TEST_F(BridgeTest, ThePointFindsWhatIsDrawnThereNotWhatIsScrolledUnder) {
  ui::ScrollState body;
  h_.Build([&](ui::Ctx& c) {
    c.Root().Children([&] {
      c.Text("Guide").Role(ui::Role::Heading).Height(40).Shrink(0);
      c.Scroll("body", body).Grow(1).Children([&] {
        for (int i = 0; i < 40; ++i) {
          c.Text("Paragraph " + std::to_string(i) +
                 " lists many stations and wraps onto a second line in this window")
              .Key("p" + std::to_string(i))
              .Lines(0);
        }
      });
    });
  });
  h_.Frame();  // the body's extent is known from the first layout
  h_.Scroll("body", 0, 200);
  ASSERT_EQ(body.offset.y, 200);
  Publish();
  auto conn = dbus::Connection::OpenAddress(a11y_->BusAddress());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  const RawCalls call{*conn, bridge_->BusName()};
  auto window = call(kRootPath, kAccessible, "GetChildAtIndex", {dbus::Value::Int32(0)});
  ASSERT_TRUE(window.has_value()) << window.error().Text();
  const std::string wpath = window->args[0].Items()[1].AsString();
  // The element at a logical point of the window, by its name ("" none).
  auto at = [&](Point p) -> std::string {
    auto hit =
        call(wpath, kComponent, "GetAccessibleAtPoint",
             {dbus::Value::Int32(int32_t(std::lround(100 + p.x * 2))),
              dbus::Value::Int32(int32_t(std::lround(50 + p.y * 2))), dbus::Value::Uint32(0)});
    if (!hit) return "error: " + hit.error().Text();
    const std::string path = hit->args[0].Items()[1].AsString();
    if (path == kNullPath) return "";
    auto name = call(path, "org.freedesktop.DBus.Properties", "Get",
                     {dbus::Value::String(kAccessible), dbus::Value::String("Name")});
    return name ? name->args[0].Inner().AsString() : "error: " + name.error().Text();
  };
  const Rect heading = h_.ByRole(ui::Role::Heading).at(0).Bounds();
  EXPECT_EQ(at(heading.Center()), "Guide");
  const Rect view = h_.Find("body").Bounds();
  int shown = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "p" + std::to_string(i);
    const Rect r = h_.Find(key).Bounds();
    if (r.y < view.y || r.Bottom() > view.Bottom()) continue;
    ++shown;
    ASSERT_GT(r.h, 30) << key << " has two lines";
    const std::string name = h_.Find(key).Text();
    EXPECT_EQ(at({r.x + 20, r.y + 5}), name) << key << ": its first line";
    EXPECT_EQ(at({r.x + 20, r.Bottom() - 5}), name) << key << ": its second line";
  }
  EXPECT_GT(shown, 0);
}

}  // namespace
}  // namespace sonavel::framework::atspi
