// A real host with a C guest behind the router: each effect is answered
// once; a guest that answers every event with more effects than it receives
// is stopped by the queue's bounds, not by the desktop's memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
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

// The resident memory of this process, the desktop side of the actor.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Every event answered with 8 valid timer.set effects, whose tickets the
// authority frees at once, and no CPU budget: the outcomes fill the queue,
// the guest's further effects are answered busy, and the busy answer that
// finds the queue full disables it.
TEST(RouterWithHostTest, AGuestAnsweringEveryEventWithEightEffectsIsDisabled) {
  base::FakeClock clock;
  pluginauthority::FakeStore store;
  store.Approve(kOther, kDigest, {}, {});
  auto auth = pluginauthority::Authority::New(
      store, [](diag::Event) {}, {}, &clock);
  Ready ready;
  auto sup = pluginsupervisor::Supervisor::New({.HelperPath = SONAVEL_PLUGIN_HOST,
                                                .Module = Guest("flood"),
                                                .Services = {{"sonavel.timer", 1}},
                                                .Emit = [](diag::Event) {},
                                                .OnState = ready.Sink()});
  ASSERT_THAT(sup, IsOk());
  (*sup)->Start();
  ASSERT_TRUE(ready.Await());

  std::mutex mu;
  std::condition_variable cv;
  bool disabled = false;
  std::vector<std::string> kinds;
  auto r = Router::New({.Turns = sup->get(),
                        .Authority = auth.get(),
                        .Clock = &clock,
                        .Emit =
                            [&](diag::Event e) {
                              std::scoped_lock lock(mu);
                              if (auto k = e.Attr("kind"))
                                kinds.push_back(std::get<std::string>(*k));
                            },
                        .OnDisable =
                            [&] {
                              std::scoped_lock lock(mu);
                              disabled = true;
                              cv.notify_all();
                            }});
  ASSERT_EQ(r->CPUBudget(), base::Duration::zero());
  auto session = auth->Bind(kOther, kDigest);
  ASSERT_THAT(session, IsOk());
  ASSERT_THAT(r->Begin(*session), IsOk());
  const int64_t before = ResidentBytes();
  ASSERT_THAT(r->Post(R"({"kind":"started"})"), IsOk());
  // Waits for the guest to be disabled, but gives up as soon as the desktop
  // side has grown far past any bound (the flood never stops by itself).
  auto awaitDisabled = [&] {
    std::unique_lock lock(mu);
    for (int i = 0; i < 300 && !disabled; ++i) {
      if (ResidentBytes() - before > (int64_t(64) << 20)) break;
      cv.wait_for(lock, 1s, [&] { return disabled; });
    }
    return disabled;
  };
  ASSERT_TRUE(awaitDisabled()) << "the guest still runs; resident memory grew by "
                               << (ResidentBytes() - before) / 1024 << " KiB";
  {
    std::scoped_lock lock(mu);
    EXPECT_THAT(kinds, ::testing::Contains("overflow"));
  }
  EXPECT_LT(ResidentBytes() - before, int64_t(8) << 20) << "the desktop side stayed flat";
  EXPECT_EQ(auth->InFlight(kOther), 0) << "every ticket went back to the authority";
  EXPECT_EQ(r->PendingTimers(), 0);
  auto refused = r->Post(R"({"kind":"started"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(AsError(refused.error())->Code, "quota_exceeded");
  // A new instance runs again, and is disabled the same way.
  {
    std::scoped_lock lock(mu);
    disabled = false;
  }
  auto again = auth->Bind(kOther, kDigest);
  ASSERT_THAT(again, IsOk());
  ASSERT_THAT(r->Begin(*again), IsOk());
  ASSERT_THAT(r->Post(R"({"kind":"started"})"), IsOk());
  ASSERT_TRUE(awaitDisabled());
  EXPECT_LT(ResidentBytes() - before, int64_t(8) << 20);
  r->Stop();
  (*sup)->Close();
}

}  // namespace
}  // namespace sonavel::pluginrouter
