// The state file "discover.json": reading, writing, the history record.
#include "discoverfeed/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/regex/regex.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::discoverfeed {
namespace {

using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The mask keeps the permission, set-ID and sticky bits and drops the file type, so the result
// compares directly with 0700. If stat fails, the test is marked failed and the zeroed struct
// gives 0.
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The order of a directory iterator is unspecified, so the names are sorted to make the
// comparisons stable.
std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool isInstallID(const std::string& s) { return patterns().installID.FullMatch(s); }

TEST(StateTest, NoFileGivesOnlyANewInstallIDAndSavesItAlone) {
  TempDir dir;
  State st = loadState(dir.Path());
  EXPECT_TRUE(isInstallID(st.InstallID)) << st.InstallID;
  EXPECT_TRUE(st.Shown.empty());
  EXPECT_TRUE(st.Meta.empty());
  EXPECT_FALSE(st.Feed);
  EXPECT_EQ(st.RetryAt, 0);
  ASSERT_THAT(saveState(dir.Path(), st), IsOk());
  // The exact text shows that no optional key is written for a fresh state, not even as an empty
  // value.
  EXPECT_EQ(dir.Read("discover.json"), "{\"installID\":\"" + st.InstallID + "\"}");
  // A second load keeps the identifier; an empty folder name reads nothing.
  EXPECT_EQ(loadState(dir.Path()).InstallID, st.InstallID);
  // Without a folder nothing is remembered, so each call draws its own identifier.
  State a = loadState(""), b = loadState("");
  EXPECT_TRUE(isInstallID(a.InstallID));
  EXPECT_NE(a.InstallID, b.InstallID);
  EXPECT_THAT(saveState("", a), IsOk());
}

// Each case must give a new identifier and drop the other fields as well, even those that were
// readable on their own.
TEST(StateTest, UnusableFilesGiveAFreshState) {
  const std::string id32(32, 'a');
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"installID\":"},
      {"31 characters",
       R"({"installID":")" + std::string(31, 'a') +
           R"(","retryAt":5,"account":"0123456789abcdef","noRemoteDay":"2025-03-01"})"},
      {"wrong type", R"({"installID":")" + id32 + R"(","retryAt":"soon"})"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, so no case can read the file of the one before.
    TempDir dir;
    dir.Write("discover.json", c.text);
    State st = loadState(dir.Path());
    EXPECT_TRUE(isInstallID(st.InstallID));
    EXPECT_NE(st.InstallID, id32);
    EXPECT_EQ(st.RetryAt, 0);
    EXPECT_EQ(st.Account, "");
    EXPECT_EQ(st.NoRemoteDay, "");
  }
}

TEST(StateTest, ReadsLeniently) {
  TempDir dir;
  const std::string id(32, 'b');
  // The two spellings count as one key and the later wins. If "x" won, its length of 1 would make
  // loadState return a new identifier and an otherwise empty state, and the checks below would
  // fail.
  dir.Write("discover.json", R"({"INSTALLID":"x","installid":")" + id + R"(","unknown":[1,2],
      "Shown":[{"day":"2025-02-28","items":["station:st_1"],"played":["station:st_1"]}],
      "showMeta":{"k1":{"cats":["3","12"],"lang":"de"}},
      "retryAt":1740823500,"account":"0123456789abcdef","noRemoteDay":"2025-03-01"})");
  State st = loadState(dir.Path());
  EXPECT_EQ(st.InstallID, id);
  ASSERT_EQ(st.Shown.size(), 1u);
  EXPECT_EQ(st.Shown[0].Day, "2025-02-28");
  EXPECT_THAT(st.Shown[0].Played, ElementsAre("station:st_1"));
  EXPECT_EQ(st.Meta.at("k1"), (ShowMeta{.Cats = {"3", "12"}, .Lang = "de"}));
  EXPECT_EQ(st.RetryAt, 1740823500);
  EXPECT_EQ(st.Account, "0123456789abcdef");
  EXPECT_EQ(st.NoRemoteDay, "2025-03-01");
}

// Sets every field to something other than its default, since default values are left out of the
// file and would prove nothing on reading back.
TEST(StateTest, WritesAndReadsBackEveryField) {
  TempDir dir;
  State st;
  // Needs 32 characters, or the load at the end would throw the whole state away.
  st.InstallID = std::string(32, 'c');
  st.Shown = {{.Day = "2025-03-01",
               .Shelves = {"T1:genre:rock"},
               .Items = {"station:st_1"},
               .Played = {"station:st_1"}}};
  st.Meta["k"] = {.Cats = {"7"}, .Lang = "en"};
  WireFeed f{.Day = "2025-03-01",
             .AlgorithmVersion = 1,
             .GeneratedAt = "2025-03-01T10:00:00Z",
             .Source = "device"};
  dc::Shelf shelf{.ID = "T1:genre:rock", .Template = "T1", .Chip = "radio"};
  shelf.Title.Key = "discover.shelf.t1";
  for (int i = 1; i <= 4; ++i) {
    shelf.Items.push_back({.Kind = "station", .Key = "st_" + std::to_string(i), .Name = "S"});
  }
  f.Shelves.push_back(shelf);
  st.Feed = StoredFeed{.Key = "2025-03-01|en|1||||", .Feed = f};
  st.RetryAt = 42;
  st.Account = "0123456789abcdef";
  st.NoRemoteDay = "2025-02-28";
  ASSERT_THAT(saveState(dir.Path(), st), IsOk());
  std::string text = dir.Read("discover.json");
  // Keys in their order.
  size_t at = 0;
  for (const char* k : {"\"installID\"", "\"shown\"", "\"showMeta\"", "\"feed\"", "\"retryAt\"",
                        "\"account\"", "\"noRemoteDay\""}) {
    // Each search starts where the previous key was found, so a key written too early is not found
    // there and the order is checked along with the presence.
    size_t p = text.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << text;
    at = p;
  }
  State back = loadState(dir.Path());
  EXPECT_EQ(back.InstallID, st.InstallID);
  EXPECT_EQ(back.Meta, st.Meta);
  // Compares the key and the whole feed, so this covers the trip through writeFeed and decodeFeed.
  EXPECT_EQ(back.Feed, st.Feed);
  EXPECT_EQ(back.RetryAt, 42);
  EXPECT_EQ(back.Account, st.Account);
  EXPECT_EQ(back.NoRemoteDay, st.NoRemoteDay);
  ASSERT_EQ(back.Shown.size(), 1u);
  EXPECT_EQ(back.Shown[0].Items, st.Shown[0].Items);
}

TEST(StateTest, At501ShowsTheSmallestKeyIsNotWritten) {
  TempDir dir;
  // Used as a quick way to a state with a valid identifier, without which the reload below would
  // come back empty.
  State st = loadState("");
  // Padding to four digits makes text order equal number order: "show0000" is the smallest key and
  // "show0500" the greatest.
  for (int i = 0; i < 501; ++i) st.Meta[fmt::format("show{:04d}", i)] = {.Lang = "en"};
  ASSERT_THAT(saveState(dir.Path(), st), IsOk());
  EXPECT_THAT(dir.Read("discover.json"), Not(HasSubstr("\"show0000\"")));
  State back = loadState(dir.Path());
  EXPECT_EQ(back.Meta.size(), 500u);
  EXPECT_FALSE(back.Meta.contains("show0000"));
  EXPECT_TRUE(back.Meta.contains("show0001"));
  EXPECT_TRUE(back.Meta.contains("show0500"));
  // The caller's map stays whole; trimMeta is what a build pass applies.
  EXPECT_EQ(st.Meta.size(), 501u);
  trimMeta(st.Meta);
  EXPECT_EQ(st.Meta.size(), 500u);
  EXPECT_FALSE(st.Meta.contains("show0000"));
}

TEST(StateTest, ASaveIntoAMissingFolderMakesIt0700AndTheFile0600) {
  TempDir dir;
  // Two levels are missing, so the mode of a created parent is checked as well as that of the
  // folder itself.
  auto folder = dir / "a/b";
  ASSERT_THAT(saveState(folder, loadState("")), IsOk());
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "discover.json"), 0600u);
  // Nothing but the final name remains, so the temporary file was renamed and not copied.
  EXPECT_THAT(filesIn(folder), ElementsAre("discover.json"));
}

TEST(StateTest, AFailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  // Behaves like a failing system call: -1 as the result and the reason in errno. The parameter
  // pack lets it stand in for calls with different arguments.
  auto fail = [](auto&&...) {
    errno = EIO;
    return -1;
  };
  // Each case breaks another step of the write: putting the bytes in the temporary file, flushing
  // it, and moving it into place.
  struct Case {
    const char* name;
    base::files::Ops ops;
  } cases[] = {
      {"write", {.write = [](int, const void*, size_t) -> ssize_t {
         errno = ENOSPC;
         return -1;
       }}},
      {"fsync", {.fsync = [fail](int fd) { return fail(fd); }}},
      {"rename", {.renameat = [fail](int a, const char*, int, const char*) { return fail(a); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    State old = loadState("");
    // Saved without replaced calls, so there is an old file to lose.
    ASSERT_THAT(saveState(dir.Path(), old), IsOk());
    const std::string before = dir.Read("discover.json");
    State next = old;
    // Makes the new text differ from the old one; with equal texts an overwritten file would go
    // unnoticed.
    next.RetryAt = 99;
    EXPECT_FALSE(saveState(dir.Path(), next, &c.ops).has_value());
    EXPECT_EQ(dir.Read("discover.json"), before);
    EXPECT_THAT(filesIn(dir.Path()), ElementsAre("discover.json"));
  }
}

TEST(StateTest, TheTemporaryFileIsNamedAfterTheStateFile) {
  TempDir dir;
  std::string seen;
  // Notes the source name and then does the real rename, so the save still succeeds. The name is
  // checked against a prefix because its ending is random.
  base::files::Ops ops{.renameat = [&](int fromDir, const char* from, int toDir, const char* to) {
    seen = from;
    return ::renameat(fromDir, from, toDir, to);
  }};
  ASSERT_THAT(saveState(dir.Path(), loadState(""), &ops), IsOk());
  EXPECT_THAT(seen, ::testing::StartsWith("discover.json."));
}

std::vector<std::string> days(const std::vector<dc::ShownDay>& h) {
  std::vector<std::string> out;
  for (const auto& d : h) out.push_back(d.Day);
  return out;
}

TEST(RecordShownTest, KeepsThirtyLatestDaysSorted) {
  std::vector<dc::ShownDay> h;
  // Days are recorded from the latest to the earliest, so each new one belongs at the front and
  // the result is right only if recordShown sorts.
  for (int i = 30; i >= 1; --i) {
    h = recordShown(h, fmt::format("2025-01-{:02d}", i), {}, {}, {});
  }
  ASSERT_EQ(h.size(), 30u);
  EXPECT_EQ(h.front().Day, "2025-01-01");
  EXPECT_EQ(h.back().Day, "2025-01-30");
  // The 31st day pushes out 2025-01-01 and the count stays at 30.
  h = recordShown(h, "2025-01-31", {"T6"}, {"station:st_1"}, {});
  ASSERT_EQ(h.size(), 30u);
  EXPECT_EQ(h.front().Day, "2025-01-02");
  EXPECT_EQ(h.back().Day, "2025-01-31");
}

TEST(RecordShownTest, ARebuildKeepsTheDaysPlayedList) {
  std::vector<dc::ShownDay> h;
  h = recordShown(h, "2025-03-01", {"T1"}, {"station:st_1"}, {"station:st_1"});
  // Puts an older day in between, so the rebuild below has to find its entry among others.
  h = recordShown(h, "2025-02-28", {"T2"}, {}, {});
  // The second record of the same day replaces shelves and items, but the played list given here
  // is ignored in favour of the one stored first: the result holds "station:st_1", not
  // "station:other".
  h = recordShown(h, "2025-03-01", {"T3"}, {"station:st_2"}, {"station:other"});
  EXPECT_THAT(days(h), ElementsAre("2025-02-28", "2025-03-01"));
  EXPECT_THAT(h[1].Shelves, ElementsAre("T3"));
  EXPECT_THAT(h[1].Items, ElementsAre("station:st_2"));
  EXPECT_THAT(h[1].Played, ElementsAre("station:st_1"));
}

}  // namespace
}  // namespace sonavel::discoverfeed
