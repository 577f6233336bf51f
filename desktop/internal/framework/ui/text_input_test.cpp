// Text editing: the pure editing model, and text inputs driven by keys,
// text, input-method pre-edit and the pointer.
#include "framework/ui/text_edit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/harness.h"
#include "framework/ui/ctx.h"

namespace sonavel::framework::ui {
namespace {

using testkit::Harness;

TEST(TextEditTest, MovesNeverSplitCharacters) {
  struct Case {
    std::string text;
    size_t at;
    size_t next, prev;
  } cases[] = {
      {"abc", 1, 2, 0},
      {"жёлтый", 2, 4, 0},                         // two-byte letters
      {"e\u0301x", 0, 3, 0},                       // e + combining acute is one character
      {"a\U0001F469\u200D\U0001F467b", 1, 12, 0},  // a joined emoji sequence
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 0, 8, 0},  // two flags
      {"한국", 3, 6, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(NextBoundary(k.text, k.at), k.next) << k.text;
    EXPECT_EQ(PrevBoundary(k.text, k.at), k.prev) << k.text;
    EXPECT_EQ(PrevBoundary(k.text, NextBoundary(k.text, k.at)), k.at) << k.text;
  }
}

TEST(TextEditTest, WordsSelectionAndInsertion) {
  std::string s = "Radio Record, 128k";
  TextEdit e;
  e.Collapse(s.size());
  e.Move(s, TextEdit::Step::Word, -1, true);
  EXPECT_EQ(e.Selected(s), "128k");
  e.Move(s, TextEdit::Step::Word, -1, true);
  EXPECT_EQ(e.Selected(s), "Record, 128k");
  EXPECT_TRUE(e.Insert(s, "Jazz"));
  EXPECT_EQ(s, "Radio Jazz");
  EXPECT_TRUE(e.Delete(s, TextEdit::Step::Word, -1));
  EXPECT_EQ(s, "Radio ");
  // Control characters never enter a one-line text; the limit counts characters.
  EXPECT_TRUE(e.Insert(s, "a\tb\nc"));
  EXPECT_EQ(s, "Radio abc");
  EXPECT_FALSE(e.Insert(s, "ёё", false, 10)) << "11 characters would pass the limit of 10";
  EXPECT_TRUE(e.Insert(s, "ё", false, 10));
  e.SelectWord(s, 2);
  EXPECT_EQ(e.Selected(s), "Radio");
  e.caret = 100;
  e.anchor = 2;  // inside nothing odd, but past the end
  e.Clamp(s);
  EXPECT_EQ(e.caret, s.size());
}

// A search field with a submit count, an Escape count and focus reports.
struct Field {
  std::string text;
  TextOpts opts;
  int changed = 0, submitted = 0, escaped = 0, gained = 0, lost = 0;
  int selection = 0;
  bool selectAll = false;
  void View(Ctx& c) {
    c.Root().Padding(10).Gap(8).Children([&] {
      El f = c.TextInput("q", text, opts).Label("Search").Height(24).Width(300).FontSize(14);
      if (selectAll) f.SelectAll(), selectAll = false;
      changed += f.Changed();
      submitted += f.Submitted();
      escaped += f.Escaped();
      gained += f.FocusGained();
      lost += f.FocusLost();
      selection = f.SelectionLength();
      c.TextButton("other", "Other");
    });
  }
};

TEST(TextInputTest, TypingSelectionAndClipboard) {
  Harness h;
  Field f;
  h.Build([&](Ctx& c) { f.View(c); });
  h.Click("q");
  EXPECT_EQ(f.gained, 1);
  h.Type("Радио Jazz");
  EXPECT_EQ(f.text, "Радио Jazz");
  EXPECT_EQ(f.changed, 1);
  h.PressKey(key::Left, kModShift | kModCtrl);
  EXPECT_EQ(f.selection, 4);
  h.PressKey('c', kModCtrl);
  EXPECT_EQ(h.Clipboard(), "Jazz");
  h.PressKey(key::Backspace);
  EXPECT_EQ(f.text, "Радио ");
  h.PressKey(key::Home);
  h.PressKey(key::Right, kModShift);
  h.PressKey(key::Right, kModShift);
  EXPECT_EQ(f.selection, 2) << "characters, not bytes";
  h.SetClipboard("Эхо");
  h.PressKey('v', kModCtrl);
  EXPECT_EQ(f.text, "Эходио ");
  h.PressKey('a', kModCtrl);
  EXPECT_EQ(f.selection, 7);
  // Select all from the view, as a rename dialog does.
  h.PressKey(key::End);
  f.selectAll = true;
  h.Frame();
  h.Frame();
  EXPECT_EQ(f.selection, 7);
  // Enter and Escape are reported for one frame each; focus loss once.
  h.PressKey(key::Enter);
  h.PressKey(key::Escape);
  h.Frame();
  EXPECT_EQ(f.submitted, 1);
  EXPECT_EQ(f.escaped, 1);
  h.Click("other");
  h.Frame();
  EXPECT_EQ(f.lost, 1);
  EXPECT_EQ(f.gained, 1);
  // Typing while unfocused goes to the window, not the field.
  std::string before = f.text;
  h.Type("x");
  EXPECT_EQ(f.text, before);
}

// The Korean input method composes a syllable in pre-edit and commits it;
// the field shows the composition in place and changes only on commit.
TEST(TextInputTest, InputMethodPreeditAndCommitOfKorean) {
  Harness h;
  Field f;
  f.text = "가요 ";
  h.Build([&](Ctx& c) { f.View(c); });
  h.Click("q");
  h.PressKey(key::End);
  int changes = f.changed;
  for (std::string step : {"ㅎ", "하", "한"}) {
    h.Compose(step);
    EXPECT_EQ(f.text, "가요 ");
    EXPECT_EQ(h.Find("q").AllText(), "가요 " + step) << "the pre-edit shows at the caret";
  }
  EXPECT_EQ(f.changed, changes);
  h.Type("한");     // commit of the syllable…
  h.Compose("ㄱ");  // …and the next composition starts
  EXPECT_EQ(f.text, "가요 한");
  EXPECT_EQ(h.Find("q").AllText(), "가요 한ㄱ");
  h.Compose("그");
  h.Compose("글");
  h.Type("글");
  h.Compose("");
  EXPECT_EQ(f.text, "가요 한글");
  EXPECT_EQ(h.Find("q").AllText(), "가요 한글");
  EXPECT_EQ(f.changed, changes + 2);
  // The input method is told where the caret is.
  auto r = h.Store().Extension<Host>().LastTextInputRect();
  ASSERT_TRUE(r);
  Rect field = *h.Shown("q");
  EXPECT_GT(r->x, field.x + 20);
  EXPECT_LT(r->x, field.Right());
  // Chinese goes the same way: a pinyin pre-edit replaced by the chosen characters.
  h.Compose("zhong");
  h.Type("中");
  EXPECT_EQ(f.text, "가요 한글中");
  // A pre-edit starting over a selection replaces it.
  h.PressKey('a', kModCtrl);
  h.Compose("ㅂ");
  h.Type("밥");
  EXPECT_EQ(f.text, "밥");
}

TEST(TextInputTest, PointerPlacesCaretAndSelectsWords) {
  Harness h;
  Field f;
  f.text = "Deep House Radio";
  h.Build([&](Ctx& c) { f.View(c); });
  h.Frame();
  Rect r = *h.Shown("q");
  h.ClickAt({r.Right() - 2, r.y + r.h / 2});  // past the text: the caret at its end
  h.Type("!");
  EXPECT_EQ(f.text, "Deep House Radio!");
  h.ClickAt({r.x + 2, r.y + r.h / 2});
  h.Type("[");
  EXPECT_EQ(f.text, "[Deep House Radio!");
  // A double click selects the word under the pointer.
  Rect t = h.Find("q").Children()[0].Bounds();
  Point onHouse{t.x + t.w * 0.45f, t.y + t.h / 2};
  h.ClickAt(onHouse, 1, 1);
  h.ClickAt(onHouse, 1, 2);
  EXPECT_EQ(f.selection, 5);
  h.Type("Garage");
  EXPECT_EQ(f.text, "[Deep Garage Radio!");
  // Dragging selects from the press to the pointer.
  h.PointerDown({t.x + 1, t.y + t.h / 2});
  h.MoveTo({r.Right() - 1, t.y + t.h / 2});
  h.PointerUp({r.Right() - 1, t.y + t.h / 2});
  EXPECT_EQ(f.selection, 19);
}

TEST(TextInputTest, MaskedAndReadOnlyModes) {
  Harness h;
  Field pin, ro;
  pin.opts.masked = true;
  pin.text = "1234";
  ro.opts.readOnly = true;
  ro.text = "ab12 cd";
  h.Build([&](Ctx& c) {
    c.Root().Children([&] {
      c.TextInput("pin", pin.text, pin.opts).Height(24);
      c.TextInput("ro", ro.text, ro.opts).Height(24);
    });
  });
  EXPECT_EQ(h.Find("pin").AllText(), "••••");
  h.Click("pin");
  h.PressKey('a', kModCtrl);
  h.SetClipboard("keep");
  h.PressKey('c', kModCtrl);
  EXPECT_EQ(h.Clipboard(), "keep") << "a masked text is never copied";
  h.Type("5");
  EXPECT_EQ(pin.text, "5");
  h.Click("ro");
  h.PressKey('a', kModCtrl);
  h.Type("zz");
  h.PressKey(key::Backspace);
  EXPECT_EQ(ro.text, "ab12 cd");
  h.PressKey('c', kModCtrl);
  EXPECT_EQ(h.Clipboard(), "ab12 cd");
}

TEST(TextInputTest, PlaceholderLetsThePointerThrough) {
  Harness h;
  Field f;
  f.opts.placeholder = "Search stations…";
  h.Build([&](Ctx& c) { f.View(c); });
  ASSERT_EQ(h.ByText("Search stations…").size(), 1u);
  h.ClickAt(h.ByText("Search stations…")[0].Bounds().Center());
  EXPECT_EQ(h.Focused(), "q");
  h.Type("a");
  EXPECT_TRUE(h.ByText("Search stations…").empty());
}

TEST(TextInputTest, TextAreaTakesLinesAndSelectableTextCopies) {
  Harness h;
  std::string notes;
  h.Build([&](Ctx& c) {
    c.Root().Padding(10).Gap(8).Children([&] {
      c.TextArea("notes", notes).Width(200).MinHeight(60);
      c.SelectableText("about", "Version 1.2.3");
    });
  });
  h.Click("notes");
  h.Type("one");
  h.PressKey(key::Enter);
  h.Type("two");
  EXPECT_EQ(notes, "one\ntwo");
  h.PressKey(key::Up);
  h.Type("!");
  EXPECT_EQ(notes, "one!\ntwo");
  h.DoubleClick("about");
  h.PressKey('a', kModCtrl);
  h.PressKey('c', kModCtrl);
  EXPECT_EQ(h.Clipboard(), "Version 1.2.3");
}

// The combobox primitives as a searchable picker uses them.
TEST(TextInputTest, ComboboxFiltersHighlightsAndChooses) {
  Harness h({.size = {360, 400}});
  std::string text;
  std::vector<std::string> countries = {"de", "fr", "nz", "pg"};
  std::vector<std::string> names = {"Germany", "France", "New Zealand", "Papua New Guinea"};
  std::optional<std::string> chosen;
  bool open = false, filtering = false;
  h.Build([&](Ctx& c) {
    El f = c.ComboField("country", text, {.placeholder = "Germany"}).Width(200).Height(28);
    open = f.PopupOpen();
    filtering = f.Filtering();
    c.ComboPopup("country", [&] {
      for (size_t i = 0; i < names.size(); ++i) {
        if (filtering && names[i].find(text) == std::string::npos) continue;
        El it = c.ComboItem("country", countries[i]).Padding(6, 8);
        it.Children([&] { c.Text(names[i]); });
      }
    });
    if (auto ch = f.Chosen()) chosen = ch;
  });
  h.Click("country");
  EXPECT_TRUE(open);
  EXPECT_FALSE(filtering);
  h.Frame();
  EXPECT_TRUE(h.Find("country:item:pg").Exists());
  h.Type("New");
  EXPECT_TRUE(filtering);
  h.Frame();
  EXPECT_FALSE(h.Find("country:item:de").Exists());
  h.PressKey(key::Down);
  h.PressKey(key::Down);
  EXPECT_TRUE(h.Find("country:item:pg").Selected()) << "the second match is highlighted";
  h.PressKey(key::Enter);
  EXPECT_EQ(chosen, "pg");
  EXPECT_FALSE(open);
  // Escape closes the popup; a click on an item chooses it.
  h.PressKey(key::Down);
  EXPECT_TRUE(open);
  h.PressKey(key::Escape);
  EXPECT_FALSE(open);
  h.PressKey(key::Down);
  h.Frame();
  h.Click("country:item:fr");
  EXPECT_EQ(chosen, "fr");
  EXPECT_FALSE(h.Find("country:popup").Exists() && !h.Find("country:popup").Hidden())
      << "gone in the frame of the choice";
  h.Frame();
  EXPECT_FALSE(open);
  EXPECT_EQ(h.Focused(), "country") << "items do not take the focus";
}

}  // namespace
}  // namespace sonavel::framework::ui
