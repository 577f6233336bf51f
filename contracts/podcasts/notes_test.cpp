/*
 * Feeds note fragments through the sanitizer and compares the resulting blocks, mostly as exact
 * JSON, then tests the helpers beneath it for tokens, entities, links and cutting. The JSON
 * comparison also fixes key order, left-out members and escaping, so a change in BlocksJSON can
 * fail tests about structure. Size limits are tried on both sides of the boundary, with inputs
 * whose length is worked out to the byte.
 */
#include "contracts/podcasts/notes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "contracts/podcasts/internal.h"

namespace sonavel::contracts::podcasts {
namespace {

using internal::notesToken;

std::string Sanitized(std::string_view notes) { return BlocksJSON(SanitizeNotes(notes)); }

// The notes own their text because some inputs are built at run time; the expected JSON is a view
// and must point to a literal that outlives the case.
struct Case {
  std::string notes;
  std::string_view json;  // BlocksJSON of the result
};

void CheckAll(std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(Sanitized(c.notes), c.json) << c.notes;
}

TEST(SanitizeNotesTest, ParagraphsAndLineBreaks) {
  // In the control character case U+0001, U+007F and U+0085 vanish, the tab becomes a space and
  // the final U+00A0 stays. Its expected text is split into several literals because a raw string
  // would not read \xc2\xa0 as bytes.
  const Case cases[] = {
      // Plain text keeps its line breaks; a blank line separates paragraphs.
      {"Hello\r\nworld\n\n\nSecond\rline  ",
       R"([{"kind":"p","runs":[{"text":"Hello\nworld"}]},{"kind":"p","runs":[{"text":"Second\nline"}]}])"},
      // The same inside a div is HTML: line breaks are spaces.
      {"<div>Hello\nworld\n\nSecond</div>",
       R"([{"kind":"p","runs":[{"text":"Hello world Second"}]}])"},
      {"<p>one</p><p>two<br>three<br><br>four</p>",
       R"([{"kind":"p","runs":[{"text":"one"}]},{"kind":"p","runs":[{"text":"two\nthree"}]},{"kind":"p","runs":[{"text":"four"}]}])"},
      {"  <br> <p> \u00a0 </p> <div>\n</div>  ", "[]"},
      {"", "[]"},
      {"a\x01\x7f\xc2\x85\tb\xc2\xa0", R"([{"kind":"p","runs":[{"text":"a b)"
                                       "\xc2\xa0"
                                       R"("}]}])"},
      // CDATA openers keep notes plain; "]]>" vanishes.
      {"<![CDATA[x\n\ny]]>",
       R"([{"kind":"p","runs":[{"text":"x"}]},{"kind":"p","runs":[{"text":"y"}]}])"},
  };
  CheckAll(cases);
}

TEST(SanitizeNotesTest, Styles) {
  // The space between the bold and the italic word was added with no style, so it forms a run of
  // its own. Images and spans do not break a block, and the spaces around them collapse to one.
  const Case cases[] = {
      {"<p>Hello <b>bold</b> <i>it</i></p>",
       R"([{"kind":"p","runs":[{"text":"Hello "},{"text":"bold","bold":true},{"text":" "},{"text":"it","italic":true}]}])"},
      {"<b>a</b><strong>b</strong>", R"([{"kind":"p","runs":[{"text":"ab","bold":true}]}])"},
      // Unclosed styles last to the end; stray end tags do no harm.
      {"</b></em>x<em>y<b>z",
       R"([{"kind":"p","runs":[{"text":"x"},{"text":"y","italic":true},{"text":"z","bold":true,"italic":true}]}])"},
      {"<span class=x>kept</span> <img src=y.png> <font>text</font>",
       R"([{"kind":"p","runs":[{"text":"kept text"}]}])"},
  };
  CheckAll(cases);
}

TEST(SanitizeNotesTest, Lists) {
  // In the first case "e" is number 3 because the outer list's count survives the nested list.
  // "after" comes once both lists are closed, so its depth is 0 and is left out of the JSON.
  const Case cases[] = {
      {"<ol><li>a</li><li>b<ul><li>c</li><li>d</li></ul></li><li>e</li></ol>after",
       R"([{"kind":"li","list":"ol","depth":1,"number":1,"runs":[{"text":"a"}]},)"
       R"({"kind":"li","list":"ol","depth":1,"number":2,"runs":[{"text":"b"}]},)"
       R"({"kind":"li","list":"ul","depth":2,"runs":[{"text":"c"}]},)"
       R"({"kind":"li","list":"ul","depth":2,"runs":[{"text":"d"}]},)"
       R"({"kind":"li","list":"ol","depth":1,"number":3,"runs":[{"text":"e"}]},)"
       R"({"kind":"p","runs":[{"text":"after"}]}])"},
      {"<li>loose</li>", R"([{"kind":"li","list":"ul","depth":1,"runs":[{"text":"loose"}]}])"},
      // An empty item keeps the text that follows the block break.
      {"<ul><li><p>x</p></li></ul>",
       R"([{"kind":"li","list":"ul","depth":1,"runs":[{"text":"x"}]}])"},
      // Text after a list inside an item is a paragraph at the item's depth.
      {"<ul><li>a<ol><li>b</li></ol>tail</li></ul>",
       R"([{"kind":"li","list":"ul","depth":1,"runs":[{"text":"a"}]},)"
       R"({"kind":"li","list":"ol","depth":2,"number":1,"runs":[{"text":"b"}]},)"
       R"({"kind":"p","depth":1,"runs":[{"text":"tail"}]}])"},
      // Closing an outer list closes the inner ones; an unmatched end is ignored.
      {"<ul><li>a<ol><li>b</ul></ol>c",
       R"([{"kind":"li","list":"ul","depth":1,"runs":[{"text":"a"}]},)"
       R"({"kind":"li","list":"ol","depth":2,"number":1,"runs":[{"text":"b"}]},)"
       R"({"kind":"p","runs":[{"text":"c"}]}])"},
      // A blank line inside a plain item splits it: the rest is a paragraph at its depth.
      {"<ol><li>x<br><br>y</li></ol>",
       R"([{"kind":"li","list":"ol","depth":1,"number":1,"runs":[{"text":"x"}]},{"kind":"p","depth":1,"runs":[{"text":"y"}]}])"},
  };
  CheckAll(cases);
}

TEST(SanitizeNotesTest, NestingIsCappedAtEight) {
  std::string notes;
  // Nothing is closed, so each round opens one list inside the last. Items 9 and 10 are really at
  // depths 9 and 10 but report 8.
  for (int i = 0; i < 10; ++i) notes += "<ul><li>d" + std::to_string(i + 1);
  auto blocks = SanitizeNotes(notes);
  ASSERT_EQ(blocks.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(blocks[i].Depth, std::min(i + 1, 8)) << i;
    EXPECT_EQ(blocks[i].Kind, "li");
  }
}

// Notes at the byte cap that close thousands of lists never opened inside
// thousands that are: the stray end tags do nothing, the open lists still
// count for the depth, and a matching end tag closes one list at a time.
TEST(SanitizeNotesTest, StrayListEndsInDeepNesting) {
  std::string notes;
  for (int i = 0; i < 16000; ++i) notes += "<ul>";
  for (int i = 0; i < 22000; ++i) notes += "</ol>";
  notes += "<li>x";
  for (int i = 0; i < 15999; ++i) notes += "</ul>";
  notes += "<li>y</ul><li>z";
  // The parts come to 64,000 + 110,000 + 5 + 79,995 + 15 = 254,015 bytes. Past the cap the tail
  // would be cut off and the last items lost.
  ASSERT_LE(notes.size(), kMaxNotesBytes);
  auto blocks = SanitizeNotes(notes);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].List, "ul");
  // The 16,000 open lists report the capped depth, although each still needs its own end tag.
  EXPECT_EQ(blocks[0].Depth, 8);
  // 15,999 of the 16,000 lists have closed by now, so "y" sits in the outermost one.
  EXPECT_EQ(blocks[1].Depth, 1);  // one list left open
  // The end tag after "y" closes the last list; a loose item is given depth 1 by rule, not by any
  // open list.
  EXPECT_EQ(blocks[2].Depth, 1);  // an item outside any list
  EXPECT_EQ(NotesPlainText(blocks), "x\ny\nz");
}

TEST(SanitizeNotesTest, RawElementsCommentsAndUnclosedMarkup) {
  // Raw elements and comments vanish without a block break, so the text around them joins.
  // "</scripts>" does not end a script because the whole name must match. An unclosed script,
  // comment, tag or quoted value drops the rest of the notes, while a "<" that starts no tag stays
  // as text.
  const Case cases[] = {
      {"a<script>if (x) { document.write('</p>'); }</script>b",
       R"([{"kind":"p","runs":[{"text":"ab"}]}])"},
      {"a<STYLE type=x>p{}</style >b<iframe "
       "src=y></IFRAME>c<object></object/>d<template><p>t</p></template>e",
       R"([{"kind":"p","runs":[{"text":"abcde"}]}])"},
      {"a<script>x</scripts></script>b", R"([{"kind":"p","runs":[{"text":"ab"}]}])"},
      {"kept<script>never closed</p>and more", R"([{"kind":"p","runs":[{"text":"kept"}]}])"},
      {"kept<script>x</script", R"([{"kind":"p","runs":[{"text":"kept"}]}])"},
      {"a<!-- <p>hidden</p> -->b<!DOCTYPE x>c<?pi?>d",
       R"([{"kind":"p","runs":[{"text":"abcd"}]}])"},
      {"a<!-- never closed <p>x</p>", R"([{"kind":"p","runs":[{"text":"a"}]}])"},
      {"a<p class='unclosed>b", R"([{"kind":"p","runs":[{"text":"a"}]}])"},
      {"a<p", R"([{"kind":"p","runs":[{"text":"a"}]}])"},
      {"1 < 2 <3 <> </ x",
       R"([{"kind":"p","runs":[{"text":"1 \u003c 2 \u003c3 \u003c\u003e \u003c/ x"}]}])"},
      {"<p></p><br/><hr>  ", "[]"},
  };
  CheckAll(cases);
  EXPECT_EQ(NotesPlainText(SanitizeNotes("<p> </p>")), "");
}

TEST(SanitizeNotesTest, Entities) {
  // Decoding runs once, so "&amp;amp;" gives "&amp;" and not "&". Number 128 gives the euro sign,
  // while 129 stays U+0081. Zero, surrogates and numbers past U+10FFFF become U+FFFD, even one too
  // large for 32 bits. A reference without ";" or with an unknown name stays as written, and the
  // case of names counts.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"&amp;amp;", "&amp;"},
      {"&euro;|&#8364;|&#x20AC;|&#X20ac;|&#128;", "€|€|€|€|€"},
      {"&#0;|&#xD800;|&#x110000;|&#99999999999;", "\ufffd|\ufffd|\ufffd|\ufffd"},
      {"&#153;&#129;", "™\xc2\x81"},
      {"&#8364 &euro &#; &#x; &unknown; &abcdefghijk;",
       "&#8364 &euro &#; &#x; &unknown; &abcdefghijk;"},
      {"&nbsp;|&yuml;|&Yuml;|&apos;|&minus;|&hellip;", "\u00a0|ÿ|Ÿ|'|−|…"},
      {"&EURO;", "&EURO;"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(internal::decodeEntities(in), want) << in;
  }
  // Text and href values are decoded once, when tokenized.
  EXPECT_EQ(NotesPlainText(SanitizeNotes("<p>&lt;b&gt;not bold&lt;/b&gt;</p>")), "<b>not bold</b>");
}

TEST(SanitizeNotesTest, Links) {
  // Href keeps the user part, port and letter case as written, and Host is just the lower-cased
  // name. When a tag has two href attributes the first one wins.
  const Case cases[] = {
      {R"(<a href="https://User:pw@Example.COM:8443/p?q#f">site</a> after)",
       R"([{"kind":"p","runs":[{"text":"site","link":{"href":"https://User:pw@Example.COM:8443/p?q#f","host":"example.com"}},{"text":" after"}]}])"},
      {R"(<a href=' http://[::1]:80/x '>v6</a>)",
       R"([{"kind":"p","runs":[{"text":"v6","link":{"href":"http://[::1]:80/x","host":"[::1]"}}]}])"},
      {R"(<a href=https://a.b/?x=1&amp;y=2 href="https://other/">q</a>)",
       R"([{"kind":"p","runs":[{"text":"q","link":{"href":"https://a.b/?x=1\u0026y=2","host":"a.b"}}]}])"},
      // A block break ends a link.
      {R"(<a href="https://h/">x<p>y</p></a>)",
       R"([{"kind":"p","runs":[{"text":"x","link":{"href":"https://h/","host":"h"}}]},{"kind":"p","runs":[{"text":"y"}]}])"},
  };
  CheckAll(cases);
  for (std::string_view href :
       {"javascript:alert(1)", "https://a b/", "https://a\\b/", "https://h\xc3\xa9st/",
        "https://host:8o/", "https://[::1/", "https://[::1]x/", "https:///path", "https://@/",
        "ftp://host/", "//host/", "", "https://[]/"}) {
    EXPECT_EQ(internal::acceptLink(href), std::nullopt) << href;
    // A refused address costs the link, not the text: one block remains with a plain run.
    auto blocks = SanitizeNotes("<a href=\"" + std::string(href) + "\">text</a>");
    ASSERT_EQ(blocks.size(), 1u) << href;
    EXPECT_FALSE(blocks[0].Runs[0].Link.has_value()) << href;
  }
  // Bytes outside ASCII are refused in the host but kept in the path.
  EXPECT_EQ(internal::acceptLink("https://h\xc3\xa9st.example/p\xc3\xa9"), std::nullopt);
  EXPECT_EQ(internal::acceptLink("https://host/p\xc3\xa9")->Href, "https://host/p\xc3\xa9");
  // The prefix is 13 bytes, so 2,035 more make 2,048, the longest address accepted; the next check
  // adds one byte and gets nothing.
  EXPECT_EQ(internal::acceptLink(std::string("https://host/") + std::string(2035, 'a'))->Host,
            "host");
  EXPECT_EQ(internal::acceptLink(std::string("https://host/") + std::string(2036, 'a')),
            std::nullopt);
}

TEST(SanitizeNotesTest, AtMostTwoHundredLinks) {
  std::string notes;
  for (int i = 0; i < 201; ++i)
    notes += "<p><a href=\"https://h/" + std::to_string(i) + "\">l</a></p>";
  auto blocks = SanitizeNotes(notes);
  ASSERT_EQ(blocks.size(), 201u);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(blocks[i].Runs[0].Link.has_value()) << i;
  // Index 200 is the 201st link, the first one past the cap.
  EXPECT_FALSE(blocks[200].Runs[0].Link.has_value());
  EXPECT_EQ(blocks[200].Runs[0].Text, "l");
  // A refused href does not count.
  notes = "<a href=\"javascript:x\">bad</a>" + notes;
  blocks = SanitizeNotes(notes);
  EXPECT_FALSE(blocks.back().Runs[0].Link.has_value());
  // "bad" is now block 0 and shifts the others by one, so block 200 holds the 200th good link. If
  // the refused href had counted, this block would have lost its link.
  EXPECT_TRUE(blocks[200].Runs[0].Link.has_value());
}

TEST(SanitizeNotesTest, CutOnACharacterBoundary) {
  // The two bytes of the last character straddle the cap, so the cut must drop both and leave
  // 262,143 bytes.
  std::string notes = std::string(kMaxNotesBytes - 1, 'a') + "\xc3\xa9";  // 262,145 bytes
  EXPECT_EQ(internal::cutUTF8(notes, kMaxNotesBytes).size(), kMaxNotesBytes - 1);
  EXPECT_EQ(NotesPlainText(SanitizeNotes(notes)).size(), kMaxNotesBytes - 1);
  // Each case gives the text, the limit and the expected length. A limit of 3 falls inside the
  // three-byte sign after "a", so 1 byte remains. Stray continuation bytes and 0xFF begin no
  // sequence, so they are not cut back.
  const std::tuple<std::string_view, size_t, size_t> cases[] = {
      {"ab", 5, 2},
      {"a\xe2\x82\xac", 3, 1},
      {"a\xe2\x82\xac", 4, 4},
      {"\xf0\x9f\x98\x80x", 3, 0},
      {"ab\x80\x80\x80\x80", 4, 4},
      {"a\xffz", 2, 2},
  };
  for (const auto& [s, n, want] : cases) EXPECT_EQ(internal::cutUTF8(s, n).size(), want) << s;
}

TEST(TokenizeNotesTest, Tokens) {
  auto toks =
      internal::tokenizeNotes("x<A HREF='a&amp;b' href=c/>y</B foo>]]><![CDATA[z<!--c--><br");
  // "]]>" yields no token, so the CDATA opener directly follows the end tag.
  ASSERT_EQ(toks.size(), 8u);
  EXPECT_EQ(toks[0], (notesToken{.kind = 0, .text = "x"}));
  EXPECT_EQ(toks[1], (notesToken{.kind = 1, .name = "a", .href = "a&b", .has = true}));
  EXPECT_EQ(toks[2], (notesToken{.kind = 0, .text = "y"}));
  EXPECT_EQ(toks[3], (notesToken{.kind = 2, .name = "b"}));
  EXPECT_EQ(toks[4], (notesToken{.kind = 4}));
  EXPECT_EQ(toks[5], (notesToken{.kind = 0, .text = "z"}));
  EXPECT_EQ(toks[6], (notesToken{.kind = 3}));
  EXPECT_EQ(toks[7], (notesToken{.kind = 3}));  // the unclosed <br ends the notes

  auto [tag, end] = internal::parseTag("<a =x title=\"t>\" href>", 1, false);
  EXPECT_EQ(tag.name, "a");
  EXPECT_TRUE(tag.has);
  EXPECT_EQ(tag.href, "");
  // The ">" at position 14 is inside quotes and does not end the tag; the one at 21 does, giving
  // 22. The bare href counts as present with an empty value.
  EXPECT_EQ(end, 22);
  // "</scriptx>" is passed over because its name is longer. The real end tag starts at 11, may
  // hold white space before its ">" at 20, and so gives 21.
  EXPECT_EQ(internal::findRawEnd("x</scriptx></script\t>y", 0, "script"), 21);
  EXPECT_EQ(internal::findRawEnd("x</script", 0, "script"), -1);
}

}  // namespace
}  // namespace sonavel::contracts::podcasts
