/*
 * Drives Parse, Validate and Unquote with small literal documents and checks either the tree they
 * yield or the fault they report. Failures are matched by sentinel through ErrorIs, and where the
 * place or wording matters SyntaxOf gives access to the SyntaxError inside the result. Options not
 * named in a test keep their defaults, so strict strings and the folded duplicate rule apply
 * unless a case overrides them. The tests share no state and can run in any order.
 */
#include "base/json/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::base::json {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::HasSubstr;

// Gives nullptr for a successful parse, so a test that dereferences the pointer first asserts the
// failure. Callers keep the result in a named local while they use the pointer.
const SyntaxError* SyntaxOf(const Result<Document>& r) {
  return r.has_value() ? nullptr : As<SyntaxError>(r.error());
}

// Runs the same documents under different rules, so that a changed outcome can come only from the
// rule. The last case repeats "a" in nested and sibling objects: names have to be unique within
// one object, not across the document.
TEST(ScanTest, DuplicateRules) {
  const struct {
    std::string doc;
    Duplicates rule;
    // False demands ErrDuplicateMember itself; failing for another reason does not pass.
    bool ok;
  } cases[] = {
      {R"({"a":1,"A":2})", Duplicates::kRefuseFolded, false},
      {R"({"a":1,"A":2})", Duplicates::kRefuseExact, true},
      {R"({"a":1,"A":2})", Duplicates::kAllow, true},
      {R"({"a":1,"a":2})", Duplicates::kRefuseExact, false},
      {R"({"a":1,"a":2})", Duplicates::kAllow, true},
      {R"({"a":1,"\u0061":2})", Duplicates::kRefuseExact, false},   // names compare decoded
      {R"({"k":1,"\u212a":2})", Duplicates::kRefuseFolded, false},  // Kelvin sign
      {R"({"k":1,"\u212a":2})", Duplicates::kRefuseExact, true},
      {R"({"ſ":1,"S":2})", Duplicates::kRefuseFolded, false},
      {R"({"σ":1,"ς":2})", Duplicates::kRefuseFolded, false},
      {R"({"ß":1,"ss":2})", Duplicates::kRefuseFolded, true},  // simple folding only
      {R"({"a":{"a":1},"b":{"a":2},"c":[{"a":1},{"a":1}]})", Duplicates::kRefuseFolded, true},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.doc, {.duplicates = c.rule});
    if (c.ok) {
      EXPECT_THAT(r, IsOk()) << c.doc;
    } else {
      EXPECT_THAT(r, ErrorIs(ErrDuplicateMember)) << c.doc;
    }
  }
}

TEST(ScanTest, DuplicateReportsBothNames) {
  // The raw literal hands the parser the six characters of the escape, and the name's opening
  // quote is byte 11: the brace, six bytes of "kind" with quotes, colon, digit, comma and space
  // come before it.
  auto r = Parse(R"({"kind":1, "\u212aIND":2})");
  ASSERT_THAT(r, ErrorIs(ErrDuplicateMember));
  const SyntaxError* e = SyntaxOf(r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Offset, 11u);
  // Here the compiler turns the escape into the Kelvin sign itself, so the comparison shows that
  // names are reported decoded.
  EXPECT_EQ(e->Member, "\u212aIND");
  EXPECT_EQ(e->Other, "kind");
  EXPECT_EQ(e->Text(),
            "json: member \"\u212aIND\" differs from member \"kind\" only in case at byte 11");
  // Names that are equal byte for byte get the plain wording even under the folded rule, which is
  // the default here.
  EXPECT_THAT(Parse(R"({"a":1,"a":2})"), ErrorHasText("json: duplicate member \"a\" at byte 7"));
}

// Objects past the linear-scan size use a hash index; both paths must agree.
TEST(ScanTest, DuplicateInLargeObject) {
  // Left open after the comma, so that each case below can append one more member and the closing
  // brace.
  std::string doc = "{";
  for (int i = 0; i < 40; ++i) doc += fmt::format("\"m{}\":{},", i, i);
  std::string ok = doc + "\"last\":0}";
  EXPECT_THAT(Parse(ok), IsOk());
  // Covers a folded match in the middle, an exact match with the newest name and a folded match
  // with the very first one.
  for (std::string dup : {"\"M3\"", "\"m39\"", "\"M0\""}) {
    EXPECT_THAT(Parse(doc + dup + ":0}"), ErrorIs(ErrDuplicateMember)) << dup;
  }
  // Under the exact rule "M3" and "m3" are two names, so the lookup must not fold here.
  EXPECT_THAT(Parse(doc + "\"M3\":0}", {.duplicates = Duplicates::kRefuseExact}), IsOk());
}

TEST(ScanTest, Surrogates) {
  const struct {
    std::string doc;
    bool ok;
    // Compared only when ok is true. The NUL case builds its string by count, because a plain
    // literal would end at the first zero byte.
    std::string text;
  } cases[] = {
      {R"("\ud83d\ude00")", true, "\U0001F600"},
      {R"("\uD83D\uDE00")", true, "\U0001F600"},
      {R"("\ud800")", false, ""},
      {R"("\ud800\u0041")", false, ""},
      {R"("\ud800\ud800\udc00")", false, ""},
      {R"("\udc00")", false, ""},
      {R"("\ude00\ud83d")", false, ""},
      {R"("\ud800x")", false, ""},
      {R"({"\ud800":1})", false, ""},  // member names too
      {R"("\u0000")", true, std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.doc);
    if (c.ok) {
      ASSERT_THAT(r, IsOk()) << c.doc;
      EXPECT_EQ(r->Root().String(), c.text);
    } else {
      EXPECT_THAT(r, ErrorIs(ErrLoneSurrogate)) << c.doc;
    }
  }
}

// Pins the exact byte and wording of each fault. A bad escape is reported at its backslash, a bad
// UTF-8 sequence at its first byte, and a leading zero at the zero itself, so "[-01]" gives 2 and
// not 1. Input that stops early gives its own size: "tru" gives 3.
TEST(ScanTest, FirstFaultOffset) {
  const struct {
    std::string doc;
    size_t offset;
    const ErrorId* sentinel;
    std::string msg;
  } cases[] = {
      {"", 0, &ErrSyntax, "unexpected end of input, want a value"},
      {"  \t", 3, &ErrSyntax, "unexpected end of input, want a value"},
      {"01", 0, &ErrSyntax, "leading zero in number"},
      {"[-01]", 2, &ErrSyntax, "leading zero in number"},
      {"1.", 2, &ErrSyntax, "unexpected end of input, want a digit after '.'"},
      {"-", 1, &ErrSyntax, "unexpected end of input, want a digit"},
      {"[1e]", 3, &ErrSyntax, "invalid character ']', want a digit in the exponent"},
      {".5", 0, &ErrSyntax, "invalid character '.', want a value"},
      {"+1", 0, &ErrSyntax, "invalid character '+', want a value"},
      {"[1,]", 3, &ErrSyntax, "invalid character ']', want a value"},
      {"[1 2]", 3, &ErrSyntax, "invalid character '2', want ',' or ']'"},
      {R"({"a" 1})", 5, &ErrSyntax, "invalid character '1', want ':'"},
      {R"({"a":1,})", 7, &ErrSyntax, "invalid character '}', want a member name"},
      {"{'a':1}", 1, &ErrSyntax, "invalid character '\\'', want a member name"},
      {R"({"a":1)", 6, &ErrSyntax, "unexpected end of input, want ',' or '}'"},
      {"tru", 3, &ErrSyntax, "unexpected end of input in literal true"},
      {"nul1", 3, &ErrSyntax, "invalid character '1' in literal null"},
      {"\"a\x01\"", 2, &ErrSyntax, "control character '\\x01' in string"},
      {"\"a\tb\"", 2, &ErrSyntax, "control character '\\t' in string"},
      {R"("a\qb")", 2, &ErrSyntax, "invalid escape character 'q' in string"},
      {R"(["\u12G4"])", 2, &ErrSyntax, "invalid \\u escape in string"},
      {R"("\u12)", 5, &ErrSyntax, "unexpected end of input in string"},
      {"\"abc", 4, &ErrSyntax, "unexpected end of input in string"},
      {"[1]\f", 3, &ErrTrailingData, "data after the value"},  // form feed is not white space
      {"{} {}", 3, &ErrTrailingData, "data after the value"},
      {"\xef\xbb\xbf{}", 0, &ErrSyntax, "invalid character '\\ufeff', want a value"},
      {"\"\xc3\x28\"", 1, &ErrInvalidUTF8, "invalid UTF-8 in string"},
      {"\"ok\xed\xa0\x80\"", 3, &ErrInvalidUTF8, "invalid UTF-8 in string"},  // encoded surrogate
      {"\"\xc0\xaf\"", 1, &ErrInvalidUTF8, "invalid UTF-8 in string"},        // overlong
      {"[\xff]", 1, &ErrInvalidUTF8, "invalid UTF-8"},
      {R"(["x","\ud800"])", 6, &ErrLoneSurrogate, "lone surrogate escape \\ud800 in string"},
      {R"({"a":1,"A":2})", 7, &ErrDuplicateMember,
       "member \"A\" differs from member \"a\" only in case"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.doc);
    ASSERT_THAT(r, ErrorIs(*c.sentinel)) << c.doc;
    const SyntaxError* e = SyntaxOf(r);
    // Has to stop the test, since the pointer is dereferenced right below.
    ASSERT_NE(e, nullptr) << c.doc;
    EXPECT_EQ(e->Offset, c.offset) << c.doc;
    EXPECT_EQ(e->Msg, c.msg) << c.doc;
    // Ties the Sentinel field to the error chain: the class a SyntaxError names must also be found
    // by Is.
    EXPECT_TRUE(Is(r.error(), *e->Sentinel));
  }
}

TEST(ScanTest, KeepsRawText) {
  auto r = Parse(R"( [1.0, 1e0, -0, 1E+2, "a\u0062", true, null, {"x" : [ ]}] )");
  ASSERT_THAT(r, IsOk());
  Value root = r->Root();
  ASSERT_TRUE(root.IsArray());
  std::vector<std::string> raws;
  for (Value v : root.Elements()) raws.emplace_back(v.Raw());
  EXPECT_EQ(raws, (std::vector<std::string>{"1.0", "1e0", "-0", "1E+2", R"("a\u0062")", "true",
                                            "null", R"({"x" : [ ]})"}));
  // White space inside the container belongs to its raw text, while the spaces around the root do
  // not.
  EXPECT_EQ(root.Raw(), R"([1.0, 1e0, -0, 1E+2, "a\u0062", true, null, {"x" : [ ]}])");
  EXPECT_EQ(root.Offset(), 1u);
  // Counted from the start of the document, not of the array: one space, the bracket, "1.0", a
  // comma and a space make 7.
  EXPECT_EQ(root.At(1).Offset(), 7u);
  EXPECT_EQ(root.At(4).String(), "ab");
  EXPECT_TRUE(root.At(5).Bool());
  EXPECT_TRUE(root.At(6).IsNull());
  EXPECT_EQ(root.At(7).MemberAt(0).Val.Size(), 0u);
  EXPECT_EQ(root.At(8).Raw(), "");  // past the end: an empty value
  // The trailing space is consumed after the root, so End reaches the full size although the
  // root's raw text stops before it.
  EXPECT_EQ(r->End(), r->Text().size());
}

TEST(ScanTest, Members) {
  // In the raw literal the name holds a backslash and an n, which decode to one line feed. Name
  // and RawName therefore differ for this member.
  auto r = Parse(R"({"b":1, "a\n":{"z":true}, "c":[1,2]})");
  ASSERT_THAT(r, IsOk());
  Value root = r->Root();
  std::vector<std::string> names;
  for (Member m : root.Members()) names.emplace_back(m.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a\n", "c"}));
  Member m = root.MemberAt(1);
  EXPECT_EQ(m.RawName(), R"("a\n")");
  EXPECT_EQ(m.NameOffset(), 8u);
  EXPECT_EQ(m.Val.Raw(), R"({"z":true})");
  EXPECT_TRUE(root.Find("a\n")->Find("z")->Bool());
  // Lookup is by exact bytes even though the default duplicate rule would treat "A\n" and "a\n" as
  // the same name.
  EXPECT_FALSE(root.Find("A\n").has_value());
  EXPECT_EQ(root.Find("c")->At(1).Raw(), "2");
  EXPECT_EQ(root.At(0).Raw(), "");  // not an array

  auto dup = Parse(R"({"a":1,"a":2})", {.duplicates = Duplicates::kAllow});
  ASSERT_THAT(dup, IsOk());
  EXPECT_EQ(dup->Root().Size(), 2u);
  EXPECT_EQ(dup->Root().Find("a")->Raw(), "2");  // the last one
}

TEST(ScanTest, Caps) {
  // Exactly six bytes, so the cap is inclusive. The next document has seven and is reported at
  // offset 6, the first byte beyond the cap.
  EXPECT_THAT(Parse("[1, 2]", {.maxBytes = 6}), IsOk());
  auto big = Parse("[1, 23]", {.maxBytes = 6});
  ASSERT_THAT(big, ErrorIs(ErrTooLarge));
  EXPECT_EQ(SyntaxOf(big)->Offset, 6u);

  // The 65 brackets take depths 0 to 64, which puts the number at depth 65 and at byte 65. Without
  // the number nothing lies deeper than 64, so the empty form passes.
  std::string deepNumber = std::string(65, '[') + "1" + std::string(65, ']');
  std::string deepEmpty = std::string(65, '[') + std::string(65, ']');
  auto deep = Parse(deepNumber);
  ASSERT_THAT(deep, ErrorIs(ErrTooDeep));
  EXPECT_EQ(SyntaxOf(deep)->Offset, 65u);
  EXPECT_EQ(SyntaxOf(deep)->Msg, "nesting deeper than 64");
  EXPECT_THAT(Parse(deepEmpty), IsOk());
  // The outer object has depth 0, the inner one 1 and the number 2, so a limit of 1 fails and 2
  // passes.
  EXPECT_THAT(Parse(R"({"a":{"b":1}})", {.maxDepth = 1}), ErrorIs(ErrTooDeep));
  EXPECT_THAT(Parse(R"({"a":{"b":1}})", {.maxDepth = 2}), IsOk());

  // Three numbers and the array itself make four values. With a cap of three, the fault lies at
  // the last number, byte 5.
  EXPECT_THAT(Parse("[1,2,3]", {.maxValues = 4}), IsOk());
  auto many = Parse("[1,2,3]", {.maxValues = 3});
  ASSERT_THAT(many, ErrorIs(ErrTooManyValues));
  EXPECT_EQ(SyntaxOf(many)->Offset, 5u);
  EXPECT_THAT(Parse(R"({"a":1,"b":2})", {.maxValues = 3}), IsOk());  // names are not values
}

// The scanner keeps its own stack, so even absurd nesting cannot exhaust the
// thread's stack.
TEST(ScanTest, VeryDeepNestingWithoutRecursion) {
  const size_t n = 200000;
  std::string doc = std::string(n, '[') + std::string(n, ']');
  // Each bracket pair is one value, so maxValues is met exactly. The 400000 bytes stay below the
  // default size cap.
  auto r = Parse(doc, {.maxDepth = 1 << 30, .maxValues = n});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->ValueCount(), n);
}

TEST(ScanTest, TrailingAllowed) {
  auto r = Parse("{} \n{}", {.allowTrailing = true});
  ASSERT_THAT(r, IsOk());
  // Two braces, a space and a line feed are consumed; the second object starts at 4 and is left
  // unread.
  EXPECT_EQ(r->End(), 4u);
  EXPECT_EQ(r->Root().Raw(), "{}");
  // The number ends at the first byte that cannot continue it; no separator is needed before the
  // trailing data.
  auto n = Parse("123abc", {.allowTrailing = true});
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(n->Root().Raw(), "123");
  EXPECT_EQ(n->End(), 3u);
  EXPECT_THAT(Parse("[1] ", {}), IsOk());
}

TEST(ScanTest, ReplaceMode) {
  ParseOptions lenient{.strings = StringMode::kReplace};
  // The literal is split before the b because a C++ hex escape takes every hex digit that follows,
  // and \xfeb would be one escape.
  auto r = Parse(
      "[\"a\xff\xfe"
      "b\", \"\\ud800\\u0041\", \"\\udc00\", \"\\ud800\\ud83d\\ude00\"]",
      lenient);
  ASSERT_THAT(r, IsOk());
  Value root = r->Root();
  EXPECT_EQ(root.At(0).String(), "a\uFFFD\uFFFDb");
  EXPECT_EQ(root.At(0).Raw(),
            "\"a\xff\xfe"
            "b\"");
  // Only the lone surrogate is replaced. The escape after it is not swallowed with it and still
  // decodes to A.
  EXPECT_EQ(root.At(1).String(), "\uFFFDA");
  EXPECT_EQ(root.At(2).String(), "\uFFFD");
  // The first high surrogate is replaced alone, and the second still joins the low one after it.
  EXPECT_EQ(root.At(3).String(), "\uFFFD\U0001F600");
  // Syntax stays strict.
  EXPECT_THAT(Parse("[\xff]", lenient), ErrorIs(ErrSyntax));
  // Replacement covers encoding faults inside strings only; a bare control byte is refused in both
  // modes.
  EXPECT_THAT(Parse("\"\x01\"", lenient), ErrorIs(ErrSyntax));
}

TEST(ScanTest, Unquote) {
  EXPECT_THAT(Unquote(R"("a\n\"\\\/\b\f\r\t\u00e9")"), IsOkAndHolds("a\n\"\\/\b\f\r\t\u00e9"));
  EXPECT_THAT(Unquote(R"("")"), IsOkAndHolds(""));
  // White space is not skipped on either side, but the faults differ: before the literal it is a
  // syntax error, after it trailing data.
  EXPECT_THAT(Unquote(R"( "a")"), ErrorIs(ErrSyntax));
  EXPECT_THAT(Unquote(R"("a" )"), ErrorIs(ErrTrailingData));
  EXPECT_THAT(Unquote("null"), ErrorIs(ErrSyntax));
  EXPECT_THAT(Unquote(R"("\ud800")"), ErrorIs(ErrLoneSurrogate));
  EXPECT_THAT(Unquote(R"("\ud800")", StringMode::kReplace), IsOkAndHolds("\uFFFD"));
  EXPECT_THAT(Unquote("\"\xff\"", StringMode::kReplace), IsOkAndHolds("\uFFFD"));
  EXPECT_THAT(Unquote("\"\xff\""), ErrorIs(ErrInvalidUTF8));
}

TEST(ScanTest, ValidateAndErrorText) {
  EXPECT_THAT(Validate(R"({"a":[1,2,{"b":null}]})"), IsOk());
  EXPECT_THAT(Validate("[1,]"),
              ErrorHasText("json: invalid character ']', want a value at byte 3"));
  EXPECT_THAT(Validate("01"), ErrorHasText(HasSubstr("leading zero")));
}

TEST(ScanTest, DocumentOwnsItsBytes) {
  std::string text = R"({"name":"x"})";
  auto r = Parse(text);
  // Overwrites the caller's buffer at the same length, so a tree that still pointed into it would
  // read '#' characters.
  text.assign(text.size(), '#');
  ASSERT_THAT(r, IsOk());
  Document moved = std::move(*r);
  EXPECT_EQ(moved.Root().Find("name")->String(), "x");
  EXPECT_EQ(moved.Text(), R"({"name":"x"})");
}

TEST(ScanTest, WipeZeroesTextAndDecodedStrings) {
  // The escaped string is decoded into the document's own storage.
  auto r = Parse(R"({"token":"s\u0065cret","plain":"secret"})");
  ASSERT_THAT(r, IsOk());
  Value escaped = *r->Root().Find("token");
  // This string has no escape, so its decoded text lies in the document text itself. Together the
  // two values cover both places that Wipe must clear.
  Value plain = *r->Root().Find("plain");
  ASSERT_EQ(escaped.String(), "secret");
  r->Wipe();
  EXPECT_EQ(r->Text(), std::string(r->Text().size(), '\0'));
  // Lengths survive the wipe: a Value taken earlier still reads six bytes, now all zero.
  EXPECT_EQ(escaped.String(), std::string(6, '\0'));
  EXPECT_EQ(plain.String(), std::string(6, '\0'));
}

}  // namespace
}  // namespace sonavel::base::json
