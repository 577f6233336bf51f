#include "base/unicode/utf16.h"

#include "base/utf8.h"

namespace sonavel::base::unicode {

namespace {

// Reads UTF-8 and hands out UTF-16 code units one at a time.
class UnitReader {
 public:
  explicit UnitReader(std::string_view s) noexcept : s_(s) {}
  bool Done() const noexcept { return pendingLow_ == 0 && s_.empty(); }
  char16_t Next() noexcept {
    if (pendingLow_) {
      char16_t u = pendingLow_;
      pendingLow_ = 0;
      return u;
    }
    utf8::Decoded d = utf8::DecodeRune(s_);
    s_.remove_prefix(d.width);
    if (d.rune < 0x10000) return static_cast<char16_t>(d.rune);
    SurrogatePair p = EncodeSurrogatePair(d.rune);
    pendingLow_ = p.low;
    return p.high;
  }

 private:
  std::string_view s_;
  char16_t pendingLow_ = 0;
};

}  // namespace

char32_t DecodeSurrogatePair(char32_t high, char32_t low) noexcept {
  if (!IsHighSurrogate(high) || !IsLowSurrogate(low)) return utf8::kRuneError;
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

SurrogatePair EncodeSurrogatePair(char32_t r) noexcept {
  if (r < 0x10000 || r > utf8::kMaxRune) return {u'\uFFFD', u'\uFFFD'};
  r -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (r >> 10)), static_cast<char16_t>(0xDC00 + (r & 0x3FF))};
}

std::u16string EncodeUTF16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  UnitReader r(utf8);
  while (!r.Done()) out += r.Next();
  return out;
}

std::string DecodeUTF16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (IsHighSurrogate(u) && i + 1 < utf16.size() && IsLowSurrogate(utf16[i + 1])) {
      utf8::AppendRune(out, DecodeSurrogatePair(u, utf16[++i]));
    } else {
      utf8::AppendRune(out, IsSurrogate(u) ? utf8::kRuneError : u);
    }
  }
  return out;
}

size_t UTF16Length(std::string_view utf8) noexcept {
  size_t n = 0;
  while (!utf8.empty()) {
    utf8::Decoded d = utf8::DecodeRune(utf8);
    n += d.rune >= 0x10000 ? 2 : 1;
    utf8.remove_prefix(d.width);
  }
  return n;
}

int CompareUTF16(std::string_view a, std::string_view b) noexcept {
  // Plain byte order is UTF-16 order as long as both sides stay below U+E000;
  // the cheap common case is one shared prefix followed by ASCII.
  size_t same = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
  // Restart at the code point the difference lies in. Every byte that is not
  // a continuation byte starts a code point, valid text or not.
  auto cont = [](std::string_view s, size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  if (same > 0 && (cont(a, same) || cont(b, same))) {
    do {
      --same;
    } while (same > 0 && cont(a, same));
  }
  UnitReader ra(a.substr(same)), rb(b.substr(same));
  while (!ra.Done() && !rb.Done()) {
    char16_t ua = ra.Next(), ub = rb.Next();
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  if (ra.Done() && rb.Done()) return 0;
  return ra.Done() ? -1 : 1;
}

}  // namespace sonavel::base::unicode
