// Which writes go through the account-sync ledger while a session is
// attached, and that the local paths stay local.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "library/fake_ledger_test.h"
#include "library/settings.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace tu = testutil;

// The ledger is set for every test but no session is attached, so a test decides with Attach()
// when routing starts. It keeps its own pointer to the ledger to read the recorded calls and to
// set onCheck.
class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = tu::MustOpen(dir_ / "lib.db", clock_);
    ledger_ = std::make_shared<FakeLedger>();
    store_->SetSyncLedger(ledger_);
  }
  void Attach() { store_->AttachSyncSession({"acc_1", "0123", 2}); }

  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<FakeLedger> ledger_;
};

// Having a ledger is not enough to route a write. The final order shows that the local move took
// effect.
TEST_F(RoutingTest, WithoutASessionNothingReachesTheLedger) {
  ASSERT_THAT(store_->AddFavorite("st_1", {}), IsOk());
  ASSERT_THAT(store_->ToggleFavorite("st_2"), IsOk());
  ASSERT_THAT(store_->MoveFavoriteBefore("st_2", "st_1"), IsOk());
  ASSERT_THAT(store_->SetSetting("compactList", "true"), IsOk());
  ASSERT_THAT(store_->DeleteSetting("compactList"), IsOk());
  ASSERT_THAT(store_->SaveCustomStation({.Name = "A", .InputURL = "https://a.example/s"}), IsOk());
  EXPECT_THAT(ledger_->Calls(), IsEmpty());
  EXPECT_EQ(store_->FavoriteOrder(), (std::vector<std::string>{"st_2", "st_1"}));
}

// Seven writes make five ledger calls before the rename is counted apart from them: no, the local
// ones are radio:local, windowMode and custom:old.
TEST_F(RoutingTest, SynchronisedWritesAreHandedToTheLedger) {
  Attach();
  ASSERT_THAT(store_->AddFavorite("st_1", {}), IsOk());
  ASSERT_THAT(store_->AddFavorite("radio:local", {}), IsOk());  // not st/cs: local
  ASSERT_THAT(store_->SetSetting("compactList", "true"), IsOk());
  ASSERT_THAT(store_->SetSetting("windowMode", "popup"), IsOk());  // device-only
  ASSERT_THAT(store_->DeleteSetting("compactList"), IsOk());
  ASSERT_THAT(store_->DeleteCustomStation("cs_9"), IsOk());
  ASSERT_THAT(store_->DeleteCustomStation("custom:old"), IsOk());  // not a cs identifier
  ASSERT_THAT(store_->RenameFavorite("st_1", "Mine"), IsOk());
  EXPECT_THAT(ledger_->Calls(),
              ElementsAre("AddFavoriteWithIntent st_1", "SetPreferenceWithIntent compactList",
                          "ResetPreferenceWithIntent compactList",
                          "DeleteCustomStationWithIntents cs_9", "RenameFavoriteWithIntent st_1"));
  // The routed favorite is listed beside the local one, so a write handed to the ledger must still
  // end up in the store.
  EXPECT_EQ(store_->Favorites(), (std::vector<std::string>{"st_1", "radio:local"}));
  EXPECT_EQ(store_->Setting("windowMode"), "popup");
  EXPECT_TRUE(syncedSetting("compactList"));
  EXPECT_FALSE(syncedSetting("windowMode"));
}

// Each of these writes first has the session checked and then hands over one intent, so five
// writes make ten calls. Both ways of moving end in the same MoveIntentTx. Position 5 lies past
// the end of a list of two and is still accepted.
TEST_F(RoutingTest, TransactionLevelIntentsRunInsideTheStoreWrite) {
  Attach();
  ASSERT_THAT(store_->ToggleFavorite("st_1"), IsOk());
  ASSERT_THAT(store_->ToggleFavorite("st_2"), IsOk());
  ASSERT_THAT(store_->MoveFavoriteBefore("st_2", "st_1"), IsOk());
  ASSERT_THAT(store_->MoveFavorite("st_2", 5), IsOk());
  ASSERT_THAT(store_->RemoveFavorite("st_1"), IsOk());
  EXPECT_THAT(
      ledger_->Calls(),
      ElementsAre("CheckSyncSession", "AddIntentTx st_1", "CheckSyncSession", "AddIntentTx st_2",
                  "CheckSyncSession", "MoveIntentTx st_2", "CheckSyncSession", "MoveIntentTx st_2",
                  "CheckSyncSession", "RemoveIntentTx st_1"));
  EXPECT_EQ(store_->FavoriteOrder(), std::vector<std::string>{"st_2"});
}

// The dump is taken while st_1 is a favorite, so the toggle and the removal would both delete it.
// Comparing the whole dump also catches a change left in another table.
TEST_F(RoutingTest, StaleSessionRollsTheWholeWriteBack) {
  Attach();
  ASSERT_THAT(store_->ToggleFavorite("st_1"), IsOk());
  const std::string before = tu::LogicalDump(dir_ / "lib.db");
  ledger_->onCheck = []() -> base::Result<void> { return ErrStaleSession; };
  EXPECT_THAT(store_->ToggleFavorite("st_1"), ErrorIs(ErrStaleSession));
  EXPECT_THAT(store_->RemoveFavorite("st_1"), ErrorIs(ErrStaleSession));
  EXPECT_EQ(tu::LogicalDump(dir_ / "lib.db"), before);
}

// With a session but no ledger, a routed write is refused instead of quietly being kept local,
// while radio:local is still stored. After detaching, the same st_1 is accepted.
TEST_F(RoutingTest, AttachedWithoutLedgerRefusesRoutedWrites) {
  store_->SetSyncLedger(nullptr);
  Attach();
  EXPECT_THAT(store_->AddFavorite("st_1", {}), ErrorIs(ErrNoLedger));
  EXPECT_THAT(store_->SetSetting("compactList", "true"), ErrorIs(ErrNoLedger));
  EXPECT_THAT(store_->AddFavorite("radio:local", {}), IsOk());
  EXPECT_EQ(store_->Favorites(), std::vector<std::string>{"radio:local"});
  store_->DetachSyncSession();
  EXPECT_THAT(store_->AddFavorite("st_1", {}), IsOk());
}

// A store write holds the shared connection for its whole transaction: a
// statement of another holder (the statistics collector) waits for it
// instead of joining the open transaction and being rolled back with it.
TEST_F(RoutingTest, OtherConnectionUsersWaitForTheStoreTransaction) {
  Attach();
  ConnPtr conn = store_->StatsDB();
  // These flags set the order of the two threads: inTx says the store's transaction is open,
  // trying that the other thread is about to ask for the lock, and inserted that its row is
  // written.
  std::atomic<bool> inTx{false}, trying{false}, inserted{false}, sawTransaction{false};
  std::mutex mu;
  std::condition_variable cv;
  ledger_->onCheck = [&]() -> base::Result<void> {
    inTx = true;
    while (!trying) std::this_thread::yield();
    // Give a statement that did not wait every chance to land inside.
    std::unique_lock l(mu);
    // With correct locking the insert cannot happen during this check, so the wait runs its full
    // 300 ms. It needs the limit, because the other thread can go on only after this function
    // returns. The error then rolls the transaction back.
    cv.wait_for(l, std::chrono::milliseconds(300), [&] { return inserted.load(); });
    return ErrStaleSession;
  };
  std::jthread other([&] {
    while (!inTx) std::this_thread::yield();
    trying = true;
    auto g = conn->Lock();
    sawTransaction = g.DB()->InTransaction();
    base::Ignore(g.DB()->Exec("INSERT INTO usage_daily(day) VALUES ('2025-03-01')"));
    inserted = true;
    cv.notify_all();
  });
  EXPECT_THAT(store_->ToggleFavorite("st_1"), ErrorIs(ErrStaleSession));
  // The other thread must be finished before its row is counted.
  other.join();
  EXPECT_FALSE(sawTransaction);
  EXPECT_TRUE(store_->Favorites().empty());
  auto g = conn->Lock();
  auto n = g.DB()->Prepare("SELECT COUNT(*) FROM usage_daily");
  ASSERT_TRUE(n);
  ASSERT_TRUE(*n->Step());
  // The row survives the rollback because it was written after the store's transaction had ended.
  EXPECT_EQ(n->ColumnInt64(0), 1);
}

}  // namespace
}  // namespace sonavel::library
