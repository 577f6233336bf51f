/*
 * Draws the equalizer from one model snapshot per frame and turns clicks, drags and keys into
 * commands at once; nothing here edits the model. View puts the switches and the preset picker
 * above slidersAndStation, which adds the slider area, the optional station row and the edit row.
 * The picker and that lower part take the model as a parameter, so a caller can draw them without
 * View. gainY gives the grid, the axis and the thumbs one common scale, and the text helpers serve
 * both visible captions and accessible names.
 */
#include "ui/equalizer.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ui/flat_text.h"

namespace sonavel::ui {

namespace {

using framework::Corners;
using framework::Rect;

// Entry 0 stands for the preamp and is never formatted, because both label functions return before
// reading it. The size of the table also bounds their index check.
constexpr std::array<int, 9> kFreq = {0, 64, 125, 250, 500, 1000, 2000, 4000, 8000};
constexpr std::string_view kMinus = "\u2212";
// The preset with this UID gets the translated label instead of its name, is left out of the
// station picker, and offers no Rename or Delete whatever its Editable flag says.
constexpr std::string_view kManualUID = "manual";

// The vertical position of a gain in the slider area (and in a slider's
// box): 150 px from +12 dB at 8 down to −12 dB.
float gainY(double dB) { return float(8 + (1 - (dB + 12) / 24) * 150); }

std::string presetLabel(const xstrs& x, const EQPreset& p) {
  return p.UID == kManualUID || p.Name.empty() ? x.eqManual : p.Name;
}

}  // namespace

std::string bandLabel(const xstrs& x, int index) {
  // An index outside 1 to 8 falls back to the preamp label, so it can't read past the table.
  if (index <= 0 || index >= int(kFreq.size())) return x.eqPreamp;
  int f = kFreq[size_t(index)];
  if (f < 1000) return fmt::format("{:g} {}", double(f), x.eqHz);
  // The {:g} format drops needless decimals: 8000 gives 8, not 8.0.
  return fmt::format("{:g} {}", f / 1000.0, x.eqKHz);
}

std::string bandShort(const xstrs& x, int index) {
  if (index <= 0 || index >= int(kFreq.size())) return x.eqPreamp;
  int f = kFreq[size_t(index)];
  if (f < 1000) return fmt::format("{:g}", double(f));
  return fmt::format("{:g}K", f / 1000.0);
}

std::string dbText(double v) {
  if (v > 0) return fmt::format("+{:.1f}", v);
  // The sign is written apart from the number, since fmt would print an ASCII hyphen: -2 becomes
  // U+2212 followed by 2.0.
  if (v < 0) return fmt::format("{}{:.1f}", kMinus, -v);
  return "0.0";
}

std::string axisText(const xstrs& x, int dB) {
  if (dB > 0) return fmt::format("+{} {}", dB, x.eqDB);
  if (dB < 0) return fmt::format("{}{} {}", kMinus, -dB, x.eqDB);
  return "0 " + x.eqDB;
}

void Equalizer::View(tk::Ctx& c) {
  // One copy serves the whole frame. A command sent below doesn't alter it, so the effect shows
  // once model_ is called again.
  EQModel m = model_();
  const strs& s = stringsFor(c.Language());
  const xstrs& x = s.x();
  const Palette pal = BasePalette(c.Theme().dark);
  const float ts = textScale(c);
  c.Root().Background(pal.PanelSolid).TextColor(pal.Text).FontSize(13 * ts);
  // The window gets the keyboard with nothing focused in it (opened from
  // the panel's menu, raised again): its first control takes the focus, so
  // that a screen reader says where the keyboard is and Tab goes on there.
  const bool keyboard = c.Input().WindowFocused();
  // hadKeyboard_ limits this to the frame in which the keyboard arrives; without it, focus cleared
  // later would jump back to the switch.
  if (keyboard && !hadKeyboard_ && c.FocusedKey().empty()) c.Input().Focus("eqon");
  hadKeyboard_ = keyboard;
  c.Column("eqwin").Grow(1).Padding(14, 16).Gap(12).Children([&] {
    c.Row("eqtop").Gap(14).Align(tk::Align::Center).Children([&] {
      bool on = m.State.Enabled;
      if (c.Checkbox("eqon", on, x.eqOn).Changed()) cmd_->SetEnabled(on);
      presetMenu(c, s, x, m);
      bool autoMode = m.State.AutoMode;
      if (c.Checkbox("eqauto", autoMode, x.eqAuto).Changed()) cmd_->SetAuto(autoMode);
    });
    slidersAndStation(c, s, m, pal);
  });
}

void Equalizer::presetMenu(tk::Ctx& c, const strs& s, const xstrs& x, const EQModel& m) {
  (void)s;
  std::vector<std::string> labels;
  // Stays -1 when no preset has the current UID; the accessible label then ends after the colon.
  int sel = -1;
  for (size_t i = 0; i < m.Presets.size(); ++i) {
    labels.push_back(presetLabel(x, m.Presets[i]));
    if (sel < 0 && m.Presets[i].UID == m.State.Current) sel = int(i);
  }
  std::string shown = sel >= 0 ? labels[size_t(sel)] : std::string();
  tk::El p = c.Select("eqpreset", sel, labels);
  p.Label(x.eqPreset + ": " + shown);
  if (!p.Changed() || sel < 0) return;
  // Every preset of the picked label, in order: of two with one name the
  // later one ends current.
  const std::string picked = labels[size_t(sel)];
  for (size_t i = 0; i < m.Presets.size(); ++i)
    if (labels[i] == picked) cmd_->SelectPreset(m.Presets[i].UID);
}

void Equalizer::slidersAndStation(tk::Ctx& c, const strs& s, const EQModel& m, const Palette& pal) {
  const xstrs& x = s.x();
  sliders(c, x, m, pal);
  // A station without an ID still shows its name but gets no picker, as the commands address
  // stations by ID.
  if (!m.Station.empty()) {
    const float ts = textScale(c);
    c.Row("eqstation").Gap(10).Align(tk::Align::Center).Children([&] {
      c.Text(fill(x.eqForStation, {"name", m.Station}))
          .FontSize(12 * ts)
          .TextColor(pal.Muted)
          .MinWidth(0);
      if (!m.StationID.empty()) stationMenu(c, x, m);
    });
  }
  editRow(c, x, m, pal);
}

void Equalizer::sliders(tk::Ctx& c, const xstrs& x, const EQModel& m, const Palette& pal) {
  const float ts = textScale(c);
  Color grid0 = withAlpha(pal.Text, 0.16f), grid = withAlpha(pal.Text, 0.07f);
  // The width is the sum of the children: 54 for the axis, 54 for the preamp, an 18 px gap and
  // eight bands of 46, 494 in all. Left-to-right is forced because the painted grid starts 54 px
  // from the left edge and has to stay clear of the axis.
  c.Row("eqarea")
      .Width(54 + 54 + 18 + 8 * 46)
      .AlignSelf(tk::Align::Center)
      .Align(tk::Align::Start)
      .Ltr()
      .Paint([grid0, grid](tk::Painter& p, const Rect& r) {
        // Through gainY the lines fall 8, 45.5, 83, 120.5 and 158 px below the top.
        for (int dB : {12, 6, 0, -6, -12})
          p.FillRect({r.x + 54, r.y + gainY(dB), r.w - 54, 1}, dB == 0 ? grid0 : grid);
      })
      .Children([&] {
        // The height is the 150 px span plus 8 px at either end, which leaves room for the thumb's
        // radius of 7 at +12 and −12 dB.
        c.Box("eqaxis").Size(54, 166).Shrink(0).Children([&] {
          for (int dB : {12, 0, -12}) {
            flatText(c, axisText(x, dB), {.size = 11, .lh = 14, .weight = 400, .color = pal.Muted})
                .Absolute()
                .Left(0)
                .Width(48)
                .Top(gainY(dB) - 7 * ts);
          }
        });
        slider(c, x, m, pal, 0);
        c.Box().Width(18).Shrink(0);
        for (int i = 1; i <= 8; ++i) slider(c, x, m, pal, i);
      });
}

void Equalizer::slider(tk::Ctx& c, const xstrs& x, const EQModel& m, const Palette& pal, int i) {
  const float width = i == 0 ? 54 : 46;
  // Kept apart from v, which the slider may overwrite: page keys step from the model's value, and
  // the dB text shows it.
  const double before = m.Settings[size_t(i)];
  c.Column(fmt::format("eqband{}", i))
      .Width(width)
      .Shrink(0)
      .Gap(2)
      .Align(tk::Align::Center)
      .Children([&] {
        float v = float(before);
        tk::El sl = c.Slider(fmt::format("eqs{}", i), v,
                             {.min = -12, .max = 12, .step = 0.5f, .vertical = true});
        sl.Size(24, 166)
            .Padding(8, 0)
            .Label(bandLabel(x, i))
            .Description(dbText(before) + " " + x.eqDB);
        const bool on = m.State.Enabled;
        Color track = pal.Dark ? pal.Press : withAlpha(pal.Text, 0.32f);
        Color fillInk = on ? pal.Accent : pal.Muted;
        // The fill runs between the 0 dB line, 83 px down, and the thumb: +6 dB fills 45.5 to 83,
        // −6 dB fills 83 to 120.5. Taking min and max keeps its height from going negative for
        // gains below zero.
        sl.Paint([v, track, fillInk](tk::Painter& p, const Rect& r) {
          float cx = r.x + r.w / 2, ty = r.y + gainY(v), mid = r.y + 83;
          p.FillRoundRect({cx - 1.5f, r.y + 8, 3, 150}, Corners::All(1.5f), track);
          float top = std::min(ty, mid), bottom = std::max(ty, mid);
          p.FillRoundRect({cx - 1.5f, top, 3, bottom - top}, Corners::All(1.5f), fillInk);
          Rect thumb{cx - 7, ty - 7, 14, 14};
          p.DropShadow(thumb, Corners::All(7),
                       {.y = 1, .blur = 3, .color = Color::Rgba(0, 0, 0, 0x4D)});
          p.FillCircle({cx, ty}, 7, Color::Rgba(255, 255, 255, 255));
          p.StrokeCircle({cx, ty}, 7, 0.5f, Color::Rgba(0, 0, 0, 0x4D));
        });
        // Page keys move by 3 dB whatever the slider's own page step.
        bool up = sl.KeyPressed(tk::key::PageUp), down = sl.KeyPressed(tk::key::PageDown);
        // At most one command goes out per slider and frame, and the order of the branches picks
        // it: a page key overrides the slider's own step, and a double click's reset overrides the
        // value under the pointer. The clamp turns 10.5 + 3 into 12.
        if (up || down) {
          cmd_->SetBand(i, float(std::clamp(before + (up ? 3 : -3), -12.0, 12.0)));
        } else if (sl.DoubleClicked()) {
          cmd_->SetBand(i, 0);
        } else if (sl.Changed()) {
          cmd_->SetBand(i, v);
        }
        flatText(c, bandShort(x, i),
                 {.size = 11, .lh = 14, .weight = 500, .color = pal.Muted, .align = 1})
            .Width(width);
        flatText(c, dbText(before),
                 {.size = 11, .lh = 14, .weight = 400, .color = pal.Text, .align = 1})
            .Key(fmt::format("eqdb{}", i))
            .Width(width);
      });
}

void Equalizer::stationMenu(tk::Ctx& c, const xstrs& x, const EQModel& m) {
  // The two vectors run in parallel and must grow together. As the manual preset is skipped, their
  // indexes don't match those of m.Presets.
  std::vector<std::string> labels{x.eqUseGenre}, values{""};
  for (const EQPreset& p : m.Presets) {
    if (p.UID == kManualUID) continue;
    labels.push_back(presetLabel(x, p));
    values.push_back(p.UID);
  }
  // The genre option at 0 stays selected when nothing is assigned or the assigned UID isn't among
  // the options.
  int sel = 0;
  for (size_t i = 0; i < values.size(); ++i)
    if (!values[i].empty() && values[i] == m.StationPreset) sel = int(i);
  tk::El p = c.Select("eqstationpreset", sel, labels);
  p.Label(x.eqStationPreset + ": " + labels[size_t(sel)]);
  if (!p.Changed()) return;
  // The first option of the picked label decides: of two presets with one
  // name the earlier one is assigned.
  const std::string picked = labels[size_t(sel)];
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] != picked) continue;
    if (values[i].empty())
      cmd_->ClearStation(m.StationID);
    else
      cmd_->AssignStation(m.StationID, values[i]);
    break;
  }
}

void Equalizer::editRow(tk::Ctx& c, const xstrs& x, const EQModel& m, const Palette& pal) {
  const float ts = textScale(c);
  c.Row("eqedit").Gap(8).Align(tk::Align::Center).Children([&] {
    c.Box("eqnamebox")
        .Grow(1)
        .Height(26 * ts)
        .Padding(0, 8)
        .Radius(6)
        .Background(pal.Field)
        .Justify(tk::Justify::Center)
        .Children([&] {
          c.TextInput("eqname", name)
              .FontSize(13 * ts)
              .TextColor(pal.Text)
              .Label(x.eqPresetName)
              .AlignSelf(tk::Align::Stretch);
          if (name.empty()) {
            flatText(c, x.eqPresetName, {.size = 13, .lh = 18, .weight = 400, .color = pal.Muted})
                .Absolute()
                .Left(8)
                .Right(8)
                .Top(4)
                .PassThrough();
          }
        });
    // Read after the text field, so text entered in this frame already counts. Only emptiness is
    // tested: a name made of spaces is accepted.
    const bool named = !name.empty();
    if (button(c, "eqsaveas", x.eqSaveAs, named, pal)) {
      cmd_->SaveAs(name);
      // Has to follow the command, which receives the name by reference.
      name.clear();
    }
    const EQPreset* cur = nullptr;
    for (const EQPreset& p : m.Presets)
      if (p.UID == m.State.Current) {
        cur = &p;
        break;
      }
    if (cur != nullptr && cur->Editable && cur->UID != kManualUID) {
      const std::string uid = cur->UID;
      if (button(c, "eqrename", x.eqRename, named, pal)) {
        cmd_->Rename(uid, name);
        name.clear();
      }
      // Needs no typed name, and leaves one in the field untouched.
      if (button(c, "eqdelete", x.eqDelete, true, pal)) cmd_->Delete(uid);
    }
  });
}

// The toolkit's button isn't told about enabled: the flag only mutes the text, stops the underline
// and drops the click from the result.
bool Equalizer::button(tk::Ctx& c, std::string_view key, std::string_view text, bool enabled,
                       const Palette& pal) {
  const float ts = textScale(c);
  tk::El b = c.Button(key)
                 .Label(text)
                 .Description(text)
                 .Padding(4 * ts, 10)
                 .Radius(6)
                 .Background(pal.Press)
                 .Shrink(0);
  bool lit = enabled && (b.Hovered() || b.FocusVisible());
  b.Children([&] {
    c.Text(text).FontSize(13 * ts).TextColor(enabled ? pal.Text : pal.Muted).Underline(lit);
  });
  return enabled && b.Clicked();
}

}  // namespace sonavel::ui
