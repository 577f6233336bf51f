/*
 * Exercises the library store against real SQLite files in a temporary directory: opening and
 * schema setup, read-only fallbacks, schema constraints, per-account partitions, partition
 * switching and lock waits. Tests go through the store's own calls, then often look at the same
 * file by a second route, such as a raw statement, a logical dump or file permissions, to confirm
 * what reached the disk. Where a file is reopened or altered from outside, an inner scope or an
 * explicit close ends the earlier store first. A failed open still yields a store that can be
 * asked why it is read-only, so several tests check the error and the store together.
 */
#include "library/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/sqlite/sqlite.h"
#include "library/fake_ledger_test.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;
namespace tu = testutil;

class StoreTest : public ::testing::Test {
 protected:
  // Stores see changes made to this clock after they were opened, so it has to outlive them. As a
  // fixture member it does, because stores are locals of the test body.
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
};

TEST_F(StoreTest, NewFileGetsEverySchemaStepAndNoBackup) {
  // The parent directory "sub" does not exist yet, so the open has to create it as well as the
  // file.
  auto s = tu::MustOpen(dir_ / "sub/lib.db", clock_);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ReadOnly());
  EXPECT_EQ(tu::RawUserVersion(dir_ / "sub/lib.db"), 28);
  EXPECT_EQ(CurrentSchemaVersion(), 28);
  // A brand new file holds nothing worth keeping, so no name containing ".bak-v" may appear beside
  // it.
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "sub")) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".bak-v")));
  }
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: full access for
  // the owner, none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, InMemoryStoreWorks) {
  // An empty path selects a store without a file, which is why Path() is empty below.
  Opened o = Open({}, tu::Options(clock_));
  ASSERT_FALSE(o.err);
  EXPECT_THAT(o.store->AddSearch("jazz"), IsOk());
  EXPECT_EQ(o.store->History(), std::vector<std::string>{"jazz"});
  EXPECT_EQ(o.store->Path(), "");
}

TEST_F(StoreTest, StampIsUTCWholeSeconds) {
  auto s = tu::MustOpen(dir_ / "lib.db", clock_);
  // Moved after the open, so the stamp has to come from the clock as it stands at the write. The
  // extra 789 milliseconds must leave no fraction in the text.
  clock_.SetWall(tu::StartTime() + std::chrono::milliseconds(789));
  ASSERT_THAT(s->SetSetting("compactList", "true"), IsOk());
  // Copies the stamp into the value column, where Setting() can return it. This works because
  // Setting() reads the row, not a remembered value.
  tu::StoreExec(*s, "UPDATE settings SET value = modified_at");
  EXPECT_EQ(s->Setting("compactList"), "2025-03-01T10:34:56Z");
}

TEST_F(StoreTest, ClosedStoreReadsEmptyAndRefusesWrites) {
  auto s = tu::MustOpen(dir_ / "lib.db", clock_);
  ASSERT_THAT(s->AddSearch("rock"), IsOk());
  ASSERT_THAT(s->SetSetting("compactList", "true"), IsOk());
  ASSERT_THAT(s->Close(), IsOk());
  // Closing twice is allowed, and the second call succeeds too.
  EXPECT_THAT(s->Close(), IsOk());
  // These readers return plain containers with no room for an error, so a closed store looks
  // empty. PluginActivations() below returns a result and can report the closed state.
  EXPECT_TRUE(s->History().empty());
  EXPECT_TRUE(s->Settings().empty());
  auto w = s->AddSearch("pop");
  EXPECT_THAT(w, ErrorIs(ErrReadOnly));
  EXPECT_EQ(w.error().Text(), "library: read-only mode: closed");
  EXPECT_THAT(s->PluginActivations(), ErrorIs(ErrReadOnly));
}

TEST_F(StoreTest, NotADatabaseIsReadOnlyWithoutHandle) {
  // The file is 4096 bytes of 'x', so it lacks the header that every SQLite database starts with.
  auto path = dir_.Write("lib.db", std::string(4096, 'x'));
  Opened o = Open(path, tu::Options(clock_));
  ASSERT_TRUE(o.store);
  EXPECT_THAT(o.err, ErrorIs(ErrNotHealthy));
  EXPECT_THAT(o.store->ReadOnly(), ErrorIs(ErrNotHealthy));
  // No usable connection exists here, so StatsDB() is null and callers must check it before
  // locking.
  EXPECT_FALSE(o.store->StatsDB());
  EXPECT_THAT(o.store->AddSearch("jazz"), ErrorIs(ErrReadOnly));
  // A failed open must leave the user's bytes alone, neither recreating nor truncating the file.
  EXPECT_EQ(dir_.Read("lib.db"), std::string(4096, 'x'));
}

TEST_F(StoreTest, DamagedDatabaseStillAnswersReads) {
  auto path = dir_ / "lib.db";
  {
    auto s = tu::MustOpen(path, clock_);
    ASSERT_THAT(s->AddFavorite("st_1", {}), IsOk());
    // 2000 rows of 200 characters make about 400,000 bytes, more than any SQLite page can hold, so
    // the table spreads over many pages below its root. Favorites live in other pages and stay
    // readable after the damage.
    tu::StoreExec(
        *s,
        "CREATE TABLE junk(x TEXT); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT "
        "i + 1 FROM c WHERE i < 2000) INSERT INTO junk SELECT printf('%0200d', i) FROM c");
  }
  // Parks the root page number in an ordinary table, so that the query below can fetch it together
  // with the page size.
  tu::RawExec(path,
              "CREATE TABLE probe_root AS SELECT rootpage AS r FROM sqlite_master "
              "WHERE name = 'junk'");
  int64_t root = 0, pageSize = 0;
  {
    auto s = tu::MustOpen(path, clock_);
    // Declaration order matters: the statement is destroyed first, then the lock guard, then the
    // connection pointer, and the store last.
    auto c = s->StatsDB();
    auto g = c->Lock();
    auto st = g.DB()->Prepare("SELECT r, (SELECT page_size FROM pragma_page_size) FROM probe_root");
    ASSERT_TRUE(st && *st->Step());
    root = st->ColumnInt64(0);
    pageSize = st->ColumnInt64(1);
  }
  // Page 1 holds the schema table and the file header. Damaging it would break the whole database
  // instead of one table.
  ASSERT_GT(root, 1);
  {
    // The junk table's root page claims 65535 cells.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // SQLite numbers pages from 1, and the two-byte cell count sits at offset 3 of a table's page
    // header. With root 5 and a page size of 4096, the write would start at 4 * 4096 + 3 = 16387.
    std::fseek(f, static_cast<long>((root - 1) * pageSize + 3), SEEK_SET);
    std::fputc(0xff, f);
    std::fputc(0xff, f);
    std::fclose(f);
  }
  Opened o = Open(path, tu::Options(clock_));
  EXPECT_THAT(o.err, ErrorIs(ErrNotHealthy));
  EXPECT_THAT(o.err.Text(), HasSubstr("quick_check"));
  ASSERT_TRUE(o.store);
  // Unlike a file that is no database at all, this one keeps its connection: reads of intact
  // tables still work while writes are refused.
  EXPECT_EQ(o.store->Favorites(), std::vector<std::string>{"st_1"});
  EXPECT_THAT(o.store->AddFavorite("st_2", {}), ErrorIs(ErrReadOnly));
}

TEST_F(StoreTest, NewerSchemaIsRefusedAndLeftUntouched) {
  auto path = dir_ / "lib.db";
  {
    auto s = tu::MustOpen(path, clock_);
    ASSERT_THAT(s->AddFavorite("st_1", {.Name = "One"}), IsOk());
  }
  // One above the 28 this code knows, the smallest step that counts as newer.
  tu::RawExec(path, "PRAGMA user_version = 29");
  // Taken after the version change, so the comparison at the end covers only what opening,
  // reading, the refused write and closing did.
  const std::string before = tu::LogicalDump(path);
  Opened o = Open(path, tu::Options(clock_));
  EXPECT_THAT(o.err, ErrorIs(ErrNewerSchema));
  EXPECT_THAT(o.err.Text(), HasSubstr("(schema 29, this app knows 28)"));
  ASSERT_TRUE(o.store);
  EXPECT_THAT(o.store->ReadOnly(), ErrorIs(ErrNewerSchema));
  EXPECT_EQ(o.store->Favorites(), std::vector<std::string>{"st_1"});
  EXPECT_THAT(o.store->AddFavorite("st_2", {}), ErrorIs(ErrReadOnly));
  // Closed before the file is compared, so anything written during the close would show up too.
  ASSERT_THAT(o.store->Close(), IsOk());
  EXPECT_EQ(tu::RawUserVersion(path), 29);
  EXPECT_EQ(tu::LogicalDump(path), before);
}

// ---- The schema's own rules ----

// Runs statements in one store write, as every library change runs.
struct StoreWriter : FakeLedger {
  using SyncLedger::Write;
};

TEST_F(StoreTest, SchemaRefusesBrokenRowsAndRollsTheWriteBack) {
  auto s = tu::MustOpen(dir_ / "lib.db", clock_);
  const std::string before = tu::LogicalDump(dir_ / "lib.db");
  // Each entry breaks a rule of the tables themselves. The replace(hex(zeroblob(n)), '00', c) form
  // builds a string of n characters: hex gives two zeros per byte and each pair becomes one c, so
  // 65 yields 65 'z'. Entries with two inserts are refused as a pair.
  const char* refused[] = {
      "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at) "
      "VALUES ('fav:st_2', 'st_1', 'V', 't', 't')",
      "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at) "
      "VALUES ('fav:st_1', 'st_1', 'a-b', 't', 't')",
      "INSERT INTO favorite(id, station_id, position_key, created_at, modified_at) "
      "VALUES ('fav:st_1', 'st_1', replace(hex(zeroblob(65)), '00', 'z'), 't', 't')",
      "INSERT INTO settings(key, value, modified_at) "
      "VALUES ('note', replace(hex(zeroblob(4097)), '00', 'v'), 't')",
      "INSERT INTO eq_preset(id, name, preamp_db, gains_json, created_at, modified_at) "
      "VALUES ('eq_1', 'Flat', 0, '[0,0,0,0,0,0,0]', 't', 't')",
      "INSERT INTO sync_session VALUES (1, 'acc_1', 'p', 1, 1); "
      "INSERT INTO sync_session VALUES (2, 'acc_1', 'p', 1, 1)",
      "INSERT INTO last_station VALUES (1, 'st_1', 't'); "
      "INSERT INTO last_station VALUES (2, 'st_2', 't')",
      "INSERT INTO active_skin VALUES (2, 'p', '1', 0, 'h', 'x', '[]')",
  };
  for (const char* sql : refused) {
    auto r = StoreWriter::Write(*s, [&](Tx& tx) -> base::Result<void> {
      // A valid row goes in first within the same write. When the next statement fails, this row
      // has to disappear with it.
      SONAVEL_RETURN_IF_ERROR(tx.db.Exec(
          "INSERT INTO search_history(query, folded, used_at) VALUES ('jazz', 'jazz', 't')"));
      return tx.db.Exec(sql);
    });
    EXPECT_THAT(r, ErrorIs(base::sqlite::ErrConstraint)) << sql;
  }
  // One comparison after the loop is enough, since a row left behind by any of the refused writes
  // would still be in the dump.
  EXPECT_EQ(tu::LogicalDump(dir_ / "lib.db"), before);
}

TEST_F(StoreTest, DeletesCascadeToDependentRows) {
  auto s = tu::MustOpen(dir_ / "lib.db", clock_);
  // Epoch 1 is deleted while epoch 2 stays, which shows that the cascade follows the full key and
  // does not empty the table. Without it, group_concat below would list both epochs instead of
  // "2".
  tu::StoreExec(*s,
                "INSERT INTO plugin_state_epoch VALUES ('k', 'p.q', 1), ('k', 'p.q', 2);"
                "INSERT INTO plugin_state(publisher_key_id, package_id, epoch, key, value) "
                "VALUES ('k', 'p.q', 1, 'a', x'01'), ('k', 'p.q', 2, 'a', x'02');"
                "INSERT INTO sync_stats_source(source_id, owner, partition_id, generation, frozen) "
                "VALUES ('s1', 'acc_1', 'p', 0, 0);"
                "INSERT INTO sync_stats_component(source_id, day, segment, total_nanos, body) "
                "VALUES ('s1', '2025-03-01', 0, 5, x'00');"
                "DELETE FROM plugin_state_epoch WHERE epoch = 1;"
                "DELETE FROM sync_stats_source");
  auto c = s->StatsDB();
  auto g = c->Lock();
  auto st = g.DB()->Prepare(
      "SELECT (SELECT group_concat(epoch) FROM plugin_state), "
      "(SELECT count(*) FROM sync_stats_component)");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->ColumnText(0), "2");
  EXPECT_EQ(st->ColumnInt64(1), 0);
}

// ---- Partitions ----

TEST_F(StoreTest, GuestPartitionIsCreatedOwnedAndReopened) {
  auto dir = dir_ / "partitions";
  {
    auto s = OpenGuestPartition(dir, tu::Options(clock_));
    ASSERT_THAT(s, IsOk());
    ASSERT_THAT((*s)->AddSearch("jazz"), IsOk());
  }
  // The first store was closed by its scope, so the search found here was read back from disk.
  auto again = OpenGuestPartition(dir, tu::Options(clock_));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)->History(), std::vector<std::string>{"jazz"});
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Creation must leave no entry with ".partition-" in its name once the partition is open.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".partition-")));
  }
}

TEST_F(StoreTest, PartitionOwnershipIsChecked) {
  auto dir = dir_ / "partitions";
  const std::string acc = "acc_1";
  // The opened store is a temporary destroyed at the end of this statement, so the file is closed
  // before it is copied.
  ASSERT_THAT(OpenAccountPartition(dir, acc, tu::Options(clock_)), IsOk());
  // A guest file owned by an account, and one without owner, are refused.
  std::filesystem::copy_file(accountPartitionPath(dir, acc), dir / "guest.db");
  // Ownership is recorded inside the file, so giving an account's file the guest name does not
  // make it a guest partition.
  EXPECT_THAT(OpenGuestPartition(dir, tu::Options(clock_)), ErrorIs(ErrPartitionMismatch));
  // Removes the ownership record. A file without an owner is refused, not adopted.
  tu::RawExec(dir / "guest.db", "DELETE FROM library_meta");
  EXPECT_THAT(OpenGuestPartition(dir, tu::Options(clock_)), ErrorIs(ErrPartitionMismatch));
  // Identifiers that are not account identifiers touch nothing.
  EXPECT_THAT(OpenAccountPartition(dir, "guest", tu::Options(clock_)),
              ErrorIs(ErrPartitionMismatch));
  EXPECT_THAT(LockAccountPartition(dir, "guest"), ErrorIs(ErrPartitionMismatch));
  EXPECT_THAT(RemoveAccountPartition(dir, "guest"), ErrorIs(ErrPartitionMismatch));
  // The name has a fixed length whatever the identifier: 8 characters for "account-", 64 for the
  // middle part and 3 for the extension, 75 in all.
  EXPECT_EQ(accountPartitionPath(dir, acc).filename().string().size(),
            std::string("account-").size() + 64 + 3);
}

TEST_F(StoreTest, LockedPartitionIsRefusedUntilRemoved) {
  auto dir = dir_ / "partitions";
  const std::string acc = "acc_7";
  {
    auto s = OpenAccountPartition(dir, acc, tu::Options(clock_));
    ASSERT_THAT(s, IsOk());
    ASSERT_THAT((*s)->AddSearch("jazz"), IsOk());
  }
  ASSERT_THAT(LockAccountPartition(dir, acc), IsOk());
  auto marker = lockMarkerPath(accountPartitionPath(dir, acc));
  struct stat st;
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 7);
  // The lock is a marker file on disk next to the partition, so it holds for later opens, not just
  // for one store object.
  EXPECT_THAT(OpenAccountPartition(dir, acc, tu::Options(clock_)), ErrorIs(ErrPartitionLocked));
  // Listening a quit left unsaved goes with the partition.
  const auto listening = unsavedListeningPath(accountPartitionPath(dir, acc));
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // removal runs.
  std::ofstream(listening) << "{}";
  ASSERT_THAT(RemoveAccountPartition(dir, acc), IsOk());
  EXPECT_FALSE(std::filesystem::exists(listening));
  // Removing a partition that is already gone succeeds, so a removal can be repeated.
  EXPECT_THAT(RemoveAccountPartition(dir, acc), IsOk());
  // This open works only if the removal also cleared the lock, and the empty history shows that
  // the old data went with it.
  auto fresh = OpenAccountPartition(dir, acc, tu::Options(clock_));
  ASSERT_THAT(fresh, IsOk());
  EXPECT_TRUE((*fresh)->History().empty());
}

TEST_F(StoreTest, ConcurrentCreatorsOfOnePartitionBothSucceed) {
  auto dir = dir_ / "partitions";
  base::Result<std::unique_ptr<Store>> a, b;
  {
    // Both threads join at the end of this block, so a and b are read only after each open has
    // finished.
    std::jthread t1([&] { a = OpenGuestPartition(dir, tu::Options(clock_)); });
    std::jthread t2([&] { b = OpenGuestPartition(dir, tu::Options(clock_)); });
  }
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // Written through one store and read through the other, which shows that both ended up on the
  // same file and neither creator replaced the other's.
  ASSERT_THAT((*a)->AddSearch("seen by both"), IsOk());
  EXPECT_EQ((*b)->History(), std::vector<std::string>{"seen by both"});
}

// ---- Partition switch and the shared connection ----

TEST_F(StoreTest, SwitchPartitionMovesTheFileAndClosesTheOldOneLater) {
  auto live = tu::MustOpen(dir_ / "a.db", clock_);
  auto other = tu::MustOpen(dir_ / "b.db", clock_);
  ASSERT_THAT(live->AddSearch("from a"), IsOk());
  ASSERT_THAT(other->AddSearch("from b"), IsOk());
  live->AttachSyncSession({"acc_1", "p", 1});
  int switched = 0;
  live->OnPartitionSwitch([&] { ++switched; });
  // Held across the switch, to stand for a caller that obtained the connection earlier and is
  // still using it.
  ConnPtr oldConn = live->StatsDB();

  // The live store takes over the other store's file, and the other store can no longer write.
  // Closing the old connection is left to the returned function, so the caller decides when that
  // happens.
  auto closer = live->SwitchPartition(*other);
  ASSERT_THAT(closer, IsOk());
  EXPECT_EQ(switched, 1);
  EXPECT_FALSE(live->Route());
  EXPECT_EQ(live->History(), std::vector<std::string>{"from b"});
  EXPECT_EQ(live->Path(), (dir_ / "b.db").string());
  EXPECT_THAT(other->AddSearch("xy"), ErrorIs(ErrReadOnly));
  // Until the closer runs, the old connection still answers its holders.
  {
    auto g = oldConn->Lock();
    ASSERT_NE(g.DB(), nullptr);
  }
  ASSERT_THAT((*closer)(), IsOk());
  // After the closer has run, holders still have a valid pointer but get a null database, so they
  // must check DB() after each Lock().
  EXPECT_EQ(oldConn->Lock().DB(), nullptr);

  // A store cannot switch to itself, nor to one whose file has already been taken over.
  EXPECT_THAT(live->SwitchPartition(*live), ErrorIs(ErrPartitionMismatch));
  EXPECT_THAT(live->SwitchPartition(*other), ErrorIs(ErrPartitionMismatch));
}

// Another connection holding the file's write lock (a second program, a
// sqlite3 shell): a write waits for it without holding the store, so reads
// of other threads are answered meanwhile, and it lands once the lock goes.
TEST_F(StoreTest, AWriteWaitingForAnotherConnectionsLockHoldsUpNoRead) {
  const auto path = dir_ / "lib.db";
  auto s = tu::MustOpen(path, clock_);
  ASSERT_TRUE(s);
  ASSERT_THAT(s->SetSetting("playbackVolume", "0.4"), IsOk());
  auto other = base::sqlite::Database::Open(path.string());
  ASSERT_TRUE(other.has_value());
  // IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first write
  // statement and leave the file unlocked.
  ASSERT_THAT(other->Exec("BEGIN IMMEDIATE"), IsOk());

  // The flag is read while the writer runs and so must be atomic. The plain result is read only
  // after the join.
  std::atomic<bool> written{false};
  base::Result<void> wrote = base::Ok();
  std::thread writer([&] {
    wrote = s->SetSetting("playbackVolume", "0.7");
    written = true;
  });
  // Long enough for the writer to be waiting for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s->Setting("playbackVolume"), "0.4");
  // If the read had queued behind the write, it would have returned only after the write ended,
  // and the flag would already be set.
  EXPECT_FALSE(written.load()) << "the read waited until the write gave up";
  ASSERT_THAT(other->Exec("COMMIT"), IsOk());
  writer.join();
  EXPECT_THAT(wrote, IsOk());
  EXPECT_EQ(s->Setting("playbackVolume"), "0.7");
}

// A lock that outlasts the busy timeout: the write gives up with the busy
// error, as SQLite's own wait would.
TEST_F(StoreTest, AWriteGivesUpBusyAfterTheBusyTimeout) {
  const auto path = dir_ / "lib.db";
  auto s = tu::MustOpen(path, clock_);
  ASSERT_TRUE(s);
  auto other = base::sqlite::Database::Open(path.string());
  ASSERT_TRUE(other.has_value());
  ASSERT_THAT(other->Exec("BEGIN IMMEDIATE"), IsOk());
  // A steady clock measures real elapsed time. The fixture's fake clock plays no part in this
  // wait, so the test takes at least five seconds.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THAT(s->SetSetting("playbackVolume", "0.7"), ErrorIs(base::sqlite::ErrBusy));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(5000));
  ASSERT_THAT(other->Exec("ROLLBACK"), IsOk());
  // The write that gave up left no row behind, and a missing setting reads as nullopt, not as an
  // empty string.
  EXPECT_EQ(s->Setting("playbackVolume"), std::nullopt);
}

}  // namespace
}  // namespace sonavel::library
