// The guarded fetcher against the loopback HTTPS test server.
#include "artwork/fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "artwork/test_images.h"
#include "base/crypto/hash.h"
#include "base/dns/dns.h"
#include "base/http/message.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/test_server.h"

namespace sonavel::artwork {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TestServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using TestResponse = ::sonavel::testing::Response;
namespace netaddr = base::netaddr;
namespace img = testimages;

base::Context Bg() { return base::Context::Background(); }

bool IsLoopbackOrPrivate(const netaddr::Addr& a) { return a.IsLoopback() || a.IsPrivate(); }

// An HTTPS server for "127.0.0.1", "localhost" and "covers.test", and the
// fetcher options every test starts from: that server's CA, those hosts,
// names resolved to loopback, and loopback allowed.
struct Fixture {
  // The certificate has to name each host that At is used with. Otherwise a fetch fails in the TLS
  // handshake before the rule under test is reached.
  TestServer srv{{.tls = true, .certNames = {"localhost", "127.0.0.1", "covers.test"}}};

  FetchOptions Options() const {
    FetchOptions o;
    // Hosts arrive without their port, so plain equality is enough although the test server's port
    // varies.
    o.AllowHost = [](std::string_view h) {
      return h == "127.0.0.1" || h == "localhost" || h == "covers.test";
    };
    // The server listens on loopback, which the default filter refuses. Tests of the filter
    // replace this or set it to null.
    o.BlockedAddr = [](const netaddr::Addr&) { return false; };
    o.TLS = base::http::TlsConfig{.caPem = srv.CaPem()};
    o.Resolve = [](const base::Context&,
                   std::string_view host) -> base::Result<std::vector<netaddr::Addr>> {
      if (host == "covers.test" || host == "localhost")
        return {{*netaddr::Addr::Parse("127.0.0.1")}};
      return base::Errorf("{}: {}", base::dns::ErrNotFound, host);
    };
    // Answers "no proxy" for any URL. With the hook left empty, proxy settings in the environment
    // of the test run could divert the requests.
    o.Proxies = [](const base::url::URL&) { return std::optional<base::url::URL>(); };
    return o;
  }
  std::string At(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("https://{}:{}{}", host, srv.Port(), path);
  }
};

const std::string kRed = img::Png(3, 2, img::Solid(framework::Color::Rgb(255, 0, 0)));

TEST(FetcherTest, FetchesAnImageWithItsDescription) {
  Fixture f;
  f.srv.Handle("GET", "/cover.png",
               [](const auto&) { return TestResponse::Data(200, "image/png", kRed); });
  Fetcher fetcher = NewFetcher(f.Options());
  // Uses the name rather than the literal, so the fetch also passes through the Resolve hook and
  // is checked against the certificate's covers.test entry.
  std::string address = f.At("/cover.png", "covers.test");
  auto got = fetcher.Fetch(Bg(), address);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->URL, address);
  EXPECT_EQ(got->Type, ImageType::Png);
  EXPECT_EQ(got->Width, 3);
  EXPECT_EQ(got->Height, 2);
  EXPECT_EQ(got->Data.View(), kRed);
  EXPECT_EQ(got->Hash, base::crypto::Sha256Hex(kRed));
  auto req = f.srv.Requests().at(0);
  EXPECT_EQ(req.Get("User-Agent"), "Sonavel/1 ( " SONAVEL_PRODUCT_URL " )");
  // The list names the same four types that Check accepts. A type added to one belongs in the
  // other too.
  EXPECT_EQ(req.Get("Accept"), "image/png,image/jpeg,image/webp,image/x-icon");
}

TEST(FetcherTest, AddressesAreCheckedBeforeAnythingIsSent) {
  Fixture f;
  Fetcher fetcher = NewFetcher(f.Options());
  FetchOptions none = f.Options();
  none.AllowHost = nullptr;
  Fetcher closed = NewFetcher(none);
  struct Case {
    std::string name;
    const Fetcher* fetcher;
    std::string address;
    const base::ErrorId* want;
  } cases[] = {
      {"plain http", &fetcher, fmt::format("http://127.0.0.1:{}/a.png", f.srv.Port()),
       &ErrHTTPSOnly},
      {"not an address", &fetcher, "https://[::1/a.png", &ErrHostNotAllowed},
      {"relative", &fetcher, "/a.png", &ErrHTTPSOnly},
      {"no host", &fetcher, "https:///a.png", &ErrHostNotAllowed},
      {"user information", &fetcher, fmt::format("https://me:pw@127.0.0.1:{}/a.png", f.srv.Port()),
       &ErrHostNotAllowed},
      {"host outside the test", &fetcher, "https://example.org/a.png", &ErrHostNotAllowed},
      {"no allow test at all", &closed, f.At("/a.png"), &ErrHostNotAllowed},
      {"empty handle", nullptr, f.At("/a.png"), &ErrHostNotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetcher empty;
    const Fetcher& use = c.fetcher ? *c.fetcher : empty;
    EXPECT_THAT(use.Fetch(Bg(), c.address), ErrorIs(*c.want));
  }
  EXPECT_THAT(fetcher.Fetch(Bg(), "https://[::1/a.png"),
              ErrorHasText("artwork: bad URL: artwork: host not allowed"));
  // The plain http, user information, closed and empty-handle rows all aim at this server's real
  // port, so a request that slipped past the checks would be counted here.
  EXPECT_EQ(f.srv.ConnectionCount(), 0u);
}

TEST(FetcherTest, BlockedDestinationsAreRefusedAtConnectTime) {
  Fixture f;
  // The image is really served, so a missed address check would show up as a successful fetch and
  // not as some other error.
  f.srv.Handle("GET", "/a.png", [](const auto&) { return TestResponse::Data(200, "", kRed); });
  FetchOptions o = f.Options();
  o.BlockedAddr = IsLoopbackOrPrivate;
  Fetcher fetcher = NewFetcher(o);
  // By address and by a name that resolves to loopback: the name passes the
  // host test and is refused only once its address is known.
  for (std::string_view host : {"127.0.0.1", "covers.test"}) {
    SCOPED_TRACE(host);
    auto r = fetcher.Fetch(Bg(), f.At("/a.png", host));
    EXPECT_THAT(r, ErrorIs(ErrBlockedAddress));
    // The text goes on with the port, which differs from run to run, hence the match on a part
    // that ends in the colon.
    EXPECT_THAT(r, ErrorHasText(HasSubstr("artwork: destination address not allowed: 127.0.0.1:")));
  }
  EXPECT_EQ(f.srv.ConnectionCount(), 0u);
}

TEST(FetcherTest, TheDefaultFilterIsTheProgramsOne) {
  struct Case {
    const char* addr;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"2002:0a00:0001::", true},  // 6to4 of 10.0.0.1
      {"64:ff9b::7f00:1", true},   // NAT64 of 127.0.0.1
      {"100.64.0.1", true},
      {"fe80::1%eth0", true},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},  // Teredo
      {"::", true},
      {"224.0.0.251", true},
      {"2002:0808:0808::", false},
      {"64:ff9b::808:808", false},
      {"8.8.8.8", false},
      {"2606:4700::1111", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isBlockedAddr(*netaddr::Addr::Parse(c.addr)), c.blocked) << c.addr;
  }
  // An address that was never set counts as blocked, so a lost or unparsed address is refused
  // rather than let through.
  EXPECT_TRUE(isBlockedAddr(netaddr::Addr()));

  // And it is the fetcher's default: loopback is refused at connect time.
  Fixture f;
  FetchOptions o = f.Options();
  // Null makes NewFetcher fill in isBlockedAddr. The fixture's own test lets everything pass and
  // would hide the default.
  o.BlockedAddr = nullptr;
  EXPECT_THAT(NewFetcher(o).Fetch(Bg(), f.At("/a.png", "covers.test")), ErrorIs(ErrBlockedAddress));
  EXPECT_EQ(f.srv.ConnectionCount(), 0u);
}

TEST(FetcherTest, ProxiesAreExemptButAddressLiteralsBehindThemAreNot) {
  Fixture f;
  TestServer proxy;  // plain HTTP on loopback, answers CONNECT with 404
  FetchOptions o = f.Options();
  o.BlockedAddr = IsLoopbackOrPrivate;
  o.AllowHost = [](std::string_view) { return true; };
  o.Proxies = [&](const base::url::URL&) {
    return std::optional<base::url::URL>(*base::url::Parse(proxy.Origin()));
  };
  Fetcher fetcher = NewFetcher(o);
  EXPECT_THAT(fetcher.Fetch(Bg(), "https://10.1.2.3/a.png"),
              ErrorHasText(HasSubstr("artwork: destination address not allowed: 10.1.2.3")));
  // The literal is refused before the proxy is contacted. Otherwise the proxy could be asked to
  // connect to a private address on the fetcher's behalf.
  EXPECT_EQ(proxy.ConnectionCount(), 0u);

  // A name goes to the proxy, whose loopback address is not refused.
  EXPECT_THAT(fetcher.Fetch(Bg(), "https://covers.test/a.png"), ::testing::Not(IsOk()));
  // An assertion and not an expectation, since the next line indexes the first request.
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
}

TEST(FetcherTest, RedirectsAreLimitedAndCheckedAgain) {
  Fixture f;
  // The handler runs long after hop has returned, so it holds its own copy of the target.
  auto hop = [&](std::string from, std::string to) {
    f.srv.Handle("GET", from, [to](const auto&) { return TestResponse::Redirect(302, to); });
  };
  f.srv.Handle("GET", "/img", [](const auto&) { return TestResponse::Data(200, "", kRed); });
  hop("/a1", "/a2");
  hop("/a2", "/a3");
  hop("/a3", "/img");  // three redirects
  hop("/b1", "/b2");
  hop("/b2", "/b3");
  hop("/b3", "/b4");
  hop("/b4", "/img");  // four
  hop("/plain", fmt::format("http://127.0.0.1:{}/img", f.srv.Port()));
  hop("/away", "https://example.org/img");
  Fetcher fetcher = NewFetcher(f.Options());

  // /a1, /a2 and /a3 each redirect once, which makes three and just meets the default limit.
  auto ok = fetcher.Fetch(Bg(), f.At("/a1"));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->URL, f.At("/a1"));
  for (const auto& r : f.srv.Requests()) EXPECT_FALSE(r.Has("Referer")) << r.path;
  // Empties the log so that the count below covers the /b chain alone.
  f.srv.ClearRequests();

  EXPECT_THAT(fetcher.Fetch(Bg(), f.At("/b1")), ErrorIs(ErrTooManyRedirects));
  // The four requests are /b1, /b2, /b3 and /b4. /img is never asked for.
  EXPECT_EQ(f.srv.RequestCount(), 4u);  // the fourth redirect is not followed
  // Both targets are reached by one redirect, well under the limit, so these errors come from
  // checking the new address again.
  EXPECT_THAT(fetcher.Fetch(Bg(), f.At("/plain")), ErrorIs(ErrHTTPSOnly));
  EXPECT_THAT(fetcher.Fetch(Bg(), f.At("/away")), ErrorIs(ErrHostNotAllowed));

  FetchOptions one = f.Options();
  // From /a2 the step to /a3 is the one allowed redirect, and the step to /img would be the
  // second.
  one.MaxRedirects = 1;
  EXPECT_THAT(NewFetcher(one).Fetch(Bg(), f.At("/a2")), ErrorIs(ErrTooManyRedirects));
}

TEST(FetcherTest, BodiesAreCappedWhileReading) {
  Fixture f;
  std::string body = kRed;
  f.srv.Handle("GET", "/exact", [&](const auto&) { return TestResponse::Data(200, "", body); });
  f.srv.Handle("GET", "/chunked",
               [&](const auto&) { return TestResponse::Data(200, "", body).Chunked(); });
  // Declares a huge body and then sends nothing: refused on the declaration.
  f.srv.Handle("GET", "/declared", [](const auto&) {
    // The body never arrives, so a fetcher that read first and compared later would hang here
    // until its timeout instead of reporting ErrTooLarge.
    return TestResponse::Status(200).Header("Content-Length", "1000000").Stall();
  });
  FetchOptions o = f.Options();
  // A body of exactly MaxBytes is accepted. One byte less in the cap, set below, refuses the same
  // body.
  o.MaxBytes = int64_t(body.size());
  EXPECT_THAT(NewFetcher(o).Fetch(Bg(), f.At("/exact")), IsOk());
  EXPECT_THAT(NewFetcher(o).Fetch(Bg(), f.At("/declared")), ErrorIs(ErrTooLarge));
  o.MaxBytes -= 1;
  EXPECT_THAT(NewFetcher(o).Fetch(Bg(), f.At("/exact")), ErrorIs(ErrTooLarge));
  // A chunked answer declares no length, so the cap can take effect only by counting the bytes as
  // they are read.
  EXPECT_THAT(NewFetcher(o).Fetch(Bg(), f.At("/chunked")), ErrorIs(ErrTooLarge));
  f.srv.Release();
}

TEST(FetcherTest, OnlyStatus200IsAnImage) {
  Fixture f;
  // The answers are queued in the order in which the loop below asks for them, so both lists must
  // stay the same. 204 and 304 are included because they are not failures in HTTP, yet carry no
  // image.
  for (int code : {204, 304, 404, 500}) {
    f.srv.Enqueue("GET", "/s", TestResponse::Status(code));
  }
  Fetcher fetcher = NewFetcher(f.Options());
  for (int code : {204, 304, 404, 500}) {
    auto r = fetcher.Fetch(Bg(), f.At("/s"));
    EXPECT_THAT(r, ErrorIs(ErrUnexpectedStatus));
    EXPECT_THAT(r, ErrorHasText(EndsWith(": " + std::to_string(code))));
    EXPECT_EQ(StatusOf(r.error()), code);
  }
}

TEST(FetcherTest, ImagesAreJudgedByTheirHeaderOnly) {
  Fixture f;
  // 20000 × 20000 announced, no pixel data at all: refused on the header.
  f.srv.Handle("GET", "/huge.png", [](const auto&) {
    // 20000 × 20000 is 400000000 pixels, far over the default cap of 16777216.
    return TestResponse::Data(200, "image/png", img::PngHeaderOnly(20000, 20000));
  });
  f.srv.Handle("GET", "/text", [](const auto&) { return TestResponse::Text(200, "<html>"); });
  Fetcher fetcher = NewFetcher(f.Options());
  EXPECT_THAT(fetcher.Fetch(Bg(), f.At("/huge.png")), ErrorIs(ErrTooManyPixels));
  EXPECT_THAT(fetcher.Fetch(Bg(), f.At("/text")), ErrorIs(ErrNotAccepted));
}

TEST(FetcherTest, TheWholeRequestEndsAtItsTimeout) {
  Fixture f;
  f.srv.Handle("GET", "/slow", [](const auto&) {
    // Sends the status and the start of a body before stalling, so the limit has to end a read in
    // progress and not just the wait for the headers.
    return TestResponse::Status(200).Chunked().Then(0ms, "\x89PNG").Stall();
  });
  base::FakeClock clock;
  FetchOptions o = f.Options();
  o.Clock = &clock;
  o.Timeout = 3s;
  Fetcher fetcher = NewFetcher(o);
  base::Result<FetchedImage> r;
  // Fetch blocks until the fake clock moves, so it needs a thread of its own while the test drives
  // the clock.
  std::thread t([&] { r = fetcher.Fetch(Bg(), f.At("/slow")); });
  // The timer must exist before the clock is advanced. One set afterwards would count its 3 s from
  // the new time and never fire. Waiting for the request as well makes sure the time-out strikes
  // after it was sent.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  ASSERT_THAT(f.srv.WaitForRequests(1, 60s), IsOk());
  clock.Advance(3s);
  t.join();
  EXPECT_THAT(r, ErrorIs(base::ErrDeadlineExceeded));
  f.srv.Release();
}

TEST(FetcherTest, OfflineModeRefusesThroughTheGate) {
  Fixture f;
  Fetcher fetcher = NewFetcher(f.Options());
  // The gate is shared by the whole process, so offline mode is switched off straight after the
  // fetch, before the results are judged. Left on, it would make later tests fail with ErrOffline.
  netgate::ProcessGate().SetOffline(true);
  auto r = fetcher.Fetch(Bg(), f.At("/a.png"));
  netgate::ProcessGate().SetOffline(false);
  EXPECT_THAT(r, ErrorIs(netgate::ErrOffline));
  EXPECT_EQ(f.srv.ConnectionCount(), 0u);
}

struct Doc {
  std::string name;
  int64_t count = 0;
};
// GetJSONLimit finds this overload through the namespace of Doc, so the two must stay in the same
// namespace.
base::Result<void> DecodeLenient(base::json::Value v, Doc& d) {
  base::json::ObjectReader r(v, LenientRead());
  r.Optional("name", d.name).Optional("count", d.count);
  return r.Finish();
}

TEST(FetcherTest, JSONIsReadLenientlyWithinItsCap) {
  Fixture f;
  // Exercises three lenient rules at once: NAME fills name, extra is skipped, and the second count
  // wins, giving 4.
  std::string doc = R"({"NAME":"x","extra":[1,2],"count":3,"count":4})";
  f.srv.Handle("GET", "/doc",
               [&](const auto&) { return TestResponse::Data(200, "application/json", doc); });
  Fetcher fetcher = NewFetcher(f.Options());
  Doc d;
  ASSERT_THAT(fetcher.GetJSONLimit(Bg(), f.At("/doc"), d, int64_t(doc.size())), IsOk());
  EXPECT_EQ(d.name, "x");
  EXPECT_EQ(d.count, 4);
  EXPECT_EQ(f.srv.Requests().at(0).Get("Accept"), "application/json");
  // The cap is the maxBytes argument and is inclusive: the full size passed above, one byte less
  // fails.
  EXPECT_THAT(fetcher.GetJSONLimit(Bg(), f.At("/doc"), d, int64_t(doc.size()) - 1),
              ErrorIs(ErrTooLarge));
}

TEST(CheckTest, SniffAndSizeTable) {
  const std::string png = img::Png(4, 3, img::Solid(framework::Color::Rgb(1, 2, 3)));
  // The sniffed type and the verdict are separate: twelve bytes of a PNG sniff as Png, yet Check
  // refuses them. Caps are inclusive: 4 × 3 is 12, accepted at 12 and refused at 11. For ICO, 48 ×
  // 32 and 32 × 48 both cover 1536 pixels and the first wins, a side stored as 0 counts as 256, so
  // the area is 65536, and 21 bytes fall one short of a 6-byte header plus one 16-byte entry.
  struct Case {
    std::string name;
    std::string data;
    int64_t cap;
    ImageType sniff;
    const base::ErrorId* err;  // null: accepted
    int w = 0, h = 0;
  } cases[] = {
      {"png", png, 12, ImageType::Png, nullptr, 4, 3},
      {"exactly the cap", png, 12, ImageType::Png, nullptr, 4, 3},
      {"one row more than the cap", png, 11, ImageType::Png, &ErrTooManyPixels},
      {"no cap", img::PngHeaderOnly(20000, 20000), 0, ImageType::Png, nullptr, 20000, 20000},
      {"huge header", img::PngHeaderOnly(20000, 20000), 16777216, ImageType::Png,
       &ErrTooManyPixels},
      {"seven bytes of signature", png.substr(0, 7), 0, ImageType::None, &ErrNotAccepted},
      {"png signature, broken header", png.substr(0, 12), 0, ImageType::Png, &ErrNotAccepted},
      {"jpeg", img::Jpeg(5, 7, img::Solid(framework::Color::Rgb(9, 9, 9))), 0, ImageType::Jpeg,
       nullptr, 5, 7},
      {"webp", img::Webp(6, 2, img::Solid(framework::Color::Rgb(9, 9, 9))), 0, ImageType::Webp,
       nullptr, 6, 2},
      {"gif is not accepted", img::Gif(2, 2, img::Solid(framework::Color::Rgb(9, 9, 9))), 0,
       ImageType::None, &ErrNotAccepted},
      {"ico: largest entry, first of equals", img::Ico({{16, 16}, {48, 32}, {32, 48}}), 0,
       ImageType::Ico, nullptr, 48, 32},
      {"ico: 0 means 256", img::Ico({{0, 0}}), 65536, ImageType::Ico, nullptr, 256, 256},
      {"ico over the cap", img::Ico({{0, 0}}), 65535, ImageType::Ico, &ErrTooManyPixels},
      {"ico with count 0", img::Ico({}), 0, ImageType::None, &ErrNotAccepted},
      {"ico entry cut short", img::Ico({{16, 16}}).substr(0, 21), 0, ImageType::Ico,
       &ErrNotAccepted},
      {"empty", "", 0, ImageType::None, &ErrNotAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b(c.data);
    EXPECT_EQ(Sniff(b.Span()), c.sniff);
    auto r = Check(b, c.cap);
    if (c.err) {
      EXPECT_THAT(r, ErrorIs(*c.err));
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Width, c.w);
    EXPECT_EQ(r->Height, c.h);
    EXPECT_EQ(r->Hash, base::crypto::Sha256Hex(c.data));
    // Check never learns where the bytes came from. Fetch fills in the address.
    EXPECT_EQ(r->URL, "");
  }
}

}  // namespace
}  // namespace sonavel::artwork
