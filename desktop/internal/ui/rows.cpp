// Station rows and the station menu: one line of a station list (logo or
// genre art, the display name with the search match marked, a subtitle, the
// state badge, and the play and star buttons or the playing bars), and the
// context menu of a row.
#include <algorithm>

#include "base/unicode/props.h"
#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"
#include "ui/discover.h"
#include "ui/genre_art.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {
namespace {

// A reconnect counts as connecting, so the subtitle and the mark treat both alike.
bool connectingState(playback::State st) {
  return st == playback::State::kConnecting || st == playback::State::kReconnecting;
}

}  // namespace

// Any state other than failed or paused gives rowStateCurrent, so a connecting row is coloured
// like a playing one.
rowState rowStateOf(bool current, playback::State st) {
  if (!current) return rowStateNone;
  if (st == playback::State::kFailed) return rowStateFailed;
  if (st == playback::State::kPaused) return rowStatePaused;
  return rowStateCurrent;
}

// Gives the name that a user's own name hides, or an empty string when there is none to tell: no
// entry for the station, an entry that is not Custom, or one with an empty Name. The CatalogName
// kept in the entry comes before the station's own name.
std::string Panel::originalName(const frame& f, const catalog::Station& s) const {
  auto it = f.m.FavoriteNames.find(s.ID);
  if (it == f.m.FavoriteNames.end() || !it->second.Custom || it->second.Name.empty()) return {};
  if (!it->second.CatalogName.empty()) return it->second.CatalogName;
  return s.NameFor(f.s.lang);
}

// Builds the accessible label from parts in reading order: shown name, playback state, custom,
// favourite, original name. Only the current row speaks a playback state.
std::string rowLabel(const frame& f, bool current, bool custom, const catalog::Station& s) {
  const xstrs& x = f.s.x();
  std::vector<std::string> parts{f.nameOf(s)};
  if (current) {
    switch (f.m.Playback.State) {
      case playback::State::kConnecting:
      case playback::State::kReconnecting:
        parts.push_back(x.rowConnecting);
        break;
      case playback::State::kPlaying:
        parts.push_back(x.rowPlaying);
        break;
      case playback::State::kPaused:
        parts.push_back(x.rowPaused);
        break;
      case playback::State::kFailed:
        parts.push_back(x.rowFailed);
        break;
      default:
        break;
    }
  }
  if (custom) parts.emplace_back(f.s.t("customStation"));
  if (f.m.IsFavorite(s.ID)) parts.push_back(x.rowFavorite);
  auto it = f.m.FavoriteNames.find(s.ID);
  // Repeats the conditions of Panel::originalName, which this free function does not call; a
  // change to one has to be made in the other, or the label and the row's description will
  // disagree.
  if (it != f.m.FavoriteNames.end() && it->second.Custom && !it->second.Name.empty()) {
    std::string orig =
        !it->second.CatalogName.empty() ? it->second.CatalogName : s.NameFor(f.s.lang);
    if (!orig.empty()) parts.push_back(fill(f.s.t("origName"), {"name", orig}));
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

void Panel::row(frame& f, int index, bool current, bool lined, int count, const catalog::Station& s,
                Color line) {
  // Fills a rowOpts and hands it to listRow at the very end. Most callbacks capture parameters and
  // locals by reference, so they must not be kept beyond this call.
  tk::Ctx& c = f.c;
  if (f.scene == sceneMy) {
    // Local favourites have a row of their own in screens, so they leave here before any of the
    // station handling below.
    if (const app::LocalFavorite* l = f.localFavs.find(s.ID)) {
      screens->localFavRow(*this, f, current, lined, index, count, *l, line);
      return;
    }
  }
  std::string name = f.nameOf(s);
  bool editMode = edit && f.scene == sceneMy;
  bool dragging = dragID == s.ID;
  playback::State state = f.m.Playback.State;
  std::string orig = originalName(f, s);

  rowOpts o;
  // The edit-mode row gets an element key of its own, while HoverID stays the bare id in both
  // modes.
  o.Key = (editMode ? "erow:" : "row:") + s.ID;
  o.Label = rowLabel(f, current, customRow, s);
  o.HoverID = s.ID;
  o.Plain = editMode;
  // A one-time request, set by stationMenu when a favourite is removed. It is cleared as soon as
  // its row takes it, or the row would pull the focus back on every frame. In edit mode it is left
  // waiting, since plain rows take no focus.
  if (!editMode && focusRowID == s.ID) {
    o.Focus = true;
    focusRowID.clear();
  }
  o.State = rowStateOf(current, state);
  o.Selected = !editMode && sel == s.ID;
  o.Dimmed = dragging;
  o.Lined = lined;
  o.Line = line;
  o.Name = name;
  o.Sub = stationRowSubtitle(f.s.lang, s);
  // While the current station connects or after it fails, status text replaces the usual subtitle.
  if (current && connectingState(state)) o.Sub = f.st.Badge;
  if (current && state == playback::State::kFailed) o.Sub = f.st.Short;
  if (!query.empty()) {
    // Match counts code points, not bytes, hence RuneCount, and the blanks around the query are
    // not counted. With a match at 5 and the query "FM " the mark is {5, 7}. A negative result
    // leaves {0, 0}, no mark.
    int at = matchAt(name, query);
    if (at >= 0) {
      int len = int(base::utf8::RuneCount(base::unicode::TrimWhiteSpace(query)));
      o.Match = {at, at + len};
    }
  }
  if (current && !editMode && state != playback::State::kIdle &&
      state != playback::State::kFailed) {
    // Points at an entry held by marq under the row's key, so the run outlives this frame's
    // rowOpts.
    o.Run = &marq.of("row:" + s.ID);
  }
  o.Mark = current && (connectingState(state) || state == playback::State::kFailed);
  bool favorite = f.m.IsFavorite(s.ID);
  o.Setup = [&, favorite](tk::El el) {
    // Dragging changes the order made by hand, so it is offered only under the manual sort. In
    // edit mode the grip from Prefix takes its place.
    if (!editMode && f.scene == sceneMy && favSort == sortManual && favorite) {
      dragRow(f, el, s.ID, index, count);
    }
    if (!orig.empty()) el.Description(fill(f.s.t("origName"), {"name", orig}));
  };
  o.Menu = [&](tk::Menu& m) { stationMenu(f, m, s); };
  o.Click = [&] {
    // A query is recorded when one of its results is used; playSlot and starSlot do the same for
    // their buttons.
    if (f.scene == sceneResults && cmd) cmd->RecordSearch(query);
    if (cmd) cmd->Select(s.ID);
  };
  if (editMode) {
    o.Prefix = [&](const rowStyle& st) { grip(f, s.ID, index, count, st.text); };
  }
  bool dimmed = dragging;
  float radius = f.list ? 7 : 6;
  o.Logo = [&, dimmed, radius](const rowStyle& st) {
    // The images here take no text colour, so the 0.4 that listRow applies to the style is
    // repeated as opacity.
    float op = dimmed ? 0.4f : 1;
    // Tries the artwork in order: the station's logo, its scene, the app image for an unknown or
    // "custom" genre, and last the genre's own art, a tile in the list layout or a glyph
    // elsewhere.
    if (auto bm = logo(f, index, s)) {
      c.Image(*bm).Size(28, 28).Radius(radius).Opacity(op).Shrink(0);
    } else if (auto sc = rowScene(f, index, s)) {
      c.Image(*sc).Size(28, 28).Radius(radius).Opacity(op).Shrink(0);
    } else if (!hasGenre(s.Genre) || s.Genre == "custom") {
      appImageTile(c, 28, radius, op);
    } else if (f.list) {
      listTile(f, dimmed, s);
    } else {
      c.Icon(glyph(genreOf(s.Genre).glyph, 1.5f), 24).TextColor(st.tile).Shrink(0);
    }
  };
  o.End = [&](const rowStyle& st, bool shown) {
    if (customRow && !editMode) qualityBadge(f, f.s.t("customBadge"), st.sub);
    rowEnd(f, current, shown, s, st.text);
  };
  if (dragging) {
    // Read after the status text has been put in, so the ghost carries the same subtitle as the
    // row.
    std::string sub = o.Sub;
    o.Tail = [&, sub] { dragGhost(f, name, sub, index, count, s); };
  }
  listRow(f, o);
}

void Panel::rowEnd(frame& f, bool current, bool shown, const catalog::Station& s, Color col) {
  bool favorite = f.m.IsFavorite(s.ID);
  // While favourites are being edited the star stands alone and needs no hover, because this path
  // ignores shown.
  if (edit && f.scene == sceneMy && favorite) {
    starSlot(f, current, s, col);
    return;
  }
  bool playing = current && f.m.Playback.State == playback::State::kPlaying;
  rowEndSlots(
      f, current, shown, [&](Color ink) { playSlot(f, playing, s, ink); },
      [&](Color ink) { starSlot(f, current, s, ink); }, col);
  // In search results a favourite keeps a small star while its buttons are hidden. Once they are
  // shown, starSlot draws the star instead, so the two never appear together.
  if (f.scene == sceneResults && !shown && favorite) {
    tk::Ctx& c = f.c;
    float size = f.list ? 24 : 28;
    c.Box("favmark:" + s.ID)
        .Size(size, size)
        .Center()
        .Shrink(0)
        .Label(f.s.x().rowFavorite)
        .Children([&] { c.Icon(icon("starf", 1.8f), 16).TextColor(current ? col : f.pal.Accent); });
  }
}

// Play and pause both call Select; only the icon and the spoken word change with playing.
void Panel::playSlot(frame& f, bool playing, const catalog::Station& s, Color col) {
  std::string word = playing ? f.s.pause : f.s.play;
  rowButton(
      f, "play:" + s.ID, playing ? "pause" : "play", word + " " + f.nameOf(s),
      [&] {
        if (f.scene == sceneResults && cmd) cmd->RecordSearch(query);
        if (cmd) cmd->Select(s.ID);
      },
      col);
}

void Panel::starSlot(frame& f, bool current, const catalog::Station& s, Color col) {
  bool favorite = f.m.IsFavorite(s.ID);
  // A current row can be filled with the accent, where an accent star would be lost, so there the
  // star keeps the row's own colour.
  Color ink = favorite && !current ? f.pal.Accent : col;
  rowButton(
      f, "star:" + s.ID, favorite ? "starf" : "star",
      favorite ? f.s.removeFavorite : f.s.addFavorite,
      [&] {
        if (f.scene == sceneResults && cmd) cmd->RecordSearch(query);
        if (cmd) cmd->ToggleFavorite(s.ID);
      },
      ink);
}

void Panel::rowButton(frame& f, std::string_view key, std::string_view iconName,
                      std::string_view label, const std::function<void()>& action, Color col) {
  tk::Ctx& c = f.c;
  float size = f.list ? 24 : 28;
  tk::El b = c.Button(key).Size(size, size).Radius(7).Center().Shrink(0);
  b.Label(label).Description(label);
  if (b.Hovered()) b.Background(f.pal.Hover);
  if (b.Clicked() && action) action();
  b.Children([&] { c.Icon(icon(iconName, 1.8f), 16).TextColor(col); });
}

// ---- the station menu ----

std::string Panel::neighbourRow(frame& f, const std::string& id) {
  // Finds the row to focus once id is gone: the next one, or the previous one after the last. In
  // {a, b, c}, b gives c and c gives b. A lone row or an unknown id gives an empty string.
  std::vector<std::string> ids;
  for (const catalog::Station* r : favoriteRowsOf(f).rows) {
    // Group titles and local files are drawn by rows of their own.
    if (!r->ID.starts_with("genre:") && !f.localFavs.contains(r->ID)) ids.push_back(r->ID);
  }
  auto at = std::find(ids.begin(), ids.end(), id);
  if (at == ids.end()) return {};
  if (at + 1 != ids.end()) return *(at + 1);
  return at == ids.begin() ? std::string() : *(at - 1);
}

// Item adds an entry and also tells whether it was chosen, so the order of these calls is the
// order of the menu.
void Panel::stationMenu(frame& f, tk::Menu& menu, const catalog::Station& s) {
  bool favorite = f.m.IsFavorite(s.ID);
  bool custom = contracts::flakeid::Valid("cs", s.ID);
  std::string genreName = genreQueryOf(f.s.lang, s);
  // An entry appears only if the command object offers the interface behind it; for editing,
  // either of the two editor interfaces will do.
  if (favorite && ask<favoriteRenamer>(cmd)) {
    if (menu.Item(f.s.t("rename"), {.key = "smenu:rename"})) screens->startRename(*this, f, s);
  }
  if ((ask<stationEditor>(cmd) || ask<stationEditorOpts>(cmd)) && custom) {
    if (menu.Item(f.s.t("editStation"), {.key = "smenu:edit"})) openEditForm(s);
  }
  if (favorite && f.scene == sceneMy && !edit && favSort == sortManual) moveMenu(f, menu, s.ID);
  if (!genreName.empty()) {
    if (menu.Item(f.s.t("findSimilar"), {.key = "smenu:similar"})) startGenreSearch(genreName);
  }
  if (menu.Item(favorite ? f.s.removeFavorite : f.s.addFavorite, {.key = "smenu:fav"})) {
    // In the favourites the row goes with the favourite (unless it plays:
    // it stays as the current one), and the menu would give the focus back
    // to a row that is gone: the next row takes it, the one above after the
    // last.
    const bool playing = f.stationPlaying() && f.m.Current->ID == s.ID;
    // The neighbour has to be looked up before the removal: once the id has left the rows,
    // neighbourRow finds nothing and returns an empty string. Panel::row hands over the focus when
    // it next draws that neighbour.
    if (favorite && f.scene == sceneMy && !playing) focusRowID = neighbourRow(f, s.ID);
    removeOrToggle(f, s.ID, favorite);
  }
}

}  // namespace sonavel::ui
