// The window a sandboxed plugin declares: a toolbar with the widgets of its
// widget views (search rows, button groups, choices, toggles), the video
// card of its first video view (the stage with auto-hiding bars, or the
// card that stands for a video playing in picture in picture), and one list
// block per list view; side by side from 900 wide; only the video on black
// while the OS window is in full screen. Left and Right seek by 5 seconds.
//
//   ui::PluginVideoController video(ui::OpenVideoURL, &ext);
//   ui::PluginWindow w([&] { return rec.Model(); }, &ext, &video);
//   window.SetView([&](tk::Ctx& c) { w.View(c); });
//
// The command object is the shell's window set: it takes every action and
// video report, and optionally offers full screen, picture in picture, the
// move of the picture-in-picture window and the AirPlay route menu (the
// `PluginWindow…` capabilities below, asked by dynamic_cast each frame).
//
// The window keeps no plugin state: each frame reads one model snapshot;
// only the edit buffers, the measured toolbar height and the bar state of
// the stage live across frames.
//
// Thread safety: UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/ui/ctx.h"
#include "ui/palette.h"
#include "ui/plugin_video.h"
#include "ui/plugin_views.h"
#include "ui/texts.h"

namespace sonavel::ui {

// The shell's window controller: the video reports and the views' actions.
class PluginWindowCommands : public PluginVideoEvents, public PluginViewCommands {};

class PluginWindowFullScreen {
 public:
  virtual ~PluginWindowFullScreen() = default;
  virtual void ToggleFullScreen(const std::string& pkg) = 0;
};
class PluginWindowPiP {
 public:
  virtual ~PluginWindowPiP() = default;
  virtual void ToggleVideoPiP(const std::string& pkg) = 0;
  virtual bool VideoPiPActive(const std::string& pkg) = 0;
};
class PluginWindowPiPMove {
 public:
  virtual ~PluginWindowPiPMove() = default;
  virtual void MoveVideoPiP(const std::string& pkg, float dx, float dy) = 0;
};
// The rectangle of the AirPlay button, window coordinates.
struct PluginAnchor {
  float X = 0, Y = 0, W = 0, H = 0;
};
class PluginWindowAirPlay {
 public:
  virtual ~PluginWindowAirPlay() = default;
  virtual bool AirPlayAvailable(const std::string& pkg) = 0;
  virtual void ShowAirPlayMenu(const std::string& pkg, const PluginAnchor& at) = 0;
};

// The bar state of one stage (auto-hiding title and control bars).
struct playerChrome {
  tk::Time lastMove{};  // the pointer last moved over the stage
  tk::Time keyAt{};     // the last seek key
  float lastX = 0, lastY = 0;
  bool over = false;
  bool focus = false;  // a bar control showed its focus ring last frame
  bool shown = false;
  float w = 0, h = 0;  // the stage as last laid out
  float barH = 0;      // the bottom bar as last laid out
  double premute = 0;  // the volume before the mute button
  tk::Time doubleAt{};
  float level = 0;  // bar opacity 0..1
  tk::Time levelAt{};

  // Whether the bars show now and the time until they hide (0: no timer).
  std::pair<bool, tk::Duration> barsShown(bool playing, tk::Time now) const;
  // Moves `level` toward the target over 180 ms; true while it moves.
  bool tween(bool shown, tk::Time now);
};

// The bar timing of a frame: shown, level and slide.
struct barState {
  bool shown = false;
  float level = 0;
  float slide = 0;
};

// The speed menu's choices.
inline constexpr double kSpeedChoices[] = {0.5, 0.75, 1, 1.25, 1.5, 2};
// A rate in its shortest decimal form ("1", "1.25", "0.5").
std::string rateText(double r);
// The step of the seek slider in seconds: the larger of 1 and the whole
// hundredth of the duration.
double seekStep(double durationSeconds);

class PluginWindow {
 public:
  PluginWindow(std::function<PluginWindowModel()> model, PluginWindowCommands* cmd,
               PluginVideoController* video)
      : model(std::move(model)), cmd(cmd), video(video) {}

  // Builds the whole window for one frame.
  void View(tk::Ctx& c);

  viewEditor editor;
  std::function<PluginWindowModel()> model;
  PluginWindowCommands* cmd;     // may be null
  PluginVideoController* video;  // may be null
  bool inFullScreen = false;
  playerChrome chrome;
  float toolH = 0;
  float stageMaxW = 0;  // 0: no limit
  tk::Align stageAlign = tk::Align::Center;

  // ---- shared with the picture-in-picture window ----
  void seekKeys(tk::Ctx& c);
  barState barLevel(tk::Ctx& c, tk::El stage, const PluginVideoState& st);
  tk::El playButton(tk::Ctx& c, const strs& s, float size, const PluginVideoState& st);
  void stepButton(tk::Ctx& c, bool next, float k, const PluginView& v, bool rtl);
  void seekRow(tk::Ctx& c, bool rtl, bool times, float k, const PluginVideoState& st);
  // The placeholder of a video playing in picture in picture.
  void pipCard(tk::Ctx& c, const strs& s, float k, const PluginView& v, const Palette& pal);
  // Stage and controls (the stage itself draws only an open, not failed video).
  void videoStage(tk::Ctx& c, const strs& s, bool full, float k, const PluginView& v,
                  const PluginVideoState& st);
  // The first view with a video, and whether the full-screen stage draws it.
  std::pair<const PluginView*, bool> fullScreenVideo(const PluginWindowModel& m);

  // Records whether a bar control shows its keyboard focus ring.
  void watchFocus(tk::El e) { focusNow_ = focusNow_ || e.FocusVisible(); }
  bool focusNow_ = false;

 private:
  void layout(tk::Ctx& c, const strs& s, float k, const PluginWindowModel& m, const Palette& pal);
  void toolbar(tk::Ctx& c, const strs& s, const std::vector<const PluginView*>& views,
               PluginViewCommands* vc, float k, const Palette& pal);
  void widgetBlock(tk::Ctx& c, const strs& s, PluginViewCommands* vc, float k, const PluginView& v,
                   const Palette& pal);
  void searchRow(tk::Ctx& c, const PluginViewWidget* button, PluginViewCommands* vc, float k,
                 const PluginView& v, const PluginViewWidget& text, const Palette& pal);
  void buttonGroup(tk::Ctx& c, const std::vector<const PluginViewWidget*>& run,
                   PluginViewCommands* vc, float k, const PluginView& v, const Palette& pal);
  void listBlock(tk::Ctx& c, PluginViewCommands* vc, float k, const PluginView& v,
                 const Palette& pal);
  void listRow(tk::Ctx& c, PluginViewCommands* vc, float k, const PluginView& v,
               const PluginViewRow& r, const Palette& pal);
  void messageRow(tk::Ctx& c, float k, const PluginViewRow& r, const Palette& pal);
  // The height of a list row far outside the scroll view in the last frame
  // (built as a plain box in its place); none when it is to be built.
  std::optional<float> offscreenRow(tk::Ctx& c, const std::string& key);
  void videoCard(tk::Ctx& c, const strs& s, float k, const PluginView& v, const Palette& pal);
  void fullScreenStage(tk::Ctx& c, const strs& s, float k, const PluginView& v);
  void titleBar(tk::Ctx& c, float k, const PluginView& v, const PluginVideoState& st,
                const barState& b);
  void controlBar(tk::Ctx& c, const strs& s, bool full, float k, const PluginView& v,
                  const PluginVideoState& st, const barState& b);
  void rightGroup(tk::Ctx& c, const strs& s, bool full, float k, const PluginView& v,
                  const PluginVideoState& st, bool rtl);
  void speedButton(tk::Ctx& c, const strs& s, float k, const PluginVideoState& st);
  void volumeControl(tk::Ctx& c, const strs& s, float k, const PluginVideoState& st, bool rtl);
  void togglePlay(const PluginVideoState& st);
};

// A window button: primary 34 × k high on Accent, plain 30 × k.
tk::El toolButton(tk::Ctx& c, std::string_view key, std::string_view label, bool primary, float k,
                  const Palette& pal);
// A 32 × k square icon button of the player bars.
tk::El iconButtonBar(tk::Ctx& c, std::string_view key, std::string_view icon,
                     std::string_view label, float k);

}  // namespace sonavel::ui
