#include "framework/ui/access.h"

#include <fmt/format.h>

#include "framework/ui/ctx.h"
#include "framework/ui/interact.h"

namespace sonavel::framework::ui {

const char* RoleName(Role r) {
  switch (r) {
    case Role::None:
    case Role::Group:
      return "group";
    case Role::Text:
      return "text";
    case Role::Heading:
      return "heading";
    case Role::Image:
      return "image";
    case Role::Button:
      return "push button";
    case Role::Link:
      return "link";
    case Role::Checkbox:
      return "check box";
    case Role::Radio:
      return "radio button";
    case Role::Switch:
      return "toggle button";
    case Role::Slider:
      return "slider";
    case Role::TextField:
      return "entry";
    case Role::TabList:
      return "page tab list";
    case Role::Tab:
      return "page tab";
    case Role::List:
      return "list";
    case Role::ListItem:
      return "list item";
    case Role::Menu:
      return "menu";
    case Role::MenuItem:
      return "menu item";
    case Role::Dialog:
      return "dialog";
    case Role::Alert:
      return "alert";
    case Role::ProgressBar:
      return "progress bar";
    case Role::ComboBox:
      return "combo box";
    case Role::CheckMenuItem:
      return "check menu item";
    case Role::RadioMenuItem:
      return "radio menu item";
    case Role::Separator:
      return "separator";
    case Role::Tooltip:
      return "tool tip";
    case Role::Notification:
      return "notification";
    case Role::Hidden:
      return "hidden";
  }
  return "group";
}

namespace {

// Roles whose name may come from the text inside them (as ARIA has it).
bool NameFromContent(Role r) {
  switch (r) {
    case Role::Text:
    case Role::Heading:
    case Role::Button:
    case Role::Link:
    case Role::Checkbox:
    case Role::Radio:
    case Role::Switch:
    case Role::Tab:
    case Role::ListItem:
    case Role::MenuItem:
    case Role::CheckMenuItem:
    case Role::RadioMenuItem:
    case Role::Tooltip:
      return true;
    default:
      return false;
  }
}

class Builder {
 public:
  Builder(const Tree& t, const Interaction* in) : t_(t), in_(in) {}

  void Children(NodeId id, AccessNode& into) {
    t_.ForChildren(id, [&](NodeId c) { Visit(c, into); });
  }

 private:
  void Visit(NodeId id, AccessNode& parent) {
    const Node& n = t_.At(id);
    if (n.style.hidden || n.access.role == Role::Hidden) return;
    // Where the element is drawn: its box moved by its own and its
    // ancestors' translations (a hero collapsing, a page sliding), as
    // pointer input finds it; a magnifier follows these.
    const Point was = shift_;
    const std::optional<Rect> wasClip = clip_;
    shift_ = shift_ + Point{n.style.transform.dx, n.style.transform.dy};
    struct Restore {
      Point& at;
      Point to;
      std::optional<Rect>& clip;
      std::optional<Rect> clipTo;
      ~Restore() {
        at = to;
        clip = clipTo;
      }
    } restore{shift_, was, clip_, wasClip};
    // What a scroll view or a clipping box holds shows only inside it (the
    // pointer finds it only there too), whatever its own box says.
    const Rect drawn = n.rect.Translated(shift_.x, shift_.y);
    if (n.style.clip || n.style.scrollX || n.style.scrollY) {
      Rect inner = drawn.Inset(n.style.border);
      clip_ = clip_ ? clip_->Intersect(inner) : inner;
    }
    if (n.access.role == Role::None) {
      Children(id, parent);
      return;
    }
    // A text inside a node named by its content is that node's name.
    if (n.access.role == Role::Text && n.access.label.empty() && !parent.name.empty() &&
        NameFromContent(parent.role)) {
      return;
    }
    AccessNode a;
    a.role = n.access.role;
    a.key = t_.KeyOf(id);
    a.name = n.access.label;
    if (a.name.empty() && NameFromContent(a.role)) a.name = TextOf(id);
    a.description = n.access.description;
    a.level = n.access.level;
    a.disabled = n.access.disabled;
    a.selected = n.access.selected;
    a.checked = n.access.checked;
    a.expanded = n.access.expanded;
    a.expandable = n.access.expandable;
    a.focusable = n.access.focusable;
    a.vertical = n.access.vertical;
    a.focused = in_ && !in_->FocusedKey().empty() && in_->FocusedKey() == a.key;
    a.hasValue = n.access.hasValue;
    a.value = n.access.value;
    a.valueMin = n.access.valueMin;
    a.valueMax = n.access.valueMax;
    a.valueStep = n.access.valueStep;
    a.valueMoves = n.access.valueMoves;
    a.valueChanges = n.access.valueChanges;
    a.posInSet = n.access.posInSet;
    a.setSize = n.access.setSize;
    a.pressable = n.input.press;
    a.textEntry = n.input.textEntry;
    a.multiline = n.input.multiline;
    a.readOnly = n.access.readOnly;
    a.invalid = n.access.invalid;
    a.masked = n.access.masked;
    a.caret = n.access.caret;
    a.selStart = n.access.selStart;
    a.selEnd = n.access.selEnd;
    a.bounds = drawn;
    a.clip = wasClip;
    if (a.role == Role::TextField || a.role == Role::ComboBox) {
      a.text = TextOf(id);  // its text is its value, not a child
      parent.children.push_back(std::move(a));
      return;
    }
    Children(id, a);
    parent.children.push_back(std::move(a));
  }

  // The visible text below an element, joined by spaces.
  std::string TextOf(NodeId id) const {
    const Node& n = t_.At(id);
    if (n.style.hidden || n.access.role == Role::Hidden) return "";
    std::string out;
    if (const TextContent* tc = n.Text()) out = tc->rich.text;
    t_.ForChildren(id, [&](NodeId c) {
      std::string s = TextOf(c);
      if (s.empty()) return;
      if (!out.empty()) out += ' ';
      out += s;
    });
    return out;
  }

  const Tree& t_;
  const Interaction* in_;
  Point shift_;  // the translations of the element being visited and its ancestors
  std::optional<Rect> clip_;  // where its clipping ancestors (and itself) let its children show
};

void Line(const AccessNode& a, int depth, std::string& out) {
  out.append(size_t(depth) * 2, ' ');
  out += RoleName(a.role);
  if (!a.name.empty()) out += fmt::format(" \"{}\"", a.name);
  if (a.level > 0) out += fmt::format(" (level {})", a.level);
  if (a.setSize > 0) out += fmt::format(" ({} of {})", a.posInSet, a.setSize);
  if (a.hasValue) out += fmt::format(" = {:g}", a.value);
  std::vector<std::string> st;
  if (a.focusable) st.push_back("focusable");
  if (a.focused) st.push_back("focused");
  if (a.disabled) st.push_back("disabled");
  if (a.selected) st.push_back("selected");
  if (a.checked) st.push_back("checked");
  if (a.expanded) st.push_back("expanded");
  if (!st.empty()) out += " [" + fmt::format("{}", fmt::join(st, ", ")) + "]";
  if (!a.description.empty()) out += " — " + a.description;
  out += '\n';
  for (const AccessNode& c : a.children) Line(c, depth + 1, out);
}

}  // namespace

const AccessNode* AccessNode::FindByName(std::string_view n) const {
  if (name == n) return this;
  for (const AccessNode& c : children) {
    if (const AccessNode* f = c.FindByName(n)) return f;
  }
  return nullptr;
}

AccessNode BuildAccessTree(const Tree& tree, const Interaction* input) {
  AccessNode root;
  if (tree.Root() == kNoNode) return root;
  const Node& r = tree.At(tree.Root());
  root.name = r.access.label;
  // A window that is a dialog or an alert as a whole says so on its root.
  if (r.access.role == Role::Dialog || r.access.role == Role::Alert) {
    root.role = r.access.role;
    root.description = r.access.description;
  }
  root.bounds = r.rect;
  Builder(tree, input).Children(tree.Root(), root);
  return root;
}

std::string Outline(const AccessNode& root) {
  std::string out;
  Line(root, 0, out);
  return out;
}

void Ctx::Announce(std::string_view text) {
  if (!text.empty()) store_.Extension<Announcements>().queue.emplace_back(text);
}

}  // namespace sonavel::framework::ui
