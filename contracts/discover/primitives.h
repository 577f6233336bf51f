// Discover primitives: day texts and numbers, the daily seed and the jitter
// drawn from it, the Q16.16 binary logarithm and the listening-time scale.
//
// The product's service runs the same rules, so every result here is
// byte-identical with the service's: integers only, divisions truncate, and
// the only variation is the seeded jitter.
//
//   SeedBytes seed = Seed(installID, "2024-05-01", 1);
//   random rnd = newRandom(seed);
//   int64_t j = rnd.jitter("item\nstation:st_1");   // -16384..16383
//   int64_t w = minuteWeight(180);                  // 131072 (2.0 in Q16.16)
//
// Errors: every refusal of the package wraps ErrInvalidInput; its text is
// "discover: invalid input: " followed by the message ("day \"2024-02-30\"").
//
// Thread safety: every function is pure and may run on any thread at once;
// the template weight table is a constant.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace sonavel::contracts::discover {

inline const base::ErrorId ErrInvalidInput{"discover: invalid input"};

// A refusal: ErrInvalidInput wrapped with a formatted message.
//   invalid("day {}", base::Q(text)) -> "discover: invalid input: day \"x\""
template <class... Args>
base::Error invalid(fmt::format_string<Args...> f, Args&&... args) {
  return base::Errorf("{}: {}", ErrInvalidInput, fmt::format(f, std::forward<Args>(args)...));
}

// 1.0 in Q16.16.
inline constexpr int64_t kOne = 65536;

// The day number (days since 1970-01-01 UTC) of a YYYY-MM-DD day text. The
// text must give itself back when formatted again, so "2024-1-05",
// "2024-02-30", blanks and times of day are refused.
// Errors: ErrInvalidInput, message "day %q".
base::Result<int64_t> dayNumber(std::string_view text);
// The day text of a day number.
std::string dayString(int64_t day);

// A daily seed: SHA-256 of identity, LF, day text, LF, n in decimal.
using SeedBytes = std::array<uint8_t, 32>;
SeedBytes Seed(std::string_view identity, std::string_view day, int64_t n);

// FNV-1a, 64 bits, over the bytes of `s`.
uint64_t fnv1a64(std::string_view s) noexcept;

// The standard SplitMix64 generator.
struct splitMix64 {
  uint64_t state = 0;
  uint64_t next() noexcept;
};

// The seeded source of jitter: draws depend only on the seed and the key,
// never on the order in which they are made.
struct random {
  uint64_t state = 0;
  // One SplitMix64 step from state XOR fnv1a64(key).
  uint64_t draw(std::string_view key) const noexcept;
  // draw(key) >> 49, minus 16384: -16384..16383 (a quarter of 1.0 either way).
  int64_t jitter(std::string_view key) const noexcept;
};
// The first 8 bytes of the seed, big-endian.
uint64_t seedState(const SeedBytes& seed) noexcept;
random newRandom(const SeedBytes& seed) noexcept;

// log2(x) in Q16.16, truncated to 16 fraction bits. Takes the value as
// unsigned so that callers can pass `v + 1` or `seconds + 60` of any
// non-negative signed value without overflow. x == 0 (never passed by this
// package) gives 0.
int64_t log2Q16(uint64_t x) noexcept;

// log2(1 + seconds/60) in Q16.16: 0 for 0 or fewer seconds; one minute is
// 1.0, three minutes 2.0, seven minutes 3.0.
int64_t minuteWeight(int64_t seconds) noexcept;

// The weight of a shelf template ("T1" -> 100); 0 for T6, T9 and anything
// unknown.
int64_t templateWeight(std::string_view tmpl) noexcept;

// Saturating addition of non-negative values: listening totals are
// unbounded 64-bit numbers from outside, and a sum past the int64 range stays
// at its largest value instead of overflowing.
inline int64_t satAdd(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace sonavel::contracts::discover
