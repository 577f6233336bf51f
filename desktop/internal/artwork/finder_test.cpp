// The cover finder over the loopback services: iTunes first, MusicBrainz
// and the Cover Art Archive second, images cached by address.
#include "artwork/finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "artwork/services_fixture.h"
#include "artwork/test_images.h"
#include "testing/matchers.h"

namespace sonavel::artwork {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using TestResponse = ::sonavel::testing::Response;
namespace img = testimages;

base::Context Bg() { return base::Context::Background(); }

// The two images differ in size, so a test can tell from Width which one was served: 60 for this
// one, 10 for the small one.
const std::string kJpeg = img::Jpeg(60, 60, img::Solid(framework::Color::Rgb(200, 40, 40)));
const std::string kSmallJpeg = img::Jpeg(10, 10, img::Solid(framework::Color::Rgb(40, 200, 40)));
// The first eight characters differ, so a path prefix such as "/caa/release/bbbbbbbb" counts the
// requests for one release alone.
constexpr const char* kR1 = "aaaaaaaa-1111-1111-1111-111111111111";
constexpr const char* kR2 = "bbbbbbbb-2222-2222-2222-222222222222";
constexpr const char* kR3 = "cccccccc-3333-3333-3333-333333333333";

// One loopback server plays the search, MusicBrainz, the cover archive and the image host, told
// apart by path. Handlers capture this object or its parts, so a Fixture has to stay where it was
// built.
struct Fixture {
  testsvc::Services svc;
  base::FakeClock clock;
  // Kept apart from `clock` so that a test can run an image fetch into its 3 s limit without
  // ageing the caches, or age the caches by hours without touching a fetch.
  base::FakeClock fetchClock;  // the image fetcher's time limit
  testsvc::PinnedText text;
  std::shared_ptr<ITunes> itunes;
  std::shared_ptr<MusicBrainz> mb;
  std::unique_ptr<Finder> finder;

  explicit Fixture(bool withMusicBrainz = true, std::shared_ptr<Proxy> proxy = nullptr) {
    itunes = std::make_shared<ITunes>(ITunesConfig{.Base = svc.Origin(),
                                                   .Fetcher = svc.Trusting(6s),
                                                   .Clock = &clock,
                                                   .HostOK = testsvc::Services::Host,
                                                   .Text = &text});
    // Otherwise `mb` stays null, which the finder takes as having no fallback.
    if (withMusicBrainz) {
      // Sleep returns at once, so a wait the provider asks for costs the tests no real time.
      mb = std::make_shared<MusicBrainz>(MusicBrainzConfig{
          .Base = svc.Origin(),
          .CAA = svc.Origin() + "/caa",
          .Fetcher = svc.Trusting(6s),
          .Clock = &clock,
          .Sleep = [](const base::Context&, base::Duration) { return base::Ok(); },
          .Text = &text});
    }
    finder = std::make_unique<Finder>(FinderConfig{.Proxy = std::move(proxy),
                                                   .ITunes = itunes,
                                                   .MusicBrainz = mb,
                                                   .Images = svc.Trusting(3s, &fetchClock),
                                                   .Now = &clock,
                                                   .Text = &text});
  }
  void ITunesFinds(std::vector<testsvc::Song> songs) {
    // `songs` is captured by copy because the handler runs long after this call has returned.
    svc.srv.Handle("GET", "/search", [this, songs](const auto&) {
      return TestResponse::Data(200, "text/javascript", svc.ITunesAnswer(songs));
    });
  }
  // A successful answer with no songs, not a failure: the iTunes provider remembers it as a miss
  // for 24 hours.
  void ITunesFindsNothing() { ITunesFinds({}); }
  // Answers with one recording, "Artist" and "Song", that lists the releases in the given order.
  // An empty list still gives a recording, but one with no release to try.
  void MusicBrainzFinds(std::vector<std::string> releases) {
    svc.srv.Handle("GET", "/ws/2/recording", [releases](const auto&) {
      return TestResponse::Data(200, "application/json",
                                testsvc::MusicBrainzAnswer({{"Artist", "Song", releases}}));
    });
  }
  void Image(const std::string& path, TestResponse r) {
    svc.srv.Handle("GET", path, [r](const auto&) { return r; });
  }
  // Counts are cumulative over the life of the fixture, so a later expectation includes the
  // requests of earlier searches.
  size_t Asked(std::string_view pathPrefix) {
    size_t n = 0;
    for (const auto& r : svc.srv.Requests()) n += r.path.starts_with(pathPrefix);
    return n;
  }
};

TEST(FinderTest, ITunesCoverWithTheFallbackAddressCachedUnderTheLargeOne) {
  Fixture f;
  f.ITunesFinds({{1001, "Artist", "Song"}});
  f.Image("/image/thumb/Music/1001/600x600bb.jpg", TestResponse::Status(404));
  f.Image("/image/thumb/Music/1001/100x100bb.jpg",
          TestResponse::Data(200, "image/jpeg", kSmallJpeg));
  auto c = f.finder->Find(Bg(), "Artist", "Song");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->Data.View(), kSmallJpeg);
  EXPECT_EQ(c->Type, ImageType::Jpeg);
  EXPECT_EQ(c->Width, 10);
  EXPECT_EQ(c->Source, "itunes");
  EXPECT_EQ(c->TrackID, 1001);
  EXPECT_EQ(c->StoreURL, "https://music.apple.com/us/album/x/1?i=1");
  EXPECT_EQ(c->Release, "");
  // One request for the 600x600 address, answered 404, and one for the 100x100 address that
  // replaced it.
  EXPECT_EQ(f.Asked("/image/"), 2u);

  // Another search naming the same image (through the remembered match)
  // makes no image request.
  auto again = f.finder->Find(Bg(), "artist", "song");
  // The names now differ in case, yet the search count below stays at 1: both spellings lead to
  // the same match key.
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->Hash, c->Hash);
  EXPECT_EQ(f.Asked("/image/"), 2u);
  EXPECT_EQ(f.Asked("/search"), 1u);

  // Both layers are emptied, so everything is asked again: searches go from 1 to 2 and image
  // requests from 2 to 4, as the large address is tried and refused once more before the small
  // one.
  f.finder->ClearCache();
  ASSERT_THAT(f.finder->Find(Bg(), "Artist", "Song"), IsOk());
  EXPECT_EQ(f.Asked("/image/"), 4u);
  EXPECT_EQ(f.Asked("/search"), 2u);
}

TEST(FinderTest, AnImageTimeOutIsNoMissingImage) {
  Fixture f;
  f.ITunesFinds({{7, "Artist", "Song"}});
  // Sends the start of a JPEG and then nothing more, so the request was accepted and only the
  // fetcher's time limit can end it.
  f.Image("/image/thumb/Music/7/600x600bb.jpg",
          TestResponse::Data(200, "image/jpeg", "").Chunked().Then(0ms, "\xff\xd8").Stall());
  f.MusicBrainzFinds({});
  base::Result<Cover> r;
  // Find blocks until the time limit passes, so it needs its own thread while this one moves the
  // clock.
  std::thread t([&] { r = f.finder->Find(Bg(), "Artist", "Song"); });
  // The timer has to exist before the clock moves: an advance made earlier would not count towards
  // the limit, and the fetch would go on waiting.
  ASSERT_TRUE(f.fetchClock.BlockUntilTimers(1));
  ASSERT_THAT(f.svc.srv.WaitForRequests(2, 60s), IsOk());  // search, image
  // Exactly the 3 s limit the fixture gave the image fetcher.
  f.fetchClock.Advance(3s);
  t.join();
  EXPECT_THAT(r, ErrorIs(base::ErrDeadlineExceeded));  // the iTunes failure stands
  // Only a missing image leads to the smaller address; after a time-out it is not tried.
  EXPECT_EQ(f.Asked("/image/thumb/Music/7/100x100bb.jpg"), 0u);
  EXPECT_EQ(f.Asked("/ws/2/recording"), 1u);  // MusicBrainz was asked
  f.svc.srv.Release();
}

TEST(FinderTest, ARateLimitSurvivesAnEmptyMusicBrainz) {
  Fixture f;
  // The provider turns the 429 into ErrRateLimited. MusicBrainz is still asked, and its finding
  // nothing must not replace that error with ErrNoCover, which would hide that a later try may
  // succeed.
  f.svc.srv.Enqueue("GET", "/search", TestResponse::Status(429));
  f.MusicBrainzFinds({});
  EXPECT_THAT(f.finder->Find(Bg(), "Artist", "Song"), ErrorIs(ErrRateLimited));
  EXPECT_EQ(f.Asked("/ws/2/recording"), 1u);
}

TEST(FinderTest, MusicBrainzReleasesAreTriedInOrder) {
  Fixture f;
  f.ITunesFindsNothing();
  f.MusicBrainzFinds({kR1, kR2, kR3});
  // The first release has no front image and the second has one. The third gets no handler, and
  // the count of 2 at the end shows that the search stopped before it.
  f.Image(std::string("/caa/release/") + kR1 + "/front-500", TestResponse::Status(404));
  f.Image(std::string("/caa/release/") + kR2 + "/front-500",
          TestResponse::Data(200, "image/jpeg", kJpeg));
  auto c = f.finder->Find(Bg(), "Artist", "Song");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->Source, "coverartarchive");
  EXPECT_EQ(c->Release, kR2);
  EXPECT_EQ(c->Artist, "Artist");
  EXPECT_EQ(c->StoreURL, "");
  EXPECT_EQ(c->TrackID, 0);
  EXPECT_EQ(f.Asked("/caa/"), 2u);
}

TEST(FinderTest, ReleasesWithoutImagesAreRememberedAsAMiss) {
  Fixture f;
  f.ITunesFindsNothing();
  f.MusicBrainzFinds({kR1, kR2});
  f.Image(std::string("/caa/release/") + kR1 + "/front-500", TestResponse::Status(404));
  // Status 200 alone is not enough: the text carries no known image signature, so this release
  // counts as having no image, like the 404 before it.
  f.Image(std::string("/caa/release/") + kR2 + "/front-500",
          TestResponse::Text(200, "not an image"));
  EXPECT_THAT(f.finder->Find(Bg(), "Artist", "Song"), ErrorIs(ErrNoCover));
  // One hour short of the 24-hour life of a miss, so the second search must be answered from
  // memory.
  f.clock.Advance(23h);
  EXPECT_THAT(f.finder->Find(Bg(), "Artist", "Song"), ErrorIs(ErrNoCover));
  EXPECT_EQ(f.Asked("/ws/2/recording"), 1u);
  // A server error on an image is no missing image: it ends the search.
  f.clock.Advance(1h);
  // The clock now stands at 24 hours, the miss has expired and the releases are tried afresh, this
  // time with a 502 for the first.
  f.Image(std::string("/caa/release/") + kR1 + "/front-500", TestResponse::Status(502));
  EXPECT_EQ(StatusOf(f.finder->Find(Bg(), "Artist", "Song").error()), 502);
  // That single request dates from the first search; the 502 kept the second release from being
  // asked again.
  EXPECT_EQ(f.Asked("/caa/release/bbbbbbbb"), 1u);
}

TEST(FinderTest, WithoutMusicBrainzTheITunesFailureStands) {
  Fixture f(/*withMusicBrainz=*/false);
  // The queued 500 serves one request. It is not remembered as a miss, so the second Find below
  // really asks again and meets the empty answer.
  f.svc.srv.Enqueue("GET", "/search", TestResponse::Status(500));
  EXPECT_EQ(StatusOf(f.finder->Find(Bg(), "Artist", "Song").error()), 500);
  f.ITunesFindsNothing();
  EXPECT_THAT(f.finder->Find(Bg(), "Artist", "Song"), ErrorIs(ErrNoCover));
}

TEST(FinderTest, TheSameTrackMeansBothSimilaritiesReach085) {
  Fixture f;
  // The pinned scores sit on both sides of the limit: 0.85 is just accepted, 0.84 just refused.
  f.text.table = {{{"Artist", "Artiste"}, 0.85}, {{"Song", "Song?"}, 0.84}};
  f.ITunesFinds({{3, "Artiste", "Song"}});
  f.Image("/image/thumb/Music/3/600x600bb.jpg", TestResponse::Data(200, "image/jpeg", kJpeg));
  auto c = f.finder->Find(Bg(), "Artist", "Song");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->Artist, "Artiste");
  // "Song?" scores 0.84 for the title: the search itself refuses it.
  Fixture g;
  // A second fixture has empty caches, so the match found above for the same names cannot answer
  // this search.
  g.text.table = f.text.table;
  g.ITunesFinds({{4, "Artist", "Song?"}});
  g.MusicBrainzFinds({});
  EXPECT_THAT(g.finder->Find(Bg(), "Artist", "Song"), ErrorIs(ErrNoCover));
}

TEST(FinderTest, TheMatchProxyNamesTheTrackOrNormalisesTheNames) {
  testsvc::Services proxySvc;
  auto proxy = std::make_shared<Proxy>(ProxyConfig{.Base = proxySvc.Origin(),
                                                   .Fetcher = proxySvc.Trusting(3s),
                                                   .HostOK = testsvc::Services::Host});
  // The proxy runs on a server of its own, so its requests do not show up in `f.Asked`.
  Fixture f(true, proxy);
  // The proxy names track 9; the lookup confirms it.
  proxySvc.srv.Enqueue(
      "GET", "/v1/artwork/match",
      TestResponse::Data(200, "application/json",
                         R"({"schemaVersion":1,"normalized":{"artist":"Artist","title":"Song"},)"
                         R"("match":{"itunesTrackID":9,"artworkURL":")" +
                             f.svc.CoverOf(9) + R"(","confidence":0.97}})"));
  f.svc.srv.Handle("GET", "/lookup", [&](const auto&) {
    return TestResponse::Data(200, "text/javascript", f.svc.ITunesAnswer({{9, "Artist", "Song"}}));
  });
  f.Image("/image/thumb/Music/9/600x600bb.jpg", TestResponse::Data(200, "image/jpeg", kJpeg));
  auto c = f.finder->Find(Bg(), "Artist", "Song");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->TrackID, 9);
  // The identifier from the proxy led straight to the lookup, so no search was needed.
  EXPECT_EQ(f.Asked("/search"), 0u);
  EXPECT_EQ(proxySvc.srv.Requests().at(0).target, "/v1/artwork/match?artist=Artist&title=Song");

  // No match, but normalised names: the search uses them and the result is
  // still judged against the names asked for.
  proxySvc.srv.Enqueue(
      "GET", "/v1/artwork/match",
      TestResponse::Data(200, "application/json",
                         R"({"schemaVersion":1,"normalized":{"artist":"The Artist",)"
                         R"("title":"Song"},"match":null})"));
  // The result is compared with "Artist (live)", the name asked for. The pinned 0.9 clears the
  // 0.85 limit for the differing artist.
  f.text.table = {{{"Artist (live)", "The Artist"}, 0.9}};
  f.ITunesFinds({{10, "The Artist", "Song"}});
  f.Image("/image/thumb/Music/10/600x600bb.jpg", TestResponse::Data(200, "image/jpeg", kJpeg));
  auto n = f.finder->Find(Bg(), "Artist (live)", "Song");
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(n->TrackID, 10);
  EXPECT_THAT(f.svc.srv.Requests().back().target, ::testing::HasSubstr("/image/thumb/Music/10/"));
  bool searchedNormalised = false;
  // The last request was for the image, so the search has to be looked for among all of them. In
  // the query, "+" stands for the space between artist and title.
  for (const auto& r : f.svc.srv.Requests())
    searchedNormalised |= r.target.find("term=The+Artist+Song") != std::string::npos;
  EXPECT_TRUE(searchedNormalised);
}

TEST(FinderTest, LocalCovers) {
  Fixture f;
  f.ITunesFinds({{5, "Artist", "Song"}});
  f.Image("/image/thumb/Music/5/600x600bb.jpg", TestResponse::Data(200, "image/jpeg", kJpeg));
  // `want` points at the expected error identifier; a null pointer means that a cover is expected.
  struct Case {
    const char* name;
    LocalQuery q;
    const base::ErrorId* want;  // null: a cover
  } cases[] = {
      {"searched", {true, false, " Artist ", "Song"}, nullptr},
      {"embedded picture: no search", {true, true, "Artist", "Song"}, &ErrNoCover},
      {"search allowed, no title", {true, false, "Artist", " "}, &ErrNoCover},
      {"search off, no picture", {false, false, "Artist", "Song"}, &ErrCoverSearchOff},
      {"search off, embedded picture", {false, true, "Artist", "Song"}, &ErrNoCover},
  };
  // All cases share one finder, so the search count after the loop covers them together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.finder->LocalCover(Bg(), c.q);
    if (c.want) {
      EXPECT_THAT(r, ErrorIs(*c.want));
    } else {
      EXPECT_THAT(r, IsOk());
    }
  }
  // Only the first case reaches the search, with the spaces around its artist trimmed. The other
  // four are decided from the query alone.
  EXPECT_EQ(f.Asked("/search"), 1u);
  // "Other" was never searched, so no remembered match can answer. The cancelled context must come
  // back as ErrCanceled, not pass for a missing cover.
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  EXPECT_THAT(f.finder->LocalCover(ctx, {true, false, "Other", "Song"}),
              ErrorIs(base::ErrCanceled));
}

}  // namespace
}  // namespace sonavel::artwork
