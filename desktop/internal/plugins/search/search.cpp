/*
 * Answers station and genre queries for a search panel and filters option lists by the same folded
 * text. Search normalises the query, then either browses by genre, country or language or ranks
 * hits from the favorites, the text index and the genre names into tiers. The source may be an
 * in-memory station list or a database, and database() decides which path a request takes. The ID
 * index, genre counts, folded genre names and last recorded query are shared between calls and
 * guarded by one mutex. Commit records queries in the history and ResetHistory lets the last one
 * be recorded again.
 */
#include "plugins/search/search.h"

#include <algorithm>

#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "search/search.h"

namespace sonavel::plugins::search {

namespace {

// Each limit is both the maximum and the default, through Clamp: with 50, a request for 0, -1 or
// 51 gets 50.
constexpr int kSearchLimit = 50;
constexpr int kBrowseLimit = 100;

// The leading :: is needed because a plain search:: would name this plugin's own namespace.
std::string Fold(std::string_view s) { return ::sonavel::search::Fold(s); }

// The fields of a text between runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s) {
  // The results are views into s, so the caller's text must outlive them.
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  size_t pos = 0;
  while (pos < s.size()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(pos));
    bool space = base::unicode::IsWhiteSpace(d.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += d.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Splits at the blank character alone and drops empty pieces: "a  b" gives "a" and "b".
std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Plain substring matching in any order; an empty word list matches everything.
bool ContainsAll(std::string_view name, const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (name.find(w) == std::string_view::npos) return false;
  }
  return true;
}

// Whether `word` begins a blank-separated word of `name`.
bool BeginsAWord(std::string_view name, std::string_view word) {
  // Later occurrences count too: for "rock" in "carock rock" the hit at 2 follows a letter, but
  // the one at 7 follows a blank.
  for (size_t at = name.find(word); at != std::string_view::npos; at = name.find(word, at + 1)) {
    if (at == 0 || name[at - 1] == ' ') return true;
  }
  return false;
}

// Higher is better: 4 equal, 3 prefix, 2 every query word begins a word of the name, 1 the words
// merely occur, 0 at least one is absent. For "jazz fm", "smooth jazz fm" gets 2 and "acidjazz fm"
// gets 1. Both name and query must already be folded.
int TierOf(std::string_view name, std::string_view query, const std::vector<std::string>& words) {
  if (name == query) return 4;
  if (name.starts_with(query)) return 3;
  if (!ContainsAll(name, words)) return 0;
  for (const std::string& w : words) {
    if (!BeginsAWord(name, w)) return 1;
  }
  return 2;
}

// The station's name for ranking: in the language, else English, else its
// plain name; folded.
std::string RankingName(const cat::Station& s, std::string_view lang) {
  return Fold(s.NameFor(lang));
}

// No map means nothing is taken down, and an entry whose value is false does not count either.
bool TakenDown(const std::shared_ptr<const TakenDownMap>& down, const std::string& id) {
  if (!down) return false;
  auto it = down->find(id);
  return it != down->end() && it->second;
}

// Every query word occurs in the station's texts.
bool Matches(const cat::Station& s, std::string_view lang, const std::vector<std::string>& words) {
  // The texts are joined with blanks and folded once, so the query words may be spread over
  // different fields, such as one in the city and another in the genre.
  std::string all = s.Name + " " + s.Genre + " " + s.City + " " + s.Tagline(lang);
  for (const auto& [code, name] : s.Names) all += " " + name;
  for (const std::string& c : s.Categories) all += " " + c;
  for (const std::string& g : s.GenreIDs) all += " " + g;
  return ContainsAll(Fold(all), words);
}

int Clamp(int limit, int max) { return limit >= 1 && limit <= max ? limit : max; }

// Lower is better here, the reverse of TierOf: 0 prefix, 1 start of a later word, 2 inside a word,
// -1 no match.
int MatchRank(std::string_view key, std::string_view q) {
  if (key.starts_with(q)) return 0;
  size_t at = key.find(q);
  if (at == std::string_view::npos) return -1;
  for (size_t i = at; i != std::string_view::npos; i = key.find(q, i + 1)) {
    if (i > 0 && key[i - 1] == ' ') return 1;  // a word of the key begins with it
  }
  return 2;
}

}  // namespace

pluginhost::Plugin Descriptor() {
  pluginhost::Plugin p{.ID = "sonavel.search", .Version = "1.0.0", .Active = true};
  p.Widgets = pluginhost::GroupWidgets("sonavel.search.", {"field", "scope", "results"});
  return p;
}

// Keeps the options with a matching key, ordered by their best key's rank. The query is folded but
// the keys are compared as they stand, so callers must supply folded keys. An empty query returns
// the list unchanged.
std::vector<Option> Options(std::vector<Option> options, std::string_view query) {
  std::string q = Fold(query);
  if (q.empty()) return options;
  std::vector<std::pair<int, Option>> scored;
  for (Option& o : options) {
    int best = -1;
    for (const std::string& k : o.Keys) {
      int r = MatchRank(k, q);
      if (r >= 0 && (best < 0 || r < best)) best = r;
    }
    if (best >= 0) scored.emplace_back(best, std::move(o));
  }
  // Stability keeps options of equal rank in the order they came in.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Option> out;
  out.reserve(scored.size());
  for (auto& [rank, o] : scored) out.push_back(std::move(o));
  return out;
}

// The index and source are used without a null check, so both must be set; the history may be
// null.
Plugin::Plugin(std::shared_ptr<Index> index, std::shared_ptr<Source> source,
               std::shared_ptr<History> history)
    : ix_(std::move(index)), src_(std::move(source)), hist_(std::move(history)) {}

// Returns a borrowed pointer owned by src_, or null when the source is not a database or says it
// has no catalog there.
databaseSource* Plugin::database() const {
  auto* db = dynamic_cast<databaseSource*>(src_.get());
  return db && db->DatabaseCatalog() ? db : nullptr;
}

// The caller must hold mu_. The list is recognised by size and address of its first element.
// Holding byIDList_ keeps that array alive, so a newer list cannot reuse its address and pass for
// the old one.
void Plugin::indexLocked(const std::shared_ptr<const std::vector<cat::Station>>& list) {
  const cat::Station* first = list && !list->empty() ? list->data() : nullptr;
  size_t size = list ? list->size() : 0;
  // The flag tells a cache never built from one built for an empty list, as both have size 0 and a
  // null first element.
  if (byIDBuilt_ && size == byIDSize_ && first == byIDFirst_) return;
  byID_.clear();
  byID_.reserve(size);
  for (size_t i = 0; i < size; ++i) byID_.try_emplace((*list)[i].ID, i);  // the first one wins
  byIDList_ = list;
  byIDFirst_ = first;
  byIDSize_ = size;
  byIDBuilt_ = true;
  // The genre counts were derived from the previous list.
  cloud_.reset();
}

// Null means the ID is unknown. The database path makes a fresh station object and takes no lock;
// the list path uses the shared index.
std::shared_ptr<const cat::Station> Plugin::station(
    databaseSource* db, const std::shared_ptr<const std::vector<cat::Station>>& list,
    std::string_view id) {
  if (db) {
    std::optional<cat::Station> s = db->Station(id);
    if (!s) return nullptr;
    return std::make_shared<const cat::Station>(std::move(*s));
  }
  std::scoped_lock lock(mu_);
  indexLocked(list);
  auto it = byID_.find(std::string(id));
  if (it == byID_.end()) return nullptr;
  // The list is immutable: the hit shares it instead of copying the station.
  return std::shared_ptr<const cat::Station>(byIDList_, &(*byIDList_)[it->second]);
}

// Looked up and folded once per genre ID; the names do not depend on the station list, so a new
// list leaves them valid. A copy is returned because the lock ends with the call.
std::vector<std::string> Plugin::genreNames(std::string_view id) {
  std::scoped_lock lock(mu_);
  std::string key(id);
  if (auto it = genreFor_.find(key); it != genreFor_.end()) return it->second;
  std::vector<std::string> names = cat::GenreNames(id);
  for (std::string& n : names) n = Fold(n);
  genreFor_.emplace(std::move(key), names);
  return names;
}

// Returning by value releases mu_ before Search loops over the counts and calls genreNames, which
// takes the same mutex.
std::vector<cat::GenreCount> Plugin::genreCounts(
    databaseSource* db, const std::shared_ptr<const std::vector<cat::Station>>& list) {
  if (db) {
    std::shared_ptr<const cat::Facets> f = db->CatalogFacets();
    return f ? f->Genres : std::vector<cat::GenreCount>();
  }
  // The counts of one list never change, so they are kept with its index.
  std::scoped_lock lock(mu_);
  indexLocked(list);
  if (!cloud_) {
    cloud_ = byIDList_ ? cat::GenreCloud(*byIDList_) : std::vector<cat::GenreCount>();
  }
  return *cloud_;
}

base::Result<std::vector<Hit>> Plugin::Search(const base::Context& ctx, const Request& req) {
  if (ctx.Done()) return ctx.Err();
  words w;
  std::vector<std::string_view> kept;
  for (std::string_view f : Fields(req.Text)) {
    if (base::unicode::EqualFold(f, "#nearby")) {
      w.nearby = true;
    } else {
      kept.push_back(f);
    }
  }
  std::string joined;
  for (std::string_view f : kept) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  // The text is split after folding and w.text is rebuilt from the pieces, so names are compared
  // with single blanks between words. "jazz  #NEARBY fm" leaves "jazz fm" to be folded; "#nearby"
  // alone leaves no words and returns nothing.
  w.list = SplitBlanks(Fold(joined));
  if (w.list.empty()) return std::vector<Hit>();
  for (const std::string& word : w.list) {
    if (!w.text.empty()) w.text += ' ';
    w.text += word;
  }

  databaseSource* db = database();
  const int scope = req.Scope;
  if (db && (scope == ScopeGenreBrowse || scope == ScopeCountries || scope == ScopeLanguages)) {
    return databaseBrowse(ctx, db, req, w);
  }
  if (scope == ScopeGenreBrowse) return genreStations(req, w);

  std::shared_ptr<const std::vector<cat::Station>> list = src_->Stations();
  std::shared_ptr<const TakenDownMap> down = src_->TakenDown();
  const int limit = Clamp(req.Limit, kSearchLimit);
  std::vector<Hit> nearby;
  // One bucket for each tier from 0 to 4.
  std::vector<Hit> stations[5];
  std::vector<Genre> genres[5];

  // Favorites are filtered by Matches, not by the index. One found by its city or genre can
  // therefore have tier 0 for its name and still be listed.
  if (scope == ScopeFavorites) {
    for (const std::string& id : src_->Favorites()) {
      std::shared_ptr<const cat::Station> s = station(db, list, id);
      if (!s || TakenDown(down, s->ID) || !Matches(*s, req.Lang, w.list)) continue;
      int tier = TierOf(RankingName(*s, req.Lang), w.text, w.list);
      stations[tier].push_back({.Station = std::move(s), .Tier = tier});
    }
  } else if (scope != ScopeGenres) {
    // The index gets the raw text, including the "#nearby" mark; a position is added only when
    // that mark was present.
    IndexQuery q{.Text = req.Text, .Limit = limit};
    if (w.nearby) q.Near = req.Near;
    SONAVEL_ASSIGN_OR_RETURN(std::vector<IndexHit> hits, ix_->Search(ctx, q));
    for (const IndexHit& h : hits) {
      std::shared_ptr<const cat::Station> s = station(db, list, h.StationID);
      // An index entry whose station is no longer known, or is taken down, is dropped.
      if (!s || TakenDown(down, h.StationID)) continue;
      // Nearby hits bypass the tiers and keep the order the index gave them.
      if (w.nearby) {
        nearby.push_back({.Station = std::move(s), .DistanceKM = h.DistanceKM, .Custom = h.Custom});
        continue;
      }
      int tier = TierOf(RankingName(*s, req.Lang), w.text, w.list);
      stations[tier].push_back(
          {.Station = std::move(s), .Tier = tier, .DistanceKM = h.DistanceKM, .Custom = h.Custom});
    }
  }

  if ((scope == ScopeAll || scope == ScopeGenres) && !w.nearby) {
    for (const cat::GenreCount& g : genreCounts(db, list)) {
      int tier = 0;
      for (const std::string& name : genreNames(g.ID)) {
        tier = std::max(tier, TierOf(name, w.text, w.list));
      }
      // Unlike a station, a genre with tier 0 has no other reason to be shown.
      if (tier > 0) genres[tier].push_back({g.ID, g.Count});
    }
  }

  std::vector<Hit> out = std::move(nearby);
  // Best tier first, and within a tier genres by falling count ahead of the stations, which keep
  // their source order. The limit is applied last, so genres can push out lower stations.
  for (int tier = 4; tier >= 0; --tier) {
    std::stable_sort(genres[tier].begin(), genres[tier].end(),
                     [](const Genre& a, const Genre& b) { return a.Count > b.Count; });
    for (Genre& g : genres[tier]) out.push_back({.Genre = std::move(g), .Tier = tier});
    for (Hit& h : stations[tier]) out.push_back(std::move(h));
  }
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// Stations share many genre texts, so the tier is remembered per text. The memo is valid for one
// query and language only, and genreStations creates a new one for each call.
int Plugin::genreTier(const std::string& text, const Request& req, const words& w,
                      std::unordered_map<std::string, int>& memo) {
  if (auto it = memo.find(text); it != memo.end()) return it->second;
  int tier = TierOf(Fold(cat::GenreName(text, req.Lang)), w.text, w.list);
  for (const std::string& name : genreNames(text)) {
    tier = std::max(tier, TierOf(name, w.text, w.list));
  }
  memo.emplace(text, tier);
  return tier;
}

base::Result<std::vector<Hit>> Plugin::genreStations(const Request& req, const words& w) {
  std::shared_ptr<const TakenDownMap> down = src_->TakenDown();
  std::shared_ptr<const std::vector<cat::Station>> list = src_->Stations();
  std::unordered_map<std::string, int> memo;
  struct row {
    size_t index;
    int tier;
    std::string name;
  };
  std::vector<row> rows;
  const size_t n = list ? list->size() : 0;
  for (size_t i = 0; i < n; ++i) {
    const cat::Station& s = (*list)[i];
    if (TakenDown(down, s.ID)) continue;
    int tier = 0;
    auto consider = [&](const std::string& text) {
      if (!text.empty()) tier = std::max(tier, genreTier(text, req, w, memo));
    };
    // The station's tier is the best over its genre, categories and genre IDs.
    consider(s.Genre);
    for (const std::string& c : s.Categories) consider(c);
    for (const std::string& g : s.GenreIDs) consider(g);
    if (tier > 0) rows.push_back({i, tier, RankingName(s, req.Lang)});
  }
  // The ID settles equal tiers and names. std::sort is not stable, and paging by offset needs the
  // same order on each call.
  std::sort(rows.begin(), rows.end(), [&](const row& a, const row& b) {
    if (a.tier != b.tier) return a.tier > b.tier;
    if (a.name != b.name) return a.name < b.name;
    return (*list)[a.index].ID < (*list)[b.index].ID;
  });
  const size_t offset = req.Offset < 0 ? 0 : static_cast<size_t>(req.Offset);
  std::vector<Hit> out;
  if (offset >= rows.size()) return out;
  // With 250 rows, offset 200 and limit 0, the page size becomes 100 and the end is min(250, 300)
  // = 250, so 50 hits are returned.
  const size_t end =
      std::min(rows.size(), offset + static_cast<size_t>(Clamp(req.Limit, kBrowseLimit)));
  for (size_t i = offset; i < end; ++i) {
    // Shares ownership of the whole list instead of copying the station, so a hit keeps the list
    // alive.
    out.push_back({.Station = std::shared_ptr<const cat::Station>(list, &(*list)[rows[i].index]),
                   .Tier = rows[i].tier});
  }
  return out;
}

base::Result<std::vector<Hit>> Plugin::databaseBrowse(const base::Context& ctx, databaseSource* db,
                                                      const Request& req, const words& w) {
  cat::StationQuery q{.Limit = Clamp(req.Limit, kBrowseLimit), .Offset = req.Offset};
  if (req.Scope == ScopeCountries) {
    // Without codes the query would carry no country filter, so the answer is empty instead.
    if (req.Codes.empty()) return std::vector<Hit>();
    q.Countries = req.Codes;
  } else if (req.Scope == ScopeLanguages) {
    if (req.Codes.empty()) return std::vector<Hit>();
    q.Languages = req.Codes;
  } else {
    std::shared_ptr<const cat::Facets> facets = db->CatalogFacets();
    if (facets) {
      for (const cat::GenreCount& g : facets->Genres) {
        for (const std::string& name : genreNames(g.ID)) {
          if (TierOf(name, w.text, w.list) > 0) {
            q.Genres.push_back(g.ID);
            // One matching name is enough; going on could add the same genre twice.
            break;
          }
        }
      }
    }
    if (q.Genres.empty()) return std::vector<Hit>();
  }
  SONAVEL_ASSIGN_OR_RETURN(std::vector<cat::Station> found, db->BrowseCatalog(ctx, q));
  std::vector<Hit> out;
  for (cat::Station& s : found) {
    // Filtering follows the database's paging, so a page can hold fewer hits than the limit while
    // more remain.
    if (TakenDown(src_->TakenDown(), s.ID)) continue;
    out.push_back({.Station = std::make_shared<const cat::Station>(std::move(s))});
  }
  return out;
}

// Skips a query that folds to the same text as the last recorded one; A, B, A is recorded three
// times. The history receives the trimmed text as typed, not the folded form.
base::Result<void> Plugin::Commit(std::string_view query) {
  std::string_view trimmed = base::unicode::TrimWhiteSpace(query);
  std::string folded = Fold(trimmed);
  if (folded.empty()) return base::Ok();
  std::scoped_lock lock(mu_);
  if (haveLast_ && folded == last_) return base::Ok();
  // A panel-only plugin has no history: nothing to record, nothing failed.
  if (!hist_) return base::Ok();
  // last_ changes only after a successful write, so a failed query can be committed again. The
  // lock spans the write, which keeps two equal commits from both being recorded.
  SONAVEL_RETURN_IF_ERROR(hist_->AddSearch(trimmed));
  last_ = std::move(folded);
  haveLast_ = true;
  return base::Ok();
}

// Forgets just the remembered query and leaves the stored history alone; the same text can then be
// recorded anew.
void Plugin::ResetHistory() {
  std::scoped_lock lock(mu_);
  last_.clear();
  haveLast_ = false;
}

}  // namespace sonavel::plugins::search
