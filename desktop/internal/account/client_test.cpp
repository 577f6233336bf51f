/*
 * Runs the account client against a local TLS test server and checks both what it sends and what
 * it makes of each answer. A typical test queues an answer for a method and path, calls the
 * client, then matches the result and looks at the requests the server recorded. Requests pile up
 * within a test, so indexes such as Requests()[1] depend on the order of the calls before them
 * unless ClearRequests has run. Failures are compared by Kind, with RetryAfter and NotSent read
 * from the Error behind it. The last two tests need no server: they cover the error texts and the
 * redacted printing of types that hold secrets.
 */
#include "account/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <type_traits>

#include "base/timeutil/timeutil.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/test_server.h"

namespace sonavel::account {
namespace {

namespace http = base::http;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::Response;
using ::sonavel::testing::TestServer;
using namespace std::chrono_literals;

// The length matters: 43 characters pass as an access, refresh or poll token, while the tests
// below show 42 refused, both as an argument and in an answer.
const std::string kTok = std::string(43, 'a');
// Link tokens are shorter, 22 characters. One of 21 is refused by RedeemLink, and this one is
// refused by LinkState, which wants the 43 character poll secret.
const std::string kLinkTok = std::string(22, 'L');
constexpr char kUA[] = "Sonavel/1 (+https://sonavel.invalid)";

// Matches a Result that failed with the given kind. KindOf yields an optional, so an error without
// a kind, such as a cancellation, compares unequal and does not match.
MATCHER_P(HasKind, k, "has the account kind " + std::string(String(k))) {
  const base::Error* e = arg.has_value() ? nullptr : &arg.error();
  // A success has no error to look at, so the match ends here instead of reading one.
  if (!e) {
    *result_listener << "is ok";
    return false;
  }
  *result_listener << "error: " << e->Text();
  return KindOf(*e) == k;
}

base::Context Bg() { return base::Context::Background(); }

// Builds a complete token answer. The extra text goes in just before the closing brace, so it must
// be empty or begin with a comma, as in ,"accountCode":"ABCD-EFGH".
std::string TokensJSON(std::string_view extra = "") {
  return R"({"accessToken":")" + kTok + R"(","accessExpiresIn":3600,"refreshToken":")" +
         std::string(43, 'r') +
         R"(","deviceID":"dev_1a","accountID":"acc_1b","authTime":"2026-03-01T10:00:00Z")" +
         std::string(extra) + "}";
}

Response JSON(int status, std::string body) {
  return Response::Data(status, "application/json", std::move(body));
}

// Gives each test its own server and a client pointed at it. Members are destroyed in reverse
// order, so the client and the transport are gone before the server is.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : srv_({.tls = true}) {}

  void SetUp() override { client_ = Make(srv_.Origin(), kUA); }

  // Builds a client that trusts the test server's certificate. Each call also replaces transport_,
  // so that field belongs to the latest client made, not necessarily to client_.
  std::unique_ptr<Client> Make(const std::string& origin, std::string ua) {
    http::TransportOptions o;
    o.tls.caPem = srv_.CaPem();
    o.proxy = {};
    transport_ = http::Transport::New(std::move(o));
    auto c = NewClient(origin, transport_, std::move(ua));
    // An EXPECT is used because gtest's ASSERT macros return without a value and do not compile in
    // a function that returns one. A failure is therefore recorded and the caller gets null.
    EXPECT_THAT(c, IsOk());
    return c ? std::move(*c) : nullptr;
  }

  TestServer srv_;
  std::shared_ptr<http::Transport> transport_;
  std::unique_ptr<Client> client_;
};

TEST(NewClientTest, RefusesWhatIsNoHttpsOrigin) {
  // Each base breaks one thing: a scheme other than https, a user name, an empty host (with and
  // without a path), no scheme at all, or a space in the host. The transport can be null because
  // nothing is sent.
  for (const char* base : {"http://api.example", "https://user@api.example", "https:///v1",
                           "https://", "ftp://api.example", "api.example", "https://a b"}) {
    EXPECT_THAT(NewClient(base, nullptr, ""),
                ErrorHasText("account: the API base must be an https origin"))
        << base;
  }
  EXPECT_THAT(NewClient("https://api.example", nullptr, ""), IsOk());
  EXPECT_THAT(NewClient(kServiceAPI, nullptr, ""), IsOk());
}

TEST_F(ClientTest, JoinsOperationPathsOntoTheBasePath) {
  // The dot segments are resolved first: /api/./x/../ becomes /api/, and the status operation then
  // lands on /api/v1/status. A base path that was dropped or left unresolved would miss the queued
  // answer.
  auto c = Make(srv_.Origin() + "/api/./x/../", kUA);
  srv_.Enqueue("GET", "/api/v1/status", JSON(200, R"({"features":{"account":true}})"));
  EXPECT_THAT(c->AccountOffered(Bg()), ::testing::Optional(true));
  ASSERT_EQ(srv_.RequestCount(), 1u);
  EXPECT_EQ(srv_.Requests()[0].target, "/api/v1/status");
}

TEST_F(ClientTest, RefusalsAndTheirWaits) {
  // Retry-After may also be an HTTP date. This one lies 20000 days after the clock's epoch and
  // serves to show that the date form gives no wait, so the body's value is used.
  const std::string httpDate =
      base::timeutil::FormatHTTPDate(base::timeutil::Time(std::chrono::hours(24 * 20000)));
  // A wait left at zero means the error must carry no RetryAfter.
  struct Case {
    std::string name;
    Response resp;
    Kind kind;
    base::Duration wait{0};
  };
  // 28 bytes before the padding, 65536 of padding and 2 after make 65566, which is over the 65536
  // byte limit. The link_quota code in it must go unseen, so the 409 falls back to KindConflict.
  std::string longQuota = R"({"code":"link_quota","pad":")" + std::string(65536, 'x') + R"("})";
  // The status picks the kind, and the body's code refines it only for 403 and 409, matched in
  // exact case. Waits are for 429 and 503: a header of whole seconds gives the wait, while a
  // header of 0 or a date yields to retryAfterSeconds in the body. A body value of "12" is a
  // string and does not count. A 401 drops its wait even with a header of 7. Redirects and an
  // unexpected 201 both end as KindServerError.
  std::vector<Case> cases = {
      {"400", JSON(400, R"({"code":"bad_request"})"), KindBadRequest},
      {"413", Response::Status(413), KindBadRequest},
      {"415", Response::Status(415), KindBadRequest},
      {"401", JSON(401, R"({"code":"unauthorized"})"), KindUnauthorized},
      {"401 carries no wait", Response::Status(401).Header("Retry-After", "7"), KindUnauthorized},
      {"403 reauth", JSON(403, R"({"code":"reauth_required"})"), KindReauthRequired},
      {"403 reauth upper case", JSON(403, R"({"code":"REAUTH_REQUIRED"})"), KindForbidden},
      {"403 other", JSON(403, R"({"code":"forbidden"})"), KindForbidden},
      {"403 no body", Response::Status(403), KindForbidden},
      {"404", JSON(404, R"({"code":"not_found"})"), KindNotFound},
      {"409 quota", JSON(409, R"({"code":"link_quota"})"), KindLinkQuota},
      {"409 other", JSON(409, R"({"code":"conflict"})"), KindConflict},
      {"409 over-long body is not read", JSON(409, longQuota), KindConflict},
      {"429 header 7", JSON(429, "{}").Header("Retry-After", "7"), KindRateLimited, 7s},
      {"429 body 12", JSON(429, R"({"retryAfterSeconds":12})"), KindRateLimited, 12s},
      {"429 date header, body 12",
       JSON(429, R"({"retryAfterSeconds":12})").Header("Retry-After", httpDate), KindRateLimited,
       12s},
      {"429 header 0, body 12", JSON(429, R"({"retryAfterSeconds":12})").Header("Retry-After", "0"),
       KindRateLimited, 12s},
      {"429 neither", Response::Status(429), KindRateLimited},
      {"429 body of another type", JSON(429, R"({"retryAfterSeconds":"12"})"), KindRateLimited},
      {"429 not JSON, header", Response::Text(429, "slow down").Header("Retry-After", " 7 "),
       KindRateLimited, 7s},
      {"503 header 7", Response::Status(503).Header("Retry-After", "7"), KindUnavailable, 7s},
      {"503 body 12", JSON(503, R"({"retryAfterSeconds":12})"), KindUnavailable, 12s},
      {"503 neither", Response::Status(503), KindUnavailable},
      {"500", Response::Status(500), KindServerError},
      {"502", Response::Status(502), KindServerError},
      {"504", Response::Status(504), KindServerError},
      {"302 not followed", Response::Redirect(302, "/v1/account/devices"), KindServerError},
      {"201 where 200 is due", JSON(201, R"({"devices":[]})"), KindServerError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty record makes the count of one below hold per case, which shows that a
    // refusal is not retried and the 302 is not followed.
    srv_.ClearRequests();
    srv_.Enqueue("GET", "/v1/account/devices", c.resp);
    auto r = client_->Devices(Bg(), kTok);
    ASSERT_THAT(r, HasKind(c.kind));
    // The pointer refers into the error held by r, so r has to stay alive while e is read.
    const Error* e = AsError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->RetryAfter, c.wait);
    EXPECT_FALSE(e->NotSent);
    // The text is made from the kind alone. Nothing the server wrote, neither its code nor its
    // body, shows up in it.
    EXPECT_EQ(r.error().Text(), "account: " + std::string(String(c.kind)));
    EXPECT_EQ(srv_.RequestCount(), 1u);
  }
}

TEST_F(ClientTest, AnswersUpTo64KiB) {
  std::string head = R"({"devices":[]})";
  // The list is 14 bytes, so 65522 spaces bring the body to exactly 65536. Trailing spaces are
  // valid JSON, so size is the one thing that differs from the second answer, which is a byte
  // longer and fails.
  srv_.Enqueue("GET", "/v1/account/devices",
               JSON(200, head + std::string(65536 - head.size(), ' ')));
  EXPECT_THAT(client_->Devices(Bg(), kTok), IsOk());
  srv_.Enqueue("GET", "/v1/account/devices",
               JSON(200, head + std::string(65537 - head.size(), ' ')));
  // An over-long success is a bad response, unlike an over-long refusal, which keeps the kind of
  // its status.
  EXPECT_THAT(client_->Devices(Bg(), kTok), HasKind(KindBadResponse));
}

TEST_F(ClientTest, RequestsCarryTheirHeadersAndBodies) {
  srv_.Enqueue("POST", "/v1/account/auth/verify",
               JSON(200, TokensJSON(R"(,"accountCode":"ABCD-EFGH")")));
  // 63 bytes, then a two-byte letter in bytes 64 and 65, then 5 more.
  std::string label = std::string(63, 'n') + "\xc3\xa9" + "tail5";
  ASSERT_EQ(label.size(), 70u);
  // The attributes go in as JSON text but are sent as a nested object, not as a quoted string, as
  // the expected body below shows.
  ASSERT_THAT(client_->Verify(Bg(), "a@b.example", "123456", label, R"({"os": "linux"})"), IsOk());
  ASSERT_EQ(srv_.RequestCount(), 1u);
  auto req = srv_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Get("Accept"), "application/json");
  EXPECT_EQ(req.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.Get("User-Agent"), kUA);
  // Signing in has no token yet. Reauthenticate posts to the same path but does carry one.
  EXPECT_FALSE(req.Has("Authorization"));
  auto body = nlohmann::json::parse(req.body);
  // The label arrives as the 63 letters alone. A cut at 64 bytes would fall inside the two-byte
  // letter, so the whole letter goes and the text stays valid UTF-8. Comparing parsed values keeps
  // member order and spacing out of the check.
  EXPECT_EQ(body, nlohmann::json::parse(R"({"email":"a@b.example","purpose":"signin","pin":"123456",
      "deviceLabel":")" + std::string(63, 'n') +
                                        R"(","attributes":{"os":"linux"}})"));

  // No label, no attributes: neither member.
  srv_.Enqueue("POST", "/v1/account/auth/verify",
               JSON(200, TokensJSON(R"(,"accountCode":"ABCD-EFGH")")));
  ASSERT_THAT(client_->Verify(Bg(), "a@b.example", "123456", "", ""), IsOk());
  EXPECT_EQ(nlohmann::json::parse(srv_.Requests()[1].body),
            nlohmann::json::parse(R"({"email":"a@b.example","purpose":"signin","pin":"123456"})"));

  // A bearer call without a body.
  srv_.Enqueue("GET", "/v1/account/devices", JSON(200, R"({"devices":[]})"));
  ASSERT_THAT(client_->Devices(Bg(), kTok), IsOk());
  auto get = srv_.Requests()[2];
  EXPECT_EQ(get.Get("Authorization"), "Bearer " + kTok);
  EXPECT_FALSE(get.Has("Content-Type"));
  EXPECT_EQ(get.body, "");

  // A POST without a body has no Content-Type either; no User-Agent when empty.
  auto bare = Make(srv_.Origin(), "");
  srv_.Enqueue("POST", "/v1/account/device-links", Response::Status(500));
  // What matters here is the request that was sent, so a plain 500 is enough of an answer.
  EXPECT_THAT(bare->CreateLink(Bg(), kTok), HasKind(KindServerError));
  auto post = srv_.Requests()[3];
  EXPECT_FALSE(post.Has("Content-Type"));
  EXPECT_FALSE(post.Has("User-Agent"));
  EXPECT_EQ(post.Get("Accept"), "application/json");
}

// Checks that arguments are validated before any request is made. No answers are queued, and the
// server must have seen nothing by the end.
TEST_F(ClientTest, BadArgumentsSendNothing) {
  const std::string tok42(42, 'a');
  struct Case {
    std::string name;
    std::function<base::Error()> call;
  };
  // The calls return Results of different types; this reduces each to a plain error. A call that
  // wrongly succeeds yields an empty error, which has no kind and so fails the comparison below.
  auto err = [](const auto& r) { return r.has_value() ? base::Error() : r.error(); };
  // Identifiers are checked for their prefix and what follows it: dev_0a, a bare lnk_ and a device
  // id given to DecideLink all fail. An id becomes part of the request path, so dev_1/../x would
  // otherwise address another resource. The second Refresh token has the right length of 43 and
  // fails on its plus sign alone. Attributes must parse as JSON, so "[1," is refused as well.
  std::vector<Case> cases = {
      {"Refresh 42", [&] { return err(client_->Refresh(Bg(), tok42)); }},
      {"Refresh bad char", [&] { return err(client_->Refresh(Bg(), std::string(42, 'a') + "+")); }},
      {"RevokeDevice id", [&] { return err(client_->RevokeDevice(Bg(), "dev_0a", kTok)); }},
      {"RevokeDevice path", [&] { return err(client_->RevokeDevice(Bg(), "dev_1/../x", kTok)); }},
      {"RevokeDevice token", [&] { return err(client_->RevokeDevice(Bg(), "dev_1a", tok42)); }},
      {"Devices", [&] { return err(client_->Devices(Bg(), "")); }},
      {"CreateLink", [&] { return err(client_->CreateLink(Bg(), tok42)); }},
      {"PendingLinks", [&] { return err(client_->PendingLinks(Bg(), tok42)); }},
      {"DecideLink id", [&] { return err(client_->DecideLink(Bg(), "dev_1a", true, kTok)); }},
      {"DecideLink token", [&] { return err(client_->DecideLink(Bg(), "lnk_1a", true, tok42)); }},
      {"RedeemLink 21",
       [&] { return err(client_->RedeemLink(Bg(), std::string(21, 'L'), "", "")); }},
      {"RedeemLink attributes",
       [&] { return err(client_->RedeemLink(Bg(), kLinkTok, "", "{not json")); }},
      {"LinkState id", [&] { return err(client_->LinkState(Bg(), "lnk_", kTok)); }},
      {"LinkState secret", [&] { return err(client_->LinkState(Bg(), "lnk_1a", kLinkTok)); }},
      {"CompleteLink", [&] { return err(client_->CompleteLink(Bg(), "lnk_1a", tok42)); }},
      {"Reauthenticate", [&] { return err(client_->Reauthenticate(Bg(), "a@b.c", "123456", "")); }},
      {"RequestEmailChange",
       [&] { return err(client_->RequestEmailChange(Bg(), "a@b.c", tok42)); }},
      {"ConfirmEmailChange",
       [&] { return err(client_->ConfirmEmailChange(Bg(), "a@b.c", "123456", tok42)); }},
      {"DeleteAccount", [&] { return err(client_->DeleteAccount(Bg(), tok42)); }},
      {"Verify attributes",
       [&] { return err(client_->Verify(Bg(), "a@b.c", "123456", "x", "[1,")); }},
  };
  for (const Case& c : cases) {
    base::Error e = c.call();
    EXPECT_EQ(KindOf(e), KindBadRequest) << c.name << ": " << e.Text();
  }
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

// Feeds token answers to Verify and Refresh, which share the checks on tokens, lifetime, ids and
// time but differ over the account code.
TEST_F(ClientTest, TokenAnswers) {
  struct Case {
    std::string name;
    bool verify;  // Verify (code required) or Refresh
    std::string body;
    std::optional<Kind> kind;  // nothing: accepted
    std::string code = "";
  };
  // Verify needs a well-formed account code and rejects the whole answer without one. Refresh
  // accepts the tokens anyway and leaves the code empty, whether it is missing, in lower case or
  // contains an I. Member names match in any case and unknown members are ignored. The lifetime
  // must be a positive integer, so 0 and 1.5 both fail. The yesterday case cuts the standard
  // answer at its last member, authTime, which also removes the closing brace, and then appends a
  // new ending.
  std::vector<Case> cases = {
      {"verify", true, TokensJSON(R"(,"accountCode":"ABCD-EFGH")"), {}, "ABCD-EFGH"},
      {"verify without code", true, TokensJSON(), KindBadResponse},
      {"verify lower-case code", true, TokensJSON(R"(,"accountCode":"abcd-efgh")"),
       KindBadResponse},
      {"refresh without code", false, TokensJSON(), {}, ""},
      {"refresh lower-case code", false, TokensJSON(R"(,"accountCode":"abcd-efgh")"), {}, ""},
      {"refresh code with I", false, TokensJSON(R"(,"accountCode":"ABCI-EFGH")"), {}, ""},
      {"names in any case, unknown members",
       false,
       R"({"ACCESSTOKEN":")" + kTok + R"(","AccessExpiresIn":60,"refreshtoken":")" +
           std::string(43, 'r') + R"(","DeviceId":"dev_1a","accountID":"acc_1b","x":[1]})",
       {}},
      {"lifetime 0", false,
       R"({"accessToken":")" + kTok + R"(","accessExpiresIn":0,"refreshToken":")" +
           std::string(43, 'r') + R"(","deviceID":"dev_1a","accountID":"acc_1b"})",
       KindBadResponse},
      {"lifetime not an integer", false,
       R"({"accessToken":")" + kTok + R"(","accessExpiresIn":1.5,"refreshToken":")" +
           std::string(43, 'r') + R"(","deviceID":"dev_1a","accountID":"acc_1b"})",
       KindBadResponse},
      {"auth time not RFC 3339", false,
       TokensJSON().substr(0, TokensJSON().find(R"(,"authTime")")) + R"(,"authTime":"yesterday"})",
       KindBadResponse},
      {"access token of 42", false,
       R"({"accessToken":")" + std::string(42, 'a') + R"(","accessExpiresIn":60,"refreshToken":")" +
           std::string(43, 'r') + R"(","deviceID":"dev_1a","accountID":"acc_1b"})",
       KindBadResponse},
      {"device of another form", false,
       R"({"accessToken":")" + kTok + R"(","accessExpiresIn":60,"refreshToken":")" +
           std::string(43, 'r') + R"(","deviceID":"device1","accountID":"acc_1b"})",
       KindBadResponse},
      {"an array", false, "[]", KindBadResponse},
      {"not JSON", false, "tokens!", KindBadResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.verify ? "/v1/account/auth/verify" : "/v1/account/auth/refresh";
    srv_.Enqueue("POST", path, JSON(200, c.body));
    auto r = c.verify ? client_->Verify(Bg(), "a@b.example", "123456", "", "")
                      : client_->Refresh(Bg(), std::string(43, 'o'));
    // A case with a kind ends here, since a failed result has no tokens to read.
    if (c.kind) {
      EXPECT_THAT(r, HasKind(*c.kind));
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->AccessToken.Reveal(), kTok);
    EXPECT_EQ(r->DeviceID, "dev_1a");
    EXPECT_EQ(r->AccountID, "acc_1b");
    EXPECT_EQ(r->AccountCode, c.code);
  }
  // The time, and its absence.
  srv_.Enqueue("POST", "/v1/account/auth/refresh", JSON(200, TokensJSON()));
  auto withTime = client_->Refresh(Bg(), std::string(43, 'o'));
  ASSERT_THAT(withTime, IsOk());
  // The time is formatted back to text, so the check covers the instant in UTC. The cast gives the
  // formatter a time point in nanoseconds.
  EXPECT_EQ(base::timeutil::FormatRFC3339(
                std::chrono::time_point_cast<std::chrono::nanoseconds>(withTime->AuthTime)),
            "2026-03-01T10:00:00Z");
  EXPECT_EQ(withTime->AccessExpiresIn, 3600);
  EXPECT_EQ(withTime->RefreshToken.Reveal(), std::string(43, 'r'));
  // Ends in a comma on purpose: each tail below supplies one last member and the closing brace.
  std::string noTime = R"({"accessToken":")" + kTok + R"(","accessExpiresIn":60,"refreshToken":")" +
                       std::string(43, 'r') + R"(","deviceID":"dev_1a","accountID":"acc_1b",)";
  // An empty string, a null and a missing member all count as no time and leave AuthTime at its
  // zero value. A text that is present but not a time is an error instead, as the yesterday case
  // shows.
  for (std::string tail : {R"("authTime":""})", R"("authTime":null})", R"("x":0})"}) {
    srv_.Enqueue("POST", "/v1/account/auth/refresh", JSON(200, noTime + tail));
    auto r = client_->Refresh(Bg(), std::string(43, 'o'));
    ASSERT_THAT(r, IsOk()) << tail;
    EXPECT_EQ(r->AuthTime, base::WallTime{}) << tail;
  }
  // What was sent.
  auto reqs = srv_.Requests();
  // The refresh token travels in the body and not as a bearer token.
  EXPECT_EQ(nlohmann::json::parse(reqs.back().body),
            nlohmann::json::parse(R"({"refreshToken":")" + std::string(43, 'o') + R"("})"));
  EXPECT_FALSE(reqs.back().Has("Authorization"));
}

// A switch is on only for a JSON true; the string "true", the number 1 and null leave it off. A
// 200 with an unusable body still succeeds with all switches off, whereas a failing status is an
// error, so callers can tell the two apart.
TEST_F(ClientTest, FeatureSwitches) {
  struct Case {
    std::string name;
    std::string body;
    Features want;
  };
  std::vector<Case> cases = {
      {"all",
       R"({"features":{"account":true,"accountSync":true,"podcasts":true,
        "podcastSync":true,"sourceCategories":true}})",
       {true, true, true, true, true}},
      {"string true is off",
       R"({"features":{"account":true,"podcasts":"true"}})",
       {.Account = true}},
      {"false, 1 and null",
       R"({"features":{"account":false,"accountSync":1,"podcasts":null}})",
       {}},
      {"names in any case",
       R"({"Features":{"ACCOUNT":true,"accountsync":true}})",
       {.Account = true, .AccountSync = true}},
      {"not JSON", "<html>", {}},
      {"features not an object", R"({"features":5})", {}},
      {"no features", R"({"status":"ok"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Enqueue("GET", "/v1/status", JSON(200, c.body));
    auto f = client_->Features(Bg());
    ASSERT_THAT(f, IsOk());
    EXPECT_EQ(*f, c.want);
    // Queued a second time because AccountOffered makes its own request rather than reusing the
    // features fetched just above.
    srv_.Enqueue("GET", "/v1/status", JSON(200, c.body));
    EXPECT_THAT(client_->AccountOffered(Bg()), ::testing::Optional(c.want.Account));
  }
  srv_.Enqueue("GET", "/v1/status", Response::Status(500));
  EXPECT_THAT(client_->Features(Bg()), HasKind(KindServerError));
  EXPECT_FALSE(srv_.Requests().back().Has("Authorization"));
}

TEST_F(ClientTest, PinAnswers) {
  // Both PIN requests are answered with 202, and both durations in the answer must be above zero.
  srv_.Enqueue("POST", "/v1/account/auth/request",
               JSON(202, R"({"expiresIn":600,"resendAfter":30})"));
  auto ok = client_->RequestPIN(Bg(), "a@b.example");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->ExpiresIn, 600);
  EXPECT_EQ(ok->ResendAfter, 30);
  EXPECT_EQ(nlohmann::json::parse(srv_.Requests()[0].body),
            nlohmann::json::parse(R"({"email":"a@b.example","purpose":"signin"})"));
  // A resend delay of 0 spoils the answer even though the expiry is fine.
  srv_.Enqueue("POST", "/v1/account/auth/request",
               JSON(202, R"({"expiresIn":600,"resendAfter":0})"));
  EXPECT_THAT(client_->RequestPIN(Bg(), "a@b.example"), HasKind(KindBadResponse));
  // The body is a good one, but the status is 200 and not 202, so it counts as a server error.
  srv_.Enqueue("POST", "/v1/account/auth/request",
               JSON(200, R"({"expiresIn":600,"resendAfter":30})"));
  EXPECT_THAT(client_->RequestPIN(Bg(), "a@b.example"), HasKind(KindServerError));
  srv_.Enqueue("POST", "/v1/account/email/request",
               JSON(202, R"({"expiresIn":0,"resendAfter":30})"));
  EXPECT_THAT(client_->RequestEmailChange(Bg(), "n@b.example", kTok), HasKind(KindBadResponse));
  srv_.Enqueue("POST", "/v1/account/email/request",
               JSON(202, R"({"expiresIn":60,"resendAfter":30})"));
  EXPECT_THAT(client_->RequestEmailChange(Bg(), "n@b.example", kTok), IsOk());
  auto req = srv_.Requests().back();
  EXPECT_EQ(req.Get("Authorization"), "Bearer " + kTok);
  // An email change names just the new address, without the purpose that a sign-in request
  // carries.
  EXPECT_EQ(nlohmann::json::parse(req.body), nlohmann::json::parse(R"({"email":"n@b.example"})"));
}

TEST_F(ClientTest, DeviceList) {
  // The entry with id phone is skipped without failing the list. Labels are cleaned for display:
  // the soft hyphen and the newline vanish from the first, giving Phone, and the text direction
  // controls vanish from the third, while its inner space stays. The escapes sit in a raw string,
  // so the JSON parser decodes them.
  srv_.Enqueue("GET", "/v1/account/devices", JSON(200, R"({"devices":[
      {"id":"dev_2b","label":"Pho\u00adne\n","method":"pin","createdAt":"2026-01-01T00:00:00Z",
       "lastSeenAt":"2026-02-01T00:00:00Z","current":true},
      {"id":"phone","label":"skipped"},
      {"id":"dev_3c","label":"\u202eevil\u202c tab","method":"link"}]})"));
  auto list = client_->Devices(Bg(), kTok);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "dev_2b");
  EXPECT_EQ((*list)[0].Label, "Phone");
  EXPECT_EQ((*list)[0].Method, "pin");
  EXPECT_TRUE((*list)[0].Current);
  EXPECT_NE((*list)[0].LastSeenAt, base::WallTime{});
  EXPECT_EQ((*list)[1].ID, "dev_3c");
  EXPECT_EQ((*list)[1].Label, "evil tab");
  // A date that is absent leaves the zero time and the device is kept.
  EXPECT_EQ((*list)[1].CreatedAt, base::WallTime{});

  // A missing devices member means an empty list. One of another type is an error, as the last
  // case shows.
  srv_.Enqueue("GET", "/v1/account/devices", JSON(200, "{}"));
  EXPECT_THAT(client_->Devices(Bg(), kTok), ::testing::Optional(::testing::IsEmpty()));
  // A malformed date fails the whole list, unlike a malformed id, which costs just its own entry.
  srv_.Enqueue("GET", "/v1/account/devices",
               JSON(200, R"({"devices":[{"id":"dev_2b","createdAt":"last week"}]})"));
  EXPECT_THAT(client_->Devices(Bg(), kTok), HasKind(KindBadResponse));
  srv_.Enqueue("GET", "/v1/account/devices", JSON(200, R"({"devices":{}})"));
  EXPECT_THAT(client_->Devices(Bg(), kTok), HasKind(KindBadResponse));
}

TEST_F(ClientTest, CreatedLinks) {
  const std::string host(ProductWebHost());
  // The default extra supplies the expiry and starts with a comma. Passing an empty string leaves
  // the expiry out, as the case without one does.
  auto answer = [&](std::string url, std::string extra = R"(,"expiresAt":"2026-03-01T10:10:00Z")") {
    return JSON(
        201, R"({"id":"lnk_1a","token":")" + kLinkTok + R"(","url":")" + url + "\"" + extra + "}");
  };
  srv_.Enqueue("POST", "/v1/account/device-links", answer("https://" + host + "/link#" + kLinkTok));
  auto ok = client_->CreateLink(Bg(), kTok);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->ID, "lnk_1a");
  EXPECT_EQ(ok->Token.Reveal(), kLinkTok);
  EXPECT_EQ(ok->URL.Reveal(), "https://" + host + "/link#" + kLinkTok);
  EXPECT_NE(ok->ExpiresAt, base::WallTime{});

  struct Case {
    std::string name;
    Response resp;
    Kind kind;
  };
  std::string good = "https://" + host + "/link#" + kLinkTok;
  // Reuses the good body under status 200. Creation must answer 201, so the content does not
  // rescue it.
  Response ok200 = answer(good);
  ok200.status = 200;
  // The URL has to be exactly https, the product host, /link and the link's own token as fragment.
  // Even harmless-looking variants fail: a question mark with nothing after it, or an explicit
  // :443, which is the https default. The fragment must equal the token member, so 22 other
  // letters are not enough. An expiry is required here, although dates in a device list may be
  // absent.
  std::vector<Case> cases = {
      {"200", ok200, KindServerError},
      {"query", answer("https://" + host + "/link?x=1#" + kLinkTok), KindBadResponse},
      {"bare query", answer("https://" + host + "/link?#" + kLinkTok), KindBadResponse},
      {"port", answer("https://" + host + ":443/link#" + kLinkTok), KindBadResponse},
      {"other host", answer("https://evil.example/link#" + kLinkTok), KindBadResponse},
      {"user", answer("https://u@" + host + "/link#" + kLinkTok), KindBadResponse},
      {"http", answer("http://" + host + "/link#" + kLinkTok), KindBadResponse},
      {"other fragment", answer("https://" + host + "/link#" + std::string(22, 'M')),
       KindBadResponse},
      {"no expiry", answer(good, ""), KindBadResponse},
      {"bad id",
       JSON(201, R"({"id":"lnk_0","token":")" + kLinkTok + R"(","url":")" + good +
                     R"(","expiresAt":"2026-03-01T10:10:00Z"})"),
       KindBadResponse},
  };
  for (const Case& c : cases) {
    srv_.Enqueue("POST", "/v1/account/device-links", c.resp);
    EXPECT_THAT(client_->CreateLink(Bg(), kTok), HasKind(c.kind)) << c.name;
  }
}

TEST_F(ClientTest, PendingClaims) {
  // A comparison code is exactly four digits, so 123, 12345 and 12a4 drop their entries while the
  // list itself succeeds. The code remains text, which keeps the leading zeros of 0042. The label
  // loses its line separator and its outer spaces.
  srv_.Enqueue("GET", "/v1/account/device-links/pending", JSON(200, R"({"links":[
      {"id":"lnk_1a","comparisonCode":"123","deviceLabel":"three"},
      {"id":"lnk_1b","comparisonCode":"12345","deviceLabel":"five"},
      {"id":"lnk_1c","comparisonCode":"12a4","deviceLabel":"letter"},
      {"id":"lnk_1d","comparisonCode":"0042","deviceLabel":" Tablet\u2028 ",
       "expiresAt":"2026-03-01T10:10:00Z"}]})"));
  auto list = client_->PendingLinks(Bg(), kTok);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "lnk_1d");
  EXPECT_EQ((*list)[0].ComparisonCode, "0042");
  EXPECT_EQ((*list)[0].DeviceLabel, "Tablet");
  EXPECT_EQ(srv_.Requests()[0].Get("Authorization"), "Bearer " + kTok);
}

// Follows a new device through linking: redeeming the link token yields an id and a poll secret,
// the secret then authorizes the state polls, and completing the link returns tokens. The decision
// at the end is the other side's call and uses the account token.
TEST_F(ClientTest, RedeemPollAndComplete) {
  srv_.Enqueue("POST", "/v1/account/device-links/redeem",
               JSON(200, R"({"id":"lnk_1a","pollSecret":")" + std::string(43, 's') +
                             R"(","comparisonCode":"0042","expiresAt":"2026-03-01T10:10:00Z"})"));
  auto claim = client_->RedeemLink(Bg(), kLinkTok, "Laptop", R"({"os":"linux"})");
  ASSERT_THAT(claim, IsOk());
  EXPECT_EQ(claim->ID, "lnk_1a");
  EXPECT_EQ(claim->PollSecret.Reveal(), std::string(43, 's'));
  EXPECT_EQ(claim->ComparisonCode, "0042");
  EXPECT_EQ(nlohmann::json::parse(srv_.Requests()[0].body),
            nlohmann::json::parse(R"({"token":")" + kLinkTok +
                                  R"(","deviceLabel":"Laptop","attributes":{"os":"linux"}})"));
  // The same answer with a poll secret of 22 characters is refused, since later polls could not
  // use it.
  srv_.Enqueue("POST", "/v1/account/device-links/redeem",
               JSON(200, R"({"id":"lnk_1a","pollSecret":")" + std::string(22, 's') +
                             R"(","comparisonCode":"0042","expiresAt":"2026-03-01T10:10:00Z"})"));
  EXPECT_THAT(client_->RedeemLink(Bg(), kLinkTok, "", ""), HasKind(KindBadResponse));

  for (const char* status : {"pending", "claimed", "approved", "rejected", "consumed", "expired"}) {
    srv_.Enqueue("GET", "/v1/account/device-links/lnk_1a",
                 JSON(200, std::string(R"({"status":")") + status + R"("})"));
    auto st = client_->LinkState(Bg(), "lnk_1a", std::string(43, 's'));
    ASSERT_THAT(st, IsOk()) << status;
    EXPECT_EQ(st->Status, status);
  }
  // The status must be one of the six words above in exact case. Unlike member names, values are
  // not matched in any case.
  for (const char* status : {"Approved", "done", ""}) {
    srv_.Enqueue("GET", "/v1/account/device-links/lnk_1a",
                 JSON(200, std::string(R"({"status":")") + status + R"("})"));
    EXPECT_THAT(client_->LinkState(Bg(), "lnk_1a", std::string(43, 's')), HasKind(KindBadResponse))
        << status;
  }
  EXPECT_EQ(srv_.Requests().back().Get("Authorization"), "Bearer " + std::string(43, 's'));

  // CompleteLink follows the rule of Refresh: an answer without an account code is accepted and
  // the code stays empty.
  srv_.Enqueue("POST", "/v1/account/device-links/lnk_1a/complete", JSON(200, TokensJSON()));
  auto tokens = client_->CompleteLink(Bg(), "lnk_1a", std::string(43, 's'));
  ASSERT_THAT(tokens, IsOk());
  EXPECT_EQ(tokens->AccountCode, "");
  // Rejecting also posts to the approve path. The decision member in the body is what tells the
  // two apart.
  srv_.Enqueue("POST", "/v1/account/device-links/lnk_1a/approve", Response::Status(204));
  EXPECT_THAT(client_->DecideLink(Bg(), "lnk_1a", false, kTok), IsOk());
  EXPECT_EQ(nlohmann::json::parse(srv_.Requests().back().body),
            nlohmann::json::parse(R"({"decision":"reject"})"));
}

TEST_F(ClientTest, Reauthentication) {
  // Written without braces so that the cases below can add members to it.
  std::string good =
      R"("authTime":"2026-03-01T10:00:00Z","deviceID":"dev_1a","accountID":"acc_1b")";
  srv_.Enqueue("POST", "/v1/account/auth/verify", JSON(200, "{" + good + "}"));
  auto r = client_->Reauthenticate(Bg(), "a@b.example", "123456", kTok);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->DeviceID, "dev_1a");
  EXPECT_EQ(r->AccountID, "acc_1b");
  auto req = srv_.Requests()[0];
  EXPECT_EQ(req.Get("Authorization"), "Bearer " + kTok);
  EXPECT_EQ(nlohmann::json::parse(req.body),
            nlohmann::json::parse(R"({"email":"a@b.example","pin":"123456","purpose":"signin"})"));

  // Tokens are not what a re-authentication answers.
  srv_.Enqueue("POST", "/v1/account/auth/verify",
               JSON(200, "{" + good + R"(,"accessToken":")" + kTok + "\"}"));
  EXPECT_THAT(client_->Reauthenticate(Bg(), "a@b.example", "123456", kTok),
              HasKind(KindBadResponse));
  // The authentication time is the point of this call, so its absence is an error here, whereas
  // Refresh accepts an answer without one.
  srv_.Enqueue("POST", "/v1/account/auth/verify",
               JSON(200, R"({"deviceID":"dev_1a","accountID":"acc_1b"})"));
  EXPECT_THAT(client_->Reauthenticate(Bg(), "a@b.example", "123456", kTok),
              HasKind(KindBadResponse));

  // The 403 code reaches the caller as its own kind, which lets it ask for a new PIN and try again
  // instead of giving up.
  srv_.Enqueue("DELETE", "/v1/account", JSON(403, R"({"code":"reauth_required"})"));
  EXPECT_THAT(client_->DeleteAccount(Bg(), kTok), HasKind(KindReauthRequired));
  srv_.Enqueue("POST", "/v1/account/email/confirm", Response::Status(204));
  EXPECT_THAT(client_->ConfirmEmailChange(Bg(), "n@b.example", "654321", kTok), IsOk());
  EXPECT_EQ(nlohmann::json::parse(srv_.Requests().back().body),
            nlohmann::json::parse(R"({"email":"n@b.example","pin":"654321"})"));
  srv_.Enqueue("DELETE", "/v1/account/devices/dev_2b", Response::Status(204));
  EXPECT_THAT(client_->RevokeDevice(Bg(), "dev_2b", kTok), IsOk());
}

// Separates the ways a call can end without a usable answer: cancelled, timed out, refused
// connection, offline, or never built. NotSent is true only where the request is known not to have
// left.
TEST_F(ClientTest, ContextsAndConnections) {
  // The caller's cancellation is its own error, with no kind.
  auto [cancelled, cancel] = base::WithCancel(Bg());
  // Cancelled before the call, so the server needs no queued answer.
  cancel();
  auto r = client_->Devices(cancelled, kTok);
  ASSERT_THAT(r, ErrorIs(base::ErrCanceled));
  EXPECT_EQ(KindOf(r.error()), std::nullopt);
  EXPECT_EQ(AsError(r.error()), nullptr);

  // A passed deadline is no answer.
  base::FakeClock clock;
  // The deadline runs on the fake clock, so moving it by a second expires the context without any
  // real waiting.
  auto [expired, stop] = base::WithTimeout(Bg(), clock, 0s);
  clock.Advance(1s);
  auto late = client_->Devices(expired, kTok);
  ASSERT_THAT(late, HasKind(KindNoAnswer));
  // A timeout does not prove that the request stayed here, so NotSent is false.
  EXPECT_FALSE(AsError(late.error())->NotSent);
  stop();

  // A deadline that passes while the server holds the answer.
  // The head goes out, the body is held.
  srv_.Enqueue("GET", "/v1/account/devices", JSON(200, "").Stall().Then(0ms, R"({"devices":[]})"));
  auto [waiting, stop2] = base::WithTimeout(Bg(), clock, 5s);
  // Starts with a kind other than the expected one, so a thread that never stored its result could
  // not pass the check.
  base::Result<std::vector<Device>> held = NewError(KindBadRequest);
  // The call blocks until the deadline, so it runs on its own thread while this one moves the
  // clock. The thread takes its own copy of the context.
  std::thread t([&, ctx = waiting] { held = client_->Devices(ctx, kTok); });
  // The clock may move only once the server has the request. Moved earlier, the deadline could
  // pass before sending, and the wait for the body would go untested.
  ASSERT_THAT(srv_.WaitForRequests(1, 10s), IsOk());
  clock.Advance(5s);
  // held is written by the thread, so it must be joined before the result is read.
  t.join();
  EXPECT_THAT(held, HasKind(KindNoAnswer));
  stop2();
  srv_.Release();

  // Nothing listens: nothing was sent.
  uint16_t port = sonavel::testing::FreePort();
  auto closed = Make("https://127.0.0.1:" + std::to_string(port), kUA);
  auto refused = closed->Devices(Bg(), kTok);
  ASSERT_THAT(refused, HasKind(KindNoAnswer));
  // With the connection refused, no byte of the request went out, so a caller can repeat it
  // without risk of it being carried out twice.
  EXPECT_TRUE(AsError(refused.error())->NotSent);

  // Offline mode refuses before anything is sent.
  auto gate = netgate::Gate::New();
  gate->SetOffline(true);
  // Drops the requests of the earlier steps, so the zero counts below speak for the offline and
  // the bad agent calls alone.
  srv_.ClearRequests();
  // transport_ is by now the one made for the closed port. That does no harm: the server address
  // comes from the origin, and every transport from Make trusts the same certificate.
  auto gated = NewClient(srv_.Origin(), gate->RoundTripper(transport_), kUA);
  ASSERT_THAT(gated, IsOk());
  auto offline = (*gated)->Devices(Bg(), kTok);
  ASSERT_THAT(offline, HasKind(KindNoAnswer));
  EXPECT_TRUE(AsError(offline.error())->NotSent);
  EXPECT_EQ(srv_.RequestCount(), 0u);

  // A request that cannot be built is a bad request, and nothing leaves.
  auto badAgent = Make(srv_.Origin(), "Sonavel/1\r\nX-Injected: 1");
  EXPECT_THAT(badAgent->Devices(Bg(), kTok), HasKind(KindBadRequest));
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST(KindTest, TextsAndKindOf) {
  EXPECT_EQ(NewError(KindReauthRequired).Text(), "account: reauthentication required");
  // Values outside the known kinds, above or below, read as unknown instead of indexing past a
  // table or returning nothing.
  EXPECT_EQ(NewError(static_cast<Kind>(13)).Text(), "account: unknown");
  EXPECT_EQ(String(static_cast<Kind>(-1)), "unknown");
  // Errorf keeps the inner error, so the kind is still found under an added prefix. Callers may
  // wrap errors without losing it.
  base::Error wrapped = base::Errorf("outer: {}", NewError(KindLinkQuota));
  EXPECT_EQ(KindOf(wrapped), KindLinkQuota);
  // A bare deadline error counts as no answer although no account error is involved. Other foreign
  // errors and the empty error have no kind.
  EXPECT_EQ(KindOf(base::Errorf("x: {}", base::ErrDeadlineExceeded)), KindNoAnswer);
  EXPECT_EQ(KindOf(base::Error::New("other")), std::nullopt);
  EXPECT_EQ(KindOf(base::Error()), std::nullopt);
}

// The ids stay visible so that log lines can be told apart, while tokens, secrets and whole link
// URLs are replaced by the word redacted.
TEST(PrintingTest, SecretsPrintRedacted) {
  Tokens t;
  t.AccessToken = base::Secret(kTok);
  t.RefreshToken = base::Secret(std::string(43, 'r'));
  t.DeviceID = "dev_1a";
  EXPECT_EQ(fmt::format("{}", t), "account.Tokens(dev_1a, redacted)");
  // Format specifications are accepted but have no effect: a width of 60 adds no padding here, and
  // the debug form further down prints the same text.
  EXPECT_EQ(fmt::format("{:>60}", t), "account.Tokens(dev_1a, redacted)");
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(), "account.Tokens(dev_1a, redacted)");
  // LogValue is called on the type, without an object, so it has no id to show.
  EXPECT_EQ(Tokens::LogValue(), "account.Tokens(redacted)");

  LinkCreated lc{.ID = "lnk_1a", .Token = base::Secret(kLinkTok), .URL = LinkText("https://x/#t")};
  EXPECT_EQ(fmt::format("{}", lc), "account.LinkCreated(lnk_1a, redacted)");
  EXPECT_EQ(LinkCreated::LogValue(), "account.LinkCreated(redacted)");
  LinkClaim cl{.ID = "lnk_1b", .PollSecret = base::Secret(kTok)};
  EXPECT_EQ(fmt::format("{:?}", cl), "account.LinkClaim(lnk_1b, redacted)");
  EXPECT_EQ(LinkClaim::LogValue(), "account.LinkClaim(redacted)");
  LinkText text("https://sonavel.invalid/link#" + kLinkTok);
  // A link's URL contains its token in the fragment, so the text is hidden as a whole, host
  // included.
  EXPECT_EQ(fmt::format("{}", text), "account.LinkText(redacted)");
  std::ostringstream os2;
  os2 << text << " " << lc << " " << cl;
  EXPECT_EQ(os2.str(),
            "account.LinkText(redacted) account.LinkCreated(lnk_1a, redacted) "
            "account.LinkClaim(lnk_1b, redacted)");
  // Reveal is the explicit way to get the full text back.
  EXPECT_EQ(text.Reveal(), "https://sonavel.invalid/link#" + kLinkTok);
  EXPECT_EQ(LinkText::LogValue(), "account.LinkText(redacted)");
  // None of them has a JSON form.
  static_assert(!std::is_constructible_v<nlohmann::json, const Tokens&>);
  // Checked at compile time: giving one of these types a to_json function would stop the build
  // here, before a secret could end up in serialized output.
  static_assert(!std::is_constructible_v<nlohmann::json, const LinkCreated&>);
  static_assert(!std::is_constructible_v<nlohmann::json, const LinkClaim&>);
  static_assert(!std::is_constructible_v<nlohmann::json, const LinkText&>);
}

}  // namespace
}  // namespace sonavel::account
