// The service client against the fake service (and, for an answer of
// exactly the largest size, the scripted test server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discoverfeed/test_util.h"
#include "discoverfeed/wire.h"
#include "testing/matchers.h"
#include "testing/test_server.h"
#include "tools/fake-service/discover.h"

namespace sonavel::discoverfeed {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using testutil::Service;
namespace fake = tools::fakeservice;

// The same text on each call, so a test can compare the body the service received with a second
// request(). An encoding error would surface at value().
std::string request() {
  return encodeRequest({.Day = "2025-03-01", .TZ = "Asia/Tokyo", .Locale = "en"}).value();
}

// Each test gets a fake service of its own, so recorded requests, injected faults and reported
// tokens do not carry over. A failed ASSERT in SetUp keeps the test body from running with a null
// remote_.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = Service::Start();
    ASSERT_TRUE(s_);
    remote_ = s_->Remote();
    ASSERT_TRUE(remote_);
  }
  std::unique_ptr<Service> s_;
  std::shared_ptr<HTTPRemote> remote_;
};

TEST_F(RemoteTest, PostsWithTheBearerTokenAndGetsTheDaysFeed) {
  auto answer = remote_->Post(base::Context::Background(), request());
  ASSERT_THAT(answer, IsOk());
  auto feed = decodeFeed(*answer);
  ASSERT_THAT(feed, IsOk());
  // The answer goes through the same decode and clean steps as a real one; a feed for another day
  // than the one asked for would be of no use here, hence the fixed date in both places.
  auto [clean, ok] = cleanFeed("2025-03-01", "", *feed);
  EXPECT_TRUE(ok);
  EXPECT_EQ(clean.Source, "server");
  auto x = s_->svc->Requests("discover.feed");
  // Has to be an ASSERT, since x[0] is read next.
  ASSERT_EQ(x.size(), 1u);
  const auto& req = x[0].request;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/discover/feed");
  EXPECT_EQ(req.Get("Authorization"), "Bearer " + s_->tokens.accessToken);
  EXPECT_EQ(req.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.Get("Accept"), "application/json");
  EXPECT_EQ(req.Get("User-Agent"), "Sonavel/1 (+https://sonavel.example)");
  EXPECT_EQ(req.body, request());
}

TEST_F(RemoteTest, UnknownTokenIsRefusedAndReported) {
  // Changed after remote_ was built: the test relies on the token being fetched at the time of the
  // Post. The service then answers 401, which has to give both the error and one call of the
  // reject function with this token.
  s_->tokens.accessToken = "unknown-token";
  EXPECT_THAT(remote_->Post(base::Context::Background(), request()), ErrorIs(ErrTokenRefused));
  EXPECT_THAT(s_->rejected, ::testing::ElementsAre("unknown-token"));
}

TEST_F(RemoteTest, NoFeedIsItsOwnError) {
  // With the feed switched off the service answers 404, which must stay apart from other statuses.
  s_->svc->Discover().SetEnabled(false);
  auto r = remote_->Post(base::Context::Background(), request());
  EXPECT_THAT(r, ErrorIs(ErrNoServerFeed));
  EXPECT_THAT(r, ErrorHasText("discoverfeed: the server has no Discover feed"));
}

// Building a remote without a usable token succeeds; the refusal comes from Post. The three cases
// cover an empty function, a source that returns an error and a source that returns an empty
// secret.
TEST_F(RemoteTest, NoTokenSendsNothing) {
  struct Case {
    std::string name;
    TokenSource token;
  } cases[] = {
      {"no source", nullptr},
      {"source fails",
       [](const base::Context&) -> base::Result<base::Secret> { return base::Errorf("x: y"); }},
      {"empty token",
       [](const base::Context&) -> base::Result<base::Secret> { return base::Secret(""); }},
  };
  for (Case& c : cases) {
    // The reject function is null here, which is allowed: it is called only after a 401, and these
    // cases send no request.
    auto r = NewHTTPRemote(s_->svc->Origin(), s_->svc->Transport(), "", c.token, nullptr);
    ASSERT_THAT(r, IsOk());
    EXPECT_THAT((*r)->Post(base::Context::Background(), request()), ErrorIs(ErrTokenRefused))
        << c.name;
  }
  // One check after the loop covers all three cases, since they share the service.
  EXPECT_TRUE(s_->svc->Requests("discover.feed").empty());
}

TEST_F(RemoteTest, RedirectsAreNotFollowed) {
  // The target is on the same fake service, so a client that followed the redirect would leave a
  // "status" request behind, which the last line checks for.
  ASSERT_THAT(
      s_->svc->Fail("discover.feed", fake::Fault::Redirect(302, s_->svc->Url("/v1/status"))),
      IsOk());
  auto r = remote_->Post(base::Context::Background(), request());
  EXPECT_THAT(r, ErrorIs(ErrStatus));
  EXPECT_THAT(r, ErrorHasText("discoverfeed: status 302"));
  EXPECT_TRUE(s_->svc->Requests("status").empty());
}

TEST_F(RemoteTest, OtherStatusesAndLostAnswers) {
  ASSERT_THAT(s_->svc->Fail("discover.feed", fake::Fault::Status(503)), IsOk());
  EXPECT_THAT(remote_->Post(base::Context::Background(), request()),
              ErrorHasText("discoverfeed: status 503"));
  // No status arrives at all here, and the background context is never done, so the error is
  // ErrTransport.
  ASSERT_THAT(s_->svc->Fail("discover.feed", fake::Fault::LoseAnswer()), IsOk());
  EXPECT_THAT(remote_->Post(base::Context::Background(), request()), ErrorIs(ErrTransport));
  // Cancelled before the Post starts. The exchange fails as in the lost answer above, but now the
  // caller's context is done and its own error takes precedence over ErrTransport.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_THAT(remote_->Post(ctx, request()), ErrorIs(base::ErrCanceled));
}

TEST_F(RemoteTest, OneByteOverTheCapIsTooLarge) {
  // Together with RemoteSizeTest this pins both sides of the limit: kMaxAnswer bytes pass, one
  // more does not.
  ASSERT_THAT(s_->svc->Fail("discover.feed", fake::Fault::Oversize()), IsOk());
  EXPECT_THAT(remote_->Post(base::Context::Background(), request()), ErrorIs(ErrTooLarge));
}

TEST(RemoteSizeTest, ExactlyTheCapIsAccepted) {
  ::sonavel::testing::TestServer srv({.tls = true});
  // The opening text is 27 bytes and the closing quote and brace are 2, so kMaxAnswer - 29 letters
  // fill the body to exactly the cap.
  std::string body = R"({"day":"2025-03-01","pad":")";
  body += std::string(kMaxAnswer - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxAnswer);
  // The base given below ends in "/api", so this path also checks that the feed path is appended
  // to the base path and does not replace it.
  srv.Handle("POST", "/api/v1/discover/feed", [&](const ::sonavel::testing::Request&) {
    return ::sonavel::testing::Response::Data(200, "application/json", body);
  });
  base::http::TransportOptions o;
  // NewHTTPRemote takes HTTPS addresses only, so the server runs with TLS and the transport has to
  // be told to trust its certificate authority.
  o.tls.caFile = srv.CaFile().string();
  auto remote = NewHTTPRemote(
      srv.Origin() + "/api", base::http::Transport::New(o), "",
      [](const base::Context&) -> base::Result<base::Secret> { return base::Secret("t"); },
      nullptr);
  ASSERT_THAT(remote, IsOk());
  auto answer = (*remote)->Post(base::Context::Background(), request());
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->size(), kMaxAnswer);
  // The answer arrived whole: a cut-off text would lack the closing quote and brace and fail to
  // decode. The unknown "pad" member is ignored.
  EXPECT_THAT(decodeFeed(*answer), IsOk());
}

}  // namespace
}  // namespace sonavel::discoverfeed
