// The values controls, scroll views, overlays and animations take and keep.
//
// The builders themselves are `Ctx` functions (ctx.h): each builds ordinary
// elements, returns the `El` of the control for styling and queries, and
// keeps its own state under the control's key. What a control reports for a
// frame is asked on its `El`: `Changed()` (the user changed the bound value),
// `Clicked()`, `Submitted()`, `Chosen()`…
//
//   ui::ScrollState& list = panel.scroll;            // caller-owned, outlives the frame
//   c.Scroll("list", list).Grow(1).Children([&] { ... });
//   if (revealed) list.ScrollTo({0, y});            // animated: spring, about 500 ms
//
//   c.MenuButton(c.TextButton("opts", "Options"), [&](ui::Menu& m) {
//     if (m.Item("Add station by URL…", {.accel = {'n', ui::kModPrimary}})) OpenAddForm();
//     m.Separator();
//     m.Check("Show bit rates", showRates);        // toggles the bool when chosen
//     m.Submenu("Sort", [&](ui::Menu& s) { if (s.Radio("By name", sort == 0)) sort = 0; });
//   });
//
// Thread safety: plain values used on the UI thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/geom/geom.h"
#include "framework/image/svg.h"
#include "framework/ui/env.h"
#include "framework/ui/input.h"
#include "framework/ui/style.h"

namespace sonavel::framework::ui {

class Ctx;

// ---- buttons ----

enum class ButtonKind : uint8_t {
  Plain,    // text in the accent colour on no background; hover shows the surface
  Primary,  // accent background, accent text colour
  Danger,   // danger background
};

// ---- sliders ----

struct SliderOpts {
  float min = 0, max = 1;
  float step = 0;         // values snap to min + k·step (0: continuous)
  float keyStep = 0;      // arrow keys; 0: step, or a twentieth of the range
  float pageStep = 0;     // Page Up/Down; 0: ten key steps
  bool vertical = false;  // max at the top
  float wheelStep = 0;    // a wheel event over it changes the value by this (0: wheels pass)
  // The value moves by itself (a playing position): screen readers hear
  // of the person's changes only, not of every step it takes alone.
  bool moves = false;
};

// ---- text inputs ----

struct TextOpts {
  std::string placeholder;  // shown while empty; the pointer passes through it
  bool masked = false;      // shows "•" per character; copying is refused
  bool readOnly = false;    // selectable and copyable, not editable
  size_t maxRunes = 0;      // refuses input past this many characters (0: no limit)
};

// ---- scrolling ----

enum class Axis : uint8_t { X, Y, Both };

// The scroll state a caller owns and binds a scroll view to. The caller may
// set `offset` at any time (it is clamped to the content when the view is
// laid out); the view fills in `max` and `viewport` from its last layout.
// It must outlive the frame being built (a field of a long-lived view
// object, or `Ctx::State<ScrollState>(key)`).
//
// Keys: while the keyboard focus is inside the view (on it, or on an
// element it holds), the keys nobody else used in the frame scroll it: Up
// and Down (Left and Right across) by a line of 40 px, Page Up and Page
// Down, Space and Shift+Space by a page (the view's length less a line, at
// least a line), Home and End, Ctrl+Home and Ctrl+End to the ends (down a
// view that scrolls down, across one that only scrolls across). "Nobody
// else" means: not taken by a focused text field, slider or focus group,
// not a click of a focused button, and not asked for by the view itself
// (`Ctx::KeyPressed`, `El::KeyPressed`) anywhere in the frame. A key goes
// to the innermost such view that can still move that way, else outwards.
struct ScrollState {
  Point offset;
  Point max;             // largest offset (0 when the content fits)
  Size viewport;         // the view's size
  bool gliding = false;  // an animated scroll-to runs

  // Scrolls to `target` (clamped to 0..max) with a spring of about 500 ms
  // without bounce; jumps when `animate` is false or motion is reduced.
  void ScrollTo(Point target, bool animate = true);
  void StopGlide() { gliding = false, pending_ = false; }

  // ---- the view's bookkeeping ----
  Point from_, to_;
  Time start_{};
  bool pending_ = false, animate_ = true;
  Time lastMoved_{};  // when the offset last changed (scroll bars show after it)
  Point applied_;     // the offset given to the last layout
};

struct ScrollOpts {
  bool bars = true;  // overlay scroll bars (the theme's style) while hovered or moving
  // The view itself is a tab stop and takes the focus when pressed (for
  // content without focusable elements: a text pane, a log), so that its
  // keys scroll it; a keyboard focus ring is drawn inside its edge.
  bool focusable = false;
  // The content keeps clear of the bars: the view pads the sides they take
  // (the right for the vertical bar, the bottom for the horizontal one) by
  // the bar's room (`ScrollbarStyle::Room`), so that text reaching the
  // view's edge never runs under a thumb. For content without a margin of
  // its own on those sides; a padding the caller sets later replaces it.
  bool clearOfBars = false;
};

// ---- long lists ----

class El;

// A row moved by the user to a new place (reorder lists): the caller moves
// its item from `from` to `to` (indices before the move).
struct ListMove {
  size_t from = 0, to = 0;
  friend bool operator==(const ListMove&, const ListMove&) = default;
};

struct ListOpts {
  float estimate = 40;   // a row's height until it has been laid out once
  int margin = 6;        // rows built beyond each end of the view
  bool windowed = true;  // false: every row is built (a plain list)
  bool reorder = false;  // rows can be dragged to a new place (ListState::TakeMove)
  std::string label;     // the list's accessible name
};

// The state of a list (Ctx::List) that a caller owns, as a ScrollState.
//
//   ui::ListState& eps = view.episodes;
//   c.List("episodes", eps, items.size(),
//          [&](size_t i) { return "ep:" + items[i].id; },
//          [&](size_t i, ui::El row) {
//            row.Padding(8, 12).Selected(items[i].id == sel).Children([&] {
//              c.Text(items[i].title).Lines(2);
//            });
//            if (row.Clicked()) sel = items[i].id;
//          },
//          {.estimate = 56, .reorder = true, .label = "Episodes"}).Grow(1);
//   if (auto m = eps.TakeMove()) MoveItem(m->from, m->to);
//
// Rows: the list makes each row element (a list item, focusable, told its
// place in the list) under the key `keyOf(index)`, which must be stable for
// an item and unique in the list; the view styles it and builds its
// children. Only the rows that meet the view, `margin` rows on each side,
// the focused row and a dragged one are built; spacers stand for the rest.
// A row's height is measured the first time it is laid out and kept under
// its key (again when the view's width changes or after Remeasure); rows
// never built count as `estimate`.
//
// Anchoring: the first row in view keeps its place on screen when rows
// above it are added, removed or measured, unless the list shows its very
// top. Keys: on a focused row, Up and Down move the focus by a row, Page Up
// and Page Down by a view, Home and End to the first and last rows, built
// or not (the list scrolls to show them); one row is a tab stop. Dragging a
// row (`reorder`) moves it with the pointer, scrolls near the view's edges,
// and on release reports the row under its centre as the new place.
//
// The list reads `keyOf` for every row only in a frame where the row count
// or the keys of the built rows changed; other frames cost in proportion to
// the rows built.
struct ListState {
  ScrollState scroll;

  // The row the user moved in this frame, once.
  std::optional<ListMove> TakeMove() { return std::exchange(move_, std::nullopt); }
  // Shows the row at `index` (from the next frame).
  void Reveal(size_t index) { reveal_ = index; }
  // Forgets every measured height (rows changed their content's height).
  void Remeasure() { remeasure_ = true; }
  // The rows built in the last frame: [first, end) around the view.
  size_t First() const { return first_; }
  size_t End() const { return end_; }

  // ---- the list's bookkeeping ----
  std::optional<ListMove> move_;
  std::optional<size_t> reveal_;
  bool remeasure_ = false;
  size_t first_ = 0, end_ = 0;
  size_t count_ = 0;
  bool known_ = false;                               // heights_ and tops_ match the rows
  float width_ = -1;                                 // the view's width they were measured at
  std::unordered_map<std::string, float> measured_;  // key -> height
  std::vector<float> heights_;                       // per row: measured or estimated
  std::vector<double> tops_;                         // count + 1 prefix sums
  bool topsStale_ = false;
  std::vector<std::pair<size_t, std::string>> built_;  // last frame's rows
  std::string anchorKey_;
  size_t anchorIndex_ = 0;
  double anchorDelta_ = 0;  // the anchor's top less the scroll offset
  std::string lastFocus_;
  std::string dragKey_;
  size_t dragFrom_ = 0;
  float dragScroll0_ = 0;
};

using ListKeyFn = std::function<std::string(size_t index)>;
using ListRowFn = std::function<void(size_t index, El row)>;

// ---- overlays ----

// A layer above the window's content (Ctx::Layer). Popovers, menus, dialogs,
// toasts and tooltips are layers; views rarely make one directly.
struct LayerOpts {
  bool modal = false;  // a backdrop blocks the window below; Tab stays inside
  // How the layer (a column the size of the window) places the content
  // when it has no anchor: stretched across at the top by default.
  ui::Justify justify = ui::Justify::Start;
  ui::Align align = ui::Align::Stretch;
  Color backdrop;                // modal: drawn over the window (transparent: none)
  bool dismissOnOutside = true;  // a press outside the content (or on the backdrop)
  bool dismissOnEscape = true;
  std::string anchorKey;         // presses on this element are not outside
  bool takeFocus = false;        // focus moves inside when it opens
  std::string initialFocus;      // that element ("" the first tab stop inside)
  std::optional<Anchor> anchor;  // content placed at an anchor (else filling the window)
};

struct PopoverOpts {
  Anchor::Side side = Anchor::Side::Below;
  ui::Align align = ui::Align::Start;
  float gap = 4;
  bool takeFocus = false;  // the first tab stop (or initialFocus) takes the focus on opening
  std::string initialFocus;
};

enum class DialogPlacement : uint8_t {
  Center,  // centred card
  Bottom,  // a sheet on the bottom edge, stretched across
};

struct DialogOpts {
  DialogPlacement placement = DialogPlacement::Center;
  Color backdrop = Color::Rgba(0, 0, 0, 89);
  bool dismissOnBackdrop = true;
  bool dismissOnEscape = true;
  std::string initialFocus;  // "" the first tab stop inside
  std::string label;         // the dialog's accessible name (what it is about)
};

// ---- menus ----

struct MenuItemOpts {
  std::string key;  // the item's element key ("" derived from the menu and position)
  bool disabled = false;
  Chord accel;  // shown at the end of the row ("Ctrl+Q")
  const image::VectorImage* icon = nullptr;
  std::string description;
};

// Builds the items of an open popup menu. The menu's builder runs every
// frame while the menu is open; an item reports true in the frame the user
// chooses it, once, and the menu closes (with its submenus).
class Menu {
 public:
  Menu(Ctx& c, std::string key, Menu* parent) : c_(c), key_(std::move(key)), parent_(parent) {}

  bool Item(std::string_view label, const MenuItemOpts& o = {});
  // Toggles `checked` when chosen and reports true.
  bool Check(std::string_view label, bool& checked, const MenuItemOpts& o = {});
  bool Radio(std::string_view label, bool selected, const MenuItemOpts& o = {});
  void Separator();
  void Submenu(std::string_view label, const std::function<void(Menu&)>& build,
               const MenuItemOpts& o = {});
  const std::string& Key() const { return key_; }
  // The first item that can be chosen ("" none), once built.
  const std::string& FirstItem() const { return first_; }
  // An item was chosen in this frame (the menu closes).
  bool Done() const;

 private:
  bool Row(std::string_view label, const MenuItemOpts& o, Role role, bool mark, bool sub);
  std::string NextKey(const MenuItemOpts& o);
  void Close();
  Ctx& c_;
  std::string key_;
  Menu* parent_;
  int index_ = 0;
  bool done_ = false;
  std::string first_;
};
using MenuFn = std::function<void(Menu&)>;

// ---- toasts ----

// A short notice at the bottom of the window. Adding one whose key is shown
// replaces it in place (the replaced toast's close callback does not run:
// its key lives on in the new one).
struct ToastSpec {
  std::string key;
  std::string title;
  std::string description;
  std::string actionLabel;        // "" no action button
  std::function<void()> action;   // runs once when the action is clicked (the toast then closes)
  std::function<void()> onClose;  // runs once when the toast goes (timeout, close, action)
  Duration timeout = std::chrono::seconds(4);  // 0: until closed
  // The close button's accessible name: it has no text of its own, so a
  // screen reader speaks this, which the caller gives in the UI language.
  std::string closeLabel = "Close";
};

// Whether every toast stays until its action or close, whatever its
// timeout: a switch of the program built for tests, whose road tests read a
// toast before they answer it and must not lose it to a starved machine's
// clock. Off unless set; any thread.
void KeepToasts(bool keep);

// ---- animation ----

// An easing curve from 0 to 1.
struct Curve {
  enum class Kind : uint8_t { Linear, EaseOut, Bezier };
  Kind kind = Kind::EaseOut;
  float x1 = 0, y1 = 0, x2 = 1, y2 = 1;
  static Curve Linear() { return {Kind::Linear}; }
  static Curve EaseOut() { return {Kind::EaseOut}; }  // cubic: 1 − (1 − t)³
  // CSS cubic-bezier(x1, y1, x2, y2); x1 and x2 are clamped to 0..1.
  static Curve Bezier(float x1, float y1, float x2, float y2) {
    return {Kind::Bezier, x1, y1, x2, y2};
  }
  float At(float t) const;
};

struct Anim {
  Duration duration = std::chrono::milliseconds(200);
  Curve curve = Curve::EaseOut();
};

// A critically damped spring from 0 to 1 that arrives at `duration` (no
// overshoot), as scroll views glide.
float SpringAt(float t, float durationSeconds);

}  // namespace sonavel::framework::ui
