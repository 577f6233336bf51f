// The settings window as a user meets it: opened by the shell on a private
// X server over a real library store, driven by xdotool clicks and keys,
// its changes read back from the store, and a screenshot of each section.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/adapters.h"
#include "diag/crashes.h"
#include "diag/log.h"
#include "framework/app/application.h"
#include "framework/clipboard/clipboard.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/paint/png.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "library/store.h"
#include "pluginhost/router.h"
#include "pluginhost/supervisor.h"
#include "shell/composition/adapter.h"
#include "shell/composition/app_bridge.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"
#include "shell/reports/reportupload.h"
#include "shell/core/reports_wiring.h"
#include "shell/settings/settings_windows.h"
#include "shell/core/shell.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/xwindows.h"
#include "ui/usage_share.h"

namespace sonavel::shell {
namespace {

namespace fw = framework;
namespace testkit = framework::testkit;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

// What the UI thread last drew, for the driver thread: the screen
// rectangles of every keyed or labelled element. Waits are on changes.
struct shown {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, fw::Rect> rects;
  std::string language;
  std::string section, shareTemplate;  // the view's, as of the last frame
  bool picker = false;
  fw::Rect window;
  std::string title;
  int frames = 0;
  bool over = false;
  std::vector<std::string> leveling;

  template <class F>
  bool waitFor(F pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return over || pred(); }) && !over;
  }
  bool has(const std::string& k) {
    return waitFor([&] { return rects.count(k) > 0; });
  }
  std::vector<std::string> at(const std::string& k) {
    std::scoped_lock lock(mu);
    fw::Point p = rects.at(k).Center();
    return {std::to_string(int(p.x)), std::to_string(int(p.y))};
  }
  void end() {
    std::scoped_lock lock(mu);
    over = true;
    cv.notify_all();
  }
};

class SettingsWindowX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(testkit::PinFonts(), IsOk());
    auto x = testkit::SharedXvfb();
    if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    display_ = (*x)->Display();
    unsetenv("SONAVEL_SCALE");
    unsetenv("GDK_SCALE");
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
  }

  // The title the window manager sees.
  std::string windowName(unsigned long id) {
    auto out = sonavel::testing::Xdo(display_, {"getwindowname", std::to_string(id)}, 20s);
    if (!out) return {};
    std::string t = out->out;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }

  base::Result<sonavel::testing::ProgramResult> xdo(std::vector<std::string> args) {
    return sonavel::testing::Xdo(display_, std::move(args), 20s);
  }

  std::string display_;
};

// The screen rectangles the last frame gave the keys the driver uses.
void track(fw::app::Window& w, const std::string& lang, shown& s) {
  static const char* kKeys[] = {"row:compactList",
                                "compactList",
                                "showLogos",
                                "sec:playback",
                                "sec:advanced",
                                "sec:general",
                                "row:volumeLeveling",
                                "volumeLeveling",
                                "volumeLeveling:menu/2",
                                "row:onLaunch",
                                "row:resumeAfterSleep",
                                "row:pauseDisconnect",
                                "row:streamQuality",
                                "streamQuality",
                                "streamQuality:menu/2",
                                "row:smoothFade",
                                "row:hideRegion",
                                "clearhistory",
                                "clearyes",
                                "language:field",
                                "launchAtLogin",
                                "sec:statistics",
                                "usageShare",
                                "sharePreview:info",
                                "sharePreview:genres",
                                "shareTemplate:genres",
                                "shareConfirm",
                                "diagdelete",
                                "diagdeleteyes",
                                "syschkhead",
                                "diagoff",
                                "usagePeriod:week",
                                "usageDay:2026-12-10",
                                "usageFocusedValue",
                                "crash:000000000000000000000000000000c1",
                                "crash:000000000000000000000000000000c2",
                                "sent:dr_1y2p0ij32e8e7"};
  fw::ui::Interaction& in = w.Store().Extension<fw::ui::Interaction>();
  const fw::Point at = w.Position();
  std::scoped_lock lock(s.mu);
  s.rects.clear();
  for (const char* k : kKeys)
    if (auto r = in.LastRect(k)) s.rects[k] = {at.x + r->x, at.y + r->y, r->w, r->h};
  s.language = lang;
  s.window = {at.x, at.y, w.GetSize().w, w.GetSize().h};
  ++s.frames;
  s.cv.notify_all();
}

TEST_F(SettingsWindowX11Test, ClicksAndKeysReachTheStore) {
  testing::TempDir dir;
  library::Opened opened = library::Open(dir / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  ASSERT_THAT(store->AddSearch("jazz"), IsOk());
  ASSERT_THAT(store->AddSearch("rock"), IsOk());

  auto player = std::make_shared<testfakes::FakePlayer>();
  auto app = app::App::New({}, player);
  auto sh = New(*app, {});
  sh->Store = NewLibraryStore(store);
  sh->locale = [] { return std::string("en"); };
  sh->Version = "1.2.3";

  auto created = fw::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  fw::app::Application& a = **created;
  auto life = fw::lifecycle::NewAppLifecycle(a, {.languages = {"en", "ru", "ko", "zh-Hans"}});
  a.SetLanguage(life->ShownLocale());
  shown s;
  settingsWindows* winp = nullptr;
  life->OnLocaleChanged([&] {
    a.SetLanguage(life->ShownLocale());
    if (winp != nullptr) winp->localeChanged();
    a.InvalidateAll();
  });

  SettingsWiring wiring;
  wiring.leveling = [&](const std::string& mode) {
    std::scoped_lock lock(s.mu);
    s.leveling.push_back(mode);
    s.cv.notify_all();
  };
  wiring.clearHistory = [store] { return store->ClearHistory(); };
  // A statistics worker's snapshot, and the real X clipboard.
  ui::Usage usage{.Ready = true};
  for (int i = 0; i < 7; ++i) {
    const int64_t secs = 600 * (i + 1);
    usage.Week.Days.push_back({"2026-12-1" + std::to_string(i), secs * 2000, secs, 3});
    usage.Week.Values.PlayTimeSeconds += secs;
    usage.Week.Values.BytesReceived += secs * 2000;
  }
  usage.Week.Values.TrackChanges = 21;
  usage.Week.PlayTimeNanos = usage.Week.Values.PlayTimeSeconds * 1'000'000'000;
  usage.Week.Genres = {{"jazz", "Jazz", "Джаз", "jazz", usage.Week.PlayTimeNanos / 2},
                       {"rock", "Rock", "Рок", "rock", usage.Week.PlayTimeNanos / 4}};
  usage.Today = usage.AllTime = usage.Month = usage.Week;
  wiring.usage = [&] { return std::optional<ui::Usage>(usage); };
  auto clip = fw::clipboard::NewX11Clipboard({.display = display_});
  ASSERT_THAT(clip, IsOk());
  wiring.clipboard = std::move(*clip);
  std::vector<std::string> notices;
  wiring.shareNotice = [&](const std::string& title, const std::string& body) {
    std::scoped_lock lock(s.mu);
    notices.push_back(title + "|" + body);
    s.cv.notify_all();
  };
  // The built-in diagnostics plugin in a real adapter over the App, started
  // by a supervisor as the program starts its plugins.
  auto adapter = composition::Adapter::New(composition::NewAppBridge(*app));
  ASSERT_THAT(adapter, IsOk());
  pluginhost::CommandRouter router((*adapter)->Registry());
  router.SetSnapshot([a = adapter->get()] { return a->Snapshot(); });
  pluginhost::Supervisor plugins((*adapter)->Registry(), router);
  ASSERT_THAT(plugins.Start(base::Context::Background(), {"sonavel.diagnostics"}), IsOk());
  wiring.pluginSnapshot = [a = adapter->get()] { return a->Snapshot(); };
  sh->Settings = std::make_shared<SettingsController>(
      sh->Store, sh->Prefs, settingsHooks(*sh, life.get(), wiring, [] {}));
  sh->Settings->Load();
  {
    std::scoped_lock lock(s.mu);
    s.leveling.clear();  // Load applies the stored mode once
  }
  // The run's diagnostic log over a folder with two earlier crashes, one
  // of them already sent, and the file of the sent reports.
  std::shared_ptr<diag::Log> log = diag::Log::Open(dir / "logs", std::string(32, 'a'));
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (auto [sid, state] : {std::pair{"000000000000000000000000000000c1", "new"},
                            std::pair{"000000000000000000000000000000c2", "sent"}}) {
    ASSERT_THAT(log->Crashes().Write({.Type = "panic",
                                      .SID = sid,
                                      .At = now - 1h,
                                      .TaskName = "demo.worker",
                                      .Message = "boom",
                                      .Signature = "0123456789abcdef",
                                      .State = state}),
                IsOk());
  }
  ASSERT_THAT(FileSentStore(dir / "sent-reports.json").Add({"dr_1y2p0ij32e8e7", now - 30min}),
              IsOk());
  sh->Reports = NewSessionReports({.Log = [log] { return log; }}, dir / "sent-reports.json", {});
  wiring.deleteLogs = [log] { return log->Delete(); };
  settingsWindows win(*sh, a, *life, wiring, [] { return false; });
  winp = &win;

  a.Post([&] {
    sh->AttachUI({.post = [&](std::function<void()> fn) { a.Post(std::move(fn)); },
                  .invalidateAll = [&] { a.Post([&] { a.InvalidateAll(); }); }});
    win.Open("");
    fw::app::Window* w = win.window();
    ASSERT_NE(w, nullptr);
    w->SetView([&, w](fw::ui::Ctx& c) {
      win.view().View(c);
      // Rectangles of the frame before: the layout of this one comes later.
      track(*w, c.Language(), s);
      std::scoped_lock lock(s.mu);
      s.section = win.view().section;
      s.shareTemplate = win.view().shareTemplate;
      s.picker = win.view().sharePicker;
      c.RequestFrameAfter(100ms);
    });
    w->Invalidate();
  });

  std::jthread dog([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, 120s, [] { return false; }) && !st.stop_requested()) {
      s.end();
      a.Quit(99);
    }
  });

  std::vector<std::string> steps;  // what worked, in order
  base::Result<fw::image::Bitmap> general, playback, diagOff, bars;
  auto click = [&](const std::string& k) {
    if (!s.has(k)) return false;
    auto p = s.at(k);
    return bool(xdo({"mousemove", p[0], p[1], "click", "1"}));
  };
  auto storedIs = [&](const char* key, const char* want) {
    return s.waitFor([&] {
      auto all = store->Settings();
      auto it = all.find(key);
      return it != all.end() && it->second == want;
    });
  };
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    if (!xdo({"search", "--sync", "--onlyvisible", "--name", "^Settings$"})) return quit();
    if (!s.has("row:compactList")) return quit();
    steps.push_back("open");
    general = testkit::Screenshot(display_, win.window()->NativeHandle());

    if (!click("compactList") || !storedIs("compactList", "true")) return quit();
    steps.push_back("compact");
    if (!click("showLogos") || !storedIs("showLogos", "false")) return quit();
    steps.push_back("logos");

    if (!click("sec:playback") || !s.has("row:volumeLeveling")) return quit();
    for (const char* k : {"row:onLaunch", "row:resumeAfterSleep", "row:pauseDisconnect",
                          "row:streamQuality", "row:smoothFade", "row:hideRegion"})
      if (!s.has(k)) return quit();
    steps.push_back("playback rows");
    if (!click("volumeLeveling") || !click("volumeLeveling:menu/2") ||
        !storedIs("volumeLeveling", "album") ||
        !s.waitFor([&] { return !s.leveling.empty() && s.leveling.back() == "album"; }))
      return quit();
    steps.push_back("leveling");
    if (!click("streamQuality") || !click("streamQuality:menu/2") ||
        !storedIs("streamQuality", "save"))
      return quit();
    steps.push_back("quality");
    playback = testkit::Screenshot(display_, win.window()->NativeHandle());

    // The reset block is at the end of the page: scrolled to with the wheel.
    if (!click("sec:advanced")) return quit();
    {
      auto p = s.at("sec:advanced");
      const std::string x = std::to_string(int(s.window.x + 450));
      base::Ignore(xdo({"mousemove", x, p[1], "click", "--repeat", "40", "5"}));
    }
    if (!s.waitFor([&] {
          auto it = s.rects.find("clearhistory");
          return it != s.rects.end() && it->second.Bottom() <= s.window.Bottom();
        }))
      return quit();
    // The crashes not yet sent and the sent reports; "Delete Logs" takes
    // the crash records away, and the page follows.
    const std::string crashed = "crash:000000000000000000000000000000c1";
    if (!s.has(crashed) || !s.has("sent:dr_1y2p0ij32e8e7") ||
        !s.waitFor([&] { return s.rects.count("crash:000000000000000000000000000000c2") == 0; }))
      return quit();
    steps.push_back("crash rows");
    if (!click("diagdelete") || !click("diagdeleteyes") || !s.waitFor([&] {
          return s.rects.count(crashed) == 0 && s.rects.count("diagdelete") > 0;
        }) ||
        !log->Crashes().Records()->empty())
      return quit();
    steps.push_back("logs deleted");
    if (!s.waitFor([&] {
          auto it = s.rects.find("clearhistory");
          return it != s.rects.end() && it->second.Bottom() <= s.window.Bottom();
        }))
      return quit();
    if (!click("clearhistory") || !click("clearyes") ||
        !s.waitFor([&] { return store->History().empty(); }))
      return quit();
    steps.push_back("cleared");

    // The diagnostics plugin stopped: the system check goes and the
    // diagnostics block says its tools are off.
    if (!s.has("syschkhead") ||
        !plugins.StopPlugin(base::Context::Background(), "sonavel.diagnostics") ||
        !s.has("diagoff") || !s.waitFor([&] { return s.rects.count("syschkhead") == 0; }))
      return quit();
    steps.push_back("diagnostics off");
    diagOff = testkit::Screenshot(display_, win.window()->NativeHandle());

    // Sharing: the previews come without input; "Copy image" puts the
    // very bytes of the picture on the X clipboard, then says so.
    auto clipboardPNG = [&] {
      auto out = sonavel::testing::RunProgram(
          {.argv = {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"},
           .env = {{"DISPLAY", display_}}},
          20s);
      return out && out->exitCode == 0 ? out->out : std::string();
    };
    auto shared = [&](size_t n) { return s.waitFor([&] { return notices.size() >= n; }, 60s); };
    if (!click("sec:statistics") || !click("usageShare") || !s.waitFor([&] { return s.picker; }) ||
        !s.has("sharePreview:info") || !s.has("sharePreview:genres"))
      return quit();
    steps.push_back("previews");
    if (!click("shareConfirm") || !shared(1)) return quit();
    {
      ui::UsageShareOptions o{
          .Period = "today", .Metric = "time", .Locale = "en", .Template = "info"};
      auto want = ui::RenderUsageShare(base::Context::Background(), usage.Today, o);
      if (!want || clipboardPNG() != *want) return quit();
    }
    steps.push_back("numbers copied");
    if (!click("usageShare") || !s.waitFor([&] { return s.picker; })) return quit();
    // The cards sit below the fold of the 520-px window: wheeled into view.
    {
      const std::string x = std::to_string(int(s.window.x + 450));
      const std::string y = std::to_string(int(s.window.y + 300));
      base::Ignore(xdo({"mousemove", x, y, "click", "--repeat", "20", "5"}));
    }
    if (!s.waitFor([&] {
          auto it = s.rects.find("shareTemplate:genres");
          return it != s.rects.end() && it->second.Bottom() <= s.window.Bottom();
        }))
      return quit();
    if (!click("shareTemplate:genres") || !s.waitFor([&] { return s.shareTemplate == "genres"; }) ||
        !click("shareConfirm") || !shared(2))
      return quit();
    {
      ui::UsageShareOptions o{
          .Period = "today", .Metric = "time", .Locale = "en", .Template = "genres"};
      auto want = ui::RenderUsageShare(base::Context::Background(), usage.Today, o);
      if (!want || clipboardPNG() != *want) return quit();
    }
    steps.push_back("collage copied");

    // Keyboard over the bars: a click on the first day's bar gives it focus
    // (not shown), Right moves it on and the selected point is written out.
    {
      const std::string x = std::to_string(int(s.window.x + 450));
      const std::string y = std::to_string(int(s.window.y + 300));
      base::Ignore(xdo({"mousemove", x, y, "click", "--repeat", "20", "4"}));
    }
    if (!click("usagePeriod:week") || !s.waitFor([&] {
          auto it = s.rects.find("usageDay:2026-12-10");
          return it != s.rects.end() && it->second.y >= s.window.y &&
                 it->second.Bottom() <= s.window.Bottom();
        }))
      return quit();
    if (s.rects.count("usageFocusedValue") != 0 || !click("usageDay:2026-12-10")) return quit();
    base::Ignore(xdo({"key", "Right"}));
    if (!s.has("usageFocusedValue")) return quit();
    steps.push_back("bars");
    bars = testkit::Screenshot(display_, win.window()->NativeHandle());

    // Keyboard only: from the sidebar down to "General" and into its page.
    if (!click("sec:advanced")) return quit();
    for (int i = 0; i < 5; ++i) base::Ignore(xdo({"key", "Up"}));
    if (!s.waitFor([&] { return s.section == "general"; })) return quit();
    steps.push_back("arrows");
    base::Ignore(xdo({"key", "Tab"}));
    base::Ignore(xdo({"key", "space"}));
    if (!storedIs("launchAtLogin", "true")) return quit();
    steps.push_back("space");

    // The language picker: typed, chosen with Enter, Russian from then on.
    // (The bare X server has no Cyrillic layout for xdotool to type with;
    // the option's English name finds it as well, and the headless test
    // types "рус".)
    if (!click("language:field")) return quit();
    base::Ignore(xdo({"type", "russ"}));
    base::Ignore(xdo({"key", "Down", "Return"}));
    if (!storedIs("language", "ru") || !s.waitFor([&] { return s.language == "ru"; }) ||
        !s.waitFor([&] { return windowName(win.window()->NativeHandle()) == "Настройки"; }))
      return quit();
    steps.push_back("russian");

    // Opening again raises the same window; an id outside the table keeps
    // the section, a known one shows it.
    std::promise<std::string> again;
    a.Post([&] {
      fw::app::Window* before = win.window();
      win.Open("nope");
      std::string out = win.window() == before ? win.view().section : "another window";
      win.Open("statistics");
      out += " " + win.view().section;
      again.set_value(out);
    });
    if (again.get_future().get() != "general statistics") return quit();
    steps.push_back("reopened");
    quit();
  });
  a.Run();
  s.end();
  driver.join();
  dog.request_stop();

  EXPECT_THAT(steps, ::testing::ElementsAre("open", "compact", "logos", "playback rows", "leveling",
                                            "quality", "crash rows", "logs deleted", "cleared",
                                            "diagnostics off", "previews", "numbers copied",
                                            "collage copied", "bars", "arrows", "space", "russian",
                                            "reopened"));
  EXPECT_THAT(notices,
              ::testing::Each("Image copied to clipboard|Paste it into a message to share it."));
  std::filesystem::path shots = std::filesystem::path(SONAVEL_BINARY_DIR) / "settings-shots";
  std::filesystem::create_directories(shots);
  if (general) base::Ignore(fw::paint::WritePng(*general, (shots / "general.png").string()));
  if (playback) base::Ignore(fw::paint::WritePng(*playback, (shots / "playback.png").string()));
  if (diagOff)
    base::Ignore(fw::paint::WritePng(*diagOff, (shots / "diagnostics-off.png").string()));
  if (bars) base::Ignore(fw::paint::WritePng(*bars, (shots / "bars.png").string()));
  base::Ignore(plugins.Stop(base::Context::Background()));
  app->Quit();
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// The popular row closing "general", in the real window: the country typed
// into its picker and chosen with Enter sets the App's popular block (the
// language kept automatic), and the picker then shows the country.
TEST_F(SettingsWindowX11Test, PopularRowSetsTheAppsCountry) {
  testing::TempDir dir;
  library::Opened opened = library::Open(dir / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  catalog::Station de = testfakes::St("st_de", "Berlin");
  de.CountryCode = "DE";
  de.Languages = {"de"};
  catalog::Station fr = testfakes::St("st_fr", "Paris");
  fr.CountryCode = "FR";
  fr.Languages = {"fr"};
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto app = app::App::New({de, fr}, player);
  app->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  auto sh = New(*app, {});
  sh->Store = NewLibraryStore(store);
  sh->locale = [] { return std::string("en"); };

  auto created = fw::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  fw::app::Application& a = **created;
  auto life = fw::lifecycle::NewAppLifecycle(a, {.languages = {"en", "ru", "ko", "zh-Hans"}});
  a.SetLanguage(life->ShownLocale());
  SettingsWiring wiring;
  wiring.popularBlock = [&] { return app->Model().Popular; };
  wiring.setPopularLocale = [&](const std::string& c, const std::string& l) {
    return app->SetPopularLocale(c, l);
  };
  sh->Settings = std::make_shared<SettingsController>(
      sh->Store, sh->Prefs, settingsHooks(*sh, life.get(), wiring, [] {}));
  sh->Settings->Load();
  settingsWindows win(*sh, a, *life, wiring, [] { return false; });

  shown s;
  a.Post([&] {
    win.Open("general");
    fw::app::Window* w = win.window();
    ASSERT_NE(w, nullptr);
    w->SetView([&, w](fw::ui::Ctx& c) {
      win.view().View(c);
      fw::ui::Interaction& in = w->Store().Extension<fw::ui::Interaction>();
      const fw::Point at = w->Position();
      std::scoped_lock lock(s.mu);
      for (const char* k : {"row:popular", "popcountry:field"})
        if (auto r = in.LastRect(k)) s.rects[k] = {at.x + r->x, at.y + r->y, r->w, r->h};
      // Two of the field's countries, as the last frame listed them.
      for (const char* k : {"popcountry:field:item:DE", "popcountry:field:item:GE"}) {
        if (auto r = in.LastRect(k)) {
          s.rects[k] = {at.x + r->x, at.y + r->y, r->w, r->h};
        } else {
          s.rects.erase(k);
        }
      }
      s.window = {at.x, at.y, w->GetSize().w, w->GetSize().h};
      ++s.frames;
      s.cv.notify_all();
      c.RequestFrameAfter(100ms);
    });
    w->Invalidate();
  });
  std::jthread dog([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, 120s, [] { return false; }) && !st.stop_requested()) {
      s.end();
      a.Quit(99);
    }
  });

  std::vector<std::string> steps;
  base::Result<fw::image::Bitmap> shot;
  std::thread driver([&] {
    auto quit = [&] { a.Post([&] { a.Quit(0); }); };
    if (!xdo({"search", "--sync", "--onlyvisible", "--name", "^Settings$"})) return quit();
    if (!s.has("row:popular")) return quit();
    steps.push_back("row");
    // The row closes the page: wheeled into view, a few notches at a time
    // until a frame shows the field whole (a wheel before the window takes
    // input scrolls nothing).
    auto frames = [&] {
      std::scoped_lock lock(s.mu);
      return s.frames;
    };
    auto fieldShown = [&] {
      std::scoped_lock lock(s.mu);
      auto it = s.rects.find("popcountry:field");
      return it != s.rects.end() && it->second.Bottom() <= s.window.Bottom();
    };
    for (int i = 0; i < 40 && !fieldShown(); ++i) {
      const std::string x = std::to_string(int(s.window.x + 450));
      const std::string y = std::to_string(int(s.window.y + 300));
      base::Ignore(xdo({"mousemove", x, y, "click", "--repeat", "5", "5"}));
      const int seen = frames();
      if (!s.waitFor([&] { return s.frames > seen + 1; })) return quit();
    }
    if (!fieldShown()) return quit();
    steps.push_back("scrolled");
    // Each input has a frame of its own before the next: the field clears
    // its text in the frame that first sees it focused, and Down moves
    // through the list the last frame filtered.
    auto afterAFrame = [&](std::vector<std::string> input) {
      const int seen = frames();
      base::Ignore(xdo(std::move(input)));
      return s.waitFor([&] { return s.frames > seen + 1; });
    };
    auto p = s.at("popcountry:field");
    // Down waits for the list that all four letters filtered: on a busy
    // machine frames can come before the last keys are read, and Down on
    // the list of "ge" would choose Georgia.
    auto listedForGerm = [&] {
      return s.waitFor([&] {
        return s.rects.count("popcountry:field:item:DE") > 0 &&
               s.rects.count("popcountry:field:item:GE") == 0;
      });
    };
    if (!afterAFrame({"mousemove", p[0], p[1], "click", "1"}) || !afterAFrame({"type", "germ"}) ||
        !listedForGerm() || !afterAFrame({"key", "Down"}))
      return quit();
    base::Ignore(xdo({"key", "Return"}));
    if (!s.waitFor([&] { return app->Model().Popular.ManualCountry == "DE"; })) return quit();
    steps.push_back("country");
    // A frame after the change shows the picked country in the field.
    const int seen = frames();
    if (!s.waitFor([&] { return s.frames > seen + 1; })) return quit();
    shot = testkit::Screenshot(display_, win.window()->NativeHandle());
    quit();
  });
  a.Run();
  s.end();
  driver.join();
  dog.request_stop();

  EXPECT_THAT(steps, ::testing::ElementsAre("row", "scrolled", "country"));
  EXPECT_EQ(app->Model().Popular.ManualLanguage, "");
  EXPECT_EQ(store->Setting("popular.country").value_or(""), "DE");
  ASSERT_TRUE(shot) << shot.error().Text();
  std::filesystem::path shots = std::filesystem::path(SONAVEL_BINARY_DIR) / "settings-shots";
  std::filesystem::create_directories(shots);
  base::Ignore(fw::paint::WritePng(*shot, (shots / "general-popular.png").string()));
  app->Quit();
}

}  // namespace
}  // namespace sonavel::shell
