/*
 * Feeds the playlist readers small documents built in memory and compares the resulting entries,
 * or the exact error text, with what players and listeners should get. Line splitting and
 * reference resolution are pinned first, since the readers' limits and addresses show the same
 * behaviour, then the formats one by one, and last the dispatch by content kind with its size
 * limit. One helper re-encodes a document as UTF-16 and another rewrites its line ends, so a
 * single list of expected entries covers many byte forms. The tests share no state and can run in
 * any order; one of them needs an outside program to write its fixtures.
 */
#include "streamio/playlist/playlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode/utf16.h"
#include "streamio/media/errors.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::streamio::playlist {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
namespace url = base::url;

url::URL Base(std::string_view s = "http://radio.example/dir/list.pls?x=1") {
  // The result is dereferenced unchecked, so a test must pass an address that parses.
  return *url::Parse(s);
}

// `text` in UTF-16 with its byte-order mark, as Windows tools save playlists.
std::string UTF16(std::string_view text, bool be) {
  // The mark's byte order must agree with the order chosen in the loop, because it is what tells a
  // reader how to pair the bytes.
  std::string out = be ? "\xFE\xFF" : "\xFF\xFE";
  // The loop walks code units, not characters: U+1F3B5 arrives as the pair D83C DFB5 and is
  // written little-endian as 3C D8 B5 DF.
  for (char16_t u : base::unicode::EncodeUTF16(text)) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    // The braces build a string of exactly two bytes, which keeps the zero high byte of ASCII
    // letters; appending a C string would stop at it.
    out += be ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

// `text` with each line feed replaced by `eol`; with `every` above 1, only
// every `every`-th one, the others becoming CR LF.
std::string Replaced(std::string_view text, std::string_view eol, int every = 1) {
  std::string out;
  int n = 0;
  for (char c : text) {
    if (c != '\n') {
      out += c;
      continue;
    }
    // The counter moves on line feeds alone. With `every` at 3, feeds 1 and 2 become CR LF and
    // feed 3 becomes `eol`; with 1 the remainder is zero each time, so all of them become `eol`.
    out += ++n % every == 0 ? std::string(eol) : std::string("\r\n");
  }
  return out;
}

// Drops the titles, for tests that care about addresses alone; order is kept.
std::vector<std::string> URLs(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const Entry& e : es) out.push_back(e.URL);
  return out;
}

TEST(Lines, LengthLimitCountsBytesBeforeTrimming) {
  std::string ok(8192, 'a');
  // Exactly 8192 bytes pass: the line feed is not counted, and a feed at the very end does not
  // open a second, empty line.
  EXPECT_THAT(Lines(ok + "\n"), IsOkAndHolds(SizeIs(1)));
  EXPECT_THAT(Lines("#" + std::string(8192, 'c') + "\nhttp://a/"),
              ErrorHasText("streamio: invalid playlist: line over 8192 bytes"));
  // The byte-order mark goes before trimming, a blank line in the middle stays as an empty string,
  // and a last line without a line feed still counts.
  EXPECT_THAT(Lines("\xEF\xBB\xBF a \r\n\r\nb"), IsOkAndHolds(ElementsAre("a", "", "b")));
}

TEST(ResolveRef, RFC3986) {
  const url::URL b = Base("http://a/b/c/d;p?q");
  struct Case {
    std::string ref, want;
  };
  // Surplus parent steps stop at the root: from /b/c/ two steps use up the path, so the third in
  // "../../../g" changes nothing and the result is /g. White space around a reference is trimmed,
  // but a blank inside the host or a broken percent escape is refused.
  const Case cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {";x", "http://a/b/c/;x"},
      {"", ""},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {" https://x.example/s ", "https://x.example/s"},
      {"http://bad host/", ""},
      {"%zz", ""},
  };
  for (const Case& c : cases) {
    // An absent result is folded into the empty string, so a row that wants "" accepts either a
    // refusal or an empty address.
    auto got = ResolveRef(&b, c.ref);
    EXPECT_EQ(got.value_or(""), c.want) << c.ref;
  }
  // Without a document address a relative reference comes back as written. The "-" fallback keeps
  // a refusal distinct from an empty result.
  EXPECT_EQ(ResolveRef(nullptr, "rel/x").value_or("-"), "rel/x");
  // One byte over the 8192 allowed for an address.
  EXPECT_FALSE(ResolveRef(&b, std::string(8193, 'a')).has_value());
}

TEST(ParsePLS, OrderNumbersAndTitles) {
  const url::URL b = Base();
  // Entries follow the number in the key, not the position in the text, so File1 comes out before
  // File2. The first File1 is not displaced by the later lower-case one, numbers that are too
  // large, signed or preceded by a blank yield nothing, and a title without its file adds no
  // entry.
  auto r = ParsePLS(
      "[playlist]\n"
      "File2=two.mp3\n"
      "Title2= Second \n"
      "File1=http://one.example/a\n"
      "file1=http://ignored.example/\n"
      "File1000001=http://too-big.example/\n"
      "File+3=http://plus.example/\n"
      "File-4=http://minus.example/\n"
      "File 5=http://blank.example/\n"
      "Title9=orphan\n"
      "NumberOfEntries=2\n",
      &b);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_THAT(*r, ElementsAre(Entry{"http://one.example/a", ""},
                              Entry{"http://radio.example/dir/two.mp3", "Second"}));
  // An empty value is not an entry, so a list holding nothing else fails instead of returning an
  // empty list.
  EXPECT_THAT(ParsePLS("[playlist]\nFile1=\n", &b),
              ErrorHasText("streamio: invalid playlist: no entries"));
  // With 150 numbered entries the lowest 100 are kept and the rest are dropped without an error,
  // which is why the last address ends in s100.
  std::string many = "[playlist]\n";
  for (int i = 1; i <= 150; ++i)
    many += "File" + std::to_string(i) + "=/s" + std::to_string(i) + "\n";
  auto capped = ParsePLS(many, &b);
  ASSERT_TRUE(capped.has_value());
  ASSERT_THAT(*capped, SizeIs(100));
  EXPECT_EQ(capped->back().URL, "http://radio.example/s100");
}

// The forms PLS files take outside the players that write UTF-8 with line
// feeds: Mac line ends (alone or among CR LF lines), UTF-16 with a
// byte-order mark, and titles in a single-byte code page.
TEST(ParsePLS, LineEndsCharsetsAndLegacyTitles) {
  const url::URL b = Base("http://radio.example/p/list.pls");
  // The title holds a two-byte letter and a character outside the 16-bit range, so the UTF-16
  // forms also exercise surrogate pairs.
  const std::string doc =
      "[playlist]\nNumberOfEntries=2\nFile1=live.aac\nTitle1=Caf\xC3\xA9 \xF0\x9F\x8E\xB5\n"
      "File2=http://other.example/b.mp3\nTitle2=Two\nVersion=2\n";
  const std::vector<Entry> want = {
      Entry{"http://radio.example/p/live.aac", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
      Entry{"http://other.example/b.mp3", "Two"}};
  // Mixed line ends catch a reader that splits at line feeds alone. With every third of the seven
  // feeds turned into a lone CR, File1 and Title1 would run together as one value; with every
  // second, Title1 and File2 would.
  const std::string forms[] = {
      doc,
      Replaced(doc, "\r\n"),
      Replaced(doc, "\r"),
      Replaced(doc, "\r", 2),
      Replaced(doc, "\r", 3),
      UTF16(doc, false),
      UTF16(Replaced(doc, "\r\n"), false),
      UTF16(Replaced(doc, "\r"), true),
      "\xEF\xBB\xBF" + Replaced(doc, "\r"),
  };
  for (const std::string& f : forms) {
    EXPECT_THAT(ParsePLS(f, &b), IsOkAndHolds(::testing::ElementsAreArray(want)))
        << ::testing::PrintToString(f);
  }
  struct Title {
    std::string raw, want;
  };
  // Nothing in the document names the code page, so the reader has to choose it from the bytes. E9
  // is é in ISO-8859-1 but й in Windows-1251, and these rows pin which reading wins. Valid UTF-8
  // must not be converted a second time.
  const Title titles[] = {
      {"Caf\xE9 Radio", "Caf\xC3\xA9 Radio"},                             // ISO-8859-1
      {"\xD0\xE0\xE4\xE8\xEE \xD0\xEE\xF1\xF1\xE8\xE8", "Радио России"},  // Windows-1251
      {"\xC0\xE3\xE0\xF2\xE0 \x97 live", "Агата — live"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},  // UTF-8 as it is
  };
  for (const Title& t : titles) {
    for (const std::string eol : {"\n", "\r"}) {
      EXPECT_THAT(
          ParsePLS("[playlist]" + eol + "File1=http://a.example/" + eol + "Title1=" + t.raw + eol,
                   &b),
          IsOkAndHolds(ElementsAre(Entry{"http://a.example/", t.want})))
          << ::testing::PrintToString(t.raw);
    }
    // M3U titles must get the same decoding as PLS titles, so the rows are reused here.
    EXPECT_THAT(ParseM3U("#EXTINF:-1," + t.raw + "\nhttp://a.example/\n", &b),
                IsOkAndHolds(ElementsAre(Entry{"http://a.example/", t.want})))
        << ::testing::PrintToString(t.raw);
  }
}

TEST(ParseM3U, TitlesCommentsAndHLS) {
  const url::URL b = Base("http://radio.example/m/list.m3u");
  // A title waits for the next address and survives an ordinary comment in between, then is used
  // up: b.mp3 has none. Runs of blanks inside it shrink to one, and an EXTINF line without a comma
  // gives an empty title.
  auto r = ParseM3U(
      "#EXTM3U\n"
      "#EXTINF:-1,Morning  Show\n"
      "# a comment keeps the title\n"
      "live.aac\n"
      "http://other.example/b.mp3\n"
      "#EXTINF:10\n"
      "http://third.example/\n",
      &b);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_THAT(
      *r, ElementsAre(Entry{"http://radio.example/m/live.aac", "Morning Show"},
                      Entry{"http://other.example/b.mp3", ""}, Entry{"http://third.example/", ""}));
  // One HLS tag turns the whole document away, even when a usable address came before it; the
  // distinct error lets a caller tell a stream manifest from a broken playlist.
  EXPECT_THAT(ParseM3U("http://a.example/\n#EXT-X-TARGETDURATION:6\n", &b),
              ErrorIs(media::ErrHLSDocument));
  std::string many;
  for (int i = 0; i < 150; ++i) many += "http://h.example/" + std::to_string(i) + "\n";
  // Addresses past the hundredth are dropped and the list still succeeds.
  EXPECT_THAT(ParseM3U(many, &b), IsOkAndHolds(SizeIs(100)));
  EXPECT_THAT(ParseM3U("#EXTM3U\n# only comments\n", &b),
              ErrorHasText("streamio: invalid playlist: no entries"));
}

// The same document with Mac line ends and as Windows tools save it in
// UTF-16 (both byte orders, with the byte-order mark).
TEST(ParseM3U, CarriageReturnLinesAndUTF16) {
  const url::URL b = Base("http://radio.example/m/list.m3u");
  const std::string doc =
      "#EXTM3U\n#EXTINF:-1,Caf\xC3\xA9 \xF0\x9F\x8E\xB5\nlive.aac\nhttp://other.example/b.mp3\n";
  // In the mixed forms a line feed appears only after a carriage return, and there a lone CR must
  // end a line. The bare line-feed document further down asks for the opposite: a CR inside its
  // title becomes a blank.
  const std::string cases[] = {
      Replaced(doc, "\r"),
      Replaced(doc, "\r", 2),
      Replaced(doc, "\r", 3),
      UTF16(doc, false),
      UTF16(Replaced(doc, "\r\n"), false),
      UTF16(doc, true),
      UTF16(Replaced(doc, "\r"), true),
      UTF16(Replaced(doc, "\r", 2), false),
  };
  for (const std::string& c : cases) {
    EXPECT_THAT(ParseM3U(c, &b), IsOkAndHolds(ElementsAre(Entry{"http://radio.example/m/live.aac",
                                                                "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
                                                          Entry{"http://other.example/b.mp3", ""})))
        << ::testing::PrintToString(c);
  }
  // The HLS check has to work on the decoded text, because in UTF-16 the tag's letters are
  // separated by zero bytes.
  EXPECT_THAT(ParseM3U(UTF16("http://a.example/\n#EXT-X-TARGETDURATION:6\n", false), &b),
              ErrorIs(media::ErrHLSDocument));
  // A carriage return inside a line-feed document stays part of its line.
  EXPECT_THAT(ParseM3U("#EXTINF:-1,One\rTwo\nlive.aac\n", &b),
              IsOkAndHolds(ElementsAre(Entry{"http://radio.example/m/live.aac", "One Two"})));
  // Lines ended by CR have the same cap: 8193 bytes before the terminator is one too many.
  EXPECT_THAT(ParseM3U(std::string(8193, 'c') + "\r", &b),
              ErrorHasText("streamio: invalid playlist: line over 8192 bytes"));
}

TEST(ParseASX, EntriesTitlesAndBase) {
  const url::URL b = Base("http://radio.example/a/list.asx");
  // Element and attribute names match in any case, and attribute values may lack quotes. The title
  // stands between two references of its entry and must reach both, so it cannot be attached only
  // to what follows it. The base works forward only: first.mp3 and second.mp3 resolve against the
  // document, next.asx against the CDN address.
  auto r = ParseASX(
      "<ASX version=3>\n"
      " <title>The playlist's own title</title>\n"
      " <Ref HREF=\"http://outside.example/\"/>\n"
      " <entry>\n"
      "  <ref href=\"first.mp3\"/>\n"
      "  <TITLE>Rock &amp; Roll &unknown; </TITLE>\n"
      "  <ref href=second.mp3 />\n"
      " </entry>\n"
      " <base href=\"http://cdn.example/x/\"/>\n"
      " <entry><entryref href=\"next.asx\"/></entry>\n"
      "</asx>\n",
      &b);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The playlist's own title does not leak into a reference outside an entry. A known entity is
  // decoded, while an unknown one stays in the text as written instead of failing the document.
  EXPECT_THAT(*r, ElementsAre(Entry{"http://outside.example/", ""},
                              Entry{"http://radio.example/a/first.mp3", "Rock & Roll &unknown;"},
                              Entry{"http://radio.example/a/second.mp3", "Rock & Roll &unknown;"},
                              Entry{"http://cdn.example/x/next.asx", ""}));
}

TEST(ParseASX, BrokenDocumentsAndCharsets) {
  const url::URL b = Base();
  // Markup that breaks after an entry has been read costs only the rest: what was collected is
  // returned.
  EXPECT_THAT(ParseASX("<asx><entry><ref href=\"http://ok.example/\"/></entry><<<broken", &b),
              IsOkAndHolds(ElementsAre(Entry{"http://ok.example/", ""})));
  // Here the break comes before the first reference, so there is nothing to return and the
  // parser's error surfaces; the later reference is never reached.
  auto broken = ParseASX("<asx><entry><<<broken <ref href=\"http://late.example/\"/>", &b);
  EXPECT_THAT(broken, ErrorIs(media::ErrInvalidPlaylist));
  EXPECT_THAT(broken, ErrorHasText(HasSubstr("streamio: invalid playlist: xml: ")));
  // A declared charset the reader does not support fails the document even though its bytes are
  // plain ASCII.
  EXPECT_THAT(
      ParseASX("<?xml version=\"1.0\" encoding=\"KOI8-R\"?><asx><ref href=\"http://a/\"/></asx>",
               &b),
      ErrorHasText("streamio: invalid playlist: charset \"KOI8-R\""));
  auto cp1251 = ParseASX(
      "<?xml version='1.0' encoding='windows-1251'?>"
      "<asx><entry><title>\xcf\xf0\xe8\xe2\xe5\xf2</title><ref "
      "href='http://a.example/'/></entry></asx>",
      &b);
  EXPECT_THAT(cp1251, IsOkAndHolds(ElementsAre(Entry{"http://a.example/", "Привет"})));
}

// Only the declaration that opens the document (after a byte-order mark and
// white space) sets its charset; the text is converted once, so repeated
// declarations can neither re-decode it nor grow it (each conversion of high
// bytes into UTF-8 at least doubles them).
TEST(ParseASX, OnlyTheOpeningDeclarationSetsTheCharset) {
  const url::URL b = Base();
  // Each declaration is 26 bytes, so 28 of them and the high byte make 729. Were each one to
  // convert the text again, that single byte would grow to at least 2^28 bytes, or 256 MiB.
  std::string decls;
  for (int i = 0; i < 28; ++i) decls += "<?xml encoding=\"cp1251\"?>\n";
  std::string hostile = decls + "\xC0";
  ASSERT_EQ(hostile.size(), 729u);
  // This error shows the high byte was converted once: left alone, it would have been invalid
  // UTF-8.
  EXPECT_THAT(ParseASX(hostile, &b), ErrorHasText("streamio: invalid playlist: no entries"));
  EXPECT_THAT(ParseASX("\n" + decls + "\xC0", &b),
              ErrorHasText("streamio: invalid playlist: no entries"));

  // C0 is the Cyrillic letter А in Windows-1251. A second conversion would read its UTF-8 bytes D0
  // 90 as two other letters, so the exact title proves a single pass.
  EXPECT_THAT(
      ParseASX(decls + "<asx><entry><title>\xC0</title><ref href='http://a.example/'/></entry>",
               &b),
      IsOkAndHolds(ElementsAre(Entry{"http://a.example/", "А"})));

  const std::string radio =
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<asx version=\"3.0\"><entry>"
      "<title>\xD0\xE0\xE4\xE8\xEE</title><ref href=\"http://a.example/\"/></entry></asx>\n";
  struct Case {
    std::string lead;
    bool honoured;  // false: the declaration is a processing instruction, the text UTF-8
  };
  // A byte-order mark counts at the very start only; after a line feed it is ordinary text and,
  // like a comment or a letter, stops the declaration from opening the document.
  const Case cases[] = {
      {"", true},
      {"\n", true},
      {"  \r\n\t", true},
      {"\xEF\xBB\xBF", true},
      {"\xEF\xBB\xBF\r\n ", true},
      {"<!-- made by hand -->\n", false},
      {"x\n", false},
      {"\n\xEF\xBB\xBF", false},
  };
  for (const Case& c : cases) {
    auto r = ParseASX(c.lead + radio, &b);
    if (c.honoured) {
      EXPECT_THAT(r, IsOkAndHolds(ElementsAre(Entry{"http://a.example/", "Радио"})))
          << ::testing::PrintToString(c.lead);
    } else {
      // Read as UTF-8 the title fails at once, since D0 must be followed by a continuation byte
      // and E0 is not one. The title precedes the reference, so no entry has been gathered to fall
      // back on.
      EXPECT_THAT(r, ErrorHasText("streamio: invalid playlist: xml: invalid UTF-8"))
          << ::testing::PrintToString(c.lead);
    }
  }
  EXPECT_THAT(ParseASX("\xEF\xBB\xBF<?xml version='1.0' encoding='KOI8-R'?><asx/>", &b),
              ErrorHasText("streamio: invalid playlist: charset \"KOI8-R\""));
  EXPECT_THAT(
      ParseASX(" \n<?xml encoding=\"KOI8-R\"?><asx><ref href='http://a.example/'/></asx>", &b),
      ErrorHasText("streamio: invalid playlist: charset \"KOI8-R\""));
  // Further in, a declaration is a processing instruction like any other.
  EXPECT_THAT(ParseASX("<asx><?xml encoding=\"KOI8-R\"?><entry><title>\xC3\xA9</title>"
                       "<ref href='http://a.example/'/></entry></asx>",
                       &b),
              IsOkAndHolds(ElementsAre(Entry{"http://a.example/", "é"})));
}

// An end tag closes the innermost element of its name and everything inside
// it; a stray one changes nothing.
TEST(ParseASX, EndTagsCloseTheirElement) {
  const url::URL b = Base();
  struct Case {
    std::string_view doc;
    bool closed;  // every element closed at the end: "no entries", else an xml error
  };
  // None of these documents holds a reference, so the error alone reveals whether elements remain
  // open. In the fourth row the end tag of a also closes b but leaves asx open; in the last, the
  // end tag of b closes the a inside it, asx closes the next a, and the final end tag is stray.
  const Case cases[] = {
      {"<asx><a><entry><a></a></entry></a></asx>", true},
      {"<asx><a><b></a></asx>", true},
      {"<asx></x><a></asx>", true},
      {"<asx><a><b></a>", false},
      {"<asx><a><a></a>", false},
      {"<asx><b><a></b><a></asx></a>", true},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ParseASX(c.doc, &b),
                ErrorHasText(c.closed ? "streamio: invalid playlist: no entries"
                                      : "streamio: invalid playlist: xml: unexpected EOF"))
        << c.doc;
  }
}

TEST(ParseURLShortcut, Section) {
  const url::URL b = Base();
  // The key matches in any case, and blanks around the name, the value and the line are trimmed.
  EXPECT_THAT(ParseURLShortcut("[InternetShortcut]\r\n  Url = http://radio.example/s \r\n", &b),
              IsOkAndHolds(ElementsAre(Entry{"http://radio.example/s", ""})));
  // The same key in another section is ignored.
  EXPECT_THAT(ParseURLShortcut("[Other]\nURL=http://radio.example/s\n", &b),
              ErrorHasText("streamio: invalid playlist: no entries"));
  // An empty value does not end the search: the next URL line is taken and resolved like any
  // reference.
  EXPECT_THAT(ParseURLShortcut("[InternetShortcut]\nURL=\nURL=later.mp3\n", &b),
              IsOkAndHolds(ElementsAre(Entry{"http://radio.example/dir/later.mp3", ""})));
}

TEST(ParseWebloc, XMLPlists) {
  const url::URL b = Base();
  EXPECT_THAT(ParseWebloc("<?xml version=\"1.0\"?><plist><dict><key> URL </key>\n"
                          "<string>http://radio.example/s</string></dict></plist>",
                          &b),
              IsOkAndHolds(ElementsAre(Entry{"http://radio.example/s", ""})));
  // The string must follow its key; one that came earlier is not paired with it.
  EXPECT_THAT(
      ParseWebloc("<plist><dict><string>http://x/</string><key>URL</key></dict></plist>", &b),
      ErrorHasText("streamio: invalid playlist: no URL key"));
  // A document cut off inside the value reports the markup error, not a missing key.
  EXPECT_THAT(ParseWebloc("<plist><dict><key>URL</key><string>", &b),
              ErrorHasText(HasSubstr("streamio: invalid playlist: xml: ")));
}

// Property lists written by plistlib, the reference writer of the format.
TEST(ParseWebloc, PlistlibFixtures) {
  // Without the interpreter the test is skipped, not failed.
  SONAVEL_SKIP_UNLESS_PROGRAM("python3");
  testing::TempDir dir;
  // The script receives the temporary directory as its argument, and the loop below reads the
  // fixtures back from it, so `dir` has to live until the end of the test.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      testing::ProgramResult made,
      testing::RunProgram(
          {.argv = {"python3", SONAVEL_SOURCE_DIR "/tools/streamio/make_plist_fixtures.py",
                    dir.Path().string()}}));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const url::URL b = Base("http://radio.example/dir/a.webloc");
  struct Case {
    std::string file, want, error;
  };
  // An empty `error` marks a row that must succeed. In the UTF-16 row the non-ASCII path letters
  // come out as percent-escaped UTF-8, for example D1 8D for э.
  const Case cases[] = {
      {"ascii.webloc", "http://radio.example/live.pls", ""},
      {"xml.webloc", "http://radio.example/live.pls", ""},
      {"utf16.webloc", "http://radio.example/%D1%8D%D1%84%D0%B8%D1%80", ""},
      {"relative.webloc", "http://radio.example/streams/a.m3u", ""},
      {"many.webloc", "https://radio.example/many", ""},
      {"big.webloc", "https://radio.example/big", ""},
      {"nourl.webloc", "", "streamio: invalid playlist: binary plist: no URL key"},
      {"number.webloc", "", "streamio: invalid playlist: binary plist: type 0x10"},
  };
  for (const Case& c : cases) {
    auto r = ParsePlaylist(media::ContentKind::kWebloc, dir.Read(c.file), &b);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().Text();
      EXPECT_THAT(URLs(*r), ElementsAre(c.want)) << c.file;
    } else {
      EXPECT_THAT(r, ErrorHasText(c.error)) << c.file;
    }
  }
}

TEST(ParseWebloc, BrokenBinaryPlists) {
  // The 8-byte header and the 32-byte trailer need 40 bytes; this is 39.
  std::string b39 = "bplist00" + std::string(31, '\0');
  EXPECT_THAT(ParseWebloc(b39, nullptr),
              ErrorHasText("streamio: invalid playlist: binary plist: too short"));
  // Header, a dictionary of one pair whose key reference points past the
  // objects, the offset table and a trailer.
  std::string doc = "bplist00";
  doc += "\xD1\x05\x01";     // dict, count 1, key ref 5 (bad), value ref 1
  doc += "\x5F\x10\x03URL";  // unused
  // The table starts at 8 + 3 + 6 = 17. Its two one-byte offsets, 8 and 11, point at the
  // dictionary and the string.
  size_t table = doc.size();
  doc += std::string("\x08\x0B", 2);
  std::string trailer(32, '\0');
  // Bytes 6 and 7 give the width of an offset and of an object reference, one byte each. The three
  // numbers after them are 8-byte big-endian values, so setting the last byte of each is enough
  // while they stay below 256.
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 2;                         // two objects
  trailer[23] = 0;                         // top object 0
  trailer[31] = static_cast<char>(table);  // offset table
  // With two objects the valid references are 0 and 1. Key reference 5 is out of range, and the
  // pair simply does not match instead of being read from outside the table.
  EXPECT_THAT(ParseWebloc(doc + trailer, nullptr),
              ErrorHasText("streamio: invalid playlist: binary plist: no URL key"));
  // Offset 2 lies within the 8 header bytes, so the trailer is refused before an object is looked
  // up.
  trailer[31] = 2;  // offset table inside the header
  EXPECT_THAT(ParseWebloc(doc + trailer, nullptr),
              ErrorHasText("streamio: invalid playlist: binary plist: bad trailer"));
}

TEST(ParsePlaylist, KindsAndSize) {
  // The kind decides, not the bytes: this text would be a fine first line for an M3U, yet it is
  // refused as HLS.
  EXPECT_THAT(ParsePlaylist(media::ContentKind::kHLS, "#EXTM3U", nullptr),
              ErrorHasText("streamio: unsupported stream format: kind hls is not a playlist"));
  EXPECT_THAT(ParsePlaylist(media::ContentKind::kHTML, "<html>", nullptr),
              ErrorIs(media::ErrUnsupportedFormat));
  // One byte over the limit. The oversize error must also match the general invalid-playlist
  // error, so callers that test for the broader one still catch it.
  std::string huge(kMaxDocument + 1, '\n');
  for (auto kind : {media::ContentKind::kPLS, media::ContentKind::kM3U, media::ContentKind::kASX,
                    media::ContentKind::kWebloc, media::ContentKind::kURL}) {
    auto r = ParsePlaylist(kind, huge, nullptr);
    EXPECT_THAT(r, ErrorIs(media::errDocumentTooLarge));
    EXPECT_THAT(r, ErrorIs(media::ErrInvalidPlaylist));
  }
}

}  // namespace
}  // namespace sonavel::streamio::playlist
