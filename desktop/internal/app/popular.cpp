// The popular-stations block: up to ten catalog stations popular in the
// user's country and language, looked up as newest jobs.

#include "app/app.h"
#include "diag/builders.h"
#include "diag/log.h"

namespace sonavel::app {

namespace {

// More rows are asked for than are shown, because popularBlockLocked drops those that are unknown
// or taken down.
constexpr int kPopularRows = 20;
constexpr size_t kShown = 10;

// A source outside this list is left blank in the result, which PopularLocaleInfo then reports as
// "none".
bool KnownSource(std::string_view s) {
  return s == geo::kSourceOS || s == geo::kSourceManual || s == geo::kSourceServer ||
         s == geo::kSourceTimezone;
}

}  // namespace

// The resolver's settings store: straight to the library port, with no
// fault report.
class App::libSettings final : public geo::Settings {
 public:
  explicit libSettings(App& app) : app_(app) {}
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override {
    // The library is fetched on each call and not kept, so the resolver follows a change of
    // library.
    return app_.library()->SetSetting(key, value);
  }
  std::optional<std::string> Setting(std::string_view key) override {
    return app_.library()->Setting(key);
  }

 private:
  App& app_;
};

void App::StartPopular(PopularConfig cfg) {
  auto settings = std::make_shared<libSettings>(*this);
  auto resolver = std::make_shared<geo::Resolver>(geo::ResolverOptions{
      .Facts = cfg.Facts,
      .Settings = settings.get(),
      .Client = cfg.Client,
      .Online = cfg.Online,
      .Clock = cfg.Clock ? cfg.Clock : &clock_,
  });
  {
    std::scoped_lock lock(mu_);
    pop_.started = true;
    pop_.settings = std::move(settings);
    pop_.resolver = std::move(resolver);
    pop_.query = std::move(cfg.Query);
    pop_.changed = std::move(cfg.Changed);
  }
  runPopular(true);
}

void App::RefreshPopular() { runPopular(false); }

// Copies what the job needs under the lock, then lets the job resolve the place and query without
// it. Does nothing before StartPopular. With force the resolver is asked to Resolve, otherwise for
// its Current result.
void App::runPopular(bool force) {
  std::shared_ptr<geo::Settings> settings;
  std::shared_ptr<geo::Resolver> resolver;
  std::shared_ptr<PopularQuery> query;
  {
    std::scoped_lock lock(mu_);
    if (!pop_.started) return;
    settings = pop_.settings;
    resolver = pop_.resolver;
    query = pop_.query;
    pop_.pending = true;
  }
  auto work = [this, settings, resolver, query,
               force](const base::Context& ctx) -> std::pair<popularResult, base::Error> {
    geo::Result where = force ? resolver->Resolve(ctx) : resolver->Current(ctx);
    popularResult res;
    res.country = where.Country;
    res.language = where.Language;
    if (!where.Country.empty() && KnownSource(where.Source)) res.source = where.Source;
    res.manualC = storedManual(geo::kSettingCountry, true);
    res.manualL = storedManual(geo::kSettingLanguage, false);
    if (query) {
      auto rows = query->Popular(res.country, res.language, kPopularRows);
      if (!rows) {
        // A failed query leaves the rows empty, but the country and language found are still
        // delivered.
        diag::Emit(diag::Fault({.Code = "internal",
                                .Component = "catalog",
                                .Err = base::Error::New("popular query failed")}));
      } else {
        res.rows = std::move(*rows);
        std::vector<std::string> ids;
        for (const catalog::PopularStation& p : res.rows) ids.push_back(p.ID);
        // Prepares the rows before delivery; they are delivered even if this fails.
        base::Ignore(PrepareCatalogRows(ctx, ids));
      }
    }
    return {std::move(res), base::Error()};
  };
  auto deliver = [this](popularResult res, base::Error) {
    std::function<void()> changed;
    {
      std::scoped_lock lock(mu_);
      // Copied before res is moved from in the lines below.
      pop_.manualC = res.manualC;
      pop_.manualL = res.manualL;
      pop_.result = std::move(res);
      pop_.pending = false;
      cache_.popValid = false;
      changed = pop_.changed;
    }
    // Called after the lock is released, so the callback may use App methods that take mu_.
    if (changed) changed();
  };
  popLatest_.Run(std::move(work), std::move(deliver));
}

std::string App::storedManual(std::string_view key, bool country) {
  std::optional<std::string> v = library()->Setting(key);
  if (!v) return "";
  // A stored value that is not a well-formed code counts as no manual choice.
  return (country ? geo::IsCountryCode(*v) : geo::IsLanguageCode(*v)) ? *v : "";
}

// Needs mu_ held. The station list and tier are rebuilt only after popValid was cleared; the other
// fields are read afresh each time.
PopularBlock App::popularBlockLocked() {
  if (!cache_.popValid) {
    std::vector<catalog::Station> taken;
    int tier = 0;
    for (const catalog::PopularStation& row : pop_.result.rows) {
      if (taken.size() >= kShown) break;
      std::string id = row.ID;
      // The alias is followed first, so both the catalog lookup and the takedown test see the
      // current id.
      if (auto a = aliases_->find(id); a != aliases_->end()) id = a->second;
      auto at = idsLocked().find(id);
      if (at == ids_->end()) continue;
      if (auto d = takedown_->find(id); d != takedown_->end() && d->second) continue;
      taken.push_back(stations_[at->second.first]);
      // Keeps the lowest tier among the stations taken, with 0 meaning none yet: tiers 3, 2, 4
      // give 2. Skipped rows have no say.
      if (tier == 0 || row.Tier < tier) tier = row.Tier;
    }
    cache_.popular = SharedList<catalog::Station>(std::move(taken));
    cache_.popTier = tier;
    cache_.popValid = true;
  }
  // A tier above 4 is shown as 0, so 5 becomes 0 while 4 stays.
  int tier = cache_.popTier <= 4 ? cache_.popTier : 0;
  return PopularBlock{
      .Stations = cache_.popular,
      .Tier = tier,
      .Header = tier,
      .Country = pop_.result.country,
      .Language = pop_.result.language,
      .Source = pop_.result.source,
      .ManualCountry = pop_.manualC,
      .ManualLanguage = pop_.manualL,
      .Pending = pop_.pending,
  };
}

// Checks both values before writing either, so one bad code changes nothing. "auto" removes the
// manual choice. The new lookup starts only once every write has succeeded.
base::Result<void> App::SetPopularLocale(const std::string& country, const std::string& language) {
  bool countryOK = country == "auto" || (geo::IsCountryCode(country) && geo::KnownCountry(country));
  bool languageOK = language == "auto" || geo::IsLanguageCode(language);
  if (!countryOK || !languageOK) return ErrInvalidPopularLocale;
  // Read before the writes, which may delete the very setting it looks at.
  bool hadManual = !storedManual(geo::kSettingCountry, true).empty();
  std::vector<std::pair<std::string_view, std::string>> writes{{geo::kSettingCountry, country},
                                                               {geo::kSettingLanguage, language}};
  // The value "auto" makes the loop delete this key as well, so returning from a manual country
  // also drops what is stored there.
  if (country == "auto" && hadManual) writes.push_back({geo::kSettingAuto, "auto"});
  std::shared_ptr<Library> lib = library();
  for (const auto& [key, value] : writes) {
    base::Result<void> r = value == "auto" ? lib->DeleteSetting(key) : lib->SetSetting(key, value);
    if (!r) {
      libraryFault(r.error());
      return base::Errorf("app: store {}: {}", key, r.error());
    }
  }
  {
    std::scoped_lock lock(mu_);
    // Set at once, so the block shows the choice while the lookup is still running.
    pop_.manualC = country == "auto" ? "" : country;
    pop_.manualL = language == "auto" ? "" : language;
  }
  runPopular(true);
  return base::Ok();
}

app::PopularLocaleInfo App::PopularLocaleInfo() {
  std::scoped_lock lock(mu_);
  const popularResult& r = pop_.result;
  app::PopularLocaleInfo info{.Country = r.country, .Language = r.language};
  if (!r.country.empty()) info.CountrySource = r.source.empty() ? "none" : r.source;
  // Uses the manual value delivered with the result, not the newer pop_.manualL, so the source
  // belongs to the language beside it.
  if (!r.language.empty()) info.LanguageSource = r.manualL.empty() ? "system" : "manual";
  return info;
}

// ---- views for the discover plugin ----

std::optional<std::string> PopularSettingsView::Setting(std::string_view key) const {
  return app_->library()->Setting(key);
}

base::Result<void> PopularSettingsView::SetSetting(std::string_view key,
                                                   std::string_view value) const {
  base::Result<void> r = app_->library()->SetSetting(key, value);
  // Unlike libSettings, this reports the failure as a library fault, and the caller still gets the
  // error.
  if (!r) App::libraryFault(r.error());
  return r;
}

base::Result<void> PopularSettingsView::DeleteSetting(std::string_view key) const {
  base::Result<void> r = app_->library()->DeleteSetting(key);
  if (!r) App::libraryFault(r.error());
  return r;
}

bool PopularStationsView::Has(const std::string& id) const {
  if (!app_->FullStation(id)) return false;
  // A successful lookup also pins the row, so this is more than a query.
  app_->pinPopularRow(id);
  return true;
}

std::shared_ptr<const AliasMap> PopularStationsView::Aliases() const {
  // The lock covers just the copying of the pointer; the caller's share keeps the map alive
  // afterwards.
  std::scoped_lock lock(app_->mu_);
  return app_->aliases_;
}

std::shared_ptr<const TakenDownMap> PopularStationsView::TakenDown() const {
  std::scoped_lock lock(app_->mu_);
  return app_->takedown_;
}

}  // namespace sonavel::app
