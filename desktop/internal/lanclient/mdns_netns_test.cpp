// The browser on one side of a veth pair between two network namespaces,
// the LAN server's own responder on the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lanclient/mdns.h"
#include "lanserver/mdns/netns_test_util.h"
#include "lanserver/mdns/responder.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::lanclient {
namespace {

using base::netaddr::Addr;
using namespace std::chrono_literals;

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
  std::vector<Service> BrowseInB() {
    return hosts_->InB([] {
      MDNSBrowser b;
      auto r = b.Browse(base::Context::Background());
      EXPECT_TRUE(r) << r.error().Text();
      return r ? *r : std::vector<Service>{};
    });
  }

  std::unique_ptr<lanserver::mdns::testutil::TwoHosts> hosts_;
  std::unique_ptr<lanserver::mdns::Responder> responder_;
};

TEST_F(MdnsNetns, OurRespondersServiceIsOneTLSService) {
  lanserver::mdns::Config c;
  c.Instance = "Den Server";
  c.Host = "box";
  c.Port = 8443;
  c.Bind = Addr::Parse("198.51.100.1").value();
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

}  // namespace
}  // namespace sonavel::lanclient
