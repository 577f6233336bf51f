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
};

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
};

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
