// Random numbers: secure bytes for keys, tokens and nonces, and small
// seeded generators for jitter, where speed and reproducibility matter and
// secrecy does not.
//
//   SONAVEL_ASSIGN_OR_RETURN(base::Secret token, crypto::RandomSecret(32));
//   double factor = 0.8 + 0.4 * crypto::Jitter();          // process-wide
//
//   crypto::Xoshiro256 rng(42);                            // tests, replays
//   double x = rng.NextDouble();                           // same on every run
//
// Never use Xoshiro256, SplitMix64 or Jitter for keys, tokens or anything an
// attacker must not predict.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/crypto/errors.h"
#include "base/error.h"
#include "base/secret.h"

namespace sonavel::base::crypto {

// Fills `out` from the system's cryptographic random source (the kernel's,
// through getrandom). Any thread. Errors: ErrInternal when the
// source is not available.
Result<void> RandomFill(std::span<uint8_t> out);
Result<std::vector<uint8_t>> RandomBytes(size_t n);
Result<Secret> RandomSecret(size_t n);

// SplitMix64 (Steele, Lea, Flood): one 64-bit state, used to expand a seed.
// Not thread-safe; a value type.
class SplitMix64 {
 public:
  explicit constexpr SplitMix64(uint64_t seed) noexcept : state_(seed) {}
  constexpr uint64_t Next() noexcept {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// xoshiro256** (Blackman, Vigna), its state filled from SplitMix64 of the
// seed, so a seed gives the same sequence on every run and machine.
// Not thread-safe; a value type.
class Xoshiro256 {
 public:
  explicit Xoshiro256(uint64_t seed) noexcept;
  // A state given directly; an all-zero state is replaced as if seeded with 0.
  explicit Xoshiro256(const std::array<uint64_t, 4>& state) noexcept;

  uint64_t Next() noexcept;
  // Uniform in [0, 1), 53 bits of precision.
  double NextDouble() noexcept;
  // Uniform in [0, bound) without modulo bias; 0 when `bound` is 0.
  uint64_t Below(uint64_t bound) noexcept;

 private:
  std::array<uint64_t, 4> s_;
};

// A uniform number in [0, 1) from a process-wide Xoshiro256 seeded once
// from the secure source (from the clock and process id should that fail).
// Any thread; takes a private lock for a few nanoseconds.
double Jitter() noexcept;

}  // namespace sonavel::base::crypto
