// A walk through the account and sync endpoints with the program's HTTP
// client alone, as two devices of one account would take it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/regex/regex.h"
#include "contracts/account-sync/records.h"
#include "testing/matchers.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/sync.h"
#include "tools/fake-service/test_client.h"

namespace sonavel::tools::fakeservice {
namespace {

using json = nlohmann::json;
using ::sonavel::testing::IsOk;
using ::testing::SizeIs;
using namespace std::chrono_literals;

constexpr std::string_view kEmail = "walk@example.org";

bool Matches(std::string_view pattern, std::string_view text) {
  return base::regex::Regex(pattern).FullMatch(text);
}

// Both arguments are spliced in as raw JSON. The operations are objects separated by commas,
// without the brackets; a nonempty extra must end with its own comma, as in "streamEpoch":"1",
// because the operations member follows it directly.
std::string Envelope(const std::string& ops, const std::string& extra = "") {
  return R"({"protocolVersion":1,"platformFamily":"desktop",)" + extra + R"("operations":[)" + ops +
         "]}";
}

class WalkTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use the service and
  // the client without null checks.
  void SetUp() override {
    auto s = FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    http_ = std::make_unique<testutil::Client>(*svc_);
  }

  // A PIN sign-in over HTTP; the token answer.
  json SignIn(std::string_view label) {
    // The answer to this request isn't where the PIN comes from: the test reads it from the
    // service's account store, in place of the mail a user would get.
    auto asked = http_->Post("/v1/account/auth/request",
                             json{{"email", kEmail}, {"purpose", "signin"}}.dump());
    EXPECT_EQ(asked.status, 202) << asked.body << asked.error;
    auto pin = svc_->Accounts().Pin(kEmail);
    // ASSERT macros can't be used in a function that returns a value, so a missing PIN is noted
    // here and an empty one is sent on, which the status check below then reports.
    EXPECT_TRUE(pin.has_value());
    auto verified = http_->Post("/v1/account/auth/verify", json{{"email", kEmail},
                                                                {"purpose", "signin"},
                                                                {"pin", pin.value_or("")},
                                                                {"deviceLabel", label}}
                                                               .dump());
    EXPECT_EQ(verified.status, 200) << verified.body;
    // With exceptions off, a body that isn't JSON gives a discarded value instead of throwing.
    // Callers can tell it by is_object() being false.
    return json::parse(verified.body, nullptr, false);
  }

  // An empty cursor asks for the stream from its start. The cursor goes into the query unescaped.
  // Any status but 200 gives a null value, and a caller that needs the reason passes a status
  // pointer.
  json Pull(const std::string& token, const std::string& cursor, int* status = nullptr) {
    std::string q = "/v1/account/sync/pull?platformFamily=desktop&protocolVersion=1";
    if (!cursor.empty()) q += "&cursor=" + cursor;
    auto a = http_->Get(q, token);
    if (status) *status = a.status;
    return a.status == 200 ? json::parse(a.body) : json();
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // client goes before the service it refers to, and the service before the clock it was given a
  // pointer to. The fixed start, midnight on 1 March 2026, lets the test compare times exactly.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)};
  std::unique_ptr<FakeService> svc_;
  std::unique_ptr<testutil::Client> http_;
};

TEST_F(WalkTest, TwoDevicesOfOneAccount) {
  // ---- sign-in: PIN, verify, refresh ----
  json first = SignIn("Laptop");
  ASSERT_TRUE(first.is_object());
  const std::string account = first["accountID"];
  EXPECT_TRUE(Matches("^[A-Za-z0-9_-]{43}$", first["accessToken"].get<std::string>()));
  EXPECT_TRUE(Matches("^[A-Za-z0-9_-]{43}$", first["refreshToken"].get<std::string>()));
  // The first character after the prefix can't be 0, so an ID with leading zeros fails the match.
  // The account ID below follows the same form.
  EXPECT_TRUE(Matches("^dev_[1-9a-z][0-9a-z]{0,12}$", first["deviceID"].get<std::string>()));
  EXPECT_TRUE(Matches("^acc_[1-9a-z][0-9a-z]{0,12}$", account));
  std::string code = first["accountCode"];
  EXPECT_TRUE(Matches("^[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}$", code));
  // The code is shown as two groups of four with a dash at index 4. The check takes the eight
  // characters without it, hence the two substrings around that index.
  EXPECT_TRUE(PublicCodeValid(code.substr(0, 4) + code.substr(5)));
  EXPECT_EQ(first["authTime"], "2026-03-01T00:00:00Z");
  EXPECT_EQ(first["accessExpiresIn"], 3600);

  // A refresh replaces the refresh token and keeps the device. The spent token then gets 401, yet
  // the access token from the refresh goes on working: the laptop's pushes below use it.
  auto refreshed =
      http_->Post("/v1/account/auth/refresh", json{{"refreshToken", first["refreshToken"]}}.dump());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  json r1 = json::parse(refreshed.body);
  EXPECT_NE(r1["refreshToken"], first["refreshToken"]);
  EXPECT_EQ(r1["deviceID"], first["deviceID"]);
  auto reused =
      http_->Post("/v1/account/auth/refresh", json{{"refreshToken", first["refreshToken"]}}.dump());
  EXPECT_EQ(reused.status, 401);
  const std::string laptop = r1["accessToken"];

  // ---- a favorite and a custom station from the first device ----
  const std::string push1 = Envelope(
      R"({"operationID":"sop_1a","type":"create","namespace":"shared","kind":"favorite","key":"fav:st_1a","payload":{"stationID":"st_1a","customName":"Jazz"}},)"
      R"({"operationID":"sop_1b","type":"create","namespace":"shared","kind":"customStation","key":"cs_2b","payload":{"name":"Mine","inputURL":"https://stream.example/live"}})");
  auto pushed = http_->Post("/v1/account/sync/push", push1, laptop);
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  json answer = json::parse(pushed.body);
  EXPECT_EQ(answer["streamEpoch"], "1");
  EXPECT_EQ(answer["incomplete"], false);
  ASSERT_THAT(answer["results"], SizeIs(2));
  EXPECT_EQ(answer["results"][0]["status"], "applied");
  // Versions are taken from the account's sequence and sent as strings. The favorite gets 1 and
  // the station 2; the phone's rename later makes the station 3, and the favorite's rename makes
  // it 4.
  EXPECT_EQ(answer["results"][0]["current"]["version"], "1");
  EXPECT_EQ(answer["results"][1]["current"]["record"]["name"], "Mine");

  // ---- the second device pulls them ----
  json second = SignIn("Phone");
  EXPECT_EQ(second["accountID"], account);
  const std::string phone = second["accessToken"];
  // One event a page forces the two records onto two pages, so that hasMore and nextCursor are
  // both put to use. The setting stays for the rest of the test.
  svc_->Sync().SetPageSize(1);
  json page = Pull(phone, "");
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page["hasMore"], true);
  EXPECT_EQ(page["upperSequence"], "2");
  ASSERT_THAT(page["events"], SizeIs(1));
  EXPECT_EQ(page["events"][0]["key"], "fav:st_1a");
  // The push sent no positionKey; the service added it to the stored record.
  EXPECT_EQ(page["events"][0]["record"],
            json::parse(R"({"customName":"Jazz","positionKey":"V","stationID":"st_1a"})"));
  json page2 = Pull(phone, page["nextCursor"]);
  ASSERT_THAT(page2["events"], SizeIs(1));
  EXPECT_EQ(page2["hasMore"], false);
  const json& cs = page2["events"][0];
  EXPECT_EQ(cs["sequence"], "2");
  // Record data goes out in the contract's canonical form.
  std::string data = cs["record"].dump();
  // The dump has its keys in sorted order, since that is how the JSON library keeps objects.
  // Normalizing must give back the same string, so a difference in key order or spacing alone
  // would fail here.
  EXPECT_THAT(
      contracts::accountsync::NormalizeRecordData("customStation", "desktop", "cs_2b", data),
      ::sonavel::testing::IsOkAndHolds(data));
  const std::string cursor = page2["nextCursor"];
  EXPECT_THAT(Pull(phone, cursor)["events"], SizeIs(0));

  // ---- a stale patch meets the phone's newer name ----
  auto patch = [](const std::string& id, const std::string& name) {
    return Envelope(
        R"({"operationID":")" + id +
        R"(","type":"patch","namespace":"shared","kind":"customStation","key":"cs_2b","baseVersion":"2","payload":{"fieldMask":["name"],"values":{"name":")" +
        name + R"("}}})");
  };
  json byPhone =
      json::parse(http_->Post("/v1/account/sync/push", patch("sop_2a", "Phone name"), phone).body);
  EXPECT_EQ(byPhone["results"][0]["status"], "applied");
  json byLaptop = json::parse(
      http_->Post("/v1/account/sync/push", patch("sop_2b", "Laptop name"), laptop).body);
  EXPECT_EQ(byLaptop["results"][0]["status"], "conflict");
  // A conflict carries the record as it now stands, which lets the losing device see the newer
  // name without another pull.
  EXPECT_EQ(byLaptop["results"][0]["current"]["version"], "3");
  EXPECT_EQ(byLaptop["results"][0]["current"]["record"]["name"], "Phone name");

  // ---- an epoch bump: 409, then a snapshot ----
  EXPECT_EQ(svc_->Sync().BumpEpoch(account), 2);
  int status = 0;
  Pull(phone, cursor, &status);
  EXPECT_EQ(status, 409);
  // A push that names the old epoch is refused as a whole, with 409 and a code at the top level
  // instead of a result for each operation. The delete must leave no trace: the snapshot below
  // still counts the favorite.
  auto stale = http_->Post(
      "/v1/account/sync/push",
      Envelope(
          R"({"operationID":"sop_3a","type":"delete","namespace":"shared","kind":"favorite","key":"fav:st_1a","baseVersion":"1","payload":{}})",
          R"("streamEpoch":"1",)"),
      laptop);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(json::parse(stale.body)["code"], "resync_required");
  auto made = http_->Post("/v1/account/sync/snapshots",
                          R"({"protocolVersion":1,"platformFamily":"desktop"})", phone);
  ASSERT_EQ(made.status, 200) << made.body;
  json manifest = json::parse(made.body);
  EXPECT_TRUE(Matches("^[A-Za-z0-9_-]{22}$", manifest["snapshotID"].get<std::string>()));
  EXPECT_EQ(manifest["streamEpoch"], "2");
  // The sequence runs on across the epoch bump. Two creates and the phone's patch make 3; the
  // laptop's conflict and the refused delete used no number.
  EXPECT_EQ(manifest["upperSequence"], "3");
  // Ten minutes after the test's clock, which hasn't moved since the start.
  EXPECT_EQ(manifest["expiresAt"], "2026-03-01T00:10:00Z");
  ASSERT_EQ(manifest["pageCount"], manifest["pages"].size());
  size_t entries = 0;
  for (const json& p : manifest["pages"]) {
    auto got =
        http_->Get("/v1/account/sync/snapshots/" + manifest["snapshotID"].get<std::string>() +
                       "/pages/" + std::to_string(p["page"].get<int>()) + "?platformFamily=desktop",
                   phone);
    ASSERT_EQ(got.status, 200) << got.body;
    // Size and hash are checked on the body as received, before parsing, because they describe the
    // exact bytes of the page. Parsing and dumping it again could change them.
    EXPECT_EQ(got.body.size(), p["bytes"].get<size_t>());
    EXPECT_EQ(base::crypto::Sha256Hex(got.body), p["sha256"]);
    json doc = json::parse(got.body);
    EXPECT_EQ(doc["snapshotID"], manifest["snapshotID"]);
    EXPECT_EQ(doc["upperSequence"], "3");
    entries += doc["entries"].size();
  }
  // The favorite and the custom station, summed over all pages, so the count holds however the
  // entries are split.
  EXPECT_EQ(entries, 2u);
  // Pulls go on from the snapshot's cursor.
  status = 0;
  EXPECT_THAT(Pull(phone, manifest["nextCursor"], &status)["events"], SizeIs(0));
  // A refused pull gives a null value, whose missing events also have size 0. The status is what
  // shows that this pull succeeded and was simply empty.
  EXPECT_EQ(status, 200);

  // ---- a push whose answer is lost, sent again ----
  ASSERT_THAT(svc_->Fail("sync.push", Fault::LoseAnswer()), IsOk());
  const std::string rename = Envelope(
      R"({"operationID":"sop_4a","type":"patch","namespace":"shared","kind":"favorite","key":"fav:st_1a","baseVersion":"1","payload":{"fieldMask":["customName"],"values":{"customName":"Smooth"}}})",
      R"("streamEpoch":"2",)");
  auto lost = http_->Post("/v1/account/sync/push", rename, laptop);
  EXPECT_EQ(lost.status, 0);
  EXPECT_FALSE(lost.error.empty());
  const int64_t seq = svc_->Sync().Sequence(account);
  EXPECT_EQ(seq, 4) << "the lost push was applied";
  // The resend has the same operation ID and the same content, so the service repeats the first
  // result and applies nothing. Its base version 1 is behind the favorite's version 4 by now, but
  // that doesn't turn the replay into a conflict.
  auto again = http_->Post("/v1/account/sync/push", rename, laptop);
  ASSERT_EQ(again.status, 200) << again.body;
  json replay = json::parse(again.body);
  EXPECT_EQ(replay["results"][0]["status"], "applied");
  EXPECT_EQ(replay["results"][0]["current"]["version"], "4");
  EXPECT_EQ(svc_->Sync().Sequence(account), seq) << "applied once";
  EXPECT_EQ(http_->Post("/v1/account/sync/push", rename, laptop).body, again.body);
  // The same ID with another operation is refused.
  std::string other = rename;
  // Only the new name differs, while the ID stays sop_4a. The service therefore compares the
  // content as well as the ID, and rejects the operation instead of replaying the earlier result.
  other.replace(other.find("Smooth"), 6, "Bebop!");
  json clash = json::parse(http_->Post("/v1/account/sync/push", other, laptop).body);
  EXPECT_EQ(clash["results"][0]["status"], "rejected");
  EXPECT_EQ(clash["results"][0]["code"], "operation_id_reused");
  auto lostOnes = svc_->Requests("sync.push");
  ASSERT_FALSE(lostOnes.empty());
  // The log keeps the fault with the exchange it struck. Of all the pushes in this test, exactly
  // one may carry it.
  EXPECT_EQ(std::count_if(lostOnes.begin(), lostOnes.end(),
                          [](const Exchange& x) { return x.fault == Fault::Kind::kLoseAnswer; }),
            1);

  // ---- expiry on the service's clock ----
  clock_.Advance(3601s);
  EXPECT_EQ(Pull(laptop, "").is_null(), true);
  auto expired = http_->Get("/v1/account/devices", laptop);
  EXPECT_EQ(expired.status, 401);
  // Expiry ends the access token, not the sign-in's device: both the laptop and the phone stay
  // listed.
  EXPECT_EQ(svc_->Accounts().Devices(account).size(), 2u);
}

}  // namespace
}  // namespace sonavel::tools::fakeservice
