// The continue-listening record: what of the shell's list may be sent, the
// one operation that merges the queued lists with the server's, the
// confirmed list read back, the sent entries, and the observer's events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "library/ledger_internal.h"
#include "library/ledger_testutil.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;
using ::testing::StartsWith;
namespace tu = testutil;
namespace as = contracts::accountsync;

constexpr std::string_view kShow = "8c1e9b6e-3d2f-4a5b-9c7d-1e2f3a4b5c6d";
const std::string kEpisode(64, 'e');

// Two digits per minute keep the text order equal to the time order: At(5) is
// 2025-03-01T10:05:00Z. Minutes must stay within 0 to 59.
std::string At(int minute) { return fmt::format("2025-03-01T10:{:02}:00Z", minute); }

// Sets kind, id and played time and leaves the rest empty, which is exactly what syncableContinue
// keeps of a station.
as::ContinueEntry StationAt(std::string_view id, int minute) {
  return {"station", std::string(id), At(minute)};
}

// A complete episode that passes the filter unchanged; cases break one field at a time. The
// title's angle brackets would expose a patch that writes text differently from continueJSON.
as::ContinueEntry EpisodeAt(int minute) {
  as::ContinueEntry e{"episode", kEpisode, At(minute)};
  e.ShowKey = std::string(kShow);
  e.FeedURL = "https://feeds.example/show.xml";
  e.Title = "Episode <1>";
  e.PositionMs = "1000";
  e.PositionAt = At(minute);
  return e;
}

// Each case sends one entry through syncableContinue alone, so a result can be traced to a single
// altered field.
TEST(SyncableContinueTest, Table) {
  const std::string st = tu::St(1), cs = tu::Cs(1);
  // Title and artwork are valid here, so their absence from the result comes from the rule for
  // stations, not from a failed check.
  as::ContinueEntry richStation = StationAt(st, 1);
  richStation.Title = "Radio";
  richStation.ArtworkURL = "https://art.example/a.png";
  as::ContinueEntry plainArt = EpisodeAt(1);
  plainArt.ArtworkURL = "http://art.example/a.png";
  as::ContinueEntry goodArt = EpisodeAt(1);
  goodArt.ArtworkURL = "https://art.example/a.png";
  as::ContinueEntry noFeed = EpisodeAt(1);
  noFeed.FeedURL.clear();
  as::ContinueEntry secretFeed = EpisodeAt(1);
  secretFeed.FeedURL = "https://feeds.example/show.xml?token=abc";
  as::ContinueEntry halfPosition = EpisodeAt(1);
  halfPosition.PositionAt.clear();
  // A space in place of the T, and neither seconds nor zone.
  as::ContinueEntry badTime = StationAt(st, 1);
  badTime.PlayedAt = "2025-03-01 10:01";

  as::ContinueEntry strippedStation = StationAt(st, 1);
  as::ContinueEntry noArt = plainArt;
  noArt.ArtworkURL.clear();
  struct Case {
    std::string name;
    as::ContinueEntry in;
    // No value means the entry must be dropped; otherwise the result must equal this entry in
    // every field.
    std::optional<as::ContinueEntry> out;
  };
  const std::vector<Case> cases = {
      {"catalog station keeps kind, id and playedAt", richStation, strippedStation},
      {"custom station", StationAt(cs, 1), StationAt(cs, 1)},
      {"LAN item", StationAt("lan:srv/track/1", 1), std::nullopt},
      {"local file", StationAt("local:0123", 1), std::nullopt},
      {"episode with https artwork", goodArt, goodArt},
      {"episode with http artwork", plainArt, noArt},
      {"episode without feed", noFeed, std::nullopt},
      {"episode whose feed holds a token", secretFeed, std::nullopt},
      {"position without its time", halfPosition, std::nullopt},
      {"played time of another form", badTime, std::nullopt},
      {"another kind", {"track", st, At(1)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<as::ContinueEntry> got = syncableContinue({c.in});
    if (c.out) {
      EXPECT_THAT(got, ElementsAre(*c.out));
    } else {
      EXPECT_THAT(got, IsEmpty());
    }
  }
}

// Each test gets its own account partition in a fresh directory, with the account's session
// already attached to the store.
class ContinueTest : public ::testing::Test {
 protected:
  void SetUp() override { a_ = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_); }
  Store& store() { return *a_.store; }
  const SyncSession& session() { return a_.session; }
  // Lists the queue in order as record ID and kind, for example "cont:current continue.set".
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& i :
         store().PendingSyncIntents(session()).value_or(std::vector<PendingSyncIntent>{})) {
      out.push_back(i.RecordID + " " + i.Kind);
    }
    return out;
  }
  // The one prepared operation: "type|body".
  std::vector<std::string> Prepared() {
    // PreparePush also changes the queue: it assigns operations and drops intents that have
    // nothing to send, so calling this helper is a step of the test and not just a look at the
    // state.
    auto b = store().PreparePush(session(), ops_, 100);
    EXPECT_THAT(b, IsOk());
    std::vector<std::string> out;
    // Cuts the operation ID and its bar from the front, so expectations can start with the type,
    // as in "create|".
    for (const std::string& op : tu::Ops(store())) out.push_back(op.substr(op.find('|') + 1));
    return out;
  }
  // Plays the server's part by applying a page with the list. The version given here is the
  // baseVersion that a later patch must name.
  void Confirm(int64_t version, const as::ContinueList& list) {
    SyncRecord r{"shared", "continueList", "current", version, false, continueJSON(list)};
    ASSERT_THAT(store().ApplyPage(session(), {.Records = {r}, .Cursor = "c"}), IsOk());
  }
  // Needs exactly one prepared operation, so call Prepared first. EXPECT_THAT is used because the
  // ASSERT macros cannot return from a function with a result.
  std::string OpID() {
    auto ops = tu::Ops(store());
    EXPECT_THAT(ops, SizeIs(1));
    return ops.empty() ? "" : ops[0].substr(0, ops[0].find('|'));
  }

  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  // Declared after the clock and the directory, so the store is destroyed before either of them.
  tu::Account a_;
  OperationIDFunc ops_ = tu::CountingOps();
};

TEST_F(ContinueTest, QueueingNeedsASessionAndSomethingToSend) {
  store().DetachSyncSession();
  EXPECT_FALSE(store().ContinueSyncing());
  // Succeeds but stores nothing; the empty queue after the attach below proves that the list was
  // not held back for the new session.
  ASSERT_THAT(store().QueueContinue({"", {StationAt(tu::St(1), 1)}}), IsOk());
  store().AttachSyncSession(session());
  EXPECT_TRUE(store().ContinueSyncing());
  EXPECT_THAT(Kinds(), IsEmpty());
  ASSERT_THAT(store().QueueContinue({"", {StationAt("lan:x", 1)}}), IsOk());
  EXPECT_THAT(Kinds(), IsEmpty());
  // The same unsendable entry as before, now with a clearing time: the entry is filtered out and
  // the time alone is worth an intent.
  ASSERT_THAT(store().QueueContinue({At(0), {StationAt("lan:x", 1)}}), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto intents, store().PendingSyncIntents(session()));
  ASSERT_THAT(intents, SizeIs(1));
  EXPECT_EQ(intents[0].Payload, R"({"clearedAt":")" + At(0) + R"(","entries":[]})");
}

// Six stations played at minutes 1 to 6 arrive in two lists. The merge keeps the five newest, 6
// down to 2, and the station of minute 1 falls out.
TEST_F(ContinueTest, TwoQueuedListsBecomeOneCreateOfTheNewestFive) {
  std::vector<as::ContinueEntry> first, second, newest;
  for (int m = 1; m <= 3; ++m) first.push_back(StationAt(tu::St(m), m));
  for (int m = 4; m <= 6; ++m) second.push_back(StationAt(tu::St(m), m));
  ASSERT_THAT(store().QueueContinue({"", first}), IsOk());
  ASSERT_THAT(store().QueueContinue({"", second}), IsOk());
  // Built newest first, the order the merge produces; the comparison is on text, so another order
  // would fail.
  for (int m = 6; m >= 2; --m) newest.push_back(StationAt(tu::St(m), m));
  const std::string payload = continueJSON({"", newest});
  std::vector<std::string> ops = Prepared();
  ASSERT_THAT(ops, SizeIs(1));
  EXPECT_THAT(ops[0], StartsWith("create|"));
  // The last brace closes the operation around the payload.
  EXPECT_THAT(ops[0], EndsWith(R"("payload":)" + payload + "}"));

  // The applied answer hands the sent entries to the shell, once.
  std::vector<ContinueEvent> heard;
  // Set after the queueing and the push preparation, so the one event recorded below comes from
  // the answer.
  store().SetContinueObserver([&](ContinueEvent e) { heard.push_back(e); });
  // The answer carries the server's current record, which is what ConfirmedContinue returns
  // afterwards.
  SyncRecord current{"shared", "continueList", "current", 1, false, payload};
  EXPECT_THAT(store().ApplyPushResult(session(), tu::KindResult(OpID(), "applied", current)),
              IsOkAndHolds(Outcome::kApplied));
  EXPECT_THAT(heard, ElementsAre(ContinuePushAnswered));
  // All six entries come back in the order they were queued, including the one that the merge left
  // out of the payload.
  std::vector<as::ContinueEntry> sent = first;
  sent.insert(sent.end(), second.begin(), second.end());
  EXPECT_EQ(store().TakeContinueSent(), sent);
  EXPECT_THAT(store().TakeContinueSent(), IsEmpty());
  EXPECT_THAT(store().ConfirmedContinue(), Optional(as::ContinueList{"", newest}));
  // The observer holds a reference to heard, which is gone before the fixture's store, so it is
  // removed first.
  store().SetContinueObserver(nullptr);
}

TEST_F(ContinueTest, PatchesAgainstTheConfirmedList) {
  // Entries at minutes 5 and 4 and no clearing time; the steps below are measured against this
  // list at version 2.
  const as::ContinueList confirmed{"", {EpisodeAt(5), StationAt(tu::St(1), 4)}};
  Confirm(2, confirmed);

  // The same list again: its intent is dropped, nothing is sent.
  ASSERT_THAT(store().QueueContinue(confirmed), IsOk());
  EXPECT_THAT(Prepared(), IsEmpty());
  EXPECT_THAT(Kinds(), IsEmpty());
  // An intent dropped for having nothing new leaves no recovery entry behind.
  EXPECT_THAT(store().SyncRecoveries(session()), IsOkAndHolds(IsEmpty()));

  // Only the clearing time moves.
  ASSERT_THAT(store().QueueContinue({At(1), {}}), IsOk());
  // Minute 1 is earlier than both entries, at 4 and 5, so clearing removes neither and the mask
  // names clearedAt alone.
  EXPECT_THAT(Prepared(),
              ElementsAre(EndsWith(R"("baseVersion":"2","payload":{"fieldMask":["clearedAt"],)"
                                   R"("values":{"clearedAt":")" +
                                   At(1) + R"("}}})")));
  // This answer brings no current record, so the confirmed list stays at version 2 without a
  // clearing time. The next patch is therefore built on version 2 again.
  ASSERT_THAT(store().ApplyPushResult(session(), tu::KindResult(OpID(), "applied")), IsOk());

  // A newer entry: the entries change, the clearing time does not.
  ASSERT_THAT(store().QueueContinue({"", {StationAt(tu::St(2), 6)}}), IsOk());
  // The confirmed entries stay in the patch behind the new one, because a patch sends the whole
  // merged entry list.
  const as::ContinueList next{"", {StationAt(tu::St(2), 6), EpisodeAt(5), StationAt(tu::St(1), 4)}};
  const std::string entries = continueJSON(next);
  // Cutting the leading {"entries": leaves the array and one closing brace. That brace closes
  // values; the two added here close the payload and the operation.
  EXPECT_THAT(Prepared(),
              ElementsAre(EndsWith(R"("baseVersion":"2","payload":{"fieldMask":["entries"],)"
                                   R"("values":{"entries":)" +
                                   entries.substr(std::string(R"({"entries":)").size()) + "}}")));
}

TEST_F(ContinueTest, AWaitingCustomStationHoldsTheWholeList) {
  CustomSave saved = store().SaveCustomStationWithIntent(
      session(), {.Name = "Mine", .InputURL = "https://radio.example/live"});
  ASSERT_FALSE(saved.Err);
  const std::string cs = saved.Station.ID, st = tu::St(1);
  ASSERT_THAT(store().QueueContinue({"", {StationAt(cs, 3), StationAt(st, 2)}}), IsOk());
  // The single operation is the station's own create. The list waits, and both intents are still
  // queued below.
  std::vector<std::string> ops = Prepared();
  ASSERT_THAT(ops, SizeIs(1));
  EXPECT_THAT(ops[0], StartsWith("create|"));
  EXPECT_THAT(Kinds(), ElementsAre("cs:" + cs + " station.save", "cont:current continue.set"));

  // The station never reaches the server: its entry is left out.
  ASSERT_THAT(store().QuarantineOperation(session(), OpID(), "invalid_operation"), IsOk());
  // With the save quarantined nothing is pending and no confirmed record exists, so knownStations
  // skips the custom station and the catalog station goes alone.
  EXPECT_THAT(Prepared(), ElementsAre(EndsWith(R"("payload":)" +
                                               continueJSON({"", {StationAt(st, 2)}}) + "}")));
}

TEST_F(ContinueTest, ConfirmedListsMustBeValid) {
  EXPECT_EQ(store().ConfirmedContinue(), std::nullopt);
  std::vector<as::ContinueEntry> six;
  for (int m = 6; m >= 1; --m) six.push_back(StationAt(tu::St(m), m));
  // Five entries are accepted and six refused. A list without entries is refused too, while member
  // names in another letter case are still read.
  const std::vector<std::pair<std::string, bool>> cases = {
      {continueJSON({"", std::vector<as::ContinueEntry>(six.begin(), six.begin() + 5)}), true},
      {continueJSON({"", six}), false},
      {R"({"clearedAt":")" + At(0) + R"("})", false},
      {R"({"Entries":[],"CLEAREDAT":")" + At(0) + R"("})", true},
  };
  // Rises with each case, so every record is newer than the one it replaces and upsertRecord
  // reports a change.
  int64_t version = 1;
  for (const auto& [data, usable] : cases) {
    SCOPED_TRACE(data);
    SyncRecord r{"shared", "continueList", "current", version++, false, data};
    // Written directly in a transaction instead of through ApplyPage, so the check under test is
    // the one ConfirmedContinue makes when reading.
    ASSERT_THAT(tu::InTx(store(), [&](Tx& tx) { return upsertRecord(tx, session(), r); }),
                IsOkAndHolds(true));
    EXPECT_EQ(store().ConfirmedContinue().has_value(), usable);
  }
  // The last stored record was usable, so the empty result now comes from the missing session
  // alone.
  store().DetachSyncSession();
  EXPECT_EQ(store().ConfirmedContinue(), std::nullopt);
}

// The engine's answers: three conflicts are tried again, the fourth drops
// the list; the observer hears every answer after its commit and may call
// back into the store.
TEST_F(ContinueTest, ConflictsRetryThreeTimesAndEveryAnswerIsTold) {
  std::vector<ContinueEvent> heard;
  std::vector<int64_t> inFlight;
  // Each call back into the store would block if the observer ran with the store's mutex held. An
  // in-flight count of 0 shows that the answer was already committed; -1 would mark a failed
  // status read.
  store().SetContinueObserver([&](ContinueEvent e) {
    heard.push_back(e);
    auto status = store().SyncStatus(session());
    inFlight.push_back(status ? status->InFlight : -1);
    (void)store().ConfirmedContinue();
    (void)store().TakeContinueSent();
  });
  ASSERT_THAT(store().QueueContinue({"", {StationAt(tu::St(1), 1)}}), IsOk());
  // A retry puts the intent back in the queue, so each round prepares a new operation before it is
  // answered. The fourth conflict returns kDropped and leaves the queue empty.
  for (Outcome want : {Outcome::kRetry, Outcome::kRetry, Outcome::kRetry, Outcome::kDropped}) {
    ASSERT_THAT(Prepared(), SizeIs(1));
    EXPECT_THAT(store().ApplyPushResult(session(), tu::KindResult(OpID(), "conflict")),
                IsOkAndHolds(want));
  }
  EXPECT_THAT(Kinds(), IsEmpty());
  // A list queued after the drop starts afresh and can be applied normally.
  ASSERT_THAT(store().QueueContinue({"", {StationAt(tu::St(2), 2)}}), IsOk());
  ASSERT_THAT(Prepared(), SizeIs(1));
  EXPECT_THAT(store().ApplyPushResult(session(), tu::KindResult(OpID(), "applied")),
              IsOkAndHolds(Outcome::kApplied));
  // Four conflicts and one applied answer make five events; the dropped list is reported like the
  // others.
  EXPECT_THAT(heard, ElementsAre(ContinuePushAnswered, ContinuePushAnswered, ContinuePushAnswered,
                                 ContinuePushAnswered, ContinuePushAnswered));
  EXPECT_THAT(inFlight, ElementsAre(0, 0, 0, 0, 0));
  store().SetContinueObserver(nullptr);
}

// The shell queues its list again whenever the route changes, from inside
// the observer.
TEST_F(ContinueTest, AnObserverQueuesOnARouteChange) {
  // Detaching before the observer is set leaves the attach as the one route change it hears.
  store().DetachSyncSession();
  store().SetContinueObserver([&](ContinueEvent e) {
    if (e == ContinueRouteChanged) {
      // This works because the new route is in place and the mutexes are released before the call.
      // With no route yet, QueueContinue would succeed without queueing, and the check on the
      // queue below would fail.
      EXPECT_THAT(store().QueueContinue({"", {StationAt(tu::St(1), 1)}}), IsOk());
    }
  });
  store().AttachSyncSession(session());
  EXPECT_THAT(Kinds(), ElementsAre("cont:current continue.set"));
  store().SetContinueObserver(nullptr);
}

}  // namespace
}  // namespace sonavel::library
