// Start-up's LAN wiring: the start task, the bounded stop, and the offline
// test of stream addresses.
#include "desktop/cmd/sonavel/lan_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/idle_player.h"
#include "lanserver/config/config.h"
#include "shell/lan/lan_fakes_test.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;

using shell::LANControllerPeer;
using shell::LANServerModePeer;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace shell::testfakes;

// A secret store whose first read of server mode's items waits until the
// test lets it go: server mode's start is slow.
class HeldSecrets final : public platform::secrets::Store {
 public:
  base::Result<void> Delete(std::string_view s, std::string_view a) override {
    return inner.Delete(s, a);
  }
  base::Result<base::Secret> Get(std::string_view s, std::string_view a) override {
    if (s == shell::kLANServerService) {
      std::call_once(once, [this] {
        entered.set_value();
        release.wait();
      });
    }
    return inner.Get(s, a);
  }
  base::Result<void> Set(std::string_view s, std::string_view a, const base::Secret& v) override {
    return inner.Set(s, a, v);
  }
  FakeSecrets inner;
  std::once_flag once;
  std::promise<void> entered, go;
  std::shared_future<void> release = go.get_future().share();
};

struct Wired {
  std::unique_ptr<app::App> app = app::App::New({}, std::make_shared<app::IdlePlayer>());
  std::shared_ptr<FakeApp> port = std::make_shared<FakeApp>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::vector<std::function<void()>> held;  // start tasks not yet run
  std::shared_ptr<shell::LANController> lan;
  std::function<void()> stop;

  explicit Wired(std::string cfgDir = "", platform::secrets::Store* secrets = nullptr) {
    auto [c, s] =
        wireLAN({.App = app.get(),
                 .Store = store,
                 .Secrets = secrets,
                 .Gate = netgate::Gate::New(),
                 .CfgDir = cfgDir,
                 .Version = "1.2.3",
                 .StartTask = [this](std::string,
                                     std::function<void()> fn) { held.push_back(std::move(fn)); },
                 .AppPort = port});
    lan = c;
    stop = s;
  }
};

TEST(LANWiring, LoadsAndStartsTheLoopInTheStartTask) {
  Wired w;
  EXPECT_GE(w.port->published, 1);  // Load published
  ASSERT_EQ(w.held.size(), 1u);
  EXPECT_FALSE(LANControllerPeer::loopStarted(*w.lan));
  w.held[0]();
  EXPECT_TRUE(LANControllerPeer::loopStarted(*w.lan));
  w.stop();
}

TEST(LANWiring, StopBeforeTheTaskRanStartsNoLoop) {
  Wired w;
  w.stop();
  ASSERT_EQ(w.held.size(), 1u);
  w.held[0]();
  EXPECT_FALSE(LANControllerPeer::loopStarted(*w.lan));
}

TEST(LANWiring, ServerModeNeedsAConfigurationFolder) {
  testing::TempDir cfg;
  for (bool withDir : {false, true}) {
    SCOPED_TRACE(withDir);
    Wired w(withDir ? cfg.Path().string() : "");
    w.held[0]();
    auto mode = LANServerModePeer::mode(*w.lan);
    ASSERT_TRUE(mode);
    EXPECT_EQ(w.port->Last().Server.Available, withDir);
    if (withDir) {
      EXPECT_EQ(mode->o.Dir, (cfg / "Sonavel" / "lan-server").string());
      EXPECT_EQ(mode->o.Version, "1.2.3");
    } else {
      EXPECT_THAT(w.lan->SetLANServerEnabled(true), ErrorIs(app::ErrLANServerUnavailable));
    }
    w.stop();
  }
}

TEST(LANWiring, ASlowServerStartIsStoppedWhenItReturns) {
  testing::TempDir cfg;
  fs::path dir = cfg / "Sonavel" / "lan-server";
  app::LANServerConfig conf;
  conf.MusicRoots = {cfg.MakeDir("music").string()};
  conf.MPDDatabase = (cfg / "mpd.db").string();
  conf.Listen = "127.0.0.1:0";
  auto text = lanserver::config::Encode(shell::appToConfig(conf), "");
  ASSERT_THAT(text, IsOk());
  ASSERT_THAT(shell::writeFileAtomic((dir / "sonavel-server.toml").string(), *text, 0600), IsOk());
  HeldSecrets secrets;
  Wired w(cfg.Path().string(), &secrets);
  w.store->vals["lanServer.enabled"] = "true";
  w.lan->Load();
  std::thread task(w.held[0]);
  secrets.entered.get_future().wait();  // server mode is starting
  w.stop();                             // gives up waiting after 300 ms
  secrets.go.set_value();
  task.join();
  std::scoped_lock lock(w.port->mu);
  EXPECT_THAT(w.port->serverStates, ::testing::Contains("running"));
  EXPECT_EQ(w.port->serverStates.back(), "stopped");
}

// The framework's dialogs as the path pickers see them.
class RecordingDialogs final : public framework::dialogs::Dialogs {
 public:
  base::Result<int> Message(const framework::dialogs::MessageBox&) override { return 0; }
  base::Result<std::vector<std::string>> OpenFiles(
      const framework::dialogs::OpenOptions& o) override {
    opened.push_back(o);
    return answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{answer};
  }
  base::Result<std::string> SaveFile(const framework::dialogs::SaveOptions& o) override {
    saved.push_back(o);
    return answer;
  }
  std::string answer;
  std::vector<framework::dialogs::OpenOptions> opened;
  std::vector<framework::dialogs::SaveOptions> saved;
};

TEST(LANWiring, PathPickersUseTheFrameworksDialogs) {
  auto a = app::App::New({}, std::make_shared<app::IdlePlayer>());
  auto dialogs = std::make_shared<RecordingDialogs>();
  bool present = true;
  auto [lan, stop] = wireLAN({.App = a.get(),
                              .Store = std::make_shared<FakeStore>(),
                              .Gate = netgate::Gate::New(),
                              .StartTask = [](std::string, std::function<void()>) {},
                              .AppPort = std::make_shared<FakeApp>(),
                              .Dialogs = [&]() -> std::shared_ptr<framework::dialogs::Dialogs> {
                                if (!present) return nullptr;
                                return dialogs;
                              }});
  dialogs->answer = "/srv/music";
  EXPECT_EQ(lan->PickLANPath(0, "Music folder"), std::make_pair(std::string("/srv/music"), true));
  EXPECT_EQ(lan->PickLANPath(1, "mpd.conf"), std::make_pair(std::string("/srv/music"), true));
  dialogs->answer = "/home/u/home.sonavel-lan";
  EXPECT_EQ(lan->PickLANPath(2, "home.sonavel-lan"),
            std::make_pair(std::string("/home/u/home.sonavel-lan"), true));
  ASSERT_EQ(dialogs->opened.size(), 2u);
  EXPECT_EQ(dialogs->opened[0].title, "Music folder");
  EXPECT_TRUE(dialogs->opened[0].directory);
  EXPECT_FALSE(dialogs->opened[1].directory);
  EXPECT_FALSE(dialogs->opened[1].multiple);
  EXPECT_TRUE(dialogs->opened[1].filters.empty());
  ASSERT_EQ(dialogs->saved.size(), 1u);
  EXPECT_EQ(dialogs->saved[0].title, "Save file");
  EXPECT_EQ(dialogs->saved[0].suggestedName, "home.sonavel-lan");

  dialogs->answer = "";  // cancelled
  EXPECT_EQ(lan->PickLANPath(1, "x"), std::make_pair(std::string(), false));
  EXPECT_EQ(lan->PickLANPath(2, "x"), std::make_pair(std::string(), false));
  present = false;  // no dialogs on this desktop
  EXPECT_EQ(lan->PickLANPath(0, "x"), std::make_pair(std::string(), false));
  stop();
}

TEST(LANWiring, OfflineCheckOfStreamAddresses) {
  auto gate = netgate::Gate::New();
  gate->SetLibrary({"music.lan:443", "radio.lan:80", "radio.lan:8000"});
  gate->SetOffline(true);
  app::OfflineCheck refused = offlineCheckFor(*gate);
  EXPECT_FALSE(refused("https://music.lan/stream"));
  EXPECT_FALSE(refused("http://radio.lan/x"));
  EXPECT_FALSE(refused("http://radio.lan:8000/x"));
  EXPECT_TRUE(refused("https://radio.lan/x"));
  EXPECT_TRUE(refused("http://music.lan/x"));
  EXPECT_TRUE(refused("not a url"));
  gate->SetOffline(false);
  EXPECT_FALSE(refused("not a url"));
  EXPECT_FALSE(refused("https://example.com/x"));
}

TEST(LANWiring, AACMissingFromTheSystemCheck) {
  auto a = app::App::New({}, std::make_shared<app::IdlePlayer>());
  auto missing = aacMissing(*a);
  EXPECT_FALSE(missing());
  a->SetSystemFindings(
      {{.Component = "AAC decoder", .Missing = false}, {.Component = "Other", .Missing = true}});
  EXPECT_FALSE(missing());
  a->SetSystemFindings({{.Component = "AAC decoder", .Missing = true}});
  EXPECT_TRUE(missing());
}

}  // namespace
}  // namespace sonavel::startup
