// The built-in plugins in the whole program on a private X server. A saved
// UI package draws the panel with buttons whose window actions open the
// settings and equalizer windows and hide the settings window again,
// pressed as a screen reader presses them. The artwork plugin runs with the
// other built-in plugins: a title on a playing loopback Icecast station
// sends its cover search to the cover service, here a test host outside
// loopback that the service's name resolves to in the program's own mount
// namespace.

#include <fstream>
#include <string>

#include "artwork/itunes.h"
#include "atspi_road.h"
#include "base/crypto/hash.h"
#include "base/url/url.h"
#include "library/partition.h"
#include "shell/content/localnet_gate.h"
#include "shell/skins/storage.h"
#include "skin/testsupport/skintest.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/netns.h"
#include "testing/pulse.h"
#include "testing/test_server.h"
#include "testing/xwindows.h"
#include "tone_station.h"

namespace sonavel::startup::road {
namespace {

namespace fs = std::filesystem;

// The test skin: a panel reading "Window actions" over three buttons.
std::string windowSkin() {
  skin::skintest::Files f = skin::skintest::MinimalPackage();
  f["manifest.json"] = R"({"schemaVersion":1,"id":"example.skin","version":"1.2.0","revision":3,
    "pluginAPI":1,"minAppVersion":"1.0.0","name":"Example","publisher":"Example",
    "license":"MIT","capabilities":["ui.compose","windows.open"],
    "uses":{"windows":["sonavel.settings","sonavel.equalizer"]},
    "contributions":{"skins":["demo"],"pages":["home"]}})";
  f["pages/home.json"] = R"({"schemaVersion":1,"id":"home","pluginAPI":1,"variants":[
    {"root":{"type":"column","id":"body","children":[
      {"type":"text","id":"hello","text":"Window actions"},
      {"type":"button","id":"settings","label":"Open settings",
       "onPress":[{"action":"openWindow","window":"sonavel.settings"}]},
      {"type":"button","id":"eq","label":"Open equalizer",
       "onPress":[{"action":"openWindow","window":"sonavel.equalizer"}]},
      {"type":"button","id":"hide","label":"Hide settings",
       "onPress":[{"action":"closeWindow","window":"sonavel.settings"}]}]}}]})";
  return skin::skintest::Zip(f);
}

class BuiltInRoad : public AtspiRoad {
 protected:
  // `pkg` stored and saved as the active skin with all it asks for granted,
  // as an installation the user approved leaves it.
  void seedSkin(Device& d, const std::string& pkg) {
    const std::string hash = base::crypto::Sha256Hex(pkg);
    shell::FSPackageStorage storage(d.config() / "packages");
    ASSERT_TRUE(storage.WriteVersion("example.skin", hash, pkg).has_value());
    ASSERT_TRUE(storage.Write("example.skin", pkg).has_value());
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    const std::vector<std::string> caps = {"ui.compose", "windows.open"};
    auto saved = shell::NewLibraryActivationStore(store->get())
                     ->SaveActivation({.PackageID = "example.skin",
                                       .Version = "1.2.0",
                                       .Revision = 3,
                                       .ContentHash = hash,
                                       .Publisher = "Example",
                                       .Capabilities = caps,
                                       .ApprovedCapabilities = caps});
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    ASSERT_TRUE((*store)->Close().has_value());
  }

  // Waits, on the server's notices, until `n` windows titled `title` show.
  void waitShown(const std::string& title, int n) {
    EXPECT_TRUE(::sonavel::testing::WaitForWindowCount(
        x_->Display(), title, [n](int c) { return c == n; }, kLimit))
        << "the window " << title << " never came to " << n;
  }
};

TEST_F(BuiltInRoad, ASkinsWindowActionsOpenAndHideTheBuiltInWindows) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(seedSkin(d, windowSkin()));
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  waitNamed(d, "Window actions");
  shot("builtin-skin");

  press(d, "Open settings");
  waitShown("Settings", 1);
  waitFor(
      d, [](const json& n) { return n.value("role", "") == "page tab list"; },
      "the settings window's sections");
  shot("builtin-settings-opened");

  press(d, "Open equalizer");
  waitShown("Equalizer", 1);
  shot("builtin-equalizer-opened");

  // Hidden, not closed: the next request shows the same window again.
  press(d, "Hide settings");
  waitShown("Settings", 0);
  shot("builtin-settings-hidden");
  press(d, "Open settings");
  waitShown("Settings", 1);
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

class ArtworkRoad : public AtspiRoad {
 protected:
  void SetUp() override {
    for (const char* p : {"unshare", "mount", "icecast2", "ffmpeg", "pulseaudio"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    AtspiRoad::SetUp();
    if (IsSkipped()) return;
    auto ns = ::sonavel::testing::NetNamespace::Create();
    if (!ns) GTEST_SKIP() << ns.error().Text();
    ns_ = std::move(*ns);
    auto u = base::url::Parse(artwork::kITunesBase);
    ASSERT_TRUE(u.has_value());
    host_ = u->Hostname();
    covers_ = ns_->Run([&] {
      return std::make_unique<::sonavel::testing::TestServer>(::sonavel::testing::TestServerOptions{
          .tls = true, .host = ns_->Inside(), .port = 443, .certNames = {host_}});
    });
    ASSERT_NE(covers_, nullptr);
    // No song is known: the search is answered, with nothing found.
    covers_->HandlePrefix("GET", "/", [](const ::sonavel::testing::Request&) {
      return ::sonavel::testing::Response::Text(200, R"({"resultCount":0,"results":[]})");
    });
    hosts_ = files_.Path() / "hosts";
    std::ofstream(hosts_) << "127.0.0.1 localhost\n" << ns_->Inside() << " " << host_ << "\n";
    startStreamPeers();
  }

  // The program in a mount namespace of its own where the cover service's
  // name resolves to the test host and the test CA is the system's bundle.
  void wrap(::sonavel::testing::Command& cmd) override {
    inOwnHosts(cmd, hosts_, covers_->CaFile());
  }

  // The station "Tone" on the loopback mount; its identifier.
  std::string seedTone(Device& d) {
    return seedToneStation(d.config(), icecast_->Url("/tone.mp3"));
  }

  // Whether the cover service was asked about `term` (query-encoded).
  bool searched(const std::string& term) {
    for (const ::sonavel::testing::Request& r : covers_->Requests()) {
      if (r.path == "/search" && r.query.find(term) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<::sonavel::testing::NetNamespace> ns_;
  std::unique_ptr<::sonavel::testing::TestServer> covers_;
  ::sonavel::testing::TempDir files_;
  fs::path hosts_;
  std::string host_;
};

TEST_F(ArtworkRoad, ThePlayingTitlesCoverIsSearchedWhileTheArtworkPluginRuns) {
  Device d{.name = "A"};
  const std::string id = seedTone(d);
  ASSERT_FALSE(id.empty());
  ASSERT_THAT(icecast_->SetTitle("Quiet Artist - Sine Song"), ::sonavel::testing::IsOk());
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  ::sonavel::testing::Command link = command(d);
  link.argv.push_back("sonavel://station/" + id);
  auto r = ::sonavel::testing::RunProgram(link, kLimit);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->exitCode, 0) << r->err;
  // The title's search reaches the cover service.
  for (size_t n = 1; !searched("Sine"); ++n) {
    auto got = covers_->WaitForRequests(n, kLimit);
    ASSERT_TRUE(got.has_value()) << "no cover search: " << got.error().Text();
  }
  EXPECT_TRUE(searched("Quiet"));
  shot("artwork-title");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

}  // namespace
}  // namespace sonavel::startup::road
