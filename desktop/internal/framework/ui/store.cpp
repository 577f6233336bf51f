#include "framework/ui/store.h"

#include <algorithm>
#include <iterator>

#include "framework/ui/node.h"

namespace sonavel::framework::ui {

Store::Entry& Store::Touch(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(key), Entry{}).first;
    it->second.key = &it->first;
  } else if (&it->second == newest_) {
    it->second.touched = frame_ + 1;
    it->second.touchedAt = now_;
    return it->second;
  } else {
    Unlink(it->second);
  }
  Entry& e = it->second;
  e.touched = frame_ + 1;
  e.touchedAt = now_;
  e.older = newest_;
  (newest_ ? newest_->newer : oldest_) = &e;
  newest_ = &e;
  return e;
}

void Store::Unlink(Entry& e) {
  (e.older ? e.older->newer : oldest_) = e.newer;
  (e.newer ? e.newer->older : newest_) = e.older;
  e.older = e.newer = nullptr;
}

void Store::Drop(Entry& e) {
  Unlink(e);
  entries_.erase(entries_.find(*e.key));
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

void Store::BeginFrame(Time now) {
  if (now < now_) wentBack_ = true;
  now_ = now;
}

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
  auto expired = [&](const Entry& e) {
    return e.touched != current && now_ - e.touchedAt > lifetime_;
  };
  if (wentBack_) {
    // Every key, until the ones touched before the jump are gone and the
    // touch order is the order of frame time again.
    bool ordered = true;
    const Entry* kept = nullptr;
    for (Entry* e = oldest_; e != nullptr;) {
      Entry* next = e->newer;
      if (expired(*e)) {
        Drop(*e);
      } else {
        if (kept && e->touchedAt < kept->touchedAt) ordered = false;
        kept = e;
      }
      e = next;
    }
    wentBack_ = !ordered;
    return;
  }
  // Touched in order of frame time, so the first key that has not run out
  // is followed only by keys that have not either.
  while (oldest_ != nullptr && expired(*oldest_)) Drop(*oldest_);
}

}  // namespace sonavel::framework::ui
