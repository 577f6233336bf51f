/*
 * Drives checkVersion over real loopback connections: against a test server with one prepared
 * answer, and against a port where nobody listens. The download address is tested by itself,
 * without a network.
 */
#include "version_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "buildinfo/buildinfo.h"
#include "testing/test_server.h"

namespace sonavel::startup {
namespace {

using ::sonavel::testing::Response;
using ::sonavel::testing::TestServer;

// A well-formed answer in which only the minimum varies. The tests ask as version 1.2.3, so
// "1.0.0" supports it and "99.0.0" does not.
std::string answer(std::string minimum) {
  return R"({"schemaVersion":1,"platforms":{"linux":{"latestVersion":"9.0.0","minimumVersion":")" +
         minimum + R"(","downloadURL":"https://)" + std::string(buildinfo::kWebHost) +
         R"(/download"}}})";
}

// Url("/") ends in a slash, which is cut to leave the bare origin.
std::string origin(TestServer& s) {
  std::string u = s.Url("/");
  return u.substr(0, u.size() - 1);
}

TEST(CheckVersion, TheGateShowsForUnsupportedAndUnusableAnswersNotForServerFailures) {
  struct Case {
    std::string name;
    Response r;
    bool gate;
  };
  // 599 is the last status that counts as a server failure; 404 and 302 stand for the statuses
  // below 500 that show the gate.
  const Case cases[] = {
      {"supported", Response::Data(200, "application/json", answer("1.0.0")), false},
      {"higher minimum", Response::Data(200, "application/json", answer("99.0.0")), true},
      {"404", Response::Text(404, "not here"), true},
      {"302", Response::Text(302, "elsewhere"), true},
      {"HTML 200", Response::Data(200, "text/html", "<html>portal</html>"), true},
      {"schema 2", Response::Data(200, "application/json", R"({"schemaVersion":2,"platforms":{}})"),
       true},
      {"500", Response::Text(500, "oops"), false},
      {"503", Response::Text(503, "maintenance"), false},
      {"599", Response::Text(599, "odd"), false},
  };
  for (const Case& c : cases) {
    // A new server for each case starts the request count at zero and leaves no answer queued from
    // the case before.
    TestServer server;
    server.Enqueue("GET", std::string(versioncheck::kPath), c.r);
    versionOutcome o = checkVersion(newVersionCheckClient(origin(server)), "1.2.3");
    EXPECT_EQ(o.showGate, c.gate) << c.name << ": " << o.result.Error.Text();
    // One request means that a failure such as 503 is not retried. It is an ASSERT because the
    // next check reads the first request.
    ASSERT_EQ(server.RequestCount(), 1u) << c.name;
    EXPECT_EQ(server.Requests()[0].Get("User-Agent"),
              "Sonavel/1 (+" + std::string(buildinfo::kProductURL) + ")");
  }
}

TEST(CheckVersion, ARefusedConnectionStartsTheProgram) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialiser, so the kernel picks a free one and getsockname
  // reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(fd);  // bound, never listened: nothing answers on the port now
  versionOutcome o = checkVersion(
      newVersionCheckClient("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))), "1.2.3");
  EXPECT_FALSE(o.showGate);
  // The gate also stays hidden for a 5xx, so the kind of error is checked as well.
  EXPECT_TRUE(versioncheck::IsNetworkError(o.result.Error)) << o.result.Error.Text();
}

TEST(DefaultDownloadURL, RussianGetsItsOwnPage) {
  // "rus" catches a comparison by prefix, and the empty locale must still give a page.
  const std::pair<std::string, std::string> cases[] = {
      {"ru-RU", "/ru/download"}, {"ru", "/ru/download"}, {"uk-UA", "/en/download"},
      {"en", "/en/download"},    {"", "/en/download"},   {"rus", "/en/download"},
  };
  for (const auto& [locale, path] : cases) {
    EXPECT_EQ(defaultDownloadURL(locale), "https://" + std::string(buildinfo::kWebHost) + path)
        << locale;
  }
}

}  // namespace
}  // namespace sonavel::startup
