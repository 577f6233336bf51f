/*
 * Checks JSON string escaping and the Writer's output against literal bytes, against Python's
 * encoder and by reading the result back with Unquote. The string tests call the free functions
 * Quote and QuoteBytes; the layout, value and misuse tests chain calls on a Writer and judge what
 * Finish returns. Tests share nothing but a constant list of profiles and build their own writers
 * and inputs, so their order does not matter. The Python comparison runs a shell command and is
 * skipped when that yields no output.
 */
#include "base/json/write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "base/json/number.h"
#include "base/json/scan.h"
#include "base/utf8.h"
#include "testing/matchers.h"

namespace sonavel::base::json {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;

// Listed by hand, so a new Escaping value gets no read-back coverage until it is added here.
constexpr Escaping kProfiles[] = {Escaping::kMinimal, Escaping::kCanonical, Escaping::kStandard,
                                  Escaping::kHtmlSafe};

// Expected bytes written by hand from each profile's rules.
TEST(WriteTest, StringProfiles) {
  // The inputs are std::string because one holds a zero byte and needs its explicit length of 4.
  // The literal "a\xff\xfe" is split before "b" since a hex escape would otherwise swallow the b
  // as another digit.
  const struct {
    std::string in;
    std::string minimal, standard, html;  // kCanonical writes what kMinimal writes
  } cases[] = {
      {"plain", R"("plain")", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\u0008\u000c\n\r\t")", R"("\u0008\u000c\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a\u2028b\u2029", "\"a\u2028b\u2029\"", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")", R"("<a href=\"x\">&amp;</a>")",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"😀 é / жёлтый", "\"😀 é / жёлтый\"", "\"😀 é / жёлтый\"", "\"😀 é / жёлтый\""},
      {"\uFFFD", "\"\uFFFD\"", "\"\uFFFD\"", "\"\uFFFD\""},
      // Invalid UTF-8: one U+FFFD per run for kMinimal, one \ufffd per byte for Go's encoder.
      {"a\xff\xfe"
       "b",
       "\"a\uFFFDb\"", R"("a\ufffd\ufffdb")", R"("a\ufffd\ufffdb")"},
      {"\xe2\x82x", "\"\uFFFDx\"", R"("\ufffd\ufffdx")", R"("\ufffd\ufffdx")"},
      {"\xed\xa0\x80", "\"\uFFFD\"", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xff<\xff", "\"\uFFFD<\uFFFD\"", R"("\ufffd<\ufffd")", R"("\ufffd\u003c\ufffd")"},
      {"", R"("")", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in, Escaping::kMinimal), c.minimal) << c.in;
    EXPECT_EQ(Quote(c.in, Escaping::kCanonical), c.minimal) << c.in;
    EXPECT_EQ(Quote(c.in, Escaping::kStandard), c.standard) << c.in;
    EXPECT_EQ(Quote(c.in, Escaping::kHtmlSafe), c.html) << c.in;
  }
}

// Python's json module writes valid text the way kMinimal does (short \b \f
// \n \r \t, lower-case \u00XX, everything else raw), so it serves as an
// independent reference.
TEST(WriteTest, QuoteBytesKeepsEveryByte) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"("")"},
           {"plain <&> é", "\"plain <&> é\""},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"\n\r\t", R"("\n\r\t")"},
           {std::string("\b\f\x1f\0", 4), R"("\u0008\u000c\u001f\u0000")"},
           {"bad \xff\xfe end", "\"bad \xff\xfe end\""},
           {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
       }) {
    EXPECT_EQ(QuoteBytes(c.in), c.want) << c.in;
  }
}

TEST(WriteTest, MinimalAgreesWithPython) {
  // Each input must be valid UTF-8, because decode() in the script raises on anything else.
  const std::string inputs[] = {
      "plain",
      "q\"b\\",
      std::string("\x00\x01\x08\x0b\x0c\x1f\x7f", 7),
      "\u2028<&>\u2029",
      "😀 é / жёлтый\tend\r\n",
      "\u0085\u00a0\ufeff",
  };
  // Hex carries zero bytes, quotes and line ends through the shell command unharmed. An empty
  // input could not be added: it would leave only a space, which the shell drops, so Python would
  // print one line fewer than expected.
  std::string hex;
  for (const std::string& s : inputs) {
    // Going through unsigned char gives two digits for bytes from 0x80 up: é becomes c3a9.
    for (unsigned char c : s) hex += fmt::format("{:02x}", c);
    hex += ' ';
  }
  // ensure_ascii=False makes Python copy non-ASCII characters instead of escaping them, which is
  // what kMinimal does.
  std::string cmd =
      "python3 -c 'import json,sys\n"
      "for h in sys.argv[1:]: print(json.dumps(bytes.fromhex(h).decode(), ensure_ascii=False))' " +
      hex + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) GTEST_SKIP() << "python3 could not be started";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  // popen starts a shell, so it succeeds even where python3 is missing; empty output is what
  // reveals that.
  if (out.empty()) GTEST_SKIP() << "python3 is not available";
  std::string want;
  // The line break matches the one print adds after each value.
  for (const std::string& s : inputs) want += Quote(s, Escaping::kMinimal) + "\n";
  EXPECT_EQ(out, want);
}

// Whatever the text, every profile's output reads back strictly as the
// text (with invalid UTF-8 replaced).
TEST(WriteTest, OutputReadsBack) {
  // The broken pieces FF and E2 82 can land side by side, which produces invalid runs of varying
  // length.
  const std::string pieces[] = {"a",      "\"",         "\\",   "\x01",     "\n", "\x7f", "<", "&",
                                "\u2028", "\U0001F600", "\xff", "\xe2\x82", "é",  "/",    "\b"};
  // The fixed seed, with plain remainders instead of a library distribution, yields the same
  // strings on every run.
  std::mt19937 rng(3);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    // Takes 0 to 7 pieces, so the empty string is covered too.
    for (int n = rng() % 8; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    for (Escaping e : kProfiles) {
      auto back = Unquote(Quote(s, e));
      ASSERT_TRUE(back.has_value()) << s;
      // The profiles differ in how many replacements they write. For FF FF, the first two give one
      // U+FFFD, equal to ToValid; the others give two, so only validity and the character count
      // are compared.
      if (e == Escaping::kMinimal || e == Escaping::kCanonical) {
        ASSERT_EQ(*back, utf8::ToValid(s));
      } else {
        ASSERT_TRUE(utf8::Valid(*back));
        ASSERT_EQ(utf8::RuneCount(*back), utf8::RuneCount(s));  // one U+FFFD per bad byte
      }
    }
  }
}

TEST(WriteTest, Layouts) {
  auto build = [](Layout layout) {
    Writer w(Escaping::kStandard, layout);
    // Member "d" follows an array that closed empty, and still needs its comma: the item count
    // belongs to each nesting level. The empty {} and [] must stay unbroken even when indented.
    w.BeginObject()
        .Member("a", 1)
        .Key("b")
        .BeginArray()
        .Value(true)
        .Null()
        .BeginObject()
        .EndObject()
        .EndArray()
        .Key("c")
        .BeginArray()
        .EndArray()
        .Member("d", "x")
        .EndObject();
    return w.Finish();
  };
  EXPECT_THAT(build(Layout::kCompact),
              IsOkAndHolds(R"({"a":1,"b":[true,null,{}],"c":[],"d":"x"})"));
  EXPECT_THAT(build(Layout::kSpaced),
              IsOkAndHolds(R"({"a": 1, "b": [true, null, {}], "c": [], "d": "x"})"));
  EXPECT_THAT(build(Layout::kIndented), IsOkAndHolds("{\n"
                                                     "  \"a\": 1,\n"
                                                     "  \"b\": [\n"
                                                     "    true,\n"
                                                     "    null,\n"
                                                     "    {}\n"
                                                     "  ],\n"
                                                     "  \"c\": [],\n"
                                                     "  \"d\": \"x\"\n"
                                                     "}"));
}

TEST(WriteTest, Values) {
  Writer w(Escaping::kHtmlSafe);
  // int8_t and uint16_t reach Int and Uint through the Value template, while false takes the bool
  // overload, which the template's constraint leaves to it. 1e21 is written both ways to tell
  // Double's exponent from DoubleFixed's full digits. Raw keeps its inner spaces although the
  // layout is compact.
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Uint(std::numeric_limits<uint64_t>::max())
      .Value(int8_t{-5})
      .Value(uint16_t{7})
      .Double(1e21)
      .Double(-0.0)
      .Double(0.1)
      .DoubleFixed(1e21)
      .Raw(R"({"raw" : [1.0]})")
      .Value(std::string("<"))
      .Value(false)
      .EndArray();
  EXPECT_THAT(w.Finish(), IsOkAndHolds("[-9223372036854775808,18446744073709551615,-5,7,1e+21,-0,"
                                       "0.1,1000000000000000000000,{\"raw\" : [1.0]},"
                                       "\"\\u003c\",false]"));
  // A lone scalar is a complete top-level text.
  Writer scalar(Escaping::kMinimal);
  EXPECT_THAT(scalar.String("\u2028").Finish(), IsOkAndHolds("\"\u2028\""));
  // Member names go through the writer's escaping just as string values do.
  Writer keys(Escaping::kHtmlSafe);
  EXPECT_THAT(keys.BeginObject().Member("<k>", 1).EndObject().Finish(),
              IsOkAndHolds(R"({"\u003ck\u003e":1})"));
}

TEST(WriteTest, Misuse) {
  // Each case gets a fresh Writer, since a failed one would keep reporting its first error.
  auto finish = [](auto f) {
    Writer w(Escaping::kMinimal);
    f(w);
    return w.Finish();
  };
  EXPECT_THAT(finish([](Writer& w) { w.BeginObject().Int(1); }), ErrorIs(ErrWriterState));
  EXPECT_THAT(finish([](Writer& w) { w.BeginArray().Key("a"); }), ErrorIs(ErrWriterState));
  // The second name arrives while the first still waits for its value.
  EXPECT_THAT(finish([](Writer& w) { w.BeginObject().Key("a").Key("b"); }),
              ErrorIs(ErrWriterState));
  EXPECT_THAT(finish([](Writer& w) { w.BeginObject().Key("a").EndObject(); }),
              ErrorIs(ErrWriterState));
  EXPECT_THAT(finish([](Writer& w) { w.BeginArray().EndObject(); }), ErrorIs(ErrWriterState));
  EXPECT_THAT(finish([](Writer& w) { w.Int(1).Int(2); }), ErrorIs(ErrWriterState));
  // No single call is wrong here or in the next case; only Finish can notice the open array or the
  // absence of a value.
  EXPECT_THAT(finish([](Writer& w) { w.BeginArray(); }), ErrorIs(ErrWriterState));
  EXPECT_THAT(finish([](Writer&) {}), ErrorIs(ErrWriterState));
  // A failure sticks: later calls change nothing.
  Writer w(Escaping::kMinimal);
  w.BeginArray().Int(1).Double(std::numeric_limits<double>::quiet_NaN()).Int(2).EndArray();
  EXPECT_THAT(w.Finish(), ErrorIs(ErrNotFinite));
  // The rejected NaN leaves no comma behind, and neither the 2 nor the closing bracket is added
  // after it.
  EXPECT_EQ(w.Text(), "[1");
}

}  // namespace
}  // namespace sonavel::base::json
