// The visualizer window: a plugin's animation on a full-window canvas,
// passed through the flash-safety guard, with still frames in reduced
// motion, a warning card before the first start, cards when the plugin
// stopped or is off, and a control bar that hides itself in full screen.
//
//   ui::Visualizer v([&] { return host.Model(); }, host);   // host: VisualizerCommands
//   window.SetView([&](tk::Ctx& c) { v.View(c); });
//   window.SetTitle(ui::VisualizerTitle(lang));
//
// The view pulls one `VisualizerModel` per frame and sends everything back
// through `VisualizerCommands`; it announces phase and pause changes to
// screen readers.
//
// Thread safety: the view and its commands run on the UI thread only. A
// `DrawList` handed out in a model is never changed afterwards; the view
// keeps and compares it by identity.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ui/ctx.h"
#include "ui/visualizer/guard.h"
#include "ui/visualizer/still.h"

namespace sonavel::ui {

// 0 warning (not yet acknowledged), 1 running, 2 stopped (too slow or
// broken), 3 off (stopped three times), 4 none (no visualizer chosen).
using VisualizerPhase = int;
inline constexpr VisualizerPhase kVisWarning = 0, kVisRunning = 1, kVisStopped = 2, kVisOff = 3,
                                 kVisNone = 4;

struct VisualizerChoice {
  std::string Package;
  std::string Provider;
  std::string Label;
};

struct VisualizerModel {
  VisualizerPhase Phase = kVisWarning;
  std::string Package;
  std::string Provider;  // the style on show when the package offers several
  std::vector<VisualizerChoice> Choices;
  std::shared_ptr<const visualizer::DrawList> Draw;  // the latest frame; null before the first
  int Rate = 0;                                      // frames per second; 0 or less: 20
  bool FullScreen = false;
  bool Paused = false;
  std::string Platform;  // the desktop family; empty counts as Linux
  bool ReducedMotion = false;
  bool PlayAnimation = false;  // the user plays the animation despite reduced motion
};

class VisualizerCommands {
 public:
  virtual ~VisualizerCommands() = default;
  virtual void CanvasSize(int width, int height) = 0;
  virtual void Choose(const std::string& package, const std::string& provider) = 0;
  virtual void Close() = 0;
  virtual void Continue() = 0;
  virtual void ExitFullScreen() = 0;
  virtual void PlayAnimation() = 0;
  virtual void RequestStill() = 0;
  virtual void SetPaused(bool on) = 0;
  virtual void ToggleFullScreen() = 0;
  virtual void TryAgain() = 0;
};

// "Visualizer" in the language of the tag.
std::string VisualizerTitle(std::string_view lang);

// Texts of a model in a language.
std::string visCaption(const VisualizerModel& m, std::string_view lang);
std::string visCanvasText(const VisualizerModel& m, std::string_view lang);
std::string visPickerName(const VisualizerModel& m, std::string_view label, std::string_view lang);

class Visualizer {
 public:
  Visualizer(std::function<VisualizerModel()> model, VisualizerCommands& cmd)
      : model_(std::move(model)), cmd_(cmd) {}

  void View(framework::ui::Ctx& c);

  // ---- read by tests ----
  const std::optional<visualizer::Guard>& guard() const { return guard_; }
  const std::optional<visualizer::Still>& still() const { return still_; }
  // Frames the canvas painted from a plugin frame.
  long painted() const { return painted_; }

 private:
  using Time = framework::ui::Time;
  void paint(framework::ui::Painter& p, float x, float y, float w, float h,
             const VisualizerModel& m);
  void controls(framework::ui::Ctx& c, const VisualizerModel& m, float s, Time now);
  framework::ui::El ctlButton(framework::ui::Ctx& c, std::string_view key, std::string_view text,
                              std::string_view name, float s, bool focus, bool& clicked);
  void card(framework::ui::Ctx& c, std::string_view message, std::string_view button,
            std::string_view key, float s, bool dark, const std::function<void()>& action);

  std::function<VisualizerModel()> model_;
  VisualizerCommands& cmd_;
  std::optional<visualizer::Guard> guard_;
  std::string guardPkg_;
  std::optional<visualizer::Still> still_;
  std::shared_ptr<const visualizer::DrawList> offered_;
  Time offeredAt_{};
  Time lastInput_{};
  bool started_ = false;
  bool focusHeld_ = false;
  bool wasFull_ = false;
  float px_ = 0, py_ = 0;
  bool hasPtr_ = false;
  VisualizerPhase lastPhase_ = -1;
  bool lastPause_ = false, havePause_ = false;
  Time retryAt_{};
  bool focusPlay_ = false;
  int w_ = 0, h_ = 0;
  long painted_ = 0;
  std::string lang_ = "en";
};

}  // namespace sonavel::ui
