/*
 * Checks the life of a temporary folder and its file helpers against the real file system. The
 * tests cover creation and removal, moves, the choice of parent folder, and how a failed read is
 * reported. One of them changes TEST_TMPDIR for the whole process and puts it back before it ends.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace sonavel::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, PrivateFolderRemovedWithEverythingInIt) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.Path();
    ASSERT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
    // The embedded zero byte, with its explicit length of 3, shows that content is neither cut at
    // a NUL nor translated.
    fs::path f = dir.Write("a/b/c.txt", std::string("x\0y", 3));
    EXPECT_EQ(f, kept / "a/b/c.txt");
    EXPECT_EQ(dir.Read("a/b/c.txt"), std::string("x\0y", 3));
    dir.Write("a/b/c.txt", "shorter");
    EXPECT_EQ(dir.Read("a/b/c.txt"), "shorter");
    EXPECT_TRUE(fs::is_directory(dir.MakeDir("d/e")));
    EXPECT_TRUE(dir.Exists("d/e"));
    EXPECT_FALSE(dir.Exists("nope"));
    fs::create_symlink("/nonexistent", dir / "dangling");
    // The link's target does not exist, so this holds because Exists looks at the link itself and
    // does not follow it.
    EXPECT_TRUE(dir.Exists("dangling"));
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, TwoFoldersDifferAndAMoveKeepsTheFolder) {
  TempDir a, b;
  EXPECT_NE(a.Path(), b.Path());
  fs::path p = a.Path();
  TempDir moved(std::move(a));
  EXPECT_TRUE(a.Path().empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.Path(), p);
  b = std::move(moved);  // b's own folder goes
  EXPECT_EQ(b.Path(), p);
  EXPECT_TRUE(fs::is_directory(p));
}

TEST(TempDirTest, MadeUnderTestTmpdir) {
  TempDir parent;
  const char* old = std::getenv("TEST_TMPDIR");
  // Copied before setenv can invalidate the pointer; `old` is afterwards used just to tell unset
  // from set.
  std::string saved = old ? old : "";
  ::setenv("TEST_TMPDIR", parent.Path().c_str(), 1);
  {
    TempDir child;
    EXPECT_EQ(child.Path().parent_path(), parent.Path());
  }
  if (old) {
    ::setenv("TEST_TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TEST_TMPDIR");
  }
}

TEST(TempDirTest, ReadingAMissingFileFailsTheTest) {
  TempDir dir;
  // The macro wants exactly one non-fatal failure whose text contains the file name. Read supplies
  // it, so the inner EXPECT_EQ has to pass, which proves that "" came back.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(dir.Read("missing.txt"), ""), "missing.txt");
}

}  // namespace
}  // namespace sonavel::testing
