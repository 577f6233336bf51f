/*
 * Opens stations on scripted loopback servers and checks the stream, the error, or the requests
 * the servers saw. Each test scripts its answers first, opens through OpenWith, and then reads the
 * counts and headers recorded by the server, which show what was refused before any connection. An
 * internal::Tuning puts a fake clock, name lookup, address filter, proxy or certificate authority
 * in place of the real one. Failures are mostly judged twice, by their text and by the code and
 * retry flag from Classify. Tests with a stalled answer release the server once the client side is
 * done.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/dns/dns.h"
#include "netgate/netgate.h"
#include "streamio/stream.h"
#include "streamio/stream_test_util.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/test_server.h"

namespace sonavel::streamio {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;
using testutil::Drain;
using testutil::Mp3;
using testutil::OpenWith;
using TestServer = ::sonavel::testing::TestServer;
using Resp = ::sonavel::testing::Response;
namespace http = base::http;

Resp Audio(std::string body, std::string type = "audio/mpeg") {
  return Resp::Data(200, std::move(type), std::move(body));
}

// A metadata block: length byte and text padded with NUL to 16 bytes.
std::string Block(std::string_view text) {
  // The length byte counts units of 16 bytes, rounded up. "StreamTitle='Song 0';" has 21 bytes, so
  // the byte is 2 and the block takes 1 + 32 bytes. The byte can state at most 255 units, or 4,080
  // bytes of text.
  size_t len = (text.size() + 15) / 16;
  std::string b(1, static_cast<char>(len));
  b += text;
  b.resize(1 + len * 16, '\0');
  return b;
}

TEST(Open, DirectStreamWithTitles) {
  TestServer srv;
  const std::string audio = Mp3(60);  // 25020 bytes
  std::string wire;
  // The 25,020 bytes make chunks at 0, 8192, 16384 and 24576. The last one holds 444 bytes and
  // never reaches the interval, so no block follows it and three titles are expected.
  for (size_t at = 0; at < audio.size(); at += 8192) {
    wire += audio.substr(at, 8192);
    if (at + 8192 < audio.size())
      wire += Block("StreamTitle='Song " + std::to_string(at / 8192) + "';");
  }
  srv.Handle("GET", "/live", [&](const testing::Request&) {
    return Audio(wire)
        .Header("icy-metaint", "8192")
        .Header("icy-name", "  My \t Radio\x01 ")
        .Header("Icy-Br", "128")
        .Header("Ice-Audio-Info", "ice-samplerate=44100;ice-channels=2");
  });
  testutil::Events events;
  std::vector<std::string> titles;
  Options o;
  o.Generation = 42;
  o.OnTitle = [&](const std::string& t) { titles.push_back(t); };
  o.OnEvent = events.Hook();
  auto s = OpenWith(srv.Url("/live"), o);
  ASSERT_THAT(s, IsOk());
  Stream& st = **s;
  EXPECT_EQ(st.Format, Format::kMP3);
  EXPECT_EQ(st.Name, "My Radio");
  EXPECT_EQ(st.Bitrate(), 128);
  EXPECT_EQ(st.Generation, 42u);
  EXPECT_EQ(st.URL, srv.Url("/live"));
  EXPECT_TRUE(st.Info().icy);
  EXPECT_EQ(st.Info().sampleRate, 44100);
  auto [got, err] = Drain(st);
  EXPECT_TRUE(base::io::IsEOF(err)) << err.Text();
  // The audio must come back byte for byte, which shows that the length bytes and the title blocks
  // were all taken out at the right places.
  EXPECT_EQ(got, audio);
  EXPECT_THAT(titles, ::testing::ElementsAre("Song 0", "Song 1", "Song 2"));
  auto opened = events.Of("stream_open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].Gen().first, 42u);
  EXPECT_EQ(std::get<std::string>(*opened[0].Attr("codec")), "mp3");
  EXPECT_EQ(std::get<bool>(*opened[0].Attr("icy")), true);
  // One event for each title, though "stream_open" comes once.
  EXPECT_EQ(events.Of("metadata").size(), 3u);
  auto req = srv.Requests().at(0);
  EXPECT_EQ(req.Get("Icy-MetaData"), "1");
  // The fixed identity, whatever the program's version.
  EXPECT_EQ(req.Get("User-Agent"), "Sonavel/0.1 (+" SONAVEL_PRODUCT_URL ")");
  EXPECT_THAT(st.Close(), IsOk());
  // The second close does nothing and still reports success. The read after it must fail with
  // ErrClosed although the body had already ended normally.
  EXPECT_THAT(st.Close(), IsOk());
  EXPECT_THAT(st.Read(std::as_writable_bytes(std::span<char>(wire))).err, ErrorIs(ErrClosed));
}

TEST(Open, AddressForms) {
  TestServer srv;
  srv.Handle("GET", "/a", [&](const testing::Request&) { return Audio(Mp3(8)); });
  // Blanks and the line feed around the address are trimmed, and the fragment stays out of the
  // request target.
  EXPECT_THAT(OpenWith("  " + srv.Url("/a#fragment") + " \n", {}), IsOk());
  EXPECT_EQ(srv.Requests().at(0).target, "/a");
  struct Case {
    std::string url, text;
    ErrorCode code;
  };
  // An unknown scheme is classed as an unsupported format, while a missing host or a malformed
  // name is invalid input.
  const Case cases[] = {
      {"ftp://example.com/x",
       "streamio: unsupported stream format: unsupported URL scheme: \"ftp\"", kUnsupportedFormat},
      {"http://", "streamio: invalid URL: no host", kInvalidInput},
      {"http://exa mple.com/", "streamio: invalid URL: ", kInvalidInput},
      // Parsed, but a name with no ASCII (IDNA) form cannot go out in a
      // request: as final as a bad address.
      {"http://b\xC3\xBC_"
       "cher.example/x",
       "streamio: invalid URL: ", kInvalidInput},
  };
  // No name reaches a real resolver here.
  internal::Tuning t = testutil::Direct();
  t.lookup = [](const base::Context&,
                std::string_view) -> base::Result<std::vector<base::netaddr::Addr>> {
    return base::dns::ErrNotFound;
  };
  for (const Case& c : cases) {
    auto r = OpenWith(c.url, {}, t);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.text)) << c.url;
    EXPECT_EQ(Classify(r.error()).first, c.code) << c.url;
  }
}

TEST(Open, ScriptedFailures) {
  // The text is matched as a substring, so an empty one accepts any message and leaves the case to
  // the code and the retry flag.
  struct Case {
    std::string name;
    std::function<void(TestServer&)> script;
    std::string text;  // a substring of the error's text
    ErrorCode code;
    bool retry;
  };
  // Some scripts capture this by reference, so it has to outlive the table.
  const std::string mp3 = Mp3(10);
  const std::vector<Case> cases = {
      {"404", [](TestServer& s) { s.Enqueue("GET", "/s", Resp::Status(404)); },
       "streamio: HTTP status 404", kStationRemoved, false},
      {"429 with Retry-After",
       [](TestServer& s) { s.Enqueue("GET", "/s", Resp::Status(429).Header("Retry-After", "1")); },
       "streamio: HTTP status 429", kServerError, true},
      {"empty body", [](TestServer& s) { s.Enqueue("GET", "/s", Audio("")); },
       "streamio: unsupported stream format: empty body", kUnsupportedFormat, false},
      {"html page",
       [](TestServer& s) {
         s.Enqueue("GET", "/s", Resp::Data(200, "text/html", "<html>oops</html>"));
       },
       "streamio: unsupported stream format: HTML page", kUnsupportedFormat, false},
      {"aac not accepted",
       [](TestServer& s) {
         s.Enqueue("GET", "/s", Audio(testutil::Adts(300) + testutil::Adts(300), "audio/aac"));
       },
       "streamio: unsupported stream format: aac", kUnsupportedFormat, false},
      {"ICY 401",
       [](TestServer& s) {
         // Two answers are needed: an ICY status line on the first request makes the client ask
         // again in its fallback form, and the error comes from the second answer.
         s.Enqueue("GET", "/s", Resp::Raw("ICY 401 Unauthorized\r\n\r\n"));
         s.Enqueue("GET", "/s", Resp::Raw("ICY 401 Unauthorized\r\n\r\n"));
       },
       "streamio: HTTP status 401", kAuthenticationRequired, false},
      {"ICY then a foreign status line",
       [](TestServer& s) {
         // The foreign status line meets the fallback here and is a protocol violation. The same
         // line on the first request, in the next case, fails in the HTTP client as a connection
         // error.
         s.Enqueue("GET", "/s", Resp::Raw("ICY 200 OK\r\n\r\n"));
         s.Enqueue("GET", "/s", Resp::Raw("FOO 200 OK\r\n\r\n"));
       },
       "streamio: protocol violation: status line \"FOO 200 OK\"", kServerError, true},
      {"a non-HTTP status line",
       [](TestServer& s) { s.Enqueue("GET", "/s", Resp::Raw("FOO 200 OK\r\n\r\n")); },
       "http: malformed HTTP response", kConnectionFailed, true},
      {"bad icy-metaint",
       [&](TestServer& s) { s.Enqueue("GET", "/s", Audio(mp3).Header("icy-metaint", "8k")); },
       "streamio: protocol violation: icy-metaint \"8k\"", kServerError, true},
      {"eleven redirects",
       [](TestServer& s) {
         // The answer of /s is the first redirect and that of /r10 the eleventh, where the open
         // gives up; /r11 is not asked.
         s.Enqueue("GET", "/s", Resp::Redirect(302, "/r1"));
         for (int i = 1; i <= 11; ++i) {
           s.Enqueue("GET", "/r" + std::to_string(i),
                     Resp::Redirect(301, "/r" + std::to_string(i + 1)));
         }
       },
       "streamio: redirect refused: more than 10", kInvalidInput, false},
      {"playlists six deep",
       [](TestServer& s) {
         // /s is at depth 0 and /p5 at depth 5, where a playlist is refused. That makes six
         // playlists fetched, and /p6 is not asked.
         s.Enqueue("GET", "/s", Resp::Data(200, "audio/x-scpls", "[playlist]\nFile1=/p1\n"));
         for (int i = 1; i <= 6; ++i) {
           s.Enqueue("GET", "/p" + std::to_string(i),
                     Resp::Data(200, "audio/x-mpegurl", "/p" + std::to_string(i + 1) + "\n"));
         }
       },
       "streamio: invalid playlist: nested too deep", kPlaylistInvalid, false},
      {"a playlist of itself",
       [](TestServer& s) {
         // The loop is found by comparing addresses, before the list would be requested again.
         s.Handle("GET", "/s", [](const testing::Request&) {
           return Resp::Data(200, "audio/x-scpls", "[playlist]\nFile1=/s\n");
         });
       },
       "streamio: invalid playlist: loop", kPlaylistInvalid, false},
      {"entries fail: the last failure that is not a loop",
       [](TestServer& s) {
         // /gone fails with 410, then /s is recognised as a loop. The loop comes last but must not
         // replace the 410, which says more about the station.
         s.Enqueue("GET", "/s", Resp::Data(200, "audio/x-mpegurl", "/gone\n/s\n"));
         s.Enqueue("GET", "/gone", Resp::Status(410));
       },
       "streamio: HTTP status 410", kStationRemoved, false},
      {"a drop before the first bytes",
       [&](TestServer& s) { s.Enqueue("GET", "/s", Audio(mp3).DropAfter(0)); }, "",
       kConnectionFailed, true},
  };
  for (const Case& c : cases) {
    // A new server for each case, so answers left over from one script cannot reach the next.
    TestServer srv;
    c.script(srv);
    auto r = OpenWith(srv.Url("/s"), {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.text)) << c.name;
    auto [code, retry] = Classify(r.error());
    EXPECT_EQ(code, c.code) << c.name << ": " << r.error().Text();
    EXPECT_EQ(retry, c.retry) << c.name;
  }
}

TEST(Open, TenRedirectsAndTheFormatsAccepted) {
  TestServer srv;
  srv.Enqueue("GET", "/s", Resp::Redirect(302, "/r1"));
  // /s and /r1 to /r9 give exactly ten redirects, the most that is followed, and /r10 holds the
  // audio.
  for (int i = 1; i < 10; ++i) {
    srv.Enqueue("GET", "/r" + std::to_string(i), Resp::Redirect(307, "/r" + std::to_string(i + 1)));
  }
  srv.Enqueue("GET", "/r10", Audio(testutil::Adts(300) + testutil::Adts(300), "audio/aacp"));
  testutil::Events events;
  Options o;
  // AAC has to be listed: with an empty list this station would be refused.
  o.Formats = {Format::kMP3, Format::kAAC};
  o.OnEvent = events.Hook();
  auto s = OpenWith(srv.Url("/s"), o);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ((*s)->Format, Format::kAAC);
  // URL keeps the address that was asked for, while finalURL is the one the redirects led to.
  EXPECT_EQ((*s)->URL, srv.Url("/s"));
  EXPECT_EQ((*s)->Info().finalURL, srv.Url("/r10"));
  auto opened = events.Of("stream_open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(*opened[0].Attr("redirects")), 10);
}

TEST(Open, HttpsToHttpRefused) {
  TestServer plain;
  TestServer tls({.tls = true});
  plain.Handle("GET", "/a", [](const testing::Request&) { return Audio(Mp3(8)); });
  tls.Handle("GET", "/s",
             [&](const testing::Request&) { return Resp::Redirect(302, plain.Url("/a")); });
  tls.Handle("GET", "/ok", [&](const testing::Request&) { return Audio(Mp3(8)); });
  internal::Tuning t = testutil::Direct();
  t.tls.caPem = tls.CaPem();
  // Opening a plain path first proves that the certificate is accepted, so the failure below can
  // only come from the redirect.
  EXPECT_THAT(OpenWith(tls.Url("/ok"), {}, t), IsOk());
  auto r = OpenWith(tls.Url("/s"), {}, t);
  EXPECT_THAT(r, ErrorHasText("streamio: redirect refused: https to http"));
  // The refusal comes before any request to the plain server.
  EXPECT_EQ(plain.RequestCount(), 0u);
}

TEST(Open, CredentialsStayWithTheOrigin) {
  TestServer a, b;
  a.Enqueue("GET", "/start", Resp::Redirect(302, b.Url("/hop")));
  b.Enqueue("GET", "/hop", Resp::Redirect(302, a.Url("/back")));
  a.Enqueue("GET", "/back", Audio(Mp3(8)));
  Options o;
  // Credentials, a custom header and a cookie are all given, because each could leak by itself.
  o.Basic = Credentials{"user", "pw"};
  o.Header.Set("X-Station-Key", "k1");
  o.Header.Set("Cookie", "session=1");
  ASSERT_THAT(OpenWith(a.Url("/start"), o), IsOk());
  auto ar = a.Requests();
  auto br = b.Requests();
  ASSERT_EQ(ar.size(), 2u);
  ASSERT_EQ(br.size(), 1u);
  EXPECT_EQ(ar[0].Get("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(ar[0].Get("X-Station-Key"), "k1");
  EXPECT_FALSE(br[0].Has("Authorization"));
  EXPECT_FALSE(br[0].Has("X-Station-Key"));
  EXPECT_FALSE(br[0].Has("Cookie"));
  // Coming back to the first origin does not bring the credentials back: the redirect to it was
  // chosen by the other server.
  EXPECT_FALSE(ar[1].Has("Authorization")) << "the chain left the origin";
  EXPECT_FALSE(ar[1].Has("Cookie"));

  // A playlist entry on another host gets no credentials either.
  TestServer c, d;
  // Here the origin is left through a playlist entry instead of a redirect, and the same rule must
  // hold.
  c.Enqueue("GET", "/list.m3u", Resp::Data(200, "audio/x-mpegurl", d.Url("/audio") + "\n"));
  d.Enqueue("GET", "/audio", Audio(Mp3(8)));
  ASSERT_THAT(OpenWith(c.Url("/list.m3u"), o), IsOk());
  EXPECT_TRUE(c.Requests().at(0).Has("Authorization"));
  EXPECT_FALSE(d.Requests().at(0).Has("Authorization"));
  EXPECT_FALSE(d.Requests().at(0).Has("X-Station-Key"));
}

TEST(Open, RelativeEntriesResolveAgainstTheFinalAddress) {
  TestServer srv;
  srv.Enqueue("GET", "/station", Resp::Redirect(302, "/lists/main.pls"));
  srv.Enqueue("GET", "/lists/main.pls",
              Resp::Data(200, "audio/x-scpls", "[playlist]\nFile1=audio.mp3\n"));
  srv.Enqueue("GET", "/lists/audio.mp3", Audio(Mp3(8)));
  auto s = OpenWith(srv.Url("/station"), {});
  ASSERT_THAT(s, IsOk());
  // URL names the entry that gave the audio, not the station address, since each entry is a hop of
  // its own.
  EXPECT_EQ((*s)->URL, srv.Url("/lists/audio.mp3"));
}

// Playlists as players and hand-written files leave them: Mac line ends,
// alone or among CR LF lines, UTF-16 with a byte-order mark, and an ASX
// whose declared Windows-1251 charset follows a line feed.
TEST(Open, PlaylistFormsLeadToTheirEntry) {
  auto utf16le = [](std::string_view ascii) {
    std::string out = "\xFF\xFE";
    // The braces make a string of two characters, the letter and a NUL. With parentheses the
    // letter would be taken as a count of NULs.
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  struct Case {
    const char* name;
    std::string type, doc;
  };
  // The titles hold bytes that are not valid UTF-8 on purpose: a title in an old code page must
  // not stop the address from being found.
  const Case cases[] = {
      {"PLS with CR line ends", "audio/x-scpls", "[playlist]\rFile1=/audio.mp3\rTitle1=Caf\xE9\r"},
      {"PLS in UTF-16", "audio/x-scpls", utf16le("[playlist]\r\nFile1=/audio.mp3\r\n")},
      {"M3U mixing CR LF and CR", "audio/x-mpegurl", "#EXTM3U\r\n#EXTINF:-1,Radio\r/audio.mp3\r\n"},
      {"ASX declaring Windows-1251 after a line feed", "video/x-ms-asf",
       "\n<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<asx version=\"3.0\"><entry>"
       "<title>\xD0\xE0\xE4\xE8\xEE</title><ref href=\"/audio.mp3\"/></entry></asx>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.Enqueue("GET", "/station", Resp::Data(200, c.type, c.doc));
    srv.Enqueue("GET", "/audio.mp3", Audio(Mp3(8)));
    auto s = OpenWith(srv.Url("/station"), {});
    EXPECT_THAT(s, IsOk());
    // The expectation above does not end the test, so the stream is looked at only when there is
    // one and the remaining cases still run.
    if (s) {
      EXPECT_EQ((*s)->URL, srv.Url("/audio.mp3"));
    }
  }
}

TEST(Open, AHundredEntriesAtMost) {
  TestServer srv;
  std::string list;
  // 150 entries, more than the hundred that one walk tries.
  for (int i = 0; i < 150; ++i) list += "/missing/" + std::to_string(i) + "\n";
  srv.Enqueue("GET", "/list", Resp::Data(200, "audio/x-mpegurl", list));
  srv.HandlePrefix("GET", "/missing/", [](const testing::Request&) { return Resp::Status(404); });
  auto r = OpenWith(srv.Url("/list"), {});
  // When the limit stops the walk, the last real failure is reported and not a message about the
  // limit.
  EXPECT_THAT(r, ErrorHasText("streamio: HTTP status 404"));
  // One request for the list and a hundred for its entries; the other fifty are not asked.
  EXPECT_EQ(srv.RequestCount(), 101u);
}

TEST(Open, StallAfterHeadersAndInTheStream) {
  base::FakeClock clock;
  internal::Tuning t = testutil::Direct();
  t.clock = &clock;
  const base::MonoTime start = clock.Monotonic();
  TestServer srv;
  // The headers arrive, so the connect timeout is over, and the silence falls while Open waits for
  // the first bytes to identify the format.
  srv.Enqueue("GET", "/silent",
              Resp::Status(200).Header("Content-Type", "audio/mpeg").CloseDelimited().Stall());
  std::string first = Mp3(10);
  srv.Enqueue("GET", "/stops",
              Resp::Status(200)
                  .Header("Content-Type", "audio/mpeg")
                  .CloseDelimited()
                  .Then(std::chrono::milliseconds(0), first)
                  .Stall());
  {
    std::jthread opener([&] {
      auto r = OpenWith(srv.Url("/silent"), {}, t);
      EXPECT_THAT(r, ErrorIs(ErrStalled));
      if (!r) {
        EXPECT_EQ(Classify(r.error()).first, kConnectionTimeout);
      }
    });
    // The clock may move only once the 15-second timer is set. Moved earlier, the timer would
    // start from the later time and never come due. The end of this block joins the opener, which
    // uses t, before t gets another clock.
    ASSERT_TRUE(testutil::AwaitTimerAt(clock, start, std::chrono::seconds(15)));
    clock.Advance(std::chrono::seconds(15));
  }
  base::FakeClock clock2;
  t.clock = &clock2;
  auto s = OpenWith(srv.Url("/stops"), {}, t);
  ASSERT_THAT(s, IsOk());
  // Takes all the bytes that were sent, including those the open had peeked at, so the next read
  // finds nothing left.
  EXPECT_EQ(testutil::ReadN(**s, first.size()), first);
  // The clock moves before the read begins, so the watchdog has to count quiet time between reads
  // as well.
  clock2.Advance(std::chrono::seconds(15));
  std::vector<std::byte> buf(100);
  EXPECT_THAT((*s)->Read(buf).err, ErrorIs(ErrStalled));
  srv.Release();
}

TEST(Open, NoHeadersIsAConnectTimeout) {
  base::FakeClock clock;
  internal::Tuning t = testutil::Direct();
  t.clock = &clock;
  const base::MonoTime start = clock.Monotonic();
  TestServer srv;
  // The server takes the request and sends nothing back, not even a status line.
  srv.Enqueue("GET", "/mute", Resp::Raw("").Stall());
  std::jthread opener([&] {
    auto r = OpenWith(srv.Url("/mute"), {}, t);
    EXPECT_THAT(r, ErrorHasText("streamio: no response within the connect timeout"));
    if (!r) {
      EXPECT_EQ(Classify(r.error()), std::make_pair(kConnectionTimeout, true));
    }
  });
  // Both the timer and the request are awaited before the clock moves. The time then runs out
  // while the client waits for an answer, not while it is still connecting.
  ASSERT_TRUE(testutil::AwaitTimerAt(clock, start, std::chrono::seconds(10)));
  ASSERT_TRUE(srv.WaitForRequests(1, std::chrono::seconds(10)).has_value());
  clock.Advance(std::chrono::seconds(10));
  // Joined before the release, so that the opener sees the timeout and not the end of the released
  // answer.
  opener.join();
  srv.Release();
}

TEST(Open, DropMidStream) {
  TestServer srv;
  // The answer declares 83,400 bytes and is cut after 30,000.
  srv.Enqueue("GET", "/s", Audio(Mp3(200)).DropAfter(30000));
  auto s = OpenWith(srv.Url("/s"), {});
  ASSERT_THAT(s, IsOk());
  auto [got, err] = Drain(**s);
  EXPECT_EQ(got, Mp3(200).substr(0, 30000));
  ASSERT_TRUE(err);
  // A cut body must not look like a normal end, or a player would stop instead of connecting
  // again.
  EXPECT_FALSE(base::io::IsEOF(err)) << err.Text();
  EXPECT_EQ(Classify(err), std::make_pair(kConnectionFailed, true));
}

TEST(Open, CloseEndsABlockedRead) {
  TestServer srv;
  std::string first = Mp3(10);
  // The first bytes let the open succeed; the stall then leaves the reader with nothing to return.
  srv.Enqueue("GET", "/s",
              Audio("").CloseDelimited().Then(std::chrono::milliseconds(0), first).Stall());
  auto s = OpenWith(srv.Url("/s"), {});
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(testutil::ReadN(**s, first.size()), first);
  std::atomic<bool> returned{false};
  // The close may come before this read has started or while it is blocked. Both ways lead to
  // ErrClosed, so the test needs no waiting between them.
  std::jthread reader([&] {
    std::vector<std::byte> buf(1024);
    EXPECT_THAT((*s)->Read(buf).err, ErrorIs(ErrClosed));
    returned = true;
  });
  EXPECT_THAT((*s)->Close(), IsOk());
  reader.join();
  EXPECT_TRUE(returned);
  srv.Release();
}

// Close from another task while bytes keep arriving: every read in flight
// ends with ErrClosed. The reading task frees the layers as it sees the
// close, so the close itself must touch none of them (the sanitizer build
// catches a close that does).
TEST(Open, CloseWhileBytesFlow) {
  TestServer srv;
  // About 8 MiB, then a stall: however late the close comes, the body has
  // not ended, so no read can end with the body's own end.
  const std::string body = Mp3(20000);
  srv.Handle("GET", "/s",
             [&](const testing::Request&) { return Audio(body).CloseDelimited().Stall(); });
  // Repeated because each round lets the close fall at a different moment of a read.
  for (int round = 0; round < 20; ++round) {
    auto s = OpenWith(srv.Url("/s"), {});
    ASSERT_THAT(s, IsOk());
    std::atomic<int> reads{0};
    // A plain variable, written by the reading task and looked at only after the join, which makes
    // the write visible here.
    base::Error last;
    std::jthread reader([&] {
      std::vector<std::byte> buf(4096);
      for (;;) {
        base::io::ReadResult r = (*s)->Read(buf);
        ++reads;
        if (r.err) {
          last = r.err;
          return;
        }
      }
    });
    while (reads.load() < 2) std::this_thread::yield();
    EXPECT_THAT((*s)->Close(), IsOk());
    reader.join();
    EXPECT_THAT(last, ErrorIs(ErrClosed)) << "round " << round;
  }
  srv.Release();
}

TEST(Open, IcyStatusLineFallback) {
  TestServer srv;
  const std::string audio = Mp3(4);
  // The 1,668 bytes of audio hold one interval of 1,000, so one block follows it and the last 668
  // bytes have none. The audio is also shorter than the 2,048 bytes that Open peeks at, so a body
  // that ends within the peek must still open.
  std::string body =
      audio.substr(0, 1000) + Block("StreamTitle='Old School';") + audio.substr(1000);
  std::string answer =
      "ICY 200 OK\r\nicy-name: Shout\r\nicy-metaint: 1000\r\ncontent-type: audio/mpeg\r\n\r\n" +
      body;
  // The same answer twice: the first request meets the ICY status line and the fallback then asks
  // again on its own.
  srv.Enqueue("GET", "/;", Resp::Raw(answer));
  srv.Enqueue("GET", "/;", Resp::Raw(answer));
  std::vector<std::string> titles;
  Options o;
  o.Basic = Credentials{"dj", "secret"};
  o.OnTitle = [&](const std::string& t) { titles.push_back(t); };
  auto s = OpenWith(srv.Url("/;"), o);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ((*s)->Name, "Shout");
  EXPECT_TRUE((*s)->Info().icy);
  auto [got, err] = Drain(**s);
  EXPECT_EQ(got, audio);
  EXPECT_THAT(titles, ::testing::ElementsAre("Old School"));
  auto reqs = srv.Requests();
  // The second request has to repeat what the first carried, the credentials and the wish for
  // titles included, or the station could refuse it or send no titles.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].version, 10) << "the fallback speaks HTTP/1.0";
  EXPECT_EQ(reqs[1].target, "/;");
  EXPECT_EQ(reqs[1].Get("Icy-MetaData"), "1");
  EXPECT_EQ(reqs[1].Get("Authorization"), "Basic ZGo6c2VjcmV0");
  EXPECT_EQ(reqs[1].Get("Host"), "127.0.0.1:" + std::to_string(srv.Port()));
}

// Everything is on loopback here: the filter is made to see one server as
// private by its port, or the origin is marked untrusted.
TEST(Open, DestinationFilter) {
  TestServer pub, priv;
  priv.Handle("GET", "/a", [](const testing::Request&) { return Audio(Mp3(8)); });
  pub.Handle("GET", "/to-private",
             [&](const testing::Request&) { return Resp::Redirect(302, priv.Url("/a")); });
  pub.Handle("GET", "/a", [](const testing::Request&) { return Audio(Mp3(8)); });
  internal::Tuning t = testutil::Direct();
  const uint16_t privPort = priv.Port();
  // Judges by port alone, as both servers share one address.
  t.blocked = [privPort](const base::netaddr::Addr&, uint16_t port) { return port == privPort; };
  // 127.0.0.1 is a literal: with this filter a public one, for the origin.
  auto r = OpenWith(pub.Url("/to-private"), {}, t);
  EXPECT_THAT(r, ErrorHasText(HasSubstr("streamio: destination address not allowed: 127.0.0.1:" +
                                        std::to_string(privPort))));
  if (!r) {
    EXPECT_EQ(Classify(r.error()).first, kAccessDenied);
  }
  // The filter also applies to the target of a redirect, and before the request goes out.
  EXPECT_EQ(priv.RequestCount(), 0u);

  // An untrusted loopback origin is refused before any connection.
  Options untrusted;
  untrusted.UntrustedOrigin = true;
  // Opened without t, so the built-in filter judges the address, and it counts loopback as
  // private.
  auto u = OpenWith(pub.Url("/a"), untrusted);
  EXPECT_THAT(u, ErrorHasText("streamio: destination address not allowed: 127.0.0.1"));
  // The one connection is from the redirect above; the refused open added none.
  EXPECT_EQ(pub.ConnectionCount(), 1u);
  // Trusted, the same private station opens, and so does its private entry.
  EXPECT_THAT(OpenWith(pub.Url("/a"), {}), IsOk());
}

TEST(Open, NamesPinnedAndJudged) {
  // Both servers need the same port, because a single URL with one name and one port has to be
  // able to reach either of them.
  const uint16_t port = testing::FreePort();
  TestServer v4({.port = port});
  TestServer v6({.ipv6 = true, .port = port});
  // Without IPv6 loopback the second server cannot take the port, and the test has nothing to
  // choose between.
  if (v6.Port() != port) GTEST_SKIP() << "no IPv6 loopback here";
  for (TestServer* s : {&v4, &v6}) {
    s->Handle("GET", "/a", [](const testing::Request&) { return Audio(Mp3(8)); });
  }
  const std::string url = "http://radio.test:" + std::to_string(port) + "/a";
  internal::Tuning t = testutil::Direct();
  std::atomic<int> lookups{0};
  t.lookup = [&](const base::Context&,
                 std::string_view host) -> base::Result<std::vector<base::netaddr::Addr>> {
    ++lookups;
    if (host != "radio.test") return base::dns::ErrNotFound;
    // The address to be blocked comes first, so a client that simply took the first one would
    // reach the wrong server.
    return std::vector{*base::netaddr::Addr::Parse("127.0.0.1"),
                       *base::netaddr::Addr::Parse("::1")};
  };
  // Trusted name with a "private" (here: IPv4) and a public address: only the public one is used.
  t.blocked = [](const base::netaddr::Addr& a, uint16_t) { return a.Is4(); };
  ASSERT_THAT(OpenWith(url, {}, t), IsOk());
  EXPECT_EQ(v4.RequestCount(), 0u);
  EXPECT_EQ(v6.RequestCount(), 1u);
  // The addresses that were judged are the ones connected to. A second lookup could give others
  // that the filter has not seen.
  EXPECT_EQ(lookups.load(), 1) << "one lookup, pinned for the connection";

  // A trusted name whose every address is private: a private station, it opens.
  t.blocked = nullptr;
  EXPECT_THAT(OpenWith(url, {}, t), IsOk());
  // Untrusted: refused at connect time.
  Options untrusted;
  untrusted.UntrustedOrigin = true;
  // The same name and addresses as in the open just above; only the trust in the origin differs.
  auto r = OpenWith(url, untrusted, t);
  EXPECT_THAT(r, ErrorHasText(HasSubstr("streamio: destination address not allowed:")));
}

TEST(Open, OfflineModeRefusesFirst) {
  TestServer srv;
  // The gate belongs to the whole process, so it is switched back right after the open and before
  // the checks, or later tests would run offline.
  netgate::ProcessGate().SetOffline(true);
  auto r = OpenWith(srv.Url("/a"), {});
  netgate::ProcessGate().SetOffline(false);
  EXPECT_THAT(r, ErrorIs(netgate::ErrOffline));
  if (!r) {
    EXPECT_EQ(Classify(r.error()).first, kOfflineMode);
  }
  EXPECT_EQ(srv.ConnectionCount(), 0u);
}

// Through a proxy too, offline mode refuses before the address filter
// looks the target's name up.
TEST(Open, OfflineModeRefusesBeforeAnyLookupThroughAProxy) {
  TestServer proxy;
  proxy.HandlePrefix("GET", "http://", [](const testing::Request&) { return Resp::Text(200, ""); });
  internal::Tuning t = testutil::Direct();
  t.proxy = http::FixedProxy(*base::url::Parse(proxy.Origin()));
  std::atomic<int> lookups{0};
  t.lookup = [&](const base::Context&,
                 std::string_view) -> base::Result<std::vector<base::netaddr::Addr>> {
    ++lookups;
    return base::dns::ErrNotFound;
  };
  Options untrusted;
  // Untrusted, so that the filter would have a reason to look the name up if it were reached.
  untrusted.UntrustedOrigin = true;
  netgate::ProcessGate().SetOffline(true);
  auto r = OpenWith("http://unknown.test/s", untrusted, t);
  netgate::ProcessGate().SetOffline(false);
  EXPECT_THAT(r, ErrorIs(netgate::ErrOffline));
  // Even a lookup would send the station's name out, so offline mode has to refuse before it.
  EXPECT_EQ(lookups.load(), 0);
  EXPECT_EQ(proxy.ConnectionCount(), 0u);
}

// Host names go to a proxy as they are, except local ones, which the
// filter must see; a name that resolves here only to blocked addresses is
// refused.
TEST(Open, Proxies) {
  TestServer proxy, local;
  std::string audio = Mp3(8);
  proxy.HandlePrefix("GET", "http://", [&](const testing::Request& r) {
    if (r.path.starts_with("http://icy.example")) return Resp::Raw("ICY 200 OK\r\n\r\n");
    return Audio(audio);
  });
  local.Handle("GET", "/a", [&](const testing::Request&) { return Audio(audio); });
  internal::Tuning t = testutil::Direct();
  t.proxy = http::FixedProxy(*base::url::Parse(proxy.Origin()));
  // Gives a private address for evil.test and loopback for localhost. Every other name fails, as
  // on a machine that leaves names to its proxy.
  t.lookup = [](const base::Context&,
                std::string_view host) -> base::Result<std::vector<base::netaddr::Addr>> {
    if (host == "evil.test") return std::vector{*base::netaddr::Addr::Parse("10.0.0.1")};
    if (host == "localhost") return std::vector{*base::netaddr::Addr::Parse("127.0.0.1")};
    return base::dns::ErrNotFound;
  };
  Options untrusted;
  untrusted.UntrustedOrigin = true;

  EXPECT_THAT(OpenWith("http://radio.example/s", {}, t), IsOk());
  EXPECT_EQ(proxy.Requests().at(0).target, "http://radio.example/s");
  // A name that cannot be resolved here gives the filter nothing to judge, so the proxy gets it
  // even from an untrusted origin.
  EXPECT_THAT(OpenWith("http://unknown.test/s", untrusted, t), IsOk()) << "left to the proxy";
  auto evil = OpenWith("http://evil.test/s", untrusted, t);
  EXPECT_THAT(evil,
              ErrorHasText(HasSubstr("streamio: destination address not allowed: evil.test")));
  // The two are radio.example and unknown.test; the request for evil.test did not reach the proxy.
  EXPECT_EQ(proxy.RequestCount(), 2u);

  // localhost goes direct and meets the filter.
  const std::string viaLocal = "http://localhost:" + std::to_string(local.Port()) + "/a";
  EXPECT_THAT(OpenWith(viaLocal, {}, t), IsOk());
  // Going round the proxy does not go round the filter: the same address opens when trusted and is
  // refused when not.
  EXPECT_THAT(OpenWith(viaLocal, untrusted, t), ErrorIs(ErrDestinationNotAllowed));
  EXPECT_EQ(proxy.RequestCount(), 2u);
  // Only the trusted open reached the local server.
  EXPECT_EQ(local.RequestCount(), 1u);

  // The proxy passes on an ICY status line, and here the open ends with an error where a direct
  // connection would have asked again in the fallback form.
  EXPECT_THAT(OpenWith("http://icy.example/s", {}, t),
              ErrorHasText("streamio: unsupported stream format: ICY status line through a proxy"));
}

}  // namespace
}  // namespace sonavel::streamio
