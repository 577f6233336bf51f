/*
 * Tests the fake service from outside, over HTTP, and compares the answers with the models that
 * the service object exposes. Each ServiceTest case starts its own service with a fake clock and a
 * client, so faults, accounts and records do not leak between cases. Most cases first get a good
 * answer and then change one thing at a time to see it refused. The last test starts the built
 * program as a child process and learns its addresses from what it prints.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/process/process.h"
#include "base/timeutil/timeutil.h"
#include "testing/matchers.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/analytics.h"
#include "tools/fake-service/catalog.h"
#include "tools/fake-service/discover.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/podcasts.h"
#include "tools/fake-service/releases.h"
#include "tools/fake-service/test_client.h"

namespace sonavel::tools::fakeservice {
namespace {

using json = nlohmann::json;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// The members are destroyed in reverse order: the client goes first, then the service it was made
// from, then the clock whose address the service was given. Keep the declarations in this order.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    http_ = std::make_unique<testutil::Client>(*svc_);
  }

  // 2026-03-01 09:00 UTC. The dates and times expected below are counted from here.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 9h};
  std::unique_ptr<FakeService> svc_;
  std::unique_ptr<testutil::Client> http_;
};

// ---- Discover ----

json FeedRequest() {
  // A request the service accepts, used as the base for the others. Its day is the fake clock's
  // day, also in Berlin, where 09:00 UTC is 10:00.
  return {{"protocolVersion", 1}, {"platformFamily", "desktop"},
          {"day", "2026-03-01"},  {"tz", "Europe/Berlin"},
          {"locale", "en"},       {"country", "DE"},
          {"lang", "de"},         {"personalize", true}};
}

TEST_F(ServiceTest, DiscoverComposesFromTheServedCatalogAndShows) {
  Tokens t = svc_->Accounts().SignIn("discover@example.org").value();
  // Neither a missing token nor an unknown one of 43 characters gets a page; both give 401,
  // although the body is valid.
  EXPECT_EQ(http_->Post("/v1/discover/feed", FeedRequest().dump()).status, 401);
  EXPECT_EQ(http_->Post("/v1/discover/feed", FeedRequest().dump(), std::string(43, 'x')).status,
            401);

  testutil::Answer cold = http_->Post("/v1/discover/feed", FeedRequest().dump(), t.accessToken);
  ASSERT_EQ(cold.status, 200) << cold.body;
  json feed = json::parse(cold.body);
  EXPECT_EQ(feed["day"], "2026-03-01");
  EXPECT_EQ(feed["algorithmVersion"], 1);
  EXPECT_EQ(feed["source"], "server");
  EXPECT_EQ(feed["generatedAt"], "2026-03-01T09:00:00Z");
  ASSERT_FALSE(feed["shelves"].empty());
  // The IDs the service itself holds. Each station, show or episode on the page must point back to
  // one of them, so the page cannot offer something the other endpoints do not know.
  std::set<std::string> stations, shows;
  for (const auto& s : svc_->Catalog().Stations()) stations.insert(s.ID);
  for (const auto& d : svc_->Podcasts().Directory()) shows.insert(d.showKey);
  std::set<std::string> kinds;
  for (const json& shelf : feed["shelves"]) {
    EXPECT_GE(shelf["items"].size(), 4u);
    for (const json& item : shelf["items"]) {
      kinds.insert(item["kind"]);
      if (item["kind"] == "station") {
        EXPECT_TRUE(stations.contains(item["key"])) << item;
      } else if (item["kind"] == "show") {
        EXPECT_TRUE(shows.contains(item["key"])) << item;
      } else if (item["kind"] == "episode") {
        // An episode is checked through the show it belongs to, not through its own key.
        EXPECT_TRUE(shows.contains(item["showKey"])) << item;
      }
    }
  }
  // The checks in the loop pass when a kind is absent, so this makes sure that stations were
  // really seen.
  EXPECT_TRUE(kinds.contains("station"));
  // The same request gives the same page.
  EXPECT_EQ(
      json::parse(
          http_->Post("/v1/discover/feed", FeedRequest().dump(), t.accessToken).body)["shelves"],
      feed["shelves"]);

  // Hints make a personal page.
  json personal = FeedRequest();
  // A new day as well as hints: the shelves must differ from the first page, and the shown days
  // below get a second entry.
  personal["day"] = "2026-03-02";
  personal["aiConsent"] = true;
  personal["hints"] = {
      {"follows", {svc_->Podcasts().ShowKey("guid")}},
      {"played", {{{"showKey", svc_->Podcasts().ShowKey("address")}, {"minutes", 90}}}},
      {"categories", {"7"}}};
  testutil::Answer p = http_->Post("/v1/discover/feed", personal.dump(), t.accessToken);
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_NE(json::parse(p.body)["shelves"], feed["shelves"]);
  // The first day was requested twice but is listed once, so a repeated request adds no day.
  EXPECT_THAT(svc_->Discover().ShownDays(t.accountID),
              ::testing::ElementsAre("2026-03-01", "2026-03-02"));

  // Requests are read member by member.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  // Each case spoils one thing in a fresh copy of the accepted request, so a 400 can be traced to
  // that change. The name is printed when a case fails.
  const Case bad[] = {
      {"unknown member", [](json& r) { r["extra"] = 1; }},
      {"no personalize", [](json& r) { r.erase("personalize"); }},
      {"day", [](json& r) { r["day"] = "2026-02-30"; }},
      {"tz Local", [](json& r) { r["tz"] = "Local"; }},
      {"locale", [](json& r) { r["locale"] = "de"; }},
      {"country", [](json& r) { r["country"] = "de"; }},
      {"lang", [](json& r) { r["lang"] = "de-AT"; }},
      {"protocol", [](json& r) { r["protocolVersion"] = 2; }},
      {"aiConsent false", [](json& r) { r["aiConsent"] = false; }},
      {"hints without personalize",
       [](json& r) {
         // Category "7" was accepted in the personal request above, so what is wrong here is hints
         // together with personalize false.
         r["personalize"] = false;
         r["hints"] = {{"categories", {"7"}}};
       }},
      {"empty hints", [](json& r) { r["hints"] = json::object(); }},
      {"empty follows",
       [](json& r) {
         r["hints"] = {{"follows", json::array()}};
       }},
      {"minutes",
       [](json& r) {
         // The key has the full 64 characters, which leaves the minutes as the value under test:
         // 10081 is one more than the 7 * 24 * 60 minutes of a week.
         r["hints"] = {{"played", {{{"showKey", std::string(64, 'a')}, {"minutes", 10081}}}}};
       }},
      {"category",
       [](json& r) {
         r["hints"] = {{"categories", {"0123"}}};
       }},
  };
  for (const Case& c : bad) {
    json r = FeedRequest();
    c.change(r);
    EXPECT_EQ(http_->Post("/v1/discover/feed", r.dump(), t.accessToken).status, 400) << c.name;
  }
  // The same request and token that gave 200 now give 404, so a switched-off endpoint looks as if
  // it did not exist.
  svc_->Discover().SetEnabled(false);
  EXPECT_EQ(http_->Post("/v1/discover/feed", FeedRequest().dump(), t.accessToken).status, 404);
}

TEST_F(ServiceTest, GuestStatisticsAreKeptPerInstall) {
  const std::string install(32, 'a');
  // Wraps the days in an envelope that is valid apart from them, so the cases below can vary
  // either part alone. No token is sent with it: the install ID is what the days are filed under.
  auto body = [&](json days) {
    return json{{"protocolVersion", 1},
                {"platformFamily", "desktop"},
                {"statsInstallID", install},
                {"analyticsConsent", true},
                {"days", days}};
  };
  // Two days in rising order. The second has no stations but still names the member, which is
  // accepted, while leaving out "genres" is refused below. The bare ID "cs" is accepted too, in
  // contrast to "cs_1a" below.
  json days = {
      {{"day", "2026-02-27"},
       {"stations", {{{"id", "st_1a"}, {"seconds", 600}}, {{"id", "cs"}, {"seconds", 60}}}},
       {"genres", {{{"id", "jazz"}, {"seconds", 660}}}}},
      {{"day", "2026-02-28"},
       {"stations", json::array()},
       {"genres", {{{"id", "rock"}, {"seconds", 5}}}}}};
  testutil::Answer ok = http_->Post("/v1/statistics/guest", body(days).dump());
  EXPECT_EQ(ok.status, 204);
  auto got = svc_->Discover().GuestDays(install);
  ASSERT_THAT(got, SizeIs(2));
  // Compared as a map, so the order in which the stations were sent does not matter.
  EXPECT_EQ(got["2026-02-27"].stations,
            (std::map<std::string, int64_t>{{"cs", 60}, {"st_1a", 600}}));
  EXPECT_EQ(got["2026-02-28"].genres.at("rock"), 5);

  struct Case {
    const char* name;
    json body;
  };
  json tooMany = json::array();
  for (int d = 1; d <= 32; ++d) {
    // January has 31 days, so the 32nd entry repeats 2026-01-31 to remain a real date.
    tooMany.push_back({{"day", fmt::format("2026-01-{:02}", d > 31 ? 31 : d)},
                       {"stations", json::array()},
                       {"genres", json::array()}});
  }
  // The lambdas are called on the spot, so each case holds a finished body. In the seconds cases,
  // 0 and 86401 lie on either side of the range, the latter one second more than a day has.
  const Case cases[] = {
      {"no consent",
       [&] {
         json b = body(days);
         b["analyticsConsent"] = false;
         return b;
       }()},
      {"install ID",
       [&] {
         json b = body(days);
         b["statsInstallID"] = "ABC";
         return b;
       }()},
      {"no days", body(json::array())},
      {"32 days", body(tooMany)},
      {"days out of order", body(json::array({days[1], days[0]}))},
      {"seconds 0", body({{{"day", "2026-02-27"},
                           {"stations", {{{"id", "st_1a"}, {"seconds", 0}}}},
                           {"genres", json::array()}}})},
      {"seconds 86401", body({{{"day", "2026-02-27"},
                               {"stations", {{{"id", "st_1a"}, {"seconds", 86401}}}},
                               {"genres", json::array()}}})},
      {"custom station ID", body({{{"day", "2026-02-27"},
                                   {"stations", {{{"id", "cs_1a"}, {"seconds", 1}}}},
                                   {"genres", json::array()}}})},
      {"station twice",
       body({{{"day", "2026-02-27"},
              {"stations", {{{"id", "st_1a"}, {"seconds", 1}}, {{"id", "st_1a"}, {"seconds", 2}}}},
              {"genres", json::array()}}})},
      {"no genres", body({{{"day", "2026-02-27"}, {"stations", json::array()}}})},
      {"unknown member",
       [&] {
         json b = body(days);
         b["x"] = 1;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_->Post("/v1/statistics/guest", c.body.dump()).status, 400) << c.name;
  }
  // 1048577 bytes is 1 MiB plus one. Spaces alone are not JSON either, so 413 instead of 400 shows
  // that the size is judged before the content.
  EXPECT_EQ(http_->Post("/v1/statistics/guest", std::string(1048577, ' ')).status, 413);
  svc_->Discover().SetGuestEnabled(false);
  // The body is the one that got 204 at the start; only the switch has changed.
  EXPECT_EQ(http_->Post("/v1/statistics/guest", body(days).dump()).status, 404);
}

// ---- analytics ----

TEST_F(ServiceTest, AnalyticsChecksTheEnvelopeAndKeepsEveryBody) {
  const std::string key = svc_->Analytics().APIKey();
  // Builds n events numbered from evt_1. The same arguments give the same text each time, because
  // json objects dump their members in sorted order, and the byte comparison at the end depends on
  // that.
  auto batch = [&](int n, const std::string& k) {
    json events = json::array();
    for (int i = 0; i < n; ++i)
      events.push_back({{"event_type", "app_open"}, {"insert_id", fmt::format("evt_{}", i + 1)}});
    return json{{"api_key", k}, {"events", events}}.dump();
  };
  testutil::Answer ok = http_->Post("/2/httpapi", batch(3, key));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body)["events_ingested"], 3);
  // A wrong key, no events and eleven events are each refused with 400, while three events under
  // the right key were taken.
  EXPECT_EQ(http_->Post("/2/httpapi", batch(1, std::string(32, 'f'))).status, 400);
  EXPECT_EQ(http_->Post("/2/httpapi", batch(0, key)).status, 400);
  EXPECT_EQ(http_->Post("/2/httpapi", batch(11, key)).status, 400);
  EXPECT_EQ(
      http_->Post("/2/httpapi", json{{"api_key", key}, {"events", {1}}, {"x", 1}}.dump()).status,
      400);
  // The padding alone is 33000 bytes, and the answer is 413, not the 400 of a bad envelope.
  std::string large =
      json{{"api_key", key}, {"events", {{{"pad", std::string(33000, 'p')}}}}}.dump();
  EXPECT_EQ(http_->Post("/2/httpapi", large).status, 413);
  std::vector<AnalyticsBody> bodies = svc_->Analytics().Bodies();
  // One accepted and five refused requests: refused bodies are kept as well, in order of arrival,
  // each with the status it was given.
  ASSERT_THAT(bodies, SizeIs(6));
  EXPECT_EQ(bodies[0].body, batch(3, key));
  EXPECT_EQ(bodies[0].status, 200);
  EXPECT_EQ(bodies[5].status, 413);
}

// ---- faults ----

TEST_F(ServiceTest, EachFaultKindHitsExactlyTheScriptedRequests) {
  // The answer without any fault, which later answers are compared with.
  const std::string model = http_->Get("/v1/apps/versions").body;
  ASSERT_FALSE(model.empty());
  // Drops the request just made, so that the record checked at the end starts with the first
  // scripted fault.
  svc_->ClearRequests();
  auto versions = [&] { return http_->Get("/v1/apps/versions"); };
  auto other = [&] { return http_->Get("/v1/geo/country"); };

  // Status with Retry-After in seconds, twice, then the model again; another
  // endpoint in between is untouched.
  ASSERT_THAT(svc_->Fail("versions", Fault::Status(503, "maintenance").RetryAfter(7s), 2), IsOk());
  // Two answers are scripted. The next two calls to this endpoint use them up, and the third gets
  // the model again.
  EXPECT_EQ(svc_->PendingFaults("versions"), 2u);
  testutil::Answer a = versions();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.Get("Retry-After"), "7");
  // The wait is given twice, in the header and in the body, and both must say 7.
  EXPECT_EQ(json::parse(a.body), json::parse(R"({"code":"maintenance","retryAfterSeconds":7})"));
  EXPECT_EQ(other().status, 200);
  EXPECT_EQ(versions().status, 503);
  EXPECT_EQ(versions().body, model);

  // Retry-After as an HTTP date.
  ASSERT_THAT(svc_->Fail("versions", Fault::Status(429).RetryAfterDate(clock_.Now() + 2min)),
              IsOk());
  testutil::Answer dated = versions();
  EXPECT_EQ(dated.status, 429);
  // The fake clock stands at 09:00:00, and two minutes later is 09:02:00. A real clock would make
  // this text impossible to fix in advance.
  EXPECT_EQ(dated.headers.Get("Retry-After"), "Sun, 01 Mar 2026 09:02:00 GMT");
  // No code was passed for the 429, so this one comes from the service.
  EXPECT_EQ(json::parse(dated.body)["code"], "rate_limited");

  // A delay carries the model's answer.
  ASSERT_THAT(svc_->Fail("versions", Fault::Delay(50ms)), IsOk());
  testutil::Answer late = versions();
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, model);

  // A cut body ends the connection mid-answer.
  ASSERT_THAT(svc_->Fail("versions", Fault::Cut(10)), IsOk());
  testutil::Answer cut = versions();
  // The client reports an error because the connection ended before the whole body had arrived.
  EXPECT_FALSE(cut.error.empty());

  // Oversize: one byte past the version client's 8192.
  ASSERT_THAT(svc_->Fail("versions", Fault::Oversize()), IsOk());
  testutil::Answer big = versions();
  EXPECT_EQ(big.body.size(), 8193u);
  // The added bytes do not change the meaning: the body is too long by one byte and still parses
  // to the model.
  EXPECT_EQ(json::parse(big.body), json::parse(model));

  ASSERT_THAT(svc_->Fail("versions", Fault::Malformed()), IsOk());
  testutil::Answer bad = versions();
  EXPECT_EQ(bad.status, 200);
  // With exceptions turned off, the parser returns a discarded value for bad JSON instead of
  // throwing.
  EXPECT_TRUE(json::parse(bad.body, nullptr, false).is_discarded());

  ASSERT_THAT(svc_->Fail("versions", Fault::Redirect(307, "https://elsewhere.example/v")), IsOk());
  testutil::Answer moved = versions();
  // The client hands back the redirect itself and does not follow it, so the target host need not
  // exist.
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.headers.Get("Location"), "https://elsewhere.example/v");

  ASSERT_THAT(svc_->Fail("versions", Fault::LoseAnswer()), IsOk());
  testutil::Answer lost = versions();
  // Status 0 with an error: the client got no answer at all, unlike the redirect or the malformed
  // body.
  EXPECT_EQ(lost.status, 0);
  EXPECT_FALSE(lost.error.empty());

  // A stall holds the body until released.
  ASSERT_THAT(svc_->Fail("versions", Fault::Stall(5)), IsOk());
  // versions() blocks this thread until the body is released, so another thread has to do it. It
  // retries while Release returns 0, as the request may not have reached the stall yet, and gives
  // up after 1000 waits of 10 ms, about 10 seconds.
  std::thread releaser([&] {
    for (int i = 0; i < 1000 && svc_->Release() == 0; ++i) std::this_thread::sleep_for(10ms);
  });
  testutil::Answer held = versions();
  releaser.join();
  EXPECT_EQ(held.body, model);

  // A wrong signature (the checksum list's signature over other bytes).
  const std::string sigPath = "/releases/1.4.0/UPDATE-SHA256SUMS.sig";
  const std::string sig = http_->Get(sigPath).body;
  ASSERT_THAT(svc_->Fail("updates.signature", Fault::WrongSignature()), IsOk());
  testutil::Answer wrong = http_->Get(sigPath);
  // Still 64 bytes, the length of an Ed25519 signature, so a check of the length alone would not
  // notice the change.
  EXPECT_EQ(wrong.body.size(), 64u);
  EXPECT_NE(wrong.body, sig);
  // The fault is used up and the stored signature was never altered, so the first bytes come back.
  EXPECT_EQ(http_->Get(sigPath).body, sig);

  // The record: every request, each with the fault that answered it.
  std::vector<std::string> seen;
  // "-" marks a request that the model answered. That is the third call, made after both 503s were
  // used; the other ten were each met by a fault.
  for (const Exchange& x : svc_->Requests("versions")) {
    seen.push_back(x.fault ? std::string(KindName(*x.fault)) : "-");
  }
  EXPECT_THAT(seen,
              ::testing::ElementsAre("status", "status", "-", "status", "delay", "cut", "oversize",
                                     "malformed", "redirect", "loseAnswer", "stall"));
  EXPECT_EQ(svc_->Requests("geo.country")[0].fault, std::nullopt);
  // Every scripted fault has been used, so none is left to hit a later request.
  EXPECT_EQ(svc_->PendingFaults(), 0u);
  // The endpoint is called "versions". A misspelt name is an error at once and not a fault that
  // never fires.
  EXPECT_THAT(svc_->Fail("version", Fault::Malformed()), ErrorIs(ErrUnknownEndpoint));
  EXPECT_EQ(http_->Get("/v1/nothing").status, 404);
  EXPECT_EQ(http_->Post("/v1/apps/versions", "{}").status, 405);
}

// ---- control path ----

TEST_F(ServiceTest, TheControlPathScriptsTheSameModels) {
  // Sends one command, with an empty object when it takes no input. It expects 200, so commands
  // that should be refused are posted directly further down.
  auto control = [&](const std::string& cmd, const json& in = json::object()) {
    testutil::Answer a = http_->Post("/_control/" + cmd, in.dump());
    EXPECT_EQ(a.status, 200) << cmd << ": " << a.body;
    return json::parse(a.body, nullptr, false);
  };
  json info = control("info");
  EXPECT_EQ(info["origin"], svc_->Origin());
  EXPECT_EQ(info["caFile"], svc_->CaFile().string());

  json tokens = control("account/signin", {{"email", "ctl@example.org"}});
  const std::string account = tokens["accountID"];
  EXPECT_EQ(control("sync/favorite", {{"account", account}, {"stationID", "st_1a"}})["version"], 1);
  // Starting a new epoch leaves the favorite in place: the records read next still hold it.
  EXPECT_EQ(control("sync/epoch", {{"account", account}})["epoch"], 2);
  json records = control("sync/records", {{"account", account}});
  ASSERT_THAT(records["records"], SizeIs(1));
  EXPECT_EQ(records["records"][0]["key"], "fav:st_1a");

  // The first "status" is the endpoint, the second the kind of fault. With times 1, the first
  // request gets 503 and the next one 200.
  control("fault", {{"endpoint", "status"},
                    {"kind", "status"},
                    {"status", 503},
                    {"retryAfter", 5},
                    {"times", 1}});
  EXPECT_EQ(http_->Get("/v1/status").status, 503);
  EXPECT_EQ(http_->Get("/v1/status").status, 200);
  json seen = control("requests", {{"endpoint", "status"}});
  // The two GETs are recorded, but the control posts made before them are not.
  ASSERT_THAT(seen["requests"], SizeIs(2));
  EXPECT_EQ(seen["requests"][0]["fault"], "status");

  control("clock/advance", {{"seconds", 3600}});
  // The command moves the very clock this test owns, from 09:00 to 10:00, because the service was
  // started with its address.
  EXPECT_EQ(clock_.Now(),
            base::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 10h));
  control("country", {{"country", "FR"}});
  EXPECT_EQ(json::parse(http_->Get("/v1/geo/country").body)["country"], "FR");

  testutil::Answer refused =
      http_->Post("/_control/fault", json{{"endpoint", "nope"}, {"kind", "status"}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(json::parse(refused.body)["error"].get<std::string>(),
              ::testing::HasSubstr("unknown endpoint"));
  // An unknown command gives 400, the same as the broken JSON below, and not the 404 of an unknown
  // path.
  EXPECT_EQ(http_->Post("/_control/nosuch", "{}").status, 400);
  EXPECT_EQ(http_->Post("/_control/info", "[").status, 400);
  // Control requests are not exchanges.
  for (const Exchange& x : svc_->Requests()) EXPECT_FALSE(x.request.path.starts_with("/_control/"));
}

// The program prints its origin and CA file and takes the control path.
TEST(FakeServiceProgram, PrintsWhereItListensAndServes) {
  base::process::Options o;
  // The clock is set from the command line, so the time after the advance below is known.
  o.argv = {std::string(SONAVEL_BINARY_DIR) + "/tools/fake-service/sonavel-fake-service",
            "--test-clock", "2026-03-01T00:00:00Z"};
  o.out = base::process::Stdio::kPipe;
  auto child = base::process::Child::Start(o);
  ASSERT_THAT(child, IsOk());
  std::string out;
  char buf[512];
  // Waits for the three lines with origin, control and ca. A read may return part of a line or
  // several at once, so newlines are counted over all the text so far.
  while (std::count(out.begin(), out.end(), '\n') < 3) {
    ssize_t n = ::read(child->Stdout().Get(), buf, sizeof buf);
    // Zero means that the pipe was closed. Without this check the loop would spin forever when the
    // program fails to start serving.
    ASSERT_GT(n, 0) << "the program ended before printing its addresses";
    out.append(buf, static_cast<size_t>(n));
  }
  std::map<std::string, std::string> said;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    said[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  }
  ASSERT_TRUE(said["origin"].starts_with("https://127.0.0.1:")) << out;
  EXPECT_EQ(said["control"], said["origin"] + "/_control/");

  base::http::TransportOptions to;
  to.proxy = nullptr;
  // The service speaks HTTPS, so the client is given the CA file whose path the program has just
  // printed.
  to.tls.caFile = said["ca"];
  auto transport = base::http::Transport::New(std::move(to));
  auto call = [&](std::string method, std::string path, std::string body) -> std::pair<int, json> {
    base::http::Request req{.method = std::move(method), .url = said["origin"] + path};
    req.body = std::move(body);
    auto r = transport->RoundTrip(base::Context::Background(), std::move(req));
    // A failed round trip becomes status 0 with null JSON, so the expectations below fail normally
    // and the missing response is not touched.
    if (!r) return {0, json()};
    return {r->status, json::parse(r->body.ReadAll().value_or(""), nullptr, false)};
  };
  auto [st, tokens] = call("POST", "/_control/account/signin", R"({"email":"peer@example.org"})");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(call("GET", "/v1/status", "").first, 200);
  // 7200 seconds after midnight is 02:00.
  EXPECT_EQ(call("POST", "/_control/clock/advance", R"({"seconds":7200})").second["now"],
            "2026-03-01T02:00:00Z");
  EXPECT_THAT(child->Kill(SIGTERM), IsOk());
  auto status = child->Wait();
  ASSERT_THAT(status, IsOk());
  // The program must catch SIGTERM and exit with success; being ended by the signal would not
  // count.
  EXPECT_TRUE(status->Success()) << status->Text();
}

}  // namespace
}  // namespace sonavel::tools::fakeservice
