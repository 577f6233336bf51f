// The canonical form, the content digest and publisher key identifiers.
#include "pluginpkg/canonical.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "testing/matchers.h"

namespace sonavel::pluginpkg {
namespace {

using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;

// Folds a result into one string, so a table's want column can hold either the expected canonical
// text or the expected error, written as kind, blank and rule, as in "non-integer K7".
std::string outcome(const base::Result<std::string>& r) {
  return r ? *r : KindOf(r.error()) + " " + RuleOf(r.error());
}

TEST(CanonicalTest, Table) {
  struct Case {
    std::string in, want;
  };
  // Several rows sit on either side of a limit: 9007199254740991 passes and 9007199254740992
  // fails, and 17 nested brackets are one level past the 16 allowed. The row [1,[2,1.5]] shows
  // that one bad number deep inside refuses the whole document.
  const Case cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {R"( { "a" : [ true , null ] , "b" : 1 } )", R"({"a":[true,null],"b":1})"},
      // UTF-16 order: "Z" before "a"; U+1F600 (D83D DE00) before U+FFFF.
      {R"({"a":1,"Z":2})", R"({"Z":2,"a":1})"},
      {"{\"\xef\xbf\xbf\":1,\"\xf0\x9f\x98\x80\":2}",
       "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbf\xbf\":1}"},
      {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
      {R"({"o":{"y":1,"x":{"d":0,"c":0}}})", R"({"o":{"x":{"c":0,"d":0},"y":1}})"},
      // Numbers.
      {"-9007199254740991", "-9007199254740991"},
      {"9007199254740991", "9007199254740991"},
      {"1.0", "non-integer K7"},
      {"1e3", "non-integer K7"},
      {"1E3", "non-integer K7"},
      {"-0", "non-integer K7"},
      {"9007199254740992", "integer-range K7"},
      {"-9007199254740992", "integer-range K7"},
      {"99999999999999999999", "integer-range K7"},
      {R"([1,[2,1.5]])", "non-integer K7"},
      // Strings.
      {"\"\\u001f\"", "\"\\u001f\""},
      {"\"\\u00e9/\\/\"", "\"\xc3\xa9//\""},
      {"\"\\b\\f\\n\\r\\t\\\"\\\\\\u007f\"", "\"\\b\\f\\n\\r\\t\\\"\\\\\x7f\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      // Parse failures.
      {R"({"a":1,"A":2})", "duplicate-key J1"},
      {"\"\\ud800\"", "invalid-string J1"},
      {"\"\xff\"", "invalid-string J1"},
      {"[1,]", "parse J1"},
      {"1 2", "parse J1"},
      {std::string(17, '[') + std::string(17, ']'), "parse J1"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(canonicalize(c.in)), c.want) << c.in;
}

TEST(CanonicalTest, EqualDocumentsHaveOneDigest) {
  auto a = CanonicalDigest(R"({"name":"caf\u00e9","files":[{"size":1,"path":"a"}]})");
  // The same document as the first, with other white space, another member order at both levels
  // and the é written as raw UTF-8 instead of an escape.
  auto b = CanonicalDigest(
      "{\n  \"files\" : [ {\"path\":\"a\", \"size\":1} ],\n  \"name\":\"caf\xc3\xa9\"\n}");
  ASSERT_THAT(a, IsOk());
  EXPECT_THAT(b, IsOkAndHolds(*a));
  // The accent sits in an ordinary literal because a raw string would keep \xc3\xa9 as eight
  // characters instead of two bytes.
  EXPECT_EQ(*a, "sha256:" + base::crypto::Sha256Hex(
                                std::string(R"({"files":[{"path":"a","size":1}],"name":"caf)") +
                                "\xc3\xa9\"}"));
  EXPECT_NE(*a, *CanonicalDigest(R"({"name":"cafe","files":[{"size":1,"path":"a"}]})"));
  EXPECT_EQ(KindOf(CanonicalDigest("{").error()), "parse");
}

TEST(CanonicalTest, PublisherKeyIDAndKeyring) {
  const std::string zeros(32, '\0');
  const std::string id = PublisherKeyID(zeros);
  EXPECT_EQ(id, "ed25519-sha256:" + base::crypto::Sha256Hex(zeros));
  // 15 characters of prefix plus 64 hex digits.
  EXPECT_EQ(id.size(), 79u);
  // Sha256Hex computes the earlier expectation, so this literal also pins the digest independently
  // of that helper.
  EXPECT_EQ(id, "ed25519-sha256:66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  Keyring ring;
  ring.Enroll(zeros);
  // The second enrolment yields the same ID and replaces the entry, so the ring stays at one key.
  ring.Enroll(zeros);
  ASSERT_EQ(ring.Keys.size(), 1u);
  EXPECT_EQ(ring.Keys.at(id), zeros);
}

}  // namespace
}  // namespace sonavel::pluginpkg
