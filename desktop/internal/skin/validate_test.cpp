// Semantic validation: what spans documents and what a package asks of the
// real registry of the core plugins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skin/overrides.h"
#include "skin/testsupport/skintest.h"
#include "skin/validate.h"
#include "testing/matchers.h"

namespace sonavel::skin {
namespace {

using skintest::Files;

// A load's outcome reduced to three strings. The defaulted comparison covers all of them, so a
// case that wants only {"ok"} also demands an empty path and message, and a failing case pins the
// exact wording as well as the class.
struct Want {
  std::string cls, path, message;
  bool operator==(const Want&) const = default;
};
// googletest finds this operator when an EXPECT_EQ on Want fails, so the report shows both sides
// as text, such as "invalid-style | pages/home.json | opacity out of range", rather than raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << w.cls << " | " << w.path << " | " << w.message;
}

// The home page with this root node.
void Root(Files& f, std::string_view node) {
  // The node is pasted in verbatim as the root of the only variant. That variant has no condition
  // and the versions are good, so the page's own checks pass and the result depends on the node
  // alone. Any earlier home page in the map is replaced.
  f["pages/home.json"] = R"({"schemaVersion":1,"id":"home","pluginAPI":1,"variants":[{"root":)" +
                         std::string(node) + "}]}";
}

// Only the first occurrence of `from` changes, so the search text has to be specific enough to hit
// the intended spot.
void Replace(std::string& s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  // Without this check an edit that no longer matches the fixture would leave the package
  // untouched, and an "ok" case would pass without testing anything. ASSERT returns from this
  // helper only: the test is marked failed, yet its caller carries on with the unchanged text.
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// Each case makes one edit to a package that loads, sends it through the whole of LoadPackage, and
// compares class, path and message with the expected ones. Because the first failure ends
// validation, an edit must break just the rule it names; a second defect found earlier would hide
// it.
TEST(ValidateTest, Rules) {
  // One registry serves all the cases. They only read it, so it is built once, outside the loop.
  auto core = skintest::Core::New();
  ASSERT_TRUE(core);
  struct Case {
    std::string name;
    // Runs on a fresh copy of the minimal package, so it may erase, overwrite or patch files
    // without affecting later cases.
    std::function<void(Files&)> edit;
    Want want;  // cls "ok": loads
  };
  // The three factories below return closures that are stored in the table and run much later.
  // They capture their strings by value, since references to the factory's parameters would dangle
  // as soon as it returned.
  auto root = [](std::string node) { return [node](Files& f) { Root(f, node); }; };
  // Patches the manifest as plain text, so `from` must match the fixture's spacing exactly.
  // Several cases replace an opening such as "uses":{ with the same opening plus one new member
  // and a comma, which leaves the existing members in place and the JSON well formed.
  auto manifest = [](std::string from, std::string to) {
    return [from, to](Files& f) { Replace(f["manifest.json"], from, to); };
  };
  // The same kind of text patch for the skin document. Rules about its surfaces report the path
  // "surface" rather than a file name, as the last cases of the table show.
  auto skinDoc = [](std::string from, std::string to) {
    return [from, to](Files& f) { Replace(f["skin.json"], from, to); };
  };
  // Path expected from every failure inside the page, whether it comes from a variant, a node, a
  // style or an action.
  const std::string home = "pages/home.json";
  // The "ok" rows mark the edges of the rules: a text size of 0 loads while 5 is out of range, an
  // angle of 360 loads while 360.5 does not, and gradient stops may repeat a position (0, 0.5,
  // 0.5, 1) but not go back (0, 0.6, 0.4). Changing a limit in the validator means changing both
  // the row that loads and the one that fails.
  const std::vector<Case> cases = {
      {"no skin document",
       [](Files& f) {
         // The document and the manifest entry that names it go together, so what is tested is a
         // package that offers no skin, not one whose manifest points at a missing file.
         f.erase("skin.json");
         Replace(f["manifest.json"], R"("skins":["demo"],)", "");
       },
       {"ok"}},
      {"skin plugin API 2",
       skinDoc(R"("pluginAPI":1)", R"("pluginAPI":2)"),
       {"unsupported-schema", "skin.json", "unsupported schema or plugin API"}},
      {"host widget in uses",
       manifest(R"("uses":{)", R"("uses":{"widgets":["host.clock"],)"),
       {"host-owned", "manifest.json", "the name is reserved for host controls"}},
      {"capability missing for a data key",
       manifest(R"("playback.read",)", ""),
       {"permission-denied", "manifest.json#/uses/data", "missing capability for playback.state"}},
      {"unknown data key",
       manifest(R"("data":[)", R"("data":["no.such",)"),
       {"unknown-contribution", "manifest.json#/uses/data", "unknown data \"no.such\""}},
      {"unknown command",
       manifest(R"("commands":[)", R"("commands":["no.such",)"),
       {"unknown-contribution", "manifest.json#/uses/commands", "unknown command \"no.such\""}},
      {"unknown widget",
       manifest(R"("uses":{)", R"("uses":{"widgets":["no.such"],)"),
       {"unknown-contribution", "manifest.json#/uses/widgets", "unknown widget \"no.such\""}},
      {"widget needing analysis.read",
       manifest(R"("uses":{)", R"("uses":{"widgets":["sonavel.audioAnalysis.vu"],)"),
       {"permission-denied", "manifest.json#/uses/widgets",
        "missing capability for sonavel.audioAnalysis.vu"}},
      {"unknown theme",
       manifest(R"("uses":{)", R"("uses":{"themes":["no.theme"],)"),
       {"unknown-contribution", "manifest.json#/uses", "unknown contribution \"no.theme\""}},
      {"aliased theme",
       manifest(R"("uses":{)", R"("uses":{"themes":["sonavel.default"],)"),
       {"ok"}},
      {"only variant conditional",
       [](Files& f) {
         // The only variant has a condition, so a narrow surface would have nothing to show. The
         // rule looks at the last variant's lack of a condition, not at whether this one could
         // ever be true.
         f["pages/home.json"] = R"({"schemaVersion":1,"id":"home","pluginAPI":1,
             "variants":[{"when":"surface.width > 1","root":{"type":"box"}}]})";
       },
       {"invalid-layout", home, "version or final unconditional variant is invalid"}},
      {"no variant",
       [](Files& f) { f["pages/home.json"] = R"({"schemaVersion":1,"id":"home","pluginAPI":1})"; },
       {"invalid-layout", home, "version or final unconditional variant is invalid"}},
      {"numeric variant predicate",
       [](Files& f) {
         // "surface.width" yields a number, not a truth value, and still loads as a condition. The
         // second variant has no condition, which satisfies the rule that the last one must be
         // unconditional.
         f["pages/home.json"] = R"({"schemaVersion":1,"id":"home","pluginAPI":1,"variants":[
             {"when":"surface.width","root":{"type":"box"}},{"root":{"type":"box"}}]})";
       },
       {"ok"}},
      {"bad variant predicate",
       [](Files& f) {
         // The byte offset counts from the start of the expression, not of the file.
         // "surface.width <" is 15 characters long, so byte 15 is its end, where the right-hand
         // operand should begin. In the same way the unknown path "nothing.here" further down is
         // reported at byte 12, just past its last character.
         f["pages/home.json"] = R"({"schemaVersion":1,"id":"home","pluginAPI":1,"variants":[
             {"when":"surface.width <","root":{"type":"box"}},{"root":{"type":"box"}}]})";
       },
       {"invalid-expression", home, "invalid-expression at byte 15: expected a value"}},
      {"command outside uses",
       root(R"({"type":"button","label":"x","onPress":[{"action":"command","id":"not.offered"}]})"),
       {"permission-denied", home, "command \"not.offered\" is absent from uses"}},
      {"openPage to nowhere",
       root(R"({"type":"button","label":"x","onPress":[{"action":"openPage","page":"nowhere"}]})"),
       {"ok"}},
      {"unknown action",
       root(R"({"type":"button","label":"x","onPress":[{"action":"jump"}]})"),
       {"invalid-package", home, "unknown action \"jump\""}},
      {"setOwnSetting without settings.own",
       root(
           R"({"type":"button","label":"x","onPress":[{"action":"setOwnSetting","key":"k","value":1}]})"),
       {"permission-denied", home, "settings.own is required"}},
      {"window outside uses",
       root(R"({"type":"button","label":"x","onPress":[{"action":"openWindow","window":"w"}]})"),
       {"permission-denied", home, "window \"w\" is absent from uses"}},
      {"analysis binding on a slider",
       root(R"({"type":"slider","label":"x","value":{"bind":"analysis.peak"}})"),
       {"invalid-expression", home, "analysis binding outside native input"}},
      {"binding outside uses",
       root(R"({"type":"slider","label":"x","value":{"bind":"volume.muted"}})"),
       {"permission-denied", home, "data binding \"volume.muted\" is absent from uses"}},
      {"unknown binding",
       root(R"({"type":"slider","label":"x","value":{"bind":"no.such"}})"),
       {"unknown-contribution", home, "unknown data binding \"no.such\""}},
      {"unknown widget node",
       root(R"({"type":"widget","widget":"no.such"})"),
       {"unknown-contribution", home, "unknown contribution \"no.such\""}},
      {"empty widget node",
       root(R"({"type":"widget"})"),
       {"unknown-contribution", home, "unknown contribution \"\""}},
      {"widget not in uses",
       root(R"({"type":"widget","widget":"sonavel.library.stationList"})"),
       {"unknown-contribution", home,
        "contribution \"sonavel.library.stationList\" is not declared in uses"}},
      {"nine-word ID",
       root(R"({"type":"box","id":"a.b.c.d.e.f.g.h.i"})"),
       {"invalid-layout", home, "invalid instance ID \"a.b.c.d.e.f.g.h.i\""}},
      {"host-owned node",
       root(R"({"type":"box","id":"a.Host.b"})"),
       {"host-owned", home, "the name is reserved for host controls"}},
      {"bad when",
       root(R"({"type":"box","when":"nothing.here"})"),
       {"invalid-expression", home,
        "invalid-expression at byte 12: unknown data path \"nothing.here\""}},
      {"icon x", root(R"({"type":"image","icon":"x"})"), {"ok"}},
      {"icon close",
       root(R"({"type":"image","icon":"close"})"),
       {"asset-invalid", home, "unknown host icon \"close\""}},
      {"unknown asset",
       root(R"({"type":"image","asset":"logo"})"),
       {"asset-invalid", home, "unknown local asset \"logo\""}},
      {"unknown font",
       root(R"({"type":"text","textStyle":{"font":"f"}})"),
       {"font-invalid", home, "unknown font \"f\""}},
      {"text size 0, line height 0",
       root(R"({"type":"text","textStyle":{"size":0,"lineHeight":0}})"),
       {"ok"}},
      {"text size 5",
       root(R"({"type":"text","textStyle":{"size":5}})"),
       {"invalid-style", home, "text size, spacing, or line height out of range"}},
      {"weight 950",
       root(R"({"type":"text","textStyle":{"weight":950}})"),
       {"invalid-style", home, "invalid font weight"}},
      {"weight 450",
       root(R"({"type":"text","textStyle":{"weight":450}})"),
       {"invalid-style", home, "invalid font weight"}},
      {"text colour",
       root(R"({"type":"text","textStyle":{"color":"red"}})"),
       {"invalid-style", home, "invalid text color"}},
      {"text align",
       root(R"({"type":"text","textStyle":{"align":"left"}})"),
       {"invalid-style", home, "invalid text align"}},
      {"states on text",
       root(R"({"type":"text","states":{}})"),
       {"invalid-style", home, "states apply to button and slider only"}},
      {"state opacity",
       root(R"({"type":"button","label":"b","states":{"hover":{"opacity":1.5}}})"),
       {"invalid-style", home, "opacity out of range"}},
      {"spin period 0",
       root(R"({"type":"box","effects":[{"kind":"spin","period":0}]})"),
       {"invalid-style", home, "spin period must be 1000 to 60000 ms"}},
      {"opacity period 0",
       root(R"({"type":"box","effects":[{"kind":"opacity","period":0}]})"),
       {"ok"}},
      {"bad effect condition",
       root(R"({"type":"box","effects":[{"kind":"spin","period":2000,"while":"x("}]})"),
       {"invalid-expression", home, "invalid-expression at byte 1: unknown function \"x\""}},
      {"stops 0, .5, .5, 1",
       root(R"({"type":"box","fill":{"gradient":{"kind":"linear","angle":360,"stops":[
           {"at":0,"color":"#000000"},{"at":0.5,"color":"#111111"},{"at":0.5,"color":"#222222"},{"at":1,"color":"#333333"}]}}})"),
       {"ok"}},
      {"stops 0, .6, .4",
       root(R"({"type":"box","fill":{"gradient":{"kind":"linear","stops":[
           {"at":0,"color":"#000000"},{"at":0.6,"color":"#111111"},{"at":0.4,"color":"#222222"}]}}})"),
       {"invalid-style", home, "invalid gradient stop"}},
      {"angle 360.5",
       root(R"({"type":"box","fill":{"gradient":{"kind":"linear","angle":360.5,"stops":[
           {"at":0,"color":"#000000"},{"at":1,"color":"#111111"}]}}})"),
       {"invalid-style", home, "gradient angle out of range"}},
      {"conic",
       root(R"({"type":"box","fill":{"gradient":{"kind":"conic"}}})"),
       {"invalid-style", home, "gradient kind must be linear or radial"}},
      {"one stop",
       root(
           R"({"type":"box","fill":{"gradient":{"kind":"radial","stops":[{"at":0,"color":"#000000"}]}}})"),
       {"invalid-style", home, "gradient needs 2 to 8 stops"}},
      {"colour and gradient",
       root(R"({"type":"box","fill":{"color":"#000000","gradient":{"kind":"linear"}}})"),
       {"invalid-style", home, "fill needs exactly one of color and gradient"}},
      {"empty fill",
       root(R"({"type":"box","fill":{}})"),
       {"invalid-style", home, "fill needs exactly one of color and gradient"}},
      {"fill colour",
       root(R"({"type":"box","fill":{"color":"#12345"}})"),
       {"invalid-style", home, "invalid fill color"}},
      {"border 17",
       root(R"({"type":"box","border":{"width":17,"color":"#000000"}})"),
       {"invalid-style", home, "invalid border"}},
      {"three shadows",
       root(
           R"({"type":"box","shadow":[{"color":"#000000"},{"color":"#000000"},{"color":"#000000"}]})"),
       {"invalid-style", home, "at most two shadows"}},
      {"shadow blur 65",
       root(R"({"type":"box","shadow":[{"blur":65,"color":"#000000"}]})"),
       {"invalid-style", home, "invalid shadow"}},
      {"own token", root(R"({"type":"box","fill":{"color":"token:panel.background"}})"), {"ok"}},
      {"surface below minimum",
       skinDoc(R"("initialSize":{"width":320,"height":240},"minSize":{"width":200,"height":100})",
               R"("initialSize":{"width":300,"height":200},"minSize":{"width":400,"height":100})"),
       {"invalid-layout", "surface", "initial size is below minimum"}},
      {"surface without home page",
       skinDoc(R"("homePage":"home",)", ""),
       {"unknown-contribution", "surface", "unknown contribution \"\""}},
      {"bad surface ID",
       skinDoc(R"("id":"main")", R"("id":"ma.in")"),
       {"invalid-layout", "surface", "invalid surface ID"}},
      {"closing analysis without analysis.read",
       skinDoc(R"("kind":"flyout")", R"("kind":"flyout","closePolicy":"hideAndStopAnalysis")"),
       {"permission-denied", "surface", "analysis.read is required"}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure reported in this iteration; the assertions below sit on
    // the same lines for every case and could not tell them apart.
    SCOPED_TRACE(c.name);
    Files f = skintest::MinimalPackage();
    c.edit(f);
    // The package is zipped and loaded as a whole, so an edit must also get past everything
    // LoadPackage does before the semantic rules.
    auto pkg = LoadPackage(skintest::Zip(f), skintest::Options(core->Registry()));
    // Starts as success and is overwritten only when the load fails, which leaves path and message
    // empty for the "ok" rows.
    Want got{"ok"};
    if (!pkg) {
      // An error that is not a ValidationError gives null here. It becomes class "plain", which no
      // case expects, so it fails the comparison and still shows its text.
      const ValidationError* v = AsValidationError(pkg.error());
      got = v ? Want{v->Class, v->Path, v->Err.Text()} : Want{"plain", "", pkg.error().Text()};
    }
    // EXPECT rather than ASSERT, so one wrong case does not stop the rest of the table.
    EXPECT_EQ(got, c.want);
  }
}

// The counterpart of the "analysis binding on a slider" case: the same binding, analysis.peak, is
// accepted when the node is a native meter widget.
TEST(ValidateTest, AnalysisBindingsOnNativeMeters) {
  auto core = skintest::Core::New();
  ASSERT_TRUE(core);
  Files f = skintest::MinimalPackage();
  // The capability has to be granted as well as the widget declared. Without it the load stops at
  // the manifest with "permission-denied", as the "widget needing analysis.read" case shows.
  Replace(f["manifest.json"], R"("ui.compose")", R"("ui.compose","analysis.read")");
  // A widget the registry knows but the manifest does not declare is refused at the node, so the
  // package must list it here before the page may use it.
  Replace(f["manifest.json"], R"("uses":{)",
          R"("uses":{"widgets":["sonavel.audioAnalysis.peak"],)");
  Root(
      f,
      R"({"type":"widget","widget":"sonavel.audioAnalysis.peak","value":{"bind":"analysis.peak"}})");
  EXPECT_THAT(LoadPackage(skintest::Zip(f), skintest::Options(core->Registry())), testing::IsOk());
}

TEST(ValidateTest, Colours) {
  // A single token of the package's own, under a name with a dot, to tell the package's keys apart
  // from the built-in ones.
  const std::map<std::string, std::string> tokens = {{"brand.ink", "#000000"}};
  // Covers mixed and upper case digits, the eight-digit form with alpha, two built-in tokens that
  // are absent from the map, and the package's own key.
  for (std::string_view ok :
       {"#a1B2c3", "#A1B2C3D4", "token:panel.text", "token:window.fallback", "token:brand.ink"}) {
    EXPECT_TRUE(ValidColor(ok, tokens)) << ok;
  }
  // Five and seven digits fall on either side of the six-digit form. "token:brand" is only the
  // beginning of the key "brand.ink", so a prefix match would wrongly let it through.
  for (std::string_view bad :
       {"#12345", "#1234567", "123456", "", "token:", "token:brand", "#GGGGGG", "red"}) {
    EXPECT_FALSE(ValidColor(bad, tokens)) << bad;
  }
}

TEST(ValidateTest, HostOwnedNames) {
  // The reserved part may stand alone, in the middle or at the end, and letter case does not
  // matter.
  for (std::string_view n : {"host", "a.Host.b", "skin.HOST-panel", "host-x"})
    EXPECT_TRUE(HostOwned(n)) << n;
  // Near misses: "hosts" and "a.hostile" go on without a hyphen, "host_x" has an underscore, and
  // "myhost" does not begin with the word. A plain substring search would refuse all four.
  for (std::string_view n : {"hosts", "myhost", "host_x", "a.hostile", ""})
    EXPECT_FALSE(HostOwned(n)) << n;

  Override o;
  EXPECT_FALSE(overrideHostOwned(o));
  // The second dot-separated part of the literal "tray.host" is reserved, so one payload member is
  // enough to mark the whole override.
  o.Payload["instance"] = Value{.Literal = Any::OfString("tray.host")};
  EXPECT_TRUE(overrideHostOwned(o));
  // Assigning a new Value drops the earlier literal as well, so only the binding is left to judge.
  o.Payload["instance"] = Value{.Bind = "host"};  // a binding counts as empty
  EXPECT_FALSE(overrideHostOwned(o));
  // The payload was just shown not to be reserved, so the destination alone turns the answer to
  // true.
  o.Destination = "Host-dock";
  EXPECT_TRUE(overrideHostOwned(o));
}

}  // namespace
}  // namespace sonavel::skin
