/*
 * Maps a post-volume snapshot to integers from 0 to 1000: amplitudes become dB first, then each dB
 * value is placed between its floor and 0 dB.
 */
#include "audioanalysis/features.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavel::audioanalysis {

namespace {
// Clamp to 0 … 1 and scale to 0 … 1000, rounding half away from zero.
int ScaleLevel(double a) {
  // NaN fails this comparison too and gives 0.
  if (!(a > 0)) return 0;
  return static_cast<int>(std::lround(std::min(a, 1.0) * 1000));
}
}  // namespace

double AmplitudeDB(double x) {
  if (x > 0 && std::isfinite(x)) return 20 * std::log10(x);
  return -std::numeric_limits<double>::infinity();
}

int DbLevel(double db, double floor) {
  if (std::isnan(db)) return 0;
  // With a floor of -60, -30 dB gives 30 / 60, so 500.
  return ScaleLevel((db - floor) / -floor);
}

int CentroidLevel(double hz) {
  if (std::isnan(hz) || hz <= 100) return 0;
  // 80 is 8000 / 100; 800 Hz gives ln 8 / ln 80, so 475.
  return ScaleLevel(std::log(hz / 100) / std::log(80.0));
}

std::pair<VisualFeatures, bool> BuildVisualFeatures(const Snapshot* s, uint64_t generation) {
  if (!s || s->Source != Source::kPostVolume || s->Generation != generation) return {{}, false};
  VisualFeatures f;
  f.Live = s->Live;
  double rl = s->RMS[0], rr = s->RMS[1];
  f.Loudness = DbLevel(AmplitudeDB(std::sqrt(0.5 * (rl * rl + rr * rr))), -60);
  f.Peak = DbLevel(AmplitudeDB(std::max(s->Peak[0], s->Peak[1])), -60);
  f.Bass = DbLevel(s->Bass, -60);
  f.Mid = DbLevel(s->Mid, -60);
  f.Treble = DbLevel(s->Treble, -60);
  f.Centroid = CentroidLevel(s->CentroidHz);
  if (s->Onset) {
    f.Onset = true;
    int strength = s->OnsetStrength > 0 ? ScaleLevel(s->OnsetStrength) : 0;
    // A flagged onset reports at least 1, even when its strength rounds to 0.
    f.OnsetStrength = std::max(strength, 1);
  }
  for (int b = 0; b < 64; ++b) f.Spectrum[b] = DbLevel(s->Spectrum[b], -90);
  return {f, true};
}

}  // namespace sonavel::audioanalysis
