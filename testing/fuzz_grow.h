// For fuzz targets: an input grown to the size cap of the parser under test.
// libFuzzer's inputs seldom grow past a few kilobytes in a short run, while
// a cost worse than linear shows only near the cap; so one input in eight is
// also tried as itself repeated up to the cap, and the target's time-out
// per input (sonavel_fuzz TIMEOUT) turns a slow parse into a failure.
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

// `piece` repeated as often as it fits in `cap` bytes, for one input in
// eight (chosen by its last byte); nothing for the others and for an
// empty piece.
inline std::optional<std::string> GrownToCap(std::string_view piece, size_t cap) {
  if (piece.empty() || static_cast<unsigned char>(piece.back()) % 8 != 7) return std::nullopt;
  std::string out;
  out.reserve(cap);
  while (out.size() + piece.size() <= cap) out.append(piece);
  if (out.empty()) out.assign(piece.substr(0, cap));
  return out;
}

}  // namespace sonavel::testing
