// The LAN controller against the real LAN music server on loopback: trust
// on first use, the token, the library for playback, the loop's waits,
// discovery through DNS SRV (dnsmasq) and mDNS announcements, and imports.
#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "account/keyring_util.h"
#include "base/io/io.h"
#include "base/netaddr/netaddr.h"
#include "lanclient/connection.h"
#include "lanclient/discover.h"
#include "platform/linux/secret_service.h"
#include "playback/types.h"
#include "shell/lan/e2e/lan_server_peer.h"
#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lanlibrary.h"
#include "shell/lan/lansettings.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/tls.h"

namespace sonavel::shell {

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace testfakes;
using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

base::Context Bg() { return base::Context::Background(); }

// The loop's waits: each records its delay, then goes on only when the
// test says so (`go`) or, with `onWake`, when the loop is woken.
struct SleepScript {
  // Unbounded, so the loop can record a delay without waiting for the test to read it.
  base::Queue<ns> delays{base::Queue<ns>::kUnbounded};
  base::Queue<int> go{base::Queue<int>::kUnbounded};
  std::atomic<bool> onWake{true};
  // The loop's own wake queue, null until the first wait begins.
  std::atomic<base::Queue<bool>*> wake{nullptr};

  // The returned function captures this, so the script must outlive the loop that calls it.
  std::function<bool(const base::Context&, ns, base::Queue<bool>&)> Fn() {
    return [this](const base::Context& ctx, ns d, base::Queue<bool>& w) {
      // Set before the delay is pushed: once Next() has returned, the test can rely on the
      // pointer.
      wake = &w;
      // How this wait ends is fixed before the test learns of it.
      const bool byWake = onWake;
      // A test that changes onWake after Next() therefore affects the following wait, not the one
      // under way.
      base::Ignore(delays.TryPush(d));
      if (byWake) return w.Pop(ctx).has_value();
      return go.Pop(ctx).has_value();
    };
  }
  // Blocks until the loop starts a wait. Delays are taken in order, one a call, so a wait the test
  // doesn't care about still has to be consumed, or a later call returns that older delay. -1
  // matches no expected delay.
  ns Next() {
    auto d = delays.Pop(Bg());
    return d ? *d : ns(-1);
  }
};

// A controller wired to fakes, with the settings loaded but the loop not yet running: a test can
// still set a token or the sleep script before Start.
struct Rig {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeSecrets secrets;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<FakeBrowse> browse = std::make_shared<FakeBrowse>();
  std::shared_ptr<netgate::Gate> gate = netgate::Gate::New();
  std::shared_ptr<LANController> c;
  SleepScript sleep;
  std::function<void()> stop;

  using Map = std::map<std::string, std::string>;
  // The stored settings go in before Load, so the controller finds them as if an earlier session
  // had left them. A given keyring replaces the in-memory secrets; it is borrowed and must outlive
  // the rig.
  explicit Rig(Map stored = {}, platform::secrets::Store* keyring = nullptr) {
    store->vals = std::move(stored);
    c = NewLANController({.Store = store,
                          .Secrets = keyring ? keyring : &secrets,
                          .Gate = gate,
                          .App = app,
                          .Browse = browse});
    c->Load();
  }
  ~Rig() {
    // Stops the loop before the members go. The sleep script is declared after the controller and
    // so is destroyed first, while the loop's waits use it.
    if (stop) stop();
  }
  // The script replaces any Sleep the caller gave, and a zero Poll becomes 45 s, the delay the
  // tests expect after a good run.
  void Start(LANConnOptions o = {}) {
    o.Sleep = sleep.Fn();
    if (o.Poll == ns(0)) o.Poll = 45s;
    stop = c->StartConnection(Bg(), std::move(o));
  }
  app::LANClientSettings Shown() { return app->Last().Client; }
  // Read this before the action that causes a run and pass it to NextTest; read afterwards, it may
  // already be the new result's number and the wait would be for one more.
  uint64_t Seq() { return Shown().Test.Seq; }
  // Waits for a test result newer than `after` and returns it.
  app::LANConnectionTest NextTest(uint64_t after) {
    EXPECT_TRUE(app->WaitFor([after](FakeApp& a) { return a.last.Client.Test.Seq > after; }));
    return Shown().Test;
  }
};

class LANE2E : public ::testing::Test {
 protected:
  // Without the music files there is nothing to serve, so each test of the fixture is skipped with
  // the reason.
  void SetUp() override {
    if (!Music::Get().skip.empty()) GTEST_SKIP() << Music::Get().skip;
  }
  // The state directory carries the server's identity: another directory gives another certificate
  // and server id, even on the same port. Returns null after a failed start, so callers assert on
  // the pointer.
  std::unique_ptr<ServerPeer> Serve(const fs::path& state, uint16_t port = 0, bool token = true) {
    auto s = ServerPeer::Start({.state = state, .tlsPort = port, .token = token});
    EXPECT_THAT(s, IsOk());
    return s ? std::move(*s) : nullptr;
  }
  testing::TempDir dir_;
};

TEST_F(LANE2E, TrustOnFirstUseThenTokenThenPlayback) {
  SONAVEL_SKIP_UNLESS_PROGRAM("gnome-keyring-daemon");
  testing::TempDir home;
  auto keyring = account::testutil::Keyring::Start(home.Path());
  ASSERT_THAT(keyring, IsOk());
  platform::linux::SecretService secretService;
  secretService.BusAddress = keyring->Address();
  auto srv = Serve(dir_ / "state1");
  ASSERT_TRUE(srv);
  Rig rig({}, &secretService);
  rig.Start();
  EXPECT_EQ(rig.sleep.Next(), ns(120s));  // nothing configured

  uint64_t seq = rig.Seq();
  // Given as host and port only; the stored value must be the server's full address.
  ASSERT_THAT(rig.c->SetLANServer(fmt::format("127.0.0.1:{}", srv->Port())), IsOk());
  EXPECT_EQ(rig.store->Get("lan.server"), srv->Address());
  app::LANConnectionTest t = rig.NextTest(seq);
  // First contact: the handshake shows a certificate nobody has accepted yet. The result counts as
  // encrypted but not reachable, and the fingerprint is offered for trust instead of being stored.
  EXPECT_EQ(t.Error, "certificate");
  EXPECT_EQ(t.Fingerprint, srv->Fingerprint());
  EXPECT_TRUE(t.Encrypted);
  EXPECT_FALSE(t.Reachable);
  EXPECT_EQ(rig.app->State(), "unavailable");
  EXPECT_EQ(rig.Shown().PendingFingerprint, srv->Fingerprint());
  {
    // The loop's thread writes these fields, so they are read under the fake's lock.
    std::scoped_lock lock(rig.browse->mu);
    ASSERT_TRUE(rig.browse->trust);
    EXPECT_EQ(rig.browse->trust->Fingerprint, srv->Fingerprint());
    EXPECT_EQ(rig.browse->trust->Address, srv->Address());
  }
  EXPECT_EQ(rig.sleep.Next(), ns(2s));  // a library client in use, failing

  seq = rig.Seq();
  // Accepting stores the offered fingerprint as the pin. The next run gets past the certificate
  // and stops at the missing token, hence "unauthorized".
  ASSERT_THAT(rig.c->AcceptLANFingerprint(srv->Fingerprint()), IsOk());
  EXPECT_EQ(rig.store->Get("lan.pin"), srv->Fingerprint());
  t = rig.NextTest(seq);
  EXPECT_EQ(t.Error, "unauthorized");
  EXPECT_TRUE(t.AuthRequired);
  EXPECT_EQ(rig.app->State(), "unauthorized");
  // Takes the wait after the unauthorized run, so that the next delay read is the one after the
  // good run.
  rig.sleep.Next();

  seq = rig.Seq();
  ASSERT_THAT(rig.c->SetLANToken(kToken), IsOk());
  // Read straight from the secret service, which shows that the token reached the keyring and not
  // just the controller's memory.
  auto kept = secretService.Get("app.sonavel.Sonavel.lan", "access-token");
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->Reveal(), kToken);
  t = rig.NextTest(seq);
  EXPECT_EQ(t.Error, "");
  EXPECT_TRUE(t.Reachable);
  EXPECT_TRUE(t.Trusted);
  EXPECT_EQ(t.ServerName, "Home Music");
  EXPECT_EQ(t.TrackCount, 4);
  EXPECT_EQ(rig.app->State(), "ok");
  EXPECT_EQ(rig.Shown().Source, "settings");
  EXPECT_EQ(rig.sleep.Next(), ns(45s));  // the poll interval after a good run
  // Waited for, as the arrival of the test result alone does not promise the channel list.
  ASSERT_TRUE(rig.app->WaitFor([](FakeApp& a) { return a.last.Client.Channels.size() == 1; }));
  EXPECT_EQ(rig.Shown().Channels[0].ID, "ch_live");

  // The library plays: an album's tracks, a track's bytes, the live channel.
  std::shared_ptr<app::LANLibrary> lib;
  {
    // The pointer is copied under the lock and used after it, so the loop can go on publishing
    // while the library is read.
    std::scoped_lock lock(rig.app->mu);
    lib = rig.app->library;
  }
  ASSERT_TRUE(lib);
  // The library is asked by album id, so a client of the test's own lists the albums to find the
  // id behind a title.
  auto ctl = lanclient::Client::New({.Address = srv->Address(),
                                     .TLSFingerprint = srv->Fingerprint(),
                                     .Token = lanclient::Token(kToken)});
  ASSERT_THAT(ctl, IsOk());
  auto albums = (*ctl)->Albums(Bg(), {});
  ASSERT_THAT(albums, IsOk());
  std::string albumID;
  for (const auto& a : albums->items) {
    if (a.title == "Album 0") albumID = a.id;
  }
  SONAVEL_ASSERT_OK_AND_ASSIGN(app::LANContextTracks album,
                               lib->ContextTracks(Bg(), "album", albumID));
  EXPECT_EQ(album.Title, "Album 0");
  ASSERT_EQ(album.Tracks.size(), 3u);
  EXPECT_EQ(album.Tracks[0].Title, "Song 0");
  SONAVEL_ASSERT_OK_AND_ASSIGN(playback::TrackInput in, lib->OpenTrack(Bg(), album.Tracks[0].ID));
  EXPECT_GT(in.Size, 1000);
  std::vector<std::byte> buf(4096);
  // One read may return less than the buffer holds, so only a non-empty answer is required.
  auto rr = in.In->Read(buf);
  EXPECT_GT(rr.n, 0u);
  base::Ignore(in.In->Close());
  SONAVEL_ASSERT_OK_AND_ASSIGN(playback::LiveBody live, lib->ChannelStream(Bg(), "ch_live"));
  EXPECT_GT(live.MetaInt, 0);
  rr = live.Body->Read(buf);
  EXPECT_GT(rr.n, 0u);
  base::Ignore(live.Body->Close());

  // Later polls keep the library and its client.
  int libraries = rig.app->libraries;
  seq = rig.Seq();
  rig.c->Retry();
  rig.NextTest(seq);
  // A poll that finds the same server must not hand the app a new library.
  EXPECT_EQ(rig.app->libraries, libraries);
  {
    std::scoped_lock lock(rig.browse->mu);
    // Checked first because the lines below index n - 2, which would wrap around for fewer than
    // two updates.
    ASSERT_GE(rig.browse->updates.size(), 2u);
    auto n = rig.browse->updates.size();
    EXPECT_EQ(rig.browse->updates[n - 1].client, rig.browse->updates[n - 2].client);
  }
  rig.sleep.Next();

  // A new certificate at the same address.
  uint16_t port = srv->Port();
  const std::string oldFP = srv->Fingerprint();
  srv->Stop();
  // Same port, other state directory: the address stays and only the server's identity changes.
  auto second = Serve(dir_ / "state2", port);
  ASSERT_TRUE(second);
  ASSERT_NE(second->Fingerprint(), oldFP);
  seq = rig.Seq();
  rig.c->Retry();
  t = rig.NextTest(seq);
  // With a pin stored, an unknown certificate is a mismatch, not the first-use "certificate"
  // error. The app's state differs too: "certificate" here, "unavailable" at first contact.
  EXPECT_EQ(t.Error, "pin-mismatch");
  EXPECT_EQ(t.Fingerprint, second->Fingerprint());
  EXPECT_EQ(rig.app->State(), "certificate");
}

TEST_F(LANE2E, BackOffWhileTheServerIsDown) {
  // Nothing listens on this port, so every run fails.
  uint16_t port = testing::FreePort();
  Rig rig(Rig::Map{{"lan.server", fmt::format("https://127.0.0.1:{}", port)}});
  // Set before Start so that the first wait already obeys go.
  rig.sleep.onWake = false;
  rig.Start();
  // The delay doubles from 2 s; after 32 s it would be 64 s, which is capped at 60 s and stays
  // there.
  for (int s : {2, 4, 8, 16, 32, 60, 60}) {
    EXPECT_EQ(rig.sleep.Next(), ns(std::chrono::seconds(s)));
    EXPECT_EQ(rig.app->State(), "unavailable");
    // Each push ends exactly one wait, so the loop makes one run for each turn of this test loop.
    base::Ignore(rig.sleep.go.TryPush(1));
  }
  // A setting change during the wait, then another failure: 2 s again.
  EXPECT_EQ(rig.sleep.Next(), ns(60s));
  // The loop still sits in its wait here, as go has not been pushed. The change starts the failure
  // count over, so the next delay is 2 s and not another 60 s.
  ASSERT_THAT(rig.c->SetLANOffline(false), IsOk());
  base::Ignore(rig.sleep.go.TryPush(1));
  EXPECT_EQ(rig.sleep.Next(), ns(2s));
  EXPECT_EQ(rig.Shown().Test.Error, "unreachable");
}

TEST_F(LANE2E, TwoWakesMakeOneExtraRun) {
  uint16_t port = testing::FreePort();
  Rig rig(Rig::Map{{"lan.server", fmt::format("https://127.0.0.1:{}", port)}});
  rig.sleep.onWake = false;
  rig.Start();
  EXPECT_EQ(rig.sleep.Next(), ns(2s));
  // Valid because Next() has returned, so the loop has stored its queue.
  base::Queue<bool>* wake = rig.sleep.wake;
  rig.c->Retry();
  rig.c->Retry();
  // The second wake merges with the one already queued.
  EXPECT_EQ(wake->Size(), 1u);
  // The wait now ends on the wake: one run, then a wait with nothing queued.
  rig.sleep.onWake = true;
  base::Ignore(wake->TryPop());
  base::Ignore(wake->TryPush(true));
  // The wait under way was fixed to end on go, so this push ends it. The run after it fails and
  // waits 2 s; that wait finds the queued wake and ends at once; the run after that fails too and
  // waits 4 s with the queue empty.
  base::Ignore(rig.sleep.go.TryPush(1));
  EXPECT_EQ(rig.sleep.Next(), ns(2s));  // dirty: the count started over
  EXPECT_EQ(rig.sleep.Next(), ns(4s));
  EXPECT_EQ(wake->Size(), 0u);
}

// A DNS server answering the SRV name with the server's port on localhost.
base::Result<testing::ChildPeer> Dnsmasq(uint16_t srvPort) {
  // Answers on a free port of its own, with the machine's resolver settings and hosts file left
  // out. The last two numbers of the SRV record are its priority and weight.
  uint16_t port = testing::FreePort();
  // Returns only once dnsmasq has printed "started", so a query made afterwards finds it running.
  return testing::ChildPeer::Start(
      {.argv = {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                fmt::format("--port={}", port), "--listen-address=127.0.0.1", "--bind-interfaces",
                fmt::format("--srv-host=_sonavel-lan._tcp.home.test,localhost,{},10,100", srvPort),
                "--log-facility=-"}},
      {.output = "started"});
}

uint16_t DnsmasqPort(const testing::ChildPeer& p) {
  // dnsmasq tells its port in the first line: "started, version … cachesize …";
  // the port is in its arguments, read back from /proc.
  std::ifstream f(fmt::format("/proc/{}/cmdline", p.Pid()));
  std::string arg;
  // The kernel separates the arguments in cmdline with NUL bytes, so that is the delimiter.
  while (std::getline(f, arg, '\0')) {
    // The prefix is 7 characters long: "--port=5300" gives 5300.
    if (arg.starts_with("--port=")) return static_cast<uint16_t>(std::stoi(arg.substr(7)));
  }
  return 0;
}

TEST_F(LANE2E, DNSSRVAndSearchDomains) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dnsmasq");
  auto srv = Serve(dir_ / "state1");
  ASSERT_TRUE(srv);
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer dns, Dnsmasq(srv->Port()));
  auto ns1 = base::netaddr::AddrPort::Parse(fmt::format("127.0.0.1:{}", DnsmasqPort(dns)));
  ASSERT_THAT(ns1, IsOk());
  // Only the test's dnsmasq is asked, not the machine's own name servers.
  auto resolver = lanclient::SystemSRVResolver({*ns1});

  // A configured SRV name.
  {
    Rig rig(
        Rig::Map{{"lan.srvName", "_sonavel-lan._tcp.home.test"}, {"lan.pin", srv->Fingerprint()}});
    // Set before Start, so the first run already has both pin and token and can adopt the server
    // without a trust step.
    ASSERT_THAT(rig.c->SetLANToken(kToken), IsOk());
    rig.Start({.Resolver = resolver});
    ASSERT_TRUE(rig.app->WaitFor([](FakeApp& a) { return a.last.Client.Source == "dns"; }))
        << rig.Shown().Test.Error;
    EXPECT_EQ(rig.app->State(), "ok");
    std::string key = fmt::format("localhost:{}", srv->Port());
    // The SRV record names a host, not an address; this one host and port must be the only entry.
    EXPECT_EQ(LANControllerPeer::extraLocal(*rig.c), std::set<std::string>{key});
  }
  // No name, an explicit discovery through the search domains; later
  // automatic runs keep searching.
  {
    Rig rig(Rig::Map{{"lan.pin", srv->Fingerprint()}});
    ASSERT_THAT(rig.c->SetLANToken(kToken), IsOk());
    // The search domain completes the service name to _sonavel-lan._tcp.home.test, the name
    // dnsmasq answers for.
    rig.Start({.Resolver = resolver,
               .SearchDomains = [] { return std::vector<std::string>{"home.test"}; }});
    // With no name configured, the first run does not search by itself and settles into the long
    // wait.
    EXPECT_EQ(rig.sleep.Next(), ns(120s));
    rig.c->DiscoverLAN();
    // Both conditions are needed: the run that ends the discovery must be over before the next
    // sequence number is read.
    ASSERT_TRUE(rig.app->WaitFor(
        [](FakeApp& a) { return a.last.Client.Source == "dns" && !a.last.Client.Discovering; }));
    uint64_t seq = rig.Seq();
    // A plain retry, not another discovery: the source must still be "dns", which shows that
    // automatic runs keep using the search domains.
    rig.c->Retry();
    app::LANConnectionTest t = rig.NextTest(seq);
    EXPECT_EQ(t.Error, "");
    EXPECT_EQ(rig.Shown().Source, "dns");
    EXPECT_EQ(rig.app->State(), "ok");
  }
}

// Counts every dial the controller's clients start.
class CountingDialer final : public base::http::Dialer {
 public:
  // Lets each dial go on after counting it. The counter is atomic because the loop dials on its
  // own thread while the test reads.
  base::Result<void> Check(std::string_view, std::string_view) override {
    ++dials;
    return base::Ok();
  }
  std::atomic<int> dials{0};
};

// A server whose certificate a known authority issued: found by mDNS
// without a pin it is listed, adopted once picked, then probed directly.
TEST_F(LANE2E, MDNSCandidatesPickAndKeepAway) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto ca, testing::TestCa::Create());
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::CertAndKey leaf, ca->Issue({"127.0.0.1"}));
  // Each start uses the same state directory and certificate, so a restart on the old port is the
  // same server coming back.
  auto serve = [&](uint16_t port) {
    auto s = ServerPeer::Start({.state = dir_ / "state1",
                                .tlsPort = port,
                                .certPEM = leaf.certPem,
                                .keyPEM = leaf.keyPem});
    EXPECT_THAT(s, IsOk());
    return s ? std::move(*s) : nullptr;
  };
  auto srv = serve(0);
  ASSERT_TRUE(srv);
  auto browser = std::make_shared<ScriptedBrowser>();
  browser->Set({Announce("127.0.0.1", srv->Port(), true)});
  Rig rig(Rig::Map{{"lan.mdns", "true"}});
  ASSERT_THAT(rig.c->SetLANToken(kToken), IsOk());
  // The test authority is passed as a root, so the certificate verifies without a pin.
  rig.Start({.Browser = browser, .RootCAs = ca->CertPem()});
  // One candidate without a pin: listed, not adopted.
  ASSERT_TRUE(rig.app->WaitFor([](FakeApp& a) { return a.last.Client.Candidates.size() == 1; }));
  const std::string addr = rig.Shown().Candidates[0].Address;
  EXPECT_EQ(rig.Shown().Candidates[0].Name, "Home Music");
  EXPECT_EQ(addr, srv->Address());
  EXPECT_EQ(rig.app->libraries, 0);
  // A well-formed address that is not in the candidate list is refused.
  EXPECT_THAT(rig.c->PickLANCandidate("https://127.0.0.1:1"), ErrorIs(app::ErrLANValueNotValid));
  // Picked: adopted, the token sent.
  uint64_t seq = rig.Seq();
  // The user's pick replaces the missing pin as the reason to adopt: the library count goes from 0
  // to 1.
  ASSERT_THAT(rig.c->PickLANCandidate(addr), IsOk());
  app::LANConnectionTest t = rig.NextTest(seq);
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(rig.app->State(), "ok");
  EXPECT_EQ(rig.Shown().Source, "mdns");
  int libraries = rig.app->libraries;
  EXPECT_EQ(libraries, 1);
  // Later runs probe it directly: the announcement is not needed any more.
  browser->Set({});
  seq = rig.Seq();
  rig.c->Retry();
  rig.NextTest(seq);
  // Nothing is announced any more, so this "ok" can only come from a probe of the picked address.
  EXPECT_EQ(rig.app->State(), "ok");

  // It stops answering: unavailable, the same library; then it recovers.
  uint16_t port = srv->Port();
  srv->Stop();
  seq = rig.Seq();
  rig.c->Retry();
  rig.NextTest(seq);
  // A failed run publishes a result with a new number as well, so NextTest returns for it.
  EXPECT_EQ(rig.app->State(), "unavailable");
  auto back = serve(port);
  ASSERT_TRUE(back);
  seq = rig.Seq();
  rig.c->Retry();
  rig.NextTest(seq);
  EXPECT_EQ(rig.app->State(), "ok");
  // Still 1: neither the outage nor the recovery built another library.
  EXPECT_EQ(rig.app->libraries, libraries);
}

TEST_F(LANE2E, MDNSHTTPCandidateWithPinIsListedAndPublicOneDialsNothing) {
  auto srv = Serve(dir_ / "state1");
  ASSERT_TRUE(srv);
  auto browser = std::make_shared<ScriptedBrowser>();
  // Announces the server's plain HTTP port, which lan.allowHTTP lets through to the list.
  browser->Set({Announce("127.0.0.1", srv->PlainPort(), false)});
  Rig rig(
      Rig::Map{{"lan.mdns", "true"}, {"lan.allowHTTP", "true"}, {"lan.pin", srv->Fingerprint()}});
  rig.Start({.Browser = browser});
  ASSERT_TRUE(rig.app->WaitFor([](FakeApp& a) { return a.last.Client.Candidates.size() == 1; }));
  EXPECT_THAT(rig.Shown().Candidates[0].Address, ::testing::StartsWith("http://"));
  // Listed but not adopted, even with a pin stored: a pin names a certificate, and plain HTTP
  // shows none.
  EXPECT_EQ(rig.app->libraries, 0);

  auto counting = std::make_shared<CountingDialer>();
  auto pub = std::make_shared<ScriptedBrowser>();
  // An address from a range reserved for documentation, so neither loopback nor private.
  pub->Set({Announce("198.51.100.7", 8443, true)});
  Rig other(Rig::Map{{"lan.mdns", "true"}});
  other.Start({.Browser = pub, .DialContext = {.dialer = counting}});
  EXPECT_EQ(other.sleep.Next(), ns(120s));
  // Read after the first wait has begun, so the run that saw the announcement is over and the zero
  // is final.
  EXPECT_EQ(counting->dials.load(), 0);
  EXPECT_EQ(other.app->libraries, 0);
}

// A connection file with a token: stored, and the server adopted without a
// trust offer; then a file naming another server's identity.
TEST_F(LANE2E, ImportAdoptsAndChecksTheIdentity) {
  auto srv = Serve(dir_ / "state1");
  ASSERT_TRUE(srv);
  Rig rig;
  rig.Start();
  // Takes the first idle wait; the loop is then waiting when the import wakes it.
  rig.sleep.Next();
  lanclient::Connection conn;
  conn.ServerName = "Home Music";
  conn.ServerID = srv->ServerID();
  conn.Server = srv->Address();
  conn.TLSFingerprint = srv->Fingerprint();
  conn.AccessToken = lanclient::Token(kToken);
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string bytes, lanclient::EncodeConnection(conn, true));
  fs::path file = dir_.Write("home.sonavel-lan", bytes);
  ASSERT_THAT(rig.c->ReadLANConnectionFile(file), IsOk());
  uint64_t seq = rig.Seq();
  // Reading the file only puts the import up for confirmation; the confirmation names it by its
  // sequence number.
  ASSERT_THAT(rig.c->ConfirmLANImport(rig.Shown().Import->Seq), IsOk());
  app::LANConnectionTest t = rig.NextTest(seq);
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(rig.app->State(), "ok");
  EXPECT_EQ(rig.secrets.Token(), kToken);
  // The pin came with the file, so no fingerprint is left waiting for the user.
  EXPECT_EQ(rig.Shown().PendingFingerprint, "");
  EXPECT_FALSE(rig.Shown().ImportMismatch);
  rig.sleep.Next();

  // The file names server 1; server 2 (its own identity, same certificate
  // pin imported from the file) answers at that address.
  uint16_t port = srv->Port();
  srv->Stop();
  auto second = Serve(dir_ / "state2", port);
  ASSERT_TRUE(second);
  ASSERT_NE(second->ServerID(), conn.ServerID);
  // Only the fingerprint follows the second server; the id in the file stays the first one's. The
  // certificate check thus passes and the identity is the one thing that differs.
  conn.TLSFingerprint = second->Fingerprint();
  SONAVEL_ASSERT_OK_AND_ASSIGN(bytes, lanclient::EncodeConnection(conn, true));
  file = dir_.Write("home2.sonavel-lan", bytes);
  ASSERT_THAT(rig.c->ReadLANConnectionFile(file), IsOk());
  seq = rig.Seq();
  ASSERT_THAT(rig.c->ConfirmLANImport(rig.Shown().Import->Seq), IsOk());
  // Both are checked on the same published state, so a result from before the import cannot
  // satisfy the wait.
  ASSERT_TRUE(rig.app->WaitFor(
      [seq](FakeApp& a) { return a.last.Client.Test.Seq > seq && a.last.Client.ImportMismatch; }));
}

// Looks through the error for the playback cause; null if there is none. The pointer is into the
// given error, which must outlive its use.
const playback::SourceError* Source(const base::Error& e) {
  return base::As<playback::SourceError>(e);
}

// The LAN library's errors as the real server causes them.
TEST_F(LANE2E, LibraryErrorsFromTheRealServer) {
  // A limit of one request a second, so that a short burst of calls meets it.
  auto srv = ServerPeer::Start({.state = dir_ / "state1", .requestsPerSecond = 1});
  ASSERT_THAT(srv, IsOk());
  auto client = [&](std::string token) {
    auto c = lanclient::Client::New({.Address = (*srv)->Address(),
                                     .TLSFingerprint = (*srv)->Fingerprint(),
                                     .Token = lanclient::Token(token)});
    EXPECT_THAT(c, IsOk());
    return NewLANLibrary(*c);
  };
  auto lib = client(kToken);
  const std::string missing = "al_AAAAAAAAAAAAAAAAAAAAAA";
  // The album does not exist, yet the answer is 401 and not 404: without a token the server does
  // not get as far as the lookup.
  auto r = client("")->ContextTracks(Bg(), "album", missing);
  ASSERT_FALSE(r);
  ASSERT_TRUE(Source(r.error()));
  EXPECT_EQ(Source(r.error())->Code, "authenticationRequired");
  EXPECT_EQ(Source(r.error())->Status, 401);
  EXPECT_FALSE(Source(r.error())->Retry);

  // Past the client limit: 429 with its wait.
  const playback::SourceError* limited = nullptr;
  // Lives outside the loop because limited points into it. The loop ends on the pass that sets
  // limited, so the error is not overwritten under the pointer.
  base::Error last;
  // At most 50 calls, so a server that never limits fails the assertion below instead of hanging
  // the test.
  for (int i = 0; i < 50 && !limited; ++i) {
    auto a = lib->ContextTracks(Bg(), "album", missing);
    ASSERT_FALSE(a);
    last = a.error();
    const playback::SourceError* s = Source(last);
    ASSERT_TRUE(s);
    if (s->Status == 429) {
      limited = s;
    } else {
      // A missing item is final and not retried, while the 429 below is retried after the wait the
      // server asks for.
      EXPECT_EQ(s->Code, "stationRemoved");
      EXPECT_EQ(s->Status, 404);
      EXPECT_FALSE(s->Retry);
    }
  }
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->Code, "serverError");
  EXPECT_TRUE(limited->Retry);
  EXPECT_GT(limited->RetryAfter, base::Duration(0));
}

// A track whose file changes between two ranges.
TEST_F(LANE2E, FileChangedBetweenRanges) {
  auto srv = Serve(dir_ / "state1");
  ASSERT_TRUE(srv);
  auto c = lanclient::Client::New({.Address = srv->Address(),
                                   .TLSFingerprint = srv->Fingerprint(),
                                   .Token = lanclient::Token(kToken)});
  ASSERT_THAT(c, IsOk());
  auto found = (*c)->Search(Bg(), "long", {.Types = {"track"}});
  ASSERT_THAT(found, IsOk());
  ASSERT_EQ(found->tracks.size(), 1u);
  auto lib = NewLANLibrary(*c);
  SONAVEL_ASSERT_OK_AND_ASSIGN(playback::TrackInput in, lib->OpenTrack(Bg(), found->tracks[0].id));
  std::vector<std::byte> buf(1024);
  // Ties the input to the file as it is now; the size it learned is used below to seek and to
  // restore the file.
  ASSERT_GT(in.In->Read(buf).n, 0u);
  // The file grows on the server; the next range meets the new file.
  fs::path file = Music::Get().Root() / "Long" / "long.mp3";
  {
    std::ofstream grow(file, std::ios::app | std::ios::binary);
    grow << std::string(4096, '\0');
  }
  // The seek itself succeeds; the changed file shows only when the next read asks for its range.
  ASSERT_THAT(in.In->Seek(in.Size / 2, base::io::Whence::kStart), IsOk());
  base::io::ReadResult rr = in.In->Read(buf);
  // Put the file back for the other tests of this program.
  fs::resize_file(file, static_cast<uintmax_t>(in.Size));
  // The checks come after the file is restored, since a failing ASSERT returns at once and would
  // leave it grown.
  const playback::SourceError* s = Source(rr.err);
  ASSERT_TRUE(s) << rr.err.Text();
  EXPECT_EQ(s->Code, "connectionFailed");
  EXPECT_TRUE(s->Retry);
  // The player sees a general, retryable connection error, but the exact cause stays findable
  // inside it.
  EXPECT_TRUE(base::Is(rr.err, lanclient::ErrAudioChanged));
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel::shell
