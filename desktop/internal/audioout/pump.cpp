/*
 * Turns a decoder's reads into fixed-size blocks of the output format. Run reads and passes whole
 * frames to Write, and Drain fetches what the converter still holds. Both take their target from
 * Current, which keeps one block open across reads and format changes until PublishIfFull or the
 * end of Run hands it over.
 */
#include "audioout/pump.h"

#include <algorithm>

#include "base/io/io.h"

namespace sonavel::audioout {

namespace {
constexpr size_t kReadFrames = 2048;
}  // namespace

Pump::Pump(uint64_t gen, decode::PCMDecoder& decoder, Queue& queue, decode::Format out,
           std::function<uint64_t()> pos, base::Clock& clock)
    : Gen(gen), dec_(decoder), q_(queue), out_(out), pos_(std::move(pos)), clock_(clock) {}

// One block of 2048 stereo samples at 48 kHz is 1024 frames or 21.3 ms, so the wait is 10.67 ms.
// An empty ready ring gives 0, raised to 5 ms.
base::Duration Pump::WaitFor(uint64_t readyBlocks, size_t samplesPerBlock, decode::Format out) {
  int64_t ch = std::max(1, out.Channels), rate = std::max(1, out.SampleRate);
  int64_t frames = static_cast<int64_t>(readyBlocks * samplesPerBlock) / ch;
  int64_t ns = frames * 1'000'000'000 / rate / 2;
  return std::clamp(base::Duration(ns), base::Duration(std::chrono::milliseconds(5)),
                    base::Duration(std::chrono::milliseconds(250)));
}

base::Result<Block*> Pump::Current(const base::Context& ctx) {
  if (block_) return block_;
  Block* b;
  while ((b = q_.Acquire()) == nullptr) {
    size_t per = static_cast<size_t>(q_.FramesPerBlock()) * static_cast<size_t>(q_.Channels());
    base::Duration wait = q_.BlockCount() == 0 ? base::Duration(std::chrono::milliseconds(5))
                                               : WaitFor(q_.Ready(), per, out_);
    SONAVEL_RETURN_IF_ERROR(base::Sleep(ctx, clock_, wait));
  }
  // Stamped once, when the block is begun: a later change of Gen shows only from the next block
  // on.
  b->Gen = Gen.load(std::memory_order_acquire);
  b->Format = out_;
  b->Frames = 0;
  b->StreamPos = pos_();
  block_ = b;
  return b;
}

void Pump::PublishIfFull() {
  // Compares samples, so a block's capacity must be a whole number of output frames for the
  // equality to be met.
  if (block_ && static_cast<size_t>(block_->Frames) * static_cast<size_t>(out_.Channels) ==
                    block_->Samples.size()) {
    q_.Publish(block_);
    block_ = nullptr;
  }
}

base::Error Pump::Write(const base::Context& ctx, std::span<const float> in) {
  const size_t och = static_cast<size_t>(out_.Channels);
  while (!in.empty()) {
    SONAVEL_ASSIGN_OR_RETURN(Block * b, Current(ctx));
    // The converter may stop when the block is full; the unused rest of the input goes into the
    // next block.
    auto [used, wrote] =
        conv_->Convert(in, b->Samples.subspan(static_cast<size_t>(b->Frames) * och));
    b->Frames += static_cast<int>(wrote / och);
    PublishIfFull();
    in = in.subspan(used);
  }
  return {};
}

base::Error Pump::Drain(const base::Context& ctx) {
  const size_t och = static_cast<size_t>(out_.Channels);
  for (;;) {
    // A block is taken before the converter is asked, so Drain may wait for a free one, and leaves
    // an empty one open, even when there is no tail.
    SONAVEL_ASSIGN_OR_RETURN(Block * b, Current(ctx));
    size_t wrote = conv_->Drain(b->Samples.subspan(static_cast<size_t>(b->Frames) * och));
    b->Frames += static_cast<int>(wrote / och);
    PublishIfFull();
    if (wrote == 0) return {};
  }
}

base::Error Pump::Run(const base::Context& ctx) {
  // Runs on every return, so a refused format or a cancelled wait also ends the queue unless
  // Handoff is set.
  struct Exit {
    Pump& p;
    ~Exit() {
      if (!p.Handoff.load(std::memory_order_acquire)) {
        p.q_.End();
      } else if (p.block_) {
        p.q_.Publish(p.block_);
        p.block_ = nullptr;
      }
    }
  } exit{*this};

  decode::Format f = dec_.Format();
  SONAVEL_RETURN_IF_ERROR(decode::CheckFormat(f.SampleRate, f.Channels));
  conv_ = std::make_unique<decode::Converter>(f, out_, decode::kResampleSettings);
  std::vector<float> buf(kReadFrames * static_cast<size_t>(std::max(1, f.Channels)));
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    size_t ch = static_cast<size_t>(std::max(1, f.Channels));
    if (buf.size() < kReadFrames * ch) buf.resize(kReadFrames * ch);
    base::io::ReadResult r = dec_.Read(std::span<float>(buf.data(), kReadFrames * ch));
    size_t n = std::min(r.n, kReadFrames * ch);
    n -= n % ch;
    if (n > 0) SONAVEL_RETURN_IF_ERROR(Write(ctx, std::span<const float>(buf.data(), n)));
    // Samples that came together with an error have already been written above.
    if (!r.err) continue;
    if (base::Is(r.err, decode::ErrFormatChanged)) {
      SONAVEL_RETURN_IF_ERROR(Drain(ctx));
      f = dec_.Format();
      SONAVEL_RETURN_IF_ERROR(decode::CheckFormat(f.SampleRate, f.Channels));
      conv_ = std::make_unique<decode::Converter>(f, out_, decode::kResampleSettings);
      continue;
    }
    SONAVEL_RETURN_IF_ERROR(Drain(ctx));
    // Drain left this block open; it is published even with 0 frames, and before Exit marks the
    // end.
    if (block_) {
      q_.Publish(block_);
      block_ = nullptr;
    }
    if (base::io::IsEOF(r.err)) return {};
    return r.err;
  }
}

}  // namespace sonavel::audioout
