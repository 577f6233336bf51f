/*
 * Checks the country lookup at two levels. The fixture tests run HTTPCountryClient against a local
 * TestServer with queued answers, covering headers, redirects, oversized bodies, a stopped server
 * and the time limit. The ParseCountryResponse tests need no server and feed hand-built answers
 * through tables, one for status 200 and one for refusals.
 */
#include "geo/country_client.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::geo {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::Response;
using ::sonavel::testing::TestServer;
using namespace std::chrono_literals;

constexpr char kPath[] = "/v1/geo/country";

class CountryClientTest : public ::testing::Test {
 protected:
  // Builds a new client for each call, so a test can vary the user agent while sharing the
  // transport and server. An answer must be queued with Answer first, unless the test wants the
  // request to fail.
  base::Result<std::string> Ask(std::string userAgent = "Sonavel/1 (+https://sonavel.invalid)") {
    HTTPCountryClient c(transport_, server_.Origin(), std::move(userAgent));
    return c.Country(base::Context::Background());
  }
  void Answer(Response r) { server_.Enqueue("GET", kPath, std::move(r)); }

  TestServer server_;
  std::shared_ptr<base::http::Transport> transport_ =
      base::http::Transport::New({.proxy = nullptr});
};

TEST_F(CountryClientTest, AnswerAndRequest) {
  Answer(Response::Data(200, "application/json", R"({"country":"DE","city":"Berlin"})"));
  EXPECT_THAT(Ask(), IsOkAndHolds(std::string("DE")));
  Answer(Response::Data(200, "application/json", R"({"country":null})"));
  EXPECT_THAT(Ask(""), IsOkAndHolds(std::string("")));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, kPath);
  EXPECT_EQ(reqs[0].Get("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Get("User-Agent"), "Sonavel/1 (+https://sonavel.invalid)");
  // Get alone might not tell a missing header from an empty one, so the second request's header
  // names are searched directly.
  bool hasAgent = false;
  for (const auto& h : reqs[1].headers) hasAgent |= (h.name == "User-Agent");
  EXPECT_FALSE(hasAgent);
}

TEST(ParseCountryResponseTest, Bodies) {
  struct Case {
    std::string body;
    const base::ErrorId* err;  // null: "DE"
  };
  // The padding pins the size limit from both sides: the bare object is 16 bytes, so 4081 spaces
  // make 4097, one too many. Whitespace after the object is accepted, but a second value after it
  // makes the whole body invalid.
  const Case cases[] = {
      {R"({"country":"DE"})", nullptr},
      {R"({"country":"DE"}   )" + std::string(4096 - 19, ' '), nullptr},  // exactly 4096 bytes
      {R"({"country":"DE"})" + std::string(4097 - 16, ' '), &ErrBodyTooLarge},
      {R"(["DE"])", &ErrNotObject},
      {R"({"country":"DE"} {})", &ErrNotObject},
      {R"({"country":"DE")", &ErrNotObject},
      {R"({})", &ErrCountryMissing},
      {R"({"country":"de"})", &ErrBadCountry},
      {R"({"country":"DEU"})", &ErrBadCountry},
      {R"({"country":5})", &ErrBadCountry},
  };
  for (const auto& c : cases) {
    auto r = ParseCountryResponse({.status = 200, .body = c.body});
    if (c.err) {
      EXPECT_THAT(r, ErrorIs(*c.err)) << c.body.substr(0, 30);
      // The text is checked as well as the identity, since callers may show it.
      EXPECT_THAT(r, ErrorHasText(std::string(c.err->Text())));
    } else {
      EXPECT_THAT(r, IsOkAndHolds(std::string("DE"))) << c.body.substr(0, 30);
    }
  }
}

TEST(ParseCountryResponseTest, ErrorBodies) {
  // Left without its closing brace so that each case can either close it or append
  // retryAfterSeconds first.
  const std::string good =
      R"({"code":"rate_limited","message":"slow down","retryable":true,"requestID":"req-1234567")";
  struct Case {
    int status;
    std::string retryAfter, body;
    std::string text;
    int64_t delay;
    bool retryable;
  };
  // The delay column shows which source wins. In the first case the body's 60 replaces the
  // header's 30; in the second the body has no delay, so 30 stays. Where the body breaks a rule,
  // such as a code starting with a capital, an empty message or a five-character requestID, the
  // code is missing from the text and the header alone decides, with 0 for an unusable one.
  const Case cases[] = {
      {429, "30", good + R"(,"retryAfterSeconds":60})", "geo: HTTP 429 rate_limited", 60, true},
      {429, "30", good + "}", "geo: HTTP 429 rate_limited", 30, true},
      // retryAfterSeconds needs retryable: the body is ignored as a whole.
      {429, "30",
       R"({"code":"rate_limited","message":"m","retryable":false,"requestID":"req-1234567","retryAfterSeconds":60})",
       "geo: HTTP 429", 30, false},
      {429, "86401", good + R"(,"retryAfterSeconds":86401})", "geo: HTTP 429", 0, false},
      {503, "soon", R"({"code":"Bad","message":"m","retryable":true,"requestID":"req-1234567"})",
       "geo: HTTP 503", 0, false},
      {503, "", R"({"code":"x1","message":"","retryable":true,"requestID":"req-1234567"})",
       "geo: HTTP 503", 0, false},
      {500, "", R"({"code":"x1","message":"m","retryable":true,"requestID":"short"})",
       "geo: HTTP 500", 0, false},
      {500, "", good + R"(,"retryAfterSeconds":1.5})", "geo: HTTP 500", 0, false},
      {302, "", "", "geo: HTTP 302", 0, false},
      {429, "000030", "", "geo: HTTP 429", 30, false},
      {429, "0", "", "geo: HTTP 429", 0, false},
      {429, "-5", "", "geo: HTTP 429", 0, false},
      {429, "99999999999999999999", "", "geo: HTTP 429", 0, false},
  };
  for (const auto& c : cases) {
    auto r = ParseCountryResponse({.status = c.status, .retryAfter = c.retryAfter, .body = c.body});
    ASSERT_FALSE(r.has_value());
    const auto* e = base::As<APIError>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(r.error().Text(), c.text) << c.body;
    EXPECT_EQ(e->RetryAfter, std::chrono::seconds(c.delay)) << c.body;
    EXPECT_EQ(e->Retryable, c.retryable) << c.body;
    // Compared as equivalences, so the 500 and 302 cases also prove that neither error matches by
    // accident.
    EXPECT_EQ(base::Is(r.error(), ErrRateLimited), c.status == 429);
    EXPECT_EQ(base::Is(r.error(), ErrServerFallbackUnavailable), c.status == 503);
  }
}

// The redirect target would answer with a valid country, so a client that followed it would return
// "DE" and raise the request count to 2.
TEST_F(CountryClientTest, RedirectIsNotFollowed) {
  Answer(Response::Redirect(302, server_.Url("/elsewhere")));
  server_.Handle("GET", "/elsewhere", [](const auto&) {
    return Response::Data(200, "application/json", R"({"country":"DE"})");
  });
  EXPECT_THAT(Ask(), ErrorHasText("geo: HTTP 302"));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// With a refusal, an overlong body does not turn into ErrBodyTooLarge: the body is skipped, and
// the status and the 7 seconds from the header survive.
TEST_F(CountryClientTest, OversizedErrorBodyIsIgnored) {
  Answer(
      Response::Data(429, "application/json", std::string(8000, ' ')).Header("Retry-After", "7"));
  auto r = Ask();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(base::As<APIError>(r.error())->RetryAfter, 7s);
}

TEST_F(CountryClientTest, TransportFailures) {
  server_.Stop();
  EXPECT_THAT(Ask(), ErrorIs(ErrRequestFailed));
}

TEST_F(CountryClientTest, LookupEndsAfterFiveSeconds) {
  Answer(Response::Raw("").Stall());  // not even a status line
  base::FakeClock clock;
  HTTPCountryClient c(transport_, server_.Origin(), "", clock);
  base::Result<std::string> got;
  std::thread t([&] { got = c.Country(base::Context::Background()); });
  // Waits until the lookup has registered its timer; advancing the fake clock earlier would start
  // the five seconds from the later time and leave the lookup hanging.
  EXPECT_TRUE(clock.BlockUntilTimers(1));
  EXPECT_EQ(clock.NextTimer(), clock.Monotonic() + 5s);
  clock.Advance(5s);
  // The join must come before got is read, because the other thread writes it.
  t.join();
  EXPECT_THAT(got, ErrorIs(ErrRequestFailed));
  server_.Release();
}

}  // namespace
}  // namespace sonavel::geo
