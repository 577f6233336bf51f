/*
 * Turns candidates, a profile and recent history into a page of shelves, and writes that page as
 * JSON. ComposeFeed checks its input and fills a composer in steps: load() validates candidates
 * and builds the cands, ReadHistory() counts what was shown, profileMaps() sets weights and
 * languages. Only then does coldStart() or personal() build shelves. Shelf pools point into the
 * composer's cand vectors, so these must not change after load(). Strings of the form kind:key tie
 * both ends together: they identify cands, break ranking ties, and are what ShownFromFeed()
 * records for later days.
 */
#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/json/write.h"
#include "contracts/discover/composer_internal.h"
#include "contracts/discover/shelf_rules.h"

namespace sonavel::contracts::discover {

using internal::cand;
using internal::composer;
using internal::shelfCand;
using internal::StrSet;

// A ratio of logarithms, log2(v + 1) / log2(h + 1), spread over 65535 steps and lifted by 1, so an
// unpopular candidate still has a non-zero factor in itemScore(). For v = 10 and h = 100 that is
// about 3.459 / 6.658, giving 34051. Expects 0 <= v <= h.
int64_t scalePop(int64_t v, int64_t h) noexcept {
  // With h = 0 the divisor below would be log2(1) = 0. This happens when all candidates of a kind
  // have popularity 0.
  if (h < 1) return 1;
  // v + 1 and h + 1 in unsigned arithmetic: exact for every int64.
  const int64_t num = log2Q16(static_cast<uint64_t>(v) + 1) * 65535;
  return num / log2Q16(static_cast<uint64_t>(h) + 1) + 1;
}

namespace internal {

// Works in two passes. The first checks every candidate and finds the highest popularity of each
// kind, which scalePop() needs before any cand can be built; the second refuses duplicates and
// builds the cands. A malformed episode is therefore reported ahead of a duplicated station.
base::Result<void> composer::load() {
  const Candidates& c = in.Candidates;
  int64_t hiStation = 0, hiShow = 0, hiEpisode = 0;
  for (const Station& s : c.Stations) {
    if (!s.ID.starts_with("st_") || s.Popularity < 0 || s.Name.empty()) {
      return invalid("station {}", base::Q(s.ID));
    }
    hiStation = std::max(hiStation, s.Popularity);
  }
  for (const Show& s : c.Shows) {
    if (s.Key.empty() || s.Name.empty() || s.FeedURL.empty() || s.Trend < 0) {
      return invalid("show {}", base::Q(s.Key));
    }
    hiShow = std::max(hiShow, s.Trend);
  }
  for (const Episode& e : c.Episodes) {
    if (e.Key.empty() || e.ShowKey.empty() || e.Name.empty() || e.FeedURL.empty() || e.Trend < 0) {
      return invalid("episode {}", base::Q(e.Key));
    }
    hiEpisode = std::max(hiEpisode, e.Trend);
  }

  stationCands.reserve(c.Stations.size());
  for (const Station& s : c.Stations) {
    // The map keeps a pointer to the record, so the candidate list must stay in place while the
    // composer is in use.
    if (!stationRecords.emplace(s.ID, &s).second) {
      return invalid("station {} twice", base::Q(s.ID));
    }
    cand x;
    // Must equal the Kind, colon, Key text that ShownFromFeed() writes, or history would no longer
    // match the candidates.
    x.ident = "station:" + s.ID;
    x.item = Item{.Kind = "station", .Key = s.ID, .Name = s.Name, .Lang = s.Language};
    x.tags = s.Genres;
    x.lang = s.Language;
    x.country = s.Country;
    x.healthy = s.Healthy;
    x.pop = scalePop(s.Popularity, hiStation);
    stationCands.push_back(std::move(x));
  }
  showCands.reserve(c.Shows.size());
  for (const Show& s : c.Shows) {
    if (!showRecords.emplace(s.Key, &s).second) return invalid("show {} twice", base::Q(s.Key));
    cand x;
    x.ident = "show:" + s.Key;
    x.item = Item{.Kind = "show",
                  .Key = s.Key,
                  .Name = s.Name,
                  .Subtitle = s.Author,
                  .ArtworkURL = s.ArtworkURL,
                  .FeedURL = s.FeedURL,
                  .Lang = s.Language};
    x.tags = s.Categories;
    x.lang = s.Language;
    // A show names itself here and an episode names its parent, so both can be matched by show.
    x.showKey = s.Key;
    x.pop = scalePop(s.Trend, hiShow);
    showCands.push_back(std::move(x));
  }
  std::unordered_set<std::string_view> episodeKeys;
  episodeCands.reserve(c.Episodes.size());
  for (const Episode& e : c.Episodes) {
    if (!episodeKeys.insert(e.Key).second) return invalid("episode {} twice", base::Q(e.Key));
    cand x;
    x.ident = "episode:" + e.Key;
    x.item = Item{.Kind = "episode",
                  .Key = e.Key,
                  .Name = e.Name,
                  .Subtitle = e.ShowName,
                  .ArtworkURL = e.ArtworkURL,
                  .FeedURL = e.FeedURL,
                  .ShowKey = e.ShowKey,
                  .DurationSeconds = e.DurationSeconds,
                  .Lang = e.Language};
    x.tags = e.Categories;
    x.lang = e.Language;
    x.showKey = e.ShowKey;
    x.pop = scalePop(e.Trend, hiEpisode);
    episodeCands.push_back(std::move(x));
  }
  // A repeated ID is no error here: the last group given wins, whereas NameIn() uses the first
  // entry.
  for (const Genre& g : c.Genres) genreGroup[g.ID] = g.Group;
  for (const Category& g : c.Categories) categoryGroup[g.ID] = g.Group;
  return base::Ok();
}

// Each language set stands in for the other when that one is empty: in.Lang "de" without profile
// languages makes both {de}. If both stay empty, allowed() and itemScore() apply no language
// preference.
void composer::profileMaps(const Profile& p) {
  for (const Weight& w : p.Genres) genreWeight[w.ID] = w.Weight;
  for (const Weight& w : p.Categories) categoryWeight[w.ID] = w.Weight;
  known.insert(p.Known.begin(), p.Known.end());
  for (const Weight& w : p.Languages) profileLangs.insert(w.ID);
  if (!in.Lang.empty()) inputLangs.insert(in.Lang);
  if (profileLangs.empty()) profileLangs = inputLangs;
  if (inputLangs.empty()) inputLangs = profileLangs;
}

// Tells whether langs has too few candidates: first means under 60 healthy stations, second under
// 15 shows. Exactly 60 or 15 is enough.
std::pair<bool, bool> composer::thin(const StrSet& langs) {
  std::string key;
  for (const std::string& l : langs) {
    if (!key.empty()) key += ',';
    key += l;
  }
  // Computing the flags walks all stations and shows, and allowed() may ask once per item, so they
  // are kept per language set. They hold only while the cands stay as load() left them.
  if (auto it = thinCache.find(key); it != thinCache.end()) return it->second;
  size_t stations = 0, shows = 0;
  for (const cand& c : stationCands) {
    if (c.healthy && langs.contains(c.lang)) ++stations;
  }
  for (const cand& c : showCands) {
    if (langs.contains(c.lang)) ++shows;
  }
  auto flags = std::make_pair(stations < 60, shows < 15);
  thinCache.emplace(std::move(key), flags);
  return flags;
}

// With langs = {ru}, a German show passes only if there are under 15 Russian shows, and a German
// station only if there are under 60 healthy Russian ones and it lies in in.Country. English among
// langs lets everything in.
bool composer::allowed(const cand& c, const StrSet& langs) {
  if (langs.empty() || langs.contains("en")) return true;
  if (c.lang.empty() || langs.contains(c.lang)) return true;
  // langs lacks "en" at this point, so English is not used as filler even when the wanted
  // languages are thin.
  if (c.lang == "en") return false;
  if (c.item.Kind == "show" || c.item.Kind == "episode") return thin(langs).second;
  if (c.item.Kind == "station") {
    return thin(langs).first && !in.Country.empty() && c.country == in.Country;
  }
  return false;
}

// The newline keeps prefix and id apart, so the same letters split differently give a different
// key.
int64_t composer::jitterOf(std::string_view prefix, std::string_view id) const {
  std::string key;
  key.reserve(prefix.size() + 1 + id.size());
  key.append(prefix);
  key += '\n';
  key.append(id);
  return rnd.jitter(key);
}

// Multiplies history, language match, popularity and jitter as integers, so nothing is rounded. An
// unseen item starts at 8 * 10 = 80 when its language matches and 8 * 3 = 24 when not; one showing
// before yesterday halves the 80 to 40.
int64_t composer::itemScore(const cand& c, const StrSet& langs) const {
  const int64_t a = langs.empty() || langs.contains(c.lang) ? 10 : 3;
  auto count = shownCount.find(c.ident);
  const int64_t shown = count == shownCount.end() ? 0 : count->second;
  const int64_t h =
      historyEighths(played.contains(c.ident), shown, shownYesterday.contains(c.ident));
  return h * (a * c.pop) * (jitterOf("item", c.ident) + kOne);
}

std::vector<const cand*> composer::rank(const std::vector<const cand*>& list, const StrSet& langs) {
  std::vector<std::pair<int64_t, const cand*>> scored;
  scored.reserve(list.size());
  for (const cand* c : list) {
    if (allowed(*c, langs)) scored.emplace_back(itemScore(*c, langs), c);
  }
  // load() refuses duplicates, so idents differ and the tie-break is complete; the unstable sort
  // still has one possible result for distinct cands.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->ident < b.second->ident;
  });
  std::vector<const cand*> out;
  out.reserve(scored.size());
  for (const auto& [s, c] : scored) out.push_back(c);
  return out;
}

namespace {

// Tries the locale, then English, skipping empty names, and falls back to the bare id.
std::string NameIn(const std::vector<Genre>& catalogue, const std::string& id,
                   const std::string& locale) {
  for (const Genre& g : catalogue) {
    if (g.ID != id) continue;
    for (const std::string& l : {locale, std::string("en")}) {
      if (auto it = g.Names.find(l); it != g.Names.end() && !it->second.empty()) {
        return it->second;
      }
    }
    break;
  }
  return id;
}

}  // namespace

std::string composer::genreName(const std::string& id) const {
  return NameIn(in.Candidates.Genres, id, in.Locale);
}

std::string composer::categoryName(const std::string& id) const {
  return NameIn(in.Candidates.Categories, id, in.Locale);
}

// Lowers ASCII letters by hand, so the C locale plays no part: T7 becomes discover.shelf.t7. An
// empty argName leaves Args empty.
Title titleOf(std::string_view tmpl, std::string_view argName, std::string_view argValue) {
  Title t;
  t.Key = "discover.shelf.";
  for (char ch : tmpl) t.Key += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (!argName.empty()) t.Args.emplace(argName, argValue);
  return t;
}

// The pool and langs point into this composer, so load() must have run and the composer must
// outlive the shelf.
std::optional<shelfCand> composer::t7() const {
  if (in.Country.empty()) return std::nullopt;
  shelfCand s;
  s.id = "T7:country:" + in.Country;
  s.tmpl = "T7";
  s.kind = "station";
  s.param = Param{"country", in.Country};
  s.chip = "radio";
  s.langs = &inputLangs;
  s.forced = s.plain = true;
  s.title = titleOf("T7", "country", in.CountryName.empty() ? in.Country : in.CountryName);
  for (const cand& c : stationCands) {
    if (c.healthy && c.country == in.Country) s.pool.push_back(&c);
  }
  return s;
}

// Unlike t7() this shelf exists without conditions, and its pool takes shows of every language.
// With no in.Lang it has a bare id and no param, though inputLangs may still hold the profile's
// languages.
shelfCand composer::t8() const {
  shelfCand s;
  s.tmpl = "T8";
  s.kind = "show";
  if (!in.Lang.empty()) {
    s.id = "T8:language:" + in.Lang;
    s.param = Param{"language", in.Lang};
  } else {
    s.id = "T8";
  }
  s.chip = "podcasts";
  s.langs = &inputLangs;
  s.forced = s.plain = true;
  s.title = titleOf("T8", "", "");
  for (const cand& c : showCands) s.pool.push_back(&c);
  return s;
}

// The id settles equal scores, so the result does not depend on the order in which shelves were
// built.
void sortShelves(std::vector<shelfCand>& shelves) {
  std::stable_sort(shelves.begin(), shelves.end(), [](const shelfCand& a, const shelfCand& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
}

}  // namespace internal

const std::vector<std::string>& DefaultColdGenres() {
  static const std::vector<std::string> genres = {"news",    "talk", "sports", "humor",
                                                  "culture", "pop",  "rock",   "electronic"};
  return genres;
}

namespace {

// Reads the seven days before today. For 2024-05-01 that is 2024-04-24 (age 7) to 2024-04-30 (age
// 1); today and later days are skipped. A day must be parsed to learn its age, so a malformed one
// fails the whole composition.
base::Result<void> ReadHistory(composer& c, const std::vector<ShownDay>& shown, int64_t today) {
  for (const ShownDay& d : shown) {
    SONAVEL_ASSIGN_OR_RETURN(const int64_t n, dayNumber(d.Day));
    const int64_t age = today - n;
    if (age < 1 || age > 7) continue;
    std::unordered_set<std::string_view> seen;
    for (const std::string& item : d.Items) {
      // A repeat within one record is ignored, so shownCount counts records, not appearances.
      if (!seen.insert(item).second) continue;
      ++c.shownCount[item];
      if (age == 1) c.shownYesterday.insert(item);
    }
    c.played.insert(d.Played.begin(), d.Played.end());
    if (age == 1) c.shelvesYesterday.insert(d.Shelves.begin(), d.Shelves.end());
  }
  return base::Ok();
}

Shelf ToShelf(const shelfCand& s, bool coldStart) {
  Shelf out;
  out.ID = s.id;
  out.Template = s.tmpl;
  out.Chip = s.chip;
  out.Title = s.title;
  out.Param = s.param;
  out.Novelty = s.tmpl == "T6" || s.tmpl == "T9";
  out.Items.reserve(s.items.size());
  for (size_t i = 0; i < s.items.size(); ++i) {
    Item it = s.items[i]->item;
    // novel may be shorter than items, and missing flags read as false. A cold-start page marks no
    // item.
    it.Novelty = !coldStart && i < s.novel.size() && s.novel[i];
    out.Items.push_back(std::move(it));
  }
  return out;
}

}  // namespace

base::Result<Feed> ComposeFeed(const std::vector<ShownDay>& shown, const ComposeInput& input) {
  SONAVEL_ASSIGN_OR_RETURN(const int64_t today, dayNumber(input.Profile.Day));
  if (input.Profile.AlgorithmVersion != 1) {
    return invalid("profile algorithm version {}", input.Profile.AlgorithmVersion);
  }
  if (input.PageSize < 4 || input.PageSize > 12) return invalid("page size {}", input.PageSize);
  if (input.Locale != "en" && input.Locale != "ru")
    return invalid("locale {}", base::Q(input.Locale));

  ComposeInput in = input;
  if (in.ColdGenres.empty()) in.ColdGenres = DefaultColdGenres();
  // An empty profile that keeps only the day leads to the cold-start page by the ordinary path
  // below. The version check has already seen the caller's profile.
  if (!in.Personalize) {
    Profile empty;
    empty.Day = in.Profile.Day;
    in.Profile = std::move(empty);
  }
  // The input must be final by now, since the composer works from it. All the filling steps come
  // before a shelf is built.
  composer c(in);
  SONAVEL_RETURN_IF_ERROR(c.load());
  if (in.Personalize) SONAVEL_RETURN_IF_ERROR(ReadHistory(c, shown, today));
  c.profileMaps(in.Profile);

  const bool cold = in.Profile.Empty();
  std::vector<shelfCand> shelves = cold ? c.coldStart() : c.personal();
  Feed feed;
  feed.Day = in.Profile.Day;
  feed.AlgorithmVersion = 1;
  feed.Shelves.reserve(shelves.size());
  for (const shelfCand& s : shelves) feed.Shelves.push_back(ToShelf(s, cold));
  return feed;
}

ShownDay ShownFromFeed(const Feed& feed) {
  ShownDay d;
  d.Day = feed.Day;
  // The ordered set drops items found on two shelves and sorts the rest; shelf IDs keep their
  // order and repeats.
  std::set<std::string> items;
  for (const Shelf& s : feed.Shelves) {
    d.Shelves.push_back(s.ID);
    for (const Item& it : s.Items) items.insert(it.Kind + ":" + it.Key);
  }
  d.Items.assign(items.begin(), items.end());
  return d;
}

namespace {

// std::map iterates in key order, so equal maps give equal bytes.
void WriteMap(base::json::Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Member(k, v);
  w.EndObject();
}

void WriteItem(base::json::Writer& w, const Item& it) {
  w.BeginObject().Member("kind", it.Kind).Member("key", it.Key).Member("novelty", it.Novelty);
  w.Member("name", it.Name);
  if (!it.Subtitle.empty()) w.Member("subtitle", it.Subtitle);
  if (!it.ArtworkURL.empty()) w.Member("artworkURL", it.ArtworkURL);
  if (!it.FeedURL.empty()) w.Member("feedURL", it.FeedURL);
  if (!it.ShowKey.empty()) w.Member("showKey", it.ShowKey);
  if (it.DurationSeconds != 0) w.Member("durationSeconds", it.DurationSeconds);
  if (!it.Lang.empty()) w.Member("lang", it.Lang);
  w.EndObject();
}

}  // namespace

void WriteShelf(base::json::Writer& w, const Shelf& s) {
  w.BeginObject().Member("id", s.ID).Member("template", s.Template).Member("chip", s.Chip);
  w.Key("title").BeginObject().Member("key", s.Title.Key);
  if (!s.Title.Args.empty()) WriteMap(w.Key("args"), s.Title.Args);
  if (!s.Title.Text.empty()) WriteMap(w.Key("text"), s.Title.Text);
  w.EndObject();
  if (s.Param) {
    w.Key("param").BeginObject().Member("kind", s.Param->Kind).Member("key", s.Param->Key);
    w.EndObject();
  }
  w.Member("novelty", s.Novelty);
  w.Key("items").BeginArray();
  for (const Item& it : s.Items) WriteItem(w, it);
  w.EndArray().EndObject();
}

std::string FeedJSON(const Feed& feed) {
  base::json::Writer w(base::json::Escaping::kStandard);
  w.BeginObject().Member("day", feed.Day).Member("algorithmVersion", feed.AlgorithmVersion);
  w.Key("shelves").BeginArray();
  for (const Shelf& s : feed.Shelves) WriteShelf(w, s);
  w.EndArray().EndObject();
  // If the writer fails, the caller gets an empty string and no error.
  return w.Finish().value_or(std::string());
}

}  // namespace sonavel::contracts::discover
