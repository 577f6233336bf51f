// Probes, the connection test and the fingerprint reader against openssl's
// test server with a self-signed P-256 certificate, and a plain HTTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lansettings.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/test_server.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::IsOk;
using namespace testfakes;
using TResponse = ::sonavel::testing::Response;

// A self-signed P-256 certificate in `dir` and its SHA-256 fingerprint in
// the settings' form (64 lower-case hexadecimal digits).
base::Result<std::string> SelfSigned(const testing::TempDir& dir, const std::string& name) {
  auto made =
      testing::RunProgram({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                    "/CN=" + name, "-keyout", (dir / (name + ".key")).string(),
                                    "-out", (dir / (name + ".pem")).string()}});
  if (!made || made->exitCode != 0) return base::Error::New("openssl req failed");
  auto fp = testing::RunProgram({.argv = {"openssl", "x509", "-noout", "-fingerprint", "-sha256",
                                          "-in", (dir / (name + ".pem")).string()}});
  if (!fp || fp->exitCode != 0) return base::Error::New("openssl x509 failed");
  std::string out;
  // Openssl prints a label, an equals sign and pairs of digits with colons between them. Reading
  // after the sign keeps letters of the label out; colons and the line end are dropped, and upper
  // case is lowered.
  for (char c : fp->out.substr(fp->out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

// The -www option makes openssl answer HTTP requests with a status page. The tests here fail at
// the certificate, so that page never serves as LAN server info.
base::Result<testing::ChildPeer> SServer(const testing::TempDir& dir, const std::string& name,
                                         uint16_t port) {
  return testing::ChildPeer::Start(
      {.argv = {"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert",
                (dir / (name + ".pem")).string(), "-key", (dir / (name + ".key")).string(),
                "-www"}},
      {.port = port});
}

// A controller on fake parts with its connection loop parked, so that the probes a test sees are
// its own.
struct Probe {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeBrowse> browse = std::make_shared<FakeBrowse>();
  std::shared_ptr<LANController> c;
  std::function<void()> stop;
  base::Queue<int> slept{1};
  using Map = std::map<std::string, std::string>;
  explicit Probe(Map stored) {
    // The stored settings must be in place before Load reads them.
    store->vals = std::move(stored);
    c = NewLANController(
        {.Store = store, .Gate = netgate::Gate::New(), .App = app, .Browse = browse});
    c->Load();
    // After its first run the loop waits for ever: only the tests below
    // probe.
    stop = c->StartConnection(
        base::Context::Background(),
        {.Sleep = [this](const base::Context& ctx, std::chrono::nanoseconds, base::Queue<bool>&) {
          // The first sleep shows that the loop's first run is over. The wait then lasts until
          // stop cancels the context; later signals may find the queue full, which does no harm.
          base::Ignore(slept.TryPush(1));
          ctx.Wait();
          return false;
        }});
    EXPECT_THAT(slept.Pop(base::Context::Background()), IsOk());
  }
  // The sleep callback uses this object and its queue, so the loop is stopped before the members
  // go.
  ~Probe() { stop(); }
  app::LANConnectionTest Test() {
    // Read before the command is sent. The record published while the test runs keeps this number,
    // so only the finished result satisfies the wait.
    uint64_t seq = app->Last().Client.Test.Seq;
    c->TestLANConnection();
    EXPECT_TRUE(app->WaitFor(
        [seq](FakeApp& a) { return a.last.Client.Test.Seq > seq && !a.last.Client.Test.Running; }));
    return app->Last().Client.Test;
  }
};

TEST(LANProbe, SelfSignedServerWithoutPinThenChangedCertificate) {
  SONAVEL_SKIP_UNLESS_PROGRAM("openssl");
  testing::TempDir dir;
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string fp1, SelfSigned(dir, "one"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string fp2, SelfSigned(dir, "two"));
  // Both servers use this port in turn. The inner block ends the first one before the second
  // starts, so the address stays the same and only the certificate changes.
  uint16_t port = testing::FreePort();
  const std::string addr = fmt::format("https://127.0.0.1:{}", port);
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer s, SServer(dir, "one", port));
    Probe p({{"lan.server", addr}});
    app::LANConnectionTest t = p.Test();
    EXPECT_FALSE(t.Reachable);
    EXPECT_TRUE(t.Encrypted);
    EXPECT_EQ(t.Error, "certificate");
    // Openssl computed the expected value on its own, so this also checks the digest and the
    // hexadecimal form made by fetchFingerprint.
    EXPECT_EQ(t.Fingerprint, fp1);
    EXPECT_EQ(p.app->Last().Client.PendingFingerprint, fp1);
    std::scoped_lock lock(p.browse->mu);
    ASSERT_TRUE(p.browse->trust);
    EXPECT_EQ(p.browse->trust->Address, addr);
  }
  // The certificate changed; the old one is pinned.
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer s, SServer(dir, "two", port));
  Probe p({{"lan.server", addr}, {"lan.pin", fp1}});
  app::LANConnectionTest t = p.Test();
  EXPECT_EQ(t.Error, "pin-mismatch");
  EXPECT_EQ(t.Fingerprint, fp2);
  // A changed certificate is shown in the result but not offered for acceptance.
  EXPECT_EQ(p.app->Last().Client.PendingFingerprint, "");
}

TEST(LANProbe, PlainHTTPReadsNoFingerprint) {
  testing::TestServer srv;
  srv.Handle("GET", "/lan/v1/info", [](const testing::Request&) {
    return TResponse::Data(200, "application/json",
                           R"({"apiVersion":1,"serverName":"Plain","trackCount":3})");
  });
  Probe p(
      {{"lan.server", fmt::format("http://127.0.0.1:{}", srv.Port())}, {"lan.allowHTTP", "true"}});
  app::LANConnectionTest t = p.Test();
  EXPECT_TRUE(t.Reachable);
  EXPECT_FALSE(t.Encrypted);
  EXPECT_FALSE(t.Trusted);
  // The request succeeds without a pin, so a read is tried, but fetchFingerprint turns down an
  // address that is not https. No pin is stored to take its place either.
  EXPECT_EQ(t.Fingerprint, "");
  EXPECT_EQ(t.ServerName, "Plain");
  EXPECT_EQ(t.TrackCount, 3);
  // Not allowed: nothing is dialled.
  size_t asked = srv.Requests().size();
  ASSERT_THAT(p.c->SetLANAllowHTTP(false), IsOk());
  t = p.Test();
  // runTest refuses the scheme before it makes a client, so the request count must not move.
  EXPECT_EQ(t.Error, "http-not-allowed");
  EXPECT_EQ(srv.Requests().size(), asked);
}

TEST(LANProbe, NothingToTest) {
  Probe p({});
  // No server is stored and no earlier find is remembered, so there is no target at all.
  EXPECT_EQ(p.Test().Error, "no-address");
}

TEST(LANProbe, MDNSAddressRule) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"https://192.168.1.5:8443", true},
      {"https://10.0.0.2", true},
      {"http://127.0.0.1:1024", true},
      {"https://[fe80::1]:8443", true},
      {"https://[::ffff:192.168.1.5]:8443", true},
      {"http://192.168.1.5", false},
      {"https://192.168.1.5:80", false},
      {"https://home.local:8443", false},
      {"https://169.254.169.254:8443", false},
      {"https://198.51.100.7:8443", false},
      {"https://169.254.3.4:8443", true},
  };
  for (const Case& c : cases) EXPECT_EQ(mdnsHostAllowed(c.address), c.ok) << c.address;
}

}  // namespace
}  // namespace sonavel::shell
