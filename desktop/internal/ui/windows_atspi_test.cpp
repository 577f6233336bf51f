// What a screen reader hears of the small windows: their trees and
// announcements published over AT-SPI and read back with pyatspi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/atspi/bridge.h"
#include "framework/testkit/harness.h"
#include "testing/atspi.h"
#include "ui/equalizer.h"
#include "ui/visualizer_window.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace atspi = framework::atspi;
using ::sonavel::testing::AtspiStack;
using namespace std::chrono_literals;

// The bridge registers under this name, and both the tree reader and the listener look for it, so
// all three must use the same constant.
constexpr char kApp[] = "smallwin-test";

// Searches depth first and tests a node before its children, so of several equal names the first
// in tree order wins; null when there is none. The result points into `n`, which must outlive it.
// `n` has to be a JSON object, because value() throws on anything else, including the null that
// tree() returns after a failure.
const nlohmann::json* findIn(const nlohmann::json& n, std::string_view name) {
  if (n.value("name", "") == name) return &n;
  auto kids = n.find("children");
  if (kids == n.end()) return nullptr;
  for (const nlohmann::json& c : *kids)
    if (const nlohmann::json* hit = findIn(c, name)) return hit;
  return nullptr;
}

class WindowsAtspiTest : public ::testing::Test {
 protected:
  // A machine without AT-SPI skips the test, while any other start error fails it. The stack comes
  // first because the bridge needs its bus address, and the wait for registration keeps a client
  // from looking for a program that is not on the bus yet.
  void SetUp() override {
    auto a = AtspiStack::Start();
    if (!a && base::Is(a.error(), sonavel::testing::ErrNoAtspi)) GTEST_SKIP() << a.error().Text();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    a11y_.emplace(std::move(*a));
    bridge_ = atspi::Bridge::Start(
        {.appName = kApp, .busAddress = a11y_->BusAddress(), .request = [](uint32_t, auto) {}});
    ASSERT_TRUE(bridge_->WaitSettled(20s)) << "the bridge did not register";
    ASSERT_TRUE(h_.Ready()) << h_.Error().Text();
  }

  // Sends the harness's current tree together with the announcements gathered since the last call;
  // `extra` is appended after them, so it is the last thing heard.
  void publish(const std::string& title, std::vector<std::string> extra = {}) {
    atspi::WindowSnapshot s;
    s.window = 3;
    s.title = title;
    s.screen = {0, 0, 640, 480};
    s.active = true;
    s.root = h_.AccessTree();
    s.announcements = h_.TakeAnnouncements();
    for (std::string& e : extra) s.announcements.push_back(std::move(e));
    bridge_->Publish(std::move(s));
    bridge_->Sync();
  }

  // A failed read is recorded as a test failure but does not stop the test; the caller gets a null
  // value and can check for it.
  nlohmann::json tree() {
    auto r = a11y_->Client({"tree", "--app", kApp});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : nlohmann::json();
  }

  // Members are destroyed in reverse order, so the bridge goes before the accessibility stack
  // whose bus it is connected to.
  std::optional<AtspiStack> a11y_;
  std::unique_ptr<atspi::Bridge> bridge_;
  testkit::Harness h_{{.size = {640, 480}}};
};

// The commands do nothing, so the model changes only where the test writes to `m`.
struct visHost : VisualizerCommands {
  VisualizerModel m;
  void CanvasSize(int, int) override {}
  void Choose(const std::string&, const std::string&) override {}
  void Close() override {}
  void Continue() override {}
  void ExitFullScreen() override {}
  void PlayAnimation() override {}
  void RequestStill() override {}
  void SetPaused(bool) override {}
  void ToggleFullScreen() override {}
  void TryAgain() override {}
};

TEST_F(WindowsAtspiTest, TheVisualizerIsHeardOncePerPhaseAndPauseAndReadAsAnImage) {
  visHost host;
  Visualizer v([&] { return host.m; }, host);
  auto view = [&](framework::ui::Ctx& c) { v.View(c); };
  h_.Build(view);
  publish("Visualizer");
  ASSERT_FALSE(tree().is_null());
  // The count matches the four announcements expected below: paused, resumed, stopped and the
  // closing "end". A further expected announcement needs a higher count.
  auto listener = a11y_->Listen({"--app", kApp, "--events", "object:announcement", "--count", "4"});
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  ASSERT_TRUE(bridge_->WaitListened(30s)) << "the program never learnt of the listener";

  // The warning was queued by the first frame; further frames add nothing.
  h_.Build(view);
  publish("Visualizer");
  // The change to running is published as well, yet the first word expected is "Paused": starting
  // to run is silent.
  host.m.Phase = kVisRunning;
  host.m.Package = "org.example.blobs";
  host.m.Provider = "warm";
  h_.Build(view);
  publish("Visualizer");
  host.m.Paused = true;
  // Two frames with the same paused model must give one "Paused", since announcements follow a
  // change and not a frame. The stopped phase is built twice below for the same reason.
  h_.Build(view);
  h_.Build(view);
  publish("Visualizer");
  host.m.Paused = false;
  h_.Build(view);
  publish("Visualizer");
  host.m.Phase = kVisStopped;
  h_.Build(view);
  h_.Build(view);
  // The test's own last word ends the listening.
  publish("Visualizer", {"end"});

  std::vector<nlohmann::json> seen = AtspiStack::Events(*listener, 30s);
  std::vector<std::string> heard;
  for (const nlohmann::json& e : seen) heard.push_back(e.value("data", ""));
  // The first phase's text was published before the listener started.
  EXPECT_THAT(heard, ::testing::ElementsAre(
                         "Paused", "Resumed",
                         "This visualizer is too slow or broken and was stopped.", "end"))
      << listener->Stdout() << listener->Stderr();

  // The canvas is looked up in the running phase, under a name made from the package and the
  // provider set above.
  host.m.Phase = kVisRunning;
  h_.Build(view);
  publish("Visualizer");
  nlohmann::json t = tree();
  const nlohmann::json* canvas = findIn(t, "Visualization from org.example.blobs: warm");
  ASSERT_NE(canvas, nullptr) << t.dump(1);
  EXPECT_EQ((*canvas)["role"], "image");
}

struct eqNone : EQCommands {
  void AssignStation(const std::string&, const std::string&) override {}
  void ClearStation(const std::string&) override {}
  void Delete(const std::string&) override {}
  void Rename(const std::string&, const std::string&) override {}
  void SaveAs(const std::string&) override {}
  void SelectPreset(const std::string&) override {}
  void SetAuto(bool) override {}
  void SetBand(int, float) override {}
  void SetEnabled(bool) override {}
};

TEST_F(WindowsAtspiTest, TheEqualizerReadsItsSlidersAndPreset) {
  eqNone cmd;
  EQModel m;
  m.State = {"rock", true, false};
  // The state names the preset by its ID "rock"; the label checked at the end uses the display
  // name "Rock" from the list.
  m.Settings = {-2, 1, 0, 0, 0, 0, 0, 0, 3};
  m.Presets = {{"rock", "Rock", false, {}}};
  Equalizer eq([&] { return m; }, &cmd);
  h_.Build([&](framework::ui::Ctx& c) { eq.View(c); });
  publish("Equalizer");
  nlohmann::json t = tree();
  // Nine names for the nine settings: the preamp first, then eight bands.
  for (std::string name :
       {"Preamp", "64 Hz", "125 Hz", "250 Hz", "500 Hz", "1 kHz", "2 kHz", "4 kHz", "8 kHz"}) {
    const nlohmann::json* n = findIn(t, name);
    ASSERT_NE(n, nullptr) << name << "\n" << t.dump(1);
    EXPECT_EQ((*n)["role"], "slider") << name;
  }
  const nlohmann::json* pre = findIn(t, "Preamp");
  // The preamp's -2 is read with one decimal and a real minus sign (U+2212), not a hyphen. The
  // loop above has already proved that `pre` is not null.
  EXPECT_EQ((*pre).value("description", ""), "\u22122.0 dB");
  EXPECT_NE(findIn(t, "Preset: Rock"), nullptr) << t.dump(1);
}

}  // namespace
}  // namespace sonavel::ui
