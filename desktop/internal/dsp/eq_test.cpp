#include "dsp/eq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace sonavel::dsp {

// Reaches the published parameters, to stop a Set in the middle of its writing.
class EQTestPeer {
 public:
  static std::atomic<uint64_t>& Seq(EQ& eq) { return eq.shared_->seq; }
};

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kRate = 48000;

double Lin(double db) { return std::pow(10.0, db / 20); }

// Amplitude of the sine of frequency `hz` in the mono signal `x` (least
// squares over the whole of it).
double Amplitude(const std::vector<double>& x, double hz, size_t offset) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double ph = 2 * kPi * hz * static_cast<double>(offset + i) / kRate;
    double s = std::sin(ph), c = std::cos(ph);
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x[i] * s;
    xc += x[i] * c;
  }
  double det = ss * cc - sc * sc;
  double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  return std::hypot(a, b);
}

// Plays a stereo sine through `eq` for `seconds` and returns the measured
// gain in dB over the second half.
double MeasureGainDb(EQ& eq, double hz, double seconds = 1.0) {
  const double amp = 0.05;
  size_t frames = static_cast<size_t>(kRate * seconds);
  std::vector<float> buf(1024 * 2);
  std::vector<double> kept;
  for (size_t done = 0; done < frames; done += 1024) {
    for (size_t i = 0; i < 1024; ++i) {
      float v =
          static_cast<float>(amp * std::sin(2 * kPi * hz * static_cast<double>(done + i) / kRate));
      buf[2 * i] = buf[2 * i + 1] = v;
    }
    eq.Process(buf);
    for (size_t i = 0; i < 1024; ++i) {
      if (done + i >= frames / 2) kept.push_back(buf[2 * i]);
    }
  }
  return 20 * std::log10(Amplitude(kept, hz, frames / 2) / amp);
}

Params OneBand(int band, float db) {
  Params p;
  p.Enabled = true;
  p.Settings[band] = db;
  return p;
}

// Each band's designed curve has the Cookbook's anchors (the full gain at a
// peaking band's centre, the full gain far inside a shelf and half of it at
// the shelf's corner), and what the filters do to tones matches that curve
// within 0.1 dB.
TEST(EQ, BandResponseAtPlusMinus12) {
  for (int band = 1; band <= 8; ++band) {
    for (float db : {12.0f, -12.0f}) {
      SCOPED_TRACE(::testing::Message() << "band " << band << " at " << db << " dB");
      EQ eq(kRate, 2);
      eq.Set(OneBand(band, db));
      double f0 = EQ::kBandHz[band - 1];
      if (band == 1) {
        EXPECT_NEAR(eq.Response(1), db, 0.05);
        EXPECT_NEAR(eq.Response(f0), db / 2, 1e-6);
        EXPECT_NEAR(eq.Response(20000), 0, 0.01);
      } else if (band == 8) {
        EXPECT_NEAR(eq.Response(23999), db, 0.3);
        EXPECT_NEAR(eq.Response(f0), db / 2, 1e-6);
        EXPECT_NEAR(eq.Response(20), 0, 0.01);
      } else {
        EXPECT_NEAR(eq.Response(f0), db, 1e-6);
        EXPECT_NEAR(eq.Response(f0 / 16), 0, 0.1);
        EXPECT_NEAR(eq.Response(std::min(f0 * 16, 23000.0)), 0, 0.3);
      }
      for (double ratio : {0.25, 0.5, 0.71, 1.0, 1.41, 2.0, 4.0}) {
        double hz = f0 * ratio;
        if (hz > 20000) continue;
        EXPECT_NEAR(MeasureGainDb(eq, hz), eq.Response(hz), 0.1) << hz << " Hz";
      }
    }
  }
}

TEST(EQ, ClampsAndIgnoresNotANumber) {
  EQ eq(kRate, 2);
  Params p;
  p.Enabled = true;
  p.Settings[0] = 20;  // preamp used as +12
  p.Settings[5] = std::numeric_limits<float>::quiet_NaN();
  eq.Set(p);
  for (double hz : {30.0, 1000.0, 15000.0}) EXPECT_NEAR(eq.Response(hz), 12, 1e-9);
  p.Settings[0] = -40;
  eq.Set(p);
  EXPECT_NEAR(eq.Response(1000), -12, 1e-9);
}

TEST(EQ, AutoHeadroomLowersTheFlatGainByThePeak) {
  EQ eq(kRate, 2);
  Params p;
  p.Enabled = true;
  p.AutoHeadroom = true;
  p.Settings[0] = 2;
  for (int i = 1; i <= 8; ++i) p.Settings[i] = 6;
  eq.Set(p);
  double peak = -100;
  for (int i = 0; i <= 4000; ++i)
    peak = std::max(peak, eq.Response(std::exp(i * std::log(23990.0) / 4000)));
  // The summed curve's peak is brought down to the preamp (to the resolution
  // of the 2049-point search).
  EXPECT_NEAR(peak, 2, 0.01);

  // With every band at or below 0 dB nothing is taken away.
  for (int i = 1; i <= 8; ++i) p.Settings[i] = i == 5 ? -6 : 0;
  eq.Set(p);
  EXPECT_NEAR(eq.Response(20), 2, 0.01);
  EXPECT_NEAR(eq.Response(1000), 2 - 6, 1e-6);
}

TEST(EQ, TopBandOffNearNyquist) {
  for (double rate : {17777.0, 16000.0, 11025.0}) {
    EQ eq(rate, 2);
    eq.Set(OneBand(8, 12));
    EXPECT_NEAR(eq.Response(7000), 0, 1e-12) << rate;
  }
  EQ on(17778, 2);
  on.Set(OneBand(8, 12));
  EXPECT_GT(on.Response(8000), 3);
}

// A preamp change reaches its value exactly after 90 blocks of 16 frames,
// rising frame by frame with no step between blocks.
TEST(EQ, GainGlidesLinearlyWithoutSteps) {
  EQ eq(kRate, 1);
  Params p;
  p.Enabled = true;
  p.Settings[0] = 6;
  eq.Set(p);
  std::vector<float> ones(90 * 16 + 64, 1.0f);
  eq.Process(ones);
  double lastStep = 0;
  for (size_t i = 1; i < 90 * 16; ++i) {
    double step = ones[i] - ones[i - 1];
    EXPECT_GT(step, 0) << i;
    if (i > 1) {
      EXPECT_NEAR(step, lastStep, lastStep * 0.02) << i;  // no jump at block edges
    }
    lastStep = step;
  }
  for (size_t i = 90 * 16 - 1; i < ones.size(); ++i) EXPECT_FLOAT_EQ(ones[i], Lin(6));
}

// Changing every band at once while a tone plays: the largest step from one
// sample to the next stays within what the louder of the two steady sounds
// has (a click would be far larger).
TEST(EQ, SettingChangesDoNotClick) {
  const double hz = 1000;
  auto maxStep = [&](EQ& eq, size_t from, size_t frames, std::vector<float>& prev) {
    double worst = 0;
    std::vector<float> buf(256);
    for (size_t done = 0; done < frames; done += 256) {
      for (size_t i = 0; i < 256; ++i) {
        buf[i] = static_cast<float>(
            0.2 * std::sin(2 * kPi * hz * static_cast<double>(from + done + i) / kRate));
      }
      eq.Process(buf);
      for (float v : buf) {
        if (!prev.empty()) worst = std::max(worst, std::abs(static_cast<double>(v) - prev.back()));
        prev.assign(1, v);
      }
    }
    return worst;
  };
  EQ eq(kRate, 1);
  std::vector<float> prev;
  Params a;
  a.Enabled = true;
  for (int i = 1; i <= 8; ++i) a.Settings[i] = i % 2 ? 12 : -12;
  eq.Set(a);
  double steadyA = maxStep(eq, 0, 48000, prev);
  Params b = a;
  for (int i = 1; i <= 8; ++i) b.Settings[i] = -a.Settings[i];
  b.Settings[0] = -6;
  eq.Set(b);
  double during = maxStep(eq, 48000, 4800, prev);
  double steadyB = maxStep(eq, 52800, 48000, prev);
  EXPECT_LE(during, 1.05 * std::max(steadyA, steadyB))
      << "steady " << steadyA << " / " << steadyB << ", during the glide " << during;
}

// Disabled: glides to flat, rings out for 12000 frames (counted from the
// call that finished the glide), then leaves the samples untouched.
TEST(EQ, DisabledRingsOutThenBypasses) {
  EQ eq(kRate, 2);
  eq.Set(OneBand(3, 9));
  std::vector<float> buf(2 * 16 * 90);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(std::sin(i * 0.01));
  eq.Process(buf);
  EXPECT_FALSE(eq.Bypassed());
  eq.Set(Params{});  // not enabled: flat
  std::vector<float> glide(2 * 16 * 90, 0.1f);
  eq.Process(glide);
  std::vector<float> tail(2 * (12000 - 16 * 90 - 1), 0.1f);
  eq.Process(tail);
  EXPECT_FALSE(eq.Bypassed());
  std::vector<float> one(2, 0.1f);
  eq.Process(one);
  EXPECT_TRUE(eq.Bypassed());
  std::vector<float> in = {0.25f, -0.5f, 0.75f, std::numeric_limits<float>::quiet_NaN()};
  std::vector<float> out = in;
  eq.Process(out);
  EXPECT_EQ(std::memcmp(in.data(), out.data(), in.size() * sizeof(float)), 0);
}

TEST(EQ, NonFiniteInputIsSilence) {
  EQ eq(kRate, 2);
  eq.Set(OneBand(2, 12));
  std::vector<float> buf(2 * 4096, 0.0f);
  buf[100] = std::numeric_limits<float>::quiet_NaN();
  buf[101] = std::numeric_limits<float>::infinity();
  buf[3001] = -std::numeric_limits<float>::infinity();
  eq.Process(buf);
  for (float v : buf) EXPECT_EQ(v, 0.0f);
  std::vector<float> tone(2 * 1024);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(i * 0.05));
  eq.Process(tone);
  for (float v : tone) EXPECT_TRUE(std::isfinite(v));
}

TEST(EQ, ClonesShareSettingsAndLeveling) {
  EQ tmpl(kRate, 2);
  std::unique_ptr<EQ> clone = tmpl.Clone();
  tmpl.Set(OneBand(0, 6));
  tmpl.SetLeveling(LevelMode::kAlbum);
  EXPECT_EQ(clone->Leveling(), LevelMode::kAlbum);
  EXPECT_NEAR(clone->Response(500), 6, 1e-9);
  tmpl.SetLeveling(static_cast<LevelMode>(7));
  EXPECT_EQ(clone->Leveling(), LevelMode::kOff);
  // The clone's first block glides from flat to the published target.
  std::vector<float> ones(2 * 16 * 91, 1.0f);
  clone->Process(ones);
  EXPECT_LT(ones[0], 1.01f);
  EXPECT_FLOAT_EQ(ones.back(), Lin(6));
}

// A Set stopped in the middle of its writing (its thread preempted) never
// holds up the audio thread: the block plays with the sound in use, and the
// next block picks the new target up.
TEST(EQ, ProcessNeverWaitsForAWriter) {
  EQ tmpl(kRate, 2);
  tmpl.Set(OneBand(0, 6));
  std::shared_ptr<EQ> clone = tmpl.Clone();
  auto block = std::make_shared<std::vector<float>>(2 * 16 * 91, 1.0f);
  clone->Process(*block);  // glides to +6 dB
  std::atomic<uint64_t>& seq = EQTestPeer::Seq(tmpl);
  seq.fetch_add(1);  // a writer is half-way through
  std::fill(block->begin(), block->end(), 1.0f);
  std::promise<void> done;
  std::future<void> processed = done.get_future();
  std::thread audio([clone, block, done = std::move(done)]() mutable {
    clone->Process(*block);
    done.set_value();
  });
  if (processed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    audio.detach();  // it holds what it uses
    FAIL() << "Process waits for the writer";
  }
  audio.join();
  EXPECT_FLOAT_EQ(block->back(), Lin(6));
  seq.fetch_add(1);  // the writer finished
  tmpl.Set(OneBand(0, 0));
  std::fill(block->begin(), block->end(), 1.0f);
  clone->Process(*block);
  EXPECT_NEAR(block->back(), 1.0f, 1e-4);
}

// A first block after a non-zero ReplayGain starts at the leveling gain at
// once while the preamp still glides in.
TEST(EQ, LevelingGainAppliesAtOnce) {
  EQ tmpl(kRate, 1);
  tmpl.SetLeveling(LevelMode::kTrack);
  Params p;
  p.Enabled = true;
  p.Settings[0] = 6;
  tmpl.Set(p);
  std::unique_ptr<EQ> eq = tmpl.Clone();
  ReplayGain rg{.TrackGainDB = -6};
  eq->SetReplayGain(&rg, false);
  std::vector<float> ones(16 * 90, 1.0f);
  eq->Process(ones);
  EXPECT_NEAR(ones[0], Lin(-6), 0.002);
  EXPECT_FLOAT_EQ(ones.back(), 1.0f);  // -6 + 6
  // Leveling off: the gain glides away; flat again, the equaliser ends in bypass.
  tmpl.SetLeveling(LevelMode::kOff);
  tmpl.Set(Params{});
  std::vector<float> more(16 * 90 + 12000, 1.0f);
  eq->Process(more);
  EXPECT_FLOAT_EQ(more[16 * 90], 1.0f);
  EXPECT_TRUE(eq->Bypassed());
}

TEST(Leveling, GainAndMode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    LevelMode mode;
    ReplayGain rg;
    bool albumOrder;
    double want;
  } cases[] = {
      {LevelMode::kTrack, {30, 0, 0, 0}, false, 24},
      {LevelMode::kTrack, {-30, 0, 0, 0}, false, -24},
      {LevelMode::kTrack, {10, 0.8, 0, 0}, false, -20 * std::log10(0.8)},
      {LevelMode::kTrack, {nan, 0, 0, 0}, false, 0},
      {LevelMode::kTrack, {5, std::numeric_limits<double>::infinity(), 0, 0}, false, 5},
      {LevelMode::kAlbum, {-3, 0.5, 0, 0}, false, -3},  // album values both 0: track values
      {LevelMode::kAlbum, {-3, 0.5, -7, 0.9}, false, -7},
      {LevelMode::kAuto, {-3, 0.5, -7, 0.9}, false, -3},
      {LevelMode::kAuto, {-3, 0.5, -7, 0.9}, true, -7},
      {LevelMode::kOff, {-3, 0.5, -7, 0.9}, true, 0},
      {static_cast<LevelMode>(4), {-3, 0, 0, 0}, true, 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(LevelGainDB(c.mode, &c.rg, c.albumOrder), c.want, 1e-9);
  EXPECT_EQ(LevelGainDB(LevelMode::kTrack, nullptr, false), 0);
  EXPECT_NEAR(LevelGainDB(LevelMode::kTrack, &cases[2].rg, false), 1.94, 0.005);

  EXPECT_EQ(ParseLevelMode("track"), LevelMode::kTrack);
  EXPECT_EQ(ParseLevelMode("album"), LevelMode::kAlbum);
  EXPECT_EQ(ParseLevelMode("auto"), LevelMode::kAuto);
  EXPECT_EQ(ParseLevelMode("Track"), LevelMode::kOff);
  EXPECT_EQ(ParseLevelMode(""), LevelMode::kOff);
}

TEST(FactoryPresets, ManualFirstThenTheFixedPresetsInOrder) {
  const std::vector<Preset>& all = FactoryPresets();
  const std::vector<std::string> names = {"",
                                          "Acoustic",
                                          "Flat",
                                          "Bass Booster",
                                          "Bass Reducer",
                                          "Classical",
                                          "Dance",
                                          "Deep",
                                          "Electronic",
                                          "Hip Hop",
                                          "Jazz",
                                          "Latin",
                                          "Loudness",
                                          "Lounge",
                                          "Piano",
                                          "Pop",
                                          "R&B",
                                          "Rock",
                                          "Small Speakers",
                                          "Spoken Word",
                                          "Treble Booster",
                                          "Treble Reducer",
                                          "Vocal Booster",
                                          "Headphones"};
  ASSERT_EQ(all.size(), names.size());
  EXPECT_EQ(all[0].UID, "manual");
  EXPECT_TRUE(all[0].Editable);
  EXPECT_EQ(all[0].Settings, Settings{});
  for (size_t i = 1; i < all.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(all[i].UID, std::to_string(i - 1));
    EXPECT_EQ(all[i].Name, names[i]);
    EXPECT_FALSE(all[i].Editable);
    EXPECT_EQ(all[i].Settings[0], 0.0f);  // no preamp
    for (float g : all[i].Settings) EXPECT_LE(std::fabs(g), 12.0f);
  }
  EXPECT_EQ(all[1].Settings, (Settings{0, 3, 2.5, 0.5, 1, 1, 2, 2.5, 2}));        // Acoustic
  EXPECT_EQ(all[17].Settings, (Settings{0, 5, 3.5, 1, -1.5, -0.5, 1.5, 3, 4}));   // Rock
  EXPECT_EQ(all[23].Settings, (Settings{0, 3, 2, 0.5, -0.5, -0.5, 1, 1.5, -1}));  // Headphones
}

}  // namespace
}  // namespace sonavel::dsp
