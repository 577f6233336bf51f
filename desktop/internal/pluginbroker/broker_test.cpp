// The broker's rules, and the broker against an HTTPS peer on a test host in
// a network namespace.
#include "pluginbroker/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "buildinfo/buildinfo.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/netns.h"
#include "testing/test_server.h"
#include "testing/tls.h"

namespace sonavel::pluginbroker {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using Pair = std::pair<std::string, std::string>;

// Reduces a result to a pair that EXPECT_EQ can compare: {"ok", ""} on success, else the kind and
// rule of the broker's own error. An error of another type gives "?" with its text, so the failed
// comparison still prints what happened.
template <class T>
Pair Why(const base::Result<T>& r) {
  if (r) return {"ok", ""};
  const Error* e = AsError(r.error());
  return e ? Pair(e->Kind, e->Rule) : Pair("?", r.error().Text());
}

// The defaults make a declaration that validates, so a case that changes one part is refused for
// that part alone. The empty response kind counts as "json".
Endpoint Ep(std::string origin = "https://api.example.org", std::string path = "/v1/search",
            std::string response = "") {
  return {
      .ID = "search",
      .Origin = std::move(origin),
      .Path = std::move(path),
      .Method = "GET",
      .Query = {{"term", "string"}, {"limit", "integer"}, {"cc", "country"}, {"lang", "language"}},
      .Response = std::move(response)};
}

TEST(BrokerRulesTest, EndpointDeclarations) {
  struct Case {
    std::string name;
    Endpoint e;
    Pair want;
  };
  // Edits a fresh copy of the good endpoint, for parts that Ep takes no argument for. No case sees
  // the change made by another.
  auto with = [](auto fn) {
    Endpoint e = Ep();
    fn(e);
    return e;
  };
  // Apart from the good one, each case breaks one rule and names it in the wanted pair. The path
  // cases sit just past a limit: nine segments where eight are allowed, and five placeholders in a
  // path whose five segments would be fine by themselves.
  std::vector<Case> cases = {
      {"good", Ep(), {"ok", ""}},
      {"upper case", Ep("https://API.example.org"), {"policy", "origin"}},
      {"one label", Ep("https://localhost"), {"policy", "origin"}},
      {"IPv4 host", Ep("https://198.51.100.7"), {"policy", "origin"}},
      {"port", Ep("https://api.example.org:8443"), {"policy", "origin"}},
      {"http", Ep("http://api.example.org"), {"policy", "origin"}},
      {"last label a digit", Ep("https://api.example.9org"), {"policy", "origin"}},
      {"POST", with([](Endpoint& e) { e.Method = "POST"; }), {"policy", "method"}},
      {"nine segments", Ep("https://api.example.org", "/a/b/c/d/e/f/g/h/i"), {"policy", "path"}},
      {"five placeholders",
       Ep("https://api.example.org", "/{a}/{b}/{c}/{d}/{e}"),
       {"policy", "path"}},
      {"repeated placeholder", Ep("https://api.example.org", "/{a}/{a}"), {"policy", "path"}},
      {"dot segment", Ep("https://api.example.org", "/.."), {"policy", "path"}},
      {"kind", Ep("https://api.example.org", "/a", "xml"), {"policy", "response-kind"}},
      {"bad key",
       with([](Endpoint& e) {
         e.Query.push_back({"Bad", "string"});
       }),
       {"policy", "query"}},
      {"bad type",
       with([](Endpoint& e) {
         e.Query.push_back({"x", "float"});
       }),
       {"policy", "query"}},
      {"repeated key",
       with([](Endpoint& e) {
         e.Query.push_back({"term", "string"});
       }),
       {"policy", "query"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Why(validateEndpoint(c.e)), c.want);
  }
}

TEST(BrokerRulesTest, RequestURLs) {
  Endpoint e = Ep("https://api.example.org", "/v1/{kind}/search");
  struct Case {
    std::string name;
    Request r;
    std::string want;
  };
  // The wanted string is either the whole URL or the kind and rule joined by a blank. In the first
  // case the endpoint declares term before limit, yet the URL has limit first, because parameters
  // go out in key order. The value "a b&é" becomes a+b%26%C3%A9: the blank turns into a plus sign,
  // and the ampersand and both UTF-8 bytes of é are percent-escaped.
  std::vector<Case> cases = {
      {"sorted and escaped",
       {.Query = {{"term", "a b&é"}, {"limit", "5"}}, .Path = {{"kind", "song"}}},
       "https://api.example.org/v1/song/search?limit=5&term=a+b%26%C3%A9"},
      {"a declared key left out", {.Path = {{"kind", "x"}}}, "https://api.example.org/v1/x/search"},
      {"dot dot", {.Path = {{"kind", ".."}}}, "policy path-value"},
      {"slash", {.Path = {{"kind", "a/b"}}}, "policy path-value"},
      {"blank", {.Path = {{"kind", "a b"}}}, "policy path-value"},
      {"extra name", {.Path = {{"kind", "a"}, {"other", "b"}}}, "policy path-value"},
      {"missing", {}, "policy path-value"},
      {"undeclared key", {.Query = {{"q", "x"}}, .Path = {{"kind", "a"}}}, "policy query"},
      {"lower-case country", {.Query = {{"cc", "de"}}, .Path = {{"kind", "a"}}}, "policy query"},
      {"19 digits",
       {.Query = {{"limit", std::string(19, '1')}}, .Path = {{"kind", "a"}}},
       "policy query"},
      {"a tab", {.Query = {{"term", "a\tb"}}, .Path = {{"kind", "a"}}}, "policy query"},
      {"too long",
       {.Query = {{"term", std::string(256, 'x')}, {"lang", "de"}},
        .Path = {{"kind", std::string(128, 'y')}}},
       "https://api.example.org/v1/" + std::string(128, 'y') +
           "/search?lang=de&term=" + std::string(256, 'x')},
  };
  // One loop serves both outcomes: a URL is compared as it is, and a refusal is first turned into
  // its "kind rule" form.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = requestURL("api.example.org", e, c.r);
    if (u) {
      EXPECT_EQ(*u, c.want);
    } else {
      Pair w = Why(u);
      EXPECT_EQ(w.first + " " + w.second, c.want);
    }
  }
  EXPECT_TRUE(validValue("country", "DE"));
  EXPECT_TRUE(validValue("string", "\xc3\xa9"));
  // These two bytes are well-formed UTF-8 for U+0085, a control character, so valid encoding is
  // not enough for a string value. The é above, also two bytes long, passes.
  EXPECT_FALSE(validValue("string", "\xc2\x85"));
  EXPECT_TRUE(validValue("language", "zh-Hant-TW"));
  EXPECT_FALSE(validValue("integer", ""));
}

TEST(BrokerRulesTest, TextContentTypes) {
  EXPECT_TRUE(checkTextContentType({"text/html"}));
  // Letter case, blanks around the separators and quotes around the charset value make no
  // difference. The argument holds one entry per header line, which is why the empty list and the
  // doubled "text/html" below stand for a missing and a repeated header, both refused.
  EXPECT_TRUE(checkTextContentType({"Text/Plain ; Charset = \"UTF-8\""}));
  EXPECT_FALSE(checkTextContentType({"text/html; charset=iso-8859-1"}));
  EXPECT_FALSE(checkTextContentType({"text/html;"}));
  EXPECT_FALSE(checkTextContentType({"text/html; charset=utf-8; x=y"}));
  EXPECT_FALSE(checkTextContentType({"application/json"}));
  EXPECT_FALSE(checkTextContentType({}));
  EXPECT_FALSE(checkTextContentType({"text/html", "text/html"}));
}

// Confirms whatever endpoint it was given, for any context.
class StaticAuthorizer final : public Authorizer {
 public:
  // The return type is written with its namespace because inside this class the plain name
  // Endpoint means this method. The call is counted before the decision, so refusals count too.
  std::optional<pluginbroker::Endpoint> Endpoint(const base::Context&, const Principal&,
                                                 std::string_view id) override {
    ++asked;
    if (!allow || e.ID != id) return std::nullopt;
    return e;
  }
  // Tests change this between requests to alter what the next request is allowed to call; each
  // confirmation returns a copy.
  pluginbroker::Endpoint e = Ep();
  bool allow = true;
  // Atomic because the interface allows calls from many request tasks at once.
  std::atomic<int> asked{0};
};

const Principal kP{"ed25519-sha256:" + std::string(64, 'a'), "org.example.radio"};

// The broker has no test resolver here, and the first refusal must come from the authorizer, ahead
// of any name lookup. The second request runs under a context that is already cancelled: it ends
// as "cancelled" and the count stays at 1, so the context is checked before the authorizer is
// asked.
TEST(BrokerTest, AnUnconfirmedEndpointIsRefusedBeforeAnythingElse) {
  StaticAuthorizer auth;
  auth.allow = false;
  auto b = Broker::New(auth);
  EXPECT_EQ(Why(b->Do(base::Context::Background(), kP, {.EndpointID = "search"})),
            Pair("permission", "grant"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(Why(b->Do(ctx, kP, {.EndpointID = "search"})), Pair("cancelled", ""));
  EXPECT_EQ(auth.asked.load(), 1);
}

TEST(BrokerTest, TwoHundredFiftySevenTransportsAreTooMany) {
  StaticAuthorizer auth;
  auto b =
      Broker::New(auth, {.Resolver = [](const base::Context&, std::string_view, std::string_view) {
                    return base::Result<std::vector<base::netaddr::Addr>>(base::Error::New("no"));
                  }});
  // Hosts h0 to h255 give 256 different origins for one principal. A transport is kept for each of
  // them although its lookup failed, which is what fills the table.
  for (int i = 0; i < 256; ++i) {
    auth.e.Origin = "https://h" + std::to_string(i) + ".example.org";
    EXPECT_EQ(Why(b->Do(base::Context::Background(), kP, {.EndpointID = "search"})),
              Pair("dns", "dns"));
  }
  // The 257th origin is refused as "busy" before its lookup, or the pair would be "dns". After
  // Forget has dropped the principal's transports, the same origin gets as far as the resolver
  // again.
  auth.e.Origin = "https://last.example.org";
  EXPECT_EQ(Why(b->Do(base::Context::Background(), kP, {.EndpointID = "search"})),
            Pair("busy", "transports"));
  b->Forget(kP);
  EXPECT_EQ(b->Transports(), 0u);
  EXPECT_EQ(Why(b->Do(base::Context::Background(), kP, {.EndpointID = "search"})),
            Pair("dns", "dns"));
}

// ---- against a peer ----

class BrokerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = testing::NetNamespace::Create();
    // A host that can't create a network namespace skips these tests rather than failing them.
    if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().Text();
    ns_ = std::move(*ns);
    auto ca = testing::TestCa::Create();
    ASSERT_THAT(ca, IsOk());
    ca_ = *ca;
    // The server is built inside the namespace. It needs port 443 because an origin can't name a
    // port, and its certificate must carry the host name of the default endpoint.
    server_ = ns_->Run([&] {
      return std::make_unique<testing::TestServer>(
          testing::TestServerOptions{.tls = true,
                                     .host = ns_->Inside(),
                                     .port = 443,
                                     .ca = ca_,
                                     .certNames = {"api.example.org"}});
    });
    ASSERT_TRUE(server_ && server_->Running());
    // The resolver answers from names_, so a test decides where a host name leads. It takes the
    // lock because requests may look names up on another thread while a test edits the map. The
    // test CA is passed as the root, which lets the server's certificate verify.
    broker_ = Broker::New(
        auth_, {.Resolver = [this](const base::Context&, std::string_view, std::string_view host)
                    -> base::Result<std::vector<base::netaddr::Addr>> {
                  std::scoped_lock lock(mu_);
                  auto it = names_.find(std::string(host));
                  if (it == names_.end()) return base::Error::New("no such host");
                  std::vector<base::netaddr::Addr> out;
                  for (const std::string& a : it->second) {
                    out.push_back(*base::netaddr::Addr::Parse(a));
                  }
                  return out;
                },
                .RootsPEM = ca_->CertPem()});
    names_["api.example.org"] = {ns_->Inside()};
  }
  // Order matters: the broker goes first because its resolver uses this fixture and its
  // connections lead to the server, and the namespace goes last because the server runs in it.
  // After a skipped SetUp the pointers are empty and the resets do nothing.
  void TearDown() override {
    broker_.reset();
    server_.reset();
    ns_.reset();
  }
  base::Result<Response> Get(Request r = {.EndpointID = "search"}) {
    return broker_->Do(base::Context::Background(), kP, r);
  }

  std::unique_ptr<testing::NetNamespace> ns_;
  std::shared_ptr<const testing::TestCa> ca_;
  std::unique_ptr<testing::TestServer> server_;
  // Declared before broker_, which is given this object, so it is destroyed after the broker.
  StaticAuthorizer auth_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> names_;
  std::unique_ptr<Broker> broker_;
};

TEST_F(BrokerPeerTest, AGrantedGetReturnsStatusKeptHeadersAndBody) {
  // The answer mixes headers that must reach the plugin with ones that must not: a cookie, a
  // Cache-Control value of 1025 characters and a header of no known use.
  server_->Handle("GET", "/v1/search", [](const testing::Request&) {
    return testing::Response::Data(200, "application/json", R"({"ok":true})")
        .Header("Set-Cookie", "a=b")
        .Header("Cache-Control", std::string(1025, 'x'))
        .Header("ETag", "\"1\"")
        .Header("X-Other", "y");
  });
  auto r = Get({.EndpointID = "search", .Query = {{"term", "a b"}}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, R"({"ok":true})");
  EXPECT_EQ(r->Header.count("Set-Cookie"), 0u);
  EXPECT_EQ(r->Header.count("Cache-Control"), 0u);
  EXPECT_EQ(r->Header.count("X-Other"), 0u);
  EXPECT_EQ(r->Header.at("ETag"), std::vector<std::string>{"\"1\""});
  EXPECT_EQ(r->Header.at("Content-Type"), std::vector<std::string>{"application/json"});
  // The other half of the contract is what the peer saw: one request with the fixed identifying
  // headers and with no cookie or credentials. Asking for "identity" matches the refusal of
  // encoded bodies in the next test.
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/search?term=a+b");
  EXPECT_EQ(reqs[0].Get("User-Agent"), "Sonavel/1 ( " + std::string(buildinfo::kProductURL) + " )");
  EXPECT_EQ(reqs[0].Get("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Get("Accept-Encoding"), "identity");
  EXPECT_FALSE(reqs[0].Has("Cookie"));
  EXPECT_FALSE(reqs[0].Has("Authorization"));
}

TEST_F(BrokerPeerTest, StatusesAndBodies) {
  server_->Handle("GET", "/v1/moved",
                  [](const testing::Request&) { return testing::Response::Redirect(302, "/x"); });
  server_->Handle("GET", "/v1/gone", [](const testing::Request&) {
    return testing::Response::Data(404, "text/html", "nope");
  });
  // The body limit is 131072 bytes, which is 128 KiB: this answer fits exactly and the next one is
  // a single byte over.
  server_->Handle("GET", "/v1/full", [](const testing::Request&) {
    return testing::Response::Data(200, "application/json", std::string(131072, 'a'));
  });
  server_->Handle("GET", "/v1/over", [](const testing::Request&) {
    return testing::Response::Data(200, "application/json", std::string(131073, 'a'));
  });
  // A chunked answer carries no Content-Length, so the broker can only notice the extra byte by
  // counting while it reads.
  server_->Handle("GET", "/v1/overchunked", [](const testing::Request&) {
    return testing::Response::Data(200, "application/json", std::string(131073, 'a')).Chunked();
  });
  server_->Handle("GET", "/v1/gzip", [](const testing::Request&) {
    return testing::Response::Data(200, "application/json", "x").Header("Content-Encoding", "gzip");
  });
  // The authorizer hands out the declaration, so changing its path is enough to send the next
  // request elsewhere.
  auto at = [&](std::string path) {
    auth_.e.Path = path;
    return Get();
  };
  EXPECT_EQ(Why(at("/v1/moved")), Pair("redirect", "redirect"));
  // An error status is still an answer: the plugin gets the 404 and its body, and only broker
  // refusals come back as errors.
  auto gone = at("/v1/gone");
  ASSERT_THAT(gone, IsOk());
  EXPECT_EQ(gone->Status, 404);
  EXPECT_EQ(gone->Body, "nope");
  auto full = at("/v1/full");
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->Body.size(), 131072u);
  EXPECT_EQ(Why(at("/v1/over")), Pair("too-large", "body"));
  EXPECT_EQ(Why(at("/v1/overchunked")), Pair("too-large", "body"));
  EXPECT_EQ(Why(at("/v1/gzip")), Pair("response", "content-encoding"));
  // The redirect must be reported, not followed, so its target may not appear among the recorded
  // requests.
  for (const auto& req : server_->Requests()) EXPECT_NE(req.path, "/x");
}

TEST_F(BrokerPeerTest, TextEndpointsTakeOnlyUTF8HTMLOrPlainText) {
  auth_.e.Response = "text";
  std::string type = "text/html; charset=iso-8859-1";
  std::string body = "caf\xc3\xa9";
  // The handler captures type and body by reference, so assigning to them below changes the next
  // answer without a new handler.
  server_->Handle("GET", "/v1/search", [&](const testing::Request&) {
    return testing::Response::Data(200, type, body);
  });
  // The body is valid UTF-8 at this point; the declared charset alone causes the refusal.
  EXPECT_EQ(Why(Get()), Pair("response", "content-type"));
  type = "text/plain; charset=\"UTF-8\"";
  EXPECT_THAT(Get(), IsOk());
  EXPECT_EQ(server_->Requests().back().Get("Accept"), "text/html, text/plain");
  // The single byte E9 is é in Latin-1 but an incomplete sequence in UTF-8, so now the body is
  // refused although its declared type is accepted.
  body = "caf\xe9";
  EXPECT_EQ(Why(Get()), Pair("response", "utf8"));
  // A JSON endpoint takes any type.
  auth_.e.Response = "";
  type = "text/html";
  EXPECT_THAT(Get(), IsOk());
}

TEST_F(BrokerPeerTest, BlockedAnswersNeverReachThePeer) {
  // The answers cover loopback, private, shared and link-local addresses in IPv4 and IPv6, and a
  // private IPv4 address wrapped in IPv6 form. The last one pairs the reachable peer with a
  // private address: one blocked entry refuses the whole answer, and the broker doesn't fall back
  // to the good one.
  for (std::vector<std::string> answer :
       std::vector<std::vector<std::string>>{{"127.0.0.1"},
                                             {"10.1.2.3"},
                                             {"192.168.0.5"},
                                             {"100.64.0.1"},
                                             {"169.254.1.1"},
                                             {"::1"},
                                             {"fe80::1"},
                                             {"::ffff:10.0.0.1"},
                                             {ns_->Inside(), "10.0.0.1"}}) {
    SCOPED_TRACE(answer[0]);
    {
      std::scoped_lock lock(mu_);
      names_["api.example.org"] = answer;
    }
    // Drops the transport kept from the round before, so each answer is judged from a fresh start.
    broker_->Forget(kP);
    EXPECT_EQ(Why(Get()), Pair("blocked-address", "dns-answer"));
  }
  {
    std::scoped_lock lock(mu_);
    names_.erase("api.example.org");
  }
  broker_->Forget(kP);
  EXPECT_EQ(Why(Get()), Pair("dns", "dns"));
  // Checked once at the end, this covers every round: no refusal came after a connection had been
  // opened.
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

TEST_F(BrokerPeerTest, AnUnknownCertificateIsRefused) {
  // The server keeps the certificate from the fixture's CA while this second broker is given
  // another CA as its root. The address is reachable, so the failure comes from the TLS handshake.
  auto other = testing::TestCa::Create("Other CA");
  ASSERT_THAT(other, IsOk());
  auto b =
      Broker::New(auth_, {.Resolver =
                              [this](const base::Context&, std::string_view, std::string_view) {
                                return base::Result<std::vector<base::netaddr::Addr>>(
                                    std::vector{*base::netaddr::Addr::Parse(ns_->Inside())});
                              },
                          .RootsPEM = (*other)->CertPem()});
  EXPECT_EQ(Why(b->Do(base::Context::Background(), kP, {.EndpointID = "search"})),
            Pair("transport", "tls"));
}

TEST_F(BrokerPeerTest, OfflineModeRefusesTheConnection) {
  netgate::ProcessGate().SetOffline(true);
  auto r = Get();
  // The gate belongs to the whole process, so it is switched back before anything is checked; left
  // offline, it would break the tests that follow.
  netgate::ProcessGate().SetOffline(false);
  EXPECT_EQ(Why(r), Pair("transport", "connect"));
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_THAT(Get(), IsOk());
}

// Switching offline mode on closes a request's connection while its body is
// still coming: what the peer sends after the switch never reaches the plugin.
TEST_F(BrokerPeerTest, OfflineModeClosesARequestInFlight) {
  server_->Handle("GET", "/v1/search", [](const testing::Request&) {
    return testing::Response::Data(200, "application/json", "").Stall().Then(0ms, R"({"late":1})");
  });
  // A placeholder that no request can produce: if the thread never stored a result, the comparison
  // below would show "not-run".
  base::Result<Response> got = Refusal("not-run");
  std::thread t([&] { got = Get(); });
  // Waits until the peer is holding the answer back, so the switch hits a request in flight and
  // not one that has yet to connect. Release comes after the switch, which makes the rest of the
  // body late.
  base::Result<void> stalled = server_->WaitForStalled(1, 60s);
  netgate::ProcessGate().SetOffline(true);
  server_->Release();
  // Joining makes it valid to read the result written by the thread. The check of the wait stands
  // after the join because an early return with a joinable thread would end the process.
  t.join();
  netgate::ProcessGate().SetOffline(false);
  ASSERT_THAT(stalled, IsOk());
  EXPECT_EQ(Why(got), Pair("transport", "connect"));
  EXPECT_THAT(Get(), IsOk()) << "online again: a new connection";
}

}  // namespace
}  // namespace sonavel::pluginbroker
