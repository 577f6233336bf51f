// Plugin activations, epochs, state, snapshots and grants.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::base::sqlite::ErrConstraint;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
namespace tu = testutil;

// Runs the plugin methods of Store against a database file in a temporary directory, opened anew
// for each test by the fixture. The helpers build a valid activation and a valid grant, and the
// tests vary single fields of them to provoke one particular error. Many steps build on the rows
// and revisions left by earlier steps of the same test, so their order matters.
const std::string kHex(64, 'a');
const PluginPrincipal kP{"ed25519-sha256:" + kHex, "org.example.tool"};
const std::string kDigest = "sha256:" + kHex;

// Principal stays empty: the store takes it from the commit, as CommitExpectations confirms by
// reading kP back.
PluginActivationRecord record(int64_t epoch, std::string digest = kDigest) {
  return {.Version = "1.0.0",
          .CodeDigest = std::move(digest),
          .StateEpoch = epoch,
          .Status = "active",
          .ActivatedAt = "2025-03-01T10:34:56Z"};
}

// Without arguments this is still an acceptable grant, one that permits nothing. Revision is left
// at 0 because the store assigns it.
PluginGrantRecord grant(std::vector<std::string> perms = {}, std::vector<std::string> ends = {}) {
  return {.Principal = kP,
          .Origin = "external",
          .ContentDigest = kDigest,
          .Permissions = std::move(perms),
          .EndpointIDs = std::move(ends),
          .ApprovedAt = "2025-03-01T10:34:56Z"};
}

// The clock and the directory are declared before the store, so they are destroyed after it and
// outlive its use of them.
class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = tu::MustOpen(dir_ / "lib.db", clock_); }
  // A first activation at epoch 1 with its epoch row.
  void Activate() {
    // Works once per principal, since a commit without Expect conflicts with an existing
    // activation. A failed ASSERT here leaves only this helper; the calling test runs on.
    ASSERT_THAT(s_->PluginCommit({.Principal = kP, .Record = record(1), .NewEpochs = {1}}), IsOk());
  }
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  std::unique_ptr<Store> s_;
};

// Covers the mismatches between what a commit expects and what is stored: an activation expected
// but absent, one present but not expected, and one with another epoch.
TEST_F(PluginsTest, CommitExpectations) {
  EXPECT_THAT(s_->PluginActivation(kP), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(s_->PluginActivations(), IsOkAndHolds(::testing::IsEmpty()));
  // An expectation for a principal without activation: nothing written.
  EXPECT_THAT(s_->PluginCommit({.Principal = kP,
                                .Expect = PluginExpect{kDigest, 1},
                                .Record = record(1),
                                .NewEpochs = {1}}),
              ErrorIs(ErrPluginRecordConflict));
  // The refused commit also listed epoch 1 as new, so an empty list shows that this part was not
  // kept.
  EXPECT_THAT(s_->PluginEpochs(kP), IsOkAndHolds(::testing::IsEmpty()));
  Activate();
  auto a = s_->PluginActivation(kP);
  ASSERT_THAT(a, IsOk());
  // There are two layers to get through: the Result was checked above, and this checks the
  // optional inside it before it is dereferenced.
  ASSERT_TRUE(*a);
  EXPECT_EQ((*a)->Principal, kP);
  EXPECT_EQ((*a)->StateEpoch, 1);
  EXPECT_THAT(s_->PluginCommit({.Principal = kP, .Record = record(2)}),
              ErrorIs(ErrPluginRecordConflict));
  // The digest matches and the epoch does not (2 against the stored 1), which shows that both are
  // compared.
  EXPECT_THAT(
      s_->PluginCommit({.Principal = kP, .Expect = PluginExpect{kDigest, 2}, .Record = record(2)}),
      ErrorIs(ErrPluginRecordConflict));
}

// Each commit carries a new epoch, a snapshot and a grant beside its bad record. Comparing dumps
// of the database shows that none of these parts stays behind when the record is refused.
TEST_F(PluginsTest, RefusedRecordRollsTheWholeCommitBack) {
  Activate();
  const std::string before = tu::LogicalDump(dir_ / "lib.db");
  // The bad values are epoch 0, a digest without the sha256 prefix and a status other than active
  // or disabled. The same Expect fits every round because no earlier round changed the activation.
  for (const PluginActivationRecord& bad :
       {record(0), record(2, "md5:x"),
        PluginActivationRecord{.CodeDigest = kDigest, .StateEpoch = 2, .Status = "on"}}) {
    EXPECT_THAT(s_->PluginCommit({.Principal = kP,
                                  .Expect = PluginExpect{kDigest, 1},
                                  .Record = bad,
                                  .NewEpochs = {2},
                                  .AddSnapshots = {{.Epoch = 1, .CodeDigest = kDigest}},
                                  .Grant = PluginGrantWrite{grant(), 0}}),
                ErrorIs(ErrConstraint));
  }
  EXPECT_EQ(tu::LogicalDump(dir_ / "lib.db"), before);
}

TEST_F(PluginsTest, CommitKeepsExistingEpochStateAndGrantErrors) {
  Activate();
  ASSERT_THAT(s_->PluginStatePut(kP, 1, "k", "v", 0, {}), IsOkAndHolds(1));
  // Lists epoch 1 as new although it exists. The value and its revision 1 must survive, so
  // creating an epoch again may not reset it.
  ASSERT_THAT(s_->PluginCommit({.Principal = kP,
                                .Expect = PluginExpect{kDigest, 1},
                                .Record = record(1),
                                .NewEpochs = {1}}),
              IsOk());
  EXPECT_THAT(s_->PluginStateGet(kP, 1, "k"),
              IsOkAndHolds(::testing::Optional(PluginStateValue{"k", "v", 1})));
  // An empty Record means revoke. The expected revision 0 is right for a principal without a
  // grant, so the error is about the missing grant and not about the revision.
  EXPECT_THAT(s_->PluginCommit({.Principal = kP,
                                .Expect = PluginExpect{kDigest, 1},
                                .Record = record(1),
                                .Grant = PluginGrantWrite{{}, 0}}),
              ErrorIs(ErrPluginRecordNotFound));
  // No grant was ever stored, so the current revision is 0 and the expected 3 does not match.
  EXPECT_THAT(s_->PluginCommit({.Principal = kP,
                                .Expect = PluginExpect{kDigest, 1},
                                .Record = record(1),
                                .Grant = PluginGrantWrite{grant(), 3}}),
              ErrorIs(ErrPluginStateRevision));
  // Valid in itself, but made out to another package than the commit, which is enough to refuse
  // it.
  PluginGrantRecord other = grant();
  other.Principal.PackageID = "org.example.other";
  EXPECT_THAT(s_->PluginCommit({.Principal = kP,
                                .Expect = PluginExpect{kDigest, 1},
                                .Record = record(1),
                                .Grant = PluginGrantWrite{other, 0}}),
              ErrorIs(ErrInvalidPluginGrant));
  // Epoch 9 has no snapshot; marking it superseded changes nothing and is not an error.
  ASSERT_THAT(s_->PluginCommit({.Principal = kP,
                                .Expect = PluginExpect{kDigest, 1},
                                .Record = record(1),
                                .SetSuperseded = {{9, "later"}}}),
              IsOk());
}

TEST_F(PluginsTest, StatusAndEffects) {
  Activate();
  // The digest names the activation the caller means, so a status change aimed at other code is a
  // conflict.
  EXPECT_THAT(s_->PluginSetStatus(kP, "sha256:other", "disabled", "user"),
              ErrorIs(ErrPluginRecordConflict));
  ASSERT_THAT(s_->PluginSetStatus(kP, kDigest, "disabled", "user"), IsOk());
  EXPECT_EQ((*s_->PluginActivation(kP))->DisabledReason, "user");
  ASSERT_THAT(s_->PluginMarkEffectsStarted(kP, kDigest, 1), IsOk());
  // Marking twice succeeds, so a caller may repeat the call. It also works while the activation is
  // disabled, as it is here.
  ASSERT_THAT(s_->PluginMarkEffectsStarted(kP, kDigest, 1), IsOk());
  EXPECT_TRUE((*s_->PluginActivation(kP))->EffectsStarted);
  EXPECT_THAT(s_->PluginMarkEffectsStarted(kP, kDigest, 2), ErrorIs(ErrPluginRecordConflict));
}

TEST_F(PluginsTest, EpochsAndSnapshots) {
  EXPECT_THAT(s_->PluginNextEpoch(kP), IsOkAndHolds(1));
  // Epochs 1 and 3 get epoch rows, while 5, 2 and 7 appear in snapshots alone and out of order, to
  // test both the numbering and the sorting.
  ASSERT_THAT(s_->PluginCommit({.Principal = kP,
                                .Record = record(3),
                                .NewEpochs = {1, 3},
                                .AddSnapshots = {{.Epoch = 5, .CodeDigest = kDigest},
                                                 {.Epoch = 2, .CodeDigest = kDigest},
                                                 {.Epoch = 7, .CodeDigest = kDigest}}}),
              IsOk());
  // One above the highest number in use, snapshots included: the highest epoch row is 3, the
  // highest snapshot 7, so the next is 8. A snapshot's number is thus not handed out again while
  // it is kept.
  EXPECT_THAT(s_->PluginNextEpoch(kP), IsOkAndHolds(8));
  auto snaps = s_->PluginSnapshots(kP);
  ASSERT_THAT(snaps, IsOk());
  ASSERT_EQ(snaps->size(), 3u);
  EXPECT_EQ((*snaps)[0].Epoch, 7);
  EXPECT_EQ((*snaps)[2].Epoch, 2);
  ASSERT_THAT(s_->PluginStatePut(kP, 1, "k", "v", -1, {}), IsOk());
  // Epoch 42 does not exist and is passed over. Dropping epoch 1 takes its key k along, as the
  // empty list below shows.
  ASSERT_THAT(s_->PluginDropEpochs(kP, {1, 42}), IsOk());
  EXPECT_THAT(s_->PluginEpochs(kP), IsOkAndHolds(ElementsAre(3)));
  EXPECT_THAT(s_->PluginStateList(kP, 1), IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_THAT(s_->PluginStatePrincipals(), IsOkAndHolds(ElementsAre(kP)));
  // With the last epoch row gone the principal is no longer listed, although its activation and
  // snapshots were not deleted.
  ASSERT_THAT(s_->PluginDropEpochs(kP, {3}), IsOk());
  EXPECT_THAT(s_->PluginStatePrincipals(), IsOkAndHolds(::testing::IsEmpty()));
}

// The first puts leave a with 6 bytes at revision 2 and b with 4 bytes at revision 1; the table of
// cases starts from there.
TEST_F(PluginsTest, StatePutRevisionsAndLimits) {
  Activate();
  EXPECT_THAT(s_->PluginStatePut(kP, 9, "k", "v", -1, {}), ErrorIs(ErrPluginRecordNotFound));
  EXPECT_THAT(s_->PluginStatePut(kP, 1, "a", "123456", 0, {}), IsOkAndHolds(1));
  EXPECT_THAT(s_->PluginStatePut(kP, 1, "a", "x", 0, {}), ErrorIs(ErrPluginStateRevision));
  EXPECT_THAT(s_->PluginStatePut(kP, 1, "a", "123456", -1, {}), IsOkAndHolds(2));
  EXPECT_THAT(s_->PluginStatePut(kP, 1, "b", "1234", 0, {}), IsOkAndHolds(1));
  struct Case {
    std::string key, value;
    int64_t expect;
    PluginStateLimits limits;
    std::string err;  // "" for success
  };
  // The cases run in order on one store. The fourth adds c with 4 bytes, so for b the other keys
  // then hold 6 + 4 = 10 bytes: a value of 4 reaches the limit of 14 and passes, one of 5 makes 15
  // and fails. The last case breaks the size limit as well, but its expected revision 0 is wrong
  // for the existing b, and that error has to win.
  const Case cases[] = {
      {"c", "x", 0, {.MaxKeys = 2}, "library: plugin state limit: key count"},
      {"b", "9999", -1, {.MaxKeys = 2}, ""},
      {"c", "12345", 0, {.MaxValueBytes = 4}, "library: plugin state limit: value size"},
      {"c", "1234", 0, {.MaxValueBytes = 4}, ""},
      {"b", "4444", -1, {.MaxTotalBytes = 14}, ""},
      {"b", "55555", -1, {.MaxTotalBytes = 14}, "library: plugin state limit: total size"},
      {"b",
       std::string(99, 'x'),
       0,
       {.MaxValueBytes = 4},
       "library: plugin state revision differs"},
  };
  for (const Case& c : cases) {
    auto r = s_->PluginStatePut(kP, 1, c.key, c.value, c.expect, c.limits);
    if (c.err.empty()) {
      EXPECT_THAT(r, IsOk()) << c.key << " " << c.value;
    } else {
      ASSERT_FALSE(r) << c.key << " " << c.value;
      // The text tells which of the three limits was hit; ErrPluginStateLimit, checked below, is
      // common to them.
      EXPECT_EQ(r.error().Text(), c.err);
      if (c.err.find("limit") != std::string::npos) {
        EXPECT_THAT(r, ErrorIs(ErrPluginStateLimit));
      }
    }
  }
  ASSERT_THAT(s_->PluginStateDelete(kP, 1, "a"), IsOk());
  // Deleting again succeeds, and the put that follows gets revision 1, not 3, because a delete
  // forgets the count.
  ASSERT_THAT(s_->PluginStateDelete(kP, 1, "a"), IsOk());
  EXPECT_THAT(s_->PluginStatePut(kP, 1, "a", "again", -1, {}), IsOkAndHolds(1));
  EXPECT_THAT(s_->PluginStateGet(kP, 1, "zz"), IsOkAndHolds(std::nullopt));
}

TEST_F(PluginsTest, StateCopyReplacesTheTarget) {
  Activate();
  EXPECT_THAT(s_->PluginStateCopy(kP, 4, 5), ErrorIs(ErrPluginRecordNotFound));
  ASSERT_THAT(s_->PluginStatePut(kP, 1, "a", "1", -1, {}), IsOk());
  // The second put raises a to revision 2, so the comparison after the copy can tell a preserved
  // revision from one restarted at 1.
  ASSERT_THAT(s_->PluginStatePut(kP, 1, "a", "2", -1, {}), IsOk());
  ASSERT_THAT(s_->PluginCommit({.Principal = kP,
                                .Expect = PluginExpect{kDigest, 1},
                                .Record = record(1),
                                .NewEpochs = {2}}),
              IsOk());
  // Exists only in the target and must be gone after the copy.
  ASSERT_THAT(s_->PluginStatePut(kP, 2, "stale", "x", -1, {}), IsOk());
  ASSERT_THAT(s_->PluginStateCopy(kP, 1, 2), IsOk());
  EXPECT_THAT(s_->PluginStateList(kP, 2), IsOkAndHolds(ElementsAre(PluginStateValue{"a", "2", 2})));
  EXPECT_THAT(s_->PluginStateCopy(kP, 1, 1), ErrorIs(ErrPluginRecordConflict));
}

// Calls validGrant directly, without the store. Every variant starts from the same grant and is
// changed by one lambda; the last line shows that the unchanged grant is valid, so a refusal comes
// from the change.
TEST_F(PluginsTest, GrantRules) {
  PluginGrantRecord bundled{.Principal = {"sonavel-bundled", "sonavel.art"},
                            .Origin = "bundled",
                            .ContentDigest = kDigest,
                            .ApprovedAt = "t"};
  EXPECT_THAT(validGrant(bundled), IsOk());
  std::vector<std::pair<std::string, PluginGrantRecord>> bad;
  auto variant = [&](std::string name, auto change) {
    PluginGrantRecord r = grant({"network.request"}, {"api"});
    change(r);
    bad.emplace_back(std::move(name), std::move(r));
  };
  variant("bundled origin for external key", [](auto& r) { r.Origin = "bundled"; });
  variant("external sonavel package", [](auto& r) { r.Principal.PackageID = "sonavel.x"; });
  variant("no dot", [](auto& r) { r.Principal.PackageID = "tool"; });
  // The prefix of 2 bytes and 127 letters make 129.
  variant("129 bytes", [](auto& r) { r.Principal.PackageID = "a." + std::string(127, 'b'); });
  variant("upper-case digest", [](auto& r) { r.ContentDigest = "sha256:" + std::string(64, 'A'); });
  variant("63 hex key", [](auto& r) { r.Principal.PublisherKeyID.pop_back(); });
  variant("no approval time", [](auto& r) { r.ApprovedAt.clear(); });
  variant("nine permissions", [](auto& r) { r.Permissions.resize(9, "state.own"); });
  variant("twice", [](auto& r) { r.Permissions.push_back("network.request"); });
  variant("unknown", [](auto& r) { r.Permissions.push_back("fs.write"); });
  variant("network without endpoint", [](auto& r) { r.EndpointIDs.clear(); });
  // Replaces the permissions but keeps the endpoint api, which is not allowed without
  // network.request.
  variant("endpoint without network", [](auto& r) { r.Permissions = {"state.own"}; });
  variant("underscore endpoint", [](auto& r) { r.EndpointIDs = {"a_b"}; });
  variant("digit endpoint", [](auto& r) { r.EndpointIDs = {"1a"}; });
  variant("endpoint twice", [](auto& r) { r.EndpointIDs = {"api", "api"}; });
  for (const auto& [name, r] : bad)
    EXPECT_THAT(validGrant(r), ErrorIs(ErrInvalidPluginGrant)) << name;
  EXPECT_THAT(validGrant(grant({"network.request"}, {"api"})), IsOk());
}

// A principal has one counter that rises by 1 on each put and each revoke and outlives the grant
// itself. An old revision therefore cannot match a later grant by chance.
TEST_F(PluginsTest, GrantRevisionsNeverGoBack) {
  EXPECT_THAT(s_->PluginGrant(kP), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(s_->PluginGrantPut(grant(), 0), IsOkAndHolds(1));
  EXPECT_THAT(s_->PluginGrantRevision(kP), IsOkAndHolds(1));
  EXPECT_THAT(s_->PluginGrantPut(grant(), 0), ErrorIs(ErrPluginStateRevision));
  EXPECT_THAT(s_->PluginGrantPut(grant({"state.own"}), 1), IsOkAndHolds(2));
  auto g = s_->PluginGrant(kP);
  ASSERT_THAT(g, IsOk());
  ASSERT_TRUE(*g);
  EXPECT_EQ((*g)->Permissions, std::vector<std::string>{"state.own"});
  EXPECT_EQ((*g)->Revision, 2);
  EXPECT_THAT(s_->PluginGrantRevoke(kP, 2), IsOkAndHolds(3));
  EXPECT_THAT(s_->PluginGrant(kP), IsOkAndHolds(std::nullopt));
  // The revision is right, but there is no grant left to revoke. The call fails and the counter
  // stays at 3.
  EXPECT_THAT(s_->PluginGrantRevoke(kP, 3), ErrorIs(ErrPluginRecordNotFound));
  EXPECT_THAT(s_->PluginGrantRevision(kP), IsOkAndHolds(3));
  // Uninstalling revokes and keeps the counter.
  EXPECT_THAT(s_->PluginGrantPut(grant(), 3), IsOkAndHolds(4));
  Activate();
  ASSERT_THAT(s_->PluginDelete(kP), IsOk());
  // The put made it 4 and the revoke inside PluginDelete makes it 5.
  EXPECT_THAT(s_->PluginGrantRevision(kP), IsOkAndHolds(5));
  EXPECT_THAT(s_->PluginActivation(kP), IsOkAndHolds(std::nullopt));
  // Epochs, unlike grant revisions, start again at 1 after a delete.
  EXPECT_THAT(s_->PluginNextEpoch(kP), IsOkAndHolds(1));
  ASSERT_THAT(s_->PluginDelete(kP), IsOk());
}

}  // namespace
}  // namespace sonavel::library
