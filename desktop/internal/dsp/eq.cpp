/*
 * Turns user settings into a target of eight band gains and one flat gain, and publishes it in a
 * block shared by a template and its clones. The constructor works out the part of each filter
 * that depends only on frequency, so Design needs just a gain, both here and while the audio
 * thread glides. Set clamps, allows for headroom and calls Publish, whose writes TryLoad checks
 * through the same sequence counter. Leveling goes another way: the mode is shared, but each clone
 * holds its own gains.
 */
#include "dsp/eq.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace sonavel::dsp {

namespace {
constexpr double kPi = std::numbers::pi;

double ClampDb(float v, double lo, double hi) {
  // NaN fails every comparison, so clamp would pass it through; infinities do end up at lo or hi.
  if (std::isnan(v)) return 0;
  return std::clamp(static_cast<double>(v), lo, hi);
}
}  // namespace

LevelMode ParseLevelMode(std::string_view text) {
  if (text == "track") return LevelMode::kTrack;
  if (text == "album") return LevelMode::kAlbum;
  if (text == "auto") return LevelMode::kAuto;
  return LevelMode::kOff;
}

double LevelGainDB(LevelMode mode, const ReplayGain* rg, bool albumOrder) {
  uint32_t m = static_cast<uint32_t>(mode);
  if (rg == nullptr || m == 0 || m > 3) return 0;
  double gain = rg->TrackGainDB, peak = rg->TrackPeak;
  bool album = mode == LevelMode::kAlbum || (mode == LevelMode::kAuto && albumOrder);
  if (album && (rg->AlbumGainDB != 0 || rg->AlbumPeak != 0)) {
    gain = rg->AlbumGainDB;
    peak = rg->AlbumPeak;
  }
  if (!std::isfinite(gain)) return 0;
  gain = std::clamp(gain, -24.0, 24.0);
  // The limit comes after the clamp and can only lower the gain: +6 dB with peak 0.8 becomes about
  // +1.94 dB, and peak 1.25 forces -1.94 dB or less. A peak of 0 means unknown and sets no limit.
  if (peak > 0 && std::isfinite(peak)) gain = std::min(gain, -20 * std::log10(peak));
  return gain;
}

bool EQ::Target::Flat() const {
  // Exact comparison with zero is enough, because a disabled equaliser publishes a default Target.
  // Process relies on this to decide when it may bypass.
  if (flat != 0) return false;
  for (double b : bands) {
    if (b != 0) return false;
  }
  return true;
}

EQ::EQ(double sampleRate, int channels) : EQ(sampleRate, channels, nullptr) {}

EQ::EQ(double sampleRate, int channels, std::shared_ptr<Published> shared)
    : rate_(sampleRate), channels_(std::max(1, channels)) {
  // A glide step covers one 16-frame block: 48000 * 0.03 / 16 = 90 steps, 83 at 44100 Hz. At least
  // one is kept because StartGlide divides by this count.
  steps_ = std::max(1, static_cast<int>(std::lround(sampleRate * 0.03 / 16)));
  tailFrames_ = static_cast<int>(sampleRate * 0.25);
  for (size_t i = 0; i < shapes_.size(); ++i) {
    Shape& s = shapes_[i];
    s.kind = i == 0 ? 0 : (i == 7 ? 2 : 1);
    double f0 = kBandHz[i];
    // At 16000 Hz the limit is 7200 Hz, so the 8000 Hz shelf is off and Design gives it unity
    // coefficients.
    if (f0 >= 0.45 * sampleRate) {
      s.off = true;
      continue;
    }
    double w0 = 2 * kPi * f0 / sampleRate;
    s.cosw = std::cos(w0);
    s.alpha = s.kind == 1 ? std::sin(w0) / 2.82 : std::sin(w0) / 2 * std::numbers::sqrt2;
  }
  if (shared) {
    shared_ = std::move(shared);  // a clone: seen_ stays a flat target never published
  } else {
    shared_ = std::make_shared<Published>();
    // Publishing raises the version to 1, while a clone's seen_ keeps version 0; that difference
    // makes a clone's first successful read count as a change.
    Publish(Target{});
    seen_ = Load();
  }
}

std::unique_ptr<EQ> EQ::Clone() const {
  return std::unique_ptr<EQ>(new EQ(rate_, channels_, shared_));
}

EQ::Coefs EQ::Design(const Shape& s, double gainDb) {
  // Zero gain returns exact pass-through coefficients instead of ones that are only close to it
  // after rounding.
  if (s.off || gainDb == 0) return {};
  double a = std::pow(10.0, gainDb / 40);
  double c = s.cosw, al = s.alpha;
  double b0, b1, b2, a0, a1, a2;
  if (s.kind == 1) {
    b0 = 1 + al * a;
    b1 = -2 * c;
    b2 = 1 - al * a;
    a0 = 1 + al / a;
    a1 = -2 * c;
    a2 = 1 - al / a;
  } else {
    double sq = 2 * std::sqrt(a) * al;
    if (s.kind == 0) {
      b0 = a * ((a + 1) - (a - 1) * c + sq);
      b1 = 2 * a * ((a - 1) - (a + 1) * c);
      b2 = a * ((a + 1) - (a - 1) * c - sq);
      a0 = (a + 1) + (a - 1) * c + sq;
      a1 = -2 * ((a - 1) + (a + 1) * c);
      a2 = (a + 1) + (a - 1) * c - sq;
    } else {
      b0 = a * ((a + 1) + (a - 1) * c + sq);
      b1 = -2 * a * ((a - 1) + (a + 1) * c);
      b2 = a * ((a + 1) + (a - 1) * c - sq);
      a0 = (a + 1) - (a - 1) * c + sq;
      a1 = 2 * ((a - 1) - (a + 1) * c);
      a2 = (a + 1) - (a - 1) * c - sq;
    }
  }
  // Dividing by a0 makes the leading feedback coefficient 1, which MagnitudeDb and FilterBlock
  // both assume.
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

double EQ::MagnitudeDb(const Coefs& k, double hz, double rate) {
  double w = 2 * kPi * hz / rate;
  std::complex<double> z1(std::cos(w), -std::sin(w));
  std::complex<double> z2 = z1 * z1;
  double num = std::abs(k.b0 + k.b1 * z1 + k.b2 * z2);
  double den = std::abs(1.0 + k.a1 * z1 + k.a2 * z2);
  return 20 * std::log10(num / den);
}

void EQ::Set(const Params& p) {
  Target t;
  if (p.Enabled) {
    for (int i = 0; i < 8; ++i) t.bands[i] = ClampDb(p.Settings[i + 1], -12, 12);
    t.flat = ClampDb(p.Settings[0], -12, 12);
    if (p.AutoHeadroom) {
      // Neighbouring bands overlap, so the headroom is taken from the summed curve and not from
      // the largest slider. A lone +6 dB at 1000 Hz peaks at 6 dB and lowers the flat gain by 6.
      std::array<Coefs, 8> k;
      for (int i = 0; i < 8; ++i) k[i] = Design(shapes_[i], t.bands[i]);
      auto sum = [&](double hz) {
        double s = 0;
        for (const Coefs& c : k) s += MagnitudeDb(c, hz, rate_);
        return s;
      };
      double peak = -INFINITY;
      for (double f0 : kBandHz) {
        if (f0 < rate_ / 2) peak = std::max(peak, sum(f0));
      }
      // The sweep is logarithmic from 1 Hz to just under half the sample rate; the band centres
      // are tested separately because the grid may miss them.
      double top = std::log(0.4999 * rate_);
      for (int i = 0; i <= 2048; ++i) peak = std::max(peak, sum(std::exp(i * top / 2048)));
      if (peak > 0) t.flat -= peak;
    }
  }
  Publish(t);
}

void EQ::Publish(const Target& t) {
  Published& p = *shared_;
  std::scoped_lock lock(p.writeMu);
  uint64_t s = p.seq.load(std::memory_order_relaxed);
  p.seq.store(s + 1, std::memory_order_relaxed);
  // The fence orders the odd count before the data: a reader that picks up any new value also
  // finds the count changed on its second look and rejects the mix.
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < 8; ++i) p.bands[i].store(t.bands[i], std::memory_order_relaxed);
  p.flat.store(t.flat, std::memory_order_relaxed);
  p.version.store(p.version.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  p.seq.store(s + 2, std::memory_order_release);
}

void EQ::SetLeveling(LevelMode mode) {
  uint32_t m = static_cast<uint32_t>(mode);
  shared_->mode.store(m > 3 ? 0 : m, std::memory_order_relaxed);
}

LevelMode EQ::Leveling() const {
  return static_cast<LevelMode>(shared_->mode.load(std::memory_order_relaxed));
}

void EQ::SetReplayGain(const ReplayGain* gain, bool albumOrder) {
  // With all four gains ready, Process only picks an index when the shared mode changes during
  // play.
  for (uint32_t m = 0; m < 4; ++m)
    levels_[m] = LevelGainDB(static_cast<LevelMode>(m), gain, albumOrder);
}

double EQ::Response(double hz) const {
  // Load may spin until a writer finishes, so keep this off the audio thread. The result leaves
  // out leveling and any glide in progress.
  Target t = Load();
  double db = t.flat;
  for (int i = 0; i < 8; ++i) db += MagnitudeDb(Design(shapes_[i], t.bands[i]), hz, rate_);
  return db;
}

}  // namespace sonavel::dsp
