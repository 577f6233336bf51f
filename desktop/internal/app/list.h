// An immutable list shared by reference: the station list, the cached
// favorites and history, the menu and popular rows. The App builds a new
// list for every change and hands the same one to every `Model` until the
// next change, so a frame costs a reference count, never a copy.
//
//   SharedList<catalog::Station> list(std::move(stations));
//   for (const catalog::Station& s : list) ...
//   if (list.SameAs(model.Stations)) ...        // the very same list
//
// Thread safety: a SharedList is a value; the elements it refers to are
// never written after construction, so any number of threads may read one
// list at once.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace sonavel::app {

template <class T>
class SharedList {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedList() = default;
  explicit SharedList(std::vector<T> items)
      : items_(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items))) {
  }

  size_t size() const noexcept { return items_ ? items_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const T& operator[](size_t i) const { return (*items_)[i]; }
  const_iterator begin() const { return Vec().begin(); }
  const_iterator end() const { return Vec().end(); }
  // The elements as a vector (an empty one for an empty list).
  const std::vector<T>& Vec() const noexcept { return items_ ? *items_ : Empty(); }
  // True when both refer to the same storage (two empty lists are the same).
  bool SameAs(const SharedList& other) const noexcept { return items_ == other.items_; }

 private:
  static const std::vector<T>& Empty() noexcept {
    static const std::vector<T> empty;
    return empty;
  }

  std::shared_ptr<const std::vector<T>> items_;  // null when empty; never written
};

}  // namespace sonavel::app
