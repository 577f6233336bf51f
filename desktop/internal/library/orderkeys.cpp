/*
 * Computes text keys that sort between or after given ones, and decides when a whole list needs
 * new keys. keyBetween and keyAfter call each other and take an empty text as an open end. The two
 * planners run them, then check the length and position of the result before handing it out. After
 * a respread answer, spreadKeys supplies the replacements.
 */
#include "library/orderkeys.h"

#include <cstdint>

namespace sonavel::library {
namespace {

constexpr int kBase = 62;

int indexOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 36;
  return 0;  // keys outside the alphabet cannot be stored; treat as the smallest
}

}  // namespace

std::string keyBetween(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a >= b) return keyAfter(a);
  if (!b.empty()) {
    // A missing character of a counts as "0" here: "A" and "A05" share "A0", and the rests,
    // nothing and "5", give "2", so the key is "A02".
    size_t p = 0;
    while (p < b.size()) {
      char ca = p < a.size() ? a[p] : '0';
      if (b[p] != ca) break;
      ++p;
    }
    if (p > 0) {
      std::string_view restA = a.size() > p ? a.substr(p) : std::string_view();
      return std::string(b.substr(0, p)) + keyBetween(restA, b.substr(p));
    }
  }
  int lo = a.empty() ? 0 : indexOf(a[0]);
  int hi = b.empty() ? kBase : indexOf(b[0]);
  if (hi - lo > 1) return std::string(1, kKeyAlphabet[(lo + hi) / 2]);
  // The first characters are now adjacent. If more follows in b, its first character alone fits:
  // "A" and "B5" give "B". Otherwise a's is kept and extended: "A5" and "B" give "AX".
  if (b.size() > 1) return std::string(b.substr(0, 1));
  std::string_view restA = a.size() > 1 ? a.substr(1) : std::string_view();
  return std::string(1, kKeyAlphabet[lo]) + keyBetween(restA, {});
}

std::string keyAfter(std::string_view k) {
  if (k.empty()) return keyBetween({}, {});
  int i = indexOf(k[0]);
  if (i == kBase - 1) return keyBetween(k, {});
  return std::string(1, kKeyAlphabet[i + 1]);
}

std::vector<std::string> spreadKeys(size_t n) {
  int64_t width = 3;
  int64_t step = 0;
  for (;;) {
    int64_t space = 1;
    for (int64_t i = 0; i < width; ++i) space *= kBase;
    step = (space / 2) / static_cast<int64_t>(n + 1);
    if (step >= 2 || width >= 8) break;
    ++width;
  }
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t j = 1; j <= n; ++j) {
    int64_t v = step * static_cast<int64_t>(j);
    // A multiple of 62 would end in "0": n = 1 gives 59582 = 62 * 961, so 59583 is used, "FV1". A
    // step of 2 or more keeps this below the next key.
    if (v % kBase == 0) ++v;
    std::string key(static_cast<size_t>(width), '0');
    for (int64_t pos = width - 1; pos >= 0 && v > 0; --pos) {
      key[static_cast<size_t>(pos)] = kKeyAlphabet[v % kBase];
      v /= kBase;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

bool ValidOrderKey(std::string_view k) {
  if (k.empty() || k.size() > kMaxStoredKeyLength) return false;
  for (char c : k) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

// A key that does not land strictly between its neighbours (possible only
// next to keys these functions never make, such as a key ending in "0"
// that came from elsewhere) is treated like a key that is too long.
Placement PlanAppend(std::string_view lastKey) {
  std::string k = keyAfter(lastKey);
  if (k.size() > kMaxPlacedKeyLength || k <= lastKey) return {.respread = true};
  return {.key = std::move(k)};
}

Placement PlanBetween(std::string_view prev, std::string_view next) {
  // Tested first because keyBetween answers such a pair with a key after prev, ignoring next.
  if (!prev.empty() && !next.empty() && prev >= next) return {.respread = true};
  std::string k = keyBetween(prev, next);
  if (k.size() > kMaxPlacedKeyLength) return {.respread = true};
  if ((!prev.empty() && k <= prev) || (!next.empty() && k >= next)) return {.respread = true};
  return {.key = std::move(k)};
}

}  // namespace sonavel::library
