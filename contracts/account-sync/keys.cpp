// Identifiers and show keys of the neighbouring contracts.
//
// TEMPORARY: local stand-ins until the flakeid and podcasts contracts land;
// they follow the same grammar and are replaced by flakeid::Valid and
// podcasts::ShowKeyForm.
#include <algorithm>
#include <array>

#include "contracts/account-sync/checks.h"

namespace sonavel::contracts::accountsync {

bool validFlake(std::string_view prefix, std::string_view text) {
  static constexpr std::array<std::string_view, 19> kPrefixes = {
      "st",  "nw",  "run", "tdn", "req", "fb",  "dr",  "cs",  "eq", "trk",
      "ins", "evt", "acc", "dev", "lnk", "chl", "fam", "sop", "nod"};
  if (std::find(kPrefixes.begin(), kPrefixes.end(), prefix) == kPrefixes.end()) return false;
  if (!text.starts_with(prefix) || text.size() <= prefix.size() || text[prefix.size()] != '_') {
    return false;
  }
  const std::string_view v = text.substr(prefix.size() + 1);
  if (v.empty() || v.size() > 13 || v[0] == '0') return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return v.size() < 13 || v <= "1y2p0ij32e8e7";
}

bool isShowKey(std::string_view key) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (key.size() == 64) return std::all_of(key.begin(), key.end(), hex);
  if (key.size() != 36) return false;
  bool nonzero = false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? key[i] != '-' : !hex(key[i])) return false;
    if (!dash && key[i] != '0') nonzero = true;
  }
  return nonzero;
}

}  // namespace sonavel::contracts::accountsync
