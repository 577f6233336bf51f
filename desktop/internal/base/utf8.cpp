/*
 * Decodes, encodes, checks and cuts UTF-8 text, with DecodeRune as the one place where the byte
 * rules are applied. The scanning functions step through their input by the width it returns,
 * which is at least 1 for non-empty text, so their loops end even on garbage. An invalid byte and
 * a genuine U+FFFD in the text share the same rune value; only the width, 1 against 3, tells them
 * apart.
 */
#include "base/utf8.h"

namespace sonavel::base::utf8 {

namespace {
constexpr unsigned char kLocb = 0x80, kHicb = 0xBF;
}  // namespace

// The lead byte fixes the length and the top bits, then each continuation byte adds six more. For
// E2 82 AC, r goes 0x2, 0x82, 0x20AC, the euro sign.
Decoded DecodeRune(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  // These bounds apply to the second byte only; some lead bytes narrow them below, while later
  // bytes keep the full continuation range.
  unsigned char lo = kLocb, hi = kHicb;
  // C0 and C1 could only start overlong forms of values under 0x80, so they fall through to the
  // error branch with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) {
    // A truncated sequence still consumes only its first byte.
    return {kRuneError, 1};
  }
  unsigned char b1 = p[1];
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if (p[i] < kLocb || p[i] > kHicb) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

Decoded DecodeLastRune(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  auto b = static_cast<unsigned char>(s[start]);
  if (b < 0x80) return {b, 1};
  // Walk back over at most three continuation bytes to a possible start byte.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Decoded d = DecodeRune(s.substr(start));
  // The decoded rune must end exactly at the end of the text. In E2 82 AC 82 the walk reaches E2,
  // whose rune is 3 bytes wide, not 4, so the last byte is reported as a lone error.
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) noexcept {
  return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

size_t RuneLen(char32_t r) noexcept {
  if (!ValidRune(r)) return 0;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  // Substituting first means a surrogate still appends three bytes, although RuneLen gives 0 for
  // it.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+0436 splits into 0x10 and 0x36, giving D0 B6.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRune(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

bool Valid(std::string_view s) noexcept {
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Decoded d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

std::string ToValid(std::string_view s) {
  std::string out;
  // Only a starting size: a lone bad byte grows to three bytes in the output.
  out.reserve(s.size());
  bool inBad = false;
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      if (!inBad) AppendRune(out, kRuneError);
      inBad = true;
    } else {
      out.append(s.substr(0, d.width));
      inBad = false;
    }
    s.remove_prefix(d.width);
  }
  return out;
}

size_t RuneCount(std::string_view s) noexcept {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

std::string_view CutRunes(std::string_view s, size_t n) noexcept {
  size_t pos = 0;
  // Running out of text before n runes returns the whole of s.
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeRune(s.substr(pos)).width;
  return s.substr(0, pos);
}

std::string_view CutBytes(std::string_view s, size_t maxBytes) noexcept {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t w = DecodeRune(s.substr(pos)).width;
    // The check comes before the step, so a three-byte rune with maxBytes 2 gives an empty prefix.
    if (pos + w > maxBytes) break;
    pos += w;
  }
  return s.substr(0, pos);
}

}  // namespace sonavel::base::utf8
