// The equalizer plugin over a real library store in a temporary folder and
// a real audio equalizer, whose published curve must follow every change.
#include "plugins/equalizer/equalizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "library/store.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::plugins::equalizer {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// These curves hold the preamp at index 0 and the eight bands at 1 to 8, in dB. They are written
// out by hand instead of being looked up in dsp::FactoryPresets(), so a changed gain in factory
// preset 16, 7 or 9 makes the tests below fail.
const dsp::Settings kRock = {0, 5, 3.5, 1, -1.5, -0.5, 1.5, 3, 4};
const dsp::Settings kElectronic = {0, 5, 3.5, 0.5, -1, -0.5, 1.5, 3, 4.5};
const dsp::Settings kJazz = {0, 2, 1, 0.5, 1, -0.5, -1, 1, 2.5};
const dsp::Settings kFlat{};

// The real equalizer, and what reached it.
class EQPort final : public Port {
 public:
  // The rate and channel count must match the comparison equalizer in ExpectHeard, or the two
  // responses could differ for equal settings.
  dsp::EQ eq{48000, 2};
  // Keeps the calls in order: the last entry is what is heard now, and an unchanged size proves
  // that an action published nothing.
  std::vector<dsp::Params> published;
  void Publish(const dsp::Params& p) override {
    published.push_back(p);
    eq.Set(p);
  }
};

// The settings controller's switches: "eqEnabled" off and "eqAuto" on until set.
class MapSwitches final : public Switches {
 public:
  // The transparent std::less<> lets Bool look up a string_view without building a string. Tests
  // also write to this map directly, which flips a switch without the plugin noticing: nothing is
  // published and no use is counted.
  std::map<std::string, bool, std::less<>> values{{"eqEnabled", false}, {"eqAuto", true}};
  bool Bool(std::string_view key) override {
    auto it = values.find(key);
    return it != values.end() && it->second;
  }
  void SetBool(std::string_view key, bool v) override { values[std::string(key)] = v; }
};

// The library store as the plugin's settings store and preset ports.
class Library final : public Store,
                      public PresetLister,
                      public PresetEditor,
                      public StationAssignments {
 public:
  explicit Library(library::Store& s) : s_(s) {}
  // While this holds an error, SetSetting returns it and writes nothing. The preset and assignment
  // calls ignore it and still reach the store.
  base::Error failSettings;
  base::Result<void> SetSetting(std::string_view k, std::string_view v) override {
    if (failSettings) return failSettings;
    return s_.SetSetting(k, v);
  }
  std::map<std::string, std::string> Settings() override { return s_.Settings(); }
  std::vector<library::EQPreset> EQPresets() override { return s_.EQPresets(); }
  base::Result<void> DeleteEQPreset(std::string_view id) override { return s_.DeleteEQPreset(id); }
  base::Result<library::EQPreset> SaveEQPreset(const library::EQPreset& p) override {
    return s_.SaveEQPreset(p);
  }
  base::Result<void> SetStationPreset(std::string_view st, std::string_view ref) override {
    return s_.SetStationPreset(st, ref);
  }
  std::string StationPreset(std::string_view st) override { return s_.StationPreset(st); }

 private:
  library::Store& s_;
};

// Member order matters, because destruction runs in reverse: the plugin goes first, while its
// ports and the variables its callbacks use still exist, and the store goes before the folder that
// holds its database.
struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<library::Store> store;
  std::unique_ptr<Library> lib;
  EQPort port;
  MapSwitches switches;
  std::optional<::sonavel::catalog::Station> current;
  int uses = 0;
  std::vector<std::string> errors;
  std::unique_ptr<Plugin> eq;

  Fixture() {
    library::Opened opened = library::Open(dir / "library.db");
    EXPECT_FALSE(opened.err) << opened.err.Text();
    store = std::move(opened.store);
    lib = std::make_unique<Library>(*store);
    // The callbacks capture this, so a fixture must stay where it was built. Load is not called
    // here; a test that wants the stored state or a first publish calls it itself.
    eq = std::make_unique<Plugin>(Config{
        .Port = &port,
        .Switches = &switches,
        .Store = lib.get(),
        .Presets = lib.get(),
        .Editor = lib.get(),
        .Assign = lib.get(),
        .Factory = dsp::FactoryPresets(),
        .Station = [this] { return current; },
        .OnUse = [this] { ++uses; },
        .OnError = [this](const base::Error& e) { errors.push_back(e.Text()); },
    });
  }
  // Sets the station before notifying, since the plugin fetches it through the Station callback
  // rather than receiving it as an argument. The genre is copied, not moved, because the name is
  // built from it too: "news" plays as "Radio news".
  void Play(std::string id, std::string genre, std::vector<std::string> categories = {}) {
    current = ::sonavel::catalog::Station{.ID = std::move(id),
                                          .Name = "Radio " + genre,
                                          .Genre = genre,
                                          .Categories = std::move(categories)};
    eq->StationChanged();
  }
  // Reads the store behind the plugin's back, so it shows what was really written; nullopt means
  // the key was never set.
  std::optional<std::string> Stored(const char* key) { return store->Setting(key); }

  // The audio equalizer's curve equals the one these parameters make.
  void ExpectHeard(const dsp::Settings& s, bool enabled) {
    dsp::EQ want(48000, 2);
    // Expected responses come from a second equalizer given the same parameters, so the test needs
    // no filter formulas of its own. AutoHeadroom is fixed at true because the plugin is expected
    // to publish it that way whatever the switches say.
    want.Set({.Settings = s, .Enabled = enabled, .AutoHeadroom = true});
    for (double hz : {40.0, 64.0, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 12000.0}) {
      EXPECT_NEAR(port.eq.Response(hz), want.Response(hz), 1e-9) << hz << " Hz";
    }
    // Guards the back() calls below, which are undefined on an empty vector. A failed ASSERT
    // leaves this helper but not the test that called it.
    ASSERT_FALSE(port.published.empty());
    EXPECT_EQ(port.published.back().Settings, s);
    EXPECT_EQ(port.published.back().Enabled, enabled);
    EXPECT_TRUE(port.published.back().AutoHeadroom);
  }
};

TEST(EqualizerSettingsTest, ParseAndFormat) {
  struct Case {
    const char* text;
    std::optional<dsp::Settings> want;
  };
  // The rows cover mixed white space, clamping (20 becomes 12, -15 becomes -12), a leading plus
  // sign, eight and ten fields, and text after a number. 1e40 is rejected, not clamped, because it
  // does not fit a 32-bit float.
  const Case cases[] = {
      {"0 3 2.5 0.5 1 1 2 2.5 2", dsp::Settings{0, 3, 2.5, 0.5, 1, 1, 2, 2.5, 2}},
      {"  0\t3\n2.5  0.5 1 1 2 2.5 2 ", dsp::Settings{0, 3, 2.5, 0.5, 1, 1, 2, 2.5, 2}},
      {"20 -15 0 0 0 0 0 0 +1", dsp::Settings{12, -12, 0, 0, 0, 0, 0, 0, 1}},
      {"0 3 2.5 0.5 1 1 2 2.5", std::nullopt},
      {"0 3 2.5 0.5 1 1 2 2.5 2 0", std::nullopt},
      {"NaN 3 2.5 0.5 1 1 2 2.5 2", std::nullopt},
      {"0 3 2.5 0.5 1 1 2 2.5 inf", std::nullopt},
      {"0 3 2.5 0.5 1e40 1 2 2.5 2", std::nullopt},
      {"0 3 2.5 0.5 1 1 2 2.5 x", std::nullopt},
      {"0 3 2.5 0.5 1 1 2 2.5 2dB", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSettings(c.text), c.want) << c.text;

  EXPECT_EQ(formatSettings({0, 3, 2.5, 0.5, 1, 1, 2, 2.5, 2}), "0 3 2.5 0.5 1 1 2 2.5 2");
  // Rounding to two decimals happens before trailing zeros are cut: 11.999 gives "12", 0.001 gives
  // "0". 1.125 is exact in binary, so it is a true tie and goes to the even digit, "1.12".
  EXPECT_EQ(formatSettings({12, -12, 0.25f, -0.5, 10, 1.125f, 0.001f, 11.999f, 0.1f}),
            "12 -12 0.25 -0.5 10 1.12 0 12 0.1");
  // Storing a curve is lossy beyond two decimals: 0.333 is written as "0.33" and comes back as
  // 0.33f.
  dsp::Settings odd{0.333f, -7.77f, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(parseSettings(formatSettings(odd))->at(0), 0.33f);
}

TEST(EqualizerTest, Descriptor) {
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.equalizer");
  EXPECT_EQ(d.Version, "1.0.0");
  EXPECT_TRUE(d.Active);
  EXPECT_TRUE(d.Data.empty() && d.Commands.empty() && d.Windows.empty());
  ASSERT_EQ(d.Widgets.size(), 3u);
  EXPECT_EQ(d.Widgets[0].ID, "sonavel.equalizer.curve");
  EXPECT_EQ(d.Widgets[1].ID, "sonavel.equalizer.sliders");
  EXPECT_EQ(d.Widgets[2].ID, "sonavel.equalizer.presets");
}

TEST(EqualizerTest, SelectAndMoveBands) {
  Fixture f;
  f.switches.values["eqAuto"] = false;
  f.eq->Load();
  f.ExpectHeard(kFlat, false);

  // An unknown UID must leave no trace: no stored setting and no OnUse call.
  f.eq->SelectPreset("no-such");
  EXPECT_FALSE(f.Stored("eq.current"));
  EXPECT_EQ(f.uses, 0);

  f.eq->SetEnabled(true);
  f.eq->SelectPreset("16");
  EXPECT_EQ(f.Stored("eq.current"), "16");
  f.ExpectHeard(kRock, true);

  // A move starts from the preset in force.
  f.switches.values["eqAuto"] = true;
  // Rock already has 5 dB at index 1, so the sound stays the same while its owner changes: the
  // whole curve is copied to "manual", and automatic mode, switched back on just above, goes off.
  f.eq->SetBand(1, 5);
  EXPECT_EQ(f.Stored("eq.manual"), "0 5 3.5 1 -1.5 -0.5 1.5 3 4");
  EXPECT_EQ(f.Stored("eq.current"), "manual");
  EXPECT_FALSE(f.switches.Bool("eqAuto"));
  f.ExpectHeard(kRock, true);

  // The gain is clamped before it is stored, so 20 is written as 12.
  f.eq->SetBand(0, 20);
  EXPECT_EQ(f.Stored("eq.manual"), "12 5 3.5 1 -1.5 -0.5 1.5 3 4");
  dsp::Settings boosted = kRock;
  boosted[0] = 12;
  f.ExpectHeard(boosted, true);

  size_t before = f.port.published.size();
  // 9 and -1 lie just outside the valid range of 0 to 8.
  f.eq->SetBand(9, 3);
  f.eq->SetBand(-1, 3);
  EXPECT_EQ(f.port.published.size(), before);
  EXPECT_EQ(f.Stored("eq.manual"), "12 5 3.5 1 -1.5 -0.5 1.5 3 4");

  f.eq->SelectPreset("manual");
  EXPECT_EQ(f.Stored("eq.current"), "manual");
  // The five uses are SetEnabled, SelectPreset("16"), the two valid SetBand calls and
  // SelectPreset("manual"). Load, the unknown preset and the two bad indexes do not count.
  EXPECT_EQ(f.uses, 5);

  // Load restores the stored state into a new plugin; invalid values are ignored.
  Plugin again({.Port = &f.port,
                .Switches = &f.switches,
                .Store = f.lib.get(),
                .Presets = f.lib.get(),
                .Factory = dsp::FactoryPresets()});
  // Both plugins publish to the same port, so ExpectHeard sees whichever published last, here the
  // new one.
  again.Load();
  f.ExpectHeard(boosted, true);
  ASSERT_THAT(f.store->SetSetting("eq.manual", "1 2 3"), IsOk());
  ASSERT_THAT(f.store->SetSetting("eq.current", "gone"), IsOk());
  // Three numbers are no curve and "gone" is no preset, so this second Load keeps the values that
  // the first one read.
  again.Load();
  f.ExpectHeard(boosted, true);
}

TEST(EqualizerTest, GenrePresetsInAutomaticMode) {
  Fixture f;
  f.eq->SetEnabled(true);
  struct Case {
    const char* genre;
    std::vector<std::string> categories;
    const char* want;  // station's genre preset, "" for none
  };
  // The suggestions are checked without playing anything. "jazz rock" matches both 9 and 16, and 9
  // wins; "other" matches nothing itself, so the categories decide.
  const Case cases[] = {
      {"Drum & Bass", {}, ""},  // aliases are not joined for stations
      {"Synth-Pop", {}, "7"},
      {"jazz rock", {}, "9"},  // a tie: the earlier row
      {"other", {"Rock", "Indie"}, "16"},
      {"Hip Hop", {}, ""},
      {"hip-hop", {}, "8"},
      {"Talk; News/Weather", {}, "18"},
      {"psychadelic", {}, "16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.genre);
    ::sonavel::catalog::Station st{.ID = "st_1a", .Genre = c.genre, .Categories = c.categories};
    EXPECT_EQ(f.eq->GenrePreset(st), c.want);
  }
  EXPECT_EQ(f.eq->GenrePresetForGenre("Drum & Bass"), "7");
  EXPECT_EQ(f.eq->GenrePresetForGenre("drum n bass"), "7");
  EXPECT_EQ(f.eq->GenrePresetForGenre("DnB"), "7");
  EXPECT_EQ(f.eq->GenrePresetForGenre("Hip Hop"), "8");
  // Without "&" or "n" between the words this is not taken as a spelling of drum-and-bass.
  EXPECT_EQ(f.eq->GenrePresetForGenre("drum bass"), "");

  // What plays decides the sound.
  f.Play("st_1a", "Synth-Pop");
  f.ExpectHeard(kElectronic, true);
  EXPECT_EQ(f.eq->Model().State.Current, "7");
  // No genre preset fits this station, so the plugin falls back to the user's current preset. The
  // same text as a local file's genre does give 7, because spellings are joined there.
  f.Play("st_1b", "Drum & Bass");
  f.ExpectHeard(kFlat, true);  // the current preset, manual
  f.eq->SetPlayingGenre("Drum & Bass");
  f.ExpectHeard(kElectronic, true);
  f.eq->ClearPlayingGenre();
  f.ExpectHeard(kFlat, true);
  f.Play("st_1c", "jazz rock");
  f.ExpectHeard(kJazz, true);
  EXPECT_EQ(f.eq->Model().State.Current, "9");
}

TEST(EqualizerTest, StationAssignments) {
  Fixture f;
  f.eq->SetEnabled(true);
  f.Play("st_1a", "news");
  // Written straight to the store, so the plugin learns of it only at the next StationChanged. The
  // assignment then wins over the preset that the genre "news" would suggest.
  ASSERT_THAT(f.store->SetStationPreset("st_1a", "eqf:16"), IsOk());
  f.eq->StationChanged();
  f.ExpectHeard(kRock, true);
  equalizer::Model m = f.eq->Model();
  EXPECT_EQ(m.State.Current, "16");
  EXPECT_EQ(m.StationID, "st_1a");
  EXPECT_EQ(m.Station, "Radio news");
  EXPECT_EQ(m.StationPreset, "16");

  // With automatic mode off the assignment stays stored but is not applied.
  f.eq->SetAuto(false);
  f.ExpectHeard(kFlat, true);
  EXPECT_EQ(f.eq->Model().State.Current, "manual");

  // A station that is no longer current stores nothing.
  EXPECT_THAT(f.eq->AssignStation("st_other", "7"), ErrorHasText("equalizer: stale station"));
  // An empty ID counts as stale too.
  EXPECT_THAT(f.eq->AssignStation("", "7"), ErrorIs(ErrStaleStation));
  EXPECT_THAT(f.eq->AssignStation("st_1a", "manual"), ErrorHasText("equalizer: invalid argument"));
  EXPECT_THAT(f.eq->AssignStation("st_1a", "nope"), ErrorIs(ErrInvalidArgument));
  EXPECT_EQ(f.store->StationPreset("st_1a"), "eqf:16");

  ASSERT_THAT(f.eq->AssignStation("st_1a", "7"), IsOk());
  EXPECT_EQ(f.store->StationPreset("st_1a"), "eqf:7");
  // AssignStation has switched automatic mode back on after SetAuto(false) above; otherwise the
  // new assignment would not be heard.
  EXPECT_TRUE(f.switches.Bool("eqAuto"));
  f.ExpectHeard(kElectronic, true);

  auto saved = f.eq->SaveAs("Mine");
  ASSERT_THAT(saved, IsOk());
  ASSERT_THAT(f.eq->AssignStation("st_1a", *saved), IsOk());
  // A custom preset's UID is stored bare, without the "eqf:" that marks a factory preset.
  EXPECT_EQ(f.store->StationPreset("st_1a"), *saved);

  ASSERT_THAT(f.eq->ClearStation("st_1a"), IsOk());
  EXPECT_EQ(f.store->StationPreset("st_1a"), "");
  EXPECT_TRUE(f.switches.Bool("eqAuto"));  // left as it was
  EXPECT_THAT(f.eq->ClearStation("st_2"), ErrorIs(ErrStaleStation));

  // While a local file plays there is no station.
  f.eq->SetPlayingGenre("rock");
  EXPECT_THAT(f.eq->AssignStation("st_1a", "7"), ErrorIs(ErrStaleStation));
}

TEST(EqualizerTest, CustomPresets) {
  Fixture f;
  f.switches.values["eqAuto"] = false;
  f.eq->SetEnabled(true);
  f.eq->SelectPreset("16");
  auto uid = f.eq->SaveAs("  Evening  ");
  ASSERT_THAT(uid, IsOk());
  EXPECT_TRUE(uid->starts_with("eq_"));
  EXPECT_EQ(f.Stored("eq.current"), *uid);
  std::vector<library::EQPreset> presets = f.store->EQPresets();
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].Name, "Evening");
  // GainsDB starts at the first band, so its index 0 is kRock[1], not the preamp.
  EXPECT_EQ(presets[0].GainsDB[0], 5);
  f.ExpectHeard(kRock, true);

  // Names.
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit of 200 applies after trimming, so the second row passes with 202 characters.
  // A lone \x80 is not valid UTF-8, and U+0085 is a control character, as is the tab inside
  // "a\tb".
  const Case names[] = {
      {std::string(200, 'a'), true},
      {" " + std::string(200, 'b') + "\t", true},
      {std::string(201, 'c'), false},
      {"a\tb", false},
      {"   ", false},
      {"bad\x80", false},
      {"x\u0085y", false},
      {"Вечер", true},
  };
  for (const Case& c : names) {
    EXPECT_EQ(f.eq->Rename(*uid, c.name).has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_THAT(f.eq->Rename(*uid, c.name), ErrorIs(ErrInvalidArgument));
    }
  }
  // The rejected names changed nothing, so the last accepted one remains.
  EXPECT_EQ(f.store->EQPresets()[0].Name, "Вечер");

  // The name is invalid as well, but the read-only check comes first.
  EXPECT_THAT(f.eq->Rename("16", ""), ErrorHasText("equalizer: preset is read-only"));
  EXPECT_THAT(f.eq->Rename("manual", "x"), ErrorIs(ErrReadOnly));
  EXPECT_THAT(f.eq->Rename("eq_unknown1", "Fine"), ErrorHasText("equalizer: invalid argument"));
  EXPECT_THAT(f.eq->Delete("3"), ErrorHasText("equalizer: preset is read-only"));
  EXPECT_THAT(f.eq->Delete("manual"), ErrorIs(ErrReadOnly));
  EXPECT_THAT(f.eq->Delete("eq_unknown1"), ErrorIs(ErrInvalidArgument));

  // Deleting the current preset keeps its sound as the manual curve.
  ASSERT_THAT(f.eq->Delete(*uid), IsOk());
  EXPECT_TRUE(f.store->EQPresets().empty());
  EXPECT_EQ(f.Stored("eq.current"), "manual");
  EXPECT_EQ(f.Stored("eq.manual"), formatSettings(kRock));
  f.ExpectHeard(kRock, true);
  EXPECT_EQ(f.eq->Model().State.Current, "manual");

  // The library's own refusals pass unchanged.
  f.eq->SetBand(0, 0);
  EXPECT_THAT(f.eq->SaveAs(std::string(3, 'x')), IsOk());
}

TEST(EqualizerTest, ModelListsPresetsAndTheManualCurve) {
  Fixture f;
  f.switches.values["eqAuto"] = false;
  f.eq->SetBand(2, 4.5f);
  ASSERT_THAT(f.eq->SaveAs("Custom"), IsOk());
  f.eq->SelectPreset("0");
  // Set in the map, so nothing is published until Play below. The genre "rock" then puts 16 in
  // force, although "0" is the preset the user selected.
  f.switches.values["eqAuto"] = true;
  f.Play("st_1a", "rock");
  equalizer::Model m = f.eq->Model();
  EXPECT_EQ(m.State.Current, "16");  // the preset in force
  EXPECT_TRUE(m.State.AutoMode);
  EXPECT_FALSE(m.State.Enabled);
  EXPECT_EQ(m.Settings, kRock);
  // 24 factory entries, "manual" among them, come first, and the one custom preset follows at
  // index 24.
  ASSERT_EQ(m.Presets.size(), 25u);
  EXPECT_EQ(m.Presets[0].UID, "manual");
  EXPECT_EQ(m.Presets[0].Name, "");
  EXPECT_TRUE(m.Presets[0].Editable);
  // The first entry carries the user's own curve even while another preset is in force.
  EXPECT_EQ(m.Presets[0].Settings, (dsp::Settings{0, 0, 4.5, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.Presets[1].Name, "Acoustic");
  EXPECT_EQ(m.Presets[24].Name, "Custom");
  EXPECT_TRUE(m.Presets[24].Editable);
  // A preset suggested by genre is not an assignment.
  EXPECT_EQ(m.StationPreset, "");
}

TEST(EqualizerTest, StoppedPublishesNothingButStillStores) {
  Fixture f;
  f.switches.values["eqAuto"] = false;
  pluginhost::Lifecycle hooks = f.eq->Lifecycle();
  f.eq->SetEnabled(true);
  f.ExpectHeard(kFlat, true);
  ASSERT_THAT(hooks.Stop(base::Context::Background()), IsOk());
  size_t before = f.port.published.size();
  f.eq->SelectPreset("16");
  // Starts from Rock although the stopped plugin never published it: state and storage go on as
  // usual, and Start then publishes the result at once.
  f.eq->SetBand(8, 1);
  EXPECT_EQ(f.port.published.size(), before);
  EXPECT_EQ(f.Stored("eq.current"), "manual");
  ASSERT_THAT(hooks.Start(base::Context::Background()), IsOk());
  dsp::Settings moved = kRock;
  moved[8] = 1;
  f.ExpectHeard(moved, true);
}

TEST(EqualizerTest, FailedSettingsWritesAreReported) {
  Fixture f;
  f.switches.values["eqAuto"] = false;
  f.lib->failSettings = base::Error::New("library: read-only mode");
  f.eq->SetBand(1, 3);
  // SetBand writes "eq.manual" and "eq.current"; the second write is tried even though the first
  // failed, hence two reports.
  EXPECT_THAT(f.errors, ElementsAre("library: read-only mode", "library: read-only mode"));
  EXPECT_EQ(f.eq->Model().Settings[1], 3);  // the change stands in memory

  // Without the library's editor and assignments.
  Plugin bare({.Factory = dsp::FactoryPresets()});
  EXPECT_THAT(bare.SaveAs("x"), ErrorIs(ErrStoreUnavailable));
  // No station is current here either, but the absent port is reported before the stale station.
  EXPECT_THAT(bare.AssignStation("st_1", "7"), ErrorIs(ErrStoreUnavailable));
  EXPECT_THAT(bare.ClearStation("st_1"), ErrorIs(ErrStoreUnavailable));
  bare.SetBand(1, 2);
  EXPECT_EQ(bare.Model().Settings[1], 2);
}

}  // namespace
}  // namespace sonavel::plugins::equalizer
