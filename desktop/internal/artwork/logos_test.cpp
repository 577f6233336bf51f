/*
 * Drives Logos against a loopback HTTPS server with a fake clock, so failure waits pass by Advance
 * while downloads run on background tasks. Service supplies the answers and counts requests;
 * Fixture connects a Logos to it and counts the settled and notified callbacks. Tests that expect
 * a download call Get, wait for the settled count and then read request counts or cached bytes,
 * since Get itself does not wait. The last two tests check the default fetcher's options and the
 * cache without a server.
 */
#include "artwork/logos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include <condition_variable>
#include <map>
#include <mutex>

#include "artwork/test_images.h"
#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::artwork {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::TestServer;
using TestResponse = ::sonavel::testing::Response;
namespace img = testimages;

// The service API's host, e.g. "api.example".
std::string ServiceHost() {
  std::string s(kServiceAPI);
  return s.substr(s.find("//") + 2);
}

const std::string kPng = img::Png(4, 4, img::Solid(framework::Color::Rgb(10, 20, 30)));
const std::string kWebp = img::Webp(4, 4, img::Solid(framework::Color::Rgb(10, 20, 30)));

// The service API on loopback: answers per station from a table the test
// changes; counts requests per station.
struct Service {
  TestServer srv{{.tls = true}};
  std::mutex mu;
  std::map<std::string, TestResponse> answers;  // guarded by mu
  std::map<std::string, int> asked;             // guarded by mu

  Service() {
    srv.Handle("GET", "/v1/artwork/logo", [this](const ::sonavel::testing::Request& r) {
      // The id is everything after the first "=", left undecoded; the ids used here need no
      // escaping.
      std::string id = r.query.substr(r.query.find('=') + 1);
      std::scoped_lock lock(mu);
      asked[id]++;
      auto it = answers.find(id);
      return it == answers.end() ? TestResponse::Status(404) : it->second;
    });
  }
  void Answer(const std::string& id, TestResponse r) {
    std::scoped_lock lock(mu);
    answers.insert_or_assign(id, std::move(r));
  }
  int Asked(const std::string& id) {
    std::scoped_lock lock(mu);
    // Indexing adds a zero entry for an id not asked for yet, so the answer is then 0.
    return asked[id];
  }
  Fetcher TestFetcher() const {
    return NewFetcher({.Timeout = 8s,
                       .MaxBytes = 1 << 20,
                       .AllowHost = [](std::string_view h) { return h == "127.0.0.1"; },
                       .BlockedAddr = [](const base::netaddr::Addr&) { return false; },
                       .TLS = base::http::TlsConfig{.caPem = srv.CaPem()}});
  }
};

// A Logos over the service with a fake clock, counting settled downloads.
struct Fixture {
  Service svc;
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int settled = 0;   // guarded by mu
  int notified = 0;  // guarded by mu
  std::unique_ptr<Logos> logos;

  Fixture() {
    // The trailing slash makes the constructor trim the base; ManyGetsOneDownload checks the
    // resulting request path.
    logos = std::make_unique<Logos>(LogosConfig{.Base = svc.srv.Origin() + "/",
                                                .Fetcher = svc.TestFetcher(),
                                                .Notify =
                                                    [this] {
                                                      std::scoped_lock lock(mu);
                                                      ++notified;
                                                    },
                                                .Clock = &clock,
                                                .OnSettled =
                                                    [this](std::string_view) {
                                                      std::scoped_lock lock(mu);
                                                      ++settled;
                                                      cv.notify_all();
                                                    }});
  }
  // Waits (in real time, as a safety net only) until `n` downloads ended.
  void WaitSettled(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return settled >= n; })) << settled;
  }
  int Notified() {
    std::scoped_lock lock(mu);
    return notified;
  }
};

TEST(LogosTest, OnlyCatalogIdentifiersHaveLogos) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {"st_1", true},     {"st_abc123", true}, {"st_zzzzzzzzzzzzz", true},
      {"st_", false},     {"st_0abc", false},  {"st_zzzzzzzzzzzzzz", false},
      {"st_Abc", false},  {"cs_abc", false},   {"st-abc", false},
      {"st_ab-c", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(catalogID(c.id), c.ok) << c.id;

  Fixture f;
  EXPECT_TRUE(f.logos->Get("cs_abc").empty());
  // Get refuses the id before a task is started, so the count can be read without waiting.
  EXPECT_EQ(f.svc.srv.RequestCount(), 0u);
}

TEST(LogosTest, ManyGetsOneDownload) {
  Fixture f;
  f.svc.Answer("st_7", TestResponse::Data(200, "image/png", kPng));
  for (int i = 0; i < 50; ++i) f.logos->Get("st_7");
  f.WaitSettled(1);
  EXPECT_EQ(f.svc.Asked("st_7"), 1);
  EXPECT_EQ(f.logos->Get("st_7").View(), kPng);
  // Settle calls Notify before OnSettled, so after WaitSettled the notification has already been
  // counted.
  EXPECT_EQ(f.Notified(), 1);
  EXPECT_EQ(f.svc.srv.Requests().at(0).target, "/v1/artwork/logo?station=st_7");
}

// Gets the logo once; true when that started a download.
bool Attempt(Fixture& f, const std::string& id, int& downloads) {
  int before = f.svc.Asked(id);
  f.logos->Get(id);
  // A started download always settles; count it.
  {
    std::unique_lock lock(f.mu);
    // `downloads` is the settled total the caller has seen so far, so the wait is for one more; a
    // Get that starts nothing runs out the 60 s and gives false.
    int want = downloads + 1;
    bool started = f.cv.wait_for(lock, 60s, [&] { return f.settled >= want; });
    if (!started) return false;
  }
  ++downloads;
  return f.svc.Asked(id) > before;
}

TEST(LogosTest, FailuresWaitLongerEachTime) {
  struct Case {
    const char* name;
    TestResponse answer;
    std::vector<base::Duration> waits;  // before each further attempt
  } cases[] = {
      {"503 backs off", TestResponse::Status(503), {15s, 1min, 5min, 30min, 30min}},
      {"429 is temporary too", TestResponse::Status(429), {15s, 1min}},
      {"404 is permanent", TestResponse::Status(404), {30min, 30min}},
      {"a WebP logo is never shown", TestResponse::Data(200, "image/webp", kWebp), {30min}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.svc.Answer("st_9", c.answer);
    int downloads = 0;
    ASSERT_TRUE(Attempt(f, "st_9", downloads));
    for (base::Duration wait : c.waits) {
      // Stops one nanosecond short, where the elapsed time is still below the wait, then adds the
      // last one: elapsed now equals the wait, which Get counts as due. After a 503 the first wait
      // is 15 s, the next 1 min.
      f.clock.Advance(wait - 1ns);
      EXPECT_TRUE(f.logos->Get("st_9").empty());
      f.clock.Advance(1ns);
      ASSERT_TRUE(Attempt(f, "st_9", downloads));
    }
    EXPECT_EQ(f.svc.Asked("st_9"), int(c.waits.size()) + 1);
    EXPECT_TRUE(f.logos->Get("st_9").empty());
  }
}

TEST(LogosTest, RetryForgetsFailures) {
  Fixture f;
  int downloads = 0;
  // No answer is set yet, so the server gives its default 404, which is permanent and holds the id
  // back for 30 min.
  ASSERT_TRUE(Attempt(f, "st_4", downloads));  // 404
  f.svc.Answer("st_4", TestResponse::Data(200, "image/png", kPng));
  f.logos->Get("st_4");
  EXPECT_EQ(f.svc.Asked("st_4"), 1);  // still waiting out the 404
  f.logos->Retry();
  ASSERT_TRUE(Attempt(f, "st_4", downloads));
  EXPECT_EQ(f.logos->Get("st_4").View(), kPng);
}

TEST(LogosTest, SwitchedOffStillShowsWhatIsCached) {
  Fixture f;
  f.svc.Answer("st_1", TestResponse::Data(200, "image/png", kPng));
  f.logos->Get("st_1");
  f.WaitSettled(1);
  f.logos->SetEnabled(false);
  // Get looks in the cache before it looks at `off`, so the stored logo still comes back.
  EXPECT_EQ(f.logos->Get("st_1").View(), kPng);
  EXPECT_TRUE(f.logos->Get("st_2").empty());
  EXPECT_EQ(f.svc.srv.RequestCount(), 1u);
  f.logos->SetEnabled(true);
  // The Get made while downloads were off recorded no failure, so this one starts at once; its 404
  // settles as the second download.
  f.logos->Get("st_2");
  f.WaitSettled(2);
  EXPECT_EQ(f.svc.Asked("st_2"), 1);
}

TEST(LogosTest, DefaultFetcherAsksOnlyTheServiceHost) {
  Fetcher f = logoFetcher(std::string(kServiceAPI) + "/");
  EXPECT_EQ(f.Options().Timeout, 8s);
  EXPECT_EQ(f.Options().MaxBytes, 1 << 20);
  std::string upper = ServiceHost();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(f.Options().AllowHost(upper));
  // The whole name has to be equal, ignoring case, so a longer name that begins with the service
  // host is refused.
  EXPECT_FALSE(f.Options().AllowHost(ServiceHost() + ".evil"));
  EXPECT_FALSE(f.Options().AllowHost("127.0.0.1"));
}

TEST(LogoCacheTest, BoundedByCountAndBytesNewestKept) {
  logoCache c(512, 16 << 20);
  for (int i = 0; i < 512; ++i) c.put("st_" + std::to_string(i + 1), Bytes("x"));
  // This get moves st_1 to the front and leaves st_2 last, so the 513th entry pushes out st_2.
  ASSERT_TRUE(c.get("st_1"));  // the oldest is shown again
  c.put("st_new", Bytes("y"));
  EXPECT_EQ(c.len(), 512u);
  EXPECT_TRUE(c.get("st_1"));
  EXPECT_FALSE(c.get("st_2"));  // the least recently shown left

  logoCache small(4, 10);
  small.put("a", Bytes("1234"));
  small.put("b", Bytes("123456"));
  // 4 + 6 = 10 bytes sits exactly on the bound and evicts nothing.
  EXPECT_EQ(small.bytes(), 10);
  small.put("c", Bytes("1"));  // 11 bytes: a goes
  EXPECT_FALSE(small.get("a"));
  // 7 + 64 = 71 bytes: b goes, then c, and the loop stops at one entry.
  small.put("huge", Bytes(std::string(64, 'z')));  // alone over the bound, still kept
  EXPECT_EQ(small.len(), 1u);
  EXPECT_TRUE(small.get("huge"));
  small.put("huge", Bytes("z"));
  EXPECT_EQ(small.bytes(), 1);
}

}  // namespace
}  // namespace sonavel::artwork
