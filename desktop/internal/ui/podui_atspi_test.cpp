// What a screen reader meets on a podcast show page: the panel's tree
// published over AT-SPI and read back with pyatspi after each key. Tab walks
// the chips, the order and each row's open, play and download buttons, Ctrl+F
// lands in the episode search, and the subscribe button keeps its name when
// hovered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/atspi/bridge.h"
#include "framework/testkit/harness.h"
#include "testing/atspi.h"
#include "ui/podui.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace atspi = framework::atspi;
using ::sonavel::testing::AtspiStack;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr char kApp[] = "podcast-pages-test";

// The element published with accessible id `id`, or null.
const nlohmann::json* byID(const nlohmann::json& n, std::string_view id) {
  if (n.value("id", "") == id) return &n;
  auto kids = n.find("children");
  if (kids == n.end()) return nullptr;
  for (const nlohmann::json& c : *kids) {
    if (const nlohmann::json* hit = byID(c, id)) return hit;
  }
  return nullptr;
}

// The id of the element whose states hold "focused"; empty when none.
std::string focusedID(const nlohmann::json& n) {
  for (const nlohmann::json& s : n.value("states", nlohmann::json::array())) {
    if (s == "focused") return n.value("id", "");
  }
  for (const nlohmann::json& c : n.value("children", nlohmann::json::array())) {
    if (std::string id = focusedID(c); !id.empty()) return id;
  }
  return "";
}

bool named(const nlohmann::json& n, std::string_view name) {
  if (n.value("name", "") == name) return true;
  for (const nlohmann::json& c : n.value("children", nlohmann::json::array())) {
    if (named(c, name)) return true;
  }
  return false;
}

PodPage showPage() {
  PodPage p;
  p.Show = {.Key = "show-1",
            .Title = "The Show",
            .Author = "Someone",
            .Description = "A show about tones.",
            .FeedURL = "https://example.org/feed.xml",
            .Subscribed = true};
  for (int i = 12; i >= 1; i--) {
    PodEpisode e;
    e.Key = fmt::format("e{}", i);
    e.ShowKey = "show-1";
    e.Show = "The Show";
    e.Title = fmt::format("Episode {}", i);
    e.Listen = 3;
    e.Length = std::chrono::minutes(45);
    if (i <= 2) e.DL.State = "downloaded";
    p.Episodes.push_back(e);
  }
  return p;
}

class PodcastAtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = AtspiStack::Start();
    if (!a && base::Is(a.error(), sonavel::testing::ErrNoAtspi)) GTEST_SKIP() << a.error().Text();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    a11y_.emplace(std::move(*a));
    bridge_ = atspi::Bridge::Start(
        {.appName = kApp, .busAddress = a11y_->BusAddress(), .request = [](uint32_t, auto) {}});
    ASSERT_TRUE(bridge_->WaitSettled(20s)) << "the bridge did not register";
  }
  nlohmann::json publish(testsupport::PanelRig& r) {
    atspi::WindowSnapshot s;
    s.window = 3;
    s.title = "Sonavel";
    s.screen = {0, 0, 360, 1400};
    s.active = true;
    s.root = r.h.AccessTree();
    s.announcements = r.h.TakeAnnouncements();
    bridge_->Publish(std::move(s));
    bridge_->Sync();
    auto t = a11y_->Client({"tree", "--app", kApp});
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? *t : nlohmann::json();
  }
  std::optional<AtspiStack> a11y_;
  std::unique_ptr<atspi::Bridge> bridge_;
};

TEST_F(PodcastAtspiTest, TabOrderSearchAndNamesAreRead) {
  testsupport::FakeCommands cmd;
  testsupport::PanelRig r(&cmd, {.size = {360, 1400}});
  auto screens = std::make_unique<podcastScreens>();
  podcastScreens* ps = screens.get();
  r.panel.screens = std::move(screens);
  r.panel.Podcasts = [] { return true; };
  PodView v;
  v.Page = showPage();
  r.panel.Pod = [&v] { return std::optional<PodView>(v); };
  r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ConsentAsked = true}; };
  r.model = testsupport::ModelOf({testsupport::Station("st_1", "Radio One")});
  r.h.Build([&](tk::Ctx& c) {
    frame f = testsupport::MakeFrame(c, r.model, BasePalette(false));
    ps->pushShow(r.panel, f, "show-1");
  });
  r.Build();
  r.h.Advance(400ms);
  r.h.Frame();

  // Every stop of the Tab walk is read with a name, and the focus the
  // reader sees moves along with the keys.
  r.h.Click("sf:all");
  nlohmann::json t = publish(r);
  std::vector<std::string> seen = {focusedID(t)};
  for (int i = 0; i < 8; i++) {
    r.h.PressKey(tk::key::Tab);
    r.h.Frame();
    t = publish(r);
    seen.push_back(focusedID(t));
    const nlohmann::json* el = byID(t, seen.back());
    ASSERT_NE(el, nullptr) << seen.back();
    EXPECT_FALSE(el->value("name", "").empty()) << seen.back() << " has no name";
  }
  EXPECT_THAT(seen, ElementsAre("sf:all", "sf:new", "sf:dl", "sfind", "sorder", "ep1:e12:open",
                                "ep1:e12:cap", "ep1:e12:dl", "ep1:e11:open"));
  EXPECT_TRUE(named(t, "Episode 12")) << t.dump(1).substr(0, 4000);

  // Hovered, the subscribe button still reads "Subscribed".
  r.h.Hover("subbtn");
  r.h.Frame();
  t = publish(r);
  const nlohmann::json* sub = byID(t, "subbtn");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->value("name", ""), "Subscribed");

  // Ctrl+F: the reader is in the episode search, whose text narrows the
  // list ("Ep 1" keeps "Episode 10").
  r.h.PressKey('f', tk::kModPrimary);
  r.h.Frame();
  r.h.Frame();
  r.h.Type("Ep 1");
  r.h.Frame();
  t = publish(r);
  EXPECT_EQ(focusedID(t), "sq");
  const nlohmann::json* q = byID(t, "sq");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->value("text", ""), "Ep 1");
  EXPECT_NE(byID(t, "ep1:e10:open"), nullptr);
  EXPECT_EQ(byID(t, "ep1:e9:open"), nullptr);
}

}  // namespace
}  // namespace sonavel::ui
