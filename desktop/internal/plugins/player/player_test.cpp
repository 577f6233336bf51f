/*
 * Drives the player plugin through a registry and command router, with a recording port and
 * navigator standing in for real playback. Fixture registers the plugin's descriptor, Call sends
 * one command through the router, and the tests compare the returned error with the strings the
 * port wrote down. An empty or unchanged list is evidence too: it shows that a command was refused
 * before it reached the port. The sleep countdown, the sleep presets and the conversion of a Model
 * into named values are pure functions and are tested directly.
 */
#include "plugins/player/player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "pluginhost/registry.h"
#include "pluginhost/router.h"
#include "testing/matchers.h"

namespace sonavel::plugins::player {
namespace {

using namespace std::chrono_literals;
using pluginhost::AsCommandError;
using pluginhost::BoolValue;
using pluginhost::NumberValue;
using pluginhost::StationRefValue;
using pluginhost::StringValue;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// Records every call; answers with `err` when set.
class FakePort : public Port {
 public:
  // One entry per call in call order, so ElementsAre checks both what arrived and its sequence.
  std::vector<std::string> calls;
  // Stays set until a test replaces it, so one assignment affects later calls as well.
  base::Error err;
  // Tests pass 5 for a current call and 4 for a stale one.
  uint64_t current = 5;  // the generation the port accepts

  // Records before it looks at err, so a failing call still leaves its entry.
  base::Result<void> Answer(std::string call) {
    calls.push_back(std::move(call));
    if (err) return err;
    return base::Ok();
  }
  // A mismatch returns before Answer, so a stale call reports staleness even when err is set. Its
  // entry gets the suffix " stale", which proves that the port, not the router, turned it down.
  base::Result<void> AtGeneration(std::string call, uint64_t gen) {
    if (gen != current) {
      calls.push_back(call + " stale");
      // The sentinel sits inside a longer text, so the plugin has to recognise it within another
      // error to report stale_context.
      return base::Errorf("app: {}", ErrStaleGeneration);
    }
    return Answer(std::move(call));
  }
  base::Result<void> PauseIfPlaying() override { return Answer("pauseIfPlaying"); }
  base::Result<void> RetryAt(uint64_t g) override { return AtGeneration("retry", g); }
  base::Result<void> Select(std::string_view id) override {
    return Answer("select " + std::string(id));
  }
  base::Result<void> SetSleepTimer(base::Duration d) override {
    // The count is in nanoseconds: 1.5 seconds is recorded as "sleep 1500000000".
    return Answer("sleep " + std::to_string(d.count()));
  }
  // std::to_string prints a double with six decimals, so 0.25 is recorded as "volume 0.250000".
  base::Result<void> SetVolume(double v) override { return Answer("volume " + std::to_string(v)); }
  base::Result<void> SkipToLiveAt(uint64_t g) override { return AtGeneration("goLive", g); }
  base::Result<void> Stop() override { return Answer("stop"); }
  base::Result<void> ToggleAt(uint64_t g) override { return AtGeneration("toggle", g); }
  base::Result<void> ToggleMute() override { return Answer("mute"); }
};

// Adds the optional stepping interface to the recording port. Fixture receives it as a FakePort
// pointer, so the plugin can learn of the extra ability only from the object itself at run time.
class SteppingPort : public FakePort, public StationStepper {
 public:
  base::Result<void> StepStation(int delta) override {
    return Answer("step " + std::to_string(delta));
  }
};

class FakeNavigator : public Navigator {
 public:
  std::vector<std::string> calls;
  void Back() override { calls.push_back("back"); }
  void OpenPage(std::string_view page) override { calls.push_back("open " + std::string(page)); }
};

// The plugin registered and called as the shell's command facade calls it.
struct Fixture {
  std::shared_ptr<FakePort> port;
  std::shared_ptr<FakeNavigator> nav;
  // Read by the lookup passed to the plugin, so a test can make the navigator appear after
  // construction.
  bool haveNav = false;
  // Members are built in declaration order: port, navigator and flag before the plugin that looks
  // them up, and the registry before the router that is initialised with it. Reordering them would
  // hand out objects that are not yet constructed.
  Plugin plugin;
  pluginhost::Registry registry;
  pluginhost::CommandRouter router{registry};
  // Carries playback.control, the capability that the playback and volume commands declare in
  // their descriptors.
  pluginhost::Caller facade{.PackageID = "sonavel.player",
                            .Capabilities = {"playback.control", "library.control"},
                            .Use = {.Commands = {"library.toggleFavorite", "library.moveFavorite",
                                                 "library.recordSearch"}}};

  // The navigator lookup captures this, so a Fixture has to stay where it was built; a copy's
  // plugin would still read the first object's flag.
  explicit Fixture(std::shared_ptr<FakePort> p = std::make_shared<FakePort>())
      : port(p),
        nav(std::make_shared<FakeNavigator>()),
        plugin(p, [this]() -> std::shared_ptr<Navigator> { return haveNav ? nav : nullptr; }) {
    // EXPECT, not ASSERT: the fatal form returns from the function, which a constructor does not
    // allow.
    EXPECT_THAT(registry.Register({plugin.Descriptor()}), IsOk());
  }
  // The default generation 0 means that none was given; commands that require one are then refused
  // by the router.
  pluginhost::Result Call(std::string_view cmd, pluginhost::ValueMap args = {}, uint64_t gen = 0) {
    return router.Invoke(base::Context::Background(), facade, cmd, args, gen);
  }
};

// Gives an empty string when the error is not a CommandError, so a comparison fails with a
// readable difference instead of a null dereference.
std::string Class(const pluginhost::Result& r) {
  const pluginhost::CommandError* e = AsCommandError(r.Err);
  return e ? e->Class : "";
}
std::string Reason(const pluginhost::Result& r) {
  const pluginhost::CommandError* e = AsCommandError(r.Err);
  return e ? e->Reason : "";
}

// Rounding goes to the nearest second with halves up, and it happens before the split into fields:
// 59.5 s becomes 60 s and so "1:00", not "0:60".
TEST(SleepCountdownTest, RoundsHalfUp) {
  struct Case {
    base::Duration d;
    const char* want;
  };
  // Zero and negative durations give no text, while 1 ms is still running and rounds to "0:00".
  // Hours appear from one hour on and do not wrap into days: 90061 s is 25 h, 1 min and 1 s.
  const Case cases[] = {
      {0s, ""},
      {-5s, ""},
      {59400ms, "0:59"},
      {59500ms, "1:00"},
      {3599400ms, "59:59"},
      {3599500ms, "1:00:00"},
      {5400s, "1:30:00"},
      {1ms, "0:00"},
      {90061s, "25:01:01"},
  };
  for (const Case& c : cases) EXPECT_EQ(SleepCountdown(c.d), c.want) << c.d.count();
}

TEST(SleepPresetsTest, OffThenFourDurationsEachCallItsOwnCopy) {
  std::vector<base::Duration> p = SleepPresets();
  EXPECT_EQ(p, (std::vector<base::Duration>{0min, 15min, 30min, 60min, 90min}));
  // Changing the returned vector must not reach the next caller, which would happen if the presets
  // were handed out by reference to shared storage.
  p[1] = 1min;
  EXPECT_EQ(SleepPresets()[1], 15min);
}

TEST(PlayerTest, Descriptor) {
  Fixture f;
  pluginhost::Plugin d = f.plugin.Descriptor();
  EXPECT_EQ(d.ID, "sonavel.player");
  EXPECT_EQ(d.Version, "1.0.0");
  EXPECT_TRUE(d.Active);
  EXPECT_FALSE(d.BuiltIn || d.Bundled);
  // The IDs are compared as ordered lists because the checks further down address entries by
  // position; inserting an entry shifts those indexes.
  std::vector<std::string> data, cmds, widgets;
  for (const auto& x : d.Data) data.push_back(x.ID);
  for (const auto& x : d.Commands) cmds.push_back(x.ID);
  for (const auto& x : d.Widgets) widgets.push_back(x.ID);
  EXPECT_THAT(data, ElementsAre("playback.state", "playback.generation", "playback.title",
                                "playback.delaySeconds", "playback.sleepSeconds",
                                "playback.sleepCountdown", "playback.bufferPercent",
                                "playback.sleepAvailable", "volume.value", "volume.muted"));
  EXPECT_THAT(
      cmds, ElementsAre("playback.toggle", "playback.stop", "playback.retry", "playback.goLive",
                        "volume.set", "volume.toggleMute", "playback.select", "playback.sleepTimer",
                        "playback.nextStation", "playback.previousStation",
                        "playback.pauseIfPlaying", "navigation.openPage", "navigation.back"));
  EXPECT_THAT(widgets, ElementsAre("sonavel.player.playButton", "sonavel.player.transport.compact",
                                   "sonavel.player.transport.full", "sonavel.player.volume.slider",
                                   "sonavel.player.volume.knobModel", "sonavel.player.status"));
  // Index 2 is the full transport widget.
  EXPECT_EQ(d.Widgets[2].PreferredWidth, 240);
  EXPECT_EQ(d.Widgets[2].PreferredHeight, 52);
  EXPECT_TRUE(d.Widgets[0].LabelRequired);
  EXPECT_EQ(d.Data[0].Capability, "playback.read");
  EXPECT_TRUE(d.Data[0].GenerationScoped);
  // Index 7 is playback.sleepAvailable, which needs no capability, and index 8 is volume.value,
  // which is not tied to a playback generation.
  EXPECT_EQ(d.Data[7].Capability, "");
  EXPECT_FALSE(d.Data[8].GenerationScoped);
  for (const auto& c : d.Commands) {
    bool nav = c.ID.starts_with("navigation.");
    // Navigation commands declare no capability, so a caller without playback.control can use
    // them.
    EXPECT_EQ(c.Capability, nav ? "" : "playback.control") << c.ID;
    EXPECT_FALSE(c.Asynchronous);
    EXPECT_FALSE(c.Available);
  }
  // Index 4 is volume.set; indexes 0, 2 and 3 are toggle, retry and goLive, the commands that act
  // on one particular playback.
  EXPECT_TRUE(d.Commands[4].Debounced);
  EXPECT_TRUE(d.Commands[0].GenerationRequired && d.Commands[2].GenerationRequired &&
              d.Commands[3].GenerationRequired);
  EXPECT_TRUE(d.Lifecycle.Start && d.Lifecycle.Stop && !d.Lifecycle.Ready);
}

// The argument is a JSON reference with origin and id, but the port receives just the id. A bad
// reference must come back as an invalid-arguments error that names the kind of fault.
TEST(PlayerTest, SelectHandsTheBareStationID) {
  Fixture f;
  pluginhost::Result r =
      f.Call("playback.select",
             {{"station", StationRefValue(R"({"origin":"sonavel.catalog","id":"st_1a2b"})")}});
  EXPECT_THAT(r.Err, IsOk());
  EXPECT_THAT(f.port->calls, ElementsAre("select st_1a2b"));

  struct Case {
    std::string text;
    std::string kind;
  };
  // The kinds separate the stages: text that is not JSON, JSON of the wrong shape, an id that does
  // not fit its origin, keys that differ only in case, and a string holding a byte that is not
  // valid UTF-8.
  const Case cases[] = {
      {"[]", "schema"},
      {"not json", "parse"},
      {R"({"origin":"sonavel.catalog","id":"cs_1a2b"})", "schema"},
      {R"({"origin":"a","Origin":"b"})", "duplicate-key"},
      {"\"\xff\"", "invalid-string"},
  };
  for (const Case& c : cases) {
    r = f.Call("playback.select", {{"station", StationRefValue(c.text)}});
    EXPECT_EQ(Class(r), "invalid-arguments") << c.text;
    EXPECT_EQ(Reason(r), "station is not a station reference (" + c.kind + ")") << c.text;
  }
  // Still the one call from the accepted reference, so none of the bad ones reached the port.
  EXPECT_EQ(f.port->calls.size(), 1u);
}

TEST(PlayerTest, GenerationsAndPortErrors) {
  Fixture f;
  EXPECT_THAT(f.Call("playback.toggle", {}, 5).Err, IsOk());
  // The port raises the staleness and the plugin turns it into a command error with a fixed
  // reason; the port's own "app:" text does not show.
  pluginhost::Result stale = f.Call("playback.toggle", {}, 4);
  EXPECT_EQ(Class(stale), "stale_context");
  EXPECT_EQ(Reason(stale), "the context of the command is not current");
  EXPECT_EQ(Class(f.Call("playback.retry", {}, 4)), "stale_context");
  EXPECT_EQ(Class(f.Call("playback.goLive", {}, 4)), "stale_context");
  // Without a generation the router refuses before the plugin runs.
  pluginhost::Result none = f.Call("playback.toggle", {}, 0);
  EXPECT_EQ(Reason(none), "playback generation is required");
  EXPECT_THAT(f.port->calls, ElementsAre("toggle", "toggle stale", "retry stale", "goLive stale"));

  // ErrUnsupported is translated into an unavailable error that names the command, while an error
  // the plugin does not know passes through with its text unchanged.
  f.port->err = ErrUnsupported;
  pluginhost::Result unsupported = f.Call("playback.pauseIfPlaying");
  EXPECT_EQ(unsupported.Err.Text(),
            "unavailable: playback.pauseIfPlaying: the host does not support the command");
  f.port->err = base::Error::New("app: something broke");
  EXPECT_EQ(f.Call("playback.stop").Err.Text(), "app: something broke");
}

// Fractions of a second survive the conversion, and both ends of the range 0 to 86400 seconds are
// accepted. 86400.5 and the volume 1.5 are refused and leave no entry in the list checked at the
// end.
TEST(PlayerTest, SleepTimerAndVolume) {
  Fixture f;
  EXPECT_THAT(f.Call("playback.sleepTimer", {{"seconds", NumberValue(1.5)}}).Err, IsOk());
  EXPECT_THAT(f.Call("playback.sleepTimer", {{"seconds", NumberValue(0)}}).Err, IsOk());
  EXPECT_THAT(f.Call("playback.sleepTimer", {{"seconds", NumberValue(86400)}}).Err, IsOk());
  EXPECT_EQ(Reason(f.Call("playback.sleepTimer", {{"seconds", NumberValue(86400.5)}})),
            "out-of-range argument seconds");
  EXPECT_THAT(f.Call("volume.set", {{"value", NumberValue(0.25)}}).Err, IsOk());
  EXPECT_EQ(Reason(f.Call("volume.set", {{"value", NumberValue(1.5)}})),
            "out-of-range argument value");
  EXPECT_THAT(f.Call("volume.toggleMute").Err, IsOk());
  EXPECT_THAT(f.port->calls, ElementsAre("sleep 1500000000", "sleep 0", "sleep 86400000000000",
                                         "volume 0.250000", "mute"));
}

// The same command succeeds or is unavailable depending on the port object; next is a step of +1
// and previous a step of -1.
TEST(PlayerTest, StationSteppingNeedsAStepper) {
  Fixture plain;
  pluginhost::Result r = plain.Call("playback.nextStation");
  EXPECT_EQ(r.Err.Text(),
            "unavailable: playback.nextStation: the host does not support the command");

  Fixture stepping(std::make_shared<SteppingPort>());
  EXPECT_THAT(stepping.Call("playback.nextStation").Err, IsOk());
  EXPECT_THAT(stepping.Call("playback.previousStation").Err, IsOk());
  EXPECT_THAT(stepping.port->calls, ElementsAre("step 1", "step -1"));
}

TEST(PlayerTest, Navigation) {
  Fixture f;
  EXPECT_THAT(f.Call("navigation.back").Err, ErrorHasText("navigation host unavailable"));
  EXPECT_THAT(f.Call("navigation.openPage", {{"page", StringValue("sonavel.settings")}}).Err,
              ErrorHasText("navigation host unavailable"));
  // Flipping the flag on a live plugin works because the navigator is looked up when a command
  // runs, not once at construction.
  f.haveNav = true;
  EXPECT_THAT(f.Call("navigation.openPage", {{"page", StringValue("sonavel.settings")}}).Err,
              IsOk());
  EXPECT_THAT(f.Call("navigation.back").Err, IsOk());
  EXPECT_THAT(f.nav->calls, ElementsAre("open sonavel.settings", "back"));
  // A skin without the capability may navigate.
  pluginhost::Caller skin{.PackageID = "sonavel.player", .Capabilities = {}};
  EXPECT_THAT(f.router.Invoke(base::Context::Background(), skin, "navigation.back", {}, 0).Err,
              IsOk());
}

TEST(PlayerTest, StoppedRefusesEveryCommandUntilStarted) {
  // A stepping port and a navigator are supplied so that the stop state is the one reason left for
  // a refusal.
  Fixture f(std::make_shared<SteppingPort>());
  f.haveNav = true;
  pluginhost::Lifecycle hooks = f.plugin.Lifecycle();
  ASSERT_THAT(hooks.Stop(base::Context::Background()), IsOk());
  EXPECT_FALSE(f.plugin.Values({}).at("playback.sleepAvailable").Bool);
  // The same list runs while stopped and again after Start, so the second pass proves that the
  // arguments were valid. Generation 5 is sent with each call because toggle needs the current
  // one.
  const std::pair<const char*, pluginhost::ValueMap> calls[] = {
      {"playback.toggle", {}},
      {"playback.stop", {}},
      {"playback.select",
       {{"station", StationRefValue(R"({"origin":"sonavel.catalog","id":"st_1a"})")}}},
      {"volume.set", {{"value", NumberValue(0.5)}}},
      {"playback.nextStation", {}},
      {"navigation.openPage", {{"page", StringValue("x.y")}}},
      {"navigation.back", {}},
  };
  for (const auto& [cmd, args] : calls) {
    pluginhost::Result r = f.Call(cmd, args, 5);
    EXPECT_THAT(r.Err, ErrorIs(ErrStopped)) << cmd;
    // The stopped error keeps its bare text, without the command name that an unavailable error
    // carries.
    EXPECT_EQ(r.Err.Text(), "player plugin stopped");
  }
  EXPECT_TRUE(f.port->calls.empty());
  EXPECT_TRUE(f.nav->calls.empty());

  ASSERT_THAT(hooks.Start(base::Context::Background()), IsOk());
  EXPECT_TRUE(f.plugin.Values({}).at("playback.sleepAvailable").Bool);
  for (const auto& [cmd, args] : calls) EXPECT_THAT(f.Call(cmd, args, 5).Err, IsOk()) << cmd;
}

TEST(PlayerTest, Values) {
  // The largest 64-bit generation is used because a double cannot hold it exactly; the value
  // therefore travels as a decimal string.
  Model m{.State = "playing",
          .Generation = std::numeric_limits<uint64_t>::max(),
          .Title = "Artist - Song",
          .Delay = 2500ms,
          .SleepIn = 61s,
          .Volume = 0.8,
          .Muted = true};
  pluginhost::ValueMap v = Values(m);
  EXPECT_EQ(v.size(), 9u);
  // The free function knows nothing of the plugin's state, so it yields nine entries; the plugin's
  // own Values adds sleepAvailable as the tenth.
  EXPECT_FALSE(v.contains("playback.sleepAvailable"));
  EXPECT_EQ(v.at("playback.state"), StringValue("playing"));
  EXPECT_EQ(v.at("playback.generation"), StringValue("18446744073709551615"));
  EXPECT_EQ(v.at("playback.title"), StringValue("Artist - Song"));
  EXPECT_EQ(v.at("playback.delaySeconds"), NumberValue(2.5));
  EXPECT_EQ(v.at("playback.sleepSeconds"), NumberValue(61));
  EXPECT_EQ(v.at("playback.sleepCountdown"), StringValue("1:01"));
  EXPECT_EQ(v.at("playback.bufferPercent"), NumberValue(0));
  EXPECT_EQ(v.at("volume.value"), NumberValue(0.8));
  EXPECT_EQ(v.at("volume.muted"), BoolValue(true));
  m.State = "buffering";
  EXPECT_EQ(Values(m).at("playback.bufferPercent"), NumberValue(0));

  Fixture f;
  pluginhost::ValueMap withSleep = f.plugin.Values(m);
  EXPECT_EQ(withSleep.size(), 10u);
  EXPECT_EQ(withSleep.at("playback.sleepAvailable"), BoolValue(true));
}

}  // namespace
}  // namespace sonavel::plugins::player
