// Two devices of one account through the loopback fake service's
// account-sync model: the test plays the engine's push, pull and snapshot
// rounds over the ledger's store operations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "library/ledger_device_testutil.h"
#include "library/ledger_testutil.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/sync.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using json = nlohmann::json;
namespace tu = testutil;
namespace fake = tools::fakeservice;
using tu::Device;

// Signs the same account in on two devices, each with its own directory, so that a change can
// reach the other one only through the shared service.
class TwoDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fake::FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    // The operation counters start at 2^40 for A and 2^41 for B. The ranges lie far apart, so the
    // two devices do not send the same operation ID within a test.
    a_ = std::make_unique<Device>(*svc_, dirA_.Path(), "two@example.org", "A", int64_t{1} << 40,
                                  clock_);
    b_ = std::make_unique<Device>(*svc_, dirB_.Path(), "two@example.org", "B", int64_t{1} << 41,
                                  clock_);
    // One account but two partitions: equal partitions would make the later comparisons between
    // the devices meaningless.
    ASSERT_EQ(a_->accountID(), b_->accountID());
    ASSERT_NE(a_->session().PartitionID, b_->session().PartitionID);
  }

  // Members are destroyed in reverse order, so the devices go first, before the service they refer
  // to, the directories their stores lie in and the clock.
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dirA_, dirB_;
  std::unique_ptr<fake::FakeService> svc_;
  std::unique_ptr<Device> a_, b_;
};

TEST_F(TwoDevicesTest, ChangesMadeOnOneDeviceAppearOnTheOther) {
  Store& a = a_->store();
  const std::string st1 = tu::St(1), st2 = tu::St(2), st3 = tu::St(3);
  ASSERT_THAT(a.AddFavorite(st1, {.Name = "One"}), IsOk());
  ASSERT_THAT(a.AddFavorite(st2, {}), IsOk());
  ASSERT_THAT(a.AddFavorite(st3, {}), IsOk());
  // The order goes from st1, st2, st3 to st3, st1, st2.
  ASSERT_THAT(a.MoveFavoriteBefore(st3, st1), IsOk());
  // The markup characters must come through the JSON of both directions unchanged.
  ASSERT_THAT(a.RenameFavorite(st2, "Second <&>"), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(CustomStation cs,
                               a.SaveCustomStation({.Name = "Mine",
                                                    .InputURL = "https://radio.example/live",
                                                    .Description = "Mine\nall mine"}));
  ASSERT_THAT(a.AddFavorite(cs.ID, {}), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      SavedTrack t, a.AddSavedTrackWithIntent(
                        a_->session(), {.Artist = "Artist", .Title = "Song", .StationID = st1}));
  ASSERT_THAT(a.SetSetting("compactList", "true"), IsOk());
  ASSERT_THAT(a.SetSetting("panelView", "list"), IsOk());

  // One pass: the move and the rename wait for their creates' answers and
  // go in the pass's second round.
  a_->PushAll();
  // The last field is still false because A has pushed but not pulled. B's status further down,
  // taken after its pull, expects true.
  EXPECT_THAT(a.SyncStatus(a_->session()), IsOkAndHolds(library::SyncStatus{0, 0, 0, false}));
  // A receives its own changes back here; the comparison of the two lists below shows that they
  // leave its favorites as they were.
  a_->Pull();
  b_->Pull();

  Store& b = b_->store();
  // The lines end in a space where the favorite has no custom name.
  EXPECT_THAT(b_->FavoriteLines(),
              ElementsAre(st3 + " ", st1 + " ", st2 + " Second <&>", cs.ID + " "));
  EXPECT_EQ(b_->FavoriteLines(), a_->FavoriteLines());
  ASSERT_THAT(b.CustomStations(), SizeIs(1));
  EXPECT_EQ(b.CustomStations()[0].Name, "Mine");
  EXPECT_EQ(b.CustomStations()[0].InputURL, "https://radio.example/live");
  EXPECT_EQ(b.CustomStations()[0].Description, "Mine\nall mine");
  ASSERT_THAT(b.SavedTracks(), SizeIs(1));
  EXPECT_EQ(b.SavedTracks()[0].ID, t.ID);
  EXPECT_EQ(b.SavedTracks()[0].Title, "Song");
  EXPECT_EQ(b.SavedTracks()[0].StationID, st1);
  EXPECT_EQ(b.Setting("compactList"), "true");
  EXPECT_EQ(b.Setting("panelView"), "list");
  EXPECT_THAT(b.SyncStatus(b_->session()), IsOkAndHolds(library::SyncStatus{0, 0, 0, true}));

  // Back the other way: B removes a favorite and deletes the track.
  ASSERT_THAT(b.RemoveFavorite(st1), IsOk());
  ASSERT_THAT(b.RemoveSavedTrackWithIntent(b_->session(), t.ID), IsOk());
  b_->PushAll();
  a_->Pull();
  EXPECT_THAT(a_->FavoriteLines(), ElementsAre(st3 + " ", st2 + " Second <&>", cs.ID + " "));
  EXPECT_THAT(a.SavedTracks(), IsEmpty());
}

// Both devices rename from the same confirmed state. The rename pushed first stands, and the other
// moves to its device's recovery list.
TEST_F(TwoDevicesTest, ConcurrentRenamesLeaveOneWinner) {
  const std::string st = tu::St(1);
  ASSERT_THAT(a_->store().AddFavorite(st, {}), IsOk());
  a_->PushAll();
  b_->Pull();
  ASSERT_THAT(a_->store().RenameFavorite(st, "From A"), IsOk());
  ASSERT_THAT(b_->store().RenameFavorite(st, "From B"), IsOk());
  // The order of the pushes decides the winner, so A must go before B.
  a_->PushAll();
  b_->PushAll();
  b_->Pull();
  a_->Pull();
  EXPECT_THAT(a_->FavoriteLines(), ElementsAre(st + " From A"));
  EXPECT_THAT(b_->FavoriteLines(), ElementsAre(st + " From A"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto entries, b_->store().SyncRecoveries(b_->session()));
  // B loses the name but not the record of its change: one entry tells what was refused and why.
  // A, whose rename was applied, has none.
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].Reason, "server_changed");
  EXPECT_EQ(entries[0].Kind, "favorite.rename");
  EXPECT_THAT(a_->store().SyncRecoveries(a_->session()), IsOkAndHolds(IsEmpty()));
}

TEST_F(TwoDevicesTest, AnEpochBumpEndsInASnapshotWithTheQueueInRecovery) {
  const std::string st1 = tu::St(1), st2 = tu::St(2);
  ASSERT_THAT(a_->store().AddFavorite(st1, {}), IsOk());
  a_->PushAll();
  b_->Pull();
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string before, b_->store().SyncEpoch(b_->session()));
  // These two changes stay unpushed on purpose: they are the queue the snapshot has to deal with.
  ASSERT_THAT(b_->store().AddFavorite(st2, {}), IsOk());
  ASSERT_THAT(b_->store().SetSetting("compactList", "true"), IsOk());
  // Bumped after B has stored the old epoch and before it pulls, so the pull meets a stream it
  // does not know.
  const int64_t epoch = svc_->Sync().BumpEpoch(a_->accountID());
  b_->Pull();
  EXPECT_THAT(b_->store().SyncEpoch(b_->session()), IsOkAndHolds(std::to_string(epoch)));
  EXPECT_NE(before, std::to_string(epoch));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto entries, b_->store().SyncRecoveries(b_->session()));
  std::vector<std::string> got;
  for (const RecoveryEntry& e : entries) got.push_back(e.RecordID + " " + e.Reason);
  EXPECT_THAT(got, ElementsAre("fav:" + st2 + " restore", "pref:compactList restore"));
  // The changes have moved, not been copied: none of them may remain queued as well.
  EXPECT_THAT(b_->store().PendingSyncIntents(b_->session()), IsOkAndHolds(IsEmpty()));
  // The snapshot's cursor continues the new stream.
  b_->Pull();
  // Still two entries, so the second pull went on from the snapshot without setting anything aside
  // again.
  EXPECT_THAT(b_->store().SyncRecoveries(b_->session()), IsOkAndHolds(SizeIs(2)));
  // Applying an entry again queues the change for the new stream.
  ASSERT_THAT(b_->store().ReapplyRecovery(b_->session(), entries[0].ID), IsOk());
  b_->PushAll();
  // An empty body proves that the reapplied change was sent and settled. The fresh counter keeps
  // its IDs apart from those of the devices.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto body, b_->store().PreparePush(b_->session(), tu::CountingOps(int64_t{1} << 42), 100));
  EXPECT_TRUE(body.Body.empty());
  // Asserted first, because the next line dereferences the result.
  ASSERT_TRUE(svc_->Sync().Find(a_->accountID(), "favorite", "fav:" + st2));
  EXPECT_FALSE(svc_->Sync().Find(a_->accountID(), "favorite", "fav:" + st2)->deleted);
}

TEST_F(TwoDevicesTest, AResendAfterALostAnswerIsTheSameAndAnsweredOnce) {
  Store& a = a_->store();
  ASSERT_THAT(a.AddFavorite(tu::St(1), {}), IsOk());
  ASSERT_THAT(a.SetSetting("compactList", "true"), IsOk());
  OperationIDFunc ops = tu::CountingOps(int64_t{1} << 42);
  // Prepared by hand instead of through PushAll, so that the test can drop the answer between
  // sending and applying.
  SONAVEL_ASSERT_OK_AND_ASSIGN(PushBatch first, a.PreparePush(a_->session(), ops, 100));
  ASSERT_EQ(svc_->Sync().Push(a_->accountID(), first.Body).status, 200);  // the answer is lost
  // Taken after the first push, so any operation applied by the second one would show as a higher
  // sequence.
  const int64_t seq = svc_->Sync().Sequence(a_->accountID());
  SONAVEL_ASSERT_OK_AND_ASSIGN(PushBatch again, a.PreparePush(a_->session(), ops, 100));
  // The same ID source is passed again and could hand out new IDs, yet the batch must keep the
  // ones it was first given. That lets the service recognise the resend.
  EXPECT_EQ(again, first);
  fake::PushAnswer answer = svc_->Sync().Push(a_->accountID(), again.Body);
  ASSERT_EQ(answer.status, 200);
  // The answer to the resend must settle the queue just as the lost one would have.
  a_->ApplyAnswer(answer.body);
  EXPECT_EQ(svc_->Sync().Sequence(a_->accountID()), seq);  // nothing applied twice
  EXPECT_THAT(a.SyncStatus(a_->session()), IsOkAndHolds(library::SyncStatus{0, 0, 0, false}));
}

}  // namespace
}  // namespace sonavel::library
