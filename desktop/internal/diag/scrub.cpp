#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/regex/regex.h"
#include "base/utf8.h"
#include "diag/redact.h"
#include "diag/redact_internal.h"

namespace sonavel::diag {
namespace {

using base::regex::Match;
using base::regex::Regex;
using internal::kEllipsis;

const Regex& URLPattern() {
  static const Regex& re = *new Regex("[A-Za-z][A-Za-z0-9+.-]*://[^\\x00-\\x20\\x7f\"'`]+");
  return re;
}

const Regex& HomePattern() {
  static const Regex& re =
      *new Regex(R"re((?i)(?:\b[a-z]:)?[\\/](?:users|home)[\\/][^\\/\x00-\x20\x7f"'<>:|*?]+)re");
  return re;
}

const Regex& BareSchemeAtEnd() {
  static const Regex& re = *new Regex(R"re([A-Za-z][A-Za-z0-9+.-]*://$)re");
  return re;
}

const Regex& Placeholders() {
  static const Regex& re =
      *new Regex(R"re(REDACTED|<email>|<token>|<local-host>|<invalid-url>|<removed>|<ip>)re");
  return re;
}

struct Secret {
  Regex re;
  const char* replacement;
};

const std::vector<Secret>& SecretPatterns() {
  static const auto* secrets = [] {
    auto* v = new std::vector<Secret>();
    v->push_back(
        {Regex(
             R"re((?i)\b((?:proxy-)?authorization|(?:set-)?cookie|x-[a-z0-9-]*(?:token|key|auth|secret)[a-z0-9-]*)([ \t\p{Zs}]*:[ \t\p{Zs}]*)((?:bearer|basic|digest|token|negotiate|ntlm)[ \t\p{Zs}]+)?[^\r\n…]+)re"),
         "${1}${2}${3}REDACTED"});
    v->push_back({Regex(R"re(\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)re"), "<token>"});
    v->push_back(
        {Regex(
             R"re((?i)\b(bearer|basic)([\s\p{Zs}]+|[\s\p{Zs}]*:[\s\p{Zs}]*)[A-Za-z0-9._+/=-]+)re"),
         "${1}${2}REDACTED"});
    v->push_back(
        {Regex(
             R"re((?i)\b([a-z0-9_-]*(?:password|passwd|token|secret|api[_-]?key|credentials?|key|sig|signature|auth|session|cookie|authorization))=[^\s\p{Zs}&"',;<>…]+)re"),
         "${1}=REDACTED"});
    v->push_back(
        {Regex(
             R"re((?i)\b([a-z0-9_-]*(?:password|passwd|token|secret|api[_-]?key|credentials?))(:[ \t\p{Zs}]*)[^\s\p{Zs}&"',;<>…]+)re"),
         "${1}${2}REDACTED"});
    v->push_back(
        {Regex(
             R"re((?i)("[a-z0-9_-]*(?:password|passwd|token|secret|api[_-]?key|credentials?|key|sig|signature|auth|session|cookie|authorization)"[\s\p{Zs}]*:[\s\p{Zs}]*")(?:[^"\\]|\\.)*("))re"),
         "${1}REDACTED${2}"});
    return v;
  }();
  return *secrets;
}

// The three shapes in which network errors name the far end: a dial, a
// name lookup, a request line.
const std::vector<Regex>& HostPatterns() {
  static const auto* hosts = [] {
    auto* v = new std::vector<Regex>();
    v->emplace_back(
        R"re(\bdial[ \t\p{Zs}]+(?:tcp|udp)[46]?[ \t\p{Zs}]+(?:\[([^\]\s\p{Zs}<>]+)\]|([^\s\p{Zs}:"'<>,;…\[\]()]+)))re");
    v->emplace_back(
        R"re(\blookup[ \t\p{Zs}]+([^\s\p{Zs}:"'<>,;…\[\]()]+)(?::|[ \t\p{Zs}]+on\b))re");
    v->emplace_back(
        R"re((?i)\b(?:get|head|post|put|patch|delete|options)[ \t\p{Zs}]+"([^"\r\n…]+))re");
    return v;
  }();
  return *hosts;
}

std::string scrubSecrets(std::string_view t) {
  std::string s(t);
  for (const Secret& p : SecretPatterns()) s = p.re.ReplaceAll(s, p.replacement);
  return s;
}

// The last text scrubSecrets took and what it gave, within one fixedPoint.
// A pass that changes nothing asks for the secrets of the same text twice
// (the whole text first, then a gap that the other rules left as it was),
// and the second answer is the first.
struct secretsMemo {
  std::string in, out;
  bool filled = false;

  std::string scrub(std::string_view t) {
    if (filled && t == in) return out;
    in = std::string(t);
    out = scrubSecrets(t);
    filled = true;
    return out;
  }
};

std::string replaceGroups(const Regex& p, std::string_view t, std::string_view r) {
  std::vector<Match> matches = p.FindAll(t);
  if (matches.empty()) return std::string(t);
  std::string out;
  size_t pos = 0;
  for (const Match& m : matches) {
    for (size_t g = 1; g < m.size(); ++g) {
      if (!m.Matched(g)) continue;
      out += t.substr(pos, m.Begin(g) - pos);
      out += r;
      pos = m.End(g);
    }
  }
  out += t.substr(pos);
  return out;
}

std::string maskHosts(std::string_view t) {
  std::string s(t);
  for (const Regex& p : HostPatterns()) s = replaceGroups(p, s, "<removed>");
  return s;
}

bool isAbsoluteHome(std::string_view h) {
  if (h.starts_with('/') || h.starts_with('\\')) return true;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return h.size() >= 3 && letter(h[0]) && h[1] == ':' && (h[2] == '\\' || h[2] == '/');
}

// One compiled pattern per distinct home, kept for the life of the process.
std::shared_ptr<const Regex> HomeRegex(const std::string& pattern) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::shared_ptr<const Regex>>();
  {
    std::scoped_lock lock(mu);
    if (auto it = cache->find(pattern); it != cache->end()) return it->second;
  }
  auto re = Regex::Compile(pattern);
  if (!re.has_value()) return nullptr;  // every metacharacter is escaped; cannot happen
  auto compiled = std::make_shared<const Regex>(std::move(*re));
  std::scoped_lock lock(mu);
  return cache->emplace(pattern, compiled).first->second;
}

bool IsNameContinuation(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string replaceHome(std::string_view t, std::string_view home) {
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
  if (home.empty() || (home.size() == 2 && home[1] == ':')) return std::string(t);
  bool windows = home.find('\\') != std::string_view::npos || (home.size() > 1 && home[1] == ':');
  std::string pattern = Regex::QuoteMeta(home);
  if (windows) {
    std::string w = "(?i)";
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern.compare(i, 2, "\\\\") == 0) {
        w += R"([\\/])";
        ++i;
      } else if (pattern[i] == '/') {
        w += R"([\\/])";
      } else {
        w += pattern[i];
      }
    }
    pattern = std::move(w);
  }
  auto re = HomeRegex(pattern);
  if (!re) return std::string(t);
  return re->ReplaceAllFunc(t, [t](const Match& m) {
    size_t e = m.End(0);
    if (e < t.size() && IsNameContinuation(t[e])) return std::string(m[0]);
    return std::string("~");
  });
}

std::string scrubGap(std::string_view g, std::string_view home, bool addresses, secretsMemo& memo) {
  std::string s = replaceHome(g, home);
  s = HomePattern().ReplaceAllLiteral(s, "~");
  s = internal::EmailPattern().ReplaceAllLiteral(s, "<email>");
  s = internal::maskIPs(s);
  if (!addresses) s = maskHosts(s);
  return memo.scrub(s);
}

std::string scrubRound(std::string_view in, std::string_view home, bool addresses,
                       secretsMemo& memo) {
  std::string t = memo.scrub(internal::nfkc(in));
  std::string out;
  size_t pos = 0;
  for (const Match& m : URLPattern().FindAll(t)) {
    out += scrubGap(std::string_view(t).substr(pos, m.Begin(0) - pos), home, addresses, memo);
    out += addresses ? RedactURL(m[0]) : std::string("<removed>");
    pos = m.End(0);
  }
  out += scrubGap(std::string_view(t).substr(pos), home, addresses, memo);
  return out;
}

// Byte offset of code point number `n` (from 0); the size when there are fewer.
size_t OffsetOfRune(std::string_view s, size_t n) {
  size_t off = 0;
  for (size_t i = 0; i < n && off < s.size(); ++i)
    off += base::utf8::DecodeRune(s.substr(off)).width;
  return off;
}

bool IsCutBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string capText(std::string_view t, int max) {
  if (max <= 0 || internal::RuneCount(t) <= static_cast<size_t>(max)) return std::string(t);
  size_t cut = OffsetOfRune(t, static_cast<size_t>(max) - 1);

  for (const Match& m : URLPattern().FindAll(t)) {
    if (m.Begin(0) >= cut) break;
    if (m.End(0) < cut) continue;
    size_t budget = internal::RuneCount(t.substr(m.Begin(0), cut - m.Begin(0)));
    std::string_view url = m[0];
    if (url.ends_with(kEllipsis)) url.remove_suffix(kEllipsis.size());
    if (auto r = internal::parseRedacted(url, budget)) {
      if (std::optional<std::string_view> kept = r->LongestWithin(budget)) {
        return std::string(t.substr(0, m.Begin(0))) + std::string(*kept) + std::string(kEllipsis);
      }
    }
    cut = m.Begin(0);
    break;
  }

  std::string_view before = t.substr(0, cut);
  for (size_t i = before.size(); i > 0; --i) {
    if (IsCutBlank(before[i - 1])) return std::string(before.substr(0, i)) + std::string(kEllipsis);
  }

  size_t moved = cut;
  for (const Match& m : Placeholders().FindAll(t)) {
    if (m.Begin(0) < cut && m.End(0) > cut) moved = std::min(moved, m.Begin(0));
  }
  cut = moved;
  if (auto m = BareSchemeAtEnd().Find(t.substr(0, cut))) cut = m->Begin(0);
  return std::string(t.substr(0, cut)) + std::string(kEllipsis);
}

// scrubRound again and again, at most 8 times, until a pass changes nothing.
std::string fixedPoint(std::string_view t, std::string_view home, bool addresses) {
  std::string r(t);
  secretsMemo memo;
  for (int pass = 0; pass < 8; ++pass) {
    std::string next = scrubRound(r, home, addresses, memo);
    if (next == r) break;
    r = std::move(next);
  }
  return r;
}

// The first double quote that may open a JSON member's name: the quote, a
// name of letters, digits, "_" and "-" (or text NFKC could fold into them),
// and a closing quote. npos when there is none.
size_t FirstNameQuote(std::string_view t) {
  auto nameByte = [](char c) {
    return (c & 0x80) != 0 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  for (size_t q = t.find('"'); q != std::string_view::npos; q = t.find('"', q + 1)) {
    size_t j = q + 1;
    while (j < t.size() && nameByte(t[j])) ++j;
    if (j > q + 1 && j < t.size() && t[j] == '"') return q;
  }
  return std::string_view::npos;
}

// The first line feed at or after byte `from` where the text may be cut:
// every pass over the whole text scrubs what comes before the cut as it
// scrubs that part alone, whatever follows. The patterns stop at a line
// feed, which is a word boundary and a normalisation boundary on both
// sides, except two secret patterns: a bearer credential whose blanks run
// over the line feed keeps all of itself that comes before it, and a JSON
// member needs a quoted name before the cut. No pass makes such a name: a
// replacement adds no double quote and always adds a character a name
// cannot hold, but for the JSON member rule's own "REDACTED", which needs
// a quoted name to begin with. The offset after the line feed; npos when
// there is none.
size_t CleanCutFrom(std::string_view t, size_t from) {
  const size_t nl = t.find('\n', from);
  if (nl == std::string_view::npos || FirstNameQuote(t) < nl) return std::string_view::npos;
  return nl + 1;
}

// The scrubbed text as far as a cap of `max` characters can show it: a long
// text under a cap is scrubbed only up to a clean cut whose scrubbed part
// already passes the cap, so a stack of a megabyte with a cap of 64 Ki
// characters costs the scrub of a little more than its first 64 Ki. capText
// gives the same for that part as for the whole: what it looks at (the
// character at the cap, the address or placeholder over it, the blanks
// before it) lies before the cut, and no address or placeholder runs over
// a line feed.
std::string scrubbedForCap(std::string_view t, std::string_view home, int max, bool addresses,
                           bool whole) {
  if (!whole && max > 0 && home.find('\n') == std::string_view::npos) {
    const size_t cap = static_cast<size_t>(max);
    for (size_t want = cap + cap / 4 + 1024; want < t.size(); want *= 2) {
      const size_t p = CleanCutFrom(t, want);
      if (p == std::string_view::npos) break;
      std::string part = fixedPoint(t.substr(0, p), home, addresses);
      if (internal::RuneCount(part) > cap) return part;
    }
  }
  return fixedPoint(t, home, addresses);
}

std::string scrubTextImpl(std::string_view text, std::string_view home, int max, bool addresses,
                          bool whole) {
  std::string h = internal::nfkc(base::utf8::ToValid(home));
  if (!isAbsoluteHome(h)) h.clear();
  std::string cur = base::utf8::ToValid(text);
  std::string c;
  for (int rep = 0; rep < 4; ++rep) {
    std::string r = scrubbedForCap(cur, h, max, addresses, whole);
    c = capText(r, max);
    if (c == r || c == cur) return c;
    cur = c;
  }
  return c;
}

}  // namespace

std::string scrubText(std::string_view text, std::string_view home, int max, bool addresses) {
  return scrubTextImpl(text, home, max, addresses, false);
}

namespace internal {
std::string scrubTextWhole(std::string_view text, std::string_view home, int max, bool addresses) {
  return scrubTextImpl(text, home, max, addresses, true);
}
}  // namespace internal

std::string Scrub(std::string_view text, int max) {
  return scrubText(text, internal::ProcessHome(), max, true);
}

}  // namespace sonavel::diag
