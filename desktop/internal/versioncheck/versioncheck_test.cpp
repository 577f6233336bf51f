/*
 * Runs the version check end to end against a local TestServer over a real transport, then checks
 * the free functions with tables of inputs. A CheckTest case queues its answers first and then
 * calls Ask, which builds a new client and makes one check. What the server recorded shows whether
 * a request went out and what it carried. The deadline test replaces the system clock with a fake
 * one, so the five seconds pass without waiting.
 */
#include "versioncheck/versioncheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "buildinfo/buildinfo.h"
#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::versioncheck {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::Response;
using ::sonavel::testing::TestServer;
using namespace std::chrono_literals;

// The hosts come from the build settings, as they do for ValidDownloadURL, so the expected links
// follow a build that is set to other hosts.
const std::string kWeb = std::string(buildinfo::kWebHost);
const std::string kDownload = std::string(buildinfo::kDownloadHost);
const std::string kCode = std::string(buildinfo::kCodeHost);

// Puts `entry` in as the value of "linux". `extra` lands after the brace that closes "platforms",
// at the top level, so it has to bring its own comma, as in `,"note":1`.
std::string Answer(std::string entry, std::string extra = "") {
  return R"({"schemaVersion":1,"platforms":{"linux":)" + entry + "}" + extra + "}";
}
// With the defaults, the running version 1.4.2 that Ask uses lies between the minimum 1.2.0 and
// the latest 1.5.0, so a plain Entry() means supported. The arguments go into the JSON unescaped;
// a quote or backslash in one would break the answer.
std::string Entry(std::string latest = "1.5.0", std::string minimum = "1.2.0",
                  std::string link = "https://" + std::string(buildinfo::kWebHost) + "/download") {
  return R"({"latestVersion":")" + latest + R"(","minimumVersion":")" + minimum +
         R"(","downloadURL":")" + link + R"("})";
}

// Each test gets its own server and transport, so queued answers and request counts do not carry
// over between tests. The transport is declared after the server and is therefore released before
// it.
class CheckTest : public ::testing::Test {
 protected:
  // Builds a new client for each call, so two calls in one test share only the transport and the
  // server. An answer has to be queued before a call that is expected to reach the server.
  Result Ask(std::string_view current = "1.4.2", std::string userAgent = "Sonavel/1.4.2",
             std::string platform = "linux") {
    Client c = NewClient(transport_, std::move(userAgent), server_.Url(std::string(kPath)),
                         std::move(platform));
    return c.Check(base::Context::Background(), current);
  }
  // Queues one answer for one GET of the version resource; a test that asks twice queues twice.
  void Next(Response r) { server_.Enqueue("GET", std::string(kPath), std::move(r)); }
  void NextJSON(int status, std::string body) {
    Next(Response::Data(status, "application/json", std::move(body)));
  }

  TestServer server_;
  std::shared_ptr<base::http::Transport> transport_ =
      base::http::Transport::New({.proxy = nullptr});
};

// Nothing is queued here. The request count of 0 shows that Check returned before using the
// transport, and LatestVersion stays empty because no answer was read.
TEST_F(CheckTest, AnEmptyPlatformIsSupportedWithoutARequest) {
  Result r = Ask("1.0.0", "", "");
  EXPECT_TRUE(r.Supported);
  EXPECT_THAT(r.Error, IsOk());
  EXPECT_EQ(r.LatestVersion, "");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CheckTest, AnswerAndRequest) {
  NextJSON(200, Answer(Entry()));
  Result r = Ask();
  EXPECT_THAT(r.Error, IsOk());
  EXPECT_TRUE(r.Supported);
  EXPECT_EQ(r.LatestVersion, "1.5.0");
  EXPECT_EQ(r.MinimumVersion, "1.2.0");
  EXPECT_EQ(r.DownloadURL, "https://" + kWeb + "/download");
  // The second round only looks at the request that an empty user agent produces, so its result is
  // dropped.
  NextJSON(200, Answer(Entry()));
  (void)Ask("1.4.2", "");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, kPath);
  EXPECT_EQ(reqs[0].Get("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Get("User-Agent"), "Sonavel/1.4.2");
  // Has is asked instead of comparing a value, because a header sent with an empty value would
  // also be wrong here.
  EXPECT_FALSE(reqs[1].Has("User-Agent"));
}

// The cases surround the minimum 1.2.0, which is itself supported. 1.1.99 fails because the minor
// number decides before the patch, and 0.99.99 because the major decides before both. 2.0.0 lies
// above the latest 1.5.0 and still passes: the latest version plays no part in the decision.
TEST_F(CheckTest, SupportedFromTheMinimumOn) {
  const std::pair<std::string, bool> cases[] = {
      {"1.2.0", true},  {"1.2.1", true},  {"2.0.0", true},    {"1.1.99", false},
      {"0.9.9", false}, {"1.1.0", false}, {"0.99.99", false},
  };
  for (const auto& [current, supported] : cases) {
    NextJSON(200, Answer(Entry()));
    Result r = Ask(current);
    EXPECT_THAT(r.Error, IsOk()) << current;
    EXPECT_EQ(r.Supported, supported) << current;
  }
}

TEST_F(CheckTest, AnswersThatFail) {
  // Pads a valid answer with spaces to exactly 8192 bytes, the largest size accepted; one more
  // space makes 8193 and fails. The padding also shows that blanks after the JSON value do not
  // count as trailing data. The unpadded answer must be shorter than kMaxBody, or the unsigned
  // subtraction would wrap around.
  std::string exact = Answer(Entry());
  exact.append(kMaxBody - exact.size(), ' ');
  std::string over = exact + " ";
  struct Case {
    std::string name;
    Response answer;
    std::string error;  // "" = passes
  };
  // Some cases fix the order of the checks or how names match. Without a schemaVersion the value
  // reads as 0, and that error wins over the missing platform although "platforms" is empty too.
  // The key "Linux" does not match the platform "linux", because platform keys are compared
  // exactly, while the last case passes because member names ignore letter case.
  const Case cases[] = {
      {"8192 bytes", Response::Data(200, "application/json", exact), ""},
      {"8193 bytes", Response::Data(200, "application/json", over), "versioncheck: body too large"},
      {"503 with a code",
       Response::Data(503, "application/json", R"({"code":"maintenance","retryAfterSeconds":30})"),
       "versioncheck: HTTP 503 maintenance"},
      {"503 with a capitalised code", Response::Data(503, "application/json", R"({"code":"Down"})"),
       "versioncheck: HTTP 503"},
      {"503 not JSON", Response::Text(503, "busy"), "versioncheck: HTTP 503"},
      {"503 with a wrong type",
       Response::Data(503, "application/json", R"({"code":"busy","retryAfterSeconds":"x"})"),
       "versioncheck: HTTP 503"},
      {"an extra member in the entry",
       Response::Data(200, "application/json",
                      Answer(R"({"latestVersion":"1.5.0","minimumVersion":"1.2.0",)"
                             R"("downloadURL":"","channel":"beta"})")),
       "versioncheck: invalid body: "},
      {"an extra member at the top",
       Response::Data(200, "application/json", Answer(Entry(), R"(,"note":1)")),
       "versioncheck: invalid body: "},
      {"not JSON", Response::Data(200, "application/json", "{"), "versioncheck: invalid body: "},
      {"schema 2",
       Response::Data(200, "application/json",
                      R"({"schemaVersion":2,"platforms":{"linux":)" + Entry() + "}}"),
       "versioncheck: unsupported schemaVersion 2"},
      {"no schema", Response::Data(200, "application/json", R"({"platforms":{}})"),
       "versioncheck: unsupported schemaVersion 0"},
      {"a second value", Response::Data(200, "application/json", Answer(Entry()) + " {}"),
       "versioncheck: trailing data"},
      {"no platforms", Response::Data(200, "application/json", R"({"schemaVersion":1})"),
       "versioncheck: platform \"linux\" missing in response"},
      {"another platform",
       Response::Data(200, "application/json",
                      R"({"schemaVersion":1,"platforms":{"Linux":)" + Entry() + "}}"),
       "versioncheck: platform \"linux\" missing in response"},
      {"a bad minimum", Response::Data(200, "application/json", Answer(Entry("1.5.0", "1.2"))),
       "versioncheck: invalid minimumVersion \"1.2\": versioncheck: \"1.2\" is not SemVer core"},
      {"names in another case",
       Response::Data(200, "application/json",
                      R"({"SchemaVersion":1,"PLATFORMS":{"linux":{"latestversion":"1.5.0",)"
                      R"("MinimumVersion":"1.2.0","downloadurl":""}}})"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Next(c.answer);
    Result r = Ask();
    if (c.error.empty()) {
      EXPECT_THAT(r.Error, IsOk());
      EXPECT_TRUE(r.Supported);
      continue;
    }
    // Compared as a prefix, so that the JSON reader's own wording after "invalid body: " may
    // change without breaking the table.
    EXPECT_THAT(r.Error, ErrorHasText(::testing::StartsWith(c.error)));
    EXPECT_FALSE(r.Supported);
    EXPECT_EQ(r.LatestVersion, "");
    EXPECT_EQ(r.MinimumVersion, "");
    // These failures come from an answer that did arrive. If they counted as network errors, a
    // caller following the header's example would start as if the version were supported.
    EXPECT_FALSE(IsNetworkError(r.Error));
  }
}

// The redirect's target holds a valid answer. Had the client followed it, the check would succeed
// and the server would have counted two requests, so both the error and the count of 1 would fail.
TEST_F(CheckTest, ARedirectIsAnAnswerAndIsNotFollowed) {
  server_.Handle("GET", "/elsewhere", [](const auto&) {
    return Response::Data(200, "application/json", Answer(Entry()));
  });
  Next(Response::Redirect(302, "/elsewhere"));
  Result r = Ask();
  EXPECT_THAT(r.Error, ErrorHasText("versioncheck: HTTP 302"));
  EXPECT_EQ(HTTPStatus(r.Error), 302);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

// Here the error text goes on after the number, "HTTP 503 maintenance", and the status must still
// be read from it.
TEST_F(CheckTest, ACodeGivesItsStatus) {
  NextJSON(503, R"({"code":"maintenance"})");
  Result r = Ask();
  EXPECT_EQ(HTTPStatus(r.Error), 503);
  EXPECT_FALSE(IsNetworkError(r.Error));
}

// Only the minimum has to parse. A latest version of "next" is passed through as it is, and a link
// with plain http is replaced by an empty string; neither turns the result into an error.
TEST_F(CheckTest, LinksAndLatestVersionsAreNotFailures) {
  NextJSON(200, Answer(Entry("next", "1.2.0", "http://" + kWeb + "/download")));
  Result r = Ask();
  EXPECT_THAT(r.Error, IsOk());
  EXPECT_EQ(r.LatestVersion, "next");
  EXPECT_EQ(r.DownloadURL, "");
}

// The running version is parsed before anything is sent, so a malformed one costs no request.
TEST_F(CheckTest, AMalformedRunningVersionSendsNothing) {
  Result r = Ask("v1.4.2");
  EXPECT_THAT(r.Error, ErrorHasText("versioncheck: \"v1.4.2\" is not SemVer core"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CheckTest, ExchangeAndReadFailuresAreNetworkErrors) {
  // The connection breaks after 10 bytes of the body. The status has arrived by then, so this is a
  // failed read and not a failed request.
  Next(Response::Data(200, "application/json", Answer(Entry())).DropAfter(10));
  Result cut = Ask();
  EXPECT_THAT(cut.Error, ErrorIs(ErrReadFailed));
  EXPECT_TRUE(IsNetworkError(cut.Error));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Check is called. The result reports ErrRequestFailed, the same as for any
  // failed exchange, and IsNetworkError accepts it.
  cancel();
  Result cancelled =
      NewClient(transport_, "", server_.Url(std::string(kPath)), "linux").Check(ctx, "1.4.2");
  EXPECT_THAT(cancelled.Error, ErrorIs(ErrRequestFailed));
  EXPECT_TRUE(IsNetworkError(cancelled.Error));

  // Comes last because no later Ask in this test could get an answer.
  server_.Stop();
  Result down = Ask();
  EXPECT_THAT(down.Error, ErrorHasText("versioncheck: request failed"));
  EXPECT_TRUE(IsNetworkError(down.Error));
  EXPECT_EQ(HTTPStatus(down.Error), 0);
}

TEST_F(CheckTest, TheRequestHasFiveSecondsInAll) {
  base::FakeClock clock;
  const std::string answer = Answer(Entry());
  // Sends the first byte of the body and holds back the rest. A limit that covered only the wait
  // for the headers would let this check hang; the five seconds must include reading the body.
  Next(Response::Data(200, "application/json", answer.substr(0, 1))
           .Stall()
           .Then(0ms, answer.substr(1)));
  // Check blocks the main thread, so a second thread moves the clock. It first waits until the
  // client has set its timer: if the clock moved earlier, the limit would count from the later
  // time and not expire. It also waits for the request to reach the server, so that the timeout
  // falls within a running exchange.
  std::thread t([&] {
    ASSERT_TRUE(clock.BlockUntilTimers(1));
    ASSERT_THAT(server_.WaitForRequests(1, 30s), IsOk());
    clock.Advance(5s);
  });
  Result r = NewClient(transport_, "", server_.Url(std::string(kPath)), "linux", clock)
                 .Check(base::Context::Background(), "1.4.2");
  // Joined before the result is examined; destroying a thread that is still joinable would end the
  // program.
  t.join();
  // Accepts either network error, since the time may run out before the headers are read or during
  // the body.
  EXPECT_TRUE(IsNetworkError(r.Error)) << r.Error.Text();
  server_.Release();
}

TEST(ParseVersion, Table) {
  struct Case {
    std::string text;
    std::string error;  // "" = parses
    std::string value;
  };
  // Twenty digits, while the largest int64_t, 9223372036854775807, has nineteen and parses in the
  // table. The form is correct, so the range error is expected and not the SemVer one.
  const std::string big = std::string(20, '9');
  const Case cases[] = {
      {"1.2.3", "", "1.2.3"},
      {"0.0.0", "", "0.0.0"},
      {"10.20.30", "", "10.20.30"},
      {"9223372036854775807.0.1", "", "9223372036854775807.0.1"},
      {"01.2.3", "versioncheck: \"01.2.3\" is not SemVer core", ""},
      {"1.2", "versioncheck: \"1.2\" is not SemVer core", ""},
      {"1.2.3-beta", "versioncheck: \"1.2.3-beta\" is not SemVer core", ""},
      {"v1.2.3", "versioncheck: \"v1.2.3\" is not SemVer core", ""},
      {" 1.2.3", "versioncheck: \" 1.2.3\" is not SemVer core", ""},
      {"1.2.3.4", "versioncheck: \"1.2.3.4\" is not SemVer core", ""},
      {"-1.2.3", "versioncheck: \"-1.2.3\" is not SemVer core", ""},
      {"1..3", "versioncheck: \"1..3\" is not SemVer core", ""},
      {"", "versioncheck: \"\" is not SemVer core", ""},
      {big + ".0.0", "versioncheck: version component exceeds the supported range", ""},
      {"1.0." + big, "versioncheck: version component exceeds the supported range", ""},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.text);
    if (c.error.empty()) {
      ASSERT_THAT(v, IsOk()) << c.text;
      EXPECT_EQ(v->String(), c.value);
    } else {
      EXPECT_THAT(v, ErrorHasText(c.error)) << c.text;
    }
  }
  // Dereferences both results without a check, so it is meant for texts that parse.
  auto less = [](const char* a, const char* b) { return ParseVersion(a)->Less(*ParseVersion(b)); };
  EXPECT_TRUE(less("1.2.3", "1.2.4"));
  EXPECT_TRUE(less("1.2.9", "1.3.0"));
  EXPECT_TRUE(less("1.9.9", "2.0.0"));
  EXPECT_FALSE(less("1.2.3", "1.2.3"));
  EXPECT_FALSE(less("2.0.0", "1.9.9"));
}

TEST(ValidDownloadURL, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"https://" + kWeb + "/download", true},
      {"https://" + kWeb + "/any/path/at/all/../x", true},
      {"https://" + kDownload + "/sonavel-1.5.0.tar.gz", true},
      {"https://" + kCode + "/sonavel/sonavel/releases/tag/v1.5.0", true},
      {"https://" + kCode + "/sonavel/sonavel/releases/?tab=assets", true},
      {"https://" + kCode + "/sonavel/x#frag", true},
      {"HTTPS://" + kWeb + "/download", true},
      {"https://" + kWeb + "/dünn", true},
      {"http://" + kWeb + "/download", false},
      {"https://" + kWeb + ":443/download", false},
      {"https://" + kWeb + ":/download", false},
      {"https://user@" + kWeb + "/download", false},
      {"https://" + kWeb + "/" + std::string(2048 - 9 - kWeb.size(), 'a'), true},
      {"https://" + kWeb + "/" + std::string(2049 - 9 - kWeb.size(), 'a'), false},
      {"https://" + kWeb + "/a b", false},
      {"https://" + kWeb + "/a\tb", false},
      {"https://" + kWeb + "/a\x7f", false},
      {"-https://" + kWeb + "/", false},
      {"", false},
      {"https://" + kCode + "/other/sonavel", false},
      {"https://" + kCode + "/sonavel", false},
      {"https://" + kCode + "/sonavel//x", false},
      {"https://" + kCode + "/sonavel/./x", false},
      {"https://" + kCode + "/sonavel/x/../y", false},
      {"https://" + kCode + "/sonavel/%2e%2e/x", false},
      {"https://evil.example/download", false},
      {"https://DOWNLOAD." + kWeb + "/x", false},
      {"https:" + kWeb + "/download", false},
      {"https:///download", false},
      {"not a url", false},
  };
  for (const auto& [link, valid] : cases) EXPECT_EQ(ValidDownloadURL(link), valid) << link;
}

// The end of a context is found through a wrapping error. The module's own two errors are matched
// by their whole text: a new error with the same text counts, while one with ": x" added does not.
TEST(IsNetworkError, Table) {
  EXPECT_FALSE(IsNetworkError(base::Error()));
  EXPECT_TRUE(IsNetworkError(base::ErrCanceled));
  EXPECT_TRUE(IsNetworkError(base::Errorf("wrapped: {}", base::Error(base::ErrDeadlineExceeded))));
  EXPECT_TRUE(IsNetworkError(ErrRequestFailed));
  EXPECT_TRUE(IsNetworkError(base::Error::New("versioncheck: read failed")));
  EXPECT_FALSE(IsNetworkError(base::Error::New("versioncheck: request failed: x")));
  EXPECT_FALSE(IsNetworkError(base::Error::New("versioncheck: HTTP 503")));
  EXPECT_FALSE(IsNetworkError(ErrBodyTooLarge));
}

TEST(HTTPStatus, Table) {
  // The prefix must open the text, and the digits after it are read up to the first other
  // character, so "500abc" gives 500. No digits give 0.
  const std::pair<std::string, int> cases[] = {
      {"versioncheck: HTTP 503", 503}, {"versioncheck: HTTP 429 too_many", 429},
      {"versioncheck: HTTP 302", 302}, {"versioncheck: HTTP x", 0},
      {"versioncheck: HTTP ", 0},      {"versioncheck: request failed", 0},
      {"other: HTTP 503", 0},          {"versioncheck: HTTP 500abc", 500},
  };
  for (const auto& [text, status] : cases) {
    EXPECT_EQ(HTTPStatus(base::Error::New(text)), status) << text;
  }
  EXPECT_EQ(HTTPStatus(base::Error()), 0);
}

}  // namespace
}  // namespace sonavel::versioncheck
