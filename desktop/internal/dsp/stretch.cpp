/*
 * Sets up the time stretch: the constructor fixes the sizes and allocates the buffers, SetRate
 * publishes a speed, and Reset empties the buffers by moving positions alone.
 */
#include "dsp/stretch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sonavel::dsp {

Stretch::Stretch(int sampleRate, int channels) : ch_(std::max(1, channels)) {
  int rounded = static_cast<int>(std::lround(sampleRate * 0.032));
  // n_ must be exactly 2 * hs_, so that overlapping window halves sum to 1: at 44100 Hz, 1411
  // gives 1410 and 705.
  n_ = rounded & ~1;
  hs_ = rounded / 2;
  delta_ = static_cast<int>(sampleRate * 0.01);
  capFrames_ = (int64_t{n_} + delta_) * 4 + 8192;
  win_.resize(static_cast<size_t>(n_));
  for (int i = 0; i < n_; ++i) {
    win_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n_));
  }
  in_.assign(static_cast<size_t>(capFrames_ * ch_), 0.0f);
  mono_.assign(static_cast<size_t>(capFrames_), 0.0f);
  acc_.assign(static_cast<size_t>(hs_) * ch_, 0.0f);
  seg_.assign(static_cast<size_t>(hs_) * ch_, 0.0f);
}

void Stretch::SetRate(double speed) noexcept {
  // std::clamp would let NaN through, since comparisons with it are false.
  if (std::isnan(speed)) speed = 1.0;
  rate_.store(std::clamp(speed, 0.5, 3.0), std::memory_order_relaxed);
}

double Stretch::Rate() const noexcept { return rate_.load(std::memory_order_relaxed); }

void Stretch::Reset(int64_t frame) noexcept {
  inStart_ = inEnd_ = q_ = pos_ = frame;
  eof_ = stretching_ = false;
  segOff_ = segLen_ = 0;
}

}  // namespace sonavel::dsp
