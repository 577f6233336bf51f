// A real host with a C guest behind the router: each effect is answered once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pluginrouter/router.h"
#include "pluginrouter/test_support.h"
#include "pluginsupervisor/supervisor.h"
#include "testing/matchers.h"

namespace sonavel::pluginrouter {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using ::sonavel::testing::IsOk;

std::vector<uint8_t> Guest(const std::string& name) {
  std::ifstream in(std::string(SONAVEL_ROUTER_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Tells when the supervisor is ready.
struct Ready {
  base::Queue<pluginsupervisor::State> q{64};
  std::function<void(pluginsupervisor::State)> Sink() {
    return [this](pluginsupervisor::State s) { base::Ignore(q.TryPush(s)); };
  }
  bool Await() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
    for (;;) {
      auto s = q.Pop(ctx);
      if (!s) return false;
      if (*s == pluginsupervisor::State::kReady) return true;
    }
  }
};

// Answers every request of a granted endpoint after the authority's check.
class CheckingDoer final : public pluginauthority::Doer {
 public:
  explicit CheckingDoer(pluginauthority::Authority& a) : a_(a) {}
  base::Result<pluginbroker::Response> Do(const base::Context& ctx,
                                          const pluginbroker::Principal& p,
                                          const pluginbroker::Request& r) override {
    ++calls;
    if (!a_.Endpoint(ctx, p, r.EndpointID)) return pluginbroker::Refusal("permission", "grant");
    return pluginbroker::Response{
        .Status = 200, .Header = {{"content-type", {"text/plain"}}}, .Body = "hi"};
  }
  std::atomic<int> calls{0};

 private:
  pluginauthority::Authority& a_;
};

TEST(RouterWithHostTest, EveryEffectOfARealGuestIsAnsweredOnce) {
  base::FakeClock clock;
  pluginauthority::FakeStore store;
  store.Approve(kOther, kDigest, {"state.own", "ui.publish", "network.request"}, {Ep("search")});
  auto auth = pluginauthority::Authority::New(
      store, [](diag::Event) {}, {}, &clock);
  Ready ready;
  auto sup = pluginsupervisor::Supervisor::New({.HelperPath = SONAVEL_PLUGIN_HOST,
                                                .Module = Guest("effects"),
                                                .Services = {{"sonavel.network", 1},
                                                             {"sonavel.state", 1},
                                                             {"sonavel.timer", 1},
                                                             {"sonavel.ui", 1}},
                                                .Emit = [](diag::Event) {},
                                                .OnState = ready.Sink()});
  ASSERT_THAT(sup, IsOk());
  (*sup)->Start();
  ASSERT_TRUE(ready.Await());

  FakeState state;
  state.data["k"] = {R"("v")", 3};
  FakeUI ui;
  CheckingDoer doer(*auth);
  auto r = Router::New({.Turns = sup->get(),
                        .Authority = auth.get(),
                        .Broker = &doer,
                        .State = &state,
                        .UI = &ui,
                        .Clock = &clock,
                        .Emit = [](diag::Event) {}});
  auto session = auth->Bind(kOther, kDigest);
  ASSERT_THAT(session, IsOk());
  ASSERT_THAT(r->Begin(*session), IsOk());
  ASSERT_THAT(r->Post(R"({"kind":"started"})"), IsOk());

  // Four answers, each told back once as "seen", then the timer.
  auto seen = [&] {
    std::scoped_lock lock(ui.mu);
    std::vector<std::string> out;
    for (const auto& p : ui.published) {
      if (p.id == "seen") out.push_back(p.value);
    }
    return out;
  };
  auto [wait, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
  while (seen().size() < 4 && ui.changed.Wait(wait)) {
  }
  cancel();
  std::vector<std::string> got = seen();
  std::sort(got.begin(), got.end());
  EXPECT_THAT(
      got,
      ::testing::ElementsAre(
          R"({"kind":"request.completed","requestID":"1","result":{"kind":"state.get","revision":"3","value":"v"}})",
          R"({"kind":"request.completed","requestID":"2","result":{"kind":"timer.set"}})",
          R"({"kind":"request.completed","requestID":"3","result":{"kind":"ui.publish"}})",
          R"({"kind":"request.completed","requestID":"4","result":{"kind":"network.request","status":200,"headers":{"Content-Type":"text/plain"},"body":"aGk="}})"));
  EXPECT_EQ(doer.calls.load(), 1);
  ASSERT_EQ(r->PendingTimers(), 1);
  clock.Advance(100ms);
  EXPECT_EQ(r->PendingTimers(), 0);
  r->Stop();
  (*sup)->Close();
  EXPECT_EQ(seen().size(), 4u);
  EXPECT_EQ(auth->InFlight(kOther), 0);
}

}  // namespace
}  // namespace sonavel::pluginrouter
