// The eight-band equaliser with preamp, automatic headroom and loudness
// leveling that the real-time reader applies to every block it hands out.
//
//   dsp::EQ tmpl(48000, 2);                      // the pipeline's template
//   tmpl.SetLeveling(dsp::ParseLevelMode(setting));
//   std::unique_ptr<dsp::EQ> eq = tmpl.Clone();  // one per playing session
//   eq->SetReplayGain(&track.gain, albumOrder);  // before the reader gets it
//   ... audio thread:  eq->Process(block);
//   ... any thread:    tmpl.Set({settings, /*Enabled=*/true, /*AutoHeadroom=*/true});
//
// Clones share the template's published parameters and leveling mode, so one
// `Set` or `SetLeveling` on the template reaches whatever plays. Changes never
// jump: the audio thread glides from the sound in use to the new one over
// about 30 ms (90 steps of 16 frames at 48 kHz); an equaliser whose target is
// flat with no leveling gain rings out for 250 ms and then bypasses (costing
// one comparison per call).
//
// Bands: a low shelf at 64 Hz, peaking filters (Q 1.41) at 125, 250, 500,
// 1000, 2000 and 4000 Hz, a high shelf at 8000 Hz (slope 1), all from the
// Audio EQ Cookbook; a band at or above 0.45 × the sample rate is off.
// Filter arithmetic and histories are 64-bit floats.
//
// Thread safety: `Set`, `SetLeveling`, `Leveling` and `Response` may be
// called from any thread; `Process` only from the one audio thread that owns
// the clone, and it takes no lock, allocates nothing and never waits (the
// published parameters are read through a sequence counter, once per call: a
// `Set` caught in the middle of its writing is picked up by the next call).
// `SetReplayGain` is called before the clone reaches the audio thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::dsp {

// Nine gains in dB: index 0 the preamp, 1 … 8 the bands at 64, 125, 250,
// 500, 1000, 2000, 4000 and 8000 Hz.
using Settings = std::array<float, 9>;

// What `Set` publishes.
struct Params {
  dsp::Settings Settings{};
  bool Enabled = false;
  bool AutoHeadroom = false;
};

// The equaliser plugin's and window's shared state; the equaliser never reads it.
struct State {
  std::string Current;  // identifier of the selected preset
  bool Enabled = false;
  bool AutoMode = false;  // presets chosen automatically by genre
};

struct Preset {
  std::string UID;
  std::string Name;
  bool Editable = false;
  dsp::Settings Settings{};
};

// The built-in presets in display order: "manual" first (no name, editable,
// flat), then the fixed presets "0" ("Acoustic") to "22" ("Headphones"),
// not editable, preamp 0. A station assigned one of them stores "eqf:" and
// its UID. The list is immutable; any thread may read it.
const std::vector<Preset>& FactoryPresets();

// ReplayGain values of a track: gains in dB, peaks as linear amplitude.
struct ReplayGain {
  double TrackGainDB = 0;
  double TrackPeak = 0;
  double AlbumGainDB = 0;
  double AlbumPeak = 0;
};

enum class LevelMode : uint32_t { kOff = 0, kTrack = 1, kAlbum = 2, kAuto = 3 };

// "track", "album", "auto" (exactly, lower case); anything else is off.
LevelMode ParseLevelMode(std::string_view text);

// The leveling gain in dB for a mode: 0 when off or without gains; the album
// values in album mode, and in auto mode when `albumOrder` is set, when either
// of them is non-zero; a non-finite gain gives 0; clamped to -24 … +24 dB and
// lowered so that a known peak stays at or below full scale.
double LevelGainDB(LevelMode mode, const ReplayGain* gain, bool albumOrder);

class EQ {
 public:
  static constexpr std::array<double, 8> kBandHz = {64, 125, 250, 500, 1000, 2000, 4000, 8000};

  // A bypassed, flat equaliser; channel counts below 1 become 1.
  EQ(double sampleRate, int channels);
  EQ(const EQ&) = delete;
  EQ& operator=(const EQ&) = delete;

  // A copy that shares the published parameters and the leveling mode, with
  // its own fresh state (flat, bypassed, leveling gains 0); its first block
  // glides from flat to the published target.
  std::unique_ptr<EQ> Clone() const;

  // Builds a target (values clamped to -12 … +12 dB, NaN taken as 0; flat
  // when not enabled; with AutoHeadroom the flat gain is lowered by the peak
  // of the summed band curve when that is above 0 dB) and publishes it.
  void Set(const Params& p);

  // Stores the mode for every clone (values above 3 store off).
  void SetLeveling(LevelMode mode);
  LevelMode Leveling() const;

  // Sets this clone's leveling gains for every mode. Call before the clone
  // reaches the audio thread.
  void SetReplayGain(const ReplayGain* gain, bool albumOrder);

  // Filters interleaved samples in place (the first two channels; a trailing
  // partial frame is left alone). Audio thread only.
  void Process(std::span<float> samples) noexcept;

  // The published curve at `hz`: the flat gain plus every band's magnitude.
  double Response(double hz) const;

  // True while bypassed (for tests and diagnostics; audio thread's view).
  bool Bypassed() const { return idle_; }

 private:
  struct Shape {
    uint8_t kind = 1;  // 0 low shelf, 1 peaking, 2 high shelf
    double cosw = 1, alpha = 0;
    bool off = false;
  };
  struct Coefs {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  };
  struct Target {
    std::array<double, 8> bands{};
    double flat = 0;
    uint64_t version = 0;
    bool Flat() const;
  };
  // Shared by a template and its clones.
  struct Published {
    std::mutex writeMu;                 // serializes Set
    std::atomic<uint64_t> seq{0};       // odd while a Set writes
    std::atomic<double> bands[8] = {};  // guarded by seq
    std::atomic<double> flat{0};        // guarded by seq
    std::atomic<uint64_t> version{0};   // guarded by seq; grows with every Set
    std::atomic<uint32_t> mode{0};      // LevelMode
  };

  friend class EQTestPeer;

  EQ(double sampleRate, int channels, std::shared_ptr<Published> shared);
  static Coefs Design(const Shape& s, double gainDb);
  static double MagnitudeDb(const Coefs& c, double hz, double rate);
  // One attempt at reading the published target; false while a Set writes.
  bool TryLoad(Target& t) const noexcept;
  // Retries until it reads a whole target (not for the audio thread).
  Target Load() const noexcept;
  void Publish(const Target& t);
  void StartGlide(const Target& t, double level) noexcept;
  void GlideStep() noexcept;
  void FilterBlock(float* frames, size_t n, double g0, double g1) noexcept;
  void ClearHistory() noexcept;

  // Immutable after construction.
  double rate_;
  int channels_;
  int steps_;       // glide steps (16 frames each)
  int tailFrames_;  // ring-out before the bypass
  std::array<Shape, 8> shapes_;
  std::shared_ptr<Published> shared_;

  // Per clone: leveling gains, set before the audio thread runs.
  std::array<double, 4> levels_{};

  // Audio thread only.
  Target seen_;
  double level_ = 0;
  bool fresh_ = true, idle_ = true;
  std::array<double, 8> cur_{}, step_{};
  double flat_ = 0, flatStep_ = 0;
  int left_ = 0;
  int64_t tail_ = 0;
  std::array<Coefs, 8> k_{};
  double state_[2][8][4] = {};
};

}  // namespace sonavel::dsp
