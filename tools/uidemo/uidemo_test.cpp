// The demo window under a real X server: a screenshot of the window must
// match the headless rendering of the same frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/paint/png.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "testing/atspi.h"
#include "testing/peers.h"
#include "testing/xwindows.h"
#include "tools/uidemo/demo_view.h"

namespace sonavel::tools::uidemo {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;

std::string DemoBinary() { return SONAVEL_UIDEMO_BINARY; }

framework::image::Bitmap Headless() {
  testkit::Harness h({.size = kDemoSize, .theme = DemoTheme()});
  EXPECT_TRUE(h.Ready()) << h.Error().Text();
  h.SetTime(kDemoEpoch);
  Assets a = MakeAssets();
  h.Build([&](ui::Ctx& c) { DemoView(c, a); });
  return h.Render();
}

void Keep(const framework::image::Bitmap& b, const std::string& name) {
  auto dir = testkit::FailureDir();
  base::Ignore(framework::paint::WritePng(b, (dir / name).string()));
  std::cerr << "kept " << (dir / name).string() << "\n";
}

TEST(DemoWindowTest, ScreenshotMatchesTheHeadlessFrame) {
  auto x = testkit::Xvfb::Start({.width = 800, .height = 700});
  if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
  auto dir =
      std::filesystem::temp_directory_path() / ("sonavel-uidemo-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string ready = (dir / "ready").string();
  auto demo =
      testkit::Child::Spawn({DemoBinary(), "--pinned-fonts", "--fixed-time", "--ready=" + ready},
                            {"DISPLAY=" + x->Display(), "SONAVEL_SCALE=1"});
  ASSERT_TRUE(demo.has_value()) << demo.error().Text();

  unsigned long window = 0;
  for (int i = 0; i < 2000 && window == 0; ++i) {
    std::ifstream in(ready);
    if (!(in >> window)) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(demo->Wait(milliseconds(0)), -1) << "the demo exited early";
  }
  ASSERT_NE(window, 0u) << "the demo did not show its window";

  auto shot = testkit::Screenshot(x->Display(), window);
  if (!shot && base::Is(shot.error(), testkit::ErrNoPeer)) GTEST_SKIP() << shot.error().Text();
  ASSERT_TRUE(shot.has_value()) << shot.error().Text();
  framework::image::Bitmap want = Headless();
  ASSERT_EQ(shot->Width(), want.Width());
  ASSERT_EQ(shot->Height(), want.Height());
  testkit::Difference d = testkit::Compare(*shot, want, 8);
  if (d.Fraction() > 0.001) {
    Keep(*shot, "uidemo-window.png");
    Keep(want, "uidemo-headless.png");
  }
  EXPECT_LE(d.Fraction(), 0.001) << d.differing << " pixels differ, largest difference "
                                 << d.maxDelta;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The first element of a tree (a client's JSON) with this name and role.
const nlohmann::json* FindIn(const nlohmann::json& n, std::string_view name,
                             std::string_view role) {
  if (n.value("name", "") == name && n.value("role", "") == role) return &n;
  auto kids = n.find("children");
  if (kids == n.end()) return nullptr;
  for (const nlohmann::json& c : *kids) {
    if (const nlohmann::json* hit = FindIn(c, name, role)) return hit;
  }
  return nullptr;
}

bool Has(const nlohmann::json& n, std::string_view state) {
  for (const auto& s : n["states"]) {
    if (s == state) return true;
  }
  return false;
}

// The demo program in a private X server, on a private accessibility stack.
struct A11yDemo {
  std::optional<sonavel::testing::AtspiStack> a11y;
  std::optional<testkit::Xvfb> x;
  sonavel::testing::TempDir dir;
  std::optional<testkit::Child> demo;
  unsigned long window = 0;
  std::string skip;  // why the peers cannot run here
};

void StartA11yDemo(A11yDemo& d) {
  auto a11y = sonavel::testing::AtspiStack::Start();
  if (!a11y && base::Is(a11y.error(), sonavel::testing::ErrNoAtspi)) {
    d.skip = a11y.error().Text();
    return;
  }
  ASSERT_TRUE(a11y.has_value()) << a11y.error().Text();
  d.a11y.emplace(std::move(*a11y));
  auto x = testkit::Xvfb::Start({.width = 800, .height = 700});
  if (!x) {
    d.skip = "cannot start Xvfb: " + x.error().Text();
    return;
  }
  d.x.emplace(std::move(*x));
  std::string ready = (d.dir / "ready").string();
  std::vector<std::string> env = d.a11y->EnvStrings();
  env.push_back("DISPLAY=" + d.x->Display());
  env.push_back("SONAVEL_SCALE=1");
  auto demo = testkit::Child::Spawn(
      {DemoBinary(), "--pinned-fonts", "--fixed-time", "--ready=" + ready}, env);
  ASSERT_TRUE(demo.has_value()) << demo.error().Text();
  d.demo.emplace(std::move(*demo));
  for (int i = 0; i < 2000 && d.window == 0; ++i) {
    std::ifstream in(ready);
    if (!(in >> d.window)) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(d.demo->Wait(milliseconds(0)), -1) << "the demo exited early";
  }
  ASSERT_NE(d.window, 0u) << "the demo did not show its window";
}

// Points the keyboard at the demo window (no window manager runs: the
// keyboard goes where the pointer is) and presses keys there.
bool Keys(const A11yDemo& d, std::vector<std::string> keys) {
  auto moved = sonavel::testing::Xdo(
      d.x->Display(), {"mousemove", "--window", std::to_string(d.window), "20", "20"},
      std::chrono::seconds(20));
  if (!moved || moved->exitCode != 0) return false;
  keys.insert(keys.begin(), {"key", "--delay", "100"});
  auto pressed = sonavel::testing::Xdo(d.x->Display(), std::move(keys), std::chrono::seconds(20));
  return pressed && pressed->exitCode == 0;
}

// A screen reader's view of the real demo window: it walks the tree, reads
// names, roles and states, presses a button and sees what it did, and
// hears the focus move as Tab is pressed.
TEST(DemoWindowTest, ScreenReadersWalkThePressAndFollowTheFocus) {
  A11yDemo d;
  StartA11yDemo(d);
  if (!d.skip.empty()) GTEST_SKIP() << d.skip;
  if (HasFatalFailure()) return;
  auto& a11y = d.a11y;
  const std::string app = "sonavel-uidemo";

  auto tree = a11y->Client({"tree", "--app", app});
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  ASSERT_TRUE(tree->is_object()) << tree->dump();
  EXPECT_EQ((*tree)["role"], "application") << tree->dump();
  ASSERT_EQ((*tree)["children"].size(), 1u);
  const nlohmann::json& frame = (*tree)["children"][0];
  EXPECT_EQ(frame["role"], "frame");
  EXPECT_EQ(frame["name"], "Sonavel UI demo");
  const nlohmann::json* press = FindIn(frame, "Press me", "push button");
  const nlohmann::json* reset = FindIn(frame, "Reset", "push button");
  ASSERT_TRUE(press && reset) << frame.dump(1);
  EXPECT_TRUE(Has(*press, "enabled") && Has(*press, "focusable")) << press->dump();
  EXPECT_FALSE(Has(*reset, "enabled")) << "nothing to reset yet";
  EXPECT_EQ((*press)["id"], "press") << "the element's key";
  EXPECT_THAT((*press)["interfaces"], ::testing::Contains("Action"));
  EXPECT_TRUE(FindIn(frame, "Sonavel demo frame", "label"));
  EXPECT_TRUE(FindIn(frame, "Pressed 0 times", "label"));

  // Pressing through the screen reader: the label it changes says so.
  auto changed = a11y->Listen(
      {"--app", app, "--events", "object:property-change:accessible-name", "--count", "1"});
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  auto done = a11y->Client({"do", "--app", app, "--name", "Press me", "--role", "push button"});
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_EQ((*done)["done"], true);
  std::vector<nlohmann::json> seen =
      sonavel::testing::AtspiStack::Events(*changed, std::chrono::seconds(20));
  ASSERT_EQ(seen.size(), 1u) << changed->Stdout() << changed->Stderr();
  EXPECT_EQ(seen[0]["name"], "Pressed once");
  EXPECT_EQ(seen[0]["id"], "presses");

  // Tab moves the focus; the screen reader hears where it went.
  auto focus = a11y->Listen({"--app", app, "--events", "focus:", "--count", "2"});
  ASSERT_TRUE(focus.has_value()) << focus.error().Text();
  if (!Keys(d, {"Tab", "Tab"})) GTEST_SKIP() << "xdotool unavailable";
  seen = sonavel::testing::AtspiStack::Events(*focus, std::chrono::seconds(20));
  std::vector<std::string> names;
  for (const nlohmann::json& e : seen) names.push_back(e.value("name", ""));
  EXPECT_THAT(names, ::testing::ElementsAre("Press me", "Reset")) << focus->Stdout();
}

// Waits until the file holds `text` (at most `limit`).
bool WaitForText(const std::filesystem::path& file, std::string_view text,
                 std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// Orca, the desktop's screen reader, runs here without a speech server and
// writes what it would say to its debug file: it finds the demo window and
// speaks the button the focus reaches.
TEST(DemoWindowTest, OrcaSpeaksTheButtonTheFocusReaches) {
  auto orca = sonavel::testing::RequireProgram("orca");
  if (!orca) GTEST_SKIP() << orca.error().Text();
  A11yDemo d;
  StartA11yDemo(d);
  if (!d.skip.empty()) GTEST_SKIP() << d.skip;
  if (HasFatalFailure()) return;
  sonavel::testing::TempDir home;
  std::filesystem::path debug = home / "orca.debug";
  std::vector<std::pair<std::string, std::string>> env = d.a11y->Env();
  env.emplace_back("DISPLAY", d.x->Display());
  env.emplace_back("HOME", home.Path().string());
  env.emplace_back("XDG_CONFIG_HOME", (home / "config").string());
  env.emplace_back("XDG_DATA_HOME", (home / "data").string());
  // No speech server: Orca's speech client would start one and wait for its
  // output to end, which a daemon that lingers never does.
  if (auto no = sonavel::testing::RequireProgram("false"))
    env.emplace_back("SPEECHD_CMD", no->string());
  // Orca refuses to start while any other Orca of the same user runs on the
  // machine (it asks pgrep), and test runs of other build trees may run one
  // now: in a process namespace of its own it sees only itself.
  std::vector<std::string> argv = {orca->string(), "--debug-file=" + debug.string()};
  const std::vector<std::string> alone = {"unshare", "--map-current-user", "--pid",
                                          "--fork",  "--mount-proc",       "--kill-child"};
  std::vector<std::string> probe = alone;
  probe.push_back("true");
  if (auto r = sonavel::testing::RunProgram({.argv = probe}); r && r->exitCode == 0) {
    argv.insert(argv.begin(), alone.begin(), alone.end());
  }
  auto reader = sonavel::testing::ChildPeer::Start({.argv = argv, .env = env}, {.file = debug});
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  ASSERT_TRUE(
      WaitForText(debug, "Active window is [frame | Sonavel UI demo]", std::chrono::seconds(60)))
      << reader->Stderr();
  if (!Keys(d, {"Tab"})) GTEST_SKIP() << "xdotool unavailable";
  EXPECT_TRUE(
      WaitForText(debug, "SPEECH OUTPUT: 'Press me push button.'", std::chrono::seconds(60)))
      << "see " << debug;
}

}  // namespace
}  // namespace sonavel::tools::uidemo
