/*
 * Station data from a port becomes display rows, genre sections and detail pages. Browse and
 * Genres use the port's database when it has one, and otherwise filter and count the in-memory
 * list. Favourites and details first map old identifiers through the aliases, then ask a
 * StationReader if the port is one, or else search the list. Taken-down stations are left out of
 * browsing, but favourites and details still show them, marked unavailable. Nothing is cached
 * between calls: each method reads the port anew and holds the shared snapshots while it works.
 */
#include "plugins/catalog/catalog.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/unicode/case.h"

namespace sonavel::plugins::catalog {

namespace {

// These bounds apply to the in-memory list; the database path passes on the caller's limit and
// offset as they are.
constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;

// The prefix alone decides: "cs_7" is custom, "st_1a" is from the catalogue.
std::string_view OriginOf(std::string_view id) {
  return id.starts_with("cs_") ? contracts::stations::kOriginCustom
                               : contracts::stations::kOriginCatalog;
}

Row RowOf(std::string_view lang, bool takenDown, const cat::Station& st) {
  Row r;
  r.Ref = {std::string(OriginOf(st.ID)), st.ID};
  r.Name = st.NameFor(lang);
  r.Genre = st.Genre;
  r.City = st.City;
  r.Country = st.CountryCode;
  // A custom station is never marked, even if its identifier is in the taken-down map.
  if (takenDown && r.Ref.Origin == contracts::stations::kOriginCatalog) {
    r.Available = false;
    r.Label = NotAvailable(lang);
  }
  return r;
}

// An entry whose value is false counts as not taken down, and so does a missing map.
bool Down(const TakenDownMap* down, const std::string& id) {
  if (!down) return false;
  auto it = down->find(id);
  return it != down->end() && it->second;
}

bool HasGenre(const cat::Station& st, const std::string& genre) {
  return std::find(st.GenreIDs.begin(), st.GenreIDs.end(), genre) != st.GenreIDs.end();
}

}  // namespace

pluginhost::Plugin Descriptor() {
  pluginhost::Plugin p{.ID = "sonavel.catalog", .Version = "1.0.0", .Active = true};
  p.Widgets = pluginhost::GroupWidgets("sonavel.catalog.", {"genreCloud", "status", "stationRows"});
  return p;
}

std::string NotAvailable(std::string_view lang) {
  return lang == "ru" ? "Недоступно" : "Not available";
}

Plugin::Plugin(std::shared_ptr<Port> port) : port_(std::move(port)) {}

// A port may implement DatabasePort and yet have no database catalogue; null then sends callers to
// the in-memory list. The pointer is borrowed from port_.
DatabasePort* Plugin::database() const {
  auto* db = dynamic_cast<DatabasePort*>(port_.get());
  return db && db->DatabaseCatalog() ? db : nullptr;
}

std::optional<cat::Station> Plugin::find(std::string_view id) const {
  std::string want(id);
  // One step only: with a to b and b to c in the map, a gives b.
  if (std::shared_ptr<const AliasMap> aliases = port_->Aliases()) {
    if (auto it = aliases->find(want); it != aliases->end()) want = it->second;
  }
  // The reader's answer is final; a station it lacks is not looked for in the list.
  if (auto* reader = dynamic_cast<StationReader*>(port_.get())) return reader->Station(want);
  if (std::shared_ptr<const std::vector<cat::Station>> all = port_->Stations()) {
    for (const cat::Station& st : *all) {
      if (st.ID == want) return st;
    }
  }
  return std::nullopt;
}

Page Plugin::Browse(const Query& q) const {
  Page page;
  if (DatabasePort* db = database()) {
    cat::StationQuery sq;
    if (!q.GenreID.empty()) sq.Genres = {q.GenreID};
    sq.Limit = q.Limit;
    sq.Offset = q.Offset;
    base::Result<std::vector<cat::Station>> found =
        db->BrowseCatalog(base::Context::Background(), sq);
    // The return type has no room for an error, so a failed query gives a page without rows.
    if (!found) return page;
    // The query returns one page only, so the full count comes from the facets. A genre they do
    // not list leaves Total untouched.
    if (std::shared_ptr<const cat::Facets> facets = db->CatalogFacets()) {
      if (q.GenreID.empty()) {
        page.Total = facets->Total;
      } else {
        for (const cat::GenreCount& g : facets->Genres) {
          if (g.ID == q.GenreID) page.Total = g.Count;
        }
      }
    }
    // The database's own queries leave taken-down stations out.
    for (const cat::Station& st : *found) page.Rows.push_back(RowOf(q.Lang, false, st));
    return page;
  }

  std::shared_ptr<const std::vector<cat::Station>> all = port_->Stations();
  std::shared_ptr<const TakenDownMap> down = port_->TakenDown();
  // The lower-cased name is worked out once per station, not at each comparison. The pointers lead
  // into *all, which the shared pointer above keeps alive.
  struct Keyed {
    std::string key;
    const cat::Station* st;
  };
  std::vector<Keyed> list;
  if (all) {
    for (const cat::Station& st : *all) {
      if (Down(down.get(), st.ID)) continue;
      if (!q.GenreID.empty() && !HasGenre(st, q.GenreID)) continue;
      list.push_back({base::unicode::SimpleLower(st.NameFor(q.Lang)), &st});
    }
  }
  std::sort(list.begin(), list.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    // std::sort may reorder equal elements, so the identifier settles equal names; otherwise a
    // station could appear on two pages or on none.
    return a.st->ID < b.st->ID;
  });
  const int n = static_cast<int>(list.size());
  int offset = std::clamp(q.Offset, 0, n);
  int limit = q.Limit <= 0 ? kDefaultLimit : std::min(q.Limit, kMaxLimit);
  // With 120 stations, offset 100 and limit 0, the limit becomes 50, end is min(120, 150) = 120
  // and 20 rows follow. An offset past the end gives no rows but the right Total.
  int end = std::min(n, offset + limit);
  for (int i = offset; i < end; ++i) page.Rows.push_back(RowOf(q.Lang, false, *list[i].st));
  page.Total = n;
  return page;
}

std::vector<GenreSection> Plugin::Genres(std::string_view lang) const {
  std::map<std::string, int64_t> counts;
  if (DatabasePort* db = database()) {
    if (std::shared_ptr<const cat::Facets> facets = db->CatalogFacets()) {
      for (const cat::GenreCount& g : facets->Genres) counts[g.ID] = g.Count;
    }
  } else if (std::shared_ptr<const std::vector<cat::Station>> all = port_->Stations()) {
    std::shared_ptr<const TakenDownMap> down = port_->TakenDown();
    // GenreCloud counts a whole list, so the visible stations are copied into one first.
    std::vector<cat::Station> shown;
    for (const cat::Station& st : *all) {
      if (!Down(down.get(), st.ID)) shown.push_back(st);
    }
    for (const cat::GenreCount& g : cat::GenreCloud(shown)) counts[g.ID] = g.Count;
  }
  std::vector<GenreSection> out;
  // Order comes from the fixed lists of groups and genres, not from the counts. Genres with no
  // stations are skipped, and a group left empty is dropped.
  for (const cat::GenreGroup& group : cat::GenreGroups()) {
    GenreSection section{group.ID, group.Name(lang), {}};
    for (const cat::Genre& g : cat::Genres()) {
      if (g.Group != group.ID) continue;
      auto it = counts.find(g.ID);
      if (it == counts.end() || it->second == 0) continue;
      section.Genres.push_back({g.ID, cat::GenreName(g.ID, lang), it->second});
    }
    if (!section.Genres.empty()) out.push_back(std::move(section));
  }
  return out;
}

std::vector<Row> Plugin::Favorites(const std::vector<std::string>& ids,
                                   std::string_view lang) const {
  std::shared_ptr<const TakenDownMap> down = port_->TakenDown();
  std::shared_ptr<const AliasMap> aliases = port_->Aliases();
  auto* reader = dynamic_cast<StationReader*>(port_.get());
  // Without a reader of single stations, the list is walked once for all
  // the favourites, not once for each.
  std::shared_ptr<const std::vector<cat::Station>> all;
  std::unordered_map<std::string_view, const cat::Station*> byID;
  if (!reader && (all = port_->Stations())) {
    byID.reserve(all->size());
    // The keys are views into the stations' own identifiers, so all must outlive byID. For a
    // repeated identifier the first station stays, as in find.
    for (const cat::Station& st : *all) byID.try_emplace(st.ID, &st);
  }
  std::vector<Row> out;
  std::unordered_set<std::string> emitted;
  for (const std::string& id : ids) {
    // Points into ids or the alias map, both of which outlive the loop, and so avoids a copy.
    const std::string* want = &id;
    if (aliases) {
      if (auto it = aliases->find(id); it != aliases->end()) want = &it->second;
    }
    std::optional<cat::Station> st;
    if (reader) {
      st = reader->Station(*want);
    } else if (auto it = byID.find(*want); it != byID.end()) {
      st = *it->second;
    }
    if (!st) continue;
    // Checked after aliases are resolved: if a is an alias of b, the favourites a and b give one
    // row, at the place of the first.
    if (!emitted.insert(st->ID).second) continue;
    out.push_back(RowOf(lang, Down(down.get(), st->ID), *st));
  }
  return out;
}

bool Plugin::AnyTakenDown() const {
  std::shared_ptr<const TakenDownMap> down = port_->TakenDown();
  if (!down) return false;
  // A non-empty map is not enough, since entries may be false.
  return std::any_of(down->begin(), down->end(), [](const auto& kv) { return kv.second; });
}

std::vector<Row> Plugin::UnavailableFavorites(const std::vector<std::string>& ids,
                                              std::string_view lang) const {
  std::shared_ptr<const TakenDownMap> down = port_->TakenDown();
  if (!down || down->empty()) return {};
  std::shared_ptr<const AliasMap> aliases = port_->Aliases();
  // Only the taken-down ones are looked up, so they are few; a station read
  // by its identifier carries that identifier.
  std::vector<std::string> gone;
  // The views refer to ids or the alias map, not to gone, whose strings move when it grows.
  std::unordered_set<std::string_view> asked;
  for (const std::string& id : ids) {
    const std::string* want = &id;
    if (aliases) {
      if (auto it = aliases->find(id); it != aliases->end()) want = &it->second;
    }
    if (Down(down.get(), *want) && asked.insert(*want).second) gone.push_back(*want);
  }
  if (gone.empty()) return {};
  std::vector<Row> out;
  for (Row& r : Favorites(gone, lang)) {
    // Favorites reads the taken-down map afresh, so a station restored in between drops out here,
    // as does a custom one.
    if (!r.Available) out.push_back(std::move(r));
  }
  return out;
}

base::Result<catalog::Details> Plugin::Details(const contracts::stations::StationRef& ref,
                                               std::string_view lang) const {
  SONAVEL_RETURN_IF_ERROR(ref.Validate());
  if (ref.Origin != contracts::stations::kOriginCatalog) {
    return base::Error::New("catalog plugin: reference is not a catalog station");
  }
  std::optional<cat::Station> st = find(ref.ID);
  if (!st) return base::Error::New("catalog plugin: station not found");
  catalog::Details d;
  // Carries the identifier of the station found, so a request through an alias comes back with the
  // current one.
  d.Ref = {std::string(contracts::stations::kOriginCatalog), st->ID};
  d.Name = st->NameFor(lang);
  d.Tagline = st->Tagline(lang);
  d.Description = st->Description;
  d.City = st->City;
  d.Homepage = st->Homepage;
  d.Country = st->CountryCode;
  d.Languages = st->Languages;
  for (const std::string& g : st->GenreIDs) d.Genres.push_back(cat::GenreName(g, lang));
  std::shared_ptr<const TakenDownMap> down = port_->TakenDown();
  // A taken-down station keeps all its details; only the flag and label change.
  if (Down(down.get(), st->ID)) {
    d.Available = false;
    d.Label = NotAvailable(lang);
  }
  return d;
}

}  // namespace sonavel::plugins::catalog
