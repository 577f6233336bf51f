// An immutable list shared by reference: the station list, the cached
// favorites and history, the menu and popular rows. The App builds a new
// list for every change and hands the same one to every `Model` until the
// next change, so a frame costs a reference count, never a copy.
//
//   SharedList<catalog::Station> list(std::move(stations));
//   for (const catalog::Station& s : list) ...
//   if (list.SameAs(model.Stations)) ...        // the very same list
//   list = list.Append(std::move(st), 32);      // a new list, one longer
//
// A list is a view of the first size() elements of a storage block. Append
// on the longest view of a block with room left writes the new element into
// that room and returns a view one longer: every list handed out before
// keeps its length and never sees it, so no element a reader can reach is
// ever written. Without room, Append copies into a new block.
//
// Thread safety: a SharedList is a value; any number of threads may read one
// list at once. Append on lists that share storage must be serialised by
// their owner (the App calls it under its mutex).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace sonavel::app {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = const T*;

  SharedList() = default;
  // The items, with the vector's spare capacity as room for appends.
  explicit SharedList(std::vector<T> items) {
    if (items.empty()) return;
    block_ = std::make_shared<Block>(std::move(items));
    data_ = block_->items.data();
    size_ = block_->items.size();
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::span<const T> Items() const noexcept { return {data_, size_}; }
  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }
  // True when both are the same elements of the same storage (two empty
  // lists are the same).
  bool SameAs(const SharedList& other) const noexcept {
    return block_ == other.block_ && size_ == other.size_;
  }

  // This list with `item` at the end, in this list's storage when this is
  // its longest view and room is left, else in new storage with room for
  // `spare` more. Never changes what this or any other list shows.
  SharedList Append(T item, size_t spare) const {
    if (block_ && size_ == block_->items.size() && size_ < block_->items.capacity()) {
      block_->items.push_back(std::move(item));  // into the room: no reallocation
      return SharedList(block_, size_ + 1);
    }
    std::vector<T> next;
    next.reserve(size_ + 1 + spare);
    next.assign(begin(), end());
    next.push_back(std::move(item));
    return SharedList(std::move(next));
  }

 private:
  // The vector is only touched by constructors and Append; readers go
  // through data_, taken once, so an append never races with a reader.
  struct Block {
    explicit Block(std::vector<T> v) : items(std::move(v)) {}
    std::vector<T> items;
  };
  SharedList(std::shared_ptr<Block> block, size_t size)
      : block_(std::move(block)), data_(block_->items.data()), size_(size) {}

  std::shared_ptr<Block> block_;  // null when empty
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// An immutable map shared by reference, for the same reason: the shell
// builds the favourites' display names once per change and hands the same
// map to every `Model` until the next, so copying it and comparing it with
// the map of the frame before cost a pointer, however many entries it has.
//
//   SharedMap<std::string, FavoriteName> names(std::move(built));
//   if (auto it = names.find(id); it != names.end()) ...
//   if (names.SameAs(kept)) ...                  // the very same map
//
// The only writer is operator[], for code that builds a map entry by entry
// (and tests): it copies the entries first when another value shares them,
// so no map handed out ever changes.
//
// Thread safety: as SharedList; operator[] on one value must not run while
// another thread reads that same value.
template <class K, class V>
class SharedMap {
 public:
  using map_type = std::map<K, V>;
  using value_type = typename map_type::value_type;
  using const_iterator = typename map_type::const_iterator;

  SharedMap() = default;
  explicit SharedMap(map_type items) {
    if (!items.empty()) map_ = std::make_shared<map_type>(std::move(items));
  }

  size_t size() const noexcept { return map_ ? map_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const_iterator begin() const noexcept { return items().begin(); }
  const_iterator end() const noexcept { return items().end(); }
  template <class Key>
  const_iterator find(const Key& key) const {
    return items().find(key);
  }
  template <class Key>
  bool contains(const Key& key) const {
    return items().contains(key);
  }
  const map_type& Items() const noexcept { return items(); }

  // True when both are the same storage (two empty maps are the same).
  bool SameAs(const SharedMap& other) const noexcept { return map_ == other.map_; }
  // Equal entries; the same storage answers without looking at them.
  friend bool operator==(const SharedMap& a, const SharedMap& b) {
    return a.SameAs(b) || a.items() == b.items();
  }

  // The entry of `key`, made when missing, in storage of this value's own.
  V& operator[](const K& key) {
    if (!map_) {
      map_ = std::make_shared<map_type>();
    } else if (map_.use_count() > 1) {
      map_ = std::make_shared<map_type>(*map_);
    }
    return (*map_)[key];
  }

 private:
  const map_type& items() const noexcept {
    static const map_type kEmpty;
    return map_ ? *map_ : kEmpty;
  }

  std::shared_ptr<map_type> map_;  // null when empty; never written while shared
};

}  // namespace sonavel::app
