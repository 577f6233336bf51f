// The equaliser's audio-thread half: no locks, no allocation, no waiting.
#include <algorithm>
#include <cmath>
#include <thread>

#include "dsp/eq.h"

namespace sonavel::dsp {

namespace {
constexpr size_t kBlockFrames = 16;
constexpr double kTiny = 1e-25;
}  // namespace

// Reads the published target through the sequence counter, once: a Set that
// is writing (or was preempted while writing) must never hold up the audio
// thread.
bool EQ::TryLoad(Target& t) const noexcept {
  const Published& p = *shared_;
  uint64_t s0 = p.seq.load(std::memory_order_acquire);
  if (s0 & 1) return false;
  for (int i = 0; i < 8; ++i) t.bands[i] = p.bands[i].load(std::memory_order_relaxed);
  t.flat = p.flat.load(std::memory_order_relaxed);
  t.version = p.version.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  // A changed count means t may mix two targets, so on false callers must discard it: Load
  // retries, Process falls back to seen_.
  return p.seq.load(std::memory_order_relaxed) == s0;
}

EQ::Target EQ::Load() const noexcept {
  Target t;
  while (!TryLoad(t)) std::this_thread::yield();
  return t;
}

void EQ::StartGlide(const Target& t, double level) noexcept {
  // Steps start from the gains in use, even halfway through an earlier glide, so a new target
  // causes no jump. From 3 dB to 12 dB in 90 steps is 0.1 dB each.
  for (int i = 0; i < 8; ++i) step_[i] = (t.bands[i] - cur_[i]) / steps_;
  flatStep_ = (t.flat + level - flat_) / steps_;
  left_ = steps_;
}

void EQ::GlideStep() noexcept {
  --left_;
  // The last step assigns the target instead of adding, so rounding errors don't pile up and a
  // band bound for 0 dB lands on exactly 0.
  if (left_ == 0) {
    for (int i = 0; i < 8; ++i) {
      cur_[i] = seen_.bands[i];
      k_[i] = Design(shapes_[i], cur_[i]);
    }
    flat_ = level_ + seen_.flat;
    return;
  }
  for (int i = 0; i < 8; ++i) {
    if (step_[i] == 0) continue;
    cur_[i] += step_[i];
    k_[i] = Design(shapes_[i], cur_[i]);
  }
  flat_ += flatStep_;
}

void EQ::FilterBlock(float* frames, size_t n, double g0, double g1) noexcept {
  const double lin0 = std::pow(10.0, g0 / 20), lin1 = std::pow(10.0, g1 / 20);
  const size_t ch = static_cast<size_t>(channels_);
  const int used = std::min(channels_, 2);
  for (size_t j = 0; j < n; ++j) {
    // Frame j uses (j + 1) / n, so the last frame reaches lin1 and the next block carries on from
    // there without repeating a value.
    double gain = lin0 + (lin1 - lin0) * static_cast<double>(j + 1) / static_cast<double>(n);
    float* f = frames + j * ch;
    for (int c = 0; c < used; ++c) {
      double x = static_cast<double>(f[c]);
      // A NaN or infinity would enter the feedback history and keep spoiling later output.
      if (!std::isfinite(x)) x = 0;
      x *= gain;
      for (int b = 0; b < 8; ++b) {
        const Coefs& k = k_[b];
        double* h = state_[c][b];  // x[n-1], x[n-2], y[n-1], y[n-2]
        double y = k.b0 * x + k.b1 * h[0] + k.b2 * h[1] - k.a1 * h[2] - k.a2 * h[3];
        h[1] = h[0];
        h[0] = x;
        h[3] = h[2];
        h[2] = y;
        // The bands run in series, each filtering the output of the one before.
        x = y;
      }
      f[c] = static_cast<float>(x);
    }
  }
  // Decaying filters must never reach denormal numbers.
  for (auto& chan : state_) {
    for (auto& band : chan) {
      for (double& v : band) {
        if (std::abs(v) < kTiny) v = 0;
      }
    }
  }
}

void EQ::ClearHistory() noexcept {
  for (auto& chan : state_) {
    for (auto& band : chan) {
      for (double& v : band) v = 0;
    }
  }
}

void EQ::Process(std::span<float> samples) noexcept {
  uint32_t mode = shared_->mode.load(std::memory_order_relaxed);
  double a = mode <= 3 ? levels_[mode] : 0;
  if (fresh_) {
    fresh_ = false;
    // Leveling applies in full from the first sample, so a track doesn't start at the wrong
    // loudness; only the equaliser's part glides. Clearing idle_ makes sure StartGlide runs below.
    if (a != 0) {
      flat_ = a;
      idle_ = false;
    }
  }
  Target t;
  if (!TryLoad(t)) t = seen_;  // a Set is being written: keep what is in use this time
  if (t.version != seen_.version || a != level_) {
    seen_ = t;
    level_ = a;
    tail_ = 0;
    // From bypass to another flat target there is nothing to glide, but seen_ has still taken the
    // new version, so later calls return early.
    if (!(idle_ && t.Flat() && a == 0)) {
      idle_ = false;
      StartGlide(t, a);
    }
  }
  if (idle_) return;

  const size_t ch = static_cast<size_t>(channels_);
  const size_t frames = samples.size() / ch;
  for (size_t done = 0; done < frames; done += kBlockFrames) {
    size_t n = std::min(kBlockFrames, frames - done);
    // Read before GlideStep, so the block ramps from the old gain to the new one; with no glide
    // both are equal. A short last block also uses up a step.
    double g0 = flat_;
    if (left_ >= 1) GlideStep();
    FilterBlock(samples.data() + done * ch, n, g0, flat_);
  }
  // The ring-out counts only once the glide is over, 12000 frames at 48 kHz, and any change
  // restarts it. Histories are cleared so that leaving bypass later doesn't filter with old
  // samples.
  if (left_ == 0 && seen_.Flat() && level_ == 0) {
    tail_ += static_cast<int64_t>(frames);
    if (tail_ >= tailFrames_) {
      ClearHistory();
      idle_ = true;
    }
  }
}

}  // namespace sonavel::dsp
