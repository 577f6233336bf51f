// The update fetcher: every download of the update path. Small documents
// (the manifest, the checksum list and its signature) are read whole under
// a byte limit; the archive is streamed to the self-updater.
//
//   fetcher f(transport, clock, {.headerTimeout = 30s, .stallTimeout = 60s,
//                                .retryWaits = {1s, 3s}, .minSpeed = 8192,
//                                .speedWindow = 120s});
//   SONAVEL_ASSIGN_OR_RETURN(std::string doc, f.bytes(ctx, url, "dl.example", 65536));
//   SONAVEL_ASSIGN_OR_RETURN(response r, f.open(ctx, url, "dl.example", true));
//
// Addresses: HTTPS only, on exactly the expected host (name and port as
// written), without user information, query or fragment; a refused address
// never reaches the network. Redirects are refused. Exchange failures, late
// headers, 429 and 5xx answers are tried again after the planned waits (a
// Retry-After of up to 30 s stretches one); a refused redirect, an offline
// refusal of the network gate and every other status are not. The body is
// watched: a silence of the stall time, noticed within a quarter of it,
// fails the next read; with the speed check on, each speed window must
// bring minSpeed × window bytes or the next read fails, even while bytes
// still arrive. Every request says "User-Agent: framework-updater" and
// "Accept-Encoding: identity".
//
// Errors are the sentinels below, tested by identity through their
// wrapping, and `statusError` for any other answer than 200.
//
// Threads: a fetcher is immutable and serves concurrent calls. A stall
// body's timers run on the clock's threads and share only atomics with its
// one reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "framework/updater/updater.h"

namespace sonavel::updatesource {

using Stream = framework::updater::Stream;

inline const base::ErrorId ErrNotHTTPS{"updatesource: the URL is not HTTPS"};
inline const base::ErrorId ErrWrongHost{"updatesource: the URL is not on the expected host"};
inline const base::ErrorId ErrURLParts{
    "updatesource: the URL has a query, a fragment, or user info"};
inline const base::ErrorId ErrRedirect{"updatesource: redirects are refused"};
inline const base::ErrorId ErrTooLarge{"updatesource: the body is larger than its limit"};
inline const base::ErrorId ErrHeaderTimeout{
    "updatesource: the response headers did not arrive in time"};
inline const base::ErrorId ErrStalled{
    "updatesource: the download stalled: the connection sent nothing"};
inline const base::ErrorId ErrTooSlow{
    "updatesource: the download is slower than the minimum speed"};

// Any answer but 200: "updatesource: GET <url>: HTTP <code>". Travels in a
// base::Error (base::As<statusError>).
struct statusError {
  std::string URL;
  int Code = 0;
  std::string Text() const;
};

// A successful answer: its watched body and the announced Content-Length
// (-1 when none was announced).
struct response {
  Stream body;
  int64_t length = -1;
};

// The fetcher's settings (the update source fills them).
struct fetcherSettings {
  base::Duration headerTimeout{0};         // until the response headers
  base::Duration stallTimeout{0};          // the longest silence of a body
  std::vector<base::Duration> retryWaits;  // before each further attempt
  int64_t minSpeed = 0;                    // bytes per second, with the speed check on
  base::Duration speedWindow{0};           // judged once per window
  // Test seam: told each retry wait before it starts.
  std::function<void(base::Duration)> onWait;
};

// Nothing, or why `url` may not be fetched from `host`: ErrURLParts (also
// for a text that does not parse), ErrNotHTTPS, ErrWrongHost.
base::Result<void> checkURL(std::string_view url, std::string_view host);

// A Retry-After header value as a wait: whole seconds from 1, at most 30 s;
// anything else (an HTTP date too) gives 0.
base::Duration retryAfter(std::string_view value);

// A body watched for stalls and, when minSpeed and window are both
// positive, for speed. `cancel` ends the request the body belongs to; the
// stream owns `ctx`, the context of that request.
Stream newStallBody(base::http::Body body, base::Context ctx, base::CancelFunc cancel,
                    base::Clock& clock, base::Duration d, int64_t minSpeed, base::Duration window);

class fetcher {
 public:
  // Every request goes through `transport`; `clock` runs the header timer,
  // the retry waits and the body watchdogs and must outlive the fetcher and
  // every body it hands out.
  fetcher(std::shared_ptr<base::http::RoundTripper> transport, base::Clock& clock,
          fetcherSettings settings);

  // Checks the address, then tries up to 1 + retryWaits.size() times.
  // Errors: checkURL's, the last attempt's, or the context's when it ends
  // during a wait.
  base::Result<response> open(const base::Context& ctx, std::string_view url, std::string_view host,
                              bool speedCheck) const;

  // One attempt. `hint` is negative when it must not be repeated, 0 when it
  // may be after the planned wait, positive for the wait the server asked.
  struct attempt {
    base::Result<response> result;
    base::Duration hint{0};
  };
  attempt tryOnce(const base::Context& ctx, std::string_view url, bool speedCheck) const;

  // open without the speed check, then the whole body, refused when it is
  // (or announces) more than `limit` bytes: ErrTooLarge.
  base::Result<std::string> bytes(const base::Context& ctx, std::string_view url,
                                  std::string_view host, int64_t limit) const;

 private:
  std::shared_ptr<base::http::RoundTripper> client_;
  base::Clock& clock_;
  const fetcherSettings s_;
};

}  // namespace sonavel::updatesource
