// The Discover feed on the wire: the request the desktop posts to the
// service, the feed it answers, the checks an answer passes before any of
// it is shown, the conversions of a feed into the stored, shown and drawn
// forms, the client that posts, and the identifier patterns the whole
// component shares.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto remote, NewHTTPRemote(origin, transport, ua, token, reject));
//   SONAVEL_ASSIGN_OR_RETURN(std::string body, encodeRequest(req));
//   SONAVEL_ASSIGN_OR_RETURN(std::string answer, remote->Post(ctx, body));
//   SONAVEL_ASSIGN_OR_RETURN(WireFeed feed, decodeFeed(answer));
//   auto [clean, ok] = cleanFeed(req.Day, req.Lang, feed);
//   if (!ok) ... the local feed instead ...
//   ui::DiscoverFeed shown = uiOf(clean);
//
// A feed the device composes goes through wireOf into the same form, so the
// state file, the shown history and the snapshot treat both alike. The shelf
// and item of the wire are the composer's own records (contracts/discover):
// the service and the device write the same members.
//
// Everything here but HTTPRemote::Post is pure and may run on any thread;
// the pattern table is built once, on first use, and read-only afterwards.
// HTTPRemote keeps no mutable state: any number of tasks may post at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/regex/regex.h"
#include "base/secret.h"
#include "base/url/url.h"
#include "contracts/discover/compose.h"
#include "contracts/discover/profile.h"
#include "ui/feed/discover_feed.h"

namespace sonavel::discoverfeed {

namespace dc = contracts::discover;

// ---- Fixed errors (tested by identity) ----
inline const base::ErrorId ErrBaseNotHTTPS{"discoverfeed: the API base must be an https origin"};
inline const base::ErrorId ErrTokenRefused{"discoverfeed: the server refused the account token"};
inline const base::ErrorId ErrNoServerFeed{"discoverfeed: the server has no Discover feed"};
inline const base::ErrorId ErrTransport{"discoverfeed: transport failure"};
inline const base::ErrorId ErrRead{"discoverfeed: read failure"};
inline const base::ErrorId ErrTooLarge{"discoverfeed: the answer is too large"};
inline const base::ErrorId ErrNoValidShelf{"discoverfeed: the server feed has no valid shelf"};
// "discoverfeed: status %d": any other answer status, redirects included.
inline const base::ErrorId ErrStatus{"discoverfeed: status"};

// The largest answer body accepted: 1 MiB.
inline constexpr size_t kMaxAnswer = 1 << 20;

// ---- Identifier patterns (whole-text, case-sensitive) ----
struct Patterns {
  base::regex::Regex stationKey{"^st_[1-9a-z][0-9a-z]{0,12}$"};
  base::regex::Regex genreKey{"^[a-z0-9][a-z0-9-]{0,63}$"};
  base::regex::Regex installID{"^[0-9a-f]{32}$"};
  base::regex::Regex language{"^[a-z]{2,3}$"};
  base::regex::Regex country{"^[A-Z]{2}$"};
  base::regex::Regex showKey{
      "^([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{64})$"};
  base::regex::Regex episodeKey{"^[0-9a-f]{64}$"};
  base::regex::Regex category{"^[1-9][0-9]{0,3}$"};
  base::regex::Regex zone{"^[A-Za-z][A-Za-z0-9_+-]{0,31}(/[A-Za-z0-9_+-]{1,31}){0,2}$"};
};
// The table, compiled on first use.
const Patterns& patterns();

// Shelf templates the service may send: "T1" to "T9" ("T10" is the page's
// own and always dropped).
bool shelfTemplate(std::string_view tmpl);

// ---- Request ----

// Listening hints of a request; each list is left out when empty.
struct PlayedHint {
  std::string ShowKey;
  int64_t Minutes = 0;  // 1 to 10080
  bool operator==(const PlayedHint&) const = default;
};
struct Hints {
  std::vector<std::string> Follows;     // at most 20 show keys
  std::vector<PlayedHint> Played;       // at most 20
  std::vector<std::string> Categories;  // at most 10 decimal identifiers
  bool operator==(const Hints&) const = default;
};

struct Request {
  std::string Day;      // year-month-day in the provider's zone
  std::string TZ;       // a zone name zonePattern accepts, never "Local"
  std::string Locale;   // "en" or "ru"
  std::string Country;  // left out when empty
  std::string Lang;     // left out when empty
  bool Personalize = true;
  bool AIConsent = false;  // written only when true
  std::optional<discoverfeed::Hints> Hints;
};

// {"protocolVersion":1,"platformFamily":"desktop","day","tz","locale",
// "country"?,"lang"?,"personalize","aiConsent"?,"hints"?}. Errors: the JSON
// writer's.
base::Result<std::string> encodeRequest(const Request& r);

// The hints of completed listening signals: follows (not private, a show
// key of the pattern, each once, the first 20; their categories counted),
// minutes per show from the episode listens (not private, a valid show key;
// at least 1, at most 10080; the 20 largest, ties by key) and the 10 most
// counted categories (ties by numeric value). Nothing when all three are
// empty.
std::optional<Hints> hintsOf(const dc::Signals& signals);

// ---- Answer ----

// The feed as the service sends it and as the state file stores it.
struct WireFeed {
  std::string Day;
  int64_t AlgorithmVersion = 0;
  std::string GeneratedAt;  // RFC 3339, kept as given; left out when empty
  std::string Source;       // "server" or "device"
  std::vector<dc::Shelf> Shelves;
  bool operator==(const WireFeed&) const = default;
};

// Reads an answer leniently: unknown members ignored, member names matched
// without regard to letter case, a repeated member takes its last value,
// null as absent. Errors: the JSON reader's (not JSON, a member of the
// wrong type). No other check.
base::Result<WireFeed> decodeFeed(std::string_view answer);
// Writes a feed in the same form (for the state file): "generatedAt",
// "param" and the items' optional members left out when empty.
void writeFeed(base::json::Writer& w, const WireFeed& f);

// Whether an item passes the item checks of its kind (a non-empty name;
// station, show with a feed address, episode with a feed address and a show
// key, genre, category keys of their patterns).
bool itemOK(const dc::Item& item);

// The feed kept of an answer for `day` and the request language `lang`:
// the whole feed is refused for another day or an algorithm version below
// 1; a shelf is dropped for an unknown template or chip, an empty or
// repeated "id", or fewer than 4 items left; an item for failing itemOK,
// repeating a kind and key on its shelf, past the 15th, or (a station, show
// or episode) with "lang" exactly "en" when `lang` is neither empty nor
// "en". The second value is whether a shelf is left.
std::pair<WireFeed, bool> cleanFeed(std::string_view day, std::string_view lang,
                                    const WireFeed& feed);

// ---- Conversions ----

// A composed feed in the wire form: "generatedAt" the time in UTC, whole
// seconds, "Z"; the shelves as the composer made them.
WireFeed wireOf(std::string_view day, int64_t algorithmVersion,
                const std::vector<dc::Shelf>& shelves, std::string_view source, base::WallTime at);
// The day's shown record: shelf identifiers in order, the distinct
// "kind:key" texts sorted, nothing played.
dc::ShownDay shownOf(const WireFeed& feed);
// The snapshot the page draws; Loading false; shares nothing with `feed`.
ui::DiscoverFeed uiOf(const WireFeed& feed);
// The art of a show or episode item: the service's podcast-art address of
// its show key and feed address (podcover::Address), whatever "artworkURL"
// says; empty for other kinds.
std::string coverOf(const dc::Item& item);
// The keys of the station items, shelves and items in order, each once.
std::vector<std::string> stationIDs(const WireFeed& feed);

// ---- The service client ----

// Where a Discover feed request goes.
class Remote {
 public:
  virtual ~Remote() = default;
  // Sends a request body; the answer bytes, or an error.
  virtual base::Result<std::string> Post(const base::Context& ctx, std::string_view body) = 0;
};

// The account's current access token, or an error.
using TokenSource = std::function<base::Result<base::Secret>(const base::Context& ctx)>;
// Told the token the service refused.
using RejectFunc = std::function<void(std::string_view token)>;

class HTTPRemote final : public Remote {
 public:
  // POSTs to the base with "/v1/discover/feed" appended to its path, with
  // Content-Type and Accept "application/json", the bearer token and the
  // User-Agent (when not empty), within 30 s, following no redirect.
  // Errors: ErrTokenRefused (no token source, its error, an empty token, or
  // a 401, which also calls the reject callback with the token sent),
  // ErrNoServerFeed (404), the context's error or ErrTransport when no
  // answer came, ErrRead, ErrTooLarge (over 1 MiB), ErrStatus ("status
  // 302") for any other status.
  base::Result<std::string> Post(const base::Context& ctx, std::string_view body) override;

  HTTPRemote(base::url::URL base, std::shared_ptr<base::http::RoundTripper> transport,
             std::string userAgent, TokenSource token, RejectFunc reject, base::Clock& clock);

 private:
  const std::string endpoint_;                                 // immutable
  const std::shared_ptr<base::http::RoundTripper> transport_;  // immutable
  const std::string userAgent_;                                // immutable
  const TokenSource token_;                                    // immutable
  const RejectFunc reject_;                                    // immutable
  base::Clock& clock_;                                         // of the 30 s limit
};

// Checks the API base (an https address with a host and without user
// information) and builds the client. `transport` null: the process's
// default transport; `clock` null: the system clock. Errors: ErrBaseNotHTTPS.
base::Result<std::shared_ptr<HTTPRemote>> NewHTTPRemote(
    std::string_view apiBase, std::shared_ptr<base::http::RoundTripper> transport,
    std::string userAgent, TokenSource token, RejectFunc reject, base::Clock* clock = nullptr);

// The endpoint address under an API base: its scheme, host and path with
// `path` appended (no query, no fragment). Errors: ErrBaseNotHTTPS.
base::Result<std::string> endpointOf(std::string_view apiBase, std::string_view path);

}  // namespace sonavel::discoverfeed
