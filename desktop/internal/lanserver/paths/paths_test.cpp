/*
 * Runs the guard against real temporary trees with links, a FIFO and, where permitted, a device
 * node. The table from ResolveCases is checked once for Resolve and Open together and once to
 * compare the openat2 path with the walk, which kNoOpenat2 forces. Recorder shows which folder an
 * open started from, a swapping thread tests Open while names change under it, and HomeEnv
 * controls the home folder the too-wide rule sees. The bind mount test forks, since it needs a
 * mount namespace of its own.
 */
#include "lanserver/paths/paths.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::paths {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Sets or unsets HOME for one test.
class HomeEnv {
 public:
  explicit HomeEnv(const char* value) {
    // Copied before setenv or unsetenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeEnv() {
    // Runs on an early return from a failed ASSERT too. A HOME that was absent before is unset
    // again rather than set to an empty string.
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string Slurp(const base::files::Fd& fd) {
  // Reads at most 256 bytes from offset 0 without moving the handle's position, enough for the
  // short test files; a failed read gives an empty string.
  std::string out(256, '\0');
  ssize_t n = ::pread(fd.Get(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

ino_t Inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// The openat2 system call, recording the folder each call opened beneath.
struct Recorder {
  std::vector<std::string> bases;
  // The lambda holds this object's address and the guard holds fn's, so a Recorder must stay in
  // place while such a guard is in use.
  base::files::Openat2Fn fn = [this](int dirfd, const char* path, void* how, size_t size) {
    char buf[PATH_MAX];
    // The link /proc/self/fd/N reads as the path of the open folder. readlink adds no terminator,
    // hence the explicit length on the next line.
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dirfd)).c_str(), buf, sizeof buf);
    bases.emplace_back(buf, n < 0 ? 0 : static_cast<size_t>(n));
    return ::syscall(SYS_openat2, dirfd, path, how, size);
  };
};

// A kernel without openat2.
const base::files::Openat2Fn kNoOpenat2 = [](int, const char*, void*, size_t) -> long {
  // ENOSYS with -1 is how a missing system call is reported, and it sends Guard::OpenBeneath on to
  // OpenWalk.
  errno = ENOSYS;
  return -1;
};

TEST(SafeRel, Rule) {
  testing::TempDir dir;
  SONAVEL_ASSERT_OK_AND_ASSIGN(Guard g, New({dir.Path().string()}, {}));
  const std::string seg255(255, 's');
  std::string max = "a";
  while (max.size() + 256 < 4096) max += "/" + seg255;
  // Fifteen rounds take max from 1 to 3,841 bytes, and a slash with 254 x's makes 4,096. In the
  // case max + "x" the last segment is 255 bytes, still allowed, so the total length alone causes
  // the refusal.
  max += "/" + std::string(4096 - max.size() - 1, 'x');
  ASSERT_EQ(max.size(), 4096u);
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"a/b.mp3", true},
      {"Кино/Группа крови.flac", true},
      {"", false},
      {"/a/b.mp3", false},
      {"a/b.mp3/", false},
      {"a//b.mp3", false},
      {"./a.mp3", false},
      {"a/./b.mp3", false},
      {"a/../b.mp3", false},
      {"..", false},
      {"a\\b.mp3", false},
      {"a\tb.mp3", false},
      {std::string("a\x01.mp3"), false},
      {"a\x7f.mp3", false},
      {"a\xff.mp3", false},
      {max, true},
      {max + "x", false},
      {seg255 + "/a", true},
      {seg255 + "s/a", false},
      {"C:", false},
      {"C:/a.mp3", false},
      {"CD:/a.mp3", true},
      {"a/C:", true},
      {"a/C:/b.mp3", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(g.SafeRel(c.path), c.ok) << c.path.substr(0, 60);
    // Resolve must refuse by the same rule before it looks at the disk; accepted paths are not
    // resolved, since no such files exist.
    if (!c.ok) {
      EXPECT_THAT(g.Resolve(c.path), ErrorIs(ErrUnsafe));
    }
  }
}

// Two roots, an allowed folder outside them, and a folder that is allowed
// to nobody.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    root1_ = dir_.MakeDir("root1");
    root2_ = dir_.MakeDir("root2");
    extra_ = dir_.MakeDir("extra");
    dir_.Write("root1/a/b.mp3", "root1 a/b");
    dir_.Write("root2/only2.mp3", "root2 only");
    dir_.MakeDir("root1/shadow.mp3");                // a folder in the first root ...
    dir_.Write("root2/shadow.mp3", "root2 shadow");  // ... hides this file
    dir_.Write("extra/deep/song.flac", "extra song");
    dir_.Write("secret/s.mp3", "secret");
    // The three links cover the outcomes: linked ends in the allowed extra folder, leak in a
    // folder nobody listed, and inner.mp3, a relative link, stays inside its root.
    fs::create_symlink(extra_ / "deep", root1_ / "linked");
    fs::create_symlink(dir_ / "secret", root1_ / "leak");
    fs::create_symlink("a/b.mp3", root1_ / "inner.mp3");
    ASSERT_EQ(::mkfifo((root1_ / "pipe.mp3").c_str(), 0600), 0);
    // A device node: the same as /dev/null (root may make one anywhere).
    hasDevice_ = ::mknod((root1_ / "dev.mp3").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  }
  base::Result<Guard> Make(const Options& o = {}) {
    return New({root1_.string(), root2_.string()}, {extra_.string()}, o);
  }

  testing::TempDir dir_;
  fs::path root1_, root2_, extra_;
  bool hasDevice_ = false;
};

struct ResolveCase {
  std::string rel;
  const base::ErrorId* err;  // null: found
  int root = 0;
  std::string content;  // what Open reads
};

// only2.mp3 fails to resolve in root1 and is found in root2, position 1. a/b.mp3/x uses a file as
// a folder, so it resolves under neither root.
std::vector<ResolveCase> ResolveCases() {
  return {
      {"a/b.mp3", nullptr, 0, "root1 a/b"},
      {"only2.mp3", nullptr, 1, "root2 only"},
      {"shadow.mp3", &ErrNotFound},  // the first root decides: a folder
      {"linked/song.flac", nullptr, 0, "extra song"},
      {"inner.mp3", nullptr, 0, "root1 a/b"},
      {"leak/s.mp3", &ErrOutside},
      {"none.mp3", &ErrNotFound},
      {"a", &ErrNotFound},
      {"pipe.mp3", &ErrNotFound},
      {"a/b.mp3/x", &ErrNotFound},
  };
}

TEST_F(Tree, ResolveAndOpen) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(Guard g, Make());
  EXPECT_THAT(g.Roots(), ::testing::ElementsAre(root1_.string(), root2_.string()));
  EXPECT_THAT(g.Allowed(),
              ::testing::ElementsAre(root1_.string(), root2_.string(), extra_.string()));
  for (const ResolveCase& c : ResolveCases()) {
    SCOPED_TRACE(c.rel);
    base::Result<File> f = g.Resolve(c.rel);
    // Open starts with Resolve, so on a still tree it must fail with the same sentinel, or succeed
    // with an equal Info.
    base::Result<Opened> o = g.Open(c.rel);
    if (c.err) {
      EXPECT_THAT(f, ErrorIs(*c.err));
      EXPECT_THAT(o, ErrorIs(*c.err));
      continue;
    }
    ASSERT_THAT(f, IsOk());
    EXPECT_EQ(f->Root, c.root);
    EXPECT_EQ(f->Size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(f->Abs, fs::canonical(g.Roots()[c.root] / fs::path(c.rel)).string());
    ASSERT_THAT(o, IsOk());
    EXPECT_EQ(Slurp(o->Handle), c.content);
    EXPECT_EQ(o->Info, *f);
  }
  if (hasDevice_) {
    EXPECT_THAT(g.Resolve("dev.mp3"), ErrorIs(ErrNotFound));
    EXPECT_THAT(g.Open("dev.mp3"), ErrorIs(ErrNotFound));
  }
}

TEST_F(Tree, TheWalkGivesTheSameResults) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(Guard fast, Make());
  // Differs from fast just in the replaced system call, so a differing result points to OpenWalk.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Guard walk, Make({.openat2 = &kNoOpenat2}));
  for (const ResolveCase& c : ResolveCases()) {
    SCOPED_TRACE(c.rel);
    base::Result<Opened> a = fast.Open(c.rel);
    base::Result<Opened> b = walk.Open(c.rel);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(a->Info, b->Info);
      EXPECT_EQ(Slurp(a->Handle), Slurp(b->Handle));
    } else {
      EXPECT_EQ(a.error().Text(), b.error().Text());
    }
  }
}

TEST_F(Tree, OpensBeneathTheInnermostAllowedFolder) {
  dir_.Write("root1/sub/inner/x.mp3", "x");
  Recorder rec;
  // A root inside another root, and an extra folder inside a root, given
  // twice: the first of equal entries counts, the innermost folder wins.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Guard g, New({root1_.string(), (root1_ / "sub").string()},
                                            {(root1_ / "sub/inner").string(),
                                             (root1_ / "sub/inner").string(), extra_.string()},
                                            {.openat2 = &rec.fn}));
  // This file is found under root1, since that root comes first, yet it is opened beneath
  // sub/inner, the longest allowed folder above it.
  ASSERT_THAT(g.Open("sub/inner/x.mp3"), IsOk());
  ASSERT_THAT(g.Open("a/b.mp3"), IsOk());
  ASSERT_THAT(g.Open("linked/song.flac"), IsOk());
  // One entry per Open, in call order. The last is extra_, not the root holding the link, because
  // the base is picked from the resolved path.
  EXPECT_THAT(rec.bases, ::testing::ElementsAre((root1_ / "sub/inner").string(), root1_.string(),
                                                extra_.string()));
}

TEST_F(Tree, NewFailures) {
  dir_.Write("plain.txt", "x");
  EXPECT_THAT(New({}, {}), ErrorHasText("paths: no music root"));
  EXPECT_THAT(New({(dir_ / "plain.txt").string()}, {}),
              ErrorHasText("paths: music root 1: not a folder"));
  EXPECT_THAT(New({"music"}, {}), ErrorHasText("paths: music root 1: not an absolute path"));
  base::Result<Guard> missing = New({root1_.string(), (dir_ / "gone").string()}, {});
  EXPECT_THAT(missing, ErrorIs(base::files::ErrNotExist));
  EXPECT_THAT(missing, ErrorHasText(std::string("paths: music root 2: ") + std::strerror(ENOENT)));
  // Numbering restarts in the second list: the bad folder is its entry 2, though the third folder
  // given.
  EXPECT_THAT(New({root1_.string()}, {extra_.string(), (dir_ / "gone").string()}),
              ErrorHasText(::testing::StartsWith("paths: allow_outside_symlinks entry 2: ")));
  // CheckWide passes over what does not resolve.
  EXPECT_THAT(CheckWide({(dir_ / "gone").string()}, {(dir_ / "gone2").string()}), IsOk());
}

// While another thread swaps the file, or a folder on its path, for a
// symbolic link to a file outside, every Open gives the original file or
// fails; never a handle to the link's target.
TEST_F(Tree, RacesNeverHandOutTheLinksTarget) {
  dir_.Write("root1/race/f.mp3", "original");
  dir_.Write("secret/race/f.mp3", "SECRET");
  fs::create_symlink(dir_ / "secret/race/f.mp3", root1_ / "race/.file-link");
  fs::create_symlink(dir_ / "secret/race", root1_ / ".dir-link");
  // Taken before any swap; an exchange moves names, not inodes, so this number still marks the
  // original afterwards.
  const ino_t original = Inode(root1_ / "race/f.mp3");
  struct Swap {
    const char* name;
    fs::path a, b;
  };
  const Swap swaps[] = {
      {"file", root1_ / "race/f.mp3", root1_ / "race/.file-link"},
      {"folder", root1_ / "race", root1_ / ".dir-link"},
  };
  for (const Swap& s : swaps) {
    for (const base::files::Openat2Fn* fn :
         {static_cast<const base::files::Openat2Fn*>(nullptr), &kNoOpenat2}) {
      SCOPED_TRACE(std::string(s.name) + (fn ? " walk" : " openat2"));
      SONAVEL_ASSERT_OK_AND_ASSIGN(Guard g, Make({.openat2 = fn}));
      std::atomic<bool> stop{false};
      std::atomic<int> exchanges{0};
      std::thread swapper([&] {
        while (!stop.load()) {
          // One atomic exchange: the path always names the file or the link.
          if (::renameat2(AT_FDCWD, s.a.c_str(), AT_FDCWD, s.b.c_str(), RENAME_EXCHANGE) == 0) {
            exchanges.fetch_add(1);
          }
        }
      });
      int opened = 0, refused = 0;
      for (int i = 0; i < 3000; ++i) {
        base::Result<Opened> o = g.Open("race/f.mp3");
        if (o) {
          ++opened;
          struct stat st {};
          ASSERT_EQ(::fstat(o->Handle.Get(), &st), 0);
          EXPECT_EQ(st.st_ino, original);
          EXPECT_EQ(Slurp(o->Handle), "original");
          continue;
        }
        ++refused;
        const base::Error& e = o.error();
        // Which error comes depends on the moment of the swap: ErrOutside if the link is in place
        // while Resolve runs, ErrChanged if it appears or goes between steps.
        EXPECT_TRUE(base::Is(e, ErrChanged) || base::Is(e, ErrNotFound) || base::Is(e, ErrOutside))
            << e.Text();
      }
      stop.store(true);
      swapper.join();
      // Put the tree back as it was when the exchanges were odd.
      if (exchanges.load() % 2 == 1) {
        ASSERT_EQ(::renameat2(AT_FDCWD, s.a.c_str(), AT_FDCWD, s.b.c_str(), RENAME_EXCHANGE), 0);
      }
      EXPECT_EQ(opened + refused, 3000);
      EXPECT_GT(exchanges.load(), 0);
    }
  }
}

TEST(Wide, MusicRoots) {
  EXPECT_THAT(New({"/"}, {}), ErrorIs(ErrTooWide));
  EXPECT_THAT(New({"/"}, {}), ErrorHasText("paths: music root 1: folder is too wide"));
  // /tmp/.. resolves to "/", so the rule must see the resolved name.
  EXPECT_THAT(CheckWide({"/tmp/..", "/"}, {}), ErrorIs(ErrTooWide));
  for (const char* ok : {"/usr", "/home"}) {
    if (!fs::is_directory(ok)) continue;
    EXPECT_THAT(New({ok}, {}), IsOk()) << ok;
    EXPECT_THAT(CheckWide({ok}, {}), IsOk()) << ok;
  }
  // A missing root: New fails, the too-wide rule alone passes.
  testing::TempDir dir;
  EXPECT_THAT(New({(dir / "none").string()}, {}), ErrorIs(base::files::ErrNotExist));
  EXPECT_THAT(CheckWide({(dir / "none").string()}, {}), IsOk());
}

TEST(Wide, ExtraFoldersAndTheHomeChain) {
  testing::TempDir dir;
  fs::path home = dir.MakeDir("home/user");
  fs::path below = dir.MakeDir("home/user/Music/nas");
  fs::path other = dir.MakeDir("elsewhere");
  fs::create_symlink(home, dir / "home-link");
  fs::path root = dir.MakeDir("music");
  auto extra = [&](const fs::path& p) {
    // The valid folder other goes first, so the refused one is reported as entry 2.
    return New({root.string()}, {other.string(), p.string()});
  };
  {
    HomeEnv env(home.c_str());
    // The first three are HOME and its two nearest parents; the temporary folder counts as one
    // because home lies two levels below it.
    for (const fs::path& wide : {home, home.parent_path(), dir.Path(), fs::path("/usr"),
                                 fs::path("/etc"), fs::path("/")}) {
      SCOPED_TRACE(wide);
      EXPECT_THAT(extra(wide), ErrorHasText("paths: allow_outside_symlinks entry 2: folder is too "
                                            "wide"));
      EXPECT_THAT(CheckWide({root.string()}, {other.string(), wide.string()}), ErrorIs(ErrTooWide));
    }
    EXPECT_THAT(extra(below), IsOk());
    EXPECT_THAT(extra(home / "Music"), IsOk());
    // As a music root the home folder is fine.
    EXPECT_THAT(New({home.string()}, {}), IsOk());
  }
  {
    // HOME a link: the folder it leads to is the home folder as well.
    HomeEnv env((dir / "home-link").c_str());
    // HOME spells home-link while the extra folder resolves to home/user, so comparing HOME's text
    // alone would miss it.
    EXPECT_THAT(extra(home), ErrorIs(ErrTooWide));
    EXPECT_THAT(extra(below), IsOk());
  }
  {
    // Without HOME only "/" and the system folders are too wide.
    HomeEnv env(nullptr);
    // The folders refused above pass now, which shows that HOME alone made them too wide.
    EXPECT_THAT(extra(home), IsOk());
    EXPECT_THAT(extra(dir.Path()), IsOk());
    EXPECT_THAT(extra("/var"), ErrorIs(ErrTooWide));
    if (fs::is_directory("/root")) {
      EXPECT_THAT(extra("/root"), ErrorIs(ErrTooWide));
    }
  }
}

TEST(Wide, HomeChain) {
  EXPECT_THAT(homeChain("/home/user"), ::testing::ElementsAre("/home/user", "/home"));
  EXPECT_THAT(homeChain("/home//user/"), ::testing::ElementsAre("/home/user", "/home"));
  EXPECT_THAT(homeChain("/"), ::testing::IsEmpty());
  EXPECT_THAT(homeChain(""), ::testing::IsEmpty());
  EXPECT_THAT(homeChain("home/user"), ::testing::IsEmpty());
  EXPECT_THAT(homeChain("/root"), ::testing::ElementsAre("/root"));
}

// A bind mount of "/" is the root by another path: found by identity. The
// mount is made in a private mount namespace of a child process.
TEST(Wide, ABindMountOfTheRoot) {
  testing::TempDir dir;
  fs::path target = dir.MakeDir("rootbind");
  // Carries one letter from the child: a failed setup step, or the verdict y or n.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // _exit runs no destructors or exit handlers, so the child's copies of dir and of the test
    // framework's state clean up nothing that belongs to the parent.
    auto say = [&](char c) {
      (void)!::write(pipefd[1], &c, 1);
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) say('u');
    // Where mounts are shared, the bind mount below would spread to the parent's namespace without
    // this step.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say('p');
    if (::mount("/", target.c_str(), nullptr, MS_BIND, nullptr) != 0) say('m');
    // A mount point is no symbolic link, so the resolved path keeps its own name, and just the
    // device and inode comparison can tell it is "/".
    base::Result<Guard> g = New({target.string()}, {});
    base::Result<void> w = CheckWide({target.string()}, {});
    say(!g && base::Is(g.error(), ErrTooWide) && !w && base::Is(w.error(), ErrTooWide) ? 'y' : 'n');
  }
  ::close(pipefd[1]);
  char c = 0;
  // The parent's write end is closed by now, so a child that died without writing gives 0 here
  // instead of a hang.
  ssize_t n = ::read(pipefd[0], &c, 1);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(n, 1);
  // Missing privilege skips the test; a child that set up the mount and got a wrong answer sends n
  // and fails it.
  if (c == 'u' || c == 'p' || c == 'm') {
    GTEST_SKIP() << "no private mount namespace here (step " << c
                 << "): the bind mount needs root with CAP_SYS_ADMIN";
  }
  EXPECT_EQ(c, 'y');
}

}  // namespace
}  // namespace sonavel::lanserver::paths
