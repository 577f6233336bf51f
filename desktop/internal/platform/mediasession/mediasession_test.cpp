/*
 * Drives a Core over a fake backend that keeps each snapshot it is given, so a test can tell a
 * skipped or refused update from a delivered one by the length of `applied`. Time comes from a
 * FakeClock that the tests advance by hand, which makes the one-second tolerance exact. Presses
 * are made by calling the emitters the core gave the fake, and are read back from the command
 * queue. The free functions are also tested directly, without a core.
 */
#include "platform/mediasession/mediasession.h"

#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/platform.h"
#include "testing/matchers.h"

namespace sonavel::platform::mediasession {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

inline const base::ErrorId ErrApply{"linux: MPRIS: PropertiesChanged: broken"};

// Records what reaches the platform, and presses buttons on request.
class FakeBackend : public Backend, public SeekBackend {
 public:
  base::Result<void> Apply(const Snapshot& s) override {
    // Recorded before the failure check, so a call that fails is counted too.
    applied.push_back(s);
    if (failApply) return ErrApply;
    return base::Ok();
  }
  base::Result<void> Close() override {
    ++closes;
    return base::Ok();
  }
  void SetSeekEmitter(EmitSeek e) override { seek = std::move(e); }

  std::vector<Snapshot> applied;
  bool failApply = false;
  int closes = 0;
  Emit emit;
  EmitSeek seek;
};

// SetUp builds the core through a factory that keeps a plain pointer to the fake. The core owns
// the backend, so backend_ is valid only while core_ lives.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = Core::New(
        [this](Emit e) -> base::Result<std::unique_ptr<Backend>> {
          auto b = std::make_unique<FakeBackend>();
          b->emit = std::move(e);
          backend_ = b.get();
          return std::unique_ptr<Backend>(std::move(b));
        },
        clock_);
    ASSERT_THAT(core, IsOk());
    core_ = std::move(*core);
  }

  std::unique_ptr<Core> core_;
  FakeBackend* backend_ = nullptr;
  base::FakeClock clock_;
};

// An empty factory and one that returns a null backend both read as unsupported, while a factory's
// own error comes through unchanged.
TEST(CoreNewTest, WithoutBackend) {
  EXPECT_THAT(Core::New(nullptr), ErrorIs(ErrUnsupported));
  EXPECT_THAT(Core::New([](Emit) -> base::Result<std::unique_ptr<Backend>> { return nullptr; }),
              ErrorIs(ErrUnsupported));
  EXPECT_THAT(Core::New([](Emit) -> base::Result<std::unique_ptr<Backend>> { return ErrApply; }),
              ErrorIs(ErrApply));
}

TEST_F(CoreTest, OlderGenerationsAreRefused) {
  ASSERT_THAT(core_->SetPlaybackState(6, State::kPlaying), IsOk());
  EXPECT_THAT(core_->SetPlaybackState(5, State::kPaused), ErrorIs(ErrStaleGeneration));
  EXPECT_THAT(core_->SetPlaybackState(6, State::kPaused), IsOk());
  // Two snapshots for three calls: the refused generation 5 never reached the backend, and an
  // equal generation is accepted.
  ASSERT_EQ(backend_->applied.size(), 2u);
  EXPECT_EQ(backend_->applied[1].State, State::kPaused);
  EXPECT_EQ(backend_->applied[1].Generation, 6u);
}

TEST_F(CoreTest, UnchangedNowPlayingIsSkippedAndArtworkCounts) {
  NowPlaying np{.Station = "Radio", .Title = "Song", .Artwork = "\x89PNG...."};
  ASSERT_THAT(core_->SetNowPlaying(1, np), IsOk());
  ASSERT_THAT(core_->SetNowPlaying(2, np), IsOk());
  EXPECT_EQ(backend_->applied.size(), 1u);
  // Changes one byte and no text, so the artwork comparison alone decides.
  np.Artwork.back() = '!';
  ASSERT_THAT(core_->SetNowPlaying(3, np), IsOk());
  EXPECT_EQ(backend_->applied.size(), 2u);
  // A skipped update still moves the generation: 2 is now stale.
  EXPECT_THAT(core_->SetNowPlaying(2, np), ErrorIs(ErrStaleGeneration));
}

TEST_F(CoreTest, TimelineMovingWithTheClockIsSkipped) {
  Timeline t{.Duration = 600s, .Position = 10s, .Rate = 1.0, .Seekable = true};
  ASSERT_THAT(core_->SetPlaybackState(1, State::kPlaying), IsOk());
  ASSERT_THAT(core_->SetTimeline(1, t), IsOk());
  ASSERT_EQ(backend_->applied.size(), 2u);

  clock_.Advance(5s);
  t.Position = 15s + 900ms;  // within a second of 15 s
  ASSERT_THAT(core_->SetTimeline(1, t), IsOk());
  EXPECT_EQ(backend_->applied.size(), 2u);

  // The skipped 15.9 s did not become the new base. Expected is still 10 s + 10 s = 20 s, so 21 s
  // is applied; counted from 15.9 s it would be 20.9 s, and 21 s would be skipped.
  clock_.Advance(5s);  // expected 20 s: 21 s is one second off
  t.Position = 21s;
  ASSERT_THAT(core_->SetTimeline(1, t), IsOk());
  ASSERT_EQ(backend_->applied.size(), 3u);
  EXPECT_EQ(backend_->applied[2].Timeline.Position, 21s);

  // Paused: the position does not advance with the clock.
  ASSERT_THAT(core_->SetPlaybackState(1, State::kPaused), IsOk());
  ASSERT_EQ(backend_->applied.size(), 4u);
  clock_.Advance(30s);
  // Only 0.5 s from the applied 21 s. Were the 30 s counted, 51 s would be expected and this
  // update would go through.
  t.Position = 21s + 500ms;
  ASSERT_THAT(core_->SetTimeline(1, t), IsOk());
  EXPECT_EQ(backend_->applied.size(), 4u);
}

TEST(SameTimelineTest, Rules) {
  Snapshot cur{.State = State::kPlaying, .Timeline = {.Position = 10s, .Rate = 1.5}};
  Snapshot next = cur;
  next.Timeline.Position = 25s;
  EXPECT_TRUE(SameTimeline(10s, cur, next));  // 10 + 10 × 1.5
  cur.State = State::kBuffering;              // buffering does not advance
  EXPECT_FALSE(SameTimeline(10s, cur, next));
  cur.State = State::kPlaying;
  next.Timeline.Position = 26s;  // exactly one second off
  EXPECT_FALSE(SameTimeline(10s, cur, next));
  next.Timeline.Position = 25s;
  next.Timeline.Seekable = true;
  EXPECT_FALSE(SameTimeline(10s, cur, next));
  cur.Timeline.Rate = next.Timeline.Rate = std::nan("");
  next.Timeline.Seekable = false;
  EXPECT_FALSE(SameTimeline(0s, cur, next));
  // Extreme values neither overflow nor match.
  cur.Timeline.Rate = next.Timeline.Rate = 1e300;
  // 10 s is 1e10 ns, and 1e10 × 1e300 is beyond the largest double: the product is infinite and is
  // refused before it is converted to an integer.
  EXPECT_FALSE(SameTimeline(10s, cur, next));
}

TEST_F(CoreTest, ArtworkLimit) {
  NowPlaying np{.Title = "T", .Artwork = std::string(kMaxArtworkBytes, 'a')};
  ASSERT_THAT(core_->SetNowPlaying(1, np), IsOk());
  EXPECT_EQ(backend_->applied.back().NowPlaying.Artwork.size(), kMaxArtworkBytes);
  // One byte over the limit empties the artwork. That differs from the first update, so this
  // snapshot still reaches the backend and is the one back() returns.
  np.Artwork.push_back('a');
  ASSERT_THAT(core_->SetNowPlaying(2, np), IsOk());
  EXPECT_TRUE(backend_->applied.back().NowPlaying.Artwork.empty());
}

TEST_F(CoreTest, ApplyErrorIsReturnedAndTheSnapshotCountsAsApplied) {
  backend_->failApply = true;
  EXPECT_THAT(core_->SetPlaybackState(1, State::kPlaying), ErrorIs(ErrApply));
  // The same state again, with the clock standing still, is skipped: the backend, still set to
  // fail, is not asked.
  EXPECT_THAT(core_->SetPlaybackState(1, State::kPlaying), IsOk());
  EXPECT_EQ(backend_->applied.size(), 1u);
}

TEST(CleanTextTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" \t two \n\r  words\t", "two words"},
      {"zero\u200Bwidth", "zerowidth"},
      {"a\u00ADb\u202Ec\uFEFFd", "abcd"},
      {"a\x01\x7f\u0085b", "a b"},  // NEL is white space, the others controls
      {"a \x01 b", "a b"},          // a dropped control leaves the space pending
      {"bad\xff byte", "bad\uFFFD byte"},
      {"\u3000ideographic\u00A0space", "ideographic space"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanText(c.in), c.want) << c.in;
  EXPECT_EQ(CleanText(std::string(300, 'x')), std::string(256, 'x'));
  // The separating space counts; a text cut right after it keeps it.
  EXPECT_EQ(CleanText(std::string(255, 'x') + " yz"), std::string(255, 'x') + " ");
  // Each of these letters takes two bytes in UTF-8: 600 bytes go in and 512 come out, so the limit
  // counts characters, not bytes.
  std::string cyr;
  for (int i = 0; i < 300; ++i) cyr += "ж";
  EXPECT_EQ(base::utf8::RuneCount(CleanText(cyr)), 256u);
}

TEST_F(CoreTest, SetNowPlayingCleansTexts) {
  ASSERT_THAT(
      core_->SetNowPlaying(1, {.Station = " Radio\t1 ", .Title = "A\u200B", .Artist = "\nB"}),
      IsOk());
  const NowPlaying& np = backend_->applied.back().NowPlaying;
  EXPECT_EQ(np.Station, "Radio 1");
  EXPECT_EQ(np.Title, "A");
  EXPECT_EQ(np.Artist, "B");
}

TEST_F(CoreTest, ButtonPressesQueueWithTheGeneration) {
  ASSERT_THAT(core_->SetPlaybackState(7, State::kPlaying), IsOk());
  // The queue holds 16, so the last of these 17 presses finds it full.
  for (int i = 0; i < 17; ++i) backend_->emit(CommandKind::kNext);
  backend_->seek(-5s);  // dropped too: the queue is full
  auto q = core_->Commands();
  int n = 0;
  while (auto c = q->TryPop()) {
    EXPECT_EQ(*c, (Command{.Kind = CommandKind::kNext, .Generation = 7}));
    ++n;
  }
  EXPECT_EQ(n, 16);
  // The loop above emptied the queue, so this seek fits, with -5 s raised to 0.
  backend_->seek(-5s);
  EXPECT_THAT(q->TryPop(), ::sonavel::testing::IsOkAndHolds(Command{
                               .Kind = CommandKind::kSeek, .Generation = 7, .Position = 0s}));
}

TEST_F(CoreTest, CloseEndsBothDirections) {
  auto q = core_->Commands();
  backend_->emit(CommandKind::kPlay);
  // Starts out as a value, so the check after the join passes only if the second Pop replaced it.
  base::Result<Command> afterEnd = Command{};
  std::thread reader([&] {
    auto first = q->Pop(base::Context::Background());
    // Generation 0 is expected, since no update came before the press. The command is handed out
    // whether Close runs before or after this Pop.
    EXPECT_THAT(first, ::sonavel::testing::IsOkAndHolds(Command{.Kind = CommandKind::kPlay}));
    afterEnd = q->Pop(base::Context::Background());  // waits for the end
  });
  EXPECT_THAT(core_->Close(), IsOk());
  reader.join();
  EXPECT_THAT(afterEnd, ErrorIs(base::ErrQueueClosed));
  EXPECT_EQ(backend_->closes, 1);
  backend_->emit(CommandKind::kPause);
  EXPECT_THAT(q->TryPop(), ErrorIs(base::ErrQueueClosed));
  EXPECT_THAT(core_->SetPlaybackState(9, State::kPlaying), ErrorIs(ErrClosed));
  EXPECT_THAT(core_->Close(), IsOk());
  EXPECT_EQ(backend_->closes, 1);
}

TEST(NamesTest, EnumsAndDefaults) {
  EXPECT_EQ(String(State::kBuffering), "buffering");
  // The enums have int as their underlying type, so a value without an enumerator is still well
  // defined and reaches the return after the switch.
  EXPECT_EQ(String(static_cast<State>(4)), "unknown");
  EXPECT_EQ(String(CommandKind::kSkipForward), "skipForward");
  EXPECT_EQ(String(static_cast<CommandKind>(0)), "unknown");
  Options o = WithDefaults({});
  EXPECT_EQ(o.Identity, "Sonavel");
  EXPECT_EQ(o.DesktopEntry, "app.sonavel.Sonavel");
  EXPECT_EQ(o.BusName, "sonavel");
  EXPECT_EQ(o.ArtworkDir, "");
  EXPECT_EQ(DisplayOf({.Station = "S", .Title = "T", .Artist = "A"}), (Display{"T", "A", "S"}));
  EXPECT_EQ(DisplayOf({.Station = "S", .Artist = "A"}), (Display{"S", "A", ""}));
}

}  // namespace
}  // namespace sonavel::platform::mediasession
