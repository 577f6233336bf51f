// The defaults of the seam that carry data; every other default draws
// nothing.
#include "ui/screens.h"

#include <algorithm>

#include "catalog/genres.h"
#include "ui/messages.h"

namespace sonavel::ui {
namespace {

bool hasText(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The search filters as plain tests of a station.
bool passes(const filterSet& fs, const catalog::Station& s) {
  if (!fs.genre.empty() && !hasText(s.GenreIDs, fs.genre) && !hasText(s.Categories, fs.genre) &&
      catalog::GenreID(s.Genre) != fs.genre) {
    return false;
  }
  if (!fs.country.empty() && s.CountryCode != fs.country) return false;
  if (!fs.language.empty()) {
    bool any = std::any_of(s.Languages.begin(), s.Languages.end(), [&](const std::string& l) {
      return l == fs.language || l.starts_with(fs.language + "-");
    });
    if (!any) return false;
  }
  return true;
}

}  // namespace

status screens::statusOf(Panel&, const frame& f) {
  status st;
  const playback::Snapshot& pb = f.m.Playback;
  const strs& s = f.s;
  const xstrs& x = s.x();
  switch (pb.State) {
    case playback::State::kConnecting:
      st.Badge = s.connecting;
      break;
    case playback::State::kReconnecting:
      st.Badge = s.reconnecting;
      break;
    case playback::State::kPlaying:
      st.Badge = s.live;
      st.Live = !pb.Local;
      break;
    case playback::State::kPaused:
      st.Badge = s.paused;
      break;
    case playback::State::kBuffering:
      st.Badge = x.buffering;
      break;
    case playback::State::kFailed: {
      std::string_view key = errorKey(pb.Err);
      auto it = x.ux.find(key.empty() ? std::string_view("unknown") : key);
      if (it != x.ux.end()) {
        st.Code = it->first;
        st.Short = it->second.Short;
        st.Action = it->second.Action;
      }
      st.Badge = "⚠ " + st.Short;
      break;
    }
    case playback::State::kIdle:
      st.Badge = s.stopped;
      break;
  }
  return st;
}

float screens::listHero(Panel&, frame& f) {
  if (!f.m.Current) return 0;
  float h = (f.scene == sceneSearch || f.scene == sceneResults)
                ? std::max(24 + 36 * f.k, 60.0f)
                : 158 + 24 * std::max(f.k - 1, 0.0f);
  f.c.Box("lhero").Height(h).Shrink(0);
  return h;
}

std::optional<FileNow> screens::fileNow(Panel& p, const frame&) {
  if (p.File) return p.File();
  return std::nullopt;
}

void screens::rankFiltered(Panel& p, frame& f, rowList& rows, rowList& hits) {
  stationIndex& ix = p.frameIndex(f);
  if (p.scope == scopePodcasts) return;
  stationIndex::filterKey key{p.query, f.s.lang, p.scope, p.filters};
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
