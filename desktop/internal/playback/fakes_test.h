// For tests only: sessions, an output and openers the test drives by hand,
// a recording event sink, and a coordinator on a fake clock.
//
//   Rig rig;                                     // coordinator + FakeClock + fakes
//   rig.c->Play("st_1", "http://radio.example/a");
//   std::shared_ptr<FakeSession> s = rig.WaitSession(1);   // the first opened session
//   s->Start();                                   // its first audio reached the output
//   rig.WaitStage(Stage::kPlaying);
//   s->Fail(MakeSourceError({.Code = "connectionFailed", .Retry = true}));
//   rig.out->Pull();                              // the output reads the error
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "diag/event.h"
#include "playback/coordinator.h"
#include "playback/session.h"
#include "testing/matchers.h"

namespace sonavel::playback::fakes {

using namespace std::chrono_literals;

// Waits in real time for `pred`, up to a safety limit that only a broken
// test reaches.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class FakeSession : public Session, public factsReporter {
 public:
  FakeSession() {
    auto [c, f] = base::WithCancel(base::Context::Background());
    started_ = c;
    fire_ = f;
  }
  int Channels() const override { return 2; }
  int SampleRate() const override { return 48000; }
  int64_t Len() const override { return len.load(); }
  base::Error SetPosition(int64_t f) override {
    positions.push_back(f);
    return {};
  }
  base::io::ReadResult Read(std::span<float> buf) override {
    std::scoped_lock lock(mu);
    if (err) return {0, err};
    std::fill(buf.begin(), buf.end(), 0.0f);
    return {buf.size(), {}};
  }
  base::Error Close() override {
    ++closes;
    return {};
  }
  std::shared_ptr<audioanalysis::Tap> AnalysisTap() override { return nullptr; }
  void Pause() override { ++pauses; }
  std::pair<bool, Duration> Resume() override {
    ++resumes;
    return resumeWith;
  }
  base::Context Started() override { return started_; }
  StreamFacts Facts() override { return {"mp3", "audio/mpeg"}; }

  // The first audio reached the output.
  void Start() { fire_(); }
  // Later reads fail with `e` (io::ErrEOF for the end).
  void Fail(base::Error e) {
    std::scoped_lock lock(mu);
    err = std::move(e);
  }

  std::mutex mu;
  base::Error err;  // guarded by mu
  std::atomic<int64_t> len{-1};
  std::atomic<int> closes{0}, pauses{0}, resumes{0};
  std::pair<bool, Duration> resumeWith{true, Duration::zero()};
  std::vector<int64_t> positions;

 private:
  base::Context started_;
  base::CancelFunc fire_;
};

// An episode or LAN track session: content position = output position.
class FakeEpisodeSession final : public FakeSession, public episodeSession {
 public:
  Duration ContentDuration() override { return duration; }
  std::pair<Duration, uint64_t> ContentPosition(Duration out) override {
    return {out, epoch.load()};
  }
  bool Seekable() override { return seekable; }
  void SetRate(double r) override { rates.push_back(r); }

  Duration duration{0};
  bool seekable = true;
  std::atomic<uint64_t> epoch{0};
  std::vector<double> rates;
};

class FakeVoice final : public Voice, public seekVoice {
 public:
  explicit FakeVoice(std::shared_ptr<Source> src) : src(std::move(src)) {}
  void Close() override {
    if (!closed.exchange(true)) base::Ignore(src->Close());
  }
  void Pause() override { ++pauses; }
  void Play() override { ++plays; }
  void SetVolume(double v) override { volume = v; }
  Duration Position() override { return position.load(); }
  void Seek(Duration d) override {
    seeks.push_back(d);
    position = d;
  }

  std::shared_ptr<Source> src;
  std::atomic<bool> closed{false};
  std::atomic<int> pauses{0}, plays{0};
  std::atomic<double> volume{-1};
  std::atomic<Duration> position{Duration::zero()};
  std::vector<Duration> seeks;
};

class FakeOutput final : public Output, public endAwareOutput {
 public:
  std::shared_ptr<Voice> Start(std::shared_ptr<Source> src, double volume) override {
    return StartWithEnd(std::move(src), volume, nullptr);
  }
  std::shared_ptr<Voice> StartWithEnd(std::shared_ptr<Source> src, double volume,
                                      std::function<void()> end) override {
    auto v = std::make_shared<FakeVoice>(src);
    v->volume = volume;
    std::scoped_lock lock(mu);
    voices.push_back(v);
    ends.push_back(std::move(end));
    return v;
  }
  std::shared_ptr<FakeVoice> Last() {
    std::scoped_lock lock(mu);
    return voices.empty() ? nullptr : voices.back();
  }
  // One read of the last voice's source, as the output's feeder makes.
  void Pull() {
    std::vector<float> buf(256);
    base::Ignore(Last()->src->Read(buf).err);
  }
  // The output played everything (end-aware starts only).
  void End() {
    std::function<void()> e;
    {
      std::scoped_lock lock(mu);
      e = ends.back();
    }
    ASSERT_TRUE(e) << "not started with an end callback";
    e();
  }

  std::mutex mu;
  std::vector<std::shared_ptr<FakeVoice>> voices;  // guarded by mu
  std::vector<std::function<void()>> ends;         // guarded by mu
};

// Holds back whoever waits on it until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Release() {
    {
      std::scoped_lock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An open function that records its requests and answers from a script
// (default: a new FakeSession). Scripted steps may block until released.
template <class Req>
class Opener {
 public:
  using Step = std::function<SessionResult(const base::Context&, const Req&)>;

  SessionResult operator()(const base::Context& ctx, const Req& req) {
    Step step;
    {
      std::scoped_lock lock(mu);
      requests.push_back(req);
      if (!script.empty()) {
        step = std::move(script.front());
        script.pop_front();
      }
    }
    SessionResult r = step ? step(ctx, req) : SessionResult(std::make_shared<FakeSession>());
    std::scoped_lock lock(mu);
    if (r) sessions.push_back(*r);
    cv.notify_all();
    return r;
  }
  void Then(Step s) {
    std::scoped_lock lock(mu);
    script.push_back(std::move(s));
  }
  void ThenFail(base::Error e) {
    Then([e](const base::Context&, const Req&) -> SessionResult { return e; });
  }
  template <class S>
  void ThenSession(std::shared_ptr<S> s) {
    Then([s](const base::Context&, const Req&) -> SessionResult { return s; });
  }
  // Answers `s` once `gate` is released: a result that arrives late.
  template <class S>
  void ThenAfter(Gate& gate, std::shared_ptr<S> s) {
    Then([&gate, s](const base::Context&, const Req&) -> SessionResult {
      gate.Wait();
      return s;
    });
  }
  size_t Count() {
    std::scoped_lock lock(mu);
    return requests.size();
  }
  size_t SessionCount() {
    std::scoped_lock lock(mu);
    return sessions.size();
  }
  Req Request(size_t i) {
    std::scoped_lock lock(mu);
    return requests.at(i);
  }
  // The n-th session this opener returned (1-based), waiting for it.
  template <class S = FakeSession>
  std::shared_ptr<S> Session(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return sessions.size() >= n; });
    if (sessions.size() < n) return nullptr;
    return std::dynamic_pointer_cast<S>(sessions[n - 1]);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Step> script;
  std::vector<Req> requests;
  std::vector<std::shared_ptr<playback::Session>> sessions;
};

class Events {
 public:
  void operator()(diag::Event e) {
    std::scoped_lock lock(mu);
    all.push_back(std::move(e));
  }
  std::vector<diag::Event> Of(std::string_view kind) {
    std::scoped_lock lock(mu);
    std::vector<diag::Event> out;
    for (const diag::Event& e : all) {
      if (e.Ev == kind) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<diag::Event> all;
};

inline int64_t IntAttr(const diag::Event& e, std::string_view key) {
  auto v = e.Attr(key);
  return v ? std::get<int64_t>(*v) : -1;
}
inline std::string TextAttr(const diag::Event& e, std::string_view key) {
  auto v = e.Attr(key);
  return v ? std::get<std::string>(*v) : std::string();
}

// A coordinator over the fakes on a fake clock, with jitter 0.5 (factor 1.0).
//
// Everything the coordinator's configuration reaches is held by shared
// pointers that the configuration's functions capture: a connect task that
// is still under way when a test ends (the coordinator does not wait for
// them) then talks to fakes that are still alive, never to a destroyed rig.
struct Rig {
  explicit Rig(std::function<void(Config&)> tweak = nullptr) {
    Config cfg;
    auto op = openPtr;
    auto ep = episodesPtr;
    auto tp = tracksPtr;
    auto ev = eventsPtr;
    auto clk = clockPtr;
    auto jit = jitterPtr;
    auto nt = notifiesPtr;
    cfg.Open = [op](const base::Context& ctx, const OpenRequest& r) { return (*op)(ctx, r); };
    cfg.Output = out;
    cfg.AfterFunc = [clk](Duration d, std::function<void()> fn) -> StopFunc {
      base::Timer t = clk->AfterFunc(d, std::move(fn));
      return [t]() mutable { return t.Stop(); };
    };
    cfg.Now = [clk] { return Instant{clk->Now(), clk->Monotonic()}; };
    cfg.Jitter = [jit] { return jit->load(); };
    cfg.Notify = [nt] { ++*nt; };
    cfg.Emit = [ev](diag::Event e) { (*ev)(std::move(e)); };
    cfg.OpenEpisode = [ep](const base::Context& ctx, const EpisodeOpenRequest& r) {
      return (*ep)(ctx, r);
    };
    cfg.OpenTrack = [tp](const base::Context& ctx, const TrackOpenRequest& r) {
      return (*tp)(ctx, r);
    };
    if (tweak) tweak(cfg);
    c = New(std::move(cfg));
  }
  ~Rig() { c->Close(); }

  playback::Snapshot Snap() { return c->Snapshot(); }
  bool WaitStage(Stage s) {
    return Eventually([&] { return c->Snapshot().Stage == s; });
  }
  // Plays a station and brings it to the playing stage; its session.
  std::shared_ptr<FakeSession> PlayStation(const std::string& id = "st_1") {
    size_t n = open.SessionCount();
    c->Play(id, "http://radio.example/stream");
    auto s = open.Session(n + 1);
    EXPECT_TRUE(WaitStage(Stage::kBuffering));
    s->Start();
    EXPECT_TRUE(WaitStage(Stage::kPlaying));
    return s;
  }

  std::shared_ptr<base::FakeClock> clockPtr = std::make_shared<base::FakeClock>();
  base::FakeClock& clock = *clockPtr;
  std::shared_ptr<FakeOutput> out = std::make_shared<FakeOutput>();
  std::shared_ptr<Opener<OpenRequest>> openPtr = std::make_shared<Opener<OpenRequest>>();
  std::shared_ptr<Opener<EpisodeOpenRequest>> episodesPtr =
      std::make_shared<Opener<EpisodeOpenRequest>>();
  std::shared_ptr<Opener<TrackOpenRequest>> tracksPtr =
      std::make_shared<Opener<TrackOpenRequest>>();
  std::shared_ptr<Events> eventsPtr = std::make_shared<Events>();
  std::shared_ptr<std::atomic<double>> jitterPtr = std::make_shared<std::atomic<double>>(0.5);
  std::shared_ptr<std::atomic<int>> notifiesPtr = std::make_shared<std::atomic<int>>(0);
  Opener<OpenRequest>& open = *openPtr;
  Opener<EpisodeOpenRequest>& episodes = *episodesPtr;
  Opener<TrackOpenRequest>& tracks = *tracksPtr;
  Events& events = *eventsPtr;
  std::atomic<double>& jitter = *jitterPtr;
  std::unique_ptr<Coordinator> c;
};

}  // namespace sonavel::playback::fakes

// The names every test over these fakes uses, declared once for all of them.
namespace sonavel::playback {
using namespace std::chrono_literals;
using fakes::Eventually;
using fakes::FakeEpisodeSession;
using fakes::FakeSession;
using fakes::Rig;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
}  // namespace sonavel::playback
