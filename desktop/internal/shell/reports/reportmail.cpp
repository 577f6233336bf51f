#include "shell/reports/reportmail.h"

#include <cctype>
#include <vector>

#include "base/unicode/props.h"
#include "base/url/url.h"
#include "base/utf8.h"
#include "diag/redact.h"

namespace sonavel::shell {
namespace {

namespace utf8 = base::utf8;

constexpr size_t kLineRunes = 120;

bool isSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return r > 0xFF && base::unicode::IsSpaceSeparator(r);
  }
}

// The text's white-space runs as single spaces, trimmed.
std::string singleSpaced(std::string_view text) {
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    utf8::Decoded d = utf8::DecodeRune(text);
    std::string_view piece = text.substr(0, d.width);
    text.remove_prefix(d.width);
    if (isSpace(d.rune)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += piece;
  }
  return out;
}

std::string_view trimRightSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::string formEncode(std::string_view v) {
  std::string q = base::url::QueryEscape(v);
  std::string out;
  out.reserve(q.size());
  for (char c : q) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool russianLocale(std::string_view locale) {
  return locale.size() >= 2 && std::tolower(static_cast<unsigned char>(locale[0])) == 'r' &&
         std::tolower(static_cast<unsigned char>(locale[1])) == 'u';
}

std::string oneLine(std::string_view text) {
  return std::string(utf8::CutRunes(singleSpaced(text), kLineRunes));
}

std::string redactWords(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t sp = text.find(' ', start);
    std::string_view word = text.substr(start, sp == std::string_view::npos ? sp : sp - start);
    if (start > 0) out += ' ';
    if (word.find("://") != std::string_view::npos) {
      out += diag::RedactURL(word);
    } else {
      out += word;
    }
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

std::string cutRedacted(std::string_view text) {
  if (utf8::RuneCount(text) <= kLineRunes) return std::string(text);
  std::string_view cut = utf8::CutRunes(text, kLineRunes);
  std::string_view rest = text.substr(cut.size());
  if (!rest.empty() && rest.front() == ' ') return std::string(trimRightSpaces(cut));
  size_t lastSpace = cut.rfind(' ');
  if (lastSpace != std::string_view::npos) {
    size_t end = text.find(' ', lastSpace + 1);
    std::string_view word =
        text.substr(lastSpace + 1,
                    end == std::string_view::npos ? std::string_view::npos : end - lastSpace - 1);
    if (word.find("://") != std::string_view::npos || word.find('@') != std::string_view::npos) {
      return std::string(trimRightSpaces(cut.substr(0, lastSpace)));
    }
    return std::string(cut);
  }
  if (cut.find("://") != std::string_view::npos) return "";
  return std::string(cut);
}

std::string mailtoLink(std::string_view address, std::string_view subject, std::string_view body) {
  return "mailto:" + std::string(address) + "?body=" + formEncode(body) +
         "&subject=" + formEncode(subject);
}

std::string ReportMail::MailTo(std::string_view support) const {
  return mailtoLink(support, Subject, Body);
}

ReportMail buildReport(std::string_view locale, std::string_view version, std::string_view system,
                       std::string_view stationName, std::string_view stationID,
                       std::string_view errorCode) {
  const std::string name = oneLine(stationName);
  const std::string id = oneLine(stationID);
  const std::string code = oneLine(errorCode);
  const std::string v(version), s(system);
  if (russianLocale(locale)) {
    return {
        "Sonavel: проблема со станцией " + name,
        joinLines({"Опишите проблему здесь.", "", "---", "Станция: " + name, "Идентификатор: " + id,
                   "Код ошибки: " + code, "Версия: " + v, "Система: " + s})};
  }
  return {"Sonavel: problem with station " + name,
          joinLines({"Describe the problem here.", "", "---", "Station: " + name, "ID: " + id,
                     "Error code: " + code, "Version: " + v, "System: " + s})};
}

ReportMail buildRequest(std::string_view locale, std::string_view version, std::string_view system,
                        std::string_view request) {
  const std::string text = cutRedacted(redactWords(singleSpaced(request)));
  const std::string v(version), s(system);
  if (russianLocale(locale)) {
    return {"Sonavel: запрос станции",
            joinLines({"Запрос станции: " + text, "", "---", "Версия: " + v, "Система: " + s})};
  }
  return {"Sonavel: station request",
          joinLines({"Station request: " + text, "", "---", "Version: " + v, "System: " + s})};
}

ReportMail buildAppReport(std::string_view locale, std::string_view version,
                          std::string_view system) {
  const std::string v(version), s(system);
  if (russianLocale(locale)) {
    return {"Sonavel: проблема с приложением",
            joinLines({"Опишите проблему здесь.", "", "---", "Версия: " + v, "Система: " + s})};
  }
  return {"Sonavel: problem with the app",
          joinLines({"Describe the problem here.", "", "---", "Version: " + v, "System: " + s})};
}

}  // namespace sonavel::shell
