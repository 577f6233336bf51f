// What a screen reader hears of the video stage of a plugin window: the
// seek slider "Position" with its times, the play button's label that
// flips to "Pause", and "Loading video" while the player is not ready,
// published over AT-SPI and read back with pyatspi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/atspi/bridge.h"
#include "framework/testkit/harness.h"
#include "testing/atspi.h"
#include "ui/plugin_test_fakes.h"
#include "ui/plugin_window.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace atspi = framework::atspi;
using ::sonavel::testing::AtspiStack;
using namespace std::chrono_literals;

constexpr char kApp[] = "pluginwin-test";

// Searches depth first and tests a node before its children, so the first match in tree order
// wins. A node without "name" counts as "", and one without "children" ends its branch. The result
// points into `n`, so it is valid only while that document is neither destroyed nor reassigned.
const nlohmann::json* findIn(const nlohmann::json& n, std::string_view name) {
  if (n.value("name", "") == name) return &n;
  auto kids = n.find("children");
  if (kids == n.end()) return nullptr;
  for (const nlohmann::json& c : *kids)
    if (const nlohmann::json* hit = findIn(c, name)) return hit;
  return nullptr;
}

struct noCmds : PluginWindowCommands {
  void PluginVideoEvent(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&) override {}
  void PluginViewAction(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&, const std::string&, const PluginViewValue&) override {}
};

TEST(PluginAtspi, TheStageReadsItsPositionPlayButtonAndLoading) {
  auto a = AtspiStack::Start();
  // Only ErrNoAtspi skips the test; another start error falls through to the assertion below and
  // fails it.
  if (!a && base::Is(a.error(), sonavel::testing::ErrNoAtspi)) GTEST_SKIP() << a.error().Text();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto bridge = atspi::Bridge::Start(
      {.appName = kApp, .busAddress = a->BusAddress(), .request = [](uint32_t, auto) {}});
  ASSERT_TRUE(bridge->WaitSettled(20s)) << "the bridge did not register";
  testkit::Harness h({.size = {560, 640}});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();

  noCmds cmd;
  // The test keeps its own share of the script, so it can still change the player's state after
  // the controller has taken ownership of the engine built on it.
  auto eng = std::make_shared<scripted>();
  PluginVideoController video(
      [&](const std::string&) -> base::Result<std::unique_ptr<VideoEngine>> {
        return std::make_unique<rateEngine>(eng);
      },
      &cmd);
  PluginWindowModel m{.Package = "tv"};
  PluginView v{.Package = "tv", .ID = "player", .Type = "video.player/1"};
  v.Video = std::make_shared<PluginVideoView>(PluginVideoView{.URL = "https://v.example/a.mp4"});
  // The view is copied into the model here, so `Video` has to be set before this line.
  m.Views = {v};
  video.Apply(m);
  PluginWindow w([&] { return m; }, &cmd, &video);
  // One round trip from a built frame to what the client reads. The order matters: the tree is
  // taken after Build, and Sync comes before the query, or the client could read the previous
  // tree.
  auto publish = [&] {
    h.Advance(200ms);  // past the bars' fade
    h.Build([&](tk::Ctx& c) { w.View(c); });
    atspi::WindowSnapshot s;
    s.window = 3;
    s.title = "TV";
    s.screen = {0, 0, 560, 640};
    s.active = true;
    s.root = h.AccessTree();
    bridge->Publish(std::move(s));
    bridge->Sync();
    auto r = a->Client({"tree", "--app", kApp});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : nlohmann::json();
  };

  eng->ready = false;
  nlohmann::json t = publish();
  EXPECT_NE(findIn(t, "Loading video"), nullptr) << t.dump(1);

  eng->ready = true;
  eng->playing = false;
  eng->pos = 5s;
  eng->dur = 10s;
  t = publish();
  // `pos` points into `t`, so it must not be used after the next publish reassigns `t`.
  const nlohmann::json* pos = findIn(t, "Position");
  ASSERT_NE(pos, nullptr) << t.dump(1);
  EXPECT_EQ(pos->value("description", ""), "0:05 / 0:10");
  EXPECT_NE(findIn(t, "Play"), nullptr);
  EXPECT_EQ(findIn(t, "Loading video"), nullptr);

  eng->playing = true;
  h.Hover("pvpicture");  // the bars of a playing video show while the pointer moves
  t = publish();
  EXPECT_NE(findIn(t, "Pause"), nullptr) << t.dump(1);
  // The old label must be gone as well: finding both names would mean the button did not flip.
  EXPECT_EQ(findIn(t, "Play"), nullptr);
}

}  // namespace
}  // namespace sonavel::ui
