/*
 * Exercises opening the podcast database and the small files kept beside it. The OpenTest cases
 * prepare a file with a raw SQLite connection, or start from none, then call DB::Open and judge
 * the outcome from versions, column order, permission bits and backups. Where they look at the
 * schema, they do so through a second raw connection instead of through the store. The
 * SideFileTest cases start from an already open fixture database and check the values stored next
 * to it, cancellation and closing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/sqlite/sqlite.h"
#include "podcasts/store/schema.h"
#include "podcasts/store/store.h"
#include "podcasts/store/test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::podcasts::store {
namespace {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::kCtx;

// A failed stat gives 0, so a missing file shows up as a mismatch with 0600 or 0700. The mask
// drops the file type bits: a regular file with st_mode 0100600 gives 0600.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string.
std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// -100 means the version could not be read. It lies apart from the versions these tests use (-2
// and 1 to 4), so a failed read cannot pass for one of them.
int64_t VersionOf(const fs::path& p) {
  auto db = sqlite::Database::Open(p.string());
  if (!db) return -100;
  return db->UserVersion().value_or(-100);
}

std::vector<std::string> Columns(sqlite::Database& db, std::string_view table) {
  std::vector<std::string> out;
  auto st = db.Prepare("SELECT name FROM pragma_table_info(?1)");
  EXPECT_THAT(st, IsOk());
  EXPECT_THAT(st->BindText(1, table), IsOk());
  while (st->Step().value_or(false)) out.push_back(st->ColumnText(0));
  return out;
}

// Builds a file at an older version with one show carrying validators.
void MakeOldFile(const fs::path& path, int version, std::string_view extra = "") {
  // A failed ASSERT in here returns from this helper only; the calling test is marked as failed
  // but goes on running.
  auto db = sqlite::Database::Open(path.string());
  ASSERT_THAT(db, IsOk());
  ASSERT_THAT(db->Exec(schema::kVersion1), IsOk());
  if (version >= 2) {
    ASSERT_THAT(db->Exec(schema::kMigration2), IsOk());
  }
  // The etag and last_modified values give a migration something to clear.
  ASSERT_THAT(
      db->Exec("INSERT INTO show(show_key, feed_url, title, etag, last_modified, opened_at) "
               "VALUES ('" +
               testutil::ShowKeyN(1) + "', 'https://f.example/x', 'Old', '\"e\"', 'yesterday', 5)"),
      IsOk());
  // Runs after the schema is complete, so a caller can plant a conflict for a later migration.
  if (!extra.empty()) {
    ASSERT_THAT(db->Exec(extra), IsOk());
  }
  ASSERT_THAT(db->Close(), IsOk());
}

TEST(OpenTest, NewFileGetsTheWholeSchemaAndPrivateFiles) {
  testing::TempDir dir;
  // Neither cfg nor Sonavel exists yet, so Open has to create both levels.
  const fs::path path = dir.Path() / "cfg" / "Sonavel" / "podcasts.db";
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path.string()));
  // The write makes sure the -wal and -shm files exist. Their modes are checked before Close,
  // because SQLite removes both when the last connection closes normally.
  ASSERT_THAT(db->PutShow(kCtx, testutil::MakeShow(testutil::ShowKeyN(1)), 1), IsOk());

  EXPECT_EQ(ModeOf(path.parent_path()), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(ModeOf(path.string() + suffix), 0600u);
  }
  // A new file starts at version 0 and has nothing worth backing up.
  EXPECT_FALSE(fs::exists(path.string() + ".bak-v0"));
  ASSERT_THAT(db->Close(), IsOk());

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto raw, sqlite::Database::Open(path.string()));
  EXPECT_EQ(raw.UserVersion().value_or(0), 3);
  for (const char* t : {"show", "episode", "subscription", "episode_state", "download", "setting",
                        "show_speed", "up_next"}) {
    EXPECT_FALSE(Columns(raw, t).empty()) << t;
  }
  // A migrated table ends on link too, and the migration test demands the same column order in
  // both.
  EXPECT_EQ(Columns(raw, "show").back(), "link");
  EXPECT_EQ(Columns(raw, "episode").back(), "link");
}

TEST(OpenTest, OlderVersionsMigrateAfterTheirBackup) {
  for (int from : {1, 2}) {
    SCOPED_TRACE(from);
    testing::TempDir dir;
    const fs::path path = dir.Path() / "podcasts.db";
    MakeOldFile(path, from);
    // A backup left by an earlier attempt is replaced.
    const fs::path bak = path.string() + ".bak-v" + std::to_string(from);
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before Open runs.
    std::ofstream(bak) << "stale";

    SONAVEL_ASSERT_OK_AND_ASSIGN(auto db, DB::Open(path.string()));
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto show, db->GetShow(kCtx, testutil::ShowKeyN(1)));
    ASSERT_TRUE(show.has_value());
    // MakeOldFile stored both validators, so empty values prove that the upgrade cleared them.
    EXPECT_EQ(show->ETag, "");
    EXPECT_EQ(show->LastModified, "");
    EXPECT_EQ(show->Link, "");
    ASSERT_THAT(db->Close(), IsOk());

    EXPECT_EQ(VersionOf(path), 3);
    // The backup carries the old version number, so it was copied before the migration and took
    // the place of the "stale" text.
    EXPECT_EQ(VersionOf(bak), from);
    EXPECT_EQ(ModeOf(bak), 0600u);
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto raw, sqlite::Database::Open(path.string()));
    EXPECT_EQ(Columns(raw, "show").back(), "link");
    EXPECT_EQ(Columns(raw, "episode").back(), "link");
    EXPECT_FALSE(Columns(raw, "show_speed").empty());
    EXPECT_FALSE(Columns(raw, "up_next").empty());
    // The same columns, in the same order, as a new file.
    testing::TempDir fresh;
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto n, DB::Open((fresh.Path() / "p.db").string()));
    ASSERT_THAT(n->Close(), IsOk());
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto rawNew,
                                 sqlite::Database::Open((fresh.Path() / "p.db").string()));
    for (const char* t : {"show", "episode"}) EXPECT_EQ(Columns(raw, t), Columns(rawNew, t)) << t;
  }
}

TEST(OpenTest, FailingThirdMigrationLeavesVersionOne) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "podcasts.db";
  // A show.link of its own makes migration 3 fail after migration 2 ran.
  MakeOldFile(path, 1, "ALTER TABLE show ADD COLUMN link TEXT");
  // All pending steps succeed or fail together: migration 2 runs, migration 3 fails, and the file
  // must still say version 1, not 2.
  auto db = DB::Open(path.string());
  EXPECT_THAT(db, ErrorHasText(HasSubstr("podcasts store: migration from version 1: ")));
  EXPECT_EQ(VersionOf(path), 1);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto raw, sqlite::Database::Open(path.string()));
  EXPECT_NE(Columns(raw, "episode").back(), "link");
  // The backup survives a failed upgrade.
  EXPECT_TRUE(fs::exists(path.string() + ".bak-v1"));
}

TEST(OpenTest, NewerFileIsRefusedUntouched) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "podcasts.db";
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto raw, sqlite::Database::Open(path.string()));
    // Version 4 is one above the newest version known here, 3.
    ASSERT_THAT(raw.Exec("CREATE TABLE future(x); PRAGMA user_version = 4;"), IsOk());
    ASSERT_THAT(raw.Close(), IsOk());
  }
  ::chmod(path.c_str(), 0644);
  // Taken after the setup connection has closed. The mode 0644 differs from the 0600 that Open
  // gives its own files, so tightened permissions would show up as well.
  const std::string before = ReadBytes(path);
  EXPECT_THAT(DB::Open(path.string()), ErrorIs(ErrNewerSchema));
  // Switching the file to write-ahead logging would change its header bytes, so equality also
  // rules that out.
  EXPECT_EQ(ReadBytes(path), before);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  EXPECT_FALSE(fs::exists(path.string() + ".bak-v4"));
}

TEST(OpenTest, NegativeVersionIsUnknown) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "podcasts.db";
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto raw, sqlite::Database::Open(path.string()));
    // SQLite keeps user_version as a signed number, so a negative value can really be stored.
    ASSERT_THAT(raw.Exec("PRAGMA user_version = -2;"), IsOk());
  }
  EXPECT_THAT(DB::Open(path.string()), ErrorHasText("podcasts store: unknown schema version -2"));
}

class SideFileTest : public testutil::DBTest {};

// Unusable text counts as absent with 0 seconds, not as an error. Outer white space is ignored,
// "7201" is no multiple of 3600, and "-3600" is one but is negative.
TEST_F(SideFileTest, UpdatesSinceReadsOnlyWholeHours) {
  const fs::path file = dir_.Path() / "podcasts.db.updates-since";
  SONAVEL_ASSERT_OK_AND_ASSIGN(DB::Since none, db_->UpdatesSince());
  EXPECT_FALSE(none.Present);
  struct Case {
    std::string text;
    bool present;
    int64_t value;
  } cases[] = {
      {" 7200\n", true, 7200}, {"0", true, 0}, {"7201", false, 0},      {"-3600", false, 0},
      {"soon", false, 0},      {"", false, 0}, {"3600 7200", false, 0}, {"\t10800 ", true, 10800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::trunc) << c.text;
    SONAVEL_ASSERT_OK_AND_ASSIGN(DB::Since s, db_->UpdatesSince());
    EXPECT_EQ(s.Present, c.present);
    EXPECT_EQ(s.Seconds, c.value);
  }
  // 14400 is 4 times 3600, and it is written without a trailing newline.
  ASSERT_THAT(db_->SetUpdatesSince(14400), IsOk());
  EXPECT_EQ(ReadBytes(file), "14400");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // A folder in its place is a read error, not absence.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(db_->UpdatesSince().has_value());
}

// A missing file and an empty owner both read as an empty string, but storing an empty owner keeps
// the file. Unlike the hours value, the text is not trimmed: its newline comes back.
TEST_F(SideFileTest, SyncOwnerIsStoredAsGiven) {
  const fs::path file = dir_.Path() / "podcasts.db.sync-owner";
  EXPECT_THAT(db_->SyncOwner(), testing::IsOkAndHolds(std::string()));
  ASSERT_THAT(db_->SetSyncOwner("acc_1x\n"), IsOk());
  EXPECT_THAT(db_->SyncOwner(), testing::IsOkAndHolds(std::string("acc_1x\n")));
  EXPECT_EQ(ModeOf(file), 0600u);
  ASSERT_THAT(db_->SetSyncOwner(""), IsOk());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_THAT(db_->SyncOwner(), testing::IsOkAndHolds(std::string()));
}

// A side file that cannot be put in place is an error, never taken as
// stored: the previous file stays and no temporary file is left.
TEST_F(SideFileTest, ASideFileThatCannotBeRenamedIntoPlaceIsAnError) {
  struct Case {
    const char* suffix;
    // The two setters take different argument types; wrapping them in lambdas lets one table hold
    // both.
    std::function<base::Result<void>(DB&)> set;
  };
  const Case cases[] = {
      {".sync-owner", [](DB& db) { return db.SetSyncOwner("acc_2"); }},
      {".updates-since", [](DB& db) { return db.SetUpdatesSince(7200); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const fs::path file = dir_.Path() / (std::string("podcasts.db") + c.suffix);
    // A rename cannot put a regular file over a directory, which forces the last step of the write
    // to fail.
    fs::create_directory(file);
    std::ofstream(file / "keep") << "x";  // a folder in the way, not empty
    EXPECT_FALSE(c.set(*db_).has_value());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  }
}

TEST_F(SideFileTest, CancelledContextStopsAnOperation) {
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  EXPECT_THAT(db_->CountShows(ctx), ErrorIs(base::ErrCanceled));
  // The same call works with a live context, so a cancelled operation leaves the store usable.
  EXPECT_THAT(db_->CountShows(kCtx), testing::IsOkAndHolds(0));
}

TEST_F(SideFileTest, OperationsFailAfterClose) {
  ASSERT_THAT(db_->Close(), IsOk());
  EXPECT_FALSE(db_->CountShows(kCtx).has_value());
}

}  // namespace
}  // namespace sonavel::podcasts::store
