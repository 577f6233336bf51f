/*
 * Feeds hand-built JSON to the pull, push and manifest decoders, to the page check and to the
 * small routines beneath them, and compares the outcome with what the rules allow. String helpers
 * produce a valid document, and the table tests then bend it, mostly in one place per row, because
 * a refusal carries just one error per document type and cannot say which rule was broken.
 * Separate tests look at the decoded values. For snapshots the order matters: page bodies are made
 * first, a manifest is computed from their bytes, and the pages are then checked against that
 * decoded manifest.
 */
#include "accountsync/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "testing/matchers.h"

namespace sonavel::accountsync {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// One pull event. The default key and the stationID in the default record name the same station;
// changing the key alone gives an event that is refused. `rest` is raw JSON members without a
// leading comma, so a row can leave out "deleted" or "record" altogether.
std::string Event(
    std::string seq, std::string kind = "favorite", std::string key = "fav:st_1a",
    std::string rest = R"("deleted":false,"record":{"stationID":"st_1a","positionKey":"a0"})") {
  // The arguments are pasted in unescaped, so a quote or backslash in one of them becomes part of
  // the JSON itself.
  return R"({"sequence":")" + seq + R"(","namespace":"shared","kind":")" + kind + R"(","key":")" +
         key + R"(",)" + rest + "}";
}

// A pull answer around comma-joined events. With the default upper sequence "9" an event numbered
// 10 or more would be refused. `extra` must bring its own leading comma. No streamEpoch is
// written, which leaves rows free to add one.
std::string Pull(std::string events, std::string upper = "9", std::string extra = "") {
  return R"({"protocolVersion":1,"platformFamily":"desktop","upperSequence":")" + upper +
         R"(","nextCursor":"c1","hasMore":false)" + extra + R"(,"events":[)" + events + "]}";
}

// Rows that need an envelope member missing, repeated or respelled write out the whole document,
// since `Pull` puts in its fixed members every time.
TEST(DecodePullTest, Table) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  std::vector<Case> cases = {
      {"plain", Pull(Event("5")), true},
      {"empty body", "", false},
      {"1,048,577 bytes", Pull("", "9", R"(,"pad":")" + std::string(1 << 20, 'x') + "\""), false},
      {"invalid UTF-8", Pull("", "9", ",\"pad\":\"\xff\""), false},
      {"duplicate member",
       R"({"hasMore":true,"hasMore":false,"protocolVersion":1,"platformFamily":"desktop","upperSequence":"0","nextCursor":"c"})",
       false},
      {"escaped duplicate",
       R"({"hasMore":true,"has\u004dore":false,"protocolVersion":1,"platformFamily":"desktop","upperSequence":"0","nextCursor":"c"})",
       false},
      {"same name in two objects", Pull(Event("5") + "," + Event("6")), true},
      {"sequences 5, 5", Pull(Event("5") + "," + Event("5")), false},
      {"5, 7 above upper 6", Pull(Event("5") + "," + Event("7"), "6"), false},
      {"upper 0, no events", Pull("", "0"), true},
      {"no hasMore",
       R"({"protocolVersion":1,"platformFamily":"desktop","upperSequence":"0","nextCursor":"c"})",
       false},
      {"no streamEpoch", Pull(""), true},
      {"streamEpoch 0", Pull("", "9", R"(,"streamEpoch":"0")"), false},
      {"streamEpoch 12", Pull("", "9", R"(,"streamEpoch":"12")"), true},
      {"unknown kind skipped", Pull(Event("5", "mystery", "k", R"("deleted":false)")), true},
      {"unknown kind out of order",
       Pull(Event("5", "mystery", "k", R"("deleted":false)") + "," + Event("5")), false},
      {"statsComponent event", Pull(Event("5", "statsComponent", "k", R"("deleted":false)")),
       false},
      {"deleted missing",
       Pull(Event("5", "favorite", "fav:st_1a",
                  R"("record":{"stationID":"st_1a","positionKey":"a0"})")),
       false},
      {"protocol 2",
       R"({"protocolVersion":2,"platformFamily":"desktop","upperSequence":"0","nextCursor":"c","hasMore":false})",
       false},
      {"other family",
       R"({"protocolVersion":1,"platformFamily":"ios","upperSequence":"0","nextCursor":"c","hasMore":false})",
       false},
      {"names in other case",
       R"({"PROTOCOLVERSION":1,"platformfamily":"desktop","upperSequence":"0","NextCursor":"c","hasMore":false})",
       true},
      {"empty cursor",
       R"({"protocolVersion":1,"platformFamily":"desktop","upperSequence":"0","nextCursor":"","hasMore":false})",
       false},
      {"trailing data", Pull("") + " {}", false},
      {"tombstone with null",
       Pull(Event("5", "favorite", "fav:st_1a", R"("deleted":true,"record":null)")), true},
      {"tombstone with {}",
       Pull(Event("5", "favorite", "fav:st_1a", R"("deleted":true,"record":{})")), false},
      {"blank custom name",
       Pull(Event(
           "5", "favorite", "fav:st_1a",
           R"("deleted":false,"record":{"stationID":"st_1a","positionKey":"a0","customName":"   "})")),
       false},
      {"fav: alone", Pull(Event("5", "favorite", "fav:", R"("deleted":true)")), false},
      {"fav: trk", Pull(Event("5", "favorite", "fav:trk_1a", R"("deleted":true)")), false},
      {"wrong station in record", Pull(Event("5", "favorite", "fav:st_1b")), false},
      {"bad position key",
       Pull(Event("5", "favorite", "fav:st_1a",
                  R"("deleted":false,"record":{"stationID":"st_1a","positionKey":"a-0"})")),
       false},
      {"201 events",
       [] {
         // Sequences 1 to 201 are strictly increasing, so the order rule holds and the count, one
         // above the 200 allowed, is what gets the page refused.
         std::string ev;
         for (int i = 1; i <= 201; ++i) ev += (i > 1 ? "," : "") + Event(std::to_string(i));
         // The upper sequence is raised to 300 because with the default "9" the tenth event would
         // already be refused, and the row would no longer exercise the count.
         return Pull(ev, "300");
       }(),
       false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure; the streamed name tells
  // which row it was.
  for (const Case& c : cases) {
    auto r = DecodePull(c.body, "desktop");
    if (c.ok) {
      EXPECT_THAT(r, IsOk()) << c.name;
    } else {
      EXPECT_THAT(r, ErrorIs(ErrInvalidPull)) << c.name;
    }
  }
}

// Looks at the decoded values: a live favorite, an event of unknown kind and a tombstone go in,
// and two entries come out in their original order.
TEST(DecodePullTest, Records) {
  const std::string events =
      Event(
          "5", "favorite", "fav:st_1a",
          R"("deleted":false,"record":{"stationID":"st_1a","positionKey":"a0","customName":" Mine "})") +
      "," + Event("6", "mystery", "x", R"("deleted":false)") + "," +
      Event("7", "favorite", "fav:cs_2b", R"("deleted":true,"record":null)");
  // Written out by hand because `Pull` fixes hasMore to false, and a true value is needed to show
  // that it is carried over.
  auto r = DecodePull(
      R"({"protocolVersion":1,"platformFamily":"desktop","upperSequence":"9","nextCursor":"c1",)"
      R"("hasMore":true,"streamEpoch":"4","events":[)" +
          events + "]}",
      "desktop");
  ASSERT_THAT(r, IsOk());
  // Sequence 6 has the unknown kind and leaves no gap or placeholder. ASSERT stops the test here
  // if the size is wrong, before the elements are indexed.
  ASSERT_EQ(r->Events.size(), 2u);
  // The version is the event's sequence, 5, and the custom name " Mine " arrives trimmed to
  // "Mine".
  EXPECT_EQ(r->Events[0], (SyncFavorite{"st_1a", 5, "a0", "Mine", false}));
  // A tombstone has no record to read, so the station comes from the key after "fav:", and
  // position and name stay empty.
  EXPECT_EQ(r->Events[1], (SyncFavorite{"cs_2b", 7, "", "", true}));
  EXPECT_EQ(r->StreamEpoch, "4");
  EXPECT_EQ(r->NextCursor, "c1");
  EXPECT_TRUE(r->HasMore);
}

// Here `extra` takes the place of the default "incomplete" member, so a caller passing it must
// include "incomplete" itself. It has no leading comma, unlike the one of `Pull`, and an empty
// string would leave two commas in a row.
std::string PushAnswer(std::string results, std::string extra = R"("incomplete":false)") {
  return R"({"protocolVersion":1,"platformFamily":"desktop","streamEpoch":"3",)" + extra +
         R"(,"results":[)" + results + "]}";
}

// A bare member without enclosing braces, meant to be pasted after a comma inside a result object.
const std::string kCurrent =
    R"("current":{"namespace":"shared","kind":"favorite","key":"fav:st_1a","version":"4","deleted":false,"record":{"stationID":"st_1a","positionKey":"a0"}})";

// The rows pin down which members go with each status: "applied" needs current and takes no code,
// "conflict" may come without current, and "rejected" needs a known code and takes no current.
TEST(DecodePushTest, Table) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // An unknown kind inside current refuses the whole answer, whereas a pull page skips such an
  // event. streamEpoch is required here but optional in a pull. A retry delay of 30 passes, while
  // 3601 and -1 are refused rather than clamped.
  std::vector<Case> cases = {
      {"applied", PushAnswer(R"({"operationID":"sop_1a","status":"applied",)" + kCurrent + "}"),
       true},
      {"applied without current", PushAnswer(R"({"operationID":"sop_1a","status":"applied"})"),
       false},
      {"applied with code",
       PushAnswer(R"({"operationID":"sop_1a","status":"applied","code":"x",)" + kCurrent + "}"),
       false},
      {"conflict without current", PushAnswer(R"({"operationID":"sop_1a","status":"conflict"})"),
       true},
      {"rejected kind_disabled",
       PushAnswer(R"({"operationID":"sop_1a","status":"rejected","code":"kind_disabled"})"), true},
      {"rejected with current",
       PushAnswer(R"({"operationID":"sop_1a","status":"rejected","code":"kind_disabled",)" +
                  kCurrent + "}"),
       false},
      {"rejected unknown code",
       PushAnswer(R"({"operationID":"sop_1a","status":"rejected","code":"nope"})"), false},
      {"other status", PushAnswer(R"({"operationID":"sop_1a","status":"done"})"), false},
      {"bad operation ID", PushAnswer(R"({"operationID":"op_1a","status":"conflict"})"), false},
      {"incomplete without error", PushAnswer("", R"("incomplete":true)"), false},
      {"incomplete with error",
       PushAnswer(
           "",
           R"("incomplete":true,"error":{"code":"rate_limited","retryable":true,"retryAfterSeconds":30})"),
       true},
      {"retryAfter 3601",
       PushAnswer(
           "",
           R"("incomplete":true,"error":{"code":"rate_limited","retryable":true,"retryAfterSeconds":3601})"),
       false},
      {"retryAfter -1",
       PushAnswer(
           "",
           R"("incomplete":true,"error":{"code":"rate_limited","retryable":true,"retryAfterSeconds":-1})"),
       false},
      {"retryable missing", PushAnswer("", R"("incomplete":true,"error":{"code":"rate_limited"})"),
       false},
      {"error code not allowed",
       PushAnswer("", R"("incomplete":true,"error":{"code":"quota_exceeded","retryable":false})"),
       false},
      {"unknown kind in current",
       PushAnswer(
           R"({"operationID":"sop_1a","status":"conflict","current":{"namespace":"shared","kind":"mystery","key":"k","version":"4","deleted":false,"record":{}}})"),
       false},
      {"current version 0",
       PushAnswer(
           R"({"operationID":"sop_1a","status":"conflict","current":{"namespace":"shared","kind":"favorite","key":"fav:st_1a","version":"0","deleted":true}})"),
       false},
      {"no streamEpoch", R"({"protocolVersion":1,"platformFamily":"desktop","incomplete":false})",
       false},
      {"no incomplete", R"({"protocolVersion":1,"platformFamily":"desktop","streamEpoch":"3"})",
       false},
  };
  for (const Case& c : cases) {
    auto r = DecodePush(c.body, "desktop");
    if (c.ok) {
      EXPECT_THAT(r, IsOk()) << c.name;
    } else {
      EXPECT_THAT(r, ErrorIs(ErrInvalidPush)) << c.name;
    }
  }
  // One answer with both outcomes and an error of its own: an incomplete answer still delivers the
  // results it holds.
  auto r = DecodePush(
      PushAnswer(
          R"({"operationID":"sop_1a","status":"applied",)" + kCurrent +
              R"(},{"operationID":"sop_1b","status":"rejected","code":"kind_disabled"})",
          R"("incomplete":true,"error":{"code":"rate_limited","retryable":true,"retryAfterSeconds":30})"),
      "desktop");
  ASSERT_THAT(r, IsOk());
  // The applied operation lands in Results and the rejected one in Rejected, so neither list alone
  // accounts for every operation in the answer.
  ASSERT_EQ(r->Results.size(), 1u);
  // The version is 4, taken from current; a record without customName gives an empty name.
  EXPECT_EQ(r->Results[0].Record, (SyncFavorite{"st_1a", 4, "a0", "", false}));
  EXPECT_EQ(r->Rejected, (std::vector<Rejection>{{"sop_1b", "kind_disabled"}}));
  ASSERT_TRUE(r->Err);
  EXPECT_EQ(*r->Err, (Error{"rate_limited", std::chrono::seconds(30), ""}));
}

// A snapshot page body. Inside this unnamed namespace the function hides the struct of the same
// name, so plain `Page` below means this helper.
std::string Page(std::string id, int page, std::string entries, std::string upper = "9") {
  return R"({"snapshotID":")" + id + R"(","page":)" + std::to_string(page) +
         R"(,"upperSequence":")" + upper + R"(","entries":[)" + entries + "]}";
}

// Exactly 22 characters, the length validSnapshotID demands.
const std::string kID = "abcdefghijklmnopqrstuv";

// Builds a manifest that truly describes the given bodies: numbers from their positions, sizes and
// digests from their bytes. A body changed afterwards no longer matches. The upper sequence "9"
// agrees with the default of `Page`, and the fractional second in expiresAt shows that this form
// is accepted too.
std::string ManifestOf(std::vector<std::string> pages, std::string extra = "") {
  std::string list;
  for (size_t i = 0; i < pages.size(); ++i) {
    // The explicit std::string is needed: the conditional yields a plain character pointer, and
    // two of those cannot be joined with +.
    list += (i ? "," : "") + std::string(R"({"page":)") + std::to_string(i) + R"(,"sha256":")" +
            base::crypto::Sha256Hex(pages[i]) + R"(","bytes":)" + std::to_string(pages[i].size()) +
            "}";
  }
  return R"({"protocolVersion":1,"platformFamily":"desktop","snapshotID":")" + kID +
         R"(","streamEpoch":"2","upperSequence":"9","pageCount":)" + std::to_string(pages.size()) +
         R"(,"pages":[)" + list + R"(],"expiresAt":"2026-01-01T00:00:00.5Z")" + extra + "}";
}

TEST(DecodeManifestTest, Table) {
  const std::string p0 = Page(kID, 0, "");
  const std::string hash = base::crypto::Sha256Hex(p0);
  // Takes the count apart from the page list so that the two can disagree, which `ManifestOf`
  // cannot produce.
  auto manifest = [&](std::string count, std::string pages, std::string extra = "") {
    return R"({"protocolVersion":1,"platformFamily":"desktop","snapshotID":")" + kID +
           R"(","streamEpoch":"2","upperSequence":"9","pageCount":)" + count + R"(,"pages":)" +
           pages + R"(,"expiresAt":"2026-01-01T00:00:00Z")" + extra + "}";
  };
  // All entries share one digest, and 10 is not the real size of p0. Decoding accepts that because
  // it has no page body to compare with; the comparison belongs to CheckPage.
  auto pg = [&](int i, int bytes = 10) {
    return R"({"page":)" + std::to_string(i) + R"(,"sha256":")" + hash + R"(","bytes":)" +
           std::to_string(bytes) + "}";
  };
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // 262145 is one byte above kMaxPageBytes (1 << 18 = 262144). An empty page list is valid with
  // count 0, but a missing one is not; likewise nextCursor may be absent but not null. The
  // expiresAt row swaps 20 characters for 20, leaving the rest of the document untouched.
  std::vector<Case> cases = {
      {"two pages", manifest("2", "[" + pg(0) + "," + pg(1) + "]"), true},
      {"pageCount 2, three pages", manifest("2", "[" + pg(0) + "," + pg(1) + "," + pg(2) + "]"),
       false},
      {"bytes 0", manifest("1", "[" + pg(0, 0) + "]"), false},
      {"bytes 262145", manifest("1", "[" + pg(0, 262145) + "]"), false},
      {"pages 1, 0", manifest("2", "[" + pg(1) + "," + pg(0) + "]"), false},
      {"pageCount 0, no pages", manifest("0", "[]"), true},
      {"pages missing",
       R"({"protocolVersion":1,"platformFamily":"desktop","snapshotID":")" + kID +
           R"(","streamEpoch":"2","upperSequence":"9","pageCount":0,"expiresAt":"2026-01-01T00:00:00Z"})",
       false},
      {"nextCursor null", manifest("0", "[]", R"(,"nextCursor":null)"), false},
      {"nextCursor given", manifest("0", "[]", R"(,"nextCursor":"c9")"), true},
      {"bad expiresAt",
       manifest("0", "[]").replace(manifest("0", "[]").find("2026-01-01T00:00:00Z"), 20,
                                   "tomorrow            "),
       false},
      {"short snapshot ID", ManifestOf({}).replace(ManifestOf({}).find(kID), 22, "abc"), false},
  };
  for (const Case& c : cases) {
    auto r = DecodeManifest(c.body, "desktop");
    if (c.ok) {
      EXPECT_THAT(r, IsOk()) << c.name;
    } else {
      EXPECT_THAT(r, ErrorIs(ErrInvalidSnapshot)) << c.name;
    }
  }
}

TEST(CheckPageTest, VerifiesAgainstTheManifest) {
  const std::string entry =
      R"({"namespace":"shared","kind":"favorite","key":"fav:st_1a","version":"4","deleted":false,"record":{"stationID":"st_1a","positionKey":"a0"}})";
  const std::string unknown =
      R"({"namespace":"shared","kind":"mystery","key":"k","version":"5","deleted":false,"record":{}})";
  // Mixes a known and an unknown kind, to show that the unknown entry is dropped without refusing
  // the page.
  const std::string p0 = Page(kID, 0, entry + "," + unknown);
  const std::string p1 = Page(kID, 1, "");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Manifest m, DecodeManifest(ManifestOf({p0, p1}), "desktop"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(SnapshotPageData d, CheckPage(0, p0, "desktop", m));
  EXPECT_EQ(d.Favorites, (std::vector<SyncFavorite>{{"st_1a", 4, "a0", "", false}}));
  EXPECT_TRUE(d.Records.empty());  // the unknown kind is skipped
  EXPECT_THAT(CheckPage(1, p1, "desktop", m), IsOk());
  std::string flipped = p0;
  // The body ends in "]}", so this overwrites the closing bracket. The length stays the same and
  // still fits the manifest entry, but the digest does not.
  flipped[flipped.size() - 2] = ' ';
  EXPECT_THAT(CheckPage(0, flipped, "desktop", m), ErrorIs(ErrInvalidSnapshot));
  // A genuine page offered under another page's index is refused, as its bytes do not match that
  // entry.
  EXPECT_THAT(CheckPage(1, p0, "desktop", m), ErrorIs(ErrInvalidSnapshot));
  // The manifest lists pages 0 and 1, so index 2 has no entry; this must give the ordinary error
  // and not read past the list.
  EXPECT_THAT(CheckPage(2, p1, "desktop", m), ErrorIs(ErrInvalidSnapshot));
  // This manifest is computed from the body itself, so size and digest agree. What differs is the
  // snapshot ID: the body names another one than the manifest, and that alone must refuse it.
  const std::string other = Page("zzzzzzzzzzzzzzzzzzzzzz", 0, "");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Manifest m2, DecodeManifest(ManifestOf({other}), "desktop"));
  EXPECT_THAT(CheckPage(0, other, "desktop", m2), ErrorIs(ErrInvalidSnapshot));
  // A known kind that is not a favorite goes to Records, with the record's JSON text kept in Data.
  const std::string stats = Page(
      kID, 0,
      R"({"namespace":"shared","kind":"statsGeneration","key":"generation","version":"5","deleted":false,"record":{"generation":"2"}})");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Manifest m3, DecodeManifest(ManifestOf({stats}), "desktop"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(SnapshotPageData d3, CheckPage(0, stats, "desktop", m3));
  ASSERT_EQ(d3.Records.size(), 1u);
  EXPECT_EQ(d3.Records[0].Data, R"({"generation":"2"})");
}

TEST(RecordsTest, SharedRoutines) {
  EXPECT_EQ(parseSeq("0", true), 0);
  EXPECT_EQ(parseSeq("0", false), std::nullopt);
  EXPECT_EQ(parseSeq("9223372036854775807", false), INT64_MAX);
  // Also 19 digits, so it fits the pattern, but it is one above the largest signed 64-bit value;
  // the range needs its own check.
  EXPECT_EQ(parseSeq("9223372036854775808", false), std::nullopt);
  // Leading zeros and signs are refused, which leaves each number a single valid spelling.
  EXPECT_EQ(parseSeq("01", false), std::nullopt);
  EXPECT_EQ(parseSeq("+1", false), std::nullopt);
  EXPECT_TRUE(hasDuplicateMembers(R"({"a":{"b":1,"b":2}})"));
  // Names are compared within one object: "a" in both array elements is fine, and the repeat
  // inside the second is what counts.
  EXPECT_TRUE(hasDuplicateMembers(R"([{"a":1}, {"a":1,"a":2}])"));
  // An unclosed object repeats nothing, but malformed JSON also answers true, so false implies
  // well-formed input.
  EXPECT_TRUE(hasDuplicateMembers(R"({"a":1)"));
  EXPECT_FALSE(hasDuplicateMembers(R"({"a":{"a":1},"b":{"a":1}})"));
  // The comparison is case-sensitive: "a" and "A" are two names here.
  EXPECT_FALSE(hasDuplicateMembers(R"({"a":1,"A":1})"));
  // An unknown kind has an error of its own, so a caller can tell an entry to skip from a broken
  // one.
  EXPECT_THAT(decodeItem("desktop", "shared", "mystery", "k", 1, false, "{}"),
              ErrorIs(ErrUnknownKind));
  // Even an empty object counts as a record, and a deleted item must not have one.
  EXPECT_THAT(decodeItem("desktop", "shared", "favorite", "fav:st_1a", 1, true, "{}"),
              ::sonavel::testing::ErrorHasText("tombstone with record"));
  EXPECT_THAT(decodeItem("desktop", "shared", "favorite", "fav:st_1a", 1, false,
                         R"({"stationID":"st_1a","positionKey":"a0","customName":"  "})"),
              ::sonavel::testing::ErrorHasText("bad favorite name"));
  EXPECT_THAT(decodeItem("desktop", "shared", "favorite", "fav:", 1, true, ""),
              ::sonavel::testing::ErrorHasText("bad favorite"));
  // A null record is no record, which a live favorite cannot do without; in a pull event the same
  // null is accepted beside "deleted":true.
  EXPECT_THAT(decodeItem("desktop", "shared", "favorite", "fav:st_1a", 1, false, "null"),
              ::sonavel::testing::ErrorHasText("bad favorite record"));
  EXPECT_TRUE(validGenre("indie-rock"));
  EXPECT_FALSE(validGenre("Rock"));
  // Hyphens are allowed inside a genre but not as its first character.
  EXPECT_FALSE(validGenre("-rock"));
}

}  // namespace
}  // namespace sonavel::accountsync
