/*
 * Checks message boxes and file dialogs at three levels. The box's view is built in a test
 * harness, fed with input, and its MessageState read back. File dialogs run against a shell script
 * in zenity's place and a portal served on a private bus. Real windows open on a private X server
 * and are driven with xdotool. In the tests that answer or quit a real box, the test's own thread
 * is the UI thread and sits in Run, so one thread asks the box and another clicks or quits; Run
 * returns once one of them calls Quit.
 */
#include "framework/dialogs/dialogs.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app/application.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/xwindows.h"

namespace sonavel::framework::dialogs {
namespace {

namespace dbus = base::dbus;
using dbus::Value;
using ::sonavel::testing::DbusSession;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::TempDir;
using ::testing::ElementsAre;
using Kind = ui::InputEvent::Kind;
using namespace std::chrono_literals;

// The default (1) and the cancel answer (0) differ, so the result tells Enter from Escape.
const MessageBox kQuestion{.type = MessageType::kQuestion,
                           .message = "Import a library from this address?",
                           .detail = "https://example.org/lib.json",
                           .buttons = {"Cancel", "Import"},
                           .defaultIndex = 1,
                           .cancelIndex = 0};

// Builds the box, feeds it `events` and builds again; the state after.
MessageState Drive(testkit::Harness& h, const MessageBox& m, std::vector<ui::InputEvent> events) {
  MessageState st;
  auto view = [&](ui::Ctx& c) { MessageView(c, m, st); };
  // The first build lays the box out, so that pointer events have buttons to hit; the second
  // handles all the events in one frame. Each call starts from a fresh MessageState, so cases do
  // not affect each other's answers.
  h.Build(view);
  for (auto& e : events) h.Inject(e);
  h.Build(view);
  return st;
}

ui::InputEvent KeyDown(int32_t key, uint32_t mods = 0) {
  return {.kind = Kind::KeyDown, .key = key, .mods = mods};
}

TEST(MessageView, ButtonsInTheGivenOrderAndTheirAnswers) {
  testkit::Harness h({.size = MessageWindowSize(kQuestion)});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  Drive(h, kQuestion, {});
  EXPECT_EQ(h.Find("msgbox-button:0").Label(), "Cancel");
  EXPECT_EQ(h.Find("msgbox-button:1").Label(), "Import");
  EXPECT_EQ(h.Find("msgbox-detail").Text(), "https://example.org/lib.json");
  Rect cancel = h.Find("msgbox-button:0").Bounds();
  Rect import = h.Find("msgbox-button:1").Bounds();
  EXPECT_LT(cancel.x, import.x);

  struct Case {
    const char* name;
    std::vector<ui::InputEvent> events;
    std::optional<int> want;
  };
  Point inCancel{cancel.x + 4, cancel.y + 4}, inImport{import.x + 4, import.y + 4};
  // The two buttons form a ring, and the focus starts at the default, 1. Tab goes to (1 + 1) mod 2
  // = 0 and Shift+Tab to 1 - 1 = 0, so Enter answers 0 either way. A click counts only when the
  // left button goes down and up on the same button; otherwise `chosen` stays empty.
  const Case cases[] = {
      {"enter takes the default", {KeyDown(SDLK_RETURN)}, 1},
      {"escape cancels", {KeyDown(SDLK_ESCAPE)}, 0},
      {"tab moves on, wrapping", {KeyDown(SDLK_TAB), KeyDown(SDLK_RETURN)}, 0},
      {"shift tab moves back", {KeyDown(SDLK_TAB, ui::kModShift), KeyDown(SDLK_RETURN)}, 0},
      {"click",
       {{.kind = Kind::PointerDown, .pos = inCancel, .button = 1},
        {.kind = Kind::PointerUp, .pos = inCancel, .button = 1}},
       0},
      {"press on one, release on another",
       {{.kind = Kind::PointerDown, .pos = inCancel, .button = 1},
        {.kind = Kind::PointerUp, .pos = inImport, .button = 1}},
       std::nullopt},
      {"right button",
       {{.kind = Kind::PointerDown, .pos = inCancel, .button = 3},
        {.kind = Kind::PointerUp, .pos = inCancel, .button = 3}},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Drive(h, kQuestion, c.events).chosen, c.want) << c.name;

  MessageBox plain{.message = "Settings exported"};
  Drive(h, plain, {});
  EXPECT_EQ(h.Find("msgbox-button:0").Label(), "OK");
  EXPECT_FALSE(h.Find("msgbox-button:1").Exists());
}

// A screen reader reads the box as an alert named by its question, with the
// keyboard focus on the button that has it in the box, the default first.
TEST(MessageView, IsAnAlertWhoseFocusedButtonHoldsTheKeyboard) {
  MessageBox box = kQuestion;
  box.checkbox = "Don't ask again";
  testkit::Harness h({.size = MessageWindowSize(box)});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  const ui::Interaction& in = h.Store().Extension<ui::Interaction>();
  struct Case {
    const char* name;
    std::vector<ui::InputEvent> events;
    const char* focused;
  };
  // The check box is the third stop, index 2. From the default, 1, Tab goes to 2, Left to 0, and
  // Right twice by way of 2 to 0.
  const Case cases[] = {
      {"the default", {}, "msgbox-button:1"},
      {"tab wraps to the check box", {KeyDown(SDLK_TAB)}, "msgbox-checkbox"},
      {"left", {KeyDown(SDLK_LEFT)}, "msgbox-button:0"},
      {"right twice wraps", {KeyDown(SDLK_RIGHT), KeyDown(SDLK_RIGHT)}, "msgbox-button:0"},
      {"shift tab", {KeyDown(SDLK_TAB, ui::kModShift)}, "msgbox-button:0"},
  };
  for (const Case& c : cases) {
    Drive(h, box, c.events);
    EXPECT_EQ(in.FocusedKey(), c.focused) << c.name;
  }
  // The tree shows the box as the last case, Shift+Tab, left it, which is why Cancel has the focus
  // in the outline below. Another case at the end could change that.
  ui::AccessNode t = h.AccessTree();
  EXPECT_EQ(t.role, ui::Role::Alert);
  EXPECT_EQ(t.name, box.message);
  // The detail once, as the text inside; the badge's glyph not at all.
  EXPECT_EQ(t.description, "");
  const std::string outline = h.AccessOutline();
  size_t at = outline.find(box.detail);
  ASSERT_NE(at, std::string::npos) << outline;
  EXPECT_EQ(outline.find(box.detail, at + 1), std::string::npos) << outline;
  EXPECT_THAT(outline, ::testing::Not(::testing::HasSubstr("\"?\""))) << outline;
  EXPECT_THAT(h.AccessOutline(),
              ::testing::HasSubstr("push button \"Cancel\" [focusable, focused]"));

  // A screen reader's focus request moves the box's own focus: Enter then
  // answers with that button.
  MessageState st;
  auto view = [&](ui::Ctx& c) { MessageView(c, box, st); };
  // Three builds share one MessageState: the first draws, the second takes the focus request, the
  // third handles Enter. Without the request Enter would answer with the default, 1.
  h.Build(view);
  h.Store().Extension<ui::Interaction>().QueueAccess(
      {.kind = ui::AccessRequest::Kind::Focus, .key = "msgbox-button:0"});
  h.Build(view);
  h.Inject(KeyDown(SDLK_RETURN));
  h.Build(view);
  EXPECT_EQ(st.chosen, 0);
}

TEST(MessageView, CheckBoxTogglesWithSpaceAndClickAndIsAnnounced) {
  MessageBox box{.type = MessageType::kWarning,
                 .message = "Sonavel quit unexpectedly",
                 .buttons = {"Show Report…", "Don't Send"},
                 .defaultIndex = 0,
                 .cancelIndex = 1,
                 .checkbox = "Don't ask again"};
  testkit::Harness h({.size = MessageWindowSize(box)});
  ASSERT_TRUE(h.Ready()) << h.Error().Text();
  MessageState plain = Drive(h, box, {});
  EXPECT_FALSE(plain.checked);
  EXPECT_EQ(h.Find("msgbox-checkbox").Label(), "Don't ask again");
  EXPECT_THAT(h.AccessOutline(), ::testing::HasSubstr("Don't ask again"));
  Rect cb = h.Find("msgbox-checkbox").Bounds();
  Point in{cb.x + 4, cb.y + 4};

  struct Case {
    const char* name;
    std::vector<ui::InputEvent> events;
    bool checked;
    std::optional<int> chosen;
  };
  // The stops are button 0 (the default), button 1 and the check box, 2. Tab twice runs 0, 1, 2;
  // Shift+Tab goes from 0 straight back to 2, and Tab from there returns to 0. Space ticks without
  // answering, while Enter on the check box answers with the default button and leaves the tick as
  // it is.
  const Case cases[] = {
      {"tab twice reaches the box, space ticks it",
       {KeyDown(SDLK_TAB), KeyDown(SDLK_TAB), KeyDown(SDLK_SPACE)},
       true,
       std::nullopt},
      {"space twice unticks",
       {KeyDown(SDLK_TAB, ui::kModShift), KeyDown(SDLK_SPACE), KeyDown(SDLK_SPACE)},
       false,
       std::nullopt},
      {"ticked, then back to the default button",
       {KeyDown(SDLK_TAB, ui::kModShift), KeyDown(SDLK_SPACE), KeyDown(SDLK_TAB),
        KeyDown(SDLK_RETURN)},
       true,
       0},
      {"enter on the box takes the default",
       {KeyDown(SDLK_TAB, ui::kModShift), KeyDown(SDLK_RETURN)},
       false,
       0},
      {"click ticks",
       {{.kind = Kind::PointerDown, .pos = in, .button = 1},
        {.kind = Kind::PointerUp, .pos = in, .button = 1}},
       true,
       std::nullopt},
      {"escape keeps the box's state", {KeyDown(SDLK_ESCAPE)}, false, 1},
  };
  for (const Case& c : cases) {
    MessageState st = Drive(h, box, c.events);
    EXPECT_EQ(st.checked, c.checked) << c.name;
    EXPECT_EQ(st.chosen, c.chosen) << c.name;
  }
  // A screen reader's press (as the accessibility bridge queues it) ticks
  // the box, and one on a button answers with the box ticked.
  {
    // One MessageState serves both presses, unlike the cases above, so the tick from the first is
    // still there when the second answers.
    MessageState st;
    auto view = [&](ui::Ctx& c) { MessageView(c, box, st); };
    auto press = [&](const char* key) {
      h.Store().Extension<ui::Interaction>().QueueAccess(
          {.kind = ui::AccessRequest::Kind::Activate, .key = key});
      h.Build(view);
    };
    h.Build(view);
    press("msgbox-checkbox");
    EXPECT_TRUE(st.checked);
    EXPECT_FALSE(st.chosen);
    press("msgbox-button:1");
    EXPECT_EQ(st.chosen, 1);
    EXPECT_TRUE(st.checked);
  }
  // Without a label there is no box and Tab stays among the buttons.
  box.checkbox.clear();
  // The ring is down to two stops: Tab twice runs 0, 1, 0, and Enter answers 0.
  MessageState st = Drive(h, box, {KeyDown(SDLK_TAB), KeyDown(SDLK_TAB), KeyDown(SDLK_RETURN)});
  EXPECT_EQ(st.chosen, 0);
  EXPECT_FALSE(h.Find("msgbox-checkbox").Exists());
}

TEST(FileDialogHelpers, UrisAndZenityArguments) {
  // %20 becomes a space, and %C3%A4 the two UTF-8 bytes of one letter. An empty host and localhost
  // both mean this machine.
  EXPECT_EQ(PathFromFileURI("file:///home/u/My%20Music/a%C3%A4.json"), "/home/u/My Music/aä.json");
  EXPECT_EQ(PathFromFileURI("file://localhost/tmp/x"), "/tmp/x");
  // In turn: another scheme, another host, an escape cut short, a zero byte, which would end a C
  // path early, and an escape that is not hexadecimal.
  for (const char* bad :
       {"https://x/y", "file://host/x", "file:///a%2", "file:///a%00b", "file:///a%zz"}) {
    EXPECT_EQ(PathFromFileURI(bad), "") << bad;
  }
  // zenity splits a filter at the bar into name and patterns, so a bar inside the name is dropped,
  // leaving its two spaces. The line break as separator keeps paths with spaces whole.
  EXPECT_THAT(ZenityOpenArgs({.filters = {{"Sonavel | library", {"json"}}}, .multiple = true}),
              ElementsAre("--file-selection", "--multiple", "--separator=\n",
                          "--file-filter=Sonavel  library | *.json"));
  // The slash in the suggested name becomes an underscore; left in, it would point into a folder
  // "a" below /home/u.
  EXPECT_THAT(ZenitySaveArgs({.suggestedName = "a/b.json", .folder = "/home/u"}),
              ElementsAre("--file-selection", "--save", "--confirm-overwrite",
                          "--filename=/home/u/a_b.json"));
}

// A stand-in for zenity: prints its arguments to a file, then answers.
std::string FakeZenity(const TempDir& d, const std::string& answer, int status) {
  // `answer` becomes a printf format in single quotes: the caller writes a backslash and an n, and
  // the shell makes the line break. It must hold no single quote and no stray percent sign. Each
  // run replaces "args", one argument to a line.
  std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                       (d / "args").string() + "\"\nprintf '" + answer + "'\nexit " +
                       std::to_string(status) + "\n";
  auto p = d.Write("zenity", script);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p.string();
}

TEST(FileDialogs, ZenityWhereNoPortalRuns) {
  TempDir d;
  auto dlg =
      NewDesktopDialogs({.zenity = FakeZenity(d, "/home/u/a.json\\n/home/u/b c.json\\n", 0)});
  EXPECT_THAT(dlg->OpenFiles({.filters = {{"Sonavel library", {"json"}}}, .multiple = true}),
              IsOkAndHolds(ElementsAre("/home/u/a.json", "/home/u/b c.json")));
  // The separator is itself a line break; with the one the script adds, an empty line follows it.
  EXPECT_EQ(d.Read("args"),
            "--file-selection\n--multiple\n--separator=\n\n"
            "--file-filter=Sonavel library | *.json\n");
  // FakeZenity writes to the same path each time, so a script has to be used before the next
  // replaces it. Status 1 is a cancel and gives an empty path, 5 is an error, and a program that
  // does not exist gives ErrUnavailable.
  auto cancelled = NewDesktopDialogs({.zenity = FakeZenity(d, "", 1)});
  EXPECT_THAT(cancelled->SaveFile({.suggestedName = "x.json"}), IsOkAndHolds(std::string()));
  auto broken = NewDesktopDialogs({.zenity = FakeZenity(d, "", 5)});
  EXPECT_FALSE(broken->SaveFile({}).has_value());
  auto none = NewDesktopDialogs({.zenity = "/nonexistent/zenity"});
  EXPECT_THAT(none->OpenFiles({}), ErrorIs(ErrUnavailable));
}

TEST(FileDialogs, PortalFileChooserAnswersThroughItsRequest) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  SONAVEL_ASSERT_OK_AND_ASSIGN(DbusSession bus, DbusSession::Start());
  // Two connections to one private bus: `app` is handed to the dialogs, and `portal` answers in
  // the desktop portal's name.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto app, dbus::Connection::OpenAddress(bus.Address()));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto portal, dbus::Connection::OpenAddress(bus.Address()));
  std::mutex mu;
  std::vector<dbus::Message> calls;
  // The handler reads this at each call, so the test can change the user's answer between calls.
  uint32_t response = 0;
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto obj, portal.AddObject("/org/freedesktop/portal/desktop", [&](const dbus::Message& m) {
        if (m.interface != "org.freedesktop.portal.FileChooser") return dbus::Reply::Unhandled();
        // The request's path holds the caller's bus name without its colon and with dots as
        // underscores, then the caller's token: ":1.42" with token "t" ends in "1_42/t". The
        // caller can work it out before it calls.
        std::string sender = m.sender.substr(1);
        std::replace(sender.begin(), sender.end(), '.', '_');
        std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" +
                             m.args[2].Find("handle_token")->Inner().AsString();
        std::scoped_lock lock(mu);
        calls.push_back(m);
        // The Response goes out before the method returns its handle, so a caller that began to
        // listen only after the reply would miss it.
        base::Ignore(portal.Emit(
            {.path = handle,
             .interface = "org.freedesktop.portal.Request",
             .member = "Response",
             .args = {Value::Uint32(response),
                      Value::VariantMap({{"uris", Value::Strings({"file:///tmp/my%20lib.json"})}})},
             .destination = m.sender}));
        return dbus::Reply::Return({Value::ObjectPath(handle)});
      }));
  ASSERT_THAT(portal.RequestName("org.freedesktop.portal.Desktop", 4), IsOkAndHolds(1u));

  TempDir d;
  // Had the dialogs turned to zenity, the result would be "/wrong".
  auto dlg = NewDesktopDialogs({.session = &app, .zenity = FakeZenity(d, "/wrong\\n", 0)});
  EXPECT_THAT(dlg->SaveFile({.suggestedName = "sonavel-library.json",
                             .folder = "/home/u",
                             .filters = {{"Sonavel library", {"json"}}}}),
              IsOkAndHolds(std::string("/tmp/my lib.json")));
  EXPECT_THAT(dlg->OpenFiles({.directory = true}), IsOkAndHolds(ElementsAre("/tmp/my lib.json")));
  response = 1;  // the user cancelled
  // The handler still sends its uris; with response 1 they must not come back as a choice.
  EXPECT_THAT(dlg->OpenFiles({}), IsOkAndHolds(ElementsAre()));
  EXPECT_FALSE(d.Exists("args"));  // zenity never ran
  std::scoped_lock lock(mu);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].member, "SaveFile");
  const Value& opts = calls[0].args[2];
  EXPECT_EQ(opts.Find("current_name")->Inner(), Value::String("sonavel-library.json"));
  // The folder travels as bytes with an ending zero: seven characters and the zero make 8. The
  // length is given because a string_view made from the literal alone would stop before the zero.
  EXPECT_EQ(opts.Find("current_folder")->Inner().AsBytes(), std::string_view("/home/u\0", 8));
  EXPECT_EQ(opts.Find("filters")->Inner().DebugString(),
            R"([("Sonavel library", [(0, "*.json")])])");
  EXPECT_EQ(calls[1].args[2].Find("directory")->Inner(), Value::Bool(true));
}

// Message boxes on the shared private X server.
class MessageBoxWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    auto xs = testkit::SharedXvfb();
    if (!xs) GTEST_SKIP() << xs.error().Text();
    x_ = *xs;
    // Scale 1 makes logical pixels and window pixels the same; clickCancelUntil relies on it for
    // its positions.
    auto a = app::Application::Create({.scale = 1, .persistPlacements = false});
    ASSERT_THAT(a, IsOk());
    app_ = std::move(*a);
    dlg_ = NewDesktopDialogs({.app = app_.get()});
  }
  // Clicks the box's Cancel (the box titled as `box`) until `answered`:
  // the window takes clicks once its first frame is drawn. Quits the
  // application when it never answers, so that no test hangs on it.
  void clickCancelUntil(const MessageBox& box, const std::atomic<bool>& answered) {
    // Builds the same view off the screen, at the size of the window, to learn where Cancel lies.
    testkit::Harness h({.size = MessageWindowSize(box)});
    ASSERT_TRUE(h.Ready());
    MessageState st;
    h.Build([&](ui::Ctx& c) { MessageView(c, box, st); });
    const Rect cancel = h.Find("msgbox-button:0").Bounds();
    // Up to 50 rounds of one click and at most 5 * 40 = 200 ms of waiting: about 10 s, plus the
    // time xdotool takes.
    for (int i = 0; i < 50 && !answered; ++i) {
      auto r =
          ::sonavel::testing::Xdo(x_->Display(),
                                  {"search", "--onlyvisible", "--name", box.title, "mousemove",
                                   "--window", "%1", std::to_string(int(cancel.x + cancel.w / 2)),
                                   std::to_string(int(cancel.y + cancel.h / 2)), "click", "1"},
                                  20s);
      EXPECT_THAT(r, IsOk());
      for (int j = 0; j < 5 && !answered; ++j) std::this_thread::sleep_for(40ms);
    }
    if (!answered) app_->Quit();
  }
  // Asks `box` through `dlg` from a task while a person clicks its Cancel,
  // the application running meanwhile; the answer.
  base::Result<int> askAndCancel(Dialogs& dlg, const MessageBox& box) {
    // The task blocks in Message, the user thread clicks, and Run holds this thread until Quit.
    // `answer` needs no lock: only the task writes it meanwhile, and it is read after the join. If
    // no click gets through, clickCancelUntil quits, which ends both Message and Run.
    std::atomic<bool> answered = false;
    base::Result<int> answer = ErrQuit;
    std::thread task([&] {
      answer = dlg.Message(box);
      answered = true;
      app_->Quit();
    });
    std::thread user([&] { clickCancelUntil(box, answered); });
    app_->Run();
    task.join();
    user.join();
    return answer;
  }

  const testkit::Xvfb* x_ = nullptr;
  std::unique_ptr<app::Application> app_;
  // Declared after app_ and so destroyed before it: it holds a plain pointer to the application.
  std::unique_ptr<Dialogs> dlg_;
};

// A real window on a private X server, answered by a click.
TEST_F(MessageBoxWindow, BlocksOnlyTheCallingTaskAndReturnsTheChoice) {
  // Called on the UI thread, so it has to be turned down at once; waiting here would keep Run from
  // ever starting.
  EXPECT_THAT(dlg_->Message(kQuestion), ErrorIs(ErrUiThread));

  MessageBox box = kQuestion;
  box.title = "Sonavel question";
  EXPECT_THAT(askAndCancel(*dlg_, box), IsOkAndHolds(0));
}

// The box tells that it goes while it is still on the screen, so that the
// window it hands the keyboard back to takes it first: a window manager
// that sees the window with the keyboard go gives the keyboard to one of
// its own choice, and would take it from the window that took it first.
TEST_F(MessageBoxWindow, TellsItGoesWhileStillOnTheScreen) {
  MessageBox box = kQuestion;
  box.title = "Sonavel leaving";
  std::vector<std::string> told;  // on the UI thread
  auto dlg = NewDesktopDialogs(
      {.app = app_.get(), .onBox = [&](bool shown) {
         if (shown) {
           told.push_back("shown");
           return;
         }
         // The search runs inside the callback, so it sees the screen while the box is being taken
         // down. A failed exit or an empty list of windows counts as off the screen.
         auto r = ::sonavel::testing::Xdo(x_->Display(),
                                          {"search", "--onlyvisible", "--name", box.title}, 20s);
         const bool onScreen = r && r->exitCode == 0 && !r->out.empty();
         told.push_back(onScreen ? "going, on the screen" : "going, off the screen");
       }});
  EXPECT_THAT(askAndCancel(*dlg, box), IsOkAndHolds(0));
  EXPECT_THAT(told, ElementsAre("shown", "going, on the screen"));
}

// A box nobody answers while the application quits: the waiting task
// learns it from the quit itself and returns.
TEST_F(MessageBoxWindow, AQuitEndsTheWaitWithoutAnAnswer) {
  const testkit::Xvfb* x = x_;
  app::Application& application = *app_;
  auto& dlg = dlg_;
  MessageBox box = kQuestion;
  box.title = "Sonavel unanswered";
  // Starts as a success, so ErrQuit can come only from Message.
  base::Result<int> answer = 0;
  std::thread task([&] { answer = dlg->Message(box); });
  std::thread user([&] {
    // Once the box is on the screen, the program quits.
    EXPECT_TRUE(::sonavel::testing::WaitForWindowCount(x->Display(), "Sonavel unanswered",
                                                       [](int n) { return n >= 1; }));
    // Reached even if the box did not show in time, since EXPECT_TRUE does not leave the function;
    // without it Run would not return.
    application.Quit();
  });
  application.Run();
  user.join();
  task.join();
  EXPECT_THAT(answer, ErrorIs(ErrQuit));
  // Quit called already: an observer added now runs at once.
  bool ran = false;
  application.AddQuitObserver([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
// The real zenity under the C locale, asked for a folder with a title outside
// ASCII: its dialog opens under that title, and a cancel is an answer.
TEST_F(MessageBoxWindow, ZenityOpensATitleOutsideASCIIUnderTheCLocale) {
  SONAVEL_SKIP_UNLESS_PROGRAM("zenity");
  SONAVEL_SKIP_UNLESS_PROGRAM("xprop");
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // LC_ALL and the single LC_ variables outrank LANG, so they are removed to let LANG decide. An
  // empty optional records that a variable was not set, so that it can be unset again later.
  for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) {
    const char* v = getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(name);
  }
  setenv("LANG", "C", 1);
  auto dlg = NewDesktopDialogs({});
  const std::string title = "Выберите папку с музыкой";
  // OpenFiles blocks until the dialog closes, so it runs on another thread while this one looks
  // for the window.
  auto answer = std::async(std::launch::async,
                           [&] { return dlg->OpenFiles({.title = title, .directory = true}); });
  std::string window;
  // Ends with a window or with a finished OpenFiles. If `window` is still empty afterwards, the
  // answer is ready and the get() below does not wait.
  while (window.empty() &&
         answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    auto ids = ::sonavel::testing::XdoSearch(x_->Display(), {"--onlyvisible", "--class", "zenity"});
    if (ids && !ids->empty()) window = ids->front();
  }
  // Put back only once the dialog is up or zenity has ended, as the program takes its environment
  // when it starts, and before the checks below, which can leave the test early.
  for (const auto& [name, value] : saved) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  if (window.empty()) {
    auto r = answer.get();
    FAIL() << "zenity ended without a dialog: " << (r ? "no error" : r.error().Text());
  }
  auto shown = ::sonavel::testing::RunXClient(
      {.argv = {"xprop", "-id", window, "_NET_WM_NAME"}, .env = {{"DISPLAY", x_->Display()}}});
  ASSERT_THAT(shown, IsOk());
  EXPECT_THAT(shown->out, ::testing::HasSubstr(title));
  // GTK takes only real key events: the dialog gets the focus, then the key.
  auto esc =
      ::sonavel::testing::Xdo(x_->Display(), {"windowfocus", "--sync", window, "key", "Escape"});
  ASSERT_TRUE(esc && esc->exitCode == 0) << (esc ? esc->err : esc.error().Text());
  // The cancel is a success with no paths; get() waits until OpenFiles has returned.
  EXPECT_THAT(answer.get(), IsOkAndHolds(::testing::IsEmpty()));
}

}  // namespace sonavel::framework::dialogs
