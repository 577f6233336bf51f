// The compiler and its plan, with the stored layout overrides it applies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/clock.h"
#include "library/store.h"
#include "skin/compiler.h"
#include "skin/json.h"
#include "skin/testsupport/skintest.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::skin {

// GoogleTest looks this up by the type's own namespace, so it has to stay in sonavel::skin and
// outside the unnamed namespace below. Inside that one the lookup would miss it, and a failed
// match would not print these three fields.
void PrintTo(const OverrideIssue& i, std::ostream* os) {
  *os << "{" << i.OperationID << ", " << i.Class << ", " << i.Reason << "}";
}

namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Wraps the node's JSON as the "root" of a widget document and hands the whole to the real
// decoder, so test nodes are read as package nodes are. A decoding error is recorded with EXPECT,
// since a function that returns a value cannot use ASSERT. The test then goes on with whatever is
// in w.root.
Node Parse(std::string_view json) {
  WidgetDocument w;
  auto r = DecodeJSONAt(R"({"root":)" + std::string(json) + "}", w, "test");
  EXPECT_THAT(r, IsOk());
  return w.root;
}

// With a predicate the page holds the tree twice: a copy under "first", then the moved original
// under the unconditional "last". The copy must be made before the move. The node count doubles as
// well, so a tree of 256 nodes makes a page of 512.
PageDocument OnePage(std::string id, Node root, std::string when = "") {
  PageDocument p{.schemaVersion = 1, .id = id, .pluginAPI = 1};
  if (!when.empty()) p.variants.push_back({.name = "first", .when = when, .root = root});
  p.variants.push_back({.name = "last", .root = std::move(root)});
  return p;
}

// Note the argument order: the operation comes before the target. Surface, page, base skin and
// destination keep their defaults, and a test that needs one sets it on the returned value.
Override Op(std::string id, std::string kind, std::string op, std::string target,
            std::map<std::string, Value> payload = {}) {
  return {.SchemaVersion = 1,
          .ID = std::move(id),
          .TargetKind = std::move(kind),
          .Target = std::move(target),
          .Operation = std::move(op),
          .Payload = std::move(payload)};
}

Value Str(std::string s) { return {.Literal = Any::OfString(std::move(s))}; }
// Builds a JSON array as text and reads it back, so {"l1","l2"} becomes ["l1","l2"]. The strings
// are not escaped and the result is dereferenced unchecked, so pass plain IDs without quotes or
// backslashes.
Value Strs(std::vector<std::string> list) {
  std::string json = "[";
  for (size_t i = 0; i < list.size(); ++i) json += (i ? ",\"" : "\"") + list[i] + "\"";
  return *ReadValue(json + "]");
}

// The expected outcome of a compile or a page lookup, flattened to three strings so that one
// EXPECT_EQ checks class, location and text together. Success is {"ok"} with the other two left
// empty.
struct Want {
  std::string cls, path, message;
  bool operator==(const Want&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << w.cls << " | " << w.path << " | " << w.message;
}
// Reduces a result to a Want. A validation error gives its class, path and text. Any other error
// gets the class "plain" and no path, so a failure of the wrong sort shows up as a mismatch and
// not as a crash.
template <class T>
Want Fault(const base::Result<T>& r) {
  if (r) return {"ok"};
  const ValidationError* v = AsValidationError(r.error());
  return v ? Want{v->Class, v->Path, v->Err.Text()} : Want{"plain", "", r.error().Text()};
}

// Loads the minimal package once per test, through the same zip and loader path a package takes,
// and keeps it as the starting point for the compiles. A test changes only the pages, grants or
// fields it is about, then checks the plan or the fault that comes back.
class CompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = skintest::Core::New();
    ASSERT_TRUE(core_);
    auto pkg = LoadPackage(skintest::Zip(skintest::MinimalPackage()), skintest::Options(Reg()));
    ASSERT_THAT(pkg, IsOk());
    base_ = std::move(*pkg);
    // Only these two page IDs may be opened on the package's first surface. Other pages still
    // compile into the plan, which lets VariantsAndPages tell "compiled" from "allowed".
    base_.Skin.surfaces[0].allowedPages = {"home", "other"};
  }
  const pluginhost::Registry& Reg() { return core_->Registry(); }

  // The base package with these pages (replacing "home" and others).
  base::Result<PlanPtr> Compile(std::map<std::string, PageDocument> pages,
                                const std::vector<Override>& overrides = {},
                                std::vector<std::string> grants = {"ui.compose"},
                                std::function<void(Package&)> edit = {}) {
    // Works on a copy, so neither the pages nor an edit leaks into the next compile of the same
    // test.
    Package p = base_;
    for (auto& [id, page] : pages) p.Pages[id] = std::move(page);
    // Runs after the pages are in place, so an edit sees the final page map and has the last word
    // on it.
    if (edit) edit(p);
    // The compiler lives only for this call, while tests go on to query the plan. A plan must
    // therefore not lean on the compiler object. The registry it was given belongs to core_ and
    // lasts for the whole test.
    Compiler c(&Reg());
    return c.Compile(std::make_shared<const Package>(std::move(p)), overrides, grants);
  }
  // The short form for one tree: page "home" with a single unconditional variant and no overrides.
  base::Result<PlanPtr> CompileRoot(std::string_view json,
                                    std::vector<std::string> grants = {"ui.compose"}) {
    return Compile({{"home", OnePage("home", Parse(json))}}, {}, std::move(grants));
  }

  // Owns the registry that Reg() hands out. It is declared before base_, so it is destroyed after
  // it.
  std::unique_ptr<skintest::Core> core_;
  Package base_;
};

// Nests boxes from the inside out and returns depth + 1 levels, because the innermost box is there
// before the loop starts. Chain(31) is 32 levels deep.
Node Chain(int depth) {
  Node n{.type = "box"};
  for (int i = 0; i < depth; ++i) {
    Node parent{.type = "box"};
    parent.children.push_back(std::move(n));
    n = std::move(parent);
  }
  return n;
}

// The root counts as one of the nodes: Wide(256) is a column with 255 spacers. The tree is only
// two levels deep, so the node budget is reached without touching the depth limit.
Node Wide(int nodes) {
  Node root{.type = "column"};
  for (int i = 1; i < nodes; ++i) root.children.push_back(Node{.type = "spacer"});
  return root;
}

// A table of single-node rules. Each row compiles one tree as page "home" and compares the whole
// fault, so a change of class or wording fails here too. The grants come last and have a default,
// so that only a row about capabilities has to name them.
TEST_F(CompilerTest, NodeRules) {
  struct Case {
    std::string name;
    std::string root;
    Want want;
    std::vector<std::string> grants = {"ui.compose"};
  };
  const std::string home = "pages/home.json";
  // Several rows sit just past a limit: percent 101, minimum 5 over maximum 4, nine actions. Left,
  // right and width together fix one axis three times. Expression errors give an offset counted
  // from 0: "surface.width <" is 15 bytes long, so byte 15 is the end of the text, where the
  // right-hand operand is missing. The rows for the vu widget differ only in the analysis.read
  // grant.
  const std::vector<Case> cases = {
      {"same ID twice",
       R"({"type":"row","children":[{"type":"box","id":"a"},{"type":"box","id":"a"}]})",
       {"duplicate-id", home, "duplicate or invalid instance ID \"a\""}},
      {"numeric when",
       R"({"type":"box","when":"surface.width"})",
       {"invalid-expression", home, "invalid when: expression is not boolean"}},
      {"bad enabledWhen",
       R"({"type":"box","enabledWhen":"surface.width <"})",
       {"invalid-expression", home,
        "invalid enabledWhen: invalid-expression at byte 15: expected a value"}},
      {"numeric effect condition",
       R"({"type":"box","effects":[{"kind":"spin","period":2000,"while":"surface.width"}]})",
       {"invalid-expression", home, "invalid effect condition: expression is not boolean"}},
      {"fill weight 0",
       R"({"type":"box","width":{"kind":"fill","weight":0}})",
       {"invalid-layout", home, "invalid dimension constraints"}},
      {"percent 101",
       R"({"type":"box","width":{"kind":"percent","value":101}})",
       {"invalid-layout", home, "invalid dimension constraints"}},
      {"negative fixed",
       R"({"type":"box","height":{"kind":"fixed","value":-1}})",
       {"invalid-layout", home, "invalid dimension constraints"}},
      {"min above max",
       R"({"type":"box","width":{"kind":"hug","min":5,"max":4}})",
       {"invalid-layout", home, "minimum exceeds maximum"}},
      {"unknown kind",
       R"({"type":"box","width":{"kind":"auto"}})",
       {"invalid-layout", home, "unknown dimension kind"}},
      {"overconstrained anchor",
       R"({"type":"box","anchor":{"left":1,"right":1,"width":5}})",
       {"invalid-layout", home, "absolute anchor is overconstrained"}},
      {"button without a name",
       R"({"type":"button"})",
       {"invalid-layout", home, "interactive node has no accessible name"}},
      {"slider with a key", R"({"type":"slider","label":{"string":"demo.title"}})", {"ok"}},
      {"scroll of two",
       R"({"type":"scroll","children":[{"type":"box"},{"type":"box"}]})",
       {"invalid-layout", home, "scroll requires one child"}},
      {"slot over its maximum",
       R"({"type":"slot","maxChildren":1,"children":[{"type":"box"},{"type":"box"}]})",
       {"invalid-layout", home, "slot child count is outside its bounds"}},
      {"slot under its minimum",
       R"({"type":"slot","minChildren":2,"children":[{"type":"box"}]})",
       {"invalid-layout", home, "slot child count is outside its bounds"}},
      {"widget without its capability",
       R"({"type":"widget","widget":"sonavel.audioAnalysis.vu"})",
       {"permission-denied", home,
        "widget sonavel.audioAnalysis.vu needs capability analysis.read"}},
      {"widget with its capability",
       R"({"type":"widget","widget":"sonavel.audioAnalysis.vu"})",
       {"ok"},
       {"ui.compose", "analysis.read"}},
      {"label required",
       R"({"type":"widget","widget":"sonavel.player.playButton"})",
       {"invalid-layout", home, "native widget requires a label"}},
      {"unknown widget",
       R"({"type":"widget","widget":"nothing"})",
       {"unknown-contribution", home, "unknown widget \"nothing\""}},
      {"nine actions",
       R"({"type":"button","label":"b","onPress":[{"action":"back"},{"action":"back"},
           {"action":"back"},{"action":"back"},{"action":"back"},{"action":"back"},{"action":"back"},
           {"action":"back"},{"action":"back"}]})",
       {"resource-limit", home, "too many actions"}},
      {"host-owned ID",
       R"({"type":"box","id":"host"})",
       {"host-owned", home, "the name is reserved for host controls"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the rows all fail at the same source line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fault(CompileRoot(c.root, c.grants)), c.want);
  }
  // Non-finite sizes come only from code, not from documents.
  Node inf{.type = "box", .width = Dimension{.kind = "fixed", .value = INFINITY}};
  // JSON has no way to write infinity, so this node is built directly and not through Parse. It
  // gets a message of its own, apart from the one for sizes out of range.
  EXPECT_EQ(Fault(Compile({{"home", OnePage("home", inf)}})),
            (Want{"invalid-layout", home, "non-finite dimension"}));
}

// Checks each limit from both sides, with the largest tree that passes and the next one that does
// not.
TEST_F(CompilerTest, Budgets) {
  const std::string home = "pages/home.json";
  // 31 wrappers and the innermost box make 32 levels, the deepest tree allowed. Chain(32) has 33.
  EXPECT_THAT(Compile({{"home", OnePage("home", Chain(31))}}), IsOk());
  EXPECT_EQ(Fault(Compile({{"home", OnePage("home", Chain(32))}})),
            (Want{"resource-limit", home, "layout depth exceeds 32"}));
  // 512 nodes in one page, counted over its variants.
  EXPECT_THAT(Compile({{"home", OnePage("home", Wide(256), "surface.width > 1")}}), IsOk());
  // The tree is in both variants, so this page holds 2 * 257 = 514 nodes, against 2 * 256 = 512
  // just before.
  EXPECT_EQ(Fault(Compile({{"home", OnePage("home", Wide(257), "surface.width > 1")}})),
            (Want{"resource-limit", home, "layout node budget exhausted"}));
  // 2000 in the plan, though every page stays below 512.
  std::map<std::string, PageDocument> pages;
  // Pages "a0" to "a3" compile before "home".
  for (int i = 0; i < 4; ++i)
    pages["a" + std::to_string(i)] = OnePage("a" + std::to_string(i), Wide(499));
  // Four pages of 499 nodes make 1996, and 4 more reach 2000 exactly. The later Wide(5) makes
  // 2001. Since "home" compiles last, the budget runs out there and the error carries its path.
  pages["home"] = OnePage("home", Wide(4));
  // Passes the map by copy, so it can be changed and compiled again below.
  EXPECT_THAT(Compile(pages), IsOk());
  pages["home"] = OnePage("home", Wide(5));
  EXPECT_EQ(Fault(Compile(pages)), (Want{"resource-limit", home, "layout node budget exhausted"}));
}

// First the rules a page's variants must meet at compile time, then how the finished plan picks a
// page and a variant from a snapshot.
TEST_F(CompilerTest, VariantsAndPages) {
  const std::string home = "pages/home.json";
  // A page whose only variant has a predicate.
  PageDocument only{.schemaVersion = 1, .id = "home", .pluginAPI = 1};
  // Without a final variant that has no predicate, a page could have nothing to show when the
  // conditions are false.
  only.variants.push_back({.when = "surface.width > 1", .root = Node{.type = "box"}});
  EXPECT_EQ(Fault(Compile({{"home", only}})),
            (Want{"invalid-layout", home, "final variant must be unconditional"}));
  // A page with no variants at all breaks the same rule and gets the same message.
  PageDocument none{.schemaVersion = 1, .id = "home", .pluginAPI = 1};
  EXPECT_EQ(Fault(Compile({{"home", none}})),
            (Want{"invalid-layout", home, "final variant must be unconditional"}));
  PageDocument numeric = OnePage("home", Node{.type = "box"}, "surface.width");
  // The path here points into the document at "#/variants", unlike the faults of nodes, which name
  // only the file.
  EXPECT_EQ(Fault(Compile({{"home", numeric}})),
            (Want{"invalid-expression", "pages/home.json#/variants",
                  "invalid variant predicate: expression is not boolean"}));

  // Two variants may use the same instance IDs; the first that holds is shown.
  Node a = Parse(R"({"type":"box","id":"x"})");
  // Both variants of "home" hold a node "x", and the compile still passes: IDs must be unique
  // within a variant, not across the page. "hidden" compiles too, although no surface allows it.
  auto plan = Compile({{"home", OnePage("home", a, "surface.width < 480")},
                       {"other", OnePage("other", Node{.type = "box"})},
                       {"hidden", OnePage("hidden", Node{.type = "box"})}});
  ASSERT_THAT(plan, IsOk());
  // One width on each side of the 480 in the predicate: 600 makes it false, 300 makes it true.
  auto wide = pluginhost::NewSnapshot(1, 1, {{"surface.width", pluginhost::NumberValue(600)}});
  auto narrow = pluginhost::NewSnapshot(1, 1, {{"surface.width", pluginhost::NumberValue(300)}});
  // The empty page ID selects "home" on this surface. The variant name proves it, since "other"
  // has no variant called "first".
  EXPECT_EQ((*plan)->Page("main", "", narrow)->VariantName(), "first");
  EXPECT_EQ((*plan)->Page("main", "", wide)->VariantName(), "last");
  // A predicate that cannot be evaluated is an error. The plan does not fall through to the
  // unconditional variant, so a caller has to supply the values the predicates read. The path is
  // the page ID here, not a file.
  EXPECT_EQ(Fault((*plan)->Page("main", "home", pluginhost::NewSnapshot(1, 1))),
            (Want{"invalid-expression", "home", "missing slow value surface.width"}));

  // A qualified page ID finds the plain one; pages the surface does not allow are refused.
  auto q = (*plan)->Page("main", "example.skin.other", wide);
  ASSERT_THAT(q, IsOk());
  EXPECT_EQ(q->PageID(), "other");
  // A page that exists but is not allowed gives the same class and message as one that does not
  // exist, as the next check shows.
  EXPECT_EQ(Fault((*plan)->Page("main", "hidden", wide)),
            (Want{"unknown-contribution", "hidden", "page is absent or not allowed"}));
  EXPECT_EQ(Fault((*plan)->Page("main", "gone", wide)),
            (Want{"unknown-contribution", "gone", "page is absent or not allowed"}));
  EXPECT_EQ(Fault((*plan)->Page("side", "", wide)),
            (Want{"unknown-contribution", "side", "unknown surface"}));
}

// One composed widget is used twice on a page. Its inner IDs have to be made unique per use, or
// the second use would count as a duplicate.
TEST_F(CompilerTest, ComposedWidgets) {
  WidgetDocument w{
      .schemaVersion = 1,
      .id = "pair",
      .pluginAPI = 1,
      .root =
          Parse(R"({"type":"row","id":"inner","children":[{"type":"text","id":"x","text":"t"}]})")};
  auto plan = Compile({{"home", OnePage("home", Parse(R"({"type":"column","children":[
      {"type":"widget","id":"a","widget":"pair"},{"type":"widget","id":"b","widget":"pair"}]})"))}},
                      {}, {"ui.compose"}, [&](Package& p) { p.Widgets["pair"] = w; });
  ASSERT_THAT(plan, IsOk());
  auto page = (*plan)->Page("main", "", pluginhost::NewSnapshot(1, 1));
  ASSERT_THAT(page, IsOk());
  const CompiledNode* a = page->Root()->Children[0].get();
  // The widget node stays in the tree under its own ID, and the root of the composed document
  // becomes its child.
  EXPECT_EQ(a->Node.id, "a");
  EXPECT_EQ(a->Children[0]->Node.id, "a.inner");
  // The prefix is the ID of the widget instance, not the chain of parents: "x" sits inside "inner"
  // but becomes "a.x", not "a.inner.x". Overrides that target inner nodes depend on this form.
  EXPECT_EQ(a->Children[0]->Children[0]->Node.id, "a.x");
  EXPECT_EQ(page->Root()->Children[1]->Children[0]->Children[0]->Node.id, "b.x");

  // A composed widget that contains itself through another.
  WidgetDocument loop1{.schemaVersion = 1,
                       .id = "one",
                       .pluginAPI = 1,
                       .root = Parse(R"({"type":"widget","id":"i","widget":"two"})")};
  WidgetDocument loop2{.schemaVersion = 1,
                       .id = "two",
                       .pluginAPI = 1,
                       .root = Parse(R"({"type":"widget","id":"j","widget":"one"})")};
  // The page uses "one", which holds "two", which holds "one" again. The compile stops at that
  // second visit, names the widget it came back to, and reports the page that started the chain.
  EXPECT_EQ(Fault(Compile(
                {{"home", OnePage("home", Parse(R"({"type":"widget","id":"w","widget":"one"})"))}},
                {}, {"ui.compose"},
                [&](Package& p) {
                  p.Widgets["one"] = loop1;
                  p.Widgets["two"] = loop2;
                })),
            (Want{"invalid-layout", "pages/home.json", "composed widget cycle at one"}));
}

TEST_F(CompilerTest, ThemeContrastAndPlanQuestions) {
  auto withTokens = [&](std::string text, std::string bg) {
    return Compile({}, {}, {"ui.compose"}, [&](Package& p) {
      // Replaces the whole token map, so the theme holds these two tokens and no others.
      p.Skin.theme.tokens = {{"panel.text", text}, {"panel.background", bg}};
    });
  };
  const Want low{"invalid-layout", "skin.json#/theme/tokens",
                 "required text contrast is below 4.5:1"};
  // One step of grey decides this. #777777 on white has a ratio of about 4.478 and fails the 4.5
  // minimum, while #767676 is slightly darker and passes.
  EXPECT_EQ(Fault(withTokens("#777777", "#ffffff")), low);
  EXPECT_THAT(withTokens("#767676", "#ffffff"), IsOk());
  // Three-digit colours do not pass in either position. White on black has the largest contrast
  // there is, yet "#fff" gets the contrast error, so these tokens need the six-digit form.
  EXPECT_EQ(Fault(withTokens("#fff", "#000000")), low);
  EXPECT_EQ(Fault(withTokens("#000000", "#fff")), low);
  EXPECT_THAT(withTokens("", "#fff"), IsOk());
  // Works out the failing pair by hand. The luminance of #777777 is about 0.1845, and (1 + 0.05) /
  // (0.1845 + 0.05) gives 4.478.
  EXPECT_NEAR(contrastRatio(*colorLuminance("#777777"), *colorLuminance("#ffffff")), 4.478, 0.001);

  auto plan = Compile({}, {}, {"ui.compose"}, [](Package& p) {
    p.Strings["en"] = {{"demo.title", "Demo"}, {"demo.only", "English"}};
    p.Strings["ru"] = {{"demo.title", "Демо"}, {"demo.only", ""}};
  });
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ((*plan)->Localize("ru", "demo.title"), "Демо");
  EXPECT_EQ((*plan)->Localize("ru", "demo.only"), "English");
  // There is no "ko" table, so the English text is used. A key that neither table has is not an
  // error either.
  EXPECT_EQ((*plan)->Localize("ko", "demo.title"), "Demo");
  EXPECT_EQ((*plan)->Localize("ru", "demo.none"), "");
  // The text scale has a floor of 1: 0.8 is raised to 1, while 1.25 is kept as it is.
  EXPECT_EQ((*plan)->ResolveTheme({.TextScale = 0.8}).TextScale, 1);
  EXPECT_EQ((*plan)->ResolveTheme({.TextScale = 1.25}).TextScale, 1.25);
  // The family name joins a fixed prefix, the package ID "example.skin" and the font's name, so
  // fonts of different packages with the same name stay apart.
  EXPECT_EQ((*plan)->FontFamily("title"), "sonavel.skin.example.skin.title");
  EXPECT_EQ((*plan)->Token("panel.text"), "#F0F0F0");
  // The plan carries the identity its commands run under: the package ID, the grants passed to the
  // compile and the commands the package declares.
  EXPECT_EQ((*plan)->Caller().PackageID, "example.skin");
  EXPECT_THAT((*plan)->Caller().Capabilities, ElementsAre("ui.compose"));
  EXPECT_THAT((*plan)->Caller().Use.Commands, ElementsAre("playback.toggle", "volume.set"));
}

TEST_F(CompilerTest, FocusOrder) {
  // The row "gone" makes this compile fail. "bad" has a condition as well, but on a known path, so
  // it is legal here and matters only once a page is evaluated.
  auto plan = CompileRoot(R"({"type":"column","id":"root","focusOrder":["c","a"],"children":[
      {"type":"button","id":"a","label":"a"},
      {"type":"widget","id":"b","widget":"sonavel.player.transport.full"},
      {"type":"slider","id":"c","label":"c"},
      {"type":"row","id":"gone","when":"missing.key == 1","children":[{"type":"button","id":"d","label":"d"}]},
      {"type":"row","id":"bad","when":"playback.state == \"x\"","children":[{"type":"button","id":"e","label":"e"}]},
      {"type":"tabs","id":"t","children":[{"type":"button","id":"f","label":"f"}]}]})");
  // "missing.key" is no data path: the compile refuses it.
  EXPECT_EQ(Fault(plan).message,
            "invalid when: invalid-expression at byte 12: unknown data path \"missing.key\"");
  plan = CompileRoot(R"({"type":"column","id":"root","focusOrder":["c","a","a","none"],"children":[
      {"type":"button","id":"a","label":"a"},
      {"type":"widget","id":"b","widget":"sonavel.player.transport.full"},
      {"type":"slider","id":"c","label":"c"},
      {"type":"row","id":"bad","when":"playback.state == \"x\"","children":[{"type":"button","id":"e","label":"e"}]},
      {"type":"tabs","id":"t","children":[{"type":"button","id":"f","label":"f"}]}]})");
  ASSERT_THAT(plan, IsOk());
  // playback.state is missing from the snapshot: "bad" fails to evaluate and is left out with its
  // child.
  auto page = (*plan)->Page("main", "", pluginhost::NewSnapshot(1, 1));
  ASSERT_THAT(page, IsOk());
  // The IDs listed in focusOrder come first, in that order. The repeated "a" and the unknown
  // "none" are dropped without an error. The other focusable nodes follow in document order, and
  // the tabs node is a stop itself, ahead of its child "f". The column "root" is no stop.
  EXPECT_THAT(page->FocusOrder(), ElementsAre("c", "a", "b", "t", "f"));

  // A hidden subtree is left out too.
  auto hidden = Compile({{"home", OnePage("home", Parse(R"({"type":"column","children":[
      {"type":"row","id":"r","children":[{"type":"button","id":"e","label":"e"}]},
      {"type":"button","id":"z","label":"z"}]})"))}},
                        {Op("op1", "instance", "hide", "r")});
  ASSERT_THAT(hidden, IsOk());
  EXPECT_THAT((*hidden)->Page("main", "", pluginhost::NewSnapshot(1, 1))->FocusOrder(),
              ElementsAre("z"));
}

// ---- overrides ----

class OverrideTest : public CompilerTest {
 protected:
  // A page "home" with a header and two slots, and a page "other" that also
  // holds "header".
  std::map<std::string, PageDocument> Pages() {
    // The numbers matter to the tests below. "left" has three children and a minimum of 2, so
    // exactly one can leave. "right" is full with its single child. "dock" is empty and sets no
    // maximum. The slots stand in the order left, right, dock, which decides whether a move can
    // work. "other" repeats "header" so that an override limited to one page can be told from one
    // that is not.
    return {
        {"home", OnePage("home", Parse(R"({"type":"column","id":"root","children":[
            {"type":"row","id":"header","children":[{"type":"text","id":"title","text":"T"}]},
            {"type":"slot","id":"left","allowRemove":true,"allowAdd":true,"allowReorder":true,"minChildren":2,
             "children":[{"type":"text","id":"l1","text":"1"},{"type":"text","id":"l2","text":"2"},
                         {"type":"text","id":"l3","text":"3"}]},
            {"type":"slot","id":"right","allowAdd":true,"allowRemove":true,"maxChildren":1,
             "children":[{"type":"text","id":"r1","text":"r"}]},
            {"type":"slot","id":"dock","allowAdd":true,"children":[]}]})"))},
        {"other", OnePage("other", Parse(R"({"type":"column","id":"root","children":[
            {"type":"row","id":"header","children":[]}]})"))},
    };
  }
  // Builds the pages afresh for each call, so the effects of one list of overrides never carry
  // over to the next.
  base::Result<PlanPtr> Apply(std::vector<Override> ops) { return Compile(Pages(), ops); }
  // The IDs of a node's children on a page.
  std::vector<std::string> Kids(const PlanPtr& plan, std::string_view page, std::string_view id) {
    auto p = plan->Page("main", page, pluginhost::NewSnapshot(1, 1));
    EXPECT_THAT(p, IsOk());
    std::vector<std::string> out;
    // A lambda cannot call itself by name, so it receives itself as the first argument. The search
    // goes depth first and returns the first match.
    auto find = [&](auto& self, const CompiledNode& n) -> const CompiledNode* {
      if (n.Node.id == id) return &n;
      for (const auto& c : n.Children) {
        if (auto* f = self(self, *c)) return f;
      }
      return nullptr;
    };
    // An ID that is not on the page gives an empty list, the same as a node without children.
    // Check the IDs in a test with care when it expects an empty list.
    if (const CompiledNode* n = find(find, *p->Root())) {
      for (const auto& c : n->Children) out.push_back(c->Node.id);
    }
    return out;
  }
  // Hidden nodes stay in the compiled tree with a flag set, which is why this walk can find them.
  // An absent ID also gives false, so EXPECT_FALSE alone does not prove that the node exists.
  bool Hidden(const PlanPtr& plan, std::string_view page, std::string_view id) {
    auto p = plan->Page("main", page, pluginhost::NewSnapshot(1, 1));
    bool hidden = false;
    auto walk = [&](auto& self, const CompiledNode& n) -> void {
      if (n.Node.id == id) hidden = n.Node.Hidden;
      for (const auto& c : n.Children) self(self, *c);
    };
    walk(walk, *p->Root());
    return hidden;
  }
};

// One long list mixes overrides that apply with ones that are refused. They take effect in list
// order and each sees the result of those before it, so moving an entry can change the outcome of
// later ones.
TEST_F(OverrideTest, IssuesAndEffects) {
  // Names the page in its qualified form. Only the "header" on "other" may be hidden, and the one
  // on "home" must stay visible.
  Override hideOther = Op("h2", "instance", "hide", "header");
  hideOther.Page = "example.skin.other";
  // "rm" takes "left" from three children to its minimum of 2, so "rm2" and "mv" are refused after
  // it. The two reorders then fail differently: the first names "l1" twice, the second leaves out
  // "l2". "aw" and "aw2" add the same widget and differ in the instance ID, of which the first is
  // refused.
  auto plan = Apply({
      Op("h1", "instance", "hide", "title"),
      Op("h1", "instance", "show", "title"),  // the same ID again: dropped without issue
      hideOther,
      Op("s1", "slot", "hide", "left"),
      Op("rm", "instance", "remove", "l3"),
      Op("rm2", "instance", "remove", "l2"),
      Op("mv", "instance", "move", "l1"),  // no destination, but the slot minimum comes first
      Op("ro", "slot", "reorder", "left", {{"order", Strs({"l1", "l1"})}}),
      Op("ro2", "slot", "reorder", "left", {{"order", Strs({"l1"})}}),
      Op("aw", "slot", "addWidget", "dock",
         {{"widget", Str("sonavel.player.transport.full")},
          {"instance", Str("sonavel.recovery.x")}}),
      Op("aw2", "slot", "addWidget", "dock",
         {{"widget", Str("sonavel.player.transport.full")},
          {"instance", Str("extra")},
          {"tint", Str("red")}}),
      Op("var", "instance", "setVariant", "header", {{"variant", Str("dense")}}),
      Op("prop", "instance", "setProperty", "header", {{"key", Str("k")}, {"value", Str("v")}}),
      Op("nobody", "instance", "hide", "nobody"),
      Override{.SchemaVersion = 2, .ID = "v2", .Operation = "hide"},
      Override{.SchemaVersion = 1, .ID = "base", .BaseSkin = "other.skin.x", .Operation = "hide"},
      Op("hostly", "instance", "hide", "host.bar"),
      Override{.SchemaVersion = 1,
               .ID = "po",
               .TargetKind = "surface",
               .Surface = "side",
               .Operation = "setPresetOrder"},
  });
  // Refused overrides do not fail the compile. The plan is still built and the refusals are listed
  // as issues.
  ASSERT_THAT(plan, IsOk());
  const PlanPtr& p = *plan;
  // The first "h1" hid the title. The second would show it again but has the same ID, so it has no
  // effect.
  EXPECT_TRUE(Hidden(p, "home", "title"));
  EXPECT_TRUE(Hidden(p, "other", "header"));
  EXPECT_FALSE(Hidden(p, "home", "header"));
  EXPECT_THAT(Kids(p, "home", "left"), ElementsAre("l1", "l2"));  // l3 removed; l2 then refused
  EXPECT_THAT(Kids(p, "home", "dock"), ElementsAre("extra"));
  auto page = p->Page("main", "home", pluginhost::NewSnapshot(1, 1));
  const CompiledNode* header = page->Root()->Children[0].get();
  EXPECT_EQ(header->Node.properties.at("variant").Literal.Text, "dense");
  EXPECT_FALSE(header->Node.properties.contains("k"));  // refused: no widget
  // Child 3 of the root is "dock", after "header", "left" and "right".
  const CompiledNode* extra = page->Root()->Children[3]->Children[0].get();
  EXPECT_EQ(extra->Node.type, "widget");
  EXPECT_EQ(extra->Node.widget, "sonavel.player.transport.full");
  EXPECT_THAT(extra->Node.properties, ::testing::SizeIs(3));  // widget, instance, tint
  // An added widget is resolved like one written in the page document, so the overrides must be in
  // place before the nodes are compiled.
  EXPECT_TRUE(extra->Native.has_value());

  // The issues keep the order of the overrides. "orphan" means that the target or surface was not
  // found, "host-owned" that it belongs to the host, and "override-quarantined" that the operation
  // itself was refused.
  EXPECT_THAT(
      p->OverrideIssues(),
      ElementsAre(
          OverrideIssue{"s1", "override-quarantined", "hide requires an instance"},
          OverrideIssue{"rm2", "override-quarantined", "slot minimum would be violated"},
          OverrideIssue{"mv", "override-quarantined", "slot minimum would be violated"},
          OverrideIssue{"ro", "override-quarantined", "invalid reorder ID"},
          OverrideIssue{"ro2", "override-quarantined", "reorder must name every child"},
          OverrideIssue{"aw", "override-quarantined", "invalid or duplicate widget instance"},
          OverrideIssue{"prop", "override-quarantined",
                        "property target must be a widget instance"},
          OverrideIssue{"nobody", "orphan", "target is absent"},
          OverrideIssue{"v2", "override-quarantined", "unsupported operation or base skin"},
          OverrideIssue{"base", "override-quarantined", "unsupported operation or base skin"},
          OverrideIssue{"hostly", "host-owned", "target is host-owned"},
          OverrideIssue{"po", "orphan", "surface is absent"}));
}

// A move touches two places, so a refused one must leave both as they were. Each case applies a
// single override to fresh pages, which leaves just one possible reason for its issue.
TEST_F(OverrideTest, Moves) {
  auto move = [](std::string id, std::string kind, std::string target, std::string dest) {
    Override o = Op(std::move(id), std::move(kind), "move", std::move(target));
    o.Destination = std::move(dest);
    return o;
  };
  // Into a full slot: refused, and the source keeps the child.
  auto plan = Apply({move("m1", "instance", "l1", "right")});
  ASSERT_THAT(plan, IsOk());
  // Taking "l1" would have left two children, which "left" permits. The refusal comes from "right"
  // alone, which already holds its maximum of one.
  EXPECT_THAT(Kids(*plan, "home", "left"), ElementsAre("l1", "l2", "l3"));
  EXPECT_THAT(
      (*plan)->OverrideIssues(),
      ElementsAre(OverrideIssue{"m1", "override-quarantined", "destination slot is at capacity"}));
  // From a slot before the destination: moved.
  plan = Apply({move("m2", "slot", "l1", "dock")});
  ASSERT_THAT(plan, IsOk());
  EXPECT_THAT(Kids(*plan, "home", "left"), ElementsAre("l2", "l3"));
  EXPECT_THAT(Kids(*plan, "home", "dock"), ElementsAre("l1"));
  EXPECT_THAT((*plan)->OverrideIssues(), IsEmpty());
  // The destination comes before the target: nothing moves, and the issue says why.
  plan = Apply({move("m3", "slot", "r1", "left")});
  ASSERT_THAT(plan, IsOk());
  // "left" has no maximum and "right" no minimum, so neither slot's limits stand in the way. Only
  // the order of the two in the document does.
  EXPECT_THAT(Kids(*plan, "home", "right"), ElementsAre("r1"));
  EXPECT_THAT((*plan)->OverrideIssues(),
              ElementsAre(OverrideIssue{"m3", "override-quarantined",
                                        "move destination precedes its target"}));
  // A target the page lacks stays an orphan.
  plan = Apply({move("m4", "slot", "absent", "left")});
  ASSERT_THAT(plan, IsOk());
  // The destination "left" exists, but without a target there is no order to compare, so the issue
  // must not claim that the destination comes first.
  EXPECT_THAT((*plan)->OverrideIssues(),
              ElementsAre(OverrideIssue{"m4", "orphan", "target is absent"}));
  // Into the moved node itself: the node would leave with its destination.
  plan = Apply({move("m5", "instance", "left", "left")});
  ASSERT_THAT(plan, IsOk());
  EXPECT_THAT(Kids(*plan, "home", "left"), ElementsAre("l1", "l2", "l3"));
  EXPECT_THAT((*plan)->OverrideIssues(),
              ElementsAre(OverrideIssue{"m5", "override-quarantined", "invalid move destination"}));
  // Removing a slot child above the minimum.
  plan = Apply({Op("r", "instance", "remove", "l2")});
  ASSERT_THAT(plan, IsOk());
  // Three children less one is 2, which still meets the minimum of the slot.
  EXPECT_THAT(Kids(*plan, "home", "left"), ElementsAre("l1", "l3"));
  // The page root cannot be removed.
  plan = Apply({Op("root", "instance", "remove", "root")});
  ASSERT_THAT(plan, IsOk());
  EXPECT_THAT((*plan)->OverrideIssues(),
              ElementsAre(OverrideIssue{"root", "override-quarantined",
                                        "application-owned recovery node cannot be changed"}));
}

TEST_F(OverrideTest, ResetsAndPresetOrder) {
  // Limits an override to page "home" on surface "main". A reset with this scope clears only
  // overrides of the same scope.
  auto scoped = [](Override o) {
    o.Surface = "main";
    o.Page = "home";
    return o;
  };
  Override reset = scoped(Op("reset", "instance", "resetSubtree", "header"));
  // The reset drops "a", which has the same target, and "b", whose target lies below it after a
  // dot. "c" survives because "headerbar" merely starts with the same letters, "d" because it has
  // no scope, and "e" because it comes after the reset. The reset itself is not part of the
  // result.
  std::vector<Override> ops = {scoped(Op("a", "instance", "hide", "header")),
                               scoped(Op("b", "instance", "hide", "header.title")),
                               scoped(Op("c", "instance", "hide", "headerbar")),
                               Op("d", "instance", "hide", "header"),
                               reset,
                               scoped(Op("e", "instance", "hide", "title"))};
  std::vector<std::string> kept;
  for (const Override& o : reduceResetOperations(ops)) kept.push_back(o.ID);
  EXPECT_THAT(kept, ElementsAre("c", "d", "e"));

  // A reset of kind "all" needs no target and drops whatever precedes it, scoped ("a") or not
  // ("d"). Only "e", which follows it, is kept.
  Override all{.ID = "all", .TargetKind = "all", .Operation = "resetSubtree"};
  kept.clear();
  for (const Override& o : reduceResetOperations({ops[0], ops[3], all, ops[5]}))
    kept.push_back(o.ID);
  EXPECT_THAT(kept, ElementsAre("e"));

  auto plan = Apply({Override{.SchemaVersion = 1,
                              .ID = "po",
                              .TargetKind = "surface",
                              .Surface = "main",
                              .Operation = "setPresetOrder",
                              .Payload = {{"order", Strs({"b", "a"})}}}});
  ASSERT_THAT(plan, IsOk());
  EXPECT_THAT((*plan)->PresetOrder(), ElementsAre("b", "a"));
}

TEST_F(OverrideTest, Aliases) {
  Override o = Op("a", "instance", "hide", "oldTitle");
  // Aliases are followed to the end of the chain: "oldTitle" leads to "midTitle" and that to
  // "title". A single step would leave a target that no longer exists.
  auto migrated = MigrateOverrides({o}, {{"oldTitle", "midTitle"}, {"midTitle", "title"}});
  ASSERT_THAT(migrated, IsOk());
  EXPECT_EQ((*migrated)[0].Target, "title");
  // Passes the override with its old target, so the compile itself has to apply the manifest's
  // aliases before it looks for the node.
  auto plan = Compile(Pages(), {o}, {"ui.compose"}, [](Package& p) {
    p.Manifest.aliases = {{"oldTitle", "title"}};
  });
  ASSERT_THAT(plan, IsOk());
  EXPECT_TRUE(Hidden(*plan, "home", "title"));

  // The override list is empty in this case and the next, so the alias table is checked even when
  // nothing uses it.
  EXPECT_EQ(Fault(Compile(Pages(), {}, {"ui.compose"},
                          [](Package& p) {
                            p.Manifest.aliases = {{"a", "b"}, {"b", "a"}};
                          })),
            (Want{"override-quarantined", "aliases", "alias cycle at a"}));
  // Two old names may not end at the same new one, or overrides of two separate nodes would land
  // on one.
  EXPECT_EQ(Fault(Compile(Pages(), {}, {"ui.compose"},
                          [](Package& p) {
                            p.Manifest.aliases = {{"a", "c"}, {"b", "c"}};
                          })),
            (Want{"override-quarantined", "aliases", "alias collision at c"}));
}

TEST(OverrideValidatorTest, Documents) {
  OverrideValidator v;
  // An error object converts to true when it holds an error, so false here means the document was
  // accepted.
  EXPECT_FALSE(
      v.ValidateOverride(R"({"schemaVersion":1,"id":"a","target":"title","operation":"hide"})"));
  // Unknown fields are refused and not skipped, so a misspelt field cannot quietly change what an
  // override does.
  base::Error unknown = v.ValidateOverride(R"({"id":"a","colour":"red"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Text(), "invalid-package: ui_override: json: unknown field \"colour\"");
  base::Error host = v.ValidateOverride(R"({"id":"a","target":"host"})");
  ASSERT_TRUE(host);
  EXPECT_EQ(host.Text(), "host-owned: ui_override: an override cannot target a host-owned control");
}

// Overrides kept by the real library store: the validator sets a bad row
// aside when the activation is loaded, the others apply.
TEST_F(OverrideTest, StoredRowsThroughTheLibraryStore) {
  sonavel::testing::TempDir dir;
  // The store is given a pointer to this clock, so the clock is declared first and outlives it.
  // The directory comes before both, so the store is destroyed before its folder.
  base::FakeClock clock;
  library::Opened opened = library::Open(dir / "lib.db", {.clock = &clock});
  ASSERT_FALSE(opened.err) << opened.err.Text();
  library::Store& store = *opened.store;

  // Rows written while another validator was in charge.
  struct AnyJSON : library::OverrideValidator {
    // An empty error means the row is accepted, whatever it contains.
    base::Error ValidateOverride(std::string_view) const override { return {}; }
  };
  // Needed for the save below: the strict validator also runs on save and would refuse "op2" and
  // "op3" before they reached the database.
  store.SetOverrideValidator(std::make_shared<AnyJSON>());
  library::UIActivation a{.PackageID = "example.skin",
                          .Version = "1.2.0",
                          .Revision = 3,
                          .ContentHash = "h",
                          .Publisher = "Example"};
  // "op1" and "op4" are valid. "op2" targets a host control and "op3" has the unknown field
  // "shade", so each breaks a different rule of the validator.
  a.Overrides = {
      {"op1", "main",
       R"({"schemaVersion":1,"id":"op1","targetKind":"instance","target":"title","operation":"hide"})"},
      {"op2", "main",
       R"({"schemaVersion":1,"id":"op2","targetKind":"instance","target":"host.clock","operation":"hide"})"},
      {"op3", "main",
       R"({"schemaVersion":1,"id":"op3","targetKind":"instance","target":"l2","operation":"remove","shade":1})"},
      {"op4", "main",
       R"({"schemaVersion":1,"id":"op4","targetKind":"instance","target":"l3","operation":"remove"})"},
  };
  ASSERT_THAT(store.SaveUIActivation(a), IsOk());

  // The swap has to come before the load, since the load checks the stored rows with the validator
  // set at that moment.
  store.SetOverrideValidator(std::make_shared<OverrideValidator>());
  auto loaded = store.LoadUIActivation();
  ASSERT_THAT(loaded, IsOk());
  // One entry for each row set aside, "op2" and "op3". Both have the same reason.
  EXPECT_THAT(loaded->Quarantined, ElementsAre(library::kInvalidPersistedOperation,
                                               library::kInvalidPersistedOperation));
  std::vector<Override> ops;
  for (const library::UIOverride& row : loaded->Overrides) {
    Override o;
    // A row that does not decode is skipped silently here. The size check after the loop is what
    // would reveal it.
    if (DecodeJSONAt(row.Raw, o, "ui_override")) ops.push_back(std::move(o));
  }
  ASSERT_EQ(ops.size(), 2u);
  auto plan = Apply(ops);
  ASSERT_THAT(plan, IsOk());
  EXPECT_TRUE(Hidden(*plan, "home", "title"));
  // This also shows that "op3" had no effect. Had it removed "l2", the slot would have been at its
  // minimum and "op4" would have been refused, leaving "l1" and "l3".
  EXPECT_THAT(Kids(*plan, "home", "left"), ElementsAre("l1", "l2"));
  EXPECT_THAT((*plan)->OverrideIssues(), IsEmpty());

  // A new save refuses a bad row and changes nothing.
  a.Overrides.resize(1);
  // The row kept by the resize is the valid "op1", so the refusal can only come from this one.
  a.Overrides.push_back({"op5", "main", R"({"id":"op5","target":"host"})"});
  EXPECT_THAT(store.SaveUIActivation(a), ::sonavel::testing::ErrorHasText(::testing::HasSubstr(
                                             "an override cannot target a host-owned control")));
}

}  // namespace
}  // namespace sonavel::skin
