// Pulled pages and snapshots: storing, projecting, the cursor, stream
// epochs and the continue observer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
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
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace tu = testutil;

// An empty data string makes the record a tombstone, because the deleted flag is data.empty():
// Pref("panelView", 4, "") is a deletion at version 4. The flag is read before data is moved, as
// braced initializers run from left to right.
SyncRecord Pref(std::string_view key, int64_t version, std::string data) {
  return {"platform/desktop", "preference",   std::string(key), version,
          data.empty(),       std::move(data)};
}
// The same tombstone rule as Pref, but in the "shared" namespace.
SyncRecord Station(std::string_view id, int64_t version, std::string data) {
  return {"shared", "customStation", std::string(id), version, data.empty(), std::move(data)};
}
// The version orders the record while g is the counter inside its data, written as a decimal
// string. Keeping them apart lets a test give a newer version a smaller generation.
SyncRecord Generation(int64_t version, int64_t g) {
  return {"shared",     "statsGeneration",
          "generation", version,
          false,        R"({"generation":")" + std::to_string(g) + R"("})"};
}

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override { a_ = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_); }
  Store& store() { return *a_.store; }
  const SyncSession& session() { return a_.session; }
  // Lists the kinds of the intents still queued, in the order the store returns them. If the query
  // fails, the test is marked failed and the list comes back empty.
  std::vector<std::string> Kinds() {
    auto intents = store().PendingSyncIntents(session());
    EXPECT_THAT(intents, IsOk());
    std::vector<std::string> out;
    for (const auto& i : intents.value_or(std::vector<PendingSyncIntent>{})) out.push_back(i.Kind);
    return out;
  }

  // The clock and the directory are declared before the account that is opened with them, so they
  // are destroyed after it.
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  tu::Account a_;
  OperationIDFunc ops_ = tu::CountingOps();
};

TEST_F(PullTest, APageProjectsNewerRecordsAndASnapshotProjectsAll) {
  ASSERT_THAT(
      store().ApplyPage(session(), {{}, {Pref("compactList", 3, R"({"value":true})")}, "c1"}),
      IsOkAndHolds(Field(&RemoteChanges::Preferences, true)));
  // The JSON boolean is kept as the setting text "true".
  EXPECT_EQ(store().Setting("compactList"), "true");
  // Changed locally without a session, then the same version again.
  a_.store->DetachSyncSession();
  ASSERT_THAT(store().SetSetting("compactList", "false"), IsOk());
  // The pulled version 3 equals the one already confirmed, so it is not newer: no change is
  // reported and the local "false" stays.
  ASSERT_THAT(
      store().ApplyPage(session(), {{}, {Pref("compactList", 3, R"({"value":true})")}, "c2"}),
      IsOkAndHolds(Field(&RemoteChanges::Preferences, false)));
  EXPECT_EQ(store().Setting("compactList"), "false");
  // A snapshot projects the record even at an equal version, which is where it differs from the
  // page above.
  ASSERT_THAT(
      store().ApplySnapshot(session(), {.StreamEpoch = "1",
                                        .Records = {Pref("compactList", 3, R"({"value":true})")}}),
      IsOkAndHolds(Field(&RemoteChanges::Preferences, true)));
  EXPECT_EQ(store().Setting("compactList"), "true");
}

TEST_F(PullTest, ThePageReportsTheLargestStatisticsGeneration) {
  // Version 5 carries 42 and version 6 carries 7, so the expected 42 is the maximum over the page
  // and not the value of the newest or last record.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      RemoteChanges ch,
      store().ApplyPage(session(), {{}, {Generation(5, 42), Generation(6, 7)}, "c"}));
  EXPECT_EQ(ch.StatsGeneration, 42);
  // A page without a generation record reports 0; the 42 of the earlier page is not carried over.
  SONAVEL_ASSERT_OK_AND_ASSIGN(ch, store().ApplyPage(session(), {{}, {}, "c2"}));
  EXPECT_EQ(ch.StatsGeneration, 0);
}

TEST_F(PullTest, ABadRecordRollsThePageBackCursorIncluded) {
  ASSERT_THAT(store().ApplyPage(session(), {{}, {}, "before"}), IsOk());
  // The dump is taken after the cursor "before" is stored, so comparing against it covers the
  // cursor as well as the records.
  const std::string dump = tu::LogicalDump(store().Path());
  // The favorite and the preference are valid and stand ahead of the station, whose empty name is
  // refused. If the earlier writes outlived the failure, they would show up in the dump.
  PageData page{{{tu::St(1), 1, "V", "", false}},
                {Pref("compactList", 1, R"({"value":true})"),
                 Station(tu::Cs(1), 2, R"({"name":"","inputURL":"https://a.example/"})")},
                "after"};
  EXPECT_THAT(store().ApplyPage(session(), page), ErrorIs(ErrInvalidRecord));
  EXPECT_EQ(tu::LogicalDump(store().Path()), dump);
  EXPECT_THAT(store().SyncCursor(session()), IsOkAndHolds("before"));
  // A record of an unknown kind is skipped, not refused.
  page.Records[1] = {"shared", "playlist", "p", 1, false, "{}"};
  // With the station replaced, the same favorite and preference are stored and the cursor moves
  // on, so the station alone caused the refusal.
  ASSERT_THAT(store().ApplyPage(session(), page), IsOk());
  EXPECT_THAT(store().SyncCursor(session()), IsOkAndHolds("after"));
  EXPECT_EQ(store().Setting("compactList"), "true");
}

TEST_F(PullTest, QueuedChangesWinOverPulledRecords) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(SavedTrack t,
                               store().AddSavedTrackWithIntent(session(), {.Title = "Mine"}));
  // The track is gone locally, but its queued intents remain, and they are what the pulled record
  // below meets.
  ASSERT_THAT(store().RemoveSavedTrackWithIntent(session(), t.ID), IsOk());
  SyncRecord pulled{"shared", "savedTrack",
                    t.ID,     4,
                    false,    R"({"title":"Server","addedAt":"2025-03-01T10:00:00Z"})"};
  // The server still has the track at version 4 and not deleted. Projecting it would bring back a
  // track the user has just removed, so no track change is reported.
  SONAVEL_ASSERT_OK_AND_ASSIGN(RemoteChanges ch, store().ApplyPage(session(), {{}, {pulled}, "c"}));
  EXPECT_FALSE(ch.Tracks);
  EXPECT_THAT(store().SavedTracks(), IsEmpty());
  // The server's state is recorded as confirmed even though it is not projected. Rows ends each
  // column with a bar, hence "savedTrack|4|".
  EXPECT_THAT(tu::Rows(store(), "SELECT kind, version FROM sync_confirmed_record"),
              ElementsAre("savedTrack|4|"));
}

TEST_F(PullTest, StationsPreferencesAndTracksAreProjected) {
  const std::string cs = tu::Cs(1);
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      RemoteChanges ch,
      store().ApplyPage(session(),
                        {{},
                         {Station(cs, 1, R"({"name":" A ","inputURL":"https://a.example/s"})"),
                          {"shared", "savedTrack", "trk_e13wu1og", 2, false,
                           R"({"title":"T","addedAt":"2025-03-01T10:00:00.5+01:00","artist":"X"})"},
                          Pref("panelView", 3, R"({"value":"list"})")},
                         "c1"}));
  // The two strings after the ID are the address before and after the pull. The last two flags
  // tell a removal and a new station apart: here there was no earlier address and the station is
  // new.
  EXPECT_THAT(ch.Stations, ElementsAre(StationChange{cs, "", "https://a.example/s", false, true}));
  EXPECT_TRUE(ch.Tracks);
  ASSERT_THAT(store().CustomStations(), SizeIs(1));
  // The pulled name " A " is stored without its surrounding spaces.
  EXPECT_EQ(store().CustomStations()[0].Name, "A");
  ASSERT_THAT(store().SavedTracks(), SizeIs(1));
  // The data has no album member, which reads back as an empty string.
  EXPECT_EQ(store().SavedTracks()[0].Album, "");
  // 10:00:00.5 at +01:00 comes back as 09:00:00Z: converted to UTC, with the half second gone.
  EXPECT_EQ(tstr(store().SavedTracks()[0].AddedAt), "2025-03-01T09:00:00Z");
  EXPECT_EQ(store().Setting("panelView"), "list");

  // The override is set here so that the tombstone further down has one to remove.
  ASSERT_THAT(store().SetOverride({.StationID = cs, .CustomName = "Over"}), IsOk());
  a_.store->DetachSyncSession();
  // The save is made with no session attached, and it gives the station an endpoint and a
  // verification time for the next two pulls to keep or clear.
  ASSERT_THAT(store().SaveCustomStation({.ID = cs,
                                         .Name = "A",
                                         .InputURL = "https://a.example/s",
                                         .VerifiedAt = tu::StartTime(),
                                         .Endpoint = CustomEndpoint{"https://a.example/r"}}),
              IsOk());
  // Same address: the resolved endpoint stays; another: it is cleared.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      ch, store().ApplyPage(
              session(),
              {{}, {Station(cs, 2, R"({"name":"B","inputURL":"https://a.example/s"})")}, "c2"}));
  EXPECT_THAT(ch.Stations, ElementsAre(StationChange{cs, "https://a.example/s",
                                                     "https://a.example/s", false, false}));
  EXPECT_TRUE(store().CustomStations()[0].Endpoint);
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      ch, store().ApplyPage(
              session(),
              {{}, {Station(cs, 3, R"({"name":"B","inputURL":"https://b.example/s"})")}, "c3"}));
  EXPECT_THAT(ch.Stations, ElementsAre(StationChange{cs, "https://a.example/s",
                                                     "https://b.example/s", false, false}));
  EXPECT_FALSE(store().CustomStations()[0].Endpoint);
  // The verification time belongs to the old address, so it is cleared together with the endpoint.
  EXPECT_TRUE(IsZero(store().CustomStations()[0].VerifiedAt));
  // The revision matches the four writes to this station so far: the first pull, the local save,
  // and the pulls of versions 2 and 3.
  EXPECT_EQ(store().CustomStations()[0].Revision, 4);

  // Tombstones: the station and its override go; the setting too.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      ch, store().ApplyPage(session(), {{},
                                        {Station(cs, 4, ""),
                                         Station(tu::Cs(2), 1, ""),
                                         Pref("panelView", 4, ""),
                                         {"shared", "savedTrack", "trk_e13wu1og", 5, true, ""}},
                                        "c4"}));
  // The page also carries a tombstone for a second station that was not stored here; it adds no
  // entry to the changes.
  EXPECT_THAT(ch.Stations, ElementsAre(StationChange{cs, "https://b.example/s", "", true, false}));
  EXPECT_TRUE(ch.Preferences);
  EXPECT_TRUE(ch.Tracks);
  EXPECT_THAT(store().CustomStations(), IsEmpty());
  EXPECT_FALSE(store().Override(cs));
  EXPECT_EQ(store().Setting("panelView"), std::nullopt);
  EXPECT_THAT(store().SavedTracks(), IsEmpty());
}

TEST_F(PullTest, ASnapshotOfAnotherEpochSetsTheWholeQueueAside) {
  const std::string st1 = tu::St(1), st2 = tu::St(2);
  // This first snapshot fixes the stream epoch at "5", which the later ones are compared with.
  ASSERT_THAT(
      store().ApplySnapshot(
          session(), {.StreamEpoch = "5", .Cursor = "c1", .Favorites = {{st1, 1, "V", "", false}}}),
      IsOk());
  ASSERT_THAT(store().RenameFavorite(st1, "Mine"), IsOk());
  ASSERT_THAT(store().AddFavorite(st2, {}), IsOk());
  ASSERT_THAT(store().SetSetting("compactList", "true"), IsOk());
  // The limit of 2 bounds the returned batch, not the assignment: each of the three queued records
  // gets its stored operation, and two of them are handed out.
  SONAVEL_ASSERT_OK_AND_ASSIGN(PushBatch b, store().PreparePush(session(), ops_, 2));
  ASSERT_THAT(b.OperationIDs, SizeIs(2));
  ASSERT_THAT(store().AddFavorite(tu::St(3), {}), IsOk());  // unbound behind them

  // The same epoch keeps every queued change.
  ASSERT_THAT(store().ApplySnapshot(session(),
                                    {.StreamEpoch = "5", .Favorites = {{st1, 1, "V", "", false}}}),
              IsOk());
  // Four intents are still queued: one rename, two adds and one setting, whether bound to an
  // operation or not.
  EXPECT_THAT(Kinds(), SizeIs(4));
  EXPECT_EQ(store().FavoriteRecords()[0].CustomName, "Mine");
  // This snapshot names no cursor, so the "c1" of the first one is replaced by an empty cursor.
  EXPECT_THAT(store().SyncCursor(session()), IsOkAndHolds(""));

  ASSERT_THAT(store().ApplySnapshot(session(),
                                    {.StreamEpoch = "6", .Favorites = {{st1, 1, "V", "", false}}}),
              IsOk());
  // A new epoch clears bound and unbound intents alike, and the stored operations with them,
  // including the two already handed out in a batch.
  EXPECT_THAT(Kinds(), IsEmpty());
  EXPECT_THAT(tu::Rows(store(), "SELECT count(*) FROM sync_op"), ElementsAre("0|"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto entries, store().SyncRecoveries(session()));
  std::vector<std::string> got;
  for (const RecoveryEntry& e : entries) got.push_back(e.RecordID + " " + e.Reason);
  // The recovery entries follow the order in which the changes were queued, so the unbound third
  // favorite comes last.
  EXPECT_THAT(got, ElementsAre("fav:" + st1 + " restore", "fav:" + st2 + " restore",
                               "pref:compactList restore", "fav:" + tu::St(3) + " restore"));
  // The favorites concerned show the server's state again; those the server
  // never heard of stay as they are.
  EXPECT_EQ(store().FavoriteRecords()[0].CustomName, "");
  // The first favorite is back to the server's state, while the second and third exist locally
  // without any confirmed state and are kept.
  EXPECT_THAT(store().Favorites(), SizeIs(3));
  EXPECT_THAT(store().SyncEpoch(session()), IsOkAndHolds("6"));
  EXPECT_EQ(store().Setting("compactList"), "true");  // what the snapshot lacks stays
}

TEST_F(PullTest, TheFirstSnapshotKeepsTheQueueAndReprojectsEveryKnownFavorite) {
  const std::string st1 = tu::St(1), st2 = tu::St(2);
  // A page brings favorites and a cursor but no stream epoch, so the snapshot below has no earlier
  // epoch to differ from.
  ASSERT_THAT(store().ApplyFavoritePage(session(),
                                        {{st1, 1, "V", "", false}, {st2, 1, "W", "", false}}, "c1"),
              IsOk());
  ASSERT_THAT(store().SetSetting("compactList", "true"), IsOk());
  ASSERT_THAT(store().ApplySnapshot(session(),
                                    {.StreamEpoch = "9", .Favorites = {{st2, 3, "Z", "B", false}}}),
              IsOk());
  // Compare the previous test: with no epoch known before, taking on "9" does not set the queued
  // setting aside.
  EXPECT_THAT(Kinds(), ElementsAre("pref.set"));
  // A favorite the server no longer names, with nothing queued, is left as
  // it is; the one it names takes the server's state.
  EXPECT_THAT(store().Favorites(), ElementsAre(st1, st2));
  EXPECT_EQ(store().FavoriteRecords()[1].CustomName, "B");
  EXPECT_EQ(store().FavoriteRecords()[1].PositionKey, "Z");
  // The snapshot has an empty cursor, and the row holding the page's "c1" is gone rather than
  // kept.
  EXPECT_THAT(tu::Rows(store(), "SELECT * FROM sync_cursor"), IsEmpty());
}

TEST_F(PullTest, AnInvalidEpochWritesNothing) {
  const std::string dump = tu::LogicalDump(store().Path());
  // In order: empty, zero, leading zeros, twenty digits, one more than the largest signed 64-bit
  // value, and a character that is not a digit.
  for (const char* epoch : {"", "0", "007", "12345678901234567890", "9223372036854775808", "1x"}) {
    // The record itself is well formed, so the refusal comes from the epoch, and the dump would
    // show the setting if it had been written first.
    EXPECT_THAT(store().ApplySnapshot(session(),
                                      {.StreamEpoch = epoch,
                                       .Records = {Pref("compactList", 1, R"({"value":true})")}}),
                ErrorIs(ErrInvalidRecord))
        << epoch;
  }
  EXPECT_EQ(tu::LogicalDump(store().Path()), dump);
}

TEST_F(PullTest, TheContinueObserverHearsCommittedPullsOnly) {
  std::vector<std::string> heard;
  // Each entry joins the event's number with the cursor read from inside the callback, so a call
  // made before the commit would record the previous cursor.
  store().SetContinueObserver([&](ContinueEvent e) {
    // Called after the commit and without the mutex: the store answers.
    heard.push_back(std::to_string(e) + " " + store().SyncCursor(session()).value_or("?"));
  });
  const SyncRecord list{"shared",
                        "continueList",
                        "current",
                        3,
                        false,
                        R"({"entries":[{"kind":"station","id":")" + tu::St(1) +
                            R"(","playedAt":"2025-03-01T10:00:00Z"}]})"};
  // A page that leaves the continue list alone must not reach the observer, so "p1" is missing
  // from the expected calls.
  ASSERT_THAT(
      store().ApplyPage(session(), {{}, {Pref("compactList", 1, R"({"value":true})")}, "p1"}),
      IsOk());
  ASSERT_THAT(store().ApplyPage(session(), {{}, {list}, "p2"}),
              IsOkAndHolds(Field(&RemoteChanges::Continue, true)));
  ASSERT_THAT(store().ApplyPage(session(), {{}, {list}, "p3"}),  // not newer
              IsOkAndHolds(Field(&RemoteChanges::Continue, false)));
  SyncRecord bad = list;
  // Version 4 is newer than the stored 3, so the record is not passed over as old and its
  // malformed clearedAt is what gets the page refused.
  bad.Version = 4;
  bad.Data = R"({"clearedAt":"x","entries":[]})";
  EXPECT_THAT(store().ApplyPage(session(), {{}, {bad}, "p4"}), ErrorIs(ErrInvalidRecord));
  // The snapshot carries no continue list at all, yet it reports a change and the observer is
  // called.
  ASSERT_THAT(store().ApplySnapshot(session(), {.StreamEpoch = "1", .Cursor = "s1"}),
              IsOkAndHolds(Field(&RemoteChanges::Continue, true)));
  EXPECT_THAT(store().ApplySnapshot(session(), {.StreamEpoch = "0"}), ErrorIs(ErrInvalidRecord));
  // Two of the six pulls are heard. The page without a list, the repeated version and the two
  // refused pulls leave no entry.
  EXPECT_THAT(heard, ElementsAre("1 p2", "1 s1"));
}

}  // namespace
}  // namespace sonavel::library
