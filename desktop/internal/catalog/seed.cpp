/*
 * Turns a list of stations into a complete SQLite catalog file and installs the built-in one when
 * the active catalog does not open or is an older seed. Rows go in parents first within one
 * transaction, so a failed build never commits a partial catalog. Installation builds and
 * validates in a staging directory, moves the finished file into its revision directory and then
 * switches the active pointer, in that order. A separate in-memory merge fills gaps in stations
 * from their built-in counterparts.
 */
#include "catalog/seed.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/files/files.h"
#include "base/format.h"
#include "base/json/write.h"
#include "base/sqlite/sqlite.h"
#include "base/utf8.h"
#include "catalog/folder.h"
#include "catalog/genres.h"
#include "catalog/reader.h"
#include "catalog/snapshot.h"
#include "catalog/stationlist.h"

namespace sonavel::catalog {
namespace {

namespace fs = std::filesystem;
using base::sqlite::Database;
using base::sqlite::Statement;

// The result goes into columns that the schema requires to be JSON arrays, so a writer failure
// falls back to an empty array rather than to an empty string, which would break the CHECK.
std::string JSONList(const std::vector<std::string>& items) {
  base::json::Writer w(base::json::Escaping::kHtmlSafe);
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
  return w.Finish().value_or("[]");
}

// Values follow the map's key order, after the optional first text. With first "Twice" and one
// value "Дважды" the result is "Twice Дважды"; without a first text there is no leading space.
std::string JoinValues(const std::map<std::string, std::string>& m, std::string first = "") {
  for (const auto& [k, v] : m) {
    if (!first.empty()) first += ' ';
    first += v;
  }
  return first;
}

// A value that is not kept becomes NULL. The nullable columns reject malformed text but accept
// NULL, so dropping the value saves the row.
base::Result<void> BindOptional(Statement& st, int i, const std::string& v, bool keep) {
  return keep ? st.BindText(i, v) : st.BindNull(i);
}

// The genre identifiers in order of first appearance: each station's Genre,
// then its GenreIDs.
std::vector<std::string> GenreRows(const std::vector<Station>& stations) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Station& s : stations) {
    // The set filters repeats across all stations, since genre.id is a primary key and a second
    // insert of the same identifier would fail the build. An empty Genre is passed on too, and the
    // schema's CHECK on the identifier then rejects it.
    if (seen.insert(s.Genre).second) out.push_back(s.Genre);
    for (const std::string& g : s.GenreIDs) {
      if (seen.insert(g).second) out.push_back(g);
    }
  }
  return out;
}

base::Result<void> InsertGenres(Database& db, const std::vector<Station>& stations) {
  SONAVEL_ASSIGN_OR_RETURN(auto st, db.Prepare("INSERT INTO genre(id, name) VALUES(?, ?)"));
  for (const std::string& id : GenreRows(stations)) {
    std::string name = GenreName(id, "en");
    // GenreName returning the identifier itself is taken as having no English name, and the
    // identifier with its first letter raised stands in: "jazz-blues-classics" becomes
    // "Jazz-blues-classics".
    if (name == id && !name.empty()) name[0] = static_cast<char>(std::toupper(name[0]));
    // The lambda gathers reset, binds and run into one result, so a failure in any of them gets
    // the same genre prefix below.
    auto r = [&]() -> base::Result<void> {
      SONAVEL_RETURN_IF_ERROR(st.Reset());
      SONAVEL_RETURN_IF_ERROR(st.BindText(1, id));
      SONAVEL_RETURN_IF_ERROR(st.BindText(2, name));
      return st.Run();
    }();
    if (!r) return base::Errorf("genre {}: {}", base::Q(id), r.error());
  }
  return base::Ok();
}

base::Result<void> InsertStation(Statement& st, const Station& s) {
  SONAVEL_RETURN_IF_ERROR(st.Reset());
  // Genre leads and GenreIDs follow without repeats: "jazz-blues-classics" with {"jazz", "blues"}
  // is stored as three identifiers in that order.
  std::vector<std::string> genres{s.Genre};
  for (const std::string& g : s.GenreIDs) {
    if (std::find(genres.begin(), genres.end(), g) == genres.end()) genres.push_back(g);
  }
  // Without an English tagline the description is empty. The cut counts bytes while the schema
  // limits characters to 2000, so text cut here cannot exceed that limit.
  auto en = s.Taglines.find("en");
  // Cut at a character boundary, so the text stays valid UTF-8.
  std::string description(
      base::utf8::CutBytes(en == s.Taglines.end() ? std::string_view() : en->second, 2000));
  SONAVEL_RETURN_IF_ERROR(st.BindText(1, s.ID));
  // Falling back to the station ID keeps external_id distinct, because the schema allows each
  // value once per network.
  SONAVEL_RETURN_IF_ERROR(st.BindText(2, s.ExternalID.empty() ? s.ID : s.ExternalID));
  SONAVEL_RETURN_IF_ERROR(st.BindText(3, s.Name));
  SONAVEL_RETURN_IF_ERROR(st.BindText(4, description));
  SONAVEL_RETURN_IF_ERROR(BindOptional(st, 5, s.CountryCode, !s.CountryCode.empty()));
  SONAVEL_RETURN_IF_ERROR(st.BindText(6, JSONList(s.Languages)));
  SONAVEL_RETURN_IF_ERROR(st.BindText(7, JSONList(genres)));
  // The schema accepts https logos alone, so a logo on plain http is stored as NULL.
  SONAVEL_RETURN_IF_ERROR(BindOptional(st, 8, s.LogoURL, s.LogoURL.starts_with("https://")));
  SONAVEL_RETURN_IF_ERROR(BindOptional(st, 9, s.Homepage, s.Homepage.starts_with("http")));
  SONAVEL_RETURN_IF_ERROR(BindOptional(st, 10, s.SourceURL, s.SourceURL.starts_with("http")));
  SONAVEL_RETURN_IF_ERROR(st.BindDouble(11, s.Popularity));
  return st.Run();
}

// Writes the main stream address first and the further streams after it, so the rank follows the
// list order. A station whose addresses are all skipped gets no endpoint and no error here;
// ValidateSnapshot reports it later under V6.
base::Result<void> InsertEndpoints(Statement& st, const Station& s) {
  std::vector<std::string> taken;
  std::vector<std::string> addresses{s.StreamURL};
  for (const Stream& x : s.Streams) addresses.push_back(x.URL);
  for (const std::string& a : addresses) {
    if (!a.starts_with("http://") && !a.starts_with("https://")) continue;
    if (std::find(taken.begin(), taken.end(), a) != taken.end()) continue;
    taken.push_back(a);
    // Counting accepted addresses makes ranks start at 1, as the schema demands, and leaves no
    // gaps. For st_2a with addresses A, A, B the rows are ep_st_2a_1 for A and ep_st_2a_2 for B.
    int64_t n = static_cast<int64_t>(taken.size());
    SONAVEL_RETURN_IF_ERROR(st.Reset());
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, fmt::format("ep_{}_{}", s.ID, n)));
    SONAVEL_RETURN_IF_ERROR(st.BindText(2, s.ID));
    SONAVEL_RETURN_IF_ERROR(st.BindText(3, a));
    SONAVEL_RETURN_IF_ERROR(st.BindText(4, transportOf(a)));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(5, n));
    SONAVEL_RETURN_IF_ERROR(st.Run());
  }
  return base::Ok();
}

// Unlike the station row, this one carries the names and taglines of all languages, so a search
// can match any of them. Bind positions follow the column list prepared in InsertRows; the
// language and alias columns stay empty.
base::Result<void> InsertSearchRow(Statement& st, const Station& s) {
  std::string genres;
  for (const std::string& g : GenreNames(s.Genre)) genres += (genres.empty() ? "" : " ") + g;
  for (const std::string& c : s.Categories) genres += (genres.empty() ? "" : " ") + c;
  SONAVEL_RETURN_IF_ERROR(st.Reset());
  SONAVEL_RETURN_IF_ERROR(st.BindText(1, s.ID));
  SONAVEL_RETURN_IF_ERROR(st.BindText(2, JoinValues(s.Names, s.Name)));
  SONAVEL_RETURN_IF_ERROR(st.BindText(3, "Sonavel"));
  SONAVEL_RETURN_IF_ERROR(st.BindText(4, JoinValues(s.Taglines)));
  SONAVEL_RETURN_IF_ERROR(st.BindText(5, genres));
  SONAVEL_RETURN_IF_ERROR(st.BindText(6, ""));
  SONAVEL_RETURN_IF_ERROR(st.BindText(7, s.City));
  SONAVEL_RETURN_IF_ERROR(st.BindText(8, ""));
  return st.Run();
}

// The order matters because foreign keys are enforced: the network must exist before its stations,
// and a station before its endpoints. The three statements are prepared once and reset for each
// station.
base::Result<void> InsertRows(Database& db, const std::vector<Station>& stations,
                              const SnapshotMeta& meta) {
  {
    SONAVEL_ASSIGN_OR_RETURN(auto st,
                             db.Prepare("INSERT INTO catalog_meta(key, value) VALUES(?, ?)"));
    for (auto [k, v] : {std::pair<std::string_view, std::string_view>{"schema_version", "1"},
                        {"revision", meta.Revision},
                        {"created_at", meta.CreatedAt},
                        {"source_note", meta.SourceNote}}) {
      SONAVEL_RETURN_IF_ERROR(st.Reset());
      SONAVEL_RETURN_IF_ERROR(st.BindText(1, k));
      SONAVEL_RETURN_IF_ERROR(st.BindText(2, v));
      SONAVEL_RETURN_IF_ERROR(st.Run());
    }
  }
  SONAVEL_RETURN_IF_ERROR(
      db.Exec("INSERT INTO network(id, name, provider_type, source, revision) "
              "VALUES('sonavel-builtin', 'Sonavel', 'static', 'curated', 1)"));
  SONAVEL_RETURN_IF_ERROR(InsertGenres(db, stations));
  // Parameters are numbered because fixed values for network, source and revision sit between
  // them; the numbers are the bind positions used in InsertStation, not the column positions.
  SONAVEL_ASSIGN_OR_RETURN(
      auto station,
      db.Prepare(
          "INSERT INTO station(id, network_id, external_id, name, description, country_code, "
          "languages_json, genre_ids_json, logo_url, homepage_url, source, source_url, popularity, "
          "revision) VALUES(?1, 'sonavel-builtin', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'curated', ?10, "
          "?11, 1)"));
  SONAVEL_ASSIGN_OR_RETURN(auto endpoint,
                           db.Prepare("INSERT INTO endpoint(id, station_id, url, transport, "
                                      "quality_rank) VALUES(?, ?, ?, ?, ?)"));
  SONAVEL_ASSIGN_OR_RETURN(
      auto fts,
      db.Prepare(
          "INSERT INTO station_fts(station_id, name, network_name, description, genres, languages, "
          "locations, aliases) VALUES(?, ?, ?, ?, ?, ?, ?, ?)"));
  for (const Station& s : stations) {
    if (auto r = InsertStation(station, s); !r)
      return base::Errorf("station {}: {}", base::Q(s.ID), r.error());
    if (auto r = InsertEndpoints(endpoint, s); !r) {
      return base::Errorf("endpoint of {}: {}", base::Q(s.ID), r.error());
    }
    SONAVEL_RETURN_IF_ERROR(InsertSearchRow(fts, s));
  }
  return base::Ok();
}

// Filesystem errors are dropped, a missing path included, which lets the cleanup run from a
// destructor.
void RemoveAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

base::Result<void> buildSnapshot(const std::string& path, const std::vector<Station>& stations,
                                 const SnapshotMeta& meta) {
  std::error_code ec;
  // The schema creates its tables unconditionally, so it would fail on a database that already has
  // them.
  fs::remove(path, ec);
  SONAVEL_ASSIGN_OR_RETURN(Database db,
                           Database::Open(path, {.pragmas = {"PRAGMA foreign_keys = ON"}}));
  {
    SONAVEL_ASSIGN_OR_RETURN(auto tx, base::sqlite::Transaction::Begin(db));
    if (auto r = db.Exec(SchemaText()); !r) return base::Errorf("seed schema: {}", r.error());
    SONAVEL_RETURN_IF_ERROR(InsertRows(db, stations, meta));
    SONAVEL_RETURN_IF_ERROR(tx.Commit());
  }
  return db.Close();
}

base::Result<void> buildSeed(const std::string& path, const std::vector<Station>& stations,
                             std::string_view revision) {
  return buildSnapshot(path, stations, SnapshotMeta{std::string(revision)});
}

bool isOlderSeed(std::string_view r) {
  if (r.size() < 11 || !r.starts_with("2026-01-01.")) return false;
  // CompareRevisions may give no order, and such a revision counts as not older, so EnsureSeed
  // leaves it in place.
  auto c = CompareRevisions(r, kSeedRevision);
  return c && *c < 0;
}

std::string_view transportOf(std::string_view address) {
  std::string a(address);
  for (char& c : a) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Without "?" or "#" the search gives npos and the whole address is kept.
  a = a.substr(0, a.find_first_of("?#"));
  size_t dot = a.rfind('.'), slash = a.rfind('/');
  std::string ext =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? a.substr(dot) : "";
  if (ext == ".m3u8") return "hls";
  if (ext == ".m3u" || ext == ".pls" || ext == ".xspf") return "playlist";
  return "direct";
}

void Overlay(std::vector<Station>& base, const std::vector<Station>& builtin) {
  // Keys and pointers refer into builtin, which must stay unchanged while the map is used. For a
  // repeated ID the last station wins.
  std::unordered_map<std::string_view, const Station*> byID;
  for (const Station& b : builtin) byID[b.ID] = &b;
  auto merge = [](std::map<std::string, std::string>& mine,
                  const std::map<std::string, std::string>& theirs) {
    if (mine.empty()) {
      mine = theirs;
      return;
    }
    for (const auto& [lang, text] : theirs) {
      auto it = mine.find(lang);
      // Existing text is kept; a missing or empty entry is filled, and an empty built-in text
      // never adds one. A base with "ru" alone gains "en" and keeps its own "ru".
      if (!text.empty() && (it == mine.end() || it->second.empty())) mine[lang] = text;
    }
  };
  for (Station& s : base) {
    if (auto it = byID.find(s.ID); it != byID.end()) {
      const Station& b = *it->second;
      merge(s.Names, b.Names);
      merge(s.Taglines, b.Taglines);
      if (s.Categories.empty()) s.Categories = b.Categories;
      if (s.GenreIDs.empty()) s.GenreIDs = b.GenreIDs;
      if (s.Languages.empty()) s.Languages = b.Languages;
      if (s.Streams.empty()) s.Streams = b.Streams;
      if (s.Description.empty()) s.Description = b.Description;
      if (s.City.empty()) s.City = b.City;
    }
    // This runs after the merge so that Classify sees categories just taken from the built-in
    // station, and outside the match so that unmatched stations are classified too.
    if (s.GenreIDs.empty()) s.GenreIDs = Classify(s.Genre, s.Categories);
  }
}

base::Result<void> Store::EnsureSeed() const {
  if (auto cat = OpenActive(); cat) {
    // The catalog was opened just to prove that it can be, so it is closed before the decision on
    // the pointer.
    base::Ignore((*cat)->Close());
    std::optional<ActivePointer> active = Active();
    if (!active || !isOlderSeed(active->Revision)) return base::Ok();
  }
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Station> stations, Parse(BuiltinStationList()));
  const fs::path staging = stagingDir();
  // Clears what an interrupted earlier run may have left behind.
  RemoveAll(staging);
  SONAVEL_RETURN_IF_ERROR(base::files::MkdirAll(staging, 0700));
  // Removes the staging directory on every return below, whether the installation succeeded or
  // failed.
  struct Gone {
    fs::path p;
    ~Gone() { RemoveAll(p); }
  } gone{staging};
  const fs::path db = staging / "catalog.db";
  SONAVEL_RETURN_IF_ERROR(buildSeed(db.string(), stations, kSeedRevision));
  SONAVEL_RETURN_IF_ERROR(ValidateSnapshot(db.string(), kSeedRevision));
  // The target is cleared only after the new file has passed validation, so a failed build leaves
  // the installed revisions untouched.
  RemoveAll(revisionDir(kSeedRevision));
  SONAVEL_RETURN_IF_ERROR(base::files::MkdirAll(revisionDir(kSeedRevision), 0700));
  std::error_code ec;
  fs::rename(db, DBPath(kSeedRevision), ec);
  if (ec) return base::files::SysError("rename", db, ec.value());
  // The pointer switches after the rename, so it never names a seed that is not in place yet.
  // Pruning comes last, when the older revisions are no longer needed.
  SONAVEL_RETURN_IF_ERROR(setActive(kSeedRevision, ""));
  prune({std::string(kSeedRevision)});
  return base::Ok();
}

}  // namespace sonavel::catalog
