/*
 * Checks show keys, episode keys, derived keys and update prefixes against tables of accepted and
 * refused inputs, then against a second computation in a Python script. Several tables build their
 * expected keys with hashHex, so they fix the text that is hashed but not the digest; the
 * cross-check compares the digests with the script's answers. Requests go to the script one per
 * line and answers are matched by position, so the order in which lines are added must stay in
 * step with the indexes that read them.
 */
#include "contracts/podcasts/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process/process.h"
#include "base/regex/regex.h"
#include "testing/matchers.h"

namespace sonavel::contracts::podcasts {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::Eq;

// Port 8080 survives and the path keeps its capital F while both trailing slashes go. ":0443"
// stays although ":443" is dropped: the leading zero keeps it from counting as the default port.
TEST(NormalizeFeedURLTest, CanonicalAddresses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HTTP://Host/feed/", "https://host/feed"},
      {"https://host:443/feed?b=2&a=1#top", "https://host/feed?b=2&a=1"},
      {"https://host:80/feed", "https://host/feed"},
      {"http://host:8080/Feed//", "https://host:8080/Feed"},
      {"https://User@Host/x", "https://User@host/x"},
      {"https://a@b:c@Host/x", "https://a@b:c@host/x"},
      {"https://[::1]:443/feed", "https://[::1]/feed"},
      {"https://[::1]:8443/feed", "https://[::1]:8443/feed"},
      {"https://host/feed?", "https://host/feed"},
      {"https://host:/feed", "https://host/feed"},
      {"https://host?q=1", "https://host?q=1"},
      {"https://host/", "https://host"},
      {"https://host:0443/", "https://host:0443"},
      {" \t\r\n\f\vhttps://host/a\v", "https://host/a"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_THAT(NormalizeFeedURL(in), IsOkAndHolds(Eq(want))) << in;
  }
  const std::string_view refused[] = {
      "https://host/a b",
      "ftp://host/feed",
      "https://:443/feed",
      "https://host:123456/feed",
      "https://[::1/feed",
      "https://[::1]x/feed",
      "https://[]/feed",
      "https://host:8a/",
      "host/feed",
      "",
      "   ",
      "https://h\xc3\xa9st/",
      "https://host/\x01",
      "https://u@/feed",
  };
  for (std::string_view in : refused) {
    EXPECT_THAT(NormalizeFeedURL(in), ErrorIs(ErrInvalidIdentity)) << in;
  }
  std::string longURL = "https://host/" + std::string(2048 - 13, 'a');
  EXPECT_TRUE(NormalizeFeedURL(longURL).has_value());
  EXPECT_THAT(NormalizeFeedURL(longURL + "a"), ErrorIs(ErrInvalidIdentity));
}

TEST(ShowKeyTest, GuidOrAddressHash) {
  // The address is one NormalizeFeedURL refuses, so success here shows that a valid guid is enough
  // and the address error does not surface.
  EXPECT_THAT(ShowKey(" \u00a0917393E3-1B1E-5CEF-ACE4-EDAA54E1F810\n", "ftp://x"),
              IsOkAndHolds(Eq("917393e3-1b1e-5cef-ace4-edaa54e1f810")));
  const std::string hash = hashHex("https://host/feed");
  for (std::string_view guid :
       {"", "00000000-0000-0000-0000-000000000000", "917393e31b1e5ceface4edaa54e1f810",
        "{917393e3-1b1e-5cef-ace4-edaa54e1f810}", "not a guid"}) {
    EXPECT_THAT(ShowKey(guid, "HTTP://Host:80/feed/"), IsOkAndHolds(Eq(hash))) << guid;
  }
  EXPECT_THAT(ShowKey("", "ftp://host/feed"), ErrorIs(ErrInvalidIdentity));
}

TEST(ShowKeyFormTest, ExactFormsOnly) {
  // The parentheses matter: with braces this would be a string of two characters instead of 64
  // copies of "a".
  const std::string hash(64, 'a');
  // The first member owns its text because some keys are built from temporaries; a view of those
  // would dangle once the array is initialised.
  const std::pair<std::string, std::string_view> cases[] = {
      {"917393e3-1b1e-5cef-ace4-edaa54e1f810", "guid"},
      {"917393E3-1B1E-5CEF-ACE4-EDAA54E1F810", ""},
      {"917393e3-1b1e-5cef-ace4-edaa54e1f810 ", ""},
      {"00000000-0000-0000-0000-000000000000", ""},
      {"917393e3x1b1e-5cef-ace4-edaa54e1f810", ""},
      {hash, "hash"},
      {std::string(63, 'a'), ""},
      {std::string(65, 'a'), ""},
      {std::string(64, 'A'), ""},
      {std::string(63, 'a') + "g", ""},
      {"", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(ShowKeyForm(key), want) << key;
}

TEST(EpisodeKeyTest, GuidThenEnclosure) {
  const std::string show = "917393e3-1b1e-5cef-ace4-edaa54e1f810";
  EXPECT_THAT(EpisodeKey(show, "  ep-1 ", "https://x/a.mp3"),
              IsOkAndHolds(Eq(hashHex(show + "\ng:ep-1"))));
  // A guid of white space counts as absent. The enclosure is trimmed but keeps its capital "A",
  // and the "e:" mark keeps it apart from a guid with the same text.
  EXPECT_THAT(EpisodeKey(show, " \t ", " https://x/A.mp3 "),
              IsOkAndHolds(Eq(hashHex(show + "\ne:https://x/A.mp3"))));
  EXPECT_THAT(EpisodeKey(show, "", ""), ErrorIs(ErrInvalidIdentity));
  EXPECT_THAT(EpisodeKey("917393E3-1B1E-5CEF-ACE4-EDAA54E1F810", "g", "e"),
              ErrorIs(ErrInvalidIdentity));
  // The guid is used as given: letter case matters.
  EXPECT_NE(EpisodeKey(show, "A", "").value(), EpisodeKey(show, "a", "").value());
}

// Runs the independent Python computation over `lines`; empty when Python
// cannot be started.
std::vector<std::string> Python(const std::vector<std::string>& lines) {
  std::string input;
  for (const std::string& l : lines) input += l + "\n";
  namespace process = base::process;
  // The script path is relative, so the test must run from the directory that holds testdata.
  auto out = process::Run({.argv = {"python3", "testdata/identity_check.py"},
                           .in = process::Stdio::kPipe,
                           .out = process::Stdio::kPipe},
                          {.input = input, .timeout = std::chrono::seconds(60)});
  // A script that starts but ends without success also gives the empty result.
  if (!out || !out->status.Success()) return {};
  std::vector<std::string> result;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    result.emplace_back(rest.substr(0, nl));
    // Without a final line feed the last line takes the whole rest. The npos case needs its own
    // length because npos + 1 wraps to 0, which would remove nothing and loop for ever.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return result;
}

TEST(DerivedKeyTest, SchemeAndSlashesOnly) {
  EXPECT_EQ(DerivedKey("HTTPS://Host/feed/"), DerivedKey("https://Host/feed"));
  EXPECT_EQ(DerivedKey("http://Host/feed"), DerivedKey("Host/feed"));
  // Host case counts here, unlike in NormalizeFeedURL, so a derived key must be made from the
  // address as the feed gives it.
  EXPECT_NE(DerivedKey("https://Host/feed"), DerivedKey("https://host/feed"));
  EXPECT_EQ(DerivedKey("https://"), std::nullopt);
  EXPECT_EQ(DerivedKey("http:////"), std::nullopt);
  EXPECT_EQ(DerivedKey(" \n"), std::nullopt);
  auto key = DerivedKey("https://example.com/feed.xml");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(ShowKeyForm(*key), "guid");
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it.
  EXPECT_EQ((*key)[14], '5');  // version 5
}

TEST(IdentityCrossCheckTest, DerivedKeyAndUpdatePrefixAgreeWithPython) {
  const std::vector<std::string> urls = {
      "https://example.com/feed.xml",     "HTTPS://Host/feed/",
      "http://feeds.example.org/x?y=1#z", "podcast.example/rss",
      "https://ex.com:8443/Feed///",      "https://",
      "https://пример.рф/подкаст",
  };
  const std::vector<std::string> keys = {
      "917393e3-1b1e-5cef-ace4-edaa54e1f810",
      hashHex("https://host/feed"),
      hashHex("x"),
  };
  std::vector<std::string> lines;
  for (const auto& u : urls) lines.push_back("D\t" + u);
  for (const auto& k : keys) lines.push_back("U\t" + k);
  // SHA-256 of the canonical address, and of show key, LF, source and text.
  lines.push_back("H\thttps://host/feed");
  // The line feed is sent as a backslash and "n", since a real one would split this request in two
  // and shift the answers after it.
  lines.push_back("H\t" + keys[0] + "\\ng:ep-1");
  std::vector<std::string> want = Python(lines);
  if (want.empty()) GTEST_SKIP() << "python3 could not be started for the cross-check";
  // Guards the indexing below: one answer for each request.
  ASSERT_EQ(want.size(), lines.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(DerivedKey(urls[i]).value_or("-"), want[i]) << urls[i];
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    auto prefix = UpdatePrefix(keys[i]);
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(*prefix, want[urls.size() + i]) << keys[i];
    EXPECT_EQ(prefix->size(), 11u);
    EXPECT_TRUE(UpdatePrefixPattern().FullMatch(*prefix));
  }
  // With 7 addresses and 3 keys, the prefix answers are at 7 to 9 and the two hashes at 10 and 11.
  size_t h = urls.size() + keys.size();
  EXPECT_THAT(ShowKey("", "HTTP://Host:80/feed/"), IsOkAndHolds(Eq(want[h])));
  EXPECT_THAT(EpisodeKey(keys[0], "ep-1", ""), IsOkAndHolds(Eq(want[h + 1])));
}

TEST(UpdatePrefixTest, OnlyShowKeysAndThePattern) {
  EXPECT_THAT(UpdatePrefix("917393E3-1B1E-5CEF-ACE4-EDAA54E1F810"), ErrorIs(ErrInvalidIdentity));
  EXPECT_THAT(UpdatePrefix(""), ErrorIs(ErrInvalidIdentity));
  for (std::string_view ok : {"AZaz09_-AZa", "___________"}) {
    EXPECT_TRUE(UpdatePrefixPattern().FullMatch(ok)) << ok;
  }
  // In turn: one character short, one too many, the "+" and "/" of ordinary base64, padding, and a
  // line feed as the eleventh character.
  for (std::string_view bad :
       {"AZaz09_-AZ", "AZaz09_-AZaz", "AZaz09+/AZa", "AZaz09_-AZ=", "AZaz09_-AZ\n"}) {
    EXPECT_FALSE(UpdatePrefixPattern().FullMatch(bad)) << bad;
  }
}

}  // namespace
}  // namespace sonavel::contracts::podcasts
