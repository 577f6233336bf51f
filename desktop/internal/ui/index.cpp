/*
 * Turns stations into searchable text and genre tags, and answers queries from what it has cached.
 * Station fields and queries both go through fold, so matching is a plain substring search on
 * folded text. stationIndex::filter builds one search string per station when needed, splits the
 * query into tokens and keeps the stations that contain them all. Tags come either from takeFacets
 * or, failing that, from tagList, which counts the stations on first use and also fills the styles
 * that tagStyles::of reads.
 */
#include "ui/index.h"

#include <array>

#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "catalog/genres.h"
#include "ui/fold.h"

namespace sonavel::ui {

// Returns a changed copy and leaves this set as it was; an unknown kind gives an unchanged copy.
// Codes are normalised by case, so country "de" is stored as "DE" and language "DE" as "de".
filterSet filterSet::with(int kind, std::string_view value) const {
  filterSet out = *this;
  switch (kind) {
    case filterGenre:
      // An empty value clears the genre without going through GenreID.
      out.genre = value.empty() ? std::string() : catalog::GenreID(value);
      break;
    case filterCountry:
      out.country = base::unicode::ToUpper(value);
      break;
    case filterLanguage:
      out.language = base::unicode::ToLower(value);
      break;
    case filterPodcat:
      out.podcat = std::string(value);
      break;
    default:
      break;
  }
  return out;
}

// Tries the tag as a genre of its own, then the voted styles, then a hash. "custom" skips the
// first step, so it can still get a voted or hashed genre.
genre tagStyles::of(std::string_view tagText) const {
  std::string f = fold(tagText);
  if (f != "custom" && hasGenre(f)) return genreOf(f);
  if (auto it = byKey.find(f); it != byKey.end()) return it->second;
  // A stable pick for tags nobody styled: the same tag gets the same genre
  // in every run.
  static constexpr std::array<std::string_view, 8> kFallback = {
      "pop", "rock", "folk", "hiphop", "sports", "world", "ambient", "electronic"};
  // The hash wraps at 16 bits. For the folded text "ab" it goes from 97 to 97 * 31 + 98 = 3105,
  // and 3105 % 8 = 1 picks "rock". Reordering or resizing kFallback changes the genre of unstyled
  // tags.
  uint16_t h = 0;
  for (size_t i = 0; i < f.size();) {
    auto d = base::utf8::DecodeRune(std::string_view(f).substr(i));
    h = uint16_t(h * 31u + uint32_t(d.rune));
    // Stepping at least one byte guarantees that the loop ends.
    i += d.width == 0 ? 1 : d.width;
  }
  return genreOf(kFallback[h % kFallback.size()]);
}

std::vector<tag> tagCloud(std::span<const catalog::Station> stations) {
  std::vector<tag> out;
  std::vector<catalog::Station> all(stations.begin(), stations.end());
  for (const catalog::GenreCount& g : catalog::GenreCloud(all)) {
    out.push_back({g.ID, int(g.Count)});
  }
  return out;
}

// Each station votes for its own genre under each of its genre ids. The keys are folded because
// tagStyles::of looks them up by folded text.
tagStyles buildTagStyles(std::span<const catalog::Station> stations) {
  // folded identifier → genre text → votes (ordered, so the first of equal
  // votes is the smaller text).
  std::unordered_map<std::string, std::map<std::string, int>> votes;
  for (const catalog::Station& s : stations) {
    if (s.Genre == "custom" || !hasGenre(s.Genre)) continue;
    for (const std::string& id : s.GenreIDs) ++votes[fold(id)][s.Genre];
  }
  tagStyles out;
  for (const auto& [key, byGenre] : votes) {
    const std::string* best = nullptr;
    int most = 0;
    for (const auto& [g, n] : byGenre) {
      // With pop 2 and rock 2, pop is seen first and stays, since 2 > 2 is false.
      if (n > most) best = &g, most = n;
    }
    if (best) out.byKey.emplace(key, genreOf(*best));
  }
  return out;
}

// Joins and folds the names of a key once, then answers from the map, so stations sharing a genre
// don't repeat the work.
const std::string& genreFolds::of(const std::string& key) {
  if (auto it = byKey.find(key); it != byKey.end()) return it->second;
  std::string joined;
  for (const std::string& n : catalog::GenreNames(key)) {
    if (!joined.empty()) joined += ' ';
    joined += n;
  }
  return byKey.emplace(key, fold(joined)).first->second;
}

std::string hayOfWith(std::string_view lang, genreFolds& folds, const catalog::Station& s) {
  std::string out;
  out.reserve(s.Name.size() + s.Genre.size() + s.City.size() + 64);
  // Tokens hold no white space, so the space between parts keeps a token from matching across two
  // fields.
  auto part = [&](std::string_view p) {
    if (!out.empty()) out += ' ';
    writeFold(out, p);
  };
  part(s.Name);
  part(s.Genre);
  part(s.City);
  part(s.Tagline(lang));
  for (const auto& [l, name] : s.Names) part(name);
  for (const std::string& c : s.Categories) {
    if (!out.empty()) out += ' ';
    // This text is already folded, so it is appended directly instead of through part.
    out += folds.of(c);
  }
  for (const std::string& g : s.GenreIDs) {
    if (!out.empty()) out += ' ';
    out += folds.of(g);
  }
  return out;
}

// Tokens may match in any order and inside words, so "az" finds "jazz". An empty list matches
// everything.
bool containsAll(std::string_view text, const std::vector<std::string>& tokens) {
  for (const std::string& t : tokens) {
    if (text.find(t) == std::string_view::npos) return false;
  }
  return true;
}

std::vector<std::string> tokensOf(std::string_view folded) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < folded.size()) {
    auto d = base::utf8::DecodeRune(folded.substr(i));
    size_t w = d.width == 0 ? 1 : d.width;
    if (base::unicode::IsWhiteSpace(d.rune)) {
      i += w;
      continue;
    }
    size_t start = i;
    while (i < folded.size()) {
      auto e = base::utf8::DecodeRune(folded.substr(i));
      if (base::unicode::IsWhiteSpace(e.rune)) break;
      i += e.width == 0 ? 1 : e.width;
    }
    out.emplace_back(folded.substr(start, i - start));
  }
  return out;
}

// Gives the position in runes of the folded name, not bytes, or -1 for a blank query or no match.
// If the folded name is "жаз fm", the query "fm" is found at byte 7 and gives 4.
int matchAt(std::string_view name, std::string_view query) {
  std::string q = fold(base::unicode::TrimWhiteSpace(query));
  if (q.empty()) return -1;
  std::string n = fold(name);
  size_t at = n.find(q);
  if (at == std::string::npos) return -1;
  return int(base::utf8::RuneCount(std::string_view(n).substr(0, at)));
}

// Keeps hay and names parallel to stations: entry i belongs to station i, which filter relies on
// to get from a hit back to its station.
void stationIndex::buildHay(std::span<const catalog::Station> stations, std::string_view l) {
  lang = std::string(l);
  hay.clear();
  names.clear();
  hay.reserve(stations.size());
  names.reserve(stations.size());
  genreFolds folds;
  for (const catalog::Station& s : stations) {
    hay.push_back(hayOfWith(lang, folds, s));
    names.push_back(fold(s.NameFor(lang)));
  }
  ++hayBuilds_;
}

// The result points into the caller's stations, so that storage must outlive its use. The returned
// reference is to a member that a later call may refill.
const std::vector<const catalog::Station*>& stationIndex::filter(
    std::span<const catalog::Station> stations, std::string_view q, std::string_view l) {
  std::vector<std::string> tokens = tokensOf(fold(q));
  // A blank query returns every station and leaves found and query alone, so going back to the
  // previous search can reuse its result.
  if (tokens.empty()) {
    if (allOf_ != stations.data() || all_.size() != stations.size()) {
      all_.clear();
      all_.reserve(stations.size());
      for (const catalog::Station& s : stations) all_.push_back(&s);
      allOf_ = stations.data();
    }
    return all_;
  }
  if (have && q == query && l == lang) return found;
  // The hayBuilds_ test forces a first build even for an empty station list, where the sizes
  // already agree at 0.
  if (hay.size() != stations.size() || hayBuilds_ == 0 || l != lang) buildHay(stations, l);
  ++filterRuns_;
  found.clear();
  foundAt.clear();
  for (size_t i = 0; i < hay.size(); ++i) {
    if (containsAll(hay[i], tokens)) {
      found.push_back(&stations[i]);
      // Pushed together with found, so foundAt[k] is the station index of found[k].
      foundAt.push_back(int(i));
    }
  }
  query = std::string(q);
  have = true;
  return found;
}

void stationIndex::takeFacets(const catalog::Facets& facets) {
  // Facets without a revision are ignored, and a repeated revision leaves the tags as they are.
  if (facets.Revision.empty() || facets.Revision == facetRevision) return;
  facetRevision = facets.Revision;
  tags.clear();
  for (const catalog::GenreCount& g : facets.Genres) tags.push_back({g.ID, int(g.Count)});
  // With no voted styles left, tagStyles::of falls back to the tag's own genre or the hash.
  // Setting haveTags below then keeps tagList from replacing these tags with its own count.
  styles = {};
  groupRows = groupGenreRows(tags);
  haveTags = true;
}

const std::vector<tag>& stationIndex::tagList(std::span<const catalog::Station> stations) {
  if (!haveTags) {
    tags = tagCloud(stations);
    styles = buildTagStyles(stations);
    groupRows = groupGenreRows(tags);
    haveTags = true;
  }
  return tags;
}

}  // namespace sonavel::ui
