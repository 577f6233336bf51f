/*
 * Runs one thread that sleeps until a timer tick, a wake or a stop, and on each tick drains the
 * tap, measures the samples and publishes two pooled snapshots. The latest post-EQ snapshot is
 * also kept aside, so that a gain change can derive a new post-volume one without waiting for
 * audio. Both paths draw sequence numbers from the same counter. Closing stops the thread first
 * and gives the kept snapshots back afterwards.
 */
#include "audioanalysis/worker.h"

#include <algorithm>
#include <cmath>

#include "base/task.h"

namespace sonavel::audioanalysis {

Worker::Worker(std::shared_ptr<Tap> tap, base::Clock& clock)
    : tap_(std::move(tap)),
      clock_(clock),
      start_(clock.Monotonic()),
      analyzer_(std::make_unique<Analyzer>(48000)),
      pool_(SnapshotPool::New(4)),
      input_(2 * Tap::kFrames) {
  // `end` runs after Run has returned, so waiting on done_ means the thread no longer touches the
  // members.
  auto [done, end] = base::WithCancel(base::Context::Background());
  done_ = done;
  base::StartTask("audioanalysis.worker", [this, end = end] {
    Run();
    end();
  });
}

Worker::~Worker() { Close(); }

void Worker::Wake() {
  std::scoped_lock lock(mu_);
  wake_ = true;  // at most one pending
  cv_.notify_all();
}

void Worker::Subscribe() {
  subscribers_.fetch_add(1);
  Wake();
}

void Worker::Unsubscribe() {
  // Unsubscribing at 0 brings the count to -1 and the loop lifts it back to 0, retrying if another
  // thread changed it meanwhile.
  if (subscribers_.fetch_sub(1) <= 1) {
    int now = subscribers_.load();
    while (now < 0 && !subscribers_.compare_exchange_weak(now, 0)) {
    }
  }
}

void Worker::SetRate(int perSecond) {
  if (perSecond != 30 && perSecond != 60) return;
  rate_.store(perSecond);
  Wake();
}

void Worker::SetLive(bool live) {
  live_.store(live);
  Wake();
}

base::Duration Worker::Period() const {
  // Integer division: 30 gives 33,333,333 ns and 60 gives 16,666,666 ns.
  return base::Duration(1'000'000'000 / std::max(1, rate_.load()));
}

void Worker::Run() {
  base::Timer ticker;
  base::Duration armed{0};
  auto arm = [&] {
    ticker.Stop();
    armed = Period();
    ticker = clock_.AfterFunc(armed, [this] {
      std::scoped_lock lock(mu_);
      tick_ = true;
      cv_.notify_all();
    });
  };
  arm();
  for (;;) {
    bool tick = false, wake = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || tick_ || wake_; });
      if (stop_) break;
      // Flags are taken and cleared under the lock, and the work is done outside it, so a tick or
      // wake arriving during a measurement stays pending for the next pass.
      tick = std::exchange(tick_, false);
      wake = std::exchange(wake_, false);
    }
    if (tick) Measure();
    // A new tick after each measurement (so a test that sees the timer armed
    // again knows the measurement is done); a wake sets a changed period anew.
    if (tick || (wake && Period() != armed)) arm();
  }
  // The callback locks mu_ and sets a flag of this object, so it must be finished before the
  // thread reports its end.
  ticker.StopAndWait();
}

void Worker::Measure() {
  // Returns before draining, so frames stay in the tap while nobody is subscribed.
  if (subscribers_.load() <= 0) return;
  size_t frames = tap_->Drain(input_);
  if (frames == 0) return;
  Measurements m;
  analyzer_->Measure(std::span<const float>(input_.data(), 2 * frames), m);
  // The number is taken before the pool is asked, so a measurement skipped for want of a snapshot
  // leaves a gap.
  uint64_t seq = sequence_.fetch_add(1) + 1;
  audioanalysis::Snapshot* s = pool_->Acquire();
  if (!s) return;  // the consumers hold every snapshot
  s->SchemaVersion = 1;
  s->SampleRate = 48000;
  s->Channels = 2;
  s->Source = Source::kPostEQ;
  s->Generation = tap_->Generation();
  s->Sequence = seq;
  s->MonotonicTime = clock_.Monotonic() - start_;
  s->Live = live_.load();
  s->DroppedFrames = tap_->DroppedFrames();
  s->PreGainClipping = {false, false};
  s->ApplyMeasurements(m);
  audioanalysis::Snapshot* old;
  {
    std::scoped_lock lock(lastMu_);
    // The extra reference belongs to lastEQ_; the one from Acquire passes to the publisher below.
    // It also keeps `s` alive for the derivation after Publish.
    old = std::exchange(lastEQ_, s->Retain());
  }
  if (old) old->Release();
  postEQ_.Publish(s);
  if (audioanalysis::Snapshot* v = pool_->Acquire()) {
    *v = DerivePostVolume(seq, gain_.load(), *s);
    postVolume_.Publish(v);
  }
  publications_.fetch_add(1);
}

void Worker::SetGain(double gain) {
  double c = std::isfinite(gain) ? std::clamp(gain, 0.0, 1.0) : 0.0;
  gain_.store(c);
  audioanalysis::Snapshot* eq;
  {
    std::scoped_lock lock(lastMu_);
    if (!lastEQ_) return;
    // Own reference, so the worker may replace lastEQ_ while this thread still reads the snapshot.
    eq = lastEQ_->Retain();
  }
  audioanalysis::Snapshot* v = pool_->Acquire();
  // The gain is already stored, so the next measurement applies it even though nothing is
  // published now.
  if (!v) {
    eq->Release();
    return;
  }
  uint64_t seq = sequence_.fetch_add(1) + 1;
  *v = DerivePostVolume(seq, c, *eq);
  eq->Release();
  postVolume_.Publish(v);
  publications_.fetch_add(1);
}

SnapshotPtr Worker::Snapshot(audioanalysis::Source source, uint64_t gen) {
  return source == Source::kPostVolume ? postVolume_.Get(gen, 0) : postEQ_.Get(gen, 0);
}

void Worker::Close() {
  std::call_once(closeOnce_, [this] {
    tap_->SetEnabled(false);
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // The publishers are emptied only after the thread has ended; otherwise a measurement in
    // progress could fill them again.
    done_.Wait();
    postEQ_.Release();
    postVolume_.Release();
    audioanalysis::Snapshot* last;
    {
      std::scoped_lock lock(lastMu_);
      last = std::exchange(lastEQ_, nullptr);
    }
    if (last) last->Release();
  });
}

}  // namespace sonavel::audioanalysis
