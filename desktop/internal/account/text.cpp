// What the user types and what the service names: e-mail addresses, PINs,
// device labels and device-link addresses.
#include <fmt/format.h>

#include "account/client.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "base/utf8.h"
#include "buildinfo/buildinfo.h"

namespace sonavel::account {

namespace {

constexpr size_t kMaxLabel = 64;
constexpr size_t kMaxLinkAddress = 300;

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A bare "?" counts as a query too: "/link?#x" has an empty rawQuery but sets forceQuery.
bool HasQuery(const base::url::URL& u) { return u.forceQuery || !u.rawQuery.empty(); }

}  // namespace

base::Result<std::string> NormalizeEmail(std::string_view text) {
  std::string_view t = base::unicode::TrimWhiteSpace(text);
  // Runs ahead of the length and form checks because RequestPIN shows a problem of its own for
  // non-ASCII input.
  for (char c : t) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::Error(ErrNonASCIIEmail);
  }
  std::string e = AsciiLower(t);
  // Three bytes is the shortest possible form, a@b.
  if (e.size() < 3 || e.size() > 254) return base::Error(ErrInvalidEmail);
  for (char c : e) {
    if (c < 0x21 || c > 0x7e) return base::Error(ErrInvalidEmail);
  }
  size_t at = e.find('@');
  if (at == std::string::npos || e.find('@', at + 1) != std::string::npos) {
    return base::Error(ErrInvalidEmail);
  }
  std::string_view local = std::string_view(e).substr(0, at);
  std::string_view domain = std::string_view(e).substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.empty() || domain.front() == '.' ||
      domain.back() == '.') {
    return base::Error(ErrInvalidEmail);
  }
  return e;
}

// White space and hyphens may stand anywhere: "12-34 56" gives "123456". Other characters,
// non-ASCII digits among them, refuse the whole input, and a seventh digit ends the scan early.
std::optional<std::string> NormalizePIN(std::string_view text) {
  std::string digits;
  for (auto [r, w] : base::utf8::Runes(text)) {
    if (r == '-' || base::unicode::IsWhiteSpace(r)) continue;
    if (r < '0' || r > '9') return std::nullopt;
    digits += static_cast<char>(r);
    if (digits.size() > 6) return std::nullopt;
  }
  if (digits.size() != 6) return std::nullopt;
  return digits;
}

// The byte at cut is the first one dropped. While it is a UTF-8 continuation byte the cut moves
// back, so no character is split: 63 letters and a two-byte letter make 65 bytes, byte 64 is a
// continuation, and 63 bytes remain. The result points into label.
std::string_view CutLabel(std::string_view label) noexcept {
  if (label.size() <= kMaxLabel) return label;
  size_t cut = kMaxLabel;
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
  return label.substr(0, cut);
}

std::string CleanLabel(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (auto [r, w] : base::utf8::Runes(text)) {
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
        base::unicode::IsFormat(r)) {
      continue;
    }
    base::utf8::AppendRune(kept, r);
  }
  // Trimming comes before the cut, so leading spaces do not use up the 64 bytes.
  return std::string(CutLabel(base::unicode::TrimWhiteSpace(kept)));
}

std::string_view ProductWebHost() {
  // Parsed once, on first use; the static string keeps the returned view valid. A product URL that
  // does not parse gives an empty host.
  static const std::string host = [] {
    auto u = base::url::Parse(buildinfo::kProductURL);
    return u ? u->Hostname() : std::string();
  }();
  return host;
}

// Stricter than ParseLinkInput on the host: upper case or a written port, even :443, makes it
// differ from webHost.
bool linkURLMatches(std::string_view address, std::string_view token, std::string_view webHost) {
  if (address.size() > kMaxLinkAddress || token.empty()) return false;
  auto u = base::url::Parse(address);
  if (!u || u->scheme != "https" || u->user || u->host != webHost || HasQuery(*u)) return false;
  // The fragment as written: an escaped token is not the token.
  size_t hash = address.find('#');
  return hash != std::string_view::npos && address.substr(hash + 1) == token;
}

std::optional<std::string> ParseLinkInput(std::string_view text, std::string_view webHost) {
  std::string_view t = base::unicode::TrimWhiteSpace(text);
  // A bare token is accepted before any URL rule applies.
  if (linkTokenPattern().FullMatch(t)) return std::string(t);
  if (t.size() > kMaxLinkAddress) return std::nullopt;
  auto u = base::url::Parse(t);
  // The colon test also catches a host with an empty port, as in "host:/", for which Port() is
  // empty.
  if (!u || u->scheme != "https" || u->user || !u->Port().empty() ||
      u->host.find(':') != std::string::npos || AsciiLower(u->Hostname()) != AsciiLower(webHost) ||
      HasQuery(*u) || !linkTokenPattern().FullMatch(u->fragment)) {
    return std::nullopt;
  }
  return u->fragment;
}

namespace internal {
std::string RedactedText(std::string_view type, std::string_view id) {
  return fmt::format("account.{}({}, redacted)", type, id);
}
}  // namespace internal

}  // namespace sonavel::account
