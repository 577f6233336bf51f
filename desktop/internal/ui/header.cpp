// The header strip (search field and options button) and the small shared
// controls: step buttons, icon buttons, menu attachment, the volume button
// and the volume shown while the model catches up.
#include <algorithm>
#include <cmath>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {

// Builds the strip from the search field, which grows, and the options button. Both views keep 12
// px free on the right unless the floating close button is in the way. Its place comes from the
// bounds laid out last, so a first frame, which has none, keeps the 12.
void Panel::header(frame& f) {
  tk::Ctx& c = f.c;
  float k = f.k;
  if (!f.list) c.Box("hdrgap").Height(6 * k).Shrink(0).Background(f.pal.PanelSolid);
  tk::El h =
      c.Row("header").Height((f.list ? 52 : 46) * k).Shrink(0).Gap(8).Align(tk::Align::Center);
  h.Background(f.pal.PanelSolid);
  // The panel's close button floats at its top right corner: a header at
  // the top (list view, a search in the cover view) keeps its options
  // button clear of it, which would otherwise cover the button and take
  // its clicks.
  float right = 12;
  if (OnClose) {
    auto hb = c.LastBounds("header");
    auto cb = c.LastBounds("close-panel");
    // The two count as overlapping only when their vertical ranges truly cross; edges that just
    // touch do not. With the header from 0 to 360 and the close button starting at 328, the
    // padding becomes 360 - 328 + 4 = 36.
    if (hb && cb && hb->y < cb->y + cb->h && cb->y < hb->y + hb->h) {
      right = std::max(right, hb->x + hb->w - cb->x + 4);
    }
  }
  if (f.list) {
    h.Padding(framework::Insets{10, right, 10, 12});
  } else {
    h.Padding(framework::Insets{6, right, 6, 12}).Border(framework::Insets{1, 0, 1, 0}, f.pal.Sep);
  }
  h.Children([&] {
    searchField(f);
    optionsButton(f);
  });
}

std::string Panel::searchHint(const frame& f) const {
  if (podcastsOn()) {
    return std::string(
        f.list ? i18n{"Search stations and podcasts", "Поиск станций и подкастов"}.in(f.s)
               : i18n{"Radio and podcasts…", "Радио и подкасты…"}.in(f.s));
  }
  if (f.list) {
    return std::string(
        i18n{"Search stations, genres, cities", "Поиск станций, жанров, городов"}.in(f.s));
  }
  return f.s.search;
}

// Empty both when no shortcut source is set and when it reports no shortcut; searchField then sets
// no description at all.
std::string Panel::searchTip(const frame& f) const {
  if (!SearchShortcut) return {};
  std::string sc = SearchShortcut();
  if (sc.empty()) return {};
  return searchHint(f) + " (" + sc + ")";
}

void Panel::searchField(frame& f) {
  tk::Ctx& c = f.c;
  float k = f.k;
  const Palette& p = f.pal;
  std::string hint = searchHint(f);
  tk::El sf = c.Row("sf")
                  .Grow(1)
                  .MinWidth(0)
                  .Height(32 * k)
                  .Padding(framework::Insets{0, 4, 0, 9})
                  .Gap(6)
                  .Radius(8)
                  .Align(tk::Align::Center);
  if (f.list) sf.Background(p.Field);
  std::string tip = searchTip(f);
  if (!tip.empty()) sf.Description(tip);
  // Escape takes the focus out of the field (typed keys go to the panel
  // again); the field's box keeps it, named as the field, so that a screen
  // reader hears where the keyboard is and the next Tab goes on from here.
  if (blurNext || c.FocusedKey() == "sf") {
    sf.Role(tk::Role::Group).Label(hint).Focusable().TabStop(false);
    if (blurNext) sf.Focus();
    blurNext = false;
  }
  // Last frame's focus, read before it is updated below: the clear button and scope switch stay
  // one frame longer when the focus leaves, so the press that took it away can still land on them.
  bool wasFocused = searchFocused;
  bool focused = false;
  sf.Children([&] {
    c.Icon(icon("search", 1.8f), 14).TextColor(p.Muted).Shrink(0);
    c.Box().Grow(1).Basis(0).MinWidth(0).Height(18.9f * k).Children([&] {
      tk::El q = c.TextInput("q", query).FontSize(14 * k).TextColor(p.Text).Label(hint).Grow(1);
      if (focusNext) {
        focusNext = false;
        q.Focus();
      }
      focused = q.Focused();
      // The fade needs the input's earlier bounds, so a first frame shows none. It ends in the
      // opaque colour behind the text: the field colour laid over the panel in the list view, the
      // bare panel colour in the cover view, where an unfocused row has no fill.
      if (!query.empty() && !focused) {
        std::optional<framework::Rect> box = c.LastBounds("q");
        float width = shapeTextK(query, 400, 14, 0, k)->width;
        if (box && width > box->w - 2) {
          Color bg = f.list ? composite(p.Field, p.PanelSolid) : p.PanelSolid;
          c.Box("qfade").Absolute().Top(0).Bottom(0).Right(0).Width(22).PassThrough().Background(
              paint::Fill::Linear(90, {{0, withAlpha(bg, 0)}, {1, bg}}));
        }
      }
      // The placeholder is a separate text over the input, and PassThrough lets clicks on it reach
      // the input.
      if (query.empty()) {
        flatText(c, hint, {.size = 14, .lh = 18.9f, .weight = 400, .color = p.Muted})
            .Absolute()
            .Left(0)
            .Top(0)
            .Right(0)
            .PassThrough();
      }
      if (q.Submitted() && !enterTaken_ && cmd) cmd->RecordSearch(query);
      if (q.Escaped()) clearSearch();
    });
    if (focused) sf.Background(p.Field).Border(2, p.Accent);
    // The extra frame lets wasFocused catch up; without it the controls kept for one more frame
    // could linger until something else caused a redraw.
    if (focused != searchFocused) {
      searchFocused = focused;
      c.RequestFrame();
    }
    bool active = focused || wasFocused || !query.empty() || filters.any();
    bool scopeNow = false;
    // scopeFocused keeps these controls while the keyboard is on one of them. Otherwise tabbing
    // out of an empty, unfiltered field would remove the very control that had just taken the
    // focus.
    if (active || scopeFocused) {
      scopeNow = screens->scopeSwitch(*this, f);
      const std::string& clear = f.s.clear;
      tk::El clr = c.Button("clr").Size(20, 20).Radius(10).Center().Shrink(0).Label(clear);
      clr.Description(clear);
      if (clr.Hovered()) clr.Background(p.Hover);
      // Acts as soon as the press starts; a click that follows may clear again, which leaves the
      // same state.
      if (clr.PressStarted() || clr.Clicked()) clearSearch();
      clr.Children([&] { c.Icon(icon("x", 1.8f), 14).TextColor(p.Muted); });
      scopeNow = scopeNow || clr.Focused();
    }
    scopeFocused = scopeNow;
  });
}

// Resets what was searched, including an open filter picker and its text, but leaves the focus
// alone; clearSearch adds that part.
void Panel::endSearch() {
  query.clear();
  pickQuery.clear();
  filters = {};
  scope = scopeAll;
  picking = 0;
  podCat = {};
}

// searchField tests blurNext before it can call this, so the focus moves in the next frame.
void Panel::clearSearch() {
  endSearch();
  blurNext = true;
  searchFocused = false;
}

// The genre becomes a filter and the typed text goes, so the two never narrow the results
// together. The scope is left as it is.
void Panel::startGenreSearch(const std::string& genreText) {
  filters = filters.with(filterGenre, genreText);
  query.clear();
  picking = 0;
  if (cmd) cmd->RecordSearch(genreText);
}

void Panel::optionsButton(frame& f) {
  tk::Ctx& c = f.c;
  tk::El b = iconButton(c, "gear", f.s.options, f.pal.Muted, f.pal, "opts");
  auto menu = [this, &f](tk::Menu& m) {
    optionsMenu(m, f.s);
    // Item runs before OnQuit is tested, so the entry is in the menu even with no quit handler and
    // then does nothing.
    if (m.Item(f.s.quit, {.key = "opt:quit", .accel = {'q', tk::kModPrimary}}) && OnQuit) OnQuit();
  };
  // When the commands can open settings, a click does that and the menu moves to the context
  // click; otherwise the click itself opens the menu.
  if (auto* so = ask<settingsOpener>(cmd)) {
    if (b.Clicked()) so->OpenSettings("");
    c.ContextMenu(b, menu);
  } else {
    menuOn(c, b, menu);
  }
}

// Adds nothing for a LAN channel, and is disabled below two favourites, where there is no other
// station to step to. A direction of 0 counts as previous.
void Panel::stepButton(frame& f, std::string_view key, int direction, float size, Color col) {
  if (f.m.Playback.Kind == playback::ContentKind::kLanChannel) return;
  tk::Ctx& c = f.c;
  float ts = textScale(c);
  bool prev = direction < 1;
  const npStrings& np = f.s.np;
  std::string label = prev ? np.prevStation : np.nextStation;
  std::string desc = (prev ? np.prevHint : np.nextHint) + " (Ctrl+" + (prev ? "↑" : "↓") + ")";
  tk::El b = c.Button(key).Size(size * ts, size * ts).Radius(7).Center().Shrink(0);
  b.Disabled(f.m.Favorites.size() < 2).Label(label).Description(desc);
  if (b.Hovered()) b.Background(f.pal.Hover);
  if (b.Clicked()) stepFavorite(f, prev ? -1 : 1, true);
  b.Children([&] { c.Icon(icon(prev ? "prev" : "next", 1.8f), 14 * ts).TextColor(col); });
}

// setup runs on the bare button, before the hover look and the icon are added. The element is
// returned so that the caller can ask it for clicks or attach a menu.
tk::El iconButtonTip(tk::Ctx& c, std::string_view name, std::string_view label,
                     const std::function<void(tk::El)>& setup, Color col, const Palette& p,
                     std::string_view key) {
  float k = textScale(c);
  tk::El b = c.Button(key).Size(28 * k, 28 * k).Radius(7).Center().Shrink(0);
  b.Label(label);
  if (setup) setup(b);
  bool hovered = b.Hovered();
  if (hovered) b.Background(p.Hover);
  Color ink = hovered ? p.Text : col;
  b.Children([&] { c.Icon(icon(name, 1.8f), 16).TextColor(ink); });
  return b;
}

tk::El iconButton(tk::Ctx& c, std::string_view name, std::string_view tipText, Color col,
                  const Palette& p, std::string_view key) {
  std::string t(tipText);
  return iconButtonTip(
      c, name, tipText, [t](tk::El b) { b.Description(t); }, col, p, key);
}

void menuOn(tk::Ctx& c, tk::El e, const tk::MenuFn& build) { c.MenuButton(e, build); }

// Returns whether the wheel was used. Only the sign of dy matters: 3 and 1 both lower the volume
// by one step of 0.05.
bool Panel::wheelVolume(frame& f, const tk::Wheel& w) {
  if (w.dy == 0) return false;
  stepVolume(f, w.dy > 0 ? -0.05 : 0.05);
  return true;
}

// Bridges the gap between sending a volume and the model reporting it. If 0.55 was sent while the
// model says 0.5, this gives 0.55 until the model agrees or more than a second has passed. It also
// clears volPending, so it is more than a getter.
double Panel::shownVolume(const frame& f) {
  double v = f.m.Muted ? 0 : f.m.Volume;
  if (!volPending) return v;
  if (std::abs(v - volSent) < 1e-9 || f.now - volSentAt > std::chrono::seconds(1)) {
    volPending = false;
    return v;
  }
  return volSent;
}

// Only draws the button; what a click does is up to the caller.
tk::El Panel::volumeButton(frame& f, std::string_view key) {
  tk::Ctx& c = f.c;
  float k = f.k;
  double shown = shownVolume(f);
  // Mute and zero share an icon; 0.499 still gives "vol1", 0.5 gives "vol".
  std::string_view ic =
      (f.m.Muted || f.m.Volume == 0) ? "mute" : (f.m.Volume < 0.5 ? "vol1" : "vol");
  std::string text = f.s.volume + " " + std::to_string(std::lround(shown * 100)) + "%";
  tk::El b = c.Button(key).Size(36 * k, 36 * k).Radius(7).Center().Shrink(0);
  b.Label(text).Description(text);
  if (b.Hovered()) b.Background(f.pal.Hover);
  b.Children([&] { c.Icon(icon(ic, 1.8f), 18 * k).TextColor(f.pal.Text); });
  return b;
}

}  // namespace sonavel::ui
