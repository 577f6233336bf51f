/*
 * Answers locale questions from environment variables and, for the time zone, from two system
 * files as well. Region, UILanguage and FormatDate work on the first variable in their order that
 * is not blank, while TimeZone goes from TZ to the files until one source yields a zone. Dates are
 * rendered from a small table of layouts keyed by language or by language and territory.
 */
#include "platform/linux/locale.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/unicode/props.h"
#include "platform/platform.h"

namespace sonavel::platform::linux {
namespace {

// The first of the variables whose trimmed value is not empty.
std::string FirstSet(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (!v) continue;
    std::string_view t = base::unicode::TrimWhiteSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string EffectiveLocale() { return FirstSet({"LC_ALL", "LC_MESSAGES", "LANG"}); }
std::string TimeLocale() { return FirstSet({"LC_ALL", "LC_TIME", "LANG"}); }

// The locale without its encoding and modifier.
std::string_view Base(std::string_view locale) {
  // Without either mark the search gives npos and the whole text is kept. The result is a view, so
  // the caller's string must outlive it.
  return locale.substr(0, locale.find_first_of(".@"));
}

// One read of at most 256 bytes; nullopt when the file does not open or the
// read fails without bytes.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::files::Fd f(fd);
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The date forms by locale key. DD, MM and YYYY stand for the day, month and
// year; everything else prints as written.
const std::map<std::string_view, std::string_view>& Layouts() {
  static const std::map<std::string_view, std::string_view> kLayouts = {
      {"en", "MM/DD/YYYY"},     {"en_US", "MM/DD/YYYY"},  {"en_GB", "DD/MM/YYYY"},
      {"en_AU", "DD/MM/YYYY"},  {"en_IE", "DD/MM/YYYY"},  {"en_NZ", "DD/MM/YYYY"},
      {"en_IN", "DD/MM/YYYY"},  {"en_CA", "YYYY-MM-DD"},  {"de", "DD.MM.YYYY"},
      {"ru", "DD.MM.YYYY"},     {"uk", "DD.MM.YYYY"},     {"be", "DD.MM.YYYY"},
      {"pl", "DD.MM.YYYY"},     {"cs", "DD.MM.YYYY"},     {"tr", "DD.MM.YYYY"},
      {"fi", "DD.MM.YYYY"},     {"nb", "DD.MM.YYYY"},     {"fr", "DD/MM/YYYY"},
      {"es", "DD/MM/YYYY"},     {"it", "DD/MM/YYYY"},     {"pt", "DD/MM/YYYY"},
      {"fr_CA", "YYYY-MM-DD"},  {"nl", "DD-MM-YYYY"},     {"da", "DD-MM-YYYY"},
      {"sv", "YYYY-MM-DD"},     {"lt", "YYYY-MM-DD"},     {"hu", "YYYY. MM. DD."},
      {"ja", "YYYY年MM月DD日"}, {"zh", "YYYY年MM月DD日"}, {"ko", "YYYY년 MM월 DD일"},
  };
  return kLayouts;
}

std::string Render(std::string_view form, const base::timeutil::Date& d) {
  std::string out;
  while (!form.empty()) {
    // Text outside the placeholders is copied byte by byte, which keeps UTF-8 intact because no
    // byte of a multi-byte character equals Y, M or D. With DD.MM.YYYY, 5 March 2025 gives
    // 05.03.2025.
    if (form.starts_with("YYYY")) {
      out += fmt::format("{:04}", d.year);
      form.remove_prefix(4);
    } else if (form.starts_with("MM")) {
      out += fmt::format("{:02}", d.month);
      form.remove_prefix(2);
    } else if (form.starts_with("DD")) {
      out += fmt::format("{:02}", d.day);
      form.remove_prefix(2);
    } else {
      out += form.front();
      form.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

std::string Region() {
  std::string locale = EffectiveLocale();
  std::string_view base = Base(locale);
  size_t us = base.find('_');
  return us == std::string_view::npos ? "" : std::string(base.substr(us + 1));
}

std::string UILanguage() {
  if (const char* v = std::getenv("LANGUAGE")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view part = base::unicode::TrimWhiteSpace(rest.substr(0, colon));
      if (!part.empty()) return std::string(part);
      // The last entry has no colon after it, so the rest is dropped whole and the loop ends. A
      // LANGUAGE of nothing but colons and blanks falls through to the effective locale.
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
  }
  return EffectiveLocale();
}

std::string TimeZone(const LocaleFiles& files) {
  if (const char* tz = std::getenv("TZ")) {
    if (std::string z = ZoneFromTZ(tz); !z.empty()) return z;
  }
  if (auto text = ReadSmallFile(files.timezone)) {
    std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
    std::string z = ZoneFromTZ(line);
    // The slash test looks at the trimmed line, so leading blanks cannot hide a path.
    if (!z.empty() && !base::unicode::TrimWhiteSpace(line).starts_with('/')) return z;
  }
  char target[4096];
  ssize_t n = readlink(files.localtime.c_str(), target, sizeof target);
  // readlink neither terminates the text nor reports truncation, so a result that fills the buffer
  // may be cut and is refused. A localtime that is a regular file and not a link fails here too
  // and gives empty text.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
  return ZoneFromPath(std::string_view(target, static_cast<size_t>(n)));
}

std::string FormatDate(base::timeutil::Time t, int offsetSeconds) {
  std::string locale = TimeLocale();
  std::string_view key = Base(locale);
  const auto& layouts = Layouts();
  auto it = layouts.find(key);
  // A territory without its own layout falls back to its language: de_AT is not in the table, so
  // de gives DD.MM.YYYY. A key without an underscore is just looked up again.
  if (it == layouts.end()) it = layouts.find(key.substr(0, key.find('_')));
  std::string_view form = it == layouts.end() ? "YYYY-MM-DD" : it->second;
  return Render(form, base::timeutil::ToDateTime(t, offsetSeconds).date);
}

}  // namespace sonavel::platform::linux
