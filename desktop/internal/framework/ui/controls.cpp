// Buttons, checkboxes, chips, segmented buttons, tabs and sliders.
#include <algorithm>
#include <cmath>

#include "framework/ui/control_state.h"
#include "framework/ui/ctx.h"
#include "framework/ui/painter.h"

namespace sonavel::framework::ui {

namespace {

void MarkChanged(Ctx& c, const std::string& key) {
  c.State<ControlState>(key).changed = c.FrameNumber();
  c.RequestFrame();
}

// Keyboard focus shows as a ring in the accent colour.
void FocusRing(Ctx& c, El e) {
  if (e.FocusVisible()) e.Ring(2, c.Theme().accent, 1);
}

// Disabled controls the toolkit draws itself are dimmed; views decide the
// disabled state after building, so this is settled once the frame is laid out.
void DimWhenDisabled(Ctx& c, El e) {
  NodeId id = e.Id();
  c.Input().AfterLayout(id, [id](Tree& t) {
    if (t.At(id).access.disabled) t.At(id).style.opacity *= 0.45f;
  });
}

void CheckMark(Painter& p, const Rect& r, Color c) {
  std::vector<Point> pts = {{r.x + r.w * 0.22f, r.y + r.h * 0.52f},
                            {r.x + r.w * 0.42f, r.y + r.h * 0.72f},
                            {r.x + r.w * 0.78f, r.y + r.h * 0.30f}};
  p.Polyline(pts, 2, c);
}

}  // namespace

El Ctx::Button(std::string_view key, ui::Role role) {
  El b = Box(key).Role(role).Focusable().Pressable();
  FocusRing(*this, b);
  return b;
}

El Ctx::TextButton(std::string_view key, std::string_view label, ButtonKind kind) {
  const ui::Theme& th = Theme();
  El b = Button(key).Label(label).AsRow().Center().Padding(6, 12).Radius(8).Shrink(0);
  Color bg, fg;
  switch (kind) {
    case ButtonKind::Plain:
      bg = b.Pressed() ? th.surfacePressed : b.Hovered() ? th.surfaceHover : Color{};
      fg = th.accent;
      break;
    case ButtonKind::Primary:
      bg = b.Pressed()   ? Color::Mix(th.accent, Color::Rgb(0, 0, 0), 0.15f)
           : b.Hovered() ? Color::Mix(th.accent, Color::Rgb(255, 255, 255), 0.1f)
                         : th.accent;
      fg = th.accentText;
      break;
    case ButtonKind::Danger:
      bg = b.Pressed() ? Color::Mix(th.danger, Color::Rgb(0, 0, 0), 0.15f) : th.danger;
      fg = Color::Rgb(255, 255, 255);
      break;
  }
  b.Background(bg).TextColor(fg).Children([&] { Text(label).FontWeight(500); });
  DimWhenDisabled(*this, b);
  return b;
}

El Ctx::Checkbox(std::string_view key, bool& checked, std::string_view label) {
  const ui::Theme& th = Theme();
  El row = Button(key, ui::Role::Checkbox).Label(label).AsRow().Gap(8).Align(ui::Align::Center);
  std::string k = row.KeyString();
  if (row.Clicked()) {
    checked = !checked;
    MarkChanged(*this, k);
  }
  bool on = checked;
  row.Checked(on).Children([&] {
    Box()
        .Size(16, 16)
        .Shrink(0)
        .Radius(4)
        .Background(on ? th.accent : th.surface)
        .Border(on ? 0 : 1.5f, th.border)
        .Paint([on, fg = th.accentText](Painter& p, const Rect& r) {
          if (on) CheckMark(p, r, fg);
        });
    if (!label.empty()) Text(label);
  });
  DimWhenDisabled(*this, row);
  return row;
}

namespace {

// A row of mutually exclusive items (segments, tabs): a focus group in
// which arrows move the focus and select, as the selection follows focus.
template <class ItemFn>
El ChoiceRow(Ctx& c, std::string_view key, ui::Role groupRole, ui::Role itemRole, int& selected,
             std::span<const std::string> labels, ItemFn style) {
  El row = c.Row(key).Role(groupRole).FocusGroup();
  std::string k = row.KeyString();
  row.Children([&] {
    for (size_t i = 0; i < labels.size(); ++i) {
      El item = c.Button(k + ":" + std::to_string(i), itemRole).Label(labels[i]);
      bool pick = item.Clicked() || (item.Focused() && item.FocusVisible() && int(i) != selected &&
                                     c.Input().KeyboardModality());
      if (pick && int(i) != selected) {
        selected = int(i);
        MarkChanged(c, k);
      }
      bool on = int(i) == selected;
      item.Selected(on).Checked(on);
      style(item, on, labels[i]);
    }
  });
  return row;
}

}  // namespace

El Ctx::Segmented(std::string_view key, int& selected, std::span<const std::string> labels) {
  const ui::Theme& th = Theme();
  El row = ChoiceRow(*this, key, ui::Role::Group, ui::Role::Radio, selected, labels,
                     [&](El item, bool on, const std::string& label) {
                       item.AsRow()
                           .Center()
                           .Fill()
                           .Height(26)
                           .Radius(6)
                           .Background(on               ? th.background
                                       : item.Hovered() ? th.surfaceHover
                                                        : Color{})
                           .Children([&] { Text(label).FontWeight(on ? 600 : 400); });
                       if (on) item.Shadow({.y = 1, .blur = 2, .color = th.border});
                     });
  return row.Padding(2).Gap(2).Radius(8).Background(th.surface);
}

El Ctx::Tabs(std::string_view key, int& selected, std::span<const std::string> labels) {
  const ui::Theme& th = Theme();
  El row = ChoiceRow(*this, key, ui::Role::TabList, ui::Role::Tab, selected, labels,
                     [&](El item, bool on, const std::string& label) {
                       item.AsRow()
                           .Center()
                           .Padding(8, 12)
                           .BorderSide(2, 2, on ? th.accent : Color{})
                           .TextColor(on ? th.text : th.mutedText)
                           .Children([&] { Text(label).FontWeight(on ? 600 : 400); });
                     });
  return row.Gap(4).BorderSide(2, 1, th.border);
}

// ---- sliders ----

namespace {

struct SliderState {
  Rect track;  // the content box in the last layout (window coordinates)
  bool known = false;
  uint32_t changes = 0;  // by the person: pointer, keys, wheel, screen reader
};

float Snap(float v, const SliderOpts& o) {
  if (o.step > 0) v = o.min + std::round((v - o.min) / o.step) * o.step;
  return std::clamp(v, std::min(o.min, o.max), std::max(o.min, o.max));
}

}  // namespace

El Ctx::Slider(std::string_view key, float& value, const SliderOpts& o) {
  El s = Box(key).Role(ui::Role::Slider).Focusable().Pressable();
  s.GetNode().input.arrows = true;
  s.GetNode().access.vertical = o.vertical;
  std::string k = s.KeyString();
  SliderState& st = State<SliderState>(k);
  bool rtl = Rtl();
  float range = o.max - o.min;
  float before = value;
  bool disabled = false;  // decided by the caller later; pointer input needs a press anyway

  // Pointer: the value follows the pointer while the slider is held.
  if ((s.PressStarted() || s.Pressed()) && st.known && range != 0) {
    if (auto p = Pointer()) {
      float t = o.vertical ? 1 - (p->y - st.track.y) / std::max(1.f, st.track.h)
                           : (p->x - st.track.x) / std::max(1.f, st.track.w);
      if (rtl && !o.vertical) t = 1 - t;
      value = Snap(o.min + std::clamp(t, 0.f, 1.f) * range, o);
    }
  }
  // Keys while focused.
  float ks = o.keyStep > 0 ? o.keyStep : o.step > 0 ? o.step : range / 20;
  float ps = o.pageStep > 0 ? o.pageStep : ks * 10;
  int32_t up = rtl && !o.vertical ? key::Left : key::Right;
  int32_t down = rtl && !o.vertical ? key::Right : key::Left;
  if (s.KeyPressed(up) || s.KeyPressed(key::Up)) value = Snap(value + ks, o);
  if (s.KeyPressed(down) || s.KeyPressed(key::Down)) value = Snap(value - ks, o);
  if (s.KeyPressed(key::PageUp)) value = Snap(value + ps, o);
  if (s.KeyPressed(key::PageDown)) value = Snap(value - ps, o);
  if (s.KeyPressed(key::Home)) value = o.min;
  if (s.KeyPressed(key::End)) value = o.max;
  // Wheel, when asked for: a notch or a trackpad stroke is one step.
  if (o.wheelStep > 0) {
    s.WheelTaker();
    for (ui::Wheel* w : s.Wheels()) {
      if (w->consumed || w->dy == 0) continue;
      w->consumed = true;
      value = Snap(value + (w->dy > 0 ? -o.wheelStep : o.wheelStep), o);
    }
  }
  (void)disabled;
  if (auto r = Input().TakeAccess(k, AccessRequest::Kind::SetValue))
    value = Snap(float(r->value), o);
  if (value != before) {
    if (s.GetNode().access.disabled) {
      value = before;
    } else {
      MarkChanged(*this, k);
      ++st.changes;
    }
  }

  Access& a = s.GetNode().access;
  a.hasValue = true;
  a.value = value;
  a.valueMin = o.min;
  a.valueMax = o.max;
  a.valueStep = o.step;
  a.valueMoves = o.moves;
  a.valueChanges = st.changes;
  if (o.vertical) {
    s.Width(24).MinHeight(60);
  } else {
    s.Height(24).MinWidth(60);
  }
  FocusRing(*this, s);
  const ui::Theme& th = Theme();
  float t = range == 0 ? 0 : std::clamp((value - o.min) / range, 0.f, 1.f);
  bool vertical = o.vertical;
  NodeId id = s.Id();
  s.Paint([t, vertical, rtl, id, th](Painter& p, const Rect&) {
    const Node* n = p.CurrentNode();
    Rect c = n ? n->rect.Inset(n->style.padding).Inset(n->style.border) : Rect{};
    (void)id;
    if (vertical) {
      float x = c.x + c.w / 2, y = c.Bottom() - t * c.h;
      p.FillRoundRect({x - 2, c.y, 4, c.h}, Corners::All(2), th.border);
      p.FillRoundRect({x - 2, y, 4, c.Bottom() - y}, Corners::All(2), th.accent);
      p.FillCircle({x, y}, 8, Color::Rgb(255, 255, 255));
      p.StrokeCircle({x, y}, 8, 0.5f, Color::Rgba(0, 0, 0, 77));
    } else {
      float x = rtl ? c.Right() - t * c.w : c.x + t * c.w, y = c.y + c.h / 2;
      p.FillRoundRect({c.x, y - 2, c.w, 4}, Corners::All(2), th.border);
      float l = rtl ? x : c.x, r = rtl ? c.Right() : x;
      p.FillRoundRect({l, y - 2, r - l, 4}, Corners::All(2), th.accent);
      p.FillCircle({x, y}, 8, Color::Rgb(255, 255, 255));
      p.StrokeCircle({x, y}, 8, 0.5f, Color::Rgba(0, 0, 0, 77));
    }
  });
  SliderState* sp = &st;
  Input().AfterLayout(id, [sp, id](Tree& tree) {
    const Node& n = tree.At(id);
    sp->track = n.rect.Inset(n.style.padding).Inset(n.style.border);
    sp->known = true;
  });
  DimWhenDisabled(*this, s);
  return s;
}

}  // namespace sonavel::framework::ui
