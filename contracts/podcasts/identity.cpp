/*
 * Turns feed addresses and GUIDs into repeatable keys for shows and episodes. ShowKey prefers a
 * GUID shaped like a UUID and otherwise hashes the address as canonicalized by NormalizeFeedURL.
 * The resulting key feeds EpisodeKey and UpdatePrefix, which both refuse a string that ShowKeyForm
 * does not recognize. DerivedKey takes its own path and computes a name-based UUID without
 * NormalizeFeedURL. The keys depend on nothing but the arguments, so changing a trimming rule, a
 * case rule or a hash prefix changes the keys of existing shows and episodes.
 */
#include "contracts/podcasts/identity.h"

#include <array>
#include <cstdint>
#include <span>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/regex/regex.h"
#include "base/unicode/props.h"

namespace sonavel::contracts::podcasts {

namespace {

constexpr size_t kMaxURL = 2048;

// ead4c236-bf58-58c6-a2c6-a6b28d128cb6, the Podcast Index namespace for
// podcast:guid.
constexpr std::array<uint8_t, 16> kPodcastNamespace = {
    0xea, 0xd4, 0xc2, 0x36, 0xbf, 0x58, 0x58, 0xc6, 0xa2, 0xc6, 0xa6, 0xb2, 0x8d, 0x12, 0x8c, 0xb6};

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsHex(char c, bool upperToo) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upperToo && c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hex digits (lower case only unless `upperToo`), not all zero.
bool IsUUID(std::string_view s, bool upperToo) noexcept {
  if (s.size() != 36) return false;
  bool nonZero = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      continue;
    }
    if (!IsHex(s[i], upperToo)) return false;
    nonZero = nonZero || s[i] != '0';
  }
  return nonZero;
}

std::string_view TrimURLSpace(std::string_view s) noexcept {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// True for an empty string, so a caller that needs at least one digit must test for that itself.
bool AllDigits(std::string_view s) noexcept {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only `s` is lowered, so `prefix` must be given in lower case.
bool StartsWithFold(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && LowerASCII(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string hashHex(std::string_view text) { return base::crypto::Sha256Hex(text); }

// Maps spellings of one address to a single form: the scheme becomes https, the host is lowered,
// and ports 80 and 443, the fragment, trailing slashes of the path and an empty query go. After
// the scheme, "Host:80/Show/?" becomes "host/Show". User part, path and query keep their case.
base::Result<std::string> NormalizeFeedURL(std::string_view feedURL) {
  std::string_view s = TrimURLSpace(feedURL);
  if (s.empty() || s.size() > kMaxURL) return ErrInvalidIdentity;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
      return ErrInvalidIdentity;
    }
  }
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return ErrInvalidIdentity;
  std::string scheme = LowerASCII(s.substr(0, sep));
  if (scheme != "http" && scheme != "https") return ErrInvalidIdentity;
  std::string_view rest = s.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  // With neither "/" nor "?" the search gives npos; the minimum turns that into the full length,
  // leaving path and query empty.
  size_t authEnd = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view pathQuery = rest.substr(authEnd);
  size_t at = authority.rfind('@');
  // The user part keeps its "@", so its size is also the offset of the host and it can be appended
  // back unchanged.
  std::string_view user = at == std::string_view::npos ? "" : authority.substr(0, at + 1);
  std::string_view hostPort = authority.substr(user.size());
  std::string_view host, port;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only after the
  // bracket: "[::1]:8080" splits into "[::1]" and "8080".
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return ErrInvalidIdentity;
    host = hostPort.substr(0, close + 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return ErrInvalidIdentity;
      port = after.substr(1);
    }
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  } else {
    host = hostPort;
  }
  std::string lowHost = LowerASCII(host);
  if (lowHost.empty() || lowHost == "[]") return ErrInvalidIdentity;
  if (!port.empty() && (port.size() > 5 || !AllDigits(port))) return ErrInvalidIdentity;
  // Both ports are dropped whatever the scheme was, since the result is always https. The
  // comparison is by text, so "080" stays.
  if (port == "80" || port == "443") port = {};
  size_t q = pathQuery.find('?');
  std::string_view path = pathQuery.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : pathQuery.substr(q + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string out = "https://";
  out.append(user).append(lowHost);
  if (!port.empty()) out.append(":").append(port);
  out.append(path);
  if (!query.empty()) out.append("?").append(query);
  return out;
}

// A GUID that is not a UUID is no error; the address decides then. With a valid GUID the address
// is not examined at all. Lowering matters because ShowKeyForm accepts lower-case digits only.
base::Result<std::string> ShowKey(std::string_view podcastGUID, std::string_view feedURL) {
  std::string_view guid = base::unicode::TrimWhiteSpace(podcastGUID);
  if (IsUUID(guid, true)) return LowerASCII(guid);
  SONAVEL_ASSIGN_OR_RETURN(std::string canonical, NormalizeFeedURL(feedURL));
  return hashHex(canonical);
}

std::string_view ShowKeyForm(std::string_view key) {
  if (IsUUID(key, false)) return "guid";
  if (key.size() == 64) {
    for (char c : key) {
      if (!IsHex(c, false)) return "";
    }
    return "hash";
  }
  return "";
}

// The marks "g:" and "e:" keep a GUID and an address with the same text from sharing a key, and
// the line feed cannot occur in a valid show key. A blank GUID counts as missing; with both blank
// there is no key.
base::Result<std::string> EpisodeKey(std::string_view showKey, std::string_view guid,
                                     std::string_view enclosureURL) {
  if (ShowKeyForm(showKey).empty()) return ErrInvalidIdentity;
  std::string prefix(showKey);
  prefix += '\n';
  if (std::string_view g = base::unicode::TrimWhiteSpace(guid); !g.empty()) {
    return hashHex(prefix + "g:" + std::string(g));
  }
  if (std::string_view e = base::unicode::TrimWhiteSpace(enclosureURL); !e.empty()) {
    return hashHex(prefix + "e:" + std::string(e));
  }
  return ErrInvalidIdentity;
}

std::optional<std::string> DerivedKey(std::string_view feedURL) {
  std::string_view s = base::unicode::TrimWhiteSpace(feedURL);
  if (StartsWithFold(s, "https://")) {
    s.remove_prefix(8);
  } else if (StartsWithFold(s, "http://")) {
    s.remove_prefix(7);
  }
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(kPodcastNamespace.data()),
                   kPodcastNamespace.size());
  name.append(s);
  base::crypto::Sha1Digest d = base::crypto::Sha1(name);
  // Sets the version to 5 in the high half of byte 6 (0xA7 becomes 0x57); the next line sets the
  // variant in the top two bits of byte 8 (0xFF becomes 0xBF).
  d[6] = static_cast<uint8_t>((d[6] & 0x0F) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
  std::string hex = base::HexEncode(std::span<const uint8_t>(d.data(), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

base::Result<std::string> UpdatePrefix(std::string_view showKey) {
  if (ShowKeyForm(showKey).empty()) return ErrInvalidIdentity;
  base::crypto::Sha256Digest d = base::crypto::Sha256(showKey);
  // Eight bytes are 64 bits, which at 6 bits a character make 11 characters without padding, the
  // length UpdatePrefixPattern expects.
  return base::Base64Encode(std::span<const uint8_t>(d.data(), 8), base::kBase64RawUrl);
}

const base::regex::Regex& UpdatePrefixPattern() {
  // Built on the first call and shared afterwards; the language makes this initialization safe
  // across threads.
  static const base::regex::Regex pattern("^[A-Za-z0-9_-]{11}$");
  return pattern;
}

}  // namespace sonavel::contracts::podcasts
