// The windowing half as whole processes on a private X server: the ready
// sequence shows the panel, a later start hands over, links arrive once,
// the window manager's close hides the panel, Ctrl+Q quits with status 0
// after the queued write, and the quit guard ends a quit that hangs (and
// starts an asked-for relaunch once the lock is free); a UI package
// installed from the tray menu stays after a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/dbus/connection.h"
#include "framework/testkit/xvfb.h"
#include "framework/tray/tray.h"
#include "shell/tray_icon.h"
#include "skin/testsupport/skintest.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/tone.h"
#include "testing/xwindows.h"

namespace sonavel::shell {
// desktop_road_x11.cpp: what a window manager sends when the user closes a
// window (kept apart: Xlib's macros clash with gtest's names).
bool sendDeleteWindow(const std::string& display, unsigned long window);
void* grabKeyElsewhere(const std::string& display, const char* keyName);
void releaseKey(void* handle);
bool focusPointerRoot(const std::string& display);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::RunProgram;
using ::sonavel::testing::WaitInFolder;
using ::sonavel::testing::Xdo;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

size_t count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (auto& l : lines(text)) n += l == line;
  return n;
}

ptrdiff_t indexOf(const std::string& text, const std::string& line) {
  auto ls = lines(text);
  for (size_t i = 0; i < ls.size(); ++i) {
    if (ls[i] == line) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

class DesktopRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = framework::testkit::Xvfb::Start({.width = 1024, .height = 768});
    if (!x) GTEST_SKIP() << "no X server: " << x.error().Text();
    x_.emplace(std::move(*x));
    if (!::sonavel::testing::RequireProgram("xdotool")) GTEST_SKIP() << "no xdotool";
    ::chmod(runtime_.Path().c_str(), 0700);
  }

  ::sonavel::testing::Command child(std::vector<std::string> args) {
    std::vector<std::string> argv = {DESKTOP_CHILD};
    argv.insert(argv.end(), args.begin(), args.end());
    ::sonavel::testing::Command c{.argv = argv,
                                  .env = {{"DISPLAY", x_->Display()},
                                          {"XDG_RUNTIME_DIR", runtime_.Path().string()},
                                          {"HOME", home_.Path().string()},
                                          {"XDG_CONFIG_HOME", (home_.Path() / "config").string()},
                                          {"XDG_DATA_HOME", (home_.Path() / "data").string()},
                                          {"XDG_CACHE_HOME", (home_.Path() / "cache").string()},
                                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                          {"NO_AT_BRIDGE", "1"},
                                          {"SONAVEL_TEST_DIR", marks_.Path().string()}}};
    if (!busAddress_.empty()) {
      for (auto& [k, v] : c.env) {
        if (k == "DBUS_SESSION_BUS_ADDRESS") v = busAddress_;
      }
      c.env.emplace_back("SONAVEL_TEST_TRAY", "1");
    }
    return c;
  }

  ChildPeer start(std::vector<std::string> args) {
    auto p = ChildPeer::Start(child(std::move(args)), {.output = "painted"});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) std::abort();
    return std::move(*p);
  }

  // Until the child's standard output holds `line` `n` times.
  bool waitLine(ChildPeer& p, const std::string& line, size_t n = 1) {
    return WaitInFolder(p.Dir().Path(), [&] { return count(p.Stdout(), line) >= n; });
  }

  // The visible panel window's id (the child said "painted", so it is
  // mapped).
  std::string panelWindow() {
    auto r = ::sonavel::testing::XdoSearch(x_->Display(),
                                           {"--sync", "--onlyvisible", "--name", "^Sonavel$"});
    if (!r || r->empty()) {
      ADD_FAILURE() << (r ? "no panel" : r.error().Text());
      return "";
    }
    return r->front();
  }

  void keyToPanel(const std::string& key) { keyTo(panelWindow(), key); }

  // Keys go to the window under the pointer (no window manager runs).
  void keyTo(const std::string& win, const std::string& key) {
    auto r = Xdo(x_->Display(),
                 {"mousemove", "--window", win, "30", "30", "key", "--clearmodifiers", key});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }

  // Until the running child made itself the user's handler of "sonavel"
  // links (the desktop's own record of it is written last).
  bool schemeRegistered() {
    const fs::path cfg = home_.Path() / "config";
    fs::create_directories(cfg);
    return WaitInFolder(cfg, [&] {
      std::ifstream in(cfg / "mimeapps.list");
      std::string all((std::istreambuf_iterator<char>(in)), {});
      return all.find("x-scheme-handler/sonavel=sonavel.desktop") != std::string::npos;
    });
  }

  void closeAsTheWindowManager(const std::string& win) {
    ASSERT_TRUE(sendDeleteWindow(x_->Display(), std::stoul(win)));
  }

  std::optional<framework::testkit::Xvfb> x_;
  std::string busAddress_;
  ::sonavel::testing::TempDir runtime_, home_, marks_;
};

TEST_F(DesktopRoad, CtrlQQuitsWithStatusZeroAfterTheQueuedWrite) {
  ChildPeer a = start({"run"});
  EXPECT_THAT(a.Stdout(), HasSubstr("shown\n"));
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0);
  std::string out = a.Stdout();
  ASSERT_GE(indexOf(out, "write.done"), 0) << out;
  EXPECT_LT(indexOf(out, "write.done"), indexOf(out, "app.closed")) << out;
  EXPECT_LT(indexOf(out, "app.closed"), indexOf(out, "diag.end quit")) << out;
  EXPECT_EQ(count(out, "run.returned"), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr("diag.end forced")));
}

TEST_F(DesktopRoad, ASecondStartHandsOverItsLinkAndTheFirstShowsItsPanel) {
  ChildPeer a = start({"run"});
  std::string win = panelWindow();
  ASSERT_FALSE(win.empty());

  // The window manager's close hides the panel; the program lives on.
  closeAsTheWindowManager(win);
  ASSERT_TRUE(waitLine(a, "hidden")) << a.Stdout();
  EXPECT_TRUE(a.Running());

  auto second = RunProgram(child({"run"}), 60s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exitCode, 0);
  EXPECT_THAT(second->out, Not(HasSubstr("ready")));
  ASSERT_TRUE(waitLine(a, "shown", 2)) << a.Stdout();

  auto third = RunProgram(child({"run", "sonavel://station/st_2"}), 60s);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->exitCode, 0);
  ASSERT_TRUE(waitLine(a, "play st_2")) << a.Stdout();
  EXPECT_THAT(third->out, Not(HasSubstr("play")));
  ASSERT_TRUE(waitLine(a, "shown", 3)) << a.Stdout();

  keyTo(win, "ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
}

TEST_F(DesktopRoad, ALinkOfTheFirstStartRunsOnceAfterThePanelShows) {
  ChildPeer a = start({"run", "sonavel://station/st_1"});
  ASSERT_TRUE(waitLine(a, "play st_1")) << a.Stdout();
  std::string out = a.Stdout();
  EXPECT_EQ(count(out, "play st_1"), 1u) << out;
  EXPECT_LT(indexOf(out, "shown"), indexOf(out, "play st_1")) << out;
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
}

TEST_F(DesktopRoad, ARestartPreparesTheLastStationPaused) {
  const std::filesystem::path lib = home_.Path() / "config" / "sonavel";
  std::filesystem::create_directories(lib);
  auto startWithLibrary = [&](std::vector<std::string> args) {
    auto c = child(std::move(args));
    c.env.emplace_back("SONAVEL_TEST_LIBRARY", lib.string());
    auto p = ChildPeer::Start(std::move(c), {.output = "painted"});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) std::abort();
    return std::move(*p);
  };

  ChildPeer a = startWithLibrary({"run", "sonavel://station/st_2"});
  EXPECT_THAT(a.Stdout(), Not(HasSubstr("restored")));  // a fresh library has none
  ASSERT_TRUE(waitLine(a, "play st_2")) << a.Stdout();
  ASSERT_TRUE(waitLine(a, "laststation.set st_2")) << a.Stdout();
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout() << a.Stderr();
  EXPECT_EQ(*st, 0);
  std::ifstream in(lib / "lastcontent.json");
  std::string marker((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(marker, HasSubstr(R"({"kind":"station","at":)"));

  ChildPeer b = startWithLibrary({"run"});
  ASSERT_TRUE(waitLine(b, "restored st_2")) << b.Stdout();
  keyToPanel("ctrl+q");
  st = b.Wait(60s);
  ASSERT_TRUE(st.has_value()) << b.Stdout() << b.Stderr();
  EXPECT_EQ(*st, 0);
  std::string out = b.Stdout();
  EXPECT_EQ(count(out, "restored st_2"), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr("play ")));  // prepared paused, never played
}

TEST_F(DesktopRoad, AQuitStepThatHangsIsEndedByTheGuardWithStatusZero) {
  ChildPeer a = start({"hang"});
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0);
  std::string out = a.Stdout();
  EXPECT_EQ(count(out, "diag.end forced"), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr("diag.end quit")));
  EXPECT_THAT(out, Not(HasSubstr("run.returned")));
}

// The guard armed at quit outlives the Desktop: a close of the program that
// hangs after Run returned is still ended, with status 0, and the session
// ended once, as a quit.
TEST_F(DesktopRoad, AHangAfterTheDesktopIsGoneIsStillEndedByTheGuard) {
  ChildPeer a = start({"hang-after-run"});
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0) << a.Stdout() << a.Stderr();
  std::string out = a.Stdout();
  EXPECT_THAT(out, HasSubstr("desktop.gone")) << a.Stderr();
  EXPECT_EQ(count(out, "diag.end quit"), 1u) << out;
  EXPECT_THAT(out, Not(HasSubstr("diag.end forced")));
}

TEST_F(DesktopRoad, ARelaunchAskedDuringAHangStartsOnceTheLockIsFree) {
  ChildPeer a = start({"relaunch-hang"});
  const std::string first = "ready." + std::to_string(a.Pid());
  keyToPanel("ctrl+q");
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);

  // The new start became the running instance: it got as far as ready,
  // which only a holder of the lock reaches.
  pid_t relaunched = 0;
  ASSERT_TRUE(WaitInFolder(marks_.Path(), [&] {
    for (const auto& e : fs::directory_iterator(marks_.Path())) {
      std::string n = e.path().filename().string();
      if (n.starts_with("ready.") && n != first) {
        relaunched = static_cast<pid_t>(std::stol(n.substr(6)));
        return true;
      }
    }
    return false;
  }));
  // A later start hands over to it.
  auto later = RunProgram(child({"run"}), 60s);
  EXPECT_TRUE(later && later->exitCode == 0);
  EXPECT_THAT(later ? later->out : "", Not(HasSubstr("ready")));
  ::kill(relaunched, SIGKILL);
}

TEST_F(DesktopRoad, GlobalShortcutsActWhileAnotherWindowHasTheFocus) {
  ChildPeer a = start({"run", "sonavel://station/st_1"});
  ASSERT_TRUE(waitLine(a, "play st_1")) << a.Stdout();
  EXPECT_THAT(a.Stdout(), Not(HasSubstr("conflict")));
  auto key = [&](const char* k) {
    auto r = Xdo(x_->Display(), {"key", "--clearmodifiers", k});
    ASSERT_TRUE(r && r->exitCode == 0);
  };
  // Pointer (and so the focus) away from the panel.
  ASSERT_TRUE(Xdo(x_->Display(), {"mousemove", "1", "1"}));
  key("ctrl+alt+space");
  ASSERT_TRUE(waitLine(a, "pause")) << a.Stdout();
  size_t hidden = count(a.Stdout(), "hidden");
  key("ctrl+alt+r");
  ASSERT_TRUE(waitLine(a, "hidden", hidden + 1)) << a.Stdout();
  // The search combination brings the panel back.
  ASSERT_TRUE(focusPointerRoot(x_->Display()));
  size_t shown = count(a.Stdout(), "shown");
  key("ctrl+alt+f");
  ASSERT_TRUE(waitLine(a, "shown", shown + 1)) << a.Stdout();
  keyToPanel("ctrl+q");
  EXPECT_EQ(a.Wait(60s).value_or(-1), 0);
}

TEST_F(DesktopRoad, ACombinationHeldByAnotherClientShowsAsAConflict) {
  void* held = grabKeyElsewhere(x_->Display(), "space");
  ASSERT_NE(held, nullptr);
  ChildPeer a = start({"run"});
  std::string out = a.Stdout();
  EXPECT_EQ(count(out, "conflict playPause"), 1u) << out;
  EXPECT_EQ(count(out, "conflict openPanel"), 0u) << out;
  releaseKey(held);
  keyToPanel("ctrl+q");
  EXPECT_EQ(a.Wait(60s).value_or(-1), 0);
}

namespace dbus = base::dbus;
using dbus::Value;

// The desktop's tray host: a StatusNotifierWatcher on a private session bus
// that records the items registered with it and speaks to them.
class DesktopTrayRoad : public DesktopRoad {
 protected:
  void SetUp() override {
    DesktopRoad::SetUp();
    if (IsSkipped()) return;
    if (!::sonavel::testing::RequireProgram("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    auto bus = ::sonavel::testing::DbusSession::Start();
    ASSERT_TRUE(bus.has_value()) << bus.error().Text();
    bus_.emplace(std::move(*bus));
    busAddress_ = bus_->Address();
    auto host = dbus::Connection::OpenAddress(busAddress_);
    ASSERT_TRUE(host.has_value());
    host_.emplace(std::move(*host));
    auto obj = host_->AddObject("/StatusNotifierWatcher", [this](const dbus::Message& m) {
      if (m.member != "RegisterStatusNotifierItem") return dbus::Reply::Unhandled();
      std::scoped_lock lock(mu_);
      registered_.push_back(m.args[0].AsString());
      cv_.notify_all();
      return dbus::Reply::Return();
    });
    ASSERT_TRUE(obj.has_value());
    watcher_ = std::move(*obj);
    auto got = host_->RequestName("org.kde.StatusNotifierWatcher", 4);
    ASSERT_TRUE(got.has_value() && *got == 1u);
    auto sub = host_->AddMatch(
        {.path = "/MenuBar", .interface = "com.canonical.dbusmenu", .member = "LayoutUpdated"},
        {.onSignal = [this](const dbus::Message&) {
          std::scoped_lock lock(mu_);
          ++layouts_;
          cv_.notify_all();
        }});
    ASSERT_TRUE(sub.has_value());
    layoutSub_ = std::move(*sub);
  }

  // Until `done` holds, tested again after every menu change announced.
  bool waitMenu(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      uint64_t seen;
      {
        std::scoped_lock lock(mu_);
        seen = layouts_;
      }
      if (done()) return true;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, giveUp, [&] { return layouts_ != seen; })) return false;
    }
  }

  std::string waitRegistered() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return !registered_.empty(); })) return "";
    return registered_.back();
  }

  base::Result<dbus::Message> call(const std::string& name, const char* path, const char* iface,
                                   const char* member, std::vector<Value> args) {
    return host_->Call({.destination = name,
                        .path = path,
                        .interface = iface,
                        .member = member,
                        .args = std::move(args)});
  }

  // The top-level items of the menu as (id, label); separators as "-".
  std::vector<std::pair<Value, std::string>> topItems(const std::string& name) {
    std::vector<std::pair<Value, std::string>> out;
    auto layout = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       {Value::Int32(0), Value::Int32(-1), Value::Strings({})});
    if (!layout) return out;
    for (const auto& it : layout->args[1].Items()[2].Items()) {
      const Value& item = it.Inner();
      const Value* label = item.Items()[1].Find("label");
      const Value* type = item.Items()[1].Find("type");
      std::string text = label ? label->Inner().AsString() : "";
      if (type && type->Inner().AsString() == "separator") text = "-";
      out.emplace_back(item.Items()[0], text);
    }
    return out;
  }

  base::Result<dbus::Message> click(const std::string& name, const Value& id) {
    return call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                {id, Value::String("clicked"), Value::Variant(Value::Int32(0)), Value::Uint32(0)});
  }

  std::optional<::sonavel::testing::DbusSession> bus_;
  std::optional<dbus::Connection> host_;
  dbus::ObjectExport watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> registered_;
  uint64_t layouts_ = 0;
  dbus::Subscription layoutSub_;
};

TEST_F(DesktopTrayRoad, TheTrayMenuStepsStationsTogglesThePanelAndQuits) {
  ChildPeer a = start({"run"});
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(waitLine(a, "shown")) << a.Stdout();

  auto items = topItems(name);
  std::vector<std::string> labels;
  for (auto& [id, l] : items) labels.push_back(l);
  EXPECT_THAT(labels,
              ::testing::ElementsAre("Play", "Previous station", "Next station", "Volume",
                                     "Sleep timer", "-", "Stations", "-", "Equalizer…", "Settings…",
                                     "Open Sonavel", "-", "About Sonavel", "Quit Sonavel"));

  // The icon's click toggles the panel.
  ASSERT_TRUE(call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                   {Value::Int32(0), Value::Int32(0)})
                  .has_value());
  ASSERT_TRUE(waitLine(a, "hidden")) << a.Stdout();

  // No station plays: the next one is the first of the list.
  ASSERT_TRUE(click(name, items[2].first).has_value());
  ASSERT_TRUE(waitLine(a, "play st_1")) << a.Stdout();

  // The menu follows the model: it now offers a pause.
  ASSERT_TRUE(waitMenu([&] {
    auto now = topItems(name);
    return !now.empty() && now.front().second == "Pause";
  }));
  items = topItems(name);
  ASSERT_EQ(items.back().second, "Quit Sonavel");
  ASSERT_TRUE(click(name, items.back().first).has_value());
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0);
  EXPECT_THAT(a.Stdout(), HasSubstr("diag.end quit"));
}

// The pixels the tray host would show for PNG bytes, as the item sends them.
std::string pixmapOf(const base::Result<std::string>& png) {
  if (!png) return "";
  auto p = framework::tray::PixmapFromPng(*png);
  return p ? p->argb : "";
}

TEST_F(DesktopTrayRoad, TheIconRunsRingsWhilePlayingAndShowsTheBadgeWhilePaused) {
  uint64_t icons = 0;
  auto sub = host_->AddMatch({.interface = "org.kde.StatusNotifierItem", .member = "NewIcon"},
                             {.onSignal = [&](const dbus::Message&) {
                               std::scoped_lock lock(mu_);
                               ++icons;
                               cv_.notify_all();
                             }});
  ASSERT_TRUE(sub.has_value());
  ChildPeer a = start({"run"});
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(waitLine(a, "shown")) << a.Stdout();

  auto shown = [&] {
    auto got = call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                    {Value::String("org.kde.StatusNotifierItem"), Value::String("IconPixmap")});
    if (!got || got->args.empty()) return std::string();
    auto pixmaps = got->args[0].Inner().Items();
    if (pixmaps.empty()) return std::string();
    return std::string(pixmaps[0].Items()[2].AsBytes());
  };
  // Until `done` holds, tested again after every new icon announced.
  auto waitIcon = [&](const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      uint64_t seen;
      {
        std::scoped_lock lock(mu_);
        seen = icons;
      }
      if (done()) return true;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, giveUp, [&] { return icons != seen; })) return false;
    }
  };

  const std::string still = pixmapOf(trayIconPNG(true, false));
  const std::string paused = pixmapOf(trayIconPNG(true, true));
  ASSERT_FALSE(still.empty());
  ASSERT_NE(still, paused);
  EXPECT_EQ(shown(), still);

  // Playing: the frames follow one another on the tray.
  auto items = topItems(name);
  ASSERT_GE(items.size(), 3u);
  ASSERT_TRUE(click(name, items[2].first).has_value());
  ASSERT_TRUE(waitLine(a, "play st_1")) << a.Stdout();
  std::vector<std::string> frames;
  for (int n = 0; n < 8; ++n) frames.push_back(pixmapOf(trayFramePNG(true, n)));
  std::vector<bool> seenFrame(8, false);
  EXPECT_TRUE(waitIcon([&] {
    std::string now = shown();
    for (size_t n = 0; n < 8; ++n) {
      if (now == frames[n]) seenFrame[n] = true;
    }
    return seenFrame[1] && seenFrame[2] && seenFrame[3];
  }));

  // Paused: the static icon with its badge, and no more frames.
  ASSERT_TRUE(waitMenu([&] {
    auto now = topItems(name);
    return !now.empty() && now.front().second == "Pause";
  }));
  items = topItems(name);
  ASSERT_TRUE(click(name, items.front().first).has_value());
  ASSERT_TRUE(waitLine(a, "pause")) << a.Stdout();
  EXPECT_TRUE(waitIcon([&] { return shown() == paused; }));

  // A click on a menu older than the model does nothing: quit from the
  // paused menu.
  ASSERT_TRUE(waitMenu([&] {
    auto now = topItems(name);
    return !now.empty() && now.front().second == "Play";
  }));
  items = topItems(name);
  ASSERT_EQ(items.back().second, "Quit Sonavel");
  ASSERT_TRUE(click(name, items.back().first).has_value());
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout();
  EXPECT_EQ(*st, 0);
}

// The whole desktop process playing for real: the playback coordinator
// plays a loopback Icecast mount (the library's custom station, approved
// for the local network and the only favourite) into a PulseAudio null
// sink, recorded by parec on its monitor; the tray drives it, and the
// shell's playback telemetry says what it reports.
class DesktopAudioRoad : public DesktopTrayRoad {
 protected:
  void SetUp() override {
    DesktopTrayRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    SONAVEL_SKIP_UNLESS_PROGRAM("parec");
    auto pulse = ::sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    auto ice = ::sonavel::testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), ::sonavel::testing::IsOk()) << icecast_->Stderr();
    library_ = home_.Path() / "config" / "sonavel";
    fs::create_directories(library_);
  }

  ChildPeer startPlaying(std::vector<std::string> args) {
    auto c = child(std::move(args));
    c.env.emplace_back("SONAVEL_TEST_LIBRARY", library_.string());
    c.env.emplace_back("SONAVEL_TEST_STREAM", icecast_->Url("/tone.mp3"));
    auto p = ChildPeer::Start(std::move(c), {.output = "painted"});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) std::abort();
    return std::move(*p);
  }

  // Until the child said a line beginning with `prefix` `n` times.
  bool waitPrefix(ChildPeer& p, const std::string& prefix, size_t n = 1) {
    return WaitInFolder(p.Dir().Path(), [&] { return withPrefix(p.Stdout(), prefix).size() >= n; });
  }
  static std::vector<std::string> withPrefix(const std::string& out, const std::string& prefix) {
    std::vector<std::string> got;
    for (auto& l : lines(out)) {
      if (l.starts_with(prefix)) got.push_back(l);
    }
    return got;
  }

  // Clicks "Quit Sonavel" until the child begins to quit. A click on a menu
  // older than the model (the playing station gains "Go live" a moment
  // after it resumes) only installs the fresh menu, which is announced:
  // then the click is made again on the fresh one.
  void quitThroughMenu(ChildPeer& p, const std::string& name) {
    bool quit = false;  // guarded by mu_
    std::thread watch([&] {
      // The quit's end of the diagnostic session, or none within the limit.
      (void)WaitInFolder(p.Dir().Path(),
                         [&] { return p.Stdout().find("diag.end ") != std::string::npos; });
      std::scoped_lock lock(mu_);
      quit = true;
      cv_.notify_all();
    });
    for (int i = 0; i < 20; ++i) {
      uint64_t seen;
      {
        std::scoped_lock lock(mu_);
        if (quit) break;
        seen = layouts_;
      }
      auto items = topItems(name);
      if (!items.empty() && items.back().second == "Quit Sonavel") {
        (void)click(name, items.back().first);
      }
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 60s, [&] { return quit || layouts_ != seen; });
    }
    watch.join();
  }

  // The rows of the menu's "Favorites" submenu as (id, label).
  std::vector<std::pair<Value, std::string>> favoriteRows(const std::string& name) {
    std::vector<std::pair<Value, std::string>> out;
    auto layout = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       {Value::Int32(0), Value::Int32(-1), Value::Strings({})});
    if (!layout) return out;
    for (const auto& it : layout->args[1].Items()[2].Items()) {
      const Value& item = it.Inner();
      const Value* label = item.Items()[1].Find("label");
      if (!label || label->Inner().AsString() != "Favorites") continue;
      for (const auto& sub : item.Items()[2].Items()) {
        const Value& row = sub.Inner();
        const Value* l = row.Items()[1].Find("label");
        out.emplace_back(row.Items()[0], l ? l->Inner().AsString() : "");
      }
    }
    return out;
  }

  static constexpr size_t kRate = 48000;
  // The last half second recorded is the 440 Hz tone.
  static bool toneAtEnd(const std::vector<float>& s) { return toneOf(s, 440); }
  static bool toneOf(const std::vector<float>& s, double want) {
    const size_t n = kRate;  // half a second of stereo samples
    if (s.size() < n) return false;
    std::span<const float> tail(s.data() + s.size() - n, n);
    auto t = ::sonavel::testing::FindTone(tail, kRate, 0.02);
    if (!t.found || t.first > 0 || t.last < n / 2) return false;
    double hz = ::sonavel::testing::Frequency(tail, kRate, t.first + 480, t.last - 480);
    return hz > want - 10 && hz < want + 10;
  }
  // The last quarter second recorded after sample `from` is silent.
  static bool silentAfter(const std::vector<float>& s, size_t from) {
    const size_t n = kRate / 2;
    if (s.size() < from + n) return false;
    for (size_t i = s.size() - n; i < s.size(); ++i) {
      if (std::abs(s[i]) > 0.001f) return false;
    }
    return true;
  }

  std::optional<::sonavel::testing::PulseServer> pulse_;
  std::unique_ptr<::sonavel::testing::Icecast> icecast_;
  fs::path library_;
};

TEST_F(DesktopAudioRoad, TheTrayPlaysThePausesAndQuitsWhatTheSinkHears) {
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer a = startPlaying({"run"});
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(waitLine(a, "shown")) << a.Stdout();
  ASSERT_TRUE(waitLine(a, "telemetry app_opened")) << a.Stdout();

  // The favourite's row in the tray's "Favorites" (once the menu shows it:
  // a click on an older menu does nothing).
  ASSERT_TRUE(waitMenu([&] { return favoriteRows(name).size() == 1; }));
  auto rows = favoriteRows(name);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, "Tone");
  ASSERT_TRUE(click(name, rows[0].first).has_value());
  ASSERT_TRUE(waitLine(a, "state playing")) << a.Stdout() << a.Stderr();
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  ASSERT_TRUE(toneAtEnd(heard)) << a.Stdout();
  ASSERT_TRUE(waitLine(a, "telemetry started custom")) << a.Stdout();

  // The tray's pause silences the sink; the stop is reported.
  ASSERT_TRUE(waitMenu([&] {
    auto now = topItems(name);
    return !now.empty() && now.front().second == "Pause";
  }));
  ASSERT_TRUE(click(name, topItems(name).front().first).has_value());
  ASSERT_TRUE(waitLine(a, "state paused")) << a.Stdout();
  size_t at = ::sonavel::testing::PulseServer::Samples(*rec).size();
  heard = ::sonavel::testing::PulseServer::WaitForSamples(
      *rec, [&](const std::vector<float>& s) { return silentAfter(s, at); }, 60s);
  EXPECT_TRUE(silentAfter(heard, at));
  ASSERT_TRUE(waitPrefix(a, "telemetry stopped custom ")) << a.Stdout();
  EXPECT_TRUE(withPrefix(a.Stdout(), "telemetry stopped custom ").front().ends_with(" user_stop"))
      << a.Stdout();

  // The play-pause shortcut plays again, while another window has the
  // focus; then "Quit Sonavel": status 0, the last stop "app_quit".
  ASSERT_TRUE(Xdo(x_->Display(), {"mousemove", "1", "1"}));
  auto key = Xdo(x_->Display(), {"key", "--clearmodifiers", "ctrl+alt+space"});
  ASSERT_TRUE(key && key->exitCode == 0);
  ASSERT_TRUE(waitLine(a, "state playing", 2)) << a.Stdout();
  heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  EXPECT_TRUE(toneAtEnd(heard));
  ASSERT_TRUE(waitLine(a, "telemetry started custom", 2)) << a.Stdout();
  quitThroughMenu(a, name);
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout() << a.Stderr();
  EXPECT_EQ(*st, 0) << a.Stderr();
  std::string out = a.Stdout();
  auto stops = withPrefix(out, "telemetry stopped custom ");
  ASSERT_EQ(stops.size(), 2u) << out;
  EXPECT_TRUE(stops.back().ends_with(" app_quit")) << out;
  EXPECT_LT(indexOf(out, stops.back()), indexOf(out, "diag.end quit")) << out;

  // A second start prepares the station paused: nothing plays.
  size_t registrations;
  {
    std::scoped_lock lock(mu_);
    registrations = registered_.size();
  }
  ChildPeer b = startPlaying({"run"});
  ASSERT_TRUE(waitLine(b, "shown")) << b.Stdout();
  ASSERT_TRUE(waitLine(b, "state paused")) << b.Stdout();
  std::string bname;
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return registered_.size() > registrations; }));
    bname = registered_.back();
  }
  ASSERT_TRUE(waitMenu([&] {
    auto now = topItems(bname);
    return !now.empty() && now.front().second == "Play" && favoriteRows(bname).size() == 1;
  }));
  // Its tooltip names the prepared station.
  auto tooltip = [&] {
    auto got = call(bname, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                    {Value::String("org.kde.StatusNotifierItem"), Value::String("ToolTip")});
    if (!got || got->args.empty()) return std::string();
    return got->args[0].Inner().Items()[3].AsString();
  };
  uint64_t tips = 0;
  auto tipSub = host_->AddMatch({.interface = "org.kde.StatusNotifierItem", .member = "NewToolTip"},
                                {.onSignal = [&](const dbus::Message&) {
                                  std::scoped_lock lock(mu_);
                                  ++tips;
                                  cv_.notify_all();
                                }});
  ASSERT_TRUE(tipSub.has_value());
  {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      uint64_t seen;
      {
        std::scoped_lock lock(mu_);
        seen = tips;
      }
      if (tooltip() == "Tone") break;
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_until(lock, giveUp, [&] { return tips != seen; })) << tooltip();
    }
  }
  quitThroughMenu(b, bname);
  EXPECT_EQ(b.Wait(60s).value_or(-1), 0);
  EXPECT_THAT(b.Stdout(), Not(HasSubstr("state playing")));
  EXPECT_THAT(b.Stdout(), Not(HasSubstr("telemetry started")));
}

TEST_F(DesktopAudioRoad, LinksOfLaterStartsPlayAnotherStationOrOnlyShowThePanel) {
  auto other = ::sonavel::testing::Icecast::Start({.hz = 660});
  if (!other) GTEST_SKIP() << "a second icecast2 did not start: " << other.error().Text();
  ASSERT_THAT((*other)->Feed(), ::sonavel::testing::IsOk()) << (*other)->Stderr();
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  auto c = child({"run"});
  c.env.emplace_back("SONAVEL_TEST_LIBRARY", library_.string());
  c.env.emplace_back("SONAVEL_TEST_STREAM", icecast_->Url("/tone.mp3"));
  c.env.emplace_back("SONAVEL_TEST_STREAM2", (*other)->Url("/tone.mp3"));
  auto started = ChildPeer::Start(c, {.output = "painted"});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ChildPeer a = std::move(*started);
  auto ids = withPrefix(a.Stdout(), "station Other ");
  ASSERT_EQ(ids.size(), 1u) << a.Stdout();
  const std::string id = ids[0].substr(std::string("station Other ").size());
  ASSERT_TRUE(waitLine(a, "shown")) << a.Stdout();

  // The desktop opens the link: the handler the running child registered
  // (a start of itself) hands it over and ends; the running one plays it.
  SONAVEL_SKIP_UNLESS_PROGRAM("xdg-open");
  ASSERT_TRUE(schemeRegistered()) << a.Stdout() << a.Stderr();
  auto link = c;
  link.argv = {"xdg-open", "sonavel://station/" + id};
  auto second = RunProgram(link, 60s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exitCode, 0) << second->err;
  EXPECT_THAT(second->out, Not(HasSubstr("ready")));
  ASSERT_TRUE(waitLine(a, "state playing")) << a.Stdout() << a.Stderr();
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(
      *rec, [](const std::vector<float>& s) { return toneOf(s, 660); }, 60s);
  EXPECT_TRUE(toneOf(heard, 660)) << a.Stdout();

  // Paused by the shortcut, the same link only shows the panel.
  ASSERT_TRUE(Xdo(x_->Display(), {"mousemove", "1", "1"}));
  auto key = Xdo(x_->Display(), {"key", "--clearmodifiers", "ctrl+alt+space"});
  ASSERT_TRUE(key && key->exitCode == 0);
  ASSERT_TRUE(waitLine(a, "state paused")) << a.Stdout();
  size_t shown = count(a.Stdout(), "shown");
  auto third = RunProgram(link, 60s);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->exitCode, 0) << third->err;
  ASSERT_TRUE(waitLine(a, "shown", shown + 1)) << a.Stdout();
  EXPECT_EQ(count(a.Stdout(), "state playing"), 1u) << a.Stdout();

  quitThroughMenu(a, waitRegistered());
  EXPECT_EQ(a.Wait(60s).value_or(-1), 0);
  EXPECT_EQ(count(a.Stdout(), "state playing"), 1u) << a.Stdout();
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// A UI package from the tray menu, as a person installs one: the item, the
// file picked, the question box answered "Install"; the skin's own menu
// entry appears, the package is kept (0600 in a 0700 folder) and a restart
// shows the same skin.
TEST_F(DesktopTrayRoad, AUIPackageFromTheTrayMenuStaysAfterARestart) {
  const fs::path lib = home_.Path() / "lib";
  fs::create_directories(lib);
  skin::skintest::Files files = skin::skintest::MinimalPackage();
  files["menus.json"] = R"({"schemaVersion":1,"items":[{"id":"demo","label":"Demo toggle",
      "order":1,"action":{"action":"command","id":"playback.toggle"}}]})";
  const std::string pkg = skin::skintest::Zip(files);
  const fs::path in = home_.Path() / "in" / "demo.sonavel-ui";
  fs::create_directories(in.parent_path());
  { std::ofstream(in, std::ios::binary) << pkg; }
  const fs::path zenity = home_.Path() / "zenity";
  { std::ofstream(zenity) << "#!/bin/sh\nprintf '%s\\n' '" << in.string() << "'\n"; }
  fs::permissions(zenity, fs::perms::owner_all);
  auto cmd = [&] {
    auto c = child({"run"});
    c.env.emplace_back("SONAVEL_TEST_LIBRARY", lib.string());
    c.env.emplace_back("SONAVEL_TEST_ZENITY", zenity.string());
    return c;
  };
  auto labels = [&](const std::string& name) {
    std::vector<std::string> out;
    for (auto& [id, l] : topItems(name)) out.push_back(l);
    return out;
  };
  auto item = [&](const std::string& name, const std::string& label) {
    for (auto& [id, l] : topItems(name)) {
      if (l == label) return std::optional<Value>(id);
    }
    return std::optional<Value>();
  };

  auto a = ChildPeer::Start(cmd(), {.output = "painted"});
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(waitLine(*a, "shown")) << a->Stdout();
  EXPECT_THAT(a->Stdout(), HasSubstr("skin sonavel.current\n"));
  EXPECT_THAT(labels(name), ::testing::IsSupersetOf({"Install UI Package…", "Default UI Skin"}));

  // With the panel hidden the question box is the one window of that name.
  ASSERT_TRUE(call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                   {Value::Int32(0), Value::Int32(0)})
                  .has_value());
  ASSERT_TRUE(waitLine(*a, "hidden")) << a->Stdout();
  auto install = item(name, "Install UI Package…");
  ASSERT_TRUE(install.has_value());
  ASSERT_TRUE(click(name, *install).has_value());
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  bool offered = false;
  while (!offered && std::chrono::steady_clock::now() < giveUp) {
    // The box takes keys once it is drawn and has the pointer.
    (void)Xdo(x_->Display(),
              {"search", "--onlyvisible", "--name", "^Sonavel$", "mousemove", "--window", "%1", "4",
               "4", "key", "Return"},
              20s);
    auto ls = labels(name);
    offered = std::find(ls.begin(), ls.end(), "Demo toggle") != ls.end();
  }
  ASSERT_TRUE(offered) << a->Stdout() << a->Stderr();

  const fs::path dir = lib / "packages";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  bool stored = false;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("example.skin-")) {
      stored = true;
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  EXPECT_TRUE(stored);

  auto quit = item(name, "Quit Sonavel");
  ASSERT_TRUE(quit.has_value());
  ASSERT_TRUE(click(name, *quit).has_value());
  auto ended = a->Wait(60s);
  ASSERT_TRUE(ended.has_value()) << a->Stdout();
  EXPECT_EQ(*ended, 0);

  auto b = ChildPeer::Start(cmd(), {.output = "painted"});
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_THAT(b->Stdout(), HasSubstr("skin example.skin\n"));
}

}  // namespace
}  // namespace sonavel::shell
