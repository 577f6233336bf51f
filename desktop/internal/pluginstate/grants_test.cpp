// The grant store on a real library store.
#include "pluginstate/grants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginstate/manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::pluginstate {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using testutil::DigestOf;
using testutil::Env;
using testutil::Version;

const pluginauthority::Principal kP{pluginpkg::testsupport::MakeTestKey(1).ID, "org.example.hello"};

// What every package version declares.
class Manifests : public ManifestSource {
 public:
  base::Result<pluginauthority::Manifest> Manifest(const pluginauthority::Principal&,
                                                   std::string_view digest) override {
    ++calls;
    // This one digest plays a package the source doesn't know, which lets a test see the source's
    // own error stop an approval.
    if (digest == "sha256:" + std::string(64, '0')) return base::Error::New("unknown package");
    return pluginauthority::Manifest{
        .Permissions = {"state.own", "network.request", "track.read"},
        .Endpoints = {
            {.ID = "search", .Origin = "https://api.example.org", .Path = "/v1", .Method = "GET"}}};
  }
  int calls = 0;
};

// The grant store keeps references to the records, the manifests and the clock, so it has to be
// declared after them: it is then built last and destroyed first.
struct Fixture {
  Env e;
  Manifests manifests;
  GrantStore grants{*e.records, manifests, e.clock};
  // By default a valid approval for version 1.0.0. It leaves out "track.read", which the manifest
  // declares: a user may approve less than the package asks for.
  Approval approval(uint64_t expect, std::string digest = "") {
    return {.Principal = kP,
            .Origin = "external",
            .ContentDigest = digest.empty() ? DigestOf(Version("1.0.0")) : digest,
            .Permissions = {"network.request", "state.own"},
            .EndpointIDs = {"search"},
            .ExpectRevision = expect};
  }
};

// Follows the revision through one life: 0 at the start, 1 and 2 after two approvals, 3 after the
// revocation, and a last approval that expects 3.
TEST(GrantStoreTest, CompareAndSet) {
  Fixture f;
  EXPECT_THAT(f.grants.Revision(kP), IsOkAndHolds(0u));
  EXPECT_THAT(f.grants.ApprovedGrant(kP), IsOkAndHolds(std::nullopt));
  auto first = f.grants.Approve(f.approval(0));
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->GrantRevision, 1u);
  EXPECT_EQ(first->ApprovedAt, testutil::StartTime());
  // Revision 0 was current a moment ago, but the first approval used it up. The next line shows
  // that the refused call did not move the counter.
  EXPECT_THAT(f.grants.Approve(f.approval(0)), ErrorIs(ErrStateRevision));
  EXPECT_THAT(f.grants.Revision(kP), IsOkAndHolds(1u));

  // What the store keeps reads back as the same record.
  auto stored = f.grants.ApprovedGrant(kP);
  ASSERT_THAT(stored, IsOk());
  ASSERT_TRUE(*stored);
  // Compares every field the record's equality covers, including the time, which has been through
  // its text form in between.
  EXPECT_EQ(**stored, *first);
  EXPECT_EQ(f.e.store->PluginGrant({kP.PublisherKeyID, kP.PackageID}).value()->ApprovedAt,
            "2025-03-01T10:34:56Z");

  // 1.5 seconds pass but the second approval is stamped one second later, because build rounds
  // down.
  f.e.clock.Advance(std::chrono::milliseconds(1500));
  auto second = f.grants.Approve(f.approval(1));
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->GrantRevision, 2u);
  EXPECT_EQ(second->ApprovedAt, testutil::StartTime() + std::chrono::seconds(1));

  EXPECT_THAT(f.grants.Revoke(kP, 1), ErrorIs(ErrStateRevision));
  EXPECT_THAT(f.grants.Revoke(kP, 2), IsOkAndHolds(3u));
  EXPECT_THAT(f.grants.ApprovedGrant(kP), IsOkAndHolds(std::nullopt));
  // The expected revision 3 is current, so this fails for another reason: there is no grant left
  // to revoke.
  EXPECT_THAT(f.grants.Revoke(kP, 3), ErrorIs(library::ErrPluginRecordNotFound));
  // Revision 2 belonged to the revoked grant. Since the counter went on to 3, an approval prepared
  // before the revocation can't bring the grant back.
  EXPECT_THAT(f.grants.Approve(f.approval(2)), ErrorIs(ErrStateRevision));
  EXPECT_THAT(f.grants.Approve(f.approval(3)), IsOk());
}

TEST(GrantStoreTest, RefusedApprovalsWriteNothing) {
  Fixture f;
  Approval undeclared = f.approval(0);
  // Added to an otherwise valid approval, so the refusal can be due to nothing but the undeclared
  // permission.
  undeclared.Permissions.push_back("ui.publish");
  auto r = f.grants.Approve(undeclared);
  ASSERT_FALSE(r);
  ASSERT_NE(pluginauthority::AsError(r.error()), nullptr);
  EXPECT_EQ(pluginauthority::AsError(r.error())->Rule, "manifest-permission");
  Approval bundled = f.approval(0);
  // The permissions and endpoints stay valid; just the origin differs from the approval that
  // CompareAndSet stores.
  bundled.Origin = "bundled";
  EXPECT_EQ(pluginauthority::AsError(f.grants.Approve(bundled).error())->Rule, "G2");
  EXPECT_FALSE(f.grants.Approve(f.approval(0, "sha256:" + std::string(64, '0'))));
  // Checked after all three refusals: had any of them reached the store, the revision would no
  // longer be 0.
  EXPECT_THAT(f.grants.Revision(kP), IsOkAndHolds(0u));
  EXPECT_THAT(f.grants.ApprovedGrant(kP), IsOkAndHolds(std::nullopt));
  // Manifest passes the digest on as it is and leaves it to the source to judge, even when it is
  // not a well-formed one.
  EXPECT_THAT(f.grants.Manifest(kP, "sha256:x"), IsOk());
}

TEST(GrantStoreTest, GrantCommittedWithItsActivation) {
  Fixture f;
  const Package v1 = Version("1.0.0");
  // A grant write that GrantsFrom refuses never reaches Activate.
  Approval undeclared = f.approval(0);
  undeclared.EndpointIDs = {"lyrics"};
  auto refused = f.grants.GrantWrite(undeclared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(pluginauthority::AsError(refused.error())->Rule, "manifest-endpoint");

  auto write = f.grants.GrantWrite(f.approval(0));
  ASSERT_THAT(write, IsOk());
  EXPECT_EQ(write->ExpectRevision, 0);
  // The record's own revision stays 0, as the store assigns the number at the commit.
  EXPECT_EQ(write->Record->Revision, 0);
  // A failed commit: neither the activation nor the grant.
  f.e.recordCalls.Arm(3, false);  // record, next epoch, commit
  // There is no earlier activation, so Activate makes no snapshot or state calls, and the third
  // records call is the commit itself. By then the files are installed, yet neither record may be
  // visible.
  EXPECT_FALSE(f.e.m->Activate({.Principal = testutil::P(), .Package = v1, .Grant = *write}));
  f.e.recordCalls.Disarm();
  EXPECT_THAT(f.e.m->Active(testutil::P()), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(f.grants.ApprovedGrant(kP), IsOkAndHolds(std::nullopt));
  // A stale expectation refuses the whole commit.
  ASSERT_THAT(f.grants.Approve(f.approval(0)), IsOk());
  // The same write as before still expects revision 0, but the separate approval has raised it to
  // 1. The activation has to fail with it, or the version would run under a grant it was not
  // prepared with.
  EXPECT_THAT(f.e.m->Activate({.Principal = testutil::P(), .Package = v1, .Grant = *write}),
              ErrorIs(ErrStateRevision));
  EXPECT_THAT(f.e.m->Active(testutil::P()), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(f.grants.Revision(kP), IsOkAndHolds(1u));
  // Both together.
  auto fresh = f.grants.GrantWrite(f.approval(1));
  ASSERT_THAT(fresh, IsOk());
  ASSERT_THAT(f.e.m->Activate({.Principal = testutil::P(), .Package = v1, .Grant = *fresh}),
              IsOk());
  // The activation record names the revision of the grant committed with it: expected 1, plus one.
  EXPECT_EQ((*f.e.m->Active(testutil::P()).value()).GrantRevision, 2);
  EXPECT_EQ((*f.grants.ApprovedGrant(kP).value()).GrantRevision, 2u);
}

TEST(GrantStoreTest, CorruptRecords) {
  Fixture f;
  library::PluginGrantRecord g{.Principal = {kP.PublisherKeyID, kP.PackageID},
                               .Origin = "external",
                               .ContentDigest = DigestOf(Version("1.0.0")),
                               .ApprovedAt = "yesterday"};
  // Written straight to the library store, which takes the time as plain text; GrantStore would
  // always format a valid one. The expected revision rises by one with each write.
  ASSERT_THAT(f.e.store->PluginGrantPut(g, 0), IsOk());
  EXPECT_THAT(f.grants.ApprovedGrant(kP), ErrorIs(ErrCorruptGrant));
  // Valid RFC 3339, but not the whole-second form that grants are stored in.
  g.ApprovedAt = "2025-03-01T10:34:56.5Z";
  ASSERT_THAT(f.e.store->PluginGrantPut(g, 1), IsOk());
  EXPECT_THAT(f.grants.ApprovedGrant(kP), ErrorIs(ErrCorruptGrant));
  // With the time corrected the same record is accepted, so the time text alone caused the two
  // refusals.
  g.ApprovedAt = "2025-03-01T10:34:56Z";
  ASSERT_THAT(f.e.store->PluginGrantPut(g, 2), IsOk());
  EXPECT_THAT(f.grants.ApprovedGrant(kP), IsOk());
}

}  // namespace
}  // namespace sonavel::pluginstate
