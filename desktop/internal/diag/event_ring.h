// The log's queue: a bounded lock-free queue of events for many producers
// and the one writer (a sequence number per cell, in the manner of
// Vyukov's bounded queue). base::Queue takes a mutex; Emit may not.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "diag/event.h"

namespace sonavel::diag::internal {

class EventRing {
 public:
  // `capacity` must be a power of two.
  explicit EventRing(size_t capacity) : mask_(capacity - 1), cells_(new Cell[capacity]) {
    for (size_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  // Any thread. False, with `e` untouched, when the queue is full.
  bool TryPush(Event& e) {
    size_t pos = enq_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & mask_];
      size_t seq = c.seq.load(std::memory_order_acquire);
      auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (dif == 0) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.event = std::move(e);
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
  }

  // The consumer only: whether TryPop would take an event.
  bool Ready() const {
    return cells_[deq_ & mask_].seq.load(std::memory_order_acquire) == deq_ + 1;
  }

  // The consumer only. False when nothing is ready (a producer that has
  // claimed a cell but not filled it yet counts as nothing).
  bool TryPop(Event& out) {
    Cell& c = cells_[deq_ & mask_];
    if (c.seq.load(std::memory_order_acquire) != deq_ + 1) return false;
    out = std::move(c.event);
    c.event = Event();
    c.seq.store(deq_ + mask_ + 1, std::memory_order_release);
    ++deq_;
    return true;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    Event event;
  };
  const size_t mask_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> enq_{0};
  alignas(64) size_t deq_ = 0;  // consumer only
};

}  // namespace sonavel::diag::internal
