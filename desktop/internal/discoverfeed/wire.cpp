/*
 * Reads, checks, converts and writes Discover feeds, and builds the request that asks for one. An
 * answer goes through decodeFeed, which judges only its JSON shape, and then cleanFeed, which
 * copies what passes into a new feed; a composed feed enters through wireOf without those checks.
 * Both then take the same ways out: JSON, the shown record, the drawn form or the station list.
 * The functions share nothing but the read-only pattern table, so the one order to keep is decode,
 * clean, then draw.
 */
#include "discoverfeed/wire.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/timeutil/timeutil.h"
#include "discoverfeed/lenient.h"
#include "podcover/podcover.h"

namespace sonavel::discoverfeed {

namespace json = base::json;

namespace {

// hintsOf applies these caps; encodeRequest writes whatever lists it is handed.
constexpr size_t kMaxFollows = 20;
constexpr size_t kMaxPlayed = 20;
constexpr size_t kMaxCategories = 10;
constexpr int64_t kMaxMinutes = 10080;  // seven days
// Both bounds count the items left after cleanFeed's checks, not the items sent.
constexpr size_t kMaxShelfItems = 15;
constexpr size_t kMinShelfItems = 4;

// Orders categories by value, so "9" comes before "10", which a text comparison would reverse.
// hintsOf passes only text that matched the category pattern, 1 to 9999, so it fits an int.
int categoryNumber(std::string_view c) {
  int n = 0;
  std::from_chars(c.data(), c.data() + c.size(), n);
  return n;
}

bool chipOK(std::string_view c) { return c == "all" || c == "radio" || c == "podcasts"; }

// Zero and negative lengths are ignored, so they cannot take time off a show: 120 then -60 stays
// 120.
void addSeconds(int64_t& total, int64_t s) {
  if (s <= 0) return;
  total = dc::satAdd(total, s);
}

// ---- reading the wire form ----

base::Error readItem(json::Value v, const std::string& path, dc::Item& it) {
  json::ObjectReader r(v, lenientRead(), path);
  r.Optional("kind", it.Kind)
      .Optional("key", it.Key)
      .Optional("novelty", it.Novelty)
      .Optional("name", it.Name)
      .Optional("subtitle", it.Subtitle)
      .Optional("artworkURL", it.ArtworkURL)
      .Optional("feedURL", it.FeedURL)
      .Optional("showKey", it.ShowKey)
      .Optional("durationSeconds", it.DurationSeconds)
      .Optional("lang", it.Lang);
  auto done = r.Finish();
  // An empty Error stands for success, which lets callers test the result in an if.
  return done ? base::Error() : done.error();
}

base::Error readShelf(json::Value v, const std::string& path, dc::Shelf& s) {
  json::ObjectReader r(v, lenientRead(), path);
  r.Optional("id", s.ID).Optional("template", s.Template).Optional("chip", s.Chip);
  r.OptionalObject("title", [&](json::ObjectReader& t) {
    t.Optional("key", s.Title.Key);
    readStringMap(t, "args", s.Title.Args);
    readStringMap(t, "text", s.Title.Text);
  });
  r.OptionalObject("param", [&](json::ObjectReader& p) {
    // Filled apart and then assigned, so s.Param stays unset on a shelf without the member.
    dc::Param param;
    p.Optional("kind", param.Kind).Optional("key", param.Key);
    s.Param = std::move(param);
  });
  r.Optional("novelty", s.Novelty);
  r.OptionalArray("items", [&](json::Value el, const std::string& at) -> base::Result<void> {
    dc::Item it;
    // A null element still takes its place as a blank item, which itemOK later refuses for its
    // empty name. A member of the wrong type inside one item fails the whole answer.
    if (!el.IsNull()) {
      if (base::Error e = readItem(el, at, it)) return e;
    }
    s.Items.push_back(std::move(it));
    return base::Ok();
  });
  auto done = r.Finish();
  return done ? base::Error() : done.error();
}

}  // namespace

const Patterns& patterns() {
  // Threads that race on the first call wait for one construction; later reads need no lock.
  static const Patterns p;
  return p;
}

bool shelfTemplate(std::string_view t) {
  // The length test comes first so that both indexes exist. It also turns away "T10", while "T0"
  // fails on its digit.
  return t.size() == 2 && t[0] == 'T' && t[1] >= '1' && t[1] <= '9';
}

// ---- Request ----

base::Result<std::string> encodeRequest(const Request& r) {
  json::Writer w(json::Escaping::kHtmlSafe);
  // RequestTest compares the body as exact text, so the order of these calls matters to it.
  w.BeginObject()
      .Member("protocolVersion", 1)
      .Member("platformFamily", "desktop")
      .Member("day", r.Day)
      .Member("tz", r.TZ)
      .Member("locale", r.Locale);
  if (!r.Country.empty()) w.Member("country", r.Country);
  if (!r.Lang.empty()) w.Member("lang", r.Lang);
  w.Member("personalize", r.Personalize);
  if (r.AIConsent) w.Member("aiConsent", true);
  // A set Hints with three empty lists would go out as an empty object; hintsOf returns nothing in
  // that case, which leaves the member out.
  if (r.Hints) {
    w.Key("hints").BeginObject();
    if (!r.Hints->Follows.empty()) {
      w.Key("follows").BeginArray();
      for (const std::string& f : r.Hints->Follows) w.Value(f);
      w.EndArray();
    }
    if (!r.Hints->Played.empty()) {
      w.Key("played").BeginArray();
      for (const PlayedHint& p : r.Hints->Played) {
        w.BeginObject().Member("showKey", p.ShowKey).Member("minutes", p.Minutes).EndObject();
      }
      w.EndArray();
    }
    if (!r.Hints->Categories.empty()) {
      w.Key("categories").BeginArray();
      for (const std::string& c : r.Hints->Categories) w.Value(c);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

// Follows are read first, then the listens of all days, and both add to one category tally. The
// tally counts mentions, not minutes: a followed show in "9" with two listened episodes in "9"
// gives 3.
std::optional<Hints> hintsOf(const dc::Signals& signals) {
  const Patterns& p = patterns();
  Hints h;
  std::map<std::string, int64_t> catCount;
  auto countCategories = [&](const std::vector<std::string>& cats) {
    for (const std::string& c : cats) {
      // This filter also guarantees that categoryNumber below sees only digits without a leading
      // zero.
      if (p.category.FullMatch(c)) ++catCount[c];
    }
  };

  std::set<std::string> taken;
  for (const dc::ShowRef& f : signals.Follows) {
    if (f.Private || !p.showKey.FullMatch(f.Key) || taken.contains(f.Key)) continue;
    // The cap is tested before the categories are counted, so a follow past the 20th adds neither
    // its key nor its categories.
    if (h.Follows.size() >= kMaxFollows) continue;
    taken.insert(f.Key);
    h.Follows.push_back(f.Key);
    countCategories(f.Categories);
  }

  std::map<std::string, int64_t> seconds;
  for (const dc::DaySignals& d : signals.Days) {
    for (const dc::EpisodeListen& e : d.Episodes) {
      if (e.Private || !p.showKey.FullMatch(e.ShowKey)) continue;
      addSeconds(seconds[e.ShowKey], e.Seconds);
      // Counted whatever the listen's length, so a show that ends below one minute can still put
      // its categories in the hints.
      countCategories(e.Categories);
    }
  }
  for (const auto& [key, s] : seconds) {
    // Division comes after summing over all days: two listens of 40 s make 80 s, so 1 minute,
    // where dividing each would give 0.
    const int64_t minutes = std::min(s / 60, kMaxMinutes);
    if (minutes >= 1) h.Played.push_back({key, minutes});
  }
  std::stable_sort(h.Played.begin(), h.Played.end(), [](const PlayedHint& a, const PlayedHint& b) {
    return a.Minutes != b.Minutes ? a.Minutes > b.Minutes : a.ShowKey < b.ShowKey;
  });
  // Cutting must follow the sort, so that the shows with the fewest minutes are the ones lost.
  if (h.Played.size() > kMaxPlayed) h.Played.resize(kMaxPlayed);

  std::vector<std::pair<std::string, int64_t>> cats(catCount.begin(), catCount.end());
  // A plain sort is enough: the pattern bars leading zeros, so two different categories never have
  // the same number and no tie is left.
  std::sort(cats.begin(), cats.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return categoryNumber(a.first) < categoryNumber(b.first);
  });
  for (const auto& [c, n] : cats) {
    if (h.Categories.size() == kMaxCategories) break;
    h.Categories.push_back(c);
  }

  if (h.Follows.empty() && h.Played.empty() && h.Categories.empty()) return std::nullopt;
  return h;
}

// ---- Answer ----

base::Result<WireFeed> decodeFeed(std::string_view answer) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, parseLenient(answer));
  WireFeed f;
  json::Value root = doc.Root();
  if (root.IsNull()) return f;  // decodes to the empty feed, as it would into a record
  json::ObjectReader r(root, lenientRead());
  r.Optional("day", f.Day)
      .Optional("algorithmVersion", f.AlgorithmVersion)
      .Optional("generatedAt", f.GeneratedAt)
      .Optional("source", f.Source);
  r.OptionalArray("shelves", [&](json::Value el, const std::string& at) -> base::Result<void> {
    dc::Shelf s;
    // A null shelf stays blank but keeps its place; cleanFeed drops it for its empty template.
    if (!el.IsNull()) {
      if (base::Error e = readShelf(el, at, s)) return e;
    }
    f.Shelves.push_back(std::move(s));
    return base::Ok();
  });
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return f;
}

// Adds one object to a writer that the caller owns and finishes, so a feed can sit inside a larger
// document.
void writeFeed(json::Writer& w, const WireFeed& f) {
  w.BeginObject().Member("day", f.Day).Member("algorithmVersion", f.AlgorithmVersion);
  if (!f.GeneratedAt.empty()) w.Member("generatedAt", f.GeneratedAt);
  w.Member("source", f.Source);
  w.Key("shelves").BeginArray();
  for (const dc::Shelf& s : f.Shelves) dc::WriteShelf(w, s);
  w.EndArray().EndObject();
}

bool itemOK(const dc::Item& it) {
  if (it.Name.empty()) return false;
  const Patterns& p = patterns();
  if (it.Kind == "station") return p.stationKey.FullMatch(it.Key);
  if (it.Kind == "show") return p.showKey.FullMatch(it.Key) && !it.FeedURL.empty();
  if (it.Kind == "episode") {
    // The show key is required because coverOf builds an episode's art from it, not from the
    // episode's own key.
    return p.episodeKey.FullMatch(it.Key) && !it.FeedURL.empty() && p.showKey.FullMatch(it.ShowKey);
  }
  if (it.Kind == "genre") return p.genreKey.FullMatch(it.Key);
  if (it.Kind == "category") return p.category.FullMatch(it.Key);
  return false;
}

std::pair<WireFeed, bool> cleanFeed(std::string_view day, std::string_view lang,
                                    const WireFeed& feed) {
  WireFeed out;
  if (feed.Day != day || feed.AlgorithmVersion <= 0) return {out, false};
  out.Day = feed.Day;
  out.AlgorithmVersion = feed.AlgorithmVersion;
  out.GeneratedAt = feed.GeneratedAt;
  out.Source = "server";
  const bool langRule = !lang.empty() && lang != "en";
  // Holds the ids of kept shelves only, so a shelf refused for its chip or for too few items does
  // not block a later one with the same id.
  std::set<std::string> accepted;
  for (const dc::Shelf& s : feed.Shelves) {
    if (!shelfTemplate(s.Template) || s.ID.empty() || accepted.contains(s.ID) || !chipOK(s.Chip)) {
      continue;
    }
    // The copy brings the title, parameter and novelty along; the items are then refilled one by
    // one.
    dc::Shelf kept = s;
    kept.Items.clear();
    std::set<std::string> seen;
    for (const dc::Item& it : s.Items) {
      if (kept.Items.size() == kMaxShelfItems) break;
      if (!itemOK(it)) continue;
      // Only the exact text "en" counts, so "EN" or an empty language stays, as do genre and
      // category items in any language.
      if (langRule && it.Lang == "en" &&
          (it.Kind == "station" || it.Kind == "show" || it.Kind == "episode")) {
        continue;
      }
      // Comes after the other checks, so a refused item does not use up its key. The kind is part
      // of the text, so equal keys of two kinds are two items.
      if (!seen.insert(it.Kind + ":" + it.Key).second) continue;
      kept.Items.push_back(it);
    }
    if (kept.Items.size() < kMinShelfItems) continue;
    accepted.insert(s.ID);
    out.Shelves.push_back(std::move(kept));
  }
  // Taken before the return, where moving `out` would leave nothing dependable to ask.
  const bool ok = !out.Shelves.empty();
  return {std::move(out), ok};
}

// ---- Conversions ----

WireFeed wireOf(std::string_view day, int64_t algorithmVersion,
                const std::vector<dc::Shelf>& shelves, std::string_view source, base::WallTime at) {
  WireFeed f;
  f.Day = day;
  f.AlgorithmVersion = algorithmVersion;
  // Rounds down to the second before formatting: 10:00:00.600 is written as 10:00:00.
  f.GeneratedAt =
      base::timeutil::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::floor<std::chrono::seconds>(at)));
  f.Source = source;
  f.Shelves = shelves;
  for (dc::Shelf& s : f.Shelves) s.Title.Text.clear();  // the composer writes none
  return f;
}

dc::ShownDay shownOf(const WireFeed& feed) {
  dc::Feed reduced;
  reduced.Day = feed.Day;
  // The record's version is an int, so a larger number is held at the int maximum and a negative
  // one becomes 0, instead of wrapping in the cast.
  reduced.AlgorithmVersion = static_cast<int>(
      std::clamp<int64_t>(feed.AlgorithmVersion, 0, std::numeric_limits<int>::max()));
  reduced.Shelves.reserve(feed.Shelves.size());
  for (const dc::Shelf& s : feed.Shelves) {
    dc::Shelf r;
    r.ID = s.ID;
    r.Items.reserve(s.Items.size());
    for (const dc::Item& it : s.Items) r.Items.push_back({.Kind = it.Kind, .Key = it.Key});
    reduced.Shelves.push_back(std::move(r));
  }
  return dc::ShownFromFeed(reduced);
}

std::string coverOf(const dc::Item& it) {
  if (it.Kind == "show") return podcover::Address(it.Key, it.FeedURL);
  if (it.Kind == "episode") return podcover::Address(it.ShowKey, it.FeedURL);
  return "";
}

ui::DiscoverFeed uiOf(const WireFeed& feed) {
  // The longest length a duration holds in nanoseconds, in whole seconds.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  ui::DiscoverFeed out;
  out.Day = feed.Day;
  out.AlgorithmVersion = feed.AlgorithmVersion;
  out.Source = feed.Source;
  out.Loading = false;
  out.Shelves.reserve(feed.Shelves.size());
  for (const dc::Shelf& s : feed.Shelves) {
    ui::DiscoverShelf shelf;
    shelf.ID = s.ID;
    shelf.Template = s.Template;
    shelf.Chip = s.Chip;
    // The drawn title is keyed by the template, such as "T1"; the wire's own title key is not
    // carried over.
    shelf.Title.Key = s.Template;
    shelf.Title.Args = s.Title.Args;
    shelf.Title.Text = s.Title.Text;
    shelf.Novelty = s.Novelty;
    shelf.Items.reserve(s.Items.size());
    for (const dc::Item& it : s.Items) {
      ui::DiscoverItem item;
      item.Kind = it.Kind;
      item.Key = it.Key;
      item.Novelty = it.Novelty;
      item.Name = it.Name;
      item.Subtitle = it.Subtitle;
      item.ArtworkURL = coverOf(it);
      item.FeedURL = it.FeedURL;
      // A negative length is unknown; one past what a duration holds is cut.
      item.Length = std::chrono::seconds(std::clamp<int64_t>(it.DurationSeconds, 0, kMaxSeconds));
      shelf.Items.push_back(std::move(item));
    }
    out.Shelves.push_back(std::move(shelf));
  }
  return out;
}

std::vector<std::string> stationIDs(const WireFeed& feed) {
  std::vector<std::string> ids;
  // The views point into `feed`, which outlives them. Views into `ids` would dangle when the
  // vector grows.
  std::set<std::string_view> seen;
  for (const dc::Shelf& s : feed.Shelves) {
    for (const dc::Item& it : s.Items) {
      // The kind is tested before the insert, so a genre with the same key cannot hide a station.
      if (it.Kind == "station" && seen.insert(it.Key).second) ids.push_back(it.Key);
    }
  }
  return ids;
}

}  // namespace sonavel::discoverfeed
