// The import-link fetcher against a loopback HTTPS server with a test CA.
// The server is on loopback, which the program's filter refuses; the tests
// that download use the fetcher's filter override to let loopback through.

#include "app/fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/http/message.h"
#include "buildinfo/buildinfo.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::app {
namespace {

using namespace std::chrono_literals;
using testing::ErrorHasText;
using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::IsOkAndHolds;
using ::testing::Not;
using testing::Response;

const base::Context kBg = base::Context::Background();

// For valid literals only, since the parse result is dereferenced without a check.
base::netaddr::Addr A(std::string_view text) { return *base::netaddr::Addr::Parse(text); }

// Each test gets a fresh fixture and so its own server, which is why the request and connection
// counts below start from zero.
class Fetch : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test builds its URLs from port 0.
  void SetUp() override { ASSERT_NE(srv_.Port(), 0); }

  // A fetcher that trusts the test CA and lets loopback through.
  std::shared_ptr<HTTPFetcher> Fetcher() {
    auto f = NewHTTPFetcher();
    f->SetTLS({.caPem = srv_.CaPem()});
    f->SetBlocked(
        [](const base::netaddr::Addr& a) { return !a.Unmap().IsLoopback() && isBlockedAddr(a); });
    return f;
  }

  testing::TestServer srv_{{.tls = true}};
};

TEST_F(Fetch, DownloadsWithItsHeaders) {
  srv_.Handle("GET", "/lib.json", [](const testing::Request&) {
    return Response::Data(200, "application/json", "{\"ok\":true}");
  });
  EXPECT_THAT(Fetcher()->Fetch(kBg, srv_.Url("/lib.json")), IsOkAndHolds("{\"ok\":true}"));
  // Fatal on a mismatch, because the next statement indexes the first request.
  ASSERT_EQ(srv_.RequestCount(), 1u);
  testing::Request req = srv_.Requests()[0];
  // The product token and the product's own address from the build settings.
  EXPECT_EQ(req.Get("User-Agent"), "Sonavel/1 (+" + std::string(buildinfo::kProductURL) + ")");
  EXPECT_EQ(req.Get("Accept"), "application/json");
}

TEST_F(Fetch, EveryStatusButOKFails) {
  // 204 and 206 are successes and 304 is a 3xx status, yet each must fail: only 200 delivers a
  // document, and 304 is not among the redirects that are followed.
  for (int status : {204, 304, 404, 500, 206}) {
    srv_.Enqueue("GET", "/s", Response::Status(status));
    EXPECT_THAT(Fetcher()->Fetch(kBg, srv_.Url("/s")),
                ErrorHasText(fmt::format("import: server answered {}", status)));
  }
}

TEST_F(Fetch, AtMostThreeRedirectsEachCheckedAgain) {
  // Builds the chain /r0 to /r4, where each link redirects to the next. From /r1 the fetch makes
  // four requests and the fourth is answered with 200. From /r0 the fourth request is /r3, which
  // redirects again, so the fetch stops without asking for /r4.
  for (int i = 0; i < 4; ++i) {
    srv_.Handle("GET", fmt::format("/r{}", i), [this, i](const testing::Request&) {
      return Response::Redirect(302, srv_.Url(fmt::format("/r{}", i + 1)));
    });
  }
  srv_.Handle("GET", "/r4", [](const testing::Request&) { return Response::Text(200, "end"); });
  EXPECT_THAT(Fetcher()->Fetch(kBg, srv_.Url("/r1")), IsOkAndHolds("end"));  // three redirects
  EXPECT_THAT(Fetcher()->Fetch(kBg, srv_.Url("/r0")), ErrorIs(ErrTooManyRedirects));

  std::string http = "http://127.0.0.1:" + std::to_string(srv_.Port()) + "/x";
  std::string userinfo = "https://me@127.0.0.1:" + std::to_string(srv_.Port()) + "/x";
  // The first two targets name this same server, so only the address check on the redirect target
  // can produce ErrFetchAddress. The third has no scheme or host and passes only because it is
  // resolved against /hop before the check.
  for (const std::string& target : {http, userinfo, std::string("/relative-is-fine")}) {
    srv_.Enqueue("GET", "/hop", Response::Redirect(307, target));
    srv_.Handle("GET", "/relative-is-fine",
                [](const testing::Request&) { return Response::Text(200, "relative"); });
    auto got = Fetcher()->Fetch(kBg, srv_.Url("/hop"));
    if (target.starts_with("/")) {
      EXPECT_THAT(got, IsOkAndHolds("relative"));
    } else {
      EXPECT_THAT(got, ErrorIs(ErrFetchAddress)) << target;
    }
  }
}

TEST_F(Fetch, BodyCap) {
  auto f = Fetcher();
  // The cap is inclusive: 10 bytes pass and 11 fail.
  f->MaxBytes = 10;
  srv_.Enqueue("GET", "/b", Response::Text(200, std::string(10, 'x')));
  EXPECT_THAT(f->Fetch(kBg, srv_.Url("/b")), IsOkAndHolds(std::string(10, 'x')));
  srv_.Enqueue("GET", "/b", Response::Text(200, std::string(11, 'x')));
  EXPECT_THAT(f->Fetch(kBg, srv_.Url("/b")), ErrorIs(ErrFileTooLarge));
  // A chunked answer declares no length, so here the cap has to take effect while the body is
  // read.
  srv_.Enqueue("GET", "/b", Response::Text(200, std::string(11, 'x')).Chunked());
  EXPECT_THAT(f->Fetch(kBg, srv_.Url("/b")), ErrorIs(ErrFileTooLarge));
  // A declared length above the cap fails before the body is read (this
  // body would end early and fail differently).
  srv_.Enqueue("GET", "/b", Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 999999\r\n\r\nxyz"));
  EXPECT_THAT(f->Fetch(kBg, srv_.Url("/b")), ErrorIs(ErrFileTooLarge));
}

// Uses NewHTTPFetcher directly, without the fixture's override, so that the real filter judges
// 127.0.0.1.
TEST_F(Fetch, TheProgramsFilterRefusesLoopbackBeforeConnecting) {
  auto f = NewHTTPFetcher();
  f->SetTLS({.caPem = srv_.CaPem()});
  auto got = f->Fetch(kBg, srv_.Url("/lib.json"));
  EXPECT_THAT(got, ErrorIs(ErrDestinationNotAllowed));
  EXPECT_THAT(got, ErrorHasText(HasSubstr("import: destination address not allowed: 127.0.0.1")));
  // Zero connections, not just zero requests, shows that the refusal comes before the server sees
  // anything.
  EXPECT_EQ(srv_.ConnectionCount(), 0u);
}

// Names that resolve to refused addresses are refused at connect time; no
// connection is attempted, so the addresses need not exist.
TEST_F(Fetch, ResolvedAddressesAreChecked) {
  for (std::string_view addr :
       {"127.0.0.1", "10.1.2.3", "169.254.169.254", "100.64.0.1", "::ffff:192.168.1.1",
        "64:ff9b::a00:1", "2002:c0a8:101::", "2001:0:4136:e378:8000:63bf:3fff:fdd2", "::1"}) {
    auto f = NewHTTPFetcher();
    // Answers every name with the one address under test, so the host name in the URL needs no DNS
    // entry.
    f->SetResolver([addr](const base::Context&,
                          std::string_view) -> base::Result<std::vector<base::netaddr::Addr>> {
      return std::vector{A(addr)};
    });
    auto got = f->Fetch(kBg, "https://import.test/lib.json");
    EXPECT_THAT(got, ErrorIs(ErrDestinationNotAllowed)) << addr;
  }
}

TEST(FetchFilter, TheProgramsOneFilter) {
  struct Case {
    std::string_view addr;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},
      {"10.1.2.3", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"::ffff:192.168.1.1", true},
      {"64:ff9b::a00:1", true},
      {"2002:c0a8:101::", true},
      {"0.0.0.0", true},
      {"::", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"224.0.0.1", true},
      {"2001::1", true},  // Teredo
      {"2002:808:808::", false},
      {"64:ff9b::808:808", false},
      {"8.8.8.8", false},
      {"2606:4700::1111", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBlockedAddr(A(c.addr)), c.blocked) << c.addr;
  // A default-constructed address, which was never parsed from text, must be refused as well.
  EXPECT_TRUE(isBlockedAddr(base::netaddr::Addr()));
}

TEST(FetchFilter, AddressRules) {
  struct Case {
    std::string_view address;
    bool ok;
  } cases[] = {
      {"https://example.org/lib.json", true},
      {"HTTPS://Example.org/x", true},
      {"https://example.org:8443/x", true},
      {"http://example.org/x", false},
      {"https://user@example.org/x", false},
      {"https://u:p@example.org/x", false},
      {"https:///x", false},
      {"https://:443/x", false},
      {"not a url", false},
      {"", false},
      {"ftp://example.org/x", false},
  };
  for (const Case& c : cases) {
    auto r = checkFetchURL(c.address);
    EXPECT_EQ(r.has_value(), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_THAT(r, ErrorIs(ErrFetchAddress)) << c.address;
    }
  }
}

TEST_F(Fetch, OfflineModeRefuses) {
  netgate::ProcessGate().SetOffline(true);
  auto got = Fetcher()->Fetch(kBg, srv_.Url("/lib.json"));
  // The gate is shared by the whole process, so offline mode is switched off before the
  // expectations and cannot leak into later tests.
  netgate::ProcessGate().SetOffline(false);
  EXPECT_THAT(got, ErrorIs(netgate::ErrOffline));
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(Fetch, ConnectionErrorsLeaveTheAddressOut) {
  auto f = Fetcher();
  // A second server supplies a port that was really in use. Its URL is taken while it runs, and
  // stopping it then makes the connection fail.
  testing::TestServer closed({.tls = true});
  std::string url = closed.Url("/private-path-123");
  closed.Stop();
  auto got = f->Fetch(kBg, url);
  // Fatal, because the text check below only means something when there is an error.
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got, ErrorHasText(Not(HasSubstr("private-path-123"))));
}

TEST_F(Fetch, OneDeadlineForTheWholeFetch) {
  base::FakeClock clock;
  auto f = Fetcher();
  f->SetClock(clock);
  f->Timeout = 30s;
  // The head arrives and the body does not, so a deadline that covered only connecting and the
  // response head would not be enough.
  srv_.Handle("GET", "/slow", [](const testing::Request&) {
    return Response::Status(200).Stall().Then(0ms, "late");  // the head, then nothing
  });
  base::Result<std::string> got;
  std::thread t([&] { got = f->Fetch(kBg, srv_.Url("/slow")); });
  // The fake clock may move only after the request has arrived, which proves that Fetch has
  // already set its deadline. Advanced earlier, the clock would give Fetch a later starting point,
  // the 30 s would never run out and the join would hang. The 60 s here are a limit on the wait
  // itself, not time on the fake clock.
  ASSERT_TRUE(srv_.WaitForRequests(1, 60s).has_value());
  clock.Advance(30s);
  // The thread writes got, so it must have finished before the result is read.
  t.join();
  srv_.Release();
  EXPECT_THAT(got, ErrorIs(base::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace sonavel::app
