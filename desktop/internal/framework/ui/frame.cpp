#include "framework/ui/frame.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/image/svg.h"
#include "framework/ui/painter.h"

namespace sonavel::framework::ui {

// ---- Painter ----

Time Painter::Now() const { return frame_.GetEnv().now; }
const ui::Theme& Painter::Theme() const { return frame_.GetEnv().theme; }
void Painter::RequestFrame() { frame_.RequestFrameAt(Now()); }
void Painter::RequestFrameAfter(Duration d) { frame_.RequestFrameAt(Now() + d); }
void Painter::KeepAnimating(int fps) {
  if (fps > 0)
    frame_.RequestFrameAt(Now() +
                          std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / fps);
}

// ---- Frame ----

const Node* Frame::Find(std::string_view key) const {
  NodeId id = tree_.Find(key);
  return id == kNoNode ? nullptr : &tree_.At(id);
}

Frame BuildFrame(Store& store, const Env& env, const View& view) {
  Frame f(env);
  // Text layouts the previous frame used age from here on; those this one
  // uses stay cached until it is done.
  text::ParagraphCacheNextFrame();
  store.BeginFrame(env.now);
  {
    Ctx c(f, store);
    base::Result<void> r = c.Contain([&] { view(c); });
    if (!r) f.SetViewError(r.error());
    // The toolkit's own overlays (toasts, tooltips) go on top of the view's.
    base::Result<void> o = c.Contain([&] { c.FinishFrame(); });
    if (!o && r) f.SetViewError(o.error());
  }
  f.GetTree().IndexKeys();
  Layout(f.GetTree(), f.GetEnv());
  Interaction& in = store.Extension<Interaction>();
  // Handlers of this frame's input may have changed what the view shows (a
  // popover opened by a click is built in the next frame): one more frame.
  bool acted = in.Acted();
  in.EndFrame(f.GetTree(), f.GetEnv());
  if (in.TakeRelayout() || acted) f.RequestFrameAt(env.now);
  store.EndFrame(f.GetTree());
  return f;
}

namespace {

Insets Add(const Insets& a, const Insets& b) {
  return {a.top + b.top, a.right + b.right, a.bottom + b.bottom, a.left + b.left};
}

Corners Inner(const Corners& c, const Insets& by) {
  return {std::max(0.f, c.topLeft - std::max(by.top, by.left)),
          std::max(0.f, c.topRight - std::max(by.top, by.right)),
          std::max(0.f, c.bottomRight - std::max(by.bottom, by.right)),
          std::max(0.f, c.bottomLeft - std::max(by.bottom, by.left))};
}

class TreePainter {
 public:
  TreePainter(Frame& f, Painter& p) : f_(f), t_(f.GetTree()), p_(p) {}

  void Node(NodeId id) {
    const ui::Node& n = t_.At(id);
    const Style& s = n.style;
    if (s.hidden || s.opacity <= 0) return;
    if (Culled(n)) return;
    cairo_t* cr = p_.Cairo();
    cairo_save(cr);
    // Below a transform, layout rectangles are not where things are drawn:
    // nothing there is culled.
    bool moved = !s.transform.IsIdentity();
    if (moved) clips_.push_back(kEverywhere);
    if (!s.transform.IsIdentity()) {
      const Transform& tf = s.transform;
      Point o = tf.origin ? n.rect.Origin() + *tf.origin : n.rect.Center();
      cairo_translate(cr, o.x + tf.dx, o.y + tf.dy);
      if (tf.rotate != 0) cairo_rotate(cr, tf.rotate * M_PI / 180);
      if (tf.sx != 0 && tf.sy != 0) cairo_scale(cr, tf.sx, tf.sy);
      cairo_translate(cr, -o.x, -o.y);
    }
    p_.WithOpacity(s.opacity, [&] {
      if (s.blur > 0) {
        Blurred(id);
      } else {
        Body(id);
      }
    });
    if (moved) clips_.pop_back();
    cairo_restore(cr);
  }

 private:
  static constexpr Rect kEverywhere{-1e9f, -1e9f, 2e9f, 2e9f};

  // An element entirely outside the clip of a clipping ancestor (a scroll
  // view's rows far from the view) draws nothing: skip it and its subtree.
  bool Culled(const ui::Node& n) const {
    if (clips_.empty()) return false;
    const Style& s = n.style;
    float reach = s.ring + s.ringOffset + s.blur * 3;
    for (const paint::Shadow& sh : s.shadows) {
      reach = std::max(reach, std::abs(sh.x) + std::abs(sh.y) + sh.blur + std::abs(sh.spread));
    }
    Rect r = n.rect.Outset(reach + 1);
    const Rect& c = clips_.back();
    return r.Right() < c.x || r.x > c.Right() || r.Bottom() < c.y || r.y > c.Bottom();
  }
  void Blurred(NodeId id) {
    const ui::Node& n = t_.At(id);
    const Style& s = n.style;
    const ImageContent* img = n.Image();
    bool plainImage =
        img && n.firstChild == kNoNode && !s.background.Visible() && s.shadows.empty() && !n.paint;
    if (plainImage) {
      // A blurred picture (a backdrop) is cached per bitmap and size.
      Rect box = n.rect.Inset(Add(s.padding, s.border));
      p_.DrawBlurredImage(img->bitmap, box, img->fit, s.blur, 1, s.radius);
      return;
    }
    p_.Blurred(s.blur, n.rect.Outset(s.blur * 3), [&] { Body(id); });
  }

  void Body(NodeId id) {
    const ui::Node& n = t_.At(id);
    const Style& s = n.style;
    const Rect& r = n.rect;
    for (auto it = s.shadows.rbegin(); it != s.shadows.rend(); ++it) {
      if (!it->inset) p_.DropShadow(r, s.radius, *it);
    }
    p_.FillRoundRect(r, s.radius, s.background);
    for (auto it = s.shadows.rbegin(); it != s.shadows.rend(); ++it) {
      if (it->inset) p_.InsetShadow(r, s.radius, *it);
    }
    const Insets& b = s.border;
    if (b.top > 0 || b.right > 0 || b.bottom > 0 || b.left > 0) {
      p_.Borders(r, s.radius, b, std::span<const Color, 4>(s.borderColor, 4));
    }
    if (s.insetStroke > 0) p_.StrokeRoundRect(r, s.radius, s.insetStroke, s.insetStrokeColor);
    Content(n);
    if (n.paint) {
      p_.SetTextColor(n.text.color);
      p_.SetCurrentNode(&n);
      n.paint(p_, r);
    }
    if (n.firstChild != kNoNode) {
      if (s.clip || s.scrollX || s.scrollY) {
        Rect pad = r.Inset(b);
        clips_.push_back(clips_.empty() ? pad : pad.Intersect(clips_.back()));
        p_.Clipped(pad, Inner(s.radius, b), [&] { Children(id); });
        clips_.pop_back();
      } else {
        Children(id);
      }
    }
    if (s.ring > 0 && s.ringColor.a > 0) {
      float out = s.ringOffset + s.ring;
      p_.StrokeRoundRect(r.Outset(out), s.radius.Grown(out), s.ring, s.ringColor);
    }
  }

  void Content(const ui::Node& n) {
    const Style& s = n.style;
    Insets in = Add(s.padding, s.border);
    Rect box = n.rect.Inset(in);
    if (const TextContent* tc = n.Text()) {
      if (tc->paragraph) p_.DrawParagraph(*tc->paragraph, box.Origin(), n.text.color, box.w);
    } else if (const ImageContent* ic = n.Image()) {
      p_.DrawImage(ic->bitmap, box, ic->fit, ic->sampling, 1, Inner(s.radius, in));
    } else if (const IconContent* ic = n.Icon()) {
      std::optional<Color> tint;
      if (ic->tinted) tint = ic->tint ? *ic->tint : n.text.color;
      p_.DrawSvg(ic->svg, box, tint);
    }
  }

  void Children(NodeId id) {
    bool layered = false;
    t_.ForChildren(id, [&](NodeId c) { layered = layered || t_.At(c).style.z != 0; });
    if (!layered) {
      t_.ForChildren(id, [&](NodeId c) { Node(c); });
      return;
    }
    std::vector<NodeId> order;
    t_.ForChildren(id, [&](NodeId c) { order.push_back(c); });
    std::stable_sort(order.begin(), order.end(),
                     [&](NodeId a, NodeId b) { return t_.At(a).style.z < t_.At(b).style.z; });
    for (NodeId c : order) Node(c);
  }

  Frame& f_;
  const Tree& t_;
  Painter& p_;
  std::vector<Rect> clips_;  // the clip in layout coordinates, innermost last
};

}  // namespace

void PaintFrame(Frame& frame, paint::Canvas& canvas) {
  if (frame.GetTree().Root() == kNoNode) return;
  Painter p(canvas.Cairo(), canvas.Scale(), frame);
  TreePainter(frame, p).Node(frame.GetTree().Root());
}

image::Bitmap RenderFrame(Frame& frame) {
  const Env& env = frame.GetEnv();
  int w = std::max(1, int(std::ceil(env.size.w * env.scale)));
  int h = std::max(1, int(std::ceil(env.size.h * env.scale)));
  // Painted straight into the bitmap's own words (cairo's ARGB32 rows are
  // whole words, no padding), not into a surface copied out afterwards: at
  // 2x a frame is megabytes, and the copy cost as much as painting it.
  if (cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w) != w * 4) return {};
  std::vector<uint32_t> words(size_t(w) * size_t(h));  // transparent, as a new surface
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(words.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return {};
  }
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, env.scale, env.scale);
  {
    paint::Canvas canvas(cr, env.scale);
    PaintFrame(frame, canvas);
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  return image::Bitmap::FromPremultiplied(w, h, std::move(words));
}

image::Bitmap RenderView(const View& view, const Env& env) {
  Store store;
  Frame f = BuildFrame(store, env, view);
  return RenderFrame(f);
}

}  // namespace sonavel::framework::ui
