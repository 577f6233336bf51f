/*
 * Runs JSON texts through ObjectReader and checks either the values that land in the caller's
 * variables or the error's sentinel and text. Doc parses the text and owns the result, a reader
 * over its root fills the variables call by call, and Finish gives the verdict. ReadStation packs
 * that sequence for tests that vary just the text or the options; the others drive a reader
 * themselves to reach nesting, nulls, name matching and the caller's own failures. Each Document
 * has to outlive the readers and Values that borrow from it.
 */
#include "base/json/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::base::json {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Parses leniently (duplicates kept) so the reader's own rules are what is tested.
Document Doc(std::string_view text) {
  auto r = Parse(text, {.duplicates = Duplicates::kAllow});
  EXPECT_THAT(r, IsOk()) << text;
  return std::move(*r);
}

// The fields differ in type so that one read goes through several Convert overloads, the vector
// template included. `live` shows its initial false when the member is absent, because Optional
// leaves a plain output alone.
struct Station {
  std::string name;
  int64_t size = 0;
  bool live = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

// The struct is returned only after Finish succeeds: a failing call does not undo earlier ones, so
// until then `s` may be half filled.
Result<Station> ReadStation(Value v, ReadOptions opts) {
  Station s;
  ObjectReader r(v, opts);
  r.Required("name", s.name).Required("size", s.size).Optional("live", s.live);
  r.Optional("note", s.note).Optional("tags", s.tags);
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return s;
}

TEST(DecodeTest, ReadsAStruct) {
  // The members stand in another order than the calls ask for them, so lookup must go by name.
  Document d = Doc(R"({"tags":["a","b"],"name":"Radio","size":42,"live":true})");
  auto s = ReadStation(d.Root(), {});
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->name, "Radio");
  EXPECT_EQ(s->size, 42);
  EXPECT_TRUE(s->live);
  EXPECT_FALSE(s->note.has_value());
  EXPECT_EQ(s->tags, (std::vector<std::string>{"a", "b"}));
}

TEST(DecodeTest, Failures) {
  // Several rows pin which rule speaks first. The repeated "a" is reported as unknown, not
  // duplicate, because repeats are judged for names a call asks for. Under kAsAbsent a null "name"
  // turns from a wrong type into a missing member. 1.0 is refused for its form even though its
  // value is whole, while 1e30 passes the kIntegral form and then fails on range: one digit plus
  // 30 zeros exceeds the 21 digits Magnitude accepts.
  const struct {
    std::string doc;
    ReadOptions opts;
    const ErrorId* err;
    std::string text;
  } cases[] = {
      {R"({"name":"a","size":1,"x":2})", {}, &ErrUnknownMember, R"(json: unknown member "x")"},
      {R"({"name":"a"})", {}, &ErrMissingMember, R"(json: missing member "size")"},
      {R"({"name":5,"size":1})",
       {},
       &ErrWrongType,
       R"(json: member "name": want string, got number)"},
      {R"({"name":"a","size":"1"})",
       {},
       &ErrWrongType,
       R"(json: member "size": want number, got string)"},
      {R"({"name":"a","size":1.0})",
       {},
       &ErrNotInteger,
       R"(json: member "size": number is not an integer: 1.0)"},
      {R"({"name":"a","size":1e30})",
       {.ints = IntForm::kIntegral},
       &ErrNumberRange,
       R"(json: member "size": number out of range: 1e30)"},
      {R"({"name":"a","size":1,"a":1,"a":2})",
       {},
       &ErrUnknownMember,
       R"(json: unknown member "a")"},
      {R"({"name":"a","name":"b","size":1})",
       {},
       &ErrDuplicateMember,
       R"(json: duplicate member "name")"},
      {R"({"name":null,"size":1})",
       {},
       &ErrWrongType,
       R"(json: member "name": want string, got null)"},
      {R"({"name":null,"size":1})",
       {.nulls = Nulls::kAsAbsent},
       &ErrMissingMember,
       R"(json: missing member "name")"},
      {R"({"name":"a","size":1,"tags":["x",2]})",
       {},
       &ErrWrongType,
       R"(json: member "tags": element 1: want string, got number)"},
      {R"([1])", {}, &ErrWrongType, "json: want object, got array"},
  };
  for (const auto& c : cases) {
    Document d = Doc(c.doc);
    auto r = ReadStation(d.Root(), c.opts);
    EXPECT_THAT(r, ErrorIs(*c.err)) << c.doc;
    EXPECT_THAT(r, ErrorHasText(c.text)) << c.doc;
    // Failures carry a DecodeError around the sentinel, even for the root array, where there is no
    // member to name.
    if (!r) {
      EXPECT_NE(As<DecodeError>(r.error()), nullptr);
    }
  }
}

TEST(DecodeTest, UnknownIgnoredAndIntegralInts) {
  // 1e3 is one digit with scale 3, so Magnitude multiplies 1 by ten three times. Under the default
  // kPlain the exponent alone would be refused.
  Document d = Doc(R"({"name":"a","size":1e3,"other":{"deep":[1]}})");
  auto s = ReadStation(d.Root(), {.unknown = Unknown::kIgnore, .ints = IntForm::kIntegral});
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->size, 1000);
}

TEST(DecodeTest, NullsAsAbsent) {
  Document d = Doc(R"({"name":"a","size":1,"note":null,"live":null})");
  Station s;
  // Starts as true so that an untouched field can be told from one reset to false.
  s.live = true;
  // Unknown stays at kRefuse, so a passing Finish also shows that null members treated as absent
  // still count as read.
  ObjectReader r(d.Root(), {.nulls = Nulls::kAsAbsent});
  r.Required("name", s.name)
      .Required("size", s.size)
      .Optional("live", s.live)
      .Optional("note", s.note);
  ASSERT_THAT(r.Finish(), IsOk());
  EXPECT_TRUE(s.live);  // untouched
  EXPECT_FALSE(s.note.has_value());
  Value raw;
  // A second reader is needed because nulls are refused by default here, which a Value output is
  // exempt from. kIgnore covers the members this reader does not ask for.
  ObjectReader keepNull(d.Root(), {.unknown = Unknown::kIgnore});
  keepNull.Required("note", raw);  // a Value accepts null
  ASSERT_THAT(keepNull.Finish(), IsOk());
  EXPECT_TRUE(raw.IsNull());
}

TEST(DecodeTest, ExactThenCaseInsensitive) {
  const struct {
    std::string doc;
    std::string field;
    Match match;
    Repeated repeated;
    std::optional<std::string> want;  // nothing: the read fails
  } cases[] = {
      {R"({"Name":"exact","name":"folded"})", "Name", Match::kFold, Repeated::kLastWins, "exact"},
      {R"({"name":"folded","Name":"exact"})", "Name", Match::kFold, Repeated::kLastWins, "exact"},
      {R"({"NAME":"one","name":"two"})", "Name", Match::kFold, Repeated::kLastWins, "two"},
      {R"({"Name":"exact","name":"folded"})", "Name", Match::kFold, Repeated::kRefuse,
       std::nullopt},
      {R"({"NAME":"x"})", "name", Match::kFold, Repeated::kRefuse, "x"},
      {R"({"NAME":"x"})", "name", Match::kExact, Repeated::kRefuse, std::nullopt},
      {R"({"\u212aind":"kelvin"})", "kind", Match::kFold, Repeated::kRefuse, "kelvin"},
      {R"({"naMe":"x"})", "name", Match::kFold, Repeated::kRefuse, "x"},
  };
  for (const auto& c : cases) {
    Document d = Doc(c.doc);
    std::string got;
    ObjectReader r(d.Root(), {.match = c.match, .repeated = c.repeated});
    r.Required(c.field, got);
    auto done = r.Finish();
    if (c.want) {
      ASSERT_THAT(done, IsOk()) << c.doc;  // every matching member counts as read
      EXPECT_EQ(got, *c.want) << c.doc;
    } else {
      EXPECT_FALSE(done.has_value()) << c.doc;
    }
  }
}

TEST(DecodeTest, LastDuplicateWins) {
  // Under the default kRefuse this text would fail as a duplicate; here the earlier "name" is
  // passed over and must not surface as unknown either.
  Document d = Doc(R"({"name":"first","size":1,"name":"last"})");
  auto s = ReadStation(d.Root(), {.repeated = Repeated::kLastWins});
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->name, "last");
}

TEST(DecodeTest, NestedPaths) {
  Document d =
      Doc(R"({"payload":{"id":"x","n":{"deep":true}},"entries":[{"url":"a"},{"url":false}]})");
  std::string id, url;
  bool deep = false;
  ObjectReader r(d.Root());
  r.RequiredObject("payload", [&](ObjectReader& p) {
    p.Required("id", id).RequiredObject("n", [&](ObjectReader& n) { n.Required("deep", deep); });
  });
  // The callback hands `path` to its own reader, so the inner error already names "entries[1].url"
  // in full and the outer reader must not prefix it again. Returning er.Finish() is what carries
  // the element's failure out.
  r.RequiredArray("entries", [&](Value e, const std::string& path) -> Result<void> {
    ObjectReader er(e, {}, path);
    er.Required("url", url);
    return er.Finish();
  });
  EXPECT_THAT(r.Finish(),
              ErrorHasText(R"(json: member "entries[1].url": want string, got boolean)"));
  // Values read before the failure keep what they received.
  EXPECT_EQ(id, "x");
  EXPECT_TRUE(deep);

  ObjectReader missing(d.Root(), {.unknown = Unknown::kIgnore});
  missing.RequiredObject("payload", [](ObjectReader& p) {
    std::string s;
    p.Required("nope", s);
  });
  EXPECT_THAT(missing.Finish(), ErrorHasText(R"(json: missing member "payload.nope")"));

  ObjectReader unknownInside(d.Root());  // the child inherits kRefuse and fails first
  unknownInside.OptionalObject("payload", [](ObjectReader&) {});
  EXPECT_THAT(unknownInside.Finish(), ErrorHasText(R"(json: unknown member "payload.id")"));

  // An absent member makes both calls return false without running the callback or failing the
  // reader.
  ObjectReader absent(d.Root(), {.unknown = Unknown::kIgnore});
  EXPECT_FALSE(absent.OptionalObject("none", [](ObjectReader&) {}));
  EXPECT_FALSE(absent.OptionalArray("none", [](Value, const std::string&) { return Ok(); }));
  EXPECT_THAT(absent.Finish(), IsOk());
}

TEST(DecodeTest, AllowOnlyJudgesNamesFirst) {
  Document d = Doc(R"({"name":1,"extra":2})");
  std::string name;
  ObjectReader r(d.Root(), {.unknown = Unknown::kIgnore});
  // "name" holds a number and would fail as a string, yet "extra" is reported because AllowOnly
  // runs first. It refuses the name even under kIgnore, and the allowed but absent "size" is no
  // failure.
  r.AllowOnly({"name", "size"}).Required("name", name);
  EXPECT_THAT(r.Finish(), ErrorHasText(R"(json: unknown member "extra")"));
  ObjectReader folded(d.Root(), {.unknown = Unknown::kIgnore, .match = Match::kFold});
  folded.AllowOnly({"NAME", "EXTRA"});
  EXPECT_THAT(folded.Finish(), IsOk());
}

TEST(DecodeTest, CallerChecksAndConversions) {
  // `big` is 2^64 - 1, the largest uint64_t. `small` fits int64_t but exceeds 2147483647, the top
  // of a 32-bit int.
  Document d = Doc(R"({"count":7,"ratio":0.5,"big":18446744073709551615,"small":3000000000})");
  int64_t count = 0;
  double ratio = 0;
  uint64_t big = 0;
  int small = 0;
  ObjectReader r(d.Root());
  r.Required("count", count).Required("ratio", ratio).Required("big", big);
  // Fail has to come before the read of "small": whichever failure is recorded first is the one
  // Finish returns. The cause's own "json: " prefix is dropped when the member is named.
  if (count > 5) r.Fail("count", Error::New("json: more than 5"));
  r.Required("small", small);
  EXPECT_THAT(r.Finish(), ErrorHasText(R"(json: member "count": more than 5)"));
  EXPECT_EQ(ratio, 0.5);
  EXPECT_EQ(big, 18446744073709551615u);
  EXPECT_EQ(small, 0);  // not reached: the first failure sticks

  // The earlier reader is stuck on its failure, so the range check needs a fresh one.
  ObjectReader range(d.Root(), {.unknown = Unknown::kIgnore});
  range.Required("small", small);
  EXPECT_THAT(range.Finish(), ErrorIs(ErrNumberRange));

  EXPECT_THAT(ReadString(d.Root().Find("count").value()), ErrorIs(ErrWrongType));
  EXPECT_THAT(ReadInt64(d.Root().Find("ratio").value()), ErrorIs(ErrNotInteger));
}

TEST(DecodeTest, LenientStrings) {
  // An ordinary literal is used because a raw one would keep \xff as four characters instead of
  // one byte that is invalid UTF-8. The replacement happens in Parse; the reader passes the
  // decoded string on.
  auto d = Parse("{\"name\":\"bad \xff byte\",\"size\":1}", {.strings = StringMode::kReplace});
  ASSERT_THAT(d, IsOk());
  auto s = ReadStation(d->Root(), {});
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->name, "bad \uFFFD byte");
}

}  // namespace
}  // namespace sonavel::base::json
