/*
 * Builds the question that asks the user to accept a LAN server's certificate, and the bottom
 * sheet that can hold it. The sheet takes its content as a callback and the content does not know
 * what frames it, so another dialog can show the same body. Control returns to the caller through
 * the two button callbacks. Neither button touches the flag that keeps the sheet open, so a
 * callback that should close the sheet has to clear that flag itself.
 */
#include "ui/lan_trust_view.h"

#include <string>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/lan_fingerprint.h"
#include "ui/messages.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace tk = framework::ui;

void lanTrustContent(tk::Ctx& c, const strs& s, std::string_view prefix,
                     std::string_view serverName, std::string_view fingerprint,
                     const std::function<void()>& cancel, float scale, const Palette& pal,
                     const std::function<void()>& trust) {
  // An owned copy, because the child keys are made by appending to it and a string_view has no
  // operator+ for that.
  std::string pre(prefix);
  const textStyle caption{.size = 11.5f, .lh = 15, .weight = 600, .color = pal.Muted};
  // Shrink(1) with MinHeight(0) lets the scroller become smaller than its content. Without them a
  // long text in a low window would push the buttons past the sheet's height limit instead of
  // scrolling.
  c.Scroll(pre + "body", c.State<tk::ScrollState>(pre + "body/scroll"))
      .Shrink(1)
      .MinHeight(0)
      .Children([&] {
        c.Column().Padding(framework::Insets{14, 12, 14, 12}).Gap(10).Children([&] {
          c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
            c.Icon(icon("lock", 1.8f), 18).TextColor(pal.Text).Shrink(0);
            flatText(c, i18n{"Trust this server?", "Доверять этому серверу?"}.in(s),
                     {.size = 15, .lh = 20, .weight = 650, .color = pal.Text})
                .Grow(1)
                .MinWidth(0);
          });
          c.Text(i18n{"This server uses a certificate that Sonavel cannot check. On the server "
                      "computer open Sonavel: Settings, Server, Security. Trust it only if the "
                      "code there is the same. If the codes differ, tap Cancel.",
                      "Сервер использует сертификат, который Sonavel не может проверить. На "
                      "компьютере сервера откройте Sonavel: Настройки, Сервер, Безопасность. "
                      "Доверяйте ему, только если код там совпадает. Если коды различаются, "
                      "нажмите «Отмена»."}
                     .in(s))
              .Lines(0)
              .MinWidth(0)
              .FontSize(12.5f * scale)
              .TextColor(pal.Muted);
          c.Column().Gap(2).Children([&] {
            flatText(c, i18n{"Server", "Сервер"}.in(s), caption);
            flatText(c, serverName, {.size = 14, .lh = 19, .weight = 600, .color = pal.Text});
            flatText(c, "SHA-256", caption).Margin(framework::Insets{6, 0, 0, 0});
            lanFingerprintView(c, pre + "fp", fingerprint, "SHA-256", 12.5f * scale, pal.Text);
          });
          c.Row()
              .Gap(8)
              .Justify(tk::Justify::End)
              .Padding(framework::Insets{4, 0, 0, 0})
              .Children([&] {
                // An empty callback is allowed: the button is still drawn and a click on it does
                // nothing.
                if (textButton(c, s.t("cancel"), false, pal, pre + "cancel").Clicked() && cancel) {
                  cancel();
                }
                if (textButton(c, i18n{"Trust", "Доверять"}.in(s), true, pal, pre + "yes")
                        .Clicked() &&
                    trust) {
                  trust();
                }
              });
        });
      });
}

bool lanSheet(tk::Ctx& c, std::string_view key, bool& open, std::string_view label,
              const Palette& pal, std::string_view firstFocus, const std::function<void()>& body) {
  // Falls back to 620 while the context reports no height. A limit of zero would otherwise squeeze
  // the sheet to nothing.
  float viewH = c.Height() > 0 ? c.Height() : 620;
  tk::DialogOpts o;
  o.placement = tk::DialogPlacement::Bottom;
  o.initialFocus = std::string(firstFocus);
  // The column needs a key of its own beside the dialog's: "lantrustdlg" gives "lantrustdlgsheet".
  std::string sheetKey = std::string(key) + "sheet";
  return c.Dialog(
      key, open,
      [&] {
        c.Column(sheetKey)
            .MaxHeight(0.85f * viewH)
            .Background(pal.PanelSolid)
            .Border(framework::Insets{1, 0, 0, 0}, pal.Hairline)
            .Clip()
            .Shadow({.x = 0, .y = -6, .blur = 24, .color = framework::Color::Rgba(0, 0, 0, 0x38)})
            .Label(label)
            .Children(body);
      },
      o);
}

}  // namespace sonavel::ui
