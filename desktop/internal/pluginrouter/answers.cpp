// The answers of locale.get, geo.resolve and catalog.popular, and the checks
// of a ui.publish: its declared type and, for "discovery.state/1", the
// published state against what the application told the actor.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/regex/regex.h"
#include "pluginrouter/encode.h"
#include "pluginrouter/router.h"

namespace sonavel::pluginrouter {

namespace {

bool Country(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}
bool Language(std::string_view s) {
  return (s.size() == 2 || s.size() == 3) &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}
bool CatalogRevision(std::string_view s) {
  // Built on first use and never freed, so it stays valid while other statics are destroyed at
  // exit.
  static const base::regex::Regex& kRe = *new base::regex::Regex("^[0-9A-Za-z.-]{1,64}$");
  return kRe.FullMatch(s);
}
bool StationID(std::string_view s) {
  static const base::regex::Regex& kRe =
      *new base::regex::Regex("^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$");
  return kRe.FullMatch(s);
}

// A missing key, a value that is not a string and an empty string all give "", so callers cannot
// tell them apart.
std::string TextOf(const pluginruntime::Object& o, std::string_view key) {
  const pluginruntime::Value* v = o.Get(key);
  return v && v->String() ? *v->String() : std::string();
}

std::string NullOr(std::string_view s) { return s.empty() ? "null" : quoted(s); }

}  // namespace

// A value and its source stand or fall together: country "de" with source "manual" becomes an
// empty country with source "none". Later code can therefore rely on a "manual" or "system" source
// having a well-formed value.
LocaleFacts normalize(const LocaleFacts& f) {
  LocaleFacts out;
  if ((f.CountrySource == "manual" || f.CountrySource == "system") && Country(f.Country)) {
    out.Country = f.Country;
    out.CountrySource = f.CountrySource;
  } else {
    out.CountrySource = "none";
  }
  if ((f.LanguageSource == "manual" || f.LanguageSource == "system") && Language(f.Language)) {
    out.Language = f.Language;
    out.LanguageSource = f.LanguageSource;
  } else {
    out.LanguageSource = "none";
  }
  for (const std::string& z : f.ZoneCountries) {
    if (Country(z) && std::find(out.ZoneCountries.begin(), out.ZoneCountries.end(), z) ==
                          out.ZoneCountries.end()) {
      out.ZoneCountries.push_back(z);
    }
  }
  // Sorted before the cut, so the 32 codes kept do not depend on the order they came in.
  std::sort(out.ZoneCountries.begin(), out.ZoneCountries.end());
  if (out.ZoneCountries.size() > 32) out.ZoneCountries.resize(32);
  return out;
}

std::string localeResult(const LocaleFacts& f) {
  std::string zones = "[";
  for (size_t i = 0; i < f.ZoneCountries.size(); ++i) {
    if (i) zones += ',';
    zones += quoted(f.ZoneCountries[i]);
  }
  zones += ']';
  return fmt::format(
      R"({{"kind":"locale.get","country":{},"language":{},"source":{},"languageSource":{},"zoneCountries":{}}})",
      NullOr(f.Country), NullOr(f.Language), quoted(f.CountrySource), quoted(f.LanguageSource),
      zones);
}

// A malformed country is answered as null and not recorded, so it cannot later back a published
// state whose source is "server". The port is asked before mu_ is taken.
std::string Router::geoResult(const Principal& p, uint64_t requestID, uint64_t rev) {
  base::Result<std::string> c = cfg_.Geo->Country(p);
  if (!c) return errorEvent(requestID, portCode(c.error()));
  std::string country = Country(*c) ? *c : "";
  if (!country.empty()) {
    std::scoped_lock lock(mu_);
    // The set holds the answers of one revision only; a request under a different one empties it
    // first. The check on geoSeen_ covers the first answer, when geoRev_ may already equal rev.
    if (rev != geoRev_ || !geoSeen_) {
      geoSeen_.emplace();
      geoRev_ = rev;
    }
    geoSeen_->insert(country);
  }
  return resultEvent(requestID,
                     fmt::format(R"({{"kind":"geo.resolve","country":{}}})", NullOr(country)));
}

// True only for a country geoResult gave out under this same revision: after "DE" at revision 7,
// asking for "DE" at 8 gives false.
bool Router::geoAnswered(uint64_t rev, const std::string& country) {
  std::scoped_lock lock(mu_);
  return geoSeen_ && rev == geoRev_ && geoSeen_->contains(country);
}

std::string Router::popularResult(const Principal& p, const pluginruntime::Effect& e) {
  static const pluginruntime::Object kNone;
  const pluginruntime::Object& a = e.Args ? *e.Args : kNone;
  // Only the upper end is capped here. A negative limit goes to the catalog as it is and becomes 0
  // where n is computed, before the cast to size_t could make it huge.
  const int limit = std::min(e.Limit, 20);
  base::Result<pluginrouter::Popular> got =
      cfg_.Catalog->Popular(p, TextOf(a, "country"), TextOf(a, "language"), limit);
  if (!got || !CatalogRevision(got->Revision))
    return errorEvent(e.RequestID, "dependency_unavailable");
  std::string rows = "[", tiers = "[";
  std::set<std::string> seen;
  int prev = 1;
  size_t n = std::min(got->Rows.size(), static_cast<size_t>(std::max(limit, 0)));
  for (size_t i = 0; i < n; ++i) {
    const PopularRow& r = got->Rows[i];
    // One bad row refuses the whole answer. Tiers must lie in 1 to 4 and never fall, so 1, 1, 3
    // passes and 2, 1 does not; a repeated ID is refused as well. Rows past n are not looked at.
    if (!StationID(r.ID) || !seen.insert(r.ID).second || r.Tier < prev || r.Tier > 4) {
      return errorEvent(e.RequestID, "dependency_unavailable");
    }
    prev = r.Tier;
    if (i) {
      rows += ',';
      tiers += ',';
    }
    rows += R"({"origin":"sonavel.catalog","id":)" + quoted(r.ID) + "}";
    // Both arrays grow in step: the tier at an index belongs to the row at that index.
    tiers += std::to_string(r.Tier);
  }
  rows += ']';
  tiers += ']';
  return resultEvent(
      e.RequestID,
      fmt::format(R"({{"kind":"catalog.popular","catalogRevision":{},"rows":{},"tiers":{}}})",
                  quoted(got->Revision), rows, tiers));
}

// nullopt lets the publish through; otherwise the string is the error code.
std::optional<std::string> Router::publishCheck(const Principal& p, uint64_t rev,
                                                const pluginruntime::Effect& e) {
  static const pluginruntime::Object kNone;
  const pluginruntime::Object& a = e.Args ? *e.Args : kNone;
  std::optional<std::string> declared = cfg_.UI->DataType(p, TextOf(a, "id"));
  if (!e.Type.empty()) {
    // The types must agree both ways: a typed publish needs the same declared type, and an untyped
    // one is refused where a type is declared.
    if (!declared || *declared != e.Type) return "invalid_output";
  } else if (declared && !declared->empty()) {
    return "invalid_output";
  }
  if (e.Type == "discovery.state/1") {
    const pluginruntime::Value* v = a.Get("value");
    if (!v) return "invalid_output";
    return blockCheck(p, *v, rev);
  }
  return std::nullopt;
}

// The revision is compared first, so a state made for an earlier context is reported as
// stale_context even if its other fields no longer fit.
std::optional<std::string> Router::blockCheck(const Principal& p, const pluginruntime::Value& value,
                                              uint64_t rev) {
  const pluginruntime::Object* o = value.Obj();
  if (!o) return "invalid_output";
  std::string revText = TextOf(*o, "revision");
  uint64_t published = 0;
  // The whole text must be a number: "7x" parses as 7 but leaves ptr short of the end, and so
  // counts as stale.
  auto [ptr, ec] = std::from_chars(revText.data(), revText.data() + revText.size(), published);
  if (revText.empty() || ec != std::errc() || ptr != revText.data() + revText.size() ||
      published != rev) {
    return "stale_context";
  }
  // Every host that publishes discovery states gives the router its locale:
  // without one nothing can be checked, and nothing is shown.
  if (!cfg_.Locale) return "dependency_unavailable";
  // Facts are read anew for each publish and cleaned first, so a malformed manual country must be
  // published as "auto".
  LocaleFacts f = normalize(cfg_.Locale->Facts(p));
  if (TextOf(*o, "manualCountry") != (f.CountrySource == "manual" ? f.Country : "auto")) {
    return "invalid_output";
  }
  if (TextOf(*o, "manualLanguage") != (f.LanguageSource == "manual" ? f.Language : "auto")) {
    return "invalid_output";
  }
  std::string source = TextOf(*o, "source");
  std::string country = TextOf(*o, "country");
  bool ok;
  if (source == "os") {
    ok = f.CountrySource == "system" && f.Country == country;
  } else if (source == "manual") {
    ok = f.CountrySource == "manual" && f.Country == country;
  } else if (source == "server") {
    // The actor must have received this country from geo.resolve under the revision it publishes
    // for.
    ok = geoAnswered(rev, country);
  } else if (source == "timezone") {
    // The time zone settles a country only when it leaves a single candidate; with both AT and DE
    // listed, neither is accepted.
    ok = f.ZoneCountries.size() == 1 && f.ZoneCountries[0] == country;
  } else {
    ok = source == "none";
  }
  if (!ok) return "invalid_output";
  return std::nullopt;
}

}  // namespace sonavel::pluginrouter
