/*
 * Checks the identifier's form, its first creation and reload, the contents accepted and refused,
 * and the error texts. Each case works in its own temporary folder with real files, apart from one
 * path under /proc that cannot be created. Write failures are forced through the Ops argument,
 * which reaches the writer by way of LoadOrCreate or writeAtomic.
 */
#include "lanserver/serverid/serverid.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::serverid {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so the mode is that of the entry itself.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // a stray special bit fails the comparison too.
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(New, IsPrefixAnd22UrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    SONAVEL_ASSERT_OK_AND_ASSIGN(std::string id, New());
    EXPECT_THAT(id, MatchesRegex("sv_[A-Za-z0-9_-]{22}"));
    seen.insert(id);
  }
  // The set drops duplicates, so 50 entries mean that no identifier came twice.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(LoadOrCreate, CreatesTheFolderAndFileOnceWithPrivateModes) {
  testing::TempDir dir;
  fs::path folder = dir / "data/lan-server";
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string id, LoadOrCreate(folder));
  EXPECT_THAT(id, MatchesRegex("sv_[A-Za-z0-9_-]{22}"));
  EXPECT_EQ(ModeOf(folder), 0700u);
  // The parent did not exist either and must be as private as the folder itself.
  EXPECT_EQ(ModeOf(dir / "data"), 0700u);
  EXPECT_EQ(ModeOf(folder / "server-id"), 0600u);
  EXPECT_EQ(dir.Read("data/lan-server/server-id"), id + "\n");
  // The second call finds the file and must return the same identifier, not a new one.
  EXPECT_THAT(LoadOrCreate(folder), ::sonavel::testing::IsOkAndHolds(id));
  // Also shows that no temporary file stayed behind.
  EXPECT_THAT(Names(folder), ::testing::ElementsAre("server-id"));
}

TEST(LoadOrCreate, FileContents) {
  struct Case {
    std::string content;
    bool valid;
  };
  const std::string id = "sv_AbCdEfGhIjKlMnOpQrSt-_";
  // Guards the sample itself: with a wrong length the valid cases would fail for a reason
  // unrelated to line feeds.
  ASSERT_EQ(id.size(), 25u);
  const Case cases[] = {
      {id + "\n", true},
      {id, true},
      {id + "\r\n", false},
      {id + " ", false},
      {id + "\n\n", false},
      {id.substr(0, 24), false},
      {"SV_" + id.substr(3), false},
      {"sv_AbCdEfGhIjKlMnOpQrSt+_", false},
      {"", false},
      {std::string(100, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing::TempDir dir;
    dir.Write("server-id", c.content);
    base::Result<std::string> r = LoadOrCreate(dir.Path());
    if (c.valid) {
      EXPECT_THAT(r, ::sonavel::testing::IsOkAndHolds(id));
    } else {
      EXPECT_THAT(r, ErrorIs(ErrNotValid));
      EXPECT_THAT(r, ErrorHasText("serverid: server ID file not valid (delete it to make a new "
                                  "ID; clients lose their stars)"));
      // The damaged file must stay byte for byte, because a new identifier would cost clients
      // their stars.
      EXPECT_EQ(dir.Read("server-id"), c.content);  // left as it is
    }
  }
}

TEST(LoadOrCreate, ReadAndCreateFailuresNameTheStepNotThePath) {
  testing::TempDir dir;
  dir.MakeDir("taken/server-id");  // a folder where the file should be
  base::Result<std::string> r = LoadOrCreate(dir / "taken");
  EXPECT_THAT(r, ErrorHasText(StartsWith("serverid: read the ID file: ")));
  EXPECT_THAT(r, ErrorHasText(::testing::Not(HasSubstr("taken"))));

  // Nobody can make folders under /proc, not even root, so the read finds nothing and the creation
  // step fails.
  base::Result<std::string> c = LoadOrCreate("/proc/self/sonavel-no-such/lan");
  EXPECT_THAT(c, ErrorHasText(StartsWith("serverid: create the data folder: ")));
  EXPECT_THAT(c, ErrorHasText(::testing::Not(HasSubstr("sonavel-no-such"))));
}

// Tests run as root, so folder modes stop nothing: the writer's system calls
// fail instead, as the atomic-write tests of base do.
TEST(LoadOrCreate, AFailedWriteLeavesNoFile) {
  struct Case {
    const char* name;
    base::files::Ops ops;
  };
  auto fail = [](int err) {
    // Takes whatever arguments the replaced call has, sets errno as a system call would and
    // reports failure with -1.
    return [err](auto&&...) {
      errno = err;
      return -1;
    };
  };
  const Case cases[] = {
      {"write", {.write = [](int, const void*, size_t) -> ssize_t {
         errno = ENOSPC;
         return -1;
       }}},
      {"flush", {.fsync = fail(EIO)}},
      {"rename",
       {.renameat =
            [](int, const char*, int, const char*) {
              errno = EXDEV;
              return -1;
            }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    base::Result<std::string> r = LoadOrCreate(dir / "data", &c.ops);
    EXPECT_THAT(r, ErrorHasText(StartsWith("serverid: write the ID file: ")));
    EXPECT_THAT(r, ErrorHasText(::testing::Not(HasSubstr(dir.Path().string()))));
    // The data folder is made before the write and stays, so it can be listed; it must hold
    // neither the identifier file nor a temporary.
    EXPECT_THAT(Names(dir / "data"), ::testing::IsEmpty());
  }
}

TEST(WriteAtomic, UsesTheServerIdTemporaryName) {
  testing::TempDir dir;
  std::string seen;
  // Records the source name and then does the real rename, so the final file can be checked as
  // well.
  base::files::Ops ops{.renameat = [&](int fromDir, const char* from, int toDir, const char* to) {
    seen = from;
    return ::renameat(fromDir, from, toDir, to);
  }};
  ASSERT_THAT(writeAtomic(dir / "server-id", "x\n", &ops), IsOk());
  EXPECT_THAT(seen, MatchesRegex("server-id-[0-9a-f]+\\.tmp"));
  EXPECT_EQ(dir.Read("server-id"), "x\n");
  EXPECT_EQ(ModeOf(dir / "server-id"), 0600u);
}

}  // namespace
}  // namespace sonavel::lanserver::serverid
