/*
 * Runs Decode over a table of small documents with a 64-byte limit and the member names a and b,
 * comparing refusals by their error text.
 */
#include "updatejson/updatejson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::updatejson {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;

TEST(DecodeTest, OneStrictObject) {
  struct Case {
    std::string doc;
    const char* err;  // null: ok
  };
  // Duplicates are found without regard to case, at any depth shown here, while allowed names must
  // match exactly: "A" after "a" is a duplicate, yet "B" alone is unknown.
  const Case cases[] = {
      {R"({"a":1,"b":{"x":[1,{"y":2}]}})", nullptr},
      {R"( {"a":1} )", nullptr},
      {R"({"a":1}{"a":2})", "trailing data"},
      {R"({"a":1} x)", "trailing data"},
      {R"([{"a":1}])", "not an object"},
      {R"("a")", "not an object"},
      {R"({"a":1,"b":{"x":1,"x":2}})", "duplicate member \"x\""},
      {R"({"a":1,"b":[{"Xy":1,"xY":2}]})", "duplicate member \"xY\""},
      {R"({"a":1,"A":2})", "duplicate member \"A\""},
      {R"({"a":1,"c":2})", "unknown member \"c\""},
      {R"({"B":1})", "unknown member \"B\""},
      {"{\"a\":\"\xff\"}", "invalid UTF-8"},
      {std::string(70, ' ') + "{}", "document too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // The last case is 70 blanks plus two braces, 72 bytes, so it exceeds the limit of 64.
    auto r = Decode(c.doc, 64, {"a", "b"});
    if (c.err) {
      EXPECT_THAT(r, ErrorHasText(c.err));
    } else {
      EXPECT_THAT(r, IsOk());
    }
  }
  // A syntax error inside is the tokenizer's own.
  EXPECT_THAT(Decode(R"({"a":01})", 64, {"a"}), ErrorHasText(::testing::StartsWith("json: ")));
}

}  // namespace
}  // namespace sonavel::updatejson
