// Library files made at every older schema version migrate to the current
// one, keeping their content, with a backup taken first; a failing step
// leaves the file as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "library/internal.h"
#include "library/store.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;
namespace tu = testutil;

// Opening a file with this shortened list stops its schema at `version`. Zero gives an empty list
// and so a file at version 0.
std::vector<MigrationStep> stepsUpTo(int version) {
  std::vector<MigrationStep> out;
  for (const MigrationStep& s : Steps()) {
    if (s.version <= version) out.push_back(s);
  }
  return out;
}

// Rows a file of a given version can hold, in the forms of that version.
struct Seed {
  // Both ends are inclusive: a seed goes into a file of version v when from <= v <= to.
  int from, to;
  const char* sql;
};

// Several seeds apply to one version, and their ranges follow the schema. Those ending at 12 use
// the old identifiers that step 13 replaces, such as 'custom:a'. Local favorites have no
// position_key at 7 and carry one from 8, and usage_daily has only seconds up to 10 and
// nanoseconds from 11. The invalid references 'junk' and 'bogus' are there to be dropped or
// cleared. The checks in MigrationTest depend on these exact values.
const Seed kSeeds[] = {
    {1, 5,
     "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at) "
     "VALUES ('fav:st_1', 'st_1', 'V', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z')"},
    {6, 28,
     "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at, custom_name) "
     "VALUES ('fav:st_1', 'st_1', 'V', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z', 'Mine')"},
    {1, 12,
     "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at) VALUES "
     "('fav:junk', 'junk', 'W', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'),"
     "('fav:custom:a', 'custom:a', 'X', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');"
     "INSERT INTO custom_station(id, name, input_url, created_at, modified_at) VALUES "
     "('custom:a', 'Alpha', 'https://a.example/live', '2024-01-01T00:00:00Z', "
     "'2024-01-01T00:00:00Z');"
     "INSERT INTO station_override(id, station_id, eq_preset_id, modified_at) VALUES "
     "('ovr:custom:a', 'custom:a', 'eq:x', '2024-01-01T00:00:00Z');"
     "INSERT INTO eq_preset(id, name, preamp_db, gains_json, created_at, modified_at) VALUES "
     "('eq:x', 'Flat', 0, '[0,0,0,0,0,0,0,1]', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');"
     "INSERT INTO saved_track(id, title, station_id, added_at, modified_at) VALUES "
     "('track:1', 'Song', 'custom:a', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'),"
     "('track:2', 'Other', 'bogus', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')"},
    {13, 28,
     "INSERT INTO custom_station(id, name, input_url, created_at, modified_at) VALUES "
     "('cs_1', 'Alpha', 'https://a.example/live', '2024-01-01T00:00:00Z', "
     "'2024-01-01T00:00:00Z');"
     "INSERT INTO eq_preset(id, name, preamp_db, gains_json, created_at, modified_at) VALUES "
     "('eq_1', 'Flat', 0, '[0,0,0,0,0,0,0,1]', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');"
     "INSERT INTO saved_track(id, title, station_id, added_at, modified_at) VALUES "
     "('trk_1', 'Song', 'cs_1', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')"},
    {1, 28,
     "INSERT INTO search_history(query, folded, used_at) VALUES ('Jazz', 'jazz', "
     "'2024-01-01T00:00:00Z')"},
    {2, 12,
     "INSERT INTO settings(key, value, modified_at) VALUES "
     "('recentStations', '[\"custom:a\",\"st_1\",\"junk\"]', '2024-01-01T00:00:00Z'),"
     "('eq.current', 'eq:x', '2024-01-01T00:00:00Z')"},
    {2, 28,
     "INSERT INTO settings(key, value, modified_at) VALUES ('compactList', 'true', "
     "'2024-01-01T00:00:00Z')"},
    {7, 7,
     "INSERT INTO local_favorite(id, dir, name, added_at) VALUES "
     "('local:b', '/m', 'b.mp3', '2024-01-02T00:00:00Z'),"
     "('local:a', '/m', 'a.mp3', '2024-01-03T00:00:00Z')"},
    {8, 28,
     "INSERT INTO local_favorite(id, dir, name, added_at, position_key) VALUES "
     "('local:b', '/m', 'b.mp3', '2024-01-02T00:00:00Z', 'Y'),"
     "('local:a', '/m', 'a.mp3', '2024-01-03T00:00:00Z', 'Z')"},
    {9, 10, "INSERT INTO usage_daily(day, play_time_seconds) VALUES ('2024-01-01', 5)"},
    {11, 28,
     "INSERT INTO usage_daily(day, play_time_seconds, play_time_nanos) "
     "VALUES ('2024-01-01', 5, 5000000000)"},
    {10, 12,
     "INSERT INTO usage_station(day, station_id) VALUES ('2024-01-01', 'custom:a'), "
     "('2024-01-01', 'junk'), ('2024-01-01', 'st_1')"},
    {27, 28,
     "INSERT INTO lan_star(server_key, kind, id, added_at) VALUES ('srv:1', 'album', 'al_1', "
     "'2024-01-01T00:00:00Z')"},
};

// The parameter is the schema version the file starts from.
class MigrationTest : public ::testing::TestWithParam<int> {
 protected:
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
};

// A file at version `v` with the seeds of that version.
std::filesystem::path makeFile(const std::filesystem::path& path, int v, base::Clock& clock) {
  Opened o = OpenWith(path, stepsUpTo(v), tu::Options(clock));
  EXPECT_FALSE(o.err) << o.err.Text();
  // Closes the store before the seeds are written to the file directly.
  o.store.reset();
  for (const Seed& s : kSeeds) {
    if (v >= s.from && v <= s.to) tu::RawExec(path, s.sql);
  }
  // Confirms that neither the short step list nor the seeds left the file at another version,
  // since the tests rely on it starting at v.
  EXPECT_EQ(tu::RawUserVersion(path), v);
  return path;
}

TEST_P(MigrationTest, OlderFileMigratesKeepingItsContentAfterABackup) {
  const int v = GetParam();
  auto path = makeFile(dir_ / "lib.db", v, clock_);
  // Taken before the migrating open, because afterwards only the backup can still show this
  // content.
  const std::string before = tu::LogicalDump(path);

  auto s = tu::MustOpen(path, clock_);
  ASSERT_TRUE(s);
  EXPECT_EQ(tu::RawUserVersion(path), 28);
  auto backup = dir_ / fmt::format("lib.db.bak-v{}", v);
  // A file at version 0 has no content to lose, so no backup is expected for it.
  if (v > 0) {
    ASSERT_TRUE(std::filesystem::exists(backup));
    EXPECT_EQ(tu::LogicalDump(backup), before);
  } else {
    EXPECT_FALSE(std::filesystem::exists(backup));
  }
  // The seeds begin at version 1, so there is no content to check in a file from version 0.
  if (v == 0) return;

  EXPECT_EQ(s->History(), std::vector<std::string>{"Jazz"});
  auto favs = s->FavoriteRecords();
  ASSERT_FALSE(favs.empty());
  // 'st_1' has the key 'V', the lowest of the seeded station favorites, so it comes first
  // whichever seeds were used.
  EXPECT_EQ(favs[0].StationID, "st_1");
  // The custom name is seeded from version 6. Older files have no such value and must read as an
  // empty name.
  EXPECT_EQ(favs[0].CustomName, v >= 6 ? "Mine" : "");
  auto customs = s->CustomStations();
  // Either seed gives exactly one station, 'custom:a' before version 13 and 'cs_1' from then on,
  // so the checks below work with whatever ID it has now.
  ASSERT_EQ(customs.size(), 1u);
  const std::string cs = customs[0].ID;
  EXPECT_TRUE(cs.starts_with("cs_")) << cs;
  const std::string eq = s->EQPresets().at(0).ID;
  EXPECT_TRUE(eq.starts_with("eq_")) << eq;
  // The only nonzero gain is the last of eight, so this also shows that the bands kept their
  // number and order.
  EXPECT_EQ(s->EQPresets()[0].GainsDB[7], 1);
  auto tracks = s->SavedTracks();
  ASSERT_FALSE(tracks.empty());
  EXPECT_EQ(tracks[0].StationID, cs);

  if (v < 13) {
    // Step 13 moved every reference to the new identifiers.
    auto map = s->StationIDMap();
    ASSERT_THAT(map, IsOk());
    // Only the real custom station gets an entry. 'junk' names no station and must not appear.
    EXPECT_EQ(*map, (std::map<std::string, std::string>{{"custom:a", cs}}));
    // Three favorites went in with keys V, W and X. The one for 'junk' (W) is gone, and the other
    // two keep their order.
    EXPECT_EQ(s->Favorites(), (std::vector<std::string>{"st_1", cs}));
    auto o = s->Override(cs);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->EQPresetID, eq);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[1].StationID, "");  // an invalid reference became NULL
    // The settings are seeded from version 2, so a version 1 file has none to compare.
    if (v >= 2) {
      EXPECT_EQ(s->Setting("eq.current"), eq);
      // The seeded list was custom:a, st_1, junk. The first is renamed, the second kept and the
      // third dropped.
      EXPECT_EQ(s->Setting("recentStations"), fmt::format("[\"{}\",\"st_1\"]", cs));
    }
  } else {
    // These files passed step 13 while still empty, before the seeds were added, so it had no old
    // identifier to map.
    EXPECT_THAT(s->StationIDMap(), IsOk());
    EXPECT_TRUE(s->StationIDMap()->empty());
  }
  if (v >= 2) {
    EXPECT_EQ(s->Setting("compactList"), "true");
  }
  if (v >= 7) {
    // Local favorites follow every station favorite, oldest first.
    auto order = s->FavoriteOrder();
    // At least one station favorite and the two local ones.
    ASSERT_GE(order.size(), 3u);
    // From version 7 the keys are filled in by the migration, and b comes first because it was
    // added a day before a, although its ID sorts later. From version 8 the seeded keys Y and Z
    // give the same order.
    EXPECT_EQ(order[order.size() - 2], "local:b");
    EXPECT_EQ(order.back(), "local:a");
  }
  // Versions 9 and 10 hold only 5 seconds, which the migration must turn into 5,000,000,000
  // nanoseconds. From 11 the seed already has that value, and it must stay unchanged.
  if (v >= 9) {
    auto c = s->StatsDB();
    // The lock is declared before the statement, so the statement is destroyed first, while the
    // connection is still locked.
    auto g = c->Lock();
    auto st = g.DB()->Prepare("SELECT play_time_nanos FROM usage_daily");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->ColumnInt64(0), 5000000000);
  }
}

// Range leaves out its end, so this runs versions 0 to 27. Version 28 is the one they all migrate
// to. A new schema version needs this end, the expected version in the test and the upper ends of
// the seeds looked at together.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, MigrationTest, ::testing::Range(0, 28));

class MigrationEdgeTest : public ::testing::Test {
 protected:
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
};

// Step 13 rewrites the references to custom stations in one pass per
// table: its work grows with the library, not with the number of custom
// stations times the number of rows that may name one. The work is counted
// in SQLite's virtual machine instructions, which do not depend on the
// machine or its load.
TEST_F(MigrationEdgeTest, StationIDStepWorkGrowsWithTheLibraryOnly) {
  // Builds a version 12 library with the given number of custom stations, migrates it and returns
  // how often the progress handler fired during step 13 alone.
  auto work = [&](int customs) {
    auto path = dir_ / fmt::format("lib-{}.db", customs);
    makeFile(path, 12, clock_);
    std::string sql = "BEGIN;";
    for (int i = 0; i < customs; ++i) {
      sql += fmt::format(
          "INSERT INTO custom_station(id, name, input_url, created_at, modified_at) VALUES "
          "('custom:{0}', 'S{0}', 'https://s.example/{0}', '2024-01-01T00:00:00Z', "
          "'2024-01-01T00:00:00Z');",
          i);
      // Eight days of listening per station plus the junk row below make nine rows each: 2,250 for
      // 250 stations and 9,000 for 1,000. Stations and rows grow together, so work that multiplies
      // them would stand out.
      for (int day = 1; day <= 8; ++day) {
        sql += fmt::format(
            "INSERT INTO usage_station(day, station_id) VALUES ('2024-01-{:02}', 'custom:{}');",
            day, i);
      }
      // Rows that match no custom station, so the step also has to deal with references it cannot
      // map.
      sql += fmt::format(
          "INSERT INTO usage_station(day, station_id) VALUES ('2024-02-01', 'junk{}');", i);
    }
    tu::RawExec(path, sql + "COMMIT;");
    std::vector<MigrationStep> steps = Steps();
    // Steps are picked by index, and version 13 sits at index 12. This catches a list whose
    // positions have shifted.
    EXPECT_EQ(steps[12].version, 13);
    int64_t counted = 0;
    // The real step is copied out before the entry is replaced, otherwise the wrapper would call
    // itself.
    auto real = steps[12].fn;
    steps[12].fn = [&](Tx& tx) {
      // Fires about every 100 virtual machine instructions. The comma expression counts and then
      // returns false, because a true result would make SQLite interrupt the statement.
      tx.db.SetProgressHandler(100, [&] { return ++counted, false; });
      auto r = real(tx);
      // Removed straight after the step, so that later steps are not counted.
      tx.db.SetProgressHandler(0, {});
      return r;
    };
    Opened o = OpenWith(path, steps, tu::Options(clock_));
    EXPECT_FALSE(o.err) << o.err.Text();
    // The one extra is 'custom:a' from the seeds.
    EXPECT_EQ(o.store->CustomStations().size(), static_cast<size_t>(customs) + 1);
    return counted;
  };
  // If the small library counted 1,000, linear work would give about 4,000 and work per station
  // about 16,000. The limit of 6,000 lies between them, with room for the joins.
  const int64_t small = work(250), large = work(1000);
  // Four times the stations and rows: about four times the work (the joins
  // add a logarithm). A statement per station made it sixteen times.
  EXPECT_LT(large, 6 * small) << small << " then " << large;
}

TEST_F(MigrationEdgeTest, FailingStepLeavesTheFileAsItWas) {
  auto path = makeFile(dir_ / "lib.db", 12, clock_);
  // Puts a different database where the backup will go, so the last check can tell a new backup
  // from a leftover.
  tu::RawExec(path.string() + ".bak-v12", "CREATE TABLE stale(x)");
  const std::string before = tu::LogicalDump(path);
  std::vector<MigrationStep> steps = Steps();
  // Fails at step 20, after steps 13 to 19 have had their turn. An unchanged file therefore shows
  // that their work was undone too, not just that of the failing step.
  steps[19].fn = [](Tx&) -> base::Result<void> { return base::Error::New("boom"); };
  ASSERT_EQ(steps[19].version, 20);

  Opened o = OpenWith(path, steps, tu::Options(clock_));
  EXPECT_THAT(o.err, ErrorIs(ErrMigrationFailed));
  EXPECT_THAT(o.err.Text(), HasSubstr("step 20: boom"));
  // A failed migration still hands back a store, but one that refuses writes.
  ASSERT_TRUE(o.store);
  EXPECT_THAT(o.store->AddSearch("rock"), ErrorIs(ErrReadOnly));
  // Closed first, so the raw reads below see the file as it was left on disk.
  ASSERT_THAT(o.store->Close(), IsOk());
  EXPECT_EQ(tu::RawUserVersion(path), 12);
  EXPECT_EQ(tu::LogicalDump(path), before);
  // The stale backup of the same version was replaced by a true one.
  EXPECT_EQ(tu::LogicalDump(path.string() + ".bak-v12"), before);
}

TEST_F(MigrationEdgeTest, LocalFavoritesWithoutStationFavoritesStartAtTheFirstKey) {
  auto path = makeFile(dir_ / "lib.db", 7, clock_);
  // With no station favorite there is no key for the local ones to follow, so the backfill has to
  // start from the beginning: V for the older file, W for the next.
  tu::RawExec(path, "DELETE FROM favorite");
  auto s = tu::MustOpen(path, clock_);
  auto c = s->StatsDB();
  auto g = c->Lock();
  auto st = g.DB()->Prepare("SELECT id, position_key FROM local_favorite ORDER BY position_key");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->ColumnText(0), "local:b");
  EXPECT_EQ(st->ColumnText(1), "V");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->ColumnText(1), "W");
}

// A favorite key made of many "z" (imported, or grown by appends) would give
// the local favorites keys past the schema's limit and fail the whole
// migration; the keys are spread instead.
TEST_F(MigrationEdgeTest, LongFavoriteKeyDoesNotFailTheBackfill) {
  auto path = makeFile(dir_ / "lib.db", 7, clock_);
  // Sixty-four z's sort after the other seeded keys, W and X, so st_1 becomes the last station
  // favorite and the local ones have to be placed after this key.
  tu::RawExec(path, "UPDATE favorite SET position_key = '" + std::string(64, 'z') +
                        "' WHERE station_id = 'st_1'");
  Opened o = Open(path, tu::Options(clock_));
  ASSERT_FALSE(o.err) << o.err.Text();
  // Spreading the keys must not change the order: the local favorites still come last, oldest
  // first.
  auto order = o.store->FavoriteOrder();
  EXPECT_EQ(order.back(), "local:a");
  EXPECT_EQ(order[order.size() - 2], "local:b");
  auto c = o.store->StatsDB();
  auto g = c->Lock();
  auto st = g.DB()->Prepare(
      "SELECT MAX(length(position_key)) FROM (SELECT position_key FROM favorite UNION ALL "
      "SELECT position_key FROM local_favorite)");
  ASSERT_TRUE(st && *st->Step());
  // The maximum covers both tables, so it also shows that the 64-character key of st_1 was itself
  // replaced and not merely avoided for the local favorites.
  EXPECT_LE(st->ColumnInt64(0), 24);
}

}  // namespace
}  // namespace sonavel::library
