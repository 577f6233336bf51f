/*
 * Builds one frame of a plugin window from a single model snapshot and chooses between the
 * windowed layout and the video alone on black. The black stage needs the model's full-screen flag
 * and also a video that is open, not failed and not in picture in picture; otherwise the layout is
 * drawn even in full screen. The window's video card makes similar checks and falls back to a
 * notice or a placeholder card.
 */
#include "ui/plugin_window.h"

#include "ui/flat_text.h"
#include "ui/icons.h"

namespace sonavel::ui {

void PluginWindow::View(tk::Ctx& c) {
  PluginWindowModel m = model ? model() : PluginWindowModel{};
  // Text fields set `textFocusNow` while they are built further down, so the finished answer of
  // the previous frame moves to `textFocus` before the flag is cleared.
  editor.textFocus = editor.textFocusNow;
  editor.textFocusNow = false;
  seekKeys(c);
  inFullScreen = m.FullScreen;
  const strs& s = stringsFor(c.Language());
  const Palette pal = BasePalette(c.Theme().dark);
  const float k = textScale(c);
  c.Root().Background(pal.PanelSolid).TextColor(pal.Text).FontSize(13 * k);
  auto [fv, full] = fullScreenVideo(m);
  if (m.FullScreen && full) {
    fullScreenStage(c, s, k, *fv);
  } else {
    layout(c, s, k, m, pal);
  }
  if (video != nullptr) video->Poll();
}

std::pair<const PluginView*, bool> PluginWindow::fullScreenVideo(const PluginWindowModel& m) {
  if (video == nullptr) return {nullptr, false};
  PluginVideoState st = video->State();
  if (!st.Open || st.Failed) return {nullptr, false};
  for (const PluginView& v : m.Views) {
    if (!v.Video) continue;
    auto* pip = dynamic_cast<PluginWindowPiP*>(cmd);
    // The pointer refers into `m` and lasts only as long as the caller's snapshot. Without the
    // picture-in-picture capability the cast gives null and the stage may draw.
    return {&v, !(pip != nullptr && pip->VideoPiPActive(v.Package))};
  }
  return {nullptr, false};
}

void PluginWindow::fullScreenStage(tk::Ctx& c, const strs& s, float k, const PluginView& v) {
  if (auto* fs = dynamic_cast<PluginWindowFullScreen*>(cmd)) {
    if (c.KeyPressed(tk::key::Escape)) fs->ToggleFullScreen(v.Package);
  }
  c.Root().Background(Color::Rgba(0, 0, 0, 255)).TextColor(BasePalette(true).Text);
  videoStage(c, s, true, k, v, video->State());
}

void PluginWindow::videoCard(tk::Ctx& c, const strs& s, float k, const PluginView& v,
                             const Palette& pal) {
  PluginVideoState st = video != nullptr ? video->State() : PluginVideoState{};
  if (!st.Open || st.Failed) {
    c.Row("pvunavail")
        .Gap(8)
        .Align(tk::Align::Center)
        .Padding(framework::Insets{8, 0, 8, 0})
        .Children([&] {
          c.Icon(icon("warn", 1.8f), 16).TextColor(pal.Danger).Shrink(0);
          c.Text(Translate(s.lang, "Video is not available on this system",
                           "Видео недоступно в этой системе"))
              .Grow(1)
              .MinWidth(0)
              .Lines(0);
        });
    return;
  }
  auto* pip = dynamic_cast<PluginWindowPiP*>(cmd);
  if (pip != nullptr && pip->VideoPiPActive(v.Package)) return pipCard(c, s, k, v, pal);
  videoStage(c, s, false, k, v, st);
}

}  // namespace sonavel::ui
