/*
 * Checks the text rules of the account code, mostly with tables of inputs and wanted results that
 * one loop runs through. Many entries sit on either side of a limit: 64 and 65 bytes before the @,
 * 254 and 255 in an address, 300 and 301 in a link address. The link tests contrast the strict
 * match against a known token with the more lenient reading of typed or pasted text. The last test
 * fixes which forms the identifier patterns accept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/client.h"
#include "testing/matchers.h"

namespace sonavel::account {
namespace {

using ::sonavel::testing::ErrorIs;

TEST(NormalizeEmailTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
    // Null means the input is accepted and want is compared; otherwise want is unused.
    const base::ErrorId* err = nullptr;
  };
  const std::string local64(64, 'l'), local65(65, 'l');
  std::vector<Case> cases = {
      {"  Someone@Example.ORG \t", "someone@example.org"},
      {"\u3000a@b\u00a0", "a@b"},  // Unicode white space around it
      {"a@b", "a@b"},
      {local64 + "@d.example", local64 + "@d.example"},
      {"ab", "", &ErrInvalidEmail},
      {"a@b@c.example", "", &ErrInvalidEmail},
      {"a@.example", "", &ErrInvalidEmail},
      {"a@example.", "", &ErrInvalidEmail},
      {"a b@c.example", "", &ErrInvalidEmail},
      {"a\x01@c.example", "", &ErrInvalidEmail},
      {"@c.example", "", &ErrInvalidEmail},
      {"a@", "", &ErrInvalidEmail},
      {"nobody.example", "", &ErrInvalidEmail},
      {local65 + "@d.example", "", &ErrInvalidEmail},
      {"a@" + std::string(252, 'd'), "a@" + std::string(252, 'd')},  // 254 bytes
      {"a@" + std::string(253, 'd'), "", &ErrInvalidEmail},          // 255 bytes
      {"ä@b.example", "", &ErrNonASCIIEmail},
      {"ä", "", &ErrNonASCIIEmail},  // malformed as well: non-ASCII is told first
      {"a@b@ü", "", &ErrNonASCIIEmail},
  };
  for (const Case& c : cases) {
    auto r = NormalizeEmail(c.in);
    if (c.err) {
      EXPECT_THAT(r, ErrorIs(*c.err)) << c.in;
      if (c.err == &ErrInvalidEmail) {
        // The two errors must stay distinct, since RequestPIN picks its problem by testing for
        // ErrNonASCIIEmail.
        EXPECT_FALSE(!r && base::Is(r.error(), ErrNonASCIIEmail));
      }
    } else {
      EXPECT_THAT(r, ::testing::Optional(c.want)) << c.in;
    }
  }
  EXPECT_EQ(std::string(ErrNonASCIIEmail.Text()),
            "account: email address has a non-ASCII character");
  EXPECT_EQ(std::string(ErrInvalidEmail.Text()), "account: invalid email address");
}

TEST(NormalizePINTest, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"123456", "123456"},
      {" 123 - 456 ", "123456"},
      {"12-34-56", "123456"},
      {"1\u00a02\u20033456", "123456"},
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"１２３４５６", std::nullopt},  // full-width digits
      {"12345a", std::nullopt},
      {"123_456", std::nullopt},
      {"", std::nullopt},
      {"\xff"
       "123456",
       std::nullopt},
  };
  // Whole optionals are compared, so a refusal would not be mistaken for an accepted empty string.
  for (const Case& c : cases) EXPECT_EQ(NormalizePIN(c.in), c.want) << c.in;
}

// CutLabel counts bytes, so each want is a byte length, and a character that would cross the
// 64-byte limit is dropped whole.
TEST(LabelTest, CutAtCharacterBoundaries) {
  const std::string e = "\xc3\xa9";  // a two-byte letter
  struct Case {
    std::string name;
    std::string in;
    size_t want;
  };
  std::vector<Case> cases = {
      {"short", "Laptop", 6},
      {"64 ASCII", std::string(64, 'x'), 64},
      {"70 bytes, two-byte letter in bytes 64 and 65", std::string(63, 'x') + e + "12345", 63},
      {"two-byte letter in bytes 63 and 64", std::string(62, 'x') + e + "123456", 64},
      {"35 two-byte letters",
       [&] {
         std::string s;
         // Makes 70 bytes. Counted from 0, byte 64 starts the 33rd letter, so the cut falls
         // between letters and all 64 bytes before it are kept.
         for (int i = 0; i < 35; ++i) s += e;
         return s;
       }(),
       64},
      {"four-byte letter across 64", std::string(62, 'x') + "\xf0\x9f\x8e\xb5" + "x", 62},
  };
  for (const Case& c : cases) EXPECT_EQ(CutLabel(c.in).size(), c.want) << c.name;
}

// Whole strings are compared here, not sizes as for CutLabel, because CleanLabel also drops
// control and format characters and replaces broken bytes. A dropped character leaves no space
// behind.
TEST(LabelTest, CleanLabelTable) {
  const std::string e = "\xc3\xa9";
  std::string letters35;
  // Seventy bytes, of which CleanLabel should keep 32 whole letters.
  for (int i = 0; i < 35; ++i) letters35 += e;
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain", "Living room", "Living room"},
      {"newline", "Phone\nX", "PhoneX"},
      {"soft hyphen", "Pho\u00adne", "Phone"},
      {"bidi overrides", "\u202eenoh\u202cp", "enohp"},
      {"isolates and marks", "a\u2066b\u2069\u200fc", "abc"},
      {"line and paragraph separators", "a\u2028b\u2029c", "abc"},
      {"C1 control", "a\u0085b", "ab"},
      {"DEL",
       "a\x7f"
       "b",
       "ab"},
      {"spaces only", " \t\u3000 ", ""},
      {"trimmed", "  Tablet  ", "Tablet"},
      {"invalid UTF-8", "a\xffz", "a\xef\xbf\xbdz"},
      {"70 bytes of two-byte letters", letters35, letters35.substr(0, 64)},
      {"65 bytes, last letter starting at byte 64", std::string(63, 'x') + e, std::string(63, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanLabel(c.in), c.want) << c.name;
}

TEST(LinkAddressTest, CreatedLinkMatches) {
  // linkURLMatches compares the fragment with this token directly and applies no pattern, so the
  // 21-letter fragment in the table fails because it differs, not because of its length.
  const std::string tok(22, 'T');
  const std::string host = "sonavel.example";
  struct Case {
    std::string addr;
    bool want;
  };
  std::vector<Case> cases = {
      {"https://sonavel.example/link#" + tok, true},
      {"https://sonavel.example/any/path/at/all#" + tok, true},
      {"https://sonavel.example#" + tok, true},
      {"https://SONAVEL.example/link#" + tok, false},  // as written
      {"https://sonavel.example:443/link#" + tok, false},
      {"https://sonavel.example:/link#" + tok, false},
      {"https://u@sonavel.example/link#" + tok, false},
      {"https://u:p@sonavel.example/link#" + tok, false},
      {"http://sonavel.example/link#" + tok, false},
      {"https://sonavel.example/link?#" + tok, false},
      {"https://sonavel.example/link?a=1#" + tok, false},
      {"https://other.example/link#" + tok, false},
      {"https://sonavel.example/link#" + std::string(21, 'T'), false},
      {"https://sonavel.example/link#%54" + std::string(21, 'T'), false},  // escaped
      {"https://sonavel.example/link", false},
      {"https://sonavel.example/" + std::string(300, 'p') + "#" + tok, false},
      {"not a url#" + tok, false},
  };
  for (const Case& c : cases) EXPECT_EQ(linkURLMatches(c.addr, tok, host), c.want) << c.addr;
  // 300 bytes pass, 301 do not.
  std::string prefix = "https://sonavel.example/";
  std::string suffix = "#" + tok;
  // The prefix has 24 bytes and the suffix 23, so 253 letters p bring the address to exactly 300.
  std::string at300 = prefix + std::string(300 - prefix.size() - suffix.size(), 'p') + suffix;
  EXPECT_TRUE(linkURLMatches(at300, tok, host));
  // One more p after the prefix makes 301 bytes; nothing else changes, so only the length can
  // refuse it.
  EXPECT_FALSE(linkURLMatches(at300.substr(0, prefix.size()) + "p" + at300.substr(prefix.size()),
                              tok, host));
}

// Here the host may be in mixed case and white space around the text is ignored, two things
// linkURLMatches does not allow for.
TEST(LinkAddressTest, ParseLinkInputTable) {
  const std::string tok = "AbCdEfGhIjKlMnOpQr_-12";
  // Guards the table itself: the entries made with tok.substr(1) and tok + "!" are meant to be one
  // character off a valid token.
  ASSERT_EQ(tok.size(), 22u);
  const std::string host = "sonavel.example";
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {tok, tok},
      {"  \n" + tok + " \t", tok},
      {"https://sonavel.example/link#" + tok, tok},
      {" https://SONAVEL.Example/any/where#" + tok + " ", tok},
      {"http://sonavel.example/link#" + tok, std::nullopt},
      {"https://sonavel.example:8443/link#" + tok, std::nullopt},
      {"https://sonavel.example/link?#" + tok, std::nullopt},
      {"https://sonavel.example/link?x=y#" + tok, std::nullopt},
      {"https://me@sonavel.example/link#" + tok, std::nullopt},
      {"https://elsewhere.example/link#" + tok, std::nullopt},
      {"https://sonavel.example/link#" + tok.substr(1), std::nullopt},
      {"https://sonavel.example/link", std::nullopt},
      {tok.substr(1), std::nullopt},
      {tok + "!", std::nullopt},
      {"https://sonavel.example/" + std::string(300, 'p') + "#" + tok, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLinkInput(c.in, host), c.want) << c.in;
}

TEST(LinkAddressTest, ProductWebHostIsTheBuildsProductHost) {
  EXPECT_FALSE(ProductWebHost().empty());
  // A colon would mean that a port had slipped in, while ParseLinkInput compares the host without
  // a port.
  EXPECT_EQ(ProductWebHost().find(':'), std::string_view::npos);
  std::string tok(22, 'T');
  // Leaves out webHost, so the default argument is tested together with the build's own host.
  EXPECT_EQ(ParseLinkInput("https://" + std::string(ProductWebHost()) + "/link#" + tok), tok);
}

TEST(PatternTest, IdentifierForms) {
  EXPECT_TRUE(tokenPattern().FullMatch(std::string(43, '-')));
  EXPECT_FALSE(tokenPattern().FullMatch(std::string(43, '=')));
  // A final newline must not pass; in some regular expression dialects $ matches just before one.
  EXPECT_FALSE(tokenPattern().FullMatch(std::string(43, 'a') + "\n"));
  EXPECT_TRUE(devicePattern().FullMatch("dev_1234567890abc"));
  EXPECT_FALSE(devicePattern().FullMatch("dev_1234567890abcd"));
  EXPECT_FALSE(devicePattern().FullMatch("dev_0a"));
  EXPECT_TRUE(accountPattern().FullMatch("acc_z"));
  EXPECT_TRUE(codePattern().FullMatch("0123-ABHZ"));
  // The letters I, L, O and U, lower case, a missing hyphen and a short second group must each be
  // refused.
  for (const char* bad :
       {"ABCI-0000", "ABCL-0000", "ABCO-0000", "ABCU-0000", "abcd-0000", "ABCD0000", "ABCD-000"}) {
    EXPECT_FALSE(codePattern().FullMatch(bad)) << bad;
  }
  EXPECT_TRUE(linkPattern().FullMatch("lnk_9"));
  EXPECT_TRUE(linkTokenPattern().FullMatch(std::string(22, '_')));
  EXPECT_TRUE(comparisonPattern().FullMatch("0000"));
  // Arabic-Indic digits are decimal digits in Unicode, but the pattern must take ASCII ones only.
  EXPECT_FALSE(comparisonPattern().FullMatch("٠١٢٣"));
}

}  // namespace
}  // namespace sonavel::account
