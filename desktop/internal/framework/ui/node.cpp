/*
 * Grows, trims and searches the flat node array behind one frame's tree. Add appends, so an id is
 * a position in creation order and a parent comes before its children; Truncate relies on this to
 * drop the newest nodes as a tail. IndexKeys has to run after the last change, because its map
 * holds views into the nodes' own key strings, and Find answers from that map first.
 */
#include "framework/ui/node.h"

#include "framework/text/fonts.h"

namespace sonavel::framework::ui {

text::Style ResolvedText::ToStyle() const {
  text::Style s;
  if (family) s.family = *family;
  s.size = size;
  s.weight = weight;
  s.italic = italic;
  s.letterSpacing = letterSpacing;
  s.lineHeight = lineHeight;
  s.align = align;
  s.underline = underline;
  return s;
}

std::string Tree::KeyOf(NodeId id) const {
  const Node& n = At(id);
  if (!n.key.empty()) return n.key;
  if (n.parent == kNoNode) return "";
  // Appended piece by piece: GCC 12 at -O3 sees overlapping copies in the
  // chained operator+ (a false -Wrestrict).
  std::string k = KeyOf(n.parent);
  // The third child of "list" becomes "list/#2". A root without a key yields an empty string, so
  // its first child is "#0" with no slash.
  if (!k.empty()) k += '/';
  k += '#';
  k += std::to_string(n.index);
  return k;
}

NodeId Tree::Find(std::string_view key) const {
  if (auto it = byKey_.find(key); it != byKey_.end()) return it->second;
  // Derived keys are rare in lookups; walk the tree for them.
  if (key.find('#') == std::string_view::npos) return kNoNode;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].key.empty() && KeyOf(NodeId(i)) == key) return NodeId(i);
  }
  return kNoNode;
}

bool Tree::HiddenInTree(NodeId id) const {
  for (NodeId n = id; n != kNoNode; n = At(n).parent) {
    if (At(n).style.hidden) return true;
  }
  return false;
}

NodeId Tree::Add(NodeId parent) {
  NodeId id = NodeId(nodes_.size());
  nodes_.emplace_back();
  // Taken after the append, which may move the array and would leave an earlier reference
  // dangling.
  Node& n = nodes_.back();
  n.parent = parent;
  if (parent != kNoNode) {
    Node& p = nodes_[size_t(parent)];
    if (p.lastChild == kNoNode) {
      p.firstChild = id;
    } else {
      n.index = nodes_[size_t(p.lastChild)].index + 1;
      nodes_[size_t(p.lastChild)].next = id;
    }
    p.lastChild = id;
  }
  return id;
}

void Tree::Truncate(size_t size, NodeId parent, NodeId lastChild) {
  if (size >= nodes_.size()) return;
  nodes_.resize(size);
  if (parent == kNoNode) return;
  Node& p = nodes_[size_t(parent)];
  p.lastChild = lastChild;
  if (lastChild == kNoNode) {
    p.firstChild = kNoNode;
  } else {
    nodes_[size_t(lastChild)].next = kNoNode;
  }
}

void Tree::IndexKeys() {
  byKey_.clear();
  byKey_.reserve(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // With duplicate keys the first node built keeps the entry.
    if (!nodes_[i].key.empty()) byKey_.try_emplace(nodes_[i].key, NodeId(i));
  }
}

}  // namespace sonavel::framework::ui
