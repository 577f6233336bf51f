// The country lookup at the product's service API: GET "/v1/geo/country",
// which answers {"country": "DE"} (or null) or an error body.
//
//   geo::HTTPCountryClient client(fetch, "https://api.example", "Sonavel/1 (+https://…)");
//   SONAVEL_ASSIGN_OR_RETURN(std::string code, client.Country(ctx));
//   if (base::Is(err, geo::ErrRateLimited)) ...          // HTTP 429
//   if (auto* e = base::As<geo::APIError>(err)) wait(e->RetryAfter);
//
// The request carries "Accept: application/json" and the user agent when
// one is set; the exchange has 5 s in all and follows no redirect (a
// redirect is itself the answer). Bodies are read up to 4097 bytes.
//
// Until the program's HTTP client reaches this component, the exchange goes
// through a `CountryFetch` that start-up makes over that client.
//
// Threads: Country may run on several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "geo/geo.h"

namespace sonavel::geo {

inline const base::ErrorId ErrRequestFailed{"geo: request failed"};
inline const base::ErrorId ErrReadFailed{"geo: read failed"};
inline const base::ErrorId ErrBodyTooLarge{"geo: body too large"};
inline const base::ErrorId ErrNotObject{"geo: body is not a JSON object"};
inline const base::ErrorId ErrCountryMissing{"geo: country is missing"};
inline const base::ErrorId ErrBadCountry{"geo: country is not an ISO 3166-1 alpha-2 code"};
// Matched by an APIError of status 429 and 503.
inline const base::ErrorId ErrRateLimited{"geo: rate limited"};
inline const base::ErrorId ErrServerFallbackUnavailable{"geo: server fallback unavailable"};

// The largest body read.
inline constexpr size_t kMaxBody = 4096;

// A refusal of the service: any status but 200. Travels in a base::Error
// (base::As<APIError>).
struct APIError {
  int Status = 0;
  std::string Code;  // from a well-formed error body, else empty
  bool Retryable = false;
  std::chrono::seconds RetryAfter{0};
  // "geo: HTTP 429 rate_limited", or "geo: HTTP 429" without a code.
  std::string Text() const;
  // ErrRateLimited for 429, ErrServerFallbackUnavailable for 503.
  base::Error Unwrap() const;
};

// One exchange as the client sees it.
struct CountryRequest {
  std::string url;
  std::string userAgent;  // empty: no User-Agent header
};
struct CountryResponse {
  int status = 0;
  std::string retryAfter;  // the Retry-After header, as received
  std::string body;        // at most kMaxBody + 1 bytes
  bool readFailed = false;
};
// Makes the request (no redirect, 5 s in all, the body read up to
// kMaxBody + 1 bytes). An error means the exchange failed.
using CountryFetch =
    std::function<base::Result<CountryResponse>(const base::Context&, const CountryRequest&)>;

// What a response means: the code (empty for null), or the error above.
base::Result<std::string> ParseCountryResponse(const CountryResponse& r);

class HTTPCountryClient final : public CountryClient {
 public:
  // `apiBase` is the service API's origin ("https://api.example"), without
  // a final "/".
  HTTPCountryClient(CountryFetch fetch, std::string apiBase, std::string userAgent);

  // Errors: ErrRequestFailed, ErrReadFailed, ErrBodyTooLarge, ErrNotObject,
  // ErrCountryMissing, ErrBadCountry, APIError.
  base::Result<std::string> Country(const base::Context& ctx) override;

 private:
  CountryFetch fetch_;
  std::string url_;
  std::string userAgent_;
};

}  // namespace sonavel::geo
