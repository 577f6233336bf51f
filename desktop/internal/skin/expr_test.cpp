// Skin conditions: compiling against the registry's data types, budgets,
// positioned errors, and evaluation on snapshots.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "skin/expr.h"
#include "testing/matchers.h"

namespace sonavel::skin {
namespace {

using pluginhost::ValueType;
using ::sonavel::testing::IsOk;

// d.x, d.y, d.c booleans, d.n a number, d.s a string, d.a an artwork
// reference, d.r a station reference, d.x-1 a boolean.
class ExprTest : public ::testing::Test {
 protected:
  // Declares the data paths only; no values exist at this point. "d.x-1" is there to show that a
  // minus is part of a name and not a subtraction.
  void SetUp() override {
    pluginhost::Plugin p{.ID = "test.data", .Version = "1.0.0", .Active = true};
    for (auto [id, t] :
         std::vector<std::pair<std::string, ValueType>>{{"d.x", pluginhost::ValueBool},
                                                        {"d.y", pluginhost::ValueBool},
                                                        {"d.c", pluginhost::ValueBool},
                                                        {"d.x-1", pluginhost::ValueBool},
                                                        {"d.n", pluginhost::ValueNumber},
                                                        {"d.s", pluginhost::ValueString},
                                                        {"d.a", pluginhost::ValueImage},
                                                        {"d.r", pluginhost::ValueStationRef}}) {
      p.Data.push_back({.ID = id, .Type = t});
    }
    ASSERT_THAT(reg_.Register({p}), IsOk());
  }

  // An empty string means that the source compiled, so a table can hold success and failure in one
  // column. Analysis paths are refused here, as the last argument is false.
  std::string CompileError(std::string_view src) {
    auto e = CompileExpression(src, reg_, false);
    return e ? "" : e.error().Text();
  }

  pluginhost::Registry reg_;
};

// The byte positions follow the parser's current token, not the start of the faulty part: "TRUE"
// is reported at byte 4 because the path is resolved after the next token, here the end, has been
// read. Scanner errors carry the position in their own text, or none.
TEST_F(ExprTest, CompileCases) {
  struct Case {
    std::string src;
    std::string error;  // empty: compiles
  };
  // 3 + 1021 = 1024 bytes, exactly the limit; the case with one more blank goes over it. Trailing
  // blanks are skipped and add no token.
  const std::string longOK = "d.x" + std::string(1021, ' ');
  const std::vector<Case> cases = {
      {"", "invalid-expression: invalid UTF-8, empty source, or source over 1024 bytes"},
      {longOK, ""},
      {longOK + " ", "invalid-expression: invalid UTF-8, empty source, or source over 1024 bytes"},
      {"\"\xff\"", "invalid-expression: invalid UTF-8, empty source, or source over 1024 bytes"},
      {"(((((((d.x)))))))", ""},
      {"((((((((d.x))))))))", "invalid-expression at byte 8: expression exceeds depth 16"},
      {std::string(15, '!') + "d.x", ""},
      {std::string(16, '!') + "d.x", "invalid-expression at byte 16: expression exceeds depth 16"},
      {"d.n < 3 < 4", "invalid-expression at byte 11: ordering needs two numbers or two strings"},
      {"1-2", "invalid-expression: non-finite or invalid number at byte 0"},
      {"-", "invalid-expression: non-finite or invalid number at byte 0"},
      {"1e400 == d.n", "invalid-expression: non-finite or invalid number at byte 0"},
      {"0x1p-2 == d.n", ""},
      {"d.x-1", ""},
      {"1!=2", ""},
      {"TRUE", "invalid-expression at byte 4: unknown data path \"TRUE\""},
      {"foo(d.x)", "invalid-expression at byte 3: unknown function \"foo\""},
      {"d.x)", "invalid-expression at byte 3: unexpected token \")\""},
      {"d.s == d.a", ""},
      {"d.a == d.r", "invalid-expression at byte 10: incompatible equality operands"},
      {"present(1)", "invalid-expression at byte 8: present expects a data path"},
      {"present(d.x, d.y)", "invalid-expression at byte 11: present expects one argument"},
      {"present(q.q)", "invalid-expression at byte 8: unknown data path \"q.q\""},
      {"d.rms || analysis.rms", "invalid-expression at byte 6: unknown data path \"d.rms\""},
      {"analysis.rms > 0",
       "invalid-expression at byte 13: analysis data is not allowed in this context"},
      {"d.n || d.x", "invalid-expression at byte 4: expression requires boolean operands"},
      {"d.x && d.n", "invalid-expression at byte 10: expression requires boolean operands"},
      {"if(d.n, 1, 2)",
       "invalid-expression at byte 6: if expects a boolean condition and three arguments"},
      {"if(d.c, 1)", "invalid-expression at byte 9: if expects three arguments"},
      {"if(d.c, 1, \"a\")",
       "invalid-expression at byte 14: if has incompatible result types or missing parenthesis"},
      {"d.x = d.y", "invalid-expression: unexpected byte at 4"},
      {"d.x & d.y", "invalid-expression: unexpected byte at 4"},
      {"d_x", "invalid-expression: unexpected byte at 1"},
      {"(d.x", "invalid-expression at byte 4: missing closing parenthesis"},
      {")", "invalid-expression at byte 0: expected a value"},
      {"\"a\tb\" == d.s", "invalid-expression: control character in string"},
      {"\"abc == d.s", "invalid-expression: unterminated string at byte 0"},
      {R"(d.s == "\uD83D\uDE00")", ""},
      {R"(d.s == "\uD83D")", "invalid-expression: lone high surrogate"},
      {R"(d.s == "\uD83D\u0041")", "invalid-expression: invalid surrogate pair"},
      {R"(d.s == "\uDE00")", "invalid-expression: lone low surrogate"},
      {R"(d.s == "\uZZZZ")", "invalid-expression: bad Unicode escape"},
      {R"(d.s == "\'")", "invalid-expression: string at byte 7: invalid syntax"},
      {R"(d.s == "\x41\101\t\U0001F600")", ""},
      {R"(d.s == "\400")", "invalid-expression: string at byte 7: invalid syntax"},
  };
  for (const Case& c : cases) {
    // Names the source in a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.src);
    EXPECT_EQ(CompileError(c.src), c.error);
  }
}

TEST_F(ExprTest, NodeBudget) {
  std::string src = "d.x";
  // Adds 31 operands to the first, each with one operator node: 32 + 31 = 63 nodes.
  for (int i = 1; i < 32; ++i) src += " || d.x";
  EXPECT_EQ(CompileError(src), "");  // 32 operands, 63 nodes
  // A 33rd operand is node 64 and still fits; its operator would be node 65. Only the end of the
  // message is compared, which leaves out the byte position.
  EXPECT_THAT(CompileError(src + " || d.x"),
              ::testing::EndsWith("expression exceeds 64 AST nodes"));
}

TEST_F(ExprTest, TypesAndDependencies) {
  // The two orders show that the type comes from the first result, with the string in front here
  // and the artwork reference in front below.
  auto e = CompileExpression("if(d.c, d.s, d.a)", reg_, false);
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ((*e)->Type(), pluginhost::ValueString);
  e = CompileExpression("if(d.c, d.a, d.s)", reg_, false);
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ((*e)->Type(), pluginhost::ValueImage);
  // d.y is read twice and ahead of d.x, so the expected list shows both the removal of duplicates
  // and the sorting.
  e = CompileExpression("d.y || d.x || present(d.y)", reg_, false);
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ((*e)->Dependencies(), (std::vector<std::string>{"d.x", "d.y"}));
  EXPECT_FALSE((*e)->UsesAnalysis());
  // The fixture registers neither path, so their types must come from the built-in table: a number
  // for the ordering, a boolean for "&&".
  e = CompileExpression("analysis.rms > 0.5 && analysis.clipping", reg_, true);
  ASSERT_THAT(e, IsOk());
  EXPECT_TRUE((*e)->UsesAnalysis());
  // The name is 17 bytes long and is checked once the end has been read, hence byte 17.
  EXPECT_EQ(CompileExpression("analysis.spectrum", reg_, true).error().Text(),
            "invalid-expression at byte 17: analysis path \"analysis.spectrum\" is not a scalar "
            "native input");
}

TEST_F(ExprTest, Evaluation) {
  using pluginhost::BoolValue;
  using pluginhost::NumberValue;
  using pluginhost::StringValue;
  // d.x is declared in the registry but left out here, so sources that use it compile and the gap
  // shows only during evaluation.
  const pluginhost::Snapshot snap =
      pluginhost::NewSnapshot(1, 1,
                              {{"d.y", BoolValue(true)},
                               {"d.n", NumberValue(3)},
                               {"d.s", StringValue("abc")},
                               {"d.a", pluginhost::ImageValue("abc")}});
  struct Case {
    std::string src;
    std::string error;
    // Compared only when error is empty; the first case therefore leaves it at its default.
    bool value = false;
  };
  const std::vector<Case> cases = {
      {"d.x", "missing slow value d.x"},
      {"present(d.x)", "", false},
      {"present(d.x) && d.x", "", false},
      {"true || d.x", "", true},
      {"d.s == d.a", "", false},  // types differ whatever the texts
      {"d.s == \"abc\"", "", true},
      {"d.s < \"abd\"", "", true},
      {"d.n >= 3 && d.n != 4", "", true},
      {"if(d.y, d.n, 0) > 2", "", true},
      {"!d.y", "", false},
      {R"(d.s == "\u0061\x62c")", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    auto e = CompileExpression(c.src, reg_, false);
    ASSERT_THAT(e, IsOk());
    // No analysis map is passed, so the default null applies.
    auto v = Eval(e->get(), snap);
    if (!c.error.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), c.error);
      // A failed result holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(v->Bool, c.value);
  }
  EXPECT_EQ(Eval(nullptr, snap).error().Text(), "invalid-expression: nil expression");

  // Permission to compile an analysis path does not supply its value: without a map the evaluation
  // fails, and with 0.75 in the map 0.75 > 0.5 is true.
  auto e = CompileExpression("analysis.peak > 0.5", reg_, true);
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(Eval(e->get(), snap).error().Text(), "missing analysis value analysis.peak");
  pluginhost::ValueMap analysis{{"analysis.peak", NumberValue(0.75)}};
  EXPECT_TRUE(Eval(e->get(), snap, &analysis)->Bool);
}

// The snapshot holds the four UTF-8 bytes of U+1F600. Equality compares the strings byte for byte,
// so it holds only if both escapes were joined into that one character.
TEST_F(ExprTest, SurrogatePairsDecodeToTheirCharacter) {
  auto e = CompileExpression(R"(d.s == "\uD83D\uDE00")", reg_, false);
  ASSERT_THAT(e, IsOk());
  auto snap = pluginhost::NewSnapshot(1, 1, {{"d.s", pluginhost::StringValue("\xF0\x9F\x98\x80")}});
  EXPECT_TRUE(Eval(e->get(), snap)->Bool);
}

}  // namespace
}  // namespace sonavel::skin
