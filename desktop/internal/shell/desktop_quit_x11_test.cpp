// A Desktop whose event loop is left by an exception while a task of the
// shell waits in a message box, on a private X server: the box goes with
// the Desktop, the Desktop goes, and the quit guard is armed, so that the
// process ends as a forced quit even when the closes after it hang.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "framework/app/application.h"
#include "framework/dialogs/dialogs.h"
#include "framework/testkit/xvfb.h"
#include "shell/core/commands.h"
#include "shell/core/shell.h"
#include "shell/desktop.h"
#include "shell/fakes_test.h"
#include "shell/panel_commands.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace dialogs = framework::dialogs;
using namespace std::chrono_literals;

// Message boxes that stay open until the application quits, as the
// desktop's own do (no window answers them here), and say when one is open.
class heldBoxes final : public dialogs::Dialogs {
 public:
  explicit heldBoxes(Desktop*& desk) : desk_(desk) {}

  base::Result<int> Message(const dialogs::MessageBox&) override {
    framework::app::Application* a = desk_->application();
    if (a == nullptr) return base::Error::New("heldBoxes: no application");
    const uint64_t watch = a->AddQuitObserver([this] {
      std::scoped_lock lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
    {
      std::scoped_lock lock(mu_);
      opened_ = true;
      cv_.notify_all();
    }
    if (onOpen) onOpen();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_; });
    }
    a->RemoveQuitObserver(watch);
    return base::Error::New("heldBoxes: the application quit");
  }
  base::Result<std::vector<std::string>> OpenFiles(const dialogs::OpenOptions&) override {
    return base::Error::New("heldBoxes: no file dialogs");
  }
  base::Result<std::string> SaveFile(const dialogs::SaveOptions&) override {
    return base::Error::New("heldBoxes: no file dialogs");
  }

  bool opened() {
    std::scoped_lock lock(mu_);
    return opened_;
  }
  bool closed() {
    std::scoped_lock lock(mu_);
    return closed_;
  }

  // On the box's task, once it is open.
  std::function<void()> onOpen;

 private:
  Desktop*& desk_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// What the Desktop's thread saw, for the test's.
struct outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu: the Desktop is gone
  bool threw = false;  // guarded by mu: Run was left by the exception
};

TEST(DesktopQuitX11, ABoxOpenWhenTheLoopIsLeftByAnExceptionGoesAndTheGuardEndsTheProcess) {
  auto xs = framework::testkit::SharedXvfb();
  if (!xs) GTEST_SKIP() << "cannot start Xvfb: " << xs.error().Text();
  setenv("NO_AT_BRIDGE", "1", 1);
  ::sonavel::testing::TempDir runtime, home;
  // The Desktop registers the link handler with the desktop: in a home of
  // the test's own, never the user's.
  setenv("HOME", home.Path().c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    setenv(v, (home.Path() / v).c_str(), 1);
  }

  // The link handler's first desktop tool, standing in for the real one: it
  // leaves a helper of its own running, as the desktop's scripts do with
  // the programs that write the handler list.
  ::sonavel::testing::TempDir tools;
  const std::filesystem::path helperPid = tools.Path() / "helper.pid";
  {
    const std::filesystem::path tool = tools.Path() / "update-desktop-database";
    std::ofstream(tool) << "#!/bin/sh\nsleep 600 &\necho $! > '" << helperPid.string()
                        << ".new' && mv '" << helperPid.string() << ".new' '" << helperPid.string()
                        << "'\nwait\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    setenv("PATH", (tools.Path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  base::FakeClock clock;
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({testfakes::St("st_1", "One"), testfakes::St("st_2", "Two")}, player);
  auto facade = NewCommandFacade(*a, "legacy");
  ASSERT_TRUE(facade);
  auto sh = New(*a, {WithCommands(*facade)});
  sh->OnImport = [](const std::string&) {};
  PanelCommands panelCommands(*sh);

  Desktop* deskp = nullptr;
  auto boxes = std::make_shared<heldBoxes>(deskp);
  // The UI thread fails while the box is open, once the link handler's
  // tool has started (the box comes once the panel is up, as the tool does).
  boxes->onOpen = [&deskp, helperPid] {
    for (int i = 0; i < 6000 && !std::filesystem::exists(helperPid); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    deskp->application()->Post([] { throw std::runtime_error("a failure on the UI thread"); });
  };

  std::mutex seenMu;
  std::vector<std::string> diagEnds;  // guarded by seenMu
  std::vector<int> exits;             // guarded by seenMu
  DesktopOptions o;
  o.instanceOptions.dir = runtime.Path();
  o.appOptions.persistPlacements = false;
  o.appOptions.accessibility = false;
  o.panelCommands = &panelCommands;
  o.dialogs = boxes;
  o.clock = &clock;
  o.diagEnd = [&](std::string_view reason) {
    std::scoped_lock lock(seenMu);
    diagEnds.emplace_back(reason);
  };
  o.exit = [&](int status) {
    std::scoped_lock lock(seenMu);
    exits.push_back(status);
  };
  // The import question of a link is asked in a box on a task of the shell.
  sh->openLink("sonavel://import?url=https%3A%2F%2F198.51.100.7%2Flib.json");

  auto seen = std::make_shared<outcome>();
  std::thread ui([&, seen] {
    bool threw = false;
    try {
      Desktop desk(*sh, *a, std::move(o));
      deskp = &desk;
      (void)desk.Run();
    } catch (const std::runtime_error&) {
      threw = true;
    }
    std::scoped_lock lock(seen->mu);
    seen->ended = true;
    seen->threw = threw;
    seen->cv.notify_all();
  });
  bool ended = false;
  {
    std::unique_lock lock(seen->mu);
    // A safety net for a Desktop that never goes, not a timing.
    ended = seen->cv.wait_for(lock, 120s, [&] { return seen->ended; });
  }
  if (!ended) {
    ADD_FAILURE() << "the Desktop never went: its task still waits in the box (box "
                  << (boxes->opened() ? "open" : "never opened") << ")";
    std::fflush(nullptr);
    ::_exit(1);  // the UI thread stays blocked; nothing else can end it
  }
  ui.join();
  EXPECT_TRUE(seen->threw);
  EXPECT_TRUE(boxes->opened());
  EXPECT_TRUE(boxes->closed()) << "the box outlived the Desktop";

  // The guard armed as the Desktop went ends the process, as a forced quit.
  clock.Advance(1s * base::kCheckerSlowdown);
  std::scoped_lock lock(seenMu);
  EXPECT_THAT(exits, ::testing::ElementsAre(0));
  EXPECT_THAT(diagEnds, ::testing::ElementsAre("forced"));
  // What the desktop tool started went with the forced end: it would
  // write into the home the process gives up.
  pid_t helper = 0;
  if (std::ifstream in(helperPid); in) in >> helper;
  EXPECT_GT(helper, 0) << "the link handler's tool never ran";
  if (helper > 0) {
    // Killed, it is gone at once; the bound stays below the tools' own time
    // limit, which would end it as well.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
      std::string all;
      const size_t close = std::getline(stat, all) ? all.rfind(')') : std::string::npos;
      gone = all.empty() ||
             (close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z');
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    if (!gone) ::kill(helper, SIGKILL);
    EXPECT_TRUE(gone) << "the tool's helper " << helper << " outlived the forced end";
  }
  a->Quit();
}

}  // namespace
}  // namespace sonavel::shell
