// The member path rule, the plugin folder on disk and VerifyDir.
#include "pluginstate/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/files/files.h"
#include "pluginpkg/error.h"
#include "pluginstate/manager_test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::pluginstate {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// lstat looks at the entry itself, so a symlink would report its own mode, not its target's. The
// mask drops the file type bits, which lets the result be compared with plain numbers such as
// 0700.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FilesTest, ValidPath) {
  // Refused are the empty path, an absolute one, empty segments, "." and ".." as whole segments, a
  // blank, a backslash, a control character and a non-ASCII letter.
  for (std::string_view bad : {"", "/a", "a//b", "a/", "./a", "a/./b", "a/../b", "..", "a b",
                               "a\\b", "a\tb", "caf\xc3\xa9"}) {
    EXPECT_FALSE(validPath(bad)) << bad;
  }
  // 160 bytes is the longest path accepted.
  EXPECT_FALSE(validPath(std::string(161, 'a')));
  EXPECT_TRUE(validPath(std::string(160, 'a')));
  // Dots are refused when they make up a whole "." or ".." segment. "..." and "a..b" are ordinary
  // names, so a plain search for ".." would be too strict.
  for (std::string_view good : {"a", "...", "a..b", "ui/a/b.json", "~!:*"}) {
    EXPECT_TRUE(validPath(good)) << good;
  }
}

TEST(FilesTest, OSFSRefusesDotDotBeforeTouchingTheDisk) {
  sonavel::testing::TempDir dir;
  OSFS fs(dir / "root");  // does not exist: any disk access would fail otherwise
  EXPECT_THAT(fs.MkdirAll("a/../b"), ErrorIs(ErrPathEscapes));
  EXPECT_THAT(fs.WriteFile("..", "x"), ErrorIs(ErrPathEscapes));
  EXPECT_THAT(fs.ReadFile("../x"), ErrorIs(ErrPathEscapes));
  // "a/.." resolves to the root itself, yet it is refused: the rule looks at the segments, not at
  // where the path ends up.
  EXPECT_THAT(fs.ReadDir("a/.."), ErrorIs(ErrPathEscapes));
  EXPECT_THAT(fs.RemoveAll("../root"), ErrorIs(ErrPathEscapes));
  // The source is fine here and the target is not, so both arguments need the check. A move that
  // went through would land beside the root, where the test looks for "b" below.
  EXPECT_THAT(fs.Rename("a", "../b"), ErrorIs(ErrPathEscapes));
  EXPECT_THAT(fs.SyncDir(".."), ErrorIs(ErrPathEscapes));
  EXPECT_FALSE(dir.Exists("root"));
  EXPECT_FALSE(dir.Exists("b"));
}

TEST(FilesTest, OSFSOperations) {
  sonavel::testing::TempDir dir;
  OSFS fs(dir.Path());
  ASSERT_THAT(fs.MkdirAll("a/b/c"), IsOk());
  // Creating a folder that exists succeeds. Manager::New needs this on every start after the
  // first.
  ASSERT_THAT(fs.MkdirAll("a/b/c"), IsOk());
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b/c"), 0700u);
  ASSERT_THAT(fs.WriteFile("a/b/f", "one"), IsOk());
  EXPECT_EQ(modeOf(dir / "a/b/f"), 0600u);
  // Replacing "one" with the shorter "2" must cut the old content; otherwise it would read back as
  // "2ne".
  ASSERT_THAT(fs.WriteFile("a/b/f", "2"), IsOk());
  EXPECT_THAT(fs.ReadFile("a/b/f"), ::sonavel::testing::IsOkAndHolds("2"));
  // "." segments, doubled and leading separators stay under the root.
  EXPECT_THAT(fs.ReadFile("/a/./b//f"), ::sonavel::testing::IsOkAndHolds("2"));
  ASSERT_THAT(fs.WriteFile("...", "dots"), IsOk());
  EXPECT_TRUE(dir.Exists("..."));
  std::filesystem::create_symlink(dir / "a", dir / "link");
  // Entries are expected in name order, '.' sorting before letters. The link points at a folder
  // but has IsDir false, because the entry itself is judged.
  EXPECT_THAT(fs.ReadDir(""),
              ::sonavel::testing::IsOkAndHolds(ElementsAre(
                  DirEntry{"...", false}, DirEntry{"a", true}, DirEntry{"link", false})));
  // Manager::collect depends on this error to tell a missing code folder, which it accepts, from a
  // failed read, which stops it.
  EXPECT_THAT(fs.ReadDir("missing"), ErrorIs(base::files::ErrNotExist));
  EXPECT_THAT(fs.SyncDir("a/b"), IsOk());
  ASSERT_THAT(fs.Rename("a/b", "moved"), IsOk());
  EXPECT_THAT(fs.ReadFile("moved/f"), ::sonavel::testing::IsOkAndHolds("2"));
  ASSERT_THAT(fs.RemoveAll("moved"), IsOk());
  // Removing what is already gone succeeds, so installFiles can clear a staging folder without
  // asking whether there is one.
  ASSERT_THAT(fs.RemoveAll("moved"), IsOk());
  EXPECT_FALSE(dir.Exists("moved"));
  // Removing the link removes the link, not what it points at.
  ASSERT_THAT(fs.RemoveAll("link"), IsOk());
  EXPECT_TRUE(dir.Exists("a/b") || dir.Exists("a"));
}

TEST(FilesTest, ContentDigestKeepsItsCause) {
  auto d = ContentDigest("{\"a\":1.5}");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "pluginstate: checksums.json: pluginpkg: non-integer (K7)");
  // RuleOf finds the rule through the added "checksums.json" context, so wrapping must keep the
  // cause and not just its text.
  EXPECT_EQ(pluginpkg::RuleOf(d.error()), "K7");
  // Member order and spacing do not change the digest, which is why it can't be computed over the
  // raw bytes.
  EXPECT_EQ(*ContentDigest(R"({"b":1, "a":2})"), *ContentDigest(R"({"a":2,"b":1})"));
}

// A code folder written from a built package.
struct Folder {
  // Writes the members under "c/" and keeps the inventory text and its digest, so that a case can
  // change the disk, the expected digest or both.
  Folder() {
    pkg = testutil::Version("1.0.0");
    digest = testutil::DigestOf(pkg);
    for (const File& f : pkg.Files) {
      if (f.Path == "checksums.json") checksums = f.Data;
      dir.Write("c/" + f.Path, f.Data);
    }
  }
  sonavel::testing::TempDir dir;
  Package pkg;
  std::string digest, checksums;
};

TEST(FilesTest, VerifyDirTable) {
  struct Case {
    std::string name;
    std::function<void(Folder&)> change;
    std::string want;  // "" for success, else the detail
  };
  // Edits the inventory and recomputes the expected digest from the result. Without the new digest
  // each of these cases would stop at "inventory digest" and not reach the later check it is meant
  // for.
  auto relist = [](std::function<void(nlohmann::json&)> edit) {
    return [edit](Folder& f) {
      nlohmann::json j = nlohmann::json::parse(f.checksums);
      edit(j);
      f.checksums = j.dump();
      f.dir.Write("c/checksums.json", f.checksums);
      f.digest = ContentDigest(f.checksums).value();
    };
  };
  const std::vector<Case> cases = {
      {"intact", [](Folder&) {}, ""},
      {"extra empty folder", [](Folder& f) { f.dir.MakeDir("c/ui/empty"); }, ""},
      {"spacing and order of the inventory",
       [](Folder& f) {
         nlohmann::json j = nlohmann::json::parse(f.checksums);
         f.dir.Write("c/checksums.json", "  " + j.dump(4) + "\n");
       },
       ""},
      {"no checksums.json", [](Folder& f) { std::filesystem::remove(f.dir / "c/checksums.json"); },
       "checksums.json unreadable"},
      {"no folder", [](Folder& f) { std::filesystem::remove_all(f.dir / "c"); },
       "checksums.json unreadable"},
      {"a value changed",
       [](Folder& f) {
         nlohmann::json j = nlohmann::json::parse(f.checksums);
         j["files"][0]["size"] = 1;
         f.dir.Write("c/checksums.json", j.dump());
       },
       "inventory digest"},
      {"not the inventory", relist([](nlohmann::json& j) { j["files"] = "none"; }),
       "inventory format"},
      {"lists checksums.json", relist([](nlohmann::json& j) {
         // The "sha256" value is no digest either, but the path is reported: inventory paths are
         // judged before file contents.
         j["files"].push_back({{"path", "checksums.json"}, {"size", 1}, {"sha256", "x"}});
       }),
       "inventory path"},
      {"lists signature.ed25519", relist([](nlohmann::json& j) {
         j["files"].push_back({{"path", "signature.ed25519"}, {"size", 64}, {"sha256", "x"}});
       }),
       "inventory path"},
      {"lists a path twice", relist([](nlohmann::json& j) { j["files"].push_back(j["files"][0]); }),
       "inventory path"},
      {"lists a bad path",
       relist([](nlohmann::json& j) { j["files"][0]["path"] = "../LICENSE.txt"; }),
       "inventory path"},
      {"extra file", [](Folder& f) { f.dir.Write("c/NOTICE.txt", "n"); }, "file set"},
      {"no signature", [](Folder& f) { std::filesystem::remove(f.dir / "c/signature.ed25519"); },
       "file set"},
      {"member missing", [](Folder& f) { std::filesystem::remove(f.dir / "c/LICENSE.txt"); },
       "file set"},
      {"changed bytes",
       [](Folder& f) {
         std::string s = f.dir.Read("c/LICENSE.txt");
         // Flipping one bit keeps the length, so the size check passes and the hash check has to
         // notice.
         s[0] ^= 1;
         f.dir.Write("c/LICENSE.txt", s);
       },
       "file hash"},
      {"truncated",
       [](Folder& f) {
         std::string s = f.dir.Read("c/LICENSE.txt");
         // Both size and hash are wrong now; the size is compared first.
         f.dir.Write("c/LICENSE.txt", s.substr(1));
       },
       "file size"},
      {"upper-case digest in the inventory", relist([](nlohmann::json& j) {
         std::string h = j["files"][0]["sha256"];
         // The file is unchanged, but the hex text is compared exactly, so upper-case letters
         // don't match.
         for (char& c : h) c = static_cast<char>(std::toupper(c));
         j["files"][0]["sha256"] = h;
       }),
       "file hash"},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps one case's damage out of the next.
    Folder f;
    c.change(f);
    OSFS fs(f.dir.Path());
    auto r = VerifyDir(fs, "c", f.digest);
    if (c.want.empty()) {
      EXPECT_THAT(r, IsOk()) << c.name;
    } else {
      EXPECT_THAT(r, ErrorIs(ErrFilesMismatch)) << c.name;
      EXPECT_THAT(r, ::sonavel::testing::ErrorHasText(
                         "pluginstate: package files do not match the digest: " + c.want))
          << c.name;
    }
  }
  // Another expected digest.
  Folder f;
  OSFS fs(f.dir.Path());
  EXPECT_THAT(VerifyDir(fs, "c", "sha256:" + std::string(64, '0')),
              ::sonavel::testing::ErrorHasText(::testing::EndsWith("inventory digest")));
  // The colon of the digest becomes a dash, giving one folder directly under "code/".
  // Manager::collect compares such paths with the folder names it lists there.
  EXPECT_EQ(CodeDirOf("sha256:ab"), "code/sha256-ab");
  EXPECT_EQ(StagingDirOf("sha256:ab"), "staging/ab");
}

}  // namespace
}  // namespace sonavel::pluginstate
