/*
 * Builds and reads the small pieces of HTTP and JSON that the fake's models share, and makes their
 * tokens and identifiers. The refusal and writer helpers feed one another: CodeError fills a
 * writer, Done turns it into text and Json wraps that in a response. Most functions keep no state;
 * IdMaker is the exception, with a generator and a time shift guarded by its lock.
 */
#include "tools/fake-service/internal.h"

#include <array>
#include <cctype>
#include <vector>

#include "base/crypto/random.h"
#include "base/encoding.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::tools::fakeservice::internal {

Response Json(int status, std::string body) {
  return Response::Data(status, "application/json", std::move(body));
}

Response NoContent() { return Response::Status(204); }

std::string_view DefaultCode(int status) {
  switch (status) {
    case 400:
      return "bad_request";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 405:
      return "method_not_allowed";
    case 409:
      return "conflict";
    case 410:
      return "gone";
    case 413:
      return "payload_too_large";
    case 415:
      return "unsupported_media_type";
    case 426:
      return "upgrade_required";
    case 429:
      return "rate_limited";
    case 503:
      return "unavailable";
    default:
      // Statuses without a case of their own fall into two groups: 502 gives "internal", 418 gives
      // "error".
      return status >= 500 ? "internal" : "error";
  }
}

Response CodeError(int status, std::string_view code, int64_t retryAfter) {
  auto w = NewWriter();
  w.BeginObject().Member("code", code);
  // A wait of zero or less is left out of both the body and the header, so the two never disagree.
  if (retryAfter > 0) w.Member("retryAfterSeconds", retryAfter);
  w.EndObject();
  Response r = Json(status, Done(w));
  if (retryAfter > 0) r.Header("Retry-After", std::to_string(retryAfter));
  return r;
}

// Malformed escapes are kept as they are: "%4" and "%zz" come back unchanged, while "%41" becomes
// "A". Both digits are checked before std::stoi sees them, as it would throw on text without a
// number.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Together with the loop's own step this passes the whole escape, so decoded text is not
      // decoded again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // With "<=" the loop also runs when start equals the size, and ends once start is one past it.
  // The empty pairs this can yield, as in "a=1&&b=2&", are skipped below.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Names and values are decoded after the split, so an encoded "%26" or "%3D" stays part of
      // its text. Without "=", substr takes the whole pair as the name and the value is empty.
      std::string name = PercentDecode(pair.substr(0, eq), true);
      std::string value =
          eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
      out.emplace(std::move(name), std::move(value));
    }
    start = amp + 1;
  }
  return out;
}

std::string BearerOf(const Request& req) {
  std::string h = req.Get("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The scheme is matched with exact case, and "Bearer " with nothing after it counts as no token.
  if (h.size() <= kPrefix.size() || h.compare(0, kPrefix.size(), kPrefix) != 0) return "";
  return h.substr(kPrefix.size());
}

// Empty segments are kept and nothing is decoded: a rest of "x//y" gives three segments, "x/"
// gives two, and an empty rest gives one empty segment. A path outside the prefix gives none.
std::vector<std::string> Segments(std::string_view path, std::string_view prefix) {
  std::vector<std::string> out;
  if (!path.starts_with(prefix)) return out;
  std::string_view rest = path.substr(prefix.size());
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    out.emplace_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string RandomToken(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  // The secure source never fails on Linux; should it, the token is still
  // unique enough for a test service through the process-wide jitter.
  if (!base::crypto::RandomFill(b)) {
    for (auto& x : b) x = static_cast<uint8_t>(base::crypto::Jitter() * 256);
  }
  return base::Base64Encode(std::span<const uint8_t>(b), base::kBase64RawUrl);
}

std::string RandomDigits(size_t n) {
  std::vector<uint8_t> b(n);
  if (!base::crypto::RandomFill(b)) {
    for (auto& x : b) x = static_cast<uint8_t>(base::crypto::Jitter() * 250);
  }
  std::string out;
  for (uint8_t x : b) out += static_cast<char>('0' + x % 10);
  return out;
}

std::string B64Url(std::string_view bytes) {
  return base::Base64Encode(bytes, base::kBase64RawUrl);
}

std::optional<std::string> UnB64Url(std::string_view text) {
  auto b = base::Base64Decode(text, base::kBase64RawUrl);
  if (!b) return std::nullopt;
  return base::AsString(*b);
}

std::string Done(base::json::Writer& w) { return w.Finish().value_or("{}"); }

base::Result<base::json::Document> ParseBody(std::string_view body, size_t maxBytes) {
  base::json::ParseOptions o;
  o.maxBytes = maxBytes;
  o.duplicates = base::json::Duplicates::kRefuseExact;
  return base::json::Parse(body, o);
}

int64_t UnixNow(base::Clock& clock) { return base::timeutil::UnixSeconds(clock.Now()); }

std::string Rfc3339(base::WallTime t) {
  return base::timeutil::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

IdMaker::IdMaker(base::Clock& clock) : clock_(clock) {
  using contracts::flakeid::Time;
  // The shift is added after the clamp to the epoch, so waits still move the reading when the
  // clock stands before it. Such a clock reads epoch + 1 ms, and after a 1 ms wait epoch + 2 ms.
  // Both lambdas hold this object's address.
  auto now = [this]() -> Time {
    const Time epoch{std::chrono::milliseconds(contracts::flakeid::kEpochUnixMillis + 1)};
    Time t = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now());
    // Called from Next, under this maker's lock.
    return std::max(t, epoch) + shift_;
  };
  auto sleep = [this](std::chrono::nanoseconds d) { shift_ += d; };
  gen_ = contracts::flakeid::NewGenerator(
             1, {contracts::flakeid::WithNow(now), contracts::flakeid::WithSleep(sleep)})
             .value();
}

std::string IdMaker::New(std::string_view prefix) {
  // The lock covers shift_ as well as the generator, because NewID calls the two lambdas from the
  // constructor while it runs.
  std::scoped_lock l(mu_);
  return gen_->NewID(prefix).value();
}

}  // namespace sonavel::tools::fakeservice::internal
