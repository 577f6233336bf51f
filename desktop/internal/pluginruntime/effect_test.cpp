/*
 * Table tests for the checks on effects and request results, plus one test of the decoded fields.
 * Small builders assemble JSON text by concatenation, so a case can break a single rule while the
 * rest of the body stays valid. Effect cases are wrapped by TurnResult and go through CheckFrame
 * as helper frames; result cases are wrapped by Completed and go through CheckEvent. RunCase hides
 * that difference and compares the outcome with the expected refusal or with success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pluginruntime/encode.h"
#include "pluginruntime/protocol.h"
#include "pluginruntime/refusal_matcher.h"
#include "testing/matchers.h"

namespace sonavel::pluginruntime {
namespace {

using testing::IsOk;

// Builds one effect. The args are inserted as raw JSON, so they must be a complete value. The
// parameter extra holds both kind and major; a test that changes one of them has to supply the
// other as well, or the effect fails for a missing member instead.
std::string Eff(int id, std::string_view service, std::string_view op, std::string_view args,
                std::string_view extra = R"("kind":"request","major":1)") {
  // The request ID is written in quotes, because counters travel as JSON strings.
  return "{" + std::string(extra) + R"(,"requestID":")" + std::to_string(id) + R"(","service":")" +
         std::string(service) + R"(","op":")" + std::string(op) + R"(","args":)" +
         std::string(args) + "}";
}

// The effects are already joined by commas; an empty string gives an empty list, which is valid.
std::string TurnResult(const std::string& effects) {
  return R"({"protocol":1,"kind":"turn.result","turnID":"1","effects":[)" + effects + "]}";
}

// IDs run from 1 to n, so no two effects share one and Many(17) differs from the accepted Many(16)
// only in its length.
std::string Many(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i)
    s += (i > 1 ? "," : "") + Eff(i, "sonavel.locale", "locale.get", "{}");
  return s;
}

// Wraps a result in the event that answers request 1. The result is raw JSON and brings its own
// braces.
std::string Completed(std::string_view result) {
  return R"({"kind":"request.completed","requestID":"1","result":)" + std::string(result) + "}";
}

// Ids are st0, st1 and so on. They have to differ, since StationRefs refuses a repeated id, and a
// case about the row count would then fail for the wrong reason.
std::string Refs(int n, std::string_view origin = "sonavel.catalog") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    s += (i ? "," : "") + std::string(R"({"origin":")") + std::string(origin) + R"(","id":"st)" +
         std::to_string(i) + "\"}";
  }
  return s + "]";
}

// Every entry is 1, which lies in the accepted range of 1 to 4: Tiers(3) gives [1,1,1].
std::string Tiers(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
  return s + "]";
}

// The parameters country and manualCountry are raw JSON, so a caller writes null or a code with
// its own quotes, while header and source get their quotes here. The language is fixed to null, so
// tiers 1 and 3, which need one, cannot pass with this builder.
std::string Discovery(std::string_view stations, int tier, std::string_view header,
                      std::string_view country, std::string_view source, bool attribution,
                      std::string_view manualCountry = "\"auto\"") {
  // manualLanguage stays "auto" and revision "0", both valid, which leaves the outcome to the
  // parameters.
  return R"({"stations":)" + std::string(stations) + R"(,"tier":)" + std::to_string(tier) +
         R"(,"header":")" + std::string(header) + R"(","country":)" + std::string(country) +
         R"(,"language":null,"source":")" + std::string(source) + R"(","manualCountry":)" +
         std::string(manualCountry) + R"(,"manualLanguage":"auto","pending":false,"attribution":)" +
         (attribution ? "true" : "false") + R"(,"revision":"0"})";
}

// Always request 1 and view "v", so a turn that joins this with another effect has to renumber one
// of them.
std::string Publish(std::string_view type, std::string_view value) {
  return Eff(1, "sonavel.ui", "ui.publish",
             R"({"id":"v","revision":"1","type":")" + std::string(type) + R"(","value":)" +
                 std::string(value) + "}");
}

// n two-byte characters.
std::string Cyrillic(int n) {
  // Characters and bytes differ here, which is what separates the two ways to count: Cyrillic(256)
  // is 512 bytes long, yet it must fit the limit of 256 characters.
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xD0\x96";
  return s;
}

// A null kind means that the body must be accepted; rule is then ignored.
struct Case {
  const char* name;
  std::string body;  // a turn.result body or, for results, an event
  const char* kind;
  const char* rule;
};

// The flag event selects the entry point: true takes body as a bare event, false as a whole frame
// from the helper.
void RunCase(const Case& c, bool event) {
  // Adds the case name to a failure message, which would otherwise point at the same line for each
  // row of a table.
  SCOPED_TRACE(c.name);
  // Stays at its default, which counts as success, unless the check returns an error.
  base::Error err;
  if (event) {
    auto r = CheckEvent(c.body);
    if (!r) err = r.error();
  } else {
    auto r = CheckFrame(Direction::kHelper, c.body);
    if (!r) err = r.error();
  }
  if (c.kind) {
    // Compares kind and rule, so a body refused for some other rule fails the test too. EXPECT
    // rather than ASSERT lets the loop go on to the next case.
    EXPECT_THAT(err, IsRefusal(c.kind, c.rule));
  } else {
    EXPECT_THAT(err, IsOk());
  }
}

// Covers what Decoder::Effects and Args accept and refuse. Limits are tested from both sides where
// that matters: 16 and 17 effects, delays of 99 and 100, 86400000 and 86400001, and query values
// of 256 and 257 characters.
TEST(EffectTest, EffectTable) {
  // Some rows come in pairs that show a contrast. Revision "0" passes for state.cas but not for
  // state.delete. An empty query passes while an empty path does not. The source "manual" fails
  // with manualCountry "auto" and passes with DE. The bad list view expects E10, which shows that
  // a refusal by the view check keeps its own rule instead of turning into F4.
  const Case cases[] = {
      {"no effects", TurnResult(""), nullptr, ""},
      {"16 effects", TurnResult(Many(16)), nullptr, ""},
      {"17 effects", TurnResult(Many(17)), "schema", "F4"},
      {"major 2",
       TurnResult(Eff(1, "sonavel.locale", "locale.get", "{}", R"("kind":"request","major":2)")),
       "schema", "F4"},
      {"kind notice",
       TurnResult(Eff(1, "sonavel.locale", "locale.get", "{}", R"("kind":"notice","major":1)")),
       "schema", "F4"},
      {"state asked for timer.set",
       TurnResult(Eff(1, "sonavel.state", "timer.set", R"({"timerID":"t","delayMs":100})")),
       "schema", "F4"},
      {"playback op", TurnResult(Eff(1, "sonavel.playback", "playback.play", "{}")), "schema",
       "F4"},
      {"analysis op", TurnResult(Eff(1, "sonavel.analysis", "analysis.read", "{}")), "schema",
       "F4"},
      {"geo with args", TurnResult(Eff(1, "sonavel.geo", "geo.resolve", R"({"x":1})")), "schema",
       "F4"},
      {"delay 99",
       TurnResult(Eff(1, "sonavel.timer", "timer.set", R"({"timerID":"t","delayMs":99})")),
       "schema", "F4"},
      {"delay 100",
       TurnResult(Eff(1, "sonavel.timer", "timer.set", R"({"timerID":"t","delayMs":100})")),
       nullptr, ""},
      {"delay 24 h",
       TurnResult(Eff(1, "sonavel.timer", "timer.set", R"({"timerID":"t","delayMs":86400000})")),
       nullptr, ""},
      {"delay past 24 h",
       TurnResult(Eff(1, "sonavel.timer", "timer.set", R"({"timerID":"t","delayMs":86400001})")),
       "schema", "F4"},
      {"cas revision 0",
       TurnResult(
           Eff(1, "sonavel.state", "state.cas",
               R"({"key":"k","expectedRevision":"0","value":[1],"idempotencyKey":"abcdefgh"})")),
       nullptr, ""},
      {"cas null value",
       TurnResult(
           Eff(1, "sonavel.state", "state.cas",
               R"({"key":"k","expectedRevision":"0","value":null,"idempotencyKey":"abcdefgh"})")),
       "schema", "F4"},
      {"cas short idempotency key",
       TurnResult(Eff(1, "sonavel.state", "state.cas",
                      R"({"key":"k","expectedRevision":"0","value":1,"idempotencyKey":"abc"})")),
       "schema", "F4"},
      {"delete revision 0",
       TurnResult(Eff(1, "sonavel.state", "state.delete",
                      R"({"key":"k","expectedRevision":"0","idempotencyKey":"abcdefgh"})")),
       "schema", "F4"},
      {"popular limit 50 with codes",
       TurnResult(Eff(1, "sonavel.catalog", "catalog.popular",
                      R"({"limit":50,"country":"DE","language":"de"})")),
       nullptr, ""},
      {"popular country auto",
       TurnResult(Eff(1, "sonavel.catalog", "catalog.popular", R"({"limit":5,"country":"auto"})")),
       "schema", "F4"},
      {"popular limit 51",
       TurnResult(Eff(1, "sonavel.catalog", "catalog.popular", R"({"limit":51})")), "schema", "F4"},
      {"network empty query",
       TurnResult(Eff(1, "sonavel.network", "network.request", R"({"endpoint":"api","query":{}})")),
       nullptr, ""},
      {"network path dot-dot",
       TurnResult(Eff(1, "sonavel.network", "network.request",
                      R"({"endpoint":"api","query":{},"path":{"id":".."}})")),
       "schema", "F4"},
      {"network empty path",
       TurnResult(Eff(1, "sonavel.network", "network.request",
                      R"({"endpoint":"api","query":{},"path":{}})")),
       "schema", "F4"},
      {"network query line feed",
       TurnResult(Eff(1, "sonavel.network", "network.request",
                      R"({"endpoint":"api","query":{"q":"a\nb"}})")),
       "schema", "F4"},
      {"network query 256 characters",
       TurnResult(Eff(1, "sonavel.network", "network.request",
                      R"({"endpoint":"api","query":{"q":")" + Cyrillic(256) + "\"}}")),
       nullptr, ""},
      {"network query 257 characters",
       TurnResult(Eff(1, "sonavel.network", "network.request",
                      R"({"endpoint":"api","query":{"q":")" + Cyrillic(257) + "\"}}")),
       "schema", "F4"},
      {"network extra member",
       TurnResult(Eff(1, "sonavel.network", "network.request",
                      R"({"endpoint":"api","query":{},"method":"POST"})")),
       "schema", "F4"},
      {"publish state value",
       TurnResult(Eff(1, "sonavel.ui", "ui.publish", R"({"id":"v","revision":"1","value":"x"})")),
       nullptr, ""},
      {"publish unknown type", TurnResult(Publish("widgets/2", R"({"widgets":[]})")), "schema",
       "F4"},
      {"publish widgets", TurnResult(Publish("widgets/1", R"({"widgets":[]})")), nullptr, ""},
      {"publish bad list view",
       TurnResult(Publish("list.rows/1", R"({"rows":[{"id":"host","title":"t"}]})")), "schema",
       "E10"},
      {"discovery tier 0 with a station",
       TurnResult(
           Publish("discovery.state/1", Discovery(Refs(1), 0, "none", "null", "none", false))),
       "schema", "F4"},
      {"discovery tier 4 global",
       TurnResult(
           Publish("discovery.state/1", Discovery(Refs(1), 4, "global", "null", "none", false))),
       nullptr, ""},
      {"discovery tier 2 with country",
       TurnResult(Publish("discovery.state/1",
                          Discovery(Refs(2), 2, "country", "\"DE\"", "server", true))),
       nullptr, ""},
      {"discovery wrong header",
       TurnResult(
           Publish("discovery.state/1", Discovery(Refs(1), 4, "country", "null", "none", false))),
       "schema", "F4"},
      {"discovery manual with auto",
       TurnResult(Publish("discovery.state/1",
                          Discovery(Refs(1), 2, "country", "\"DE\"", "manual", false))),
       "schema", "F4"},
      {"discovery manual with country",
       TurnResult(Publish("discovery.state/1",
                          Discovery(Refs(1), 2, "country", "\"DE\"", "manual", false, "\"DE\""))),
       nullptr, ""},
      {"discovery 11 stations",
       TurnResult(
           Publish("discovery.state/1", Discovery(Refs(11), 4, "global", "null", "none", false))),
       "schema", "F4"},
  };
  for (const Case& c : cases) RunCase(c, false);
}

// Covers Decoder::Result and its helpers. Each body is an event, so CheckEvent puts it into a turn
// before the decoder sees it.
TEST(EffectTest, ResultTable) {
  // As long as the body limit and without padding: 43691 full groups decode to 131073 bytes, one
  // more than is accepted.
  std::string body(174764, 'A');
  // The same length, 174760 + 4 = 174764, but the last group ends in '=' and holds two bytes, so
  // the total is 131072 and the body passes.
  std::string bodyEq = std::string(174760, 'A') + "AAA=";
  // The id of 129 bytes is the one row that expects F5, because its characters are valid and just
  // its length is not. In the locale rows a null country fails with "system" and passes with
  // "none". Revision "0" is fine for state.get but not for state.cas, and a country of null is
  // accepted for geo.resolve while a missing member is not.
  const Case cases[] = {
      {"popular 50 rows and tiers",
       Completed(R"({"kind":"catalog.popular","catalogRevision":"2024.1","rows":)" + Refs(50) +
                 R"(,"tiers":)" + Tiers(50) + "}"),
       nullptr, ""},
      {"popular 51 rows",
       Completed(R"({"kind":"catalog.popular","catalogRevision":"r","rows":)" + Refs(51) + "}"),
       "schema", "F4"},
      {"popular custom origin",
       Completed(R"({"kind":"catalog.popular","catalogRevision":"r","rows":)" +
                 Refs(1, "sonavel.custom") + "}"),
       "schema", "F4"},
      {"popular repeated id",
       Completed(
           R"({"kind":"catalog.popular","catalogRevision":"r","rows":[{"origin":"sonavel.catalog","id":"a"},{"origin":"sonavel.catalog","id":"a"}]})"),
       "schema", "F4"},
      {"popular id of 129 bytes",
       Completed(
           R"({"kind":"catalog.popular","catalogRevision":"r","rows":[{"origin":"sonavel.catalog","id":")" +
           std::string(129, 'a') + "\"}]}"),
       "schema", "F5"},
      {"popular tier 5",
       Completed(R"({"kind":"catalog.popular","catalogRevision":"r","rows":[],"tiers":[5]})"),
       "schema", "F4"},
      {"locale null country with system",
       Completed(R"({"kind":"locale.get","country":null,"language":"de","source":"system"})"),
       "schema", "F4"},
      {"locale null country with none",
       Completed(R"({"kind":"locale.get","country":null,"language":"de","source":"none"})"),
       nullptr, ""},
      {"locale zones sorted",
       Completed(
           R"({"kind":"locale.get","country":"DE","language":null,"source":"system","languageSource":"none","zoneCountries":["AT","DE"]})"),
       nullptr, ""},
      {"locale zones repeated",
       Completed(
           R"({"kind":"locale.get","country":"DE","language":null,"source":"system","zoneCountries":["DE","DE"]})"),
       "schema", "F4"},
      {"locale language source mismatch",
       Completed(
           R"({"kind":"locale.get","country":"DE","language":null,"source":"system","languageSource":"manual"})"),
       "schema", "F4"},
      {"network 304",
       Completed(R"({"kind":"network.request","status":304,"headers":{},"body":""})"), "schema",
       "F4"},
      {"network 200",
       Completed(
           R"({"kind":"network.request","status":200,"headers":{"Content-Type":"text/plain","ETag":"x"},"body":"QUJD"})"),
       nullptr, ""},
      {"network lower-case header",
       Completed(
           R"({"kind":"network.request","status":200,"headers":{"content-type":"x"},"body":""})"),
       "schema", "F4"},
      {"network body unpadded",
       Completed(R"({"kind":"network.request","status":200,"headers":{},"body":"QUI"})"), "schema",
       "F4"},
      {"network body 174764 unpadded",
       Completed(R"({"kind":"network.request","status":200,"headers":{},"body":")" + body + "\"}"),
       "schema", "F4"},
      {"network body 174764 padded",
       Completed(R"({"kind":"network.request","status":200,"headers":{},"body":")" + bodyEq +
                 "\"}"),
       nullptr, ""},
      {"geo null", Completed(R"({"kind":"geo.resolve","country":null})"), nullptr, ""},
      {"geo missing country", Completed(R"({"kind":"geo.resolve"})"), "schema", "F4"},
      {"state.get revision 0", Completed(R"({"kind":"state.get","revision":"0"})"), nullptr, ""},
      {"state.cas revision 0", Completed(R"({"kind":"state.cas","revision":"0"})"), "schema", "F4"},
      {"timer.set extra", Completed(R"({"kind":"timer.set","x":1})"), "schema", "F4"},
  };
  for (const Case& c : cases) RunCase(c, true);
}

// Checks what the decoder stores, which the tables above do not look at, with one effect that
// fills Limit and one that fills Type.
TEST(EffectTest, Fields) {
  // Both effects start with request ID 1. The search from the end finds the ID of the publish
  // effect, which comes last, and 15 is the length of the matched text, quotes included.
  std::string effects = Eff(1, "sonavel.catalog", "catalog.popular", R"({"limit":7})") + "," +
                        Publish("widgets/1", R"({"widgets":[]})");
  // Publish uses request ID 1 too; renumber it.
  effects.replace(effects.rfind(R"("requestID":"1")"), 15, R"("requestID":"2")");
  std::string body = TurnResult(effects);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Frame f, CheckFrame(Direction::kHelper, body));
  // Stops the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(f.Effects.size(), 2u);
  EXPECT_EQ(f.Effects[0].Op, "catalog.popular");
  EXPECT_EQ(f.Effects[0].Limit, 7);
  EXPECT_EQ(f.Effects[0].Major, 1);
  // Size is the length of the effect's own JSON text from brace to brace, without the comma or the
  // frame around it.
  EXPECT_EQ(
      f.Effects[0].Size,
      static_cast<int64_t>(Eff(1, "sonavel.catalog", "catalog.popular", R"({"limit":7})").size()));
  EXPECT_EQ(f.Effects[1].RequestID, 2u);
  EXPECT_EQ(f.Effects[1].Type, "widgets/1");
  // Has to be an ASSERT, because the next line dereferences Args.
  ASSERT_NE(f.Effects[1].Args, nullptr);
  EXPECT_NE(f.Effects[1].Args->Get("value"), nullptr);
}

}  // namespace
}  // namespace sonavel::pluginruntime
