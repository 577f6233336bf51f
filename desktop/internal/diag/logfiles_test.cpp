/*
 * Checks where the log folder lies, which entries in it count as log files, and how a ring names,
 * rotates and prunes what it writes. The ring tests fill a temporary folder, write through a ring
 * and compare the names that the real listing gives back. Time comes from a clock set by hand, so
 * nothing sleeps. Planted files get their age from the time in their names, since on disk they are
 * all brand new.
 */
#include "diag/logfiles.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::diag {
namespace {

namespace fs = std::filesystem;
using sonavel::testing::ErrorIs;
using sonavel::testing::IsOk;
using sonavel::testing::TempDir;
using std::chrono::seconds;
using ::testing::ElementsAre;

// 2025-01-31T08:00:00Z
const base::timeutil::Time kT0{std::chrono::seconds(1738310400)};

// The function from Fn() holds a pointer to this object, so a ring sees later changes of `now`,
// and the clock must outlive the ring.
struct Clock {
  base::timeutil::Time now = kT0;
  NowFn Fn() {
    return [this] { return now; };
  }
};

// A failed listing marks the test as failed and gives an empty list, so the caller can go on to
// its own checks.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  auto listed = listLogFiles(dir);
  EXPECT_THAT(listed, IsOk());
  if (listed.has_value()) {
    for (const logFile& f : *listed) out.push_back(f.path.filename().string());
  }
  return out;
}

// A log file of `size` bytes whose name says it started at `at`.
void Plant(const fs::path& dir, base::timeutil::Time at, int64_t size,
           std::string sid8 = "00000000") {
  auto dt = base::timeutil::ToDateTime(at);
  std::string name = fmt::format("sonavel-{:04}{:02}{:02}T{:02}{:02}{:02}Z-{}.jsonl", dt.date.year,
                                 dt.date.month, dt.date.day, dt.hour, dt.minute, dt.second, sid8);
  fs::create_directories(dir);
  // The unnamed stream closes at the end of the statement, so the file has its full size before a
  // test lists the folder.
  std::ofstream(dir / name) << std::string(static_cast<size_t>(size), 'x');
}

TEST(LogFiles, Folder) {
  std::map<std::string, std::string> env;
  auto getenv = [&](const char* k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // A relative XDG_STATE_HOME does not count: the folder falls back to .local/state under the home
  // folder.
  env["XDG_STATE_HOME"] = "rel/state";
  EXPECT_EQ(*logDir(getenv, "/home/u"), fs::path("/home/u/.local/state/sonavel/logs"));
  env["XDG_STATE_HOME"] = "/var/st";
  EXPECT_EQ(*logDir(getenv, "/home/u"), fs::path("/var/st/sonavel/logs"));
  env.clear();
  EXPECT_THAT(logDir(getenv, ""), ErrorIs(ErrNoLogDir));
  EXPECT_EQ(logDir(getenv, "").error().Text(), "diag: no log folder: home folder unknown");
}

TEST(LogFiles, RotatesBeforeALineWouldPassOneMiB) {
  TempDir tmp;
  Clock clock;
  fileRing ring(tmp / "logs", "0123abcd", clock.Fn());
  std::string line(1047999, 'a');  // 1,048,000 bytes with its newline
  ASSERT_THAT(ring.write(line), IsOk());
  std::string first = ring.name();
  clock.now += seconds(5);
  // With its newline this line takes 700 bytes: 1,048,000 + 700 = 1,048,700 passes 1,048,576, so
  // the ring must move on before it writes.
  ASSERT_THAT(ring.write(std::string(699, 'b')), IsOk());
  EXPECT_NE(ring.name(), first);
  // A line longer than the limit goes whole into a fresh file.
  clock.now += seconds(5);
  ASSERT_THAT(ring.write(std::string(2 << 20, 'c')), IsOk());
  std::string big = ring.name();
  ASSERT_THAT(ring.close(), IsOk());
  // The first file still has its old size, which shows that the second line was not split across
  // two files.
  EXPECT_EQ(fs::file_size(first), 1048000u);
  EXPECT_EQ(fs::file_size(big), (2u << 20) + 1);
  EXPECT_EQ(Names(tmp / "logs").size(), 3u);
  struct stat st {};
  ASSERT_EQ(stat(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogFiles, NamesInOneSecondStepAside) {
  TempDir tmp;
  Clock clock;
  fileRing a(tmp / "logs", "0123abcd", clock.Fn()), b(tmp / "logs", "0123abcd", clock.Fn());
  ASSERT_THAT(a.write("x"), IsOk());
  // Both rings have the same id and the same second, so the second ring finds its name taken and
  // uses the next second, 08:00:01.
  ASSERT_THAT(b.write("y"), IsOk());
  EXPECT_THAT(Names(tmp / "logs"), ElementsAre("sonavel-20250131T080000Z-0123abcd.jsonl",
                                               "sonavel-20250131T080001Z-0123abcd.jsonl"));
  // Folders are never pruned, so they can take all 64 names.
  clock.now += seconds(100);
  // Directories occupy the names of the seconds from now to now + 63, so the ring runs out of
  // names to try and the write reports it.
  for (int i = 0; i < 64; ++i) {
    auto dt = base::timeutil::ToDateTime(clock.now + seconds(i));
    fs::create_directories(tmp / "logs" /
                           fmt::format("sonavel-{:04}{:02}{:02}T{:02}{:02}{:02}Z-0123abcd.jsonl",
                                       dt.date.year, dt.date.month, dt.date.day, dt.hour, dt.minute,
                                       dt.second));
  }
  fileRing c(tmp / "logs", "0123abcd", clock.Fn());
  EXPECT_THAT(c.write("z"), ErrorIs(ErrNoFreeLogName));
}

TEST(LogFiles, PrunesByCountBytesAndAge) {
  // The file the ring opens counts towards the number: nine planted files lose two, and seven plus
  // the new one make eight. Its bytes do not tip the total, as seven files of exactly 1 MiB all
  // stay. An age of exactly 7 days stays too; one second more goes.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int64_t>> files;  // age in seconds, size
    size_t removed;                              // the oldest ones
  } cases[] = {
      {"nine of 100 KiB",
       {{90, 100 << 10},
        {80, 100 << 10},
        {70, 100 << 10},
        {60, 100 << 10},
        {50, 100 << 10},
        {40, 100 << 10},
        {30, 100 << 10},
        {20, 100 << 10},
        {10, 100 << 10}},
       2},
      {"seven of 1 MiB",
       {{70, 1 << 20},
        {60, 1 << 20},
        {50, 1 << 20},
        {40, 1 << 20},
        {30, 1 << 20},
        {20, 1 << 20},
        {10, 1 << 20}},
       0},
      {"one byte past 7 MiB",
       {{70, (1 << 20) + 1},
        {60, 1 << 20},
        {50, 1 << 20},
        {40, 1 << 20},
        {30, 1 << 20},
        {20, 1 << 20},
        {10, 1 << 20}},
       1},
      {"7 days and one second", {{7 * 86400 + 1, 10}, {7 * 86400, 10}, {5, 10}}, 1},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Clock clock;
    for (auto [age, size] : c.files) Plant(tmp / "logs", kT0 - seconds(age), size);
    std::vector<std::string> before = Names(tmp / "logs");
    fileRing ring(tmp / "logs", "0123abcd", clock.Fn());
    ASSERT_THAT(ring.write("x"), IsOk());
    std::vector<std::string> after = Names(tmp / "logs");
    // The listing runs from oldest to newest, so dropping the first `removed` names leaves the
    // expected survivors. The ring's own file is named for kT0, later than the planted ones, and
    // so comes last.
    std::vector<std::string> want(before.begin() + static_cast<long>(c.removed), before.end());
    want.push_back(fs::path(ring.name()).filename());
    EXPECT_EQ(after, want) << c.what;
  }
}

TEST(LogFiles, LeavesOtherEntriesAloneAndTightensTheFolder) {
  TempDir tmp;
  Clock clock;
  fs::path dir = tmp / "logs";
  Plant(dir, kT0 - seconds(30 * 86400), 10);  // old enough to go
  // These entries sit beside the old log but must survive: a directory and a link with well-formed
  // names, a foreign file, an id with the non-hex letter G, and an impossible date.
  fs::create_directories(dir / "sonavel-20200101T000000Z-00000000.jsonl");
  fs::create_symlink(tmp / "elsewhere", dir / "sonavel-20200102T000000Z-00000000.jsonl");
  std::ofstream(dir / "notes.txt") << "x";
  std::ofstream(dir / "sonavel-20200103T000000Z-0000000G.jsonl") << "x";
  std::ofstream(dir / "sonavel-20201301T000000Z-00000000.jsonl") << "x";  // month 13
  // Starting from 0755 makes the final check for 0700 prove that opening the ring changed the
  // mode.
  chmod(dir.c_str(), 0755);

  EXPECT_THAT(Names(dir), ElementsAre("sonavel-20250101T080000Z-00000000.jsonl"));
  fileRing ring(dir, "0123abcd", clock.Fn());
  ASSERT_THAT(ring.write("x"), IsOk());
  EXPECT_THAT(Names(dir), ElementsAre("sonavel-20250131T080000Z-0123abcd.jsonl"));
  for (const char* kept :
       {"sonavel-20200101T000000Z-00000000.jsonl", "notes.txt",
        "sonavel-20200103T000000Z-0000000G.jsonl", "sonavel-20201301T000000Z-00000000.jsonl"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  // The link's target is never created, and fs::exists follows links, so the link itself has to be
  // tested.
  EXPECT_TRUE(fs::is_symlink(dir / "sonavel-20200102T000000Z-00000000.jsonl"));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LogFiles, AFileInPlaceOfTheFolderFailsTheOpening) {
  TempDir tmp;
  Clock clock;
  // A regular file named "state" makes it impossible to create "state/logs" below it.
  tmp.Write("state", "not a folder");
  fileRing ring(tmp / "state" / "logs", "0123abcd", clock.Fn());
  EXPECT_FALSE(ring.write("x").has_value());
  EXPECT_FALSE(ring.isOpen());
  EXPECT_EQ(ring.name(), "");
}

}  // namespace
}  // namespace sonavel::diag
