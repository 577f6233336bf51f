// The equalizer window on the headless harness with recording commands
// over scripted models.
#include "ui/equalizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Logs each command as one line of text, so a test can compare both the calls and their order. It
// never writes back to the model: a value sent by a slider doesn't become the next frame's value
// unless the test sets it.
struct recorder : EQCommands {
  std::vector<std::string> calls;
  void AssignStation(const std::string& st, const std::string& uid) override {
    calls.push_back("AssignStation " + st + " " + uid);
  }
  void ClearStation(const std::string& st) override { calls.push_back("ClearStation " + st); }
  void Delete(const std::string& uid) override { calls.push_back("Delete " + uid); }
  void Rename(const std::string& uid, const std::string& n) override {
    calls.push_back("Rename " + uid + " [" + n + "]");
  }
  void SaveAs(const std::string& n) override { calls.push_back("SaveAs [" + n + "]"); }
  void SelectPreset(const std::string& uid) override { calls.push_back("SelectPreset " + uid); }
  void SetAuto(bool on) override { calls.push_back(on ? "SetAuto 1" : "SetAuto 0"); }
  void SetBand(int i, float dB) override { calls.push_back(fmt::format("SetBand {} {:g}", i, dB)); }
  void SetEnabled(bool on) override { calls.push_back(on ? "SetEnabled 1" : "SetEnabled 0"); }
  // Returns the log and empties it, so that each check sees just the calls made since the last
  // one.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A built-in preset is current, so Rename and Delete are absent until a test switches to u1. The
// two user presets share the name Mine on purpose, to exercise the pickers' handling of equal
// labels.
EQModel rockModel() {
  EQModel m;
  m.State = {.Current = "rock", .Enabled = true, .AutoMode = false};
  m.Settings = {-2, 5, 4, 2, 0, -1, 1, 3, 4.5f};
  m.Presets = {{"manual", "", false, {}},
               {"flat", "Flat", false, {}},
               {"rock", "Rock", false, {}},
               {"u1", "Mine", true, {}},
               {"u2", "Mine", true, {}}};
  m.Station = "Radio One";
  m.StationID = "s1";
  return m;
}

// The view holds a pointer to r and a lambda that captures this, so a fixture must stay where it
// was constructed. The lambda returns m afresh on each call: a test edits f.m and builds again to
// see the change.
struct fixture {
  recorder r;
  EQModel m = rockModel();
  Equalizer eq{[this] { return m; }, &r};
  testkit::Harness x;
  explicit fixture(testkit::Options o = {.size = {540, 384}}) : x(o) {}
  void build() {
    x.Build([this](framework::ui::Ctx& c) { eq.View(c); });
  }
};

// Covers both sides of the 1000 Hz switch of units, the three signs of a gain, and units that come
// from the language's texts.
TEST(EqualizerTextTest, Table) {
  const xstrs& en = stringsFor("en").x();
  const xstrs& ru = stringsFor("ru").x();
  EXPECT_EQ(bandLabel(en, 0), "Preamp");
  EXPECT_EQ(bandLabel(en, 1), "64 Hz");
  EXPECT_EQ(bandLabel(en, 5), "1 kHz");
  EXPECT_EQ(bandLabel(en, 8), "8 kHz");
  EXPECT_EQ(bandLabel(ru, 2), "125 Гц");
  EXPECT_EQ(bandShort(en, 4), "500");
  EXPECT_EQ(bandShort(ru, 6), "2K");
  EXPECT_EQ(dbText(3.5), "+3.5");
  EXPECT_EQ(dbText(-2), "\u22122.0");
  EXPECT_EQ(dbText(0), "0.0");
  EXPECT_EQ(axisText(en, 12), "+12 dB");
  EXPECT_EQ(axisText(en, 0), "0 dB");
  EXPECT_EQ(axisText(en, -12), "\u221212 dB");
  EXPECT_EQ(axisText(ru, -12), "\u221212 дБ");
}

TEST(EqualizerTest, GeometryAndAccessibleNames) {
  fixture f;
  ASSERT_TRUE(f.x.Ready()) << f.x.Error().Text();
  f.build();
  framework::Rect area = f.x.Find("eqarea").Bounds();
  EXPECT_EQ(area.w, 494);
  framework::Rect s1 = f.x.Find("eqs1").Bounds();
  EXPECT_EQ(s1.w, 24);
  EXPECT_EQ(s1.h, 166);
  // The preamp's column is wider than a band's; together with the axis and the gap they add up to
  // the 494 checked above.
  EXPECT_EQ(f.x.Find("eqband0").Bounds().w, 54);
  EXPECT_EQ(f.x.Find("eqband1").Bounds().w, 46);
  EXPECT_EQ(f.x.Find("eqs0").Label(), "Preamp");
  EXPECT_EQ(f.x.Find("eqs0").Description(), "\u22122.0 dB");
  std::vector<std::string> names;
  for (int i = 1; i <= 8; ++i) names.push_back(f.x.Find(fmt::format("eqs{}", i)).Label());
  EXPECT_THAT(names, ElementsAre("64 Hz", "125 Hz", "250 Hz", "500 Hz", "1 kHz", "2 kHz", "4 kHz",
                                 "8 kHz"));
  EXPECT_EQ(f.x.Find("eqpreset").Label(), "Preset: Rock");
  EXPECT_EQ(f.x.Find("eqstationpreset").Label(), "Station preset: Use genre preset");
  EXPECT_EQ(f.x.Find("eqdb0").Exists(), true);
  // Built-in current: no Rename or Delete.
  EXPECT_FALSE(f.x.Find("eqrename").Exists());
  EXPECT_FALSE(f.x.Find("eqdelete").Exists());
  // Manual is refused by its UID as well as by its Editable flag, which is false here too.
  f.m.State.Current = "manual";
  f.build();
  EXPECT_FALSE(f.x.Find("eqrename").Exists());
  EXPECT_EQ(f.x.Find("eqpreset").Label(), "Preset: Manual");
  // No preset has this UID, so the picker has no selection and nothing follows the colon in its
  // label.
  f.m.State.Current = "gone";
  f.build();
  EXPECT_EQ(f.x.Find("eqpreset").Label(), "Preset: ");
  f.m.State.Current = "u1";
  f.build();
  EXPECT_TRUE(f.x.Find("eqrename").Exists());
  EXPECT_TRUE(f.x.Find("eqdelete").Exists());
  // Station rows.
  f.m.StationID = "";
  // The station still has a name but no ID: the row stays and only its picker goes.
  f.build();
  EXPECT_TRUE(f.x.Find("eqstation").Exists());
  EXPECT_FALSE(f.x.Find("eqstationpreset").Exists());
  f.m.Station = "";
  f.build();
  EXPECT_FALSE(f.x.Find("eqstation").Exists());
}

TEST(EqualizerTest, SlidersDragPageKeysAndDoubleClick) {
  fixture f;
  f.build();
  // The distance is chosen for a round result: 25 of 150 px is a sixth of the 24 dB span, so 4 dB.
  f.x.Drag("eqs1", {0, -25});
  std::vector<std::string> calls = f.r.take();
  ASSERT_FALSE(calls.empty());
  // Every value sent lies on the 0.5 dB grid; the press lands on the
  // centre (0 dB) and 25 px up is +4 (150 px span 24 dB).
  for (const std::string& c : calls) {
    float v = std::stof(c.substr(std::string("SetBand 1 ").size()));
    // Doubling a multiple of 0.5 gives a whole number, which rounding leaves unchanged.
    EXPECT_EQ(v * 2, std::round(v * 2)) << c;
    EXPECT_TRUE(c.starts_with("SetBand 1 ")) << c;
  }
  EXPECT_EQ(calls.back(), "SetBand 1 4");

  struct row {
    float at;
    int32_t key;
    std::string sent;
  };
  // The first two rows overshoot, 13.5 and −14, and are clamped. The third starts at the limit and
  // still sends a command, as a page key isn't compared with the old value. The last uses the
  // slider's own step of 0.5.
  const row rCases[] = {{10.5f, framework::ui::key::PageUp, "SetBand 2 12"},
                        {-11, framework::ui::key::PageDown, "SetBand 2 -12"},
                        {12, framework::ui::key::PageUp, "SetBand 2 12"},
                        {0, framework::ui::key::PageDown, "SetBand 2 -3"},
                        {0, framework::ui::key::Up, "SetBand 2 0.5"}};
  for (const row& r : rCases) {
    f.m.Settings[2] = r.at;
    f.x.Click("eqs2");
    // The click is there to focus the slider but may send a value of its own, so the log is
    // emptied before the key. The page keys still start from r.at, because the recorder left the
    // model alone.
    f.r.take();
    f.x.PressKey(r.key);
    EXPECT_THAT(f.r.take(), ElementsAre(r.sent)) << r.at;
  }
  f.x.DoubleClick("eqs0");
  calls = f.r.take();
  ASSERT_FALSE(calls.empty());
  // Just the last call is checked, since the presses that make up the double click may send values
  // before the reset.
  EXPECT_EQ(calls.back(), "SetBand 0 0");

  // Off: the sliders still send.
  f.m.State.Enabled = false;
  f.build();
  f.x.Click("eqs3");
  f.r.take();
  f.x.PressKey(framework::ui::key::Down);
  // Band 3 stands at 2 in the model, and one step down gives 1.5.
  EXPECT_THAT(f.r.take(), ElementsAre("SetBand 3 1.5"));
}

TEST(EqualizerTest, PickersWithTwoPresetsOfOneName) {
  fixture f;
  f.build();
  // Opens a picker and clicks the nth item, counted from 0, among those with the given label. The
  // counter moves only on a matching label, because && skips it otherwise. Finding none fails the
  // test rather than passing silently.
  auto pick = [&](std::string_view picker, std::string_view label, int nth) {
    f.x.Click(picker);
    int seen = 0;
    for (const testkit::Element& e : f.x.ByRole(framework::ui::Role::RadioMenuItem))
      if (e.Label() == label && seen++ == nth) return f.x.Click(e.Key());
    ADD_FAILURE() << "no item " << label;
  };
  pick("eqpreset", "Mine", 0);
  // One pick sends a command for both presets named Mine, in list order, so u2 would end current.
  EXPECT_THAT(f.r.take(), ElementsAre("SelectPreset u1", "SelectPreset u2"));
  pick("eqstationpreset", "Mine", 1);
  // The second Mine was clicked, yet u1 is assigned: the station picker goes by the first option
  // with that label.
  EXPECT_THAT(f.r.take(), ElementsAre("AssignStation s1 u1"));
  f.m.StationPreset = "flat";
  f.build();
  EXPECT_EQ(f.x.Find("eqstationpreset").Label(), "Station preset: Flat");
  pick("eqstationpreset", "Use genre preset", 0);
  EXPECT_THAT(f.r.take(), ElementsAre("ClearStation s1"));
  f.x.Click("eqon");
  EXPECT_THAT(f.r.take(), ElementsAre("SetEnabled 0"));
  f.x.Click("eqauto");
  EXPECT_THAT(f.r.take(), ElementsAre("SetAuto 1"));
}

TEST(EqualizerTest, EditRow) {
  fixture f;
  f.m.State.Current = "u1";
  f.build();
  f.x.Click("eqsaveas");
  f.x.Click("eqrename");
  // With an empty name both buttons are drawn but their clicks are dropped.
  EXPECT_THAT(f.r.take(), IsEmpty());
  f.x.Click("eqname");
  f.x.Type("   ");
  f.x.Click("eqsaveas");
  // Spaces aren't trimmed, and they are enough to enable the button.
  EXPECT_THAT(f.r.take(), ElementsAre("SaveAs [   ]"));
  EXPECT_EQ(f.eq.name, "");
  f.x.Click("eqname");
  f.x.Type("Evening");
  f.x.Click("eqrename");
  EXPECT_THAT(f.r.take(), ElementsAre("Rename u1 [Evening]"));
  EXPECT_EQ(f.eq.name, "");
  f.x.Click("eqname");
  f.x.Type("Kept");
  f.x.Click("eqdelete");
  EXPECT_THAT(f.r.take(), ElementsAre("Delete u1"));
  // Delete works on the current preset alone, so a name being typed outlives it.
  EXPECT_EQ(f.eq.name, "Kept");
}

TEST(EqualizerTest, TabWalksEveryControl) {
  fixture f;
  // An editable current preset is needed for Rename and Delete to be in the tab order at all.
  f.m.State.Current = "u1";
  f.eq.name = "x";
  f.build();
  std::vector<std::string> seen;
  // With this model the window has 17 controls, nine of them sliders, so 20 presses leave a few to
  // spare.
  for (int i = 0; i < 20; ++i) {
    f.x.PressKey(framework::ui::key::Tab);
    seen.push_back(f.x.Focused());
  }
  for (std::string k : {"eqon", "eqpreset", "eqauto", "eqs0", "eqs1", "eqs8", "eqstationpreset",
                        "eqname", "eqsaveas", "eqrename", "eqdelete"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), k), seen.end()) << k;
}

TEST(EqualizerGoldenTest, OnAndOff) {
  struct state {
    std::string name;
    bool on, dark;
    std::string lang;
    float scale;
  };
  const state stCases1[] = {{"rock-light-en-1", true, false, "en", 1},
                            {"off-light-en-1", false, false, "en", 1},
                            {"rock-dark-ru-1", true, true, "ru", 1},
                            {"off-dark-ru-1", false, true, "ru", 1},
                            {"rock-light-en-2", true, false, "en", 2}};
  for (const state& st : stCases1) {
    SCOPED_TRACE(st.name);
    // The window grows with the text scale, so the enlarged text has the same relative room.
    fixture f(testkit::Options{.size = {540.f * st.scale, 384.f * st.scale}});
    f.x.SetLanguage(st.lang);
    f.x.SetTheme(st.dark ? framework::ui::Theme::Dark() : framework::ui::Theme::Light());
    f.x.SetPrefs({.textScale = st.scale, .dark = st.dark});
    f.m.State.Enabled = st.on;
    f.build();
    // The grid lines of the slider area, by key: y = 8 + (1 − (dB + 12)/24) × 150.
    framework::Rect area = f.x.Find("eqarea").Bounds();
    framework::image::Bitmap b = f.x.Render();
    // 60 px from the left is past the 54 px axis and short of the preamp's slider, which spans 69
    // to 93, so only the grid shows there. 83 is the 0 dB line, while 90 falls between it and the
    // −6 dB line at 120.5. The same offsets hold at scale 2, because gainY ignores the text scale.
    Color zero = b.Pixel(int(area.x + 60), int(area.y + 83));
    Color between = b.Pixel(int(area.x + 60), int(area.y + 90));
    EXPECT_NE(zero, between);
    EXPECT_TRUE(testkit::MatchesGolden(b, "testdata/equalizer-" + st.name + ".png"));
  }
}

}  // namespace
}  // namespace sonavel::ui
