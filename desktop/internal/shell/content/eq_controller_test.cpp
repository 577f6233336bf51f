/*
 * Drives the equalizer controller against a real library database in a temporary directory and a
 * real filter, so a command's effect can be checked in the model, the stored settings and the
 * filter's response. The fixture builds the store, the settings and the controller in the order
 * they depend on each other and loads them before a test starts. A derived fixture does the same
 * without a filter. The last test measures the sound itself, by sending two sine waves through a
 * copy of the filter.
 */
#include "shell/content/eq_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <span>

#include "library/store.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"

namespace sonavel::shell {
namespace {

class EQControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library::Opened opened = library::Open(dir_.Path() / "library.db");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    lib_ = std::shared_ptr<library::Store>(std::move(opened.store));
    store_ = NewLibraryStore(lib_);
    settings_ = std::make_shared<SettingsController>(store_, nullptr, SettingsHooks{});
    settings_->Load();
    eq_ = NewEQController(withFilter_ ? &filter_ : nullptr, settings_, store_, store_,
                          [this] { return current_; });
    eq_->OnUse = [this] { ++uses_; };
    eq_->Load();
  }

  testing::TempDir dir_;
  // Kept beside the wrapped store so that tests can read the database directly, past the
  // controller.
  std::shared_ptr<library::Store> lib_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<SettingsController> settings_;
  // Read once in SetUp, so a derived fixture must change it before it calls the base SetUp.
  bool withFilter_ = true;
  dsp::EQ filter_{48000, 2};
  // The controller's station callback reads this at each call, so assigning it changes the current
  // station; empty means none.
  std::optional<catalog::Station> current_;
  // Declared after the filter and the current station it refers to, so it is destroyed before
  // them.
  std::unique_ptr<EQController> eq_;
  int uses_ = 0;
};

TEST_F(EQControllerTest, BuiltInPresetsAndModel) {
  ui::EQModel m = eq_->Model();
  ASSERT_EQ(m.Presets.size(), 24u);
  EXPECT_EQ(m.Presets[0].UID, "manual");
  EXPECT_EQ(m.Presets[0].Name, "");
  EXPECT_TRUE(m.Presets[0].Editable);
  EXPECT_EQ(m.Presets[3].Name, "Bass Booster");
  EXPECT_EQ(m.Presets[3].Settings, (ui::EQSettings{0, 6, 4.5, 3, 2, -0.5, -0.5, -0.5, -0.5}));
  EXPECT_FALSE(m.Presets[3].Editable);
  for (size_t i = 0; i < m.Presets.size(); ++i) {
    EXPECT_EQ(m.Presets[i].UID, dsp::FactoryPresets()[i].UID) << "no second table";
  }

  eq_->SetEnabled(true);
  eq_->SelectPreset("2");
  m = eq_->Model();
  EXPECT_TRUE(m.State.Enabled);
  EXPECT_EQ(m.State.Current, "2");
  EXPECT_EQ(lib_->Settings()["eq.current"], "2");
  // Switching on and choosing a preset count as one use each.
  EXPECT_EQ(uses_, 2);
  // The filter now answers with the preset's curve, lowered by its highest boost.
  EXPECT_GT(filter_.Response(64), filter_.Response(4000));
}

TEST_F(EQControllerTest, FailuresBecomeFaultsExceptStaleStation) {
  testfakes::Faults faults;
  eq_->SaveAs("   ");
  EXPECT_THAT(faults.Take(), ::testing::ElementsAre("equalizer.saveAs:internal"));
  // A name of spaces alone is refused and adds no preset.
  EXPECT_EQ(eq_->Model().Presets.size(), 24u);

  // A station that is no longer current: the stale-station error, no fault.
  current_ = testfakes::St("st_1", "One");
  eq_->AssignStation("st_2", "7");
  EXPECT_TRUE(faults.Take().empty());
  // Here the station is current, so the refusal comes from the manual curve, which cannot be
  // assigned, and it does count as a fault.
  eq_->AssignStation("st_1", "manual");
  EXPECT_THAT(faults.Take(), ::testing::ElementsAre("equalizer.assign:internal"));
  // Preset 3 is built in, so both edits fail, and their faults arrive in the order of the calls.
  eq_->Rename("3", "Mine");
  eq_->Delete("3");
  EXPECT_THAT(faults.Take(),
              ::testing::ElementsAre("equalizer.rename:internal", "equalizer.delete:internal"));

  // Built-in preset 7 assigned: stored as "eqf:7", automatic mode on.
  eq_->AssignStation("st_1", "7");
  EXPECT_EQ(lib_->StationPreset("st_1"), "eqf:7");
  EXPECT_TRUE(eq_->Model().State.AutoMode);
  eq_->ClearStation("st_1");
  EXPECT_EQ(lib_->StationPreset("st_1"), "");
  EXPECT_TRUE(faults.Take().empty());
}

// SaveAs makes the saved copy current under its own identifier. After the delete the manual curve
// is current with the same nine values.
TEST_F(EQControllerTest, DeletingTheCurrentSavedPresetKeepsItsSound) {
  eq_->SetBand(2, 5);
  eq_->SaveAs("Evening");
  ui::EQModel m = eq_->Model();
  std::string uid = m.State.Current;
  ASSERT_NE(uid, "manual");
  ui::EQSettings sound = m.Settings;
  eq_->Delete(uid);
  m = eq_->Model();
  EXPECT_EQ(m.State.Current, "manual");
  EXPECT_EQ(m.Settings, sound);
}

class EQWithoutFilter : public EQControllerTest {
 protected:
  void SetUp() override {
    withFilter_ = false;
    EQControllerTest::SetUp();
  }
};

TEST_F(EQWithoutFilter, SetBandStillUpdatesModelAndStore) {
  eq_->SetBand(1, 20);
  ui::EQModel m = eq_->Model();
  EXPECT_EQ(m.State.Current, "manual");
  EXPECT_EQ(m.Settings[1], 12) << "limited to ±12 dB";
  // The limited value is what gets stored: band index 1 is the second of nine numbers separated by
  // spaces.
  EXPECT_EQ(lib_->Settings()["eq.manual"], "0 12 0 0 0 0 0 0 0");
}

// The level of one frequency in a stereo block (left channel), in dB.
double levelDB(const std::vector<float>& pcm, double hz, double rate) {
  // Correlates the left channel with a cosine and a sine of the wanted frequency, so the phase of
  // the tone does not matter.
  double re = 0, im = 0;
  size_t n = pcm.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    double ph = 2 * M_PI * hz * double(i) / rate;
    re += pcm[2 * i] * std::cos(ph);
    im += pcm[2 * i] * std::sin(ph);
  }
  // A sine of amplitude A sums to A*n/2 over whole cycles, hence the factor 2/n. An amplitude of
  // 0.25 reads as about -12 dB.
  return 20 * std::log10(2 * std::hypot(re, im) / double(n));
}

// "Bass Booster" chosen through the controller reaches the engine's filter:
// a 64 Hz + 4 kHz signal comes out with 64 Hz raised against 4 kHz by the
// difference of the filter's own response (within 1 dB); off restores the
// balance.
TEST_F(EQControllerTest, BassBoosterShapesTheSignal) {
  constexpr double kRate = 48000;
  auto run = [&] {
    std::unique_ptr<dsp::EQ> eq = filter_.Clone();
    std::vector<float> pcm(size_t(kRate) * 2 * 2);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      double t = double(i) / kRate;
      // Equal amplitudes make the flat difference 0 dB, and the sum stays within 0.5 of full
      // scale.
      float v = float(0.25 * std::sin(2 * M_PI * 64 * t) + 0.25 * std::sin(2 * M_PI * 4000 * t));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    // The first half lets the glide and the filters settle.
    for (size_t at = 0; at < pcm.size(); at += 512) {
      eq->Process(std::span<float>(pcm).subspan(at, std::min<size_t>(512, pcm.size() - at)));
    }
    // The buffer holds 96000 stereo frames, and the tail is the last 48000, one second. Both tones
    // complete whole cycles in it, so neither leaks into the other's level.
    std::vector<float> tail(pcm.begin() + long(pcm.size() / 2), pcm.end());
    return levelDB(tail, 64, kRate) - levelDB(tail, 4000, kRate);
  };
  double flat = run();
  EXPECT_NEAR(flat, 0, 0.5);
  eq_->SetEnabled(true);
  eq_->SelectPreset("2");
  double boosted = run();
  // Taking the difference cancels the overall lowering, which applies to both frequencies alike.
  double want = filter_.Response(64) - filter_.Response(4000);
  // Makes sure there is a boost to measure; a flat curve would otherwise satisfy the next check.
  EXPECT_GT(want, 3);
  EXPECT_NEAR(boosted, want, 1.0);
  eq_->SetEnabled(false);
  EXPECT_NEAR(run(), flat, 0.5);
}

}  // namespace
}  // namespace sonavel::shell
