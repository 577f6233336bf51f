// The built-in plugin "sonavel.equalizer": the user's equalizer. Which
// preset is current, the user's own ("manual") curve, the custom presets
// kept in the library, the per-station preset assignments, the on switch
// and the automatic mode that picks a preset by the playing station's
// assignment or genre. After every change, and when the station or the
// local file that plays changes, it works out the settings in force and
// publishes them, with the on switch, to the audio equalizer through Port.
//
//   equalizer::Plugin eq({.Port = &eqPort, .Switches = &switches, .Store = &settings,
//                         .Presets = &lib, .Editor = &lib, .Assign = &lib,
//                         .Factory = dsp::FactoryPresets(),
//                         .Station = [&] { return app.Model().Current; }});
//   eq.Load();                              // after the settings are read
//   eq.SelectPreset("16");                  // Rock; automatic mode off
//   eq.SetBand(1, 5);                       // from Rock's curve: now "manual"
//   SONAVEL_ASSIGN_OR_RETURN(std::string uid, eq.SaveAs("Evening"));
//
// Settings: "eq.manual" (nine numbers, formatSettings) and "eq.current" in
// the Store; the switches "eqEnabled" and "eqAuto". The UID "manual" names
// the manual curve; it is always valid and counts as a factory preset (read
// only) for Rename, Delete and AssignStation. A factory preset assigned to
// a station is stored as "eqf:" and its UID.
//
// Errors, by identity: ErrInvalidArgument (a bad name, an unknown UID,
// "manual" assigned), ErrStoreUnavailable (no Editor or Assign), ErrReadOnly
// (renaming or deleting "manual" or a factory preset), ErrStaleStation (the
// station is no longer current); the library's errors pass unchanged and
// leave the plugin as it was. A failed settings write goes to OnError and is
// otherwise ignored.
//
// Threads: one mutex guards the current UID and the manual curve, and is
// held while the settings in force are worked out, which reads Switches,
// Station, Assign and Presets: those must not call back into the plugin.
// Publish, the Store, the Editor, SetBool and the callbacks are called after
// it is released. The stopped flag and the playing local genre are atomic.
// The plugin starts no task; the ports must outlive it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/station.h"
#include "dsp/eq.h"
#include "library/records.h"
#include "pluginhost/plugin.h"

namespace sonavel::plugins::equalizer {

inline const base::ErrorId ErrInvalidArgument{"equalizer: invalid argument"};
inline const base::ErrorId ErrStoreUnavailable{"equalizer: store unavailable"};
inline const base::ErrorId ErrReadOnly{"equalizer: preset is read-only"};
inline const base::ErrorId ErrStaleStation{"equalizer: stale station"};

inline constexpr std::string_view kManual = "manual";

// Hands the parameters to the audio equalizer.
class Port {
 public:
  virtual ~Port() = default;
  virtual void Publish(const dsp::Params& p) = 0;
};

// The switches "eqEnabled" and "eqAuto".
class Switches {
 public:
  virtual ~Switches() = default;
  virtual bool Bool(std::string_view key) = 0;
  virtual void SetBool(std::string_view key, bool value) = 0;
};

// The settings "eq.manual" and "eq.current".
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<void> SetSetting(std::string_view key, std::string_view value) = 0;
  virtual std::map<std::string, std::string> Settings() = 0;
};

class PresetLister {
 public:
  virtual ~PresetLister() = default;
  virtual std::vector<::sonavel::library::EQPreset> EQPresets() = 0;
};

class PresetEditor {
 public:
  virtual ~PresetEditor() = default;
  virtual base::Result<void> DeleteEQPreset(std::string_view id) = 0;
  // An empty ID creates a preset with a new "eq" ID; an existing one is replaced.
  virtual base::Result<::sonavel::library::EQPreset> SaveEQPreset(
      const ::sonavel::library::EQPreset& p) = 0;
};

class StationAssignments {
 public:
  virtual ~StationAssignments() = default;
  // An empty reference removes the assignment.
  virtual base::Result<void> SetStationPreset(std::string_view stationID, std::string_view ref) = 0;
  virtual std::string StationPreset(std::string_view stationID) = 0;
};

// Every port may be absent.
struct Config {
  equalizer::Port* Port = nullptr;
  equalizer::Switches* Switches = nullptr;  // absent: switches read false
  equalizer::Store* Store = nullptr;
  PresetLister* Presets = nullptr;
  PresetEditor* Editor = nullptr;
  StationAssignments* Assign = nullptr;
  std::vector<dsp::Preset> Factory;  // in display order, "manual" first
  std::function<std::optional<::sonavel::catalog::Station>()>
      Station;                                      // the station that is current
  std::function<void()> OnUse;                      // after every change by the user
  std::function<void(const base::Error&)> OnError;  // a settings write failed
};

// What the equalizer window shows.
struct Model {
  dsp::State State;
  dsp::Settings Settings{};  // in force
  std::vector<dsp::Preset> Presets;
  std::string Station;        // name of the current station, or empty
  std::string StationID;      // or empty
  std::string StationPreset;  // the UID assigned to it, or empty
};

// "sonavel.equalizer" with the widgets "sonavel.equalizer.curve",
// "sonavel.equalizer.sliders" and "sonavel.equalizer.presets"; nothing else.
pluginhost::Plugin Descriptor();

// Nine numbers separated by white space, each a 32-bit float read as it
// is written and clamped to ±12 dB; nullopt for another count, a field that
// does not read, NaN or an infinity (out of range included).
std::optional<dsp::Settings> parseSettings(std::string_view text);
// Nine numbers with at most two decimals and no trailing zeros, single
// blanks between them: Acoustic is "0 3 2.5 0.5 1 1 2 2.5 2".
std::string formatSettings(const dsp::Settings& s);

class Plugin {
 public:
  // Current "manual", a flat manual curve, not stopped.
  explicit Plugin(Config cfg);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // {Start: clear the stopped flag and publish; Stop: set it}. Both succeed.
  pluginhost::Lifecycle Lifecycle();

  // Reads "eq.manual" and "eq.current" (unknown or invalid values are
  // ignored) and publishes.
  void Load();
  // The playing station changed: publishes in automatic mode.
  void StationChanged();
  // A local file with this genre plays (stations are ignored meanwhile).
  void SetPlayingGenre(std::string_view genre);
  void ClearPlayingGenre();

  void SetEnabled(bool on);
  void SetAuto(bool on);
  // Makes a known preset current, automatic mode off; an unknown UID does nothing.
  void SelectPreset(std::string_view uid);
  // Index 0 (preamp) to 8: from the settings in force, with this gain, as
  // the manual curve, automatic mode off. Another index does nothing.
  void SetBand(int index, float gain);
  equalizer::Model Model();

  // Saves the settings in force as a new custom preset and makes it
  // current. The new UID.
  base::Result<std::string> SaveAs(std::string_view name);
  base::Result<void> Rename(std::string_view uid, std::string_view name);
  // A deleted current preset leaves its sound as the manual curve.
  base::Result<void> Delete(std::string_view uid);
  // The station must still be the current one; switches automatic mode on.
  base::Result<void> AssignStation(std::string_view stationID, std::string_view uid);
  base::Result<void> ClearStation(std::string_view stationID);

  // The factory UID a station's genre and categories suggest, or empty.
  std::string GenrePreset(const ::sonavel::catalog::Station& station) const;
  // The factory UID a file's genre suggests (drum-and-bass and hip-hop
  // spellings joined), or empty.
  std::string GenrePresetForGenre(std::string_view genre) const;

 private:
  struct localTrack {
    std::string genre;
  };

  std::optional<::sonavel::catalog::Station> station();
  std::vector<dsp::Preset> custom();
  std::optional<dsp::Settings> settingsOfLocked(std::string_view uid);
  std::string assignedLocked(std::string_view stationID);
  std::pair<std::string, dsp::Settings> effectiveLocked();
  void apply();
  void save(std::string_view key, std::string_view value);
  bool switchOn(std::string_view key);
  void setSwitch(std::string_view key, bool on);
  void used();
  bool isFactory(std::string_view uid) const;
  base::Result<void> checkStation(std::string_view stationID);

  const Config cfg_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::shared_ptr<const localTrack>> local_;  // set while a local file plays
  std::mutex mu_;
  std::string current_{kManual};  // guarded by mu_
  dsp::Settings manual_{};        // guarded by mu_
};

}  // namespace sonavel::plugins::equalizer
