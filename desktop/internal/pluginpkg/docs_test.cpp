// The documentation dialect, links, locales and the documentation view.
#include "pluginpkg/docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginpkg/testsupport/package_builder.h"
#include "testing/matchers.h"

namespace sonavel::pluginpkg {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using json = nlohmann::json;

// Drops the value and keeps "ok" or the error's kind and rule, so one helper serves results of
// documents, declarations and void alike.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok" : KindOf(r.error()) + " " + RuleOf(r.error());
}

// Leaves the URL empty as the parser does for plain text; spans are compared field by field, so it
// matters.
Span text(std::string t) { return {"text", std::move(t), ""}; }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DocsTest, ParseOutcomes) {
  struct Case {
    std::string name, doc, want;
  };
  // Where "b" follows a hex escape the literal is split, since the compiler would otherwise read
  // the letter as another hex digit. The 33 links row makes 33 links and 32 blanks between them,
  // 66 nodes with the paragraph, so the link limit alone refuses it. The 2001 nodes row is 999
  // items of 2 nodes plus one item with two spans, 1998 + 3. In the last row 1001 items already
  // exceed the node limit, but the text after them fails first, because limits are compared at the
  // end.
  const std::vector<Case> cases = {
      {"tab", "a\tb\n", "document DOC4"},
      {"CRLF", "a\r\nb\r\n", "document DOC4"},
      {"zero-width space",
       "a\xe2\x80\x8b"
       "b",
       "document DOC4"},
      {"right-to-left override",
       "a\xe2\x80\xae"
       "b",
       "document DOC4"},
      {"private use", "\xee\x80\x80", "document DOC4"},
      {"tag", "\xf3\xa0\x80\x81", "document DOC4"},
      {"C1 control", "\xc2\x85", "document DOC4"},
      {"invalid UTF-8", "a\xff", "document DOC4"},
      {"32769 bytes", std::string(32769, 'a'), "document DOC4"},
      {"32768 bytes", std::string(32768, 'a'), "ok"},
      {"trailing blank", "a \n", "document DOC5"},
      {"empty", "", "document DOC5"},
      {"blank lines", "\n\n\n", "document DOC5"},
      {"four hashes", "#### Title", "document DOC5"},
      {"hash glued", "#Title", "document DOC5"},
      {"hash alone", "#", "document DOC5"},
      {"heading with bold", "# A **b**", "document DOC5"},
      {"heading with code", "# A `b`", "document DOC5"},
      {"blank line before nested item", "- a\n\n  - b", "document DOC5"},
      {"four blanks", "- a\n    - b", "document DOC6"},
      {"indented text", "  text", "document DOC5"},
      {"three blanks", "- a\n   - b", "document DOC5"},
      {"two blanks without item before", "a\n\n  - b", "document DOC5"},
      {"text after item", "- a\nb", "document DOC5"},
      {"marker alone", "- ", "document DOC5"},
      {"two blanks after marker", "-  a", "document DOC5"},
      {"two blanks after number", "1.  a", "document DOC5"},
      {"star item", "* a", "document DOC5"},
      {"image", "see ![x](https://example.org/x.png)", "document DOC5"},
      {"angle bracket", "a <b> c", "document DOC5"},
      {"closing bracket", "a ] b", "document DOC5"},
      {"single star pair", "*a*", "document DOC5"},
      {"star in bold", "**a*b**", "document DOC5"},
      {"unclosed bold", "**a", "document DOC5"},
      {"empty bold", "****", "document DOC5"},
      {"two backticks", "a `` b", "document DOC5"},
      {"unclosed code", "a `b", "document DOC5"},
      {"bad escape", "a \\q", "document DOC5"},
      {"escape at the end", "a \\", "document DOC5"},
      {"label with scheme", "[https://example.org](https://example.org)", "document DOC5"},
      {"label with www", "[Visit WWW.example.org](https://example.org)", "document DOC5"},
      {"blank before parenthesis", "[a] (https://example.org)", "document DOC5"},
      {"no closing parenthesis", "[a](https://example.org", "document DOC5"},
      {"empty label", "[](https://example.org)", "document DOC5"},
      {"http link", "[a](http://example.org)", "document DOC7"},
      {"upper-case host", "[a](https://Example.org)", "document DOC7"},
      {"port", "[a](https://example.org:8443/)", "document DOC7"},
      {"two fragments", "[a](https://example.org/#x#y)", "document DOC7"},
      {"control escape", "[a](https://example.org/%0a)", "document DOC7"},
      {"33 links", repeat("[a](https://example.org) ", 32) + "[a](https://example.org)",
       "document DOC6"},
      {"32 links", repeat("[a](https://example.org) ", 31) + "[a](https://example.org)", "ok"},
      // 1000 items of one span are 2000 nodes; one more span is the 2001st.
      {"2000 nodes", repeat("- a\n", 1000), "ok"},
      {"2001 nodes", repeat("- a\n", 999) + "- a `b`", "document DOC6"},
      {"DOC5 before DOC6", repeat("- a\n", 1001) + "b", "document DOC5"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(ParseDocument(c.doc)), c.want) << c.name;
}

TEST(DocsTest, ParseStructure) {
  struct Case {
    std::string name, doc;
    std::vector<Block> want;
  };
  // The numbers row needs its blank line, since text straight after an item is refused. Its second
  // part shows that four digits make no marker. The code row shows that "*", "[" and "<" lose
  // their meaning between backticks.
  const std::vector<Case> cases = {
      {"heading levels",
       "# One\n### Three",
       {{"heading", 1, 0, {text("One")}}, {"heading", 3, 0, {text("Three")}}}},
      {"escaped star in heading", "# a \\* b", {{"heading", 1, 0, {text("a * b")}}}},
      {"nested bullets",
       "- a\n  - b\n- c",
       {{"bullet", 0, 0, {text("a")}},
        {"bullet", 0, 1, {text("b")}},
        {"bullet", 0, 0, {text("c")}}}},
      {"numbers",
       "123. x\n\n1234. y",
       {{"number", 0, 0, {text("x")}}, {"paragraph", 0, 0, {text("1234. y")}}}},
      {"hyphen without blank", "-x", {{"paragraph", 0, 0, {text("-x")}}}},
      {"one paragraph", "a\nb\n", {{"paragraph", 0, 0, {text("a b")}}}},
      {"two paragraphs",
       "a\n\nb",
       {{"paragraph", 0, 0, {text("a")}}, {"paragraph", 0, 0, {text("b")}}}},
      {"paragraph then item",
       "a\n- b",
       {{"paragraph", 0, 0, {text("a")}}, {"bullet", 0, 0, {text("b")}}}},
      {"link",
       "see [the docs](https://example.org/a?b=1#c) now",
       {{"paragraph",
         0,
         0,
         {text("see "), {"link", "the docs", "https://example.org/a?b=1#c"}, text(" now")}}}},
      {"escaped label",
       "[a\\]b](https://example.org)",
       {{"paragraph", 0, 0, {{"link", "a]b", "https://example.org"}}}}},
      {"bold then letters",
       "**bold**text",
       {{"paragraph", 0, 0, {{"bold", "bold", ""}, text("text")}}}},
      {"escaped star in bold", "**a\\*b**", {{"paragraph", 0, 0, {{"bold", "a*b", ""}}}}},
      {"code keeps markup",
       "x `*[<` y",
       {{"paragraph", 0, 0, {text("x "), {"code", "*[<", ""}, text(" y")}}}},
      {"plain punctuation",
       "a # - . ( ) _ | !",
       {{"paragraph", 0, 0, {text("a # - . ( ) _ | !")}}}},
      {"escapes", "\\*\\[\\<\\!", {{"paragraph", 0, 0, {text("*[<!")}}}},
  };
  for (const Case& c : cases) {
    auto d = ParseDocument(c.doc);
    // Stops the test at the first refused document, because the next line dereferences the result.
    ASSERT_THAT(d, IsOk()) << c.name;
    EXPECT_EQ(d->Blocks, c.want) << c.name;
  }
}

TEST(DocsTest, CheckLink) {
  EXPECT_TRUE(CheckLink("https://example.org"));
  EXPECT_TRUE(CheckLink("https://docs.example.org/guide/intro.html?lang=en&x=%20#top"));
  EXPECT_TRUE(CheckLink("https://a.b/" + std::string(500, 'x')));   // 512 bytes
  EXPECT_FALSE(CheckLink("https://a.b/" + std::string(501, 'x')));  // 513 bytes
  EXPECT_FALSE(CheckLink(""));
  EXPECT_FALSE(CheckLink("http://example.org"));
  // A single label is no host here: at least one dot is required.
  EXPECT_FALSE(CheckLink("https://localhost"));
  // The last label must start with a letter.
  EXPECT_FALSE(CheckLink("https://example.123"));
  // "@" may appear after the host but not before it, and ":" likewise, which rules out both a user
  // and a port.
  EXPECT_FALSE(CheckLink("https://user@example.org"));
  EXPECT_FALSE(CheckLink("https://example.org:443"));
  EXPECT_FALSE(CheckLink("https://example.org/a b"));
  EXPECT_FALSE(CheckLink("https://example.org/#a#b"));
  // 31 is just below the first accepted escape, 32, and 127 in the next check is refused by a test
  // of its own.
  EXPECT_FALSE(CheckLink("https://example.org/%1f"));
  EXPECT_FALSE(CheckLink("https://example.org/%7F"));
  EXPECT_FALSE(CheckLink("https://example.org/%g0"));
  // The second hex digit is missing at the end of the address.
  EXPECT_FALSE(CheckLink("https://example.org/%2"));
  EXPECT_TRUE(CheckLink("https://example.org/%7e%41"));
  std::string host;
  // Four labels of 62 letters and a dot make 252 bytes, and "org" brings the host to 255, over the
  // limit of 253. Each label is within 63, so the total alone decides.
  for (int i = 0; i < 4; ++i) host += std::string(62, 'h') + ".";
  host += "org";  // 255 bytes
  EXPECT_FALSE(CheckLink("https://" + host));
  // Dropping four letters shortens the first label to 58 and the host to 251 bytes.
  EXPECT_TRUE(CheckLink("https://" + host.substr(4)));  // 251 bytes
}

TEST(DocsTest, ResolveLocale) {
  // The underscore becomes a hyphen, "ru-RU" is not available, and the part before the hyphen is.
  EXPECT_EQ(ResolveLocale({"en", "ru"}, "ru_RU"), "ru");
  EXPECT_EQ(ResolveLocale({"en", "pt"}, "pt-BR"), "pt");
  // The whole request is tried before its language alone.
  EXPECT_EQ(ResolveLocale({"en", "pt-BR"}, "pt_BR"), "pt-BR");
  EXPECT_EQ(ResolveLocale({"en", "fr"}, "de"), "en");
  // Neither the request nor "en" is available, so the smallest name wins, whatever the order of
  // the list.
  EXPECT_EQ(ResolveLocale({"fr", "es"}, "de"), "es");
  // Case is not folded: "RU" does not match "ru" and falls back to "en".
  EXPECT_EQ(ResolveLocale({"en", "ru"}, "RU"), "en");
  EXPECT_EQ(ResolveLocale({}, "en"), "");
}

TEST(DocsTest, Declaration) {
  auto manifestWith = [](json decl) {
    testsupport::PackageBuilder b;
    b.Manifest["documentation"] = decl;
    return b.Files().at("manifest.json");
  };
  // Makes n locales, "en" and the first n - 1 codes. The list has 16 codes, so n may be at most
  // 17.
  auto locales = [](int n) {
    json m = {{"en", "https://example.org/en"}};
    const char* codes[] = {"de", "fr", "es", "it", "pt", "ru", "ko", "ja",
                           "nl", "sv", "fi", "pl", "cs", "tr", "uk", "el"};
    for (int i = 0; i < n - 1; ++i) m[codes[i]] = std::string("https://example.org/") + codes[i];
    return m;
  };
  struct Case {
    std::string name;
    json decl;
    std::string want;
  };
  // A declaration fails as a whole, with one rule for all its faults: too many locales, no "en",
  // an unknown member, a malformed key or a value that misses its pattern.
  const std::vector<Case> cases = {
      {"links", {{"links", {{"en", "https://example.org/help"}}}}, "ok"},
      {"embedded", {{"embedded", {{"en", "docs/en.md"}, {"pt-BR", "docs/pt-BR.md"}}}}, "ok"},
      {"16 locales", {{"links", locales(16)}}, "ok"},
      {"17 locales", {{"links", locales(17)}}, "schema DOC1"},
      {"empty", json::object(), "schema DOC1"},
      {"unknown member", {{"links", {{"en", "https://example.org"}}}, {"pdf", "x"}}, "schema DOC1"},
      {"no en", {{"links", {{"ru", "https://example.org"}}}}, "schema DOC1"},
      {"upper-case locale",
       {{"links", {{"en", "https://example.org"}, {"RU", "https://a.org"}}}},
       "schema DOC1"},
      {"underscore locale",
       {{"links", {{"en", "https://example.org"}, {"pt_BR", "https://a.org"}}}},
       "schema DOC1"},
      {"http link", {{"links", {{"en", "http://example.org"}}}}, "schema DOC1"},
      {"member outside docs", {{"embedded", {{"en", "ui/en.md"}}}}, "schema DOC1"},
      {"not a string", {{"embedded", {{"en", 1}}}}, "schema DOC1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(manifestDocs(manifestWith(c.decl))), c.want) << c.name;
    // Inside the manifest a bad declaration fails the manifest.
    testsupport::PackageBuilder b;
    b.Manifest["documentation"] = c.decl;
    // The same declaration goes through readDocuments, where the fault counts as the manifest's
    // own and so carries K13 instead of DOC1.
    EXPECT_EQ(outcome(readDocuments(b.Files())), c.want == "ok" ? "ok" : "schema K13") << c.name;
  }
  testsupport::PackageBuilder b;
  EXPECT_THAT(manifestDocs(b.Files().at("manifest.json")), ErrorIs(ErrNoDocumentation));
  // Valid JSON that is not an object is a schema fault, while broken JSON in the next check keeps
  // the parser's own kind and rule.
  EXPECT_EQ(outcome(manifestDocs("[]")), "schema DOC1");
  EXPECT_EQ(outcome(manifestDocs("{")), "parse J1");
}

TEST(DocsTest, PackageCheck) {
  const docDecl decl{
      .Embedded = std::map<std::string, std::string>{{"en", "docs/en.md"}, {"ru", "docs/ru.md"}},
      .Links = std::map<std::string, std::string>{{"en", "https://example.org"}}};
  const std::map<std::string, std::string> members = {
      {"docs/en.md", "# Hello\n"}, {"docs/ru.md", "# Privet\n"}, {"manifest.json", "{}"}};
  EXPECT_THAT(checkDocumentation(decl, members), IsOk());
  // A package without a declaration passes as long as it has no member under docs/.
  EXPECT_THAT(checkDocumentation({}, {{"manifest.json", "{}"}}), IsOk());

  // The named member exists, but it belongs to another locale. The next two cases take a declared
  // member that is missing and a member that no entry names.
  docDecl wrong = decl;
  (*wrong.Embedded)["ru"] = "docs/en.md";
  EXPECT_EQ(outcome(checkDocumentation(wrong, members)), "semantic DOC2");
  docDecl missing = decl;
  (*missing.Embedded)["de"] = "docs/de.md";
  EXPECT_EQ(outcome(checkDocumentation(missing, members)), "semantic DOC2");
  auto extra = members;
  extra["docs/fr.md"] = "# Salut\n";
  EXPECT_EQ(outcome(checkDocumentation(decl, extra)), "semantic DOC2");
  // Two "#" match the declaration's pattern, so this fault is found by CheckLink and not when the
  // manifest is decoded.
  docDecl link = decl;
  (*link.Links)["en"] = "https://example.org/#a#b";
  EXPECT_EQ(outcome(checkDocumentation(link, members)), "semantic DOC3");
  auto bad = members;
  // The trailing blank makes the Russian document fail after the English one has passed, and the
  // parser's own error comes through unchanged.
  bad["docs/ru.md"] = "# Privet \n";
  EXPECT_EQ(outcome(checkDocumentation(decl, bad)), "document DOC5");

  // Verification stops at documentation faults like at any other.
  testsupport::PackageBuilder b;
  b.Manifest["documentation"] = {{"embedded", {{"en", "docs/en.md"}}}};
  b.Extra["docs/en.md"] = "# Hello\n\nSee [the site](https://example.org).\n";
  EXPECT_EQ(outcome(Verify(b.Build().Archive, testsupport::VerifyOptionsFor(b.Key))), "ok");
  b.Extra["docs/en.md"] = "# Hello\tworld\n";
  EXPECT_EQ(outcome(Verify(b.Build().Archive, testsupport::VerifyOptionsFor(b.Key))),
            "document DOC4");
  // The English document still holds its tab, yet the answer is DOC2: member names are checked
  // before any document is parsed.
  b.Extra["docs/ko.md"] = "# Hello\n";
  EXPECT_EQ(outcome(Verify(b.Build().Archive, testsupport::VerifyOptionsFor(b.Key))),
            "semantic DOC2");
}

TEST(DocsTest, ReadDocumentation) {
  testsupport::PackageBuilder b;
  b.Manifest["documentation"] = {
      {"embedded", {{"en", "docs/en.md"}, {"ru", "docs/ru.md"}}},
      {"links", {{"en", "https://example.org/en"}, {"ru", "https://example.org/ru#a#b"}}}};
  const std::string manifestBytes = b.Files().at("manifest.json");
  const std::map<std::string, std::string> members = {{"docs/en.md", "# Hello"},
                                                      {"docs/ru.md", "# Privet"}};
  // Records each name asked for, to show which members a call reads.
  std::vector<std::string> asked;
  ReadMember read = [&](std::string_view name) -> base::Result<std::string> {
    asked.emplace_back(name);
    auto it = members.find(std::string(name));
    if (it == members.end()) return base::Error::New("no such member");
    return it->second;
  };
  auto ru = ReadDocumentation(manifestBytes, read, "ru_RU");
  ASSERT_THAT(ru, IsOk());
  EXPECT_EQ(ru->Locale, "ru");
  ASSERT_TRUE(ru->Doc);
  EXPECT_EQ(ru->Doc->Blocks, (std::vector<Block>{{"heading", 1, 0, {text("Privet")}}}));
  // The Russian link fails CheckLink: no link is offered.
  EXPECT_EQ(ru->LinkLocale, "");
  EXPECT_EQ(ru->LinkURL, "");
  // Just the chosen document is read, not the other locales.
  EXPECT_THAT(asked, ElementsAre("docs/ru.md"));

  // No German entry exists, so the document and the link each fall back to "en".
  auto de = ReadDocumentation(manifestBytes, read, "de");
  ASSERT_THAT(de, IsOk());
  EXPECT_EQ(de->Locale, "en");
  EXPECT_EQ(de->LinkLocale, "en");
  EXPECT_EQ(de->LinkURL, "https://example.org/en");

  ReadMember failing = [](std::string_view) -> base::Result<std::string> {
    return base::Error::New("gone");
  };
  // A reader's error ends the call although the manifest also declares a valid English link.
  EXPECT_FALSE(ReadDocumentation(manifestBytes, failing, "en"));
  ReadMember broken = [](std::string_view) -> base::Result<std::string> { return "a \n"; };
  EXPECT_EQ(outcome(ReadDocumentation(manifestBytes, broken, "en")), "document DOC5");
  EXPECT_THAT(
      ReadDocumentation(testsupport::PackageBuilder().Files().at("manifest.json"), read, "en"),
      ErrorIs(ErrNoDocumentation));

  // With no embedded documents the locale and the document stay empty, and the link is still
  // offered.
  testsupport::PackageBuilder linksOnly;
  linksOnly.Manifest["documentation"] = {{"links", {{"en", "https://example.org/en"}}}};
  auto l = ReadDocumentation(linksOnly.Files().at("manifest.json"), read, "en");
  ASSERT_THAT(l, IsOk());
  EXPECT_EQ(l->Locale, "");
  EXPECT_FALSE(l->Doc);
  EXPECT_EQ(l->LinkURL, "https://example.org/en");
}

}  // namespace
}  // namespace sonavel::pluginpkg
