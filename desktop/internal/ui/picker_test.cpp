// Searchable pickers: folding, ranking, the shell's matcher, the widget.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "ui/discover.h"
#include "ui/picker.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::ElementsAre;

// Builds the keys through foldedKeys, as searchOptions expects, and leaves secondary empty, so a
// row shows just its label and perhaps the check mark.
pickOption Opt(std::string code, std::string label, std::vector<std::string> names) {
  return {std::move(code), std::move(label), "", foldedKeys(names)};
}

// Reduces a result to its codes, so that order and membership can be checked in one comparison.
std::vector<std::string> Codes(const std::vector<pickOption>& v) {
  std::vector<std::string> out;
  for (const auto& o : v) out.push_back(o.code);
  return out;
}

TEST(PickerTest, FoldingAndKeys) {
  EXPECT_EQ(foldQuery("  New   Zealand \t"), "new zealand");
  EXPECT_EQ(foldQuery("Évora"), "evora");
  // Three spellings fold to "evora" and leave one key; the empty and the blank text fold to
  // nothing and leave none.
  EXPECT_THAT(foldedKeys({"Évora", "evora", "", "  ", "EVORA", "Lisboa"}),
              ElementsAre("evora", "lisboa"));
  EXPECT_EQ(matchRank("new zealand", "new"), 0);
  EXPECT_EQ(matchRank("papua new guinea", "new"), 1);
  EXPECT_EQ(matchRank("renewal", "new"), 2);
  EXPECT_EQ(matchRank("germany", "new"), -1);
}

TEST(PickerTest, RanksStablyAndFiltersOut) {
  std::vector<pickOption> opts = {
      Opt("DE", "Germany", {"Germany", "Deutschland"}),
      Opt("RN", "Renewal", {"Renewal"}),
      Opt("PG", "Papua New Guinea", {"Papua New Guinea"}),
      Opt("NZ", "New Zealand", {"New Zealand", "Aotearoa"}),
      Opt("NC", "New Caledonia", {"New Caledonia"}),
      Opt("PT", "Évora", {"Évora"}),
  };
  // NZ and NC start with the query and keep their list order, PG has it at a word start, RN inside
  // a word. RN stands before the others in the list, so the result shows that rank goes before
  // position.
  EXPECT_THAT(Codes(searchOptions(opts, "new")), ElementsAre("NZ", "NC", "PG", "RN"));
  EXPECT_THAT(Codes(searchOptions(opts, "ÉVORA")), ElementsAre("PT"));
  EXPECT_THAT(Codes(searchOptions(opts, "   ")), ElementsAre("DE", "RN", "PG", "NZ", "NC", "PT"));
  EXPECT_TRUE(searchOptions(opts, "xyz").empty());
  // Ignores the query and returns the positions backwards, after two that do not exist in a list
  // of six: 99 and -1. The expected result therefore shows both the order and the skipping.
  OptionMatcher reverse = [](const std::vector<std::vector<std::string>>& keys, std::string_view) {
    std::vector<int> out = {99, -1};
    for (int i = int(keys.size()) - 1; i >= 0; --i) out.push_back(i);
    return out;
  };
  EXPECT_THAT(Codes(searchOptionsVia(reverse, opts, "x")),
              ElementsAre("PT", "NC", "NZ", "PG", "RN", "DE"))
      << "the matcher's order; positions outside the list skipped";
  // Without a matcher the result equals that of searchOptions for the same query.
  EXPECT_THAT(Codes(searchOptionsVia(nullptr, opts, "new")), ElementsAre("NZ", "NC", "PG", "RN"));
}

// Plays the caller's part: it keeps the searchSel across frames and collects the chosen codes.
// View never changes current, so a test has to set it after a choice, as a real caller would.
struct PickerRig {
  searchSel sel;
  std::vector<pickOption> opts = {Opt("DE", "Germany", {"Germany"}),
                                  Opt("PG", "Papua New Guinea", {"Papua New Guinea"}),
                                  Opt("NZ", "New Zealand", {"New Zealand"})};
  std::string current = "Germany";
  std::vector<std::string> chosen;
  void View(tk::Ctx& c) {
    Palette p = BasePalette(false);
    c.Root().Background(p.PanelSolid).Padding(12).Children([&] {
      auto [code, ok] = searchSelect(c, sel, "pick:country", "Country", current, 220, opts, p);
      if (ok) chosen.push_back(code);
    });
  }
};

// Walks one picker through its whole cycle in order, each step starting from the state the last
// one left: idle, entered, filtering, chosen, entered again without a match, and left.
TEST(SearchSelectTest, EnterEmptiesFilterRanksChooseAndLeave) {
  testkit::Harness h({.size = {300, 360}});
  ASSERT_TRUE(h.Ready());
  PickerRig rig;
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  h.Frame();
  EXPECT_EQ(rig.sel.text, "Germany") << "idle: the current value";
  EXPECT_EQ(h.Find("pick:country").Bounds().h, 30);
  h.Click("pick:country:field");
  h.Frame();
  EXPECT_EQ(rig.sel.text, "") << "entering empties the field at once";
  EXPECT_TRUE(h.Find("pick:country:field:item:DE").Exists()) << "all options listed";
  h.Type("new");
  h.Frame();
  // Collects the rows by their key prefix, so other children of the list would not disturb the
  // count. Germany does not contain "new", which leaves two.
  std::vector<testkit::Element> listed;
  for (const auto& e : h.Find("pick:country:list").Children()) {
    if (e.Key().starts_with("pick:country:field:item:")) listed.push_back(e);
  }
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Key(), "pick:country:field:item:NZ") << "New Zealand first";
  h.PressKey(tk::key::Down);
  h.PressKey(tk::key::Enter);
  EXPECT_THAT(rig.chosen, ElementsAre("NZ"));
  // The text is empty right after choosing; the current value returns when the field is idle.
  EXPECT_EQ(rig.sel.text, "");
  rig.current = "New Zealand";
  h.Click("pick:country:field");
  h.Frame();
  h.Type("zzz");
  h.Frame();
  auto noMatch = h.Find("pick:country:field:item:" + kNoMatchID);
  ASSERT_TRUE(noMatch.Exists());
  // Guards the growing text element: without Grow the message could be laid out narrower than its
  // row.
  EXPECT_GT(noMatch.Children()[0].Bounds().w, 100) << "the text takes the row";
  EXPECT_EQ(noMatch.AllText(), "");  // flat text: the label holds it
  EXPECT_EQ(h.ByLabel("No matches").size(), 1u);
  EXPECT_TRUE(testkit::MatchesGolden(h.Render(), "testdata/picker_nomatch.png"));
  h.Click("pick:country:field:item:" + kNoMatchID);
  EXPECT_THAT(rig.chosen, ElementsAre("NZ")) << "choosing the no-match row returns nothing";
  h.PressKey(tk::key::Escape);
  // The view is 300 by 360 and the picker covers x 12 to 232 and y 12 to 42, so this point lies
  // outside it and the click takes the focus away.
  h.ClickAt({280, 340});
  h.Frame();
  h.Frame();
  EXPECT_EQ(rig.sel.text, "New Zealand") << "leaving without choosing shows the current value";
}

TEST(SearchSelectTest, CheckMarkOnlyOnTheCurrentLabel) {
  testkit::Harness h({.size = {300, 360}});
  ASSERT_TRUE(h.Ready());
  PickerRig rig;
  // Matches no option's label, so every row should hold one child, the label.
  rig.current = "Somewhere else";
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  h.Click("pick:country:field");
  h.Frame();
  for (std::string code : {"DE", "PG", "NZ"}) {
    auto item = h.Find("pick:country:field:item:" + code);
    ASSERT_TRUE(item.Exists());
    EXPECT_EQ(item.Children().size(), 1u) << "no check mark: " << code;
  }
  // The value changes while the popup is open; the next frame gives the row of Germany a second
  // child, the check mark.
  rig.current = "Germany";
  h.Frame();
  EXPECT_EQ(h.Find("pick:country:field:item:DE").Children().size(), 2u);
  EXPECT_TRUE(testkit::MatchesGolden(h.Render(), "testdata/picker_open.png"));
}

}  // namespace
}  // namespace sonavel::ui
