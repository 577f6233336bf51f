/*
 * Supplies the factory presets: one blank editable entry first, then the fixed ones. Build
 * assembles the list, passing each fixed row through Fixed, and FactoryPresets hands every caller
 * a reference to the same copy. A fixed preset's UID is its list index minus one, so "16" sits at
 * index 17; a row added anywhere but at the end breaks that match unless the later UIDs are
 * renumbered.
 */
#include "dsp/eq.h"

namespace sonavel::dsp {

namespace {

// Band gains in dB at 64, 125, 250, 500, 1000, 2000, 4000 and 8000 Hz.
Preset Fixed(const char* uid, const char* name, std::array<float, 8> bands) {
  Preset p{.UID = uid, .Name = name, .Editable = false, .Settings = {}};
  // Slot 0, the preamp, keeps its 0, so bands[0] (64 Hz) lands in Settings[1] and bands[7] (8000
  // Hz) in Settings[8].
  for (size_t i = 0; i < bands.size(); ++i) p.Settings[i + 1] = bands[i];
  return p;
}

std::vector<Preset> Build() {
  return {
      Preset{.UID = "manual", .Name = "", .Editable = true, .Settings = {}},
      Fixed("0", "Acoustic", {3, 2.5, 0.5, 1, 1, 2, 2.5, 2}),
      Fixed("1", "Flat", {0, 0, 0, 0, 0, 0, 0, 0}),
      Fixed("2", "Bass Booster", {6, 4.5, 3, 2, -0.5, -0.5, -0.5, -0.5}),
      Fixed("3", "Bass Reducer", {-6, -4.5, -3, -2, -0.5, -0.5, -0.5, -0.5}),
      Fixed("4", "Classical", {2.5, 2, 1, 0.5, -0.5, -1, 1.5, 2.5}),
      Fixed("5", "Dance", {6, 4, 1, -1, 0.5, 2, 3, 5}),
      Fixed("6", "Deep", {5, 3.5, 1.5, 0.5, -0.5, -1, -3, -4.5}),
      Fixed("7", "Electronic", {5, 3.5, 0.5, -1, -0.5, 1.5, 3, 4.5}),
      Fixed("8", "Hip Hop", {6, 4.5, 2, 0.5, -1.5, -0.5, 1, 1.5}),
      Fixed("9", "Jazz", {2, 1, 0.5, 1, -0.5, -1, 1, 2.5}),
      Fixed("10", "Latin", {4, 2, -0.5, -1, -0.5, 1, 2.5, 4}),
      Fixed("11", "Loudness", {6, 3.5, 1, -0.5, -1, -0.5, 1.5, 4}),
      Fixed("12", "Lounge", {1, 1.5, 1, 2, 1.5, -0.5, -1, -2}),
      Fixed("13", "Piano", {1, 0.5, 1.5, 2, 1, 2, 3, 2.5}),
      Fixed("14", "Pop", {1.5, 1, 0.5, 2, 3, 2.5, 1, 1.5}),
      Fixed("15", "R&B", {5, 4, 2, -0.5, -1, 1, 2, 2.5}),
      Fixed("16", "Rock", {5, 3.5, 1, -1.5, -0.5, 1.5, 3, 4}),
      Fixed("17", "Small Speakers", {-1.5, 2.5, 3, 2, 0.5, -0.5, 1, 1.5}),
      Fixed("18", "Spoken Word", {-4, -2.5, -0.5, 1, 2.5, 3.5, 2.5, 0.5}),
      Fixed("19", "Treble Booster", {-0.5, -0.5, -0.5, -0.5, 2, 3, 4.5, 6}),
      Fixed("20", "Treble Reducer", {-0.5, -0.5, -0.5, -0.5, -2, -3, -4.5, -6}),
      Fixed("21", "Vocal Booster", {-2, -1.5, 0.5, 2, 3, 3.5, 2, -0.5}),
      Fixed("22", "Headphones", {3, 2, 0.5, -0.5, -0.5, 1, 1.5, -1}),
  };
}

}  // namespace

const std::vector<Preset>& FactoryPresets() {
  // Built once, on the first call; other threads arriving meanwhile wait for it. The vector is
  // never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static const std::vector<Preset>* presets = new std::vector<Preset>(Build());
  return *presets;
}

}  // namespace sonavel::dsp
