#include "audioout/source.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "base/task.h"
#include "decode/resample.h"

namespace sonavel::audioout {

namespace {
constexpr int kBlockFrames = 1024;
constexpr auto kSeekWait = std::chrono::milliseconds(250);
constexpr uint64_t kSeekBlocks = 8;  // 170 ms, the player's device ring

__extension__ typedef __int128 Wide;

// (a × b + add) ÷ c (c > 0) without overflow, held at the int64 range: a
// damaged file may claim a length near the range's end.
int64_t MulDiv(int64_t a, int64_t b, int64_t c, int64_t add = 0) {
  Wide v = (Wide(a) * Wide(b) + add) / Wide(c);
  return static_cast<int64_t>(std::clamp<Wide>(v, std::numeric_limits<int64_t>::min(),
                                               std::numeric_limits<int64_t>::max()));
}

int BlocksFor(base::Duration buffer) {
  if (buffer <= base::Duration::zero()) buffer = std::chrono::seconds(2);
  buffer = std::min<base::Duration>(buffer, std::chrono::hours(1));
  // ceil(48000 × seconds ÷ 1024), in integers.
  int64_t num = int64_t{48000} * buffer.count();
  int64_t den = int64_t{1'000'000'000} * kBlockFrames;
  return static_cast<int>((num + den - 1) / den);
}
}  // namespace

std::shared_ptr<Source> NewSource(SourceConfig cfg) {
  std::shared_ptr<Source> s(new Source(std::move(cfg)));
  std::scoped_lock lock(s->mu_);
  s->StartPump();
  return s;
}

Source::Source(SourceConfig cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()),
      q_(BlocksFor(cfg_.Buffer), kBlockFrames, decode::OutputFormat.Channels),
      gen_(cfg_.Gen) {
  if (!cfg_.Pos) cfg_.Pos = [] { return uint64_t{0}; };
  (void)base::io::EOFError();  // built here, so the audio thread only copies it
  if (auto* fs = dynamic_cast<decode::FrameSeeker*>(cfg_.Decoder.get()); fs && fs->Frames() >= 0) {
    seeker_ = fs;
    int rate = std::max(1, cfg_.Decoder->Format().SampleRate);
    frames_ = MulDiv(fs->Frames(), decode::OutputFormat.SampleRate, rate);
  }
  auto tap = std::make_shared<audioanalysis::Tap>(cfg_.Gen);
  taps_.push_back(tap);
  tap_.store(tap.get(), std::memory_order_release);
  SetStats(cfg_.Stats);
  if (cfg_.Episode) {
    stretch_ = std::make_unique<dsp::Stretch>(decode::OutputFormat.SampleRate,
                                              decode::OutputFormat.Channels);
    stretch_->Reset(cfg_.StartFrame);
    tl_.Reset(0, cfg_.StartFrame);
  }
}

Source::~Source() {
  base::Ignore(Close());
  if (shard_) shard_->Release();
}

void Source::SetStats(diag::rtstats::Writer* w) {
  if (auto* counters = dynamic_cast<diag::rtstats::Counters*>(w)) {
    if (shard_) shard_->Release();
    shard_ = counters->NewShard();
    stats_.store(shard_, std::memory_order_release);
  } else {
    stats_.store(w ? w : &diag::rtstats::Discard(), std::memory_order_release);
  }
}

void Source::StartPump() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [stopped, stoppedEnd] = base::WithCancel(base::Context::Background());
  auto [done, doneEnd] = base::WithCancel(base::Context::Background());
  auto run = std::make_shared<Run>();
  run->pump = std::make_unique<Pump>(gen_.load(std::memory_order_acquire), *cfg_.Decoder, q_,
                                     decode::OutputFormat, cfg_.Pos, clock_);
  run->cancel = cancel;
  run->stopped = stopped;
  run_ = run;
  done_ = done;
  doneCancel_ = doneEnd;
  err_ = base::Error();
  base::StartTask("audioout.pump",
                  [this, run, ctx = ctx, stoppedEnd = stoppedEnd, doneEnd = doneEnd] {
                    base::Error err = run->pump->Run(ctx);
                    run->returned.store(true, std::memory_order_release);
                    if (!run->pump->Handoff.load(std::memory_order_acquire)) {
                      std::scoped_lock lock(mu_);
                      if (run_ == run) err_ = err;
                      doneEnd();
                    }
                    stoppedEnd();  // last: Close and seeks wait for it
                  });
}

base::Error Source::SetPosition(int64_t frame) {
  if (!seeker_) return ErrCannotSeek;
  std::unique_lock lock(mu_);
  if (closed_) return base::io::ErrClosedPipe;
  if (ended_.load(std::memory_order_acquire)) return ErrSourceEnded;
  if (run_) {
    std::shared_ptr<Run> old = run_;
    old->pump->Handoff.store(true, std::memory_order_release);
    old->cancel();
    // A pump that ended on its own just before the hand-off stores its result
    // under mu_ before it signals `stopped`: wait without holding mu_, or the
    // two would wait for each other for ever.
    lock.unlock();
    old->stopped.Wait();
    lock.lock();
    if (closed_) return base::io::ErrClosedPipe;  // Close ran meanwhile and took the pump
    run_.reset();
  }
  Flush();
  q_.Reopen();
  frame = std::clamp<int64_t>(frame, 0, std::max<int64_t>(frames_, 0));
  SeekTo(frame);
  int64_t rate = cfg_.Decoder->Format().SampleRate;
  if (base::Error err = seeker_->SeekFrame(MulDiv(rate, frame, 48000, 24000))) {
    err_ = err;
    q_.End();
    auto [done, doneEnd] = base::WithCancel(base::Context::Background());
    doneEnd();
    done_ = done;
    doneCancel_ = doneEnd;
    return err;
  }
  StartPump();
  // Give the new pump time to queue audio, so the reads after the seek find
  // it instead of underrunning. The player refills its device ring (170 ms)
  // in one burst right after a seek, so wait for that much, not just for the
  // first block: a fresh pump that starts slower than that burst would
  // otherwise leave a gap of silence behind every seek.
  const uint64_t want = std::min<uint64_t>(kSeekBlocks, static_cast<uint64_t>(q_.BlockCount()));
  base::MonoTime limit = clock_.Monotonic() + kSeekWait;
  const std::shared_ptr<Run> run = run_;
  while (q_.Ready() < want && !q_.Ended() && !run->returned.load(std::memory_order_acquire) &&
         !closing_.load(std::memory_order_acquire) && clock_.Monotonic() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

base::Error Source::CloseOnce() {
  closing_.store(true, std::memory_order_release);
  std::shared_ptr<Run> run;
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
    run = std::move(run_);
  }
  if (run) run->cancel();
  if (cfg_.Input) base::Ignore(cfg_.Input->Close());  // a decoder blocked in a read returns
  if (run) run->stopped.Wait();
  return cfg_.Decoder ? cfg_.Decoder->Close() : base::Error();
}

base::Error Source::Close() {
  if (closeDone_.exchange(true)) return {};
  if (auto* t = tap_.load(std::memory_order_acquire)) t->SetEnabled(false);
  base::Error err = CloseOnce();
  stats_.store(&diag::rtstats::Discard(), std::memory_order_release);
  return err;
}

base::Context Source::Done() const {
  std::scoped_lock lock(mu_);
  return done_;
}

base::Error Source::Err() const {
  std::scoped_lock lock(mu_);
  return done_.Done() ? err_ : base::Error();
}

int64_t Source::Len() const { return cfg_.Episode ? -1 : frames_; }

int64_t Source::Buffered() const noexcept {
  return static_cast<int64_t>(q_.Ready()) * kBlockFrames;
}

bool Source::Stalled() const noexcept {
  return silentRun_.load(std::memory_order_relaxed) >= 24000;
}

uint64_t Source::Underruns() const noexcept { return underruns_.load(std::memory_order_relaxed); }
uint64_t Source::PlayedPos() const noexcept { return played_.load(std::memory_order_relaxed); }
uint64_t Source::SeekEpoch() const noexcept { return epoch_.load(std::memory_order_relaxed); }

int64_t Source::ContentAt(int64_t outFrame) const noexcept {
  return stretch_ ? tl_.At(outFrame) : outFrame;
}

void Source::SetRate(double speed) noexcept {
  if (stretch_) stretch_->SetRate(speed);
}

double Source::Rate() const noexcept { return stretch_ ? stretch_->Rate() : 1.0; }

std::shared_ptr<audioanalysis::Tap> Source::AnalysisTap() const {
  std::scoped_lock lock(tapMu_);
  return taps_.back();
}

void Source::SetGeneration(uint64_t gen) {
  std::scoped_lock lock(tapMu_);
  audioanalysis::Tap* old = tap_.load(std::memory_order_acquire);
  bool on = old->Enabled();
  old->SetEnabled(false);
  auto tap = std::make_shared<audioanalysis::Tap>(gen);
  tap->SetEnabled(on);
  taps_.push_back(tap);
  tap_.store(tap.get(), std::memory_order_release);
  gen_.store(gen, std::memory_order_release);
  // Blocks begun from now on carry the new generation, so they play; those
  // already queued are stale.
  std::scoped_lock runLock(mu_);
  if (run_) run_->pump->Gen.store(gen, std::memory_order_release);
}

}  // namespace sonavel::audioout
