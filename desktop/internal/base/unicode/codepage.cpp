/*
 * Converts between UTF-8 and five single-byte code pages by table lookup. BuildTable asks ICU
 * about all 256 byte values and then about the characters they gave, and TableFor keeps the
 * results for the life of the process. The decode and encode functions only read those tables, so
 * ICU does no work per call once they exist. Label lookup is separate and uses a fixed alias list.
 */
#include "base/unicode/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <unordered_map>

#include "base/utf8.h"

namespace sonavel::base::unicode {

namespace {

// Must equal the number of Codepage enumerators, since their values 0 to 4 index the table array.
// A new enumerator needs a larger count and a case in both name switches.
constexpr size_t kCount = 5;

const char* IcuName(Codepage cp) {
  switch (cp) {
    case Codepage::kWindows1251:
      return "windows-1251";
    case Codepage::kWindows1252:
      return "windows-1252";
    case Codepage::kISO8859_1:
      return "ISO-8859-1";
    case Codepage::kISO8859_5:
      return "ISO-8859-5";
    case Codepage::kKOI8R:
      return "KOI8-R";
  }
  return "ISO-8859-1";
}

// ICU's default substitution for single-byte code pages is U+001A (SUB);
// callers were promised U+FFFD.
void ToUReplacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                    UConverterCallbackReason reason, UErrorCode* err) {
  // ICU numbers unassigned, illegal and irregular input before the life-cycle reasons, so one
  // comparison separates them.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  // ICU enters the callback with *err already set. Clearing it marks the byte as handled; while it
  // is set, the write call does nothing.
  static const UChar kFFFD = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kFFFD, 1, 0, err);
}

// `decode` has an entry for each byte, while `encode` holds only characters that round-trip, so a
// miss there means the character cannot be encoded.
struct Table {
  std::array<char32_t, 256> decode{};
  std::unordered_map<char32_t, unsigned char> encode;
};

Table BuildTable(Codepage cp) {
  Table t;
  // Filled first, so a byte that a later step skips still reads as U+FFFD.
  t.decode.fill(utf8::kRuneError);
  UErrorCode st = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(IcuName(cp), &st);
  // The reverse map is empty in that case, so encoding refuses every character.
  if (U_FAILURE(st) || !cnv) return t;  // only without ICU data: everything is U+FFFD
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    UChar out[4];
    // ICU calls return at once when handed a failed status, so one bad byte would spoil all later
    // ones without this reset.
    st = U_ZERO_ERROR;
    ucnv_reset(cnv);
    ucnv_setToUCallBack(cnv, ToUReplacement, nullptr, nullptr, nullptr, &st);
    int32_t n = ucnv_toUChars(cnv, out, 4, &in, 1, &st);
    // Just one UTF-16 unit is accepted, which keeps the table within the BMP and makes the
    // narrowing cast in the second loop lossless.
    if (U_SUCCESS(st) && n == 1) t.decode[b] = out[0];
  }
  // A reverse mapping counts only when ICU encodes the character back to the
  // same byte without a fallback.
  for (int b = 0; b < 256; ++b) {
    char32_t r = t.decode[b];
    // U+FFFD never becomes a key, so a replacement character in the text is unmappable rather than
    // encoded as some byte.
    if (r == utf8::kRuneError) continue;
    UChar in = static_cast<UChar>(r);
    char out[4];
    st = U_ZERO_ERROR;
    ucnv_reset(cnv);
    // With the stop callback an unencodable character is an error; the default callback would
    // write a substitution byte instead.
    ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    int32_t n = ucnv_fromUChars(cnv, out, 4, &in, 1, &st);
    if (U_SUCCESS(st) && n == 1 && static_cast<unsigned char>(out[0]) == b) {
      t.encode.emplace(r, static_cast<unsigned char>(b));
    }
  }
  ucnv_close(cnv);
  return t;
}

// The first call for any code page builds all five tables, and the static's initialization makes
// concurrent first callers wait. The index is not range-checked, so `cp` must be a declared
// enumerator.
const Table& TableFor(Codepage cp) {
  static const std::array<Table, kCount> tables = [] {
    std::array<Table, kCount> all;
    for (size_t i = 0; i < kCount; ++i) all[i] = BuildTable(static_cast<Codepage>(i));
    return all;
  }();
  return tables[static_cast<size_t>(cp)];
}

bool EqualASCIIFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // 32 is the distance from 'A' (65) to 'a' (97). Bytes outside A-Z, including those from 0x80
    // up, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The result is a view into `s` and lives no longer than its bytes.
std::string_view TrimASCII(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view CodepageName(Codepage cp) noexcept {
  switch (cp) {
    case Codepage::kWindows1251:
      return "windows-1251";
    case Codepage::kWindows1252:
      return "windows-1252";
    case Codepage::kISO8859_1:
      return "iso-8859-1";
    case Codepage::kISO8859_5:
      return "iso-8859-5";
    case Codepage::kKOI8R:
      return "koi8-r";
  }
  return "iso-8859-1";
}

std::optional<Codepage> CodepageByName(std::string_view label) noexcept {
  struct Alias {
    std::string_view name;
    Codepage cp;
  };
  static constexpr Alias kAliases[] = {
      {"windows-1251", Codepage::kWindows1251},
      {"cp1251", Codepage::kWindows1251},
      {"x-cp1251", Codepage::kWindows1251},
      {"windows-1252", Codepage::kWindows1252},
      {"cp1252", Codepage::kWindows1252},
      {"x-cp1252", Codepage::kWindows1252},
      {"us-ascii", Codepage::kWindows1252},
      {"ascii", Codepage::kWindows1252},
      {"iso-8859-1", Codepage::kISO8859_1},
      {"iso8859-1", Codepage::kISO8859_1},
      {"iso_8859-1", Codepage::kISO8859_1},
      {"latin1", Codepage::kISO8859_1},
      {"l1", Codepage::kISO8859_1},
      {"iso-8859-5", Codepage::kISO8859_5},
      {"iso8859-5", Codepage::kISO8859_5},
      {"iso_8859-5", Codepage::kISO8859_5},
      {"cyrillic", Codepage::kISO8859_5},
      {"koi8-r", Codepage::kKOI8R},
      {"koi8r", Codepage::kKOI8R},
      {"koi8", Codepage::kKOI8R},
  };
  // " CP1251 " becomes "CP1251" here and then matches "cp1251". An empty label equals no alias and
  // gives nullopt.
  std::string_view key = TrimASCII(label);
  for (const Alias& a : kAliases) {
    if (EqualASCIIFold(a.name, key)) return a.cp;
  }
  return std::nullopt;
}

std::string DecodeCodepage(Codepage cp, std::string_view bytes) {
  const Table& t = TableFor(cp);
  std::string out;
  // Two bytes per character fits Cyrillic and accented Latin letters; a character such as € takes
  // three, and the string then grows.
  out.reserve(bytes.size() * 2);
  // Plain char may be signed, so without the cast a byte such as 0xCF could become a negative
  // index.
  for (char c : bytes) utf8::AppendRune(out, t.decode[static_cast<unsigned char>(c)]);
  return out;
}

Result<std::string> EncodeCodepage(Codepage cp, std::string_view text) {
  const Table& t = TableFor(cp);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    utf8::Decoded d = utf8::DecodeRune(text);
    // The width tells a malformed byte from a genuine U+FFFD, which is three bytes long and goes
    // on to the lookup.
    if (d.rune == utf8::kRuneError && d.width == 1) return ErrInvalidUTF8;
    auto it = t.encode.find(d.rune);
    if (it == t.encode.end()) {
      // The code point is padded to at least four hex digits: é gives U+00E9, 😀 gives U+1F600.
      return Errorf("{}: U+{:04X} in {}", ErrUnmappable, static_cast<uint32_t>(d.rune),
                    CodepageName(cp));
    }
    out += static_cast<char>(it->second);
    text.remove_prefix(d.width);
  }
  return out;
}

std::string EncodeCodepageReplacing(Codepage cp, std::string_view text, char replacement) {
  const Table& t = TableFor(cp);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    utf8::Decoded d = utf8::DecodeRune(text);
    // Malformed input skips the lookup and takes the same path as a miss. Each bad byte yields one
    // replacement, and so does a whole four-byte character such as 😀.
    auto it = (d.rune == utf8::kRuneError && d.width == 1) ? t.encode.end() : t.encode.find(d.rune);
    out += it == t.encode.end() ? replacement : static_cast<char>(it->second);
    text.remove_prefix(d.width);
  }
  return out;
}

}  // namespace sonavel::base::unicode
