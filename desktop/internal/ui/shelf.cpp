// Shelves, the pager, virtual lists and the pull grip: the panel's
// scrolling and sliding pieces.
#include "ui/shelf.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ui/discover.h"
#include "ui/icons.h"
#include "ui/panel.h"
#include "ui/vlist.h"

namespace sonavel::ui {
namespace {

using std::chrono::milliseconds;
constexpr auto kRest = milliseconds(140);
constexpr auto kSlide = milliseconds(340);
constexpr auto kLock = milliseconds(450);
constexpr float kStripLead = 12;  // the scroll row's leading padding

float Ms(tk::Duration d) { return std::chrono::duration<float, std::milli>(d).count(); }

}  // namespace

// ---- pager ----

float pager::shown(tk::Time now, bool reduceMotion, float width) const {
  if (!reduceMotion && animAt != tk::Time{} && now >= animAt && now - animAt <= kSlide) {
    float from = std::clamp(float(animFromPage) * width + animDX, 0.0f, width);
    float t = Ms(now - animAt) / Ms(kSlide);
    float e = 1 - (1 - t) * (1 - t) * (1 - t);
    return from + (float(page) * width - from) * e;
  }
  return std::clamp(float(page) * width + dx, 0.0f, width);
}

bool pager::animating(tk::Time now) const {
  return animAt != tk::Time{} && now >= animAt && now - animAt < kSlide;
}

void pager::input(tk::Time t, float delta) {
  if (t < lock) return;
  if ((page == 0 && delta < 0) || (page == 1 && delta > 0)) delta *= 0.2f;
  dx += delta;
  at = t;
  if ((page == 0 && dx > 130) || (page == 1 && dx < -130)) flip(t);
}

bool pager::settle(tk::Time now) {
  if (dx == 0 || now - at < kRest) return false;
  if ((page == 0 && dx > 56) || (page == 1 && dx < -56)) {
    flip(now);
    return true;
  }
  dx = 0;
  return false;
}

void pager::flip(tk::Time now) { goTo(1 - page, now); }

void pager::goTo(int to, tk::Time now) {
  if (to == page) return;
  animFromPage = page;
  animDX = dx;
  animAt = now;
  page = to;
  dx = 0;
  lock = now + kLock;
}

// ---- shelves ----

bool shelfNear(const tk::ScrollState& s, int i, float width, float gap, float fallbackView) {
  const float view = s.viewport.w > 0 ? s.viewport.w : fallbackView;
  const float left = kStripLead + float(i) * (width + gap);
  return left + width > s.offset.x - view && left < s.offset.x + 2 * view;
}

tk::ScrollState& Panel::shelfState(const std::string& key) {
  auto& slot = shelves[key];
  if (!slot) slot = std::make_unique<tk::ScrollState>();
  return *slot;
}

void Panel::shelfSnap(const frame& f, const std::string& key, tk::ScrollState& s, float step) {
  if (step <= 0 || s.max.x <= 1 || s.gliding) return;
  tk::Ctx& c = f.c;
  if (!c.Prefs().reduceMotion) {
    auto it = snaps.find(key);
    if (it == snaps.end() || it->second.x != s.offset.x) {
      snaps[key] = {s.offset.x, f.now};
      c.RequestFrameAfter(kRest);
      return;
    }
    if (f.now - it->second.at < kRest) {
      c.RequestFrameAt(it->second.at + kRest);
      return;
    }
  }
  float target = std::min(step * std::round(s.offset.x / step), s.max.x);
  if (std::abs(target - s.offset.x) < 0.5f) return;
  s.ScrollTo({target, 0});
  c.RequestFrame();
}

void Panel::shelfArrow(const frame& f, const std::string& key, tk::ScrollState& s, bool next,
                       bool visible) {
  tk::Ctx& c = f.c;
  tk::El b = c.Button((next ? "shelfnext:" : "shelfprev:") + key, tk::Role::None)
                 .TabStop(false)
                 .FocusOnPress(false)
                 .Size(24, 24)
                 .Radius(7)
                 .Center()
                 .Shrink(0);
  bool atEnd = next ? s.offset.x >= s.max.x - 1 : s.offset.x <= 1;
  float opacity = visible || b.FocusWithin() ? 1.0f : 0.0f;
  if (atEnd) opacity *= 0.3f;
  b.Opacity(opacity);
  if (b.Hovered()) b.Background(f.pal.Hover);
  b.Children([&] { c.Icon(icon(next ? "right" : "left", 1.8f), 16).TextColor(f.pal.Muted); });
  if (b.Clicked() && !atEnd) {
    float by = 0.8f * (f.w - 24);
    float target = std::clamp(s.offset.x + (next ? by : -by), 0.0f, s.max.x);
    s.ScrollTo({target, s.offset.y});
  }
}

void Panel::shelfWith(const frame& f, const shelfSpec& desc) {
  tk::Ctx& c = f.c;
  tk::ScrollState& s = shelfState(desc.Key);
  // The strip's extent of the last frame, before the header decides on
  // arrows (the scroll view itself reads it only when it is built).
  if (auto info = c.Input().LastScroll("shelfrow:" + desc.Key)) {
    s.max = info->max;
    s.viewport = info->viewport;
  }
  shelfSnap(f, desc.Key, s, desc.Step);
  tk::El box = c.Column("shelfbox:" + desc.Key).Align(tk::Align::Stretch);
  // The heading reads what the screen shows; the shelf's own label ("…
  // shelf") names the group around heading and strip, which a screen reader
  // says as the focus enters it.
  if (!desc.Label.empty() && desc.Label != desc.Title) box.Role(tk::Role::Group).Label(desc.Label);
  bool active = box.Hovered() || box.FocusWithin();
  bool canScroll = s.max.x > 1;
  box.Children([&] {
    auto arrows = [&] {
      if (!canScroll) return;
      shelfArrow(f, desc.Key, s, false, active);
      shelfArrow(f, desc.Key, s, true, active);
    };
    if (desc.Head) {
      c.Row("shelfhead:" + desc.Key).Gap(2).Align(tk::Align::End).Children([&] {
        desc.Head(canScroll ? 4 : 12, canScroll ? f.w - 76 : f.w - 24);
        arrows();
        if (canScroll) c.Box().Width(6).Shrink(0);
      });
    } else {
      shelfHeadRow(f, c).Key("shelfhead:" + desc.Key).Gap(2).Children([&] {
        flatText(c, desc.Title, {.size = 15, .lh = 20, .weight = 700, .color = f.pal.Text})
            .Grow(1)
            .HeadingLevel(2);
        arrows();
      });
    }
    if (desc.After) desc.After();
    c.Box("shelfwrap:" + desc.Key).Children([&] {
      c.Scroll("shelfrow:" + desc.Key, s, tk::Axis::X, {.bars = false}).Children([&] {
        c.Row()
            .Padding(framework::Insets{10, kStripLead, 8, kStripLead})
            .Gap(desc.Gap)
            .Align(tk::Align::Start)
            .FocusGroup(tk::Axis::X)
            .Children([&] {
              for (int i = 0; i < desc.Count; ++i) desc.Item(i);
            });
      });
      if (s.offset.x > 1) {
        c.Box().Absolute().Left(0).Top(0).Bottom(0).Width(18).PassThrough().Background(
            paint::Fill::Linear(90, {{0, f.pal.PanelSolid}, {1, f.pal.PanelSolid.WithAlpha(0)}}));
      }
      if (s.offset.x < s.max.x - 1) {
        c.Box().Absolute().Right(0).Top(0).Bottom(0).Width(22).PassThrough().Background(
            paint::Fill::Linear(270, {{0, f.pal.PanelSolid}, {1, f.pal.PanelSolid.WithAlpha(0)}}));
      }
    });
  });
}

// ---- virtual lists ----

std::pair<int, int> vlist::window(int n, float h, float estTop, float scroll, float view) {
  float t = seen ? top : estTop;
  used = t;
  if (n < 1 || h <= 0) return {0, 0};
  float s = std::max(0.0f, scroll);
  int first = int(std::floor((s - t) / h)) - kWindowSlack;
  int end = int(std::ceil((s + view - t) / h)) + kWindowSlack;
  first = std::clamp(first, 0, n);
  end = std::clamp(end, first, n);
  return {first, end};
}

std::pair<int, int> vlist::windowOffsets(std::span<const float> offsets, float estTop, float scroll,
                                         float view) {
  float t = seen ? top : estTop;
  used = t;
  return visibleRangeOffsets(offsets, t, scroll, view);
}

std::pair<int, int> visibleRangeOffsets(std::span<const float> offsets, float top, float scroll,
                                        float view) {
  int n = offsets.empty() ? 0 : int(offsets.size()) - 1;
  if (n == 0) return {0, 0};
  float s = std::max(0.0f, scroll);
  // The first row whose bottom lies below the view's top, and the first
  // whose top lies at or below the view's bottom.
  auto bottomAfter = std::upper_bound(offsets.begin() + 1, offsets.end(), s - top);
  int a = int(bottomAfter - (offsets.begin() + 1));
  auto topAt = std::lower_bound(offsets.begin(), offsets.begin() + n, s + view - top);
  int b = int(topAt - offsets.begin());
  int first = std::clamp(a - kWindowSlack, 0, n);
  int end = std::clamp(b + kWindowSlack, first, n);
  return {first, end};
}

void vlist::anchor(tk::Ctx& c, const tk::ScrollState& s, std::string_view viewKey) {
  float origin = 0;
  if (!viewKey.empty()) {
    if (auto r = c.LastBounds(viewKey)) origin = r->y;
  }
  c.Box("vanchor").Height(0).Shrink(0).PassThrough().Paint(
      [this, &s, origin](tk::Painter& p, const framework::Rect& box) {
        // The offset this frame was laid out with: a drag at the list's edge
        // moves the offset while the rows are built, after the view took it,
        // and the box stands where the earlier offset put it.
        top = box.y + s.applied_.y - origin;
        seen = true;
        if (std::abs(top - used) > 0.5f) p.RequestFrame();
      });
}

// ---- pull grip ----

void Panel::pullGrip(const frame& f) {
  tk::Ctx& c = f.c;
  if (!pullLoaded) {
    pullLoaded = true;
    if (PullLoad) pullH = std::clamp(PullLoad(), 0.0f, 440.0f);
  }
  tk::El grip = c.Button("pullgrip")
                    .Absolute()
                    .Bottom(0)
                    .Left((f.w - 72) / 2)
                    .Size(72, 18)
                    .Center()
                    .Label(f.s.x().resizePanel)
                    .Cursor(tk::Cursor::ResizeNS);
  tk::Drag d = grip.Drag();
  // Input arrives in batches: the last move of a drag may come in the
  // frame that also ends it, so an ending drag still applies its position;
  // on a busy machine the whole drag, press to release, may come in one.
  bool moving = d.active || d.ended;
  if (moving && (pullDrag || d.total.x != 0 || d.total.y != 0)) {
    float y = d.pos.y;
    if (!pullDrag) {
      pullDrag = true;
      pullY0 = y - d.total.y;
      pullH0 = pullH;
    }
    pullH = std::clamp(pullH0 + y - pullY0, 0.0f, 440.0f);
    c.RequestFrame();
  }
  if (d.ended && pullDrag) {
    pullDrag = false;
    if (PullSave) PullSave(pullH);
  }
  grip.Children([&] { c.Box().Size(36, 4).Radius(2).Background(withAlpha(f.pal.Muted, 0.55f)); });
}

}  // namespace sonavel::ui
