// The strict reader of skin documents and the JSON forms of Value and Text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skin/json.h"
#include "skin/overrides.h"
#include "testing/matchers.h"

namespace sonavel::skin {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;

// The ValidationError of a failed decode, or an empty one.
ValidationError Fault(const base::Result<void>& r) {
  // Success gives a record whose Class is empty, which is how the table below marks an accepted
  // document.
  if (r) return {};
  const ValidationError* v = AsValidationError(r.error());
  // An error of another type becomes a class that no test row expects, so the comparison fails
  // readably instead of a null pointer being dereferenced.
  return v ? *v : ValidationError{.Class = "not a ValidationError"};
}

// Nested(2, "1") gives "[[1]]". The outermost array sits at depth 0, so Nested(33) puts its
// innermost array at depth 32.
std::string Nested(int arrays, std::string_view inner = "") {
  return std::string(arrays, '[') + std::string(inner) + std::string(arrays, ']');
}

TEST(StrictJSONTest, EdgeCases) {
  struct Case {
    std::string name;
    std::string doc;
    std::string cls;  // empty: accepted
    std::string message;
  };
  // The two quotes count toward the size, so 2097150 letters make a document of exactly 2097152
  // bytes.
  std::string big = "\"" + std::string(2097152 - 2, 'x') + "\"";
  // Starts as 499997 commas between brackets; the loop then turns each odd index into '0', giving
  // "[0,0,...,0]" with 249999 numbers. The array itself is a value too, which makes 250000.
  std::string numbers = "[" + std::string(249999 * 2 - 1, ',') + "]";
  for (size_t i = 1; i < numbers.size() - 1; i += 2) numbers[i] = '0';
  // Drops the closing bracket and appends one more element, for 250001 values in all.
  std::string tooMany = numbers.substr(0, numbers.size() - 1) + ",0]";
  const std::vector<Case> cases = {
      {"exactly 2 MiB", big, "", ""},
      {"one byte more", big + " ", "resource-limit", "JSON document exceeds 2097152 bytes"},
      {"value at depth 32", Nested(33), "", ""},
      {"one level more", Nested(34), "invalid-package", "JSON nesting exceeds 32"},
      {"250,000 values", numbers, "", ""},
      {"250,001 values", tooMany, "invalid-package", "JSON value visit budget exhausted"},
      {"duplicate member", R"({"a":1,"a":2})", "invalid-package", "duplicate object member \"a\""},
      {"names differing in case", R"({"id":1,"ID":2})", "", ""},
      {"1e400", "[1e400]", "invalid-package", "non-finite JSON number"},
      {"1e-400", "[1e-400]", "", ""},
      {"raw tab in a string", "[\"a\tb\"]", "invalid-package", "control character in JSON string"},
      {"tab outside strings", "[\t1]", "", ""},
      {"surrogate pair", R"(["\uD83D\uDE00"])", "", ""},
      {"high surrogate at the end", R"(["\uD83D"])", "invalid-package", "lone high surrogate"},
      {"high then A", R"(["\uD83D\u0041"])", "invalid-package", "invalid surrogate pair"},
      {"low alone", R"(["\uDE00"])", "invalid-package", "lone low surrogate"},
      {"short escape before a quote", R"(["\u12"])", "invalid-package", "invalid Unicode escape"},
      {"short escape at the end", R"(["\u12)", "invalid-package", "short Unicode escape"},
      {"two documents", "{} {}", "invalid-package", "trailing JSON content"},
      {"stray character", "[1]x", "invalid-package", "trailing JSON content"},
      {"trailing white space", "[1] \n", "", ""},
      {"invalid UTF-8", "[\"\xff\"]", "invalid-package", "invalid UTF-8"},
      {"key that is no string", "{1:2}", "invalid-package", "object key is not a string"},
      {"closing bracket as a value", "[1,]", "invalid-package", "unexpected JSON delimiter \"]\""},
      {"empty document", "", "invalid-package", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the checks that need no target record run here, so a row may hold JSON of whatever
    // shape.
    ValidationError v = Fault(CheckJSONDocument(c.doc, "pages/home.json"));
    EXPECT_EQ(v.Class, c.cls);
    // An accepted row has no error to look into; its empty Class was the whole check.
    if (!c.cls.empty()) {
      EXPECT_EQ(v.Path, "pages/home.json");
      EXPECT_EQ(v.Err.Text(), c.message);
    }
  }
}

TEST(StrictJSONTest, RecordsAreDecodedByTheirKeys) {
  Manifest m;
  // "id" and "ID" differ as bytes, so the duplicate check lets both through, and the decoder then
  // maps both to one field. "SchemaVersion" likewise reaches schemaVersion through the match that
  // ignores letter case.
  ASSERT_THAT(DecodeJSONAt(R"({"SchemaVersion":1,"id":"a.b","ID":"c.d"})", m, "manifest.json"),
              IsOk());
  EXPECT_EQ(m.schemaVersion, 1);
  EXPECT_EQ(m.id, "c.d");  // the later of two names one field answers to

  EXPECT_THAT(
      DecodeJSONAt(R"({"schemaVersions":1})", m, "manifest.json"),
      ErrorHasText("invalid-package: manifest.json: json: unknown field \"schemaVersions\""));
  EXPECT_THAT(DecodeJSONAt(R"({"schemaVersion":1.5})", m, "manifest.json"),
              ErrorHasText(::testing::HasSubstr("cannot unmarshal number 1.5")));
  EXPECT_THAT(DecodeJSONAt(R"({"id":7})", m, "manifest.json"),
              ErrorHasText(::testing::HasSubstr("cannot unmarshal number 7 into field \"id\"")));
  // The first decode left "c.d" in this same record, so the empty id afterwards shows that null
  // does not keep an earlier value.
  ASSERT_THAT(DecodeJSONAt(R"({"id":null,"capabilities":null})", m, "manifest.json"), IsOk());
  EXPECT_EQ(m.id, "");

  // The unknown member sits two levels down, inside the root of a variant: nested records are as
  // strict as the outermost one.
  PageDocument p;
  EXPECT_THAT(
      DecodeJSONAt(R"({"variants":[{"root":{"type":"box","hidden":true}}]})", p, "pages/a.json"),
      ErrorHasText(::testing::HasSubstr("unknown field \"hidden\"")));

  // The error's text: class, path and message; without a path, class and message.
  const ValidationError withPath{
      .Class = "invalid-package", .Path = "pages/home.json", .Err = base::Error::New("m")};
  // Path is left out and so is empty, which must drop its separator as well.
  const ValidationError without{.Class = "invalid-layout", .Err = base::Error::New("m")};
  EXPECT_EQ(withPath.Text(), "invalid-package: pages/home.json: m");
  EXPECT_EQ(without.Text(), "invalid-layout: m");
}

TEST(ValueTest, ReadsLiteralsAndBindings) {
  // White space around the literal is not part of its text.
  auto v = ReadValue("  42 ");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Literal.kind, Any::Kind::kNumber);
  EXPECT_EQ(v->Literal.Text, "42");
  // A number keeps its spelling, including the trailing zero, rather than passing through a
  // double.
  v = ReadValue("1.50");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Literal.Text, "1.50");
  v = ReadValue(R"({"bind":"volume.value"})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Bind, "volume.value");
  EXPECT_EQ(WriteValue(*v), R"({"bind":"volume.value"})");
  // An object may appear inside an array literal as plain data, whereas an object at the top is
  // read as a binding.
  v = ReadValue(R"([1,{"a":"b"},"c"])");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Literal.kind, Any::Kind::kArray);
  EXPECT_EQ(v->Literal.Items.size(), 3u);
  // What WriteValue produces must read back as an equal Value.
  auto back = ReadValue(WriteValue(*v));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, *v);

  // An empty binding sets nothing and writes as null.
  v = ReadValue(R"({"bind":""})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(*v, Value{});
  EXPECT_EQ(WriteValue(*v), "null");

  EXPECT_THAT(ReadValue("  "), ErrorHasText("empty value"));
  // Two members and no members are refused with the same message; the count matters even when both
  // names might be bindings.
  EXPECT_THAT(ReadValue(R"({"bind":"a","token":"b"})"),
              ErrorHasText("binding object must have exactly one member"));
  EXPECT_THAT(ReadValue("{}"), ErrorHasText("binding object must have exactly one member"));
  EXPECT_THAT(ReadValue(R"({"bind":1})"), ErrorHasText("bind must be a string"));
  EXPECT_THAT(ReadValue(R"({"foo":"x"})"), ErrorHasText("unknown binding \"foo\""));
}

TEST(TextTest, ReadsLiteralsAndKeys) {
  auto t = ReadText(R"("Hello")");
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->Literal, "Hello");
  t = ReadText(R"({"string":"receiver.title"})");
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(t->Key, "receiver.title");
  // An empty literal is accepted and counts as Empty(), unlike the empty key below, which is an
  // error.
  t = ReadText(R"("")");
  ASSERT_THAT(t, IsOk());
  EXPECT_TRUE(t->Empty());
  EXPECT_THAT(ReadText(R"({"string":"a.b","x":1})"),
              ErrorHasText(::testing::HasSubstr("unknown field")));
  EXPECT_THAT(ReadText(R"({"string":""})"), ErrorHasText("text key is empty"));
  EXPECT_THAT(ReadText(""), ErrorHasText("empty text"));

  // Inside a document the error is the document's.
  Surface s;
  // ReadText reports the bare message, as above; decoding a document adds the class and the path
  // in front of it.
  EXPECT_THAT(DecodeJSONAt(R"({"title":{"string":""}})", s, "windows/w.json"),
              ErrorHasText("invalid-package: windows/w.json: text key is empty"));
}

TEST(OverrideDocumentTest, DecodesEveryField) {
  // One record serves both decodes. The second is expected to fail, so the fields are checked
  // before it.
  Override o;
  ASSERT_THAT(DecodeJSONAt(R"({"schemaVersion":1,"id":"op1","targetKind":"slot","surface":"main",
      "page":"home","target":"rail","destination":"dock","baseSkin":"a.b.c","baseRevision":7,
      "alias":"x","operation":"move","payload":{"order":["a","b"],"n":2}})",
                           o, "ui_override"),
              IsOk());
  EXPECT_EQ(o.ID, "op1");
  EXPECT_EQ(o.BaseRevision, 7u);
  // The payload is free-form: "order" is read as a list of strings, and the number under "n" comes
  // back as its text.
  EXPECT_EQ(literalStrings(o.Payload, "order"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(literalString(o.Payload, "n"), "2");
  // A revision cannot be negative, so the sign is an error and does not wrap to a large number.
  EXPECT_THAT(DecodeJSONAt(R"({"baseRevision":-1})", o, "ui_override"),
              ErrorHasText(::testing::HasSubstr("cannot unmarshal number -1")));
}

}  // namespace
}  // namespace sonavel::skin
