/*
 * Drives real fetches against an in-process fake service over HTTPS and checks what comes back,
 * what was sent and which code each failure gets; the last test turns a hand-built feed into rows
 * with no network. The fixture starts the service first, because the fetcher's options take the CA
 * file from it. Tests queue faults or break a named feed on the service, fetch, then read the
 * service's request log. Tests that need another guard, parser, resolver, proxy or clock change a
 * copy of the same options and build their own fetcher.
 */
#include "podcasts/feed/feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contracts/podcasts/identity.h"
#include "streamio/destfilter/destfilter.h"
#include "testing/matchers.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/podcasts.h"

namespace sonavel::podcasts::feed {
namespace {

namespace fake = tools::fakeservice;
namespace pod = contracts::podcasts;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool AllowLoopback(const base::netaddr::Addr& a) {
  return !a.Unmap().IsLoopback() && streamio::destfilter::IsBlockedAddr(a);
}

// A successful result holding an empty optional means a direct connection. Leaving the option
// empty instead would let the proxy variables of the machine running the tests decide the route.
base::Result<std::optional<base::url::URL>> NoProxy(const base::url::URL&) {
  return std::optional<base::url::URL>();
}

// An error that is no feed Error gives its text in place of a code, so a failed comparison prints
// the real cause.
std::string CodeOf(const base::Error& e) {
  const Error* fe = base::As<Error>(e);
  return fe ? fe->Code : "<not a feed error: " + e.Text() + ">";
}

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fake::FakeService::Start({.clock = &serviceClock_});
    // The assertion leaves SetUp on failure, before the result is dereferenced.
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    fetcher_ = Fetcher::New(Opts());
  }

  // Needs svc_ to be set. Parse, Resolve and Clock stay unset, so the fixture's fetcher runs with
  // the real parser, the system's name resolution and the system clock.
  Options Opts() {
    Options o;
    o.UserAgent = "Sonavel/test";
    o.Guard = AllowLoopback;
    o.TLSConfig.caFile = svc_->CaFile().string();
    o.Proxy = NoProxy;
    return o;
  }

  base::Result<Result> Fetch(const std::string& url, std::string etag = "",
                             std::string lastModified = "") {
    return fetcher_->Fetch(
        base::Context::Background(),
        {.FeedURL = url, .ETag = std::move(etag), .LastModified = std::move(lastModified)});
  }

  // The service's own address in plain http (the fake answers only https:
  // fetching it works only when upgraded).
  std::string Plain(const std::string& url) { return "http://" + url.substr(8); }

  // Declared before svc_, which holds a pointer to it: members are destroyed in reverse order, so
  // the clock outlives the service. It sets the service's time and not the fetcher's deadlines.
  base::FakeClock serviceClock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)};
  std::unique_ptr<fake::FakeService> svc_;
  std::shared_ptr<Fetcher> fetcher_;
};

TEST_F(FeedTest, FullReadThenNotModified) {
  const std::string url = svc_->Podcasts().FeedURL("guid");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Result r, Fetch(url));
  ASSERT_TRUE(r.Feed.has_value());
  EXPECT_FALSE(r.NotModified);
  EXPECT_EQ(r.Feed->Show.ShowKey, svc_->Podcasts().ShowKey("guid"));
  EXPECT_EQ(r.Feed->Episodes.size(), 5u);
  EXPECT_EQ(r.FinalURL, url);
  EXPECT_EQ(r.MovedTo, "");
  EXPECT_FALSE(r.ETag.empty());
  EXPECT_FALSE(r.LastModified.empty());

  // Hands back the validators exactly as the first answer gave them, as the podcast service does
  // with the stored ones.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Result again, Fetch(url, r.ETag, r.LastModified));
  EXPECT_TRUE(again.NotModified);
  EXPECT_FALSE(again.Feed.has_value());
  EXPECT_EQ(again.ETag, r.ETag);

  auto sent = svc_->Requests("feeds");
  ASSERT_EQ(sent.size(), 2u);
  // An empty validator leaves its header out rather than sending it empty.
  EXPECT_FALSE(sent[0].request.Has("If-None-Match"));
  EXPECT_EQ(sent[1].request.Get("If-None-Match"), r.ETag);
  EXPECT_EQ(sent[1].request.Get("If-Modified-Since"), r.LastModified);
  EXPECT_EQ(sent[1].request.Get("User-Agent"), "Sonavel/test");
  EXPECT_EQ(sent[1].request.Get("Accept"),
            "application/rss+xml, application/xml;q=0.9, text/xml;q=0.8, */*;q=0.5");
}

TEST_F(FeedTest, ValidatorsGoOnlyWithTheFirstRequest) {
  const std::string url = svc_->Podcasts().FeedURL("guid");
  // The fault answers the first request; the redirected one gets the real feed, which gives the
  // two log entries checked below.
  ASSERT_THAT(svc_->Fail("feeds", fake::Fault::Redirect(302, url + "?hop=1")), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(Result r, Fetch(url, "\"old\"", "Sun, 01 Feb 2026 00:00:00 GMT"));
  EXPECT_TRUE(r.Feed.has_value());
  auto sent = svc_->Requests("feeds");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].request.Has("If-None-Match"));
  EXPECT_TRUE(sent[0].request.Has("If-Modified-Since"));
  EXPECT_FALSE(sent[1].request.Has("If-None-Match"));
  EXPECT_FALSE(sent[1].request.Has("If-Modified-Since"));
  EXPECT_EQ(r.MovedTo, "");  // a 302 moves nothing
}

TEST_F(FeedTest, PlainAddressesAreUpgraded) {
  const std::string url = svc_->Podcasts().FeedURL("address");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Result r, Fetch(Plain(url)));
  ASSERT_TRUE(r.Feed.has_value());
  // No redirect took place here: the upgrade to https alone is enough to report a new address to
  // store.
  EXPECT_EQ(r.MovedTo, url);
  // The parser saw the address as stored: the show key of the plain text,
  // which normalises to the same key.
  EXPECT_EQ(r.Feed->Show.ShowKey, svc_->Podcasts().ShowKey("address"));

  // The same broken answer is sorted by the scheme of the stored address: a 404 is http_only when
  // the fetch began from http, and not_found when it began from https.
  struct Case {
    fake::BrokenFeed how;
    std::string plainCode, httpsCode;
  } cases[] = {
      {fake::BrokenFeed::kNotFound, "http_only", "not_found"},
      {fake::BrokenFeed::kGone, "http_only", "gone"},
      {fake::BrokenFeed::kPlainRedirect, "http_only", "http_only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.httpsCode);
    svc_->Podcasts().Break("address", c.how);
    EXPECT_EQ(CodeOf(Fetch(Plain(url)).error()), c.plainCode);
    auto direct = Fetch(url);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(CodeOf(direct.error()), c.httpsCode);
  }
  // Relies on the last case of the loop, whose plain redirect is still in force; reordering the
  // cases would change what this fetch meets.
  auto redirect = Fetch(url);
  EXPECT_THAT(redirect,
              ::sonavel::testing::ErrorHasText(HasSubstr("redirect to a plain http address")));
}

TEST_F(FeedTest, RedirectChains) {
  const std::string url = svc_->Podcasts().FeedURL("guid");
  auto hop = [&](int n) { return url + "?hop=" + std::to_string(n); };
  struct Case {
    const char* name;
    std::vector<int> statuses;  // one redirect per entry, to ?hop=1, ?hop=2, …
    std::string code;           // "" for success
    bool moved;
  } cases[] = {
      {"301 then 308", {301, 308}, "", true},
      {"301 then 302", {301, 302}, "", false},
      {"307 alone", {307}, "", false},
      {"five redirects", {301, 301, 301, 301, 301}, "", true},
      {"six redirects", {301, 301, 301, 301, 301, 301}, "unavailable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request count checked below must belong to this case alone.
    svc_->ClearRequests();
    // The faults are used up in order, one per request. For {301, 308} the first request is sent
    // to ?hop=1, the second to ?hop=2, and the third gets the feed.
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      ASSERT_THAT(svc_->Fail("feeds", fake::Fault::Redirect(c.statuses[i], hop(int(i) + 1))),
                  IsOk());
    }
    auto r = Fetch(url);
    if (!c.code.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(CodeOf(r.error()), c.code);
      EXPECT_THAT(r.error().Text(), HasSubstr("too many redirects"));
      // The first request plus five followed redirects make six. The sixth answer is a redirect as
      // well, and its target is not requested.
      EXPECT_EQ(svc_->Requests("feeds").size(), 6u);
      // Keeps any redirect left in the queue from answering the next case's requests.
      svc_->ClearFaults();
      continue;
    }
    ASSERT_THAT(r, IsOk());
    const std::string last = hop(int(c.statuses.size()));
    EXPECT_EQ(r->FinalURL, last);
    // One temporary redirect in the chain cancels the move: after 301 then 302 the final address
    // is ?hop=2, yet MovedTo is empty and does not name ?hop=1, where the permanent part ended.
    EXPECT_EQ(r->MovedTo, c.moved ? last : "");
  }
  // The fake's own moved feed: 301 then 308 to its final address.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Result moved, Fetch(svc_->Url("/feeds/moved")));
  EXPECT_EQ(moved.MovedTo, svc_->Url("/feeds/moved-final"));
  EXPECT_EQ(moved.Feed->Show.ShowKey, svc_->Podcasts().ShowKey("moved"));
}

TEST_F(FeedTest, BrokenBodies) {
  const std::string url = svc_->Podcasts().FeedURL("address");
  struct Case {
    fake::BrokenFeed how;
    std::string code;
    std::string text;
  } cases[] = {
      {fake::BrokenFeed::kHtml, "not_a_feed", "podcasts: feed refused: not_a_feed"},
      {fake::BrokenFeed::kDoctype, "parse", "podcasts: feed refused: parse"},
      {fake::BrokenFeed::kOverLimitChunked, "too_large", "body above the limit"},
  };
  // The first two codes are not among the constants in the header, so code that handles stored
  // codes must expect more than those six.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    svc_->Podcasts().Break("address", c.how);
    auto r = Fetch(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), c.code);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.text));
  }
  // Exactly 16 MiB without a declared length is read and parsed.
  svc_->Podcasts().Break("address", fake::BrokenFeed::kLimitChunked);
  // The limit is inclusive: a body of 16,777,216 bytes passes, while the over-limit case above is
  // refused.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Result full, Fetch(url));
  EXPECT_EQ(full.Feed->Episodes.size(), 2u);
  // A declared length above the limit is refused before reading: the body is
  // held back, and the fetch still ends.
  svc_->Podcasts().Break("address", fake::BrokenFeed::kHuge);
  // With the body withheld, a fetcher that began reading before it compared the declared length
  // would wait and end with a timeout instead of too_large.
  ASSERT_THAT(svc_->Fail("feeds", fake::Fault::Stall(0)), IsOk());
  auto huge = Fetch(url);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(CodeOf(huge.error()), "too_large");
  EXPECT_THAT(huge.error().Text(), HasSubstr("declared length above the limit"));
  svc_->Release();
}

TEST_F(FeedTest, SurroundingSpacesAreTrimmedForTheRequestOnly) {
  const std::string url = svc_->Podcasts().FeedURL("address");
  std::string seen;
  Options o = Opts();
  o.Parse = [&](std::string_view body, std::string_view feedURL) {
    // Copies the text, since the view need not stay valid after the parser returns.
    seen = std::string(feedURL);
    return pod::ParseFeed(body, feedURL);
  };
  auto f = Fetcher::New(o);
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Result r, f->Fetch(base::Context::Background(), {.FeedURL = "  " + url + "\n"}));
  EXPECT_EQ(seen, "  " + url + "\n");
  EXPECT_EQ(r.FinalURL, url);
  // Trimming does not count as a move, unlike the upgrade from http, so the stored address keeps
  // its spaces.
  EXPECT_EQ(r.MovedTo, "");
}

TEST_F(FeedTest, BadAddresses) {
  // In turn: another scheme, no scheme, no text, and an https address without a host.
  for (const char* bad : {"ftp://example.com/feed", "feeds.example/rss", "", "https:///x"}) {
    SCOPED_TRACE(bad);
    auto r = Fetch(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(CodeOf(r.error()), "unavailable");
    EXPECT_THAT(r.error().Text(), HasSubstr("feed URL is not an http or https URL"));
  }
  // The log is read across the whole service, so it would also show a request sent to some other
  // path.
  EXPECT_TRUE(svc_->Requests().empty());
}

TEST_F(FeedTest, WithoutProxyVariablesTheFeedIsFetchedDirectly) {
  // The environment's proxies are no function at all when none is set; a
  // fetch then goes straight to the feed's host.
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* n : names) {
    // The value is copied into a string before the variable is removed, because the pointer from
    // getenv may not survive that.
    if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
    ::unsetenv(n);
  }
  Options o = Opts();
  o.Proxy = nullptr;
  auto f = Fetcher::New(o);
  auto r = f->Fetch(base::Context::Background(), {.FeedURL = svc_->Podcasts().FeedURL("guid")});
  // Restored before the assertion: a failed ASSERT leaves the test at once, and later tests in the
  // process would then run without the variables.
  for (const auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(r->Feed.has_value());
  EXPECT_FALSE(r->Feed->Episodes.empty());
}

TEST_F(FeedTest, TheDefaultGuardRefusesPrivateDestinations) {
  // Atomic because the resolver may be called from a thread other than the test's.
  std::atomic<int> lookups{0};
  Options o = Opts();
  o.Guard = nullptr;  // the default: stream input's blocked-address test
  o.Resolve = [&](const base::Context&,
                  std::string_view host) -> base::Result<std::vector<base::netaddr::Addr>> {
    ++lookups;
    if (host == "localhost") return std::vector{*base::netaddr::Addr::Parse("127.0.0.1")};
    return base::Error::New("no such host");
  };
  auto f = Fetcher::New(o);
  // Keeps the colon, so the result can be appended directly to a host name.
  const std::string port = svc_->Origin().substr(svc_->Origin().rfind(':'));

  // A private literal: refused before anything is resolved or dialled.
  auto literal = f->Fetch(base::Context::Background(), {.FeedURL = "https://192.168.1.10/feed"});
  ASSERT_FALSE(literal.has_value());
  EXPECT_EQ(CodeOf(literal.error()), "unavailable");
  // For a literal the refusal is the direct cause of the Error, so its id can be compared by
  // address.
  EXPECT_EQ(base::As<Error>(literal.error())->Err.Id(), &ErrDestinationBlocked);
  // Although the stored address is plain http, a blocked destination gives unavailable and not
  // http_only.
  auto loop = f->Fetch(base::Context::Background(), {.FeedURL = "http://[::1]" + port + "/x"});
  EXPECT_EQ(CodeOf(loop.error()), "unavailable");
  EXPECT_EQ(lookups.load(), 0);

  // A name that resolves to loopback: refused at the dial.
  auto name = f->Fetch(base::Context::Background(),
                       {.FeedURL = "https://localhost" + port + "/feeds/guid"});
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(CodeOf(name.error()), "unavailable");
  EXPECT_THAT(name.error(), ErrorIs(ErrDestinationBlocked));
  // One lookup shows that the name did get past the literal check and that the refusal was not
  // followed by another attempt.
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_TRUE(svc_->Requests().empty());
}

TEST_F(FeedTest, CancellationIsTheCallersOwnError) {
  ASSERT_THAT(svc_->Fail("feeds", fake::Fault::Stall(100)), IsOk());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<Result> got;
  std::thread t([&] { got = fetcher_->Fetch(ctx, {.FeedURL = svc_->Podcasts().FeedURL("guid")}); });
  // Waits until the service has the request, so that the cancellation hits a fetch in progress and
  // not one still to start.
  ASSERT_THAT(svc_->WaitForRequests("feeds", 1, 30s), IsOk());
  cancel();
  // Joining first makes reading `got` free of a race; releasing the stall before this could let
  // the fetch finish normally.
  t.join();
  svc_->Release();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Id(), &base::ErrCanceled);
  // With no Error in the chain there is no code, so a cancelled fetch gives the caller nothing to
  // store against the show.
  EXPECT_EQ(base::As<Error>(got.error()), nullptr);
}

TEST_F(FeedTest, TheWholeFetchHasADeadline) {
  // Declared before the fetcher, which keeps a pointer to it and must be destroyed first.
  base::FakeClock clock;
  Options o = Opts();
  o.Clock = &clock;
  // Far beyond the 30 s total, so the header timeout cannot be the one that fires.
  o.HeaderTimeout = 1h;
  o.TotalTimeout = 30s;
  auto f = Fetcher::New(o);
  ASSERT_THAT(svc_->Fail("feeds", fake::Fault::Stall(100)), IsOk());
  base::Result<Result> got;
  std::thread t([&] {
    got = f->Fetch(base::Context::Background(), {.FeedURL = svc_->Podcasts().FeedURL("guid")});
  });
  ASSERT_THAT(svc_->WaitForRequests("feeds", 1, 30s), IsOk());
  // Moved after the request has arrived, when the deadline is already running; moving the clock
  // earlier could push the deadline later as well. Exactly 30 s is enough to reach it.
  clock.Advance(30s);
  t.join();
  svc_->Release();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), "timeout");
}

TEST(EpisodesTest, KeysFromTheShowKeyFirstOfARepeatWins) {
  const std::string show = std::string(64, 'a');
  pod::Feed f;
  pod::FeedEpisode a;
  a.EpisodeKey = "the parser's own key is not used";
  a.GUID = "one";
  a.Title = "First";
  a.EnclosureURL = "https://m.example/1.mp3";
  a.Transcripts = {{"https://t.example/1.vtt", "text/vtt", "", ""},
                   {"https://t.example/1.srt", "application/srt", "en", "captions"}};
  a.ImageURL = "https://i.example/1.png";
  // Differs from the first episode in its title alone, so both give the same key.
  pod::FeedEpisode dup = a;
  dup.Title = "Repeat";
  pod::FeedEpisode byEnclosure;
  byEnclosure.Title = "No guid";
  byEnclosure.EnclosureURL = "https://m.example/2.mp3";
  byEnclosure.FeedOrder = 2;
  // With neither a GUID nor an enclosure address no key can be made, and the episode is dropped
  // without failing the others.
  pod::FeedEpisode nothing;
  nothing.Title = "No identity";
  f.Episodes = {a, dup, byEnclosure, nothing};

  // Passing an lvalue picks the overload that leaves `f` intact.
  auto rows = Episodes(f, show);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].EpisodeKey, *pod::EpisodeKey(show, "one", a.EnclosureURL));
  EXPECT_EQ(rows[0].Title, "First");
  EXPECT_EQ(rows[0].ShowKey, show);
  EXPECT_EQ(rows[0].ImageURL, "https://i.example/1.png");
  EXPECT_EQ(rows[0].ChaptersURL, "");
  // Empty fields are left out: the first transcript has no language or rel member, the second has
  // both.
  EXPECT_EQ(rows[0].TranscriptsJSON,
            R"([{"url":"https://t.example/1.vtt","type":"text/vtt"},)"
            R"({"url":"https://t.example/1.srt","type":"application/srt","language":"en",)"
            R"("rel":"captions"}])");
  EXPECT_EQ(rows[1].EpisodeKey, *pod::EpisodeKey(show, "", byEnclosure.EnclosureURL));
  // An episode without transcripts still gets a valid JSON array, not an empty string.
  EXPECT_EQ(rows[1].TranscriptsJSON, "[]");
  // The order comes from the parsed episode and is not renumbered: this row is at index 1 but
  // keeps 2.
  EXPECT_EQ(rows[1].FeedOrder, 2);
  EXPECT_FALSE(rows[1].RemovedFromFeed);
}

}  // namespace
}  // namespace sonavel::podcasts::feed
