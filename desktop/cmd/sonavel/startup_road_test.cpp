// The whole program on a private X server in a fresh home: the panel shows,
// Ctrl+Q quits with status 0 and ends the diagnostic session with "quit",
// a later start hands over without touching the running one's files, and
// the version check keeps the program out only when the service says so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "account/keyring_util.h"
#include "buildinfo/buildinfo.h"
#include "framework/testkit/xvfb.h"
#include "lanserver/config/config.h"
#include "library/partition.h"
#include "platform/linux/secret_service.h"
#include "shell/lan/e2e/lan_server_peer.h"
#include "shell/localnet_gate.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "testing/tone.h"
#include "versioncheck/versioncheck.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::sonavel::testing::ChildPeer;
using ::sonavel::testing::Response;
using ::sonavel::testing::RunProgram;
using ::sonavel::testing::TestServer;
using ::testing::HasSubstr;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file below `dir` with its size and modification time.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file()) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    out[fs::relative(it->path(), dir).string()] = std::to_string(st.st_size) + "@" +
                                                  std::to_string(st.st_mtim.tv_sec) + "." +
                                                  std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

std::string origin(TestServer& s) {
  std::string u = s.Url("/");
  return u.substr(0, u.size() - 1);
}

class StartupRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = framework::testkit::Xvfb::Start({.width = 1024, .height = 768});
    if (!x) GTEST_SKIP() << "no X server: " << x.error().Text();
    x_.emplace(std::move(*x));
    if (!::sonavel::testing::RequireProgram("xdotool")) GTEST_SKIP() << "no xdotool";
    ::chmod(runtime_.Path().c_str(), 0700);
  }

  ::sonavel::testing::Command program(std::vector<std::string> args, std::string serviceOrigin) {
    std::vector<std::string> argv = {SONAVEL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return {.argv = argv,
            .env = {{"DISPLAY", x_->Display()},
                    {"XDG_RUNTIME_DIR", runtime_.Path().string()},
                    {"HOME", home_.Path().string()},
                    {"XDG_CONFIG_HOME", (home_.Path() / "config").string()},
                    {"XDG_DATA_HOME", (home_.Path() / "data").string()},
                    {"XDG_CACHE_HOME", (home_.Path() / "cache").string()},
                    {"XDG_STATE_HOME", (home_.Path() / "state").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                    {"NO_AT_BRIDGE", "1"},
                    {"SONAVEL_TEST_MARKS", "1"},
                    {"SONAVEL_TEST_SERVICE_ORIGIN", std::move(serviceOrigin)}}};
  }

  // An origin on which nothing listens: the check fails as a network failure.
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

  ChildPeer startPainted(std::vector<std::string> args = {}, std::string serviceOrigin = "") {
    if (serviceOrigin.empty()) serviceOrigin = refusedOrigin();
    auto p =
        ChildPeer::Start(program(std::move(args), std::move(serviceOrigin)), {.output = "painted"});
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) std::abort();
    return std::move(*p);
  }

  std::string panelWindow() {
    auto r =
        RunProgram({.argv = {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Sonavel$"},
                    .env = {{"DISPLAY", x_->Display()}}},
                   60s);
    if (!r || r->exitCode != 0) return "";
    return r->out.substr(0, r->out.find('\n'));
  }

  void keyToPanel(const std::string& key) {
    std::string win = panelWindow();
    ASSERT_FALSE(win.empty());
    auto r = RunProgram({.argv = {"xdotool", "mousemove", "--window", win, "30", "30", "key",
                                  "--clearmodifiers", key},
                         .env = {{"DISPLAY", x_->Display()}}},
                        60s);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }

  fs::path progConfig() const { return home_.Path() / "config" / "Sonavel"; }

  std::optional<framework::testkit::Xvfb> x_;
  ::sonavel::testing::TempDir runtime_, home_;
};

TEST_F(StartupRoad, AFreshHomeShowsThePanelAndCtrlQEndsTheSessionWithQuit) {
  ChildPeer p = startPainted();
  EXPECT_FALSE(panelWindow().empty());
  EXPECT_TRUE(fs::exists(progConfig() / "partitions" / "guest.db"));
  EXPECT_TRUE(fs::exists(progConfig() / "catalog" / "active.json"));
  keyToPanel("ctrl+q");
  auto st = p.Wait(60s);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();

  std::string log;
  for (const auto& e : fs::directory_iterator(home_.Path() / "state" / "sonavel" / "logs")) {
    log += readAll(e.path());
  }
  EXPECT_THAT(log, HasSubstr("\"ev\": \"session_start\""));
  EXPECT_THAT(log, HasSubstr("\"ev\": \"session_end\""));
  EXPECT_THAT(log, HasSubstr("\"reason\": \"quit\""));

  // Files land only in the program's own folders.
  for (const auto& e : fs::recursive_directory_iterator(home_.Path())) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), home_.Path()).string();
    if (rel.starts_with("cache/mesa_shader_cache")) continue;  // the GL driver's own
    EXPECT_TRUE(rel.starts_with("config/Sonavel/") || rel.starts_with("state/sonavel/") ||
                rel.starts_with("cache/sonavel/") || rel.starts_with("cache/Sonavel/") ||
                rel.starts_with("data/applications/"))
        << rel;
  }
}

TEST_F(StartupRoad, ALaterStartHandsOverAndTouchesNothingOfTheRunningOne) {
  ChildPeer first = startPainted();
  fs::create_directories(home_.Path() / "cache" / "Sonavel" / "episodes");
  std::ofstream(home_.Path() / "cache" / "Sonavel" / "episodes" / "ep.mp3.part") << "half";
  auto before = listing(progConfig());
  auto cacheBefore = listing(home_.Path() / "cache");

  auto second = RunProgram(program({"sonavel://station/st_none"}, refusedOrigin()), 60s);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  EXPECT_THAT(second->out, ::testing::Not(HasSubstr("painted")));
  EXPECT_EQ(listing(progConfig()), before);
  EXPECT_EQ(listing(home_.Path() / "cache"), cacheBefore);
  EXPECT_TRUE(first.Running());
}

TEST_F(StartupRoad, TheVersionGateKeepsOutOnlyWhatTheServiceRefuses) {
  auto answer = [](std::string minimum) {
    return R"({"schemaVersion":1,"platforms":{"linux":{"latestVersion":"99.1.0","minimumVersion":")" +
           minimum + R"(","downloadURL":""}}})";
  };
  struct Case {
    std::string name;
    std::optional<Response> r;  // none: nothing listens
    bool gate;
  };
  const Case cases[] = {
      {"higher minimum", Response::Data(200, "application/json", answer("99.0.0")), true},
      {"404", Response::Text(404, "gone"), true},
      {"302", Response::Text(302, "moved"), true},
      {"HTML 200", Response::Data(200, "text/html", "<html>sign in</html>"), true},
      {"500", Response::Text(500, "oops"), false},
      {"503", Response::Text(503, "maintenance"), false},
      {"refused", std::nullopt, false},
      {"supported", Response::Data(200, "application/json", answer("0.0.1")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.Path() / "config");
    TestServer server;
    std::string o = refusedOrigin();
    if (c.r) {
      server.Enqueue("GET", std::string(versioncheck::kPath), *c.r);
      o = origin(server);
    }
    if (c.gate) {
      auto r = RunProgram(program({}, o), 60s);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->exitCode, 0) << r->err;
      EXPECT_THAT(r->err, HasSubstr("is no longer supported"));
      EXPECT_THAT(r->err,
                  HasSubstr("https://" + std::string(buildinfo::kWebHost) + "/en/download"));
      EXPECT_FALSE(fs::exists(progConfig() / "catalog"));
      EXPECT_THAT(r->out, ::testing::Not(HasSubstr("painted")));
    } else {
      ChildPeer p = startPainted({}, o);
      EXPECT_TRUE(fs::exists(progConfig() / "catalog"));
      keyToPanel("ctrl+q");
      auto st = p.Wait(60s);
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(*st, 0) << p.Stderr();
    }
    if (c.r) {
      EXPECT_EQ(server.RequestCount(), 1u);
    }
  }
}

TEST_F(StartupRoad, OfflineInTheDeviceFileStartsWithoutAnyTCPConnection) {
  if (!::sonavel::testing::RequireProgram("strace")) GTEST_SKIP() << "no strace";
  fs::create_directories(progConfig());
  std::ofstream(progConfig() / "lan-device.json") << R"({"lan.offline":"true"})";
  TestServer server;
  server.Enqueue("GET", std::string(versioncheck::kPath), Response::Text(404, "gone"));
  fs::path trace = home_.Path() / "connect.trace";
  auto cmd = program({}, origin(server));
  cmd.argv.insert(cmd.argv.begin(),
                  {"strace", "-f", "-qq", "-e", "trace=connect", "-o", trace.string()});
  auto p = ChildPeer::Start(cmd, {.output = "painted"});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  keyToPanel("ctrl+q");
  auto st = p->Wait(60s);
  ASSERT_TRUE(st.has_value()) << p->Stderr();
  EXPECT_EQ(*st, 0) << p->Stderr();
  // The refused check is a network failure: the program started, and the
  // service never saw a request.
  EXPECT_EQ(server.RequestCount(), 0u);
  // The trace saw the program's own connections (the X display's socket).
  EXPECT_THAT(readAll(trace), HasSubstr("AF_UNIX"));
  for (const std::string& line : [&] {
         std::vector<std::string> out;
         std::istringstream in(readAll(trace));
         for (std::string l; std::getline(in, l);) out.push_back(l);
         return out;
       }()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("AF_INET"))) << line;
  }
}

TEST_F(StartupRoad, APanicAtStartIsRecordedShownAndMailedOnRequest) {
  // Dialog and link opener stand-ins that record their arguments: zenity
  // answers "Send Log".
  ::sonavel::testing::TempDir bin;
  // The opener writes to the program's standard output, which the run
  // reads to its end, so its line is there once the run is over.
  std::ofstream(bin.Path() / "zenity") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
  std::ofstream(bin.Path() / "xdg-open") << "#!/bin/sh\necho \"xdg-open $*\"\n";
  for (const char* name : {"zenity", "xdg-open"}) ::chmod((bin.Path() / name).c_str(), 0755);
  auto cmd = program({}, refusedOrigin());
  const char* path = std::getenv("PATH");
  cmd.env.emplace_back("PATH", bin.Path().string() + ":" + (path ? path : ""));
  cmd.env.emplace_back("SONAVEL_TEST_PANIC", "1");
  auto r = RunProgram(cmd, 60s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->exitCode, 1) << r->err;

  std::string log;
  for (const auto& e : fs::directory_iterator(home_.Path() / "state" / "sonavel" / "logs")) {
    log += readAll(e.path());
  }
  EXPECT_THAT(log, HasSubstr("\"ev\": \"panic\""));
  EXPECT_THAT(log, HasSubstr("test panic at start"));
  std::string shown = readAll(bin.Path() / "zenity.args");
  EXPECT_THAT(shown, HasSubstr("--title=Sonavel crashed"));
  EXPECT_THAT(shown, HasSubstr("Sonavel crashed unexpectedly."));
  EXPECT_THAT(shown, HasSubstr("Error: test panic at start"));
  EXPECT_THAT(r->out, HasSubstr("xdg-open mailto:"));
  EXPECT_THAT(r->out, HasSubstr("Panic%3A+test+panic+at+start"));
}

// The real program plays a loopback Icecast tone, a custom station approved
// for the local network, into a PulseAudio null sink.
class StartupAudioRoad : public StartupRoad {
 protected:
  void SetUp() override {
    StartupRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* p : {"icecast2", "ffmpeg", "pulseaudio", "parec"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    auto pulse = ::sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    auto ice = ::sonavel::testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), ::sonavel::testing::IsOk()) << icecast_->Stderr();
  }

  // The station "Tone" in the guest library, a favourite, approved.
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

  static constexpr size_t kRate = 48000;
  static bool toneAtEnd(const std::vector<float>& s) {
    const size_t n = kRate;
    if (s.size() < n) return false;
    std::span<const float> tail(s.data() + s.size() - n, n);
    // Start-up sets the volume to 0.2: the tone is quiet.
    auto t = ::sonavel::testing::FindTone(tail, kRate, 0.001);
    if (!t.found || t.first > 0 || t.last < n / 2) return false;
    double hz = ::sonavel::testing::Frequency(tail, kRate, t.first + 480, t.last - 480);
    return hz > 430 && hz < 450;
  }

  std::optional<::sonavel::testing::PulseServer> pulse_;
  std::unique_ptr<::sonavel::testing::Icecast> icecast_;
};

TEST_F(StartupAudioRoad, ALinkOfALaterStartPlaysTheStationAndCtrlQQuits) {
  std::string id = seedTone();
  ASSERT_FALSE(id.empty());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer p = startPainted();
  auto second = RunProgram(program({"sonavel://station/" + id}, refusedOrigin()), 60s);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->err;
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  std::string log;
  for (const auto& e : fs::directory_iterator(home_.Path() / "state" / "sonavel" / "logs")) {
    log += readAll(e.path());
  }
  EXPECT_TRUE(toneAtEnd(heard)) << p.Stderr() << log;
  keyToPanel("ctrl+q");
  auto st = p.Wait(60s);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
}

// The program itself as the household's music server: switched on in the
// device file, its configuration naming a music daemon, its token already
// in the keyring. It serves the daemon's library on loopback (curl with the
// token), and Ctrl+Q ends it with status 0, its index and identity kept.
TEST_F(StartupRoad, ServerModeServesTheLibraryUntilQuit) {
  for (const char* prog : {"gnome-keyring-daemon", "curl", "ss"}) {
    if (auto r = ::sonavel::testing::RequireProgram(prog); !r) GTEST_SKIP() << r.error().Text();
  }
  const shell::e2e::Music& music = shell::e2e::Music::Get();
  if (!music.skip.empty()) GTEST_SKIP() << music.skip;
  ::sonavel::testing::TempDir keyHome;
  auto keyring = account::testutil::Keyring::Start(keyHome.Path());
  ASSERT_TRUE(keyring.has_value()) << keyring.error().Text();
  platform::linux::SecretService keys;
  keys.BusAddress = keyring->Address();
  const std::string token = "srv_" + std::string(39, 'T');
  ASSERT_TRUE(keys.Set("app.sonavel.Sonavel.lan-server", "access-token",
                       base::Secret(std::string_view(token))));

  fs::create_directories(progConfig() / "lan-server");
  std::ofstream(progConfig() / "lan-device.json") << R"({"lanServer.enabled": "true"})";
  lanserver::config::Config cfg;
  cfg.MPDConf = music.mpd->ConfFile().string();
  cfg.Listen = "127.0.0.1:0";
  auto text = lanserver::config::Encode(cfg, "");
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  std::ofstream(progConfig() / "lan-server" / "sonavel-server.toml") << *text;

  ::sonavel::testing::Command cmd = program({}, refusedOrigin());
  for (auto& [k, v] : cmd.env) {
    if (k == "DBUS_SESSION_BUS_ADDRESS") v = keyring->Address();
  }
  auto started = ChildPeer::Start(cmd, {.output = "lan index: built"});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ChildPeer p = std::move(*started);

  // Its listeners, read with ss; the one that answers the API is the server.
  auto ss = RunProgram({.argv = {"ss", "-Hltnp"}}, 60s);
  ASSERT_TRUE(ss.has_value()) << ss.error().Text();
  const std::string mine = "pid=" + std::to_string(p.Pid()) + ",";
  std::string addr;
  std::istringstream lines(ss->out);
  for (std::string line; std::getline(lines, line) && addr.empty();) {
    if (line.find(mine) == std::string::npos) continue;
    std::istringstream words(line);
    std::string state, recvQ, sendQ, local;
    words >> state >> recvQ >> sendQ >> local;
    if (!local.starts_with("127.0.0.1:")) continue;
    auto r = RunProgram(
        {.argv = {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                  "Authorization: Bearer " + token, "https://" + local + "/lan/v1/info"}},
        60s);
    if (r && r->out == "200") addr = local;
  }
  ASSERT_FALSE(addr.empty()) << ss->out;
  auto info = RunProgram({.argv = {"curl", "-sk", "-H", "Authorization: Bearer " + token,
                                   "https://" + addr + "/lan/v1/albums"}},
                         60s);
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->out, HasSubstr("Album 0"));
  auto refused = RunProgram({.argv = {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                      "https://" + addr + "/lan/v1/info"}},
                            60s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->out, "401");

  keyToPanel("ctrl+q");
  auto st = p.Wait(60s);
  ASSERT_TRUE(st.has_value()) << p.Stderr();
  EXPECT_EQ(*st, 0) << p.Stderr();
  EXPECT_TRUE(fs::exists(progConfig() / "lan-server" / "server-id"));
  EXPECT_TRUE(fs::is_directory(progConfig() / "lan-server" / "index"));
  EXPECT_TRUE(fs::exists(progConfig() / "lan-server" / "tls" / "server.crt"));
}

}  // namespace
}  // namespace sonavel::startup
