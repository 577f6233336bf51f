// The fixtures of the windowing half's road tests: whole processes on a
// private X server, the tray host on a private session bus, and playback
// of a loopback Icecast mount into a PulseAudio null sink.
#pragma once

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
#include "shell/tray/tray_icon.h"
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

}  // namespace
}  // namespace sonavel::shell
