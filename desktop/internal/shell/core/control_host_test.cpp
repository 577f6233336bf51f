// The control host's commands over the App: the status with the recognised
// track, the error mapping and the favourites.

#include "shell/core/control_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/errors.h"
#include "shell/fakes_test.h"

namespace sonavel::shell {
namespace {

using playback::State;
using ::sonavel::testing::ErrorIs;
using ::testing::ElementsAre;

// The track function counts its calls, so the test can tell "not asked" from "asked, but nothing
// recognised"; the artist is empty in both cases.
TEST(ControlHostTest, StatusConsultsTheTrackerOnlyWhileSomethingRuns) {
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({testfakes::St("st_1", "One")}, player);
  int asked = 0;
  std::pair<std::string, std::string> track;
  controlCommands c(*a, [&] {
    ++asked;
    return track;
  });
  for (State s : {State::kIdle, State::kFailed}) {
    player->Set(s, "st_1", 4);
    control::wire::Status st = c.Status();
    EXPECT_EQ(st.Artist, "");
    EXPECT_EQ(st.StationName, "One");
    EXPECT_EQ(st.Generation, 4u);
  }
  // Both Status calls in the loop stopped at the state check, before the function was reached.
  EXPECT_EQ(asked, 0);
  player->Set(State::kPlaying, "st_1", 5);
  EXPECT_EQ(c.Status().Artist, "");  // nothing recognised: the raw title stays
  track = {"Song", "Band"};
  // The state is still playing and only the track has changed, so title and artist are taken from
  // the function on every call, not remembered from the last one.
  control::wire::Status st = c.Status();
  EXPECT_EQ(st.State, "playing");
  EXPECT_EQ(st.TrackTitle, "Song");
  EXPECT_EQ(st.Artist, "Band");
  // One call found the empty track and one found "Song"; the idle and failed rounds added none.
  EXPECT_EQ(asked, 2);
  a->Quit();
}

TEST(ControlHostTest, ErrorsAndFavorites) {
  EXPECT_FALSE(mapControlErr({}));
  // The wrapped form is used because that is the harder case: comparing only the outermost error
  // would miss it.
  EXPECT_THAT(mapControlErr(base::Errorf("x: {}", app::ErrControlTargetNotFound)),
              ErrorIs(control::ErrNotFound));
  EXPECT_THAT(mapControlErr(playback::ErrStaleGeneration), ErrorIs(control::ErrStaleGeneration));
  // An error of neither known kind loses its own text, so details of the player do not reach a
  // socket client.
  base::Error other = mapControlErr(base::Error::New("player: the output is gone"));
  EXPECT_EQ(other.Text(), "control: command failed");
  EXPECT_FALSE(base::Is(other, control::ErrNotFound));

  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New(
      {testfakes::St("st_1", "One"), testfakes::St("st_2", "Two"), testfakes::St("st_3", "Three")},
      player);
  // The toggling order differs from the station order, so the check with limit 2 shows that
  // favourites come in the order they were added: st_3, then st_1.
  for (const char* id : {"st_3", "st_1", "st_2"}) a->ToggleFavorite(id);
  controlCommands c(*a, nullptr);
  EXPECT_THAT(c.Favorites(2), ElementsAre(control::wire::Station{"st_3", "Three"},
                                          control::wire::Station{"st_1", "One"}));
  // A limit above the number of favourites is no error; all three come back.
  EXPECT_EQ(c.Favorites(10).size(), 3u);
  EXPECT_THAT(c.Play("st_nobody"), ErrorIs(control::ErrNotFound));
  EXPECT_FALSE(c.Pause());  // nothing plays: success, nothing changes
  // A search that fails is reported as an error, not as an empty list.
  EXPECT_THAT(c.Search(base::Context::Background(), "x", 5), ErrorIs(control::ErrNotFound));
  a->Quit();
}

}  // namespace
}  // namespace sonavel::shell
