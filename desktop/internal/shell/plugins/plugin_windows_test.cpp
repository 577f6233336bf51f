// The plugin manager's windows with the real manager over a real library
// partition and plugin folder: an import opens the consent window, its
// buttons commit or cancel the review, the plugins page lists the plugin
// and turns it off, and closing the consent window cancels the review.
#include "shell/plugins/plugin_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

namespace testkit = framework::testkit;
namespace dialogs = framework::dialogs;
using ::sonavel::testing::IsOk;
using testutil::Env;
using testutil::PackageBuilder;

// Stands in for the file dialogs: a test puts paths in `picked`, and OpenFiles returns them at
// once as the user's choice.
struct pickedFile : dialogs::Dialogs {
  std::vector<std::string> picked;
  base::Result<int> Message(const dialogs::MessageBox&) override { return 0; }
  base::Result<std::vector<std::string>> OpenFiles(const dialogs::OpenOptions&) override {
    return picked;
  }
  base::Result<std::string> SaveFile(const dialogs::SaveOptions&) override { return ""; }
};

class PluginWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(testkit::PinFonts(), IsOk());
    auto x = testkit::SharedXvfb();
    if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
    setenv("NO_AT_BRIDGE", "1", 1);
    auto a = framework::app::Application::Create({.scale = 1, .persistPlacements = false});
    ASSERT_THAT(a, IsOk());
    app_ = std::move(*a);
    // Tasks and their results run in place: the test is the UI thread.
    pw_ = std::make_unique<PluginWindows>(
        *app_,
        PluginCommandPorts{.Manager = e_.pm.get(),
                           .Dialogs = &dlg_,
                           .StartTask = [](std::string, std::function<void()> fn) { fn(); },
                           .Post = [](std::function<void()> fn) { fn(); },
                           .Locale = [] { return std::string("en"); }},
        nullptr);
  }
  // Members are destroyed in reverse order, so pw_ goes before the application, dialogs and
  // manager it points to. Keep it declared after them.
  Env e_;
  pickedFile dlg_;
  std::unique_ptr<framework::app::Application> app_;
  std::unique_ptr<PluginWindows> pw_;
  testkit::Harness h_{{.size = {520, 600}}};
};

TEST_F(PluginWindowsTest, ImportAllowAndTheRow) {
  dlg_.picked = {e_.dir.Write("in/hello.sonavel-plugin", PackageBuilder().Build().Archive)};
  // Tasks and posts run inside the call, so the consent window is already open when this returns
  // and no waiting is needed.
  pw_->Commands().ImportPlugin();
  ASSERT_NE(pw_->ConsentWindow(), nullptr);
  EXPECT_TRUE(pw_->ConsentWindow()->IsVisible());
  const framework::Size size = pw_->ConsentWindow()->GetSize();
  EXPECT_EQ(size, (framework::Size{520, 600}));
  // The harness draws the same view object outside the native window. Its clicks go through the
  // same commands, so they change the real manager and the real window's visibility.
  h_.Build([&](framework::ui::Ctx& c) { pw_->ConsentView().View(c); });
  EXPECT_EQ(h_.ByText("Install plugin from an unverified publisher").size(), 1u);
  h_.Click("allow");
  // Draws again after the click, so that the text looked up below comes from the new phase.
  h_.Frame();
  EXPECT_EQ(e_.pm->State().Phase, kPhaseDone);
  EXPECT_FALSE(
      h_.ByText("The plugin is added. You can turn it off or remove it in Plugins.").empty());
  // Closing the finished review resets the phase and hides the window, but its pointer stays set,
  // which is why visibility can still be asked.
  h_.Click("close");
  EXPECT_EQ(e_.pm->State().Phase, kPhaseNone);
  EXPECT_FALSE(pw_->ConsentWindow()->IsVisible());

  // A separate harness for the page, which reads its rows from the manager that the import has
  // just changed.
  testkit::Harness page({.size = {640, 900}});
  auto view = [&](framework::ui::Ctx& c) {
    c.Root().Children(
        [&] { pw_->Page().Body(c, ui::stringsFor("en"), 1, ui::BasePalette(false)); });
  };
  page.Build(view);
  PluginRows rows = e_.pm->Rows();
  ASSERT_EQ(rows.Rows.size(), 1u);
  // The page's element keys are built from the package ID, so the badge and toggle of this one row
  // are found by it.
  const std::string id = rows.Rows[0].Ref.PackageID;
  EXPECT_EQ(page.Find("badge:" + id).Text(), "On");
  page.Click("toggle:" + id);
  page.Frame();
  EXPECT_EQ(page.Find("badge:" + id).Text(), "Off");
  // A plugin turned off still counts for its publisher: the badge went from On to Off, yet the
  // count is 1.
  EXPECT_EQ(page.Find("count:" + rows.Publishers[0].KeyID).Text(), "Plugins: 1");
}

TEST_F(PluginWindowsTest, ClosingTheConsentWindowCancelsAndHides) {
  dlg_.picked = {e_.dir.Write("in/hello.sonavel-plugin", PackageBuilder().Build().Archive)};
  pw_->Commands().ImportPlugin();
  framework::app::Window* w = pw_->ConsentWindow();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->onCloseRequest);
  // Calls the handler directly, as a close from the window manager would. No Quitting callback was
  // given, so quitting() is false; ConsentClosing then returns true and the handler gives false,
  // which refuses the close.
  EXPECT_FALSE(w->onCloseRequest()) << "hidden, not destroyed";
  EXPECT_EQ(e_.pm->State().Phase, kPhaseNone);
  EXPECT_FALSE(w->IsVisible());
  pw_->Commands().ImportPlugin();
  // The refused close never ran onClose, so the pointer was kept and the second import shows the
  // same window instead of creating another.
  EXPECT_EQ(pw_->ConsentWindow(), w) << "made once per run";
}

}  // namespace
}  // namespace sonavel::shell
