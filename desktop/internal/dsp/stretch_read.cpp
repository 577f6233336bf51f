// The time stretch's audio-thread half: no locks, no allocation, no waiting.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/stretch.h"

namespace sonavel::dsp {

namespace {
bool Unity(double speed) { return std::abs(speed - 1) < 1e-6; }
}  // namespace

// Buffers input up to (not including) frame `upTo`.
bool Stretch::Ensure(int64_t upTo, FrameSource& src) noexcept {
  while (inEnd_ < upTo) {
    if (eof_) return false;
    // The margin kept behind the current position covers the next search: the last piece may start
    // delta_ after its nominal position, and the search reaches delta_ before the new one. Moving
    // data only once half the capacity is free keeps these copies rare.
    int64_t keep = (stretching_ ? pPrev_ : q_) - (2 * int64_t{delta_} + n_);
    if (keep - inStart_ >= capFrames_ / 2) {
      int64_t held = inEnd_ - keep;
      std::memmove(in_.data(), In(keep), static_cast<size_t>(held * ch_) * sizeof(float));
      std::memmove(mono_.data(), Mono(keep), static_cast<size_t>(held) * sizeof(float));
      inStart_ = keep;
    }
    int64_t room = capFrames_ - (inEnd_ - inStart_);
    if (room < 1) return false;
    int64_t ask = std::min(std::max<int64_t>(upTo - inEnd_, 1024), room);
    float* dst = In(inEnd_);
    base::io::ReadResult r = src.ReadAudio(std::span<float>(dst, static_cast<size_t>(ask * ch_)));
    int64_t got = static_cast<int64_t>(r.n) / ch_;
    for (int64_t f = 0; f < got; ++f) {
      float sum = 0;
      for (int c = 0; c < ch_; ++c) sum += dst[f * ch_ + c];
      mono_[static_cast<size_t>(inEnd_ - inStart_ + f)] = sum;
    }
    inEnd_ += got;
    // Frames that arrive together with the end are already counted, so the loop condition decides
    // whether they suffice. Callers tell the end from a momentary lack of input by eof_.
    if (base::io::IsEOF(r.err)) {
      eof_ = true;
    } else if (r.err || got == 0) {
      return false;  // nothing more now
    }
  }
  return true;
}

void Stretch::Enter() noexcept {
  // Acts as if a window had started hs_ before q_: its fading half fills acc_, and the first piece
  // then continues from q_. Read has buffered enough input past q_ beforehand.
  pPrev_ = q_ - hs_;
  nom_ = static_cast<double>(pPrev_);
  const float* x = In(q_);
  for (int i = 0; i < hs_; ++i) {
    for (int c = 0; c < ch_; ++c) acc_[i * ch_ + c] = x[i * ch_ + c] * win_[hs_ + i];
  }
  stretching_ = true;
}

// The candidate start in lo … hi whose piece best continues the reference
// (hs mono values from frame t): a coarse scan of every second candidate over
// every fourth value, then every candidate near the best over every second.
int64_t Stretch::Search(int64_t lo, int64_t hi, int64_t t) const noexcept {
  const float* ref = Mono(t);
  auto score = [&](int64_t cand, int stride) {
    const float* x = Mono(cand);
    float dot = 0, energy = 0;
    for (int j = 0; j < hs_; j += stride) {
      dot += ref[j] * x[j];
      energy += x[j] * x[j];
    }
    // Dividing by the candidate's energy stops loud passages from winning by level alone; the
    // small constant avoids dividing by zero in silence.
    return static_cast<double>(dot) / std::sqrt(static_cast<double>(energy) + 1e-9);
  };
  if (hi < lo) return lo;
  int64_t best = lo;
  double bestScore = -INFINITY;
  for (int64_t c = lo; c <= hi; c += 2) {
    double s = score(c, 4);
    if (s > bestScore) {
      bestScore = s;
      best = c;
    }
  }
  int64_t from = std::max(lo, best - 2), to = std::min(best + 2, hi);
  // Scores taken with different strides can't be compared, so the fine scan starts afresh.
  bestScore = -INFINITY;
  int64_t fine = from;
  for (int64_t c = from; c <= to; ++c) {
    double s = score(c, 2);
    if (s > bestScore) {
      bestScore = s;
      fine = c;
    }
  }
  return fine;
}

bool Stretch::BuildNext(double speed, FrameSource& src) noexcept {
  // The next nominal start advances from nom_, not from the piece actually chosen, so search
  // offsets don't add up. It is stored only on success, so a retry after missing input computes
  // the same x.
  double x = speed * hs_ + nom_;
  int64_t a = static_cast<int64_t>(x);
  int64_t lo = std::max(inStart_, a - delta_), hi = a + delta_;
  if (!Ensure(hi + n_, src)) {
    if (!eof_) return false;
    // At the end of input, only starts with a whole window left qualify. If none does, stretching
    // stops and Read plays the rest unchanged from where the last piece ended.
    hi = inEnd_ - n_;
    if (hi < lo) {
      q_ = pPrev_ + hs_;
      stretching_ = false;
      return false;
    }
  }
  int64_t c = Search(lo, hi, pPrev_ + hs_);
  const float* in = In(c);
  const float* in2 = In(c + hs_);
  for (int i = 0; i < hs_; ++i) {
    for (int k = 0; k < ch_; ++k) {
      size_t s = static_cast<size_t>(i * ch_ + k);
      seg_[s] = acc_[s] + in[s] * win_[i];
      acc_[s] = in2[s] * win_[hs_ + i];
    }
  }
  // The piece stands for the input from the previous window's middle to the new one's. With pPrev_
  // = -768, hs_ = 768 and c = 384 that is 0 to 1152, so after 384 output frames pos_ is 576.
  segC0_ = pPrev_ + hs_;
  segC1_ = c + hs_;
  segOff_ = 0;
  segLen_ = hs_;
  pPrev_ = c;
  nom_ = x;
  return true;
}

base::io::ReadResult Stretch::Read(std::span<float> out, FrameSource& src) noexcept {
  const int64_t want = static_cast<int64_t>(out.size()) / ch_;
  int64_t produced = 0;
  auto result = [&] { return base::io::ReadResult{static_cast<size_t>(produced * ch_), {}}; };
  while (produced < want) {
    if (segOff_ < segLen_) {
      int64_t k = std::min(want - produced, segLen_ - segOff_);
      std::memcpy(out.data() + produced * ch_, seg_.data() + segOff_ * ch_,
                  static_cast<size_t>(k * ch_) * sizeof(float));
      segOff_ += k;
      produced += k;
      pos_ = segC0_ + segOff_ * (segC1_ - segC0_) / segLen_;
      continue;
    }
    // Read only between pieces, so a piece under way keeps its speed.
    double speed = rate_.load(std::memory_order_relaxed);
    if (stretching_) {
      if (!Unity(speed)) {
        if (BuildNext(speed, src)) continue;
        // Still stretching means input is short for now; otherwise the input has ended and the
        // loop goes on to pass-through.
        if (stretching_) return result();
      } else {
        // The last piece has faded fully into the input just before this frame, so copying on from
        // here leaves no seam.
        q_ = pPrev_ + hs_;
        stretching_ = false;
      }
      continue;
    }
    // Once the end has been seen, what remains outside stretching is copied unchanged at whatever
    // speed is set.
    if (Unity(speed) || eof_) {
      if (q_ == inEnd_ && !Ensure(inEnd_ + 1, src)) {
        // After a partly filled block the end is reported by the next call.
        if (eof_ && produced == 0) return {0, base::io::EOFError()};
        return result();
      }
      int64_t k = std::min(want - produced, inEnd_ - q_);
      std::memcpy(out.data() + produced * ch_, In(q_),
                  static_cast<size_t>(k * ch_) * sizeof(float));
      q_ += k;
      pos_ = q_;
      produced += k;
      continue;
    }
    if (Ensure(q_ + n_ + delta_, src)) {
      // Enter produces no output; the next pass builds the first piece. If Ensure met the end
      // instead, the next pass copies the remainder.
      Enter();
    } else if (!eof_) {
      return result();
    }
  }
  return result();
}

}  // namespace sonavel::dsp
