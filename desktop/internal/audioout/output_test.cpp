#include "audioout/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/matchers.h"

namespace sonavel::audioout {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;

struct Calls {
  std::mutex mu;
  std::vector<std::string> log;
  void Add(std::string s) {
    std::scoped_lock lock(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::scoped_lock lock(mu);
    return log;
  }
};

class FakePlayer final : public framework::audio::Player {
 public:
  explicit FakePlayer(Calls& c) : c_(c) {}
  void Play() override { c_.Add("play"); }
  void Pause() override { c_.Add("pause"); }
  void SetVolume(double v) override { c_.Add("volume " + std::to_string(v).substr(0, 3)); }
  void Seek(std::chrono::nanoseconds d) override {
    c_.Add("seek " + std::to_string(d.count() / 1'000'000));
  }
  std::chrono::nanoseconds Position() override { return 1500ms; }
  void Close() override { c_.Add("player close"); }

 private:
  Calls& c_;
};

class FakeBackend final : public framework::audio::Backend {
 public:
  explicit FakeBackend(Calls& c) : c_(c) {}
  std::unique_ptr<framework::audio::Player> NewPlayer(std::shared_ptr<PlayerSource>,
                                                      framework::audio::Hooks h) override {
    hooks = std::move(h);
    return std::make_unique<FakePlayer>(c_);
  }
  framework::audio::Hooks hooks;

 private:
  Calls& c_;
};

// A source that also takes output failures, as the playback pipeline's
// watched source does.
class WatchedSource final : public PlayerSource, public OutputFailureSink {
 public:
  explicit WatchedSource(Calls* c = nullptr) : c_(c) {}
  int Channels() const override { return 2; }
  base::Error Close() override {
    if (c_) c_->Add("source close");
    return {};
  }
  int64_t Len() const override { return -1; }
  base::io::ReadResult Read(std::span<float> buf) override {
    std::fill(buf.begin(), buf.end(), 0.0f);
    return {buf.size(), {}};
  }
  int SampleRate() const override { return 48000; }
  base::Error SetPosition(int64_t) override { return ErrCannotSeek; }
  void OutputFailed(const base::Error& err) override {
    std::scoped_lock lock(mu_);
    failure_ = err;
    cv_.notify_all();
  }
  base::Error WaitFailure(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return static_cast<bool>(failure_); });
    return failure_;
  }

 private:
  Calls* c_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Error failure_;
};

TEST(Output, StartsAndPassesVoiceCallsThrough) {
  Calls calls;
  FakeBackend backend(calls);
  base::FakeClock clock;
  Output out(backend, clock);
  bool ended = false;
  auto v = out.StartWithEnd(
      std::make_shared<WatchedSource>(), [&] { ended = true; }, 0.25);
  v->Seek(2500ms);
  v->Pause();
  v->Play();
  v->SetVolume(1);
  EXPECT_EQ(v->Position(), 1500ms);
  EXPECT_EQ(calls.Get(), (std::vector<std::string>{"volume 0.2", "play", "seek 2500", "pause",
                                                   "play", "volume 1.0"}));
  backend.hooks.onEnd();
  EXPECT_TRUE(ended);
}

// Close pauses at once and closes the player, then the source, 30 ms later,
// however often it is called.
TEST(Output, CloseIsDeferredAndOnce) {
  Calls calls;
  FakeBackend backend(calls);
  base::FakeClock clock;
  Output out(backend, clock);
  auto v = out.Start(std::make_shared<WatchedSource>(&calls), 1.0);
  v->Close();
  v->Close();
  EXPECT_EQ(calls.Get().back(), "pause");
  clock.Advance(29ms);
  EXPECT_EQ(calls.Get().back(), "pause");
  clock.Advance(1ms);
  std::vector<std::string> log = calls.Get();
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"pause", "player close", "source close"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "pause"), 1);
  v.reset();  // the voice may go before its timer; nothing dangles
  clock.Advance(1s);
}

// An Output that goes while a voice's close is still deferred closes the
// player and the source itself and lets go of them: nothing of the voice is
// left to a timer thread that may run while the program exits.
TEST(Output, DestroyingTheOutputRunsTheDeferredClose) {
  Calls calls;
  FakeBackend backend(calls);
  base::FakeClock clock;
  std::weak_ptr<WatchedSource> gone;
  {
    Output out(backend, clock);
    auto src = std::make_shared<WatchedSource>(&calls);
    gone = src;
    auto v = out.Start(std::move(src), 1.0);
    backend.hooks = {};  // a real player keeps its hooks no longer than itself
    v->Close();
    v.reset();
    EXPECT_EQ(calls.Get().back(), "pause");
  }
  std::vector<std::string> log = calls.Get();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"pause", "player close", "source close"}));
  EXPECT_TRUE(gone.expired());
  clock.Advance(1s);  // the timer finds the close done
  EXPECT_EQ(calls.Get().size(), log.size());
}

TEST(Output, FailureEndsTheWatchedSource) {
  Calls calls;
  FakeBackend backend(calls);
  base::FakeClock clock;
  Output out(backend, clock);
  auto src = std::make_shared<WatchedSource>();
  auto v = out.Start(src, 1.0);
  EXPECT_FALSE(v->Err());
  backend.hooks.onFailure(base::Errorf("{}: Connection refused", framework::audio::ErrUnavailable));
  base::Error err = src->WaitFailure();
  EXPECT_THAT(err, ErrorIs(ErrOutputUnavailable));
  EXPECT_THAT(err, ErrorIs(framework::audio::ErrUnavailable));
  EXPECT_THAT(err, ErrorHasText("audioout: output unavailable: audio: sound server unavailable: "
                                "Connection refused"));
  EXPECT_THAT(v->Err(), ErrorIs(ErrOutputUnavailable));
}

// With no sound server at all, the real player reports it the same way.
TEST(Output, NoSoundServer) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/sonavel-test/native", 1);
  Output out;
  auto src = std::make_shared<WatchedSource>();
  auto v = out.Start(src, 1.0);
  EXPECT_THAT(src->WaitFailure(), ErrorIs(ErrOutputUnavailable));
  v->Close();
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace sonavel::audioout
