/*
 * Feeds hand-written JSON events to CheckEvent and compares the outcome with the expected refusal
 * or acceptance. Small builders paste raw JSON fragments together, so a test can put a wrongly
 * typed value in one place and keep the rest valid. The table covers acceptance and refusal codes,
 * Fields looks at the decoded values, and the last test follows an oversized counter through
 * DecodeFrame and CheckEvent.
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

// One table row. When `kind` is null the event must be accepted and `rule` is not looked at.
struct EventCase {
  const char* name;
  std::string event;
  const char* kind;  // nullptr: accepted
  const char* rule;
};

// A JSON array of n entries with distinct keys: Entries(2) gives
// [{"key":"k0","value":1},{"key":"k1","value":1}]. Entries(0) gives [].
std::string Entries(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    // The std::string conversion makes this a string concatenation; two plain literals cannot be
    // added.
    s += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) + R"(","value":1})";
  }
  return s + "]";
}

// Both arguments are pasted in as raw JSON. The default gives the boolean true, while "\"true\""
// gives a string, which must be refused.
std::string StatePage(const std::string& entries, const char* last = "true") {
  return R"({"kind":"state.page","page":0,"revision":"1","entries":)" + entries + R"(,"last":)" +
         last + "}";
}

// `seq` is raw JSON too: "\"7\"" yields a quoted counter that is accepted, and "7" yields a bare
// number that is refused with V3. The remaining numbers differ from each other where Fields might
// otherwise miss a mix-up, such as centroid 6 beside treble 5.
std::string VisualRequest(std::string_view seq) {
  std::string s = R"({"seq":)" + std::string(seq) +
                  R"(,"t":0,"rate":30,"aspect":1000,"live":true,"reducedMotion":false,)"
                  R"("loudness":1,"peak":2,"bass":3,"mid":4,"treble":5,"centroid":6,)"
                  R"("onset":false,"onsetStrength":0,"spectrum":[)";
  // Writes 64 zeros; the first goes without a comma to keep the array valid.
  for (int i = 0; i < 64; ++i) s += i ? ",0" : "0";
  return s + "]}";
}

// `role` is quoted here, but `request` and `rev` are inserted as they are, so `rev` must bring its
// own quotes. The invocation ID is fixed at "5", which Fields expects back.
std::string Invoke(std::string_view role, std::string_view request,
                   std::string_view rev = "\"1\"") {
  return R"({"kind":"provider.invoke","invocationID":"5","configRevision":)" + std::string(rev) +
         R"(,"role":")" + std::string(role) + R"(","request":)" + std::string(request) + "}";
}

TEST(EventTest, Table) {
  // Limits are tested from both sides where possible: revision 2^63-1 passes and 2^63 is D11; 128
  // entries pass and 129 are F4. The long timer ID is one 'a' plus 128 'b', 129 characters in
  // total. A row's rule matters as much as its kind, since most refusals here share the kind
  // "schema".
  const EventCase cases[] = {
      {"stop alone", R"({"kind":"stop"})", nullptr, ""},
      {"stop with configRevision", R"({"kind":"stop","configRevision":"1"})", "schema", "F4"},
      {"window open", R"({"kind":"window","state":"open"})", nullptr, ""},
      {"window half", R"({"kind":"window","state":"half"})", "schema", "F4"},
      {"started bare", R"({"kind":"started"})", nullptr, ""},
      {"started revision 2^63-1", R"({"kind":"started","configRevision":"9223372036854775807"})",
       nullptr, ""},
      {"started revision 2^63", R"({"kind":"started","configRevision":"9223372036854775808"})",
       "schema", "D11"},
      {"started revision with leading zero", R"({"kind":"started","configRevision":"01"})",
       "schema", "F4"},
      {"started revision as number", R"({"kind":"started","configRevision":1})", "schema", "F4"},
      {"started bad provider", R"({"kind":"started","provider":"1x"})", "schema", "F4"},
      {"unknown kind", R"({"kind":"paused"})", "schema", "F4"},
      {"locale auto and ru",
       R"({"kind":"locale.changed","configRevision":"2","country":"auto","language":"ru"})",
       nullptr, ""},
      {"locale lower-case country",
       R"({"kind":"locale.changed","configRevision":"2","country":"de","language":"ru"})", "schema",
       "F4"},
      {"locale without revision", R"({"kind":"locale.changed","country":"DE","language":"de"})",
       "schema", "F4"},
      {"panel.opened", R"({"kind":"panel.opened"})", nullptr, ""},
      {"settings.changed with revision", R"({"kind":"settings.changed","configRevision":"0"})",
       nullptr, ""},
      {"timer.fired", R"({"kind":"timer.fired","timerID":"tick-1"})", nullptr, ""},
      {"timer.fired long id",
       R"({"kind":"timer.fired","timerID":"a)" + std::string(128, 'b') + "\"}", "schema", "F4"},
      {"state.page 128 entries", StatePage(Entries(128)), nullptr, ""},
      {"state.page 129 entries", StatePage(Entries(129)), "schema", "F4"},
      {"state.page null value", StatePage(R"([{"key":"a","value":null}])"), "schema", "F4"},
      {"state.page fraction value", StatePage(R"([{"key":"a","value":1.5}])"), "schema", "F4"},
      {"state.page bad key", StatePage(R"([{"key":"Abc","value":1}])"), "schema", "F4"},
      {"state.page entry not an object", StatePage("[1]"), "schema", "F4"},
      {"state.page last as string", StatePage("[]", "\"true\""), "schema", "F4"},
      {"state.page page 1024",
       R"({"kind":"state.page","page":1024,"revision":"1","entries":[],"last":true})", "schema",
       "F4"},
      {"invoke revision 0", Invoke("artwork", "{}", "\"0\""), "schema", "F4"},
      {"invoke unknown role", Invoke("painter", "{}"), "schema", "F4"},
      {"invoke artwork", Invoke("artwork", R"({"title":"x"})"), nullptr, ""},
      {"invoke visualizer", Invoke("visualizer", VisualRequest("\"7\"")), nullptr, ""},
      {"invoke visualizer bad frame", Invoke("visualizer", VisualRequest("7")), "schema", "V3"},
      {"invoke visualizer refused name", Invoke("visualizer", R"({"track":1})"), "schema", "V9"},
      {"completed with both",
       R"({"kind":"request.completed","requestID":"1","result":{"kind":"timer.set"},"error":{"code":"busy"}})",
       "schema", "F4"},
      {"completed with neither", R"({"kind":"request.completed","requestID":"1"})", "schema", "F4"},
      {"completed with error",
       R"({"kind":"request.completed","requestID":"1","error":{"code":"busy"}})", nullptr, ""},
      {"completed with unknown result kind",
       R"({"kind":"request.completed","requestID":"1","result":{"kind":"x"}})", "schema", "F4"},
      {"completed result not an object",
       R"({"kind":"request.completed","requestID":"1","result":[]})", "schema", "F4"},
  };
  for (const EventCase& c : cases) {
    // The rows share the assertions below, so the trace is what names the failing row in the
    // output.
    SCOPED_TRACE(c.name);
    auto r = CheckEvent(c.event);
    if (c.kind) {
      EXPECT_THAT(r, IsRefusal(c.kind, c.rule));
    } else {
      EXPECT_THAT(r, IsOk());
    }
  }
}

TEST(EventTest, Fields) {
  // A missing revision and the revision "0" both leave the number at 0; the flag is the difference
  // that these two events pin down.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Event bare, CheckEvent(R"({"kind":"started"})"));
  EXPECT_FALSE(bare.HasConfigRevision);
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Event zero, CheckEvent(R"({"kind":"started","configRevision":"0","provider":"p-1"})"));
  EXPECT_TRUE(zero.HasConfigRevision);
  EXPECT_EQ(zero.ConfigRevision, 0u);
  EXPECT_EQ(zero.ProviderID, "p-1");

  // The keys are sent as "b.c" then "a", so the index checks would fail if the decoder sorted the
  // entries. The first value also shows that nested objects and arrays of integers are accepted.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Event page,
      CheckEvent(StatePage(R"([{"key":"b.c","value":{"x":[1]}},{"key":"a","value":"s"}])")));
  // ASSERT rather than EXPECT, because the lines below index into the entries and must not run on
  // a shorter list.
  ASSERT_EQ(page.Entries.size(), 2u);
  EXPECT_EQ(page.Entries[0].Key, "b.c");
  EXPECT_EQ(*page.Entries[1].Val.String(), "s");
  EXPECT_TRUE(page.Last);
  EXPECT_EQ(page.Revision, 1u);

  SONAVEL_ASSERT_OK_AND_ASSIGN(Event inv, CheckEvent(Invoke("visualizer", VisualRequest("\"7\""))));
  EXPECT_EQ(inv.InvocationID, 5u);
  EXPECT_EQ(inv.ConfigRevision, 1u);
  // For this event the revision is mandatory and read as a plain counter, so the flag for an
  // optional revision stays false even though the revision is 1.
  EXPECT_FALSE(inv.HasConfigRevision);
  // Must hold before the optional is dereferenced below.
  ASSERT_TRUE(inv.Visual.has_value());
  EXPECT_EQ(inv.Visual->Seq, 7u);
  EXPECT_EQ(inv.Visual->Centroid, 6);

  SONAVEL_ASSERT_OK_AND_ASSIGN(Event win, CheckEvent(R"({"kind":"window","state":"open"})"));
  EXPECT_TRUE(win.WindowOpen);
}

// The request ID is 2^63, one more than the largest counter. Decoding still succeeds and just
// raises the frame's overflow flag; CheckEvent is the step that turns this into a refusal, S8.
// This differs from an optional configRevision of the same size, which is refused with D11 while
// decoding.
TEST(EventTest, CountersFeedTheOverflowFlag) {
  std::string ev =
      R"({"kind":"request.completed","requestID":"9223372036854775808","error":{"code":"busy"}})";
  SONAVEL_ASSERT_OK_AND_ASSIGN(Frame f, DecodeFrame(Direction::kMain, EncodeTurn(1, ev)));
  EXPECT_TRUE(f.Overflow());
  EXPECT_THAT(CheckEvent(ev), IsRefusal("sequence", "S8"));
}

}  // namespace
}  // namespace sonavel::pluginruntime
