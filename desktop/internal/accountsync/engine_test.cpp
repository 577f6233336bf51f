/*
 * Exercises the engine's backoff rule, its mapping of failures to a state and problem, the outbox
 * push, the epoch check and the Run loop. The tests build a Rig, put scripted answers or faults in
 * front of its fake service and ledger, then drive the engine by Cycle, Flush or Run and read the
 * outcome from Status, the ledger and the service's records. Time is the rig's fake clock, so
 * delays are compared exactly. Where the engine waits on another thread, a test first blocks until
 * the engine's timer is registered and then advances the clock; advancing earlier would leave the
 * new timer waiting for time that has already passed.
 */
#include "accountsync/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "accountsync/engine_testutil.h"
#include "library/errors.h"
#include "library/ledger_testutil.h"

namespace sonavel::accountsync {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;
using testutil::Rig;
using json = nlohmann::json;
namespace lt = library::testutil;

// The IDs come back in the order of the body, so an index picks the same operation in a scripted
// answer as in the request. A body without an "operations" member makes at() throw instead of
// passing as an empty batch.
std::vector<std::string> OpIDs(std::string_view body) {
  std::vector<std::string> out;
  const json doc = json::parse(body);
  for (const json& op : doc.at("operations")) out.push_back(op.at("operationID"));
  return out;
}

// Meaningful only while a retry is due: outside of one RetryAt is the zero time. The clock moves
// only when a test advances it, so the difference is the exact delay.
base::Duration UntilRetry(Rig& rig, const Engine& e) {
  return e.Status().RetryAt - rig.clock.Now();
}

// The last argument is the random draw. At 0.5 the delay is undisturbed, at 0.0 it is 0.8 of it
// and at 1.0 it is 1.2 of it. Attempt 8 gives 256 s, and attempt 9 would give 512 s but stops at
// 300 s.
TEST(BackoffTest, DoublesToFiveMinutesAndHonoursTheHint) {
  const std::vector<int> secs = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  for (size_t i = 0; i < secs.size(); ++i)
    EXPECT_EQ(backoff(static_cast<int>(i), 0s, 0.5), std::chrono::seconds(secs[i])) << i;
  EXPECT_EQ(backoff(0, 0s, 0.0), 800ms);
  EXPECT_EQ(backoff(0, 0s, 1.0), 1200ms);
  // A hint may exceed the 300 s ceiling but has one of its own: 7200 s is cut to 3600 s.
  EXPECT_EQ(backoff(0, 7200s, 0.5), 3600s);
  // The longer of the two delays wins, so a 30 s hint does not shorten the 300 s of attempt 9.
  EXPECT_EQ(backoff(9, 30s, 0.5), 300s);
}

// One engine serves the whole test because the attempt count lives in it. Cycle is called directly
// and does not wait for RetryAt, so the clock can stand still throughout.
TEST(EngineTest, BackOffSequenceOfRetryableFailures) {
  Rig rig;
  Engine e(rig.config());
  for (int secs : {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) {
    rig.transport->QueuePull(ServiceError("unavailable"));
    ASSERT_FALSE(e.Cycle(base::Context::Background()));
    EXPECT_EQ(e.Status().State, StateRetrying);
    EXPECT_EQ(e.Status().Problem, "unavailable");
    EXPECT_EQ(UntilRetry(rig, e), std::chrono::seconds(secs));
  }
  rig.transport->QueuePull(ServiceError("rate_limited", 7200s));
  ASSERT_FALSE(e.Cycle(base::Context::Background()));
  EXPECT_EQ(UntilRetry(rig, e), 3600s);
  // A success starts the sequence over.
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  EXPECT_EQ(e.Status().State, StateIdle);
  EXPECT_EQ(e.Status().RetryAt, base::WallTime{});
  rig.transport->QueuePull(ServiceError("unavailable"));
  ASSERT_FALSE(e.Cycle(base::Context::Background()));
  EXPECT_EQ(UntilRetry(rig, e), 1s);
  // Failed cycles count as well: 11 in the loop, the rate-limited one, the success and the last
  // failure make 14.
  EXPECT_EQ(e.Status().Cycles, 14);
}

// The cases share one rig but get an engine each, so neither the attempt count nor the status
// carries over. The cycle must return an error even in the deadline case, where the status shows
// an idle engine without a problem.
TEST(EngineTest, FailureTable) {
  Rig rig;
  ASSERT_TRUE(rig.svc->Sync().PutFavorite(rig.tokens.accountID, "st_1a"));
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    State state;
    std::string problem;
  };
  // The error is captured by value because the returned function runs later, in the loop, when the
  // arguments of this call are gone.
  auto pullFails = [](base::Error e) { return [e](Rig& r) { r.transport->QueuePull(e); }; };
  // The fault strikes the one ledger method with that name; for the others the hook returns an
  // empty error, which lets the call through.
  auto storeFails = [](std::string op, base::Error e) {
    return [op, e](Rig& r) {
      r.faults->fault = [op, e](std::string_view o) { return o == op ? e : base::Error(); };
    };
  };
  std::vector<Case> cases = {
      {"deadline", pullFails(base::Errorf("pull: {}", base::ErrDeadlineExceeded)), StateIdle, ""},
      {"stale session", storeFails("SyncCursor", library::ErrStaleSession), StateStopped,
       "session_ended"},
      {"unavailable", pullFails(ServiceError("unavailable")), StateRetrying, "unavailable"},
      {"rate limited", pullFails(ServiceError("rate_limited")), StateRetrying, "unavailable"},
      {"unauthorized", pullFails(ServiceError("unauthorized")), StateStopped, "unauthorized"},
      {"quota", pullFails(ServiceError("quota_exceeded")), StateFailed, "quota_exceeded"},
      {"upgrade", pullFails(ServiceError("upgrade_required")), StateBlocked, "upgrade_required"},
      {"reused", pullFails(ServiceError("operation_id_reused")), StateBlocked,
       "operation_id_reused"},
      {"bad request", pullFails(ServiceError("bad_request")), StateFailed, "unavailable"},
      {"too large", pullFails(ServiceError("payload_too_large")), StateFailed, "unavailable"},
      {"unknown result", pullFails(ErrUnknownResult), StateRetrying, "network"},
      {"invalid pull", pullFails(ErrInvalidPull), StateRetrying, "network"},
      {"invalid snapshot",
       [](Rig& r) {
         // The refused pull sends the engine into a resync, whose first step takes the scripted
         // manifest error. Without the pull refusal that error would stay queued and hit a later
         // case.
         r.transport->QueuePull(ServiceError("resync_required"));
         r.transport->QueueSnapshot(base::Error(ErrInvalidSnapshot));
       },
       StateRetrying, "network"},
      {"second resync demand",
       [](Rig& r) {
         // Between these two refusals the resync itself succeeds from the model's own snapshot.
         // Being sent back again right after it must block the engine rather than start another
         // round.
         r.transport->QueuePull(ServiceError("resync_required"));
         r.transport->QueuePull(ServiceError("resync_required"));
       },
       StateBlocked, "resync_required"},
      {"snapshot expired twice",
       [](Rig& r) {
         // The manifests come from the model and just the page requests are refused. The engine
         // takes a second try after the first expiry and gives up, retryably, after the second.
         r.transport->QueuePull(ServiceError("resync_required"));
         r.transport->QueuePage(ServiceError("snapshot_expired"));
         r.transport->QueuePage(ServiceError("snapshot_expired"));
       },
       StateRetrying, "unavailable"},
      {"ledger failure", storeFails("ApplyPage", base::Error::New("disk I/O error")), StateFailed,
       "local_storage"},
      {"credentials unavailable",
       [](Rig& r) {
         // The error carries both causes. The credentials cause must win, because a bare deadline
         // would leave the engine idle with no retry planned, as in the first case.
         r.creds->Fail(
             base::Errorf("{}: {}", ErrCredentialsUnavailable, base::ErrDeadlineExceeded));
       },
       StateRetrying, "unavailable"},
      {"credentials gone", [](Rig& r) { r.creds->Fail(ErrSessionChanged); }, StateStopped,
       "unauthorized"},
      {"token of another account", [](Rig& r) { r.creds->SetAccount("acc_zz"); }, StateStopped,
       "unauthorized"},
  };
  for (const Case& c : cases) {
    Engine e(rig.config());
    c.arrange(rig);
    auto r = e.Cycle(base::Context::Background());
    EXPECT_FALSE(r) << c.name;
    Status st = e.Status();
    EXPECT_EQ(st.State, c.state) << c.name << ": " << (r ? "" : r.error().Text());
    EXPECT_EQ(st.Problem, c.problem) << c.name;
    // RetryAt must be set exactly when the state is retrying; the other states may not announce a
    // retry.
    EXPECT_EQ(st.RetryAt != base::WallTime{}, c.state == StateRetrying) << c.name;
    EXPECT_EQ(st.Cycles, 1) << c.name;
    // The hook and the credentials belong to the shared rig and would spoil the next case if left
    // in place. Scripted answers are not cleared here, so each case has to use up what it queued.
    rig.faults->fault = nullptr;
    rig.creds->Fail({});
    rig.creds->SetAccount(rig.tokens.accountID);
  }
  // The expired snapshots were asked for twice; nothing else is left queued.
  Engine e(rig.config());
  // A leftover scripted refusal would make this cycle fail, so its success shows that the queues
  // are empty.
  EXPECT_THAT(e.Cycle(base::Context::Background()), IsOk());
}

// The gate cancels the context in the middle of a pull. The caller gets the cancellation as an
// error, while the status returns to idle without a problem and the cycle still counts.
TEST(EngineTest, CancelledCycleLeavesStateIdle) {
  Rig rig;
  Engine e(rig.config());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  rig.transport->gate = [c = cancel](const base::Context& ctx, std::string_view) {
    c();
    return base::Result<void>(ctx.Err());
  };
  EXPECT_THAT(e.Cycle(ctx), ErrorIs(base::ErrCanceled));
  EXPECT_EQ(e.Status().State, StateIdle);
  EXPECT_EQ(e.Status().Problem, "");
  EXPECT_EQ(e.Status().Cycles, 1);
}

// Starts each test with three favorites added locally, which leaves three operations waiting in
// the outbox and no records on the service. The expected numbers below all derive from these
// three.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 3; ++i)
      ASSERT_THAT(rig_.store().AddFavoriteWithIntent(rig_.session(), lt::St(i), {}), IsOk());
  }
  Rig rig_;
};

// The refusal names the second of three operations. That one moves to recovery and the other two
// go out again in the same cycle, so there are two push bodies and two records on the service. A
// quarantine does not make the cycle fail.
TEST_F(OutboxTest, InvalidOperationNamingOneQuarantinesItAndGoesOn) {
  Engine e(rig_.config());
  rig_.transport->QueuePush([](std::string_view body) -> base::Result<PushResponse> {
    return ServiceError("invalid_operation", 0s, OpIDs(body).at(1));
  });
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  Status st = e.Status();
  EXPECT_EQ(st.Recovery, 1);
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.InFlight, 0);
  auto bodies = rig_.transport->PushBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(OpIDs(bodies[1]).size(), 2u);
  EXPECT_EQ(rig_.svc->Sync().Records(rig_.tokens.accountID).size(), 2u);
}

// With no operation named, the engine cannot tell which one is at fault and sends them one by one.
// The sizes are 3 for the refused batch and then 1, 1, 1; the first single is refused and
// quarantined, and the model accepts the other two.
TEST_F(OutboxTest, InvalidOperationNamingNoneMakesSingleOperationBatches) {
  Engine e(rig_.config());
  rig_.transport->QueuePush([](std::string_view) -> base::Result<PushResponse> {
    return ServiceError("invalid_operation");
  });
  // The single batch that follows is refused too: its one operation is the guilty one.
  rig_.transport->QueuePush([](std::string_view) -> base::Result<PushResponse> {
    return ServiceError("invalid_operation");
  });
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  std::vector<size_t> sizes;
  for (const std::string& b : rig_.transport->PushBodies()) {
    sizes.push_back(OpIDs(b).size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 1, 1, 1}));
  EXPECT_EQ(e.Status().Recovery, 1);
  EXPECT_EQ(rig_.svc->Sync().Records(rig_.tokens.accountID).size(), 2u);
}

TEST_F(OutboxTest, RejectionsAreHandledBeforeTheRememberedError) {
  Engine e(rig_.config());
  // The scripted answer carries the service's real epoch, so that the epoch check has no reason to
  // resync and the rejections alone decide the outcome.
  const std::string epoch = std::to_string(rig_.svc->Sync().Epoch(rig_.tokens.accountID));
  rig_.transport->QueuePush([epoch](std::string_view body) -> base::Result<PushResponse> {
    auto ids = OpIDs(body);
    PushResponse p;
    p.StreamEpoch = epoch;
    p.Rejected = {
        {ids[0], "quota_exceeded"}, {ids[1], "invalid_operation"}, {ids[2], "upgrade_required"}};
    return p;
  });
  EXPECT_FALSE(e.Cycle(base::Context::Background()));
  Status st = e.Status();
  EXPECT_EQ(st.State, StateFailed);
  // The quota refusal came first and is the one reported, although the third operation brings
  // upgrade_required.
  EXPECT_EQ(st.Problem, "quota_exceeded");
  EXPECT_EQ(st.Recovery, 1);  // the invalid one, handled after the quota refusal
}

// The model really applies the three operations before the answer is marked incomplete. Their
// results must therefore be recorded, leaving nothing pending or in flight, before the attached
// error ends the cycle. Its 30 s hint outweighs the 1 s of a first failure.
TEST_F(OutboxTest, IncompleteAnswerAppliesItsResultsThenFailsWithItsError) {
  Engine e(rig_.config());
  // A raw pointer, because a shared one held by a function in the transport's own queue would be a
  // reference cycle. The rig keeps the transport alive for the whole test.
  auto* model = rig_.transport.get();
  rig_.transport->QueuePush([model](std::string_view body) -> base::Result<PushResponse> {
    SONAVEL_ASSIGN_OR_RETURN(PushResponse p, model->ModelPush(body));
    p.Incomplete = true;
    p.Err = Error{"rate_limited", 30s, ""};
    return p;
  });
  EXPECT_FALSE(e.Cycle(base::Context::Background()));
  Status st = e.Status();
  EXPECT_EQ(st.State, StateRetrying);
  EXPECT_EQ(UntilRetry(rig_, e), 30s);
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.InFlight, 0);
}

// An answer that mentions none of the operations sent says nothing about their fate, so all three
// stay in flight and the problem is reported as a network one.
TEST_F(OutboxTest, AnswerWithNothingIsUnknownResult) {
  Engine e(rig_.config());
  const std::string epoch = std::to_string(rig_.svc->Sync().Epoch(rig_.tokens.accountID));
  rig_.transport->QueuePush([epoch](std::string_view) -> base::Result<PushResponse> {
    return PushResponse{.StreamEpoch = epoch};
  });
  EXPECT_THAT(e.Cycle(base::Context::Background()), ErrorIs(ErrUnknownResult));
  EXPECT_EQ(e.Status().Problem, "network");
  EXPECT_EQ(e.Status().InFlight, 3);
  // The retry sends the same operations and nothing is applied twice.
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  EXPECT_EQ(e.Status().InFlight, 0);
  EXPECT_EQ(rig_.svc->Sync().Records(rig_.tokens.accountID).size(), 3u);
}

// The first cycle learns the epoch without a snapshot. After the bump the stored epoch no longer
// matches, so the second cycle takes exactly one snapshot and ends with both favorites and the new
// epoch.
TEST(EngineTest, EpochChangeResyncsAndPassesAgain) {
  Rig rig;
  ASSERT_TRUE(rig.svc->Sync().PutFavorite(rig.tokens.accountID, "st_1a"));
  Engine e(rig.config());
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  EXPECT_EQ(rig.transport->Count("snapshot"), 0);
  rig.svc->Sync().BumpEpoch(rig.tokens.accountID);
  ASSERT_TRUE(rig.svc->Sync().PutFavorite(rig.tokens.accountID, "st_2b"));
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  EXPECT_EQ(rig.transport->Count("snapshot"), 1);
  EXPECT_EQ(rig.store().FavoriteRecords().size(), 2u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string epoch, rig.store().SyncEpoch(rig.session()));
  EXPECT_EQ(epoch, std::to_string(rig.svc->Sync().Epoch(rig.tokens.accountID)));
}

TEST(EngineTest, PagesWithoutEpochAreNotCheckedAndADifferentOneResyncs) {
  Rig rig;
  Engine e(rig.config());
  // HasMore makes the same cycle pull again, so both scripted pages are used up by the one Cycle
  // call below.
  rig.transport->QueuePull(Page{.NextCursor = "c1", .HasMore = true});
  rig.transport->QueuePull(Page{.NextCursor = "c2"});
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string epoch, rig.store().SyncEpoch(rig.session()));
  EXPECT_EQ(epoch, "");
  // No epoch is stored yet, so "999" is simply adopted. The snapshot count of 1 at the end shows
  // that this step took none.
  rig.transport->QueuePull(Page{.NextCursor = "c3", .StreamEpoch = "999"});
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(epoch, rig.store().SyncEpoch(rig.session()));
  EXPECT_EQ(epoch, "999");
  // Differs from the stored "999" and forces the resync. The scripted answers are then used up, so
  // the snapshot comes from the model, and the epoch left in the ledger is the service's, not
  // "1000".
  rig.transport->QueuePull(Page{.NextCursor = "c4", .StreamEpoch = "1000"});
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  EXPECT_EQ(rig.transport->Count("snapshot"), 1);
  SONAVEL_ASSERT_OK_AND_ASSIGN(epoch, rig.store().SyncEpoch(rig.session()));
  EXPECT_EQ(epoch, std::to_string(rig.svc->Sync().Epoch(rig.tokens.accountID)));
}

// The pull blocks until its context ends, so only the flush timeout can finish the cycle.
TEST(EngineTest, FlushTimeoutEndsTheCycleIdle) {
  Rig rig;
  Engine e(rig.config());
  rig.transport->gate = [](const base::Context& ctx, std::string_view op) -> base::Result<void> {
    if (op != "pull") return base::Ok();
    ctx.Wait();
    return ctx.Err();
  };
  std::thread flusher([&] { e.Flush(300ms); });
  // Flush sets its timer on the other thread; the clock may move only once that timer exists.
  ASSERT_TRUE(rig.clock.BlockUntilTimers(1));
  rig.clock.Advance(300ms);
  flusher.join();
  // The cycle count and the idle state are published one after the other.
  ASSERT_TRUE(
      rig.watch.WaitFor(e, [](const Status& s) { return s.Cycles == 1 && s.State == StateIdle; }));
  EXPECT_EQ(e.Status().Problem, "");
}

TEST(EngineTest, RunCyclesAtOnceThenOnceADebounceAfterTheFirstOfTenNotifications) {
  Rig rig;
  Config cfg = rig.config();
  // An outside tick source replaces the engine's own ticker, so the one timer awaited below is the
  // quiet period.
  auto ticks = std::make_shared<base::Queue<base::WallTime>>(1);
  cfg.Tick = ticks;
  Engine e(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] { e.Run(ctx); });
  ASSERT_TRUE(
      rig.watch.WaitFor(e, [](const Status& s) { return s.Cycles == 1 && s.State == StateIdle; }));
  for (int i = 0; i < 10; ++i) e.Notify();
  ASSERT_TRUE(rig.clock.BlockUntilTimers(1));  // the quiet period runs
  // The quiet period is 2 s from the first notification. This stops 1 ms short of it, and the
  // later step of 1 ms is enough only if the five further notifications did not restart it.
  rig.clock.Advance(2s - 1ms);
  EXPECT_EQ(e.Status().Cycles, 1);
  for (int i = 0; i < 5; ++i) e.Notify();  // dropped: they do not restart the quiet period
  rig.clock.Advance(1ms);
  ASSERT_TRUE(
      rig.watch.WaitFor(e, [](const Status& s) { return s.Cycles == 2 && s.State == StateIdle; }));
  // A tick has no quiet period: the third cycle follows although the clock is not advanced again.
  ASSERT_THAT(ticks->TryPush(rig.clock.Now()), IsOk());
  ASSERT_TRUE(
      rig.watch.WaitFor(e, [](const Status& s) { return s.Cycles == 3 && s.State == StateIdle; }));
  EXPECT_EQ(rig.transport->Count("pull"), 3);
  cancel();
  runner.join();
}

// The configuration has no Tick here, so the engine polls by its own timer. A draw of 0.0 takes a
// tenth off the 100 s interval, and the test steps to 1 ms before 90 s and then onto it.
TEST(EngineTest, RunPollsOnItsOwnTickerWithTheDrawnJitter) {
  Rig rig;
  Config cfg = rig.config();
  cfg.Interval = 100s;
  cfg.Rand = [] { return 0.0; };  // the shortest period: 90 s
  Engine e(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] { e.Run(ctx); });
  ASSERT_TRUE(
      rig.watch.WaitFor(e, [](const Status& s) { return s.Cycles == 1 && s.State == StateIdle; }));
  ASSERT_TRUE(rig.clock.BlockUntilTimers(1));
  rig.clock.Advance(90s - 1ms);
  EXPECT_EQ(e.Status().Cycles, 1);
  rig.clock.Advance(1ms);
  ASSERT_TRUE(
      rig.watch.WaitFor(e, [](const Status& s) { return s.Cycles == 2 && s.State == StateIdle; }));
  cancel();
  runner.join();
}

// A notification neither shortens the retry wait nor gets lost in it. The retry comes at 5 s as
// cycle 2; after that the kept notification starts its own 2 s quiet period, which leads to cycle
// 3.
TEST(EngineTest, NotificationDuringTheRetryWaitIsServedAfterTheRetry) {
  Rig rig;
  Config cfg = rig.config();
  cfg.Tick = std::make_shared<base::Queue<base::WallTime>>(1);
  Engine e(cfg);
  // Queued before Run starts, because Run makes its first cycle at once. The 5 s hint exceeds the
  // 1 s of a first failure and so sets the delay.
  rig.transport->QueuePull(ServiceError("unavailable", 5s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] { e.Run(ctx); });
  ASSERT_TRUE(rig.watch.WaitFor(e, [](const Status& s) { return s.State == StateRetrying; }));
  ASSERT_TRUE(rig.clock.BlockUntilTimers(1));
  e.Notify();
  rig.clock.Advance(5s);
  ASSERT_TRUE(
      rig.watch.WaitFor(e, [](const Status& s) { return s.Cycles == 2 && s.State == StateIdle; }));
  ASSERT_TRUE(rig.clock.BlockUntilTimers(1));  // the quiet period of the queued notification
  rig.clock.Advance(2s);
  ASSERT_TRUE(
      rig.watch.WaitFor(e, [](const Status& s) { return s.Cycles == 3 && s.State == StateIdle; }));
  cancel();
  runner.join();
}

// Nothing notifies or ticks here, so the second cycle can come only from the retry timer.
TEST(EngineTest, RunRetriesAtRetryAt) {
  Rig rig;
  Config cfg = rig.config();
  cfg.Tick = std::make_shared<base::Queue<base::WallTime>>(1);
  Engine e(cfg);
  rig.transport->QueuePull(ServiceError("unavailable", 5s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = ctx] { e.Run(ctx); });
  ASSERT_TRUE(rig.watch.WaitFor(e, [](const Status& s) { return s.State == StateRetrying; }));
  ASSERT_TRUE(rig.clock.BlockUntilTimers(1));
  rig.clock.Advance(5s);
  ASSERT_TRUE(
      rig.watch.WaitFor(e, [](const Status& s) { return s.Cycles == 2 && s.State == StateIdle; }));
  cancel();
  runner.join();
}

// Run is called on the test's own thread with a context that is never cancelled, so the test gets
// past it only if the exception ends the loop without escaping from Run.
TEST(EngineTest, ThrowingStoreStopsRunWithLocalStorage) {
  Rig rig;
  Config cfg = rig.config();
  cfg.Tick = std::make_shared<base::Queue<base::WallTime>>(1);
  Engine e(cfg);
  rig.faults->fault = [](std::string_view op) -> base::Error {
    if (op == "ApplyPage") throw std::runtime_error("boom");
    return {};
  };
  e.Run(base::Context::Background());  // returns by itself
  EXPECT_EQ(e.Status().State, StateFailed);
  EXPECT_EQ(e.Status().Problem, "local_storage");
  // The hook is still set. A direct Cycle must hand back ErrInternalFailure as its result and not
  // let an exception out.
  EXPECT_THAT(e.Cycle(base::Context::Background()), ErrorIs(ErrInternalFailure));
}

// A bearer issued for an account other than the session's ends Run by itself; no retry is planned,
// since waiting would not change the account.
TEST(EngineTest, TokenForAnotherAccountStopsRun) {
  Rig rig;
  Config cfg = rig.config();
  cfg.Tick = std::make_shared<base::Queue<base::WallTime>>(1);
  Engine e(cfg);
  rig.creds->SetAccount("acc_other1");
  e.Run(base::Context::Background());
  EXPECT_EQ(e.Status().State, StateStopped);
  EXPECT_EQ(e.Status().Problem, "unauthorized");
}

}  // namespace
}  // namespace sonavel::accountsync
