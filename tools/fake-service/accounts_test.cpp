/*
 * Checks the fake account service from the outside: requests go over HTTP through the test client,
 * and the model's own methods supply what a client would get elsewhere, such as the mailed PIN, or
 * change the model's state and settings. The public code functions are tested alone, without a
 * service. The other tests share a fixture that starts a new service on a fake clock, so PIN, link
 * and sign-in ages change only when a test advances the clock or ages a sign-in. Within a test the
 * steps build on each other: tokens, IDs and elapsed time from earlier requests decide the later
 * answers.
 */
#include "tools/fake-service/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/regex/regex.h"
#include "testing/matchers.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/sync.h"
#include "tools/fake-service/test_client.h"

namespace sonavel::tools::fakeservice {
namespace {

using json = nlohmann::json;
using ::sonavel::testing::IsOk;
using ::testing::SizeIs;
using namespace std::chrono_literals;

TEST(PublicCode, LuhnModThirtyTwo) {
  // The check character makes the weighted sum a multiple of 32.
  EXPECT_EQ(PublicCodeCheck("0000000"), '0');
  EXPECT_EQ(PublicCodeCheck("0000001"), 'Y');  // 1*2 = 2 -> 30
  EXPECT_EQ(PublicCodeCheck("000000Z"), '1');  // 31*2 = 62: 1 + 30 = 31 -> 1
  EXPECT_EQ(PublicCodeCheck("000000I"), '\0');
  EXPECT_TRUE(PublicCodeValid("0000001Y"));
  // Each of these four fails for its own reason: a wrong check character, lower case, seven
  // characters instead of eight, and a hyphen within eight characters.
  EXPECT_FALSE(PublicCodeValid("0000001Z"));
  EXPECT_FALSE(PublicCodeValid("0000001y"));
  EXPECT_FALSE(PublicCodeValid("000001Y"));
  EXPECT_FALSE(PublicCodeValid("0000-01Y"));
  // Every single-character change of a valid code is caught.
  const std::string good = std::string("ABCDEFG") + PublicCodeCheck("ABCDEFG");
  ASSERT_TRUE(PublicCodeValid(good));
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Tries 8 positions with 31 other characters each, 248 codes. Doubling with the digit sum maps
  // the 32 values one to one (15 gives 30, 16 gives 1, 31 gives 31), so a single change always
  // shifts the sum by a nonzero amount below 32.
  for (size_t i = 0; i < good.size(); ++i) {
    for (char c : alphabet) {
      if (c == good[i]) continue;
      std::string bad = good;
      bad[i] = c;
      EXPECT_FALSE(PublicCodeValid(bad)) << bad;
    }
  }
}

// Members are destroyed in reverse order: the client goes before the service it was built on, and
// the service before the clock it points to. Keep the declarations in this order.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start({.clock = &clock_});
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use svc_ and
    // http_ without checking them.
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    http_ = std::make_unique<testutil::Client>(*svc_);
  }
  testutil::Answer Post(std::string_view path, const json& body, std::string_view bearer = "") {
    // A null body is sent as no body at all; dump() would turn it into the text "null".
    return http_->Post(path, body.is_null() ? "" : body.dump(), bearer);
  }
  Tokens SignIn(std::string_view email, std::string_view label = "Device") {
    auto t = svc_->Accounts().SignIn(email, label);
    // ASSERT_THAT can't be used in a function that returns a value, so a failed sign-in is
    // recorded and the test goes on with empty tokens.
    EXPECT_THAT(t, IsOk());
    return t.value_or(Tokens{});
  }

  // Starts at midnight UTC on 2026-03-01; the RFC 3339 strings expected below are counted from
  // this moment.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)};
  std::unique_ptr<FakeService> svc_;
  std::unique_ptr<testutil::Client> http_;
};

TEST_F(AccountsTest, PinRules) {
  const json ask = {{"email", "pin@example.org"}, {"purpose", "signin"}};
  testutil::Answer first = Post("/v1/account/auth/request", ask);
  ASSERT_EQ(first.status, 202);
  EXPECT_EQ(json::parse(first.body), json::parse(R"({"expiresIn":600,"resendAfter":30})"));
  std::string pin = *svc_->Accounts().Pin("pin@example.org");
  EXPECT_TRUE(base::regex::Regex("^[0-9]{6}$").FullMatch(pin));
  // Too soon for another.
  clock_.Advance(10s);
  testutil::Answer again = Post("/v1/account/auth/request", ask);
  EXPECT_EQ(again.status, 429);
  // 10 of the 30 seconds have passed, so 20 remain. The header carries the same number as the JSON
  // body.
  EXPECT_EQ(again.headers.Get("Retry-After"), "20");
  EXPECT_EQ(json::parse(again.body)["retryAfterSeconds"], 20);
  // Refused forms.
  EXPECT_EQ(Post("/v1/account/auth/request", {{"email", "Pin@example.org"}, {"purpose", "signin"}})
                .status,
            400);
  EXPECT_EQ(
      Post("/v1/account/auth/request", {{"email", "pin@example.org"}, {"purpose", "login"}}).status,
      400);
  // This is the same address and purpose, still inside the resend wait, yet the unknown field
  // gives 400 and not 429: the form is checked before the wait.
  EXPECT_EQ(Post("/v1/account/auth/request",
                 {{"email", "pin@example.org"}, {"purpose", "signin"}, {"x", 1}})
                .status,
            400);
  // Five wrong PINs end it; the right one then fails too.
  const std::string wrong = pin == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Post("/v1/account/auth/verify",
                   {{"email", "pin@example.org"}, {"purpose", "signin"}, {"pin", wrong}})
                  .status,
              401);
  }
  EXPECT_EQ(Post("/v1/account/auth/verify",
                 {{"email", "pin@example.org"}, {"purpose", "signin"}, {"pin", pin}})
                .status,
            401);
  EXPECT_FALSE(svc_->Accounts().Pin("pin@example.org").has_value());
  // A PIN dies at its time.
  clock_.Advance(30s);
  ASSERT_EQ(Post("/v1/account/auth/request", ask).status, 202);
  pin = *svc_->Accounts().Pin("pin@example.org");
  // Exactly the lifetime, not a second more: a PIN is already dead at the instant it expires.
  clock_.Advance(600s);
  EXPECT_EQ(Post("/v1/account/auth/verify",
                 {{"email", "pin@example.org"}, {"purpose", "signin"}, {"pin", pin}})
                .status,
            401);
}

TEST_F(AccountsTest, DevicesRevokeAndStatus) {
  Tokens a = SignIn("dev@example.org", "Laptop");
  Tokens b = SignIn("dev@example.org", "Phone");
  ASSERT_EQ(a.accountID, b.accountID);
  json list = json::parse(http_->Get("/v1/account/devices", a.accessToken).body);
  ASSERT_THAT(list["devices"], SizeIs(2));
  // The list is in creation order, so index 0 is the laptop, and "current" marks the device whose
  // token made the request.
  EXPECT_EQ(list["devices"][0]["current"], true);
  EXPECT_EQ(list["devices"][1]["label"], "Phone");
  EXPECT_EQ(list["devices"][1]["method"], "pin");
  EXPECT_EQ(http_->Do("DELETE", "/v1/account/devices/" + b.deviceID, "", a.accessToken).status,
            204);
  EXPECT_EQ(http_->Get("/v1/account/devices", b.accessToken).status, 401);
  EXPECT_EQ(Post("/v1/account/auth/refresh", {{"refreshToken", b.refreshToken}}).status, 401);
  // A revoked device counts as not found here, so deleting it a second time gives 404, not another
  // 204.
  EXPECT_EQ(http_->Do("DELETE", "/v1/account/devices/" + b.deviceID, "", a.accessToken).status,
            404);

  EXPECT_EQ(json::parse(http_->Get("/v1/status").body),
            json::parse(R"({"features":{"account":true,"accountSync":true,"podcasts":true,
                "podcastSync":true,"sourceCategories":true}})"));
  // Fields left out of the initializer keep their default of true. That is why podcastSync is
  // still on below although podcasts is off: the switches are reported independently.
  svc_->Accounts().SetFeatures({.account = true, .accountSync = false, .podcasts = false});
  json off = json::parse(http_->Get("/v1/status").body)["features"];
  EXPECT_EQ(off["accountSync"], false);
  EXPECT_EQ(off["podcastSync"], true);
}

TEST_F(AccountsTest, DeviceLinkThroughItsStates) {
  Tokens host = SignIn("link@example.org", "Laptop");
  svc_->Accounts().SetWebHost("web.sonavel.test");
  testutil::Answer made = http_->Post("/v1/account/device-links", "", host.accessToken);
  ASSERT_EQ(made.status, 201) << made.body;
  json link = json::parse(made.body);
  const std::string id = link["id"], token = link["token"];
  EXPECT_TRUE(base::regex::Regex("^lnk_[1-9a-z][0-9a-z]{0,12}$").FullMatch(id));
  EXPECT_TRUE(base::regex::Regex("^[A-Za-z0-9_-]{22}$").FullMatch(token));
  EXPECT_EQ(link["url"], "https://web.sonavel.test/link#" + token);
  EXPECT_EQ(link["expiresAt"], "2026-03-01T00:10:00Z");
  // Nothing claimed yet; a poll secret is needed to read the state.
  EXPECT_THAT(
      json::parse(http_->Get("/v1/account/device-links/pending", host.accessToken).body)["links"],
      SizeIs(0));
  // The host's access token is valid, but this endpoint takes only the link's poll secret as
  // bearer.
  EXPECT_EQ(http_->Get("/v1/account/device-links/" + id, host.accessToken).status, 401);
  // Approving before a claim is a conflict.
  EXPECT_EQ(
      Post("/v1/account/device-links/" + id + "/approve", {{"decision", "allow"}}, host.accessToken)
          .status,
      409);

  testutil::Answer redeemed =
      Post("/v1/account/device-links/redeem",
           {{"token", token}, {"deviceLabel", "Tablet"}, {"attributes", {{"os", "linux"}}}});
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  json claim = json::parse(redeemed.body);
  const std::string secret = claim["pollSecret"];
  EXPECT_TRUE(
      base::regex::Regex("^[0-9]{4}$").FullMatch(claim["comparisonCode"].get<std::string>()));
  EXPECT_EQ(Post("/v1/account/device-links/redeem", {{"token", token}}).status, 401);  // used
  json pending = json::parse(http_->Get("/v1/account/device-links/pending", host.accessToken).body);
  ASSERT_THAT(pending["links"], SizeIs(1));
  EXPECT_EQ(pending["links"][0]["comparisonCode"], claim["comparisonCode"]);
  EXPECT_EQ(pending["links"][0]["deviceLabel"], "Tablet");
  // Polls as the claiming device does, with the secret as bearer. The secret keeps working after
  // the link is consumed, which the last call relies on.
  auto state = [&] {
    return json::parse(http_->Get("/v1/account/device-links/" + id, secret).body)["status"];
  };
  EXPECT_EQ(state(), "claimed");
  EXPECT_EQ(http_->Post("/v1/account/device-links/" + id + "/complete", "", secret).status, 409);

  // An old sign-in must re-authenticate before approving.
  svc_->Accounts().AgeSignIn(host.deviceID, 2h);
  testutil::Answer refused = Post("/v1/account/device-links/" + id + "/approve",
                                  {{"decision", "allow"}}, host.accessToken);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body)["code"], "reauth_required");
  ASSERT_EQ(Post("/v1/account/auth/request", {{"email", "link@example.org"}, {"purpose", "signin"}})
                .status,
            202);
  // With a bearer token, verify renews the sign-in of the calling device instead of making a new
  // one, so the answer has no new tokens. The count of two devices at the end depends on this.
  testutil::Answer reauth = Post("/v1/account/auth/verify",
                                 {{"email", "link@example.org"},
                                  {"purpose", "signin"},
                                  {"pin", *svc_->Accounts().Pin("link@example.org")}},
                                 host.accessToken);
  ASSERT_EQ(reauth.status, 200) << reauth.body;
  json re = json::parse(reauth.body);
  EXPECT_FALSE(re.contains("accessToken"));
  EXPECT_EQ(re["deviceID"], host.deviceID);
  // The clock has not moved in this test, so the renewed time is the start time, no longer two
  // hours before it.
  EXPECT_EQ(re["authTime"], "2026-03-01T00:00:00Z");
  EXPECT_EQ(
      Post("/v1/account/device-links/" + id + "/approve", {{"decision", "allow"}}, host.accessToken)
          .status,
      204);
  EXPECT_EQ(state(), "approved");

  testutil::Answer done = http_->Post("/v1/account/device-links/" + id + "/complete", "", secret);
  ASSERT_EQ(done.status, 200) << done.body;
  json tokens = json::parse(done.body);
  EXPECT_EQ(tokens["accountID"], host.accountID);
  EXPECT_EQ(state(), "consumed");
  std::vector<Device> devices = svc_->Accounts().Devices(host.accountID);
  ASSERT_THAT(devices, SizeIs(2));
  EXPECT_EQ(devices[1].method, "link");
  // The attributes are kept as JSON text. The comparison is exact, and matches because dump()
  // writes no spaces.
  EXPECT_EQ(devices[1].attributes, R"({"os":"linux"})");
  EXPECT_EQ(http_->Get("/v1/account/devices", tokens["accessToken"].get<std::string>()).status,
            200);
}

TEST_F(AccountsTest, LinkQuotaExpiryAndRejection) {
  Tokens host = SignIn("quota@example.org");
  svc_->Accounts().SetLinkQuota(2);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    testutil::Answer a = http_->Post("/v1/account/device-links", "", host.accessToken);
    ASSERT_EQ(a.status, 201);
    ids.push_back(json::parse(a.body)["id"]);
  }
  testutil::Answer over = http_->Post("/v1/account/device-links", "", host.accessToken);
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(json::parse(over.body)["code"], "link_quota");
  // A rejected link no longer counts; nor does an expired one.
  EXPECT_EQ(Post("/v1/account/device-links/" + ids[0] + "/approve", {{"decision", "reject"}},
                 host.accessToken)
                .status,
            204);
  EXPECT_EQ(http_->Post("/v1/account/device-links", "", host.accessToken).status, 201);
  // Reaches the 600 s link lifetime exactly, which ends both open links. The host's access token
  // lasts 3600 s, so it still works for the request after the loop.
  clock_.Advance(600s);
  for (const Link& l : svc_->Accounts().Links(host.accountID)) {
    EXPECT_TRUE(l.status == "rejected" || l.status == "expired") << l.status;
  }
  EXPECT_EQ(http_->Post("/v1/account/device-links", "", host.accessToken).status, 201);
}

TEST_F(AccountsTest, EmailChangeAndDeletion) {
  Tokens t = SignIn("old@example.org");
  SignIn("taken@example.org");
  // Gives the account a sync record, so that the empty list after deletion shows the data was
  // dropped and not that there never was any.
  ASSERT_THAT(svc_->Sync().PutFavorite(t.accountID, "st_1a"), IsOk());
  EXPECT_EQ(
      Post("/v1/account/email/request", {{"email", "taken@example.org"}}, t.accessToken).status,
      409);
  ASSERT_EQ(Post("/v1/account/email/request", {{"email", "new@example.org"}}, t.accessToken).status,
            202);
  std::string pin = *svc_->Accounts().Pin("new@example.org");
  const std::string wrong = pin == "000000" ? "111111" : "000000";
  // One wrong PIN uses up one of five attempts; the right one must still work afterwards.
  EXPECT_EQ(Post("/v1/account/email/confirm", {{"email", "new@example.org"}, {"pin", wrong}},
                 t.accessToken)
                .status,
            401);
  EXPECT_EQ(
      Post("/v1/account/email/confirm", {{"email", "new@example.org"}, {"pin", pin}}, t.accessToken)
          .status,
      204);
  EXPECT_EQ(svc_->Accounts().AccountOf("new@example.org"), t.accountID);
  EXPECT_FALSE(svc_->Accounts().AccountOf("old@example.org").has_value());

  svc_->Accounts().AgeSignIn(t.deviceID, 2h);
  EXPECT_EQ(http_->Do("DELETE", "/v1/account", "", t.accessToken).status, 403);
  // The age counts back from the present and isn't added to the earlier two hours, so zero makes
  // the sign-in fresh again.
  svc_->Accounts().AgeSignIn(t.deviceID, 0s);
  EXPECT_EQ(http_->Do("DELETE", "/v1/account", "", t.accessToken).status, 204);
  EXPECT_TRUE(svc_->Accounts().Deleted(t.accountID));
  EXPECT_EQ(http_->Get("/v1/account/devices", t.accessToken).status, 401);
  EXPECT_EQ(Post("/v1/account/auth/refresh", {{"refreshToken", t.refreshToken}}).status, 401);
  EXPECT_THAT(svc_->Sync().Records(t.accountID), SizeIs(0));
  // The address signs in to a new account.
  EXPECT_NE(SignIn("new@example.org").accountID, t.accountID);
}

}  // namespace
}  // namespace sonavel::tools::fakeservice
