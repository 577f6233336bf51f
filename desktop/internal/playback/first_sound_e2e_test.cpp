// The start of a station as the sound server plays it: the output must not
// play silence ahead of the first sound.
//
// A loopback Icecast mount without burst sends audio in real time, so the
// start buffer takes a good second to fill while the output already exists
// at the server. The server's sink writes what it plays into a pipe and
// sleeps while nothing plays, so the recording holds exactly the frames the
// server played, from the moment a stream started playing. Its first frames
// must be the station's audio. The stream is encoded without a bit
// reservoir, so joining it silences no frame and the decoder adds only its
// own delay (12 ms); with the server waking up, the silence ahead of the
// first sound stays under 50 ms. An output that played silence while the
// station buffered would put the whole start buffer there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "contracts/flakeid/flakeid.h"
#include "playback/coordinator.h"
#include "playback/fakes_test.h"
#include "playback/pipeline.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/pulse.h"

namespace sonavel::playback {
namespace {

using namespace std::chrono_literals;

class Approve : public LocalNetworkGate {
 public:
  bool Approved(const std::string&, const std::string&) override { return true; }
  bool Confirm(const base::Context&, const LocalNetworkRequest&) override { return false; }
};

TEST(FirstSoundE2E, TheServerPlaysTheStationsAudioFromItsFirstFrames) {
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  SONAVEL_SKIP_UNLESS_PROGRAM("pactl");
  SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::PulseServer pulse,
                               testing::PulseServer::Start({.pipe = true}));
  pulse.SetEnv();
  auto ice = testing::Icecast::Start({.burst = false, .reservoir = false});
  if (!ice) GTEST_SKIP() << "icecast did not start: " << ice.error().Text();
  ASSERT_THAT((*ice)->Feed(), IsOk());
  // What the sink wrote before it first went to sleep is not the station's.
  ASSERT_TRUE(fakes::Eventually([&] { return pulse.Sleeping(); }, 15s));
  const size_t before = pulse.Played().size();

  std::shared_ptr<Pipeline> pipe = DefaultPipeline();
  std::unique_ptr<Coordinator> c =
      New({.Open = pipe->Opener(), .Output = std::make_shared<DeviceOutput>()});
  c->SetLocalNetworkGate(std::make_shared<Approve>());
  c->Play(contracts::flakeid::Format("cs", 987654321098), (*ice)->Url("/tone.mp3"));

  auto loud = [](float v) { return std::abs(v) > 0.01f; };
  std::vector<float> played;
  ASSERT_TRUE(fakes::Eventually(
      [&] {
        played = pulse.Played();
        return std::any_of(played.begin() + static_cast<ptrdiff_t>(before), played.end(), loud);
      },
      20s))
      << "the station was never played";
  // The stage moves to playing on the coordinator's own thread, which under
  // load may come a moment after the first block reached the sink.
  EXPECT_TRUE(fakes::Eventually([&] { return c->Snapshot().Stage == Stage::kPlaying; }, 20s));
  c->Close();
  auto first = std::find_if(played.begin() + static_cast<ptrdiff_t>(before), played.end(), loud);
  size_t silentFrames =
      static_cast<size_t>(first - played.begin() - static_cast<ptrdiff_t>(before)) / 2;
  EXPECT_LE(silentFrames, size_t(2400)) << "frames of silence before the first sound";
}

}  // namespace
}  // namespace sonavel::playback
