// The visualizer window on the headless harness (its frame time is the
// fake clock): cards, shortcuts, hiding controls, announcements, the
// picker, still frames, canvas sizes, repaint rates, and the guard judged
// from the painted pixels alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "ui/visualizer_window.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace tk = framework::ui;
using framework::Color;
namespace vis = visualizer;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The same key as in the window's code, which keeps its constant private.
constexpr int32_t kF11 = tk::key::kScancodeBit | 68;

// The scripted visualizer host: serves a model and records commands.
struct host : VisualizerCommands {
  // Tests write to this directly. The commands below only record, so a test must play the host's
  // answer itself, for example by setting Paused after "SetPaused 1".
  VisualizerModel m;
  std::vector<std::string> calls;
  // Kept apart from calls, so that a size reported by a paint does not upset the expected
  // commands.
  std::vector<std::pair<int, int>> sizes;
  void CanvasSize(int w, int h) override { sizes.emplace_back(w, h); }
  void Choose(const std::string& p, const std::string& s) override {
    calls.push_back("Choose " + p + "/" + s);
  }
  void Close() override { calls.push_back("Close"); }
  void Continue() override { calls.push_back("Continue"); }
  void ExitFullScreen() override { calls.push_back("ExitFullScreen"); }
  void PlayAnimation() override { calls.push_back("PlayAnimation"); }
  void RequestStill() override { calls.push_back("RequestStill"); }
  void SetPaused(bool on) override { calls.push_back(on ? "SetPaused 1" : "SetPaused 0"); }
  void ToggleFullScreen() override { calls.push_back("ToggleFullScreen"); }
  void TryAgain() override { calls.push_back("TryAgain"); }
  // Returns the commands since the last take and leaves the list empty, so each expectation covers
  // only its own step.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// Each call makes a new object, which the view treats as a new still even when the content is
// equal, because it compares pointers.
std::shared_ptr<const vis::DrawList> list(uint64_t seq, int light,
                                          std::vector<vis::Shape> shapes = {}) {
  return std::make_shared<const vis::DrawList>(
      vis::DrawList{seq, vis::HSL{0, 0, light}, std::move(shapes)});
}

struct fixture {
  // Declared before v, which keeps a reference to it and reads h.m anew in every build.
  host h;
  Visualizer v{[this] { return h.m; }, h};
  testkit::Harness x;
  explicit fixture(testkit::Options o = {.size = {640, 480}}) : x(o) {}
  void build() {
    x.Build([this](tk::Ctx& c) { v.View(c); });
  }
};

TEST(VisualizerWindowTest, PhaseCardsAnnounceOnceAndContinue) {
  fixture f;
  ASSERT_TRUE(f.x.Ready()) << f.x.Error().Text();
  f.build();
  EXPECT_THAT(f.x.TakeAnnouncements(),
              ElementsAre("Visualizations can show fast changes of light and color."));
  // The phase is the same as in the first build, so nothing is said again.
  f.build();
  EXPECT_THAT(f.x.TakeAnnouncements(), IsEmpty());
  // The card: 40 from the sides, 120 from the top at text scale 1.
  framework::Rect card = f.x.Find("viscard").Bounds();
  EXPECT_EQ(card.x, 40);
  EXPECT_EQ(card.w, 640 - 80);
  EXPECT_EQ(card.y, 120);
  // The card's button took the focus when it first appeared, so Enter or Space can answer the
  // warning without a Tab.
  EXPECT_EQ(f.x.Focused(), "viscontinue");
  f.x.Click("viscontinue");
  EXPECT_THAT(f.h.take(), ElementsAre("Continue"));

  struct row {
    VisualizerPhase phase;
    std::string text;  // the card's text
    std::string button;
    bool announced;
  };
  // One fixture goes through the phases in turn, so every row is a phase change. The none card is
  // shown without an announcement, and running has neither card nor announcement.
  const row rCases[] = {
      {kVisStopped, "This visualizer is too slow or broken and was stopped.", "vistryagain", true},
      {kVisOff,
       "This visualizer stopped three times and is off. Turn it on again in Settings > "
       "Plugins.",
       "", true},
      {kVisNone, "No visualizer is on. Add or turn on a visualizer plugin in Settings > Plugins.",
       "", false},
      {kVisRunning, "", "", false}};
  for (const row& r : rCases) {
    SCOPED_TRACE(r.phase);
    f.h.m.Phase = r.phase;
    f.build();
    // In the running row there is no card, and the text of the missing element is expected to be
    // empty.
    EXPECT_EQ(f.x.Find("viscardtext").Text(), r.text);
    EXPECT_EQ(f.x.Find("vistryagain").Exists(), r.button == "vistryagain");
    EXPECT_EQ(f.x.TakeAnnouncements().size(), r.announced ? 1u : 0u);
  }
}

TEST(VisualizerWindowTest, CardScalesWithTheTextPreference) {
  fixture f;
  f.x.SetPrefs({.textScale = 2});
  f.build();
  // The top distance scales, 120 · 2 = 240, while the side margins stay at 40.
  EXPECT_EQ(f.x.Find("viscard").Bounds().y, 240);
  EXPECT_EQ(f.x.Find("viscard").Bounds().x, 40);
}

TEST(VisualizerWindowTest, TryAgainWhileStillStoppedIsToldAgainAfterOneAndAHalfSeconds) {
  fixture f;
  f.h.m.Phase = kVisStopped;
  f.build();
  // Drops the announcement of the stopped phase made by the first build.
  f.x.TakeAnnouncements();
  f.x.Click("vistryagain");
  EXPECT_THAT(f.h.take(), ElementsAre("TryAgain"));
  // The host's model stays stopped, so the phase never changes; the later message can come only
  // from the retry timer.
  EXPECT_THAT(f.x.TakeAnnouncements(), ElementsAre("Trying again"));
  f.x.Frame();
  ASSERT_TRUE(f.x.NextFrameAt().has_value());
  EXPECT_LE(*f.x.NextFrameAt(), f.x.Now() + 1500ms);
  // One millisecond short of the 1.5 s counted from the click.
  f.x.Advance(1499ms);
  f.x.Frame();
  EXPECT_THAT(f.x.TakeAnnouncements(), IsEmpty());
  f.x.Advance(1ms);
  f.x.Frame();
  EXPECT_THAT(f.x.TakeAnnouncements(),
              ElementsAre("This visualizer is too slow or broken and was stopped."));
  // The message has cleared the pending retry, so further frames stay silent.
  f.x.Frame();
  EXPECT_THAT(f.x.TakeAnnouncements(), IsEmpty());

  // A retry that works is told once.
  f.x.Click("vistryagain");
  // Drops "Trying again", so that only the outcome is checked below.
  f.x.TakeAnnouncements();
  f.h.m.Phase = kVisRunning;
  f.x.Frame();
  EXPECT_THAT(f.x.TakeAnnouncements(), ElementsAre("The visualizer runs again."));
}

TEST(VisualizerWindowTest, FullScreenShortcutsAndHidingControls) {
  fixture f;
  f.h.m.Phase = kVisRunning;
  f.h.m.Package = "org.example.blobs";
  f.h.m.Draw = list(1, 20);
  f.build();
  EXPECT_TRUE(f.x.Find("viscontrols").Exists());
  f.x.PressKey(tk::key::Escape);  // outside full screen: nothing
  EXPECT_THAT(f.h.take(), IsEmpty());
  // The model is left windowed after each toggle, since the fake host only records; the double
  // click below therefore starts from the same state.
  f.x.PressKey(kF11);
  EXPECT_THAT(f.h.take(), ElementsAre("ToggleFullScreen"));
  f.x.DoubleClick("viscanvas");
  EXPECT_THAT(f.h.take(), ElementsAre("ToggleFullScreen"));

  // The next frame sees the change into full screen, which counts as input and starts the 3 s.
  f.h.m.FullScreen = true;
  f.x.Frame();
  f.x.PressKey(tk::key::Escape);
  EXPECT_THAT(f.h.take(), ElementsAre("ExitFullScreen"));
  EXPECT_EQ(f.x.Find("visfull").Label(), "Exit Full Screen");

  // Hidden 3 s after the last input; the view asks for that frame.
  framework::ui::Time last = f.x.Now();
  f.x.Frame();
  // Only a build has run since, not a paint, so the canvas has not asked for its own earlier
  // repaint and the view's timer is the next frame.
  EXPECT_EQ(f.x.NextFrameAt(), last + 3s);
  f.x.Advance(2999ms);
  f.x.Frame();
  EXPECT_TRUE(f.x.Find("viscontrols").Exists());
  f.x.Advance(1ms);
  f.x.Frame();
  EXPECT_FALSE(f.x.Find("viscontrols").Exists());
  EXPECT_EQ(f.x.Find("visreveal").Label(), "Show controls");
  EXPECT_EQ(f.x.Find("visreveal").Bounds(), (framework::Rect{0, 0, 1, 1}));
  // The controls are hidden but nothing is paused, so there is no badge.
  EXPECT_FALSE(f.x.Find("visbadge").Exists());

  // A pointer move brings them back.
  f.x.MoveTo({300, 300});
  // No extra frame is needed: the build that sees the move already shows the bar.
  EXPECT_TRUE(f.x.Find("viscontrols").Exists());

  // Hidden again; Tab reaches "Show controls", which brings them back.
  f.x.Advance(3s);
  f.x.Frame();
  ASSERT_FALSE(f.x.Find("viscontrols").Exists());
  // The hidden button is the element that Tab reaches. The build that sees the focus has already
  // decided to hide the bar, so it takes one more frame to return.
  f.x.PressKey(tk::key::Tab);
  EXPECT_EQ(f.x.Focused(), "visreveal");
  f.x.Frame();
  EXPECT_TRUE(f.x.Find("viscontrols").Exists());

  // Paused with the controls hidden: the badge.
  f.h.m.Paused = true;
  // A build that follows one with focus held renews the last input, so a single wait might only
  // use that up. The second wait runs from a build after it.
  f.x.Advance(10s);
  f.x.Frame();
  f.x.Advance(10s);
  f.x.Frame();
  ASSERT_FALSE(f.x.Find("viscontrols").Exists());
  framework::Rect badge = f.x.Find("visbadge").Bounds();
  // The right edge is 12 from the window's, at 628.
  EXPECT_EQ(badge.Right(), 640 - 12);
  EXPECT_EQ(badge.y, 10);
  EXPECT_EQ(f.x.Find("visbadge").AllText(), "Paused");
}

TEST(VisualizerWindowTest, PauseIsAnnouncedAndStopsRepaints) {
  fixture f;
  f.h.m.Phase = kVisRunning;
  f.h.m.Package = "p";
  f.h.m.Draw = list(1, 20);
  f.build();
  // The repaint rate is requested while painting, so a build alone would not show it in
  // NextFrameAt.
  f.x.Render();
  EXPECT_EQ(f.x.NextFrameAt(), f.x.Now() + 50ms);  // Rate 0: 20 frames per second
  f.x.TakeAnnouncements();
  EXPECT_EQ(f.x.Find("vispause").Label(), "Pause playback");
  f.x.Click("vispause");
  EXPECT_THAT(f.h.take(), ElementsAre("SetPaused 1"));
  f.h.m.Paused = true;
  f.x.Frame();
  EXPECT_THAT(f.x.TakeAnnouncements(), ElementsAre("Paused"));
  EXPECT_EQ(f.x.Find("vispause").Label(), "Resume playback");
  EXPECT_EQ(f.x.Find("vispause").Description(), "Resume");
  f.x.Render();
  // Windowed, running and paused, the view has no timer left either: no hiding controls, no
  // pending retry and no stills.
  EXPECT_FALSE(f.x.NextFrameAt().has_value());
  f.h.m.Paused = false;
  f.h.m.Rate = 40;
  f.x.Frame();
  EXPECT_THAT(f.x.TakeAnnouncements(), ElementsAre("Resumed"));
  f.x.Render();
  // 1000 ms / 40 frames = 25 ms.
  EXPECT_EQ(f.x.NextFrameAt(), f.x.Now() + 25ms);
}

TEST(VisualizerWindowTest, PickerChoosesOnlyAnotherChoice) {
  fixture f;
  f.h.m.Phase = kVisRunning;
  f.h.m.Package = "a";
  // A single choice leaves nothing to pick, so the picker is left out.
  f.h.m.Choices = {{"a", "", "Blobs"}};
  f.build();
  EXPECT_FALSE(f.x.Find("vispicker").Exists());
  f.h.m.Provider = "warm";
  f.h.m.Choices = {{"a", "warm", "Warm"}, {"a", "cold", "Cold"}, {"b", "", "Bars"}};
  f.build();
  EXPECT_EQ(f.x.Find("vispicker").Label(), "Visualizer style: a · warm");
  EXPECT_EQ(f.x.Find("viscaption").Text(), "From a · warm");
  EXPECT_EQ(f.x.Find("viscanvas").Label(), "Visualization from a: warm");
  // Opens the picker and clicks the item with this label; fails the test when there is none, so a
  // missing entry cannot pass for a pick without a command.
  auto pick = [&](std::string_view label) {
    f.x.Click("vispicker");
    for (const testkit::Element& e : f.x.ByRole(tk::Role::RadioMenuItem))
      if (e.Label() == label) return f.x.Click(e.Key());
    ADD_FAILURE() << "no item " << label;
  };
  // Warm is the style already on show, so picking it must not restart anything.
  pick("Warm");
  EXPECT_THAT(f.h.take(), IsEmpty());
  pick("Bars");
  // The provider of Bars is empty, hence nothing after the slash.
  EXPECT_THAT(f.h.take(), ElementsAre("Choose b/"));
}

TEST(VisualizerWindowTest, TextsInEveryLanguage) {
  VisualizerModel m{.Package = "a", .Provider = "warm"};
  EXPECT_EQ(VisualizerTitle("ru"), "Визуализатор");
  EXPECT_EQ(visCanvasText(m, "ru"), "Визуализация из a: warm");
  // The window's own texts hold only English and Russian; Korean and Chinese check that the other
  // languages are found by way of Translate.
  EXPECT_EQ(visCanvasText(m, "ko"), "a의 시각화: warm");
  EXPECT_EQ(visCaption(m, "zh-Hans"), "来自 a · warm");
  EXPECT_EQ(visPickerName(m, "Warm", "en"), "Visualizer style: a · warm");
  // Without a provider the label is shown in place of the package ID.
  EXPECT_EQ(visPickerName({.Package = "a"}, "Blobs", "en"), "Visualizer: Blobs");
}

TEST(VisualizerWindowTest, CanvasSizeIsReportedInWholePixelsOnce) {
  fixture f;
  // A canvas without area must not reach the host as a size.
  f.x.Resize({0, 0});
  f.build();
  f.x.Render();
  EXPECT_THAT(f.h.sizes, IsEmpty());
  // Cut down to 640 × 480, not rounded up to 641. The second paint has the same whole size and
  // must not report it again.
  f.x.Resize({640.7f, 480.2f});
  f.build();
  f.x.Render();
  f.build();
  f.x.Render();
  EXPECT_THAT(f.h.sizes, ElementsAre(std::pair{640, 480}));
}

TEST(VisualizerWindowTest, ReducedMotionShowsStillsAndRepaintsOnlyWhileFading) {
  fixture f;
  f.h.m.Phase = kVisRunning;
  f.h.m.Package = "p";
  f.h.m.ReducedMotion = true;
  f.build();
  // There is no frame yet, and the first build already asks for a still.
  EXPECT_THAT(f.h.take(), ElementsAre("RequestStill"));
  EXPECT_EQ(f.x.Find("visreduced").Text(), "Animation is off because the system reduces motion.");
  EXPECT_TRUE(f.x.Find("visplay").Exists());

  // Over 7 s the host answers every request with a new still at once
  // (and, as the shell does, has the window rebuilt); the canvas repaints
  // at 30 frames per second only in the second after each new still.
  uint64_t seq = 1;
  f.h.m.Draw = list(seq, 10);
  // The request taken above and the still set just now count as the first entries, both at the
  // start time.
  std::vector<framework::ui::Time> asked{f.x.Now()}, offers{f.x.Now()}, frames;
  framework::ui::Time end = f.x.Now() + 7s;
  while (f.x.Now() < end) {
    f.x.Frame();
    for (const std::string& call : f.h.take()) {
      if (call != "RequestStill") continue;
      asked.push_back(f.x.Now());
      ++seq;
      // The lightness goes 20, 30, 40 and so on, so each still differs from the one before and
      // there is a real fade to paint.
      f.h.m.Draw = list(seq, int(seq * 10 % 100));
      offers.push_back(f.x.Now());
      // Builds again at the same instant, so the view offers the new still at the time recorded in
      // offers.
      f.x.Frame();
    }
    f.x.Render();
    frames.push_back(f.x.Now());
    std::optional<framework::ui::Time> next = f.x.NextFrameAt();
    // The view sets its 2 s timer in every build, so in reduced motion there is always a next
    // frame.
    ASSERT_TRUE(next.has_value());
    // Jumps to the requested time, and at least 1 ms forward, so the loop ends even if a frame is
    // asked for at the present moment.
    f.x.SetTime(std::max(*next, f.x.Now() + 1ms));
  }
  ASSERT_GE(asked.size(), 3u);
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 2s);
  std::vector<int> perOffer(offers.size());
  int outside = 0;
  for (framework::ui::Time t : frames) {
    bool in = false;
    // The second is half open: a frame exactly 1 s after the offer shows the finished still and
    // counts as outside.
    for (size_t i = 0; i < offers.size(); ++i)
      if (t >= offers[i] && t < offers[i] + 1s) ++perOffer[i], in = true;
    if (!in) ++outside;
  }
  // The last offer is left out, because the 7 s may end before its fade does. The others get 30
  // frames, give or take one for rounding.
  for (size_t i = 0; i + 1 < offers.size(); ++i) {
    EXPECT_GE(perOffer[i], 29) << "still " << i;
    EXPECT_LE(perOffer[i], 31) << "still " << i;
  }
  EXPECT_LE(outside, int(asked.size()) + 1);  // the 2 s timer's frames only

  f.x.Click("visplay");
  EXPECT_THAT(f.h.take(), ElementsAre("PlayAnimation"));
  // The fake host does not act on the command, so the model is changed by hand. The still must
  // then be gone and the normal rate back.
  f.h.m.PlayAnimation = true;
  f.x.Frame();
  // The Play button is gone by now; its click handed the focus to Pause.
  EXPECT_EQ(f.x.Focused(), "vispause");
  EXPECT_FALSE(f.v.still().has_value());
  f.x.Render();
  EXPECT_EQ(f.x.NextFrameAt(), f.x.Now() + 50ms);
}

TEST(VisualizerWindowTest, ANewPackageGetsAFreshGuard) {
  fixture f({.size = {128, 96}});
  f.h.m.Phase = kVisRunning;
  f.h.m.Package = "a";
  // Flash until the guard holds back, then switch package.
  for (int i = 0; i < 20; ++i) {
    // Full black and white swaps every 50 ms, ten times the pace of a 2 Hz change, which the guard
    // cannot let through unchanged.
    f.h.m.Draw = list(uint64_t(i + 1), i % 2 ? 100 : 0);
    f.build();
    f.x.Render();
    f.x.Advance(50ms);
  }
  f.h.m.Package = "b";
  f.h.m.Draw = list(100, 100);
  f.build();
  framework::image::Bitmap b = f.x.Render();
  // Full white in the first frame of the new package: a guard that still carried the history of
  // the old one would hold it back.
  EXPECT_EQ(b.Pixel(64, 48), Color::Rgba(255, 255, 255, 255));
  f.h.m.Draw = list(101, 0);
  f.build();
  b = f.x.Render();
  // The swing back to black passes as well, so the new guard counts from nothing and does not
  // merely let its first frame through.
  EXPECT_EQ(b.Pixel(64, 48), Color::Rgba(0, 0, 0, 255));
}

// ---- the guard judged from painted pixels alone ----

double lin(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Mean relative luminance of the picture, 0 for black and 1 for white. Channels are made linear
// before weighting, because averaging the encoded values would misjudge mixed pictures.
double meanLum(const framework::image::Bitmap& b) {
  double sum = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      Color c = b.Pixel(x, y);
      sum += 0.2126 * lin(c.r / 255.0) + 0.7152 * lin(c.g / 255.0) + 0.0722 * lin(c.b / 255.0);
    }
  return sum / (double(b.Width()) * b.Height());
}

// The share of pixels that are red by the guard's own isRed, so the test and the guard agree on
// what red is.
double redArea(const framework::image::Bitmap& b) {
  long red = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      Color c = b.Pixel(x, y);
      if (vis::isRed({c.r / 255.0, c.g / 255.0, c.b / 255.0})) ++red;
    }
  return double(red) / (double(b.Width()) * b.Height());
}

// Transitions of a series as the guard defines them (extremes, a
// threshold, the darker side below 0.8), counted per sliding second.
int maxPerSecond(const std::vector<double>& v, double thr, int fps) {
  std::vector<int> at;
  // The series must not be empty. ext is the extreme reached since the last transition and is what
  // the next change is measured from.
  double ext = v[0];
  int dir = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    double x = v[i];
    bool dark = std::min(ext, x) < 0.8;
    // Going further the same way only moves the extreme. With threshold 0.11, the series 0.5, 0.3,
    // 0.35, 0.2 has one transition, at 0.3: the rise of 0.05 is too small, and 0.2 continues the
    // fall.
    if (dir == -1 && x < ext) {
      ext = x;
    } else if (dir == 1 && x > ext) {
      ext = x;
    } else if (std::abs(x - ext) >= thr && dark) {
      dir = x > ext ? 1 : -1;
      ext = x;
      at.push_back(int(i));
    }
  }
  int most = 0;
  for (size_t i = 0; i < at.size(); ++i) {
    int n = 0;
    // Counts the transitions from each one on within less than fps frames. At 20 frames per
    // second, those at frames 1 and 20 share a second, those at 1 and 21 do not.
    for (size_t j = i; j < at.size() && at[j] - at[i] < fps; ++j) ++n;
    most = std::max(most, n);
  }
  return most;
}

struct flashRun {
  // One entry per frame, so an index into these is also a frame number.
  std::vector<double> lum, red;
  std::vector<bool> unchanged;  // the painted frame equals the plugin's
};

// Plays 100 made-up frames through the real window and measures only the painted pixels. isPlugins
// decides whether a picture shows frame i as it was given.
flashRun flash(const std::function<std::shared_ptr<const vis::DrawList>(int)>& frameOf,
               const std::function<bool(const framework::image::Bitmap&, int)>& isPlugins) {
  fixture f({.size = {160, 120}});
  f.h.m.Phase = kVisRunning;
  f.h.m.Package = "flash";
  flashRun r;
  for (int i = 0; i < 100; ++i) {  // 5 s at 20 frames per second
    f.h.m.Draw = frameOf(i);
    f.build();
    // The clock moves only after the paint, so the guard sees the frames exactly 50 ms apart.
    framework::image::Bitmap b = f.x.Render();
    r.lum.push_back(meanLum(b));
    r.red.push_back(redArea(b));
    r.unchanged.push_back(isPlugins(b, i));
    f.x.Advance(50ms);
  }
  return r;
}

TEST(VisualizerGuardPixelsTest, BlackWhiteAlternationStaysWithinSixTransitionsASecond) {
  flashRun r = flash([](int i) { return list(uint64_t(i + 1), i % 2 ? 100 : 0); },
                     [](const framework::image::Bitmap& b, int i) {
                       Color want =
                           i % 2 ? Color::Rgba(255, 255, 255, 255) : Color::Rgba(0, 0, 0, 255);
                       return b.Pixel(80, 60) == want;
                     });
  // 8-bit rounding can move the mean by far less than this margin.
  EXPECT_LE(maxPerSecond(r.lum, 0.1 + 0.01, 20), 6);
  // Frame 0 sets the start and frames 1 to 6 are six transitions, which may all pass. Frame 7
  // would be the seventh within the same second, so it must be changed.
  for (int i = 0; i <= 6; ++i) EXPECT_TRUE(r.unchanged[size_t(i)]) << "frame " << i;
  EXPECT_FALSE(r.unchanged[7]);
}

TEST(VisualizerGuardPixelsTest, AFlashingRedDiscStaysWithinSixTransitionsASecond) {
  auto disc = [](int i) {
    std::vector<vis::Shape> shapes;
    // Radius 4000 is 0.4 of the shorter side: 48 pixels of 120. The disc covers about 7238 of
    // 19200 pixels, or 0.38 of the canvas, and lies over the pixel at 80, 60 that is checked
    // below.
    if (i % 2 == 0) shapes.push_back({"circle", 5000, 5000, 4000, 0, 100, 50, 100, 0});
    return list(uint64_t(i + 1), 10, shapes);
  };
  flashRun r = flash(disc, [](const framework::image::Bitmap& b, int i) {
    Color c = b.Pixel(80, 60);
    // Frames without the disc show the grey background, where red equals green; any rest of the
    // disc would raise red above green.
    return i % 2 == 0 ? c == Color::Rgba(255, 0, 0, 255) : c.r == c.g;
  });
  double area = *std::max_element(r.red.begin(), r.red.end());
  // Without enough red in the pictures, the limit below would hold without testing anything.
  ASSERT_GT(area, 0.2);
  // A change of the red area by a tenth of the canvas is a transition.
  EXPECT_LE(maxPerSecond(r.red, 0.1, 20), 6);
  for (int i = 0; i <= 6; ++i) EXPECT_TRUE(r.unchanged[size_t(i)]) << "frame " << i;
}

}  // namespace
}  // namespace sonavel::ui

namespace sonavel::ui {
namespace {

TEST(VisualizerGoldenTest, CardsBarBadgeAndAGuardedFrame) {
  struct state {
    std::string name;
    VisualizerPhase phase;
    bool full, paused, dark;
    std::string lang;
  };
  // A soft blob and a hard-edged circle, so the golden picture covers both ways of drawing. The
  // phases with a card paint plain black and ignore it.
  auto scene = list(7, 12,
                    {{"blob", 3000, 5000, 2500, 200, 80, 55, 90, 70},
                     {"circle", 7000, 4000, 1200, 30, 90, 60, 100, 0}});
  const state stCases[] = {{"warning", kVisWarning, false, false, false, "en"},
                           {"warning-dark-ru", kVisWarning, false, false, true, "ru"},
                           {"stopped", kVisStopped, false, false, false, "en"},
                           {"off", kVisOff, false, false, true, "en"},
                           {"none", kVisNone, false, false, false, "en"},
                           {"bar", kVisRunning, false, false, false, "en"},
                           {"badge", kVisRunning, true, true, false, "en"}};
  for (const state& st : stCases) {
    SCOPED_TRACE(st.name);
    fixture f;
    ASSERT_TRUE(f.x.Ready());
    f.x.SetLanguage(st.lang);
    f.x.SetTheme(st.dark ? framework::ui::Theme::Dark() : framework::ui::Theme::Light());
    // Both choices are given, so the pictures with a bar also show the picker.
    f.h.m = {
        .Phase = st.phase,
        .Package = "org.example.blobs",
        .Provider = "warm",
        .Choices = {{"org.example.blobs", "warm", "Warm"}, {"org.example.blobs", "cold", "Cold"}},
        .Draw = scene,
        .FullScreen = st.full,
        .Paused = st.paused};
    f.build();
    // Longer than the 3 s after which full-screen controls hide, so the badge case loses its bar
    // and shows "Paused". The other cases are windowed and keep theirs; the second build is what
    // applies the change.
    f.x.Advance(4s);
    f.build();
    EXPECT_TRUE(testkit::MatchesGolden(f.x.Render(), "testdata/visualizer-" + st.name + ".png"));
  }
}

}  // namespace
}  // namespace sonavel::ui
