/*
 * Checks the ports against two fake applications that log the calls they receive: FullApp, which
 * has the optional interfaces, and BareApp, which lacks them. Most tests set a model, send
 * commands through a port and compare both the result and the exact call log, so a command that
 * should have been refused shows up as an extra entry. The last test needs no application and
 * compares station arguments with their exact JSON text.
 */
#include "shell/composition/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contracts/stations/station_ref.h"
#include "shell/composition/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::shell::composition {
namespace {

namespace player = plugins::player;
namespace library = plugins::library;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PlayerPortTest, GenerationBoundCommandsWithTheCapability) {
  auto app = std::make_shared<fakes::FullApp>();
  // No current station, no favourites, playback generation 5.
  app->Set(std::nullopt, {}, 5);
  std::shared_ptr<player::Port> port = NewPlayerPort(app);
  EXPECT_THAT(port->ToggleAt(5), IsOk());
  EXPECT_THAT(port->RetryAt(5), IsOk());
  EXPECT_THAT(port->SkipToLiveAt(5), IsOk());
  // Two older generations and a newer one: the check is for equality, so 6 is refused just like 4.
  for (auto r : {port->ToggleAt(4), port->RetryAt(3), port->SkipToLiveAt(6)}) {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ErrorIs(player::ErrStaleGeneration));
    EXPECT_THAT(r.error(), ErrorIs(playback::ErrStaleGeneration));
    EXPECT_EQ(r.error().Text(), "player: stale generation: playback: stale generation");
  }
  // The refused calls left no entry, so the application was not touched by them.
  EXPECT_THAT(app->Calls(), ElementsAre("toggleAt 5", "retryAt 5", "liveAt 5"));
}

// Here the port itself compares with the model's generation and then calls the plain operation, so
// the log shows "toggle" without a number.
TEST(PlayerPortTest, GenerationBoundCommandsWithoutTheCapability) {
  auto app = std::make_shared<fakes::BareApp>();
  app->Set(std::nullopt, {}, 5);
  std::shared_ptr<player::Port> port = NewPlayerPort(app);
  EXPECT_THAT(port->ToggleAt(5), IsOk());
  EXPECT_THAT(port->RetryAt(5), IsOk());
  EXPECT_THAT(port->SkipToLiveAt(5), IsOk());
  EXPECT_THAT(port->ToggleAt(4), ErrorIs(player::ErrStaleGeneration));
  EXPECT_THAT(app->Calls(), ElementsAre("toggle", "retry", "live"));
  // The plain operations never fail; the optional ones are unsupported.
  EXPECT_THAT(port->Stop(), IsOk());
  EXPECT_THAT(port->SetVolume(0.25), IsOk());
  EXPECT_THAT(port->ToggleMute(), IsOk());
  EXPECT_THAT(port->Select("st_1"), ErrorIs(player::ErrUnsupported));
  EXPECT_THAT(port->SetSleepTimer(std::chrono::seconds(60)), ErrorIs(player::ErrUnsupported));
  EXPECT_THAT(port->PauseIfPlaying(), ErrorIs(player::ErrUnsupported));
  auto* stepper = dynamic_cast<player::StationStepper*>(port.get());
  ASSERT_NE(stepper, nullptr);
  // Stepping ends in a selection, so it needs the same optional interface as Select.
  EXPECT_THAT(stepper->StepStation(1), ErrorIs(player::ErrUnsupported));
  // The unsupported commands added nothing after "mute".
  EXPECT_THAT(app->Calls(),
              ElementsAre("toggle", "retry", "live", "stop", "volume 0.250000", "mute"));
}

// Each row gives the current station, the favourites and a step. An empty want means success
// without any call. For the longer steps: 0 + 3 on two favourites is 3 % 2 = 1, which is b; 1 - 5
// on three is -4, which wraps to 2, which is c.
TEST(PlayerPortTest, StepStationWrapTable) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::vector<std::string> favorites;
    int step;
    std::vector<std::string> want;  // the calls
  } cases[] = {
      {"last +1 wraps to the first", "c", {"a", "b", "c"}, 1, {"select a"}},
      {"first -1 wraps to the last", "a", {"a", "b", "c"}, -1, {"select c"}},
      {"middle +1", "b", {"a", "b", "c"}, 1, {"select c"}},
      {"not a favourite +1: the first", "x", {"a", "b", "c"}, 1, {"select a"}},
      {"not a favourite -1: the last", "x", {"a", "b", "c"}, -1, {"select c"}},
      {"nothing current +1", std::nullopt, {"a", "b"}, 1, {"select a"}},
      {"one favourite, current, +1", "a", {"a"}, 1, {}},
      {"one favourite, current, -1", "a", {"a"}, -1, {}},
      {"one favourite, not current", "x", {"a"}, 1, {"select a"}},
      {"3 on a list of 2 from index 0", "a", {"a", "b"}, 3, {"select b"}},
      {"-5 on a list of 3 from index 1", "b", {"a", "b", "c"}, -5, {"select c"}},
      {"no favourites", "a", {}, 1, {}},
      {"step 0", "a", {"a", "b"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application for each row, so its log holds the calls of that row alone.
    auto app = std::make_shared<fakes::FullApp>();
    app->Set(c.current, c.favorites);
    std::shared_ptr<player::Port> port = NewPlayerPort(app);
    // The cast to a reference throws if the port does not offer StationStepper, so there is no
    // null to check.
    EXPECT_THAT(dynamic_cast<player::StationStepper&>(*port).StepStation(c.step), IsOk());
    EXPECT_EQ(app->Calls(), c.want);
  }
}

TEST(PlayerPortTest, OptionalOperations) {
  auto app = std::make_shared<fakes::FullApp>();
  std::shared_ptr<player::Port> port = NewPlayerPort(app);
  EXPECT_THAT(port->Select("st_1"), IsOk());
  EXPECT_THAT(port->SetSleepTimer(std::chrono::minutes(2)), IsOk());
  EXPECT_THAT(port->PauseIfPlaying(), IsOk());
  // Two minutes are logged as 120: the duration arrives unchanged and is written in seconds.
  EXPECT_THAT(app->Calls(), ElementsAre("select st_1", "sleep 120", "pauseIfPlaying"));
}

TEST(LibraryCommandsTest, Table) {
  auto bare = std::make_shared<fakes::BareApp>();
  std::shared_ptr<library::Commands> cmds = NewLibraryCommands(bare);
  EXPECT_THAT(cmds->MoveFavorite("st_1", 2), ErrorIs(library::ErrUnsupported));
  EXPECT_THAT(cmds->RecordSearch("jazz"), ErrorIs(library::ErrUnsupported));
  EXPECT_THAT(cmds->ToggleFavorite("st_1"), IsOk());
  // Points into the object owned by cmds, so it is valid until cmds is assigned again further
  // down.
  auto* current = dynamic_cast<library::CurrentFavoriteToggler*>(cmds.get());
  ASSERT_NE(current, nullptr);
  // No current station: nothing, and success.
  EXPECT_THAT(current->ToggleCurrentFavorite(), IsOk());
  bare->Set("st_9", {});
  EXPECT_THAT(current->ToggleCurrentFavorite(), IsOk());
  EXPECT_THAT(bare->Calls(), ElementsAre("favorite st_1", "favorite st_9"));

  auto full = std::make_shared<fakes::FullApp>();
  // Drops the commands over the bare application; current must not be used from here on.
  cmds = NewLibraryCommands(full);
  EXPECT_THAT(cmds->MoveFavorite("st_1", 2), IsOk());
  EXPECT_THAT(cmds->RecordSearch("jazz"), IsOk());
  EXPECT_THAT(full->Calls(), ElementsAre("move st_1 2", "search jazz"));
}

// The whole prefix "cs_" decides: "cs_" alone is already custom, while "cs" and "csx_1" belong to
// the catalogue.
TEST(StationArgumentTest, Origins) {
  struct Case {
    std::string id, origin;
  } cases[] = {
      {"cs_2k9", "sonavel.custom"},   {"cs_", "sonavel.custom"},    {"cs", "sonavel.catalog"},
      {"st_1a2b", "sonavel.catalog"}, {"csx_1", "sonavel.catalog"},
  };
  for (const Case& c : cases) {
    pluginhost::Value v = StationArgument(c.id);
    EXPECT_EQ(v.Type, pluginhost::ValueStationRef);
    // The number and the flag stay at their zero values; the reference is carried in String alone.
    EXPECT_EQ(v.Number, 0);
    EXPECT_FALSE(v.Bool);
    EXPECT_EQ(v.String, "{\"origin\":\"" + c.origin + "\",\"id\":\"" + c.id + "\"}") << c.id;
  }
}

}  // namespace
}  // namespace sonavel::shell::composition
