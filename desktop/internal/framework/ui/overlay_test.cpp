// Popovers, menus, dialogs and sheets, toasts and tooltips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/harness.h"
#include "framework/ui/ctx.h"

namespace sonavel::framework::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using testkit::Harness;

// A volume button with its popover, as the players build it: the click
// toggles from the state before the frame; the toolkit clears the flag.
struct VolumeView {
  bool open = false;
  bool nestedOpen = false;
  int outsideClicks = 0;
  void View(Ctx& c) {
    c.Root().AsRow().Padding(20).Gap(20).Align(Align::Start).Children([&] {
      El b = c.TextButton("vol", "Volume");
      bool was = open;
      c.Popover("volpop", open, b, [&] {
        c.Column("volcard").Size(60, 150).Background(c.Theme().surface).Children([&] {
          El more = c.TextButton("more", "…");
          if (more.Clicked()) nestedOpen = !nestedOpen;
          c.Popover("nested", nestedOpen, more, [&] { c.Box("nestedcard").Size(80, 40); },
                    {.side = Anchor::Side::After});
        });
      });
      if (b.Clicked()) open = !was;
      if (c.TextButton("elsewhere", "Elsewhere").Clicked()) ++outsideClicks;
    });
  }
};

TEST(OverlayTest, PopoverClosesOnOutsidePressAndEscape) {
  Harness h;
  VolumeView v;
  h.Build([&](Ctx& c) { v.View(c); });
  h.Click("vol");
  ASSERT_TRUE(v.open);
  h.Frame();
  // Placed below its anchor.
  EXPECT_EQ(h.Find("volpop").Bounds().y, h.Find("vol").Bounds().Bottom() + 4);
  h.Click("volcard");
  EXPECT_TRUE(v.open) << "a press inside keeps it";
  h.Click("elsewhere");
  EXPECT_FALSE(v.open) << "a press outside closes it";
  EXPECT_EQ(v.outsideClicks, 1) << "and still reaches what was pressed";
  h.Click("vol");
  ASSERT_TRUE(v.open);
  h.Frame();  // the popover shows from the frame after the click
  h.PressKey(key::Escape);
  EXPECT_FALSE(v.open);
  // The anchor toggles it closed (its press is not an outside press).
  h.Click("vol");
  h.Click("vol");
  EXPECT_FALSE(v.open);
  h.Frame();
  EXPECT_FALSE(h.Find("volpop").Exists());
}

TEST(OverlayTest, PopoversHostNestedPopups) {
  Harness h;
  VolumeView v;
  h.Build([&](Ctx& c) { v.View(c); });
  h.Click("vol");
  h.Frame();
  h.Click("more");
  ASSERT_TRUE(v.nestedOpen);
  h.Frame();
  EXPECT_EQ(h.Find("nested").Bounds().x, h.Find("more").Bounds().Right() + 4);
  h.Click("nestedcard");
  EXPECT_TRUE(v.open) << "a press in the nested popup is inside the outer one";
  EXPECT_TRUE(v.nestedOpen);
  h.Frame();
  h.PressKey(key::Escape);
  EXPECT_TRUE(v.open) << "Escape closes the topmost first";
  EXPECT_FALSE(v.nestedOpen);
  h.PressKey(key::Escape);
  EXPECT_FALSE(v.open);
}

// A menu's check item toggles its bool and reports once; the menu closes.
TEST(OverlayTest, MenuCheckItemTogglesAndReportsOnce) {
  Harness h({.size = {360, 400}});
  bool rates = false;
  int reports = 0, quits = 0;
  h.Build([&](Ctx& c) {
    c.MenuButton(c.TextButton("opts", "Options"), [&](Menu& m) {
      if (m.Item("Add station by URL…", {.accel = {'n', kModPrimary}})) {
      }
      m.Separator();
      if (m.Check("Show bit rates", rates)) ++reports;
      m.Item("Disabled", {.disabled = true});
      if (m.Item("Quit Sonavel", {.key = "quit", .accel = {'q', kModPrimary}})) ++quits;
    });
  });
  h.Click("opts");
  h.Frame();
  ASSERT_TRUE(h.Find("opts:menu").Exists());
  EXPECT_EQ(h.Find("opts:menu").Bounds().y, h.Find("opts").Bounds().Bottom() + 4);
  EXPECT_THAT(h.Find("opts:menu").AllText(), HasSubstr("Ctrl+N"));
  h.Click("opts:menu/2");
  EXPECT_TRUE(rates);
  EXPECT_EQ(reports, 1);
  for (int i = 0; i < 3; ++i) h.Frame();
  EXPECT_EQ(reports, 1) << "reported once";
  EXPECT_TRUE(rates);
  EXPECT_FALSE(h.Find("opts:menu").Exists());
  // Reopened, the item shows its mark; a disabled item does nothing.
  h.Click("opts");
  EXPECT_TRUE(h.Find("opts:menu/2").Checked());
  h.Click("opts:menu/3");
  EXPECT_TRUE(h.Find("opts:menu").Exists());
  // By keyboard: the focused button opens it with the first item focused;
  // arrows skip the separator and the disabled item; Enter chooses.
  h.PressKey(key::Escape);
  EXPECT_EQ(h.Focused(), "opts") << "focus returns to the button";
  h.PressKey(key::Enter);
  h.Frame();
  EXPECT_EQ(h.Focused(), "opts:menu/0");
  h.PressKey(key::Up);
  EXPECT_EQ(h.Focused(), "quit");
  h.PressKey(key::Enter);
  EXPECT_EQ(quits, 1);
  h.Frame();
  EXPECT_EQ(h.Focused(), "opts");
}

// A menu longer than the window stays inside it and scrolls: the keyboard
// reaches the last item and it is in sight, and the first again on Home.
TEST(OverlayTest, AMenuLongerThanTheWindowScrollsToTheFocusedItem) {
  Harness h({.size = {400, 240}});
  int chosen = -1;
  h.Build([&](Ctx& c) {
    c.Root().Padding(10).Align(Align::Start).Children([&] {
      c.MenuButton(c.TextButton("preset", "Preset"), [&](Menu& m) {
        for (int i = 0; i < 23; ++i) {
          if (m.Radio("Preset " + std::to_string(i), chosen == i)) chosen = i;
        }
        if (m.Radio("Late night jazz with the bass turned up", chosen == 23)) chosen = 23;
      });
    });
  });
  h.PressKey(key::Tab);
  ASSERT_EQ(h.Focused(), "preset");
  h.PressKey(key::Enter);
  h.Frame();
  ASSERT_EQ(h.Focused(), "preset:menu/0");
  Rect menu = h.Find("preset:menu").Bounds();
  EXPECT_GE(menu.y, 0);
  EXPECT_LE(menu.Bottom(), 240) << "the menu stays inside the window";
  EXPECT_GT(menu.w, 220) << "as wide as its longest item";
  EXPECT_EQ(h.Find("preset:menu/0").Bounds().w, h.Find("preset:menu/23").Bounds().w);
  auto inSight = [&](const std::string& key) {
    Rect r = h.Find(key).Bounds(), view = h.Find("preset:menu/items").Bounds();
    return r.y >= view.y && r.Bottom() <= view.Bottom();
  };
  EXPECT_TRUE(inSight("preset:menu/0"));
  EXPECT_FALSE(inSight("preset:menu/23"));
  for (int i = 1; i < 24; ++i) {
    h.PressKey(key::Down);
    h.Frame();
    ASSERT_EQ(h.Focused(), "preset:menu/" + std::to_string(i));
    EXPECT_TRUE(inSight("preset:menu/" + std::to_string(i))) << i;
  }
  h.PressKey(key::Home);
  h.Frame();
  EXPECT_EQ(h.Focused(), "preset:menu/0");
  EXPECT_TRUE(inSight("preset:menu/0"));
  h.PressKey(key::End);
  h.Frame();
  EXPECT_TRUE(inSight("preset:menu/23"));
  h.PressKey(key::Enter);
  EXPECT_EQ(chosen, 23);
  // Opened again, it starts at its top.
  h.Frame();
  h.PressKey(key::Enter);
  h.Frame();
  EXPECT_TRUE(inSight("preset:menu/0"));
}

TEST(OverlayTest, ClickMenusOpenAtThePointer) {
  Harness h({.size = {360, 400}});
  h.Env().popoverMenus = false;
  h.Build([&](Ctx& c) {
    c.Root().Padding(20).Align(Align::Start).Children([&] {
      c.MenuButton(c.TextButton("opts", "Options").Width(120), [&](Menu& m) { m.Item("About"); });
    });
  });
  Rect b = h.Find("opts").Bounds();
  h.ClickAt({b.x + 90, b.y + 5});
  h.Frame();
  EXPECT_EQ(h.Find("opts:menu").Bounds().Origin(), (Point{b.x + 90, b.y + 5}));
}

TEST(OverlayTest, ContextMenusAndSubmenus) {
  Harness h({.size = {500, 400}});
  int sleep = 0;
  h.Build([&](Ctx& c) {
    c.Root().Padding(20).Children([&] {
      El row = c.Box("row").Height(40).Focusable();
      c.ContextMenu(row, [&](Menu& m) {
        m.Item("Play");
        m.Submenu("Sleep timer", [&](Menu& s) {
          if (s.Radio("15 minutes", sleep == 15)) sleep = 15;
          if (s.Radio("30 minutes", sleep == 30)) sleep = 30;
        });
      });
    });
  });
  h.ClickAt({50, 40}, 3);
  h.Frame();
  ASSERT_TRUE(h.Find("row:context").Exists());
  EXPECT_EQ(h.Find("row:context").Bounds().Origin(), (Point{50, 40})) << "at the pointer";
  h.Hover("row:context/1");
  EXPECT_FALSE(h.Find("row:context/1:sub").Exists());
  h.RunFor(milliseconds(250));
  ASSERT_TRUE(h.Find("row:context/1:sub").Exists()) << "opens after resting on the item";
  EXPECT_GE(h.Find("row:context/1:sub").Bounds().x, h.Find("row:context/1").Bounds().Right());
  h.Click("row:context/1:sub/1");
  EXPECT_EQ(sleep, 30);
  h.Frame();
  EXPECT_FALSE(h.Find("row:context").Exists());
  EXPECT_FALSE(h.Find("row:context/1:sub").Exists());
  // The Menu key opens it for the focused element; Right enters the submenu.
  h.Click("row");
  h.PressKey(key::Menu);
  h.Frame();
  h.PressKey(key::Down);
  EXPECT_EQ(h.Focused(), "row:context/1");
  h.PressKey(key::Right);
  h.Frame();
  EXPECT_EQ(h.Focused(), "row:context/1:sub/0");
  h.PressKey(key::Left);
  EXPECT_EQ(h.Focused(), "row:context/1");
  h.Frame();
  EXPECT_FALSE(h.Find("row:context/1:sub").Exists());
}

TEST(OverlayTest, ModalDialogTrapsFocusAndBlocksTheWindow) {
  Harness h({.size = {360, 640}});
  bool open = false;
  std::string name = "Jazz";
  int behind = 0;
  h.Build([&](Ctx& c) {
    c.Root().Children([&] {
      if (c.TextButton("behind", "Behind").Clicked()) ++behind;
      c.Dialog("renamedlg", open, [&] {
        c.Column("card").Width(300).Padding(20).Gap(12).Background(c.Theme().surface).Children([&] {
          c.TextInput("renamefield", name).Height(24);
          c.Row().Gap(8).Children([&] {
            if (c.TextButton("renamecancel", "Cancel").Clicked()) open = false;
            c.TextButton("renamesave", "Save");
          });
        });
      });
    });
  });
  h.Click("behind");
  EXPECT_EQ(behind, 1);
  open = true;
  h.Frame();
  h.Frame();
  EXPECT_EQ(h.Focused(), "renamefield") << "the first tab stop takes the focus";
  Rect card = h.Find("card").Bounds();
  EXPECT_FLOAT_EQ(card.x + card.w / 2, 180) << "centred";
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    h.PressKey(key::Tab);
    seen.push_back(h.Focused());
  }
  EXPECT_THAT(seen,
              ::testing::ElementsAre("renamecancel", "renamesave", "renamefield", "renamecancel"));
  h.ClickAt(h.Find("behind").Bounds().Center());
  EXPECT_EQ(behind, 1) << "the backdrop blocks the window";
  EXPECT_FALSE(open) << "and a press on it dismisses the dialog";
  h.Frame();
  EXPECT_EQ(h.Focused(), "behind") << "focus returns to where it was";
  open = true;
  h.Frame();
  h.PressKey(key::Escape);
  EXPECT_FALSE(open);
}

TEST(OverlayTest, BottomSheetStretchesAcrossTheBottom) {
  Harness h({.size = {360, 640}});
  bool open = true;
  h.Build([&](Ctx& c) {
    c.Dialog(
        "errdlg", open,
        [&] { c.Column("sheet").MaxHeight(Vh(85)).Clip().Children([&] { c.Box().Height(2000); }); },
        {.placement = DialogPlacement::Bottom});
  });
  Rect sheet = h.Find("sheet").Bounds();
  EXPECT_EQ(sheet.w, 360);
  EXPECT_EQ(sheet.Bottom(), 640);
  EXPECT_EQ(sheet.h, 640 * 0.85f);
}

// A toast floats over an open sheet, often right over its buttons: pressing
// the toast (its action, its close) acts on the toast alone.
TEST(OverlayTest, APressOnAToastLeavesTheSheetUnderItOpen) {
  Harness h({.size = {360, 640}});
  bool open = true, toast = true;
  int undone = 0, retried = 0;
  h.Build([&](Ctx& c) {
    if (std::exchange(toast, false)) {
      c.Toast({.key = "unfav",
               .title = "Removed from favorites",
               .actionLabel = "Undo",
               .action = [&] { ++undone; },
               .timeout = seconds(5)});
    }
    c.Dialog("errdlg", open,
             [&] {
               c.Column("sheet").Height(160).Children([&] {
                 if (c.TextButton("retry", "Retry").Clicked()) ++retried;
               });
             },
             {.placement = DialogPlacement::Bottom});
  });
  h.Frame();
  ASSERT_TRUE(h.Find("toast:unfav").Exists());
  EXPECT_FALSE(h.Find("sheet").Bounds().Intersect(h.Find("toast:unfav").Bounds()).Empty())
      << "the toast covers the sheet";
  h.Click("toast:unfav:action");
  EXPECT_EQ(undone, 1);
  EXPECT_TRUE(open) << "the toast's action leaves the sheet open";
  h.Frame();
  ASSERT_TRUE(h.Find("sheet").Exists());
  h.Click("retry");
  EXPECT_EQ(retried, 1) << "the sheet's own button, once the toast is gone";
  EXPECT_TRUE(open);
  toast = true;
  h.Frame();
  h.Click("toast:unfav:close");
  EXPECT_TRUE(open) << "and so does its close";
  h.Frame();
  EXPECT_FALSE(h.Find("toast:unfav").Exists());
  h.ClickAt({180, 100});
  EXPECT_FALSE(open) << "the backdrop still dismisses the sheet";
}

TEST(OverlayTest, ToastReplacedInPlaceBySameKey) {
  Harness h({.size = {360, 640}});
  std::vector<std::string> log;
  int n = 0;
  h.Build([&](Ctx& c) {
    if (c.TextButton("remove", "Remove").Clicked()) {
      ++n;
      std::string id = std::to_string(n);
      c.Toast({.key = "unfav",
               .title = "Removed from favorites " + id,
               .actionLabel = "Undo",
               .action = [&log, id] { log.push_back("undo " + id); },
               .onClose = [&log, id] { log.push_back("closed " + id); },
               .timeout = seconds(5)});
    }
    if (c.TextButton("copy", "Copy").Clicked()) {
      c.Toast({.key = "copied", .title = "Copied", .timeout = seconds(2)});
    }
  });
  h.Click("remove");
  h.Click("copy");
  h.RunFor(seconds(1));
  h.Click("remove");
  EXPECT_EQ(h.ByRole(Role::Alert).size(), 2u);
  EXPECT_EQ(h.ByRole(Role::Alert)[0].Label(), "Removed from favorites 2") << "in place, first";
  EXPECT_THAT(log, ::testing::IsEmpty()) << "the replaced toast's close does not run";
  EXPECT_THAT(h.TakeAnnouncements(), ::testing::ElementsAre("Removed from favorites 1", "Copied",
                                                            "Removed from favorites 2"));
  // "Copied" times out after its 2 s; the replacement's clock started anew.
  h.RunFor(seconds(1) + milliseconds(100));
  EXPECT_EQ(h.ByRole(Role::Alert).size(), 1u);
  h.Click("toast:unfav:action");
  EXPECT_THAT(log, ::testing::ElementsAre("undo 2", "closed 2"));
  h.Frame();
  EXPECT_TRUE(h.ByRole(Role::Alert).empty());
  // A toast left alone closes at its timeout, once.
  h.Click("remove");
  h.RunFor(seconds(6));
  EXPECT_THAT(log, ::testing::ElementsAre("undo 2", "closed 2", "closed 3"));
}

// With toasts kept (the program built for tests), a toast outlives its
// timeout and still answers its action; once the switch is off again,
// timeouts end toasts as before.
TEST(OverlayTest, KeptToastsStayUntilAnswered) {
  Harness h({.size = {360, 640}});
  std::vector<std::string> log;
  h.Build([&](Ctx& c) {
    if (c.TextButton("remove", "Remove").Clicked()) {
      c.Toast({.key = "unfav",
               .title = "Removed from favorites",
               .actionLabel = "Undo",
               .action = [&log] { log.push_back("undo"); },
               .onClose = [&log] { log.push_back("closed"); },
               .timeout = seconds(4)});
    }
  });
  KeepToasts(true);
  h.Click("remove");
  h.RunFor(seconds(60));
  EXPECT_EQ(h.ByRole(Role::Alert).size(), 1u) << "a kept toast outlives its timeout";
  h.Click("toast:unfav:action");
  EXPECT_THAT(log, ::testing::ElementsAre("undo", "closed"));
  KeepToasts(false);
  h.Click("remove");
  h.RunFor(seconds(5));
  EXPECT_TRUE(h.ByRole(Role::Alert).empty());
  EXPECT_THAT(log, ::testing::ElementsAre("undo", "closed", "closed"));
}

TEST(OverlayTest, TooltipFromDescriptionAfterRest) {
  Harness h({.size = {360, 200}});
  h.Build([&](Ctx& c) {
    c.Root().Padding(20).Align(Align::Start).Children([&] {
      c.Button("clr").Size(20, 20).Label("Clear search").Description("Clear search (Esc)");
    });
  });
  h.Hover("clr");
  EXPECT_FALSE(h.Find("tooltip").Exists());
  h.RunFor(milliseconds(700));
  ASSERT_TRUE(h.Find("tooltip").Exists());
  EXPECT_EQ(h.Find("tooltip").AllText(), "Clear search (Esc)");
  // Beside the button at its height, not below it over what is read there.
  const Rect tip = h.Find("tooltip").Bounds(), clr = h.Find("clr").Bounds();
  EXPECT_GE(tip.x, clr.Right());
  EXPECT_LT(tip.y, clr.Bottom());
  EXPECT_GT(tip.Bottom(), clr.y);
  // A press hides it until the pointer leaves and comes back.
  h.Click("clr");
  EXPECT_FALSE(h.Find("tooltip").Exists());
  h.RunFor(milliseconds(700));
  EXPECT_FALSE(h.Find("tooltip").Exists());
}

// A tooltip lies over neither its control's text nor the next row: a
// small control has it beside itself (before it at the window's right
// edge), a row beside the pointer within its own height; a tip that only
// repeats a text the row shows whole is not shown.
TEST(OverlayTest, ATooltipCoversNeitherTheNextRowNorRepeatsWhatIsShown) {
  struct tipCase {
    std::string name;
    Align side;       // where the control stands in its row
    float width;      // the control's width (the window is 400 wide)
    std::string tip;  // its description; the first row shows "Jazz"
    bool shown;
  };
  for (const tipCase& tc : {tipCase{"button at the left", Align::Start, 28, "Close (Ctrl+L)", true},
                            {"button at the right", Align::End, 28, "Close (Ctrl+L)", true},
                            {"row", Align::Start, 400, "Jazz and blues from the river", true},
                            {"row repeating its text", Align::Start, 400, "Jazz", false}}) {
    SCOPED_TRACE(tc.name);
    Harness h({.size = {400, 300}});
    h.Build([&](Ctx& c) {
      c.Root().Align(tc.side).Children([&] {
        c.Button("one").Size(tc.width, 48).Description(tc.tip).Children([&] { c.Text("Jazz"); });
        c.Button("two").Size(tc.width, 48).Children([&] { c.Text("Blues"); });
      });
    });
    h.Hover("one");
    h.RunFor(milliseconds(700));
    const auto box = h.Find("tooltip");
    ASSERT_EQ(box.Exists(), tc.shown);
    if (!tc.shown) continue;
    const Rect tip = box.Bounds(), one = h.Find("one").Bounds(), two = h.Find("two").Bounds();
    EXPECT_LE(tip.Bottom(), two.y + 0.5f) << "over the next row";
    EXPECT_GE(tip.x, 0);
    EXPECT_LE(tip.Right(), 400);
    if (tc.width < 200) {
      EXPECT_TRUE(tip.x >= one.Right() || tip.Right() <= one.x) << "over the control";
    }
  }
}

// A description too long for one line of the tooltip's width wraps inside
// its box, and the box stays inside the window, whichever edge its element
// stands at.
TEST(OverlayTest, ALongTooltipWrapsInsideItsBoxWithinTheWindow) {
  const std::string tip = "Показать сохранённое: радио, подкасты и файлы, и ещё немного слов";
  for (Align side : {Align::Start, Align::End}) {
    SCOPED_TRACE(side == Align::End ? "right edge" : "left edge");
    Harness h({.size = {450, 200}});
    h.Build([&](Ctx& c) {
      c.Root().Padding(4).Align(side).Children(
          [&] { c.Button("my").Size(60, 24).Label("My").Description(tip); });
    });
    h.Hover("my");
    h.RunFor(milliseconds(700));
    const auto box = h.Find("tooltip");
    ASSERT_TRUE(box.Exists());
    const Rect b = box.Bounds();
    // Off the window's edges by a few pixels.
    EXPECT_GE(b.x, 4);
    EXPECT_LE(b.Right(), 446);
    EXPECT_LE(b.w, 280);
    ASSERT_EQ(box.Children().size(), 1u);
    const auto text = box.Children()[0];
    EXPECT_GE(text.LineCount(), 2);
    const auto& para = text.Node()->Text()->paragraph;
    ASSERT_NE(para, nullptr);
    // The wrapped lines, with the box's padding of 4 above and below.
    EXPECT_LE(para->Height() + 8, b.h + 0.5f);
    EXPECT_LE(text.Bounds().Bottom(), b.Bottom() + 0.5f);
  }
}

// A tooltip never takes the pointer: a press where it lies reaches what is
// under it. A wide control's tip stands beside the pointer, over the
// controls next to it (the options gear beside the search field, the rest
// of the row); the pointer that jumps there and clicks at once meets the
// tip of the frame before, and the menu the click opens must open all the
// same, by the right button and by the left.
TEST(OverlayTest, AClickWhereATooltipLiesOpensTheMenuUnderIt) {
  struct clickCase {
    std::string name;
    std::string rest;  // the element the pointer rests on until its tip shows
    std::string on;    // the element clicked where the tip lies over it
    int button;
    std::string menu;  // the menu the click opens
  };
  for (const clickCase& tc :
       {clickCase{"the gear's context menu", "search", "gear", 3, "gear:context"},
        {"the menu button's menu", "search", "more", 1, "more:menu"},
        {"the row's own context menu", "row", "row", 3, "row:context"}}) {
    SCOPED_TRACE(tc.name);
    Harness h({.size = {400, 300}});
    h.Env().popoverMenus = false;
    h.Build([&](Ctx& c) {
      c.Root().Children([&] {
        c.Row("header").Height(40).Align(Align::Center).Children([&] {
          c.Box("search").Grow(1).Height(32).Description("Stations and podcasts by name (Ctrl+F)");
          El more = c.Button("more").Size(28, 28).Label("More").Description("More");
          c.MenuButton(more, [&](Menu& m) { m.Item("Equalizer"); });
          El gear = c.Button("gear").Size(28, 28).Label("Options").Description("Options");
          c.ContextMenu(gear, [&](Menu& m) { m.Item("About"); });
          c.Box().Size(24, 1);  // the gear a little off the window's edge
        });
        El row = c.Button("row").Height(48).Description("Jazz and blues from the river");
        c.ContextMenu(row, [&](Menu& m) { m.Item("Play"); });
      });
    });
    // The tip stands to the right of the pointer. A first rest measures
    // it; the pointer then rests where the tip ends at the window's right
    // edge, over the buttons there.
    const Rect rest = h.Find(tc.rest).Bounds();
    const float y = rest.y + rest.h / 2;
    h.MoveTo({rest.x + 20, y});
    h.RunFor(milliseconds(700));
    ASSERT_TRUE(h.Find("tooltip").Exists());
    const Rect first = h.Find("tooltip").Bounds();
    h.MoveTo({200, 250});  // away, over nothing with a tip
    h.MoveTo({rest.x + 20 + (400 - 8 - first.Right()), y});
    h.RunFor(milliseconds(700));
    ASSERT_TRUE(h.Find("tooltip").Exists());
    const Rect tip = h.Find("tooltip").Bounds();
    // The place clicked: the element's centre, or for the row the tip's
    // own middle (inside the row).
    Rect on = h.Find(tc.on).Bounds();
    if (tc.on == tc.rest) on = tip;
    const Point at{on.x + on.w / 2, on.y + on.h / 2};
    ASSERT_TRUE(tip.Contains(at)) << "the tip at " << tip.x << "," << tip.y << " " << tip.w << "×"
                                  << tip.h << " does not lie over the place clicked";
    h.ClickAt(at, tc.button);
    h.Frame();
    EXPECT_TRUE(h.Find(tc.menu).Exists()) << "no menu after the click on the tip's place";
    EXPECT_FALSE(h.Find("tooltip").Exists());
  }
}

}  // namespace
}  // namespace sonavel::framework::ui
