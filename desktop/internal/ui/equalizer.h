// The equalizer window: the on/off switch, the preset picker, automatic
// mode, nine vertical sliders (preamp and eight bands) over a dB grid, the
// current station's preset and a row to save, rename and delete presets.
//
//   ui::Equalizer eq{[&] { return controller.Model(); }, &controller};
//   window.SetView([&](tk::Ctx& c) { eq.View(c); });
//   // the settings window's section draws two pieces of the same view:
//   eq.presetMenu(c, s, s.x(), m);
//   eq.slidersAndStation(c, s, m, pal);
//
// Every change goes out at once through `EQCommands`; the only state of
// the view is the preset name being typed, which survives closing the
// window and is shared with the settings section.
//
// Thread safety: the view and its commands run on the UI thread only.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ui/ctx.h"
#include "ui/palette.h"
#include "ui/texts.h"

namespace sonavel::ui {

struct EQState {
  std::string Current;  // the current preset's UID
  bool Enabled = false;
  bool AutoMode = false;
};

// Index 0 is the preamp, 1 to 8 the bands (64 Hz … 8 kHz).
using EQSettings = std::array<float, 9>;

struct EQPreset {
  std::string UID;
  std::string Name;
  bool Editable = false;
  EQSettings Settings{};
};

struct EQModel {
  EQState State;
  EQSettings Settings{};
  std::vector<EQPreset> Presets;  // built-in first, then the user's
  std::string Station;            // the current station's name; empty when none
  std::string StationID;
  std::string StationPreset;  // the UID assigned to that station; empty when none
};

class EQCommands {
 public:
  virtual ~EQCommands() = default;
  virtual void AssignStation(const std::string& stationID, const std::string& uid) = 0;
  virtual void ClearStation(const std::string& stationID) = 0;
  virtual void Delete(const std::string& uid) = 0;
  virtual void Rename(const std::string& uid, const std::string& name) = 0;
  virtual void SaveAs(const std::string& name) = 0;
  virtual void SelectPreset(const std::string& uid) = 0;
  virtual void SetAuto(bool on) = 0;
  virtual void SetBand(int index, float dB) = 0;
  virtual void SetEnabled(bool on) = 0;
};

// "Preamp" for 0; "64 Hz", "1 kHz"… for the bands.
std::string bandLabel(const xstrs& x, int index);
// "Preamp" for 0; "64", "1K"… for the bands.
std::string bandShort(const xstrs& x, int index);
// "+3.5", "−2.0" (U+2212), "0.0".
std::string dbText(double v);
// "+12 dB", "0 dB", "−12 dB".
std::string axisText(const xstrs& x, int dB);

class Equalizer {
 public:
  Equalizer(std::function<EQModel()> model, EQCommands* cmd)
      : model_(std::move(model)), cmd_(cmd) {}

  void View(framework::ui::Ctx& c);
  // The model as the view reads it (the settings window's section).
  EQModel Model() const { return model_(); }
  void presetMenu(framework::ui::Ctx& c, const strs& s, const xstrs& x, const EQModel& m);
  void slidersAndStation(framework::ui::Ctx& c, const strs& s, const EQModel& m,
                         const Palette& pal);

  // The preset name being typed.
  std::string name;

 private:
  void sliders(framework::ui::Ctx& c, const xstrs& x, const EQModel& m, const Palette& pal);
  void slider(framework::ui::Ctx& c, const xstrs& x, const EQModel& m, const Palette& pal, int i);
  void stationMenu(framework::ui::Ctx& c, const xstrs& x, const EQModel& m);
  void editRow(framework::ui::Ctx& c, const xstrs& x, const EQModel& m, const Palette& pal);
  bool button(framework::ui::Ctx& c, std::string_view key, std::string_view text, bool enabled,
              const Palette& pal);

  std::function<EQModel()> model_;
  EQCommands* cmd_;
  bool hadKeyboard_ = false;  // the window had the keyboard in the last frame
};

}  // namespace sonavel::ui
