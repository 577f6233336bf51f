// The settings window's command object without a display: where each
// command goes, the share previews (one buffer per rendering, dropped by a
// reset), and sharing (the design checked, the picture to the clipboard,
// the notice after it).
#include "shell/settings/settings_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/adapters.h"
#include "library/store.h"
#include "shell/core/shell.h"
#include "shell/fakes_test.h"
#include "shell/plugins/plugin_engine.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Records what the commands hand on, and lets the test wait for it.
struct recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  void add(std::string s) {
    std::scoped_lock lock(mu);
    log.push_back(std::move(s));
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return log.size() >= n; });
  }
  std::vector<std::string> all() {
    std::scoped_lock lock(mu);
    return log;
  }
};

struct fakeClipboard final : framework::clipboard::Clipboard {
  recorder* r;
  explicit fakeClipboard(recorder* r) : r(r) {}
  base::Result<uint64_t> WriteText(std::string_view) override { return 1; }
  base::Result<uint64_t> WriteImage(std::string_view png) override {
    r->add("clipboard " + std::string(png));
    return 1;
  }
  base::Result<std::string> ReadText() override { return std::string(); }
  base::Result<bool> ClearIfUnchanged(uint64_t) override { return false; }
};

// Every change notice of the shell, counted.
struct wakeCounter final : NowPlayingPort {
  recorder* r;
  explicit wakeCounter(recorder* r) : r(r) {}
  void Wake() override { r->add("changed"); }
  std::pair<metadata::Track, bool> Current() override { return {{}, false}; }
};

struct rig {
  std::shared_ptr<testfakes::FakePlayer> player = std::make_shared<testfakes::FakePlayer>();
  std::unique_ptr<app::App> app = app::App::New({}, player);
  std::unique_ptr<Shell> sh = New(*app, {});
  SettingsController ctl{nullptr, nullptr, {}};
  recorder rec;
  ui::Usage usage{.Ready = true};
  SettingsWiring w;
  std::unique_ptr<settingsWindowCmds> cmds;

  recorder changes;

  rig() {
    sh->AttachNowPlaying(std::make_shared<wakeCounter>(&changes));
    sh->locale = [] { return std::string("ru"); };
    usage.Week.Values.PlayTimeSeconds = 3600;
    usage.Week.Days = {{"2026-12-01"}, {"2026-12-02"}};
    w.usage = [this] { return std::optional<ui::Usage>(usage); };
    w.resetStatistics = [this] { rec.add("reset"); };
    w.render = [this](const base::Context&, const UsageReport& r, const UsageShareOptions& o) {
      const std::string png = o.Period + "|" + o.Metric + "|" + o.Locale + "|" + o.Template + "|" +
                              std::to_string(o.PreviewWidth) + "|" +
                              std::to_string(r.Values.PlayTimeSeconds);
      rec.add("render " + png);
      return base::Result<std::string>(png);
    };
    w.clipboard = std::make_shared<fakeClipboard>(&rec);
    w.shareNotice = [this](const std::string& t, const std::string& b) {
      rec.add("notice " + t + " / " + b);
    };
    cmds = std::make_unique<settingsWindowCmds>(ctl, *sh, w);
  }
  ~rig() { app->Quit(); }
};

TEST(SettingsWindowCmdsTest, TitlesAndRouting) {
  EXPECT_EQ(windowTitle("settings", "en"), "Settings");
  EXPECT_EQ(windowTitle("settings", "ru"), "Настройки");
  EXPECT_EQ(windowTitle("about", "ru-RU"), "О Sonavel");
  EXPECT_EQ(windowTitle("report", "en"), "Diagnostic Report");
  EXPECT_EQ(windowTitle("tray", "ru"), "Sonavel");

  rig r;
  r.cmds->SetBool("compactList", true);
  EXPECT_TRUE(r.ctl.Bool("compactList"));
  r.cmds->SetChoice("streamQuality", "save");
  EXPECT_EQ(r.ctl.Choice("streamQuality"), "save");
  r.cmds->SetChoice("streamQuality", "best");
  EXPECT_EQ(r.ctl.Choice("streamQuality"), "save") << "a value outside the list is refused";
  // "autoDownload" belongs to the self-updater, never to the controller.
  r.cmds->SetBool("autoDownload", true);
  EXPECT_FALSE(r.ctl.Model("linux", "1").Bools.contains("autoDownload"));
  r.cmds->SetPanelPinned(true);
  EXPECT_TRUE(r.sh->panelPinned.load());
  EXPECT_FALSE(r.cmds->PluginsAvailable());
}

TEST(SettingsWindowCmdsTest, PreviewsAreOneBufferPerRenderingAndGoWithAReset) {
  rig r;
  EXPECT_EQ(r.cmds->SharePreview("week", "time", "INFO"), nullptr) << "not a design";
  EXPECT_EQ(r.cmds->SharePreview("week", "time", "info"), nullptr) << "nothing rendered yet";
  ASSERT_TRUE(r.rec.waitFor(1));
  EXPECT_THAT(r.rec.all(), ElementsAre("render week|time|ru|info|300|3600"));
  // A finished render raises the change notice; the next frame's call has it.
  ASSERT_TRUE(r.changes.waitFor(1));
  std::shared_ptr<const std::string> first = r.cmds->SharePreview("week", "time", "info");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "week|time|ru|info|300|3600");
  EXPECT_EQ(r.cmds->SharePreview("week", "time", "info").get(), first.get())
      << "the same buffer until it is rendered again";

  r.cmds->ResetStatistics();
  EXPECT_EQ(r.rec.all().back(), "reset");
  r.usage.Ready = false;
  EXPECT_EQ(r.cmds->SharePreview("week", "time", "info"), nullptr) << "no ready snapshot";
}

TEST(SettingsWindowCmdsTest, SharingChecksTheDesignAndCopiesThePicture) {
  rig r;
  r.cmds->ShareStatistics("month", "traffic", "poster");
  ASSERT_TRUE(r.rec.waitFor(3));
  EXPECT_THAT(r.rec.all(),
              ElementsAre("render month|traffic|ru|info|0|0", "clipboard month|traffic|ru|info|0|0",
                          "notice Изображение скопировано в буфер обмена / Вставьте его в "
                          "сообщение, чтобы поделиться."));
  // Without a ready snapshot nothing happens.
  r.usage.Error = "disk I/O error";
  r.cmds->ShareStatistics("week", "time", "genres");
  r.usage.Error.clear();
  r.cmds->ShareStatistics("week", "time", "genres");
  ASSERT_TRUE(r.rec.waitFor(6));
  EXPECT_EQ(r.rec.all()[3], "render week|time|ru|genres|0|3600");
}

// A share render reaches the command object (its wiring, the change
// notice): commands that go while one is slowed return only after it ended.
TEST(SettingsWindowCmdsTest, GoingEndsTheRendersUnderWayFirst) {
  struct row {
    std::string name;
    std::function<void(settingsWindowCmds&)> start;
  };
  for (const row& c : std::vector<row>{
           {"picture", [](settingsWindowCmds& s) { s.ShareStatistics("week", "time", "info"); }},
           {"preview", [](settingsWindowCmds& s) { s.SharePreview("week", "time", "info"); }},
       }) {
    rig r;
    std::mutex mu;
    std::condition_variable cv;
    bool rendering = false, released = false;
    std::vector<std::string> order;  // guarded by mu
    // A render that does not stop for a cancel, as one mid-way through its
    // picture may not.
    r.w.render = [&](const base::Context&, const UsageReport&, const UsageShareOptions&) {
      std::unique_lock l(mu);
      rendering = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
      order.push_back("render ended");
      return base::Result<std::string>("png");
    };
    c.start(*r.cmds);
    std::thread owner([&] {
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return rendering; });
      }
      r.cmds.reset();
      std::lock_guard l(mu);
      order.push_back("commands gone");
      cv.notify_all();
    });
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return rendering; });
      // Commands that leave their render running are gone well within
      // this; those that wait for it cannot be.
      cv.wait_for(l, 300ms, [&] { return !order.empty(); });
      released = true;
      cv.notify_all();
    }
    owner.join();
    std::lock_guard l(mu);
    EXPECT_THAT(order, ElementsAre("render ended", "commands gone")) << c.name;
  }
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// The popular row's pick goes through the plugin engine, which without an
// active popular source sets the App's own popular block: stored in the
// real library, shown in the next model, a refusal handed back unchanged.
TEST(SettingsWindowCmdsTest, PopularLocaleReachesTheAppThroughThePluginEngine) {
  testing::TempDir dir;
  library::Opened opened = library::Open(dir / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> lib(std::move(opened.store));
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({testfakes::St("st_1", "One")}, player);
  a->SetLibrary(std::make_shared<app::StoreLibrary>(lib));
  auto sh = New(*a, {});
  PluginEngine engine(*sh, *a, {});
  SettingsController ctl{nullptr, nullptr, {}};
  SettingsWiring w;
  w.setPopularLocale = [&engine](const std::string& c, const std::string& l) {
    return engine.SetPopularLocale(c, l);
  };
  settingsWindowCmds cmds(ctl, *sh, w);
  auto* setter = dynamic_cast<ui::popularLocaleSetter*>(static_cast<ui::SettingsCommands*>(&cmds));
  ASSERT_NE(setter, nullptr);

  ASSERT_TRUE(setter->SetPopularLocale("DE", "auto"));
  app::PopularBlock b = a->Model().Popular;
  EXPECT_EQ(b.ManualCountry, "DE");
  EXPECT_EQ(b.ManualLanguage, "");
  EXPECT_EQ(lib->Setting("popular.country").value_or(""), "DE");
  EXPECT_EQ(engine.popularBlock().ManualCountry, "DE");

  auto bad = setter->SetPopularLocale("Germany!", "auto");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "app: invalid popular country or language");
  EXPECT_EQ(a->Model().Popular.ManualCountry, "DE");

  // The podcast card's button opens the panel on its downloads.
  std::vector<bool> podPanel;
  sh->PodPanel = [&](bool downloads) { podPanel.push_back(downloads); };
  auto* dm = dynamic_cast<ui::downloadsManager*>(static_cast<ui::SettingsCommands*>(&cmds));
  ASSERT_NE(dm, nullptr);
  dm->ManageDownloads();
  EXPECT_EQ(podPanel, std::vector<bool>{true});

  // Without a setter in the wiring the pick does nothing.
  SettingsWiring none;
  settingsWindowCmds bare(ctl, *sh, none);
  EXPECT_TRUE(bare.SetPopularLocale("FR", "fr"));
  EXPECT_EQ(a->Model().Popular.ManualCountry, "DE");
  sh.reset();
  a->Quit();
}

}  // namespace
}  // namespace sonavel::shell
