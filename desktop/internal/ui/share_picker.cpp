// The statistics share button and picker, the list of share designs and
// the cache of decoded previews.
#include <span>

#include "framework/image/decode.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/settings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

// Drives the sharing part of the statistics page in immediate mode: each frame draws from the
// Settings fields and clicks write back to them. The button sets sharePicker, which hides the
// button and lets the picker draw until Cancel or Copy clears it. A card click stores its id in
// shareTemplate, and Copy passes that id with the current period and metric to the share command.
// Previews arrive as encoded bytes and go through a decode cache, so drawing the picker again does
// not decode the same image twice.
std::vector<shareTemplate> ShareTemplates() {
  return {
      {"info",
       {"Numbers", "Цифры"},
       {"Time, traffic, and a daily chart", "Время, трафик и график по дням"},
       1.0f},
      {"genres",
       {"Genres", "Жанры"},
       {"A collage of your top genres", "Коллаж ваших любимых жанров"},
       0.8f},
  };
}

// Repeats the ids of ShareTemplates by hand, so a new design has to be added in both places.
bool ValidShareTemplate(std::string_view id) { return id == "info" || id == "genres"; }

bool Settings::shareButtonShown(const SettingsModel& m) const {
  // The button needs a command object that implements sharing, and it gives way to the picker
  // while that is open.
  if (dynamic_cast<statsShareCommands*>(cmd) == nullptr || sharePicker) return false;
  if (!m.Usage.Ready || !m.Usage.Error.empty()) return false;
  // The report is built for the selected period, so the button can come and go as the period
  // changes.
  return usageReportHasData(usageReportFor(m.Usage, usagePeriod));
}

void Settings::shareButton(tk::Ctx& c, const strs& s, const Palette& pal) {
  const float ts = textScale(c);
  tk::El b = c.Button("usageShare")
                 .Height(26 * ts)
                 .Padding(0, 12)
                 .Radius(7)
                 .Center()
                 .Shrink(0)
                 .Label(s.share)
                 .Description(s.share);
  // The colour is set after the element exists because hover is asked of the element itself.
  b.Background(b.Hovered() ? withAlpha(pal.Accent, 0.88f) : pal.Accent);
  if (b.Clicked()) {
    sharePicker = true;
    // Only an empty choice gets the default, so reopening the picker keeps the design chosen
    // before.
    if (shareTemplate.empty()) shareTemplate = "info";
  }
  b.Children([&] {
    c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
      c.Icon(icon("share", 1.8f), 14 * ts).Tint(pal.AccentText).Shrink(0);
      flatText(
          c, s.share,
          {.size = 12.5f, .lh = 16.9f, .weight = 600, .color = pal.AccentText, .natural = true});
    });
  });
}

// Returns a pointer into the cache, or null when there are no bytes or they do not decode. The
// pointer is good until a later call replaces the entry for the same id, so use it within the
// frame.
const Bitmap* Settings::previewBitmap(const std::string& id,
                                      const std::shared_ptr<const std::string>& raw) {
  if (!raw || raw->empty()) return nullptr;
  auto it = sharePreviews.find(id);
  // Compares the buffer's address, not its contents. The entry holds a shared_ptr to the bytes, so
  // that address cannot be reused by a newer preview while the entry lives. A failed decode is
  // kept as an empty bm, which stops it from being retried on every frame.
  if (it != sharePreviews.end() && it->second.raw.get() == raw.get())
    return it->second.bm ? &*it->second.bm : nullptr;
  ++decodes_;
  sharePreviewBitmap e{raw, std::nullopt};
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size());
  if (base::Result<Bitmap> bm = framework::image::Decode(bytes)) e.bm = std::move(*bm);
  // There is one entry per design: a new period or metric with a new buffer overwrites the old
  // picture.
  auto& slot = sharePreviews[id] = std::move(e);
  return slot.bm ? &*slot.bm : nullptr;
}

// The share pointer must not be null while the picker is open, because the Copy click calls
// through it.
void Settings::sharePickerView(tk::Ctx& c, statsShareCommands* share, const strs& s,
                               const Palette& pal) {
  if (!sharePicker) return;
  const float ts = textScale(c);
  auto* previews = dynamic_cast<statsSharePreviews*>(cmd);
  c.Column("sharePicker").Gap(8).Padding(10).Radius(10).Background(pal.Field).Children([&] {
    c.Row("shareActions").Gap(8).Align(tk::Align::Center).Children([&] {
      c.Text(Translate(s.lang, "Choose a design", "Выберите оформление"))
          .FontSize(13 * ts)
          .FontWeight(650)
          .TextColor(pal.Text);
      c.Spacer();
      if (textButton(c, Translate(s.lang, "Cancel", "Отмена"), false, pal, "shareCancel").Clicked())
        sharePicker = false;
      if (textButton(c, Translate(s.lang, "Copy image", "Копировать изображение"), true, pal,
                     "shareConfirm")
              .Clicked()) {
        sharePicker = false;
        share->ShareStatistics(usagePeriod, usageMetric, shareTemplate);
      }
    });
    c.Row("shareCards").Gap(10).Children([&] {
      // The word struct is needed: inside Settings the plain name shareTemplate means the member
      // string, which hides the type.
      for (const struct shareTemplate& t : ShareTemplates()) {
        const std::string id(t.id);
        // Read before this card's click is handled, so the highlight follows a new choice on the
        // next frame.
        const bool chosen = shareTemplate == id;
        const std::string title = Translate(s.lang, t.title.en, t.title.ru);
        const std::string sub = Translate(s.lang, t.subtitle.en, t.subtitle.ru);
        tk::El card = c.Button("shareTemplate:" + id)
                          .AsColumn()
                          .Padding(8)
                          .Radius(10)
                          .Gap(6)
                          .Align(tk::Align::Center)
                          .Label(title)
                          .Description(sub)
                          .Selected(chosen);
        if (chosen)
          card.Background(withAlpha(pal.Accent, 0.14f)).Border(2, pal.Accent);
        else
          card.Background(pal.Surface).Border(1, pal.Hairline);
        if (card.Clicked()) shareTemplate = id;
        card.Children([&] {
          // Previews are an optional interface of the command object; without it the cards show
          // only their text.
          if (previews != nullptr) {
            // The height is fixed and the width follows the aspect: at a text scale of 1.5 a 0.8
            // card is 225 high and 180 wide. The placeholder takes the same size, so the layout
            // does not jump when the picture arrives.
            const float h = 150 * ts, w = t.aspect * 150 * ts;
            const Bitmap* bm =
                previewBitmap(id, previews->SharePreview(usagePeriod, usageMetric, id));
            if (bm != nullptr)
              c.Image(*bm).Key("sharePreview:" + id).Size(w, h).Radius(6).Label(title);
            else
              c.Box("sharePlaceholder:" + id).Size(w, h).Radius(6).Background(pal.Press);
          }
          c.Text(title)
              .FontSize(12.5f * ts)
              .FontWeight(650)
              .TextColor(pal.Text)
              .TextAlign(framework::text::Align::Center);
          c.Text(sub)
              .FontSize(10.5f * ts)
              .TextColor(pal.Muted)
              .TextAlign(framework::text::Align::Center);
        });
      }
    });
  });
}

}  // namespace sonavel::ui
