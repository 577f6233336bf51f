// Real failures of the HTTP client, as the diagnostic log would keep them:
// with addresses withheld, scrubbing leaves no host name behind.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/dns/dns.h"
#include "base/http/transport.h"
#include "diag/redact.h"
#include "testing/matchers.h"

namespace sonavel::netgate {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace dns = base::dns;
namespace netaddr = base::netaddr;
namespace http = base::http;

// A loopback port where nothing listens, for `type` (SOCK_STREAM or
// SOCK_DGRAM).
uint16_t ClosedPort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

std::string Withheld(const base::Error& e) { return diag::scrubText(e.Text(), "", 0, false); }

TEST(ScrubCurlFailuresTest, AnUnresolvableHostLosesItsName) {
  // A real lookup through c-ares, against a name server port where nothing
  // answers, so the test needs no network.
  dns::Options dnsOpts;
  dnsOpts.servers = {{*netaddr::Addr::Parse("127.0.0.1"), ClosedPort(SOCK_DGRAM)}};
  dnsOpts.hostsFile = false;
  dnsOpts.tries = 1;
  dnsOpts.tryTimeout = std::chrono::milliseconds(500);
  http::TransportOptions o;
  o.proxy = nullptr;
  o.resolve = [resolver = dns::Resolver(dnsOpts)](const base::Context& ctx, std::string_view host) {
    auto [lookup, cancel] = base::WithTimeout(ctx, base::SystemClock(), std::chrono::seconds(5));
    auto r = resolver.LookupHost(host, dns::Family::kAny, lookup);
    cancel();
    return r;
  };
  auto t = http::Transport::New(std::move(o));
  auto r = t->RoundTrip(base::Context::Background(), {.url = "http://radio.nosuch.lan/live"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("radio.nosuch.lan"));
  std::string s = Withheld(r.error());
  EXPECT_THAT(s, Not(HasSubstr("nosuch"))) << s;
  EXPECT_THAT(s, HasSubstr("lookup <removed>")) << s;
}

TEST(ScrubCurlFailuresTest, AClosedLoopbackPortLosesTheHostName) {
  // "localhost" through the system's resolver (the hosts file), then a real
  // refused connect.
  http::TransportOptions o;
  o.proxy = nullptr;
  auto t = http::Transport::New(std::move(o));
  uint16_t port = ClosedPort(SOCK_STREAM);
  auto r = t->RoundTrip(base::Context::Background(),
                        {.url = fmt::format("http://localhost:{}/stream", port)});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), http::ErrDial)) << r.error().Text();
  std::string s = Withheld(r.error());
  EXPECT_THAT(s, Not(HasSubstr("localhost"))) << s;
  EXPECT_THAT(s, HasSubstr(fmt::format("dial tcp <removed>:{}", port))) << s;
}

}  // namespace
}  // namespace sonavel::netgate
