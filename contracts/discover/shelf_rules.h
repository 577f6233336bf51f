// The counting rules of the personal page, as pure functions: how many
// exploration shelves a page gets, their item budget, how many novelty picks
// the page owes, how forced shelves move up, and how much an item's history
// weighs. The composer uses exactly these.
//
// Thread safety: pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonavel::contracts::discover {

// Exploration slots of a page of `pageSize` shelves: 1 below 8, else 2.
int explorationSlots(int pageSize) noexcept;
// Exploration item budget for T items on the kept non-plain shelves: T / 4,
// at least 4.
int64_t explorationBudget(int64_t plainlessItems) noexcept;
// Novelty picks owed: (T + X + 2) / 5 - X; 0 or less means none.
int64_t noveltyTarget(int64_t plainlessItems, int64_t explorationItems) noexcept;
// The new order of a shelf list whose forced shelves are flagged: indexes
// into the input. Every forced shelf ends within the first five; the others
// keep their relative order.
std::vector<size_t> forcedUp(const std::vector<bool>& forced);
// Weight of an item by its history, in eighths: 8 when played from Discover
// or never shown, else 4 (2 when shown yesterday), halved at 3 or more days.
int64_t historyEighths(bool played, int64_t shownCount, bool shownYesterday) noexcept;
// Where the chosen exploration shelves go: the first at index 2, the second
// at index 6 of the page as it then stands (the end when shorter).
template <class T>
void insertExploration(std::vector<T>& page, std::vector<T> exploration) {
  const size_t at[] = {2, 6};
  for (size_t i = 0; i < exploration.size() && i < 2; ++i) {
    const size_t pos = at[i] < page.size() ? at[i] : page.size();
    page.insert(page.begin() + static_cast<std::ptrdiff_t>(pos), std::move(exploration[i]));
  }
}

}  // namespace sonavel::contracts::discover
