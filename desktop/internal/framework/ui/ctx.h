// Building a frame: the element builder.
//
// A view is a function of a `Ctx`, called once per frame on the UI thread.
// It creates elements at the current place (the open element's children, in
// order) and styles them through the `El` handle each call returns; an
// element's children are built inside `Children`. Everything is rebuilt every
// frame; what must outlive a frame lives under a key (`State`, `LastBounds`).
//
//   void Row(ui::Ctx& c, const Station& s, bool current) {
//     const ui::Theme& th = c.Theme();
//     c.Row("row:" + s.id)
//         .Height(48).Padding(0, 14).Gap(10).Radius(8)
//         .Align(ui::Align::Center)
//         .Background(current ? th.accent : th.surface)
//         .TextColor(current ? th.accentText : th.text)
//         .Children([&] {
//           c.Image(s.logo).Size(28, 28).Radius(6).Shrink(0);
//           c.Text(s.name).FontSize(14.5f).FontWeight(500).Grow(1).MinWidth(0);
//           c.Icon(icons.more, 16);                 // tinted with the row's text colour
//         });
//   }
//
// Keys: `El::Key` gives an element an explicit, stable key; elements without
// one are known by their parent's key followed by "/#" and their index.
// Keys find state and last frame's bounds, and tests find elements by them.
//
// Failing builders: `Contain` runs a builder and, when it throws, removes
// every element it created, so the caller can put a fallback in its place.
//
// Thread safety: a Ctx is used by the thread building the frame only.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "framework/image/bitmap.h"
#include "framework/image/svg.h"
#include "framework/paint/canvas.h"
#include "framework/text/text.h"
#include "framework/ui/env.h"
#include "framework/ui/input.h"
#include "framework/ui/node.h"
#include "framework/ui/store.h"
#include "framework/ui/style.h"
#include "framework/ui/theme.h"

namespace sonavel::framework::ui {

class Ctx;
class Frame;

// A handle to an element of the frame being built. Copy freely; valid until
// the frame is laid out. Setters return the handle for chaining.
class El {
 public:
  El(Ctx* c, NodeId id) : c_(c), id_(id) {}

  NodeId Id() const { return id_; }
  Node& GetNode() const;
  Style& GetStyle() const { return GetNode().style; }
  // The key the element is known by (explicit or derived).
  std::string KeyString() const;

  // Builds the element's children: `build` runs with this element as the
  // current place.
  El Children(const std::function<void()>& build) const;

  // ---- identity and accessibility ----
  El Key(std::string_view key) const;
  El Role(ui::Role r) const;
  El Label(std::string_view s) const;
  // Appends a description (a second one goes on a new line); empty: no change.
  El Description(std::string_view s) const;
  El HeadingLevel(int level) const;
  El Disabled(bool on = true) const;
  El Selected(bool on = true) const;
  El Checked(bool on = true) const;
  El Expanded(bool on = true) const;
  El Focusable(bool on = true) const;

  // ---- flex container ----
  El Direction(FlexDir d) const;
  El AsRow() const { return Direction(FlexDir::Row); }
  El AsColumn() const { return Direction(FlexDir::Column); }
  El Reversed() const;    // a row or column laid out from its end
  El Gap(float g) const;  // both gaps
  El Gap(float rowGap, float columnGap) const;
  El Wrap(bool on = true) const;
  El Align(ui::Align a) const;  // align-items
  El Justify(ui::Justify j) const;
  El Center() const;  // children centred on both axes

  // ---- item ----
  El Grow(float g) const;
  El Shrink(float s) const;
  El Basis(Dim d) const;
  El Fill() const { return Grow(1).Basis(0); }  // takes an equal share of free room
  El AlignSelf(ui::Align a) const;
  El Width(Dim d) const;
  El Height(Dim d) const;
  El Size(Dim w, Dim h) const { return Width(w).Height(h); }
  El MinWidth(Dim d) const;
  El MinHeight(Dim d) const;
  El MaxWidth(Dim d) const;
  El MaxHeight(Dim d) const;
  El AspectRatio(float widthOverHeight) const;
  El Padding(float all) const { return Padding(Insets::All(all)); }
  El Padding(float vertical, float horizontal) const {
    return Padding(Insets::VH(vertical, horizontal));
  }
  El Padding(const Insets& i) const;
  El Margin(float all) const { return Margin(Insets::All(all)); }
  El Margin(float vertical, float horizontal) const {
    return Margin(Insets::VH(vertical, horizontal));
  }
  El Margin(const Insets& i) const;

  // ---- absolute placement ----
  El Absolute() const;
  El Left(Dim d) const;
  El Top(Dim d) const;
  El Right(Dim d) const;
  El Bottom(Dim d) const;
  El Z(int z) const;

  // ---- presence ----
  El Hidden(bool on = true) const;  // kept (state and keys) but not laid out or drawn
  El Opacity(float o) const;        // of the subtree; 0 still takes room
  El Rtl(bool on = true) const;     // right-to-left for this subtree
  El Ltr() const;
  El Clip(bool on = true) const;   // children clipped to the rounded border box
  El ScrollX(float offset) const;  // children unbounded across, shown from offset
  El ScrollY(float offset) const;

  // ---- decoration ----
  El Background(const paint::Fill& f) const;
  El Radius(float r) const { return Radius(Corners::All(r)); }
  El Radius(const Corners& c) const;
  El Border(float width, Color c) const;
  El Border(const Insets& widths, Color c) const;
  El BorderSide(int side /* 0 top, 1 right, 2 bottom, 3 left */, float width, Color c) const;
  El InsetStroke(float width, Color c) const;
  El Ring(float width, Color c, float offset = 0) const;
  El Shadow(const paint::Shadow& s) const;  // adds one (drop or inset)
  El ClearShadows() const;
  El Blur(float radius) const;
  El Translate(float dx, float dy) const;
  El Scale(float s) const { return Scale(s, s); }
  El Scale(float sx, float sy) const;
  El Rotate(float degrees) const;
  El TransformOrigin(Point p) const;  // from the element's top left

  // ---- text (this element and its descendants) ----
  El TextColor(Color c) const;
  El FontSize(float px) const;
  El FontWeight(int w) const;
  El FontFamily(std::string_view f) const;
  El Italic(bool on = true) const;
  El Underline(bool on = true) const;
  El LetterSpacing(float px) const;
  El LineHeight(text::LineHeight lh) const;
  El TextAlign(text::Align a) const;
  // Text elements: 1 line (default), 0 wrapped without limit, n at most n lines.
  El Lines(int n) const;
  El Ellipsis(bool on) const;

  // ---- images ----
  El Fit(paint::Fit f) const;
  El Nearest(bool on = true) const;
  El Tint(std::optional<Color> c) const;  // icons: none = text colour
  El Untinted() const;                    // icons keep their own colours

  // ---- painting and input hints ----
  El Paint(PaintFn fn) const;  // draws after the background, before the children
  El PassThrough(bool on = true) const;
  El DragRegion(bool on = true) const;

 private:
  Ctx* c_;
  NodeId id_;
};

class Ctx {
 public:
  Ctx(Frame& frame, Store& store);
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // ---- the frame ----
  const Env& GetEnv() const;
  float Width() const { return GetEnv().size.w; }
  float Height() const { return GetEnv().size.h; }
  float Scale() const { return GetEnv().scale; }
  Time Now() const { return GetEnv().now; }
  const std::string& Language() const { return GetEnv().language; }
  const Preferences& Prefs() const { return GetEnv().prefs; }
  bool Transparent() const { return GetEnv().transparent; }
  // The current theme (the window's, or the one of an enclosing WithTheme).
  const ui::Theme& Theme() const { return *themes_.back(); }
  void WithTheme(const ui::Theme& t, const std::function<void()>& build);
  // Input that arrived since the previous frame.
  std::span<const InputEvent> Events() const { return events_; }

  // ---- elements ----
  El Root();                          // the window's element
  El Box(std::string_view key = {});  // a column that stretches its children
  El Row(std::string_view key = {});
  El Column(std::string_view key = {});
  El Spacer(float size = 0);  // grows when size is 0
  El Text(std::string_view s);
  El Rich(const text::RichText& r);
  El Image(const image::Bitmap& b);
  El Icon(const image::VectorImage& svg, float size);
  El Canvas(PaintFn fn);
  // The element currently open for children (the root outside any Children).
  El Current();
  // Whether the current place lays out right to left (its own or inherited
  // direction as set so far).
  bool Rtl() const;

  // ---- keys and retained state ----
  template <class T>
  T& State(std::string_view key) {
    return store_.State<T>(key);
  }
  std::optional<Rect> LastBounds(std::string_view key) const { return store_.LastBounds(key); }
  std::vector<Rect> LastLinkRegions(std::string_view key) const {
    return store_.LastLinkRegions(key);
  }
  Store& GetStore() { return store_; }

  // ---- frame requests ----
  void RequestFrame();                 // another frame as soon as possible
  void RequestFrameAfter(Duration d);  // a frame when d has passed from this frame's time
  void RequestFrameAt(Time t);
  void KeepAnimating(int fps);  // the next frame after 1/fps

  // ---- failing builders ----
  // Runs `build`; when it throws, every element it created is removed and the
  // current place restored. Errors: ErrBuildFailed with the exception's text.
  base::Result<void> Contain(const std::function<void()>& build);

  // ---- internal ----
  Tree& GetTree();
  Frame& GetFrame() { return frame_; }
  void Push(NodeId id) { open_.push_back(id); }
  void Pop() { open_.pop_back(); }

 private:
  El New(std::string_view key);
  Frame& frame_;
  Store& store_;
  std::vector<NodeId> open_;
  std::vector<const ui::Theme*> themes_;
  std::vector<InputEvent> events_;
};

// A builder threw inside Contain.
inline const base::ErrorId ErrBuildFailed{"ui: build failed"};

}  // namespace sonavel::framework::ui
