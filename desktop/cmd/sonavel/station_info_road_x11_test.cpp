// The station information sheet of the whole program on a private X server:
// a favourite custom station on a loopback Icecast mount fed by ffmpeg
// (128 kbit/s MP3, no bit rate announced) plays into a PulseAudio null sink;
// the player's track menu opens "Station info…", whose quality line names
// the stream's format and bit rate as the pipeline read them from the
// frames; Escape closes it. What the sheet shows is read the way a screen
// reader reads it (pyatspi); screenshots go to $SONAVEL_TEST_SHOTS when it
// names a folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/testkit/xvfb.h"
#include "library/partition.h"
#include "shell/content/localnet_gate.h"
#include "testing/atspi.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/tone.h"
#include "testing/xwindows.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::sonavel::testing::AtspiStack;
using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::RunProgram;
using ::sonavel::testing::TempDir;
using json = nlohmann::json;

// Only a broken run takes this long; every wait ends on what it waits for.
constexpr auto kLimit = 90s;
constexpr size_t kRate = 48000;

using ::sonavel::testing::FindIn;

// The loopback tone (440 Hz) over the last second the sink played; start-up
// sets the volume to 0.2, so it is quiet.
bool toneAtEnd(const std::vector<float>& s) {
  if (s.size() < kRate) return false;
  std::span<const float> tail(s.data() + s.size() - kRate, kRate);
  auto t = ::sonavel::testing::FindTone(tail, kRate, 0.001);
  if (!t.found || t.first > 0 || t.last < kRate / 2) return false;
  double hz = ::sonavel::testing::Frequency(tail, kRate, t.first + 480, t.last - 480);
  return hz > 430 && hz < 450;
}

// An origin on which nothing listens: the service checks fail as network
// failures and the program goes on.
std::string refusedOrigin() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class StationInfoRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"xdotool", "import", "icecast2", "ffmpeg", "pulseaudio", "parec"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    auto a11y = AtspiStack::Start();
    if (!a11y && base::Is(a11y.error(), ::sonavel::testing::ErrNoAtspi)) {
      GTEST_SKIP() << a11y.error().Text();
    }
    ASSERT_TRUE(a11y.has_value()) << a11y.error().Text();
    a11y_.emplace(std::move(*a11y));
    auto x = framework::testkit::Xvfb::Start({.width = 1024, .height = 768});
    if (!x) GTEST_SKIP() << "no X server: " << x.error().Text();
    x_.emplace(std::move(*x));
    auto pulse = ::sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    auto ice = ::sonavel::testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), ::sonavel::testing::IsOk()) << icecast_->Stderr();
    ::chmod(runtime_.Path().c_str(), 0700);
  }

  fs::path progConfig() const { return home_.Path() / "config" / "Sonavel"; }

  // The station "Tone" in the guest library, a favourite, approved for the
  // local network.
  std::string seedTone() {
    const std::string url = icecast_->Url("/tone.mp3");
    auto store = library::OpenGuestPartition(progConfig() / "partitions");
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    if (!store) return "";
    auto cs = (*store)->SaveCustomStation({.Name = "Tone", .InputURL = url});
    EXPECT_TRUE(cs.has_value()) << cs.error().Text();
    if (!cs) return "";
    EXPECT_TRUE((*store)->AddFavorite(cs->ID, {.Name = "Tone"}).has_value());
    (void)(*store)->Close();
    shell::LocalNetworkGate(progConfig(), {}).approve(cs->ID, url);
    return cs->ID;
  }

  ::sonavel::testing::Command program(std::vector<std::string> args) {
    const fs::path h = home_.Path();
    std::vector<std::string> argv = {SONAVEL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return {.argv = std::move(argv),
            .env = {{"DISPLAY", x_->Display()},
                    {"XDG_RUNTIME_DIR", runtime_.Path().string()},
                    {"HOME", h.string()},
                    {"XDG_CONFIG_HOME", (h / "config").string()},
                    {"XDG_DATA_HOME", (h / "data").string()},
                    {"XDG_CACHE_HOME", (h / "cache").string()},
                    {"XDG_STATE_HOME", (h / "state").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", a11y_->SessionAddress()},
                    {"AT_SPI_BUS_ADDRESS", a11y_->BusAddress()},
                    {"LANG", "C.UTF-8"},
                    {"LANGUAGE", ""},
                    {"LC_ALL", ""},
                    {"SONAVEL_ACCOUNT_SYNC", "0"},
                    {"SONAVEL_TEST_MARKS", "1"},
                    {"SONAVEL_TEST_SERVICE_ORIGIN", origin_}}};
  }

  base::Result<::sonavel::testing::ProgramResult> xdo(std::vector<std::string> args) {
    return ::sonavel::testing::Xdo(x_->Display(), std::move(args), kLimit);
  }

  // The tallest visible window of the program named "Sonavel": the panel,
  // not the message box beside it.
  std::string panelWindow() {
    auto r =
        ::sonavel::testing::XdoSearchTallest(x_->Display(),
                                             {"--all", "--sync", "--onlyvisible", "--pid",
                                              std::to_string(prog_->Pid()), "--name", "^Sonavel$"},
                                             kLimit);
    return r.value_or("");
  }

  // Starts the program and answers the message box that explains the
  // missing tray (it takes the keyboard when it shows).
  void start() {
    origin_ = refusedOrigin();
    auto p = ChildPeer::Start(program({}), {.output = "painted"});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    prog_.emplace(std::move(*p));
    ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), "Sonavel", 2, kLimit))
        << prog_->Stderr();
    panel_ = panelWindow();
    ASSERT_FALSE(panel_.empty());
    auto all = ::sonavel::testing::XdoSearch(
        x_->Display(),
        {"--onlyvisible", "--pid", std::to_string(prog_->Pid()), "--name", "^Sonavel$"});
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    for (const std::string& box : *all) {
      if (box == panel_) continue;
      auto ok = xdo({"windowfocus", "--sync", box, "key", "Return"});
      ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    }
  }

  // Gives the panel the keyboard and presses `key` there.
  void key(const std::string& k) {
    auto r = xdo({"mousemove", "--window", panel_, "30", "30", "windowfocus", "--sync", panel_,
                  "key", "--clearmodifiers", k});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }

  // Clicks the middle of an element as the accessibility tree places it on
  // the screen.
  void click(const json& el) {
    ASSERT_TRUE(el.contains("extents")) << el.dump();
    const json& e = el["extents"];
    int x = e.value("x", 0) + e.value("width", 0) / 2;
    int y = e.value("y", 0) + e.value("height", 0) / 2;
    auto r = xdo({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  json tree() {
    auto r = a11y_->Client({"tree", "--app", "sonavel"});
    return r ? *r : json();
  }

  // Waits until the tree holds an element `pred` accepts; that element.
  json waitFor(const std::function<bool(const json&)>& pred, const std::string& what) {
    if (HasFailure()) return json();
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    json last;
    while (std::chrono::steady_clock::now() < giveUp) {
      last = tree();
      if (const json* hit = FindIn(last, pred)) return *hit;
    }
    ADD_FAILURE() << "never saw " << what;
    if (const char* out = std::getenv("SONAVEL_TEST_SHOTS"); out && *out) {
      std::ofstream(fs::path(out) / "station-info-tree.json") << last.dump(1);
    }
    shot("station-info-failed");
    return json();
  }
  json waitID(const std::string& id) {
    return waitFor([&](const json& n) { return n.value("id", "") == id; }, "id " + id);
  }
  // The element once its place stopped moving (a slide has ended): the
  // same extents in two reads of the tree one after the other.
  json waitSettled(const std::string& id) {
    json before;
    return waitFor(
        [&](const json& n) {
          if (n.value("id", "") != id || !n.contains("extents")) return false;
          bool still = before == n["extents"];
          before = n["extents"];
          return still;
        },
        id + " in place");
  }
  void waitGone(const std::string& id) {
    waitFor(
        [&](const json& n) {
          return n.value("role", "") == "application" &&
                 FindIn(n, [&](const json& m) { return m.value("id", "") == id; }) == nullptr;
        },
        "no " + id);
  }

  void shot(const std::string& name) {
    const char* out = std::getenv("SONAVEL_TEST_SHOTS");
    if (!out || !*out) return;
    (void)RunProgram(
        {.argv = {"import", "-window", "root", (fs::path(out) / (name + ".png")).string()},
         .env = {{"DISPLAY", x_->Display()}}},
        kLimit);
  }

  std::optional<AtspiStack> a11y_;
  std::optional<framework::testkit::Xvfb> x_;
  std::optional<::sonavel::testing::PulseServer> pulse_;
  std::unique_ptr<::sonavel::testing::Icecast> icecast_;
  TempDir runtime_, home_;
  std::string origin_;
  std::optional<ChildPeer> prog_;
  std::string panel_;
};

TEST_F(StationInfoRoad, TheSheetNamesTheStreamsFormatAndBitrateAndEscapeClosesIt) {
  const std::string id = seedTone();
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ASSERT_NO_FATAL_FAILURE(start());

  // The favourite's row lies below the empty player: the keyboard reaches
  // it from the search field (Down), Enter plays the tone.
  ASSERT_FALSE(waitID("row:" + id).is_null());
  ASSERT_NO_FATAL_FAILURE(key("Down"));
  json row = waitFor(
      [&](const json& n) {
        if (n.value("id", "") != "row:" + id) return false;
        for (const json& st : n.value("states", json::array())) {
          if (st == "focused" || st == "selected") return true;
        }
        return false;
      },
      "the favourite's row chosen");
  ASSERT_FALSE(row.is_null());
  ASSERT_NO_FATAL_FAILURE(key("Return"));
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, kLimit);
  ASSERT_TRUE(toneAtEnd(heard)) << prog_->Stderr();
  shot("station-info-playing");

  // The player (Ctrl+L), its track menu, "Station info…".
  ASSERT_NO_FATAL_FAILURE(key("ctrl+l"));
  json more = waitSettled("sfull-more");
  ASSERT_FALSE(more.is_null());
  click(more);
  json item = waitSettled("tm:info");
  ASSERT_FALSE(item.is_null());
  EXPECT_EQ(item.value("name", ""), "Station info…");
  click(item);

  json quality = waitID("infoquality");
  EXPECT_EQ(quality.value("name", ""), "MP3 · 128 kbps") << quality.dump();
  json name = waitID("infoname");
  EXPECT_EQ(name.value("name", ""), "Tone");
  shot("station-info-sheet");

  ASSERT_NO_FATAL_FAILURE(key("Escape"));
  waitGone("infodlg");
  shot("station-info-closed");

  ASSERT_NO_FATAL_FAILURE(key("ctrl+q"));
  auto st = prog_->Wait(kLimit);
  ASSERT_TRUE(st.has_value()) << prog_->Stderr();
  EXPECT_EQ(*st, 0) << prog_->Stderr();
}

}  // namespace
}  // namespace sonavel::startup
