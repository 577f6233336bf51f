// Problem-report mails: the pre-filled mails to the support address about
// a station, a missing station and the program, and their mailto links.
//
//   ReportMail m = buildReport(locale, buildinfo::kVersion, "linux", name, id, code);
//   openMailTo(m.MailTo());
//
// Russian texts when the locale, lower-cased, begins with "ru"; English
// otherwise. Bodies are lines joined by line feeds, ending with one. Every
// function here is pure and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "buildinfo/buildinfo.h"

namespace sonavel::shell {

// One pre-filled mail.
struct ReportMail {
  std::string Subject;
  std::string Body;
  // "mailto:<support>?body=…&subject=…": form-encoded UTF-8 with every space
  // written "%20" (never "+"; a plus sign is percent-encoded).
  std::string MailTo(std::string_view support = buildinfo::kSupportAddress) const;
};

// A problem with a station: name, ID and error code each through oneLine.
ReportMail buildReport(std::string_view locale, std::string_view version, std::string_view system,
                       std::string_view stationName, std::string_view stationID,
                       std::string_view errorCode);
// A request for a missing station; the text single-spaced, then
// redactWords, then cutRedacted.
ReportMail buildRequest(std::string_view locale, std::string_view version, std::string_view system,
                        std::string_view request);
// A problem with the program.
ReportMail buildAppReport(std::string_view locale, std::string_view version,
                          std::string_view system);

// Whether the shell's report texts are Russian for this locale.
bool russianLocale(std::string_view locale);

// White-space runs made single spaces, trimmed, cut to 120 code points.
std::string oneLine(std::string_view text);
// Every space-separated word holding "://" replaced by its redacted form.
std::string redactWords(std::string_view text);
// A single-spaced text cut to 120 code points without leaving half a web
// or e-mail address behind: a cut address is dropped whole.
std::string cutRedacted(std::string_view text);

// "mailto:" + address + "?body=…&subject=…" as MailTo above.
std::string mailtoLink(std::string_view address, std::string_view subject, std::string_view body);

}  // namespace sonavel::shell
