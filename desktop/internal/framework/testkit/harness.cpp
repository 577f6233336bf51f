#include "framework/testkit/harness.h"

#include <mutex>

#include "framework/paint/png.h"
#include "framework/text/fonts.h"

namespace sonavel::framework::testkit {

base::Result<void> PinFonts() {
  static std::once_flag once;
  static base::Result<void> result;
  std::call_once(once, [] { result = text::UsePinnedFonts(); });
  return result;
}

// ---- Element ----

std::string Element::Key() const { return Exists() ? f_->GetTree().KeyOf(id_) : ""; }
Rect Element::Bounds() const { return Exists() ? Node()->rect : Rect{}; }

std::string Element::Text() const {
  if (!Exists()) return "";
  const ui::TextContent* t = Node()->Text();
  return t ? t->rich.text : "";
}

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
  static const paint::Fill none;
  return Exists() ? Node()->style.background : none;
}

Color Element::Background() const {
  const paint::Fill& f = Fill();
  return f.kind == paint::Fill::Kind::Solid ? f.color : Color{};
}

Color Element::TextColor() const { return Exists() ? Node()->text.color : Color{}; }
float Element::FontSize() const { return Exists() ? Node()->text.size : 0; }
int Element::FontWeight() const { return Exists() ? Node()->text.weight : 0; }

int Element::LineCount() const {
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
  env_.now = kStart;
  if (o.pinFonts) {
    if (auto r = PinFonts(); !r) error_ = r.error();
  }
}

const ui::Frame& Harness::Build(const ui::View& view) {
  frame_.reset();
  frame_.emplace(ui::BuildFrame(store_, env_, view));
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

void Harness::Inject(ui::InputEvent e) {
  if (e.time == ui::Time{}) e.time = env_.now;
  store_.PushEvent(std::move(e));
}

}  // namespace sonavel::framework::testkit
