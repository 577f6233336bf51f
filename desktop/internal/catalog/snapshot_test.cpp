/*
 * Breaks a good fixture snapshot with SQL, one way per case, and checks the kind, rule and message
 * that ValidateSnapshot answers with. A second table makes changes that must still pass, which
 * marks the limits of the rules from the other side. Both loops build a new snapshot in a new
 * directory for each case, so no damage carries over to the next. The last two tests cover files
 * SQLite cannot read, and bad rows that the schema itself refuses when they are written, before
 * any validation.
 */
#include "catalog/snapshot.h"

#include <gtest/gtest.h>

#include "catalog/failure.h"
#include "catalog/test_fixtures.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::catalog {
namespace {

using ::sonavel::testing::IsOk;
using testfix::ExecOn;

// Goes both into the fixture's catalog_meta and into the validator's argument. The "other
// revision" case rewrites only the stored one, so the two differ in the last digit.
constexpr const char* kRev = "2026-03-01.1";

struct Broken {
  const char* name;
  std::string sql;  // run on a good snapshot; empty: the file is replaced below
  // With an empty msg the loop compares just kind and rule.
  std::string kind, rule, msg;
};

// Gives null for a pass and also for an error that is not a Failure, so the null check in the
// tests refuses both. Callers keep the result in a named variable while they use the pointer.
const Failure* FailureOf(const base::Result<void>& r) {
  return r ? nullptr : base::As<Failure>(r.error());
}

TEST(ValidateSnapshotTest, GoodSnapshotPasses) {
  sonavel::testing::TempDir dir;
  std::string db = testfix::Snapshot(dir / "c.db", testfix::SmallCatalog(), kRev);
  EXPECT_THAT(ValidateSnapshot(db, kRev), IsOk());
}

TEST(ValidateSnapshotTest, EachRuleRefuses) {
  // Several cases depend on how they are built. The foreign key case turns enforcement off, or the
  // UPDATE itself would be refused. "search rows" gives st_1a two rows and st_1b none, so 2
  // stations lack exactly one and no row is an orphan. "no revision nor created_at" fixes which
  // missing key is reported first. "id too large" adds an endpoint and a search row so that V5 and
  // V6 hold and V7 is what fails; its digits are 2^63 in base 36. "orphan page" removes only the
  // index's schema row and leaves its pages behind.
  const std::vector<Broken> cases = {
      {"foreign key",
       "PRAGMA foreign_keys = OFF; UPDATE station SET network_id = 'gone' WHERE id = 'st_1a'",
       "semantic", "V2", "foreign_key_check reports rows"},
      {"user version", "PRAGMA user_version = 2", "unsupported-schema", "V3", "user_version 2"},
      {"no created_at", "DELETE FROM catalog_meta WHERE key = 'created_at'", "semantic", "V3",
       "catalog_meta has no created_at"},
      {"no revision nor created_at",
       "DELETE FROM catalog_meta WHERE key IN ('created_at', 'revision')", "semantic", "V3",
       "catalog_meta has no revision"},
      {"schema version 01", "UPDATE catalog_meta SET value = '01' WHERE key = 'schema_version'",
       "semantic", "V3", "schema_version 01, user_version 1"},
      {"other revision", "UPDATE catalog_meta SET value = '2026-03-01.2' WHERE key = 'revision'",
       "semantic", "V3", "snapshot revision 2026-03-01.2, manifest revision 2026-03-01.1"},
      {"no meta table", "DROP TABLE catalog_meta", "semantic", "V3", ""},
      {"no endpoint index", "DROP INDEX endpoint_station", "semantic", "V4",
       "missing endpoint_station"},
      {"search rows",
       "INSERT INTO station_fts(station_id, name) VALUES('st_1a', 'again');"
       "DELETE FROM station_fts WHERE station_id = 'st_1b'",
       "semantic", "V5",
       "2 stations without exactly one search row, 0 search rows without a station"},
      {"orphan search row", "INSERT INTO station_fts(station_id, name) VALUES('st_zz', 'x')",
       "semantic", "V5",
       "0 stations without exactly one search row, 1 search rows without a station"},
      {"no endpoint", "DELETE FROM endpoint WHERE station_id = 'st_1c'", "semantic", "V6",
       "1 stations without an endpoint"},
      {"id too large",
       "INSERT INTO station(id, network_id, external_id, name, source, revision) "
       "VALUES('st_1y2p0ij32e8e8', 'sonavel-builtin', 'x', 'X', 'curated', 1);"
       "INSERT INTO endpoint(id, station_id, url, transport, quality_rank) "
       "VALUES('e', 'st_1y2p0ij32e8e8', 'https://x', 'direct', 1);"
       "INSERT INTO station_fts(station_id, name) VALUES('st_1y2p0ij32e8e8', 'X')",
       "semantic", "V7", "station ID \"st_1y2p0ij32e8e8\" does not fit int64"},
      // A page no table owns: readable, but damaged.
      {"orphan page",
       "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = 'station_country'",
       "semantic", "V1", ""},
  };
  for (const Broken& c : cases) {
    sonavel::testing::TempDir dir;
    std::string db = testfix::Snapshot(dir / "c.db", testfix::SmallCatalog(), kRev);
    ExecOn(db, c.sql);
    auto r = ValidateSnapshot(db, kRev);
    const Failure* f = FailureOf(r);
    // Must be an ASSERT, since the next lines dereference f; it ends the whole test at the first
    // case without a Failure.
    ASSERT_NE(f, nullptr) << c.name << ": " << (r ? "passed" : r.error().Text());
    EXPECT_EQ(f->Kind, c.kind) << c.name << ": " << f->Text();
    EXPECT_EQ(f->Rule, c.rule) << c.name << ": " << f->Text();
    if (!c.msg.empty()) {
      EXPECT_EQ(f->Msg, c.msg) << c.name;
      // The full text joins the three parts, as in "semantic V6: 1 stations without an endpoint".
      EXPECT_EQ(r.error().Text(), c.kind + " " + c.rule + ": " + c.msg);
    }
  }
}

TEST(ValidateSnapshotTest, RulesThatPass) {
  // The largest ID is 2^63 - 1 in base 36, one below the refused one above. A recipe endpoint
  // satisfies V6 although its url is NULL. station_country is not among kRequiredObjects, and DROP
  // INDEX releases its pages properly, so neither V4 nor V1 objects.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"largest id",
       "INSERT INTO station(id, network_id, external_id, name, source, revision) "
       "VALUES('st_1y2p0ij32e8e7', 'sonavel-builtin', 'x', 'X', 'curated', 1);"
       "INSERT INTO endpoint(id, station_id, url, transport, quality_rank) "
       "VALUES('e', 'st_1y2p0ij32e8e7', 'https://x', 'direct', 1);"
       "INSERT INTO station_fts(station_id, name) VALUES('st_1y2p0ij32e8e7', 'X')"},
      {"recipe endpoint only",
       "DELETE FROM endpoint WHERE station_id = 'st_1c';"
       "INSERT INTO endpoint(id, station_id, url, transport, quality_rank, resolver_key) "
       "VALUES('r', 'st_1c', NULL, 'recipe', 1, 'recipe:x')"},
      {"no country index", "DROP INDEX station_country"},
  };
  for (const auto& [name, sql] : cases) {
    sonavel::testing::TempDir dir;
    std::string db = testfix::Snapshot(dir / "c.db", testfix::SmallCatalog(), kRev);
    ExecOn(db, sql);
    EXPECT_THAT(ValidateSnapshot(db, kRev), IsOk()) << name;
  }
}

TEST(ValidateSnapshotTest, UnreadableFilesAreCorrupt) {
  sonavel::testing::TempDir dir;
  // 8192 equal bytes lack the header a SQLite file starts with. The missing file fails too,
  // because a read-only connection does not create it.
  std::string garbage(8192, '\x5a');
  dir.Write("garbage.db", garbage);
  for (const std::string& path : {(dir / "missing.db").string(), (dir / "garbage.db").string()}) {
    auto r = ValidateSnapshot(path, kRev);
    const Failure* f = FailureOf(r);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(f->Kind, "corrupt");
    EXPECT_EQ(f->Rule, "V1");
    EXPECT_THAT(f->Msg, ::testing::StartsWith("integrity_check: "));
  }
}

TEST(SnapshotSchemaTest, ConstraintsRefuseBadRows) {
  sonavel::testing::TempDir dir;
  std::string db = testfix::Snapshot(dir / "c.db", testfix::SmallCatalog(), kRev);
  // SQLite keeps foreign_keys per connection, so it is set on this one.
  auto d = base::sqlite::Database::Open(db, {.pragmas = {"PRAGMA foreign_keys = ON"}});
  ASSERT_THAT(d, IsOk());
  // A statement that breaks a constraint is undone as a whole, so one file serves the full list.
  // The webURL update of st_1a is the counterpart of the accepted one for st_1c at the end.
  const char* refused[] = {
      "UPDATE station SET id = 'st_0abc' WHERE id = 'st_1a'",
      "UPDATE station SET logo_url = 'http://x/logo.png' WHERE id = 'st_1a'",
      "UPDATE station SET country_code = 'de' WHERE id = 'st_1a'",
      "UPDATE station SET popularity = 1.5 WHERE id = 'st_1a'",
      "UPDATE station SET languages_json = '{}' WHERE id = 'st_1a'",
      "UPDATE endpoint SET transport = 'recipe' WHERE station_id = 'st_1a'",
      "UPDATE endpoint SET metadata_json = '{\"webURL\":\"https://x\",\"webCheckedAt\":\"t\"}' "
      "WHERE station_id = 'st_1a'",
      "INSERT INTO takedown VALUES('st_1a', 'boredom', '2026-01-01')",
  };
  for (const char* sql : refused) {
    EXPECT_THAT(d->Exec(sql), sonavel::testing::ErrorIs(base::sqlite::ErrConstraint)) << sql;
  }
  // A verified HTTPS variant of a plain-HTTP stream is allowed.
  EXPECT_THAT(
      d->Exec("UPDATE endpoint SET metadata_json = "
              "'{\"webURL\":\"https://c.example/s\",\"webCheckedAt\":\"2026-01-01T00:00:00Z\"}' "
              "WHERE station_id = 'st_1c'"),
      IsOk());
}

}  // namespace
}  // namespace sonavel::catalog
