// The router's queue, events, effects, answers and CPU budget against a
// scripted Turner, an authority over grants in memory and ports in memory.
#include "pluginrouter/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginrouter/encode.h"
#include "pluginrouter/test_support.h"
#include "testing/matchers.h"

namespace sonavel::pluginrouter {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using Pair = std::pair<std::string, std::string>;

// Flattens a result into a pair that gtest can compare and print: {"ok", ""} for success, the
// router's Code and Rule for a refusal. An error of another type becomes "?" with its text, so a
// failed expectation still shows what came back.
Pair Why(const base::Result<void>& r) {
  if (r) return {"ok", ""};
  const Error* e = AsError(r.error());
  return e ? Pair(e->Code, e->Rule) : Pair("?", r.error().Text());
}

// A provider.invoke event of exactly `size` bytes (at least 100).
std::string Invoke(uint64_t id, size_t size, std::string_view role = "artwork") {
  // The filler makes up whatever the fixed text leaves, so a longer id or role does not change the
  // total. With id 1 and role "artwork" the fixed text takes 102 bytes, and a size of 200 gets 98
  // letters. The count is unsigned: a size below the fixed text would wrap to a huge number.
  std::string head = R"({"kind":"provider.invoke","invocationID":")" + std::to_string(id) +
                     R"(","configRevision":"1","role":")" + std::string(role) +
                     R"(","request":{"p":")";
  std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Runs a real Router and a real Authority against fakes, on one fake clock, so router time moves
// just when something calls Advance. A test scripts the actor through turner_.Answer, posts host
// events and reads back, in order, the events that reached the actor with turner_.Next(). An
// effect's answer arrives that way too, as a later turn.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.Approve(kDiscover, kDigest,
                   {"locale.read", "catalog.query", "geo.resolve", "state.own", "ui.publish",
                    "network.request"},
                   {Ep("search")});
    // The second principal holds state.own alone. Tests bind it where an event must be refused for
    // its principal (D14) or an effect for want of a permission.
    store_.Approve(kOther, kDigest, {"state.own"});
    // The authority's own diagnostics are dropped here, so Kinds() lists just what the router
    // emits.
    auth_ = pluginauthority::Authority::New(
        store_, [](diag::Event) {}, {}, &clock_);
  }
  // Also called by hand between the cases of one test, so it has to work before the first router
  // exists and when the router is stopped again later.
  void TearDown() override {
    // Stop waits for the run task to end, so a turn still held in the fake is let go first.
    turner_.Release();
    if (r_) r_->Stop();
  }
  // The configuration the tests start from and then change. It has no Broker, hence no network
  // service, and neither a CPU budget nor an OnDisable callback.
  Config Base() {
    return Config{.Turns = &turner_,
                  .Authority = auth_.get(),
                  .State = &state_,
                  .UI = &ui_,
                  .Locale = &locale_,
                  .Geo = &geo_,
                  .Catalog = &catalog_,
                  .Provider = &provider_,
                  .Clock = &clock_,
                  .Emit = [this](diag::Event e) {
                    // The router may emit from its run task while the test thread reads the list.
                    std::scoped_lock lock(mu_);
                    emitted_.push_back(std::move(e));
                  }};
  }
  std::shared_ptr<pluginauthority::Session> Bind(const Principal& p = kDiscover) {
    auto s = auth_->Bind(p, kDigest);
    EXPECT_THAT(s, IsOk());
    return *s;
  }
  Router& Make(Config c) {
    // The assignment destroys the previous router, whose destructor stops it, so references
    // returned by earlier calls end here.
    r_ = Router::New(std::move(c));
    return *r_;
  }
  // A router begun with the discover plugin's session and its "started"
  // already carried.
  Router& Running(Config c) {
    // Waiting for the "started" turn to finish leaves the run task with nothing queued. The next
    // event a test posts is then turn 2, which is why tests call AwaitStarted(2) after Running.
    Router& r = Make(std::move(c));
    EXPECT_THAT(r.Begin(Bind()), IsOk());
    EXPECT_THAT(r.Post(R"({"kind":"started"})"), IsOk());
    EXPECT_EQ(turner_.Next(), R"({"kind":"started"})");
    EXPECT_TRUE(turner_.AwaitFinished(1));
    return r;
  }
  std::vector<std::string> Kinds() {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    // Relies on each event having a "kind" attribute that holds a string; std::get throws for
    // another type.
    for (const diag::Event& e : emitted_) out.push_back(std::get<std::string>(*e.Attr("kind")));
    return out;
  }

  base::FakeClock clock_;
  pluginauthority::FakeStore store_;
  std::unique_ptr<pluginauthority::Authority> auth_;
  FakeTurner turner_;
  FakeState state_;
  FakeUI ui_;
  FakeLocale locale_;
  FakeGeo geo_;
  FakeCatalog catalog_;
  FakeProvider provider_;
  std::mutex mu_;
  std::vector<diag::Event> emitted_;
  // Declared last and so destroyed first: the router holds pointers to the fakes above, and its
  // Emit callback uses mu_ and emitted_.
  std::unique_ptr<Router> r_;
};

TEST_F(RouterTest, PostNeedsAnInstanceAndAnEndsAfterStop) {
  Router& r = Make(Base());
  EXPECT_EQ(Why(r.Post(R"({"kind":"started"})")), Pair("dependency_unavailable", "no-instance"));
  EXPECT_EQ(Why(r.Begin(nullptr)), Pair("stale_context", "session"));
  auto s = Bind();
  r.Stop();
  // A second Stop has to return quietly, since TearDown and the destructor call it again.
  r.Stop();
  EXPECT_EQ(Why(r.Post(R"({"kind":"started"})")), Pair("cancelled", "stopped"));
  EXPECT_EQ(Why(r.Begin(s)), Pair("cancelled", "stopped"));
  // Begin takes charge of the session even when it refuses it: after Stop the session is closed,
  // not left open for the caller to end.
  EXPECT_TRUE(s->Context().Done());
}

TEST_F(RouterTest, HostEventsAreCheckedBeforeTheyAreQueued) {
  Router& r = Make(Base());
  ASSERT_THAT(r.Begin(Bind(kOther)), IsOk());
  struct Case {
    std::string name;
    std::string body;
    Pair want;
  };
  // The order of the cases matters, as one router serves them all: "window" is refused with H4
  // until the "started" near the end is accepted, and then passes. The stale case shows that a
  // revision has to match the authority's: 3 is refused while the authority is at 0, although it
  // is the higher number.
  std::vector<Case> cases = {
      {"size limit", Invoke(1, 262144 - 68 + 1), {"invalid_output", "host-event"}},
      {"timer from a host",
       R"({"kind":"timer.fired","timerID":"t"})",
       {"invalid_output", "host-event"}},
      {"completion from a host",
       R"({"kind":"request.completed","requestID":"1","result":{"kind":"timer.set"}})",
       {"invalid_output", "host-event"}},
      {"not JSON", "{", {"invalid_output", "host-event"}},
      {"window before started", R"({"kind":"window","state":"open"})", {"invalid_output", "H4"}},
      {"ui.action before started",
       R"({"kind":"ui.action","id":"a","target":"b","action":"press","revision":"1"})",
       {"invalid_output", "E12"}},
      {"a visualizer invocation", Invoke(1, 2000, "visualizer"), {"invalid_output", "host-event"}},
      {"settings of another principal",
       R"({"kind":"settings.changed","configRevision":"0"})",
       {"permission_denied", "D14"}},
      {"started with a stale revision",
       R"({"kind":"started","configRevision":"3"})",
       {"stale_context", "config"}},
      {"started", R"({"kind":"started"})", {"ok", ""}},
      {"window once started", R"({"kind":"window","state":"open"})", {"ok", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Why(r.Post(c.body)), c.want);
  }
  // 262144 - 68 = 262076 bytes is the largest body accepted here; the first case above, one byte
  // longer, is refused.
  EXPECT_THAT(r.Post(Invoke(1, 262144 - 68)), IsOk());
  // Just one invocation is open, far from the limit of 64. It is the repeated id 1, not yet
  // answered, that makes this one busy.
  EXPECT_EQ(Why(r.Post(Invoke(1, 200))), Pair("busy", "invocations"));
}

TEST_F(RouterTest, ConfigurationEventsBelongToTheDiscoverPluginAndOnlyGoForward) {
  Router& r = Make(Base());
  ASSERT_THAT(r.Begin(Bind()), IsOk());
  // Principal and revision are both right here; what is lacking is an accepted "started" (D12).
  EXPECT_EQ(Why(r.Post(R"({"kind":"settings.changed","configRevision":"0"})")),
            Pair("invalid_output", "D12"));
  auth_->SetConfigRevision(kDiscover, 2);
  EXPECT_THAT(r.Post(R"({"kind":"started","configRevision":"2"})"), IsOk());
  // An event may repeat the revision of the one before it; going forward does not mean strictly
  // rising.
  EXPECT_THAT(r.Post(R"({"kind":"settings.changed","configRevision":"2"})"), IsOk());
  auth_->SetConfigRevision(kDiscover, 3);
  // Revision 2 is not below the last accepted one, so it is the comparison with the authority, now
  // at 3, that refuses it.
  EXPECT_EQ(Why(r.Post(R"({"kind":"settings.changed","configRevision":"2"})")),
            Pair("stale_context", "config"));
  // locale.changed must tell what the locale port says.
  EXPECT_EQ(
      Why(r.Post(
          R"({"kind":"locale.changed","configRevision":"3","country":"FR","language":"auto"})")),
      Pair("invalid_output", "host-event"));
  // The port reports country and language with source "system", which the event has to state as
  // "auto". The "FR" above claims a manual choice that the port does not have.
  EXPECT_THAT(
      r.Post(
          R"({"kind":"locale.changed","configRevision":"3","country":"auto","language":"auto"})"),
      IsOk());
  // Once "stop" is accepted, "ui.action" is refused with the same rule as before "started", while
  // "state.page" still gets through.
  EXPECT_THAT(r.Post(R"({"kind":"stop"})"), IsOk());
  EXPECT_EQ(
      Why(r.Post(R"({"kind":"ui.action","id":"a","target":"b","action":"press","revision":"1"})")),
      Pair("invalid_output", "E12"));
  EXPECT_THAT(r.Post(R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})"),
              IsOk());
}

TEST_F(RouterTest, ARevisionBelowTheLastOneOfAnIncarnationIsRefused) {
  Router& r = Make(Base());
  ASSERT_THAT(r.Begin(Bind()), IsOk());
  auth_->SetConfigRevision(kDiscover, 5);
  ASSERT_THAT(r.Post(R"({"kind":"started","configRevision":"5"})"), IsOk());
  // A started without a revision is not compared with the authority's.
  EXPECT_EQ(Why(r.Post(R"({"kind":"started"})")), Pair("stale_context", "D13"));
  // A new incarnation starts without a last revision, so the event just refused with D13 is now
  // accepted.
  turner_.inc = 2;
  ASSERT_THAT(r.Begin(Bind()), IsOk());
  EXPECT_THAT(r.Post(R"({"kind":"started"})"), IsOk());
}

TEST_F(RouterTest, TheQueueHoldsSixtyFourEventsAndOneMebibyte) {
  Router& r = Make(Base());
  ASSERT_THAT(r.Begin(Bind(kOther)), IsOk());
  // With the first turn held, the run task takes nothing more from the queue, so the number of
  // queued events is exactly what the test posts.
  turner_.Hold();
  ASSERT_THAT(r.Post(Invoke(1000, 200)), IsOk());
  ASSERT_TRUE(turner_.AwaitStarted(1));  // taken: the run task waits in its turn
  auto page = [](int n) {
    return R"({"kind":"state.page","page":)" + std::to_string(n) +
           R"(,"revision":"1","entries":[],"last":true})";
  };
  // The event in its turn no longer counts: 63 pages here and one more fill the 64 places, and the
  // 65th is refused.
  for (int i = 1; i <= 63; ++i) ASSERT_THAT(r.Post(page(i)), IsOk()) << i;
  EXPECT_THAT(r.Post(page(64)), IsOk());
  EXPECT_EQ(Why(r.Post(page(65))), Pair("busy", "queue"));

  // Bytes: four large events and the rest to exactly 1 MiB.
  ASSERT_THAT(r.Begin(Bind(kOther)), IsOk());  // drops what was queued
  const size_t big = 262144 - 68;
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_THAT(r.Post(Invoke(i, big)), IsOk());
  // 4 * 262076 = 1048304, which leaves 272 bytes of the 1048576. An event of 273 bytes is refused
  // and one of 272 fills the queue to the byte, with five events in it, so the limit of 64 plays
  // no part.
  const size_t rest = 1048576 - 4 * big;
  EXPECT_EQ(Why(r.Post(Invoke(5, rest + 1))), Pair("busy", "queue"));
  // Uses id 5 again: the refused Post must not have left an invocation open, or this would be
  // {busy, invocations}.
  EXPECT_THAT(r.Post(Invoke(5, rest)), IsOk());
}

TEST_F(RouterTest, APanelOpenedAlreadyQueuedIsNotQueuedTwice) {
  Router& r = Running(Base());
  turner_.Hold();
  ASSERT_THAT(r.Post(R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})"),
              IsOk());
  // The page has to be in its turn before the panel events are posted, so that both of them meet
  // in the queue.
  ASSERT_TRUE(turner_.AwaitStarted(2));
  EXPECT_THAT(r.Post(R"({"kind":"panel.opened","configRevision":"0"})"), IsOk());
  // The duplicate is reported as success: the event already queued will do for both.
  EXPECT_THAT(r.Post(R"({"kind":"panel.opened","configRevision":"0"})"), IsOk());
  turner_.Release();
  EXPECT_THAT(turner_.Next(), ::testing::HasSubstr("state.page"));
  EXPECT_EQ(turner_.Next(), R"({"kind":"panel.opened","configRevision":"0"})");
  // Serves as a marker. A second panel.opened would sit ahead of it and be returned by the next
  // call instead.
  ASSERT_THAT(r.Post(R"({"kind":"started"})"), IsOk());
  EXPECT_EQ(turner_.Next(), R"({"kind":"started"})");  // no second panel.opened before it
}

TEST_F(RouterTest, EffectsAreAnsweredWithTheseEvents) {
  state_.data["k"] = {R"({"a":[1,true,"x"]})", 4};
  catalog_.answer = {"2024.1", {{"st_1", 1}, {"st_2", 3}}};
  ui_.types["plain"] = "";
  Running(Base());
  // The script answers the settings event alone. Each completion is itself a turn, and effects
  // returned there as well would start the round again without end.
  turner_.Answer([](const std::string& ev) {
    if (ev != R"({"kind":"settings.changed","configRevision":"0"})") return Result();
    return Result(
        Eff(1, "sonavel.state", "state.get", R"({"key":"k"})") + "," +
        Eff(2, "sonavel.state", "state.get", R"({"key":"none"})") + "," +
        Eff(3, "sonavel.state", "state.cas",
            R"({"key":"n","expectedRevision":"0","value":"<b>","idempotencyKey":"idem-0001"})") +
        "," +
        Eff(4, "sonavel.state", "state.delete",
            R"({"key":"n","expectedRevision":"1","idempotencyKey":"idem-0002"})") +
        "," + Eff(5, "sonavel.timer", "timer.set", R"({"timerID":"t","delayMs":100})") + "," +
        Eff(6, "sonavel.timer", "timer.cancel", R"({"timerID":"zz"})") + "," +
        Eff(7, "sonavel.ui", "ui.publish", R"({"id":"plain","revision":"3","value":1})") + "," +
        Eff(8, "sonavel.locale", "locale.get"));
  });
  ASSERT_THAT(r_->Post(R"({"kind":"settings.changed","configRevision":"0"})"), IsOk());
  EXPECT_EQ(turner_.Next(), R"({"kind":"settings.changed","configRevision":"0"})");
  // The answers in the order of their request ids. A key without a value is no failure: request 2
  // gets revision 0 and no "value" member. Cancelling "zz", a timer that was never set, succeeds
  // too.
  const std::vector<std::string> want = {
      R"({"kind":"request.completed","requestID":"1","result":{"kind":"state.get","revision":"4","value":{"a":[1,true,"x"]}}})",
      R"({"kind":"request.completed","requestID":"2","result":{"kind":"state.get","revision":"0"}})",
      R"({"kind":"request.completed","requestID":"3","result":{"kind":"state.cas","revision":"1"}})",
      R"({"kind":"request.completed","requestID":"4","result":{"kind":"state.delete","revision":"1"}})",
      R"({"kind":"request.completed","requestID":"5","result":{"kind":"timer.set"}})",
      R"({"kind":"request.completed","requestID":"6","result":{"kind":"timer.cancel"}})",
      R"({"kind":"request.completed","requestID":"7","result":{"kind":"ui.publish"}})",
      R"({"kind":"request.completed","requestID":"8","result":{"kind":"locale.get","country":"DE","language":"de","source":"system","languageSource":"system","zoneCountries":["DE"]}})",
      R"({"kind":"request.completed","requestID":"9","result":{"kind":"geo.resolve","country":"FR"}})",
      R"({"kind":"request.completed","requestID":"10","result":{"kind":"catalog.popular","catalogRevision":"2024.1","rows":[{"origin":"sonavel.catalog","id":"st_1"},{"origin":"sonavel.catalog","id":"st_2"}],"tiers":[1,3]}})",
  };
  // The event itself was the first turn; the eight outcomes follow one per turn, in the order the
  // actor listed its effects.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(turner_.Next(), want[i]);
  // At most eight tickets are in flight: the rest in another turn.
  turner_.Answer([](const std::string& ev) {
    if (ev != R"({"kind":"settings.changed","configRevision":"0"})") return Result();
    return Result(Eff(9, "sonavel.geo", "geo.resolve") + "," +
                  Eff(10, "sonavel.catalog", "catalog.popular", R"({"limit":50,"country":"DE"})"));
  });
  ASSERT_THAT(r_->Post(R"({"kind":"settings.changed","configRevision":"0"})"), IsOk());
  EXPECT_EQ(turner_.Next(), R"({"kind":"settings.changed","configRevision":"0"})");
  for (size_t i = 8; i < 10; ++i) EXPECT_EQ(turner_.Next(), want[i]);
  // The timer "t" of request 5 is still armed: its completion only said that it was set. It fires
  // 100 ms later as an event of its own and then no longer counts as pending.
  EXPECT_EQ(r_->PendingTimers(), 1);
  clock_.Advance(100ms);
  EXPECT_EQ(turner_.Next(), R"({"kind":"timer.fired","timerID":"t"})");
  EXPECT_EQ(r_->PendingTimers(), 0);
  // The port gets the value as JSON text, "1", not as a parsed number.
  EXPECT_EQ(ui_.published, (std::vector<FakeUI::Item>{{"plain", 3, "1"}}));
  EXPECT_EQ(state_.data["n"].value, std::nullopt);
  // The actor asked for 50 rows, but the port is asked for 20. The language it left out arrives as
  // an empty string.
  EXPECT_THAT(catalog_.asked, ElementsAre(FakeCatalog::Ask{"DE", "", 20}));
}

TEST_F(RouterTest, PortFailuresBecomeWireCodes) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string effect;
    std::string code;
  };
  // Each case breaks one port and expects effect 1 to be answered with the given code. A router
  // Error from a port keeps its code ("busy" from geo), while the plain "disk" error becomes
  // dependency_unavailable. A store that reports success with revision 0 counts as failed too.
  std::vector<Case> cases = {
      {"stored 1.5",
       [&] {
         // Valid JSON, but not a value that the router hands to the actor; whole numbers such as
         // the 1 in the previous test's array do pass.
         state_.data["k"] = {"1.5", 2};
       },
       Eff(1, "sonavel.state", "state.get", R"({"key":"k"})"), "dependency_unavailable"},
      {"stored null",
       [&] {
         // A stored null is not the same as no value: the latter is answered with success and
         // revision 0.
         state_.data["k"] = {"null", 2};
       },
       Eff(1, "sonavel.state", "state.get", R"({"key":"k"})"), "dependency_unavailable"},
      {"conflict", [&] { state_.conflict = true; },
       Eff(1, "sonavel.state", "state.cas",
           R"({"key":"k","expectedRevision":"0","value":1,"idempotencyKey":"idem-0003"})"),
       "state_conflict"},
      {"revision 0", [&] { state_.zero = true; },
       Eff(1, "sonavel.state", "state.cas",
           R"({"key":"k","expectedRevision":"0","value":1,"idempotencyKey":"idem-0003"})"),
       "dependency_unavailable"},
      {"other store error", [&] { state_.fail = base::Error::New("disk"); },
       Eff(1, "sonavel.state", "state.get", R"({"key":"k"})"), "dependency_unavailable"},
      {"geo", [&] { geo_.fail = Refusal("busy", "x"); }, Eff(1, "sonavel.geo", "geo.resolve"),
       "busy"},
      {"undeclared type", [&] { ui_.types["w"] = "widgets/1"; },
       Eff(1, "sonavel.ui", "ui.publish", R"({"id":"w","revision":"1","value":1})"),
       "invalid_output"},
      {"bad tiers",
       [&] {
         // Tiers may not fall from one row to the next; here the last row goes from 3 back to 2.
         catalog_.answer = {"r", {{"a", 1}, {"b", 1}, {"c", 3}, {"d", 2}}};
       },
       Eff(1, "sonavel.catalog", "catalog.popular", R"({"limit":5})"), "dependency_unavailable"},
      {"tier 5",
       [&] {
         catalog_.answer = {"r", {{"a", 5}}};
       },
       Eff(1, "sonavel.catalog", "catalog.popular", R"({"limit":5})"), "dependency_unavailable"},
      {"tier 0",
       [&] {
         catalog_.answer = {"r", {{"a", 0}}};
       },
       Eff(1, "sonavel.catalog", "catalog.popular", R"({"limit":5})"), "dependency_unavailable"},
      {"repeated id",
       [&] {
         // The tiers are in order, so the repeated id alone spoils the answer.
         catalog_.answer = {"r", {{"a", 1}, {"a", 2}}};
       },
       Eff(1, "sonavel.catalog", "catalog.popular", R"({"limit":5})"), "dependency_unavailable"},
      {"bad revision",
       [&] {
         // The empty row list is not what is tested here; the space inside the revision is.
         catalog_.answer = {"r r", {}};
       },
       Eff(1, "sonavel.catalog", "catalog.popular", R"({"limit":5})"), "dependency_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the previous case's router before the fakes change, because its run task may still be
    // reading them.
    TearDown();
    state_.data.clear();
    // catalog_.answer needs no reset, since each catalog case sets its own.
    state_.conflict = state_.zero = false;
    state_.fail = {};
    geo_.fail = {};
    ui_.types.clear();
    c.setup();
    Running(Base());
    turner_.Answer([&](const std::string& ev) {
      return ev == R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})"
                 ? Result(c.effect)
                 : Result();
    });
    ASSERT_THAT(
        r_->Post(R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})"),
        IsOk());
    // Skips the page event itself; the completion is the turn after it.
    turner_.Next();
    EXPECT_EQ(turner_.Next(), errorEvent(1, c.code));
  }
}

TEST_F(RouterTest, AnUnroutableEffectAnswersEveryEffectOfItsTurn) {
  Config c = Base();
  // Without this port no geo effect can be routed.
  c.Geo = nullptr;
  Running(std::move(c));
  turner_.Answer([](const std::string& ev) {
    if (ev.find("state.page") == std::string::npos) return Result();
    return Result(Eff(1, "sonavel.timer", "timer.set", R"({"timerID":"t","delayMs":100})") + "," +
                  Eff(2, "sonavel.geo", "geo.resolve"));
  });
  ASSERT_THAT(r_->Post(R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})"),
              IsOk());
  turner_.Next();
  // Effect 1 could have run by itself but shares the code of effect 2: a turn's effects are routed
  // together or not at all. That no timer is pending below shows that it was not carried out.
  EXPECT_EQ(turner_.Next(), errorEvent(1, "unsupported_service"));
  EXPECT_EQ(turner_.Next(), errorEvent(2, "unsupported_service"));
  EXPECT_EQ(r_->PendingTimers(), 0);
  // One diagnostic for the whole turn, not one per refused effect.
  EXPECT_THAT(Kinds(), ElementsAre("turn-rejected"));
}

TEST_F(RouterTest, ARefusedTurnCarriesTheEndpointPath) {
  Running(Base());
  // The endpoint "other" was not approved either, but the answer names the service, since Base()
  // has no broker to carry any request.
  turner_.Answer([](const std::string& ev) {
    if (ev.find("state.page") == std::string::npos) return Result();
    return Result(
        Eff(1, "sonavel.network", "network.request", R"({"endpoint":"other","query":{}})"));
  });
  ASSERT_THAT(r_->Post(R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})"),
              IsOk());
  turner_.Next();
  EXPECT_EQ(turner_.Next(), errorEvent(1, "unsupported_service"));  // no broker configured
}

TEST_F(RouterTest, TimersKeepToEightAndDieWithTheirInstance) {
  Running(Base());
  // Counts the page turns. It is atomic because the script runs on the router's run task.
  std::atomic<int> round{0};
  turner_.Answer([&](const std::string& ev) {
    if (ev.find("state.page") == std::string::npos) return Result();
    int now = round++;
    if (now == 0) {
      std::string effects;
      for (int i = 1; i <= 8; ++i) {
        if (i > 1) effects += ",";
        effects += Eff(static_cast<uint64_t>(i), "sonavel.timer", "timer.set",
                       R"({"timerID":"t)" + std::to_string(i) + R"(","delayMs":1000})");
      }
      return Result(effects);
    }
    // The second page asks for a ninth timer, t9, with request 9. The third sets t1 once more,
    // with request 10.
    std::string id = now == 1 ? "t9" : "t1";
    return Result(Eff(static_cast<uint64_t>(8 + now), "sonavel.timer", "timer.set",
                      R"({"timerID":")" + id + R"(","delayMs":1000})"));
  });
  const std::string page =
      R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})";
  ASSERT_THAT(r_->Post(page), IsOk());
  turner_.Next();
  for (uint64_t i = 1; i <= 8; ++i) {
    EXPECT_EQ(turner_.Next(), resultEvent(i, R"({"kind":"timer.set"})"));
  }
  ASSERT_THAT(r_->Post(page), IsOk());
  turner_.Next();
  // All eight places are taken by t1 to t8, so t9 is refused and the timers already set stay as
  // they are.
  EXPECT_EQ(turner_.Next(), errorEvent(9, "quota_exceeded"));
  EXPECT_EQ(r_->PendingTimers(), 8);
  // Setting t1 again replaces it: its first schedule never fires.
  clock_.Advance(500ms);
  ASSERT_THAT(r_->Post(page), IsOk());
  turner_.Next();
  EXPECT_EQ(turner_.Next(), resultEvent(10, R"({"kind":"timer.set"})"));
  // Setting an id that is already armed takes no new place, so it works even with eight timers
  // pending.
  EXPECT_EQ(r_->PendingTimers(), 8);
  // The clock is now at 1000 ms: t2 to t8 fire, seven events, while t1, set again at 500 ms, is
  // not due before 1500 ms.
  clock_.Advance(500ms);
  for (int i = 2; i <= 8; ++i) turner_.Next();
  EXPECT_FALSE(turner_.Poll().has_value());
  // A new instance: the replaced t1 never fires.
  ASSERT_THAT(r_->Begin(Bind()), IsOk());
  EXPECT_EQ(r_->PendingTimers(), 0);
  // Goes past 1500 ms, when t1 would have been due. "started" being the next event shows that
  // Begin dropped it.
  clock_.Advance(1s);
  ASSERT_THAT(r_->Post(R"({"kind":"started"})"), IsOk());
  EXPECT_EQ(turner_.Next(), R"({"kind":"started"})");
}

TEST_F(RouterTest, BeginKeepsOnlyCompletionsOfTheSameIncarnation) {
  Running(Base());
  turner_.Hold();
  turner_.Answer([](const std::string& ev) {
    if (ev.find("state.page") == std::string::npos) return Result();
    return Result(Eff(1, "sonavel.timer", "timer.cancel", R"({"timerID":"a"})"));
  });
  const std::string page =
      R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})";
  ASSERT_THAT(r_->Post(page), IsOk());
  ASSERT_TRUE(turner_.AwaitStarted(2));
  // Page 1 has to be queued while page 0 is still in its turn; posted after the release, it could
  // land behind the completion.
  ASSERT_THAT(r_->Post(R"({"kind":"state.page","page":1,"revision":"1","entries":[],"last":true})"),
              IsOk());
  turner_.Release();
  EXPECT_EQ(turner_.Next(), page);
  // The completion of effect 1 is queued behind page 1; a new instance of
  // the same incarnation keeps it and drops page 1.
  turner_.Hold();
  EXPECT_THAT(turner_.Next(), ::testing::HasSubstr(R"("page":1)"));
  // turner_.inc has not changed, so this is a new instance of the same incarnation, which is the
  // condition for keeping the completion.
  ASSERT_THAT(r_->Begin(Bind()), IsOk());
  turner_.Release();
  EXPECT_EQ(turner_.Next(), resultEvent(1, R"({"kind":"timer.cancel"})"));
}

TEST_F(RouterTest, ProviderResultsAndFailuresReachTheSink) {
  Running(Base());
  // Three outcomes: 7 answers its own invocation, 8 fails its turn with "busy", and 9 answers for
  // invocation 99, which is not open.
  turner_.Answer([](const std::string& ev) {
    if (ev.find(R"("invocationID":"7")") != std::string::npos) {
      return Result("", R"({"invocationID":"7","result":{"status":"ok","x":"<"}})");
    }
    if (ev.find(R"("invocationID":"8")") != std::string::npos) return std::string("error:busy");
    if (ev.find(R"("invocationID":"9")") != std::string::npos) {
      return Result("", R"({"invocationID":"99","result":{}})");
    }
    return Result();
  });
  // The invocations below carry revision 5 while the authority is at 3, and are accepted all the
  // same. The sink gets the 5 of the event.
  auth_->SetConfigRevision(kDiscover, 3);
  ASSERT_THAT(
      r_->Post(
          R"({"kind":"provider.invoke","invocationID":"7","configRevision":"5","role":"artwork","request":{}})"),
      IsOk());
  ASSERT_THAT(
      r_->Post(
          R"({"kind":"provider.invoke","invocationID":"8","configRevision":"5","role":"artwork","request":{}})"),
      IsOk());
  ASSERT_THAT(
      r_->Post(
          R"({"kind":"provider.invoke","invocationID":"9","configRevision":"5","role":"artwork","request":{}})"),
      IsOk());
  ASSERT_THAT(r_->Post(R"({"kind":"stop"})"), IsOk());
  // Turns run one at a time, so once the fourth event, "stop", has reached the actor, the three
  // invocations have been dealt with and the sink can be read.
  for (int i = 0; i < 4; ++i) turner_.Next();
  std::scoped_lock lock(provider_.mu);
  EXPECT_THAT(provider_.results,
              ElementsAre(FakeProvider::Got{7, 5, R"({"status":"ok","x":"\u003c"})"}));
  EXPECT_THAT(provider_.failed, ElementsAre(std::pair<uint64_t, std::string>{8, "busy"}));
}

TEST_F(RouterTest, AFullQueueDisablesTheActor) {
  std::atomic<int> disabled{0};
  Config c = Base();
  c.OnDisable = [&] { ++disabled; };
  Make(std::move(c));
  ASSERT_THAT(r_->Begin(Bind(kOther)), IsOk());
  turner_.Hold();
  ASSERT_THAT(r_->Post(Invoke(100, 200)), IsOk());
  ASSERT_TRUE(turner_.AwaitStarted(1));
  // The held turn is out of the queue, so all 64 places can be filled behind it.
  for (int i = 1; i <= 64; ++i) {
    ASSERT_THAT(r_->Post(R"({"kind":"state.page","page":)" + std::to_string(i) +
                         R"(,"revision":"1","entries":[],"last":true})"),
                IsOk());
  }
  // The turn answers a state effect without the permission for it: the
  // refusal does not fit the queue.
  turner_.Answer([](const std::string&) {
    return Result(Eff(1, "sonavel.ui", "ui.publish", R"({"id":"a","revision":"1","value":1})"));
  });
  turner_.Release();
  // The actor is disabled from the run task, so the test polls for it, for about one second of
  // real time at most.
  for (int i = 0; i < 100 && disabled.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(disabled.load(), 1);
  EXPECT_EQ(Why(r_->Post(Invoke(200, 200))), Pair("quota_exceeded", "disabled"));
  // Contains rather than an exact list, because the refused effect may be logged as well.
  EXPECT_THAT(Kinds(), ::testing::Contains("overflow"));
  // A new Begin lifts the disabled state and drops the 64 queued pages, so there is room again.
  ASSERT_THAT(r_->Begin(Bind(kOther)), IsOk());
  EXPECT_THAT(r_->Post(Invoke(200, 200)), IsOk());
}

// ---- answers ----

TEST_F(RouterTest, LocaleFactsAreNormalised) {
  // Forty well-formed codes, AA to AJ through DA to DJ. In sorted order DB is the 32nd and DC the
  // 33rd, so the list is cut after 32.
  std::vector<std::string> forty;
  for (char a = 'A'; a <= 'D'; ++a) {
    for (char b = 'A'; b <= 'J'; ++b) forty.push_back(std::string{a, b});
  }
  struct Case {
    std::string name;
    LocaleFacts in;
    std::string want;
  };
  // Malformed facts are dropped, not repaired: "de" is not raised to "DE", and a country that is
  // dropped takes its source with it, which becomes "none". An unknown source does the same to a
  // country that is valid.
  std::vector<Case> cases = {
      {"lower-case manual country",
       {"de", "manual", "en", "manual", {}},
       R"({"kind":"locale.get","country":null,"language":"en","source":"none","languageSource":"manual","zoneCountries":[]})"},
      {"zones sorted and unique",
       {"DE", "system", "", "none", {"FR", "DE", "FR", "xx"}},
       R"({"kind":"locale.get","country":"DE","language":null,"source":"system","languageSource":"none","zoneCountries":["DE","FR"]})"},
      {"unknown source",
       {"DE", "guess", "deu", "system", {}},
       R"({"kind":"locale.get","country":null,"language":"deu","source":"none","languageSource":"system","zoneCountries":[]})"},
  };
  Running(Base());
  turner_.Answer([](const std::string& ev) {
    if (ev.find("state.page") == std::string::npos) return Result();
    return Result(Eff(1, "sonavel.locale", "locale.get"));
  });
  uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The router reads the facts from its run task, hence the lock.
      std::scoped_lock lock(locale_.mu);
      locale_.facts = c.in;
    }
    ASSERT_THAT(r_->Begin(Bind()), IsOk());
    ASSERT_THAT(
        r_->Post(R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})"),
        IsOk());
    turner_.Next();
    EXPECT_EQ(turner_.Next(), resultEvent(1, c.want));
    ++n;
  }
  {
    std::scoped_lock lock(locale_.mu);
    locale_.facts = {"", "none", "", "none", forty};
  }
  ASSERT_THAT(r_->Begin(Bind()), IsOk());
  ASSERT_THAT(r_->Post(R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})"),
              IsOk());
  turner_.Next();
  std::string got = turner_.Next();
  EXPECT_NE(got.find(R"("DB")"), std::string::npos);
  EXPECT_EQ(got.find(R"("DC")"), std::string::npos);  // the 33rd of 40 is cut
}

// A discovery state as the discover module publishes it.
std::string Block(uint64_t rev, std::string_view source, std::string_view country,
                  std::string_view manualCountry = "auto") {
  // The remaining fields are derived from the arguments so that they agree with each other: no
  // country means tier 4 and the header "global", a country means tier 2 and "country", and just
  // the source "server" sets the attribution. A refusal then comes from the arguments a test
  // chose.
  std::string c = country.empty() ? "null" : "\"" + std::string(country) + "\"";
  int tier = country.empty() ? 4 : 2;
  std::string header = country.empty() ? "global" : "country";
  return R"({"id":"popular","revision":"1","type":"discovery.state/1","value":{"stations":[{"origin":"sonavel.catalog","id":"st_1"}],"tier":)" +
         std::to_string(tier) + R"(,"header":")" + header + R"(","country":)" + c +
         R"(,"language":null,"source":")" + std::string(source) + R"(","manualCountry":")" +
         std::string(manualCountry) +
         R"(","manualLanguage":"auto","pending":false,"attribution":)" +
         (source == "server" ? "true" : "false") + R"(,"revision":")" + std::to_string(rev) +
         "\"}}";
}

TEST_F(RouterTest, ADiscoveryStateMustAgreeWithTheApplication) {
  ui_.types["popular"] = "discovery.state/1";
  {
    std::scoped_lock lock(locale_.mu);
    locale_.facts = {"DE", "system", "", "none", {"DE"}};
  }
  auth_->SetConfigRevision(kDiscover, 4);
  Running(Base());
  // Captured by reference: publish() sets it before posting the page, and the script returns it in
  // that page's turn.
  std::string effects;
  turner_.Answer([&](const std::string& ev) {
    if (ev.find("state.page") == std::string::npos) return Result();
    return Result(effects);
  });
  auto publish = [&](std::string body) {
    effects = Eff(1, "sonavel.ui", "ui.publish", body);
    EXPECT_THAT(
        r_->Post(R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})"),
        IsOk());
    turner_.Next();
    return turner_.Next();
  };
  const std::string ok = resultEvent(1, R"({"kind":"ui.publish"})");
  // The state has to match three things: the authority's revision (4), the locale port's country
  // (DE, from the system) and the manual choice ("auto", as there is none). Each refusal below
  // breaks one or two of them, and a wrong revision has a code of its own, stale_context.
  EXPECT_EQ(publish(Block(4, "os", "DE")), ok);
  EXPECT_EQ(publish(Block(3, "os", "DE")), errorEvent(1, "stale_context"));
  EXPECT_EQ(publish(Block(4, "os", "FR")), errorEvent(1, "invalid_output"));
  EXPECT_EQ(publish(Block(4, "manual", "DE", "DE")), errorEvent(1, "invalid_output"));
  EXPECT_EQ(publish(Block(4, "os", "DE", "DE")), errorEvent(1, "invalid_output"));
  // DE is also among the port's zone countries, so it may be given as found by time zone.
  EXPECT_EQ(publish(Block(4, "timezone", "DE")), ok);
  EXPECT_EQ(publish(Block(4, "none", "")), ok);
  // "server" only after a geo.resolve of this revision answered that country.
  EXPECT_EQ(publish(Block(4, "server", "FR")), errorEvent(1, "invalid_output"));
  effects = Eff(1, "sonavel.geo", "geo.resolve");
  ASSERT_THAT(r_->Post(R"({"kind":"state.page","page":0,"revision":"1","entries":[],"last":true})"),
              IsOk());
  turner_.Next();
  // The first call took the page, this one the geo answer, which is FR in the fake. From here on
  // the router knows that FR was answered under revision 4.
  turner_.Next();
  EXPECT_EQ(publish(Block(4, "server", "FR")), ok);
  // The geo answers seen belong to one revision: after the move to 5, the same country needs a new
  // geo.resolve.
  auth_->SetConfigRevision(kDiscover, 5);
  EXPECT_EQ(publish(Block(5, "server", "FR")), errorEvent(1, "invalid_output"));
  std::scoped_lock lock(ui_.mu);
  // The four accepted states: os, timezone, none and server. The refused ones did not reach the
  // port.
  EXPECT_EQ(ui_.published.size(), 4u);
}

// ---- the CPU budget ----

TEST_F(RouterTest, ABudgetHoldsTurnsBackAndThreeStrikesDisable) {
  std::atomic<int> disabled{0};
  Config c = Base();
  // The window is left at its default of 10 s, which the meter divides into 20 slots of 500 ms.
  c.CPUBudget = 1s;
  c.OnDisable = [&] { ++disabled; };
  Make(std::move(c));
  ASSERT_THAT(r_->Begin(Bind(kOther)), IsOk());
  // Every turn takes 1 s of router time.
  turner_.during = [&] { clock_.Advance(1s); };
  ASSERT_THAT(r_->Post(Invoke(1, 200)), IsOk());
  ASSERT_THAT(r_->Post(Invoke(2, 200)), IsOk());
  EXPECT_THAT(turner_.Next(), ::testing::HasSubstr(R"("invocationID":"1")"));
  // The second waits, slot by slot, until the first turn's second ages out.
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  EXPECT_FALSE(turner_.Poll().has_value());
  // The wait is armed for one slot, 10 s / 20 = 500 ms, not for the whole window. Using exactly 1
  // s of a 1 s budget is already enough to hold the next turn back.
  EXPECT_EQ(clock_.NextTimer(), clock_.Monotonic() + 500ms);
  turner_.during = nullptr;
  // 20 steps of 500 ms make the 10 s window. Before each step the second event must still be
  // waiting, and after the last it runs.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(turner_.Poll().has_value());
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    clock_.Advance(500ms);
  }
  EXPECT_THAT(turner_.Next(), ::testing::HasSubstr(R"("invocationID":"2")"));
  // The actor was over budget in a single window, which does not disable it.
  EXPECT_EQ(disabled.load(), 0);
}

TEST_F(RouterTest, OverBudgetInThreeWindowsInARowDisablesTheActor) {
  std::atomic<int> disabled{0};
  Config c = Base();
  c.CPUBudget = 1s;
  c.OnDisable = [&] { ++disabled; };
  Make(std::move(c));
  ASSERT_THAT(r_->Begin(Bind(kOther)), IsOk());
  // Every turn takes 2 s: the actor is over budget after each one, and each
  // next turn runs once the last one's time has aged out of the window, a
  // window later: strikes 1, 2, 3.
  turner_.during = [&] { clock_.Advance(2s); };
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_THAT(r_->Post(Invoke(i, 200)), IsOk());
  int turns = 0;
  // Moves the clock slot by slot while the run task waits on it; the last
  // strike disables the actor instead of arming another wait.
  for (int step = 0; step < 2000 && disabled.load() == 0; ++step) {
    while (turner_.Poll()) ++turns;
    // The 50 ms are real time: when no wait is armed, because a turn is running or the actor has
    // just been disabled, the loop goes round and looks again instead of blocking.
    if (clock_.BlockUntilTimers(1, 50ms)) clock_.Advance(500ms);
  }
  while (turner_.Poll()) ++turns;
  EXPECT_EQ(disabled.load(), 1);
  EXPECT_EQ(turns, 3);  // the fourth never ran
  std::vector<std::string> kinds = Kinds();
  // The diagnostic is written once, when the actor is disabled, not for each strike.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "cpu-budget"), 1);
  EXPECT_EQ(Why(r_->Post(Invoke(9, 200))), Pair("quota_exceeded", "disabled"));
}

TEST_F(RouterTest, WithoutABudgetNothingWaits) {
  Make(Base());
  ASSERT_THAT(r_->Begin(Bind(kOther)), IsOk());
  // Five turns use 25 s of router time. The test itself does not move the clock, so a router that
  // armed a wait would bring no further turn.
  turner_.during = [&] { clock_.Advance(5s); };
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_THAT(r_->Post(Invoke(i, 200)), IsOk());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(turner_.Next().empty());
}

}  // namespace
}  // namespace sonavel::pluginrouter
