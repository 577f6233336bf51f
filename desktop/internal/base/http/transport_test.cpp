#include "base/http/transport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/dns/dns.h"
#include "base/format.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/test_server.h"

namespace sonavel::base::http {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TestServer;
using ::testing::HasSubstr;
using TestResponse = ::sonavel::testing::Response;

Context Bg() { return Context::Background(); }

// A resolver that knows a few names and counts its calls.
struct FakeResolver {
  std::map<std::string, std::vector<std::string>> names;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  ResolveFunc Func() const {
    return [names = names, calls = calls](
               const Context&, std::string_view host) -> Result<std::vector<netaddr::Addr>> {
      ++*calls;
      auto it = names.find(std::string(host));
      if (it == names.end()) return Errorf("{}: lookup {}", dns::ErrNotFound, Q(host));
      std::vector<netaddr::Addr> out;
      for (const auto& a : it->second) out.push_back(*netaddr::Addr::Parse(a));
      return out;
    };
  }
};

TransportOptions Direct() {
  TransportOptions o;
  o.proxy = nullptr;  // the tests' environment may name a proxy
  return o;
}

std::string Url(const TestServer& srv, std::string_view host, std::string_view path) {
  return fmt::format("http://{}:{}{}", host, srv.Port(), path);
}

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST(TransportTest, ExchangesAsTheRequestSays) {
  TestServer srv;
  srv.Handle("GET", "/a", [](const auto&) {
    return TestResponse::Text(200, "hello").Header("X-One", "1").Header("X-One", "2");
  });
  srv.Handle("POST", "/p", [](const auto& r) { return TestResponse::Text(201, r.body); });
  auto t = Transport::New(Direct());

  SONAVEL_ASSERT_OK_AND_ASSIGN(Response r,
                               t->RoundTrip(Bg(), {.url = srv.Url("/a?q=1#frag"),
                                                   .headers = {{"User-Agent", "Sonavel/1"}}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_EQ(r.contentLength, 5);
  EXPECT_THAT(r.headers.Values("x-one"), ::testing::ElementsAre("1", "2"));
  EXPECT_THAT(r.body.ReadAll(), ::testing::Optional(std::string("hello")));

  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Response p, t->RoundTrip(Bg(), {.method = "POST", .url = srv.Url("/p"), .body = "payload"}));
  EXPECT_EQ(p.status, 201);
  EXPECT_THAT(p.body.ReadAll(), ::testing::Optional(std::string("payload")));

  SONAVEL_ASSERT_OK_AND_ASSIGN(Response h,
                               t->RoundTrip(Bg(), {.method = "HEAD", .url = srv.Url("/a")}));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.contentLength, 5);
  EXPECT_THAT(h.body.ReadAll(), ::testing::Optional(std::string()));

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/a?q=1");  // the fragment stays home
  EXPECT_EQ(reqs[0].Get("User-Agent"), "Sonavel/1");
  // Nothing of curl's own: no Accept, no Expect, no form content type.
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.Has("Accept"));
    EXPECT_FALSE(r.Has("Expect"));
    EXPECT_FALSE(r.Has("Content-Type"));
  }
  EXPECT_EQ(reqs[1].Get("Content-Length"), "7");
  EXPECT_EQ(reqs[2].method, "HEAD");
  // All exchanges used one pooled connection.
  EXPECT_EQ(srv.ConnectionCount(), 1u);
}

// A process that never makes a request never holds libcurl (with the
// libraries Debian's build of it brings, a quarter of a start's dynamic
// loading); the first request opens it and goes as any later one, its
// options of every kind (numbers, texts, callbacks, sizes) reaching curl.
TEST(TransportTest, LibcurlIsOpenedByTheFirstRequest) {
  // In a process of its own: the other tests of this program open it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::sonavel::testing::Mapped("libcurl")) {
          std::fputs("libcurl mapped before any request\n", stderr);
          std::exit(1);
        }
        TestServer srv;
        srv.Handle("POST", "/p", [](const auto& r) { return TestResponse::Text(201, r.body); });
        auto t = Transport::New(Direct());
        auto r = t->RoundTrip(Bg(), {.method = "POST", .url = srv.Url("/p"), .body = "payload"});
        if (!r.has_value()) {
          std::fprintf(stderr, "request: %s\n", r.error().Text().c_str());
          std::exit(2);
        }
        auto body = r->body.ReadAll();
        if (r->status != 201 || !body.has_value() || *body != "payload") {
          std::fprintf(stderr, "answered %d\n", r->status);
          std::exit(3);
        }
        if (!::sonavel::testing::Mapped("libcurl")) {
          std::fputs("libcurl not mapped after a request\n", stderr);
          std::exit(4);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Opened ahead, libcurl comes without a request (a start that will make one
// soon loads it beside its other work), and the first request then goes
// as any other.
TEST(TransportTest, LibcurlOpenedAheadComesWithoutARequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::sonavel::testing::Mapped("libcurl")) {
          std::fputs("libcurl mapped before it was asked for\n", stderr);
          std::exit(1);
        }
        OpenClientAhead();
        // Its task loads it; a loaded machine may take seconds.
        bool mapped = false;
        for (int i = 0; i < 6000 && !mapped; ++i) {
          mapped = ::sonavel::testing::Mapped("libcurl");
          if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!mapped) {
          std::fputs("libcurl not mapped without a request\n", stderr);
          std::exit(2);
        }
        OpenClientAhead();  // once only: nothing more happens
        TestServer srv;
        srv.Handle("GET", "/g", [](const auto&) { return TestResponse::Text(200, "ok"); });
        auto r = Transport::New(Direct())->RoundTrip(Bg(), {.url = srv.Url("/g")});
        if (!r.has_value() || r->status != 200) {
          std::fputs("the first request failed\n", stderr);
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// GnuTLS, which libcurl brings along, is left unset: the client's TLS is
// OpenSSL's, and the protocols that would use GnuTLS are never allowed.
TEST(TransportTest, TheGnuTLSThatLibcurlBringsIsLeftUnset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestServer srv;
        srv.Handle("GET", "/a", [](const auto&) { return TestResponse::Text(200, "hello"); });
        auto r = Transport::New(Direct())->RoundTrip(Bg(), {.url = srv.Url("/a")});
        if (!r.has_value() || r->status != 200) {
          std::fputs("the request failed\n", stderr);
          std::exit(1);
        }
        void* gnutls = ::dlopen("libgnutls.so.30", RTLD_LAZY | RTLD_NOLOAD);
        if (!gnutls) {
          std::fputs("libcurl came without GnuTLS\n", stderr);
          std::exit(2);
        }
        // Any call of a library never set up answers "in error state".
        using Rnd = int (*)(int, void*, size_t);
        auto rnd = reinterpret_cast<Rnd>(::dlsym(gnutls, "gnutls_rnd"));
        unsigned char nonce[8];
        const int rc = rnd ? rnd(0, nonce, sizeof nonce) : 0;
        constexpr int kInErrorState = -402;  // GNUTLS_E_LIB_IN_ERROR_STATE
        if (rc != kInErrorState) {
          std::fprintf(stderr, "GnuTLS set up: gnutls_rnd answered %d\n", rc);
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TransportTest, ReachesIPv6ByLiteralAndByName) {
  TestServer srv({.ipv6 = true});
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "six"); });
  FakeResolver names;
  names.names["six.test"] = {"::1"};
  TransportOptions o = Direct();
  o.resolve = names.Func();
  auto t = Transport::New(std::move(o));
  for (const std::string& u : {srv.Url("/"), Url(srv, "six.test", "/")}) {
    SCOPED_TRACE(u);
    SONAVEL_ASSERT_OK_AND_ASSIGN(Response r, t->RoundTrip(Bg(), {.url = u}));
    EXPECT_THAT(r.body.ReadAll(), ::testing::Optional(std::string("six")));
  }
}

TEST(TransportTest, RedirectsComeBackAsTheyAre) {
  TestServer srv;
  srv.Handle("GET", "/from", [](const auto&) { return TestResponse::Redirect(302, "/to"); });
  srv.Handle("GET", "/to", [](const auto&) { return TestResponse::Text(200, "moved"); });
  auto t = Transport::New(Direct());
  SONAVEL_ASSERT_OK_AND_ASSIGN(Response r, t->RoundTrip(Bg(), {.url = srv.Url("/from")}));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.Get("Location"), "/to");
  EXPECT_EQ(srv.RequestCount(), 1u);
}

TEST(TransportTest, BodyCaps) {
  struct Case {
    const char* name;
    TestResponse answer;
    int64_t maxBody;    // the request's cap
    int64_t readLimit;  // ReadAll's own
    bool ok;
  };
  std::string ten(10, 'x');
  const Case cases[] = {
      {"exactly the cap", TestResponse::Text(200, ten), 10, 0, true},
      {"one past the cap", TestResponse::Text(200, ten + "y"), 10, 0, false},
      {"declared past the cap", TestResponse::Text(200, ten + "y"), 0, 10, false},
      {"undeclared, past the read limit", TestResponse::Text(200, ten + "y").Chunked(), 0, 10,
       false},
      {"undeclared, within", TestResponse::Text(200, ten).Chunked(), 10, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.Enqueue("GET", "/b", c.answer);
    auto t = Transport::New(Direct());
    SONAVEL_ASSERT_OK_AND_ASSIGN(Response r,
                                 t->RoundTrip(Bg(), {.url = srv.Url("/b"), .maxBody = c.maxBody}));
    auto body = r.body.ReadAll(c.readLimit);
    if (c.ok) {
      EXPECT_THAT(body, ::testing::Optional(ten));
    } else {
      EXPECT_THAT(body, ErrorIs(ErrBodyTooLarge));
    }
  }
}

TEST(TransportTest, ReadsUpToTheCapThenFails) {
  TestServer srv;
  srv.Enqueue("GET", "/b", TestResponse::Text(200, std::string(100000, 'z')).Chunked());
  auto t = Transport::New(Direct());
  SONAVEL_ASSERT_OK_AND_ASSIGN(Response r,
                               t->RoundTrip(Bg(), {.url = srv.Url("/b"), .maxBody = 70000}));
  std::string got;
  char buf[4096];
  Result<size_t> n;
  while ((n = r.body.Read(buf)) && *n > 0) got.append(buf, *n);
  EXPECT_EQ(got.size(), 70000u);
  EXPECT_THAT(n, ErrorIs(ErrBodyTooLarge));
}

TEST(TransportTest, ReadAllTakesNoMoreThanOnePastItsLimit) {
  TestServer srv;
  srv.Enqueue("GET", "/b", TestResponse::Text(200, std::string(200, 'z')).Chunked());
  auto t = Transport::New(Direct());
  SONAVEL_ASSERT_OK_AND_ASSIGN(Response r, t->RoundTrip(Bg(), {.url = srv.Url("/b")}));
  EXPECT_THAT(r.body.ReadAll(10), ErrorIs(ErrBodyTooLarge));
  // The eleventh byte told; the rest is still there.
  std::string rest;
  char buf[64];
  Result<size_t> n;
  while ((n = r.body.Read(buf)) && *n > 0) rest.append(buf, *n);
  EXPECT_EQ(rest.size(), 189u);
}

TEST(TransportTest, HeaderTimeoutRunsOnTheClock) {
  TestServer srv;
  srv.Enqueue("GET", "/late", TestResponse::Raw("").Stall());
  FakeClock clock;
  TransportOptions o = Direct();
  o.headerTimeout = 10s;
  o.clock = &clock;
  auto t = Transport::New(std::move(o));
  Result<Response> got;
  std::thread req([&] { got = t->RoundTrip(Bg(), {.url = srv.Url("/late")}); });
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  ASSERT_THAT(srv.WaitForRequests(1, 60s), IsOk());
  clock.Advance(10s);
  req.join();
  EXPECT_THAT(got, ErrorIs(ErrHeaderTimeout));
  EXPECT_THAT(got, ErrorIs(ErrTimeout));
  srv.Release();
}

TEST(TransportTest, CancellingTheContextEndsABlockedRead) {
  TestServer srv;
  srv.Enqueue("GET", "/s", TestResponse::Data(200, "audio/mpeg", "first").CloseDelimited().Stall());
  auto t = Transport::New(Direct());
  auto [ctx, cancel] = WithCancel(Bg());
  SONAVEL_ASSERT_OK_AND_ASSIGN(Response r, t->RoundTrip(ctx, {.url = srv.Url("/s")}));
  char buf[64];
  SONAVEL_ASSERT_OK_AND_ASSIGN(size_t n, r.body.Read(buf));
  EXPECT_EQ(std::string_view(buf, n), "first");
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);  // most likely while the read waits; either way works
    cancel();
  });
  EXPECT_THAT(r.body.Read(buf), ErrorIs(ErrCanceled));
  EXPECT_THAT(r.body.Read(buf), ErrorIs(ErrCanceled));  // and stays so
  canceller.join();
  srv.Release();
}

TEST(TransportTest, StreamingPausesTheTransfer) {
  constexpr size_t kSize = 8 << 20;
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 131 % 251);
  TestServer srv;
  srv.Enqueue("GET", "/big", TestResponse::Data(200, "application/octet-stream", data));
  auto t = Transport::New(Direct());
  SONAVEL_ASSERT_OK_AND_ASSIGN(Response r, t->RoundTrip(Bg(), {.url = srv.Url("/big")}));

  std::string got;
  auto onePiece = [&](std::string_view piece) {
    got += piece;
    return Flow::kPause;
  };
  SONAVEL_ASSERT_OK_AND_ASSIGN(bool ended, r.body.Stream(onePiece));
  EXPECT_FALSE(ended);
  // While paused nobody drives curl: what waits on our side stays bounded
  // however long the pause, and the rest is held back by the sender.
  std::this_thread::sleep_for(1s);
  EXPECT_LE(r.body.Buffered(), 512u * 1024);
  EXPECT_LT(got.size(), 1u << 20);

  SONAVEL_ASSERT_OK_AND_ASSIGN(ended, r.body.Stream([&](std::string_view piece) {
    got += piece;
    return Flow::kContinue;
  }));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(got == data) << "bytes differ; got " << got.size();
}

TEST(TransportTest, HttpsOnlyRefusesHttpBeforeConnecting) {
  TestServer srv;
  TransportOptions o = Direct();
  o.schemes = Schemes::kHttpsOnly;
  auto t = Transport::New(std::move(o));
  auto r = t->RoundTrip(Bg(), {.url = srv.Url("/")});
  EXPECT_THAT(r, ErrorIs(ErrSchemeNotAllowed));
  EXPECT_EQ(srv.ConnectionCount(), 0u);
}

TEST(TransportTest, TrustsExactlyTheGivenRoots) {
  TestServer srv({.tls = true});
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "secure"); });
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto otherCa, ::sonavel::testing::TestCa::Create("Other CA"));
  struct Case {
    const char* name;
    TlsConfig tls;
    bool ok;
  };
  const Case cases[] = {
      {"CA file", {.caFile = srv.CaFile().string()}, true},
      {"CA text", {.caPem = srv.CaPem()}, true},
      {"another CA", {.caPem = otherCa->CertPem()}, false},
      {"system roots", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions o = Direct();
    o.schemes = Schemes::kHttpsOnly;
    o.tls = c.tls;
    auto t = Transport::New(std::move(o));
    auto r = t->RoundTrip(Bg(), {.url = srv.Url("/")});
    if (c.ok) {
      ASSERT_THAT(r, IsOk());
      EXPECT_THAT(r->body.ReadAll(), ::testing::Optional(std::string("secure")));
    } else {
      EXPECT_THAT(r, ErrorIs(ErrTLS));
    }
  }
}

TEST(TransportTest, APinReplacesTheChainAndNameChecks) {
  // A certificate for another name than the one dialled.
  TestServer srv({.tls = true, .certNames = {"other.test"}});
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "pinned"); });
  ASSERT_EQ(srv.LeafSha256().size(), 64u);
  std::string pin;
  for (size_t i = 0; i < 64; i += 2) {
    pin.push_back(static_cast<char>(std::stoi(srv.LeafSha256().substr(i, 2), nullptr, 16)));
  }
  std::string other = pin;
  other[31] = static_cast<char>(other[31] ^ 1);
  struct Case {
    const char* name;
    std::string pin;
    bool ok;
  };
  const Case cases[] = {{"the leaf's digest", pin, true}, {"another digest", other, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions o = Direct();
    o.tls = {.pinSha256 = c.pin};  // the system roots, which never issued this leaf
    auto t = Transport::New(std::move(o));
    srv.ClearRequests();
    auto r = t->RoundTrip(Bg(), {.url = srv.Url("/")});
    if (c.ok) {
      ASSERT_THAT(r, IsOk());
      EXPECT_THAT(r->body.ReadAll(), ::testing::Optional(std::string("pinned")));
    } else {
      EXPECT_THAT(r, ErrorIs(ErrPinMismatch));
      EXPECT_THAT(r, ErrorIs(ErrTLS));
      EXPECT_EQ(srv.RequestCount(), 0u);
    }
  }
}

TEST(TransportTest, AnyChainReportsTheLeafOfARawConnection) {
  // A certificate no root issued, for another name than the one dialled.
  TestServer srv({.tls = true, .certNames = {"other.test"}});
  ASSERT_EQ(srv.LeafSha256().size(), 64u);
  TransportOptions o = Direct();
  o.tls = {.anyChain = true};
  auto t = Transport::New(std::move(o));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto c, t->Connect(Bg(), srv.Url("/")));
  std::string hex;
  for (unsigned char b : c->LeafSha256()) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, srv.LeafSha256());
  // Without it the chain is checked, and nothing is reported.
  auto strict = Transport::New(Direct());
  EXPECT_THAT(strict->Connect(Bg(), srv.Url("/")), ErrorIs(ErrTLS));
}

TEST(TransportTest, ErrorsNameTheFarEndInThreeShapes) {
  uint16_t closed = ClosedPort();
  FakeResolver names;
  names.names["closed.test"] = {"127.0.0.1"};
  TransportOptions o = Direct();
  o.resolve = names.Func();
  auto t = Transport::New(std::move(o));
  auto [ended, cancel] = WithCancel(Bg());
  cancel();

  struct Case {
    std::string url;
    Context ctx;
    std::string want;
    const ErrorId* is;
  };
  std::string port = std::to_string(closed);
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/x", Bg(),
       "Get \"http://127.0.0.1:" + port + "/x\": dial tcp 127.0.0.1:" + port +
           ": connect: connection refused",
       &ErrDial},
      {"http://closed.test:" + port + "/x", Bg(),
       "Get \"http://closed.test:" + port + "/x\": dial tcp closed.test:" + port +
           ": connect: connection refused",
       &ErrDial},
      {"http://nosuch.test/feed", Bg(),
       "Get \"http://nosuch.test/feed\": dial tcp: lookup nosuch.test: no such host", &ErrLookup},
      {"http://u:secret@closed.test:" + port + "/", ended,
       "Get \"http://u:xxxxx@closed.test:" + port + "/\": context canceled", &ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = t->RoundTrip(c.ctx, {.url = c.url});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(Is(r.error(), *c.is));
  }
}

TEST(TransportTest, RefusesWhatCurlWouldReadDifferently) {
  TestServer srv;
  auto t = Transport::New(Direct());
  // "127.1" is a host name to the program's URL reader and 127.0.0.1 to curl;
  // a check made on one reading must not let the other connect.
  auto r = t->RoundTrip(Bg(), {.url = Url(srv, "127.1", "/")});
  EXPECT_THAT(r, ErrorIs(ErrBadURL));
  EXPECT_EQ(srv.ConnectionCount(), 0u);
}

TEST(TransportTest, RefusesHeadersThatWouldSplitTheRequest) {
  TestServer srv;
  auto t = Transport::New(Direct());
  auto r = t->RoundTrip(Bg(), {.url = srv.Url("/"), .headers = {{"X-A", "1\r\nX-B: 2"}}});
  EXPECT_THAT(r, ErrorIs(ErrBadRequest));
  EXPECT_EQ(srv.ConnectionCount(), 0u);
}

TEST(TransportTest, TheBodyFramesItselfWhateverTheHeadersSay) {
  // A length or coding given in the headers would let the body's tail pass
  // for another request on the same connection.
  const HeaderField framing[] = {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}};
  for (const auto& h : framing) {
    SCOPED_TRACE(h.name);
    TestServer srv;
    srv.Handle("POST", "/p", [](const auto& r) { return TestResponse::Text(201, r.body); });
    auto t = Transport::New(Direct());
    SONAVEL_ASSERT_OK_AND_ASSIGN(
        Response r, t->RoundTrip(Bg(), {.method = "POST",
                                        .url = srv.Url("/p"),
                                        .headers = {h},
                                        .body = "payloadGET /x HTTP/1.1\r\nHost: a\r\n\r\n"}));
    EXPECT_THAT(r.body.ReadAll(),
                ::testing::Optional(std::string("payloadGET /x HTTP/1.1\r\nHost: a\r\n\r\n")));
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Get("Content-Length"), "35");
    EXPECT_FALSE(reqs[0].Has("Transfer-Encoding"));
  }
}

TEST(TransportTest, NonHttpAnswers) {
  struct Case {
    const char* raw;
    const ErrorId* want;
  };
  const Case cases[] = {
      {"ICY 200 OK\r\nicy-metaint: 8192\r\n\r\nabcdefgh", &ErrICYStatusLine},
      {"ICY 401 Unauthorized\r\n\r\n", &ErrICYStatusLine},
      {"FOO 200 OK\r\n\r\n", &ErrProtocol},
      {"IC", &ErrProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    TestServer srv;
    srv.Enqueue("GET", "/", TestResponse::Raw(c.raw));
    auto t = Transport::New(Direct());
    auto r = t->RoundTrip(Bg(), {.url = srv.Url("/")});
    EXPECT_THAT(r, ErrorIs(*c.want));
    if (c.want != &ErrICYStatusLine) {
      EXPECT_FALSE(!r && Is(r.error(), ErrICYStatusLine));
    }
  }
}

// Records what the dial hooks saw; refuses what it is told to.
class RecordingDialer : public Dialer {
 public:
  Result<void> Check(std::string_view network, std::string_view address) override {
    std::scoped_lock lock(mu);
    checks.push_back(std::string(network) + " " + std::string(address));
    if (refuseCheck) return Error::New("test: refused");
    return Ok();
  }
  Result<void> Control(std::string_view, std::string_view address,
                       const netaddr::AddrPort& peer) override {
    std::scoped_lock lock(mu);
    controls.push_back(std::string(address) + " " + peer.String());
    if (refusePeer.contains(peer.addr.String())) return Error::New("test: not there");
    return Ok();
  }
  Result<void> Connected(const std::shared_ptr<Conn>& c) override {
    std::scoped_lock lock(mu);
    conns.push_back(c);
    return Ok();
  }
  std::mutex mu;
  bool refuseCheck = false;
  std::set<std::string> refusePeer;
  std::vector<std::string> checks, controls;
  std::vector<std::shared_ptr<Conn>> conns;
};

TEST(TransportTest, DialHooksSeeNamesThenAddressesThenTheConnection) {
  TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "ok"); });
  FakeResolver names;
  names.names["radio.test"] = {"198.51.100.1", "127.0.0.1"};
  auto d = std::make_shared<RecordingDialer>();
  d->refusePeer = {"198.51.100.1"};
  TransportOptions o = Direct();
  o.resolve = names.Func();
  o.dialer = d;
  auto t = Transport::New(std::move(o));
  std::string port = std::to_string(srv.Port());

  SONAVEL_ASSERT_OK_AND_ASSIGN(Response r,
                               t->RoundTrip(Bg(), {.url = Url(srv, "radio.test", "/")}));
  EXPECT_THAT(r.body.ReadAll(), ::testing::Optional(std::string("ok")));
  EXPECT_THAT(d->checks, ::testing::ElementsAre("tcp radio.test:" + port));
  EXPECT_THAT(d->controls, ::testing::ElementsAre("radio.test:" + port + " 198.51.100.1:" + port,
                                                  "radio.test:" + port + " 127.0.0.1:" + port));
  ASSERT_EQ(d->conns.size(), 1u);
  EXPECT_EQ(d->conns[0]->Address(), "radio.test:" + port);
  EXPECT_EQ(d->conns[0]->Peer()->String(), "127.0.0.1:" + port);
  EXPECT_FALSE(d->conns[0]->ViaProxy());

  // A pooled connection: no second lookup, no second Connected.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Response again,
                               t->RoundTrip(Bg(), {.url = Url(srv, "radio.test", "/")}));
  EXPECT_EQ(*names.calls, 1);
  EXPECT_EQ(d->conns.size(), 1u);
  EXPECT_EQ(d->checks.size(), 2u);  // the check runs for every request

  // Every address refused: the first refusal is the reason.
  d->refusePeer = {"198.51.100.1", "127.0.0.1"};
  t->CloseIdleConnections();
  auto refused = t->RoundTrip(Bg(), {.url = Url(srv, "radio.test", "/")});
  EXPECT_THAT(refused, ErrorIs(ErrDial));
  EXPECT_THAT(refused,
              ErrorHasText(HasSubstr("dial tcp 198.51.100.1:" + port + ": test: not there")));

  // A refused check: nothing resolved, nothing sent.
  d->refuseCheck = true;
  size_t before = srv.ConnectionCount();
  auto none = t->RoundTrip(Bg(), {.url = Url(srv, "other.test", "/")});
  EXPECT_THAT(none, ErrorHasText(HasSubstr("test: refused")));
  EXPECT_EQ(*names.calls, 2);
  EXPECT_EQ(srv.ConnectionCount(), before);
}

// A name in another script is looked up, checked, dialled and named in the
// Host header in its ASCII form, as the DNS and the server know it; a name
// without an ASCII form is refused before anything is resolved.
TEST(TransportTest, ReachesANameInAnotherScriptByItsASCIIForm) {
  TestServer srv;
  std::string host;
  srv.Handle("GET", "/live", [&](const ::sonavel::testing::Request& r) {
    host = r.Get("Host");
    return TestResponse::Text(200, "on air");
  });
  FakeResolver names;
  names.names["xn--80aimyg.xn--p1ai"] = {"127.0.0.1"};
  names.names["xn--bcher-kva.test"] = {"127.0.0.1"};
  auto d = std::make_shared<RecordingDialer>();
  TransportOptions o = Direct();
  o.resolve = names.Func();
  o.dialer = d;
  auto t = Transport::New(std::move(o));
  const std::string port = std::to_string(srv.Port());
  for (auto [typed, ascii] : {std::pair{"радио.рф", "xn--80aimyg.xn--p1ai"},
                              std::pair{"Bücher.test", "xn--bcher-kva.test"}}) {
    SCOPED_TRACE(typed);
    SONAVEL_ASSERT_OK_AND_ASSIGN(Response r, t->RoundTrip(Bg(), {.url = Url(srv, typed, "/live")}));
    EXPECT_THAT(r.body.ReadAll(), ::testing::Optional(std::string("on air")));
    EXPECT_EQ(host, std::string(ascii) + ":" + port);
    ASSERT_FALSE(d->checks.empty());
    EXPECT_EQ(d->checks.back(), "tcp " + std::string(ascii) + ":" + port);
  }
  const int lookups = *names.calls;
  auto r = t->RoundTrip(Bg(), {.url = Url(srv, "bü_cher.test", "/live")});
  EXPECT_THAT(r, ErrorIs(ErrBadURL));
  EXPECT_EQ(*names.calls, lookups);
}

TEST(TransportTest, ClosingAConnectionFailsItsTransfer) {
  // A body without a length ends with the connection: a close made on
  // purpose must not read as the end of the stream.
  for (bool delimited : {true, false}) {
    SCOPED_TRACE(delimited ? "close-delimited" : "content-length");
    TestServer srv;
    TestResponse answer = TestResponse::Data(200, "audio/mpeg", "start");
    if (delimited) {
      answer.CloseDelimited().Stall();
    } else {
      answer.Header("Content-Length", "100").Stall();
    }
    srv.Enqueue("GET", "/live", answer);
    auto d = std::make_shared<RecordingDialer>();
    TransportOptions o = Direct();
    o.dialer = d;
    auto t = Transport::New(std::move(o));
    SONAVEL_ASSERT_OK_AND_ASSIGN(Response r, t->RoundTrip(Bg(), {.url = srv.Url("/live")}));
    char buf[16];
    SONAVEL_ASSERT_OK_AND_ASSIGN(size_t n, r.body.Read(buf));
    EXPECT_EQ(std::string_view(buf, n), "start");
    ASSERT_EQ(d->conns.size(), 1u);
    bool notified = false;
    d->conns[0]->OnClose([&] { notified = true; });
    d->conns[0]->Close();
    EXPECT_TRUE(notified);
    EXPECT_TRUE(d->conns[0]->Closed());
    EXPECT_THAT(r.body.Read(buf), ErrorIs(ErrConnClosed));
    srv.Release();
  }
}

TEST(TransportTest, IdleConnectionsCloseOnRequest) {
  TestServer srv;
  srv.Handle("GET", "/", [](const auto&) { return TestResponse::Text(200, "ok"); });
  auto d = std::make_shared<RecordingDialer>();
  TransportOptions o = Direct();
  o.dialer = d;
  auto t = Transport::New(std::move(o));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Response r, t->RoundTrip(Bg(), {.url = srv.Url("/")}));
  ASSERT_THAT(r.body.ReadAll(), IsOk());
  r.body.Close();
  EXPECT_EQ(t->IdleConnections(), 1u);
  ASSERT_EQ(d->conns.size(), 1u);
  EXPECT_FALSE(d->conns[0]->Closed());
  t->CloseIdleConnections();
  EXPECT_EQ(t->IdleConnections(), 0u);
  EXPECT_TRUE(d->conns[0]->Closed());
  SONAVEL_ASSERT_OK_AND_ASSIGN(Response again, t->RoundTrip(Bg(), {.url = srv.Url("/")}));
  EXPECT_EQ(srv.ConnectionCount(), 2u);
}

TEST(TransportTest, GoesThroughAProxyWithoutResolvingTheTarget) {
  TestServer proxy;
  proxy.Handle("GET", "http://target.test/y",
               [](const auto&) { return TestResponse::Text(200, "via proxy"); });
  FakeResolver names;
  names.names["proxy.test"] = {"127.0.0.1"};
  auto d = std::make_shared<RecordingDialer>();
  TransportOptions o;
  o.proxy = FixedProxy(*url::Parse(Url(proxy, "proxy.test", "")));
  o.resolve = names.Func();
  o.dialer = d;
  auto t = Transport::New(std::move(o));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Response r, t->RoundTrip(Bg(), {.url = "http://target.test/y"}));
  EXPECT_THAT(r.body.ReadAll(), ::testing::Optional(std::string("via proxy")));
  std::string port = std::to_string(proxy.Port());
  EXPECT_THAT(d->checks, ::testing::ElementsAre("tcp proxy.test:" + port));
  EXPECT_EQ(*names.calls, 1);  // the proxy's name only
  ASSERT_EQ(d->conns.size(), 1u);
  EXPECT_TRUE(d->conns[0]->ViaProxy());
  EXPECT_EQ(proxy.Requests().at(0).Get("Host"), "target.test");
}

TEST(TransportTest, TheProxyChosenIsTheProxyUsedWhateverTheEnvironmentSays) {
  // The proxy hook alone decides: the dial checks were made on the proxy's
  // address, so curl must not go direct because NO_PROXY names the target.
  TestServer target, proxy;
  target.Handle("GET", "/y", [](const auto&) { return TestResponse::Text(200, "direct"); });
  std::string targetURL = target.Url("/y");
  proxy.Handle("GET", targetURL, [](const auto&) { return TestResponse::Text(200, "via proxy"); });
  struct Env {
    Env() {
      for (const char* k : {"no_proxy", "NO_PROXY"}) ::setenv(k, "127.0.0.1,localhost", 1);
    }
    ~Env() {
      for (const char* k : {"no_proxy", "NO_PROXY"}) ::unsetenv(k);
    }
  } env;
  auto d = std::make_shared<RecordingDialer>();
  TransportOptions o;
  o.proxy = FixedProxy(*url::Parse(proxy.Origin()));
  o.dialer = d;
  auto t = Transport::New(std::move(o));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Response r, t->RoundTrip(Bg(), {.url = targetURL}));
  EXPECT_THAT(r.body.ReadAll(), ::testing::Optional(std::string("via proxy")));
  EXPECT_EQ(target.ConnectionCount(), 0u);
  ASSERT_EQ(d->conns.size(), 1u);
  EXPECT_EQ(d->conns[0]->Peer()->port, proxy.Port());
}

TEST(TransportTest, RefusesAProxyCurlWouldReadDifferently) {
  // As for the target: the proxy's address was checked and resolved as the
  // program reads it, so curl must not read another host out of it.
  TestServer proxy;
  proxy.HandlePrefix("GET", "http://", [](const auto&) { return TestResponse::Text(200, "x"); });
  FakeResolver names;
  names.names["127.1"] = {"127.0.0.1"};
  auto d = std::make_shared<RecordingDialer>();
  TransportOptions o;
  o.proxy = FixedProxy(*url::Parse(Url(proxy, "127.1", "")));
  o.resolve = names.Func();
  o.dialer = d;
  auto t = Transport::New(std::move(o));
  auto r = t->RoundTrip(Bg(), {.url = "http://target.test/"});
  EXPECT_THAT(r, ErrorIs(ErrBadProxy));
  EXPECT_EQ(proxy.ConnectionCount(), 0u);
  EXPECT_TRUE(d->checks.empty());

  // Proxies that curl reads as written get as far as the dial.
  for (std::string scheme : {"http", "https", "socks4", "socks5"}) {
    SCOPED_TRACE(scheme);
    TransportOptions po = Direct();
    po.proxy = FixedProxy(*url::Parse(fmt::format("{}://u:p@127.0.0.1:{}", scheme, ClosedPort())));
    auto pt = Transport::New(std::move(po));
    EXPECT_THAT(pt->RoundTrip(Bg(), {.url = "http://target.test/"}), ErrorIs(ErrDial));
  }
}

TEST(TransportTest, RawConnectionsTakeTheSameHooks) {
  TestServer srv;
  srv.Enqueue("GET", "/icy", TestResponse::Raw("ICY 200 OK\r\nicy-metaint: 4\r\n\r\nabcd"));
  FakeResolver names;
  names.names["icy.test"] = {"198.51.100.1", "127.0.0.1"};
  auto d = std::make_shared<RecordingDialer>();
  d->refusePeer = {"198.51.100.1"};
  TransportOptions o;
  o.proxy = FixedProxy(*url::Parse("http://proxy.invalid:3128"));  // never used here
  o.resolve = names.Func();
  o.dialer = d;
  auto t = Transport::New(std::move(o));
  std::string port = std::to_string(srv.Port());

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto c, t->Connect(Bg(), Url(srv, "icy.test", "/icy")));
  ASSERT_THAT(c->Write("GET /icy HTTP/1.0\r\nHost: icy.test\r\n\r\n"), IsOk());
  std::string got;
  char buf[256];
  for (;;) {
    SONAVEL_ASSERT_OK_AND_ASSIGN(size_t n, c->Read(buf));
    if (n == 0) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got, "ICY 200 OK\r\nicy-metaint: 4\r\n\r\nabcd");
  EXPECT_THAT(d->checks, ::testing::ElementsAre("tcp icy.test:" + port));
  EXPECT_THAT(d->controls, ::testing::ElementsAre("icy.test:" + port + " 198.51.100.1:" + port,
                                                  "icy.test:" + port + " 127.0.0.1:" + port));
  ASSERT_EQ(d->conns.size(), 1u);
  EXPECT_EQ(srv.Requests().at(0).Get("Host"), "icy.test");

  // Closed on purpose, a raw connection fails rather than ending.
  srv.Enqueue("GET", "/icy", TestResponse::Raw("ICY 200 OK\r\n\r\n").Stall());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto live, t->Connect(Bg(), Url(srv, "icy.test", "/icy")));
  ASSERT_THAT(live->Write("GET /icy HTTP/1.0\r\n\r\n"), IsOk());
  ASSERT_EQ(d->conns.size(), 2u);
  d->conns[1]->Close();
  Result<size_t> n;
  while ((n = live->Read(buf)) && *n > 0) {
  }
  EXPECT_THAT(n, ErrorIs(ErrConnClosed));
  srv.Release();

  d->refuseCheck = true;
  EXPECT_THAT(t->Connect(Bg(), Url(srv, "icy.test", "/icy")),
              ErrorHasText(HasSubstr("test: refused")));
}

}  // namespace
}  // namespace sonavel::base::http
