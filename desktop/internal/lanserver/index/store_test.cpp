/*
 * Exercises Store, its leases and the connection pool with real files in temporary folders. The
 * store tests run on a fake clock, rebuild from a short list of songs and then look at Info, the
 * errors and the file names left behind. Since revision numbers come from the clock, setting it
 * chooses them. Tests that need a build in progress use a source that blocks until told to go on.
 */
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lanserver/index/index.h"
#include "lanserver/index/test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::index {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace testlib;

// Sorted because directory iteration has no defined order, while ElementsAre compares by position.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// How many tracks a lease's revision holds, by query.
int64_t CountTracks(const Lease& l) {
  auto c = l.Pool().Get(base::Context::Background());
  // st is declared after c, so the statement is gone before its connection returns to the pool.
  auto st = (*c)->Prepare("SELECT count(*) FROM track");
  EXPECT_THAT(st->Step(), ::sonavel::testing::IsOkAndHolds(true));
  return st->ColumnInt64(0);
}

// The clock starts at 1000, so the first revision of a fresh store is 1000. The three files added
// here are the only paths to which songs can resolve.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(At(1000)) {
    music_.Add("a/1.mp3");
    music_.Add("a/2.mp3");
    music_.Add("b/3.mp3");
    files_.emplace(*music_.guard);
  }
  std::unique_ptr<Store> OpenStore(const fs::path& dir) {
    base::Result<std::unique_ptr<Store>> s = Store::Open(dir, clock_);
    EXPECT_THAT(s, IsOk());
    return s ? std::move(*s) : nullptr;
  }
  Source Songs(int n) {
    std::vector<mpddb::Song> songs;
    const char* paths[] = {"a/1.mp3", "a/2.mp3", "b/3.mp3"};
    for (int i = 0; i < n; ++i) songs.push_back(Song(paths[i % 3]));
    return SongsSource(songs);
  }

  base::FakeClock clock_;
  Music music_;
  std::optional<GuardFiles> files_;
  testing::TempDir dir_;
};

TEST_F(StoreTest, OpensTheNewestValidRevisionAndClearsTheRest) {
  // Two valid revisions, 3 and 5, made by stores of their own.
  fs::create_directories(dir_ / "idx");
  for (int64_t rev : {3, 5}) {
    // The clock sets the revision number. Each revision gets a folder of its own because a store
    // deletes its older file once a new one is published; Close leaves the file there to be
    // copied.
    clock_.SetWall(At(rev));
    auto s = OpenStore(dir_ / std::to_string(rev));
    ASSERT_THAT(s->Rebuild(base::Context::Background(), Songs(3), *files_).Err, IsOk());
    s->Close();
    fs::copy_file(dir_ / std::to_string(rev) / fmt::format("index-{}.db", rev),
                  dir_ / "idx" / fmt::format("index-{}.db", rev));
  }
  // 7 counts as a revision by its name but fails to open, so it is deleted, as is the unfinished
  // .tmp file. "0" and "x" are not revision numbers, so those files and the notes are left alone.
  dir_.Write("idx/index-7.db", "not a database at all, but long enough to look like one");
  dir_.Write("idx/index-9.db.tmp", "half a build");
  dir_.Write("idx/index-0.db", "x");
  dir_.Write("idx/index-x.db", "x");
  dir_.Write("idx/notes.txt", "x");
  // Far below the revisions on disk, so the next number can only come from them: max(7 + 1, 1) is
  // 8.
  clock_.SetWall(At(1));
  auto s = OpenStore(dir_ / "idx");
  EXPECT_EQ(s->Info().Revision, 5);
  EXPECT_EQ(s->Info().TrackCount, 3);
  EXPECT_EQ(s->Info().State, "ready");
  EXPECT_THAT(Names(dir_ / "idx"),
              ElementsAre("index-0.db", "index-5.db", "index-x.db", "notes.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "idx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // The next revision follows the highest number ever seen, valid or not.
  ASSERT_THAT(s->Rebuild(base::Context::Background(), Songs(3), *files_).Err, IsOk());
  EXPECT_EQ(s->Info().Revision, 8);
}

TEST_F(StoreTest, AFileWhoseMetaNamesAnotherRevisionFailsTheChecks) {
  clock_.SetWall(At(6));
  auto a = OpenStore(dir_ / "a");
  ASSERT_THAT(a->Rebuild(base::Context::Background(), Songs(3), *files_).Err, IsOk());
  a->Close();
  fs::create_directories(dir_ / "b");
  // The copy is an intact index whose meta says 6 under a name that says 5. openRevision only
  // refuses it; Store::Open deletes it as well.
  fs::copy_file(dir_ / "a/index-6.db", dir_ / "b/index-5.db");
  EXPECT_THAT(openRevision(dir_ / "b/index-5.db", 5),
              ::sonavel::testing::ErrorHasText("index: revision 5 fails the checks"));
  auto b = OpenStore(dir_ / "b");
  EXPECT_EQ(b->Info().State, "empty");
  EXPECT_THAT(Names(dir_ / "b"), ElementsAre());
}

TEST_F(StoreTest, ALeaseKeepsItsRevisionUntilReleased) {
  auto s = OpenStore(dir_ / "idx");
  EXPECT_EQ(s->Info().State, "empty");
  EXPECT_FALSE(s->Acquire().has_value());
  ASSERT_THAT(s->Rebuild(base::Context::Background(), Songs(2), *files_).Err, IsOk());
  // This lease holds the first revision. The second Rebuild drops only the store's own reference,
  // so the file goes with old->Release().
  std::optional<Lease> old = s->Acquire();
  ASSERT_TRUE(old.has_value());
  const int64_t oldRev = old->Revision();
  ASSERT_THAT(s->Rebuild(base::Context::Background(), Songs(3), *files_).Err, IsOk());
  EXPECT_EQ(s->Info().Revision, oldRev + 1);
  EXPECT_EQ(CountTracks(*old), 2);  // the old revision still answers
  EXPECT_TRUE(fs::exists(dir_ / "idx" / fmt::format("index-{}.db", oldRev)));
  EXPECT_THAT(old->Release(), IsOk());
  EXPECT_FALSE(fs::exists(dir_ / "idx" / fmt::format("index-{}.db", oldRev)));
  EXPECT_THAT(old->Release(), ErrorIs(ErrReleasedTwice));
  std::optional<Lease> now = s->Acquire();
  EXPECT_EQ(CountTracks(*now), 3);
}

TEST_F(StoreTest, ASecondRebuildFailsWhileOneRuns) {
  auto s = OpenStore(dir_ / "idx");
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  // The source reports that the build has begun and then blocks, so the checks below run while it
  // is in progress.
  Source slow = [&](const mpddb::Callback& cb) {
    entered.set_value();
    go.wait();
    return SongsSource({Song("a/1.mp3")})(cb);
  };
  auto first = std::async(std::launch::async,
                          [&] { return s->Rebuild(base::Context::Background(), slow, *files_); });
  entered.get_future().wait();
  EXPECT_EQ(s->Info().State, "rebuilding");
  // EXPECT rather than ASSERT: leaving the test before release is set would make the destructor of
  // first wait forever for the blocked build.
  EXPECT_THAT(s->Rebuild(base::Context::Background(), Songs(3), *files_).Err, ErrorIs(ErrBusy));
  release.set_value();
  EXPECT_THAT(first.get().Err, IsOk());
  EXPECT_EQ(s->Info().TrackCount, 1);
}

TEST_F(StoreTest, RevisionsGrowWithinASecondAndWhenTheClockGoesBack) {
  auto s = OpenStore(dir_ / "idx");
  std::vector<int64_t> revs;
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(s->Rebuild(base::Context::Background(), Songs(1), *files_).Err, IsOk());
    revs.push_back(s->Info().Revision);
    // The third number is then max(1001 + 1, 10) = 1002.
    if (i == 1) clock_.SetWall(At(10));  // set back
  }
  EXPECT_THAT(revs, ElementsAre(1000, 1001, 1002));
}

TEST_F(StoreTest, AnEmptyDatabaseReplacesOnlyAnEmptyIndex) {
  auto s = OpenStore(dir_ / "idx");
  // No current revision: the empty database publishes an empty index.
  ASSERT_THAT(s->Rebuild(base::Context::Background(), SongsSource({}), *files_).Err, IsOk());
  EXPECT_EQ(s->Info().State, "ready");
  EXPECT_EQ(s->Info().TrackCount, 0);
  ASSERT_THAT(s->Rebuild(base::Context::Background(), Songs(3), *files_).Err, IsOk());
  Info before = s->Info();
  // The current revision has 3 tracks, so a source without songs is refused; before the first
  // build there were none to lose.
  BuildOutcome b = s->Rebuild(base::Context::Background(), SongsSource({}), *files_);
  EXPECT_THAT(b.Err, ErrorIs(ErrEmptyDatabase));
  EXPECT_EQ(b.Err.Text(), "index: the database has no song; the current index stays");
  EXPECT_EQ(s->Info().Revision, before.Revision);
  EXPECT_EQ(s->Info().TrackCount, 3);
  EXPECT_EQ(s->Info().State, "ready");
  EXPECT_THAT(Names(dir_ / "idx"), ElementsAre(fmt::format("index-{}.db", before.Revision)));
}

TEST_F(StoreTest, AFailedFirstBuildShowsAsErrorAndLeavesNoFile) {
  auto s = OpenStore(dir_ / "idx");
  // "gone.mp3" has no file in the music folder, so no song is left to index. The state "error"
  // needs both a failed build and no current revision.
  BuildOutcome b =
      s->Rebuild(base::Context::Background(), SongsSource({Song("gone.mp3")}), *files_);
  EXPECT_THAT(b.Err, ErrorIs(ErrNoSongResolved));
  EXPECT_EQ(b.Stats.SkippedMissing, 1);
  EXPECT_EQ(s->Info().State, "error");
  EXPECT_THAT(Names(dir_ / "idx"), ElementsAre());
}

TEST_F(StoreTest, CloseKeepsTheCurrentFileForTheNextOpen) {
  auto s = OpenStore(dir_ / "idx");
  ASSERT_THAT(s->Rebuild(base::Context::Background(), Songs(3), *files_).Err, IsOk());
  const int64_t rev = s->Info().Revision;
  // The lease outlives the store's own reference, so the last one is dropped at held.reset(), and
  // the file must stay even then.
  std::optional<Lease> held = s->Acquire();
  s->Close();
  EXPECT_FALSE(s->Acquire().has_value());
  EXPECT_EQ(s->Info().Revision, 0);
  EXPECT_THAT(s->Rebuild(base::Context::Background(), Songs(3), *files_).Err, ErrorIs(ErrClosed));
  EXPECT_EQ(CountTracks(*held), 3);  // the lease still reads
  held.reset();
  auto again = OpenStore(dir_ / "idx");
  EXPECT_EQ(again->Info().Revision, rev);
  EXPECT_EQ(again->Info().TrackCount, 3);
}

TEST_F(StoreTest, CloseDuringARebuildDropsTheNewFile) {
  auto s = OpenStore(dir_ / "idx");
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  Source slow = [&](const mpddb::Callback& cb) {
    entered.set_value();
    go.wait();
    return SongsSource({Song("a/1.mp3")})(cb);
  };
  auto first = std::async(std::launch::async,
                          [&] { return s->Rebuild(base::Context::Background(), slow, *files_); });
  entered.get_future().wait();
  // The build is still blocked here. It goes on to rename and open its file, and only the final
  // locked step of Rebuild sees the closed store; dropping the new snapshot then removes the file.
  s->Close();
  release.set_value();
  EXPECT_THAT(first.get().Err, ErrorIs(ErrClosed));
  EXPECT_THAT(Names(dir_ / "idx"), ElementsAre());
}

TEST_F(StoreTest, ACancelledBuildReturnsTheContextsError) {
  auto s = OpenStore(dir_ / "idx");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Rebuild starts: the context's own error must come back, and no temporary file
  // may remain.
  cancel();
  EXPECT_THAT(s->Rebuild(ctx, Songs(3), *files_).Err, ErrorIs(base::ErrCanceled));
  EXPECT_THAT(Names(dir_ / "idx"), ElementsAre());
}

TEST(DBPool, AtMostEightConnectionsAndQueriesStopWithTheirContext) {
  testing::TempDir dir;
  const std::string path = (dir / "x.db").string();
  {
    auto db = base::sqlite::Database::Open(path);
    ASSERT_THAT(db->Exec("CREATE TABLE t(x)"), IsOk());
  }
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<DB> pool, DB::Open(path));
  std::vector<DB::Conn> held;
  for (size_t i = 0; i < DB::kMaxOpen; ++i) {
    auto c = pool->Get(base::Context::Background());
    ASSERT_THAT(c, IsOk());
    held.push_back(std::move(*c));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto ninth = std::async(std::launch::async, [&, ctx = ctx] { return pool->Get(ctx).error(); });
  // All connections are lent out, so the call must still be waiting after 100 ms; cancel() then
  // ends the wait with the context's error.
  EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  cancel();
  EXPECT_THAT(ninth.get(), ErrorIs(base::ErrCanceled));
  // A statement running when its context ends is interrupted.
  auto [qctx, qcancel] = base::WithCancel(base::Context::Background());
  // Gives the connections back; with all of them held, the next Get would wait forever.
  held.clear();
  SONAVEL_ASSERT_OK_AND_ASSIGN(DB::Conn c, pool->Get(qctx));
  // The recursion has no end, so Step returns only if it is interrupted. It makes no difference
  // whether the other thread cancels before or during the call.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto st, c->Prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                          "SELECT count(*) FROM n"));
  std::thread stopper([qcancel = qcancel] { qcancel(); });
  EXPECT_THAT(st.Step(), ErrorIs(base::sqlite::ErrInterrupted));
  stopper.join();
}

}  // namespace
}  // namespace sonavel::lanserver::index
