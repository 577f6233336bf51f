// The search screens as a person uses them in a real window under Xvfb:
// typing a query with xdotool, the shell's station search answering from a
// background task, the filter menu, the genre picker driven by the
// keyboard, and the scope menu; screenshots with `import` at each step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/xwindows.h"
#include "ui/discover_shelves.h"
#include "ui/fold.h"
#include "ui/test_support.h"
#include "ui/x11_desktop_test.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace fwapp = framework::app;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

// What the UI thread last showed, for the driver thread, which waits on
// its changes.
struct seen {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, framework::Rect> rects;  // in the window, as last seen
  std::set<std::string> present;                 // shown in the last frame
  std::string focused;                           // the element with the keyboard focus
  bool windowFocused = false;                    // the window has the keyboard
  int frames = 0;
  bool over = false;
  std::string step;
  std::vector<std::string> searches;  // texts the shell's search was asked

  template <class F>
  bool waitFor(F pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return over || pred(); }) && !over;
  }
  bool has(const std::string& key) { return present.contains(key); }
  std::vector<std::string> at(const std::string& key) {
    std::scoped_lock lock(mu);
    framework::Point p = rects.at(key).Center();
    return {std::to_string(int(p.x)), std::to_string(int(p.y))};
  }
};

class SearchX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(testkit::PinFonts(), IsOk());
    wmDesktop& d = theDesktop();
    if (!d.error.empty()) GTEST_SKIP() << d.error;
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    SONAVEL_SKIP_UNLESS_PROGRAM("import");
    display_ = d.x->Display();
    unsetenv("SONAVEL_SCALE");
    unsetenv("GDK_SCALE");
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  base::Result<sonavel::testing::ProgramResult> xdo(std::vector<std::string> args) {
    return sonavel::testing::Xdo(display_, std::move(args), 20s);
  }
  void save(const framework::image::Bitmap& b, const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(SONAVEL_BINARY_DIR) / "ui-window-shots";
    std::filesystem::create_directories(dir);
    base::Ignore(framework::paint::WritePng(b, (dir / name).string()));
  }
  std::string display_;
};

TEST_F(SearchX11Test, TypingFilteringAndScopingInARealWindow) {
  auto created = fwapp::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  fwapp::Application& a = **created;
  auto w = a.CreateWindow(
      {.title = "Sonavel search", .size = {360, 620}, .position = framework::Point{20, 20}});
  ASSERT_THAT(w, IsOk());
  seen s;

  testsupport::FakeCommands cmd;
  app::Model model = testsupport::ModelOf(testsupport::SeedStations());
  auto facets = std::make_shared<catalog::Facets>();
  facets->Revision = "seed";
  facets->Genres = {{"jazz", 40}, {"rock", 30}, {"pop", 20}};
  model.Catalog = facets;
  Panel panel([&] { return model; }, &cmd);
  panel.screens = std::make_unique<discoverScreens>();
  panel.Podcasts = [] { return false; };
  panel.SourceCategories = [] { return false; };
  panel.Welcome = [] {
    return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  // The shell's station search over the seed list: station names holding
  // the text, a genre row for a text that names a genre; it answers from
  // the search's own task.
  panel.PluginSearch = [&s, stations = testsupport::SeedStations()](
                           const base::Context&,
                           const SearchQuery& q) -> base::Result<std::vector<SearchHit>> {
    {
      std::scoped_lock lock(s.mu);
      s.searches.push_back(std::to_string(q.Scope) + ":" + q.Text);
      s.cv.notify_all();
    }
    std::vector<SearchHit> out;
    std::string want = fold(q.Text);
    if (q.Scope == 0 && want == "jazz")
      out.push_back({.GenreID = "jazz", .GenreCount = 40, .Tier = 4});
    for (const catalog::Station& st : stations) {
      bool hit =
          q.Scope == 3 ? fold(st.Genre) == want : fold(st.Name).find(want) != std::string::npos;
      if (hit) out.push_back({.Station = std::make_shared<catalog::Station>(st), .Tier = 2});
      if (out.size() >= 60) break;
    }
    return out;
  };
  panel.Redraw = [&] { (*w)->Invalidate(); };
  const std::vector<std::string> keys = {"q",          "fadd",  "fkind:1",   "fpickq", "fpick:rock",
                                         "fchip:Rock", "scope", "grow:jazz", "fpicker"};
  (*w)->SetView([&](framework::ui::Ctx& c) {
    panel.View(c);
    auto& in = (*w)->Store().Extension<framework::ui::Interaction>();
    std::scoped_lock lock(s.mu);
    s.focused = c.FocusedKey();
    s.windowFocused = c.WindowFocused();
    s.present.clear();
    for (const std::string& k : keys) {
      if (auto r = in.LastRect(k)) {
        s.rects[k] = *r;
        s.present.insert(k);
      }
    }
    ++s.frames;
    s.cv.notify_all();
  });
  panel.FocusSearch();
  (*w)->Show();

  base::Result<framework::image::Bitmap> results, picker, filtered;
  bool typed = false, menu = false, picked = false, closed = false, scoped = false;
  std::jthread dog([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, 90s, [] { return false; }) && !st.stop_requested()) {
      {
        std::scoped_lock l(s.mu);
        s.over = true;
        s.cv.notify_all();
      }
      a.Quit(99);
    }
  });
  auto step = [&](const char* what) {
    std::scoped_lock lock(s.mu);
    s.step = what;
  };
  auto fresh = [&] {
    int n = 0;
    {
      std::scoped_lock lock(s.mu);
      n = s.frames;
    }
    (*w)->Invalidate();
    return s.waitFor([&] { return s.frames > n; });
  };
  // The key's place no longer moves over three frames in a row, so a click
  // lands where the key is drawn. A view reads the places of the frame
  // before it, and a moving header starts from where it was: two frames in
  // a row may hold one place just before a move begins. The wait is bound
  // by time, not by a count of frames: the frames asked for here follow
  // one another as fast as the machine draws them (under a millisecond
  // apart on an idle one), while the header takes a fifth of a second to
  // come to rest whatever the frame rate.
  auto settled = [&](const std::string& key) {
    int still = 0;
    for (const auto giveUp = std::chrono::steady_clock::now() + 30s;
         still < 3 && std::chrono::steady_clock::now() < giveUp;) {
      framework::Rect before, after;
      {
        std::scoped_lock lock(s.mu);
        before = s.rects[key];
      }
      if (!fresh()) return false;
      {
        std::scoped_lock lock(s.mu);
        after = s.rects[key];
      }
      const bool same = before.x == after.x && before.y == after.y && before.w == after.w;
      still = same ? still + 1 : 0;
    }
    return still >= 3;
  };
  const std::string win = std::to_string((*w)->NativeHandle());
  // A click at a point of the window (window coordinates).
  auto click = [&](const std::vector<std::string>& p) {
    base::Ignore(xdo({"mousemove", "--window", win, p[0], p[1], "click", "1"}));
  };
  std::thread driver([&] {
    auto quit = [&](int code) { a.Post([&a, code] { a.Quit(code); }); };
    step("waiting for the window");
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Sonavel search$"}));
    // The window manager gives the window the keyboard; the focused field
    // then opens the search, whose header collapses above it.
    if (!s.waitFor([&] { return s.has("q") && s.windowFocused; }) || !settled("q")) {
      return quit(1);
    }
    click(s.at("q"));
    step("typing jazz");
    base::Ignore(xdo({"type", "--delay", "40", "jazz"}));
    typed = s.waitFor([&] { return s.has("grow:jazz"); }, 15s);
    if (!typed) {
      results = testkit::Screenshot(display_, (*w)->NativeHandle());
      return quit(0);
    }
    fresh();
    results = testkit::Screenshot(display_, (*w)->NativeHandle());

    step("the filter menu from the keyboard");
    // Tab walks to the add chip; Enter opens its menu with the first entry,
    // "Genre…", focused; Enter takes it.
    auto tabTo = [&](const std::string& key) {
      for (int i = 0; i < 16 && !s.waitFor([&] { return s.focused == key; }, 1s); i++) {
        base::Ignore(xdo({"key", "Tab"}));
      }
      return s.waitFor([&] { return s.focused == key; }, 1s);
    };
    auto genrePicker = [&] {
      if (!tabTo("fadd")) return false;
      base::Ignore(xdo({"key", "Return"}));
      if (!s.waitFor([&] { return s.has("fkind:1"); }, 10s)) return false;
      fresh();
      base::Ignore(xdo({"key", "Return"}));
      return s.waitFor([&] { return s.has("fpickq"); }, 15s);
    };
    menu = genrePicker();
    if (!menu) {
      picker = testkit::Screenshot(display_, (*w)->NativeHandle());
      return quit(0);
    }
    step("typing in the picker, Tab and Enter");
    base::Ignore(xdo({"type", "--delay", "40", "rock"}));
    if (!s.waitFor([&] { return s.has("fpick:rock"); })) return quit(0);
    fresh();
    picker = testkit::Screenshot(display_, (*w)->NativeHandle());
    base::Ignore(xdo({"key", "Tab"}));
    fresh();
    base::Ignore(xdo({"key", "Return"}));
    picked = s.waitFor([&] { return s.has("fchip:Rock") && !s.has("fpicker"); });
    if (!picked) return quit(0);
    step("the genre search");
    s.waitFor([&] { return !s.searches.empty() && s.searches.back() == "3:Rock"; });
    fresh();
    filtered = testkit::Screenshot(display_, (*w)->NativeHandle());

    step("Escape closes a reopened picker");
    if (genrePicker()) {
      fresh();
      base::Ignore(xdo({"key", "Escape"}));
      closed = s.waitFor([&] { return !s.has("fpicker"); });
    }
    step("the scope menu");
    if (tabTo("scope")) {
      base::Ignore(xdo({"key", "Return"}));
      fresh();
      base::Ignore(xdo({"key", "Down"}));
      fresh();
      base::Ignore(xdo({"key", "Return"}));
    }
    scoped = s.waitFor([&] { return panel.scope == scopeStations; }, 10s);
    quit(0);
  });
  int code = a.Run();
  driver.join();
  dog.request_stop();
  ASSERT_EQ(code, 0) << "cut short while " << s.step;
  if (results) save(*results, "search-jazz.png");
  if (picker) save(*picker, "search-genre-picker.png");
  EXPECT_TRUE(typed) << "typing jazz showed its genre row";
  EXPECT_TRUE(menu) << "the filter menu's Genre… opened the picker";
  EXPECT_TRUE(picked) << "Tab and Enter on the option added its chip";
  EXPECT_TRUE(closed) << "Escape closed the picker";
  EXPECT_TRUE(scoped) << "the scope menu chose Radio";
  EXPECT_EQ(panel.filters.genre, "rock");
  ASSERT_THAT(results, IsOk());
  ASSERT_THAT(picker, IsOk());
  ASSERT_THAT(filtered, IsOk());
  save(*results, "search-jazz.png");
  save(*picker, "search-genre-picker.png");
  save(*filtered, "search-rock-filter.png");
  std::scoped_lock lock(s.mu);
  EXPECT_THAT(s.searches, ::testing::Contains("0:jazz"));
}

}  // namespace
}  // namespace sonavel::ui
