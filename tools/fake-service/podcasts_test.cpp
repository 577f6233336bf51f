/*
 * Starts an in-process service for each test and checks it from both sides: the model is changed
 * through svc_->Podcasts(), then the effect is read back over HTTP and, for feeds, through the
 * production parser. Expected keys, update prefixes and refusal codes come from the shared
 * contracts library, so the fake and the parser have to agree. Time moves only when a test
 * advances the fake clock, which makes dates, update hours and cursor expiry exact. Broken-feed
 * modes, media quirks and cache settings stay in force until changed, so the order of steps within
 * a test matters.
 */
#include "tools/fake-service/podcasts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/podcasts/feed.h"
#include "contracts/podcasts/identity.h"
#include "testing/matchers.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/test_client.h"

namespace sonavel::tools::fakeservice {
namespace {

namespace pod = contracts::podcasts;
using json = nlohmann::json;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// A fresh service per test, so an episode added or a feed broken in one test cannot reach the
// next.
class PodcastsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    http_ = std::make_unique<testutil::Client>(*svc_);
  }

  // Cuts by length without comparing, so the URL must begin with the service's origin. A URL
  // shorter than the origin makes substr throw.
  std::string Path(const std::string& url) { return url.substr(svc_->Origin().size()); }

  // GET following at most three redirects on the service's own origin.
  testutil::Answer Fetch(std::string url, base::http::Headers h = {}) {
    // Four rounds mean one request plus three redirects; the "moved" feed needs two. 304 lies in
    // the 3xx range but is the final answer to a validator, so it is returned and not followed.
    for (int hop = 0; hop < 4; ++hop) {
      testutil::Answer a = http_->Get(Path(url), "", h);
      if (a.status < 300 || a.status >= 400 || a.status == 304) return a;
      url = a.headers.Get("Location");
    }
    // Reached when the fourth answer is still a redirect. The empty answer makes the caller's
    // status check fail and a redirect loop end.
    return {};
  }

  // 01:30 UTC on 1 March 2026, deliberately inside an hour, which the update signal test relies
  // on. The order of these members matters too: destruction runs backwards, so the client goes
  // before the service it was built on, and the service before the clock it points to.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 90min};
  std::unique_ptr<FakeService> svc_;
  std::unique_ptr<testutil::Client> http_;
};

TEST_F(PodcastsTest, FeedsParseUnderTheKeysTheDirectoryNames) {
  std::vector<DirectoryShow> dir = svc_->Podcasts().Directory();
  // The five feeds other than "private".
  ASSERT_THAT(dir, SizeIs(5));
  for (const DirectoryShow& d : dir) {
    SCOPED_TRACE(d.feedID);
    testutil::Answer a = Fetch(d.feedURL);
    ASSERT_EQ(a.status, 200) << a.error;
    auto feed = pod::ParseFeed(a.body, d.feedURL);
    ASSERT_THAT(feed, IsOk());
    EXPECT_EQ(feed->Show.ShowKey, d.showKey);
    EXPECT_EQ(feed->Show.Title, d.title);
    // The parser keeps at most 2000 episodes while the directory reports the full count: for
    // "big", min(5000, 2000) = 2000.
    EXPECT_EQ(static_cast<int64_t>(feed->Episodes.size()), std::min<int64_t>(d.episodeCount, 2000));
    // The directory's own answer for the key.
    testutil::Answer one = http_->Get("/v1/podcasts/shows/" + d.showKey);
    ASSERT_EQ(one.status, 200);
    json show = json::parse(one.body)["show"];
    EXPECT_EQ(show["showKey"], d.showKey);
    EXPECT_EQ(show["feedUrl"], d.feedURL);
  }
  EXPECT_EQ(pod::ShowKeyForm(svc_->Podcasts().ShowKey("guid")), "guid");
  EXPECT_EQ(pod::ShowKeyForm(svc_->Podcasts().ShowKey("address")), "hash");
  // The moved feed keeps the key of the address the directory lists.
  EXPECT_EQ(svc_->Podcasts().ShowKey("moved"), pod::ShowKey("", svc_->Url("/feeds/moved")).value());
  // Parses the document straight from the model, without a request, against the address the
  // directory lists for it.
  auto newurl =
      pod::ParseFeed(svc_->Podcasts().FeedBody("newurl"), svc_->Podcasts().FeedURL("newurl"));
  ASSERT_THAT(newurl, IsOk());
  EXPECT_EQ(newurl->Show.NewFeedURL, svc_->Url("/feeds/address"));

  // The private feed: only with its token, and never listed.
  std::string priv = svc_->Podcasts().FeedURL("private");
  EXPECT_THAT(priv, HasSubstr("?token="));
  EXPECT_EQ(Fetch(priv).status, 200);
  // A missing token and a wrong one both give 404, the answer an unknown address would get.
  EXPECT_EQ(http_->Get("/feeds/private").status, 404);
  EXPECT_EQ(http_->Get("/feeds/private?token=nope").status, 404);

  // Episodes in every format, each file with its true length.
  auto feed = pod::ParseFeed(Fetch(svc_->Podcasts().FeedURL("guid")).body,
                             svc_->Podcasts().FeedURL("guid"));
  ASSERT_THAT(feed, IsOk());
  std::vector<std::string> types;
  for (const pod::FeedEpisode& e : feed->Episodes) {
    types.push_back(e.EnclosureType);
    testutil::Answer file = Fetch(e.EnclosureURL);
    ASSERT_EQ(file.status, 200);
    // An enclosure without a length becomes -1, which no body size can equal, so a missing length
    // fails here.
    EXPECT_EQ(static_cast<int64_t>(file.body.size()), e.EnclosureLength.value_or(-1));
    EXPECT_EQ(file.headers.Get("Content-Type"), e.EnclosureType);
  }
  // Feed order is newest first, so this runs from Ogg back to MP3. Vorbis and Opus share
  // audio/ogg, hence the pair.
  EXPECT_THAT(types,
              ElementsAre("audio/ogg", "audio/ogg", "audio/aac", "audio/x-m4a", "audio/mpeg"));
  EXPECT_EQ(Podcasts::Media("tone.mp3").substr(0, 3), "ID3");
  EXPECT_EQ(Podcasts::Media("tone.opus").substr(0, 4), "OggS");
}

TEST_F(PodcastsTest, ValidatorsAndTheUpdateSignalFollowChanges) {
  const std::string url = svc_->Podcasts().FeedURL("address");
  testutil::Answer first = Fetch(url);
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.headers.Get("ETag");
  const std::string modified = first.headers.Get("Last-Modified");
  // The feed's first modification time is the clock's time at service start.
  EXPECT_EQ(modified, "Sun, 01 Mar 2026 01:30:00 GMT");
  EXPECT_EQ(Fetch(url, {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(Fetch(url, {{"If-Modified-Since", modified}}).status, 304);
  // The date alone would give 304, as the line before shows. The tag that does not match takes
  // precedence, so the full feed is sent.
  EXPECT_EQ(Fetch(url, {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}).status,
            200);

  const int64_t since = 1772326800;  // 2026-03-01T01:00:00Z
  // The clock must move before the episode is added, or the new Last-Modified would equal the old
  // one.
  clock_.Advance(1h);                // 02:30
  std::string guid = svc_->Podcasts().AddEpisode("address", {.title = "Breaking"});
  testutil::Answer changed = Fetch(url, {{"If-None-Match", etag}});
  ASSERT_EQ(changed.status, 200);
  EXPECT_NE(changed.headers.Get("ETag"), etag);
  EXPECT_EQ(changed.headers.Get("Last-Modified"), "Sun, 01 Mar 2026 02:30:00 GMT");
  auto feed = pod::ParseFeed(changed.body, url);
  ASSERT_THAT(feed, IsOk());
  EXPECT_EQ(feed->Episodes[0].GUID, guid);
  EXPECT_EQ(feed->Episodes[0].Title, "Breaking");

  // The change shows from the next hour on, under the show's update prefix.
  json now = json::parse(http_->Get("/v1/podcasts/updates?since=" + std::to_string(since)).body);
  // At 02:30 the signal reaches only to 02:00, the start of the running hour. The change belongs
  // to the hour from 02:00 to 03:00, which is still open, so no entry shows yet.
  EXPECT_EQ(now["to"], since + 3600);
  EXPECT_THAT(now["entries"], SizeIs(0));
  // Now 03:30: "to" becomes 03:00 (since + 7200) and the closed hour appears with its start, 02:00
  // (since + 3600), as "h".
  clock_.Advance(1h);
  json later = json::parse(http_->Get("/v1/podcasts/updates?since=" + std::to_string(since)).body);
  EXPECT_EQ(later["from"], since);
  EXPECT_EQ(later["to"], since + 7200);
  ASSERT_THAT(later["entries"], SizeIs(1));
  EXPECT_EQ(later["entries"][0]["k"],
            pod::UpdatePrefix(svc_->Podcasts().ShowKey("address")).value());
  EXPECT_EQ(later["entries"][0]["h"], since + 3600);
  EXPECT_TRUE(svc_->Podcasts().RemoveEpisode("address", guid));
  // 3601 is not on a full hour. It is also far older than the retention, so 400 instead of 410
  // shows that the form is checked before the age.
  EXPECT_EQ(http_->Get("/v1/podcasts/updates?since=3601").status, 400);
  svc_->Podcasts().SetUpdatesRetention(2h);
  // since - 3600 is 00:00, three and a half hours before the clock's 03:30 and so outside the two
  // hours kept.
  EXPECT_EQ(http_->Get("/v1/podcasts/updates?since=" + std::to_string(since - 3600)).status, 410);
}

TEST_F(PodcastsTest, BrokenFeedsOnRequest) {
  const std::string url = svc_->Podcasts().FeedURL("address");
  struct Case {
    BrokenFeed how;
    int status;
    std::string code;  // the parser's refusal, for a 200
  };
  // An empty code means there is no feed to parse, so the parser step is skipped for the redirect
  // and the error statuses.
  const Case cases[] = {
      {BrokenFeed::kHtml, 200, "not_a_feed"}, {BrokenFeed::kHuge, 200, "too_large"},
      {BrokenFeed::kDoctype, 200, "parse"},   {BrokenFeed::kPlainRedirect, 302, ""},
      {BrokenFeed::kNotFound, 404, ""},       {BrokenFeed::kGone, 410, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    svc_->Podcasts().Break("address", c.how);
    testutil::Answer a = http_->Get(Path(url));
    EXPECT_EQ(a.status, c.status);
    if (c.how == BrokenFeed::kPlainRedirect) {
      EXPECT_EQ(a.headers.Get("Location"), "http://" + svc_->Origin().substr(8) + "/feeds/address");
    }
    if (!c.code.empty()) {
      auto feed = pod::ParseFeed(a.body, url);
      ASSERT_FALSE(feed.has_value());
      // The error is held by a general type; As gives null when it is not a FeedError, so the
      // check must precede the read of Code.
      const auto* fe = base::As<pod::FeedError>(feed.error());
      ASSERT_NE(fe, nullptr);
      EXPECT_EQ(fe->Code, c.code);
    }
  }
  // A break lasts until repaired. Parsing again shows that the breaks left the feed's own document
  // intact.
  svc_->Podcasts().Repair("address");
  EXPECT_THAT(pod::ParseFeed(Fetch(url).body, url), IsOk());
}

TEST_F(PodcastsTest, EnclosuresAnswerRangesAndStallAsScripted) {
  const std::string_view file = Podcasts::Media("tone.m4a");
  // Both ends of a byte range are inclusive, so 100-199 is 100 bytes.
  testutil::Answer part = http_->Get("/media/tone.m4a", "", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, file.substr(100, 100));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 100-199/" + std::to_string(file.size()));
  // A range without a start counts from the end: the last ten bytes.
  testutil::Answer tail = http_->Get("/media/tone.m4a", "", {{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.body, file.substr(file.size() - 10));
  // Offsets run from 0 to size - 1, so a start equal to the size is the first one that cannot be
  // met.
  testutil::Answer beyond =
      http_->Get("/media/tone.m4a", "", {{"Range", "bytes=" + std::to_string(file.size()) + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.Get("Content-Range"), "bytes */" + std::to_string(file.size()));

  // A stalled body: the head and 1000 bytes, then nothing until released.
  ASSERT_THAT(svc_->Fail("media", Fault::Stall(1000)), IsOk());
  // The raw transport hands over the body as a stream, which is needed to read the first part
  // while the rest is held back.
  auto transport = svc_->Transport();
  auto resp =
      transport->RoundTrip(base::Context::Background(), {.url = svc_->Url("/media/tone.m4a")});
  ASSERT_THAT(resp, IsOk());
  // The head announces the whole file although only 1000 bytes follow at first.
  EXPECT_EQ(resp->contentLength, static_cast<int64_t>(file.size()));
  std::string got;
  char buf[4096];
  // A read may return fewer bytes than the buffer holds, so the loop collects them. A read of 0 is
  // the end of the body and must stop the test, or the loop would never finish.
  while (got.size() < 1000) {
    auto n = resp->body.Read(buf);
    ASSERT_THAT(n, IsOk());
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  // Exactly 1000: anything more would mean the stall let extra bytes through.
  EXPECT_EQ(got.size(), 1000u);
  // Release counts the bodies it frees, so the stall must have been reached first; without this
  // wait the count could be 0.
  ASSERT_THAT(svc_->WaitForStalls(1, 30s), IsOk());
  EXPECT_EQ(svc_->Release(), 1u) << "the body was held";
  auto rest = resp->body.ReadAll();
  ASSERT_THAT(rest, IsOk());
  EXPECT_EQ(got + *rest, file);
  // The fault was for one request only.
  EXPECT_EQ(http_->Get("/media/tone.m4a").body, file);
}

TEST_F(PodcastsTest, PaddedFeedsSitAtTheBodyLimit) {
  const std::string url = svc_->Podcasts().FeedURL("address");
  // 16 << 20 is 16,777,216 bytes, and the second case is one byte more, so the pair sits on either
  // side of the limit.
  for (auto [how, size] : {std::pair{BrokenFeed::kLimitChunked, size_t{16} << 20},
                           std::pair{BrokenFeed::kOverLimitChunked, (size_t{16} << 20) + 1}}) {
    SCOPED_TRACE(size);
    svc_->Podcasts().Break("address", how);
    testutil::Answer a = http_->Get(Path(url));
    EXPECT_EQ(a.status, 200);
    // Without an announced length a reader learns the size only by counting what arrives.
    EXPECT_FALSE(a.headers.Has("Content-Length"));
    EXPECT_EQ(a.body.size(), size);
    auto feed = pod::ParseFeed(a.body, url);
    if (how == BrokenFeed::kLimitChunked) {
      ASSERT_THAT(feed, IsOk());
      // The padding adds no items: the feed still has its two episodes.
      EXPECT_EQ(feed->Episodes.size(), 2u);
    }
  }
}

TEST_F(PodcastsTest, MediaRangeQuirksAndBrokenFiles) {
  const std::string_view file = Podcasts::Media("tone.mp3");
  const std::string n = std::to_string(file.size());
  svc_->Podcasts().SetMediaRanges(MediaRanges::kIgnore);
  testutil::Answer whole = http_->Get("/media/tone.mp3", "", {{"Range", "bytes=100-"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, file);

  svc_->Podcasts().SetMediaRanges(MediaRanges::kShifted);
  testutil::Answer shifted = http_->Get("/media/tone.mp3", "", {{"Range", "bytes=100-"}});
  EXPECT_EQ(shifted.status, 206);
  // Both positions and the total are one too high, so the header agrees with itself and with the
  // body's length. For a 1000-byte file the true header is 100-999/1000 and this one
  // 101-1000/1001, both 900 bytes. Only the start gives it away, as the body still begins at 100.
  EXPECT_EQ(shifted.headers.Get("Content-Range"),
            fmt::format("bytes 101-{}/{}", file.size(), file.size() + 1));
  EXPECT_EQ(shifted.body, file.substr(100));

  svc_->Podcasts().SetMediaRanges(MediaRanges::kWrongLength);
  auto transport = svc_->Transport();
  // No Range header here: this mode alters plain requests as well.
  auto resp =
      transport->RoundTrip(base::Context::Background(), {.url = svc_->Url("/media/tone.mp3")});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->contentLength, static_cast<int64_t>(file.size()) + 1000);
  // Reading still succeeds, because the chunked framing ends the body and the announced length is
  // not enforced.
  EXPECT_THAT(resp->body.ReadAll(), ::sonavel::testing::IsOkAndHolds(std::string(file)));

  // The wrong length would otherwise carry over to the files fetched below.
  svc_->Podcasts().SetMediaRanges(MediaRanges::kHonour);
  testutil::Answer html = http_->Get("/media/page.html");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.headers.Get("Content-Type"), "audio/mpeg");
  EXPECT_THAT(html.body, ::testing::StartsWith("<!DOCTYPE html>"));
  EXPECT_GT(html.body.size(), 1024u);
  testutil::Answer damaged = http_->Get("/media/damaged.mp3");
  EXPECT_THAT(damaged.body, ::testing::StartsWith("ID3"));
  // An MPEG audio frame starts with the byte 0xFF, so without one no decoder can find a frame.
  EXPECT_EQ(damaged.body.find('\xFF'), std::string::npos);

  std::string guid = svc_->Podcasts().AddEpisode("address", {.format = "damaged"});
  auto eps = svc_->Podcasts().Episodes("address");
  ASSERT_FALSE(eps.empty());
  // With no media of its own, the episode points at the shared file of its format and takes that
  // file's true length.
  EXPECT_EQ(eps.front().enclosureURL, svc_->Url("/media/damaged.mp3"));
  EXPECT_EQ(eps.front().enclosureLength, static_cast<int64_t>(damaged.body.size()));
}

TEST_F(PodcastsTest, DirectoryAnswers) {
  json found = json::parse(http_->Get("/v1/podcasts/search?q=tone&limit=20&clean=0").body);
  ASSERT_THAT(found["shows"], SizeIs(1));
  EXPECT_EQ(found["shows"][0]["title"], "Tone Talk");
  EXPECT_EQ(found["schemaVersion"], 1);
  testutil::Answer search = http_->Get("/v1/podcasts/search?q=loopback&limit=2&clean=1");
  EXPECT_EQ(search.headers.Get("Cache-Control"), "max-age=300");
  EXPECT_THAT(json::parse(search.body)["shows"], SizeIs(2));
  // A one-letter query is refused as malformed, while the unknown but well-formed key below is a
  // plain 404.
  EXPECT_EQ(http_->Get("/v1/podcasts/search?q=x&limit=20&clean=0").status, 400);
  EXPECT_EQ(http_->Get("/v1/podcasts/shows/" + std::string(64, 'f')).status, 404);

  json cats = json::parse(http_->Get("/v1/podcasts/categories").body);
  EXPECT_THAT(cats["categories"], SizeIs(Podcasts::Categories().size()));

  json de = json::parse(http_->Get("/v1/podcasts/trending?max=20&lang=de-at").body);
  ASSERT_THAT(de["shows"], SizeIs(1));
  EXPECT_EQ(de["shows"][0]["title"], "Morning Brief");
  // Trending takes the category as a number, browsing below takes it as a name.
  json news = json::parse(http_->Get("/v1/podcasts/trending?max=20&cat=7").body);
  EXPECT_THAT(news["shows"], SizeIs(2));

  // Browsing a source category page by page; cursors expire.
  svc_->Podcasts().SetMaxAge(0s);
  // One show per page splits the two news shows over two pages. The first page must carry a
  // cursor, and the empty cursor on the second marks the end.
  testutil::Answer p1 = http_->Get("/v1/sources/podcasts/browse?category=news&limit=1&clean=0");
  ASSERT_EQ(p1.status, 200);
  json page1 = json::parse(p1.body);
  EXPECT_EQ(page1["category"], "news");
  ASSERT_THAT(page1["shows"], SizeIs(1));
  std::string cursor = page1["nextCursor"];
  ASSERT_FALSE(cursor.empty());
  json page2 = json::parse(
      http_->Get("/v1/sources/podcasts/browse?category=news&limit=1&clean=0&cursor=" + cursor)
          .body);
  ASSERT_THAT(page2["shows"], SizeIs(1));
  EXPECT_NE(page2["shows"][0]["showKey"], page1["shows"][0]["showKey"]);
  EXPECT_EQ(page2["nextCursor"], "");
  // Exactly the default lifetime of 600 s, so a cursor is already expired at that age, not only
  // past it. The same cursor worked just before.
  clock_.Advance(10min);
  EXPECT_EQ(http_->Get("/v1/sources/podcasts/browse?category=news&limit=1&clean=0&cursor=" + cursor)
                .status,
            409);
  // Category names are lower case here: "News" is malformed (400), "nosuch" is well formed but
  // unknown (404). Both leave out "clean", so its absence is not what the 400 refuses.
  EXPECT_EQ(http_->Get("/v1/sources/podcasts/browse?category=News&limit=1").status, 400);
  EXPECT_EQ(http_->Get("/v1/sources/podcasts/browse?category=nosuch&limit=1").status, 404);
  // The effect of the zero max age set before browsing; the search above still saw the default of
  // 300.
  EXPECT_EQ(http_->Get("/v1/podcasts/categories").headers.Get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace sonavel::tools::fakeservice
