// The render engine headless: plans installed on the real core registry,
// frames built in the toolkit's harness, commands through the real router.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/encode.h"
#include "skin/geometry.h"
#include "testing/matchers.h"
#include "ui/engine/enginetest.h"

namespace sonavel::ui {
namespace {

using enginetest::Package;
using enginetest::Rig;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace testkit = framework::testkit;
namespace tk = framework::ui;
using framework::Rect;

// Fixture for the tests below: a rig with a real registry, router and engine, and a harness that
// builds frames without a window. Both error callbacks of the engine append to vectors, so a test
// can check which failures were reported and that no others were.
class EngineTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests may use the core and
  // the engine without checking them again.
  void SetUp() override {
    ASSERT_TRUE(rig_.core);
    // Render and action errors go to separate lists, because a refused action and a surface that
    // cannot be drawn are different outcomes. Only the text is kept, which is what the tests
    // compare.
    rig_.eng->OnRenderError = [this](const base::Error& e) { renderErrors_.push_back(e.Text()); };
    rig_.eng->OnActionError = [this](const base::Error& e) { actionErrors_.push_back(e.Text()); };
  }

  Rig rig_;
  testkit::Harness h_{{.size = {320, 240}}};
  std::vector<std::string> renderErrors_, actionErrors_;
};

// Before the first SetPlan a frame still has to build. The root then holds exactly one element,
// the empty box, and there is nothing to subscribe to.
TEST_F(EngineTest, NothingToDrawWithoutAPlan) {
  h_.Build(rig_.View());
  EXPECT_TRUE(h_.Find("safe-empty").Exists());
  EXPECT_EQ(h_.Root().Children().size(), 1u);
  EXPECT_THAT(rig_.eng->AnalysisSubscriptions("main", ""), IsEmpty());
  // A null plan is answered with an error value, so the caller learns of it from the result and
  // not from OnRenderError.
  EXPECT_THAT(rig_.eng->SetPlan(nullptr), ErrorHasText("render-error: nil plan"));
}

// Follows the page choice through three routes: the home page chosen by installing the plan, the
// openPage action of a button, and a page named outright in the view.
TEST_F(EngineTest, PagesOfTheNavigator) {
  ASSERT_THAT(rig_.Install(Package(R"({"type":"column","id":"col","children":[
      {"type":"button","id":"go","label":"Go","onPress":[{"action":"openPage","page":"nowhere"}]},
      {"type":"button","id":"on","label":"On","onPress":[{"action":"openPage","page":"other"}]}]})")),
              IsOk());
  h_.Build(rig_.View());
  EXPECT_TRUE(h_.Find("main/home/col").Exists());  // the home page, right after SetPlan
  // The navigator refuses a page that the surface does not allow. The error reaches OnActionError
  // and the current page stays "home", so a bad target never leaves the surface without a page.
  h_.Click("main/home/go");
  EXPECT_THAT(actionErrors_, ElementsAre("page \"nowhere\" is not allowed on surface \"main\""));
  EXPECT_EQ(rig_.eng->Navigator().CurrentPage("main"), "home");
  h_.Click("main/home/on");
  // The click changes the navigator's current page; the tree is drawn again before the new page's
  // node is looked up.
  h_.Frame();
  EXPECT_TRUE(h_.Find("main/other/o").Exists());

  // A page given to the view is checked against the surface's allowed pages too. The failure is
  // drawn in place of the page and also reported.
  h_.Build(rig_.View("main", "forbidden"));
  EXPECT_TRUE(h_.Find("render-error").Exists());
  EXPECT_EQ(h_.Find("render-error").AllText(), "The interface could not be displayed.");
  EXPECT_THAT(renderErrors_.back(), ::testing::HasSubstr("page is absent or not allowed"));
  // An unknown surface is told apart from a forbidden page by its error text. Reading back() takes
  // the newest report, so the earlier one does not matter.
  h_.Build(rig_.View("side"));
  EXPECT_THAT(renderErrors_.back(), "unknown surface \"side\"");
}

// The package is granted "ui.compose" alone, so the value that needs another capability has to
// disappear from the snapshot while the rest stays.
TEST_F(EngineTest, FilteredSnapshot) {
  ASSERT_THAT(rig_.Install(Package(R"({"type":"box"})", R"(["ui.compose"])", "{}")), IsOk());
  // The source is replaced after the install. The engine asks it again for the next snapshot, so
  // the values here are the ones that get filtered.
  rig_.source = [] {
    pluginhost::ValueMap v{
        {"playback.state", pluginhost::StringValue("playing")},  // needs playback.read
        {"volume.value", pluginhost::NumberValue(0.5)},          // needs nothing
        {"no.descriptor", pluginhost::BoolValue(true)}};
    pluginhost::Snapshot s = pluginhost::NewSnapshot(7, 3, std::move(v));
    // A version that differs from the expected 1 shows that the filtered copy sets its own
    // APIVersion, whereas Revision 7 and Generation 3 are carried over from the source.
    s.APIVersion = 9;
    return s;
  };
  pluginhost::Snapshot f = rig_.eng->FilteredSnapshot();
  EXPECT_FALSE(f.Value("playback.state"));
  EXPECT_TRUE(f.Value("volume.value"));
  // A key that no descriptor describes is passed on; filtering drops what needs a missing grant,
  // not what is unknown.
  EXPECT_TRUE(f.Value("no.descriptor"));
  EXPECT_EQ(f.APIVersion, 1);
  EXPECT_EQ(f.Revision, 7u);
  EXPECT_EQ(f.Generation, 3u);
}

// Checks the shape of the element tree where it differs from the node tree: a placeholder for a
// hidden node, row elements inside a grid, and a strip plus one page for tabs.
TEST_F(EngineTest, HiddenNodesGridsAndTabs) {
  std::string seven;
  for (int i = 0; i < 7; ++i)
    seven += (i ? "," : "") + fmt::format(R"({{"type":"box","id":"c{}"}})", i);
  ASSERT_THAT(rig_.Install(Package(R"({"type":"column","id":"root","children":[
      {"type":"text","id":"broken","text":"x","when":"playback.state == \"playing\""},
      {"type":"grid","id":"g3","columns":3,"children":[)" +
                                   seven + R"(]},
      {"type":"grid","id":"g0","children":[{"type":"box","id":"z0"},{"type":"box","id":"z1"}]},
      {"type":"tabs","id":"tabs","tabs":[{"id":"a","label":"A","root":{"type":"text","id":"ta","text":"first"}},
                                          {"id":"b","label":"B","root":{"type":"text","id":"tb","text":"second"}}]}]})")),
              IsOk());
  // The condition of "broken" reads a value this snapshot lacks. The node counts as hidden and the
  // frame goes on, leaving only the "/hidden" element in its place.
  rig_.source = [] { return pluginhost::NewSnapshot(1, 1); };  // playback.state missing
  h_.Build(rig_.View());
  EXPECT_TRUE(h_.Find("main/home/broken/hidden").Exists());
  EXPECT_FALSE(h_.Find("main/home/broken").Exists());
  // Seven cells in three columns make the rows c0 to c2, c3 to c5 and c6. Rows are keyed by the
  // index of their first cell, hence 0, 3 and 6 and not 0, 1 and 2.
  for (std::string row : {"0", "3", "6"})
    EXPECT_TRUE(h_.Find("main/home/g3/" + row).Exists()) << row;
  // The last row holds just c6; it is not filled up with empty cells.
  EXPECT_EQ(h_.Find("main/home/g3/6").Children().size(), 1u);
  EXPECT_EQ(h_.Find("main/home/g3").Children().size(), 3u);
  // A grid without "columns" behaves as one column, so its two cells give the rows 0 and 1.
  EXPECT_TRUE(h_.Find("main/home/g0/0").Exists());
  EXPECT_TRUE(h_.Find("main/home/g0/1").Exists());
  EXPECT_TRUE(h_.Find("main/home/tabs/tabs").Exists());
  EXPECT_TRUE(h_.Find("main/home/ta").Exists());
  // The suffix ":1" picks the second tab, counted from zero. Only the root of the chosen tab is
  // drawn, so "ta" disappears when "tb" appears.
  h_.Click("main/home/tabs/tabs:1");
  h_.Frame();
  EXPECT_TRUE(h_.Find("main/home/tb").Exists());
  EXPECT_FALSE(h_.Find("main/home/ta").Exists());
}

// Padding takes effect only as a list of four. The two-value form is not widened to vertical and
// horizontal: [5,6] leaves the box with no padding at all.
TEST_F(EngineTest, PaddingIsTopRightBottomLeft) {
  ASSERT_THAT(rig_.Install(Package(R"({"type":"column","id":"root","children":[
      {"type":"box","id":"four","padding":[1,2,3,4]},
      {"type":"box","id":"two","padding":[5,6]}]})")),
              IsOk());
  h_.Build(rig_.View());
  EXPECT_EQ(h_.Find("main/home/four").Style().padding, (framework::Insets{1, 2, 3, 4}));
  EXPECT_EQ(h_.Find("main/home/two").Style().padding, framework::Insets{});
}

// The list lies left of the cover only when padding reads top, right,
// bottom, left; the geometry and the toolkit's laid-out bounds agree.
TEST_F(EngineTest, StationListEdgeMatchesTheDrawnPage) {
  // The surface is 300 by 300. A left padding of 240 puts the cover at x 240 with width 60, and a
  // top padding of 200 puts the list at y 200 with height 100. Read as left, top, right, bottom,
  // the same numbers would give a cover 60 high and a list starting at x 200.
  ASSERT_THAT(
      rig_.Install(Package(R"({"type":"box","id":"root","layout":"absolute","children":[
      {"type":"box","id":"a","padding":[0,0,0,240],"anchor":{"left":0,"top":0,"right":0,"bottom":0},
       "children":[{"type":"widget","id":"cover","widget":"sonavel.nowPlaying.cover",
                    "height":{"kind":"fill","weight":1}}]},
      {"type":"box","id":"b","padding":[200,0,0,0],"anchor":{"left":0,"top":0,"right":0,"bottom":0},
       "children":[{"type":"widget","id":"list","widget":"sonavel.library.stationList",
                    "height":{"kind":"fill","weight":1}}]}]})",
                           R"(["ui.compose"])",
                           R"({"data":["surface.width"],"widgets":["sonavel.nowPlaying.cover",
                                       "sonavel.library.stationList"]})")),
      IsOk());
  // Written only when the list's renderer runs, so a renderer that is never called leaves -1 here.
  int seen = -1;
  // Draws nothing, since the test needs only the bounds of the box the engine puts around the
  // widget.
  auto box = [](const std::string& suffix) {
    return std::make_shared<engine::NativeRendererFunc>(
        [suffix](tk::Ctx&, const engine::WidgetFrame&) {});
  };
  rig_.eng->RegisterContainedRenderer("sonavel.nowPlaying.cover", box("cover"));
  rig_.eng->RegisterContainedRenderer(
      "sonavel.library.stationList",
      std::make_shared<engine::NativeRendererFunc>(
          [&seen](tk::Ctx&, const engine::WidgetFrame& f) { seen = f.ListEdge(); }));
  // The surface size in the data and the size of the harness must be equal; otherwise the edge the
  // engine works out and the bounds laid out below would describe different pages.
  rig_.SetSurface(300, 300);
  testkit::Harness h({.size = {300, 300}});
  h.Build(rig_.View());
  // Native boxes join surface, page and id without slashes, unlike the keys of ordinary nodes.
  const Rect cover = h.Find("mainhomecover/native").Bounds();
  const Rect list = h.Find("mainhomelist/native").Bounds();
  EXPECT_EQ(cover, (Rect{240, 0, 60, 300}));
  EXPECT_EQ(list, (Rect{0, 200, 300, 100}));
  // The edge is worked out a second time from the laid-out bounds, giving a value that does not
  // depend on what the engine told the widget through ListEdge.
  const int drawn =
      skin::ListEdgeBetween({.X = cover.x, .Y = cover.y, .Width = cover.w, .Height = cover.h},
                            {.X = list.x, .Y = list.y, .Width = list.w, .Height = list.h});
  EXPECT_EQ(drawn, skin::kEdgeLeft);
  EXPECT_EQ(seen, drawn);
}

// An exception from a renderer must stay inside its own widget: what it had drawn is removed, the
// sibling after it is still drawn, and the failure is reported once with the widget's id and the
// exception's text.
TEST_F(EngineTest, FailingNativeRenderersAreContained) {
  ASSERT_THAT(
      rig_.Install(Package(R"({"type":"column","id":"root","children":[
      {"type":"widget","id":"bad","widget":"sonavel.nowPlaying.cover"},
      {"type":"text","id":"after","text":"still here"}]})",
                           R"(["ui.compose"])", R"({"widgets":["sonavel.nowPlaying.cover"]})")),
      IsOk());
  rig_.eng->RegisterRenderer(
      "sonavel.nowPlaying.cover",
      std::make_shared<engine::NativeRendererFunc>([](tk::Ctx& c, const engine::WidgetFrame&) {
        // Drawing before the throw matters: it leaves partial output that the engine has to
        // discard.
        c.Text("half drawn");
        throw std::runtime_error("cover exploded");
      }));
  h_.Build(rig_.View());
  EXPECT_TRUE(h_.Find("mainhomebad/recovered").Exists());
  EXPECT_TRUE(h_.ByText("half drawn").empty());
  EXPECT_TRUE(h_.Find("main/home/after").Exists());
  EXPECT_THAT(renderErrors_, ElementsAre("render-error: sonavel.nowPlaying.cover: cover exploded"));
}

// A command recorder in the registry: what the router hands to the command.
struct Recorder {
  // Filled by "test.record" and "test.args" in the order they run; "test.fail" leaves no entry.
  std::vector<pluginhost::Invocation> calls;
  // The commands capture this object's address, so the Recorder must neither move nor be destroyed
  // while one of them can still run.
  pluginhost::Plugin Plugin() {
    pluginhost::Plugin p{.ID = "test.recorder", .Version = "1.0.0", .Active = true};
    p.Commands.push_back({.ID = "test.record",
                          .GenerationRequired = true,
                          .Invoke = [this](const base::Context&, const pluginhost::Invocation& inv)
                              -> base::Result<void> {
                            calls.push_back(inv);
                            return base::Ok();
                          }});
    p.Commands.push_back(
        {.ID = "test.fail",
         .Invoke = [](const base::Context&, const pluginhost::Invocation&) -> base::Result<void> {
           return base::Error::New("test: refused");
         }});
    // Declares one number and one string argument, which lets a test see how the engine turns skin
    // values into the types a command expects.
    p.Commands.push_back({.ID = "test.args",
                          .Arguments = {{"n", {.Type = pluginhost::ValueNumber}},
                                        {"s", {.Type = pluginhost::ValueString}}},
                          .Invoke = [this](const base::Context&, const pluginhost::Invocation& inv)
                              -> base::Result<void> {
                            calls.push_back(inv);
                            return base::Ok();
                          }});
    return p;
  }
};

// Steps the data generation through 5, 6, 7 and 8 around a single press to pin down which of them
// the command receives.
TEST_F(EngineTest, APressCarriesTheGenerationDrawnBeforeIt) {
  Recorder rec;
  ASSERT_THAT(rig_.core->Registry().Register({rec.Plugin()}), IsOk());
  ASSERT_THAT(
      rig_.Install(Package(
          R"({"type":"button","id":"b","label":"Record","onPress":[{"action":"command","id":"test.record"}]})",
          R"(["ui.compose"])", R"({"commands":["test.record"]})")),
      IsOk());
  rig_.core->App().Set(std::nullopt, {}, 5);
  h_.Build(rig_.View());
  // Taken from the frame of generation 5, the last one drawn before the press.
  const framework::Point at = h_.Find("main/home/b").Bounds().Center();
  rig_.core->App().Set(std::nullopt, {}, 6);
  h_.PointerDown(at);  // held from here
  rig_.core->App().Set(std::nullopt, {}, 7);
  // A frame drawn during the hold shows generation 7, but must not replace the generation
  // remembered for the press that is under way.
  h_.Frame();
  rig_.core->App().Set(std::nullopt, {}, 8);
  // The release completes the press and runs the action, exactly once.
  h_.PointerUp(at);
  ASSERT_EQ(rec.calls.size(), 1u);
  // The data changed to 6 after the last frame was drawn and to 7 and 8
  // while the button was held: the user pressed on what generation 5 showed.
  EXPECT_EQ(rec.calls[0].Generation, 5u);
  // The call is made in the name of the skin's package, not of the plugin that owns the command.
  EXPECT_EQ(rec.calls[0].PackageID, "example.skin");
  EXPECT_THAT(actionErrors_, IsEmpty());
}

// Covers how an action list runs: when it stops, which steps are passed over, and how literal,
// bound and event values become arguments.
TEST_F(EngineTest, ActionListsAndArguments) {
  Recorder rec;
  ASSERT_THAT(rig_.core->Registry().Register({rec.Plugin()}), IsOk());
  // Turns each host call into a line of text, so one comparison checks the calls, their arguments
  // and their order.
  struct Host : engine::HostActions {
    std::vector<std::string> calls;
    void CloseWindow(std::string_view w) override { calls.push_back("close " + std::string(w)); }
    void OpenWindow(std::string_view w) override { calls.push_back("open " + std::string(w)); }
    void ResetOwnLayout() override { calls.push_back("reset"); }
    void SetOwnSetting(std::string_view p, std::string_view k, const skin::Value& v) override {
      calls.push_back("set " + std::string(p) + " " + std::string(k) + " " + skin::WriteValue(v));
    }
  };
  auto host = std::make_shared<Host>();
  rig_.eng->SetHostActions(host);
  ASSERT_THAT(rig_.Install(Package(R"({"type":"column","id":"root","children":[
      {"type":"button","id":"fails","label":"f","onPress":[{"action":"command","id":"test.fail"},
                                                           {"action":"openPage","page":"other"}]},
      {"type":"button","id":"win","label":"w","onPress":[{"action":"openWindow","window":"sonavel.appearance.settings"},
                                                         {"action":"resetOwnLayout"},
                                                         {"action":"setOwnSetting","key":"k","value":3}]},
      {"type":"button","id":"args","label":"a","onPress":[{"action":"command","id":"test.args",
                                                           "args":{"n":{"bind":"volume.value"},"s":2.50}}]},
      {"type":"slider","id":"vol","label":"v","value":{"bind":"volume.value"},
       "onChange":[{"action":"command","id":"test.args","args":{"n":{"event":"value"}}}]}]})",
                                   R"(["ui.compose","settings.own"])",
                                   R"({"data":["volume.value"],"commands":["test.fail","test.args"],
                                       "windows":["sonavel.appearance.settings"]})")),
              IsOk());
  h_.Build(rig_.View());
  // The command fails first, so the openPage after it must not run. The page is still "home",
  // which shows that a list ends at its first error.
  h_.Click("main/home/fails");
  EXPECT_THAT(actionErrors_, ElementsAre("test: refused"));
  EXPECT_EQ(rig_.eng->Navigator().CurrentPage("main"), "home");

  h_.Click("main/home/win");  // no windows.open grant: the window action does nothing
  // The passed-over step does not end the list: the two actions after it still reach the host, and
  // the setting arrives with the package's own id.
  EXPECT_THAT(host->calls, ElementsAre("reset", "set example.skin k 3"));

  h_.Click("main/home/args");
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].Args.at("s"),
            pluginhost::StringValue("2.50"));  // a document number keeps its text
  // The bound value keeps its number type on the way to the command.
  EXPECT_EQ(rec.calls[0].Args.at("n").Type, pluginhost::ValueNumber);

  const Rect slider = h_.Find("main/home/vol").Bounds();
  // Clicks at three quarters of the span left after taking 9 off both ends. With a width of 320
  // that is 9 + 302 * 0.75 = 235.5 from the left edge. The tolerance below allows for small
  // differences in position.
  h_.ClickAt({slider.x + 9 + (slider.w - 18) * 0.75f, slider.y + slider.h / 2});
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1].Args.at("n").Type, pluginhost::ValueNumber);
  EXPECT_NEAR(rec.calls[1].Args.at("n").Number, 0.75, 0.02);
}

// Both hidden nodes and hidden surfaces must cost no analysis: "off" has a condition that cannot
// hold at this size, so the list names inputs of "vu" alone, in sorted order.
TEST_F(EngineTest, SurfacesVisibilityAndSubscriptions) {
  ASSERT_THAT(
      rig_.Install(Package(R"({"type":"row","id":"meters","children":[
      {"type":"widget","id":"vu","widget":"sonavel.audioAnalysis.vu"},
      {"type":"widget","id":"off","widget":"sonavel.audioAnalysis.peak","when":"surface.width > 100000"}]})",
                           R"(["ui.compose","analysis.read"])",
                           R"({"data":["surface.width"],"widgets":["sonavel.audioAnalysis.vu",
                                       "sonavel.audioAnalysis.peak"]})")),
      IsOk());
  EXPECT_THAT(rig_.eng->AnalysisSubscriptions("main", ""),
              ElementsAre("vu:analysis.clipping", "vu:analysis.peak", "vu:analysis.peakHold",
                          "vu:analysis.rms"));
  // Hiding replaces the content with the empty box and drops the subscriptions; showing the
  // surface again brings the page back without a new plan.
  rig_.eng->SetSurfaceVisible("main", false);
  h_.Build(rig_.View());
  EXPECT_TRUE(h_.Find("safe-empty").Exists());
  EXPECT_THAT(rig_.eng->AnalysisSubscriptions("main", ""), IsEmpty());
  rig_.eng->SetSurfaceVisible("main", true);
  h_.Build(rig_.View());
  EXPECT_TRUE(h_.Find("main/home/meters").Exists());
}

// Installs four packages in turn and checks what outlives each change: the current page and its
// history, the chosen tab, and finally the plan itself when an install fails.
TEST_F(EngineTest, ASecondPlanKeepsSurfacesAndElementState) {
  ASSERT_THAT(rig_.Install(Package(R"({"type":"tabs","id":"tabs","tabs":[
      {"id":"a","label":"A","root":{"type":"box","id":"ta"}},{"id":"b","label":"B","root":{"type":"box","id":"tb"}}]})")),
              IsOk());
  h_.Build(rig_.View());
  h_.Click("main/home/tabs/tabs:1");
  // Leaves "home" so that the next install can show whether the navigator keeps the current page
  // or starts over.
  ASSERT_THAT(rig_.eng->Navigator().OpenPage("main", "other", ""), IsOk());
  // A plan whose surface "main" allows both pages again, with the same tabs.
  ASSERT_THAT(rig_.Install(Package(R"({"type":"tabs","id":"tabs","tabs":[
      {"id":"a","label":"A","root":{"type":"box","id":"ta"}},{"id":"b","label":"B","root":{"type":"box","id":"tb"}}]})")),
              IsOk());
  EXPECT_EQ(rig_.eng->Navigator().CurrentPage("main"), "other");
  // Back still finds "home", so the page history also came through the second install.
  rig_.eng->Navigator().Back("main");
  h_.Build(rig_.View());
  EXPECT_TRUE(h_.Find("main/home/tb").Exists());  // the tab index of the recurring key

  // A plan whose tabs have one child left: the stored index is outside it,
  // so the strip shows and no page.
  ASSERT_THAT(rig_.Install(Package(R"({"type":"tabs","id":"tabs","tabs":[
      {"id":"a","label":"A","root":{"type":"box","id":"ta"}}]})")),
              IsOk());
  h_.Build(rig_.View());
  EXPECT_TRUE(h_.Find("main/home/tabs/tabs").Exists());
  EXPECT_FALSE(h_.Find("main/home/ta").Exists());

  // A failing image keeps the previous plan.
  auto png = testkit::EncodePng(4, 4, std::vector<uint8_t>(64, 0x80));
  std::string broken(png.begin(), png.end());
  broken.resize(broken.size() - 20);  // the header reads, the pixels do not
  enginetest::Files f = Package(R"({"type":"image","id":"img","asset":"pic"})");
  // The hash is taken from the shortened bytes and therefore matches the file, so the error
  // asserted below comes from decoding the image and not from a hash mismatch.
  f["assets.json"] =
      R"({"schemaVersion":1,"assets":[{"id":"pic","path":"assets/pic.png","sha256":")" +
      skin::contentHash(broken) + R"("}]})";
  f["assets/pic.png"] = broken;
  skin::PlanPtr before = rig_.eng->ActivePlan();
  EXPECT_THAT(rig_.Install(f), ErrorHasText(::testing::StartsWith("asset-invalid: pic: ")));
  // Compares the pointers: the very same plan object is still active, not an equal copy.
  EXPECT_EQ(rig_.eng->ActivePlan(), before);
}

TEST_F(EngineTest, PackageFontsAreRegisteredOnce) {
  const std::string dejavu =
      skin::skintest::ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  if (dejavu.empty()) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  enginetest::Files f =
      Package(R"({"type":"text","id":"t","text":"Font","textStyle":{"font":"sans","size":20}})");
  f["fonts.json"] =
      R"({"schemaVersion":1,"fonts":[{"id":"sans","path":"fonts/sans.ttf","sha256":")" +
      skin::contentHash(dejavu) +
      R"(","family":"DejaVu Sans","weight":400,"license":"Bitstream-Vera"}]})";
  f["fonts/sans.ttf"] = dejavu;
  ASSERT_THAT(rig_.Install(f), IsOk());
  // The registered family is built from a fixed prefix, the package id "example.skin" and the font
  // id "sans". The family "DejaVu Sans" from fonts.json is not used as the name.
  EXPECT_THAT(rig_.eng->RegisteredFonts(), ElementsAre("sonavel.skin.example.skin.sans"));
  h_.Build(rig_.View());
  // A text node names the font by its id in the package, and the drawn style carries the
  // registered family.
  EXPECT_EQ(h_.Find("main/home/t").Style().text.family, "sonavel.skin.example.skin.sans");
  EXPECT_EQ(h_.Find("main/home/t").FontSize(), 20);
  // Installing the same package again must not report a failed registration, which would show up
  // in renderErrors_.
  ASSERT_THAT(rig_.Install(f), IsOk());
  EXPECT_THAT(renderErrors_, IsEmpty());
}

}  // namespace
}  // namespace sonavel::ui
