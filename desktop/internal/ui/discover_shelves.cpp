/*
 * Builds the start page's shelves and draws them in order, all driven by discoverFeedShelves.
 * discoverShelves merges the feed's shelves with the page's own and applies the chip choice and
 * the podcast switch. pageItems then drops repeated or unshowable items and the shelves left too
 * short, and each survivor goes to the drawing function for its template. Items of the local
 * popular shelf point into popStations_, so that list must stay as it is until the shelf is drawn.
 */
#include "ui/discover_shelves.h"

#include <algorithm>
#include <limits>
#include <set>

#include "catalog/genres.h"
#include "ui/discover.h"
#include "ui/flat_text.h"
#include "ui/genre_art.h"
#include "ui/messages.h"

namespace sonavel::ui {

using Insets = framework::Insets;

int64_t atoiOr0(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    int d = ch - '0';
    // Tested before the multiplication, since signed overflow is undefined. With n at
    // 922337203685477580, a digit 7 still fits and gives the int64 maximum, while an 8 returns 0.
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

std::string joinLabel(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& s : parts) {
    if (s.empty()) continue;
    // The separator depends on what is already written, not on the position, so "", "A", "", "B"
    // gives "A, B".
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

int minTiles(std::string_view tmpl) {
  return tmpl == "T7" || tmpl == "T8" || tmpl == "T10" ? 1 : 4;
}

// A shelf with some other chip shows only when the choice is neither 1 nor 2.
bool chipShows(int discType, std::string_view chip) {
  if (discType == 1) return chip == "radio";
  if (discType == 2) return chip == "podcasts";
  return true;
}

namespace {

DiscoverShelf ownShelf(std::string id, std::string tmpl, std::string chip, bool local) {
  DiscoverShelf s;
  s.ID = std::move(id);
  // Copied here because the same text is moved into the title key below; moving it first would
  // leave the template unspecified.
  s.Template = tmpl;
  s.Chip = std::move(chip);
  s.Title.Key = std::move(tmpl);
  s.local = local;
  return s;
}

}  // namespace

DiscoverFeed discoverScreens::discoverFeedOf(Panel& p) {
  return p.Feed ? p.Feed() : DiscoverFeed{};
}

bool discoverScreens::podDiscover(Panel& p, const frame& f) {
  if (!f.podcasts || !p.Pod) return false;
  return view(p, f).Search.Available;
}

void discoverScreens::discoverFeedShelves(Panel& p, frame& f) {
  DiscoverFeed feed = discoverFeedOf(p);
  bool feedDrawn = false;
  for (const DiscoverShelf& s : discoverShelves(p, f, feed)) {
    bool drawn = s.Template == "T7"   ? popularBlock(p, f, s)
                 : s.Template == "T8" ? trendingShelf(p, f, s)
                                      : feedShelf(p, f, s);
    // Local shelves don't count, so placeholders can still follow them while the feed loads. The
    // new-episodes shelf is not marked local and does count.
    if (drawn && !s.local) feedDrawn = true;
  }
  if (!feedDrawn && feed.Loading) placeholderShelves(p, f);
}

std::vector<DiscoverShelf> discoverScreens::discoverShelves(Panel& p, frame& f,
                                                            const DiscoverFeed& feed) {
  std::vector<DiscoverShelf> list;
  bool hasT7 = false, hasT8 = false;
  for (const DiscoverShelf& s : feed.Shelves) {
    // The page makes its own "T10" shelf from the podcast view, so one from the feed would be a
    // second.
    if (s.Template == "T10") continue;
    hasT7 = hasT7 || s.Template == "T7";
    hasT8 = hasT8 || s.Template == "T8";
    list.push_back(s);
  }
  // The local shelves go after the first feed shelf: a feed of A, B with new episodes becomes new
  // episodes, A, popular, trending, B.
  size_t at = 1;
  if (auto ne = newEpisodesShelf(p, f)) {
    list.insert(list.begin(), std::move(*ne));
    at = 2;
  }
  std::vector<DiscoverShelf> local;
  if (!hasT7) local.push_back(localPopularShelf(p, f));
  if (!hasT8 && podDiscover(p, f)) local.push_back(localTrendingShelf(p, f));
  // With an empty list the position 1 would lie past the end; it becomes 0.
  at = std::min(at, list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), local.begin(), local.end());

  std::vector<DiscoverShelf> shown;
  for (DiscoverShelf& s : list) {
    if (!chipShows(p.discType, s.Chip)) continue;
    if (!f.podcasts) {
      if (s.Chip == "podcasts") continue;
      // A mixed shelf loses its podcast items here, and pageItems then drops it if too few tiles
      // remain.
      std::erase_if(s.Items, [](const DiscoverItem& it) {
        return it.Kind != "station" && it.Kind != "genre";
      });
    }
    shown.push_back(std::move(s));
  }
  return pageItems(p, f, std::move(shown));
}

std::vector<DiscoverShelf> discoverScreens::pageItems(Panel& p, frame& f,
                                                      std::vector<DiscoverShelf> shelves) {
  std::set<std::string> seen;
  // The zero character keeps kind and key apart, so "ab" with "c" differs from "a" with "bc". It
  // is built by count because a "\0" literal would convert to an empty string.
  auto keyOf = [](const DiscoverItem& it) { return it.Kind + std::string(1, '\0') + it.Key; };
  std::vector<DiscoverShelf> out;
  for (DiscoverShelf& s : shelves) {
    // These two templates neither lose items to earlier shelves nor hold items back from later
    // ones.
    bool exempt = s.Template == "T7" || s.Template == "T8";
    std::vector<DiscoverItem> kept;
    for (DiscoverItem& it : s.Items) {
      if (!exempt && seen.contains(keyOf(it))) continue;
      if (!showable(p, f, it)) continue;
      kept.push_back(std::move(it));
    }
    // A "T1" shelf with three items left goes, while a local popular or trending shelf stays even
    // when empty. Leaving before the insert below means a dropped shelf doesn't block its items
    // elsewhere.
    if (static_cast<int>(kept.size()) < minTiles(s.Template) && !(exempt && s.local)) continue;
    if (!exempt) {
      // Only the first 15 items block repeats; the 16th may appear again in a later shelf.
      for (size_t i = 0; i < kept.size() && i < 15; i++) seen.insert(keyOf(kept[i]));
    }
    s.Items = std::move(kept);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<DiscoverShelf> discoverScreens::newEpisodesShelf(Panel& p, frame& f) {
  if (!f.podcasts) return std::nullopt;
  const PodView& v = view(p, f);
  if (v.New.empty()) return std::nullopt;
  DiscoverShelf s = ownShelf("newep", "T10", "podcasts", false);
  for (const PodEpisode& e : v.New) {
    s.Items.push_back({.Kind = "episode",
                       .Key = e.Key,
                       .Name = e.Title,
                       .Subtitle = e.Show,
                       .ArtworkURL = e.ShowArt,
                       .Length = e.Length,
                       .EpisodeArt = e.Art});
  }
  return s;
}

DiscoverShelf discoverScreens::localPopularShelf(Panel& p, frame& f) {
  DiscoverShelf s = ownShelf("popular", "T7", "radio", true);
  // The stations belong to the view kept for this frame.
  popStations_ = popularViewOf(p, f).block.Stations;
  for (const catalog::Station& st : popStations_) {
    // The address must be that of the list's element, so the loop takes references; a copy would
    // be gone after its turn.
    s.Items.push_back({.Kind = "station", .Key = st.ID, .station = &st});
  }
  return s;
}

DiscoverShelf discoverScreens::localTrendingShelf(Panel& p, frame& f) {
  DiscoverShelf s = ownShelf("trend", "T8", "podcasts", true);
  for (const PodShow& sh : view(p, f).Trending.Shows) {
    s.Items.push_back({.Kind = "show",
                       .Key = sh.Key,
                       .Name = sh.Title,
                       .Subtitle = sh.Author,
                       .ArtworkURL = sh.Art,
                       .FeedURL = sh.FeedURL});
  }
  return s;
}

bool discoverScreens::feedShelf(Panel& p, frame& f, const DiscoverShelf& shelf) {
  // A copy, because the genre is written onto the items and the caller's shelf is const.
  DiscoverShelf s = shelf;
  if (std::string g = shelfGenre(p, f, s); !g.empty()) {
    for (DiscoverItem& it : s.Items) it.genre = g;
  }
  std::vector<tileSpec> tiles = tilesOf(p, f, s.Items);
  // Counted again on the tiles actually made; false tells discoverFeedShelves that nothing was
  // drawn.
  if (static_cast<int>(tiles.size()) < minTiles(s.Template)) return false;
  std::string title = shelfTitle(p, f, s.Title);
  tileShelf(p, f,
            {.id = "feed:" + s.ID, .title = title, .label = title, .tiles = std::move(tiles)});
  return true;
}

void discoverScreens::skeletonHead(frame& f) {
  f.c.Box()
      .Size(120 * f.k, 14 * f.k)
      .Radius(4)
      .Background(f.pal.Field)
      .Margin(Insets{12, 12, 0, 12})
      .Shrink(0);
}

void discoverScreens::placeholderShelves(Panel& p, frame& f) {
  std::string title = Translate(f.s.lang, "Loading suggestions…", "Загрузка рекомендаций…");
  for (int n = 0; n < 3; n++) {
    // With all chips shown and podcasts on, only the middle shelf (n = 1) gets the top line; under
    // the podcasts choice all three do.
    bool top = f.podcasts && (p.discType == 2 || (p.discType == 0 && n % 2 == 1));
    tileShelfSpec spec{.id = "feedload:" + std::to_string(n), .title = title, .label = title};
    for (int i = 0; i < 5; i++) {
      spec.tiles.push_back({.key = std::to_string(n) + "-" + std::to_string(i),
                            .skeleton = true,
                            .skeletonTop = top});
    }
    // The function holds f by reference, so it must not run after this frame.
    if (n > 0) spec.head = [this, &f](float, float) { skeletonHead(f); };
    tileShelf(p, f, std::move(spec));
  }
}

std::string discoverScreens::titleArg(Panel& p, const frame& f, const std::string& name,
                                      const std::string& value) {
  if (name != "genre" && name != "category") return value;
  int64_t n = atoiOr0(value);
  // A positive number is looked up as a podcast category identifier, and an unknown one stays as
  // its digits. "0" and "jazz" both give 0 and are treated as text.
  if (n > 0) {
    for (const PodCategory& c : view(p, f).Categories.Items) {
      if (c.ID == n) return c.Name;
    }
    return value;
  }
  if (name == "genre") return catalog::GenreName(value, f.s.lang);
  return value;
}

std::string discoverScreens::shelfTitle(Panel& p, const frame& f, const DiscoverTitle& t) {
  std::vector<std::string> args;
  for (const auto& [name, value] : t.Args) {
    args.push_back(name);
    args.push_back(titleArg(p, f, name, value));
  }
  // The feed's own text in the interface language wins over the built-in template; its English
  // text is used only when the key has no template.
  if (auto it = t.Text.find(f.s.lang); it != t.Text.end() && !it->second.empty()) {
    return it->second;
  }
  i18n tmpl = discoverTitle(t.Key);
  if (tmpl.en.empty()) {
    auto en = t.Text.find("en");
    return en == t.Text.end() ? std::string() : en->second;
  }
  return fill(tmpl.in(f.s), args);
}

std::string discoverScreens::shelfGenre(Panel& p, const frame& f, const DiscoverShelf& shelf) {
  // std::map walks its names in byte order already.
  for (const auto& [name, raw] : shelf.Title.Args) {
    std::string value = raw;
    // Only numbers are turned into names. A text such as "jazz" stays raw, since titleArg would
    // return its localized name.
    if (atoiOr0(value) > 0) value = titleArg(p, f, name, value);
    if (value.empty()) continue;
    catalog::Station probe;
    // The probe station carries nothing but the genre, so the scene is chosen from this value
    // alone. The first value whose scene has a thumbnail wins.
    probe.Genre = value;
    if (sceneThumb(sceneOf(probe))) return value;
  }
  return {};
}

}  // namespace sonavel::ui
