/*
 * Draws a settings row with country and language pickers, reading their data anew on each call and
 * passing a choice to the command object.
 */
#include "ui/flat_text.h"
#include "ui/popular.h"
#include "ui/settings.h"

namespace sonavel::ui {

void Settings::popularRow(framework::ui::Ctx& c, const strs& s, const Palette& pal) {
  auto* setter = dynamic_cast<popularLocaleSetter*>(cmd);
  // The row needs both data sources and a command object that can store the locale.
  if (!popular || !stations || setter == nullptr) return;
  const float ts = textScale(c);
  c.Column("row:popular").Gap(4).Children([&] {
    c.Text(s.x().popSettingsRow);
    c.Row().Gap(16).Children([&] {
      if (facets) picks.facets = facets();
      const app::SharedList<catalog::Station> list = stations();
      const app::PopularBlock block = popular();
      // A refused locale leaves the block as it was; the next frame shows it.
      popularPickers(
          c, picks, s, list,
          [setter](const std::string& country, const std::string& language) {
            (void)setter->SetPopularLocale(country, language);
          },
          180 * ts, block, pal);
    });
  });
}

}  // namespace sonavel::ui
