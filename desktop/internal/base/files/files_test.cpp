/*
 * Runs the file helpers against a real file system and the real process environment. Tests built
 * on the file fixture work in a new temporary folder that is deleted afterwards; the environment
 * fixture saves the variables its tests overwrite and puts them back. Failures that are hard to
 * provoke, such as a full disk or a kernel without a system call, are injected through function
 * objects passed by pointer in the options, while others are caused for real. Umask and
 * environment belong to the whole process, so these tests must not share it with tests running at
 * the same time.
 */
#include "base/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::base::files {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string. The same string then holds the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that can't be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const fs::path& p, std::string_view s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  // Uses lstat so that a symbolic link would report its own mode, not its target's. The mask drops
  // the file-type bits and keeps the permission, setuid, setgid and sticky bits.
  static mode_t ModeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Names left in the folder that look like temporary files.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      // Matches on ".tmp-" anywhere in the name. A temporary made with other affixes, such as
      // "server-id-" and ".tmp", is not found here, so a test using those can't rely on this list.
      if (n.find(".tmp-") != std::string::npos) out.push_back(n);
    }
    return out;
  }

  fs::path dir_;
};

// Restores the umask when a test changes it.
struct UmaskGuard {
  // umask returns the previous mask while setting the new one, so one call does both. The
  // destructor also runs when a failed ASSERT leaves the test early.
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

TEST_F(FilesTest, AtomicWriteReplacesWithExactMode) {
  UmaskGuard umask(077);  // the caller's mode wins over the umask
  // 0644 is the telling case: a plain create under umask 077 would give 0600. The 0600 case would
  // look right either way.
  for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    fs::path p = dir_ / "state.json";
    Put(p, "old content that is longer");
    // The length is given because a string built from the literal alone would stop at the NUL
    // after three bytes. The old text is longer than these nine bytes, so a leftover tail would
    // show.
    ASSERT_THAT(WriteAtomic(p, std::string("new\0bytes", 9), {.mode = mode}), IsOk());
    EXPECT_EQ(Slurp(p), std::string("new\0bytes", 9));
    EXPECT_EQ(ModeOf(p), mode);
  }
  EXPECT_THAT(Temporaries(), IsEmpty());
}

TEST_F(FilesTest, AtomicWriteUsesTheCallersTempPrefix) {
  fs::path p = dir_ / "queue.json";
  auto f = AtomicFile::Create(p, {.tempPrefix = ".queue.json.tmp-"});
  ASSERT_THAT(f, IsOk());
  EXPECT_THAT(f->TempPath().filename().string(),
              ::testing::MatchesRegex("\\.queue\\.json\\.tmp-[0-9a-f]{12}"));
  // Two writes before one commit show that the pieces are appended in order and published
  // together.
  ASSERT_THAT(f->Write("a"), IsOk());
  ASSERT_THAT(f->Write("b"), IsOk());
  ASSERT_THAT(f->Commit(), IsOk());
  EXPECT_EQ(Slurp(p), "ab");
  EXPECT_THAT(Temporaries(), IsEmpty());
}

TEST_F(FilesTest, AtomicWriteUsesTheCallersTempSuffix) {
  fs::path p = dir_ / "server-id";
  auto f = AtomicFile::Create(p, {.tempPrefix = "server-id-", .tempSuffix = ".tmp"});
  ASSERT_THAT(f, IsOk());
  EXPECT_THAT(f->TempPath().filename().string(),
              ::testing::MatchesRegex("server-id-[0-9a-f]{12}\\.tmp"));
  ASSERT_THAT(f->Write("x"), IsOk());
  ASSERT_THAT(f->Commit(), IsOk());
  EXPECT_EQ(Slurp(p), "x");
}

TEST(Clean, LexicalForms) {
  // An empty path becomes ".". At the root a ".." has nowhere to go and is dropped, but in a
  // relative path it must stay: in "a/../.." the first ".." cancels "a" and the second remains,
  // giving "..".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"},     {"/a/./b/.", "/a/b"},
      {"/a/../..", "/"}, {"/..", "/"},         {"a/../..", ".."},       {"../../a/..", "../.."},
      {"./", "."},       {"a/b/../../c", "c"}, {"/home/u/", "/home/u"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST_F(FilesTest, WithoutPathKeepsTheSystemErrorAndItsSentinel) {
  Result<std::string> r = ReadFile(dir_ / "missing", 10);
  ASSERT_THAT(r, ErrorIs(ErrNotExist));
  ASSERT_THAT(r, ErrorHasText(HasSubstr("missing")));
  Error bare = WithoutPath(r.error());
  EXPECT_THAT(bare, ErrorIs(ErrNotExist));
  // Comparing the whole text shows that the path is gone, while the checks around it show that the
  // sentinel and the errno value can still be found in the stripped error.
  EXPECT_EQ(bare.Text(), std::strerror(ENOENT));
  ASSERT_NE(As<ErrnoError>(bare), nullptr);
  EXPECT_EQ(As<ErrnoError>(bare)->Errno, ENOENT);
  // An error without a PathError comes back as it is.
  Error other = Error::New("other");
  EXPECT_EQ(WithoutPath(other).Text(), "other");
}

// A failure at any step leaves the old file byte for byte and no temporary.
TEST_F(FilesTest, FailedAtomicWriteKeepsOldFile) {
  struct Case {
    const char* name;
    Ops ops;
    const char* wantOp;
  };
  size_t budget = 0;  // bytes the failing write lets through first
  // Imitates a disk that fills up. With a budget of 102400 bytes, a first request for 307200 is
  // cut to 102400 and reported as a short write; the next call finds the budget at 0 and fails
  // with ENOSPC. The budget is captured by reference, so the loop has to refill it before the
  // write case runs.
  auto failAfterBudget = [&budget](int fd, const void* buf, size_t n) -> ssize_t {
    if (budget == 0) {
      errno = ENOSPC;
      return -1;
    }
    size_t k = std::min(n, budget);
    budget -= k;
    return ::write(fd, buf, k);
  };
  // The generic parameter pack lets one lambda stand in for calls with different signatures, here
  // fsync and renameat.
  auto fail = [](int err) {
    return [err](auto...) {
      errno = err;
      return -1;
    };
  };
  const Case cases[] = {
      {"write", Ops{.write = failAfterBudget}, "write"},
      {"fsync", Ops{.fsync = fail(EIO)}, "fsync"},
      {"rename", Ops{.renameat = fail(EXDEV)}, "rename"},
  };
  // Three times the budget, so the write case can't finish before the injected failure.
  const std::string big(300 * 1024, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    budget = 100 * 1024;  // a partial write lands before the failure
    fs::path p = dir_ / "library.db";
    Put(p, "precious");
    // The options hold only a pointer to the replacements, so the case table must outlive the
    // call.
    Result<void> r = WriteAtomic(p, big, {.ops = &c.ops});
    EXPECT_THAT(r, ErrorHasText(HasSubstr(std::string("files: ") + c.wantOp)));
    EXPECT_EQ(Slurp(p), "precious");
    EXPECT_THAT(Temporaries(), IsEmpty());
  }
}

TEST_F(FilesTest, AtomicFileRefusesWorkAfterAFailedWrite) {
  Ops ops{.write = [](int, const void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  }};
  fs::path p = dir_ / "x";
  auto f = AtomicFile::Create(p, {.ops = &ops});
  ASSERT_THAT(f, IsOk());
  EXPECT_THAT(f->Write("a"), ErrorHasText(HasSubstr("Input/output error")));
  // Commit must repeat the write error and not rename an incomplete temporary into place.
  EXPECT_THAT(f->Commit(), ErrorHasText(HasSubstr("Input/output error")));
  EXPECT_FALSE(fs::exists(p));
  // Checked while f is still alive, so the temporary has to be gone already and its removal can't
  // be left to the destructor.
  EXPECT_THAT(Temporaries(), IsEmpty());
}

TEST_F(FilesTest, RealRenameFailureOverAFolderKeepsIt) {
  fs::path p = dir_ / "target";
  fs::create_directories(p / "inside");
  // No injection is needed here, because the system itself refuses to rename a file over a folder.
  EXPECT_THAT(WriteAtomic(p, "x"), ErrorHasText(HasSubstr("files: rename")));
  EXPECT_TRUE(fs::is_directory(p / "inside"));
  EXPECT_THAT(Temporaries(), IsEmpty());
}

TEST_F(FilesTest, AbandonedAtomicFileLeavesNothing) {
  fs::path p = dir_ / "never";
  {
    // The inner block ends the object's life without a Commit, so its destructor has to remove the
    // temporary that was seen to exist just before.
    auto f = AtomicFile::Create(p);
    ASSERT_THAT(f, IsOk());
    ASSERT_THAT(f->Write("half"), IsOk());
    EXPECT_TRUE(fs::exists(f->TempPath()));
  }
  EXPECT_FALSE(fs::exists(p));
  EXPECT_THAT(Temporaries(), IsEmpty());
  // A missing parent folder is reported, not created.
  EXPECT_THAT(WriteAtomic(dir_ / "missing" / "f", "x"), ErrorIs(ErrNotExist));
}

TEST_F(FilesTest, AtomicWriteReplacesALinkInsteadOfFollowingIt) {
  fs::path outside = dir_ / "outside";
  Put(outside, "keep");
  fs::create_symlink(outside, dir_ / "link");
  // Renaming onto a link replaces the directory entry itself. Had the write followed the link,
  // "outside" would now read "mine".
  ASSERT_THAT(WriteAtomic(dir_ / "link", "mine"), IsOk());
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(Slurp(dir_ / "link"), "mine");
  EXPECT_EQ(Slurp(outside), "keep");
}

TEST_F(FilesTest, WriteInPlaceKeepsInodeAndTightensMode) {
  fs::path p = dir_ / "lock";
  Put(p, "a much longer old content");
  fs::permissions(p, fs::perms(0644));
  struct stat before;
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  // The same inode afterwards shows that the file was rewritten, not swapped for a new one.
  // Without truncation it would read "newuch longer old content". The mode drops from 0644 to 0600
  // although the call names none.
  ASSERT_THAT(WriteInPlace(p, "new"), IsOk());
  struct stat after;
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Slurp(p), "new");
  EXPECT_EQ(ModeOf(p), 0600u);
}

TEST_F(FilesTest, WriteInPlaceRefusesLinksAndPipes) {
  fs::path target = dir_ / "target";
  Put(target, "keep");
  fs::create_symlink(target, dir_ / "link");
  // Opening a pipe for writing normally blocks until a reader appears, and this one never gets a
  // reader.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_THAT(WriteInPlace(dir_ / "link", "x"), ErrorIs(ErrNotRegular));
  EXPECT_EQ(Slurp(target), "keep");
  // Must return rather than wait for a reader.
  EXPECT_THAT(WriteInPlace(dir_ / "fifo", "x"), ::testing::Not(IsOk()));
}

TEST_F(FilesTest, MkdirAllAndEnsureDir) {
  // With the umask cleared, the 0700 results below must come from the functions and not from a
  // strict umask in the caller's shell.
  UmaskGuard umask(0);
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_THAT(MkdirAll(deep), IsOk());
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  ASSERT_THAT(MkdirAll(deep / ""), IsOk());  // trailing separator, already there

  fs::permissions(deep, fs::perms(0755));
  ASSERT_THAT(MkdirAll(deep), IsOk());
  EXPECT_EQ(ModeOf(deep), 0755u);  // MkdirAll leaves an existing folder alone
  ASSERT_THAT(EnsureDir(deep, 0700), IsOk());
  EXPECT_EQ(ModeOf(deep), 0700u);  // EnsureDir tightens it

  // A regular file in the way is an error whether it is a parent of the wanted folder or the
  // folder itself.
  Put(dir_ / "file", "");
  EXPECT_THAT(MkdirAll(dir_ / "file" / "sub"), ErrorIs(ErrNotDir));
  EXPECT_THAT(EnsureDir(dir_ / "file"), ErrorIs(ErrNotDir));
}

TEST_F(FilesTest, ReadFileTable) {
  Put(dir_ / "ten", "0123456789");
  fs::create_symlink(dir_ / "ten", dir_ / "link");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    size_t cap;
    // A row sets either want or err. The loop dereferences err whenever want is empty, so a row
    // with neither would crash the test.
    std::optional<std::string> want;
    const ErrorId* err;
  };
  const Case cases[] = {
      {"ten", 10, "0123456789", nullptr},  // exactly at the cap
      {"ten", 9, std::nullopt, &ErrTooLarge},
      {"link", 100, std::nullopt, &ErrNotRegular},
      {"folder", 100, std::nullopt, &ErrNotRegular},
      {"fifo", 100, std::nullopt, &ErrNotRegular},
      {"missing", 100, std::nullopt, &ErrNotExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadFile(dir_ / c.name, c.cap);
    if (c.want) {
      EXPECT_THAT(r, IsOkAndHolds(*c.want));
    } else {
      EXPECT_THAT(r, ErrorIs(*c.err));
    }
  }
  FileInfo info;
  ASSERT_THAT(ReadFile(dir_ / "ten", 10, &info), IsOk());
  EXPECT_EQ(info.size, 10u);
}

// The cap holds for what is read, not for what fstat promised: a pipe (or a
// file that grows meanwhile) is caught by reading one byte past the cap.
TEST_F(FilesTest, ReadAllStopsOneBytePastTheCap) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  // Six bytes fit in the pipe's buffer, so this write returns although nobody is reading yet.
  ASSERT_EQ(::write(w.Get(), "abcdef", 6), 6);
  // The write end must be closed first; otherwise the last read below would wait for more data
  // instead of returning 0 at end of file.
  w.Reset();
  EXPECT_THAT(ReadAll(r, 5, "pipe"), ErrorIs(ErrTooLarge));
  char rest[8];
  EXPECT_EQ(::read(r.Get(), rest, sizeof rest), 0);  // it read 6 = cap + 1, nothing more
}

// "No cap" written as the largest size still reads everything: the one byte
// past the cap must not wrap around to a zero-byte read.
TEST_F(FilesTest, ReadAllWithTheLargestCapReadsEverything) {
  Put(dir_ / "f", "whole text");
  EXPECT_THAT(ReadFile(dir_ / "f", SIZE_MAX), IsOkAndHolds(std::string("whole text")));
}

class XdgTest : public ::testing::Test {
 protected:
  // TearDown pairs these names with saved_ by index. A test that sets another variable must add it
  // here, or the change leaks into later tests.
  static constexpr const char* kVars[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                          "XDG_CACHE_HOME", "XDG_DATA_HOME",   "XDG_RUNTIME_DIR"};
  void SetUp() override {
    for (const char* v : kVars) {
      const char* s = std::getenv(v);
      // Copies the text, since a later setenv may invalidate the pointer from getenv. An empty
      // optional records "unset", which differs from set but empty.
      saved_.emplace_back(s ? std::optional<std::string>(s) : std::nullopt);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVars); ++i) Set(kVars[i], saved_[i]);
  }
  static void Set(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(XdgTest, DefaultsAndOverrides) {
  using Fn = Result<fs::path> (*)();
  struct Folder {
    const char* var;
    Fn fn;
    const char* underHome;
  };
  const Folder folders[] = {
      {"XDG_CONFIG_HOME", ConfigHome, "/h/.config"},
      {"XDG_STATE_HOME", StateHome, "/h/.local/state"},
      {"XDG_CACHE_HOME", CacheHome, "/h/.cache"},
      {"XDG_DATA_HOME", DataHome, "/h/.local/share"},
  };
  struct Case {
    const char* name;
    std::optional<std::string> home, xdg;
    std::optional<std::string> want;  // "@" stands for the folder's default under /h
  };
  // "override without home" works because an absolute override is returned before HOME is looked
  // at. The last three rows have no usable override and a HOME that is unset, empty or relative,
  // so there is nothing to build on.
  const Case cases[] = {
      {"default", "/h", std::nullopt, "@"},
      {"absolute override", "/h", "/x/y", "/x/y"},
      {"relative ignored", "/h", "rel/dir", "@"},
      {"empty ignored", "/h", "", "@"},
      {"override without home", std::nullopt, "/x", "/x"},
      {"no home", std::nullopt, std::nullopt, std::nullopt},
      {"empty home", "", std::nullopt, std::nullopt},
      {"relative home", "h", std::nullopt, std::nullopt},
  };
  for (const Folder& f : folders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.var) + ": " + c.name);
      Set("HOME", c.home);
      Set(f.var, c.xdg);
      Result<fs::path> got = f.fn();
      if (!c.want) {
        EXPECT_THAT(got, ErrorIs(ErrNoHome));
      } else {
        std::string want = *c.want == "@" ? f.underHome : *c.want;
        EXPECT_THAT(got, IsOkAndHolds(fs::path(want)));
      }
    }
    Set(f.var, std::nullopt);
  }
}

TEST_F(XdgTest, RuntimeDirHasNoDefault) {
  // A valid HOME is set on purpose: the errors below show that the runtime folder never falls back
  // to it.
  Set("HOME", "/h");
  Set("XDG_RUNTIME_DIR", "/run/user/0");
  EXPECT_THAT(RuntimeDir(), IsOkAndHolds(fs::path("/run/user/0")));
  for (const char* bad : {"", "run/user/0"}) {
    Set("XDG_RUNTIME_DIR", bad);
    EXPECT_THAT(RuntimeDir(), ErrorIs(ErrNoRuntimeDir));
  }
  Set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_THAT(RuntimeDir(), ErrorIs(ErrNoRuntimeDir));
}

class BeneathTest : public FilesTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because root_ is built from the dir_ it creates.
    FilesTest::SetUp();
    root_ = dir_ / "root";
    fs::create_directories(root_ / "sub");
    Put(root_ / "sub" / "f.txt", "inside");
    // Lies beside the root with different text, so an escaping open that succeeded would not read
    // as "inside".
    Put(dir_ / "secret", "outside");
    fs::create_symlink("sub/f.txt", root_ / "inner-link");
    fs::create_symlink(dir_ / "secret", root_ / "abs-link");
    fs::create_symlink("../secret", root_ / "rel-link");
    // Puts a link to the file system's root in the middle of a path. Clean-up stays in the test
    // folder all the same, because remove_all deletes links without following them.
    fs::create_symlink("/", root_ / "sub" / "slash");
  }
  fs::path root_;
};

TEST_F(BeneathTest, ConfinesPathsToTheFolder) {
  auto dir = OpenDir(root_);
  ASSERT_THAT(dir, IsOk());
  struct Case {
    const char* path;
    bool noSymlinks;
    const ErrorId* err;  // null: opens and reads "inside"
  };
  // A ".." is fine while it stays under the root, as in "sub/../sub/f.txt"; "sub/../../secret"
  // climbs one level too far. The two "inner-link" rows differ only in the flag, so the flag alone
  // causes the refusal.
  const Case cases[] = {
      {"sub/f.txt", false, nullptr},
      {"sub/../sub/f.txt", false, nullptr},
      {"inner-link", false, nullptr},
      {"inner-link", true, &ErrSymlink},
      {"../secret", false, &ErrEscapes},
      {"sub/../../secret", false, &ErrEscapes},
      {"abs-link", false, &ErrEscapes},
      {"rel-link", false, &ErrEscapes},
      {"sub/slash/etc/passwd", false, &ErrEscapes},
      {"/etc/passwd", false, &ErrEscapes},
      {"sub/none", false, &ErrNotExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Fd> f = OpenBeneath(*dir, c.path, {.noSymlinks = c.noSymlinks});
    if (c.err) {
      EXPECT_THAT(f, ErrorIs(*c.err));
      continue;
    }
    ASSERT_THAT(f, IsOk());
    EXPECT_THAT(ReadAll(*f, 100), IsOkAndHolds(std::string("inside")));
  }
}

TEST_F(BeneathTest, CreatesBeneathAndReportsAMissingSyscall) {
  auto dir = OpenDir(root_);
  ASSERT_THAT(dir, IsOk());
  // O_EXCL makes the open fail if the file exists, so success proves that this call created it.
  auto f = OpenBeneath(*dir, "sub/new", {.flags = O_WRONLY | O_CREAT | O_EXCL, .mode = 0600});
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(ModeOf(root_ / "sub" / "new"), 0600u);

  // Acts like a kernel without openat2. The path is one that opens normally, so the error comes
  // from the replacement alone and shows that there is no fallback to another way of opening.
  Openat2Fn old = [](int, const char*, void*, size_t) -> long {
    errno = ENOSYS;
    return -1;
  };
  EXPECT_THAT(OpenBeneath(*dir, "sub/f.txt", {.openat2 = &old}), ErrorIs(ErrUnsupported));
}

}  // namespace
}  // namespace sonavel::base::files
