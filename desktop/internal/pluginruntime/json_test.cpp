/*
 * Checks ParseBounded against hand-written tables and against nlohmann's parser. One table pins
 * which inputs are refused and with what kind, and further tests read fixed documents back through
 * Value's accessors. The last test generates random documents, hands the same text to both parsers
 * and walks the two trees together in ExpectSame. The tests share no state, so they can run in any
 * order.
 */
#include "pluginruntime/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "pluginruntime/refusal_matcher.h"
#include "testing/matchers.h"

namespace sonavel::pluginruntime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Nest(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// "[0,0,...]" holding `values` values in all (the array counts as one).
std::string FlatArray(int values) {
  std::string s = "[";
  // Starts at 1 because the array itself is the first value: FlatArray(3) gives [0,0], and
  // FlatArray(1) gives [].
  for (int i = 1; i < values; ++i) s += i == 1 ? "0" : ",0";
  return s + "]";
}

struct Case {
  const char* name;
  std::string input;
  const char* kind;  // nullptr: accepted
};

// The limits are tested from both sides: 16 containers and 20000 values pass, one more of either
// is refused as "parse". The string rows fix which fault wins. An unpaired surrogate is
// "invalid-string", but a bad hex digit in the escape after it makes the answer "parse"; a stray
// 0xC3 is "invalid-string" inside quotes and "parse" outside them. The duplicate rows need Unicode
// case folding, since U+017F folds to s and U+212A to k.
TEST(ParseBoundedTest, EdgeTable) {
  const Case cases[] = {
      {"empty", "", "parse"},
      {"only whitespace", " \t\r\n", "parse"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "parse"},
      {"form feed is no whitespace", "\f{}", "parse"},
      {"misspelled literal", "nul", "parse"},
      {"upper-case literal", "True", "parse"},
      {"two documents", "[] []", "parse"},
      {"trailing comma in array", "[1,]", "parse"},
      {"trailing comma in object", R"({"a":1,})", "parse"},
      {"only a comma", "{,}", "parse"},
      {"missing colon", R"({"a" 1})", "parse"},
      {"name not a string", "{a:1}", "parse"},
      {"unclosed array", "[1", "parse"},
      {"unclosed object", R"({"a":1)", "parse"},
      {"16 nested arrays", Nest(16, ""), nullptr},
      {"number inside 16 arrays", Nest(16, "7"), nullptr},
      {"17 nested arrays", Nest(17, ""), "parse"},
      {"object as the 17th container", std::string(16, '[') + "{}" + std::string(16, ']'), "parse"},
      {"20000 values", FlatArray(20000), nullptr},
      {"20001 values", FlatArray(20001), "parse"},
      {"minus zero", "-0", nullptr},
      {"fraction and exponent", "0.5e-007", nullptr},
      {"upper exponent", "1E+2", nullptr},
      {"leading zero", "01", "parse"},
      {"negative leading zero", "-01", "parse"},
      {"lone minus", "-", "parse"},
      {"dot without digit", "1.", "parse"},
      {"leading dot", ".5", "parse"},
      {"leading plus", "+1", "parse"},
      {"hex number", "0x10", "parse"},
      {"exponent without digit", "1e", "parse"},
      {"letter after number", "1a", "parse"},
      {"huge number kept", "1e999", nullptr},
      {"duplicate after case folding", R"({"a":1,"A":2})", "duplicate-key"},
      {"duplicate long s", "{\"s\":1,\"\xC5\xBF\":2}", "duplicate-key"},
      {"duplicate e acute", "{\"\xC3\xA9\":1,\"\xC3\x89\":2}", "duplicate-key"},
      {"duplicate kelvin sign", "{\"k\":1,\"\xE2\x84\xAA\":2}", "duplicate-key"},
      {"duplicate through escape", R"({"ab":1,"\u0041B":2})", "duplicate-key"},
      {"same name in nested object", R"({"a":1,"b":{"a":2}})", nullptr},
      {"duplicate among many members",
       [] {
         // Forty members m0 to m39, then M17, which folds to m17. The repeat is far from its first
         // use, so comparing neighbours would not find it.
         std::string s = "{";
         for (int i = 0; i < 40; ++i) s += "\"m" + std::to_string(i) + "\":0,";
         return s + "\"M17\":1}";
       }(),
       "duplicate-key"},
      {"lone high surrogate", R"("\uD800")", "invalid-string"},
      {"lone low surrogate", R"("\uDC00")", "invalid-string"},
      {"high surrogate then A", R"("\uD800\u0041")", "invalid-string"},
      {"high surrogate then raw text", R"("\uD800ab")", "invalid-string"},
      {"high surrogate then bad hex", R"("\uD800\u00g0")", "parse"},
      {"short u escape", R"("\u12")", "parse"},
      {"unknown escape", R"("\x41")", "parse"},
      {"backslash at end", "\"\\", "parse"},
      {"raw tab in string", "\"a\tb\"", "parse"},
      {"raw 0x7F kept", "\"a\x7F\"", nullptr},
      {"lone C3 in string", "\"\xC3\"", "invalid-string"},
      {"lone C3 in string with escape", "\"\\n\xC3\"", "invalid-string"},
      {"lone C3 outside string", "\xC3", "parse"},
      {"encoded surrogate bytes", "\"\xED\xA0\x80\"", "invalid-string"},
      {"overlong slash", "\"\xC0\xAF\"", "invalid-string"},
      {"invalid UTF-8 in name", "{\"\xFF\":1}", "invalid-string"},
      {"unterminated string", "\"abc", "parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseBounded(c.input);
    if (c.kind) {
      EXPECT_THAT(r, IsRefusal(c.kind, "J1"));
    } else {
      EXPECT_THAT(r, testing::IsOk());
    }
  }
}

// Size is the length of the object's text from opening to closing brace, with inner blanks but not
// outer ones: " {} " gives 2. In the nested case {"y":[]} has 8 characters, and the text around it
// adds 6, which makes 14.
TEST(ParseBoundedTest, ObjectSizeCountsItsOwnText) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(Value empty, ParseBounded(" {} "));
  ASSERT_NE(empty.Obj(), nullptr);
  EXPECT_THAT(empty.Obj()->Members, IsEmpty());
  EXPECT_EQ(empty.Obj()->Size, 2);

  SONAVEL_ASSERT_OK_AND_ASSIGN(Value tight, ParseBounded(R"({"a":1})"));
  ASSERT_EQ(tight.Obj()->Members.size(), 1u);
  EXPECT_EQ(tight.Obj()->Members[0].Key, "a");
  EXPECT_EQ(*tight.Obj()->Members[0].Val.Num(), Number{"1"});
  EXPECT_EQ(tight.Obj()->Size, 7);

  SONAVEL_ASSERT_OK_AND_ASSIGN(Value spaced, ParseBounded(R"({ "a" : 1 })"));
  EXPECT_EQ(spaced.Obj()->Size, 11);

  SONAVEL_ASSERT_OK_AND_ASSIGN(Value nested, ParseBounded(R"([{"x":{"y":[]}}])"));
  const Object* outer = (*nested.List())[0].Obj();
  EXPECT_EQ(outer->Size, 14);
  EXPECT_EQ(outer->Get("x")->Obj()->Size, 8);
}

TEST(ParseBoundedTest, KeepsOrderTextAndKinds) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Value v, ParseBounded(R"({"z":-0,"Name":"x","a":[1.50e+3,true,null],"o":{},"f":false})"));
  const Object& o = *v.Obj();
  std::vector<std::string> keys;
  for (const Member& m : o.Members) keys.push_back(m.Key);
  EXPECT_THAT(keys, ElementsAre("z", "Name", "a", "o", "f"));
  // Numbers are compared as text because a numeric conversion could lose the sign of -0 or the
  // spelling of 1.50e+3.
  EXPECT_EQ(o.Get("z")->Num()->Text, "-0");
  EXPECT_EQ(*o.Get("Name")->String(), "x");
  EXPECT_EQ(o.Get("name"), nullptr);  // lookups are exact
  const Array& a = *o.Get("a")->List();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].Num()->Text, "1.50e+3");
  EXPECT_TRUE(*a[1].Bool());
  EXPECT_TRUE(a[2].IsNull());
  EXPECT_NE(o.Get("o")->Obj(), nullptr);
  // Bool() gives a pointer, so the value has to be read through it; the pointer alone would test
  // true for `false`.
  EXPECT_FALSE(*o.Get("f")->Bool());
  SONAVEL_ASSERT_OK_AND_ASSIGN(Value empty, ParseBounded("[]"));
  ASSERT_NE(empty.List(), nullptr);
  EXPECT_THAT(*empty.List(), IsEmpty());
}

TEST(ParseBoundedTest, DecodesEscapes) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\uFFFD")", "\xEF\xBF\xBD"},
      {R"("a\"\\\/\b\f\n\r\tz")", "a\"\\/\b\f\n\r\tz"},
      {"\"pre\\u0041\xC3\xA9post\"", "preA\xC3\xA9post"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    SONAVEL_ASSERT_OK_AND_ASSIGN(Value v, ParseBounded(in));
    ASSERT_NE(v.String(), nullptr);
    EXPECT_EQ(*v.String(), want);
  }
}

// Compares a parsed tree with nlohmann's reading of the same text.
void ExpectSame(const Value& v, const nlohmann::json& j) {
  // An ASSERT in this function ends just the current call; the callers further up go on with their
  // remaining elements.
  if (v.IsNull()) {
    EXPECT_TRUE(j.is_null());
  } else if (const bool* b = v.Bool()) {
    ASSERT_TRUE(j.is_boolean());
    EXPECT_EQ(*b, j.get<bool>());
  } else if (const std::string* s = v.String()) {
    ASSERT_TRUE(j.is_string());
    EXPECT_EQ(*s, j.get<std::string>());
  } else if (const Number* n = v.Num()) {
    ASSERT_TRUE(j.is_number());
    // The kept text goes through nlohmann's own conversion, so both sides are rounded alike.
    EXPECT_EQ(nlohmann::json::parse(n->Text), j);
  } else if (const Array* a = v.List()) {
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(a->size(), j.size());
    for (size_t i = 0; i < a->size(); ++i) ExpectSame((*a)[i], j[i]);
  } else {
    const Object* o = v.Obj();
    ASSERT_TRUE(j.is_object());
    // Equal sizes, with every one of our names found in `j`, make the name sets equal, since
    // ParseBounded refuses repeated names. Lookup is by name because nlohmann's default object
    // sorts its members.
    ASSERT_EQ(o->Members.size(), j.size());
    for (const Member& m : o->Members) {
      ASSERT_TRUE(j.contains(m.Key)) << m.Key;
      ExpectSame(m.Val, j.at(m.Key));
    }
  }
}

// Random documents, some of them malformed by a flipped byte; wherever both
// parsers accept, they must agree on the tree.
TEST(ParseBoundedTest, AgreesWithNlohmannOnValidInputs) {
  // A fixed seed and plain `%` instead of a library distribution give the same documents on each
  // run, as the standard fixes mt19937's output.
  std::mt19937 rng(20240611);
  const char* atoms[] = {"0",
                         "-0",
                         "12",
                         "1.5e3",
                         "-7.25",
                         "true",
                         "false",
                         "null",
                         R"("")",
                         R"("a\u00e9\n")",
                         R"("\uD83D\uDE00")",
                         "\"\xC3\xA9t\xC3\xA9\"",
                         "1E-2",
                         R"("x\"y")"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    int pick = static_cast<int>(rng() % 10);
    // Half the picks are atoms, three in ten arrays and two in ten objects. Past depth 4 only
    // atoms are made, so containers nest at most five deep, under the limit of 16, and the
    // recursion ends.
    if (depth > 4 || pick < 5) return atoms[rng() % std::size(atoms)];
    std::string s;
    int n = static_cast<int>(rng() % 5);
    if (pick < 8) {
      s = "[";
      for (int i = 0; i < n; ++i) s += (i ? ", " : "") + gen(depth + 1);
      return s + "]";
    }
    s = "{";
    for (int i = 0; i < n; ++i) {
      s += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\" : " + gen(depth + 1);
    }
    return s + "}";
  };
  int both = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = gen(0);
    // Every third document gets one byte overwritten. The literal has eleven characters, so index
    // 11 picks its terminating zero and a NUL byte can land in the text too.
    if (i % 3 == 0 && !doc.empty()) doc[rng() % doc.size()] = "[]{}:,\"\\0a-"[rng() % 12];
    auto ours = ParseBounded(doc);
    nlohmann::json theirs = nlohmann::json::parse(doc, nullptr, false);
    if (!ours || theirs.is_discarded()) continue;
    ++both;
    SCOPED_TRACE(doc);
    ExpectSame(*ours, theirs);
  }
  // Guards against passing without comparing anything: if ParseBounded refused too much, the loop
  // would skip nearly every document. Of the 3000, 2000 are never altered.
  EXPECT_GT(both, 1000);
}

}  // namespace
}  // namespace sonavel::pluginruntime
