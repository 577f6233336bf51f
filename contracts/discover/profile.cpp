/*
 * Builds a listener's profile from raw signals and writes signals as JSON. BuildProfile checks and
 * merges the days, keeps the newest that qualify, and adds their weights and those of library and
 * hints into one set of accumulators, which are normalized at the end. The set of known stations
 * and shows is gathered alongside under looser conditions, so it can be filled while the weights
 * stay empty. Private entries count only in the device scope.
 */
#include "contracts/discover/profile.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json/write.h"
#include "contracts/discover/primitives.h"

namespace sonavel::contracts::discover {

namespace {

// Fixed weights in Q16.16: 3.0, 2.0 and 1.5. For comparison, 3.0 is what seven minutes of
// listening on the newest kept day earn.
constexpr int64_t kThree = 196608;
constexpr int64_t kTwo = 131072;
constexpr int64_t kOneAndHalf = 98304;
constexpr int64_t kMinLanguage = 13108;  // one fifth of 1.0, rounded up

// Stations with this prefix get no station or language weight and never become known, but their
// seconds help a day qualify and their genres still count.
bool IsCustom(std::string_view id) { return id.starts_with("cs_"); }

// One weight table; byte-ordered so iteration needs no sorting.
struct Acc {
  std::map<std::string, int64_t, std::less<>> m;
  void Add(std::string_view id, int64_t w) {
    if (id.empty()) return;
    auto it = m.try_emplace(std::string(id), 0).first;
    // Saturates, so huge totals stay at the int64 maximum. A weight of 0 still creates an entry;
    // normalize drops it later.
    it->second = satAdd(it->second, w);
  }
  // w / len to every non-empty entry (empty ones still count in the length).
  void Share(const std::vector<std::string>& ids, int64_t w) {
    if (ids.empty()) return;
    // The division truncates: 65536 over three ids gives 21845 each. The part of an empty id is
    // lost and not spread over the others.
    const int64_t part = w / static_cast<int64_t>(ids.size());
    for (const auto& id : ids) Add(id, part);
  }
  int64_t Get(std::string_view id) const {
    auto it = m.find(id);
    return it == m.end() ? 0 : it->second;
  }
  std::vector<Weight> List() const {
    std::vector<Weight> out;
    out.reserve(m.size());
    for (const auto& [id, w] : m) out.push_back({id, w});
    return out;
  }
};

struct Accs {
  Acc genre, category, station, show, language;
};

// Holds pointers into the caller's Signals, which must stay alive and unchanged while the profile
// is built.
struct CollectedDay {
  std::string text;
  int64_t number = 0;
  std::vector<const StationListen*> stations;
  std::vector<const GenreListen*> genres;
  std::vector<const EpisodeListen*> episodes;  // kept ones only
};

// Checks every listen before filtering, including private ones and days far outside the window, so
// a bad entry is refused in either scope. Entries for the same day are merged into one.
base::Result<std::vector<CollectedDay>> CollectDays(const Signals& s, bool device) {
  std::vector<CollectedDay> days;
  std::map<std::string, size_t, std::less<>> index;
  for (const DaySignals& d : s.Days) {
    SONAVEL_ASSIGN_OR_RETURN(int64_t n, dayNumber(d.Day));
    for (const auto& l : d.Stations) {
      if (l.Seconds < 0 || l.ID.empty()) return invalid("station listen {}", base::Q(l.ID));
    }
    for (const auto& l : d.Genres) {
      if (l.Seconds < 0 || l.ID.empty()) return invalid("genre listen {}", base::Q(l.ID));
    }
    for (const auto& l : d.Episodes) {
      if (l.Seconds < 0 || l.ShowKey.empty()) {
        return invalid("episode listen {}", base::Q(l.ShowKey));
      }
    }
    // Stores a position and not a pointer, since `days` may move its elements as it grows. The
    // size before the push_back is the place a new day will take.
    auto [it, fresh] = index.try_emplace(d.Day, days.size());
    if (fresh) days.push_back(CollectedDay{d.Day, n, {}, {}, {}});
    CollectedDay& c = days[it->second];
    for (const auto& l : d.Stations) c.stations.push_back(&l);
    for (const auto& l : d.Genres) c.genres.push_back(&l);
    for (const auto& l : d.Episodes) {
      // Private episodes are dropped here in the server scope, so they can neither make a day
      // qualify nor add weight or known shows later.
      if (!l.Private || device) c.episodes.push_back(&l);
    }
  }
  return days;
}

// Days aged 1..90 that qualify, newest first, at most 7; fills `known` from
// the last 30 days.
std::vector<const CollectedDay*> SelectDays(const std::vector<CollectedDay>& days, int64_t today,
                                            std::set<std::string>& known) {
  std::vector<const CollectedDay*> picked;
  for (const CollectedDay& d : days) {
    const int64_t age = today - d.number;
    // Today has age 0 and future days are negative, so both are left out.
    if (age < 1 || age > 90) continue;
    // Sums stations and episodes only; a day with nothing but genre listens does not qualify.
    int64_t total = 0;
    bool longEpisode = false;
    for (const auto* l : d.stations) total = satAdd(total, l->Seconds);
    for (const auto* l : d.episodes) {
      total = satAdd(total, l->Seconds);
      if (l->Seconds >= 60) longEpisode = true;
    }
    // Comes before the qualifying test on purpose of the result: one second of listening makes a
    // station or show known, even on a day that is too short or falls beyond the seven.
    if (age <= 30) {
      for (const auto* l : d.stations) {
        if (l->Seconds > 0 && !IsCustom(l->ID)) known.insert("station:" + l->ID);
      }
      for (const auto* l : d.episodes) {
        if (l->Seconds > 0) known.insert("show:" + l->ShowKey);
      }
    }
    // 299 seconds of radio are too few, but a single 60-second episode is enough. Two episode
    // listens of 40 seconds are not, as each is judged alone.
    if (total >= 300 || longEpisode) picked.push_back(&d);
  }
  // Day numbers are unique after merging, so the order is fully determined. Sorting has to precede
  // the cut, or older days could push out newer ones.
  std::sort(picked.begin(), picked.end(),
            [](const CollectedDay* a, const CollectedDay* b) { return a->number > b->number; });
  if (picked.size() > 7) picked.resize(7);
  return picked;
}

// `factor` counts tenths, from 10 for the newest kept day down to 4 for the seventh. The logarithm
// keeps weights small, so the product cannot overflow.
void WeighDay(const CollectedDay& d, int64_t factor, Accs& a) {
  auto scale = [factor](int64_t w) { return w * factor / 10; };
  struct StationSum {
    int64_t seconds = 0;
    const StationListen* first = nullptr;
  };
  std::map<std::string_view, StationSum> stations;
  for (const auto* l : d.stations) {
    StationSum& s = stations[l->ID];
    if (!s.first) s.first = l;
    // Seconds are summed before the logarithm: two listens of 60 seconds weigh 103873, not 2 ×
    // 65536. The first listen supplies genres and language for the whole station.
    s.seconds = satAdd(s.seconds, l->Seconds);
  }
  for (const auto& [id, s] : stations) {
    const int64_t w = scale(minuteWeight(s.seconds));
    if (w <= 0) continue;
    // Station genres stand in only when the day has no genre listens of its own; using both would
    // count the same time twice.
    if (d.genres.empty()) a.genre.Share(s.first->Genres, w);
    if (!IsCustom(id)) {
      a.station.Add(id, w);
      a.language.Add(s.first->Language, w);
    }
  }
  std::map<std::string_view, int64_t> genres;
  for (const auto* l : d.genres) genres[l->ID] = satAdd(genres[l->ID], l->Seconds);
  for (const auto& [id, seconds] : genres) {
    const int64_t w = scale(minuteWeight(seconds));
    if (w > 0) a.genre.Add(id, w);
  }
  for (const auto* l : d.episodes) {
    // Unlike stations, episode listens are weighed one by one, so two of 60 seconds for one show
    // add 2 × 65536 on the newest day.
    if (l->Seconds < 60) continue;
    const int64_t w = scale(minuteWeight(l->Seconds));
    if (w <= 0) continue;
    a.show.Add(l->ShowKey, w);
    a.category.Share(l->Categories, w);
  }
}

// w × 3 / 2, truncating; saturated sums stay at the int64 maximum.
int64_t Boost(int64_t w) {
  __extension__ using I128 = __int128;
  // The 128-bit product matters only for sums near the int64 maximum, where w × 3 would overflow.
  // 65536 becomes 98304.
  const I128 r = I128{w} * 3 / 2;
  return r > INT64_MAX ? INT64_MAX : static_cast<int64_t>(r);
}

int64_t MinutesToSeconds(int64_t minutes) {
  int64_t r;
  // Expects minutes of 0 or more, which BuildProfile checks before the call; an overflow then
  // always means too large.
  if (__builtin_mul_overflow(minutes, int64_t{60}, &r)) return INT64_MAX;
  return r;
}

// Adds everything that is not tied to a day. The boosts for items played from Discover must come
// last, because they multiply what has been gathered so far.
base::Result<void> PersonalWeights(const Signals& s, const Hints& h, bool device, Accs& a) {
  for (const PlayedHint& p : h.Played) {
    const int64_t w = minuteWeight(MinutesToSeconds(p.Minutes));
    if (w <= 0) continue;
    a.show.Add(p.Key, w);
    a.category.Share(p.Categories, w);
  }
  for (const ShowRef& f : h.Follows) {
    a.show.Add(f.Key, kThree);
    a.category.Share(f.Categories, kThree);
    a.language.Add(f.Language, kThree);
  }
  // Each category named in the hints gets a full 1.0; it is not split as the categories of a show
  // are.
  for (const auto& c : h.Categories) a.category.Add(c, kOne);
  for (const StationRef& f : s.Favorites) {
    a.genre.Share(f.Genres, kThree);
    if (!IsCustom(f.ID)) a.station.Add(f.ID, kThree);
  }
  if (s.LastStation && !IsCustom(s.LastStation->ID)) a.station.Add(s.LastStation->ID, kOne);
  for (const ContinueEntry& c : s.Continue) {
    // Tested before the kind, so in the server scope a private entry of unknown kind is passed
    // over instead of refused.
    if (c.Private && !device) continue;
    if (c.Kind == "episode") {
      a.show.Add(c.Key, kOneAndHalf);
      a.category.Share(c.Categories, kOneAndHalf);
    } else if (c.Kind == "station") {
      if (!IsCustom(c.Key)) a.station.Add(c.Key, kOneAndHalf);
    } else {
      return invalid("continue kind {}", base::Q(c.Kind));
    }
  }
  for (const ShowRef& f : s.Follows) {
    if (f.Private && !device) continue;
    a.show.Add(f.Key, kThree);
    a.category.Share(f.Categories, kThree);
    a.language.Add(f.Language, kThree);
  }
  for (const ShowRef& b : s.Bookmarks) {
    if (b.Private && !device) continue;
    a.show.Add(b.Key, kTwo);
    a.category.Share(b.Categories, kTwo);
  }
  // The set removes duplicates, so an item listed twice is boosted once. Its views point into the
  // signals and copy nothing.
  std::set<std::string_view> boosted(s.DiscoverPlayed.begin(), s.DiscoverPlayed.end());
  for (std::string_view text : boosted) {
    Acc* acc = nullptr;
    if (text.starts_with("station:")) {
      acc = &a.station;
      text.remove_prefix(8);
    } else if (text.starts_with("show:")) {
      acc = &a.show;
      text.remove_prefix(5);
    } else {
      continue;
    }
    auto it = acc->m.find(text);
    // A boost raises an existing weight and never creates one: an item without other signals stays
    // out of the profile.
    if (it != acc->m.end() && it->second > 0) it->second = Boost(it->second);
  }
  return base::Ok();
}

// Does not depend on the days, so favourites, follows and bookmarks are known even when no
// personal weights are built.
void KnownFromLibrary(const Signals& s, bool device, std::set<std::string>& known) {
  for (const StationRef& f : s.Favorites) {
    if (!IsCustom(f.ID)) known.insert("station:" + f.ID);
  }
  for (const ContinueEntry& c : s.Continue) {
    if (c.Private && !device) continue;
    if (c.Kind == "station" && !IsCustom(c.Key)) known.insert("station:" + c.Key);
    if (c.Kind == "episode") known.insert("show:" + c.Key);
  }
  for (const auto* list : {&s.Follows, &s.Bookmarks}) {
    for (const ShowRef& f : *list) {
      if (!f.Private || device) known.insert("show:" + f.Key);
    }
  }
}

}  // namespace

// Scales the strongest entry to exactly 65536 and the rest in proportion: 196608 and 65536 become
// 65536 and 21845. Without a positive weight the result is empty, which also rules out a division
// by zero.
std::vector<Weight> normalize(const std::vector<Weight>& accumulator, size_t limit,
                              int64_t minimum) {
  int64_t top = 0;
  for (const Weight& w : accumulator) top = std::max(top, w.Weight);
  std::vector<Weight> out;
  if (top <= 0) return out;
  for (const Weight& w : accumulator) {
    // The product can pass the int64 range only for saturated sums.
    __extension__ using I128 = __int128;
    const auto scaled = static_cast<int64_t>(I128{w.Weight} * kOne / top);
    // Entries that truncate to 0 go even when the minimum is 0, for example a weight of 1 against
    // a top of 100000.
    if (scaled > 0 && scaled >= minimum) out.push_back({w.ID, scaled});
  }
  // Equal weights are ordered by id, so the cut to `limit` always keeps the same entries.
  std::sort(out.begin(), out.end(), [](const Weight& a, const Weight& b) {
    return a.Weight != b.Weight ? a.Weight > b.Weight : a.ID < b.ID;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

base::Result<Profile> BuildProfile(std::string_view day, std::string_view scope,
                                   const Signals& signals) {
  SONAVEL_ASSIGN_OR_RETURN(const int64_t today, dayNumber(day));
  if (scope != "device" && scope != "server") return invalid("scope {}", base::Q(scope));
  const bool device = scope == "device";
  SONAVEL_ASSIGN_OR_RETURN(std::vector<CollectedDay> days, CollectDays(signals, device));

  Profile p;
  std::set<std::string> known;
  const std::vector<const CollectedDay*> kept = SelectDays(days, today, known);
  Accs a;
  for (size_t i = 0; i < kept.size(); ++i) {
    p.Days.push_back(dayString(kept[i]->number));
    // The factor follows the position and not the age: kept days 1, 5 and 40 days old get 10, 9
    // and 8 tenths.
    WeighDay(*kept[i], 10 - static_cast<int64_t>(i), a);
  }

  static const Hints kNoHints;
  const Hints& h = signals.Hints ? *signals.Hints : kNoHints;
  bool hinted = false;
  for (const PlayedHint& ph : h.Played) {
    // Hints are checked before the weights are built. Zero minutes are accepted but neither make
    // the show known nor count as a hint.
    if (ph.Minutes < 0 || ph.Key.empty()) return invalid("played hint {}", base::Q(ph.Key));
    if (ph.Minutes > 0) {
      known.insert("show:" + ph.Key);
      hinted = true;
    }
  }
  // Followed shows from the hints become known but do not set `hinted`, so follows alone unlock no
  // weights.
  for (const ShowRef& f : h.Follows) known.insert("show:" + f.Key);

  // Without a kept day or a played hint the library adds no weight: a listener with only
  // favourites gets empty weight lists, though the favourites are known.
  if (!kept.empty() || hinted) SONAVEL_RETURN_IF_ERROR(PersonalWeights(signals, h, device, a));
  KnownFromLibrary(signals, device, known);

  p.Genres = normalize(a.genre.List(), 12, 0);
  p.Categories = normalize(a.category.List(), 10, 0);
  p.Stations = normalize(a.station.List(), 20, 0);
  p.Shows = normalize(a.show.List(), 20, 0);
  // Languages below a fifth of the strongest are dropped, then at most three remain.
  p.Languages = normalize(a.language.List(), 3, kMinLanguage);
  // The set is already in byte order, so "show:" keys precede "station:" keys.
  p.Known.assign(known.begin(), known.end());
  p.AlgorithmVersion = 1;
  p.Day = std::string(day);
  return p;
}

namespace {

using base::json::Writer;

void List(Writer& w, const char* name, const std::vector<std::string>& v) {
  if (v.empty()) return;
  w.Key(name).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void Text(Writer& w, const char* name, const std::string& v) {
  if (!v.empty()) w.Member(name, v);
}

void Private(Writer& w, bool p) {
  if (p) w.Member("private", true);
}

// Opens and closes each object itself, so `write` only adds members. An empty list leaves out its
// key altogether.
template <class T, class F>
void Objects(Writer& w, const char* name, const std::vector<T>& v, F write) {
  if (v.empty()) return;
  w.Key(name).BeginArray();
  for (const T& x : v) {
    w.BeginObject();
    write(x);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// Filters nothing: private entries are written in full and carry "private": true. Empty lists,
// empty languages and false flags are omitted, while ids, keys, seconds and minutes are written
// even when empty or 0.
std::string SignalsJSON(const Signals& s) {
  Writer w(base::json::Escaping::kStandard);
  auto stationRef = [&](const StationRef& r) {
    w.Member("id", r.ID);
    List(w, "genres", r.Genres);
    Text(w, "language", r.Language);
  };
  auto showRef = [&](const ShowRef& r) {
    w.Member("key", r.Key);
    List(w, "categories", r.Categories);
    Text(w, "language", r.Language);
    Private(w, r.Private);
  };
  w.BeginObject();
  Objects(w, "days", s.Days, [&](const DaySignals& d) {
    w.Member("day", d.Day);
    Objects(w, "stations", d.Stations, [&](const StationListen& l) {
      w.Member("id", l.ID).Member("seconds", l.Seconds);
      List(w, "genres", l.Genres);
      Text(w, "language", l.Language);
    });
    Objects(w, "genres", d.Genres,
            [&](const GenreListen& l) { w.Member("id", l.ID).Member("seconds", l.Seconds); });
    Objects(w, "episodes", d.Episodes, [&](const EpisodeListen& l) {
      w.Member("showKey", l.ShowKey).Member("seconds", l.Seconds);
      List(w, "categories", l.Categories);
      Text(w, "language", l.Language);
      Private(w, l.Private);
    });
  });
  Objects(w, "favorites", s.Favorites, stationRef);
  if (s.LastStation) {
    w.Key("lastStation").BeginObject();
    stationRef(*s.LastStation);
    w.EndObject();
  }
  Objects(w, "continue", s.Continue, [&](const ContinueEntry& c) {
    w.Member("kind", c.Kind).Member("key", c.Key);
    List(w, "categories", c.Categories);
    Private(w, c.Private);
  });
  Objects(w, "follows", s.Follows, showRef);
  Objects(w, "bookmarks", s.Bookmarks, showRef);
  List(w, "discoverPlayed", s.DiscoverPlayed);
  if (s.Hints) {
    w.Key("hints").BeginObject();
    Objects(w, "follows", s.Hints->Follows, showRef);
    Objects(w, "played", s.Hints->Played, [&](const PlayedHint& p) {
      w.Member("key", p.Key);
      List(w, "categories", p.Categories);
      w.Member("minutes", p.Minutes);
    });
    List(w, "categories", s.Hints->Categories);
    w.EndObject();
  }
  w.EndObject();
  // If the writer reports an error, the caller gets an empty string and no error value.
  return w.Finish().value_or(std::string());
}

}  // namespace sonavel::contracts::discover
