// The fake's answers pass the program's own checks: the catalog installs
// through the catalog installer, the update files pass the release checks
// (and each signature or size fault fails with its rule), the geo client
// reads its country.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/process/process.h"
#include "catalog/failure.h"
#include "catalog/fetcher.h"
#include "catalog/installer.h"
#include "catalog/snapshot.h"
#include "contracts/release/release.h"
#include "geo/country_client.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/catalog.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/releases.h"
#include "tools/fake-service/test_client.h"

namespace sonavel::tools::fakeservice {
namespace {

namespace rel = contracts::release;
using json = nlohmann::json;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Gives each test its own service and client on a clock that moves only by Advance. It starts at
// 08:00 UTC on 1 March 2026, which fixes the revision names the tests expect.
class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    http_ = std::make_unique<testutil::Client>(*svc_);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // client goes before the service it was made on, and the service before the clock it points to.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 8h};
  std::unique_ptr<FakeService> svc_;
  std::unique_ptr<testutil::Client> http_;
};

// ---- catalog ----

catalog::Installer Installer(FakeService& svc, const catalog::Keyring& ring, base::Clock& clock,
                             const std::filesystem::path& dir) {
  // The fetcher is given the service's own transport, so its downloads go the way the fake expects
  // instead of through a default client.
  auto fetcher = std::make_shared<catalog::HTTPFetcher>(svc.Catalog().ManifestURL());
  fetcher->Client = svc.Transport();
  catalog::Installer in{
      .Store = catalog::Store(dir), .Keys = &ring, .ClientVersion = "1.4.0", .Fetch = fetcher};
  // Only the address is handed over, so a later Advance in the test moves the installer's time
  // too.
  in.Now = &clock;
  in.Emit = [](diag::Event) {};
  return in;
}

// Gives null when the error carries no catalog failure, so callers assert on the pointer before
// they read Kind or Msg.
const catalog::Failure* FailureOf(const base::Error& e) { return base::As<catalog::Failure>(e); }

TEST_F(ChecksTest, TheCatalogInstallsThroughTheInstaller) {
  testing::TempDir dir;
  const catalog::Keyring ring = svc_->Catalog().Keyring();
  catalog::Installer in = Installer(*svc_, ring, clock_, dir.Path());
  auto out = in.Update(base::Context::Background());
  ASSERT_THAT(out, IsOk());
  EXPECT_TRUE(out->Installed);
  EXPECT_EQ(out->Revision, "2026-03-01.1");
  // Opens the database file in the store instead of relying on the outcome alone, and checks it
  // against the revision the installer reported.
  EXPECT_THAT(catalog::ValidateSnapshot(in.Store.DBPath(out->Revision).string(), out->Revision),
              IsOk());
  EXPECT_EQ(svc_->Catalog().KeyID(), "test-cat-1");

  // The same revision again is up to date; a new one installs.
  auto again = in.Update(base::Context::Background());
  ASSERT_THAT(again, IsOk());
  EXPECT_FALSE(again->Installed);
  clock_.Advance(24h);
  std::string list = svc_->Catalog().StationList();
  // The search starts at size - 2 to step over the final newline, and so finds the one that ends
  // the row before the last. In "h\na\nb\n" it starts at index 4, finds index 3 and erases from 4,
  // which leaves "h\na\n".
  list.erase(list.rfind('\n', list.size() - 2) + 1);  // the last station gone
  ASSERT_THAT(svc_->Catalog().Publish(list), IsOk());
  EXPECT_EQ(svc_->Catalog().Stations().size(), 42u);
  auto next = in.Update(base::Context::Background());
  ASSERT_THAT(next, IsOk());
  // Both halves of the name have moved: the day because the clock advanced by 24 hours, the number
  // because this is the second publish.
  EXPECT_EQ(next->Revision, "2026-03-02.2");

  // Release keyrings never trust the fake's key.
  catalog::Installer release = Installer(*svc_, catalog::ReleaseKeyring(), clock_, dir.Path());
  clock_.Advance(24h);
  // Publishes the 42 stations again under a third revision. The directory is shared with the first
  // installer and already holds "2026-03-02.2", so the release keyring is tried on a manifest the
  // store does not have yet.
  ASSERT_THAT(svc_->Catalog().Publish(), IsOk());
  auto refused = release.Update(base::Context::Background());
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(FailureOf(refused.error()), nullptr);
  EXPECT_EQ(FailureOf(refused.error())->Kind, "unknown-key");
}

// Each case scripts one fault on one endpoint and expects the installer to report the given kind
// and text, then to succeed on its next update without any reset.
TEST_F(ChecksTest, CatalogFaultsFailTheirChecks) {
  const catalog::Keyring ring = svc_->Catalog().Keyring();
  struct Case {
    const char* endpoint;
    Fault fault;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {"catalog.manifest", Fault::WrongSignature(), "signature", "signature does not verify"},
      {"catalog.manifest", Fault::Oversize(), "download", "manifest is longer than 65536 bytes"},
      {"catalog.manifest", Fault::Status(503).RetryAfter(60s), "download", "HTTP 503"},
      {"catalog.snapshot", Fault::Oversize(), "download", "body is longer than the declared"},
      {"catalog.snapshot", Fault::Cut(100), "download", "read:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " " + std::string(KindName(c.fault.kind)));
    // A fresh store for each case is essential. The last step of a case installs the current
    // revision, and an installer over that same store would be up to date and need no snapshot, so
    // the snapshot faults would not be met.
    testing::TempDir dir;
    catalog::Installer in = Installer(*svc_, ring, clock_, dir.Path());
    ASSERT_THAT(svc_->Fail(c.endpoint, c.fault), IsOk());
    auto out = in.Update(base::Context::Background());
    ASSERT_FALSE(out.has_value());
    const catalog::Failure* f = FailureOf(out.error());
    ASSERT_NE(f, nullptr) << out.error().Text();
    EXPECT_EQ(f->Kind, c.kind);
    EXPECT_THAT(f->Msg, HasSubstr(c.message));
    // Shows that this update used up the fault; one left over would hit the next request and spoil
    // the recovery below.
    EXPECT_EQ(svc_->PendingFaults(), 0u);
    // The model answers again afterwards.
    EXPECT_THAT(in.Update(base::Context::Background()), IsOk());
  }
}

// ---- updates ----

struct Fetched {
  // The four downloads of one update as raw bytes. Their HTTP status is not kept, so an error page
  // would be judged by Vet like any other content.
  std::string manifest, list, sig, archive;
};

// The update source's checks, in its order; the first failure, as the
// release contract's Error.
base::Result<void> Vet(const Fetched& f, const std::vector<uint8_t>& key,
                       const std::string& feedBase) {
  // The order carries data from step to step: the manifest names the version that the signed list
  // is verified for, and the list then yields the digest the archive must have. The archive is
  // thus measured against signed text.
  SONAVEL_ASSIGN_OR_RETURN(rel::UpdateManifest m, rel::ParseUpdateManifest(f.manifest));
  SONAVEL_ASSIGN_OR_RETURN(rel::UpdateList list,
                           rel::VerifyUpdateList(key, m.Version, f.list, base::AsBytes(f.sig)));
  SONAVEL_ASSIGN_OR_RETURN(std::string digest, list.CheckManifest(feedBase, "linux-amd64", m));
  SONAVEL_RETURN_IF_ERROR(list.CheckManifestBytes("linux-amd64", f.manifest));
  // Comes before the hash, so an archive of the wrong length is reported by its size and not as a
  // digest mismatch. This error is plain text without a rule name, which is why the table below
  // matches on its words.
  if (static_cast<int64_t>(f.archive.size()) != m.Size) {
    return base::Error::New("the archive size differs from the manifest size");
  }
  return rel::CheckDigest(digest, base::crypto::Sha256(f.archive));
}

TEST_F(ChecksTest, UpdateFilesPassTheReleaseChecks) {
  Releases& r = svc_->Releases();
  json versions = json::parse(http_->Get("/v1/apps/versions").body);
  EXPECT_EQ(versions,
            json::parse(R"({"schemaVersion":1,"platforms":{"linux":{"latestVersion":"1.4.0",
      "minimumVersion":"1.0.0","downloadURL":"https://sonavel.test/download"}}})"));

  auto fetch = [&]() {
    Fetched f;
    // The bases are absolute URLs while the test client takes paths, so the origin's length is cut
    // from the front. For the list this leaves a path such as "/releases/1.4.0/UPDATE-SHA256SUMS".
    const std::string feed = r.FeedBase().substr(svc_->Origin().size());
    const std::string site = r.SiteBase().substr(svc_->Origin().size());
    f.manifest = http_->Get(feed + "update-linux-amd64.json").body;
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception. Under a manifest fault the version therefore falls back to the published one, and
    // the other three files can still be requested.
    json doc = json::parse(f.manifest, nullptr, false);
    std::string version = doc.is_object() ? doc.value("version", "") : "";
    if (version.empty()) version = r.PublishedVersion();
    f.list = http_->Get(site + version + "/UPDATE-SHA256SUMS").body;
    f.sig = http_->Get(site + version + "/UPDATE-SHA256SUMS.sig").body;
    f.archive = http_->Get(feed + "sonavel-" + version + "-linux-amd64.tar.gz").body;
    return f;
  };
  Fetched good = fetch();
  ASSERT_THAT(Vet(good, r.ChecksumKey(), r.FeedBase()), IsOk());
  // The manifest's "signature" covers the archive, with the update key.
  json m = json::parse(good.manifest);
  auto sig = base::Base64Decode(m["signature"].get<std::string>());
  ASSERT_THAT(sig, IsOk());
  EXPECT_THAT(base::crypto::Ed25519Verify(r.UpdateKey(), base::AsBytes(good.archive), *sig),
              IsOk());
  // The archive is a tar made with tar.
  base::process::Options o{.argv = {"tar", "-tzf", "-"}};
  // The archive goes in through standard input, which "-" names as the file, and the listing comes
  // back through standard output. The test needs a tar program on the machine.
  o.in = base::process::Stdio::kPipe;
  o.out = base::process::Stdio::kPipe;
  auto listing = base::process::Run(o, {.input = good.archive, .timeout = 30s});
  ASSERT_THAT(listing, IsOk());
  EXPECT_THAT(listing->out, HasSubstr("sonavel-1.4.0/sonavel"));

  // A newer release and its version entry.
  ASSERT_THAT(r.Publish("1.5.0"), IsOk());
  // The version entry and the release files are set separately: Publish alone changes what fetch
  // downloads, and this call changes what "/v1/apps/versions" announces.
  r.SetVersions("linux", {.latest = "1.5.0", .minimum = "1.2.0"});
  Fetched newer = fetch();
  EXPECT_EQ(json::parse(newer.manifest)["version"], "1.5.0");
  EXPECT_THAT(Vet(newer, r.ChecksumKey(), r.FeedBase()), IsOk());
  // Only the published version's files are served, so the former list is gone after Publish.
  EXPECT_EQ(http_->Get("/releases/1.4.0/UPDATE-SHA256SUMS").status, 404);

  struct Case {
    const char* endpoint;
    Fault fault;
    std::string rule;  // the release rule that fails, or a text of the size check
  };
  // The expected rule follows from Vet's order, since the first check to fail decides. A manifest
  // fault ends at UM1 before the list is looked at, and an oversize signature counts as a bad
  // signature, not as "too-large".
  const Case cases[] = {
      {"updates.signature", Fault::WrongSignature(), "signature UL1"},
      {"updates.list", Fault::WrongSignature(), "signature UL1"},
      {"updates.list", Fault::Oversize(), "too-large UL1"},
      {"updates.signature", Fault::Oversize(), "signature UL1"},
      {"updates.manifest", Fault::Oversize(), "too-large UM1"},
      {"updates.manifest", Fault::Malformed(), "parse UM1"},
      {"updates.archive", Fault::Oversize(), "the archive size differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " " + std::string(KindName(c.fault.kind)));
    ASSERT_THAT(svc_->Fail(c.endpoint, c.fault), IsOk());
    auto verdict = Vet(fetch(), r.ChecksumKey(), r.FeedBase());
    ASSERT_FALSE(verdict.has_value());
    EXPECT_THAT(verdict.error().Text(), HasSubstr(c.rule));
    // Only the scripted request met the fault.
    EXPECT_THAT(Vet(fetch(), r.ChecksumKey(), r.FeedBase()), IsOk());
  }
  // A same-size archive with other bytes fails its digest (UM6).
  Fetched changed = fetch();
  // Flipping one bit keeps the length, so Vet passes its size test and the digest has to decide.
  changed.archive.back() ^= 1;
  auto digest = Vet(changed, r.ChecksumKey(), r.FeedBase());
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(base::As<rel::Error>(digest.error())->Rule, "UM6");
}

// ---- country ----

TEST_F(ChecksTest, TheGeoClientReadsItsCountry) {
  geo::HTTPCountryClient client(svc_->Transport(), svc_->Origin(), "Sonavel/1", clock_);
  EXPECT_THAT(client.Country(base::Context::Background()), IsOkAndHolds(std::string("DE")));
  // An empty country is a successful answer and must not turn into an error.
  svc_->SetCountry("");
  EXPECT_THAT(client.Country(base::Context::Background()), IsOkAndHolds(std::string("")));
  // One 429 has to serve callers in two ways: as the ErrRateLimited sentinel, and as an APIError
  // with its details. The fault sets no code, so "rate_limited" is what a bare 429 yields, and the
  // 7 seconds come from its retry time.
  ASSERT_THAT(svc_->Fail("geo.country", Fault::Status(429).RetryAfter(7s)), IsOk());
  auto limited = client.Country(base::Context::Background());
  ASSERT_FALSE(limited.has_value());
  EXPECT_THAT(limited, ErrorIs(geo::ErrRateLimited));
  const auto* api = base::As<geo::APIError>(limited.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 429);
  EXPECT_EQ(api->Code, "rate_limited");
  EXPECT_EQ(api->RetryAfter, 7s);
}

}  // namespace
}  // namespace sonavel::tools::fakeservice
