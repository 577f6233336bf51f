/*
 * Feeds raw JSON text to the record, component and operation parsers of account sync and checks
 * what they accept, what they refuse and, for some inputs, the exact canonical text they return.
 * Many table rows differ from an accepted neighbour in one detail, so that a refusal points at one
 * rule, and a failing row prints its name or its data. Valid, Component and Op build the input
 * around the detail under test, while the constants supply well-formed keys. The tests share no
 * state that changes, so they can run in any order.
 */
#include "contracts/account-sync/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::contracts::accountsync {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;

// Episode and show keys are 64 lower-case hexadecimal characters. The letters differ so that a
// mix-up of the two keys would show in a failure message.
const std::string kEpisode(64, 'a');
const std::string kShow(64, 'c');
// A source key is "src_" and 32 lower-case hexadecimal characters; ComponentKey below shows that
// the same key with upper-case 'F' is refused.
const std::string kSource = "src_" + std::string(32, 'f');

// Takes the family last so that it can default to "desktop", and hands it on as the second
// argument of NormalizeRecordData. The error is dropped, so a false result does not tell which
// rule refused the data; a refusal row is worth something only while the rest of its data stays
// valid.
bool Valid(std::string_view kind, std::string_view key, std::string_view data,
           std::string_view family = "desktop") {
  return NormalizeRecordData(kind, family, key, data).has_value();
}

TEST(NormalizeRecordData, CustomStation) {
  // 199 one-byte letters and one two-byte letter make 200 characters in 201 bytes. The row that
  // expects this name to pass therefore proves that the limit counts characters, not bytes; an 'x'
  // in front makes the 201 characters that must fail.
  const std::string name200 = std::string(199, 'n') + "\xd0\x96";
  struct Case {
    const char* name;
    std::string data;
    bool ok;
  } cases[] = {
      {"name and address", R"({"name":"R","inputURL":"http://r.example/s"})", true},
      {"without name", R"({"inputURL":"http://r.example/s"})", false},
      {"with notes", R"({"name":"R","inputURL":"http://r.example/s","notes":"x"})", false},
      {"trailing blank", R"({"name":"R ","inputURL":"http://r.example/s"})", false},
      {"empty name", R"({"name":"","inputURL":"http://r.example/s"})", false},
      {"200 characters", R"({"name":")" + name200 + R"(","inputURL":"http://r.example/s"})", true},
      {"201 characters", R"({"name":"x)" + name200 + R"(","inputURL":"http://r.example/s"})",
       false},
      {"U+2066", "{\"name\":\"a\xe2\x81\xa6\",\"inputURL\":\"http://r.example/s\"}", false},
      {"carriage return", R"({"name":"R","inputURL":"http://r.example/s","description":"a\rb"})",
       false},
      {"secret address", R"({"name":"R","inputURL":"http://r.example/s?token=1"})", false},
      {"null description", R"({"name":"R","inputURL":"http://r.example/s","description":null})",
       false},
      {"not an object", "[]", false},
  };
  // The rows pin the text rules of a station: a name is required, not empty, without a blank at
  // its end and without direction controls such as U+2066. An unlisted member, a null description
  // and an address with a token in its query are refused too. The carriage return row holds the
  // JSON escape, so it is the decoded text that is judged.
  for (const Case& c : cases) EXPECT_EQ(Valid("customStation", "cs_1", c.data), c.ok) << c.name;
  // Reuses the first row, which was just accepted, under a key that starts with "st_" instead of
  // "cs_". The key is then the one thing that can cause the refusal, which holds only as long as
  // the first row stays a valid one.
  EXPECT_FALSE(Valid("customStation", "st_1", cases[0].data));
}

TEST(NormalizeRecordData, CanonicalText) {
  // Already in compact form, but with its members in the other order than the expected text, so
  // that sorting is tested as well as copying.
  auto a = NormalizeRecordData("customStation", "desktop", "cs_1",
                               R"({"name":"R<&>","inputURL":"http://r.example/s"})");
  // The same station with other white space, another member order and '<' written as an escape.
  // None of this may reach the output, as two devices that push the same record must arrive at the
  // same bytes.
  auto b = NormalizeRecordData(
      "customStation", "desktop", "cs_1",
      " {\n \"inputURL\" : \"http://r.example/s\",\t\"name\":\"R\\u003c&>\" } ");
  // Members come out sorted by name, "inputURL" before "name", without white space, and '<', '&'
  // and '>' stay as they are instead of turning into escapes.
  EXPECT_THAT(a, IsOkAndHolds(std::string(R"({"inputURL":"http://r.example/s","name":"R<&>"})")));
  // Stops the test here on a failure, because the next line dereferences both results.
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Compares the two outputs byte by byte. Together with the expected text above, it shows that b
  // also ends up as that text.
  EXPECT_EQ(*a, *b);
  // Line feed and tab in a description, U+2029 in an address (the text checks
  // refuse it everywhere else), raw non-ASCII.
  EXPECT_THAT(
      NormalizeRecordData("customStation", "desktop", "cs_1",
                          "{\"name\":\"R\",\"inputURL\":\"http://r.example/s\xe2\x80\xa9x\","
                          "\"description\":\"a\\n\\tb \xc3\xa9\"}"),
      IsOkAndHolds(std::string("{\"description\":\"a\\n\\tb \xc3\xa9\",\"inputURL\":\"http://"
                               "r.example/s\\u2029x\",\"name\":\"R\"}")));
  // A member that occurs twice keeps its last value.
  EXPECT_THAT(NormalizeRecordData("lastStation", "desktop", "current",
                                  R"({"stationID":"st_1","stationID":"cs_2"})"),
              IsOkAndHolds(std::string(R"({"stationID":"cs_2"})")));
  // An empty object is well-formed JSON but lacks stationID, so it must fail as an invalid push
  // and not come back as "{}".
  EXPECT_THAT(NormalizeRecordData("lastStation", "desktop", "current", "{}"),
              ErrorIs(ErrInvalidPush));
}

// Covers the time stamps, the station reference and the nested store links of a saved track. A
// stamp must name a real day and hour, end in 'Z' and have at most three digits in the fraction as
// far as the rows go: ".123" passes and ".1234" fails, as do 30 February, hour 24 and the offset
// "+01:00".
TEST(NormalizeRecordData, SavedTrack) {
  // Puts more members behind the two required ones. The text passed in must start with a comma, or
  // be empty, since it is placed directly before the closing brace.
  auto track = [](const std::string& more) {
    return R"({"title":"T","addedAt":"2025-01-31T23:59:59Z")" + more + "}";
  };
  struct Case {
    std::string data;
    bool ok;
  } cases[] = {
      {track(""), true},
      {track(R"(,"observedAt":"2025-01-31T23:59:59.123Z")"), true},
      {R"({"title":"T","addedAt":"2025-02-30T00:00:00Z"})", false},
      {R"({"title":"T","addedAt":"2025-01-31T24:00:00Z"})", false},
      {R"({"title":"T","addedAt":"2025-01-31T23:59:59.1234Z"})", false},
      {R"({"title":"T","addedAt":"2025-01-31T23:59:59+01:00"})", false},
      {track(R"(,"stationID":"st_1")"), true},
      {track(R"(,"stationID":"cs_1")"), true},
      {track(R"(,"stationID":"trk_1")"), false},
      {track(R"(,"storeLinks":[{"url":"https://m.example/a","provider":"apple-music"}])"), true},
  };
  // Prints the data itself on a failure, as these rows have no name. The stationID rows show that
  // a reference may be to an "st_" or a "cs_" station but not to another kind of record, such as
  // "trk_1".
  for (const Case& c : cases) EXPECT_EQ(Valid("savedTrack", "trk_1", c.data), c.ok) << c.data;
  // Sorting must reach into nested objects: the link is given as url, provider and comes out as
  // provider, url, while the outer members become addedAt, storeLinks, title.
  EXPECT_THAT(
      NormalizeRecordData(
          "savedTrack", "desktop", "trk_1",
          track(R"(,"storeLinks":[{"url":"https://m.example/a","provider":"apple-music"}])")),
      IsOkAndHolds(std::string(
          R"({"addedAt":"2025-01-31T23:59:59Z","storeLinks":[{"provider":"apple-music","url":"https://m.example/a"}],"title":"T"})")));
}

TEST(NormalizeRecordData, PreferenceAndContinueAndPodcasts) {
  // A preference record wraps its value in an object with the single member "value"; the key picks
  // the registry entry whose type the value has to suit.
  EXPECT_THAT(NormalizeRecordData("preference", "desktop", "compactList", R"({"value":true})"),
              IsOkAndHolds(std::string(R"({"value":true})")));
  // compactList is a boolean, so null does not suit it, although null is a proper value for the
  // country preference below.
  EXPECT_FALSE(Valid("preference", "compactList", R"({"value":null})"));
  // The value is a fine boolean, but analytics is an entry that the registry knows without letting
  // it sync, so a push of it must fail.
  EXPECT_FALSE(Valid("preference", "analytics", R"({"value":true})"));
  // Null is a real value here and has to survive in the output. Dropping it as an absent member
  // would turn the record into "{}" and lose the user's choice.
  EXPECT_THAT(NormalizeRecordData("preference", "ios", "nearbyCountry", R"({"value":null})"),
              IsOkAndHolds(std::string(R"({"value":null})")));
  // The same kind of data under a family the registry does not have. Families are matched whole,
  // so "android2" must not be taken for "android".
  EXPECT_FALSE(Valid("preference", "nearbyCountry", R"({"value":null})", "android2"));

  // Shared by the two checks below, which move clearedAt around its playedAt of 10:00:00. At the
  // same second the list is refused and one second earlier it is accepted, so an entry must be
  // strictly later than the moment the list was cleared.
  const std::string entry = R"({"kind":"station","id":"st_1","playedAt":"2024-05-01T10:00:00Z"})";
  EXPECT_FALSE(Valid("continueList", "current",
                     R"({"clearedAt":"2024-05-01T10:00:00Z","entries":[)" + entry + "]}"));
  EXPECT_TRUE(Valid("continueList", "current",
                    R"({"clearedAt":"2024-05-01T09:59:59Z","entries":[)" + entry + "]}"));
  // The key of a single record is compared exactly: neither a capital letter nor a blank at the
  // end is forgiven. The data is the same in both lines and the list is empty, so no entry can
  // play a part.
  EXPECT_FALSE(Valid("continueList", "Current", R"({"entries":[]})"));
  EXPECT_FALSE(Valid("continueList", "current ", R"({"entries":[]})"));

  // One member without braces, so that the rows can put it in front of others; what follows it has
  // to start with a comma.
  const std::string sk = R"("showKey":")" + kShow + "\"";
  struct Case {
    const char* name;
    const char* kind;
    std::string key;
    std::string data;
    bool ok;
  } cases[] = {
      {"state with only showKey", "podcastEpisodeState", kEpisode, "{" + sk + "}", false},
      {"played pair", "podcastEpisodeState", kEpisode,
       "{" + sk + R"(,"played":true,"playedAt":"2024-05-01T10:00:00Z"})", true},
      {"position without stamp", "podcastEpisodeState", kEpisode,
       "{" + sk + R"(,"positionMs":"5"})", false},
      {"position 2^53", "podcastEpisodeState", kEpisode,
       "{" + sk + R"(,"positionMs":"9007199254740992","positionAt":"2024-05-01T10:00:00Z"})", true},
      {"position 2^53+1", "podcastEpisodeState", kEpisode,
       "{" + sk + R"(,"positionMs":"9007199254740993","positionAt":"2024-05-01T10:00:00Z"})",
       false},
      {"position 0012", "podcastEpisodeState", kEpisode,
       "{" + sk + R"(,"positionMs":"0012","positionAt":"2024-05-01T10:00:00Z"})", false},
      {"position as number", "podcastEpisodeState", kEpisode,
       "{" + sk + R"(,"positionMs":5,"positionAt":"2024-05-01T10:00:00Z"})", false},
      {"played as string", "podcastEpisodeState", kEpisode,
       "{" + sk + R"(,"played":"true","playedAt":"2024-05-01T10:00:00Z"})", false},
      {"uuid episode key", "podcastEpisodeState", "123e4567-e89b-12d3-a456-426614174000",
       "{" + sk + R"(,"played":true,"playedAt":"2024-05-01T10:00:00Z"})", false},
      {"subscription hex key", "podcastSubscription", kShow,
       R"({"feedURL":"https://f.example/x","title":"S","subscribedAt":"2024-05-01T10:00:00Z"})",
       true},
      {"bookmark http artwork", "podcastShowBookmark", kShow,
       R"({"feedURL":"https://f.example/x","title":"S","bookmarkedAt":"2024-05-01T10:00:00Z","artworkURL":"http://a.example/p"})",
       false},
      {"episode bookmark 500 characters", "podcastEpisodeBookmark", kEpisode,
       "{" + sk + R"(,"feedURL":"https://f.example/x","title":")" + std::string(500, 't') +
           R"(","showTitle":"S","bookmarkedAt":"2024-05-01T10:00:00Z"})",
       true},
      {"episode bookmark 501 characters", "podcastEpisodeBookmark", kEpisode,
       "{" + sk + R"(,"feedURL":"https://f.example/x","title":")" + std::string(501, 't') +
           R"(","showTitle":"S","bookmarkedAt":"2024-05-01T10:00:00Z"})",
       false},
  };
  // The rows show that a value and its stamp belong together, played with playedAt and positionMs
  // with positionAt, and that showKey alone says nothing worth storing. A position is a decimal
  // string without leading zeros of at most 2^53, which is 9007199254740992; one more is refused.
  // A bookmark title may have 500 characters, and the artwork address must not be plain http.
  for (const Case& c : cases) EXPECT_EQ(Valid(c.kind, c.key, c.data), c.ok) << c.name;
  // Both ends of the range, 0.5 and 3.0, are allowed, and the text carries exactly one digit after
  // the point. The doubled braces in the format become single ones in the JSON.
  for (const char* speed : {"0.5", "1.0", "2.9", "3.0"}) {
    EXPECT_TRUE(Valid("podcastShowSpeed", kShow,
                      fmt::format(R"({{"speed":"{}","speedAt":"2024-05-01T10:00:00Z"}})", speed)))
        << speed;
  }
  // Two separate reasons to refuse: 0.4 and 3.1 lie just outside the range, whereas "1", "1.25"
  // and "1,5" are inside it as numbers but not written with a point and one digit.
  for (const char* speed : {"0.4", "3.1", "1", "1.25", "1,5"}) {
    EXPECT_FALSE(Valid("podcastShowSpeed", kShow,
                       fmt::format(R"({{"speed":"{}","speedAt":"2024-05-01T10:00:00Z"}})", speed)))
        << speed;
  }
}

// A component key is source, day and index joined by colons, with exactly three parts. The day
// must exist and be padded with zeros, so 2024-02-30 and 2024-2-3 both fail. The index runs from 0
// to 999999 and has no leading zero: "01" would be a second spelling of the same component.
TEST(ComponentKey, Table) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {kSource + ":2025-03-01:0", true},
      {kSource + ":2025-03-01:999999", true},
      {kSource + ":2024-02-30:0", false},
      {kSource + ":2024-2-3:0", false},
      {kSource + ":2025-03-01:1000000", false},
      {kSource + ":2025-03-01:01", false},
      {kSource + ":2025-03-01", false},
      {kSource + ":2025-03-01:0:1", false},
      {"src_" + std::string(32, 'F') + ":2025-03-01:0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(componentKey(c.key).has_value(), c.ok) << c.key;
}

// Inserts its arguments as raw JSON. The caller writes the quotes around the total, which lets a
// row pass a bare number on purpose, and gives the maps as member text without braces, so that an
// empty string makes an empty map.
std::string Component(const std::string& total, const std::string& stations,
                      const std::string& genres) {
  return R"({"generation":"1","totalNanos":)" + total + R"(,"stations":{)" + stations +
         R"(},"genres":{)" + genres + "}}";
}

TEST(ParseComponent, Table) {
  // The key is valid and the same for each row, so a refusal must come from the payload.
  const std::string key = kSource + ":2025-03-01:0";
  // Makes n members with different names, each worth "1". Station names count from 1 in
  // hexadecimal and genre names from 0 in decimal. Names must not repeat, as a repeated one could
  // be counted once and the limit would not be reached.
  auto many = [](const std::string& prefix, int n, bool station) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      // The comma goes in front of each member but the first, so that the result fits between the
      // braces without a stray one.
      s += (i ? "," : "") + fmt::format(R"("{}{}":"1")", prefix,
                                        station ? fmt::format("{:x}", i + 1) : std::to_string(i));
    }
    return s;
  };
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  } cases[] = {
      {"2^62 total", Component(R"("4611686018427387904")", "", ""), true},
      {"2^62+1 total", Component(R"("4611686018427387905")", "", ""), false},
      {"bare number total", Component("5", "", ""), false},
      {"stations one over the total", Component(R"("10")", R"("st_1":"6","cs_2":"5")", ""), false},
      {"both maps at the total", Component(R"("10")", R"("st_1":"6","cs_2":"4")", R"("rock":"10")"),
       true},
      {"bad genre name", Component(R"("10")", "", R"("Rock":"1")"), false},
      {"trk station", Component(R"("10")", R"("trk_1":"1")", ""), false},
      {"600 and 400", Component(R"("10000")", many("st_", 600, true), many("g", 400, false)), true},
      {"600 and 401", Component(R"("10000")", many("st_", 600, true), many("g", 401, false)),
       false},
      {"missing member", R"({"generation":"1","totalNanos":"1","stations":{}})", false},
      {"generation 0", R"({"generation":"0","totalNanos":"1","stations":{},"genres":{}})", false},
  };
  // Stations and genres are summed separately: with a total of 10, stations of 6 + 5 = 11 fail,
  // while stations of 6 + 4 and a genre of 10 pass together. The number of members is counted over
  // both maps, so 600 + 400 passes and 600 + 401 fails, though their sums are far below the total
  // of 10000. The largest total is 2^62, or 4611686018427387904.
  for (const Case& c : cases) EXPECT_EQ(parseComponent(key, c.payload).has_value(), c.ok) << c.name;
  // The table only asks whether parsing succeeds; this also looks at the fields. SourceID and Day
  // come from the key, the amounts from the payload.
  auto c = parseComponent(key, Component(R"("10")", R"("st_1":"6")", R"("rock":"3")"));
  // Must come before the field checks, which dereference the result.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SourceID, kSource);
  EXPECT_EQ(c->Day, "2025-03-01");
  // The amount arrives as the string "10" and is kept as an integer.
  EXPECT_EQ(c->TotalNanos, 10);
  EXPECT_EQ(c->Stations.at("st_1"), 6);
}

// Builds one operation. The payload and base are inserted as raw JSON: "\"1\"" gives a version as
// a string and "1" a bare number, which must be refused. An empty base leaves the member out
// altogether, and that is how the rows test operations that need a base version or must not have
// one.
std::string Op(const std::string& type, const std::string& ns, const std::string& kind,
               const std::string& key, const std::string& payload, const std::string& base = "") {
  return R"({"operationID":"sop_1","type":")" + type + R"(","namespace":")" + ns + R"(","kind":")" +
         kind + R"(","key":")" + key + "\"" + (base.empty() ? "" : R"(,"baseVersion":)" + base) +
         R"(,"payload":)" + payload + "}";
}

// Whether baseVersion is needed depends on both type and kind. Here delete and restore need it and
// create must not have it. A preference patch needs it as well, but patches of episode state and
// show speed must come without, and then have to carry the value and its stamp together.
TEST(ParseKindOp, Table) {
  const std::string prefPatch = R"({"fieldMask":["value"],"values":{"value":true}})";
  const std::string station = R"({"name":"R","inputURL":"http://r.example/s"})";
  // The mask is sorted, positionAt before positionMs, but the values are in the other order: the
  // sorting rule is for the mask alone.
  const std::string statePatch =
      R"({"fieldMask":["positionAt","positionMs"],"values":{"positionMs":"5","positionAt":"2024-05-01T10:00:00Z"}})";
  const std::string speedPatch =
      R"({"fieldMask":["speed","speedAt"],"values":{"speed":"1.5","speedAt":"2024-05-01T10:00:00Z"}})";
  // Played at the very second used for clearedAt in the rows below. That is enough to refuse the
  // two together in one patch, since an entry has to be strictly later.
  const std::string entry = R"({"kind":"station","id":"st_1","playedAt":"2024-05-01T10:00:00Z"})";
  struct Case {
    const char* name;
    std::string op;
    bool ok;
  } cases[] = {
      {"preference patch",
       Op("patch", "platform/desktop", "preference", "compactList", prefPatch, "\"7\""), true},
      {"preference patch without base",
       Op("patch", "platform/desktop", "preference", "compactList", prefPatch), false},
      {"preference in shared",
       Op("patch", "shared", "preference", "compactList", prefPatch, "\"7\""), false},
      {"desktop preference in ios",
       Op("patch", "platform/ios", "preference", "compactList", prefPatch, "\"7\""), false},
      {"custom station in platform",
       Op("create", "platform/desktop", "customStation", "cs_1", station), false},
      {"custom station create", Op("create", "shared", "customStation", "cs_1", station), true},
      {"create with base", Op("create", "shared", "customStation", "cs_1", station, "\"1\""),
       false},
      {"delete without base", Op("delete", "shared", "customStation", "cs_1", "{}"), false},
      {"restore without base", Op("restore", "shared", "customStation", "cs_1", station), false},
      {"delete with spaces", Op("delete", "shared", "customStation", "cs_1", "{ }", "\"1\""), true},
      {"delete with member", Op("delete", "shared", "customStation", "cs_1", R"({"a":1})", "\"1\""),
       false},
      {"delete null", Op("delete", "shared", "customStation", "cs_1", "null", "\"1\""), false},
      {"base as number", Op("delete", "shared", "customStation", "cs_1", "{}", "1"), false},
      {"base 0", Op("delete", "shared", "customStation", "cs_1", "{}", "\"0\""), false},
      {"base 03", Op("delete", "shared", "customStation", "cs_1", "{}", "\"03\""), false},
      {"saved track patch",
       Op("patch", "shared", "savedTrack", "trk_1",
          R"({"fieldMask":["title"],"values":{"title":"x"}})", "\"1\""),
       false},
      {"subscription patch", Op("patch", "shared", "podcastSubscription", kShow, "{}", "\"1\""),
       false},
      {"state patch", Op("patch", "shared", "podcastEpisodeState", kEpisode, statePatch), true},
      {"state patch with base",
       Op("patch", "shared", "podcastEpisodeState", kEpisode, statePatch, "\"1\""), false},
      {"speed patch", Op("patch", "shared", "podcastShowSpeed", kShow, speedPatch), true},
      {"speed patch with base",
       Op("patch", "shared", "podcastShowSpeed", kShow, speedPatch, "\"1\""), false},
      {"speed patch of speed alone",
       Op("patch", "shared", "podcastShowSpeed", kShow,
          R"({"fieldMask":["speed"],"values":{"speed":"1.5"}})"),
       false},
      {"state patch of positionMs alone",
       Op("patch", "shared", "podcastEpisodeState", kEpisode,
          R"({"fieldMask":["positionMs"],"values":{"positionMs":"5"}})"),
       false},
      {"last station current",
       Op("create", "shared", "lastStation", "current", R"({"stationID":"st_1"})"), true},
      {"last station Current",
       Op("create", "shared", "lastStation", "Current", R"({"stationID":"st_1"})"), false},
      {"mask in order",
       Op("patch", "shared", "customStation", "cs_1",
          R"({"fieldMask":["description","name"],"values":{"name":"N","description":null}})",
          "\"1\""),
       true},
      {"mask out of order",
       Op("patch", "shared", "customStation", "cs_1",
          R"({"fieldMask":["name","description"],"values":{"name":"N","description":"d"}})",
          "\"1\""),
       false},
      {"mask repeats",
       Op("patch", "shared", "customStation", "cs_1",
          R"({"fieldMask":["name","name"],"values":{"name":"N"}})", "\"1\""),
       false},
      {"value outside the mask",
       Op("patch", "shared", "customStation", "cs_1",
          R"({"fieldMask":["name"],"values":{"name":"N","description":"d"}})", "\"1\""),
       false},
      {"null required field",
       Op("patch", "shared", "customStation", "cs_1",
          R"({"fieldMask":["name"],"values":{"name":null}})", "\"1\""),
       false},
      {"cleared alone",
       Op("patch", "shared", "continueList", "current",
          R"({"fieldMask":["clearedAt"],"values":{"clearedAt":"2024-05-01T10:00:00Z"}})"),
       false},
      {"cleared alone of a create-patch kind",
       Op("patch", "shared", "continueList", "current",
          R"({"fieldMask":["clearedAt"],"values":{"clearedAt":"2024-05-01T10:00:00Z"}})", "\"2\""),
       true},
      {"cleared with an older entry",
       Op("patch", "shared", "continueList", "current",
          R"({"fieldMask":["clearedAt","entries"],"values":{"clearedAt":"2024-05-01T10:00:00Z","entries":[)" +
              entry + "]}}",
          "\"2\""),
       false},
      {"statsReset second member",
       Op("statsReset", "shared", "statsGeneration", "generation", R"({"generation":"2","x":"1"})"),
       false},
      {"statsReset",
       Op("statsReset", "shared", "statsGeneration", "generation", R"({"generation":"2"})"), true},
      {"statsSource without origin",
       Op("create", "shared", "statsSource", kSource, R"({"generation":"1"})"), true},
      {"statsSource with origin",
       Op("create", "shared", "statsSource", kSource,
          R"({"generation":"1","originID":"org_)" + std::string(32, '0') + "\"}"),
       true},
      {"statsSource bad origin",
       Op("create", "shared", "statsSource", kSource, R"({"generation":"1","originID":"org_1"})"),
       false},
      {"unknown kind", Op("create", "shared", "album", "x", "{}"), false},
      {"payload too large",
       Op("create", "shared", "customStation", "cs_1",
          R"({"name":"R","inputURL":"http://r.example/s","description":")" +
              std::string(65536, 'd') + "\"}"),
       false},
  };
  // The first argument is the family of the pushing device, so "platform/desktop" is the platform
  // namespace it may write and "platform/ios" is refused for the same preference. The mask rows
  // show that fields must be sorted and unique and that values may not go beyond the mask. Null
  // clears an optional field such as description, but cannot clear a required name.
  for (const Case& c : cases) EXPECT_EQ(parseKindOp("desktop", c.op), c.ok) << c.name;
}

}  // namespace
}  // namespace sonavel::contracts::accountsync
