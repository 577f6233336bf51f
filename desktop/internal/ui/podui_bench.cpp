// The cost of the podcast screens: one frame built, laid out and painted at
// 360 × 620 (the goal: under 4 ms at 1× and 8 ms at 2×) for the show page of
// 500 episodes scrolled a page per frame, a keystroke in its episode search,
// and My podcasts with five Continue cards, 60 new episodes shown in full
// and 50 subscriptions.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "framework/testkit/harness.h"
#include "ui/podui.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;
using std::chrono::minutes;

// The numbers are the benchmark's first argument: a scenario added or renumbered here must also
// change the literal list in the registration at the end.
enum Scenario : int { kShowScroll = 0, kShowSearch = 1, kMyPodcasts = 2 };

// Everything derives from `i`, so runs are repeatable: Ep(100, 0) has key "e100", lasts 40 + 100 %
// 30 = 50 minutes and is dated 100 days before the base time.
PodEpisode Ep(int i, int listen) {
  PodEpisode e;
  e.Key = fmt::format("e{}", i);
  e.ShowKey = "show-1";
  e.Show = "The Test Show";
  e.Title = fmt::format("Episode {}: tones and how to hear them", i);
  e.Listen = listen;
  e.Length = minutes(40 + i % 30);
  e.Position = listen == 2 ? minutes(5) : base::Duration{};
  e.Published = {
      std::chrono::system_clock::time_point(std::chrono::seconds(1773576000 - i * 86400)), {}};
  if (i % 7 == 0) e.DL.State = "downloaded";
  return e;
}

// The hooks capture `this`, so a Rig has to stay where it was built. `cmd` and `model` are
// declared before `panel`, which refers to both; `ps` only borrows the screens the panel owns.
struct Rig {
  testsupport::FakeCommands cmd;
  testkit::Harness h;
  app::Model model;
  Panel panel{[this] { return model; }, &cmd};
  podcastScreens* ps = nullptr;
  PodView view;
  explicit Rig(float scale) : h({.size = {360, 620}, .scale = scale}) {
    auto s = std::make_unique<podcastScreens>();
    ps = s.get();
    panel.screens = std::move(s);
    panel.Podcasts = [] { return true; };
    panel.SourceCategories = [] { return false; };
    panel.Welcome = [] {
      return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
    };
    // Hands out a copy of `view` per call, so copying the episodes counts towards the frame's
    // time.
    panel.Pod = [this] { return std::optional<PodView>(view); };
    model = testsupport::ModelOf(testsupport::SeedStations());
  }
  void Build() {
    h.Build([this](tk::Ctx& c) { panel.View(c); });
  }
  void Frame() {
    h.Advance(milliseconds(16));
    h.Frame();
    benchmark::DoNotOptimize(h.Render());
  }
};

void BM_PodcastFrame(benchmark::State& state) {
  int scenario = int(state.range(0));
  Rig r(float(state.range(1)));
  if (scenario == kMyPodcasts) {
    for (int i = 0; i < 5; i++) r.view.Continue.push_back(Ep(i, 2));
    // Numbering from 100 keeps these keys (e100 to e159) apart from the Continue cards' e0 to e4.
    for (int i = 0; i < 60; i++) r.view.New.push_back(Ep(100 + i, 0));
    r.view.NewTotal = 60;
    for (int i = 0; i < 50; i++) {
      r.view.Subs.push_back({.Key = fmt::format("s{}", i),
                             .Title = fmt::format("Show {}", i),
                             .Subscribed = true,
                             .NewCount = i % 3});
    }
    r.view.Downloads = {.Done = 3, .Active = 1, .Bytes = 300'000'000};
    r.ps->newAll = true;
    r.panel.ShowPodcasts();
    r.Build();
  } else {
    PodPage page;
    page.Show = {.Key = "show-1",
                 .Title = "The Test Show",
                 .Author = "Someone",
                 .Description = "A show about tones.",
                 .Subscribed = true};
    // Every fourth episode gets listen state 3, 125 of the 500.
    for (int i = 500; i > 0; i--) page.Episodes.push_back(Ep(i, i % 4 == 0 ? 3 : 0));
    r.view.Page = page;
    r.Build();
    // The push needs a frame, which exists only during a build; the Build after it puts the
    // panel's own view back.
    r.h.Build([&](tk::Ctx& c) {
      frame f = testsupport::MakeFrame(c, r.model, BasePalette(false));
      r.ps->pushShow(r.panel, f, "show-1");
    });
    r.Build();
    // Lets the page's slide run before timing starts.
    r.h.RunFor(milliseconds(400));
    if (scenario == kShowSearch) {
      r.h.PressKey('f', tk::kModPrimary);
      r.h.Frame();
      r.h.Frame();
    }
  }
  int n = 0;
  for (auto _ : state) {
    if (scenario == kShowScroll) {
      // Wraps after 60 frames: offsets go 0, 560, up to 33040, then 0 again.
      r.ps->pg.scroll.offset.y = float((n % 60) * 560);
    } else if (scenario == kShowSearch) {
      state.PauseTiming();
      // Keeps the query from growing with the iteration count; the pause leaves the reset untimed.
      if (r.ps->pg.query.size() > 6) r.ps->pg.query.clear();
      state.ResumeTiming();
      r.h.Type(n % 2 ? "1" : "e");
    }
    r.Frame();
    n++;
  }
}

}  // namespace
}  // namespace sonavel::ui

// Six runs: each scenario at 1× and 2×, in the order `state.range` reads them.
BENCHMARK(sonavel::ui::BM_PodcastFrame)
    ->ArgsProduct({{0, 1, 2}, {1, 2}})
    ->ArgNames({"scenario", "scale"})
    ->Unit(benchmark::kMillisecond);
