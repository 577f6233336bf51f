// The signed-in account page's management pieces: the devices card, the
// actions row, the deletion section, the notice line, the dispatch to the
// page of a running action, and the small buttons the account pages share.
#include <ctime>

#include "ui/account_settings.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/panel.h"
#include "ui/settings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

std::string tr(const strs& s, std::string_view en, std::string_view ru) {
  return Translate(s.lang, en, ru);
}

// The search goes on after the inserted text, so a value that holds the placeholder itself is not
// expanded again: a device labelled "{name}" gives "Sign out {name}" and the loop ends. The text
// to find must not be empty, because an empty text is found at every position.
std::string replaced(std::string t, std::string_view what, std::string_view with) {
  for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + with.size()))
    t.replace(at, what.size(), with);
  return t;
}

void divider(tk::Ctx& c, const Palette& pal) {
  c.Box().Height(1).Shrink(0).Background(pal.Hairline).Role(tk::Role::Separator);
}

// The toolkit's text-scale preference for the small buttons: at most 3, 1
// when not positive.
float buttonScale(tk::Ctx& c) { return textScale(c); }

// The color is left out here. The danger and busy buttons each copy the style and set their own
// color.
const textStyle kSmallButtonText{.size = 12.5f, .lh = 16.9f, .weight = 600, .natural = true};

}  // namespace

// Gives the calendar day in the computer's time zone: 23:30 UTC shows as the next day at UTC+3. A
// default time_point counts as "not known" and gives an empty text, on which accountDevices leaves
// out its "Last active" line. Without that test the default value would print as a day at the
// start of the epoch.
std::string accountDeviceDate(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return {};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Compares the contrast of both text colors against pal.Danger and takes the higher one, so the
// label follows the palette. The comparison is strict, so white wins a tie.
Color onDanger(const Palette& pal) {
  const Color white = Color::Rgb(0xFF, 0xFF, 0xFF);
  const Color dark = Color::Rgb(0x0B, 0x0B, 0x0D);
  return ratio(dark, pal.Danger) > ratio(white, pal.Danger) ? dark : white;
}

// Draws the button and reports the click from the same call. The height follows the text scale, 26
// at scale 1 and 39 at 1.5, while the side padding stays 12. A disabled button keeps its plain
// color under the pointer and returns false, so the caller needs no second test of the flag.
bool accountDangerButton(tk::Ctx& c, std::string_view key, std::string_view label, bool disabled,
                         const Palette& pal) {
  const float t = buttonScale(c);
  tk::El b = c.Button(key);
  b.Height(26 * t).Padding(0, 12).Radius(7).Align(tk::Align::Center).Justify(tk::Justify::Center);
  b.Label(label).Description(label);
  b.Background(b.Hovered() && !disabled ? withAlpha(pal.Danger, 0.88f) : pal.Danger);
  b.Children([&] {
    textStyle st = kSmallButtonText;
    st.color = onDanger(pal);
    flatText(c, label, st);
  });
  if (disabled) {
    b.Disabled();
    return false;
  }
  return b.Clicked();
}

// Both busy and disabled block the click, but only busy draws the spinner. The Refresh button in
// accountDevices uses the difference: it spins while the devices load, and is merely disabled
// while a.Busy alone is set.
bool accountBusyButton(tk::Ctx& c, std::string_view key, std::string_view label, bool busy,
                       bool disabled, const Palette& pal) {
  const float t = buttonScale(c);
  tk::El b = c.Button(key);
  b.Height(26 * t).Padding(0, 12).Radius(7).Align(tk::Align::Center).Justify(tk::Justify::Center);
  b.Label(label).Description(label);
  b.Background(b.Hovered() && !busy && !disabled ? pal.Press : pal.Field);
  b.Children([&] {
    c.Row().Gap(2).Align(tk::Align::Center).Children([&] {
      if (busy) spinner(c, pal.Muted);
      textStyle st = kSmallButtonText;
      st.color = pal.Text;
      flatText(c, label, st);
    });
  });
  if (busy || disabled) {
    b.Disabled();
    return false;
  }
  return b.Clicked();
}

// For buttons whose visible text repeats on one page. textButton gets the short label, then
// Label() sets the full name on the element: three devices give three buttons that read "Sign
// out", each with its own device in the name.
bool accountButtonNamed(tk::Ctx& c, std::string_view key, std::string_view label,
                        std::string_view name, bool disabled, const Palette& pal) {
  tk::El b = textButton(c, label, false, pal, key);
  b.Label(name);
  if (disabled) {
    b.Disabled();
    return false;
  }
  return b.Clicked();
}

// An empty code draws nothing, the caption included, so a caller can call this before it has a
// code.
void accountCode(tk::Ctx& c, std::string_view code, std::string_view caption, float k,
                 const Palette& pal) {
  if (code.empty()) return;
  c.Text(caption).FontSize(12 * k).TextColor(pal.Muted);
  c.SelectableText("acct-code-big", code)
      .Ltr()
      .FontFamily("monospace")
      .FontSize(28 * k)
      .FontWeight(700)
      .TextColor(pal.Text);
}

// Zero, or a number without a case, draws nothing, not even the row, so a new notice needs its
// case here. The signed-out card and the signed-in card both start with this line.
void accountNoticeLine(tk::Ctx& c, const strs& s, float k, const AccountState& a,
                       const Palette& pal) {
  std::string t;
  switch (a.Notice) {
    case 1:
      t = tr(s, "Your account is deleted.", "Ваш аккаунт удалён.");
      break;
    case 2:
      t = tr(s, "Sonavel ended this session. Sign in again.",
             "Sonavel завершил этот сеанс. Войдите снова.");
      break;
    case 3:
      t = tr(s, "Your email address changed. Sonavel signed out your other devices.",
             "Ваш адрес электронной почты изменён. Sonavel завершил сеансы на ваших других "
             "устройствах.");
      break;
    default:
      return;
  }
  c.Row("acct-notice").Gap(6).Align(tk::Align::Center).Children([&] {
    c.Icon(icon("check", 2), 14 * k).TextColor(pal.Text).Shrink(0);
    c.Text(t).FontSize(12.5f * k).TextColor(pal.Text).Lines(0).Grow(1).Basis(0);
  });
}

// Draws the list from the state and changes nothing in it; refresh and revoke go out as commands.
// The cast gives null when cmd is null or does not implement accountManageCommands. The list then
// still appears, but without its Refresh and Sign out buttons.
void Settings::accountDevices(tk::Ctx& c, const strs& s, float k, const AccountState& a,
                              const Palette& pal) {
  auto* mc = dynamic_cast<accountManageCommands*>(cmd);
  accountCardBox(c, "acct-devices", pal).Children([&] {
    c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
      c.Text(tr(s, "Devices", "Устройства"))
          .FontSize(13 * k)
          .FontWeight(650)
          .TextColor(pal.Text)
          .Grow(1)
          .Basis(0);
      if (mc != nullptr && accountBusyButton(c, "acct-dev-refresh", tr(s, "Refresh", "Обновить"),
                                             a.DevicesLoading, a.DevicesLoading || a.Busy, pal))
        mc->RefreshAccountDevices();
    });
    c.Text(tr(s, "These devices are signed in to your account.",
              "Эти устройства вошли в ваш аккаунт."))
        .FontSize(12.5f * k)
        .TextColor(pal.Muted)
        .Lines(0);
    // Both conditions are needed. Devices that are already in the list stay visible without this
    // line, and a list that has loaded empty shows neither the line nor a row.
    if (!a.DevicesLoaded && a.Devices.empty())
      c.Text(tr(s, "Loading devices…", "Загрузка устройств…"))
          .Key("acct-dev-loading")
          .FontSize(12.5f * k)
          .TextColor(pal.Muted);
    for (size_t i = 0; i < a.Devices.size(); ++i) {
      const AccountDevice& d = a.Devices[i];
      // The keys of a row come from its position in the list, so they stay unique when two devices
      // have the same label.
      const std::string idx = std::to_string(i);
      // The visible line and the button name share this text, so a device without a label gets the
      // button name "Sign out Unnamed device".
      const std::string name =
          d.Label.empty() ? tr(s, "Unnamed device", "Устройство без имени") : d.Label;
      divider(c, pal);
      c.Row("acct-dev-" + idx).Gap(10).Align(tk::Align::Center).Children([&] {
        c.Column().Grow(1).Basis(0).MinWidth(0).Gap(2).Children([&] {
          c.Text(name)
              .Key("acct-dev-name-" + idx)
              .FontSize(13 * k)
              .FontWeight(600)
              .TextColor(pal.Text)
              .Lines(2)
              .MinWidth(0)
              .Ltr();
          if (d.Current) {
            c.Row("acct-dev-this-" + idx).Gap(5).Align(tk::Align::Center).Children([&] {
              c.Icon(icon("check", 2), 13 * k).TextColor(pal.Text).Shrink(0);
              c.Text(tr(s, "This device", "Это устройство")).FontSize(12 * k).TextColor(pal.Muted);
            });
          } else if (std::string date = accountDeviceDate(d.LastSeen); !date.empty()) {
            c.Text(replaced(tr(s, "Last active {date}", "Последняя активность {date}"), "{date}",
                            date))
                .Key("acct-dev-seen-" + idx)
                .FontSize(12 * k)
                .TextColor(pal.Muted);
          }
        });
        // The current device gets no button here. Its own sign-out is in the signed-in card, which
        // first asks about changes that are not synced.
        if (!d.Current && mc != nullptr &&
            accountButtonNamed(
                c, "acct-dev-out-" + idx, tr(s, "Sign out", "Выйти"),
                replaced(tr(s, "Sign out {name}", "Выйти на устройстве {name}"), "{name}", name),
                a.Busy, pal))
          mc->RevokeAccountDevice(d.ID);
      });
    }
  });
}

// Drawn inside the signed-in card, below its problem line. Without mc it draws nothing, not even
// the divider, because both buttons need a command.
void Settings::accountActions(tk::Ctx& c, const strs& s, float k, const AccountState& a,
                              const Palette& pal) {
  auto* mc = dynamic_cast<accountManageCommands*>(cmd);
  if (mc == nullptr) return;
  // Mode 1 is device linking. A parked link is still open while accountSignedIn shows its normal
  // page, so this row offers the way back to it. Until then the parked link also disables the
  // email change here and the button in accountDeleteSection.
  const bool parked = a.Mode == 1 && a.LinkParked;
  divider(c, pal);
  if (parked)
    c.Text(tr(s, "A device link is still open. Continue linking to finish it.",
              "Привязка устройства ещё не завершена. Продолжите её, чтобы завершить."))
        .Key("acct-parked-note")
        .FontSize(12.5f * k)
        .TextColor(pal.Muted)
        .Lines(0);
  c.Row("acct-actions").Gap(8).Wrap().Children([&] {
    // The key and the command are the same for a new link and for a parked one. Only the text and
    // the primary look change.
    if (accountButton(c, "acct-linkdev",
                      parked ? tr(s, "Continue linking a device", "Продолжить привязку устройства")
                             : tr(s, "Link a new device", "Привязать новое устройство"),
                      parked, a.Busy, pal))
      mc->StartAccountLinkHost();
    if (accountButton(c, "acct-chgmail", tr(s, "Change email", "Сменить почту"), false,
                      a.Busy || parked, pal))
      mc->StartAccountEmailChange();
  });
}

// The button on this card only calls StartAccountDelete. ConfirmAccountDelete is called from the
// page in accountDelete, so the deletion takes a second answer.
void Settings::accountDeleteSection(tk::Ctx& c, const strs& s, float k, const AccountState& a,
                                    const Palette& pal) {
  auto* mc = dynamic_cast<accountManageCommands*>(cmd);
  if (mc == nullptr) return;
  const bool parked = a.Mode == 1 && a.LinkParked;
  accountCardBox(c, "acct-delete-section", pal).Children([&] {
    c.Text(tr(s,
              "Sonavel deletes your account and its data on the server, and signs out every "
              "device. This cannot be undone.",
              "Sonavel удалит аккаунт и его данные на сервере и завершит сеансы на всех "
              "устройствах. Это нельзя отменить."))
        .FontSize(12.5f * k)
        .TextColor(pal.Muted)
        .Lines(0);
    c.Text(a.Sync.Active
               ? tr(s,
                    "This device returns to the library that it had before you signed in. "
                    "Account data on this device is removed.",
                    "Это устройство вернётся к библиотеке, которая была до входа в аккаунт. "
                    "Данные аккаунта на этом устройстве будут удалены.")
               : tr(s, "Data on this device stays.", "Данные на этом устройстве останутся."))
        .Key("acct-delete-local")
        .FontSize(12.5f * k)
        .TextColor(pal.Muted)
        .Lines(0);
    c.Row().Gap(8).Wrap().Children([&] {
      if (accountDangerButton(c, "acct-delete", tr(s, "Delete account", "Удалить аккаунт"),
                              a.Busy || parked, pal))
        mc->StartAccountDelete();
    });
  });
}

// accountSignedIn calls this in place of its whole page, so Mode 1 gets here only while the link
// is not parked. mc can be null: the email and deletion pages then still draw but send no command.
// A Mode without a case leaves the section empty.
void Settings::accountAction(tk::Ctx& c, const strs& s, float k, const AccountState& a,
                             const Palette& pal) {
  auto* mc = dynamic_cast<accountManageCommands*>(cmd);
  switch (a.Mode) {
    case 1:
      return accountLinkHost(c, s, mc, k, a, pal);
    case 2:
      return accountEmailChange(c, s, mc, k, a, pal);
    case 3:
      return accountDelete(c, s, mc, k, a, pal);
    default:
      return;
  }
}

}  // namespace sonavel::ui

// ---- e-mail change and account deletion ----

namespace sonavel::ui {

// One card with two phases: in phase 1 the user enters the PIN, in any other phase the new
// address. The method does not change the phase. It sends a command, and a.EmailPhase selects the
// branch when the page is drawn again.
void Settings::accountEmailChange(tk::Ctx& c, const strs& s, accountManageCommands* mc, float k,
                                  const AccountState& a, const Palette& pal) {
  auto t = [&](std::string_view en, std::string_view ru) { return Translate(s.lang, en, ru); };
  auto small = [&](std::string_view key, const std::string& txt) {
    c.Text(txt).Key(key).FontSize(12.5f * k).TextColor(pal.Muted).Lines(0);
  };
  accountCardBox(c, "acct-emailchange", pal).Children([&] {
    c.Text(t("Change email", "Сменить почту")).FontSize(13 * k).FontWeight(650).TextColor(pal.Text);
    if (a.EmailPhase == 1) {
      small("acct-newpin-lead", t("Sonavel sent a PIN to", "Sonavel отправил PIN на адрес"));
      // The address comes from the state, because accountFrameRules clears acct.newEmail when the
      // phase changes.
      c.SelectableText("acct-newpin-email", a.NewEmail)
          .Ltr()
          .FontSize(13 * k)
          .FontWeight(600)
          .TextColor(pal.Text);
      // The last argument masks the PIN while the window is not active.
      tk::El field =
          accountField(c, "acct-newpin-field", "PIN", "123456", acct.pin, k, pal, !a.WindowActive);
      accountProblemLine(c, s, k, a, pal);
      // Enter in the field does the same as the Confirm button. The button gets a.Busy as its
      // disabled argument, but the field does not, so the test stands here. Without it, a second
      // Enter would send the PIN again during a request.
      bool ok = field.Submitted() && !a.Busy;
      bool back = false, cancel = false;
      c.Row().Gap(8).Wrap().Children([&] {
        ok |= accountButton(c, "acct-newpin-ok",
                            a.Busy ? t("Signing in…", "Вход…") : t("Confirm", "Подтвердить"), true,
                            a.Busy, pal);
        back = accountButton(c, "acct-newpin-back", t("Back", "Назад"), false, a.Busy, pal);
        cancel = accountButton(c, "acct-newpin-cancel", t("Cancel", "Отмена"), false, a.Busy, pal);
      });
      if (mc == nullptr) return;
      if (ok) mc->ConfirmAccountNewEmail(acct.pin);
      if (back) mc->BackAccountEmailChange();
      if (cancel) mc->CloseAccountAction();
      return;
    }
    tk::El field = accountField(c, "acct-newemail-field",
                                t("New email address", "Новый адрес электронной почты"),
                                "you@example.com", acct.newEmail, k, pal, false);
    small("acct-newemail-help",
          t("Sonavel sends a 6-digit PIN to the new address. After the change, Sonavel signs out "
            "your other devices.",
            "Sonavel отправит на новый адрес PIN из 6 цифр. После смены Sonavel завершит сеансы "
            "на ваших других устройствах."));
    accountProblemLine(c, s, k, a, pal);
    bool send = field.Submitted() && !a.Busy;
    bool cancel = false;
    c.Row().Gap(8).Wrap().Children([&] {
      send |= accountButton(c, "acct-newemail-send",
                            a.Busy ? t("Sending…", "Отправка…") : t("Send PIN", "Отправить PIN"),
                            true, a.Busy, pal);
      // Unlike Cancel in the PIN phase, this one stays enabled while a.Busy is set, so the user
      // can leave while the PIN is being sent.
      cancel = accountButton(c, "acct-newemail-cancel", t("Cancel", "Отмена"), false, false, pal);
    });
    if (mc == nullptr) return;
    if (send) mc->SubmitAccountNewEmail(acct.newEmail);
    if (cancel) mc->CloseAccountAction();
  });
}

// Cancel is the primary button, and accountFocusView names it as the target of the focus, so the
// focus does not land on the button that deletes. While a.Busy is set, both buttons are disabled
// and the page offers no way out.
void Settings::accountDelete(tk::Ctx& c, const strs& s, accountManageCommands* mc, float k,
                             const AccountState& a, const Palette& pal) {
  auto t = [&](std::string_view en, std::string_view ru) { return Translate(s.lang, en, ru); };
  auto small = [&](std::string_view key, const std::string& txt) {
    c.Text(txt).Key(key).FontSize(12.5f * k).TextColor(pal.Muted).Lines(0);
  };
  const std::string title = t("Delete your account?", "Удалить аккаунт?");
  accountCardBox(c, "acct-delete-card", pal).Children([&] {
    c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
      c.Icon(icon("warn", 1.8f), 18 * k).TextColor(pal.Danger).Shrink(0);
      c.Text(title).FontSize(13 * k).FontWeight(650).TextColor(pal.Text).Grow(1).Basis(0);
    });
    c.Text(t("Sonavel deletes your account at once. This is permanent. Sonavel cannot undo it.",
             "Sonavel удалит ваш аккаунт сразу. Это необратимо. Sonavel не сможет его вернуть."))
        .FontSize(12.5f * k)
        .TextColor(pal.Text)
        .Lines(0);
    small("acct-delete-backups", t("Backups keep a copy for 4 weeks at most.",
                                   "Резервные копии хранят копию не дольше 4 недель."));
    small("acct-delete-device",
          t("Your stations and settings stay on this device. Sonavel signs out all devices of the "
            "account.",
            "Ваши станции и настройки остаются на этом устройстве. Sonavel завершит сеансы на "
            "всех устройствах аккаунта."));
    accountProblemLine(c, s, k, a, pal);
    bool cancel = false, ok = false;
    c.Row().Gap(8).Wrap().Children([&] {
      // The page opens with the focus on Cancel: a screen reader says what
      // it answers.
      tk::El no = textButton(c, t("Cancel", "Отмена"), true, pal, "acct-delete-cancel");
      no.GetNode().access.description = title;
      // accountButton would handle the disabled state, but it returns only the click. This button
      // needs its element for the description above, so the two cases are written out.
      if (a.Busy)
        no.Disabled();
      else
        cancel = no.Clicked();
      ok = accountButton(c, "acct-delete-ok",
                         a.Busy ? t("Deleting…", "Удаление…")
                                : t("Delete account permanently", "Удалить аккаунт навсегда"),
                         false, a.Busy, pal);
    });
    if (mc == nullptr) return;
    if (cancel) mc->CloseAccountAction();
    if (ok) mc->ConfirmAccountDelete();
  });
}

}  // namespace sonavel::ui
