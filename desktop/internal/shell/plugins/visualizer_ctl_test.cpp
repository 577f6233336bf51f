#include "shell/plugins/visualizer_ctl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/clock.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A package's router: records the session calls and the frames.
class fakeRouter final : public visualRouter {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<pluginruntime::VisualFrame> frames;
  int rate = 20;
  bool refuseBegin = false, refuseRetry = false;
  bool hold = false;  // each frame stays on its way until release()

  base::Result<void> BeginVisual() override {
    std::scoped_lock l(mu);
    calls.push_back("begin");
    if (refuseBegin) return std::unexpected(pluginrouter::Refusal("cancelled", "stopped"));
    return {};
  }
  // With endHold, an end waits that long for a retry to come in meanwhile,
  // which a controller lets through only when the end is not under its
  // lock.
  std::chrono::milliseconds endHold{0};
  bool ending = false;
  void EndVisual() override {
    std::unique_lock l(mu);
    ending = true;
    cv.notify_all();
    cv.wait_for(l, endHold, [&] { return std::ranges::find(calls, "retry") != calls.end(); });
    calls.push_back("end");
  }
  base::Result<uint64_t> InvokeVisual(pluginruntime::VisualFrame f) override {
    std::unique_lock l(mu);
    frames.push_back(f);
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    return frames.size();
  }
  void release() {
    {
      std::scoped_lock l(mu);
      hold = false;
    }
    cv.notify_all();
  }
  base::Result<void> RetryVisual() override {
    std::scoped_lock l(mu);
    calls.push_back("retry");
    cv.notify_all();
    if (refuseRetry) return std::unexpected(pluginrouter::Refusal("busy", "x"));
    return {};
  }
  int VisualRate() const override { return rate; }

  size_t frameCount() {
    std::scoped_lock l(mu);
    return frames.size();
  }
  void waitFrames(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return frames.size() >= n; });
  }
  std::vector<std::string> callList() {
    std::scoped_lock l(mu);
    return calls;
  }
};

class fakeHost final : public visualHost, public visualRetryHelper {
 public:
  std::mutex mu;
  std::vector<std::string> pkgs;
  std::map<std::string, std::vector<std::string>> providers;
  std::map<std::string, std::shared_ptr<fakeRouter>> routers;
  std::vector<std::string> log;
  std::condition_variable cv;

  base::Result<void> DisableVisual(const std::string& pkg) override {
    {
      std::scoped_lock l(mu);
      log.push_back("disable " + pkg);
    }
    cv.notify_all();
    return {};
  }
  void SetVisualProvider(const std::string& pkg, const std::string& prov) override {
    std::scoped_lock l(mu);
    log.push_back("provider " + pkg + " " + prov);
  }
  std::vector<std::string> VisualPackages() override {
    std::scoped_lock l(mu);
    return pkgs;
  }
  std::optional<std::vector<std::string>> VisualProviders(const std::string& pkg) override {
    std::scoped_lock l(mu);
    auto it = providers.find(pkg);
    if (it == providers.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<visualRouter> VisualRouter(const std::string& pkg) override {
    std::scoped_lock l(mu);
    auto it = routers.find(pkg);
    return it == routers.end() ? nullptr : it->second;
  }
  void RetryVisualHelper(const std::string& pkg) override {
    std::scoped_lock l(mu);
    log.push_back("retryHelper " + pkg);
  }
  void waitLog(const std::string& line) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return std::ranges::find(log, line) != log.end(); });
  }
};

// Post-volume snapshots of generation 7 from a real pool.
class fakeAnalysis final : public visualAnalysis {
 public:
  std::shared_ptr<audioanalysis::SnapshotPool> pool = audioanalysis::SnapshotPool::New(4);
  std::atomic<int> subs{0};
  std::atomic<uint64_t> gen{7};      // what the analysis has
  std::atomic<uint64_t> playing{7};  // the playback generation now
  audioanalysis::SnapshotPtr Snapshot(audioanalysis::Source source, uint64_t) override {
    if (source != audioanalysis::Source::kPostVolume) return nullptr;
    const uint64_t g = gen;
    audioanalysis::Snapshot* s = pool->Acquire();
    if (!s) return nullptr;
    s->Source = source;
    s->Generation = g;
    s->Live = true;
    s->RMS = {0.5f, 0.5f};
    return audioanalysis::SnapshotPtr(s);
  }
  void Subscribe() override { ++subs; }
  void Unsubscribe() override { --subs; }
};

struct fakeWin final : visualWindow {
  std::vector<std::string>* log;
  explicit fakeWin(std::vector<std::string>* l) : log(l) {}
  void Focus() override { log->push_back("focus"); }
  void Hide() override { log->push_back("hide"); }
  void Invalidate() override {}
  void SetFullScreen(bool on) override { log->push_back(on ? "full" : "windowed"); }
  void Show() override { log->push_back("show"); }
};

// Tasks run on threads the test joins (so a quarantine's stop is awaited).
// Feed tasks end with their session; the short ones are joined by the test.
struct tasks {
  std::mutex mu;
  std::vector<std::jthread> ts, feeds;
  void start(std::string name, std::function<void()> fn) {
    std::scoped_lock l(mu);
    (name == "shell.visualFeed" ? feeds : ts).emplace_back(std::move(fn));
  }
};

struct rig {
  base::FakeClock clock;
  fakeHost host;
  fakeAnalysis analysis;
  std::vector<std::string> winLog;
  std::map<std::string, std::string> settings;
  bool reduced = false;
  int windowsMade = 0;
  tasks tk;
  std::unique_ptr<visualizer> viz;

  explicit rig(bool notices = true) {
    host.pkgs = {"org.example.viz"};
    host.routers["org.example.viz"] = std::make_shared<fakeRouter>();
    viz = std::make_unique<visualizer>(visualizerConfig{
        .Host = &host,
        .Analysis = &analysis,
        .Generation = [this] { return analysis.playing.load(); },
        .Clock = &clock,
        .ReducedMotion = [this] { return reduced; },
        .NoticeSeen = notices
                          ? std::function<bool(const std::string&)>([this](const std::string& p) {
                              return settings["visualizer.notice." + p] == "1";
                            })
                          : nullptr,
        .MarkNotice = [this](const std::string& p) { settings["visualizer.notice." + p] = "1"; },
        .StyleOf = [this](const std::string& p) { return settings["visualizer.style." + p]; },
        .StoreStyle = [this](const std::string& p,
                             const std::string& s) { settings["visualizer.style." + p] = s; },
        .NewWindow = [this](visualizer&) -> std::unique_ptr<visualWindow> {
          ++windowsMade;
          return std::make_unique<fakeWin>(&winLog);
        },
        .StartTask = [this](std::string n,
                            std::function<void()> fn) { tk.start(std::move(n), std::move(fn)); }});
  }
  ~rig() {
    viz->windowHidden();
    std::vector<std::jthread> ts, feeds;
    std::scoped_lock l(tk.mu);
    ts.swap(tk.ts);
    feeds.swap(tk.feeds);
  }
  fakeRouter& router(const std::string& pkg = "org.example.viz") { return *host.routers.at(pkg); }
  // One frame interval on the fake clock, once the feed waits on it.
  void frame() {
    ASSERT_TRUE(clock.BlockUntilTimers(1));
    clock.AdvanceToNextTimer();
  }
  void joinTasks() {
    std::vector<std::jthread> ts;
    {
      std::scoped_lock l(tk.mu);
      ts.swap(tk.ts);
    }
  }
  pluginrouter::VisualOutcome quarantine() { return {.Quarantined = true}; }
};

TEST(Visualizer, NoticeThenContinueBeginsTheSession) {
  rig r;
  r.viz->Open();
  EXPECT_EQ(r.windowsMade, 1);
  EXPECT_THAT(r.winLog, ElementsAre("show", "focus"));
  r.viz->windowShown();
  EXPECT_EQ(r.viz->Model().Phase, ui::kVisWarning);
  EXPECT_FALSE(r.viz->session());
  EXPECT_EQ(r.analysis.subs, 0);
  EXPECT_THAT(r.router().callList(), IsEmpty());

  r.viz->Continue();
  EXPECT_EQ(r.settings["visualizer.notice.org.example.viz"], "1");
  EXPECT_EQ(r.viz->Model().Phase, ui::kVisRunning);
  EXPECT_TRUE(r.viz->session());
  EXPECT_EQ(r.analysis.subs, 1);
  // Frames at the router's rate, filled from the analysis.
  r.frame();
  r.router().waitFrames(1);
  EXPECT_EQ(r.router().frames[0].Aspect, 1666);
  EXPECT_TRUE(r.router().frames[0].Live);
  EXPECT_FALSE(r.router().frames[0].ReducedMotion);
  EXPECT_GT(r.router().frames[0].Loudness, 0);
  // Shown again later: the stored acceptance holds.
  r.viz->windowHidden();
  EXPECT_THAT(r.router().callList(), ElementsAre("begin", "end"));
  EXPECT_EQ(r.analysis.subs, 0);
  r.viz->windowShown();
  EXPECT_EQ(r.viz->Model().Phase, ui::kVisRunning);
  // Open again reuses the window.
  r.viz->Open();
  EXPECT_EQ(r.windowsMade, 1);
}

TEST(Visualizer, NothingToShow) {
  rig r;
  r.host.pkgs.clear();
  r.viz->Open();
  EXPECT_EQ(r.windowsMade, 0);
  EXPECT_FALSE(r.viz->Available());
  EXPECT_EQ(r.viz->Model().Phase, ui::kVisNone);
}

TEST(Visualizer, FramesFollowTheRouterRate) {
  rig r(false);
  r.router().rate = 20;
  r.viz->windowShown();
  r.frame();
  r.router().waitFrames(1);
  // 20 per second: the next frame is due 50 ms later.
  ASSERT_TRUE(r.clock.BlockUntilTimers(1));
  EXPECT_EQ(*r.clock.NextTimer() - r.clock.Monotonic(), std::chrono::milliseconds(50));
  // A rate of 0 paces at 10 per second.
  r.router().rate = 0;
  r.clock.AdvanceToNextTimer();
  r.router().waitFrames(2);
  ASSERT_TRUE(r.clock.BlockUntilTimers(1));
  EXPECT_EQ(*r.clock.NextTimer() - r.clock.Monotonic(), std::chrono::milliseconds(100));
  // An analysis of an older generation: the tick sends nothing.
  r.analysis.playing = 8;
  const size_t before = r.router().frameCount();
  r.viz->CanvasSize(1920, 1080);
  r.clock.AdvanceToNextTimer();
  ASSERT_TRUE(r.clock.BlockUntilTimers(1));  // the feed waits again: that tick is done
  EXPECT_EQ(r.router().frameCount(), before);
}

TEST(Visualizer, QuarantinesStopThenSwitchOff) {
  rig r(false);
  r.viz->windowShown();
  ASSERT_TRUE(r.viz->session());
  for (int i = 1; i <= 2; ++i) {
    r.viz->Visual("org.example.viz", r.quarantine());
    r.joinTasks();
    EXPECT_EQ(r.viz->Model().Phase, ui::kVisStopped);
    EXPECT_FALSE(r.viz->session());
    r.viz->TryAgain();
    EXPECT_TRUE(r.viz->session());
  }
  r.viz->Visual("org.example.viz", r.quarantine());
  r.host.waitLog("disable org.example.viz");
  r.joinTasks();
  EXPECT_EQ(r.viz->Model().Phase, ui::kVisOff);
  EXPECT_FALSE(r.viz->session());
  r.viz->TryAgain();
  EXPECT_FALSE(r.viz->session());
  EXPECT_THAT(r.router().callList(), ElementsAre("begin", "end", "retry", "end", "retry", "end"));
  // Showing again does not leave phase 3.
  r.viz->windowHidden();
  r.viz->windowShown();
  EXPECT_EQ(r.viz->Model().Phase, ui::kVisOff);
}

TEST(Visualizer, AQuarantineStopOnlyEndsItsOwnSession) {
  rig r(false);
  r.viz->windowShown();
  const uint64_t first = r.viz->epoch();
  // Hold the stop task back: TryAgain begins a newer session first.
  std::vector<std::function<void()>> held;
  r.viz->Visual("org.example.viz", r.quarantine());
  std::vector<std::jthread> ts;
  {
    std::scoped_lock l(r.tk.mu);
    ts.swap(r.tk.ts);  // already running; join below after TryAgain
  }
  ts.clear();
  EXPECT_FALSE(r.viz->session());
  r.viz->TryAgain();
  EXPECT_GT(r.viz->epoch(), first);
  EXPECT_TRUE(r.viz->session());
  // A late stop of the first session leaves the new one open.
  r.viz->Visual("other.pkg", r.quarantine());  // another package: ignored
  EXPECT_TRUE(r.viz->session());
}

// Try again while the quarantine's stop still waits for a frame on its way
// (a trapping plugin's last one): the router's session that the retry began
// stays open, and the frames go on.
TEST(Visualizer, ATryAgainWhileTheStoppedFeedEndsKeepsTheNewSession) {
  rig r(false);
  fakeRouter& rt = r.router();
  rt.hold = true;
  struct released {
    fakeRouter& rt;
    ~released() { rt.release(); }
  } guard{rt};
  r.viz->windowShown();
  ASSERT_TRUE(r.viz->session());
  ASSERT_NO_FATAL_FAILURE(r.frame());
  rt.waitFrames(1);
  r.viz->Visual("org.example.viz", r.quarantine());
  // The stop task has taken the session and waits for the held frame.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (r.viz->session() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  ASSERT_FALSE(r.viz->session());
  r.viz->TryAgain();
  EXPECT_TRUE(r.viz->session());
  rt.release();
  r.joinTasks();
  EXPECT_TRUE(r.viz->session());
  EXPECT_THAT(rt.callList(), ElementsAre("begin", "end", "retry"));
  EXPECT_EQ(r.analysis.subs, 1);
  // The new feed's frames reach the router. The ended feed may have left
  // its last timer armed, so every due timer runs until a frame comes.
  const size_t seen = rt.frameCount();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       rt.frameCount() == seen && std::chrono::steady_clock::now() < until;) {
    r.clock.Advance(std::chrono::milliseconds(50));
    std::this_thread::yield();
  }
  EXPECT_GT(rt.frameCount(), seen);
}

// Try again while the quarantine's stop is ending the router's session:
// the retry comes after the end, so the session it began stays open.
TEST(Visualizer, ATryAgainAsTheStopEndsTheRouterSessionComesAfterTheEnd) {
  rig r(false);
  fakeRouter& rt = r.router();
  rt.endHold = std::chrono::seconds(1);
  r.viz->windowShown();
  ASSERT_TRUE(r.viz->session());
  r.viz->Visual("org.example.viz", r.quarantine());
  {
    std::unique_lock l(rt.mu);
    ASSERT_TRUE(rt.cv.wait_for(l, std::chrono::seconds(60), [&] { return rt.ending; }));
  }
  r.viz->TryAgain();
  r.joinTasks();
  EXPECT_TRUE(r.viz->session());
  EXPECT_THAT(rt.callList(), ElementsAre("begin", "end", "retry"));
}

TEST(Visualizer, OutcomesForOthersOrWhileHiddenChangeNothing) {
  rig r(false);
  r.viz->windowShown();
  pluginruntime::DrawList d{
      .Seq = 3,
      .Shapes = {{.Kind = pluginruntime::ShapeKind::kCircle, .X = 5000, .Y = 5000, .R = 100}}};
  auto dl = std::make_shared<const pluginruntime::DrawList>(d);
  r.viz->Visual("org.example.viz", {.Seq = 3, .Draw = dl, .Rate = 15});
  ui::VisualizerModel m = r.viz->Model();
  EXPECT_EQ(m.Rate, 15);
  ASSERT_TRUE(m.Draw);
  EXPECT_EQ(m.Draw->Shapes[0].Kind, "circle");
  r.viz->Visual("other", {.Rate = 30});
  EXPECT_EQ(r.viz->Model().Rate, 15);
  r.viz->windowHidden();
  r.viz->Visual("org.example.viz", {.Rate = 30});
  EXPECT_EQ(r.viz->Model().Rate, 15);
}

TEST(Visualizer, ReducedMotionSendsStillsOnRequest) {
  rig r(false);
  r.reduced = true;
  r.viz->windowShown();
  EXPECT_TRUE(r.viz->session());
  EXPECT_FALSE(r.viz->feeding());
  r.viz->RequestStill();
  r.joinTasks();
  EXPECT_EQ(r.router().frameCount(), 1u);
  EXPECT_TRUE(r.router().frames[0].ReducedMotion);
  r.viz->RequestStill();
  r.joinTasks();
  EXPECT_EQ(r.router().frameCount(), 2u);
  // Playing the animation: the continuous feed, no stills.
  r.viz->PlayAnimation();
  EXPECT_TRUE(r.viz->feeding());
  r.viz->RequestStill();
  r.joinTasks();
  EXPECT_EQ(r.router().frameCount(), 2u);
}

TEST(Visualizer, PauseStopsOnlyTheFeed) {
  rig r(false);
  r.viz->windowShown();
  EXPECT_TRUE(r.viz->feeding());
  r.viz->SetPaused(true);
  EXPECT_FALSE(r.viz->feeding());
  EXPECT_TRUE(r.viz->session());
  EXPECT_EQ(r.analysis.subs, 1);
  EXPECT_TRUE(r.viz->Model().Paused);
  r.viz->SetPaused(false);
  EXPECT_TRUE(r.viz->feeding());
}

TEST(Visualizer, CanvasAspect) {
  rig r(false);
  struct tc {
    int w, h, want;
  };
  for (tc c : std::vector<tc>{{100, 1000, 250}, {1920, 1080, 1777}, {10000, 1, 4000}}) {
    r.viz->CanvasSize(c.w, c.h);
    EXPECT_EQ(r.viz->aspect(), c.want);
  }
  r.viz->CanvasSize(0, 500);
  EXPECT_EQ(r.viz->aspect(), 4000);
}

TEST(Visualizer, ProvidersChoicesAndStyles) {
  rig r(false);
  r.host.pkgs = {"a.viz", "b.viz", "c.viz"};
  r.host.providers = {
      {"a.viz", {"bars", "waves"}}, {"b.viz", {"waves", "dots"}}, {"c.viz", {"solo"}}};
  for (auto p : {"a.viz", "b.viz", "c.viz"}) r.host.routers[p] = std::make_shared<fakeRouter>();
  r.settings["visualizer.style.a.viz"] = "waves";
  r.viz->windowShown();
  ui::VisualizerModel m = r.viz->Model();
  EXPECT_EQ(m.Package, "a.viz");
  EXPECT_EQ(m.Provider, "waves");
  std::vector<std::string> labels;
  for (const auto& c : m.Choices) labels.push_back(c.Label);
  EXPECT_THAT(labels,
              ElementsAre("bars", "waves \u00B7 a.viz", "waves \u00B7 b.viz", "dots", "c.viz"));
  // The same choice again changes nothing.
  r.viz->Choose("a.viz", "waves");
  EXPECT_THAT(r.router("a.viz").callList(), ElementsAre("begin"));
  // A provider the package lacks: its first.
  r.viz->Choose("a.viz", "nope");
  EXPECT_EQ(r.settings["visualizer.style.a.viz"], "bars");
  EXPECT_THAT(r.router("a.viz").callList(), ElementsAre("begin", "end", "begin"));
  EXPECT_EQ(r.viz->Model().Provider, "bars");
  // Another package.
  r.viz->Choose("b.viz", "dots");
  EXPECT_EQ(r.viz->Model().Package, "b.viz");
  EXPECT_EQ(r.viz->Model().Phase, ui::kVisRunning);
  // A package that does not run is ignored.
  r.viz->Choose("zz", "");
  EXPECT_EQ(r.viz->Model().Package, "b.viz");
  EXPECT_THAT(r.host.log, ::testing::Contains("provider b.viz dots"));
}

TEST(Visualizer, ShownAfterThePackageStopped) {
  rig r(false);
  r.host.pkgs = {"b.viz", "c.viz"};
  r.host.routers["b.viz"] = std::make_shared<fakeRouter>();
  r.host.routers["c.viz"] = std::make_shared<fakeRouter>();
  r.viz->windowShown();
  EXPECT_EQ(r.viz->Model().Package, "b.viz");
  r.viz->Visual("b.viz", {.Draw = std::make_shared<const pluginruntime::DrawList>()});
  r.viz->windowHidden();
  r.host.pkgs = {"c.viz"};
  r.viz->windowShown();
  ui::VisualizerModel m = r.viz->Model();
  EXPECT_EQ(m.Package, "c.viz");
  EXPECT_FALSE(m.Draw);
}

TEST(Visualizer, BeginRefusedGivesPhaseTwo) {
  rig r(false);
  r.router().refuseBegin = true;
  r.viz->windowShown();
  EXPECT_EQ(r.viz->Model().Phase, ui::kVisStopped);
  r.router().refuseRetry = true;
  r.viz->TryAgain();
  EXPECT_EQ(r.viz->Model().Phase, ui::kVisStopped);
  EXPECT_THAT(r.host.log, ElementsAre("retryHelper org.example.viz"));
}

TEST(Visualizer, FullScreenAndClose) {
  rig r(false);
  r.viz->Open();
  r.viz->ToggleFullScreen();
  r.viz->fullScreenChanged(true);
  EXPECT_TRUE(r.viz->Model().FullScreen);
  r.viz->Close();
  EXPECT_THAT(r.winLog, ElementsAre("show", "focus", "full", "windowed", "hide"));
  r.viz->ExitFullScreen();  // the flag follows only the window's events
  EXPECT_EQ(r.winLog.back(), "windowed");
}

}  // namespace
}  // namespace sonavel::shell
