// The popular ranking of a country C and a language L. Candidates are the
// stations with an endpoint that needs no authentication. When L is neither
// empty nor "en", English-only stations (a non-empty language list of "en"
// and "en-…" only) are left out. Tier 1 matches country and language, 2 the
// country, 3 the language, 4 neither; within a tier, stations with a
// popularity first, most popular first, then by identifier.
#include <array>

#include "base/regex/regex.h"
#include "catalog/failure.h"
#include "catalog/lenient_json.h"
#include "catalog/reader.h"

namespace sonavel::catalog {
namespace {

// PopularOnDemand and Popular both check their limit against this before any read.
constexpr int kMaxPopular = 20;

// Empty means no country was asked for. Otherwise only the shape is checked, two upper-case ASCII
// letters: "DE" passes, "de" and "DEU" do not.
bool CountryOK(std::string_view c) {
  return c.empty() || (c.size() == 2 && c[0] >= 'A' && c[0] <= 'Z' && c[1] >= 'A' && c[1] <= 'Z');
}

// Accepts an empty text or two to three lower-case ASCII letters. "en-US" fails on its length,
// "EN" on its letters, so a region never reaches the matching below.
bool LanguageOK(std::string_view l) {
  if (l.empty()) return true;
  if (l.size() < 2 || l.size() > 3) return false;
  for (char c : l) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// Matches whole subtags: "de" finds "de" and "de-AT" but not "deu". The size test comes before
// x[l.size()] so that the index stays inside the text. The lm column of kPopularSQL has to follow
// the same rule.
bool LanguageMatch(const std::vector<std::string>& langs, std::string_view l) {
  if (l.empty()) return false;
  for (const std::string& x : langs) {
    if (x == l || (x.size() > l.size() && x.starts_with(l) && x[l.size()] == '-')) return true;
  }
  return false;
}

// Has to stay in step with the CASE in kPopularSQL.
int TierOf(bool country, bool language) {
  if (country && language) return 1;
  if (country) return 2;
  return language ? 3 : 4;
}

// Languages that are not a valid JSON array, NULL included, become '[]', because the JSON
// functions raise an error on malformed text and would end the whole query. `cc IS ?1` gives 0
// rather than NULL for a station without a country. An empty list never counts as English-only,
// and `pop IS NULL` sorts as 0 before 1, which puts unrated stations last in their tier.
constexpr std::string_view kPopularSQL = R"sql(
WITH cand AS (
  SELECT s.id AS id, s.country_code AS cc, s.popularity AS pop,
         CASE WHEN json_valid(s.languages_json) AND json_type(s.languages_json) = 'array'
              THEN s.languages_json ELSE '[]' END AS lj
  FROM station s
  WHERE EXISTS (SELECT 1 FROM endpoint e WHERE e.station_id = s.id AND e.auth_required = 0)
), ranked AS (
  SELECT id, pop,
    (?1 <> '' AND cc IS ?1) AS cm,
    (?2 <> '' AND EXISTS (SELECT 1 FROM json_each(lj) j WHERE j.type = 'text'
       AND (j.value = ?2 OR substr(j.value, 1, length(?2) + 1) = ?2 || '-'))) AS lm,
    (json_array_length(lj) > 0 AND NOT EXISTS (SELECT 1 FROM json_each(lj) j
       WHERE NOT (j.type = 'text' AND (j.value = 'en' OR substr(j.value, 1, 3) = 'en-')))) AS eo
  FROM cand
)
SELECT id, CASE WHEN cm AND lm THEN 1 WHEN cm THEN 2 WHEN lm THEN 3 ELSE 4 END AS tier
FROM ranked
WHERE NOT (?2 <> '' AND ?2 <> 'en' AND eo)
ORDER BY tier, pop IS NULL, pop DESC, id
LIMIT ?3)sql";

}  // namespace

// Leaves the whole ranking to SQLite, so it touches neither the cached entries nor their
// once-flag.
base::Result<std::vector<PopularStation>> Catalog::PopularOnDemand(std::string_view country,
                                                                   std::string_view language,
                                                                   int limit) const {
  if (limit < 1 || limit > kMaxPopular) return failRule("semantic", "P1", "invalid limit");
  if (!CountryOK(country)) return failRule("semantic", "P1", "invalid country");
  if (!LanguageOK(language)) return failRule("semantic", "P1", "invalid language");
  SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(base::Context::Background()));
  SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare(kPopularSQL));
  // ?1 and ?2 occur several times in the statement; one binding serves all their uses.
  SONAVEL_RETURN_IF_ERROR(st.BindText(1, country));
  SONAVEL_RETURN_IF_ERROR(st.BindText(2, language));
  SONAVEL_RETURN_IF_ERROR(st.BindInt64(3, limit));
  std::vector<PopularStation> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back({st.ColumnText(0), static_cast<int>(st.ColumnInt64(1))});
  }
  // The ranking walked every station: as for Stations, its pages go back.
  conn->ReleaseMappedPages();
  return out;
}

// Fills pop_ on the first call and hands out the same list afterwards. The reference stays good
// for the life of the Catalog, since nothing writes pop_ after that. When err is set the list may
// be cut short, so callers look at err first.
const std::vector<Catalog::PopEntry>& Catalog::popularEntries(base::Error& err) const {
  std::call_once(popOnce_, [this] {
    auto read = [this]() -> base::Result<void> {
      SONAVEL_ASSIGN_OR_RETURN(auto conn, db_->Acquire(base::Context::Background()));
      // Sorted as within a tier, so a caller that deals the entries out in order gets sorted tiers
      // without sorting again.
      SONAVEL_ASSIGN_OR_RETURN(
          auto st,
          conn->Prepare(
              "SELECT s.id, s.country_code, s.languages_json FROM station s WHERE EXISTS "
              "(SELECT 1 FROM endpoint e WHERE e.station_id = s.id AND e.auth_required = 0) "
              "ORDER BY s.popularity IS NULL, s.popularity DESC, s.id"));
      for (;;) {
        SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
        if (!row) return base::Ok();
        PopEntry e{st.ColumnText(0), st.ColumnText(1), {}, false};
        auto doc = lenient::Parse(st.ColumnText(2));
        if (doc && doc->Root().IsArray() && doc->Root().Size() > 0) {
          // Starts true and is cleared by the first member that is not English: ["en","en-GB"]
          // keeps it, ["en","de"] and ["en",1] lose it. An empty list never gets here and stays
          // false, as in the SQL.
          e.englishOnly = true;
          for (base::json::Value v : doc->Root().Elements()) {
            if (!v.IsString()) {
              e.englishOnly = false;
              continue;
            }
            std::string_view l = v.String();
            e.langs.emplace_back(l);
            if (l != "en" && !l.starts_with("en-")) e.englishOnly = false;
          }
        }
        pop_.push_back(std::move(e));
      }
    };
    // The lambda returns normally even when the read failed, so the once-flag is spent and the
    // error is kept for later calls.
    if (auto r = read(); !r) popErr_ = r.error();
  });
  err = popErr_;
  return pop_;
}

// Deals the cached entries into one bucket per tier and joins the buckets. Its answer has to equal
// that of PopularOnDemand.
base::Result<std::vector<PopularStation>> Catalog::Popular(std::string_view country,
                                                           std::string_view language,
                                                           int limit) const {
  if (limit < 1 || limit > kMaxPopular) {
    return failRule("semantic", "P1", "limit {} is not in 1-{}", limit, kMaxPopular);
  }
  if (!CountryOK(country)) return failRule("semantic", "P1", "country is not ISO 3166-1 alpha-2");
  if (!LanguageOK(language)) {
    return failRule("semantic", "P1", "language is not a lower-case primary subtag");
  }
  base::Error err;
  const std::vector<PopEntry>& entries = popularEntries(err);
  if (err) return err;
  bool dropEnglish = !language.empty() && language != "en";
  std::array<std::vector<PopularStation>, 4> tiers;
  size_t full = 0;
  for (const PopEntry& e : entries) {
    if (dropEnglish && e.englishOnly) continue;
    // Without the empty check, an entry with an empty country would match a call that names no
    // country.
    int tier = TierOf(!country.empty() && e.country == country, LanguageMatch(e.langs, language));
    auto& bucket = tiers[tier - 1];
    // One tier can supply at most `limit` results, so further entries of a full tier are passed
    // over.
    if (bucket.size() >= static_cast<size_t>(limit)) continue;
    bucket.push_back({e.id, tier});
    // A bucket reaches the limit once, so `full` counts each tier once. The walk ends early only
    // when all four are full.
    if (bucket.size() == static_cast<size_t>(limit) && ++full == tiers.size()) break;
  }
  std::vector<PopularStation> out;
  // With limit 5, two stations in tier 1 and five in tier 2, this takes both of the first and
  // three of the second.
  for (const auto& bucket : tiers) {
    for (const PopularStation& p : bucket) {
      if (out.size() == static_cast<size_t>(limit)) return out;
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace sonavel::catalog
