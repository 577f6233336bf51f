/*
 * Runs the installer end to end against a local HTTPS server, a fixed clock and temporary folders.
 * The fixture builds real snapshot databases, signs manifests for them and serves both; a test
 * then calls Update and looks at the store, the captured events and the analytics calls. A table
 * of refusals spoils one thing at a time and checks that the active catalog survives. Further
 * tests cover the rollback floor, disk errors, leftover folders, the fetcher's redirect and size
 * limits, and the choice of manifest URL.
 */
#include "catalog/installer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/compress/compress.h"
#include "base/files/files.h"
#include "base/timeutil/timeutil.h"
#include "catalog/fetcher.h"
#include "catalog/publish.h"
#include "catalog/reader.h"
#include "catalog/repository.h"
#include "catalog/test_fixtures.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"

namespace sonavel::catalog {
namespace {

namespace http = base::http;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::Response;
using ::sonavel::testing::TempDir;
using ::sonavel::testing::TestServer;

constexpr const char* kManifestPath = "/v1/catalog/manifest";

// A failed read gives an empty string, so a missing file shows up as empty content and not as an
// error.
std::string ReadAll(const std::filesystem::path& p) {
  return base::files::ReadFile(p, 1 << 30).value_or("");
}

// Swaps the first match only. A missing match fails the test, so an edit cannot silently stop
// having an effect when the manifest's text form changes.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The suffix marks which build a station came from; ExpectActiveWorks looks for it to prove that
// the right database is open.
std::vector<Station> Stations(const std::string& suffix) {
  std::vector<Station> v = testfix::SmallCatalog();
  for (Station& s : v) s.Name += " " + suffix;
  return v;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transport trusts the test server's own CA, which lets the fetcher use real HTTPS URLs.
    transport_ = http::Transport::New(
        {.proxy = {}, .tls = {.caFile = srv_.CaFile().string()}, .clock = &clock_});
    fetcher_ = std::make_shared<HTTPFetcher>(srv_.Url(kManifestPath));
    fetcher_->Client = transport_;
    fetcher_->Clock = &clock_;
  }

  // The installer points at ring_ and clock_ and its callbacks capture the fixture, so it must not
  // outlive the test. It holds its own Store value; the tests see its work through store_ because
  // both use the same folder.
  Installer Make() {
    Installer in{.Store = store_, .Keys = &ring_, .ClientVersion = "1.4.0", .Fetch = fetcher_};
    in.Now = &clock_;
    in.Emit = [this](diag::Event e) { events_.push_back(std::move(e)); };
    in.OnAnalytics = [this](bool disabled) { analytics_.push_back(disabled); };
    return in;
  }

  PublishOptions Options(const std::string& rev) {
    return PublishOptions{.Revision = rev,
                          .CreatedAt = "2026-03-01T00:00:00Z",
                          .ExpiresAt = "2026-03-31T00:00:00Z",
                          .SnapshotURL = srv_.Url("/snap/" + rev + ".zst"),
                          .KeyID = key_.id,
                          .ZstdLevel = 3};
  }

  // Serves a manifest for `db` (a database file's bytes) compressed, after
  // `edit` changed the unsigned manifest text; `served` replaces the
  // compressed bytes actually served when not empty.
  void Serve(const PublishOptions& o, const std::string& db,
             const std::function<std::string(std::string)>& edit = {}, std::string served = "") {
    std::string zst = base::compress::ZstdCompress(db, 3).value();
    // Sizes and hashes describe `db` and its proper compressed form, never `served`. That is how a
    // test gets a valid manifest with a body that does not match it.
    std::string doc = ManifestFor(o, db, zst, 3);
    if (edit) doc = edit(doc);
    // Signing comes after the edit, so an edited manifest still passes the signature check and is
    // refused for the edit itself. Handling a path again replaces its earlier answer, which lets
    // one test serve several revisions in turn.
    srv_.Handle("GET", kManifestPath, [m = SignManifest(doc, key_.id, key_.Seed()).value()](auto&) {
      return Response::Data(200, "application/json", m);
    });
    srv_.Handle("GET", "/snap/" + o.Revision + ".zst",
                [body = served.empty() ? zst : served](auto&) {
                  return Response::Data(200, "application/zstd", body);
                });
  }

  std::string Database(const std::string& rev, const std::vector<Station>& stations,
                       const std::string& sql = "") {
    // The counter keeps file names apart when one test builds the same revision more than once.
    std::filesystem::path p = work_ / (rev + "-" + std::to_string(++built_) + ".db");
    testfix::Snapshot(p, stations, rev);
    // The SQL runs before the bytes are read, so a manifest made from them has matching hashes,
    // and only snapshot validation can object to the damage.
    if (!sql.empty()) testfix::ExecOn(p, sql);
    return ReadAll(p);
  }

  // The assertions here return from this helper only; the calling test carries on after a failure.
  void InstallGood(const std::string& rev) {
    Serve(Options(rev), Database(rev, Stations(rev)));
    auto r = Make().Update(base::Context::Background());
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(*r, (InstallOutcome{true, rev}));
  }

  // Gives "none" when no event was emitted and "absent" when the last one has no result, so a
  // failed comparison tells the two apart.
  std::string LastResult() {
    if (events_.empty()) return "none";
    auto v = events_.back().Attr("result");
    return v ? std::get<std::string>(*v) : "absent";
  }

  // The active revision opens and its stations read.
  void ExpectActiveWorks(const std::string& rev) {
    auto cat = store_.OpenActive();
    ASSERT_THAT(cat, IsOk());
    EXPECT_EQ((*cat)->Revision(), rev);
    auto stations = (*cat)->Stations();
    ASSERT_THAT(stations, IsOk());
    EXPECT_EQ(stations->size(), 3u);
    // Holds only for databases built with Stations(rev), which appends the revision to each name.
    EXPECT_EQ(stations->front().Name, "Alpha Jazz " + rev);
  }

  // Lies inside the validity window set in Options, 2026-03-01 to 2026-03-31, so manifests are
  // current unless a test changes their dates.
  base::FakeClock clock_{base::timeutil::ParseRFC3339("2026-03-10T00:00:00Z").value()};
  TestServer srv_{TestServer::Options{.tls = true}};
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<HTTPFetcher> fetcher_;
  testfix::TestKey key_;
  // Built from key_, so it has to be declared after it. The same holds for store_ and dir_ below.
  Keyring ring_ = key_.Ring();
  TempDir dir_;
  TempDir work_;
  Store store_ = NewStore(dir_ / "catalog");
  std::vector<diag::Event> events_;
  std::vector<bool> analytics_;
  int built_ = 0;
};

TEST_F(InstallerTest, SeedThenUpdatesInstallAtomicallyAndPrune) {
  ASSERT_THAT(store_.EnsureSeed(), IsOk());
  EXPECT_EQ(store_.Active(), (ActivePointer{std::string(kSeedRevision), ""}));
  // Planted so that the check after the first install can show that success clears an old failure.
  store_.recordFailure(Failure{"download", "", "earlier"}, "", clock_.Now());

  InstallGood("2026-03-01.1");
  EXPECT_EQ(store_.Active(), (ActivePointer{"2026-03-01.1", std::string(kSeedRevision)}));
  EXPECT_EQ(store_.LastFailure(), std::nullopt);
  EXPECT_EQ(LastResult(), "ok");
  EXPECT_EQ(events_.back().Lvl, diag::Level::kInfo);
  ExpectActiveWorks("2026-03-01.1");
  // A reload keeps the installed catalog: the seed does not come back.
  auto loaded = LoadOnDemand(store_.Dir());
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->Revision, "2026-03-01.1");
  ASSERT_THAT(loaded->Repository->Close(), IsOk());

  // Two more installs push out the oldest: the third keeps itself and 2026-03-02.1, so both
  // 2026-03-01.1 and the seed are pruned.
  InstallGood("2026-03-02.1");
  InstallGood("2026-03-03.1");
  std::vector<std::string> revisions;
  for (auto& e : std::filesystem::directory_iterator(store_.Dir() / "revisions")) {
    revisions.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order.
  std::sort(revisions.begin(), revisions.end());
  EXPECT_EQ(revisions, (std::vector<std::string>{"2026-03-02.1", "2026-03-03.1"}));
  EXPECT_EQ(store_.Active(), (ActivePointer{"2026-03-03.1", "2026-03-02.1"}));
  EXPECT_EQ(store_.HighestInstalled(), "2026-03-03.1");
  EXPECT_FALSE(std::filesystem::exists(store_.stagingDir()));
  // One call per install, each saying that analytics is not disabled.
  EXPECT_EQ(analytics_, (std::vector<bool>{false, false, false}));
  ExpectActiveWorks("2026-03-03.1");
}

// One way to spoil an update and what must come of it. `kind` and `rule` are compared with both
// the returned and the stored Failure, `result` with the event. `revision` is empty when the
// refusal comes before the file work starts.
struct Refusal {
  const char* name;
  std::function<void(InstallerTest&)> arrange;
  std::string kind, rule, result, revision;  // revision recorded in last-failure.json
};

class RefusalTest : public InstallerTest {
 public:
  using InstallerTest::Database;
  using InstallerTest::Options;
  using InstallerTest::Serve;
  using InstallerTest::srv_;
  using InstallerTest::store_;
};

TEST_F(RefusalTest, EachRefusalKeepsTheActiveCatalog) {
  const std::string kNew = "2026-03-05.1";
  const std::vector<Refusal> cases = {
      {"bad signature",
       [&](InstallerTest&) {
         Serve(Options(kNew), Database(kNew, Stations(kNew)));
         // "a" and "b" stand in for the database and its compressed form; the signature is refused
         // before any snapshot would be fetched.
         std::string m =
             SignManifest(ManifestFor(Options(kNew), "a", "b", 3), key_.id, key_.Seed()).value();
         // Changed after signing, so the signature no longer covers the text.
         m = Replace(m, "\"revision\":\"2026-03-05.1\"", "\"revision\":\"2026-03-06.1\"");
         srv_.Handle("GET", kManifestPath, [m](auto&) { return Response::Data(200, "", m); });
       },
       "signature", "", "signature", ""},
      {"expired",
       [&](InstallerTest&) {
         PublishOptions o = Options(kNew);
         // One second before the fixture's clock.
         o.ExpiresAt = "2026-03-09T23:59:59Z";
         Serve(o, Database(kNew, Stations(kNew)));
       },
       "expired", "", "expired", ""},
      {"older than active",
       [&](InstallerTest&) {
         Serve(Options("2026-02-20.1"), Database("2026-02-20.1", Stations("x")));
       },
       "rollback", "", "rollback", ""},
      {"compressed hash",
       [&](InstallerTest&) {
         std::string db = Database(kNew, Stations(kNew));
         std::string zst = base::compress::ZstdCompress(db, 3).value();
         // Flips bits but keeps the length, so the size checks pass and the hash is what fails.
         zst[zst.size() / 2] ^= 0x55;
         Serve(Options(kNew), db, {}, zst);
       },
       "hash", "", "hash-mismatch", kNew},
      {"database hash",
       [&](InstallerTest&) {
         Serve(Options(kNew), Database(kNew, Stations(kNew)), [](std::string m) {
           // The 10 skipped characters are the key, the colon and the opening quote, which puts
           // `at` on the first hex digit. Swapping that digit keeps the digest well formed but
           // wrong.
           size_t at = m.find("\"sha256\":\"") + 10;
           m[at] = m[at] == '0' ? '1' : '0';
           return m;
         });
       },
       "hash", "", "hash-mismatch", kNew},
      {"readable but damaged",
       [&](InstallerTest&) {
         // The hashes cover the already damaged file, so the copy steps accept it and validation
         // has to find the missing schema entry.
         Serve(Options(kNew), Database(kNew, Stations(kNew),
                                       "PRAGMA writable_schema = ON; "
                                       "DELETE FROM sqlite_schema WHERE name = 'station_country'"));
       },
       "semantic", "V1", "semantic", kNew},
      {"unreadable database",
       [&](InstallerTest&) { Serve(Options(kNew), std::string(8192, '\x33')); }, "corrupt", "V1",
       "semantic", kNew},
      {"station without endpoint",
       [&](InstallerTest&) {
         Serve(Options(kNew),
               Database(kNew, Stations(kNew), "DELETE FROM endpoint WHERE station_id = 'st_1b'"));
       },
       "semantic", "V6", "semantic", kNew},
      {"snapshot of another revision",
       [&](InstallerTest&) { Serve(Options(kNew), Database("2026-03-05.2", Stations(kNew))); },
       "semantic", "V3", "semantic", kNew},
      {"body one byte long",
       [&](InstallerTest&) {
         std::string db = Database(kNew, Stations(kNew));
         // The copy may read one byte past the declared size, and that byte is the "x".
         Serve(Options(kNew), db, {}, base::compress::ZstdCompress(db, 3).value() + "x");
       },
       "download", "", "network", kNew},
      {"body one byte short",
       [&](InstallerTest&) {
         std::string db = Database(kNew, Stations(kNew));
         std::string zst = base::compress::ZstdCompress(db, 3).value();
         // The short length is noticed before the hash is compared, so this is a "download"
         // failure and not a "hash" one.
         Serve(Options(kNew), db, {}, zst.substr(0, zst.size() - 1));
       },
       "download", "", "network", kNew},
      {"decompression bomb",
       [&](InstallerTest&) {
         std::string db = Database(kNew, Stations(kNew));
         std::string zst = base::compress::ZstdCompress(db, 3).value();
         Serve(Options(kNew), db, [&](std::string m) {
           // Declaring one byte too few is enough: for a database of 8192 bytes the manifest says
           // 8191, the copy stops at 8192, and 8192 > 8191 makes it a "bomb".
           return Replace(m, "\"size\":" + std::to_string(db.size()),
                          "\"size\":" + std::to_string(db.size() - 1));
         });
       },
       "bomb", "", "too-large", kNew},
      {"manifest not found",
       [&](InstallerTest&) {
         srv_.Handle("GET", kManifestPath, [](auto&) { return Response::Status(404); });
       },
       "download", "", "network", ""},
  };
  // The one good catalog that all cases must leave alone. They share its folder and the server, so
  // traces left by one case would show in the next.
  InstallGood("2026-03-01.1");
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    // Handlers are set here and not while the table is built, since the cases overwrite each
    // other's manifest path.
    c.arrange(*this);
    auto r = Make().Update(base::Context::Background());
    ASSERT_FALSE(r.has_value());
    const Failure* f = base::As<Failure>(r.error());
    ASSERT_NE(f, nullptr) << r.error().Text();
    EXPECT_EQ(f->Kind, c.kind) << f->Text();
    EXPECT_EQ(f->Rule, c.rule) << f->Text();
    EXPECT_EQ(LastResult(), c.result);
    EXPECT_EQ(events_.back().Lvl, diag::Level::kWarn);
    auto rec = store_.LastFailure();
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Kind, c.kind);
    EXPECT_EQ(rec->Rule, c.rule);
    EXPECT_EQ(rec->Revision, c.revision);
    EXPECT_EQ(rec->At, "2026-03-10T00:00:00Z");
    EXPECT_FALSE(std::filesystem::exists(store_.stagingDir()));
    // Covers both refusals that never made the folder and any that would have to remove it again.
    EXPECT_FALSE(std::filesystem::exists(store_.revisionDir(kNew)));
    // No seed was set up in this test, so the first install had no previous revision to record.
    EXPECT_EQ(store_.Active(), (ActivePointer{"2026-03-01.1", ""}));
    ExpectActiveWorks("2026-03-01.1");
  }
}

TEST_F(InstallerTest, RollbackBelowTheFloorStillAppliesAnalytics) {
  InstallGood("2026-03-01.1");
  ASSERT_THAT(store_.raiseFloor("2026-03-08.1"), IsOk());  // a later revision failed at its switch
  // Newer than the active 2026-03-01.1 but older than the floor, so it is the floor and not the
  // active pointer that refuses it.
  PublishOptions o = Options("2026-03-05.1");
  o.AnalyticsEnabled = false;
  Serve(o, Database(o.Revision, Stations("x")));
  auto r = Make().Update(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "rollback: revision 2026-03-05.1 is older than installed 2026-03-08.1");
  // The flag is turned round on the way: AnalyticsEnabled = false in the manifest arrives as
  // disabled = true.
  EXPECT_EQ(analytics_.back(), true);
  EXPECT_TRUE(store_.AnalyticsDisabled());
  ExpectActiveWorks("2026-03-01.1");
}

TEST_F(InstallerTest, UpToDateKeepsFilesAndAppliesAnalytics) {
  InstallGood("2026-03-01.1");
  store_.recordFailure(Failure{"download", "", "earlier"}, "", clock_.Now());
  PublishOptions o = Options("2026-03-01.1");
  o.AnalyticsEnabled = false;
  // The database differs from the installed one, but the matching revision ends the update before
  // any download.
  Serve(o, Database(o.Revision, Stations("x")));
  auto r = Make().Update(base::Context::Background());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, (InstallOutcome{false, "2026-03-01.1"}));
  EXPECT_EQ(LastResult(), "up-to-date");
  EXPECT_EQ(events_.back().Lvl, diag::Level::kInfo);
  EXPECT_TRUE(store_.AnalyticsDisabled());
  // An up-to-date answer is no finished install, so the earlier failure stays on record.
  EXPECT_EQ(store_.LastFailure()->Msg, "earlier");
}

TEST_F(InstallerTest, DiskFailuresAreRecordedAsDisk) {
  InstallGood("2026-03-01.1");
  Serve(Options("2026-03-05.1"), Database("2026-03-05.1", Stations("x")));
  Installer in = Make();
  in.CreateFile =
      [](const std::filesystem::path& p) -> base::Result<std::unique_ptr<WritableFile>> {
    // Accepts being opened and closed but fails each write, like a full disk.
    struct Full : WritableFile {
      base::Result<void> Write(std::string_view) override {
        return base::Error::New("no space left on device");
      }
      base::Result<void> Close() override { return base::Ok(); }
    };
    // The compressed download still goes to a real file, so the error strikes in the decompression
    // step.
    if (p.filename() == "catalog.db") return std::unique_ptr<WritableFile>(new Full);
    return createFile(p);
  };
  auto r = in.Update(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "disk: write catalog.db: no space left on device");
  EXPECT_EQ(LastResult(), "constraint");
  ExpectActiveWorks("2026-03-01.1");
}

TEST_F(InstallerTest, LeftoverRevisionFolderIsReplaced) {
  InstallGood("2026-03-01.1");
  std::filesystem::create_directories(store_.revisionDir("2026-03-05.1"));
  // Stands for an install that broke off midway. The folder must be removed before the new
  // database moves in.
  std::ofstream(store_.DBPath("2026-03-05.1")) << "half a database";
  InstallGood("2026-03-05.1");
  ExpectActiveWorks("2026-03-05.1");
}

TEST_F(InstallerTest, FetcherRedirectsAndCaps) {
  auto manifest = [&](std::string body) {
    srv_.Handle("GET", "/m", [body](auto&) { return Response::Data(200, "", body); });
  };
  // Links /r0 to /r1 and so on, with the last hop going to /m. chain(4) makes /r0, /r1, /r2, /r3,
  // /m, which is four redirects.
  auto chain = [&](int hops) {
    for (int i = 0; i < hops; ++i) {
      std::string next = i + 1 == hops ? "/m" : "/r" + std::to_string(i + 1);
      srv_.Handle("GET", "/r" + std::to_string(i),
                  [next](auto&) { return Response::Redirect(302, next); });
    }
  };
  manifest("{}");
  chain(4);
  fetcher_->ManifestURL = srv_.Url("/r0");
  EXPECT_THAT(fetcher_->Manifest(base::Context::Background()),
              sonavel::testing::IsOkAndHolds(std::string("{}")));
  // Points /r3 at a new /r4, so the same start now takes five redirects, one more than the fetcher
  // follows.
  chain(5);
  EXPECT_THAT(fetcher_->Manifest(base::Context::Background()),
              sonavel::testing::ErrorIs(ErrTooManyRedirects));

  // The target has a plain scheme, and the error checked below is about that scheme and not about
  // a failed connection.
  srv_.Handle("GET", "/plain",
              [](auto&) { return Response::Redirect(302, "http://127.0.0.1:1/m"); });
  fetcher_->ManifestURL = srv_.Url("/plain");
  auto plain = fetcher_->Manifest(base::Context::Background());
  EXPECT_THAT(plain, sonavel::testing::ErrorIs(ErrRedirectNotHTTPS));
  EXPECT_THAT(plain,
              sonavel::testing::ErrorHasText(::testing::HasSubstr("redirect to a non-HTTPS URL")));

  // One byte past the cap of 65536.
  manifest(std::string(65537, ' '));
  fetcher_->ManifestURL = srv_.Url("/m");
  EXPECT_EQ(fetcher_->Manifest(base::Context::Background()).error().Text(),
            "too-large: manifest is longer than 65536 bytes");
  // The HTTPS rule holds for the first URL too, not just for redirects.
  fetcher_->ManifestURL = "http://127.0.0.1/m";
  EXPECT_EQ(fetcher_->Manifest(base::Context::Background()).error().Text(),
            "catalog: \"http://127.0.0.1/m\" is not an HTTPS URL");

  // Through the installer, a fetch failure is a "download" failure.
  srv_.Handle("GET", kManifestPath, [](auto&) { return Response::Status(404); });
  // Make() hands out this same fetcher, so the normal URL has to be put back before going through
  // the installer.
  fetcher_->ManifestURL = srv_.Url(kManifestPath);
  auto r = Make().Update(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  // "download" is the kind, "manifest" is added by Update, and the rest is the fetcher's own text.
  EXPECT_EQ(r.error().Text(),
            "download: manifest: catalog: 127.0.0.1:" + std::to_string(srv_.Port()) + ": HTTP 404");
}

TEST(ManifestURLTest, OriginFromBuildOrEnvironment) {
  // Without an override the URL comes from the built-in origin; only its scheme and path are
  // checked, so the test does not depend on the host.
  const std::string built = manifestURLFor(nullptr);
  EXPECT_TRUE(built.starts_with("https://")) << built;
  EXPECT_TRUE(built.ends_with("/v1/catalog/manifest")) << built;
  EXPECT_EQ(manifestURLFor("https://staging.example:8443"),
            "https://staging.example:8443/v1/catalog/manifest");
  // An override counts only as a bare HTTPS origin. Plain HTTP, a path, user info, a query, text
  // that is no URL and an empty value each fall back to the built-in URL.
  for (const char* ignored : {"http://plain.example", "https://x.example/path",
                              "https://u:p@x.example", "https://x.example?q=1", "not a url", ""}) {
    EXPECT_EQ(manifestURLFor(ignored), built) << ignored;
  }
}

}  // namespace
}  // namespace sonavel::catalog
