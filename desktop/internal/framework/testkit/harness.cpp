/*
 * Drives a view without a window: it builds frames, feeds in input events and answers questions
 * about the nodes of the last frame. Build comes first, as it stores the view that the later
 * actions build again. The actions queue events in store_, which carries state from frame to
 * frame, and then call Frame() to have them handled. An Element is only a pointer to the frame and
 * a node id, so look it up again after any action that rebuilds.
 */
#include "framework/testkit/harness.h"

#include <algorithm>
#include <mutex>

#include "base/utf8.h"

#include <gtest/gtest.h>

#include "framework/paint/png.h"
#include "framework/text/fonts.h"

namespace sonavel::framework::testkit {

// Runs once per process. The outcome is kept, so a failure is reported to every later caller and
// not tried again.
base::Result<void> PinFonts() {
  static std::once_flag once;
  static base::Result<void> result;
  std::call_once(once, [] { result = text::UsePinnedFonts(); });
  return result;
}

// ---- Element ----

std::string Element::Key() const { return Exists() ? f_->GetTree().KeyOf(id_) : ""; }
// As with the other getters, an element that does not exist reads as an empty value, so a missing
// key shows up as a failed comparison and not as a crash.
Rect Element::Bounds() const { return Exists() ? Node()->rect : Rect{}; }

std::string Element::Text() const {
  if (!Exists()) return "";
  const ui::TextContent* t = Node()->Text();
  return t ? t->rich.text : "";
}

// Goes depth first, own text before the children's, and skips empty parts so that no blank lines
// appear. A node "A" with an empty child and a child "B" gives "A", a newline, "B".
std::string Element::AllText() const {
  if (!Exists()) return "";
  std::string out = Text();
  for (const Element& c : Children()) {
    std::string t = c.AllText();
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

ui::Role Element::Role() const { return Exists() ? Node()->access.role : ui::Role::None; }
std::string Element::Label() const { return Exists() ? Node()->access.label : ""; }
std::string Element::Description() const { return Exists() ? Node()->access.description : ""; }
bool Element::Disabled() const { return Exists() && Node()->access.disabled; }
bool Element::Selected() const { return Exists() && Node()->access.selected; }
bool Element::Checked() const { return Exists() && Node()->access.checked; }
bool Element::Hidden() const { return Exists() && f_->GetTree().HiddenInTree(id_); }
float Element::Opacity() const { return Exists() ? Node()->style.opacity : 0; }

const paint::Fill& Element::Fill() const {
  // Static because the function returns a reference, which must stay valid when there is no node
  // to refer to.
  static const paint::Fill none;
  return Exists() ? Node()->style.background : none;
}

Color Element::Background() const {
  const paint::Fill& f = Fill();
  // A fill that is not solid has no single colour and reads as the default Color, the same as no
  // element at all.
  return f.kind == paint::Fill::Kind::Solid ? f.color : Color{};
}

Color Element::TextColor() const { return Exists() ? Node()->text.color : Color{}; }
float Element::FontSize() const { return Exists() ? Node()->text.size : 0; }
int Element::FontWeight() const { return Exists() ? Node()->text.weight : 0; }

int Element::LineCount() const {
  // The paragraph can be null even when there is text, so it is checked before use.
  if (!Exists() || !Node()->Text() || !Node()->Text()->paragraph) return 0;
  return Node()->Text()->paragraph->LineCount();
}

bool Element::Cut() const {
  return Exists() && Node()->Text() && Node()->Text()->paragraph &&
         Node()->Text()->paragraph->Cut();
}

const ui::Style& Element::Style() const {
  static const ui::Style none;
  return Exists() ? Node()->style : none;
}

std::vector<Element> Element::Children() const {
  std::vector<Element> out;
  if (!Exists()) return out;
  f_->GetTree().ForChildren(id_, [&](ui::NodeId c) { out.emplace_back(f_, c); });
  return out;
}

// ---- Harness ----

Harness::Harness(Options o) {
  env_.size = o.size;
  env_.scale = o.scale;
  env_.language = o.language;
  env_.theme = o.theme;
  env_.prefs = o.prefs;
  env_.transparent = o.transparent;
  // Time starts at a fixed point and not at the machine's clock; RunFor moves it on.
  env_.now = kStart;
  if (o.pinFonts) {
    // A constructor cannot return a result, so the failure is kept in error_.
    if (auto r = PinFonts(); !r) error_ = r.error();
  }
}

const ui::Frame& Harness::Build(const ui::View& view) {
  // Kept so that Frame() can build the same view again after each input.
  view_ = view;
  // As a window does: a frame for each key pressed again, one after the other.
  do {
    // The argument of emplace is evaluated before the old value is dropped. Without this reset the
    // previous frame would still be alive while BuildFrame works on the same store.
    frame_.reset();
    frame_.emplace(ui::BuildFrame(store_, env_, view));
  } while (store_.HasEvents());
  return *frame_;
}

Element Harness::Find(std::string_view key) const {
  if (!frame_) return {};
  ui::NodeId id = frame_->GetTree().Find(key);
  return id == ui::kNoNode ? Element{} : Element(&*frame_, id);
}

Element Harness::Root() const {
  if (!frame_) return {};
  return Element(&*frame_, frame_->GetTree().Root());
}

namespace {
// Walks the nodes by id from 0, so the matches come in id order. The elements point into `f`,
// which must therefore be the harness's own frame and not a copy.
template <class P>
std::vector<Element> Matching(const std::optional<ui::Frame>& f, P pred) {
  std::vector<Element> out;
  if (!f) return out;
  const ui::Tree& t = f->GetTree();
  for (size_t i = 0; i < t.Size(); ++i) {
    if (pred(t.At(ui::NodeId(i)))) out.emplace_back(&*f, ui::NodeId(i));
  }
  return out;
}
}  // namespace

std::vector<Element> Harness::ByRole(ui::Role r) const {
  return Matching(frame_, [r](const ui::Node& n) { return n.access.role == r; });
}
std::vector<Element> Harness::ByLabel(std::string_view label) const {
  return Matching(frame_, [label](const ui::Node& n) { return n.access.label == label; });
}
std::vector<Element> Harness::ByText(std::string_view text) const {
  return Matching(frame_, [text](const ui::Node& n) {
    const ui::TextContent* t = n.Text();
    // The node's own text must be equal as a whole; part of a text or the text of a child does not
    // match.
    return t && t->rich.text == text;
  });
}

image::Bitmap Harness::Render() {
  if (!frame_) return {};
  return ui::RenderFrame(*frame_);
}

base::Result<void> Harness::WritePng(const std::string& path) {
  return paint::WritePng(Render(), path);
}

std::optional<ui::Time> Harness::NextFrameAt() const {
  return frame_ ? frame_->NextFrameAt() : std::nullopt;
}

// Only queues the event; nothing reacts until a frame is built. An event without a time gets the
// harness's current one.
void Harness::Inject(ui::InputEvent e) {
  if (e.time == ui::Time{}) e.time = env_.now;
  store_.PushEvent(std::move(e));
}

// ---- driving ----

void Harness::Frame() {
  if (!view_) {
    // Marks the test as failed but lets it go on, so the return is needed to avoid building an
    // empty view.
    ADD_FAILURE() << "Harness: no view built yet";
    return;
  }
  do {
    frame_.reset();
    // Builds until the store holds no more events, so when an action returns, its input has been
    // taken in and frame_ shows the result.
    frame_.emplace(ui::BuildFrame(store_, env_, view_));
  } while (store_.HasEvents());
}

std::optional<Rect> Harness::Shown(std::string_view key) {
  // Comes from what the interaction state recorded for the key, not from the tree.
  return store_.Extension<ui::Interaction>().LastRect(key);
}

Point Harness::Center(std::string_view key) {
  auto r = Shown(key);
  if (!r) {
    ADD_FAILURE() << "Harness: element " << key << " was not shown in the last frame";
    // After a missing key the caller still gets a point: the pointer's present position, so the
    // action that follows lands there.
    return pointer_;
  }
  return r->Center();
}

void Harness::MoveTo(Point p) {
  pointer_ = p;
  Inject({.kind = ui::InputEvent::Kind::PointerMove, .pos = p});
  Frame();
}

void Harness::Hover(std::string_view key) { MoveTo(Center(key)); }

void Harness::ClickAt(Point p, int button, int clicks) {
  using K = ui::InputEvent::Kind;
  pointer_ = p;
  // The move comes first so that the press finds the pointer already at its place. All three
  // events are queued before any frame is built.
  Inject({.kind = K::PointerMove, .pos = p});
  Inject({.kind = K::PointerDown, .pos = p, .button = button, .clicks = clicks});
  Inject({.kind = K::PointerUp, .pos = p, .button = button, .clicks = clicks});
  Frame();
}

void Harness::Click(std::string_view key, int button) { ClickAt(Center(key), button); }

void Harness::DoubleClick(std::string_view key) {
  // Taken once, so both clicks hit the same point even if the first one moves or removes the
  // element. The second press carries a click count of 2.
  Point p = Center(key);
  ClickAt(p, 1, 1);
  ClickAt(p, 1, 2);
}

void Harness::PointerDown(Point p, int button) {
  using K = ui::InputEvent::Kind;
  pointer_ = p;
  Inject({.kind = K::PointerMove, .pos = p});
  Inject({.kind = K::PointerDown, .pos = p, .button = button, .clicks = 1});
  Frame();
}

void Harness::PointerUp(Point p, int button) {
  using K = ui::InputEvent::Kind;
  pointer_ = p;
  Inject({.kind = K::PointerMove, .pos = p});
  Inject({.kind = K::PointerUp, .pos = p, .button = button, .clicks = 1});
  Frame();
}

void Harness::Drag(std::string_view key, Point by, int steps) {
  Point start = Center(key);
  PointerDown(start);
  // A count below 1 becomes 1, which also keeps the division below from dividing by zero.
  steps = std::max(1, steps);
  for (int i = 1; i <= steps; ++i) {
    // Each point is worked out from the start, so rounding does not add up. Dragging by 30 in 3
    // steps moves to 10, 20 and 30, with a frame for each.
    Point p = start + Point{by.x * float(i) / float(steps), by.y * float(i) / float(steps)};
    MoveTo(p);
  }
  PointerUp(start + by);
}

void Harness::PressKey(int32_t key, uint32_t mods) {
  using K = ui::InputEvent::Kind;
  Inject({.kind = K::KeyDown, .key = key, .mods = mods});
  Inject({.kind = K::KeyUp, .key = key, .mods = mods});
  Frame();
}

void Harness::Type(std::string_view text) {
  // The whole text goes in as one input event with no key events; use PressKey for code that
  // listens to keys.
  Inject({.kind = ui::InputEvent::Kind::TextInput, .text = std::string(text)});
  Frame();
}

void Harness::Compose(std::string_view preedit, int cursor) {
  ui::InputEvent e{.kind = ui::InputEvent::Kind::TextEditing, .text = std::string(preedit)};
  // A negative cursor means the end of the text, counted in characters and not bytes: a two-byte
  // "é" puts it at 1.
  e.editCursor = cursor >= 0 ? cursor : int(base::utf8::RuneCount(preedit));
  Inject(std::move(e));
  Frame();
}

void Harness::Scroll(std::string_view key, float dx, float dy, bool precise, bool momentum,
                     uint32_t mods) {
  Point p = Center(key);
  pointer_ = p;
  // The wheel event carries the position itself; no separate move event is sent before it.
  Inject({.kind = ui::InputEvent::Kind::Wheel,
          .pos = p,
          .dx = dx,
          .dy = dy,
          .precise = precise,
          .momentum = momentum,
          .mods = mods});
  Frame();
}

void Harness::RunFor(ui::Duration d, ui::Duration step) {
  ui::Time end = env_.now + d;
  while (env_.now < end) {
    // The last step is cut to end exactly on time: 100 ms in steps of 30 builds frames at 30, 60,
    // 90 and 100. A duration of zero builds none.
    env_.now = std::min(end, env_.now + step);
    Frame();
  }
}

std::string Harness::Focused() { return store_.Extension<ui::Interaction>().FocusedKey(); }

ui::AccessNode Harness::AccessTree() {
  if (!frame_) return {};
  // The interaction state is passed along with the tree because it lives in the store and not in
  // the frame.
  return ui::BuildAccessTree(frame_->GetTree(), &store_.Extension<ui::Interaction>());
}

std::string Harness::AccessOutline() { return ui::Outline(AccessTree()); }

std::vector<std::string> Harness::TakeAnnouncements() {
  return store_.Extension<ui::Announcements>().Take();
}

}  // namespace sonavel::framework::testkit
