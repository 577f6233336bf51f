/*
 * Checks the proxy choice made from environment variables, with no network use. Each case sets the
 * variables through ProxyEnv, builds the function with ProxyFromEnvironment and asks it about
 * target URLs. The variables must be set first, because the function keeps what it read when it
 * was built. They belong to the whole process, so a ProxyEnv must be gone before the next one is
 * made, which the separate blocks ensure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/http/transport.h"
#include "testing/matchers.h"

namespace sonavel::base::http {
namespace {

using ::sonavel::testing::ErrorIs;

// Sets the proxy variables for one test and clears them afterwards.
class ProxyEnv {
 public:
  explicit ProxyEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    // Clears first so that proxy settings of the machine running the tests cannot leak in. Earlier
    // values are not restored.
    Clear();
    for (auto [k, v] : vars) ::setenv(k, v, 1);
  }
  ~ProxyEnv() { Clear(); }

 private:
  static void Clear() {
    for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "REQUEST_METHOD"}) {
      ::unsetenv(k);
    }
  }
};

// Folds the outcomes into one string: an empty function and an empty optional both read "direct",
// a failed call reads "error".
std::string ProxyFor(const ProxyFunc& f, std::string_view target) {
  if (!f) return "direct";
  auto r = f(*url::Parse(target));
  if (!r) return "error";
  return *r ? (*r)->String() : "direct";
}

TEST(ProxyTest, FromEnvironment) {
  // Mixes upper-case and lower-case names, and entries with and without a blank after the comma,
  // to cover the fallback in Env and the trimming.
  ProxyEnv env(
      {{"HTTP_PROXY", "proxy.lan:3128"},
       {"https_proxy", "https://secure.lan:8443"},
       {"NO_PROXY", "internal.example, .corp.example,10.0.0.0/8,192.0.2.7,svc.example:8080"}});
  ProxyFunc f = ProxyFromEnvironment();
  struct Case {
    const char* target;
    const char* want;
  };
  // The svc.example pair shows the port rule: 8080 matches the entry and goes direct, 9090 does
  // not and takes the proxy.
  const Case cases[] = {
      {"http://radio.example/live", "http://proxy.lan:3128"},  // no scheme: http
      {"https://radio.example/live", "https://secure.lan:8443"},
      {"http://localhost:8000/", "direct"},
      {"http://a.localhost/", "direct"},
      {"http://127.0.0.2/", "direct"},
      {"http://[::1]:80/", "direct"},
      {"http://internal.example/", "direct"},    // the name itself
      {"http://x.internal.example/", "direct"},  // and below it
      {"http://notinternal.example/", "http://proxy.lan:3128"},
      {"http://corp.example/", "http://proxy.lan:3128"},  // ".corp.example": below only
      {"http://a.corp.example/", "direct"},
      {"http://10.1.2.3/", "direct"},
      {"http://192.0.2.7/", "direct"},
      {"http://192.0.2.8/", "http://proxy.lan:3128"},
      {"http://svc.example:8080/", "direct"},
      {"http://svc.example:9090/", "http://proxy.lan:3128"},
      {"http://INTERNAL.example/", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyFor(f, c.target), c.want) << c.target;
}

TEST(ProxyTest, StarAndCgiAndNothing) {
  {
    // "*" exempts every host, even though a valid proxy is set.
    ProxyEnv env({{"http_proxy", "http://p:1"}, {"no_proxy", "*"}});
    EXPECT_EQ(ProxyFor(ProxyFromEnvironment(), "http://radio.example/"), "direct");
  }
  {
    // A CGI program must not take HTTP_PROXY from a request header.
    ProxyEnv env({{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(ProxyFor(ProxyFromEnvironment(), "http://radio.example/"), "direct");
  }
  {
    ProxyEnv env({});
    // With nothing set, the function itself is empty, not one that answers "direct".
    EXPECT_FALSE(ProxyFromEnvironment());
  }
  {
    ProxyEnv env({{"HTTP_PROXY", "http://p q:1"}});
    // Building the function succeeds despite the blank in the host; the error appears when a
    // target needs the proxy.
    auto r = ProxyFromEnvironment()(*url::Parse("http://radio.example/"));
    EXPECT_THAT(r, ErrorIs(ErrBadProxy));
  }
}

}  // namespace
}  // namespace sonavel::base::http
