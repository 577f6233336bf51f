/*
 * Turns day texts, seeds and keys into repeatable integers. A seed is hashed from identity, day
 * and number, its first 8 bytes become the generator state, and each jitter mixes that state with
 * the hash of a key without changing it. Listening time takes a separate path through an integer
 * logarithm, so no floating point enters a result.
 */
#include "contracts/discover/primitives.h"

#include <bit>

#include "base/crypto/hash.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::contracts::discover {

base::Result<int64_t> dayNumber(std::string_view text) {
  auto day = base::timeutil::ParseDay(text);
  if (!day || base::timeutil::FormatDay(*day) != text) return invalid("day {}", base::Q(text));
  return *day;
}

std::string dayString(int64_t day) { return base::timeutil::FormatDay(day); }

SeedBytes Seed(std::string_view identity, std::string_view day, int64_t n) {
  std::string msg;
  // Two line feeds and at most 20 characters of a 64-bit number fit into the 24 extra bytes.
  msg.reserve(identity.size() + day.size() + 24);
  msg.append(identity);
  msg += '\n';
  msg.append(day);
  msg += '\n';
  msg += std::to_string(n);
  return base::crypto::Sha256(msg);
}

uint64_t fnv1a64(std::string_view s) noexcept {
  uint64_t h = 0xcbf29ce484222325ULL;
  // Bytes are read as unsigned; a negative char would otherwise be sign-extended and flip the
  // upper bits of the hash.
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t splitMix64::next() noexcept {
  state += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t random::draw(std::string_view key) const noexcept {
  splitMix64 g{state ^ fnv1a64(key)};
  return g.next();
}

int64_t random::jitter(std::string_view key) const noexcept {
  return static_cast<int64_t>(draw(key) >> 49) - 16384;
}

uint64_t seedState(const SeedBytes& seed) noexcept {
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = (s << 8) | seed[i];
  return s;
}

random newRandom(const SeedBytes& seed) noexcept { return random{seedState(seed)}; }

int64_t log2Q16(uint64_t x) noexcept {
  if (x == 0) return 0;
  const int k = 63 - std::countl_zero(x);
  // Scales x to a mantissa in [2^30, 2^31), that is 1.0 up to 2.0 with 30 fraction bits. Above
  // 2^31 the lowest bits of x are dropped.
  uint64_t m = k <= 30 ? x << (30 - k) : x >> (k - 30);
  int64_t frac = 0;
  for (int i = 0; i < 16; ++i) {
    m *= m;  // m < 2^31, so the square stays below 2^62
    // A square of 2.0 or more yields a 1 bit and is halved. For x = 3 the mantissa 1.5 squares to
    // 2.25, so the first fraction bit, worth 0.5, is set.
    if (m >= (uint64_t{1} << 61)) {
      frac |= int64_t{1} << (15 - i);
      m >>= 31;
    } else {
      m >>= 30;
    }
  }
  return (int64_t{k} << 16) | frac;
}

int64_t minuteWeight(int64_t seconds) noexcept {
  if (seconds <= 0) return 0;
  // seconds + 60 in unsigned arithmetic: exact for every positive int64.
  static const int64_t kSixty = log2Q16(60);
  const int64_t w = log2Q16(static_cast<uint64_t>(seconds) + 60) - kSixty;
  return w < 0 ? 0 : w;
}

int64_t templateWeight(std::string_view tmpl) noexcept {
  static constexpr std::pair<std::string_view, int64_t> kWeights[] = {
      {"T1", 100}, {"T2", 80}, {"T3", 100}, {"T4", 90}, {"T5", 80}, {"T7", 70}, {"T8", 60},
  };
  for (const auto& [t, w] : kWeights) {
    if (t == tmpl) return w;
  }
  return 0;
}

}  // namespace sonavel::contracts::discover
