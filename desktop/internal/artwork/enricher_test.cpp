#include "artwork/enricher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "testing/matchers.h"

namespace sonavel::artwork {
namespace {

using namespace std::chrono_literals;

// Waits in real time (a safety net only) until `done` holds.
template <class Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// True if `happened` comes true within a tenth of a second: for what must
// not happen, where a faulty run shows at once and a correct one waits.
template <class Pred>
bool Within100ms(Pred happened) {
  for (int i = 0; i < 100; ++i) {
    if (happened()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return happened();
}

// Records what reaches the chain.
struct Sink : CoverSink {
  std::mutex mu;
  std::vector<metadata::Ref> changed;
  std::vector<std::pair<metadata::Ref, std::string>> applied;
  void TrackChanged(std::string_view s, uint64_t g, uint64_t q) override {
    std::scoped_lock lock(mu);
    changed.push_back({std::string(s), g, q});
  }
  bool ApplyCover(std::string_view s, uint64_t g, uint64_t q, const Cover& c) override {
    std::scoped_lock lock(mu);
    applied.push_back({{std::string(s), g, q}, c.Title});
    return true;
  }
  size_t Changed() {
    std::scoped_lock lock(mu);
    return changed.size();
  }
  size_t Applied() {
    std::scoped_lock lock(mu);
    return applied.size();
  }
};

// Answers each Find with `result` (a cover titled by the asked title when
// ok), optionally holding it until released or cancelled.
struct FakeFinder : CoverFinder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> asked;
  base::Error result;
  bool hold = false;
  bool released = false;
  base::Result<Cover> Find(const base::Context& ctx, std::string_view,
                           std::string_view title) override {
    std::unique_lock lock(mu);
    asked.emplace_back(title);
    cv.notify_all();
    if (hold) {
      base::DoneRegistration reg = ctx.OnDone([this] {
        std::scoped_lock l(mu);
        cv.notify_all();
      });
      cv.wait(lock, [&] { return released || ctx.Done(); });
      if (ctx.Done()) return ctx.Err();
    }
    if (result) return result;
    Cover c;
    c.Data = Bytes("x");
    c.Title = std::string(title);
    return c;
  }
  size_t Asked() {
    std::scoped_lock lock(mu);
    return asked.size();
  }
};

struct Fixture {
  base::FakeClock clock;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<FakeFinder> finder = std::make_shared<FakeFinder>();
  std::shared_ptr<metadata::Tracker> tracker = std::make_shared<metadata::Tracker>();
  std::mutex mu;
  std::vector<std::string> errors;
  bool enabled = true;
  std::unique_ptr<Enricher> e;

  Fixture() {
    tracker->Begin("st_1", 1);
    e = std::make_unique<Enricher>(EnricherConfig{.Tracker = tracker,
                                                  .Chain = sink,
                                                  .Finder = finder,
                                                  .Enabled = [this] { return enabled; },
                                                  .OnError =
                                                      [this](const base::Error& err) {
                                                        std::scoped_lock lock(mu);
                                                        errors.push_back(err.Text());
                                                      },
                                                  .Clock = &clock});
  }
  // The tracker hears a stream title and makes it the current track.
  metadata::Track Hear(const std::string& title) {
    auto [t, started] = tracker->Observe(
        {"st_1", 1, metadata::SourceStream, metadata::Parse("Artist - " + title, "Radio")});
    EXPECT_TRUE(started) << title;
    EXPECT_EQ(t.Kind, metadata::Kind::kTrack) << title;
    EXPECT_GE(t.Confidence, 0.5) << title;
    return t;
  }
  // A track as the tracker reports it, of any kind and confidence.
  static metadata::Track Report(uint64_t seq, metadata::Kind kind, std::string artist,
                                std::string title, double confidence) {
    metadata::Track t;
    t.StationID = "st_1";
    t.Generation = 1;
    t.Seq = seq;
    t.Kind = kind;
    t.Artist = std::move(artist);
    t.Title = std::move(title);
    t.Confidence = confidence;
    return t;
  }
  // Lets the debounce of the search armed last run out.
  void PassDebounce() {
    ASSERT_TRUE(clock.BlockUntilTimers(1));
    clock.Advance(300ms);
  }
  size_t Errors() {
    std::scoped_lock lock(mu);
    return errors.size();
  }
};

TEST(EnricherTest, ARepeatedReportChangesNothing) {
  Fixture f;
  metadata::Track t = f.Hear("Song One");
  f.e->OnTrack(t);
  f.e->OnTrack(t);
  f.PassDebounce();
  ASSERT_TRUE(Eventually([&] { return f.sink->Applied() == 1; }));
  EXPECT_EQ(f.sink->Changed(), 1u);
  EXPECT_EQ(f.finder->Asked(), 1u);
  EXPECT_EQ(f.sink->applied[0].first, t.Ref());
  EXPECT_EQ(f.sink->applied[0].second, "Song One");
}

TEST(EnricherTest, OnlyConfidentSongsAreSearched) {
  using metadata::Kind;
  struct Case {
    const char* name;
    metadata::Track t;
    bool enabled = true;
  } cases[] = {
      {"talk", Fixture::Report(1, Kind::kTalk, "Host", "Show", 0.9)},
      {"text", Fixture::Report(2, Kind::kText, "", "Welcome", 0.9)},
      {"confidence 0.4", Fixture::Report(3, Kind::kTrack, "Artist", "Song", 0.4)},
      {"no artist", Fixture::Report(4, Kind::kTrack, "", "Song", 0.9)},
      {"search switched off", Fixture::Report(5, Kind::kTrack, "Artist", "Song", 0.9), false},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.enabled = c.enabled;
    size_t before = f.sink->Changed();
    f.e->OnTrack(c.t);
    EXPECT_EQ(f.sink->Changed(), before + 1);  // the old cover still goes
  }
  f.e->OnTrack(Fixture::Report(0, Kind::kTrack, "Artist", "Song", 1));  // seq 0: ignored
  EXPECT_EQ(f.sink->Changed(), 5u);
  EXPECT_EQ(f.clock.PendingTimers(), 0u);  // no search waits
  f.clock.Advance(1s);
  EXPECT_EQ(f.finder->Asked(), 0u);
}

TEST(EnricherTest, ANewerTrackCancelsTheDebounce) {
  Fixture f;
  base::MonoTime start = f.clock.Monotonic();
  f.e->OnTrack(f.Hear("First"));
  ASSERT_TRUE(f.clock.BlockUntilTimers(1));
  f.clock.Advance(100ms);
  f.e->OnTrack(f.Hear("Second"));
  // Only the second search's debounce is left.
  ASSERT_TRUE(Eventually(
      [&] { return f.clock.PendingTimers() == 1 && f.clock.NextTimer() == start + 400ms; }));
  f.clock.Advance(300ms);
  ASSERT_TRUE(Eventually([&] { return f.sink->Applied() == 1; }));
  EXPECT_EQ(f.finder->asked, std::vector<std::string>{"Second"});
}

TEST(EnricherTest, AStaleResultIsNotApplied) {
  Fixture f;
  f.e->OnTrack(f.Hear("First"));
  f.Hear("Second");  // the tracker moves on; the enricher has not heard yet
  f.PassDebounce();
  ASSERT_TRUE(Eventually([&] { return f.finder->Asked() == 1; }));
  // A cover would be handed over right after the search; none comes.
  EXPECT_FALSE(Within100ms([&] { return f.sink->Applied() > 0; }));
}

TEST(EnricherTest, OnlyUnexpectedFailuresAreReported) {
  Fixture f;
  // Each failure in turn; the last, reported one is the barrier after which
  // the earlier ones would have been reported too.
  int n = 0;
  for (base::Error err : {base::Error(ErrNoCover), base::Errorf("{}: HTTP 429", ErrRateLimited),
                          base::Error::New("dial tcp: connection refused")}) {
    SCOPED_TRACE(err.Text());
    {
      std::scoped_lock lock(f.finder->mu);
      f.finder->result = err;
    }
    f.e->OnTrack(f.Hear("Song " + std::to_string(++n)));
    f.PassDebounce();
    ASSERT_TRUE(Eventually([&] { return f.finder->Asked() == size_t(n); }));
  }
  ASSERT_TRUE(Eventually([&] { return f.Errors() == 1; }));
  std::scoped_lock lock(f.mu);
  EXPECT_EQ(f.errors, std::vector<std::string>{"dial tcp: connection refused"});
  EXPECT_EQ(f.sink->Applied(), 0u);
}

TEST(EnricherTest, ACancelledSearchReportsNothing) {
  Fixture f;
  f.finder->hold = true;
  f.finder->result = base::Error::New("network down");
  f.e->OnTrack(f.Hear("First"));
  f.PassDebounce();
  ASSERT_TRUE(Eventually([&] { return f.finder->Asked() == 1; }));
  {
    std::scoped_lock lock(f.finder->mu);
    f.finder->hold = false;
  }
  f.e->OnTrack(f.Hear("Second"));  // cancels the held search
  f.PassDebounce();
  ASSERT_TRUE(Eventually([&] { return f.Errors() == 1; }));  // only the second search's failure
}

TEST(EnricherTest, ClosedMeansDeaf) {
  Fixture f;
  f.e->OnTrack(f.Hear("First"));
  f.e->Close();
  f.e->OnTrack(f.Hear("Second"));
  EXPECT_EQ(f.sink->Changed(), 1u);
  f.clock.Advance(1s);
  EXPECT_EQ(f.finder->Asked(), 0u);
}

}  // namespace
}  // namespace sonavel::artwork
