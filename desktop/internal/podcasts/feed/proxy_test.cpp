// The fetcher through a real proxy (tinyproxy on 127.0.0.2) with the
// default address test: a proxy on a private address is reachable for the
// requests whose proxy choice names it, and for nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/url/url.h"
#include "podcasts/feed/feed.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/podcasts.h"

namespace sonavel::podcasts::feed {
namespace {

namespace fake = tools::fakeservice;
namespace netaddr = base::netaddr;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("tinyproxy");
    auto s = fake::FakeService::Start();
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    proxyPort_ = ::sonavel::testing::FreePort();
    ASSERT_NE(proxyPort_, 0);
    const auto conf = dir_.Write("tinyproxy.conf", fmt::format("User nobody\n"
                                                               "Group nogroup\n"
                                                               "Listen 127.0.0.2\n"
                                                               "Port {}\n"
                                                               "Allow 127.0.0.0/8\n"
                                                               "Timeout 60\n"
                                                               "LogLevel Info\n",
                                                               proxyPort_));
    auto peer = ::sonavel::testing::ChildPeer::Start(
        {.argv = {"tinyproxy", "-d", "-c", conf.string()}}, {.output = "Accepting connections"});
    if (!peer) GTEST_SKIP() << "tinyproxy did not start: " << peer.error().Text();
    proxy_.emplace(std::move(*peer));
    ASSERT_THAT(::sonavel::testing::WaitForPort(proxyPort_, 10s, "127.0.0.2"), IsOk());
  }

  // The feed as "localhost": tinyproxy resolves the target itself, and the
  // fake's certificate names localhost.
  std::string FeedURL(uint16_t port = 0) {
    std::string origin = svc_->Origin();
    std::string p = port ? std::to_string(port) : origin.substr(origin.rfind(':') + 1);
    return "https://localhost:" + p + "/feeds/guid";
  }

  // The default guard, a test resolver, and the given proxy choice.
  std::shared_ptr<Fetcher> WithProxy(base::http::ProxyFunc proxy) {
    Options o;
    o.TLSConfig.caFile = svc_->CaFile().string();
    o.Proxy = std::move(proxy);
    o.Resolve = [](const base::Context&,
                   std::string_view host) -> base::Result<std::vector<netaddr::Addr>> {
      if (host == "proxy.test" || host == "other.test") {
        return std::vector{*netaddr::Addr::Parse("127.0.0.2")};
      }
      return base::Error::New("no such host");
    };
    return Fetcher::New(o);
  }

  static base::http::ProxyFunc Fixed(std::string proxy) {
    return [proxy](const base::url::URL&) -> base::Result<std::optional<base::url::URL>> {
      if (proxy.empty()) return std::optional<base::url::URL>();
      return std::optional<base::url::URL>(*base::url::Parse(proxy));
    };
  }

  ::sonavel::testing::TempDir dir_;
  std::unique_ptr<fake::FakeService> svc_;
  uint16_t proxyPort_ = 0;
  std::optional<::sonavel::testing::ChildPeer> proxy_;
};

TEST_F(ProxyTest, AProxyNamedByAHostNameOnAPrivateAddressIsReached) {
  auto f = WithProxy(Fixed(fmt::format("http://proxy.test:{}", proxyPort_)));
  auto r = f->Fetch(base::Context::Background(), {.FeedURL = FeedURL()});
  ASSERT_THAT(r, IsOk()) << proxy_->Stdout();
  ASSERT_TRUE(r->Feed.has_value());
  EXPECT_EQ(r->Feed->Episodes.size(), 5u);
  EXPECT_THAT(proxy_->Stdout(), ::testing::HasSubstr("CONNECT localhost:"));
}

TEST_F(ProxyTest, ADirectFetchAfterAProxiedOneIsStillChecked) {
  // One request through the proxy named by its address...
  std::string choice = fmt::format("http://127.0.0.2:{}", proxyPort_);
  auto f = WithProxy([&choice](const base::url::URL& u) { return Fixed(choice)(u); });
  ASSERT_THAT(f->Fetch(base::Context::Background(), {.FeedURL = FeedURL()}), IsOk());
  // ...then, with no proxy, a name that resolves to that very address and
  // port: the proxy's allowance does not carry over.
  choice.clear();
  auto direct = f->Fetch(base::Context::Background(),
                         {.FeedURL = "https://other.test:" + std::to_string(proxyPort_) + "/x"});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(base::As<Error>(direct.error())->Code, "unavailable");
  EXPECT_THAT(direct.error(), ErrorIs(ErrDestinationBlocked));
}

TEST_F(ProxyTest, TheProxyAllowanceCoversOnlyTheProxy) {
  // Through the proxy, a target named by a private literal is refused
  // before the proxy is asked.
  auto f = WithProxy(Fixed(fmt::format("http://proxy.test:{}", proxyPort_)));
  auto r = f->Fetch(base::Context::Background(), {.FeedURL = "https://10.0.0.7/feed"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(base::As<Error>(r.error())->Code, "unavailable");
  EXPECT_THAT(proxy_->Stdout(), ::testing::Not(::testing::HasSubstr("10.0.0.7")));
}

}  // namespace
}  // namespace sonavel::podcasts::feed
