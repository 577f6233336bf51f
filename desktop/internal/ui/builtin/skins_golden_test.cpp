// The four built-in skins drawn by the engine with the built-in widgets:
// golden images of their surfaces headless, and one in a real window under
// Xvfb that must match its headless render.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "audioanalysis/analyzer.h"
#include "audioanalysis/snapshot.h"
#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/xvfb.h"
#include "framework/text/fonts.h"
#include "testing/matchers.h"
#include "ui/builtin/builtin.h"
#include "ui/engine/enginetest.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using enginetest::Rig;
using ::sonavel::testing::IsOk;
namespace testkit = framework::testkit;
namespace tk = framework::ui;
using framework::Color;

// The now-playing values of the adapter's snapshot.
class NowPlaying : public shell::composition::NowPlaying {
 public:
  pluginhost::ValueMap Values() override {
    return {{"station.name", pluginhost::StringValue("Jazz Two")},
            {"track.title", pluginhost::StringValue("Blue in Green")},
            {"track.artist", pluginhost::StringValue("Miles Davis")},
            {"track.present", pluginhost::BoolValue(true)}};
  }
};

// The main panel's view as the station list widget sees it: the favourite
// stations the panel bridge gives, one row each.
void PanelView(tk::Ctx& c, Panel& panel) {
  const tk::Theme& th = c.Theme();
  c.Column("panel").Grow(1).Gap(4).Padding(8).Background(th.background).Children([&] {
    for (const SkinStation& s : SkinStations(&panel, c.Language())) {
      c.Row("panel/" + s.ID)
          .Height(32)
          .Padding(0, 12)
          .Radius(6)
          .Align(tk::Align::Center)
          .Background(s.Current ? th.accent : th.surface)
          .TextColor(s.Current ? th.accentText : th.text)
          .Children([&] { c.Text(s.Name); });
    }
  });
}

// Three tones at once, measured by the real analyzer until it settled.
class Analysis {
 public:
  Analysis() : pool_(audioanalysis::SnapshotPool::New(8)) {
    std::vector<float> mix(2048 * 2);
    for (size_t i = 0; i < 2048; ++i) {
      const double t = double(i) / 48000;
      mix[2 * i] = static_cast<float>(0.35 * std::sin(2 * M_PI * 220 * t) +
                                      0.2 * std::sin(2 * M_PI * 1000 * t) +
                                      0.1 * std::sin(2 * M_PI * 5000 * t));
      mix[2 * i + 1] = 0.6f * mix[2 * i];
    }
    audioanalysis::Analyzer an(48000);
    for (int i = 0; i < 20; ++i) an.Measure(mix, m_);
  }
  engine::AnalysisProvider Provider() {
    return [this](std::string_view, uint64_t) {
      audioanalysis::Snapshot* s = pool_->Acquire();
      s->ApplyMeasurements(m_);
      return audioanalysis::SnapshotPtr(s);
    };
  }

 private:
  std::shared_ptr<audioanalysis::SnapshotPool> pool_;
  audioanalysis::Measurements m_;
};

class SkinsGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.core);
    model_.Stations = app::SharedList<catalog::Station>(
        {testsupport::Station("s1", "Radio One"), testsupport::Station("s2", "Jazz Two"),
         testsupport::Station("s3", "Classic Three"), testsupport::Station("s4", "News Four")});
    model_.Favorites = app::SharedList<std::string>({"s2", "s1", "s3", "s4"});
    model_.Current = testsupport::Station("s2", "Jazz Two");
    panel_ = std::make_unique<Panel>([this] { return model_; }, cmds_.get());
    builtin::Register(*rig_.eng, panel_.get(), [this](tk::Ctx& c) { PanelView(c, *panel_); });
    rig_.eng->SetAnalysisProvider(analysis_.Provider());
    rig_.core->Adapter().SetNowPlaying(std::make_shared<NowPlaying>());
  }

  // The skin's surface at this size, built and rendered headless.
  framework::image::Bitmap Render(std::string_view skin, std::string surface, int w, int h) {
    EXPECT_THAT(rig_.InstallBuiltIn(skin), IsOk());
    rig_.SetSurface(w, h);
    testkit::Harness harness({.size = {float(w), float(h)}});
    EXPECT_TRUE(harness.Ready()) << harness.Error().Text();
    harness.Build(rig_.View(std::move(surface)));
    return harness.Render();
  }

  Rig rig_;
  app::Model model_;
  // Held apart: its virtual base would make this fixture's move assignment ill-formed.
  std::unique_ptr<testsupport::FakeCommands> cmds_ = std::make_unique<testsupport::FakeCommands>();
  std::unique_ptr<Panel> panel_;
  Analysis analysis_;
};

TEST_F(SkinsGoldenTest, BuiltInSkins) {
  struct Case {
    std::string skin, surface;
    int w, h;
    std::string golden;
  };
  const std::vector<Case> cases = {
      {"analog", "main", 400, 300, "testdata/analog-compact.png"},
      {"analog", "main", 640, 480, "testdata/analog-receiver.png"},
      {"minimal", "main", 240, 140, "testdata/minimal-narrow.png"},
      {"minimal", "main", 320, 180, "testdata/minimal-wide.png"},
      {"visualizer", "visualizerWindow", 960, 540, "testdata/visualizer-window.png"},
      {"current", "main", 360, 620, "testdata/current.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    EXPECT_TRUE(testkit::MatchesGolden(Render(c.skin, c.surface, c.w, c.h), c.golden));
  }
}

// The current skin hosting the real panel in its cover view: the list's
// scroll view spans the whole surface, so the last favourite comes fully into
// view below the sticky hero and header (at once for one favourite, scrolled
// to the end for thirty, the hero collapsing under a playing one).
TEST(CurrentSkinPanel, TheLastFavouriteScrollsFullyIntoView) {
  struct Case {
    const char* name;
    int favourites;
    bool playing;
    const char* golden;  // "": no golden
  } cases[] = {
      {"one favourite", 1, false, "testdata/current-panel-one.png"},
      {"thirty favourites", 30, false, ""},
      {"thirty favourites, one playing", 30, true, "testdata/current-panel-end.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.core);
    app::Model model;
    std::vector<catalog::Station> stations;
    std::vector<std::string> favourites;
    for (int i = 0; i < c.favourites; ++i) {
      std::string id = "st_" + std::to_string(100 + i);
      stations.push_back(testsupport::Station(id, "Station " + std::to_string(i + 1)));
      favourites.push_back(id);
    }
    model = testsupport::ModelOf(stations, favourites);
    if (c.playing) testsupport::Play(model, favourites.front());
    testsupport::FakeCommands cmds;
    Panel panel([&] { return model; }, &cmds);
    panel.Podcasts = [] { return false; };
    panel.SourceCategories = [] { return false; };
    panel.Welcome = [] { return WelcomeState{.Seen = true, .ConsentAsked = true}; };
    builtin::Register(*rig.eng, &panel, [&](tk::Ctx& ctx) { panel.View(ctx); });
    ASSERT_THAT(rig.InstallBuiltIn("current"), IsOk());
    rig.SetSurface(360, 620);
    testkit::Harness h({.size = {360, 620}});
    ASSERT_TRUE(h.Ready()) << h.Error().Text();
    tk::Preferences still;
    still.reduceMotion = true;
    h.SetPrefs(still);
    h.Build(rig.View("main"));
    h.RunFor(std::chrono::milliseconds(500));
    std::optional<framework::Rect> list = h.Shown("list");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->y, 0);
    EXPECT_EQ(list->h, 620);

    const std::string last = "row:" + favourites.back();
    for (int i = 0; i < 200 && c.favourites > 1; ++i) {
      std::optional<framework::Rect> before = h.Shown(last);
      h.Scroll("list", 0, 40);
      h.RunFor(std::chrono::milliseconds(50));
      if (before && h.Shown(last) == before) break;
    }
    std::optional<framework::Rect> row = h.Shown(last), stick = h.Shown("stick");
    ASSERT_TRUE(row && stick);
    EXPECT_GE(row->y, stick->y + stick->h) << "the row starts under the sticky block";
    EXPECT_LE(row->y + row->h, 620) << "the row ends below the panel";
    if (*c.golden) {
      h.MoveTo({-1, -1});  // no row under the pointer
      h.RunFor(std::chrono::milliseconds(300));
      EXPECT_TRUE(testkit::MatchesGolden(h.Render(), c.golden));
    }
  }
}

// The minimal skin in a real window under Xvfb shows what its headless
// render shows.
TEST_F(SkinsGoldenTest, AWindowMatchesTheHeadlessRender) {
  auto xs = testkit::SharedXvfb();
  if (!xs) GTEST_SKIP() << "cannot start Xvfb: " << xs.error().Text();
  ASSERT_THAT(testkit::PinFonts(), IsOk());  // the window draws with the harness's fonts
  constexpr int kW = 320, kH = 180;
  const framework::image::Bitmap headless = Render("minimal", "main", kW, kH);
  unsetenv("SONAVEL_SCALE");
  unsetenv("GDK_SCALE");
  auto created = framework::app::Application::Create(
      {.scale = 1, .persistPlacements = false, .accessibility = false});
  ASSERT_THAT(created, IsOk());
  framework::app::Application& a = **created;
  auto w = a.CreateWindow(
      {.title = "skin", .size = {kW, kH}, .position = framework::Point{40, 40}, .frameless = true});
  ASSERT_THAT(w, IsOk());
  std::promise<void> built;
  bool once = false;
  (*w)->SetView([&](tk::Ctx& c) {
    rig_.eng->View(c);
    if (!std::exchange(once, true)) built.set_value();
  });
  (*w)->Show();
  base::Result<framework::image::Bitmap> shot = base::Error::New("not taken");
  const std::string display = (*xs)->Display();
  std::thread driver([&] {
    // A frame was built; it is painted in the same turn of the UI thread,
    // before what is posted now runs.
    built.get_future().wait();
    unsigned long xid = 0;
    base::Ignore(a.PostAndWait([&] { xid = (*w)->NativeHandle(); }));
    shot = testkit::Screenshot(display, xid);
    a.Post([&] { a.Quit(0); });
  });
  a.Run();
  driver.join();
  if (!shot && base::Is(shot.error(), testkit::ErrNoPeer)) GTEST_SKIP() << shot.error().Text();
  ASSERT_THAT(shot, IsOk());
  ASSERT_EQ(shot->Width(), kW);
  ASSERT_EQ(shot->Height(), kH);
  const testkit::Difference d = testkit::Compare(*shot, headless, 16);
  if (d.Fraction() > 0.002) {
    base::Ignore(
        framework::paint::WritePng(*shot, (testkit::FailureDir() / "minimal-window.png").string()));
  }
  EXPECT_LE(d.Fraction(), 0.002) << d.differing << " pixels differ, largest " << d.maxDelta;
}

}  // namespace
}  // namespace sonavel::ui
