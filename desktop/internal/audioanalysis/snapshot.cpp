/*
 * Moves analysis results between threads without copying them. A pool hands out a snapshot with
 * one reference, Publish takes that reference over, and Get adds one for each reader. The last
 * Release clears the snapshot and puts it back in the pool. DerivePostVolume works on a plain copy
 * outside this cycle.
 */
#include "audioanalysis/snapshot.h"

#include <algorithm>
#include <cmath>

namespace sonavel::audioanalysis {

void Snapshot::CopyValues(const Snapshot& o) {
  Life* keep = life_;
  SchemaVersion = o.SchemaVersion;
  Generation = o.Generation;
  Sequence = o.Sequence;
  MonotonicTime = o.MonotonicTime;
  SampleRate = o.SampleRate;
  Channels = o.Channels;
  Source = o.Source;
  Live = o.Live;
  RMS = o.RMS;
  Peak = o.Peak;
  PeakHold = o.PeakHold;
  Clipping = o.Clipping;
  PreGainClipping = o.PreGainClipping;
  Spectrum = o.Spectrum;
  Waveform = o.Waveform;
  DroppedFrames = o.DroppedFrames;
  Bass = o.Bass;
  Mid = o.Mid;
  Treble = o.Treble;
  CentroidHz = o.CentroidHz;
  Onset = o.Onset;
  OnsetStrength = o.OnsetStrength;
  life_ = keep;
}

void Snapshot::ApplyMeasurements(const Measurements& m) {
  RMS = m.RMS;
  Peak = m.Peak;
  PeakHold = m.PeakHold;
  Clipping = m.Clipping;
  Spectrum = m.Spectrum;
  Waveform = m.Waveform;
  Bass = m.Bass;
  Mid = m.Mid;
  Treble = m.Treble;
  CentroidHz = m.CentroidHz;
  Onset = m.Onset;
  OnsetStrength = m.OnsetStrength;
}

Snapshot* Snapshot::Retain() noexcept {
  // Relaxed order is enough, because whoever calls this already has the snapshot kept alive by an
  // existing reference.
  if (life_) life_->refs.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void Snapshot::Release() noexcept {
  if (!life_) return;
  // Acquire-release order makes the other holders' last accesses happen before the clearing below.
  if (life_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  *this = Snapshot();  // keeps life_
  life_->refs.store(1, std::memory_order_relaxed);
  // The last reference to the pool may be this one: keep it until the
  // snapshot is back in the queue, and touch nothing of it afterwards.
  std::shared_ptr<SnapshotPool> pool = std::move(life_->pool);
  pool->Put(this);
}

std::shared_ptr<SnapshotPool> SnapshotPool::New(size_t count) {
  std::shared_ptr<SnapshotPool> p(new SnapshotPool());
  // Reserving here means Put does not allocate, which matters because it runs inside the noexcept
  // Release.
  p->free_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto slot = std::make_unique<Slot>();
    // Each slot has its own heap allocation, so this pointer stays valid when the vectors move
    // their elements.
    slot->snapshot.life_ = &slot->life;
    p->free_.push_back(&slot->snapshot);
    p->slots_.push_back(std::move(slot));
  }
  return p;
}

Snapshot* SnapshotPool::Acquire() {
  Snapshot* s = nullptr;
  {
    std::scoped_lock lock(mu_);
    if (free_.empty()) return nullptr;
    s = free_.back();
    free_.pop_back();
  }
  s->life_->refs.store(1, std::memory_order_relaxed);
  // Only a snapshot in use holds the pool; Release drops this pointer, so idle slots do not keep
  // their own pool alive.
  s->life_->pool = shared_from_this();
  return s;
}

size_t SnapshotPool::Free() const {
  std::scoped_lock lock(mu_);
  return free_.size();
}

void SnapshotPool::Put(Snapshot* s) {
  std::scoped_lock lock(mu_);
  free_.push_back(s);  // never grows past its reserved room
}

void Publisher::Publish(Snapshot* s) {
  Snapshot* old;
  {
    std::scoped_lock lock(mu_);
    old = current_;
    current_ = s;
  }
  // Released outside the lock, so clearing the old snapshot and returning it to the pool does not
  // hold up readers in Get.
  if (old) old->Release();
}

SnapshotPtr Publisher::Get(uint64_t gen, uint64_t after) {
  std::scoped_lock lock(mu_);
  if (!current_ || current_->Generation != gen || current_->Sequence <= after) return nullptr;
  // Retained under the lock; otherwise Publish could drop the last reference between the check and
  // the increment.
  return SnapshotPtr(current_->Retain());
}

void Publisher::Release() { Publish(nullptr); }

Snapshot DerivePostVolume(uint64_t sequence, double gain, const Snapshot& in) {
  double c = std::isfinite(gain) ? std::clamp(gain, 0.0, 1.0) : 0.0;
  float cf = static_cast<float>(c);
  Snapshot out = in;
  out.Source = Source::kPostVolume;
  out.Sequence = sequence;
  out.PreGainClipping = in.Clipping;
  for (int ch = 0; ch < 2; ++ch) {
    out.RMS[ch] = in.RMS[ch] * cf;
    out.Peak[ch] = in.Peak[ch] * cf;
    out.PeakHold[ch] = in.PeakHold[ch] * cf;
    // Judged again after the gain: a peak of 1.6 at gain 0.5 is 0.8 and no longer clips, while
    // PreGainClipping keeps the earlier flag.
    out.Clipping[ch] = c > 0 && in.Peak[ch] * c >= 1;
  }
  for (WaveformPoint& w : out.Waveform) {
    w.LeftMin *= cf;
    w.LeftMax *= cf;
    w.RightMin *= cf;
    w.RightMax *= cf;
  }
  if (c == 0) {
    out.Spectrum.fill(-90);
    out.Bass = out.Mid = out.Treble = -90;
    out.CentroidHz = 0;
    out.Onset = false;
    out.OnsetStrength = 0;
    return out;
  }
  // A gain of 0.5 shifts the bands by about -6 dB. The centroid and onset stay as copied, since
  // the gain moves every frequency equally.
  double e = 20 * std::log10(std::max(c, 1e-6));
  auto shift = [e](float v) { return static_cast<float>(std::max(-90.0, v + e)); };
  for (float& v : out.Spectrum) v = shift(v);
  out.Bass = shift(in.Bass);
  out.Mid = shift(in.Mid);
  out.Treble = shift(in.Treble);
  return out;
}

}  // namespace sonavel::audioanalysis
