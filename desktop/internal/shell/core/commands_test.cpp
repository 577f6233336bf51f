// The command facade: what each operation sends through a real command
// router over a registry of recording commands, the faults of refused
// commands, the route choice, the switch, and the catalog media step.

#include "shell/core/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/queue.h"
#include "pluginhost/registry.h"
#include "shell/fakes_test.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using playback::State;
using testfakes::FakePlayer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Numbers print in their shortest form, so 1.0 shows as "1" and 0.5 as "0.5", which is how the
// expected lines below are written. A value of another type shows as "?" and makes the comparison
// fail instead of passing unnoticed.
std::string Show(const pluginhost::Value& v) {
  switch (v.Type) {
    case pluginhost::ValueNumber:
      return fmt::format("{}", v.Number);
    case pluginhost::ValueStationRef:
    case pluginhost::ValueString:
      return v.String;
    default:
      return "?";
  }
}

// A registry whose commands record what arrives ("id gen=N k=v ...") and
// a command that always refuses.
class Recording {
 public:
  Recording() {
    // Captures this, so the commands in the registry write into this very object and it has to
    // stay where it is while they can run.
    auto rec = [this](const base::Context&,
                      const pluginhost::Invocation& inv) -> base::Result<void> {
      std::string line = inv.CommandID + " gen=" + std::to_string(inv.Generation);
      // Arguments appear in the order of the map, not in the order the facade listed them:
      // moveFavorite is sent with station first, yet its line reads "index=... station=...".
      for (const auto& [k, v] : inv.Args) line += " " + k + "=" + Show(v);
      std::scoped_lock lock(mu_);
      calls_.push_back(line);
      return base::Ok();
    };
    // Captures the constructor's locals by reference, which is fine because it is used only in
    // here; each descriptor keeps its own copy of rec.
    auto cmd = [&](std::string id, std::string cap,
                   std::map<std::string, pluginhost::ValueType> args) {
      pluginhost::CommandDescriptor d{.ID = std::move(id), .Capability = std::move(cap)};
      for (auto& [name, type] : args) d.Arguments[name] = pluginhost::Property{.Type = type};
      d.Invoke = rec;
      return d;
    };
    using pluginhost::ValueNumber;
    using pluginhost::ValueStationRef;
    using pluginhost::ValueString;
    pluginhost::Plugin player{.ID = "sonavel.player",
                              .Version = "1.0.0",
                              .BuiltIn = true,
                              .Bundled = true,
                              .Active = true};
    player.Commands = {
        cmd("playback.select", "playback.control", {{"station", ValueStationRef}}),
        cmd("playback.toggle", "playback.control", {}),
        cmd("volume.set", "playback.control", {{"value", ValueNumber}}),
        cmd("volume.toggleMute", "playback.control", {}),
        cmd("playback.goLive", "playback.control", {}),
        cmd("playback.sleepTimer", "playback.control", {{"seconds", ValueNumber}}),
        cmd("playback.pauseIfPlaying", "playback.control", {}),
    };
    // FixedCaller names exactly the three commands of this plugin in its Use list; the playback
    // and volume commands belong to the plugin whose id is the caller's own.
    pluginhost::Plugin library{.ID = "sonavel.library",
                               .Version = "1.0.0",
                               .BuiltIn = true,
                               .Bundled = true,
                               .Active = true};
    library.Commands = {
        cmd("library.toggleFavorite", "library.control", {{"station", ValueStationRef}}),
        cmd("library.recordSearch", "library.control", {{"query", ValueString}}),
        cmd("library.moveFavorite", "library.control",
            {{"station", ValueStationRef}, {"index", ValueNumber}}),
    };
    EXPECT_TRUE(registry_.Register({player, library}));
    router_ = std::make_shared<pluginhost::CommandRouter>(registry_);
  }
  std::shared_ptr<pluginhost::CommandRouter> Router() { return router_; }
  // Swapping empties the record, so each check sees only what was sent since the one before.
  std::vector<std::string> Take() {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

 private:
  // Declared ahead of router_, which is built over it, so that it is destroyed after this object's
  // hold on the router.
  pluginhost::Registry registry_;
  std::shared_ptr<pluginhost::CommandRouter> router_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two ids lead to different origins in a station argument: st_1 to sonavel.catalog and
    // cs_2 to sonavel.custom. No repository is set, so a test that needs a catalog installs its
    // own.
    app_ = app::App::New({testfakes::St("st_1", "One"), testfakes::St("cs_2", "Two")}, player_);
  }
  void TearDown() override {
    // The last test gives up the App itself, which leaves the pointer null here.
    if (app_) app_->Quit();
  }

  testfakes::Faults faults_;
  std::shared_ptr<FakePlayer> player_ = std::make_shared<FakePlayer>();
  std::unique_ptr<app::App> app_;
  Recording rec_;
};

TEST_F(CommandsTest, WhatTheRegistryRouteSends) {
  // The adapter is null because the router comes from the recording registry; the commands sent do
  // not depend on it.
  registryCommands f(*app_, nullptr, rec_.Router());
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> sent;
  };
  const std::string cat = R"({"origin":"sonavel.catalog","id":"st_1"})";
  // The rows run in order over one App. The recording commands do not touch it, so its generation
  // stays 0 through the whole table, which the first two rows rely on. The last row shows that
  // ToggleAt passes on the generation it was given, 5, and does not replace it with the App's 0.
  const Case cases[] = {
      {"toggle before anything played", [&] { f.Toggle(); }, {}},
      {"go live passes generation 0", [&] { f.SkipToLive(); }, {"playback.goLive gen=0"}},
      {"volume above 1", [&] { f.SetVolume(1.7); }, {"volume.set gen=0 value=1"}},
      {"volume below 0", [&] { f.SetVolume(-0.2); }, {"volume.set gen=0 value=0"}},
      {"volume half", [&] { f.SetVolume(0.5); }, {"volume.set gen=0 value=0.5"}},
      {"volume not a number", [&] { f.SetVolume(std::nan("")); }, {}},
      {"index above the cap",
       [&] { f.MoveFavorite("st_1", 250000); },
       {"library.moveFavorite gen=0 index=100000 station=" + cat}},
      {"index below 0",
       [&] { f.MoveFavorite("st_1", -3); },
       {"library.moveFavorite gen=0 index=0 station=" + cat}},
      {"sleep 90 minutes",
       [&] { f.SetSleepTimer(90min); },
       {"playback.sleepTimer gen=0 seconds=5400"}},
      {"sleep with a fraction",
       [&] { f.SetSleepTimer(1500ms); },
       {"playback.sleepTimer gen=0 seconds=1.5"}},
      {"sleep two days",
       [&] { f.SetSleepTimer(48h); },
       {"playback.sleepTimer gen=0 seconds=86400"}},
      {"sleep negative", [&] { f.SetSleepTimer(-5s); }, {"playback.sleepTimer gen=0 seconds=0"}},
      {"select a custom station",
       [&] { f.Select("cs_2"); },
       {R"(playback.select gen=0 station={"origin":"sonavel.custom","id":"cs_2"})"}},
      {"select a catalog station",
       [&] { f.Select("st_1"); },
       {"playback.select gen=0 station=" + cat}},
      {"favourite",
       [&] { f.ToggleFavorite("st_1"); },
       {"library.toggleFavorite gen=0 station=" + cat}},
      {"search text unchanged",
       [&] { f.RecordSearch("  jazz  "); },
       {"library.recordSearch gen=0 query=  jazz  "}},
      {"mute", [&] { f.ToggleMute(); }, {"volume.toggleMute gen=0"}},
      {"pause if playing", [&] { f.PauseIfPlaying(); }, {"playback.pauseIfPlaying gen=0"}},
      {"toggle at 0", [&] { (void)f.ToggleAt(0); }, {}},
      {"toggle at 5", [&] { (void)f.ToggleAt(5); }, {"playback.toggle gen=5"}},
  };
  for (const Case& c : cases) {
    c.act();
    // Compares the whole list, so an empty expectation proves that nothing was sent, and a command
    // sent twice fails as well.
    EXPECT_EQ(rec_.Take(), c.sent) << c.name;
  }
  // With something playing the toggle carries the current generation.
  player_->Set(State::kPlaying, "st_1", 7);
  // The generation is fetched at the call: the same facade that sent nothing at 0 now sends 7,
  // without being told of the change.
  f.Toggle();
  f.SkipToLive();
  EXPECT_THAT(rec_.Take(), ElementsAre("playback.toggle gen=7", "playback.goLive gen=7"));
  // Covers the table too: a value cut to its range and an operation that sends nothing are not
  // faults.
  EXPECT_THAT(faults_.Take(), IsEmpty());
}

// Three refusals of different origin: library.toggleFavorite, whose plugin is absent,
// playback.select, which is registered but answers with an error, and volume.set, which is missing
// from a plugin that is present. All give the same kind of event, named after the command.
TEST_F(CommandsTest, ARefusedCommandIsOneFault) {
  // A registry without the library commands: the router refuses them.
  pluginhost::Registry reg;
  pluginhost::Plugin player{
      .ID = "sonavel.player", .Version = "1.0.0", .BuiltIn = true, .Bundled = true, .Active = true};
  pluginhost::CommandDescriptor failing{.ID = "playback.select", .Capability = "playback.control"};
  // Matches what Select sends, so the refusal comes from Invoke and not from the check of the
  // arguments.
  failing.Arguments["station"] = {.Type = pluginhost::ValueStationRef};
  failing.Invoke = [](const base::Context&, const pluginhost::Invocation&) -> base::Result<void> {
    return base::Error::New("player: no such station");
  };
  player.Commands = {failing};
  ASSERT_TRUE(reg.Register({player}));
  registryCommands f(*app_, nullptr, std::make_shared<pluginhost::CommandRouter>(reg));
  f.ToggleFavorite("st_1");
  f.Select("st_1");
  f.SetVolume(0.3);
  // The order is that of the calls above, with one event for each, so a retry would show up as an
  // extra entry.
  EXPECT_THAT(faults_.Take(),
              ElementsAre("command.library.toggleFavorite:internal",
                          "command.playback.select:internal", "command.volume.set:internal"));
}

// White space goes only at the ends and the rest has to match in full: "  LEGACY \t" is the legacy
// route, while "legacy!" and "legacy x" fall back to the registry.
TEST_F(CommandsTest, RouteFromTheEnvironment) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "registry"},         {"legacy", "legacy"},    {"  LEGACY \t", "legacy"},
      {"Legacy", "legacy"},     {"legacy!", "registry"}, {"legacy x", "registry"},
      {"registry", "registry"},
  };
  for (auto [value, want] : cases) {
    // Other names get an empty string, so reading the wrong variable would yield "registry" and
    // fail the legacy rows.
    EXPECT_EQ(RouteFromEnv([&](std::string_view name) {
                return name == "SONAVEL_COMMAND_ROUTE" ? std::string(value) : std::string();
              }),
              want)
        << "\"" << value << "\"";
  }
}

TEST_F(CommandsTest, TheLegacyRouteCallsTheApp) {
  auto f = NewCommandFacade(*app_, "legacy");
  ASSERT_TRUE(f);
  // Null here is what tells a holder of the facade that this route has no composition adapter.
  EXPECT_EQ(dynamic_cast<adapterProvider*>(f->get()), nullptr);
  (*f)->Select("st_1");
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_1"));
  // A stale generation is refused by the App itself.
  toggleAt(**f, 99);
  // Calls keeps its history, so an unchanged list means that the toggle for generation 99 did not
  // reach the player.
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_1"));
  // With the generation that Select has just produced the same toggle goes through, and since the
  // station is playing it pauses.
  toggleAt(**f, app_->Model().Playback.Gen);
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_1", "Pause"));
}

TEST_F(CommandsTest, ADegradedSwitchSendsToTheAppWhileAdapterStillAnswers) {
  auto primary = std::make_shared<registryCommands>(*app_, nullptr, rec_.Router());
  switchFacade sw(primary, legacyFacade(*app_));
  sw.Select("st_1");
  // Before the switch the command ends in the recording registry, and the player, reached only
  // through the App, hears nothing.
  EXPECT_EQ(rec_.Take().size(), 1u);
  EXPECT_THAT(player_->Calls(), IsEmpty());
  sw.Degrade();
  sw.Select("st_1");
  (void)sw.ToggleAt(app_->Model().Playback.Gen);
  // The record was emptied above, so this shows that neither the second Select nor the toggle went
  // to the primary.
  EXPECT_THAT(rec_.Take(), IsEmpty());
  EXPECT_THAT(player_->Calls(), ElementsAre("Play st_1", "Pause"));
  EXPECT_EQ(sw.Router(), rec_.Router());

  // Over the real composition: its adapter and router stay reachable.
  auto real = NewCommandFacade(*app_, "registry");
  ASSERT_TRUE(real) << real.error().Text();
  // A plain pointer into the facade that real owns; real stays in scope until the last use below.
  auto* ad = dynamic_cast<adapterProvider*>(real->get());
  ASSERT_NE(ad, nullptr);
  switchFacade sw2(*real, legacyFacade(*app_));
  // Degraded before the first question, so the answers below cannot come from a time when the
  // primary was still in use.
  sw2.Degrade();
  EXPECT_NE(sw2.Adapter(), nullptr);
  EXPECT_EQ(sw2.Adapter(), ad->Adapter());
  EXPECT_NE(sw2.Router(), nullptr);
  // With a legacy primary there is nothing to provide, and both questions answer null instead of
  // failing.
  switchFacade legacyOnly(legacyFacade(*app_), legacyFacade(*app_));
  EXPECT_EQ(legacyOnly.Adapter(), nullptr);
  EXPECT_EQ(legacyOnly.Router(), nullptr);
}

// ---- the catalog media step ----

// A catalog whose browse waits for the test and may move playback on first.
class SteppingReader final : public app::CatalogReader {
 public:
  // Runs the hook at most once: it is taken out under the lock, so the next lookup answers at
  // once. It is called after the lock is released, since it may block for long. The explicit null
  // is needed because a moved-from std::function is left in an unspecified state. The context is
  // ignored, so cancelling a step does not shorten its lookup.
  base::Result<std::vector<catalog::Station>> Browse(const base::Context&,
                                                     const catalog::StationQuery&) override {
    std::function<void()> before;
    {
      std::scoped_lock lock(mu_);
      before = std::move(beforeAnswer);
      beforeAnswer = nullptr;
    }
    if (before) before();
    // The same single station for each query, so the neighbour is st_next whichever way the step
    // goes.
    return std::vector<catalog::Station>{testfakes::St("st_next", "Next")};
  }
  std::shared_ptr<const catalog::Facets> Facets() override {
    return std::make_shared<catalog::Facets>();
  }
  std::optional<catalog::Station> Station(std::string_view id) override {
    return testfakes::St(std::string(id), "S");
  }
  std::mutex mu_;
  std::function<void()> beforeAnswer;  // guarded by mu_
};

// Records the stations it is asked to select.
class SelectRecorder final : public CommandFacade {
 public:
  void MoveFavorite(const std::string&, int) override {}
  void PauseIfPlaying() override {}
  void RecordSearch(const std::string&) override {}
  // Called from the task of a catalog step, while the test reads from its own thread; the queue is
  // what carries the id across.
  void Select(const std::string& id) override { (void)selected.TryPush(id); }
  void SetSleepTimer(base::Duration) override {}
  void SetVolume(double) override {}
  void SkipToLive() override {}
  void Toggle() override {}
  void ToggleFavorite(const std::string&) override {}
  void ToggleMute() override {}
  base::Queue<std::string> selected{16};
};

TEST_F(CommandsTest, StepCatalogDropsAStepWhoseGenerationMoved) {
  auto recorder = std::make_shared<SelectRecorder>();
  facadeRemote remote(recorder, *app_);
  EXPECT_FALSE(remote.StepCatalog(1));  // no catalog

  auto reader = std::make_shared<SteppingReader>();
  app_->SetRepository(reader, {}, {});
  // st_cur is not a favourite, so the step is not left to the caller, and 5 is the generation the
  // first step remembers.
  player_->Set(State::kPlaying, "st_cur", 5);
  // Playback moves to another generation while the neighbour is looked up.
  std::promise<void> moved;
  {
    // The step reads the hook from another thread, so it is set under the reader's mutex.
    std::scoped_lock lock(reader->mu_);
    reader->beforeAnswer = [&] {
      // Happens inside the lookup, after the step noted 5 and before it compares: 6 differs from
      // 5, so st_next is not selected.
      player_->Set(State::kPlaying, "st_other", 6);
      moved.set_value();
    };
  }
  EXPECT_TRUE(remote.StepCatalog(1));
  // The second step may start only after this. By now the first has used up the hook and the
  // generation is 6, so the second notes 6, finds 6 again and selects. Started earlier, it could
  // take the hook itself or note 5, and be dropped.
  ASSERT_EQ(moved.get_future().wait_for(30s), std::future_status::ready);
  // A step that nothing overtakes selects its neighbour; the first never
  // will, whenever it ends, since its generation is gone for good.
  EXPECT_TRUE(remote.StepCatalog(1));
  // Limits the wait for the selection to 30 s, so a step that selects nothing fails the test
  // instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
  auto got = recorder->selected.Pop(ctx);
  cancel();
  ASSERT_TRUE(got) << "the second step selected nothing";
  EXPECT_EQ(*got, "st_next");
  // One id in all: a second would mean that the overtaken step had selected as well.
  EXPECT_FALSE(recorder->selected.TryPop());

  // With the current station among two or more favourites: not taken.
  app_->ToggleFavorite("st_1");
  app_->ToggleFavorite("cs_2");
  // A catalog is still set, so the refusal that follows is due to the two favourites and not to a
  // missing catalog.
  player_->Set(State::kPlaying, "st_1", 7);
  EXPECT_FALSE(remote.StepCatalog(1));
}

// A catalog step looks its neighbour up in the App and selects through it:
// a remote that goes while a step is slowed there returns only after the
// step ended, so the App may go right after it.
TEST_F(CommandsTest, AGoingRemoteEndsItsCatalogStepFirst) {
  auto recorder = std::make_shared<SelectRecorder>();
  // Held by pointer so that the owner thread can destroy it at a chosen moment, while the step is
  // still in its lookup.
  auto remote = std::make_unique<facadeRemote>(recorder, *app_);
  auto reader = std::make_shared<SteppingReader>();
  app_->SetRepository(reader, {}, {});
  player_->Set(State::kPlaying, "st_cur", 5);
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu, like the list below, and cv announces changes to them.
  bool looking = false, released = false;
  std::vector<std::string> order;  // guarded by mu
  {
    std::scoped_lock lock(reader->mu_);
    // A slow catalog, which no cancel hurries.
    reader->beforeAnswer = [&] {
      // Waiting on cv gives mu back, so the other two threads can go on while the lookup stands
      // still. The entry is added before the lookup returns, and therefore before the step can
      // end.
      std::unique_lock l(mu);
      looking = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
      order.push_back("looked up");
    };
  }
  ASSERT_TRUE(remote->StepCatalog(1));
  std::thread owner([&] {
    {
      std::unique_lock l(mu);
      // The remote may go only once the step is inside the lookup. If it went earlier, the step
      // could be cancelled before it got there, and looking would never become true.
      cv.wait(l, [&] { return looking; });
    }
    // The destructor closes the task scope and blocks here until the step has ended, which needs
    // released to be set by the test's thread.
    remote.reset();
    {
      std::lock_guard l(mu);
      order.push_back("remote gone");
    }
    // What a quit does next: the App goes.
    app_->Quit();
    // Destroying the App straight away is the point of the order: a step still running would use
    // it through its captured reference.
    app_.reset();
    std::lock_guard l(mu);
    // Wakes the test's thread out of its 300 ms wait if the remote went without waiting for its
    // step.
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return looking; });
    // A remote that leaves its step running is gone well within this; one
    // that waits for it cannot be.
    cv.wait_for(l, 300ms, [&] { return !order.empty(); });
    // Set under mu, so the lookup cannot miss the change between testing its condition and going
    // to sleep. When the remote behaves, the wait above runs its full 300 ms, because nothing can
    // enter order before this.
    released = true;
    cv.notify_all();
  }
  // After the join both entries are in place. A remote that did not wait would have put "remote
  // gone" first.
  owner.join();
  std::lock_guard l(mu);
  EXPECT_THAT(order, ElementsAre("looked up", "remote gone"));
}

}  // namespace
}  // namespace sonavel::shell
