// The list body of the panel by scene: the genre cloud, the favourites and
// the My tab's segments, search history and cloud, search results, the
// Start tab, local files and the LAN library; the windowed station rows;
// the tab row and the list's headings.
#include <algorithm>

#include "base/unicode/case.h"
#include "ui/discover_shelves.h"
#include "ui/flat_text.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {

// The language matters for the result: Turkish, for example, writes the capital of "i" as "İ".
std::string tabCaps(std::string_view caption, std::string_view lang) {
  return base::unicode::ToUpper(caption, lang);
}

// Draws the one body that fits the scene. On the way it adds to f.listTop the height of what
// stands above the station rows, because stationRows uses that offset to find which rows are
// visible. Each block above the rows therefore has to be added before rowsBody runs; a missing or
// wrong height shifts the window of built rows. `rows` serves the My tab and `hits` the search
// results.
void Panel::list(frame& f, const rowList& rows, const rowList& hits) {
  tk::Ctx& c = f.c;
  float k = f.k;
  const xstrs& x = f.s.x();
  auto sysCardIfDue = [&] {
    if (!sysLater) sysCard(f, false);
  };
  switch (f.scene) {
    case sceneHome:
      sysCardIfDue();
      cloudOrLoading(f);
      break;
    case sceneMy: {
      bool allOrRadio = f.seg == 0 || f.seg == 1;
      // Nothing is drawn here; this only accounts for height above the rows. With k = 1 it adds
      // 28, or 68 with the chips.
      if (!f.list && !rows.empty() && allOrRadio) {
        f.listTop += 28 * k;
        if (f.myChips) f.listTop += 40 * k;
      }
      // This segment and the podcast one below fill the scene alone: no shelf, hints or station
      // rows. Their `break` leaves the switch only, so the offset is still stored at the end.
      if (f.seg == 4) {
        screens->libMy(*this, f);
        break;
      }
      if (f.podSeg) {
        screens->podcastsSegment(*this, f);
        break;
      }
      if (allOrRadio && screens->continueItems(*this, f, f.seg == 1) > 0) {
        // The shelf's height has to be known before its rows are laid out, so it is summed up by
        // hand: 242 at k = 1 and 348 at k = 1.5, as only the 20 and the 192 scale. Change it
        // together with the shelf's layout.
        f.listTop += 12 + 20 * k + 10 + 192 * k + 8;
        screens->lastShelf(*this, f, "mycont");
      }
      sysCardIfDue();
      if (allOrRadio) {
        // The hints return the height they took, so the offset follows what they really drew.
        f.listTop += shortcutHint(f);
        f.listTop += filterHint(f, int(f.favRows.size()));
      }
      rowsBody(f, rows, false);
      break;
    }
    case sceneSearch:
      screens->filterRow(*this, f);
      if (scope == scopePodcasts && f.podcasts) screens->podcastHint(*this, f);
      historyHeader(f);
      history(f);
      // The genre cloud is offered only until something is typed.
      if (query.empty()) {
        c.Box().Height(24).Shrink(0);
        section(f, tabCaps(f.s.genres, f.s.lang));
        cloudBox(f, "cloudscroll", cloudScroll);
      }
      break;
    case sceneResults:
      // With the library scope chosen but the LAN library off, the search falls through to the
      // ordinary results below.
      if (scope == scopeLibrary && lan.on) {
        screens->libSearch(*this, f);
        break;
      }
      f.shown.on = true;
      screens->filterRow(*this, f);
      screens->podScopeChips(*this, f, int(hits.size()));
      if (scope == scopePodcasts) {
        screens->podSearchGroup(*this, f);
        break;
      }
      // No heading without hits: rowsBody then shows a waiting, failed or empty state instead.
      if (!hits.empty()) {
        std::string title =
            tabCaps(x.results, f.s.lang) + " · " +
            tabCaps(scope == scopeStations ? x.scopeStations : x.scopeAll, f.s.lang) + " · " +
            std::to_string(hits.size());
        section(f, title);
      }
      rowsBody(f, hits, true);
      break;
    case sceneStart: {
      sysCardIfDue();
      if (Welcome && !f.ws.ConsentAsked && !consentChosen) screens->consentCard(*this, f);
      // Without a ListState callback the list counts as not loading. The loading line also needs
      // an empty catalogue, so a reload with stations present keeps the shelves on screen.
      bool loading = ListState && ListState().Loading;
      if (f.m.Stations.empty() && loading) {
        statusLine(f, x.loadingCatalog);
      } else {
        screens->discoverChips(*this, f);
        screens->podDiscoverStep(*this, f);
        screens->categoriesBlock(*this, f);
        screens->discoverFeedShelves(*this, f);
      }
      screens->welcomeFooter(*this, f);
      break;
    }
    // The same bookkeeping as in the My scene: with chips and files at k = 1 the offset grows by
    // 40 + 34 = 74.
    case sceneLocal:
      if (f.myChips) f.listTop += 40 * k;
      if (!f.list && !f.local.empty()) f.listTop += 6 + 28 * k;
      screens->localList(*this, f);
      break;
    case sceneLibrary:
      screens->libList(*this, f);
      break;
    default:
      break;
  }
  // Placed after the switch so that each scene, including those that break out early, records its
  // offset.
  listTopPrev = f.listTop;
}

// Shows station rows, or the state that explains why there are none. The results branch returns
// before the favourites part, so the code after it deals with saved stations and those no longer
// available.
void Panel::rowsBody(frame& f, const rowList& rows, bool results) {
  tk::Ctx& c = f.c;
  const xstrs& x = f.s.x();
  // The panel's member ListState hides the type of the same name here, hence the ui:: qualifier.
  // Without a callback the default value is used.
  ui::ListState ls = ListState ? ListState() : ui::ListState{};
  if (f.m.Stations.empty() && ls.Loading) {
    statusLine(f, x.loadingCatalog);
    if (results) f.shown.waiting = true;
    return;
  }
  if (results) {
    if (rows.empty()) {
      // The order of these checks matters. A pending search comes first, so that neither a failure
      // nor "nothing found" is announced while hits may still arrive; a failure comes before the
      // empty state, because it offers a retry.
      if (PluginSearch && screens->searchPending(*this)) {
        f.shown.waiting = true;
        return;
      }
      if (f.m.Catalog && screens->searchFailed(*this)) {
        f.shown.stations = x.rowFailed;
        c.Row()
            .Justify(tk::Justify::Center)
            .Align(tk::Align::Center)
            .Gap(8)
            .Padding(24, 12)
            .Children([&] {
              flatText(
                  c, x.rowFailed,
                  {.size = 13, .lh = 17.55f, .weight = 400, .color = f.pal.Muted, .natural = true});
              if (textButton(c, x.retry, false, f.pal, "retryCatalogSearch").Clicked()) {
                screens->retrySearch(*this);
              }
            });
        return;
      }
      // Podcast hits can stand in for missing stations; the empty state appears only when
      // podSearchGroup returns false.
      if (!screens->podSearchGroup(*this, f)) screens->emptyResults(*this, f);
      return;
    }
    // Genre headings travel in the same list as the stations and are left out of the count: 12
    // rows with 2 headings are 10 stations.
    f.shown.stations = stationsCount(
        f.s, std::count_if(rows.begin(), rows.end(),
                           [](const catalog::Station* r) { return !r->ID.starts_with("genre:"); }));
    screens->resultRows(*this, f, rows);
    screens->podSearchGroup(*this, f);
    screens->searchFooter(*this, f);
    // Comes below the rows already found, as other services may still be answering.
    if (ls.SearchingServices) statusLine(f, x.searchingServices);
    return;
  }

  std::vector<UnavailableRow> gone;
  // Unavailable favourites are left out while editing.
  if (!edit && UnavailableFavorites) gone = UnavailableFavorites(f.s.lang);
  if (rows.empty()) {
    // The dedicated empty state is for a My tab that really has nothing to show. Unavailable
    // favourites rule it out, and so do local favourites, except in segment 1. With local
    // favourites only, segment 0 gives the plain "nothing found" text and segment 1 the dedicated
    // one.
    if (f.scene != sceneMy || !gone.empty() || (f.seg != 1 && !f.m.LocalFavorites.empty())) {
      c.Text(f.s.nothingFound)
          .TextColor(f.pal.Muted)
          .TextAlign(framework::text::Align::Center)
          .Padding(28, 24)
          .Shrink(0);
    } else {
      screens->emptyFavorites(*this, f);
    }
  } else {
    stationRows(f, rows, false);
  }
  // The flag is false only for the very first row of the whole list: the first unavailable one
  // when no station row precedes it.
  for (size_t i = 0; i < gone.size(); ++i) unavailableRow(f, !rows.empty() || i > 0, gone[i]);
}

// Builds only the rows near the visible part and puts empty boxes in place of the others, so the
// total height stays n × pitch and the scroll range does not change. This works only while each
// row, genre titles included, is exactly one pitch high.
void Panel::stationRows(frame& f, const rowList& rows, bool /*results*/) {
  tk::Ctx& c = f.c;
  int n = int(rows.size());
  const playback::Snapshot& pb = f.m.Playback;
  // The first row that plays: a station row of the current station, or a
  // local favourite's row marked current while a local file plays. Looked
  // up by identifier (My's kept rows have an index), not by a walk.
  int current = -1;
  if (f.m.Current && pb.State != playback::State::kIdle) {
    // Keeps the smallest index and ignores the -1 of a row that is not in the list: finding 7 and
    // then 3 leaves 3.
    auto earliest = [&current](int i) {
      if (i >= 0 && (current < 0 || i < current)) current = i;
    };
    const std::string& id = f.m.Current->ID;
    // A current station that is also a local favourite is not matched here; its row counts as
    // current only while a local file plays, through the loop below.
    if (!f.localFavs.contains(id)) earliest(rowIndex(rows, id));
    if (pb.Local) {
      for (const app::LocalFavorite* l : f.localFavs.current()) earliest(rowIndex(rows, l->ID));
    }
  }
  float pitch = f.rowH() * f.k;
  auto [first, end] = rowsV.window(n, pitch, f.listTop, scroll.offset.y, 620 + pullH);
  rowsV.anchor(c, scroll);
  // The dragged row is built even when it has scrolled out of the window, so its element does not
  // vanish in the middle of a drag.
  int dragged = dragID.empty() ? -1 : rowIndex(rows, dragID);
  std::vector<int> build;
  // `build` has to stay in ascending order without duplicates, because the spacers are worked out
  // from the gaps. A dragged row before the window goes first, one after it goes last, and one
  // inside is already there.
  if (dragged >= 0 && dragged < first) build.push_back(dragged);
  for (int i = first; i < end; ++i) build.push_back(i);
  if (dragged >= end) build.push_back(dragged);

  Color clear{};
  int next = 0;
  for (int i : build) {
    // One spacer stands for a whole gap. With 100 rows, a window of 20 to 31 and row 5 dragged,
    // the spacers cover 5, 14 and finally 68 rows, which with the 13 built rows makes 100.
    if (i > next) c.Box().Height(float(i - next) * pitch).Shrink(0);
    const catalog::Station& r = *rows[size_t(i)];
    if (r.ID.starts_with("genre:")) {
      genreTitle(f, r.Name);
    } else {
      bool isCurrent = i == current;
      bool afterCurrent = current >= 0 && i == current + 1;
      // The current row stands without lines around it: if row 3 plays, rows 3 and 4 get a clear
      // separator. With no current row, only the first one does.
      bool unlined = isCurrent || afterCurrent || (current < 0 && i == 0);
      row(f, i, isCurrent, i > 0, n, r, unlined ? clear : f.pal.Sep);
    }
    next = i + 1;
  }
  if (next < n) c.Box().Height(float(n - next) * pitch).Shrink(0);
}

// Decides which tabs exist now. Offline mode drops Start and the Library tab needs the LAN
// library, but My is always there, so the list is never empty. My also stays selected in the local
// files scene, which has no tab of its own.
std::vector<Panel::tabItem> Panel::tabItems(const frame& f) const {
  std::vector<tabItem> out;
  if (!lan.offline) {
    out.push_back({"tab:start", f.s.start, f.s.tipStart, f.scene == sceneStart, tabStart});
  }
  if (lan.on) {
    out.push_back(
        {"tab:lib", std::string(i18n{"Library", "Фонотека"}.in(f.s)),
         std::string(
             i18n{"Music from your library server", "Музыка с вашего сервера фонотеки"}.in(f.s)),
         f.scene == sceneLibrary, tabLibrary});
  }
  out.push_back({"tab:fav", std::string(i18n{"My", "Моё"}.in(f.s)), f.s.tipFavorites,
                 f.scene == sceneMy || f.scene == sceneLocal, tabMy});
  return out;
}

void Panel::tabs(frame& f) {
  tk::Ctx& c = f.c;
  float k = f.k;
  bool sortLine = (f.scene == sceneMy && f.favCount > 0 && (f.seg == 0 || f.seg == 1)) ||
                  (f.scene == sceneLocal && !f.local.empty());
  // Four more pixels when a sort line follows without chips: 32 instead of 28 at k = 1.
  float h = 28 * k + (sortLine && !f.myChips ? 4 : 0);
  c.Row("tabs")
      .Height(h)
      .Shrink(0)
      .Padding(framework::Insets{8, 12, 0, 12})
      .Gap(16)
      .Background(f.pal.PanelSolid)
      .Align(tk::Align::Start)
      .Role(tk::Role::TabList)
      .Label(i18n{"Panel sections", "Разделы панели"}.in(f.s))
      .Children([&] {
        for (const tabItem& t : tabItems(f)) {
          // Grow(1) with Basis(0) shares the width equally, whatever the length of the captions.
          tk::El b = c.Button(t.key, tk::Role::Tab)
                         .Grow(1)
                         .Basis(0)
                         .Padding(0, 4)
                         .MinHeight(24)
                         .Margin(framework::Insets{-3, 0, 0, 0})
                         .Label(t.caption)
                         .Description(t.description)
                         .Selected(t.selected);
          if (b.Clicked()) {
            // The scene of this frame is already fixed, so the choice shows only in the next one,
            // which has to be requested.
            tab = t.choose;
            c.RequestFrame();
          }
          b.Children([&] {
            c.Column().Gap(2).Grow(1).Justify(tk::Justify::End).Children([&] {
              // Only the drawn text is in capitals; the element's label above keeps the normal
              // spelling.
              flatText(c, tabCaps(t.caption, f.s.lang),
                       {.size = 13,
                        .lh = 17,
                        .weight = 600,
                        .ls = 0.44f,
                        .color = t.selected ? f.pal.Text : f.pal.Muted,
                        .align = 1});
              // The bar takes its 2 pixels in unselected tabs too, only without colour, so
              // captions do not move when the selection changes.
              tk::El bar = c.Box().Height(2).Radius(1).Shrink(0);
              if (t.selected) bar.Background(f.pal.Accent);
            });
          });
        }
      });
}

void Panel::section(frame& f, std::string_view title) {
  f.c.Row().Height(28 * f.k).Shrink(0).Padding(framework::Insets{10, 12, 0, 12}).Children([&] {
    flatText(f.c, title,
             {.size = 11,
              .lh = 14.85f,
              .weight = 600,
              .ls = 0.44f,
              .color = f.pal.Muted,
              .natural = true})
        .HeadingLevel(2);
  });
}

void Panel::genreTitle(frame& f, std::string_view title) {
  // Exactly as high as a station row, because stationRows counts a genre title as one pitch.
  f.c.Row("gtitle:" + std::string(title))
      .Height(f.rowH() * f.k)
      .Shrink(0)
      .Padding(framework::Insets{0, 12, 6, 12})
      .Align(tk::Align::End)
      .Children([&] {
        flatText(f.c, title,
                 {.size = 12, .lh = 16.2f, .weight = 600, .color = f.pal.Muted, .natural = true})
            .HeadingLevel(2);
      });
}

void Panel::statusLine(frame& f, std::string_view text) {
  tk::Ctx& c = f.c;
  c.Row()
      .Padding(24, 12)
      .Gap(8)
      .Justify(tk::Justify::Center)
      .Align(tk::Align::Center)
      .Shrink(0)
      .Children([&] {
        spinner(c, f.pal.Muted);
        flatText(c, text,
                 {.size = 13, .lh = 17.55f, .weight = 400, .color = f.pal.Muted, .natural = true});
      });
}

}  // namespace sonavel::ui
