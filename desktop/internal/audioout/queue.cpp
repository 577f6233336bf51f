// The queue is used on the audio thread: no locks, no allocation after
// construction.
#include "audioout/queue.h"

#include <bit>

namespace sonavel::audioout {

// A power-of-two length lets `& mask` replace a modulo on counters that only grow: 94 gives 128
// slots and mask 127, and 0 gives one slot.
void Queue::Ring::Init(size_t count) {
  size_t n = std::bit_ceil(count < 1 ? size_t{1} : count);
  slots.assign(n, 0);
  mask = n - 1;
}

bool Queue::Ring::Push(uint32_t v) noexcept {
  // Only the pushing thread writes the tail, so relaxed is enough. Acquiring the head pairs with
  // the release in Pop: a slot is overwritten only after its old value was read.
  uint64_t t = tail.load(std::memory_order_relaxed);
  if (t - head.load(std::memory_order_acquire) > mask) return false;  // cannot happen
  slots[t & mask] = v;
  tail.store(t + 1, std::memory_order_release);
  return true;
}

bool Queue::Ring::Pop(uint32_t& v) noexcept {
  uint64_t h = head.load(std::memory_order_relaxed);
  if (h == tail.load(std::memory_order_acquire)) return false;
  v = slots[h & mask];
  head.store(h + 1, std::memory_order_release);
  return true;
}

uint64_t Queue::Ring::Size() const noexcept {
  return tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire);
}

Queue::Queue(int count, int frames, int channels) : frames_(frames), channels_(channels) {
  size_t per = static_cast<size_t>(frames) * static_cast<size_t>(channels);
  size_t n = count < 0 ? 0 : static_cast<size_t>(count);
  store_.assign(n * per, 0.0f);
  blocks_.resize(n);
  ready_.Init(n);
  free_.Init(n);
  // Block i owns the samples from i × per: with 1024 stereo frames, block 5 starts at sample
  // 10240.
  for (size_t i = 0; i < n; ++i) {
    blocks_[i].index = static_cast<uint32_t>(i);
    blocks_[i].Samples = std::span<float>(store_.data() + i * per, per);
    free_.Push(static_cast<uint32_t>(i));
  }
}

Block* Queue::Acquire() noexcept {
  uint32_t i;
  if (!free_.Pop(i)) return nullptr;
  Block* b = &blocks_[i];
  size_t per = static_cast<size_t>(frames_) * static_cast<size_t>(channels_);
  // Only the span is reset; Frames, Gen and the other fields keep their last values until the pump
  // stamps them.
  b->Samples = std::span<float>(store_.data() + i * per, per);
  return b;
}

// The push result can be ignored: each ring has a slot for every block.
void Queue::Publish(Block* b) noexcept { ready_.Push(b->index); }
void Queue::End() noexcept { end_.store(true, std::memory_order_release); }

Block* Queue::Next() noexcept {
  uint32_t i;
  if (!ready_.Pop(i)) return nullptr;
  return &blocks_[i];
}

// Here the roles swap: the consumer thread is the one that pushes to the free ring.
void Queue::Release(Block* b) noexcept { free_.Push(b->index); }
void Queue::Reopen() noexcept { end_.store(false, std::memory_order_release); }

bool Queue::Ended() const noexcept {
  // `end` is stored after the last Publish: load it before the ready ring.
  return end_.load(std::memory_order_acquire) && ready_.Size() == 0;
}

uint64_t Queue::Ready() const noexcept { return ready_.Size(); }

}  // namespace sonavel::audioout
