/*
 * Builds the element tree of one frame. The context takes the pending input and makes a root node,
 * then adds each new node under the innermost entry of a stack of open elements. Most builders
 * return a handle, a context pointer and a node id, whose chained setters write straight into that
 * node's style, accessibility data or content. Nesting works by pushing an element, running a
 * callback and popping again, and a second stack holds the themes in force the same way. Scope
 * guards and the containment function put these stacks back when a builder throws.
 */
#include "framework/ui/ctx.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "framework/ui/frame.h"

namespace sonavel::framework::ui {

// ---- El ----

Node& El::GetNode() const { return c_->GetTree().At(id_); }
std::string El::KeyString() const { return c_->GetTree().KeyOf(id_); }

// Elements that `build` makes land under this one, because it is the innermost open element while
// the callback runs. The guard pops in its destructor, so a throwing builder doesn't leave the
// element open for its later siblings.
El El::Children(const std::function<void()>& build) const {
  struct Guard {
    Ctx* c;
    ~Guard() { c->Pop(); }
  };
  c_->Push(id_);
  Guard g{c_};
  build();
  return *this;
}

// Defines a setter that overwrites one field of the node and returns the handle for chaining. When
// the same setter is called twice, the last value stands.
#define SONAVEL_EL_SET(name, type, field) \
  El El::name(type v) const {             \
    GetNode().field = v;                  \
    return *this;                         \
  }

El El::Key(std::string_view key) const {
  GetNode().key = std::string(key);
  return *this;
}
SONAVEL_EL_SET(Role, ui::Role, access.role)
// A level makes the element a heading: screen readers list headings by
// their role, and read the level with it.
El El::HeadingLevel(int level) const {
  // A level of 0 or less is stored too but leaves the role as it was, so it doesn't turn an
  // existing heading back into something else.
  GetNode().access.level = level;
  if (level > 0) GetNode().access.role = ui::Role::Heading;
  return *this;
}
SONAVEL_EL_SET(Disabled, bool, access.disabled)
SONAVEL_EL_SET(Selected, bool, access.selected)
SONAVEL_EL_SET(Checked, bool, access.checked)
// Given at all, open or not: the element opens and closes something, and
// screen readers say which it is now.
El El::Expanded(bool on) const {
  GetNode().access.expanded = on;
  GetNode().access.expandable = true;
  return *this;
}
SONAVEL_EL_SET(Focusable, bool, access.focusable)

El El::InSet(int position, int count) const {
  GetNode().access.posInSet = position;
  GetNode().access.setSize = count;
  return *this;
}

El El::Label(std::string_view s) const {
  GetNode().access.label = std::string(s);
  return *this;
}

// Adds to the description instead of replacing it: "a" and then "b" gives two lines. Empty text
// adds neither a line nor a line break.
El El::Description(std::string_view s) const {
  if (s.empty()) return *this;
  std::string& d = GetNode().access.description;
  if (!d.empty()) d += '\n';
  d += s;
  return *this;
}

SONAVEL_EL_SET(Direction, FlexDir, style.dir)
El El::Reversed() const {
  // Picks the reverse of the axis already set, so calling it twice doesn't flip back. Call it
  // after `Direction`, which overwrites the same field.
  FlexDir& d = GetStyle().dir;
  d = (d == FlexDir::Row || d == FlexDir::RowReverse) ? FlexDir::RowReverse
                                                      : FlexDir::ColumnReverse;
  return *this;
}
El El::Gap(float g) const { return Gap(g, g); }
El El::Gap(float rowGap, float columnGap) const {
  GetStyle().rowGap = rowGap;
  GetStyle().columnGap = columnGap;
  return *this;
}
SONAVEL_EL_SET(Wrap, bool, style.wrap)
SONAVEL_EL_SET(Align, ui::Align, style.alignItems)
SONAVEL_EL_SET(Justify, ui::Justify, style.justify)
El El::Center() const { return Align(ui::Align::Center).Justify(ui::Justify::Center); }

SONAVEL_EL_SET(Grow, float, style.grow)
SONAVEL_EL_SET(Shrink, float, style.shrink)
SONAVEL_EL_SET(Basis, Dim, style.basis)
SONAVEL_EL_SET(AlignSelf, ui::Align, style.alignSelf)
SONAVEL_EL_SET(Width, Dim, style.width)
SONAVEL_EL_SET(Height, Dim, style.height)
SONAVEL_EL_SET(MinWidth, Dim, style.minWidth)
SONAVEL_EL_SET(MinHeight, Dim, style.minHeight)
SONAVEL_EL_SET(MaxWidth, Dim, style.maxWidth)
SONAVEL_EL_SET(MaxHeight, Dim, style.maxHeight)
SONAVEL_EL_SET(AspectRatio, float, style.aspect)
SONAVEL_EL_SET(Padding, const Insets&, style.padding)
SONAVEL_EL_SET(Margin, const Insets&, style.margin)

El El::Absolute() const {
  GetStyle().position = Position::Absolute;
  return *this;
}
SONAVEL_EL_SET(Left, Dim, style.left)
SONAVEL_EL_SET(Top, Dim, style.top)
SONAVEL_EL_SET(Right, Dim, style.right)
SONAVEL_EL_SET(Bottom, Dim, style.bottom)
SONAVEL_EL_SET(Z, int, style.z)

SONAVEL_EL_SET(Hidden, bool, style.hidden)
SONAVEL_EL_SET(Opacity, float, style.opacity)
El El::Rtl(bool on) const {
  GetStyle().direction = on ? ui::Direction::Rtl : ui::Direction::Ltr;
  return *this;
}
// Sets left-to-right explicitly rather than inheriting, so the search in `Ctx::Rtl` stops here
// even inside a right-to-left parent.
El El::Ltr() const { return Rtl(false); }
SONAVEL_EL_SET(Clip, bool, style.clip)
El El::ScrollX(float offset) const {
  GetStyle().scrollX = true;
  GetStyle().scroll.x = offset;
  return *this;
}
El El::ScrollY(float offset) const {
  GetStyle().scrollY = true;
  GetStyle().scroll.y = offset;
  return *this;
}

SONAVEL_EL_SET(Background, const paint::Fill&, style.background)
SONAVEL_EL_SET(Radius, const Corners&, style.radius)
El El::Border(float width, Color c) const { return Border(Insets::All(width), c); }
El El::Border(const Insets& widths, Color c) const {
  GetStyle().border = widths;
  for (Color& bc : GetStyle().borderColor) bc = c;
  return *this;
}
// Sides count clockwise from the top: 0 top, 1 right, 2 bottom, 3 left. `BorderSide(2, 1, c)`
// changes the bottom edge alone. Any other number is ignored before it can index the arrays.
El El::BorderSide(int side, float width, Color c) const {
  Insets& b = GetStyle().border;
  float* w[4] = {&b.top, &b.right, &b.bottom, &b.left};
  if (side < 0 || side > 3) return *this;
  *w[side] = width;
  GetStyle().borderColor[side] = c;
  return *this;
}
El El::Ring(float width, Color c, float offset) const {
  GetStyle().ring = width;
  GetStyle().ringColor = c;
  GetStyle().ringOffset = offset;
  return *this;
}
El El::Shadow(const paint::Shadow& s) const {
  GetStyle().shadows.push_back(s);
  return *this;
}
El El::ClearShadows() const {
  GetStyle().shadows.clear();
  return *this;
}
SONAVEL_EL_SET(Blur, float, style.blur)
El El::Translate(float dx, float dy) const {
  // Transforms build on what the node already has: offsets and angles add, scales multiply.
  // Translating by 4 and then by 6 moves 10 further; scaling by 2 and then by 1.5 scales by 3.
  GetStyle().transform.dx += dx;
  GetStyle().transform.dy += dy;
  return *this;
}
El El::Scale(float sx, float sy) const {
  GetStyle().transform.sx *= sx;
  GetStyle().transform.sy *= sy;
  return *this;
}
El El::Rotate(float degrees) const {
  GetStyle().transform.rotate += degrees;
  return *this;
}

SONAVEL_EL_SET(TextColor, Color, style.text.color)
SONAVEL_EL_SET(FontSize, float, style.text.size)
SONAVEL_EL_SET(FontWeight, int, style.text.weight)
El El::FontFamily(std::string_view f) const {
  GetStyle().text.family = std::string(f);
  return *this;
}
SONAVEL_EL_SET(Underline, bool, style.text.underline)
SONAVEL_EL_SET(LetterSpacing, float, style.text.letterSpacing)
SONAVEL_EL_SET(LineHeight, text::LineHeight, style.text.lineHeight)
SONAVEL_EL_SET(TextAlign, text::Align, style.text.align)

El El::Lines(int n) const {
  // Content setters check the kind of content first and do nothing on an element of another kind.
  // Negative counts become 0.
  if (auto* t = std::get_if<TextContent>(&GetNode().content)) t->lines = std::max(0, n);
  return *this;
}
El El::Ellipsis(bool on) const {
  if (auto* t = std::get_if<TextContent>(&GetNode().content)) t->ellipsis = on;
  return *this;
}
El El::Fit(paint::Fit f) const {
  if (auto* i = std::get_if<ImageContent>(&GetNode().content)) i->fit = f;
  return *this;
}
El El::Nearest(bool on) const {
  if (auto* i = std::get_if<ImageContent>(&GetNode().content))
    i->sampling = on ? paint::Sampling::Nearest : paint::Sampling::Smooth;
  return *this;
}
El El::Tint(std::optional<Color> c) const {
  // An empty colour still marks the icon as tinted; `Untinted` is what clears the mark, and it
  // keeps the stored colour.
  if (auto* i = std::get_if<IconContent>(&GetNode().content)) {
    i->tint = c;
    i->tinted = true;
  }
  return *this;
}
El El::Untinted() const {
  if (auto* i = std::get_if<IconContent>(&GetNode().content)) i->tinted = false;
  return *this;
}
El El::Paint(PaintFn fn) const {
  GetNode().paint = std::move(fn);
  return *this;
}
SONAVEL_EL_SET(PassThrough, bool, style.passThrough)
SONAVEL_EL_SET(PassThroughAll, bool, style.passThroughAll)
SONAVEL_EL_SET(DragRegion, bool, style.dragRegion)

#undef SONAVEL_EL_SET

// ---- Ctx ----

Ctx::Ctx(Frame& frame, Store& store) : frame_(frame), store_(store) {
  // The environment's theme is the bottom of the stack, below those that `WithTheme` adds.
  themes_.push_back(&frame_.GetEnv().theme);
  events_ = store_.TakeEvents();
  Input().BeginFrame(events_, frame_.GetEnv());
  Tree& t = frame_.GetTree();
  // Reserves a quarter more than the last frame used, and at least 64: after 400 nodes, room for
  // 500.
  t.Reserve(std::max<size_t>(64, store_.LastNodeCount() + store_.LastNodeCount() / 4));
  NodeId root = t.Add(kNoNode);
  Node& r = t.At(root);
  r.style.width = frame_.GetEnv().size.w;
  r.style.height = frame_.GetEnv().size.h;
  // The root stays at the bottom of the stack, so `New` has a parent even outside any `Children`
  // call.
  open_.push_back(root);
}

const Env& Ctx::GetEnv() const { return frame_.GetEnv(); }
Tree& Ctx::GetTree() { return frame_.GetTree(); }

// The stack keeps a pointer, not a copy, so `t` must live until `build` returns. The guard removes
// it on a throw as well.
void Ctx::WithTheme(const ui::Theme& t, const std::function<void()>& build) {
  struct Guard {
    std::vector<const ui::Theme*>& s;
    ~Guard() { s.pop_back(); }
  };
  themes_.push_back(&t);
  Guard g{themes_};
  build();
}

// An empty key leaves the node's own key unset.
El Ctx::New(std::string_view key) {
  NodeId id = GetTree().Add(open_.back());
  if (!key.empty()) GetTree().At(id).key = std::string(key);
  return El(this, id);
}

El Ctx::Root() { return El(this, GetTree().Root()); }

// Builds under a given node, whatever is open now. The depth is taken before the push, so the
// guard drops `parent` and anything still open above it.
void Ctx::BuildUnder(NodeId parent, const std::function<void()>& build) {
  struct Guard {
    std::vector<NodeId>& open;
    size_t depth;
    ~Guard() { open.resize(depth); }
  };
  Guard g{open_, open_.size()};
  open_.push_back(parent);
  build();
}
El Ctx::Current() { return El(this, open_.back()); }
El Ctx::Box(std::string_view key) { return New(key); }
El Ctx::Row(std::string_view key) { return New(key).Direction(FlexDir::Row); }
El Ctx::Column(std::string_view key) { return New(key); }

// A positive size is a fixed length that doesn't shrink; zero or less takes a share of the free
// space instead.
El Ctx::Spacer(float size) {
  El e = New({});
  if (size > 0) {
    e.Basis(size).Shrink(0);
  } else {
    e.Grow(1);
  }
  return e;
}

El Ctx::Text(std::string_view s) {
  El e = New({});
  TextContent t;
  t.rich.text = std::string(s);
  e.GetNode().content = std::move(t);
  return e.Role(ui::Role::Text);
}

El Ctx::Rich(const text::RichText& r) {
  El e = New({});
  TextContent t;
  t.rich = r;
  t.lines = 0;
  e.GetNode().content = std::move(t);
  return e.Role(ui::Role::Text);
}

El Ctx::Image(const image::Bitmap& b) {
  El e = New({});
  e.GetNode().content = ImageContent{b};
  return e.Role(ui::Role::Image);
}

El Ctx::Icon(const image::VectorImage& svg, float size) {
  El e = New({});
  e.GetNode().content = IconContent{svg};
  return e.Size(size, size).Shrink(0);
}

El Ctx::Canvas(PaintFn fn) { return New({}).Paint(std::move(fn)); }

// The nearest ancestor with an explicit direction decides, starting from the open element itself;
// with none, left-to-right. It sees only directions already set, so `Rtl` must come before
// `Children` in a chain.
bool Ctx::Rtl() const {
  const Tree& t = frame_.GetTree();
  for (NodeId n = open_.back(); n != kNoNode; n = t.At(n).parent) {
    ui::Direction d = t.At(n).style.direction;
    if (d != ui::Direction::Inherit) return d == ui::Direction::Rtl;
  }
  return false;
}

void Ctx::RequestFrame() { frame_.RequestFrameAt(Now()); }
void Ctx::RequestFrameAfter(Duration d) { frame_.RequestFrameAt(Now() + d); }
void Ctx::RequestFrameAt(Time t) { frame_.RequestFrameAt(t); }
// Asks for a single frame, so an animation has to call this again in each frame it runs. At 30 fps
// the next one is due after about 33 ms. The check also keeps a zero out of the division.
void Ctx::KeepAnimating(int fps) {
  if (fps <= 0) return;
  frame_.RequestFrameAt(Now() +
                        std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / fps);
}

// Runs a builder so that an exception becomes an error result. Tree size, the parent's last child
// and both stack depths are noted first, as the point to return to.
base::Result<void> Ctx::Contain(const std::function<void()>& build) {
  Tree& t = GetTree();
  size_t mark = t.Size();
  NodeId parent = open_.back();
  NodeId lastChild = t.At(parent).lastChild;
  size_t depth = open_.size();
  size_t themes = themes_.size();
  std::string why;
  try {
    build();
    return base::Ok();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  // Undoes the failed build: the stacks shrink to their noted depths and the nodes added since
  // `mark` are cut off, with the parent's last child handed back. Values the builder changed
  // elsewhere before it threw stay changed.
  open_.resize(depth);
  themes_.resize(themes);
  t.Truncate(mark, parent, lastChild);
  return base::Errorf("{}: {}", ErrBuildFailed, why);
}

}  // namespace sonavel::framework::ui
