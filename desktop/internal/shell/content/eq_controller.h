// The equalizer controller: the built-in equalizer plugin, the audio
// engine's equalizer filter and the equalizer window joined.
//
//   auto eq = NewEQController(&engineEQ, settings, shell.Store, shell.Store,
//                             [&] { return app.Model().Current; });
//   eq->OnUse = [] { telemetry.FeatureUsed("eq"); };
//   eq->Load();                                   // after the settings are read
//   ui::Equalizer window{[&] { return eq->Model(); }, eq.get()};
//   eq->StationChanged();                         // the refresh, once per new station
//
// The controller holds no equalizer state of its own: the plugin keeps the
// current preset, the manual curve ("eq.manual", "eq.current") and the
// switches ("eqEnabled", "eqAuto" through the settings controller), and
// publishes {the nine values in effect, Enabled, AutoHeadroom on} to the
// filter. Its built-in presets are dsp::FactoryPresets, copied once.
//
// Failures never reach the window: SaveAs, Rename, Delete, AssignStation and
// ClearStation record the fault "equalizer." plus "saveAs", "rename",
// "delete", "assign" or "clear" (code "internal"), except the plugin's
// stale-station error, which is dropped; a failed settings write is the
// fault "equalizer".
//
// Threads: the window's commands, Model, StationChanged and the genre hooks
// on the UI thread; each returns when the plugin has finished. The filter's
// Set is lock-free for the audio thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/station.h"
#include "dsp/eq.h"
#include "plugins/equalizer/equalizer.h"
#include "shell/core/settings.h"
#include "ui/equalizer.h"

namespace sonavel::shell {

// The genre hooks of the equalizer that the local-music refresh drives.
class eqGenre {
 public:
  virtual ~eqGenre() = default;
  virtual void SetPlayingGenre(std::string_view genre) = 0;
  virtual void ClearPlayingGenre() = 0;
};

class EQController final : public ui::EQCommands, public eqGenre {
 public:
  // Use NewEQController.
  EQController(dsp::EQ* eq, std::shared_ptr<SettingsController> switches,
               std::shared_ptr<SettingsStore> store, std::shared_ptr<Store> presets,
               std::function<std::optional<catalog::Station>()> station);
  ~EQController() override;

  plugins::equalizer::Plugin& Plugin() { return *plugin_; }
  void Load();
  void StationChanged();
  void SetPlayingGenre(std::string_view genre) override;
  void ClearPlayingGenre() override;

  void AssignStation(const std::string& stationID, const std::string& uid) override;
  void ClearStation(const std::string& stationID) override;
  void Delete(const std::string& uid) override;
  void Rename(const std::string& uid, const std::string& name) override;
  void SaveAs(const std::string& name) override;
  void SelectPreset(const std::string& uid) override;
  void SetAuto(bool on) override;
  void SetBand(int index, float dB) override;
  void SetEnabled(bool on) override;

  ui::EQModel Model();

  // Run after every successful change by the user; set right after
  // construction, before any command.
  std::function<void()> OnUse;

 private:
  struct ports;
  std::unique_ptr<ports> ports_;
  std::unique_ptr<plugins::equalizer::Plugin> plugin_;
};

// `eq`, `store` and `presets` may be null. The preset source becomes the
// plugin's editor and station assignments when it offers them
// (plugins::equalizer::PresetEditor, StationAssignments).
std::unique_ptr<EQController> NewEQController(
    dsp::EQ* eq, std::shared_ptr<SettingsController> switches, std::shared_ptr<SettingsStore> store,
    std::shared_ptr<Store> presets, std::function<std::optional<catalog::Station>()> station);

// The plugin's error reporting of the five editing commands: nothing for
// success or the stale-station error, else the fault "equalizer."+op.
void reportEQ(std::string_view op, const base::Error& err);

}  // namespace sonavel::shell
