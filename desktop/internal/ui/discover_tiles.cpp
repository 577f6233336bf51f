/*
 * Turns Discover feed items into tiles and draws them in sideways-scrolling shelves. tileOf
 * resolves one item into a tileSpec: its texts plus two closures, one that paints the artwork and
 * one that acts on a click. tilesOf gathers the specs that resolve, tileShelf caps them and gives
 * shelfWith a callback, and that callback has tile draw one spec as a button. The closures hold
 * the panel and the frame by reference, so a spec must not outlive the frame it was built for.
 */
#include <algorithm>

#include "catalog/genres.h"
#include "catalog/repository.h"
#include "ui/discover_shelves.h"
#include "ui/flat_text.h"
#include "ui/genre_art.h"
#include "ui/genre_chips.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/players.h"
#include "ui/row.h"
#include "ui/share_genre.h"

namespace sonavel::ui {

std::string playingLabel(std::string_view lang, std::string_view label, bool current) {
  std::string out(label);
  if (current) out += ", " + Translate(lang, "now playing", "сейчас играет");
  return out;
}

const catalog::Station* discoverScreens::stationOf(Panel& p, const frame& f, std::string_view id) {
  return p.stationByID(f, std::string(id));
}

// The hook is optional. Station, show and episode clicks call this before they act, so the
// listener hears of the tile before playback or the page changes; genre and category tiles do not
// report.
void discoverScreens::tilePlayed(Panel& p, const std::string& kind, const std::string& key) {
  if (p.TilePlayed) p.TilePlayed(kind, key);
}

// The item's own count wins; only a genre without one is looked up in the catalog, by the ID made
// from its key. A genre with Count 0 and a catalog count of 40 reads as 40 stations.
std::string discoverScreens::tileCountText(const frame& f, const DiscoverItem& item) {
  int64_t n = item.Count;
  if (n <= 0 && item.Kind == "genre" && f.m.Catalog) {
    std::string id = catalog::GenreID(item.Key);
    for (const catalog::GenreCount& g : f.m.Catalog->Genres) {
      if (g.ID == id) {
        n = g.Count;
        break;
      }
    }
  }
  // With no positive count the subtitle stands in, so a tile never claims zero stations.
  if (n <= 0) return item.Subtitle;
  bool ru = f.s.lang == "ru";
  std::string_view word = item.Kind == "category"
                              ? (ru ? gcPlural(n, true, "подкаст", "подкаста", "подкастов")
                                    : gcPlural(n, false, "show", "shows", "shows"))
                              : (ru ? gcPlural(n, true, "станция", "станции", "станций")
                                    : gcPlural(n, false, "station", "stations", "stations"));
  return formatCount(n) + " " + std::string(word);
}

bool discoverScreens::showable(Panel& p, frame& f, const DiscoverItem& item) {
  // A station makes a tile exactly when it is found; the rest ask tileOf.
  if (item.Kind == "station") {
    // The empty-key test mirrors tileOf, which refuses such an item even when its station is
    // attached.
    return !item.Key.empty() && (item.station || stationOf(p, f, item.Key));
  }
  return tileOf(p, f, item).has_value();
}

// The reference points at a cache entry or at descScratch_, which the next call for a station
// outside the list overwrites. Copy the text before calling again, as tileOf does.
const std::string& discoverScreens::stationDesc(const frame& f, const catalog::Station& s) {
  const catalog::Station* first = f.m.Stations.empty() ? nullptr : &f.m.Stations[0];
  // The cache is keyed by address, so only records inside the model's own array may enter it; with
  // three stations that is first to first + 2.
  const bool inList = first && &s >= first && &s < first + f.m.Stations.size();
  if (!inList) {
    descScratch_ = stationRowSubtitle(f.s.lang, s);
    return descScratch_;
  }
  // The subtitles of the model's stations stay while the list and the
  // language do.
  listKey key{f.m.Stations};
  // A new list may put another station at a cached address, and a new language makes the texts
  // stale, so either one empties the cache.
  if (!(descList_ == key) || descLang_ != f.s.lang) {
    descs_.clear();
    descList_ = std::move(key);
    descLang_ = f.s.lang;
  }
  auto [it, made] = descs_.try_emplace(&s);
  if (made) it->second = stationRowSubtitle(f.s.lang, s);
  return it->second;
}

std::optional<tileSpec> discoverScreens::tileOf(Panel& p, frame& f, const DiscoverItem& item) {
  if (item.Key.empty()) return std::nullopt;
  const std::string& lang = f.s.lang;
  tileSpec t{.kind = item.Kind, .key = item.Key};
  if (item.Kind == "station") {
    const catalog::Station* st = item.station ? item.station : stationOf(p, f, item.Key);
    if (!st) return std::nullopt;
    std::string id = st->ID;
    t.name = f.nameOf(*st);
    t.desc = stationDesc(f, *st);
    t.badge = true;
    // Compared by ID, so the mark does not depend on both being the same record.
    t.current = f.m.Current && f.m.Current->ID == id;
    t.label = playingLabel(lang, fill(f.s.t("playName"), {"name", t.name}), t.current);
    // The record belongs to the frame's model, which outlives the tile.
    t.art = [&p, &f, st](float size, float radius) { p.stationArt(f, size, radius, *st); };
    t.click = [this, &p, id] {
      tilePlayed(p, "station", id);
      if (p.cmd) p.cmd->Select(id);
    };
    return t;
  }
  if (item.Kind == "show") {
    t.name = item.Name;
    t.desc = item.Subtitle;
    t.label = joinLabel({fill(Translate(lang, "Open show {title}", "Открыть подкаст {title}"),
                              {"title", item.Name}),
                         item.Subtitle});
    // Artwork and genre are captured as copies because the item is only borrowed for this call,
    // while the closure runs later, when the shelf draws.
    t.art = [this, &p, &f, art = item.ArtworkURL, g = item.genre](float size, float radius) {
      podArtGenre(p, f, art, g, size, radius);
    };
    t.click = [this, &p, &f, key = item.Key] {
      tilePlayed(p, "show", key);
      pushShow(p, f, key);
    };
    return t;
  }
  if (item.Kind == "episode") {
    t.top = item.Subtitle;
    t.name = item.Name;
    if (item.Length > base::Duration{0}) t.desc = PodDuration(f.s, item.Length);
    t.badge = true;
    t.current = curEpisode(p, f).first == item.Key;
    t.label = playingLabel(
        lang, joinLabel({fill(f.s.t("playName"), {"name", item.Name}), item.Subtitle, t.desc}),
        t.current);
    PodEpisode ep;
    ep.Key = item.Key;
    ep.ShowArt = item.ArtworkURL;
    ep.Art = item.EpisodeArt;
    std::string g = item.genre;
    t.art = [this, &p, &f, ep, g](float size, float radius) {
      // The episode's own picture needs both an address and the loader hook; if either is missing
      // or no bitmap comes back, the show's artwork is drawn.
      if (!ep.Art.empty() && p.PodEpisodeArt) {
        if (std::optional<Bitmap> bm = decodeCached(epArts_, ep.Art, p.PodEpisodeArt)) {
          f.c.Image(*bm).Size(size, size).Radius(radius).Clip().Fit(paint::Fit::Cover).Shrink(0);
          return;
        }
      }
      podArtGenre(p, f, ep.ShowArt, g, size, radius);
    };
    t.click = [this, &p, &f, key = item.Key] {
      tilePlayed(p, "episode", key);
      PodEpisode only;
      only.Key = key;
      playEpisode(p, f, only);
    };
    return t;
  }
  if (item.Kind == "genre" || item.Kind == "category") {
    bool genre = item.Kind == "genre";
    int64_t cat = genre ? 0 : atoiOr0(item.Key);
    // A category key must be a positive number: "55" opens category 55, while "news" parses to 0
    // and makes no tile.
    if (!genre && cat <= 0) return std::nullopt;
    t.desc = tileCountText(f, item);
    // The name goes over the artwork and t.name stays empty, so tile leaves out the name block
    // below the picture.
    t.overlay = item.Name;
    t.label =
        joinLabel({genre ? fill(Translate(lang, "Search genre {name}", "Искать жанр {name}"),
                                {"name", item.Name})
                         : fill(Translate(lang, "Open category {name}", "Открыть категорию {name}"),
                                {"name", item.Name}),
                   t.desc});
    std::string scene;
    if (genre) {
      // sceneOf takes a station, so a blank one carrying just the genre is passed. Categories keep
      // an empty scene and get the flat colour.
      catalog::Station probe;
      probe.Genre = item.Key;
      scene = sceneOf(probe);
    }
    Color fillColor = placeholderColor(item.Name);
    t.art = [&f, scene, fillColor](float size, float radius) {
      if (!scene.empty()) {
        if (auto bm = sceneThumb(scene)) {
          f.c.Image(*bm).Size(size, size).Radius(radius).Shrink(0);
          return;
        }
      }
      f.c.Box().Size(size, size).Radius(radius).Background(fillColor).Shrink(0);
    };
    std::string name = item.Name;
    if (genre) {
      t.click = [&p, name] { p.startGenreSearch(name); };
    } else {
      t.click = [this, &p, &f, cat, name] { startPodCategory(p, f, cat, name); };
    }
    return t;
  }
  return std::nullopt;
}

std::vector<tileSpec> discoverScreens::tilesOf(Panel& p, frame& f,
                                               const std::vector<DiscoverItem>& items) {
  std::vector<tileSpec> out;
  for (const DiscoverItem& it : items) {
    if (auto t = tileOf(p, f, it)) out.push_back(std::move(*t));
  }
  return out;
}

void discoverScreens::tileShelf(Panel& p, frame& f, tileShelfSpec spec) {
  // Cut before anyTop is worked out, so a dropped tile cannot make the rest reserve a top line.
  if (spec.tiles.size() > 15) spec.tiles.resize(15);
  bool anyTop = std::any_of(spec.tiles.begin(), spec.tiles.end(),
                            [](const tileSpec& t) { return !t.top.empty(); });
  for (tileSpec& t : spec.tiles) t.topSlot = anyTop;
  // The callback shares ownership of the tiles, so they live as long as shelfWith keeps it, even
  // after this function returns.
  auto tiles = std::make_shared<std::vector<tileSpec>>(std::move(spec.tiles));
  std::string id = spec.id;
  // Step is the distance from one tile to the next: 96 for the tile plus the gap of 12 gives 108.
  // Change them together with the width in tile.
  p.shelfWith(f, {.Key = id,
                  .Title = spec.title,
                  .Label = spec.label,
                  .Count = static_cast<int>(tiles->size()),
                  .Gap = 12,
                  .Step = 108,
                  .Item = [this, &p, &f, tiles, id](int i) { tile(p, f, id, (*tiles)[i]); },
                  .Head = spec.head,
                  .After = spec.sub});
}

void discoverScreens::tile(Panel& p, frame& f, const std::string& shelfID, const tileSpec& t) {
  tk::Ctx& c = f.c;
  float k = f.k;
  if (t.skeleton) {
    c.Column("tile:" + shelfID + ":" + t.key)
        .Width(96)
        .Gap(6)
        .Shrink(0)
        .PassThrough()
        .Children([&] {
          c.Box().Size(96, 96).Radius(14).Background(f.pal.Field).Shrink(0);
          auto bar = [&](float w, float h) {
            // Bar heights scale with k as the text does; widths stay fixed like the tile's.
            c.Box().Size(w, h * k).Radius(4).Background(f.pal.Field).Shrink(0);
          };
          if (t.skeletonTop) bar(48, 9);
          bar(76.8f, 12);
          bar(48, 10);
        });
    return;
  }
  // The shelf is part of the key, so one station can sit in two shelves with separate focus: shelf
  // "feed:t1" and station "abc" give "tile:feed:t1:station:abc".
  std::string key = "tile:" + shelfID + ":" + t.kind + ":" + t.key;
  tk::El b = c.Button(key).AsColumn().Width(96).Gap(4).Shrink(0).FocusOnPress(false);
  b.Label(t.label);
  if (b.Focused()) {
    // Scrolls only on the frame the focus arrives. Doing it on each frame would pull the strip
    // back whenever the user wheels away from a focused tile.
    if (p.tileFocus != key) {
      p.tileFocus = key;
      b.ScrollIntoView();
    }
  } else if (p.tileFocus == key) {
    // Cleared only by the tile that still owns the key, so a tile that has just taken the focus is
    // not forgotten; coming back later scrolls again.
    p.tileFocus.clear();
  }
  bool lit = b.Hovered() || b.FocusWithin() || t.current;
  bool ring = b.FocusVisible();
  b.Children([&] {
    c.Box().Size(96, 96).Radius(14).Clip().Shrink(0).Children([&] {
      if (t.art) t.art(96, 14);
      if (!t.overlay.empty()) {
        // A shade over the lower 60% of the picture (57.6 of 96), from clear to dark, keeps the
        // white name readable on bright artwork.
        c.Box().Absolute().Left(0).Right(0).Bottom(0).Height(57.6f).PassThrough().Background(
            paint::Fill::Linear(180, {{0, Color{0, 0, 0, 0}}, {1, Color{0, 0, 0, 158}}}));
        c.Text(t.overlay)
            .Absolute()
            .Left(8)
            .Right(8)
            .Bottom(8)
            .PassThrough()
            .FontSize(13 * k)
            .FontWeight(650)
            .LineHeight(framework::text::LineHeight::Times(1.2f))
            .TextColor(Color{255, 255, 255, 255})
            .Lines(2)
            .Ellipsis(true);
      }
      if (t.current) {
        c.Box()
            .Absolute()
            .Left(0)
            .Top(0)
            .Size(96, 96)
            .Radius(14)
            .Border(2, f.pal.Accent)
            .PassThrough();
      }
      if (ring) {
        // Inset by 2 on each side (96 - 4 = 92, radius 14 - 2 = 12), so the focus ring lies inside
        // the accent border and both show on a playing tile.
        c.Box()
            .Absolute()
            .Left(2)
            .Top(2)
            .Size(92, 92)
            .Radius(12)
            .Border(2, f.pal.Text)
            .PassThrough();
      }
      if (t.badge) {
        c.Box()
            .Absolute()
            .Right(6)
            .Bottom(6)
            .Size(26, 26)
            .Radius(13)
            .Background(f.pal.Accent)
            .Center()
            .PassThrough()
            .Opacity(lit ? 1.f : 0.f)
            .Children([&] { c.Icon(icon("play", 1.8f), 12).TextColor(f.pal.AccentText); });
      }
    });
    if (!t.top.empty()) {
      flatText(c, t.top, {.size = 11, .lh = 14, .weight = 400, .color = f.pal.Muted});
    } else if (t.topSlot) {
      // An empty line as high as the top text keeps names level when only some tiles of the shelf
      // have one.
      c.Box().Height(14 * k).Shrink(0);
    }
    if (!t.name.empty()) {
      // Room for two lines whatever the name's length: 2 x 13 x 1.25 = 32.5, so the descriptions
      // below line up.
      c.Box().Height(32.5f * k).Shrink(0).Children([&] {
        c.Text(t.name)
            .MinWidth(0)
            .FontSize(13 * k)
            .FontWeight(600)
            .LineHeight(framework::text::LineHeight::Times(1.25f))
            .TextColor(f.pal.Text)
            .Lines(2)
            .Ellipsis(true);
      });
    }
    if (!t.desc.empty()) {
      flatText(c, t.desc, {.size = 11.5f, .lh = 15, .weight = 400, .color = f.pal.Muted});
    }
  });
  if (b.Clicked() && t.click) t.click();
}

}  // namespace sonavel::ui
