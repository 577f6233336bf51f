/*
 * Tests the checks on two levels. The token file, the limiter's arithmetic and the key and path
 * helpers are called directly, while the wrappers run in a real HTTP server that curl talks to, so
 * that status line, headers and body are compared as a client sees them. A fake clock drives the
 * limiter, which makes refills and sweeps exact without sleeping.
 */
#include "lanserver/access/access.h"

#include <sys/stat.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/httpserver/test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::access {
namespace {

using hs::testutil::BodyOf;
using hs::testutil::Curl;
using hs::testutil::HeaderOf;
using hs::testutil::Running;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// 40 characters, underscore included, so it lies within the accepted 32 to 128.
const std::string kToken = "tok_0123456789abcdefghijklmnopqrstuvwxyz";

// Stands in for the API: an answer of "ok" proves that the wrapper under test let the request
// through.
hs::Handler Ok() {
  return [](hs::ResponseWriter& w, hs::Request&) -> hs::Task<void> { co_await w.Write("ok"); };
}

// Base of the tests that need curl; they are skipped where it is not installed. Tests that make no
// request use plain TEST and run everywhere.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override { SONAVEL_SKIP_UNLESS_PROGRAM("curl"); }
};

TEST(LoadToken, ReadsOnlyAPrivateFileWithAWellFormedToken) {
  testing::TempDir dir;
  // Sets the mode with chmod after writing, so the umask has no influence on the permission bits
  // under test.
  auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    auto p = dir.Write(name, text);
    ::chmod(p.c_str(), mode);
    return p;
  };
  // The trailing newline, as an editor leaves it, must be trimmed and not counted as a bad
  // character.
  SONAVEL_ASSERT_OK_AND_ASSIGN(base::Secret t, LoadToken(write("ok", kToken + "\n", 0600)));
  EXPECT_EQ(t.Reveal(), kToken);
  struct Case {
    std::filesystem::path path;
    std::string want;
  } cases[] = {
      {write("wide", kToken, 0640),
       "access_token_file: readable by group or others; set mode 0600"},
      {write("short", std::string(31, 'a'), 0600),
       "access_token_file: the token needs 32 to 128 characters of A-Z, a-z, 0-9, _ and -"},
      {write("odd", std::string(40, 'a') + "!", 0600),
       "access_token_file: the token needs 32 to 128 characters of A-Z, a-z, 0-9, _ and -"},
      {dir.MakeDir("folder"), "access_token_file: not a regular file"},
      {dir / "missing", "access_token_file: No such file or directory"},
  };
  // Mode 0700 has no group or other bits, so the "short" and "odd" files get past the permission
  // check and fail on their text. For "missing" the chmod fails, which does not matter.
  for (const Case& c : cases) {
    ::chmod(c.path.c_str(), 0700);  // a folder that is private but still no file
    // The line above has just narrowed this file too, so its group bit must be put back or
    // LoadToken would accept it.
    if (c.path.filename() == "wide") ::chmod(c.path.c_str(), 0640);
    EXPECT_THAT(LoadToken(c.path), ErrorHasText(c.want)) << c.path;
  }
}

TEST_F(AccessTest, OnlyTheBearerTokenPasses) {
  base::Secret token(kToken);
  Running s({.handler = Token(token)(Ok())});
  // Lower-case "bearer" must pass, since the scheme is compared without regard to case.
  EXPECT_EQ(Curl({"-H", "Authorization: bearer " + kToken, s.Url("/")}).out, "ok");
  // Only the first space separates scheme and token; the extra ones around the token are trimmed.
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer   " + kToken + "  ", s.Url("/")}).out, "ok");
  // No header at all, the right token in the wrong header, in the query or under the wrong scheme,
  // and a token with one character too many.
  const std::vector<std::vector<std::string>> refused = {
      {s.Url("/")},
      {"-H", "X-Token: " + kToken, s.Url("/")},
      {s.Url("/?access_token=" + kToken)},
      {"-H", "Authorization: Basic " + kToken, s.Url("/")},
      {"-H", "Authorization: Bearer " + kToken + "x", s.Url("/")},
  };
  // Takes each list by value because "-i", which makes curl print the response headers, is
  // inserted into it.
  for (std::vector<std::string> args : refused) {
    args.insert(args.begin(), "-i");
    std::string r = Curl(args).out;
    EXPECT_THAT(r, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
    EXPECT_EQ(HeaderOf(r, "WWW-Authenticate"), "Bearer");
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(r, "Cache-Control"), "no-store");
    EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(BodyOf(r),
              R"({"error":{"code":"unauthorized","message":"access token missing or wrong"}})");
    // These requests have no body, so the connection may stay open after the refusal.
    EXPECT_EQ(HeaderOf(r, "Connection"), "");
  }
  // --data sends a body of 3 bytes that the token check leaves unread, hence the close.
  std::string withBody = Curl({"-i", "--data", "x=1", s.Url("/")}).out;
  EXPECT_EQ(HeaderOf(withBody, "Connection"), "close");
}

TEST(Limiter, RefillsAtTheRateAndCapsParallelStreams) {
  base::FakeClock clock;
  Limiter l({.RequestsPerSecond = 2, .ParallelAudio = 1}, clock);
  // Rate 2 gives a full bucket of 2 tokens: two requests pass at the same instant and the third is
  // told to wait ceil(1 / 2) = 1 second.
  EXPECT_EQ(l.take("a", false), std::make_pair(int64_t{0}, true));
  EXPECT_EQ(l.take("a", false), std::make_pair(int64_t{0}, true));
  EXPECT_EQ(l.take("a", false), std::make_pair(int64_t{1}, false));
  EXPECT_EQ(l.take("b", false).second, true);  // another client has its own budget
  clock.Advance(500ms);
  // 0.5 s at rate 2 refill exactly one token, which this stream spends while also taking the only
  // audio slot.
  EXPECT_EQ(l.take("a", true), std::make_pair(int64_t{0}, true));  // one token again
  clock.Advance(1s);
  // The second has refilled the bucket to 2, so this refusal can only come from the audio limit.
  EXPECT_EQ(l.take("a", true), std::make_pair(int64_t{1}, false));  // the stream is running
  l.done("a");
  // Passes without moving the clock, because the refused stream spent no token.
  EXPECT_EQ(l.take("a", true).second, true);
  // The sweep drops idle clients, never one whose stream runs.
  clock.Advance(61s);
  // Any take may trigger the sweep. More than 60 s have passed, so "b" goes, while "a" stays for
  // the stream started above and never ended.
  l.take("c", false);
  EXPECT_EQ(l.size(), 2u);  // "a" (streaming) and "c"
}

TEST(Limiter, WaitsAreRoundedUpAndBounded) {
  base::FakeClock clock;
  Limiter slow({.RequestsPerSecond = 1, .ParallelAudio = 1}, clock);
  slow.take("a", false);
  // At rate 1 the bucket holds a single token, so the second request at the same instant already
  // waits.
  EXPECT_EQ(slow.take("a", false), std::make_pair(int64_t{1}, false));
  clock.Advance(100ms);
  EXPECT_EQ(slow.take("a", false), std::make_pair(int64_t{1}, false));  // 0.9 s, rounded up
}

// Covers the port being dropped, a mapped IPv4 address sharing the key of its plain form, two
// hosts of one /64 sharing a key, the zone being cut, and a text that is no address coming back
// unchanged.
TEST(ClientKey, GroupsNetworksAndMapsIPv4) {
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"192.0.2.7:5000", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:5000", "192.0.2.7"},
      {"[2001:db8:1:2:aaaa::1]:80", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:bbbb::9]:81", "2001:db8:1:2::/64"},
      {"[fe80::1%eth0]:80", "fe80::/64"},
      {"192.0.2.9", "192.0.2.9"},
      {"pipe", "pipe"},
  };
  for (const Case& c : cases) EXPECT_EQ(clientKey(c.remote), c.want) << c.remote;
  EXPECT_TRUE(isStream("/lan/v1/tracks/tr_x/audio"));
  EXPECT_TRUE(isStream("/lan/v1/channels/ch_a/stream"));
  EXPECT_FALSE(isStream("/lan/v1/tracks/tr_x/cover"));
}

TEST_F(AccessTest, TheLimiterAnswers429WithRetryAfter) {
  base::FakeClock clock;
  // Declared before the server, and so destroyed after it, since the handler points to this
  // limiter.
  Limiter l({.RequestsPerSecond = 1, .ParallelAudio = 1}, clock);
  Running s({.handler = l.Middleware()(Ok())});
  EXPECT_EQ(Curl({s.Url("/")}).out, "ok");
  std::string r = Curl({"-i", s.Url("/")}).out;
  EXPECT_THAT(r, StartsWith("HTTP/1.1 429 Too Many Requests\r\n"));
  EXPECT_EQ(HeaderOf(r, "Retry-After"), "1");
  EXPECT_EQ(
      BodyOf(r),
      R"({"error":{"code":"rate_limited","message":"per-client limit reached; try again later"}})");
  // Refills the one token; the audio path then also takes and returns a stream slot.
  clock.Advance(1s);
  EXPECT_EQ(Curl({s.Url("/lan/v1/tracks/tr_a/audio")}).out, "ok");
  // Every curl run connects from another port, yet all of them count as one client because the key
  // leaves the port out.
  EXPECT_EQ(l.size(), 1u);
}

TEST_F(AccessTest, PlainRequestsMustNameAnAllowedHost) {
  // Capitals and a trailing dot in the configured names must not matter. "bad_name" normalises to
  // "" and is never added, so a request for it is refused although it is listed.
  Running s({.handler = HostCheck("Music.LAN", {"other.example.", "bad_name"})(Ok())});
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"192.0.2.1:8080", true}, {"[::1]:80", true},
      {"music.lan", true},      {"MUSIC.LAN.:80", true},
      {"other.example", true},  {"evil.example", false},
      {"bad_name", false},      {"", false},
  };
  for (const Case& c : cases) {
    std::string r = Curl({"-i", "-H", "Host: " + c.host, s.Url("/")}).out;
    if (c.ok) {
      EXPECT_EQ(BodyOf(r), "ok") << c.host;
    } else {
      EXPECT_THAT(r, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << c.host;
      EXPECT_EQ(BodyOf(r), R"({"error":{"code":"bad_request","message":"host not allowed"}})");
    }
  }
  EXPECT_EQ(normalizeHost("[::1]"), "::1");
  // A lone dot loses its only character and counts as no host.
  EXPECT_EQ(normalizeHost("."), "");
}

TEST_F(AccessTest, LargeBodiesAreRefused) {
  // Atomic because the handler may run on a server thread while the test reads the count.
  std::atomic<int> reached{0};
  hs::Handler inner = [&](hs::ResponseWriter& w, hs::Request&) -> hs::Task<void> {
    ++reached;
    co_await w.Write("ok");
  };
  Running s({.handler = BodyLimit(inner)});
  const std::string tooBig =
      R"({"error":{"code":"bad_request","message":"request body too large"}})";
  // Declared: refused without reading (curl waits for a go-ahead it never gets).
  EXPECT_EQ(
      Curl({"-H", "Expect: 100-continue", "--data-binary", std::string(70000, 'x'), s.Url("/")})
          .out,
      tooBig);
  // Sent chunked, with no declared length, so only the counting loop can refuse it; 65536 is the
  // smallest size that is too big.
  EXPECT_EQ(Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", std::string(65536, 'x'),
                  s.Url("/")})
                .out,
            tooBig);
  // Neither refused request may have reached the inner handler.
  EXPECT_EQ(reached, 0);
  // One byte below the limit is the largest body that passes.
  EXPECT_EQ(Curl({"--data-binary", std::string(65535, 'x'), s.Url("/")}).out, "ok");
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace sonavel::lanserver::access
