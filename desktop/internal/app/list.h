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

}  // namespace sonavel::app
