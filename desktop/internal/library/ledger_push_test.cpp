// Push preparation: batch limits, the envelope, quarantine and the podcast
// gate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "contracts/account-sync/push.h"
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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace tu = testutil;

// The podcast gate test uses this both as the part after pfol: in a record id and as the bare key
// expected in the pushed body.
constexpr std::string_view kShow = "8c1e9b6e-3d2f-4a5b-9c7d-1e2f3a4b5c6d";

class PushTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the clock and the directory already exist when the
  // account is opened on them.
  void SetUp() override { a_ = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_); }
  Store& store() { return *a_.store; }
  const SyncSession& session() { return a_.session; }

  // A failed preparation is recorded as a test failure and then yields an empty batch. That batch
  // has an empty Body, just like a queue with nothing to send, so the loops that stop on an empty
  // Body also end after an error.
  PushBatch Push(int limit = 100) {
    auto b = store().PreparePush(session(), ops_, limit);
    EXPECT_THAT(b, IsOk());
    return b ? *b : PushBatch{};
  }
  // Writes the intent row directly instead of going through a method such as AddFavorite, so tests
  // can queue payloads and record names of their own making. The assertion ends only this helper;
  // the calling test goes on.
  void Queue(std::string_view record, std::string_view kind, std::string_view payload) {
    ASSERT_THAT(
        tu::InTx(store(),
                 [&](Tx& tx) { return insertIntent(tx, session(), record, kind, payload); }),
        IsOk());
  }

  // Members are destroyed in reverse order, so the account and its store go before the directory
  // and the clock they were opened with. Keep a_ below both.
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  tu::Account a_;
  // Gives predictable ids. The expected bodies below rely on the first one being sop_e13wu1og.
  OperationIDFunc ops_ = tu::CountingOps();
};

// The operation texts are joined with commas and otherwise copied byte for byte. An empty epoch
// leaves the streamEpoch member out instead of writing an empty string, and an empty list still
// gives a complete envelope.
TEST(EnvelopeTest, GoldenTexts) {
  const std::string op =
      R"({"operationID":"sop_e13wu1og","type":"create","namespace":"shared","kind":"favorite",)"
      R"("key":"fav:st_1","payload":{"stationID":"st_1"}})";
  EXPECT_EQ(
      envelope({op, op}, ""),
      R"({"protocolVersion":1,"platformFamily":"desktop","operations":[)" + op + "," + op + "]}");
  EXPECT_EQ(envelope({op}, "42"),
            R"({"protocolVersion":1,"platformFamily":"desktop","streamEpoch":"42",)"
            R"("operations":[)" +
                op + "]}");
  EXPECT_EQ(envelope({}, ""),
            R"({"protocolVersion":1,"platformFamily":"desktop","operations":[]})");
}

// Preparing twice without an answer in between must repeat the same operation under the same id.
// Only the epoch member differs between the two bodies. The favourite's name stays in the stored
// intent and is absent from the payload that is sent.
TEST_F(PushTest, TheBodyWithAndWithoutAStreamEpoch) {
  const std::string st = tu::St(1);
  ASSERT_THAT(store().AddFavorite(st, {.Name = "<&>"}), IsOk());
  const std::string op = R"({"operationID":"sop_e13wu1og","type":"create","namespace":"shared",)"
                         R"("kind":"favorite","key":"fav:)" +
                         st + R"(","payload":{"stationID":")" + st + R"("}})";
  PushBatch b = Push();
  EXPECT_EQ(b.Body,
            R"({"protocolVersion":1,"platformFamily":"desktop","operations":[)" + op + "]}");
  EXPECT_THAT(b.OperationIDs, ElementsAre("sop_e13wu1og"));
  ASSERT_THAT(store().SetSyncEpoch(session(), "17"), IsOk());
  EXPECT_EQ(Push().Body, R"({"protocolVersion":1,"platformFamily":"desktop","streamEpoch":"17",)"
                         R"("operations":[)" +
                             op + "]}");
  // The intent's own JSON escapes what a web page would read as markup.
  EXPECT_THAT(store().PendingSyncIntents(session())->front().Payload,
              HasSubstr(R"("name":"\u003c\u0026\u003e")"));
}

TEST_F(PushTest, LimitsOutsideOneToAHundredMeanAHundred) {
  for (int i = 0; i < 150; ++i) ASSERT_THAT(store().AddFavorite(tu::St(i), {}), IsOk());
  // Each preparation leaves its operations stored, so the 150 changes serve all the limits in
  // turn. 0, -1, 101 and 1000 must act exactly like 100.
  for (int limit : {0, -1, 101, 100, 1000}) {
    PushBatch b = Push(limit);
    EXPECT_THAT(b.OperationIDs, SizeIs(100)) << limit;
    EXPECT_THAT(contracts::accountsync::ValidatePush(b.Body), IsOk());
  }
  EXPECT_THAT(Push(1).OperationIDs, SizeIs(1));
  EXPECT_THAT(Push(7).OperationIDs, SizeIs(7));
  // The limit caps what a batch carries, not how many changes receive an operation: all 150 have
  // one, though no batch held more than 100.
  EXPECT_THAT(tu::Rows(store(), "SELECT count(*) FROM sync_op"), ElementsAre("150|"));
}

// Saved tracks of about 15 kB of body each: a batch stops before the
// operation that would take it past 262,144 bytes.
TEST_F(PushTest, ABatchStaysWithinTheLargestBody) {
  // A link has 22 + 2000 = 2022 bytes, just under the 2048 that trackFromData accepts. Four of
  // them give about 8.1 kB, and the 1,099 markup characters add about 6.6 kB at six bytes per
  // escape.
  const std::string link = "https://music.example/" + std::string(2000, 'a');
  for (int i = 0; i < 30; ++i) {
    // The title is 299 characters plus one digit, exactly the 300 allowed; a two-digit suffix
    // would be too long, hence the remainder by ten.
    SavedTrack t{.Artist = std::string(300, '<'),
                 .Title = std::string(299, '&') + std::to_string(i % 10),
                 .Album = std::string(300, '>'),
                 .StationName = std::string(200, '<'),
                 .StoreLinks = {{"apple-music", link},
                                {"itunes-store", link},
                                {"apple-music", link},
                                {"itunes-store", link}}};
    ASSERT_THAT(store().AddSavedTrackWithIntent(session(), t), IsOk());
  }
  size_t sent = 0;
  std::vector<size_t> sizes;
  // Ends only because each round reports its operations as applied, which removes them. The next
  // preparation then starts with the ones left over.
  for (;;) {
    PushBatch b = Push();
    if (b.Body.empty()) break;
    EXPECT_LE(b.Body.size(), contracts::accountsync::kMaxPushBytes);
    EXPECT_THAT(contracts::accountsync::ValidatePush(b.Body), IsOk());
    sizes.push_back(b.OperationIDs.size());
    // The next operation would not have fitted.
    std::vector<std::string> ops = tu::Ops(store());
    if (ops.size() > b.OperationIDs.size()) {
      const std::string& next = ops[b.OperationIDs.size()];
      // Skips the first two fields of the row, up to the second bar, and takes the rest as the
      // operation's text. The extra 1 in the check below is the comma that would join it to the
      // batch.
      const std::string body = next.substr(next.find('|', next.find('|') + 1) + 1);
      EXPECT_GT(b.Body.size() + body.size() + 1, contracts::accountsync::kMaxPushBytes);
    }
    for (const std::string& id : b.OperationIDs) {
      ASSERT_THAT(store().ApplyPushResult(session(), tu::KindResult(id, "applied")),
                  IsOkAndHolds(Outcome::kApplied));
    }
    sent += b.OperationIDs.size();
  }
  EXPECT_EQ(sent, 30u);
  // At about 15 kB each, roughly 17 operations fit in one body, so 30 cannot travel together.
  EXPECT_GE(sizes.size(), 2u);
}

TEST_F(PushTest, AnOperationTheContractRefusesIsQuarantined) {
  const std::string st1 = tu::St(1), st2 = tu::St(2);
  // The first station is confirmed at version 2, so the queued move concerns a favourite the
  // server already has.
  ASSERT_THAT(store().ApplyFavoritePage(session(), {{st1, 2, "V", "", false}}, "c"), IsOk());
  ASSERT_THAT(store().AddFavorite(st2, {}), IsOk());
  // A move naming itself as its neighbour decodes but the service refuses it.
  Queue("fav:" + st1, "favorite.move",
        R"({"after":"fav:)" + st1 + R"(","before":"","localKey":"V"})");
  // One refused operation must not fail the preparation or hold up the others: the second
  // station's change still goes out alone.
  PushBatch b = Push();
  ASSERT_THAT(b.OperationIDs, SizeIs(1));
  EXPECT_THAT(b.Body, HasSubstr(R"("key":"fav:)" + st2));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto entries, store().SyncRecoveries(session()));
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].Reason, "invalid_operation");
  EXPECT_EQ(entries[0].Kind, "favorite.move");
  EXPECT_THAT(tu::Rows(store(), "SELECT record_id FROM sync_op"), ElementsAre("fav:" + st2 + "|"));
}

// Four ways to be unusable: an array where an object belongs, an unknown favourite kind, a
// preference payload with only an unrelated member, and a prefix that no record kind has. All end
// under the same reason.
TEST_F(PushTest, UndecodableIntentsGoToRecovery) {
  const std::string st = tu::St(1);
  Queue("fav:" + st, "favorite.add", "[]");
  Queue("fav:" + tu::St(2), "favorite.shuffle", "{}");
  Queue("pref:compactList", "pref.set", R"({"other":1})");
  Queue("zzz:1", "pref.set", "{}");
  // With nothing left to send the body is empty, not an envelope around an empty list.
  EXPECT_TRUE(Push().Body.empty());
  std::vector<std::string> got;
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto entries, store().SyncRecoveries(session()));
  for (const RecoveryEntry& e : entries) {
    got.push_back(e.RecordID + " " + e.Reason);
  }
  // ElementsAre also checks the order. SyncRecoveries sorts by id, so the entries appear in the
  // order the changes were set aside.
  EXPECT_THAT(got,
              ElementsAre("fav:" + st + " invalid_intent", "fav:" + tu::St(2) + " invalid_intent",
                          "pref:compactList invalid_intent", "zzz:1 invalid_intent"));
  EXPECT_THAT(store().PendingSyncIntents(session()), IsOkAndHolds(IsEmpty()));
}

TEST_F(PushTest, AFailingIDSourceRollsThePreparationBack) {
  ASSERT_THAT(store().AddFavorite(tu::St(1), {}), IsOk());
  ASSERT_THAT(store().AddFavorite(tu::St(2), {}), IsOk());
  int calls = 0;
  // The first id is granted and the second refused, so the preparation stops halfway and there may
  // be work to undo. The dumps before and after must match.
  OperationIDFunc failing = [&]() -> base::Result<std::string> {
    if (++calls == 2) return base::Error::New("ids: exhausted");
    return std::string("sop_e13wu1og");
  };
  const std::string before = tu::LogicalDump(store().Path());
  EXPECT_FALSE(store().PreparePush(session(), failing, 100));
  EXPECT_EQ(tu::LogicalDump(store().Path()), before);
}

TEST_F(PushTest, AClosedPodcastGateHoldsPodcastRecordsBack) {
  const std::string follow =
      R"({"feedURL":"https://feeds.example/a.xml","subscribedAt":"2025-03-01T10:00:00Z",)"
      R"("title":"Show"})";
  // Queued before the favourite, so it is the older change. If held records counted towards the
  // limit, Push(1) below would come back without the favourite.
  Queue("pfol:" + std::string(kShow), "pod.follow", follow);
  ASSERT_THAT(store().AddFavorite(tu::St(1), {}), IsOk());
  EXPECT_FALSE(store().PodcastSyncOpen());

  PushBatch b = Push(1);
  ASSERT_THAT(b.OperationIDs, SizeIs(1));
  EXPECT_THAT(b.Body, HasSubstr(R"("kind":"favorite")"));
  // The held change has not been given an operation yet; it is still just a pending intent.
  EXPECT_THAT(tu::Rows(store(), "SELECT count(*) FROM sync_op"), ElementsAre("1|"));

  // The return value tells whether the gate moved, so opening it a second time gives false.
  EXPECT_TRUE(store().SetPodcastSync(true));
  EXPECT_FALSE(store().SetPodcastSync(true));
  b = Push();
  ASSERT_THAT(b.OperationIDs, SizeIs(2));
  // The key is sent without its pfol: prefix, and the payload is the queued text unchanged.
  EXPECT_THAT(b.Body, HasSubstr(R"("type":"create","namespace":"shared",)"
                                R"("kind":"podcastSubscription","key":")" +
                                std::string(kShow) + R"(","payload":)" + follow + "}"));

  // An operation assigned while open is neither sent nor counted once the
  // gate closes; it stays stored.
  EXPECT_TRUE(store().SetPodcastSync(false));
  b = Push(1);
  ASSERT_THAT(b.OperationIDs, SizeIs(1));
  EXPECT_THAT(b.Body, HasSubstr(R"("kind":"favorite")"));
  EXPECT_THAT(tu::Rows(store(), "SELECT count(*) FROM sync_op"), ElementsAre("2|"));
}

}  // namespace
}  // namespace sonavel::library
