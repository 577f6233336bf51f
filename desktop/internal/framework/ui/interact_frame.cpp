// The end of a frame for the interaction layer: the snapshot, the tab order,
// the layers that opened and closed, and where the focus settles.
#include <algorithm>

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

}  // namespace sonavel::framework::ui
