/*
 * Decides the user's country and language from settings, operating system facts, the time zone
 * and, when those do not settle it, a server lookup. Current returns the last result for up to an
 * hour and otherwise runs Resolve, which calls AskServer only for unclear cases. AskServer first
 * looks for a saved answer to the same region and zone, then makes at most one request for that
 * pair in the life of the Resolver. The mutex guards the last result and the set of tried pairs,
 * and is not held during a request.
 */
#include <algorithm>
#include <chrono>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/timeutil/timeutil.h"
#include "geo/geo.h"

namespace sonavel::geo {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// Both the cap and the value used when no positive timeout is given.
constexpr base::Duration kMaxTimeout = 5s;
constexpr auto kAutoLifetime = std::chrono::seconds(2'592'000);  // 30 days
constexpr auto kReuse = 1h;

// The remembered server answer ("geo.auto").
struct AutoRecord {
  std::string country;  // empty for null
  // With tz, the question this answer belongs to; a change in either makes the record useless.
  std::string region;
  std::string tz;
  base::WallTime checkedAt;
};

base::timeutil::Time ToTime(base::WallTime t) {
  return base::timeutil::Time(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

// A record that counts: it decodes, has a time, and its country is null or
// a country code.
std::optional<AutoRecord> DecodeAuto(std::string_view text) {
  auto doc = json::Parse(text, {.maxBytes = 64 << 10});
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  AutoRecord rec;
  std::string checkedAt, source;
  json::ObjectReader r(doc->Root(), {.unknown = json::Unknown::kIgnore});
  // A missing country is treated like null and leaves the field empty.
  if (auto c = r.Find("country"); c && !c->IsNull()) {
    if (!c->IsString() || !IsCountryCode(c->String())) return std::nullopt;
    rec.country = c->String();
  }
  r.Optional("source", source).Optional("region", rec.region).Optional("tz", rec.tz);
  r.Required("checkedAt", checkedAt);
  if (!r.Finish()) return std::nullopt;
  auto t = base::timeutil::ParseRFC3339(checkedAt);
  if (!t) return std::nullopt;
  rec.checkedAt =
      base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(t->time_since_epoch()));
  return rec;
}

std::string EncodeAuto(const std::string& code, std::string_view source, const std::string& region,
                       const std::string& tz, base::WallTime at) {
  json::Writer w(json::Escaping::kStandard);
  w.BeginObject().Key("country");
  // DecodeAuto reads null back as an empty country, so "the server knows none" survives the round
  // trip.
  if (code.empty()) {
    w.Null();
  } else {
    w.String(code);
  }
  w.Member("source", source).Member("region", region).Member("tz", tz);
  w.Member("checkedAt",
           base::timeutil::FormatRFC3339(ToTime(at), base::timeutil::Fraction::kNanos));
  w.EndObject();
  return w.Finish().value_or("");
}

// A missing Facts object and a failed read both become an empty string, so Resolve handles one
// kind of unknown.
std::string FactOf(geo::Facts* facts, base::Result<std::string> (geo::Facts::*get)()) {
  if (!facts) return "";
  base::Result<std::string> r = (facts->*get)();
  return r ? *r : "";
}

}  // namespace

Resolver::Resolver(ResolverOptions opts)
    : opts_(std::move(opts)), clock_(opts_.Clock ? *opts_.Clock : base::SystemClock()) {}

geo::Result Resolver::Current(const base::Context& ctx) {
  {
    std::scoped_lock lock(mu_);
    // The lock ends with this block because Resolve takes mu_ itself. Two threads that find the
    // result stale may both resolve.
    if (haveLast_ && clock_.Now() - lastRead_ <= kReuse) return last_;
  }
  return Resolve(ctx);
}

geo::Result Resolver::Resolve(const base::Context& ctx) {
  std::string region = NormalizeRegion(FactOf(opts_.Facts, &Facts::Region));
  std::string language = NormalizeLanguage(FactOf(opts_.Facts, &Facts::UILanguage));
  std::string tz = FactOf(opts_.Facts, &Facts::TimeZone);
  auto setting = [&](std::string_view key) -> std::string {
    if (!opts_.Settings) return "";
    return opts_.Settings->Setting(key).value_or("");
  };

  geo::Result out;
  std::string lang = setting(kSettingLanguage);
  // A stored language that is not a lowercase two- or three-letter code gives way to the system's.
  out.Language = IsLanguageCode(lang) ? lang : language;

  std::string manual = setting(kSettingCountry);
  std::vector<std::string> zone = ZoneCountries(tz);
  if (IsCountryCode(manual) && KnownCountry(manual)) {
    out.Country = manual;
    out.Source = kSourceManual;
  } else if (!region.empty() &&
             (zone.empty() || std::find(zone.begin(), zone.end(), region) != zone.end())) {
    out.Country = region;
    out.Source = kSourceOS;
  } else if (!region.empty() || zone.size() != 1) {
    // Reached when the region contradicts the zone, as US with Europe/Berlin, or when there is no
    // region and the zone names no country or several.
    std::optional<std::string> answer = AskServer(ctx, region, tz, zone.size());
    if (answer && !answer->empty()) {
      out.Country = *answer;
      out.Source = kSourceServer;
    } else if (!region.empty()) {
      out.Country = region;
      out.Source = kSourceOS;
    } else {
      out.Source = kSourceNone;
    }
  } else {
    // No region, and the zone names exactly one country.
    out.Country = zone[0];
    out.Source = kSourceTimezone;
  }

  std::scoped_lock lock(mu_);
  last_ = out;
  lastRead_ = clock_.Now();
  haveLast_ = true;
  return out;
}

// nullopt means that no answer was obtained; an empty string means that the server was asked and
// named no country. Resolve falls back the same way for both, but only the second is saved.
std::optional<std::string> Resolver::AskServer(const base::Context& ctx, const std::string& region,
                                               const std::string& tz, size_t zoneCountries) {
  if (opts_.Settings) {
    if (auto text = opts_.Settings->Setting(kSettingAuto)) {
      if (auto rec = DecodeAuto(*text); rec && rec->region == region && rec->tz == tz) {
        auto age = clock_.Now() - rec->checkedAt;
        // A negative age comes from a record dated in the future, for example after the clock was
        // set back, and does not count.
        if (age >= base::Duration::zero() && age < kAutoLifetime) return rec->country;
      }
    }
  }
  // Tested before the pair is marked as tried, so being offline does not use up its one request.
  if (!opts_.Client || !opts_.Online || !opts_.Online()) return std::nullopt;
  {
    std::scoped_lock lock(mu_);
    // Marked before the request goes out, so neither a failure nor a second thread repeats it.
    if (!tried_.emplace(region, tz).second) return std::nullopt;
  }
  base::Duration limit = opts_.Timeout;
  // 0 and 10 s both become 5 s; 2 s stays.
  if (limit <= base::Duration::zero() || limit > kMaxTimeout) limit = kMaxTimeout;
  auto [lookup, cancel] = base::WithTimeout(ctx, clock_, limit);
  base::Result<std::string> got = opts_.Client->Country(lookup);
  cancel();
  if (!got) return std::nullopt;
  // A malformed answer is handled and saved like "no country".
  std::string code = IsCountryCode(*got) ? *got : "";
  std::string_view source = !code.empty()        ? kSourceServer
                            : !region.empty()    ? kSourceOS
                            : zoneCountries == 1 ? kSourceTimezone
                                                 : kSourceNone;
  if (opts_.Settings) {
    // A failed save costs only a later request; the answer still counts.
    base::Ignore(opts_.Settings->SetSetting(kSettingAuto,
                                            EncodeAuto(code, source, region, tz, clock_.Now())));
  }
  return code;
}

}  // namespace sonavel::geo
