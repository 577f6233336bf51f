/*
 * Looks up a country over HTTP in two stages: Country sends the GET and gathers status,
 * Retry-After and a bounded body, then ParseCountryResponse judges them without any I/O. A 200
 * yields a code, an empty string or a fixed error. Other statuses become an APIError whose delay
 * starts from the header and is replaced when a well-formed error body carries its own.
 */
#include "geo/country_client.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/json/decode.h"
#include "base/json/scan.h"

namespace sonavel::geo {
namespace {

namespace json = base::json;

constexpr int64_t kMaxRetryAfter = 86400;
constexpr base::Duration kOverall = std::chrono::seconds(5);

// Accepts 2 to 64 characters, a lower-case letter first: "rate_limited" and "x1" pass, "Bad" does
// not.
bool IsErrorCode(std::string_view s) {
  if (s.size() < 2 || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool IsRequestID(std::string_view s) {
  if (s.size() < 8 || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A whole number of seconds from 1 to 86400, or 0.
int64_t RetryAfterSeconds(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 0;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    // Checking the limit after each digit keeps n from overflowing on long input: "86401" reaches
    // 8640, then 86401, and gives 0. Leading zeros are harmless, so "000030" is 30.
    n = n * 10 + (c - '0');
    if (n > kMaxRetryAfter) return 0;
  }
  return n >= 1 ? n : 0;
}

// Fills code, retryable and the delay from a well-formed error body; a body
// that breaks any rule changes nothing.
void ReadErrorBody(std::string_view body, APIError& e) {
  if (body.size() > kMaxBody) return;
  auto doc = json::Parse(body, {.maxBytes = kMaxBody});
  if (!doc || !doc->Root().IsObject()) return;
  // Values land in locals first, so a body rejected by a later check leaves the caller's error
  // untouched.
  std::string code, message, requestID;
  bool retryable = false;
  std::optional<int64_t> after;
  json::ObjectReader r(doc->Root(), {.unknown = json::Unknown::kIgnore});
  r.Required("code", code).Required("message", message).Required("retryable", retryable);
  r.Required("requestID", requestID).Optional("retryAfterSeconds", after);
  if (!r.Finish() || !IsErrorCode(code) || message.empty() || message.size() > 500 ||
      !IsRequestID(requestID)) {
    return;
  }
  // A delay is believed only together with retryable; otherwise the whole body is dropped, its
  // code included.
  if (after && (*after < 1 || *after > kMaxRetryAfter || !retryable)) return;
  e.Code = code;
  e.Retryable = retryable;
  // Without a delay in the body, the one taken from the header stays.
  if (after) e.RetryAfter = std::chrono::seconds(*after);
}

}  // namespace

std::string APIError::Text() const {
  if (Code.empty()) return fmt::format("geo: HTTP {}", Status);
  return fmt::format("geo: HTTP {} {}", Status, Code);
}

base::Error APIError::Unwrap() const {
  if (Status == 429) return ErrRateLimited;
  if (Status == 503) return ErrServerFallbackUnavailable;
  // Other statuses wrap nothing, so a 500 matches neither error.
  return {};
}

base::Result<std::string> ParseCountryResponse(const CountryResponse& r) {
  if (r.status != 200) {
    APIError e{.Status = r.status,
               .RetryAfter = std::chrono::seconds(RetryAfterSeconds(r.retryAfter))};
    ReadErrorBody(r.body, e);
    return base::Error::Of(std::move(e));
  }
  if (r.body.size() > kMaxBody) return ErrBodyTooLarge;
  // Repeated keys do not fail the parse of a success body.
  auto doc = json::Parse(r.body, {.maxBytes = kMaxBody, .duplicates = json::Duplicates::kAllow});
  if (!doc || !doc->Root().IsObject()) return ErrNotObject;
  std::optional<json::Value> country = doc->Root().Find("country");
  if (!country) return ErrCountryMissing;
  // An explicit null is a valid "no country" answer, unlike an absent key above.
  if (country->IsNull()) return std::string();
  if (!country->IsString() || !IsCountryCode(country->String())) return ErrBadCountry;
  return std::string(country->String());
}

HTTPCountryClient::HTTPCountryClient(std::shared_ptr<base::http::RoundTripper> transport,
                                     std::string apiBase, std::string userAgent, base::Clock& clock)
    : transport_(std::move(transport)),
      clock_(clock),
      url_(std::move(apiBase) + "/v1/geo/country"),
      userAgent_(std::move(userAgent)) {}

base::Result<std::string> HTTPCountryClient::Country(const base::Context& ctx) {
  if (!transport_) return ErrRequestFailed;
  auto [c, cancel] = base::WithTimeout(ctx, clock_, kOverall);
  base::http::Request req{.url = url_};
  req.headers.Set("Accept", "application/json");
  if (!userAgent_.empty()) req.headers.Set("User-Agent", userAgent_);
  auto resp = transport_->RoundTrip(c, std::move(req));
  if (!resp) {
    cancel();
    return ErrRequestFailed;
  }
  CountryResponse r{.status = resp->status, .retryAfter = resp->headers.Get("Retry-After")};
  char buf[1024];
  while (r.body.size() <= kMaxBody) {
    // The last read is cut to the room left: with 4096 bytes held it asks for one more. That extra
    // byte is how ParseCountryResponse tells a body of exactly kMaxBody from a longer one.
    auto n = resp->body.Read(std::span(buf, std::min(sizeof buf, kMaxBody + 1 - r.body.size())));
    if (!n) {
      cancel();
      return ErrReadFailed;
    }
    if (*n == 0) break;
    r.body.append(buf, *n);
  }
  resp->body.Close();
  cancel();
  return ParseCountryResponse(r);
}

}  // namespace sonavel::geo
