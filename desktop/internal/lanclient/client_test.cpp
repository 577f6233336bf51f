// The client against the loopback test server, for what the real LAN server
// never sends: redirects, Retry-After forms, oversized and flooded JSON,
// wrong content types, cut bodies and the like.
#include "lanclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lanclient/audio.h"
#include "lanclient/pager.h"
#include "lanclient/srv.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/test_server.h"

namespace sonavel::lanclient {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TestServer;
using ::testing::HasSubstr;
using TestResponse = ::sonavel::testing::Response;
using TestRequest = ::sonavel::testing::Request;

// The three IDs share one body and differ only in the prefix. That lets the argument test hand a
// well-formed track ID to Album and an album ID to OpenAudio, and see both refused for the prefix
// alone.
const std::string kTrack = "tr_AAAAAAAAAAAAAAAAAAAAAA";
const std::string kAlbum = "al_AAAAAAAAAAAAAAAAAAAAAA";
const std::string kArtist = "ar_AAAAAAAAAAAAAAAAAAAAAA";
// Forty characters pass the token check: 32 are accepted in NewTest, while 31 and 129 are refused.
const std::string kToken = std::string(40, 'k');

base::Context Bg() { return base::Context::Background(); }

TestResponse Json(int status, std::string body) {
  return TestResponse::Data(status, "application/json", std::move(body));
}

// Doubled braces come out of fmt as single ones, so the result is
// {"error":{"code":"...","message":"..."}}. Both arguments go in without JSON escaping, so a quote
// or backslash in either would break the body.
std::string ErrorBody(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", code, message);
}

class ClientTest : public ::testing::Test {
 protected:
  // Fills in the address and the pin only where the caller left them empty, so a test can override
  // one and keep the other. A client without a pin cannot come from here: it has to be built with
  // Client::New, as the trust and token tests do.
  std::shared_ptr<Client> Make(Config c = {}) {
    if (c.Address.empty()) c.Address = srv_.Origin();
    if (c.TLSFingerprint.empty()) c.TLSFingerprint = srv_.LeafSha256();
    auto r = Client::New(std::move(c));
    EXPECT_THAT(r, IsOk());
    return r ? *r : nullptr;
  }
  // GoogleTest builds a new fixture for each test, so request and connection counts start at zero
  // in each one and no queued answer leaks from one test into the next.
  TestServer srv_{{.tls = true}};
};

TEST(ParseAddressTest, KeepsSchemeAndHostOnly) {
  struct Case {
    const char* in;
    // A non-null value is the exact normalized address expected back.
    const char* want;  // null: ErrInvalidAddress
  };
  // The first case shows the whole normalization: outer spaces go, the scheme becomes lower case,
  // the final slash is dropped, and the host keeps its capitals. Brackets around an IPv6 host
  // stay. Anything beyond scheme, host and port is refused, down to a bare "?" with nothing after
  // it, and so are an empty port, ports 0 and 65536, a zone ID and an underscore in the host.
  const Case cases[] = {
      {"  HTTPS://Music.LAN:8443/  ", "https://Music.LAN:8443"},
      {"http://192.168.1.9", "http://192.168.1.9"},
      {"https://[fe80::1]:8443", "https://[fe80::1]:8443"},
      {"https://music.lan/lib", nullptr},
      {"https://user@music.lan", nullptr},
      {"https://music.lan/?", nullptr},
      {"https://music.lan/?a=1", nullptr},
      {"https://music.lan/#x", nullptr},
      {"ftp://music.lan", nullptr},
      {"https://music.lan:0", nullptr},
      {"https://music.lan:65536", nullptr},
      {"https://music.lan:", nullptr},
      {"https://[fe80::1%25eth0]:8443", nullptr},
      {"https://mu_sic.lan", nullptr},
      {"https://", nullptr},
      {"music.lan:8443", nullptr},
  };
  for (const Case& c : cases) {
    // The trace names the input in a failure message, which would otherwise point at the same line
    // for all cases.
    SCOPED_TRACE(c.in);
    auto r = ParseAddress(c.in);
    if (c.want) {
      EXPECT_THAT(r, ::sonavel::testing::IsOkAndHolds(std::string(c.want)));
    } else {
      EXPECT_THAT(r, ErrorIs(ErrInvalidAddress));
    }
  }
}

TEST(NewTest, RefusesPlainHTTPAndBadPins) {
  // The same address is refused here and accepted on the next line, so the AllowHTTP flag alone
  // decides.
  EXPECT_THAT(Client::New({.Address = "http://music.lan:8080"}), ErrorIs(ErrPlainHTTP));
  EXPECT_THAT(Client::New({.Address = "http://music.lan:8080", .AllowHTTP = true}), IsOk());
  // The length is right here but the letters are upper case; the next pin has the right case but
  // is one character short. A pin has to be 64 lower-case hex digits.
  EXPECT_THAT(Client::New({.Address = "https://music.lan", .TLSFingerprint = std::string(64, 'A')}),
              ErrorIs(ErrInvalidFingerprint));
  EXPECT_THAT(Client::New({.Address = "https://music.lan", .TLSFingerprint = std::string(63, 'a')}),
              ErrorIs(ErrInvalidFingerprint));
  EXPECT_THAT(Client::New({.Address = "https://music.lan/x"}), ErrorIs(ErrInvalidAddress));
  EXPECT_TRUE(ValidFingerprint(std::string(64, 'f')));
  // Tests the lower length bound with a character that is not a letter or digit. The checks after
  // it are one below that bound, one length that is too long, and a token of good length spoiled
  // by "=".
  EXPECT_TRUE(ValidToken(std::string(32, '-')));
  EXPECT_FALSE(ValidToken(std::string(31, 'a')));
  EXPECT_FALSE(ValidToken(std::string(129, 'a')));
  EXPECT_FALSE(ValidToken(std::string(40, 'a') + "="));
}

TEST(RetryAfterTest, ClampsToAnHour) {
  // This instant is Tue, 14 Nov 2023 22:13:20 GMT. The date cases are measured from it: 22:13:27
  // is 7 s ahead, 22:13:00 is 20 s behind and gives zero, and the same time on 15 November is 24
  // hours ahead and is cut to one hour.
  auto now = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    const char* header;
    std::chrono::nanoseconds want;
  };
  // A value that cannot be read, a negative one and an empty header give zero, not an error. The
  // clamp also has to hold for huge numbers: 99999999999 seconds is about 1e20 ns, more than
  // 64-bit nanoseconds can hold, so converting before clamping would overflow.
  const Case cases[] = {
      {"7", 7s},
      {" 120 ", 120s},
      {"7200", 1h},
      {"99999999999", 1h},
      {"-5", 0s},
      {"soon", 0s},
      {"", 0s},
      {"Tue, 14 Nov 2023 22:13:27 GMT", 7s},    // IMF-fixdate, 7 s ahead
      {"Tuesday, 14-Nov-23 22:13:27 GMT", 7s},  // RFC 850
      {"Tue Nov 14 22:13:27 2023", 7s},         // asctime
      {"Tue, 14 Nov 2023 22:13:00 GMT", 0s},    // in the past
      {"Wed, 15 Nov 2023 22:13:20 GMT", 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(retryAfter(c.header, now), c.want);
  }
}

// The limit applies to each array by itself, and it is checked on the raw text before any
// decoding.
TEST(CheckArrayItemsTest, CountsElementsOfEveryArray) {
  EXPECT_THAT(checkArrayItems(R"({"items":[1,2,3]})", 3), IsOk());
  EXPECT_THAT(checkArrayItems(R"({"items":[1,2,3,4]})", 3), ErrorIs(ErrInvalidResponse));
  // The outer array has three elements and the inner ones two, two and three. Added up that is
  // ten, so this passes only because counts are kept per array. The next check puts a fourth
  // element into the deepest array, and that alone is enough to refuse the text.
  EXPECT_THAT(checkArrayItems(R"({"a":[[1,2],[3,4],{"b":[1,2,3]}]})", 3), IsOk());
  EXPECT_THAT(checkArrayItems(R"({"a":[[1,2],[3,4],{"b":[1,2,3,4]}]})", 3),
              ErrorHasText("lanclient: response not valid: too many items"));
  // Commas, brackets and an escaped quote inside strings must not count as structure. This array
  // has exactly three strings; a scanner that ignored quoting would see extra separators.
  EXPECT_THAT(checkArrayItems(R"(["a,b","c]d","e\"],f"])", 3), IsOk());
  // Four members pass a limit of three because members of an object are not array elements.
  EXPECT_THAT(checkArrayItems(R"({"a":{"x":1,"y":2,"z":3,"w":4}})", 3), IsOk());
  EXPECT_THAT(checkArrayItems("[[[", 3), IsOk());  // broken: the decoder says so
}

TEST_F(ClientTest, AnswersOutside2xxAreAPIErrors) {
  struct Case {
    int status;
    std::string body;
    const base::ErrorId* want;
    // A second identity that the same error must match, or null when there is none.
    const base::ErrorId* also;
  };
  // One answer can carry two identities: the first case is a bad_request whose message, trimmed
  // and compared without case, also makes it ErrHostNotAllowed. The second case has the same
  // status and code but another message, and stays a plain ErrBadRequest.
  const Case cases[] = {
      {400, ErrorBody("bad_request", "  HOST NOT ALLOWED "), &ErrHostNotAllowed, &ErrBadRequest},
      {400, ErrorBody("bad_request", "request body too large"), &ErrBadRequest, nullptr},
      {401, ErrorBody("unauthorized", "token"), &ErrUnauthorized, nullptr},
      {404, ErrorBody("not_found", "unknown ID or path"), &ErrNotFound, nullptr},
      {429, ErrorBody("rate_limited", "slow"), &ErrRateLimited, nullptr},
      {503, ErrorBody("index_not_ready", "wait"), &ErrIndexNotReady, nullptr},
      {416, ErrorBody("range_not_satisfiable", ""), &ErrRangeNotSatisfiable, nullptr},
      {500, "<html>oops</html>", nullptr, nullptr},
  };
  auto c = Make();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    srv_.Enqueue("GET", "/lan/v1/info", Json(k.status, k.body));
    auto r = c->Info(Bg());
    ASSERT_FALSE(r);
    // Base::As looks inside the error for an APIError, whose fields keep what the server said
    // beside the identities checked below.
    const APIError* api = base::As<APIError>(r.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, k.status);
    if (k.want) {
      EXPECT_THAT(r, ErrorIs(*k.want));
    }
    if (k.also) {
      EXPECT_THAT(r, ErrorIs(*k.also));
    }
    // An answer with an error status still proves that the server was reached, so callers can tell
    // a refusal from a dead connection.
    EXPECT_FALSE(base::Is(r.error(), ErrUnreachable));
    // The HTML body is not the JSON error object, so the code stays empty and the text is built
    // from the status.
    if (k.status == 500) {
      EXPECT_EQ(api->Code, "");
      EXPECT_THAT(r, ErrorHasText("lanclient: server answered 500 "));
    }
  }
  // The message alone is not enough. Status and message fit the host case here, but the code is
  // "x" and not "bad_request", so the error does not match.
  EXPECT_FALSE(
      base::Is(base::Error::Of(APIError{.Status = 400, .Code = "x", .Message = "host not allowed"}),
               ErrHostNotAllowed));
}

TEST_F(ClientTest, ErrorBodiesAreReadWithinTheirFirst4KiB) {
  auto c = Make();
  // Longer than the 200 characters that are kept of a server's message, so the text must come back
  // cut, not refused.
  std::string longMsg(300, 'm');
  srv_.Enqueue("GET", "/lan/v1/info", Json(404, ErrorBody("not_found", longMsg)));
  auto r = c->Info(Bg());
  ASSERT_NE(base::As<APIError>(r.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(r.error())->Message, std::string(200, 'm'));
  // The object does not end within 4096 bytes.
  srv_.Enqueue("GET", "/lan/v1/info", Json(404, ErrorBody("not_found", std::string(5000, 'x'))));
  r = c->Info(Bg());
  ASSERT_NE(base::As<APIError>(r.error()), nullptr);
  // The body is cut at 4096 bytes in the middle of the message, which leaves no complete JSON
  // object, so neither code nor message is taken from it. The status 404 alone still gives
  // ErrNotFound.
  EXPECT_EQ(base::As<APIError>(r.error())->Code, "");
  EXPECT_EQ(base::As<APIError>(r.error())->Message, "");
  EXPECT_THAT(r, ErrorIs(ErrNotFound));
}

TEST_F(ClientTest, RateLimitCarriesRetryAfter) {
  auto c = Make();
  // The header asks for two hours and the error carries one: the clamp of retryAfter applies to
  // real answers too.
  srv_.Enqueue("GET", "/lan/v1/info",
               Json(429, ErrorBody("rate_limited", "x")).Header("Retry-After", "7200"));
  auto r = c->Info(Bg());
  ASSERT_NE(base::As<APIError>(r.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(r.error())->RetryAfter, std::chrono::nanoseconds(1h));
}

TEST_F(ClientTest, RedirectsAreRefusedNotFollowed) {
  auto c = Make();
  srv_.Enqueue("GET", "/lan/v1/info", TestResponse::Redirect(302, srv_.Url("/elsewhere")));
  auto r = c->Info(Bg());
  // One error matches both identities, so a caller that knows only ErrUnreachable handles a
  // refused redirect as well.
  EXPECT_THAT(r, ErrorIs(ErrRedirect));
  EXPECT_THAT(r, ErrorIs(ErrUnreachable));
  EXPECT_THAT(r, ErrorHasText("lanclient: server sent a redirect"));
  // A redirect counts as a transport failure even though an HTTP answer did arrive.
  ASSERT_NE(base::As<TransportError>(r.error()), nullptr);
  // A followed redirect would show up as a second request, to /elsewhere, because the target is on
  // the same server.
  EXPECT_EQ(srv_.RequestCount(), 1u);
}

TEST_F(ClientTest, TransportErrorsNeverShowTheirCause) {
  // Another certificate than the pinned one.
  auto other = Make({.TLSFingerprint = std::string(64, 'a')});
  auto r = other->Info(Bg());
  EXPECT_THAT(r, ErrorIs(ErrFingerprintMismatch));
  EXPECT_THAT(r, ErrorIs(ErrUnreachable));
  // Compared in full, not by substring, so a cause appended to the text would fail the test.
  EXPECT_EQ(r.error().Text(), "lanclient: server certificate does not match the fingerprint");
  // The mismatch ends the connection during the TLS handshake, so no request, and no header with
  // it, ever reaches the server.
  EXPECT_EQ(srv_.RequestCount(), 0u);

  // No pin and a certificate the system does not trust.
  auto unpinned = Client::New({.Address = srv_.Origin()});
  ASSERT_THAT(unpinned, IsOk());
  // With neither pin nor roots given, the decision falls to the system's trust store, which does
  // not know the test certificate.
  r = (*unpinned)->Info(Bg());
  EXPECT_EQ(r.error().Text(), "lanclient: server certificate not trusted");
  EXPECT_THAT(r, ErrorIs(ErrUnreachable));

  // The trusted roots given.
  auto rooted = Client::New({.Address = srv_.Origin(), .RootCAs = srv_.CaPem()});
  // The same certificate as above is accepted once its CA is passed in RootCAs, with no pin
  // needed.
  srv_.Enqueue("GET", "/lan/v1/info", Json(200, R"({"apiVersion":1})"));
  EXPECT_THAT((*rooted)->Info(Bg()), IsOk());

  // A closed port; a cancelled context.
  TestServer gone({.tls = true});
  // The address is read while the server still runs; after Stop nothing listens on that port.
  std::string addr = gone.Origin();
  gone.Stop();
  // Make still adds the pin of srv_, which does not matter here because the dial fails before any
  // certificate is seen.
  auto dead = Make({.Address = addr});
  r = dead->Info(Bg());
  EXPECT_EQ(r.error().Text(), "lanclient: server not reachable");
  EXPECT_THAT(r, ErrorIs(ErrUnreachable));
  // The text hides the dial failure, but the cause stays in the chain and can be matched.
  EXPECT_THAT(r, ErrorIs(base::http::ErrDial));
  auto [ctx, cancel] = base::WithCancel(Bg());
  // Cancelled before the call, so the result does not depend on timing.
  cancel();
  r = Make()->Info(ctx);
  EXPECT_EQ(r.error().Text(), "lanclient: request canceled");
  EXPECT_THAT(r, ErrorIs(base::ErrCanceled));
}

TEST_F(ClientTest, JsonIsCappedInBytesAndItems) {
  auto c = Make();
  // Exactly 1 MiB, then one byte more.
  std::string head = R"({"serverName":")", tail = R"("})";
  // The wrapping takes 15 + 2 bytes, so the filler is 1048576 - 17 = 1048559 characters and the
  // whole body lands exactly on the limit.
  std::string exact = head + std::string((1 << 20) - head.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(exact.size(), 1u << 20);
  srv_.Enqueue("GET", "/lan/v1/info", Json(200, exact));
  auto ok = c->Info(Bg());
  ASSERT_THAT(ok, IsOk());
  // The full name comes back, so a body at the limit is read to its end and not cut short.
  EXPECT_EQ(ok->serverName.size(), exact.size() - head.size() - tail.size());
  std::string over = head + std::string((1 << 20) - head.size() - tail.size() + 1, 'n') + tail;
  srv_.Enqueue("GET", "/lan/v1/info", Json(200, over));
  EXPECT_THAT(c->Info(Bg()), ErrorHasText("lanclient: response not valid: JSON too large"));

  // Builds a page of n minimal items, with a comma before each one but the first.
  auto items = [](int n) {
    std::string s = R"({"items":[)";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"id":"x"})");
    return s + "]}";
  };
  // The item cap follows the request: with a limit of 50, a 51st item is refused.
  srv_.Enqueue("GET", "/lan/v1/artists", Json(200, items(51)));
  EXPECT_THAT(c->Artists(Bg(), {.Limit = 50}),
              ErrorHasText("lanclient: response not valid: too many items"));
  // Without a limit the cap is 100: a page of 100 passes, and the page of 101 after it does not.
  srv_.Enqueue("GET", "/lan/v1/artists", Json(200, items(100)));
  EXPECT_THAT(c->Artists(Bg(), {}), IsOk());
  srv_.Enqueue("GET", "/lan/v1/artists", Json(200, items(101)));
  EXPECT_THAT(c->Artists(Bg(), {}), ErrorIs(ErrInvalidResponse));

  // Wrong types and broken JSON.
  srv_.Enqueue("GET", "/lan/v1/info", Json(200, R"({"indexRevision":"7"})"));
  // A number sent as a string is an error and is not converted, however lenient the reading is
  // elsewhere.
  EXPECT_THAT(c->Info(Bg()), ErrorHasText("lanclient: response not valid: JSON"));
  srv_.Enqueue("GET", "/lan/v1/info", Json(200, R"({"apiVersion":1)"));
  // The closing brace is missing here, so a body that simply stops early is refused and not half
  // used.
  EXPECT_THAT(c->Info(Bg()), ErrorIs(ErrInvalidResponse));
  // Lenient reading: case, unknown members, null.
  srv_.Enqueue("GET", "/lan/v1/info",
               Json(200, R"({"APIVERSION":1,"whatever":[1],"serverName":null,"tls":true})"));
  auto lenient = c->Info(Bg());
  ASSERT_THAT(lenient, IsOk());
  // APIVERSION filled apiVersion, so member names are matched without regard to case.
  EXPECT_EQ(lenient->apiVersion, 1);
  EXPECT_TRUE(lenient->tls);
  // A null leaves the field at its default and does not fail the decoding.
  EXPECT_EQ(lenient->serverName, "");
}

TEST_F(ClientTest, CoversNeedAnImageTypeAndFitInAMiB) {
  auto c = Make();
  struct Case {
    std::string type;
    size_t size;
    const char* err;  // null: ok
  };
  // The size limit is inclusive: 1048576 bytes pass and 1048577 do not. The type is compared with
  // its case, so "Image/jpeg" is refused just like text/html, although its size is fine.
  const Case cases[] = {
      {"image/jpeg", 1 << 20, nullptr},
      {"image/png", (1 << 20) + 1, "lanclient: response not valid: cover too large"},
      {"text/html", 10, "lanclient: response not valid: content type"},
      {"Image/jpeg", 10, "lanclient: response not valid: content type"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    srv_.Enqueue("GET", "/lan/v1/albums/" + kAlbum + "/cover",
                 TestResponse::Data(200, k.type, std::string(k.size, 'c')));
    auto r = c->AlbumCover(Bg(), kAlbum);
    if (!k.err) {
      ASSERT_THAT(r, IsOk());
      // Size and type are both handed on as received, so the caller can pick a decoder from the
      // type.
      EXPECT_EQ(r->bytes.size(), k.size);
      EXPECT_EQ(r->contentType, k.type);
    } else {
      EXPECT_THAT(r, ErrorHasText(k.err));
    }
  }
}

TEST_F(ClientTest, ArgumentsAreCheckedBeforeAnyRequest) {
  auto c = Make();
  EXPECT_THAT(c->Search(Bg(), "", {}), ErrorHasText("lanclient: bad request: query"));
  EXPECT_THAT(c->Search(Bg(), std::string(201, 'q'), {}), ErrorIs(ErrBadRequest));
  // Limits differ by call: 101 is already too many for Search, while the list call below is tested
  // with 201.
  EXPECT_THAT(c->Search(Bg(), "q", {.Limit = 101}), ErrorHasText("lanclient: bad request: limit"));
  // The repeated "track" is not what is wrong here, since the accepted search further down sends
  // the same type twice; the list with five entries is too long.
  EXPECT_THAT(c->Search(Bg(), "q", {.Types = {"track", "album", "artist", "channel", "track"}}),
              ErrorHasText("lanclient: bad request: types"));
  // Type names are compared with their case, although "track" itself is accepted.
  EXPECT_THAT(c->Search(Bg(), "q", {.Types = {"Track"}}), ErrorIs(ErrBadRequest));
  EXPECT_THAT(c->Artists(Bg(), {.Prefix = "ABCDEFGHI"}),
              ErrorHasText("lanclient: bad request: prefix"));
  // Browse and ArtistTracks refuse even a one-letter prefix, whereas Artists is tested with one of
  // nine characters, which is too long.
  EXPECT_THAT(c->Browse(Bg(), "", {.Prefix = "a"}), ErrorHasText("lanclient: bad request: prefix"));
  EXPECT_THAT(c->ArtistTracks(Bg(), kArtist, {.Prefix = "a"}), ErrorIs(ErrBadRequest));
  EXPECT_THAT(c->Albums(Bg(), {.Limit = 201}), ErrorHasText("lanclient: bad request: limit"));
  // The cursor is checked on the client as well, so a stray character like "/" never gets into a
  // query.
  EXPECT_THAT(c->Albums(Bg(), {.Cursor = "a/b"}), ErrorHasText("lanclient: bad request: cursor"));
  EXPECT_THAT(c->Track(Bg(), "tr_short"), ErrorIs(ErrInvalidID));
  // A valid ID of the wrong kind. The prefix is part of the check, so a track ID cannot end up in
  // an album path.
  EXPECT_THAT(c->Album(Bg(), kTrack), ErrorIs(ErrInvalidID));
  EXPECT_THAT(c->ChannelNow(Bg(), "ch_UPPER"), ErrorIs(ErrInvalidID));
  EXPECT_THAT(c->OpenAudio(Bg(), kAlbum), ErrorIs(ErrInvalidID));
  EXPECT_THAT(c->Browse(Bg(), "fo_x", {}), ErrorIs(ErrInvalidID));
  // Proves that all the refusals above came from the client: a single check left to the server
  // would have raised this count.
  EXPECT_EQ(srv_.RequestCount(), 0u);

  // Accepted forms reach the server with sorted query keys, empty ones left out.
  srv_.Handle("GET", "/lan/v1/search", [](const TestRequest&) {
    return Json(200, R"({"tracks":[],"albums":[],"artists":[],"channels":[]})");
  });
  ASSERT_THAT(c->Search(Bg(), " ünï ", {.Limit = 5, .Types = {"track", "track"}}), IsOk());
  ASSERT_THAT(c->Search(Bg(), "x", {}), IsOk());
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Keys are in alphabetical order. The query keeps its outer spaces, which become "+", and its
  // letters are escaped as UTF-8 bytes, so ü is %C3%BC and ï is %C3%AF. The comma between types is
  // escaped too, and the repeated type is sent as given.
  EXPECT_EQ(reqs[0].query, "limit=5&q=+%C3%BCn%C3%AF+&types=track%2Ctrack");
  // Neither limit nor types was set, so neither key appears, not even with an empty value.
  EXPECT_EQ(reqs[1].query, "q=x");
  EXPECT_EQ(reqs[0].Get("Accept"), "application/json");
}

TEST_F(ClientTest, TheTokenIsWithheldFromUnpickedDiscoveredServers) {
  srv_.Handle("GET", "/lan/v1/info", [](const TestRequest&) { return Json(200, "{}"); });
  struct Case {
    const char* name;
    Config cfg;
    bool sends;
  };
  // A configured server gets the token. One found through mDNS gets it only with a pin or after
  // being picked; the third case has neither, and its request goes out without the header.
  Case cases[] = {
      {"configured", {.Token = Token(kToken)}, true},
      {"mdns, pinned", {.Token = Token(kToken), .FromMDNS = true}, true},
      {"mdns, no pin, not picked", {.Token = Token(kToken), .FromMDNS = true}, false},
      {"mdns, no pin, picked", {.Token = Token(kToken), .FromMDNS = true, .Picked = true}, true},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Forgets the request of the previous case, so the count of one below refers to this case.
    srv_.ClearRequests();
    k.cfg.Address = srv_.Origin();
    // The setup depends on the case's name, so renaming one of these two cases also changes
    // whether it gets a pin.
    bool pinned =
        std::string_view(k.name) == "configured" || std::string_view(k.name) == "mdns, pinned";
    // The cases without a pin trust the test CA instead. Otherwise their handshake would fail and
    // there would be no request in which to look for the header.
    if (pinned)
      k.cfg.TLSFingerprint = srv_.LeafSha256();
    else
      k.cfg.RootCAs = srv_.CaPem();
    k.cfg.UserAgent = "Sonavel/test";
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto c, Client::New(k.cfg));
    // The call must succeed even where the token is held back: withholding it is silent and not an
    // error.
    ASSERT_THAT(c->Info(Bg()), IsOk());
    auto reqs = srv_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Has("Authorization"), k.sends);
    if (k.sends) {
      EXPECT_EQ(reqs[0].Get("Authorization"), "Bearer " + kToken);
    }
    EXPECT_EQ(reqs[0].Get("User-Agent"), "Sonavel/test");
  }
  // A discovered plain server never gets it, picked or not.
  TestServer plain;
  plain.Handle("GET", "/lan/v1/info", [](const TestRequest&) { return Json(200, "{}"); });
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto c, Client::New({.Address = plain.Origin(),
                                                    .AllowHTTP = true,
                                                    .Token = Token(kToken),
                                                    .FromMDNS = true,
                                                    .Picked = true}));
  ASSERT_THAT(c->Info(Bg()), IsOk());
  // Picked is enough over TLS, as the last case above shows, but not over plain HTTP.
  EXPECT_FALSE(plain.Requests().at(0).Has("Authorization"));
}

TEST_F(ClientTest, ChannelStreamsCarryTheMetaInterval) {
  auto c = Make();
  const std::string id = "ch_radio";
  struct Case {
    const char* metaint;
    int64_t want;
  };
  // An interval that is no number or is too large gives zero, and the stream still opens. 1048576
  // is accepted and 2000000 is not.
  const Case cases[] = {
      {"16000", 16000}, {"0", 0}, {"abc", 0}, {"2000000", 0}, {"1048576", 1048576}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.metaint);
    srv_.Enqueue("GET", "/lan/v1/channels/" + id + "/stream",
                 TestResponse::Data(200, "audio/mpeg", "abc").Header("icy-metaint", k.metaint));
    // The last argument asks for metadata; it shows up at the server as the Icy-MetaData header
    // checked after the loop.
    SONAVEL_ASSERT_OK_AND_ASSIGN(Stream s, c->ChannelStream(Bg(), id, true));
    EXPECT_EQ(s.MetaInt, k.want);
    EXPECT_EQ(s.ContentType, "audio/mpeg");
    // The body comes through unchanged, whatever the interval header said.
    EXPECT_THAT(s.Body.ReadAll(), ::testing::Optional(std::string("abc")));
  }
  EXPECT_EQ(srv_.Requests().back().Get("Icy-MetaData"), "1");
}

// ---- The audio reader ----

class AudioTest : public ClientTest {
 protected:
  void SetUp() override {
    // The alphabet repeats every 26 bytes, so the byte at offset i is 'a' + i % 26. Neighbouring
    // bytes differ, and a read that is off by one shows up at once.
    for (int i = 0; i < 300000; ++i) data_.push_back(static_cast<char>('a' + i % 26));
    // The standing answer for the audio path. It follows the Range header of each request, and the
    // fixed ETag lets the reader see that the file is still the same.
    srv_.Handle("GET", path_, [this](const TestRequest& r) {
      return TestResponse::Ranged(r, data_, "audio/mpeg").Header("ETag", "\"v1\"");
    });
  }
  // Reads until the first error, which must be the end of the file. Any other error fails the
  // test, but what was read so far is still returned for comparison.
  std::string ReadAll(AudioReader& r, size_t chunk = 10000) {
    std::string out;
    std::vector<std::byte> buf(chunk);
    for (;;) {
      auto got = r.Read(buf);
      // The bytes are taken before the error is looked at, so data that arrives together with an
      // error is not lost.
      out.append(reinterpret_cast<const char*>(buf.data()), got.n);
      if (got.err) {
        EXPECT_TRUE(base::io::IsEOF(got.err)) << got.err.Text();
        return out;
      }
    }
  }
  std::string path_ = "/lan/v1/tracks/" + kTrack + "/audio";
  std::string data_;
};

TEST_F(AudioTest, ReadsTheWholeFileAndSeeksWithinTheBuffer) {
  auto c = Make();
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r, c->OpenAudio(Bg(), kTrack));
  // Size, tag and type are known before the first Read, because opening already sends a request.
  EXPECT_EQ(r->Size(), static_cast<int64_t>(data_.size()));
  EXPECT_EQ(r->ETag(), "\"v1\"");
  EXPECT_EQ(r->ContentType(), "audio/mpeg");
  std::vector<std::byte> buf(100);
  ASSERT_EQ(r->Read(buf).n, 100u);
  // 1000 bytes forward inside the buffered bytes: no request.
  ASSERT_THAT(r->Seek(1000, base::io::Whence::kCurrent), IsOk());
  // The position was 100 after the first read and 1100 after the seek, so this read covers 1100 to
  // 1199 and ends at 1200.
  auto got = r->Read(buf);
  ASSERT_EQ(got.n, 100u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 100), data_.substr(1100, 100));
  // Still the request made by OpenAudio: the skipped bytes came out of the buffer.
  EXPECT_EQ(srv_.RequestCount(), 1u);
  // One byte back: a new range from there.
  ASSERT_THAT(r->Seek(-1, 1), IsOk());
  got = r->Read(buf);
  // Fewer than 100 bytes are fine here, since a read on a fresh connection may return what has
  // arrived so far.
  ASSERT_GT(got.n, 0u);
  // One back from 1200 is 1199. The Range header checked below asks for exactly that offset, open
  // at the end.
  EXPECT_EQ(static_cast<char>(buf[0]), data_[1199]);
  ASSERT_EQ(srv_.RequestCount(), 2u);
  EXPECT_EQ(srv_.Requests()[1].Get("Range"), "bytes=1199-");
  // The rest, and the end.
  ASSERT_THAT(r->Seek(0, 0), IsOk());
  EXPECT_EQ(ReadAll(*r), data_);
  // The plain numbers follow the usual order: 0 is the start, 1 the current position and 2 the
  // end. 3 is none of them.
  EXPECT_THAT(r->Seek(3, 3), ErrorHasText("lanclient: bad whence"));
  EXPECT_THAT(r->Seek(-1, 0), ErrorHasText("lanclient: negative position"));
  // Seeking past the end is allowed and returns 300010. It is the next Read that reports the end
  // of the file.
  EXPECT_THAT(r->Seek(10, 2),
              ::sonavel::testing::IsOkAndHolds(static_cast<int64_t>(data_.size() + 10)));
  EXPECT_TRUE(base::io::IsEOF(r->Read(buf).err));
  EXPECT_FALSE(r->Close());
  // A second Close is harmless and returns no error either.
  EXPECT_FALSE(r->Close());
  EXPECT_THAT(r->Read(buf).err, ErrorIs(ErrReaderClosed));
  EXPECT_THAT(r->Seek(0, 0), ErrorIs(ErrReaderClosed));
}

TEST_F(AudioTest, AnEmptyFileOpensWithSizeZero) {
  // An empty file has no byte that a range could name, so the server answers 416 and gives the
  // length as zero. The reader has to take this as success. A queued answer is served before the
  // standing handler from SetUp.
  srv_.Enqueue("GET", path_, TestResponse::Status(416).Header("Content-Range", "bytes */0"));
  auto c = Make();
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r, c->OpenAudio(Bg(), kTrack));
  EXPECT_EQ(r->Size(), 0);
  std::vector<std::byte> buf(10);
  EXPECT_TRUE(base::io::IsEOF(r->Read(buf).err));
  // Any other 416.
  srv_.Enqueue("GET", path_, TestResponse::Status(416).Header("Content-Range", "bytes */10"));
  // The file is said to have 10 bytes, so a refused range from its start is a real error and not
  // an empty file.
  auto bad = c->OpenAudio(Bg(), kTrack);
  EXPECT_THAT(bad, ErrorIs(ErrRangeNotSatisfiable));
  // The scripted 416 brings no JSON error, yet the code is filled in, so callers see the same
  // value as from a full error answer.
  EXPECT_EQ(base::As<APIError>(bad.error())->Code, "range_not_satisfiable");
}

TEST_F(AudioTest, RangesTheServerIgnoresOrChangesAreRefused) {
  auto c = Make();
  // The reader learns size 300000 and tag "v1" here, and later answers are compared with both.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r, c->OpenAudio(Bg(), kTrack));
  std::vector<std::byte> buf(10);
  struct Case {
    const char* name;
    TestResponse answer;
    const base::ErrorId* want;
  };
  // The order of the cases follows the reader's questions. Does the answer start at the offset
  // asked for? If so, are tag and total size those of the opened file? A 416 is compared the same
  // way: a length of 150000 means the file changed, even under the old tag, while 300000 with the
  // old tag is just a refused range.
  Case cases[] = {
      {"200 to a range from 200000", TestResponse::Data(200, "audio/mpeg", data_),
       &ErrRangeIgnored},
      {"another start",
       TestResponse::Data(206, "audio/mpeg", "x").Header("Content-Range", "bytes 0-0/300000"),
       &ErrRangeIgnored},
      {"another ETag",
       TestResponse::Data(206, "audio/mpeg", "x")
           .Header("Content-Range", "bytes 200000-200000/300000")
           .Header("ETag", "\"v2\""),
       &ErrAudioChanged},
      {"another size",
       TestResponse::Data(206, "audio/mpeg", "x")
           .Header("Content-Range", "bytes 200000-200000/300001")
           .Header("ETag", "\"v1\""),
       &ErrAudioChanged},
      // The file shrank below the range: the server names its new length.
      {"a shorter file",
       TestResponse::Status(416).Header("Content-Range", "bytes */150000").Header("ETag", "\"v2\""),
       &ErrAudioChanged},
      {"a shorter file under the same tag",
       TestResponse::Status(416).Header("Content-Range", "bytes */150000").Header("ETag", "\"v1\""),
       &ErrAudioChanged},
      {"a refusal for the same file",
       TestResponse::Status(416).Header("Content-Range", "bytes */300000").Header("ETag", "\"v1\""),
       &ErrRangeNotSatisfiable},
      {"a refusal that names no length or tag", TestResponse::Status(416), &ErrRangeNotSatisfiable},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    srv_.Enqueue("GET", path_, k.answer);
    ASSERT_THAT(r->Seek(200000, 0), IsOk());  // past the buffered bytes
    // The seek succeeded although the answer to it will be bad. The failure appears here, with no
    // bytes delivered.
    auto got = r->Read(buf);
    EXPECT_EQ(got.n, 0u);
    EXPECT_THAT(got.err, ErrorIs(*k.want));
    ASSERT_THAT(r->Seek(0, 0), IsOk());  // from 0 again next time: a new range
    // An error does not spoil the reader: after going back to the start the standing handler
    // answers and reading works, which also sets up the next case.
    ASSERT_EQ(r->Read(buf).n, 10u);
  }
}

TEST_F(AudioTest, ACutConnectionIsReopenedOnce) {
  auto c = Make();
  // The first answer drops after 70,000 body bytes.
  srv_.Enqueue(
      "GET", path_,
      TestResponse::Ranged(
          {.method = "GET", .target = path_, .path = path_, .headers = {{"Range", "bytes=0-"}}},
          data_, "audio/mpeg")
          .Header("ETag", "\"v1\"")
          .DropAfter(70000));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r, c->OpenAudio(Bg(), kTrack));
  // The drop must not show: all 300000 bytes come back in order, with none missing or doubled at
  // the seam.
  EXPECT_EQ(ReadAll(*r, 7000), data_);
  // The opening request and one reopening. The second answer is the handler's and runs to the end.
  EXPECT_EQ(srv_.RequestCount(), 2u);
  EXPECT_EQ(srv_.Requests()[1].Get("Range").substr(0, 6), "bytes=");

  // The connection breaks, and so does the reopened one: the wrapped
  // error, the position after the last byte delivered.
  auto ranged = [&](std::string range, size_t drop) {
    return TestResponse::Ranged({.method = "GET",
                                 .target = path_,
                                 .path = path_,
                                 .headers = {{"Range", std::move(range)}}},
                                data_, "audio/mpeg")
        .Header("ETag", "\"v1\"")
        .DropAfter(drop);
  };
  srv_.Enqueue("GET", path_, ranged("bytes=0-", 70000));
  // Zero bytes: the reopened connection sends its headers and breaks before any data, so the retry
  // gains nothing.
  srv_.Enqueue("GET", path_, ranged("bytes=70000-", 0));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto r2, c->OpenAudio(Bg(), kTrack));
  std::vector<std::byte> buf(1000);
  // Reads exactly the 70000 bytes that the first connection delivers. The minimum keeps the last
  // read from asking beyond them, so the break is met by the read after the loop and not in here.
  for (size_t pos = 0; pos < 70000;) {
    auto part = r2->Read(std::span(buf).first(std::min<size_t>(1000, 70000 - pos)));
    ASSERT_GT(part.n, 0u);
    ASSERT_FALSE(part.err);
    pos += part.n;
  }
  // This read finds the connection broken, reopens at 70000 and breaks again. Only one reopening
  // is made without progress, so the error comes out.
  auto got = r2->Read(buf);
  EXPECT_EQ(got.n, 0u);
  EXPECT_THAT(got.err, ErrorHasText("lanclient: audio read: unexpected EOF"));
  EXPECT_THAT(got.err, ErrorIs(base::io::ErrUnexpectedEOF));
  // Moving by zero from the current position just reports it. The failed read has not advanced it.
  EXPECT_THAT(r2->Seek(0, 1), ::sonavel::testing::IsOkAndHolds(int64_t{70000}));
  // The next read opens again and goes on.
  got = r2->Read(buf);
  ASSERT_GT(got.n, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got.n),
            data_.substr(70000, got.n));
}

// ---- Pagers against scripted pages ----

TEST_F(ClientTest, PagerRestartsOnAStaleCursorAndRefusesLoops) {
  auto c = Make();
  // The test body changes it while the handlers read it, hence the atomic.
  std::atomic<int> revision{1};
  srv_.Handle("GET", "/lan/v1/info", [&](const TestRequest&) {
    return Json(200, fmt::format(R"({{"indexRevision":{}}})", revision.load()));
  });
  // Pages "a" → "b" → "c" → end; a cursor of an older revision is refused.
  srv_.Handle("GET", "/lan/v1/artists", [&](const TestRequest& r) {
    std::string q = r.query;
    // Takes the cursor out of the query; the next line cuts off any parameter that follows it.
    std::string cur = q.find("cursor=") == std::string::npos ? "" : q.substr(q.find("cursor=") + 7);
    cur = cur.substr(0, cur.find('&'));
    std::string rev = std::to_string(revision.load());
    // A cursor is a letter followed by the revision it was made under, such as "b1". At revision 2
    // the "1" no longer fits and the page is refused.
    if (!cur.empty() && cur.substr(1) != rev) return Json(400, ErrorBody("bad_request", "cursor"));
    // A full walk has four pages, with the items "first", "a", "b" and "c"; the last one carries
    // no cursor.
    std::string next = cur.empty() ? "a" : cur[0] == 'a' ? "b" : cur[0] == 'b' ? "c" : "";
    std::string item = cur.empty() ? "first" : cur.substr(0, 1);
    return Json(200, fmt::format(R"({{"items":[{{"id":"{}"}}]{}}})", item,
                                 next.empty() ? "" : R"(,"nextCursor":")" + next + rev + "\""));
  });
  auto pager = NewPager<Artist>(c, ArtistPager(c, {.Limit = 1}));
  std::vector<std::string> got;
  // After these two pages the pager holds cursor "b1".
  for (int i = 0; i < 2; ++i) {
    auto p = pager.Next(Bg());
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_FALSE(p.restarted);
    for (auto& a : p.items) got.push_back(a.id);
  }
  revision = 2;  // rebuilt between pages
  // The server refuses "b1" with a 400. The pager sees that the index revision has moved from 1 to
  // 2, starts over without a cursor and hands out the new first page in the same call.
  auto p = pager.Next(Bg());
  ASSERT_FALSE(p.err) << p.err.Text();
  // Tells the caller to drop the items collected so far, since the list begins again with this
  // page.
  EXPECT_TRUE(p.restarted);
  ASSERT_EQ(p.items.size(), 1u);
  EXPECT_EQ(p.items[0].id, "first");
  // The page count starts again too: two pages were read before the restart.
  EXPECT_EQ(pager.Pages(), 1);
  while (!pager.Done()) {
    p = pager.Next(Bg());
    ASSERT_FALSE(p.err) << p.err.Text();
  }
  // The rest of the walk ran at one revision and needed no further restart.
  EXPECT_EQ(pager.Restarts(), 1);
  // Calling Next after the end is allowed and gives an empty page without an error.
  p = pager.Next(Bg());
  EXPECT_TRUE(p.items.empty());
  EXPECT_FALSE(p.restarted);
  EXPECT_FALSE(p.err);

  // A fourth stale cursor in one walk is the caller's 400.
  auto stale = NewPager<Artist>(c, ArtistPager(c, {.Limit = 1}));
  // Each round reads one good page and then makes the held cursor stale. The first three are
  // answered with a restart; the good pages in between do not reset that count, so the fourth
  // refusal goes to the caller.
  for (int round = 0; round < 4; ++round) {
    auto first = stale.Next(Bg());
    ASSERT_FALSE(first.err) << round;
    ++revision;
    auto next = stale.Next(Bg());
    if (round < 3) {
      ASSERT_FALSE(next.err) << round;
      EXPECT_TRUE(next.restarted);
    } else {
      EXPECT_THAT(next.err, ErrorIs(ErrBadRequest));
      // The server's own answer stays available to the caller with its status and code.
      EXPECT_NE(base::As<APIError>(next.err), nullptr);
    }
  }
}

TEST_F(ClientTest, PagerTableOfScriptedFailures) {
  auto c = Make();
  srv_.Handle("GET", "/lan/v1/info",
              [](const TestRequest&) { return Json(200, R"({"indexRevision":5})"); });
  // A first page refused with 400: returned as it is, with no second Info.
  srv_.Enqueue("GET", "/lan/v1/albums", Json(400, ErrorBody("bad_request", "limit")));
  auto pager = NewPager<Album>(c, AlbumPager(c, {}));
  auto p = pager.Next(Bg());
  EXPECT_THAT(p.err, ErrorIs(ErrBadRequest));
  EXPECT_FALSE(p.restarted);
  size_t infos = 0;
  for (auto& r : srv_.Requests()) infos += r.path == "/lan/v1/info";
  // This is the Info that the pager asks for before its first page. A second one would mean that
  // it had gone looking for a changed revision.
  EXPECT_EQ(infos, 1u);

  // The cursor handed back as it was given.
  srv_.Handle("GET", "/lan/v1/albums", [](const TestRequest& r) {
    return Json(200, r.query.find("cursor") == std::string::npos
                         ? R"({"items":[],"nextCursor":"same"})"
                         : R"({"items":[],"nextCursor":"same"})");
  });
  auto loop = NewPager<Album>(c, AlbumPager(c, {}));
  // The first page hands out "same". The second request sends it and gets it back, which would
  // repeat forever if it were followed.
  ASSERT_FALSE(loop.Next(Bg()).err);
  EXPECT_THAT(loop.Next(Bg()).err, ErrorHasText("lanclient: response not valid: cursor repeats"));

  // Back to a cursor seen earlier.
  std::atomic<int> n{0};
  srv_.Handle("GET", "/lan/v1/albums", [&](const TestRequest&) {
    // The third page returns "c1" in answer to "c2", so comparing with the cursor just sent would
    // miss it. The pager has to remember the earlier ones as well.
    const char* next[] = {"c1", "c2", "c1"};
    return Json(200, fmt::format(R"({{"items":[],"nextCursor":"{}"}})", next[n++ % 3]));
  });
  auto back = NewPager<Album>(c, AlbumPager(c, {}));
  ASSERT_FALSE(back.Next(Bg()).err);
  ASSERT_FALSE(back.Next(Bg()).err);
  EXPECT_THAT(back.Next(Bg()).err, ErrorIs(ErrInvalidResponse));

  // Info failing before the first page.
  srv_.Enqueue("GET", "/lan/v1/info", Json(503, ErrorBody("index_not_ready", "x")));
  auto noinfo = NewPager<Album>(c, AlbumPager(c, {}));
  EXPECT_THAT(noinfo.Next(Bg()).err, ErrorIs(ErrIndexNotReady));
}

TEST_F(ClientTest, PagerGivesUpOnAListThatDoesNotEnd) {
  auto c = Make();
  // Every page hands out a cursor never seen before: the next number.
  srv_.Handle("GET", "/lan/v1/albums", [](const TestRequest& r) {
    size_t at = r.query.find("cursor=");
    // The number parse stops at the first character that is no digit, so a parameter after the
    // cursor does no harm.
    long n = at == std::string::npos ? 0 : std::stol(r.query.substr(at + 7));
    return Json(200, fmt::format(R"({{"items":[],"nextCursor":"{}"}})", n + 1));
  });
  auto pager = NewPager<Album>(c, AlbumPager(c, {}));
  // With the revision given, the pager needs no Info before the first page. That is why the
  // request count below equals the page count exactly.
  pager.SetRevision(1);
  for (int i = 0; i < 20000; ++i) {
    auto p = pager.Next(Bg());
    ASSERT_FALSE(p.err) << "page " << i << ": " << p.err.Text();
  }
  EXPECT_EQ(pager.Pages(), 20000);
  // The last page still had a cursor, so the list is not finished: the limit is what ends the
  // walk.
  EXPECT_FALSE(pager.Done());
  size_t sent = srv_.RequestCount();
  EXPECT_EQ(sent, 20000u);
  // The request for page 20001. No cursor ever repeated, so the loop check cannot catch this list
  // and only the page limit can.
  auto p = pager.Next(Bg());
  EXPECT_THAT(p.err, ErrorIs(ErrInvalidResponse));
  EXPECT_THAT(p.err, ErrorHasText("lanclient: response not valid: list does not end"));
  EXPECT_TRUE(p.items.empty());
  // Refused before any request; and it stays refused.
  EXPECT_EQ(srv_.RequestCount(), sent);
  EXPECT_THAT(pager.Next(Bg()).err, ErrorIs(ErrInvalidResponse));
  EXPECT_EQ(srv_.RequestCount(), sent);
}

// ---- The SRV rules ----

TEST_F(ClientTest, ATokenRequestLandingOnAPublicPeerGoesAgainWithoutIt) {
  srv_.Handle("GET", "/lan/v1/info", [](const TestRequest& r) {
    if (!r.Has("Authorization")) return Json(401, ErrorBody("unauthorized", "token required"));
    return Json(200, "{}");
  });
  // The test server on loopback plays a public peer: the local test says no.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto c, Client::New({.Address = srv_.Origin(),
                           .RootCAs = srv_.CaPem(),
                           .Token = Token(kToken),
                           .FromSRV = true,
                           .PeerLocal = [](const base::netaddr::Addr&) { return false; }}));
  auto r = c->Info(Bg());
  ASSERT_FALSE(r);
  // The 401 is explained to the caller: the server wanted a token, and the client held one but did
  // not send it.
  EXPECT_THAT(r, ErrorIs(ErrTokenWithheld));
  EXPECT_THAT(r, ErrorIs(ErrUnauthorized));
  ASSERT_NE(base::As<APIError>(r.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(r.error())->Status, 401);
  EXPECT_EQ(r.error().Text(), "lanclient: server answered 401 unauthorized (token not sent)");
  auto reqs = srv_.Requests();
  // A single request arrived, and it had no token. The peer was judged before anything secret was
  // written to the connection.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].Has("Authorization"));

  // A local peer gets the token.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto local, Client::New({.Address = srv_.Origin(),
                                                        .RootCAs = srv_.CaPem(),
                                                        .Token = Token(kToken),
                                                        .FromSRV = true}));
  // Without a PeerLocal function the client's own test decides, and that one counts loopback as
  // local.
  EXPECT_THAT(local->Info(Bg()), IsOk());
  EXPECT_EQ(srv_.Requests().back().Get("Authorization"), "Bearer " + kToken);
}

}  // namespace
}  // namespace sonavel::lanclient

namespace sonavel::lanclient {
namespace {

// Offline mode for a server found through SRV: only local addresses.
class OfflineSRVTest : public ClientTest {
 protected:
  // The gate is shared by the whole process, so it has to be set before a client is used and put
  // back in TearDown. Both the name and the public address are on its list, so a refusal in these
  // tests comes from the address not being local.
  void SetUp() override {
    netgate::ProcessGate().SetLibrary(
        {fmt::format("srv.test:{}", srv_.Port()), fmt::format("198.51.100.7:{}", srv_.Port())});
    netgate::ProcessGate().SetOffline(true);
    srv_.Handle("GET", "/lan/v1/info", [](const TestRequest&) { return Json(200, "{}"); });
  }
  // Without this, later tests in the same process would still run offline.
  void TearDown() override {
    netgate::ProcessGate().SetOffline(false);
    netgate::ProcessGate().SetLibrary({});
  }
  std::vector<std::string> lookups_;
  // Returns a resolver that gives the same addresses for any name and notes which names were asked
  // for. It keeps a pointer to the fixture, so a client using it must not outlive the test.
  LookupIPFunc Lookup(std::vector<const char*> addrs) {
    return [this, addrs](const base::Context&,
                         std::string_view host) -> base::Result<std::vector<base::netaddr::Addr>> {
      lookups_.emplace_back(host);
      std::vector<base::netaddr::Addr> out;
      for (const char* a : addrs) out.push_back(base::netaddr::Addr::Parse(a).value());
      return out;
    };
  }
};

TEST_F(OfflineSRVTest, APublicThenPrivateNameDialsOnlyThePrivate) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto c, Client::New({.Address = fmt::format("https://srv.test:{}", srv_.Port()),
                           .TLSFingerprint = srv_.LeafSha256(),
                           .FromSRV = true,
                           .LookupIP = Lookup({"198.51.100.7", "127.0.0.1"})}));
  EXPECT_THAT(c->Info(Bg()), IsOk());
  EXPECT_THAT(lookups_, ::testing::ElementsAre("srv.test"));
  // The public address comes first in the lookup, yet the single connection is the one to the
  // local server: the other address is skipped, not tried and failed.
  EXPECT_EQ(srv_.ConnectionCount(), 1u);
}

TEST_F(OfflineSRVTest, NoLocalAddressAnsweringIsSaidSo) {
  // Two local addresses of the name, neither listening on the port.
  uint16_t closed = testing::FreePort();
  // The list from SetUp names the port of srv_, so the closed port needs an entry of its own.
  netgate::ProcessGate().SetLibrary({fmt::format("srv.test:{}", closed)});
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto c, Client::New({.Address = fmt::format("https://srv.test:{}", closed),
                           .TLSFingerprint = srv_.LeafSha256(),
                           .FromSRV = true,
                           .LookupIP = Lookup({"198.51.100.7", "127.0.0.1", "127.0.0.2"})}));
  auto r = c->Info(Bg());
  ASSERT_FALSE(r);
  // This identity tells "local addresses were tried and none answered" from "no local address to
  // try", which is ErrOffline in the next test. ErrUnreachable and ErrDial match as well.
  EXPECT_THAT(r, ErrorIs(ErrLocalNoAnswer));
  EXPECT_THAT(r, ErrorIs(ErrUnreachable));
  EXPECT_THAT(r, ErrorIs(http::ErrDial));
  EXPECT_EQ(r.error().Text(), ErrUnreachable.Text());  // the cause stays inside
  const TransportError* t = base::As<TransportError>(r.error());
  ASSERT_NE(t, nullptr);
  // The detail that the public text leaves out is still there for a caller who unwraps the
  // TransportError.
  EXPECT_THAT(t->Err.Text(), ::testing::StartsWith("lanclient: local address did not answer: "));

  // Not offline, a failed connection to a name is only that.
  netgate::ProcessGate().SetOffline(false);
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto n, Client::New({.Address = fmt::format("https://localhost:{}", closed),
                           .TLSFingerprint = srv_.LeafSha256(),
                           .FromSRV = true}));
  auto online = n->Info(Bg());
  EXPECT_THAT(online, ErrorIs(http::ErrDial));
  // The special error belongs to offline mode, where the set of addresses was narrowed. Online the
  // dial error stands alone.
  EXPECT_FALSE(base::Is(online.error(), ErrLocalNoAnswer));
}

TEST_F(OfflineSRVTest, APublicAddressIsRefusedBeforeConnecting) {
  // An IP literal: refused without a lookup or a connection.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto c, Client::New({.Address = fmt::format("https://198.51.100.7:{}", srv_.Port()),
                           .TLSFingerprint = srv_.LeafSha256(),
                           .FromSRV = true,
                           .LookupIP = Lookup({})}));
  auto r = c->Info(Bg());
  EXPECT_THAT(r, ErrorIs(netgate::ErrOffline));
  EXPECT_THAT(r, ErrorIs(ErrUnreachable));
  // The resolver notes each name it is asked for, so an empty list proves that no lookup took
  // place.
  EXPECT_TRUE(lookups_.empty());
  // A name with only public addresses.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto n, Client::New({.Address = fmt::format("https://srv.test:{}", srv_.Port()),
                           .TLSFingerprint = srv_.LeafSha256(),
                           .FromSRV = true,
                           .LookupIP = Lookup({"198.51.100.7"})}));
  // Here the lookup does run, but it leaves no local address, so the result is the same as for the
  // literal.
  EXPECT_THAT(n->Info(Bg()), ErrorIs(netgate::ErrOffline));
  EXPECT_EQ(srv_.ConnectionCount(), 0u);
  // Not offline: the name as given, public or not.
  netgate::ProcessGate().SetOffline(false);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto online, Client::New({.Address = srv_.Origin(),
                                                         .TLSFingerprint = srv_.LeafSha256(),
                                                         .FromSRV = true,
                                                         .LookupIP = Lookup({"198.51.100.7"})}));
  EXPECT_THAT(online->Info(Bg()), IsOk());
}

}  // namespace
}  // namespace sonavel::lanclient
