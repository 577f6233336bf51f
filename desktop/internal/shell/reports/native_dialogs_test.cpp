// The crash offer's box as the framework draws it (goldens in English and
// Russian), its answers, and saving a report through the real zenity on a
// private X server, answered by xdotool.
#include "shell/reports/native_dialogs.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace dialogs = framework::dialogs;
namespace testkit = framework::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;

TEST(CrashOfferBox, LooksAsDrawnInEnglishAndRussian) {
  struct Case {
    const char* locale;
    const char* golden;
  };
  for (const Case& c : {Case{"en_US.UTF-8", "testdata/crash-offer-en.png"},
                        Case{"ru_RU.UTF-8", "testdata/crash-offer-ru.png"}}) {
    dialogs::MessageBox box = crashMessageBox(crashDialogSpec(c.locale, false));
    EXPECT_EQ(box.type, dialogs::MessageType::kWarning);
    testkit::Harness h({.size = dialogs::MessageWindowSize(box)});
    ASSERT_TRUE(h.Ready()) << h.Error().Text();
    dialogs::MessageState st;
    h.Build([&](framework::ui::Ctx& ctx) { dialogs::MessageView(ctx, box, st); });
    EXPECT_EQ(h.Find("msgbox-button:0").Label(), box.buttons[0]);
    EXPECT_EQ(h.Find("msgbox-checkbox").Label(), box.checkbox);
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), c.golden)) << c.locale;
  }
}

// Dialogs whose Ask answers as scripted.
class ScriptedDialogs final : public dialogs::Dialogs {
 public:
  base::Result<dialogs::MessageAnswer> answer = dialogs::MessageAnswer{};
  dialogs::MessageBox seen;
  base::Result<int> Message(const dialogs::MessageBox&) override { return 0; }
  base::Result<dialogs::MessageAnswer> Ask(const dialogs::MessageBox& m) override {
    seen = m;
    return answer;
  }
  base::Result<std::vector<std::string>> OpenFiles(const dialogs::OpenOptions&) override {
    return std::vector<std::string>{};
  }
  base::Result<std::string> SaveFile(const dialogs::SaveOptions&) override { return ""; }
};

TEST(CrashOfferBox, AnswersOfTheNativeBox) {
  ScriptedDialogs d;
  CrashDialogSpec spec = crashDialogSpec("en", false);
  d.answer = dialogs::MessageAnswer{0, true};
  auto [show, showErr] = nativeCrashDialog(d, spec);
  EXPECT_FALSE(showErr);
  EXPECT_EQ(show.Button, CrashButton::kShowReport);
  EXPECT_TRUE(show.DontAskAgain);
  EXPECT_EQ(d.seen.checkbox, "Don't ask again");
  EXPECT_EQ(d.seen.cancelIndex, 1);

  d.answer = dialogs::MessageAnswer{1, false};  // Escape: the cancel button
  EXPECT_EQ(nativeCrashDialog(d, spec).first.Button, CrashButton::kDontSend);
  d.answer = dialogs::MessageAnswer{7, true};
  auto [odd, oddErr] = nativeCrashDialog(d, spec);
  EXPECT_TRUE(oddErr);
  EXPECT_FALSE(odd.DontAskAgain);
  d.answer = std::unexpected(base::Error(dialogs::ErrQuit));
  auto [gone, goneErr] = nativeCrashDialog(d, spec);
  EXPECT_TRUE(goneErr);
  EXPECT_EQ(gone.Button, CrashButton::kDontSend);
}

TEST(ReportDisplays, BuiltInOutputs) {
  for (const char* in : {"eDP-1", "eDP1", "LVDS-1", "DSI-1"}) EXPECT_TRUE(builtInOutput(in)) << in;
  for (const char* out : {"HDMI-1", "DP-1", "screen", "", "edp-1", "VGA-1"}) {
    EXPECT_FALSE(builtInOutput(out)) << out;
  }
}

TEST(ReportDisplays, XvfbsScreenIsPrimaryAndNotBuiltIn) {
  auto x = testkit::SharedXvfb();
  if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
  ::unsetenv("SONAVEL_SCALE");
  ::unsetenv("GDK_SCALE");
  sonavel::testing::TempDir dir;
  auto app = framework::app::Application::Create(
      {.placementFile = (dir.Path() / "windows.json").string()});
  ASSERT_THAT(app, IsOk());
  std::vector<framework::app::DisplayInfo> ds = (*app)->Displays();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].output, "screen");

  CrashReportsConfig cfg;
  cfg.App = {"1.4.2", "stable", "abc"};
  cfg.System = {.OS = "linux", .CPUCount = 2};
  CrashReports flow(cfg);
  framework::app::Application* a = app->get();
  flow.BindEnvironment([a] { return reportDisplays(a->Displays()); }, nullptr);
  ASSERT_THAT(flow.Open(""), IsOk());
  const std::string report = flow.Preview().Report;
  EXPECT_THAT(report, HasSubstr(R"({"width": 800, "height": 600, "scale": )"));
  EXPECT_THAT(report, HasSubstr(R"("primary": true, "internal": false})"));
}

TEST(ReportSave, ThroughZenityOnAPrivateXServer) {
  if (::system("command -v zenity >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "zenity or xdotool is not installed";
  }
  auto x = testkit::Xvfb::Start({.width = 1024, .height = 768});
  if (!x) GTEST_SKIP() << "Xvfb did not start: " << x.error().Text();
  sonavel::testing::TempDir dir;
  // zenity offers the suggested name in its working folder: this test's.
  const fs::path before = fs::current_path();
  fs::current_path(dir.Path());
  ::setenv("DISPLAY", x->Display().c_str(), 1);
  auto real = dialogs::NewDesktopDialogs({});

  const std::string sid = "0123456789abcdef0123456789abcdef";
  std::vector<std::string> mails;
  CrashReportsConfig cfg;
  cfg.App = {"1.4.2", "stable", "abc"};
  cfg.System = {.OS = "linux", .CPUCount = 2};
  cfg.SID = sid;
  cfg.SaveDialog = [&](std::string_view name) { return nativeSaveDialog(*real, name); };
  cfg.OpenURL = [&](std::string_view u) { mails.emplace_back(u); };
  cfg.Locale = "en_US";
  CrashReports flow(cfg);
  ASSERT_THAT(flow.Open(""), IsOk());

  std::thread user([&] {
    // Enter takes the suggested name once zenity's window is up (the only
    // window on this server, so it has the keyboard). xdotool waits for it.
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"xdotool", "search", "--sync", "--onlyvisible", "--class", "zenity"},
         .env = {{"DISPLAY", x->Display()}}},
        30s);
    EXPECT_TRUE(r && r->exitCode == 0) << "zenity's window did not appear";
    (void)::sonavel::testing::RunProgram(
        {.argv = {"xdotool", "key", "Return"}, .env = {{"DISPLAY", x->Display()}}}, 20s);
  });
  base::Result<void> saved = flow.SaveToFile();
  user.join();
  fs::current_path(before);
  ASSERT_THAT(saved, IsOk());

  const std::string path = flow.Preview().SavedPath;
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), dir.Path());
  EXPECT_THAT(fs::path(path).filename().string(), HasSubstr("-01234567.zip"));
  EXPECT_EQ(::system(("unzip -tq '" + path + "' >/dev/null").c_str()), 0);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0], HasSubstr("Sonavel%20diagnostic%20report"));
}

}  // namespace
}  // namespace sonavel::shell
