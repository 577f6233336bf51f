// Importing a UI package with the framework's real question box on a private
// X server, answered by the keys of xdotool, and its file dialog through a
// stand-in zenity that answers with the package's path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <condition_variable>
#include <thread>

#include "base/crypto/hash.h"
#include "desktop/resources/resources.h"
#include "framework/app/application.h"
#include "framework/dialogs/dialogs.h"
#include "framework/testkit/xvfb.h"
#include "shell/skins/import.h"
#include "shell/skins/storage.h"
#include "skin/testsupport/skintest.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace dialogs = framework::dialogs;
using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;

// The real dialogs; a user answers every message box with `key` (Return:
// the default button, Escape: the cancel button) once it is drawn.
class AnsweredDialogs final : public dialogs::Dialogs {
 public:
  AnsweredDialogs(std::unique_ptr<dialogs::Dialogs> real, std::string display)
      : real_(std::move(real)), display_(std::move(display)) {}
  std::string key = "Return";
  std::vector<dialogs::MessageBox> shown;

  base::Result<int> Message(const dialogs::MessageBox& m) override {
    {
      std::scoped_lock lock(mu_);
      shown.push_back(m);
      answered_ = false;
    }
    std::thread user([this] { answer(); });
    auto r = real_->Message(m);
    {
      std::scoped_lock lock(mu_);
      answered_ = true;
      cv_.notify_all();
    }
    user.join();
    return r;
  }
  base::Result<std::vector<std::string>> OpenFiles(const dialogs::OpenOptions& o) override {
    return real_->OpenFiles(o);
  }
  base::Result<std::string> SaveFile(const dialogs::SaveOptions& o) override {
    return real_->SaveFile(o);
  }

 private:
  // Presses until the box answers, a minute at most.
  void answer() {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < giveUp) {
      (void)::sonavel::testing::RunProgram(
          {.argv = {"xdotool", "search", "--onlyvisible", "--name", "^Sonavel$", "mousemove",
                    "--window", "%1", "4", "4", "key", key},
           .env = {{"DISPLAY", display_}}},
          20s);
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, 200ms, [&] { return answered_; })) return;
    }
  }
  std::unique_ptr<dialogs::Dialogs> real_;
  std::string display_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;  // guarded by mu_
};

std::string skinPackage() {
  skin::skintest::Files f = skin::skintest::MinimalPackage();
  return skin::skintest::Zip(f);
}

TEST(SkinImportX11Test, InstallAndCancelAnsweredByKeys) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
  auto xs = framework::testkit::SharedXvfb();
  if (!xs) GTEST_SKIP() << xs.error().Text();
  testing::TempDir dir;
  const std::string pkg = skinPackage();
  const std::string path = dir.Write("in/demo.sonavel-ui", pkg).string();
  auto zenity = dir.Write("zenity", "#!/bin/sh\nprintf '%s\\n' '" + path + "'\n");
  std::filesystem::permissions(zenity, std::filesystem::perms::owner_all);

  auto core = skin::skintest::Core::New();
  const std::string defaultSkin = resources::SkinPackage("current").value();
  struct memStore : ActivationStore {
    std::vector<ActivationState> saved;
    base::Result<ActivationState> LoadActivation() override { return ActivationState{}; }
    base::Result<void> SaveActivation(const ActivationState& s) override {
      saved.push_back(s);
      return {};
    }
  } store;
  auto act = Activator::New(
      core->Registry(), [](skin::PlanPtr) { return base::Ok(); },
      skin::skintest::Options(core->Registry()).AppVersion, defaultSkin, &store);
  ASSERT_THAT(act, IsOk());
  FSPackageStorage packages(dir / "Sonavel/packages");

  auto a = framework::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(a, IsOk());
  framework::app::Application& application = **a;
  AnsweredDialogs answered(
      dialogs::NewDesktopDialogs({.app = &application, .zenity = zenity.string()}),
      (*xs)->Display());
  int changed = 0;
  SkinImport imp({.Dialogs = &answered,
                  .Activator = act->get(),
                  .Storage = &packages,
                  .Locale = [] { return std::string("en"); },
                  .StartTask = [](std::string, std::function<void()> fn) { fn(); },
                  .Post = [](std::function<void()> fn) { fn(); },
                  .Changed = [&] { ++changed; }});

  std::thread flows([&] {
    answered.key = "Escape";
    imp.ImportPackage();  // cancelled: nothing stored
    answered.key = "Return";
    imp.ImportPackage();  // installed
    application.Quit();
  });
  application.Run();
  flows.join();

  ASSERT_EQ(answered.shown.size(), 2u);
  EXPECT_EQ(answered.shown[1].message, "Install UI package?");
  EXPECT_THAT(answered.shown[1].detail, ::testing::StartsWith("example.skin\nVersion 1.2.0\n"));
  const std::string hash = base::crypto::Sha256Hex(pkg);
  const auto stored = dir / ("Sonavel/packages/example.skin-" + hash + ".sonavel-ui");
  ASSERT_TRUE(std::filesystem::exists(stored));
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(store.saved.size(), 1u) << "the cancelled import saved nothing";
  EXPECT_EQ(store.saved[0].ContentHash, hash);
  EXPECT_EQ((*act)->ActiveState().PackageID, "example.skin");
  EXPECT_EQ(changed, 1);
}

}  // namespace
}  // namespace sonavel::shell
