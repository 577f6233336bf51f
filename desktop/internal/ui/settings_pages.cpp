// The settings pages not drawn from the row table: shortcuts, backup, about,
// the reset block, the system check and the diagnostics block.
#include <algorithm>

#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/report.h"
#include "ui/settings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

std::string tr(const strs& s, std::string_view en, std::string_view ru) {
  return Translate(s.lang, en, ru);
}

// Shrink(0) keeps the one-unit line from being squeezed away when the column runs short of room.
void divider(tk::Ctx& c, const Palette& pal) {
  c.Box().Height(1).Shrink(0).Margin(6, 0).Background(pal.Sep).Role(tk::Role::Separator);
}

// True for an empty string as well, since all_of holds on an empty range. A missing hint and one
// made only of whitespace are therefore treated alike.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; });
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. std::less<> lets find take a string_view without building a std::string. A key has to
// match the Action text of a shortcut row exactly for its label to be found.
const std::map<std::string, i18n, std::less<>>& shortcutActionLabels() {
  static const std::map<std::string, i18n, std::less<>> m = {
      {"playPause", {"Play / Pause", "Играть / Пауза"}},
      {"openPanel", {"Open / close Sonavel", "Открыть / закрыть Sonavel"}},
      {"volumeUp", {"Volume +", "Громкость +"}},
      {"volumeDown", {"Volume \u2212", "Громкость \u2212"}},
      {"mute", {"Mute", "Без звука"}},
      {"next", {"Next station", "Следующая станция"}},
      {"previous", {"Previous station", "Предыдущая станция"}},
      {"random", {"Random station", "Случайная станция"}},
      {"skipToLive", {"Skip to live", "В прямой эфир"}},
      {"copyTrack", {"Copy current track", "Скопировать текущий трек"}},
      {"notify", {"Show track notification", "Показать уведомление о треке"}},
      {"search", {"Search stations", "Найти станции"}},
  };
  return m;
}

// Draws one block for each shortcut row: a checkbox, the key combination, and a warning below when
// the row is marked as a conflict. The model is only read here; a change goes out through the
// command object.
void Settings::shortcuts(tk::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal) {
  const float ts = textScale(c);
  c.Text(tr(s, "Global shortcuts work even when Sonavel is in the background.",
            "Глобальные сочетания работают, даже когда Sonavel в фоне."))
      .FontSize(12 * ts)
      .TextColor(pal.Muted)
      .Lines(0);
  // The cast gives null when the command object does not offer this interface. The checkboxes are
  // still drawn then, but a change is not passed on.
  auto* setter = dynamic_cast<shortcutSetter*>(cmd);
  for (const ShortcutRow& r : m.Shortcuts) {
    // This action gets no row, and the label table has no entry for it either.
    if (r.Action == "saveTrack") continue;
    std::string label;
    // An action absent from the table keeps an empty label, and its row is still drawn.
    if (auto it = shortcutActionLabels().find(r.Action); it != shortcutActionLabels().end())
      label = tr(s, it->second.en, it->second.ru);
    c.Column("sc:" + r.Action).Gap(2).Children([&] {
      c.Row().Gap(10).Align(tk::Align::Center).Children([&] {
        // The checkbox works on a local copy because the model is const. Its call stands first in
        // the condition, so it is drawn whether or not there is a setter.
        bool on = r.On;
        if (c.Checkbox("scon:" + r.Action, on, label).Changed() && setter != nullptr)
          setter->SetShortcutEnabled(r.Action, on);
        c.Spacer();
        c.Text(r.Keys.empty() ? tr(s, "Not set", "Не задано") : r.Keys)
            .Key("sckeys:" + r.Action)
            .Padding(3, 8)
            .Radius(6)
            .Background(pal.Field)
            .Shrink(0);
      });
      if (r.Conflict)
        c.Text(tr(s, "Shortcut is in use by another application or the system",
                  "Сочетание занято другим приложением или системой"))
            .Key("scconflict:" + r.Action)
            .FontSize(12 * ts)
            .TextColor(pal.Danger)
            .Padding(0, 24)
            .Lines(0);
    });
  }
}

// Export and import are separate optional interfaces. With neither the whole block is left out,
// heading included; with one, only its own button appears.
void Settings::backup(tk::Ctx& c, const strs& s, const Palette& pal) {
  auto* ex = dynamic_cast<settingsExporter*>(cmd);
  auto* im = dynamic_cast<settingsImporter*>(cmd);
  if (ex == nullptr && im == nullptr) return;
  const float ts = textScale(c);
  c.Column("backup").Gap(6).Children([&] {
    c.Text(tr(s, "Backup", "Резервная копия")).FontWeight(650);
    c.Text(tr(s,
              "The file holds your favorites, your stations, the equalizer, and these settings. "
              "It holds no passwords.",
              "Файл содержит избранное, ваши станции, эквалайзер и эти настройки. Паролей в нём "
              "нет."))
        .FontSize(12 * ts)
        .TextColor(pal.Muted)
        .Lines(0);
    c.Row().Gap(8).Children([&] {
      // The null test has to come first: it keeps the button from being drawn at all, and not just
      // from acting.
      if (ex != nullptr && textButton(c, tr(s, "Export settings…", "Экспортировать настройки…"),
                                      false, pal, "backupexport")
                               .Clicked())
        ex->ExportSettings();
      if (im != nullptr && textButton(c, tr(s, "Import settings…", "Импортировать настройки…"),
                                      false, pal, "backupimport")
                               .Clicked())
        im->ImportSettings();
    });
  });
}

// Either cast may give null, which is handed on to aboutContent as it is.
void Settings::about(tk::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal) {
  aboutContent(c, m.Version, m.Update, s, pal, dynamic_cast<aboutLinks*>(cmd),
               dynamic_cast<aboutUpdates*>(cmd));
}

// Draws one of two states, chosen by confirmClear: the button that asks, or the question with its
// two answers. Both that flag and clearFocus_ outlive the frame. clearFocus_ names the button that
// is to receive the focus once it has been drawn.
void Settings::reset(tk::Ctx& c, const strs& s, const Palette& pal) {
  auto* cl = dynamic_cast<historyClearer*>(cmd);
  if (cl == nullptr) return;
  const float ts = textScale(c);
  divider(c, pal);
  // Each answer takes away the button that had the focus: the one that
  // takes its place gets it, or the next Tab would start over at the top
  // and a screen reader would hear nothing.
  auto focusIfDue = [&](tk::El b, std::string_view key) {
    // The key is used up before the focus moves, so this happens once. If it stayed set, every
    // later frame would pull the focus back to the same button.
    if (clearFocus_ != key) return;
    clearFocus_.clear();
    b.Focus().ScrollIntoView();
  };
  if (!confirmClear) {
    tk::El ask = textButton(c, tr(s, "Clear history and cache", "Очистить историю и кэш"), false,
                            pal, "clearhistory")
                     .AlignSelf(tk::Align::Start);
    focusIfDue(ask, "clearhistory");
    // The click only changes state; the question is built on the next frame, which is why one is
    // requested. For example, the click stores "clearno", the next frame skips this branch and
    // draws Cancel, and focusIfDue finds the matching key and focuses it.
    if (ask.Clicked()) {
      confirmClear = true;
      clearFocus_ = "clearno";
      c.RequestFrame();
    }
    return;
  }
  const std::string question = tr(s, "Clear the search history, the cover cache, and the logs?",
                                  "Очистить историю поиска, кэш обложек и журналы?");
  // Escape while the question holds the focus answers it as Cancel does.
  const bool escaped = c.Input().FocusWithin("clearconfirm") && c.KeyPressed(tk::key::Escape);
  c.Row("clearconfirm").Gap(8).Align(tk::Align::Center).Children([&] {
    c.Text(question).FontSize(12 * ts).TextColor(pal.Danger).FontWeight(650).Lines(0).Shrink(1);
    tk::El yes = textButton(c, tr(s, "Clear", "Очистить"), false, pal, "clearyes");
    tk::El no = textButton(c, tr(s, "Cancel", "Отмена"), false, pal, "clearno");
    // The focus lands on Cancel: a screen reader says what it answers.
    no.GetNode().access.description = question;
    focusIfDue(no, "clearno");
    // The flag drops before the command runs. If Clear is clicked in the same frame as Escape is
    // pressed, Clear wins, because it is tested first.
    if (yes.Clicked()) {
      confirmClear = false;
      cl->ClearHistoryAndCache();
    } else if (no.Clicked() || escaped) {
      confirmClear = false;
    }
    // Reached by each of the answers. The first button returns on the next frame and takes the
    // focus through the stored key.
    if (!confirmClear) {
      clearFocus_ = "clearhistory";
      c.RequestFrame();
    }
  });
}

void Settings::systemCheck(tk::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal) {
  const float ts = textScale(c);
  const xstrs& x = s.x();
  divider(c, pal);
  c.Text(x.sysCheckSection).Key("syschkhead").FontWeight(650).HeadingLevel(2);
  // Sorted as a copy, since the model is const here.
  std::vector<app::SystemFinding> fs = m.System;
  std::stable_sort(fs.begin(), fs.end(),
                   [](const app::SystemFinding& a, const app::SystemFinding& b) {
                     // Important findings go first, and the stable sort keeps the model's order
                     // within each group: plain A, important B, plain C, important D become B, D,
                     // A, C. Missing plays no part, so an important component that is present
                     // still stands above a missing one that is not important.
                     return a.Important && !b.Important;
                   });
  for (const app::SystemFinding& f : fs) {
    c.Column("syschk:" + f.Component).Gap(2).Children([&] {
      c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
        if (!f.Missing && !f.Unknown)
          c.Icon(icon("check", 2), 14).Key("syschkok:" + f.Component).Tint(pal.Muted).Shrink(0);
        c.Text(x.component(f.Component)).FontWeight(600).Grow(1).MinWidth(0);
        // The starting values describe a component that was found. Unknown is tested before
        // Missing, so a finding with both flags reads as not checked. Only one that is both
        // missing and important takes the danger color.
        std::string status = x.sysOK;
        Color col = pal.Muted;
        if (f.Unknown) {
          status = x.sysNotChecked;
        } else if (f.Missing && f.Important) {
          status = x.sysImportant;
          col = pal.Danger;
        } else if (f.Missing) {
          status = x.sysRecommended;
        }
        c.Text(status)
            .Key("syschkstatus:" + f.Component)
            .FontSize(11 * ts)
            .FontWeight(700)
            .TextColor(col)
            .Shrink(0);
      });
      // Same order as for the status: an unknown result shows its note and never the hint. A blank
      // hint draws nothing, which avoids an empty box.
      if (f.Unknown) {
        c.Text(x.sysUnknown).FontSize(12 * ts).TextColor(pal.Muted);
      } else if (f.Missing && !blank(f.Hint)) {
        c.SelectableText("syschkhint:" + f.Component, f.Hint)
            .FontFamily("monospace")
            .Ltr()
            .FontSize(12 * ts)
            .Padding(4, 8)
            .Radius(6)
            .Background(pal.Field);
      }
    });
  }
  // The button is drawn in any case, and the interface is looked up only on a click.
  if (textButton(c, x.sysCheckAgain, false, pal, "sysagain").AlignSelf(tk::Align::Start).Clicked())
    if (auto* ck = dynamic_cast<systemChecker*>(cmd)) ck->CheckSystem();
}

// With shown false the crash offer, the log folder and the deletion of logs remain, while
// preparing reports and the lists of crashes and sent reports are left out. Without
// diagnosticsCommands the block ends after the checkbox and the note.
void Settings::diagnostics(tk::Ctx& c, const strs& s, bool shown, const SettingsModel& m,
                           const Palette& pal) {
  const float ts = textScale(c);
  divider(c, pal);
  c.Text(tr(s, "Diagnostics", "Диагностика")).Key("diaghead").FontWeight(650).HeadingLevel(2);
  bool offer = false;
  // A setting absent from the map counts as off.
  if (auto it = m.Bools.find("crashReportOffer"); it != m.Bools.end()) offer = it->second;
  // SetBool is called on cmd directly, so cmd must not be null here, unlike at the casts, which
  // accept null.
  if (c.Checkbox("crashReportOffer", offer,
                 tr(s, "Offer to send a crash report", "Предлагать отправить отчёт о сбое"))
          .Changed())
    cmd->SetBool("crashReportOffer", offer);
  if (!shown)
    c.Text(tr(s, "Diagnostics tools are off.", "Средства диагностики выключены."))
        .Key("diagoff")
        .FontSize(12 * ts)
        .TextColor(pal.Muted);
  auto* dc = dynamic_cast<diagnosticsCommands*>(cmd);
  if (dc == nullptr) return;
  // The question takes the place of "Delete Logs": its Cancel takes the
  // focus as it opens, and the button the focus back as it closes.
  deleteFocus_.Frame(c, "diagtools", [this] {
    // The lambda captures this, so it reads confirmDelete at the time it is called. The fallback
    // names the log folder button because that one is drawn in both states.
    return focusHandOver::View{.shown = confirmDelete ? "delete" : "",
                               .first = confirmDelete ? "diagdeleteno" : "",
                               .fallback = "diagfolder"};
  });
  c.Column("diagtools").Gap(10).Children([&] {
    c.Row().Gap(8).Wrap().Children([&] {
      if (shown &&
          textButton(c, tr(s, "Prepare Report…", "Подготовить отчёт…"), false, pal, "diagprepare")
              .Clicked())
        dc->PrepareReport("");
      if (textButton(c, tr(s, "Open Log Folder", "Открыть папку журналов"), false, pal,
                     "diagfolder")
              .Clicked())
        dc->OpenLogFolder();
      // The flag is tested again just below, so the question appears in the same frame as the
      // click. This button is gone from the next frame on.
      if (!confirmDelete &&
          textButton(c, tr(s, "Delete Logs", "Удалить журналы"), false, pal, "diagdelete")
              .Clicked())
        confirmDelete = true;
    });
    if (confirmDelete) {
      c.Row("diagconfirm").Gap(8).Align(tk::Align::Center).Children([&] {
        const std::string question = tr(s, "Delete the log files and the crash records?",
                                        "Удалить файлы журналов и записи о сбоях?");
        c.Text(question).FontSize(12 * ts).FontWeight(650).TextColor(pal.Danger).Lines(0).Shrink(1);
        // The rest of the row is still built after this click; the row disappears on the next
        // frame.
        if (textButton(c, tr(s, "Delete", "Удалить"), false, pal, "diagdeleteyes").Clicked()) {
          confirmDelete = false;
          dc->DeleteLogs();
        }
        // The focus lands on Cancel: a screen reader says what it answers.
        tk::El no = textButton(c, tr(s, "Cancel", "Отмена"), false, pal, "diagdeleteno");
        no.GetNode().access.description = question;
        if (no.Clicked()) confirmDelete = false;
      });
    }
  });
  // Past this point dc is known to be non-null, which the crash buttons rely on.
  if (!shown) return;
  for (const CrashRow& r : m.Crashes) {
    // The placeholder sits inside the translated text so that each language can place the date
    // where it belongs. The 6 in the replace is the length of "{date}"; a text without the
    // placeholder is shown unchanged.
    std::string label = tr(s, "Crash {date}", "Сбой {date}");
    if (auto p = label.find("{date}"); p != std::string::npos)
      label.replace(p, 6, reportTime(r.At, s));
    // The SID makes the button's key distinct and also tells PrepareReport which crash was picked,
    // whereas the general button above passes an empty string.
    if (textButton(c, label, false, pal, "crash:" + r.SID).AlignSelf(tk::Align::Start).Clicked())
      dc->PrepareReport(r.SID);
  }
  c.Text(tr(s, "Sent reports", "Отправленные отчёты")).Key("senthead").FontWeight(600);
  if (m.Sent.empty())
    c.Text(tr(s, "No reports sent.", "Отчёты не отправлялись."))
        .Key("nosent")
        .FontSize(12 * ts)
        .TextColor(pal.Muted);
  // With no sent reports the loop draws nothing and the note above stands alone.
  for (const SentRow& r : m.Sent)
    c.SelectableText("sent:" + r.ID, r.ID + " · " + reportTime(r.At, s))
        .FontFamily("monospace")
        .Ltr()
        .FontSize(12 * ts);
}

}  // namespace sonavel::ui
