// The tolerant tokenizer of show notes, with its entity decoder and link
// check. It never repairs markup: an unclosed tag, comment, declaration or
// raw element ends the notes there.
#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/unicode/case.h"
#include "base/unicode/codepage.h"
#include "base/utf8.h"
#include "contracts/podcasts/internal.h"

namespace sonavel::contracts::podcasts::internal {

namespace {

namespace utf8 = base::utf8;

constexpr size_t kMaxHref = 2048;
constexpr size_t kMaxEntityName = 10;

// Entries must be in lower case, because they are compared with the tag name after parseTag has
// lowered it.
constexpr std::array<std::string_view, 5> kRawTags = {"script", "style", "iframe", "object",
                                                      "template"};

bool IsTagSpace(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool IsASCIILetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }
char LowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

int HexDigit(char c) noexcept {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 140 named references: the Latin-1 names of HTML 4.01 for U+00A0 to
// U+00FF in order, then the others with their code points.
const std::unordered_map<std::string_view, char32_t>& Entities() {
  // The map is built on first use and never destroyed, so the reference handed out stays valid
  // until the process ends. Its keys only view the string literals and own nothing.
  static const auto* table = [] {
    static constexpr std::array<std::string_view, 96> kLatin1 = {
        "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
        "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
        "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
        "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
        "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
        "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
        "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
        "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
        "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
        "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
        "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
    static constexpr std::pair<std::string_view, char32_t> kOthers[] = {
        {"quot", 0x22},     {"amp", 0x26},      {"lt", 0x3C},      {"gt", 0x3E},
        {"apos", 0x27},     {"OElig", 0x152},   {"oelig", 0x153},  {"Scaron", 0x160},
        {"scaron", 0x161},  {"Yuml", 0x178},    {"fnof", 0x192},   {"circ", 0x2C6},
        {"tilde", 0x2DC},   {"ensp", 0x2002},   {"emsp", 0x2003},  {"thinsp", 0x2009},
        {"zwnj", 0x200C},   {"zwj", 0x200D},    {"lrm", 0x200E},   {"rlm", 0x200F},
        {"ndash", 0x2013},  {"mdash", 0x2014},  {"lsquo", 0x2018}, {"rsquo", 0x2019},
        {"sbquo", 0x201A},  {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"bdquo", 0x201E},
        {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},  {"hellip", 0x2026},
        {"permil", 0x2030}, {"prime", 0x2032},  {"Prime", 0x2033}, {"lsaquo", 0x2039},
        {"rsaquo", 0x203A}, {"euro", 0x20AC},   {"trade", 0x2122}, {"larr", 0x2190},
        {"uarr", 0x2191},   {"rarr", 0x2192},   {"darr", 0x2193},  {"minus", 0x2212},
    };
    static_assert(std::size(kOthers) == 44);
    auto* t = new std::unordered_map<std::string_view, char32_t>();
    // The position in the list gives the code point, so order matters: "copy" at index 9 becomes
    // 0xA9 and "yuml" at index 95 becomes 0xFF. A name put in or taken out would shift all that
    // follow.
    for (size_t i = 0; i < kLatin1.size(); ++i) t->emplace(kLatin1[i], 0xA0 + i);
    for (const auto& [name, r] : kOthers) t->emplace(name, r);
    return t;
  }();
  return *table;
}

// What a numeric reference stands for, with the HTML replacements.
char32_t NumericReference(char32_t v) {
  if (v == 0 || v > utf8::kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return utf8::kRuneError;
  // This range is read as Windows-1252 bytes, as HTML does: number 128 yields the euro sign and
  // 150 an en dash.
  if (v >= 0x80 && v <= 0x9F) {
    std::string decoded = base::unicode::DecodeCodepage(base::unicode::Codepage::kWindows1252,
                                                        std::string(1, static_cast<char>(v)));
    return utf8::DecodeRune(decoded).rune;
  }
  return v;
}

bool IsRawTag(std::string_view name) {
  return std::find(kRawTags.begin(), kRawTags.end(), name) != kRawTags.end();
}

// Adds a text token for the notes between two pieces of markup.
void EmitText(std::vector<notesToken>& out, std::string_view text) {
  std::string kept;
  // Each "]]>" is dropped because tokenizeNotes consumes just the opener of a CDATA section and
  // leaves its closer in the text. This works on the raw notes, before entities are decoded.
  for (size_t at; (at = text.find("]]>")) != std::string_view::npos;) {
    kept.append(text.substr(0, at));
    text.remove_prefix(at + 3);
  }
  kept.append(text);
  if (kept.empty()) return;
  out.push_back(notesToken{.kind = kText, .text = decodeEntities(kept)});
}

}  // namespace

// Returns a view of at most n bytes, cut so that it does not split a well-formed character. It
// walks back from the cut to the nearest lead byte and compares the bytes present with the number
// that lead calls for. Input that already fits is returned unchanged.
std::string_view cutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t cut = n;
  for (size_t k = 1; k <= 4 && k <= cut; ++k) {
    auto b = static_cast<unsigned char>(s[cut - k]);
    if (b < 0x80) break;
    if (b < 0xC0) continue;  // a continuation byte
    // With "a", E2, 82, AC and n = 3, k = 2 finds E2, which needs three bytes but has two, so the
    // cut drops to 1 and only "a" stays. Bytes that cannot lead a sequence, such as C0 or F5,
    // count as one byte and are kept.
    size_t need = b >= 0xF0 && b <= 0xF4   ? 4
                  : b >= 0xE0 && b <= 0xEF ? 3
                  : b >= 0xC2 && b <= 0xDF ? 2
                                           : 1;
    if (k < need) cut -= k;
    break;
  }
  return s.substr(0, cut);
}

// Expects the text just after an "&" and returns the character with the number of bytes used,
// semicolon included. Without a semicolon there is no reference, so "&copy 2020" stays as written.
std::optional<std::pair<char32_t, size_t>> entityAt(std::string_view s) {
  if (s.starts_with('#')) {
    bool hex = s.size() > 1 && (s[1] == 'x' || s[1] == 'X');
    size_t i = hex ? 2 : 1, start = i;
    char32_t v = 0;
    for (; i < s.size(); ++i) {
      int d = hex ? HexDigit(s[i]) : (IsDigit(s[i]) ? s[i] - '0' : -1);
      if (d < 0) break;
      // Growth stops once v has passed kMaxRune, so a long run of digits cannot wrap round to a
      // valid code point. The remaining digits are still consumed to reach the semicolon.
      if (v <= utf8::kMaxRune) v = v * (hex ? 16 : 10) + static_cast<char32_t>(d);
    }
    if (i == start || i >= s.size() || s[i] != ';') return std::nullopt;
    return std::pair{NumericReference(v), i + 1};
  }
  size_t i = 0;
  while (i < s.size() && i <= kMaxEntityName && (IsASCIILetter(s[i]) || IsDigit(s[i]))) ++i;
  // The scan may take one character more than kMaxEntityName, which tells a name that is too long
  // (i = 11) from one of exactly 10.
  if (i == 0 || i > kMaxEntityName || i >= s.size() || s[i] != ';') return std::nullopt;
  auto it = Entities().find(s.substr(0, i));
  if (it == Entities().end()) return std::nullopt;
  return std::pair{it->second, i + 1};
}

// Decodes in one pass and never rereads its output, so "&amp;lt;" becomes "&lt;" and not "<".
std::string decodeEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      size_t next = std::min(text.find('&', i), text.size());
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    if (auto ref = entityAt(text.substr(i + 1))) {
      utf8::AppendRune(out, ref->first);
      i += 1 + ref->second;
    } else {
      out += '&';
      ++i;
    }
  }
  return out;
}

// Reads the tag whose name starts at pos and returns the token with the offset in s just behind
// its ">", or -1 if the input ends first.
std::pair<notesToken, ptrdiff_t> parseTag(std::string_view s, size_t pos, bool endTag) {
  notesToken tok{.kind = endTag ? kEndTag : kStartTag};
  size_t i = pos;
  while (i < s.size() && !IsTagSpace(s[i]) && s[i] != '/' && s[i] != '>') ++i;
  tok.name = base::unicode::SimpleLower(s.substr(pos, i - pos));
  if (endTag) {
    size_t close = s.find('>', i);
    if (close == std::string_view::npos) return {tok, -1};
    return {tok, static_cast<ptrdiff_t>(close + 1)};
  }
  auto skipSpace = [&] {
    while (i < s.size() && IsTagSpace(s[i])) ++i;
  };
  for (;;) {
    while (i < s.size() && (IsTagSpace(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return {tok, -1};
    if (s[i] == '>') return {tok, static_cast<ptrdiff_t>(i + 1)};
    size_t nameStart = i;
    if (s[i] == '=') ++i;  // an "=" in the first position belongs to the name
    while (i < s.size() && !IsTagSpace(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    std::string name = base::unicode::SimpleLower(s.substr(nameStart, i - nameStart));
    std::string_view value;
    skipSpace();
    if (i < s.size() && s[i] == '=') {
      ++i;
      skipSpace();
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return {tok, -1};
        value = s.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        size_t start = i;
        while (i < s.size() && !IsTagSpace(s[i]) && s[i] != '>') ++i;
        value = s.substr(start, i - start);
      }
    }
    // The first href wins, even with an empty value, and is kept for a start tag of any name.
    // Entities are decoded only now that the bounds are known, so an encoded quote or ">" cannot
    // end the value.
    if (name == "href" && !tok.has) {
      tok.has = true;
      tok.href = decodeEntities(value);
    }
  }
}

// Finds where the end tag of a raw element stops, starting from pos behind its start tag. The name
// must come in lower case, because only the letters of s are lowered.
ptrdiff_t findRawEnd(std::string_view s, size_t pos, std::string_view name) {
  for (size_t at = s.find("</", pos); at != std::string_view::npos; at = s.find("</", at + 2)) {
    size_t after = at + 2 + name.size();
    if (after > s.size()) return -1;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = LowerASCII(s[at + 2 + k]) == name[k];
    if (!same) continue;
    if (after == s.size()) return -1;  // the name runs to the end of the input
    if (!IsTagSpace(s[after]) && s[after] != '/' && s[after] != '>') continue;
    size_t close = s.find('>', after);
    if (close == std::string_view::npos) return -1;
    return static_cast<ptrdiff_t>(close + 1);
  }
  return -1;
}

std::vector<notesToken> tokenizeNotes(std::string_view s) {
  std::vector<notesToken> out;
  // Notes from textStart onward have not been emitted yet. The helper below flushes the text
  // before a piece of markup, adds its token, then moves textStart behind it, so tokens keep
  // source order.
  size_t textStart = 0;
  auto markup = [&](size_t at, notesToken tok, size_t next) {
    EmitText(out, s.substr(textStart, at - textStart));
    out.push_back(std::move(tok));
    textStart = next;
  };
  auto unclosed = [&](size_t at) {
    EmitText(out, s.substr(textStart, at - textStart));
    out.push_back(notesToken{.kind = kSkipped});
    return out;
  };
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    std::string_view rest = s.substr(i);
    if (rest.size() > 1 && IsASCIILetter(rest[1])) {
      auto [tok, end] = parseTag(s, i + 1, false);
      if (end < 0) return unclosed(i);
      if (IsRawTag(tok.name)) {
        // The element with its content collapses into one kSkipped token. The search needs
        // tok.name, so tok is replaced only afterwards.
        ptrdiff_t rawEnd = findRawEnd(s, static_cast<size_t>(end), tok.name);
        if (rawEnd < 0) return unclosed(i);
        end = rawEnd;
        tok = notesToken{.kind = kSkipped};
      }
      markup(i, std::move(tok), static_cast<size_t>(end));
    } else if (rest.size() > 2 && rest[1] == '/' && IsASCIILetter(rest[2])) {
      auto [tok, end] = parseTag(s, i + 2, true);
      if (end < 0) return unclosed(i);
      markup(i, std::move(tok), static_cast<size_t>(end));
    } else if (rest.starts_with("<![CDATA[")) {
      // Only the nine opener bytes are consumed, and the section's content is tokenized like other
      // notes. This test has to come before the one for "<!", which would swallow text up to the
      // next ">".
      markup(i, notesToken{.kind = kCDATAOpener}, i + 9);
    } else if (rest.starts_with("<!--")) {
      // The search starts behind the opener, so the dashes of "<!-->" do not close the comment
      // themselves.
      size_t close = s.find("-->", i + 4);
      if (close == std::string_view::npos) return unclosed(i);
      markup(i, notesToken{.kind = kSkipped}, close + 3);
    } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
      size_t close = s.find('>', i + 2);
      if (close == std::string_view::npos) return unclosed(i);
      markup(i, notesToken{.kind = kSkipped}, close + 1);
    } else {
      // textStart stays put, so a "<" as in "a < b" becomes part of the surrounding text.
      ++i;  // an ordinary "<"
      continue;
    }
    i = textStart;
  }
  EmitText(out, s.substr(textStart));
  return out;
}

// Accepts absolute http and https links and returns the trimmed href with its host in lower case.
// The href must already have its entities decoded, as parseTag delivers it.
std::optional<Link> acceptLink(std::string_view href) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  size_t b = href.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view s = href.substr(b, href.find_last_not_of(kSpace) - b + 1);
  if (s.size() > kMaxHref) return std::nullopt;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Spaces and controls inside the link are refused, and so are backslashes, which browsers read
    // as slashes. Bytes from 0x80 pass here and are refused only in the host.
    if (u <= 0x20 || u == 0x7F || c == '\\') return std::nullopt;
  }
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(s.substr(0, sep));
  for (char& c : scheme) c = LowerASCII(c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = s.substr(sep + 3);
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // The last "@" ends the user part, so "a@b@c" has the host "c".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host, port;
  // Brackets hold an IPv6 address, whose own colons must not be taken for the port separator.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  if (!std::all_of(port.begin(), port.end(), IsDigit)) return std::nullopt;
  if (host.empty() || host == "[]") return std::nullopt;
  std::string lowHost(host);
  for (char& c : lowHost) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    c = LowerASCII(c);
  }
  return Link{std::string(s), std::move(lowHost)};
}

}  // namespace sonavel::contracts::podcasts::internal
