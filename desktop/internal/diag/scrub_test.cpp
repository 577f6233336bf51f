#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "diag/redact.h"
#include "diag/redact_internal.h"

namespace sonavel::diag {
namespace {

constexpr std::string_view kHome = "/home/u1";

struct Case {
  std::string in;
  int max;
  bool addresses;
  std::string want;
};

TEST(Scrub, Table) {
  const Case cases[] = {
      {"open /home/u1/Music/a.mp3 failed", 0, true, "open ~/Music/a.mp3 failed"},
      {"open /home/u1x/a failed", 0, true, "open ~/a failed"},
      {R"(C:\Users\u2\x.log)", 0, true, R"(~\x.log)"},
      {"dial tcp 10.1.2.3:8000: connect: refused", 0, true, "dial tcp <ip>:8000: connect: refused"},
      {"dial tcp radio.lan:8000: refused", 0, false, "dial tcp <removed>:8000: refused"},
      {"lookup radio.lan on 127.0.0.53:53: no such host", 0, false,
       "lookup <removed> on <ip>:53: no such host"},
      {"abcdef", 3, true, "ab\u2026"},
      {"hello world again", 12, true, "hello \u2026"},
      {"see rtsp://203.0.113.7/a/b/c/d tail", 26, true, "see rtsp://203.0.113.7/a/\u2026"},
      {"abc<email>def", 6, true, "abc\u2026"},
      // headers keep their name, the colon and one scheme word
      {"Authorization: Bearer abc.def\nnext", 0, true, "Authorization: Bearer REDACTED\nnext"},
      {"proxy-authorization:Basic dXNlcjpw", 0, true, "proxy-authorization:Basic REDACTED"},
      {"Set-Cookie: sid=1; Path=/", 0, true, "Set-Cookie: REDACTED"},
      {"X-Api-Token: 1234", 0, true, "X-Api-Token: REDACTED"},
      // pairs and JSON members
      {"login password=hunter2&user=x failed", 0, true, "login password=REDACTED&user=x failed"},
      {"api_key: abc123, next", 0, true, "api_key: REDACTED, next"},
      {R"({"accessToken": "a\"b", "n": 1})", 0, true, R"({"accessToken": "REDACTED", "n": 1})"},
      {"got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig here", 0, true, "got <token> here"},
      {"bearer abc123", 0, true, "bearer REDACTED"},
      {"mail me at jane.doe@mail.example.org now", 0, true, "mail me at <email> now"},
      {"peer fe80::1 and 2001:db8::5 failed", 0, true, "peer <ip> and <ip> failed"},
      // URLs: redacted while addresses are allowed, removed while withheld
      {"GET http://radio.lan:8000/s?id=5 failed", 0, true,
       "GET http://<local-host>:8000/s?id=REDACTED failed"},
      {"fetch https://radio.example/x failed", 0, false, "fetch <removed> failed"},
      {R"(Get "/live/a": EOF)", 0, false, R"(Get "<removed>": EOF)"},
      {"dial tcp [fd00::1]:80: refused", 0, false, "dial tcp [<ip>]:80: refused"},
      {"dial tcp [radio.lan]:80: refused", 0, false, "dial tcp [<removed>]:80: refused"},
      // caps
      {"abc", 3, true, "abc"},
      {"abcdef", 0, true, "abcdef"},
      {"abcdef", -1, true, "abcdef"},
      {"a https://203.0.113.7/x", 9, true, "a \u2026"},
      // repair and folding
      {"bad \xff\xfe bytes", 0, true, "bad \uFFFD bytes"},
      {"\uFF21\uFF22 \uFB01le", 0, true, "AB file"},
      {"cut\u2026mark", 0, true, "cut\u2026mark"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrubText(c.in, kHome, c.max, c.addresses), c.want)
        << c.in << " (cap " << c.max << (c.addresses ? ")" : ", withheld)");
  }
}

// A task may still log, and so scrub, while the process exits: the
// patterns outlive the static destructors. The handler is registered before
// the patterns are first built, so it runs after whatever exit would destroy
// of them.
TEST(Scrub, ThePatternsOutliveTheProcesssExit) {
  EXPECT_EXIT(
      {
        std::atexit([] {
          const std::string got =
              scrubText("dial tcp 10.1.2.3:8000 for jane.doe@mail.example.org", kHome, 0, true);
          std::_Exit(got == "dial tcp <ip>:8000 for <email>" ? 0 : 3);
        });
        (void)scrubText("dial tcp 10.1.2.3:8000 for jane.doe@mail.example.org", kHome, 0, true);
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Scrub, HomesThatReplaceNothingByThemselves) {
  for (std::string_view home : {"/", "C:", "C:\\", "relative/u1", ""}) {
    EXPECT_EQ(scrubText("open /srv/u1/a", home, 0, true), "open /srv/u1/a") << home;
    EXPECT_EQ(scrubText("open /home/u1/a", home, 0, true), "open ~/a") << home;
  }
  // A Windows home matches either separator and either case.
  EXPECT_EQ(scrubText("d:/Data/Al/x and D:\\data\\al\\y", "D:\\Data\\Al", 0, true), "~/x and ~\\y");
  // The home of another user that merely starts alike is not this home.
  EXPECT_EQ(scrubText("/srv/al/x /srv/alice/y", "/srv/al", 0, true), "~/x /srv/alice/y");
}

TEST(Scrub, ResultNeverPassesTheCap) {
  const std::string texts[] = {
      "see https://radio.example/a/b/c?token=x and more text here",
      "word word word word word word word word word",
      "abc<local-host>def<token>ghi",
      "x rtsp://",
      "жёлтый жёлтый жёлтый жёлтый жёлтый",
      "Authorization: Bearer 1234567890 user@mail.example.org 10.0.0.1",
  };
  for (const std::string& t : texts) {
    for (int max = 1; max < 70; ++max) {
      std::string got = scrubText(t, kHome, max, true);
      EXPECT_LE(base::utf8::RuneCount(got), static_cast<size_t>(max)) << t << " cap " << max;
    }
  }
}

TEST(Scrub, IsIdempotent) {
  const std::string texts[] = {
      "open /home/u1/Music/a.mp3 failed",
      "Get \"https://me:pw@radio.lan:8000/live/summer2024mixtape?token=abc#x\": dial tcp "
      "192.168.1.5:8000: connect: connection refused",
      "lookup radio.example.com on 127.0.0.53:53: no such host",
      R"({"password": "x\"y", "refreshToken":"abc"} Cookie: a=b)",
      "user jane@mail.example.org at C:\\Users\\jane\\AppData\\x.log",
      "see rtsp://203.0.113.7/a/b/c/d tail and https://[fe80::1%25eth0]:80/x",
      "\uFF21 \xff text with password: secret1 and key=abc; bearer xyz",
  };
  for (const std::string& t : texts) {
    for (bool addresses : {true, false}) {
      for (int max : {0, 20, 45, 300}) {
        std::string once = scrubText(t, kHome, max, addresses);
        EXPECT_EQ(scrubText(once, kHome, max, addresses), once) << t;
      }
    }
  }
}

// A long text under a cap is scrubbed only as far as the cap can show; the
// result is the one the scrub of the whole text gives. The lines are the
// ones where a pattern runs over a line feed, or a later pass could make it
// do so, next to ordinary ones, in every order and around every cap.
TEST(Scrub, LongCappedTextScrubsAsTheWhole) {
  const std::vector<std::string> lines = {
      "open /home/u1/Music/a.mp3: password=hunter2 user jane@mail.example.org at 10.0.0.7",
      "Authorization: Bearer abc.def",
      "a plain line of words",
      "then basic",
      "then Bearer  :  ",
      "BASIC:",
      "   ",
      "",
      "abc123 tail",
      "x \uFF42\uFF41\uFF53\uFF49\uFF43",
      "nbsp basic\u00A0",
      "see https://radio.example/a?basic=1",
      "see https\uFF1A//radio.example/x?bearer=1",
      "crlf bearer\r",
      R"({"password": "first)",
      R"(second", "n": 1})",
      "key=abc; token: xyz",
      "dial tcp radio.lan:8000: refused",
      "lookup radio.lan on 127.0.0.53:53: no such host",
      "\u0436\u0451\u043B\u0442\u044B\u0439 \u0442\u0435\u043A\u0441\u0442",
      "REDACTED<email> <ip>~ <removed>",
      "rtsp://203.0.113.7/a/b/c/d tail",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig",
      R"(Get "https://radio.example/a": EOF)",
      R"(say "hi there" and "x-y")",
      R"("token")",
      R"(  :  "v1)",
      "\"Auth\uFF54oken\": \"v2",
  };
  std::mt19937 rng(5);
  for (int n = 0; n < 60; ++n) {
    std::string text;
    while (text.size() < 9000) {
      text += lines[rng() % lines.size()];
      text += rng() % 5 == 0 ? "\n\n" : "\n";
    }
    for (int max : {40, 300, 1500, 4000, 6500}) {
      for (bool addresses : {true, false}) {
        for (std::string_view home : {kHome, std::string_view("/home/u1\nx")}) {
          ASSERT_EQ(scrubText(text, home, max, addresses),
                    internal::scrubTextWhole(text, home, max, addresses))
              << "cap " << max << " text " << text;
        }
      }
    }
  }
  // A JSON member whose value runs on far past any cut: hidden as in the
  // whole text, whether its name is plain or only folds into one.
  for (std::string head : {"\"password\": \"v1\n", "\"Auth\uFF54oken\" :\n \"v2\n"}) {
    std::string text = head;
    while (text.size() < 9000) text += "a plain line of words\n";
    text += "end\" and more\n";
    for (int max : {40, 300, 4000}) {
      std::string got = scrubText(text, kHome, max, true);
      EXPECT_EQ(got, internal::scrubTextWhole(text, kHome, max, true)) << head << max;
      EXPECT_NE(got.find("REDACTED"), std::string::npos) << head << max;
    }
  }
}

// An error text that names a megabyte address: the address is redacted and
// cut like any other, and the text around it stays.
TEST(Scrub, MegabyteAddressInAnErrorText) {
  std::string url = "https://radio.example/live";
  while (url.size() < (1 << 20)) url += "/a" + std::to_string(url.size());
  std::string text = "Get \"" + url + "?token=x\": dial tcp 10.0.0.7:80: connection refused";
  std::string got = scrubText(text, kHome, 0, true);
  EXPECT_TRUE(got.starts_with("Get \"https://radio.example/live/a")) << got.substr(0, 80);
  EXPECT_TRUE(got.ends_with("/\u2026\": dial tcp <ip>:80: connection refused")) << got;
  EXPECT_LE(base::utf8::RuneCount(got), 600u);

  got = scrubText(text, kHome, 300, true);
  EXPECT_LE(base::utf8::RuneCount(got), 300u);
  EXPECT_TRUE(got.starts_with("Get \"https://radio.example/live/a")) << got;
  EXPECT_EQ(scrubText(text, kHome, 0, false),
            "Get \"<removed>\": dial tcp <ip>:80: connection refused");
}

}  // namespace
}  // namespace sonavel::diag
