// RetryAt after a failure plays the snapshot's station again and nothing
// else: a failed episode, local file or LAN track is never resumed by it
// (Retry, without a generation, does resume them).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::app {
namespace {

using playback::ContentKind;
using playback::State;
using testfakes::FullPlayer;
using testfakes::ID;
using testfakes::St;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IsOk;

TEST(RetryAtAfterFailure, NeverResumesOtherContent) {
  const std::string station = ID("st", 1);
  struct Case {
    const char* name;
    ContentKind kind;
    bool local;
  } cases[] = {
      {"episode", ContentKind::kEpisode, false},
      {"local file", ContentKind::kLocalTrack, true},
      {"LAN track", ContentKind::kLanTrack, false},
  };
  for (const Case& c : cases) {
    auto player = std::make_shared<FullPlayer>();
    auto app = App::New({St(station)}, player);
    player->Edit([&](playback::Snapshot& s) {
      s.State = State::kFailed;
      s.Kind = c.kind;
      s.Local = c.local;
      s.StationID.clear();
      s.Gen = 4;
    });
    player->TakeCalls();
    EXPECT_THAT(app->RetryAt(4), IsOk()) << c.name;
    EXPECT_THAT(player->TakeCalls(), IsEmpty()) << c.name;
    app->Retry();
    EXPECT_THAT(player->TakeCalls(), ElementsAre("Resume")) << c.name;
  }
}

}  // namespace
}  // namespace sonavel::app
