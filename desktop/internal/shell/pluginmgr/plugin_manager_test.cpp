// The plugin manager over real signed packages, a real library partition and
// a real plugin folder: review, commit, grants, enabling, removal, trust and
// documentation.
#include "shell/pluginmgr/plugin_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "base/encoding.h"
#include "library/errors.h"
#include "pluginpkg/error.h"
#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Env;
using testutil::MakeTestKey;
using testutil::networkPackage;
using testutil::PackageBuilder;

// Drives the manager through whole user actions and checks the returned state, the plugin records,
// the files on disk and the principals passed to the Apply hook. A test usually builds a signed
// package, hands its bytes to Begin, then inspects the review or commits it with Allow; Revoke,
// Remove, Rows and Documentation work on what was installed. The table tests that need an Env
// build a fresh one for each case, so keys, records and files do not carry over. Failures come
// from real obstacles on disk, or from the hooks around the records.
const std::string kID = "org.example.hello";

// Puts a "*" after a code whose New flag is set, so that one ElementsAre checks both the order and
// the marks: a new track.read becomes "track.read*".
std::vector<std::string> codes(const std::vector<ConsentPermission>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.Code + (p.New ? "*" : ""));
  return out;
}

// The version and the variant both go into the strings, so a variant changes the content without
// changing the version. versioned("1.0.0", "other") holds "Hello 1.0.0other" and so differs from
// the plain 1.0.0, as the conflict cases need.
PackageBuilder versioned(const std::string& v, const std::string& variant = "", uint8_t key = 1) {
  PackageBuilder b(MakeTestKey(key));
  b.Manifest["version"] = v;
  b.Strings = R"({"hello":"Hello )" + v + variant + R"("})";
  return b;
}

TEST(PluginReviewTest, FailureCodes) {
  struct Case {
    std::string name;
    std::function<std::string(Env&)> archive;  // after any setup
    std::string code;
  };
  const std::vector<Case> cases = {
      {"revoked",
       [](Env& e) {
         // The package is otherwise the default one that other tests install, so the revoked key
         // id alone decides the result.
         e.catalog.Revoked = {MakeTestKey(1).ID};
         return PackageBuilder().Build().Archive;
       },
       "revoked"},
      {"key-changed",
       [](Env& e) {
         // The package id is already installed under key 1. The same id signed by key 2 must not
         // take over that install.
         e.Install(PackageBuilder());
         return PackageBuilder(MakeTestKey(2)).Build().Archive;
       },
       "key-changed"},
      {"conflict",
       [](Env& e) {
         // Same key, id and version but different content: neither an update nor the installed
         // package again.
         e.Install(versioned("1.0.0"));
         return versioned("1.0.0", "other").Build().Archive;
       },
       "conflict"},
      {"rollback below installed",
       [](Env& e) {
         e.Install(versioned("1.1.0"));
         return versioned("1.0.0").Build().Archive;
       },
       "rollback"},
      {"rollback below removed",
       [](Env& e) {
         // Nothing is installed here. The remembered removal of 1.2.0 is enough to refuse 1.1.0.
         EXPECT_THAT(e.pm->keepRemovedVersion(kID, "1.2.0"), IsOk());
         return versioned("1.1.0").Build().Archive;
       },
       "rollback"},
      {"signature",
       [](Env&) {
         PackageBuilder b;
         // Only the signing key changes; the package still carries its default publisher key, so
         // the signature does not match the key it names.
         b.SigningKey = MakeTestKey(2);
         return b.Build().Archive;
       },
       "signature"},
      {"too-large", [](Env&) { return std::string(33 << 20, 'P'); }, "too-large"},
      {"up-to-date",
       [](Env& e) {
         // Version and content both equal the installed ones, which sets this apart from
         // "conflict".
         e.Install(PackageBuilder());
         return PackageBuilder().Build().Archive;
       },
       "up-to-date"},
      {"no-key",
       [](Env&) {
         PackageBuilder b;
         b.IncludePublisherKey = false;
         return b.Build().Archive;
       },
       "no-key"},
      {"incompatible",
       [](Env&) {
         PackageBuilder b;
         b.Manifest["services"]["requires"]["sonavel.state"] = 2;
         return b.Build().Archive;
       },
       "incompatible"},
      {"client-too-old",
       [](Env&) {
         PackageBuilder b;
         b.Manifest["minAppVersion"] = "9.0.0";
         return b.Build().Archive;
       },
       "client-too-old"},
      {"storage",
       [](Env& e) {
         // A failing records call must end the review with "storage". Taking it for "not
         // installed" would skip the comparison with the installed version and key.
         e.recCalls.Arm(1, true);
         return PackageBuilder().Build().Archive;
       },
       "storage"},
      {"damaged: no manifest",
       [](Env&) {
         PackageBuilder b;
         b.Omit = {"manifest.json"};
         return b.Build().Archive;
       },
       "damaged"},
      {"damaged: not a zip", [](Env&) { return std::string("not a package"); }, "damaged"},
      {"damaged: bad window",
       [](Env&) {
         PackageBuilder b;
         // Unlike the accepted package in WindowAndMedia, this one has media without the
         // "media.play" permission and no "video.player/1" contribution.
         b.Manifest["services"]["optional"]["sonavel.ui"] = 1;
         b.Manifest["permissions"] = {"state.own", "ui.publish"};
         b.Manifest["contributions"]["window"] = {{"label", "Video"}};
         b.Manifest["media"] = {{{"origin", "https://cdn.example.org"}, {"kinds", {"hls"}}}};
         return b.Build().Archive;
       },
       "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    const std::string archive = c.archive(e);
    ImportState st = e.pm->Begin(archive);
    // The whole state is compared, so a failed review must leave the package id, key, permissions
    // and the other fields at their defaults.
    EXPECT_EQ(st, (ImportState{.Phase = kPhaseFailed, .Failure = c.code}));
    EXPECT_EQ(e.pm->State(), st);
    EXPECT_THAT(e.pm->Allow(), ErrorIs(ErrNoReview));
    // A code without its own text gets the same fallback as "unknown code", so equal texts would
    // mean FailureText does not know this code.
    EXPECT_NE(FailureText(c.code), FailureText("unknown code"));
  }
}

TEST(PluginReviewTest, FreshInstallFromAnUnknownKey) {
  Env e;
  PackageBuilder b;
  networkPackage(b);
  ImportState st = e.pm->Begin(b.Build().Archive);
  ASSERT_EQ(st.Phase, kPhaseReview) << st.Failure;
  EXPECT_EQ(st.PackageID, kID);
  EXPECT_EQ(st.Version, "1.0.0");
  EXPECT_EQ(st.PreviousVersion, "");
  EXPECT_EQ(st.KeyID, b.Key.ID);
  EXPECT_FALSE(st.KeyTrusted);
  EXPECT_EQ(st.Trust, kTrustUnverified);
  EXPECT_EQ(st.PublisherName, "Example Publisher");
  EXPECT_THAT(st.Roles, ElementsAre("discovery"));
  // No code carries a "*" although the user has approved none of them yet: a first install has
  // nothing to compare with, so New stays false.
  EXPECT_THAT(codes(st.Permissions), ElementsAre("state.own", "track.read", "network.request"));
  // The package has three endpoints (search, list and more) but only two origins, so an origin
  // used twice is listed once.
  EXPECT_THAT(st.Destinations, ElementsAre("https://a.example.org", "https://b.example.org"));
  EXPECT_TRUE(st.Combined);
  EXPECT_EQ(st.Failure, "");
}

TEST(PluginReviewTest, TrustLevels) {
  {
    Env e;
    // The key is enrolled but absent from the catalog, so the name shown is still the one from the
    // package.
    ASSERT_THAT(e.keys->Enroll(MakeTestKey(1).Public), IsOk());
    ImportState st = e.pm->Begin(PackageBuilder().Build().Archive);
    EXPECT_EQ(st.Trust, kTrustKnownKey);
    EXPECT_TRUE(st.KeyTrusted);
    EXPECT_EQ(st.PublisherName, "Example Publisher");
    EXPECT_FALSE(st.Combined);
  }
  {
    Env e;
    // The key is not enrolled here. The catalog entry alone makes it trusted, and the catalog's
    // name replaces the one in the package.
    e.catalog.Verified = {{MakeTestKey(1).ID, "Example Verified"}};
    ImportState st = e.pm->Begin(PackageBuilder().Build().Archive);
    EXPECT_EQ(st.Trust, kTrustVerifiedPublisher);
    EXPECT_TRUE(st.KeyTrusted);
    EXPECT_EQ(st.PublisherName, "Example Verified");
  }
}

TEST(PluginReviewTest, UpdateMarksNewPermissions) {
  Env e;
  e.Install(versioned("1.0.0"));
  PackageBuilder up = versioned("1.1.0");
  networkPackage(up);
  ImportState st = e.pm->Begin(up.Build().Archive);
  ASSERT_EQ(st.Phase, kPhaseReview) << st.Failure;
  EXPECT_EQ(st.PreviousVersion, "1.0.0");
  EXPECT_TRUE(st.KeyTrusted) << "the key was enrolled by the first install";
  EXPECT_EQ(st.Trust, kTrustKnownKey);
  // The marks come from comparing with the approved grant of 1.0.0, which held only state.own.
  EXPECT_THAT(codes(st.Permissions), ElementsAre("state.own", "track.read*", "network.request*"));

  // Without an approved grant every permission is new.
  ASSERT_THAT(e.pm->Revoke(MakeTestKey(1).ID, kID), IsOk());
  st = e.pm->Begin(up.Build().Archive);
  // Revoke leaves the plugin installed, so this is still an update and gets marks, unlike a first
  // install; with no grant to compare with, state.own is marked too.
  EXPECT_THAT(codes(st.Permissions), ElementsAre("state.own*", "track.read*", "network.request*"));

  // The update verified twice commits.
  auto done = e.pm->Allow();
  ASSERT_THAT(done, IsOk());
  // A finished state keeps only the phase, the id and the version; the review's key, permissions
  // and previous version are gone.
  EXPECT_EQ(*done, (ImportState{.Phase = kPhaseDone, .PackageID = kID, .Version = "1.1.0"}));
  EXPECT_EQ(e.Record(up)->Version, "1.1.0");
}

TEST(PluginReviewTest, WindowAndMedia) {
  Env e;
  PackageBuilder b;
  b.Manifest["services"]["optional"]["sonavel.ui"] = 1;
  b.Manifest["permissions"] = {"state.own", "ui.publish", "media.play"};
  b.Manifest["media"] = {{{"origin", "https://*.cdn.example.org"}, {"kinds", {"hls", "mp4"}}},
                         {{"origin", "https://cdn.example.net"}, {"kinds", {"mp4"}}}};
  b.Manifest["contributions"]["window"] = {{"label", "Video"}};
  b.Contributions["data"][0]["type"] = "video.player/1";
  ImportState st = e.pm->Begin(b.Build().Archive);
  ASSERT_EQ(st.Phase, kPhaseReview) << st.Failure;
  EXPECT_EQ(st.WindowLabel, "Video");
  // The wildcard origin is shown as written, and each origin keeps its own list of kinds.
  EXPECT_THAT(st.Media, ElementsAre(PluginMedia{"https://*.cdn.example.org", {"hls", "mp4"}},
                                    PluginMedia{"https://cdn.example.net", {"mp4"}}));
}

TEST(PluginReviewTest, CancelDropsTheReview) {
  Env e;
  ASSERT_EQ(e.pm->Begin(PackageBuilder().Build().Archive).Phase, kPhaseReview);
  e.pm->Cancel();
  // Cancel returns to the default state, phase none, and not to a failed one, so the window has no
  // failure to show.
  EXPECT_EQ(e.pm->State(), ImportState{});
  EXPECT_THAT(e.pm->Allow(), ErrorIs(ErrNoReview));
  // Begin and Cancel write no plugin record; only a commit does.
  EXPECT_FALSE(e.Record(PackageBuilder()));
}

// The mask keeps the permission and set-id bits and drops the file type, so a regular file with
// st_mode 0100600 gives 0600. If stat fails, the test is marked failed and the zeroed struct gives
// 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PluginCommitTest, AllowTrustsTheKeyAndInstalls) {
  Env e;
  PackageBuilder b;
  networkPackage(b);
  ASSERT_EQ(e.pm->Begin(b.Build().Archive).Phase, kPhaseReview);
  auto done = e.pm->Allow();
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(*done, (ImportState{.Phase = kPhaseDone, .PackageID = kID, .Version = "1.0.0"}));
  // The file stores the raw public keys in base64, not the key ids; an id can be derived from its
  // key.
  EXPECT_EQ(e.dir.Read("plugins/publishers.json"),
            R"({"keys":[")" + base::Base64Encode(b.Key.Public) + R"("]})");
  EXPECT_EQ(modeOf(e.plugins / "publishers.json"), 0600u);
  auto rec = e.Record(b);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "active");
  auto grant = e.pm->Grants().ApprovedGrant({b.Key.ID, kID});
  ASSERT_THAT(grant, IsOk());
  ASSERT_TRUE(*grant);
  EXPECT_THAT((*grant)->Permissions, ElementsAre("state.own", "track.read", "network.request"));
  // The grant stores endpoint ids and not origins. The origins shown to the user therefore need
  // the manifest, and Rows falls back to these ids when it cannot be read.
  EXPECT_THAT((*grant)->EndpointIDs, ElementsAre("search", "list", "more"));
  EXPECT_THAT(e.applied, ElementsAre(pluginauthority::Principal{b.Key.ID, kID}));
  // The commit used up the review, so a second Allow cannot install the package again.
  EXPECT_THAT(e.pm->Allow(), ErrorIs(ErrNoReview));
  // After the commit the manifest comes from the installed folder.
  EXPECT_FALSE(e.pm->staged(rec->CodeDigest));
  auto man = e.pm->Manifests().Manifest({b.Key.ID, kID}, rec->CodeDigest);
  ASSERT_THAT(man, IsOk());
  EXPECT_EQ(man->Endpoints.size(), 3u);
}

TEST(PluginCommitTest, ATrustedKeyWritesNothing) {
  Env e;
  e.catalog.Verified = {{MakeTestKey(1).ID, "Verified"}};
  ASSERT_THAT(e.keys->Enroll(MakeTestKey(1).Public), IsOk());
  // Enroll wrote the file and the key stays in memory. With the file deleted, a second enrolment
  // during the install would bring it back, and the last check would notice.
  std::filesystem::remove(e.plugins / "publishers.json");
  e.Install(PackageBuilder());
  EXPECT_FALSE(e.dir.Exists("plugins/publishers.json"));
}

TEST(PluginCommitTest, AFailedKeySaveLeavesThePublisherUntrusted) {
  Env e;
  // A folder with the name of the temporary file keeps the key store from writing there, so saving
  // the key fails although the package is fine.
  e.dir.MakeDir("plugins/publishers.json.tmp");
  const std::string archive = PackageBuilder().Build().Archive;
  ASSERT_EQ(e.pm->Begin(archive).Trust, kTrustUnverified);
  auto done = e.pm->Allow();
  ASSERT_FALSE(done);
  EXPECT_EQ(e.pm->State(), (ImportState{.Phase = kPhaseFailed, .Failure = "storage"}));
  EXPECT_FALSE(e.keys->Ring().Keys.contains(MakeTestKey(1).ID));
  // The key is saved before the package is committed, so a failed save ends Allow with no record
  // written and no hook called.
  EXPECT_FALSE(e.Record(PackageBuilder()));
  EXPECT_THAT(e.applied, IsEmpty());
  ImportState again = e.pm->Begin(archive);
  // A key left in the memory ring after the failed save would turn this second review into
  // kTrustKnownKey.
  EXPECT_EQ(again.Trust, kTrustUnverified);
  EXPECT_FALSE(again.KeyTrusted);
}

TEST(PluginCommitTest, AFailedCommitTakesTheEnrolledKeyOut) {
  Env e;
  ASSERT_EQ(e.pm->Begin(PackageBuilder().Build().Archive).Phase, kPhaseReview);
  // Set after the review, so that only the commit fails. By then Allow has already enrolled the
  // key and has to undo that both in the ring and in the file.
  e.hooked->FailCommit = base::Error::New("test: disk full");
  ASSERT_FALSE(e.pm->Allow());
  EXPECT_EQ(e.pm->State(), (ImportState{.Phase = kPhaseFailed, .Failure = "storage"}));
  EXPECT_FALSE(e.keys->Ring().Keys.contains(MakeTestKey(1).ID));
  EXPECT_EQ(e.dir.Read("plugins/publishers.json"), R"({"keys":[]})");
  EXPECT_THAT(e.applied, IsEmpty());
}

TEST(PluginCommitTest, ChangesBetweenReviewAndCommit) {
  struct Case {
    std::string name;
    PackageBuilder reviewed;
    std::function<void(Env&)> meanwhile;
    std::string code;
  };
  // Activates a package directly through the state manager, with no review and no key enrolment.
  // It stands for a change made by someone else while the consent window is open.
  auto activate = [](Env& e, const PackageBuilder& b) {
    const auto built = b.Build();
    pluginstate::Package pkg{b.Manifest["version"].get<std::string>(), {}};
    for (const auto& m : built.Members) {
      // publisher.pub is not part of the installed content. If it were kept, the same package
      // would count as different content, and the first case would end in "conflict" instead of
      // "up-to-date".
      if (m.Name != "publisher.pub") pkg.Files.push_back({m.Name, m.Data});
    }
    ASSERT_THAT(e.state->Activate({.Principal = {b.Key.ID, kID}, .Package = pkg}), IsOk());
  };
  const std::vector<Case> cases = {
      {"up-to-date", versioned("1.0.0"), [&](Env& e) { activate(e, versioned("1.0.0")); },
       "up-to-date"},
      {"conflict", versioned("1.0.0"), [&](Env& e) { activate(e, versioned("1.0.0", "other")); },
       "conflict"},
      {"rollback", versioned("1.0.0"), [&](Env& e) { activate(e, versioned("1.1.0")); },
       "rollback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    ASSERT_EQ(e.pm->Begin(c.reviewed.Build().Archive).Phase, kPhaseReview);
    // Begin saw no installed plugin, so its review is out of date from here on. Allow has to
    // compare versions and content again: with 1.1.0 now active, the reviewed 1.0.0 becomes a
    // rollback.
    c.meanwhile(e);
    auto done = e.pm->Allow();
    ASSERT_FALSE(done);
    EXPECT_EQ(e.pm->State(), (ImportState{.Phase = kPhaseFailed, .Failure = c.code}));
    EXPECT_FALSE(e.keys->Ring().Keys.contains(MakeTestKey(1).ID));
  }
}

TEST(PluginCommitTest, AGrantApprovedMeanwhileIsBusy) {
  Env e;
  e.Install(versioned("1.0.0"));
  const pluginauthority::Principal p{MakeTestKey(1).ID, kID};
  ASSERT_EQ(e.pm->Begin(versioned("1.1.0").Build().Archive).Phase, kPhaseReview);
  e.hooked->BeforeCommit = [&] {
    e.hooked->BeforeCommit = nullptr;
    // This runs inside Allow, just before its commit. The revoke moves the grant to a new
    // revision, so the commit, prepared against the earlier one, is refused as "busy".
    auto rev = e.pm->Grants().Revision(p);
    ASSERT_THAT(rev, IsOk());
    ASSERT_THAT(e.pm->Grants().Revoke(p, *rev), IsOk());
  };
  ASSERT_FALSE(e.pm->Allow());
  EXPECT_EQ(e.pm->State(), (ImportState{.Phase = kPhaseFailed, .Failure = "busy"}));
  // The refused commit changes nothing: the installed version stays 1.0.0 and does not become
  // 1.1.0.
  EXPECT_EQ(e.Record(versioned("1.0.0"))->Version, "1.0.0");
}

TEST(PluginCommitTest, TheStagedManifestAnswersDuringTheCommit) {
  Env e;
  PackageBuilder b;
  networkPackage(b);
  // The digest comes from a separate build of the same builder. It matches the reviewed archive
  // because equal content gives an equal digest.
  const std::string digest = b.Build().ContentDigest;
  ASSERT_EQ(e.pm->Begin(b.Build().Archive).Phase, kPhaseReview);
  // Shows that the hook ran; without it the test would pass even if none of the checks inside were
  // reached.
  bool asked = false;
  e.hooked->BeforeCommit = [&] {
    asked = true;
    auto staged = e.pm->staged(digest);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->Endpoints.size(), 3u);
    // The grant store needs the manifest while the commit is still running, and must get the same
    // one that is staged.
    auto m = e.pm->Grants().Manifest({b.Key.ID, kID}, digest);
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(*m, *staged);
    // The staged manifest answers for its own digest only, so a question about another package's
    // content gets nothing.
    EXPECT_FALSE(e.pm->staged("sha256:" + std::string(64, '0')));
  };
  ASSERT_THAT(e.pm->Allow(), IsOk());
  EXPECT_TRUE(asked);
  EXPECT_FALSE(e.pm->staged(digest));
}

TEST(PluginGrantTest, RevokeAndRegrant) {
  Env e;
  PackageBuilder b;
  networkPackage(b);
  e.Install(b);
  e.applied.clear();
  ASSERT_THAT(e.pm->Revoke(b.Key.ID, kID), IsOk());
  EXPECT_EQ(e.applied.size(), 1u);
  auto none = e.pm->Grants().ApprovedGrant({b.Key.ID, kID});
  // A missing grant is a successful answer with an empty optional, not an error, so callers have
  // to check both levels.
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);

  ImportState st = e.pm->BeginRegrant(b.Key.ID, kID);
  ASSERT_EQ(st.Phase, kPhaseReview) << st.Failure;
  EXPECT_EQ(st.Version, "1.0.0");
  EXPECT_TRUE(st.KeyTrusted);
  EXPECT_EQ(st.Trust, kTrustKnownKey);
  // The access review of an installed plugin has no publisher name and no previous version, since
  // no package is being added.
  EXPECT_EQ(st.PublisherName, "");
  EXPECT_EQ(st.PreviousVersion, "");
  // No marks, although the grant was revoked. An update reviewed after a revoke marks every
  // permission, but a regrant does not compare.
  EXPECT_THAT(codes(st.Permissions), ElementsAre("state.own", "track.read", "network.request"));
  EXPECT_THAT(st.Destinations, ElementsAre("https://a.example.org", "https://b.example.org"));
  EXPECT_TRUE(st.Combined);
  auto done = e.pm->Allow();
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->Phase, kPhaseDone);
  auto grant = e.pm->Grants().ApprovedGrant({b.Key.ID, kID});
  ASSERT_THAT(grant, IsOk());
  ASSERT_TRUE(*grant);
  // Each change of the grant raises its revision by one: the install made 1, the revoke 2 and this
  // regrant 3.
  EXPECT_EQ((*grant)->GrantRevision, 3u);
  EXPECT_EQ(e.applied.size(), 2u);

  // Regrant of an untrusted key shows Trust 2.
  ASSERT_THAT(e.keys->Remove(b.Key.ID), IsOk());
  st = e.pm->BeginRegrant(b.Key.ID, kID);
  EXPECT_FALSE(st.KeyTrusted);
  EXPECT_EQ(st.Trust, kTrustUnverified);
}

TEST(PluginGrantTest, RegrantFailures) {
  Env e;
  EXPECT_EQ(e.pm->BeginRegrant(MakeTestKey(1).ID, kID),
            (ImportState{.Phase = kPhaseFailed, .Failure = "denied"}));
  e.Install(PackageBuilder());
  const auto rec = e.Record(PackageBuilder());
  ASSERT_TRUE(rec);
  // The record's digest determines the name of the folder that holds the plugin's files.
  const std::string dir = *contentFolder(rec->CodeDigest);
  // The record stays and only the file is gone, which separates "damaged" from the "denied" given
  // when there is no record.
  std::filesystem::remove(e.plugins / dir / "manifest.json");
  EXPECT_EQ(e.pm->BeginRegrant(MakeTestKey(1).ID, kID),
            (ImportState{.Phase = kPhaseFailed, .Failure = "damaged"}));
}

TEST(PluginGrantTest, EnableDisableAndRetry) {
  Env e;
  e.Install(PackageBuilder());
  const auto key = MakeTestKey(1).ID;
  e.applied.clear();
  ASSERT_THAT(e.pm->SetEnabled(key, kID, false), IsOk());
  EXPECT_EQ(e.Record(PackageBuilder())->Status, "disabled");
  EXPECT_EQ(e.Record(PackageBuilder())->DisabledReason, "user");
  ASSERT_THAT(e.pm->SetEnabled(key, kID, true), IsOk());
  EXPECT_EQ(e.Record(PackageBuilder())->Status, "active");
  EXPECT_EQ(e.Record(PackageBuilder())->DisabledReason, "");
  EXPECT_EQ(e.applied.size(), 2u);
  EXPECT_THAT(e.pm->SetEnabled(key, "org.example.none", true),
              ErrorIs(pluginstate::ErrNotInstalled));
  // The count is still 2: a change that fails must not call the Apply hook.
  EXPECT_EQ(e.applied.size(), 2u);
}

TEST(PluginGrantTest, RemoveRemembersTheVersion) {
  Env e;
  e.Install(versioned("1.2.0"));
  const auto key = MakeTestKey(1).ID;
  e.applied.clear();
  ASSERT_THAT(e.pm->Remove(key, kID), IsOk());
  EXPECT_FALSE(e.Record(versioned("1.2.0")));
  EXPECT_EQ(e.applied.size(), 1u);
  EXPECT_EQ(e.dir.Read("plugins/removed-versions.json"),
            R"({"schemaVersion":1,"packages":{"org.example.hello":"1.2.0"}})");
  EXPECT_EQ(e.pm->Begin(versioned("1.1.0").Build().Archive).Failure, "rollback");
  // Only versions below the removed one are refused. 1.1.0 is a rollback after removing 1.2.0, but
  // 1.2.0 itself may be installed again.
  EXPECT_EQ(e.pm->Begin(versioned("1.2.0").Build().Archive).Phase, kPhaseReview);

  // A lower removal keeps the entry; a higher one raises it.
  ASSERT_THAT(e.pm->keepRemovedVersion(kID, "1.1.0"), IsOk());
  EXPECT_EQ(e.pm->removedVersion(kID), "1.2.0");
  ASSERT_THAT(e.pm->keepRemovedVersion(kID, "1.3.0"), IsOk());
  EXPECT_EQ(e.pm->removedVersion(kID), "1.3.0");
  ASSERT_THAT(e.pm->keepRemovedVersion("a.b", "0.1.0"), IsOk());
  // Entries are written in the order of their ids, not of their removal, so "a.b" comes first
  // although it was added last.
  EXPECT_EQ(e.dir.Read("plugins/removed-versions.json"),
            R"({"schemaVersion":1,"packages":{"a.b":"0.1.0","org.example.hello":"1.3.0"}})");
}

TEST(PluginGrantTest, RemovedVersionsFileThatCountsAsEmpty) {
  for (const std::string file :
       {R"({"schemaVersion":2,"packages":{"org.example.hello":"9.0.0"}})",
        R"({"schemaVersion":1,"packages":{"org.example.hello":"1.02.0"}})", "garbage"}) {
    SCOPED_TRACE(file);
    Env e;
    e.dir.Write("plugins/removed-versions.json", file);
    EXPECT_EQ(e.pm->removedVersion(kID), "");
    EXPECT_EQ(e.pm->Begin(PackageBuilder().Build().Archive).Phase, kPhaseReview);
  }
}

TEST(PluginGrantTest, AFailingRememberRemovesNothing) {
  Env e;
  e.Install(PackageBuilder());
  // The folder has the name of the temporary file, so the version cannot be saved. The x inside
  // keeps the folder from being cleared by a plain remove.
  e.dir.MakeDir("plugins/removed-versions.json.tmp/x");
  e.applied.clear();
  EXPECT_FALSE(e.pm->Remove(MakeTestKey(1).ID, kID));
  // Remove saves the version before it touches anything else. If that fails, the record and the
  // grant stay and the hook is not called; otherwise an older version could be installed later.
  EXPECT_TRUE(e.Record(PackageBuilder()));
  EXPECT_THAT(e.applied, IsEmpty());
  auto grant = e.pm->Grants().ApprovedGrant({MakeTestKey(1).ID, kID});
  ASSERT_THAT(grant, IsOk());
  EXPECT_TRUE(*grant);
}

TEST(PluginGrantTest, StopTrustingDoesEveryStep) {
  Env e;
  PackageBuilder one;
  PackageBuilder two;
  two.Manifest["id"] = "org.example.two";
  e.Install(one);
  e.Install(two);
  const auto key = MakeTestKey(1).ID;
  // The first plugin has no grant any more: its revoke fails first.
  ASSERT_THAT(e.pm->Revoke(key, kID), IsOk());
  e.applied.clear();
  // The error of the first plugin's revoke is returned, but only after the remaining steps have
  // run: both plugins are disabled, the second loses its grant and the key is removed.
  EXPECT_THAT(e.pm->StopTrusting(key), ErrorIs(library::ErrPluginRecordNotFound));
  EXPECT_EQ(e.Record(one)->Status, "disabled");
  EXPECT_EQ(e.Record(two)->Status, "disabled");
  auto g = e.pm->Grants().ApprovedGrant({key, "org.example.two"});
  ASSERT_THAT(g, IsOk());
  EXPECT_FALSE(*g);
  EXPECT_THAT(e.keys->IDs(), IsEmpty());
  EXPECT_EQ(e.dir.Read("plugins/publishers.json"), R"({"keys":[]})");
  // disable one; revoke and disable two.
  EXPECT_EQ(e.applied.size(), 3u);
}

TEST(PluginGrantTest, OpenRefusesADamagedKeyFile) {
  testing::TempDir dir;
  auto store = library::OpenGuestPartition(dir / "library");
  ASSERT_THAT(store, IsOk());
  dir.Write("plugins/publishers.json",
            R"({"keys":[")" + base::Base64Encode(std::string(31, 'k')) + R"("]})");
  EXPECT_THAT(OpenPluginManager(**store, dir / "plugins", "1.0.0"), ErrorIs(ErrNotPublicKey));

  testing::TempDir fresh;
  auto store2 = library::OpenGuestPartition(fresh / "library");
  ASSERT_THAT(store2, IsOk());
  // Neither "new" nor "new/plugins" exists yet; opening creates the whole path and the code folder
  // inside it.
  auto pm = OpenPluginManager(**store2, fresh / "new/plugins", "1.0.0");
  ASSERT_THAT(pm, IsOk());
  EXPECT_TRUE(fresh.Exists("new/plugins/code"));
  ImportState st = (*pm)->Manager().Begin(PackageBuilder().Build().Archive);
  ASSERT_EQ(st.Phase, kPhaseReview) << st.Failure;
  ASSERT_THAT((*pm)->Manager().Allow(), IsOk());
  EXPECT_TRUE(fresh.Exists("new/plugins/publishers.json"));
}

// A package signed with a key openssl made; its key id is the SHA-256 of the
// last 32 bytes of the DER public key.
TEST(PluginReviewTest, AnOpensslKey) {
  testing::TempDir dir;
  const auto pem = dir / "key.pem";
  // Runs a shell command and returns what it prints. If the command cannot start or exits with an
  // error, the result is empty, so callers only need to check the output.
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (::pclose(f) != 0) out.clear();
    return out;
  };
  // genpkey writes the key to the file and prints nothing, so the echo is needed to tell success
  // from the empty string run returns on failure.
  if (run("openssl genpkey -algorithm ed25519 -out " + pem.string() + " && echo ok") != "ok\n") {
    GTEST_SKIP() << "openssl cannot make an Ed25519 key";
  }
  const std::string priv = run("openssl pkey -in " + pem.string() + " -outform DER");
  const std::string pub = run("openssl pkey -in " + pem.string() + " -pubout -outform DER");
  const std::string idHex =
      run("openssl pkey -in " + pem.string() + " -pubout -outform DER | tail -c 32 | sha256sum");
  ASSERT_GE(priv.size(), 32u);
  ASSERT_GE(pub.size(), 32u);
  ASSERT_GE(idHex.size(), 64u);
  // The DER forms openssl writes for Ed25519 end with the raw 32 bytes, the seed in the private
  // key and the point in the public key, so the last 32 bytes are enough. sha256sum prints 64 hex
  // digits and then a file name, which substr cuts off.
  pluginpkg::testsupport::TestKey key{.Seed = priv.substr(priv.size() - 32),
                                      .Public = pub.substr(pub.size() - 32),
                                      .ID = "ed25519-sha256:" + idHex.substr(0, 64)};
  PackageBuilder b(key);
  Env e;
  ImportState st = e.pm->Begin(b.Build().Archive);
  ASSERT_EQ(st.Phase, kPhaseReview) << st.Failure;
  // The id was computed with openssl and sha256sum, so this checks the manager's derivation
  // against other tools and not against the test helpers.
  EXPECT_EQ(st.KeyID, key.ID);
  ASSERT_THAT(e.pm->Allow(), IsOk());
  EXPECT_THAT(e.keys->IDs(), ElementsAre(key.ID));
}

// --- documentation --------------------------------------------------------

PackageBuilder documented(nlohmann::json embedded, nlohmann::json links,
                          std::map<std::string, std::string> files) {
  PackageBuilder b;
  nlohmann::json decl = nlohmann::json::object();
  // A null argument leaves the member out of the manifest altogether instead of writing a JSON
  // null.
  if (!embedded.is_null()) decl["embedded"] = embedded;
  if (!links.is_null()) decl["links"] = links;
  b.Manifest["documentation"] = decl;
  // The files are added as they are, so a path in embedded must also be a key of files.
  for (auto& [name, text] : files) b.Extra[name] = text;
  return b;
}

TEST(PluginDocsTest, LocalesAndLinks) {
  struct Case {
    std::string name;
    PackageBuilder b;
    // want is the locale asked for and locale the one that answers. They differ when a fallback is
    // used: "pt_BR" finds "pt" by its language part, and "de" finds nothing and gets "en".
    std::string want;
    std::string locale;
    std::string link;
    size_t blocks;
  };
  const std::vector<Case> cases = {
      {"language part",
       documented({{"pt", "docs/pt.md"}, {"en", "docs/en.md"}}, nullptr,
                  {{"docs/pt.md", "# Olá\n"}, {"docs/en.md", "# Hello\n"}}),
       "pt_BR", "pt", "", 1},
      {"english",
       documented({{"en", "docs/en.md"}, {"ru", "docs/ru.md"}}, nullptr,
                  {{"docs/en.md", "# Hello\n"}, {"docs/ru.md", "# Привет\n"}}),
       "de", "en", "", 1},
      // Packages must embed "en", so a document without it never arrives.
      {"exact",
       documented({{"en", "docs/en.md"}, {"ru", "docs/ru.md"}, {"uk", "docs/uk.md"}}, nullptr,
                  {{"docs/en.md", "# Hello\n"},
                   {"docs/ru.md", "# Привет\n"},
                   {"docs/uk.md", "# Привіт\n"}}),
       "uk", "uk", "", 1},
      {"link only", documented(nullptr, {{"en", "https://example.org/help"}}, {}), "en", "",
       "https://example.org/help", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    e.Install(c.b);
    EXPECT_TRUE(e.pm->hasDocumentation(c.b.Key.ID, kID));
    PluginDocsModel m = e.pm->Documentation(c.b.Key.ID, kID, c.want);
    EXPECT_FALSE(m.Failed);
    EXPECT_EQ(m.PackageID, kID);
    EXPECT_EQ(m.Version, "");
    EXPECT_EQ(m.Locale, c.locale);
    // With only a link there is no embedded text, so Locale and Blocks stay empty and LinkURL is
    // set; this still does not count as failed.
    EXPECT_EQ(m.LinkURL, c.link);
    EXPECT_EQ(m.Blocks.size(), c.blocks);
  }
}

TEST(PluginDocsTest, Blocks) {
  Env e;
  PackageBuilder b = documented(
      {{"en", "docs/en.md"}}, nullptr,
      {{"docs/en.md", "## Setup\n\nSome `code` here.\n\n1. First\n  2. Nested **bold** item\n"}});
  e.Install(b);
  PluginDocsModel m = e.pm->Documentation(b.Key.ID, kID, "en");
  ASSERT_FALSE(m.Failed);
  // The heading, the paragraph and one block for each numbered item; a nested item is a block of
  // its own and not part of its parent.
  ASSERT_EQ(m.Blocks.size(), 4u);
  EXPECT_EQ(m.Blocks[0].Kind, 0);
  EXPECT_EQ(m.Blocks[0].Level, 2);
  EXPECT_EQ(m.Blocks[1].Kind, 1);
  // The text before the code is span 0, so the code is span 1.
  EXPECT_EQ(m.Blocks[1].Spans[1], (DocSpan{.Kind = 2, .Text = "code"}));
  EXPECT_EQ(m.Blocks[3].Kind, 3);
  // The two spaces before "2." make the item one level deep; an item without indentation has depth
  // 0.
  EXPECT_EQ(m.Blocks[3].Depth, 1);
  EXPECT_THAT(m.Blocks[3].Spans, ::testing::Contains(DocSpan{.Kind = 1, .Text = "bold"}));
}

TEST(PluginDocsTest, Failures) {
  Env e;
  // Documentation has no error result: a plugin that is not installed, one that declares no
  // documents and one without a content folder all come back as a model with Failed set.
  EXPECT_TRUE(e.pm->Documentation(MakeTestKey(1).ID, kID, "en").Failed);
  EXPECT_FALSE(e.pm->hasDocumentation(MakeTestKey(1).ID, kID));
  EXPECT_THAT(e.pm->installedDir(MakeTestKey(1).ID, kID), ErrorIs(ErrNotInstalledPlugin));
  e.Install(PackageBuilder());
  EXPECT_FALSE(e.pm->hasDocumentation(MakeTestKey(1).ID, kID)) << "declares none";
  EXPECT_TRUE(e.pm->Documentation(MakeTestKey(1).ID, kID, "en").Failed);

  // A record whose digest holds a "/" has no content folder.
  auto rec = e.Record(PackageBuilder());
  ASSERT_TRUE(rec);
  ASSERT_THAT(e.records->PluginSetStatus(rec->Principal, rec->CodeDigest, "active", ""), IsOk());
  // Passes every call on to HookRecords but replaces the digest of a record it reads. The folder
  // name is built from the digest, so one with a "/" in it must be refused before it becomes part
  // of a path.
  struct slashRecords : testutil::HookRecords {
    using HookRecords::HookRecords;
    base::Result<std::optional<library::PluginActivationRecord>> PluginActivation(
        const pluginstate::Principal& p) override {
      auto r = HookRecords::PluginActivation(p);
      if (r && *r) (*r)->CodeDigest = "sha256:../../etc";
      return r;
    }
  };
  slashRecords slash(*e.records, e.recCalls);
  // A second manager over the same state, files and keys, so the changed digest is the only
  // difference. The fields left out may be absent.
  PluginManager pm(
      {.Records = &slash, .State = e.state.get(), .FS = e.fs.get(), .Keys = e.keys.get()});
  EXPECT_THAT(pm.installedDir(MakeTestKey(1).ID, kID), ErrorIs(ErrNoContentFolder));
  EXPECT_TRUE(pm.Documentation(MakeTestKey(1).ID, kID, "en").Failed);
  EXPECT_FALSE(pm.hasDocumentation(MakeTestKey(1).ID, kID));
}

TEST(PluginManifestTest, Roles) {
  // The repeated "a" is listed once, at its first place, and other members of a provider such as
  // id are ignored.
  EXPECT_THAT(manifestRoles(R"({"contributions":{"providers":[{"role":"a"},{"role":"b"},
      {"role":"a"},{"id":"x","role":"c"}]}})"),
              ElementsAre("a", "b", "c"));
  // Text that is not JSON, or a providers member that is not an array, gives no roles instead of
  // an error.
  EXPECT_THAT(manifestRoles("{"), IsEmpty());
  EXPECT_THAT(manifestRoles(R"({"contributions":{"providers":"x"}})"), IsEmpty());
}
}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

TEST(PluginRowsTest, States) {
  Env e;
  std::set<pluginauthority::Principal> quarantined;
  // The hook captures the set by reference, so later changes to it take effect on the next Rows
  // call without installing the hooks again.
  e.pm->SetHostHooks([&](const pluginauthority::Principal& p) { return quarantined.contains(p); },
                     [&](const pluginauthority::Principal& p) { e.applied.push_back(p); });
  PackageBuilder a;
  // The ids are swapped on purpose: the plugin installed first gets the later id, so the rows come
  // out right only if they are sorted by id and not by time of installation.
  a.Manifest["id"] = "org.example.b";
  networkPackage(a);
  PackageBuilder b;
  b.Manifest["id"] = "org.example.a";
  e.Install(a);
  e.Install(b);
  const std::string key = MakeTestKey(1).ID;
  // A trusted key without any plugin still has to appear among the publishers, with a count of 0.
  ASSERT_THAT(e.keys->Enroll(MakeTestKey(3).Public), IsOk());

  PluginRows rows = e.pm->Rows();
  ASSERT_EQ(rows.Rows.size(), 2u);
  EXPECT_EQ(rows.Rows[0].Ref, (PluginRef{key, "org.example.a"}));
  const PluginRow& net = rows.Rows[1];
  EXPECT_EQ(net.Name, "Hello Radio");
  EXPECT_EQ(net.Version, "1.0.0");
  EXPECT_NE(net.AddedAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(net.State, kPluginOn);
  EXPECT_THAT(net.Permissions, ElementsAre("state.own", "track.read", "network.request"));
  EXPECT_THAT(net.Destinations, ElementsAre("https://a.example.org", "https://b.example.org"));
  EXPECT_TRUE(net.Combined);
  EXPECT_FALSE(net.HasDocs);
  std::vector<PluginPublisher> want = {{key, 2}, {MakeTestKey(3).ID, 0}};
  // The expected list is sorted here because the order of two key ids does not follow from the
  // numbers of the test keys.
  std::ranges::sort(want, {}, &PluginPublisher::KeyID);
  EXPECT_EQ(rows.Publishers, want);

  // Disabled: "Off"; disabled and quarantined: "Stopped"; no grant: "Needs access".
  ASSERT_THAT(e.pm->SetEnabled(key, "org.example.b", false), IsOk());
  EXPECT_EQ(e.pm->Rows().Rows[1].State, kPluginOff);
  quarantined.insert({key, "org.example.b"});
  EXPECT_EQ(e.pm->Rows().Rows[1].State, kPluginStopped);
  ASSERT_THAT(e.pm->Revoke(key, "org.example.b"), IsOk());
  PluginRow revoked = e.pm->Rows().Rows[1];
  // The plugin is now disabled, quarantined and without a grant at once; the missing grant wins
  // over the other two.
  EXPECT_EQ(revoked.State, kPluginNeedsAccess);
  // A row shows what is granted, not what the manifest asks for, so without a grant these lists
  // are empty although the manifest is still readable.
  EXPECT_THAT(revoked.Permissions, IsEmpty());
  EXPECT_THAT(revoked.Destinations, IsEmpty());
  EXPECT_FALSE(revoked.Combined);

  // Review Access with no New marks, Allow: back to a granted row.
  ImportState st = e.pm->BeginRegrant(key, "org.example.b");
  for (const auto& p : st.Permissions) EXPECT_FALSE(p.New);
  ASSERT_THAT(e.pm->Allow(), IsOk());
  // Allow gave back the grant; the quarantine and the disabled status set earlier are undone
  // separately before the row is expected to be on.
  quarantined.clear();
  ASSERT_THAT(e.pm->SetEnabled(key, "org.example.b", true), IsOk());
  EXPECT_EQ(e.pm->Rows().Rows[1].State, kPluginOn);
}

TEST(PluginRowsTest, BundledRecordsAndFallbacks) {
  Env e;
  PackageBuilder b;
  networkPackage(b);
  e.Install(b);
  const std::string key = MakeTestKey(1).ID;
  // A bundled record in the same tables never shows.
  auto rec = e.Record(b);
  ASSERT_TRUE(rec);
  PackageBuilder bundled;
  bundled.Manifest["id"] = "sonavel.discover";
  auto built = bundled.Build();
  // Activated through the state manager under the "sonavel-bundled" key id, so the record lies
  // beside the user's plugin and Rows has to leave it out.
  pluginstate::Package pkg{"1.0.0", {}};
  for (const auto& m : built.Members) {
    if (m.Name != "publisher.pub") pkg.Files.push_back({m.Name, m.Data});
  }
  ASSERT_THAT(
      e.state->Activate({.Principal = {"sonavel-bundled", "sonavel.discover"}, .Package = pkg}),
      IsOk());
  PluginRows rows = e.pm->Rows();
  ASSERT_EQ(rows.Rows.size(), 1u);
  EXPECT_EQ(rows.Rows[0].Ref.PackageID, kID);

  // An unreadable manifest: no name, and the grant's endpoint ids.
  std::filesystem::remove(e.plugins / *contentFolder(rec->CodeDigest) / "manifest.json");
  PluginRow row = e.pm->Rows().Rows[0];
  EXPECT_EQ(row.Name, "");
  // The origins are known only from the manifest. With that gone, the endpoint ids kept in the
  // grant are listed in their place, so the row still shows that the plugin has network access.
  EXPECT_THAT(row.Destinations, ElementsAre("search", "list", "more"));
  EXPECT_FALSE(row.Combined);
  EXPECT_EQ(row.WindowLabel, "");
}

TEST(PluginRowsTest, WindowAndMediaFollowTheGrant) {
  Env e;
  PackageBuilder b;
  b.Manifest["services"]["optional"]["sonavel.ui"] = 1;
  b.Manifest["permissions"] = {"state.own", "ui.publish", "media.play"};
  b.Manifest["media"] = {{{"origin", "https://cdn.example.org"}, {"kinds", {"hls"}}}};
  b.Manifest["contributions"]["window"] = {{"label", "Video"}};
  b.Contributions["data"][0]["type"] = "video.player/1";
  e.Install(b);
  // Only an approved grant is in place here, so both the window label and the media origins are
  // expected in the row.
  PluginRow row = e.pm->Rows().Rows[0];
  EXPECT_EQ(row.WindowLabel, "Video");
  EXPECT_THAT(row.Media, ElementsAre(PluginMedia{"https://cdn.example.org", {"hls"}}));
}

TEST(PluginRowsTest, ReadBounded) {
  testing::TempDir dir;
  // The limit is inclusive: 10 bytes pass with a limit of 10, and 11 do not.
  EXPECT_THAT(readBounded(dir.Write("a", std::string(10, 'x')), 10), IsOk());
  EXPECT_FALSE(readBounded(dir.Write("b", std::string(11, 'x')), 10));
  // A file over the limit reaches the review as no bytes: "damaged".
  Env e;
  const auto big = dir.Write("big", "");
  std::filesystem::resize_file(big, 33 << 20);  // sparse
  // 33554432 is 32 MiB and the file is 33 MiB, so the read fails without the test having to write
  // that much data.
  auto bytes = readBounded(big, 33554432);
  ASSERT_FALSE(bytes);
  // An empty archive is not a readable package, so the failure is "damaged" and not "too-large";
  // the size of the file is not known to Begin.
  EXPECT_EQ(e.pm->Begin({}).Failure, "damaged");
}

}  // namespace
}  // namespace sonavel::shell
