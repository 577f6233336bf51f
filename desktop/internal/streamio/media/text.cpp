/*
 * Turns the raw bytes of an ICY metadata block into a title and an address in valid UTF-8.
 * ParseICYBlock drops the zero padding, has DecodeText settle the charset, splits the decoded text
 * with Fields, and passes the values through SanitizeTitle or SafeURL. Fields returns views into
 * the decoded text, which must therefore outlive them.
 */
#include "streamio/media/text.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/unicode/codepage.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "base/utf8.h"

namespace sonavel::streamio::media {

namespace utf8 = base::utf8;
namespace unicode = base::unicode;

namespace {

// These characters are invisible but change the direction in which the text around them is shown.
bool IsBidiFormat(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool IsControl(char32_t r) { return r <= 0x1F || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Each Latin-1 byte equals its code point and needs at most two bytes in UTF-8.
std::string Latin1(std::string_view b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) utf8::AppendRune(out, c);
  return out;
}

std::string LowerTrim(std::string_view s) {
  std::string out(unicode::TrimWhiteSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where a value that starts `s` (the text after "='") ends: the value's
// length and where parsing resumes; nullopt when it has no end.
struct ValueEnd {
  size_t len;
  size_t resume;
};
// A value may itself contain "';", so that pair ends it only when nothing but blanks or another
// key with "='" follows. In "Rock';n Roll';StreamUrl='" the first pair is followed by "n Roll" and
// is passed over, giving a length of 12.
std::optional<ValueEnd> FindValueEnd(std::string_view s) {
  for (size_t i = s.find("';"); i != std::string_view::npos; i = s.find("';", i + 1)) {
    std::string_view after = s.substr(i + 2);
    if (unicode::TrimWhiteSpace(after).empty()) return ValueEnd{i, i + 2};
    size_t k = 0;
    while (k < after.size() && IsKeyChar(after[k])) ++k;
    if (k > 0 && after.substr(k, 2) == "='") return ValueEnd{i, i + 2};
  }
  std::string_view t = s;
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
    t.remove_suffix(1);
  }
  // A last field without its semicolon is accepted if a quote closes it.
  if (!t.empty() && t.back() == '\'') return ValueEnd{t.size() - 1, s.size()};
  return std::nullopt;
}

struct Field {
  std::string_view key, value;
};

std::vector<Field> Fields(std::string_view text) {
  std::vector<Field> out;
  size_t pos = 0;
  while (out.size() < 16) {
    size_t eq = text.find("='", pos);
    if (eq == std::string_view::npos) break;
    size_t k = eq;
    while (k > pos && IsKeyChar(text[k - 1])) --k;
    std::string_view rest = text.substr(eq + 2);
    auto end = FindValueEnd(rest);
    if (!end) break;
    // A value with no key before it is skipped, and parsing goes on after it.
    if (k < eq) out.push_back({text.substr(k, eq - k), rest.substr(0, end->len)});
    pos = eq + 2 + end->resume;
  }
  return out;
}

}  // namespace

std::string SanitizeTitle(std::string_view s) {
  std::string out;
  size_t written = 0;
  bool blankDue = false;
  for (auto [r, w] : utf8::Runes(s)) {
    if (written >= 256) break;
    // The width tells an invalid byte from a real U+FFFD in the text, which is wider and is kept.
    if (r == utf8::kRuneError && w == 1) continue;  // invalid byte: removed
    // Blanks are tested before controls, so a character that is both separates words instead of
    // vanishing. The blank is written only ahead of a later character, which collapses runs and
    // trims both ends.
    if (unicode::IsWhiteSpace(r)) {
      blankDue = true;
      continue;
    }
    if (IsControl(r) || IsBidiFormat(r)) continue;
    if (blankDue && written > 0) {
      if (written + 1 >= 256) break;  // no room for a character after the blank
      out.push_back(' ');
      ++written;
    }
    blankDue = false;
    utf8::AppendRune(out, r);
    ++written;
  }
  return out;
}

std::string SafeURL(std::string_view s) {
  s = unicode::TrimWhiteSpace(s);
  if (s.empty() || s.size() > 2048) return {};
  for (auto [r, w] : utf8::Runes(s)) {
    // Blanks at the ends are already trimmed, so one found here is inside the address and refuses
    // it.
    if (r <= 0x20 || r == 0x7F || IsBidiFormat(r)) return {};
  }
  auto u = base::url::Parse(s);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) return {};
  return std::string(s);
}

DecodedText DecodeText(std::string_view bytes, std::string_view hint) {
  // Valid UTF-8 wins over the hint. Plain ASCII also returns here, so the counting below has at
  // least one high byte.
  if (utf8::Valid(bytes)) return {std::string(bytes), "utf-8", kConfidenceKnown};
  std::string h = LowerTrim(hint);
  if (h == "cp1251" || h == "cp-1251" || h == "windows-1251") {
    return {unicode::DecodeCodepage(unicode::Codepage::kWindows1251, bytes), "windows-1251",
            kConfidenceKnown};
  }
  if (h == "latin1" || h == "latin-1" || h == "iso8859-1" || h == "iso-8859-1") {
    return {Latin1(bytes), "iso-8859-1", kConfidenceKnown};
  }
  size_t high = 0, paired = 0, cyrillic = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) continue;
    ++high;
    bool before = i > 0 && static_cast<unsigned char>(bytes[i - 1]) >= 0x80;
    bool after = i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) >= 0x80;
    if (before || after) ++paired;
    if (b >= 0xC0 || b == 0xA8 || b == 0xB8) ++cyrillic;
  }
  // Cyrillic words in windows-1251 are runs of bytes from 0xC0 up, while accented Latin letters
  // mostly stand alone. At least half the high bytes must have a high neighbour and nine tenths
  // must be Cyrillic letters. "Caf\xE9" has one high byte and no pair, so it becomes Latin-1.
  if (2 * paired >= high && 10 * cyrillic >= 9 * high) {
    return {unicode::DecodeCodepage(unicode::Codepage::kWindows1251, bytes), "windows-1251",
            kConfidenceGuessed};
  }
  return {Latin1(bytes), "iso-8859-1", kConfidenceFallback};
}

ICYBlock ParseICYBlock(std::string_view block, std::string_view hint) {
  while (!block.empty() && block.back() == '\0') block.remove_suffix(1);
  DecodedText d = DecodeText(block, hint);
  ICYBlock out;
  out.meta.Charset = std::string(d.charset);
  out.meta.Confidence = d.confidence;
  for (const Field& f : Fields(d.text)) {
    // Unknown keys share the name "other", so `keys` holds three entries at most.
    std::string key = f.key == "StreamTitle" || f.key == "StreamUrl" ? std::string(f.key) : "other";
    if (std::find(out.keys.begin(), out.keys.end(), key) == out.keys.end()) out.keys.push_back(key);
    // The first StreamTitle counts even if it comes out empty, whereas a refused StreamUrl leaves
    // room for a later one.
    if (f.key == "StreamTitle" && !out.hasTitle) {
      out.hasTitle = true;
      out.meta.Title = SanitizeTitle(f.value);
    } else if (f.key == "StreamUrl" && out.meta.URL.empty()) {
      out.meta.URL = SafeURL(f.value);
    }
  }
  return out;
}

}  // namespace sonavel::streamio::media
