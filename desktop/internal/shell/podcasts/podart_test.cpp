// The show art and episode image caches against a scripted HTTPS server on
// loopback: the show covers are asked of the product API host (a TestCa
// certificate for it, reached through the transport's resolver), episode
// images of any host through the guarded fetcher. Downloads run on the
// test's thread when it runs them; time is a fake clock.
#include "shell/podcasts/podart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "artwork/test_images.h"
#include "buildinfo/buildinfo.h"
#include "contracts/podcasts/identity.h"
#include "podcover/podcover.h"
#include "shell/fakes_test.h"
#include "testing/test_server.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using testfakes::ManualTasks;
using ::testing::IsEmpty;
namespace ti = artwork::testimages;
namespace http = base::http;

std::string apiHost() { return base::url::Parse(buildinfo::kServiceOrigin)->Hostname(); }

// Reaches the server's port for addresses written without one (the API
// host's, as the cover addresses and the server's redirects name it).
class toPort final : public http::RoundTripper {
 public:
  toPort(std::shared_ptr<http::Transport> t, uint16_t port) : t_(std::move(t)), port_(port) {}
  base::Result<http::Response> RoundTrip(const base::Context& ctx, http::Request req) override {
    auto u = base::url::Parse(req.url);
    if (u && u->Port().empty()) {
      u->host = u->Hostname() + ":" + std::to_string(port_);
      req.url = u->String();
    }
    return t_->RoundTrip(ctx, std::move(req));
  }

 private:
  std::shared_ptr<http::Transport> t_;
  uint16_t port_;
};

http::ResolveFunc loopback() {
  return
      [](const base::Context&, std::string_view) -> base::Result<std::vector<base::netaddr::Addr>> {
        return std::vector<base::netaddr::Addr>{*base::netaddr::Addr::Parse("127.0.0.1")};
      };
}

std::string image() { return ti::Png(8, 8, ti::Solid(framework::Color{200, 40, 40, 255})); }

// A PNG padded after its end to exactly `size` bytes (only the header is
// read).
std::string imageOfSize(size_t size) {
  std::string png = image();
  png.resize(size, '\0');
  return png;
}

std::string showKey(int n) { return fmt::format("{:064x}", n); }
const char* const kPath = "/v1/artwork/podcast";

class PodArtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::TransportOptions o;
    o.schemes = http::Schemes::kHttpsOnly;
    o.proxy = {};
    o.resolve = loopback();
    o.tls.caPem = srv_.CaPem();
    auto t = http::Transport::New(std::move(o));
    client_ = newArtClient(std::make_shared<toPort>(t, srv_.Port()));
    art_ =
        newPodArt({.client = client_,
                   .changed = [this] { ++changes_; },
                   .spawn = tasks_.Spawn(),
                   .clock = &clock_,
                   .allow = [this](const base::Context&,
                                   const std::string& k) { return !refused_.contains(k); },
                   .feedURL = [this](const base::Context&, const std::string&) { return feed_; }});
  }

  std::string cover(int n) { return podcover::URL(showKey(n)); }
  // A get that starts a download runs it; the picture afterwards.
  artwork::Bytes load(const std::string& address) {
    (void)art_->get(address);
    tasks_.RunAll();
    return art_->get(address);
  }
  // Whether a get now starts a download (which is then run).
  bool asks(const std::string& address) {
    size_t before = tasks_.Pending();
    (void)art_->get(address);
    bool started = tasks_.Pending() > before;
    tasks_.RunAll();
    return started;
  }
  std::string header(size_t i, std::string_view name) { return srv_.Requests().at(i).Get(name); }

  testing::TestServer srv_{{.tls = true, .certNames = {apiHost(), "localhost"}}};
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)};
  ManualTasks tasks_;
  std::shared_ptr<podArtClient> client_;
  std::shared_ptr<podArt> art_;
  std::set<std::string> refused_;
  std::string feed_;
  std::atomic<int> changes_{0};
};

TEST_F(PodArtTest, AFreshPictureIsKeptADayThenRevalidatedWithItsTag) {
  const std::string png = image();
  srv_.Enqueue("GET", kPath,
               testing::Response::Data(200, "image/png", png).Header("ETag", "\"v1\""));
  EXPECT_TRUE(art_->get(cover(1)).empty());
  // A second get while the download is pending starts nothing.
  EXPECT_TRUE(art_->get(cover(1)).empty());
  EXPECT_EQ(tasks_.Pending(), 1u);
  tasks_.RunAll();
  EXPECT_EQ(art_->get(cover(1)).View(), png);
  EXPECT_EQ(changes_, 1);
  ASSERT_EQ(srv_.RequestCount(), 1u);
  EXPECT_EQ(srv_.Requests()[0].query, "show=" + showKey(1));
  EXPECT_EQ(header(0, "User-Agent"), "Sonavel/1 (+" + std::string(buildinfo::kProductURL) + ")");
  EXPECT_EQ(header(0, "Accept"), "image/*");
  EXPECT_EQ(header(0, "If-None-Match"), "");

  clock_.Advance(24h - 1s);
  EXPECT_FALSE(asks(cover(1)));
  clock_.Advance(1s);
  // Stale: shown while it is revalidated; a 304 keeps it for another day.
  srv_.Enqueue("GET", kPath, testing::Response::Status(304).Header("ETag", "\"v2\""));
  EXPECT_EQ(art_->get(cover(1)).View(), png);
  tasks_.RunAll();
  EXPECT_EQ(header(1, "If-None-Match"), "\"v1\"");
  EXPECT_EQ(art_->get(cover(1)).View(), png);
  EXPECT_EQ(changes_, 1);
  clock_.Advance(24h - 1s);
  EXPECT_FALSE(asks(cover(1)));
  clock_.Advance(1s);
  srv_.Enqueue("GET", kPath, testing::Response::Status(304));
  EXPECT_TRUE(asks(cover(1)));
  EXPECT_EQ(header(2, "If-None-Match"), "\"v2\"");
}

TEST_F(PodArtTest, ANotModifiedAnswerWithoutAPictureBacksOffAMinute) {
  srv_.Enqueue("GET", kPath, testing::Response::Status(304));
  EXPECT_TRUE(load(cover(1)).empty());
  clock_.Advance(59s);
  EXPECT_FALSE(asks(cover(1)));
  clock_.Advance(1s);
  srv_.Enqueue("GET", kPath, testing::Response::Status(304));
  EXPECT_TRUE(asks(cover(1)));
}

TEST_F(PodArtTest, NotFoundTriesTheFeedDerivedKeyOnceAndKeepsTheAnswerUnderTheAskedKey) {
  const std::string png = image();
  feed_ = "https://feeds.example/derived.xml";
  const std::string derived = *contracts::podcasts::DerivedKey(feed_);
  srv_.Enqueue("GET", kPath, testing::Response::Status(404));
  srv_.Enqueue("GET", kPath, testing::Response::Data(200, "image/png", png));
  EXPECT_EQ(load(cover(1)).View(), png);
  ASSERT_EQ(srv_.RequestCount(), 2u);
  EXPECT_EQ(srv_.Requests()[1].query, "show=" + derived);

  // A second 404 from both removes the picture and asks nothing for a day.
  clock_.Advance(24h);
  srv_.Enqueue("GET", kPath, testing::Response::Status(404));
  srv_.Enqueue("GET", kPath, testing::Response::Status(404));
  EXPECT_TRUE(asks(cover(1)));
  EXPECT_EQ(srv_.RequestCount(), 4u);
  EXPECT_TRUE(art_->get(cover(1)).empty());
  clock_.Advance(24h - 1s);
  EXPECT_FALSE(asks(cover(1)));
  clock_.Advance(1s);
  // Without a feed address (and for a GUID-form key) nothing else is tried.
  feed_.clear();
  srv_.Enqueue("GET", kPath, testing::Response::Status(404));
  EXPECT_TRUE(asks(cover(1)));
  EXPECT_EQ(srv_.RequestCount(), 5u);
}

TEST_F(PodArtTest, BackOffFollowsTheStepsAndRetryAfter) {
  const std::string png = image();
  // Each answer, the wait before the next download, and whether the views
  // are asked to redraw when that wait is over.
  struct {
    testing::Response answer;
    base::Duration wait;
    bool redraw;
  } steps[] = {
      {testing::Response::Status(503), 15s, true},
      {testing::Response::Status(503), 1min, true},
      {testing::Response::Status(429), 5min, true},  // without Retry-After: a step
      {testing::Response::Status(503), 30min, true},
      {testing::Response::Status(503), 30min, true},
      {testing::Response::Status(503).Header("Retry-After", "3600"), 3600s, true},
      {testing::Response::Status(304), 1min, false},  // no picture to keep: no reset
      {testing::Response::Status(503), 30min, true},
      {testing::Response::Data(200, "image/png", png), 24h, false},  // resets the count
      {testing::Response::Status(503), 15s, true},
      {testing::Response::Status(429).Header("Retry-After", " 2 "), 5s, true},
      {testing::Response::Status(429).Header("Retry-After", "120"), 120s, true},
      {testing::Response::Status(429).Header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"), 1min,
       true},  // a date is no delay: the second step
      {testing::Response::Status(500), 1min, false},
      {testing::Response::Status(400), 24h, false},
  };
  int i = 0;
  for (auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "answer " << i++);
    srv_.Enqueue("GET", kPath, std::move(s.answer));
    ASSERT_TRUE(asks(cover(1)));
    const int before = changes_;
    clock_.Advance(s.wait - 1s);
    ASSERT_FALSE(asks(cover(1)));
    clock_.Advance(1s);
    EXPECT_EQ(changes_ - before, s.redraw ? 1 : 0);
  }
  // The picture of the 200 stays through the later failures.
  EXPECT_EQ(art_->get(cover(1)).View(), png);
}

TEST_F(PodArtTest, RedirectsStayOnTheAPIHostAndStopAfterThree) {
  const std::string png = image();
  const std::string again = "https://" + apiHost() + kPath + "?show=" + showKey(1);
  for (int i = 0; i < 3; ++i) srv_.Enqueue("GET", kPath, testing::Response::Redirect(302, again));
  srv_.Enqueue("GET", kPath, testing::Response::Data(200, "image/png", png));
  EXPECT_EQ(load(cover(1)).View(), png);
  EXPECT_EQ(srv_.RequestCount(), 4u);

  // A fourth redirect is not followed: a minute's back-off.
  srv_.ClearRequests();
  for (int i = 0; i < 4; ++i) srv_.Enqueue("GET", kPath, testing::Response::Redirect(302, again));
  EXPECT_TRUE(load(cover(2)).empty());
  EXPECT_EQ(srv_.RequestCount(), 4u);
  clock_.Advance(59s);
  EXPECT_FALSE(asks(cover(2)));

  // Another host, or plain http on the API host, ends the download.
  int n = 3;
  for (std::string target :
       std::vector<std::string>{std::string("https://localhost") + kPath,
                                "http://" + apiHost() + kPath + "?show=" + showKey(3)}) {
    SCOPED_TRACE(target);
    srv_.ClearRequests();
    srv_.Enqueue("GET", kPath, testing::Response::Redirect(301, target));
    EXPECT_TRUE(load(cover(n)).empty());
    EXPECT_EQ(srv_.RequestCount(), 1u);
    clock_.Advance(59s);
    EXPECT_FALSE(asks(cover(n++)));
  }
}

TEST_F(PodArtTest, PicturesUpToTwoMebibytes) {
  const std::string big = imageOfSize(2 * 1024 * 1024);
  srv_.Enqueue("GET", kPath, testing::Response::Data(200, "image/png", big));
  EXPECT_EQ(load(cover(1)).size(), big.size());
  srv_.Enqueue("GET", kPath, testing::Response::Data(200, "image/png", big + "x"));
  EXPECT_TRUE(load(cover(2)).empty());
  // Not an image at all.
  srv_.Enqueue("GET", kPath, testing::Response::Text(200, "<html>"));
  EXPECT_TRUE(load(cover(3)).empty());
}

TEST_F(PodArtTest, RefusedShowsAskNothingAndTheOldestOf97IsDropped) {
  for (int i = 1; i <= 97; ++i) refused_.insert(showKey(i));
  for (int i = 1; i <= 96; ++i) EXPECT_TRUE(asks(cover(i)));
  EXPECT_EQ(srv_.RequestCount(), 0u);
  // Read a moment ago, the first entry still goes first.
  EXPECT_FALSE(asks(cover(1)));
  EXPECT_TRUE(asks(cover(97)));
  EXPECT_TRUE(asks(cover(1)));   // dropped: asked again
  EXPECT_FALSE(asks(cover(3)));  // still backing off
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(PodArtTest, OnlyCoverAddressesOfTheAPIAreAsked) {
  const std::string key = showKey(1);
  for (std::string address : {std::string(), "http://" + apiHost() + kPath + "?show=" + key,
                              "https://other.example" + std::string(kPath) + "?show=" + key,
                              "https://" + apiHost() + kPath + "?show=" + key + "&x=1",
                              "https://" + apiHost() + kPath + "?show=nope",
                              "https://u@" + apiHost() + kPath + "?show=" + key}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(asks(address));
  }
  // No client: nothing.
  auto none = newPodArt({.spawn = tasks_.Spawn(), .clock = &clock_});
  EXPECT_TRUE(none->get(cover(1)).empty());
  EXPECT_EQ(tasks_.Pending(), 0u);
}

class EpisodeArtTest : public ::testing::Test {
 protected:
  std::shared_ptr<episodeArt> cache(bool allowLoopback) {
    artwork::FetchOptions hooks;
    hooks.Resolve = loopback();
    hooks.TLS = http::TlsConfig{.caPem = srv_.CaPem()};
    hooks.Clock = &clock_;
    if (allowLoopback) hooks.BlockedAddr = [](const base::netaddr::Addr&) { return false; };
    return newEpisodeArt({.fetcher = newEpisodeFetcher(std::move(hooks)),
                          .changed = [this] { ++changes_; },
                          .spawn = tasks_.Spawn(),
                          .clock = &clock_,
                          .gate = [this] { return !off_; }});
  }
  std::string url(std::string_view path) {
    return "https://localhost:" + std::to_string(srv_.Port()) + std::string(path);
  }
  bool asks(episodeArt& c, const std::string& address) {
    size_t before = tasks_.Pending();
    (void)c.get(address);
    bool started = tasks_.Pending() > before;
    tasks_.RunAll();
    return started;
  }

  testing::TestServer srv_{{.tls = true}};
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)};
  ManualTasks tasks_;
  bool off_ = false;
  std::atomic<int> changes_{0};
};

TEST_F(EpisodeArtTest, AnImageIsKeptForGoodAndAFailureBacksOffAMinute) {
  auto c = cache(true);
  const std::string png = image();
  srv_.Handle("GET", "/e.png", [png](const testing::Request&) {
    return testing::Response::Data(200, "image/png", png);
  });
  EXPECT_TRUE(asks(*c, url("/e.png")));
  EXPECT_EQ(c->get(url("/e.png")).View(), png);
  EXPECT_EQ(changes_, 1);
  clock_.Advance(24h * 30);
  EXPECT_FALSE(asks(*c, url("/e.png")));
  EXPECT_EQ(c->get(url("/e.png")).View(), png);

  // Turned off: nothing, even from memory, and nothing asked.
  off_ = true;
  EXPECT_TRUE(c->get(url("/e.png")).empty());
  EXPECT_FALSE(asks(*c, url("/f.png")));
  off_ = false;

  // A missing image (the server's 404) and an empty one back off a minute.
  srv_.Handle("GET", "/empty.png", [](const testing::Request&) {
    return testing::Response::Data(200, "image/png", "");
  });
  for (std::string path : std::vector<std::string>{"/missing.png", "/empty.png"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(asks(*c, url(path)));
    EXPECT_TRUE(c->get(url(path)).empty());
    clock_.Advance(59s);
    EXPECT_FALSE(asks(*c, url(path)));
    clock_.Advance(1s);
    EXPECT_TRUE(asks(*c, url(path)));
  }
  EXPECT_EQ(changes_, 1);
}

TEST_F(EpisodeArtTest, AddressesThatAreNeverAsked) {
  auto c = cache(true);
  for (std::string address : std::vector<std::string>{
           "", "http://localhost/e.png", "https://user@localhost/e.png", "https://:443/e.png",
           "https://localhost/" + std::string(2048, 'a')}) {
    SCOPED_TRACE(address.substr(0, 60));
    EXPECT_FALSE(asks(*c, address));
  }
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(EpisodeArtTest, LoopbackIsRefusedByDefault) {
  auto c = cache(false);
  srv_.Handle("GET", "/e.png", [](const testing::Request&) {
    return testing::Response::Data(200, "image/png", image());
  });
  EXPECT_TRUE(asks(*c, url("/e.png")));
  EXPECT_TRUE(c->get(url("/e.png")).empty());
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

}  // namespace
}  // namespace sonavel::shell
