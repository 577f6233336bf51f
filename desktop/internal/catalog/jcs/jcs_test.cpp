/*
 * Pins the exact bytes and error texts of the strict reader and the canonical writer. One table
 * feeds Parse inputs it must refuse and checks the kind, the message and that the kind survives
 * wrapping. A second table parses accepted inputs and compares either the canonical output or the
 * writer's refusal. The last test covers lookup through Doc, input-order output and leaving out a
 * root member. Messages are compared in full, so a change of wording in the reader or writer needs
 * the same change here.
 */
#include "catalog/jcs/jcs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/matchers.h"

namespace sonavel::catalog::jcs {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::Eq;

// Wraps `inner` in `levels` arrays, so Nested(2, "1") is [[1]] and the inner value lies `levels`
// levels below the root.
std::string Nested(int levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// One refused input with the kind and the message expected, which are checked apart and then
// joined as "kind: msg".
struct ReadCase {
  std::string input;
  std::string_view kind;
  std::string_view msg;
};

TEST(ParseTest, RefusalsInReadingOrder) {
  // Offsets count raw input bytes, not decoded characters. In "ab followed by ED A0 80, the
  // opening quote is byte 0, so the bad sequence is reported at 3.
  const ReadCase cases[] = {
      {"", "parse", "unexpected end of input"},
      {" \t\r\n", "parse", "unexpected end of input"},
      {"1 x", "parse", "trailing data at byte 2"},
      {"{} \f", "parse", "trailing data at byte 3"},
      {"[] []", "parse", "trailing data at byte 3"},
      {"truex", "parse", "trailing data at byte 4"},
      {Nested(65, "1"), "parse", "nesting deeper than 64"},
      {R"({"a":1,"A":2})", "duplicate-key",
       R"(member "A" differs from another member only in case)"},
      {R"({"k":1,"\u212a":2})", "duplicate-key",
       "member \"\u212a\" differs from another member only in case"},
      {R"({"ab":1,"a\u0062":2})", "duplicate-key", R"(duplicate member "ab")"},
      {R"({"a":{"x":1},"b":{"x":1,"x":2}})", "duplicate-key", R"(duplicate member "x")"},
      {"01", "parse", "leading zero at 0"},
      {"-01", "parse", "leading zero at 1"},
      {"-", "parse", "digit expected at 1"},
      {"1.", "parse", "digit expected at 2"},
      {"1.e5", "parse", "digit expected at 2"},
      {"1e", "parse", "digit expected at 2"},
      {"1e+", "parse", "digit expected at 3"},
      {".5", "parse", "unexpected byte '.' at 0"},
      {"tru", "parse", "unexpected byte 't' at 0"},
      {"\xff", "parse", "unexpected byte '\xc3\xbf' at 0"},
      {"'a'", "parse", "unexpected byte '\\'' at 0"},
      {"{", "parse", "member name expected at 1"},
      {"{,}", "parse", "member name expected at 1"},
      {R"({"a")", "parse", "':' expected at 4"},
      {R"({"a" 1})", "parse", "':' expected at 5"},
      {R"({"a":})", "parse", "unexpected byte '}' at 5"},
      {R"({"a":1)", "parse", "unexpected end of object"},
      {R"({"a":1])", "parse", "',' or '}' expected at 6"},
      {R"({"a":1,})", "parse", "member name expected at 7"},
      {"[1", "parse", "unexpected end of array"},
      {"[1}", "parse", "',' or ']' expected at 2"},
      {"[1,]", "parse", "unexpected byte ']' at 3"},
      {"[", "parse", "unexpected end of input"},
      {R"("abc)", "parse", "unterminated string"},
      {"\"a\\", "parse", "unterminated escape"},
      {R"("\u12)", "parse", "short \\u escape"},
      {R"("\u12zz")", "parse", "bad \\u escape at 3"},
      {R"("\x")", "parse", "bad escape \\x"},
      {"\"a\x01\"", "parse", "control byte in string at 2"},
      {"\"a\tb\"", "parse", "control byte in string at 2"},
      {"\"\xff\"", "invalid-string", "invalid UTF-8 at 1"},
      {"\"ab\xed\xa0\x80\"", "invalid-string", "invalid UTF-8 at 3"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid-string", "invalid UTF-8 at 1"},        // overlong "/"
      {"\"\xe2\x82\"", "invalid-string", "invalid UTF-8 at 1"},        // cut short
      {R"("\ud800")", "invalid-string", "lone surrogate"},
      {R"("\udc00\ud800")", "invalid-string", "lone surrogate"},
      {R"("\ud800\u0041")", "invalid-string", "lone surrogate"},
      {R"("\ud800\\udc00")", "invalid-string", "lone surrogate"},
  };
  for (const ReadCase& c : cases) {
    auto r = Parse(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    // As has to find the jcs Error inside the base error. The assertion after it stops the test
    // before a null pointer is read.
    const Error* e = base::As<Error>(r.error());
    ASSERT_NE(e, nullptr) << c.input;
    EXPECT_EQ(e->Kind, c.kind) << c.input;
    EXPECT_EQ(e->Msg, c.msg) << c.input;
    EXPECT_EQ(r.error().Text(), std::string(c.kind) + ": " + std::string(c.msg));
    // Callers add context in front of a jcs error, and the kind must still be found through that
    // wrapping.
    EXPECT_EQ(KindOf(base::Errorf("catalog: manifest: {}", r.error())), c.kind);
    EXPECT_FALSE(Validate(c.input).has_value());
  }
  // An error that carries no jcs Error gives an empty kind, which is how a caller tells the two
  // apart.
  EXPECT_EQ(KindOf(base::Error::New("other")), "");
}

// A row serves both outcomes, so an input the reader accepts but the writer refuses sits beside
// inputs that are written.
struct WriteCase {
  std::string input;
  std::string canonical;  // the expected bytes, or "kind: msg" of the writer's refusal
};

TEST(CanonicalTest, EdgeTable) {
  // The first two rows sit exactly on the nesting cap: with 65 empty arrays the innermost is at
  // level 64, and with 64 arrays the 1 is at level 64. The refusal table holds the next step, a 1
  // at level 65.
  const WriteCase cases[] = {
      {Nested(65, ""), Nested(65, "")},
      {Nested(64, "1"), Nested(64, "1")},
      {" { \"b\" : 1 , \"a\" : [ true , false , null ] } ", R"({"a":[true,false,null],"b":1})"},
      // UTF-16 order: U+1F600 is the pair D83D DE00, which sorts before U+E000.
      {R"({"b":1,"a":2,"aa":3,"\ue000":4,"\ud83d\ude00":5})",
       "{\"a\":2,\"aa\":3,\"b\":1,\"\xf0\x9f\x98\x80\":5,\"\xee\x80\x80\":4}"},
      {R"({"\u00e9":1,"z":2,"":3})", "{\"\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\u0001/\/")", R"("\u0001//")"},
      {R"("\b\t\n\f\r\"\\\u001f\u007f\u0000")", "\"\\b\\t\\n\\f\\r\\\"\\\\\\u001f\x7f\\u0000\""},
      {"\"\xef\xbf\xbd\xe2\x80\xa8<>&\"", "\"\xef\xbf\xbd\xe2\x80\xa8<>&\""},
      {"[0,-1,9007199254740991,-9007199254740991]", "[0,-1,9007199254740991,-9007199254740991]"},
      {"-0", "non-integer: number -0 is not a plain integer"},
      {"1.0", "non-integer: number 1.0 is not a plain integer"},
      {"[1,{\"a\":1e2}]", "non-integer: number 1e2 is not a plain integer"},
      {"1E2", "non-integer: number 1E2 is not a plain integer"},
      {"9007199254740992", "integer-range: integer 9007199254740992 is out of range"},
      {"-9007199254740992", "integer-range: integer -9007199254740992 is out of range"},
      {"99999999999999999999", "integer-range: integer 99999999999999999999 is out of range"},
  };
  for (const WriteCase& c : cases) {
    auto doc = Parse(c.input);
    // Parsing must succeed for each row, also for 1.0 or -0, because the number rules belong to
    // the writer and not to the reader.
    ASSERT_THAT(doc, IsOk()) << c.input;
    auto out = doc->Canonical();
    // The branch follows the actual outcome, yet a wrong outcome still fails: output bytes would
    // be compared with a "kind: msg" text, or an error text with the expected bytes.
    if (out.has_value()) {
      EXPECT_EQ(*out, c.canonical) << c.input;
    } else {
      EXPECT_EQ(out.error().Text(), c.canonical) << c.input;
    }
  }
}

TEST(DocTest, CanonicalWithoutObjectAndInputOrder) {
  auto doc = Parse(R"({ "signature" : "sig", "b" : [1.50, -0], "a" : "x/\u00e9" })");
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(doc->JSON(), "{\"signature\":\"sig\",\"b\":[1.50,-0],\"a\":\"x/\xc3\xa9\"}");
  const std::vector<Member>* members = doc->Object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].Key, "signature");
  EXPECT_EQ((*members)[1].Val.items[0].text, "1.50");
  // The writer stops at the first bad number.
  EXPECT_THAT(doc->CanonicalWithout("signature"),
              ErrorHasText("non-integer: number 1.50 is not a plain integer"));

  doc = Parse(R"({"signature":"s","b":2,"a":1})");
  ASSERT_THAT(doc, IsOk());
  EXPECT_THAT(doc->CanonicalWithout("signature"), IsOkAndHolds(Eq(R"({"a":1,"b":2})")));
  // The name is compared with case, so "Signature" removes nothing and "signature" stays, sorted
  // after "a" and "b".
  EXPECT_THAT(doc->CanonicalWithout("Signature"),
              IsOkAndHolds(Eq(R"({"a":1,"b":2,"signature":"s"})")));

  // An array root still parses; it has no member list, and leaving out a member fails with the
  // reader's "parse" kind although the writer reports it.
  auto arr = Parse("[1]");
  ASSERT_THAT(arr, IsOk());
  EXPECT_EQ(arr->Object(), nullptr);
  auto bad = arr->CanonicalWithout("signature");
  EXPECT_THAT(bad, ErrorHasText("parse: top-level value is not an object"));
  EXPECT_EQ(KindOf(bad.error()), "parse");
}

}  // namespace
}  // namespace sonavel::catalog::jcs
