// Activation on a real store and a real plugin folder: installs, upgrades,
// refusals, snapshot retention, the collection pass and crash safety.
#include "pluginstate/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pluginstate/manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::pluginstate {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::DigestOf;
using testutil::Env;
using testutil::P;
using testutil::Version;

// A value the Manager has no sentinel for, so a match on it shows that the hook's own error came
// through Activate.
const base::ErrorId ErrHook{"test: hook failed"};

// A store error is recorded as a test failure, but a missing record is not: it yields an empty
// record, so the caller's field checks have to catch it, for instance through an empty Version.
library::PluginActivationRecord active(Env& e) {
  auto r = e.m->Active(P());
  EXPECT_THAT(r, IsOk());
  return r && *r ? **r : library::PluginActivationRecord{};
}

// Asks the store directly, past the Manager, so epochs that neither the record nor a snapshot
// names show up too. The order is ascending, the reverse of snapshotEpochs.
std::vector<int64_t> epochs(Env& e) { return e.store->PluginEpochs(P()).value(); }

std::vector<int64_t> snapshotEpochs(Env& e) {
  std::vector<int64_t> out;
  const auto snaps = e.m->Snapshots(P()).value();
  for (const auto& s : snaps) out.push_back(s.Epoch);
  return out;
}

std::string valueOf(Env& e, int64_t epoch, std::string_view key) {
  auto v = e.store->PluginStateGet(P(), epoch, key).value();
  return v ? v->Value : "<none>";
}

TEST(ManagerTest, NewMakesTheFolders) {
  Env e;
  EXPECT_THAT(e.Entries(""), ElementsAre("code", "staging"));
  struct stat st;
  ASSERT_EQ(::stat((e.plugins / "code").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  testutil::Countdown c;
  testutil::FailingFS failing(*e.fs, c);
  // The second file system call is the one to fail, so New is stopped part of the way through its
  // set-up and has to hand the error on.
  c.Arm(2, false);
  EXPECT_THAT(Manager::New(failing, *e.records, {}), ErrorIs(testutil::ErrInjected));
}

// The selection is exactly at its limit of 4096 bytes, the longest one accepted; RequestRules
// tries 4097.
TEST(ManagerTest, Install) {
  Env e;
  const Package v1 = Version("1.0.0");
  ASSERT_THAT(e.m->Activate({.Principal = P(),
                             .Package = v1,
                             .GrantRevision = 3,
                             .Selection = std::string(4096, 's')}),
              IsOk());
  const auto r = active(e);
  EXPECT_EQ(r.Version, "1.0.0");
  EXPECT_EQ(r.CodeDigest, DigestOf(v1));
  // A first install has no older epoch to copy, so numbering starts at 1 and no snapshot arises.
  EXPECT_EQ(r.StateEpoch, 1);
  EXPECT_EQ(r.GrantRevision, 3);
  EXPECT_EQ(r.Status, "active");
  EXPECT_FALSE(r.EffectsStarted);
  EXPECT_EQ(r.ActivatedAt, "2025-03-01T10:34:56Z");
  EXPECT_THAT(e.m->CodeDir(P()), IsOkAndHolds(CodeDirOf(DigestOf(v1))));
  EXPECT_THAT(VerifyDir(*e.fs, CodeDirOf(DigestOf(v1)), DigestOf(v1)), IsOk());
  EXPECT_THAT(e.Entries("staging"), IsEmpty());
  EXPECT_THAT(e.m->Snapshots(P()), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(epochs(e), ElementsAre(1));
  // Folders 0700, files 0600, all the way down.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(e.plugins / "code")) {
    struct stat st;
    // lstat judges a symbolic link itself, where stat would report the mode of its target and hide
    // the link.
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << entry.path();
  }
  // The publisher key matches but the package id does not: a record belongs to the pair.
  EXPECT_THAT(e.m->CodeDir({P().PublisherKeyID, "org.example.other"}), ErrorIs(ErrNotInstalled));
}

TEST(ManagerTest, RequestRules) {
  Env e;
  Package good = Version("1.0.0");
  EXPECT_THAT(
      e.m->Activate({.Principal = P(), .Package = good, .Selection = std::string(4097, 's')}),
      ::sonavel::testing::ErrorHasText("pluginstate: invalid package: selection too long"));
  // A version is three decimal numbers without sign, space or leading zero. The last entry has the
  // right form, but 99999999999999999999 exceeds even an unsigned 64-bit integer (about 1.8e19),
  // so it must be refused, not wrapped.
  for (std::string v : {"1.2", "1.2.3.4", "01.2.3", "1.2.03", "+1.2.3", "1.2.-3", "1. 2.3", "1.2.x",
                        "", "1..2", "99999999999999999999.0.0"}) {
    Package p = good;
    p.Version = v;
    EXPECT_THAT(e.Activate(p),
                ::sonavel::testing::ErrorHasText("pluginstate: invalid package: version"))
        << v;
  }
  // Works on a copy, so `good` stays complete for the cases that follow.
  auto without = [&](std::string name) {
    Package p = good;
    std::erase_if(p.Files, [&](const File& f) { return f.Path == name; });
    return p;
  };
  EXPECT_THAT(e.Activate(without("signature.ed25519")),
              ::sonavel::testing::ErrorHasText(::testing::EndsWith("required member missing")));
  EXPECT_THAT(e.Activate(without("checksums.json")),
              ::sonavel::testing::ErrorHasText(::testing::EndsWith("required member missing")));
  Package twice = good;
  // The second entry has the same path and the same data; the repeated path alone is enough for a
  // refusal.
  twice.Files.push_back(twice.Files[0]);
  EXPECT_THAT(e.Activate(twice),
              ::sonavel::testing::ErrorHasText(::testing::EndsWith("member path")));
  Package bad = good;
  // This path would resolve to "b", still inside the folder, yet a ".." part is refused in any
  // case.
  bad.Files.push_back({"a/../b", "x"});
  EXPECT_THAT(e.Activate(bad), ErrorIs(ErrInvalidPackage));
  // A member the inventory does not list fails the staging folder's check.
  Package extra = good;
  extra.Files.push_back({"NOTICE.txt", "n"});
  EXPECT_THAT(e.Activate(extra), ErrorIs(ErrFilesMismatch));
  EXPECT_THAT(e.Entries("staging"), IsEmpty());
  // Two things at once: a lone zero is not a leading zero, and the refusals above left no record
  // behind. Had one of them installed 1.0.0, this lower version would fail with ErrDowngrade.
  EXPECT_THAT(e.Activate(Package{"0.0.0", good.Files}), IsOk());
  EXPECT_THAT(e.m->Active(P()), IsOkAndHolds(::testing::Optional(::testing::Field(
                                    &library::PluginActivationRecord::Version, "0.0.0"))));
}

// The parts of a version compare as numbers. 1.9.9 is below 1.10.0 because 9 < 10, while a
// comparison as text would put it above and miss the downgrade.
TEST(ManagerTest, VersionRules) {
  Env e;
  const Package v110 = Version("1.10.0");
  ASSERT_THAT(e.Activate(v110), IsOk());
  EXPECT_THAT(e.Activate(v110), ErrorIs(ErrSameActive));
  EXPECT_THAT(e.Activate(Version("1.10.0", "rebuilt")), ErrorIs(ErrVersionDigestConflict));
  EXPECT_THAT(e.Activate(Version("1.9.9")), ErrorIs(ErrDowngrade));
  // Still the first epoch: the three refusals switched nothing.
  EXPECT_EQ(active(e).StateEpoch, 1);
  EXPECT_THAT(
      e.m->Activate({.Principal = P(), .Package = Version("1.9.9"), .AllowDowngrade = true}),
      IsOk());
  EXPECT_EQ(active(e).Version, "1.9.9");
}

TEST(ManagerTest, UpgradeWithMigrate) {
  Env e;
  ASSERT_THAT(e.Activate(Version("1.0.0")), IsOk());
  {
    auto s = e.m->Session(P());
    ASSERT_THAT(s, IsOk());
    // An expected revision of 0 demands that the key does not exist yet; the first write then
    // returns revision 1.
    ASSERT_THAT(s->Put("count", "1", 0), IsOkAndHolds(1));
    ASSERT_THAT(s->Put("old", "x", 0), IsOkAndHolds(1));
  }
  // Opened in the generation before the upgrade and used twice: inside Migrate, where the fence
  // stops it, and after the commit, where the newer generation does.
  auto before = e.m->Session(P()).value();
  std::vector<std::string> calls;
  Hooks hooks{.Quiesce = [&]() -> base::Result<void> {
                calls.push_back("quiesce");
                return base::Ok();
              },
              .Migrate = [&](const std::vector<library::PluginStateValue>& values,
                             StateWriter& w) -> base::Result<void> {
                calls.push_back("migrate");
                // Migrate gets the values of epoch 1 with their revisions, ordered by key. The
                // hook can use a Session here without a deadlock because hooks run with mu_ free
                // and session calls do not take opMu_.
                EXPECT_THAT(values, ElementsAre(library::PluginStateValue{"count", "1", 1},
                                                library::PluginStateValue{"old", "x", 1}));
                // Sessions of the old version are fenced while the upgrade runs.
                EXPECT_THAT(before.Get("count"), ErrorIs(ErrFenced));
                // The writer bypasses the fence but not the key rule: a key starts with a
                // lower-case letter. The refusal is just a returned error, so the migration may go
                // on.
                EXPECT_THAT(w.Put("Bad", "x"), ErrorIs(ErrInvalidKey));
                SONAVEL_RETURN_IF_ERROR(w.Put("count", "2"));
                return w.Delete("old");
              },
              .StartCandidate = [&]() -> base::Result<void> {
                calls.push_back("start");
                return base::Ok();
              },
              .Publish = [&]() -> base::Result<void> {
                calls.push_back("publish");
                return base::Ok();
              }};
  // Moves the upgrade to 11:34:56, an hour after the install, so the times checked below can come
  // only from the second activation.
  e.clock.Advance(std::chrono::hours(1));
  ASSERT_THAT(e.Activate(Version("1.1.0"), hooks), IsOk());
  EXPECT_THAT(calls, ElementsAre("quiesce", "migrate", "start", "publish"));
  const auto r = active(e);
  EXPECT_EQ(r.Version, "1.1.0");
  EXPECT_EQ(r.StateEpoch, 2);
  EXPECT_EQ(r.ActivatedAt, "2025-03-01T11:34:56Z");
  // The old epoch lives on unchanged in the snapshot of the old version.
  auto snaps = e.m->Snapshots(P()).value();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Epoch, 1);
  EXPECT_EQ(snaps[0].Version, "1.0.0");
  EXPECT_EQ(snaps[0].CodeDigest, DigestOf(Version("1.0.0")));
  EXPECT_EQ(snaps[0].TakenAt, "2025-03-01T11:34:56Z");
  // Empty means that the snapshot is still among those kept, two by default, and has no expiry
  // running.
  EXPECT_EQ(snaps[0].SupersededAt, "");
  EXPECT_EQ(valueOf(e, 1, "count"), "1");
  EXPECT_EQ(valueOf(e, 1, "old"), "x");
  EXPECT_THAT(before.Get("count"), ErrorIs(ErrFenced));
  // Revision -1 asks for no revision test, so the refusal cannot stem from a stale revision.
  EXPECT_THAT(before.Put("count", "3", -1), ErrorIs(ErrFenced));
  auto after = e.m->Session(P()).value();
  EXPECT_EQ(after.Epoch(), 2);
  // Copied values keep their revisions; the migration's write adds one.
  EXPECT_THAT(after.List(), IsOkAndHolds(ElementsAre(library::PluginStateValue{"count", "2", 2})));
  // Both code folders stay: the snapshot refers to the old one.
  EXPECT_EQ(e.Entries("code").size(), 2u);
}

// ErrSameActive holds for an active record only. Activating a disabled version again is a full
// activation: epoch 1 goes into a snapshot, epoch 2 is its copy, and both name the same code
// digest.
TEST(ManagerTest, ReactivatingADisabledVersion) {
  Env e;
  const Package v1 = Version("1.0.0");
  ASSERT_THAT(e.Activate(v1), IsOk());
  // Set through the store, since the Manager has no public call that disables one principal at
  // will.
  ASSERT_THAT(e.store->PluginSetStatus(P(), DigestOf(v1), "disabled", "user"), IsOk());
  EXPECT_THAT(e.m->Session(P()), ErrorIs(ErrDisabled));
  EXPECT_THAT(e.m->CodeDir(P()), ErrorIs(ErrDisabled));
  ASSERT_THAT(e.Activate(v1), IsOk());
  const auto r = active(e);
  EXPECT_EQ(r.Status, "active");
  EXPECT_EQ(r.StateEpoch, 2);
  EXPECT_THAT(snapshotEpochs(e), ElementsAre(1));
  EXPECT_EQ(e.m->Snapshots(P()).value()[0].CodeDigest, DigestOf(v1));
}

TEST(ManagerTest, FailingPublishLeavesTheNewVersionActive) {
  Env e;
  ASSERT_THAT(e.Activate(Version("1.0.0")), IsOk());
  auto old = e.m->Session(P()).value();
  // Publish runs after the commit, so its failure cannot undo the activation. The result matches
  // both ErrPublishFailed and the hook's own error, and the old session stays fenced because the
  // generation has moved on.
  auto r = e.Activate(Version("1.1.0"), {.Publish = [] { return base::Result<void>(ErrHook); }});
  EXPECT_THAT(r, ErrorIs(ErrPublishFailed));
  EXPECT_THAT(r, ErrorIs(ErrHook));
  EXPECT_EQ(active(e).Version, "1.1.0");
  EXPECT_THAT(old.List(), ErrorIs(ErrFenced));
  EXPECT_THAT(e.m->Session(P()).value().List(), IsOk());
}

TEST(ManagerTest, FailingHooksLeaveTheOldActivation) {
  for (std::string failing : {"quiesce", "migrate", "start"}) {
    Env e;
    ASSERT_THAT(e.Activate(Version("1.0.0")), IsOk());
    auto old = e.m->Session(P()).value();
    ASSERT_THAT(old.Put("k", "v", 0), IsOk());
    auto fail = [&](std::string name) {
      // Captures by value: `name` is a parameter of `fail` and is gone by the time the Manager
      // calls the returned hook.
      return [name, failing]() -> base::Result<void> {
        if (name == failing) return ErrHook;
        return base::Ok();
      };
    };
    Hooks hooks{.Quiesce = fail("quiesce"),
                .Migrate = [&](const auto&, StateWriter& w) -> base::Result<void> {
                  // Writes before it may fail, so a changed value already sits in the new epoch
                  // when the attempt is dropped. The old session must still read "v" afterwards.
                  SONAVEL_RETURN_IF_ERROR(w.Put("k", "migrated"));
                  return fail("migrate")();
                },
                .StartCandidate = fail("start")};
    EXPECT_THAT(e.Activate(Version("1.1.0"), hooks), ErrorIs(ErrHook)) << failing;
    const auto r = active(e);
    EXPECT_EQ(r.Version, "1.0.0") << failing;
    EXPECT_EQ(r.StateEpoch, 1) << failing;
    // The new epoch and the new code folder went with the pass that followed.
    EXPECT_THAT(epochs(e), ElementsAre(1)) << failing;
    // substr(5) cuts off "code/", as Entries lists bare names inside the folder.
    EXPECT_THAT(e.Entries("code"), ElementsAre(CodeDirOf(r.CodeDigest).substr(5))) << failing;
    // Sessions of the old generation work again.
    EXPECT_THAT(
        old.Get("k"),
        IsOkAndHolds(::testing::Optional(::testing::Field(&library::PluginStateValue::Value, "v"))))
        << failing;
    // A write works as well as a read: the fence is lifted and, without a commit, the generation
    // has not moved, so `old` still matches it.
    EXPECT_THAT(old.Put("k", "w", -1), IsOk()) << failing;
  }
}

// Activations fall on 10:34:56, 10:35:56, 10:36:56 and 10:37:56 and use epochs 1 to 4. With two
// snapshots kept, the fourth marks epoch 1 superseded at 10:37:56, and its seven days count from
// there.
TEST(ManagerTest, SnapshotRetentionAndExpiry) {
  Env e;
  const std::vector<std::string> versions = {"1.0.0", "1.1.0", "1.2.0", "1.3.0"};
  for (const std::string& v : versions) {
    ASSERT_THAT(e.Activate(Version(v)), IsOk()) << v;
    e.clock.Advance(std::chrono::minutes(1));
  }
  // The fourth activation marks the oldest of three snapshots superseded.
  auto snaps = e.m->Snapshots(P()).value();
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0].SupersededAt, "");
  EXPECT_EQ(snaps[1].SupersededAt, "");
  EXPECT_EQ(snaps[2].Epoch, 1);
  EXPECT_EQ(snaps[2].SupersededAt, "2025-03-01T10:37:56Z");
  // The active version plus three snapshots: a superseded snapshot holds on to its code folder
  // until it expires.
  EXPECT_EQ(e.Entries("code").size(), 4u);
  // Not yet expired a second before seven days have passed.
  e.clock.Advance(std::chrono::hours(7 * 24) - std::chrono::minutes(1) - std::chrono::seconds(1));
  // The loop left the clock at 10:38:56, a minute past the marking. Seven days less that minute
  // and one second puts this pass one second before the expiry.
  ASSERT_THAT(e.m->CollectGarbage(), IsOk());
  EXPECT_THAT(snapshotEpochs(e), ElementsAre(3, 2, 1));
  e.clock.Advance(std::chrono::seconds(1));
  // Now exactly seven days have passed, and that already counts as expired. Snapshot, epoch and
  // code folder go in the same pass.
  ASSERT_THAT(e.m->CollectGarbage(), IsOk());
  EXPECT_THAT(snapshotEpochs(e), ElementsAre(3, 2));
  EXPECT_THAT(epochs(e), ElementsAre(2, 3, 4));
  const std::string oldest = CodeDirOf(DigestOf(Version("1.0.0"))).substr(5);
  EXPECT_EQ(e.Entries("code").size(), 3u);
  EXPECT_THAT(e.Entries("code"), ::testing::Not(::testing::Contains(oldest)));
}

TEST(ManagerTest, CollectionPass) {
  Env e;
  ASSERT_THAT(e.Activate(Version("1.0.0")), IsOk());
  // Leftovers of several kinds: a plain file in "code", a folder with a well-formed digest name
  // that no record refers to, and a nested folder and a file in "staging".
  ASSERT_THAT(e.fs->WriteFile("code/stray", "x"), IsOk());
  ASSERT_THAT(e.fs->MkdirAll("code/sha256-" + std::string(64, 'e')), IsOk());
  ASSERT_THAT(e.fs->MkdirAll("staging/half/ui"), IsOk());
  ASSERT_THAT(e.fs->WriteFile("staging/file", "x"), IsOk());
  // An epoch nothing refers to, and a principal with epochs and no record.
  const Principal other{P().PublisherKeyID, "org.example.gone"};
  ASSERT_THAT(e.store->PluginCommit({.Principal = other,
                                     .Record = {.Version = "1.0.0",
                                                .CodeDigest = "sha256:" + std::string(64, 'f'),
                                                .StateEpoch = 1,
                                                .Status = "active",
                                                .ActivatedAt = "t"},
                                     .NewEpochs = {1, 2}}),
              IsOk());
  // Plain SQL takes away just the activation row, so the epochs of this principal stay behind
  // without an owner.
  e.Exec("DELETE FROM plugin_activation WHERE package_id = 'org.example.gone'");
  // Commits the current record again unchanged and adds epoch 7, which neither the record nor a
  // snapshot names. Expect states the digest and epoch in force.
  ASSERT_THAT(e.store->PluginCommit({.Principal = P(),
                                     .Expect = library::PluginExpect{active(e).CodeDigest, 1},
                                     .Record = active(e),
                                     .NewEpochs = {7}}),
              IsOk());
  ASSERT_THAT(e.m->CollectGarbage(), IsOk());
  EXPECT_THAT(e.Entries("code"), ElementsAre(CodeDirOf(active(e).CodeDigest).substr(5)));
  EXPECT_THAT(e.Entries("staging"), IsEmpty());
  EXPECT_THAT(epochs(e), ElementsAre(1));
  EXPECT_THAT(e.store->PluginStatePrincipals(), IsOkAndHolds(ElementsAre(P())));
  // A missing "code" folder is no error.
  ASSERT_THAT(e.fs->RemoveAll("code"), IsOk());
  // The active record still names a folder in "code", but the pass only removes and does not check
  // that named folders exist.
  EXPECT_THAT(e.m->CollectGarbage(), IsOk());
}

TEST(ManagerTest, ReusesAVerifiedFolderAndReplacesABrokenOne) {
  Env e;
  const Package v1 = Version("1.0.0");
  const std::string dir = CodeDirOf(DigestOf(v1));
  // A folder of the same digest left by an earlier attempt: reused as is.
  ASSERT_THAT(e.Activate(v1), IsOk());
  // Deletes through the store because Uninstall would run the collection pass and remove the very
  // folder that is to be reused.
  ASSERT_THAT(e.store->PluginDelete(P()), IsOk());
  // A count far out of reach: the calls are counted and none of them fails.
  e.fsCalls.Arm(1000000, false);
  ASSERT_THAT(e.Activate(v1), IsOk());
  const int64_t reuseCalls = e.fsCalls.Calls();
  // A broken folder of that digest is replaced.
  ASSERT_THAT(e.store->PluginDelete(P()), IsOk());
  // The folder keeps its digest name while its content changes, so Activate must verify the files
  // before reuse and not rely on the name.
  ASSERT_THAT(e.fs->WriteFile(dir + "/LICENSE.txt", "changed"), IsOk());
  e.fsCalls.Arm(1000000, false);
  ASSERT_THAT(e.Activate(v1), IsOk());
  // Installing the files again takes more file calls than verifying and reusing the folder did.
  EXPECT_GT(e.fsCalls.Calls(), reuseCalls);
  EXPECT_THAT(VerifyDir(*e.fs, dir, DigestOf(v1)), IsOk());
}

// What must hold after any failure or crash of an upgrade from v1 to v2
// and a collection pass: the old or the new activation, whole.
void expectWhole(Env& e, const Package& v1, const Package& v2, bool* upgraded) {
  // ASSERT_EQ can return only from a void function, so the outcome leaves through `upgraded`. The
  // caller sets it to false first, as a failed assertion here leaves it untouched.
  const auto r = active(e);
  ASSERT_EQ(r.Status, "active");
  *upgraded = r.CodeDigest == DigestOf(v2);
  // Collects the folder names and epochs that the record and its snapshots refer to. The
  // comparisons at the end are for equality, so both a lost item and a leftover one are noticed.
  std::set<std::string> referenced = {CodeDirOf(r.CodeDigest).substr(5)};
  std::set<int64_t> live = {r.StateEpoch};
  const auto snaps = e.m->Snapshots(P()).value();
  for (const auto& s : snaps) {
    referenced.insert(CodeDirOf(s.CodeDigest).substr(5));
    live.insert(s.Epoch);
  }
  if (*upgraded) {
    EXPECT_EQ(r.Version, "2.0.0");
    EXPECT_THAT(snapshotEpochs(e), ElementsAre(1));
    EXPECT_EQ(valueOf(e, r.StateEpoch, "k"), "migrated");
    EXPECT_EQ(valueOf(e, 1, "k"), "v1");
  } else {
    EXPECT_EQ(r.CodeDigest, DigestOf(v1));
    EXPECT_EQ(r.StateEpoch, 1);
    EXPECT_THAT(snapshotEpochs(e), IsEmpty());
    EXPECT_EQ(valueOf(e, 1, "k"), "v1");
  }
  for (const std::string& d : referenced) {
    // A folder is named "sha256-<hex>" and a digest is written "sha256:<hex>"; substr(7) drops the
    // first prefix to build the second.
    EXPECT_THAT(VerifyDir(*e.fs, "code/" + d, "sha256:" + d.substr(7)), IsOk()) << d;
  }
  const std::vector<std::string> code = e.Entries("code");
  EXPECT_EQ(std::set<std::string>(code.begin(), code.end()), referenced);
  EXPECT_THAT(e.Entries("staging"), IsEmpty());
  const std::vector<int64_t> ep = epochs(e);
  EXPECT_EQ(std::set<int64_t>(ep.begin(), ep.end()), live);
}

// Tries the upgrade over and over, with call 1, 2, 3 and so on failing or crashing, in four
// rounds: file or store calls, error or crash. A round ends when the upgrade finishes before call
// n comes up.
TEST(ManagerTest, EveryFailureOrCrashLeavesAWholeActivation) {
  const Package v1 = Version("1.0.0"), v2 = Version("2.0.0");
  auto migrate = [](const auto&, StateWriter& w) { return w.Put("k", "migrated"); };
  for (bool onFS : {true, false}) {
    for (bool crash : {false, true}) {
      int64_t n = 1;
      for (;; ++n) {
        SCOPED_TRACE(::testing::Message() << (onFS ? "file" : "store") << " call " << n
                                          << (crash ? " crashes" : " fails"));
        Env e;
        ASSERT_THAT(e.Activate(v1), IsOk());
        ASSERT_THAT(e.m->Session(P()).value().Put("k", "v1", 0), IsOk());
        auto old = e.m->Session(P()).value();
        testutil::Countdown& c = onFS ? e.fsCalls : e.recordCalls;
        // Armed after the install and the first write, so the count covers the upgrade alone.
        c.Arm(n, crash);
        auto r = e.Activate(v2, {.Migrate = migrate});
        const bool reached = c.Reached();
        // Disarmed before the checks, which use the same folder and store and must not run into
        // the injected failure.
        c.Disarm();
        if (!reached) {
          ASSERT_THAT(r, IsOk());
          break;
        }
        if (crash) {
          // The process died at call n: a new manager starts over the same
          // folder and store, and its first pass repairs what was left.
          auto fresh = Manager::New(*e.fs, *e.records, {.Now = [&] { return e.clock.Now(); }});
          ASSERT_THAT(fresh, IsOk());
          // Replaces the old Manager along with its generations and fences, which live in memory
          // only. `old` holds a plain pointer to that Manager and must not be used from here on,
          // hence the `!crash` test below.
          e.m = std::move(*fresh);
        }
        ASSERT_THAT(e.m->CollectGarbage(), IsOk());
        bool upgraded = false;
        expectWhole(e, v1, v2, &upgraded);
        // A failure after the commit leaves the upgrade in force, and then `old` is rightly
        // fenced. Only an upgrade that did not take effect must give the session back.
        if (!upgraded && !crash) {
          EXPECT_THAT(old.Put("k", "v1", -1), IsOk());  // the fence was lifted
        }
      }
      // Every call of the upgrade failed once: 28 file calls (the install,
      // the staging check, flushes, the move) and 7 store calls.
      EXPECT_EQ(n - 1, onFS ? 28 : 7);
    }
  }
}

TEST(ManagerTest, WritersNeverReachTheOldEpochAfterTheFence) {
  Env e;
  ASSERT_THAT(e.Activate(Version("1.0.0")), IsOk());
  std::mutex mu;
  std::condition_variable cv;
  int fencedSeen = 0;
  int newWrites = 0;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // One key per writer and no revision test, so the writers cannot get in each other's way and
      // a failed Put does not come from a revision conflict.
      const std::string key = fmt::format("w{}", w);
      for (int i = 0; !stop; ++i) {
        // A new session for each round: one opened before the commit would stay fenced and its
        // writer could not reach epoch 2.
        auto s = e.m->Session(P());
        if (!s) continue;
        auto r = s->Put(key, std::to_string(i), -1);
        std::scoped_lock lock(mu);
        if (!r && base::Is(r.error(), ErrFenced)) ++fencedSeen;
        if (r && s->Epoch() == 2) ++newWrites;
        cv.notify_all();
      }
    });
  }
  std::vector<library::PluginStateValue> atFence;
  Hooks hooks{.Migrate = [&](const std::vector<library::PluginStateValue>& values,
                             StateWriter&) -> base::Result<void> {
    // These values were read after the fence went up, so they are the last state epoch 1 may ever
    // have.
    atFence = values;
    // Hold the upgrade between fence and commit until writers ran into it.
    std::unique_lock lock(mu);
    // Waiting releases `mu`, so the writers can go on counting. Four refusals in total are enough;
    // they need not come from four different writers.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return fencedSeen >= 4; }));
    return base::Ok();
  }};
  ASSERT_THAT(e.Activate(Version("1.1.0"), hooks), IsOk());
  // Writes go on into the new epoch for a while.
  {
    std::unique_lock lock(mu);
    // Sixteen writes into epoch 2 show that the writers recovered, and give a stray write to epoch
    // 1 time to happen before the comparison.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return newWrites >= 16; }));
  }
  stop = true;
  // Destroying a jthread joins it. The loops watch `stop` and not the thread's stop token, so the
  // flag has to be set first or this line would wait forever. After it no writer runs and the
  // store can be compared.
  writers.clear();
  // The old epoch holds exactly what it held when the fence was set.
  EXPECT_EQ(e.store->PluginStateList(P(), 1).value(), atFence);
  EXPECT_EQ(active(e).StateEpoch, 2);
}

}  // namespace
}  // namespace sonavel::pluginstate
