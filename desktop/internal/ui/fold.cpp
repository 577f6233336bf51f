/*
 * Folds text with plain ASCII arithmetic where it can and a cached Unicode computation where it
 * can't. fold reserves the input's size and passes on to writeFold, which handles an ASCII-only
 * string without touching the lock. In other strings each code point from 128 up goes to foldRune,
 * which looks in the shared cache and calls Compute on a miss.
 */
#include "ui/fold.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/unicode/case.h"
#include "base/unicode/normalize.h"
#include "base/unicode/props.h"
#include "base/utf8.h"

namespace sonavel::ui {
namespace {

struct FoldCache {
  std::shared_mutex mu;
  std::unordered_map<char32_t, std::string> byRune;  // guarded by mu
};

FoldCache& Cache() {
  static FoldCache* c = new FoldCache;
  return *c;
}

std::string Compute(char32_t r) {
  char32_t lower = base::unicode::SimpleLower(r);
  std::string one = base::utf8::EncodeRune(lower);
  std::string nfd = base::unicode::NFD(one);
  std::string kept;
  for (size_t i = 0; i < nfd.size();) {
    auto d = base::utf8::DecodeRune(std::string_view(nfd).substr(i));
    if (d.width == 0) return one;
    if (base::unicode::GeneralCategory(d.rune) != "Mn") {
      kept.append(nfd, i, d.width);
    }
    i += d.width;
  }
  return base::unicode::NFC(kept);
}

bool Ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string foldRune(char32_t r) {
  FoldCache& c = Cache();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.byRune.find(r); it != c.byRune.end()) return it->second;
  }
  std::string v = Compute(r);
  // Compute ran outside the lock, so two threads may both work out the same rune; try_emplace
  // keeps the first result, and the return copies it before the lock is released.
  std::unique_lock lock(c.mu);
  return c.byRune.try_emplace(r, std::move(v)).first->second;
}

void writeFold(std::string& out, std::string_view s) {
  if (Ascii(s)) {
    for (char ch : s) out += (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
    return;
  }
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::DecodeRune(s.substr(i));
    // A width of 0 still steps one byte, or the loop would not end.
    size_t n = d.width == 0 ? 1 : d.width;
    char32_t r = d.rune;
    if (r < 0x80) {
      out += (r >= 'A' && r <= 'Z') ? char(r - 'A' + 'a') : char(r);
    } else {
      out += foldRune(r);
    }
    i += n;
  }
}

std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  writeFold(out, s);
  return out;
}

}  // namespace sonavel::ui
