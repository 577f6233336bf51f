// The search history under the focused field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Queries(3) gives q0, q1 and q2; Queries(0) gives an empty list. RowsShown builds its keys from
// the same names.
std::vector<std::string> Queries(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string q = "q";  // appended, not added: GCC 12 at -O3 misreads the sum
    q += std::to_string(i);
    out.push_back(q);
  }
  return out;
}

// A panel whose search field is focused.
void Focus(PanelRig& r) {
  // The field must exist before it can be clicked, and the history appears only in the frame drawn
  // after the click has moved the focus.
  r.Build();
  r.h.Click("q");
  r.h.Frame();
}

// Looks rows up by key, so rows scrolled out of the box count too: eight rows need 320 px and the
// box has 205.
int RowsShown(PanelRig& r, int n) {
  int shown = 0;
  for (int i = 0; i < n; ++i) shown += r.Has("hist:q" + std::to_string(i));
  return shown;
}

// The cases sit on both sides of the limit, at 5 and 6 entries, plus the empty list. The second
// half follows the expanded state across changes of the list.
TEST(SearchHistoryTest, FiveRowsThenShowMore) {
  struct Case {
    int n;
    int rows;
    bool more;
  } cases[] = {{0, 0, false}, {5, 5, false}, {6, 5, true}, {15, 5, true}};
  for (const Case& c : cases) {
    FakeCommands cmd;
    PanelRig r(&cmd);
    r.model.History = app::SharedList<std::string>(Queries(c.n));
    Focus(r);
    EXPECT_EQ(RowsShown(r, c.n), c.rows) << c.n;
    EXPECT_EQ(r.Has("histmore"), c.more) << c.n;
    // The note may be found as a label or as a text, so both are added up; it must turn up exactly
    // once, and only for the empty history.
    EXPECT_EQ(r.h.ByLabel("No recent searches").size() + r.h.ByText("No recent searches").size(),
              c.n == 0 ? 1u : 0u);
  }
  FakeCommands cmd;
  PanelRig r(&cmd);
  r.model.History = app::SharedList<std::string>(Queries(8));
  Focus(r);
  // Five rows and the 36 px button make 236 px, so the button is partly cut off until the list is
  // scrolled.
  r.h.Scroll("histscroll", 0, 100);  // below the 205 px box's fold
  r.h.Frame();
  r.h.Click("histmore");
  EXPECT_EQ(r.h.Focused(), "q") << "the field keeps the focus";
  r.h.Frame();
  EXPECT_EQ(RowsShown(r, 8), 8);
  // Three entries would need no expanding at all, yet the choice made earlier must still hold when
  // twelve arrive.
  r.model.History = app::SharedList<std::string>(Queries(3));
  r.Build();
  r.model.History = app::SharedList<std::string>(Queries(12));
  r.Build();
  EXPECT_EQ(RowsShown(r, 12), 12) << "every query, also after the history shrank and grew";
}

TEST(SearchHistoryTest, ARowPutsItsQueryBackUnlessItIsThere) {
  FakeCommands cmd;
  PanelRig r(&cmd);
  // Quotes and braces check that a query passes through keys, labels and commands unchanged.
  r.model.History = app::SharedList<std::string>({"jazz", "\"quoted\" {braced}"});
  Focus(r);
  r.h.Click("hist:\"quoted\" {braced}");
  EXPECT_EQ(r.panel.query, "\"quoted\" {braced}");
  EXPECT_THAT(cmd.calls, ElementsAre("RecordSearch \"quoted\" {braced}"));
  EXPECT_EQ(r.h.Focused(), "q");
  cmd.calls.clear();
  r.panel.query = "j";  // one letter: still the focused scene
  r.h.Frame();
  r.h.Click("hist:jazz");
  EXPECT_EQ(r.panel.query, "jazz");
  r.panel.query = "j";
  r.model.History = app::SharedList<std::string>({"j"});
  r.Build();
  // The click on jazz was recorded too; without this clearing the last expectation would see that
  // call.
  cmd.calls.clear();
  r.h.Click("hist:j");
  EXPECT_THAT(cmd.calls, IsEmpty()) << "already the field's text";
}

TEST(SearchHistoryTest, RemoveAndClearWithUndo) {
  Commanded<RecHistoryEditor, RecHistoryRestorer, RecToastCloser> cmd;
  PanelRig r(&cmd);
  r.model.History = app::SharedList<std::string>({"b", "a {x}"});
  Focus(r);
  testkit::Element rm = r.Find("histrm:a {x}");
  ASSERT_TRUE(rm.Exists());
  // The braces in the query must survive the filling of the label's own placeholder.
  EXPECT_EQ(rm.Label(), "Remove a {x} from recent searches");
  r.h.Click("histrm:a {x}");
  EXPECT_THAT(cmd.calls, ElementsAre("RemoveSearch a {x}"));
  cmd.calls.clear();
  r.h.Click("histclear");
  EXPECT_THAT(cmd.calls, ElementsAre("ClearSearches"));
  // The fake commands do not touch the model, so the test empties it by hand. Undo must then still
  // bring back both queries from the copy made at clearing.
  r.model.History = {};
  r.h.Frame();
  auto undo = r.h.ByLabel("Undo");
  ASSERT_EQ(undo.size(), 1u);
  r.h.Click(undo.front().Key());
  // The restore comes before the report that the toast closed, and the queries come back in their
  // old order.
  EXPECT_THAT(cmd.calls,
              ElementsAre("ClearSearches", "RestoreSearches b a {x}", "ToastClosed histclear"));
}

TEST(SearchHistoryTest, CapabilitiesDecideTheControls) {
  FakeCommands none;
  PanelRig r(&none);
  r.model.History = app::SharedList<std::string>({"jazz"});
  Focus(r);
  EXPECT_FALSE(r.Has("histclear"));
  EXPECT_FALSE(r.Has("histrm:jazz"));
  r.h.Click("hist:jazz");
  EXPECT_THAT(none.calls, ElementsAre("RecordSearch jazz")) << "the rows still work";

  // This command object can edit but not restore, so clearing works and its toast appears without
  // an action.
  Commanded<RecHistoryEditor> noRestore;
  PanelRig r2(&noRestore);
  r2.model.History = app::SharedList<std::string>({"jazz"});
  Focus(r2);
  // The remove button is in its place but invisible until hovered or focused.
  testkit::Element x = r2.Find("histrm:jazz").Children().front();
  EXPECT_EQ(x.TextColor().a, 0);
  r2.h.Click("histclear");
  r2.h.Frame();
  EXPECT_TRUE(r2.h.ByLabel("Undo").empty()) << "no restorer: no Undo";
  EXPECT_FALSE(r2.h.ByText("Search history cleared").empty());
}

}  // namespace
}  // namespace sonavel::ui
