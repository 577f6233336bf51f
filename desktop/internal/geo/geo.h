// Which country and language the listener's station suggestions are for,
// and the locale functions behind that choice.
//
//   geo::Resolver resolver({.Facts = &locale, .Settings = &prefs, .Client = &countryClient,
//                           .Online = [&] { return net.Online(); }});
//   geo::Result r = resolver.Current(ctx);      // {"DE", "de", "server"}
//
//   geo::NormalizeRegion("en_US.UTF-8")         // "US"
//   geo::NormalizeLanguage("iw_IL")             // "he"
//   geo::ZoneCountries("Europe/Berlin")         // {"DE", "DK", "NO", "SE", "SJ"}
//
// The country comes from, in this order: the setting "popular.country"
// ("manual"); the desktop's region when the time zone agrees or says
// nothing ("os"); a lookup at the product's service API, at most once per
// region and time zone in a run and remembered in the setting "geo.auto"
// for 30 days ("server"); the region anyway ("os"); the only country of the
// time zone ("timezone"); else none ("none"). The language is the setting
// "popular.language", else the desktop's interface language.
//
// The tables (tz database zones and links with their countries, the CLDR
// Windows zone identifiers, the ISO 3166-1 codes) are compiled in; nothing
// is read from the system.
//
// Threads: the free functions are pure, any thread. A Resolver may be used
// from any thread; it calls facts, settings and the client without holding
// its lock, so two resolutions may run at once (only the first asks the
// server for a pair).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace sonavel::geo {

// Where a country came from.
inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceOS = "os";
inline constexpr std::string_view kSourceServer = "server";
inline constexpr std::string_view kSourceTimezone = "timezone";
inline constexpr std::string_view kSourceNone = "none";

// The settings the resolver reads and writes.
inline constexpr std::string_view kSettingCountry = "popular.country";
inline constexpr std::string_view kSettingLanguage = "popular.language";
inline constexpr std::string_view kSettingAuto = "geo.auto";

struct Result {
  std::string Country;   // upper-case two letters, or empty
  std::string Language;  // lower-case two or three letters, or empty
  std::string Source;    // one of the kSource… texts
  bool operator==(const Result&) const = default;
};

// The desktop's locale facts (the host's Locale implements them).
class Facts {
 public:
  virtual ~Facts() = default;
  virtual base::Result<std::string> Region() = 0;
  virtual base::Result<std::string> TimeZone() = 0;
  virtual base::Result<std::string> UILanguage() = 0;
};

// Text settings of the library (subsystem 3 implements them).
class Settings {
 public:
  virtual ~Settings() = default;
  virtual base::Result<void> SetSetting(std::string_view key, std::string_view value) = 0;
  virtual std::optional<std::string> Setting(std::string_view key) = 0;
};

// The country lookup at the product's service API.
class CountryClient {
 public:
  virtual ~CountryClient() = default;
  // The code the server gives (empty for none). Ends with the context.
  virtual base::Result<std::string> Country(const base::Context& ctx) = 0;
};

struct ResolverOptions {
  geo::Facts* Facts = nullptr;           // absent: every fact is empty
  geo::Settings* Settings = nullptr;     // absent: no setting is read or written
  geo::CountryClient* Client = nullptr;  // absent: the server is never asked
  // Whether the network may be used now; absent: the server is never asked.
  std::function<bool()> Online;
  // Wall time for "geo.auto" and the hour of Current, and the clock of the
  // lookup's time limit; null: base::SystemClock(). Must outlive the resolver.
  base::Clock* Clock = nullptr;
  // The limit of one lookup; 0, less, or above 5 s: 5 s.
  base::Duration Timeout{0};
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions opts);

  // A fresh resolution; never fails (at worst no country, source "none").
  geo::Result Resolve(const base::Context& ctx);
  // The last result when Resolve made it at most an hour ago; else Resolve.
  geo::Result Current(const base::Context& ctx);

 private:
  // The server's code (possibly empty) when there is an answer.
  std::optional<std::string> AskServer(const base::Context& ctx, const std::string& region,
                                       const std::string& tz, size_t zoneCountries);

  const ResolverOptions opts_;
  base::Clock& clock_;
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> tried_;  // guarded by mu_
  geo::Result last_;                                     // guarded by mu_
  base::WallTime lastRead_{};                            // guarded by mu_
  bool haveLast_ = false;                                // guarded by mu_
};

// An upper-case known country code from a code or a locale ("us",
// "en_US.UTF-8", "zh-Hans-CN"), or empty ("es-419", "USA", "C").
std::string NormalizeRegion(std::string_view text);
// A lower-case language code from a locale ("iw_IL" → "he"), or empty
// ("und", "C.UTF-8", "POSIX", "").
std::string NormalizeLanguage(std::string_view text);
// The countries of a tz database zone or link, else of a Windows zone
// identifier; empty for an unknown name.
std::vector<std::string> ZoneCountries(std::string_view zone);
// One of the 248 known codes (ISO 3166-1 without BV and HM, plus XK).
bool KnownCountry(std::string_view code) noexcept;

// Table sizes, for the build's checks.
size_t KnownCountryCount();
size_t ZoneTableRows();
size_t WindowsZoneTableRows();

// The patterns the resolver and the country client check.
bool IsCountryCode(std::string_view s) noexcept;   // ^[A-Z]{2}$
bool IsLanguageCode(std::string_view s) noexcept;  // ^[a-z]{2,3}$

}  // namespace sonavel::geo
