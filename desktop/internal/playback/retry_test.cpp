// Reconnecting: the jittered back-off, outages, waiting for the network, and
// the local-network approval and credentials of a connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/io/io.h"
#include "contracts/flakeid/flakeid.h"
#include "playback/coordinator.h"
#include "playback/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::playback {
namespace {

using fakes::IntAttr;
using fakes::TextAttr;

// Runs the coordinator against a Rig that supplies scripted opens, a hand-driven clock and
// recorded events. The Retry tests mostly play a station, break its session with a retryable
// error, move the clock by the expected wait and check the snapshot and the "retry" events. Opens
// run on the connect task, so a test waits for a stage, a session or an event count before it
// moves the clock on. The Connect tests leave the clock alone: they replace the gate, the login
// source or the resolver and inspect the OpenRequest that arrives.
base::Error Retryable(Duration after = Duration::zero()) {
  return MakeSourceError({.Code = "connectionFailed", .Retry = true, .RetryAfter = after});
}

// Breaks the playing session of `s` with a retryable error.
void Break(Rig& rig, const std::shared_ptr<FakeSession>& s) {
  // The failure is set before the pull, so that the coordinator meets it the way it would in
  // playback, through the output reading its source.
  s->Fail(Retryable());
  rig.out->Pull();
  // A failed ASSERT leaves only this helper, not the calling test, which then runs on and reports
  // further failures of its own.
  ASSERT_TRUE(rig.WaitStage(Stage::kReconnecting));
}

// A "retry" event is recorded when an attempt is scheduled, not when it connects: once attempt 1
// has failed and attempt 2 is waiting, the count is already 2.
size_t Retries(Rig& rig) { return rig.events.Of("retry").size(); }

// Being retryable is not enough: a station that has not played yet goes straight to failed, with
// one "error" event and no "retry" event.
TEST(Retry, FirstConnectFailureFailsAtOnce) {
  Rig rig;
  rig.open.ThenFail(Retryable());
  rig.c->Play("st_1", "http://radio.example/1");
  ASSERT_TRUE(rig.WaitStage(Stage::kFailed));
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Code, "connectionFailed");
  EXPECT_EQ(s.State, State::kFailed);
  EXPECT_EQ(Retries(rig), 0u);
  auto errs = rig.events.Of("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(TextAttr(errs[0], "component"), "open");
}

// Walks one outage per jitter value from the first attempt to giving up, with every reconnect
// failing.
TEST(Retry, BackOffTableAndGiveUp) {
  struct Case {
    double jitter;
    std::vector<Duration> delays;  // of attempts 1, 2, …
  };
  // Jitter 0.5 gives the plain delays and 0.0 gives 0.8 of them, such as 30 s becoming 24 s. Both
  // rows add up to exactly 120 s, which is still allowed; one more wait would make 150 s or 144 s,
  // so the outage ends there.
  std::vector<Case> cases = {
      {0.5, {0s, 1s, 2s, 4s, 8s, 15s, 30s, 30s, 30s}},
      {0.0, {0s, 800ms, 1600ms, 3200ms, 6400ms, 12s, 24s, 24s, 24s, 24s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jitter);
    Rig rig;
    rig.jitter = c.jitter;
    std::shared_ptr<FakeSession> s = rig.PlayStation();
    rig.clock.Advance(60s);
    // Twenty failures are more than the 9 or 10 attempts the rows allow, so the script cannot run
    // out and let a reconnect succeed.
    for (int i = 0; i < 20; ++i) rig.open.ThenFail(Retryable());
    Break(rig, s);
    EXPECT_EQ(rig.Snap().State, State::kReconnecting);
    for (size_t k = 1;; ++k) {
      // Failing must also end this wait, because the last pass sees no new event: after 9 retries,
      // k is 10 and the count stays at 9.
      ASSERT_TRUE(
          Eventually([&] { return Retries(rig) == k || rig.Snap().Stage == Stage::kFailed; }));
      if (rig.Snap().Stage == Stage::kFailed) {
        EXPECT_EQ(k - 1, c.delays.size()) << "gives up when the next wait passes 120 s";
        break;
      }
      // Also keeps c.delays[k - 1] below within the row.
      ASSERT_LE(k, c.delays.size()) << "retried too long";
      diag::Event e = rig.events.Of("retry").back();
      EXPECT_EQ(IntAttr(e, "attempt"), static_cast<int64_t>(k));
      EXPECT_EQ(IntAttr(e, "delayMs"),
                std::chrono::duration_cast<std::chrono::milliseconds>(c.delays[k - 1]).count());
      EXPECT_EQ(TextAttr(e, "reason"), "connectionFailed");
      // The clock has not moved since the attempt was scheduled, so the time left is still the
      // whole delay.
      Snapshot snap = rig.Snap();
      EXPECT_EQ(snap.Attempt, static_cast<int>(k));
      EXPECT_EQ(snap.RetryIn, c.delays[k - 1]);
      // Moving by exactly the delay fires the timer; the scripted failure then leads to the next
      // pass. For attempt 1 this is an advance of 0 s.
      rig.clock.Advance(c.delays[k - 1]);
    }
    EXPECT_EQ(rig.Snap().Code, "connectionFailed");
  }
}

// Attempts are numbered per outage, and playing again does not end an outage by itself: 5 s of
// play keep the count going, 10 s reset it.
TEST(Retry, ShortRecoveryContinuesTheOutageLongOneStartsAnew) {
  Rig rig;
  std::shared_ptr<FakeSession> s = rig.PlayStation();
  rig.clock.Advance(60s);
  Break(rig, s);
  rig.clock.Advance(0s);  // attempt 1 after 0 s
  std::shared_ptr<FakeSession> s2 = rig.open.Session(2);
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  EXPECT_EQ(rig.Snap().State, State::kReconnecting) << "an attempt of an outage";
  s2->Start();
  // Playing has to be reached before the clock moves, or the 5 s would not count as play.
  ASSERT_TRUE(rig.WaitStage(Stage::kPlaying));
  rig.clock.Advance(5s);
  Break(rig, s2);
  EXPECT_EQ(rig.Snap().Attempt, 2) << "5 s of play continue the outage";
  // 1 s is the second delay of the back-off, so the delay continues along with the attempt number.
  EXPECT_EQ(rig.Snap().RetryIn, 1s);

  rig.clock.Advance(1s);
  std::shared_ptr<FakeSession> s3 = rig.open.Session(3);
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  s3->Start();
  ASSERT_TRUE(rig.WaitStage(Stage::kPlaying));
  rig.clock.Advance(10s);
  Break(rig, s3);
  EXPECT_EQ(rig.Snap().Attempt, 1) << "10 s of play start a new outage";
}

// A station resumed behind live that breaks is opened again at the live
// edge: the delay of the old connection is no longer shown.
TEST(Retry, AReconnectPlaysAtTheLiveEdge) {
  Rig rig;
  std::shared_ptr<FakeSession> s = rig.PlayStation();
  rig.c->Pause();
  // Set before Resume, which returns this pair: the session can continue, and it plays 10 s behind
  // live.
  s->resumeWith = {true, 10s};
  rig.c->Resume();
  ASSERT_EQ(rig.Snap().Delay, 10s);
  rig.clock.Advance(60s);
  Break(rig, s);
  EXPECT_EQ(rig.Snap().Delay, Duration::zero()) << "while reconnecting";
  rig.clock.Advance(0s);  // attempt 1 after 0 s
  std::shared_ptr<FakeSession> again = rig.open.Session(2);
  ASSERT_TRUE(again);
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  again->Start();
  ASSERT_TRUE(rig.WaitStage(Stage::kPlaying));
  EXPECT_EQ(rig.Snap().Delay, Duration::zero());
}

// A wait named by the error replaces the table's delay, even above its longest step of 30 s, but
// still counts towards the 120 s. Attempt 2 runs at 45 s and attempt 3 at 90 s; a fourth would
// fall at 135 s, so none is scheduled.
TEST(Retry, ServerWaitMayExceedTheCap) {
  Rig rig;
  std::shared_ptr<FakeSession> s = rig.PlayStation();
  rig.clock.Advance(60s);
  rig.open.ThenFail(Retryable(45s));
  rig.open.ThenFail(Retryable(45s));
  rig.open.ThenFail(Retryable(45s));
  Break(rig, s);
  // The break itself named no wait, so attempt 1 still comes after 0 s; its failure is the first
  // to bring the 45 s.
  rig.clock.Advance(0s);
  ASSERT_TRUE(Eventually([&] { return Retries(rig) == 2; }));
  EXPECT_EQ(IntAttr(rig.events.Of("retry").back(), "delayMs"), 45000);
  rig.clock.Advance(45s);
  ASSERT_TRUE(Eventually([&] { return Retries(rig) == 3; }));
  rig.clock.Advance(45s);  // now at 90 s: 90 + 45 > 120
  ASSERT_TRUE(rig.WaitStage(Stage::kFailed));
  EXPECT_EQ(Retries(rig), 3u);
}

TEST(Retry, NetworkDownWaitsForTheNetwork) {
  Rig rig;
  std::shared_ptr<FakeSession> s = rig.PlayStation();
  // Reported before the break, so the coordinator already knows there is no network when it
  // decides how to reconnect.
  rig.c->HandleSystem(SystemEvent::kNetworkDown);
  Break(rig, s);
  Snapshot w = rig.Snap();
  EXPECT_TRUE(w.WaitingForNetwork);
  EXPECT_EQ(w.Code, "networkUnavailable");
  EXPECT_EQ(w.RetryIn, Duration::zero());
  EXPECT_EQ(TextAttr(rig.events.Of("retry").back(), "reason"), "waitNetwork");
  // Far beyond the 120 s after which timed retries give up: waiting for the network does not use
  // up that limit.
  rig.clock.Advance(10min);
  EXPECT_EQ(rig.open.Count(), 1u) << "no reconnect timer";
  rig.c->HandleSystem(SystemEvent::kNetworkUp);
  // The clock is not moved after the network returns, so this open comes from the event itself.
  // Attempt stays 0 because no timed attempt was scheduled.
  EXPECT_TRUE(rig.open.Session(2));
  Snapshot up = rig.Snap();
  EXPECT_FALSE(up.WaitingForNetwork);
  EXPECT_EQ(up.Attempt, 0);
}

TEST(Retry, ResumeWhileReconnectingRetriesAtOnce) {
  Rig rig;
  std::shared_ptr<FakeSession> s = rig.PlayStation();
  rig.clock.Advance(60s);
  rig.open.ThenFail(Retryable());
  Break(rig, s);
  rig.clock.Advance(0s);
  ASSERT_TRUE(Eventually([&] { return Retries(rig) == 2; }));
  // Shows that a timer is pending; the clock then stands still, so only Resume can cause the next
  // open.
  ASSERT_EQ(rig.Snap().RetryIn, 1s);
  rig.c->Resume();
  EXPECT_TRUE(rig.open.Session(2)) << "connected without waiting for the timer";
}

// The clock that the snapshot reads may pass the retry time before the
// timer fires: the time left is then 0, never negative.
TEST(Retry, RetryInNeverGoesNegative) {
  // Splits time in two: snapshots and play time read `wall`, while the retry timers stay on
  // rig.clock. That is why the 60 s of play below are added to `wall`.
  auto wall = std::make_shared<base::FakeClock>();
  Rig rig([wall](Config& c) {
    c.Now = [wall] { return Instant{wall->Now(), wall->Monotonic()}; };
  });
  std::shared_ptr<FakeSession> s = rig.PlayStation();
  wall->Advance(60s);
  rig.open.ThenFail(Retryable());
  Break(rig, s);
  rig.clock.Advance(0s);  // attempt 1 at once; attempt 2 waits 1 s
  ASSERT_TRUE(Eventually([&] { return Retries(rig) == 2; }));
  EXPECT_EQ(rig.Snap().RetryIn, 1s);
  wall->Advance(3s);  // the timers run on the other clock: nothing fires
  Snapshot late = rig.Snap();
  EXPECT_EQ(late.Stage, Stage::kReconnecting);
  // 3 s have passed of a 1 s wait, so plain subtraction would give -2 s.
  EXPECT_EQ(late.RetryIn, Duration::zero());
}

// ---- the connect's local-network check and credentials ----

class Gate : public LocalNetworkGate {
 public:
  bool Approved(const std::string&, const std::string&) override { return approved; }
  bool Confirm(const base::Context&, const LocalNetworkRequest& r) override {
    // Recorded before the throw, so a faulting gate still counts as having been asked.
    asked.push_back(r);
    if (fault) throw std::runtime_error("gate fault");
    return answer;
  }
  bool approved = false, answer = true, fault = false;
  std::vector<LocalNetworkRequest> asked;
};

// An ID with the "cs" prefix makes the station a custom one, which is what brings the gate into
// play; "st_1" does not.
std::string Custom() { return contracts::flakeid::Format("cs", 123456789012345); }

TEST(Connect, CustomStationsOnTheLocalNetworkNeedApproval) {
  struct Case {
    const char* name;
    std::string station, url;
    bool approved, answer, fault;
    std::vector<std::string> resolved;  // addresses the name resolves to
    // `asks` is whether Confirm is called, `trusted` the TrustOrigin of the open, `plays` whether
    // an open happens at all.
    bool asks, trusted, plays;
  };
  std::vector<Case> cases = {
      {"approved before",
       Custom(),
       "http://192.168.1.20:8000/s",
       true,
       true,
       false,
       {},
       false,
       true,
       true},
      {"asked and confirmed",
       Custom(),
       "http://192.168.1.20:8000/s",
       false,
       true,
       false,
       {},
       true,
       true,
       true},
      {"asked and refused",
       Custom(),
       "http://192.168.1.20:8000/s",
       false,
       false,
       false,
       {},
       true,
       false,
       false},
      {"gate fault",
       Custom(),
       "http://192.168.1.20:8000/s",
       false,
       true,
       true,
       {},
       true,
       false,
       false},
      {"public address", Custom(), "http://8.8.8.8/s", false, true, false, {}, false, false, true},
      {"name resolving to private only",
       Custom(),
       "http://radio.lan/s",
       false,
       true,
       false,
       {"10.0.0.5", "fd00::5"},
       true,
       true,
       true},
      {"name with a public address",
       Custom(),
       "http://radio.lan/s",
       false,
       true,
       false,
       {"10.0.0.5", "9.9.9.9"},
       false,
       false,
       true},
      {"catalog station never asks",
       "st_1",
       "http://192.168.1.20:8000/s",
       false,
       true,
       false,
       {},
       false,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([&](Config& cfg) {
      cfg.LookupIP = [&](const base::Context&,
                         const std::string&) -> base::Result<std::vector<base::netaddr::Addr>> {
        std::vector<base::netaddr::Addr> out;
        for (const std::string& a : c.resolved) out.push_back(*base::netaddr::Addr::Parse(a));
        return out;
      };
    });
    auto gate = std::make_shared<Gate>();
    gate->approved = c.approved;
    gate->answer = c.answer;
    gate->fault = c.fault;
    rig.c->SetLocalNetworkGate(gate);
    rig.c->Play(c.station, c.url);
    if (c.plays) {
      ASSERT_TRUE(rig.open.Session(1));
      // Session counts from 1 and Request from 0, so both refer to the first open here.
      EXPECT_EQ(rig.open.Request(0).TrustOrigin, c.trusted);
    } else {
      // A gate that throws ends like a refusal: back to idle, with nothing opened.
      ASSERT_TRUE(Eventually([&] { return rig.Snap().Stage == Stage::kIdle; }));
      Snapshot s = rig.Snap();
      EXPECT_EQ(s.Code, "") << "a refusal shows no failure";
      EXPECT_TRUE(rig.events.Of("error").empty());
      EXPECT_EQ(rig.open.Count(), 0u);
    }
    // Checked only once the outcome is known, when the gate has given its answer.
    ASSERT_EQ(gate->asked.size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(gate->asked[0].StationID, c.station);
      EXPECT_EQ(gate->asked[0].URL, c.url);
      EXPECT_NE(gate->asked[0].Host, "");
    }
  }
}

TEST(Connect, StationCredentials) {
  struct Creds : CredentialSource {
    std::optional<Credentials> StationCredentials(const std::string& id,
                                                  const std::string&) override {
      // Stands for a secret store that breaks; the exception must not stop the station from
      // opening.
      if (id == "st_boom") throw std::runtime_error("keyring fault");
      return Credentials{"user", "secret"};
    }
  };
  Rig rig;
  rig.c->SetCredentials(std::make_shared<Creds>());
  rig.c->Play("st_1", "http://radio.example/1");
  ASSERT_TRUE(rig.open.Session(1));
  ASSERT_TRUE(rig.open.Request(0).Basic.has_value());
  EXPECT_EQ(rig.open.Request(0).Basic->User, "user");
  rig.c->Play("st_boom", "http://radio.example/2");
  ASSERT_TRUE(rig.open.Session(2));
  EXPECT_FALSE(rig.open.Request(1).Basic.has_value()) << "a fault opens without credentials";
}

// The station's server is asked as soon as nothing needs the user first,
// while its login lookup (a secret store's round trips) has not answered:
// the request ahead names the address, the connect's generation and the
// trust the open will have; the open that follows carries the login found.
// A custom station whose address still needs the user's approval is not
// asked ahead.
TEST(Connect, TheStationIsAskedBesideItsLoginLookup) {
  struct Lookup : CredentialSource {
    std::mutex mu;
    std::condition_variable cv;
    bool answer = false;
    std::optional<Credentials> StationCredentials(const std::string&, const std::string&) override {
      std::unique_lock lock(mu);
      // Holds the login back until Answer. The 30 s limit keeps a failing test from hanging, and
      // the flag lets a lookup that starts after Answer return at once.
      cv.wait_for(lock, 30s, [&] { return answer; });
      return Credentials{"user", "secret"};
    }
    void Answer() {
      {
        std::scoped_lock lock(mu);
        answer = true;
      }
      cv.notify_all();
    }
  };
  // Filled by the Prefetch callback and read by the test, possibly on different threads, hence the
  // mutex.
  struct Ahead {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<OpenRequest> asked;
  };
  struct Case {
    const char* name;
    std::string station;
    bool approved;
    bool asksAhead, trusted;
  };
  // The last row uses the same public address as the others, yet is not asked ahead: without an
  // earlier approval, the address has to be checked first.
  const Case cases[] = {
      {"catalog station", "st_1", false, true, false},
      {"custom station, approved", Custom(), true, true, true},
      {"custom station, not approved", Custom(), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ahead = std::make_shared<Ahead>();
    Rig rig([ahead](Config& cfg) {
      cfg.Prefetch = [ahead](const OpenRequest& r) {
        {
          std::scoped_lock lock(ahead->mu);
          ahead->asked.push_back(r);
        }
        ahead->cv.notify_all();
      };
    });
    auto lookup = std::make_shared<Lookup>();
    rig.c->SetCredentials(lookup);
    auto gate = std::make_shared<Gate>();
    gate->approved = c.approved;
    rig.c->SetLocalNetworkGate(gate);
    rig.c->Play(c.station, "http://8.8.8.8/s");
    // This wait must come before Answer, or an ask made after the lookup would pass too. Its 10 s
    // are shorter than the lookup's 30 s, so an ask that waits for the login fails here.
    if (c.asksAhead) {
      std::unique_lock lock(ahead->mu);
      EXPECT_TRUE(ahead->cv.wait_for(lock, 10s, [&] { return !ahead->asked.empty(); }))
          << "the station waited for its login lookup";
    }
    lookup->Answer();
    ASSERT_TRUE(rig.open.Session(1));
    const auto req = rig.open.Request(0);
    ASSERT_TRUE(req.Basic.has_value()) << "the open carries the login found";
    EXPECT_EQ(req.Basic->User, "user");
    std::scoped_lock lock(ahead->mu);
    // Counted after the open, so an ask that came late or twice would show.
    ASSERT_EQ(ahead->asked.size(), c.asksAhead ? 1u : 0u);
    if (c.asksAhead) {
      EXPECT_EQ(ahead->asked[0].URL, "http://8.8.8.8/s");
      // The pipeline matches an open to the one started ahead by address, trust and generation, so
      // these must agree.
      EXPECT_EQ(ahead->asked[0].Gen, req.Gen);
      EXPECT_EQ(ahead->asked[0].TrustOrigin, c.trusted);
      EXPECT_EQ(req.TrustOrigin, c.trusted);
      EXPECT_FALSE(ahead->asked[0].Basic.has_value()) << "no login goes ahead";
    }
  }
}

}  // namespace
}  // namespace sonavel::playback
