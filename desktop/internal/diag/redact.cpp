/*
 * Turns a URL into a form fit for the log and supplies the masking helpers that other diagnostics
 * code shares. RedactURL strips a trailing cut mark, parseRedacted splits the address and writes
 * it out again part by part, and Render picks the whole text or a shorter prefix. While writing,
 * parseRedacted records the places where the text may be cut, so that a cut never splits a host, a
 * placeholder or a query item. Path segments go through maskSegment and isPathToken, query names
 * through redactQuery. Output is meant to pass through again unchanged, which is why several steps
 * recognise the placeholders.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/netaddr/netaddr.h"
#include "base/unicode/normalize.h"
#include "base/utf8.h"
#include "diag/redact.h"
#include "diag/redact_internal.h"

namespace sonavel::diag::internal {
namespace {

namespace netaddr = base::netaddr;

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsWordChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; }

// Needs a hex digit. Setting bit 0x20 lowers a letter's case, so 'F' and 'f' both give 15.
int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// "%" and two hexadecimal digits at s[i]: the byte they stand for.
std::optional<char> EscapedByte(std::string_view s, size_t i) {
  // The length test comes before the two look-aheads, so an escape broken off at the end, such as
  // "%4", is no escape and stays literal.
  if (s[i] != '%' || i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
  return static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
}

// Any other character starts the count again: "cafe-1234" has a longest run of 4, not 8.
bool HasHexRun(std::string_view s, size_t n) {
  size_t run = 0;
  for (char c : s) {
    run = IsHex(c) ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

// Length of the scheme and its "://" at the start of `u`, or 0.
size_t SchemeLen(std::string_view u) {
  if (u.empty() || !IsAsciiLetter(u[0])) return 0;
  size_t i = 1;
  while (i < u.size() &&
         (IsAsciiLetter(u[i]) || IsAsciiDigit(u[i]) || u[i] == '+' || u[i] == '.' || u[i] == '-')) {
    ++i;
  }
  return u.substr(i).starts_with("://") ? i + 3 : 0;
}

bool isLocalAddr(const netaddr::Addr& a) {
  netaddr::Addr u = a.Unmap();
  return u.IsLoopback() || u.IsPrivate() || u.IsLinkLocalUnicast() ||
         (u.Is4() && u.IsSharedAddressSpace());
}

bool isLocalHost(std::string_view host) {
  if (host.starts_with('[')) {
    // splitHostPort hands over a bracketed host with both brackets, so cutting one character at
    // each end is in range. The zone after '%' goes because it is no part of the address.
    std::string_view inner = host.substr(1, host.size() - 2);
    inner = inner.substr(0, inner.find('%'));
    auto a = netaddr::Addr::Parse(inner);
    return a.has_value() && isLocalAddr(*a);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  if (auto a = netaddr::Addr::Parse(host); a.has_value() && a->Is4()) return isLocalAddr(*a);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  // The leading dot keeps the match to whole labels: "nas.local" is local, "mylocal" is not.
  for (std::string_view suffix : {".localhost", ".local", ".lan", ".home", ".internal"}) {
    if (std::string_view(lower).ends_with(suffix)) return true;
  }
  return false;
}

// Both views point into the text given to splitHostPort and live no longer than it. `hasPort`
// tells "host:" from "host", as `port` is empty in both.
struct HostPort {
  std::string_view host, port;
  bool hasPort = false;
};

std::optional<HostPort> splitHostPort(std::string_view hp) {
  HostPort out;
  // The colons inside an IPv6 address must not be taken for the port's, so a bracketed host ends
  // at its "]" and may be followed by ":" or nothing.
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = hp.substr(0, close + 1);
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') return std::nullopt;
      out.port = hp.substr(close + 2);
      out.hasPort = true;
    }
  } else if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    out.host = hp.substr(0, colon);
    out.port = hp.substr(colon + 1);
    out.hasPort = true;
  } else {
    out.host = hp;
  }
  if (out.host.empty()) return std::nullopt;
  if (!std::all_of(out.port.begin(), out.port.end(), IsAsciiDigit)) return std::nullopt;
  return out;
}

// Unlike decodeName, this leaves '+' alone, since it means a blank in queries but not in paths.
// Malformed escapes are copied as they are.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::optional<char> b = EscapedByte(s, i)) {
      out += *b;
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isIPv6Literal(std::string_view t) {
  if (std::count(t.begin(), t.end(), ':') < 2) return false;
  // A bare "::" would parse as an address but is common in ordinary text, so at least one hex
  // digit is required.
  if (std::none_of(t.begin(), t.end(), IsHex)) return false;
  auto a = netaddr::Addr::Parse(t);
  return a.has_value() && a->Is6();
}

bool IsV6RunChar(char c) { return IsHex(c) || c == ':' || c == '.'; }

std::string maskIPv6(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsV6RunChar(s[i])) {
      out += s[i++];
      continue;
    }
    size_t end = i;
    while (end < s.size() && IsV6RunChar(s[end])) ++end;
    std::string_view run = s.substr(i, end - i);
    // A run that touches a word character is part of a longer word: in "std::foo" the run is
    // "d::f", which parses as an address but follows a 't'.
    bool candidate = std::count(run.begin(), run.end(), ':') > 1 &&
                     (i == 0 || !IsWordChar(s[i - 1])) && (end == s.size() || !IsWordChar(s[end]));
    std::string_view cand = run;
    while (cand.ends_with('.')) cand.remove_suffix(1);
    if (candidate && isIPv6Literal(cand)) {
      out += "<ip>";
      out += run.substr(cand.size());
    } else if (candidate && cand.ends_with(':') && !cand.ends_with("::") &&
               isIPv6Literal(cand.substr(0, cand.size() - 1))) {
      out += "<ip>";
      out += run.substr(cand.size() - 1);
    } else {
      out += run;
    }
    i = end;
  }
  return out;
}

std::string maskIPv4(std::string_view s) {
  static const base::regex::Regex& kIPv4 =
      *new base::regex::Regex(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return kIPv4.ReplaceAllFunc(s, [s](const base::regex::Match& m) {
    std::string_view text = m[0];
    size_t b = m.Begin(0), e = m.End(0);
    bool keep = (b > 0 && (s[b - 1] == '.' || IsWordChar(s[b - 1]))) ||
                (e < s.size() && IsWordChar(s[e])) ||
                (e + 1 < s.size() && s[e] == '.' && IsAsciiDigit(s[e + 1]));
    size_t start = 0;
    for (int part = 0; part < 4 && !keep; ++part) {
      size_t dot = text.find('.', start);
      std::string_view num =
          text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
      if (std::stoi(std::string(num)) > 255) keep = true;
      start = dot + 1;
    }
    return keep ? std::string(text) : std::string("<ip>");
  });
}

std::string MaskPlain(std::string_view s) {
  return maskIPs(EmailPattern().ReplaceAllLiteral(s, "<email>"));
}

std::string maskSegment(std::string_view s) {
  if (s.empty() || s == "<token>") return std::string(s);
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii && s.find('%') == std::string_view::npos) return MaskPlain(s);
  // Escapes and compatibility characters can hide an address: "jane%40mail.example.org" shows its
  // '@' after decoding. The place in the original spelling is unknown then, so the whole segment
  // becomes "<token>". Decoded bytes need not be UTF-8, hence the repair before folding.
  std::string decoded = nfkc(base::utf8::ToValid(percentDecode(s)));
  if (EmailPattern().PartialMatch(decoded) || maskIPs(decoded) != decoded) return "<token>";
  return MaskPlain(s);
}

bool isPathToken(std::string_view s) {
  if (s.empty()) return false;
  if (s.starts_with("eyJ") || HasHexRun(s, 16) || RuneCount(s) >= 32) return true;
  // Between 16 and 31 code points a segment without a dot needs four digits and four letters:
  // "episode-title-12" has two digits and stays, "abcd1234efgh5678" goes. The dot exempts file
  // names, but not from the tests above.
  if (RuneCount(s) <= 15 || s.find('.') != std::string_view::npos) return false;
  auto digits = std::count_if(s.begin(), s.end(), IsAsciiDigit);
  auto letters = std::count_if(s.begin(), s.end(), IsAsciiLetter);
  return digits >= 4 && letters >= 4;
}

// The name of a query part as bytes, into `out`.
void decodeName(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (std::optional<char> b = EscapedByte(s, i)) {
      out += *b;
      i += 2;
    } else {
      out += s[i];
    }
  }
}

// The bytes a query name keeps as they are.
bool IsUnreserved(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Decoding and then encoding gives one spelling per name: "a%2Db" becomes "a-b", "a+b" becomes
// "a%20b", so duplicates meet in redactQuery.
void encodeName(std::string_view b, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.clear();
  for (unsigned char c : b) {
    if (IsUnreserved(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

struct QueryItems {
  std::vector<std::string> items;  // sorted by byte value, each once
  bool more = false;               // distinct items past `keep` were left out
};

// The query's items, at most `keep` of them: the first ones in sorted
// order, which are the only ones a cut can reach.
QueryItems redactQuery(std::string_view q, size_t keep) {
  QueryItems out;
  std::vector<std::string>& kept = out.items;  // sorted and distinct, at most `keep`
  std::string decoded, item;
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(start, amp - start);
    start = amp + 1;
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::string_view raw = part.substr(0, part.find('='));
    if (std::all_of(raw.begin(), raw.end(), IsUnreserved)) {
      item.assign(raw);  // decoding and encoding give it back as it is
      if (HasHexRun(item, 16)) item = "<token>";
    } else {
      decodeName(raw, decoded);
      encodeName(decoded, item);
      // "<token>" from an earlier pass is not unreserved and would otherwise come out as
      // "%3Ctoken%3E".
      if ((!item.empty() && HasHexRun(item, 16)) || decoded == "<token>") item = "<token>";
    }
    if (item.empty()) continue;
    // The suffix takes part in the sorting: '-' is below '=', so "a-b" comes before "a".
    item += "=REDACTED";
    auto at = std::lower_bound(kept.begin(), kept.end(), item);
    if (at != kept.end() && *at == item) continue;
    if (kept.size() < keep) {
      kept.insert(at, item);
      continue;
    }
    out.more = true;
    if (at == kept.end()) continue;
    // The last one drops out; its storage takes the new item.
    std::string spare = std::move(kept.back());
    kept.pop_back();
    spare.assign(item);
    // The place is searched again because pop_back may have removed the very element that `at`
    // pointed to.
    kept.insert(std::lower_bound(kept.begin(), kept.end(), spare), std::move(spare));
  }
  return out;
}

}  // namespace

size_t RuneCount(std::string_view s) { return base::utf8::RuneCount(s); }

const base::regex::Regex& EmailPattern() {
  static const base::regex::Regex& kEmail = *new base::regex::Regex(
      R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})");
  return kEmail;
}

const std::string& ProcessHome() {
  static const std::string home = [] {
    if (auto h = base::files::HomeDir(); h.has_value()) return h->string();
    struct passwd pw {};
    struct passwd* found = nullptr;
    // pw_dir points into `buf`, so it is copied into a string before the buffer goes. A user
    // without an entry gives 0 with `found` null, which is why both are tested.
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      return std::string(found->pw_dir);
    }
    return std::string();
  }();
  return home;
}

std::string nfkc(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; })) {
    return std::string(s);
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    // NFKC would turn "…" into three dots, and a cut text would lose its mark.
    size_t at = s.find(kEllipsis, start);
    out += base::unicode::NFKC(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) break;
    out += kEllipsis;
    start = at + kEllipsis.size();
  }
  return out;
}

std::string maskIPs(std::string_view s) { return maskIPv4(maskIPv6(s)); }

std::optional<redactedURL> parseRedacted(std::string_view u, size_t limit) {
  if (!base::utf8::Valid(u)) return std::nullopt;
  for (size_t i = 0; i < u.size();) {
    const auto c = static_cast<unsigned char>(u[i]);
    if (c < 0x80) {  // most of any address
      if (c <= 0x20 || c == 0x7F) return std::nullopt;
      ++i;
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(u.substr(i));
    if (d.rune == 0x2026) return std::nullopt;
    i += d.width;
  }
  size_t schemeLen = SchemeLen(u);
  if (schemeLen == 0) return std::nullopt;
  std::string_view rest = u.substr(schemeLen);
  size_t authEnd = rest.find_first_of("/?#");
  if (authEnd == std::string_view::npos) authEnd = rest.size();
  std::string_view authority = rest.substr(0, authEnd);
  // The last '@' counts, so a password that holds an '@' goes as a whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  auto hp = splitHostPort(authority);
  if (!hp) return std::nullopt;

  redactedURL r;
  r.text = std::string(u.substr(0, schemeLen));
  r.text += isLocalHost(hp->host) ? std::string_view("<local-host>") : hp->host;
  if (hp->hasPort) {
    r.text += ':';
    r.text += hp->port;
  }
  size_t runes = RuneCount(r.text);
  auto add = [&](std::string_view part) {
    r.text += part;
    runes += RuneCount(part);
  };
  // Every later cut is longer than one past the limit: none can be used.
  auto cut = [&] {
    r.cuts.push_back({r.text.size(), runes});
    if (runes > limit) r.complete = false;
    return r.complete;
  };
  if (!cut()) return r;

  std::string_view tail = rest.substr(authEnd);
  // The fragment goes before the search for '?', since a '?' behind '#' belongs to the fragment.
  tail = tail.substr(0, tail.find('#'));
  size_t qmark = tail.find('?');
  std::string_view path = tail.substr(0, qmark);
  std::string_view query =
      qmark == std::string_view::npos ? std::string_view() : tail.substr(qmark + 1);
  if (!path.empty()) {
    path.remove_prefix(1);  // the leading "/"
    size_t start = 0;
    for (;;) {
      size_t slash = path.find('/', start);
      std::string_view seg =
          path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
      add("/");
      if (!cut()) return r;
      std::string masked = maskSegment(seg.substr(0, seg.find(';')));
      add(isPathToken(masked) ? std::string_view("<token>") : std::string_view(masked));
      if (slash == std::string_view::npos) {
        // After an empty last segment the cut behind the "/" already stands at this place.
        if (!masked.empty() && !cut()) return r;
        break;
      }
      // A middle segment is no place to cut, but the limit is tested here too, so that no further
      // segment is masked in vain.
      if (runes > limit) {
        r.complete = false;
        return r;
      }
      start = slash + 1;
    }
  }
  // Each item takes at least 11 code points with its separator, so this
  // many always pass the limit.
  QueryItems items = redactQuery(query, limit / 11 + 2);
  for (size_t i = 0; i < items.items.size(); ++i) {
    add(i == 0 ? "?" : "&");
    add(items.items[i]);
    if (!cut()) return r;
  }
  if (items.more) r.complete = false;
  return r;
}

// The view points into `text` and is valid while this object lives unchanged.
std::optional<std::string_view> redactedURL::LongestWithin(size_t max) const {
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    if (it->runes <= max) return std::string_view(text).substr(0, it->bytes);
  }
  return std::nullopt;
}

std::string redactedURL::Render(bool truncated) const {
  // parseRedacted records the base before it can return a value, so cuts.back() exists.
  if (!truncated && complete && cuts.back().runes <= kMaxURL) return text;
  // 511 code points leave room for the mark. A truncated address that fits gets its mark back
  // behind its longest cut.
  if (std::optional<std::string_view> kept = LongestWithin(kMaxURL - 1)) {
    return std::string(*kept) + std::string(kEllipsis);
  }
  return "<invalid-url>";
}

}  // namespace sonavel::diag::internal

namespace sonavel::diag {

std::string RedactURL(std::string_view u) {
  if (u == "<invalid-url>" || u == "<removed>") return std::string(u);
  // The mark must come off first, because parseRedacted refuses any text that contains one.
  bool truncated = u.ends_with(internal::kEllipsis);
  if (truncated) u.remove_suffix(internal::kEllipsis.size());
  auto r = internal::parseRedacted(u, internal::kMaxURL);
  return r ? r->Render(truncated) : std::string("<invalid-url>");
}

}  // namespace sonavel::diag
