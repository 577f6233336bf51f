// The PCM queue between a decode pump and the real-time reader: a pool of
// preallocated blocks and two single-producer single-consumer rings of block
// indices, the ready ring (filled blocks, oldest first) and the free ring.
//
//   audioout::Queue q(94, 1024, 2);       // about 2 s at 48 kHz
//   // pump thread (producer):
//   Block* b = q.Acquire();               // null: nothing free, wait and retry
//   ... fill b->Samples, b->Frames ...
//   q.Publish(b);
//   q.End();                              // the producer has finished
//   // reader thread (consumer):
//   if (Block* b = q.Next()) { ... q.Release(b); }
//
// Only 32-bit indices travel through the rings; counters only grow. A push
// writes the slot and then stores the tail with release; a pop loads the tail
// with acquire before reading the slot. A block's fields and samples are
// written completely before it is published and read completely before it is
// released.
//
// Thread safety: one producer thread (Acquire, Publish, End) and one consumer
// thread (Next, Release, and the owner's Reopen while no producer runs);
// Ended and Ready from any thread. Nothing allocates after construction and
// nothing locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "decode/decoder.h"

namespace sonavel::audioout {

struct Block {
  uint64_t Gen = 0;          // generation of the source whose pump filled it
  decode::Format Format;     // always the pump's output format
  int Frames = 0;            // frames filled so far
  uint64_t StreamPos = 0;    // the pump's position when the block was begun
  std::span<float> Samples;  // capacity frames × channels
  uint32_t index = 0;        // slot in the queue's block array
};

class Queue {
 public:
  // `count` blocks of `frames` × `channels` floats in one allocation; every
  // block starts free.
  Queue(int count, int frames, int channels);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Producer.
  Block* Acquire() noexcept;  // a free block with its full capacity, or null
  void Publish(Block* b) noexcept;
  void End() noexcept;

  // Consumer.
  Block* Next() noexcept;  // the oldest ready block, or null
  void Release(Block* b) noexcept;

  // Owner: clears the end before a new pump starts.
  void Reopen() noexcept;
  // The producer has finished and no block is ready.
  bool Ended() const noexcept;
  // Blocks in the ready ring.
  uint64_t Ready() const noexcept;

  int BlockCount() const { return static_cast<int>(blocks_.size()); }
  int FramesPerBlock() const { return frames_; }
  int Channels() const { return channels_; }
  size_t RingSlots() const { return ready_.slots.size(); }

 private:
  struct Ring {
    std::vector<uint32_t> slots;  // power-of-two length
    uint64_t mask = 0;
    std::atomic<uint64_t> head{0};  // pops
    std::atomic<uint64_t> tail{0};  // pushes
    void Init(size_t count);
    bool Push(uint32_t v) noexcept;
    bool Pop(uint32_t& v) noexcept;
    uint64_t Size() const noexcept;
  };

  int frames_, channels_;
  std::vector<float> store_;   // every block's samples
  std::vector<Block> blocks_;  // fixed
  Ring ready_, free_;
  std::atomic<bool> end_{false};
};

}  // namespace sonavel::audioout
