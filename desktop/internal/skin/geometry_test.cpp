// Page geometry: rectangles of a compiled page for a surface size, and the
// edge of the cover that faces the station list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "skin/geometry.h"
#include "skin/json.h"
#include "skin/testsupport/skintest.h"
#include "testing/matchers.h"

namespace sonavel::skin {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of Rect
// and not in the unnamed one below; failed comparisons then print readable rectangles.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.InstanceID << " " << r.NodeType << " " << r.X << "," << r.Y << " " << r.Width
      << "x" << r.Height << (r.Enabled ? "" : " disabled") << "}";
}

namespace {

using ::sonavel::testing::IsOk;

class GeometryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = skintest::Core::New();
    ASSERT_TRUE(core_);
    auto pkg = LoadPackage(skintest::Zip(skintest::MinimalPackage()),
                           skintest::Options(core_->Registry()));
    ASSERT_THAT(pkg, IsOk());
    base_ = std::move(*pkg);
  }

  // The page "home" with this root, compiled and selected.
  base::Result<CompiledPage> Page(std::string_view root,
                                  const pluginhost::Snapshot& snap = Snap()) {
    // DecodeJSONAt has overloads for whole documents and none for a single node, so the root is
    // wrapped in a widget document. It passes the strict reader, so a misspelled key in a test
    // fails here.
    WidgetDocument w;
    SONAVEL_RETURN_IF_ERROR(DecodeJSONAt(R"({"root":)" + std::string(root) + "}", w, "test"));
    // Works on a copy, so a test can build several pages from the same fixture.
    Package p = base_;
    p.Pages["home"].variants = {PageVariant{.root = w.root}};
    Compiler c(&core_->Registry());
    SONAVEL_ASSIGN_OR_RETURN(PlanPtr plan, c.Compile(std::make_shared<const Package>(std::move(p)),
                                                     {}, {"ui.compose", "playback.read"}));
    return plan->Page("main", "", snap);
  }
  static pluginhost::Snapshot Snap() {
    // The width here is fixed and separate from the size passed to Layout: "surface.width > 1000"
    // is false in every test here, and reading another value such as volume.muted fails.
    return pluginhost::NewSnapshot(1, 1, {{"surface.width", pluginhost::NumberValue(300)}});
  }
  // The rectangles of the children of the root, by instance ID.
  std::map<std::string, Rect> Layout(std::string_view root, double w, double h) {
    std::map<std::string, Rect> out;
    auto page = Page(root);
    EXPECT_THAT(page, IsOk());
    if (!page) return out;
    auto rects = page->Layout(Snap(), w, h);
    EXPECT_THAT(rects, IsOk());
    if (!rects) return out;
    // Nodes without an ID share the empty key, the last one winning. Looking up an ID that was not
    // laid out yields a default Rect, so the comparison fails instead of the access.
    for (const Rect& r : *rects) out[r.InstanceID] = r;
    return out;
  }
  std::string LayoutError(std::string_view root, double w, double h) {
    auto page = Page(root);
    EXPECT_THAT(page, IsOk());
    auto rects = page->Layout(Snap(), w, h);
    // Success gives an empty text, which matches none of the expected messages.
    if (rects) return "";
    const ValidationError* v = AsValidationError(rects.error());
    return v ? v->Class + ": " + v->Path + ": " + v->Err.Text() : rects.error().Text();
  }

  std::unique_ptr<skintest::Core> core_;
  Package base_;
};

Rect R(std::string id, std::string type, double x, double y, double w, double h) {
  // Enabled keeps its default of true, so each comparison with R also checks that the node is
  // enabled.
  return {.InstanceID = std::move(id),
          .NodeType = std::move(type),
          .X = x,
          .Y = y,
          .Width = w,
          .Height = h};
}

TEST_F(GeometryTest, RowsWithGapsAndFill) {
  auto r = Layout(R"({"type":"row","id":"row","gap":10,"children":[
      {"type":"box","id":"a","width":{"kind":"fixed","value":100}},
      {"type":"box","id":"b","width":{"kind":"fill","weight":1}},
      {"type":"box","id":"c","width":{"kind":"fill","weight":2}}]})",
                  300, 50);
  // 300 less two gaps and 100 leaves 180 for weights 1 and 2: 60 and 120. Each start adds the
  // previous width and a gap: 0, 110, 180.
  EXPECT_EQ(r["a"], R("a", "box", 0, 0, 100, 50));
  EXPECT_EQ(r["b"], R("b", "box", 110, 0, 60, 50));
  EXPECT_EQ(r["c"], R("c", "box", 180, 0, 120, 50));

  // Fixed children past the edge keep their widths; with a fill child as well it fails.
  r = Layout(R"({"type":"row","children":[
      {"type":"box","id":"a","width":{"kind":"fixed","value":200}},
      {"type":"box","id":"b","width":{"kind":"fixed","value":200}}]})",
             300, 50);
  EXPECT_EQ(r["b"], R("b", "box", 200, 0, 200, 50));
  EXPECT_EQ(LayoutError(R"({"type":"row","children":[
      {"type":"box","width":{"kind":"fixed","value":200}},
      {"type":"box","width":{"kind":"fixed","value":200}},
      {"type":"box","width":{"kind":"fill","weight":1}}]})",
                        300, 50),
            "invalid-layout: flow: fixed and fill constraints exceed available space");

  // A hidden (invisible) child takes no space; a percent size counts the whole main size.
  r = Layout(R"({"type":"row","gap":10,"children":[
      {"type":"box","id":"a","when":"surface.width > 1000","width":{"kind":"fixed","value":50}},
      {"type":"box","id":"b","width":{"kind":"percent","value":50},"height":{"kind":"fixed","value":20}},
      {"type":"box","id":"c","width":{"kind":"fixed","value":30,"min":40}}]})",
             300, 50);
  // The snapshot's width of 300 hides a, and its gap goes with it, so b starts at 0. It takes 50
  // percent of the full 300, and c starts at 150 + 10 = 160 with its 30 raised to the minimum of
  // 40.
  EXPECT_FALSE(r.contains("a"));
  EXPECT_EQ(r["b"], R("b", "box", 0, 0, 150, 20));
  EXPECT_EQ(r["c"], R("c", "box", 160, 0, 40, 50));
}

TEST_F(GeometryTest, Grids) {
  // tracks is spliced in front of the children key, so it has to end with a comma.
  auto five = [](std::string tracks) {
    std::string kids;
    for (int i = 0; i < 5; ++i)
      kids += (i ? "," : "") + fmt::format(R"({{"type":"box","id":"c{}"}})", i);
    return R"({"type":"grid","gap":10,)" + tracks + R"("children":[)" + kids + "]}";
  };
  auto r = Layout(five(R"("columns":2,)"), 210, 320);
  // Columns are (210 - 10) / 2 = 100 wide; 5 children need 3 rows of (320 - 20) / 3 = 100. c4 is
  // in column 0, row 2, so y = 2 * 110.
  EXPECT_EQ(r["c0"], R("c0", "box", 0, 0, 100, 100));
  EXPECT_EQ(r["c3"], R("c3", "box", 110, 110, 100, 100));
  EXPECT_EQ(r["c4"], R("c4", "box", 0, 220, 100, 100));
  // Index 4 falls in row 2, past the two declared rows.
  EXPECT_EQ(LayoutError(five(R"("columns":2,"rows":2,)"), 210, 320),
            "resource-limit: grid: too many children for declared tracks");
  // A hidden child keeps its cell.
  r = Layout(R"({"type":"grid","columns":2,"children":[
      {"type":"box","id":"a","when":"surface.width > 1000"},{"type":"box","id":"b"}]})",
             200, 100);
  EXPECT_EQ(r["b"], R("b", "box", 100, 0, 100, 100));
}

TEST_F(GeometryTest, AnchoredChildren) {
  auto box = [&](std::string anchor) {
    return Layout(
        R"({"type":"box","layout":"absolute","children":[{"type":"box","id":"a","anchor":)" +
            anchor + "}]}",
        200, 100)["a"];
  };
  // The width is 200 - 10 - 10; the height is the 44 of a childless box, since neither top nor
  // bottom is given.
  EXPECT_EQ(box(R"({"left":10,"right":10})"), R("a", "box", 10, 0, 180, 44));
  // Both edges are lone: x = 200 - 10 - 50 and y = 100 - 5 - 20.
  EXPECT_EQ(box(R"({"right":10,"width":50,"bottom":5,"height":20})"),
            R("a", "box", 140, 75, 50, 20));
  EXPECT_EQ(LayoutError(R"({"type":"box","layout":"absolute","children":[
      {"type":"box","anchor":{"left":150,"right":100}}]})",
                        200, 100),
            "invalid-layout: absolute: negative anchored geometry");
}

TEST_F(GeometryTest, IntrinsicSizesAndPadding) {
  auto r = Layout(R"({"type":"column","children":[
      {"type":"text","id":"hello","text":"Hello"},
      {"type":"text","id":"hi","text":"Hi"},
      {"type":"box","id":"plain"},
      {"type":"spacer","id":"gap"},
      {"type":"widget","id":"t","widget":"sonavel.player.transport.full"}]})",
                  400, 600);
  // Five bytes at 8 each give 40; two give 16, raised to the floor of 24.
  EXPECT_EQ(r["hello"].Height, 40);
  EXPECT_EQ(r["hi"].Height, 24);
  EXPECT_EQ(r["plain"].Height, 44);
  EXPECT_EQ(r["gap"].Height, 0);
  EXPECT_EQ(r["t"].Height, 52);  // its preferred height

  // Four numbers: top, right, bottom, left.
  r = Layout(R"({"type":"box","padding":[1,2,3,4],"children":[{"type":"box","id":"in"}]})", 100,
             50);
  // x and y are the left and top insets; 100 - 2 - 4 = 94 and 50 - 1 - 3 = 46.
  EXPECT_EQ(r["in"], R("in", "box", 4, 1, 94, 46));
  // Three numbers give no insets at all.
  r = Layout(R"({"type":"box","padding":[1,2,3],"children":[{"type":"box","id":"in"}]})", 100, 50);
  EXPECT_EQ(r["in"], R("in", "box", 0, 0, 100, 50));

  EXPECT_EQ(LayoutError(R"({"type":"box"})", -1, 50),
            "invalid-layout: surface: invalid surface geometry");
  EXPECT_EQ(LayoutError(R"({"type":"box"})", NAN, 50),
            "invalid-layout: surface: invalid surface geometry");
  // The page compiles; the expression is evaluated only during layout, where the snapshot has no
  // such value.
  EXPECT_EQ(LayoutError(R"({"type":"box","enabledWhen":"volume.muted"})", 10, 10),
            "invalid-expression: enabledWhen: missing slow value volume.muted");
}

TEST_F(GeometryTest, StationListEdge) {
  auto edge = [&](std::string root) {
    auto page = Page(root);
    EXPECT_THAT(page, IsOk());
    auto e = StationListEdge(*page, Snap(), 400, 300);
    EXPECT_THAT(e, IsOk());
    // -1 is none of the edge codes, so a failed call matches no expectation.
    return e ? *e : -1;
  };
  const std::string cover = R"({"type":"widget","id":"cover","widget":"sonavel.nowPlaying.cover"})";
  // Left without its closing brace, so that each case can add members before closing it.
  const std::string list = R"({"type":"widget","id":"list","widget":"sonavel.library.stationList")";
  EXPECT_EQ(edge(R"({"type":"row","children":[)" + cover + "," + list +
                 R"(,"width":{"kind":"fill","weight":1}}]})"),
            kEdgeRight);
  EXPECT_EQ(edge(R"({"type":"column","children":[)" + cover + "," + list + "}]}"), kEdgeBottom);
  // The condition hides the list: its ID is found in the page, but no rectangle carries it.
  EXPECT_EQ(edge(R"({"type":"column","children":[)" + cover + "," + list +
                 R"(,"when":"surface.width > 1000"}]})"),
            kEdgeNone);
  EXPECT_EQ(edge(R"({"type":"column","children":[)" + cover + "]}"), kEdgeNone);

  // Plain geometry without a page: the centres differ by -20 along one axis only.
  EXPECT_EQ(ListEdgeBetween(R("", "", 0, 0, 10, 10), R("", "", -20, 0, 10, 10)), kEdgeLeft);
  EXPECT_EQ(ListEdgeBetween(R("", "", 0, 0, 10, 10), R("", "", 0, -20, 10, 10)), kEdgeTop);
  EXPECT_EQ(ListEdgeBetween(R("", "", 0, 0, 10, 10), R("", "", 20, 20, 10, 10)),
            kEdgeBottom);  // a tie is vertical
  EXPECT_EQ(ListEdgeBetween(R("", "", 0, 0, 10, 10), R("", "", 0, 0, 10, 10)), kEdgeNone);
}

}  // namespace
}  // namespace sonavel::skin
