// Layers: popovers, dialogs and sheets, toasts and tooltips.
#include <algorithm>
#include <atomic>

#include "framework/ui/access.h"
#include "framework/ui/ctx.h"
#include "framework/ui/painter.h"

namespace sonavel::framework::ui {

namespace {

std::atomic<bool> keepToasts{false};

// A timeout that ends the toast.
bool timesOut(const ToastSpec& t) {
  return t.timeout > Duration::zero() && !keepToasts.load(std::memory_order_relaxed);
}

// Layers are drawn over the window's content in the order they are built.
constexpr int kLayerZ = 1'000'000;
constexpr auto kTooltipDwell = std::chrono::milliseconds(600);

struct ToastEntry {
  ToastSpec spec;
  Time shown{};
  bool announced = false;
};

struct Toasts {
  std::vector<ToastEntry> list;
  int layers = 0;  // layers built in the current frame (their z order)
  uint64_t frame = 0;
};

// The toolkit's bookkeeping of layers within one frame.
int NextLayerZ(Ctx& c) {
  Toasts& t = c.GetStore().Extension<Toasts>();
  if (t.frame != c.FrameNumber()) t.frame = c.FrameNumber(), t.layers = 0;
  return kLayerZ + ++t.layers;
}

}  // namespace

El Ctx::Layer(std::string_view key, const LayerOpts& o, const std::function<void()>& content) {
  Interaction& in = Input();
  std::string k(key);
  bool rtl = Rtl();
  LayerRecord r;
  r.key = k;
  r.parent = in.LayerStack().empty() ? std::string() : in.LayerStack().back();
  r.anchor = o.anchorKey;
  r.modal = o.modal;
  r.outside = o.dismissOnOutside;
  r.escape = o.dismissOnEscape;
  r.takeFocus = o.takeFocus;
  r.initialFocus = o.initialFocus;
  in.AddLayer(std::move(r));
  NodeId layerId = kNoNode, contentId = kNoNode;
  BuildUnder(GetTree().Root(), [&] {
    El layer = Box(k + ":layer")
                   .Absolute()
                   .Left(0)
                   .Top(0)
                   .Right(0)
                   .Bottom(0)
                   .Z(NextLayerZ(*this))
                   .Rtl(rtl)
                   .Justify(o.justify)
                   .Align(o.align);
    layer.GetNode().input.layer = true;
    if (o.modal) {
      layer.Background(o.backdrop);
    } else {
      layer.PassThrough();
    }
    layerId = layer.Id();
    layer.Children([&] {
      El box = Box(k);
      if (o.anchor) {
        box.Absolute();
        box.GetStyle().anchor = o.anchor;
      }
      contentId = box.Id();
      in.SetLayerNodes(k, layerId, contentId);
      in.LayerStack().push_back(k);
      struct Pop {
        std::vector<std::string>& s;
        ~Pop() { s.pop_back(); }
      } pop{in.LayerStack()};
      box.Children(content);
    });
  });
  return El(this, contentId);
}

bool Ctx::Popover(std::string_view key, bool& open, El anchor, const std::function<void()>& content,
                  const PopoverOpts& o) {
  if (Input().Dismissed(key)) open = false;
  if (!open) return false;
  LayerOpts lo;
  lo.anchorKey = anchor.KeyString();
  lo.takeFocus = o.takeFocus;
  lo.initialFocus = o.initialFocus;
  Anchor a;
  a.node = anchor.Id();
  a.side = o.side;
  a.align = o.align;
  a.gap = o.gap;
  a.rtl = Rtl();
  lo.anchor = a;
  Layer(key, lo, content);
  return true;
}

bool Ctx::Dialog(std::string_view key, bool& open, const std::function<void()>& content,
                 const DialogOpts& o) {
  if (Input().Dismissed(key)) open = false;
  if (!open) return false;
  LayerOpts lo;
  lo.modal = true;
  lo.backdrop = o.backdrop;
  lo.dismissOnOutside = o.dismissOnBackdrop;
  lo.dismissOnEscape = o.dismissOnEscape;
  lo.takeFocus = true;
  lo.initialFocus = o.initialFocus;
  bool bottom = o.placement == DialogPlacement::Bottom;
  lo.justify = bottom ? ui::Justify::End : ui::Justify::Center;
  lo.align = bottom ? ui::Align::Stretch : ui::Align::Center;
  El box = Layer(key, lo, content);
  box.Role(Role::Dialog).MinHeight(0).Shrink(1);
  if (!o.label.empty()) box.Label(o.label);
  return true;
}

void Ctx::Toast(ToastSpec t) {
  Toasts& ts = store_.Extension<Toasts>();
  auto it = std::find_if(ts.list.begin(), ts.list.end(),
                         [&](const ToastEntry& e) { return e.spec.key == t.key; });
  if (it != ts.list.end()) {
    *it = {std::move(t), Now(), false};  // in place; the old close callback does not run
  } else {
    ts.list.push_back({std::move(t), Now(), false});
  }
  RequestFrame();
}

namespace {

void DrawToasts(Ctx& c) {
  Toasts& ts = c.GetStore().Extension<Toasts>();
  Time now = c.Now();
  // Expired toasts go first; callbacks run after the list is settled, as
  // they may add toasts themselves.
  std::vector<std::function<void()>> calls;
  std::erase_if(ts.list, [&](ToastEntry& e) {
    bool expired = timesOut(e.spec) && now >= e.shown + e.spec.timeout;
    if (expired && e.spec.onClose) calls.push_back(std::move(e.spec.onClose));
    return expired;
  });
  for (auto& f : calls) f();
  if (ts.list.empty()) return;
  const ui::Theme& th = c.Theme();
  std::vector<std::string> closed;
  std::vector<std::function<void()>> after;
  LayerOpts lo;
  lo.dismissOnOutside = lo.dismissOnEscape = false;
  lo.justify = ui::Justify::End;
  lo.align = ui::Align::Center;
  El box = c.Layer("toasts", lo, [&] {
    for (ToastEntry& e : ts.list) {
      const ToastSpec& t = e.spec;
      if (!e.announced) {
        c.Announce(t.title);
        e.announced = true;
      }
      if (timesOut(t)) c.RequestFrameAt(e.shown + t.timeout);
      std::string k = "toast:" + t.key;
      c.Row(k)
          .Role(Role::Alert)
          .Label(t.title)
          .Description(t.description)
          .Align(ui::Align::Center)
          .Gap(12)
          .Padding(10, 14)
          .Radius(10)
          .MaxWidth(Pct(100))
          .Background(th.surface)
          .Border(1, th.border)
          .Shadow({.y = 6, .blur = 20, .color = Color::Rgba(0, 0, 0, 46)})
          .Children([&] {
            c.Column().Grow(1).Shrink(1).MinWidth(0).Children([&] {
              c.Text(t.title).FontWeight(600).Lines(2).MinWidth(0);
              if (!t.description.empty()) {
                c.Text(t.description).TextColor(th.mutedText).FontSize(12).Lines(3).MinWidth(0);
              }
            });
            if (!t.actionLabel.empty() &&
                c.TextButton(k + ":action", t.actionLabel).FocusOnPress(false).Clicked()) {
              if (t.action) after.push_back(t.action);
              closed.push_back(t.key);
            }
            El x = c.Button(k + ":close")
                       .Label(t.closeLabel)
                       .Size(22, 22)
                       .Radius(11)
                       .Center()
                       .FocusOnPress(false);
            x.Background(x.Hovered() ? th.surfaceHover : Color{})
                .Paint([](Painter& p, const Rect& r) {
                  Point m = r.Center();
                  p.Line({m.x - 4, m.y - 4}, {m.x + 4, m.y + 4}, 1.5f, p.TextColor());
                  p.Line({m.x - 4, m.y + 4}, {m.x + 4, m.y - 4}, 1.5f, p.TextColor());
                });
            if (x.Clicked()) closed.push_back(t.key);
          });
    }
  });
  box.PassThrough().Padding(12).Gap(8).Align(ui::Align::Center);
  for (const std::string& key : closed) {
    auto it = std::find_if(ts.list.begin(), ts.list.end(),
                           [&](const ToastEntry& e) { return e.spec.key == key; });
    if (it == ts.list.end()) continue;
    if (it->spec.onClose) after.push_back(std::move(it->spec.onClose));
    ts.list.erase(it);
  }
  if (!closed.empty()) c.RequestFrame();
  for (auto& f : after) f();
}

// True when `text` only repeats what the element at `id` shows inside it:
// a text of one of its descendants, or a one-line text a descendant paints
// and is named by, not cut (a cut one carries its own tooltip). Such a tip
// would only cover what it says. An element's own text is not asked: its
// tip may be the whole of a text cut short.
bool RepeatsShownText(const Tree& t, NodeId id, const std::string& text) {
  std::vector<NodeId> todo{id};
  while (!todo.empty()) {
    NodeId n = todo.back();
    todo.pop_back();
    const Node& node = t.At(n);
    if (n != id) {
      if (const TextContent* tc = node.Text(); tc && tc->rich.text == text) return true;
      if (node.paint && node.access.label == text && node.access.description.empty()) return true;
    }
    t.ForChildren(n, [&](NodeId ch) { todo.push_back(ch); });
  }
  return false;
}

// The tooltip of the deepest hovered element with a description, after the
// pointer has rested on it for a while; none while a button is held. The
// window's own description (a message box's text, said by screen readers
// with its title) is on the screen already: it is never a tooltip.
void DrawTooltip(Ctx& c) {
  Interaction& in = c.Input();
  if (!in.Pointer() || in.ButtonHeld()) return;
  const Tree& t = c.GetTree();
  NodeId best = kNoNode;
  std::string bestKey;
  for (size_t i = 0; i < t.Size(); ++i) {
    const Node& n = t.At(NodeId(i));
    if (NodeId(i) == t.Root()) continue;
    if (n.access.description.empty() || t.HiddenInTree(NodeId(i))) continue;
    std::string k = t.KeyOf(NodeId(i));
    if (in.Hovered(k)) best = NodeId(i), bestKey = std::move(k);
  }
  if (best == kNoNode || in.PressedSinceHover(bestKey)) return;
  auto since = in.HoveredSince(bestKey);
  if (!since) return;
  if (c.Now() < *since + kTooltipDwell) {
    c.RequestFrameAt(*since + kTooltipDwell);
    return;
  }
  std::string text = t.At(best).access.description;
  if (RepeatsShownText(t, best, text)) return;
  const ui::Theme& th = c.Theme();
  LayerOpts lo;
  lo.dismissOnOutside = lo.dismissOnEscape = false;
  Anchor a;
  a.node = best;
  a.side = Anchor::Side::Below;
  a.align = ui::Align::Center;
  a.gap = 6;
  a.edge = 4;
  // Below the control the tip would lie over what the person reads there
  // (the middle of a large player, the next row's name): it goes beside,
  // at the same height, on the side with room inside the window. A
  // control narrower than half the window has it beside itself; a wider
  // one (a row, a large cover) beside the pointer, clear of the cursor.
  const Node& node = t.At(best);
  a.side = Anchor::Side::After;
  a.rtl = node.rtl;
  if (const Node& root = t.At(t.Root()); node.rect.w * 2 >= root.rect.w) {
    const Point at = *in.Pointer();
    a.node = -1;
    a.to = Rect{at.x, at.y - 1, 1, 2};
    a.gap = 16;
  }
  lo.anchor = a;
  // The tip never takes the pointer, its text neither: beside the pointer
  // it lies over the controls next to it (the gear beside the search
  // field, the rest of a row), and a press there, routed through the frame
  // that still showed the tip, belongs to the control under it. Hovered
  // itself, it would hide at once and come back after the rest, again and
  // again, under a pointer moving along its element.
  El tip =
      c.Layer("tooltip", lo, [&] { c.Text(text).Lines(0).FontSize(12).TextColor(th.background); });
  tip.Role(Role::Tooltip)
      .PassThroughAll()
      .MaxWidth(280)
      .Padding(4, 8)
      .Radius(6)
      .Background(th.text);
}

}  // namespace

void Ctx::FinishFrame() {
  // After the whole view: only keys that nothing in the frame asked for
  // scroll, and the scroll bars below see where the keys moved their view.
  ScrollByKeys();
  for (auto& f : Input().TakeFinish()) f();
  DrawToasts(*this);
  DrawTooltip(*this);
}

void KeepToasts(bool keep) { keepToasts.store(keep, std::memory_order_relaxed); }

}  // namespace sonavel::framework::ui
