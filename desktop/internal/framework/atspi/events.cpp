// Events: what changed between a window's snapshots, told to the clients.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "framework/atspi/impl.h"

namespace sonavel::framework::atspi {

namespace dbus = base::dbus;
using dbus::Value;
using ui::AccessNode;

namespace {

// Politeness of an announcement (AtspiLive): polite, after what is said now.
constexpr int32_t kLivePolite = 1;
// Children added or removed under one parent in one snapshot beyond this
// are not told one by one: clients read the children again anyway.
constexpr size_t kChildEventsCap = 16;

std::vector<std::string> ChildKeys(const AccessNode& n) {
  std::vector<std::string> out;
  out.reserve(n.children.size());
  for (const AccessNode& c : n.children) out.push_back(c.key);
  return out;
}

}  // namespace

void Bridge::Impl::Emit(const std::string& path, const char* iface, const char* member,
                        const std::string& detail, int32_t d1, int32_t d2, Value any) {
  std::shared_ptr<dbus::Connection> c;
  {
    std::scoped_lock lock(mu);
    c = conn;
  }
  if (!c) return;
  base::Ignore(c->Emit({.path = path,
                        .interface = iface,
                        .member = member,
                        .args = {Value::String(detail), Value::Int32(d1), Value::Int32(d2),
                                 Value::Variant(std::move(any)), Value::Dict("s", "v", {})}}));
}

namespace {

// Whether a text already ends its sentence, so that the next one follows
// after a space alone.
bool ends(std::string_view t) {
  for (std::string_view stop : {".", "!", "?", "…"}) {
    if (t.ends_with(stop)) return true;
  }
  return false;
}

}  // namespace

void Bridge::Impl::Adopt(std::shared_ptr<Indexed> ix) {
  uint32_t w = ix->s.window;
  // The notice, last among the window's children, holds what the window
  // announced last (several in one snapshot are said as one).
  std::string& notice = notices[w];
  if (!ix->s.announcements.empty()) {
    notice.clear();
    for (const std::string& a : ix->s.announcements) {
      if (notice.find(a) != std::string::npos) continue;
      if (!notice.empty()) notice += ends(notice) ? " " : ". ";
      notice += a;
    }
  }
  ix->s.root.children.push_back(
      {.role = ui::Role::Notification, .key = kNoticeKey, .name = notice});
  ix->Index();
  auto it = windows.find(w);
  std::shared_ptr<Indexed> before = it == windows.end() ? nullptr : it->second;
  windows[w] = ix;
  std::string path = PathOf(w, "");
  if (!before) {
    int32_t index = int32_t(std::distance(windows.begin(), windows.find(w)));
    Emit(kRootPath, kEventObject, "ChildrenChanged", "add", index, 0, Ref(w, ""));
    if (ix->s.active) {
      Emit(path, kEventWindow, "Activate", "", 0, 0, Value::String(WindowName(ix->s)));
      Emit(path, kEventObject, "StateChanged", "active", 1, 0, Value::Int32(0));
    }
    if (ix->s.active && ix->focused) {
      std::string f = PathOf(w, ix->focused->key);
      Emit(f, kEventObject, "StateChanged", "focused", 1, 0, Value::Int32(0));
      Emit(f, kEventFocus, "Focus", "", 0, 0, Value::Int32(0));
    }
  } else {
    Diff(*before, *ix);
  }
  for (const std::string& a : ix->s.announcements) {
    Emit(path, kEventObject, "Announcement", "", kLivePolite, 0, Value::String(a));
  }
  // Its name changed above (Diff) before it shows: a client reads the
  // name when the showing comes.
  if (!ix->s.announcements.empty()) {
    Emit(PathOf(w, kNoticeKey), kEventObject, "StateChanged", "showing", 1, 0, Value::Int32(0));
  }
  // What left the tree has been told gone (ChildrenChanged above); should
  // it come back it is a new object with a number of its own.
  if (before) {
    for (const auto& [key, n] : before->byKey) {
      if (!ix->Find(key)) Retire(w, std::string(key));
    }
  }
}

// A client that asked about an element while it was away (as screen
// readers do for every child they are told was removed) keeps it as
// defunct: were the element to come back under the same path, its focus
// would be dropped as that of a dead object. So a number lives from the
// element's coming to its going, is never given out again, and answers
// "defunct" ever after (Resolve).
void Bridge::Impl::Retire(uint32_t window, const std::string& key) {
  ids.erase(std::to_string(window) + '\n' + key);
}

void Bridge::Impl::Drop(uint32_t w) {
  auto it = windows.find(w);
  if (it == windows.end()) return;
  int32_t index = int32_t(std::distance(windows.begin(), it));
  std::shared_ptr<Indexed> gone = std::move(it->second);
  windows.erase(it);
  notices.erase(w);
  std::string path = PathOf(w, "");
  Emit(path, kEventObject, "StateChanged", "defunct", 1, 0, Value::Int32(0));
  Emit(kRootPath, kEventObject, "ChildrenChanged", "remove", index, 0, Ref(w, ""));
  // A window shown again (the panel hidden and brought back) is a new
  // object, and so is everything in it: the paths a client learnt dead stay
  // dead.
  Retire(w, "");
  for (const auto& [key, n] : gone->byKey) Retire(w, std::string(key));
}

void Bridge::Impl::Diff(const Indexed& before, const Indexed& after) {
  uint32_t w = after.s.window;
  std::string path = PathOf(w, "");
  // The window: activation, title. Sent whoever listens: screen readers
  // follow the active window and the focus from these alone.
  if (before.s.active != after.s.active) {
    Emit(path, kEventWindow, after.s.active ? "Activate" : "Deactivate", "", 0, 0,
         Value::String(WindowName(after.s)));
    Emit(path, kEventObject, "StateChanged", "active", after.s.active ? 1 : 0, 0, Value::Int32(0));
  }
  std::string was = before.focused ? before.focused->key : std::string();
  std::string now = after.focused ? after.focused->key : std::string();
  // Only the active window has a focused element: a focus that moves in a
  // window that gave the keyboard away (a menu closing after its item
  // opened another window) is told once the window is active again.
  const bool hadFocus = before.s.active && before.focused != nullptr;
  const bool hasFocus = after.s.active && after.focused != nullptr;
  if (hadFocus && (!hasFocus || was != now) && after.Find(was)) {
    Emit(PathOf(w, was), kEventObject, "StateChanged", "focused", 0, 0, Value::Int32(0));
  }
  if (hasFocus && (!hadFocus || was != now)) {
    std::string f = PathOf(w, now);
    Emit(f, kEventObject, "StateChanged", "focused", 1, 0, Value::Int32(0));
    Emit(f, kEventFocus, "Focus", "", 0, 0, Value::Int32(0));
  }
  if (listeners && listeners->empty()) return;  // nobody reads the rest

  if (WindowName(before.s) != WindowName(after.s)) {
    Emit(path, kEventObject, "PropertyChange", "accessible-name", 0, 0,
         Value::String(WindowName(after.s)));
  }
  std::unordered_set<const AccessNode*> selectionMoved;  // containers, each told once
  const AccessNode* picked = nullptr;                    // an element newly selected
  auto each = [&](const AccessNode& old, const AccessNode& n) {
    std::string p = PathOf(w, n.key);
    if (old.name != n.name) {
      Emit(p, kEventObject, "PropertyChange", "accessible-name", 0, 0, Value::String(n.name));
    }
    // A value that moves by itself (a playing position) is told only as the
    // person moves it: a screen reader would say every step, several a
    // second, over anything else. Its description (the time) goes with it.
    const bool byPerson = !n.valueMoves || old.valueChanges != n.valueChanges;
    if (byPerson && SaidDescription(old) != SaidDescription(n)) {
      Emit(p, kEventObject, "PropertyChange", "accessible-description", 0, 0,
           Value::String(SaidDescription(n)));
    }
    if (n.hasValue && byPerson && old.value != n.value) {
      Emit(p, kEventObject, "PropertyChange", "accessible-value", 0, 0, Value::Double(n.value));
    }
    struct Flag {
      const char* name;
      bool was, now;
    } flags[] = {{"checked", old.checked, n.checked},
                 {"selected", old.selected, n.selected},
                 {"expanded", old.expanded, n.expanded},
                 // Both halves of the pair: a client keeps each state it
                 // was told, and one that hears only "expanded" keeps
                 // "collapsed" too.
                 {"collapsed", Collapsed(old), Collapsed(n)},
                 {"enabled", !old.disabled, !n.disabled},
                 {"sensitive", !old.disabled, !n.disabled}};
    for (const Flag& f : flags) {
      if (f.was != f.now)
        Emit(p, kEventObject, "StateChanged", f.name, f.now ? 1 : 0, 0, Value::Int32(0));
    }
    // A selection moved by keys while the focus stays elsewhere (Up and Down
    // over results while the search field keeps the focus) is told by its
    // container too, which is where screen readers listen for it.
    if (old.selected != n.selected) {
      if (n.selected) picked = &n;
      auto at = after.places.find(&n);
      if (at != after.places.end() && at->second.parent) selectionMoved.insert(at->second.parent);
    }
    if (n.textEntry && old.text != n.text) {
      Emit(p, kEventObject, "TextChanged", "delete", 0, Runes(old.text), Value::String(old.text));
      Emit(p, kEventObject, "TextChanged", "insert", 0, Runes(n.text), Value::String(n.text));
    }
    if (n.textEntry && old.caret != n.caret && n.caret >= 0) {
      Emit(p, kEventObject, "TextCaretMoved", "", n.caret, 0, Value::Int32(0));
    }
    // Children: who left, who came (by key, in order).
    std::vector<std::string> a = ChildKeys(old), b = ChildKeys(n);
    if (a == b) return;
    std::unordered_set<std::string> inA(a.begin(), a.end()), inB(b.begin(), b.end());
    size_t told = 0;
    for (size_t i = 0; i < a.size() && told < kChildEventsCap; ++i) {
      if (inB.contains(a[i])) continue;
      Emit(p, kEventObject, "ChildrenChanged", "remove", int32_t(i), 0, Ref(w, a[i]));
      ++told;
    }
    for (size_t i = 0; i < b.size() && told < 2 * kChildEventsCap; ++i) {
      if (inA.contains(b[i])) continue;
      Emit(p, kEventObject, "ChildrenChanged", "add", int32_t(i), 0, Ref(w, b[i]));
      ++told;
    }
  };
  each(before.s.root, after.s.root);
  for (const auto& [key, n] : after.byKey) {
    if (const AccessNode* old = before.Find(key); old && old != &before.s.root) each(*old, *n);
  }
  for (const AccessNode* parent : selectionMoved) {
    const std::string& key = parent == &after.s.root ? std::string() : parent->key;
    Emit(PathOf(w, key), kEventObject, "SelectionChanged", "", 0, 0, Value::Int32(0));
  }
  // A text field that keeps the focus while keys select what it found
  // (Up and Down over search results) has that element as its active
  // descendant: screen readers say the element as if the focus were on it.
  if (picked && hasFocus && after.focused->textEntry && picked != after.focused) {
    Emit(PathOf(w, now), kEventObject, "ActiveDescendantChanged", "", 0, 0, Ref(w, picked->key));
  }
}

// The numbers of elements that are gone are forgotten once they are many
// (a long list scrolled far); numbers are never given out twice, so a
// client holding an old one only learns that it is gone.
void Bridge::Impl::PruneIds() {
  size_t live = windows.size();
  for (const auto& [w, ix] : windows) live += ix->count;
  if (byId.size() < 4096 || byId.size() < 4 * live) return;
  for (auto it = byId.begin(); it != byId.end();) {
    auto [w, key] = it->second;
    auto cur = ids.find(std::to_string(w) + '\n' + key);
    if (cur != ids.end() && cur->second == it->first) {
      ++it;
      continue;
    }
    it = byId.erase(it);
  }
}

}  // namespace sonavel::framework::atspi
