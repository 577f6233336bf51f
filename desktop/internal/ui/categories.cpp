/*
 * Draws the categories shelf of the discover screen and the page that opens from it, rebuilt from
 * the panel's current values on each frame. The view is read from the panel, while loads go out
 * through p.cmd when that object also implements categoryCommands; their results appear in a later
 * view. What must outlast a frame lives in members: pg holds the open page and its scroll, cat the
 * inner list opened from a shelf, and catSentRev, catPodKey, catRowsAsked and catShowsAsked
 * remember what was already requested, so that drawing the same frame again sends nothing twice.
 * Opening a page or a list resets the markers that apply to it.
 */
#include "ui/categories.h"

#include "catalog/genres.h"
#include "ui/discover.h"
#include "ui/discover_shelves.h"
#include "ui/flat_text.h"
#include "ui/genre_chips.h"
#include "ui/icons.h"
#include "ui/podui_discover.h"
#include "ui/popular.h"
#include "ui/syscard.h"

namespace sonavel::ui {

using Insets = framework::Insets;
namespace src = contracts::sources;

// Tries the exact tag, then its base language, then another regional tag of that base, then
// English. With lang "pt-BR" and names only for "en" and "pt-PT", the base is "pt", so the third
// step returns the "pt-PT" name. The result is empty if nothing matches.
std::string categoryName(const src::Category& c, std::string_view lang) {
  if (auto it = c.Names.find(std::string(lang)); it != c.Names.end() && !it->second.empty()) {
    return it->second;
  }
  // Without a '-', find gives npos and substr keeps the whole tag, so "ru" is its own base.
  std::string_view base = lang.substr(0, lang.find('-'));
  if (auto it = c.Names.find(std::string(base)); it != c.Names.end() && !it->second.empty()) {
    return it->second;
  }
  // The map keeps its tags in byte order.
  for (const auto& [tag, name] : c.Names) {
    // Byte order makes the choice repeatable: of several regional names for one base, the first
    // non-empty one wins.
    if (!name.empty() && std::string_view(tag).substr(0, tag.find('-')) == base) return name;
  }
  if (auto it = c.Names.find("en"); it != c.Names.end()) return it->second;
  return {};
}

// Three category icons borrow the key of a genre; other names pass through unchanged as genre
// keys.
std::string categoryIconGenre(std::string_view icon) {
  if (icon == "music") return "jazz";
  if (icon == "stories") return "audiobooks";
  if (icon == "learning") return "talk";
  return std::string(icon);
}

// ---- the category model ----

const CategoryView& discoverScreens::categoryView(Panel& p) {
  // The provider is optional, and it may also return nothing; either way callers get an empty view
  // and need no null check.
  std::optional<CategoryView> v = p.Categories ? p.Categories() : std::nullopt;
  // The result is a reference to this member, so a later call replaces what earlier callers still
  // refer to. Copy whatever must survive that.
  catView_ = v ? std::move(*v) : CategoryView{};
  return catView_;
}

// Podcasts count only if the frame has them on, search is available and the category view offers
// them. The shelf and the page both ask here, so they agree.
bool discoverScreens::categoryPodcasts(Panel& p, const frame& f, const CategoryView& v) {
  return f.podcasts && view(p, f).Search.Available && v.PodcastsOffered;
}

// Requests the categories once for each catalogue revision, although it runs on every frame that
// draws the shelf.
void discoverScreens::stepCategories(Panel& p, const frame& f) {
  auto* cc = dynamic_cast<categoryCommands*>(p.cmd);
  // The cast gives null both for a null cmd and for one without category support; nothing is
  // marked as sent then.
  if (!cc) return;
  std::string rev = f.m.Catalog ? f.m.Catalog->Revision : std::string();
  // catSent is needed beside the revision: with no catalogue the revision is "", which equals a
  // catSentRev that was never set, and the first request would be skipped.
  if (catSent && catSentRev == rev) return;
  catSent = true;
  catSentRev = rev;
  cc->LoadCategories(rev);
}

// Picks the categories that have something to show for the chosen type: 1 is radio only, 2
// podcasts only, anything else either side. The pointers refer to elements of CategoryList(), so
// they are good only while that list lives.
std::vector<const src::Category*> discoverScreens::visibleCategories(Panel& p, const frame& f,
                                                                     const CategoryView& v) {
  int mode = p.discType == 1 ? 1 : p.discType == 2 ? 2 : 0;
  // With podcasts off, a remembered podcast choice must not empty the shelf, so radio is forced.
  if (!f.podcasts) mode = 1;
  const bool pods = categoryPodcasts(p, f, v);
  const src::RadioMap& radio = src::RadioMapping();
  const src::PodcastMap& podcast = src::PodcastMapping();
  std::vector<const src::Category*> out;
  for (const src::Category& c : src::CategoryList()) {
    auto r = radio.Categories.find(c.ID);
    // A category missing from the radio map is left out even if the podcast map has it.
    if (r == radio.Categories.end()) continue;
    int64_t members = 0;
    if (auto it = v.Radio.find(c.ID); it != v.Radio.end()) members = it->second;
    // Music is shown without counting members, as its page also has genres. Others need at least
    // one station and a mapping with genres or inclusions.
    bool radioSide = c.ID == "music" ||
                     (members >= 1 && (!r->second.Genres.empty() || !r->second.Include.empty()));
    bool podSide = false;
    if (pods) {
      if (auto pr = podcast.Categories.find(c.ID); pr != podcast.Categories.end()) {
        podSide = !pr->second.Symbols.empty() || !pr->second.Include.empty();
      }
    }
    // In the mixed mode one side is enough: a category with 0 stations but mapped podcast symbols
    // is still listed while podcasts are available.
    bool show = mode == 1 ? radioSide : mode == 2 ? podSide : (radioSide || podSide);
    if (show) out.push_back(&c);
  }
  return out;
}

void discoverScreens::unifiedCategoriesShelf(Panel& p, frame& f) {
  // Comes before the empty check, so the load is requested even on frames where there is no shelf
  // to draw yet.
  stepCategories(p, f);
  const CategoryView& v = categoryView(p);
  std::vector<const src::Category*> cats = visibleCategories(p, f, v);
  if (cats.empty()) return;
  const std::string lang = f.s.lang;
  p.shelfWith(f, {.Key = "ucats",
                  .Title = Translate(lang, "Categories", "Категории"),
                  .Label = Translate(lang, "Categories shelf", "Полка «Категории»"),
                  .Count = static_cast<int>(cats.size()),
                  .Gap = 12,
                  .Item = [this, &p, &f, cats, lang](int i) {
                    // cats and lang are captured by value because this callback may run after the
                    // locals are gone; p and f are references and must still be alive then.
                    const src::Category& c = *cats[size_t(i)];
                    std::string name = categoryName(c, lang);
                    tk::El chip = genreChipSized(f.c, categoryIconGenre(c.Icon), name, 34, 13.5f,
                                                 f.pal, "ucat:" + c.ID);
                    std::string label =
                        fill(Translate(lang, "Open category {name}", "Открыть категорию {name}"),
                             {"name", name});
                    chip.Label(label);
                    if (chip.Clicked()) openCategory(p, f, c.ID);
                  }});
}

// A country chosen by hand wins; an empty choice or "auto" falls back to the block's own country.
std::string discoverScreens::discoverCountry(Panel& p, const frame& f) {
  popularView v = popularViewOf(p, f);
  if (!v.block.ManualCountry.empty() && v.block.ManualCountry != "auto") {
    return v.block.ManualCountry;
  }
  return v.block.Country;
}

// Starts a category page from a clean state: no inner list, no parents, scroll at its default.
void discoverScreens::openCategory(Panel& p, frame& f, const std::string& id) {
  cat.list.clear();
  cat.parents.clear();
  // Clearing the key makes stepCategoryPodcasts ask again; otherwise reopening the same category
  // in the same language would produce the same key and load nothing.
  catPodKey.clear();
  catRowsAsked = 0;
  catShowsAsked = 0;
  pg = pageState{};
  pg.kind = pageCategory;
  pg.key = id;
  pg.at = f.now;
  if (auto* cc = dynamic_cast<categoryCommands*>(p.cmd))
    cc->OpenCategory(id, discoverCountry(p, f));
  f.c.RequestFrame();
}

// Resets the inner list as well as sending the command, so no list stays selected for the next
// category.
void discoverScreens::closeCategoryCmd(Panel& p) {
  cat.list.clear();
  cat.parents.clear();
  if (auto* cc = dynamic_cast<categoryCommands*>(p.cmd)) cc->CloseCategory();
}

// Sends the close command at the moment the page starts leaving, and not again while it leaves.
void discoverScreens::pgClose(Panel& p, frame& f) {
  // Must be read before the base call, which can change pg. An open inner list means that this
  // close does not end the category.
  const bool closing = pg.kind == pageCategory && !pg.leaving && cat.list.empty();
  podcastScreens::pgClose(p, f);
  if (closing && pg.leaving) closeCategoryCmd(p);
}

// Drops the pages at once, without the leaving phase that pgClose goes through.
void discoverScreens::closeAllPages(Panel& p, frame& f) {
  // The kind has to be tested before pg is reset below.
  if (pg.kind == pageShow) {
    if (auto* pc = dynamic_cast<podCommands*>(p.cmd)) pc->CloseShow();
  }
  closeCategoryCmd(p);
  cat = catUI{};
  pg = pageState{};
  f.c.RequestFrame();
}

void discoverScreens::pageBody(Panel& p, frame& f) {
  if (pg.kind == pageCategory) {
    categoryPage(p, f);
    return;
  }
  podcastScreens::pageBody(p, f);
}

// ---- the category page ----

namespace {

// Tells whether the element is above the bottom edge or less than 400 below it, using its bounds
// from an earlier layout. At height 620 a marker at y 1000 counts and one at 1020 does not.
bool nearEnd(tk::Ctx& c, std::string_view key) {
  std::optional<framework::Rect> b = c.LastBounds(key);
  // Falls back to 620 while the context reports no height.
  float h = c.Height() > 0 ? c.Height() : 620;
  return b && b->h > 0 && b->y < h + 400;
}

// A marker that is new this frame has no usable bounds, so nearEnd would be false for it; callers
// test both.
bool neverLaidOut(tk::Ctx& c, std::string_view key) {
  std::optional<framework::Rect> b = c.LastBounds(key);
  return !b || b->h == 0;
}

// Shared by shelf heads with and without the "All" link, so a shelf that shows a message keeps the
// same title style.
textStyle leadingHead(tk::Ctx& c, const Palette& pal) {
  return {.size = 15,
          .lh = 20,
          .weight = 700,
          .color = pal.Text,
          .align = static_cast<uint8_t>(c.Rtl() ? 2 : 0)};
}

}  // namespace

// Requests and the check of their answers both use this language, which is why they must take it
// from here.
std::string discoverScreens::catPodLang(Panel& p, const frame& f) {
  return podLanguageOf(popularViewOf(p, f).block);
}

// Reduces the podcast state to a message, whether a retry button goes with it, and whether to show
// loading. All three empty or false means that the shows can be drawn.
discoverScreens::catPodState discoverScreens::categoryPodState(Panel& p, const frame& f,
                                                               const CategoryPage* page) {
  const std::string& lang = f.s.lang;
  std::string L = catPodLang(p, f);
  CategoryShows shows;
  if (page && page->Podcasts.Lang == L) {
    shows = page->Podcasts;
  } else {
    // A missing page, or shows in another language, counts as loading, so results for the previous
    // language are not shown after a switch.
    shows.Loading = true;
  }
  const bool offline = view(p, f).Offline;
  // Being offline outranks everything, loaded shows included. A stored "offline" error matters
  // only when there are no shows to display.
  if (offline || (shows.Err == "offline" && shows.Shows.empty())) {
    return {Translate(lang, "Podcasts need a network.", "Подкастам нужна сеть."),
            shows.Err == "offline", false};
  }
  if (shows.Loading) return {"", false, true};
  // No retry button here: pressing it at once would only add to the requests.
  if (shows.Err == "rate" && shows.Shows.empty()) {
    return {Translate(lang, "Too many requests. Try again in a minute.",
                      "Слишком много запросов. Повторите через минуту."),
            false, false};
  }
  // An error with shows already present gives no message here; categoryShowList reports it below
  // the rows.
  if (shows.Err.empty() || !shows.Shows.empty()) return {"", false, false};
  return {Translate(lang, "Podcasts are not available now.", "Подкасты сейчас недоступны."), true,
          false};
}

// Loads the first podcasts once for each category and language, and only when the page would show
// them.
void discoverScreens::stepCategoryPodcasts(Panel& p, const frame& f, const CategoryPage* page,
                                           bool shown) {
  auto* cc = dynamic_cast<categoryCommands*>(p.cmd);
  // Returns before the key is stored, so a page opened offline sends its load on the first frame
  // after the network is back.
  if (!cc || !shown || !page || view(p, f).Offline) return;
  std::string L = catPodLang(p, f);
  // The language is part of the key, so "learning/de" followed by "learning/en" loads again.
  std::string key = page->ID + "/" + L;
  if (key == catPodKey) return;
  catPodKey = key;
  cc->LoadCategoryPodcasts(page->ID, L, false);
}

// Bypasses catPodKey on purpose, since it repeats or extends a load already made. The flag more
// asks for further shows instead of the first ones.
void discoverScreens::retryCategoryPodcasts(Panel& p, const frame& f, const CategoryPage* page,
                                            bool more) {
  auto* cc = dynamic_cast<categoryCommands*>(p.cmd);
  if (!cc || !page) return;
  cc->LoadCategoryPodcasts(page->ID, catPodLang(p, f), more);
}

// Draws a shelf's title and, if all is set, the link that opens the full list named by list:
// "radio", "genres" or "pod", the values categoryPage tests.
void discoverScreens::shelfAllHead(Panel& p, frame& f, const std::string& key,
                                   const std::string& title, bool all, const std::string& list,
                                   float trailing) {
  tk::Ctx& c = f.c;
  bool rtl = c.Rtl();
  // The height is the top padding of 12 plus a title line of 20 scaled by k. The trailing inset
  // changes sides in right-to-left layouts.
  c.Row("cathd:" + key)
      .Height(20 * f.k + 12)
      .Padding(Insets{12, rtl ? 12 : trailing, 0, rtl ? trailing : 12})
      .Grow(1)
      .MinWidth(0)
      .Align(tk::Align::Center)
      .Children([&] {
        c.Column().Grow(1).MinWidth(0).Children(
            [&] { flatText(c, title, leadingHead(c, f.pal)).HeadingLevel(2); });
        if (!all) return;
        std::string label =
            fill(Translate(f.s.lang, "{shelf}: all", "{shelf}: все"), {"shelf", title});
        tk::El b = c.Button("catall:" + key).Padding(2, 6).Radius(6).Shrink(0);
        b.Label(label).Description(label);
        if (b.Hovered()) b.Background(f.pal.Hover);
        b.Children([&] {
          flatText(
              c, Translate(f.s.lang, "All", "Все"),
              {.size = 12.5f, .lh = 16, .weight = 600, .color = f.pal.Accent, .natural = true});
        });
        if (b.Clicked()) {
          // The page's offset is saved before the scroll state is cleared; the list then starts at
          // its top.
          cat.pageY = pg.scroll.offset.y;
          cat.list = list;
          // Resetting both counters lets the newly opened list ask for more, even at a length that
          // was already asked for.
          catRowsAsked = 0;
          catShowsAsked = 0;
          pg.scroll = {};
          c.RequestFrame();
        }
      });
  (void)p;
}

// Draws either the shelves of the category or one inner list, under a common header and in one
// scroll view. A key that matches no category draws nothing.
void discoverScreens::categoryPage(Panel& p, frame& f) {
  const src::Category* category = nullptr;
  for (const src::Category& c : src::CategoryList()) {
    if (c.ID == pg.key) category = &c;
  }
  if (!category) return;
  const CategoryView& v = categoryView(p);
  // Holding the shared pointer keeps the page alive for the whole draw, even if catView_ is
  // replaced meanwhile. A page with another ID is ignored, so the previous category's stations
  // never appear under this title.
  std::shared_ptr<const CategoryPage> pageRef =
      v.Page && v.Page->ID == category->ID ? v.Page : nullptr;
  const CategoryPage* page = pageRef.get();
  // Compared after drawing, to notice a control on the page that changed the filters.
  const filterSet before = p.filters;
  tk::Ctx& c = f.c;
  const std::string& lang = f.s.lang;
  if (playerShown(p, f)) {
    pagePlayerHeader(p, f);
  } else {
    c.Row("catstrip")
        .Padding(Insets{8, 8, 4, 8})
        .Shrink(0)
        .Background(f.pal.PanelSolid)
        .Children([&] { pgBack(p, f, "pgback", false); });
  }
  std::string name = categoryName(*category, lang);
  std::string stationsT = Translate(lang, "Stations", "Станции");
  std::string genresT = Translate(lang, "Genres", "Жанры");
  std::string podcastsT = Translate(lang, "Podcasts", "Подкасты");
  std::string title = name;
  if (cat.list == "radio") title += " · " + stationsT;
  if (cat.list == "genres") title += " · " + genresT;
  if (cat.list == "pod") title += " · " + podcastsT;
  // Type 2 hides the stations only while podcasts are on, matching the forced radio mode of
  // visibleCategories.
  const bool stations = !(f.podcasts && p.discType == 2);
  const bool pods = categoryPodcasts(p, f, v) && p.discType != 1;
  stepCategoryPodcasts(p, f, page, pods);
  c.Scroll("catscroll", pg.scroll).Grow(1).MinHeight(0).Children([&] {
    c.Column().Padding(Insets{0, 0, 14, 0}).Children([&] {
      categoryHeader(p, f, *category, title);
      if (cat.list == "radio") {
        categoryStationList(p, f, page);
      } else if (cat.list == "genres") {
        categoryGenreList(p, f);
      } else if (cat.list == "pod") {
        categoryShowList(p, f, page);
      } else {
        if (stations && category->ID == "music") categoryGenreShelf(p, f, v, genresT);
        if (stations) categoryStationShelf(p, f, page, stationsT);
        if (pods) categoryShowShelf(p, f, page, podcastsT);
      }
    });
  });
  // Has to wait until the body is drawn: closeAllPages resets pg and cat, and the scroll view
  // above works on pg.scroll.
  if (!(p.filters == before)) closeAllPages(p, f);
}

void discoverScreens::categoryHeader(Panel& p, frame& f, const src::Category& category,
                                     const std::string& title) {
  tk::Ctx& c = f.c;
  c.Row("cathead")
      .Padding(Insets{8, 12, 4, 12})
      .Gap(12)
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        c.Box().Size(44, 44).Radius(12).Background(f.pal.Field).Center().Shrink(0).Children([&] {
          genre g = genreOf("custom");
          // The fallback icon needs contrast with the colour really seen, which is the field
          // colour laid over the panel.
          Color under = composite(f.pal.Field, f.pal.PanelSolid);
          std::string key = categoryIconGenre(category.Icon);
          // If there is no drawn icon for the key, a glyph in the colour of the "custom" genre
          // takes its place.
          if (!drawGenreIcon(c, key, false, 24, f.pal, under)) {
            c.Icon(glyph(key, 1.6f), 24).TextColor(readableGenreColor(g.color, under));
          }
        });
        c.Text(title)
            .FontSize(20 * f.k)
            .FontWeight(700)
            .LineHeight(framework::text::LineHeight::Times(1.25f))
            .TextColor(f.pal.Text)
            .Lines(2)
            .Grow(1)
            .MinWidth(0)
            .HeadingLevel(1);
      });
  (void)p;
}

void discoverScreens::categoryGenreShelf(Panel& p, frame& f, const CategoryView& v,
                                         const std::string& title) {
  if (v.Genres.empty()) return;
  // Copied so that the item callback does not depend on catView_, which the next categoryView call
  // overwrites.
  std::vector<CategoryGenre> genres = v.Genres;
  p.shelfWith(
      f, {.Key = "catgen",
          .Title = title,
          .Label = title,
          .Count = static_cast<int>(genres.size()),
          .Gap = 12,
          .Item =
              [&p, &f, genres](int i) {
                const CategoryGenre& g = genres[size_t(i)];
                std::string name = catalog::GenreName(g.ID, f.s.lang);
                if (genreChipSized(f.c, g.ID, name, 34, 13.5f, f.pal, "catg:" + g.ID).Clicked()) {
                  // The search starts from the name in the user's language, not from the genre ID.
                  p.startGenreSearch(name);
                }
              },
          .Head = [this, &p, &f, title](
                      float, float) { shelfAllHead(p, f, "catgen", title, true, "genres", 12); }});
}

void discoverScreens::categoryStationShelf(Panel& p, frame& f, const CategoryPage* page,
                                           const std::string& title) {
  if (!page || page->Stations.empty()) return;
  std::vector<tileSpec> tiles;
  // Looks at no more than the first 12 stations; those without a tile are skipped and not replaced
  // by later ones.
  for (size_t i = 0; i < page->Stations.size() && i < 12; i++) {
    const catalog::Station& s = page->Stations[i];
    // The item points into the page's station vector, so the page must outlive this use.
    DiscoverItem item{.Kind = "station", .Key = s.ID, .station = &s};
    std::optional<tileSpec> t = tileOf(p, f, item);
    if (!t) continue;
    std::string id = s.ID;
    // Captures a copy of the ID, as the click handler is stored in the tile and outlives this loop
    // step.
    t->click = [&p, id] {
      if (p.cmd) p.cmd->Select(id);
    };
    tiles.push_back(std::move(*t));
  }
  // Total is tested rather than the number of loaded stations: 5 in total gives the link, 4 does
  // not.
  bool all = page->Total > 4;
  tileShelf(p, f,
            {.id = "catst",
             .title = title,
             .label = title,
             .tiles = std::move(tiles),
             .head = [this, &p, &f, title, all](float, float) {
               shelfAllHead(p, f, "catst", title, all, "radio", 12);
             }});
}

void discoverScreens::catShowTile(Panel& p, frame& f, const PodShow& show) {
  tk::Ctx& c = f.c;
  const float k = f.k;
  tk::El b =
      c.Button("catshow:" + show.Key).Width(72 * k).Gap(5).Radius(10 * k).Shrink(0).KeepsFocus();
  b.AsColumn().Align(tk::Align::Start);
  b.Label(joinLabel({fill(Translate(f.s.lang, "Open show {title}", "Открыть подкаст {title}"),
                          {"title", show.Title}),
                     show.Author}));
  if (b.Hovered()) b.Opacity(0.88f);
  b.Children([&] {
    c.Box().Size(72 * k, 72 * k).Radius(10 * k).Shrink(0).Children([&] {
      podArtGenre(p, f, show.Art, "", 72 * k, 10 * k);
    });
    c.Text(show.Title)
        .FontSize(11.5f * k)
        .FontWeight(500)
        .LineHeight(framework::text::LineHeight::Times(1.25f))
        .TextColor(f.pal.Text)
        .Lines(2)
        .Width(72 * k);
  });
  if (b.Clicked()) pushShow(p, f, show.Key);
}

// Shows one of four outcomes, tested in this order: placeholders while loading, a message, nothing
// at all if there are no shows, or the tiles.
void discoverScreens::categoryShowShelf(Panel& p, frame& f, const CategoryPage* page,
                                        const std::string& title) {
  tk::Ctx& c = f.c;
  auto [msg, retry, loading] = categoryPodState(p, f, page);
  const float k = f.k;
  if (loading) {
    p.shelfWith(f, {.Key = "catpodload",
                    .Title = title,
                    .Label = Translate(f.s.lang, "Loading podcasts", "Загружаем подкасты"),
                    .Count = 4,
                    .Gap = 12,
                    .Step = 84,
                    .Item = [&f, k](int i) {
                      f.c.Box("catpodskel:" + std::to_string(i))
                          .Size(72 * k, 72 * k)
                          .Radius(10 * k)
                          .Background(f.pal.Field)
                          .Shrink(0);
                    }});
    return;
  }
  if (!msg.empty()) {
    // The title stays above the message, but without a link, since there is no list to open.
    shelfHeadRow(f, c).Key("catpodhead").Shrink(0).Children([&] {
      c.Column().Grow(1).MinWidth(0).Children([&] { flatText(c, title, leadingHead(c, f.pal)); });
    });
    c.Column("catpodmsg").Padding(Insets{4, 12, 8, 12}).Gap(6).Shrink(0).Children([&] {
      c.Text(msg)
          .FontSize(12.5f * k)
          .LineHeight(framework::text::LineHeight::Times(1.4f))
          .TextColor(f.pal.Muted)
          .Lines(0)
          .MinWidth(0);
      if (retry &&
          textButton(c, Translate(f.s.lang, "Try again", "Повторить"), false, f.pal, "catpodretry")
              .Clicked()) {
        retryCategoryPodcasts(p, f, page, false);
      }
    });
    return;
  }
  if (!page || page->Podcasts.Shows.empty()) return;
  // The min keeps the end iterator inside the vector: 7 shows copy 7, 30 copy 12. The copy belongs
  // to the item callback.
  std::vector<PodShow> shows(
      page->Podcasts.Shows.begin(),
      page->Podcasts.Shows.begin() +
          static_cast<std::ptrdiff_t>(std::min<size_t>(12, page->Podcasts.Shows.size())));
  // More counts as well, so 4 loaded shows get the link if others can still be fetched.
  bool all = page->Podcasts.Shows.size() >= 5 || page->Podcasts.More;
  p.shelfWith(f,
              {.Key = "catpod",
               .Title = title,
               .Label = title,
               .Count = static_cast<int>(shows.size()),
               .Gap = 12,
               .Step = 84,
               .Item = [this, &p, &f, shows](int i) { catShowTile(p, f, shows[size_t(i)]); },
               .Head = [this, &p, &f, title, all](
                           float, float) { shelfAllHead(p, f, "catpod", title, all, "pod", 12); }});
}

// Draws the loaded stations and, as the end comes near, asks for the next ones.
void discoverScreens::categoryStationList(Panel& p, frame& f, const CategoryPage* page) {
  if (!page) {
    p.statusLine(f, Translate(f.s.lang, "Loading…", "Загрузка…"));
    return;
  }
  tk::Ctx& c = f.c;
  const int n = static_cast<int>(page->Stations.size());
  const std::string cur = f.m.Current ? f.m.Current->ID : std::string();
  for (int i = 0; i < n; i++) {
    const catalog::Station& s = page->Stations[size_t(i)];
    p.row(f, i, s.ID == cur, i > 0, n, s, f.pal.Sep);
  }
  // Once all stations are loaded there is no end row and no further request.
  if (n >= page->Total) return;
  c.Row("catstend").Padding(10, 12).Shrink(0).Children([&] {
    flatText(c, Translate(f.s.lang, "Loading…", "Загрузка…"),
             {.size = 12, .lh = 16, .weight = 400, .color = f.pal.Muted});
  });
  // One request for each length: the next waits until n has grown, instead of repeating on every
  // frame.
  if (page->StationsLoading || n == catRowsAsked) return;
  if (neverLaidOut(c, "catstend") || nearEnd(c, "catstend")) {
    // Set before the command goes out. With 50 rows loaded the request names 100, the length
    // wanted and not the number to add.
    catRowsAsked = n;
    if (auto* cc = dynamic_cast<categoryCommands*>(p.cmd))
      cc->MoreCategoryStations(page->ID, n + 50);
  }
}

void discoverScreens::categoryShowList(Panel& p, frame& f, const CategoryPage* page) {
  tk::Ctx& c = f.c;
  const float k = f.k;
  const std::string& lang = f.s.lang;
  auto [msg, retry, loading] = categoryPodState(p, f, page);
  // Serves both the message that replaces the list and the one after its rows; more decides
  // whether the retry starts over or continues.
  auto message = [&](const std::string& key, const std::string& text, bool withRetry,
                     const std::string& retryKey, bool more) {
    c.Column(key).Padding(8, 12).Gap(6).Shrink(0).Children([&] {
      c.Text(text)
          .FontSize(12.5f * k)
          .LineHeight(framework::text::LineHeight::Times(1.4f))
          .TextColor(f.pal.Muted)
          .Lines(0)
          .MinWidth(0);
      if (withRetry &&
          textButton(c, Translate(lang, "Try again", "Повторить"), false, f.pal, retryKey)
              .Clicked()) {
        retryCategoryPodcasts(p, f, page, more);
      }
    });
  };
  // While loading, retry is false, so the text appears without a button.
  if (loading || !msg.empty()) {
    message("catpodlistmsg", loading ? Translate(lang, "Loading…", "Загрузка…") : msg, retry,
            "catpodretry", false);
    return;
  }
  if (!page) return;
  const CategoryShows& shows = page->Podcasts;
  for (size_t i = 0; i < shows.Shows.size(); i++) podHitRow(p, f, shows.Shows[i], int(i), "");
  // Shows are present here, because an error without any was handled above. Testing the error
  // first also stops automatic requests after a failure, leaving the next attempt to the button.
  if (!shows.Err.empty()) {
    message("catpodmore",
            shows.Err == "offline"
                ? Translate(lang, "Podcasts need a network.", "Подкастам нужна сеть.")
                : Translate(lang, "Podcasts are not available now.", "Подкасты сейчас недоступны."),
            true, "catpodmoreretry", true);
  } else if (shows.LoadingMore) {
    podSkeleton(f);
  } else if (shows.More) {
    // The marker needs a height of 1: with 0, neverLaidOut would stay true and the request would
    // not wait for scrolling.
    c.Box("catpodend").Height(1).Shrink(0);
    int n = static_cast<int>(shows.Shows.size());
    // As with the stations, a given number of shows is asked about once.
    if (n != catShowsAsked && (neverLaidOut(c, "catpodend") || nearEnd(c, "catpodend"))) {
      catShowsAsked = n;
      retryCategoryPodcasts(p, f, page, true);
    }
  }
}

void discoverScreens::categoryGenreList(Panel& p, frame& f) {
  stationIndex& ix = p.frameIndex(f);
  // Must come before groupRows is read, so that the rows belong to the current list.
  ix.tagList(itemsOf(ix.key.list));
  int groupNo = 0;
  for (const genreGridRow& r : ix.groupRows) {
    if (r.group.ID.empty()) continue;
    // Only groups without a stored state get a default: the first two open (0 and 1), the rest
    // collapsed. What the user set is kept.
    if (!p.genreCollapsed.contains(r.group.ID)) p.genreCollapsed[r.group.ID] = groupNo > 1;
    groupNo++;
  }
  tk::Ctx& c = f.c;
  const float k = f.k;
  c.Column("catgenres").Padding(Insets{4, 12, 0, 12}).Shrink(0).Children([&] {
    // The rows are flat, with a header followed by its tile lines, so the header's state carries
    // over to the lines until the next header.
    bool hidden = false;
    for (const genreGridRow& r : ix.groupRows) {
      if (!r.group.ID.empty()) {
        hidden = !p.genreCollapsed.empty() && p.genreCollapsed[r.group.ID];
        // Drawn for collapsed groups too, or there would be nothing left to expand them with.
        p.genreGroupHeader(f, r.group, r.count);
        continue;
      }
      // The check for empty tags also protects the front() call that builds the row's key.
      if (hidden || r.tags.empty()) continue;
      c.Row("catline:" + r.tags.front().Name)
          .Height(40 * k + 8)
          .Gap(8)
          .Align(tk::Align::Start)
          .Shrink(0)
          .Children([&] {
            for (const tag& t : r.tags) p.tagTile(f, ix, t.Name, t.Count, f.pal);
          });
    }
  });
}

}  // namespace sonavel::ui
