// Drag reorder of favourites: by the grip in edit mode, by the row itself
// in manual order; a floating copy follows the pointer, an accent line shows
// the drop place, the list scrolls by itself near its top and bottom edges,
// and the drop sends the move.
#include <algorithm>
#include <cmath>

#include "ui/flat_text.h"
#include "ui/genre_art.h"
#include "ui/icons.h"
#include "ui/panel.h"

namespace sonavel::ui {
namespace {

// Rows moved by a drag distance: rounded, halves away from zero.
int stepsOf(float dy, float pitch) { return int(std::lround(dy / pitch)); }

// The pace of edge scrolling, a display's: each frame repaints the whole
// window, and a window without vertical sync would otherwise be drawn as
// fast as the processor allows for as long as a row is held at the edge.
// The distance per second does not depend on it (the scroll follows the
// time between frames).
constexpr int kEdgeScrollFps = 60;

}  // namespace

void Panel::dragRow(frame& f, tk::El el, const std::string& id, int index, int count) {
  tk::Ctx& c = f.c;
  tk::Drag d = el.Drag();
  bool moved = d.delta.x != 0 || d.delta.y != 0;
  if (d.active && (dragID == id || moved)) {
    if (dragID != id) {
      dragID = id;
      dragFrom = index;
      dragDY = 0;
      auto g = gripY.find(id);
      dragPtrY = g == gripY.end() ? 0 : g->second;
      dragAt = f.now;
    }
    dragDY += d.delta.y;
    // The pointer itself, for row and grip drags alike (a row dragged
    // outside edit mode has no grip whose place could stand in for it).
    dragPtrY = d.pos.y;
    // The pointer's moves bring their own frames: only a scroll at the edge
    // asks for the next one, so a row held still elsewhere costs nothing.
    if (dragAutoScroll(f)) c.KeepAnimating(kEdgeScrollFps);
  }
  if (d.ended && dragID == id) {
    float pitch = f.rowH() * f.k;
    int target = std::clamp(dragFrom + stepsOf(dragDY, pitch), 0, std::max(count - 1, 0));
    if (target != dragFrom) moveFavorite(f, id, target - f.favLead);
    dragID.clear();
    dragDY = 0;
    c.RequestFrame();
  }
}

bool Panel::dragAutoScroll(frame& f) {
  using namespace std::chrono;
  auto dt = f.now - dragAt;
  dragAt = f.now;
  if (dt > milliseconds(50)) dt = milliseconds(50);
  float H = f.c.Height() > 0 ? f.c.Height() : 620 + pullH;
  float speed = 0;
  if (dragPtrY > H - 56) {
    speed = 900 * std::min(1.0f, (dragPtrY - (H - 56)) / 56);
  } else if (dragPtrY < stickBottom + 56) {
    speed = -900 * std::min(1.0f, (stickBottom + 56 - dragPtrY) / 56);
  } else {
    return false;
  }
  float y = scroll.offset.y;
  // A frame at the same time as the last one (an input's own frame, a
  // list catching up) moves nothing, so the distance follows the time alone;
  // the pace goes on while the pointer stays in the zone.
  if (dt <= nanoseconds(0)) return speed > 0 ? y < scroll.max.y : y > 0;
  float seconds = duration<float>(dt).count();
  float next = std::clamp(y + speed * seconds, 0.0f, std::max(0.0f, scroll.max.y));
  dragDY += next - y;
  scroll.offset.y = next;
  scroll.StopGlide();
  // At an end of the list there is nothing more to scroll, and no frame to ask.
  return next != y;
}

void Panel::dragGhost(frame& f, std::string_view title, std::string_view sub, int index, int count,
                      const catalog::Station& s) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  float pitch = f.rowH() * f.k;
  int a = index, n = count;
  float off = std::clamp(dragDY, -float(a) * pitch, float(n - a - 1) * pitch);
  int target = std::clamp(dragFrom + stepsOf(dragDY, pitch), 0, std::max(n - 1, 0));
  if (target != a) {
    float top = target > a ? float(target - a + 1) * pitch - 1 : float(target - a) * pitch - 1;
    c.Box("dropline")
        .Absolute()
        .Left(12)
        .Right(12)
        .Top(top)
        .Height(2)
        .Radius(1)
        .Z(2)
        .PassThrough()
        .Background(p.Accent);
  }
  c.Row("ghost")
      .Absolute()
      .Left(0)
      .Top(off)
      .Width(f.w)
      .Height(pitch)
      .Padding(0, 12)
      .Gap(14)
      .Align(tk::Align::Center)
      .Z(2)
      .PassThrough()
      .Background(withAlpha(p.PanelSolid, 0.88f))
      .Shadow({.x = 0, .y = 4, .blur = 14, .spread = 0, .color = Color{0, 0, 0, 64}})
      .Children([&] {
        c.Box().Size(16, 28).Shrink(0);
        c.Box().Size(28, 28).Center().Shrink(0).Children([&] {
          if (auto bm = logoBitmap(s)) {
            c.Image(*bm).Size(28, 28).Radius(6);
          } else if (auto sc = sceneThumb(sceneOf(s))) {
            c.Image(*sc).Size(28, 28).Radius(6);
          } else if (!hasGenre(s.Genre) || s.Genre == "custom") {
            appImageTile(c, 28, 6, 1);
          } else {
            c.Icon(glyph(genreOf(s.Genre).glyph, 1.5f), 24).TextColor(p.Accent);
          }
        });
        c.Column().Grow(1).Basis(0).MinWidth(0).Children([&] {
          flatText(c, title, {.size = 14.5f, .lh = 19.575f, .weight = 500, .color = p.Text});
          flatText(c, sub, {.size = 12, .lh = 16.2f, .weight = 400, .color = p.Muted});
        });
      });
}

void Panel::grip(frame& f, const std::string& id, int index, int count, Color col) {
  tk::Ctx& c = f.c;
  tk::El b = c.Button("grip:" + id)
                 .Size(24, 28)
                 .Margin(0, -4)
                 .Center()
                 .Shrink(0)
                 .Label(f.s.reorder)
                 .Description(f.s.reorder);
  // Its centre as last drawn, in panel coordinates.
  b.Paint([this, id](tk::Painter&, const framework::Rect& r) { gripY[id] = r.y + r.h / 2; });
  dragRow(f, b, id, index, count);
  b.Children([&] { c.Icon(icon("grip", 1.8f), 16).TextColor(withAlpha(col, 0.55f)); });
}

void Panel::stickMark(tk::Ctx& c) {
  c.Box("stickend")
      .Height(0)
      .Shrink(0)
      .PassThrough()
      .Paint([this](tk::Painter&, const framework::Rect& r) { stickBottom = r.y; });
}

}  // namespace sonavel::ui
