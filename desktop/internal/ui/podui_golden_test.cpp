// The podcast screens' key states as pictures: rendered headless with pinned
// fonts, still motion and a fixed clock, compared with stored images (light
// English at text scale 1, dark Russian at text scale 2, where the show
// page's hero buttons stack).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/testkit/golden.h"
#include "ui/podui.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using std::chrono::minutes;
using std::chrono::seconds;

// One look of the test run. `name` ends both the test's name and the picture's file name, so
// renaming a variant needs its stored images renamed too.
struct Variant {
  const char* name;
  bool dark;
  float scale;
  const char* lang;
};
// GoogleTest finds this by argument-dependent lookup, so a failing case prints `dark_ru_2` rather
// than the raw bytes of the struct.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }
constexpr Variant kVariants[] = {{"light_en_1", false, 1, "en"}, {"dark_ru_2", true, 2, "ru"}};

// Both the episodes' publish times and the panel's wall clock come from this value, so ages shown
// on screen stay the same on each run.
constexpr int64_t kNow = 1773662400;  // 2026-03-16 12:00 UTC

// Builds an episode wholly from its number. `Ep(3, 2)` has key `e3`, belongs to `show-a` because 3
// is odd, lasts 33 minutes, stands at minute 8 and was published 120000 s before `kNow`. With
// another `listen` value the position stays zero.
PodEpisode Ep(int i, int listen, std::string dl = "") {
  PodEpisode e;
  e.Key = fmt::format("e{}", i);
  e.ShowKey = i % 2 ? "show-a" : "show-b";
  e.Show = i % 2 ? "Tones Weekly" : "The Quiet Hour";
  e.Title = fmt::format("Episode {}: how to hear a tone", i);
  e.Listen = listen;
  e.Length = minutes(30 + i);
  e.Position = listen == 2 ? minutes(8) : base::Duration{};
  e.Published = {std::chrono::system_clock::time_point(seconds(kNow - i * 40000)), {}};
  e.DL.State = std::move(dl);
  return e;
}

// Holds `variant` by reference, so it must outlive the rig; `GetParam()` does for the length of a
// test.
struct Rig : PanelRig {
  const Variant& v;
  podcastScreens* ps = nullptr;
  PodView view;
  Rig(Commands* cmd, const Variant& variant)
      : PanelRig(cmd, {.size = {360, 620},
                       .language = variant.lang,
                       .theme = variant.dark ? tk::Theme::Dark() : tk::Theme::Light()}),
        v(variant) {
    tk::Preferences p;
    p.textScale = variant.scale;
    p.reduceMotion = true;
    p.dark = variant.dark;
    h.SetPrefs(p);
    auto s = std::make_unique<podcastScreens>();
    // The raw pointer is taken before the move. The panel then owns the screens, and `ps` is good
    // only while the panel keeps them.
    ps = s.get();
    panel.screens = std::move(s);
    panel.Podcasts = [] { return true; };
    // Hands out a copy of `view` on each call, so a test can fill `r.view` after the rig is built.
    // The lambda holds `this`, so the rig must stay where it was constructed.
    panel.Pod = [this] { return std::optional<PodView>(view); };
    panel.Welcome = [] {
      return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
    };
    panel.Wall = [] {
      return zonedTime{std::chrono::system_clock::time_point(seconds(kNow)), seconds(0)};
    };
    model = ModelOf(SeedStations());
  }
  void Settle() {
    Build();
    h.Frame();
    h.Render();
    h.Frame();
  }
  // The push methods need a live `frame`, which exists only during a build. This makes one inside
  // `h.Build`, runs the step there, then settles so that the pushed page is what `Check` renders.
  void Push(const std::function<void(frame&)>& step) {
    Build();
    h.Build([&](tk::Ctx& c) {
      frame f = MakeFrame(c, model, BasePalette(v.dark));
      step(f);
    });
    Settle();
  }
  // Scene `my` in the first variant compares with `testdata/podcasts_my_light_en_1.png`. A
  // mismatch does not stop the test, so `ShowPage` still checks its second picture.
  void Check(std::string_view scene) {
    std::string path = "testdata/podcasts_" + std::string(scene) + "_" + v.name + ".png";
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), path)) << path;
  }
};

class PodcastsGoldenTest : public ::testing::TestWithParam<Variant> {};

TEST_P(PodcastsGoldenTest, MyPodcasts) {
  FakeCommands cmd;
  Rig r(&cmd, GetParam());
  for (int i = 1; i <= 3; i++) r.view.Continue.push_back(Ep(i, 2));
  // Four new episodes are one more than the three that `newEpisodes` lists when collapsed, which
  // brings its toggle into the picture.
  for (int i = 4; i <= 7; i++) r.view.New.push_back(Ep(i, 0));
  r.view.NewTotal = 4;
  r.view.Subs = {{.Key = "show-a", .Title = "Tones Weekly", .Subscribed = true, .NewCount = 2},
                 {.Key = "show-b", .Title = "The Quiet Hour", .Subscribed = true}};
  r.view.Downloads = {.Done = 1, .Active = 2, .Bytes = 5'000'000};
  r.panel.ShowPodcasts();
  r.Settle();
  r.Check("my");
}

PodPage Show() {
  PodPage p;
  p.Show = {.Key = "show-a",
            .Title = "Tones Weekly",
            .Author = "The Test Studio",
            .Description =
                "A weekly show about tones, how they rise and fall, and how to hear "
                "them in the noise of a city.",
            .Category = "Science",
            .Subscribed = true};
  for (int i = 1; i <= 12; i++) {
    // Episode 3 is the one with a position, 7 to 12 get `listen` 3, the rest 0; only episode 2 is
    // downloaded.
    PodEpisode e = Ep(i, i == 3 ? 2 : i > 6 ? 3 : 0, i == 2 ? "downloaded" : "");
    // `Ep` gives even numbers to `show-b`, so the key is set again to keep all twelve on this
    // page's show.
    e.ShowKey = "show-a";
    e.Notes = "Tones, and how they rise.\n\nMore notes.";
    p.Episodes.push_back(e);
  }
  return p;
}

TEST_P(PodcastsGoldenTest, ShowPage) {
  FakeCommands cmd;
  Rig r(&cmd, GetParam());
  r.view.Page = Show();
  r.Push([&](frame& f) { r.ps->pushShow(r.panel, f, "show-a"); });
  r.Check("show");
  // Scrolled past the filter row: its copy sticks to the top of the body.
  r.ps->pg.scroll.offset.y = 900;
  // The offset was written straight into the scroll state, so new frames must run before `Has` and
  // the picture can reflect it.
  r.h.Frame();
  r.h.Render();
  r.h.Frame();
  EXPECT_TRUE(r.Has("sfsticky"));
  r.Check("show_sticky");
}

TEST_P(PodcastsGoldenTest, EpisodePage) {
  FakeCommands cmd;
  Rig r(&cmd, GetParam());
  PodEpisode e = Ep(3, 2);
  e.Blocks = contracts::podcasts::SanitizeNotes(
      "<p>A tone at <b>0:30</b>, then silence until 12:00.</p><ol><li>First</li><li>Second "
      "<a href=\"https://example.org/n\">notes</a></li></ol>");
  // The key `e3` made by `Ep(3, 2)` must match the key pushed on the next line.
  r.view.Episode = e;
  r.Push([&](frame& f) { r.ps->pushEpisode(r.panel, f, "e3"); });
  r.Check("episode");
}

TEST_P(PodcastsGoldenTest, DownloadsWithWarningAndSheet) {
  FakeCommands cmd;
  Rig r(&cmd, GetParam());
  PodEpisode a = Ep(1, 0, "downloading"), b = Ep(2, 3, "downloaded"), c = Ep(3, 0, "failed");
  a.DL.Done = 30;
  a.DL.Total = 100;
  c.DL.Err = "no_space";
  // The totals are typed in, not computed from `Items`; keep them in step with the three episodes
  // above when changing either.
  r.view.Downloads = {.Done = 1,
                      .Active = 1,
                      .Failed = 1,
                      .Bytes = 60'000'000,
                      .Free = 100'000'000,
                      .Played = 1,
                      .PlayedBytes = 60'000'000,
                      .Items = {a, b, c}};
  r.panel.ShowDownloads();
  r.Settle();
  r.Check("downloads");
}

// The variant's name becomes the last part of the test name, which GoogleTest limits to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Looks, PodcastsGoldenTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonavel::ui
