/*
 * These tests drive the provider list and the plugin's lifecycle with scripted providers, and end
 * with one search through the real finder against local services. Time comes from a fake clock
 * wherever a debounce or deadline matters, so those waits end when the test advances it. Work on
 * other threads is awaited with Eventually or a join before its results are checked. The order of
 * steps in the threaded tests matters: each first waits until the other thread has reached a known
 * point, then stops the plugin or moves the clock.
 */
#include "plugins/artwork/artwork.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "artwork/services_fixture.h"
#include "artwork/test_images.h"
#include "testing/matchers.h"

namespace sonavel::plugins::artwork {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

base::Context Bg() { return base::Context::Background(); }

// Polls in real time and gives up after 20 s, so a condition that never comes true fails the test
// instead of hanging it. The condition is tried before the time, so one that already holds passes
// at once.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Answers a fixed result; may wait for its context to end first.
class FixedProvider final : public Provider {
 public:
  FixedProvider(std::string name, base::Result<art::Cover> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  // A plain bool, unlike the two atomics: set it before another thread can call Find.
  bool waitForEnd = false;
  std::atomic<int> calls{0};
  std::atomic<bool> waiting{false};
  base::Result<art::Cover> Find(const base::Context& ctx, std::string_view,
                                std::string_view) override {
    ++calls;
    if (waitForEnd) {
      // Raised just before blocking, so a test can tell that the search has got past the plugin's
      // gate and into the provider.
      waiting = true;
      ctx.Wait();
      return ctx.Err();
    }
    return answer_;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  base::Result<art::Cover> answer_;
};

art::Cover CoverNamed(std::string title) {
  art::Cover c;
  c.Title = std::move(title);
  return c;
}

TEST(ArtworkServiceTest, ErrorPrecedence) {
  const base::Error network = base::Error::New("artwork: itunes: connection refused");
  const base::Error other = base::Error::New("artwork: musicbrainz: HTTP 500");
  // Wraps ErrNoCover in a longer text. The first case needs base::Is to see through the wrapping:
  // only then does the network error replace it.
  const base::Error noCover = base::Errorf("{}: musicbrainz", art::ErrNoCover);
  struct Case {
    const char* name;
    std::vector<base::Result<art::Cover>> answers;
    std::string want;  // the error text, or "cover:" + title
  };
  const std::vector<Case> cases = {
      {"no cover, then a network error", {noCover, network}, network.Text()},
      {"a network error, then no cover", {network, noCover}, network.Text()},
      {"two real errors: the first", {network, other}, network.Text()},
      {"a failure then a cover", {network, CoverNamed("Song")}, "cover:Song"},
      {"only no cover", {art::ErrNoCover, noCover}, "artwork: no cover found"},
      {"no providers", {}, "artwork: no cover found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Provider>> providers;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      providers.push_back(std::make_shared<FixedProvider>(fmt::format("p{}", i), c.answers[i]));
    }
    base::Result<art::Cover> got = Service(providers).Find(Bg(), "Artist", "Song");
    // The "cover:" prefix marks the cases that must succeed; any other text is the expected error.
    if (c.want.starts_with("cover:")) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ("cover:" + got->Title, c.want);
    } else {
      EXPECT_THAT(got, ErrorHasText(c.want));
    }
  }
  // A success stops the asking.
  auto first = std::make_shared<FixedProvider>("a", CoverNamed("One"));
  auto second = std::make_shared<FixedProvider>("b", CoverNamed("Two"));
  EXPECT_EQ(Service({first, second}).Find(Bg(), "x", "y")->Title, "One");
  EXPECT_EQ(second->calls.load(), 0);
  // An ended context asks nobody.
  auto [ended, cancel] = base::WithCancel(Bg());
  cancel();
  EXPECT_THAT(Service({first}).Find(ended, "x", "y"), ErrorIs(base::ErrCanceled));
  // Still the one call from the success check above, so the ended context added none.
  EXPECT_EQ(first->calls.load(), 1);
  // Name never touches the finder, so a null one is enough here.
  EXPECT_EQ(FromFinder(nullptr)->Name(), "finder");
}

TEST(ArtworkPluginTest, FindServesOnlyWhileRunning) {
  auto provider = std::make_shared<FixedProvider>("p", CoverNamed("Song"));
  Plugin p({.Providers = {provider}});
  EXPECT_THAT(p.Find(Bg(), "a", "b"), ErrorHasText("artwork plugin is not running"));
  ASSERT_THAT(p.Stop(Bg()), IsOk());  // without Start: at once
  ASSERT_THAT(p.Start(Bg()), IsOk());
  EXPECT_THAT(p.Find(Bg(), "a", "b"), IsOk());
  ASSERT_THAT(p.Stop(Bg()), IsOk());
  EXPECT_THAT(p.Find(Bg(), "a", "b"), ErrorHasText("artwork plugin is not running"));
  // Three searches were made, but only the one between Start and Stop reached the provider.
  EXPECT_EQ(provider->calls.load(), 1);
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.artwork");
  EXPECT_EQ(d.Version, "1.0.0");
  // The descriptor has no Start hook of its own; Plugin::Lifecycle supplies the hooks separately.
  EXPECT_TRUE(d.Active && d.Widgets.empty() && !d.Lifecycle.Start);
}

TEST(ArtworkPluginTest, StopCancelsASearchInFlight) {
  auto provider = std::make_shared<FixedProvider>("p", CoverNamed("x"));
  provider->waitForEnd = true;
  Plugin p({.Providers = {provider}});
  ASSERT_THAT(p.Start(Bg()), IsOk());
  base::Result<art::Cover> got;
  std::thread search([&] { got = p.Find(Bg(), "a", "b"); });
  // Without this wait Stop could win the race, and Find would answer "not running" instead of a
  // cancelled search.
  ASSERT_TRUE(Eventually([&] { return provider->waiting.load(); }));
  ASSERT_THAT(p.Stop(Bg()), IsOk());
  search.join();
  // The join comes first because the search thread writes got.
  EXPECT_THAT(got, ErrorIs(base::ErrCanceled));
}

TEST(ArtworkPluginTest, WarmUpRunsOncePerStartAndStopWaitsWithinItsDeadline) {
  std::atomic<int> warmed{0};
  // One gate for both warm-ups: they stay blocked until open() is called, which lets the test hold
  // them past a Stop.
  auto [release, open] = base::WithCancel(Bg());
  // The warm-up refers to these by reference, so they are declared before the plugin and destroyed
  // after it.
  std::mutex mu;
  std::vector<base::Context> runs;  // each warm-up's run context
  std::vector<bool> sawRunEnd;      // whether it had ended once the warm-up was let go
  Plugin p({.Warm = [&, release = release](const base::Context& run) {
    {
      std::scoped_lock lock(mu);
      runs.push_back(run);
    }
    ++warmed;
    release.Wait();  // blocked, whatever its run context says
    std::scoped_lock lock(mu);
    sawRunEnd.push_back(run.Done());
  }});
  ASSERT_THAT(p.Start(Bg()), IsOk());
  ASSERT_THAT(p.Start(Bg()), IsOk());  // a second start changes nothing
  ASSERT_TRUE(Eventually([&] { return warmed.load() == 1; }));

  base::FakeClock clock;
  auto [deadline, cancel] = base::WithTimeout(Bg(), clock, 500ms);
  base::Result<void> stopped;
  std::thread stopper([&, deadline = deadline] { stopped = p.Stop(deadline); });
  // The clock moves only once a timer is pending, so the 500 ms cannot pass before there is
  // something to fire.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(500ms);
  stopper.join();
  EXPECT_THAT(stopped, ErrorIs(base::ErrDeadlineExceeded));
  // The Stop that ran out of time has still closed the gate, because run_ is cleared before the
  // wait begins.
  EXPECT_THAT(p.Find(Bg(), "a", "b"), ErrorHasText("artwork plugin is not running"));

  // A later Start works, with a warm-up of its own.
  ASSERT_THAT(p.Start(Bg()), IsOk());
  // The first warm-up is still blocked, so two are now counted as running.
  ASSERT_TRUE(Eventually([&] { return warmed.load() == 2; }));
  // Answered while both warm-ups are blocked: a search does not wait for them.
  EXPECT_THAT(p.Find(Bg(), "a", "b"), ErrorIs(art::ErrNoCover));  // no providers
  // The stop ends the second run too; its warm-up is let go only then, so
  // that what it sees does not depend on which thread runs first.
  base::Result<void> lastStop;
  std::thread last([&] { lastStop = p.Stop(Bg()); });
  ASSERT_TRUE(Eventually([&] {
    std::scoped_lock lock(mu);
    // Index 1 is surely the second run, as the first was recorded before warmed reached 1.
    return runs.size() == 2 && runs[1].Done();
  }));
  // Frees both warm-ups, which brings the count to zero and lets the last Stop return.
  open();
  last.join();
  EXPECT_THAT(lastStop, IsOk());  // both warm-ups ended
  std::scoped_lock lock(mu);
  // The first run was ended by the Stop that timed out, the second by the last one.
  EXPECT_THAT(sawRunEnd, ::testing::ElementsAre(true, true));
  cancel();
}

TEST(ArtworkPluginTest, TheEnricherWaits300msByDefault) {
  auto tracker = std::make_shared<metadata::Tracker>();
  base::FakeClock clock;
  auto provider = std::make_shared<FixedProvider>("p", art::ErrNoCover);
  // A debounce of zero is passed explicitly to show that it selects the default rather than no
  // delay.
  Plugin p({.Providers = {provider},
            .Tracker = tracker,
            .Debounce = base::Duration(0),
            .Clock = &clock});
  tracker->Begin("st_1a", 1);
  auto [track, started] =
      tracker->Observe({.StationID = "st_1a",
                        .Generation = 1,
                        .Source = metadata::SourceStream,
                        .Parsed = metadata::Parse("Artist - Song Title", "Radio")});
  ASSERT_TRUE(started);
  // Makes sure the track is worth a search; otherwise the absence of a timer below could have
  // another cause than the stopped plugin.
  ASSERT_TRUE(track.Searchable());

  p.OnTrack(track);  // stopped: ignored
  EXPECT_EQ(clock.PendingTimers(), 0u);
  ASSERT_THAT(p.Start(Bg()), IsOk());
  p.OnTrack(track);
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  // Timers are kept as points in time, so the delay is the due time less the clock's present
  // reading.
  EXPECT_EQ(*clock.NextTimer() - clock.Monotonic(), base::Duration(300ms));
  clock.Advance(300ms);
  // The search may run on another thread once the timer fires, hence the polling.
  ASSERT_TRUE(Eventually([&] { return provider->calls.load() == 1; }));
  ASSERT_THAT(p.Stop(Bg()), IsOk());

  // Without a tracker, tracks are ignored.
  Plugin noTracker({.Providers = {provider}, .Clock = &clock});
  ASSERT_THAT(noTracker.Start(Bg()), IsOk());
  noTracker.OnTrack(track);
  // The same track set a timer above, so the missing tracker is what makes the difference.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ArtworkPluginTest, TheChainKeepsItsStateAcrossRestarts) {
  std::vector<art::Level> seen;
  Plugin p({.OnImage = [&](const art::Image& i) { seen.push_back(i.Level); }});
  art::StationArt a;
  a.Genre = "jazz";
  p.Begin("st_1a", 3, a);
  // Checked straight after Begin with no waiting: the notification has arrived by the time Begin
  // returns, although the plugin was never started.
  ASSERT_FALSE(seen.empty());
  art::Image before = p.Image();
  ASSERT_THAT(p.Start(Bg()), IsOk());
  ASSERT_THAT(p.Stop(Bg()), IsOk());
  EXPECT_EQ(p.Image().Level, before.Level);
  EXPECT_EQ(p.Image().Ref.StationID, "st_1a");
  EXPECT_FALSE(p.ApplyCover("st_1a", 3, 0, art::Cover{}));  // track 0 is refused
  // The generation matches the current one, so the station alone makes this call stale.
  p.SetArt("st_other", 3, a);                               // not current: ignored
  EXPECT_EQ(p.Image().Ref.StationID, "st_1a");
}

// The real cover finder over the artwork tests' loopback services.
TEST(ArtworkPluginTest, FindsACoverThroughTheFinder) {
  art::testsvc::Services svc;
  art::testsvc::PinnedText text;
  base::FakeClock clock;
  const std::string jpeg =
      art::testimages::Jpeg(40, 40, art::testimages::Solid(framework::Color::Rgb(200, 40, 40)));
  // Gives the same single song whatever the query asks for.
  svc.srv.Handle("GET", "/search", [&](const auto&) {
    return ::sonavel::testing::Response::Data(200, "text/javascript",
                                              svc.ITunesAnswer({{1001, "Artist", "Song"}}));
  });
  // The path carries the track number 1001 from the answer above; the picture served is 40 by 40
  // despite the 600x600 in its name.
  svc.srv.Handle("GET", "/image/thumb/Music/1001/600x600bb.jpg", [&](const auto&) {
    return ::sonavel::testing::Response::Data(200, "image/jpeg", jpeg);
  });
  auto itunes =
      std::make_shared<art::ITunes>(art::ITunesConfig{.Base = svc.Origin(),
                                                      .Fetcher = svc.Trusting(6s),
                                                      .Clock = &clock,
                                                      .HostOK = art::testsvc::Services::Host,
                                                      .Text = &text});
  auto finder = std::make_shared<art::Finder>(art::FinderConfig{
      .ITunes = itunes, .Images = svc.Trusting(3s), .Now = &clock, .Text = &text});
  Plugin p({.Providers = {FromFinder(finder)}});
  ASSERT_THAT(p.Start(Bg()), IsOk());
  base::Result<art::Cover> c = p.Find(Bg(), "Artist", "Song");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->Source, "itunes");
  EXPECT_EQ(c->TrackID, 1001);
  // The bytes come through unchanged, not encoded anew.
  EXPECT_EQ(c->Data.View(), jpeg);
  // The search handler still answers with "Song" by "Artist", so no cover here means the finder
  // did not accept it for other names.
  EXPECT_THAT(p.Find(Bg(), "Nobody", "Nothing"), ErrorIs(art::ErrNoCover));
  ASSERT_THAT(p.Stop(Bg()), IsOk());
}

}  // namespace
}  // namespace sonavel::plugins::artwork
