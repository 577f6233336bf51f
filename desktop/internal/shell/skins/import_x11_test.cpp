// Importing a UI package with the framework's real question box on a private
// X server, answered by the keys of xdotool, and its file dialog through a
// stand-in zenity that answers with the package's path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "base/crypto/hash.h"
#include "desktop/resources/resources.h"
#include "framework/app/application.h"
#include "framework/dialogs/dialogs.h"
#include "framework/testkit/xvfb.h"
#include "shell/answered_dialogs_test.h"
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

// The minimal package unchanged; the test expects its id and version, example.skin and 1.2.0, in
// the question and the file name.
std::string skinPackage() {
  skin::skintest::Files f = skin::skintest::MinimalPackage();
  return skin::skintest::Zip(f);
}

// Runs two imports of the same file, first cancelled and then confirmed, so the final checks can
// tell that only the second left traces.
TEST(SkinImportX11Test, InstallAndCancelAnsweredByKeys) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
  auto xs = framework::testkit::SharedXvfb();
  if (!xs) GTEST_SKIP() << xs.error().Text();
  testing::TempDir dir;
  const std::string pkg = skinPackage();
  const std::string path = dir.Write("in/demo.sonavel-ui", pkg).string();
  // Prints the chosen path on a line of its own, whatever the arguments. The path stands in single
  // quotes in the script, so spaces in it do no harm.
  auto zenity = dir.Write("zenity", "#!/bin/sh\nprintf '%s\\n' '" + path + "'\n");
  // The script is started as a program, so it needs the execute permission.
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
  // The display callback accepts any plan and draws nothing; the result is read from the activator
  // and the store instead.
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
  // Tasks and posted functions run in place, so each import stays on the thread that calls it and
  // is complete when `ImportPackage` returns.
  SkinImport imp({.Dialogs = &answered,
                  .Activator = act->get(),
                  .Storage = &packages,
                  .Locale = [] { return std::string("en"); },
                  .StartTask = [](std::string, std::function<void()> fn) { fn(); },
                  .Post = [](std::function<void()> fn) { fn(); },
                  .Changed = [&] { ++changed; }});

  // `Run` occupies the main thread, and the dialogs refuse the UI thread, so the imports need a
  // thread of their own. The key is set before each import, and `Quit` comes last because it ends
  // `Run`.
  std::thread flows([&] {
    answered.key = "Escape";
    imp.ImportPackage();  // cancelled: nothing stored
    answered.key = "Return";
    imp.ImportPackage();  // installed
    application.Quit();
  });
  application.Run();
  // Joined before the checks, since the thread writes `changed`, the store and the recorded boxes.
  flows.join();

  // One question for each import; a warning would have made the count higher.
  ASSERT_EQ(answered.shown.size(), 2u);
  EXPECT_EQ(answered.shown[1].message, "Install UI package?");
  EXPECT_THAT(answered.shown[1].detail, ::testing::StartsWith("example.skin\nVersion 1.2.0\n"));
  const std::string hash = base::crypto::Sha256Hex(pkg);
  const auto stored = dir / ("Sonavel/packages/example.skin-" + hash + ".sonavel-ui");
  ASSERT_TRUE(std::filesystem::exists(stored));
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  // The stored package may be read and written by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(store.saved.size(), 1u) << "the cancelled import saved nothing";
  EXPECT_EQ(store.saved[0].ContentHash, hash);
  EXPECT_EQ((*act)->ActiveState().PackageID, "example.skin");
  EXPECT_EQ(changed, 1);
}

}  // namespace
}  // namespace sonavel::shell
