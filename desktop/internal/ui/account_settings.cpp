// The account section's dispatcher and its sign-in pages.
#include "ui/account_settings.h"

#include <array>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/settings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

std::string tr(const strs& s, std::string_view en, std::string_view ru) {
  return Translate(s.lang, en, ru);
}

// A "{n}" template in the language, with every "{n}" replaced by n.
std::string trN(const strs& s, std::string_view en, std::string_view ru, int64_t n) {
  std::string t = tr(s, en, ru);
  const std::string num = std::to_string(n);
  for (size_t at = t.find("{n}"); at != std::string::npos; at = t.find("{n}", at + num.size()))
    t.replace(at, 3, num);
  return t;
}

// One row of kProblemTexts. The views point into string literals, which live as long as the
// program. problemText takes the first row with a matching code, so the order matters only if a
// code stands twice. The number of rows is part of the array's type: a new row needs a higher
// count, and a count that is too high adds an empty row with code 0, a code that problemText
// answers before its search.
struct problemEntry {
  int code;
  std::string_view en, ru;
};

// Code 5 has no entry: its text always comes with or without a wait.
constexpr std::array<problemEntry, 22> kProblemTexts{{
    {1, "Enter a valid email address.", "Введите корректный адрес электронной почты."},
    {2,
     "Use the ASCII form of the address. For a domain with special letters, write its punycode "
     "form (xn--…).",
     "Используйте ASCII-форму адреса. Для домена с особыми буквами укажите форму punycode "
     "(xn--…)."},
    {3, "The PIN has 6 digits.", "PIN состоит из 6 цифр."},
    {4, "The PIN is wrong, expired, or already used. Request a new PIN.",
     "PIN неверный, устарел или уже использован. Запросите новый."},
    {6, "Sonavel could not reach the service. Check your connection.",
     "Sonavel не смог связаться с сервисом. Проверьте соединение."},
    {7, "No answer from the service. The PIN may be used. Request a new PIN.",
     "Нет ответа от сервиса. PIN мог быть использован. Запросите новый."},
    {8, "The account service is not available now. Try again later.",
     "Сервис аккаунтов сейчас недоступен. Повторите позже."},
    {9, "Something went wrong. Try again later.", "Что-то пошло не так. Повторите позже."},
    {10, "Sonavel could not remove the saved session from the system secret store.",
     "Sonavel не смог удалить сохранённый сеанс из хранилища секретов системы."},
    {11, "Sonavel could not load the devices. Try again.",
     "Sonavel не смог загрузить устройства. Повторите."},
    {12, "No answer from the service. The device is still in the list. Try again.",
     "Нет ответа от сервиса. Устройство всё ещё в списке. Повторите."},
    {13, "The service still asks for a new PIN. Try again later.",
     "Сервис по-прежнему просит новый PIN. Повторите позже."},
    {14, "Three links are open already. Wait a few minutes.",
     "Уже открыто три ссылки. Подождите несколько минут."},
    {15, "This is not a Sonavel device link. Copy the link again.",
     "Это не ссылка устройства Sonavel. Скопируйте ссылку снова."},
    {16,
     "The link is not valid, ended, or already used. A link lives about 60 seconds after "
     "creation. Create a new link on the other device.",
     "Ссылка недействительна, закончилась или уже использована. Ссылка живёт около 60 секунд "
     "после создания. Создайте новую на другом устройстве."},
    {17,
     "No answer from the service. The link may be used. Create a new link, or sign in with an "
     "email PIN.",
     "Нет ответа от сервиса. Ссылка могла быть использована. Создайте новую ссылку или войдите "
     "по PIN из почты."},
    {18, "Sonavel could not change the address. Request a new PIN or use another address.",
     "Sonavel не смог сменить адрес. Запросите новый PIN или укажите другой адрес."},
    {19, "No answer from the service. Sonavel checked: your account still exists. Try again.",
     "Нет ответа от сервиса. Sonavel проверил: ваш аккаунт всё ещё существует. Повторите."},
    {20,
     "No answer from the service. Sonavel does not know if the account is deleted. Check again "
     "later.",
     "Нет ответа от сервиса. Sonavel не знает, удалён ли аккаунт. Проверьте позже."},
    {21,
     "The service is busy. Sonavel does not know if it used your PIN. Try again. If the PIN "
     "fails, request a new PIN.",
     "Сервис занят. Sonavel не знает, использован ли PIN. Повторите. Если PIN не подойдёт, "
     "запросите новый."},
    {22,
     "The service is busy. Sonavel does not know if the link was used. Try again now. If it "
     "fails, create a new link.",
     "Сервис занят. Sonavel не знает, использована ли ссылка. Повторите сейчас. Если не "
     "получится, создайте новую ссылку."},
    {23, "No connection. Nothing was sent. Check your internet connection and try again.",
     "Нет соединения. Ничего не отправлено. Проверьте интернет и повторите."},
}};

constexpr std::string_view kEmailPlaceholder = "you@example.com";
constexpr std::string_view kPINPlaceholder = "123456";

}  // namespace

// An empty result means that there is nothing to report: accountProblemLine draws no row and
// account() announces nothing. That covers code 0 and also a code with neither a case nor a row in
// the table, so a new code needs its text before a user can see it.
std::string problemText(const strs& s, const AccountState& a) {
  const int64_t n = a.WaitSeconds;
  switch (a.Problem) {
    case 0:
      return {};
    case 5:
      if (n > 0)
        return trN(s, "Too many requests. Try again in {n} s.",
                   "Слишком много запросов. Повторите через {n} с.", n);
      return tr(s, "Too many requests. Try again later.",
                "Слишком много запросов. Повторите позже.");
    // Code 8 with WaitSeconds 30 ends with "Try again in 30 s." With 0 or less, the break leads to
    // the table, which holds the text without a time. Code 21 works the same way.
    case 8:
      if (n > 0)
        return trN(s, "The account service is busy. Try again in {n} s.",
                   "Сервис аккаунтов занят. Повторите через {n} с.", n);
      break;
    case 21:
      if (n > 0)
        return trN(s,
                   "The service is busy. Sonavel does not know if it used your PIN. Try again in "
                   "{n} s. If the PIN fails, request a new PIN.",
                   "Сервис занят. Sonavel не знает, использован ли PIN. Повторите через {n} с. "
                   "Если PIN не подойдёт, запросите новый.",
                   n);
      break;
    default:
      break;
  }
  for (const problemEntry& e : kProblemTexts)
    if (e.code == a.Problem) return tr(s, e.en, e.ru);
  return {};
}

// Packs what defines a page into one number, so accountFrameRules can detect a change with one
// comparison. Step 3, Mode 2 and EmailPhase 1 give 321000; Step 3, Mode 1 and Link.Phase 2 give
// 310020. The parts stay apart only while Mode and EmailPhase are 0 to 9 and Link.Phase is 0 to
// 99. LinkParked is not included, so parking a link does not start a new stage.
int accountResetKey(const AccountState& a) {
  return a.Step * 100000 + a.Mode * 10000 + a.EmailPhase * 1000 + a.Link.Phase * 10 +
         (a.Reauth ? 1 : 0);
}

// account() calls this before it draws anything. In the other order, one frame of the new page
// would still show the text typed on the page before. The function only changes v, the view's own
// memory; the account state is read.
void accountFrameRules(accountView& v, const AccountState& a) {
  // A new step also gives a new key, so the block below runs too. What this block adds is the rule
  // for v.email: it is kept when step 1 begins and cleared when any other step begins.
  if (a.Step != v.step) {
    v.step = a.Step;
    v.focus = true;
    v.pin.clear();
    if (a.Step != 1) v.email.clear();
  }
  // A new stage starts with empty fields, no open sign-out question and no open sync page. When
  // EmailPhase goes from 0 to 1, the key grows by 1000: the typed address is cleared and the PIN
  // field gets the focus.
  if (int k = accountResetKey(a); k != v.stage) {
    v.stage = k;
    v.focus = true;
    v.pin.clear();
    v.newEmail.clear();
    v.link.clear();
    v.focusKey.clear();
    v.confirmSignOut = false;
    v.page = 0;
  }
  if (a.Mode != 1) v.linkTab = 0;
  // This test stands outside the block above because parking a link leaves the key unchanged.
  // linkShown survives only while Mode is 1, Link.Phase is 2 and the link is not parked.
  if (!(a.Mode == 1 && a.Link.Phase == 2 && !a.LinkParked)) v.linkShown.clear();
}

// Tells the focus hand-over which page is on screen. The strings are the name of the page, the key
// of the control to focus, and the key to fall back on. The tests must follow those in account()
// and accountSignedIn(), and the keys must match the ones that the controls are drawn with, or the
// focus is sent to a control that is not there.
focusHandOver::View accountFocusView(const AccountState& a, const accountView& v) {
  // Nothing else there: the section's item in the settings list.
  const std::string section = "sec:account";
  // An open sync page covers every step, so it is tested first, as in account(). The number is
  // part of the name: page 2 gives "sync2", a different view from "sync1".
  if (v.page != 0) return {"sync" + std::to_string(v.page), "sync-back", section};
  switch (a.Step) {
    case 1:
      return {"email", "acct-email-field", section};
    case 2:
      return {"pin", "acct-pin-field", section};
    case 3:
      break;
    case 4:
      return {"claim", "acct-link-field", section};
    case 5:
      return {"claim-code", "acct-link-cancel", section};
    case 6:
      return {"claim-ended", "acct-link-retry", section};
    default:
      // The signed-out card names no control of its own. Its fallback is the Sign in button, not
      // the item in the settings list.
      return {"card", "", "acct-start"};
  }
  if (a.Mode == 0 || (a.Mode == 1 && a.LinkParked)) {
    // The sign-out question counts as a view of its own, so the focus can move to its Cancel
    // button when it opens. The conditions repeat those under which accountSignedIn draws it.
    if (v.confirmSignOut && a.Sync.Active && a.Sync.Pending > 0)
      return {"signout", "acct-signout-cancel", section};
    return {"signedin", "", section};
  }
  switch (a.Mode) {
    case 1:
      return {"linkhost", "acct-link-back", section};
    case 2:
      return a.EmailPhase == 1 ? focusHandOver::View{"newpin", "acct-newpin-field", section}
                               : focusHandOver::View{"newemail", "acct-newemail-field", section};
    case 3:
      // The safe choice, which is also the page's primary button.
      return {"delete", "acct-delete-cancel", section};
    default:
      return {"action", "", section};
  }
}

// Gives only the frame. The caller adds the content to the returned element with Children.
tk::El accountCardBox(tk::Ctx& c, std::string_view key, const Palette& pal) {
  return c.Column(key)
      .Padding(16)
      .Gap(12)
      .Radius(10)
      .Background(pal.Surface)
      .Border(1, pal.Hairline);
}

// Returns false whenever disabled is set, so a caller can pass a.Busy and use the result as it is.
// Callers that need the element itself, for a description or an alignment, use textButton
// directly.
bool accountButton(tk::Ctx& c, std::string_view key, std::string_view label, bool primary,
                   bool disabled, const Palette& pal) {
  tk::El b = textButton(c, label, primary, pal, key);
  if (disabled) {
    b.Disabled();
    return false;
  }
  return b.Clicked();
}

void accountProblemLine(tk::Ctx& c, const strs& s, float k, const AccountState& a,
                        const Palette& pal) {
  std::string t = problemText(s, a);
  if (t.empty()) return;
  c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
    c.Icon(icon("warn", 1.8f), 14 * k).TextColor(pal.Danger).Shrink(0);
    c.Text(t).FontSize(12.5f * k).TextColor(pal.Danger).Lines(0).Grow(1).Basis(0);
  });
}

// The input gets text by reference, so the string must outlive the frame; the account pages pass
// members of acct. The returned element is the input, not the row, so that the caller can ask it
// for Submitted().
tk::El Settings::accountField(tk::Ctx& c, std::string_view key, std::string_view label,
                              std::string_view placeholder, std::string& text, float k,
                              const Palette& pal, bool masked) {
  c.Text(label).FontSize(12 * k).FontWeight(500).TextColor(pal.Muted);
  // The input is created inside the Children callback, but the border and the return value need it
  // afterwards. The optional carries it out, which relies on Children running the callback before
  // it returns.
  std::optional<tk::El> input;
  tk::El row =
      c.Row()
          .Height(34 * k)
          .Shrink(0)
          .Padding(0, 10)
          .Radius(8)
          .Background(pal.Field)
          .Align(tk::Align::Center)
          .Children([&] {
            tk::TextOpts o;
            o.placeholder = std::string(placeholder);
            o.masked = masked;
            input =
                c.TextInput(key, text, o).FontSize(14 * k).TextColor(pal.Text).Label(label).Grow(1);
            // The first field drawn after a request takes the focus and uses the request up.
            // Without the reset, the field would take the focus back on every frame.
            if (acct.focus) {
              acct.focus = false;
              input->Focus();
            }
          });
  if (input->Focused()) row.Border(2, pal.Accent);
  return *input;
}

// The entry point for the whole section. The order matters: the frame rules clear old input first,
// then the problem is announced, the focus view is registered, and one page is drawn. An open sync
// page comes before the step, and a step without a case, 0 included, shows the signed-out card.
// The text scale is read once and passed on as k, so the parts of a page scale alike.
void Settings::account(tk::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal) {
  const AccountState& a = m.Account;
  auto* ac = dynamic_cast<accountCommands*>(cmd);
  accountFrameRules(acct, a);
  const float k = textScale(c);
  // The text is announced only when it changes; otherwise a screen reader would hear it on every
  // frame. The empty text is stored too, so a problem that goes away and comes back is announced
  // again. For codes 5, 8 and 21, a new positive WaitSeconds changes the text and is announced as
  // well.
  if (std::string t = problemText(s, a); t != acct.announced) {
    acct.announced = t;
    if (!t.empty()) c.Announce(t);
  }
  // The callback keeps its own copy of the account state and does not depend on m. It reads acct
  // through this, so it sees the view as it is when the callback runs.
  acctFocus_.Frame(c, "account", [this, a] { return accountFocusView(a, acct); });
  c.Column("account").Gap(10).Children([&] {
    if (acct.page != 0) return accountSyncPageView(c, a.Sync, s, k, pal);
    switch (a.Step) {
      case 1:
        return accountEmail(c, s, a, ac, k, pal);
      case 2:
        return accountPIN(c, s, a, ac, k, pal);
      case 3:
        return accountSignedIn(c, s, ac, k, a, pal);
      case 4:
      case 5:
      case 6:
        return accountLinkClaim(c, s, ac, k, a, pal);
      default:
        return accountCard(c, s, a, ac, k, pal);
    }
  });
}

// The page without a session. Its two buttons depend on two interfaces of the same cmd: Sign in
// needs ac and linking needs mc, and each is left out when its cast gave null. The sync rows below
// appear without an account too.
void Settings::accountCard(tk::Ctx& c, const strs& s, const AccountState& a, accountCommands* ac,
                           float k, const Palette& pal) {
  auto* mc = dynamic_cast<accountManageCommands*>(cmd);
  accountCardBox(c, "acct-card", pal).Children([&] {
    accountNoticeLine(c, s, k, a, pal);
    c.Row().Gap(12).Align(tk::Align::Center).Children([&] {
      c.Row()
          .Size(40 * k, 40 * k)
          .Radius(20 * k)
          .Background(pal.Field)
          .Shrink(0)
          .Align(tk::Align::Center)
          .Justify(tk::Justify::Center)
          .Children([&] { c.Icon(icon("user", 1.7f), 20 * k).TextColor(pal.Text); });
      c.Column().Grow(1).Basis(0).Gap(2).Children([&] {
        c.Text(tr(s, "Sonavel account", "Аккаунт Sonavel"))
            .FontSize(13 * k)
            .FontWeight(650)
            .TextColor(pal.Text);
        c.Text(tr(s, "Optional. Sonavel works fully without an account.",
                  "Необязательно. Sonavel полностью работает без аккаунта."))
            .FontSize(12.5f * k)
            .TextColor(pal.Muted)
            .Lines(0);
      });
      // accountFocusView names the key "acct-start", so a new key must be changed there as well.
      if (ac != nullptr &&
          accountButton(c, "acct-start", tr(s, "Sign in", "Войти"), true, false, pal))
        ac->StartAccountSignIn();
    });
    c.Row().Height(1).Background(pal.Hairline).Shrink(0);
    c.Text(tr(s, "You sign in with a PIN that Sonavel sends to your email address.",
              "Вы входите по PIN, который Sonavel отправляет на вашу почту."))
        .FontSize(12.5f * k)
        .TextColor(pal.Muted)
        .Lines(0);
    if (mc != nullptr) {
      tk::El b = textButton(c, tr(s, "Link from another device", "Привязать с другого устройства"),
                            false, pal, "acct-linkfrom");
      b.AlignSelf(tk::Align::Start);
      if (b.Clicked()) mc->StartAccountLinkClaim();
    }
  });
  accountCardBox(c, "acct-sync-rows", pal).Children([&] {
    accountSyncRowsView(c, a.Sync, s, k, pal);
  });
}

// Step 1, for a first sign-in and for a new PIN before a protected action. a.Reauth changes only
// the heading and the help text; the field, the buttons and the commands are the same.
void Settings::accountEmail(tk::Ctx& c, const strs& s, const AccountState& a, accountCommands* ac,
                            float k, const Palette& pal) {
  accountCardBox(c, "acct-email", pal).Children([&] {
    c.Text(a.Reauth ? tr(s, "Confirm it is you", "Подтвердите, что это вы")
                    : tr(s, "Sign in with email", "Вход по электронной почте"))
        .FontSize(13 * k)
        .FontWeight(650)
        .TextColor(pal.Text);
    tk::El field =
        accountField(c, "acct-email-field", tr(s, "Email address", "Адрес электронной почты"),
                     kEmailPlaceholder, acct.email, k, pal, false);
    c.Text(a.Reauth ? tr(s,
                         "For this action, Sonavel needs a new PIN. Enter the email address of "
                         "your account.",
                         "Для этого действия Sonavel нужен новый PIN. Введите адрес электронной "
                         "почты вашего аккаунта.")
                    : tr(s,
                         "Sonavel sends a 6-digit PIN to this address. Sonavel cannot recover an "
                         "account without access to its mailbox.",
                         "Sonavel отправит на этот адрес PIN из 6 цифр. Без доступа к почте "
                         "Sonavel не может восстановить аккаунт."))
        .FontSize(12.5f * k)
        .TextColor(pal.Muted)
        .Lines(0);
    accountProblemLine(c, s, k, a, pal);
    // As on the other pages with a field, Enter needs its own test of a.Busy, because only the
    // button is disabled during a request.
    bool send = field.Submitted() && !a.Busy;
    bool cancel = false;
    c.Row().Gap(8).Children([&] {
      // The |= operator calls accountButton even when send is already true. With || the button
      // would not be drawn in the frame in which the user presses Enter.
      send |= accountButton(
          c, "acct-send",
          a.Busy ? tr(s, "Sending…", "Отправка…") : tr(s, "Send PIN", "Отправить PIN"), true,
          a.Busy, pal);
      // Cancel stays enabled during a request, so a slow answer does not hold the user on this
      // page.
      cancel = accountButton(c, "acct-cancel", tr(s, "Cancel", "Отмена"), false, false, pal);
    });
    if (ac == nullptr) return;
    if (send) ac->RequestAccountPIN(acct.email);
    if (cancel) ac->CancelAccountSignIn();
  });
}

// Step 2. The address shown is a.Email, because accountFrameRules has cleared the typed one at the
// change of step. For the same reason the PIN field starts empty.
void Settings::accountPIN(tk::Ctx& c, const strs& s, const AccountState& a, accountCommands* ac,
                          float k, const Palette& pal) {
  accountCardBox(c, "acct-pin", pal).Children([&] {
    c.Text(a.Reauth ? tr(s, "Confirm it is you", "Подтвердите, что это вы")
                    : tr(s, "Enter the PIN", "Введите PIN"))
        .FontSize(13 * k)
        .FontWeight(650)
        .TextColor(pal.Text);
    c.Text(tr(s, "Sonavel sent a PIN to", "Sonavel отправил PIN на адрес"))
        .FontSize(12.5f * k)
        .TextColor(pal.Muted);
    c.SelectableText("acct-pin-email", a.Email)
        .Ltr()
        .FontSize(13 * k)
        .FontWeight(600)
        .TextColor(pal.Text);
    tk::El field = accountField(c, "acct-pin-field", "PIN", kPINPlaceholder, acct.pin, k, pal,
                                !a.WindowActive);
    accountProblemLine(c, s, k, a, pal);
    // A default ResendAt means that there is no wait. With ResendAt 20 seconds ahead, the resend
    // button is disabled and the note below appears. At the exact time the comparison is false and
    // the button works again.
    const bool waiting =
        a.ResendAt != std::chrono::system_clock::time_point{} && accountNow() < a.ResendAt;
    bool verify = field.Submitted() && !a.Busy;
    bool back = false, resend = false;
    c.Row().Gap(8).Children([&] {
      // Busy comes first, so a running request reads "Signing in…" during a new confirmation too.
      std::string label = a.Busy     ? tr(s, "Signing in…", "Вход…")
                          : a.Reauth ? tr(s, "Confirm", "Подтвердить")
                                     : tr(s, "Sign in", "Войти");
      verify |= accountButton(c, "acct-verify", label, true, a.Busy, pal);
      back = accountButton(c, "acct-back", tr(s, "Back", "Назад"), false, a.Busy, pal);
      resend = accountButton(c, "acct-resend", tr(s, "Send a new PIN", "Отправить новый PIN"),
                             false, a.Busy || waiting, pal);
    });
    if (waiting)
      c.Text(
           tr(s, "You can ask for a new PIN in a moment.", "Новый PIN можно запросить чуть позже."))
          .FontSize(12 * k)
          .TextColor(pal.Muted)
          .Lines(0);
    // The clicks are kept in flags and sent after the last control is drawn, so a command that
    // changes the state does not do so halfway through the page. Without ac the page still draws,
    // but its buttons do nothing.
    if (ac == nullptr) return;
    if (verify) ac->VerifyAccountPIN(acct.pin);
    if (back) ac->BackAccountSignIn();
    if (resend) ac->ResendAccountPIN();
  });
}

// trN is in the unnamed namespace, so other files cannot call it. This function gives them the
// same "{n}" replacement.
std::string syncCountText(std::string_view en, std::string_view ru, const strs& s, int64_t n) {
  return trN(s, en, ru, n);
}

// Empty while sync is not active, which makes accountSyncStatus draw nothing. y.Problem has its
// own numbers, separate from a.Problem: 1 is full storage here, but an invalid email address in
// kProblemTexts. It is read only in states 3 and 4, and a value without a case, such as 3, gets
// the general text about paused sync.
std::string syncStatusText(const AccountSync& y, const strs& s) {
  if (!y.Active) return {};
  switch (y.State) {
    case 1:
      return tr(s, "Syncing…", "Синхронизация…");
    case 2:
      return tr(s,
                "Sonavel cannot reach the service. Your changes stay on this device. Sonavel "
                "tries again.",
                "Sonavel не может связаться с сервисом. Изменения остаются на этом устройстве. "
                "Sonavel повторит попытку.");
    case 3:
    case 4:
      switch (y.Problem) {
        case 1:
          return tr(s, "Your account storage is full. Delete data to continue to sync.",
                    "Хранилище аккаунта заполнено. Удалите данные, чтобы продолжить "
                    "синхронизацию.");
        case 2:
          return tr(s, "Update Sonavel to continue to sync. Your changes stay on this device.",
                    "Обновите Sonavel, чтобы продолжить синхронизацию. Изменения остаются на "
                    "этом устройстве.");
        case 4:
          return tr(s, "The sync service is not available. Sonavel tries again.",
                    "Сервис синхронизации недоступен. Sonavel повторит попытку.");
        case 5:
          return tr(s, "Sonavel could not read local data. Sync is paused.",
                    "Sonavel не смог прочитать локальные данные. Синхронизация приостановлена.");
        default:
          return tr(s, "Sync is paused. Your changes stay on this device.",
                    "Синхронизация приостановлена. Изменения остаются на этом устройстве.");
      }
    default:
      // Reached with any state outside 1 to 4. Pending 3 gives "Changes waiting to sync: 3." and
      // Pending 0 says that everything is synced.
      if (y.Pending > 0)
        return syncCountText("Changes waiting to sync: {n}.", "Изменений в очереди: {n}.", s,
                             y.Pending);
      return tr(s, "All changes are synced.", "Все изменения синхронизированы.");
  }
}

void Settings::accountSyncStatus(tk::Ctx& c, const AccountSync& y, const strs& s, float k,
                                 const Palette& pal) {
  std::string t = syncStatusText(y, s);
  if (t.empty()) return;
  // States 2 to 4 are the ones whose texts report a failure or a pause, so this range must follow
  // the cases in syncStatusText. Changes that only wait keep the muted color and the check icon.
  const bool warn = y.State >= 2 && y.State <= 4;
  const Color col = warn ? pal.Warning : pal.Muted;
  c.Row("acct-sync-status").Gap(6).Align(tk::Align::Center).Children([&] {
    c.Icon(icon(warn ? "warn" : "check", 1.8f), 14 * k).TextColor(col).Shrink(0);
    c.Text(t).FontSize(12.5f * k).TextColor(col).Lines(0).Grow(1).Basis(0);
  });
}

// accountSignedIn draws this only while sync is active and Pending is above 0, so the count in the
// note is at least 1. The note is both the visible text and the description of Cancel.
void Settings::accountSignOutConfirm(tk::Ctx& c, const strs& s, accountCommands* ac, float k,
                                     const AccountState& a, const Palette& pal) {
  const std::string note = syncCountText(
      "Changes not synced yet: {n}. Sonavel keeps them on this device and sends "
      "them when you sign in again.",
      "Изменений без синхронизации: {n}. Sonavel сохранит их на этом "
      "устройстве и отправит при следующем входе.",
      s, a.Sync.Pending);
  c.Text(note).Key("acct-signout-note").FontSize(12.5f * k).TextColor(pal.Warning).Lines(0);
  c.Row().Gap(8).Children([&] {
    // The focus lands on Cancel: a screen reader says what it answers.
    tk::El no = textButton(c, tr(s, "Cancel", "Отмена"), false, pal, "acct-signout-cancel");
    no.GetNode().access.description = note;
    // Only the view's flag changes; no command is sent, and the question is gone when the page is
    // drawn again.
    if (no.Clicked()) acct.confirmSignOut = false;
    if (ac != nullptr &&
        accountButton(c, "acct-signout-confirm", tr(s, "Sign out anyway", "Всё равно выйти"), true,
                      a.Busy, pal)) {
      // The flag is cleared before the command, so the question does not stay open if the page is
      // still there after the sign-out attempt.
      acct.confirmSignOut = false;
      ac->SignOutAccount();
    }
  });
}

// Step 3. While an action runs and is not a parked link, its page replaces everything below.
// Otherwise the cards follow in a fixed order, with the deletion section last.
void Settings::accountSignedIn(tk::Ctx& c, const strs& s, accountCommands* ac, float k,
                               const AccountState& a, const Palette& pal) {
  if (!(a.Mode == 0 || (a.Mode == 1 && a.LinkParked))) {
    accountAction(c, s, k, a, pal);
    return;
  }
  // Decides what the Sign out button does: with Pending 2, a click only opens the question; with
  // Pending 0, it signs out at once. It also guards the drawing of the question, which disappears
  // by itself when the last change is sent.
  const bool waiting = a.Sync.Active && a.Sync.Pending > 0;
  accountCardBox(c, "acct-signedin", pal).Children([&] {
    accountNoticeLine(c, s, k, a, pal);
    c.Row().Gap(12).Align(tk::Align::Center).Children([&] {
      c.Row()
          .Size(40 * k, 40 * k)
          .Radius(20 * k)
          .Background(pal.Field)
          .Shrink(0)
          .Align(tk::Align::Center)
          .Justify(tk::Justify::Center)
          .Children([&] { c.Icon(icon("check", 2), 20 * k).TextColor(pal.Text); });
      c.Column().Grow(1).Basis(0).Gap(2).Children([&] {
        c.Text(tr(s, "Signed in", "Вы вошли")).FontSize(13 * k).FontWeight(650).TextColor(pal.Text);
        if (!a.Code.empty()) {
          c.Text(tr(s, "Account code", "Код аккаунта")).FontSize(12 * k).TextColor(pal.Muted);
          c.SelectableText("acct-code", a.Code)
              .Ltr()
              .FontFamily("monospace")
              .FontSize(13 * k)
              .FontWeight(600)
              .TextColor(pal.Text);
        }
      });
      if (ac != nullptr &&
          accountButton(c, "acct-signout", tr(s, "Sign out", "Выйти"), false, a.Busy, pal)) {
        if (waiting)
          acct.confirmSignOut = true;
        else
          ac->SignOutAccount();
      }
    });
    if (acct.confirmSignOut && waiting) accountSignOutConfirm(c, s, ac, k, a, pal);
    accountSyncStatus(c, a.Sync, s, k, pal);
    if (!a.Persisted)
      c.Text(tr(s,
                "The system secret store is not available. You stay signed in until you quit "
                "Sonavel.",
                "Хранилище секретов системы недоступно. Вы останетесь в аккаунте до выхода из "
                "Sonavel."))
          .Key("acct-not-persisted")
          .FontSize(12.5f * k)
          .TextColor(pal.Warning)
          .Lines(0);
    accountProblemLine(c, s, k, a, pal);
    accountActions(c, s, k, a, pal);
  });
  accountDevices(c, s, k, a, pal);
  accountCardBox(c, "acct-sync-rows", pal).Children([&] {
    accountSyncRowsView(c, a.Sync, s, k, pal);
  });
  accountDeleteSection(c, s, k, a, pal);
}

}  // namespace sonavel::ui
