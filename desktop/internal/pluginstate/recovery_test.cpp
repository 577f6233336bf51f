// Rollback, restore, uninstall and Recover.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginstate/manager.h"
#include "pluginstate/manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::pluginstate {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::DigestOf;
using testutil::Env;
using testutil::P;
using testutil::Version;

// Unwraps twice, first the Result and then the optional, so it may only be called while P() has a
// record. A disabled record is returned like an active one.
library::PluginActivationRecord active(Env& e) { return *e.m->Active(P()).value(); }

// Keeps the order in which Snapshots lists them, so an ElementsAre check on the result covers the
// order as well as the epochs.
std::vector<int64_t> snapshotEpochs(Env& e) {
  std::vector<int64_t> out;
  // The list needs a name of its own: looping directly over value() of a temporary Result would
  // leave the loop reading a destroyed vector.
  const auto snaps = e.m->Snapshots(P()).value();
  for (const auto& s : snaps) out.push_back(s.Epoch);
  return out;
}

// Cuts off the first five characters, the length of "code/", so that the rest can be compared with
// the folder names Entries("code") yields.
std::string code(const Package& p) { return CodeDirOf(DigestOf(p)).substr(5); }

TEST(RecoveryTest, RollbackReturnsToTheOldVersionAndItsState) {
  Env e;
  const Package v1 = Version("1.0.0"), v2 = Version("2.0.0");
  ASSERT_THAT(
      e.m->Activate({.Principal = P(), .Package = v1, .GrantRevision = 4, .Selection = "old"}),
      IsOk());
  // Besides storing a value in epoch 1, this Put marks effects as started for 1.0.0. Without it
  // the EffectsStarted check after the rollback would prove nothing.
  ASSERT_THAT(e.m->Session(P()).value().Put("k", "old", -1), IsOk());
  // The new version would carry another grant revision; rollback restores
  // the one the snapshot remembered.
  ASSERT_THAT(e.m->Activate({.Principal = P(), .Package = v2, .GrantRevision = 5}), IsOk());
  // Opened but not written through: a single Put here would make the rollback fail with
  // ErrEffectsStarted.
  Session candidate = e.m->Session(P()).value();
  ASSERT_THAT(e.m->Rollback(P()), IsOk());
  const auto r = active(e);
  EXPECT_EQ(r.Version, "1.0.0");
  EXPECT_EQ(r.StateEpoch, 1);
  EXPECT_EQ(r.GrantRevision, 4);
  EXPECT_EQ(r.Selection, "old");
  EXPECT_FALSE(r.EffectsStarted);  // cleared by the switch
  // The rollback uses up its snapshot and drops the candidate's epoch 2, which leaves epoch 1 as
  // the only stored state.
  EXPECT_THAT(snapshotEpochs(e), IsEmpty());
  EXPECT_THAT(e.store->PluginEpochs(P()), IsOkAndHolds(ElementsAre(1)));
  EXPECT_THAT(e.m->Session(P()).value().List(),
              IsOkAndHolds(ElementsAre(library::PluginStateValue{"k", "old", 1})));
  // The candidate's session is fenced for reads too, as its generation is no longer the current
  // one.
  EXPECT_THAT(candidate.Get("k"), ErrorIs(ErrFenced));
  EXPECT_THAT(e.Entries("code"), ElementsAre(code(v1)));

  // With the snapshot used up, a second rollback has nowhere to go. That is a different error from
  // a principal without a record.
  EXPECT_THAT(e.m->Rollback(P()), ErrorIs(ErrNoSnapshot));
  EXPECT_THAT(e.m->Rollback({P().PublisherKeyID, "org.example.none"}), ErrorIs(ErrNotInstalled));
}

TEST(RecoveryTest, RollbackThatFailsLiftsTheFence) {
  Env e;
  ASSERT_THAT(e.Activate(Version("1.0.0")), IsOk());
  ASSERT_THAT(e.Activate(Version("2.0.0")), IsOk());
  Session s = e.m->Session(P()).value();
  // The session is opened before arming, so its own store read is not counted. Only the third call
  // fails, which lets the reads below work without disarming.
  e.recordCalls.Arm(3, false);  // record, snapshots, then the commit
  EXPECT_THAT(e.m->Rollback(P()), ErrorIs(testutil::ErrInjected));
  EXPECT_EQ(active(e).Version, "2.0.0");
  // This session still holds the generation from before the rollback, so List succeeds only if the
  // fence is down and the generation has not moved.
  EXPECT_THAT(s.List(), IsOk());
}

TEST(RecoveryTest, Restore) {
  Env e;  // KeepSnapshots 2
  std::vector<Package> v = {Version("1.0.0"), Version("1.1.0"), Version("1.2.0"), Version("1.3.0")};
  for (const Package& p : v) {
    ASSERT_THAT(e.Activate(p), IsOk());
    // State is carried into each new epoch and then overwritten here, so epoch n ends up holding
    // the n-th version string; epoch 2, for example, holds "1.1.0". The -1 is needed because from
    // the second round on the key already exists.
    ASSERT_THAT(e.m->Session(P()).value().Put("k", p.Version, -1), IsOk());
  }
  // Snapshots 3, 2, 1; the oldest superseded by the fourth activation.
  ASSERT_THAT(snapshotEpochs(e), ElementsAre(3, 2, 1));
  // Consent is checked before anything is looked up: the next line names an unknown principal and
  // still gets ErrRestoreConsent, not ErrNotInstalled.
  EXPECT_THAT(e.m->Restore(P(), 1, false), ErrorIs(ErrRestoreConsent));
  EXPECT_THAT(e.m->Restore({"x", "y.z"}, 1, false), ErrorIs(ErrRestoreConsent));
  // Epoch 4 belongs to the active record and is therefore not among the snapshots.
  EXPECT_THAT(e.m->Restore(P(), 4, true), ErrorIs(ErrNoSnapshot));
  EXPECT_THAT(e.m->Restore({P().PublisherKeyID, "org.example.none"}, 1, true),
              ErrorIs(ErrNotInstalled));
  Session before = e.m->Session(P()).value();
  // Moves the clock from 10:34:56 to 11:34:56, so that times written by the restore differ from
  // those written by the activations.
  e.clock.Advance(std::chrono::hours(1));
  ASSERT_THAT(e.m->Restore(P(), 2, true), IsOk());
  const auto r = active(e);
  EXPECT_EQ(r.Version, "1.1.0");
  // A restore goes back to the snapshot's own epoch instead of copying its state into a fifth one.
  EXPECT_EQ(r.StateEpoch, 2);
  EXPECT_THAT(e.m->Session(P()).value().Get("k"),
              IsOkAndHolds(::testing::Optional(
                  ::testing::Field(&library::PluginStateValue::Value, "1.1.0"))));
  EXPECT_THAT(before.Get("k"), ErrorIs(ErrFenced));
  // The replaced activation is the newest snapshot; beyond two, superseded.
  const auto snaps = e.m->Snapshots(P()).value();
  // Snapshots 3, 2, 1 lose the restored 2 and gain the replaced 4, giving 4, 3, 1. A superseded
  // snapshot stays in the list, so the size may exceed KeepSnapshots.
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0].Epoch, 4);
  EXPECT_EQ(snaps[0].Version, "1.3.0");
  EXPECT_EQ(snaps[0].TakenAt, "2025-03-01T11:34:56Z");
  EXPECT_EQ(snaps[0].SupersededAt, "");
  EXPECT_EQ(snaps[1].Epoch, 3);
  EXPECT_EQ(snaps[1].SupersededAt, "");
  EXPECT_EQ(snaps[2].Epoch, 1);
  EXPECT_EQ(snaps[2].SupersededAt, "2025-03-01T10:34:56Z");  // kept its earlier time

  // Restoring the oldest of three with KeepSnapshots 2 marks the lowest
  // remaining one superseded.
  ASSERT_THAT(e.m->Restore(P(), 1, true), IsOk());
  const auto after = e.m->Snapshots(P()).value();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].Epoch, 4);
  EXPECT_EQ(after[1].Epoch, 3);
  EXPECT_EQ(after[2].Epoch, 2);
  EXPECT_EQ(after[2].SupersededAt, "2025-03-01T11:34:56Z");
  // Epoch 1 was already marked superseded, and restoring it still worked: the mark alone does not
  // rule out a restore.
  EXPECT_EQ(active(e).StateEpoch, 1);
}

TEST(RecoveryTest, RestoreOfABrokenFolderChangesNothing) {
  Env e;
  const Package v1 = Version("1.0.0");
  ASSERT_THAT(e.Activate(v1), IsOk());
  ASSERT_THAT(e.Activate(Version("2.0.0")), IsOk());
  // The folder of 1.0.0 still exists at this point because a snapshot refers to it; taking away
  // one file is enough to break the match.
  ASSERT_THAT(e.fs->RemoveAll(CodeDirOf(DigestOf(v1)) + "/LICENSE.txt"), IsOk());
  Session s = e.m->Session(P()).value();
  auto r = e.m->Restore(P(), 1, true);
  EXPECT_THAT(r, ErrorIs(ErrFilesMismatch));
  EXPECT_THAT(r, ErrorHasText(::testing::EndsWith("file set")));
  EXPECT_EQ(active(e).Version, "2.0.0");
  // The failed restore neither uses up the snapshot nor fences the open session, so the running
  // version carries on as before.
  EXPECT_THAT(snapshotEpochs(e), ElementsAre(1));
  EXPECT_THAT(s.List(), IsOk());
}

TEST(RecoveryTest, Uninstall) {
  Env e;
  ASSERT_THAT(e.Activate(Version("1.0.0")), IsOk());
  ASSERT_THAT(e.Activate(Version("2.0.0")), IsOk());
  // Expected revision 0 stores this as the first grant. The revision check below relies on that
  // starting point.
  ASSERT_THAT(e.store->PluginGrantPut({.Principal = P(),
                                       .Origin = "external",
                                       .ContentDigest = active(e).CodeDigest,
                                       .ApprovedAt = "2025-03-01T10:34:56Z"},
                                      0),
              IsOk());
  Session s = e.m->Session(P()).value();
  ASSERT_THAT(e.m->Uninstall(P()), IsOk());
  EXPECT_THAT(e.m->Active(P()), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(e.m->Snapshots(P()), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(e.store->PluginEpochs(P()), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(e.store->PluginGrant(P()), IsOkAndHolds(std::nullopt));
  // The revision outlives the grant: storing it gave 1 and the uninstall moved it on to 2,
  // although the grant itself now reads as absent.
  EXPECT_THAT(e.store->PluginGrantRevision(P()), IsOkAndHolds(2));
  EXPECT_THAT(e.Entries("code"), IsEmpty());
  EXPECT_THAT(s.Get("k"), ErrorIs(ErrFenced));
  EXPECT_THAT(e.m->Session(P()), ErrorIs(ErrNotInstalled));
  // Uninstalling is repeatable, and a principal that was never installed succeeds in the same way.
  EXPECT_THAT(e.m->Uninstall(P()), IsOk());
  EXPECT_THAT(e.m->Uninstall({P().PublisherKeyID, "org.example.never"}), IsOk());
}

TEST(RecoveryTest, RecoverDisablesBrokenRecords) {
  Env e;
  // A second, intact principal shows that one broken record does not take others with it.
  const Principal other{P().PublisherKeyID, "org.example.other"};
  const Package v1 = Version("1.0.0");
  ASSERT_THAT(e.Activate(v1), IsOk());
  ASSERT_THAT(e.m->Activate({.Principal = other, .Package = Version("3.0.0")}), IsOk());
  Session s = e.m->Session(P()).value();
  // The active record's epoch is gone.
  ASSERT_THAT(e.store->PluginDropEpochs(P(), {1}), IsOk());
  RecoverReport first = e.m->Recover();
  // Disabling a record is a result, not a failure of the run, so Err stays clear.
  EXPECT_THAT(first.Err, IsOk());
  EXPECT_THAT(first.Disabled, ElementsAre(P()));
  EXPECT_EQ(active(e).Status, "disabled");
  EXPECT_EQ(active(e).DisabledReason, "state");
  EXPECT_THAT(e.m->Session(P()), ErrorIs(ErrDisabled));
  // Neither fenced nor moved on: the session opened before keeps its epoch.
  EXPECT_THAT(s.List(), IsOk());
  // Disabled lists only what this run changed; a record that was already disabled is not reported
  // again.
  EXPECT_THAT(e.m->Recover().Disabled, IsEmpty());

  // A broken folder disables with reason "files".
  ASSERT_THAT(e.fs->WriteFile(CodeDirOf(DigestOf(Version("3.0.0"))) + "/NOTICE.txt", "n"), IsOk());
  RecoverReport second = e.m->Recover();
  EXPECT_THAT(second.Disabled, ElementsAre(other));
  // The active helper reads P() only, so the other principal's record is fetched directly.
  EXPECT_EQ((*e.m->Active(other).value()).DisabledReason, "files");

  // Activating the package again makes it active, with a fresh epoch.
  ASSERT_THAT(e.Activate(v1), IsOk());
  EXPECT_EQ(active(e).Status, "active");
  // The number 1 is not handed out again although its epoch was dropped. The new epoch starts
  // empty, and the disabled record leaves no snapshot behind.
  EXPECT_EQ(active(e).StateEpoch, 2);
  EXPECT_THAT(e.m->Session(P()).value().List(), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(snapshotEpochs(e), IsEmpty());

  // The pass runs with Recover and reports what it did.
  ASSERT_THAT(e.fs->MkdirAll("staging/left"), IsOk());
  RecoverReport third = e.m->Recover();
  EXPECT_EQ(third.RemovedDirs, 1);
  EXPECT_THAT(third.Err, IsOk());
  // A store failure ends the run and is reported.
  e.recordCalls.Arm(1, false);
  EXPECT_THAT(e.m->Recover().Err, ErrorIs(testutil::ErrInjected));
}

}  // namespace
}  // namespace sonavel::pluginstate
