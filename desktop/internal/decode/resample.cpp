#include "decode/resample.h"
#include "decode/backend.h"

#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

namespace sonavel::decode {

namespace {

// Modified Bessel function of order zero, by its power series.
double BesselI0(double z) {
  double sum = 1, term = 1;
  for (int i = 1; i < 50; ++i) {
    double h = z / (2.0 * i);
    term *= h * h;
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

struct Kernel {
  double fc, beta, i0beta;
  int w;
  double operator()(double x) const {
    double r = x / w;
    if (r <= -1 || r >= 1) return 0;
    double t = fc * x;
    double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    return fc * sinc * BesselI0(beta * std::sqrt(1 - r * r)) / i0beta;
  }
};

}  // namespace

base::Error CheckFormat(int sampleRate, int channels) {
  if (sampleRate < 7350 || sampleRate > 384000) {
    return base::Errorf("{}: sample rate {} Hz out of range", CorruptData("audio"), sampleRate);
  }
  if (channels < 1 || channels > 255) {
    return base::Errorf("{}: {} channels out of range", CorruptData("audio"), channels);
  }
  return {};
}

Converter::Converter(Format in, Format out, const ResampleSettings& s) : in_(in), out_(out) {
  k_ = in.Channels <= 1 ? 1 : 2;
  if (in.SampleRate == out.SampleRate) {
    pass_ = true;
    return;
  }
  int64_t g = std::gcd<int64_t, int64_t>(in.SampleRate, out.SampleRate);
  l_ = in.SampleRate / g;
  m_ = out.SampleRate / g;
  double scale = std::min(1.0, static_cast<double>(out.SampleRate) / in.SampleRate);
  w_ = static_cast<int>(std::min(2048.0, std::ceil(s.zeroCrossings / scale)));
  Kernel kernel{scale * s.cutoff, s.beta, BesselI0(s.beta), w_};
  const int64_t taps = 2 * int64_t{w_};
  if (taps * m_ <= s.tableBudget) {
    poly_.resize(static_cast<size_t>(taps * m_));
    for (int64_t j = 0; j < m_; ++j) {
      for (int64_t t = 0; t < taps; ++t) {
        double x = static_cast<double>(t - w_ + 1) - static_cast<double>(j) / m_;
        poly_[j * taps + t] = static_cast<float>(kernel(x));
      }
    }
    if (k_ == 2) {
      poly2_.resize(2 * poly_.size());
      for (size_t i = 0; i < poly_.size(); ++i) poly2_[2 * i] = poly2_[2 * i + 1] = poly_[i];
    }
  } else {
    tab_.resize(static_cast<size_t>(w_) * 512 + 2);
    for (size_t i = 0; i < tab_.size(); ++i) {
      tab_[i] = static_cast<float>(kernel(static_cast<double>(i) / 256.0 - w_));
    }
  }
  hist_.assign((2 * static_cast<size_t>(w_) + 2050) * k_, 0.0f);
  i0_ = w_;
}

void Converter::WriteFrame(float* dst, float a, float b) const noexcept {
  if (out_.Channels == 1) {
    dst[0] = k_ == 2 ? (a + b) * 0.5f : a;
    return;
  }
  dst[0] = a;
  dst[1] = k_ == 2 ? b : a;
}

// Frames before the filter's left edge are no longer needed. The start
// extension writes below the first real frame, so nothing is dropped before
// it is complete: dropping earlier would shift the first real frame under the
// reflection and overwrite it.
void Converter::DropHistory() noexcept {
  if (!primed_ || !headPad_) return;
  int64_t d = std::min<int64_t>(static_cast<int64_t>(n_), i0_ - w_ + 1);
  if (d <= 0) return;
  size_t k = static_cast<size_t>(k_);
  std::memmove(hist_.data(), hist_.data() + d * k, (n_ - d) * k * sizeof(float));
  n_ -= static_cast<size_t>(d);
  i0_ -= d;
}

// Point reflection of the signal about its first frame, so the filter sees a
// continuation instead of a jump from silence.
void Converter::PadStart() noexcept {
  if (!primed_) return;
  size_t w = static_cast<size_t>(w_);
  for (size_t i = 1; i <= w; ++i) {
    for (int c = 0; c < k_; ++c) {
      float first = Frame(w)[c];
      Frame(w - i)[c] = w + i < n_ ? 2 * first - Frame(w + i)[c] : first;
    }
  }
  if (n_ - w > w) headPad_ = true;
}

void Converter::PadTail() noexcept {
  size_t w = static_cast<size_t>(w_);
  size_t lastIdx = n_ - 1;
  for (size_t i = 1; i <= w + 1; ++i) {
    for (int c = 0; c < k_; ++c) {
      Frame(lastIdx + i)[c] =
          headPad_ && i < n_ ? 2 * Frame(lastIdx)[c] - Frame(lastIdx - i)[c] : last_[c];
    }
  }
  n_ += w + 1;
}

size_t Converter::Take(std::span<const float> in) noexcept {
  const size_t inCh = static_cast<size_t>(in_.Channels);
  const size_t inFrames = in.size() / inCh;
  DropHistory();
  if (!primed_ && inFrames >= 1) {
    n_ = static_cast<size_t>(w_);
    primed_ = true;
  }
  if (!primed_) return 0;
  size_t room = CapacityFrames() - n_ - static_cast<size_t>(w_) - 1;
  size_t frames = std::min(inFrames, room);
  for (size_t f = 0; f < frames; ++f) {
    float* dst = Frame(n_ + f);
    for (int c = 0; c < k_; ++c) dst[c] = in[f * inCh + c];
  }
  if (frames > 0) {
    for (int c = 0; c < k_; ++c) last_[c] = in[(frames - 1) * inCh + c];
  }
  n_ += frames;
  totalIn_ += frames;
  if (!headPad_ && n_ - w_ > static_cast<size_t>(w_)) PadStart();
  return frames;
}

namespace {

// One stereo output frame through the interleaved polyphase table: eight
// running sums, even ones left and odd ones right. Independent sums let the
// compiler vectorise the loop without reordering any one sum.
void StereoDot(const float* c, const float* x, size_t n, float v[2]) noexcept {
  float acc[8] = {};
  size_t t = 0;
  for (; t + 8 <= n; t += 8) {
    for (size_t u = 0; u < 8; ++u) acc[u] += c[t + u] * x[t + u];
  }
  for (; t < n; t += 2) {
    acc[0] += c[t] * x[t];
    acc[1] += c[t + 1] * x[t + 1];
  }
  v[0] = (acc[0] + acc[2]) + (acc[4] + acc[6]);
  v[1] = (acc[1] + acc[3]) + (acc[5] + acc[7]);
}

// Two frames in one pass, on processors with eight-lane vectors: lane u of
// a frame's vector is its sum u of StereoDot, so both frames come out
// exactly as StereoDot makes them. One frame's sums form a chain of
// dependent additions; the second frame's chain beside it keeps the adders
// busy meanwhile.
__attribute__((target("avx2"))) void StereoDot2(const float* c, const float* x, const float* d,
                                                const float* y, size_t n, float v[2],
                                                float w[2]) noexcept {
  using Float8 = float __attribute__((vector_size(32)));
  Float8 a = {}, b = {};
  size_t t = 0;
  for (; t + 8 <= n; t += 8) {
    Float8 cc, xx, dd, yy;
    std::memcpy(&cc, c + t, sizeof cc);
    std::memcpy(&xx, x + t, sizeof xx);
    std::memcpy(&dd, d + t, sizeof dd);
    std::memcpy(&yy, y + t, sizeof yy);
    a += cc * xx;
    b += dd * yy;
  }
  float sa[8], sb[8];
  std::memcpy(sa, &a, sizeof sa);
  std::memcpy(sb, &b, sizeof sb);
  for (; t < n; t += 2) {
    sa[0] += c[t] * x[t];
    sa[1] += c[t + 1] * x[t + 1];
    sb[0] += d[t] * y[t];
    sb[1] += d[t + 1] * y[t + 1];
  }
  v[0] = (sa[0] + sa[2]) + (sa[4] + sa[6]);
  v[1] = (sa[1] + sa[3]) + (sa[5] + sa[7]);
  w[0] = (sb[0] + sb[2]) + (sb[4] + sb[6]);
  w[1] = (sb[1] + sb[3]) + (sb[5] + sb[7]);
}

// Whether the processor has AVX2 and the system keeps its registers, asked
// at the first conversion. The compiler's own test (__builtin_cpu_supports)
// reads the processor before main in every process, the start that only
// hands its link to the running program too, and each read of it costs
// microseconds in a virtual machine.
bool hasAvx2() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  constexpr unsigned kOsxsave = 1U << 27, kAvx = 1U << 28, kAvx2 = 1U << 5;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) {
    return false;
  }
  unsigned lo = 0, hi = 0;
  asm("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;  // the vector registers' upper halves are not kept
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & kAvx2) != 0;
}

}  // namespace

size_t Converter::Produce(std::span<float> out, bool limit) noexcept {
  const size_t outCh = static_cast<size_t>(out_.Channels);
  const size_t taps = 2 * static_cast<size_t>(w_);
  size_t written = 0;
  // Whether the output frame `outN` read from position `i0` can be made now.
  auto ready = [&](int64_t i0, uint64_t outN) {
    return i0 + w_ < static_cast<int64_t>(n_) &&
           (!limit || outN * static_cast<uint64_t>(l_) < totalIn_ * static_cast<uint64_t>(m_));
  };
  // The next read position: `frac` moves on by `l` and carries into `i0`
  // every `m`. Into the player's 48 kHz output the input rate is at most
  // eight times the output's, so the carry takes a few subtractions, far
  // cheaper than a division per frame (and still right at any ratio).
  auto step = [&](int64_t& i0, int64_t& frac) {
    frac += l_;
    while (frac >= m_) {
      frac -= m_;
      ++i0;
    }
  };
  auto advance = [&] {
    written += outCh;
    ++outN_;
    step(i0_, frac_);
  };
  if (!poly2_.empty()) {
    static const bool avx = hasAvx2();
    const size_t n = 2 * taps;
    while (out.size() - written >= outCh && ready(i0_, outN_)) {
      const float* c = poly2_.data() + frac_ * static_cast<int64_t>(n);
      const float* x = Frame(static_cast<size_t>(i0_ - w_ + 1));
      float v[2];
      if (avx && out.size() - written >= 2 * outCh) {
        int64_t i1 = i0_, frac1 = frac_;
        step(i1, frac1);
        if (ready(i1, outN_ + 1)) {
          float v1[2];
          StereoDot2(c, x, poly2_.data() + frac1 * static_cast<int64_t>(n),
                     Frame(static_cast<size_t>(i1 - w_ + 1)), n, v, v1);
          WriteFrame(out.data() + written, v[0], v[1]);
          advance();
          WriteFrame(out.data() + written, v1[0], v1[1]);
          advance();
          continue;
        }
      }
      StereoDot(c, x, n, v);
      WriteFrame(out.data() + written, v[0], v[1]);
      advance();
    }
    return written;
  }
  while (out.size() - written >= outCh && ready(i0_, outN_)) {
    const float* x = Frame(static_cast<size_t>(i0_ - w_ + 1));
    float v[2] = {0, 0};
    if (!poly_.empty()) {
      const float* c = poly_.data() + frac_ * static_cast<int64_t>(taps);
      for (int ch = 0; ch < k_; ++ch) {
        float even = 0, odd = 0;
        for (size_t t = 0; t < taps; t += 2) {
          even += c[t] * x[t * k_ + ch];
          odd += c[t + 1] * x[(t + 1) * k_ + ch];
        }
        v[ch] = even + odd;
      }
    } else {
      double p = (static_cast<double>(frac_) / static_cast<double>(m_)) * 256.0;
      int64_t e = static_cast<int64_t>(p);
      float f = static_cast<float>(p - static_cast<double>(e));
      double sum[2] = {0, 0};
      for (size_t t = 0; t < taps; ++t) {
        int64_t idx = 256 * static_cast<int64_t>(t + 1) - e;
        float c = tab_[idx];
        if (f != 0) c = c + (tab_[idx - 1] - c) * f;
        for (int ch = 0; ch < k_; ++ch) sum[ch] += static_cast<double>(c * x[t * k_ + ch]);
      }
      v[0] = static_cast<float>(sum[0]);
      v[1] = static_cast<float>(sum[1]);
    }
    WriteFrame(out.data() + written, v[0], v[1]);
    advance();
  }
  return written;
}

std::pair<size_t, size_t> Converter::Convert(std::span<const float> in,
                                             std::span<float> out) noexcept {
  const size_t inCh = static_cast<size_t>(in_.Channels);
  const size_t outCh = static_cast<size_t>(out_.Channels);
  if (pass_) {
    size_t frames = std::min(in.size() / inCh, out.size() / outCh);
    for (size_t f = 0; f < frames; ++f) {
      float a = in[f * inCh];
      float b = inCh > 1 ? in[f * inCh + 1] : a;
      WriteFrame(out.data() + f * outCh, a, b);
    }
    return {frames * inCh, frames * outCh};
  }
  size_t consumed = 0, written = 0;
  for (;;) {
    written += Produce(out.subspan(written), false);
    if (out.size() - written < outCh || in.size() - consumed < inCh) break;
    consumed += Take(in.subspan(consumed)) * inCh;
  }
  return {consumed, written};
}

size_t Converter::Drain(std::span<float> out) noexcept {
  if (pass_ || totalIn_ == 0) return 0;
  if (!padded_) {
    DropHistory();
    if (!headPad_) PadStart();
    PadTail();
    padded_ = true;
  }
  return Produce(out, true);
}

}  // namespace sonavel::decode
