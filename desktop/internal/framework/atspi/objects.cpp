// The objects of the bridge: the application root, the windows and their
// elements, answered from the snapshots the UI published.
#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <tuple>

#include "base/dbus/introspect.h"
#include "base/dbus/properties.h"
#include "base/utf8.h"
#include "framework/atspi/impl.h"

namespace sonavel::framework::atspi {

namespace dbus = base::dbus;
using dbus::Message;
using dbus::Reply;
using dbus::Value;
using ui::AccessNode;
using ui::Role;

namespace {

// Sent in two cases: the path names no number Resolve knows, or the number is known but its
// element is gone.
constexpr char kUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";
constexpr uint32_t kRoleFrame = 23, kRoleApplication = 75;
constexpr uint32_t kLayerWidget = 3, kLayerWindow = 7;

// Interfaces offers the selection interface by this test, and Property answers NSelectedChildren
// by it, so the two must keep using the same one.
bool IsSelectionParent(Role r) { return r == Role::List || r == Role::TabList || r == Role::Menu; }

// The listed roles are clickable whatever their flags say. Other roles need pressable, and a text
// entry is left out even then. Being disabled plays no part here: the interface stays on offer and
// DoAction refuses the click.
bool HasAction(const AccessNode& n) {
  switch (n.role) {
    case Role::Button:
    case Role::Link:
    case Role::Checkbox:
    case Role::Radio:
    case Role::Switch:
    case Role::Tab:
    case Role::MenuItem:
    case Role::CheckMenuItem:
    case Role::RadioMenuItem:
      return true;
    default:
      return n.pressable && !n.textEntry;
  }
}

// Decides who offers the text interface; which string is then served is up to TextOf, so a role
// added here needs a sensible answer there too.
bool HasText(const AccessNode& n) {
  return n.textEntry || n.role == Role::Text || n.role == Role::Heading ||
         n.role == Role::TextField || n.role == Role::ComboBox;
}

// Read-only and masked fields do not get the editable text interface at all. HandleNode turns away
// calls on interfaces that are not offered, so its editing branch does not test these two flags
// again.
bool Editable(const AccessNode& n) { return n.textEntry && !n.readOnly && !n.masked; }

Reply Bool(bool b) { return Reply::Return({Value::Bool(b)}); }
Reply Int(int32_t i) { return Reply::Return({Value::Int32(i)}); }
Reply Text(std::string s) { return Reply::Return({Value::String(std::move(s))}); }

Reply BadArgs(const Message& call, std::string_view want) {
  return Reply::Fail(dbus::kErrorInvalidArgs,
                     fmt::format("{} wants ({}), got ({})", call.member, want, call.signature));
}

// Arguments as the signature says, or none.
bool Args(const Message& call, std::string_view sig) { return call.signature == sig; }

// With a null second argument setlocale only asks for the current setting and changes nothing.
std::string Locale() {
  const char* l = std::setlocale(LC_MESSAGES, nullptr);
  return l ? l : "C";
}

// The element's box in device pixels: on the screen (0), in the window
// (1), or in its parent's box (2).
Rect Extents(const Target& t, const AccessNode& n, uint32_t coords) {
  // Bounds are logical and get scaled first; the window's screen position is added afterwards,
  // unscaled, so it has to be in device pixels already. With scale 2, bounds.x 10, screen.x 100
  // and a parent at x 4, the answers are 120 on the screen, 20 in the window and 20 - 8 = 12 in
  // the parent. A window's root has no parent entry, so for it 2 gives the same as 1, as does any
  // unknown value.
  const WindowSnapshot& s = t.snap->s;
  auto device = [&](const Rect& r) {
    return Rect{r.x * s.scale, r.y * s.scale, r.w * s.scale, r.h * s.scale};
  };
  Rect r = device(n.bounds);
  if (coords == 0) return r.Translated(s.screen.x, s.screen.y);
  if (coords == 2) {
    auto it = t.snap->places.find(&n);
    if (it != t.snap->places.end() && it->second.parent) {
      Rect p = device(it->second.parent->bounds);
      return r.Translated(-p.x, -p.y);
    }
  }
  return r;
}

// A point given in `coords` as a logical point in the window.
Point InWindow(const Target& t, const AccessNode& n, int32_t x, int32_t y, uint32_t coords) {
  // The inverse of Extents: the offset is undone in device pixels, and the division by the scale
  // comes last. With scale 2 and screen.x 100, a screen x of 120 becomes (120 - 100) / 2 = 10.
  // With a parent at x 4, a parent-relative 12 becomes (12 + 8) / 2 = 10 as well.
  const WindowSnapshot& s = t.snap->s;
  float px = float(x), py = float(y);
  if (coords == 0) px -= s.screen.x, py -= s.screen.y;
  if (coords == 2) {
    auto it = t.snap->places.find(&n);
    if (it != t.snap->places.end() && it->second.parent) {
      px += it->second.parent->bounds.x * s.scale;
      py += it->second.parent->bounds.y * s.scale;
    }
  }
  return {px / s.scale, py / s.scale};
}

// Whether a logical point in the window is on the element as it is drawn:
// in its box and not where a scroll view around it cuts it off (a
// paragraph scrolled up under the window's heading is not what the
// pointer is on there).
bool Shows(const AccessNode& n, Point p) {
  // Both the box and the clip are in logical window coordinates, so the point must have gone
  // through InWindow first. Without a clip the box alone decides.
  return n.bounds.Contains(p) && (!n.clip || n.clip->Contains(p));
}

// Each of the four numbers is rounded to the nearest integer by itself, halves away from zero.
Value Box(const Rect& r) {
  return Value::Struct(
      {Value::Int32(int32_t(std::lround(r.x))), Value::Int32(int32_t(std::lround(r.y))),
       Value::Int32(int32_t(std::lround(r.w))), Value::Int32(int32_t(std::lround(r.h)))});
}

// ---- text ----

// A piece of a text around a character: the character, the word, or the
// line; (text, start, end) in characters.
std::tuple<std::string, int, int> Around(const std::string& s, int offset, int granularity) {
  // Offsets here count characters, not bytes. An offset outside the text is pulled to its nearest
  // end rather than refused, so the loops below start from a valid place.
  int n = Runes(s);
  offset = std::clamp(offset, 0, n);
  auto slice = [&](int a, int b) {
    // The character range becomes a byte range only for the cut; the offsets handed back stay in
    // characters.
    size_t x = ByteAt(s, a), y = ByteAt(s, b);
    return std::tuple<std::string, int, int>{s.substr(x, y - x), a, b};
  };
  // The text is decoded into one element per character so that the loops can step backwards by
  // character. They index u up to n - 1, so this decoding has to yield as many characters as Runes
  // counts.
  std::u32string u;
  for (size_t i = 0; i < s.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(std::string_view(s).substr(i));
    u.push_back(d.rune);
    // The step is at least one byte, so a decode that reports width 0 cannot hold the loop in
    // place.
    i += std::max<size_t>(1, d.width);
  }
  auto isSpace = [](char32_t c) { return c == ' ' || c == '\t' || c == '\n'; };
  switch (granularity) {
    case 0:  // a character
      // At the end of the text there is no character left: the answer is an empty piece with both
      // offsets at n.
      return offset < n ? slice(offset, offset + 1) : slice(n, n);
    // In "ab cd" offset 1 walks back to 0 and forward to 2, then takes the space: ("ab ", 0, 3).
    // The next word then starts at 3, so neighbouring pieces meet without a gap. A newline is not
    // taken along with the spaces.
    case 1: {  // the word the offset is in, with the spaces after it
      int a = offset, b = offset;
      while (a > 0 && !isSpace(u[size_t(a - 1)])) --a;
      while (b < n && !isSpace(u[size_t(b)])) ++b;
      while (b < n && isSpace(u[size_t(b)]) && u[size_t(b)] != '\n') ++b;
      return slice(a, b);
    }
    // The newline belongs to the line it ends. In "ab\ncd" offsets 0 to 2 give ("ab\n", 0, 3), and
    // offset 3 starts the next line with ("cd", 3, 5). A last line without a newline simply runs
    // to n.
    case 3: {  // the line
      int a = offset, b = offset;
      while (a > 0 && u[size_t(a - 1)] != '\n') --a;
      while (b < n && u[size_t(b)] != '\n') ++b;
      if (b < n) ++b;
      return slice(a, b);
    }
    default:  // sentences and paragraphs: the whole text
      return slice(0, n);
  }
}

// AtspiTextBoundaryType to the granularity of Around.
int Granularity(uint32_t boundary) {
  // Boundaries that differ only in marking the start or the end of a unit get the same answer: 1
  // and 2 both give words, 5 and 6 both give lines. Everything else becomes 2, for which Around
  // returns the whole text.
  switch (boundary) {
    case 0:
      return 0;
    case 1:
    case 2:
      return 1;
    case 5:
    case 6:
      return 3;
    default:
      return 2;
  }
}

Value Piece(const std::tuple<std::string, int, int>& p) {
  return Value::Struct(
      {Value::String(std::get<0>(p)), Value::Int32(std::get<1>(p)), Value::Int32(std::get<2>(p))});
}

}  // namespace

// ---- helpers shared with the events ----

int Runes(std::string_view s) { return int(base::utf8::RuneCount(s)); }

// The byte position is the length of the first `rune` characters: in "éa", where the first
// character takes two bytes, character 1 begins at byte 2. A negative offset counts as 0.
size_t ByteAt(std::string_view s, int rune) {
  return base::utf8::CutRunes(s, size_t(std::max(0, rune))).size();
}

// A description equal to the name is reported as empty, so that a client reading out both does not
// say the same words twice.
std::string SaidDescription(const AccessNode& n) {
  return n.description == n.name ? std::string() : n.description;
}

// Fields answer with what they contain, even when that is empty; their label is never passed off
// as content. Headings and plain text have no content apart from their name.
std::string TextOf(const AccessNode& n) {
  return n.textEntry || n.role == Role::TextField || n.role == Role::ComboBox ? n.text : n.name;
}

// A combo box counts as collapsible without the expandable flag. Since an expanded element is
// excluded first, StatesOf cannot report expanded and collapsed together.
bool Collapsed(const AccessNode& n) {
  return !n.expanded && (n.expandable || n.role == Role::ComboBox);
}

// The states are a set of 64 bits in two 32-bit words, low word first, the form in which GetState
// sends them. Callers read w[0] and w[1] directly, so the vector must keep its size of 2.
std::vector<uint32_t> StatesOf(const AccessNode& n, bool window, bool windowActive) {
  std::vector<uint32_t> w(2, 0);
  // The bit number picks the word and the place in it: 35 sets bit 3 of the second word (35 / 32 =
  // 1, 35 % 32 = 3). Numbers from 64 up would write past the vector.
  auto set = [&](uint32_t bit) { w[bit / 32] |= 1u << (bit % 32); };
  // A window gets a fixed set of states plus active; the flags of its root node, such as disabled
  // or focused, are not looked at.
  if (window) {
    for (uint32_t b : {kEnabled, kSensitive, kShowing, kVisible, kResizable}) set(b);
    if (windowActive) set(kActive);
    return w;
  }
  // The window's notice shows only once it has something to tell.
  if (n.role == Role::Notification && n.name.empty()) return w;
  set(kShowing);
  set(kVisible);
  if (!n.disabled) set(kEnabled), set(kSensitive);
  if (n.focusable) set(kFocusable);
  // As toolkits have it: the focus is a state of the active window's element
  // only; a window that gave the keyboard away keeps where it was, unsaid.
  if (n.focused && windowActive) set(kFocused);
  if (n.selected) set(kSelected);
  // These states tell what an element can do, by its role alone; whether it is selected, checked
  // or expanded at the moment is set apart from the switch.
  switch (n.role) {
    case Role::ListItem:
    case Role::Tab:
    case Role::MenuItem:
      set(kSelectable);
      break;
    case Role::Checkbox:
    case Role::Switch:
    case Role::Radio:
    case Role::CheckMenuItem:
    case Role::RadioMenuItem:
      set(kCheckable);
      break;
    case Role::ComboBox:
      set(kExpandable);
      break;
    case Role::Slider:
      set(n.vertical ? kVertical : kHorizontal);
      break;
    default:
      break;
  }
  if (n.checked) set(kChecked);
  if (n.expanded) set(kExpandable), set(kExpanded);
  // Collapsed also holds for a closed combo box that was not flagged expandable; kExpandable is
  // then set a second time, which changes nothing in a bit set.
  if (Collapsed(n)) set(kExpandable), set(kCollapsed);
  if (n.textEntry) {
    set(n.multiline ? kMultiLine : kSingleLine);
    if (n.invalid) set(kInvalidEntry);
    if (n.readOnly) {
      set(kReadOnly);
    } else {
      set(kEditable);
    }
  }
  return w;
}

// The role of the root node makes a window a dialog. Its name, role number and role name all hang
// on this test, so that they agree with each other.
bool DialogWindow(const AccessNode& root) {
  return root.role == Role::Dialog || root.role == Role::Alert;
}

// A dialog goes by the name of its root; if that is empty, or the window is an ordinary one, the
// window title is used.
std::string WindowName(const WindowSnapshot& s) {
  return DialogWindow(s.root) && !s.root.name.empty() ? s.root.name : s.title;
}

// The numbers are AtspiRole values and part of the protocol, so they cannot be renumbered here.
// The switch has no default, which lets a compiler with switch warnings point at a newly added
// Role; a value it does not list ends up as a panel. `masked` matters for text fields only.
uint32_t RoleNumber(Role r, bool masked) {
  switch (r) {
    case Role::None:
    case Role::Group:
    case Role::Hidden:
      return 39;  // panel
    case Role::Text:
      return 29;  // label
    case Role::Heading:
      return 83;
    case Role::Image:
      return 27;
    case Role::Button:
      return 43;  // push button
    case Role::Link:
      return 88;
    case Role::Checkbox:
      return 7;
    case Role::Radio:
      return 44;
    case Role::Switch:
      return 62;  // toggle button
    case Role::Slider:
      return 51;
    case Role::TextField:
      return masked ? 40 : 79;  // password text, entry
    case Role::TabList:
      return 38;
    case Role::Tab:
      return 37;
    case Role::List:
      return 31;
    case Role::ListItem:
      return 32;
    case Role::Menu:
      return 33;
    case Role::MenuItem:
      return 35;
    case Role::Dialog:
      return 16;
    case Role::Alert:
      return 2;
    case Role::ProgressBar:
      return 42;
    case Role::ComboBox:
      return 11;
    case Role::CheckMenuItem:
      return 8;
    case Role::RadioMenuItem:
      return 45;
    case Role::Separator:
      return 50;
    case Role::Tooltip:
      return 64;
    case Role::Notification:
      return 101;
  }
  return 39;
}

// ---- indexing ----

void Indexed::Index() {
  // Indexing happens once per snapshot; later calls return at once. The maps hold pointers into
  // the tree under s.root, so the tree must not be changed or moved once this has run.
  if (indexed) return;
  indexed = true;
  // An explicit stack replaces recursion, so a deep tree does not use up the call stack. Children
  // are pushed in order and popped from the back, which means that the last child and all below it
  // are visited before its earlier siblings.
  std::vector<const AccessNode*> stack{&s.root};
  while (!stack.empty()) {
    const AccessNode* n = stack.back();
    stack.pop_back();
    ++count;
    // Later visits overwrite this, so if several nodes claim the focus the one visited last is
    // kept; a focused child, for instance, wins over its focused parent.
    if (n->focused) focused = n;
    // The first node visited keeps a key that occurs twice. As siblings are visited from the back,
    // that is the later of two siblings with the same key. Nodes without a key are counted but
    // cannot be looked up.
    if (!n->key.empty()) byKey.try_emplace(n->key, n);
    for (size_t i = 0; i < n->children.size(); ++i) {
      // Entries are made for children alone, so the root has none. Extents, InWindow, Property and
      // GetIndexInParent all look a node up by its address and treat a missing entry as having no
      // parent.
      places[&n->children[i]] = {n, int(i)};
      stack.push_back(&n->children[i]);
    }
  }
}

const AccessNode* Indexed::Find(std::string_view key) const {
  // The empty key stands for the window's root, which is how a reference made with Ref(w, "")
  // leads back to the window itself.
  if (key.empty()) return &s.root;
  auto it = byKey.find(key);
  return it == byKey.end() ? nullptr : it->second;
}

// ---- references ----

std::string Bridge::Impl::PathOf(uint32_t window, const std::string& key) {
  // The newline keeps window number and key apart: window 1 with key "2x" and window 12 with key
  // "x" would otherwise both give "12x". Resolve builds the same string to check a number, so the
  // two must change together.
  std::string k = std::to_string(window) + '\n' + key;
  // A pair that already has a number keeps it, so a client sees the same path for as long as the
  // entry stands. nextId moves on only for a new pair, and both maps are filled with the same
  // number.
  auto [it, fresh] = ids.try_emplace(std::move(k), nextId);
  if (fresh) byId[nextId++] = {window, key};
  return std::string(kPathPrefix) + "/" + std::to_string(it->second);
}

// Making a reference can allot a new number, so even answering a plain query such as GetChildren
// may add to ids and byId.
Value Bridge::Impl::Ref(uint32_t window, const std::string& key) {
  return Value::Struct({Value::String(uniqueName), Value::ObjectPath(PathOf(window, key))});
}

Value Bridge::Impl::RootRef() const {
  return Value::Struct({Value::String(uniqueName), Value::ObjectPath(kRootPath)});
}

// The answer where a client asked for an object and there is none, such as a child index out of
// range; that is a normal reply, not an error.
Value Bridge::Impl::NullRef() const {
  return Value::Struct({Value::String(""), Value::ObjectPath(kNullPath)});
}

// There are three outcomes. Nothing: the path is malformed or its number unknown. A target without
// snapshot or node: the number was handed out, but its element is gone. A full target: the element
// is in the window's current snapshot. HandleNode tells the last two apart.
std::optional<Target> Bridge::Impl::Resolve(std::string_view path) {
  std::string_view prefix = kPathPrefix;
  // After the prefix there must be a slash and at least one more character, so the loop below
  // always has something to read.
  if (!path.starts_with(prefix) || path.size() < prefix.size() + 2 || path[prefix.size()] != '/')
    return std::nullopt;
  uint64_t id = 0;
  for (char ch : path.substr(prefix.size() + 1)) {
    if (ch < '0' || ch > '9' || id > UINT64_MAX / 10) return std::nullopt;
    id = id * 10 + uint64_t(ch - '0');
  }
  auto it = byId.find(id);
  if (it == byId.end()) return std::nullopt;
  Target t{.window = it->second.first, .key = it->second.second};
  // A number retired when its element went stays gone, even while an
  // element of that key shows again under a newer number.
  auto cur = ids.find(std::to_string(t.window) + '\n' + t.key);
  // Say a key was given number 5, lost it and now has number 9: path 5 still finds the key in
  // byId, but ids says 9, so the target goes back empty and is reported as defunct.
  if (cur == ids.end() || cur->second != id) return t;
  if (auto w = windows.find(t.window); w != windows.end()) {
    t.snap = w->second;
    // Find gives null when the window is still there but its latest snapshot no longer holds the
    // key; HandleNode treats that as gone, just like a missing window.
    t.node = t.snap->Find(t.key);
  }
  return t;
}

// The target's key replaces whatever key the request carried. Nothing comes back from here, so a
// caller that then answers true says that the request was passed on, not that the UI carried it
// out. Without a request callback it is dropped.
void Bridge::Impl::Ask(const Target& t, ui::AccessRequest r) {
  r.key = t.key;
  if (o.request) o.request(t.window, std::move(r));
}

// ---- the application ----

Reply Bridge::Impl::HandleApp(const Message& call) {
  const std::string& m = call.member;
  if (call.interface == dbus::kPropertiesInterface) {
    // Id is the one property of the application that can be set; the value is kept and given back
    // by Get. Any other Set falls through to the unknown method error below.
    if (m == "Set" && call.args.size() == 3 && call.args[0].AsString() == kApplication &&
        call.args[1].AsString() == "Id") {
      appId = int32_t(call.args[2].Inner().AsInt());
      return Reply::Return();
    }
    // Get and GetAll share this lookup so that they cannot disagree. No value means that the
    // interface has no such property.
    auto prop = [&](std::string_view iface, std::string_view name) -> std::optional<Value> {
      if (iface == kApplication) {
        if (name == "ToolkitName") return Value::String("Sonavel");
        if (name == "Version") return Value::String(o.toolkitVersion);
        if (name == "AtspiVersion") return Value::String("2.1");
        if (name == "Id") return Value::Int32(appId);
      } else if (iface == kAccessible) {
        if (name == "Name") return Value::String(o.appName);
        if (name == "Description" || name == "AccessibleId") return Value::String("");
        if (name == "Locale") return Value::String(Locale());
        if (name == "Parent")
          return Value::Struct({Value::String(desktopName), Value::ObjectPath(desktopPath)});
        if (name == "ChildCount") return Value::Int32(int32_t(windows.size()));
      }
      return std::nullopt;
    };
    if (m == "Get" && Args(call, "ss")) {
      auto v = prop(call.args[0].AsString(), call.args[1].AsString());
      if (!v) return Reply::Fail(dbus::kErrorUnknownProperty, call.args[1].AsString());
      return Reply::Return({Value::Variant(*v)});
    }
    if (m == "GetAll" && Args(call, "s")) {
      std::vector<std::pair<std::string, Value>> all;
      // The names of both interfaces stand in one list, and prop drops those that do not belong to
      // the interface asked for. A new property has to be added here as well, or GetAll will leave
      // it out.
      for (const char* n : {"Name", "Description", "Parent", "ChildCount", "Locale", "AccessibleId",
                            "ToolkitName", "Version", "AtspiVersion", "Id"}) {
        if (auto v = prop(call.args[0].AsString(), n)) all.emplace_back(n, *v);
      }
      return Reply::Return({Value::VariantMap(std::move(all))});
    }
    return Reply::Fail(dbus::kErrorUnknownMethod, m);
  }
  if (call.interface == dbus::kIntrospectableInterface) {
    return Text(dbus::IntrospectXML({dbus::IntrospectableInterface(),
                                     dbus::PropertiesInterface(),
                                     {.name = kAccessible},
                                     {.name = kApplication}}));
  }
  if (call.interface == kApplication) {
    if (m == "GetLocale") return Text(Locale());
    // No peer-to-peer connections: clients stay on the bus.
    if (m == "GetApplicationBusAddress") return Text("");
    return Reply::Fail(dbus::kErrorUnknownMethod, m);
  }
  if (call.interface != kAccessible)
    return Reply::Fail(dbus::kErrorUnknownInterface, call.interface);
  if (m == "GetChildren") {
    std::vector<Value> refs;
    for (const auto& [w, snap] : windows) refs.push_back(Ref(w, ""));
    return Reply::Return({Value::Array("(so)", std::move(refs))});
  }
  if (m == "GetChildAtIndex") {
    if (!Args(call, "i")) return BadArgs(call, "i");
    int64_t i = call.args[0].AsInt();
    if (i < 0 || i >= int64_t(windows.size())) return Reply::Return({NullRef()});
    // The index counts in the order of iterating windows, as GetChildren does and as a window's
    // own GetIndexInParent does; the three have to stay in step.
    auto it = std::next(windows.begin(), i);
    return Reply::Return({Ref(it->first, "")});
  }
  if (m == "GetIndexInParent") return Int(-1);
  if (m == "GetRelationSet") return Reply::Return({Value::Array("(ua(so))", {})});
  if (m == "GetRole") return Reply::Return({Value::Uint32(kRoleApplication)});
  if (m == "GetRoleName" || m == "GetLocalizedRoleName") return Text("application");
  if (m == "GetState")
    return Reply::Return({Value::Array("u", {Value::Uint32(0), Value::Uint32(0)})});
  if (m == "GetAttributes") return Reply::Return({Value::StringMap({{"toolkit", "Sonavel"}})});
  if (m == "GetApplication") return Reply::Return({RootRef()});
  if (m == "GetInterfaces") return Reply::Return({Value::Strings({kAccessible, kApplication})});
  return Reply::Fail(dbus::kErrorUnknownMethod, m);
}

// ---- windows and elements ----

Reply Bridge::Impl::Handle(const Message& call) {
  if (call.path == kRootPath) return HandleApp(call);
  std::optional<Target> t = Resolve(call.path);
  // Only an unknown path fails here. A target whose element is gone goes on to HandleNode, which
  // can still answer that it is defunct.
  if (!t) return Reply::Fail(kUnknownObject, call.path);
  return HandleNode(call, *t);
}

// Needs a target with a node, so HandleNode calls it after its check for gone elements. The list
// serves GetInterfaces and introspection, and it also decides which calls are let through. A
// window stops at the first two, whatever its root node could do.
std::vector<std::string> Bridge::Impl::Interfaces(const Target& t) const {
  std::vector<std::string> out{kAccessible, kComponent};
  const AccessNode& n = *t.node;
  if (t.IsWindow()) return out;
  if (HasAction(n)) out.emplace_back(kAction);
  if (HasText(n)) out.emplace_back(kText);
  if (Editable(n)) out.emplace_back(kEditableText);
  if (n.hasValue) out.emplace_back(kValue);
  if (IsSelectionParent(n.role)) out.emplace_back(kSelection);
  return out;
}

// Like Interfaces, this reads the node without a check and must not be called for an element that
// is gone. An interface the element lacks gives no value, which Get turns into an unknown property
// error and GetAll into a shorter map.
std::optional<Value> Bridge::Impl::Property(const Target& t, std::string_view iface,
                                            std::string_view name) {
  const AccessNode& n = *t.node;
  bool window = t.IsWindow();
  if (iface == kAccessible) {
    if (name == "Name") return Value::String(window ? WindowName(t.snap->s) : n.name);
    if (name == "Description") return Value::String(SaidDescription(n));
    if (name == "Locale") return Value::String(Locale());
    if (name == "AccessibleId") return Value::String(n.key);
    if (name == "ChildCount") return Value::Int32(int32_t(n.children.size()));
    if (name == "Parent") {
      if (window) return RootRef();
      auto it = t.snap->places.find(&n);
      if (it == t.snap->places.end()) return NullRef();
      return Ref(t.window, it->second.parent->key);
    }
  } else if (iface == kAction && HasAction(n)) {
    if (name == "NActions") return Value::Int32(1);
  } else if (iface == kText && HasText(n)) {
    std::string s = TextOf(n);
    if (name == "CharacterCount") return Value::Int32(Runes(s));
    // A negative caret, meaning no position, is reported as 0.
    if (name == "CaretOffset") return Value::Int32(n.caret < 0 ? 0 : n.caret);
  } else if (iface == kValue && n.hasValue) {
    if (name == "MinimumValue") return Value::Double(n.valueMin);
    if (name == "MaximumValue") return Value::Double(n.valueMax);
    if (name == "MinimumIncrement") return Value::Double(n.valueStep);
    if (name == "CurrentValue") return Value::Double(n.value);
    // The format drops trailing zeros and keeps six significant digits: 50.0 reads "50" and 0.25
    // reads "0.25".
    if (name == "Text") return Value::String(fmt::format("{:g}", n.value));
  } else if (iface == kSelection && IsSelectionParent(n.role)) {
    if (name == "NSelectedChildren") {
      return Value::Int32(int32_t(std::count_if(n.children.begin(), n.children.end(),
                                                [](const AccessNode& c) { return c.selected; })));
    }
  }
  return std::nullopt;
}

Reply Bridge::Impl::HandleNode(const Message& call, const Target& t) {
  const std::string& m = call.member;
  bool gone = !t.snap || !t.node;
  // What a client may still ask of an element that is gone: that it is gone.
  if (gone) {
    if (call.interface == kAccessible && m == "GetState") {
      std::vector<uint32_t> w(2, 0);
      // The bit goes straight into the first word, which is right only for a state number below
      // 32.
      w[0] |= 1u << kDefunct;
      return Reply::Return({Value::Array("u", {Value::Uint32(w[0]), Value::Uint32(w[1])})});
    }
    return Reply::Fail(kUnknownObject, call.path);
  }
  const AccessNode& n = *t.node;
  bool window = t.IsWindow();
  std::vector<std::string> ifaces = Interfaces(t);
  auto offers = [&](std::string_view i) {
    return std::find(ifaces.begin(), ifaces.end(), i) != ifaces.end();
  };

  if (call.interface == dbus::kPropertiesInterface) {
    if (m == "Get" && Args(call, "ss")) {
      auto v = Property(t, call.args[0].AsString(), call.args[1].AsString());
      if (!v) return Reply::Fail(dbus::kErrorUnknownProperty, call.args[1].AsString());
      return Reply::Return({Value::Variant(*v)});
    }
    if (m == "GetAll" && Args(call, "s")) {
      std::vector<std::pair<std::string, Value>> all;
      // One list for all interfaces: Property filters it by the one asked for, so a name missing
      // here is missing from GetAll even if Get knows it.
      for (const char* p :
           {"Name", "Description", "Parent", "ChildCount", "Locale", "AccessibleId", "NActions",
            "CharacterCount", "CaretOffset", "MinimumValue", "MaximumValue", "MinimumIncrement",
            "CurrentValue", "Text", "NSelectedChildren"}) {
        if (auto v = Property(t, call.args[0].AsString(), p)) all.emplace_back(p, *v);
      }
      return Reply::Return({Value::VariantMap(std::move(all))});
    }
    if (m == "Set" && call.args.size() == 3 && call.args[0].AsString() == kValue &&
        call.args[1].AsString() == "CurrentValue" && n.hasValue && !n.disabled) {
      Ask(t, {.kind = ui::AccessRequest::Kind::SetValue, .value = call.args[2].Inner().AsDouble()});
      return Reply::Return();
    }
    // This also catches a CurrentValue that was refused above because the element is disabled or
    // has no value.
    if (m == "Set") return Reply::Fail(dbus::kErrorPropertyReadOnly, "");
    return Reply::Fail(dbus::kErrorUnknownMethod, m);
  }
  if (call.interface == dbus::kIntrospectableInterface) {
    std::vector<dbus::IntrospectInterface> list{dbus::IntrospectableInterface(),
                                                dbus::PropertiesInterface()};
    for (const std::string& i : ifaces) list.push_back({.name = i});
    return Text(dbus::IntrospectXML(list));
  }
  // The properties and introspection interfaces are not in the list, so they must be handled
  // before this line. Below it, each branch can rely on the element offering the interface called.
  if (!offers(call.interface)) return Reply::Fail(dbus::kErrorUnknownInterface, call.interface);

  if (call.interface == kAccessible) {
    if (m == "GetChildren") {
      std::vector<Value> refs;
      refs.reserve(n.children.size());
      for (const AccessNode& c : n.children) refs.push_back(Ref(t.window, c.key));
      return Reply::Return({Value::Array("(so)", std::move(refs))});
    }
    if (m == "GetChildAtIndex") {
      if (!Args(call, "i")) return BadArgs(call, "i");
      int64_t i = call.args[0].AsInt();
      if (i < 0 || i >= int64_t(n.children.size())) return Reply::Return({NullRef()});
      return Reply::Return({Ref(t.window, n.children[size_t(i)].key)});
    }
    if (m == "GetIndexInParent") {
      // A window has no entry in places; its index is its position among the application's
      // windows, the one GetChildAtIndex on the root counts by.
      if (window) {
        auto it = windows.find(t.window);
        return Int(it == windows.end() ? -1 : int32_t(std::distance(windows.begin(), it)));
      }
      auto it = t.snap->places.find(&n);
      return Int(it == t.snap->places.end() ? -1 : it->second.index);
    }
    if (m == "GetRelationSet") return Reply::Return({Value::Array("(ua(so))", {})});
    if (m == "GetRole") {
      // An ordinary window is a frame whatever role its root node has; a dialog window keeps the
      // role of its root.
      return Reply::Return(
          {Value::Uint32(window && !DialogWindow(n) ? kRoleFrame : RoleNumber(n.role, n.masked))});
    }
    if (m == "GetRoleName" || m == "GetLocalizedRoleName") {
      if (window) return Text(DialogWindow(n) ? ui::RoleName(n.role) : "frame");
      return Text(n.masked ? "password text" : ui::RoleName(n.role));
    }
    if (m == "GetState") {
      std::vector<uint32_t> w = StatesOf(n, window, t.snap->s.active);
      return Reply::Return({Value::Array("u", {Value::Uint32(w[0]), Value::Uint32(w[1])})});
    }
    if (m == "GetAttributes") {
      std::vector<std::pair<std::string, std::string>> a{{"toolkit", "Sonavel"}};
      if (n.level > 0) a.emplace_back("level", std::to_string(n.level));
      // Position and set size go out together, and only when the size is known.
      if (n.setSize > 0) {
        a.emplace_back("posinset", std::to_string(n.posInSet));
        a.emplace_back("setsize", std::to_string(n.setSize));
      }
      return Reply::Return({Value::StringMap(a)});
    }
    if (m == "GetApplication") return Reply::Return({RootRef()});
    if (m == "GetInterfaces") return Reply::Return({Value::Strings(ifaces)});
    return Reply::Fail(dbus::kErrorUnknownMethod, m);
  }

  if (call.interface == kComponent) {
    if (m == "GetExtents") {
      if (!Args(call, "u")) return BadArgs(call, "u");
      return Reply::Return({Box(Extents(t, n, uint32_t(call.args[0].AsUint())))});
    }
    if (m == "GetPosition") {
      if (!Args(call, "u")) return BadArgs(call, "u");
      Rect r = Extents(t, n, uint32_t(call.args[0].AsUint()));
      return Reply::Return(
          {Value::Int32(int32_t(std::lround(r.x))), Value::Int32(int32_t(std::lround(r.y)))});
    }
    if (m == "GetSize") {
      // Any coordinate type would do: they differ in where the box lies, not in its width or
      // height.
      Rect r = Extents(t, n, 1);
      return Reply::Return(
          {Value::Int32(int32_t(std::lround(r.w))), Value::Int32(int32_t(std::lround(r.h)))});
    }
    if (m == "Contains" || m == "GetAccessibleAtPoint") {
      if (!Args(call, "iiu")) return BadArgs(call, "iiu");
      Point p = InWindow(t, n, int32_t(call.args[0].AsInt()), int32_t(call.args[1].AsInt()),
                         uint32_t(call.args[2].AsUint()));
      if (m == "Contains") return Bool(Shows(n, p));
      // Searched from the last child back, so where children overlap the later one is found. Only
      // direct children are tried; a client gets deeper by asking the child it was given.
      for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
        if (Shows(*it, p)) return Reply::Return({Ref(t.window, it->key)});
      }
      return Reply::Return({NullRef()});
    }
    if (m == "GetLayer")
      return Reply::Return({Value::Uint32(window ? kLayerWindow : kLayerWidget)});
    if (m == "GetMDIZOrder") return Reply::Return({Value::Int16(0)});
    if (m == "GetAlpha") return Reply::Return({Value::Double(1)});
    if (m == "GrabFocus") {
      if (!n.focusable || n.disabled) return Bool(false);
      Ask(t, {.kind = ui::AccessRequest::Kind::Focus});
      return Bool(true);
    }
    // The arguments, where to scroll to, are not used: the request merely asks for the element to
    // be brought into view.
    if (m == "ScrollTo" || m == "ScrollToPoint") {
      Ask(t, {.kind = ui::AccessRequest::Kind::Reveal});
      return Bool(true);
    }
    if (m == "SetExtents" || m == "SetPosition" || m == "SetSize") return Bool(false);
    return Reply::Fail(dbus::kErrorUnknownMethod, m);
  }

  if (call.interface == kAction) {
    // A call with the wrong signature yields -1, which matches no action, so the callers below
    // need no check of their own.
    auto index = [&]() -> int64_t { return Args(call, "i") ? call.args[0].AsInt() : -1; };
    if (m == "GetActions") {
      return Reply::Return({Value::Array(
          "(sss)",
          {Value::Struct({Value::String("click"), Value::String(""), Value::String("")})})});
    }
    if (m == "GetName" || m == "GetLocalizedName") return Text(index() == 0 ? "click" : "");
    if (m == "GetDescription" || m == "GetKeyBinding") return Text("");
    if (m == "DoAction") {
      if (index() != 0 || n.disabled) return Bool(false);
      Ask(t, {.kind = ui::AccessRequest::Kind::Activate});
      return Bool(true);
    }
    return Reply::Fail(dbus::kErrorUnknownMethod, m);
  }

  if (call.interface == kText) {
    std::string s = TextOf(n);
    int len = Runes(s);
    // A negative end, like one past the text, means the end of the text; the start is then held
    // between 0 and that end. For "hello", (0, -1) gives all of it, (2, 99) gives "llo" and (4, 2)
    // gives an empty string.
    auto range = [&](int64_t a, int64_t b) {
      if (b < 0 || b > len) b = len;
      a = std::clamp<int64_t>(a, 0, b);
      size_t x = ByteAt(s, int(a)), y = ByteAt(s, int(b));
      return s.substr(x, y - x);
    };
    if (m == "GetText") {
      if (!Args(call, "ii")) return BadArgs(call, "ii");
      return Text(range(call.args[0].AsInt(), call.args[1].AsInt()));
    }
    if (m == "GetCharacterAtOffset") {
      if (!Args(call, "i")) return BadArgs(call, "i");
      // At or past the end of the text the range comes out empty, and the character is reported as
      // 0.
      std::string c = range(call.args[0].AsInt(), call.args[0].AsInt() + 1);
      return Int(c.empty() ? 0 : int32_t(base::utf8::DecodeRune(c).rune));
    }
    if (m == "GetStringAtOffset") {
      if (!Args(call, "iu")) return BadArgs(call, "iu");
      return Reply::Return(
          {Piece(Around(s, int(call.args[0].AsInt()), int(call.args[1].AsUint())))});
    }
    if (m == "GetTextAtOffset" || m == "GetTextBeforeOffset" || m == "GetTextAfterOffset") {
      if (!Args(call, "iu")) return BadArgs(call, "iu");
      int g = Granularity(uint32_t(call.args[1].AsUint()));
      auto here = Around(s, int(call.args[0].AsInt()), g);
      // The neighbour is found by asking Around again, one character before the piece's start or
      // right at its end. In "ab cd" by words, offset 3 is in ("cd", 3, 5): before it, offset 2
      // gives ("ab ", 0, 3); after it there is nothing, so the answer is empty at 5. This relies
      // on the pieces of Around meeting end to start.
      if (m == "GetTextBeforeOffset") {
        int a = std::get<1>(here);
        here = a > 0 ? Around(s, a - 1, g) : std::tuple<std::string, int, int>{"", 0, 0};
      } else if (m == "GetTextAfterOffset") {
        int b = std::get<2>(here);
        here = b < len ? Around(s, b, g) : std::tuple<std::string, int, int>{"", len, len};
      }
      auto [text, a, b] = here;
      return Reply::Return({Value::String(text), Value::Int32(a), Value::Int32(b)});
    }
    if (m == "GetNSelections") return Int(n.selEnd > n.selStart ? 1 : 0);
    if (m == "GetSelection") {
      return Reply::Return({Value::Int32(n.selStart), Value::Int32(n.selEnd)});
    }
    if (m == "SetCaretOffset" || m == "SetSelection" || m == "AddSelection") {
      int64_t a = 0, b = 0;
      // The three calls come down to one range: placing the caret is an empty selection with a
      // equal to b, and the selection number that SetSelection passes first is ignored, as there
      // is at most one selection.
      if (m == "SetCaretOffset" && Args(call, "i")) {
        a = b = call.args[0].AsInt();
      } else if (m == "SetSelection" && Args(call, "iii")) {
        a = call.args[1].AsInt(), b = call.args[2].AsInt();
      } else if (m == "AddSelection" && Args(call, "ii")) {
        a = call.args[0].AsInt(), b = call.args[1].AsInt();
      } else {
        return Bool(false);
      }
      if (!n.textEntry) return Bool(false);
      // Out of range offsets are pulled in. Unlike in GetText, -1 means 0 here and not the end.
      Ask(t, {.kind = ui::AccessRequest::Kind::SetSelection,
              .start = int(std::clamp<int64_t>(a, 0, len)),
              .end = int(std::clamp<int64_t>(b, 0, len))});
      return Bool(true);
    }
    if (m == "RemoveSelection") {
      if (!n.textEntry) return Bool(false);
      // The selection is collapsed onto its end, so no text is lost and the caret is asked to stay
      // there.
      Ask(t, {.kind = ui::AccessRequest::Kind::SetSelection, .start = n.selEnd, .end = n.selEnd});
      return Bool(true);
    }
    if (m == "GetCharacterExtents" || m == "GetRangeExtents") {
      // The coordinate type is the last argument of both calls, whose other arguments differ in
      // number. The box is that of the whole element, not of the characters asked about.
      uint32_t coords = uint32_t(call.args.empty() ? 0 : call.args.back().AsUint());
      return Reply::Return({Box(Extents(t, n, coords))});
    }
    if (m == "GetOffsetAtPoint") return Int(0);
    if (m == "GetAttributes" || m == "GetAttributeRun") {
      // No attributes, stated as one run over the whole text, so a client walking from run to run
      // is done after the first.
      return Reply::Return({Value::StringMap({}), Value::Int32(0), Value::Int32(len)});
    }
    if (m == "GetDefaultAttributes" || m == "GetDefaultAttributeSet") {
      return Reply::Return({Value::StringMap({})});
    }
    if (m == "GetAttributeValue") return Text("");
    if (m == "GetBoundedRanges") return Reply::Return({Value::Array("(iisv)", {})});
    if (m == "ScrollSubstringTo" || m == "ScrollSubstringToPoint") return Bool(false);
    return Reply::Fail(dbus::kErrorUnknownMethod, m);
  }

  if (call.interface == kEditableText) {
    // Each edit is worked out here as the complete new content and sent as a single SetText
    // request, based on the text of the published snapshot.
    std::string s = n.text;
    int len = Runes(s);
    auto clampRune = [&](int64_t v) { return int(std::clamp<int64_t>(v, 0, len)); };
    std::string next;
    if (m == "SetTextContents" && Args(call, "s")) {
      next = call.args[0].AsString();
    } else if (m == "InsertText" && Args(call, "isi")) {
      int at = clampRune(call.args[0].AsInt());
      std::string piece = call.args[1].AsString();
      int64_t count = call.args[2].AsInt();
      // A count that is negative or larger than the piece takes all of it; with "abc" a count of 2
      // inserts "ab".
      if (count >= 0 && count < Runes(piece)) piece = piece.substr(0, ByteAt(piece, int(count)));
      next = s.substr(0, ByteAt(s, at)) + piece + s.substr(ByteAt(s, at));
    } else if ((m == "DeleteText" || m == "CutText") && Args(call, "ii")) {
      int a = clampRune(call.args[0].AsInt()), b = clampRune(call.args[1].AsInt());
      // The ends may come in either order. On "hello", both (1, 3) and (3, 1) leave "h" + "lo" =
      // "hlo".
      if (b < a) std::swap(a, b);
      next = s.substr(0, ByteAt(s, a)) + s.substr(ByteAt(s, b));
      // Cutting would also fill the clipboard, which only the UI may reach:
      // refused rather than half done.
      if (m == "CutText") return Bool(false);
    } else if (m == "CopyText") {
      return Reply::Return();
    } else if (m == "PasteText") {
      return Bool(false);
    } else {
      return BadArgs(call, "see org.a11y.atspi.EditableText");
    }
    // Checked once for all the edits that get this far, before anything is sent to the UI.
    if (n.disabled) return Bool(false);
    Ask(t, {.kind = ui::AccessRequest::Kind::SetText, .text = std::move(next)});
    return Bool(true);
  }

  if (call.interface == kSelection) {
    // GetSelectedChild counts among the selected children, while IsChildSelected and SelectChild
    // count among all of them. With three children and only the last selected, GetSelectedChild(0)
    // and IsChildSelected(2) speak of the same one.
    std::vector<const AccessNode*> selected;
    for (const AccessNode& c : n.children) {
      if (c.selected) selected.push_back(&c);
    }
    auto index = [&]() -> int64_t { return Args(call, "i") ? call.args[0].AsInt() : -1; };
    if (m == "GetSelectedChild") {
      int64_t i = index();
      if (i < 0 || i >= int64_t(selected.size())) return Reply::Return({NullRef()});
      return Reply::Return({Ref(t.window, selected[size_t(i)]->key)});
    }
    if (m == "IsChildSelected") {
      int64_t i = index();
      return Bool(i >= 0 && i < int64_t(n.children.size()) && n.children[size_t(i)].selected);
    }
    if (m == "SelectChild") {
      // Choosing an item is clicking it (tabs, list rows and menu items
      // select themselves when clicked).
      int64_t i = index();
      if (i < 0 || i >= int64_t(n.children.size()) || n.children[size_t(i)].disabled)
        return Bool(false);
      // The copy keeps the window and swaps the key, which is all that Ask reads; its node still
      // points at the parent, so it must not be used for anything else.
      Target c = t;
      c.key = n.children[size_t(i)].key;
      Ask(c, {.kind = ui::AccessRequest::Kind::Activate});
      return Bool(true);
    }
    // What the views decide themselves: one selection stays.
    if (m == "DeselectSelectedChild" || m == "DeselectChild" || m == "SelectAll" ||
        m == "ClearSelection")
      return Bool(false);
    return Reply::Fail(dbus::kErrorUnknownMethod, m);
  }

  // The value interface consists of properties alone, answered above, so any method called on it
  // is unknown.
  if (call.interface == kValue) return Reply::Fail(dbus::kErrorUnknownMethod, m);
  return Reply::Fail(dbus::kErrorUnknownInterface, call.interface);
}

}  // namespace sonavel::framework::atspi
