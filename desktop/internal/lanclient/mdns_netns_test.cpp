// The browser on one side of a veth pair between two network namespaces,
// the LAN server's own responder on the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "lanclient/client.h"
#include "lanclient/discover.h"
#include "lanclient/mdns.h"
#include "lanserver/mdns/netns_test_util.h"
#include "lanserver/mdns/responder.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::lanclient {
namespace {

using base::netaddr::Addr;
using namespace std::chrono_literals;

// A skip in SetUp bypasses the test body but TearDown still runs, so responder_ can be null there
// and is checked before Stop.
class MdnsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("ip");
    auto hosts = lanserver::mdns::testutil::TwoHosts::Create();
    if (!hosts) GTEST_SKIP() << "no network namespaces here: " << hosts.error().Text();
    hosts_ = std::move(*hosts);
  }
  void TearDown() override {
    if (responder_) responder_->Stop();
  }
  // The browser keeps its defaults, so the query goes to the real multicast group and the networks
  // are those of B's own interfaces. An error is recorded as a test failure and turned into an
  // empty list, at which the callers' size assertion then ends the test.
  std::vector<Service> BrowseInB() {
    return hosts_->InB([] {
      MDNSBrowser b;
      auto r = b.Browse(base::Context::Background());
      EXPECT_TRUE(r) << r.error().Text();
      return r ? *r : std::vector<Service>{};
    });
  }

  // Declared before responder_ and so destroyed after it: the namespaces outlive the responder
  // that runs in one of them.
  std::unique_ptr<lanserver::mdns::testutil::TwoHosts> hosts_;
  std::unique_ptr<lanserver::mdns::Responder> responder_;
};

TEST_F(MdnsNetns, OurRespondersServiceIsOneTLSService) {
  lanserver::mdns::Config c;
  c.Instance = "Den Server";
  c.Host = "box";
  c.Port = 8443;
  c.Bind = Addr::Parse("198.51.100.1").value();
  // Started inside A because a socket belongs to the namespace it is opened in; the browse from B
  // then has to cross the veth link.
  auto r = hosts_->InA([&] { return lanserver::mdns::Start(c); });
  ASSERT_TRUE(r) << r.error().Text();
  responder_ = std::move(*r);
  std::vector<Service> found = BrowseInB();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Instance, "Den Server");
  EXPECT_EQ(found[0].Port, 8443);
  EXPECT_TRUE(found[0].TLS);
  EXPECT_THAT(found[0].IPs, ::testing::ElementsAre(Addr::Parse("198.51.100.1").value()));
  EXPECT_EQ(found[0].From, Addr::Parse("198.51.100.1").value());
}

// python3-zeroconf announcing a plain-HTTP server ("tls=0") from host A.
// Debian's interpreter: the zeroconf package is installed for it alone.
constexpr const char* kZeroconfRegister = R"(
import socket, sys, time
from zeroconf import IPVersion, ServiceInfo, Zeroconf
addr = sys.argv[1]
zc = Zeroconf(interfaces=[addr], ip_version=IPVersion.V4Only)
zc.register_service(ServiceInfo(
    "_sonavel-lan._tcp.local.", "Zc Box._sonavel-lan._tcp.local.",
    addresses=[socket.inet_aton(addr)], port=8080,
    properties={"tls": "0", "v": "1"}, server="zcbox.local."))
print("registered", flush=True)
time.sleep(3600)
)";

TEST_F(MdnsNetns, ZeroconfsPlainServiceIsHTTPOnlyWhenAllowed) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  // A link-local link of the two test hosts: an address discovery accepts
  // from mDNS, on a link no other host shares.
  ASSERT_TRUE(hosts_->AddLink("169.254.77.1", "169.254.77.2"));
  // The script prints and flushes "registered" only after register_service has returned, so
  // waiting for that word keeps the browse from starting before the service exists.
  auto zc =
      testing::ChildPeer::Start({.argv = {"ip", "netns", "exec", hosts_->A(), "/usr/bin/python3",
                                          "-c", kZeroconfRegister, "169.254.77.1"}},
                                {.output = "registered"});
  // Only the missing Python module is a reason to skip; any other failed start reaches the
  // assertion below and fails the test.
  if (!zc && zc.error().Text().find("No module named") != std::string::npos) {
    GTEST_SKIP() << "python3-zeroconf is not installed";
  }
  ASSERT_TRUE(zc) << zc.error().Text();

  std::vector<Service> found = BrowseInB();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Instance, "Zc Box");
  EXPECT_EQ(found[0].Host, "zcbox.local.");
  EXPECT_EQ(found[0].Port, 8080);
  // TLS defaults to true in Service, so false here shows that the "tls" property with value "0"
  // was read from the TXT record.
  EXPECT_FALSE(found[0].TLS);
  EXPECT_THAT(found[0].IPs, ::testing::ElementsAre(Addr::Parse("169.254.77.1").value()));

  // The same service seen through Discover. The probe fails for whatever address it is given and
  // there are no search domains, so no Address is settled on and the service is left as a mere
  // candidate.
  for (bool allowHTTP : {true, false}) {
    Discovery d = hosts_->InB([&] {
      return Discover(base::Context::Background(),
                      {.AllowHTTP = allowHTTP,
                       .MDNSBrowse = true,
                       .Probe = [](const base::Context&, std::string_view) -> base::Result<void> {
                         return ErrUnreachable;
                       },
                       .SearchDomains = [] { return std::vector<std::string>{}; }});
    });
    EXPECT_FALSE(d.Err) << d.Err.Text();
    EXPECT_EQ(d.Source, Source::kMDNS);
    EXPECT_TRUE(d.Address.empty());
    // Without AllowHTTP the plain service is still listed, but under https with its port
    // unchanged: 8080 in both rounds, only the scheme differs.
    std::string want = allowHTTP ? "http://169.254.77.1:8080" : "https://169.254.77.1:8080";
    EXPECT_THAT(d.Candidates, ::testing::ElementsAre(Candidate{"Zc Box", want})) << allowHTTP;
  }
}

}  // namespace
}  // namespace sonavel::lanclient
