// Visualizer frames through the router: admission, one frame in flight,
// outcomes at the sink and the pacing of the frame rate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginrouter/router.h"
#include "pluginrouter/test_support.h"
#include "testing/matchers.h"

namespace sonavel::pluginrouter {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using ::sonavel::testing::IsOk;
using Pair = std::pair<std::string, std::string>;

const Principal kViz{"ed25519-sha256:" + std::string(64, 'b'), "org.example.viz"};

// An error that is not the router's own gives "?" and its text, so a failed comparison shows what
// came instead.
template <class T>
Pair Why(const base::Result<T>& r) {
  if (r) return {"ok", ""};
  const Error* e = AsError(r.error());
  return e ? Pair(e->Code, e->Rule) : Pair("?", r.error().Text());
}

// Finds string members only, as the search includes the opening quote of the value. The 4 skips
// the two quotes around the name, the colon and that opening quote.
std::string Field(const std::string& ev, const std::string& name) {
  size_t at = ev.find("\"" + name + "\":\"");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return ev.substr(at, ev.find('"', at) - at);
}

class Sink final : public VisualSink {
 public:
  void Visual(const VisualOutcome& o) override { base::Ignore(q.TryPush(o)); }
  // Waits on the system clock, since the fake one moves only when a test or a turn advances it.
  // After 30 s the code "none" makes the test fail instead of hanging.
  VisualOutcome Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
    auto o = q.Pop(ctx);
    cancel();
    return o ? *o : VisualOutcome{.Code = "none"};
  }
  base::Queue<VisualOutcome> q{256};
};

// Seq, T and Rate are left unset because InvokeVisual fills them in.
pluginruntime::VisualFrame Frame() {
  pluginruntime::VisualFrame f;
  f.Aspect = 1000;
  return f;
}

class VisualTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.Approve(kViz, kDigest, {"analysis.read"});
    auth_ = pluginauthority::Authority::New(
        store_, [](diag::Event) {}, {}, &clock_);
    // Each turn takes `rtt_` of router time and answers with a draw list
    // for the frame it carried, or what `answer_` says.
    turner_.during = [this] { clock_.Advance(rtt_.load()); };
    // Echoing the invocationID and the seq of the event is what makes the answer count as one for
    // the current frame.
    turner_.Answer([this](const std::string& ev) {
      if (mode_ == "effects") {
        return Result(Eff(1, "sonavel.timer", "timer.set", R"({"timerID":"t","delayMs":100})"));
      }
      if (mode_ == "failed") return std::string("error:dependency_unavailable");
      return Result("", R"({"invocationID":")" + Field(ev, "invocationID") +
                            R"(","result":{"seq":")" + Field(ev, "seq") + R"(","shapes":[]}})");
    });
  }
  // A turn still held is let go first, so that Stop does not meet one that cannot end.
  void TearDown() override {
    turner_.Release();
    if (r_) r_->Stop();
  }
  // Binds a session and begins it, but leaves the visualizer inactive: a test has to call
  // BeginVisual itself.
  Router& Make(int startRate = 0) {
    r_ = Router::New({.Turns = &turner_,
                      .Authority = auth_.get(),
                      .Clock = &clock_,
                      .Visual = &sink_,
                      .VisualStartRate = startRate,
                      .Emit = [](diag::Event) {}});
    auto s = auth_->Bind(kViz, kDigest);
    EXPECT_THAT(s, IsOk());
    EXPECT_THAT(r_->Begin(*s), IsOk());
    return *r_;
  }
  // Sends one frame and returns its outcome.
  VisualOutcome One(base::Duration rtt) {
    // Set before the frame is sent, because the turn reads it when it runs. It is atomic since
    // that may be on another thread.
    rtt_ = rtt;
    auto seq = r_->InvokeVisual(Frame());
    EXPECT_THAT(seq, IsOk());
    return sink_.Next();
  }

  base::FakeClock clock_;
  pluginauthority::FakeStore store_;
  std::unique_ptr<pluginauthority::Authority> auth_;
  FakeTurner turner_;
  Sink sink_;
  std::atomic<base::Duration> rtt_{1ms};
  std::string mode_;
  std::unique_ptr<Router> r_;
};

TEST_F(VisualTest, TheStartRateComesFromTheConfiguration) {
  // 0 stands for no setting, 5 lies below the slowest rate and 60 above the fastest; 25 and 12
  // fall between two rates and take the lower.
  for (auto [start, want] :
       std::vector<std::pair<int, int>>{{0, 30}, {25, 20}, {15, 15}, {12, 10}, {5, 10}, {60, 30}}) {
    auto r = Router::New({.Turns = &turner_, .Authority = auth_.get(), .VisualStartRate = start});
    EXPECT_EQ(r->VisualRate(), want) << start;
  }
}

TEST_F(VisualTest, FramesGoOneAtATimeWithTheirSequence) {
  Router& r = Make();
  EXPECT_EQ(Why(r.InvokeVisual(Frame())), Pair("stale_context", "V10"));
  ASSERT_THAT(r.BeginVisual(), IsOk());
  // Keeps the first turn open, so the second frame surely meets one in flight.
  turner_.Hold();
  auto first = r.InvokeVisual(Frame());
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(Why(r.InvokeVisual(Frame())), Pair("busy", "V6"));
  std::string ev = turner_.Next();
  EXPECT_EQ(Field(ev, "invocationID"), "1");
  EXPECT_EQ(Field(ev, "configRevision"), "1");  // the authority's 0 is sent as 1
  EXPECT_NE(ev.find(R"("t":0,"rate":30)"), std::string::npos) << ev;
  turner_.Release();
  VisualOutcome o = sink_.Next();
  EXPECT_EQ(o.Seq, 1u);
  EXPECT_EQ(o.Code, "");
  ASSERT_TRUE(o.Draw);
  EXPECT_EQ(o.Draw->Seq, 1u);
  EXPECT_EQ(o.Rate, 30);
  clock_.Advance(40ms);
  auto second = r.InvokeVisual(Frame());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, 2u);
  // 1 ms from the first turn plus the 40 ms above.
  EXPECT_NE(turner_.Next().find(R"("t":41,)"), std::string::npos);
  EXPECT_EQ(sink_.Next().Seq, 2u);
}

TEST_F(VisualTest, SlowAnswersLowerTheRate) {
  Make();
  ASSERT_THAT(r_->BeginVisual(), IsOk());
  // Five answers whose 90th percentile exceeds half of 33.3 ms: down to 20.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(One(17ms).Rate, 30);
  // Four samples are too few for the percentile. With the fifth it is the largest value, 17 ms
  // against a limit of about 16.7 ms.
  VisualOutcome o = One(17ms);
  EXPECT_EQ(o.Code, "");
  EXPECT_EQ(o.Rate, 20);
  EXPECT_EQ(r_->VisualRate(), 20);
  // At 20 per second the deadline is 50 ms: a 60 ms answer is late.
  o = One(60ms);
  EXPECT_EQ(o.Code, "deadline_exceeded");
  EXPECT_FALSE(o.Draw);
  // Three late answers within 2 s: down to 15.
  One(60ms);
  EXPECT_EQ(One(60ms).Rate, 15);
}

TEST_F(VisualTest, QuickAnswersRaiseTheRateAfterTenSeconds) {
  Make();
  ASSERT_THAT(r_->BeginVisual(), IsOk());
  // Lowers the rate first: it can rise only as far as the start level, so at 30 there would be
  // nothing to win back.
  for (int i = 0; i < 5; ++i) One(17ms);
  ASSERT_EQ(r_->VisualRate(), 20);
  VisualOutcome o;
  int frames = 0;
  for (; frames < 200 && r_->VisualRate() == 20; ++frames) {
    // Each pass takes 110 ms of fake time, so ten seconds are reached in pass 91. Answers of 10 ms
    // stay under the 12.5 ms needed to climb from 20.
    clock_.Advance(100ms);
    o = One(10ms);
  }
  EXPECT_GE(frames, 90);  // not before ten seconds
  EXPECT_EQ(r_->VisualRate(), 30);
  EXPECT_EQ(o.Rate, 30);
}

TEST_F(VisualTest, AnActorTooSlowAtTenIsQuarantined) {
  // Starting at 10 puts the pacer at its last level at once, where a drop is no longer possible.
  Make(10);
  ASSERT_THAT(r_->BeginVisual(), IsOk());
  VisualOutcome o;
  // Five late answers within 300 ms. Their sum of 0.3 s is far below the 2.5 s limit, so it is the
  // count of late ones that decides.
  for (int i = 0; i < 5; ++i) o = One(60ms);
  EXPECT_TRUE(o.Quarantined);
  EXPECT_EQ(Why(r_->BeginVisual()), Pair("quota_exceeded", "quarantine"));
  EXPECT_EQ(Why(r_->InvokeVisual(Frame())), Pair("quota_exceeded", "quarantine"));
  ASSERT_THAT(r_->RetryVisual(), IsOk());
  // RetryVisual also activates the visualizer, so no BeginVisual is needed before this frame.
  EXPECT_EQ(One(1ms).Code, "");
}

TEST_F(VisualTest, EffectsAndFailuresAreInvalidOutput) {
  Make();
  ASSERT_THAT(r_->BeginVisual(), IsOk());
  mode_ = "effects";
  VisualOutcome o = One(1ms);
  EXPECT_EQ(o.Code, "invalid_output");
  mode_ = "";
  // The effect is answered permission_denied in the next turn.
  EXPECT_NE(turner_.Next().find("provider.invoke"), std::string::npos);
  // The call before this one took the frame's own turn off the list, which leaves the refusal as
  // the next event.
  EXPECT_EQ(turner_.Next(),
            R"({"kind":"request.completed","requestID":"1","error":{"code":"permission_denied"}})");
  mode_ = "failed";
  // The turn itself failed here, and visualCode passes this supervisor code through instead of
  // calling it invalid output.
  EXPECT_EQ(One(1ms).Code, "dependency_unavailable");
}

TEST_F(VisualTest, EndVisualDropsQueuedFramesAndStalesRunningOnes) {
  Make();
  ASSERT_THAT(r_->BeginVisual(), IsOk());
  turner_.Hold();
  ASSERT_THAT(r_->InvokeVisual(Frame()), IsOk());
  // Makes sure the turn is running before EndVisual. A running frame still gets an outcome, though
  // a stale one.
  ASSERT_TRUE(turner_.AwaitStarted(1));
  r_->EndVisual();
  turner_.Release();
  EXPECT_EQ(sink_.Next().Code, "stale_context");
  // A frame still queued at EndVisual gives no outcome at all.
  ASSERT_THAT(r_->BeginVisual(), IsOk());
  turner_.Hold();
  ASSERT_THAT(r_->Begin(*auth_->Bind(kViz, kDigest)), IsOk());
  ASSERT_THAT(r_->InvokeVisual(Frame()), IsOk());
  r_->EndVisual();
  turner_.Release();
  ASSERT_THAT(r_->BeginVisual(), IsOk());
  // BeginVisual starts the numbering afresh, so the frame after the dropped one is 1 again.
  EXPECT_EQ(One(1ms).Seq, 1u);
}

}  // namespace
}  // namespace sonavel::pluginrouter
