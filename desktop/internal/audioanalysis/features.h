// The audio part of the visual frames that visual plugins receive: bounded
// integers on a 0 … 1000 scale built from a post-volume analysis snapshot, so
// plugins never see raw dB values or samples.
//
//   audioanalysis::SnapshotPtr s = worker.Snapshot(Source::kPostVolume, gen);
//   auto [f, ok] = audioanalysis::BuildVisualFeatures(s.get(), gen);
//   s.reset();
//   if (ok) frame.audio = f;
//
// Thread safety: a pure function; the caller holds its own reference to the
// snapshot for the duration of the call.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "audioanalysis/snapshot.h"

namespace sonavel::audioanalysis {

struct VisualFeatures {
  bool Live = false;
  int Loudness = 0, Peak = 0, Bass = 0, Mid = 0, Treble = 0, Centroid = 0;
  bool Onset = false;
  int OnsetStrength = 0;  // 1 … 1000 with an onset, 0 without
  std::array<int, 64> Spectrum{};
  friend bool operator==(const VisualFeatures&, const VisualFeatures&) = default;
};

// 20 × log10(x) for x above 0 and finite; minus infinity otherwise.
double AmplitudeDB(double x);
// A dB value on 0 … 1000 for a floor below 0 (floor → 0, 0 dB → 1000).
int DbLevel(double db, double floor);
// 100 Hz … 8000 Hz on 0 … 1000, log scale.
int CentroidLevel(double hz);

// An all-zero record and false without a snapshot, for a snapshot that is not
// post-volume, or for another generation.
std::pair<VisualFeatures, bool> BuildVisualFeatures(const Snapshot* s, uint64_t generation);

}  // namespace sonavel::audioanalysis
