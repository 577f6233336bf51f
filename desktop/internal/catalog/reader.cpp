/*
 * Reads a catalog snapshot in bulk through short-lived connection leases. Open checks that the
 * database can be read and holds a revision before a Catalog exists; each later read leases a
 * connection, steps one or more statements to the end and returns plain values that no longer
 * depend on the database. List columns hold JSON text and go through decodeStringList or
 * firstString, which turn bad text into an empty result instead of an error, so one odd row does
 * not fail a whole read.
 */
#include "catalog/reader.h"

#include "base/json/scan.h"
#include "catalog/genres.h"
#include "catalog/lenient_json.h"

namespace sonavel::catalog {
namespace {

namespace json = base::json;

// The background context carries no deadline, so a read that has begun is not cancelled from here.
base::Result<DB::Conn> Lease(const std::shared_ptr<DB>& db) {
  return db->Acquire(base::Context::Background());
}

// Decoded JSON lists, each distinct text decoded once per call.
class ListMemo {
 public:
  // A list that fails to decode is remembered too, as an empty one. The reference lasts as long as
  // the memo, since an unordered_map does not move its elements when it grows.
  const std::vector<std::string>& Get(const std::string& text) {
    auto it = memo_.find(text);
    if (it == memo_.end()) it = memo_.emplace(text, decodeStringList(text)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::vector<std::string>> memo_;
};

}  // namespace

std::vector<std::string> decodeStringList(std::string_view text) {
  auto doc = lenient::Parse(text);
  if (!doc || !doc->Root().IsArray()) return {};
  std::vector<std::string> out;
  out.reserve(doc->Root().Size());
  for (json::Value v : doc->Root().Elements()) {
    // A null keeps its place as an empty text: ["a",null] gives "a" and "".
    if (v.IsNull()) {
      out.emplace_back();
    } else if (v.IsString()) {
      out.emplace_back(v.String());
    } else {
      // Drops what was already collected, so ["a",1] gives an empty list and not "a".
      return {};
    }
  }
  return out;
}

// More lenient than decodeStringList: members that are not text are skipped, so [1,"de"] gives
// "de" here and an empty list there.
std::string firstString(std::string_view text) {
  auto doc = lenient::Parse(text);
  if (!doc || !doc->Root().IsArray()) return "";
  for (json::Value v : doc->Root().Elements()) {
    if (v.IsString() && !v.String().empty()) return std::string(v.String());
  }
  return "";
}

base::Result<std::shared_ptr<Catalog>> Catalog::Open(const std::string& path) {
  std::shared_ptr<DB> db = DB::OpenReadOnly(path);
  // Runs in a lambda so that the statement and the lease are gone before the database is closed or
  // handed on.
  auto revision = [&]() -> base::Result<std::string> {
    SONAVEL_ASSIGN_OR_RETURN(auto conn, Lease(db));
    SONAVEL_ASSIGN_OR_RETURN(
        auto st, conn->Prepare("SELECT value FROM catalog_meta WHERE key = 'revision'"));
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return ErrNoRows;
    return st.ColumnText(0);
  }();
  // The result of Close is ignored so that the caller sees the error that came first.
  if (!revision) {
    base::Ignore(db->Close());
    return base::Errorf("catalog: {}: {}", path, revision.error());
  }
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Catalog>(new Catalog(std::move(db), path, std::move(*revision)));
}

base::Result<void> Catalog::Close() { return db_->Close(); }

base::Result<std::vector<std::string>> Catalog::StationIDs() const {
  SONAVEL_ASSIGN_OR_RETURN(auto conn, Lease(db_));
  SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare("SELECT id FROM station ORDER BY id"));
  std::vector<std::string> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(st.ColumnText(0));
  }
}

// Loads addresses and place texts into maps first, then walks the stations once and joins in
// memory, which avoids a lookup query per station.
base::Result<std::vector<Station>> Catalog::Stations() const {
  SONAVEL_ASSIGN_OR_RETURN(auto conn, Lease(db_));
  std::unordered_map<std::string, std::string> streams, places;
  {
    SONAVEL_ASSIGN_OR_RETURN(
        auto st, conn->Prepare("SELECT station_id, url FROM endpoint WHERE url IS NOT NULL "
                               "ORDER BY station_id, quality_rank, id"));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      // Rows arrive best first within a station and try_emplace keeps the first, which makes it
      // the primary address. Plain assignment would keep the worst.
      streams.try_emplace(st.ColumnText(0), st.ColumnText(1));
    }
  }
  {
    SONAVEL_ASSIGN_OR_RETURN(auto st,
                             conn->Prepare("SELECT station_id, locations FROM station_fts"));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      places[st.ColumnText(0)] = st.ColumnText(1);
    }
  }
  std::vector<Station> out;
  // Only a hint for reserve: if the count fails, the read goes on without it.
  if (auto count = conn->Prepare("SELECT count(*) FROM station"); count) {
    if (auto row = count->Step(); row && *row) out.reserve(count->ColumnInt64(0));
  }
  SONAVEL_ASSIGN_OR_RETURN(
      auto st,
      conn->Prepare(
          "SELECT id, name, description, genre_ids_json, logo_url, homepage_url, source_url, "
          "external_id, country_code, languages_json FROM station ORDER BY id"));
  ListMemo lists;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    Station s;
    s.ID = st.ColumnText(0);
    auto stream = streams.find(s.ID);
    // A station without an address is left out, so the result can be shorter than that of
    // StationIDs.
    if (stream == streams.end() || stream->second.empty()) continue;
    s.StreamURL = stream->second;
    s.Name = st.ColumnText(1);
    if (std::string d = st.ColumnText(2); !d.empty()) s.Taglines["en"] = d;
    const std::vector<std::string>& genres = lists.Get(st.ColumnText(3));
    // Genre is the first stored entry as it stands, while GenreIDs goes through Classify. An empty
    // list gives "other" here.
    s.Genre = genres.empty() ? "other" : genres.front();
    s.GenreIDs = Classify("", genres);
    s.LogoURL = st.ColumnText(4);
    s.Homepage = st.ColumnText(5);
    s.SourceURL = st.ColumnText(6);
    s.ExternalID = st.ColumnText(7);
    s.CountryCode = st.ColumnText(8);
    s.Languages = lists.Get(st.ColumnText(9));
    if (auto p = places.find(s.ID); p != places.end()) s.City = p->second;
    // Comes after the fields are filled, as it works on the station itself.
    s.applyDisplayName();
    out.push_back(std::move(s));
  }
  // The whole snapshot was walked for what `out` now holds; a program idling
  // in the tray need not keep every page of it mapped.
  conn->ReleaseMappedPages();
  return out;
}

base::Result<std::unordered_map<std::string, std::string>> Catalog::Aliases() const {
  SONAVEL_ASSIGN_OR_RETURN(auto conn, Lease(db_));
  SONAVEL_ASSIGN_OR_RETURN(auto st,
                           conn->Prepare("SELECT alias_id, station_id FROM station_alias"));
  std::unordered_map<std::string, std::string> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    // Should an alias occur twice, the later row wins.
    out[st.ColumnText(0)] = st.ColumnText(1);
  }
}

base::Result<std::unordered_set<std::string>> Catalog::TakenDown() const {
  SONAVEL_ASSIGN_OR_RETURN(auto conn, Lease(db_));
  SONAVEL_ASSIGN_OR_RETURN(auto st, conn->Prepare("SELECT station_id FROM takedown"));
  std::unordered_set<std::string> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.insert(st.ColumnText(0));
  }
}

// Unlike Stations, keeps stations without an address and marks them as not healthy.
base::Result<std::vector<DiscoverStation>> Catalog::DiscoverStations() const {
  SONAVEL_ASSIGN_OR_RETURN(auto conn, Lease(db_));
  SONAVEL_ASSIGN_OR_RETURN(
      auto st,
      conn->Prepare(
          "SELECT s.id, s.name, s.country_code, s.languages_json, s.genre_ids_json, s.popularity, "
          "EXISTS (SELECT 1 FROM endpoint e WHERE e.station_id = s.id AND e.auth_required = 0 "
          "AND e.url IS NOT NULL AND e.url <> '') FROM station s ORDER BY s.id"));
  std::vector<DiscoverStation> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    DiscoverStation d;
    d.ID = st.ColumnText(0);
    d.Name = st.ColumnText(1);
    d.Country = st.ColumnText(2);
    std::string lang = firstString(st.ColumnText(3));
    for (char& c : lang) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // "zh_Hant" is "zh_hant" by now and is cut to "zh". A text that begins with a separator is
    // left whole, since cutting at 0 would empty it.
    if (size_t cut = lang.find_first_of("-_"); cut != std::string::npos && cut > 0)
      lang.resize(cut);
    d.Language = lang;
    d.GenreIDs = decodeStringList(st.ColumnText(4));
    // NULL, zero and negative values stay 0. Adding 0.5 before the cast rounds to the nearest
    // millionth: 0.1234567 becomes 123457.
    if (!st.ColumnIsNull(5) && st.ColumnDouble(5) > 0) {
      d.Popularity = static_cast<int64_t>(st.ColumnDouble(5) * 1000000 + 0.5);
    }
    d.Healthy = st.ColumnInt64(6) != 0;
    out.push_back(std::move(d));
  }
  // As for Stations: every station was read and kept.
  conn->ReleaseMappedPages();
  return out;
}

}  // namespace sonavel::catalog
