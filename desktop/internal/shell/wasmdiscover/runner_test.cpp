// The WASM discover runner with the real plugin host program, the real
// discover.wasm the program ships and the seed catalog, over a real library
// partition.
#include "shell/wasmdiscover/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/queue.h"
#include "catalog/folder.h"
#include "catalog/reader.h"
#include "library/partition.h"
#include "library/store.h"
#include "plugins/discover/fakes_test.h"
#include "pluginstate/records.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using plugins::discover::fakes::FixedFacts;
using plugins::discover::fakes::MapSettings;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Adapts the real catalog to the plugin's query port, passing on only ID and tier, so the runner
// and the in-process plugin can read the same rows.
class catalogQuery final : public plugins::discover::Query {
 public:
  explicit catalogQuery(std::shared_ptr<catalog::Catalog> c) : c_(std::move(c)) {}
  base::Result<std::vector<plugins::discover::logic::Row>> Popular(std::string_view country,
                                                                   std::string_view language,
                                                                   int limit) override {
    SONAVEL_ASSIGN_OR_RETURN(auto rows, c_->Popular(country, language, limit));
    std::vector<plugins::discover::logic::Row> out;
    for (const auto& r : rows) out.push_back({r.ID, r.Tier});
    return out;
  }

 private:
  std::shared_ptr<catalog::Catalog> c_;
};

// Every station of the seed catalog is known.
class allStations final : public plugins::discover::Stations {
 public:
  std::shared_ptr<const std::unordered_map<std::string, std::string>> Aliases() override {
    return nullptr;
  }
  bool Has(std::string_view) override { return true; }
  std::shared_ptr<const std::unordered_set<std::string>> TakenDown() override { return nullptr; }
};

// Waits up to 60 seconds of real time for a value; nullopt means that nothing came, so a test
// fails instead of hanging.
template <class T>
std::optional<T> pop(base::Queue<T>& q) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), std::chrono::seconds(60));
  auto v = q.Pop(ctx);
  cancel();
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Waits until `cond` holds: there is no event for a process being let go,
// so this looks again after short pauses; the guard only ends a hang.
bool eventually(const std::function<bool()>& cond) {
  // 60000 pauses of 1 ms give at least 60 seconds. cond runs again on each round, so it may do
  // work of its own, such as moving a clock on.
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Holds everything a runner points to but does not own, so a test must declare its Rig before the
// runner. Members are destroyed in reverse order: the queues go first and the directory last,
// after the store that was opened in it.
struct Rig {
  static constexpr int kFailed = 2;  // on `changed`: the runner failed over

  Rig() {
    catalog::Store store(dir / "catalog");
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_THAT(store.EnsureSeed(), IsOk());
    auto c = store.OpenActive();
    EXPECT_THAT(c, IsOk());
    cat = *c;
    query = std::make_unique<catalogQuery>(cat);
    auto s = library::OpenGuestPartition(dir / "library");
    EXPECT_THAT(s, IsOk());
    lib = std::move(*s);
    records = std::make_unique<pluginstate::StoreRecords>(*lib);
  }

  // Returns a new config each time, so a test can change its copy. Lazy is left false, so start
  // brings the process up at once unless the test sets it.
  WasmDiscoverConfig config() {
    return {.HelperPath = SONAVEL_PLUGIN_HOST,
            .Records = records.get(),
            .Facts = &facts,
            .Online = [] { return false; },
            .Query = query.get(),
            .CatalogRevision = "1",
            .Emit =
                [this](diag::Event e) {
                  // Only the hosts' own faults: the router and supervisor log their
                  // own, for example a turn cancelled by the stop.
                  if (e.Ev != "error" ||
                      e.Attr("component") != std::optional<diag::AttrValue>("plugin.shell"))
                    return;
                  auto k = e.Attr("kind");
                  if (k && std::holds_alternative<std::string>(*k)) {
                    base::Ignore(faults.TryPush(std::get<std::string>(*k)));
                  }
                }};
  }

  base::Result<std::shared_ptr<wasmRunner>> make(WasmDiscoverConfig cfg) {
    return newWasmDiscover(
        settings, stations, std::move(cfg), [this] { base::Ignore(changed.TryPush(1)); },
        [this] {
          // A failure goes to both queues: failed lets a test count the callbacks, and kFailed on
          // changed wakes block, which would otherwise sit out its full wait.
          base::Ignore(failed.TryPush(1));
          base::Ignore(changed.TryPush(kFailed));
        });
  }

  // Waits for a published block with stations.
  std::optional<plugins::discover::Block> block(wasmRunner& w) {
    // One publish may still carry a pending or empty block, so this goes on to the next change.
    // The values are read after the signal and may already be newer than the publish that sent it.
    while (auto c = pop(changed)) {
      if (*c == kFailed) return std::nullopt;
      auto b = plugins::discover::ParseBlock(pluginhost::NewSnapshot(1, 0, w.Values()));
      if (b && !b->Stations.empty() && !b->Pending) return b;
    }
    return std::nullopt;
  }

  // Takes what is there without waiting, so it proves the absence of a fault only once the runner
  // has stopped.
  std::vector<std::string> drainFaults() {
    std::vector<std::string> out;
    while (auto k = faults.TryPop()) out.push_back(*k);
    return out;
  }

  testing::TempDir dir;
  std::shared_ptr<catalog::Catalog> cat;
  std::unique_ptr<catalogQuery> query;
  std::unique_ptr<library::Store> lib;
  std::unique_ptr<pluginstate::StoreRecords> records;
  FixedFacts facts{"FR", "Europe/Paris", "fr_FR.UTF-8"};
  std::shared_ptr<MapSettings> settings = std::make_shared<MapSettings>();
  std::shared_ptr<allStations> stations = std::make_shared<allStations>();
  base::Queue<int> changed{4096};
  base::Queue<int> failed{16};
  base::Queue<std::string> faults{4096};
};

TEST(WasmDiscover, PublishesTheBuiltInPluginsBlock) {
  Rig rig;
  auto w = rig.make(rig.config());
  ASSERT_THAT(w, IsOk());
  (*w)->start();
  auto got = rig.block(**w);
  ASSERT_TRUE(got);

  // The in-process plugin runs over the same facts, query, settings and stations, so its block is
  // the expected result and no station has to be spelled out here.
  plugins::discover::Plugin builtIn({.Facts = &rig.facts,
                                     .Online = [] { return false; },
                                     .Query = rig.query.get(),
                                     .Settings = rig.settings.get(),
                                     .Stations = rig.stations.get()});
  ASSERT_THAT(builtIn.Start(base::Context::Background()), IsOk());
  builtIn.Wait();
  plugins::discover::Block want = builtIn.Snapshot();
  EXPECT_EQ(got->Stations, want.Stations);
  EXPECT_EQ(got->Tier, want.Tier);
  EXPECT_EQ(got->Country, want.Country);
  EXPECT_EQ(got->Language, want.Language);
  EXPECT_EQ(got->Source, want.Source);
  EXPECT_TRUE((*w)->Active());
  EXPECT_THAT((*w)->stop(base::Context::Background()), IsOk());
  EXPECT_FALSE((*w)->Active());
  // The arguments are valid, so the refusal comes from the stop and not from the locale check.
  EXPECT_THAT((*w)->SetLocale("DE", "de"), ErrorIs(plugins::discover::ErrStopped));
  // The stop itself must not count as a failure either: fail returns early once stopped_ is set.
  EXPECT_THAT(rig.drainFaults(), ::testing::IsEmpty());
}

TEST(WasmDiscover, SetLocaleValidatesAndWritesTheSettings) {
  struct Case {
    std::string country, language;
    std::map<std::string, std::string> before;
    const base::ErrorId* err;  // null: accepted
    std::map<std::string, std::string> after;
  };
  // In the second row a stored DE is given up for "auto", so geo.auto goes with it; in the third
  // no country was stored, and geo.auto stays. The refused rows fail in turn on an unknown
  // country, a language in capitals, a country in small letters and a language of four letters.
  const Case cases[] = {
      {"DE", "de", {}, nullptr, {{"popular.country", "DE"}, {"popular.language", "de"}}},
      {"auto",
       "auto",
       {{"popular.country", "DE"}, {"popular.language", "de"}, {"geo.auto", "x"}},
       nullptr,
       {}},
      {"auto", "fr", {{"geo.auto", "x"}}, nullptr, {{"geo.auto", "x"}, {"popular.language", "fr"}}},
      {"XX", "en", {}, &plugins::discover::ErrInvalidLocale, {}},
      {"DE", "EN", {}, &plugins::discover::ErrInvalidLocale, {}},
      {"de", "en", {}, &plugins::discover::ErrInvalidLocale, {}},
      {"DE", "engl", {}, &plugins::discover::ErrInvalidLocale, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.country + "/" + c.language);
    Rig rig;
    rig.settings->values = c.before;
    auto cfg = rig.config();
    // start is never called either, so the demand that follows an accepted change does nothing and
    // the case needs no process.
    cfg.Lazy = true;
    auto w = rig.make(std::move(cfg));
    ASSERT_THAT(w, IsOk());
    auto r = (*w)->SetLocale(c.country, c.language);
    if (c.err) {
      EXPECT_THAT(r, ErrorIs(*c.err));
      // A refused pair must leave both settings alone, even where one half was valid, as with DE
      // and EN.
      EXPECT_EQ(rig.settings->values, c.before);
    } else {
      EXPECT_THAT(r, IsOk());
      EXPECT_EQ(rig.settings->values, c.after);
    }
  }
}

TEST(WasmDiscover, IncompleteConfigAndGrantKeptAcrossStarts) {
  Rig rig;
  auto cfg = rig.config();
  cfg.Records = nullptr;
  EXPECT_THAT(rig.make(cfg), ErrorIs(ErrWasmConfigIncomplete));
  // Starts from a fresh config; with Records still null the missing helper path would not be what
  // is tested.
  cfg = rig.config();
  cfg.HelperPath.clear();
  EXPECT_THAT(rig.make(cfg), ErrorIs(ErrWasmConfigIncomplete));

  // The grant is written once; a second runner over the same module finds
  // it as it is, whatever the order of its permissions.
  ASSERT_THAT(rig.make(rig.config()), IsOk());
  auto rev = rig.records->PluginGrantRevision({"sonavel-bundled", "sonavel.discover"});
  ASSERT_THAT(rev, IsOk());
  ASSERT_THAT(rig.make(rig.config()), IsOk());
  // An equal revision shows that the second runner found the stored grant matching and did not
  // approve it again.
  EXPECT_EQ(*rig.records->PluginGrantRevision({"sonavel-bundled", "sonavel.discover"}), *rev);
}

// A module that traps fails the runner over once: one "quarantine" fault,
// the failure callback once, and the runner stops itself.
TEST(WasmDiscover, ATrappingModuleFailsOverOnce) {
  Rig rig;
  auto cfg = rig.config();
  std::ifstream in(std::string(SONAVEL_WASMDISCOVER_FIXTURES) + "/ext_trap.wasm", std::ios::binary);
  cfg.Module.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // An unreadable fixture would leave Module empty, and the runner would then load the embedded
  // discover.wasm, which is not the module under test.
  ASSERT_FALSE(cfg.Module.empty());
  auto w = rig.make(std::move(cfg));
  ASSERT_THAT(w, IsOk());
  (*w)->start();
  ASSERT_TRUE(pop(rig.failed));
  // Already false here, because fail sets its flag before it calls the failure callback.
  EXPECT_FALSE((*w)->Active());
  // stopAsync returns the same signal on each call, so asking repeatedly starts no further stop.
  ASSERT_TRUE(eventually([&] { return (*w)->stopAsync()->closed(); }));
  EXPECT_EQ(rig.drainFaults(), std::vector<std::string>{"quarantine"});
  // Checked after the stop, when the loop has ended and no queued item can fail the runner a
  // second time.
  EXPECT_FALSE(rig.failed.TryPop());
  EXPECT_THAT((*w)->SetLocale("DE", "de"), ErrorIs(plugins::discover::ErrStopped));
}

// Account sync switches the library partition in place: the partition the
// grant was written to is gone. After the process was let go, the next
// start writes the grant again, binds and publishes; nothing fails over.
TEST(WasmDiscover, BindsAgainAfterThePartitionSwitched) {
  Rig rig;
  base::FakeClock clock;
  auto cfg = rig.config();
  cfg.Lazy = true;
  // Only the supervisor runs on the fake clock; Now stays unset, so the grants and ports keep the
  // system clock. The clock is declared before the runner and so outlives it.
  cfg.Clock = &clock;
  cfg.IdleRelease = 30s;
  auto w = rig.make(std::move(cfg));
  ASSERT_THAT(w, IsOk());
  (*w)->start();
  (*w)->Refresh();  // lazy: the first demand starts the process
  ASSERT_TRUE(rig.block(**w));

  auto account = library::OpenAccountPartition(rig.dir / "library", "acc_1");
  ASSERT_THAT(account, IsOk());
  // From here the records read the account's partition, which does not hold the grant yet. The
  // switch returns the function that closes the guest partition, called at the very end after the
  // runner has stopped.
  auto closeGuest = rig.lib->SwitchPartition(**account);
  ASSERT_THAT(closeGuest, IsOk());

  ASSERT_TRUE(eventually([&] {
    // Each round moves 31 seconds, just over the 30 of IdleRelease, so the test need not know when
    // the idle time began to count. live turns false once the loop task has handled the release.
    clock.Advance(31s);
    return !(*w)->live();
  }));
  (*w)->Refresh();
  ASSERT_TRUE(rig.block(**w));
  EXPECT_TRUE((*w)->Active());
  // Only "bind" is ruled out, the fault begin reports when the grant cannot be written or the
  // session cannot be bound.
  EXPECT_THAT(rig.drainFaults(), ::testing::Not(::testing::Contains("bind")));
  EXPECT_FALSE(rig.failed.TryPop());
  EXPECT_THAT((*w)->stop(base::Context::Background()), IsOk());
  EXPECT_THAT((*closeGuest)(), IsOk());
}

}  // namespace
}  // namespace sonavel::shell
