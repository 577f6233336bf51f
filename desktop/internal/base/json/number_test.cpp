/*
 * Checks the number parsers and formatters against tables of exact texts, values and error ids,
 * then against random doubles. The table tests loop over rows that pair an input with either a
 * wanted value or a pointer to the expected error, and each failure prints the text of its row.
 * The last test joins both directions: what the formatters write must parse back to the same bits.
 * The tests share no state, so they can run in any order.
 */
#include "base/json/number.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "testing/matchers.h"

namespace sonavel::base::json {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(NumberTest, Int64) {
  const struct {
    std::string raw;
    IntForm form;
    int64_t want;
    // Null means the parse must succeed and give want. When it is set, want is ignored, and the 0
    // in those rows is only a filler.
    const ErrorId* err;
  } cases[] = {
      {"0", IntForm::kPlain, 0, nullptr},
      {"-0", IntForm::kPlain, 0, nullptr},
      {"42", IntForm::kPlain, 42, nullptr},
      {"9223372036854775807", IntForm::kPlain, kMax, nullptr},
      {"-9223372036854775808", IntForm::kPlain, kMin, nullptr},
      {"9223372036854775808", IntForm::kPlain, 0, &ErrNumberRange},
      {"-9223372036854775809", IntForm::kPlain, 0, &ErrNumberRange},
      {"100000000000000000000000000", IntForm::kPlain, 0, &ErrNumberRange},
      {"1.0", IntForm::kPlain, 0, &ErrNotInteger},
      {"1e2", IntForm::kPlain, 0, &ErrNotInteger},
      {"1.0", IntForm::kIntegral, 1, nullptr},
      {"1e2", IntForm::kIntegral, 100, nullptr},
      {"1E+2", IntForm::kIntegral, 100, nullptr},
      {"1.5e1", IntForm::kIntegral, 15, nullptr},
      {"-2.50e2", IntForm::kIntegral, -250, nullptr},
      {"1500e-2", IntForm::kIntegral, 15, nullptr},
      {"-0.0", IntForm::kIntegral, 0, nullptr},
      {"0e999999999999999999999", IntForm::kIntegral, 0, nullptr},
      {"9.223372036854775807e18", IntForm::kIntegral, kMax, nullptr},
      {"-9.223372036854775808e18", IntForm::kIntegral, kMin, nullptr},
      {"9.223372036854775808e18", IntForm::kIntegral, 0, &ErrNumberRange},
      {"1.25e1", IntForm::kIntegral, 0, &ErrNotInteger},
      {"1e-1", IntForm::kIntegral, 0, &ErrNotInteger},
      {"1e400", IntForm::kIntegral, 0, &ErrNumberRange},
      {"1e-400", IntForm::kIntegral, 0, &ErrNotInteger},
      {"01", IntForm::kPlain, 0, &ErrNumberSyntax},
      {"+1", IntForm::kIntegral, 0, &ErrNumberSyntax},
      {" 1", IntForm::kPlain, 0, &ErrNumberSyntax},
      {"1.", IntForm::kIntegral, 0, &ErrNumberSyntax},
      {"", IntForm::kPlain, 0, &ErrNumberSyntax},
      {"0x10", IntForm::kPlain, 0, &ErrNumberSyntax},
  };
  for (const auto& c : cases) {
    auto r = ParseInt64(c.raw, c.form);
    if (c.err) {
      EXPECT_THAT(r, ErrorIs(*c.err)) << c.raw;
    } else {
      EXPECT_THAT(r, IsOkAndHolds(c.want)) << c.raw;
    }
  }
  // The ids alone do not cover the wording, so one case checks the whole message: the text of the
  // id, a colon, then the raw number.
  EXPECT_THAT(ParseInt64("1.5"), ErrorHasText("json: number is not an integer: 1.5"));
}

// Covers what differs from the signed parser: the top of the range is 18446744073709551615, and
// the result for "-0" depends on the form.
TEST(NumberTest, Uint64) {
  const struct {
    std::string raw;
    IntForm form;
    uint64_t want;
    const ErrorId* err;
  } cases[] = {
      {"18446744073709551615", IntForm::kPlain, std::numeric_limits<uint64_t>::max(), nullptr},
      {"18446744073709551616", IntForm::kPlain, 0, &ErrNumberRange},
      {"-1", IntForm::kPlain, 0, &ErrNumberRange},
      {"-0", IntForm::kPlain, 0, &ErrNumberRange},  // as Go's decoder
      {"-0", IntForm::kIntegral, 0, nullptr},
      {"1.8446744073709551615e19", IntForm::kIntegral, std::numeric_limits<uint64_t>::max(),
       nullptr},
      {"2e19", IntForm::kIntegral, 0, &ErrNumberRange},
      {"7", IntForm::kPlain, 7, nullptr},
  };
  for (const auto& c : cases) {
    auto r = ParseUint64(c.raw, c.form);
    if (c.err) {
      EXPECT_THAT(r, ErrorIs(*c.err)) << c.raw;
    } else {
      EXPECT_THAT(r, IsOkAndHolds(c.want)) << c.raw;
    }
  }
}

TEST(NumberTest, Double) {
  EXPECT_THAT(ParseDouble("0.1"), IsOkAndHolds(0.1));
  EXPECT_THAT(ParseDouble("-12.5e-1"), IsOkAndHolds(-1.25));
  EXPECT_THAT(ParseDouble("5e-324"), IsOkAndHolds(std::numeric_limits<double>::denorm_min()));
  EXPECT_THAT(ParseDouble("1.7976931348623157e308"),
              IsOkAndHolds(std::numeric_limits<double>::max()));
  // The largest double is about 1.79769313486231571e308 and the values that still round to it end
  // near 1.79769313486231581e308. This input lies beyond that, so rounding to nearest would give
  // infinity.
  EXPECT_THAT(ParseDouble("1.7976931348623159e308"), ErrorIs(ErrNumberRange));
  EXPECT_THAT(ParseDouble("1e400"), ErrorIs(ErrNumberRange));
  EXPECT_THAT(ParseDouble("-1e400"), ErrorIs(ErrNumberRange));
  EXPECT_THAT(ParseDouble("1e-400"), IsOkAndHolds(0.0));
  EXPECT_THAT(ParseDouble("0.000000000000000000000000001e-380"), IsOkAndHolds(0.0));
  auto negTiny = ParseDouble("-1e-400");
  ASSERT_THAT(negTiny, IsOk());
  // -0.0 == 0.0 holds, so comparing values would not notice a lost minus sign. Only the sign bit
  // shows that underflow kept it.
  EXPECT_TRUE(std::signbit(*negTiny));
  EXPECT_THAT(ParseDouble("1e"), ErrorIs(ErrNumberSyntax));
  EXPECT_THAT(ParseDouble("NaN"), ErrorIs(ErrNumberSyntax));
  EXPECT_THAT(ParseDouble("Infinity"), ErrorIs(ErrNumberSyntax));
  EXPECT_TRUE(IsNumberText("-0.5E-3"));
  EXPECT_FALSE(IsNumberText("-"));
}

TEST(NumberTest, FormatLikeGo) {
  // The rows sit on both sides of the two switches of notation: 1e-6 is plain but 1e-7 has an
  // exponent, and 999999999999999900000 is plain but 1e21 has one. The literal 9007199254740993.0
  // is 2^53 + 1, which no double holds, so it is already 9007199254740992 before FormatDouble sees
  // it.
  const struct {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.23e-7, "1.23e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e-10, "1e-10"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_THAT(FormatDouble(c.v), IsOkAndHolds(c.want)) << c.want;
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_THAT(FormatDouble(bad), ErrorIs(ErrNotFinite));
    EXPECT_THAT(FormatDoubleFixed(bad), ErrorIs(ErrNotFinite));
  }
  EXPECT_THAT(FormatDouble(std::nan("")), ErrorHasText("json: number is not finite: NaN"));
}

TEST(NumberTest, FormatFixed) {
  EXPECT_THAT(FormatDoubleFixed(1e21), IsOkAndHolds("1000000000000000000000"));
  EXPECT_THAT(FormatDoubleFixed(1e-7), IsOkAndHolds("0.0000001"));
  EXPECT_THAT(FormatDoubleFixed(-0.0), IsOkAndHolds("-0"));
  EXPECT_THAT(FormatDoubleFixed(0.1), IsOkAndHolds("0.1"));
  // 5e-324 puts its only digit at decimal place 324, hence 323 zeros between the point and the 5.
  EXPECT_THAT(FormatDoubleFixed(5e-324), IsOkAndHolds("0." + std::string(323, '0') + "5"));
  auto max = FormatDoubleFixed(std::numeric_limits<double>::max());
  ASSERT_THAT(max, IsOk());
  // The largest double is about 1.8 times 10^308, so its integer part has 309 digits: the 17
  // significant ones checked below, then 292 zeros of padding.
  EXPECT_EQ(max->size(), 309u);
  EXPECT_TRUE(max->starts_with("17976931348623157"));
  EXPECT_TRUE(max->ends_with("0000000"));
}

// Whatever the bits, the text reads back as the same double.
TEST(NumberTest, FormatRoundTrips) {
  // The fixed seed gives the same sequence in every run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100000; ++i) {
    // Random bits rather than random values spread the samples over all exponents and both signs.
    // About one pattern in 2048 has the exponent of infinity or NaN, and those are skipped because
    // they have no text.
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    auto text = FormatDouble(v);
    ASSERT_THAT(text, IsOk());
    auto back = ParseDouble(*text);
    ASSERT_THAT(back, IsOk()) << *text;
    // Bits are compared instead of values, because == would let 0.0 pass for -0.0.
    ASSERT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(v)) << *text;
    auto fixed = FormatDoubleFixed(v);
    ASSERT_THAT(fixed, IsOk());
    ASSERT_EQ(fixed->find_first_of("eE"), std::string::npos);
    ASSERT_EQ(std::bit_cast<uint64_t>(*ParseDouble(*fixed)), std::bit_cast<uint64_t>(v));
  }
}

}  // namespace
}  // namespace sonavel::base::json
