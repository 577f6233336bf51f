/*
 * Tests the desktop entries and the opener, partly against the real xdg tools and a private D-Bus
 * daemon. Desktop points the home and XDG variables at a temporary folder, so that entries are
 * written and looked up there. For the scheme test the binary registers itself as the handler:
 * xdg-open starts it again with a filter that selects LinksChild, which passes the link to the
 * instance held by the first process. Recorder takes the place of xdg-open where only the
 * arguments matter, and reports them through a file that the tests poll.
 */
#include "framework/links/links.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dbus/connection.h"
#include "framework/instance/instance.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::framework::links {
namespace {

using ::sonavel::testing::DbusSession;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::RunProgram;
using ::sonavel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kChildDirVar[] = "SONAVEL_LINKS_CHILD_DIR";

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    Save(name);
    setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    Save(name);
    unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      // An empty optional stands for a variable that was not set, which differs from one set to an
      // empty string; it is removed again, not set to "".
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Has to run before the change. The value is copied, since the pointer from getenv may not
  // survive a later setenv.
  void Save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Temporary XDG folders and a desktop without a known environment, so that
// xdg-utils take their generic paths.
struct Desktop {
  TempDir dir;
  // Declared after dir and so destroyed first: the variables have their old values back before the
  // folder they pointed to goes away.
  ScopedEnv env;
  Desktop() {
    env.Set("HOME", dir.Path().string());
    env.Set("XDG_DATA_HOME", (dir / "data").string());
    env.Set("XDG_CONFIG_HOME", (dir / "config").string());
    // New, empty system folders keep the machine's own entries and defaults out of the lookups.
    env.Set("XDG_DATA_DIRS", dir.MakeDir("sysdata").string());
    env.Set("XDG_CONFIG_DIRS", dir.MakeDir("sysconfig").string());
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID", "BROWSER", "WAYLAND_DISPLAY"}) {
      env.Unset(v);
    }
  }
};

TEST(ExecValue, QuotesWhatTheFormatReserves) {
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  };
  // The expected values carry C++ escaping on top of the two layers of the format. For $HOME the
  // text is a quote, two backslashes, $HOME and a quote; one backslash in "back\slash" ends up as
  // four.
  const Case cases[] = {
      {{"/usr/bin/sonavel"}, "/usr/bin/sonavel"},
      {{"/opt/My Apps/sonavel", "-x"}, "\"/opt/My Apps/sonavel\" -x"},
      {{"/a", "100%"}, "/a 100%%"},
      {{"/a", "$HOME"}, "/a \"\\\\$HOME\""},
      {{"/a", "say \"hi\""}, "/a \"say \\\\\"hi\\\\\"\""},
      {{"/a", "back\\slash"}, "/a \"back\\\\\\\\slash\""},
      {{"/a", ""}, "/a \"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExecValue(c.argv), c.want) << c.argv.back();
}

TEST(DesktopFile, SchemeAndAutostartEntries) {
  DesktopEntry e{
      .id = "sonavel", .name = "Sonavel", .icon = "sonavel", .exec = {"/usr/bin/sonavel"}};
  auto scheme = DesktopFileText(e, "sonavel", false);
  ASSERT_THAT(scheme, IsOk());
  EXPECT_THAT(*scheme, HasSubstr("\nExec=/usr/bin/sonavel %u\n"));
  EXPECT_THAT(*scheme, HasSubstr("\nMimeType=x-scheme-handler/sonavel;\n"));
  auto autostart = DesktopFileText(e, "", true);
  ASSERT_THAT(autostart, IsOk());
  EXPECT_THAT(*autostart, HasSubstr("\nExec=/usr/bin/sonavel\n"));
  EXPECT_THAT(*autostart, ::testing::Not(HasSubstr("MimeType")));

  // Each entry breaks one rule: a path in the id, no id, a line break in the name. exec is given,
  // so that no case depends on resolving the running program.
  DesktopEntry bad[] = {{.id = "../x", .exec = {"/a"}},
                        {.id = "", .exec = {"/a"}},
                        {.id = "a", .name = "two\nlines", .exec = {"/a"}}};
  for (const DesktopEntry& b : bad) {
    EXPECT_THAT(DesktopFileText(b, "sonavel", false), ErrorIs(ErrBadEntry)) << b.id;
  }
  EXPECT_THAT(DesktopFileText(e, "Bad Scheme", false), ErrorIs(ErrBadEntry));
}

TEST(OpenAtLogin, SwitchesTheAutostartEntry) {
  Desktop d;
  DesktopEntry e{.exec = {"/usr/bin/sonavel"}};
  // No entry has been written yet, and a missing file is an answer, not an error.
  EXPECT_THAT(OpenAtLogin("sonavel"), IsOkAndHolds(false));
  ASSERT_THAT(SetOpenAtLogin(e, true), IsOk());
  EXPECT_TRUE(d.dir.Exists("config/autostart/sonavel.desktop"));
  EXPECT_THAT(OpenAtLogin("sonavel"), IsOkAndHolds(true));
  // Switched off in the desktop's own settings.
  d.dir.Write("config/autostart/sonavel.desktop",
              d.dir.Read("config/autostart/sonavel.desktop") + "Hidden=true\n");
  // The written entry ends in a line break, so the appended key starts its own line. It wins
  // although the line that enables autostart is still there.
  EXPECT_THAT(OpenAtLogin("sonavel"), IsOkAndHolds(false));
  ASSERT_THAT(SetOpenAtLogin(e, false), IsOk());
  // The second call finds no file and must still succeed.
  ASSERT_THAT(SetOpenAtLogin(e, false), IsOk());
  EXPECT_FALSE(d.dir.Exists("config/autostart/sonavel.desktop"));
}

// The program the desktop starts for a link: a later start that hands its
// command line to the running instance.
TEST(LinksChild, DISABLED_HandOver) {
  // The DISABLED_ prefix keeps this out of ordinary runs, where the variable is not set. The entry
  // written by the RegisterScheme test selects it by filter and passes the flag that runs disabled
  // tests.
  const char* dir = std::getenv(kChildDirVar);
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> args;
  // Drops the test flags from the command line, and the erase below drops the program name, which
  // leaves the link that replaced %u.
  for (const std::string& a : ::testing::internal::GetArgvs()) {
    if (!a.starts_with("--gtest")) args.push_back(a);
  }
  args.erase(args.begin());
  auto inst = instance::Instance::Acquire({.dir = dir, .args = args});
  ASSERT_THAT(inst, IsOk());
  // A null instance with no error means that another process holds the folder and has been given
  // the arguments.
  ASSERT_EQ(*inst, nullptr);
}

TEST(RegisterScheme, XdgOpenOfALinkReachesTheRunningInstance) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xdg-open");
  SONAVEL_SKIP_UNLESS_PROGRAM("xdg-mime");
  Desktop d;
  // xdg-open asks for a handler program only when a display is named; none
  // is contacted.
  d.env.Set("DISPLAY", ":4095");
  TempDir runtime;
  d.env.Set(kChildDirVar, runtime.Path().string());

  // These stand before the instance so that they are destroyed after it: its listener refers to
  // all three.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> links;
  // Acquired before anything opens the link; otherwise the started child would become the first
  // instance itself and its check for null would fail.
  auto first = instance::Instance::Acquire({.dir = runtime.Path()});
  ASSERT_THAT(first, IsOk());
  (*first)->OnOpenLink([&](std::string l) {
    std::scoped_lock lock(mu);
    links.push_back(std::move(l));
    cv.notify_all();
  });

  DesktopEntry e{.id = "sonavel-test",
                 .exec = {"/proc/self/exe", "--gtest_filter=LinksChild.DISABLED_HandOver",
                          "--gtest_also_run_disabled_tests"}};
  // Replaces the placeholder with the real path of this test binary, since the entry is run by
  // another process, for which /proc/self/exe is a different file.
  e.exec[0] = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_THAT(RegisterScheme(e, "sonavel"), IsOk());
  EXPECT_TRUE(d.dir.Exists("data/applications/sonavel-test.desktop"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto q, RunProgram({.argv = {"xdg-mime", "query", "default", "x-scheme-handler/sonavel"}}));
  EXPECT_EQ(q.out, "sonavel-test.desktop\n");

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto open,
                               RunProgram({.argv = {"xdg-open", "sonavel://station/abc?x=1&y=2"}}));
  EXPECT_EQ(open.exitCode, 0) << open.err;
  std::unique_lock lock(mu);
  // The predicate also covers a link that arrived before the wait began. Ten seconds bound the
  // wait if the child never hands it over.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !links.empty(); }));
  // "?" and "&" arrive intact, so no shell on the way has split the address.
  EXPECT_THAT(links, ElementsAre("sonavel://station/abc?x=1&y=2"));
}

// A stand-in for xdg-open that writes its arguments to a file.
struct Recorder {
  TempDir dir;
  std::string program;
  Recorder() {
    // Prints one argument per line and appends, so that the calls of several runs add up in one
    // file.
    program = dir.Write("open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                                    (dir / "calls").string() + "\"\n")
                  .string();
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  // Waits for the recorder to have written `n` lines.
  std::vector<std::string> Calls(size_t n) {
    std::vector<std::string> lines;
    // Polls for at most 1000 times 10 ms, about ten seconds, because the opener returns before its
    // program has written. On a timeout the lines found so far are returned, and the caller's
    // matcher shows what is missing.
    for (int i = 0; i < 1000; ++i) {
      lines.clear();
      if (dir.Exists("calls")) {
        std::string all = dir.Read("calls");
        size_t at = 0;
        while (at < all.size()) {
          size_t nl = all.find('\n', at);
          lines.push_back(all.substr(at, nl - at));
          at = nl + 1;
        }
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }
};

TEST(Opener, HandsOnlyWebMailAndAbsolutePathsToTheOpener) {
  Recorder rec;
  auto opener = NewDesktopOpener({.program = rec.program});
  // The last three are the same request in different spellings: plain, in mixed case after another
  // field, and with "%61" for "a".
  const char* refused[] = {"",
                           "file:///etc/passwd",
                           "javascript:alert(1)",
                           "sonavel://station/x",
                           "-x https://a/",
                           "https://a/\nb",
                           "ftp://example.org/",
                           "mailto:a@example.org?attach=/home/u/.ssh/id_ed25519",
                           "MAILTO:a@example.org?subject=x&Attachment=%2Fetc%2Fshadow",
                           "mailto:a@example.org?subject=x&%61ttach=~/.bashrc"};
  for (const char* u : refused) EXPECT_THAT(opener->OpenURL(u), ErrorIs(ErrRefused)) << u;
  EXPECT_THAT(opener->OpenPath("relative/dir"), ErrorIs(ErrRefused));
  // The upper-case scheme is accepted and keeps its spelling. The space and "$(id)" must reach the
  // program as plain text in a single argument.
  ASSERT_THAT(opener->OpenURL("HTTPS://example.org/a b?x=$(id)"), IsOk());
  ASSERT_THAT(opener->OpenURL("mailto:help@example.org?subject=A%20b"), IsOk());
  // Two openers run at once: either may write first.
  EXPECT_THAT(rec.Calls(2),
              ::testing::UnorderedElementsAre("HTTPS://example.org/a b?x=$(id)",
                                              "mailto:help@example.org?subject=A%20b"));
}

TEST(Opener, ShowInFolderAsksTheFileManagerElseOpensTheFolder) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  SONAVEL_ASSERT_OK_AND_ASSIGN(DbusSession bus, DbusSession::Start());
  // Two connections share the private bus: this one belongs to the opener, and fm further down
  // plays the file manager.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto client, base::dbus::Connection::OpenAddress(bus.Address()));
  Recorder rec;
  auto opener = NewDesktopOpener({.session = &client, .program = rec.program});

  // No file manager on the bus: the folder opens.
  ASSERT_THAT(opener->ShowInFolder("/var/log/sonavel run/a.log"), IsOk());
  EXPECT_THAT(rec.Calls(1), ElementsAre("/var/log/sonavel run"));

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto fm, base::dbus::Connection::OpenAddress(bus.Address()));
  std::mutex mu;
  std::vector<std::string> shown;
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto obj, fm.AddObject("/org/freedesktop/FileManager1", [&](const base::dbus::Message& m) {
        if (m.member != "ShowItems") return base::dbus::Reply::Unhandled();
        // The handler's write and the test's read of shown both take the lock, so the handler may
        // run on another thread.
        std::scoped_lock lock(mu);
        shown = m.args[0].AsStrings();
        return base::dbus::Reply::Return();
      }));
  // Requested only after the object exists, so that a call to the name finds its handler.
  ASSERT_THAT(fm.RequestName("org.freedesktop.FileManager1", 4), IsOkAndHolds(1u));
  ASSERT_THAT(opener->ShowInFolder("/var/log/sonavel run/ä.log"), IsOk());
  std::scoped_lock lock(mu);
  EXPECT_THAT(shown, ElementsAre("file:///var/log/sonavel%20run/%C3%A4.log"));
  // The one line is the folder opened in the first half.
  EXPECT_EQ(rec.Calls(1).size(), 1u);  // nothing more was opened
}

}  // namespace
}  // namespace sonavel::framework::links
