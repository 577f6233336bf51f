// The decode pump: the loop on a source's decode thread that reads the
// decoder, converts to the output format and fills the PCM queue.
//
//   audioout::Pump pump(gen, *decoder, queue, decode::OutputFormat, pos, clock);
//   base::Error err = pump.Run(ctx);     // until the input ends, a failure or ctx ends
//
// Blocks keep flowing across a format change: the old converter is drained
// first, so its tail lands before the first samples of the new format. While
// no block is free the pump waits half the duration of the audio in the ready
// ring (5 ms … 250 ms) on the clock, or until the context ends: the audio side
// never has to wake it.
//
// Ending: without `Handoff` the queue is marked ended when Run returns (after
// its last block was published). To replace a running pump by a new one over
// the same queue (a seek), set `Handoff` before cancelling: the stopping pump
// then publishes its partly filled block and leaves the queue open.
//
// Thread safety: Run runs once, on one thread. `Handoff` may be set from any
// thread. The decoder is used only by Run while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "audioout/queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "decode/decoder.h"
#include "decode/resample.h"

namespace sonavel::audioout {

class Pump {
 public:
  // `pos` gives the input position stamped on each new block; `clock` times
  // the waits for a free block. All references must outlive Run.
  Pump(uint64_t gen, decode::PCMDecoder& decoder, Queue& queue, decode::Format out,
       std::function<uint64_t()> pos, base::Clock& clock);

  // Errors: the decoder's format refused by decode::CheckFormat (before
  // anything is queued); the decoder's error other than the end of input
  // (after everything decoded so far is queued); the context's error when it
  // ends. No error when the input ended.
  base::Error Run(const base::Context& ctx);

  // Set before cancelling to hand the queue over to a successor.
  std::atomic<bool> Handoff{false};
  // The generation stamped on blocks begun from now on (the source moves it
  // when its generation changes).
  std::atomic<uint64_t> Gen;

  // How long to wait for a free block with `readyBlocks` in the ready ring.
  static base::Duration WaitFor(uint64_t readyBlocks, size_t samplesPerBlock, decode::Format out);

 private:
  base::Result<Block*> Current(const base::Context& ctx);
  void PublishIfFull();
  base::Error Write(const base::Context& ctx, std::span<const float> in);
  base::Error Drain(const base::Context& ctx);

  decode::PCMDecoder& dec_;
  Queue& q_;
  const decode::Format out_;
  const std::function<uint64_t()> pos_;
  base::Clock& clock_;

  // Run's own state.
  std::unique_ptr<decode::Converter> conv_;
  Block* block_ = nullptr;  // the block being filled
};

}  // namespace sonavel::audioout
