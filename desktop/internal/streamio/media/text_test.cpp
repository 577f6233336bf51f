/*
 * Feeds tables of raw bytes to the title cleaning, the address check, the charset decoding and the
 * block parser, and compares the results exactly. The first three are tested alone; the parser is
 * then tested as the place where they meet, since its titles come out decoded and cleaned and its
 * address checked. The tests share no state, and a failed table case prints its input.
 */
#include "streamio/media/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonavel::streamio::media {
namespace {

TEST(SanitizeTitle, Table) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split after a hex escape because an escape takes in every hex digit that
  // follows: "\x01b" would be one escape, not U+0001 and a letter b.
  const Case cases[] = {
      {"  Artist \t-\n Title  ", "Artist - Title"},
      {"a\x01"
       "b\x7F"
       "c",
       "abc"},
      {"a\xC2\x85"
       "b",
       "a b"},  // U+0085 is white space
      {"a\xC2\xA0\xC2\xA0"
       "b",
       "a b"},  // no-break spaces
      {"a\xC2\x9B"
       "b",
       "ab"},  // C1 control
      {"\xE2\x80\x8F"
       "abc\xE2\x80\xAE"
       "d\xE2\x81\xA6",
       "abcd"},                          // RLM, RLO, LRI
      {"ok\xFF\xFEok", "okok"},          // invalid bytes removed
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeTitle(c.in), c.want) << c.in;

  std::string longTitle(300, 'x');
  EXPECT_EQ(SanitizeTitle(longTitle), std::string(256, 'x'));
  std::string cyr;
  // Each ж is two bytes in UTF-8, so a cut at 256 characters leaves 512 bytes.
  for (int i = 0; i < 300; ++i) cyr += "ж";
  EXPECT_EQ(SanitizeTitle(cyr).size(), 256u * 2) << "256 characters, not bytes";
  // 257 characters: a plain cut after 256 would end in the blank, which has to go as well, leaving
  // 255.
  std::string spaced = std::string(255, 'y') + " z";
  EXPECT_EQ(SanitizeTitle(spaced), std::string(255, 'y')) << "no blank at the end of a cut";
}

TEST(SafeURL, Table) {
  struct Case {
    std::string in, want;
  };
  // The long address has 19 + 2048 = 2067 bytes and fails by length alone. Blanks at the ends are
  // trimmed, but one inside refuses the address.
  const Case cases[] = {
      {" https://example.com/a ", "https://example.com/a"},
      {"http://example.com/a b", ""},
      {"ftp://example.com/", ""},
      {"javascript:alert(1)", ""},
      {"http:///nohost", ""},
      {"http://example.com/\xE2\x80\xAE", ""},
      {"http://example.com/" + std::string(2048, 'a'), ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeURL(c.in), c.want) << c.in;
}

TEST(DecodeText, Charsets) {
  struct Case {
    std::string bytes, hint, text, charset;
    int32_t confidence;
  };
  // The same four bytes give Cyrillic as a guess and Latin-1 under a hint, so a hint outranks the
  // guess. A single high byte, as in "Caf\xe9 au lait", has no neighbour to pair with and falls
  // back to Latin-1.
  const Case cases[] = {
      {"\xcf\xf0\xe8\xe2", "", "Прив", "windows-1251", kConfidenceGuessed},
      {"Caf\xe9 au lait", "", "Café au lait", "iso-8859-1", kConfidenceFallback},
      {"\xcf\xf0\xe8\xe2", " Latin1 ", "Ïðèâ", "iso-8859-1", kConfidenceKnown},
      {"Caf\xe9", "CP1251", "Cafй", "windows-1251", kConfidenceKnown},
      {"Привет", "cp1251", "Привет", "utf-8", kConfidenceKnown},  // valid UTF-8 wins
      {"\xa8\xb8", "", "Ёё", "windows-1251", kConfidenceGuessed},
      {"a\xe9"
       "b\xe8",
       "", "aébè", "iso-8859-1", kConfidenceFallback},  // unpaired
  };
  for (const Case& c : cases) {
    DecodedText d = DecodeText(c.bytes, c.hint);
    EXPECT_EQ(d.text, c.text) << c.bytes;
    EXPECT_EQ(d.charset, c.charset) << c.bytes;
    EXPECT_EQ(d.confidence, c.confidence) << c.bytes;
  }
}

TEST(ParseICYBlock, Fields) {
  struct Case {
    std::string block;
    bool hasTitle;
    std::string title, url;
    std::vector<std::string> keys;
  };
  // In "Rock';n'Roll" the first "';" is not followed by a key and "='", so the value runs on. The
  // case with NUL padding passes its length, 16 bytes of field plus 4 NULs, because a plain C
  // string would stop at the first NUL.
  const std::vector<Case> cases = {
      {"StreamTitle='Artist - Title';StreamUrl='';",
       true,
       "Artist - Title",
       "",
       {"StreamTitle", "StreamUrl"}},
      {"StreamTitle='Rock';n'Roll';StreamUrl='';",
       true,
       "Rock';n'Roll",
       "",
       {"StreamTitle", "StreamUrl"}},
      {"StreamTitle='A'", true, "A", "", {"StreamTitle"}},
      {"StreamTitle='A'  \r\n", true, "A", "", {"StreamTitle"}},
      {std::string("StreamTitle='A';\0\0\0\0", 20), true, "A", "", {"StreamTitle"}},
      {"StreamTitle='';", true, "", "", {"StreamTitle"}},
      {"StreamUrl='http://x.example/a';StreamTitle='T';StreamUrl='http://y.example/';",
       true,
       "T",
       "http://x.example/a",
       {"StreamUrl", "StreamTitle"}},
      {"StreamUrl='javascript:x';StreamUrl='https://ok.example/';StreamTitle='T';",
       true,
       "T",
       "https://ok.example/",
       {"StreamUrl", "StreamTitle"}},
      {"Artist='X';Title='Y';", false, "", "", {"other"}},
      {"StreamTitle='no end", false, "", "", {}},
      {"streamtitle='lower';", false, "", "", {"other"}},
      {"='x';StreamTitle='after empty key';", true, "after empty key", "", {"StreamTitle"}},
      {"StreamTitle='a\x01  b';", true, "a b", "", {"StreamTitle"}},
  };
  for (const Case& c : cases) {
    ICYBlock b = ParseICYBlock(c.block, "");
    EXPECT_EQ(b.hasTitle, c.hasTitle) << c.block;
    EXPECT_EQ(b.meta.Title, c.title) << c.block;
    EXPECT_EQ(b.meta.URL, c.url) << c.block;
    EXPECT_EQ(b.keys, c.keys) << c.block;
  }
}

TEST(ParseICYBlock, SixteenFieldsAtMost) {
  // K0 to K15 use up the sixteen fields, so the title in the seventeenth place is not seen.
  std::string block;
  for (int i = 0; i < 16; ++i) block += "K" + std::to_string(i) + "='v';";
  block += "StreamTitle='late';";
  EXPECT_FALSE(ParseICYBlock(block, "").hasTitle);
}

TEST(ParseICYBlock, CharsetOfTheBlock) {
  ICYBlock b = ParseICYBlock("StreamTitle='\xcf\xf0\xe8\xe2\xe5\xf2';", "");
  EXPECT_EQ(b.meta.Title, "Привет");
  EXPECT_EQ(b.meta.Charset, "windows-1251");
  EXPECT_EQ(b.meta.Confidence, kConfidenceGuessed);
}

}  // namespace
}  // namespace sonavel::streamio::media
