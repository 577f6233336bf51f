// Pooled, reference-counted analysis snapshots and the publishers that hold
// the latest one.
//
//   auto pool = audioanalysis::SnapshotPool::New(4);
//   audioanalysis::Snapshot* s = pool->Acquire();   // one reference, or null: all in use
//   ... fill s ...
//   publisher.Publish(s);                           // the publisher keeps that reference
//
//   // a consumer on another thread:
//   audioanalysis::SnapshotPtr got = publisher.Get(gen, /*after=*/0);
//   if (got) Draw(*got);                            // released when `got` goes
//
// A snapshot whose last reference goes is cleared and returns to its pool
// (on whichever thread dropped it). Snapshots keep their pool alive, so a
// consumer may hold one after the worker that made it is gone.
//
// Thread safety: Retain, Release, Acquire, Publish and Get from any thread.
// The fields of a published snapshot are not changed until it returns to
// the pool; read them while holding a reference.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audioanalysis/analyzer.h"

namespace sonavel::audioanalysis {

enum class Source : uint8_t {
  kNone = 0,
  kPostEQ = 1,      // the samples as written to the tap
  kPostVolume = 2,  // derived with the playback gain
};

class SnapshotPool;

class Snapshot {
 public:
  int SchemaVersion = 0;
  uint64_t Generation = 0;
  uint64_t Sequence = 0;
  std::chrono::nanoseconds MonotonicTime{0};  // since the worker was made
  int SampleRate = 0;
  int Channels = 0;
  audioanalysis::Source Source = Source::kNone;
  bool Live = false;
  std::array<float, 2> RMS{}, Peak{}, PeakHold{};
  std::array<bool, 2> Clipping{};
  std::array<bool, 2> PreGainClipping{};  // post-volume snapshots: the post-EQ flags
  std::array<float, 64> Spectrum{};
  std::array<WaveformPoint, 256> Waveform{};
  uint64_t DroppedFrames = 0;
  float Bass = 0, Mid = 0, Treble = 0, CentroidHz = 0;
  bool Onset = false;
  float OnsetStrength = 0;

  Snapshot() = default;
  // Copies carry the values only: a copy has no pool and no reference count,
  // and assigning into a pooled snapshot keeps the destination's own.
  Snapshot(const Snapshot& o) { CopyValues(o); }
  Snapshot& operator=(const Snapshot& o) {
    if (this != &o) CopyValues(o);
    return *this;
  }

  // Copies the fields of `m`.
  void ApplyMeasurements(const Measurements& m);

  // One more reference; returns this. A snapshot without a pool is left alone.
  Snapshot* Retain() noexcept;
  // One reference less; at zero the snapshot is cleared and returns to its
  // pool. Nothing for a snapshot without a pool.
  void Release() noexcept;

 private:
  friend class SnapshotPool;
  void CopyValues(const Snapshot& o);
  struct Life {
    std::atomic<int32_t> refs{1};
    std::shared_ptr<SnapshotPool> pool;  // set while acquired
  };
  Life* life_ = nullptr;  // owned by the pool; null for plain copies
};

// Releases a snapshot reference when it goes.
struct SnapshotReleaser {
  void operator()(Snapshot* s) const noexcept { s->Release(); }
};
using SnapshotPtr = std::unique_ptr<Snapshot, SnapshotReleaser>;

class SnapshotPool : public std::enable_shared_from_this<SnapshotPool> {
 public:
  static std::shared_ptr<SnapshotPool> New(size_t count);
  SnapshotPool(const SnapshotPool&) = delete;
  SnapshotPool& operator=(const SnapshotPool&) = delete;

  // A free, cleared snapshot with one reference, without waiting; null when
  // every snapshot is in use.
  Snapshot* Acquire();
  size_t Free() const;

 private:
  friend class Snapshot;
  struct Slot {
    Snapshot snapshot;
    Snapshot::Life life;
  };
  SnapshotPool() = default;
  void Put(Snapshot* s);

  std::vector<std::unique_ptr<Slot>> slots_;  // immutable after New
  mutable std::mutex mu_;
  std::vector<Snapshot*> free_;  // guarded by mu_; room for every snapshot
};

// Holds the latest published snapshot (and one reference to it).
class Publisher {
 public:
  Publisher() = default;
  ~Publisher() { Release(); }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Takes over the caller's reference to `s`; the replaced snapshot loses the
  // publisher's reference after the lock is released.
  void Publish(Snapshot* s);
  // The current snapshot with one reference for the caller, when it is of
  // generation `gen` and its sequence is above `after`; else null.
  SnapshotPtr Get(uint64_t gen, uint64_t after);
  // Empties the publisher and drops its reference.
  void Release();

 private:
  std::mutex mu_;
  Snapshot* current_ = nullptr;  // guarded by mu_
};

// The post-volume view of a post-EQ snapshot at playback gain `gain` (NaN
// and infinities count as 0; clamped to 0 … 1): levels and the waveform
// scaled, clipping judged on the scaled peak, spectrum and band levels moved
// by the gain in dB (all -90 at gain 0, with no centroid and no onset). The
// result has no pool.
Snapshot DerivePostVolume(uint64_t sequence, double gain, const Snapshot& postEQ);

}  // namespace sonavel::audioanalysis
