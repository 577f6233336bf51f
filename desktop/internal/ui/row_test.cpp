// The shared list row and the small pieces rows share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "ui/row.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using std::chrono::milliseconds;
using testsupport::MakeFrame;
using testsupport::Station;

Color Hex(std::string_view s) { return parseHex(s); }

// Paused is tried in both layouts because only the list layout changes its subtitle colour. The
// hovered and selected current row shows that neither flag touches a row with a state.
TEST(RowStyleTest, ColoursByStateLayoutAndHover) {
  Palette p = BasePalette(true);
  struct Case {
    bool list;
    rowState state;
    bool hovered, selected;
    rowStyle want;
  } cases[] = {
      {false, rowStateFailed, false, false, {dangerSub(p), p.Text, p.Danger, p.Accent}},
      {true,
       rowStatePaused,
       false,
       false,
       {withAlpha(p.Accent, 0.22f), p.Text, listCurrentSub(p), p.Accent}},
      {false, rowStatePaused, true, false, {withAlpha(p.Accent, 0.22f), p.Text, p.Muted, p.Accent}},
      {true,
       rowStateCurrent,
       false,
       false,
       {p.Accent, p.AccentText, coverCurrentSub(p), p.AccentText}},
      {false,
       rowStateCurrent,
       true,
       true,
       {p.Accent, p.AccentText, coverCurrentSub(p), p.AccentText}},
      {false, rowStateNone, true, false, {p.Hover, p.Text, p.Muted, p.Accent}},
      {true, rowStateNone, false, true, {p.Hover, p.Text, p.Muted, p.Accent}},
      {false, rowStateNone, false, false, {Color{}, p.Text, p.Muted, p.Accent}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rowStyleOf(c.list, c.state, c.hovered, c.selected, p), c.want)
        << c.list << " " << int(c.state) << " " << c.hovered << c.selected;
  }
  // Pins the failed background to a literal colour: the table compares it with dangerSub itself
  // and would pass whatever that returned.
  EXPECT_EQ(rowStyleOf(false, rowStateFailed, false, false, BasePalette(true)).bg, Hex("#3A1D1F"));
}

TEST(RowPiecesTest, SubtitlesBadgesAndToggles) {
  // A part made only of spaces counts as empty, and the single part left gets no separator.
  EXPECT_EQ(joinParts({"", "   ", "DE"}), "DE");
  EXPECT_EQ(joinParts({"128k", "DE", "Jazz"}), "128k · DE · Jazz");
  EXPECT_EQ(joinParts({}), "");
  catalog::Station s = Station("st_1", "Jazz FM", "jazz");
  s.Quality = "MP3 128k";
  s.CountryCode = "DE";
  s.City = "Berlin";
  s.GenreIDs = {"jazz"};
  EXPECT_EQ(stationRowSubtitle("en", s), "MP3 128k · DE · Jazz") << "the country code wins";
  // With the code cleared, the city takes the same place in the line. The language argument
  // changes only the genre word.
  s.CountryCode.clear();
  EXPECT_EQ(stationRowSubtitle("ru", s), "MP3 128k · Berlin · Джаз");
  Palette p = BasePalette(false);
  toggleLook off = toggleLookOf(false, p);
  EXPECT_EQ(off.fg, p.Muted);
  EXPECT_EQ(off.bg.a, 0);
  EXPECT_EQ(off.border.a, 0);
  toggleLook on = toggleLookOf(true, p);
  EXPECT_EQ(on.bg, withAlpha(p.Accent, 0.16f));
  EXPECT_EQ(on.border, withAlpha(p.Accent, 0.6f));
  // toggleLookOf only returns colours, so both looks are also applied to real elements to see what
  // apply paints.
  testkit::Harness h({.size = {200, 60}});
  ASSERT_TRUE(h.Ready());
  h.Build([&](tk::Ctx& c) {
    c.Root().AsRow().Children([&] {
      off.apply(c.Box("off").Size(20, 20));
      on.apply(c.Box("on").Size(20, 20));
    });
  });
  EXPECT_EQ(h.Find("off").Background().a, 0) << "an off look paints no background";
  // Looks at the border's width and not its colour: apply must skip the border altogether at zero
  // alpha, not draw a clear one.
  EXPECT_EQ(h.Find("off").Style().border.top, 0) << "nor a border";
  EXPECT_EQ(h.Find("on").Background(), on.bg);
  EXPECT_EQ(h.Find("on").Style().borderColor[0], on.border);
}

// A panel with a few rows and the frame bookkeeping a panel does.
struct RowRig {
  Panel panel{nullptr, nullptr};
  app::Model model;
  Palette pal = BasePalette(true);
  bool list = false, compact = false;
  std::vector<rowOpts> rows;
  std::vector<bool> revealed;
  int clicks = 0;
  // Plays one panel frame: every row goes through listRow, then endFrameHover closes the frame.
  // Without that last call hoverID would stay set after the pointer has left the rows.
  void View(tk::Ctx& c) {
    frame f = MakeFrame(c, model, pal, list, compact);
    // Starts from false in each frame, so an entry is true only if End ran in this frame with the
    // reveal flag set.
    revealed.assign(rows.size(), false);
    c.Root().Children([&] {
      for (size_t i = 0; i < rows.size(); ++i) {
        // Works on a copy because End is replaced to record the flag; an End set by a test would
        // never be called.
        rowOpts o = rows[i];
        o.End = [this, i](const rowStyle&, bool reveal) { revealed[i] = reveal; };
        panel.listRow(f, o);
      }
    });
    panel.endFrameHover();
  }
};

// Each layout has a normal and a compact height, and the text scale multiplies it: 52 at 1.5 gives
// 78, and 36 at 1.5 gives 54.
TEST(ListRowTest, HeightsByLayoutDensityAndScale) {
  testkit::Harness h({.size = {360, 300}});
  ASSERT_TRUE(h.Ready());
  RowRig rig;
  rig.rows = {{.Key = "row:a", .Label = "A", .Name = "A"}};
  struct Case {
    bool list, compact;
    float scale, want;
  } cases[] = {{false, false, 1, 52}, {false, true, 1, 40},     {true, false, 1, 48},
               {true, true, 1, 36},   {false, false, 1.5f, 78}, {true, true, 1.5f, 54}};
  for (const Case& c : cases) {
    // One rig and one harness serve all the cases, so layout, density and preferences are all set
    // again before each build.
    rig.list = c.list;
    rig.compact = c.compact;
    tk::Preferences p;
    p.textScale = c.scale;
    h.SetPrefs(p);
    h.Build([&](tk::Ctx& ctx) { rig.View(ctx); });
    EXPECT_EQ(h.Find("row:a").Bounds().h, c.want) << c.list << c.compact << c.scale;
  }
}

// Follows the reveal on a clock that the test moves by hand: enter a row, stop just short of the
// delay, reach it, change rows, then leave them all.
TEST(ListRowTest, RevealAfter200msWithoutPointerMotion) {
  testkit::Harness h({.size = {360, 300}});
  ASSERT_TRUE(h.Ready());
  RowRig rig;
  rig.rows = {{.Key = "row:a", .Label = "A", .Name = "A"},
              {.Key = "row:b", .Label = "B", .Name = "B"}};
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  h.Hover("row:a");
  tk::Time entered = h.Now();
  // These rows set no HoverID, so the panel remembers the element key.
  EXPECT_EQ(rig.panel.hoverID, "row:a");
  EXPECT_FALSE(rig.revealed[0]);
  EXPECT_EQ(h.NextFrameAt(), entered + milliseconds(200)) << "a frame asked for the 200 ms";
  // 199 ms is still below the delay. The next step brings it to exactly 200, which must already
  // count, since listRow compares with >=.
  h.Advance(milliseconds(199));
  h.Frame();
  EXPECT_FALSE(rig.revealed[0]);
  h.Advance(milliseconds(1));
  h.Frame();
  EXPECT_TRUE(rig.revealed[0]) << "at 200 ms, no pointer motion needed";
  EXPECT_FALSE(rig.revealed[1]);
  // The new row changes hoverID and so resets hoverAt; the 200 ms spent on the first row earn the
  // second one nothing.
  h.Hover("row:b");
  EXPECT_FALSE(rig.revealed[1]) << "another row restarts the delay";
  // Two rows of 52 end far above y 290, so this point lies inside the window but on no row.
  h.MoveTo({5, 290});
  h.Frame();
  EXPECT_EQ(rig.panel.hoverID, "") << "no row hovered: cleared at the frame's end";
}

TEST(ListRowTest, PlainRowsNeverClickOrFocus) {
  testkit::Harness h({.size = {360, 200}});
  ASSERT_TRUE(h.Ready());
  RowRig rig;
  int clicks = 0;
  // Both rows ask for focus and carry a click handler, so the different results come from Plain
  // alone.
  rig.rows = {
      {.Key = "row:p",
       .Label = "P",
       .Plain = true,
       .Focus = true,
       .Name = "P",
       .Click = [&] { ++clicks; }},
      {.Key = "row:b", .Label = "B", .Focus = true, .Name = "B", .Click = [&] { ++clicks; }}};
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  h.Frame();
  // The plain row comes first and asks too, yet focus lands on the button row, because listRow
  // ignores Focus on plain rows.
  EXPECT_EQ(h.Focused(), "row:b");
  h.Click("row:p");
  EXPECT_EQ(clicks, 0);
  EXPECT_NE(h.Focused(), "row:p");
  h.Click("row:b");
  EXPECT_EQ(clicks, 1);
  // No button, but a group named by its label: what it holds is read as its.
  EXPECT_EQ(h.Find("row:p").Role(), tk::Role::Group);
  EXPECT_EQ(h.Find("row:p").Label(), "P");
  EXPECT_EQ(h.Find("row:b").Role(), tk::Role::Button);
}

TEST(ListRowTest, DimmedCurrentKeepsItsBackground) {
  testkit::Harness h({.size = {360, 200}});
  ASSERT_TRUE(h.Ready());
  RowRig rig;
  // Filled by the Logo callback, which receives the row's style after dimming.
  rowStyle seen;
  rig.rows = {{.Key = "row:c",
               .Label = "C",
               .State = rowStateCurrent,
               .Dimmed = true,
               .Name = "C",
               .Logo = [&](const rowStyle& st) { seen = st; }}};
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  EXPECT_EQ(h.Find("row:c").Background(), rig.pal.Accent);
  // The tile of a current row is AccentText, not Accent, and it is that colour which fades to 0.4.
  EXPECT_EQ(seen.tile, withAlpha(rig.pal.AccentText, 0.4f));
  EXPECT_EQ(seen.text.a, alphaOf(0.4f));
  // The style handed to the callbacks keeps the undimmed background as well, not just the element.
  EXPECT_EQ(seen.bg, rig.pal.Accent);
}

TEST(ListRowTest, LeadingBarsLinesAndDescription) {
  testkit::Harness h({.size = {360, 200}});
  ASSERT_TRUE(h.Ready());
  RowRig rig;
  // State and Selected are set together to get two bars. With Lined on, the children begin with
  // the separator, the selection bar and the state bar, in that order.
  rig.rows = {{.Key = "row:s",
               .Label = "S",
               .Tip = "A tip",
               .State = rowStateCurrent,
               .Selected = true,
               .Lined = true,
               .Line = Hex("#FF0000"),
               .Name = "S"}};
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  auto kids = h.Find("row:s").Children();
  // Stops the test here if there are too few children, since the checks below index up to kids[2].
  ASSERT_GE(kids.size(), 3u);
  EXPECT_EQ(kids[0].Bounds().h, 1) << "the separator line";
  // The separator starts 54 in from the left here; in a right-to-left layout listRow puts that gap
  // on the right.
  EXPECT_EQ(kids[0].Bounds().x, 54);
  EXPECT_EQ(kids[1].Bounds().w, 3) << "a selected current row draws two bars";
  EXPECT_EQ(kids[1].Background(), rig.pal.Accent);
  EXPECT_EQ(kids[2].Background(), rig.pal.AccentText);
  EXPECT_EQ(h.Find("row:s").Description(), "A tip");
  // Rebuilds the same row in the list layout. Lined is still set but has no effect there, so the
  // first bar moves up to index 0.
  rig.list = true;
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  auto listKids = h.Find("row:s").Children();
  EXPECT_EQ(listKids[0].Bounds().w, 3) << "no separator in the list layout";
  // A list row is 48 high at normal density, which leaves 32 for the bar.
  EXPECT_EQ(listKids[0].Bounds().h, 48 - 16) << "bars inset 8 at top and bottom";
}

TEST(ListRowTest, EndSlotsShowBarsWhilePlaying) {
  testkit::Harness h({.size = {360, 100}});
  ASSERT_TRUE(h.Ready());
  Panel panel(nullptr, nullptr);
  app::Model m;
  m.Playback.State = playback::State::kPlaying;
  bool first = false, second = false;
  auto build = [&](bool current, bool reveal) {
    // Cleared before each build, so that slots called in an earlier build cannot pass for slots
    // called in this one.
    first = second = false;
    h.Build([&](tk::Ctx& c) {
      frame f = MakeFrame(c, m, BasePalette(true));
      c.Root().AsRow().Children([&] {
        c.Row("slots").Children([&] {
          panel.rowEndSlots(
              f, current, reveal, [&](Color) { first = true; }, [&](Color) { second = true; },
              Hex("#FFFFFF"));
        });
      });
    });
  };
  // The station is playing and the row is current, yet reveal wins and both slots are called.
  build(true, true);
  EXPECT_TRUE(first && second);
  build(true, false);
  EXPECT_FALSE(first || second);
  EXPECT_EQ(h.Find("slots").Children().size(), 1u) << "the playing bars";
  EXPECT_EQ(h.Find("slots").Children()[0].Bounds().w, 16);
  // The station still plays, but this row is not the current one, so it gets neither bars nor
  // slots.
  build(false, false);
  EXPECT_TRUE(h.Find("slots").Children().empty());
  tk::Preferences p;
  p.reduceMotion = true;
  h.SetPrefs(p);
  // Takes the same arguments as the second build, so reduceMotion is the only difference. The
  // single child is now a box with the icon inside, hence the two steps down.
  build(true, false);
  ASSERT_EQ(h.Find("slots").Children().size(), 1u);
  EXPECT_NE(h.Find("slots").Children()[0].Children()[0].Node()->Icon(), nullptr) << "still vol1";
}

}  // namespace
}  // namespace sonavel::ui
