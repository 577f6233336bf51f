/*
 * Builds the version gate from one snapshot of the model taken at the start of each pass, so the
 * texts, the choice of buttons and the download address agree with one another. Labels are
 * translated with their placeholder still in them and filled in afterwards, which lets each
 * language put the number where it wants. Clicks are read while the buttons are being built, so
 * the callbacks run inside View.
 */
#include "ui/version_gate.h"

#include <optional>
#include <string_view>

#include "ui/flat_text.h"
#include "ui/genre_art.h"
#include "ui/palette.h"
#include "ui/syscard.h"
#include "ui/texts.h"

namespace sonavel::ui {

namespace {

// The first "{version}" of `text` replaced by `v`.
std::string withVersion(std::string text, std::string_view v) {
  // The 9 is the length of "{version}". Text without the placeholder comes back unchanged.
  if (auto p = text.find("{version}"); p != std::string::npos) text.replace(p, 9, v);
  return text;
}

}  // namespace

void VersionGate::View(tk::Ctx& c) const {
  // Calling an empty std::function throws, so without a model the gate shows empty versions and no
  // install button.
  const VersionGateModel m = model ? model() : VersionGateModel{};
  const strs& s = stringsFor(c.Language());
  const Palette pal = BasePalette(c.Theme().dark);
  const float ts = textScale(c);
  auto tr = [&](std::string_view en, std::string_view ru) { return Translate(s.lang, en, ru); };
  c.Root().Background(pal.PanelSolid).TextColor(pal.Text).FontSize(13 * ts);
  c.Column("versiongate").Grow(1).Padding(28, 24).Gap(12).Align(tk::Align::Center).Children([&] {
    if (std::optional<Bitmap> icon = appIcon()) {
      c.Image(*icon).Key("gateicon").Size(64 * ts, 64 * ts).Radius(14 * ts).Label(s.appIcon);
    }
    c.Text(tr("Update Required", "Требуется обновление"))
        .Key("gatetitle")
        .FontSize(17 * ts)
        .FontWeight(650)
        .TextAlign(framework::text::Align::Center);
    c.Text(tr("This version of Sonavel is no longer supported. Please download the latest "
              "version to continue listening.",
              "Эта версия Sonavel больше не поддерживается. Скачайте последнюю версию, чтобы "
              "продолжить слушать."))
        .Key("gatemessage")
        .FontSize(13 * ts)
        .TextColor(pal.Muted)
        .TextAlign(framework::text::Align::Center)
        .Lines(0);
    c.Column("gateversions").Gap(4).Align(tk::Align::Center).Children([&] {
      // The pointers lead into `m`, which lives until View returns.
      const std::pair<std::string, const std::string*> lines[] = {
          {tr("Your version: {version}", "Ваша версия: {version}"), &m.CurrentVersion},
          {tr("Minimum supported: {version}", "Минимальная поддерживаемая: {version}"),
           &m.MinimumVersion},
          {tr("Latest version: {version}", "Последняя версия: {version}"), &m.LatestVersion},
      };
      for (const auto& [text, v] : lines) {
        c.Text(withVersion(text, *v))
            .FontSize(12 * ts)
            .TextColor(pal.Muted)
            .TextAlign(framework::text::Align::Center);
      }
    });
    c.Spacer();
    if (m.CanInstall) {
      // The button comes first in the condition because calling textButton is what builds it; with
      // `onInstall` tested first, an empty callback would also remove the button.
      if (textButton(c, tr("Install Update", "Установить обновление"), true, pal, "install")
              .Clicked() &&
          onInstall) {
        onInstall();
      }
    }
    if (textButton(c, tr("Download", "Скачать"), true, pal, "download").Clicked() && onDownload) {
      onDownload(m.DownloadURL);
    }
  });
}

}  // namespace sonavel::ui
