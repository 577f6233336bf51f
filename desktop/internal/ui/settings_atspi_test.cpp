// What a screen reader meets in the settings window: its tree published
// over AT-SPI and read back with pyatspi. "Keep panel open" is heard as
// "Panel stays open" (and its opposite when switched off), and arrows over
// the statistics bars move the reader's focus from bar to bar with the
// selected point written out beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/atspi/bridge.h"
#include "framework/testkit/harness.h"
#include "testing/atspi.h"
#include "ui/settings.h"

namespace sonavel::ui {
namespace {

namespace atspi = framework::atspi;
namespace testkit = framework::testkit;
using ::sonavel::testing::AtspiStack;
using namespace std::chrono_literals;

// Each test draws the settings view into a harness, hands the resulting access tree to the bridge
// and has a separate client read it back as JSON, so the assertions judge what crossed the bus.
// Input travels the other way: a click or key goes to the harness, the commands change the
// fixture's model, and the next build() followed by publish() carries the result out. Tests that
// count events start their listener and wait until the bridge knows of it before the first input.
constexpr char kApp[] = "settings-test";

// The element published with accessible id `id`, or null.
const nlohmann::json* byID(const nlohmann::json& n, std::string_view id) {
  // Depth first, the element before its children, so the first match in tree order wins. The
  // pointer leads into the tree passed in and dies when that tree is destroyed or assigned anew.
  if (n.value("id", "") == id) return &n;
  // find() stays with the original array; value() would return a copy, and a pointer into it would
  // dangle.
  auto kids = n.find("children");
  if (kids == n.end()) return nullptr;
  for (const nlohmann::json& c : *kids)
    if (const nlohmann::json* hit = byID(c, id)) return hit;
  return nullptr;
}

// The id of the element whose states hold "focused"; empty when none.
std::string focusedID(const nlohmann::json& n) {
  // A focused element without an id gives the same empty string as no focus at all.
  for (const nlohmann::json& s : n.value("states", nlohmann::json::array()))
    if (s == "focused") return n.value("id", "");
  // value() copies the children here, so the id is returned as a string of its own.
  for (const nlohmann::json& c : n.value("children", nlohmann::json::array()))
    if (std::string id = focusedID(c); !id.empty()) return id;
  return "";
}

// Whether some element's name or text begins with `prefix`.
bool reads(const nlohmann::json& n, std::string_view prefix) {
  if (n.value("name", "").starts_with(prefix) || n.value("text", "").starts_with(prefix))
    return true;
  for (const nlohmann::json& c : n.value("children", nlohmann::json::array()))
    if (reads(c, prefix)) return true;
  return false;
}

// The pinner and the statistics commands; pinning follows into the model.
struct cmds : SettingsCommands, panelPinner, statsCommands {
  SettingsModel* m = nullptr;
  void SetBool(const std::string&, bool) override {}
  void SetChoice(const std::string&, const std::string&) override {}
  // The view sees the change at its next build, when the model function copies the fixture's model
  // again.
  void SetPanelPinned(bool on) override { m->PanelPinned = on; }
  void ResetStatistics() override {}
};

class SettingsAtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = AtspiStack::Start();
    // A machine without AT-SPI skips the test; any other start error falls through to the
    // assertion below and fails it.
    if (!a && base::Is(a.error(), sonavel::testing::ErrNoAtspi)) GTEST_SKIP() << a.error().Text();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    a11y_.emplace(std::move(*a));
    bridge_ = atspi::Bridge::Start(
        {.appName = kApp, .busAddress = a11y_->BusAddress(), .request = [](uint32_t, auto) {}});
    ASSERT_TRUE(bridge_->WaitSettled(20s)) << "the bridge did not register";
    ASSERT_TRUE(h_.Ready()) << h_.Error().Text();
    m_.Platform = "linux";
    c_.m = &m_;
  }

  void build() {
    h_.Build([this](framework::ui::Ctx& c) { set_.View(c); });
  }

  nlohmann::json publish(std::vector<std::string> extra = {}) {
    atspi::WindowSnapshot s;
    s.window = 5;
    s.title = "Settings";
    s.screen = {0, 0, 720, 1600};
    s.active = true;
    s.root = h_.AccessTree();
    s.announcements = h_.TakeAnnouncements();
    // Extra texts go after the view's own announcements, so a closing marker is the last of its
    // snapshot.
    for (std::string& e : extra) s.announcements.push_back(std::move(e));
    bridge_->Publish(std::move(s));
    bridge_->Sync();
    auto t = a11y_->Client({"tree", "--app", kApp});
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    // EXPECT does not leave the function, so a failed read must not be dereferenced and yields
    // null JSON.
    return t ? *t : nlohmann::json();
  }

  // Members are destroyed in reverse order: the view goes before the model and commands it refers
  // to, and the bridge before the stack whose bus address it was given.
  std::optional<AtspiStack> a11y_;
  std::unique_ptr<atspi::Bridge> bridge_;
  testkit::Harness h_{{.size = {720, 1600}}};
  SettingsModel m_;
  cmds c_;
  Settings set_{[this] { return m_; }, &c_};
};

TEST_F(SettingsAtspiTest, KeepPanelOpenIsHeardAsPanelStaysOpen) {
  build();
  nlohmann::json t = publish();
  const nlohmann::json* pin = byID(t, "panelPinned");
  ASSERT_NE(pin, nullptr) << t.dump(1).substr(0, 4000);
  EXPECT_EQ(pin->value("name", ""), "Keep panel open");
  // The line under the box is what the box is: said with it.
  EXPECT_EQ(pin->value("description", ""),
            "The panel stays open when you click outside. Off at each launch.");
  const nlohmann::json* logos = byID(t, "showLogos");
  ASSERT_NE(logos, nullptr);
  EXPECT_EQ(logos->value("description", ""), "") << "a box without a line under it";
  // Three events are two pin announcements and the "end" marker; a surplus announcement would take
  // the marker's place and fail the exact match below.
  auto listener = a11y_->Listen({"--app", kApp, "--events", "object:announcement", "--count", "3"});
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  ASSERT_TRUE(bridge_->WaitListened(30s)) << "the program never learnt of the listener";

  // The model starts unpinned, so the first click pins the panel and the second releases it.
  h_.Click("panelPinned");
  build();
  publish();
  h_.Click("panelPinned");
  build();
  publish({"end"});

  std::vector<std::string> heard;
  for (const nlohmann::json& e : AtspiStack::Events(*listener, 30s))
    heard.push_back(e.value("data", ""));
  EXPECT_THAT(heard, ::testing::ElementsAre("Panel stays open",
                                            "Panel closes when you click outside", "end"))
      << listener->Stdout() << listener->Stderr();
}

TEST_F(SettingsAtspiTest, ArrowsOverTheBarsMoveTheReadersFocus) {
  m_.Usage.Ready = true;
  for (int i = 0; i < 7; ++i) {
    // Every bar gets its own play time, from 60 s on the 10th to 420 s on the 16th, so the text
    // read later identifies the bar.
    const int64_t secs = 60 * (i + 1);
    m_.Usage.Week.Days.push_back({"2026-12-1" + std::to_string(i), 1000, secs, 1});
    m_.Usage.Week.Values.PlayTimeSeconds += secs;
  }
  set_.Open("statistics");
  set_.usagePeriod = "week";
  build();
  // The click puts the selection on the first bar, from which two presses of Right reach the 11th
  // and the 12th.
  h_.Click("usageDay:2026-12-10");
  build();
  nlohmann::json t = publish();
  EXPECT_FALSE(reads(t, "Selected point")) << "a click shows no keyboard focus";
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    h_.PressKey(framework::ui::key::Right);
    build();
    t = publish();
    seen.push_back(focusedID(t));
    // The pointer is good for this turn, as the next one assigns t again.
    const nlohmann::json* bar = byID(t, seen.back());
    ASSERT_NE(bar, nullptr) << seen.back();
    EXPECT_FALSE(bar->value("name", "").empty() && bar->value("description", "").empty())
        << seen.back() << " is read as nothing";
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("usageDay:2026-12-11", "usageDay:2026-12-12"));
  // The 12th is the third bar: 60 * 3 = 180 s, shown as 3m 0s.
  EXPECT_TRUE(reads(t, "Selected point: 12.12.26: 3m 0s")) << t.dump(1).substr(0, 6000);
}

// The statistics' periods and metrics are one choice each: a screen reader
// meets tab lists whose chosen tab is selected, and hears the choice move.
TEST_F(SettingsAtspiTest, ThePeriodsAndMetricsAreTabLists) {
  m_.Usage.Ready = true;
  for (int i = 0; i < 7; ++i) {
    m_.Usage.Week.Days.push_back({"2026-12-1" + std::to_string(i), 1000, 60, 1});
    m_.Usage.Week.Values.PlayTimeSeconds += 60;
  }
  set_.Open("statistics");
  set_.usagePeriod = "week";
  build();
  nlohmann::json t = publish();
  for (const char* list : {"usagePeriodTabs", "usageMetrics"}) {
    const nlohmann::json* l = byID(t, list);
    ASSERT_NE(l, nullptr) << list << t.dump(1).substr(0, 4000);
    EXPECT_EQ(l->value("role", ""), "page tab list") << list;
    int selected = 0;
    for (const nlohmann::json& tab : l->value("children", nlohmann::json::array())) {
      EXPECT_EQ(tab.value("role", ""), "page tab") << tab.value("id", "");
      // The comparison adds 1 for each selected state, so no chosen tab and two chosen tabs both
      // fail the check for 1.
      for (const nlohmann::json& st : tab.value("states", nlohmann::json::array()))
        selected += st == "selected";
    }
    EXPECT_EQ(selected, 1) << list;
  }
  // Moving the choice makes two events, one tab losing the state and another gaining it.
  auto listener =
      a11y_->Listen({"--app", kApp, "--events", "object:state-changed:selected", "--count", "2"});
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  ASSERT_TRUE(bridge_->WaitListened(30s)) << "the program never learnt of the listener";
  h_.Click("usagePeriod:today");
  build();
  publish();
  std::vector<std::string> heard;
  for (const nlohmann::json& e : AtspiStack::Events(*listener, 30s))
    heard.push_back(e.value("id", "") + " " + std::to_string(e.value("detail1", -1)));
  // The two events may come in either order; the number is 0 for the state lost and 1 for the
  // state gained.
  EXPECT_THAT(heard, ::testing::UnorderedElementsAre("usagePeriod:week 0", "usagePeriod:today 1"))
      << listener->Stdout() << listener->Stderr();
}

}  // namespace
}  // namespace sonavel::ui
