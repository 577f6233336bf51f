/*
 * Runs the tool end to end in temporary directories, with freshly generated keys. One test reads
 * the written files back and puts them through the catalog's own checks. Another feeds in releases
 * that break a snapshot or a manifest rule and expects an empty-handed run, and the last covers
 * argument errors.
 */
#include "tools/catalogsnap/catalogsnap.h"

#include <gtest/gtest.h>

#include "base/compress/compress.h"
#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/files/files.h"
#include "base/timeutil/timeutil.h"
#include "catalog/manifest.h"
#include "catalog/snapshot.h"
#include "catalog/stationlist.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::tools::catalogsnap {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;

// The tool's output, checked the way the program checks a download.
TEST(CatalogSnapTest, OutputPassesTheProgramsChecks) {
  sonavel::testing::TempDir dir;
  auto key = base::crypto::Ed25519Generate().value();
  // The line break after the base64 text exercises the trimming in Run; the refusal test below
  // writes its key without one.
  dir.Write("seed.b64", base::Base64Encode(key.seed.RevealBytes()) + "\n");
  dir.Write("stations.csv", std::string(catalog::BuiltinStationList()));
  auto opts = ParseArgs({"--list", (dir / "stations.csv").c_str(), "--revision", "2026-03-05.1",
                         "--created", "2026-03-05T00:00:00Z", "--expires", "2026-04-01T00:00:00Z",
                         "--url", "https://catalog.example/s/2026-03-05.1.db.zst", "--key-id",
                         "test-release", "--key", (dir / "seed.b64").c_str(), "--out",
                         (dir / "dist").c_str(), "--analytics", "off"});
  ASSERT_THAT(opts, IsOk());
  ASSERT_THAT(catalogsnap::Run(*opts), IsOk());

  // The ring holds the public half under the same key id that was given to the tool, since the
  // manifest is checked against the keys in it.
  catalog::Keyring ring = catalog::NewKeyring(true);
  ASSERT_THAT(ring.Add(catalog::kManifestPurpose, "test-release", key.publicKey), IsOk());
  std::string manifest = dir.Read("dist/manifest.json");
  // The check is made at 10 March, between creation and expiry, whereas Run checks at the creation
  // time itself.
  catalog::ManifestCheck c =
      catalog::CheckManifest(manifest, "1.0.0", std::nullopt,
                             base::timeutil::ParseRFC3339("2026-03-10T00:00:00Z").value(), ring);
  ASSERT_FALSE(c.err) << c.err.Text();
  EXPECT_EQ(c.manifest->Counts.Stations, 1000);
  EXPECT_FALSE(c.manifest->Analytics->Enabled);
  std::string zst = dir.Read("dist/2026-03-05.1.db.zst");
  EXPECT_EQ(static_cast<int64_t>(zst.size()), c.manifest->Snapshot.CompressedSize);
  // The size announced in the manifest bounds the decompression, so this step also ties the
  // manifest to the compressed file.
  auto db = base::compress::ZstdDecompress(
      zst, {.maxOutput = static_cast<size_t>(c.manifest->Snapshot.Size)});
  ASSERT_THAT(db, IsOk());
  dir.Write("catalog.db", *db);
  EXPECT_THAT(catalog::ValidateSnapshot((dir / "catalog.db").string(), "2026-03-05.1"), IsOk());
  EXPECT_FALSE(dir.Exists("dist/.work"));
}

// A release that clients would refuse is not written at all.
TEST(CatalogSnapTest, RefusesOutputTheProgramWouldRefuse) {
  sonavel::testing::TempDir dir;
  auto key = base::crypto::Ed25519Generate().value();
  dir.Write("seed.b64", base::Base64Encode(key.seed.RevealBytes()));
  const std::string header =
      "id,name,genre,city,taglines,names,tags,streams,homepage,logo,languages,country,geo,"
      "popularity\n";
  dir.Write("good.csv", header + "st_1a,Radio,jazz,,,,,|https://a.example/s||MP3|128,,,,DE,,0.5\n");
  // The list reader accepts a capitalised scheme; the snapshot then has a
  // station without an endpoint.
  dir.Write("loud.csv", header + "st_1a,Radio,jazz,,,,,|HTTPS://a.example/s||MP3|128,,,,DE,,0.5\n");
  struct Case {
    const char* list;
    const char* expires;
    const char* error;
  };
  // The first case expires 27 days after creation, so only the database is at fault. The second
  // has a good list but expires 32 days and one second after creation, so it passes the snapshot
  // check and fails at the manifest.
  const Case cases[] = {
      {"loud.csv", "2026-04-01T00:00:00Z",
       "catalogsnap: snapshot: semantic V6: 1 stations without an endpoint"},
      {"good.csv", "2026-04-06T00:00:01Z",
       "catalogsnap: manifest: semantic M1: expiresAt 2026-04-06T00:00:01Z is not within 31 days "
       "after createdAt 2026-03-05T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto opts = ParseArgs({"--list", (dir / c.list).c_str(), "--revision", "2026-03-05.1",
                           "--created", "2026-03-05T00:00:00Z", "--expires", c.expires, "--url",
                           "https://catalog.example/s.db.zst", "--key-id", "test-release", "--key",
                           (dir / "seed.b64").c_str(), "--out", (dir / "dist").c_str()});
    ASSERT_THAT(opts, IsOk());
    EXPECT_THAT(catalogsnap::Run(*opts), ErrorHasText(c.error));
    // Both cases share the output directory, so a file left by the first would also show up in the
    // second.
    EXPECT_FALSE(dir.Exists("dist/manifest.json")) << c.list;
    EXPECT_FALSE(dir.Exists("dist/2026-03-05.1.db.zst")) << c.list;
    EXPECT_FALSE(dir.Exists("dist/.work")) << c.list;
  }
}

TEST(CatalogSnapTest, ArgumentErrors) {
  // A name without a value fails while pairs are read; a complete pair gets as far as the check
  // for required arguments, where the revision is the next one looked up.
  EXPECT_THAT(ParseArgs({"--list"}), ErrorHasText("catalogsnap: bad argument --list"));
  EXPECT_THAT(ParseArgs({"--list", "x"}), ErrorHasText("catalogsnap: --revision is required"));
}

}  // namespace
}  // namespace sonavel::tools::catalogsnap
