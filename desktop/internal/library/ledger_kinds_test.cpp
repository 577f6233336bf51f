// Record kinds: the server record check, the data forms, the intents of
// custom stations, saved tracks and preferences, their operations and their
// push results.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/unicode/props.h"
#include "contracts/account-sync/records.h"
#include "library/ledger_internal.h"
#include "library/ledger_testutil.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace tu = testutil;
namespace as = contracts::accountsync;

// Shows and episodes are keyed differently: the show by a UUID, the episode by 64 characters.
constexpr std::string_view kShow = "8c1e9b6e-3d2f-4a5b-9c7d-1e2f3a4b5c6d";
const std::string kEpisode(64, 'e');

// ---- The check of server records ----

TEST(CheckSyncRecordTest, Table) {
  // One well-formed key for each ID family. A refused case can then differ from an accepted one in
  // a single respect, such as the catalog key st given to a customStation.
  const std::string cs = tu::Cs(1), st = tu::St(1), trk = "trk_e13wu1og";
  // 299 letters and one four-byte emoji make 300 characters but 303 bytes, so the accepted case
  // would fail if the limit counted bytes. The case of 301 characters puts one more x in front.
  const std::string title300 = std::string(299, 'x') + "\xf0\x9f\x8e\xb5";  // an emoji counts once
  // extra goes in just before the closing brace, so it must be empty or start with a comma.
  auto track = [](std::string extra) {
    return R"({"title":"Song","addedAt":"2025-03-01T10:00:00.123Z")" + extra + "}";
  };
  // Repeated four times and then five times below, to hit both sides of the limit on links.
  const std::string link = R"({"provider":"apple-music","url":"https://music.example/a"})";
  struct Case {
    std::string name;
    SyncRecord r;
    // Points at the error itself, so a case pins which refusal comes back: a bad record of a known
    // kind gives ErrInvalidRecord, while a favorite or an unknown kind gives ErrUnknownRecordKind.
    const base::ErrorId* want;  // null: accepted
  };
  // Tombstones show how the kinds differ: a custom station or a podcast follow may be deleted,
  // while lastStation, continueList, statsGeneration and podcastEpisodeState refuse a tombstone. A
  // tombstone must come without data and a live record must have some. The namespace is part of
  // the check too: a preference belongs to the platform and a station to shared, and each is
  // refused in the other's place.
  const std::vector<Case> cases = {
      {"station",
       {"shared", "customStation", cs, 1, false,
        R"({"name":"A","inputURL":"https://a.example/s"})"},
       nullptr},
      {"station with description",
       {"shared", "customStation", cs, 1, false,
        R"({"name":"A","inputURL":"https://a.example/s","description":"line\nline"})"},
       nullptr},
      {"station with a carriage return",
       {"shared", "customStation", cs, 1, false,
        R"({"name":"A","inputURL":"https://a.example/s","description":"a\rb"})"},
       &ErrInvalidRecord},
      {"station with a secret",
       {"shared", "customStation", cs, 1, false,
        R"({"name":"A","inputURL":"https://a.example/s?token=x"})"},
       &ErrInvalidRecord},
      {"station with = in the fragment",
       {"shared", "customStation", cs, 1, false,
        R"({"name":"A","inputURL":"https://a.example/s#a=b"})"},
       &ErrInvalidRecord},
      {"station in the platform namespace",
       {"platform/desktop", "customStation", cs, 1, false,
        R"({"name":"A","inputURL":"https://a.example/s"})"},
       &ErrInvalidRecord},
      {"station with a catalog key",
       {"shared", "customStation", st, 1, false,
        R"({"name":"A","inputURL":"https://a.example/s"})"},
       &ErrInvalidRecord},
      {"station tombstone", {"shared", "customStation", cs, 2, true, ""}, nullptr},
      {"tombstone with data", {"shared", "customStation", cs, 2, true, "{}"}, &ErrInvalidRecord},
      {"track", {"shared", "savedTrack", trk, 1, false, track("")}, nullptr},
      {"track of 300 characters",
       {"shared", "savedTrack", trk, 1, false,
        R"({"title":")" + title300 + R"(","addedAt":"2025-03-01T10:00:00Z"})"},
       nullptr},
      {"track of 301 characters",
       {"shared", "savedTrack", trk, 1, false,
        R"({"title":"x)" + title300 + R"(","addedAt":"2025-03-01T10:00:00Z"})"},
       &ErrInvalidRecord},
      {"track with a trailing space",
       {"shared", "savedTrack", trk, 1, false,
        R"({"title":"Song ","addedAt":"2025-03-01T10:00:00Z"})"},
       &ErrInvalidRecord},
      {"track with a tab",
       {"shared", "savedTrack", trk, 1, false,
        R"({"title":"So\tng","addedAt":"2025-03-01T10:00:00Z"})"},
       &ErrInvalidRecord},
      {"track with a line feed",
       {"shared", "savedTrack", trk, 1, false,
        R"({"title":"So\nng","addedAt":"2025-03-01T10:00:00Z"})"},
       &ErrInvalidRecord},
      {"track with four links",
       {"shared", "savedTrack", trk, 1, false,
        track(R"(,"storeLinks":[)" + link + "," + link + "," + link + "," + link + "]")},
       nullptr},
      {"track with five links",
       {"shared", "savedTrack", trk, 1, false,
        track(R"(,"storeLinks":[)" + link + "," + link + "," + link + "," + link + "," + link +
              "]")},
       &ErrInvalidRecord},
      {"track with another provider",
       {"shared", "savedTrack", trk, 1, false,
        track(R"(,"storeLinks":[{"provider":"spotify","url":"https://music.example/a"}])")},
       &ErrInvalidRecord},
      {"track with an http link",
       {"shared", "savedTrack", trk, 1, false,
        track(R"(,"storeLinks":[{"provider":"itunes-store","url":"http://music.example/a"}])")},
       &ErrInvalidRecord},
      {"track without added time",
       {"shared", "savedTrack", trk, 1, false, R"({"title":"Song"})"},
       &ErrInvalidRecord},
      {"track with a local station",
       {"shared", "savedTrack", trk, 1, false, track(R"(,"stationID":"radio:local")")},
       &ErrInvalidRecord},
      {"preference",
       {"platform/desktop", "preference", "compactList", 1, false, R"({"value":true})"},
       nullptr},
      {"preference in shared",
       {"shared", "preference", "compactList", 1, false, R"({"value":true})"},
       &ErrInvalidRecord},
      {"preference with a refused value",
       {"platform/desktop", "preference", "panelView", 1, false, R"({"value":"wide"})"},
       &ErrInvalidRecord},
      {"preference without value",
       {"platform/desktop", "preference", "compactList", 1, false, R"({})"},
       &ErrInvalidRecord},
      {"device-only preference",
       {"platform/desktop", "preference", "windowMode", 1, false, R"({"value":"popup"})"},
       &ErrInvalidRecord},
      {"last station",
       {"shared", "lastStation", "current", 1, false, R"({"StationID":")" + st + R"("})"},
       nullptr},
      {"last station of a local station",
       {"shared", "lastStation", "current", 1, false, R"({"stationID":"radio:x"})"},
       &ErrInvalidRecord},
      {"last station null",
       {"shared", "lastStation", "current", 1, false, R"({"stationID":null})"},
       &ErrInvalidRecord},
      {"last station tombstone",
       {"shared", "lastStation", "current", 2, true, ""},
       &ErrInvalidRecord},
      {"continue list",
       {"shared", "continueList", "current", 1, false,
        R"({"entries":[{"kind":"station","id":")" + st +
            R"(","playedAt":"2025-03-01T10:00:00Z"}]})"},
       nullptr},
      {"continue list without entries",
       {"shared", "continueList", "current", 1, false, R"({"clearedAt":"2025-03-01T10:00:00Z"})"},
       &ErrInvalidRecord},
      {"continue list tombstone",
       {"shared", "continueList", "current", 2, true, ""},
       &ErrInvalidRecord},
      {"stats generation",
       {"shared", "statsGeneration", "generation", 1, false, R"({"generation":"7"})"},
       nullptr},
      {"stats generation 0",
       {"shared", "statsGeneration", "generation", 1, false, R"({"generation":"0"})"},
       &ErrInvalidRecord},
      {"stats generation tombstone",
       {"shared", "statsGeneration", "generation", 1, true, ""},
       &ErrInvalidRecord},
      {"stats source",
       {"shared", "statsSource", "src_" + std::string(32, 'a'), 1, false,
        R"({"generation":"1","originID":"org_)" + std::string(32, 'b') + R"("})"},
       nullptr},
      {"stats source of a bad origin",
       {"shared", "statsSource", "src_" + std::string(32, 'a'), 1, false,
        R"({"generation":"1","originID":"org_x"})"},
       &ErrInvalidRecord},
      {"stats component",
       {"shared", "statsComponent", "src_" + std::string(32, 'a') + ":2025-03-01:0", 1, false,
        R"({"generation":"1","totalNanos":"0"})"},
       nullptr},
      {"podcast follow",
       {"shared", "podcastSubscription", std::string(kShow), 1, false,
        R"({"feedURL":"https://feeds.example/a.xml","title":"Show","subscribedAt":"2025-03-01T10:00:00Z"})"},
       nullptr},
      {"podcast follow tombstone",
       {"shared", "podcastSubscription", std::string(kShow), 2, true, ""},
       nullptr},
      {"episode state tombstone",
       {"shared", "podcastEpisodeState", kEpisode, 2, true, ""},
       &ErrInvalidRecord},
      {"show speed",
       {"shared", "podcastShowSpeed", std::string(kShow), 1, false,
        R"({"speed":"1.5","speedAt":"2025-03-01T10:00:00Z"})"},
       nullptr},
      {"show speed out of range",
       {"shared", "podcastShowSpeed", std::string(kShow), 1, false,
        R"({"speed":"3.5","speedAt":"2025-03-01T10:00:00Z"})"},
       &ErrInvalidRecord},
      {"a favorite", {"shared", "favorite", "fav:" + st, 1, false, "{}"}, &ErrUnknownRecordKind},
      {"an unknown kind", {"shared", "playlist", "p1", 1, false, "{}"}, &ErrUnknownRecordKind},
      {"version 0 passes the check",
       {"platform/desktop", "preference", "compactList", 0, false, R"({"value":false})"},
       nullptr},
      {"live without data",
       {"platform/desktop", "preference", "compactList", 1, false, ""},
       &ErrInvalidRecord},
  };
  for (const Case& c : cases) {
    auto r = CheckSyncRecord("desktop", c.r);
    if (c.want == nullptr) {
      EXPECT_THAT(r, IsOk()) << c.name;
    } else {
      EXPECT_THAT(r, ErrorIs(*c.want)) << c.name;
    }
  }
  // 65,536 bytes of data pass the size step; one more fails.
  auto padded = [](size_t size) {
    // The text before the padding is 23 bytes and the end is 2, so a size of 65536 gets 65,511
    // letters x. The padding string is built from the old size of d before it is appended.
    std::string d = R"({"value":"tint","pad":")";
    d += std::string(size - d.size() - 2, 'x');
    return d + "\"}";
  };
  // This call and the next differ by one byte of padding, so the size alone decides. The member
  // pad also shows that a member besides value does not get the record refused.
  EXPECT_THAT(CheckSyncRecord("desktop", {"platform/desktop", "preference", "coverColors", 1, false,
                                          padded(65536)}),
              IsOk());
  EXPECT_THAT(CheckSyncRecord("desktop", {"platform/desktop", "preference", "coverColors", 1, false,
                                          padded(65537)}),
              ErrorIs(ErrInvalidRecord));
  // The refusal carries no detail.
  EXPECT_EQ(CheckSyncRecord("desktop", cases[2].r).error().Text(), "library: invalid record");
}

TEST(RecordNameTest, SplitAndJoin) {
  // A prefix with nothing after it still splits, into an empty key, so a successful split says
  // nothing about whether the key is valid.
  EXPECT_EQ(splitRecord("cs:"), (RecordName{"customStation", ""}));
  EXPECT_EQ(splitRecord("pref:compactList"), (RecordName{"preference", "compactList"}));
  EXPECT_EQ(splitRecord("pspd:abc"), (RecordName{"podcastShowSpeed", "abc"}));
  // Favorites and the stats kinds have no name here. assignKindOp and applyKindResult rely on the
  // nullopt to turn such records away.
  EXPECT_EQ(splitRecord("fav:st_1"), std::nullopt);
  EXPECT_EQ(splitRecord("statsSource:x"), std::nullopt);
  EXPECT_EQ(recordID("lastStation", "current"), "last:current");
  EXPECT_EQ(recordID("continueList", "current"), "cont:current");
  // In this direction the same gap shows as an empty string, not as an error, so a caller has to
  // look for it.
  EXPECT_EQ(recordID("statsSource", "src_1"), "");
  EXPECT_EQ(recordID("favorite", "st_1"), "");
}

// prefWire turns the stored text of a setting into the JSON that is sent, and prefLocal turns such
// JSON back. The type in the registry entry decides how, so one text can give two results: an
// empty string is null for a language but an empty JSON string for an enum.
TEST(PreferenceValueTest, WireAndLocal) {
  as::Entry boolean{.Type = "boolean"}, language{.Type = "language-or-null"}, text{.Type = "enum"};
  EXPECT_EQ(prefWire("true", boolean), "true");
  // The comparison with true is exact. Another spelling is no error, it becomes false.
  EXPECT_EQ(prefWire("TRUE", boolean), "false");
  EXPECT_EQ(prefWire("", language), "null");
  EXPECT_EQ(prefWire("", text), R"("")");
  // The less-than sign is escaped as in quoteJSON, and the last case of the table below reads the
  // same escape back.
  EXPECT_EQ(prefWire("a<b", text), R"("a\u003cb")");
  struct Case {
    std::string value;
    const as::Entry* entry;
    std::string text;
    // Separates null from a value that merely has no usable text: 12 for an enum gives an empty
    // text as well, but isNull stays false.
    bool isNull;
  };
  const Case cases[] = {
      {"null", &boolean, "", true},           {"null", &text, "", true},
      {"true", &boolean, "true", false},      {"false", &boolean, "false", false},
      {R"("cover")", &text, "cover", false},  {"12", &text, "", false},
      {R"("a\u003cb")", &text, "a<b", false},
  };
  for (const Case& c : cases) {
    PrefLocal l = prefLocal(c.value, *c.entry);
    EXPECT_EQ(l.Text, c.text) << c.value;
    EXPECT_EQ(l.IsNull, c.isNull) << c.value;
  }
}

// StationTransfer gives one verdict for a station and, if it accepts, the record to send.
// stationSaveIntentTx queues nothing for any other verdict, so a case that moves between the two
// changes what leaves the device.
TEST(StationTransferTest, Verdicts) {
  const std::string cs = tu::Cs(1);
  struct Case {
    std::string name;
    CustomStation st;
    TransferVerdict want;
  };
  // Several cases sit on either side of a border: a fragment passes until it holds an equals sign,
  // and a description of 2000 characters passes while one of 2001 does not. A credential in the
  // query, in the user part or in the fragment gives the same verdict, kSecret.
  const std::vector<Case> cases = {
      {"plain", {cs, " Mine ", "https://a.example/s", "About"}, TransferVerdict::kAccepted},
      {"= in the fragment", {cs, "A", "https://a.example/s#k=v", ""}, TransferVerdict::kSecret},
      {"a fragment without =", {cs, "A", "https://a.example/s#k", ""}, TransferVerdict::kAccepted},
      {"a token", {cs, "A", "https://a.example/s?token=1", ""}, TransferVerdict::kSecret},
      {"user information", {cs, "A", "https://u:p@a.example/s", ""}, TransferVerdict::kSecret},
      {"not http", {cs, "A", "ftp://a.example/s", ""}, TransferVerdict::kBadURL},
      {"white space", {cs, "A", "https://a.example/a b", ""}, TransferVerdict::kBadURL},
      {"a blank name", {cs, "  ", "https://a.example/s", ""}, TransferVerdict::kBadName},
      {"a carriage return",
       {cs, "A", "https://a.example/s", "a\rb"},
       TransferVerdict::kBadDescription},
      {"2000 characters",
       {cs, "A", "https://a.example/s", std::string(2000, 'd')},
       TransferVerdict::kAccepted},
      {"2001 characters",
       {cs, "A", "https://a.example/s", std::string(2001, 'd')},
       TransferVerdict::kBadDescription},
      {"a catalog ID", {tu::St(1), "A", "https://a.example/s", ""}, TransferVerdict::kNotCustom},
  };
  for (const Case& c : cases) {
    TransferCheck t = StationTransfer(c.st);
    EXPECT_EQ(t.Verdict, c.want) << c.name;
    if (c.want == TransferVerdict::kAccepted) {
      // The name is sent trimmed, so " Mine " becomes "Mine", while the address goes out exactly
      // as it was entered.
      EXPECT_EQ(t.Record.Name, base::unicode::TrimWhiteSpace(c.st.Name)) << c.name;
      EXPECT_EQ(t.Record.InputURL, c.st.InputURL);
    } else {
      // A refusal leaves the record empty, so a caller that overlooks the verdict has no part of
      // the station to send.
      EXPECT_EQ(t.Record, StationTransferRecord{}) << c.name;
    }
  }
}

// Covers the helpers that decide whether a patch is needed, diffFields and sameJSON, and the one
// that decides whether it may be repeated after a conflict, fieldsUnchanged.
TEST(FieldsTest, DiffAndSameJSON) {
  // next has a null description that base lacks. A missing member counts as null, so name is the
  // one field reported, and the unchanged inputURL stays out of the values and of the base.
  FieldDiff d = diffFields({{"name", R"("A")"}, {"inputURL", R"("u")"}},
                           {{"name", R"("B")"}, {"inputURL", R"("u")"}, {"description", "null"}});
  EXPECT_THAT(d.Fields, ElementsAre("name"));
  EXPECT_EQ(d.Values, (FieldMap{{"name", R"("B")"}}));
  EXPECT_EQ(d.Base, R"({"name":"A"})");
  // The fields come out in name order, a before b, although b is written first. The new member a
  // has no old value, so the base records null for it.
  d = diffFields({{"b", "1"}}, {{"b", "2"}, {"a", R"("x")"}});
  EXPECT_THAT(d.Fields, ElementsAre("a", "b"));
  EXPECT_EQ(d.Base, R"({"a":null,"b":1})");
  EXPECT_THAT(diffFields({}, {}).Fields, IsEmpty());

  struct Case {
    std::string a, b;
    bool same;
  };
  // Spacing, member order, escapes and the spelling of numbers do not count: 1 and 1.0 are the
  // same double. The order of an array does. Text that does not parse is unequal even to itself,
  // which is why the last two cases expect false.
  const Case cases[] = {
      {"1", "1.0", true},
      {R"({"a":1,"b":[true,null]})", R"( { "b" : [ true , null ] , "a" : 1e0 } )", true},
      {R"("<")", R"("\u003c")", true},
      {R"("a")", R"("b")", false},
      {"[1,2]", "[2,1]", false},
      {"null", "false", false},
      {"{", "{", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameJSON(c.a, c.b), c.same) << c.a << " " << c.b;
  // Only members named in the base are compared: the extra inputURL does not matter, a changed
  // name does, and a null in the base matches a missing member. An empty base does not parse and
  // so counts as changed.
  EXPECT_TRUE(fieldsUnchanged(R"({"name":"A"})", R"({"name":"A","inputURL":"x"})"));
  EXPECT_FALSE(fieldsUnchanged(R"({"name":"A"})", R"({"name":"B","inputURL":"x"})"));
  EXPECT_TRUE(fieldsUnchanged(R"({"description":null})", R"({"name":"B"})"));
  EXPECT_FALSE(fieldsUnchanged("", R"({"name":"B"})"));
}

// ---- Intents and operations ----

class KindLedgerTest : public ::testing::Test {
 protected:
  // The framework makes a new fixture for each test, so each one starts with its own store and a
  // session begun for account 1.
  void SetUp() override { a_ = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_); }
  Store& store() { return *a_.store; }
  const SyncSession& session() { return a_.session; }
  // Lists the queue as lines of record and kind. Intents bound to an operation are listed too,
  // which is why a case that builds an operation still expects its intent here. A failed read is
  // reported as a test failure and gives an empty list, because a fatal assertion cannot be used
  // in a function that returns a value.
  std::vector<std::string> Kinds() {
    auto intents = store().PendingSyncIntents(session());
    EXPECT_THAT(intents, IsOk());
    std::vector<std::string> out;
    for (const auto& i : intents.value_or(std::vector<PendingSyncIntent>{})) {
      out.push_back(i.RecordID + " " + i.Kind);
    }
    return out;
  }
  std::vector<std::string> Reasons() {
    auto entries = store().SyncRecoveries(session());
    EXPECT_THAT(entries, IsOk());
    std::vector<std::string> out;
    for (const auto& e : entries.value_or(std::vector<RecoveryEntry>{})) out.push_back(e.Reason);
    return out;
  }
  // Empties what the table-driven tests fill, so that one store can serve all their cases.
  // sync_session is not in the list, so the session stays open from case to case.
  void Reset() {
    for (const char* t : {"sync_pending", "sync_op", "sync_recovery", "sync_confirmed_record",
                          "sync_local_only", "custom_station", "saved_track", "settings"}) {
      tu::StoreExec(store(), std::string("DELETE FROM ") + t);
    }
  }

  // The order of these members matters. They are destroyed in reverse, so the account with its
  // store goes before the directory that holds its file and before the clock it was given.
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  tu::Account a_;
  OperationIDFunc ops_ = tu::CountingOps();
};

// assignKindOp over the queued intents and the confirmed record.
TEST_F(KindLedgerTest, OperationTable) {
  // st is a catalog station and cs a custom one. The last-station cases need both, because lastSet
  // makes only a custom station wait for a record of its own.
  const std::string cs = tu::Cs(1), st = tu::St(1), trk = "trk_e13wu1og";
  const std::string station = R"({"name":"A","inputURL":"https://a.example/s"})";
  const std::string trackData = R"({"title":"Song","addedAt":"2025-03-01T10:00:00.000Z"})";
  // Serves as payload and as confirmed data. The expected operation repeats it byte for byte,
  // because kindStep copies the payload of a follow instead of rebuilding it.
  const std::string follow =
      R"({"feedURL":"https://feeds.example/a.xml","subscribedAt":"2025-03-01T10:00:00Z","title":"Show"})";
  // These match tomb(), live() and neither of them in KindCtx. The same intent can lead to another
  // operation in each state.
  enum State { kNone, kLive, kTomb };
  struct Case {
    std::string name;
    std::string record;
    // Pairs of kind and payload in queue order. More than one entry tests folding: two saves end
    // in a single decision, and an add followed by its removal cancels out.
    std::vector<std::pair<std::string, std::string>> intents;
    State state;
    std::string confirmed;  // data of a live confirmed record (version 7)
    std::string op;         // "type|body tail from the type on"; empty: none
    std::string baseName;
    // Empty means that the intents were dropped or moved to recovery, and reason tells the two
    // apart. A kind that is still listed is bound to the operation or, if there is none, is
    // waiting.
    std::vector<std::string> left;  // intent kinds still queued
    std::string reason;             // of a new recovery entry
  };
  // Two cases to trace. In "save equal to the server" B and then A are queued over a confirmed A;
  // the last row of the run equals the base, so both rows go and no operation is built. In "two
  // sets and a reset" nothing is confirmed, so prefSet finds the reset behind the run and drops
  // all three rows at once.
  const std::vector<Case> cases = {
      {"save of a new station",
       "cs:" + cs,
       {{"station.save",
         R"({"id":")" + cs +
             R"(","name":"A","inputURL":"https://a.example/s","description":"D"})"}},
       kNone,
       "",
       R"(create|{"name":"A","inputURL":"https://a.example/s","description":"D"})",
       "",
       {"station.save"},
       ""},
      {"save then delete of a new station",
       "cs:" + cs,
       {{"station.save", station}, {"station.delete", "{}"}},
       kNone,
       "",
       "",
       "",
       {},
       ""},
      {"save equal to the server",
       "cs:" + cs,
       {{"station.save", R"({"name":"B","inputURL":"https://b.example/"})"},
        {"station.save", R"({"name":"A","inputURL":"https://a.example/s"})"}},
       kLive,
       station,
       "",
       "",
       {},
       ""},
      {"only the name changed",
       "cs:" + cs,
       {{"station.save", R"({"name":"C","inputURL":"https://a.example/s"})"}},
       kLive,
       station,
       R"(patch|"baseVersion":"7","payload":{"fieldMask":["name"],"values":{"name":"C"}})",
       R"({"name":"A"})",
       {"station.save"},
       ""},
      {"a cleared description the server does not have",
       "cs:" + cs,
       {{"station.save", R"({"name":"A","inputURL":"https://a.example/s","description":""})"}},
       kLive,
       station,
       "",
       "",
       {},
       ""},
      {"save of a deleted station",
       "cs:" + cs,
       {{"station.save", station}},
       kTomb,
       "",
       "",
       "",
       {},
       "deleted"},
      {"delete of a live station",
       "cs:" + cs,
       {{"station.delete", "{}"}},
       kLive,
       station,
       R"(delete|"baseVersion":"7","payload":{})",
       "",
       {"station.delete"},
       ""},
      {"delete of a station the server lacks",
       "cs:" + cs,
       {{"station.delete", "{}"}},
       kNone,
       "",
       "",
       "",
       {},
       ""},
      {"add of a live track",
       "trk:" + trk,
       {{"track.add", trackData}},
       kLive,
       trackData,
       "",
       "",
       {},
       ""},
      {"add of a deleted track",
       "trk:" + trk,
       {{"track.add", trackData}},
       kTomb,
       "",
       "",
       "",
       {},
       "deleted"},
      {"add then remove",
       "trk:" + trk,
       {{"track.add", trackData}, {"track.remove", "{}"}},
       kNone,
       "",
       "",
       "",
       {},
       ""},
      {"add of a new track",
       "trk:" + trk,
       {{"track.add", trackData}},
       kNone,
       "",
       "create|" + trackData,
       "",
       {"track.add"},
       ""},
      {"two sets and a reset",
       "pref:compactList",
       {{"pref.set", R"({"value":true})"},
        {"pref.set", R"({"value":false})"},
        {"pref.reset", "{}"}},
       kNone,
       "",
       "",
       "",
       {},
       ""},
      {"set to the server's value",
       "pref:compactList",
       {{"pref.set", R"({"value":true})"}},
       kLive,
       R"({"value": true })",
       "",
       "",
       {},
       ""},
      {"set to another value",
       "pref:panelView",
       {{"pref.set", R"({"value":"list"})"}},
       kLive,
       R"({"value":"cover"})",
       R"(patch|"baseVersion":"7","payload":{"fieldMask":["value"],"values":{"value":"list"}})",
       R"({"value":"cover"})",
       {"pref.set"},
       ""},
      {"set of a deleted preference",
       "pref:compactList",
       {{"pref.set", R"({"value":true})"}},
       kTomb,
       "",
       R"(restore|"baseVersion":"7","payload":{"value":true})",
       "",
       {"pref.set"},
       ""},
      {"set of a new preference",
       "pref:compactList",
       {{"pref.set", R"({"value":true})"}},
       kNone,
       "",
       R"(create|{"value":true})",
       "",
       {"pref.set"},
       ""},
      {"a set without value",
       "pref:compactList",
       {{"pref.set", "{}"}},
       kNone,
       "",
       "",
       "",
       {},
       "invalid_intent"},
      {"reset of a live preference",
       "pref:compactList",
       {{"pref.reset", "{}"}},
       kLive,
       R"({"value":true})",
       R"(delete|"baseVersion":"7","payload":{})",
       "",
       {"pref.reset"},
       ""},
      {"last station of a pending custom station",
       "last:current",
       {{"last.set", R"({"stationID":")" + cs + R"("})"}},
       kNone,
       "",
       "",
       "",
       {"last.set"},
       ""},
      {"last station, new",
       "last:current",
       {{"last.set", R"({"stationID":")" + st + R"("})"}},
       kNone,
       "",
       R"(create|{"stationID":")" + st + R"("})",
       "",
       {"last.set"},
       ""},
      {"last station the server names",
       "last:current",
       {{"last.set", R"({"stationID":")" + st + R"("})"}},
       kLive,
       R"({"stationID":")" + st + R"("})",
       "",
       "",
       {},
       ""},
      {"last station, another",
       "last:current",
       {{"last.set", R"({"stationID":")" + st + R"("})"}},
       kLive,
       R"({"stationID":")" + tu::St(2) + R"("})",
       R"(patch|"baseVersion":"7","payload":{"fieldMask":["stationID"],"values":{"stationID":")" +
           st + R"("}})",
       R"({"stationID":")" + tu::St(2) + R"("})",
       {"last.set"},
       ""},
      {"follow of a live show",
       "pfol:" + std::string(kShow),
       {{"pod.follow", follow}},
       kLive,
       follow,
       "",
       "",
       {},
       ""},
      {"follow of an unfollowed show",
       "pfol:" + std::string(kShow),
       {{"pod.follow", follow}},
       kTomb,
       "",
       R"(restore|"baseVersion":"7","payload":)" + follow,
       "",
       {"pod.follow"},
       ""},
      {"follow then unfollow",
       "pfol:" + std::string(kShow),
       {{"pod.follow", follow}, {"pod.unfollow", "{}"}},
       kNone,
       "",
       "",
       "",
       {},
       ""},
      {"unfollow of a live show",
       "pfol:" + std::string(kShow),
       {{"pod.unfollow", "{}"}},
       kLive,
       follow,
       R"(delete|"baseVersion":"7","payload":{})",
       "",
       {"pod.unfollow"},
       ""},
      {"an unknown kind",
       "pref:compactList",
       {{"pref.toggle", "{}"}},
       kNone,
       "",
       "",
       "",
       {},
       "invalid_intent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Many cases share a record, so rows left by one case would be folded into the next.
    Reset();
    // The dereference needs a known prefix in every record of the table.
    const RecordName name = *splitRecord(c.record);
    // One transaction holds the setup and the call under test. The confirmed record goes in first
    // at version 7, which the expected tails repeat as "baseVersion":"7", then the intents in
    // their order, and last assignKindOp, which reads both.
    auto r = tu::InTx(store(), [&](Tx& tx) -> base::Result<void> {
      if (c.state != kNone) {
        SONAVEL_RETURN_IF_ERROR(
            upsertRecord(tx, session(),
                         {as::NamespaceOf(name.Kind, "desktop"), name.Kind, name.Key, 7,
                          c.state == kTomb, c.state == kTomb ? "" : c.confirmed}));
      }
      // The custom station of the last-station case waits for its save.
      if (c.record == "last:current" && c.intents[0].second.find("cs_") != std::string::npos) {
        // Without this save lastSet would find the station neither confirmed nor pending, and
        // would drop the intent instead of leaving it queued.
        SONAVEL_RETURN_IF_ERROR(insertIntent(tx, session(), "cs:" + cs, "station.save", station));
      }
      for (const auto& [kind, payload] : c.intents) {
        SONAVEL_RETURN_IF_ERROR(insertIntent(tx, session(), c.record, kind, payload));
      }
      return assignKindOp(tx, session(), c.record, ops_);
    });
    ASSERT_THAT(r, IsOk());
    std::vector<std::string> ops = tu::Ops(store());
    if (c.op.empty()) {
      EXPECT_THAT(ops, IsEmpty());
    } else {
      // Fatal on purpose, because ops[0] is read below without another check.
      ASSERT_THAT(ops, SizeIs(1));
      const std::string type = c.op.substr(0, c.op.find('|'));
      const std::string tail = c.op.substr(c.op.find('|') + 1);
      EXPECT_THAT(ops[0], HasSubstr("|" + type + "|"));
      // In the body these members stand next to each other in this order, so a single match pins
      // type, namespace, kind and key together.
      EXPECT_THAT(ops[0], HasSubstr(R"(","type":")" + type + R"(","namespace":")" +
                                    as::NamespaceOf(name.Kind, "desktop") + R"(","kind":")" +
                                    name.Kind + R"(","key":")" + name.Key + R"(",)"));
      // The tail must end the body, so an unexpected member after the payload fails the case. A
      // tail that begins with a brace is the payload alone, as for a create; the others start at
      // baseVersion. The brace added here closes the operation.
      EXPECT_TRUE(ops[0].ends_with((tail.starts_with("{") ? R"("payload":)" + tail : tail) + "}"))
          << ops[0];
      // In this table only patches have a base name, and the other types must leave the column
      // NULL. Rows puts a bar after the column, hence the one added here.
      EXPECT_THAT(tu::Rows(store(), "SELECT coalesce(base_name, 'NULL') FROM sync_op"),
                  ElementsAre((c.baseName.empty() ? "NULL" : c.baseName) + "|"));
    }
    // Filtered by record, because the case of the pending custom station has that station's own
    // save in the queue as well. The 1 added below skips the space that Kinds puts between record
    // and kind.
    std::vector<std::string> left;
    for (const std::string& k : Kinds()) {
      if (k.starts_with(c.record + " ")) left.push_back(k.substr(c.record.size() + 1));
    }
    EXPECT_EQ(left, c.left);
    if (c.reason.empty()) {
      EXPECT_THAT(Reasons(), IsEmpty());
    } else {
      EXPECT_THAT(Reasons(), ElementsAre(c.reason));
    }
  }
}

// Two checks stand between an address and the server, and they refuse in different ways: the
// library's own check fails the whole save, while the transfer check lets the station be stored
// and only keeps it out of the queue.
TEST_F(KindLedgerTest, ACredentialInAStationAddressSavesNothing) {
  CustomSave r = store().SaveCustomStationWithIntent(
      session(), {.Name = "A", .InputURL = "https://a.example/s?token=abc"});
  EXPECT_TRUE(base::Is(r.Err, ErrURLSecret)) << r.Err.Text();
  EXPECT_EQ(r.Verdict, TransferVerdict::kSecret);
  // The refused save leaves neither a station nor an intent behind, although its verdict still
  // comes back together with the error.
  EXPECT_THAT(store().CustomStations(), IsEmpty());
  EXPECT_THAT(Kinds(), IsEmpty());

  // An address that is no URL at all gets a verdict of its own, so a caller can tell a typing
  // mistake from a credential.
  r = store().SaveCustomStationWithIntent(session(), {.Name = "A", .InputURL = "nope"});
  EXPECT_TRUE(base::Is(r.Err, ErrURLInvalid));
  EXPECT_EQ(r.Verdict, TransferVerdict::kBadURL);

  // The library keeps what only the transfer check refuses, on the device.
  r = store().SaveCustomStationWithIntent(session(),
                                          {.Name = "A", .InputURL = "https://a.example/s#k=v"});
  // Err is empty while the verdict is kSecret: the library accepted the station and the transfer
  // did not. A caller has to look at both to know what happened.
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Verdict, TransferVerdict::kSecret);
  EXPECT_THAT(store().CustomStations(), SizeIs(1));
  EXPECT_THAT(Kinds(), IsEmpty());
}

// Follows one station through a local-only mark: there is none while the server has not confirmed
// the station, one after a confirmed station is saved with an address that may not be sent, and
// none again after a save that may.
TEST_F(KindLedgerTest, LocalOnlyMarksKeepAConfirmedStationOnTheDevice) {
  const std::string url = "https://a.example/s#k=v";
  CustomSave r = store().SaveCustomStationWithIntent(session(), {.Name = "Mine", .InputURL = url});
  ASSERT_FALSE(r.Err);
  const std::string id = r.Station.ID;
  // Never confirmed: no mark.
  EXPECT_THAT(tu::Rows(store(), "SELECT * FROM sync_local_only"), IsEmpty());

  SyncRecord server{"shared", "customStation",
                    id,       1,
                    false,    R"({"name":"Server","inputURL":"https://b.example/s"})"};
  // No intent is queued and no mark is set at this point, so the server's record replaces the name
  // in the library.
  ASSERT_THAT(store().ApplyPage(session(), {{}, {server}, "c1"}), IsOk());
  ASSERT_EQ(store().CustomStations()[0].Name, "Server");
  // Confirmed: the mark is set.
  r = store().SaveCustomStationWithIntent(session(), {.ID = id, .Name = "Mine", .InputURL = url});
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Verdict, TransferVerdict::kSecret);
  // The mark is stored under the record ID with its cs: prefix, the same form the queue uses.
  EXPECT_THAT(tu::Rows(store(), "SELECT record_id FROM sync_local_only"),
              ElementsAre("cs:" + id + "|"));
  // While it is set, the server's newer versions are stored, not projected.
  server.Version = 2;
  // The name differs from both earlier ones and the address from the local one, so a projection of
  // this version could not go unnoticed.
  server.Data = R"({"name":"Server 2","inputURL":"https://b.example/s"})";
  SONAVEL_ASSERT_OK_AND_ASSIGN(RemoteChanges ch,
                               store().ApplyPage(session(), {{}, {server}, "c2"}));
  // The page is accepted, but it reports no changed station, and the library keeps the address
  // from the local save.
  EXPECT_THAT(ch.Stations, IsEmpty());
  EXPECT_EQ(store().CustomStations()[0].InputURL, url);
  // A transferable save clears it and queues the station.
  r = store().SaveCustomStationWithIntent(
      session(), {.ID = id, .Name = "Mine", .InputURL = "https://a.example/s"});
  EXPECT_EQ(r.Verdict, TransferVerdict::kAccepted);
  // stationSaveIntentTx clears the mark and queues the save in one transaction, so both show up
  // after the single call.
  EXPECT_THAT(tu::Rows(store(), "SELECT * FROM sync_local_only"), IsEmpty());
  EXPECT_THAT(Kinds(), ElementsAre("cs:" + id + " station.save"));
}

// The first half makes sure that refused calls store and queue nothing. The second half goes
// through the plain setting calls, which queue intents as well while a session is open.
TEST_F(KindLedgerTest, PreferenceIntents) {
  EXPECT_THAT(store().SetPreferenceWithIntent(session(), "panelView", "wide"),
              ErrorIs(ErrSettingValue));
  // The key is looked up before the value is judged, so a device-only setting fails by its key
  // whatever value is given.
  EXPECT_THAT(store().SetPreferenceWithIntent(session(), "windowMode", "popup"),
              ErrorIs(ErrSettingKey));
  EXPECT_THAT(store().ResetPreferenceWithIntent(session(), "windowMode"), ErrorIs(ErrSettingKey));
  // Through the store's own write, too.
  EXPECT_THAT(store().SetSetting("panelView", "wide"), ErrorIs(ErrSettingValue));
  EXPECT_EQ(store().Setting("panelView"), std::nullopt);
  EXPECT_THAT(Kinds(), IsEmpty());

  ASSERT_THAT(store().SetSetting("compactList", "true"), IsOk());
  ASSERT_THAT(store().DeleteSetting("coverColors"), IsOk());  // never set: still queued
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto intents, store().PendingSyncIntents(session()));
  ASSERT_THAT(intents, SizeIs(2));
  // The stored text true turns into a JSON boolean without quotes, because prefWire goes by the
  // type of the registry entry.
  EXPECT_EQ(intents[0].Payload, R"({"value":true})");
  EXPECT_EQ(intents[1].Kind, "pref.reset");
  SONAVEL_ASSERT_OK_AND_ASSIGN(PushBatch b, store().PreparePush(session(), ops_, 100));
  EXPECT_THAT(b.OperationIDs, SizeIs(1));  // the reset of nothing is dropped
  // payload follows key directly: a create has no base version, and the body then has no member
  // for it.
  EXPECT_THAT(b.Body, HasSubstr(R"("namespace":"platform/desktop","kind":"preference",)"
                                R"("key":"compactList","payload":{"value":true}})"));
}

TEST_F(KindLedgerTest, SavedTrackIntents) {
  SavedTrack t{.Artist = "Artist", .Title = "Song", .StationID = tu::St(1)};
  SONAVEL_ASSERT_OK_AND_ASSIGN(SavedTrack stored, store().AddSavedTrackWithIntent(session(), t));
  EXPECT_TRUE(stored.ID.starts_with("trk_"));
  // The track came without a time, so it gets the time of the write. A time set by the caller
  // would be kept.
  EXPECT_EQ(stored.AddedAt, tu::StartTime());
  EXPECT_EQ(stored.Revision, 1);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto intents, store().PendingSyncIntents(session()));
  ASSERT_THAT(intents, SizeIs(1));
  // title and addedAt come first, and the time is written with three decimals. The payload holds
  // no ID, since the record ID of the intent already carries it.
  EXPECT_EQ(intents[0].Payload, R"({"title":"Song","addedAt":"2025-03-01T10:34:56.000Z",)"
                                R"("artist":"Artist","stationID":")" +
                                    tu::St(1) + R"("})");
  EXPECT_THAT(store().SavedTracks(), SizeIs(1));

  // A track the server would refuse stays local.
  t.StationID = "radio:local";
  // The call succeeds and the library grows to two tracks, while the queue stays at one intent:
  // trackAddIntentTx passes over a track that CheckSyncRecord refuses and reports no error.
  ASSERT_THAT(store().AddSavedTrackWithIntent(session(), t), IsOk());
  EXPECT_THAT(store().PendingSyncIntents(session()), IsOkAndHolds(SizeIs(1)));
  EXPECT_THAT(store().SavedTracks(), SizeIs(2));

  EXPECT_THAT(store().AddSavedTrackWithIntent(session(), {.Artist = "x"}),
              ErrorIs(ErrTrackNeedsTitle));
  // Two refusals at different points. "track:1" does not have the form of a track ID and is turned
  // away before the transaction opens, while "trk_zzzzzzzz" passes that test and then matches no
  // row. Neither queues a removal, as the list at the end confirms.
  EXPECT_THAT(store().RemoveSavedTrackWithIntent(session(), "track:1"),
              ErrorIs(ErrInvalidSavedTrackID));
  EXPECT_THAT(store().RemoveSavedTrackWithIntent(session(), "trk_zzzzzzzz"), ErrorIs(ErrNoRows));
  ASSERT_THAT(store().RemoveSavedTrackWithIntent(session(), stored.ID), IsOk());
  // The add and the remove both stay in the queue. They cancel out only when an operation is
  // assigned.
  EXPECT_THAT(Kinds(),
              ElementsAre("trk:" + stored.ID + " track.add", "trk:" + stored.ID + " track.remove"));
}

// The plain DeleteCustomStation call queues intents too while a session is open. The list below
// pins their order: the favorite is removed before the station it points to is deleted.
TEST_F(KindLedgerTest, DeletingACustomStationQueuesItsFavoriteFirst) {
  CustomSave r = store().SaveCustomStationWithIntent(
      session(), {.Name = "A", .InputURL = "https://a.example/"});
  ASSERT_FALSE(r.Err);
  ASSERT_THAT(store().AddFavorite(r.Station.ID, {}), IsOk());
  ASSERT_THAT(store().DeleteCustomStation(r.Station.ID), IsOk());
  EXPECT_THAT(Kinds(), ElementsAre("cs:" + r.Station.ID + " station.save",
                                   "fav:" + r.Station.ID + " favorite.add",
                                   "fav:" + r.Station.ID + " favorite.remove",
                                   "cs:" + r.Station.ID + " station.delete"));
  EXPECT_THAT(store().CustomStations(), IsEmpty());
  EXPECT_THAT(store().Favorites(), IsEmpty());
  // A catalog ID fails the check of the ID's form, before anything is read or written.
  EXPECT_THAT(store().DeleteCustomStationWithIntents(session(), tu::St(1)),
              ErrorIs(ErrInvalidCustomStationID));
  // Nothing of it reaches the server.
  SONAVEL_ASSERT_OK_AND_ASSIGN(PushBatch b, store().PreparePush(session(), ops_, 100));
  // Both pairs cancel out, the save with the delete and the favorite's add with its remove,
  // because the server has confirmed neither record.
  EXPECT_TRUE(b.Body.empty());
}

// How a conflict of a record operation ends (13.122), by kind, type and
// the confirmed record after the answer.
TEST_F(KindLedgerTest, ResultEndings) {
  const std::string cs = tu::Cs(1);
  const std::string station = R"({"name":"A","inputURL":"https://a.example/s"})";
  const std::string follow =
      R"({"feedURL":"https://feeds.example/a.xml","subscribedAt":"2025-03-01T10:00:00Z","title":"Show"})";
  enum State { kNone, kLive, kTomb };
  struct Case {
    std::string name;
    // type goes straight into the operation row, so a type that no step builds, such as merge, can
    // be tried as well.
    std::string record, type, baseName;
    State after;
    std::string data;  // of the returned live record
    // The count before this conflict. An ordinary record gets one retry, at 0, and ends at 1,
    // while the continue list still goes on at 2 and stops at 3.
    int64_t retries;   // of the bound intent
    Outcome want;
    std::string reason;
  };
  // A create that meets a live station is retried, since the next step can send a patch, but a
  // live track has nothing to patch and is dropped. A patch of the name is retried while the
  // server still has A, even with another address, and goes to recovery once the name is Z. Last
  // station and episode state are dropped without a recovery entry.
  const std::vector<Case> cases = {
      {"create, none", "cs:" + cs, "create", "", kNone, "", 0, Outcome::kRetry, ""},
      {"create, none, retried before", "cs:" + cs, "create", "", kNone, "", 1, Outcome::kRecovery,
       "conflict"},
      {"create, deleted", "cs:" + cs, "create", "", kTomb, "", 0, Outcome::kRecovery, "deleted"},
      {"create, live station", "cs:" + cs, "create", "", kLive, station, 0, Outcome::kRetry, ""},
      {"create, live track", "trk:trk_e13wu1og", "create", "", kLive,
       R"({"title":"Song","addedAt":"2025-03-01T10:00:00Z"})", 0, Outcome::kDropped, ""},
      {"delete, none", "cs:" + cs, "delete", "", kNone, "", 0, Outcome::kDropped, ""},
      {"delete, deleted", "cs:" + cs, "delete", "", kTomb, "", 0, Outcome::kDropped, ""},
      {"delete, live", "cs:" + cs, "delete", "", kLive, station, 0, Outcome::kRetry, ""},
      {"restore, none", "pref:compactList", "restore", "", kNone, "", 0, Outcome::kRecovery,
       "missing"},
      {"restore, deleted", "pref:compactList", "restore", "", kTomb, "", 0, Outcome::kRetry, ""},
      {"patch, none", "cs:" + cs, "patch", R"({"name":"A"})", kNone, "", 0, Outcome::kRecovery,
       "deleted"},
      {"patch, base unchanged", "cs:" + cs, "patch", R"({"name":"A"})", kLive,
       R"({"name":"A","inputURL":"https://other.example/"})", 0, Outcome::kRetry, ""},
      {"patch, base changed", "cs:" + cs, "patch", R"({"name":"A"})", kLive,
       R"({"name":"Z","inputURL":"https://a.example/s"})", 0, Outcome::kRecovery, "server_changed"},
      {"unknown type", "cs:" + cs, "merge", "", kLive, station, 0, Outcome::kRecovery,
       "invalid_operation"},
      {"last station", "last:current", "patch", "", kLive,
       R"({"stationID":")" + tu::St(1) + R"("})", 0, Outcome::kDropped, ""},
      {"follow create, live", "pfol:" + std::string(kShow), "create", "", kLive, follow, 0,
       Outcome::kApplied, ""},
      {"follow create, none", "pfol:" + std::string(kShow), "create", "", kNone, "", 0,
       Outcome::kRetry, ""},
      {"follow delete, deleted", "pfol:" + std::string(kShow), "delete", "", kTomb, "", 0,
       Outcome::kDropped, ""},
      {"episode state", "pst:" + kEpisode, "patch", "", kNone, "", 0, Outcome::kDropped, ""},
      {"continue list, third retry", "cont:current", "patch", "", kNone, "", 2, Outcome::kRetry,
       ""},
      {"continue list, fourth conflict", "cont:current", "patch", "", kNone, "", 3,
       Outcome::kDropped, ""},
  };
  int answered = 0;
  // Called in the course of ApplyPushResult. Nothing is in flight when the observer reads the
  // status, which shows that the operation was resolved before the observer was told.
  store().SetContinueObserver([&](ContinueEvent e) {
    EXPECT_EQ(e, ContinuePushAnswered);
    // Told after the commit, without the mutex: the answer is in the store.
    EXPECT_THAT(store().SyncStatus(session()),
                IsOkAndHolds(Field(&library::SyncStatus::InFlight, 0)));
    ++answered;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A retried case leaves its intent behind, and the UPDATE and the queries below have no WHERE,
    // so each case must start with empty tables.
    Reset();
    const RecordName name = *splitRecord(c.record);
    // One ID can serve every case, because each ending deletes the operation row.
    const std::string opID = "sop_e13wu1og";
    ASSERT_THAT(
        tu::InTx(store(),
                 [&](Tx& tx) -> base::Result<void> {
                   // A conflict is judged by the record, the operation's type and the retry count,
                   // not by the kind of the intent, so a made-up kind will do.
                   SONAVEL_RETURN_IF_ERROR(
                       insertIntent(tx, session(), c.record, "x.y", R"({"a":1})"));
                   // Binds the intent to the operation by hand, so that the table can set the
                   // retry count and the operation type freely.
                   SONAVEL_RETURN_IF_ERROR(Exec(
                       tx.db, "UPDATE sync_pending SET op_id = ?, retries = ?", opID, c.retries));
                   return Exec(tx.db,
                               "INSERT INTO sync_op(op_id, owner, partition_id, record_id, "
                               "type, body, base_name) VALUES (?, ?, ?, ?, ?, '{}', ?)",
                               opID, session().AccountID, session().PartitionID, c.record, c.type,
                               NullIfEmpty(c.baseName));
                 }),
        IsOk());
    // Without a record in the answer there is no confirmed one either, since Reset emptied that
    // table. This is how the cases named "none" come about.
    std::optional<SyncRecord> current;
    if (c.after != kNone) {
      current = SyncRecord{
          as::NamespaceOf(name.Kind, "desktop"), name.Kind, name.Key, 8, c.after == kTomb,
          c.after == kTomb ? "" : c.data};
    }
    // applyKindResult stores the record of the answer before it judges the conflict, so current is
    // also the confirmed record that the rules look at.
    EXPECT_THAT(store().ApplyPushResult(session(), tu::KindResult(opID, "conflict", current)),
                IsOkAndHolds(c.want));
    // The operation goes in every ending, a retry included: a retry frees the intent for a new
    // operation and does not send the old one again.
    EXPECT_THAT(tu::Rows(store(), "SELECT * FROM sync_op"), IsEmpty());
    if (c.want == Outcome::kRetry) {
      // The first column is 1 when the intent is bound to no operation any more, and the second is
      // the raised count.
      EXPECT_THAT(tu::Rows(store(), "SELECT op_id IS NULL, retries FROM sync_pending"),
                  ElementsAre("1|" + std::to_string(c.retries + 1) + "|"));
    } else {
      EXPECT_THAT(Kinds(), IsEmpty());
    }
    // Without a reason nothing is kept: a change that was dropped, applied or freed for a retry
    // leaves no recovery entry.
    if (c.reason.empty()) {
      EXPECT_THAT(Reasons(), IsEmpty());
    } else {
      EXPECT_THAT(Reasons(), ElementsAre(c.reason));
    }
  }
  // Both continue-list answers were told; a refused one is not.
  EXPECT_EQ(answered, 2);
  // An operation without any intent is enough here, because the answer is refused before bound
  // intents are looked up.
  ASSERT_THAT(tu::InTx(store(),
                       [&](Tx& tx) {
                         return Exec(tx.db,
                                     "INSERT INTO sync_op(op_id, owner, partition_id, record_id, "
                                     "type, body) VALUES ('sop_e13wu1oh', ?, ?, 'cont:current', "
                                     "'patch', '{}')",
                                     session().AccountID, session().PartitionID);
                       }),
              IsOk());
  // The status is checked before anything is written, and a call that fails does not tell the
  // observer.
  EXPECT_THAT(store().ApplyPushResult(session(), tu::KindResult("sop_e13wu1oh", "lost")),
              ErrorIs(ErrUnknownPushStatus));
  EXPECT_EQ(answered, 2);
  // The observer holds a reference to the local variable answered, while the store in the fixture
  // outlives the test body, so it is taken out before that variable is gone.
  store().SetContinueObserver(nullptr);
}

// Gives one real operation three bad answers of different sorts: a record with another key, a
// record whose data fails the check, and an unknown status. None may leave a trace, and the
// operation must survive them so that the good answer at the end still finds it.
TEST_F(KindLedgerTest, ResultErrorsChangeNothing) {
  const std::string cs = tu::Cs(1);
  CustomSave saved = store().SaveCustomStationWithIntent(
      session(), {.ID = "", .Name = "A", .InputURL = "https://a.example/"});
  ASSERT_FALSE(saved.Err);
  SONAVEL_ASSERT_OK_AND_ASSIGN(PushBatch b, store().PreparePush(session(), ops_, 100));
  ASSERT_THAT(b.OperationIDs, SizeIs(1));
  // Taken after PreparePush, so the operation and its bound intent are part of what must not
  // change.
  const std::string before = tu::LogicalDump(store().Path());
  const std::string id = b.OperationIDs[0];
  // The record is valid in itself. It fails because its key is not that of the saved station,
  // which the operation names.
  EXPECT_THAT(
      store().ApplyPushResult(
          session(), tu::KindResult(id, "applied",
                                    SyncRecord{"shared", "customStation", cs, 2, false,
                                               R"({"name":"A","inputURL":"https://a.example/"})"})),
      ErrorIs(ErrResultMismatch));
  // The key matches this time, but the data has an empty name and no address, so CheckSyncRecord
  // refuses it before it is stored.
  EXPECT_THAT(store().ApplyPushResult(
                  session(), tu::KindResult(id, "applied",
                                            SyncRecord{"shared", "customStation", saved.Station.ID,
                                                       2, false, R"({"name":""})"})),
              ErrorIs(ErrInvalidRecord));
  EXPECT_THAT(store().ApplyPushResult(session(), tu::KindResult(id, "rejected")),
              ErrorIs(ErrUnknownPushStatus));
  // One comparison after all three answers is enough, since a write made by any of them would show
  // here.
  EXPECT_EQ(tu::LogicalDump(store().Path()), before);
  // An applied answer stores the record and resolves the operation.
  EXPECT_THAT(store().ApplyPushResult(
                  session(),
                  tu::KindResult(id, "applied",
                                 SyncRecord{"shared", "customStation", saved.Station.ID, 2, false,
                                            R"({"inputURL":"https://a.example/","name":"A"})"})),
              IsOkAndHolds(Outcome::kApplied));
  // The good answer clears the intent along with the operation, and the record it brought becomes
  // the confirmed one at version 2.
  EXPECT_THAT(Kinds(), IsEmpty());
  EXPECT_THAT(tu::Rows(store(), "SELECT version FROM sync_confirmed_record"), ElementsAre("2|"));
}

// A quarantined operation turns into a recovery entry, and reapplying that entry queues its
// intents again. The second half covers two entries that cannot be reapplied and must stay where
// they are.
TEST_F(KindLedgerTest, ReapplyingKindEntries) {
  ASSERT_THAT(store().SetSetting("compactList", "true"), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(PushBatch b, store().PreparePush(session(), ops_, 100));
  ASSERT_THAT(store().QuarantineOperation(session(), b.OperationIDs[0], "invalid_operation"),
              IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto entries, store().SyncRecoveries(session()));
  ASSERT_THAT(entries, SizeIs(1));
  // The entry keeps the record ID and the kind and payload of its intent, which is what
  // reapplyKindIntent needs to queue it again.
  EXPECT_EQ(
      entries[0].Payload,
      R"({"recordID":"pref:compactList","intents":[{"kind":"pref.set","payload":{"value":true}}]})");
  ASSERT_THAT(store().ReapplyRecovery(session(), entries[0].ID), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto intents, store().PendingSyncIntents(session()));
  ASSERT_THAT(intents, SizeIs(1));
  // The payload comes back unchanged, and the entry is gone after the same call, so the change is
  // not held in two places.
  EXPECT_EQ(intents[0].Payload, R"({"value":true})");
  EXPECT_THAT(store().SyncRecoveries(session()), IsOkAndHolds(IsEmpty()));

  // A continue list cannot be queued again.
  tu::StoreExec(store(),
                "INSERT INTO sync_recovery(owner, partition_id, record_id, kind, reason, payload, "
                "created_at) SELECT owner, partition_id, 'cont:current', 'continue.set', "
                "'conflict', '{\"recordID\":\"cont:current\",\"intents\":[{\"kind\":"
                "\"continue.set\",\"payload\":{\"entries\":[]}}]}', 'x' FROM sync_session");
  SONAVEL_ASSERT_OK_AND_ASSIGN(entries, store().SyncRecoveries(session()));
  // reapplyKindIntent does not have continue.set in its list and returns this error for it.
  EXPECT_THAT(store().ReapplyRecovery(session(), entries[0].ID),
              ErrorIs(ErrRecoveryNotReapplicable));
  // Now the payload has no record ID and no intents, so the entry itself is unusable, whatever its
  // kind.
  tu::StoreExec(store(), "UPDATE sync_recovery SET payload = '{\"intents\":[]}'");
  EXPECT_THAT(store().ReapplyRecovery(session(), entries[0].ID), ErrorIs(ErrInvalidRecoveryEntry));
  // The entry is still there after both refusals: a reapply that fails must not lose the change it
  // holds.
  EXPECT_THAT(store().SyncRecoveries(session()), IsOkAndHolds(SizeIs(1)));
}

}  // namespace
}  // namespace sonavel::library
