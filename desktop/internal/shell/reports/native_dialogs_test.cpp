// The crash offer's box as the framework draws it (goldens in English and
// Russian), its answers, and saving a report through the real zenity on a
// private X server, answered by xdotool.
#include "shell/reports/native_dialogs.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/xwindows.h"

namespace sonavel::shell {
namespace {

namespace dialogs = framework::dialogs;
namespace testkit = framework::testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;

// Draws the box with two buttons, as the second argument of crashDialogSpec() is false. The image
// is compared per language because the text differs in length and script.
TEST(CrashOfferBox, LooksAsDrawnInEnglishAndRussian) {
  struct Case {
    const char* locale;
    const char* golden;
  };
  for (const Case& c : {Case{"en_US.UTF-8", "testdata/crash-offer-en.png"},
                        Case{"ru_RU.UTF-8", "testdata/crash-offer-ru.png"}}) {
    dialogs::MessageBox box = crashMessageBox(crashDialogSpec(c.locale, false));
    EXPECT_EQ(box.type, dialogs::MessageType::kWarning);
    // The harness gets the size the framework works out for this box, so the picture shows the
    // window as it would open.
    testkit::Harness h({.size = dialogs::MessageWindowSize(box)});
    ASSERT_TRUE(h.Ready()) << h.Error().Text();
    dialogs::MessageState st;
    h.Build([&](framework::ui::Ctx& ctx) { dialogs::MessageView(ctx, box, st); });
    // Checks the labels apart from the picture, so a wrong text is reported as text and not just
    // as an image mismatch.
    EXPECT_EQ(h.Find("msgbox-button:0").Label(), box.buttons[0]);
    EXPECT_EQ(h.Find("msgbox-checkbox").Label(), box.checkbox);
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), c.golden)) << c.locale;
  }
}

// Dialogs whose Ask answers as scripted.
class ScriptedDialogs final : public dialogs::Dialogs {
 public:
  base::Result<dialogs::MessageAnswer> answer = dialogs::MessageAnswer{};
  // The last box passed to Ask(), so a test can see what nativeCrashDialog() built from the spec.
  dialogs::MessageBox seen;
  // This and the two file dialogs below return fixed values just to complete the interface; the
  // tests here use Ask().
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
  // Two buttons: index 0 is "Show Report…" and index 1 is "Don't Send".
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
  // Index 7 is outside the two buttons. The call reports an error and drops the tick, so a bad
  // answer can't switch the offer off.
  d.answer = dialogs::MessageAnswer{7, true};
  auto [odd, oddErr] = nativeCrashDialog(d, spec);
  EXPECT_TRUE(oddErr);
  EXPECT_FALSE(odd.DontAskAgain);
  // The framework quitting under an open box counts as "Don't Send", with the error passed on.
  d.answer = std::unexpected(base::Error(dialogs::ErrQuit));
  auto [gone, goneErr] = nativeCrashDialog(d, spec);
  EXPECT_TRUE(goneErr);
  EXPECT_EQ(gone.Button, CrashButton::kDontSend);
}

TEST(ReportDisplays, BuiltInOutputs) {
  for (const char* in : {"eDP-1", "eDP1", "LVDS-1", "DSI-1"}) EXPECT_TRUE(builtInOutput(in)) << in;
  // "DP-1" is the tail of "eDP-1", so this shows that the start of the name counts. "edp-1" shows
  // that case counts, and the empty name matches no prefix.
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
  // The placement file goes into the temporary folder, so the test neither reads nor changes a
  // user's saved window positions.
  auto app = framework::app::Application::Create(
      {.placementFile = (dir.Path() / "windows.json").string()});
  ASSERT_THAT(app, IsOk());
  std::vector<framework::app::DisplayInfo> ds = (*app)->Displays();
  // Must hold before the first element is read.
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].output, "screen");

  CrashReportsConfig cfg;
  cfg.App = {"1.4.2", "stable", "abc"};
  cfg.System = {.OS = "linux", .CPUCount = 2};
  CrashReports flow(cfg);
  // A plain pointer is enough for the lambda below: the flow is declared after the application and
  // so is destroyed before it.
  framework::app::Application* a = app->get();
  flow.BindEnvironment([a] { return reportDisplays(a->Displays()); }, nullptr);
  // The display callback has to be bound before Open(), because the report text is checked right
  // after it.
  ASSERT_THAT(flow.Open(""), IsOk());
  const std::string report = flow.Preview().Report;
  // The doubled braces are fmt's escape for a single one. The text stops after "scale", so the
  // scale's value is left unchecked.
  EXPECT_THAT(report,
              HasSubstr(fmt::format(R"({{"width": {}, "height": {}, "scale": )",
                                    testkit::kSharedScreen.width, testkit::kSharedScreen.height)));
  EXPECT_THAT(report, HasSubstr(R"("primary": true, "internal": false})"));
}

// The offer in the framework's own window: xdotool ticks "Don't ask again"
// and takes "Show Report…".
TEST(CrashOfferWindow, TickTheBoxAndShowTheReport) {
  auto x = testkit::SharedXvfb();
  if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
  if (::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  sonavel::testing::TempDir dir;
  auto app = framework::app::Application::Create(
      {.placementFile = (dir.Path() / "windows.json").string()});
  ASSERT_THAT(app, IsOk());
  framework::app::Application& application = **app;
  // The real dialogs, drawn by the application in its own window, instead of the scripted ones
  // above.
  auto real = dialogs::NewDesktopDialogs({.app = &application});

  // One pending crash of an earlier session.
  const fs::path logs = dir.Path() / "logs";
  // The flow below has no session of its own set, so this record counts as one from an earlier
  // run.
  const std::string crashed = "00000000000000000000000000000abc";
  ASSERT_THAT(diag::Crashes(logs).Write({.Type = "panic",
                                         .SID = crashed,
                                         .At = std::chrono::system_clock::now(),
                                         .TaskName = "demo.worker",
                                         .Message = "boom",
                                         .Signature = "0123456789abcdef",
                                         .State = "new"}),
              IsOk());
  // Atomic because the flow changes it on the task thread while the test's own thread is running
  // the application.
  std::atomic<bool> offerOn = true;
  std::atomic<int> previews = 0;
  std::vector<std::string> events;
  std::mutex eventsMu;
  CrashReportsConfig cfg;
  cfg.Crashes = [logs] { return std::optional<diag::Crashes>(diag::Crashes(logs)); };
  cfg.App = {"1.4.2", "stable", "abc"};
  cfg.System = {.OS = "linux", .CPUCount = 2};
  cfg.OfferOn = [&] { return offerOn.load(); };
  cfg.SetOfferOn = [&](bool on) { offerOn = on; };
  // The same wiring as in the application: the call blocks the task thread until the box is
  // answered.
  cfg.Dialog = [&](const CrashDialogSpec& spec) { return nativeCrashDialog(*real, spec); };
  cfg.OpenPreview = [&] { ++previews; };
  cfg.Emit = [&](diag::Event e) {
    std::scoped_lock l(eventsMu);
    auto a = e.Attr("action");
    events.push_back(a ? std::get<std::string>(*a) : e.Ev);
  };
  cfg.Locale = "en_US.UTF-8";
  CrashReports flow(cfg);

  // OfferPending() waits for the user, so it can't run on the thread that runs the windows. Quit()
  // then makes Run() return on the main thread, so the test ends as soon as the offer is done.
  std::thread task([&] {
    flow.OfferPending();
    application.Quit();
  });
  // Where the check box lies in the window.
  dialogs::MessageBox box = crashMessageBox(crashDialogSpec("en_US.UTF-8", false));
  testkit::Harness h({.size = dialogs::MessageWindowSize(box)});
  ASSERT_TRUE(h.Ready());
  dialogs::MessageState st;
  h.Build([&](framework::ui::Ctx& c) { dialogs::MessageView(c, box, st); });
  const framework::Rect cb = h.Find("msgbox-checkbox").Bounds();

  // Plays the user while the main thread runs the application. The click must come before Enter,
  // as Enter closes the box.
  std::thread user([&] {
    // Waits for the box, clicks the check box, then Enter: on the check box
    // it takes the default button, "Show Report…".
    // The window found can be replaced by the box's real one while the
    // pointer moves onto it (the toolkit re-creates its window at the first
    // frame), so the search and click are repeated until one lands whole.
    bool clicked = false;
    // The limit is checked between tries, and one try may take up to 30 seconds, so the loop can
    // end up to 30 seconds after it.
    const auto giveUp = std::chrono::steady_clock::now() + 100s;
    while (!clicked && std::chrono::steady_clock::now() < giveUp) {
      // "%1" is the first window found, and the position is relative to that window: 8 units in
      // from the check box's left edge and halfway down.
      auto r = ::sonavel::testing::Xdo(
          (*x)->Display(),
          {"search", "--sync", "--onlyvisible", "--name", "^Sonavel$", "mousemove", "--window",
           "%1", std::to_string(int(cb.x + 8)), std::to_string(int(cb.y + cb.h / 2)), "click", "1"},
          30s);
      // A timeout or a non-zero exit code means that the search or the click failed, so the loop
      // tries again with a new search.
      clicked = r && r->exitCode == 0;
    }
    EXPECT_TRUE(clicked) << "the box did not appear";
    (void)::sonavel::testing::Xdo((*x)->Display(), {"key", "Return"}, 20s);
  });
  // Blocks until the task thread calls Quit(). Both threads are joined before the results are
  // read, so the checks see their final values.
  application.Run();
  task.join();
  user.join();

  EXPECT_FALSE(offerOn);
  EXPECT_EQ(previews, 1);
  // The report was really opened for the crash, beyond the call to OpenPreview.
  EXPECT_EQ(flow.Preview().Kind, "crash");
  auto recs = diag::Crashes(logs).Records();
  ASSERT_THAT(recs, IsOk());
  ASSERT_EQ(recs->size(), 1u);
  // Showing the report settles the record, so the next start won't offer it.
  EXPECT_EQ((*recs)[0].State, "declined");
  std::scoped_lock l(eventsMu);
  EXPECT_EQ(events, std::vector<std::string>{"shown"});
}

TEST(ReportSave, ThroughZenityOnAPrivateXServer) {
  if (::system("command -v zenity >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "zenity or xdotool is not installed";
  }
  // A server of its own instead of the shared one, so no other test's window can take the Enter
  // key.
  auto x = testkit::Xvfb::Start({.width = 1024, .height = 768});
  if (!x) GTEST_SKIP() << "Xvfb did not start: " << x.error().Text();
  sonavel::testing::TempDir dir;
  // zenity offers the suggested name in its working folder: this test's.
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back below, before the first
  // ASSERT after the save can leave the test.
  fs::current_path(dir.Path());
  ::setenv("DISPLAY", x->Display().c_str(), 1);
  // No application is passed here, unlike in the window test above.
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

  // Started before SaveToFile(), which blocks this thread until the dialog is answered.
  std::thread user([&] {
    // Enter takes the suggested name once zenity's window is up (the only
    // window on this server, so it has the keyboard). xdotool waits for it.
    auto r = ::sonavel::testing::XdoSearch(x->Display(),
                                           {"--sync", "--onlyvisible", "--class", "zenity"}, 30s);
    EXPECT_TRUE(r && !r->empty()) << "zenity's window did not appear";
    (void)::sonavel::testing::Xdo(x->Display(), {"key", "Return"}, 20s);
  });
  base::Result<void> saved = flow.SaveToFile();
  user.join();
  fs::current_path(before);
  ASSERT_THAT(saved, IsOk());

  const std::string path = flow.Preview().SavedPath;
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), dir.Path());
  // The name ends with the first eight characters of the session ID: "0123456789abcdef…" gives
  // "-01234567.zip".
  EXPECT_THAT(fs::path(path).filename().string(), HasSubstr("-01234567.zip"));
  EXPECT_EQ(::system(("unzip -tq '" + path + "' >/dev/null").c_str()), 0);
  ASSERT_EQ(mails.size(), 1u);
  // The subject in English, since the locale is "en_US", with its spaces written as %20.
  EXPECT_THAT(mails[0], HasSubstr("Sonavel%20diagnostic%20report"));
}

}  // namespace
}  // namespace sonavel::shell
