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
// Input: elements answer questions about the input since the previous
// frame while they are built (interact.h has the rules):
//
//   ui::El save = c.TextButton("save", "Save", ui::ButtonKind::Primary).Disabled(bad);
//   if (save.Clicked()) Submit();                    // pointer, Enter or Space
//   ui::El q = c.TextInput("q", query, {.placeholder = "Search stations…"}).Grow(1);
//   if (q.Submitted()) RecordSearch(query);
//   if (c.KeyPressed('f', ui::kModPrimary)) q.Focus();
//   auto d = c.Box("row:" + id).Drag();              // deltas add up to the pointer's move
//
// Ask about an element after its key and its Disabled state are set.
//
// Thread safety: a Ctx is used by the thread building the frame only.
#pragma once

#include <functional>
#include <memory>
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
#include "framework/ui/controls.h"
#include "framework/ui/env.h"
#include "framework/ui/host.h"
#include "framework/ui/input.h"
#include "framework/ui/interact.h"
#include "framework/ui/node.h"
#include "framework/ui/store.h"
#include "framework/ui/style.h"
#include "framework/ui/theme.h"
#include "framework/ui/video.h"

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
  // A list item's place: `position` from 1 among `count` items.
  El InSet(int position, int count) const;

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
  El Ring(float width, Color c, float offset = 0) const;
  El Shadow(const paint::Shadow& s) const;  // adds one (drop or inset)
  El ClearShadows() const;
  El Blur(float radius) const;
  El Translate(float dx, float dy) const;
  El Scale(float s) const { return Scale(s, s); }
  El Scale(float sx, float sy) const;
  El Rotate(float degrees) const;

  // ---- text (this element and its descendants) ----
  El TextColor(Color c) const;
  El FontSize(float px) const;
  El FontWeight(int w) const;
  El FontFamily(std::string_view f) const;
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
  El Paint(PaintFn fn) const;            // draws after the background, before the children
  El PassThrough(bool on = true) const;  // not a pointer target itself (its children may be)
  // Neither the element nor its subtree takes the pointer (what lies below
  // does); focus and keys still reach the controls inside.
  El PassThroughAll(bool on = true) const;
  El DragRegion(bool on = true) const;

  // ---- pointer ----
  // The pointer is over the element or one of its descendants.
  bool Hovered() const;
  // Hovered without a break for at least `dwell` (asks for a frame for then).
  bool HoveredFor(Duration dwell) const;
  // A press target: presses on it and its descendants go to it. Pressed,
  // PressStarted, Clicked and Drag make the element one themselves.
  El Pressable(bool on = true) const;
  bool Pressed() const;                     // held by a press that began on it
  bool PressStarted(int button = 1) const;  // a press began on it in this frame
  bool Released() const;                    // its press ended in this frame
  // Clicked in this frame (a primary click also by Enter or Space while
  // focused); never while disabled.
  bool Clicked(int button = 1) const;
  bool DoubleClicked() const;
  bool RightClicked() const { return Clicked(3); }
  ui::Drag Drag() const;
  // The pointer relative to the element's bounds in the last frame (also
  // when outside them); none when the pointer is outside the window or the
  // element was not shown.
  std::optional<Point> PointerPos() const;
  El Cursor(ui::Cursor c) const;
  El HidePointer(bool on = true) const;

  // ---- wheel ----
  // Wheel events over the element in this frame; set `consumed` on those
  // used, so enclosing scroll views leave them alone.
  std::vector<ui::Wheel*> Wheels() const;
  // Wheel events over it go to it before any enclosing scroll view (from the
  // next event on; keep setting it every frame).
  El WheelTaker(bool on = true) const;

  // ---- focus and keys ----
  El TabStop(bool on) const;       // focusable but skipped by Tab when false
  El FocusOnPress(bool on) const;  // false: a press on it leaves the focus where it is
  El KeepsFocus(bool on = true) const;
  // Arrow keys move the focus among its focusable elements (along an axis:
  // X uses Left and Right only, leaving Up and Down to the focused element).
  El FocusGroup(Axis axis = Axis::Both) const;
  bool Focused() const;
  bool FocusVisible() const;  // focused by the keyboard (show a ring)
  bool FocusWithin() const;
  El Focus() const;  // takes the keyboard focus now (makes the element focusable)
  El Blur() const;   // drops the focus when it is here
  El ScrollIntoView() const;
  // A key pressed in this frame while the element is focused (modifiers exact).
  bool KeyPressed(int32_t key, uint32_t mods = 0) const;

  // ---- what controls report for this frame ----
  bool Changed() const;    // the user changed the bound value
  bool Submitted() const;  // Enter in a text input
  bool Escaped() const;    // Escape in a focused text input
  bool FocusGained() const;
  bool FocusLost() const;
  // Text inputs: selects the whole text; the selection's length in characters.
  El SelectAll() const;
  int SelectionLength() const;
  // Comboboxes: the popup is open; the user typed since it opened; the item
  // chosen in this frame (its identifier). Combobox items: highlighted by
  // the pointer or by Up and Down in the field.
  bool PopupOpen() const;
  bool Filtering() const;
  std::optional<std::string> Chosen() const;
  bool Highlighted() const;

 private:
  std::string InputKey() const;  // KeyString, asked once per call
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
  // A video's current picture, letterboxed into the element (video.h).
  El Video(std::shared_ptr<const VideoSurface> source);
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

  // ---- input (see interact.h) ----
  Interaction& Input() { return store_.Extension<Interaction>(); }
  // The pointer in window coordinates; none when outside the window.
  std::optional<Point> Pointer() { return Input().Pointer(); }
  // A key pressed in this frame that no focused control took, with exactly
  // these modifiers (Shift included). Marks it used: the first asker gets it.
  bool KeyPressed(int32_t key, uint32_t mods = 0);
  std::span<Interaction::KeyPress> Keys() { return Input().Keys(); }
  // Text typed while no text input had the focus.
  const std::string& TypedText() { return Input().WindowText(); }
  std::span<ui::Wheel> Wheels() { return Input().AllWheels(); }
  const std::string& FocusedKey() { return Input().FocusedKey(); }
  void Blur() { Input().Blur(); }
  bool WindowFocused() { return Input().WindowFocused(); }
  ui::Host& Host() { return store_.Extension<ui::Host>(); }
  // Queues a text for screen readers.
  void Announce(std::string_view text);

  // ---- controls (controls.h) ----
  // A pressable box: focusable, a button to assistive technology, clicked by
  // pointer, Enter and Space. Style it from its Hovered/Pressed/FocusVisible.
  El Button(std::string_view key, ui::Role role = ui::Role::Button);
  El TextButton(std::string_view key, std::string_view label, ButtonKind kind = ButtonKind::Plain);
  El Checkbox(std::string_view key, bool& checked, std::string_view label);
  // One of several labels; arrows move between them. Items are keyed
  // key + ":" + index.
  El Segmented(std::string_view key, int& selected, std::span<const std::string> labels);
  El Tabs(std::string_view key, int& selected, std::span<const std::string> labels);
  // A drop-down: a button showing the option, a menu of the options.
  El Select(std::string_view key, int& selected, std::span<const std::string> options);
  El Slider(std::string_view key, float& value, const SliderOpts& o = {});
  El TextInput(std::string_view key, std::string& text, const TextOpts& o = {});
  El TextArea(std::string_view key, std::string& text, const TextOpts& o = {});
  El SelectableText(std::string_view key, std::string_view text);
  // Combobox primitives: a text input that owns a popup of items the caller
  // lists (and ranks); the items report to the field (PopupOpen, Filtering,
  // Chosen on the field's El, asked after the popup is built).
  El ComboField(std::string_view key, std::string& text, const TextOpts& o = {});
  void ComboPopup(std::string_view key, const std::function<void()>& items,
                  const PopoverOpts& o = {});
  El ComboItem(std::string_view combo, std::string_view id);

  // ---- scrolling ----
  // A clipping box whose children scroll on `axis`, bound to `s` (wheel,
  // scroll bars, keys while the focus is inside: controls.h).
  El Scroll(std::string_view key, ScrollState& s, Axis axis = Axis::Y, const ScrollOpts& o = {});

  // ---- long lists ----
  // A scrolling list of `count` rows, each built by `row` into the row
  // element the list made for it (keyed `keyOf(index)`): only the rows in
  // view and a margin around them are built (controls.h, ListState).
  // Returns the scroll view, the list to assistive technology.
  El List(std::string_view key, ListState& s, size_t count, const ListKeyFn& keyOf,
          const ListRowFn& row, const ListOpts& o = {});

  // ---- overlays ----
  // Builds `content` on a layer above the window (absolute, full window,
  // pass-through unless modal); returns the layer's content box.
  El Layer(std::string_view key, const LayerOpts& o, const std::function<void()>& content);
  // An anchored popover while `open`; the toolkit clears `open` when the
  // user presses outside it (the anchor excepted) or presses Escape.
  // Returns whether it is open after the call.
  bool Popover(std::string_view key, bool& open, El anchor, const std::function<void()>& content,
               const PopoverOpts& o = {});
  // A modal dialog or bottom sheet over a backdrop while `open`; cleared on
  // a backdrop press or Escape. `content` builds the card.
  bool Dialog(std::string_view key, bool& open, const std::function<void()>& content,
              const DialogOpts& o = {});
  // A menu opened by clicking `anchor` (below it, or at the pointer when the
  // window does not use popover menus). Returns whether it is open.
  bool MenuButton(El anchor, const MenuFn& build);
  // A menu opened by a right click on `target` (or the Menu key while focused).
  bool ContextMenu(El target, const MenuFn& build);
  // Shows a toast (replacing one with the same key in place).
  void Toast(ToastSpec t);

  // ---- animation ----
  // A value moving to `target` along the curve; a new target starts from the
  // current value. Jumps when motion is reduced. Asks for frames while moving.
  float Animate(std::string_view key, float target, const Anim& a = {});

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
  // The frame number being built (per window, from 1).
  uint64_t FrameNumber() const { return store_.FrameCount() + 1; }
  // The toolkit's own overlays (toasts, tooltips), drawn after the view.
  void FinishFrame();
  // Moves the current place: builds `build` as children of `parent`.
  void BuildUnder(NodeId parent, const std::function<void()>& build);

 private:
  // A scroll view built in this frame, for the keys left over at its end.
  struct ScrollView {
    std::string key;
    NodeId id;
    ScrollState* state;
    bool x, y;
  };
  void ScrollByKeys();
  El New(std::string_view key);
  Frame& frame_;
  Store& store_;
  std::vector<NodeId> open_;
  std::vector<const ui::Theme*> themes_;
  std::vector<InputEvent> events_;
  std::vector<ScrollView> scrollViews_;  // in build order: outer views first
};

// A builder threw inside Contain.
inline const base::ErrorId ErrBuildFailed{"ui: build failed"};

}  // namespace sonavel::framework::ui
