/*
 * Feeds ParseFeed documents built from strings or read from testdata, and compares the show, the
 * episodes or the refusal code with fixed values. Most tests wrap a fragment in the same small
 * valid feed, so that a changed result can come only from that fragment. Limits are tested in
 * pairs, with the largest value that passes next to the first one that does not. The last test
 * calls the internal helpers for doctypes, namespaces and charsets directly. Tests share no
 * mutable state, so they can run in any order, but those with fixtures need a working directory
 * that holds testdata.
 */
#include "contracts/podcasts/feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/timeutil/timeutil.h"
#include "contracts/podcasts/internal.h"
#include "testing/matchers.h"

namespace sonavel::contracts::podcasts {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Field;

constexpr std::string_view kFeedURL = "https://feeds.example.com/show.xml";

// Binary mode keeps the bytes as they are on disk, which matters for fixtures in other charsets. A
// file that cannot be opened records a failure and yields an empty string, so the caller still
// runs on.
std::string Fixture(std::string_view name) {
  std::ifstream in("testdata/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The refusal code of a result: "" for success, the FeedError code, or the
// text of any other error.
std::string Code(const base::Result<Feed>& r) {
  if (r) return "";
  // A FeedError is looked for first because its code is the stable part. Other errors, such as
  // ErrInvalidIdentity, show up as their text, so they can never pass for success.
  if (const auto* fe = base::As<FeedError>(r.error())) return fe->Code;
  return r.error().Text();
}

std::string Item(std::string_view inner) { return "<item>" + std::string(inner) + "</item>"; }

// A small valid feed around `channelInner`.
std::string Feed1(std::string_view channelInner, std::string_view rssAttrs = "") {
  // rssAttrs goes straight after the version attribute and must begin with a space. The root
  // declares no namespaces, so fragments with itunes: or podcast: rely on the bare prefix being
  // recognised.
  return "<rss version=\"2.0\"" + std::string(rssAttrs) + "><channel><title>T</title>" +
         std::string(channelInner) + "</channel></rss>";
}

// Milliseconds since the epoch, as PublishedAt holds them, with any fraction of a second dropped.
// The parse result is dereferenced unchecked, so pass only well-formed times.
int64_t Ms(std::string_view rfc3339) {
  auto t = base::timeutil::ParseRFC3339Parts(rfc3339);
  return t->unixSeconds * 1000;
}

TEST(ParseFeedTest, ChannelAndItemFields) {
  auto r = ParseFeed(Fixture("basic.xml"), kFeedURL);
  ASSERT_THAT(r, IsOk());
  const FeedShow& s = r->Show;
  EXPECT_EQ(s.Title, "The Test Show");
  // The key is the feed's own guid in lower case, while PodcastGUID below keeps the letters as
  // they were written.
  EXPECT_EQ(s.ShowKey, "917393e3-1b1e-5cef-ace4-edaa54e1f810");
  EXPECT_EQ(s.PodcastGUID, "917393E3-1B1E-5CEF-ACE4-EDAA54E1F810");
  EXPECT_EQ(s.Author, "editor@example.com (Ed)");
  EXPECT_EQ(s.Description, "Show notes\nSecond & last");
  EXPECT_EQ(s.ArtworkURL, "https://example.com/art.png");  // itunes:image failed the check
  EXPECT_EQ(s.Language, "en-us");
  EXPECT_TRUE(s.Explicit);
  EXPECT_EQ(s.NewFeedURL, "https://new.example.com/feed");
  EXPECT_EQ(s.Link, "https://Example.com/show");
  EXPECT_TRUE(r->Blocked);

  // Dated episodes newest first, then undated; FeedOrder counts every item.
  ASSERT_EQ(r->Episodes.size(), 3u);
  // Number 1 is missing: that item gave no episode but still used up its place in the count.
  EXPECT_THAT(r->Episodes,
              ElementsAre(Field(&FeedEpisode::FeedOrder, 3), Field(&FeedEpisode::FeedOrder, 0),
                          Field(&FeedEpisode::FeedOrder, 2)));
  const FeedEpisode& e = r->Episodes[1];
  EXPECT_EQ(e.Title, "Episode 1");
  EXPECT_EQ(e.GUID, "ep-1");
  // The key is computed from the guid alone here. The episode without a guid, further down, gets
  // its key from the enclosure address instead.
  EXPECT_EQ(e.EpisodeKey, EpisodeKey(s.ShowKey, "ep-1", "").value());
  EXPECT_EQ(e.PublishedAt, Ms("2003-06-10T04:00:00Z"));
  // 3,723 seconds are 1 hour, 2 minutes and 3 seconds: 3600 + 120 + 3.
  EXPECT_EQ(e.DurationS, 3723);
  EXPECT_EQ(e.EnclosureURL, "https://cdn.example.com/1.mp3");
  EXPECT_EQ(e.EnclosureType, "audio/mpeg");
  EXPECT_EQ(e.EnclosureLength, 12345);
  EXPECT_EQ(e.Season, 2);
  // Zero is a real value here. An absent number would be nullopt, which does not compare equal to
  // 0.
  EXPECT_EQ(e.EpisodeNo, 0);
  EXPECT_EQ(e.EpisodeType, "trailer");
  EXPECT_FALSE(e.Explicit);  // "Clean" overrides the explicit show
  EXPECT_EQ(e.NotesHTML, "<p>Full notes</p>");
  EXPECT_EQ(e.ImageURL, "https://example.com/1.png");
  EXPECT_EQ(e.ChaptersURL, "https://example.com/1.json");
  EXPECT_EQ(e.Link, "https://example.com/1");
  EXPECT_THAT(e.Transcripts,
              ElementsAre(Transcript{"https://example.com/1.vtt", "text/vtt", "en", "captions"},
                          Transcript{"https://example.com/1.srt", "application/srt", "", ""}));

  const FeedEpisode& named = r->Episodes[2];
  EXPECT_EQ(named.Title, "Hello World");
  EXPECT_TRUE(named.Explicit);  // inherited
  EXPECT_EQ(named.EnclosureLength, std::nullopt);
  EXPECT_EQ(named.EpisodeType, "");
  EXPECT_EQ(named.GUID, "");
  EXPECT_EQ(named.EpisodeKey, EpisodeKey(s.ShowKey, "", "https://cdn.example.com/3.mp3").value());
  EXPECT_EQ(r->Episodes[0].Title, "2003-06-11");
}

TEST(ParseFeedTest, RefusalsOfTheDocument) {
  // Valid by itself, so a refusal below comes from what is put around it or cut from it. The last
  // cases, where it is read normally, confirm that.
  const std::string feed = Feed1(Item("<title>a</title><enclosure url='https://x/a.mp3'/>"));
  // Roughly, not_a_feed is for a document that never shows itself to be RSS, and parse is for one
  // that does but breaks a rule. An rss root with no channel is not_a_feed, while a channel with
  // no title, or a blank one, is parse. An empty code means the feed is accepted.
  const std::pair<std::string, std::string_view> cases[] = {
      {"{\"rss\":1}", "not_a_feed"},
      {"\xef\xbb\xbf\r\n\n  [1,2]", "not_a_feed"},
      {"just some text", "not_a_feed"},
      {"", "not_a_feed"},
      {"<!DOCTYPE html><html><body>x</body></html>", "not_a_feed"},
      {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\"><html/>", "not_a_feed"},
      {"<!doctype html><html></html>", "not_a_feed"},
      {"<?xml version='1.0'?><feed xmlns='http://www.w3.org/2005/Atom'><title>A</title></feed>",
       "not_a_feed"},
      {"<?xml version='1.0'?><!DOCTYPE rss SYSTEM 'rss.dtd'>" + feed, "parse"},
      {"<!DOCTYPE rss [<!ENTITY a 'b'>]>" + feed, "parse"},
      {Fixture("doctype.xml"), "parse"},  // entities are never expanded
      {feed.substr(0, feed.find("</item>")), "parse"},
      {"<rss><channel><title>T</title>&nbsp;</channel></rss>", "parse"},
      {"<rss><channel><title>T</title></channel>", "parse"},
      {"<rss version='2.0'/>", "not_a_feed"},
      {"<rss><item/></rss>", "not_a_feed"},
      {"<rss><channel><title> \n\t </title></channel></rss>", "parse"},
      {"<rss><channel></channel></rss>", "parse"},
      {"<rss><channel><title>T</title><x></y></channel></rss>", "parse"},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + feed, "parse"},
      {"<?xml version=\"1.0\" encoding=\"utf8\"?>" + feed, "parse"},
      {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>" + feed, "parse"},
      {"<?xml version=\"1.0\" encoding=\"windows-1250\"?>" + feed, "parse"},
      {"<rss><channel><title>\xff</title></channel></rss>", "parse"},
      {"\xff<rss/>", "not_a_feed"},
      // Markup declarations ahead of the root, in any letter case.
      {"<!doctype rss>" + feed, "parse"},
      {"<!ENTITY x 'y'>" + feed, "parse"},
      {"<!DOCTYPE rss [<!-- <!ENTITY -->]>" + feed, "parse"},
      {"<?xml-stylesheet href='s'?>\n<!-- c --><!doctype HTML system 'a>b'><html/>", "not_a_feed"},
      {"<!doctype rss" + feed, "not_a_feed"},                  // never closed
      {"<!-- a -- b --><!DOCTYPE rss>" + feed, "not_a_feed"},  // a broken comment comes first
      // Whatever follows the root's end tag is never read.
      {feed + "<garbage \xff & <<", ""},
      {"\xef\xbb\xbf  \n" + feed, ""},
      {"<?xml version='1.0' encoding='cp1251'?><?xml version='1.0'?>" + feed, ""},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(Code(ParseFeed(body, kFeedURL)), code) << body;
}

// `ascii` as UTF-16, little- or big-endian.
std::string UTF16(std::string_view ascii, bool little) {
  // Pairs each character with a zero byte: 'A' becomes 41 00 in little-endian and 00 41 in
  // big-endian. That is right for ASCII only. No byte-order mark is written, so callers add one
  // where they want it.
  std::string out;
  // The braces build a string of exactly two characters; a plain C string would end at the zero
  // byte.
  for (char c : ascii) out += little ? std::string{c, '\0'} : std::string{'\0', c};
  return out;
}

TEST(ParseFeedTest, BytesAreNeverDecodedAsAnotherEncoding) {
  // The reader takes UTF-8 and the declared single-byte charsets only: a
  // UTF-16 document, or a byte-order mark behind the declaration, is text
  // ahead of the root.
  const std::string feed = Feed1(Item("<title>a</title><enclosure url='https://x/a.mp3'/>"));
  // The cases cover UTF-16 with a mark, with a declaration and with neither, then a UTF-8 mark in
  // the wrong place or doubled, and a single-byte charset declared over UTF-16 bytes.
  const std::string cases[] = {
      "\xff\xfe" + UTF16(feed, true),
      "\xfe\xff" + UTF16(feed, false),
      UTF16("<?xml version='1.0' encoding='UTF-16'?>" + feed, true),
      UTF16(feed, false),
      "<?xml version='1.0'?>\xef\xbb\xbf" + feed,
      "\xef\xbb\xbf\xef\xbb\xbf" + feed,
      "<?xml version='1.0' encoding='latin1'?>" + UTF16(feed, false),
  };
  for (const std::string& body : cases) {
    EXPECT_EQ(Code(ParseFeed(body, kFeedURL)), "not_a_feed") << body;
  }
}

TEST(ParseFeedTest, Bounds) {
  // Nesting: the root is level 1, so 32 levels pass and 33 fail.
  auto nested = [](int levels) {
    std::string inner;
    // Counting starts at 3 because rss and channel already take levels 1 and 2, so nested(32) adds
    // 30 elements.
    for (int i = 3; i <= levels; ++i) inner += "<x>";
    for (int i = 3; i <= levels; ++i) inner += "</x>";
    return "<rss><channel><title>T</title>" + inner + "</channel></rss>";
  };
  EXPECT_EQ(Code(ParseFeed(nested(32), kFeedURL)), "");
  EXPECT_EQ(Code(ParseFeed(nested(33), kFeedURL)), "parse");

  auto attrs = [](int n) {
    std::string a;
    // Each prefix gets its own number because a repeated attribute name would make the document
    // malformed for another reason.
    for (int i = 0; i < n; ++i) a += " xmlns:n" + std::to_string(i) + "='urn:x'";
    return a;
  };
  // The root carries version="2.0" too: namespace declarations count.
  EXPECT_EQ(Code(ParseFeed(Feed1("", attrs(31)), kFeedURL)), "");
  // With version, 31 declarations make 32 attributes, which pass, and 32 make 33, which do not.
  EXPECT_EQ(Code(ParseFeed(Feed1("", attrs(32)), kFeedURL)), "parse");

  std::string elements;
  for (int i = 0; i < 127997; ++i) elements += "<e/>";
  EXPECT_EQ(Code(ParseFeed(Feed1(elements), kFeedURL)), "");  // 128,000 with rss, channel, title
  EXPECT_EQ(Code(ParseFeed(Feed1(elements + "<e/>"), kFeedURL)), "parse");

  // Exactly 1,048,576 bytes, the most one element may hold. Below, a single CDATA byte takes it
  // over.
  std::string text(1 << 20, 'a');
  EXPECT_EQ(Code(ParseFeed(Feed1("<description>" + text + "</description>"), kFeedURL)), "");
  // Text is counted per element, CDATA included, while it arrives.
  EXPECT_EQ(
      Code(ParseFeed(Feed1("<description>" + text + "<![CDATA[b]]></description>"), kFeedURL)),
      "parse");
}

TEST(ParseFeedTest, SixteenMebibyteBoundary) {
  const std::string head = "<rss><channel><title>T</title><!--";
  const std::string tail = "--></channel></rss>";
  // The filler sits in a comment, so the body reaches the cap without adding elements or nearing
  // the limit on an element's text. Head and tail take 53 bytes, which leaves 16,777,163 for the
  // filler.
  std::string body = head + std::string((16u << 20) - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), 16777216u);
  EXPECT_EQ(Code(ParseFeed(body, kFeedURL)), "");
  // The extra byte goes inside the comment, so the document stays well formed and only its size
  // changes.
  body.insert(head.size(), "x");
  EXPECT_EQ(Code(ParseFeed(body, kFeedURL)), "too_large");
  // The size is judged before anything is read.
  EXPECT_EQ(Code(ParseFeed(std::string(16777217, '{'), kFeedURL)), "too_large");
}

// A feed at the size cap whose items have no title and notes at their own
// cap that close thousands of lists never opened: every item takes its
// title from the notes' text.
TEST(ParseFeedTest, UntitledItemsWithHostileNotesAtTheCap) {
  std::string notes;
  for (int i = 0; i < 16000; ++i) notes += "<ul>";
  for (int i = 0; i < 22000; ++i) notes += "</ol>";
  notes += "Episode text";
  std::string body = "<rss version=\"2.0\"><channel><title>T</title>";
  int items = 0;
  for (;;) {
    std::string item = fmt::format(
        "<item><guid>g{}</guid><enclosure url='https://x/{}.mp3'/>"
        "<description><![CDATA[{}]]></description></item>",
        items, items, notes);
    // The tail added after the loop is 16 bytes long, and the 20 reserved here keep the finished
    // body within the cap.
    if (body.size() + item.size() + 20 > (16u << 20)) break;
    body += item;
    ++items;
  }
  body += "</channel></rss>";
  auto feed = ParseFeed(body, kFeedURL);
  ASSERT_THAT(feed, IsOk());
  // Guids and addresses all differ, so no item may be lost as a duplicate.
  ASSERT_EQ(feed->Episodes.size(), static_cast<size_t>(items));
  // Keeps the test from passing on a nearly empty feed. Each item is about 174 KB, so around 96
  // fit.
  EXPECT_GE(items, 60);
  for (const FeedEpisode& ep : feed->Episodes) EXPECT_EQ(ep.Title, "Episode text");
}

TEST(ParseFeedTest, CharsetsAndPrefixes) {
  auto cp = ParseFeed(Fixture("cp1251.xml"), kFeedURL);
  ASSERT_THAT(cp, IsOk());
  EXPECT_EQ(cp->Show.Title, "Радио «Подкаст»");
  EXPECT_EQ(cp->Show.Description, "Выпуск №1 — ёжик");
  ASSERT_EQ(cp->Episodes.size(), 1u);
  EXPECT_EQ(cp->Episodes[0].Title, "Эфир");

  // The show title shows the converted text as it is.
  auto title = [](std::string_view declaration, std::string_view bytes) {
    auto r = ParseFeed(std::string(declaration) + "<rss><channel><title>" + std::string(bytes) +
                           "</title></channel></rss>",
                       kFeedURL);
    // A refusal comes back as text with its code, so a failed case prints the reason instead of
    // crashing on an empty result.
    return r ? r->Show.Title : "refused: " + Code(r);
  };
  // Byte E9 is U+00E9 in Latin-1, which is C3 A9 in UTF-8.
  EXPECT_EQ(title("<?xml version='1.0' encoding='ISO-8859-1'?>", "caf\xe9"), "caf\xc3\xa9");
  // The charset name is accepted with spaces around it and in any letter case. Byte 80 is the euro
  // sign in this charset, while 81 has no character and becomes the control code U+0081 instead of
  // an error.
  EXPECT_EQ(title("<?xml version=\"1.0\" encoding = \" wINDOWS-1252 \" ?>", "\x80 \x81"),
            "\xe2\x82\xac \xc2\x81");
  EXPECT_EQ(title("<?xml version='1.0' encoding='koi8-r'?>", "\xf0\xd2\xc9"), "При");
  // A byte above the ASCII range is also carried over, as U+0080, not refused.
  EXPECT_EQ(title("<?xml version='1.0' encoding='us-ascii'?>", "\x80"), "\xc2\x80");
  EXPECT_EQ(title("<?xml version='1.0' encoding='UTF-8'?>", "caf\xc3\xa9"), "caf\xc3\xa9");
  // With no charset declared the text must be UTF-8, and a lone E9 is not.
  EXPECT_EQ(title("<?xml version='1.0'?>", "caf\xe9"), "refused: parse");

  auto undeclared = ParseFeed(Fixture("undeclared.xml"), kFeedURL);
  ASSERT_THAT(undeclared, IsOk());
  EXPECT_EQ(undeclared->Show.Author, "Someone");
  EXPECT_TRUE(undeclared->Show.Explicit);
  ASSERT_EQ(undeclared->Episodes.size(), 1u);
  EXPECT_EQ(undeclared->Episodes[0].DurationS, 90);
  EXPECT_EQ(undeclared->Episodes[0].NotesHTML, "<b>bold</b>");
  EXPECT_EQ(undeclared->Episodes[0].ChaptersURL, "https://example.com/u.json");

  // An rss root in a namespace of its own reads like plain RSS; elements of
  // other unknown namespaces are not plain.
  auto own = ParseFeed(
      "<r:rss xmlns:r='urn:example:rss' xmlns:i='http://www.itunes.com/dtds/podcast-1.0.dtd'>"
      "<r:channel><r:title>Own</r:title><i:author>A</i:author><x:title>no</x:title>"
      "<r:item><r:title>E</r:title><r:enclosure url='https://x/e.mp3'/></r:item>"
      "</r:channel></r:rss>",
      kFeedURL);
  ASSERT_THAT(own, IsOk());
  // The x prefix is never declared, so x:title belongs to an unknown namespace and does not count
  // as a title of the show.
  EXPECT_EQ(own->Show.Title, "Own");
  // The prefix i is unusual, so the author is found through the namespace address it is bound to.
  EXPECT_EQ(own->Show.Author, "A");
  EXPECT_EQ(own->Episodes.size(), 1u);
  // The same holds when the root's own namespace is the default one and no element carries a
  // prefix.
  auto defaultNS =
      ParseFeed("<rss xmlns='urn:example:rss'><channel><title>D</title></channel></rss>", kFeedURL);
  ASSERT_THAT(defaultNS, IsOk());
  EXPECT_EQ(defaultNS->Show.Title, "D");
}

TEST(ParseFeedTest, CDATAAndEntities) {
  auto r = ParseFeed(Fixture("cdata.xml"), kFeedURL);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Show.Title, "Tom &amp; Jerry");     // entity text inside CDATA stays as written
  EXPECT_EQ(r->Show.Description, "a\u00a0b & c");  // descriptions pass the HTML rules
  ASSERT_EQ(r->Episodes.size(), 1u);
  EXPECT_EQ(r->Episodes[0].Title, "x <y> z");
  // Notes remain HTML, so the no-break space is written as an entity, where the show's description
  // above holds the character itself.
  EXPECT_EQ(r->Episodes[0].NotesHTML, "<p>1&nbsp;2</p>");
}

TEST(ParseFeedTest, EpisodesDedupedOrderedAndCapped) {
  std::string items;
  // 7919 shares no factor with 2500, so i * 7919 % 2500 hits each day from 0 to 2499 exactly once:
  // item 1 gets day 419 and item 2 gets day 838. The largest product, 19,789,581, fits an int.
  for (int i = 0; i < 2500; ++i) {
    // Dates spread over the days in an order unlike the document's.
    int day = (i * 7919) % 2500;
    // The dates are in RFC 3339 form, so this also shows that pubDate is not limited to the
    // mail-style dates used elsewhere.
    items += Item("<title>e" + std::to_string(i) + "</title><guid>g" + std::to_string(i) +
                  "</guid><enclosure url='https://x/" + std::to_string(i) + ".mp3'/><pubDate>" +
                  base::timeutil::FormatRFC3339(
                      base::timeutil::Time(std::chrono::hours(24) * (10000 + day))) +
                  "</pubDate>");
  }
  // The 2,500 dated items outrank this one and fill the cap alone, so it must not appear in the
  // result.
  items += Item("<title>undated</title><enclosure url='https://x/u.mp3'/>");
  auto r = ParseFeed(Feed1(items), kFeedURL);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->Episodes.size(), 2000u);
  for (size_t i = 1; i < r->Episodes.size(); ++i) {
    // The comparison is strict because no two items share a day. Dereferencing is fine only while
    // every kept episode has a date.
    ASSERT_GT(*r->Episodes[i - 1].PublishedAt, *r->Episodes[i].PublishedAt);
  }
  // The newest is day 2499 and, with 2,000 kept, the oldest is day 500. So the cap is applied
  // after sorting; taking the first 2,000 items of the document would leave other days. The
  // int64_t start keeps the product from overflowing an int.
  EXPECT_EQ(r->Episodes.front().PublishedAt, int64_t{(10000 + 2499)} * 86400000);
  EXPECT_EQ(r->Episodes.back().PublishedAt, int64_t{(10000 + 500)} * 86400000);

  // Undated episodes come after all dated ones, in document order; a
  // repeated guid keeps the first and leaves a gap in FeedOrder.
  std::string few = Item("<title>u1</title><enclosure url='https://x/1.mp3'/>") +
                    Item(
                        "<title>d</title><enclosure url='https://x/2.mp3'/>"
                        "<pubDate>Tue, 10 Jun 2003 04:00:00 GMT</pubDate>") +
                    Item("<title>u2</title><guid>same</guid><enclosure url='https://x/3.mp3'/>") +
                    Item("<title>u3</title><guid>same</guid><enclosure url='https://x/4.mp3'/>") +
                    Item("<title>u4</title><enclosure url='https://x/5.mp3'/>");
  r = ParseFeed(Feed1(few), kFeedURL);
  ASSERT_THAT(r, IsOk());
  std::vector<std::pair<std::string, int64_t>> got;
  for (const FeedEpisode& e : r->Episodes) got.emplace_back(e.Title, e.FeedOrder);
  // Item 1 has the only date and leads. Items 0, 2 and 4 follow in document order, and item 3 is
  // gone because it repeats the guid of item 2.
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, int64_t>{"d", 1}, std::pair{"u1", 0},
                               std::pair{"u2", 2}, std::pair{"u4", 4}));
}

TEST(ParseFeedTest, IdentityOfTheShow) {
  std::string feed = Feed1(Item("<title>a</title><enclosure url='https://x/a.mp3'/>"));
  // Scheme and host are in mixed case, and the address has the default port and a trailing slash.
  // The key must equal the hash of the plain https form, so all these spellings lead to one show.
  auto r = ParseFeed(feed, "HTTP://Feeds.Example.com:80/show.xml/");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Show.ShowKey, hashHex("https://feeds.example.com/show.xml"));
  EXPECT_EQ(r->Show.PodcastGUID, "");
  auto bad = ParseFeed(feed, "ftp://feeds.example.com/show.xml");
  EXPECT_THAT(bad, ErrorIs(ErrInvalidIdentity));
  // A bad address is a fault of the caller's input, not of the document, so it must not look like
  // a FeedError with a code.
  EXPECT_EQ(base::As<FeedError>(bad.error()), nullptr);
  // A usable guid needs no address.
  EXPECT_THAT(ParseFeed(Feed1("<podcast:guid>917393e3-1b1e-5cef-ace4-edaa54e1f810</podcast:guid>"),
                        "ftp://x"),
              IsOk());
}

// An item that lists a cover or a transcript as an enclosure besides its
// sound plays the sound.
TEST(ParseFeedTest, TheEpisodeIsTheFirstAudioEnclosure) {
  struct Case {
    std::string enclosures;
    std::string wantURL, wantType;  // empty URL: the item is dropped
  };
  // A declared type decides before the file extension does: a.mp3 marked image/jpeg loses to the
  // audio/opus entry. Without a type, the extension must end the path, in any letter case and
  // ignoring query and fragment, so a.mp3/cover does not count. In the last case the audio entry
  // is picked before its address is checked, so its ftp address drops the item and the cover does
  // not step in. Types are trimmed but keep their letter case.
  const Case cases[] = {
      {"<enclosure url='https://x/c.jpg' type='image/jpeg'/>"
       "<enclosure url='https://x/a.mp3' type='audio/mpeg' length='9'/>",
       "https://x/a.mp3", "audio/mpeg"},
      {"<enclosure url='https://x/t.vtt' type='text/vtt'/>"
       "<enclosure url='https://x/a' type=' Audio/MP4 '/>",
       "https://x/a", "Audio/MP4"},
      {"<enclosure url='https://x/c.jpg'/><enclosure url='https://x/s.M4A?t=1'/>",
       "https://x/s.M4A?t=1", ""},
      {"<enclosure url='https://x/a.mp3/cover'/><enclosure url='https://x/b.ogg#x'/>",
       "https://x/b.ogg#x", ""},
      {"<enclosure url='https://x/a.mp3' type='image/jpeg'/>"
       "<enclosure url='https://x/b.opus' type='audio/opus'/>",
       "https://x/b.opus", "audio/opus"},
      // No audio enclosure: the first one, as before.
      {"<enclosure url='https://x/v.mp4' type='video/mp4'/>"
       "<enclosure url='https://x/c.jpg' type='image/jpeg'/>",
       "https://x/v.mp4", "video/mp4"},
      {"<enclosure url='https://x/a.mp3'/><enclosure url='https://x/b.mp3'/>", "https://x/a.mp3",
       ""},
      {"<enclosure url='https://x/c.jpg' type='image/jpeg'/>"
       "<enclosure url='ftp://x/a.mp3' type='audio/mpeg'/>",
       "", ""},
  };
  for (const Case& c : cases) {
    auto r = ParseFeed(Feed1(Item("<title>t</title><guid>g</guid>" + c.enclosures)), kFeedURL);
    ASSERT_THAT(r, IsOk()) << c.enclosures;
    // Dropped items end here, because the checks below read Episodes[0].
    if (c.wantURL.empty()) {
      EXPECT_THAT(r->Episodes, ::testing::IsEmpty()) << c.enclosures;
      continue;
    }
    ASSERT_EQ(r->Episodes.size(), 1u) << c.enclosures;
    EXPECT_EQ(r->Episodes[0].EnclosureURL, c.wantURL) << c.enclosures;
    EXPECT_EQ(r->Episodes[0].EnclosureType, c.wantType) << c.enclosures;
  }
}

TEST(ParseFeedTest, ItemRules) {
  // Wraps one item in a feed and returns its episode, or nullopt if the item was dropped. Checks
  // that use -> on the result therefore need an item with a usable enclosure.
  auto one = [](std::string_view inner, std::string_view channel = "") {
    auto r = ParseFeed(Feed1(std::string(channel) + Item(inner)), kFeedURL);
    EXPECT_THAT(r, IsOk());
    return r->Episodes.empty() ? std::optional<FeedEpisode>() : r->Episodes[0];
  };
  const std::string enc = "<enclosure url='https://x/a.mp3'/>";
  EXPECT_FALSE(one("<title>t</title><enclosure url='ftp://x/a.mp3'/>"));
  EXPECT_FALSE(one("<title>t</title><enclosure url='https://x/a b.mp3'/>"));
  EXPECT_FALSE(one("<title>t</title>"));
  // A length of zero is treated as unknown, not as an empty file.
  EXPECT_EQ(one("<title>t</title><enclosure url='https://x/a.mp3' length='0'/>")->EnclosureLength,
            std::nullopt);
  EXPECT_EQ(
      one("<title>t</title><itunes:episodeType> BONUS </itunes:episodeType>" + enc)->EpisodeType,
      "bonus");
  // A word outside the known episode types is cleared, not passed on.
  EXPECT_EQ(
      one("<title>t</title><itunes:episodeType>extra</itunes:episodeType>" + enc)->EpisodeType, "");
  // One character over the limit clears the guid as a whole, since a cut one could match another
  // episode's. The key is still there, made from the enclosure address.
  std::string longGUID(1001, 'g');
  auto cleared = one("<title>t</title><guid>" + longGUID + "</guid>" + enc);
  EXPECT_EQ(cleared->GUID, "");
  EXPECT_EQ(cleared->EpisodeKey.size(), 64u);
  EXPECT_EQ(one("<title>t</title><guid>" + longGUID.substr(1) + "</guid>" + enc)->GUID.size(),
            1000u);
  EXPECT_TRUE(one("<title>t</title>" + enc, "<itunes:explicit>yes</itunes:explicit>")->Explicit);
  // The item's own value wins over the show's, even when it says no.
  EXPECT_FALSE(one("<title>t</title><itunes:explicit>no</itunes:explicit>" + enc,
                   "<itunes:explicit>yes</itunes:explicit>")
                   ->Explicit);
  // Notes: content:encoded, then description, then itunes:summary; cut raw.
  EXPECT_EQ(one("<title>t</title><content:encoded> </content:encoded><description>d</description>"
                "<itunes:summary>s</itunes:summary>" +
                enc)
                ->NotesHTML,
            "d");
  // One byte over the limit, with a two-byte character across the edge. Cutting at the limit would
  // split it, so the whole character goes and kMaxNotesBytes - 1 bytes remain.
  std::string big = std::string(kMaxNotesBytes - 1, 'n') + "\xc3\xa9";
  EXPECT_EQ(one("<title>t</title><description>" + big + "</description>" + enc)->NotesHTML.size(),
            kMaxNotesBytes - 1);
  // A long fallback title is cut to 80 code points before folding.
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  // The first 80 characters are 16 times "word ", and folding then drops the last space, which
  // leaves 79.
  EXPECT_EQ(one("<description>" + words + "</description>" + enc)->Title, words.substr(0, 79));
  std::string title(600, 't');
  // Unlike an overlong guid, an overlong title is cut to its limit and kept.
  EXPECT_EQ(one("<title>" + title + "</title>" + enc)->Title.size(), 500u);
  // Several block elements: all of them count.
  auto r = ParseFeed(Feed1("<itunes:block>no</itunes:block><itunes:block> YES </itunes:block>"),
                     kFeedURL);
  // A single yes among the elements is enough, here after a no, with spaces around it and in
  // capitals.
  EXPECT_TRUE(r->Blocked);
  r = ParseFeed(Feed1("<itunes:block>no</itunes:block>"), kFeedURL);
  EXPECT_FALSE(r->Blocked);
}

TEST(ParseFeedTest, ShowImageFallbackAndJSON) {
  auto r = ParseFeed(
      Feed1("<itunes:image href=' https://x/i.png '/><image><url>https://x/rss.png</url></image>"
            "<language>" +
            std::string(36, 'a') + "</language>" +
            Item("<title>t &lt;1&gt;</title><itunes:image href='ftp://x'/>"
                 "<enclosure url='https://x/a.mp3'/><podcast:transcript url='https://x/t'/>")),
      kFeedURL);
  ASSERT_THAT(r, IsOk());
  // The itunes image, trimmed of its space, wins over the plain RSS image when its address is
  // usable.
  EXPECT_EQ(r->Show.ArtworkURL, "https://x/i.png");
  // The tag is 36 characters long, one over the limit, so it is cleared and not shortened.
  EXPECT_EQ(r->Show.Language, "");
  EXPECT_EQ(r->Episodes[0].ImageURL, std::nullopt);  // no fallback for items
  // The JSON is compared from both ends, leaving out only the episode key in the middle. Field
  // order is part of the check. Absent numbers, dates and addresses are null while absent text is
  // mostly an empty string, a transcript leaves out its empty fields, and angle brackets are
  // escaped.
  std::string json = FeedJSON(*r);
  EXPECT_THAT(
      json,
      ::testing::StartsWith(
          R"({"show":{"show_key":")" + hashHex("https://feeds.example.com/show.xml") +
          R"(","title":"T","author":"","description":"","artwork_url":"https://x/i.png","language":"","explicit":false,"podcast_guid":"","new_feed_url":null,"link":""},"episodes":[{"episode_key":")"));
  EXPECT_THAT(
      json,
      ::testing::EndsWith(
          R"(","guid":"","title":"t \u003c1\u003e","published_at":null,"duration_s":null,"enclosure_url":"https://x/a.mp3","enclosure_type":"","enclosure_length":null,"season":null,"episode_no":null,"episode_type":"","explicit":false,"notes_html":"","image_url":null,"chapters_url":null,"link":"","transcripts":[{"url":"https://x/t","type":""}],"feed_order":0}]})"));
}

TEST(FeedTreeTest, HelpersAndNamespaces) {
  // The argument is the text between "<!" and ">". Letter case and leading space do not matter,
  // but white space must separate the two words, so DOCTYPEhtml is no match.
  EXPECT_TRUE(internal::isHTMLDoctype("DOCTYPE html"));
  EXPECT_TRUE(internal::isHTMLDoctype(" doctype\tHTML PUBLIC \"x\""));
  EXPECT_FALSE(internal::isHTMLDoctype("DOCTYPE rss"));
  EXPECT_FALSE(internal::isHTMLDoctype("DOCTYPE"));
  EXPECT_FALSE(internal::isHTMLDoctype("DOCTYPEhtml"));
  // The left side is either a namespace address or a bare prefix that was never declared. An empty
  // class means plain RSS and "?" an unknown namespace. Letter case is ignored but the scheme is
  // not: the podcast address with http is unknown, though its https form is known.
  const std::pair<std::string_view, std::string_view> classes[] = {
      {"", ""},
      {"itunes", "itunes"},
      {"HTTP://WWW.ITUNES.COM/DTDS/PODCAST-1.0.DTD", "itunes"},
      {"Content", "content"},
      {"http://purl.org/rss/1.0/modules/content/", "content"},
      {"https://podcastindex.org/namespace/1.0", "podcast"},
      {"https://github.com/Podcastindex-org/podcast-namespace/blob/main/docs/1.0.md", "podcast"},
      {"podcast", "podcast"},
      {"http://podcastindex.org/namespace/1.0", "?"},
      {"media", "?"},
  };
  for (const auto& [ns, cls] : classes) EXPECT_EQ(internal::nsClass(ns), cls) << ns;
  // Spaces and line breaks around the name are dropped, and its letter case is ignored.
  EXPECT_EQ(internal::charsetReader(" CP1251\n", "\xcf\xf0\xe8").value(), "При");
  EXPECT_EQ(internal::charsetReader("iso_8859-5", "\xbf").value(), "П");
  // Byte 98 has no character in windows-1251 and becomes U+0098, the same treatment the other
  // charsets give such bytes.
  EXPECT_EQ(internal::charsetReader("windows-1251", "\x98").value(), "\xc2\x98");
  EXPECT_EQ(internal::charsetReader("latin1", "\xe9").value(), "\xc3\xa9");
  // A charset that is not supported must give an error, so that its bytes are never read as if
  // they were UTF-8.
  EXPECT_THAT(internal::charsetReader("utf-16", "x"),
              ::sonavel::testing::ErrorHasText("podcasts: unsupported feed charset"));
}

}  // namespace
}  // namespace sonavel::contracts::podcasts
