/*
 * Draws the search results of the discover panel and what stands around them: the scope button,
 * the footer links and the empty favorites page. rankFiltered ranks stations and genres into hits
 * and turns them into rows; resultRows then draws the part of the rows in view and reads details
 * such as genre counts from the hits at the same index. Genres travel through the station list as
 * made-up stations whose ID starts with "genre:", so rowsOf and resultRows must agree on that
 * prefix. Clicks change the panel's state, which later drawing picks up.
 */
#include "catalog/genres.h"
#include "ui/discover_shelves.h"
#include "ui/flat_text.h"
#include "ui/genre_chips.h"
#include "ui/icons.h"

namespace sonavel::ui {

using Insets = framework::Insets;

// Russian picks the form by the last digits, with 11 to 14 as exceptions: 21 takes "станция", 22
// "станции", and 5, 11 or 12 "станций". Other languages apart from English use one template.
std::string stationsCount(const strs& s, int64_t n) {
  std::string num = std::to_string(n);
  if (s.lang == "en") return num + (n == 1 ? " station" : " stations");
  if (s.lang == "ru") {
    int64_t m10 = n % 10, m100 = n % 100;
    if (m10 == 1 && m100 != 11) return num + " станция";
    if (m10 >= 2 && m10 <= 4 && !(m100 >= 12 && m100 <= 14)) return num + " станции";
    return num + " станций";
  }
  return fill(s.x().genreRowCount, {"n", num});
}

// Gives one row per hit in the same order, which lets resultRows pair them by index. Rows for
// genres point into f.made, so they last no longer than the frame, and f.made must not move its
// elements as it grows.
rowList discoverScreens::rowsOf(frame& f, const std::vector<rankHit>& hits) {
  rowList rows;
  rows.reserve(hits.size());
  for (const rankHit& h : hits) {
    if (h.station) {
      rows.push_back(h.station);
      continue;
    }
    catalog::Station& g = f.made.emplace_back();
    g.ID = "genre:" + (h.tagRef ? h.tagRef->Name : std::string());
    g.Name = h.tagRef ? catalog::GenreName(h.tagRef->Name, f.s.lang) : std::string();
    rows.push_back(&g);
  }
  return rows;
}

void discoverScreens::rankFiltered(Panel& p, frame& f, rowList& rows, rowList& hits) {
  // Forgets the hits of an earlier pass first. In the podcast scope the function then returns with
  // rows and hits as the caller passed them, and no old hits can be paired with them.
  shownHits_.reset();
  frameHits_ = nullptr;
  if (p.scope == scopePodcasts) return;
  stationIndex& ix = p.frameIndex(f);
  // The ui:: prefix is needed because this method's own name hides the free function.
  auto [ranked, stations] =
      ui::rankFiltered(ix, itemsOf(ix.key.list), p.query, f.s.lang, p.scope, p.filters);
  (void)stations;
  frameHits_ = ranked;
  rows = rowsOf(f, *ranked);
  hits = rows;
}

void discoverScreens::resultRows(Panel& p, frame& f, const rowList& rows) {
  tk::Ctx& c = f.c;
  const std::vector<rankHit>* hits = shownHits_ ? &shownHits_->hits : frameHits_;
  // Hits of another length can't belong to these rows. They are dropped as a whole, and the rows
  // are drawn without counts and custom marks rather than with those of their neighbors.
  if (hits && hits->size() != rows.size()) hits = nullptr;
  const int n = int(rows.size());
  int current = -1;
  // No row counts as current while playback is idle, even if the model still names a station.
  if (f.m.Current && f.m.Playback.State != playback::State::kIdle) {
    for (int i = 0; i < n; ++i) {
      if (rows[size_t(i)]->ID == f.m.Current->ID) {
        current = i;
        break;
      }
    }
  }
  const float pitch = f.rowH() * f.k;
  auto [first, end] = p.rowsV.window(n, pitch, f.listTop, p.scroll.offset.y, 620 + p.pullH);
  p.rowsV.anchor(c, p.scroll);
  // Empty boxes stand in for the rows outside the window and keep the scroll height. With 100 rows
  // of pitch 50 and rows 20 to 34 drawn, they are 1000 and 3250 high. This holds only if each
  // drawn row is exactly one pitch high.
  if (first > 0) c.Box().Height(float(first) * pitch).Shrink(0);
  for (int i = first; i < end; ++i) {
    const catalog::Station& r = *rows[size_t(i)];
    const bool isCurrent = i == current;
    const bool afterCurrent = current >= 0 && i == current + 1;
    // The separator is left out on the current row and the one after it, so no line touches the
    // current row from either side.
    Color line = isCurrent || afterCurrent ? Color{} : f.pal.Sep;
    const rankHit* h = hits ? &(*hits)[size_t(i)] : nullptr;
    if (r.ID.starts_with("genre:")) {
      std::string id = r.ID.substr(6);
      int64_t count = h && h->tagRef ? h->tagRef->Count : 0;
      genreRow(p, f, id, count, i > 0 && !afterCurrent && !f.list, line);
      continue;
    }
    // customRow is an extra argument to p.row passed through the panel, so it is set just before
    // the call and cleared after it. Comparing the addresses makes sure that the hit belongs to
    // this very station.
    p.customRow = h && h->station == &r && h->custom;
    p.row(f, i, isCurrent, i > 0, n, r, line);
    p.customRow = false;
  }
  if (end < n) c.Box().Height(float(n - end) * pitch).Shrink(0);
}

// The id is the language-independent genre name, used for the key and the icon; the title is its
// translation, shown and used for the search.
void discoverScreens::genreRow(Panel& p, frame& f, const std::string& id, int64_t count,
                               bool divider, Color line) {
  tk::Ctx& c = f.c;
  const float k = f.k;
  std::string title = catalog::GenreName(id, f.s.lang);
  std::string countText = stationsCount(f.s, count);
  stationIndex& ix = p.frameIndex(f);
  // Called for its effect on the index, as the list it returns is not used; keep it before the
  // style lookup.
  ix.tagList(itemsOf(ix.key.list));
  genre style = ix.styles.of(id);
  tk::El b = c.Button("grow:" + id).AsRow().Height(f.rowH() * k).Align(tk::Align::Center);
  f.rowBox(b);
  b.Label(title + ", " + countText).Description(title).FocusOnPress(false).Shrink(0);
  if (divider) b.BorderSide(0, 1, line);
  const bool hovered = b.Hovered();
  if (hovered) b.Background(f.pal.Hover);
  // The hover and field colors are blended down to the solid panel color, so that the icon color
  // is chosen against what is really behind it.
  Color behind = hovered ? composite(f.pal.Hover, f.pal.PanelSolid) : f.pal.PanelSolid;
  if (b.Clicked()) {
    // A click does nothing when the search already shows just this genre: the query is empty and
    // adding the genre leaves the filters as they are.
    if (!p.query.empty() || !(p.filters.with(filterGenre, title) == p.filters)) {
      p.startGenreSearch(title);
    }
  }
  b.Children([&] {
    c.Box().Size(28, 28).Radius(6).Background(f.pal.Field).Center().Shrink(0).Children([&] {
      Color tile = composite(f.pal.Field, behind);
      // Genres without a drawn icon fall back to the glyph of their style.
      if (!drawGenreIcon(c, id, hovered, 18, f.pal, tile)) {
        c.Icon(glyph(style.glyph, 1.6f), 18)
            .TextColor(readableGenreColor(hovered ? f.pal.Accent : f.pal.Muted, tile))
            .Shrink(0);
      }
    });
    c.Column().Grow(1).MinWidth(0).Shrink(1).Children(
        [&] { flatText(c, title, {.size = 14, .lh = 18.9f, .weight = 500, .color = f.pal.Text}); });
    flatText(c, countText,
             {.size = 12, .lh = 16.2f, .weight = 400, .color = f.pal.Muted, .natural = true});
  });
}

std::vector<discoverScreens::scopeEntry> discoverScreens::scopeEntries(Panel& p, const frame& f) {
  const std::string library = Translate(f.s.lang, "Library", "Фонотека");
  // Offline leaves the library as the one choice, whatever the other flags say.
  if (p.lan.offline) return {{scopeLibrary, library}};
  std::vector<scopeEntry> out = {{scopeAll, f.s.x().scopeAll},
                                 {scopeStations, f.s.x().scopeStations}};
  if (f.podcasts) out.push_back({scopePodcasts, Translate(f.s.lang, "Podcasts", "Подкасты")});
  if (p.lan.on) out.push_back({scopeLibrary, library});
  return out;
}

bool discoverScreens::scopeSwitch(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  const float k = f.k;
  // Podcasts can be switched off while they are the chosen scope; the search then goes back to
  // all.
  if (p.scope == scopePodcasts && !f.podcasts) p.scope = scopeAll;
  std::vector<scopeEntry> entries = scopeEntries(p, f);
  // This label stays if the scope is not among the entries on offer.
  std::string shown = f.s.x().scopeAll;
  for (const scopeEntry& e : entries) {
    if (e.scope == p.scope) shown = e.label;
  }
  std::string text = fill(Translate(f.s.lang, "Search scope: {scope}", "Область поиска: {scope}"),
                          {"scope", shown});
  tk::El b = c.Button("scope")
                 .AsRow()
                 .Height(22 * k)
                 .Padding(Insets{0, 6, 0, 8})
                 .Gap(2)
                 .Radius(11)
                 .Align(tk::Align::Center)
                 .Shrink(0)
                 .FocusOnPress(false)
                 .Border(1, withAlpha(f.pal.Accent, 0.45f));
  b.Label(text).Description(Translate(f.s.lang, "Where to search", "Где искать"));
  if (b.Hovered()) b.Background(f.pal.Hover);
  // The menu callback may run after this function has returned, so it owns a copy of the entries;
  // the panel is held by reference and must outlive the menu.
  menuOn(c, b, [&p, entries](tk::Menu& m) {
    for (const scopeEntry& e : entries) {
      bool on = e.scope == p.scope;
      if (m.Check(e.label, on)) p.scope = e.scope;
    }
  });
  b.Children([&] {
    flatText(c, shown,
             {.size = 12, .lh = 16.2f, .weight = 500, .color = f.pal.Accent, .natural = true});
    c.Icon(icon("down", 1.8f), 12).TextColor(f.pal.Accent);
  });
  // Tells the caller whether the focus is on the scope button or inside it.
  return b.FocusWithin() || b.Focused();
}

namespace {

tk::El footLink(frame& f, std::string_view key, const std::string& label) {
  tk::Ctx& c = f.c;
  tk::El b = c.Button(key).Padding(2, 4).Radius(5).Shrink(0);
  b.Label(label);
  b.Children([&] {
    flatText(c, label,
             {.size = 12.5f, .lh = 17, .weight = 600, .color = f.pal.Accent, .natural = true});
  });
  return b;
}

}  // namespace

// Adding opens an empty form, while requesting a station carries the current query into its form.
void discoverScreens::searchFooter(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  const std::string& lang = f.s.lang;
  const std::string notFound = Translate(lang, "Not found? ", "Не нашли? ");
  const std::string add = Translate(lang, "Add by URL", "Добавить по адресу");
  const std::string request = Translate(lang, "Request a station", "Предложить станцию");
  // The separator stands between two links on one line; where they do not
  // fit on one (longer words, a larger text scale) it would open the second.
  const float k = textScale(c);
  auto width = [&](std::string_view s, int weight) {
    return shapeText(s, weight, 12.5f * k, 0)->width;
  };
  // Adds up the line as drawn below: three texts and the dot, the gaps of 2 between them, and 8
  // for the side padding of each link. Sizes and weights must match those passed to flatText. The
  // dot is counted even when it ends up hidden, so the result does not depend on itself.
  const float oneLine = width(notFound, 400) + 2 + width(add, 600) + 8 + 2 + width("·", 400) + 2 +
                        width(request, 600) + 8;
  // 24 is the footer's padding of 12 on both sides: a panel 360 wide leaves 336.
  const bool dot = oneLine <= f.w - 24;
  c.Row("searchfooter")
      .Padding(Insets{10, 12, 12, 12})
      .Gap(2)
      .Wrap()
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        flatText(c, notFound,
                 {.size = 12.5f, .lh = 17, .weight = 400, .color = f.pal.Muted, .natural = true});
        if (footLink(f, "sfadd", add).Clicked()) openAdd(p);
        // The dot and the second link share an inner row, so they wrap to the next line together.
        c.Row().Gap(2).Align(tk::Align::Center).Shrink(0).Children([&] {
          if (dot) {
            flatText(
                c, "·",
                {.size = 12.5f, .lh = 17, .weight = 400, .color = f.pal.Muted, .natural = true});
          }
          if (footLink(f, "sfreq", request).Clicked()) {
            p.form = 2;
            p.formFocus = true;
            p.formEditID.clear();
            p.formErr = {};
            p.formQuery = p.query;
            p.searchFocused = false;
          }
        });
      });
}

// Clears what an earlier form left behind, so that the form starts empty. The search field gives
// up its focus flag, since the form asks for the focus itself.
void discoverScreens::openAdd(Panel& p) {
  p.form = 1;
  p.formFocus = true;
  p.formEditID.clear();
  p.formErr = {};
  p.formURL.clear();
  p.formName.clear();
  p.formDesc.clear();
  p.formChecked.clear();
  p.formNameSet = false;
  p.searchFocused = false;
}

void discoverScreens::emptyFavorites(Panel& p, frame& f) {
  tk::Ctx& c = f.c;
  const std::string& lang = f.s.lang;
  c.Column("favempty").Padding(28, 24).Gap(8).Align(tk::Align::Center).Shrink(0).Children([&] {
    c.Text(f.s.x().emptyFav).FontSize(15 * f.k).FontWeight(650).TextColor(f.pal.Text);
    c.Text(Translate(lang, "Find a station and press ☆ in the search results",
                     "Найдите станцию и нажмите ☆ в результатах поиска"))
        .TextColor(f.pal.Muted)
        .TextAlign(framework::text::Align::Center)
        .MinWidth(0)
        .Lines(0);  // wider than the panel in Russian
    c.Row().Margin(Insets{6, 0, 0, 0}).Gap(8).Wrap().Justify(tk::Justify::Center).Children([&] {
      if (textButton(c, Translate(lang, "Find a station", "Найти станцию"), true, f.pal, "favfind")
              .Clicked()) {
        // Just sets a flag on the panel; the list and the scope are not changed here.
        p.focusNext = true;
      }
      if (textButton(c, Translate(lang, "Add by URL", "Добавить по адресу"), false, f.pal, "favadd")
              .Clicked()) {
        openAdd(p);
      }
    });
  });
}

}  // namespace sonavel::ui
