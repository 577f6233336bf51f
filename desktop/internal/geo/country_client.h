// The country lookup at the product's service API: GET "/v1/geo/country",
// which answers {"country": "DE"} (or null) or an error body.
//
//   geo::HTTPCountryClient client(base::http::DefaultTransport(), "https://api.example",
//                                 "Sonavel/1 (+https://…)");
//   SONAVEL_ASSIGN_OR_RETURN(std::string code, client.Country(ctx));
//   if (base::Is(err, geo::ErrRateLimited)) ...          // HTTP 429
//   if (auto* e = base::As<geo::APIError>(err)) wait(e->RetryAfter);
//
// The request carries "Accept: application/json" and the user agent when
// one is set; the exchange has 5 s in all (on the given clock) and follows
// no redirect (a redirect is itself the answer). Bodies are read up to 4097
// bytes. Start-up passes the process's default transport, which the network
// gate guards.
//
// Threads: Country may run on several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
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

// A received answer: its status, Retry-After header and the first
// kMaxBody + 1 bytes of its body.
struct CountryResponse {
  int status = 0;
  std::string retryAfter;
  std::string body;
};

// What an answer means: the code (empty for null), or the error above
// (never ErrRequestFailed or ErrReadFailed).
base::Result<std::string> ParseCountryResponse(const CountryResponse& r);

class HTTPCountryClient final : public CountryClient {
 public:
  // `apiBase` is the service API's origin ("https://api.example"), without
  // a final "/". The transport and the clock must outlive the client.
  HTTPCountryClient(std::shared_ptr<base::http::RoundTripper> transport, std::string apiBase,
                    std::string userAgent, base::Clock& clock = base::SystemClock());

  // Errors: ErrRequestFailed, ErrReadFailed, ErrBodyTooLarge, ErrNotObject,
  // ErrCountryMissing, ErrBadCountry, APIError.
  base::Result<std::string> Country(const base::Context& ctx) override;

 private:
  std::shared_ptr<base::http::RoundTripper> transport_;
  base::Clock& clock_;
  std::string url_;
  std::string userAgent_;
};

}  // namespace sonavel::geo
