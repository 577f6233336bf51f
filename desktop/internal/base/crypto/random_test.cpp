#include "base/crypto/random.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace sonavel::base::crypto {
namespace {

TEST(RandomTest, SplitMix64KnownAnswers) {
  // The sequence published with the generator for seed 1234567.
  SplitMix64 sm(1234567);
  const uint64_t want[] = {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                           4593380528125082431ULL, 16408922859458223821ULL};
  for (uint64_t w : want) EXPECT_EQ(sm.Next(), w);
}

TEST(RandomTest, Xoshiro256KnownAnswersAndSeeding) {
  // The reference generator from state {1, 2, 3, 4}.
  Xoshiro256 fromState(std::array<uint64_t, 4>{1, 2, 3, 4});
  const uint64_t want[] = {11520ULL, 0ULL, 1509978240ULL, 1215971899390074240ULL};
  for (uint64_t w : want) EXPECT_EQ(fromState.Next(), w);

  // A seed fills the state from SplitMix64, so it is fixed across runs.
  Xoshiro256 seeded(42);
  const uint64_t want42[] = {1546998764402558742ULL, 6990951692964543102ULL,
                             12544586762248559009ULL, 17057574109182124193ULL};
  for (uint64_t w : want42) EXPECT_EQ(seeded.Next(), w);

  Xoshiro256 a(7), b(7), c(8);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    uint64_t x = a.Next();
    EXPECT_EQ(x, b.Next());
    differs |= x != c.Next();
  }
  EXPECT_TRUE(differs);

  // The all-zero state would only ever give zeros.
  Xoshiro256 zero(std::array<uint64_t, 4>{0, 0, 0, 0});
  EXPECT_NE(zero.Next() | zero.Next(), 0u);
}

TEST(RandomTest, RangesAndRoughUniformity) {
  Xoshiro256 rng(2024);
  std::array<int, 3> buckets{};
  std::array<int, 4> quarters{};
  for (int i = 0; i < 30000; ++i) {
    const uint64_t v = rng.Below(3);
    ASSERT_LT(v, 3u);
    ++buckets[v];
    const double d = rng.NextDouble();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    ++quarters[static_cast<int>(d * 4)];
  }
  for (int n : buckets) EXPECT_NEAR(n, 10000, 500);
  for (int n : quarters) EXPECT_NEAR(n, 7500, 500);
  EXPECT_EQ(rng.Below(0), 0u);
  EXPECT_EQ(rng.Below(1), 0u);
  // Near the top of the range the rejection step matters.
  const uint64_t big = (uint64_t{1} << 63) + 1;
  for (int i = 0; i < 100; ++i) ASSERT_LT(rng.Below(big), big);
}

TEST(RandomTest, SecureBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto s = RandomSecret(24);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Size(), 24u);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(RandomTest, JitterFromManyThreads) {
  std::vector<std::jthread> threads;
  std::array<double, 8> sums{};
  for (size_t t = 0; t < sums.size(); ++t) {
    threads.emplace_back([&sums, t] {
      for (int i = 0; i < 1000; ++i) {
        const double j = Jitter();
        if (j < 0.0 || j >= 1.0) sums[t] = -1e9;
        sums[t] += j;
      }
    });
  }
  threads.clear();
  for (double s : sums) EXPECT_NEAR(s / 1000, 0.5, 0.1);
}

// A thread that drew random bytes ends only once the process has begun to
// exit, as a detached task's thread can: its state is freed once (by the
// thread), and the random source still answers whatever runs at exit. The
// exit handler below is registered before anything in the child uses
// OpenSSL, so it runs after any exit handler OpenSSL would register.
TEST(RandomDeathTest, AThreadEndingDuringExitLeavesTheRandomSourceWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::atomic<int> stage{0};  // 1: the thread drew; 2: it may end
  static std::thread* late = nullptr;
  EXPECT_EXIT(
      {
        std::atexit([] {
          stage = 2;
          late->join();
          std::array<uint8_t, 16> bytes{};
          std::_Exit(RandomFill(bytes).has_value() ? 0 : 3);
        });
        late = new std::thread([] {
          std::array<uint8_t, 16> bytes{};
          if (!RandomFill(bytes).has_value()) std::_Exit(4);
          stage = 1;
          while (stage.load() != 2) std::this_thread::yield();
        });
        while (stage.load() != 1) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sonavel::base::crypto
