// The analysis worker: drains a tap 30 times a second, measures the samples
// and publishes the result as pooled snapshots, once as measured (post-EQ)
// and once scaled by the playback gain (post-volume). It measures only while
// somebody is subscribed.
//
//   auto w = std::make_unique<audioanalysis::Worker>(tap, clock);
//   tap->SetEnabled(true);
//   w->Subscribe();
//   ... any thread:
//   audioanalysis::SnapshotPtr s = w->Snapshot(Source::kPostVolume, gen);
//   if (s) Draw(*s);          // released when `s` goes
//   w->Close();
//
// A pool of 4 snapshots circulates; a consumer that keeps snapshots keeps
// them out of the pool, and measurements are skipped (their sequence numbers
// stay used) until some come back.
//
// Thread safety: every method may be called from any thread. The worker's own
// thread alone drains the tap and runs the analyzer. `lastMu_` guards the last
// post-EQ snapshot; the publishers have their own locks; nothing nests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audioanalysis/analyzer.h"
#include "audioanalysis/snapshot.h"
#include "audioanalysis/tap.h"
#include "base/clock.h"
#include "base/context.h"

namespace sonavel::audioanalysis {

class Worker {
 public:
  // Starts the worker's thread; the tap is not enabled here (the analysis
  // feed does that).
  explicit Worker(std::shared_ptr<Tap> tap, base::Clock& clock = base::SystemClock());
  // Close.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Subscribe();
  // Never below zero.
  void Unsubscribe();
  // Measurements per second: 30 or 60; anything else is ignored.
  void SetRate(int perSecond);
  void SetLive(bool live);
  // The playback gain (NaN and infinities count as 0; clamped to 0 … 1); a
  // post-volume snapshot is derived from the last post-EQ one at once.
  void SetGain(double gain);

  // The latest snapshot of `gen` for a source (post-volume, else post-EQ),
  // with a reference for the caller; null when there is none.
  SnapshotPtr Snapshot(audioanalysis::Source source, uint64_t gen);
  uint64_t Publications() const { return publications_.load(); }
  int Subscribers() const { return subscribers_.load(); }
  int Rate() const { return rate_.load(); }

  // Once: disables the tap, stops the thread, empties the publishers.
  void Close();

 private:
  void Run();
  void Measure();
  void Wake();
  base::Duration Period() const;

  const std::shared_ptr<Tap> tap_;
  base::Clock& clock_;
  const base::MonoTime start_;
  const std::unique_ptr<Analyzer> analyzer_;  // the worker thread only
  const std::shared_ptr<SnapshotPool> pool_;
  Publisher postEQ_, postVolume_;
  std::vector<float> input_;  // the worker thread only

  std::atomic<uint64_t> sequence_{0}, publications_{0};
  std::atomic<int> subscribers_{0}, rate_{30};
  std::atomic<double> gain_{1.0};
  std::atomic<bool> live_{true};

  std::mutex mu_;  // guards the three flags below
  std::condition_variable cv_;
  bool wake_ = false, tick_ = false, stop_ = false;

  std::mutex lastMu_;
  audioanalysis::Snapshot* lastEQ_ = nullptr;  // guarded by lastMu_; one reference held

  std::once_flag closeOnce_;
  base::Context done_;  // ends when the thread has returned
};

}  // namespace sonavel::audioanalysis
