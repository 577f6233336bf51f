/*
 * Drives an Indexer over a real store, a temporary music tree and a database file whose bytes are
 * not parsed: the file supplies just a size and an mtime, while the songs come from a fake source.
 * Tests alter the file, the songs or the fake clock, call check, and then read the build counter,
 * LastBuild and the in-memory log. One test instead runs the loop on its own thread and uses
 * queues to keep in step with it.
 */
#include "lanserver/server/indexer.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/files.h"
#include "lanserver/index/test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::server {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using index::testlib::Song;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class IndexerTest : public ::testing::Test {
 protected:
  IndexerTest() : clock_(index::testlib::At(1'000'000)) {
    music_.Add("a/1.mp3");
    music_.Add("a/2.mp3");
    db_ = dir_.Write("mpd/db", "database v1");
    cfg_.MusicRoot = {music_.Root().string()};
    cfg_.MPDDatabase = db_.string();
    cfg_.LegacyTagCharset = "windows-1251";
    store_ = std::move(*index::Store::Open(dir_ / "idx", clock_));
  }
  // The source reads songs_ and sourceErr_ when a build runs, so a test may change them after
  // Make. cfg_ is copied here, so changes to it must come first. Poll and RetryAfter keep their
  // defaults.
  std::unique_ptr<Indexer> Make() {
    IndexerOptions o;
    o.Now = &clock_;
    o.Log = log::Logger(log_, &clock_);
    o.Source = [this](const std::string&) -> index::Source {
      return [this](const mpddb::Callback& cb) {
        // Counts the times a build reads the source, failing reads included; a check that stops
        // before the source leaves it alone.
        ++builds_;
        if (sourceErr_) return mpddb::Outcome{{}, {}, sourceErr_};
        return index::testlib::SongsSource(songs_)(cb);
      };
    };
    o.OnBuilt = [this](const base::Context&) { ++onBuilt_; };
    return std::make_unique<Indexer>(*store_, cfg_, std::move(o));
  }
  // Gives the file a new signature, which is all the Indexer looks at; the text itself has no
  // meaning.
  void Touch(std::string content) { dir_.Write("mpd/db", content); }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const log::Record& r : log_->Records()) out.push_back(r.message);
    return out;
  }

  base::FakeClock clock_;
  index::testlib::Music music_;
  testing::TempDir dir_;
  fs::path db_;
  config::Config cfg_;
  // Declared after the clock and the directories, so it is destroyed before them.
  std::unique_ptr<index::Store> store_;
  std::shared_ptr<log::Memory> log_ = std::make_shared<log::Memory>();
  std::vector<mpddb::Song> songs_ = {Song("a/1.mp3", {"Artist", "A"}), Song("a/2.mp3")};
  base::Error sourceErr_;
  std::atomic<int> builds_{0}, onBuilt_{0};
};

TEST_F(IndexerTest, AnUnchangedDatabaseIsNotBuiltAgain) {
  auto ix = Make();
  EXPECT_EQ(ix->Guard(), nullptr);
  EXPECT_EQ(ix->LastBuild().time, base::WallTime{});
  ix->check(base::Context::Background());
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(onBuilt_, 1);
  EXPECT_NE(ix->Guard(), nullptr);
  BuildResult r = ix->LastBuild();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, "");
  // Same size and mtime as the build before, so check returns without reading the source.
  ix->check(base::Context::Background());
  EXPECT_EQ(builds_, 1);
  std::vector<log::Record> built = log_->With("lan index: built");
  ASSERT_EQ(built.size(), 1u);
  std::vector<std::string> keys;
  for (const log::Attr& a : built[0].attrs) keys.push_back(a.key);
  // Pins the names and order of the attributes; other tests pick them by position, such as
  // attrs[10] for tags_repaired.
  EXPECT_THAT(
      keys, ElementsAre("revision", "tracks", "skipped_missing", "skipped_outside", "skipped_name",
                        "skipped_duplicate", "skipped_virtual", "skipped_path", "headers_read",
                        "rows_reused", "tags_repaired", "ms"));
  EXPECT_EQ(built[0].attrs[1], log::Int("tracks", 2));
  // As long as "database v1", so the mtime alone tells the two apart.
  Touch("database v2");
  ix->check(base::Context::Background());
  EXPECT_EQ(builds_, 2);
}

TEST_F(IndexerTest, AnUnreadableFileShowsAndHealsWithoutARebuild) {
  auto ix = Make();
  ix->check(base::Context::Background());
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  // A rename keeps size and mtime, so once the file is moved back its signature equals the built
  // one. The result turns good again while builds_ stays at 1.
  fs::rename(db_, dir_ / "mpd/db.away");
  ix->check(base::Context::Background());
  EXPECT_EQ(ix->LastBuild().code, "database-unreadable");
  EXPECT_FALSE(ix->LastBuild().ok);
  std::vector<log::Record> warn = log_->With("lan index: cannot read the database file");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attrs[0], log::Str("err", "No such file or directory"));
  fs::rename(dir_ / "mpd/db.away", db_);
  ix->check(base::Context::Background());
  EXPECT_TRUE(ix->LastBuild().ok);
  EXPECT_EQ(builds_, 1);
}

TEST_F(IndexerTest, AFailureWaitsForAChangeOrItsRetryTime) {
  // This file is not in the music tree, so no song resolves and the build fails with "no-songs".
  songs_ = {Song("missing.mp3")};
  auto ix = Make();
  ix->check(base::Context::Background());
  EXPECT_EQ(ix->LastBuild().code, "no-songs");
  ix->check(base::Context::Background());
  // The clock stands at 299 s after the failure, one short of the 300 s default; the next second
  // makes the retry due.
  clock_.Advance(299s);
  ix->check(base::Context::Background());
  EXPECT_EQ(builds_, 1);
  clock_.Advance(1s);
  ix->check(base::Context::Background());
  EXPECT_EQ(builds_, 2);
  songs_ = {Song("a/1.mp3")};
  // The second failure has just restarted the wait, yet a new signature is built at once.
  Touch("changed");
  ix->check(base::Context::Background());
  EXPECT_EQ(builds_, 3);
  EXPECT_TRUE(ix->LastBuild().ok);
  std::vector<log::Record> failed = log_->With("lan index: build failed; the last index stays");
  // Two failed builds, two warnings: the checks that were held back log nothing.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_THAT(
      failed[0].attrs,
      ElementsAre(log::Str("code", "no-songs"),
                  log::Str("err", "index: no song of the database resolved in the music roots")));
}

TEST_F(IndexerTest, FailureCodesAndPathFreeErrors) {
  struct Case {
    base::Error err;
    std::string code, logged;
  } cases[] = {
      {base::Error::Of(mpddb::Error{0, base::files::SysError("open", "/srv/mpd/db", EACCES)}),
       "database-unreadable", "Permission denied"},
      {base::Error::Of(mpddb::Error{3, mpddb::ErrVersion}), "database-invalid",
       "mpddb: line 3: unsupported format version"},
      {base::Error::New("cannot use /srv/music/a b.flac here"), "build-failed",
       "cannot use <path> b.flac here"},
  };
  for (const Case& c : cases) {
    log_->Clear();
    sourceErr_ = c.err;
    // A new Indexer for each case has no failure on record; a reused one would hold back the next
    // build, as the file does not change.
    auto ix = Make();
    ix->check(base::Context::Background());
    EXPECT_EQ(ix->LastBuild().code, c.code);
    std::vector<log::Record> failed = log_->With("lan index: build failed; the last index stays");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].attrs[1], log::Str("err", c.logged));
  }
  for (const std::string& line : log_->Lines()) EXPECT_THAT(line, Not(HasSubstr("/srv")));
}

TEST_F(IndexerTest, TagsAreRepairedUnlessSwitchedOff) {
  const std::string mangled = "\xC3\x8A\xC3\xA8\xC3\xAD\xC3\xAE";  // Êèíî
  // Both tags hold the same mangled text, but Comment is not in the repairable list, so the
  // expected count is 1, not 2.
  songs_ = {Song("a/1.mp3", {"Artist", mangled, "Comment", mangled})};
  for (const std::string& charset : {std::string("windows-1251"), std::string("off")}) {
    log_->Clear();
    cfg_.LegacyTagCharset = charset;
    Touch(charset);
    auto ix = Make();
    ix->check(base::Context::Background());
    std::vector<log::Record> built = log_->With("lan index: built");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].attrs[10], log::Int("tags_repaired", charset == "off" ? 0 : 1));
    // Declared before the connection and the statement, so the lease is released after both.
    std::optional<index::Lease> l = store_->Acquire();
    auto c = l->Pool().Get(base::Context::Background());
    auto st = (*c)->Prepare("SELECT artist FROM track");
    ASSERT_THAT(st->Step(), ::sonavel::testing::IsOkAndHolds(true));
    EXPECT_EQ(st->ColumnText(0), charset == "off" ? mangled : "Кино");
    // The song the reader gave stays as it was.
    EXPECT_EQ(songs_[0].Tags[0].Value, mangled);
  }
}

TEST_F(IndexerTest, AnUnusableRootShowsOnlyWhenABuildFallsDue) {
  auto ix = Make();
  ix->check(base::Context::Background());
  std::shared_ptr<const paths::Guard> before = ix->Guard();
  fs::rename(music_.Root(), dir_ / "music.away");
  // The guard cannot be remade, but the unchanged file ends the check before that error is used,
  // and readers keep the old guard.
  ix->check(base::Context::Background());
  EXPECT_TRUE(ix->LastBuild().ok);  // nothing recorded
  EXPECT_EQ(ix->Guard(), before);
  Touch("changed");
  ix->check(base::Context::Background());
  EXPECT_EQ(ix->LastBuild().code, "roots");
  // The roots error is handled before the source is opened, so the failed build does not raise the
  // count.
  EXPECT_EQ(builds_, 1);
  for (const std::string& line : log_->Lines())
    EXPECT_THAT(line, Not(HasSubstr(dir_.Path().string())));
}

TEST_F(IndexerTest, RunChecksAtOnceThenOnEveryTick) {
  base::Queue<base::WallTime> ticks(4);
  IndexerOptions o;
  o.Ticks = &ticks;
  o.Now = &clock_;
  o.Log = log::Logger(log_);
  std::atomic<int> checks{0};
  o.Source = [&](const std::string&) -> index::Source {
    return [&](const mpddb::Callback& cb) {
      ++checks;
      return index::testlib::SongsSource(songs_)(cb);
    };
  };
  // Carries the end of each build from Run's thread to the test, which blocks in Pop instead of
  // sleeping.
  base::Queue<int> built(8);
  o.OnBuilt = [&](const base::Context&) { base::Ignore(built.TryPush(1)); };
  Indexer ix(*store_, cfg_, std::move(o));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { ix.Run(ctx); });
  ASSERT_THAT(built.Pop(base::Context::Background()), ::sonavel::testing::IsOk());
  // The first build has already stored its signature, and the file changes before the tick is
  // pushed, so the second check is sure to see the new one.
  Touch("tick");
  ASSERT_THAT(ticks.Push(base::Context::Background(), clock_.Now()), ::sonavel::testing::IsOk());
  ASSERT_THAT(built.Pop(base::Context::Background()), ::sonavel::testing::IsOk());
  EXPECT_EQ(checks, 2);
  // Run is waiting for a tick by now; ending ctx releases it so that join can return.
  cancel();
  t.join();
}

TEST(LogText, PathLikeWordsAreHidden) {
  EXPECT_EQ(logText("cannot use /srv/music/a b.flac here"), "cannot use <path> b.flac here");
  // A backslash marks a path as a slash does, and the two blanks become one.
  EXPECT_EQ(logText("a\\b  c"), "<path> c");
}

}  // namespace
}  // namespace sonavel::lanserver::server
