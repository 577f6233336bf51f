// The listening statistics page: period buttons, the totals, the daily
// chart and the reset; and the formatting helpers the share images use too.
#include <algorithm>
#include <cstdio>

#include "ui/flat_text.h"
#include "ui/settings.h"
#include "ui/share_genre.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

std::string tr(const strs& s, std::string_view en, std::string_view ru) {
  return Translate(s.lang, en, ru);
}

// The format must hold exactly one conversion for a double. Output beyond 63 characters would be
// cut, not overrun.
std::string printf2(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Accepts ASCII digits and refuses empty text, so usageDayLabel can do digit arithmetic and call
// std::stoi without an exception.
bool digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

struct period {
  std::string_view key;
  i18n label;
};

// The labels of "today" and "alltime" come from the language's record.
std::string periodLabel(const strs& s, std::string_view key) {
  const xstrs& x = s.x();
  if (key == "today") return x.usageToday;
  if (key == "week") return tr(s, "7 days", "7 дней");
  if (key == "month") return tr(s, "30 days", "30 дней");
  // Also the answer for an unknown key.
  return x.usageAllTime;
}

// Gives the order of the buttons and the set of keys the page accepts. A new key also needs a
// branch in periodLabel and in usageReportFor, or it falls into their defaults.
constexpr std::string_view kPeriods[] = {"today", "week", "month", "alltime"};

}  // namespace

// ---- helpers ----

std::pair<std::vector<usageChartPoint>, bool> usageChartPoints(const std::vector<UsageDay>& days) {
  const size_t n = days.size();
  // Up to 30 days stay single; beyond that the group size is n / 30 rounded up, which keeps the
  // chart at 30 points or fewer. 31 days give groups of 2 and 16 points, 90 give groups of 3 and
  // 30 points, 91 give groups of 4 and 23 points.
  const size_t g = n < 31 ? 1 : (n + 29) / 30;
  std::vector<usageChartPoint> out;
  // Relies on the days being in ascending order, as the first and last of a group become its date
  // range. An empty list gives no points and false.
  for (size_t i = 0; i < n; i += g) {
    usageChartPoint p;
    p.Day = days[i].Day;
    // The last group may be short: with 31 days it holds one day, and Day equals EndDay.
    const size_t end = std::min(n, i + g);
    for (size_t j = i; j < end; ++j) {
      p.BytesReceived += days[j].BytesReceived;
      p.PlayTimeSeconds += days[j].PlayTimeSeconds;
      p.TrackChanges += days[j].TrackChanges;
    }
    p.EndDay = days[end - 1].Day;
    out.push_back(std::move(p));
  }
  // The flag tells callers to title the chart by period instead of by day.
  return {std::move(out), g > 1};
}

// Picks the word that goes with a count: three forms in Russian, two where the language's own word
// is the English plural, and otherwise the word from the language's record whatever the count.
std::string usageCountLabel(const strs& s, std::string_view which, int64_t n) {
  struct forms {
    std::string_view key, en1, en, ru1, ru2, ru5;
  };
  // The English plural doubles as a test below: a record holding the same word is treated as
  // English. If the wording in the records changes, this table must follow, or the singular is
  // lost.
  static constexpr forms kForms[] = {
      {"tracks", "Track", "Tracks", "Трек", "Трека", "Треков"},
      {"stations", "Station", "Stations", "Станция", "Станции", "Станций"},
      {"genres", "Genre", "Genres", "Жанр", "Жанра", "Жанров"},
  };
  const xstrs& x = s.x();
  // An unrecognised name takes the genres word and, matching no row of kForms, gets it back
  // unchanged.
  const std::string& table = which == "tracks"     ? x.usageTracks
                             : which == "stations" ? x.usageStations
                                                   : x.usageGenres;
  for (const forms& f : kForms) {
    if (f.key != which) continue;
    if (s.lang == "ru") return std::string(gcPlural(n, true, f.ru1, f.ru2, f.ru5));
    // Languages without number forms keep their table's word; English and
    // the languages that fall back to it take its two forms.
    if (table == f.en) return std::string(gcPlural(n, false, f.en1, "", f.en));
  }
  return table;
}

// Turns 2026-12-30 into 30.12.26. Text that is not a real calendar date in that shape is returned
// as it came, so a strange day still shows something.
std::string usageDayLabel(std::string_view day) {
  // The length test comes first, as the indexing and the substr calls below count on ten
  // characters.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::string(day);
  std::string_view y = day.substr(0, 4), m = day.substr(5, 2), d = day.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return std::string(day);
  const int mm = (m[0] - '0') * 10 + (m[1] - '0');
  const int dd = (d[0] - '0') * 10 + (d[1] - '0');
  const int yy = std::stoi(std::string(y));
  // February is listed with 29 days; the leap year test below rejects the 29th in other years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it is used as an index into kDays.
  if (mm < 1 || mm > 12 || dd < 1 || dd > kDays[mm - 1]) return std::string(day);
  // 2028 and 2000 are leap years and 2100 is not, so 2100-02-29 comes back unformatted.
  const bool leap = (yy % 4 == 0 && yy % 100 != 0) || yy % 400 == 0;
  if (mm == 2 && dd == 29 && !leap) return std::string(day);
  return std::string(d) + "." + std::string(m) + "." + std::string(y.substr(2));
}

// Describes one chart point in words. The traffic form gives the exact bytes and the rounded size,
// such as "30.12.26: 2048 B (2.00 KB)"; the time form keeps the seconds.
std::string usagePointTooltip(std::string_view day, int64_t bytes, int64_t seconds,
                              std::string_view endDay, bool timeMetric) {
  std::string label = usageDayLabel(day);
  // A group of one day has equal ends and reads as a single date.
  if (!endDay.empty() && endDay != day) label += " – " + usageDayLabel(endDay);
  if (timeMetric) return label + ": " + formatDurationExact(seconds);
  return label + ": " + std::to_string(bytes) + " B (" + formatTraffic(bytes) + ")";
}

// Units step by 1024, so 1536 reads "1.50 KB". The unit is chosen before rounding: 1048575 bytes
// is still below the MB limit and reads "1024.00 KB".
std::string formatTraffic(int64_t b) {
  if (b >= (int64_t{1} << 30)) return printf2("%.2f GB", double(b) / double(int64_t{1} << 30));
  if (b >= (int64_t{1} << 20)) return printf2("%.2f MB", double(b) / double(int64_t{1} << 20));
  // Whole bytes are printed without decimals; 0 reads "0 B".
  if (b < 1024) return std::to_string(b) + " B";
  return printf2("%.2f KB", double(b) / 1024.0);
}

// Drops the smaller units instead of rounding: 3725 seconds read "1h 2m", 125 read "2m" and 59
// read "59s".
std::string formatDuration(int64_t sec) {
  const int64_t h = sec / 3600, m = (sec % 3600) / 60;
  if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m";
  if (m > 0) return std::to_string(m) + "m";
  return std::to_string(sec % 60) + "s";
}

// Keeps the seconds and the zero parts after the largest unit: 3605 reads "1h 0m 5s", where
// formatDuration gives "1h 0m".
std::string formatDurationExact(int64_t sec) {
  const int64_t h = sec / 3600, m = (sec % 3600) / 60, s = sec % 60;
  if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m " + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

// Looks at the totals and not at the days, so a report can count as having data while its chart is
// empty.
bool usageReportHasData(const UsageReport& r) {
  const UsageValues& v = r.Values;
  return v.BytesReceived > 0 || v.PlayTimeSeconds > 0 || v.TrackChanges > 0 || v.StationCount > 0 ||
         v.GenreCount > 0;
}

// Any metric other than "traffic" reads as listening time, the same default the share card uses.
int64_t usageDayValue(const usageChartPoint& p, std::string_view metric) {
  return metric == "traffic" ? p.BytesReceived : p.PlayTimeSeconds;
}

// Returns 0 for empty values, which the chart takes as the sign to draw its stub. The largest
// value returns full itself, free of rounding; 300 of 7200 at full 72 gives 3.
float usageBarHeight(int64_t value, int64_t max, float full) {
  if (value <= 0 || max <= 0) return 0;
  if (value >= max) return full;
  return float(value) / float(max) * full;
}

// Up to 7 points are all labelled, up to 30 get every fifth, and beyond that the step is n / 6
// rounded up, 10 for 60 points. Callers label the last point as well.
int usageDateLabelEvery(int n) {
  if (n <= 7) return 1;
  if (n <= 30) return 5;
  return (n + 5) / 6;
}

// Returns a reference into u, valid as long as u is. An unknown period gives today's report.
const UsageReport& usageReportFor(const Usage& u, std::string_view period) {
  if (period == "week") return u.Week;
  if (period == "month") return u.Month;
  if (period == "alltime") return u.AllTime;
  return u.Today;
}

// ---- the page ----

void Settings::statistics(tk::Ctx& c, const strs& s, const SettingsModel& m, const Palette& pal) {
  // Builds the page for the current state and handles its clicks in the same pass. The chosen
  // period, the metric and the open reset question live in the Settings object, so they carry over
  // from one pass to the next.
  const float ts = textScale(c);
  const xstrs& x = s.x();
  if (usagePeriod.empty()) usagePeriod = "today";
  if (usageMetric.empty()) usageMetric = "time";
  // Holds a view of a literal in kPeriods and not of usagePeriod, so it stays valid when a click
  // below assigns a new period. A stored period outside the list shows today's report.
  std::string_view sel = "today";
  for (std::string_view k : kPeriods)
    if (k == usagePeriod) sel = k;
  const Usage& u = m.Usage;
  // Chosen before the buttons are handled, so a click on another period does not change rep in
  // this pass.
  const UsageReport& rep = usageReportFor(u, sel);
  c.Column("statistics").Gap(12).Children([&] {
    c.Row("usagePeriods").Gap(6).Align(tk::Align::Center).Children([&] {
      // The periods are one choice: a screen reader hears tabs, the chosen one selected.
      c.Row("usagePeriodTabs")
          .Gap(6)
          .Align(tk::Align::Center)
          .Role(tk::Role::TabList)
          .Label(tr(s, "Period", "Период"))
          .Children([&] {
            for (std::string_view k : kPeriods) {
              // The period is part of the element key, which keeps the four buttons apart.
              if (textButton(c, periodLabel(s, k), k == usagePeriod, pal,
                             "usagePeriod:" + std::string(k))
                      .Role(tk::Role::Tab)
                      .Selected(k == usagePeriod)
                      .Clicked())
                usagePeriod = std::string(k);
            }
          });
      c.Spacer();
      c.Text(tr(s, "Days use UTC", "Дни по UTC")).FontSize(10 * ts).TextColor(pal.Muted);
    });
    auto note = [&](std::string_view key, const std::string& t) {
      c.Text(t).Key(key).FontSize(13 * ts).TextColor(pal.Muted).Lines(0);
    };
    // The order of these cases matters. Until the first snapshot the reports are zeros and would
    // read as "no statistics yet", and after a failure the error takes the place of the numbers.
    if (!u.Ready) {
      note("usageLoading", tr(s, "Loading statistics…", "Загрузка статистики…"));
    } else if (!u.Error.empty()) {
      c.Column("usageError")
          .Gap(3)
          .Padding(8, 10)
          .Radius(8)
          .Background(withAlpha(pal.Danger, 0.12f))
          .Children([&] {
            c.Text(tr(s, "Statistics could not be loaded", "Не удалось загрузить статистику"))
                .FontSize(12 * ts)
                .FontWeight(650)
                .TextColor(pal.Danger);
            // Selectable, so the user can copy the message.
            c.SelectableText("usageErrorText", u.Error).FontSize(10 * ts).TextColor(pal.Muted);
          });
    } else if (usageReportHasData(rep)) {
      usageSummary(c, s, rep, pal);
      usageChart(c, s, rep, pal);
      // The picker appears when the command object also implements the sharing interface; the cast
      // gives null otherwise and the page goes on without it.
      if (auto* share = dynamic_cast<statsShareCommands*>(cmd)) sharePickerView(c, share, s, pal);
      // Holds when the whole history is a single day and that day is also the last one in today's
      // report. The size and empty tests come first because front() and back() need an element.
      if (u.AllTime.Days.size() == 1 && !u.Today.Days.empty() &&
          u.AllTime.Days.front().Day == u.Today.Days.back().Day)
        c.Text(tr(s, "Collection started today", "Сбор начат сегодня"))
            .Key("usageStarted")
            .FontSize(10 * ts)
            .TextColor(pal.Muted);
    } else if (usageReportHasData(u.AllTime)) {
      // There is history in other periods, so the text speaks of this period; with an empty
      // history the next branch invites the user to start listening.
      note("usageNoData", tr(s, "No data in this period", "Нет данных за этот период"));
    } else {
      note("usageEmpty", tr(s, "No statistics yet. Start listening to see daily time and traffic.",
                            "Статистики пока нет. Слушайте радио, чтобы увидеть время и трафик "
                            "по дням."));
    }
    // Stands outside the cases above, so the reset is offered while loading and after an error
    // too, provided the command object supports it.
    if (auto* sc = dynamic_cast<statsCommands*>(cmd)) {
      c.Box().Height(1).Shrink(0).Margin(6, 0).Background(pal.Sep).Role(tk::Role::Separator);
      // As the clearing question: each answer takes away the button that
      // had the focus, and the one that takes its place gets it.
      auto focusIfDue = [&](tk::El b, std::string_view key) {
        // clearFocus_ names the button due to receive the focus. It is cleared once served;
        // otherwise the focus would be pulled back in each later pass.
        if (clearFocus_ != key) return;
        clearFocus_.clear();
        b.Focus().ScrollIntoView();
      };
      // The reset takes two steps: the first button just opens the question, and ResetStatistics
      // is called from the confirming button.
      if (!confirmReset) {
        tk::El ask =
            textButton(c, x.usageReset, false, pal, "usageReset").AlignSelf(tk::Align::Start);
        focusIfDue(ask, "usageReset");
        if (ask.Clicked()) {
          confirmReset = true;
          // The Cancel button does not exist yet in this pass, so its key is noted and another
          // frame is requested to build it. Starting on Cancel keeps a repeated Enter from wiping
          // the statistics.
          clearFocus_ = "usageResetNo";
          c.RequestFrame();
        }
      } else {
        // Escape counts as Cancel while the focus is inside the question; elsewhere the key is
        // left alone.
        const bool escaped = c.Input().FocusWithin("usageconfirm") && c.KeyPressed(tk::key::Escape);
        c.Row("usageconfirm").Gap(8).Align(tk::Align::Center).Children([&] {
          c.Text(x.usageResetAsk)
              .FontSize(12 * ts)
              .FontWeight(650)
              .TextColor(pal.Danger)
              .Lines(0)
              .Shrink(1);
          tk::El yes = textButton(c, x.usageResetYes, false, pal, "usageResetYes");
          tk::El no = textButton(c, tr(s, "Cancel", "Отмена"), false, pal, "usageResetNo");
          // The focus lands on Cancel: a screen reader says what it answers.
          no.GetNode().access.description = x.usageResetAsk;
          focusIfDue(no, "usageResetNo");
          // If both answers arrive in one pass, the confirmation wins over Cancel and Escape.
          if (yes.Clicked()) {
            confirmReset = false;
            sc->ResetStatistics();
          } else if (no.Clicked() || escaped) {
            confirmReset = false;
          }
          // Either answer closes the question, so the focus is handed to the reset button that
          // returns in the next frame.
          if (!confirmReset) {
            clearFocus_ = "usageReset";
            c.RequestFrame();
          }
        });
      }
    }
    // Added in all states of the page, independent of the local reset above.
    accountStatsReset(c, m.Account.Sync, s, ts, pal);
  });
}

// Draws the totals as two large tiles, time and traffic, and three small counters, using the same
// formatters as the share card so both show the same figures.
void Settings::usageSummary(tk::Ctx& c, const strs& s, const UsageReport& r, const Palette& pal) {
  const float ts = textScale(c);
  const xstrs& x = s.x();
  c.Row("usageBig").Gap(10).Children([&] {
    // A zero basis with equal growth gives the tiles equal widths whatever their text, and the
    // zero minimum lets them shrink in a narrow window.
    auto tile = [&](std::string_view key, const std::string& label, const std::string& value,
                    Color ink) {
      c.Column(key)
          .Grow(1)
          .Basis(0)
          .MinWidth(0)
          .Gap(3)
          .Padding(10, 12)
          .Radius(10)
          .Background(pal.Surface)
          .Children([&] {
            c.Text(label).FontSize(11 * ts).TextColor(pal.Muted);
            c.Text(value)
                .Key(std::string(key) + ":value")
                .FontSize(25 * ts)
                .FontWeight(700)
                .TextColor(ink);
          });
    };
    tile("usageTime", x.usageTime, formatDuration(r.Values.PlayTimeSeconds), pal.Accent);
    tile("usageTraffic", x.usageTraffic, formatTraffic(r.Values.BytesReceived), pal.Text);
  });
  c.Row("usageSmall").Gap(10).Children([&] {
    // The id goes into the element keys and stays the same when the language changes; the visible
    // label does not.
    auto tile = [&](std::string_view id, int64_t n, const std::string& label) {
      c.Column("usageSmall:" + std::string(id))
          .Grow(1)
          .Basis(0)
          .MinWidth(0)
          .Gap(2)
          .Padding(8, 10)
          .Radius(8)
          .Background(pal.Field)
          .Children([&] {
            c.Text(std::to_string(n))
                .Key("usageSmall:" + std::string(id) + ":value")
                .FontSize(18 * ts)
                .FontWeight(650);
            c.Text(label)
                .Key("usageSmall:" + std::string(id) + ":label")
                .FontSize(10 * ts)
                .TextColor(pal.Muted);
          });
    };
    // The label needs the count as well, to choose between forms such as "Track" and "Tracks".
    tile("tracks", r.Values.TrackChanges, usageCountLabel(s, "tracks", r.Values.TrackChanges));
    tile("stations", r.Values.StationCount, usageCountLabel(s, "stations", r.Values.StationCount));
    tile("genres", r.Values.GenreCount, usageCountLabel(s, "genres", r.Values.GenreCount));
  });
}

// Draws the header with the metric switch, then the bars, a baseline and the dates. Bars and dates
// are two separate rows built from the same points, and they line up because their cells share the
// same layout.
void Settings::usageChart(tk::Ctx& c, const strs& s, const UsageReport& r, const Palette& pal) {
  const float ts = textScale(c);
  const xstrs& x = s.x();
  const bool timeMetric = usageMetric == "time";
  const Color bar = timeMetric ? pal.Accent : mix(pal.Accent, pal.Text, 0.35f);
  auto [points, grouped] = usageChartPoints(r.Days);
  int64_t mx = 0;
  // The scale is taken after grouping, since a merged point can exceed the largest single day.
  for (const usageChartPoint& p : points) mx = std::max(mx, usageDayValue(p, usageMetric));
  std::string title;
  if (grouped)
    title = timeMetric ? tr(s, "Time by period", "Время по периодам")
                       : tr(s, "Traffic by period", "Трафик по периодам");
  else
    title = timeMetric ? tr(s, "Time by day", "Время по дням")
                       : tr(s, "Traffic by day", "Трафик по дням");
  c.Column("usageChart").Gap(8).Padding(10, 12).Radius(10).Background(pal.Surface).Children([&] {
    c.Row("usageChartHead").Gap(8).Align(tk::Align::Center).Children([&] {
      c.Text(title).Key("usageChartTitle").FontSize(12 * ts).FontWeight(650);
      c.Spacer();
      c.Row("usageMetrics")
          .Gap(8)
          .Align(tk::Align::Center)
          .Role(tk::Role::TabList)
          .Label(tr(s, "Metric", "Показатель"))
          .Children([&] {
            if (textButton(c, x.usageTime, timeMetric, pal, "usageMetricTime")
                    .Role(tk::Role::Tab)
                    .Label(tr(s, "Show listening time", "Показать время прослушивания"))
                    .Selected(timeMetric)
                    .Clicked())
              usageMetric = "time";
            if (textButton(c, x.usageTraffic, !timeMetric, pal, "usageMetricTraffic")
                    .Role(tk::Role::Tab)
                    .Label(tr(s, "Show traffic", "Показать трафик"))
                    .Selected(!timeMetric)
                    .Clicked())
              usageMetric = "traffic";
          });
    });
    // The header is built before this test, so the user can still switch to the other metric. The
    // return leaves this builder function and not the whole page.
    if (mx == 0) {
      c.Text(tr(s, "No values for this metric", "Нет значений для этой метрики"))
          .Key("usageNoValues")
          .FontSize(11 * ts)
          .TextColor(pal.Muted);
      return;
    }
    const int n = int(points.size());
    // Above seven points the bars get thinner and closer, and the values over them are left out
    // for want of room; the description still carries them.
    const bool dense = n > 7;
    const float gap = (dense ? 2 : 6) * ts;
    const float bw = (dense ? 8 : 22) * ts;
    // Filled while the bars are built and read after the dates, so the line for the focused point
    // can stand under the whole chart.
    std::string focusedText;
    c.Row("usageBars").Gap(gap).Align(tk::Align::End).FocusGroup(tk::Axis::X).Children([&] {
      for (const usageChartPoint& p : points) {
        const int64_t v = usageDayValue(p, usageMetric);
        const std::string text =
            usagePointTooltip(p.Day, p.BytesReceived, p.PlayTimeSeconds, p.EndDay, timeMetric);
        // The whole cell is the button, so a short bar or a zero day is as easy to hit as a tall
        // one. Its key is the first day of the point, which must not occur twice in a report.
        tk::El cell = c.Button("usageDay:" + p.Day)
                          .AsColumn()
                          .Grow(1)
                          .Basis(0)
                          .MinWidth(0)
                          .Height(94 * ts)
                          .Gap(4)
                          .Justify(tk::Justify::End)
                          .Align(tk::Align::Center)
                          .Radius(4)
                          .Label(text)
                          .Description(text);
        if (cell.Hovered() || cell.FocusVisible()) cell.Background(pal.Hover);
        // Set for keyboard focus and not for hovering, so the extra line does not come and go
        // under the pointer.
        if (cell.FocusVisible()) focusedText = text;
        cell.Children([&] {
          if (!dense && v > 0)
            c.Text(timeMetric ? formatDuration(v) : formatTraffic(v))
                .FontSize(9 * ts)
                .FontWeight(650)
                .TextColor(bar)
                .Shrink(0);
          // The tallest bar takes 72 of the cell's 94 units and leaves the rest for the gap and
          // the value above it. A small positive value keeps its fractional height; zero gets the
          // flat stub.
          const float h = usageBarHeight(v, mx, 72 * ts);
          if (h > 0)
            c.Box("usageBar:" + p.Day).Size(bw, h).Shrink(0).Radius(3 * ts).Background(bar);
          else
            c.Box("usageBar:" + p.Day)
                .Size(6 * ts, 2 * ts)
                .Shrink(0)
                .Radius(1 * ts)
                .Background(withAlpha(pal.Muted, 0.45f));
        });
      }
    });
    c.Box("usageBaseline").Height(1).Shrink(0).Background(pal.Sep).Role(tk::Role::Separator);
    const int step = usageDateLabelEvery(n);
    // Uses the gap of the bars row and one growing cell for each point, labelled or not; leaving
    // out the empty cells would shift the dates away from their bars.
    c.Row("usageDates").Gap(gap).Children([&] {
      for (int i = 0; i < n; ++i) {
        const usageChartPoint& p = points[size_t(i)];
        c.Column("usageDateCell:" + p.Day)
            .Grow(1)
            .Basis(0)
            .MinWidth(0)
            .Align(tk::Align::Center)
            .Children([&] {
              // Leaves this cell empty. With 30 points the labels fall on 0, 5, 10, 15, 20, 25 and
              // 29.
              if (i % step != 0 && i != n - 1) return;
              // The fixed width does not shrink with the cell, so a date may reach over its
              // unlabelled neighbours in a dense chart.
              c.Text(usageDayLabel(p.Day))
                  .Key("usageDate:" + p.Day)
                  .Width(52 * ts)
                  .Shrink(0)
                  .FontSize(8 * ts)
                  .TextColor(pal.Muted)
                  .TextAlign(framework::text::Align::Center)
                  .Description(usagePointTooltip(p.Day, p.BytesReceived, p.PlayTimeSeconds,
                                                 p.EndDay, timeMetric));
            });
      }
    });
    if (!focusedText.empty())
      c.Text(tr(s, "Selected point: ", "Выбранная точка: ") + focusedText)
          .Key("usageFocusedValue")
          .FontSize(10 * ts)
          .TextColor(pal.Muted);
  });
}

}  // namespace sonavel::ui
