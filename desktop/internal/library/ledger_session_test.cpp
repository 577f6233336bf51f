// Sync sessions, the route and partition switch, the intent queue, local-only
// marks and the partition's sync state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"
#include "library/ledger_internal.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
namespace tu = testutil;

// Reduces a Result of any value type to its error, with an empty Error for success, so that
// results of different types fit into one vector.
template <class R>
base::Error Err(const R& r) {
  return r ? base::Error() : r.error();
}

// The directory belongs to the fixture and the stores are locals of the test bodies, so a store is
// destroyed before the directory that holds its file.
class SessionTest : public ::testing::Test {
 protected:
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  const std::string acc_ = tu::AccountID(1);

  std::unique_ptr<Store> OpenAccount(std::string_view acc) {
    auto s = OpenAccountPartition(dir_.Path(), acc, tu::Options(clock_));
    // EXPECT rather than ASSERT, because ASSERT returns void and cannot be used in a function with
    // a result. On failure the caller gets a null store.
    EXPECT_THAT(s, IsOk());
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(SessionTest, GenerationsGrowWithEveryBeginAndEndAndOldSessionsAreRefused) {
  auto store = OpenAccount(acc_);
  SONAVEL_ASSERT_OK_AND_ASSIGN(SyncSession first, store->BeginAccountSession(acc_));
  EXPECT_EQ(first.Generation, 1);
  EXPECT_EQ(first.AccountID, acc_);
  // Sixteen random bytes written as two hex digits each.
  EXPECT_THAT(first.PartitionID, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(store->PendingSyncIntents(first), IsOk());

  SONAVEL_ASSERT_OK_AND_ASSIGN(SyncSession second, store->BeginAccountSession(acc_));
  EXPECT_EQ(second.Generation, 2);
  // Only the generation moves on; the partition ID survives, and with it the rows keyed by it.
  EXPECT_EQ(second.PartitionID, first.PartitionID);
  // The first session was never ended. The second begin alone is enough to retire it.
  EXPECT_THAT(store->PendingSyncIntents(first), ErrorIs(ErrStaleSession));

  ASSERT_THAT(store->EndAccountSession(second), IsOk());
  // The end took generation 2 to 3 and cleared active.
  EXPECT_THAT(tu::Rows(*store, "SELECT generation, active FROM sync_session"), ElementsAre("3|0|"));
  EXPECT_THAT(store->EndAccountSession(second), ErrorIs(ErrStaleSession));
  EXPECT_THAT(store->PendingSyncIntents(second), ErrorIs(ErrStaleSession));
  EXPECT_THAT(store->SyncStatus(second), ErrorIs(ErrStaleSession));

  // A session one behind the stored generation changes nothing.
  SyncSession behind = second;
  behind.Generation = 2;
  const std::string before = tu::LogicalDump(store->Path());
  EXPECT_THAT(store->EndAccountSession(behind), ErrorIs(ErrStaleSession));
  // Comparing whole dumps shows that the refused end left no trace in any table, not just in the
  // session row.
  EXPECT_EQ(tu::LogicalDump(store->Path()), before);

  SONAVEL_ASSERT_OK_AND_ASSIGN(SyncSession fourth, store->BeginAccountSession(acc_));
  // The begin counts on from the 3 that the end left, so no earlier generation is handed out
  // twice.
  EXPECT_EQ(fourth.Generation, 4);
  EXPECT_EQ(fourth.PartitionID, first.PartitionID);
}

TEST_F(SessionTest, BeginIsRefusedForOtherOwners) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto guest, OpenGuestPartition(dir_.Path(), tu::Options(clock_)));
  EXPECT_THAT(guest->BeginAccountSession(acc_), ErrorIs(ErrPartitionMismatch));
  // The refusal comes before the insert, so the guest file gains no session row.
  EXPECT_THAT(tu::Rows(*guest, "SELECT * FROM sync_session"), IsEmpty());

  auto store = OpenAccount(acc_);
  // The form of the ID and the owner row are separate checks with one error, so these cases look
  // alike to a caller.
  EXPECT_THAT(store->BeginAccountSession(tu::AccountID(2)), ErrorIs(ErrPartitionMismatch));
  EXPECT_THAT(store->BeginAccountSession("acc-not-flake"), ErrorIs(ErrPartitionMismatch));
  EXPECT_THAT(store->BeginAccountSession(tu::St(1)), ErrorIs(ErrPartitionMismatch));
}

TEST_F(SessionTest, TheLargestGenerationIsNeverAdvanced) {
  auto store = OpenAccount(acc_);
  SONAVEL_ASSERT_OK_AND_ASSIGN(SyncSession s, store->BeginAccountSession(acc_));
  // The limit cannot be reached by calls, so the stored generation is set directly.
  tu::StoreExec(*store, "UPDATE sync_session SET generation = 9223372036854775807");
  // The session has to carry the same number, or the calls below would fail in checkSyncSession
  // and never reach the guarded update.
  s.Generation = std::numeric_limits<int64_t>::max();
  // A session at the limit still works; only changing the generation is refused.
  EXPECT_THAT(store->PendingSyncIntents(s), IsOk());
  EXPECT_THAT(store->EndAccountSession(s), ErrorIs(ErrStaleSession));
  EXPECT_THAT(store->BeginAccountSession(acc_), ErrorIs(ErrStaleSession));
  // The failed end also left active at 1, since the flag and the generation are set by the same
  // statement.
  EXPECT_THAT(tu::Rows(*store, "SELECT generation, active FROM sync_session"),
              ElementsAre("9223372036854775807|1|"));
}

TEST_F(SessionTest, SwitchMovesTheDatabaseClearsTheRouteAndTellsObserversAfterTheLocks) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto live, OpenGuestPartition(dir_.Path(), tu::Options(clock_)));
  // A value that exists only in the guest file, used below to tell which file the live store
  // reads.
  ASSERT_THAT(live->SetSetting("compactList", "true"), IsOk());
  auto account = OpenAccount(acc_);
  SONAVEL_ASSERT_OK_AND_ASSIGN(SyncSession s, account->BeginAccountSession(acc_));
  // Gives the live store a route, so that finding none after the switch means something.
  live->AttachSyncSession(s);

  std::vector<std::string> heard;
  const std::string accountPath = account->Path();
  // Both observers read both stores: under either mutex they would block.
  live->SetContinueObserver([&](ContinueEvent e) {
    // has_value() prints as 0 or 1, recording whether the route was still set when the observer
    // ran.
    heard.push_back("continue " + std::to_string(e) + " " + live->Path() + " " +
                    std::to_string(live->Route().has_value()) + account->Path());
  });
  live->OnPartitionSwitch([&] { heard.push_back("switch " + live->Path() + account->Path()); });

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto closeGuest, live->SwitchPartition(*account));
  // Pins the order: the continue observer runs before the switch observer, and by then the route
  // is gone and both stores report the account's path.
  EXPECT_THAT(heard, ElementsAre("continue 3 " + accountPath + " 0" + accountPath,
                                 "switch " + accountPath + accountPath));
  EXPECT_FALSE(live->Route());
  EXPECT_EQ(live->Setting("compactList"), std::nullopt);  // the account's file now
  // The session's row is in the account's file, so the session is now valid through the live
  // store.
  EXPECT_THAT(live->PendingSyncIntents(s), IsOk());
  EXPECT_THAT(account->SetSetting("compactList", "false"),
              ErrorHasText(::testing::HasSubstr("closed")));
  // The same refused write matches twice: its text says closed, and its error still matches
  // ErrReadOnly.
  EXPECT_THAT(account->SetSetting("compactList", "false"), ErrorIs(ErrReadOnly));
  // The switch hands back a closing function that the caller has to run; here it runs after the
  // observers have been told.
  ASSERT_THAT(closeGuest(), IsOk());

  // Itself, or a store already switched out, cannot be switched in.
  EXPECT_THAT(live->SwitchPartition(*live), ErrorIs(ErrPartitionMismatch));
  EXPECT_THAT(live->SwitchPartition(*account), ErrorIs(ErrPartitionMismatch));
  // Still two entries: the refused switches told no observer.
  EXPECT_THAT(heard, SizeIs(2));
  EXPECT_EQ(live->Path(), accountPath);
}

TEST_F(SessionTest, AttachAndDetachTellTheContinueObserver) {
  tu::Account a = tu::MustBeginAccount(dir_.Path(), acc_, clock_);
  std::vector<ContinueEvent> heard;
  a.store->SetContinueObserver([&](ContinueEvent e) { heard.push_back(e); });
  // Detach and attach tell the observer once each. The last detach comes after the observer was
  // removed, which is why two events are expected, not three.
  a.store->DetachSyncSession();
  a.store->AttachSyncSession(a.session);
  a.store->SetContinueObserver(nullptr);
  a.store->DetachSyncSession();
  EXPECT_THAT(heard, ElementsAre(ContinueRouteChanged, ContinueRouteChanged));
}

TEST_F(SessionTest, RoutedWritesQueueIntentsOnlyForSyncableStations) {
  tu::Account a = tu::MustBeginAccount(dir_.Path(), acc_, clock_);
  ASSERT_THAT(a.store->AddFavorite(tu::St(1), {.Name = "One"}), IsOk());
  // This ID is kept as a favorite but is not syncable, so the write must succeed without queuing
  // anything.
  ASSERT_THAT(a.store->AddFavorite("radio:local", {}), IsOk());
  ASSERT_THAT(a.store->ToggleFavorite(tu::St(2)), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto intents, a.store->PendingSyncIntents(a.session));
  // Three favorites were written but only two intents queued, in the order of the writes.
  EXPECT_THAT(intents, ElementsAre(Field(&PendingSyncIntent::RecordID, "fav:" + tu::St(1)),
                                   Field(&PendingSyncIntent::RecordID, "fav:" + tu::St(2))));
  EXPECT_EQ(intents[0].Payload, R"({"snapshot":{"name":"One"},"localKey":"V"})");
  // The list holds all three, which shows that skipping the intent did not skip the local write.
  EXPECT_THAT(a.store->Favorites(), ElementsAre(tu::St(1), "radio:local", tu::St(2)));
}

TEST_F(SessionTest, PendingIntentsListBoundAndUnboundInQueueOrder) {
  tu::Account a = tu::MustBeginAccount(dir_.Path(), acc_, clock_);
  ASSERT_THAT(a.store->AddFavorite(tu::St(1), {}), IsOk());
  // Binds the first intent to an operation. The favorite added afterwards stays unbound, so the
  // queue holds one of each.
  ASSERT_THAT(a.store->PreparePush(a.session, tu::CountingOps(), 100), IsOk());
  ASSERT_THAT(a.store->AddFavorite(tu::St(2), {}), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto intents, a.store->PendingSyncIntents(a.session));
  ASSERT_THAT(intents, SizeIs(2));
  EXPECT_LT(intents[0].ID, intents[1].ID);
  // 0 means that op_id is set, 1 that it is NULL.
  EXPECT_THAT(tu::Rows(*a.store, "SELECT op_id IS NULL FROM sync_pending ORDER BY id"),
              ElementsAre("0|", "1|"));
}

TEST_F(SessionTest, LocalOnlyMarksNeedALiveConfirmedRecord) {
  tu::Account a = tu::MustBeginAccount(dir_.Path(), acc_, clock_);
  const std::string cs = tu::Cs(1);
  // Builds a Tx directly on the store's locked connection, so the Tx functions can be tested
  // without a store method around them. Declaration order matters: tx is destroyed before the
  // guard lets go of the lock.
  auto inTx = [&](auto fn) {
    auto conn = a.store->StatsDB();
    auto guard = conn->Lock();
    Tx tx(*guard.DB(), *a.store);
    return fn(tx);
  };
  // There is no confirmed record yet, so the mark returns Ok without writing, as the next check
  // shows.
  ASSERT_THAT(inTx([&](Tx& tx) { return markLocalOnlyTx(tx, a.session, "customStation", cs); }),
              IsOk());
  EXPECT_THAT(inTx([&](Tx& tx) { return isLocalOnlyTx(tx, a.session, "customStation", cs); }),
              IsOkAndHolds(false));

  SyncRecord confirmed{
      "shared", "customStation", cs, 3, false, R"({"inputURL":"https://a.example/s","name":"A"})"};
  ASSERT_THAT(inTx([&](Tx& tx) { return upsertRecord(tx, a.session, confirmed); }),
              IsOkAndHolds(true));
  ASSERT_THAT(inTx([&](Tx& tx) { return markLocalOnlyTx(tx, a.session, "customStation", cs); }),
              IsOk());
  // A repeat on purpose: the table must still hold a single row.
  ASSERT_THAT(inTx([&](Tx& tx) { return markLocalOnlyTx(tx, a.session, "customStation", cs); }),
              IsOk());
  // The row holds the record ID, not the bare key: recordID turns the kind customStation into the
  // prefix "cs:".
  EXPECT_THAT(tu::Rows(*a.store, "SELECT record_id FROM sync_local_only"),
              ElementsAre("cs:" + cs + "|"));
  EXPECT_THAT(inTx([&](Tx& tx) { return isLocalOnlyTx(tx, a.session, "customStation", cs); }),
              IsOkAndHolds(true));
  ASSERT_THAT(inTx([&](Tx& tx) { return clearLocalOnlyTx(tx, a.session, "customStation", cs); }),
              IsOk());
  EXPECT_THAT(tu::Rows(*a.store, "SELECT record_id FROM sync_local_only"), IsEmpty());
}

TEST(ValidEpochTest, Forms) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The long numbers meet different checks: 9223372036854775807 is the largest accepted, the next
  // number has 19 digits and fails the range test, and those with 20 digits fail on length.
  // 99999999999999999999 would not even fit in 64 unsigned bits.
  const Case cases[] = {
      {"1", true},
      {"9223372036854775807", true},
      {"42", true},
      {"", false},
      {"0", false},
      {"007", false},
      {"+5", false},
      {"-5", false},
      {"12a", false},
      {"9223372036854775808", false},
      {"10000000000000000000", false},
      {"99999999999999999999", false},
      {"1\xd9\xa3", false},  // ARABIC-INDIC DIGIT THREE
      {" 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validEpoch(c.text), c.valid) << c.text;
}

TEST_F(SessionTest, EpochAndInitialPullState) {
  tu::Account a = tu::MustBeginAccount(dir_.Path(), acc_, clock_);
  // No epoch has been stored yet, and that reads as an empty string, not as an error.
  EXPECT_THAT(a.store->SyncEpoch(a.session), IsOkAndHolds(""));
  SONAVEL_ASSERT_OK_AND_ASSIGN(library::SyncStatus st, a.store->SyncStatus(a.session));
  EXPECT_FALSE(st.InitialPullDone);

  EXPECT_THAT(a.store->SetSyncEpoch(a.session, "007"),
              ErrorHasText("library: invalid stream epoch"));
  SyncSession stale = a.session;
  // A generation that was never issued is refused just like one that has passed, as the check is
  // for equality.
  stale.Generation = 99;
  // The form comes first, even for a stale session.
  EXPECT_THAT(a.store->SetSyncEpoch(stale, "0"), ErrorHasText("library: invalid stream epoch"));
  // With a valid form the call gets as far as the session check.
  EXPECT_THAT(a.store->SetSyncEpoch(stale, "5"), ErrorIs(ErrStaleSession));
  ASSERT_THAT(a.store->SetSyncEpoch(a.session, "5"), IsOk());
  // The second call replaces the stored value, so the read below finds 6.
  ASSERT_THAT(a.store->SetSyncEpoch(a.session, "6"), IsOk());
  EXPECT_THAT(a.store->SyncEpoch(a.session), IsOkAndHolds("6"));

  // Plants a value other than "1" under the flag's key to show that the row's mere presence does
  // not count as done.
  tu::StoreExec(*a.store,
                "INSERT INTO sync_state(owner, partition_id, key, value) SELECT owner, "
                "partition_id, 'initial_pull_complete', 'yes' FROM sync_session");
  SONAVEL_ASSERT_OK_AND_ASSIGN(st, a.store->SyncStatus(a.session));
  EXPECT_FALSE(st.InitialPullDone);
  ASSERT_THAT(a.store->MarkInitialPullComplete(a.session), IsOk());
  // Called twice: the first call overwrites the planted value, the second finds the flag already
  // set and must succeed as well.
  ASSERT_THAT(a.store->MarkInitialPullComplete(a.session), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(st, a.store->SyncStatus(a.session));
  EXPECT_TRUE(st.InitialPullDone);
  EXPECT_THAT(a.store->MarkInitialPullComplete(stale), ErrorIs(ErrStaleSession));
}

// Every ledger operation checks its session before anything else.
TEST_F(SessionTest, EveryOperationRefusesAStaleSessionAndChangesNothing) {
  tu::Account a = tu::MustBeginAccount(dir_.Path(), acc_, clock_);
  ASSERT_THAT(a.store->AddFavorite(tu::St(1), {}), IsOk());
  // Keeps the session of generation 1. The next begin replaces a.session and makes this copy
  // stale.
  SyncSession old = a.session;
  SONAVEL_ASSERT_OK_AND_ASSIGN(a.session, a.store->BeginAccountSession(acc_));
  // Taken after the second begin, because that begin itself changes the session row.
  const std::string before = tu::LogicalDump(a.store->Path());
  Store& s = *a.store;
  auto ops = tu::CountingOps();
  // Several calls name operations, tracks or recovery entries that were never created. Getting
  // ErrStaleSession for them shows that the session is checked before the lookup.
  // SaveCustomStationWithIntent returns a struct, so its Err is taken directly.
  std::vector<base::Error> errs = {
      Err(s.AddFavoriteWithIntent(old, tu::St(2), {})),
      Err(s.RemoveFavoriteWithIntent(old, tu::St(1))),
      Err(s.MoveFavoriteWithIntent(old, tu::St(1), "")),
      Err(s.RenameFavoriteWithIntent(old, tu::St(1), "x")),
      s.SaveCustomStationWithIntent(old, {.Name = "A", .InputURL = "https://a.example/"}).Err,
      Err(s.AddSavedTrackWithIntent(old, {.Title = "T"})),
      Err(s.RemoveSavedTrackWithIntent(old, "trk_1")),
      Err(s.SetPreferenceWithIntent(old, "compactList", "true")),
      Err(s.ResetPreferenceWithIntent(old, "compactList")),
      Err(s.DeleteCustomStationWithIntents(old, tu::Cs(1))),
      Err(s.PreparePush(old, ops, 100)),
      Err(s.ApplyPushResult(old, tu::FavoriteResult("sop_1", "applied"))),
      Err(s.QuarantineOperation(old, "sop_1", "invalid_operation")),
      Err(s.RecordSendAttempt(old, {"sop_1"})),
      Err(s.SyncRecoveries(old)),
      Err(s.DismissRecovery(old, 1)),
      Err(s.ReapplyRecovery(old, 1)),
      Err(s.ApplyPage(old, {})),
      Err(s.ApplySnapshot(old, {.StreamEpoch = "1"})),
      Err(s.ConfirmedSyncFavorite(old, tu::St(1))),
      Err(s.SyncCursor(old)),
      Err(s.MarkInitialPullComplete(old)),
      Err(s.SyncEpoch(old)),
      Err(s.SetSyncEpoch(old, "3")),
      Err(s.SyncStatus(old)),
      Err(s.PendingSyncIntents(old)),
  };
  for (size_t i = 0; i < errs.size(); ++i) {
    // The index in the message points to the failing call, since the errors alone do not tell
    // which one it was.
    EXPECT_TRUE(base::Is(errs[i], ErrStaleSession)) << i << ": " << errs[i].Text();
  }
  // A routed write whose session went stale fails as a whole.
  a.store->AttachSyncSession(old);
  // The caller passes no session here; the stale one comes from the store's route.
  EXPECT_THAT(s.AddFavorite(tu::St(3), {}), ErrorIs(ErrStaleSession));
  EXPECT_THAT(s.SetSetting("compactList", "true"), ErrorIs(ErrStaleSession));
  // Covers the routed writes too: neither the favorite nor the setting was kept once the ledger
  // half was refused.
  EXPECT_EQ(tu::LogicalDump(a.store->Path()), before);
}

TEST_F(SessionTest, StatusCountsIntentsOperationsAndRecoveryEntries) {
  tu::Account a = tu::MustBeginAccount(dir_.Path(), acc_, clock_);
  // Two renames of a confirmed favorite: one operation carrying both.
  ASSERT_THAT(a.store->ApplyFavoritePage(a.session, {{tu::St(1), 1, "V", "", false}}, "c1"),
              IsOk());
  ASSERT_THAT(a.store->RenameFavorite(tu::St(1), "A"), IsOk());
  ASSERT_THAT(a.store->RenameFavorite(tu::St(1), "B"), IsOk());
  // One add that goes to recovery: an add of a favorite the server deleted,
  // not after a local remove.
  ASSERT_THAT(a.store->ApplyFavoritePage(a.session, {{tu::St(2), 1, "W", "", true}}, "c2"), IsOk());
  ASSERT_THAT(a.store->AddFavorite(tu::St(2), {}), IsOk());
  // Only the add is rewritten; the WHERE clause leaves the two rename intents alone.
  tu::StoreExec(*a.store,
                "UPDATE sync_pending SET payload = "
                "'{\"snapshot\":{},\"localKey\":\"X\"}' WHERE kind = 'favorite.add'");
  SONAVEL_ASSERT_OK_AND_ASSIGN(PushBatch b,
                               a.store->PreparePush(a.session, tu::CountingOps(), 100));
  // Three intents were queued but one operation comes out: the renames share it and the add yields
  // none.
  EXPECT_THAT(b.OperationIDs, SizeIs(1));
  // Two pending, one in flight, one in recovery, initial pull not done. The renames still count as
  // pending while their operation is in flight, and the add has left the queue for recovery.
  EXPECT_THAT(a.store->SyncStatus(a.session), IsOkAndHolds(library::SyncStatus{2, 1, 1, false}));
}

}  // namespace
}  // namespace sonavel::library
