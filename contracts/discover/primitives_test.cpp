/*
 * Pins the primitives to exact integers, since a result that is off by one already breaks
 * agreement with the service. Tables cover the logarithm, the listening scale, day texts and
 * template weights; known hash values and a digest fix the path from seed to generator state. The
 * last test runs a Python script and compares its printed results line by line, and it is skipped
 * when the script cannot be run for want of a file or process.
 */
#include "contracts/discover/primitives.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::contracts::discover {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::testing::Eq;

// 3 gives 1.58496 × 65536 = 103872.1, cut to 103872. The powers of two have no fraction, and the
// largest input has all 16 fraction bits set.
TEST(Log2Q16, Table) {
  struct Case {
    uint64_t x;
    int64_t want;
  } cases[] = {
      {1, 0},
      {2, 65536},
      {3, 103872},
      {4, 131072},
      {60, 387113},
      {uint64_t{1} << 31, 31 * 65536},
      {uint64_t{1} << 62, 62 * 65536},
      {UINT64_MAX, 63 * 65536 + 65535},  // never rounded up to 64.0
  };
  for (const Case& c : cases) EXPECT_EQ(log2Q16(c.x), c.want) << c.x;
}

// 120 seconds give 103873, one more than log2Q16(3), because the logarithms of 180 and 60 are each
// truncated before they are subtracted. 60, 180 and 420 seconds come out exact, as 120, 240 and
// 480 are 60 times a power of two and share its fraction.
TEST(MinuteWeight, Table) {
  struct Case {
    int64_t seconds, want;
  } cases[] = {
      {-5, 0},       {0, 0},        {1, 1563},     {30, 38337},   {60, 65536},    {120, 103873},
      {180, 131072}, {300, 169409}, {420, 196608}, {600, 226718}, {1800, 324679}, {3600, 388677},
  };
  for (const Case& c : cases) EXPECT_EQ(minuteWeight(c.seconds), c.want) << c.seconds;
}

TEST(MinuteWeight, LargestSecondsDoNotOverflow) {
  // seconds + 60 would pass INT64_MAX; the weight is that of ~2^63 seconds.
  EXPECT_EQ(minuteWeight(INT64_MAX), log2Q16(uint64_t{INT64_MAX} + 60) - log2Q16(60));
  // Half the seconds lie one power of two lower, so the weight is smaller by 1.0; a sum that
  // wrapped around would not keep this order.
  EXPECT_GT(minuteWeight(INT64_MAX), minuteWeight(INT64_MAX / 2));
}

TEST(DayNumber, Table) {
  struct Case {
    const char* text;
    int64_t want;  // INT64_MIN: refused
  } cases[] = {
      {"1970-01-01", 0},
      {"1969-12-31", -1},
      {"2024-02-29", 19782},
      {"2023-02-29", INT64_MIN},
      {"2024-1-05", INT64_MIN},
      {"2024-02-30", INT64_MIN},
      {" 2024-02-01", INT64_MIN},
      {"2024-02-01T00:00:00Z", INT64_MIN},
      {"", INT64_MIN},
      {"2024-13-01", INT64_MIN},
  };
  for (const Case& c : cases) {
    auto got = dayNumber(c.text);
    // The smallest int64 marks a refusal, as -1 and 0 are real day numbers here. The message has
    // to repeat the text just as it was given, blanks included.
    if (c.want == INT64_MIN) {
      EXPECT_THAT(got, ErrorIs(ErrInvalidInput)) << c.text;
      EXPECT_THAT(got, ErrorHasText(fmt::format("discover: invalid input: day \"{}\"", c.text)));
    } else {
      EXPECT_THAT(got, ::sonavel::testing::IsOkAndHolds(c.want)) << c.text;
      EXPECT_EQ(dayString(c.want), c.text);
    }
  }
}

TEST(DayNumber, RoundTripsEveryFourDigitYear) {
  // Runs from 0000-01-01 to 9999-12-31 in steps of 997 days, which makes 3664 samples spread over
  // months and leap years.
  for (int64_t n = -719528; n <= 2932896; n += 997) {
    EXPECT_THAT(dayNumber(dayString(n)), ::sonavel::testing::IsOkAndHolds(n));
  }
}

TEST(TemplateWeight, Table) {
  EXPECT_EQ(templateWeight("T1"), 100);
  EXPECT_EQ(templateWeight("T2"), 80);
  EXPECT_EQ(templateWeight("T3"), 100);
  EXPECT_EQ(templateWeight("T4"), 90);
  EXPECT_EQ(templateWeight("T5"), 80);
  EXPECT_EQ(templateWeight("T7"), 70);
  EXPECT_EQ(templateWeight("T8"), 60);
  EXPECT_EQ(templateWeight("T6"), 0);
  EXPECT_EQ(templateWeight("T9"), 0);
  // Template names are compared byte for byte, so lower case is unknown.
  EXPECT_EQ(templateWeight("t1"), 0);
}

// Published reference values of the standard algorithms, independent of this
// implementation.
TEST(Hashes, KnownValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  splitMix64 g{1234567};
  EXPECT_EQ(g.next(), 6457827717110365317ULL);
  EXPECT_EQ(g.next(), 3203168211198807973ULL);
  EXPECT_EQ(g.next(), 9817491932198370423ULL);
}

TEST(Seed, IsTheHashOfTheThreeLines) {
  // sha256 of the 14 bytes "a\n2024-05-01\n1" (sha256sum agrees).
  SeedBytes s = Seed("a", "2024-05-01", 1);
  std::string hex;
  for (uint8_t b : s) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "8999b056fcc83a3e896361631beb80ad12490b7236b0b1116949aaa79e3f3dd2");
  // The state is the first 16 hex digits of the digest above, which fixes the big-endian reading.
  EXPECT_EQ(seedState(s), 0x8999b056fcc83a3eULL);
  EXPECT_EQ(newRandom(s).state, 0x8999b056fcc83a3eULL);
}

TEST(Jitter, StaysWithinAQuarter) {
  random r{0x0123456789abcdefULL};
  for (int i = 0; i < 20000; ++i) {
    const std::string key = "item\nstation:st_" + std::to_string(i);
    const int64_t j = r.jitter(key);
    ASSERT_GE(j, -16384);
    ASSERT_LE(j, 16383);
    // A second draw with the same key must agree, which fails if a draw ever changes the state.
    ASSERT_EQ(j, r.jitter(key));
  }
  // With state 0 and an empty key the generator starts from the plain FNV offset basis, so the
  // expected value can be built by hand.
  EXPECT_EQ(random{0}.jitter(""),
            static_cast<int64_t>(splitMix64{fnv1a64("")}.next() >> 49) - 16384);
}

// A second implementation in Python computes SHA-256 seeds, FNV-1a,
// SplitMix64 draws and jitters for a few inputs; both must agree.
TEST(CrossCheck, AgainstPython) {
  const std::string script =
      std::string(SONAVEL_SOURCE_DIR) + "/contracts/discover/testdata/crosscheck.py";
  // Error output is merged into the pipe, because the check below looks for its text and a failing
  // assertion prints it.
  FILE* p = popen(("python3 " + script + " 2>&1").c_str(), "r");
  if (!p) GTEST_SKIP() << "python3 cannot be started";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  // Only output that names a missing file skips the test; another non-zero exit fails it.
  if (rc != 0 && out.find("No such file") != std::string::npos) GTEST_SKIP() << out;
  ASSERT_EQ(rc, 0) << out;
  std::istringstream lines(out);
  std::string kind;
  int checked = 0;
  // Fields are split at white space, so none may be empty or contain a blank. Each line starts
  // with its kind, which decides what is read after it.
  while (lines >> kind) {
    if (kind == "seed") {
      std::string id, day, hex;
      int64_t k;
      lines >> id >> day >> k >> hex;
      SeedBytes s = Seed(id, day, k);
      std::string got;
      for (uint8_t b : s) got += fmt::format("{:02x}", b);
      EXPECT_EQ(got, hex) << id << " " << day << " " << k;
    } else if (kind == "fnv") {
      std::string text;
      uint64_t want;
      lines >> text >> want;
      EXPECT_EQ(fnv1a64(text), want) << text;
    } else if (kind == "jitter") {
      uint64_t state, draw;
      int64_t jitter;
      std::string key;
      lines >> state >> key >> draw >> jitter;
      // Keys travel with "|" standing for the line feed.
      std::replace(key.begin(), key.end(), '|', '\n');
      EXPECT_EQ(random{state}.draw(key), draw) << key;
      EXPECT_EQ(random{state}.jitter(key), jitter) << key;
    } else if (kind == "log2") {
      uint64_t x;
      int64_t want;
      lines >> x >> want;
      EXPECT_EQ(log2Q16(x), want) << x;
    } else {
      // An unknown kind ends the test, as the number of fields to read past is not known.
      FAIL() << "unexpected line kind " << kind;
    }
    ++checked;
  }
  // Guards against a script that exits with success but prints little or nothing: at least 21
  // lines must have been compared.
  EXPECT_GT(checked, 20);
}

}  // namespace
}  // namespace sonavel::contracts::discover
