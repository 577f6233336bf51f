#include "base/crypto/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace sonavel::base::crypto {

Result<void> RandomFill(std::span<uint8_t> out) {
  // The kernel's generator itself: OpenSSL's would set up a generator
  // (and a state for each thread that draws) in every process that only
  // wants a session ID, and hold it to the end.
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("{}: random source: {}", ErrInternal, std::strerror(errno));
    }
    out = out.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  SONAVEL_RETURN_IF_ERROR(RandomFill(out));
  return out;
}

Result<Secret> RandomSecret(size_t n) {
  std::vector<uint8_t> out(n);
  SONAVEL_RETURN_IF_ERROR(RandomFill(out));
  return Secret(std::move(out));
}

namespace {
constexpr uint64_t Rotl(uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
}  // namespace

Xoshiro256::Xoshiro256(uint64_t seed) noexcept {
  SplitMix64 sm(seed);
  for (uint64_t& w : s_) w = sm.Next();
}

Xoshiro256::Xoshiro256(const std::array<uint64_t, 4>& state) noexcept : s_(state) {
  // The all-zero state is a fixed point of the generator.
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) *this = Xoshiro256(uint64_t{0});
}

uint64_t Xoshiro256::Next() noexcept {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

double Xoshiro256::NextDouble() noexcept { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

uint64_t Xoshiro256::Below(uint64_t bound) noexcept {
  if (bound == 0) return 0;
  // Rejects the top sliver of the range that would over-represent small values.
  const uint64_t limit = -bound % bound;  // (2^64 - bound) mod bound
  for (;;) {
    uint64_t x = Next();
    __uint128_t m = static_cast<__uint128_t>(x) * bound;
    if (static_cast<uint64_t>(m) >= limit) return static_cast<uint64_t>(m >> 64);
  }
}

double Jitter() noexcept {
  static std::mutex mu;
  static Xoshiro256 rng = [] {
    std::array<uint64_t, 4> state{};
    std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(state.data()), sizeof state);
    if (!RandomFill(bytes).has_value()) {
      // Jitter only spreads retries apart; a guessable seed is harmless.
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      return Xoshiro256(static_cast<uint64_t>(now) ^ (uint64_t(getpid()) << 32));
    }
    return Xoshiro256(state);
  }();
  std::scoped_lock lock(mu);
  return rng.NextDouble();
}

}  // namespace sonavel::base::crypto
