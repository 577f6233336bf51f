// Verification: trust, re-packing, every rule once over one base package,
// and the total budget.
#include "pluginpkg/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/hash.h"
#include "base/process/process.h"
#include "pluginpkg/python_zip_test_util.h"
#include "pluginpkg/testsupport/package_builder.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::pluginpkg {
namespace {

using ::sonavel::testing::IsOk;
using testsupport::Package;
using testsupport::PackageBuilder;
using json = nlohmann::json;

// Flattens a result to "ok" or kind and rule, such as "signature K7", so that a table can state
// its expectation as one string.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok" : KindOf(r.error()) + " " + RuleOf(r.error());
}

// The default path has no placeholders; the cases on path rules pass their own.
json endpoint(std::string id, std::string path = "/v1/items") {
  return {{"id", std::move(id)},     {"origin", "https://api.example.org"},
          {"path", std::move(path)}, {"method", "GET"},
          {"query", json::array()},  {"response", "json"}};
}

// A package that plays video in a window: the UI service, "media.play", one
// media origin, a window and one video player.
void videoPackage(PackageBuilder& b) {
  b.Manifest["services"]["optional"]["sonavel.ui"] = 1;
  // Replaces the whole list, so "state.own", which the base package needs for its state service,
  // has to be named again.
  b.Manifest["permissions"] = {"state.own", "ui.publish", "media.play"};
  b.Manifest["media"] = {{{"origin", "https://cdn.example.org"}, {"kinds", {"hls"}}}};
  b.Manifest["contributions"]["window"] = {{"label", "Video"}};
  b.Contributions["data"][0]["type"] = "video.player/1";
}

TEST(VerifyTest, VerifiedHoldsThePackage) {
  PackageBuilder b;
  // Not a required member, so this shows that optional files are inventoried, read and returned
  // too.
  b.Extra["NOTICE.txt"] = "notice\n";
  const Package p = b.Build();
  auto v = Verify(p.Archive, testsupport::VerifyOptionsFor(b.Key));
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->PackageID, "org.example.hello");
  EXPECT_EQ(v->Version, "1.0.0");
  EXPECT_EQ(v->PublisherKeyID, b.Key.ID);
  EXPECT_EQ(v->PublisherKey, b.Key.Public);
  EXPECT_EQ(v->PublisherName, "Example Publisher");
  EXPECT_EQ(v->Trust, "enrolled");
  EXPECT_EQ(v->ContentDigest, p.ContentDigest);
  EXPECT_EQ(v->ArchiveSHA256, base::crypto::Sha256Hex(p.Archive));
  EXPECT_THAT(v->Permissions, ::testing::ElementsAre("state.own"));
  std::vector<std::string> names;
  for (const File& f : v->Files) names.push_back(f.Name);
  // Byte order puts capitals before small letters, which is why LICENSE.txt and NOTICE.txt come
  // ahead of contracts/.
  EXPECT_THAT(names, ::testing::ElementsAre("LICENSE.txt", "NOTICE.txt",
                                            "contracts/contributions.json", "contracts/state.json",
                                            "manifest.json", "module.wasm", "strings/en.json"));
  EXPECT_EQ(v->File("NOTICE.txt"), "notice\n");
  // Although the archive holds checksums.json, it is not an inventoried file and is reachable only
  // through Checksums.
  EXPECT_EQ(v->File("checksums.json"), std::nullopt);
  EXPECT_EQ(v->Checksums, p.Checksums);
  EXPECT_EQ(v->Signature.size(), 64u);
}

TEST(VerifyTest, Trust) {
  const auto other = testsupport::MakeTestKey(2);
  struct Case {
    std::string name;
    bool publisherPub;
    // Gets the builder as well as the options because several cases need the signer's key ID.
    std::function<void(VerifyOptions&, PackageBuilder&)> change;
    std::string want;  // a trust level or an error
  };
  const std::vector<Case> cases = {
      {"enrolled with publisher.pub", true, [](auto&, auto&) {}, "enrolled"},
      {"enrolled without publisher.pub", false, [](auto&, auto&) {}, "enrolled"},
      {"known publisher", true,
       [](VerifyOptions& o, PackageBuilder& b) {
         // Emptying the ring removes the enrolled signer, so signerKey goes on to the key brought
         // by the package and finds its ID among the publishers.
         o.Keyring = {};
         o.Publishers[b.Key.ID] = "Example";
       },
       "verified"},
      {"allowed unknown", true,
       [](VerifyOptions& o, PackageBuilder&) {
         // The ID is in neither the ring nor Publishers, so AllowUnknown alone decides.
         o.Keyring = {};
         o.AllowUnknown = true;
       },
       "unknown"},
      {"unknown", true, [](VerifyOptions& o, PackageBuilder&) { o.Keyring = {}; },
       "unknown-key K7"},
      {"unknown without publisher.pub, allowed", false,
       [](VerifyOptions& o, PackageBuilder&) {
         // AllowUnknown accepts a key that the package brings. Without publisher.pub there is
         // none, so the result stays "unknown-key".
         o.Keyring = {};
         o.AllowUnknown = true;
       },
       "unknown-key K7"},
      {"known publisher without publisher.pub", false,
       [](VerifyOptions& o, PackageBuilder& b) {
         // Publishers maps IDs to display names and holds no key bytes, so knowing the publisher
         // cannot replace the missing key file.
         o.Keyring = {};
         o.Publishers[b.Key.ID] = "Example";
       },
       "unknown-key K7"},
      {"revoked though enrolled", true,
       [](VerifyOptions& o, PackageBuilder& b) { o.Revoked.insert(b.Key.ID); }, "revoked K7"},
      {"ring entry under the wrong id", true,
       [&](VerifyOptions& o, PackageBuilder& b) {
         // The other key's bytes do not hash to the ID they are filed under, so the entry is
         // skipped. The package key is then neither known nor allowed.
         o.Keyring = {};
         o.Keyring.Keys[b.Key.ID] = other.Public;
       },
       "unknown-key K7"},
  };
  for (const Case& c : cases) {
    PackageBuilder b;
    // Has to be set before Build, which lays out the members.
    b.IncludePublisherKey = c.publisherPub;
    VerifyOptions o = testsupport::VerifyOptionsFor(b.Key);
    c.change(o, b);
    auto v = Verify(b.Build().Archive, o);
    // Success yields the trust level and failure the error text, so one column of the table serves
    // both.
    EXPECT_EQ(v ? v->Trust : outcome(v), c.want) << c.name;
  }
  // publisher.pub of another key fails although the signer is enrolled.
  PackageBuilder b;
  b.IncludePublisherKey = false;
  Package p = b.Build();
  // publisher.pub is not inventoried, so it can be added after signing without disturbing the
  // signature; the mismatch of its key ID is what fails. The loop below overwrites this same
  // position, index 2.
  p.Members.insert(p.Members.begin() + 2, {"publisher.pub", other.Public});
  EXPECT_EQ(outcome(Verify(testsupport::Zip(p.Members), testsupport::VerifyOptionsFor(b.Key))),
            "signature K7");
  // publisher.pub of 31 and of 34 bytes.
  for (size_t n : {size_t{31}, size_t{34}}) {
    // For 31 nothing is appended and the size test refuses the key. For 34 three bytes are
    // appended, which exceeds the read limit of 33, so the "too-large" error is turned into K7.
    p.Members[2].Data = b.Key.Public.substr(0, 31) + std::string(n - 31, 'x');
    EXPECT_EQ(outcome(Verify(testsupport::Zip(p.Members), testsupport::VerifyOptionsFor(b.Key))),
              "signature K7")
        << n;
  }
}

TEST(VerifyTest, RepackedByPythonKeepsTheContentDigest) {
  PackageBuilder b;
  const Package p = b.Build();
  auto first = Verify(p.Archive, testsupport::VerifyOptionsFor(b.Key));
  ASSERT_THAT(first, IsOk());
  // The modes vary how the same members are packed, which changes the archive bytes but not the
  // inventory.
  for (std::string_view mode : {"level1", "level9", "stored", "reverse", "descriptor"}) {
    auto repacked = testutil::Repack(p.Archive, mode);
    ASSERT_THAT(repacked, IsOk()) << mode;
    auto v = Verify(*repacked, testsupport::VerifyOptionsFor(b.Key));
    ASSERT_THAT(v, IsOk()) << mode;
    EXPECT_EQ(v->ContentDigest, first->ContentDigest) << mode;
    // Shows that the repacking did change the bytes; without it, equal content digests could come
    // from identical archives.
    EXPECT_NE(v->ArchiveSHA256, first->ArchiveSHA256) << mode;
  }
}

TEST(VerifyTest, SignatureCoversTheCanonicalInventory) {
  // The same inventory with other spacing and member order still verifies.
  PackageBuilder b;
  const json inv = b.Inventory(b.Files());
  // Puts "files" first, indents it and adds a space before a colon, so the text differs from the
  // canonical form while its values stay the same.
  std::string spaced = "{\n  \"files\": " + inv["files"].dump(2) +
                       ",\n  \"schemaVersion\" : 1,\n  \"publisherKeyID\": \"" + b.Key.ID +
                       "\"\n}\n";
  b.InventoryText = spaced;
  const Package p = b.Build();
  auto v = Verify(p.Archive, testsupport::VerifyOptionsFor(b.Key));
  ASSERT_THAT(v, IsOk());
  // The stored text is kept as it was, while the signature and digest are taken over the canonical
  // form.
  EXPECT_EQ(v->Checksums, spaced);
  // Compares with a default package, so it relies on a fresh builder producing the same key and
  // files each time.
  EXPECT_EQ(v->ContentDigest, PackageBuilder().Build().ContentDigest);
}

// Checks the signed message format against a second implementation, so an error shared by the
// builder and Verify would show up here. It needs an openssl program that can be started by name.
TEST(VerifyTest, OpenSSLAgreesWithTheSignature) {
  PackageBuilder b;
  const Package p = b.Build();
  testing::TempDir dir;
  // Written in DER because the command below reads the key with "-keyform DER".
  auto pub = dir.Write("pub.der", b.Key.PublicDER());
  auto v = Verify(p.Archive, testsupport::VerifyOptionsFor(b.Key));
  ASSERT_THAT(v, IsOk());
  auto sig = dir.Write("sig", v->Signature);
  auto check = [&](std::string message) {
    auto msg = dir.Write("msg", message);
    // "-rawin" passes the message itself and not a digest of it, as Ed25519 signs the whole
    // message.
    auto r = base::process::Run(
        {.argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                  pub.string(), "-rawin", "-in", msg.string(), "-sigfile", sig.string()},
         .out = base::process::Stdio::kPipe,
         .err = base::process::Stdio::kPipe},
        {.timeout = std::chrono::seconds(60)});
    // A rejected signature is a run that ends with a failing status. This expectation separates
    // that from openssl not starting or timing out, which would otherwise satisfy the negative
    // check below.
    EXPECT_THAT(r, IsOk());
    return r && r->status.Success();
  };
  // checksums.json as the builder writes it is already canonical.
  EXPECT_TRUE(check("sonavel.plugin-package.v1\n" + p.Checksums));
  // openssl sees the bytes as given, so one trailing space is enough to fail, whereas Verify would
  // canonicalise it away.
  EXPECT_FALSE(check("sonavel.plugin-package.v1\n" + p.Checksums + " "));
}

// Each case starts from a package that verifies and changes just enough to reach one rule. Since
// Verify stops at the first failure, a case must also satisfy the rules that run before its own,
// which is why some edits come in pairs.
TEST(VerifyTest, RulesOverOneBasePackage) {
  struct Case {
    std::string name;
    std::function<void(PackageBuilder&, VerifyOptions&)> change;
    std::string want;
    // Receives the built package and returns the archive bytes to verify. Edits to Members here
    // leave the inventory and signature as built.
    std::function<std::string(Package&)> archive;  // when the members change after building
  };
  using B = PackageBuilder;
  using O = VerifyOptions;
  const auto other = testsupport::MakeTestKey(3);
  const std::vector<Case> cases = {
      {"base", [](B&, O&) {}, "ok"},
      // Archive and limits.
      {"K1", [](B&, O&) {}, "too-large K1",
       [](Package& p) { return p.Archive + std::string(33554433 - p.Archive.size(), 'x'); }},
      {"K2", [](B&, O&) {}, "archive K2", [](Package& p) { return p.Archive + "x"; }},
      {"K3", [](B& b, O&) { b.Extra["NOTICE.txt"] = "n"; }, "archive K3",
       [](Package& p) {
         // Differs from the extra NOTICE.txt only in letter case. The archive step refuses the
         // pair before checkInventory could report an unlisted member.
         p.Members.push_back({"notice.txt", "n"});
         return testsupport::Zip(p.Members);
       }},
      {"K4 ratio", [](B& b, O&) { b.Extra["assets/zeros.png"] = std::string(1 << 20, '\0'); },
       "too-large K4"},
      {"K12", [](B&, O&) {}, "archive K12",
       [](Package& p) {
         // The archive step already refuses this name, so the result is K12 and not the K9 that an
         // unlisted NOTICE.txt gets below.
         p.Members.push_back({"README.md", "r"});
         return testsupport::Zip(p.Members);
       }},
      // Signature.
      {"K6 no signature", [](B& b, O&) { b.Omit.insert("signature.ed25519"); }, "signature K6"},
      {"K6 no inventory", [](B& b, O&) { b.Omit.insert("checksums.json"); }, "signature K6"},
      {"K6 63 bytes", [](B& b, O&) { b.SignatureBytes = std::string(63, 's'); }, "signature K6"},
      {"K6 65 bytes", [](B& b, O&) { b.SignatureBytes = std::string(65, 's'); }, "signature K6"},
      {"K7 bad signature", [&](B& b, O&) { b.SigningKey = other; }, "signature K7"},
      {"K7 malformed key id",
       [](B& b, O&) {
         // The prefix is right but "XYZ" is not 64 lowercase hex digits, so signerKeyID stops
         // before any key is looked up.
         b.EditInventory = [](json& j) { j["publisherKeyID"] = "ed25519-sha256:XYZ"; };
       },
       "signature K7"},
      {"K7 no key id",
       [](B& b, O&) { b.EditInventory = [](json& j) { j.erase("publisherKeyID"); }; },
       "signature K7"},
      {"K7 unknown key", [](B&, O& o) { o.Keyring = {}; }, "unknown-key K7"},
      {"K7 revoked", [](B& b, O& o) { o.Revoked.insert(b.Key.ID); }, "revoked K7"},
      {"K7 non-integer",
       [](B& b, O&) { b.InventoryText = R"({"publisherKeyID":")" + b.Key.ID + R"(","n":1.5})"; },
       "non-integer K7"},
      // Inventory.
      {"K8 newer inventory",
       [](B& b, O&) { b.EditInventory = [](json& j) { j["schemaVersion"] = 2; }; },
       "unsupported-schema K8"},
      {"K8 inventory schema", [](B& b, O&) { b.EditInventory = [](json& j) { j["extra"] = 1; }; },
       "schema K8"},
      {"K8 out of order",
       [](B& b, O&) { b.EditInventory = [](json& j) { std::swap(j["files"][0], j["files"][1]); }; },
       "inventory K8"},
      {"K9 unlisted member", [](B&, O&) {}, "inventory K9",
       [](Package& p) {
         // The archive step accepts this name, so checkInventory is the first to notice that the
         // signed list lacks it.
         p.Members.push_back({"NOTICE.txt", "n"});
         return testsupport::Zip(p.Members);
       }},
      {"K9 listed publisher.pub",
       [](B& b, O&) {
         // The builder's own copy is switched off so that publisher.pub comes only from Extra, as
         // an ordinary listed file. Its key is the right one, so signerKey passes and the listing
         // itself is what fails.
         b.IncludePublisherKey = false;
         b.Extra["publisher.pub"] = b.Key.Public;
       },
       "inventory K9"},
      {"K9 listed file missing", [](B& b, O&) { b.Extra["NOTICE.txt"] = "n"; }, "inventory K9",
       [](Package& p) {
         // Removed after the build, so the signed inventory still lists it.
         std::erase_if(p.Members, [](const auto& m) { return m.Name == "NOTICE.txt"; });
         return testsupport::Zip(p.Members);
       }},
      {"K10 size", [](B& b, O&) { b.EditInventory = [](json& j) { j["files"][0]["size"] = 1; }; },
       "inventory K10"},
      {"K10 hash",
       [](B& b, O&) {
         // 64 zeros have the form of a digest, so the inventory decodes, and the size still
         // matches; only the comparison in readFiles fails.
         b.EditInventory = [](json& j) { j["files"][0]["sha256"] = std::string(64, '0'); };
       },
       "hash-mismatch K10"},
      {"K11", [](B& b, O&) { b.Omit.insert("LICENSE.txt"); }, "inventory K11"},
      {"K13", [](B& b, O&) { b.Manifest["name"] = ""; }, "schema K13"},
      {"K15",
       [](B& b, O&) {
         // One byte over the module limit.
         b.Module = std::string(8388609, 'w');
         // Stored without compression, because a run of one repeated byte would deflate beyond the
         // ratio of 100 and fail with K4 first.
         b.Stored.insert("module.wasm");
       },
       "too-large K15"},
      {"W1", [](B& b, O&) { b.Module = "not a module"; }, "module W1"},
      // Manifest rules.
      {"M1", [&](B& b, O&) { b.Manifest["publisherKeyID"] = other.ID; }, "semantic M1"},
      {"M2", [](B& b, O&) { b.Manifest["id"] = "sonavel.hello"; }, "semantic M2"},
      {"M2 bundled",
       [](B& b, O& o) {
         // The same id as in the case above; only the package source makes the difference.
         b.Manifest["id"] = "sonavel.hello";
         o.PackageSource = "bundled";
       },
       "ok"},
      {"M3", [](B& b, O&) { b.Manifest["services"]["optional"]["sonavel.state"] = 1; },
       "semantic M3"},
      {"M4 missing", [](B& b, O&) { b.Manifest["services"]["requires"]["sonavel.locale"] = 1; },
       "semantic M4"},
      {"M4 unneeded", [](B& b, O&) { b.Manifest["permissions"].push_back("catalog.query"); },
       "semantic M4"},
      {"M4 timer needs nothing",
       [](B& b, O&) {
         // Replaces the whole service list, which drops the state service, so "state.own" has to
         // go from the permissions too or it would be unneeded.
         b.Manifest["services"]["requires"] = {{"sonavel.timer", 1}};
         b.Manifest["permissions"] = json::array();
       },
       "ok"},
      {"M4 media.play without ui",
       [](B& b, O&) { b.Manifest["permissions"].push_back("media.play"); }, "semantic M4"},
      {"M5 network without endpoint",
       [](B& b, O&) {
         // Service and permission are added together so that M4 holds and the missing endpoint is
         // the only thing left to object to.
         b.Manifest["services"]["requires"]["sonavel.network"] = 1;
         b.Manifest["permissions"].push_back("network.request");
       },
       "semantic M5"},
      {"M5 endpoint without network",
       [](B& b, O&) { b.Manifest["endpoints"] = {endpoint("search")}; }, "semantic M5"},
      {"M5 duplicate endpoint",
       [](B& b, O&) {
         b.Manifest["services"]["requires"]["sonavel.network"] = 1;
         b.Manifest["permissions"].push_back("network.request");
         b.Manifest["endpoints"] = {endpoint("search"), endpoint("search")};
       },
       "semantic M5"},
      {"network",
       [](B& b, O&) {
         b.Manifest["services"]["requires"]["sonavel.network"] = 1;
         b.Manifest["permissions"].push_back("network.request");
         // Four placeholders with different names are accepted; the N8 cases below go to five and
         // repeat a name.
         b.Manifest["endpoints"] = {endpoint("search", "/v1/{a}/{b}/{c}/{d}")};
       },
       "ok"},
      {"M6 data and setting",
       [](B& b, O&) {
         b.Manifest["contributions"]["settings"] = {"rows"};
         b.Contributions["settings"][0]["id"] = "rows";
       },
       "semantic M6"},
      {"M6 role differs",
       [](B& b, O&) {
         // Role, request and result change together, so the provider stays consistent in itself
         // and just its role disagrees with the manifest.
         b.Contributions["providers"][0]["role"] = "artwork";
         b.Contributions["providers"][0]["request"] = "artwork.request/1";
         b.Contributions["providers"][0]["result"] = "artwork.result/1";
       },
       "semantic M6"},
      {"M6 contract lacks data", [](B& b, O&) { b.Contributions["data"] = json::array(); },
       "semantic M6"},
      {"M7", [](B& b, O&) { b.State["stateSchema"] = 2; }, "semantic M7"},
      // Windows, media, endpoint paths.
      {"H1",
       [](B& b, O&) {
         // The two escaped bytes are U+00A0, a no-break space, in UTF-8. It ends the label, where
         // it is hard to see.
         b.Manifest["contributions"]["window"] = {{"label", "Radio\xc2\xa0"}};
       },
       "schema H1"},
      {"H2",
       [](B& b, O&) {
         b.Manifest["contributions"]["window"] = {{"label", "Radio"}};
         b.Contributions["data"][0]["type"] = "string";
       },
       "semantic H2"},
      {"video", [](B& b, O&) { videoPackage(b); }, "ok"},
      {"H5",
       [](B& b, O&) {
         // Starts from the valid video package and repeats its only media entry, so the duplicate
         // is the sole change.
         videoPackage(b);
         b.Manifest["media"].push_back(b.Manifest["media"][0]);
       },
       "semantic H5"},
      {"H6 no media",
       [](B& b, O&) {
         // "media.play" stays in the permissions with no origin left for it to use.
         videoPackage(b);
         b.Manifest.erase("media");
       },
       "semantic H6"},
      {"H6 media without media.play",
       [](B& b, O&) {
         // The reverse of the case above: an origin is declared but the base package has no
         // "media.play".
         b.Manifest["media"] = {{{"origin", "https://cdn.example.org"}, {"kinds", {"hls"}}}};
       },
       "semantic H6"},
      {"H7",
       [](B& b, O&) {
         // Services, permissions and media stay as they were; only the window that would show the
         // player goes.
         videoPackage(b);
         b.Manifest["contributions"].erase("window");
       },
       "semantic H7"},
      {"N8 five placeholders",
       [](B& b, O&) {
         b.Manifest["services"]["requires"]["sonavel.network"] = 1;
         b.Manifest["permissions"].push_back("network.request");
         b.Manifest["endpoints"] = {endpoint("search", "/{a}/{b}/{c}/{d}/{e}")};
       },
       "semantic N8"},
      {"N8 name twice",
       [](B& b, O&) {
         // Two placeholders are within the count limit, so the repeated name is what fails.
         b.Manifest["services"]["requires"]["sonavel.network"] = 1;
         b.Manifest["permissions"].push_back("network.request");
         b.Manifest["endpoints"] = {endpoint("search", "/{a}/x/{a}")};
       },
       "semantic N8"},
      {"V1",
       [](B& b, O&) {
         // The matching permission keeps M4 satisfied, so the package gets as far as
         // CheckPackageShape, whose error passes through convert with its kind and rule intact.
         b.Manifest["services"]["requires"]["sonavel.analysis"] = 1;
         b.Manifest["permissions"].push_back("analysis.read");
       },
       "semantic V1"},
      // Compatibility.
      {"C1", [](B& b, O&) { b.Manifest["runtime"]["abi"] = "sonavel.actor/2"; }, "incompatible C1"},
      {"C2", [](B& b, O&) { b.Manifest["runtime"]["wasiProfile"] = "sonavel.guest-wasip1/2"; },
       "incompatible C2"},
      {"C3", [](B& b, O&) { b.Manifest["services"]["requires"]["sonavel.state"] = 2; },
       "incompatible C3"},
      {"C3 optional is not tested",
       [](B& b, O&) { b.Manifest["services"]["optional"]["sonavel.timer"] = 7; }, "ok"},
      {"C4 too old", [](B& b, O&) { b.Manifest["minAppVersion"] = "1.0.1"; }, "client-too-old C4"},
      {"C4 numeric",
       [](B& b, O& o) {
         // Compared as text, "1.10.0" would sort before "1.9.0" and count as too old; compared as
         // numbers, 10 is above 9.
         b.Manifest["minAppVersion"] = "1.9.0";
         o.AppVersion = "1.10.0";
       },
       "ok"},
      {"C4 app version", [](B&, O& o) { o.AppVersion = "1.0"; }, "schema C4"},
      // Upgrades.
      {"U1",
       [&](B&, O& o) {
         // The same package id under another key is a conflict even though the installed version,
         // 0.9.0, is lower.
         o.Installed = Installed{"org.example.hello", other.ID, "0.9.0", ""};
       },
       "conflict U1"},
      {"U1 other id passes",
       [&](B&, O& o) {
         // Both the key and the higher version 9.0.0 would count against the package, but the id
         // differs, so neither is considered.
         o.Installed = Installed{"org.example.other", other.ID, "9.0.0", ""};
       },
       "ok"},
      {"U2 up to date",
       [](B& b, O& o) {
         // Builds once just for the digest; the loop then builds again from the unchanged builder,
         // so both digests agree.
         o.Installed = Installed{"org.example.hello", b.Key.ID, "1.0.0", b.Build().ContentDigest};
       },
       "up-to-date U2"},
      {"U2 other content",
       [](B& b, O& o) {
         o.Installed =
             Installed{"org.example.hello", b.Key.ID, "1.0.0", "sha256:" + std::string(64, '1')};
       },
       "conflict U2"},
      {"U3 lower",
       [](B& b, O& o) {
         // The package is 1.0.0, one patch level below what is installed.
         o.Installed = Installed{"org.example.hello", b.Key.ID, "1.0.1", ""};
       },
       "rollback U3"},
      {"U3 lower allowed",
       [](B& b, O& o) {
         o.Installed = Installed{"org.example.hello", b.Key.ID, "1.0.1", ""};
         // The same versions as in the case above; the option alone turns the rollback into a
         // success.
         o.AllowDowngrade = true;
       },
       "ok"},
      {"U3 installed version",
       [](B& b, O& o) {
         // Two numbers instead of three: the installed version is checked for its form too, and a
         // bad one is an error and not treated as lower.
         o.Installed = Installed{"org.example.hello", b.Key.ID, "1.0", ""};
       },
       "schema U3"},
      {"upgrade",
       [](B& b, O& o) {
         o.Installed = Installed{"org.example.hello", b.Key.ID, "0.9.9", ""};
       },
       "ok"},
  };
  for (const Case& c : cases) {
    PackageBuilder b;
    VerifyOptions o = testsupport::VerifyOptionsFor(b.Key);
    // Has to run before Build, because the edits act on the builder and not on a finished package.
    c.change(b, o);
    Package p = b.Build();
    // An empty function means that the archive is used as built.
    const std::string archive = c.archive ? c.archive(p) : p.Archive;
    EXPECT_EQ(outcome(Verify(archive, o)), c.want) << c.name;
  }
}

TEST(VerifyTest, TotalBudgetShrinksWithEveryFile) {
  // Each file is well within the member limit and the ratio; fourteen fit
  // the 64 MiB budget, the fifteenth crosses it.
  for (int files : {14, 15, 16}) {
    PackageBuilder b;
    // 4.5 MiB each, deflating about 85 times smaller.
    b.AddFiller(files, 4718592, 50000.0 / 4718592);
    EXPECT_EQ(outcome(Verify(b.Build().Archive, testsupport::VerifyOptionsFor(b.Key))),
              files == 14 ? "ok" : "too-large K4")
        << files;
  }
}

}  // namespace
}  // namespace sonavel::pluginpkg
