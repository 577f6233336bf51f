// The genre cloud: the genres of the station set as tiles, two per line,
// under collapsible headers of the catalog's genre groups; windowed, so a
// cloud of hundreds of genres costs what a short one does.
#include <algorithm>

#include "catalog/genres.h"
#include "ui/flat_text.h"
#include "ui/genre_chips.h"
#include "ui/icons.h"
#include "ui/panel.h"

namespace sonavel::ui {

// The loading line shows only while the station list is empty and the ListState hook, which may be
// unset, reports loading. A reload that still has stations keeps the cloud on screen. From here
// cloud picks the rows of the open groups and genreGrid draws those in view.
void Panel::cloudOrLoading(frame& f) {
  if (f.m.Stations.empty() && ListState && ListState().Loading) {
    statusLine(f, f.s.x().loadingCatalog);
    return;
  }
  cloud(f, nullptr);
}

// A null box means the cloud scrolls with the page; otherwise box is the scroll state of the
// enclosing box. kept points into the index's groupRows, so those rows must stay in place until
// genreGrid returns.
void Panel::cloud(frame& f, tk::ScrollState* box) {
  stationIndex& ix = frameIndex(f);
  ix.tagList(itemsOf(f.m.Stations));
  std::vector<const genreGridRow*> kept;
  int header = 0;
  bool expanded = true;
  for (const genreGridRow& r : ix.groupRows) {
    if (!r.group.ID.empty()) {
      // Inserts a default only for a group not seen before: headers 0 and 1 start open, 2 and
      // later collapsed. A group already in the map keeps its state, so the user's choice survives
      // rebuilds.
      auto [it, fresh] = genreCollapsed.try_emplace(r.group.ID, header >= 2);
      (void)fresh;
      ++header;
      // Holds for the tile lines that follow, up to the next header.
      expanded = !it->second;
      kept.push_back(&r);
    } else if (expanded) {
      kept.push_back(&r);
    }
  }
  genreGrid(f, kept, box);
}

// The height of 205 is repeated in genreGrid's range calculation; the two must change together.
void Panel::cloudBox(frame& f, std::string_view key, tk::ScrollState& s) {
  f.c.Scroll(key, s, tk::Axis::Y, {.bars = false}).Height(205).Shrink(0).Children([&] {
    cloud(f, &s);
  });
}

void Panel::genreGrid(frame& f, const std::vector<const genreGridRow*>& rows,
                      tk::ScrollState* box) {
  tk::Ctx& c = f.c;
  float k = f.k;
  size_t n = rows.size();
  // o[i] is the top of row i and o[n] the full height. With k = 1, a header, two tile lines and a
  // header give 0, 40, 88, 136, 176. These heights must equal the drawn ones: 36k plus a 4k margin
  // for a header, 40k + 8 for a line.
  std::vector<float> o(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    o[i + 1] = o[i] + (rows[i]->group.ID.empty() ? 40 * k + 8 : 40 * k);
  }
  std::pair<int, int> range;
  if (box) {
    // The 4 here and the 12 below are the column's top padding, set again in its Insets.
    range = visibleRangeOffsets(o, 4, box->offset.y, 205);
  } else {
    range = cloudV.windowOffsets(o, f.listTop + 12, scroll.offset.y, 620 + pullH);
  }
  auto [first, last] = range;
  stationIndex& ix = frameIndex(f);
  c.Column().Padding(framework::Insets{box ? 4.0f : 12.0f, 12, 0, 12}).Shrink(0).Children([&] {
    if (!box) cloudV.anchor(c, scroll);
    // Stands in for the rows above the window; with the spacer after the loop the column keeps the
    // height o[n], so scrolling doesn't change the extent.
    if (first > 0) c.Box().Height(o[size_t(first)]).Shrink(0);
    for (int i = first; i < last; ++i) {
      const genreGridRow& r = *rows[size_t(i)];
      if (!r.group.ID.empty()) {
        genreGroupHeader(f, r.group, r.count);
        continue;
      }
      // The key comes from the line's first tag, so a row without a group must hold at least one
      // tag.
      c.Row("tline:" + r.tags.front().Name)
          .Height(40 * k + 8)
          .Shrink(0)
          .Gap(8)
          .Align(tk::Align::Start)
          .Children([&] {
            for (const tag& t : r.tags) tagTile(f, ix, t.Name, t.Count, f.pal);
          });
    }
    if (size_t(last) < n) c.Box().Height(o[n] - o[size_t(last)]).Shrink(0);
  });
}

void Panel::genreGroupHeader(frame& f, const catalog::GenreGroup& g, int count) {
  tk::Ctx& c = f.c;
  float k = f.k;
  bool collapsed = genreCollapsed[g.ID];
  std::string text = g.Name(f.s.lang) + " · " + std::to_string(count);
  tk::El b = c.Button("genre-group:" + g.ID)
                 .AsRow()
                 .Height(36 * k)
                 .Margin(framework::Insets{0, 0, 4 * k, 0})
                 .Padding(0, 12)
                 .Gap(6)
                 .Radius(8)
                 .Align(tk::Align::Center)
                 .Shrink(0)
                 .Label(text)
                 .Description(text)
                 .Expanded(!collapsed)
                 .FocusOnPress(false);
  if (b.Hovered()) b.Background(f.pal.Hover);
  if (b.Clicked()) {
    // The rows of this frame were chosen before the click, so the change needs another frame to
    // show.
    genreCollapsed[g.ID] = !collapsed;
    c.RequestFrame();
  }
  b.Children([&] {
    c.Text(text)
        .FontSize(12 * k)
        .FontWeight(600)
        .TextColor(f.pal.Muted)
        .Lines(2)
        .Grow(1)
        .Shrink(1)
        .MinWidth(0);
    c.Icon(icon(collapsed ? "right" : "down", 1.8f), 14).TextColor(f.pal.Muted).Shrink(0);
  });
}

// Keys and icons use the language-independent key; the label and the search use the translated
// name. Two tiles fill a line: at a width of 360 each gets (360 - 24 - 8) / 2 = 164.
void Panel::tagTile(frame& f, stationIndex& ix, const std::string& key, int count,
                    const Palette& p) {
  tk::Ctx& c = f.c;
  float k = f.k;
  std::string name = catalog::GenreName(key, f.s.lang);
  tk::El b = c.Button("tag:" + key)
                 .AsRow()
                 .Width((f.w - 24 - 8) / 2)
                 .Height(40 * k)
                 .Padding(0, 8)
                 .Gap(8)
                 .Radius(10)
                 .Align(tk::Align::Center)
                 .Shrink(0)
                 .Label(name)
                 .FocusOnPress(false);
  bool hovered = b.Hovered();
  Color bg = hovered ? p.Press : p.Field;
  b.Background(bg);
  if (b.Clicked()) startGenreSearch(name);
  b.Children([&] {
    // The icon's contrast is judged against the tile colour as laid over the solid panel colour.
    Color under = composite(bg, p.PanelSolid);
    // Without a drawn genre icon, the tile falls back to the glyph of the genre's style.
    if (!drawGenreIcon(c, key, hovered, 20, p, under)) {
      c.Icon(glyph(ix.styles.of(key).glyph, 1.6f), 20)
          .TextColor(readableGenreColor(hovered ? p.Accent : p.Muted, under))
          .Shrink(0);
    }
    c.Text(name)
        .FontSize(13.5f * k)
        .LineHeight(framework::text::LineHeight::Times(1.3481481f))
        .TextColor(p.Text)
        .Lines(2)
        .Grow(1)
        .Shrink(1)
        .MinWidth(0);
    flatText(c, formatCount(count),
             {.size = 11, .lh = 14.85f, .weight = 500, .color = p.Muted, .natural = true})
        .Shrink(0);
  });
}

}  // namespace sonavel::ui
