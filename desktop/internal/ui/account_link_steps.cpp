// The device-link stepper both sides of a link show, its one-time spoken
// step, the expiry countdown and the block shown after the link was copied.
#include <array>
#include <cmath>
#include <ctime>
#include <optional>

#include "ui/account_settings.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/settings.h"

namespace sonavel::ui {

namespace {

// Draws both sides of linking a device and turns clicks into commands. The sharing side derives
// its step from the link's Stage and Phase, the joining side from the account's Step; both then
// feed one stepper and one spoken announcement, with stepStateOf deciding how a step looks and
// reads. The views are drawn anew from AccountState and change it through command objects, while
// acct keeps what must last between frames: the chosen tab, the typed link and the last step
// announced. While a copied link is shown, the countdown asks for the frames it needs.
std::string tr(const strs& s, std::string_view en, std::string_view ru) {
  return Translate(s.lang, en, ru);
}

// Replaces each {name} of the template in one pass: text put in is not
// searched again.
std::string fill(std::string_view tmpl,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> vals) {
  // With {n} = 2 and {total} = 4, "Step {n} of {total}" becomes "Step 2 of 4". Keys are given with
  // their braces.
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    bool done = false;
    if (tmpl[i] == '{')
      for (const auto& [k, v] : vals)
        if (tmpl.substr(i, k.size()) == k) {
          out += v;
          i += k.size();
          done = true;
          break;
        }
    // Copies ordinary characters, and also a brace that starts none of the given keys, so an
    // unknown placeholder stays visible as it is.
    if (!done) out += tmpl[i++];
  }
  return out;
}

// A stopped step gets the same weight as the current one, since it is where the user's attention
// belongs.
bool emphasised(stepState st) { return st == stepCurrent || st == stepStopped; }

}  // namespace

// The position in the list is the step number less one, so the order has to agree with the 1 to 4
// that linkHostStep returns. The list is built once, and the reference stays valid while the
// program runs.
const std::vector<i18n>& linkHostSteps() {
  static const std::vector<i18n> steps{{"Create the link", "Создать ссылку"},
                                       {"Open on the other device", "Открыть на другом устройстве"},
                                       {"Compare the codes", "Сравнить коды"},
                                       {"Finished", "Завершено"}};
  return steps;
}

// accountLinkClaim passes 1 or 2 as the current step, so "Signed in" appears there as an upcoming
// step.
const std::vector<i18n>& linkClaimSteps() {
  static const std::vector<i18n> steps{{"Paste the link", "Вставить ссылку"},
                                       {"Check the code", "Проверить код"},
                                       {"Signed in", "Вход выполнен"}};
  return steps;
}

// Steps count from 1. With 4 steps and current = 2, step 1 is finished, 2 is current, 3 and 4 are
// upcoming; with stopped set, step 2 is stopped instead. A current of 0 or less leaves all steps
// upcoming.
stepState stepStateOf(int i, int current, int count, bool stopped) {
  const bool hasCurrent = current >= 1 && current <= count;
  // Tested before the range check matters, so a current beyond the last step marks all of them
  // finished.
  if (current >= 1 && i < current) return stepFinished;
  if (!hasCurrent || i > current) return stepUpcoming;
  // Has to come before the test for the last step, or a flow stopped there would read as finished.
  if (stopped) return stepStopped;
  // Reaching the last step completes it: with current = 4 of 4, step 4 is finished and none is
  // current.
  if (i == count) return stepFinished;
  return stepCurrent;
}

std::string stepStateText(const strs& s, stepState st) {
  switch (st) {
    case stepCurrent:
      return tr(s, "current", "текущий");
    case stepFinished:
      return tr(s, "finished", "выполнен");
    case stepStopped:
      return tr(s, "stopped", "остановлен");
    default:
      return tr(s, "upcoming", "впереди");
  }
}

// Puts number, name and state into one phrase, such as "Step 2 of 4: Open on the other device,
// current". The stepper rows use it as their label and announceStep speaks it, so the two agree.
std::string stepLabel(const strs& s, int n, int total, std::string_view name, stepState st) {
  const std::string word = stepStateText(s, st);
  const std::string ns = std::to_string(n), ts = std::to_string(total);
  return fill(tr(s, "Step {n} of {total}: {name}, {state}", "Шаг {n} из {total}: {name}, {state}"),
              {{"{n}", ns}, {"{total}", ts}, {"{name}", name}, {"{state}", word}});
}

// Draws the circle in front of a step. The states differ in shape as well as colour: a tick for
// finished, a warning sign for stopped, and the number for current and upcoming. The radius is
// half the side, which makes the box round at any k.
void stepMarker(tk::Ctx& c, int n, stepState st, float k, const Palette& pal) {
  tk::El box = c.Row()
                   .Size(20 * k, 20 * k)
                   .Radius(10 * k)
                   .Shrink(0)
                   .Align(tk::Align::Center)
                   .Justify(tk::Justify::Center);
  // The first switch picks the circle's fill or border, the second one its content. A state added
  // to stepState needs a case in both, or it looks like an upcoming step.
  switch (st) {
    case stepCurrent:
      box.Background(pal.Accent);
      break;
    case stepFinished:
    case stepStopped:
      box.Background(pal.Field);
      break;
    default:
      box.Border(1, pal.Hairline);
      break;
  }
  box.Children([&] {
    switch (st) {
      case stepCurrent:
        c.Text(std::to_string(n)).FontSize(11.5f * k).FontWeight(700).TextColor(pal.AccentText);
        break;
      case stepFinished:
        c.Icon(icon("check", 2), 12 * k).Key("mark-done").TextColor(pal.Text);
        break;
      case stepStopped:
        c.Icon(icon("warn", 1.8f), 12 * k).Key("mark-stopped").TextColor(pal.Danger);
        break;
      default:
        c.Text(std::to_string(n)).FontSize(11.5f * k).TextColor(pal.Muted);
        break;
    }
  });
}

// The horizontal form, which wraps when the row is too narrow. The state of a step shows here by
// marker and weight, so the row's label carries it in words.
void accountStepper(tk::Ctx& c, std::string_view key, const std::vector<i18n>& steps, int current,
                    bool stopped, const strs& s, float k, const Palette& pal) {
  const int count = static_cast<int>(steps.size());
  c.Column(key).Gap(4).Children([&] {
    c.Row().Gap(14).Wrap().Children([&] {
      for (int i = 1; i <= count; ++i) {
        const stepState st = stepStateOf(i, current, count, stopped);
        const std::string name = tr(s, steps[i - 1].en, steps[i - 1].ru);
        c.Row("step-" + std::to_string(i))
            .Gap(6)
            .Align(tk::Align::Center)
            .Label(stepLabel(s, i, count, name, st))
            .Children([&] {
              stepMarker(c, i, st, k, pal);
              c.Text(name)
                  .FontSize(12.5f * k)
                  .FontWeight(emphasised(st) ? 650 : 400)
                  .TextColor(emphasised(st) ? pal.Text : pal.Muted);
            });
      }
    });
    // With no valid current step there is no footer, which avoids texts such as "Step 0 of 4".
    if (current >= 1 && current <= count)
      c.Text(fill(tr(s, "Step {n} of {total}", "Шаг {n} из {total}"),
                  {{"{n}", std::to_string(current)}, {"{total}", std::to_string(count)}}))
          .Key(std::string(key) + ":footer")
          .FontSize(12 * k)
          .TextColor(pal.Muted);
  });
}

// The vertical form for the sharing side: a fixed column beside the body. Unlike the horizontal
// one it writes the state under each name and has no "Step n of total" footer.
void accountStepperVertical(tk::Ctx& c, std::string_view key, const std::vector<i18n>& steps,
                            int current, bool stopped, const strs& s, float k, const Palette& pal) {
  const int count = static_cast<int>(steps.size());
  c.Column(key).Width(124 * k).Shrink(0).Children([&] {
    for (int i = 1; i <= count; ++i) {
      const stepState st = stepStateOf(i, current, count, stopped);
      const std::string name = tr(s, steps[i - 1].en, steps[i - 1].ru);
      c.Row("vstep-" + std::to_string(i))
          .Gap(8)
          .Align(tk::Align::Start)
          .Label(stepLabel(s, i, count, name, st))
          .Children([&] {
            c.Column().Shrink(0).Align(tk::Align::Center).Children([&] {
              stepMarker(c, i, st, k, pal);
              // The bar joins a step to the next one, so the last step has none: four steps give
              // three bars. It is darker behind finished steps.
              if (i < count)
                c.Box().Width(2).Height(26 * k).Background(st == stepFinished ? pal.Muted
                                                                              : pal.Hairline);
            });
            // Growing from a basis of 0 with no minimum width makes the text take what the marker
            // leaves, so a long name wraps instead of widening the column.
            c.Column().Grow(1).Basis(0).MinWidth(0).Gap(1).Children([&] {
              c.Text(name)
                  .FontSize(12.5f * k)
                  .FontWeight(emphasised(st) ? 650 : 400)
                  .TextColor(emphasised(st) ? pal.Text : pal.Muted)
                  .Lines(0);
              c.Text(stepStateText(s, st)).FontSize(11.5f * k).TextColor(pal.Muted);
            });
          });
    }
  });
}

// Called on each drawn frame but speaks when the text changes. The text contains number, name and
// state, so a step that becomes stopped is announced again, and so is a change of language.
void Settings::announceStep(tk::Ctx& c, const strs& s, const std::vector<i18n>& steps, int current,
                            bool stopped) {
  const int count = static_cast<int>(steps.size());
  // Guards the index below. It also leaves stepNote alone, so a return to the same step after an
  // invalid one is not spoken again.
  if (current < 1 || current > count) return;
  const std::string name = tr(s, steps[current - 1].en, steps[current - 1].ru);
  const std::string text =
      stepLabel(s, current, count, name, stepStateOf(current, current, count, stopped));
  if (text == acct.stepNote) return;
  // Both sides of a link share this note; it must be stored, or the step would be repeated on
  // every frame.
  acct.stepNote = text;
  if (!text.empty()) c.Announce(text);
}

// Returns the whole seconds left, rounded up, and schedules the frame in which that number
// changes. An expired link gives 0 and asks for no further frame.
int64_t linkCountdown(tk::Ctx& c, std::chrono::system_clock::time_point expiry,
                      std::chrono::system_clock::time_point now) {
  const auto left = expiry - now;
  if (left <= decltype(left)::zero()) return 0;
  // Rounding up keeps the display at 1 until the very end, so 0 means that the time is over.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(left);
  // The time until the next lower number. With 12.3 s left, 13 is shown and the next frame is due
  // in 0.3 s, when exactly 12 s remain; from there the steps are 1 s long.
  auto next = left - (secs - std::chrono::seconds(1));
  if (next <= decltype(next)::zero()) next = std::chrono::seconds(1);
  c.RequestFrameAfter(std::chrono::duration_cast<tk::Duration>(next));
  return secs.count();
}

// Hours and minutes in the local time zone on a 24-hour clock, such as "14:05". localtime_r writes
// into the tm given here instead of a shared one.
std::string accountClockTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

void accountLinkCopied(tk::Ctx& c, const strs& s, float k, const AccountLink& link,
                       std::chrono::system_clock::time_point now, const Palette& pal) {
  // Also schedules the redraw, so the countdown runs without a timer elsewhere. At 0 the text
  // changes to "The link ends now." and stays until the link's Phase or Stage moves the view on.
  const int64_t n = linkCountdown(c, link.ExpiresAt, now);
  c.Row("acct-link-copied").Gap(6).Align(tk::Align::Center).Children([&] {
    c.Icon(icon("check", 2), 14 * k).TextColor(pal.Text).Shrink(0);
    c.Text(n <= 0
               ? tr(s, "The link ends now.", "Ссылка перестаёт действовать.")
               : fill(tr(s, "Link copied. Open it on the other device within {n} s.",
                         "Ссылка скопирована. Откройте её на другом устройстве в течение {n} с."),
                      {{"{n}", std::to_string(n)}}))
        .Key("acct-link-copied-text")
        .FontSize(13 * k)
        .FontWeight(600)
        .TextColor(pal.Text)
        .Lines(0)
        .Grow(1)
        .Basis(0);
  });
  auto line = [&](const std::string& t) {
    c.Text(t).FontSize(12.5f * k).TextColor(pal.Muted).Lines(0);
  };
  line(tr(s,
          "On the other device, open Sonavel, choose Sign in, then Link from another device. "
          "Paste the link there.",
          "На другом устройстве откройте Sonavel, выберите «Войти», затем «Привязать с другого "
          "устройства» и вставьте ссылку туда."));
  line(tr(s, "Then come back here. Both devices show a code. Compare the codes and approve.",
          "Затем вернитесь сюда. Оба устройства покажут код. Сравните коды и подтвердите."));
  line(tr(s, "Share the link only with your own device. It works once.",
          "Передавайте ссылку только своему устройству. Она работает один раз."));
  // The end is given as a clock time because, unlike the seconds above, it stays true without
  // redrawing.
  line(fill(tr(s,
               "The link works until {time}. Sonavel clears the clipboard when the link ends, and "
               "after 5 minutes at most.",
               "Ссылка действует до {time}. Sonavel очищает буфер обмена, когда ссылка перестаёт "
               "действовать, и не позже чем через 5 минут."),
            {{"{time}", accountClockTime(link.ExpiresAt)}}));
  line(tr(s, "Waiting for the new device…", "Ожидание нового устройства…"));
}

}  // namespace sonavel::ui

// ---- linking another device: the sharing side ----

namespace sonavel::ui {

namespace {
std::string trL(const strs& s, std::string_view en, std::string_view ru) {
  return Translate(s.lang, en, ru);
}
}  // namespace

// A Stage other than 0 wins over the Phase. Phase 2 gives step 1 with Stage 0 and step 2 with
// Stage 2. An ended link that still has Stage 2 therefore stops at step 2 rather than falling back
// to 1.
int linkHostStep(const AccountLink& l) {
  if (l.Stage != 0) return l.Stage;
  if (l.Phase == 3) return 3;
  if (l.Phase == 4) return 4;
  return 1;
}

// Phases 5 to 7 show the step as stopped; 5 is a rejected device and 6 an expired link.
bool linkEnded(int phase) { return phase >= 5 && phase <= 7; }
// Phases 1 to 3 can still be cancelled. Phase 4, approved, is neither running nor ended, so its
// step shows as finished.
bool linkRunning(int phase) { return phase >= 1 && phase <= 3; }

void Settings::accountLinkField(tk::Ctx& c, const strs& s, accountManageCommands* mc, float k,
                                const AccountState& a, const Palette& pal) {
  // Filled again on each draw, so the field follows the link in the state.
  acct.linkShown = std::string(a.Link.URL.Reveal());
  c.Row("acct-link-row").Gap(8).Align(tk::Align::Center).Children([&] {
    // The input is created inside the children lambda but its focus is needed outside, where the
    // surrounding box draws the focus border. That works because Children has run the lambda by
    // the time the border is set.
    std::optional<tk::El> input;
    tk::El box = c.Row("acct-link-box")
                     .Grow(1)
                     .Basis(0)
                     .MinWidth(0)
                     .Height(34 * k)
                     .Padding(0, 10)
                     .Radius(8)
                     .Background(pal.Field)
                     .Align(tk::Align::Center)
                     .Children([&] {
                       tk::TextOpts o;
                       o.readOnly = true;
                       input = c.TextInput("acct-link-text", acct.linkShown, o)
                                   .Ltr()
                                   .FontSize(13 * k)
                                   .TextColor(pal.Text)
                                   .Label(trL(s, "Device link", "Ссылка устройства"))
                                   .Grow(1);
                     });
    if (input->Focused()) box.Border(2, pal.Accent);
    bool copy = false;
    // Stage 2 means the link was copied. The button stays usable for another copy and keeps its
    // key, as it is the same button with other words.
    if (a.Link.Stage == 2)
      copy = accountButtonNamed(c, "acct-link-copy", trL(s, "Copied", "Скопировано"),
                                trL(s, "Copy again", "Скопировать снова"), a.Busy, pal);
    else
      copy = accountButton(c, "acct-link-copy", trL(s, "Copy", "Копировать"), true, a.Busy, pal);
    if (copy && mc != nullptr) mc->CopyAccountLink();
  });
}

// Each phase draws its own text and picks a button set; the buttons come last, so that a problem
// line stands between text and buttons in all phases.
void Settings::accountLinkHostBody(tk::Ctx& c, const strs& s, accountManageCommands* mc, float k,
                                   const AccountState& a, const Palette& pal) {
  const AccountLink& l = a.Link;
  auto small = [&](std::string_view key, const std::string& t) {
    c.Text(t).Key(key).FontSize(12.5f * k).TextColor(pal.Muted).Lines(0);
  };
  enum { none, approveReject, done, newLink, retry } buttons = none;
  switch (l.Phase) {
    case 1:
      small("acct-link-creating", trL(s, "Creating the link…", "Создание ссылки…"));
      break;
    case 2:
      // After copying, the instructions with the countdown come first and the link moves below
      // them; before that, the hint to copy leads.
      if (l.Stage == 2) {
        accountLinkCopied(c, s, k, l, accountNow(), pal);
        accountLinkField(c, s, mc, k, a, pal);
      } else {
        c.Text(trL(s, "Copy the link below.", "Скопируйте ссылку ниже."))
            .Key("acct-link-copyhint")
            .FontSize(13 * k)
            .FontWeight(600)
            .TextColor(pal.Text);
        accountLinkField(c, s, mc, k, a, pal);
        small("acct-link-warn",
              trL(s, "Share the link only with your own device. It works once.",
                  "Передавайте ссылку только своему устройству. Она работает один раз."));
      }
      break;
    case 3:
      c.Text(trL(s, "A new device asks to join", "Новое устройство просит доступ"))
          .FontSize(13 * k)
          .FontWeight(600)
          .TextColor(pal.Text);
      // The label is optional: without one the request still shows, with its code. It is drawn
      // left to right and held to two lines, so a long one cannot push the code far down.
      if (!l.Label.empty())
        c.Text(l.Label)
            .Key("acct-link-label")
            .FontSize(13 * k)
            .TextColor(pal.Muted)
            .Ltr()
            .Lines(2)
            .MinWidth(0);
      small("acct-link-compare",
            trL(s, "Check that this code shows on the new device. Approve only if the codes match.",
                "Проверьте, что этот код показан на новом устройстве. Подтверждайте, только если "
                "коды совпадают."));
      accountCode(c, l.Code, trL(s, "Comparison code", "Код сравнения"), k, pal);
      buttons = approveReject;
      break;
    case 4:
      small("acct-link-approved",
            trL(s, "The new device can sign in now.", "Новое устройство может войти."));
      buttons = done;
      break;
    case 5:
      small("acct-link-rejected",
            trL(s, "You rejected the new device.", "Вы отклонили новое устройство."));
      buttons = done;
      break;
    case 6:
      // Explains first why the link is gone after a restart; the general text about ended links
      // follows in either case.
      if (l.Restarted)
        c.Text(trL(s, "Sonavel restarted while you linked a device. The old link is gone.",
                   "Sonavel перезапущен, пока вы привязывали устройство. Прежней ссылки больше "
                   "нет."))
            .Key("acct-link-restarted")
            .FontSize(12.5f * k)
            .FontWeight(600)
            .TextColor(pal.Text)
            .Lines(0);
      small("acct-link-ended",
            trL(s,
                "The link ended. A link works for about 60 seconds after you create it. Create a "
                "new link if you still need one.",
                "Ссылка перестала действовать. Ссылка действует около 60 секунд после создания. "
                "Создайте новую, если она ещё нужна."));
      buttons = newLink;
      break;
    // Takes phase 7 and any value not named above. There is no text of its own here, so the
    // problem line has to say what went wrong.
    default:
      buttons = retry;
      break;
  }
  accountProblemLine(c, s, k, a, pal);
  // Phases 1 and 2 have no buttons in this row; returning here avoids an empty row with its gap.
  if (buttons == none) return;
  c.Row("acct-link-buttons").Gap(8).Wrap().Children([&] {
    switch (buttons) {
      case approveReject:
        // The button call comes first in the condition because it also draws the button: with mc
        // tested first, a missing command object would make it disappear.
        if (accountButton(c, "acct-link-approve", trL(s, "Approve", "Подтвердить"), true, a.Busy,
                          pal) &&
            mc != nullptr)
          mc->ApproveAccountLink();
        if (accountButton(c, "acct-link-reject", trL(s, "Reject", "Отклонить"), false, a.Busy,
                          pal) &&
            mc != nullptr)
          mc->RejectAccountLink();
        break;
      case done:
        // Done passes false where the others pass a.Busy, so closing is possible while a request
        // is running.
        if (accountButton(c, "acct-link-done", trL(s, "Done", "Готово"), true, false, pal) &&
            mc != nullptr)
          mc->CloseAccountAction();
        break;
      case newLink:
        if (accountButton(c, "acct-link-new", trL(s, "Create a new link", "Создать новую ссылку"),
                          true, a.Busy, pal) &&
            mc != nullptr)
          mc->StartAccountLinkHost();
        break;
      case retry:
        if (accountButton(c, "acct-link-retry", trL(s, "Try again", "Повторить"), true, a.Busy,
                          pal) &&
            mc != nullptr)
          mc->StartAccountLinkHost();
        break;
      default:
        break;
    }
  });
}

void Settings::accountLinkHost(tk::Ctx& c, const strs& s, accountManageCommands* mc, float k,
                               const AccountState& a, const Palette& pal) {
  // Comparing the codes happens on the Link tab. Since this runs on each frame, phase 3 brings the
  // user back from the QR tab and keeps the request in view.
  if (a.Link.Phase == 3 && acct.linkTab != 0) acct.linkTab = 0;
  const int step = linkHostStep(a.Link);
  const bool ended = linkEnded(a.Link.Phase);
  // Placed before the tabs are drawn, so a change of step is spoken on the QR tab too, where no
  // stepper shows.
  announceStep(c, s, linkHostSteps(), step, ended);
  c.Column("acct-linkhost-wrap").Gap(10).Children([&] {
    accountCardBox(c, "acct-linkhost", pal).Children([&] {
      c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
        // Back and "Cancel linking" are different commands: this one sends BackAccountLinkHost,
        // the footer sends CloseAccountAction.
        if (accountButton(c, "acct-link-back", trL(s, "Back", "Назад"), false, false, pal) &&
            mc != nullptr)
          mc->BackAccountLinkHost();
        c.Text(trL(s, "Link a new device", "Привязать новое устройство"))
            .FontSize(13 * k)
            .FontWeight(650)
            .TextColor(pal.Text)
            .Grow(1)
            .Basis(0);
      });
      // The order gives linkTab its meaning: 0 is the link, 1 the QR code.
      const std::array<std::string, 2> tabs{trL(s, "Link", "Ссылка"), trL(s, "QR code", "QR-код")};
      c.Tabs("acct-link-tabs", acct.linkTab, tabs).Label(trL(s, "How to link", "Способ привязки"));
      if (acct.linkTab != 1) {
        c.Row().Gap(16).Align(tk::Align::Start).Children([&] {
          accountStepperVertical(c, "acct-link-steps", linkHostSteps(), step, ended, s, k, pal);
          c.Column("acct-link-body").Grow(1).Basis(0).MinWidth(0).Gap(10).Children([&] {
            accountLinkHostBody(c, s, mc, k, a, pal);
          });
        });
      } else {
        c.Text(trL(s, "QR code linking is coming soon. Use the Link tab.",
                   "Привязка по QR-коду скоро появится. Используйте вкладку «Ссылка»."))
            .Key("acct-link-qr")
            .FontSize(12.5f * k)
            .TextColor(pal.Muted)
            .Lines(0);
      }
    });
    // From phase 4 on the body offers its own next action, so the cancel footer goes away.
    if (linkRunning(a.Link.Phase))
      c.Row("acct-link-footer").Gap(8).Justify(tk::Justify::End).Children([&] {
        if (accountButton(c, "acct-link-close", trL(s, "Cancel linking", "Отменить привязку"),
                          false, false, pal) &&
            mc != nullptr)
          mc->CloseAccountAction();
      });
  });
}

}  // namespace sonavel::ui

// ---- joining with a link: the new device ----

namespace sonavel::ui {

// Step 4 asks for the link, step 5 shows the code to compare, and any other step is drawn as the
// end of the attempt, with a retry.
void Settings::accountLinkClaim(tk::Ctx& c, const strs& s, accountCommands* ac, float k,
                                const AccountState& a, const Palette& pal) {
  // Submitting and retrying belong to accountManageCommands, cancelling to ac. If the command
  // object lacks the former, the cast gives null: the view still draws, and those two clicks do
  // nothing.
  auto* mc = dynamic_cast<accountManageCommands*>(cmd);
  auto small = [&](std::string_view key, const std::string& t) {
    c.Text(t).Key(key).FontSize(12.5f * k).TextColor(pal.Muted).Lines(0);
  };
  auto title = [&](const std::string& t) {
    c.Text(t).FontSize(13 * k).FontWeight(650).TextColor(pal.Text);
  };
  accountCardBox(c, "acct-linkclaim", pal).Children([&] {
    // Step 6 maps to step 2 and sets stopped, so a failed attempt reads "Step 2 of 3: Check the
    // code, stopped".
    const int current = a.Step == 4 ? 1 : 2;
    const bool stopped = a.Step == 6;
    accountStepper(c, "acct-claim-steps", linkClaimSteps(), current, stopped, s, k, pal);
    announceStep(c, s, linkClaimSteps(), current, stopped);
    // Set by whichever branch draws the button and acted on once at the end, after the view is
    // drawn.
    bool cancel = false;
    if (a.Step == 4) {
      title(trL(s, "Link from another device", "Привязать с другого устройства"));
      tk::El field = accountField(c, "acct-link-field", trL(s, "Link", "Ссылка"),
                                  trL(s, "Paste the link here", "Вставьте ссылку сюда"), acct.link,
                                  k, pal, false);
      small("acct-claim-help",
            trL(s,
                "On a device where you are signed in, open Settings, then Account, then Link a new "
                "device. Copy the link and paste it here.",
                "На устройстве, где вы уже вошли, откройте Настройки, затем Аккаунт, затем "
                "«Привязать новое устройство». Скопируйте ссылку и вставьте её здесь."));
      accountProblemLine(c, s, k, a, pal);
      // Enter in the field counts like the button, but not while a request is running, which
      // prevents a second submission.
      bool submit = field.Submitted() && !a.Busy;
      c.Row().Gap(8).Wrap().Children([&] {
        // The |= evaluates the button call even if Enter has already submitted; a short-circuiting
        // || would leave the button out of that frame.
        submit |= accountButton(c, "acct-link-submit",
                                a.Busy ? trL(s, "Linking…", "Привязка…")
                                       : trL(s, "Link this device", "Привязать это устройство"),
                                true, a.Busy, pal);
        cancel =
            accountButton(c, "acct-link-cancel", trL(s, "Cancel", "Отмена"), false, false, pal);
      });
      if (submit && mc != nullptr) mc->SubmitAccountLink(acct.link);
    } else if (a.Step == 5) {
      title(trL(s, "Check the code", "Проверьте код"));
      small("acct-claim-check",
            trL(s, "Check that this code shows on your other device. Wait for the approval there.",
                "Проверьте, что этот код показан на другом устройстве. Дождитесь подтверждения "
                "там."));
      accountCode(c, a.Link.Code, trL(s, "Comparison code", "Код сравнения"), k, pal);
      // Phase 9 comes after the approval, when the sign-in itself is under way; the code stays on
      // screen meanwhile.
      small("acct-claim-wait", a.Link.Phase == 9
                                   ? trL(s, "Signing in…", "Вход…")
                                   : trL(s, "Waiting for approval…", "Ожидание подтверждения…"));
      accountProblemLine(c, s, k, a, pal);
      cancel = accountButton(c, "acct-link-cancel", trL(s, "Cancel", "Отмена"), false, false, pal);
    } else {
      title(trL(s, "Link from another device", "Привязать с другого устройства"));
      // Rejected and expired links get their own text. For other phases the problem line below is
      // the explanation.
      if (a.Link.Phase == 5)
        small("acct-claim-rejected",
              trL(s, "The other device rejected the link.", "Другое устройство отклонило ссылку."));
      else if (a.Link.Phase == 6)
        small("acct-claim-ended",
              trL(s,
                  "The link ended. A link works for about 60 seconds after you create it. Create "
                  "a new link on the other device.",
                  "Ссылка перестала действовать. Ссылка действует около 60 секунд после создания. "
                  "Создайте новую на другом устройстве."));
      accountProblemLine(c, s, k, a, pal);
      bool retry = false;
      c.Row().Gap(8).Wrap().Children([&] {
        retry =
            accountButton(c, "acct-link-retry", trL(s, "Try again", "Повторить"), true, false, pal);
        cancel = accountButton(c, "acct-link-close", trL(s, "Close", "Закрыть"), false, false, pal);
      });
      // Asks to start the joining side again, unlike the retry of the sharing side, which creates
      // a new link.
      if (retry && mc != nullptr) mc->StartAccountLinkClaim();
    }
    if (cancel && ac != nullptr) ac->CancelAccountSignIn();
  });
}

}  // namespace sonavel::ui
