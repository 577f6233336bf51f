/*
 * Turns log events, system facts and an optional crash record into one JSON text of at most 1 MiB,
 * packs it into an archive, and reads events back from log files. BuildReport makes one scrub
 * function from the home folder and the address setting and hands it to the helpers that rewrite
 * events, crash texts and the note. Events then pass a check and three trims, each taking from the
 * front of the queue and raising the drop count. The JSON is joined by hand with fixed indents, so
 * the byte sums in BuildReport must match the strings it writes.
 */
#include "diag/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "base/compress/compress.h"
#include "base/files/files.h"
#include "base/format.h"
#include "base/json/number.h"
#include "base/utf8.h"
#include "diag/patterns.h"
#include "diag/redact.h"
#include "diag/redact_internal.h"

#ifndef SONAVEL_SUPPORT_ADDRESS
// Used only when the build does not define the macro. ReportReadme puts the value into both
// language halves of its text.
#define SONAVEL_SUPPORT_ADDRESS "support@example.invalid"
#endif

namespace sonavel::diag {
namespace {

using internal::Matches;
using internal::Rule;

constexpr size_t kMaxEvents = 5000;
// Limits the sum of canonicalSize() over the kept events, before any of them is written as JSON;
// kDocumentCap then limits the finished text.
constexpr size_t kCanonicalBudget = 786432;
constexpr size_t kDocumentCap = 1 << 20;
constexpr size_t kNoteMax = 500;
constexpr size_t kMaxDisplays = 8;
// Counted without the line feed. ReadLines compares after each append, so its buffer never holds
// more than this plus one 64 KiB read.
constexpr size_t kMaxLine = 1 << 20;

using ScrubFn = std::function<std::string(std::string_view, int)>;

// The report's value rules of string attributes, by key.
bool ReportRule(std::string_view key, Rule* rule) {
  static constexpr std::pair<std::string_view, Rule> kTable[] = {
      {"appVersion", Rule::kAppVersion},
      {"channel", Rule::kChannel},
      {"commit", Rule::kCommit},
      {"osVersion", Rule::kOSVersion},
      {"locale", Rule::kLocale},
      {"runtimeVersion", Rule::kRuntimeVersion},
      {"frameworkVersion", Rule::kFrameworkVersion},
      {"prevSid", Rule::kSID},
      {"stationID", Rule::kStationID},
      {"contentType", Rule::kContentType},
      {"charset", Rule::kCharset},
      {"routeHash", Rule::kHex16},
      {"signature", Rule::kHex16},
      {"revision", Rule::kRevision},
      {"name", Rule::kSettingsName},
      {"reportID", Rule::kReportID},
      {"os", Rule::kToken},
      {"arch", Rule::kToken},
      {"reason", Rule::kToken},
      {"kind", Rule::kToken},
      {"source", Rule::kToken},
      {"from", Rule::kToken},
      {"to", Rule::kToken},
      {"codec", Rule::kToken},
      {"component", Rule::kToken},
      {"result", Rule::kToken},
      {"state", Rule::kToken},
      {"taskName", Rule::kToken},
      {"action", Rule::kToken}};
  for (const auto& [k, r] : kTable) {
    if (k == key) {
      *rule = r;
      return true;
    }
  }
  // `rule` stays untouched here, and rescrubEvent keeps the value of such a key as it is. A new
  // string attribute with a narrow format therefore needs a row in the table.
  return false;
}

int TextCap(std::string_view key) {
  if (key == "err") return 300;
  if (key == "message") return 1024;
  return 65536;
}

bool FreeText(std::string_view key) { return key == "err" || key == "message" || key == "stack"; }

// Copies the event and rebuilds its attributes one by one in their old order. An attribute is
// kept, rewritten or left out alone, so one bad value does not cost the whole event; BuildReport
// checks the result afterwards.
Event rescrubEvent(bool addresses, const ScrubFn& scrub, const Event& in) {
  Event e = in;
  e.attrs.clear();
  bool plugin = pluginEvent(in);
  for (const attr& a : in.attrs) {
    // Free text of plugin events is left out rather than scrubbed. The other attributes stay, so a
    // panic in "plugin.shell" still reports its task name and signature.
    if (plugin && FreeText(a.key)) continue;
    attr out = a;
    if (a.kind == attrKind::kList) {
      // Only the names that break the rule go; the list itself stays, even when nothing is left in
      // it.
      std::erase_if(out.ss, [](const std::string& s) { return !Matches(Rule::kFieldName, s); });
    } else if (a.kind == attrKind::kText) {
      Rule rule;
      // Must come before the other branches: with addresses off the placeholder replaces the
      // value, and neither RedactURL nor the station ID rule sees it.
      if ((a.key == "url" || a.key == "stationID") && !addresses) {
        out.s = "<removed>";
      } else if (a.key == "url") {
        out.s = RedactURL(a.s);
      } else if (FreeText(a.key)) {
        out.s = scrub(a.s, TextCap(a.key));
      } else if (ReportRule(a.key, &rule) && !Matches(rule, a.s)) {
        continue;
      }
    }
    e.attrs.push_back(std::move(out));
  }
  return e;
}

std::string Str(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

// Lines "    name: value" of a nested object, commas between.
std::string Object(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += fmt::format("    {}: {}{}\n", Str(members[i].first), members[i].second,
                       i + 1 < members.size() ? "," : "");
  }
  out += "  }";
  return out;
}

bool QualifiedDisplay(const DisplayInfo& d) {
  return d.Width >= 1 && d.Width <= 32768 && d.Height >= 1 && d.Height <= 32768 && d.Scale >= 0.5 &&
         d.Scale <= 8;  // false for NaN
}

// Displays that do not qualify take no slot: with four bad entries before ten good ones, the first
// eight good ones are written. An empty result tells SystemJSON to leave the member out.
std::string displaysJSON(const std::vector<DisplayInfo>& displays) {
  std::vector<std::string> lines;
  for (const DisplayInfo& d : displays) {
    if (lines.size() == kMaxDisplays) break;
    if (!QualifiedDisplay(d)) continue;
    std::string scale;
    base::json::AppendDoubleFixed(scale, d.Scale);
    lines.push_back(fmt::format(
        R"(      {{"width": {}, "height": {}, "scale": {}, "primary": {}, "internal": {}}})",
        d.Width, d.Height, scale, d.Primary, d.Internal));
  }
  if (lines.empty()) return {};
  std::string out = "[\n";
  for (size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  return out + "    ]";
}

std::string SystemJSON(const SystemInfo& s) {
  std::vector<std::pair<std::string, std::string>> m = {
      {"os", Str(s.OS)},
      {"osVersion", Str(s.OSVersion)},
      {"arch", Str(s.Arch)},
      {"locale", Str(s.Locale)},
      {"runtimeVersion", Str(s.RuntimeVersion)},
      {"frameworkVersion", Str(s.FrameworkVersion)},
      {"cpuCount", fmt::format("{}", s.CPUCount)}};
  if (!s.LinuxDesktop.empty() && Matches(Rule::kDesktop, s.LinuxDesktop)) {
    m.emplace_back("linuxDesktop", Str(s.LinuxDesktop));
  }
  // The source is written only together with a valid country, and only when it is one of the
  // listed words. Country "DE" with source "gps" gives the country alone.
  if (Matches(Rule::kCountry, s.Country)) {
    m.emplace_back("country", Str(s.Country));
    for (std::string_view src : {"manual", "os", "timezone", "server", "none"}) {
      if (s.CountrySource == src) m.emplace_back("countrySource", Str(src));
    }
  }
  if (Matches(Rule::kLanguage, s.Language)) {
    m.emplace_back("language", Str(s.Language));
    for (std::string_view src : {"manual", "system"}) {
      if (s.LanguageSource == src) m.emplace_back("languageSource", Str(src));
    }
  }
  if (std::string d = displaysJSON(s.Displays); !d.empty()) m.emplace_back("displays", d);
  return Object(m);
}

std::string CrashJSON(const CrashRecord& r, const ScrubFn& scrub) {
  std::vector<std::pair<std::string, std::string>> m = {
      {"type", Str(r.Type)}, {"sid", Str(r.SID)}, {"at", Str(FormatMillis(r.At))}};
  if (!r.TaskName.empty() && Matches(Rule::kToken, r.TaskName))
    m.emplace_back("taskName", Str(r.TaskName));
  // The same idea as for plugin events in the log: the message of a plugin's task is withheld,
  // while its stack is still scrubbed and written.
  if (!r.Message.empty() && !std::string_view(r.TaskName).starts_with("plugin.")) {
    m.emplace_back("message", Str(scrub(r.Message, 1024)));
  }
  if (!r.Stack.empty()) m.emplace_back("stack", Str(scrub(r.Stack, 65536)));
  if (!r.Signature.empty() && Matches(Rule::kHex16, r.Signature)) {
    m.emplace_back("signature", Str(r.Signature));
  }
  return Object(m);
}

// Leaves the root object open, with a comma after the last member. BuildReport must go on with
// "log" and "logDropped" and close the brace, or the text is not valid JSON.
std::string reportHead(const std::string& note, const ScrubFn& scrub, const ReportInput& in) {
  std::string out = "{\n";
  out += "  \"schemaVersion\": 1,\n";
  out += fmt::format("  \"kind\": {},\n", Str(in.Kind));
  out += fmt::format("  \"createdAt\": {},\n", Str(FormatMillis(in.CreatedAt)));
  std::vector<std::pair<std::string, std::string>> app = {{"version", Str(in.App.Version)},
                                                          {"channel", Str(in.App.Channel)}};
  if (!in.App.Commit.empty()) app.emplace_back("commit", Str(in.App.Commit));
  out += "  \"app\": " + Object(app) + ",\n";
  out += "  \"system\": " + SystemJSON(in.System) + ",\n";
  if (in.Crash != nullptr) out += "  \"crash\": " + CrashJSON(*in.Crash, scrub) + ",\n";
  out +=
      "  \"options\": " + Object({{"stationAddresses", in.StationAddresses ? "true" : "false"}}) +
      ",\n";
  if (!note.empty()) out += fmt::format("  \"note\": {},\n", Str(note));
  return out;
}

// Reads a log file line by line; a line past 1 MiB ends the file.
void ReadLines(const std::filesystem::path& path, LoggedEvents& out) {
  // O_NONBLOCK keeps the open from waiting if the path is a pipe without a writer. A file that
  // cannot be opened adds no events and no unreadable count.
  base::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return;
  std::string line;
  auto take = [&](std::string_view l) {
    if (l.ends_with('\r')) l.remove_suffix(1);
    auto e = decodeEvent(l);
    if (e.has_value()) {
      out.events.push_back(std::move(*e));
    } else {
      ++out.unreadable;
    }
  };
  char buf[64 << 10];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      // Events read before the long line are kept. The long line itself is not counted as
      // unreadable, and nothing after it is read.
      if (line.size() > kMaxLine) return;
      // The read ended inside a line: its beginning stays in `line`, and the next read appends the
      // rest.
      if (nl == std::string_view::npos) break;
      take(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed is still decoded. If it was cut short and does not decode, it
  // counts as unreadable.
  if (!line.empty()) take(line);
}

}  // namespace

base::Result<std::string> BuildReport(const ReportInput& in) {
  if (in.Kind == "crash") {
    if (in.Crash == nullptr) return ErrCrashNeedsRecord;
  } else if (in.Kind != "manual") {
    return base::Errorf("{} {}", ErrReportKind, base::Q(in.Kind));
  }
  std::string home = in.Home.empty() ? internal::ProcessHome() : in.Home;
  ScrubFn scrub = [&](std::string_view s, int cap) {
    return scrubText(s, home, cap, in.StationAddresses);
  };

  std::string note;
  if (!in.Note.empty()) {
    // Tested on the note as typed, because the scrub below may change the text. It also comes
    // before the length, so a note that breaks both rules reports the e-mail address.
    if (internal::EmailPattern().PartialMatch(in.Note)) return ErrNoteEmail;
    if (base::utf8::RuneCount(in.Note) > kNoteMax) return ErrNoteTooLong;
    note = scrub(in.Note, static_cast<int>(kNoteMax));
  }

  std::deque<Event> events;
  for (const Event& raw : in.Events) {
    Event e = rescrubEvent(in.StationAddresses, scrub, raw);
    // The check sees the scrubbed event, the form that would be written. Events refused here do
    // not raise `dropped`; only the trims below do.
    if (e.check().has_value() && ValidSID(e.SID)) events.push_back(std::move(e));
  }
  int64_t dropped = std::max<int64_t>(in.Dropped, 0);
  // The events come oldest first, so the front is the oldest. With 5001 events and 2 already lost,
  // one goes and the count reads 3.
  while (events.size() > kMaxEvents) {
    events.pop_front();
    ++dropped;
  }

  // Two bytes for the brackets of an array and one for each comma between events. The loop below
  // takes an event off together with its comma; the last one left has none.
  size_t total = 2;
  for (size_t i = 0; i < events.size(); ++i) total += events[i].canonicalSize() + (i > 0 ? 1 : 0);
  while (!events.empty() && total > kCanonicalBudget) {
    total -= events.front().canonicalSize() + (events.size() > 1 ? 1 : 0);
    events.pop_front();
    ++dropped;
  }

  std::string doc = reportHead(note, scrub, in);
  std::deque<std::string> lines;
  // 55 covers what follows the head: 11 bytes for the line that opens "log", 5 for the one that
  // closes it, 16 for the "logDropped" name with its indent, 3 for the ending, and 20 for the
  // number. Each event adds 6: four spaces, a comma and a line feed.
  size_t budget = doc.size() + 55;
  for (const Event& e : events) {
    std::string line;
    base::Ignore(e.appendJSON(line));
    budget += line.size() + 6;
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && budget > kDocumentCap) {
    budget -= lines.front().size() + 6;
    lines.pop_front();
    ++dropped;
  }

  if (lines.empty()) {
    doc += "  \"log\": [],\n";
  } else {
    doc += "  \"log\": [\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      doc += "    " + lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
    }
    doc += "  ],\n";
  }
  doc += fmt::format("  \"logDropped\": {}\n}}\n", dropped);
  // The trims can only remove events, so a head that is too large by itself ends up here.
  if (doc.size() > kDocumentCap) return ErrReportTooLarge;
  return doc;
}

std::string_view ReportReadme() {
  // Built on the first call and kept until the program ends, so the returned view stays valid. {0}
  // appears twice, once per language; other braces in the text would have to be doubled for fmt.
  static const std::string text = fmt::format(
      "Sonavel diagnostic report\n"
      "\n"
      "This archive holds one file, report.json.\n"
      "It holds technical data from the app's log:\n"
      "app and system versions, screen sizes,\n"
      "the country and language that the app uses,\n"
      "playback events, errors and crash data.\n"
      "It can hold the addresses of stations\n"
      "you listened to recently.\n"
      "It does not hold your favourites, searches\n"
      "or track titles.\n"
      "You can open report.json in a text editor.\n"
      "\n"
      "Please send this archive to {0}.\n"
      "\n"
      "---\n"
      "\n"
      "Диагностический отчёт Sonavel\n"
      "\n"
      "В этом архиве один файл, report.json.\n"
      "В нём технические данные из журнала приложения:\n"
      "версии приложения и системы, размеры экранов,\n"
      "страна и язык, которые использует приложение,\n"
      "события воспроизведения, ошибки и данные о сбоях.\n"
      "В нём могут быть адреса станций,\n"
      "которые вы недавно слушали.\n"
      "В нём нет вашего избранного, поисковых запросов\n"
      "и названий треков.\n"
      "Файл report.json можно открыть в текстовом редакторе.\n"
      "\n"
      "Пожалуйста, отправьте этот архив по адресу {0}.\n",
      SONAVEL_SUPPORT_ADDRESS);
  return text;
}

base::Result<std::string> ReportZip(std::string_view document) {
  base::compress::ZipWriter zip;
  SONAVEL_RETURN_IF_ERROR(zip.Add("report.json", document));
  SONAVEL_RETURN_IF_ERROR(zip.Add("README.txt", ReportReadme()));
  return zip.Finish();
}

std::string ZipName(base::timeutil::Time t, std::string_view sid) {
  base::timeutil::DateTime dt = base::timeutil::ToDateTime(t);
  std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", dt.date.year, dt.date.month,
                                  dt.date.day, dt.hour, dt.minute, dt.second);
  // ValidSID comes first, so a string of another shape never reaches the file name.
  if (ValidSID(sid)) return fmt::format("sonavel-report-{}-{}.zip", stamp, sid.substr(0, 8));
  return fmt::format("sonavel-report-{}.zip", stamp);
}

base::Result<LoggedEvents> LogEvents(const std::filesystem::path& dir, std::string_view sid) {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<logFile> files, listLogFiles(dir));
  LoggedEvents out;
  size_t last = files.size();
  if (sid.empty()) {
    last = files.empty() ? 0 : files.size();
  } else {
    std::string suffix = fmt::format("-{}.jsonl", sid.substr(0, 8));
    // Zero means that no file of the session was found, and the loop at the end then reads
    // nothing. Otherwise this is one past the last match, so files of earlier sessions in the list
    // are read as well.
    last = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].path.native().ends_with(suffix)) last = i + 1;
    }
  }
  for (size_t i = 0; i < last; ++i) ReadLines(files[i].path, out);
  return out;
}

}  // namespace sonavel::diag
