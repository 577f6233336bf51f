/*
 * Tests the signature parser, the value builders and accessors, the content check, wiping and the
 * debug form, plus one test of the introspection document. The signature and check tests run over
 * tables of cases and print the case's type or name on failure, so a new case is one more row.
 * Since building a value does not check it, the bad cases are made with the ordinary builders and
 * then refused by Check.
 */
#include "base/dbus/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dbus/introspect.h"
#include "testing/matchers.h"

namespace sonavel::base::dbus {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;

// The refused rows cover an empty string, two types in a row, missing parts, a non-basic key, and
// a dictionary entry outside its array.
TEST(SignatureTest, SingleCompleteTypes) {
  struct Case {
    const char* type;
    bool single;
  };
  const Case cases[] = {
      {"s", true},   {"a{sv}", true},    {"(oayays)", true}, {"aa{s(ii)}", true}, {"v", true},
      {"h", true},   {"", false},        {"ss", false},      {"a", false},        {"()", false},
      {"(i", false}, {"a{vs}", false},   {"a{s}", false},    {"a{sii}", false},   {"{sv}", false},
      {"z", false},  {"a{(i)s}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSingleType(c.type), c.single) << c.type;
  // Nesting limits: 32 arrays pass, 33 do not.
  EXPECT_TRUE(IsSingleType(std::string(32, 'a') + "i"));
  EXPECT_FALSE(IsSingleType(std::string(33, 'a') + "i"));
}

TEST(ValueTest, BuildersSpellTheirTypes) {
  EXPECT_EQ(Value::VariantMap({{"a", Value::Int32(1)}}).Type(), "a{sv}");
  EXPECT_EQ(Value::Struct({Value::ObjectPath("/"), Value::Bytes("iv"), Value::Bytes("ct"),
                           Value::String("text/plain")})
                .Type(),
            "(oayays)");
  // With no elements, the type can come just from the element type given.
  EXPECT_EQ(Value::Array("(iiay)", {}).Type(), "a(iiay)");
  EXPECT_EQ(Value::StringMap({{"k", "v"}}).Type(), "a{ss}");
  // A value that already is a variant is not wrapped twice.
  Value m = Value::VariantMap({{"x", Value::Variant(Value::Bool(true))}});
  EXPECT_EQ(m.Find("x")->Inner(), Value::Bool(true));
}

// A mismatch must give a zero value, not an error; the later lines check that matching kinds keep
// sign, full range and fraction.
TEST(ValueTest, AccessorsGiveZeroForOtherKinds) {
  Value s = Value::String("x");
  EXPECT_EQ(s.AsInt(), 0);
  EXPECT_EQ(s.AsUint(), 0u);
  EXPECT_FALSE(s.AsBool());
  EXPECT_EQ(s.AsBytes(), "");
  EXPECT_TRUE(s.Inner().Empty());
  EXPECT_EQ(s.Find("x"), nullptr);
  EXPECT_EQ(Value::Int16(-2).AsInt(), -2);
  EXPECT_EQ(Value::Uint64(UINT64_MAX).AsUint(), UINT64_MAX);
  EXPECT_EQ(Value::Double(1.5).AsDouble(), 1.5);
  EXPECT_EQ(Value::ObjectPaths({"/a", "/b"}).AsStrings(), (std::vector<std::string>{"/a", "/b"}));
}

TEST(ValueTest, CheckFindsContentsThatBreakTheSignature) {
  struct Case {
    const char* name;
    Value v;
  };
  // The deep element row needs recursion: the outer "aas" matches its element's type, and the
  // fault is a bool inside the inner "as".
  const Case bad[] = {
      {"element of another type", Value::Array("s", {Value::Int32(1)})},
      {"deep element", Value::Array("as", {Value::Array("s", {Value::Bool(true)})})},
      {"variant without value", Value::Variant(Value())},
      {"empty struct", Value::Struct({})},
      {"variant key",
       Value::Dict("v", "s", {{Value::Variant(Value::Int32(1)), Value::String("")}})},
      {"fd without descriptor", Value::UnixFd(files::Fd())},
  };
  for (const auto& c : bad) EXPECT_THAT(c.v.Check(), ErrorIs(ErrBadValue)) << c.name;
  // Valid nesting must pass too, so a check that refused everything would fail here.
  EXPECT_THAT(Value::Array("a{sv}", {Value::VariantMap({{"k", Value::Strings({"x"})}})}).Check(),
              IsOk());
  EXPECT_THAT(Value::Array("i", {Value::Int32(1)}).Check(), IsOk());
}

TEST(ValueTest, WipeClearsNestedBytes) {
  Value v = Value::Struct({Value::ObjectPath("/s"), Value::Bytes("secret")});
  v.Wipe();
  // "secret" has six bytes, so six zeros must remain: the wipe overwrites the content but keeps
  // the length.
  EXPECT_EQ(v.Items()[1].AsBytes(), std::string(6, '\0'));
  EXPECT_EQ(v.Items()[0].AsString(), std::string(2, '\0'));
}

TEST(ValueTest, DebugString) {
  Value v = Value::Struct({Value::Int32(-1), Value::VariantMap({{"k", Value::String("v")}}),
                           Value::Bytes("ab"), Value::ObjectPath("/o")});
  // One struct covers a negative integer, a dictionary with a variant, bytes and an object path.
  EXPECT_EQ(v.DebugString(), "(-1, {\"k\": <\"v\">}, b\"ab\", @o \"/o\")");
}

TEST(IntrospectTest, DocumentListsWhatItIsGiven) {
  std::string xml = IntrospectXML(
      {IntrospectableInterface(),
       {.name = "org.example.P",
        .methods = {{.name = "Seek", .args = {{"Offset", "x", "in"}}}},
        .properties = {{.name = "Position",
                        .type = "x",
                        .access = "read",
                        .annotations = {{"org.freedesktop.DBus.Property.EmitsChangedSignal",
                                         "false"}}}}}},
      {"child"});
  EXPECT_THAT(xml, HasSubstr("<interface name=\"org.freedesktop.DBus.Introspectable\">"));
  EXPECT_THAT(xml, HasSubstr("<method name=\"Seek\">\n   <arg name=\"Offset\" type=\"x\" "
                             "direction=\"in\"/>\n  </method>"));
  EXPECT_THAT(xml, HasSubstr("<property name=\"Position\" type=\"x\" access=\"read\">\n   "
                             "<annotation name=\"org.freedesktop.DBus.Property."
                             "EmitsChangedSignal\" value=\"false\"/>"));
  EXPECT_THAT(xml, HasSubstr("<node name=\"child\"/>"));
  // find gives the first position of each name, so this checks that the interfaces keep the order
  // they were given in.
  EXPECT_LT(xml.find("org.freedesktop.DBus.Introspectable"), xml.find("org.example.P"));
}

}  // namespace
}  // namespace sonavel::base::dbus
