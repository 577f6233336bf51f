#include "pluginsupervisor/hostproc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginsupervisor/test_support.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::pluginsupervisor {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The environment of a child that is still running. A start returns once
// the child has begun its exec, and the kernel lays out the new program's
// environment a moment later: until then the file reads empty.
std::vector<std::string> Environ(pid_t pid) {
  std::string all;
  for (int i = 0; i < 3000 && all.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Points TMPDIR at a folder of the test's while it lives: other tests start
// hosts in the shared one.
class TempFolderIs {
 public:
  explicit TempFolderIs(const fs::path& dir) {
    const char* was = std::getenv("TMPDIR");
    if (was) saved_ = was;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempFolderIs() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TempFolderIs(const TempFolderIs&) = delete;
  TempFolderIs& operator=(const TempFolderIs&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(HostProcTest, AHostGetsOneVariableAPrivateFolderAndItsOwnGroup) {
  base::TaskGroup tasks;
  auto host = OSProc::Spawn(testsupport::HostPath(), {}, kDedicatedMemLimit, tasks);
  ASSERT_THAT(host, IsOk());
  pid_t pid = (*host)->Pid();
  EXPECT_THAT(Environ(pid), ElementsAre("PLUGIN_HOST_MEMLIMIT=160MiB"));
  EXPECT_EQ(::getpgid(pid), pid);

  const std::string dir = (*host)->Dir();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(), dir);
  EXPECT_THAT(fs::path(dir).filename().string(),
              HasSubstr("sonavel-plugin-" + std::to_string(::getpid()) + "-"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(dir));

  // The end of input between frames ends the host with status 0; then the
  // folder is gone.
  (*host)->CloseIn();
  (*host)->Exited().Wait();
  ASSERT_TRUE((*host)->Status().has_value());
  EXPECT_TRUE((*host)->Status()->Success()) << (*host)->Status()->Text();
  EXPECT_FALSE(fs::exists(dir));
  // A kill after the collection reaches nobody.
  (*host)->Kill();
  EXPECT_THAT(tasks.Wait(), IsOk());
}

TEST(HostProcTest, AHostDiesWithTheThreadThatStartedIt) {
  base::TaskGroup tasks;
  std::shared_ptr<OSProc> host;
  std::thread starter([&] {
    auto h = OSProc::Spawn(testsupport::HostPath(), {}, kSharedMemLimit, tasks);
    ASSERT_THAT(h, IsOk());
    host = *h;
  });
  starter.join();
  ASSERT_TRUE(host);
  host->Exited().Wait();
  ASSERT_TRUE(host->Status().has_value());
  EXPECT_EQ(host->Status()->signal, SIGKILL);
  EXPECT_THAT(tasks.Wait(), IsOk());
}

TEST(HostProcTest, AStartThatFailsLeavesNoFolder) {
  base::TaskGroup tasks;
  testing::TempDir dir;
  const fs::path tmp = dir.Path() / "tmp";
  fs::create_directory(tmp);
  auto host = [&] {
    TempFolderIs in(tmp);
    return OSProc::Spawn((dir.Path() / "missing").string(), {}, kDedicatedMemLimit, tasks);
  }();
  EXPECT_FALSE(host.has_value());
  EXPECT_TRUE(fs::is_empty(tmp));
}

// A program that ends by exit() with a host still running (as Xlib ends it
// when its display goes) leaves no working folder behind.
TEST(HostProcTest, AnExitWithAHostRunningLeavesNoFolder) {
  // Forked without a new exec, so that the child starts its host in this
  // test's folder (a test run again from its start would make its own).
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  const fs::path tmp = dir.Path() / "tmp";
  fs::create_directory(tmp);
  {
    TempFolderIs in(tmp);
    EXPECT_EXIT(
        {
          base::TaskGroup tasks;
          auto host = OSProc::Spawn(testsupport::HostPath(), {}, kDedicatedMemLimit, tasks);
          if (!host || !fs::exists((*host)->Dir())) std::_Exit(2);
          std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::IsEmpty());
}

// Folders of hosts whose program was killed outright go; those of a live
// program, of another name or that are not folders stay.
TEST(HostProcTest, StaleHostFoldersAreSweptAndLiveOnesKept) {
  testing::TempDir dir;
  // A process id that surely ended: a child this test started and reaped.
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int st = 0;
  ASSERT_EQ(::waitpid(gone, &st, 0), gone);
  const std::string dead = "sonavel-plugin-" + std::to_string(gone) + "-aB3dE9";
  const std::string live = "sonavel-plugin-" + std::to_string(::getpid()) + "-Qw12Er";
  const std::string parent = "sonavel-plugin-" + std::to_string(::getppid()) + "-zzzzzz";
  const std::string old = "sonavel-plugin-Qw12Er";  // another program's form
  const std::string file = "sonavel-plugin-" + std::to_string(gone) + "-filexx";
  for (const auto& d : {dead, live, parent, old}) fs::create_directory(dir.Path() / d);
  std::ofstream(dir.Path() / dead / "left.sock") << "x";
  std::ofstream(dir.Path() / file) << "x";

  SweepStaleFolders(dir.Path());

  EXPECT_FALSE(fs::exists(dir.Path() / dead));
  for (const auto& d : {live, parent, old, file}) EXPECT_TRUE(fs::exists(dir.Path() / d)) << d;
}

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = (dir_.Path() / "host").string();
    fs::copy_file(testsupport::HostPath(), helper_);
  }
  testing::TempDir dir_;
  std::string helper_;
};

TEST_F(PinTest, AnUnchangedHelperPassesAndAnUnpinnedPathIsNotChecked) {
  ASSERT_THAT(pinWith(helper_), IsOk());
  EXPECT_THAT(checkWith(helper_), IsOk());
  EXPECT_THAT(checkWith((dir_.Path() / "never-pinned").string()), IsOk());
}

TEST_F(PinTest, ATouchedHelperIsRefused) {
  ASSERT_THAT(pinWith(helper_), IsOk());
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, helper_.c_str(), times, 0), 0);
  EXPECT_THAT(checkWith(helper_), ErrorIs(ErrHelperChanged));
}

TEST_F(PinTest, AHelperRenamedOverIsRefused) {
  ASSERT_THAT(pinWith(helper_), IsOk());
  std::string other = (dir_.Path() / "other").string();
  fs::copy_file(testsupport::HostPath(), other);
  // Same contents, same size: only the identity differs.
  struct stat a {
  }, b{};
  ::stat(helper_.c_str(), &a);
  ::stat(other.c_str(), &b);
  struct timespec times[2] = {{0, UTIME_OMIT}, a.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, helper_);
  auto r = checkWith(helper_);
  EXPECT_THAT(r, ErrorIs(ErrHelperChanged));
  EXPECT_EQ(r.error().Text(), "pluginsupervisor: the helper file changed since the app started");
}

TEST_F(PinTest, AFolderCannotBePinnedAndEveryStartIsRefused) {
  auto pin = pinWith(dir_.Path().string());
  ASSERT_FALSE(pin.has_value());
  EXPECT_EQ(pin.error().Text(), "pluginsupervisor: cannot pin the helper: not a file");
  auto r = checkWith(dir_.Path().string());
  EXPECT_THAT(r, ErrorIs(ErrHelperChanged));
  EXPECT_EQ(r.error().Text(),
            "pluginsupervisor: the helper file changed since the app started (the pin failed at "
            "start)");
}

}  // namespace
}  // namespace sonavel::pluginsupervisor
