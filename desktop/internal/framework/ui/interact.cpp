/*
 * Turns a frame's queued input into answers about elements: clicks, drags, hover, wheel scrolls,
 * keys and focus. BeginFrame clears the per-frame lists, serves accessibility requests and hands
 * the events to their handlers in order. The handlers test them against the recorded nodes, layers
 * and tab stops, which are only read here, and the queries then report what was noted. Elements
 * are remembered by key and looked up again when needed, so that a press, a drag or the focus can
 * span frames. BeginFrame must therefore run before a frame's queries.
 */
#include "framework/ui/interact.h"

#include <algorithm>
#include <cmath>

namespace sonavel::framework::ui {

namespace {

// The pointer must move this far from the press before a drag starts.
constexpr float kDragSlop = 3;
// How long a drag end waits for an element that was not built when it came.
constexpr auto kPendingEndLife = std::chrono::seconds(2);
// Shift does not count: with it alone a key still types a character or extends a selection.
bool Ctrlish(uint32_t m) { return (m & (kModCtrl | kModAlt | kModSuper)) != 0; }
bool IsArrow(int32_t k) {
  return k == key::Left || k == key::Right || k == key::Up || k == key::Down;
}

// Keys a focused text entry takes for itself.
bool EditingKey(const InputEvent& e, bool multiline) {
  // A true result makes KeyDown mark the key consumed. With Ctrl+C it is true; with Ctrl+S none of
  // the tests match, so the key stays free for a shortcut.
  int32_t k = e.key;
  uint32_t m = e.mods & kModMask;
  if (k == key::Backspace || k == key::Delete || k == key::Left || k == key::Right ||
      k == key::Home || k == key::End)
    return true;
  // A single-line entry has no use for vertical movement, so these keys stay unconsumed there and
  // a surrounding list can act on them.
  if (k == key::Up || k == key::Down || k == key::PageUp || k == key::PageDown) return multiline;
  if (k == key::Enter || k == key::KeypadEnter) return !Ctrlish(m);
  if (k >= 32 && k < 127 && !Ctrlish(m)) return true;  // their text arrives as TextInput
  // The match is exact, so adding Alt or Super to Ctrl+C makes it a different chord that the entry
  // does not take.
  if (m == kModCtrl || m == (kModCtrl | kModShift)) {
    return k == 'a' || k == 'c' || k == 'x' || k == 'v' || k == 'z' || k == 'y';
  }
  return false;
}

bool ArrowHintKey(int32_t k) {
  return IsArrow(k) || k == key::Home || k == key::End || k == key::PageUp || k == key::PageDown;
}

}  // namespace

std::string ChordText(Chord c) {
  std::string out;
  // The order of the modifiers is fixed, whatever the caller had in mind: Ctrl and Shift with 'q'
  // always read "Ctrl+Shift+Q".
  if (c.mods & kModCtrl) out += "Ctrl+";
  if (c.mods & kModAlt) out += "Alt+";
  if (c.mods & kModSuper) out += "Super+";
  if (c.mods & kModShift) out += "Shift+";
  switch (c.key) {
    case key::Escape:
      return out + "Esc";
    case key::Enter:
      return out + "Enter";
    case key::Tab:
      return out + "Tab";
    case key::Space:
      return out + "Space";
    case key::Backspace:
      return out + "Backspace";
    case key::Delete:
      return out + "Del";
    case key::Up:
      return out + "↑";
    case key::Down:
      return out + "↓";
    case key::Left:
      return out + "←";
    case key::Right:
      return out + "→";
    default:
      break;
  }
  // Printable ASCII shows as itself, with letters in upper case. Keys with neither a name above
  // nor a character, such as F10, come out as "?".
  if (c.key > 32 && c.key < 127) {
    char ch = char(c.key);
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return out + ch;
  }
  return out + "?";
}

// ---- routing ----

void Interaction::BeginFrame(std::span<const InputEvent> events, const Env& env) {
  // Time is taken from the frame and not from a clock, so everything worked out in one frame
  // agrees on the moment.
  now_ = env.now;
  clicks_.clear();
  pressStarts_.clear();
  releases_.clear();
  drags_.clear();
  wheelsOnly_.clear();
  wheelRoutes_.clear();
  keys_.clear();
  texts_.clear();
  windowText_.clear();
  contextKey_.clear();
  dismissed_.clear();
  layersNow_.clear();
  layerStack_.clear();
  finish_.clear();
  seq_ = 0;
  pointerMoved_ = false;
  accessNow_.clear();
  // The queue is emptied by the exchange before any request is served, so each is handled in one
  // frame only, even when its element is gone.
  for (AccessRequest& r : std::exchange(accessQueued_, {})) {
    using K = AccessRequest::Kind;
    NodeId id = SnapFind(r.key);
    if (id == kNoNode) continue;  // gone since the request was made
    switch (r.kind) {
      case K::Activate:
        // An activation is recorded as a single left click from the keyboard, so a view handles it
        // like any other click. Disabled elements ignore it.
        if (!nodes_[size_t(id)].disabled) clicks_.push_back({r.key, 1, 1, true});
        break;
      case K::Focus:
        if (nodes_[size_t(id)].focusable && !nodes_[size_t(id)].disabled) SetFocus(id, true);
        break;
      case K::Reveal:
        Reveal(r.key);
        break;
      default:
        // Other kinds need the element's own code to act, so they wait in accessNow_ until
        // TakeAccess fetches them.
        accessNow_.push_back(std::move(r));
        break;
    }
  }
  // A drag in progress must report active in every frame, also when the pointer rests. The entry
  // starts with no delta, and Move adds this frame's motion to it.
  if (capture_.active && capture_.dragging) {
    drags_[capture_.key] = {.active = true,
                            .total = capture_.last - capture_.start,
                            .start = capture_.start,
                            .pos = capture_.last};
  }
  for (const InputEvent& e : events) {
    using K = InputEvent::Kind;
    // The number goes into key and text records, which are kept in separate lists, so that their
    // original order can be restored.
    ++seq_;
    switch (e.kind) {
      case K::PointerMove:
        Move(e);
        break;
      case K::PointerDown:
        Down(e);
        break;
      case K::PointerUp:
        Up(e);
        break;
      case K::PointerLeave:
        // Only hovering ends here. A held press stays captured, so a drag can go on outside the
        // window.
        inside_ = false;
        break;
      case K::Wheel:
        WheelEvent(e);
        break;
      case K::KeyDown:
        KeyDown(e);
        break;
      case K::KeyUp:
        break;
      case K::TextInput:
      case K::TextEditing:
        Text(e);
        break;
      case K::FocusGained:
        windowFocused_ = true;
        break;
      case K::FocusLost:
        windowFocused_ = false;
        // The release of a held button may never arrive once focus is gone.
        if (capture_.active) EndCapture(true);
        break;
    }
  }
  // Hover is worked out once, from where the pointer ended up, after all events have been applied.
  UpdateHover(now_);
}

void Interaction::Move(const InputEvent& e) {
  // Entering the window counts as movement even at the old position, and one real move keeps the
  // flag set for the rest of the frame.
  pointerMoved_ = pointerMoved_ || !inside_ || !(e.pos == pointer_);
  pointer_ = e.pos;
  inside_ = true;
  if (!capture_.active) return;
  Point step = e.pos - capture_.last;
  // Updated for any held button and before the drag threshold is met, so the next step is measured
  // from the right place.
  capture_.last = e.pos;
  if (capture_.button != 1) return;
  Drag& d = drags_[capture_.key];
  Point total = e.pos - capture_.start;
  if (!capture_.dragging) {
    // Distance is measured in a straight line from the press. Two moves of 2 px to the right give
    // totals of 2, which is too short, and 4, which starts the drag with a first delta of 4.
    if (std::hypot(total.x, total.y) < kDragSlop) return;
    capture_.dragging = true;
    d.started = true;
    d.delta = d.delta + total;
  } else {
    // Several moves can fall in one frame, so their steps are added up.
    d.delta = d.delta + step;
  }
  d.active = true;
  d.total = total;
  d.start = capture_.start;
  d.pos = e.pos;
}

void Interaction::Down(const InputEvent& e) {
  pointer_ = e.pos;
  inside_ = true;
  // After a pointer press, focus given through Focus() is not shown with a visible mark until a
  // key is pressed again.
  keyboardModality_ = false;
  if (capture_.active) {
    if (e.button != capture_.button) return;  // another button while one is held
    // The held button pressed again: its release went elsewhere (another
    // window took the pointer meanwhile), so the old press is over and this
    // one must not be lost.
    EndCapture(true);
  }
  NodeId hit = HitAt(e.pos);
  std::vector<NodeId> chain = hit == kNoNode ? std::vector<NodeId>{} : Chain(hit);
  for (std::string& k : ChainKeys(chain)) pressedHover_.insert(std::move(k));
  DismissOutside(chain);
  NodeId target = kNoNode;
  bool swallowed = false;
  // The chain runs from the root to the element hit, so walking it backwards finds the innermost
  // element that takes presses. If that one is disabled the press stops there: a disabled button
  // on a clickable card must not click the card.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const HitNode& h = nodes_[size_t(*it)];
    if (!h.input.press) continue;
    if (h.disabled) {
      swallowed = true;
    } else {
      target = *it;
    }
    break;
  }
  FocusAfterPress(chain, swallowed ? kNoNode : target);
  if (target == kNoNode) return;
  std::string k = SnapKey(target);
  // The key is stored instead of the node id because ids belong to one recorded tree, while a
  // press may last many frames.
  capture_ = {true, k, e.button, e.pos, e.pos, false};
  pressStarts_.push_back({k, e.button, std::max(1, e.clicks), false});
}

void Interaction::Up(const InputEvent& e) {
  pointer_ = e.pos;
  if (!capture_.active || e.button != capture_.button) return;
  // The release is where the press ends, even when no motion there came
  // first: a drag takes that last stretch (and may begin with it).
  if (!(e.pos == capture_.last)) Move({.kind = InputEvent::Kind::PointerMove, .pos = e.pos});
  std::string k = capture_.key;
  // Noted for every release of the captured press: after a drag, over the element, or away from
  // it.
  releases_.push_back(k);
  // A press that became a drag ends as a drag and never also counts as a click.
  if (capture_.dragging) {
    EndCapture(false);
    return;
  }
  NodeId hit = HitAt(e.pos);
  if (hit != kNoNode) {
    std::vector<std::string> path = ChainKeys(Chain(hit));
    // A click needs the release to be over the pressed element or something inside it. Sliding off
    // before letting go cancels it.
    if (std::find(path.begin(), path.end(), k) != path.end()) {
      clicks_.push_back({k, e.button, std::max(1, e.clicks), false});
    }
  }
  capture_ = {};
}

void Interaction::EndCapture(bool /*cancelled*/) {
  // A press that had not become a drag simply ends here: this adds neither a click nor a release.
  // For a drag, the movement already gathered this frame stays in delta.
  if (capture_.dragging) {
    Drag& d = drags_[capture_.key];
    d.active = false;
    d.ended = true;
    d.total = capture_.last - capture_.start;
    d.start = capture_.start;
    d.pos = capture_.last;
  }
  capture_ = {};
}

void Interaction::DismissOutside(const std::vector<NodeId>& chain) {
  std::vector<std::string> path = chain.empty() ? std::vector<std::string>{} : ChainKeys(chain);
  // A layer's index is its place in the stack, and higher ones lie on top. With nothing hit the
  // value is -1, and every layer that closes on outside presses is dismissed.
  int targetLayer = chain.empty() ? -1 : nodes_[size_t(chain.back())].layer;
  // A press on a floating layer above (the toasts: neither modal nor closed
  // by presses elsewhere) is no press on what lies under it: a toast's Undo
  // or close must not also close the sheet or popover the toast covers.
  bool floating = targetLayer >= 0 && !layers_[size_t(targetLayer)].modal &&
                  !layers_[size_t(targetLayer)].outside;
  for (size_t i = 0; i < layers_.size(); ++i) {
    const LayerRecord& l = layers_[i];
    if (!l.outside) continue;
    if (floating && targetLayer > int(i)) continue;
    bool inside = std::find(chain.begin(), chain.end(), l.node) != chain.end();
    if (!inside && targetLayer >= 0 && targetLayer != int(i)) {
      inside = InLayer(chain.back(), int(i));  // a layer opened from this one
    }
    // A press on the element the layer is anchored to does not count as outside. Otherwise the
    // layer would be dismissed before that element could handle its own click.
    if (!inside && !l.anchor.empty()) {
      inside = std::find(path.begin(), path.end(), l.anchor) != path.end();
    }
    if (!inside) dismissed_.insert(l.key);
  }
}

void Interaction::FocusAfterPress(const std::vector<NodeId>& chain, NodeId target) {
  // A target that takes no focus on press, such as a toolbar button could be, leaves the focus
  // where it was.
  if (target != kNoNode && !nodes_[size_t(target)].input.focusOnPress) return;
  // The innermost focusable element gets the focus, so pressing a label inside a field focuses the
  // field. An element on the way that refuses focus on press ends the search and changes nothing.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const HitNode& h = nodes_[size_t(*it)];
    if (!h.input.focusOnPress) return;
    if (h.focusable && !h.disabled) {
      SetFocus(*it, false);
      return;
    }
  }
  NodeId f = SnapFind(focus_);
  // A focused element may ask to keep the focus when the press finds nothing focusable; otherwise
  // the focus is cleared.
  if (f != kNoNode && nodes_[size_t(f)].input.keepsFocus) return;
  Blur();
}

void Interaction::WheelEvent(const InputEvent& e) {
  Wheel w{e.dx, e.dy, e.precise, e.momentum, e.mods, e.time, e.pos};
  pointer_ = e.pos;
  inside_ = true;
  WheelRoute r;
  NodeId hit = HitAt(e.pos);
  if (hit != kNoNode) {
    std::vector<NodeId> chain = Chain(hit);
    r.path = ChainKeys(chain);
    // One owner is chosen per wheel event, going outwards from the element hit. An element that
    // takes the wheel itself wins at once; a scroll view wins only if it can still move in the
    // wanted direction, so an inner list at its end passes the wheel to the page around it.
    for (size_t i = chain.size(); i-- > 0;) {
      const HitNode& h = nodes_[size_t(chain[i])];
      if (h.input.takesWheel) {
        r.owner = r.path[i];
        break;
      }
      if (!h.scrollX && !h.scrollY) continue;
      float maxX = std::max(0.f, h.content.w - h.rect.w);
      float maxY = std::max(0.f, h.content.h - h.rect.h);
      // Shift turns a plain vertical wheel into sideways scrolling, unless the device already
      // sends a horizontal amount.
      float hx = w.dx != 0 ? w.dx : ((w.mods & kModShift) ? w.dy : 0);
      float vy = (w.mods & kModShift) ? 0 : w.dy;
      // Half a pixel of tolerance absorbs rounding. With 500 px of content in a 200 px view the
      // limit is 300, and an offset of 299.6 already counts as the end.
      bool canX =
          h.scrollX && ((hx > 0 && h.scroll.x < maxX - 0.5f) || (hx < 0 && h.scroll.x > 0.5f));
      bool canY =
          h.scrollY && ((vy > 0 && h.scroll.y < maxY - 0.5f) || (vy < 0 && h.scroll.y > 0.5f));
      if (canX || canY) {
        r.owner = r.path[i];
        break;
      }
    }
  }
  // The two lists are filled together, so that one index finds an event and its route. An event
  // over nothing is still added, with an empty route.
  wheelsOnly_.push_back(w);
  wheelRoutes_.push_back(std::move(r));
}

void Interaction::KeyDown(const InputEvent& e) {
  keyboardModality_ = true;
  uint32_t m = e.mods & kModMask;
  KeyPress kp{e, "", false, seq_};
  NodeId f = SnapFind(focus_);
  const HitNode* fh = f == kNoNode ? nullptr : &nodes_[size_t(f)];
  // The order of these branches is the priority of the keys: layers and Tab come before text
  // entries, entries before arrow groups, and activation last.
  if (e.key == key::Escape && m == 0) {
    for (size_t i = layers_.size(); i-- > 0;) {
      // The topmost open layer is closed, one per press. Layers already dismissed in this frame
      // are passed over, so a second Escape reaches the next one down.
      if (layers_[i].escape && !dismissed_.contains(layers_[i].key)) {
        dismissed_.insert(layers_[i].key);
        kp.consumed = true;
        break;
      }
    }
    if (!kp.consumed && fh) kp.to = focus_;  // both the focused element and the window see it
  } else if (e.key == key::Tab && (m & ~kModShift) == 0) {
    // Tab moves the focus even out of a text entry, and is used up even when there is nowhere to
    // go.
    MoveFocus((m & kModShift) ? -1 : 1);
    kp.consumed = true;
  } else if ((e.key == key::Menu && m == 0) || (e.key == key::F10 && m == kModShift)) {
    contextKey_ = focus_;
    kp.to = focus_;
    kp.consumed = !focus_.empty();
  } else if (fh && fh->input.textEntry && EditingKey(e, fh->input.multiline)) {
    kp.to = focus_;
    kp.consumed = true;
  } else if (fh && fh->input.arrows && ArrowHintKey(e.key) && !Ctrlish(m)) {
    kp.to = focus_;
    kp.consumed = true;
  } else if (fh && (IsArrow(e.key) || e.key == key::Home || e.key == key::End) && m == 0 &&
             MoveInGroup(f, e.key)) {
    kp.consumed = true;
  } else if (fh && fh->input.press && !fh->disabled && !fh->input.textEntry && m == 0 &&
             (e.key == key::Enter || e.key == key::KeypadEnter || e.key == key::Space)) {
    // Holding the key down clicks once. The repeats are still consumed, so they do not trigger
    // anything else.
    if (!e.repeat) clicks_.push_back({focus_, 1, 1, true});
    kp.to = focus_;
    kp.consumed = true;
  } else if (fh) {
    // Nobody claimed the key: it is addressed to the focused element but left unconsumed.
    kp.to = focus_;
  }
  keys_.push_back(std::move(kp));
}

void Interaction::Text(const InputEvent& e) {
  NodeId f = SnapFind(focus_);
  bool entry = f != kNoNode && nodes_[size_t(f)].input.textEntry;
  bool commit = e.kind == InputEvent::Kind::TextInput;
  if (entry) {
    // Both committed and pre-edit text go to the focused entry. Without one, committed text is
    // gathered for the window and pre-edit text is dropped.
    texts_.push_back({focus_, {commit, e.text, e.editCursor, seq_}});
  } else if (commit) {
    windowText_ += e.text;
  }
}

bool Interaction::MoveFocus(int dir) {
  int modal = TopModal();
  std::vector<const TabStop*> scope;
  for (const TabStop& t : tabOrder_) {
    // While a modal layer is open, Tab circles inside it and inside layers that belong to it.
    if (modal < 0 || InLayer(t.id, modal)) scope.push_back(&t);
  }
  if (scope.empty()) return false;
  int at = -1;
  for (size_t i = 0; i < scope.size(); ++i) {
    if (scope[i]->key == focus_) at = int(i);
  }
  // From an element that is not a tab stop (a group member, a field inside a
  // group), continue from the nearest tab stop before or after it.
  if (at < 0 && !focus_.empty()) {
    NodeId f = SnapFind(focus_);
    if (f != kNoNode) {
      for (size_t i = 0; i < scope.size(); ++i) {
        // Ids follow tree order, so they can be compared. With stops at 4, 9 and 15 and the focus
        // on 11, this gives index 1: forward goes to 15, and back, after the adjustment below,
        // goes to 9.
        if (scope[i]->id < f) at = int(i);  // the last tab stop before it
      }
      if (dir < 0) at = at + 1;  // so that one step back lands on that stop
    }
  }
  int n = int(scope.size());
  // The remainder of a negative number is negative in C++, so n is added before the second modulo.
  // From the first of three stops, one step back gives -1, then 2.
  int next = at < 0 ? (dir > 0 ? 0 : n - 1) : ((at + dir) % n + n) % n;
  SetFocus(scope[size_t(next)]->id, true);
  return true;
}

bool Interaction::MoveInGroup(NodeId focused, int32_t k) {
  // The group around the focused element, or the group itself when it holds
  // the focus (a menu opened by the pointer): arrows then enter it.
  NodeId group = nodes_[size_t(focused)].input.focusGroup ? focused : kNoNode;
  for (NodeId n = nodes_[size_t(focused)].parent; n != kNoNode && group == kNoNode;
       n = nodes_[size_t(n)].parent) {
    if (nodes_[size_t(n)].input.focusGroup) group = n;
  }
  if (group == kNoNode) return false;
  uint8_t axis = nodes_[size_t(group)].input.groupAxis;
  bool horizontal = k == key::Left || k == key::Right;
  bool vertical = k == key::Up || k == key::Down;
  // Axis 1 answers only to left and right, axis 2 only to up and down. Home and End work with
  // either.
  if ((axis == 1 && vertical) || (axis == 2 && horizontal)) return false;
  std::vector<NodeId> members;
  // A node's descendants have higher indices than the node itself, so the search can start right
  // after the group. Walking up the parents then tells members from unrelated later nodes.
  for (size_t i = size_t(group) + 1; i < nodes_.size(); ++i) {
    const HitNode& h = nodes_[i];
    if (!h.drawn || !h.focusable || h.disabled) continue;
    bool under = false;
    for (NodeId n = h.parent; n != kNoNode && !under; n = nodes_[size_t(n)].parent) {
      under = n == group;
    }
    if (under) members.push_back(NodeId(i));
  }
  if (members.empty()) return false;
  int n = int(members.size());
  auto it = std::find(members.begin(), members.end(), focused);
  int at = it == members.end() ? -1 : int(it - members.begin());
  bool rtl = nodes_[size_t(group)].rtl;
  // In a right-to-left group the left arrow moves forward, as the next member stands to the left.
  bool back = k == key::Up || (k == key::Left && !rtl) || (k == key::Right && rtl);
  int next = 0;
  if (k == key::Home) {
    next = 0;
  } else if (k == key::End) {
    next = n - 1;
  } else if (at < 0) {
    // With the focus on the group itself or on a non-member, the first arrow enters at the near
    // end: the last member when going back, otherwise the first.
    next = back ? n - 1 : 0;
  } else {
    next = back ? (at + n - 1) % n : (at + 1) % n;
  }
  SetFocus(members[size_t(next)], true);
  return true;
}

void Interaction::SetFocus(NodeId id, bool visible) {
  std::vector<NodeId> chain = Chain(id);
  std::vector<std::string> keys = ChainKeys(chain);
  focus_ = keys.back();
  focusVisible_ = visible;
  // The keys of all ancestors are kept, so that FocusWithin can answer for any container without
  // searching the tree.
  focusChain_ = {keys.begin(), keys.end()};
  // The innermost group around the element, or the element itself if it is one, remembers this
  // member.
  for (size_t i = chain.size(); i-- > 0;) {
    if (nodes_[size_t(chain[i])].input.focusGroup) {
      groupMemory_[keys[i]] = focus_;
      break;
    }
  }
  // Focus moved by keyboard may land out of sight, so it is scrolled into view. A pressed element
  // is under the pointer already.
  if (visible) Reveal(focus_);
}

void Interaction::Focus(std::string_view key) {
  focus_ = std::string(key);
  // The focus mark shows only if the last key or pointer press came from the keyboard.
  focusVisible_ = keyboardModality_;
  NodeId id = SnapFind(key);
  focusChain_.clear();
  if (id != kNoNode) {
    std::vector<std::string> keys = ChainKeys(Chain(id));
    focusChain_ = {keys.begin(), keys.end()};
  } else {
    // The key may name an element that was not in the recorded tree. It is focused all the same,
    // and until its ancestors are known the chain holds only the element itself.
    focusChain_.insert(focus_);
  }
}

void Interaction::FocusVisibly(std::string_view key) {
  Focus(key);
  focusVisible_ = true;
}

bool Interaction::FocusWithin(std::string_view key) const {
  return !focus_.empty() && focusChain_.contains(std::string(key));
}

void Interaction::UpdateHover(Time now) {
  std::unordered_set<std::string> next;
  if (inside_) {
    NodeId hit = HitAt(pointer_);
    if (hit != kNoNode) {
      for (std::string& k : ChainKeys(Chain(hit))) next.insert(std::move(k));
    }
  }
  // Elements the pointer has left lose their start time, so coming back starts the hover afresh.
  for (auto it = hoverSince_.begin(); it != hoverSince_.end();) {
    it = next.contains(it->first) ? std::next(it) : hoverSince_.erase(it);
  }
  std::erase_if(pressedHover_, [&](const std::string& k) { return !next.contains(k); });
  // try_emplace leaves existing entries alone, so an element hovered over many frames keeps the
  // time at which the hover began.
  for (const std::string& k : next) hoverSince_.try_emplace(k, now);
  hover_ = std::move(next);
}

// ---- queries ----

std::optional<Time> Interaction::HoveredSince(std::string_view key) const {
  auto it = hoverSince_.find(std::string(key));
  return it == hoverSince_.end() ? std::nullopt : std::optional(it->second);
}

bool Interaction::Held(std::string_view key, int button) const {
  // Button 0 matches any button, here and in the queries below.
  return capture_.active && capture_.key == key && (button == 0 || capture_.button == button);
}

bool Interaction::PressStarted(std::string_view key, int button) const {
  return std::any_of(pressStarts_.begin(), pressStarts_.end(), [&](const Click& c) {
    return c.key == key && (button == 0 || c.button == button);
  });
}

bool Interaction::Released(std::string_view key) const {
  return std::find(releases_.begin(), releases_.end(), key) != releases_.end();
}

// With several presses in one frame the last one decides, and 0 means there was none.
int Interaction::PressClicks(std::string_view key) const {
  int n = 0;
  for (const Click& c : pressStarts_) {
    if (c.key == key) n = c.clicks;
  }
  return n;
}

int Interaction::ClickCount(std::string_view key, int button) const {
  // Counted rather than tested, because clicks that arrived together can land in the same frame.
  return int(std::count_if(clicks_.begin(), clicks_.end(), [&](const Click& c) {
    return c.key == key && (button == 0 || c.button == button);
  }));
}

int Interaction::LastClickClicks(std::string_view key, int button) const {
  int n = 0;
  for (const Click& c : clicks_) {
    if (c.key == key && (button == 0 || c.button == button)) n = c.clicks;
  }
  return n;
}

// Also true for activations through accessibility, which are recorded as keyboard clicks.
bool Interaction::KeyboardClicked(std::string_view key) const {
  return std::any_of(clicks_.begin(), clicks_.end(),
                     [&](const Click& c) { return c.key == key && c.keyboard; });
}

Drag Interaction::DragOf(std::string_view key) {
  std::string k(key);
  if (auto it = drags_.find(k); it != drags_.end()) {
    pendingEnds_.erase(k);
    Drag d = it->second;
    // A second query in the same frame still gets the drag's totals, but not its end, so the end
    // is acted on once.
    if (d.ended) it->second.ended = false;  // reported once
    return d;
  }
  if (auto it = pendingEnds_.find(k); it != pendingEnds_.end()) {
    // The late end is removed whether or not it is still fresh, and is returned only if it is at
    // most 2 s old. Its delta is cleared because that movement belongs to an earlier frame.
    auto [d, at] = it->second;
    pendingEnds_.erase(it);
    d.delta = {};
    if (now_ - at <= kPendingEndLife) return d;
  }
  return {};
}

std::vector<Wheel*> Interaction::WheelsOver(std::string_view key) {
  std::vector<Wheel*> out;
  for (size_t i = 0; i < wheelsOnly_.size(); ++i) {
    const auto& p = wheelRoutes_[i].path;
    // The pointers lead into wheelsOnly_, so setting consumed through one is seen by everyone who
    // asks later. They must not be kept past the next BeginFrame, which clears that list.
    if (std::find(p.begin(), p.end(), key) != p.end()) out.push_back(&wheelsOnly_[i]);
  }
  return out;
}

std::vector<Wheel*> Interaction::WheelsFor(std::string_view key) {
  std::vector<Wheel*> out;
  for (size_t i = 0; i < wheelsOnly_.size(); ++i) {
    // Only the owner chosen when the event came in gets it here, while WheelsOver reports it to
    // every element under the pointer.
    if (wheelRoutes_[i].owner == key) out.push_back(&wheelsOnly_[i]);
  }
  return out;
}

std::vector<Interaction::TextEvent> Interaction::TextFor(std::string_view key) const {
  std::vector<TextEvent> out;
  for (const auto& [k, t] : texts_) {
    if (k == key) out.push_back(t);
  }
  return out;
}

// The oldest matching request is removed as it is returned, so a caller must act on it at once.
// Whatever nobody takes is dropped at the next BeginFrame.
std::optional<AccessRequest> Interaction::TakeAccess(std::string_view key,
                                                     AccessRequest::Kind kind) {
  for (auto it = accessNow_.begin(); it != accessNow_.end(); ++it) {
    if (it->kind == kind && it->key == key) {
      AccessRequest r = std::move(*it);
      accessNow_.erase(it);
      return r;
    }
  }
  return std::nullopt;
}

std::optional<Interaction::ScrollInfo> Interaction::LastScroll(std::string_view key) const {
  auto it = scrolls_.find(std::string(key));
  return it == scrolls_.end() ? std::nullopt : std::optional(it->second);
}

// The wanted offset is handed out once. If it stayed, the scroll view would be pulled back to it
// in every frame.
std::optional<Point> Interaction::TakeReveal(std::string_view key) {
  auto it = reveal_.find(std::string(key));
  if (it == reveal_.end()) return std::nullopt;
  Point p = it->second;
  reveal_.erase(it);
  return p;
}

void Interaction::Reveal(std::string_view key) {
  NodeId id = SnapFind(key);
  if (id == kNoNode || !nodes_[size_t(id)].drawn) return;
  const Rect& r = nodes_[size_t(id)].rect;
  // Each direction is the nearest scroll view's that scrolls that way: a
  // tile in a sideways shelf on a page that scrolls down is brought into
  // sight by both.
  bool doneX = false, doneY = false;
  // Only ancestors are considered, from the nearest outwards, and the walk ends once both
  // directions have found their scroll view.
  for (NodeId s = nodes_[size_t(id)].parent; s != kNoNode; s = nodes_[size_t(s)].parent) {
    const HitNode& h = nodes_[size_t(s)];
    const bool y = h.scrollY && !doneY, x = h.scrollX && !doneX;
    if (!x && !y) continue;
    Point off = h.scroll;
    auto fit = [](float& o, float lo, float len, float view) {
      // lo: the element's start in content coordinates.
      if (lo < o) o = lo;
      if (lo + len > o + view) o = std::max(0.f, lo + len - view);
    };
    // Subtracting the view's position and adding its scroll turns window coordinates into content
    // coordinates. An element at y 460 in a view at y 60 scrolled by 100 starts at 500. If it is
    // 40 high and the view 200, the new offset is 540 - 200 = 340.
    if (y) fit(off.y, r.y - h.rect.y + h.scroll.y, r.h, h.rect.h);
    if (x) fit(off.x, r.x - h.rect.x + h.scroll.x, r.w, h.rect.w);
    // The direction counts as served even if the element was already in sight and the offset did
    // not change, so views further out leave it alone.
    doneX = doneX || x;
    doneY = doneY || y;
    reveal_[SnapKey(s)] = off;
    if (doneX && doneY) return;
  }
}

}  // namespace sonavel::framework::ui
