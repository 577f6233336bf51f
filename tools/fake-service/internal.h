// Helpers shared by the fake service's models: answers, query strings,
// bearer tokens, random secrets, identifiers and strict JSON reading. Only
// the fake service's own files include this.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "contracts/flakeid/generator.h"
#include "testing/http_script.h"

namespace sonavel::tools::fakeservice::internal {

using testing::Request;
using testing::Response;

// A JSON answer with "Content-Type: application/json".
Response Json(int status, std::string body);
// 204 with no body.
Response NoContent();
// {"code": code} and, when `retryAfter` > 0, "retryAfterSeconds" (the form
// the account and sync services use for refusals).
Response CodeError(int status, std::string_view code, int64_t retryAfter = 0);

// The usual refusal code for a status: 400 "bad_request", 401
// "unauthorized", 404 "not_found", 429 "rate_limited", 503 "unavailable"…
std::string_view DefaultCode(int status);

// Form-decoded query parameters (a repeated name keeps its first value).
std::map<std::string, std::string> ParseQuery(std::string_view query);
// %XX decoding; with `plusIsSpace`, "+" reads as a blank.
std::string PercentDecode(std::string_view s, bool plusIsSpace);
// The token of "Authorization: Bearer <token>", or "".
std::string BearerOf(const Request& req);
// The path segments after `prefix` ("/v1/a/" + "x/y" -> {"x", "y"}).
std::vector<std::string> Segments(std::string_view path, std::string_view prefix);

// `bytes` random bytes in URL-safe base64 without padding (32 bytes -> 43
// characters, 16 -> 22).
std::string RandomToken(size_t bytes);
// n random decimal digits.
std::string RandomDigits(size_t n);
// URL-safe base64 without padding, and back (nullopt when malformed).
std::string B64Url(std::string_view bytes);
std::optional<std::string> UnB64Url(std::string_view text);

// Writers with the escaping every answer of the fake uses (standard JSON
// escaping, no white space).
inline base::json::Writer NewWriter() {
  return base::json::Writer(base::json::Escaping::kStandard);
}
// The writer's text; an encoding fault (never expected) becomes "{}".
std::string Done(base::json::Writer& w);

// A request body read strictly: one JSON value, no repeated member names,
// valid UTF-8, at most `maxBytes`.
base::Result<base::json::Document> ParseBody(std::string_view body, size_t maxBytes = 1 << 20);

// Unix seconds and RFC 3339 (whole seconds, "Z") of the clock's wall time.
int64_t UnixNow(base::Clock& clock);
std::string Rfc3339(base::WallTime t);

// Flake identifiers made on the fake's clock. The clock may stand still (a
// test clock) or lie before the identifiers' epoch, so the generator runs
// on its own reading: never before the epoch, and moved forward by the
// generator's own waits instead of sleeping. Thread-safe.
class IdMaker {
 public:
  explicit IdMaker(base::Clock& clock);
  // prefix + "_" + base 36; the prefix must be registered.
  std::string New(std::string_view prefix);

 private:
  base::Clock& clock_;
  std::mutex mu_;
  std::chrono::nanoseconds shift_{0};  // guarded by mu_: waits added to the reading
  std::unique_ptr<contracts::flakeid::Generator> gen_;
};

}  // namespace sonavel::tools::fakeservice::internal
