/*
 * Joins the equalizer plugin to the shell: one ports object implements the interfaces through
 * which the plugin reaches the filter, the switches, the settings and the presets. A window
 * command goes from a controller method into the plugin, which calls back through those ports. The
 * five editing commands turn a failed result into a fault, and Model copies the plugin's state
 * into the window's own types. The ports must be filled before the plugin is built, because its
 * configuration takes plain pointers to them.
 */
#include "shell/content/eq_controller.h"

#include "shell/core/fault.h"

namespace sonavel::shell {

namespace eqp = plugins::equalizer;

// The plugin's ports over the shell's objects.
struct EQController::ports final : eqp::Port, eqp::Switches, eqp::Store, eqp::PresetLister {
  dsp::EQ* eq = nullptr;
  std::shared_ptr<SettingsController> switches;
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<shell::Store> presets;

  void Publish(const dsp::Params& p) override {
    // A null filter drops the parameters, so the plugin's state and settings still change while
    // nothing reaches the audio.
    if (eq != nullptr) eq->Set(p);
  }
  bool Bool(std::string_view key) override { return switches && switches->Bool(key); }
  void SetBool(std::string_view key, bool value) override {
    if (switches) switches->SetBool(key, value);
  }
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override {
    if (!store) return {};
    return store->SetSetting(key, value);
  }
  std::map<std::string, std::string> Settings() override {
    return store ? store->Settings() : std::map<std::string, std::string>{};
  }
  std::vector<library::EQPreset> EQPresets() override {
    return presets ? presets->EQPresets() : std::vector<library::EQPreset>{};
  }
};

void reportEQ(std::string_view op, const base::Error& err) {
  // An empty error returns first, so a caller may pass one without checking it.
  if (!err || base::Is(err, eqp::ErrStaleStation)) return;
  fault(std::string("equalizer.") + std::string(op), "internal", err);
}

EQController::EQController(dsp::EQ* eq, std::shared_ptr<SettingsController> switches,
                           std::shared_ptr<SettingsStore> store, std::shared_ptr<Store> presets,
                           std::function<std::optional<catalog::Station>()> station)
    : ports_(std::make_unique<ports>()) {
  ports_->eq = eq;
  ports_->switches = std::move(switches);
  ports_->store = std::move(store);
  ports_->presets = std::move(presets);
  eqp::Config cfg;
  cfg.Port = ports_.get();
  cfg.Switches = ports_.get();
  // With no store the plugin gets null instead of a port that would answer with empty settings, so
  // it can tell the two cases apart.
  cfg.Store = ports_->store ? ports_.get() : nullptr;
  cfg.Presets = ports_->presets ? ports_.get() : nullptr;
  // A dynamic_cast of a null pointer gives null, as does a source that lacks the interface, so
  // both cases leave the plugin without an editor.
  cfg.Editor = dynamic_cast<eqp::PresetEditor*>(ports_->presets.get());
  cfg.Assign = dynamic_cast<eqp::StationAssignments*>(ports_->presets.get());
  cfg.Factory = dsp::FactoryPresets();
  cfg.Station = std::move(station);
  // The lambda reads the member at each call, so a callback assigned after construction still
  // takes effect.
  cfg.OnUse = [this] {
    if (OnUse) OnUse();
  };
  cfg.OnError = [](const base::Error& err) { fault("equalizer", "internal", err); };
  // Built last. The member order destroys the plugin before the ports, so its raw pointers stay
  // valid for its whole life.
  plugin_ = std::make_unique<eqp::Plugin>(std::move(cfg));
}

// Defined here because the header only declares ports, and its unique_ptr needs the complete type
// to delete it.
EQController::~EQController() = default;

std::unique_ptr<EQController> NewEQController(
    dsp::EQ* eq, std::shared_ptr<SettingsController> switches, std::shared_ptr<SettingsStore> store,
    std::shared_ptr<Store> presets, std::function<std::optional<catalog::Station>()> station) {
  return std::make_unique<EQController>(eq, std::move(switches), std::move(store),
                                        std::move(presets), std::move(station));
}

void EQController::Load() { plugin_->Load(); }
void EQController::StationChanged() { plugin_->StationChanged(); }
void EQController::SetPlayingGenre(std::string_view genre) { plugin_->SetPlayingGenre(genre); }
void EQController::ClearPlayingGenre() { plugin_->ClearPlayingGenre(); }
void EQController::SetEnabled(bool on) { plugin_->SetEnabled(on); }
void EQController::SetAuto(bool on) { plugin_->SetAuto(on); }
void EQController::SelectPreset(const std::string& uid) { plugin_->SelectPreset(uid); }
void EQController::SetBand(int index, float dB) { plugin_->SetBand(index, dB); }

void EQController::SaveAs(const std::string& name) {
  auto r = plugin_->SaveAs(name);
  if (!r) reportEQ("saveAs", r.error());
}
void EQController::Rename(const std::string& uid, const std::string& name) {
  auto r = plugin_->Rename(uid, name);
  if (!r) reportEQ("rename", r.error());
}
void EQController::Delete(const std::string& uid) {
  auto r = plugin_->Delete(uid);
  if (!r) reportEQ("delete", r.error());
}
void EQController::AssignStation(const std::string& stationID, const std::string& uid) {
  auto r = plugin_->AssignStation(stationID, uid);
  if (!r) reportEQ("assign", r.error());
}
void EQController::ClearStation(const std::string& stationID) {
  auto r = plugin_->ClearStation(stationID);
  if (!r) reportEQ("clear", r.error());
}

ui::EQModel EQController::Model() {
  eqp::Model pm = plugin_->Model();
  ui::EQModel m;
  // Filled by position, as are the presets below, so the order must follow the field order of the
  // ui types.
  m.State = {pm.State.Current, pm.State.Enabled, pm.State.AutoMode};
  m.Settings = pm.Settings;
  m.Presets.reserve(pm.Presets.size());
  for (const dsp::Preset& p : pm.Presets)
    m.Presets.push_back({p.UID, p.Name, p.Editable, p.Settings});
  m.Station = pm.Station;
  m.StationID = pm.StationID;
  m.StationPreset = pm.StationPreset;
  return m;
}

}  // namespace sonavel::shell
