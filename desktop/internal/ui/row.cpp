/*
 * Turns a rowOpts record into one drawn row: rowStyleOf picks the colours, listRow builds the
 * element and calls the record's callbacks for the parts that differ between lists. The hover
 * delay is kept in the Panel and not in the row, so all rows of a frame share hoverID, hoverAt and
 * hoverSeen. endFrameHover has to run once after the last row, because it judges from hoverSeen
 * whether the remembered hover still stands. rowEndSlots takes the reveal flag that listRow passes
 * to End.
 */
#include "ui/row.h"

#include <chrono>

#include "base/unicode/props.h"
#include "ui/discover.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/panel.h"

namespace sonavel::ui {
namespace {

constexpr auto kReveal = std::chrono::milliseconds(200);

}  // namespace

// The state wins over hover and selection, which tint only a row in rowStateNone: a paused row
// under the pointer keeps its accent tint. A default Color has zero alpha, which listRow takes as
// no background.
rowStyle rowStyleOf(bool list, rowState state, bool hovered, bool selected, const Palette& p) {
  rowStyle s{Color{}, p.Text, p.Muted, p.Accent};
  switch (state) {
    case rowStateFailed:
      s.bg = dangerSub(p);
      s.sub = p.Danger;
      break;
    case rowStatePaused:
      s.bg = withAlpha(p.Accent, 0.22f);
      if (list) s.sub = listCurrentSub(p);
      break;
    case rowStateCurrent:
      s.bg = p.Accent;
      s.text = p.AccentText;
      s.sub = coverCurrentSub(p);
      // The default tile colour is the accent itself and would vanish on the accent fill.
      s.tile = p.AccentText;
      break;
    case rowStateNone:
      if (hovered || selected) s.bg = p.Hover;
      break;
  }
  return s;
}

std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    std::string_view t = base::unicode::TrimWhiteSpace(part);
    if (t.empty()) continue;
    // Tests the output and not the position, so empty parts at the front leave no separator
    // behind: {"", "   ", "DE"} gives "DE".
    if (!out.empty()) out += " · ";
    out += t;
  }
  return out;
}

std::string stationRowSubtitle(std::string_view lang, const catalog::Station& s) {
  return joinParts(
      {s.Quality, !s.CountryCode.empty() ? s.CountryCode : s.City, genreQueryOf(lang, s)});
}

tk::El qualityBadge(const frame& f, std::string_view text, Color col) {
  tk::El b = f.c.Row()
                 .Shrink(0)
                 .Padding(1, 5)
                 .Radius(4)
                 .Border(1, f.pal.Hairline)
                 .Align(tk::Align::Center);
  b.Children([&] {
    flatText(f.c, text, {.size = 10.5f, .lh = 14, .weight = 500, .color = col, .natural = true});
  });
  return b;
}

void toggleLook::apply(tk::El e) const {
  if (bg.a != 0) e.Background(bg);
  if (border.a != 0) e.Border(1, border);
}

toggleLook toggleLookOf(bool on, const Palette& p) {
  if (on) return {p.Accent, withAlpha(p.Accent, 0.16f), withAlpha(p.Accent, 0.6f)};
  return {p.Muted, Color{}, Color{}};
}

// ---- the row ----

bool Panel::listRow(const frame& f, const rowOpts& o) {
  tk::Ctx& c = f.c;
  tk::El row = o.Plain ? c.Row(o.Key) : c.Button(o.Key).AsRow();
  if (!o.Plain && o.Focus) row.Focus();
  // A plain row is no control, but it still says what it is: the buttons
  // inside it (an edit-mode row's grip and star) are read inside a group
  // named by it, not as a bare "Reorder" of nobody.
  if (o.Plain && !o.Label.empty()) row.Role(tk::Role::Group);
  row.Height(f.rowH() * f.k).Align(tk::Align::Center).Label(o.Label).Selected(o.Selected);
  if (o.Unavailable) row.Disabled();
  if (o.Setup) o.Setup(row);
  f.rowBox(row);
  if (o.Menu) c.ContextMenu(row, o.Menu);
  if (!o.Tip.empty()) row.Description(o.Tip);

  bool hovered = row.Hovered();
  rowStyle st = rowStyleOf(f.list, o.State, hovered, o.Selected, f.pal);
  if (st.bg.a != 0) row.Background(st.bg);
  // Fades only the foreground, so a dragged current row keeps its full accent fill.
  if (o.Dimmed) {
    st.text = withAlpha(st.text, 0.4f);
    st.sub = withAlpha(st.sub, 0.4f);
    st.tile = withAlpha(st.tile, 0.4f);
  }

  const std::string& hoverKey = o.HoverID.empty() ? o.Key : o.HoverID;
  if (hovered) {
    hoverSeen = true;
    // The delay restarts only when the hovered row changes; setting hoverAt on every frame would
    // keep the reveal from ever coming.
    if (hoverKey != hoverID) {
      hoverID = hoverKey;
      hoverAt = f.now;
    }
    // Without pointer motion nothing else need cause a redraw, so the row asks for a frame at the
    // moment the delay ends.
    if (f.now - hoverAt < kReveal) c.RequestFrameAt(hoverAt + kReveal);
  }
  if (!o.Plain && o.Click && row.Clicked()) o.Click();
  // A selected row reveals its end slot at once, hovered or not; others wait out the full delay.
  bool reveal = hovered && !hoverID.empty() && f.now - hoverAt >= kReveal ? true : o.Selected;

  row.TextColor(st.text).Children([&] {
    if (o.Lined && !f.list) {
      tk::El line = c.Box().Absolute().Top(0).Height(1).PassThrough().Background(o.Line);
      if (c.Rtl()) {
        line.Left(0).Right(54);
      } else {
        line.Left(54).Right(0);
      }
    }
    // Selection and state each add a bar, the state's second. The fainter Restored bar appears
    // only when neither does.
    if (o.Selected) leadingBar(c, f.list, f.pal.Accent);
    if (o.State != rowStateNone) {
      Color bar = f.pal.Accent;
      if (o.State == rowStateCurrent) bar = f.pal.AccentText;
      if (o.State == rowStateFailed) bar = f.list ? f.pal.Accent : f.pal.AccentText;
      leadingBar(c, f.list, bar);
    } else if (o.Restored && !o.Selected) {
      leadingBar(c, f.list, withAlpha(f.pal.Accent, 0.5f));
    }
    if (o.Prefix) o.Prefix(st);
    c.Box().Size(28, 28).Shrink(0).Center().Children([&] {
      if (o.Logo) o.Logo(st);
      if (o.Mark) rowMark(*this, f, f.m.Playback.State);
    });
    textStyle title{.size = 14.5f, .lh = 19.575f, .weight = 500, .color = st.text};
    // {0, 0} means no match, so a match at the start of the name must have an end above zero, as
    // in {0, 3}.
    if (o.Match[0] != 0 || o.Match[1] != 0) {
      title.mark[0] = o.Match[0];
      title.mark[1] = o.Match[1];
      title.markColor = withAlpha(f.pal.Accent, 0.7f);
    }
    textStyle sub{.size = 12, .lh = 16.2f, .weight = 400, .color = st.sub};
    rowText(f, o.Name, o.Sub, o.Run, title, sub);
    if (o.End) o.End(st, reveal);
    if (o.Tail) o.Tail();
  });
  return hovered;
}

void Panel::rowEndSlots(const frame& f, bool current, bool reveal,
                        const std::function<void(Color)>& first,
                        const std::function<void(Color)>& second, Color col) {
  tk::Ctx& c = f.c;
  // The revealed slots take the place of the playing bars, so a playing row under the pointer
  // shows buttons only.
  if (reveal) {
    c.Row().Shrink(0).Align(tk::Align::Center).Children([&] {
      if (first) first(col);
      if (second) second(col);
    });
    return;
  }
  if (!current || f.m.Playback.State != playback::State::kPlaying) return;
  if (c.Prefs().reduceMotion) {
    c.Box().Size(16, 16).Margin(0, 6).Shrink(0).Center().Children(
        [&] { c.Icon(icon("vol1", 1.8f), 16).TextColor(col); });
    return;
  }
  bars(c, col);
}

void Panel::endFrameHover() {
  // Forgetting the row once nothing is hovered makes a return to the same row wait the whole delay
  // again.
  if (!hoverSeen) hoverID.clear();
  hoverSeen = false;
}

}  // namespace sonavel::ui
