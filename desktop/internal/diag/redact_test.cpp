#include "diag/redact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"

namespace sonavel::diag {
namespace {

struct Case {
  std::string in, want;
};

TEST(RedactURL, Table) {
  const Case cases[] = {
      {"rtsp://192.168.1.20:554/live", "rtsp://<local-host>:554/live"},
      {"RTSP://LOCALHOST./a", "RTSP://<local-host>/a"},
      {"rtsp://100.100.0.1/", "rtsp://<local-host>/"},
      {"rtsp://[fe80::1%25eth0]:8000/x", "rtsp://<local-host>:8000/x"},
      {"rtsp://[::ffff:10.0.0.1]/", "rtsp://<local-host>/"},
      {"rtsp://203.0.113.7/song;v=2", "rtsp://203.0.113.7/song"},
      {"rtsp://h?b=1&a=2&a=3", "rtsp://h?a=REDACTED&b=REDACTED"},
      {"rtsp://h?a+b=1", "rtsp://h?a%20b=REDACTED"},
      {"rtsp://h?%41pi=1", "rtsp://h?Api=REDACTED"},
      {"rtsp://h/summer2024mixtape", "rtsp://h/<token>"},
      {"rtsp://h/news-2024/playlist.m3u8", "rtsp://h/news-2024/playlist.m3u8"},
      {"rtsp://h/jane%40host.example", "rtsp://h/<token>"},
      {"rtsp://h/peer/10.0.0.5/x", "rtsp://h/peer/<ip>/x"},
      {"rtsp://h/fe80::1", "rtsp://h/<ip>"},
      {"rtsp://h/1.2.3.4.5", "rtsp://h/1.2.3.4.5"},
      {"rtsp://h/1.2.3.4:80", "rtsp://h/<ip>:80"},
      {"rtsp://h/010.001.002.003", "rtsp://h/<ip>"},
      {"rtsp://203.0.113.7/x\u2026", "rtsp://203.0.113.7/x\u2026"},
      {"not a url", "<invalid-url>"},
      {"rtsp://h/a\u2026b", "<invalid-url>"},
      {"rtsp://h/", "rtsp://h/"},
      {"rtsp://h", "rtsp://h"},
      {"rtsp://h:", "rtsp://h:"},
      {"rtsp://h:8a/", "<invalid-url>"},
      // user information, fragment, odd query parts, hex names, long segments
      {"https://me:pw@radio.example:8443/a#frag", "https://radio.example:8443/a"},
      {"https://r.example/?x;y=1&&b=2", "https://r.example/?b=REDACTED"},
      {"https://r.example/?0123456789abcdef0=1", "https://r.example/?<token>=REDACTED"},
      {"https://r.example/" + std::string(32, 'a') + "/b", "https://r.example/<token>/b"},
      {"https://r.example/u/jane@mail.example.org/x", "https://r.example/u/<email>/x"},
      {"https://r.example/eyJhbGciOi/x", "https://r.example/<token>/x"},
      {"http://radio.lan:8000/", "http://<local-host>:8000/"},
      {"http://[2001:db8::1]/", "http://[2001:db8::1]/"},
      {"http://[::1/", "<invalid-url>"},
      {"http://[::1]x/", "<invalid-url>"},
      {"http://:80/", "<invalid-url>"},
      {"<removed>", "<removed>"},
      {"<invalid-url>", "<invalid-url>"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(RedactURL, CutsLongURLsAtWholeParts) {
  // 40 segments of 14 characters: about 600 characters once redacted.
  std::string url = "https://r.example";
  for (int i = 0; i < 40; ++i) url += "/segment-" + std::to_string(10000 + i);
  std::string got = RedactURL(url);
  ASSERT_TRUE(got.ends_with("/\u2026")) << got;
  // 511 code points kept at most, the cut after a "/".
  std::string kept = got.substr(0, got.size() - 3);
  EXPECT_LE(kept.size(), 511u);
  EXPECT_GT(kept.size(), 511u - 16);
  EXPECT_EQ(url.substr(0, kept.size()), kept);

  EXPECT_EQ(RedactURL("https://" + std::string(600, 'h') + "/a"), "<invalid-url>");

  std::string q = "https://r.example/p?";
  for (int i = 0; i < 60; ++i) q += "name" + std::to_string(100 + i) + "=v&";
  got = RedactURL(q);
  ASSERT_TRUE(got.ends_with("=REDACTED\u2026")) << got;
}

// Addresses of a megabyte, as a hostile redirect or playlist entry can
// carry: the cut keeps whole parts and lands where a short address with the
// same beginning would land.
TEST(RedactURL, MegabyteAddressesKeepTheirFirstParts) {
  std::string path = "https://r.example";
  while (path.size() < (1 << 20)) path += fmt::format("/seg-{:07}", path.size());
  std::string got = RedactURL(path);
  ASSERT_TRUE(got.ends_with("/\u2026")) << got;
  EXPECT_LE(base::utf8::RuneCount(got), 512u);
  EXPECT_EQ(got, RedactURL(path.substr(0, 600)));

  // 100,000 distinct query names in falling order: the kept ones are the
  // first in byte order, each once.
  std::string query = "https://r.example/p?";
  for (int i = 99999; i >= 0; --i) query += fmt::format("n{:05}=v&n{:05}=w&", i, i);
  got = RedactURL(query);
  ASSERT_TRUE(got.starts_with("https://r.example/p?n00000=REDACTED&n00001=REDACTED&")) << got;
  ASSERT_TRUE(got.ends_with("=REDACTED\u2026")) << got;
  EXPECT_LE(base::utf8::RuneCount(got), 512u);

  // One segment of a megabyte is a token; a host of a megabyte cannot be cut.
  EXPECT_EQ(RedactURL("https://r.example/" + std::string(1 << 20, 'a') + "/x?a=1"),
            "https://r.example/<token>/x?a=REDACTED");
  EXPECT_EQ(RedactURL("https://r.example/" + std::string(1 << 20, '%')),
            "https://r.example/<token>");
  EXPECT_EQ(RedactURL("https://" + std::string(1 << 20, 'h') + "/a"), "<invalid-url>");
  // A blank at the very end still makes the whole address invalid.
  EXPECT_EQ(RedactURL(path + " "), "<invalid-url>");
}

}  // namespace
}  // namespace sonavel::diag
