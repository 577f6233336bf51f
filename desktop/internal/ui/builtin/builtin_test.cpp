// The built-in native widgets, drawn by the engine headless: the meters fed
// by the real analyzer with generated tones, the transport through the
// real router, the favourites list over a real panel with fake commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "audioanalysis/analyzer.h"
#include "audioanalysis/snapshot.h"
#include "testing/matchers.h"
#include "ui/builtin/builtin.h"
#include "ui/engine/enginetest.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using enginetest::Package;
using enginetest::Rig;
using framework::Color;
using framework::Rect;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
namespace testkit = framework::testkit;
namespace tk = framework::ui;

// Interleaved stereo sine at 48 kHz.
std::vector<float> Tone(double hz, double amplitude, size_t frames) {
  // Two floats per frame with the same value left and right: 2048 frames make 4096 samples, and
  // both channels measure alike.
  std::vector<float> out(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * double(i) / 48000));
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

// The analyzer's measurements of a tone after it settled, as a pooled snapshot source.
class Meter {
 public:
  // Feeds the same block 20 times, 40960 frames or about 0.85 s at 48 kHz, and keeps the last
  // result in m_. Tests compare the drawing with these measurements instead of with fixed numbers.
  explicit Meter(double hz, double amplitude) : pool_(audioanalysis::SnapshotPool::New(8)) {
    auto an = std::make_unique<audioanalysis::Analyzer>(48000);
    const std::vector<float> tone = Tone(hz, amplitude, 2048);
    for (int i = 0; i < 20; ++i) an->Measure(tone, m_);
  }
  const audioanalysis::Measurements& M() const { return m_; }
  // The callback captures this, so the Meter has to stay alive while the engine can still call it.
  // It ignores its arguments and fills a newly acquired snapshot with the same measurements on
  // each call.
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

// Allows a difference of 8 per channel for rounding and blending in the rendered pixels. Alpha is
// not compared.
bool Near(Color a, Color b) {
  return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

// Manifest parts that One uses by default. They name the four meters and the right to read the
// analysis; tests of other widgets pass their own.
const char* kMeterUses = R"({"widgets":["sonavel.audioAnalysis.spectrum","sonavel.audioAnalysis.vu",
    "sonavel.audioAnalysis.peak","sonavel.audioAnalysis.waveform"]})";
const char* kMeterCaps = R"(["ui.compose","analysis.read"])";

class BuiltinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.core);
    // Without a panel the two panel widgets stay unregistered; FavouritesOverAPanel calls Register
    // again with one.
    builtin::Register(*rig_.eng, nullptr, nullptr);
  }
  // A page holding one native widget of this size.
  base::Result<skin::PlanPtr> One(std::string widget, int w, int h, std::string props = "{}",
                                  std::string caps = kMeterCaps, std::string uses = kMeterUses) {
    return rig_.Install(
        Package(fmt::format(R"({{"type":"column","children":[{{"type":"widget","id":"w",
        "widget":"{}","properties":{},"width":{{"kind":"fixed","value":{}}},
        "height":{{"kind":"fixed","value":{}}}}}]}})",
                            widget, props, w, h),
                caps, uses));
  }
  // The heights of the spectrum's bars, from the pixels of the rendered frame.
  std::vector<int> Bars(testkit::Harness& h, int n, double gap, Color fg, Color sec) {
    const Rect box = h.Find("mainhomew/native").Bounds();
    framework::image::Bitmap px = h.Render();
    // Repeats the bar width formula of renderSpectrum, so the two have to change together. The gap
    // passed in has to match the one in the page's properties, or the samples fall beside the
    // bars.
    const double b = (box.w - (n - 1) * gap) / n;
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
      // Samples the middle column of a bar, away from its edges, where colours can blend with the
      // gap.
      const int x = static_cast<int>(box.x + i * (b + gap) + b / 2);
      int height = 0;
      // Walks up from the bottom row and stops at the first pixel in neither bar colour. This
      // needs a background that differs from both colours; otherwise the count runs to the top.
      for (int y = static_cast<int>(box.Bottom()) - 1; y >= box.y; --y, ++height) {
        const Color c = px.Pixel(x, y);
        if (!Near(c, fg) && !Near(c, sec)) break;
      }
      out.push_back(height);
    }
    return out;
  }

  Rig rig_;
};

TEST(ElapsedTest, FormatAndClock) {
  using std::chrono::seconds;
  EXPECT_EQ(builtin::formatElapsed(seconds(0)), "00:00");
  // The last second of the short form and, on the next line, the first of the long one.
  EXPECT_EQ(builtin::formatElapsed(seconds(3599)), "59:59");
  EXPECT_EQ(builtin::formatElapsed(seconds(3600)), "1:00:00");
  EXPECT_EQ(builtin::formatElapsed(seconds(36000)), "10:00:00");
  EXPECT_EQ(builtin::formatElapsed(std::chrono::milliseconds(61999)), "01:01");

  // One clock runs through all the lines below, so each expectation depends on the calls before it
  // and their order matters.
  builtin::elapsedClock clock;
  const tk::Time t0 = testkit::kStart;
  // The first frame has no earlier one to measure from; it sets the starting point and adds
  // nothing.
  EXPECT_EQ(clock.value(t0, 1, true), seconds(0));
  EXPECT_EQ(clock.value(t0 + seconds(2), 1, true), seconds(2));
  EXPECT_EQ(clock.value(t0 + seconds(2), 1, true), seconds(2));  // the same frame time again
  EXPECT_EQ(clock.value(t0 + seconds(7), 1, true), seconds(2));  // a gap of 5 s adds nothing
  // Adds 1 s and not 6: the dropped gap still moved the reference to t0 + 7.
  EXPECT_EQ(clock.value(t0 + seconds(8), 1, true), seconds(3));
  EXPECT_EQ(clock.value(t0 + seconds(9), 1, false), seconds(3));  // paused
  // The first frame after a pause adds nothing, though 1 s has passed since the paused one;
  // counting goes on from here.
  EXPECT_EQ(clock.value(t0 + seconds(10), 1, true), seconds(3));
  EXPECT_EQ(clock.value(t0 + seconds(11), 1, true), seconds(4));
  EXPECT_EQ(clock.value(t0 + seconds(12), 2, true), seconds(0));  // a new generation
}

TEST_F(BuiltinTest, MetadataFields) {
  pluginhost::ValueMap values{{"stream.codec", pluginhost::StringValue("")},
                              {"stream.contentType", pluginhost::StringValue("audio/mpeg")},
                              {"station.name", pluginhost::StringValue("Jazz FM")},
                              {"track.title", pluginhost::StringValue("")},
                              {"playback.state", pluginhost::StringValue("playing")},
                              {"playback.generation", pluginhost::StringValue("4")}};
  uint64_t revision = 0;  // a new revision on every call: the engine caches by revision
  // The map is captured by reference, so the change to "paused" further down reaches the engine
  // with the next snapshot.
  rig_.source = [&] { return pluginhost::NewSnapshot(++revision, 4, values); };
  // Installs a page for one field and returns the text it draws. It uses EXPECT_THAT because a
  // fatal assertion returns without a value, which a function returning a string does not allow.
  auto text = [&](std::string field) {
    EXPECT_THAT(
        rig_.Install(Package(R"({"type":"widget","id":"m","widget":"sonavel.nowPlaying.metadata",
        "properties":{"field":")" +
                                 field + R"("}})",
                             R"(["ui.compose","playback.read"])",
                             R"({"widgets":["sonavel.nowPlaying.metadata"]})")),
        IsOk());
    testkit::Harness h({.size = {300, 40}});
    h.Build(rig_.View());
    return h.Find("m/metadata").Text();
  };
  // The codec is empty, so this also covers the trimming of the joining space.
  EXPECT_EQ(text("format"), "audio/mpeg");
  EXPECT_EQ(text("title"), "Jazz FM");  // an empty title falls back to the station
  EXPECT_EQ(text("station"), "Jazz FM");
  // An unknown field name takes the title branch, and the empty title then gives the station name.
  EXPECT_EQ(text("whatever"), "Jazz FM");

  // Elapsed: counted from the frames while playing, a frame asked for a second on.
  ASSERT_THAT(
      rig_.Install(Package(R"({"type":"widget","id":"m","widget":"sonavel.nowPlaying.metadata",
      "properties":{"field":"elapsed"}})",
                           R"(["ui.compose","playback.read"])",
                           R"({"widgets":["sonavel.nowPlaying.metadata"]})")),
      IsOk());
  testkit::Harness h({.size = {300, 40}});
  h.Build(rig_.View());
  EXPECT_EQ(h.Find("m/metadata").Text(), "00:00");
  EXPECT_EQ(h.NextFrameAt(), h.Now() + std::chrono::seconds(1));
  // One second is within the limit of elapsedClock, so the next build counts it.
  h.Advance(std::chrono::seconds(1));
  h.Build(rig_.View());
  EXPECT_EQ(h.Find("m/metadata").Text(), "00:01");
  // The second that follows is not counted, because the frame that would add it is already paused.
  // A paused widget also asks for no further frame.
  values["playback.state"] = pluginhost::StringValue("paused");
  h.Advance(std::chrono::seconds(1));
  h.Build(rig_.View());
  EXPECT_EQ(h.Find("m/metadata").Text(), "00:01");
  EXPECT_FALSE(h.NextFrameAt().has_value());
}

TEST_F(BuiltinTest, SpectrumOfAThousandHertz) {
  Meter meter(1000, 0.5);
  rig_.eng->SetAnalysisProvider(meter.Provider());
  const int band = audioanalysis::SpectrumBand(1000);
  const auto& spec = meter.M().Spectrum;
  // Checks the premise first: if the analyzer put the tone in another band, the comparison with
  // the bars below would mean nothing.
  ASSERT_EQ(std::max_element(spec.begin(), spec.end()) - spec.begin(), band);
  const tk::Theme th = tk::Theme::Light();
  // Three ways to spread 64 bands: 8 bars take 8 bands each, 48 bars take one or two, and with 128
  // bars two neighbours share a band.
  for (int n : {8, 48, 128}) {
    SCOPED_TRACE(n);
    ASSERT_THAT(
        One("sonavel.audioAnalysis.spectrum", 640, 100, fmt::format(R"({{"bars":{},"gap":1}})", n)),
        IsOk());
    testkit::Harness h({.size = {640, 100}});
    h.Build(rig_.View());
    std::vector<int> bars = Bars(h, n, 1, th.accent, th.mutedText);
    const int tallest = *std::max_element(bars.begin(), bars.end());
    // In a box 100 high, more than 50 means a level above one half, so the tone's band lies above
    // -45.
    EXPECT_GT(tallest, 50);
    for (int i = 0; i < n; ++i) {
      // Several bars can tie for the tallest, as the two that share a band with 128 bars do, so
      // each of them has to cover the band of the tone.
      if (bars[i] != tallest) continue;
      // The same mapping as in renderSpectrum. With 8 bars, bar 3 covers bands 24 to 31.
      const int lo = i * 64 / n, hi = std::min(std::max((i + 1) * 64 / n, lo + 1), 64);
      EXPECT_TRUE(lo <= band && band < hi) << "bar " << i << " covers " << lo << ".." << hi;
    }
  }
  // 80 wide with 48 bars: each bar would be under a pixel; nothing is drawn.
  ASSERT_THAT(One("sonavel.audioAnalysis.spectrum", 80, 50, R"({"bars":48})"), IsOk());
  testkit::Harness h({.size = {80, 50}, .theme = th});
  h.Build([&](tk::Ctx& c) {
    // A plain white page makes any drawn pixel show up. The gap is left at its default of 1, so a
    // bar would be (80 - 47) / 48, about 0.7 wide.
    c.Root().Background(Color::Rgb(255, 255, 255));
    rig_.eng->View(c);
  });
  framework::image::Bitmap px = h.Render();
  for (int x = 0; x < 80; ++x) {
    for (int y = 0; y < 50; ++y)
      ASSERT_EQ(px.Pixel(x, y), Color::Rgb(255, 255, 255)) << x << "," << y;
  }
}

TEST_F(BuiltinTest, SilentSpectrumAndMetersWithoutAnalysis) {
  const tk::Theme th = tk::Theme::Light();
  ASSERT_THAT(One("sonavel.audioAnalysis.spectrum", 320, 100, R"({"bars":8,"gap":4})"), IsOk());
  testkit::Harness h({.size = {320, 100}});
  h.Build(rig_.View());  // no analysis provider: every bar 2 high, in the secondary colour
  std::vector<int> bars = Bars(h, 8, 4, th.accent, th.mutedText);
  EXPECT_THAT(bars, ::testing::Each(2));
  framework::image::Bitmap px = h.Render();
  // The first bar is (320 - 28) / 8 = 36.5 wide, so x = 10 lies inside it, and y = 99 is its
  // bottom row.
  EXPECT_TRUE(Near(px.Pixel(10, 99), th.mutedText));

  // Here analysis is present but silent. It takes the other path through renderSpectrum and has to
  // give the same base line as missing analysis.
  Meter silence(1000, 0);
  rig_.eng->SetAnalysisProvider(silence.Provider());
  h.Build(rig_.View());
  EXPECT_THAT(Bars(h, 8, 4, th.accent, th.mutedText), ::testing::Each(2));

  // Back to no analysis: peak and waveform then paint nothing and leave the page white, while the
  // VU meter fills its box with the surface colour.
  rig_.eng->SetAnalysisProvider(nullptr);
  for (std::string widget : {"peak", "waveform"}) {
    ASSERT_THAT(One("sonavel.audioAnalysis." + widget, 200, 40), IsOk());
    testkit::Harness w({.size = {200, 40}});
    w.Build([&](tk::Ctx& c) {
      c.Root().Background(Color::Rgb(255, 255, 255));
      rig_.eng->View(c);
    });
    framework::image::Bitmap p = w.Render();
    // Samples along the middle row, where both a peak bar and a waveform at rest would show.
    for (int x = 0; x < 200; x += 7)
      EXPECT_EQ(p.Pixel(x, 20), Color::Rgb(255, 255, 255)) << widget << " " << x;
  }
  ASSERT_THAT(One("sonavel.audioAnalysis.vu", 200, 40), IsOk());
  testkit::Harness vu({.size = {200, 40}});
  vu.Build(rig_.View());
  EXPECT_TRUE(Near(vu.Render().Pixel(100, 20), th.surface));
  EXPECT_EQ(vu.Find("w/vu").Label(), "Stereo VU meter");
}

TEST_F(BuiltinTest, VUWidthsFollowRMS) {
  const tk::Theme th = tk::Theme::Light();
  for (double amplitude : {0.25, 0.5, 0.9}) {
    SCOPED_TRACE(amplitude);
    Meter meter(440, amplitude);
    rig_.eng->SetAnalysisProvider(meter.Provider());
    ASSERT_THAT(One("sonavel.audioAnalysis.vu", 400, 40), IsOk());
    testkit::Harness h({.size = {400, 40}});
    h.Build(rig_.View());
    framework::image::Bitmap px = h.Render();
    int width = 0;
    while (width < 400 && Near(px.Pixel(width, 5), th.accent)) ++width;
    // Row 5 crosses the upper bar, the left channel. For an amplitude of 0.5 the RMS is 0.5 /
    // sqrt(2), about 0.354, which makes about 141 of 400 pixels.
    EXPECT_NEAR(width, 400 * meter.M().RMS[0], 1.5);
    EXPECT_NEAR(meter.M().RMS[0], amplitude / std::sqrt(2.0), 0.01);
  }
}

TEST_F(BuiltinTest, OneToggleForOneClick) {
  ASSERT_THAT(rig_.InstallBuiltIn("minimal"), IsOk());
  rig_.SetSurface(320, 180);
  // The 3 set here is the number expected in "toggleAt 3" below, so the test shows that the
  // command carries it along.
  rig_.core->App().Set(std::nullopt, {}, 3);
  testkit::Harness h({.size = {320, 180}});
  h.Build(rig_.View());
  EXPECT_EQ(h.Find("transport/playText").Text(), "Play");
  h.Click("transport/play");
  h.Frame();
  // ElementsAre wants exactly this one call, so a click that sent two toggles would fail as well.
  EXPECT_THAT(rig_.core->App().Calls(), ElementsAre("toggleAt 3"));
}

TEST_F(BuiltinTest, FavouritesOverAPanel) {
  testsupport::FakeCommands cmds;
  app::Model m;
  m.Stations = app::SharedList<catalog::Station>({testsupport::Station("s1", "Radio One"),
                                                  testsupport::Station("s2", "Jazz Two"),
                                                  testsupport::Station("s3", "Gone")});
  // The order differs from that in Stations on purpose, and "missing" matches no station. The rows
  // have to follow this list and skip the unknown ID.
  m.Favorites = app::SharedList<std::string>({"s2", "s1", "missing"});
  m.Current = testsupport::Station("s2", "Jazz Two");
  Panel panel([&] { return m; }, &cmds);
  engine::Engine& eng = *rig_.eng;
  builtin::Register(eng, &panel, [](tk::Ctx& c) { c.Text("panel"); });
  const std::string uses = R"({"widgets":["sonavel.library.favoritesList"]})";
  ASSERT_THAT(One("sonavel.library.favoritesList", 300, 200, "{}", R"(["ui.compose"])", uses),
              IsOk());
  testkit::Harness h({.size = {300, 200}});
  h.Build(rig_.View());
  const tk::Theme th = tk::Theme::Light();
  EXPECT_EQ(h.Find("w/name/s2").Text(), "Jazz Two");
  EXPECT_EQ(h.Find("w/name/s1").Text(), "Radio One");
  EXPECT_FALSE(h.Find("w/row/missing").Exists());
  EXPECT_EQ(h.Find("w/row/s2").Background(), th.accent);  // the current station
  EXPECT_EQ(h.Find("w/row/s1").Background(), th.surface);
  EXPECT_LT(h.Find("w/row/s2").Bounds().y, h.Find("w/row/s1").Bounds().y);
  // The click goes through the panel to the fake commands and not through the frame's Emit, so it
  // is checked in cmds.
  h.Click("w/row/s1");
  EXPECT_THAT(cmds.calls, ElementsAre("Select s1"));

  // Without a panel: the package's empty text.
  builtin::Register(eng, nullptr, nullptr);
  enginetest::Files f =
      Package(R"({"type":"widget","id":"w","widget":"sonavel.library.favoritesList"})",
              R"(["ui.compose"])", uses);
  f["strings/en.json"] = R"({"channels.empty":"Nothing saved yet"})";
  ASSERT_THAT(rig_.Install(f), IsOk());
  h.Build(rig_.View());
  EXPECT_EQ(h.Find("w/empty").Text(), "Nothing saved yet");
}

TEST_F(BuiltinTest, CoverWithoutAPanel) {
  ASSERT_THAT(One("sonavel.nowPlaying.cover", 100, 100, "{}", R"(["ui.compose"])",
                  R"({"widgets":["sonavel.nowPlaying.cover"]})"),
              IsOk());
  testkit::Harness h({.size = {100, 100}});
  h.Build(rig_.View());
  EXPECT_EQ(h.Find("w/cover").Label(), "Current track cover");
  // With no cover image the placeholder box fills the widget, and the visualizer background
  // resolves to the theme's background here.
  EXPECT_EQ(h.Find("w/cover").Background(), tk::Theme::Light().background);
  EXPECT_EQ(h.Find("w/cover").Bounds(), (Rect{0, 0, 100, 100}));
}

}  // namespace
}  // namespace sonavel::ui
