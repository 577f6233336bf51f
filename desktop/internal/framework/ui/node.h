// The element tree of one frame: nodes in an arena, linked to their parent,
// first and last child and next sibling, in creation order.
//
// Views never build nodes directly (they use `Ctx` and `El`); the layout,
// the painter, the application and the headless test context read them.
//
// Thread safety: a Tree belongs to the thread that built its frame (the UI
// thread, or a test).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "framework/geom/geom.h"
#include "framework/image/bitmap.h"
#include "framework/image/svg.h"
#include "framework/paint/canvas.h"
#include "framework/text/text.h"
#include "framework/ui/input.h"
#include "framework/ui/style.h"

namespace sonavel::framework::ui {

using NodeId = int32_t;
inline constexpr NodeId kNoNode = -1;

class Painter;
// Paints an element's own content; `box` is the element's border box.
using PaintFn = std::function<void(Painter& p, const Rect& box)>;

struct TextContent {
  text::RichText rich;
  int lines = 1;         // 1: one line; 0: wrapped without limit; n: wrapped, at most n
  bool ellipsis = true;  // cut with "…" where the box is too small
  // The paragraph drawn, laid out for the final box (set by the layout).
  std::shared_ptr<const text::Paragraph> paragraph;
  // The layout without a width limit, kept by the layout while it measures.
  mutable std::shared_ptr<const text::Paragraph> natural;
};

struct ImageContent {
  image::Bitmap bitmap;
  paint::Fit fit = paint::Fit::Cover;
  paint::Sampling sampling = paint::Sampling::Smooth;
};

struct IconContent {
  image::VectorImage svg;
  std::optional<Color> tint;  // none: the element's text colour
  bool tinted = true;         // false: drawn in the drawing's own colours
};

struct Access {
  Role role = Role::None;
  std::string label;
  std::string description;
  int level = 0;  // heading level
  bool disabled = false;
  bool selected = false;
  bool checked = false;
  bool expanded = false;
  bool expandable = false;  // it opens and closes something (Expanded was given)
  bool focusable = false;
  bool vertical = false;  // sliders: the value runs up and down
  bool hasValue = false;  // sliders and progress bars: value within min..max
  float value = 0, valueMin = 0, valueMax = 0;
  float valueStep = 0;  // the smallest change the keys make (0: any)
  // Sliders whose value moves by itself (a playing position): screen
  // readers are told only of the changes the person makes, counted here.
  bool valueMoves = false;
  uint32_t valueChanges = 0;
  // List items: position from 1 among `setSize` items (0: not said), for
  // lists that build only some of their rows.
  int posInSet = 0, setSize = 0;
  // Text fields: not editable; shown as bullets; the caret and the
  // selection in characters (caret -1: unknown).
  bool readOnly = false, masked = false;
  int caret = -1, selStart = 0, selEnd = 0;
  // Text fields: what was entered was refused; the description says why.
  bool invalid = false;
};

// What an element is for input. Set by `El` calls and the controls while the
// frame is built; the interaction layer reads the last frame's hints when the
// next input arrives (interact.h).
struct InputHints {
  bool press = false;        // a press target: clicks, presses and drags go to it
  bool takesWheel = false;   // wheel events over it skip enclosing scroll views
  bool tabStop = true;       // a focusable element Tab reaches
  bool focusOnPress = true;  // a press on it moves the focus to it
  bool keepsFocus =
      false;  // focused, it stays focused when the user presses where nothing takes focus
  bool focusGroup = false;  // arrow keys move the focus among its focusable descendants
  uint8_t groupAxis = 0;    // 0 all arrows, 1 Left and Right only, 2 Up and Down only
  bool textEntry = false;   // while focused, text and editing keys go to it
  bool multiline = false;   // a text entry that also takes Up, Down and Enter
  bool arrows = false;      // while focused, arrow, Home, End and page keys go to it
  bool layer = false;       // the root of an overlay layer (Ctx::Layer)
  bool cursorSet = false;
  Cursor cursor = Cursor::Default;
  bool hidePointer = false;
};

// The text style in effect at a node after inheritance.
struct ResolvedText {
  const std::string* family = nullptr;
  float size = 13;
  int weight = 400;
  bool italic = false;
  float letterSpacing = 0;
  text::LineHeight lineHeight;
  text::Align align = text::Align::Start;
  bool underline = false;
  Color color;
  text::Style ToStyle() const;
};

struct LayoutCache {
  struct Entry {
    float aw = 0, ah = 0;
    uint8_t mw = 0, mh = 0;
    Size out;
  };
  Entry entries[4];
  int count = 0, next = 0;
  float minContentWidth = -1;  // -1: not computed
};

struct Node {
  std::string key;  // explicit key; empty: derived from the parent's (see Tree::KeyOf)
  NodeId parent = kNoNode, firstChild = kNoNode, lastChild = kNoNode, next = kNoNode;
  int index = 0;  // position among the parent's children
  Style style;
  std::variant<std::monostate, TextContent, ImageContent, IconContent> content;
  PaintFn paint;
  Access access;
  InputHints input;

  // ---- set by the layout ----
  Rect rect;         // border box in window coordinates (transforms not applied)
  Size contentSize;  // extent of the children from the content box's origin
  bool rtl = false;
  ResolvedText text;
  LayoutCache cache;

  const TextContent* Text() const { return std::get_if<TextContent>(&content); }
  const ImageContent* Image() const { return std::get_if<ImageContent>(&content); }
  const IconContent* Icon() const { return std::get_if<IconContent>(&content); }
};

class Tree {
 public:
  Tree() = default;
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  NodeId Root() const { return nodes_.empty() ? kNoNode : 0; }
  size_t Size() const { return nodes_.size(); }
  const Node& At(NodeId id) const { return nodes_[size_t(id)]; }
  Node& At(NodeId id) { return nodes_[size_t(id)]; }

  // The node's key: its explicit key, else its parent's key (or, above it,
  // the nearest explicit key) followed by "/#" and its index.
  std::string KeyOf(NodeId id) const;
  // The first node built with this key (explicit or derived), or kNoNode.
  NodeId Find(std::string_view key) const;
  // Children in order.
  template <class F>
  void ForChildren(NodeId id, F&& f) const {
    for (NodeId c = At(id).firstChild; c != kNoNode; c = At(c).next) f(c);
  }
  // True when the node or an ancestor is hidden.
  bool HiddenInTree(NodeId id) const;

  // ---- building (Ctx) ----
  NodeId Add(NodeId parent);
  // Drops every node from `size` on and unlinks them from `parent`, whose
  // last child before them was `lastChild`.
  void Truncate(size_t size, NodeId parent, NodeId lastChild);
  void Reserve(size_t n) { nodes_.reserve(n); }
  // Indexes explicit keys for Find (called once the tree is complete).
  void IndexKeys();

 private:
  std::vector<Node> nodes_;
  std::unordered_map<std::string_view, NodeId> byKey_;
};

}  // namespace sonavel::framework::ui
