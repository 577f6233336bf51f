// The built-in plugin "sonavel.discover": the popular-stations block of the
// Discover screen. Up to ten catalog stations popular in the listener's
// country and language, with a heading of how well they match, the country
// and language used and where the country came from, the manual choices, and
// whether a computation is under way.
//
//   discover::Plugin popular({.Facts = &locale, .Client = &countryClient,
//                             .Online = [&] { return gate.Online(); },
//                             .Query = &catalogPopular, .Settings = &prefs,
//                             .Stations = &stationView, .Changed = [&] { shell.Wake(); }});
//   registry.Register({discover::Descriptor()});
//   hooks = popular.Lifecycle();                  // Start computes, Stop clears
//   values.merge(popular.Values());               // the eleven "popular." keys
//   SONAVEL_RETURN_IF_ERROR(popular.SetLocale("DE", "auto"));
//
// The country and language come from a geo Resolver over the configured
// facts, online test and clock, whose settings and country client are this
// plugin's revision-guarded views (RevSettings, RevClient): a lookup begun
// under an older configuration can neither answer for the current one nor
// write the cached server answer "geo.auto". Each run computes in one
// background task ("discover.popular") and keeps the catalog's rows; the
// stations shown are selected anew from them on every snapshot, so aliases,
// take-downs and newly known stations apply at once.
//
// Errors: ErrInvalidLocale, ErrStopped, "discover: no settings port",
// "discover: store %s: %w" from SetLocale; ErrStaleRevision from RevClient
// (the resolver treats it as a failed lookup). A failed popular query
// reaches Fault as "discover: popular query failed" and shows no stations.
//
// Threads: every operation may be called from any thread. One mutex guards
// the state, the counters, the running compute and its result; a second
// one, always taken before it, guards the grants of "geo.auto" writes. The
// ports, the resolver, Changed and Fault are called with neither held,
// except that RevSettings writes "geo.auto" to the settings port under the
// grant mutex. The ports must outlive the plugin, and the plugin must
// outlive the use of its Lifecycle hooks; the destructor stops a running
// compute and waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "contracts/stations/station_ref.h"
#include "geo/geo.h"
#include "pluginhost/plugin.h"
#include "plugins/discover/logic/logic.h"

namespace sonavel::plugins::discover {

inline const base::ErrorId ErrInvalidLocale{"discover: invalid popular country or language"};
inline const base::ErrorId ErrStopped{"discover: plugin stopped"};
inline const base::ErrorId ErrStaleRevision{"discover: stale configuration revision"};

// The heading of the block; always equal to its tier.
enum Header : int {
  HeaderNone = 0,
  HeaderCountryLanguage = 1,
  HeaderCountry = 2,
  HeaderLanguage = 3,
  HeaderGlobal = 4,
};
// "none", "countryLanguage", "country", "language", "global"; any other
// number "none".
std::string String(Header h);

struct Block {
  std::vector<contracts::stations::StationRef> Stations;  // in order; empty when none
  int Tier = 0;                                           // 0 to 4
  discover::Header Header = HeaderNone;
  std::string Country;         // two letters, or empty
  std::string Language;        // or empty
  std::string Source;          // "os", "manual", "server", "timezone" or empty
  std::string ManualCountry;   // the stored manual choice, or empty
  std::string ManualLanguage;  // the stored manual choice, or empty
  bool Pending = false;        // a computation is under way
  bool Attribution = false;    // Source is "server": credit the geolocation data
  bool operator==(const Block&) const = default;
};

// The catalog's popular rows: at most `limit` (1 to 20), ordered by tier.
class Query {
 public:
  virtual ~Query() = default;
  virtual base::Result<std::vector<logic::Row>> Popular(std::string_view country,
                                                        std::string_view language, int limit) = 0;
};

// The settings store ("popular.country", "popular.language", "geo.auto").
class Settings {
 public:
  virtual ~Settings() = default;
  virtual base::Result<void> DeleteSetting(std::string_view key) = 0;
  virtual base::Result<void> SetSetting(std::string_view key, std::string_view value) = 0;
  virtual std::optional<std::string> Setting(std::string_view key) = 0;
};

// The stations the application knows.
class Stations {
 public:
  virtual ~Stations() = default;
  // Former station ID → current ID; null: none.
  virtual std::shared_ptr<const std::unordered_map<std::string, std::string>> Aliases() = 0;
  // The station is known (the application then keeps it loaded).
  virtual bool Has(std::string_view id) = 0;
  // Stations that must not be shown; null: none.
  virtual std::shared_ptr<const std::unordered_set<std::string>> TakenDown() = 0;
};

// Every field may be absent.
struct Config {
  geo::Facts* Facts = nullptr;
  geo::CountryClient* Client = nullptr;  // reached through RevClient
  std::function<bool()> Online;
  discover::Query* Query = nullptr;
  discover::Settings* Settings = nullptr;  // reached by the resolver through RevSettings
  discover::Stations* Stations = nullptr;
  base::Clock* Now = nullptr;  // null: the system clock
  std::function<void()> Changed;
  std::function<void(const base::Error&)> Fault;
};

// "sonavel.discover": the eleven popular data keys (capability
// "library.read") and the widgets "sonavel.discover.popular" and
// "sonavel.discover.pickers"; no commands, no hooks.
pluginhost::Plugin Descriptor();

// The block as the eleven "popular." data keys, with the given revision.
pluginhost::ValueMap BlockValues(uint64_t revision, const Block& b);
// The block back from a snapshot ("popular.revision" is not read); nullopt
// when a key is missing or of another type, or the stations do not decode.
std::optional<Block> ParseBlock(const pluginhost::Snapshot& s);

class Plugin {
 public:
  explicit Plugin(Config cfg);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // {Start, no Ready, Stop}.
  pluginhost::Lifecycle Lifecycle();
  // Running, then a fresh computation. Always succeeds.
  base::Result<void> Start(const base::Context& ctx);
  // A new revision; when running: stopped, nothing pending, the rows
  // dropped, and Changed told. Always succeeds.
  base::Result<void> Stop(const base::Context& ctx);
  // Waits until no computation is in flight.
  void Wait();
  // A computation that reuses the resolver's answer of the last hour.
  void Refresh();
  // The catalog or the popular settings changed: a new revision, a fresh run.
  void SettingsChanged();
  // Stores the listener's choice ("auto" or a known country; "auto" or a
  // language code), then computes afresh. Choosing "auto" after a manual
  // country also drops the cached server answer "geo.auto".
  base::Result<void> SetLocale(std::string_view country, std::string_view language);

  // The block now: empty unless running; the stations selected from the
  // kept rows.
  Block Snapshot();
  uint64_t Revision();
  // BlockValues(Revision(), Snapshot()).
  pluginhost::ValueMap Values();

  // The resolver's views of the country client and the settings.
  geo::CountryClient& RevClient() { return revClient_; }
  geo::Settings& RevSettings() { return revSettings_; }

 private:
  enum RunState { kNotStarted = 0, kRunning = 1, kStopped = 2 };
  struct result {
    std::vector<logic::Row> rows;
    std::string country, language, source;
    std::string storedCountry, storedLanguage;
  };
  class revClient final : public geo::CountryClient {
   public:
    explicit revClient(Plugin& p) : p_(p) {}
    base::Result<std::string> Country(const base::Context& ctx) override;

   private:
    Plugin& p_;
  };
  class revSettings final : public geo::Settings {
   public:
    explicit revSettings(Plugin& p) : p_(p) {}
    base::Result<void> SetSetting(std::string_view key, std::string_view value) override;
    std::optional<std::string> Setting(std::string_view key) override;

   private:
    Plugin& p_;
  };

  void newRevision();
  void run(bool fresh);
  result compute(const base::Context& ctx, bool fresh);
  std::pair<std::string, std::string> stored();
  logic::Selection rows(const std::vector<logic::Row>& kept);

  const Config cfg_;
  revClient revClient_{*this};
  revSettings revSettings_{*this};
  std::unique_ptr<geo::Resolver> resolver_;  // immutable after construction

  std::mutex commitMu_;   // taken before mu_
  int grantCurrent_ = 0;  // guarded by commitMu_
  int grantStale_ = 0;    // guarded by commitMu_
  std::mutex mu_;
  base::CondVar idle_;             // with mu_: wg_ dropped to 0
  RunState state_ = kNotStarted;   // guarded by mu_
  uint64_t gen_ = 0;               // guarded by mu_
  uint64_t rev_ = 0;               // guarded by mu_; written under commitMu_ too
  base::CancelFunc cancel_;        // guarded by mu_; of the running compute
  bool pending_ = false;           // guarded by mu_
  result res_;                     // guarded by mu_
  std::string manualC_, manualL_;  // guarded by mu_
  int wg_ = 0;                     // guarded by mu_; compute tasks in flight
};

}  // namespace sonavel::plugins::discover
