// The three role modules in a real host on the shared pool: the title
// normaliser against the native parser, the artwork module against the
// finder's own HTTP path on a test host, and the discover module's block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artwork/fetcher.h"
#include "artwork/itunes.h"
#include "artwork/musicbrainz.h"
#include "artwork/proxy.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "metadata/text/text.h"
#include "nlohmann/json.hpp"
#include "pluginbroker/broker.h"
#include "pluginmodules/modules.h"
#include "pluginroles/roles.h"
#include "pluginrouter/encode.h"
#include "pluginrouter/test_support.h"
#include "plugins/discover/logic/select_cases.h"
#include "pluginsupervisor/pool.h"
#include "pluginsupervisor/supervisor.h"
#include "testing/matchers.h"
#include "testing/netns.h"
#include "testing/test_server.h"
#include "testing/tls.h"

namespace sonavel::pluginroles {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
namespace rt = pluginrouter::testsupport;

// One role module running on the pool, with its authority and router.
struct Running {
  // The order of these members matters. They are destroyed from the last to the first, so the
  // router goes before the invoker, supervisor, broker and authority that it has pointers to, and
  // the authority before its store.
  pluginauthority::FakeStore store;
  std::unique_ptr<pluginauthority::Authority> auth;
  std::unique_ptr<pluginbroker::Broker> broker;
  std::unique_ptr<pluginsupervisor::Supervisor> sup;
  std::unique_ptr<Invoker> inv;
  std::unique_ptr<pluginrouter::Router> router;
  base::Queue<pluginsupervisor::State> states{64};

  // The router stops first so that it no longer sends turns to a supervisor that is closing. The
  // supervisor is closed here rather than by its member's destruction because states is destroyed
  // before it, and the OnState callback pushes into states. Either pointer may be null when Start
  // gave up halfway.
  ~Running() {
    if (router) router->Stop();
    if (sup) sup->Close();
  }
};

// What differs from one module to the next. The tests fill it with designated initialisers, which
// C++ requires in declaration order, so moving a field breaks them; fields left out are empty.
struct Setup {
  std::string file;
  pluginauthority::Principal principal;
  std::vector<std::string> permissions;
  std::vector<pluginbroker::Endpoint> endpoints;
  std::map<std::string, int> services;
  std::string role;
  pluginbroker::Options broker;  // used when there are endpoints
  pluginrouter::Config ports;    // the ports of the router
};

// Brings up one module in the order the parts depend on each other: approval, authority, invoker,
// broker, supervisor, router, session. A failed load, a supervisor that can't be made or a host
// that never gets ready gives null, so callers must check the result. It uses EXPECT because a
// fatal ASSERT can't be used in a function that returns a value.
std::unique_ptr<Running> Start(const std::shared_ptr<pluginsupervisor::Pool>& pool, Setup setup) {
  auto r = std::make_unique<Running>();
  auto bytes = pluginmodules::Load(setup.file);
  EXPECT_THAT(bytes, IsOk());
  if (!bytes) return nullptr;
  // The digest is taken from the bytes that will run. Approve and Bind below must get the same
  // one, since the approval is recorded for this principal and digest.
  const std::string digest = "sha256:" + base::crypto::Sha256Hex(*bytes);
  r->store.Approve(setup.principal, digest, setup.permissions, setup.endpoints);
  r->auth = pluginauthority::Authority::New(r->store, [](diag::Event) {});
  // Twenty seconds in place of the Invoker's default of twelve, so that a slow test machine
  // doesn't turn into a wrong answer.
  r->inv = Invoker::New({.Role = setup.role,
                         .Authority = r->auth.get(),
                         .Principal = setup.principal,
                         .Timeout = 20s});
  // A module without endpoints has no broker, and the router is then given a null one.
  if (!setup.endpoints.empty()) r->broker = pluginbroker::Broker::New(*r->auth, setup.broker);
  // The callback needs an address that stays valid after r is returned. Moving the unique_ptr
  // doesn't move the Running it owns, so the plain pointer still holds.
  Running* self = r.get();
  // The supervisor gets an empty role for discovery, whereas the invoker above keeps the name as
  // given.
  auto sup = pluginsupervisor::Supervisor::New(
      {.HelperPath = SONAVEL_PLUGIN_HOST,
       .Module = std::vector<uint8_t>(bytes->begin(), bytes->end()),
       .Services = setup.services,
       .Role = setup.role == "discovery" ? "" : setup.role,
       .Emit = [](diag::Event) {},
       .OnState = [self](pluginsupervisor::State s) { base::Ignore(self->states.TryPush(s)); },
       .Pool = pool});
  EXPECT_THAT(sup, IsOk());
  if (!sup) return nullptr;
  r->sup = std::move(*sup);
  r->sup->Start();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
  // Every state but kReady is passed over, a failure included, so a host that can't start shows up
  // as the 30-second wait running out and a null result.
  for (;;) {
    auto s = r->states.Pop(ctx);
    if (!s) return nullptr;
    if (*s == pluginsupervisor::State::kReady) break;
  }
  cancel();
  // Starts from the test's own ports and then sets the shared parts, so values given in ports for
  // Turns, Authority, Broker, Provider or Emit are replaced.
  pluginrouter::Config c = setup.ports;
  c.Turns = r->sup.get();
  c.Authority = r->auth.get();
  c.Broker = r->broker.get();
  c.Provider = r->inv.get();
  c.Emit = [](diag::Event) {};
  r->router = pluginrouter::Router::New(std::move(c));
  auto session = r->auth->Bind(setup.principal, digest);
  EXPECT_THAT(session, IsOk());
  EXPECT_THAT(r->router->Begin(*session), IsOk());
  // Attached last: until this call Invoke answers ErrProviderUnavailable, so no request can reach
  // a router without a session.
  r->inv->Attach(r->router.get());
  return r;
}

class ModulesHostTest : public ::testing::Test {
 protected:
  // Each test has a pool of its own. TearDown runs after the test body has ended, so the Running
  // in it has already closed its supervisor when the pool closes.
  void SetUp() override { pool_ = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST); }
  void TearDown() override { pool_->Close(); }
  std::shared_ptr<pluginsupervisor::Pool> pool_;
};

// ---- title-normalizer.wasm ----

TEST_F(ModulesHostTest, TheTitleNormalizerAnswersAsTheNativeParserDoes) {
  auto m = Start(pool_, {.file = "title-normalizer.wasm",
                         .principal = {"sonavel-bundled", "sonavel.titlenormalizer"},
                         .role = "title-normalizer"});
  ASSERT_TRUE(m);
  struct Case {
    std::string raw, station;
  };
  // Beside plain titles these cover runs of spaces and tabs, an en dash as the separator, more
  // than one separator, an empty side, a title equal to the station's name, advertising and talk,
  // a web address, and a zero-width space inside a word.
  const std::vector<Case> titles = {
      {"Daft Punk - One More Time", ""},
      {"  Daft \t  Punk -  One More Time ", ""},
      {"Daft Punk \xe2\x80\x93 One More Time", ""},
      {"A - B - C", ""},
      {"Björk - Jóga", ""},
      {"Just some text", ""},
      {"- Title Only -", ""},
      {"Artist - ", ""},
      {"", ""},
      {"---", ""},
      {"Radio Nova", "Radio Nova"},
      {"advertisement", ""},
      {"Ad - Break", ""},
      {"News at Nine", ""},
      {"7:30 Morning Show", ""},
      {"https://example.com/live", ""},
      {"Zero\xe2\x80\x8bWidth - Song", ""},
  };
  for (const Case& c : titles) {
    SCOPED_TRACE(c.raw);
    metadata::text::Parsed native = metadata::text::Parse(c.raw, c.station);
    // Both strings are quoted by the same encoder family the router uses, so tabs and non-ASCII
    // text reach the module as valid JSON.
    std::string request = R"({"op":"normalize","raw":)" + pluginrouter::quoted(c.raw) +
                          R"(,"station":)" + pluginrouter::quoted(c.station) + "}";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 20s);
    auto answer = m->inv->Invoke(ctx, request);
    cancel();
    ASSERT_THAT(answer, IsOk());
    // The raw title is passed twice because every case is valid UTF-8; there is nothing for the
    // Normalizer's stripping of bad bytes to change. The answer thus passes the checks of
    // production before it is compared with the parser's.
    auto parsed = checkNormalized(*answer, c.raw, c.raw);
    ASSERT_THAT(parsed, IsOk()) << *answer;
    EXPECT_EQ(*parsed, native) << *answer;
  }
  // And through the Normalizer (its 400 ms on the real clock may fall back,
  // which gives the same answer).
  Normalizer n(*m->inv, {.Fallback = metadata::text::Parse});
  EXPECT_EQ(n.Normalize("Daft Punk - One More Time", "").Artist, "Daft Punk");
}

// ---- discover.wasm ----

TEST_F(ModulesHostTest, TheDiscoverModulePublishesWhatSelectChooses) {
  // The fakes are declared before m so that they outlive it: the router holds pointers to them
  // until m is destroyed.
  rt::FakeUI ui;
  ui.types["popular"] = "discovery.state/1";
  rt::FakeLocale locale;  // DE from the system, language de, zone DE
  rt::FakeGeo geo;
  rt::FakeCatalog catalog;
  const pluginauthority::Principal discover{"sonavel-bundled", "sonavel.discover"};
  auto m =
      Start(pool_, {.file = "discover.wasm",
                    .principal = discover,
                    .permissions = {"locale.read", "geo.resolve", "catalog.query", "ui.publish"},
                    .services = {{"sonavel.catalog", 1},
                                 {"sonavel.geo", 1},
                                 {"sonavel.locale", 1},
                                 {"sonavel.timer", 1},
                                 {"sonavel.ui", 1}},
                    .role = "discovery",
                    .ports = {.UI = &ui, .Locale = &locale, .Geo = &geo, .Catalog = &catalog}});
  ASSERT_TRUE(m);
  // Returns a copy made under the lock, because the router may publish while the test reads. The
  // lock is taken inside, so a caller must not already hold ui.mu.
  auto published = [&] {
    std::scoped_lock lock(ui.mu);
    return ui.published;
  };
  // Waits for the total number of publications, not for new ones, so callers add to the count they
  // took earlier. The final comparison tells success from a wait that ran out.
  auto await = [&](size_t n) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 20s);
    while (published().size() < n && ui.changed.Wait(ctx)) {
    }
    cancel();
    return published().size() >= n;
  };
  uint64_t rev = 1;
  // The authority learns the revision before the event that carries it is posted, so the two agree
  // by the time the module acts on it. The same order is kept in the loop.
  m->auth->SetConfigRevision(discover, rev);
  ASSERT_THAT(m->router->Post(R"({"kind":"started","configRevision":"1"})"), IsOk());
  // A configuration leads to two publications, first a pending block and then the finished one.
  ASSERT_TRUE(await(2));
  for (const auto& c : plugins::discover::logic::CatalogCases()) {
    SCOPED_TRACE(c.Name);
    {
      // The rows are replaced under the lock and before settings.changed is posted, so the query
      // which that event causes sees this case's rows and not the last one's.
      std::scoped_lock lock(catalog.mu);
      catalog.answer.Rows.clear();
      for (const auto& row : c.Rows) catalog.answer.Rows.push_back({row.ID, row.Tier});
    }
    // Taken before the post, or a quick publication could be counted as an old one. If start-up
    // made two, the first case has before = 2: the pending block is at index 2, the finished one
    // at 3, and its revision is "2".
    size_t before = published().size();
    m->auth->SetConfigRevision(discover, ++rev);
    ASSERT_THAT(m->router->Post(R"({"kind":"settings.changed","configRevision":")" +
                                std::to_string(rev) + "\"}"),
                IsOk());
    ASSERT_TRUE(await(before + 2));
    auto all = published();
    auto pending = nlohmann::json::parse(all[before].value);
    EXPECT_EQ(pending["pending"], true);
    auto block = nlohmann::json::parse(all[before + 1].value);
    EXPECT_EQ(block["pending"], false);
    EXPECT_EQ(block["revision"], std::to_string(rev));
    // The module reports a country that the system supplied under its own word for that source.
    EXPECT_EQ(block["source"], "os");
    EXPECT_EQ(block["country"], "DE");
    std::vector<std::string> ids;
    for (const auto& s : block["stations"]) ids.push_back(s["id"]);
    // The lists are compared with their order, so the same stations in another sequence fail.
    EXPECT_EQ(ids, c.WantIDs);
    EXPECT_EQ(block["tier"], c.WantTier);
  }
  // The fake's record of queries is written while the router works, so it is read under the lock
  // as well.
  std::scoped_lock lock(catalog.mu);
  EXPECT_EQ(catalog.asked.back(), (rt::FakeCatalog::Ask{"DE", "de", 20}));
}

// ---- artwork.wasm ----

class ArtworkHostTest : public ModulesHostTest {
 protected:
  // Sets up a server that stands in for the three public services under their own host names, with
  // certificates from a test authority, so that both paths do full TLS without leaving the
  // machine.
  void SetUp() override {
    // Must come before the skip below: TearDown also runs for a skipped test and closes pool_,
    // which would be null without it.
    ModulesHostTest::SetUp();
    auto ns = testing::NetNamespace::Create();
    if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().Text();
    ns_ = std::move(*ns);
    auto ca = testing::TestCa::Create();
    ASSERT_THAT(ca, IsOk());
    ca_ = *ca;
    // The module's origins are built without a port, so the server has to listen on 443, the
    // default for HTTPS. The separate network namespace makes that port available to the test.
    server_ = ns_->Run([&] {
      return std::make_unique<testing::TestServer>(testing::TestServerOptions{
          .tls = true,
          .host = ns_->Inside(),
          .port = 443,
          .ca = ca_,
          .certNames = {"itunes.apple.com", "musicbrainz.org", "api.sonavel.invalid"}});
    });
    ASSERT_TRUE(server_ && server_->Running());
    const std::string song =
        R"({"trackId":123,"artistName":"Daft Punk","trackName":"One More Time","collectionName":"Discovery",)"
        R"("artworkUrl100":"https://is1-ssl.mzstatic.com/image/thumb/Music/aa/100x100bb.jpg",)"
        R"("trackViewUrl":"https://music.apple.com/album/discovery/1?i=123"})";
    // The song that matches comes second, behind one by another artist, so a path that simply took
    // the first result would fail.
    server_->Handle("GET", "/search", [song](const testing::Request&) {
      return testing::Response::Data(
          200, "application/json",
          R"({"resultCount":2,"results":[{"trackId":9,"artistName":"Other","trackName":"Song",)"
          R"("artworkUrl100":"https://is1-ssl.mzstatic.com/x/100x100bb.jpg","trackViewUrl":"https://music.apple.com/a"},)" +
              song + "]}");
    });
    server_->Handle("GET", "/lookup", [song](const testing::Request&) {
      return testing::Response::Data(200, "application/json",
                                     R"({"resultCount":1,"results":[)" + song + "]}");
    });
    // One recording with two releases that differ in their secondary types: the first is marked as
    // a compilation, the second has none.
    server_->Handle("GET", "/ws/2/recording", [](const testing::Request&) {
      return testing::Response::Data(
          200, "application/json",
          R"({"recordings":[{"title":"One More Time","artist-credit":[{"name":"Daft Punk","joinphrase":"","artist":{"name":"Daft Punk"}}],)"
          R"("releases":[{"id":"11111111-2222-3333-4444-555555555555","status":"Official","release-group":{"secondary-types":["Compilation"]}},)"
          R"({"id":"66666666-7777-8888-9999-000000000000","status":"Official","release-group":{"secondary-types":[]}}]}]})");
    });
    server_->Handle("GET", "/v1/artwork/match", [](const testing::Request&) {
      return testing::Response::Data(
          200, "application/json",
          R"({"schemaVersion":1,"normalized":{"artist":"Daft Punk","title":"One More Time"},)"
          R"("match":{"itunesTrackID":123,"artworkURL":"https://is1-ssl.mzstatic.com/image/600x600bb.jpg","confidence":0.97}})");
    });
  }
  // Gives the server's address for every name, so no lookup or connection goes to the real
  // service.
  base::Result<std::vector<base::netaddr::Addr>> Resolve(std::string_view) {
    return std::vector{*base::netaddr::Addr::Parse(ns_->Inside())};
  }
  // The direct path for one service. It accepts that single host name and trusts the test
  // authority, without which the handshake would fail. The resolver refers to this fixture, so the
  // fetcher must not outlive the test.
  artwork::Fetcher HTTP(std::string host) {
    return artwork::NewFetcher(
        {.Timeout = 6s,
         .AllowHost = [host](std::string_view h) { return h == host; },
         .TLS = base::http::TlsConfig{.caPem = ca_->CertPem()},
         .Resolve = [this](const base::Context&, std::string_view h) { return Resolve(h); }});
  }

  // The server is declared after the namespace it runs in, and so is destroyed before it.
  std::unique_ptr<testing::NetNamespace> ns_;
  std::shared_ptr<const testing::TestCa> ca_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(ArtworkHostTest, TheModuleFindsTheCoversTheHTTPPathFinds) {
  // Permissions, endpoints and services are the lists from roles.cpp and not copies, so an
  // endpoint that lacks something the module needs fails here. The broker gets the same resolver
  // and root certificate as the direct path.
  auto m = Start(pool_, {.file = "artwork.wasm",
                         .principal = {"sonavel-bundled", "sonavel.artwork"},
                         .permissions = ArtworkPermissions(),
                         .endpoints = ArtworkEndpoints(),
                         .services = ArtworkServices(),
                         .role = "artwork",
                         .broker = {.Resolver = [this](const base::Context&, std::string_view,
                                                       std::string_view h) { return Resolve(h); },
                                    .RootsPEM = ca_->CertPem()}});
  ASSERT_TRUE(m);
  // The remote refers to the invoker inside m, so m has to live as long as it is used.
  std::unique_ptr<artwork::Remote> remote = ArtworkRemote(*m->inv);
  auto ctx = base::Context::Background();

  // The same finder class with two transports: one fetches and parses by itself, the other asks
  // the module. Equal results mean that the module's parsing and choice agree with the native
  // code.
  artwork::ITunes viaHTTP({.Fetcher = HTTP("itunes.apple.com")});
  artwork::ITunes viaModule({.Remote = remote.get()});
  auto a = viaHTTP.Search(ctx, "Daft Punk", "One More Time");
  auto b = viaModule.Search(ctx, "Daft Punk", "One More Time");
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(*b, *a);
  // The server offers a 100x100 picture; the finder rewrites the size in the address to 600x600.
  // Checking the literal text catches a mistake that both paths might share.
  EXPECT_EQ(b->ArtworkURL, "https://is1-ssl.mzstatic.com/image/thumb/Music/aa/600x600bb.jpg");
  auto la = viaHTTP.Lookup(ctx, 123);
  auto lb = viaModule.Lookup(ctx, 123);
  ASSERT_THAT(la, IsOk());
  ASSERT_THAT(lb, IsOk());
  EXPECT_EQ(*lb, *la);

  artwork::MusicBrainz mbHTTP({.Fetcher = HTTP("musicbrainz.org")});
  artwork::MusicBrainz mbModule({.Remote = remote.get()});
  auto ma = mbHTTP.Search(ctx, "Daft Punk", "One More Time");
  auto mb = mbModule.Search(ctx, "Daft Punk", "One More Time");
  ASSERT_THAT(ma, IsOk());
  ASSERT_THAT(mb, IsOk());
  EXPECT_EQ(mb->Releases, ma->Releases);
  EXPECT_EQ(mb->Artist, ma->Artist);
  EXPECT_EQ(mb->Title, ma->Title);
  EXPECT_EQ(mb->Credits, ma->Credits);

  artwork::Proxy pHTTP({.Fetcher = HTTP("api.sonavel.invalid")});
  artwork::Proxy pModule({.Remote = remote.get()});
  // Match reports failure in a field of its answer instead of through a Result, so Err is checked
  // before the fields are compared.
  auto pa = pHTTP.Match(ctx, "Daft Punk", "One More Time");
  auto pb = pModule.Match(ctx, "Daft Punk", "One More Time");
  EXPECT_FALSE(pa.Err) << pa.Err.Text();
  EXPECT_FALSE(pb.Err) << pb.Err.Text();
  EXPECT_EQ(pb.Match.TrackID, pa.Match.TrackID);
  EXPECT_EQ(pb.Match.ArtworkURL, pa.Match.ArtworkURL);
  EXPECT_EQ(pb.Match.NormArtist, pa.Match.NormArtist);
  EXPECT_DOUBLE_EQ(pb.Match.Confidence, pa.Match.Confidence);

  // The module's requests carried the finder's own query values.
  bool sawModuleSearch = false;
  // The server saw the requests of both paths, and the query checks apply to each search. The plus
  // signs are the form encoding of spaces.
  for (const auto& r : server_->Requests()) {
    if (r.path == "/search") {
      EXPECT_THAT(r.query, ::testing::HasSubstr("entity=song"));
      EXPECT_THAT(r.query, ::testing::HasSubstr("term=Daft+Punk+One+More+Time"));
      // One search with this User-Agent is enough; the |= keeps the hit when later requests lack
      // it.
      sawModuleSearch |= r.Get("User-Agent").starts_with("Sonavel/1 (");
    }
  }
  EXPECT_TRUE(sawModuleSearch);
}

}  // namespace
}  // namespace sonavel::pluginroles
