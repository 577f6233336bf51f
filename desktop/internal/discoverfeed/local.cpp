#include "discoverfeed/local.h"

#include <algorithm>
#include <charconv>

#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "catalog/genres.h"
#include "discoverfeed/wire.h"

namespace sonavel::discoverfeed {

namespace api = podcasts::api;

namespace {

constexpr size_t kMaxProfileLangs = 3;
constexpr size_t kMaxProfileCats = 4;

// A decimal number above 0 written with digits only; 0 otherwise.
int positiveNumber(std::string_view s) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return 0;
  return n;
}

void completeStation(const std::map<std::string, dc::Station>& stations, std::string_view id,
                     std::vector<std::string>& genres, std::string& lang) {
  auto it = stations.find(std::string(id));
  if (it == stations.end()) return;
  if (genres.empty()) genres = it->second.Genres;
  if (lang.empty()) lang = it->second.Language;
}

const ShowMeta* metaOf(const std::map<std::string, ShowMeta>& meta, const std::string& key) {
  auto it = meta.find(key);
  return it == meta.end() ? nullptr : &it->second;
}

}  // namespace

std::string primaryLang(std::string_view s) {
  std::string l = base::unicode::SimpleLower(base::unicode::TrimWhiteSpace(s));
  if (size_t i = l.find_first_of("-_"); i != std::string::npos && i > 0) l.resize(i);
  return l;
}

std::string cleanLang(std::string_view s) {
  std::string l = primaryLang(s);
  return patterns().language.FullMatch(l) ? l : "";
}

std::string cleanCountry(std::string_view s) {
  std::string c(base::unicode::TrimWhiteSpace(s));
  for (char& ch : c) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return patterns().country.FullMatch(c) ? c : "";
}

std::vector<dc::Genre> genreList() {
  std::vector<dc::Genre> out;
  for (const catalog::Genre& g : catalog::Genres()) {
    out.push_back({.ID = g.ID, .Group = g.Group, .Names = {{"en", g.En}, {"ru", g.Ru}}});
  }
  return out;
}

std::vector<dc::Station> cleanStations(const std::vector<dc::Station>& stations,
                                       const std::set<std::string>& known) {
  std::vector<dc::Station> out;
  std::set<std::string> seen;
  for (const dc::Station& s : stations) {
    if (!patterns().stationKey.FullMatch(s.ID) || s.Name.empty() || s.Popularity < 0 ||
        seen.contains(s.ID)) {
      continue;
    }
    seen.insert(s.ID);
    dc::Station kept = s;
    kept.Genres.clear();
    for (const std::string& g : s.Genres) {
      if (known.contains(g)) kept.Genres.push_back(g);
    }
    kept.Language = primaryLang(s.Language);
    out.push_back(std::move(kept));
  }
  return out;
}

dc::Signals enrich(const std::map<std::string, dc::Station>& stations,
                   const std::map<std::string, ShowMeta>& meta, const dc::Signals& signals) {
  dc::Signals out = signals;
  for (dc::DaySignals& d : out.Days) {
    for (dc::StationListen& l : d.Stations) completeStation(stations, l.ID, l.Genres, l.Language);
    for (dc::EpisodeListen& e : d.Episodes) {
      if (const ShowMeta* m = metaOf(meta, e.ShowKey)) {
        if (e.Categories.empty()) e.Categories = m->Cats;
        if (e.Language.empty()) e.Language = m->Lang;
      }
    }
  }
  for (dc::StationRef& f : out.Favorites) completeStation(stations, f.ID, f.Genres, f.Language);
  if (out.LastStation) {
    completeStation(stations, out.LastStation->ID, out.LastStation->Genres,
                    out.LastStation->Language);
  }
  for (dc::ContinueEntry& c : out.Continue) {
    if (c.Kind != "episode") continue;
    if (const ShowMeta* m = metaOf(meta, c.Key); m && c.Categories.empty()) c.Categories = m->Cats;
  }
  for (auto* list : {&out.Follows, &out.Bookmarks}) {
    for (dc::ShowRef& s : *list) {
      if (const ShowMeta* m = metaOf(meta, s.Key)) {
        if (s.Categories.empty()) s.Categories = m->Cats;
        if (s.Language.empty()) s.Language = m->Lang;
      }
    }
  }
  return out;
}

std::vector<TrendList> trendPlan(std::string_view lang, const dc::Profile& profile) {
  std::vector<std::string> langs;
  if (!lang.empty()) {
    langs.emplace_back(lang);
  } else {
    for (const dc::Weight& w : profile.Languages) {
      if (langs.size() == kMaxProfileLangs) break;
      langs.push_back(w.ID);
    }
  }
  if (langs.empty()) langs.emplace_back();
  std::vector<int> cats;
  for (const dc::Weight& w : profile.Categories) {
    if (cats.size() == kMaxProfileCats) break;
    if (int n = positiveNumber(w.ID)) cats.push_back(n);
  }
  std::vector<TrendList> plan;
  for (const std::string& l : langs) {
    plan.push_back({.Lang = l, .Cat = 0});
    for (int c : cats) plan.push_back({.Lang = l, .Cat = c});
  }
  return plan;
}

std::vector<dc::Show> mergeShows(const std::vector<TrendList>& lists,
                                 const std::vector<api::Category>& categories,
                                 std::map<std::string, ShowMeta>& meta) {
  std::map<std::string, std::string> byName;
  for (const api::Category& c : categories) {
    byName.emplace(base::unicode::SimpleLower(c.Name), std::to_string(c.ID));
  }
  std::map<std::string, dc::Show> shows;
  std::vector<std::string> order;
  for (const TrendList& list : lists) {
    for (size_t j = 0; j < list.Shows.size(); ++j) {
      const api::Show& s = list.Shows[j];
      std::vector<std::string> set;
      if (list.Cat > 0) set.push_back(std::to_string(list.Cat));
      for (const std::string& name : s.Categories) {
        auto it = byName.find(base::unicode::SimpleLower(name));
        if (it != byName.end()) set.push_back(it->second);
      }
      const int64_t trend = std::max<int64_t>(100 - static_cast<int64_t>(j), 0);
      auto [it, fresh] = shows.try_emplace(s.ShowKey);
      dc::Show& c = it->second;
      if (fresh) {
        c.Key = s.ShowKey;
        c.Name = s.Title;
        c.Author = s.Author;
        c.ArtworkURL = s.ArtworkURL;
        c.FeedURL = s.FeedURL;
        c.Language = primaryLang(s.Language.empty() ? list.Lang : s.Language);
        c.Trend = trend;
        order.push_back(s.ShowKey);
      }
      c.Trend = std::max(c.Trend, trend);
      for (std::string& id : set) {
        if (std::find(c.Categories.begin(), c.Categories.end(), id) == c.Categories.end()) {
          c.Categories.push_back(std::move(id));
        }
      }
    }
  }
  std::vector<dc::Show> out;
  out.reserve(order.size());
  for (const std::string& key : order) {
    dc::Show& c = shows.at(key);
    std::stable_sort(c.Categories.begin(), c.Categories.end(),
                     [](const std::string& a, const std::string& b) {
                       return positiveNumber(a) < positiveNumber(b);
                     });
    meta[key] = {.Cats = c.Categories, .Lang = c.Language};
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<dc::Episode> episodeCandidates(const std::vector<EpisodeRef>& refs,
                                           const std::vector<dc::Show>& shows) {
  std::map<std::string_view, const dc::Show*> byKey;
  for (const dc::Show& s : shows) byKey.emplace(s.Key, &s);
  std::set<std::string> seen;
  std::vector<dc::Episode> out;
  for (const EpisodeRef& r : refs) {
    auto it = byKey.find(r.ShowKey);
    if (it == byKey.end() || r.Name.empty() || r.FeedURL.empty() || seen.contains(r.Key)) continue;
    seen.insert(r.Key);
    const dc::Show& show = *it->second;
    out.push_back({.Key = r.Key,
                   .ShowKey = r.ShowKey,
                   .Name = r.Name,
                   .ShowName = r.ShowName.empty() ? show.Name : r.ShowName,
                   .ArtworkURL = r.ArtworkURL.empty() ? show.ArtworkURL : r.ArtworkURL,
                   .FeedURL = r.FeedURL,
                   .Categories = show.Categories,
                   .Language = show.Language,
                   .Trend = show.Trend,
                   .DurationSeconds = r.DurationSeconds});
  }
  return out;
}

}  // namespace sonavel::discoverfeed
