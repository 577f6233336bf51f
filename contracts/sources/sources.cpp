/*
 * Decodes the three embedded category documents and answers questions about them: which stations
 * belong to a category, which music genres are most common, and whether a category is shown. Each
 * accessor decodes its document on the first call and keeps the result for the life of the
 * process; the query functions read through these accessors or take a mapping from the caller. The
 * decoders share one set of lenient read options and one error prefix, so they treat odd input
 * alike.
 */
#include "contracts/sources/sources.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/unicode/case.h"
#include "embedded/contracts_sources_docs.h"

namespace sonavel::contracts::sources {

namespace json = base::json;

namespace {

// The documents are read as an ordinary decoder reads them: unknown members
// ignored, names matched without regard to case, the last of a repeat wins.
const json::ReadOptions kRead{.unknown = json::Unknown::kIgnore,
                              .match = json::Match::kFold,
                              .repeated = json::Repeated::kLastWins,
                              .nulls = json::Nulls::kAsAbsent};

base::Error Bad(const base::Error& e) { return base::Errorf("sources: bad embedded file: {}", e); }

// Repeated names must be let through at this stage; otherwise parsing would fail before the
// last-wins setting in kRead could apply.
base::Result<json::Document> ParseDoc(std::string_view document) {
  json::ParseOptions po;
  po.duplicates = json::Duplicates::kAllow;
  return json::Parse(document, po);
}

// Reads the JSON object `v` into a map, each member's value with `read`.
template <class T>
base::Result<void> ReadMap(
    json::Value v, const std::string& path, std::map<std::string, T>& out,
    const std::function<base::Result<T>(json::Value, const std::string&)>& read) {
  // A null counts as absent, in line with kRead: the map stays as it was and no error is raised.
  if (v.IsNull()) return base::Ok();
  if (!v.IsObject()) {
    return base::Errorf("json: member {}: want object, got {}", base::Q(path),
                        json::KindName(v.Kind()));
  }
  for (json::Member m : v.Members()) {
    std::string name(m.Name());
    // The path grows with each level, for example "categories" and "news" become
    // "categories.news", so a fault deep in the document can name its place.
    SONAVEL_ASSIGN_OR_RETURN(T item, read(m.Val, path + "." + name));
    // Overwriting makes the last of a repeated key win, where emplace would keep the first. Keys
    // are compared exactly here, so "News" and "news" become two entries although fixed member
    // names ignore case.
    out.insert_or_assign(std::move(name), std::move(item));
  }
  return base::Ok();
}

// The member `name` of the reader's object as a map (absent: left empty).
template <class T>
void ReadMapMember(json::ObjectReader& r, std::string_view name, std::map<std::string, T>& out,
                   const std::function<base::Result<T>(json::Value, const std::string&)>& read) {
  if (auto v = r.Find(name)) {
    // The failure is only recorded in the reader. It reaches the caller through r.Finish(), which
    // must therefore be called after this function.
    if (auto done = ReadMap<T>(*v, r.Path(name), out, read); !done) r.Fail(name, done.error());
  }
}

base::Result<RadioRule> ReadRadioRule(json::Value v, const std::string& path) {
  RadioRule rule;
  json::ObjectReader r(v, kRead, path);
  // A list that is absent stays empty, so a rule without "include" simply adds no stations by
  // identifier.
  r.Optional("genres", rule.Genres).Optional("include", rule.Include);
  r.Optional("exclude", rule.Exclude);
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return rule;
}

base::Result<PodcastRule> ReadPodcastRule(json::Value v, const std::string& path) {
  PodcastRule rule;
  json::ObjectReader r(v, kRead, path);
  r.Optional("symbols", rule.Symbols).Optional("include", rule.Include);
  r.Optional("exclude", rule.Exclude);
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return rule;
}

// The unused second parameter is there to fit the `read` signature that ReadMap expects.
base::Result<std::string> ReadName(json::Value v, const std::string&) {
  return json::ReadString(v);
}

template <class T>
const T& MustDecode(std::string_view name, base::Result<T> (*decode)(std::string_view)) {
  auto file = docs::Find(name);
  // A document that is not found is passed on as empty text, so the decoder's result decides that
  // case too.
  auto decoded = decode(file.value_or(std::string_view()));
  if (!decoded) {
    std::fprintf(stderr, "%s\n", decoded.error().Text().c_str());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  // The object is never deleted, so references to it stay valid even while static objects are
  // being destroyed at exit.
  return *new T(std::move(*decoded));  // read-only for the rest of the program
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

base::Result<std::vector<Category>> DecodeCategoryList(std::string_view document) {
  auto doc = ParseDoc(document);
  if (!doc) return Bad(doc.error());
  std::vector<Category> out;
  json::ObjectReader r(doc->Root(), kRead);
  r.OptionalArray("categories", [&](json::Value v, const std::string& path) -> base::Result<void> {
    Category c;
    json::ObjectReader cr(v, kRead, path);
    cr.Optional("id", c.ID).Optional("order", c.Order).Optional("icon", c.Icon);
    cr.Optional("podcasts", c.Podcasts);
    ReadMapMember<std::string>(cr, "names", c.Names, ReadName);
    // Finish comes before the push_back so that a category with a faulty member is not added to
    // the list.
    SONAVEL_RETURN_IF_ERROR(cr.Finish());
    out.push_back(std::move(c));
    return base::Ok();
  });
  if (auto done = r.Finish(); !done) return Bad(done.error());
  // Equal orders keep their document order: A, B, C with orders 2, 1, 1 come out as B, C, A.
  std::stable_sort(out.begin(), out.end(),
                   [](const Category& a, const Category& b) { return a.Order < b.Order; });
  return out;
}

base::Result<RadioMap> DecodeRadioMap(std::string_view document) {
  auto doc = ParseDoc(document);
  if (!doc) return Bad(doc.error());
  RadioMap m;
  json::ObjectReader r(doc->Root(), kRead);
  r.Optional("revision", m.Revision).Optional("unmapped", m.Unmapped);
  ReadMapMember<RadioRule>(r, "categories", m.Categories, ReadRadioRule);
  if (auto done = r.Finish(); !done) return Bad(done.error());
  return m;
}

base::Result<PodcastMap> DecodePodcastMap(std::string_view document) {
  auto doc = ParseDoc(document);
  if (!doc) return Bad(doc.error());
  PodcastMap m;
  json::ObjectReader r(doc->Root(), kRead);
  r.Optional("revision", m.Revision);
  ReadMapMember<PodcastRule>(r, "categories", m.Categories, ReadPodcastRule);
  if (auto done = r.Finish(); !done) return Bad(done.error());
  return m;
}

const std::vector<Category>& CategoryList() {
  // Initialisation of a local static runs once, and threads arriving meanwhile wait for it, so no
  // lock is needed here or in the two accessors below.
  static const auto& list = MustDecode("categories.json", DecodeCategoryList);
  return list;
}

const RadioMap& RadioMapping() {
  static const auto& m = MustDecode("radio-mapping.json", DecodeRadioMap);
  return m;
}

const PodcastMap& PodcastMapping() {
  static const auto& m = MustDecode("podcast-mapping.json", DecodePodcastMap);
  return m;
}

std::vector<std::string> RadioMembers(std::string_view categoryID,
                                      std::span<const Station> stations, std::string_view country) {
  return RadioMembers(RadioMapping(), categoryID, stations, country);
}

std::vector<std::string> RadioMembers(const RadioMap& mapping, std::string_view categoryID,
                                      std::span<const Station> stations, std::string_view country) {
  const auto& rules = mapping.Categories;
  auto it = rules.find(std::string(categoryID));
  if (it == rules.end()) return {};
  const RadioRule& rule = it->second;
  // Pointers into the caller's span avoid copying stations while sorting; they are used only
  // within this call, and the identifiers are copied out at the end.
  std::vector<const Station*> kept;
  for (const Station& s : stations) {
    // Testing the exclusion first is what makes it win over both an include and a genre match.
    if (Contains(rule.Exclude, s.ID)) continue;
    bool in = Contains(rule.Include, s.ID) ||
              std::any_of(s.Genres.begin(), s.Genres.end(),
                          [&](const std::string& g) { return Contains(rule.Genres, g); });
    if (in) kept.push_back(&s);
  }
  auto local = [&](const Station* s) {
    // With an empty country no station is local, so the first sort key is equal for all and
    // popularity decides.
    return !country.empty() && base::unicode::EqualFold(s->Country, country);
  };
  // For country "DE", stations a (FR, 900), c (DE, 100) and b (de, 100) come out as b, c, a:
  // locality outranks popularity, and the identifier settles the tie.
  std::stable_sort(kept.begin(), kept.end(), [&](const Station* a, const Station* b) {
    bool la = local(a), lb = local(b);
    if (la != lb) return la;
    if (a->Popularity != b->Popularity) return a->Popularity > b->Popularity;
    return a->ID < b->ID;
  });
  std::vector<std::string> ids;
  ids.reserve(kept.size());
  for (const Station* s : kept) ids.push_back(s->ID);
  return ids;
}

std::vector<std::string> GenreShelf(std::span<const Station> stations) {
  const auto& rules = RadioMapping().Categories;
  auto music = rules.find("music");
  if (music == rules.end()) return {};
  std::unordered_map<std::string, int64_t> counts;
  for (const Station& s : stations) {
    for (const std::string& g : s.Genres) {
      // Only the genre list of the "music" rule is consulted; its include and exclude lists have
      // no effect on the counts.
      if (Contains(music->second.Genres, g)) ++counts[g];
    }
  }
  std::vector<std::pair<std::string, int64_t>> sorted(counts.begin(), counts.end());
  // The hash map yields its entries in no fixed order. Each genre occurs once, so count and then
  // name leave no ties, and a plain sort gives the same result every time.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<std::string> out;
  out.reserve(sorted.size());
  for (auto& [genre, n] : sorted) out.push_back(std::move(genre));
  return out;
}

bool Visible(std::string_view categoryID, std::string_view mode, int64_t radioMembers,
             bool podcastsOffered) {
  std::string id(categoryID);
  const auto& radio = RadioMapping().Categories;
  auto r = radio.find(id);
  // The radio mapping decides whether a category exists at all: an identifier missing there is
  // hidden in every mode, even if the podcast mapping has it.
  if (r == radio.end()) return false;
  // "music" counts as available with no member stations. Other categories need at least one member
  // and a rule that has genres or includes; a rule with only excludes does not qualify.
  bool radioSide = id == "music" ||
                   (radioMembers > 0 && (!r->second.Genres.empty() || !r->second.Include.empty()));
  const auto& podcasts = PodcastMapping().Categories;
  auto p = podcasts.find(id);
  bool podcastSide = podcastsOffered && p != podcasts.end() &&
                     (!p->second.Symbols.empty() || !p->second.Include.empty());
  if (mode == "radio") return radioSide;
  if (mode == "podcasts") return podcastSide;
  if (mode == "all") return radioSide || podcastSide;
  return false;
}

int64_t PopularityRank(double popularity) {
  // Written as a negation so that NaN, for which every comparison is false, also gives 0;
  // `popularity <= 0` would let it through.
  if (!(popularity > 0)) return 0;
  double scaled = popularity * 1e6;
  // llround rounds halves away from zero, which for positive values is half
  // up, and is exact; floor(x + 0.5) would turn 0.49999999999999994 into 1.
  if (scaled >= 9.2e18) return std::numeric_limits<int64_t>::max();
  // Values that get here are below 9.2e18 and fit in an int64, whose maximum is about 9.22e18.
  // Infinity has already been capped by the branch above.
  return std::llround(scaled);
}

}  // namespace sonavel::contracts::sources
