// The style of an element: flex layout, box decoration, text, transform.
//
// Every element has one `Style`; the builder (`El` in ctx.h) sets its fields
// with chained calls, so a view rarely touches this struct directly. Values
// are logical pixels unless a `Dim` says otherwise.
//
// Layout is a flexbox subset with CSS semantics where CSS has one: row,
// column and their reverses; gaps; padding and borders inside the box,
// margins (negative allowed) outside; grow, shrink (default 1) and basis;
// fixed, percentage and viewport sizes with minimum and maximum; aspect
// ratio; align-items/align-self and justify-content; wrapping; absolute
// children placed by edge offsets relative to the parent's padding box, with
// z-order. The automatic minimum size of an item is its content's minimum
// (a one-line text's whole width, a container's children), 0 for clipped or
// scrolling items; `MinWidth(0)` lets a text shrink and end in "…".
//
// Direction: right-to-left mirrors rows (the first child on the right),
// start/end alignment and text; children inherit it and may override it.
// Left/right padding, margins and absolute offsets stay physical.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "framework/geom/geom.h"
#include "framework/paint/canvas.h"
#include "framework/text/text.h"

namespace sonavel::framework::ui {

// A length: auto, pixels, percent of the parent's content box, or percent of
// the window's width or height.
struct Dim {
  enum class Unit : uint8_t { Auto, Px, Percent, Vw, Vh };
  Unit unit = Unit::Auto;
  float value = 0;
  constexpr Dim() = default;
  constexpr Dim(float px) : unit(Unit::Px), value(px) {}  // NOLINT: plain numbers are pixels
  constexpr Dim(Unit u, float v) : unit(u), value(v) {}
  bool IsAuto() const { return unit == Unit::Auto; }
  friend bool operator==(const Dim&, const Dim&) = default;
};
inline constexpr Dim Px(float v) { return Dim(Dim::Unit::Px, v); }
inline constexpr Dim Pct(float v) { return Dim(Dim::Unit::Percent, v); }
inline constexpr Dim Vw(float v) { return Dim(Dim::Unit::Vw, v); }
inline constexpr Dim Vh(float v) { return Dim(Dim::Unit::Vh, v); }
inline constexpr Dim kAuto{};

enum class FlexDir : uint8_t { Row, Column, RowReverse, ColumnReverse };
// Cross-axis alignment; Auto (for AlignSelf) means the parent's AlignItems.
enum class Align : uint8_t { Auto, Start, Center, End, Stretch };
enum class Justify : uint8_t { Start, Center, End, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Position : uint8_t { InFlow, Absolute };
enum class Direction : uint8_t { Inherit, Ltr, Rtl };

// Accessibility roles; the accessibility tree reads them, tests query them.
enum class Role : uint8_t {
  None,
  Group,
  Text,
  Heading,
  Image,
  Button,
  Link,
  Checkbox,
  Radio,
  Switch,
  Slider,
  TextField,
  TabList,
  Tab,
  List,
  ListItem,
  Menu,
  MenuItem,
  Dialog,
  Alert,
  ProgressBar,
  ComboBox,
  CheckMenuItem,
  RadioMenuItem,
  Separator,
  Tooltip,
  Notification,  // a message told without the focus moving (shown as it changes)
  Hidden,        // the element and its subtree are left out of the accessibility tree
};

// Where an absolutely placed element goes relative to an anchor rectangle
// (popovers, menus, tooltips). The layout measures the element, puts it on
// `side` of the anchor `gap` pixels away, aligned along that side, moves it to
// the opposite side when it does not fit in its parent there but fits on the
// other, and finally keeps it inside the parent's padding box where it can.
struct Anchor {
  enum class Side : uint8_t { Below, Above, After, Before };  // After: to the right in LTR
  Rect to;                                                    // window coordinates
  int32_t node = -1;  // or: an element of the same frame, placed at its laid-out box
  Side side = Side::Below;
  ui::Align align = ui::Align::Start;  // Start: the leading edges line up (mirrored in RTL)
  float gap = 4;
  bool rtl = false;
  float edge = 0;  // kept at least this far inside `within` (a tooltip off the window's edge)
};

// The top left of a box of size `box` placed at the anchor inside `within`.
Point AnchoredOrigin(const Anchor& a, Size box, const Rect& within);

// Text style fields an element sets for itself and its descendants; unset
// fields are inherited from the parent (the root inherits the theme's).
struct TextStyleOverride {
  std::optional<std::string> family;
  std::optional<float> size;
  std::optional<int> weight;
  std::optional<bool> italic;
  std::optional<float> letterSpacing;
  std::optional<text::LineHeight> lineHeight;
  std::optional<text::Align> align;
  std::optional<bool> underline;
  std::optional<Color> color;
};

struct Transform {
  float dx = 0, dy = 0;
  float sx = 1, sy = 1;
  float rotate = 0;             // degrees, clockwise
  std::optional<Point> origin;  // from the element's top left; default its centre
  bool IsIdentity() const { return dx == 0 && dy == 0 && sx == 1 && sy == 1 && rotate == 0; }
};

struct Style {
  // ---- layout ----
  FlexDir dir = FlexDir::Column;
  bool wrap = false;
  float rowGap = 0,
        columnGap = 0;             // CSS: rowGap between rows (vertical), columnGap between columns
  Insets padding, margin, border;  // border widths take room like padding
  float grow = 0, shrink = 1;
  Dim basis;
  Dim width, height;
  Dim minWidth, minHeight;  // Auto: the automatic minimum
  Dim maxWidth, maxHeight;  // Auto: none
  float aspect = 0;         // width / height; 0: none
  Align alignItems = Align::Stretch;
  Align alignSelf = Align::Auto;
  Justify justify = Justify::Start;
  Position position = Position::InFlow;
  Dim left, top, right, bottom;  // absolute offsets; Auto: unset
  std::optional<Anchor> anchor;  // absolute: placed at an anchor instead of by offsets
  int z = 0;
  bool hidden = false;  // built (its state kept) but takes no room and is not drawn
  Direction direction = Direction::Inherit;
  bool scrollX = false, scrollY = false;  // children unbounded on the axis, offset by scroll
  Point scroll;                           // offset of the content when scrolling
  bool clip = false;

  // ---- decoration ----
  paint::Fill background;
  Corners radius;
  Color borderColor[4];   // top, right, bottom, left
  float insetStroke = 0;  // a stroke inside the edge that takes no room
  Color insetStrokeColor;
  float ring = 0, ringOffset = 0;  // an outline outside the edge (focus rings)
  Color ringColor;
  std::vector<paint::Shadow> shadows;  // drop and inset, in order
  float opacity = 1;                   // of the whole subtree
  float blur = 0;                      // of the whole subtree (Gaussian deviation)
  Transform transform;

  // ---- text (inherited) ----
  TextStyleOverride text;

  // ---- input hints read by the input layer ----
  bool passThrough = false;  // not a pointer target itself (its children may be)
  // Neither it nor anything inside it is a pointer target; the keyboard
  // still reaches its controls.
  bool passThroughAll = false;
  bool dragRegion = false;  // pressing and moving here moves the window
};

}  // namespace sonavel::framework::ui
