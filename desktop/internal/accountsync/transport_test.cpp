/*
 * Exercises the HTTP transport against a local TLS server, and the refreshing wrapper and token
 * source against scripted fakes. The server tests queue an answer for a method and path, make the
 * call, then check the decoded value, the error or the recorded request. The wrapper tests feed
 * answers and bearers from queues and look at which tokens were used and rejected. The last test
 * runs a token source over a real session manager with a fake clock, API and store. Answers are
 * consumed as calls are made, so each must be queued before the call that needs it.
 */
#include "accountsync/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "account/account_test_util.h"
#include "account/manager.h"
#include "base/timeutil/timeutil.h"
#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::accountsync {
namespace {

namespace http = base::http;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::Response;
using ::sonavel::testing::TestServer;
using namespace std::chrono_literals;

// The header check below expects this exact text after "Bearer ", so the two change together.
const base::Secret kToken("tok-secret-1");

// The body is sent as given, so malformed or oversized text can also be served under the JSON
// type.
Response JSON(int status, std::string body) {
  return Response::Data(status, "application/json", std::move(body));
}

// `results` must be the text of a JSON array. `extra` is pasted straight after `false`, so a
// non-empty value has to begin with its own comma.
std::string PushBody(std::string results = "[]", std::string extra = "") {
  return R"({"protocolVersion":1,"platformFamily":"desktop","streamEpoch":"3","incomplete":false)" +
         extra + R"(,"results":)" + results + "}";
}

// A pull document padded with an unknown member to exactly `size` bytes.
std::string PullOfSize(size_t size) {
  std::string head =
      R"({"protocolVersion":1,"platformFamily":"desktop","upperSequence":"0","nextCursor":"c1","hasMore":false,"pad":")";
  std::string tail = "\"}";
  // The fixed parts take 111 bytes, so size 200 gets 89 filler characters. A smaller `size` than
  // 111 would wrap the unsigned subtraction and make the string constructor throw.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Gives each test its own TLS server and a transport pointed at it, so queued answers and request
// counts start empty.
class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : srv_({.tls = true}) {}
  void SetUp() override { http_ = Make(srv_.Origin()); }

  // The client is given the server's own CA certificate, without which the TLS handshake would be
  // refused. A rejected origin is recorded as a failed expectation and yields null.
  std::shared_ptr<HTTP> Make(const std::string& origin, std::string ua = "Sonavel/test") {
    http::TransportOptions o;
    o.tls.caPem = srv_.CaPem();
    o.proxy = {};
    auto t = NewHTTP(origin, http::Transport::New(std::move(o)), std::move(ua));
    EXPECT_THAT(t, IsOk());
    return t ? *t : nullptr;
  }

  base::Context bg_ = base::Context::Background();
  // Declared before `http_`, so it is destroyed after the fixture has let go of its transport.
  TestServer srv_;
  std::shared_ptr<HTTP> http_;
};

// No request is made here, which is why a null client is enough.
TEST(NewHTTPTest, TakesOnlyHttpsOrigins) {
  for (const char* base : {"http://api.example", "https://user@api.example", "https:///v1",
                           "https://", "ftp://api.example", "api.example"}) {
    EXPECT_THAT(NewHTTP(base, nullptr, ""),
                ErrorHasText("accountsync: the API base must be an https origin"))
        << base;
  }
  // The scheme is matched without regard to case, and a base path with a trailing slash is
  // accepted.
  EXPECT_THAT(NewHTTP("HTTPS://api.example", nullptr, ""), IsOk());
  EXPECT_THAT(NewHTTP("https://api.example/base/", nullptr, ""), IsOk());
}

TEST_F(TransportTest, RequestsCarryTheirHeadersQueryAndPath) {
  // The base ends in a slash, yet the paths queued below have a single one after "/api", so
  // joining must not double it.
  auto t = Make(srv_.Origin() + "/api/", "Sonavel/9");
  srv_.Enqueue("GET", "/api/v1/account/sync/pull", JSON(200, PullOfSize(200)));
  srv_.Enqueue("POST", "/api/v1/account/sync/push", JSON(200, PushBody()));
  // Only the request matters for this call, so a refusal saves building a valid manifest.
  srv_.Enqueue("POST", "/api/v1/account/sync/snapshots", Response::Status(503));
  srv_.Enqueue("GET", "/api/v1/account/sync/snapshots/AAAAAAAAAAAAAAAAAAAAA_/pages/7",
               Response::Data(200, "application/json", "page"));
  ASSERT_THAT(t->Pull(bg_, kToken, "a b&c"), IsOk());
  ASSERT_THAT(t->Push(bg_, kToken, R"({"x":1})"), IsOk());
  EXPECT_TRUE(HasCode(t->CreateSnapshot(bg_, kToken).error(), "unavailable"));
  EXPECT_THAT(t->SnapshotPage(bg_, kToken, "AAAAAAAAAAAAAAAAAAAAA_", 7),
              ::testing::Optional(std::string("page")));
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Parameters come out in alphabetical order and form-encoded: in "a b&c" the space becomes "+"
  // and the ampersand "%26", so the cursor cannot split into a second parameter.
  EXPECT_EQ(reqs[0].target,
            "/api/v1/account/sync/pull?cursor=a+b%26c&platformFamily=desktop&protocolVersion=1");
  EXPECT_EQ(reqs[0].Get("Authorization"), "Bearer tok-secret-1");
  EXPECT_EQ(reqs[0].Get("Accept"), "application/json");
  // A pull has no body, so it must not announce a content type.
  EXPECT_FALSE(reqs[0].Has("Content-Type"));
  EXPECT_EQ(reqs[0].Get("User-Agent"), "Sonavel/9");
  EXPECT_EQ(reqs[1].body, R"({"x":1})");
  EXPECT_EQ(reqs[1].Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].body, R"({"protocolVersion":1,"platformFamily":"desktop"})");
  // A snapshot page is asked for with the platform family alone; unlike a pull it sends no
  // protocol version.
  EXPECT_EQ(reqs[3].target,
            "/api/v1/account/sync/snapshots/AAAAAAAAAAAAAAAAAAAAA_/pages/7?platformFamily=desktop");
  // An empty cursor sends none.
  srv_.Enqueue("GET", "/api/v1/account/sync/pull", JSON(200, PullOfSize(200)));
  ASSERT_THAT(t->Pull(bg_, kToken, ""), IsOk());
  EXPECT_EQ(srv_.Requests().back().query, "platformFamily=desktop&protocolVersion=1");
}

TEST_F(TransportTest, RefusalsAndTheirWaits) {
  // A Retry-After may also be an HTTP date. The case using this one expects it to be passed over
  // in favour of the body's number.
  const std::string date =
      base::timeutil::FormatHTTPDate(base::timeutil::Time(std::chrono::hours(24 * 20000)));
  struct Case {
    std::string name;
    Response resp;
    std::string code;
    base::Duration wait{0};
    std::string op;
  };
  // The status picks the code, except that a 400 becomes "invalid_operation" when its body says
  // so. The operation ID is then kept only if it is a string of the right form: "sop_1z" stays,
  // "x" and the number 5 are dropped. For the wait, a positive header number wins, so " 7 " beats
  // the body's 30; a header of 0, -3 or a date falls back to the body and gives 30 s. A body value
  // of the wrong type, "30" in quotes, gives no wait.
  std::vector<Case> cases = {
      {"400", JSON(400, R"({"code":"bad_request"})"), "bad_request"},
      {"400 invalid, bad ID", JSON(400, R"({"code":"invalid_operation","operationID":"x"})"),
       "invalid_operation"},
      {"400 invalid, sop ID", JSON(400, R"({"code":"invalid_operation","operationID":"sop_1z"})"),
       "invalid_operation", 0s, "sop_1z"},
      {"400 invalid, number ID", JSON(400, R"({"code":"invalid_operation","operationID":5})"),
       "invalid_operation"},
      {"400 other code keeps no ID", JSON(400, R"({"code":"x","operationID":"sop_1z"})"),
       "bad_request"},
      {"401", Response::Status(401), "unauthorized"},
      {"403", Response::Status(403), "unavailable"},
      {"404 with a 70,000-byte body", JSON(404, std::string(70000, ' ')), "unavailable"},
      {"409", Response::Status(409), "resync_required"},
      {"410", Response::Status(410), "snapshot_expired"},
      {"413", Response::Status(413), "payload_too_large"},
      {"426", Response::Status(426), "upgrade_required"},
      {"429 header 7", Response::Status(429).Header("Retry-After", "7"), "rate_limited", 7s},
      {"429 header 0, body 30", JSON(429, R"({"retryAfterSeconds":30})").Header("Retry-After", "0"),
       "rate_limited", 30s},
      {"429 header -3, body 30",
       JSON(429, R"({"retryAfterSeconds":30})").Header("Retry-After", "-3"), "rate_limited", 30s},
      {"429 date, body 30", JSON(429, R"({"retryAfterSeconds":30})").Header("Retry-After", date),
       "rate_limited", 30s},
      {"429 header wins", JSON(429, R"({"retryAfterSeconds":30})").Header("Retry-After", " 7 "),
       "rate_limited", 7s},
      {"429 body of another type", JSON(429, R"({"retryAfterSeconds":"30"})"), "rate_limited"},
      {"503", Response::Status(503).Header("Retry-After", "9"), "unavailable", 9s},
      {"500", Response::Status(500), "unavailable"},
      {"202", Response::Status(202), "unavailable"},
      {"301 not followed", Response::Redirect(301, "/v1/account/sync/pull"), "unavailable"},
  };
  for (const Case& c : cases) {
    srv_.Enqueue("GET", "/v1/account/sync/pull", c.resp);
    auto r = http_->Pull(bg_, kToken, "c");
    ASSERT_FALSE(r) << c.name;
    const Error* e = AsService(r.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << r.error().Text();
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->RetryAfter, c.wait) << c.name;
    EXPECT_EQ(e->OperationID, c.op) << c.name;
    // The text names the code alone; the wait and the operation ID are available only as fields.
    EXPECT_EQ(r.error().Text(), "accountsync: service error " + c.code);
  }
  EXPECT_EQ(srv_.RequestCount(), cases.size());  // the redirect was not followed
}

// A push changes data on the service, so it has to tell "refused" from "may have been applied".
// Reporting the second as a refusal could mislead the engine about operations that did go through.
TEST_F(TransportTest, PushOutcomes) {
  struct Case {
    std::string name;
    Response resp;
    std::string code;  // empty: unknown result
    base::Duration wait{0};
  };
  // Of the 5xx answers here only 503 counts as a refusal; 500, which a pull reports as
  // "unavailable", is an unknown result for a push. The last three start as a 200, so the service
  // may have applied the push even though its answer is malformed, one byte over 1 MiB, or cut off
  // after 10 bytes.
  std::vector<Case> cases = {
      {"502", Response::Status(502), ""},
      {"504", Response::Status(504), ""},
      {"500", Response::Status(500), ""},
      {"503", Response::Status(503).Header("Retry-After", "7"), "unavailable", 7s},
      {"429", Response::Status(429), "rate_limited"},
      {"malformed 200", JSON(200, "{\"protocolVersion\":1"), ""},
      {"too large 200", JSON(200, std::string((1 << 20) + 1, ' ')), ""},
      {"lost answer", JSON(200, PushBody()).DropAfter(10), ""},
  };
  for (const Case& c : cases) {
    srv_.Enqueue("POST", "/v1/account/sync/push", c.resp);
    auto r = http_->Push(bg_, kToken, "{}");
    ASSERT_FALSE(r) << c.name;
    if (c.code.empty()) {
      EXPECT_THAT(r, ErrorIs(ErrUnknownResult)) << c.name;
      continue;
    }
    const Error* e = AsService(r.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->RetryAfter, c.wait) << c.name;
  }
  // A decoded answer's error takes the header's longer wait.
  srv_.Enqueue("POST", "/v1/account/sync/push",
               JSON(200, R"({"protocolVersion":1,"platformFamily":"desktop","streamEpoch":"3",)"
                         R"("incomplete":true,"error":{"code":"rate_limited","retryable":true,)"
                         R"("retryAfterSeconds":5},"results":[]})")
                   .Header("Retry-After", "40"));
  // The body asks for 5 s and the header for 40 s. Decoding succeeds, so the refusal arrives
  // inside the response and not as the call's error.
  SONAVEL_ASSERT_OK_AND_ASSIGN(PushResponse p, http_->Push(bg_, kToken, "{}"));
  ASSERT_TRUE(p.Err);
  EXPECT_EQ(p.Err->Code, "rate_limited");
  EXPECT_EQ(p.Err->RetryAfter, 40s);
}

// Caps are inclusive: a body of exactly the limit passes and one more byte fails. A pull may have
// 1,048,576 bytes, a snapshot page 262,144.
TEST_F(TransportTest, SizeCaps) {
  srv_.Enqueue("GET", "/v1/account/sync/pull", JSON(200, PullOfSize(1 << 20)));
  EXPECT_THAT(http_->Pull(bg_, kToken, "c"), IsOk());
  srv_.Enqueue("GET", "/v1/account/sync/pull", JSON(200, PullOfSize((1 << 20) + 1)));
  EXPECT_THAT(http_->Pull(bg_, kToken, "c"), ErrorIs(ErrInvalidPull));
  // Truncated JSON in a complete answer gives the same error as an oversized one, unlike a dropped
  // connection, which is an unknown result.
  srv_.Enqueue("GET", "/v1/account/sync/pull", JSON(200, "{\"protocolVersion\":1"));
  EXPECT_THAT(http_->Pull(bg_, kToken, "c"), ErrorIs(ErrInvalidPull));

  const std::string id = "abcdefghijklmnopqrstuv";
  const std::string path = "/v1/account/sync/snapshots/" + id + "/pages/0";
  // The filler is not JSON, yet the call succeeds: page bytes are handed back undecoded.
  srv_.Enqueue("GET", path, Response::Data(200, "application/json", std::string(1 << 18, 'p')));
  auto page = http_->SnapshotPage(bg_, kToken, id, 0);
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->size(), size_t{1} << 18);
  srv_.Enqueue("GET", path,
               Response::Data(200, "application/json", std::string((1 << 18) + 1, 'p')));
  EXPECT_THAT(http_->SnapshotPage(bg_, kToken, id, 0), ErrorIs(ErrInvalidSnapshot));
  // An array stands where the manifest object belongs, so decoding fails despite the 200.
  srv_.Enqueue("POST", "/v1/account/sync/snapshots", JSON(200, "[]"));
  EXPECT_THAT(http_->CreateSnapshot(bg_, kToken), ErrorIs(ErrInvalidSnapshot));
}

// Covers the first page past the range, a negative page, an ID of 21 characters, and one of 22
// with a slash, which would otherwise change the request path. The final count shows that the
// checks come before sending.
TEST_F(TransportTest, BadSnapshotPageArgumentsSendNothing) {
  EXPECT_THAT(http_->SnapshotPage(bg_, kToken, "abcdefghijklmnopqrstuv", 4096),
              ErrorIs(ErrInvalidSnapshot));
  EXPECT_THAT(http_->SnapshotPage(bg_, kToken, "abcdefghijklmnopqrstuv", -1),
              ErrorIs(ErrInvalidSnapshot));
  EXPECT_THAT(http_->SnapshotPage(bg_, kToken, "abcdefghijklmnopqrstu", 0),
              ErrorIs(ErrInvalidSnapshot));
  EXPECT_THAT(http_->SnapshotPage(bg_, kToken, "abcdefghijklmnopqrst/v", 0),
              ErrorIs(ErrInvalidSnapshot));
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(TransportTest, NoAnswerIsUnknownAndOwnCancellationIsTheContextError) {
  // The answer breaks off after 10 bytes, so this is reported as no answer and not as an invalid
  // pull.
  srv_.Enqueue("GET", "/v1/account/sync/pull", JSON(200, PullOfSize(300)).DropAfter(10));
  EXPECT_THAT(http_->Pull(bg_, kToken, "c"), ErrorIs(ErrUnknownResult));
  srv_.Enqueue("GET", "/v1/account/sync/pull", JSON(200, "{").Stall().Then(0ms, "}"));
  auto [ctx, cancel] = base::WithCancel(bg_);
  // Waits until the server reports a stalled answer before cancelling, so the cancellation lands
  // while the body is being read and not before the request is sent.
  std::thread canceller([&, c = cancel] {
    ASSERT_THAT(srv_.WaitForStalled(1, 30s), IsOk());
    c();
  });
  EXPECT_THAT(http_->Pull(ctx, kToken, "c"), ErrorIs(base::ErrCanceled));
  canceller.join();
  // The server holds the rest of the body until this call; by now the pull has already returned
  // through its own context.
  srv_.Release();
  // Nothing is expected to listen on this port. A failed connection is an unknown result too, for
  // a pull as well as a push.
  auto unreachable = Make("https://127.0.0.1:1");
  EXPECT_THAT(unreachable->Push(bg_, kToken, "{}"), ErrorIs(ErrUnknownResult));
  EXPECT_THAT(unreachable->Pull(bg_, kToken, ""), ErrorIs(ErrUnknownResult));
}

TEST(UnavailableTransportTest, EveryOperationIsUnavailable) {
  auto t = UnavailableTransport();
  base::Context bg;
  EXPECT_TRUE(HasCode(t->Pull(bg, kToken, "").error(), "unavailable"));
  EXPECT_TRUE(HasCode(t->Push(bg, kToken, "{}").error(), "unavailable"));
  EXPECT_TRUE(HasCode(t->CreateSnapshot(bg, kToken).error(), "unavailable"));
  // "x" is not a valid snapshot ID, yet the answer is "unavailable": this transport refuses
  // without looking at its arguments.
  EXPECT_TRUE(HasCode(t->SnapshotPage(bg, kToken, "x", 0).error(), "unavailable"));
}

// ---- the refreshing wrapper ----

class ScriptedPull : public Transport {
 public:
  // Handed out front to back. Calling Pull with none left is undefined behaviour, so a case must
  // script at least as many answers as it expects calls.
  std::deque<base::Result<Page>> answers;
  // The token of every Pull in call order, which shows whether the retry used the new one.
  std::vector<std::string> tokens;
  base::Result<Manifest> CreateSnapshot(const base::Context&, const base::Secret&) override {
    return ServiceError("unavailable");
  }
  base::Result<Page> Pull(const base::Context&, const base::Secret& t, std::string_view) override {
    tokens.emplace_back(t.Reveal());
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  base::Result<PushResponse> Push(const base::Context&, const base::Secret&,
                                  std::string_view) override {
    return ServiceError("unavailable");
  }
  base::Result<std::string> SnapshotPage(const base::Context&, const base::Secret&,
                                         std::string_view, int64_t) override {
    return ServiceError("unavailable");
  }
};

// Plays both roles the wrapper needs, so one object supplies the new bearer and records the
// refused token. As with the pulls, asking for more bearers than were scripted is undefined.
struct ScriptedCreds : Credentials, TokenRejecter {
  std::deque<base::Result<accountsync::Bearer>> answers;
  std::vector<std::string> rejected;
  base::Result<accountsync::Bearer> Bearer(const base::Context&) override {
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void RejectBearer(const base::Secret& t) override { rejected.emplace_back(t.Reveal()); }
};

TEST(RefreshingTransportTest, RefreshesOnce) {
  base::Context bg;
  const Page ok{.NextCursor = "c"};
  struct Case {
    std::string name;
    std::vector<base::Result<Page>> answers;
    std::vector<base::Result<accountsync::Bearer>> bearers;
    std::string wantCode;  // empty: success
    size_t wantCalls;
  };
  // In "refreshed", t1 is refused and rejected, t2 is fetched and the second call succeeds. A
  // bearer for acc_2 is never tried, so there is one call. A second refusal is final. If
  // credentials are temporarily unavailable the caller sees "unavailable", while a changed session
  // leaves "unauthorized". A rate limit passes through without asking for a bearer, which is why
  // that list is empty.
  std::vector<Case> cases = {
      {"refreshed",
       {ServiceError("unauthorized"), ok},
       {Bearer{"acc_1", base::Secret("t2")}},
       "",
       2},
      {"another account",
       {ServiceError("unauthorized")},
       {Bearer{"acc_2", base::Secret("t2")}},
       "unauthorized",
       1},
      {"twice unauthorized",
       {ServiceError("unauthorized"), ServiceError("unauthorized")},
       {Bearer{"acc_1", base::Secret("t2")}},
       "unauthorized",
       2},
      {"credentials unavailable",
       {ServiceError("unauthorized")},
       {base::Errorf("{}: {}", ErrCredentialsUnavailable, base::Error::New("x"))},
       "unavailable",
       1},
      {"credentials gone",
       {ServiceError("unauthorized")},
       {base::Error(ErrSessionChanged)},
       "unauthorized",
       1},
      {"other refusal untouched", {ServiceError("rate_limited", 5s)}, {}, "rate_limited", 1},
  };
  for (const Case& c : cases) {
    auto inner = std::make_shared<ScriptedPull>();
    inner->answers.assign(c.answers.begin(), c.answers.end());
    auto creds = std::make_shared<ScriptedCreds>();
    creds->answers.assign(c.bearers.begin(), c.bearers.end());
    auto t = NewRefreshingTransport(inner, creds, creds, "acc_1");
    auto r = t->Pull(bg, base::Secret("t1"), "");
    if (c.wantCode.empty()) {
      EXPECT_THAT(r, IsOk()) << c.name;
      EXPECT_EQ(inner->tokens, (std::vector<std::string>{"t1", "t2"})) << c.name;
      EXPECT_EQ(creds->rejected, std::vector<std::string>{"t1"}) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(HasCode(r.error(), c.wantCode)) << c.name << ": " << r.error().Text();
    }
    EXPECT_EQ(inner->tokens.size(), c.wantCalls) << c.name;
  }
}

// ---- TokenSource over the session manager ----

TEST(TokenSourceTest, BearerFailsOnceTheManagersEpochMoved) {
  base::FakeClock clock;
  account::testutil::ScriptedAPI api;
  account::testutil::MemoryStore store;
  account::Manager m(api, store, clock);
  m.Begin(account::testutil::MakeTokens('a'));
  auto creds = ManagerCredentials(m, "acc_1");
  base::Context bg;
  // No API answer is scripted yet, so this token has to come from the session begun above.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Bearer b, creds->Bearer(bg));
  EXPECT_EQ(b.AccountID, "acc_1");
  EXPECT_EQ(b.Token.Reveal(), account::testutil::Token43('a'));
  creds->RejectBearer(b.Token);  // forgets the cached token
  // A second Begin moves the epoch. The source fails although its account ID is unchanged, because
  // it is tied to the session it was created in.
  m.Begin(account::testutil::MakeTokens('b'));
  EXPECT_THAT(creds->Bearer(bg), ErrorIs(ErrSessionChanged));
  // A token function that fails temporarily is "credentials unavailable".
  auto fresh = ManagerCredentials(m, "acc_1");
  // Drops the cached token so that the next Bearer has to ask the API, where the scripted failure
  // waits.
  m.RejectAccess(account::testutil::Token43('b'));
  api.Push({.result = account::NewError(account::KindUnavailable)});
  EXPECT_THAT(fresh->Bearer(bg), ErrorIs(ErrCredentialsUnavailable));
  // A forbidden answer is not temporary, so it must come through without the "credentials
  // unavailable" wrapping.
  api.Push({.result = account::NewError(account::KindForbidden)});
  auto other = fresh->Bearer(bg);
  ASSERT_FALSE(other);
  EXPECT_FALSE(base::Is(other.error(), ErrCredentialsUnavailable));
}

}  // namespace
}  // namespace sonavel::accountsync
