// The feed fetcher: reads one podcast feed over HTTPS for the podcast
// service.
//
//   auto f = feed::Fetcher::New({.UserAgent = "Sonavel/1.4.0"});
//   auto r = f->Fetch(ctx, {.FeedURL = show.FeedURL, .ETag = show.ETag,
//                           .LastModified = show.LastModified});
//   if (!r) {
//     if (const feed::Error* e = base::As<feed::Error>(r.error())) store(e->Code);
//     else if (ctx.Done()) ...                 // the caller's own cancellation
//   } else if (r->NotModified) ... else apply(feed::Episodes(*r->Feed, key));
//
// What a fetch does: a plain http address is fetched over https; the request
// carries the validators of the last full read; redirects are followed by
// hand, at most five, only to https; no connection reaches a loopback,
// private or other special-purpose address (every resolved address is
// checked before its socket connects; a private IP literal is refused before
// anything is resolved); the body is capped at 16 MiB; the bytes go to the
// RSS parser of the service contracts. Every failure is sorted into one
// short code, the value the database stores as the show's fetch error.
//
// Proxies: the proxy the options choose for a request may be on a private
// network (a company proxy named by a host name). The address test lets that
// request dial the proxy's own resolved addresses and nothing else: the
// allowance belongs to the request whose proxy choice named the proxy, so a
// later direct request to the same host and port is still checked.
//
// Addresses are never written to a log here; the errors name them only in
// the request-error shape the diagnostic scrubber recognises.
//
// Threads: a Fetcher serves any number of fetches at once (the refresh
// workers and the shows being opened); each fetch has its own deadline.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/netaddr/netaddr.h"
#include "contracts/podcasts/feed.h"
#include "podcasts/store/store.h"

namespace sonavel::podcasts::feed {

// The cause when the address test refuses a destination; wrapped with the
// address cut to 64 characters.
inline const base::ErrorId ErrDestinationBlocked{"podcast feed: destination address not allowed"};

// The codes of a failed fetch (a show's fetch error).
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kGone = "gone";
inline constexpr std::string_view kHTTPOnly = "http_only";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kTimeout = "timeout";

// The largest body read.
inline constexpr int64_t kMaxBody = 16 << 20;

using ParseFunc = std::function<base::Result<contracts::podcasts::Feed>(std::string_view body,
                                                                        std::string_view feedURL)>;

struct Options {
  // The User-Agent header; empty: none.
  std::string UserAgent;
  // True refuses an IP address; empty: stream input's IsBlockedAddr.
  std::function<bool(const base::netaddr::Addr&)> Guard;
  // The wait for an answer's headers (0 or less: 10 s), and the whole fetch,
  // redirects and body included (0 or less: 30 s).
  base::Duration HeaderTimeout{0};
  base::Duration TotalTimeout{0};
  base::http::TlsConfig TLSConfig;
  // The proxy of each request; empty: the process environment's.
  base::http::ProxyFunc Proxy;
  // The RSS parser; empty: contracts::podcasts::ParseFeed.
  ParseFunc Parse;
  // Name resolution; empty: the system's.
  base::http::ResolveFunc Resolve;
  // The clock of the deadlines; null: the system clock. Must outlive the
  // Fetcher.
  base::Clock* Clock = nullptr;
};

struct Request {
  std::string FeedURL;  // as stored
  std::string ETag;     // validators of the last full read; empty: none
  std::string LastModified;
};

struct Result {
  bool NotModified = false;                       // the server answered 304
  std::optional<contracts::podcasts::Feed> Feed;  // only after a full read
  std::string ETag, LastModified;                 // the answer's; empty when none
  std::string FinalURL;                           // the address that gave the answer
  std::string MovedTo;  // the address to store instead of the old one; empty: not moved
};

// A failed fetch. Text: "podcast feed: " + Code + ": " + the cause's text.
struct Error {
  std::string Code;
  base::Error Err;
  std::string Text() const;
  base::Error Unwrap() const { return Err; }
};

// The fetch port of the podcast service.
class FeedFetcher {
 public:
  virtual ~FeedFetcher() = default;
  // A Result, or an error: an Error (above), or the caller's context error
  // unchanged when the caller's context ended.
  virtual base::Result<Result> Fetch(const base::Context& ctx, const Request& req) = 0;
};

class Fetcher final : public FeedFetcher {
 public:
  // Builds the client: dial checks behind the network gate, the gate's
  // request check, at most 8 idle connections kept 30 s, HTTP/2 offered,
  // redirects never followed by the transport. Cannot fail.
  static std::shared_ptr<Fetcher> New(Options options = {});
  ~Fetcher() override;

  base::Result<Result> Fetch(const base::Context& ctx, const Request& req) override;

  struct State;

 private:
  explicit Fetcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;  // immutable pointer; the state is thread-safe
};

// The episode rows of a parsed feed stored under `showKey`: keys made from
// the show key, each episode's GUID and enclosure address (the first of a
// repeated key wins; an episode without a key is skipped); transcripts as a
// JSON array. The schema's limits are applied later, by ApplyFeed.
std::vector<store::Episode> Episodes(const contracts::podcasts::Feed& feed,
                                     std::string_view showKey);
// The same, moving the texts out of `feed`.
std::vector<store::Episode> Episodes(contracts::podcasts::Feed&& feed, std::string_view showKey);

}  // namespace sonavel::podcasts::feed
