/*
 * Draws the report window from a fresh model snapshot in each frame and passes what the user does
 * to the command interface. View lays out the summary, text, switch and note, then calls status
 * and buttons, or sentView alone once the report is sent. Edits are not kept here: they go out as
 * commands and come back in a later snapshot. What lasts between frames is the converted text, its
 * split lines and the list state, which are replaced together when the report's buffer changes.
 * The formatting functions at the top keep no state.
 */
#include "ui/report.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ui/flat_text.h"
#include "ui/palette.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

using framework::Rect;
using namespace std::chrono_literals;

std::string T(const strs& s, std::string_view en, std::string_view ru) {
  return Translate(s.lang, en, ru);
}

// Uses localtime_r, which writes to the caller's struct rather than a shared one, so formatting
// can run on several threads. False means that the time could not be converted and out must not be
// read.
bool localTime(WallTime t, std::tm& out) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  return localtime_r(&tt, &out) != nullptr;
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Replaces the first "{key}" by value.
std::string fillFirst(std::string_view text, std::string_view key, std::string_view value) {
  // The inserted value is not searched again, so a path that itself contains "{path}" is shown as
  // it is.
  std::string out(text);
  std::string k = std::string("{").append(key).append("}");
  if (auto p = out.find(k); p != std::string::npos) out.replace(p, k.size(), value);
  return out;
}

}  // namespace

std::string defaultDate(WallTime t, std::string_view lang) {
  std::tm tm{};
  if (!localTime(t, tm)) return {};
  int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
  // tm_mon counts from 0, so it indexes kMonths directly, while the numeric forms below use mo,
  // which is one higher.
  if (lang == "en") return fmt::format("{} {}, {:04}", kMonths[tm.tm_mon], d, y);
  if (lang == "ru") return fmt::format("{:02}.{:02}.{:04}", d, mo, y);
  return fmt::format("{:04}-{:02}-{:02}", y, mo, d);
}

std::string reportTime(WallTime t, const strs& s) {
  if (t == WallTime{}) return "—";
  std::tm tm{};
  // Converts here as well as in defaultDate: a failure then gives the dash instead of an empty
  // date followed by a time.
  if (!localTime(t, tm)) return "—";
  return defaultDate(t, s.lang) + fmt::format(" {:02}:{:02}", tm.tm_hour, tm.tm_min);
}

std::string reportSize(int64_t bytes, const strs& s) {
  const bool ru = s.lang == "ru";
  std::string out;
  // Byte counts return early since they have no decimal point to replace. From 1024 up there is
  // one decimal: 1536 / 1024 gives "1.5 KB", or "1,5 КБ" after the comma is put in for Russian.
  if (bytes < 1024) return fmt::format("{} {}", bytes, ru ? "Б" : "B");
  if (bytes < 1048576)
    out = fmt::format("{:.1f} {}", double(bytes) / 1024, ru ? "КБ" : "KB");
  else
    out = fmt::format("{:.1f} {}", double(bytes) / 1048576, ru ? "МБ" : "MB");
  if (ru)
    if (auto p = out.find('.'); p != std::string::npos) out[p] = ',';
  return out;
}

void Report::View(tk::Ctx& c) {
  // One snapshot serves the whole frame, so the phase, the texts and the buttons agree with each
  // other even if a command changes the shell's state meanwhile.
  ReportModel m = model_();
  const strs& s = stringsFor(c.Language());
  const Palette pal = BasePalette(c.Theme().dark);
  const float ts = textScale(c);
  const bool sending = m.Phase == kReportSending;
  c.Root().Background(pal.PanelSolid).TextColor(pal.Text).FontSize(13 * ts);
  // Escape is ignored while sending, in step with buttons(), which then draws no Cancel.
  if (!sending && c.KeyPressed(tk::key::Escape)) cmd_->Cancel();

  c.Column("reportwin").Grow(1).Padding(20, 24).Gap(10).Children([&] {
    c.Text(m.Manual ? T(s, "Diagnostic Report", "Диагностический отчёт")
                    : T(s, "Crash Report", "Отчёт о сбое"))
        .Key("reporttitle")
        .FontSize(17 * ts)
        .FontWeight(650);
    // Leaves just the Children callback. The body, switch and note are not drawn in this phase,
    // and Escape was already handled above.
    if (m.Phase == kReportSent) {
      sentView(c, m, s, ts);
      return;
    }
    c.Text(fill(T(s, "Size: {size} · Events: {count} · Period: {from}–{to}",
                  "Размер: {size} · События: {count} · Период: {from}–{to}"),
                {"size", reportSize(m.Size, s), "count", std::to_string(m.Events), "from",
                 reportTime(m.From, s), "to", reportTime(m.To, s)}))
        .Key("summary")
        .FontSize(12 * ts)
        .TextColor(pal.Muted);

    // The text only changes with the bytes (after a note or switch change
    // the shell rebuilds the report): convert once per new buffer.
    const void* key = m.Report ? m.Report->data() : nullptr;
    size_t len = m.Report ? m.Report->size() : 0;
    if (key != bodyKey_ || len != bodyLen_) {
      // Invalid UTF-8 is repaired before the text is split, as the rows are drawn from this copy
      // and not from the raw bytes.
      bodyText_ = m.Report ? base::utf8::ToValid(*m.Report) : std::string();
      bodyKey_ = key, bodyLen_ = len;
      ++conversions_;
      // A report holds up to 2,000 events: the text is shown line by line
      // in a windowed list, so a frame lays out only the lines in view.
      bodyLines_.clear();
      std::string_view rest = bodyText_;
      // A final newline adds no empty row, but empty lines inside the text are kept: "a\n\nb\n"
      // gives "a", "" and "b". Without a newline, substr takes the rest and the loop ends.
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        bodyLines_.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      // Row keys are plain indexes and stay the same for a new text, so the list has to be told
      // that the row heights may differ.
      body_.Remeasure();
    }
    const float mono = 11.5f * ts;
    c.List(
         "body", body_, bodyLines_.size(), [](size_t i) { return "ln:" + std::to_string(i); },
         [&](size_t i, tk::El row) {
           // The first and last rows carry the outer padding of 8, so that it scrolls with the
           // text; a single row gets both.
           const float top = i == 0 ? 8.f : 0.f, bottom = i + 1 == bodyLines_.size() ? 8.f : 0.f;
           row.Padding(framework::Insets{top, 10, bottom, 10}).Children([&] {
             c.SelectableText("lt:" + std::to_string(i), bodyLines_[i])
                 .FontFamily("monospace")
                 .FontSize(mono)
                 .Ltr()
                 .Lines(0);
           });
         },
         {.estimate = mono * 1.4f, .label = T(s, "Report contents", "Содержимое отчёта")})
        .Fill()
        .MinHeight(120)
        .Radius(8)
        .Background(pal.Field);

    // The checkbox edits this local copy. The new value is sent as a command, and the next frame
    // shows whatever the model then holds.
    bool addresses = m.StationAddresses;
    tk::El sw = c.Checkbox("addresses", addresses,
                           T(s, "Include station addresses", "Включить адреса станций"))
                    .Disabled(sending);
    if (sw.Changed()) cmd_->SetStationAddresses(addresses);

    std::string note = m.Note;
    std::string hintLabel = T(s, "What happened? (optional)", "Что произошло? (необязательно)");
    // The field grows from two to four lines. At scale 1 a line is 18.2, so with 12 for the
    // vertical padding the height runs from 48.4 to 84.8.
    float line = 13 * ts * 1.4f;
    tk::El n = c.TextArea("note", note, {.placeholder = hintLabel})
                   .Label(hintLabel)
                   .Background(pal.Field)
                   .Radius(6)
                   .Padding(6, 8)
                   .MinHeight(2 * line + 12)
                   .MaxHeight(4 * line + 12)
                   .Disabled(sending);
    if (n.Changed()) cmd_->SetNote(note);

    c.Text(T(s, "Do not enter an e-mail address or other contact data.",
             "Не указывайте адрес электронной почты или другие контактные данные."))
        .Key("notehint")
        .FontSize(12 * ts)
        .TextColor(m.NoteProblem != 0 ? pal.Danger : pal.Muted)
        .FontWeight(m.NoteProblem != 0 ? 650 : 400)
        .Lines(0);
    status(c, m, s, ts);
    buttons(c, m, s);
  });
}

// The phases are tested in order: a failed send shows the failure text even when uploading is not
// available. The saved path below is independent of them and can stand under any of these lines,
// or alone.
void Report::status(tk::Ctx& c, const ReportModel& m, const strs& s, float ts) {
  const Palette pal = BasePalette(c.Theme().dark);
  if (m.Phase == kReportSending) {
    c.Row("sending").Gap(8).Align(tk::Align::Center).Children([&] {
      Color ink = pal.Accent;
      c.Canvas([ink](tk::Painter& p, const Rect& r) {
         float turn = float(std::chrono::duration<double>(p.Now().time_since_epoch()).count());
         // One turn takes a second: a fraction of 0.25 starts the 270-degree arc at 90. Each paint
         // asks for the next frame 33 ms later, so the animation ends by itself when the spinner
         // is no longer painted.
         float start = std::fmod(turn * 360.f, 360.f);
         p.Arc(r.Center(), r.w / 2 - 1.5f, start, start + 270, 2, ink);
         p.RequestFrameAfter(33ms);
       })
          .Key("spinner")
          .Size(16, 16)
          .Shrink(0);
      c.Text(T(s, "Sending…", "Отправка…")).FontWeight(600);
    });
  } else if (m.Phase == kReportFailed) {
    c.Text(T(s, "Could not send the report. Save it to a file and send it by e-mail.",
             "Не удалось отправить отчёт. Сохраните его в файл и отправьте по электронной почте."))
        .Key("statusline")
        .FontWeight(600)
        .TextColor(pal.Danger)
        .Lines(0);
  } else if (m.Phase == kReportUnavailable || !m.UploadAvailable) {
    c.Text(T(s, "Sending is not available now. Save the report to a file and send it by e-mail.",
             "Отправка сейчас недоступна. Сохраните отчёт в файл и отправьте его по электронной "
             "почте."))
        .Key("statusline")
        .FontWeight(600)
        .Lines(0);
  }
  if (!m.SavedPath.empty()) {
    c.SelectableText("saved",
                     fillFirst(T(s, "Saved: {path}", "Сохранено: {path}"), "path", m.SavedPath))
        .FontSize(12 * ts)
        .TextColor(pal.Muted);
  }
}

// Close and Cancel are one command under two labels: after a failure or when sending is
// unavailable there is nothing left to cancel.
void Report::buttons(tk::Ctx& c, const ReportModel& m, const strs& s) {
  if (m.Phase == kReportSending) return;
  const Palette pal = BasePalette(c.Theme().dark);
  const bool closing = m.Phase == kReportFailed || m.Phase == kReportUnavailable;
  c.Row("buttons").Gap(8).Align(tk::Align::Center).Children([&] {
    c.Spacer();
    if (textButton(c, closing ? T(s, "Close", "Закрыть") : T(s, "Cancel", "Отмена"), false, pal,
                   "cancel")
            .Clicked())
      cmd_->Cancel();
    if (m.CanSave &&
        textButton(c, T(s, "Save to File…", "Сохранить в файл…"), false, pal, "save").Clicked())
      cmd_->SaveToFile();
    // Send is left out when uploading can't work, but stays visible, faded and disabled, when just
    // CanSend is false, for example over a problem in the note.
    if (m.UploadAvailable && m.Phase != kReportUnavailable) {
      tk::El send = textButton(c,
                               m.Phase == kReportFailed ? T(s, "Try Again", "Повторить")
                                                        : T(s, "Send", "Отправить"),
                               true, pal, "send")
                        .Disabled(!m.CanSend);
      if (!m.CanSend) send.Opacity(0.5f);
      if (send.Clicked()) cmd_->Send();
    }
  });
}

// Replaces the whole form after sending. The ID is shown inside a sentence that can be selected,
// while the copy button puts the bare ID on the clipboard.
void Report::sentView(tk::Ctx& c, const ReportModel& m, const strs& s, float ts) {
  (void)ts;
  const Palette pal = BasePalette(c.Theme().dark);
  c.Row("sentrow").Gap(8).Align(tk::Align::Center).Children([&] {
    Color ink = pal.Accent;
    c.Canvas([ink](tk::Painter& p, const Rect& r) {
       // The three points of the check mark are offsets inside the fixed 16 by 16 box below;
       // another size needs other points.
       std::vector<framework::Point> pts = {
           {r.x + 3, r.y + 8.5f}, {r.x + 6.5f, r.y + 12}, {r.x + 13, r.y + 4.5f}};
       p.Polyline(pts, 2, ink);
     })
        .Key("sentcheck")
        .Size(16, 16)
        .Shrink(0);
    c.SelectableText("sentline", fillFirst(T(s, "Report sent. Report ID: {id}",
                                             "Отчёт отправлен. ID отчёта: {id}"),
                                           "id", m.ReportID))
        .FontWeight(600)
        .Grow(1);
  });
  c.Spacer();
  c.Row("sentbuttons").Gap(8).Align(tk::Align::Center).Children([&] {
    c.Spacer();
    if (textButton(c, T(s, "Copy ID", "Копировать ID"), false, pal, "copyid").Clicked())
      c.Host().SetClipboard(m.ReportID);
    if (textButton(c, T(s, "Close", "Закрыть"), true, pal, "close").Clicked()) cmd_->Cancel();
  });
}

}  // namespace sonavel::ui
