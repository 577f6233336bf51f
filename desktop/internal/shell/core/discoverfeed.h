// The shell's side of the Discover feed: the ports the feed provider reads
// shell state through (listening signals, candidate stations and episodes,
// the podcast directory), the localised country names, and the record
// start-up fills with the remote feed, the sign-in state and the guest
// statistics transport. The Shell builds the provider once the windows are
// ready (Shell::initDiscoverFeed) and runs the daily guest statistics upload
// when the panel opens.
//
//   discoverSignalPorts sig{.Stats = [&](auto a, auto b) { return c.DailyListening(a, b); },
//                           .Continue = [&] { return lastPlayed.list(); }};
//   SONAVEL_ASSIGN_OR_RETURN(dc::Signals s, sig.Signals(ctx, "2025-03-01"));
//
// Threads: every port is called from the provider's background tasks and
// reads shell state through the owners' own locks.
#pragma once

#include <cstdint>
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
#include "catalog/reader.h"
#include "contracts/discover/profile.h"
#include "discoverfeed/guest.h"
#include "discoverfeed/provider.h"
#include "library/records.h"
#include "podcasts/service.h"

namespace sonavel::account {
class Controller;
}

namespace sonavel::shell {

namespace dc = contracts::discover;

// What start-up gives the feed (the Shell's DiscoverFeed option); without
// Stations the feed is not built.
struct DiscoverFeedPorts {
  // The catalog's candidate stations.
  std::function<base::Result<std::vector<dc::Station>>(const base::Context&)> Stations;
  std::shared_ptr<discoverfeed::Remote> Remote;
  std::function<bool()> SignedIn;
  std::function<std::string()> AccountID;
  std::shared_ptr<discoverfeed::GuestTransport> GuestStats;
};

// One entry of the shell's last-played list, as far as the feed reads it.
struct lastPlayedEntry {
  std::string Kind;  // "station" or "episode"
  std::string Key;   // station ID, or the episode key
  std::string ShowKey;
  std::string FeedURL;
};

// The podcast service as the feed reads it: present only while the podcasts
// bridge has a service and the podcast feature is on.
class discoverPodcastService {
 public:
  virtual ~discoverPodcastService() = default;
  virtual base::Result<std::vector<podcasts::SyncFollow>> SyncFollows(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<podcasts::SyncState>> SyncStates(const base::Context& ctx) = 0;
  virtual base::Result<std::optional<podcasts::store::Show>> Show(const base::Context& ctx,
                                                                  std::string_view showKey) = 0;
  virtual base::Result<std::vector<podcasts::store::EpisodeRow>> ShowEpisodes(
      const base::Context& ctx, std::string_view showKey, podcasts::store::EpisodeFilter filter,
      int64_t limit, int64_t offset) = 0;
  virtual base::Result<std::vector<podcasts::api::Category>> Categories(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<podcasts::api::Show>> Trending(const base::Context& ctx,
                                                                  std::string_view language,
                                                                  int category, int limit) = 0;
};

// The port over a podcast service (which must outlive it).
std::shared_ptr<discoverPodcastService> podcastServicePort(podcasts::Service& svc);

// The current podcast port; null while there is none.
using podcastPortFunc = std::function<std::shared_ptr<discoverPodcastService>()>;

// The feed's listening signals. Every member may stay empty.
struct discoverSignalPorts final : discoverfeed::SignalSource {
  base::Clock* Now = nullptr;  // null: the system clock
  discoverfeed::DailyListeningFunc Stats;
  std::function<std::vector<dc::StationRef>()> Favorites;
  std::function<std::string()> LastStation;
  std::function<std::vector<lastPlayedEntry>()> Continue;
  // The podcast service (follows, states, shows); null: no podcast parts.
  podcastPortFunc Podcasts;

  // The signals of the 90 days before `day` (year-month-day). Errors: the
  // day's parse error, with empty signals.
  base::Result<dc::Signals> Signals(const base::Context& ctx, std::string_view day) override;
};

// The candidate stations (the start-up port) and the newest episode of the
// first 60 given shows; a show that fails is skipped.
struct discoverCandidates final : discoverfeed::CandidateSource {
  std::function<base::Result<std::vector<dc::Station>>(const base::Context&)> stations;
  podcastPortFunc podcasts;

  base::Result<std::vector<discoverfeed::EpisodeRef>> Episodes(
      const base::Context& ctx, const std::vector<std::string>& showKeys) override;
  base::Result<std::vector<dc::Station>> Stations(const base::Context& ctx) override;
};

// The podcast directory; empty answers without a podcast service.
struct discoverPods final : discoverfeed::Podcasts {
  podcastPortFunc podcasts;

  base::Result<std::vector<podcasts::api::Category>> Categories(const base::Context& ctx) override;
  base::Result<std::vector<podcasts::api::Show>> Trending(const base::Context& ctx,
                                                          std::string_view language, int category,
                                                          int limit) override;
};

// The library store's favourite records, as a capability of the shell's
// Store.
class favoriteRecordsReader {
 public:
  virtual ~favoriteRecordsReader() = default;
  virtual std::vector<library::Favorite> FavoriteRecords() = 0;
};

// The discover station references of favourite records, in order: custom
// stations ("cs_") carry the genre IDs of their snapshot's genres, catalog
// stations none.
std::vector<dc::StationRef> favoriteRefs(const std::vector<library::Favorite>& favs);

// The primary subtag of a language tag: trimmed, lower case, cut at the
// first "-" or "_" unless it is the first character ("pt-BR" → "pt").
std::string primaryTag(std::string_view tag);

// The display name of a country code in a UI language ("ko", "ru",
// "zh-Hans"; English for any other); the code as given when it has none.
std::string countryName(std::string_view code, std::string_view uiLanguage);

// A popular block's filter (manual country, manual language) with "auto"
// emptied, and the feed's language: the manual language unless it is empty
// or "auto", else the block's own.
std::pair<std::string, std::string> feedFilter(std::string_view manualCountry,
                                               std::string_view manualLanguage);
std::string feedLanguage(std::string_view manualLanguage, std::string_view blockLanguage);

// What start-up's discover wiring starts from; every member may stay empty.
struct discoverWiring {
  // The catalog's discover stations (the open catalog's query).
  std::function<base::Result<std::vector<catalog::DiscoverStation>>()> CatalogStations;
  // The service API's base, the gated transport and the User-Agent of the
  // guest statistics and the personal feed.
  std::string APIBase;
  std::shared_ptr<base::http::RoundTripper> Transport;
  std::string UserAgent;
  // The account controller; null: no personal feed, never signed in.
  account::Controller* Account = nullptr;
};

// The candidate stations of the catalog's discover stations.
std::vector<dc::Station> discoverStations(const std::vector<catalog::DiscoverStation>& in);

// Start-up's step: the feed's ports from the catalog, the service API and
// the account (the personal feed with the account's access token, which a
// refusal rejects; the sign-in state and account ID of the session). An API
// base that is not https leaves the guest statistics and the personal feed
// out.
DiscoverFeedPorts wireDiscoverFeed(const discoverWiring& w);

}  // namespace sonavel::shell
