// The list view: the denser layout whose window grows and shrinks with its
// rows. A sticky block (the list hero, header and tabs) stays at the top of
// the scrolling content, the welcome intro and the rows follow, and the
// panel asks the shell for a window height by the number of rows.
#include <algorithm>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {

float frame::wantedHeight(int n) const {
  float h = pinnedTabsH() + 52 * k + 6;
  bool search = scene == sceneSearch || scene == sceneResults;
  if (m.Current) {
    h += search ? std::max(24 + 36 * k, 60.0f) : 158 + 24 * std::max(k - 1, 0.0f);
  }
  float row = rowH() * k;
  if (scene == sceneMy || scene == sceneLocal) {
    h += row * float(n);
  } else if (scene == sceneResults) {
    h += 28 * k + row * float(n);
  } else {
    h = 640;
  }
  return std::clamp(h, 420.0f, 640.0f);
}

float frame::listStickTop() const {
  float h = pinnedTabsH() + 52 * k + 1;
  if (m.Current) {
    bool search = scene == sceneSearch || scene == sceneResults;
    h += search ? std::max(24 + 36 * k, 60.0f) : 158 + 24 * std::max(k - 1, 0.0f);
  }
  return h;
}

float Panel::listStick(const frame& f) const {
  float h = f.pinnedTabsH() + 52 * f.k + 1;
  if (f.m.Current) h += std::max(24 + 36 * f.k, 60.0f);
  return h;
}

void Panel::listLayout(frame& f, const rowList& rows, const rowList& hits) {
  tk::Ctx& c = f.c;
  float k = f.k;
  int count = f.scene == sceneLocal     ? std::max(int(f.local.size()), 6)
              : f.scene == sceneResults ? int(hits.size())
                                        : int(rows.size());
  wantH = f.wantedHeight(count);
  f.listTop = f.listStickTop();
  if (f.scene != sceneMy && f.scene != sceneLocal && f.scene != sceneLibrary) f.listTop += 28 * k;

  tk::El view = c.Scroll("list", scroll, tk::Axis::Y, {.bars = false}).Grow(1).MinHeight(0);
  // The offset as the view applies it in this frame (wheel input included).
  float offset = std::clamp(scroll.offset.y, 0.0f, std::max(0.0f, scroll.max.y));
  view.Children([&] {
    c.Column().Padding(framework::Insets{0, 0, 6, 0}).Shrink(0).Children([&] {
      float heroH = 0;
      c.Box("stickslot").Absolute().Left(0).Top(offset).Width(f.w).Height(0).Z(1).Children([&] {
        c.Column("stick")
            .Absolute()
            .Left(0)
            .Top(0)
            .Width(f.w)
            .Background(f.pal.PanelSolid)
            .Children([&] {
              if (f.m.Current) heroH = screens->listHero(*this, f);
              header(f);
              tabsAndChips(f);
              stickMark(c);
              tk::El line = c.Box().Height(1).Shrink(0);
              if (offset > 0) line.Background(f.pal.Sep);
            });
      });
      c.Box().Height(f.pinnedTabsH() + 52 * k + heroH + 1).Shrink(0);
      listIntro(f);
      list(f, rows, hits);
    });
  });
  bottomFade(f, c.Height());
}

void Panel::listIntro(frame& f) {
  if (!f.welcome) return;
  tk::Ctx& c = f.c;
  c.Column().Padding(framework::Insets{18, 24, 6, 24}).Shrink(0).Children([&] {
    // Both lines are read as texts, as the cover view's welcome is.
    const std::string title = f.s.x().welcomeTitle, subtitle = welcomeSubtitle(f.s);
    flatText(c, title, {.size = 16, .lh = 21, .weight = 650, .color = f.pal.Text, .align = 1})
        .Role(readableRole(title));
    flatText(c, subtitle, {.size = 12, .lh = 16, .weight = 400, .color = f.pal.Muted, .align = 1})
        .Role(readableRole(subtitle));
  });
}

void Panel::listTile(frame& f, bool dimmed, const catalog::Station& s) {
  tk::Ctx& c = f.c;
  const genre& g = genreOf(s.Genre);
  Color bg = g.color;
  auto [ok, hue] = hueOfLogo(s);
  if (ok) bg = hsl(hue, 55, 38, 1);
  Color ink{255, 255, 255, 255};
  if (dimmed) {
    bg = withAlpha(bg, 0.4f);
    ink = withAlpha(ink, 0.4f);
  }
  c.Box().Size(28, 28).Radius(7).Center().Shrink(0).Background(bg).Children(
      [&] { c.Icon(glyph(g.glyph, 1.8f), 16).TextColor(ink); });
}

}  // namespace sonavel::ui
