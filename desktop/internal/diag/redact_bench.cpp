// Redaction and scrubbing of hostile input at a megabyte: an address as long
// as a response head or a playlist entry may be, in the shapes that once
// cost a copy per prefix or a scan per query name, and error texts that
// carry one.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "diag/redact.h"

namespace sonavel::diag {
namespace {

constexpr size_t kMiB = 1 << 20;

std::string Segments() {
  std::string u = "https://radio.example";
  while (u.size() < kMiB) u += fmt::format("/seg-{:07}", u.size());
  return u;
}

std::string QueryNames() {
  std::string u = "https://radio.example/live?";
  for (int i = 0; u.size() < kMiB; ++i) u += fmt::format("n{:07}=v&", 9999999 - i);
  return u;
}

std::string OneSegment() { return "https://radio.example/" + std::string(kMiB, 'a') + "/x"; }

std::string Escaped() {
  std::string u = "https://radio.example/";
  while (u.size() < kMiB) u += "%41%40%2F";
  return u;
}

std::string Addresses() {
  std::string u = "https://radio.example";
  while (u.size() < kMiB) u += "/10.0.0.1/fe80::1/jane@mail.example.org";
  return u;
}

void BM_RedactURL(benchmark::State& state, std::string (*make)()) {
  const std::string u = make();
  for (auto _ : state) benchmark::DoNotOptimize(RedactURL(u));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * u.size()));
}
BENCHMARK_CAPTURE(BM_RedactURL, segments_1MiB, Segments)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RedactURL, query_names_1MiB, QueryNames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RedactURL, one_segment_1MiB, OneSegment)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RedactURL, escaped_1MiB, Escaped)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RedactURL, addresses_1MiB, Addresses)->Unit(benchmark::kMillisecond);

// An error text of a megabyte: a request line naming one of the addresses
// above, and the dial error after it. Cap 300 as for an event's "err", and
// no cap.
void BM_Scrub(benchmark::State& state, std::string (*make)()) {
  const std::string text =
      "Get \"" + make() + "\": dial tcp 10.0.0.7:80: connect: connection refused";
  const int cap = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Scrub(text, cap));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Scrub, segments_1MiB, Segments)
    ->Arg(300)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrub, query_names_1MiB, QueryNames)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrub, addresses_1MiB, Addresses)->Arg(300)->Unit(benchmark::kMillisecond);

// A megabyte of free text: words, secrets, addresses and paths, no URL.
std::string Prose() {
  std::string t;
  while (t.size() < kMiB) {
    t += "open /home/al/Music/a.mp3: password=hunter2 user jane@mail.example.org at 10.0.0.";
    t += std::to_string(t.size() % 250);
    t += " Authorization: Bearer abc.def\n";
  }
  return t;
}
BENCHMARK_CAPTURE(BM_Scrub, prose_1MiB, Prose)->Arg(65536)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::diag
