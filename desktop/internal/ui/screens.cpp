// The defaults of the seam: the player views, and the search results that
// carry data; every other default draws nothing.
#include "ui/screens.h"

#include <algorithm>

#include "catalog/genres.h"
#include "ui/messages.h"

namespace sonavel::ui {
namespace {

// Supplies the default behaviour behind the panel's seam: the player views pass straight on to
// Panel, while search results are filtered here, kept in the station index and drawn as rows.
// rankFiltered copies the kept list into both rows and hits, and resultRows hands the hits back to
// the panel for drawing.
bool hasText(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The search filters as plain tests of a station.
bool passes(const filterSet& fs, const catalog::Station& s) {
  // An empty filter lets every station pass. Otherwise one match is enough, among the genre ids,
  // the categories or the id made from the genre text.
  if (!fs.genre.empty() && !hasText(s.GenreIDs, fs.genre) && !hasText(s.Categories, fs.genre) &&
      catalog::GenreID(s.Genre) != fs.genre) {
    return false;
  }
  if (!fs.country.empty() && s.CountryCode != fs.country) return false;
  if (!fs.language.empty()) {
    bool any = std::any_of(s.Languages.begin(), s.Languages.end(), [&](const std::string& l) {
      // A filter of "en" takes "en" and "en-GB"; the hyphen keeps "eng" out.
      return l == fs.language || l.starts_with(fs.language + "-");
    });
    if (!any) return false;
  }
  return true;
}

}  // namespace

// ---- the player views ----

void screens::heroSteps(Panel& p, frame& f) {
  p.stepHeroExpand(f);
  p.poleEdge(f);
  podSteps(p, f);
}
void screens::coverFade(Panel& p, frame& f) { p.stepCoverFade(f); }
void screens::heroTop(Panel& p, frame& f) { p.heroTop(f); }
void screens::coverPlayer(Panel& p, frame& f, bool bare) { p.coverPlayer(f, bare); }
float screens::listHero(Panel& p, frame& f) { return p.listHero(f); }
bool screens::heroWheel(Panel& p, frame& f, tk::Wheel& w) { return p.heroWheel(f, w); }
bool screens::pagerWheel(Panel& p, frame& f, tk::Wheel& w) { return p.pagerWheel(f, w); }
float screens::pagerOffset(Panel& p, const frame& f) { return p.pagerOffset(f); }
void screens::sidePanel(Panel& p, frame& f) {
  // While the frame has no height yet, 620 plus the pulled height is used.
  p.sidePanel(f, f.c.Height() > 0 ? f.c.Height() : 620 + p.pullH);
}
void screens::errorSheet(Panel& p, frame& f) { p.errorSheet(f); }
void screens::togglePole(Panel& p, frame& f) { p.togglePole(f); }

void screens::rankFiltered(Panel& p, frame& f, rowList& rows, rowList& hits) {
  stationIndex& ix = p.frameIndex(f);
  // For podcasts the caller's rows and hits stay untouched.
  if (p.scope == scopePodcasts) return;
  stationIndex::filterKey key{p.query, f.s.lang, p.scope, p.filters};
  // Filtering runs again only when the query, language, scope or filters differ from the last run.
  if (!ix.fHave || !(ix.fKey == key)) {
    const std::vector<const catalog::Station*>& found =
        ix.filter(itemsOf(ix.key.list), p.query, f.s.lang);
    ix.fStations.clear();
    if (!p.filters.any()) {
      ix.fStations = found;
    } else {
      for (const catalog::Station* s : found) {
        if (passes(p.filters, *s)) ix.fStations.push_back(s);
      }
    }
    ix.fKey = std::move(key);
    ix.fHave = true;
  }
  rows = ix.fStations;
  hits = ix.fStations;
}

void screens::localFavRow(Panel& p, frame& f, bool current, bool lined, int /*index*/,
                          int /*count*/, const app::LocalFavorite& l, Color line) {
  rowOpts o;
  // The prefix differs in edit mode, so the two modes never share an element key.
  o.Key = (p.edit ? "elfav:" : "lfav:") + l.ID;
  o.Label = l.Title.empty() ? l.Display : l.Title;
  o.Plain = true;
  o.State = current ? rowStateCurrent : rowStateNone;
  o.Lined = lined;
  o.Line = line;
  o.Name = o.Label;
  o.Sub = l.Album;
  p.listRow(f, o);
}

void screens::resultRows(Panel& p, frame& f, const rowList& hits) { p.stationRows(f, hits, true); }

}  // namespace sonavel::ui
