// What a window keeps between frames: per-key state, last frame's bounds,
// queued input and extension objects of later toolkit layers.
//
// Views get per-key state through `Ctx::State<T>(key)`: a T made on first
// use and kept while the key is built. A key that is neither built nor asked
// for during `StateLifetime` of frame time (2 s by default) is dropped with
// all its state at the end of a frame; a hidden element (`El::Hidden`) still
// counts as built, so its state stays.
//
//   struct Spin { float angle = 0; Time last{}; };
//   Spin& s = c.State<Spin>("main/home/logo/spin");
//
// Thread safety: UI thread only (the thread that builds the window's frames).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/geom/geom.h"
#include "framework/ui/env.h"
#include "framework/ui/input.h"

namespace sonavel::framework::ui {

class Tree;

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The state of type T under `key`, made with T{} on first use.
  template <class T>
  T& State(std::string_view key) {
    Entry& e = Touch(key);
    for (Slot& s : e.slots) {
      if (s.type == std::type_index(typeid(T))) return *static_cast<T*>(s.value.get());
    }
    auto v = std::make_shared<T>();
    T& ref = *v;
    e.slots.push_back({std::type_index(typeid(T)), std::move(v)});
    return ref;
  }
  // True when state of type T exists under `key` (does not touch it).
  template <class T>
  bool HasState(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    for (const Slot& s : it->second.slots)
      if (s.type == std::type_index(typeid(T))) return true;
    return false;
  }

  // The border box of the element built with `key` in the last finished
  // frame, in window coordinates; none when it was not built or hidden.
  std::optional<Rect> LastBounds(std::string_view key) const;
  // The regions of a link (a rich-text span with that key) in the last frame.
  std::vector<Rect> LastLinkRegions(std::string_view key) const;

  void SetStateLifetime(Duration d) { lifetime_ = d; }
  Duration StateLifetime() const { return lifetime_; }
  // Frames finished so far.
  uint64_t FrameCount() const { return frame_; }
  // Number of keys with state or bounds (for tests of the lifetime rule).
  size_t KeyCount() const { return entries_.size(); }

  // Input queued for the next frame (the application and the test context).
  void PushEvent(InputEvent e) { events_.push_back(std::move(e)); }
  // The input of one frame: everything queued, up to a key pressed a second
  // time. A control asks once a frame whether its key was pressed, so repeats
  // that arrive together while a frame is slow would all but one be lost;
  // each gets a frame of its own instead, in order, with what came after it.
  // Different keys still share a frame (the views' own rules say which of
  // them wins there).
  std::vector<InputEvent> TakeEvents();
  // Input left for the next frame (the window then makes one at once).
  bool HasEvents() const { return !events_.empty(); }

  // One object of type T for the Store's life: where later layers (input,
  // focus, animation, accessibility) keep their window-wide state.
  template <class T>
  T& Extension() {
    for (Slot& s : extensions_) {
      if (s.type == std::type_index(typeid(T))) return *static_cast<T*>(s.value.get());
    }
    auto v = std::make_shared<T>();
    T& ref = *v;
    extensions_.push_back({std::type_index(typeid(T)), std::move(v)});
    return ref;
  }

  // ---- frame building (BuildFrame) ----
  void BeginFrame(Time now);
  // Records the bounds of the keyed nodes and link regions of a laid-out tree,
  // then drops keys whose lifetime ran out.
  void EndFrame(const Tree& tree);
  size_t LastNodeCount() const { return lastNodes_; }

 private:
  struct Slot {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  struct Entry {
    std::vector<Slot> slots;
    uint64_t touched = 0;  // frame number of the last use
    Time touchedAt{};
    uint64_t boundsFrame = 0;  // frame whose bounds are recorded (0: none)
    Rect bounds;
    std::vector<Rect> links;
    // The keys in the order of their last touch, oldest first: the end of
    // a frame looks only at the keys that may have run out, not at all.
    Entry* older = nullptr;
    Entry* newer = nullptr;
    const std::string* key = nullptr;  // the map's own key of this entry
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Entry& Touch(std::string_view key);
  void Unlink(Entry& e);
  void Drop(Entry& e);

  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::vector<Slot> extensions_;
  std::vector<InputEvent> events_;
  Duration lifetime_ = std::chrono::seconds(2);
  uint64_t frame_ = 0;  // frames finished; the frame being built is frame_ + 1
  Time now_{};
  size_t lastNodes_ = 0;
  Entry* oldest_ = nullptr;  // the touch order of entries_
  Entry* newest_ = nullptr;
  // Frame time went back: the touch order is not the order of touchedAt,
  // so the next end of a frame looks at every key.
  bool wentBack_ = false;
};

}  // namespace sonavel::framework::ui
