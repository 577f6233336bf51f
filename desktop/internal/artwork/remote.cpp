/*
 * Carries a provider's request to the role module and turns the module's bytes into a checked
 * remoteAnswer. invokeRemote drives the path: brokerFits checks the request's size and text,
 * orderedRequest encodes it, Remote::Invoke sends it and decodeAnswer reads the reply. Its result
 * separates a request the module did not take, which the caller may send over HTTP, from one that
 * was taken and failed. The answer's status and numbers stay plain texts after decoding, so
 * callers pass them on to answerFailure, canonicalInt, canonicalID and decimalNumber.
 */
#include "artwork/remote.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "artwork/fetcher.h"
#include "artwork/lookup/musicbrainz.h"
#include "base/json/decode.h"
#include "base/json/write.h"
#include "base/utf8.h"

namespace sonavel::artwork {

namespace {

namespace json = base::json;

// Refuses the control characters U+0000 to U+001F and U+007F to U+009F. The test is on decoded
// characters, not bytes: "\xc2\x85" decodes to U+0085 and is refused, while the byte 0x85 inside
// another character does no harm. Empty text passes.
bool CleanText(std::string_view s) {
  if (!base::utf8::Valid(s)) return false;
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::DecodeRune(s.substr(i));
    char32_t r = d.rune;
    if (r <= 0x1f || (r >= 0x7f && r <= 0x9f)) return false;
    i += d.width;
  }
  return true;
}

// A missing key reads as empty text, so a "proxy.match" without an artist fails Sized, just like
// one with an empty artist.
std::string Get(const RemoteRequest& req, const char* key) {
  auto it = req.find(key);
  return it == req.end() ? "" : it->second;
}

bool Sized(std::string_view s) { return !s.empty() && s.size() <= 256; }

// std::map iterates in key order, which is what sorts the members.
std::string SortedEncoding(const RemoteRequest& req) {
  std::string out = "{";
  for (const auto& [k, v] : req) {
    if (out.size() > 1) out += ",";
    json::AppendString(out, k, json::Escaping::kHtmlSafe);
    out += ":";
    json::AppendString(out, v, json::Escaping::kHtmlSafe);
  }
  return out + "}";
}

base::Error Rejected(std::string_view why) {
  return base::Errorf("{}: {}", ErrProviderResultRejected, why);
}

}  // namespace

bool brokerFits(const RemoteRequest& req) {
  const std::string op = Get(req, "op"), artist = Get(req, "artist"), title = Get(req, "title");
  if (op == "itunes.search") {
    // The 1 counts the separator between the two names: 128 + 1 + 127 = 256 fits, 128 + 1 + 128 =
    // 257 does not.
    return CleanText(artist) && CleanText(title) && artist.size() + 1 + title.size() <= 256;
  }
  if (op == "proxy.match") {
    return CleanText(artist) && CleanText(title) && Sized(artist) && Sized(title);
  }
  if (op == "mb.query") {
    // The limit applies to the finished query, not to the names, because escaping lengthens it: an
    // artist of 120 slashes is already too long.
    std::string q = lookup::MBSearchQuery(artist, title)["query"];
    return CleanText(q) && Sized(q);
  }
  return true;
}

std::string orderedRequest(const RemoteRequest& req) {
  static constexpr const char* kOrder[] = {"op", "artist", "title", "id"};
  for (const auto& [k, v] : req) {
    // A single key outside kOrder switches the whole document to sorted members: "op", "zeta" and
    // "artist" come out as artist, op, zeta.
    if (std::find(std::begin(kOrder), std::end(kOrder), k) == std::end(kOrder)) {
      return SortedEncoding(req);
    }
  }
  std::string out = "{";
  for (const char* k : kOrder) {
    auto it = req.find(k);
    if (it == req.end()) continue;
    if (out.size() > 1) out += ",";
    json::AppendString(out, k, json::Escaping::kHtmlSafe);
    out += ":";
    json::AppendString(out, it->second, json::Escaping::kHtmlSafe);
  }
  return out + "}";
}

base::Result<remoteAnswer> decodeAnswer(std::string_view bytes) {
  json::ParseOptions p;
  p.maxBytes = 1 << 20;
  p.duplicates = json::Duplicates::kAllow;
  p.allowTrailing = true;
  auto doc = json::Parse(bytes, p);
  if (!doc) return Rejected(doc.error().Text());
  // allowTrailing lets Parse stop after the first value, so this comparison is what refuses
  // anything left over.
  if (doc->End() != bytes.size()) return ErrProviderResultRejected;  // a second value
  remoteAnswer a;
  json::ObjectReader r(doc->Root(), {.unknown = json::Unknown::kRefuse,
                                     .match = json::Match::kFold,
                                     .repeated = json::Repeated::kLastWins,
                                     .nulls = json::Nulls::kAsAbsent});
  r.Optional("status", a.status)
      .Optional("code", a.code)
      .Optional("errorCode", a.errorCode)
      .Optional("trackId", a.trackId)
      .Optional("artist", a.artist)
      .Optional("title", a.title)
      .Optional("album", a.album)
      .Optional("artworkURL", a.artworkURL)
      .Optional("fallbackURL", a.fallbackURL)
      .Optional("storeURL", a.storeURL)
      .Optional("confidence", a.confidence)
      .Optional("releases", a.releases)
      .Optional("credits", a.credits)
      .Optional("normArtist", a.normArtist)
      .Optional("normTitle", a.normTitle);
  if (auto f = r.Finish(); !f) return Rejected(f.error().Text());
  return a;
}

Invocation invokeRemote(const base::Context& ctx, Remote* remote, const RemoteRequest& req) {
  // The default Invocation has handled = false, so having no module and being over budget both
  // lead to the caller's own HTTP path.
  if (!remote || !brokerFits(req)) return {};
  auto answer = remote->Invoke(ctx, orderedRequest(req));
  if (!answer) {
    // Only this error, bare or wrapped, leaves the request unhandled. Any other failure counts as
    // the module's answer and must not trigger a second attempt over HTTP.
    if (base::Is(answer.error(), ErrProviderUnavailable)) return {};
    return {.handled = true, .err = answer.error()};
  }
  auto decoded = decodeAnswer(*answer);
  if (!decoded) return {.handled = true, .err = decoded.error()};
  return {.handled = true, .answer = std::move(*decoded)};
}

base::Error answerFailure(const remoteAnswer& a, const std::function<bool(int)>& rateLimit) {
  static constexpr std::string_view kCodes[] = {"busy",
                                                "cancelled",
                                                "stale_context",
                                                "invalid_output",
                                                "quota_exceeded",
                                                "deadline_exceeded",
                                                "permission_denied",
                                                "unsupported_service",
                                                "dependency_unavailable"};
  if (a.status == "found" || a.status == "not_found") return {};
  if (a.status == "http") {
    // The range is checked on the 64-bit value, before it is narrowed to int.
    if (!a.code || *a.code < 100 || *a.code > 599) return ErrProviderResultRejected;
    int code = int(*a.code);
    // Call rateLimit once per answer, since it may start the provider's cool-down.
    if (rateLimit(code)) return base::Errorf("{}: HTTP {}", ErrRateLimited, code);
    return NewStatusError(code);
  }
  if (a.status == "error") {
    // Codes outside the list are reported as "unknown", so text chosen by the module does not
    // reach the error message.
    bool listed = std::find(std::begin(kCodes), std::end(kCodes), a.errorCode) != std::end(kCodes);
    return base::Error::New(
        fmt::format("artwork: provider module error {}", listed ? a.errorCode : "unknown"));
  }
  if (a.status == "bad_response") return Rejected("unreadable answer");
  return ErrProviderResultRejected;
}

std::optional<int64_t> canonicalInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Requiring the parse to reach the end refuses "7.0", which from_chars reads as 7 before
  // stopping at the point. Empty text fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (std::to_string(v) != text) return std::nullopt;  // "007", "+7", " 7", "-0"
  return v;
}

std::optional<double> decimalNumber(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this test "+-0.9" would lose its plus sign and be read as -0.9.
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "1e999" fails through ec as out of range; "0x1p-1" fails because parsing stops at the x.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "nan", "inf" and "infinity", which are no decimal
  // numbers: a confidence of NaN would pass every later test unnoticed.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> canonicalID(std::string_view text) {
  auto v = canonicalInt(text);
  if (!v || *v < 1) return std::nullopt;
  return v;
}

}  // namespace sonavel::artwork
