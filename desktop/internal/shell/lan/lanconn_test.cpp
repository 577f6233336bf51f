// The connection loop over scripted servers: an index being rebuilt, and a
// new address replacing a server found by mDNS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lansettings.h"
#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::IsOk;
using namespace testfakes;
using namespace std::chrono_literals;
using TResponse = ::sonavel::testing::Response;
using ns = std::chrono::nanoseconds;

// Runs the connection loop against local test servers without real waiting: the Sleep hook queues
// each delay and returns only when the loop is woken or stopped. Next() therefore waits for a run
// to end, and the delay it returns shows how the run went. Servers must have their handlers before
// a Loop is made, since its constructor starts the first run.
void ServeInfo(testing::TestServer& srv, const std::string& name, const std::string& state) {
  srv.Handle("GET", "/lan/v1/info", [name, state](const testing::Request&) {
    return TResponse::Data(
        200, "application/json",
        fmt::format(R"({{"apiVersion":1,"serverName":"{}","indexState":"{}"}})", name, state));
  });
  srv.Handle("GET", "/lan/v1/channels", [](const testing::Request&) {
    return TResponse::Data(200, "application/json", "[]");
  });
}

// The loop with waits that record their delay and end when woken.
struct Loop {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeBrowse> browse = std::make_shared<FakeBrowse>();
  std::shared_ptr<LANController> c;
  base::Queue<ns> delays{base::Queue<ns>::kUnbounded};
  std::function<void()> stop;

  Loop(std::map<std::string, std::string> stored, LANConnOptions o) {
    store->vals = std::move(stored);
    c = NewLANController(
        {.Store = store, .Gate = netgate::Gate::New(), .App = app, .Browse = browse});
    // Comes before StartConnection() so that the first run works with the stored values.
    c->Load();
    o.Poll = 45s;
    o.Sleep = [this](const base::Context& ctx, ns d, base::Queue<bool>& wake) {
      base::Ignore(delays.TryPush(d));
      // A cancelled context makes Pop return nothing, which gives false and ends the loop.
      return wake.Pop(ctx).has_value();
    };
    stop = c->StartConnection(base::Context::Background(), std::move(o));
  }
  // Waits for the loop to end before the members go, because the Sleep hook uses `delays` through
  // `this`.
  ~Loop() { stop(); }
  ns Next() { return delays.Pop(base::Context::Background()).value_or(ns(-1)); }
};

TEST(LANConnLoop, RebuildingIndexIsUpdatingAndAGoodRun) {
  testing::TestServer srv;
  ServeInfo(srv, "Busy", "rebuilding");
  Loop l(
      {{"lan.server", fmt::format("http://127.0.0.1:{}", srv.Port())}, {"lan.allowHTTP", "true"}},
      {});
  // 45 s is the poll interval, which only a good run gets; a first failure would give 2 s.
  EXPECT_EQ(l.Next(), ns(45s));
  EXPECT_EQ(l.app->State(), "updating");
  EXPECT_EQ(l.app->Last().Client.Source, "settings");
}

TEST(LANConnLoop, NewAddressDropsTheMDNSServerFirst) {
  testing::TestServer found, typed;
  ServeInfo(found, "Found", "ready");
  ServeInfo(typed, "Typed", "ready");
  auto browser = std::make_shared<ScriptedBrowser>();
  browser->Set({Announce("127.0.0.1", found.Port(), false)});
  Loop l({{"lan.mdns", "true"}, {"lan.allowHTTP", "true"}}, {.Browser = browser});
  EXPECT_EQ(l.Next(), ns(120s));  // a plain HTTP candidate is only listed
  const std::string addr = fmt::format("http://127.0.0.1:{}", found.Port());
  ASSERT_EQ(l.app->Last().Client.Candidates.size(), 1u);
  // The pick wakes the loop, and the server is now adopted in spite of plain HTTP, so the next
  // delay is the poll interval.
  ASSERT_THAT(l.c->PickLANCandidate(addr), IsOk());
  EXPECT_EQ(l.Next(), ns(45s));
  EXPECT_EQ(l.app->Last().Client.Source, "mdns");
  EXPECT_EQ(l.app->Last().Client.Test.ServerName, "Found");

  ASSERT_THAT(l.c->SetLANServer(fmt::format("http://127.0.0.1:{}", typed.Port())), IsOk());
  EXPECT_EQ(l.Next(), ns(45s));
  EXPECT_EQ(l.app->Last().Client.Source, "settings");
  EXPECT_EQ(l.app->Last().Client.Test.ServerName, "Typed");
  std::scoped_lock lock(l.app->mu);
  // The middle entry shows that the App lost the first library before it got the second, and not
  // that one replaced the other directly.
  EXPECT_THAT(l.app->libraryGiven, ::testing::ElementsAre(true, false, true));
}

}  // namespace
}  // namespace sonavel::shell
