// For fuzz targets: an input grown to the size cap of the parser under test.
// libFuzzer's inputs seldom grow past a few kilobytes in a short run, while
// a cost worse than linear shows only near the cap; so a target declared
// with GROWN (sonavel_fuzz) is built twice from the same source:
//
//   sonavel_<name>_fuzz        parses each input as it is, at the parser's
//                              own speed (GrownToCap gives nothing);
//   sonavel_<name>_grown_fuzz  also parses every input repeated up to the
//                              cap, and its time-out per input (TIMEOUT)
//                              turns a slow parse into a failure.
//
// The grown target cannot reach libFuzzer's usual rates: each of its inputs
// is a parse of the cap's size (megabytes for most), which takes 0.1 s to
// 2 s under AddressSanitizer. It runs a few inputs a second by design; the
// search for new paths is the plain target's work, and the grown target
// starts from a sample of the plain target's corpus (scripts/run-fuzzers).
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     std::string_view in(reinterpret_cast<const char*>(data), size);
//     Check(Parse(in));
//     if (auto big = sonavel::testing::GrownToCap(in, kMaxBytes)) Check(Parse(*big));
//   }
//
// Header only: fuzz targets link nothing of testing/.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel::testing {

#ifdef SONAVEL_FUZZ_GROWN
inline constexpr bool kFuzzGrown = true;
#else
inline constexpr bool kFuzzGrown = false;
#endif

// In the grown build: `piece` repeated as often as it fits in `cap` bytes
// (its head alone when it is longer than the cap). Nothing in the plain
// build and for an empty piece.
inline std::optional<std::string> GrownToCap(std::string_view piece, size_t cap) {
  if (!kFuzzGrown || piece.empty()) return std::nullopt;
  std::string out;
  out.reserve(cap);
  while (out.size() + piece.size() <= cap) out.append(piece);
  if (out.empty()) out.assign(piece.substr(0, cap));
  return out;
}

}  // namespace sonavel::testing
