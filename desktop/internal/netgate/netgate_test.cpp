// The gate's rules, with fake connections and fake round trippers.
#include "netgate/netgate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/netaddr/netaddr.h"
#include "testing/matchers.h"

namespace sonavel::netgate {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
namespace netaddr = base::netaddr;

// A connection as the transport would hand it to the dialer.
class FakeConn final : public http::Conn {
 public:
  // The peer must be a numeric address with a port, since the parse result is dereferenced
  // unchecked. Passing nullopt models a connection that has no TCP address.
  FakeConn(std::string address, std::optional<std::string> peer) : address_(std::move(address)) {
    if (peer) peer_ = *netaddr::AddrPort::Parse(*peer);
  }
  std::string_view Network() const override { return "tcp"; }
  std::string_view Address() const override { return address_; }
  bool ViaProxy() const override { return false; }
  std::optional<netaddr::AddrPort> Peer() const override { return peer_; }
  // Callbacks are moved out and run after the lock is released, so they may call back into this
  // object. A second Close returns early, so `closes` never exceeds 1: it tells whether the
  // connection was closed, not how often Close was called.
  void Close() override {
    std::vector<std::function<void()>> fns;
    {
      std::scoped_lock lock(mu_);
      if (closed_) return;
      closed_ = true;
      fns.swap(fns_);
    }
    ++closes;
    for (auto& f : fns) f();
  }
  bool Closed() const override {
    std::scoped_lock lock(mu_);
    return closed_;
  }
  // On a connection already closed the callback runs at once, on the caller's thread and outside
  // the lock; Gate::Add has to cope with exactly that.
  void OnClose(std::function<void()> fn) override {
    {
      std::scoped_lock lock(mu_);
      if (!closed_) {
        fns_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  std::atomic<int> closes{0};

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::function<void()>> fns_;
  std::string address_;
  std::optional<netaddr::AddrPort> peer_;
};

// Calls only the Connected step, skipping Check and Control, so a test can register a connection
// that the earlier steps might have refused. The gate's current state must still accept it, or the
// expectation here fails. The default peer is a private address.
std::shared_ptr<FakeConn> Connect(Gate& g, std::string address,
                                  std::optional<std::string> peer = "192.168.1.9:1") {
  auto c = std::make_shared<FakeConn>(std::move(address), std::move(peer));
  EXPECT_THAT(g.Dial(nullptr)->Connected(c), IsOk());
  return c;
}

// Each case is judged online and then offline, and the mode is put back so that the next case
// starts online. The udp row shows that, apart from the "unix" prefix, the network plays no part
// in the decision.
TEST(GateTest, CheckInOfflineMode) {
  auto g = Gate::New();
  g->SetLibrary({"192.168.1.5:8443"});
  struct Case {
    const char* network;
    const char* address;
    bool online, offline;
  };
  const Case cases[] = {
      {"tcp", "192.168.1.5:8443", true, true},
      {"tcp", "192.168.1.5:8444", true, false},
      {"tcp", "radio.example:443", true, false},
      {"tcp", "192.168.1.5", true, false},  // no port, no key
      {"unix", "radio.example:443", true, true},
      {"unixgram", "/run/x.sock", true, true},
      {"udp", "192.168.1.5:8443", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    EXPECT_EQ(g->Check(c.network, c.address).has_value(), c.online);
    g->SetOffline(true);
    auto r = g->Check(c.network, c.address);
    EXPECT_EQ(r.has_value(), c.offline);
    // Every refusal is the sentinel itself, not a wrapper.
    if (!r) {
      EXPECT_EQ(r.error().Id(), &ErrOffline);
    }
    g->SetOffline(false);
  }
}

TEST(GateTest, LibraryEntriesAreNormalised) {
  auto g = Gate::New();
  // "noport" and ":80" yield no key and vanish from the set. The IPv6 entry loses its brackets
  // when split, is lower-cased and gets them back when joined, giving "[fe80::1]:80". The umlaut
  // shows that lower-casing reaches beyond ASCII.
  g->SetLibrary({"NAS.Local.:8443", "noport", "[FE80::1]:80", "ÄRGER.lan:1", "host:0443", ":80"});
  g->SetOffline(true);
  struct Case {
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"nas.local:8443", true}, {"NAS.LOCAL:8443", true}, {"nas.local.:8443", true},
      {"noport:80", false},     {"[fe80::1]:80", true},   {"ärger.lan:1", true},
      {"host:443", false},  // the port text is kept as written
      {"host:0443", true},
  };
  for (const auto& c : cases) EXPECT_EQ(g->Check("tcp", c.address).has_value(), c.ok) << c.address;
}

// The default port depends on the scheme alone, so ftp gets 80 like http. The IPv6 row shows
// brackets surviving the round trip through a bare host name.
TEST(GateTest, HostPortOfURLs) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://radio.example/live", "radio.example:443"},
      {"http://radio.example/live", "radio.example:80"},
      {"ftp://radio.example/", "radio.example:80"},
      {"http://[2001:db8::1]:8080/", "[2001:db8::1]:8080"},
      {"https://radio.example:8443/", "radio.example:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostPort(*base::url::Parse(c.url)), c.want) << c.url;
}

TEST(GateTest, LocalIP) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool want;
  };
  const Case cases[] = {
      {{169, 254, 169, 254}, false},
      {{169, 254, 1, 1}, true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2}, true},
      {{198, 51, 100, 1}, false},
      {{127, 0, 0, 1}, true},
      {{10, 1, 2, 3}, true},
      {{172, 31, 0, 1}, true},
      {{172, 32, 0, 1}, false},
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {{192, 168, 1, 2, 3}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalIP(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
  }
}

TEST(GateTest, CheckLocalDiscovery) {
  auto g = Gate::New();
  // No library set is given, so a case passes only through the discovery exceptions or the unix
  // rule.
  g->SetOffline(true);
  struct Case {
    const char* network;
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"udp", "224.0.0.251:5353", true},
      {"udp4", "224.0.0.251:5353", true},
      {"udp", "[ff02::fb]:5353", true},
      {"udp6", "[ff02::fb%eth0]:5353", false},  // a zone makes it another address
      {"tcp", "224.0.0.251:5353", false},
      {"udp", "192.168.1.1:53", true},
      {"tcp", "[::1]:53", true},
      {"udp", "[::ffff:10.0.0.1]:53", true},
      {"udp", "169.254.169.254:53", true},  // the metadata address is not excluded here
      {"udp", "8.8.8.8:53", false},
      {"udp", "resolver.lan:53", false},
      {"ip", "192.168.1.1:53", false},
      {"unix", "/run/dns", true},
  };
  for (const auto& c : cases) {
    auto r = g->CheckLocalDiscovery(c.network, c.address);
    EXPECT_EQ(r.has_value(), c.ok) << c.network << " " << c.address;
    if (!r) {
      EXPECT_EQ(r.error().Id(), &ErrOffline);
    }
  }
  g->SetOffline(false);
  EXPECT_THAT(g->CheckLocalDiscovery("udp", "8.8.8.8:53"), IsOk());
}

// The steps build on each other: each expectation depends on the mode and sets left by the lines
// before it.
TEST(GateTest, WhatClosesConnectionsAndWhatDoesNot) {
  auto g = Gate::New();
  g->SetLibrary({"lib.lan:8443"});
  auto lib = Connect(*g, "lib.lan:8443");
  auto web = Connect(*g, "radio.example:443");
  EXPECT_EQ(g->Conns(), 2u);

  g->SetOffline(true);  // entering: the sweep closes what is now forbidden
  EXPECT_EQ(web->closes, 1);
  EXPECT_EQ(lib->closes, 0);
  // The swept connection left the map through its close callback, not through the sweep itself.
  EXPECT_EQ(g->Conns(), 1u);

  g->SetLibrary({});    // closes nothing by itself
  g->SetOffline(true);  // the mode it already has: no sweep
  EXPECT_EQ(lib->closes, 0);
  // An empty local-only set forbids nothing, so what closes the connection here is the library set
  // emptied above, applied by this sweep.
  g->SetLocalOnly({});  // sweeps, with the library set as it now stands
  EXPECT_EQ(lib->closes, 1);
  EXPECT_EQ(g->Conns(), 0u);

  g->SetOffline(false);
  auto later = Connect(*g, "radio.example:443");
  g->SetOffline(false);  // leaving (or staying out of) offline mode closes nothing
  EXPECT_EQ(later->closes, 0);
  later->Close();  // closing by its owner untracks it
  EXPECT_EQ(g->Conns(), 0u);
}

TEST(GateTest, LocalOnlyHostsMustHaveALocalPeer) {
  auto g = Gate::New();
  g->SetLibrary({"nas.lan:8443"});
  g->SetOffline(true);
  // Accepted although offline and public, because the host is in the library set and the
  // local-only set is still empty. The sweep below is what has to catch it.
  auto pub = Connect(*g, "nas.lan:8443", "203.0.113.7:8443");
  auto loc = Connect(*g, "nas.lan:8443", "192.168.1.9:8443");
  auto odd = Connect(*g, "nas.lan:8443", std::nullopt);  // no TCP address at all
  // Written in another case than the connections' addresses, so the match also depends on
  // normalisation.
  g->SetLocalOnly({"NAS.lan:8443"});
  EXPECT_EQ(pub->closes, 1);
  EXPECT_EQ(loc->closes, 0);
  EXPECT_EQ(odd->closes, 1);
  // Check itself ignores the local-only set.
  EXPECT_THAT(g->Check("tcp", "nas.lan:8443"), IsOk());

  // The dial step refuses a public address before connecting to it (and a
  // connection that got one anyway), and lets a local one through.
  auto d = g->Dial(nullptr);
  auto peer = [](const char* s) { return *netaddr::AddrPort::Parse(s); };
  EXPECT_THAT(d->Control("tcp", "nas.lan:8443", peer("203.0.113.7:8443")), ErrorIs(ErrOffline));
  EXPECT_THAT(d->Control("tcp", "nas.lan:8443", peer("[::ffff:192.168.1.9]:8443")), IsOk());
  // Control does not consult the library set: this host is in neither set and still passes here,
  // while Check would refuse it.
  EXPECT_THAT(d->Control("tcp", "other.lan:8443", peer("203.0.113.7:8443")), IsOk());
  // Handed straight to Connected, as if Control had never seen the address. The library check
  // passes, so the refusal comes from the peer test alone.
  auto late = std::make_shared<FakeConn>("nas.lan:8443", "203.0.113.7:8443");
  EXPECT_THAT(d->Connected(late), ErrorIs(ErrOffline));
  EXPECT_EQ(late->closes, 1);

  g->SetOffline(false);  // online, local-only means nothing
  EXPECT_THAT(d->Control("tcp", "nas.lan:8443", peer("203.0.113.7:8443")), IsOk());
}

// Stands for the dial in flight: offline mode begins while it connects.
class GoOfflineWhileDialling : public http::Dialer {
 public:
  // Keeps a plain reference, so the gate must outlive this dialer.
  explicit GoOfflineWhileDialling(Gate& g) : g_(g) {}
  // The gated dialer calls this before it registers the connection, so the sweep started here
  // cannot find it. Only the check made after registration can refuse it.
  base::Result<void> Connected(const std::shared_ptr<http::Conn>&) override {
    g_.SetOffline(true);
    return base::Ok();
  }

 private:
  Gate& g_;
};

TEST(GateTest, ADialThatFinishesAfterGoingOfflineIsClosed) {
  auto g = Gate::New();
  auto d = g->Dial(std::make_shared<GoOfflineWhileDialling>(*g));
  // Passes because the gate is still online; the mode changes only inside Connected below.
  ASSERT_THAT(d->Check("tcp", "radio.example:443"), IsOk());
  auto c = std::make_shared<FakeConn>("radio.example:443", "198.51.100.1:443");
  EXPECT_THAT(d->Connected(c), ErrorIs(ErrOffline));
  EXPECT_EQ(c->closes, 1);
  // The refused connection was registered for a moment; closing it removed it again.
  EXPECT_EQ(g->Conns(), 0u);
}

TEST(GateTest, ARefusedRequestReachesNeitherProxyNorDialler) {
  auto g = Gate::New();
  g->SetOffline(true);
  int proxyCalls = 0;
  // Counts its calls, so the test can tell a refusal made before the inner function from one made
  // after it.
  http::ProxyFunc p =
      g->Proxy([&](const base::url::URL&) -> base::Result<std::optional<base::url::URL>> {
        ++proxyCalls;
        return base::url::Parse("http://proxy.lan:3128");
      });
  EXPECT_THAT(p(*base::url::Parse("https://radio.example/")), ErrorIs(ErrOffline));
  EXPECT_EQ(proxyCalls, 0);
  // The function made earlier follows this change at once, because it holds the gate itself and
  // not a copy of its sets.
  g->SetLibrary({"radio.example:443"});
  auto chosen = p(*base::url::Parse("https://radio.example/"));
  ASSERT_THAT(chosen, IsOk());
  EXPECT_EQ(proxyCalls, 1);
  // Without a proxy function: no proxy.
  auto direct = g->Proxy(nullptr)(*base::url::Parse("https://radio.example/"));
  ASSERT_THAT(direct, IsOk());
  EXPECT_FALSE(direct->has_value());
}

// Answers without any network, so a nonzero count means the gate let a request through. The
// counter is a plain int, so use it from one thread only.
class CountingRoundTripper : public http::RoundTripper {
 public:
  base::Result<http::Response> RoundTrip(const base::Context&, http::Request) override {
    ++calls;
    return http::Response{.status = 204};
  }
  int calls = 0;
};

TEST(GateTest, RoundTripperRefusesBeforeTheTransport) {
  auto g = Gate::New();
  auto next = std::make_shared<CountingRoundTripper>();
  auto rt = g->RoundTripper(next);
  g->SetOffline(true);
  // Set after the round tripper was made and after going offline; both changes apply to the next
  // request.
  g->SetLibrary({"lib.lan:80"});
  auto refused = rt->RoundTrip(base::Context::Background(), {.url = "https://radio.example/x"});
  // The refusal arrives inside a request error, and the matcher still finds the gate's error in
  // it.
  EXPECT_THAT(refused, ErrorIs(ErrOffline));
  EXPECT_EQ(next->calls, 0);
  // The URL has no port and an upper-case host: hostPort adds 80 and the key is lower-cased,
  // giving "lib.lan:80" as in the library set.
  auto passed = rt->RoundTrip(base::Context::Background(), {.url = "http://LIB.lan/x"});
  EXPECT_THAT(passed, IsOk());
  EXPECT_EQ(next->calls, 1);
}

// The inner scope ends the only strong reference to one transport, so its entry expires and the
// next count prunes it. The null is never stored.
TEST(GateTest, TracksTransportsWeakly) {
  auto g = Gate::New();
  auto kept = http::Transport::New();
  {
    auto gone = http::Transport::New();
    g->Track(gone);
    g->Track(kept);
    g->Track(nullptr);
    EXPECT_EQ(g->Tracked(), 2u);
  }
  EXPECT_EQ(g->Tracked(), 1u);
  // Entries are not deduplicated, so the same live transport now counts twice.
  g->Guard(kept);  // guarding tracks again
  EXPECT_EQ(g->Tracked(), 2u);
}

// Needs to make the first InstallDefault call of its process, since later ones do nothing. The
// second call here would raise the count to 2 if it guarded again.
TEST(GateTest, InstallDefaultGuardsTheDefaultTransportOnce) {
  auto t = http::Transport::New();
  http::SetDefaultTransport(t);
  InstallDefault();
  InstallDefault();
  EXPECT_EQ(ProcessGate().Tracked(), 1u);
  // The default's dialer now consults the process's gate.
  ProcessGate().SetOffline(true);
  EXPECT_THAT(t->GetHooks().dialer->Check("tcp", "radio.example:443"), ErrorIs(ErrOffline));
  // The process's gate outlives this test, so the mode is put back for whatever runs next.
  ProcessGate().SetOffline(false);
}

// The replacement is a RoundTripper but not a Transport, so the cast in InstallDefault yields
// null. If another test in the same process has already called InstallDefault, this call does
// nothing at all.
TEST(GateTest, InstallDefaultLeavesAReplacedDefaultAlone) {
  http::SetDefaultTransport(std::make_shared<CountingRoundTripper>());
  InstallDefault();
  EXPECT_EQ(ProcessGate().Tracked(), 0u);
}

TEST(GateTest, ChecksRaceWithChanges) {
  auto g = Gate::New();
  g->SetOffline(true);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // The port cycles through 0, 1 and 2, so the address being read is allowed for one write in
      // three and readers can meet both answers. Either is accepted; only the identity of the
      // refusal is asserted.
      g->SetLibrary({"lib.lan:" + std::to_string(i % 3)});
      // In offline mode this also runs the sweep, which takes the connection lock while the
      // readers hold the mode lock for reading.
      g->SetLocalOnly({});
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto r = g->Check("tcp", "lib.lan:1");
        if (!r) {
          // A failed ASSERT returns from this lambda only, so it ends one reader and the joins
          // below still complete.
          ASSERT_EQ(r.error().Id(), &ErrOffline);
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  // Set only after the readers have finished, so the writer keeps changing the sets for as long as
  // they read.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace sonavel::netgate
