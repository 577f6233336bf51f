// A bounded queue that never blocks and takes no lock: many producers, one
// consumer, for paths that may not wait at all (the diagnostic log's Emit
// is called from playback and audio statistics). Where waiting for room or
// for an item is fine, use Queue<T> (base/queue.h).
//
//   base::Ring<Event> ring(4096);                  // a power of two
//   if (!ring.TryPush(e)) ++dropped;               // full: `e` is untouched
//   ...
//   Event out;                                     // the one consumer
//   while (ring.TryPop(out)) Handle(std::move(out));
//
// Each cell carries a sequence number (in the manner of Vyukov's bounded
// queue): a producer claims a slot with one compare-and-swap, moves its
// item in and publishes it; the consumer takes published items in order. A
// producer that has claimed a slot but not yet published it holds back the
// consumer until it does, so a consumer that finds nothing must be woken
// again after the next push (the caller's own wake-up, e.g. an atomic wait).
//
// Thread safety: TryPush from any thread; TryPop and Ready from one
// consumer thread at a time. T must be movable; an item lives in its cell
// only from its push to its pop, so an empty cell holds no resources, and a
// cell's memory is first touched by the first push into it (a large ring
// that is mostly empty costs only its sequence numbers). Items still queued
// when the ring is destroyed are destroyed with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace sonavel::base {

template <class T>
class Ring {
 public:
  // `capacity` must be a power of two, at least 2; anything else ends the
  // process (a programming error).
  explicit Ring(size_t capacity)
      : mask_(capacity - 1), seqs_(new std::atomic<size_t>[capacity]), slots_(new Slot[capacity]) {
    if (capacity < 2 || (capacity & (capacity - 1)) != 0) {
      std::fputs("base: Ring capacity must be a power of two\n", stderr);
      std::abort();
    }
    for (size_t i = 0; i < capacity; ++i) seqs_[i].store(i, std::memory_order_relaxed);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    // No producer is left: every published item is destroyed.
    while (seqs_[deq_ & mask_].load(std::memory_order_acquire) == deq_ + 1) {
      item(deq_ & mask_)->~T();
      ++deq_;
    }
  }

  // Moves `item` in unless the ring is full; false (and `item` untouched)
  // when it is.
  bool TryPush(T& item) {
    size_t pos = enq_.load(std::memory_order_relaxed);
    for (;;) {
      std::atomic<size_t>& seq = seqs_[pos & mask_];
      size_t now = seq.load(std::memory_order_acquire);
      auto dif = static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(pos);
      if (dif == 0) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(slots_[pos & mask_].bytes)) T(std::move(item));
          seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
  }
  bool TryPush(T&& item) { return TryPush(item); }

  // The consumer: whether TryPop would take an item now.
  bool Ready() const { return seqs_[deq_ & mask_].load(std::memory_order_acquire) == deq_ + 1; }

  // The consumer: takes the oldest published item; false when none is.
  bool TryPop(T& out) {
    std::atomic<size_t>& seq = seqs_[deq_ & mask_];
    if (seq.load(std::memory_order_acquire) != deq_ + 1) return false;
    T* in = item(deq_ & mask_);
    out = std::move(*in);
    in->~T();
    seq.store(deq_ + mask_ + 1, std::memory_order_release);
    ++deq_;
    return true;
  }

 private:
  // Raw room for one item: `new Slot[n]` leaves it untouched.
  struct Slot {
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  T* item(size_t i) { return std::launder(reinterpret_cast<T*>(slots_[i].bytes)); }

  const size_t mask_;
  std::unique_ptr<std::atomic<size_t>[]> seqs_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<size_t> enq_{0};
  alignas(64) size_t deq_ = 0;  // consumer only
};

}  // namespace sonavel::base
