/*
 * Checks the last played list through its public calls and through the bytes it leaves on disk.
 * The tests that need a file work in their own temporary folder, the others pass an empty folder
 * and stay in memory. Time comes from a local variable or a constant handed in as the clock, so
 * expected times are exact. Reloading is tested by building a second list over the same folder.
 */
#include "shell/content/lastplayed.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/files/files.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  auto r = base::files::ReadFile(p, 1 << 20);
  // The marker keeps a failed read apart from a file that is there but empty.
  return r ? *r : std::string("<missing>");
}

lastPlayedRecord station(std::string id) { return {.Kind = "station", .Key = std::move(id)}; }

TEST(LastPlayed, FileForms) {
  testing::TempDir dir;
  int64_t now = 1'700'000'000;
  auto clock = [&] { return now; };
  struct Case {
    std::string name, file;
    std::vector<std::string> keys;
    std::vector<int64_t> played;
    std::string after;  // the file afterwards ("" = unchanged)
  } cases[] = {
      {"bare array gets now, now-1, now-2 and is rewritten",
       R"([{"kind":"station","key":"a"},{"kind":"episode","key":"b"},{"kind":"file","key":"c"}])",
       {"a", "b", "c"},
       {now, now - 1, now - 2},
       R"({"items":[{"key":"a","kind":"station","playedAt":1700000000},{"key":"b","kind":"episode","playedAt":1699999999},{"key":"c","kind":"file","playedAt":1699999998}]})"},
      {"bad kinds and empty keys dropped",
       R"({"clearedAt":5,"items":[{"kind":"podcast","key":"x"},{"kind":"station","key":""},{"kind":"station","key":"s","playedAt":9}]})",
       {"s"},
       {9},
       ""},
      {"null items", R"({"items":null})", {}, {}, ""},
      {"garbage", "{oops", {}, {}, ""},
  };
  // The cases share one folder: each overwrites the file of the case before and then loads it with
  // a new list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir.Path() / kLastPlayedFile;
    ASSERT_TRUE(base::files::WriteAtomic(p, c.file));
    auto lp = newLastPlayedAt(dir.Path(), clock);
    std::vector<std::string> keys;
    std::vector<int64_t> played;
    for (const auto& r : lp->list()) {
      keys.push_back(r.Key);
      played.push_back(r.PlayedAt);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(played, c.played);
    // Loading alone must not write: only the bare array, whose records lack times, changes the
    // file. In the second case the two dropped records are still in the file after the load,
    // because the kept one already has the time 9.
    EXPECT_EQ(readFile(p), c.after.empty() ? c.file : c.after);
  }
}

// A file's name need not be UTF-8 (it comes from another system's encoding):
// noting it keeps the list, in this run with the name as it is and in the
// file with what is not UTF-8 replaced, instead of throwing from the save.
TEST(LastPlayed, AFileNamedInAnotherEncodingIsNotedAndSaved) {
  testing::TempDir dir;
  auto lp = newLastPlayedAt(dir.Path(), [] { return int64_t{1000}; });
  // None of the bytes ff, fe and e9 forms a valid UTF-8 sequence here (e9 would need two
  // continuation bytes, but a dot follows), so the reloaded name has three replacement characters,
  // one for each.
  const std::string name = "b\xff\xfe\xe9.mp3";
  lastPlayedRecord r{.Kind = "file", .Key = "lf_1", .Title = name, .Dir = "/music", .Name = name};
  ASSERT_TRUE(lp->note(r));
  ASSERT_EQ(lp->list().size(), 1u);
  EXPECT_EQ(lp->list()[0].Name, name);
  // The second list reads what the first one saved; its later clock has no effect on the record,
  // which already has a time.
  auto again = newLastPlayedAt(dir.Path(), [] { return int64_t{2000}; });
  ASSERT_EQ(again->list().size(), 1u);
  EXPECT_EQ(again->list()[0].Key, "lf_1");
  EXPECT_EQ(again->list()[0].Name, "b\uFFFD\uFFFD\uFFFD.mp3");
}

TEST(LastPlayed, NotingAndClearing) {
  testing::TempDir dir;
  int64_t now = 1000;
  auto lp = newLastPlayedAt(dir.Path(), [&] { return now; });
  fs::path p = dir.Path() / kLastPlayedFile;

  EXPECT_TRUE(lp->note(station("a")));
  auto written = fs::last_write_time(p);
  std::string first = readFile(p);
  // An hour of the same station writes nothing more.
  now += 3600;
  // The return value, the content and the write time are checked together, because a rewrite with
  // the same bytes would pass a check of the content alone.
  EXPECT_FALSE(lp->note(station("a")));
  EXPECT_EQ(readFile(p), first);
  EXPECT_EQ(fs::last_write_time(p), written);

  now += 1;
  lp->note(station("b"));
  now += 1;
  // Noting "a" again moves its record to the front instead of adding a second one: "b" was noted
  // at 4601, "a" gets 4602, and the list still has two entries.
  lp->note(station("a"));
  auto l = lp->list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Key, "a");
  EXPECT_EQ(l[0].PlayedAt, now);
  EXPECT_EQ(l[1].Key, "b");

  // Six notes on top of "a" and "b" push out the oldest: s5, s4, s3, s2 and s1 stay, so the last
  // entry is s1.
  for (int i = 0; i < 6; ++i) lp->note(station(fmt::format("s{}", i)));
  EXPECT_EQ(lp->list().size(), kLastPlayedMax);
  EXPECT_EQ(lp->list().back().Key, "s1");
  EXPECT_EQ((fs::status(p).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  // Cleared at T: a note in the same second gets T+1.
  lp->clearAt(now + 5);
  EXPECT_TRUE(lp->list().empty());
  lp->note(station("z"));
  EXPECT_EQ(lp->list().front().PlayedAt, now + 6);
  EXPECT_THAT(readFile(p), ::testing::HasSubstr(fmt::format("\"clearedAt\":{}", now + 5)));

  // Never cleared and empty: the file goes.
  testing::TempDir other;
  auto lp2 = newLastPlayedAt(other.Path(), [&] {
    return now; });
  lp2->note(station("x"));
  ASSERT_TRUE(fs::exists(other.Path() / kLastPlayedFile));
  // Clearing at 0 leaves the clear time at 0, so there is nothing left to remember and the file is
  // deleted. After a clear with a real time the file has to stay to hold that time.
  lp2->clearAt(0);
  EXPECT_FALSE(fs::exists(other.Path() / kLastPlayedFile));
}

TEST(LastPlayed, EpisodePositions) {
  int64_t now = 100;
  auto lp = newLastPlayedAt({}, [&] { return now; });
  lp->note({.Kind = "episode", .Key = "e1", .Title = "One"});
  EXPECT_TRUE(lp->setPosition("e1", 5000, 90));
  // Refused calls must leave the stored position alone; the check of 5000 and 90 further down
  // relies on that.
  EXPECT_FALSE(lp->setPosition("e1", -1, 90));
  EXPECT_FALSE(lp->setPosition("e1", 1, 0));
  EXPECT_FALSE(lp->setPosition("nope", 1, 1));
  now = 200;
  lp->note(station("s"));
  now = 300;
  // Noted again without a position: the earlier one stays.
  lp->note({.Kind = "episode", .Key = "e1", .Title = "One"});
  EXPECT_EQ(lp->positionOf("e1"), std::make_pair(int64_t(5000), int64_t(90)));
  EXPECT_EQ(lp->list().size(), 2u);
  // Renewing the first record keeps its time and position.
  now = 400;
  // The new title counts as a change, so note returns true, yet the time stays 300 although the
  // clock says 400.
  EXPECT_TRUE(lp->note({.Kind = "episode", .Key = "e1", .Title = "One!"}));
  EXPECT_EQ(lp->list().front().PlayedAt, 300);
  EXPECT_EQ(lp->list().front().PosMS, 5000);
}

// A save that fails half-way leaves the file as it was (it is replaced, not
// rewritten in place).
TEST(LastPlayed, FailedSaveKeepsTheOldFile) {
  testing::TempDir dir;
  int64_t now = 1000;
  // The list keeps only a pointer to these operations, so they are declared before it and outlive
  // it.
  base::files::Ops ops;
  bool fail = false;
  ops.write = [&](int fd, const void* buf, size_t n) -> ssize_t {
    if (fail) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, buf, n);
  };
  auto lp = newLastPlayedAt(
      dir.Path(), [&] { return now; }, &ops);
  lp->note(station("a"));
  lp->note(station("b"));
  fs::path p = dir.Path() / kLastPlayedFile;
  std::string before = readFile(p);
  fail = true;
  lp->note(station("c"));
  EXPECT_EQ(readFile(p), before);
  // The failed write doesn't undo the change in memory: "c" is first in the list while the file
  // still ends at "b".
  EXPECT_EQ(lp->list().front().Key, "c");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) ++files;
  EXPECT_EQ(files, 1u) << "the temporary file is removed";
  fail = false;
  lp->note(station("d"));
  auto again = newLastPlayedAt(dir.Path(), [&] { return now; });
  // The save for "d" writes the whole list, so "c", whose own save failed, reaches the file too:
  // d, c, b and a.
  EXPECT_EQ(again->list().size(), 4u);
}

TEST(LastPlayed, ContinueListAndAdoptedTimes) {
  int64_t now = 1'740'816'309;  // 2025-03-01T08:05:09Z
  auto lp = newLastPlayedAt({}, [&] { return now; });
  lp->note({.Kind = "file", .Key = "local:1"});
  lp->note({.Kind = "episode",
            .Key = "e",
            .Title = "T",
            .Sub = "Show",
            .ShowKey = "k",
            .Art = "https://a/x.jpg",
            .LenMS = 60000,
            .FeedURL = "https://f"});
  lp->setPosition("e", 1500, now);
  lp->note(station("s"));
  auto l = lp->continueList();
  EXPECT_EQ(l.ClearedAt, "");
  // Three records were noted, but the file entry is not part of the account's list.
  ASSERT_EQ(l.Entries.size(), 2u);
  EXPECT_EQ(l.Entries[0].Kind, "station");
  EXPECT_EQ(l.Entries[0].PlayedAt, "2025-03-01T08:05:09Z");
  EXPECT_EQ(l.Entries[1].ShowTitle, "Show");
  EXPECT_EQ(l.Entries[1].DurationMs, "60000");
  EXPECT_EQ(l.Entries[1].PositionMs, "1500");

  contracts::accountsync::ContinueList conf;
  conf.Entries = {{.Kind = "station", .ID = "s", .PlayedAt = "2025-03-01T09:05:09+01:00"},
                  {.Kind = "episode",
                   .ID = "e",
                   .PlayedAt = "2025-03-01T08:00:00Z",
                   .PositionAt = "2025-03-01T08:10:00Z"}};
  lp->adoptTimes(l.Entries, conf);
  auto recs = lp->list();
  EXPECT_EQ(recs[0].PlayedAt, now);  // the same instant in another offset
  EXPECT_EQ(recs[1].PlayedAt, *secOf("2025-03-01T08:00:00Z"));
  EXPECT_EQ(recs[1].PosAt, *secOf("2025-03-01T08:10:00Z"));
}

}  // namespace
}  // namespace sonavel::shell
