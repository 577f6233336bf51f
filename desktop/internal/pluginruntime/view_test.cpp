/*
 * Runs CheckView, UIText and CheckEvent against JSON documents and texts with known outcomes.
 * Small builders wrap the part under test in an otherwise valid document, so that a refusal comes
 * from that part. Each table row names the expected kind and rule, or a null kind for acceptance,
 * and one loop per table compares the result. A last test reads back the fields that an accepted
 * action leaves in the Event.
 */
#include "pluginruntime/view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "pluginruntime/encode.h"
#include "pluginruntime/protocol.h"
#include "pluginruntime/refusal_matcher.h"
#include "testing/matchers.h"

namespace sonavel::pluginruntime {
namespace {

using testing::IsOk;

// Builds n rows with the distinct ids r0, r1 and so on, so the count can be tested without hitting
// the repeated-id rule; titles may repeat. The title is pasted in as is, so it must already be
// valid inside a JSON string. With n of 0 the result is {"rows":[]}.
std::string Rows(int n, std::string_view title = "T") {
  std::string s = R"({"rows":[)";
  for (int i = 0; i < n; ++i) {
    s += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) + R"(","title":")" +
         std::string(title) + "\"}";
  }
  return s + "]}";
}

// Takes the raw members of a single row, so a case can leave one out, add an unknown one or choose
// its own escapes.
std::string Row(std::string_view members) { return R"({"rows":[{)" + std::string(members) + "}]}"; }

std::string Widgets(std::string_view widgets) {
  return R"({"widgets":[)" + std::string(widgets) + "]}";
}

// The extra members are appended directly after "paused", so they must start with their own comma.
// The empty title is allowed for a video, unlike a row title, which needs at least one character.
std::string Video(std::string_view url, std::string_view extra = "") {
  return R"({"url":")" + std::string(url) + R"(","title":"","paused":false)" + std::string(extra) +
         "}";
}

// Counts units, not bytes: the three-byte unit repeated 120 times makes 360 bytes but 120
// characters, which shows that the title limit is on characters.
std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Shared by both tables. With a null kind the rule is not looked at; the type is left empty for
// actions, since CheckEvent takes only the document.
struct ViewCase {
  const char* name;
  const char* type;
  std::string doc;
  const char* kind;  // nullptr: accepted
  const char* rule;
};

// Limits are probed on both sides: 32 and 33 rows, 120 and 121 characters, 2048 and 2049 URL
// bytes. The URL prefix up to the first path slash is 20 bytes long, hence the 2048 - 20 filler.
// In raw literals an escape such as \n stays two characters and is decoded by the JSON parser, so
// the control character reaches the text rule; a raw line feed inside the string would not be
// valid JSON.
TEST(CheckViewTest, Table) {
  const char* L = "list.rows/1";
  const char* W = "widgets/1";
  const char* V = "video.player/1";
  const ViewCase cases[] = {
      {"no rows", L, R"({"rows":[]})", nullptr, ""},
      {"32 rows", L, Rows(32), nullptr, ""},
      {"33 rows", L, Rows(33), "schema", "F4"},
      {"second member", L, R"({"rows":[],"more":1})", "schema", "F4"},
      {"row id host", L, Row(R"("id":"host","title":"t")"), "schema", "E10"},
      {"row id host-x", L, Row(R"("id":"host-x","title":"t")"), "schema", "E10"},
      {"row id hostess", L, Row(R"("id":"hostess","title":"t")"), nullptr, ""},
      {"row id Host", L, Row(R"("id":"Host","title":"t")"), nullptr, ""},
      {"repeated row id", L, R"({"rows":[{"id":"a","title":"t"},{"id":"a","title":"u"}]})",
       "schema", "E10"},
      {"title of 120 three-byte characters", L,
       Row(R"("id":"a","title":")" + Repeat("\xE2\x82\xAC", 120) + "\""), nullptr, ""},
      {"title of 121 characters", L, Row(R"("id":"a","title":")" + Repeat("x", 121) + "\""),
       "schema", "F4"},
      {"empty title", L, Row(R"("id":"a","title":"")"), "schema", "F4"},
      {"empty subtitle", L, Row(R"("id":"a","title":"t","subtitle":"","value":"","info":true)"),
       nullptr, ""},
      {"title with line feed", L, Row(R"("id":"a","title":"a\nb")"), "schema", "F4"},
      {"title with tab", L, Row(R"("id":"a","title":"a\tb")"), "schema", "F4"},
      {"title with U+200B", L, Row("\"id\":\"a\",\"title\":\"a\xE2\x80\x8B\""), "schema", "F4"},
      {"title with U+202E", L, Row(R"("id":"a","title":"a\u202Eb")"), "schema", "F4"},
      {"title with U+0085", L, Row(R"("id":"a","title":"a\u0085b")"), "schema", "F4"},
      {"row not an object", L, R"({"rows":[1]})", "schema", "F4"},
      {"row unknown member", L, Row(R"("id":"a","title":"t","icon":"x")"), "schema", "F4"},
      {"toggle with string true", W,
       Widgets(R"({"id":"t","kind":"toggle","label":"L","value":"true"})"), "schema", "F4"},
      {"toggle", W, Widgets(R"({"id":"t","kind":"toggle","label":"L","value":true})"), nullptr, ""},
      {"choice value names no option", W,
       Widgets(
           R"({"id":"c","kind":"choice","label":"L","value":"z","options":[{"id":"a","label":"A"}]})"),
       "schema", "E10"},
      {"choice repeated label", W,
       Widgets(
           R"({"id":"c","kind":"choice","label":"L","value":"a","options":[{"id":"a","label":"A"},{"id":"b","label":"A"}]})"),
       "schema", "E10"},
      {"choice without options", W,
       Widgets(R"({"id":"c","kind":"choice","label":"L","value":"a","options":[]})"), "schema",
       "F4"},
      {"choice", W,
       Widgets(
           R"({"id":"c","kind":"choice","label":"L","value":"b","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})"),
       nullptr, ""},
      {"repeated widget id", W,
       Widgets(
           R"({"id":"b","kind":"button","label":"L"},{"id":"b","kind":"text","label":"L","value":""})"),
       "schema", "E10"},
      {"unknown widget kind", W, Widgets(R"({"id":"s","kind":"slider","label":"L"})"), "schema",
       "F4"},
      {"button with value", W, Widgets(R"({"id":"b","kind":"button","label":"L","value":""})"),
       "schema", "F4"},
      {"17 widgets", W, Widgets([] {
         // Seventeen buttons with the distinct ids b0 to b16 exceed the limit of 16 by one, so the
         // count alone causes the refusal.
         std::string s;
         for (int i = 0; i < 17; ++i)
           s += (i ? "," : "") + std::string(R"({"id":"b)") + std::to_string(i) +
                R"(","kind":"button","label":"L"})";
         return s;
       }()),
       "schema", "F4"},
      {"video", V,
       Video("https://media.example.org/v/a%2Fb.mp4?x=1&y=%C3%A9",
             R"(,"startAt":86400,"rate":4,"previous":true,"next":false)"),
       nullptr, ""},
      {"video upper-case host", V, Video("https://Media.example.org/v"), "schema", "F4"},
      {"video with port", V, Video("https://example.org:443/v"), "schema", "F4"},
      {"video with fragment", V, Video("https://example.org/v#t"), "schema", "F4"},
      {"video over http", V, Video("http://example.org/v"), "schema", "F4"},
      {"video IP host", V, Video("https://192.168.1.2/v"), "schema", "F4"},
      {"video single label host", V, Video("https://localhost/v"), "schema", "F4"},
      {"video label ending in hyphen", V, Video("https://a-.example.org/v"), "schema", "F4"},
      {"video user part", V, Video("https://u@example.org/v"), "schema", "F4"},
      {"video 2048 bytes", V, Video("https://example.org/" + std::string(2048 - 20, 'a')), nullptr,
       ""},
      {"video 2049 bytes", V, Video("https://example.org/" + std::string(2049 - 20, 'a')), "schema",
       "F4"},
      {"video escaped line feed", V, Video("https://example.org/a%0A"), "schema", "H8"},
      {"video escaped DEL", V, Video("https://example.org/a%7f"), "schema", "H8"},
      {"video percent at end", V, Video("https://example.org/a%4"), "schema", "H8"},
      {"video percent non-hex", V, Video("https://example.org/a%G1"), "schema", "H8"},
      {"video escaped slash", V, Video("https://example.org/a%2f"), nullptr, ""},
      {"video escaped high byte", V, Video("https://example.org/a%FF"), nullptr, ""},
      {"video rate 0.25", V, Video("https://example.org/v", R"(,"rate":0.25)"), nullptr, ""},
      {"video rate 0.2", V, Video("https://example.org/v", R"(,"rate":0.2)"), "schema", "F4"},
      {"video rate 4.5", V, Video("https://example.org/v", R"(,"rate":4.5)"), "schema", "F4"},
      {"video rate string", V, Video("https://example.org/v", R"(,"rate":"1")"), "schema", "F4"},
      {"video rate 1e999", V, Video("https://example.org/v", R"(,"rate":1e999)"), "schema", "F4"},
      {"video startAt 86401", V, Video("https://example.org/v", R"(,"startAt":86401)"), "schema",
       "F4"},
      {"video startAt -1", V, Video("https://example.org/v", R"(,"startAt":-1)"), "schema", "F4"},
      {"video startAt 1.5", V, Video("https://example.org/v", R"(,"startAt":1.5)"), "schema", "F4"},
      {"video without paused", V, R"({"url":"https://example.org/v","title":""})", "schema", "F4"},
      {"type widgets/2", "widgets/2", Widgets(""), "schema", "F4"},
      {"not JSON", W, "{", "parse", "J1"},
  };
  for (const ViewCase& c : cases) {
    // All cases share one test body, so the trace puts the case name into a failure message; the
    // EXPECT checks let the loop go on to the next case.
    SCOPED_TRACE(c.name);
    auto r = CheckView(c.type, c.doc);
    if (c.kind) {
      EXPECT_THAT(r, IsRefusal(c.kind, c.rule));
    } else {
      EXPECT_THAT(r, IsOk());
    }
  }
}

// Length is not judged here, so the empty text passes, as do Cyrillic letters and a four-byte
// sequence. The last bad input is a lead byte with no continuation byte and fails as invalid
// UTF-8; the others are well formed and are refused by the pattern.
TEST(UITextTest, RefusesControlsAndFormatting) {
  EXPECT_TRUE(UIText(""));
  EXPECT_TRUE(UIText("Жёлтый \xF0\x9F\x98\x80 ok"));
  for (std::string_view bad :
       {std::string_view("a\x01"), std::string_view("\x7F"), std::string_view("\xC2\x9F"),
        std::string_view("\xD8\x9C"), std::string_view("\xE2\x80\x8F"),
        std::string_view("\xE2\x80\xA8"), std::string_view("\xE2\x81\xA6"),
        std::string_view("\xEF\xBB\xBF"), std::string_view("\xC3")}) {
    EXPECT_FALSE(UIText(bad)) << base::Quote(bad);
  }
}

// The id is fixed to "player", so the target "player" equals it, as the playback actions require,
// and "row1" does not. The value is raw JSON, so a string has to bring its own quotes, and an
// empty argument leaves the member out. The revision is pasted raw as well and is a quoted number
// by default.
std::string Action(std::string_view action, std::string_view target, std::string_view value = "",
                   std::string_view revision = "\"3\"") {
  return R"({"kind":"ui.action","id":"player","revision":)" + std::string(revision) +
         R"(,"target":")" + std::string(target) + R"(","action":")" + std::string(action) + "\"" +
         (value.empty() ? "" : R"(,"value":)" + std::string(value)) + "}";
}

// Two cases carry two faults each to pin down which one is reported: "ended" with a value on
// "row1" must give F4, while a rate of 9 on "row1" must give H10. The revision 9223372036854775808
// is one more than 2^63-1 and is refused as a sequence fault, not a schema fault.
TEST(UIActionTest, Table) {
  const ViewCase cases[] = {
      {"press", "", Action("press", "row1"), nullptr, ""},
      {"press with value", "", Action("press", "row1", "1"), "schema", "F4"},
      {"text", "", Action("text", "field", R"("hi")"), nullptr, ""},
      {"text missing value", "", Action("text", "field"), "schema", "F4"},
      {"text with line feed", "", Action("text", "field", R"("a\nb")"), "schema", "F4"},
      {"toggle string", "", Action("toggle", "t", R"("true")"), "schema", "F4"},
      {"choose", "", Action("choose", "c", R"("opt-1")"), nullptr, ""},
      {"ended on another target", "", Action("ended", "row1"), "schema", "H10"},
      {"ended with value on another target", "", Action("ended", "row1", "1"), "schema", "F4"},
      {"ended", "", Action("ended", "player"), nullptr, ""},
      {"rate other target, bad value", "", Action("rate", "row1", "9"), "schema", "H10"},
      {"rate 4", "", Action("rate", "player", "4"), nullptr, ""},
      {"rate 4.5", "", Action("rate", "player", "4.5"), "schema", "F4"},
      {"progress past duration", "",
       Action("progress", "player", R"({"position":100,"duration":50})"), "schema", "H14"},
      {"progress unknown duration", "",
       Action("progress", "player", R"({"position":100,"duration":0})"), nullptr, ""},
      {"progress position 864001", "",
       Action("progress", "player", R"({"position":864001,"duration":0})"), "schema", "F4"},
      {"progress other target", "", Action("progress", "x", R"({"position":1,"duration":2})"),
       "schema", "H10"},
      {"unknown action", "", Action("swipe", "player"), "schema", "F4"},
      {"revision past 2^63-1", "", Action("press", "row1", "", R"("9223372036854775808")"),
       "sequence", "S8"},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckEvent(c.doc);
    if (c.kind) {
      EXPECT_THAT(r, IsRefusal(c.kind, c.rule));
    } else {
      EXPECT_THAT(r, IsOk());
    }
  }
}

TEST(UIActionTest, Fields) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Event p, CheckEvent(Action("progress", "player", R"({"position":30,"duration":60})")));
  EXPECT_EQ(p.ActionID, "player");
  EXPECT_EQ(p.Target, "player");
  EXPECT_EQ(p.Revision, 3u);
  EXPECT_EQ(p.ProgressPosition, 30);
  EXPECT_EQ(p.ProgressDuration, 60);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Event r, CheckEvent(Action("rate", "player", "1.25")));
  EXPECT_DOUBLE_EQ(r.ActionRate, 1.25);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Event t, CheckEvent(Action("toggle", "t", "true")));
  EXPECT_TRUE(t.ActionBool);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Event x, CheckEvent(Action("text", "f", R"("\u00e9")")));
  EXPECT_EQ(x.ActionText, "\xC3\xA9");
}

}  // namespace
}  // namespace sonavel::pluginruntime
