// Scroll views bound to a caller-owned ScrollState.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "framework/ui/ctx.h"
#include "framework/ui/painter.h"

namespace sonavel::framework::ui {

namespace {

constexpr float kGlideSeconds = 0.5f;
constexpr auto kBarLinger = std::chrono::milliseconds(1000);

Point ClampTo(Point p, Point max) {
  return {std::clamp(p.x, 0.f, std::max(0.f, max.x)), std::clamp(p.y, 0.f, std::max(0.f, max.y))};
}

// One overlay scroll bar (a thumb the pointer can drag), built after the
// view's children so it is drawn over them.
void Bar(Ctx& c, NodeId view, const std::string& key, bool vertical, Point offset,
         const Interaction::ScrollInfo& info, bool hot) {
  const ScrollbarStyle& sb = c.Theme().scrollbar;
  float view_ = vertical ? info.viewport.h : info.viewport.w;
  float max = vertical ? info.max.y : info.max.x;
  float off = vertical ? offset.y : offset.x;
  float track = view_ - 2 * sb.inset;
  if (max <= 0.5f || track <= sb.minThumb) return;
  float len = std::max(sb.minThumb, track * view_ / (view_ + max));
  float pos = sb.inset + (track - len) * std::clamp(off / max, 0.f, 1.f);
  c.BuildUnder(view, [&] {
    // Absolute children move with the content: place the bar where the
    // content is now so that it lands on the view's edge.
    El bar = c.Box(key + (vertical ? ":vbar" : ":hbar")).Absolute().Pressable().FocusOnPress(false);
    bar.Role(Role::Hidden);
    Color col = bar.Hovered() || bar.Pressed() || hot ? sb.thumbHover : sb.thumb;
    float thick = sb.thumbWidth;
    if (vertical) {
      bar.Right(sb.inset - offset.x).Top(pos + offset.y).Width(sb.width).Height(len);
    } else {
      bar.Bottom(sb.inset - offset.y).Left(pos + offset.x).Height(sb.width).Width(len);
    }
    bar.Paint([=](Painter& p, const Rect& r) {
      Rect t = vertical ? Rect{r.Right() - thick, r.y, thick, r.h}
                        : Rect{r.x, r.Bottom() - thick, r.w, thick};
      p.FillRoundRect(t, Corners::All(thick / 2), col);
    });
  });
}

}  // namespace

El Ctx::Scroll(std::string_view key, ScrollState& s, Axis axis, const ScrollOpts& o) {
  El v = Box(key).Clip();
  std::string k = v.KeyString();
  Interaction& in = Input();
  bool ax = axis != Axis::Y, ay = axis != Axis::X;
  if (o.bars && o.clearOfBars) {
    // Always kept, not only while the content overflows: a room that came
    // and went would rewrap the text that decides whether it overflows.
    float room = Theme().scrollbar.Room();
    v.Padding(Insets{0, ay ? room : 0, ax ? room : 0, 0});
  }
  Time now = Now();
  Point before = s.offset;

  // The extent of the last layout; an offset the layout had to clamp comes
  // back clamped unless the caller set a new one since.
  auto info = in.LastScroll(k);
  if (info) {
    s.max = info->max;
    s.viewport = info->viewport;
    if (s.offset == s.applied_) s.offset = info->offset;
  }
  if (auto r = in.TakeReveal(k)) {
    s.StopGlide();
    s.offset = *r;
  }

  // Scroll-to: a spring towards the target, or a jump.
  if (s.pending_) {
    s.pending_ = false;
    Point to = ClampTo(s.to_, s.max);
    if (!s.animate_ || Prefs().reduceMotion) {
      s.offset = to;
      s.gliding = false;
    } else {
      s.from_ = s.offset;
      s.to_ = to;
      s.start_ = now;
      s.gliding = true;
    }
  }
  if (s.gliding) {
    float t = std::chrono::duration<float>(now - s.start_).count();
    float f = SpringAt(t, kGlideSeconds);
    s.offset = s.from_ + Point{(s.to_.x - s.from_.x) * f, (s.to_.y - s.from_.y) * f};
    if (t >= kGlideSeconds) {
      s.offset = s.to_;
      s.gliding = false;
    } else {
      RequestFrameAfter(std::chrono::milliseconds(16));
    }
  }

  // Dragged scroll bars.
  for (bool vertical : {true, false}) {
    if (!info || (vertical ? !ay : !ax)) continue;
    ui::Drag d = in.DragOf(k + (vertical ? ":vbar" : ":hbar"));
    if (d.delta == Point{}) continue;
    const ScrollbarStyle& sb = Theme().scrollbar;
    float view = vertical ? info->viewport.h : info->viewport.w;
    float max = vertical ? info->max.y : info->max.x;
    float track = view - 2 * sb.inset;
    float len = std::max(sb.minThumb, track * view / (view + max));
    float ratio = track > len ? max / (track - len) : 0;
    s.StopGlide();
    (vertical ? s.offset.y : s.offset.x) += (vertical ? d.delta.y : d.delta.x) * ratio;
  }

  // Wheel events that belong to this view and that nobody took.
  for (ui::Wheel* w : in.WheelsFor(k)) {
    if (w->consumed) continue;
    w->consumed = true;
    s.StopGlide();
    bool shift = (w->mods & kModShift) != 0;
    float dx = w->dx != 0 ? w->dx : (shift ? w->dy : 0);
    float dy = shift ? 0 : w->dy;
    if (ax) s.offset.x = std::clamp(s.offset.x + dx, 0.f, std::max(s.max.x, 0.f));
    if (ay) s.offset.y = std::clamp(s.offset.y + dy, 0.f, std::max(s.max.y, 0.f));
  }
  s.offset = {std::max(0.f, s.offset.x), std::max(0.f, s.offset.y)};
  if (!(s.offset == before)) s.lastMoved_ = now;
  s.applied_ = s.offset;
  if (ax) v.ScrollX(s.offset.x);
  if (ay) v.ScrollY(s.offset.y);

  if (o.focusable) {
    v.Focusable();
    // Inside the edge: the view clips, and a ring outside may be clipped by
    // what holds it.
    if (v.FocusVisible()) v.Ring(2, Theme().accent, -3);
  }
  scrollViews_.push_back({k, v.Id(), &s, ax, ay});

  if (o.bars && info) {
    NodeId id = v.Id();
    bool hovered = v.Hovered();
    Interaction::ScrollInfo inf = *info;
    // Decided once the frame's keys have moved the view (FinishFrame).
    in.AtFinish([this, id, k, ax, ay, &s, inf, hovered] {
      Interaction& in = Input();
      Time now = Now();
      bool recent = now - s.lastMoved_ < kBarLinger;
      bool dragging = in.Held(k + ":vbar") || in.Held(k + ":hbar");
      if (!hovered && !recent && !dragging) return;
      if (recent && !dragging) RequestFrameAt(s.lastMoved_ + kBarLinger);
      if (ay) Bar(*this, id, k, true, s.offset, inf, dragging);
      if (ax) Bar(*this, id, k, false, s.offset, inf, dragging);
    });
  }
  return v;
}

namespace {

constexpr float kLine = 40;

// Where a key asks a view to go on one axis; none when it is not a
// scrolling key for that axis.
std::optional<float> KeyTarget(int32_t k, uint32_t mods, bool vertical, float off, float max,
                               float view) {
  uint32_t m = mods & kModMask;
  float page = std::max(kLine, view - kLine);
  bool plain = m == 0;
  if (vertical) {
    if (k == key::Up && plain) return off - kLine;
    if (k == key::Down && plain) return off + kLine;
    if ((k == key::PageUp && plain) || (k == key::Space && m == kModShift)) return off - page;
    if ((k == key::PageDown || k == key::Space) && plain) return off + page;
  } else {
    if (k == key::Left && plain) return off - kLine;
    if (k == key::Right && plain) return off + kLine;
  }
  if ((k == key::Home || k == key::End) && (plain || m == kModCtrl)) {
    return k == key::Home ? 0.f : max;
  }
  return std::nullopt;
}

}  // namespace

void Ctx::ScrollByKeys() {
  if (scrollViews_.empty()) return;
  Interaction& in = Input();
  for (Interaction::KeyPress& kp : in.Keys()) {
    if (kp.consumed) continue;
    // Innermost first: the views around the focus form one chain, and an
    // inner one is built after the one that holds it.
    for (auto it = scrollViews_.rbegin(); it != scrollViews_.rend(); ++it) {
      if (!in.FocusWithin(it->key) && in.FocusedKey() != it->key) continue;
      ScrollState& s = *it->state;
      // A view that glides is where it is going, for the keys.
      Point from = s.gliding ? s.to_ : s.offset;
      Point to = from;
      bool wanted = false;
      // Home and End go along the view's own axis: down a column, across a
      // row that only scrolls across.
      for (bool vertical : {true, false}) {
        if (vertical ? !it->y : !it->x) continue;
        if (!vertical && it->y && (kp.e.key == key::Home || kp.e.key == key::End)) continue;
        float& o = vertical ? to.y : to.x;
        float max = std::max(0.f, vertical ? s.max.y : s.max.x);
        float view = vertical ? s.viewport.h : s.viewport.w;
        auto t = KeyTarget(kp.e.key, kp.e.mods, vertical, o, max, view);
        if (!t) continue;
        wanted = true;
        o = std::clamp(*t, 0.f, max);
      }
      if (!wanted || (std::abs(to.x - from.x) < 0.5f && std::abs(to.y - from.y) < 0.5f)) continue;
      kp.consumed = true;
      s.StopGlide();
      s.offset = to;
      s.applied_ = to;
      s.lastMoved_ = Now();
      Style& st = GetTree().At(it->id).style;
      if (it->x) st.scroll.x = to.x;
      if (it->y) st.scroll.y = to.y;
      // Views that chose what to build from the offset (lists) catch up.
      RequestFrame();
      break;
    }
  }
}

}  // namespace sonavel::framework::ui
