// The card that stands in the plugin window for a video playing in
// picture in picture.
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/plugin_window.h"
#include "ui/syscard.h"

namespace sonavel::ui {

// Takes the place of the stage with the same width, 16:9 shape, radius, alignment and stageMaxW
// limit that videoStage uses outside full screen, so the layout around it keeps its size when the
// two trade places.
void PluginWindow::pipCard(tk::Ctx& c, const strs& s, float k, const PluginView& v,
                           const Palette& pal) {
  tk::El card = c.Column("pvcard");
  card.Width(tk::Pct(100))
      .AspectRatio(16.f / 9.f)
      .Radius(12)
      .Clip()
      .AlignSelf(stageAlign)
      .Background(pal.Field)
      .Center()
      .Gap(12)
      .Padding(12);
  if (stageMaxW > 0) card.MaxWidth(stageMaxW);
  card.Children([&] {
    c.Icon(icon("pip", 1.8f), 28 * k).TextColor(pal.Muted);
    c.Text(Translate(s.lang, "Playing in picture in picture",
                     "Воспроизводится в режиме «картинка в картинке»"))
        .FontSize(13.5f * k)
        .FontWeight(600)
        .TextColor(pal.Text)
        .TextAlign(framework::text::Align::Center)
        .Lines(0);
    // The button is drawn when cmd also implements PluginWindowPiP. A null cmd makes the cast null
    // too, and the card then shows just the icon and the text.
    if (auto* pip = dynamic_cast<PluginWindowPiP*>(cmd)) {
      if (textButton(c, Translate(s.lang, "Back to window", "Вернуть в окно"), true, pal, "pvback")
              .Clicked()) {
        pip->ToggleVideoPiP(v.Package);
      }
    }
  });
}

}  // namespace sonavel::ui
