// Start-up's LAN wiring: the start task, the bounded stop, and the offline
// test of stream addresses.
#include "desktop/cmd/sonavel/lan_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/idle_player.h"
#include "shell/lan/lan_fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::startup {
namespace {

using shell::LANControllerPeer;
using namespace shell::testfakes;

struct Wired {
  std::unique_ptr<app::App> app = app::App::New({}, std::make_shared<app::IdlePlayer>());
  std::shared_ptr<FakeApp> port = std::make_shared<FakeApp>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::vector<std::function<void()>> held;  // start tasks not yet run
  std::shared_ptr<shell::LANController> lan;
  std::function<void()> stop;

  Wired() {
    auto [c, s] =
        wireLAN({.App = app.get(),
                 .Store = store,
                 .Gate = netgate::Gate::New(),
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
