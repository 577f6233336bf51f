// The external plugin host with the real plugin host program: signed test
// packages installed through the plugin manager into a real library
// partition, C test plugins that publish and trap.
#include "shell/exthost/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <set>
#include <thread>
#include "base/clock.h"
#include "base/queue.h"
#include "library/partition.h"
#include "library/store.h"
#include "shell/exthost/test_packages.h"
#include "shell/extui/ext_ui.h"
#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using testutil::Env;
using testutil::PackageBuilder;

std::string wasm(const std::string& name) { return testutil::testModule(name); }

// Waits on a queue with a generous real-time guard: the wait ends on the
// event, the guard only turns a hang into a failure.
template <class T>
std::optional<T> pop(base::Queue<T>& q) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::SystemClock(), std::chrono::seconds(60));
  auto v = q.Pop(ctx);
  cancel();
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The plugin UI data as the plugin windows' side keeps it, reduced to what
// the host drives: every call is recorded.
class recordingUI final : public extUIData {
 public:
  struct publish {
    Principal p;
    std::string id;
    uint64_t rev = 0;
    std::string value;
  };
  std::optional<std::string> DataType(const Principal& p, std::string_view id) override {
    std::scoped_lock lock(mu_);
    auto it = decl_.find(p);
    if (it == decl_.end() || !it->second.contains(std::string(id))) return std::nullopt;
    return std::string();
  }
  base::Result<void> Publish(const Principal& p, std::string_view id, uint64_t rev,
                             std::string_view value) override {
    base::Ignore(published.TryPush(publish{p, std::string(id), rev, std::string(value)}));
    return {};
  }
  base::Result<void> declare(const Principal& p,
                             const std::map<std::string, std::string>& types) override {
    std::scoped_lock lock(mu_);
    decl_[p] = types;
    ++declares;
    return {};
  }
  base::Result<void> know(std::string_view pkg,
                          const std::map<std::string, std::string>& types) override {
    std::scoped_lock lock(mu_);
    known[std::string(pkg)] = types;
    return {};
  }
  void reset(const Principal&) override {}
  void forget(const Principal& p) override {
    {
      std::scoped_lock lock(mu_);
      decl_.erase(p);
      ++forgets;
    }
    base::Ignore(forgotten.TryPush(Principal(p)));
  }
  void setMedia(const Principal&, mediaPolicy) override {}
  void setOnKnown(std::function<void()>) override {}
  pluginhost::ValueMap Values() override { return {}; }
  std::optional<pluginhost::ValueType> KeyType(std::string_view) override { return std::nullopt; }
  base::Result<std::string> Action(const Principal&, std::string_view, uint64_t, uint64_t,
                                   std::string_view, std::string_view, std::string_view) override {
    return std::string(
        R"({"kind":"ui.action","id":"rows","revision":"1","target":"r0","action":"press"})");
  }

  base::Queue<publish> published{1024};
  base::Queue<Principal> forgotten{1024};
  std::mutex mu_;
  std::map<Principal, std::map<std::string, std::string>> decl_;
  std::map<std::string, std::map<std::string, std::string>> known;
  int declares = 0;
  int forgets = 0;
};

// A package of `id` that publishes a "greeting" string when it starts.
PackageBuilder publishing(std::string id, std::string module = wasm("ext_guest")) {
  PackageBuilder b;
  b.Manifest["id"] = id;
  b.Manifest["services"]["requires"]["sonavel.ui"] = 1;
  b.Manifest["permissions"] = {"state.own", "ui.publish"};
  b.Manifest["contributions"]["data"] = {"rows", "greeting"};
  b.Contributions["data"].push_back({{"id", "greeting"}, {"type", "string"}});
  b.Module = std::move(module);
  return b;
}

Principal principalOf(const PackageBuilder& b) {
  return {b.Key.ID, b.Manifest["id"].get<std::string>()};
}

struct Rig {
  explicit Rig(bool lazy = false, std::shared_ptr<pluginsupervisor::Pool> pool = nullptr,
               base::Clock* clock = nullptr) {
    auto h = NewExternalHost(
        *env.pm, {.HelperPath = SONAVEL_PLUGIN_HOST,
                  .Clock = clock,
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
                      },
                  .Pool = std::move(pool),
                  .Lazy = lazy,
                  .UIData = [this](std::function<void()>) -> std::shared_ptr<extUIData> {
                    if (real) return real;
                    return ui;
                  }});
    EXPECT_TRUE(h);
    host = *h;
  }
  ~Rig() {
    if (host) host->stopAsync()->wait();
  }
  // Waits for a fault of this kind, skipping others.
  bool awaitFault(std::string_view kind) {
    while (auto k = pop(faults)) {
      if (*k == kind) return true;
    }
    return false;
  }

  Env env;
  std::shared_ptr<recordingUI> ui = std::make_shared<recordingUI>();
  std::shared_ptr<extUIData> real;  // when set before SetPorts: the ports' UI data
  base::Queue<std::string> faults{4096};
  std::shared_ptr<ExternalHost> host;
};

TEST(ExternalHost, RunsAnInstalledPluginAndKeepsAnUnchangedRun) {
  Rig rig;
  rig.host->SetPorts([] {}, {});
  auto b = publishing("org.example.greeter");
  rig.env.Install(b);
  const Principal p = principalOf(b);
  rig.host->Reconcile();
  auto pub = pop(rig.ui->published);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->p, p);
  EXPECT_EQ(pub->id, "greeting");
  EXPECT_EQ(pub->value, R"("hello")");
  EXPECT_TRUE(rig.host->Live(p));
  EXPECT_FALSE(rig.host->Quarantined(p));
  EXPECT_EQ(rig.host->State(p), static_cast<int>(pluginsupervisor::State::kReady));
  EXPECT_TRUE(rig.host->PackageOn("org.example.greeter"));
  EXPECT_EQ(rig.ui->known.at("org.example.greeter").at("greeting"), "string");

  // Nothing changed: the run stays, nothing is declared or started again.
  rig.host->Apply(p);
  rig.host->Reconcile();
  EXPECT_EQ(rig.ui->declares, 1);
  EXPECT_TRUE(rig.host->Live(p));

  // Disabling stops it: no run and no block.
  ASSERT_THAT(rig.env.pm->SetEnabled(p.PublisherKeyID, p.PackageID, false), IsOk());
  EXPECT_EQ(rig.host->State(p), static_cast<int>(pluginsupervisor::State::kStopped));
  EXPECT_FALSE(rig.host->Quarantined(p));
  EXPECT_EQ(rig.host->Blocked(p), "");
  EXPECT_EQ(rig.ui->forgets, 1);

  // After the stop nothing runs again.
  rig.host->stopAsync()->wait();
  ASSERT_THAT(rig.env.pm->SetEnabled(p.PublisherKeyID, p.PackageID, true), IsOk());
  EXPECT_EQ(rig.host->State(p), static_cast<int>(pluginsupervisor::State::kStopped));
}

TEST(ExternalHost, BlocksPackagesThatMayNotRun) {
  struct Case {
    std::string name;
    std::function<void(PackageBuilder&)> edit;
    bool ports = true;
    std::function<void(Env&, const PackageBuilder&)> after;  // damage after install
    std::string reason;
  };
  const Case cases[] = {
      {"needs the ui service without ports", [](PackageBuilder&) {}, false, {}, "service"},
      {"host-owned data id",
       [](PackageBuilder& b) {
         b.Manifest["contributions"]["data"].push_back("host-x");
         b.Contributions["data"].push_back({{"id", "host-x"}, {"type", "string"}});
       },
       true,
       {},
       "manifest"},
      {"permission external plugins may not have",
       [](PackageBuilder& b) {
         testutil::networkPackage(b);
         b.Manifest["permissions"].push_back("ui.publish");
       },
       true,
       {},
       "permission"},
      {"files changed on disk", [](PackageBuilder&) {}, true,
       [](Env& env, const PackageBuilder& b) {
         auto rec = env.Record(b);
         ASSERT_TRUE(rec);
         ASSERT_THAT(
             env.osfs->WriteFile(pluginstate::CodeDirOf(rec->CodeDigest) + "/extra.txt", "x"),
             IsOk());
       },
       "verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.ports) rig.host->SetPorts([] {}, {});
    auto b = publishing("org.example.blocked");
    c.edit(b);
    rig.env.Install(b);
    if (c.after) c.after(rig.env, b);
    const Principal p = principalOf(b);
    rig.host->Reconcile();
    EXPECT_EQ(rig.host->Blocked(p), c.reason);
    EXPECT_TRUE(rig.host->Quarantined(p));
    EXPECT_EQ(rig.host->State(p), static_cast<int>(pluginsupervisor::State::kStopped));
    EXPECT_TRUE(rig.awaitFault("external-" + c.reason));
  }
}

TEST(ExternalHost, ATrappingPluginIsQuarantinedOnceAndApplyStartsItAfresh) {
  base::FakeClock clock;
  Rig rig(false, nullptr, &clock);
  rig.host->SetPorts([] {}, {});
  auto b = publishing("org.example.trap", wasm("ext_trap"));
  // The manager's hook applies the install at once, and that run is the one
  // that traps. A Reconcile here would race it: coming after the quarantine,
  // it would rightly start a second run, which is not what is checked here.
  rig.env.Install(b);
  const Principal p = principalOf(b);
  // Its turns fail with output the supervisor refuses, which quarantines at
  // once; the fake clock holds back any restart a retryable failure would
  // have, so the only way on is the quarantine.
  ASSERT_TRUE(rig.awaitFault("external-quarantine"));
  EXPECT_TRUE(rig.host->Quarantined(p));
  EXPECT_FALSE(rig.host->Live(p));
  EXPECT_EQ(rig.host->State(p), static_cast<int>(pluginsupervisor::State::kQuarantined));
  EXPECT_EQ(rig.host->Blocked(p), "");

  // The user enables it again: a new run starts (and, trapping again, is
  // quarantined again).
  rig.host->Apply(p);
  EXPECT_EQ(rig.ui->declares, 2);
  EXPECT_TRUE(rig.awaitFault("external-quarantine"));
}

// Sixteen plugins fill the shared host's channels; the seventeenth waits
// without failing and begins as soon as one of them stops.
TEST(ExternalHost, TheSeventeenthRunWaitsForAFreeChannel) {
  auto pool = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST);
  Rig rig(false, pool);
  rig.host->SetPorts([] {}, {});
  std::vector<Principal> ps;
  for (int i = 0; i < 17; ++i) {
    auto b = publishing(fmt::format("org.example.p{:02}", i));
    rig.env.Install(b);  // the manager's hook applies it at once
    ps.push_back(principalOf(b));
  }
  std::set<Principal> live;
  for (int i = 0; i < 16; ++i) {
    auto pub = pop(rig.ui->published);
    ASSERT_TRUE(pub);
    live.insert(pub->p);
  }
  ASSERT_EQ(live.size(), 16u);
  Principal waiting;
  for (const auto& p : ps) {
    if (!live.contains(p)) waiting = p;
  }
  EXPECT_EQ(rig.host->State(waiting), static_cast<int>(pluginsupervisor::State::kStarting));
  EXPECT_FALSE(rig.host->Quarantined(waiting));
  EXPECT_FALSE(rig.host->Live(waiting));
  EXPECT_TRUE(rig.host->PackageOn(waiting.PackageID));

  const Principal first = *live.begin();
  ASSERT_THAT(rig.env.pm->SetEnabled(first.PublisherKeyID, first.PackageID, false), IsOk());
  auto pub = pop(rig.ui->published);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->p, waiting);
  EXPECT_TRUE(rig.host->Live(waiting));
  EXPECT_FALSE(rig.faults.TryPop());
  rig.host->stopAsync()->wait();
  pool->Close();
}

// A plugin installed in the guest's library partition stops when account
// sync switches to the account's partition, and runs again after the
// switch back.
TEST(ExternalHost, FollowsTheLibraryPartition) {
  Rig rig;
  rig.host->SetPorts([] {}, {});
  rig.host->FollowPartitions(rig.env.store.get());
  auto b = publishing("org.example.guest");
  rig.env.Install(b);
  const Principal p = principalOf(b);
  ASSERT_TRUE(pop(rig.ui->published));

  auto account = library::OpenAccountPartition(rig.env.dir / "library", "acc_1");
  ASSERT_THAT(account, IsOk());
  auto closeGuest = rig.env.store->SwitchPartition(**account);
  ASSERT_THAT(closeGuest, IsOk());
  auto gone = pop(rig.ui->forgotten);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, p);
  ASSERT_THAT((*closeGuest)(), IsOk());

  auto guest = library::OpenGuestPartition(rig.env.dir / "library");
  ASSERT_THAT(guest, IsOk());
  auto closeAccount = rig.env.store->SwitchPartition(**guest);
  ASSERT_THAT(closeAccount, IsOk());
  auto again = pop(rig.ui->published);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->p, p);
  ASSERT_THAT((*closeAccount)(), IsOk());
}

// User actions go to the plugin of the package: refused while it does not
// run (the lazy process starts meanwhile), posted once it is live.
TEST(ExternalHost, UserActionsReachTheRunningPlugin) {
  auto pool = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST);
  Rig rig(true, pool);
  auto wire = [](const base::Result<void>& r) {
    if (r) return std::string("ok");
    const pluginrouter::Error* e = pluginrouter::AsError(r.error());
    return e ? e->Code + "/" + e->Rule : r.error().Text();
  };
  EXPECT_EQ(wire(rig.host->UIAction("org.example.act", "ext.org.example.act.rows", 1, 1, "r0",
                                    "press", "")),
            "dependency_unavailable/ui");
  rig.host->SetPorts([] {}, {});
  auto b = publishing("org.example.act");
  rig.env.Install(b);
  const Principal p = principalOf(b);
  EXPECT_EQ(pool->Pid(), 0) << "lazy: no process until something asks";
  // The first action finds no process: refused, and the process starts.
  EXPECT_EQ(wire(rig.host->UIAction("org.example.act", "ext.org.example.act.rows", 1, 1, "r0",
                                    "press", "")),
            "dependency_unavailable/ui");
  ASSERT_TRUE(pop(rig.ui->published));
  EXPECT_TRUE(rig.host->Live(p));
  EXPECT_EQ(wire(rig.host->UIAction("org.example.act", "ext.org.example.act.rows", 1, 1, "r0",
                                    "press", "")),
            "ok");

  rig.host->stopAsync()->wait();
  pool->Close();
}

// The panel may already be open when the program starts: its refresh,
// which comes before the first plan of the installed plugins, is not lost.
TEST(ExternalHost, ARefreshBeforeTheFirstReconcileStartsTheLazyRuns) {
  auto pool = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST);
  Rig rig(true, pool);
  rig.host->SetPorts([] {}, {});
  rig.host->Refresh();
  auto b = publishing("org.example.early");
  rig.env.Install(b);
  rig.host->Reconcile();
  ASSERT_TRUE(pop(rig.ui->published)) << "the run was never asked for its process";
  EXPECT_TRUE(rig.host->Live(principalOf(b)));
  rig.host->stopAsync()->wait();
  pool->Close();
}

// Waits until `cond` holds; no event tells that a visualizer's session
// began, so this looks again after short pauses (the guard ends a hang).
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A visualizer package: the controller finds it, drives its router frame by
// frame, and disabling it removes it.
TEST(ExternalHost, VisualProvidersDrawAndCanBeDisabled) {
  Rig rig;
  base::Queue<std::pair<std::string, pluginrouter::VisualOutcome>> outcomes{64};
  base::Queue<int> changes{64};
  rig.host->SetVisualSink([&](const std::string& pkg, const pluginrouter::VisualOutcome& o) {
    base::Ignore(outcomes.TryPush(std::make_pair(pkg, o)));
  });
  rig.host->SetVisualChanged([&] { base::Ignore(changes.TryPush(1)); });
  PackageBuilder b = testutil::visualPackage("org.example.painter", "ext_painter");
  {
    auto v = pluginpkg::Verify(b.Build().Archive, pluginpkg::testsupport::VerifyOptionsFor(b.Key));
    ASSERT_TRUE(v) << v.error().Text();
  }
  rig.env.Install(b);
  const Principal p = principalOf(b);
  ASSERT_EQ(rig.host->Blocked(p), "");
  EXPECT_EQ(rig.host->VisualPackages(), std::vector<std::string>{"org.example.painter"});
  EXPECT_EQ(rig.host->VisualProviders("org.example.painter"), std::vector<std::string>{"viz"});
  EXPECT_EQ(rig.host->VisualProviders("org.example.none"), std::nullopt);
  ASSERT_TRUE(pop(changes));

  ASSERT_TRUE(eventually([&] { return rig.host->Live(p); }));
  auto router = rig.host->VisualRouter("org.example.painter");
  ASSERT_TRUE(router);
  ASSERT_THAT(router->BeginVisual(), IsOk());
  pluginruntime::VisualFrame frame;
  frame.Aspect = 1000;
  ASSERT_THAT(router->InvokeVisual(frame), IsOk());
  auto got = pop(outcomes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "org.example.painter");
  EXPECT_EQ(got->second.Code, "");
  EXPECT_TRUE(got->second.Draw);
  EXPECT_FALSE(got->second.Quarantined);

  EXPECT_THAT(rig.host->DisableVisual("org.example.none"), IsOk());
  ASSERT_THAT(rig.host->DisableVisual("org.example.painter"), IsOk());
  EXPECT_THAT(rig.host->VisualPackages(), ::testing::IsEmpty());
  EXPECT_EQ(rig.host->VisualRouter("org.example.painter"), nullptr);
  EXPECT_EQ(rig.env.Record(b)->Status, "disabled");
}

std::string wire(const base::Result<void>& r) {
  if (r) return "ok";
  const pluginrouter::Error* e = pluginrouter::AsError(r.error());
  return e ? e->Code + "/" + e->Rule : r.error().Text();
}

// The real plugin UI data store, with a queue that hears every change.
struct liveUI {
  liveUI() {
    ui = std::make_shared<extUI>([this] { base::Ignore(changes.TryPush(1)); });
  }
  // Waits for published values until `pred` holds for them.
  bool await(const std::function<bool(const pluginhost::ValueMap&)>& pred) {
    while (true) {
      if (pred(ui->Values())) return true;
      if (!pop(changes)) return false;
    }
  }
  // Waits until the package's "events" log reads `want`.
  bool events(const std::string& pkg, const std::string& want) {
    return await([&](const pluginhost::ValueMap& v) {
      auto it = v.find("ext." + pkg + ".events");
      return it != v.end() && it->second.String == want;
    });
  }
  std::string eventsNow(const std::string& pkg) {
    pluginhost::ValueMap v = ui->Values();
    auto it = v.find("ext." + pkg + ".events");
    return it == v.end() ? "<none>" : it->second.String;
  }
  base::Queue<int> changes{1 << 16};
  std::shared_ptr<extUI> ui;
};

// Window requests as the plugin windows send them, with the real plugin
// host on a full shared pool: a plugin that waits for a channel is not
// live, so what was opened meanwhile is announced once it begins and what
// was opened and closed is never announced.
TEST(ExternalHost, WindowRequestsReachThePluginInOrder) {
  auto pool = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST);
  Rig rig(false, pool);
  liveUI live;
  rig.real = live.ui;
  rig.host->SetPorts([] {}, {});
  EXPECT_EQ(wire(rig.host->PostWindow("org.example.w1", true)), "dependency_unavailable/no-run");
  EXPECT_FALSE(rig.host->windowOpen("org.example.w1"));

  std::vector<Principal> greeters;
  for (int i = 0; i < 16; ++i) {
    auto b = publishing(fmt::format("org.example.p{:02}", i));
    rig.env.Install(b);
    greeters.push_back(principalOf(b));
  }
  ASSERT_TRUE(live.await([](const pluginhost::ValueMap& v) {
    int n = 0;
    for (const auto& [k, val] : v) n += k.ends_with(".greeting") ? 1 : 0;
    return n == 16;
  }));
  // A package without a window declaration.
  EXPECT_EQ(wire(rig.host->PostWindow("org.example.p00", true)), "invalid_output/H4");
  EXPECT_FALSE(rig.host->windowOpen("org.example.p00"));
  EXPECT_EQ(rig.host->Window("org.example.p00"), std::nullopt);

  auto w1 = testutil::windowPackage("org.example.w1");
  auto w2 = testutil::windowPackage("org.example.w2");
  rig.env.Install(w1);
  rig.env.Install(w2);
  ASSERT_EQ(rig.host->State(principalOf(w1)), int(pluginsupervisor::State::kStarting));
  ASSERT_EQ(rig.host->State(principalOf(w2)), int(pluginsupervisor::State::kStarting));
  const ExtWindow decl{"org.example.w1", "Radio", "Radio Guide", {"rows"}};
  EXPECT_EQ(rig.host->Window("org.example.w1"), decl);
  auto items = rig.host->WindowItems();
  std::ranges::sort(items, {}, &ExtWindow::Package);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], decl);
  EXPECT_EQ(items[1].Package, "org.example.w2");

  // Opened and closed while waiting; opened while waiting.
  EXPECT_EQ(wire(rig.host->PostWindow("org.example.w1", true)), "ok");
  EXPECT_TRUE(rig.host->windowOpen("org.example.w1"));
  EXPECT_EQ(wire(rig.host->PostWindow("org.example.w1", false)), "ok");
  EXPECT_FALSE(rig.host->windowOpen("org.example.w1"));
  EXPECT_EQ(wire(rig.host->PostWindow("org.example.w2", true)), "ok");

  // Two channels free: both begin. w2 hears its open window once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_THAT(rig.env.pm->SetEnabled(greeters[i].PublisherKeyID, greeters[i].PackageID, false),
                IsOk());
  }
  ASSERT_TRUE(live.events("org.example.w2", "open")) << live.eventsNow("org.example.w2");
  ASSERT_TRUE(live.events("org.example.w1", "")) << live.eventsNow("org.example.w1");
  // Live now: each request is posted, an open again too.
  EXPECT_EQ(wire(rig.host->PostWindow("org.example.w2", true)), "ok");
  EXPECT_EQ(wire(rig.host->PostWindow("org.example.w2", false)), "ok");
  EXPECT_TRUE(live.events("org.example.w2", "open,open,closed"))
      << live.eventsNow("org.example.w2");
  // w1 heard nothing before: its first event is this open.
  EXPECT_EQ(wire(rig.host->PostWindow("org.example.w1", true)), "ok");
  EXPECT_TRUE(live.events("org.example.w1", "open")) << live.eventsNow("org.example.w1");

  // A relaunched run starts with the window the user left open.
  const Principal p1 = principalOf(w1);
  ASSERT_THAT(rig.env.pm->SetEnabled(p1.PublisherKeyID, p1.PackageID, false), IsOk());
  EXPECT_TRUE(rig.host->windowOpen("org.example.w1"));
  EXPECT_EQ(rig.host->Window("org.example.w1"), std::nullopt);
  ASSERT_THAT(rig.env.pm->SetEnabled(p1.PublisherKeyID, p1.PackageID, true), IsOk());
  EXPECT_TRUE(live.events("org.example.w1", "open")) << live.eventsNow("org.example.w1");
  // Closing the window of a stopped run: refused, and it is closed all the same.
  ASSERT_THAT(rig.env.pm->SetEnabled(p1.PublisherKeyID, p1.PackageID, false), IsOk());
  EXPECT_EQ(wire(rig.host->PostWindow("org.example.w1", false)), "dependency_unavailable/no-run");
  EXPECT_FALSE(rig.host->windowOpen("org.example.w1"));

  rig.host->stopAsync()->wait();
  pool->Close();
}

// A plugin started on demand is started by its window opening, and hears
// the open once it runs.
TEST(ExternalHost, OpeningTheWindowStartsALazyPlugin) {
  auto pool = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST);
  Rig rig(true, pool);
  liveUI live;
  rig.real = live.ui;
  rig.host->SetPorts([] {}, {});
  auto b = testutil::windowPackage("org.example.lazy");
  rig.env.Install(b);
  EXPECT_EQ(pool->Pid(), 0) << "lazy: no process until something asks";
  EXPECT_FALSE(rig.host->Live(principalOf(b)));
  EXPECT_EQ(wire(rig.host->PostWindow("org.example.lazy", true)), "ok");
  EXPECT_TRUE(live.events("org.example.lazy", "open")) << live.eventsNow("org.example.lazy");
  EXPECT_TRUE(rig.host->Live(principalOf(b)));
  rig.host->stopAsync()->wait();
  pool->Close();
}

// Video views of a running plugin pass its media policy: the address from
// the granted origin is stored and shown in its window; the newer one from
// another host is refused and never replaces it.
TEST(ExternalHost, VideoViewsFollowTheMediaPolicy) {
  Rig rig;
  liveUI live;
  rig.real = live.ui;
  rig.host->SetPorts([] {}, {});
  auto b = testutil::videoPackage("org.example.tv");
  rig.env.Install(b);
  ASSERT_EQ(rig.host->Blocked(principalOf(b)), "");
  // "events" is published after both videos.
  ASSERT_TRUE(live.events("org.example.tv", "")) << live.eventsNow("org.example.tv");
  const ExtWindow want{"org.example.tv", "Radio", "Radio Guide", {"rows", "clip"}};
  EXPECT_EQ(rig.host->Window("org.example.tv"), want);
  std::map<std::string, std::string> videos;
  for (const ExtView& v : live.ui->Views()) {
    if (v.Video) videos[v.ID] = v.Video->URL;
  }
  EXPECT_EQ(videos,
            (std::map<std::string, std::string>{{"clip", "https://media.example.org/clip.mp4"}}));
  rig.host->stopAsync()->wait();
}

// A press on the rows the plugin published reaches it with their
// revision; a press on rows it has since replaced, or from an earlier
// launch, is refused as stale and never reaches it.
TEST(ExternalHost, PressesOnStaleViewsAreRefused) {
  Rig rig;
  liveUI live;
  rig.real = live.ui;
  rig.host->SetPorts([] {}, {});
  auto b = testutil::windowPackage("org.example.rows");
  rig.env.Install(b);
  const Principal p = principalOf(b);
  ASSERT_TRUE(live.events("org.example.rows", ""));
  const uint64_t epoch = live.ui->epochOf(p);
  EXPECT_EQ(wire(rig.host->UIAction("org.example.rows", "rows", epoch, 1, "r1", "press", "")),
            "ok");
  ASSERT_TRUE(live.events("org.example.rows", "press:r1@1")) << live.eventsNow("org.example.rows");
  // The plugin renamed the row with a newer revision.
  EXPECT_EQ(wire(rig.host->UIAction("org.example.rows", "rows", epoch, 1, "r1", "press", "")),
            "stale_context/ui");
  uint64_t now = 0;
  for (const ExtView& v : live.ui->Views()) {
    if (v.ID == "rows") now = v.Revision;
  }
  ASSERT_GT(now, 1u);
  EXPECT_EQ(wire(rig.host->UIAction("org.example.rows", "rows", epoch + 1, now, "r1", "press", "")),
            "stale_context/ui");
  EXPECT_EQ(live.eventsNow("org.example.rows"), "press:r1@1");
  rig.host->stopAsync()->wait();
}

TEST(ExternalState, AnswersWithWireErrors) {
  Env env;
  auto b = publishing("org.example.state");
  env.Install(b);
  const Principal p = principalOf(b);
  extState st(env.state.get());
  auto code = [](const base::Error& e) {
    const pluginrouter::Error* r = pluginrouter::AsError(e);
    return r ? r->Code + "/" + r->Rule : e.Text();
  };

  auto missing = st.Get(p, "cursor");
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->Bytes);
  EXPECT_EQ(missing->Revision, 0u);
  auto d = st.Delete(p, "cursor", 0, "");
  ASSERT_FALSE(d);
  EXPECT_EQ(code(d.error()), "state_conflict/state");

  auto r1 = st.CAS(p, "cursor", 0, R"("a")", "");
  ASSERT_THAT(r1, IsOk());
  auto stale = st.CAS(p, "cursor", 0, R"("b")", "");
  ASSERT_FALSE(stale);
  EXPECT_EQ(code(stale.error()), "state_conflict/state");
  auto got = st.Get(p, "cursor");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Bytes, std::optional<std::string>(R"("a")"));
  EXPECT_EQ(got->Revision, *r1);
  auto wrong = st.Delete(p, "cursor", *r1 + 1, "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(code(wrong.error()), "state_conflict/state");
  EXPECT_THAT(st.Delete(p, "cursor", *r1, ""), IsOk());

  auto bad = st.Get(p, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(code(bad.error()), "invalid_output/state");
  auto none = extState(nullptr).Get(p, "cursor");
  ASSERT_FALSE(none);
  EXPECT_EQ(code(none.error()), "dependency_unavailable/state");
  auto stranger = st.Get({p.PublisherKeyID, "org.example.absent"}, "cursor");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(code(stranger.error()), "dependency_unavailable/state");
}

}  // namespace
}  // namespace sonavel::shell
