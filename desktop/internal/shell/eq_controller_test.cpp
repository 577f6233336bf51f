/*
 * Runs the equalizer controller against a real library database in a temporary folder, with no
 * window or player. A test calls the controller and then checks the model it reports, the values
 * left in the library, or the faults it raised. The fixture builds library, store and settings in
 * that order, since the controller is given all of them. The current station is read through a
 * callback, so a test changes it by assigning current_.
 */
#include "shell/eq_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/store.h"
#include "shell/fakes_test.h"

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
    // Hooked up before Load, so a use reported while loading would be counted too.
    eq_->OnUse = [this] { ++uses_; };
    eq_->Load();
  }

  // Members go in reverse order: eq_ is destroyed before filter_ and current_, which it was given
  // by pointer and by callback, and the folder is removed last.
  testing::TempDir dir_;
  std::shared_ptr<library::Store> lib_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<SettingsController> settings_;
  // Read once, in SetUp: a derived fixture has to change it before calling the base SetUp.
  bool withFilter_ = true;
  dsp::EQ filter_{48000, 2};
  std::optional<catalog::Station> current_;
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
  // One use for SetEnabled and one for SelectPreset.
  EXPECT_EQ(uses_, 2);
  // The filter now answers with the preset's curve, lowered by its highest boost.
  EXPECT_GT(filter_.Response(64), filter_.Response(4000));
}

TEST_F(EQControllerTest, FailuresBecomeFaultsExceptStaleStation) {
  testfakes::Faults faults;
  eq_->SaveAs("   ");
  EXPECT_THAT(faults.Take(), ::testing::ElementsAre("equalizer.saveAs:internal"));
  EXPECT_EQ(eq_->Model().Presets.size(), 24u);

  // A station that is no longer current: the stale-station error, no fault.
  current_ = testfakes::St("st_1", "One");
  eq_->AssignStation("st_2", "7");
  EXPECT_TRUE(faults.Take().empty());
  // Here the station is the current one, so the refusal comes from the preset: "manual" cannot be
  // assigned.
  eq_->AssignStation("st_1", "manual");
  EXPECT_THAT(faults.Take(), ::testing::ElementsAre("equalizer.assign:internal"));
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

TEST_F(EQControllerTest, DeletingTheCurrentSavedPresetKeepsItsSound) {
  eq_->SetBand(2, 5);
  eq_->SaveAs("Evening");
  ui::EQModel m = eq_->Model();
  std::string uid = m.State.Current;
  // Were "manual" still current, the checks after Delete would hold without any saved preset
  // having been deleted.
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

// Without a filter the limit still applies: 20 becomes 12 both in the model and in the stored
// text, where band 1 is the second of nine values.
TEST_F(EQWithoutFilter, SetBandStillUpdatesModelAndStore) {
  eq_->SetBand(1, 20);
  ui::EQModel m = eq_->Model();
  EXPECT_EQ(m.State.Current, "manual");
  EXPECT_EQ(m.Settings[1], 12) << "limited to ±12 dB";
  EXPECT_EQ(lib_->Settings()["eq.manual"], "0 12 0 0 0 0 0 0 0");
}

}  // namespace
}  // namespace sonavel::shell
