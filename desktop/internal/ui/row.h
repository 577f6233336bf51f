// The shared list row: every list of the main panel draws its entries with
// `listRow` (a method of Panel, panel.h) from a `rowOpts` record. This header
// holds the row's record, its colour scheme and the small pieces rows share:
// the subtitle functions, the outlined badge and the toggle chip look.
//
//   bool hovered = panel.listRow(f, {.Key = "row:" + s.ID, .Label = s.Name, .State = st,
//                                    .Name = s.Name, .Sub = ui::stationRowSubtitle(lang, s),
//                                    .Click = [&] { cmd.Select(s.ID); }});
//   ui::joinParts({"128k", "", "DE", "Jazz"})    // "128k · DE · Jazz"
//
// UI thread only, inside the frame that Panel builds.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/station.h"
#include "framework/ui/controls.h"
#include "framework/ui/ctx.h"
#include "ui/palette.h"

namespace sonavel::ui {

namespace tk = framework::ui;

struct frame;
struct marqueeRun;

// The current-item state of a row, from the model's playback snapshot.
enum rowState : int {
  rowStateNone = 0,     // not the current item
  rowStateCurrent = 1,  // current, connecting, playing, reconnecting or buffering
  rowStatePaused = 2,   // current and paused
  rowStateFailed = 3,   // current and failed
};

// The four colours of one row.
struct rowStyle {
  Color bg;  // transparent: no background
  Color text, sub, tile;
  friend bool operator==(const rowStyle&, const rowStyle&) = default;
};

struct rowOpts {
  std::string Key;      // the element key, e.g. "row:" + station id
  std::string Label;    // accessible label
  std::string Tip;      // description; none when empty
  std::string HoverID;  // hover key when it differs from Key
  bool Plain = false;   // a plain, non-clickable row
  bool Focus = false;   // take keyboard focus this frame (button rows)
  rowState State = rowStateNone;
  bool Selected = false;
  bool Restored = false;
  bool Dimmed = false;
  bool Unavailable = false;
  bool Lined = false;  // a separator at the top (not in the list layout)
  Color Line;
  std::string Name, Sub;
  std::array<int, 2> Match{0, 0};  // code points of Name to mark; (0, 0) none
  marqueeRun* Run = nullptr;
  bool Mark = false;  // the playback mark over the artwork slot
  std::function<void(tk::El)> Setup;
  tk::MenuFn Menu;
  std::function<void()> Click;
  std::function<void(const rowStyle&)> Prefix;
  std::function<void(const rowStyle&)> Logo;
  std::function<void(const rowStyle&, bool reveal)> End;
  std::function<void()> Tail;
};

// The row colours for a layout, state, hover and selection.
rowStyle rowStyleOf(bool list, rowState state, bool hovered, bool selected, const Palette& p);

// Trims each part, drops the empty ones and joins the rest with " · ".
std::string joinParts(const std::vector<std::string>& parts);
// Quality, country code (else city) and the station's genre text in the
// interface language, joined.
std::string stationRowSubtitle(std::string_view lang, const catalog::Station& s);
// The outlined badge of custom stations and podcast hits.
tk::El qualityBadge(const frame& f, std::string_view text, Color col);

// The look of a toggle chip.
struct toggleLook {
  Color fg, bg, border;
  // Paints bg and a 1-pixel border on the element when they are not
  // transparent.
  void apply(tk::El e) const;
};
toggleLook toggleLookOf(bool on, const Palette& p);

}  // namespace sonavel::ui
