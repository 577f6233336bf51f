/*
 * Times a case-insensitive replacement that expands a group, over 200 repeated lines held in
 * memory, and reports throughput in bytes.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "base/regex/regex.h"

namespace sonavel::base::regex {
namespace {

// A secret-scrubbing pass over a log-sized text with Unicode spaces.
void BM_ReplaceAllSecrets(benchmark::State& state) {
  static const Regex kSecret(
      R"((?i)\b([a-z0-9_-]*(?:password|token|secret|api[_-]?key))=[^\s\p{Zs}&"',;<>]+)");
  // Built before the timed loop, so its cost stays out of the result.
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "GET /stream?id=42&token=abcdef0123456789&x=1\u00a0played for 3 s; password=hunter2\n";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(kSecret.ReplaceAll(text, "${1}=REDACTED"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplaceAllSecrets);

}  // namespace
}  // namespace sonavel::base::regex
