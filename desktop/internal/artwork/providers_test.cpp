// The iTunes and MusicBrainz providers against the loopback services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "artwork/itunes.h"
#include "artwork/musicbrainz.h"
#include "artwork/services_fixture.h"
#include "testing/matchers.h"

namespace sonavel::artwork {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using testsvc::Song;
using TestResponse = ::sonavel::testing::Response;

// A context that is never cancelled, for calls that are meant to run to their end.
base::Context Bg() { return base::Context::Background(); }

// ---- iTunes ----

struct ITunesFixture {
  // Members are destroyed in reverse order, so the provider goes before the clock and the services
  // it points to. Keep it declared last.
  testsvc::Services svc;
  base::FakeClock clock;
  std::unique_ptr<ITunes> itunes;

  // Two clocks are in play: `clock` drives the provider's pacing and memory, while `fetchClock`
  // drives the fetcher's time limit of 6 s. Only tests of time-outs pass the second one.
  explicit ITunesFixture(base::Clock* fetchClock = nullptr) {
    itunes = std::make_unique<ITunes>(ITunesConfig{.Base = svc.Origin() + "/",
                                                   .Fetcher = svc.Trusting(6s, fetchClock),
                                                   .Clock = &clock,
                                                   .HostOK = testsvc::Services::Host});
  }
  // Every search answers with the song it asks for ("<artist> <title>").
  void AnswerEverySearch() {
    svc.srv.Handle("GET", "/search", [this](const ::sonavel::testing::Request& r) {
      auto q = base::url::ParseQuery(r.query);
      std::string term = q->Get("term");
      // Cut at the first blank, so the artist must be a single word: "Artist Song 3" becomes
      // "Artist" and "Song 3".
      size_t blank = term.find(' ');
      return TestResponse::Data(
          200, "text/javascript; charset=utf-8",
          svc.ITunesAnswer({{7, term.substr(0, blank), term.substr(blank + 1)}}));
    });
  }
};

TEST(ITunesTest, SearchesTheDocumentedWayAndRemembersHits) {
  ITunesFixture f;
  // The first result has the right title but the wrong artist. Taking the first answer blindly
  // would give track 1 instead of 1001.
  f.svc.srv.Handle("GET", "/search", [&](const auto&) {
    return TestResponse::Data(200, "text/javascript",
                              f.svc.ITunesAnswer({{1, "Someone Else", "One More Time"},
                                                  {1001, "Daft Punk", "One More Time"}}));
  });
  // The stray blanks must not reach the service; the request target checked below has none.
  auto m = f.itunes->Search(Bg(), "  Daft Punk ", "One More Time ");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->TrackID, 1001);
  EXPECT_EQ(m->Album, "Album of One More Time");
  // The artwork address is rewritten to the 600-pixel size, and the address from the answer is
  // kept as the fallback.
  EXPECT_EQ(m->ArtworkURL, f.svc.Origin() + "/image/thumb/Music/1001/600x600bb.jpg");
  EXPECT_EQ(m->FallbackURL, f.svc.CoverOf(1001));
  EXPECT_EQ(m->StoreURL, "https://music.apple.com/us/album/x/1?i=1");
  EXPECT_EQ(m->Confidence, 1);
  auto req = f.svc.srv.Requests().at(0);
  EXPECT_EQ(req.target, "/search?entity=song&limit=5&media=music&term=Daft+Punk+One+More+Time");
  EXPECT_EQ(req.Get("Accept"), "application/json");

  // Different case and no blanks, yet the same song: the remembered hit answers and the request
  // count stays at 1.
  EXPECT_THAT(f.itunes->Search(Bg(), "daft punk", "one more time"), IsOk());
  EXPECT_EQ(f.svc.srv.RequestCount(), 1u);
  // A blank artist is a miss right away, without a request.
  EXPECT_THAT(f.itunes->Search(Bg(), " ", "x"), ErrorIs(ErrNoCover));
  EXPECT_EQ(f.svc.srv.RequestCount(), 1u);
}

TEST(ITunesTest, TheDefaultFetcherAsksOnlyTheSearchAPIHost) {
  testsvc::Services svc;
  // No fetcher is passed, so the provider makes its own. That one refuses the loopback host
  // although HostOK accepts it, before any connection is opened.
  ITunes itunes({.Base = svc.Origin(), .HostOK = testsvc::Services::Host});
  EXPECT_THAT(itunes.Search(Bg(), "Daft Punk", "One More Time"), ErrorIs(ErrHostNotAllowed));
  EXPECT_EQ(svc.srv.ConnectionCount(), 0u);
}

TEST(ITunesTest, BurstOfTwentyThenOneEveryThreeSeconds) {
  ITunesFixture f;
  f.AnswerEverySearch();
  // The clock stands still, so no token comes back during the loop and the 21st search finds none
  // left.
  for (int i = 0; i < 20; ++i)
    ASSERT_THAT(f.itunes->Search(Bg(), "Artist", "Song " + std::to_string(i)), IsOk());
  EXPECT_THAT(f.itunes->Search(Bg(), "Artist", "Song 20"), ErrorIs(ErrRateLimited));
  EXPECT_EQ(f.svc.srv.RequestCount(), 20u);
  // Three seconds bring back exactly one token: Song 20 takes it and Song 21 is refused again.
  f.clock.Advance(3s);
  EXPECT_THAT(f.itunes->Search(Bg(), "Artist", "Song 20"), IsOk());
  EXPECT_THAT(f.itunes->Search(Bg(), "Artist", "Song 21"), ErrorIs(ErrRateLimited));
  EXPECT_EQ(f.svc.srv.RequestCount(), 21u);
  // Hits cost no token.
  EXPECT_THAT(f.itunes->Search(Bg(), "Artist", "Song 3"), IsOk());
}

TEST(ITunesTest, RefusalsCoolDownForAMinute) {
  // Both statuses are treated as the service asking for a pause.
  for (int status : {429, 403}) {
    SCOPED_TRACE(status);
    ITunesFixture f;
    f.AnswerEverySearch();
    // Fills the memory before the refusal, to show later that hits still answer during the pause.
    ASSERT_THAT(f.itunes->Search(Bg(), "Known", "Song"), IsOk());
    // A queued answer is used once and before the handler; later requests reach the handler again.
    f.svc.srv.Enqueue("GET", "/search", TestResponse::Status(status));
    auto r = f.itunes->Search(Bg(), "Artist", "Song");
    EXPECT_THAT(r, ErrorIs(ErrRateLimited));
    EXPECT_THAT(r, ErrorHasText("artwork: rate limited: HTTP " + std::to_string(status)));
    f.clock.Advance(59s);
    EXPECT_THAT(f.itunes->Search(Bg(), "Artist", "Song"), ErrorIs(ErrRateLimited));
    // Lookups share the pause with searches, although the refusal came from a search.
    EXPECT_THAT(f.itunes->Lookup(Bg(), 7), ErrorIs(ErrRateLimited));
    EXPECT_THAT(f.itunes->Search(Bg(), "Known", "Song"), IsOk());  // remembered hits still answer
    // "Known" and the refused search. None of the calls during the pause reached the service.
    EXPECT_EQ(f.svc.srv.RequestCount(), 2u);
    // Completes the 60 s, and the first call after that goes through.
    f.clock.Advance(1s);
    EXPECT_THAT(f.itunes->Search(Bg(), "Artist", "Song"), IsOk());
  }
}

TEST(ITunesTest, MissesAreRememberedForADay) {
  ITunesFixture f;
  f.svc.srv.Handle("GET", "/search", [&](const auto&) {
    // Only unacceptable results: another domain, plain http, a foreign store.
    return TestResponse::Data(
        200, "text/javascript",
        f.svc.ITunesAnswer({{1, "A", "S", "https://evil.example/100x100bb.jpg"},
                            {2, "A", "S", "http://127.0.0.1/100x100bb.jpg"},
                            {3, "A", "S", "", "https://store.example/t"}}));
  });
  EXPECT_THAT(f.itunes->Search(Bg(), "A", "S"), ErrorIs(ErrNoCover));
  // One second short of the day the miss still answers from memory; at the full 24 h the service
  // is asked again.
  f.clock.Advance(24h - 1s);
  EXPECT_THAT(f.itunes->Search(Bg(), "A", "S"), ErrorIs(ErrNoCover));
  EXPECT_EQ(f.svc.srv.RequestCount(), 1u);
  f.clock.Advance(1s);
  EXPECT_THAT(f.itunes->Search(Bg(), "A", "S"), ErrorIs(ErrNoCover));
  EXPECT_EQ(f.svc.srv.RequestCount(), 2u);
}

// The first answer stalls past the fetcher's time limit.
TEST(ITunesTest, OneRetryAfterATimeOut) {
  base::FakeClock fetchClock;
  for (bool secondStalls : {false, true}) {
    SCOPED_TRACE(secondStalls);
    ITunesFixture f(&fetchClock);
    // Sends the headers and one byte, then nothing more. The request is under way but never
    // finishes, so only the time limit can end it.
    auto stall = TestResponse::Data(200, "text/javascript", "").Chunked().Then(0ms, "{").Stall();
    f.svc.srv.Enqueue("GET", "/search", stall);
    // With one stalled answer the retry reaches the handler and succeeds; with two the retry times
    // out as well.
    if (secondStalls) f.svc.srv.Enqueue("GET", "/search", stall);
    f.AnswerEverySearch();
    base::Result<lookup::Match> r;
    // Search blocks until the clock moves, so it needs its own thread while the test advances the
    // time. `r` may be read only after the join.
    std::thread t([&] { r = f.itunes->Search(Bg(), "Artist", "Song"); });
    ASSERT_THAT(f.svc.srv.WaitForRequests(1, 60s), IsOk());
    // The timer has to exist before the clock is advanced. Otherwise it would start after the jump
    // and never fire.
    ASSERT_TRUE(fetchClock.BlockUntilTimers(1));
    fetchClock.Advance(6s);
    if (secondStalls) {
      ASSERT_THAT(f.svc.srv.WaitForRequests(2, 60s), IsOk());
      ASSERT_TRUE(fetchClock.BlockUntilTimers(1));
      fetchClock.Advance(6s);
    }
    t.join();
    if (secondStalls) {
      EXPECT_THAT(r, ErrorIs(base::ErrDeadlineExceeded));
    } else {
      EXPECT_THAT(r, IsOk());
    }
    // Two requests in both cases: one retry after a time-out, and no third attempt.
    EXPECT_EQ(f.svc.srv.RequestCount(), 2u);
    f.svc.srv.Release();
  }
}

TEST(ITunesTest, LookupsAreNotCached) {
  ITunesFixture f;
  f.svc.srv.Handle("GET", "/lookup", [&](const auto&) {
    // Track 6 comes first and must be passed over, since 7 was asked for.
    return TestResponse::Data(200, "text/javascript",
                              f.svc.ITunesAnswer({{6, "Other", "Song"}, {7, "Artist", "Song"}}));
  });
  for (int i = 0; i < 2; ++i) {
    auto m = f.itunes->Lookup(Bg(), 7);
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->Artist, "Artist");
    // Nothing is compared with a wanted artist or title here, so the confidence stays 0.
    EXPECT_EQ(m->Confidence, 0);
  }
  EXPECT_EQ(f.svc.srv.Requests().at(0).target, "/lookup?entity=song&id=7");
  EXPECT_THAT(f.itunes->Lookup(Bg(), 8), ErrorIs(ErrNoCover));
  // Track numbers below 1 are refused without a request, so the total is two lookups of 7 and one
  // of 8.
  EXPECT_THAT(f.itunes->Lookup(Bg(), 0), ErrorIs(ErrNoCover));
  EXPECT_THAT(f.itunes->Lookup(Bg(), -3), ErrorIs(ErrNoCover));
  EXPECT_EQ(f.svc.srv.RequestCount(), 3u);
}

// ---- MusicBrainz ----

constexpr const char* kRel1 = "11111111-2222-3333-4444-555555555555";

// By default waits are only recorded and return at once, without moving the clock, so a test can
// run on one thread and inspect what the provider would have waited. With realSleep the provider
// waits on the fake clock itself, and the test must advance it from another thread.
struct MBFixture {
  testsvc::Services svc;
  base::FakeClock clock;
  std::vector<base::Duration> waits;  // what the provider waited for
  std::unique_ptr<MusicBrainz> mb;

  explicit MBFixture(bool realSleep = false, base::Clock* fetchClock = nullptr) {
    MusicBrainzConfig c{.Base = svc.Origin(),
                        .CAA = svc.Origin() + "/caa/",
                        .Fetcher = svc.Trusting(6s, fetchClock),
                        .Clock = &clock};
    if (!realSleep) {
      // Captures `this`, so the fixture must stay where it was built for as long as the provider
      // lives.
      c.Sleep = [this](const base::Context&, base::Duration d) -> base::Result<void> {
        waits.push_back(d);
        return base::Ok();
      };
    }
    mb = std::make_unique<MusicBrainz>(std::move(c));
  }
  void AnswerEveryQuery() {
    svc.srv.Handle("GET", "/ws/2/recording", [](const ::sonavel::testing::Request& r) {
      // artist:"A" AND recording:"T" → a recording of exactly that.
      auto q = base::url::ParseQuery(r.query)->Get("query");
      // Returns the text between the next two quotes and the position after the closing one, where
      // the search for the title goes on. Names containing quotes would be cut short.
      auto quoted = [&](size_t from) {
        size_t a = q.find('"', from) + 1, b = q.find('"', a);
        return std::pair(q.substr(a, b - a), b + 1);
      };
      auto [artist, next] = quoted(0);
      auto [title, end] = quoted(next);
      return TestResponse::Data(200, "application/json",
                                testsvc::MusicBrainzAnswer({{artist, title, {kRel1}}}));
    });
  }
};

TEST(MusicBrainzTest, QueriesTheDocumentedWay) {
  MBFixture f;
  f.AnswerEveryQuery();
  auto m = f.mb->Search(Bg(), "Daft Punk", "One More Time");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->Artist, "Daft Punk");
  EXPECT_EQ(m->Releases, std::vector<std::string>{kRel1});
  EXPECT_EQ(f.svc.srv.Requests().at(0).target,
            "/ws/2/recording?fmt=json&limit=5&query=artist%3A%22Daft+Punk%22+AND+"
            "recording%3A%22One+More+Time%22");
  // The last letter is given in upper case and comes back in lower case; text that does not look
  // like a release id gives an empty address.
  EXPECT_EQ(f.mb->CoverURL("11111111-2222-3333-4444-55555555555A"),
            f.svc.Origin() + "/caa/release/11111111-2222-3333-4444-55555555555a/front-500");
  EXPECT_EQ(f.mb->CoverURL("not-a-release"), "");
}

TEST(MusicBrainzTest, OneRequestPerSecondAndNoLongWaits) {
  MBFixture f;
  f.AnswerEveryQuery();
  // The clock stands still, so the slots lie at 0, 1 and 2 s and the second and third search wait
  // 1 s and 2 s.
  for (const char* title : {"A1", "A2", "A3"}) ASSERT_THAT(f.mb->Search(Bg(), "X", title), IsOk());
  EXPECT_EQ(f.waits, (std::vector<base::Duration>{1s, 2s}));
  // The next slot is 3 s away, which is too long. The refusal takes no slot: half a second later
  // that same slot is 2.5 s away.
  EXPECT_THAT(f.mb->Search(Bg(), "X", "A4"), ErrorIs(ErrRateLimited));
  EXPECT_EQ(f.svc.srv.RequestCount(), 3u);
  f.clock.Advance(500ms);  // the next slot is 2.5 s away: just allowed
  ASSERT_THAT(f.mb->Search(Bg(), "X", "A4"), IsOk());
  EXPECT_EQ(f.waits.back(), 2500ms);
}

TEST(MusicBrainzTest, ACancelledWaitKeepsItsSlot) {
  // A real wait is needed here, because a recorded one returns at once and could not be cancelled.
  MBFixture f(/*realSleep=*/true);
  f.AnswerEveryQuery();
  ASSERT_THAT(f.mb->Search(Bg(), "X", "A1"), IsOk());  // the slot now; the next at +1 s
  f.clock.Advance(1s);
  ASSERT_THAT(f.mb->Search(Bg(), "X", "A2"), IsOk());  // at once; the next at +2 s
  auto [ctx, cancel] = base::WithCancel(Bg());
  base::Result<lookup::MBMatch> r;
  std::thread t([&] { r = f.mb->Search(ctx, "X", "A3"); });  // waits 1 s
  // Makes sure the search is already waiting; cancelling earlier would test a different path.
  ASSERT_TRUE(f.clock.BlockUntilTimers(1));
  cancel();
  t.join();
  EXPECT_THAT(r, ErrorIs(base::ErrCanceled));
  // The cancelled search never got as far as sending its request.
  EXPECT_EQ(f.svc.srv.RequestCount(), 2u);
  // The cancelled query's slot stays taken: the next waits 2 s, not 1 s.
  base::Result<lookup::MBMatch> r4;
  std::thread t4([&] { r4 = f.mb->Search(Bg(), "X", "A4"); });
  ASSERT_TRUE(f.clock.BlockUntilTimers(1));
  // The time is now 1 s and the slot at 2 s is spent, so the next is at 3 s. One millisecond
  // before it nothing may have been sent.
  f.clock.Advance(1999ms);
  EXPECT_EQ(f.svc.srv.RequestCount(), 2u);
  f.clock.Advance(1ms);
  t4.join();
  EXPECT_THAT(r4, IsOk());
  EXPECT_EQ(f.svc.srv.RequestCount(), 3u);
}

TEST(MusicBrainzTest, RefusalsCoolDownAndNothingIsRetried) {
  // Here 503 counts as a refusal just like 429.
  for (int status : {503, 429}) {
    SCOPED_TRACE(status);
    MBFixture f;
    f.AnswerEveryQuery();
    f.svc.srv.Enqueue("GET", "/ws/2/recording", TestResponse::Status(status));
    auto r = f.mb->Search(Bg(), "X", "A / Bcd / Efg");  // three variants, none tried after
    EXPECT_THAT(r, ErrorHasText("artwork: rate limited: HTTP " + std::to_string(status)));
    EXPECT_EQ(f.svc.srv.RequestCount(), 1u);
    f.clock.Advance(59s);
    // A different title, so it is the provider that pauses and not a single remembered query.
    EXPECT_THAT(f.mb->Search(Bg(), "X", "T"), ErrorIs(ErrRateLimited));
    EXPECT_EQ(f.svc.srv.RequestCount(), 1u);
    f.clock.Advance(1s);
    EXPECT_THAT(f.mb->Search(Bg(), "X", "T"), IsOk());
  }
  // A server error is returned as it is, once.
  MBFixture f;
  f.svc.srv.Enqueue("GET", "/ws/2/recording", TestResponse::Status(500));
  // Status 500 reaches the caller unchanged, while the refusals above turn into ErrRateLimited.
  EXPECT_EQ(StatusOf(f.mb->Search(Bg(), "X", "T").error()), 500);
  EXPECT_EQ(f.svc.srv.RequestCount(), 1u);
}

TEST(MusicBrainzTest, ATimeOutIsNotRetried) {
  base::FakeClock fetchClock;
  MBFixture f(false, &fetchClock);
  // Only the first request stalls. A retry would reach the handler and succeed, so both the error
  // and the count of 1 would give it away.
  f.svc.srv.Enqueue(
      "GET", "/ws/2/recording",
      TestResponse::Data(200, "application/json", "").Chunked().Then(0ms, "{").Stall());
  f.AnswerEveryQuery();
  base::Result<lookup::MBMatch> r;
  std::thread t([&] { r = f.mb->Search(Bg(), "X", "T"); });
  ASSERT_THAT(f.svc.srv.WaitForRequests(1, 60s), IsOk());
  // As in the iTunes test, the timer must be running before the time jumps.
  ASSERT_TRUE(fetchClock.BlockUntilTimers(1));
  fetchClock.Advance(6s);
  t.join();
  EXPECT_THAT(r, ErrorIs(base::ErrDeadlineExceeded));
  EXPECT_EQ(f.svc.srv.RequestCount(), 1u);
  f.svc.srv.Release();
}

TEST(MusicBrainzTest, TitleVariantsThenADayLongMiss) {
  MBFixture f;
  f.svc.srv.Handle("GET", "/ws/2/recording", [](const ::sonavel::testing::Request& r) {
    // True only for the query with the second half alone. The whole title contains both words and
    // gets an empty answer, as does the first half.
    bool second =
        r.query.find("Second") != std::string::npos && r.query.find("First") == std::string::npos;
    return TestResponse::Data(200, "application/json",
                              testsvc::MusicBrainzAnswer(
                                  second ? std::vector<testsvc::Recording>{{"X", "Second", {kRel1}}}
                                         : std::vector<testsvc::Recording>{}));
  });
  auto m = f.mb->Search(Bg(), "X", "First / Second");
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->Title, "Second");
  EXPECT_EQ(f.svc.srv.RequestCount(), 3u);  // whole, "First", "Second"
  // The hit is remembered under the title as asked, so the variants are not tried again.
  ASSERT_THAT(f.mb->Search(Bg(), "X", "First / Second"), IsOk());
  EXPECT_EQ(f.svc.srv.RequestCount(), 3u);

  f.clock.Advance(3s);  // the pacing slots are used up
  EXPECT_THAT(f.mb->Search(Bg(), "X", "Nothing"), ErrorIs(ErrNoCover));
  // The second call is answered by the remembered miss; the pair costs one request.
  EXPECT_THAT(f.mb->Search(Bg(), "X", "Nothing"), ErrorIs(ErrNoCover));
  EXPECT_EQ(f.svc.srv.RequestCount(), 4u);
  // noCover turns a hit into a miss.
  f.mb->noCover("X", "First / Second");
  // Answered from memory, so the remembered miss adds no request to the count below.
  EXPECT_THAT(f.mb->Search(Bg(), "X", "First / Second"), ErrorIs(ErrNoCover));
  // After a full day the miss has expired and the service is asked once more, the fifth request.
  f.clock.Advance(24h);
  EXPECT_THAT(f.mb->Search(Bg(), "X", "Nothing"), ErrorIs(ErrNoCover));
  EXPECT_EQ(f.svc.srv.RequestCount(), 5u);
}

}  // namespace
}  // namespace sonavel::artwork
