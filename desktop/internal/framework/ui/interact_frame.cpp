// The end of a frame for the interaction layer: the snapshot, the tab order,
// the layers that opened and closed, and where the focus settles; and the
// snapshot's lookups.
#include <algorithm>
#include <cmath>
#include <functional>

#include "framework/ui/interact.h"

namespace sonavel::framework::ui {

namespace {
constexpr auto kPendingEndLife = std::chrono::seconds(2);
}

void Interaction::EndFrame(Tree& tree, const Env& env) {
  now_ = env.now;
  auto steps = std::exchange(afterLayout_, {});
  for (auto& [id, fn] : steps) {
    if (size_t(id) < tree.Size()) fn(tree);
  }
  // Layers whose builder failed were removed with their elements.
  std::erase_if(layersNow_, [&](const LayerRecord& r) {
    return size_t(r.root) >= tree.Size() || size_t(r.node) >= tree.Size();
  });
  layers_ = std::move(layersNow_);
  layersNow_.clear();
  Snapshot(tree);
  BuildTabOrder();
  SettleLayers(tree);
  SettleFocus(tree);
  KeepFocusInSight();
  UpdateHover(now_);

  // Pointer shape: the deepest element under the pointer that asks for one.
  cursor_ = Cursor::Default;
  hidePointer_ = false;
  if (inside_) {
    NodeId hit = HitAt(pointer_);
    for (NodeId n = hit; n != kNoNode; n = nodes_[size_t(n)].parent) {
      const InputHints& in = nodes_[size_t(n)].input;
      if (in.hidePointer) hidePointer_ = true;
      if (in.cursorSet) {
        cursor_ = in.cursor;
        break;
      }
    }
  }

  // Reveal requests for scroll views that are gone.
  std::erase_if(reveal_, [&](const auto& r) { return !scrolls_.contains(r.first); });

  for (auto& [k, d] : drags_) {
    if (d.ended) pendingEnds_[k] = {d, now_};
  }
  for (auto it = pendingEnds_.begin(); it != pendingEnds_.end();) {
    it = now_ - it->second.second > kPendingEndLife ? pendingEnds_.erase(it) : std::next(it);
  }
  // The drag state of the next frame starts from the capture alone.
  drags_.clear();
}

void Interaction::BuildTabOrder() {
  tabOrder_.clear();
  // Members of a focus group: only one of them is a tab stop: the selected
  // one (a tab, a segment), else the one last focused, else the first.
  struct Member {
    NodeId id;
    NodeId group;
  };
  std::vector<Member> all;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const HitNode& h = nodes_[i];
    if (!h.drawn || !h.focusable || h.disabled) continue;
    NodeId group = kNoNode;
    for (NodeId n = h.parent; n != kNoNode; n = nodes_[size_t(n)].parent) {
      if (nodes_[size_t(n)].input.focusGroup) {
        group = n;
        break;
      }
    }
    if (group == kNoNode && !h.input.tabStop) continue;
    all.push_back({NodeId(i), group});
  }
  struct Pick {
    NodeId id = kNoNode;
    int rank = 3;  // 0 selected, 1 remembered, 2 first
  };
  std::unordered_map<NodeId, Pick> chosen;  // group -> its tab stop
  for (const Member& m : all) {
    if (m.group == kNoNode) continue;
    auto mem = groupMemory_.find(SnapKey(m.group));
    int rank = nodes_[size_t(m.id)].selected                               ? 0
               : mem != groupMemory_.end() && mem->second == SnapKey(m.id) ? 1
                                                                           : 2;
    Pick& p = chosen[m.group];
    if (rank < p.rank) p = {m.id, rank};
  }
  for (const Member& m : all) {
    if (m.group != kNoNode && chosen[m.group].id != m.id) continue;
    tabOrder_.push_back({SnapKey(m.id), m.id, nodes_[size_t(m.id)].layer});
  }
  FollowReversedBoxes();
}

// Tab follows the screen: the children of a box laid out from its end (a
// column whose later child is drawn above the earlier ones) are visited in
// the order they are drawn, each child's own stops in their order.
void Interaction::FollowReversedBoxes() {
  for (size_t r = 0; r < nodes_.size(); ++r) {
    if (!nodes_[r].reversed) continue;
    std::vector<size_t> at;       // positions in the tab order of stops inside r
    std::vector<NodeId> childOf;  // the child of r each one is inside
    for (size_t i = 0; i < tabOrder_.size(); ++i) {
      for (NodeId n = tabOrder_[i].id; n != kNoNode; n = nodes_[size_t(n)].parent) {
        if (nodes_[size_t(n)].parent == NodeId(r)) {
          at.push_back(i);
          childOf.push_back(n);
          break;
        }
      }
    }
    if (at.size() < 2) continue;
    std::vector<TabStop> inside;
    inside.reserve(at.size());
    for (size_t i : at) inside.push_back(tabOrder_[i]);
    // Runs of stops under the same child, the runs taken last to first.
    std::vector<TabStop> turned;
    for (size_t end = inside.size(); end > 0;) {
      size_t begin = end - 1;
      while (begin > 0 && childOf[begin - 1] == childOf[end - 1]) --begin;
      turned.insert(turned.end(), inside.begin() + long(begin), inside.begin() + long(end));
      end = begin;
    }
    for (size_t k = 0; k < at.size(); ++k) tabOrder_[at[k]] = std::move(turned[k]);
  }
}

void Interaction::SettleLayers(const Tree& tree) {
  (void)tree;
  // Layers that closed since the last frame give the focus back.
  for (auto it = returnFocus_.begin(); it != returnFocus_.end();) {
    if (WasOpen(it->first)) {
      ++it;
      continue;
    }
    NodeId f = SnapFind(focus_);
    bool lost = focus_.empty() || f == kNoNode || !nodes_[size_t(f)].drawn;
    NodeId back = SnapFind(it->second);
    if (lost && back != kNoNode && nodes_[size_t(back)].drawn) SetFocus(back, focusVisible_);
    it = returnFocus_.erase(it);
  }
  // Layers that opened in this frame may take the focus.
  for (size_t i = 0; i < layers_.size(); ++i) {
    const LayerRecord& l = layers_[i];
    if (returnFocus_.contains(l.key)) continue;
    returnFocus_[l.key] = l.restoreFocus ? focus_ : std::string();
    if (!l.takeFocus) continue;
    NodeId target = kNoNode;
    if (!l.initialFocus.empty()) target = SnapFind(l.initialFocus);
    if (target == kNoNode) {
      for (const TabStop& t : tabOrder_) {
        if (InLayer(t.id, int(i))) {
          target = t.id;
          break;
        }
      }
    }
    if (target == kNoNode && l.node != kNoNode && nodes_[size_t(l.node)].focusable) {
      target = l.node;
    }
    if (target != kNoNode) SetFocus(target, keyboardModality_);
  }
}

void Interaction::SettleFocus(const Tree& tree) {
  (void)tree;
  if (focus_.empty()) return;
  NodeId f = SnapFind(focus_);
  if (f == kNoNode || !nodes_[size_t(f)].drawn) {
    Blur();
    return;
  }
  std::vector<std::string> keys = ChainKeys(Chain(f));
  focusChain_ = {keys.begin(), keys.end()};
}

// A keyboard focus that was wholly in sight stays in sight when the layout
// moves it (a shelf coming in above a focused row, a hero growing over it):
// its nearest vertical scroll view follows it. A view scrolled by anyone
// else (the wheel, the keys, a reveal of the view's own) takes it out of
// this care until the focus is wholly in sight again. A focus the keyboard
// shows that lands out of sight without a step of the keyboard (the view
// gave it to a row it has just added, or back to a control) is brought
// into sight as it lands.
void Interaction::KeepFocusInSight() {
  NodeId f = focusVisible_ ? SnapFind(focus_) : kNoNode;
  NodeId v = kNoNode;
  if (f != kNoNode && nodes_[size_t(f)].drawn) {
    for (NodeId s = nodes_[size_t(f)].parent; s != kNoNode && v == kNoNode;
         s = nodes_[size_t(s)].parent) {
      if (nodes_[size_t(s)].scrollY) v = s;
    }
  }
  if (v == kNoNode) {
    sight_ = {};
    return;
  }
  const Rect& r = nodes_[size_t(f)].rect;
  const HitNode& h = nodes_[size_t(v)];
  const bool whole = r.y >= h.rect.y - 0.5f && r.Bottom() <= h.rect.Bottom() + 0.5f;
  std::string view = SnapKey(v);
  const bool moved = std::abs(h.scroll.y - sight_.offset) > 0.5f;
  const bool landed = sight_.key != focus_ || sight_.view != view;
  // Taller than the view, it can never be wholly in sight.
  if (landed || (moved && !sight_.revealed) || r.h > h.rect.h) {
    sight_ = {focus_, std::move(view), h.scroll.y, whole, false};
    if (!landed || whole || r.h > h.rect.h) return;
    sight_.whole = true;  // followed from here on as if it had been in sight
  }
  const bool asked = sight_.revealed;
  sight_.offset = h.scroll.y;
  sight_.revealed = false;
  if (whole) {
    sight_.whole = true;
    return;
  }
  if (!sight_.whole) return;
  if (asked && !moved) {
    sight_.whole = false;  // the view cannot bring it in: asked once, not every frame
    return;
  }
  Reveal(focus_);
  sight_.revealed = true;
  relayout_ = true;  // the view moves in the next frame
}

// ---- snapshot ----

void Interaction::Snapshot(const Tree& t) {
  nodes_.assign(t.Size(), HitNode{});
  paintOrder_.clear();
  byKey_.clear();
  auto before = std::exchange(scrolls_, {});
  if (t.Root() == kNoNode) return;
  std::unordered_map<NodeId, int> layerOfRoot;
  for (size_t i = 0; i < layers_.size(); ++i) layerOfRoot[layers_[i].root] = int(i);
  for (size_t i = 0; i < t.Size(); ++i) {
    const Node& n = t.At(NodeId(i));
    HitNode& h = nodes_[i];
    h.parent = n.parent;
    h.index = n.index;
    h.key = n.key;
    h.input = n.input;
    h.passThrough = n.style.passThrough;
    h.disabled = n.access.disabled;
    h.focusable = n.access.focusable;
    h.selected = n.access.selected;
    h.rtl = n.rtl;
    h.reversed = n.style.dir == FlexDir::RowReverse || n.style.dir == FlexDir::ColumnReverse;
    h.scrollX = n.style.scrollX;
    h.scrollY = n.style.scrollY;
    h.scroll = n.style.scroll;
    h.content = n.contentSize;
  }
  std::function<void(NodeId, Rect, Point, int, bool)> walk = [&](NodeId id, Rect clip, Point shift,
                                                                 int layer, bool through) {
    const Node& n = t.At(id);
    if (n.style.hidden) return;
    HitNode& h = nodes_[size_t(id)];
    through = through || n.style.passThroughAll;
    if (through) h.passThrough = true;
    if (auto it = layerOfRoot.find(id); it != layerOfRoot.end()) layer = it->second;
    shift = shift + Point{n.style.transform.dx, n.style.transform.dy};
    h.rect = n.rect.Translated(shift.x, shift.y);
    h.clip = clip;
    h.drawn = true;
    h.layer = layer;
    paintOrder_.push_back(id);
    Rect inner = clip;
    if (n.style.clip || n.style.scrollX || n.style.scrollY) {
      inner = clip.Intersect(h.rect.Inset(n.style.border));
    }
    std::vector<NodeId> kids;
    t.ForChildren(id, [&](NodeId c) { kids.push_back(c); });
    std::stable_sort(kids.begin(), kids.end(),
                     [&](NodeId a, NodeId b) { return t.At(a).style.z < t.At(b).style.z; });
    for (NodeId c : kids) walk(c, inner, shift, layer, through);
  };
  const Node& root = t.At(t.Root());
  walk(t.Root(), root.rect.Outset(1e6f), {}, -1, false);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const HitNode& h = nodes_[i];
    bool interactive = h.input.press || h.focusable || h.input.textEntry || h.input.layer ||
                       h.scrollX || h.scrollY || h.input.takesWheel;
    if (h.key.empty() && !interactive) continue;
    std::string k = h.key.empty() ? SnapKey(NodeId(i)) : h.key;
    byKey_.try_emplace(k, NodeId(i));
    if ((h.scrollX || h.scrollY) && h.drawn) {
      Point max{std::max(0.f, h.content.w - h.rect.w), std::max(0.f, h.content.h - h.rect.h)};
      scrolls_[k] = {h.scroll, max, h.rect.GetSize()};
      auto old = before.find(k);
      if (old == before.end() || !(old->second.max == max) ||
          !(old->second.viewport == h.rect.GetSize())) {
        relayout_ = true;
      }
    }
  }
}

std::vector<NodeId> Interaction::Chain(NodeId id) const {
  std::vector<NodeId> out;
  for (NodeId n = id; n != kNoNode; n = nodes_[size_t(n)].parent) out.push_back(n);
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> Interaction::ChainKeys(const std::vector<NodeId>& chain) const {
  std::vector<std::string> keys;
  keys.reserve(chain.size());
  for (NodeId id : chain) {
    const HitNode& h = nodes_[size_t(id)];
    if (!h.key.empty()) {
      keys.push_back(h.key);
    } else if (keys.empty()) {
      keys.emplace_back(h.parent == kNoNode ? "" : SnapKey(id));
    } else {
      std::string k = keys.back();
      if (!k.empty()) k += '/';
      k += '#';
      k += std::to_string(h.index);
      keys.push_back(std::move(k));
    }
  }
  return keys;
}

std::string Interaction::SnapKey(NodeId id) const {
  const HitNode& h = nodes_[size_t(id)];
  if (!h.key.empty()) return h.key;
  if (h.parent == kNoNode) return "";
  // Appended piece by piece (GCC 12's false -Wrestrict at -O3).
  std::string k = SnapKey(h.parent);
  if (!k.empty()) k += '/';
  k += '#';
  k += std::to_string(h.index);
  return k;
}

NodeId Interaction::SnapFind(std::string_view key) const {
  if (key.empty()) return kNoNode;
  auto it = byKey_.find(std::string(key));
  return it == byKey_.end() ? kNoNode : it->second;
}

NodeId Interaction::HitAt(Point p) const {
  for (auto it = paintOrder_.rbegin(); it != paintOrder_.rend(); ++it) {
    const HitNode& h = nodes_[size_t(*it)];
    if (!h.passThrough && h.clip.Contains(p) && h.rect.Contains(p)) return *it;
  }
  return kNoNode;
}

std::optional<Rect> Interaction::LastRect(std::string_view key) const {
  NodeId id = SnapFind(key);
  if (id == kNoNode || !nodes_[size_t(id)].drawn) return std::nullopt;
  return nodes_[size_t(id)].rect;
}

bool Interaction::InLayer(NodeId id, int layer) const {
  int l = nodes_[size_t(id)].layer;
  while (l >= 0) {
    if (l == layer) return true;
    const std::string& parent = layers_[size_t(l)].parent;
    int next = -1;
    for (size_t i = 0; i < layers_.size() && !parent.empty(); ++i) {
      if (layers_[i].key == parent) next = int(i);
    }
    l = next;
  }
  return false;
}

int Interaction::TopModal() const {
  for (int i = int(layers_.size()) - 1; i >= 0; --i) {
    if (layers_[size_t(i)].modal) return i;
  }
  return -1;
}

bool Interaction::WasOpen(std::string_view key) const {
  return std::any_of(layers_.begin(), layers_.end(),
                     [&](const LayerRecord& r) { return r.key == key; });
}

}  // namespace sonavel::framework::ui
