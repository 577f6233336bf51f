// The gate in front of real traffic: the program's HTTP client against the
// loopback test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/dns/dns.h"
#include "base/format.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::netgate {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TestServer;
using TestResponse = ::sonavel::testing::Response;
namespace netaddr = base::netaddr;

base::Context Bg() { return base::Context::Background(); }

// Names the tests use, resolved without DNS; every lookup is counted.
struct Names {
  // Keys are matched exactly as the transport passes the host: no port, no case folding, no
  // trailing dot removed.
  std::map<std::string, std::vector<std::string>> table;
  // Held by pointer so that the closure from Func and the fixture's copy count into one number; a
  // plain atomic would also make Names impossible to copy or move.
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);

  http::ResolveFunc Func() const {
    // The table is copied into the closure, so entries added after Func returns are not seen, and
    // the Names object may go away before the transport does.
    return [table = table, n = lookups](
               const base::Context&,
               std::string_view host) -> base::Result<std::vector<netaddr::Addr>> {
      ++*n;
      auto it = table.find(std::string(host));
      if (it == table.end()) return base::Errorf("{}: {}", base::dns::ErrNotFound, base::Q(host));
      std::vector<netaddr::Addr> out;
      // The listed order is kept, which the tests with two addresses depend on. Entries must be
      // address literals, since the parse result is dereferenced directly.
      for (const auto& a : it->second) out.push_back(*netaddr::Addr::Parse(a));
      return out;
    };
  }
};

// A transport as a fetching component builds it, behind a gate of its own.
struct Fixture {
  std::shared_ptr<Gate> gate = Gate::New();
  Names names;
  std::shared_ptr<http::Transport> transport;
  std::shared_ptr<http::RoundTripper> client;

  // The transport takes its resolver before it is guarded, and the client wraps the guarded
  // transport. A request through client therefore meets the gate twice, once by name before any
  // lookup and once when an address is dialled; a request through transport meets the guard alone.
  explicit Fixture(Names n) : names(std::move(n)) {
    http::TransportOptions o;
    o.proxy = nullptr;
    o.resolve = names.Func();
    transport = gate->Guard(http::Transport::New(std::move(o)));
    client = gate->RoundTripper(transport);
  }
};

// The path needs its leading slash, because it follows the port directly.
std::string At(const TestServer& srv, std::string_view host, std::string_view path = "/") {
  return fmt::format("http://{}:{}{}", host, srv.Port(), path);
}

// The host:port form in which the gate's lists name a server. The test server's port differs
// between runs, so the key is built at run time: port 8080 would give nas.test:8080.
std::string Key(const TestServer& srv, std::string_view host) {
  return fmt::format("{}:{}", host, srv.Port());
}

TEST(GateTrafficTest, OfflineRefusesWithNothingSentAndNothingResolved) {
  TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "on air"); });
  Fixture f(Names{{{"radio.test", {"127.0.0.1"}}}});
  f.gate->SetOffline(true);

  // Through the round tripper, and straight at the guarded transport (the
  // dial check), by name and by address.
  for (const auto& rt : {f.client, std::static_pointer_cast<http::RoundTripper>(f.transport)}) {
    for (const char* host : {"radio.test", "127.0.0.1"}) {
      SCOPED_TRACE(host);
      auto r = rt->RoundTrip(Bg(), {.url = At(srv, host)});
      EXPECT_THAT(r, ErrorIs(ErrOffline));
    }
  }
  // Zero lookups shows that the refusal comes ahead of name resolution, so offline mode does not
  // even leak a DNS query.
  EXPECT_EQ(*f.names.lookups, 0);
  EXPECT_EQ(srv.ConnectionCount(), 0u);
}

TEST(GateTrafficTest, AnAllowedHostPassesByItsName) {
  TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "library"); });
  Fixture f(Names{{{"nas.test", {"127.0.0.1"}}}});
  // Upper case and a trailing dot on purpose: the request below asks for nas.test, so it passes
  // only if the gate brings both spellings to one form.
  f.gate->SetLibrary({"NAS.test.:" + std::to_string(srv.Port())});
  f.gate->SetOffline(true);

  SONAVEL_ASSERT_OK_AND_ASSIGN(http::Response r,
                               f.client->RoundTrip(Bg(), {.url = At(srv, "nas.test")}));
  EXPECT_THAT(r.body.ReadAll(), ::testing::Optional(std::string("library")));
  // The key is the name: the same server by its address stays refused.
  EXPECT_THAT(f.client->RoundTrip(Bg(), {.url = At(srv, "127.0.0.1")}), ErrorIs(ErrOffline));
  // The one request is the allowed one; the refused request by address did not reach the server.
  EXPECT_EQ(srv.RequestCount(), 1u);
}

TEST(GateTrafficTest, ASweepClosesALiveConnectionThatBecameForbidden) {
  TestServer srv;
  // The body has no declared length and stalls after its first bytes, so the connection stays in
  // use while the lists change. A finished response would leave an idle connection and test
  // something else.
  srv.Enqueue("GET", "/live",
              TestResponse::Data(200, "audio/mpeg", "frame").CloseDelimited().Stall());
  Fixture f(Names{{{"nas.test", {"127.0.0.1"}}}});
  // The host is listed before offline mode starts, so the stream below is allowed at the time it
  // opens.
  f.gate->SetLibrary({Key(srv, "nas.test")});
  f.gate->SetOffline(true);

  SONAVEL_ASSERT_OK_AND_ASSIGN(http::Response r,
                               f.client->RoundTrip(Bg(), {.url = At(srv, "nas.test", "/live")}));
  char buf[16];
  SONAVEL_ASSERT_OK_AND_ASSIGN(size_t n, r.body.Read(buf));
  EXPECT_EQ(std::string_view(buf, n), "frame");
  EXPECT_EQ(f.gate->Conns(), 1u);

  // The LAN controller drops the server: SetLibrary alone closes nothing,
  // the SetLocalOnly that follows sweeps.
  f.gate->SetLibrary({});
  EXPECT_EQ(f.gate->Conns(), 1u);
  f.gate->SetLocalOnly({});
  EXPECT_EQ(f.gate->Conns(), 0u);
  // The reader must see an error here, not a clean end of stream, or a cut broadcast would look
  // like a finished one.
  EXPECT_THAT(r.body.Read(buf), ErrorIs(http::ErrConnClosed));
  srv.Release();
}

TEST(GateTrafficTest, IdleConnectionsCloseWhenOfflineModeBegins) {
  TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "ok"); });
  Fixture f(Names{{{"nas.test", {"127.0.0.1"}}}});
  // Even a host offline mode keeps allowing loses its idle connections.
  f.gate->SetLibrary({Key(srv, "nas.test")});

  SONAVEL_ASSERT_OK_AND_ASSIGN(http::Response r,
                               f.client->RoundTrip(Bg(), {.url = At(srv, "nas.test")}));
  // Reading to the end and closing the body is what hands the connection back to the pool; without
  // it there would be no idle connection to count.
  ASSERT_THAT(r.body.ReadAll(), IsOk());
  r.body.Close();
  EXPECT_EQ(f.transport->IdleConnections(), 1u);
  // The gate goes on tracking a connection while it sits idle in the pool.
  EXPECT_EQ(f.gate->Conns(), 1u);

  f.gate->SetOffline(true);
  EXPECT_EQ(f.transport->IdleConnections(), 0u);
  EXPECT_EQ(f.gate->Conns(), 0u);

  SONAVEL_ASSERT_OK_AND_ASSIGN(http::Response again,
                               f.client->RoundTrip(Bg(), {.url = At(srv, "nas.test")}));
  EXPECT_EQ(again.status, 200);
  // Two connections in all: the second request had to dial again because the pooled connection was
  // closed, although its host was allowed throughout.
  EXPECT_EQ(srv.ConnectionCount(), 2u);
}

TEST(GateTrafficTest, ALocalOnlyHostIsReachedOnlyAtALocalAddress) {
  TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "lan"); });
  // One name with a public address first, another with only a public one.
  Fixture f(
      Names{{{"mixed.test", {"203.0.113.7", "127.0.0.1"}}, {"public.test", {"203.0.113.7"}}}});
  // Both names are in both lists, so nothing but the resolved address can tell the two requests
  // apart.
  f.gate->SetLibrary({Key(srv, "mixed.test"), Key(srv, "public.test")});
  f.gate->SetLocalOnly({Key(srv, "mixed.test"), Key(srv, "public.test")});
  f.gate->SetOffline(true);

  SONAVEL_ASSERT_OK_AND_ASSIGN(http::Response r,
                               f.client->RoundTrip(Bg(), {.url = At(srv, "mixed.test")}));
  EXPECT_THAT(r.body.ReadAll(), ::testing::Optional(std::string("lan")));

  auto refused = f.client->RoundTrip(Bg(), {.url = At(srv, "public.test")});
  EXPECT_THAT(refused, ErrorIs(ErrOffline));
  EXPECT_EQ(srv.ConnectionCount(), 1u);
}

TEST(GateTrafficTest, APooledConnectionFromBeforeTheGuardIsTrackedWhenReused) {
  TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "ok"); });
  srv.Enqueue("GET", "/live",
              TestResponse::Data(200, "audio/mpeg", "frame").CloseDelimited().Stall());
  http::TransportOptions o;
  o.proxy = nullptr;
  auto t = http::Transport::New(std::move(o));
  // This connection is dialled before any gate exists, so no dial check has seen it.
  SONAVEL_ASSERT_OK_AND_ASSIGN(http::Response r, t->RoundTrip(Bg(), {.url = srv.Url("/")}));
  ASSERT_THAT(r.body.ReadAll(), IsOk());
  r.body.Close();
  ASSERT_EQ(t->IdleConnections(), 1u);

  auto gate = Gate::New();
  // The result can be dropped because Guard acts on the transport it is given; t itself is guarded
  // from here on.
  gate->Guard(t);
  SONAVEL_ASSERT_OK_AND_ASSIGN(http::Response live, t->RoundTrip(Bg(), {.url = srv.Url("/live")}));
  EXPECT_EQ(srv.ConnectionCount(), 1u);  // the same connection
  EXPECT_EQ(gate->Conns(), 1u);
  gate->SetOffline(true);
  char buf[16];
  base::Result<size_t> n;
  // Bytes that arrived before the close may still be delivered, so the loop drains them. It stops
  // on an error or on a count of 0, and a count of 0, meaning a clean end, then fails the
  // expectation below.
  while ((n = live.body.Read(buf)) && *n > 0) {
  }
  EXPECT_THAT(n, ErrorIs(http::ErrConnClosed));
  srv.Release();
}

// Offline mode begins while the dial is under way: after the address was
// checked, before the connection is up.
class OfflineMidDial : public http::Dialer {
 public:
  // Keeps a plain reference, so the gate must outlive each dial made through this object.
  explicit OfflineMidDial(Gate& g) : g_(g) {}
  base::Result<void> Control(std::string_view, std::string_view,
                             const netaddr::AddrPort&) override {
    // Success is returned after the switch, so the dial carries on and the gate has to notice the
    // change once the connection is up.
    g_.SetOffline(true);
    return base::Ok();
  }

 private:
  Gate& g_;
};

TEST(GateTrafficTest, ADialInFlightWhenOfflineModeBeginsSendsNothing) {
  TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "on air"); });
  auto gate = Gate::New();
  http::TransportOptions o;
  o.proxy = nullptr;
  o.dialer = std::make_shared<OfflineMidDial>(*gate);
  auto t = gate->Guard(http::Transport::New(std::move(o)));
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw connection" : "request");
    // The previous pass left the gate offline through the dialer; without this reset the second
    // pass would be refused before it dialled.
    gate->SetOffline(false);
    if (raw) {
      EXPECT_THAT(t->Connect(Bg(), srv.Url("/")), ErrorIs(ErrOffline));
    } else {
      EXPECT_THAT(t->RoundTrip(Bg(), {.url = srv.Url("/")}), ErrorIs(ErrOffline));
    }
    EXPECT_EQ(gate->Conns(), 0u);
  }
  // Requests are counted here, not connections: the TCP connect itself may succeed before the gate
  // drops it.
  EXPECT_EQ(srv.RequestCount(), 0u);
}

TEST(GateTrafficTest, RequestsRaceWithModeChangesAndSweeps) {
  // Requests on several threads while the controller flips the mode and
  // sweeps: each one either completes or fails with the gate's refusal or a
  // closed connection, and once everything is closed nothing stays tracked.
  TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "ok"); });
  Fixture f(Names{{{"nas.test", {"127.0.0.1"}}}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        auto r = f.client->RoundTrip(Bg(), {.url = At(srv, "nas.test")});
        // Folds a failed round trip and a failed body read into one result, since a sweep can
        // strike at either point.
        base::Result<std::string> body =
            r ? r->body.ReadAll() : base::Result<std::string>(r.error());
        if (!body && !base::Is(body.error(), ErrOffline) &&
            !base::Is(body.error(), http::ErrConnClosed)) {
          ADD_FAILURE() << body.error().Text();
        }
      }
    });
  }
  std::thread controller([&] {
    // The two remainders give a cycle of six. For k = 0 the library is empty and the mode offline,
    // so requests are refused; k = 1 is online; k = 2 is offline with the host listed, so requests
    // pass; k = 3 is online with an empty library.
    for (int k = 0; !stop; ++k) {
      f.gate->SetLibrary(k % 3 ? std::vector<std::string>{Key(srv, "nas.test")}
                               : std::vector<std::string>{});
      f.gate->SetLocalOnly({});
      f.gate->SetOffline(k % 2 == 0);
    }
  });
  for (auto& c : clients) c.join();
  // Set after the clients are joined, so the mode keeps changing for as long as requests run.
  stop = true;
  controller.join();
  // The controller may have stopped in either mode, so the final request needs a known one.
  f.gate->SetOffline(false);
  SONAVEL_ASSERT_OK_AND_ASSIGN(http::Response r,
                               f.client->RoundTrip(Bg(), {.url = At(srv, "nas.test")}));
  EXPECT_THAT(r.body.ReadAll(), ::testing::Optional(std::string("ok")));
  f.transport->CloseIdleConnections();
  EXPECT_EQ(f.gate->Conns(), 0u);
}

TEST(GateTrafficTest, ADestinationFilterAndTheGateTogether) {
  TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "ok"); });
  // A fetching component's own filter (here: nothing on 127.0.0.2), under
  // the gate.
  http::TransportOptions o;
  o.proxy = nullptr;
  Names names{{{"radio.test", {"127.0.0.2", "127.0.0.1"}}}};
  o.resolve = names.Func();
  // Captured by reference in the dialer, so it is declared ahead of the transport and outlives it.
  std::atomic<int> filtered{0};
  o.dialer = http::ControlDialer(
      [&](std::string_view, std::string_view, const netaddr::AddrPort& p) -> base::Result<void> {
        if (p.addr.String() == "127.0.0.2") {
          ++filtered;
          return base::Error::New("fetch: destination not allowed");
        }
        return base::Ok();
      });
  auto gate = Gate::New();
  auto t = gate->Guard(http::Transport::New(std::move(o)));
  SONAVEL_ASSERT_OK_AND_ASSIGN(http::Response r,
                               t->RoundTrip(Bg(), {.url = At(srv, "radio.test")}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(filtered, 1);
  EXPECT_EQ(gate->Conns(), 1u);
}

}  // namespace
}  // namespace sonavel::netgate
