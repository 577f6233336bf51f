/*
 * Runs Parse over tables of inputs, grouped by the stage that decides the outcome, then checks the
 * small functions around it. Parse tests the whole input for valid UTF-8 and lone surrogate
 * escapes first, then reads members in order, then looks for trailing data, then checks the member
 * set, and validates origin and identifier last. Many rows hold two problems at once, so the kind
 * they expect also fixes that order.
 */
#include "contracts/stations/station_ref.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/matchers.h"

namespace sonavel::contracts::stations {
namespace {

using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::Eq;

// With a kind set, an empty msg leaves the wording unchecked; rows use that when only the kind
// matters.
struct Case {
  std::string_view input;
  std::string_view kind;  // "" for success
  std::string_view msg;
};

// A failed ASSERT returns from this function only, so the calling loop still goes on to its next
// row. The null check has to stop here, because e is dereferenced right after it.
void Check(const Case& c) {
  auto r = Parse(c.input);
  if (c.kind.empty()) {
    EXPECT_THAT(r, IsOk()) << c.input;
    return;
  }
  ASSERT_FALSE(r.has_value()) << c.input;
  const Error* e = base::As<Error>(r.error());
  ASSERT_NE(e, nullptr) << c.input;
  EXPECT_EQ(e->Kind, c.kind) << c.input;
  if (!c.msg.empty()) {
    EXPECT_EQ(e->Msg, c.msg) << c.input;
  }
  EXPECT_EQ(r.error().Text(), "station ref: " + e->Kind + ": " + e->Msg);
}

// "st_" plus 13 characters is 16 bytes, the longest accepted, so that row gets as far as the
// unknown origin; one more makes 17 and fails on length. The member check comes before both, and a
// number counts as a missing string. "Id" is no duplicate, but the lookup is by exact name and
// misses it. Input that is not an object is still read whole before it is refused.
TEST(ParseTest, ShapeOriginAndIdentifier) {
  const Case cases[] = {
      {R"({"origin":"sonavel.catalog","id":"st_1y2p0ij32e8e7"})", "", ""},
      {" {\"id\":\"st_1x\",\n \"origin\":\"sonavel.catalog\"}\r\n", "", ""},
      {R"({"origin":"sonavel.custom","id":"cs_a1"})", "", ""},
      {R"({"origin":"sonavel.custom","id":"st_1x"})", "schema",
       R"(id "st_1x" is not a cs Flake ID (SR4, SR5): flakeid: unexpected or unregistered prefix: got "st", want "cs")"},
      {R"({"origin":"sonavel.catalog","id":"st_0x"})", "schema",
       R"(id "st_0x" is not a st Flake ID (SR4, SR5): flakeid: invalid ID)"},
      {R"({"origin":"sonavel.other","id":"st_1x"})", "schema", R"(unknown origin "sonavel.other")"},
      // The length is judged before the origin.
      {R"({"origin":"x","id":"st_"})", "schema", "id length 3 outside 4..16"},
      {R"({"origin":"x","id":"st_1234567890123"})", "schema", R"(unknown origin "x")"},
      {R"({"origin":"sonavel.catalog","id":"st_12345678901234"})", "schema",
       "id length 17 outside 4..16"},
      {R"({"origin":"sonavel.catalog","id":"st_1x","x":1})", "schema",
       "SR1: exactly string members origin and id"},
      {R"({"origin":"sonavel.catalog"})", "schema", "SR1: exactly string members origin and id"},
      {R"({"origin":"sonavel.catalog","id":12})", "schema",
       "SR1: exactly string members origin and id"},
      {R"({"origin":"sonavel.catalog","Id":"st_1x"})", "schema",
       "SR1: exactly string members origin and id"},
      {"{}", "schema", "SR1: exactly string members origin and id"},
      {R"("st_1x")", "schema", "a reference is an object"},
      {"12", "schema", "a reference is an object"},
      {R"([1,{"a":[2]}])", "schema", "a reference is an object"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ParseTest, DuplicatesAreFoundByLowerCasing) {
  const Case cases[] = {
      {R"({"Origin":"sonavel.catalog","origin":"sonavel.catalog","id":"st_1x"})", "duplicate-key",
       R"(member "origin")"},
      {R"({"id":"st_1x","ID":"st_1x"})", "duplicate-key", R"(member "ID")"},
      {"{\"\xe2\x84\xaa\":1,\"k\":2}", "duplicate-key", R"(member "k")"},  // Kelvin sign
      {R"({"\u212a":1,"K":2})", "duplicate-key", R"(member "K")"},
      // Long s is lower case already: unlike case folding, lower-casing
      // keeps it apart from "s".
      {"{\"\xc5\xbf\":1,\"S\":2}", "schema", "SR1: exactly string members origin and id"},
      // Nested objects are skipped, not judged.
      {R"({"origin":{"a":1,"A":2},"id":"st_1x"})", "schema",
       "SR1: exactly string members origin and id"},
  };
  for (const Case& c : cases) Check(c);
}

// In the first row the repeated name is judged before its missing value, so the cut-off input is
// not a parse error. In the second, "tru" fails before the reader reaches "ID". The last two are
// caught by scans of the whole input, which run before any member is read; that is why the escape
// wins over the trailing text.
TEST(ParseTest, ProblemsAreReportedInReadingOrder) {
  const Case cases[] = {
      {R"({"id":"a","ID":)", "duplicate-key", R"(member "ID")"},
      {R"({"id":tru,"ID":1})", "parse", ""},
      {"\xff{}", "invalid-string", "invalid UTF-8"},
      {R"({"id":"\udc00"} trailing)", "invalid-string", "lone surrogate escape"},
  };
  for (const Case& c : cases) Check(c);
}

// "[1] 2" reports trailing data rather than "a reference is an object", because the rest of the
// input is checked before the kind of value is. "1x" is cut out as one token and refused by the
// strict reader, so it is no case of trailing data.
TEST(ParseTest, MalformedAndTrailingData) {
  const Case cases[] = {
      {"", "parse", ""},
      {"   ", "parse", ""},
      {"{", "parse", ""},
      {R"({"origin":})", "parse", ""},
      {R"({"origin" "x"})", "parse", ""},
      {R"({"origin":"a",})", "parse", ""},
      {R"({"origin":"a" "id":"b"})", "parse", ""},
      {R"({origin:"a"})", "parse", ""},
      {R"({"origin":[1,}]})", "parse", ""},
      {R"({"origin":"sonavel.catalog","id":"st_1x"} {})", "parse", "trailing data"},
      {R"({"origin":"sonavel.catalog","id":"st_1x"}x)", "parse", "trailing data"},
      {"[1] 2", "parse", "trailing data"},
      {"1x", "parse", ""},
      {"[1", "parse", ""},
  };
  for (const Case& c : cases) Check(c);
  auto r = Parse(R"({"origin" "x"})");
  ASSERT_FALSE(r.has_value());
  // The brace is byte 0, "origin" with its quotes takes bytes 1 to 8 and the space is 9, so the
  // unexpected quote is byte 10.
  EXPECT_EQ(base::As<Error>(r.error())->Msg, R"(json: invalid character '"', want ':' at byte 10)");
  r = Parse(R"({"origin":[1,}]})");
  ASSERT_FALSE(r.has_value());
  // The value starts at byte 10 and is handed over as the slice "[1,}", since brackets are only
  // counted, not matched by type. The strict reader objects at offset 3 of the slice, and adding
  // the start gives 13.
  EXPECT_THAT(base::As<Error>(r.error())->Msg, ::testing::EndsWith("at byte 13"));
}

TEST(ParseTest, LoneSurrogateEscapeScan) {
  const Case cases[] = {
      // A proper pair passes the scan (and then fails on the origin).
      {R"({"origin":"\ud83d\ude00","id":"st_1x"})", "schema", R"(unknown origin "😀")"},
      {R"({"origin":"\uD83D\uDE00","id":"st_1x"})", "schema", R"(unknown origin "😀")"},
      {R"({"origin":"\ud800)", "invalid-string", "lone surrogate escape"},
      {R"({"origin":"\ud800\u0041","id":"st_1x"})", "invalid-string", "lone surrogate escape"},
      {R"({"origin":"\ud800x\udc00","id":"st_1x"})", "invalid-string", "lone surrogate escape"},
      {R"({"origin":"\udfff","id":"st_1x"})", "invalid-string", "lone surrogate escape"},
      // Outside strings too.
      {R"({"origin":"a","id":"st_1x"} \udc00)", "invalid-string", "lone surrogate escape"},
      // An escaped backslash never starts an escape.
      {R"({"origin":"\\ud800","id":"st_1x"})", "schema", R"(unknown origin "\\ud800")"},
      // Fewer than four hex digits: no escape for the scan.
      {R"({"origin":"\ud8","id":"st_1x"})", "parse", ""},
  };
  for (const Case& c : cases) Check(c);
}

TEST(StationRefTest, MapJSONAndKindOf) {
  // Only the exact lower-case prefix "cs_" selects the custom origin; everything else, even the
  // empty string, becomes a catalog reference. Nothing is validated: "cs_" has three bytes, which
  // Validate would refuse as too short.
  EXPECT_EQ(MapStoredStationID("cs_1x"), (StationRef{"sonavel.custom", "cs_1x"}));
  EXPECT_EQ(MapStoredStationID("cs_"), (StationRef{"sonavel.custom", "cs_"}));
  EXPECT_EQ(MapStoredStationID("CS_1x"), (StationRef{"sonavel.catalog", "CS_1x"}));
  EXPECT_EQ(MapStoredStationID(""), (StationRef{"sonavel.catalog", ""}));
  EXPECT_EQ(MapStoredStationID("st_9").StoredID(), "st_9");

  StationRef ref{"sonavel.catalog", "st_1x"};
  EXPECT_EQ(ref.JSON(), R"({"origin":"sonavel.catalog","id":"st_1x"})");
  // Parse must accept what JSON() writes and give back an equal reference; the fuzz target relies
  // on the same round trip.
  EXPECT_THAT(Parse(ref.JSON()), IsOkAndHolds(Eq(ref)));

  auto bad = Parse("[]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(KindOf(bad.error()), "schema");
  // The kind must still be found when a caller has wrapped the error with its own text. A foreign
  // error and a default-constructed one both give "".
  EXPECT_EQ(KindOf(base::Errorf("plugin: {}", bad.error())), "schema");
  EXPECT_EQ(KindOf(base::Error::New("other")), "");
  EXPECT_EQ(KindOf(base::Error()), "");
}

}  // namespace
}  // namespace sonavel::contracts::stations
