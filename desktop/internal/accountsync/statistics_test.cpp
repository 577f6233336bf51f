/*
 * Drives the sync engine's statistics path end to end against a fake service and checks what
 * leaves the machine and what stays pending. A test stores day totals in the ledger through the
 * Rig, runs Engine::Cycle, then reads the push bodies the transport recorded and asks the ledger
 * what work is left. Time moves only through the Rig's clock, so the one-minute spacing of
 * statistics pushes is tested without waiting. Answers queued on the transport are used in order,
 * one for each push, so the queueing order has to match the order in which the engine sends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accountsync/engine.h"
#include "accountsync/engine_testutil.h"
#include "accountsync/hook.h"
#include "accountsync/service.h"
#include "library/errors.h"
#include "library/ledger_testutil.h"
#include "stats/collector.h"

namespace sonavel::accountsync {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;
using testutil::Rig;
using json = nlohmann::json;
namespace lt = library::testutil;

// The kinds of the operations of a push body, in order.
std::vector<std::string> Kinds(std::string_view body) {
  // A body that is not JSON, or an operation without a kind, throws here, and gtest reports the
  // exception as a failure of the running test.
  const json doc = json::parse(body);
  std::vector<std::string> out;
  for (const json& op : doc.at("operations")) out.push_back(op.at("kind"));
  return out;
}
// Keeps the sending order and drops pushes that hold neither a source nor a segment, so the
// indexes used in the tests count statistics pushes alone.
std::vector<std::string> StatsBodies(testutil::ModelTransport& t) {
  std::vector<std::string> out;
  for (const std::string& b : t.PushBodies())
    if (b.find("\"statsSource\"") != std::string::npos ||
        b.find("\"statsComponent\"") != std::string::npos)
      out.push_back(b);
  return out;
}

// Leaves the source and generation unset, since the ledger takes the source as a separate
// argument. A station, when given, carries the full total, so the station split adds up to it.
library::StatsComponent Comp(std::string day, int64_t total, std::string station = "") {
  library::StatsComponent c;
  c.Day = std::move(day);
  c.TotalNanos = total;
  if (!station.empty()) c.StationNanos[station] = total;
  return c;
}

// gtest builds a new fixture for each test, so ledger, clock, transport and fake service start
// fresh every time.
class StatsTest : public ::testing::Test {
 protected:
  // Returns an empty ID after a recorded failure rather than stopping, because ASSERT cannot be
  // used in a function that returns a value. Calling it again makes the new source active and
  // freezes the one before.
  std::string Source(int64_t gen = 1) {
    auto id = rig_.store().BeginStatsSource(rig_.session(), gen);
    EXPECT_THAT(id, IsOk());
    return id ? *id : "";
  }
  // The ASSERT leaves this helper only, so the test goes on after a failed store. Storing a larger
  // total for a day already sent makes that day pending again.
  void Put(const std::string& src, library::StatsComponent c) {
    ASSERT_THAT(rig_.store().StoreStatsComponent(rig_.session(), src, c), IsOk());
  }
  Rig rig_;
};

TEST_F(StatsTest, AtMostOnceAMinute) {
  const std::string src = Source();
  // The totals are the day's running sum, not increments: the second Put below says 2 s in all,
  // not 2 s more.
  Put(src, Comp("2026-01-01", 1'000'000'000));
  Engine e(rig_.config());
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  EXPECT_EQ(StatsBodies(*rig_.transport).size(), 2u);  // the registration, then the segment
  Put(src, Comp("2026-01-01", 2'000'000'000));
  // 30 s after the first push the new total is held back; the further 31 s below make 61 s, just
  // past the minute.
  rig_.clock.Advance(30s);
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  EXPECT_EQ(StatsBodies(*rig_.transport).size(), 2u);
  rig_.clock.Advance(31s);
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  auto bodies = StatsBodies(*rig_.transport);
  ASSERT_EQ(bodies.size(), 3u);
  // The source is registered by now, so the third push needs no registration.
  EXPECT_EQ(Kinds(bodies[2]), std::vector<std::string>{"statsComponent"});
  SONAVEL_ASSERT_OK_AND_ASSIGN(library::StatsWork w, rig_.store().PendingStatsWork(rig_.session()));
  EXPECT_TRUE(w.Sources.empty() && w.Components.empty());
}

TEST_F(StatsTest, RegistrationsGoBeforeSegments) {
  const std::string a = Source();
  // The totals are 1000, 2000, 3000, 4000 and 5000, which makes 15000 for each source.
  for (int d = 1; d <= 5; ++d) Put(a, Comp("2026-01-0" + std::to_string(d), d * 1000));
  const std::string b = Source();  // freezes a
  for (int d = 1; d <= 5; ++d) Put(b, Comp("2026-02-0" + std::to_string(d), d * 1000));
  Engine e(rig_.config());
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  auto bodies = StatsBodies(*rig_.transport);
  ASSERT_EQ(bodies.size(), 2u);
  // Both registrations share one push and all ten segments the next, so no segment reaches the
  // service before its source. The frozen source still registers and sends what it holds.
  EXPECT_EQ(Kinds(bodies[0]), (std::vector<std::string>{"statsSource", "statsSource"}));
  EXPECT_EQ(Kinds(bodies[1]), std::vector<std::string>(10, "statsComponent"));
  // The envelope: members in order, consent false, the stored epoch.
  EXPECT_TRUE(bodies[0].starts_with(
      R"({"protocolVersion":1,"platformFamily":"desktop","analyticsConsent":false,"streamEpoch":")"));
  // The key is source, day and segment number, and the oldest source's first day leads the batch.
  // Counts travel as decimal strings, hence the quoted 1000 and 1 below.
  const json op = json::parse(bodies[1]).at("operations").at(0);
  EXPECT_EQ(op.at("key"), a + ":2026-01-01:0");
  EXPECT_EQ(op.at("payload").at("totalNanos"), "1000");
  EXPECT_EQ(op.at("payload").at("generation"), "1");
  // The fake holds the listening, summed.
  int64_t sum = 0;
  // The records also include the two sources, so the loop picks out the segments before adding:
  // 15000 for each source, 30000 together.
  for (const auto& r : rig_.svc->Sync().Records(rig_.tokens.accountID))
    if (r.kind == "statsComponent")
      sum += std::stoll(json::parse(r.data).at("totalNanos").get<std::string>());
  EXPECT_EQ(sum, 2 * 15000);
}

TEST_F(StatsTest, EnvelopeWithoutEpochAndWithConsent) {
  const std::string src = Source();
  Put(src, Comp("2026-01-01", 5));
  Config cfg = rig_.config();
  cfg.AnalyticsConsent = [] { return true; };
  Engine e(cfg);
  // The queued page takes the place of the fake's own answer, which would have given the ledger an
  // epoch to store.
  rig_.transport->QueuePull(Page{.NextCursor = "c1"});  // no epoch: none is stored
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  auto bodies = StatsBodies(*rig_.transport);
  ASSERT_EQ(bodies.size(), 2u);
  // Without a stored epoch the member is left out altogether rather than sent empty, so operations
  // follows the consent directly.
  EXPECT_TRUE(bodies[0].starts_with(
      R"({"protocolVersion":1,"platformFamily":"desktop","analyticsConsent":true,"operations":[)"));
}

TEST_F(StatsTest, ContractRefusedSegmentIsAcknowledgedUnsent) {
  std::vector<std::string> acked;
  // Stands in for the ledger's answer. It offers the bad segment until an acknowledgement has been
  // seen and nothing afterwards, so the engine's loop over pending work can end.
  rig_.faults->pendingWork = [&]() -> base::Result<library::StatsWork> {
    library::StatsWork w;
    if (acked.empty()) {
      library::StatsComponent c = Comp("2026-01-01", 10);
      c.SourceID = "src_00000000000000000000000000000001";
      c.Generation = 1;
      c.StationNanos["not a station"] = -5;  // the contract refuses it
      w.Components.push_back(c);
    }
    return w;
  };
  // Sees the name of each ledger operation; the empty error it returns means the operation goes
  // ahead.
  rig_.faults->fault = [&](std::string_view op) {
    if (op == "AckStatsComponent") acked.emplace_back(op);
    return base::Error();
  };
  Engine e(rig_.config());
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  // Acknowledging a segment that was never sent takes it out of the pending work. Otherwise it
  // would be offered again on every cycle.
  EXPECT_EQ(acked.size(), 1u);
  EXPECT_TRUE(StatsBodies(*rig_.transport).empty());
}

// A whole batch refused without an operation ID is narrowed line by line;
// the guilty segment's source registers again, and a second refusal of its
// segment in the same push sequence freezes it.
TEST_F(StatsTest, NarrowingAndRefusedTwice) {
  const std::string src = Source();
  Put(src, Comp("2026-01-01", 1));
  Engine e(rig_.config());
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());  // registers, sends
  // Day 1 grows from 1 to 100 and days 2 and 3 are new, so three segments are pending.
  for (int d = 1; d <= 3; ++d) Put(src, Comp("2026-01-0" + std::to_string(d), 100));
  rig_.clock.Advance(61s);
  auto* model = rig_.transport.get();
  // The refusal names no operation, so the engine cannot tell which of the three is at fault and
  // has to send them singly.
  auto refuse = [](std::string_view) -> base::Result<PushResponse> {
    return ServiceError("invalid_operation");
  };
  auto pass = [model](std::string_view b) { return model->ModelPush(b); };
  std::string guilty;
  rig_.transport->QueuePush(refuse);  // the batch of three
  rig_.transport->QueuePush(pass);
  rig_.transport->QueuePush([&](std::string_view b) -> base::Result<PushResponse> {
    // Remembers which segment was refused alone. It is the second single push, hence day 2.
    guilty = json::parse(b).at("operations").at(0).at("key");
    return ServiceError("invalid_operation");
  });
  rig_.transport->QueuePush(pass);
  rig_.transport->QueuePush(pass);    // the registration again
  rig_.transport->QueuePush(refuse);  // the guilty segment, refused again
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  EXPECT_EQ(guilty, src + ":2026-01-02:0");
  auto bodies = StatsBodies(*rig_.transport);
  // Two pushes come from the first cycle and six from the second: the batch at index 2, days 1 to
  // 3 alone at 3 to 5, the registration at 6 and day 2 once more at 7. Days 1 and 3 passed alone
  // and are not sent again.
  ASSERT_EQ(bodies.size(), 2u + 6u);
  EXPECT_EQ(Kinds(bodies[2]).size(), 3u);
  for (size_t i = 3; i < bodies.size(); ++i) EXPECT_EQ(Kinds(bodies[i]).size(), 1u) << i;
  EXPECT_EQ(Kinds(bodies[6]), std::vector<std::string>{"statsSource"});
  SONAVEL_ASSERT_OK_AND_ASSIGN(library::StatsWork w, rig_.store().PendingStatsWork(rig_.session()));
  EXPECT_TRUE(w.Sources.empty());
  EXPECT_TRUE(w.Components.empty());  // the frozen, refused source offers nothing
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto active, rig_.store().ActiveStatsSource(rig_.session()));
  // The second refusal froze the source and no other has been begun, so the ledger has no active
  // one.
  EXPECT_FALSE(active);
}

// Mended: a registration answered "conflict" with the same source (the
// service already holds it) counts as registered, so its segments go out.
TEST_F(StatsTest, ReRegistrationAnsweredConflictWithTheSameSourceIsRegistered) {
  const std::string src = Source();
  Put(src, Comp("2026-01-01", 1));
  Engine e(rig_.config());
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  Put(src, Comp("2026-01-01", 50));
  rig_.clock.Advance(61s);
  auto* model = rig_.transport.get();
  // The handmade answer below has to carry the fake's own epoch, so that it reads as coming from
  // the stream the engine already follows.
  const std::string epoch = std::to_string(rig_.svc->Sync().Epoch(rig_.tokens.accountID));
  rig_.transport->QueuePush([](std::string_view) -> base::Result<PushResponse> {
    return ServiceError("invalid_operation");  // the single segment
  });
  rig_.transport->QueuePush([&](std::string_view b) -> base::Result<PushResponse> {
    const json op = json::parse(b).at("operations").at(0);
    PushResponse p;
    p.StreamEpoch = epoch;
    // The record returned with the conflict names the same source, which is what tells the engine
    // that the registration is already in place.
    p.Results.push_back(
        {op.at("operationID"),
         "conflict",
         {},
         library::SyncRecord{"shared", "statsSource", src, 3, false, R"({"generation":"1"})"}});
    return p;
  });
  rig_.transport->QueuePush([model](std::string_view b) { return model->ModelPush(b); });
  ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk());
  auto bodies = StatsBodies(*rig_.transport);
  // Registration and segment from the first cycle, then the refused segment, the registration
  // answered with a conflict, and the segment again.
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(Kinds(bodies[4]), std::vector<std::string>{"statsComponent"});
  SONAVEL_ASSERT_OK_AND_ASSIGN(library::StatsWork w, rig_.store().PendingStatsWork(rig_.session()));
  EXPECT_TRUE(w.Sources.empty() && w.Components.empty());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto active, rig_.store().ActiveStatsSource(rig_.session()));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->SourceID, src);
}

TEST_F(StatsTest, NewerGenerationInAConflictRebindsTheHook) {
  // The source starts at generation 5, so 7 is a newer generation and 5 an equal one. Each pass
  // builds its own Rig, because the first changes the ledger.
  for (int64_t gen : {7, 5}) {
    Rig rig;
    auto first = rig.store().BeginStatsSource(rig.session(), 5);
    ASSERT_THAT(first, IsOk());
    auto hook = std::make_shared<StatsHook>(rig.library, rig.session(), *first);
    hook->Observe("2026-01-01", lt::St(1), 10, {});
    ASSERT_THAT(hook->Flush(), IsOk());
    Config cfg = rig.config();
    std::vector<std::string> rebinds;
    cfg.OnStatsSource = [&](const std::string& id) {
      rebinds.push_back(id);
      hook->Rebind(id);
    };
    Engine e(cfg);
    const std::string epoch = std::to_string(rig.svc->Sync().Epoch(rig.tokens.accountID));
    rig.transport->QueuePush([&](std::string_view b) -> base::Result<PushResponse> {
      const json op = json::parse(b).at("operations").at(0);
      PushResponse p;
      p.StreamEpoch = epoch;
      // The conflict returns the account's generation record instead of a source, which is how the
      // engine learns of a reset made elsewhere.
      p.Results.push_back(
          {op.at("operationID"),
           "conflict",
           {},
           library::SyncRecord{"shared", "statsGeneration", "generation", 9, false,
                               R"({"generation":")" + std::to_string(gen) + "\"}"}});
      return p;
    });
    ASSERT_THAT(e.Cycle(base::Context::Background()), IsOk()) << gen;
    SONAVEL_ASSERT_OK_AND_ASSIGN(int64_t stored, rig.store().StatsGeneration(rig.session()));
    EXPECT_EQ(stored, gen);
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto active, rig.store().ActiveStatsSource(rig.session()));
    ASSERT_TRUE(active);
    if (gen == 7) {
      // A newer generation starts a new source, and the callback reports it once. The hook drops
      // the days it held, so the 10 ns observed before the reset do not reappear under the new
      // source.
      ASSERT_EQ(rebinds.size(), 1u);
      EXPECT_EQ(active->SourceID, rebinds[0]);
      EXPECT_EQ(active->Generation, 7);
      EXPECT_EQ(hook->Source(), rebinds[0]);
      EXPECT_TRUE(hook->Days().empty());
    } else {
      // An equal generation is no reset: source and hook stay as they were.
      EXPECT_TRUE(rebinds.empty());
      EXPECT_EQ(active->SourceID, *first);
    }
  }
}

// Listening the real collector records reaches the fake as components that
// add up to it; a reset moves to done with a new source.
TEST_F(StatsTest, CollectorToServiceAndReset) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::shared_ptr<StatsHook> hook,
                               StartStats(rig_.library, rig_.session()));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto collector,
                               stats::Collector::New(rig_.store().StatsDB(), &rig_.clock));
  collector->SetObserver([hook](const std::string& day, const std::string& station, int64_t ns,
                                const std::map<std::string, int64_t>& genres) {
    hook->Observe(day, station, ns, genres);
  });
  const base::WallTime start = rig_.clock.Now() + 23h + 59min;  // crosses UTC midnight
  collector->RecordPlayingInterval(lt::St(1), {"jazz", "indie-rock"}, start, start + 3min);
  collector->RecordPlayingInterval(lt::Cs(2), {"Rock"}, start + 3min, start + 4min);
  // The order matters: the collector's flush hands its intervals to the hook through the observer,
  // and the hook's flush then writes them to the ledger.
  ASSERT_THAT(collector->Flush(), IsOk());
  ASSERT_THAT(hook->Flush(), IsOk());
  Config cfg = rig_.config();
  std::vector<std::string> rebinds;
  cfg.OnStatsSource = [&](const std::string& id) {
    rebinds.push_back(id);
    hook->Rebind(id);
  };
  auto eng = std::make_shared<Engine>(cfg);
  ASSERT_THAT(eng->Cycle(base::Context::Background()), IsOk());
  int64_t total = 0, jazz = 0, days = 0;
  for (const auto& r : rig_.svc->Sync().Records(rig_.tokens.accountID)) {
    if (r.kind != "statsComponent") continue;
    ++days;
    const json d = json::parse(r.data);
    total += std::stoll(d.at("totalNanos").get<std::string>());
    if (d.at("genres").contains("jazz"))
      jazz += std::stoll(d.at("genres").at("jazz").get<std::string>());
  }
  // From 23:59, one minute of the first interval falls on the first day and two on the next, where
  // the second interval also lies. That gives two day segments and 180 s + 60 s = 240 s.
  EXPECT_EQ(days, 2);
  EXPECT_EQ(total, int64_t{240} * 1'000'000'000);
  // The first interval has two genres that share its 180 s equally, so jazz gets 90 s over both
  // days.
  EXPECT_EQ(jazz, int64_t{90} * 1'000'000'000);

  // The runner calls the work on the spot instead of on a thread, so the reset's state can be read
  // as soon as ResetStatistics returns.
  Service svc(eng, rig_.library, rig_.session(), true,
              [](std::string, std::function<void()> fn) { fn(); });
  EXPECT_EQ(svc.StatsReset(), ResetIdle);
  svc.ResetStatistics();
  EXPECT_EQ(svc.StatsReset(), ResetDone);
  EXPECT_EQ(rig_.svc->Sync().StatsGeneration(rig_.tokens.accountID), 2);
  ASSERT_EQ(rebinds.size(), 1u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto active, rig_.store().ActiveStatsSource(rig_.session()));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->SourceID, rebinds[0]);
  EXPECT_EQ(active->Generation, 2);
  // A reset the service refuses leaves the state failed until the next request.
  rig_.creds->Fail(ErrSessionChanged);
  svc.ResetStatistics();
  EXPECT_EQ(svc.StatsReset(), ResetFailed);
}

}  // namespace
}  // namespace sonavel::accountsync
