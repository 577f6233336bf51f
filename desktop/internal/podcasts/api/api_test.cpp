/*
 * Checks the directory client at three levels: tables for the pure helpers, calls against a fake
 * directory with faults set per endpoint, and hand-written answers from a scripted TLS server for
 * what the fake does not produce. In both fixtures the client runs on a fake clock, so cache ages,
 * blocks and the admission window move by exact steps and nothing sleeps. Most client tests check
 * the result and then the requests the server recorded, because a refusal or a cache hit shows
 * itself by a request that is not there. Order within a test matters: one client carries its
 * caches, block and admission count from call to call.
 */
#include "podcasts/api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/timeutil/timeutil.h"
#include "base/url/url.h"
#include "podcasts/api/internal.h"
#include "testing/matchers.h"
#include "testing/test_server.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/podcasts.h"

namespace sonavel::podcasts::api {
namespace {

namespace fake = tools::fakeservice;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Never cancelled, so a cancellation seen under it comes from inside the client. The offline test
// derives its own cancellable context from it.
const base::Context kCtx = base::Context::Background();

// The Error inside a result, or a stand-in that fails every comparison.
template <class R>
Error ErrOf(const R& r) {
  // Real kinds run from 1 to 8, so a negative Kind matches none of them. In a failure message -1
  // tells of a call that succeeded unexpectedly, -2 of an error that is not an Error, such as a
  // fixed refusal or the context's.
  if (r.has_value()) return Error{.Kind = static_cast<api::Kind>(-1)};
  // The pointer leads into the result's own error. Returning a copy lets callers pass a temporary,
  // as in ErrOf(client_->Categories(kCtx)), and keep the Error after the result is gone.
  const Error* e = base::As<Error>(r.error());
  return e ? *e : Error{.Kind = static_cast<api::Kind>(-2), .Err = r.error()};
}

// A query that cannot be parsed becomes an empty set, so the caller's comparison fails on the
// missing parameter.
base::url::Values QueryOf(const fake::Exchange& x) {
  return base::url::ParseQuery(x.request.query).value_or(base::url::Values{});
}

// Service and client share one clock, so a Retry-After date or an hour computed by the service
// means the same to the client. clock_ is declared first and is therefore destroyed last, which
// keeps the rule that the clock outlives the client.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp makes GoogleTest skip the test body, so the tests may use svc_
    // and client_ without checking them.
    auto s = fake::FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    auto c = NewClient(svc_->Origin(), svc_->Transport(), "Sonavel/1 (+https://sonavel.example)",
                       &clock_);
    ASSERT_THAT(c, IsOk());
    client_ = std::move(*c);
  }

  // Half past an hour, on a whole second. The half hour makes the rounding in the updates test do
  // real work, and the whole second lets HTTP dates, which carry no fractions, give exact waits.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 90min};
  std::unique_ptr<fake::FakeService> svc_;
  std::shared_ptr<Client> client_;
};

TEST(NewClientTest, TheBaseMustBeAnHttpsOrigin) {
  // The faults in turn: plain http, no host, user information, no scheme, nothing at all, and a
  // foreign scheme.
  for (const char* bad : {"http://api.example", "https://", "https://me:pw@api.example",
                          "api.example", "", "ftp://api.example"}) {
    EXPECT_THAT(NewClient(bad, nullptr, ""), ErrorIs(ErrBaseURL)) << bad;
  }
  EXPECT_THAT(NewClient("https://api.example/base", nullptr, ""), IsOk());
}

TEST(FoldQueryTest, Table) {
  const std::string hundred(100, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  history \t of\n\nrome ", "history of rome"},
      {"h\u200Bi", "hi"},                                   // zero-width space dropped
      {"\u00ADab\uFEFF", "ab"},                             // soft hyphen and BOM
      {"CaSe", "CaSe"},                                     // case kept
      {hundred, std::string(80, 'a')},                      // the first 80
      {std::string(79, 'b') + " c", std::string(79, 'b')},  // no blank at the end
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},                   // code points, not bytes
  };
  for (const Case& c : cases) {
    EXPECT_THAT(FoldQuery(c.in), ::sonavel::testing::IsOkAndHolds(c.out)) << c.in;
  }
  // The minimum applies to the folded text: " a " is three code points as typed but one once
  // folded, and a lone joiner folds to nothing.
  for (const char* tooShort : {" a ", "", "\u200B\u200Ba", "\u200D"}) {
    EXPECT_THAT(FoldQuery(tooShort), ErrorIs(ErrQueryTooShort)) << tooShort;
  }
}

TEST(RetryAfterTest, Table) {
  const base::WallTime now = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1);
  auto date = [&](base::Duration d) {
    // The cast gives the sum a nanosecond period, whatever common type the addition of a time
    // point and a duration produced.
    return base::timeutil::FormatHTTPDate(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(now + d));
  };
  // The fallback passed below is 60 s, so a wanted 60 s means the header was not understood, as
  // for "-5". A number too large for 64 bits is still a number and is capped at 600 s. Since now
  // is midnight, the two older date forms can be read off directly: 00:02 is 120 s and 00:03 is
  // 180 s.
  struct Case {
    std::string header;
    base::Duration want;
  } cases[] = {
      {"", 60s},
      {" 120 ", 120s},
      {"0", 0s},
      {"3600", 600s},
      {"99999999999999999999999", 600s},
      {"-5", 60s},
      {"soon", 60s},
      {date(90s), 90s},
      {date(-1h), 0s},
      {date(2h), 600s},
      {"Sunday, 01-Mar-26 00:02:00 GMT", 120s},  // RFC 850
      {"Sun Mar  1 00:03:00 2026", 180s},        // asctime
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryAfter(c.header, now, 60s), c.want) << c.header;
  }
}

TEST(CacheLifetimeTest, Table) {
  // Each string is one header line, which may hold several directives parted by commas. no-store
  // and no-cache win on whichever side of max-age they stand. For a repeated max-age the 30 s fits
  // both the lowest and the last value, so the case does not settle which rule applies.
  struct Case {
    std::vector<std::string> values;
    base::Duration want;
  } cases[] = {
      {{}, 0s},
      {{"max-age=60"}, 60s},
      {{"public", "MAX-AGE=120"}, 120s},
      {{"max-age=60, no-cache"}, 0s},
      {{"no-store", "max-age=60"}, 0s},
      {{"max-age=0"}, 0s},
      {{"max-age=9999"}, 300s},
      {{"max-age=60,max-age=30"}, 30s},
      {{"max-age=abc"}, 0s},
  };
  for (const Case& c : cases) {
    // The cap is 300 s, which is what max-age=9999 comes down to.
    EXPECT_EQ(CacheLifetime(c.values, 5min), c.want) << ::testing::PrintToString(c.values);
  }
}

TEST_F(APITest, SearchAsksForWhatItShouldAndCachesByMaxAge) {
  svc_->Podcasts().SetMaxAge(0s);  // "no-store"
  // Folding drops the zero-width space and the outer blanks, so the text goes out as "Tone Talk",
  // seen below as q=Tone+Talk.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto shows, client_->Search(kCtx, "  Tone\u200B Talk ", {}));
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0].ShowKey, svc_->Podcasts().ShowKey("guid"));
  EXPECT_EQ(shows[0].Title, "Tone Talk");
  EXPECT_EQ(shows[0].ProviderID, 9000);
  ASSERT_THAT(client_->Search(kCtx, "Tone Talk", {.Limit = 99, .Clean = true, .Cat = 10}), IsOk());
  // Refused before sending: the record below holds two requests for three calls.
  EXPECT_THAT(client_->Search(kCtx, "Tone Talk", {.Cat = 10000}), ErrorIs(ErrInvalidFilter));

  auto sent = svc_->Requests("podcasts.search");
  ASSERT_EQ(sent.size(), 2u);
  // Parameters go out in alphabetical order, and cat is left out when it is 0. A Limit of 0 became
  // 20, and the 99 of the second search was lowered to 30 instead of being refused.
  EXPECT_EQ(sent[0].request.query, "clean=0&limit=20&q=Tone+Talk");
  EXPECT_EQ(sent[1].request.query, "cat=10&clean=1&limit=30&q=Tone+Talk");
  EXPECT_EQ(sent[0].request.Get("Accept"), "application/json");
  EXPECT_EQ(sent[0].request.Get("User-Agent"), "Sonavel/1 (+https://sonavel.example)");
  EXPECT_FALSE(sent[0].request.Has("Authorization"));

  // Not cached without max-age: the same search goes out again.
  ASSERT_THAT(client_->Search(kCtx, "tone talk", {}), IsOk());
  EXPECT_EQ(svc_->Requests("podcasts.search").size(), 3u);
  // With max-age 60 it is kept for 60 s (the key ignores letter case).
  svc_->Podcasts().SetMaxAge(60s);
  ASSERT_THAT(client_->Search(kCtx, "loopback", {}), IsOk());
  clock_.Advance(59s);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto hit, client_->Search(kCtx, "LOOPBACK", {}));
  EXPECT_EQ(hit.size(), 4u);
  EXPECT_EQ(svc_->Requests("podcasts.search").size(), 4u);
  // The entry is now exactly 60 s old and no longer served: a lifetime of 60 s covers ages below
  // 60 s.
  clock_.Advance(1s);
  ASSERT_THAT(client_->Search(kCtx, "loopback", {}), IsOk());
  EXPECT_EQ(svc_->Requests("podcasts.search").size(), 5u);
}

TEST_F(APITest, TheThirtyFirstRequestInAMinuteIsRefusedHere) {
  // Keeps the answer for "tone" beyond this test's 60 s, so its repeats below are cache hits.
  svc_->Podcasts().SetMaxAge(300s);
  ASSERT_THAT(client_->Search(kCtx, "tone", {}), IsOk());  // t = 0
  clock_.Advance(10s);
  // The texts differ so that none is answered from the cache, and "q0" just meets the two code
  // point minimum. With the search at t = 0 these make 30 requests, the whole allowance.
  for (int i = 0; i < 29; ++i) {
    ASSERT_THAT(client_->Search(kCtx, fmt::format("q{}", i), {}), IsOk()) << i;
  }
  // Cache hits cost nothing.
  for (int i = 0; i < 5; ++i) ASSERT_THAT(client_->Search(kCtx, "tone", {}), IsOk());
  clock_.Advance(5s);
  auto refused = client_->Search(kCtx, "one more", {});
  Error e = ErrOf(refused);
  EXPECT_EQ(e.Kind, KindRateLimited);
  EXPECT_TRUE(e.Local);
  EXPECT_EQ(e.Status, 0);
  EXPECT_EQ(e.RetryAfter, 45s);  // the first of the 30 is a minute old at t = 60
  // The refused search never reached the service.
  EXPECT_EQ(svc_->Requests("podcasts.search").size(), 30u);
  // At t = 60 the first request is exactly a minute old and no longer counts, which frees one
  // place. The other 29, sent at t = 10, still count.
  clock_.Advance(45s);
  EXPECT_THAT(client_->Search(kCtx, "one more", {}), IsOk());
}

TEST_F(APITest, RetryAfterBlocksEveryCall) {
  struct Case {
    std::function<fake::Fault()> fault;  // made when the case runs (a date is relative to then)
    api::Kind kind;
    base::Duration block;
  };
  // Covers a plain wait, one cut from 3600 s to 600 s, the waits used without a header (30 s for
  // 503, 60 s for 429) and a date. Every block must last longer than 20 s, because the loop looks
  // at it 20 s before its end.
  const Case cases[] = {
      {[] { return fake::Fault::Status(429).RetryAfter(120s); }, KindRateLimited, 120s},
      {[] { return fake::Fault::Status(429).RetryAfter(3600s); }, KindRateLimited, 600s},
      {[] { return fake::Fault::Status(503); }, KindUnavailable, 30s},
      {[] { return fake::Fault::Status(429); }, KindRateLimited, 60s},
      {[&] { return fake::Fault::Status(503).RetryAfterDate(clock_.Now() + 100s); },
       KindUnavailable, 100s},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // Made once and kept, so that its status can be compared after the call.
    const fake::Fault fault = c.fault();
    ASSERT_THAT(svc_->Fail("podcasts.categories", fault), IsOk());
    Error first = ErrOf(client_->Categories(kCtx));
    EXPECT_EQ(first.Kind, c.kind);
    EXPECT_EQ(first.Status, fault.status);
    EXPECT_FALSE(first.Local);
    EXPECT_EQ(first.RetryAfter, c.block);
    // Stops 20 s before the end: a 120 s block has run for 100 s, the 30 s one for 10 s.
    clock_.Advance(c.block - 20s);
    // Another endpoint than the one that failed. The block also remembers its cause, so the local
    // refusal bears the kind of the answer that set it.
    Error blocked = ErrOf(client_->Lookup(kCtx, svc_->Podcasts().ShowKey("guid")));
    EXPECT_EQ(blocked.Kind, c.kind);
    EXPECT_TRUE(blocked.Local);
    EXPECT_EQ(blocked.RetryAfter, 20s);
    clock_.Advance(20s);
    // The block is over at the very moment its time is up. The count rises with each case, so the
    // request differs from the earlier ones and no cached answer can stand in for it.
    EXPECT_THAT(client_->Trending(kCtx, "", 0, 0 + (++n)), IsOk());
    clock_.Advance(60s);  // the admission window empties between cases
  }
  // A date in the past blocks nothing.
  ASSERT_THAT(
      svc_->Fail("podcasts.categories", fake::Fault::Status(429).RetryAfterDate(clock_.Now() - 1h)),
      IsOk());
  EXPECT_EQ(ErrOf(client_->Categories(kCtx)).RetryAfter, 0s);
  // Sent without moving the clock, which shows that a wait of 0 leaves no block.
  EXPECT_THAT(client_->Categories(kCtx), IsOk());
  // One request for each of the five cases, then the one with the past date and the one that
  // succeeded. The calls refused during a block were lookups and are not counted here.
  EXPECT_EQ(svc_->Requests("podcasts.categories").size(), 7u);
}

TEST_F(APITest, ANewerSearchCancelsAnOlderOne) {
  ASSERT_THAT(svc_->Fail("podcasts.search", fake::Fault::Stall(0)), IsOk());
  base::Result<std::vector<Show>> older;
  std::thread t([&] { older = client_->Search(kCtx, "tone", {}); });
  // The older search must have reached the service before the newer one starts. Without this wait
  // the thread could register second, and the search on the main thread would be the one
  // cancelled.
  ASSERT_THAT(svc_->WaitForRequests("podcasts.search", 1, 30s), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto newer, client_->Search(kCtx, "morning", {}));
  // Joined before Release, so the older search has to end by its cancellation while its answer is
  // still held back. The join also makes it correct to read older on this thread.
  t.join();
  svc_->Release();
  EXPECT_EQ(newer.size(), 1u);
  ASSERT_FALSE(older.has_value());
  // Compared by identity: the caller gets the plain cancellation, not an Error of kind
  // KindOffline.
  EXPECT_EQ(older.error().Id(), &base::ErrCanceled);
}

TEST_F(APITest, StatusesAndRedirects) {
  struct Case {
    const char* endpoint;
    fake::Fault fault;
    api::Kind kind;
    int status;
  };
  // A status without a kind of its own, such as 500, is a bad answer, and so is a redirect, which
  // keeps its 302. Malformed and oversized answers report 200, because the status was fine and the
  // body was not. None of these sets a block, so the cases run on without moving the clock.
  const Case cases[] = {
      {"podcasts.trending", fake::Fault::Status(400), KindInvalid, 400},
      {"podcasts.trending", fake::Fault::Status(404), KindNotFound, 404},
      {"podcasts.trending", fake::Fault::Status(500), KindBadAnswer, 500},
      {"podcasts.trending", fake::Fault::Redirect(302), KindBadAnswer, 302},
      {"podcasts.trending", fake::Fault::Malformed(), KindBadAnswer, 200},
      {"podcasts.trending", fake::Fault::Oversize(), KindBadAnswer, 200},
      {"podcasts.browse", fake::Fault::Status(409), KindConflict, 409},
      {"podcasts.updates", fake::Fault::Status(410), KindGone, 410},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_THAT(svc_->Fail(c.endpoint, c.fault), IsOk());
    // Holds the error for the whole pass, since the pointer taken from it below must not outlive
    // it.
    base::Error err;
    if (std::string_view(c.endpoint) == "podcasts.trending") {
      err = client_->Trending(kCtx, "", 0, 0).error();
    } else if (std::string_view(c.endpoint) == "podcasts.browse") {
      err = client_->Browse(kCtx, {.Category = "news"}).error();
    } else {
      err = client_->Updates(kCtx, 0).error();
    }
    const Error* e = base::As<Error>(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->Kind, c.kind);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_FALSE(e->Local);
  }
  // Six cases, six requests: a failed call is not tried again.
  EXPECT_EQ(svc_->Requests("podcasts.trending").size(), 6u);
  // With no cause set, the text ends after the status, without a colon.
  EXPECT_EQ(Error({KindBadAnswer, 302}).Text(), "podcasts api: kind 6 status 302");
  EXPECT_THAT(client_->Trending(kCtx, "", 0, 0), IsOk());
}

TEST_F(APITest, AClosedPortIsOffline) {
  // The inner scope starts a server just to learn a port number. The server is gone when the scope
  // ends, so the connection attempt finds nobody listening.
  uint16_t port = 0;
  {
    ::sonavel::testing::TestServer gone({.tls = true});
    port = gone.Port();
  }
  auto c = NewClient("https://127.0.0.1:" + std::to_string(port), svc_->Transport(), "", &clock_);
  ASSERT_THAT(c, IsOk());
  Error e = ErrOf((*c)->Categories(kCtx));
  EXPECT_EQ(e.Kind, KindOffline);
  EXPECT_EQ(e.Status, 0);
  auto [ctx, cancel] = base::WithCancel(kCtx);
  cancel();
  // The same dead port, but the caller's cancellation takes precedence over the transport failure.
  EXPECT_THAT((*c)->Categories(ctx), ErrorIs(base::ErrCanceled));
}

TEST_F(APITest, LookupBrowseTrendingAndUpdatesAgainstTheDirectory) {
  const std::string key = svc_->Podcasts().ShowKey("address");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Show s, client_->Lookup(kCtx, key));
  EXPECT_EQ(s.Title, "Morning Brief");
  EXPECT_EQ(s.Language, "de");
  EXPECT_EQ(s.Categories, std::vector<std::string>{"News"});
  EXPECT_TRUE(s.NewestEpisodeAt.has_value());
  // A key is 64 characters in lower case, so this one is refused by the client. The 64 times "b"
  // below is well formed, goes out and comes back as a 404.
  EXPECT_THAT(client_->Lookup(kCtx, std::string(64, 'A')), ErrorIs(ErrInvalidShowKey));
  EXPECT_EQ(ErrOf(client_->Lookup(kCtx, std::string(64, 'b'))).Kind, KindNotFound);

  // Browse refuses a limit out of range, where Search would have lowered it. The cursor further
  // down is one byte over its maximum.
  EXPECT_THAT(client_->Browse(kCtx, {.Category = "news", .Limit = 51}), ErrorIs(ErrInvalidFilter));
  EXPECT_THAT(client_->Browse(kCtx, {.Category = "News"}), ErrorIs(ErrInvalidFilter));
  EXPECT_THAT(client_->Browse(kCtx, {.Category = "news", .Cursor = std::string(2049, 'c')}),
              ErrorIs(ErrInvalidFilter));
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      BrowsePage page, client_->Browse(kCtx, {.Category = "news", .Lang = "DE-at", .Limit = 1}));
  auto browse = svc_->Requests("podcasts.browse");
  ASSERT_FALSE(browse.empty());
  // Browse sends the bare language in lower case, so "DE-at" becomes "de". Trending, further down,
  // keeps the region and sends "en-gb".
  EXPECT_EQ(browse.back().request.query, "category=news&clean=0&lang=de&limit=1");
  EXPECT_EQ(page.Shows.size(), 1u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(BrowsePage whole, client_->Browse(kCtx, {.Category = "news"}));
  EXPECT_EQ(QueryOf(svc_->Requests("podcasts.browse").back()).Get("limit"), "30");
  (void)whole;

  EXPECT_THAT(client_->Trending(kCtx, "", 10000, 0), ErrorIs(ErrInvalidFilter));
  EXPECT_THAT(client_->Trending(kCtx, "", 0, 51), ErrorIs(ErrInvalidFilter));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto top, client_->Trending(kCtx, "EN-gb", 0, 2));
  EXPECT_EQ(svc_->Requests("podcasts.trending").back().request.query, "lang=en-gb&max=2");
  ASSERT_EQ(top.size(), 2u);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto latn, client_->Trending(kCtx, "sr-Latn", 0, 0));
  // A tag with a script part is not sent at all, so lang is missing here. The count of 0 became
  // 20, and category 0 is left out.
  EXPECT_EQ(svc_->Requests("podcasts.trending").back().request.query, "max=20");
  (void)latn;

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto cats, client_->Categories(kCtx));
  EXPECT_EQ(cats.size(), 10u);
  EXPECT_EQ(cats[0], (Category{1, "Arts"}));

  // The update signal: a change this hour is named in the next hour's answer.
  EXPECT_THAT(client_->Updates(kCtx, 3601), ErrorIs(ErrInvalidSince));
  // A multiple of 3600, but negative. The 3601 above fails the other half of the rule.
  EXPECT_THAT(client_->Updates(kCtx, -3600), ErrorIs(ErrInvalidSince));
  // Integer division drops the minutes, working from left to right: half past one becomes one
  // o'clock.
  const int64_t hour =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() /
      3600 * 3600;
  svc_->Podcasts().AddEpisode("address");
  // The signal covers finished hours, so the hour of the change has to pass first. At half past
  // two the answer ends at two o'clock, which is hour + 3600, and the change made at half past one
  // is listed under one o'clock.
  clock_.Advance(1h);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto u, client_->Updates(kCtx, hour - 3600));
  EXPECT_EQ(u.From, hour - 3600);
  EXPECT_EQ(u.To, hour + 3600);
  ASSERT_EQ(u.Entries.size(), 1u);
  EXPECT_EQ(u.Entries[0].Hour, hour);
  EXPECT_EQ(u.Entries[0].Prefix.size(), 11u);
  EXPECT_EQ(ErrOf(client_->Updates(kCtx, 0)).Kind, KindGone);  // older than the service keeps
}

// Answers the fake never gives, from a scripted server.
class OddAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::http::TransportOptions o;
    // The client must trust the certificate authority of the test server, or the TLS handshake
    // would fail before any answer is read.
    o.tls.caFile = srv_.CaFile().string();
    o.proxy = nullptr;
    // The base ends in a slash although the endpoint paths begin with one. The path checked in the
    // first test shows that they are joined with a single slash.
    auto c = NewClient(srv_.Origin() + "/api/", base::http::Transport::New(o), "", &clock_);
    ASSERT_THAT(c, IsOk());
    client_ = std::move(*c);
  }
  void Answer(const std::string& path, std::string body, std::string cacheControl = "") {
    auto r = ::sonavel::testing::Response::Data(200, "application/json", std::move(body));
    // Without the header an answer is not cached, so the next call reaches the server and takes
    // the next queued answer.
    if (!cacheControl.empty()) r.Header("Cache-Control", cacheControl);
    srv_.Enqueue("GET", "/api" + path, r);
  }

  base::FakeClock clock_;
  ::sonavel::testing::TestServer srv_{{.tls = true}};
  std::shared_ptr<Client> client_;
};

TEST_F(OddAnswersTest, RecordsAreCleanedOrDropped) {
  const std::string key = std::string(64, 'c');
  // Six entries, of which two survive. A bad key, feed or title, or a null entry, drops the
  // record; a bad artwork address, count or date just empties that field. The two kept shows have
  // the same key, so a search does not merge duplicates.
  Answer("/v1/podcasts/search",
         R"({"SCHEMAVERSION":1,"shows":[
           {"showKey":")" +
             key + R"(","title":"First","title":"  Kept  ","feedUrl":"https://f.example/a",
            "episodeCount":-3,"providerId":-1,"artworkUrl":"ftp://art.example/a.png",
            "categories":["  a ","",")" +
             std::string(70, 'x') + R"(","b","c","d","e","f","g","h","i","j"],
            "newestEpisodeAt":"yesterday","extra":{"nested":[1,2]}},
           {"SHOWKEY":")" +
             key + R"(","Title":"art with a blank","FeedURL":"https://f.example/b",
            "artworkUrl":"https://art.example/a b.png"},
           {"showKey":")" +
             key + R"(","title":"ftp feed","feedUrl":"ftp://f.example/c"},
           {"showKey":")" +
             key + R"(","title":"   ","feedUrl":"https://f.example/d"},
           {"showKey":")" +
             std::string(64, 'C') + R"(","title":"upper key","feedUrl":"https://f.example/e"},
           null]})");
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto shows, client_->Search(kCtx, "anything", {}));
  ASSERT_EQ(shows.size(), 2u);
  EXPECT_EQ(shows[0].Title, "Kept");  // a repeated member: the last wins
  EXPECT_EQ(shows[0].EpisodeCount, 0);
  EXPECT_EQ(shows[0].ProviderID, 0);
  EXPECT_EQ(shows[0].ArtworkURL, "");
  EXPECT_FALSE(shows[0].NewestEpisodeAt.has_value());
  // Of the twelve names the empty one is dropped, which leaves eleven, and the list is cut to ten,
  // so "j" is lost. The name of 70 letters is shortened to 60.
  ASSERT_EQ(shows[0].Categories.size(), 10u);
  EXPECT_EQ(shows[0].Categories[0], "a");
  EXPECT_EQ(shows[0].Categories[1], std::string(60, 'x'));
  EXPECT_EQ(shows[1].Title, "art with a blank");  // names match in any letter case
  EXPECT_EQ(shows[1].FeedURL, "https://f.example/b");
  EXPECT_EQ(shows[1].ArtworkURL, "");
  EXPECT_EQ(srv_.Requests().front().path, "/api/v1/podcasts/search");

  // A member of the wrong type fails the whole answer.
  Answer("/v1/podcasts/search", R"({"schemaVersion":1,"shows":[{"title":5}]})");
  // A bad value such as an episode count of -3 is repaired, but a number where text belongs
  // rejects the answer with every show in it.
  EXPECT_THAT(client_->Search(kCtx, "other", {}), ErrorHasText(HasSubstr("unsupported answer")));
  Answer("/v1/podcasts/search", R"({"schemaVersion":2,"shows":[]})");
  EXPECT_THAT(client_->Search(kCtx, "third", {}), ErrorHasText(HasSubstr("unsupported answer")));
}

TEST_F(OddAnswersTest, LookupBrowseAndCategoriesCheckTheirAnswers) {
  const std::string key = std::string(64, 'd');
  // Well formed in itself, but it names another key than the one asked for.
  Answer("/v1/podcasts/shows/" + key,
         R"({"schemaVersion":1,"show":{"showKey":")" + std::string(64, 'e') +
             R"(","title":"Another","feedUrl":"https://f.example/x"}})");
  EXPECT_THAT(client_->Lookup(kCtx, key), ErrorHasText(HasSubstr("invalid show")));
  // The answer repeats the category, and it must be the one requested.
  Answer("/v1/sources/podcasts/browse",
         R"({"schemaVersion":1,"category":"sports","shows":[],"nextCursor":""})");
  EXPECT_THAT(client_->Browse(kCtx, {.Category = "news"}),
              ErrorHasText(HasSubstr("unsupported answer")));
  // Names are trimmed. For a repeated id the first entry stays, so 3 remains "Comedy"; id 0 and
  // the blank name are dropped.
  Answer("/v1/podcasts/categories",
         R"({"schemaVersion":1,"categories":[{"id":3,"name":" Comedy "},{"id":3,"name":"Again"},
             {"id":0,"name":"Zero"},{"id":4,"name":"  "},{"id":5,"name":"News"}]})",
         "max-age=86400, public");
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto cats, client_->Categories(kCtx));
  EXPECT_THAT(cats, ElementsAre(Category{3, "Comedy"}, Category{5, "News"}));
  // Still within the 86400 s (24 h) of max-age, so the second call is answered from the cache. The
  // three requests counted below are the lookup, the browse and the first category call.
  clock_.Advance(23h);
  EXPECT_THAT(client_->Categories(kCtx), ::sonavel::testing::IsOkAndHolds(cats));
  EXPECT_EQ(srv_.RequestCount(), 3u);
}

TEST_F(OddAnswersTest, UpdatesAnswersAreChecked) {
  // Eleven characters, the length of a prefix, with upper and lower case, digits, "-" and "_" all
  // present.
  const std::string k = "AbC-_0123xy";
  // The range asked for starts at 7200, so from must equal that and to must be a later whole hour.
  // An entry's hour must be whole and lie before to: 7200 and 10800 pass, 14400 does not. In the
  // last case ENTRIES replaces entries, and the invalid "bad" in the replaced list must not fail
  // the answer.
  struct Case {
    std::string body;
    std::string error;  // "" for success
  } cases[] = {
      {R"({"schemaVersion":1,"from":7200,"to":14400,"entries":[{"k":")" + k + R"(","h":7200}]})",
       ""},
      {R"({"schemaVersion":1,"from":3600,"to":14400,"entries":[]})", "invalid range"},
      {R"({"schemaVersion":1,"from":7200,"to":3600,"entries":[]})", "invalid range"},
      {R"({"schemaVersion":1,"from":7200,"to":9000,"entries":[]})", "invalid range"},
      {R"({"schemaVersion":1,"from":7200,"to":14400,"entries":[{"k":")" + k + R"(","h":14400}]})",
       "invalid entry"},
      {R"({"schemaVersion":1,"from":7200,"to":14400,"entries":[{"k":"short","h":7200}]})",
       "invalid entry"},
      {R"({"schemaVersion":1,"from":7200,"to":14400,"entries":[{"k":")" + k + R"(","h":7201}]})",
       "invalid entry"},
      {R"({"schemaVersion":1,"from":7200,"to":14400,"entries":[null]})", "invalid entry"},
      {R"({"schemaVersion":1,"from":"7200","to":14400,"entries":[]})", "unsupported answer"},
      {R"({"schemaVersion":1,"from":7200,"to":14400,"entries":[{"k":5,"h":7200}]})",
       "unsupported answer"},
      {R"({"schemaVersion":1,"from":7200,"to":14400,"entries":{}})", "unsupported answer"},
      {R"([1,2])", "unsupported answer"},
      {R"({"schemaVersion":1,"from":7200,"to":14400,"entries":[]} x)", "unsupported answer"},
      // Letter case, unknown members and repeats are read as an ordinary decoder would.
      {R"({"SchemaVersion":1,"FROM":7200,"To":14400,"other":{"a":[{"b":null}]},
          "entries":[{"k":"bad"}],"ENTRIES":[{"K":")" +
           k + R"(","H":10800,"x":[1]}]})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Calls the reader directly, without a request; the second argument is the since value that
    // from is checked against.
    auto r = internal::ReadUpdates(c.body, 7200);
    if (c.error.empty()) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->To, 14400);
      ASSERT_EQ(r->Entries.size(), 1u);
      EXPECT_EQ(r->Entries[0].Prefix, k);
      continue;
    }
    const Error* e = base::As<Error>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Kind, KindBadAnswer);
    // Reported as 200 even here, where no answer arrived: the body is at fault, not the status.
    EXPECT_EQ(e->Status, 200);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
  }
  // Through the client: the long request and the since parameter.
  Answer("/v1/podcasts/updates", cases[0].body);
  EXPECT_THAT(client_->Updates(kCtx, 7200), IsOk());
  EXPECT_EQ(srv_.Requests().back().query, "since=7200");
}

}  // namespace
}  // namespace sonavel::podcasts::api
