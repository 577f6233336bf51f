#include "framework/ui/store.h"

#include <algorithm>
#include <iterator>

#include "framework/ui/node.h"

namespace sonavel::framework::ui {

Store::Entry& Store::Touch(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{}).first;
  it->second.touched = frame_ + 1;
  it->second.touchedAt = now_;
  return it->second;
}

std::optional<Rect> Store::LastBounds(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || frame_ == 0 || it->second.boundsFrame != frame_) return std::nullopt;
  return it->second.bounds;
}

std::vector<Rect> Store::LastLinkRegions(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.boundsFrame != frame_) return {};
  return it->second.links;
}

void Store::BeginFrame(Time now) { now_ = now; }

std::vector<InputEvent> Store::TakeEvents() {
  // Split before the first key pressed a second time.
  std::vector<int32_t> pressed;
  auto cut = events_.begin();
  for (; cut != events_.end(); ++cut) {
    if (cut->kind != InputEvent::Kind::KeyDown) continue;
    if (std::find(pressed.begin(), pressed.end(), cut->key) != pressed.end()) break;
    pressed.push_back(cut->key);
  }
  if (cut == events_.end()) return std::exchange(events_, {});
  std::vector<InputEvent> now(std::make_move_iterator(events_.begin()),
                              std::make_move_iterator(cut));
  events_.erase(events_.begin(), cut);
  return now;
}

void Store::EndFrame(const Tree& tree) {
  uint64_t current = frame_ + 1;
  for (size_t i = 0; i < tree.Size(); ++i) {
    const Node& n = tree.At(NodeId(i));
    const bool hidden = tree.HiddenInTree(NodeId(i));
    if (!n.key.empty()) {
      Entry& e = Touch(n.key);
      if (!hidden) {
        e.boundsFrame = current;
        e.bounds = n.rect;
        e.links.clear();
      }
    }
    if (hidden) continue;
    // Links carry keys of their own: a text without a key (the notes of an
    // episode) still makes its links' places known.
    if (const TextContent* t = n.Text(); t && t->paragraph) {
      for (const auto& link : t->paragraph->Links()) {
        Entry& le = Touch(link.key);
        le.boundsFrame = current;
        le.links.clear();
        Rect all;
        float ox = n.rect.x + n.style.border.left + n.style.padding.left;
        float oy = n.rect.y + n.style.border.top + n.style.padding.top;
        for (const Rect& r : link.rects) {
          Rect w = r.Translated(ox, oy);
          le.links.push_back(w);
          all = all.Union(w);
        }
        le.bounds = all;
      }
    }
  }
  frame_ = current;
  lastNodes_ = tree.Size();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    if (e.touched != current && now_ - e.touchedAt > lifetime_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace sonavel::framework::ui
