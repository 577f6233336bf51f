// The SRV and offline rules on a real network: the client on the far side
// of a veth pair, in a network namespace whose own loopback holds the local
// server and dnsmasq as its nameserver on port 53; this side's
// documentation address plays the public peer that must get nothing while
// offline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/dns/dns.h"
#include "lanclient/client.h"
#include "lanclient/discover.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/netns.h"
#include "testing/peers.h"
#include "testing/test_server.h"

namespace sonavel::lanclient {
namespace {

using base::netaddr::Addr;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TestServer;
using TestRequest = ::sonavel::testing::Request;

const std::string kSRVName = "_sonavel-lan._tcp.home.test";

base::Context Bg() { return base::Context::Background(); }
Addr IP(const std::string& s) { return Addr::Parse(s).value(); }

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class FakeBrowser final : public Browser {
 public:
  int calls = 0;
  base::Result<std::vector<Service>> Browse(const base::Context&) override {
    ++calls;
    return std::vector<Service>{
        {.Instance = "Den", .Port = 8443, .IPs = {IP("192.168.1.20")}, .From = IP("192.168.1.20")}};
  }
};

class SRVNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("ip");
    SONAVEL_SKIP_UNLESS_PROGRAM("dnsmasq");
    auto ns = testing::NetNamespace::Create();
    if (!ns) GTEST_SKIP() << "no network namespaces here: " << ns.error().Text();
    ns_ = std::move(*ns);
    auto info = [](const TestRequest&) {
      return testing::Response::Data(200, "application/json", R"({"indexRevision":1})");
    };
    // The public peer on this side, the local one on the namespace's
    // loopback at the same port: the one SRV record fits both.
    public_ = std::make_unique<TestServer>(
        testing::TestServerOptions{.tls = true, .host = ns_->Outside()});
    ASSERT_NE(public_->Port(), 0);
    port_ = public_->Port();
    public_->Handle("GET", "/lan/v1/info", info);
    local_ = ns_->Run([&] {
      return std::make_unique<TestServer>(
          testing::TestServerOptions{.tls = true, .host = "127.0.0.1", .port = port_});
    });
    ASSERT_NE(local_->Port(), 0);
    local_->Handle("GET", "/lan/v1/info", info);

    // lan1.home.test is the public address first, then the local one.
    const std::string srv = "--srv-host=" + kSRVName + ",";
    auto dns = testing::ChildPeer::Start(
        {.argv = {"ip", "netns", "exec", ns_->Name(), "dnsmasq", "--no-daemon", "--no-resolv",
                  "--no-hosts", "--port=53", "--listen-address=127.0.0.1",
                  "--listen-address=" + ns_->Inside(), "--bind-interfaces", "--log-facility=-",
                  "--log-queries", srv + "lan1.home.test," + std::to_string(port_) + ",10,100",
                  "--host-record=lan1.home.test," + ns_->Outside(),
                  "--host-record=lan1.home.test,127.0.0.1"}},
        {.output = "started, version"});
    ASSERT_THAT(dns, IsOk());
    dns_ = std::make_unique<testing::ChildPeer>(std::move(*dns));

    netgate::ProcessGate().SetLibrary(
        {fmt::format("lan1.home.test:{}", port_), fmt::format("{}:{}", ns_->Outside(), port_)});
  }
  void TearDown() override {
    netgate::ProcessGate().SetOffline(false);
    netgate::ProcessGate().SetLibrary({});
    if (dns_) dns_->Stop();
  }

  // Host lookups at the namespace's nameserver, in its order, asking only
  // nameservers the gate allows for local discovery (as the default does).
  static LookupIPFunc NamespaceLookup() {
    return [](const base::Context& ctx, std::string_view host) {
      base::dns::Options o{
          .servers = {{IP("127.0.0.1"), 53}}, .hostsFile = false, .sortAddresses = false};
      o.allowServer = [](std::string_view network, const base::netaddr::AddrPort& server) {
        return netgate::CheckLocalDiscovery(network, server.String()).has_value();
      };
      return base::dns::Resolver(std::move(o)).LookupHost(host, base::dns::Family::kIPv4, ctx);
    };
  }
  ProbeFunc Probe(std::string fingerprint) {
    return [fingerprint](const base::Context& ctx, std::string_view address) -> base::Result<void> {
      SONAVEL_ASSIGN_OR_RETURN(auto c, Client::New({.Address = std::string(address),
                                                    .TLSFingerprint = fingerprint,
                                                    .FromSRV = true,
                                                    .LookupIP = NamespaceLookup()}));
      SONAVEL_RETURN_IF_ERROR(c->Info(ctx));
      return base::Ok();
    };
  }

  std::unique_ptr<testing::NetNamespace> ns_;
  std::unique_ptr<TestServer> public_, local_;
  std::unique_ptr<testing::ChildPeer> dns_;
  uint16_t port_ = 0;
};

TEST_F(SRVNetns, OfflineTheSRVServerIsReachedOnlyAtItsLocalAddress) {
  netgate::ProcessGate().SetOffline(true);
  auto browser = std::make_shared<FakeBrowser>();
  Discovery d = ns_->Run([&] {
    return Discover(Bg(), {.MDNSBrowse = true,
                           .Probe = Probe(local_->LeafSha256()),
                           .SRVName = kSRVName,
                           .Resolver = SystemSRVResolver({{IP("127.0.0.1"), 53}}),
                           .Browser = browser});
  });
  EXPECT_FALSE(d.Err) << d.Err.Text();
  EXPECT_EQ(d.Source, Source::kDNS);
  EXPECT_EQ(d.Address, fmt::format("https://lan1.home.test:{}", port_));
  EXPECT_EQ(browser->calls, 0);
  EXPECT_GE(local_->RequestCount(), 1u);
  EXPECT_EQ(public_->ConnectionCount(), 0u);
  EXPECT_EQ(Count(dns_->Stderr(), "query[SRV] " + kSRVName), 1u) << dns_->Stderr();

  // The public address itself: refused before connecting.
  base::Result<void> r = ns_->Run([&] {
    return Probe(public_->LeafSha256())(Bg(), fmt::format("https://{}:{}", ns_->Outside(), port_));
  });
  EXPECT_THAT(r, ErrorIs(netgate::ErrOffline));
  EXPECT_EQ(public_->ConnectionCount(), 0u);

  // Online the same address is dialled: the public peer was reachable all
  // along.
  netgate::ProcessGate().SetOffline(false);
  r = ns_->Run([&] {
    return Probe(public_->LeafSha256())(Bg(), fmt::format("https://{}:{}", ns_->Outside(), port_));
  });
  EXPECT_THAT(r, IsOk());
  EXPECT_EQ(public_->ConnectionCount(), 1u);
}

TEST_F(SRVNetns, OfflineAPublicNameserverGetsNoPacketAndDiscoveryGoesOn) {
  // The namespace's documentation address is not a local nameserver.
  auto publicDNS = SystemSRVResolver({{IP(ns_->Inside()), 53}});
  netgate::ProcessGate().SetOffline(true);
  auto browser = std::make_shared<FakeBrowser>();
  Discovery d = ns_->Run([&] {
    return Discover(Bg(), {.MDNSBrowse = true,
                           .Probe = Probe(local_->LeafSha256()),
                           .SRVName = kSRVName,
                           .Resolver = publicDNS,
                           .Browser = browser});
  });
  EXPECT_EQ(d.Source, Source::kMDNS);
  EXPECT_EQ(browser->calls, 1);
  EXPECT_THAT(d.Candidates, ::testing::ElementsAre(Candidate{"Den", "https://192.168.1.20:8443"}));
  EXPECT_EQ(Count(dns_->Stderr(), "query["), 0u) << dns_->Stderr();
  EXPECT_EQ(local_->ConnectionCount(), 0u);

  // Online the same nameserver answers: it was there to be asked.
  netgate::ProcessGate().SetOffline(false);
  auto ans = ns_->Run([&] { return publicDNS->LookupSRV(Bg(), "", "", kSRVName); });
  ASSERT_THAT(ans, IsOk());
  ASSERT_EQ(ans->records.size(), 1u);
  EXPECT_EQ(ans->records[0].port, port_);
  EXPECT_EQ(Count(dns_->Stderr(), "query[SRV] " + kSRVName + " from " + ns_->Inside()), 1u)
      << dns_->Stderr();
}

}  // namespace
}  // namespace sonavel::lanclient
