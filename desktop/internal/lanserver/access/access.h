// The checks in front of the LAN API: the access token (from its file and
// on every request), the per-client limits on requests and parallel audio
// streams, the host check that keeps plain-HTTP requests from arriving under
// a foreign host name (DNS rebinding), and the request-body limit. Each is a
// wrapper around the next handler; every refusal carries the API's JSON
// error body.
//
//   SONAVEL_ASSIGN_OR_RETURN(base::Secret token, access::LoadToken("/etc/sonavel/access-token"));
//   httpserver::Handler h = access::BodyLimit(api);
//   h = access::Token(token)(h);
//   auto limiter = std::make_shared<access::Limiter>(access::Limits{20, 4});
//   h = limiter->Middleware(h);
//   h = access::HostCheck("music.lan", {"music.example"})(h);
//
// Refusals (status, code, message):
//   host check   400 bad_request "host not allowed"
//   body limit   400 bad_request "request body too large"
//   token        401 unauthorized "access token missing or wrong" (WWW-Authenticate: Bearer)
//   limiter      429 rate_limited "per-client limit reached; try again later" (Retry-After)
// The first three close a connection whose request carried a body.
//
// The token check keeps only the token's SHA-256 digest and compares digests
// in constant time. The token is never logged.
//
// Thread safety: the wrappers and a Limiter serve any number of requests at
// once; the limiter's table has one mutex, held only for its bookkeeping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/httpserver/httpserver.h"
#include "base/secret.h"

namespace sonavel::lanserver::access {

namespace hs = base::httpserver;

// Writes the API's error body {"error":{"code":…,"message":…}} with
// Content-Type "application/json", X-Content-Type-Options "nosniff",
// Cache-Control "no-store" and Content-Length.
hs::Task<void> WriteError(hs::ResponseWriter& w, int status, std::string_view code,
                          std::string_view message);
// The body alone.
std::string ErrorBody(std::string_view code, std::string_view message);

// Reads the access token file: a regular file that the group and others
// cannot read at all, holding 32 to 128 of A-Z, a-z, 0-9, "_" and "-" (white
// space around is trimmed). Errors: "access_token_file: …" without the path.
base::Result<base::Secret> LoadToken(const std::filesystem::path& path);

// Lets through only requests whose Authorization is "Bearer <token>" (the
// scheme in any case).
hs::Middleware Token(const base::Secret& token);

struct Limits {
  int64_t RequestsPerSecond = 0;  // 1..1000
  int64_t ParallelAudio = 0;      // 1..64
};

class Limiter {
 public:
  explicit Limiter(Limits l, base::Clock& clock = base::SystemClock()) : l_(l), clock_(clock) {}
  hs::Middleware Middleware();

  // One request of `key`: the wait to tell and whether it may go on.
  std::pair<int64_t, bool> take(const std::string& key, bool stream);
  // One stream of `key` ended.
  void done(const std::string& key);
  // Clients in the table (for tests).
  size_t size() const;

 private:
  struct Client {
    double tokens = 0;
    base::WallTime last;
    int64_t audio = 0;
  };
  const Limits l_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Client> clients_;  // guarded by mu_
  base::WallTime lastSweep_{};                       // guarded by mu_
};

inline std::shared_ptr<Limiter> NewLimiter(Limits l) { return std::make_shared<Limiter>(l); }

// Refuses plain requests for a host name other than `first` and `more`
// (normalised); IP literals always pass.
hs::Middleware HostCheck(std::string_view first, const std::vector<std::string>& more);

// Refuses a body of 65,536 bytes or more, reading and dropping a smaller one.
hs::Handler BodyLimit(hs::Handler next);

// ---- pieces with rules of their own (exposed for tests) ----

// The limiter's key of a remote address: IPv4 (also IPv4-mapped) dotted; other
// IPv6 as its /64 prefix ("2001:db8:1:2::/64"); any other host as written.
std::string clientKey(std::string_view remoteAddr);
// A track audio or channel stream path.
bool isStream(std::string_view path);
// A host as the host check compares it, or "" when it is not one.
std::string normalizeHost(std::string_view host);

}  // namespace sonavel::lanserver::access
