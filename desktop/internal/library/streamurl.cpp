/*
 * Turns a stream address into one without credentials and decides whether an address may be
 * stored. scrubURL parses the address, drops user information, filters query and path parameters
 * by name, empties a fragment with a credential field, then reassembles and normalises the text.
 * The filters share one found flag that they only ever set, so it records a removal in whichever
 * part it happened. checkStreamURL runs the same scrub but uses only its flags, refusing an
 * address where scrubbing would remove something.
 */
#include "library/streamurl.h"

#include <vector>

#include "base/regex/regex.h"
#include "base/url/url.h"
#include "library/errors.h"

namespace sonavel::library {

namespace {

constexpr size_t kMaxURLBytes = 2048;

// Yields at least one element, even for empty input, so callers may read element 0 unchecked. The
// pieces are views into s and must not outlive its buffer.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::string join(const std::vector<std::string_view>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view nameOf(std::string_view part) { return part.substr(0, part.find('=')); }

bool credentialPart(std::string_view part) { return credentialName(unescape(nameOf(part))); }

// Query: pieces at "&", parts at ";"; credential parts go, empty pieces go.
std::string scrubQuery(std::string_view raw, bool& found) {
  std::vector<std::string> keptPieces;
  for (std::string_view piece : split(raw, '&')) {
    std::vector<std::string_view> kept;
    for (std::string_view part : split(piece, ';')) {
      if (credentialPart(part)) {
        found = true;
        continue;
      }
      kept.push_back(part);
    }
    std::string joined = join(kept, ';');
    // A piece whose parts all went joins to "" and is dropped, as is the gap in "a=1&&b=2"; that
    // gap leaves found alone.
    if (!joined.empty()) keptPieces.push_back(std::move(joined));
  }
  // Views are taken only once keptPieces has stopped growing, because reallocation would leave
  // views of short strings dangling.
  std::vector<std::string_view> pieces(keptPieces.begin(), keptPieces.end());
  return join(pieces, '&');
}

// Path parameters: a "name=value" segment with a credential name goes
// whole; later ";" parts of a segment are judged like query parts.
std::string scrubPath(std::string_view escaped, bool& found) {
  std::vector<std::string> segments;
  for (std::string_view seg : split(escaped, '/')) {
    std::vector<std::string_view> parts = split(seg, ';');
    // The first part needs a "=" to count, so a plain folder "/token/" stays while "/a/jwt=abc/b"
    // becomes "/a/b". Later parts are judged even without one.
    if (parts[0].find('=') != std::string_view::npos && credentialPart(parts[0])) {
      found = true;
      continue;
    }
    std::vector<std::string_view> kept{parts[0]};
    for (size_t i = 1; i < parts.size(); ++i) {
      if (credentialPart(parts[i])) {
        found = true;
        continue;
      }
      kept.push_back(parts[i]);
    }
    segments.push_back(join(kept, ';'));
  }
  std::vector<std::string_view> views(segments.begin(), segments.end());
  return join(views, '/');
}

bool fragmentHoldsCredential(std::string_view fragment) {
  size_t start = 0;
  for (;;) {
    // Fields end at "&" or "?", so "a=1?token=x" is caught through its second field.
    size_t i = fragment.find_first_of("&?", start);
    std::string_view field = fragment.substr(start, i == std::string_view::npos ? i : i - start);
    if (credentialName(nameOf(field))) return true;
    if (i == std::string_view::npos) return false;
    start = i + 1;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

bool credentialName(std::string_view name) {
  // Allocated once and never destroyed, so it stays valid during static destruction. The match
  // covers the whole name: "tokens" is no credential, and "x-amz-" needs at least one more letter
  // or hyphen.
  static const base::regex::Regex& kCredential = *new base::regex::Regex(
      "(?i)^(token|access[-_]?token|auth|auth[-_]?token|sig|signature|expires|exp|password|"
      "passwd|pwd|api[-_]?key|key-pair-id|policy|hdnts|hdnea|jwt|secret|client[-_]?secret|"
      "refresh[-_]?token|id[-_]?token|x-amz-[a-z-]+|x-goog-[a-z-]+)$");
  return kCredential.FullMatch(name);
}

std::string unescape(std::string_view s) {
  auto r = base::url::QueryUnescape(s);
  return r ? *r : std::string(s);
}

std::string normalizeUnreserved(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist, so a trailing "%" is copied as is. "%41" gives 4*16+1 = 65, "A";
    // "%2F" gives 47, "/", and stays escaped. Output is not rescanned, so "%2541" is unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0 && unreserved(hi * 16 + lo)) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Scrubbed scrubURL(std::string_view address) {
  auto parsed = base::url::Parse(address);
  if (!parsed) return {};
  base::url::URL u = std::move(*parsed);
  if ((u.scheme != "http" && u.scheme != "https") || u.Hostname().empty()) return {};
  bool found = false;
  if (u.user) {
    u.user.reset();
    found = true;
  }
  u.rawQuery = scrubQuery(u.rawQuery, found);
  u.forceQuery = false;
  std::string escaped = u.EscapedPath();
  // Without "=" or ";" scrubPath could remove nothing, so the path is left untouched.
  if (escaped.find_first_of("=;") != std::string::npos) {
    std::string p = scrubPath(escaped, found);
    u.rawPath = p;
    if (auto decoded = base::url::PathUnescape(p)) u.path = *decoded;
  }
  if (fragmentHoldsCredential(u.fragment)) {
    u.fragment.clear();
    u.rawFragment.clear();
    found = true;
  }
  return {normalizeUnreserved(u.String()), found, true};
}

base::Result<void> checkStreamURL(std::string_view address) {
  // The length is tested first, so an overlong address is never parsed.
  if (address.size() > kMaxURLBytes) return ErrURLTooLong;
  Scrubbed s = scrubURL(address);
  if (!s.usable) return ErrURLInvalid;
  if (address.find_first_of(" \t\r\n") != std::string_view::npos) return ErrURLWhiteSpace;
  if (s.found) return ErrURLSecret;
  return base::Ok();
}

}  // namespace sonavel::library
