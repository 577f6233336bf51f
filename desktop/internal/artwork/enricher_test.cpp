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

// Records what reaches the chain.
struct Sink : CoverSink {
  std::mutex mu;
  std::vector<TrackRef> changed;
  std::vector<std::pair<TrackRef, std::string>> applied;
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

// The tracker's current track, by sequence number; counts what it is asked.
struct Tracker : CurrentTrack {
  std::atomic<uint64_t> seq{0};  // 0: whatever is asked is current
  mutable std::atomic<int> asked{0};
  bool IsCurrent(std::string_view, uint64_t, uint64_t q) const override {
    ++asked;
    return seq == 0 || seq == q;
  }
};

struct Fixture {
  base::FakeClock clock;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<FakeFinder> finder = std::make_shared<FakeFinder>();
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  std::mutex mu;
  std::vector<std::string> errors;
  bool enabled = true;
  std::unique_ptr<Enricher> e;

  Fixture() {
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
  static TrackReport Song(uint64_t seq, std::string title = "Song") {
    return {"st_1", 1, seq, TrackKind::Track, "Artist", std::move(title) + std::to_string(seq),
            0.9};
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
  f.e->OnTrack(Fixture::Song(1));
  f.e->OnTrack(Fixture::Song(1));
  f.PassDebounce();
  ASSERT_TRUE(Eventually([&] { return f.sink->Applied() == 1; }));
  EXPECT_EQ(f.sink->Changed(), 1u);
  EXPECT_EQ(f.finder->Asked(), 1u);
  EXPECT_EQ(f.sink->applied[0].first, (TrackRef{"st_1", 1, 1}));
  EXPECT_EQ(f.sink->applied[0].second, "Song1");
}

TEST(EnricherTest, OnlyConfidentSongsAreSearched) {
  struct Case {
    const char* name;
    TrackReport t;
    bool enabled = true;
  } cases[] = {
      {"talk", {"st_1", 1, 1, TrackKind::Talk, "Host", "Show", 0.9}},
      {"text", {"st_1", 1, 2, TrackKind::Text, "", "Welcome", 0.9}},
      {"confidence 0.4", {"st_1", 1, 3, TrackKind::Track, "Artist", "Song", 0.4}},
      {"no artist", {"st_1", 1, 4, TrackKind::Track, "", "Song", 0.9}},
      {"search switched off", Fixture::Song(5), false},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.enabled = c.enabled;
    size_t before = f.sink->Changed();
    f.e->OnTrack(c.t);
    EXPECT_EQ(f.sink->Changed(), before + 1);  // the old cover still goes
  }
  f.e->OnTrack({"st_1", 1, 0, TrackKind::Track, "Artist", "Song", 1});  // seq 0: ignored
  EXPECT_EQ(f.sink->Changed(), 5u);
  EXPECT_EQ(f.clock.PendingTimers(), 0u);  // no search waits
  f.clock.Advance(1s);
  EXPECT_EQ(f.finder->Asked(), 0u);
}

TEST(EnricherTest, ANewerTrackCancelsTheDebounce) {
  Fixture f;
  base::MonoTime start = f.clock.Monotonic();
  f.e->OnTrack(Fixture::Song(1));
  ASSERT_TRUE(f.clock.BlockUntilTimers(1));
  f.clock.Advance(100ms);
  f.e->OnTrack(Fixture::Song(2));
  // Only the second search's debounce is left.
  ASSERT_TRUE(Eventually(
      [&] { return f.clock.PendingTimers() == 1 && f.clock.NextTimer() == start + 400ms; }));
  f.clock.Advance(300ms);
  ASSERT_TRUE(Eventually([&] { return f.sink->Applied() == 1; }));
  EXPECT_EQ(f.finder->asked, std::vector<std::string>{"Song2"});
}

TEST(EnricherTest, AStaleResultIsNotApplied) {
  Fixture f;
  f.tracker->seq = 99;  // the tracker has moved on to a song the enricher has not seen yet
  f.e->OnTrack(Fixture::Song(1));
  f.PassDebounce();
  ASSERT_TRUE(Eventually([&] { return f.tracker->asked == 1; }));
  // The next song is current and gets its cover; the first never did.
  f.tracker->seq = 2;
  f.e->OnTrack(Fixture::Song(2));
  f.PassDebounce();
  ASSERT_TRUE(Eventually([&] { return f.sink->Applied() == 1; }));
  EXPECT_EQ(f.sink->applied[0].second, "Song2");
}

TEST(EnricherTest, OnlyUnexpectedFailuresAreReported) {
  Fixture f;
  // Each failure in turn; the last, reported one is the barrier after which
  // the earlier ones would have been reported too.
  for (base::Error err : {base::Error(ErrNoCover), base::Errorf("{}: HTTP 429", ErrRateLimited),
                          base::Error::New("dial tcp: connection refused")}) {
    SCOPED_TRACE(err.Text());
    size_t asked = f.finder->Asked();
    {
      std::scoped_lock lock(f.finder->mu);
      f.finder->result = err;
    }
    f.e->OnTrack(Fixture::Song(asked + 1));
    f.PassDebounce();
    ASSERT_TRUE(Eventually([&] { return f.finder->Asked() == asked + 1; }));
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
  f.e->OnTrack(Fixture::Song(1));
  f.PassDebounce();
  ASSERT_TRUE(Eventually([&] { return f.finder->Asked() == 1; }));
  {
    std::scoped_lock lock(f.finder->mu);
    f.finder->hold = false;
  }
  f.e->OnTrack(Fixture::Song(2));  // cancels the held search
  f.PassDebounce();
  ASSERT_TRUE(Eventually([&] { return f.Errors() == 1; }));  // only the second search's failure
}

TEST(EnricherTest, ClosedMeansDeaf) {
  Fixture f;
  f.e->OnTrack(Fixture::Song(1));
  f.e->Close();
  f.e->OnTrack(Fixture::Song(2));
  EXPECT_EQ(f.sink->Changed(), 1u);
  f.clock.Advance(1s);
  EXPECT_EQ(f.finder->Asked(), 0u);
}

}  // namespace
}  // namespace sonavel::artwork
