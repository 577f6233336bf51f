/*
 * Measures SHA-256 throughput, in one call and streamed, and the time of an Ed25519 signature
 * check.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"

namespace sonavel::base::crypto {
namespace {

void BM_Sha256(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  // Passing the digest to DoNotOptimize keeps the compiler from dropping the hash as unused work.
  for (auto _ : state) benchmark::DoNotOptimize(Sha256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Sha256Streaming(benchmark::State& state) {
  std::vector<uint8_t> chunk(16384, 0x5a);
  // One hasher serves all iterations, so the loop times Update alone; Finish runs once, after
  // timing has ended.
  Sha256Hasher h;
  for (auto _ : state) h.Update(chunk);
  benchmark::DoNotOptimize(h.Finish());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Sha256Streaming);

void BM_Ed25519Verify(benchmark::State& state) {
  // Key generation and signing stay outside the loop, so only verification is timed.
  auto kp = Ed25519Generate().value();
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x33);
  auto sig = Ed25519Sign(kp.seed.RevealBytes(), msg).value();
  for (auto _ : state) {
    auto r = Ed25519Verify(kp.publicKey, msg, sig);
    if (!r) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_Ed25519Verify)->Arg(64)->Arg(65536);

}  // namespace
}  // namespace sonavel::base::crypto
