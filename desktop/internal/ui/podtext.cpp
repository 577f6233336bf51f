/*
 * Turns counts, byte sizes, times, names and keys into the short strings, colours and arc points
 * that podcast screens draw. The functions hold no state, so a result depends on the arguments
 * alone, and the date helpers take the current time from the caller. Larger texts are built from
 * the smaller ones: the downloads summary joins a count and a size, a relative date falls back to
 * the plain date, and a tone combines a key's hash with a hue. Russian needs its own plural forms,
 * decimal comma and unit names, hence the language checks in several of them.
 */
#include "ui/podtext.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "base/unicode/case.h"
#include "ui/flat_text.h"

namespace sonavel::ui {

namespace {

bool russian(std::string_view lang) { return lang == "ru"; }

// Goes through the language table rather than comparing s.lang itself; a language with no entry
// counts as not Russian.
bool ruLang(const strs& s) {
  const langEntry* e = entryFor(s.lang);
  return e && e->tag == "ru";
}

// The civil date of a time in its own zone.
std::chrono::year_month_day civil(const zonedTime& t) {
  auto local = t.At + t.Offset;
  // floor, not a cast that cuts toward zero, keeps times before 1970 on the right day.
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(local)};
}

}  // namespace

namespace {

// The count in Russian with the word's form for one, a few and many.
std::string russianCount(int n, std::string_view one, std::string_view few, std::string_view many) {
  // The last two digits overrule the last one: 22 has m10 = 2 and takes the "few" form, while 12
  // also has m10 = 2 but m100 = 12 puts it in "many". In the same way 21 is "one" and 111 is
  // "many".
  int m10 = ((n % 10) + 10) % 10, m100 = ((n % 100) + 100) % 100;
  if (m10 == 1 && m100 != 11) return fmt::format("{} {}", n, one);
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return fmt::format("{} {}", n, few);
  return fmt::format("{} {}", n, many);
}

}  // namespace

std::string episodesCount(std::string_view lang, int n) {
  if (russian(lang)) return russianCount(n, "выпуск", "выпуска", "выпусков");
  if (n == 1) return "1 episode";
  return fmt::format("{} episodes", n);
}

std::string podcastsCount(std::string_view lang, int n) {
  if (russian(lang)) return russianCount(n, "подкаст", "подкаста", "подкастов");
  if (n == 1) return "1 podcast";
  return fmt::format("{} podcasts", n);
}

std::string trimFloat(double v) {
  // fmt rounds to nearest with exact halves to even on the binary value.
  std::string s = fmt::format("{:.1f}", v);
  // Only digits after a point may be stripped; without this test a text such as "100" would lose
  // its zeros.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::string fmtSize(std::string_view lang, int64_t b) {
  bool ru = russian(lang);
  std::string_view mb = ru ? "МБ" : "MB", gb = ru ? "ГБ" : "GB";
  constexpr int64_t kGiB = int64_t(1) << 30, kMiB = int64_t(1) << 20;
  // The unit is chosen before rounding, so one byte under 1 GiB stays in megabytes and reads "1024
  // MB".
  if (b >= kGiB) {
    std::string n = trimFloat(double(b) / double(kGiB));
    if (size_t dot = n.find('.'); dot != std::string::npos && ru) n[dot] = ',';
    return fmt::format("{} {}", n, gb);
  }
  // Catches zero and negative sizes too, and keeps 0.5 to 1 MiB from rounding up to "1 MB".
  if (b < kMiB) return fmt::format("0 {}", mb);
  return fmt::format("{} {}", (b + kMiB / 2) / kMiB, mb);
}

std::string fileDateFormat(const strs& s, const zonedTime& t) {
  static constexpr std::array<std::string_view, 12> en = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 12> ru = {"янв.",  "февр.", "мар.",  "апр.",
                                                          "мая",   "июн.",  "июл.",  "авг.",
                                                          "сент.", "окт.",  "нояб.", "дек."};
  auto d = civil(t);
  // chrono months count from 1 and the name arrays from 0.
  unsigned m = unsigned(d.month()) - 1, day = unsigned(d.day());
  if (ruLang(s)) return fmt::format("{} {}", day, ru[m]);
  return fmt::format("{} {}", en[m], day);
}

std::string relDate(const strs& s, const zonedTime& now, const zonedTime& published) {
  if (published.zero()) return "";
  // Both read on the viewer's clock.
  zonedTime pub{published.At, now.Offset};
  auto today = civil(now), day = civil(pub);
  std::string todayText = Translate(s.lang, "Today", "Сегодня");
  // Feeds often carry dates ahead of the clock: such a time is never
  // "Yesterday", and only today's date reads "Today".
  if (pub.At > now.At) return day == today ? todayText : fileDateFormat(s, pub);
  auto hours = std::chrono::duration_cast<std::chrono::hours>(now.At - pub.At).count();
  int64_t days = hours / 24;
  // Less than 24 hours apart, an equal day number can only mean the same date. At 14:00, an
  // episode from 23 hours ago has days = 0 but another day number, so it falls through to
  // "Yesterday".
  if (days <= 0 && day.day() == today.day()) return todayText;
  // Whole 24-hour spans decide here, not calendar dates: 47 hours give 1 and still read
  // "Yesterday", 48 give 2 and show the date.
  if (days > 1) return fileDateFormat(s, pub);
  return Translate(s.lang, "Yesterday", "Вчера");
}

std::string monogram(std::string_view name) {
  std::string out;
  int got = 0;
  size_t i = 0;
  while (i < name.size() && got < 2) {
    while (i < name.size() && (name[i] == ' ' || name[i] == '\t' || name[i] == '\n' ||
                               name[i] == '\r' || name[i] == '\f' || name[i] == '\v')) {
      i++;
    }
    if (i >= name.size()) break;
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    if (c >= 0x80) {
      // The lead byte of a UTF-8 sequence tells its length; the min below keeps a sequence cut off
      // at the end of the name within bounds.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      len = std::min(len, name.size() - i);
      out += base::unicode::ToUpper(name.substr(i, len));
      got++;
    } else if (c >= 'A' && c <= 'Z') {
      out += char(c);
      got++;
    }
    // Skip the rest of the word.
    i += len;
    while (i < name.size() && !(name[i] == ' ' || name[i] == '\t' || name[i] == '\n' ||
                                name[i] == '\r' || name[i] == '\f' || name[i] == '\v')) {
      i++;
    }
  }
  return out.empty() ? "•" : out;
}

Color hslColor(double turns, double saturation, double lightness) {
  // Wrapping lets callers add to a hue freely: 350° plus 0.04 turns is about 1.012 and becomes
  // 0.012, a little past red.
  double h = turns - std::floor(turns);
  return hsl(h * 360, saturation * 100, lightness * 100, 1);
}

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed and change
    // the hash.
    h ^= static_cast<unsigned char>(ch);
    h *= 16777619u;
  }
  return h;
}

tone toneHue(std::string_view key, double hue) {
  double t = hue / 360;
  Color white = Color::Rgba(0xFF, 0xFF, 0xFF, 0xFF), ink = Color::Rgba(0x17, 0x13, 0x0F, 0xFF);
  // One hash bit picks the variant, so a key keeps its light or dark look even when its hue
  // changes.
  if (fnv1a(key) & 512u) {
    return {hslColor(t, 0.45, 0.30), hslColor(t + 0.04, 0.50, 0.20), white, white, ink, false};
  }
  return {hslColor(t, 0.55, 0.86), hslColor(t + 0.04, 0.50, 0.78), ink, ink, white, true};
}

std::vector<framework::Point> ringPoints(const framework::Rect& r, float fraction) {
  float f = std::clamp(fraction, 0.02f, 1.0f);
  float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
  float rad = std::min(r.w, r.h) / 2 - 1.5f;
  // The step count shrinks with the arc, so segments stay about 7.5° long: 0.5 gives 24 steps and
  // 25 points.
  int n = std::max(int(48 * f), 2);
  std::vector<framework::Point> pts;
  pts.reserve(size_t(n) + 1);
  for (int i = 0; i <= n; i++) {
    double a = 2 * M_PI * f * i / n - M_PI / 2;
    pts.push_back({cx + rad * float(std::cos(a)), cy + rad * float(std::sin(a))});
  }
  return pts;
}

void drawRing(framework::ui::Painter& p, const framework::Rect& r, float fraction, Color arc,
              Color track) {
  // Must stay the same radius as in ringPoints, or the arc would leave its track.
  float rad = std::min(r.w, r.h) / 2 - 1.5f;
  p.StrokeCircle({r.x + r.w / 2, r.y + r.h / 2}, rad, 1.5f, track);
  std::vector<framework::Point> pts = ringPoints(r, fraction);
  p.Polyline(pts, 1.5f, arc, false);
}

std::string downloadsSummary(const strs& s, const PodDownloadsView& d) {
  std::vector<std::string> parts;
  if (d.Done > 0) {
    parts.push_back(fill(Translate(s.lang, "{n} offline, {size}", "{n} без сети, {size}"),
                         {"n", episodesCount(s.lang, d.Done), "size", fmtSize(s.lang, d.Bytes)}));
  }
  if (d.Active > 0) {
    parts.push_back(fill(Translate(s.lang, "downloading {n}", "загружается {n}"),
                         {"n", std::to_string(d.Active)}));
  }
  if (parts.empty()) return Translate(s.lang, "No downloaded episodes", "Скачанных выпусков нет");
  // Safe to index, since the empty case has returned above.
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); i++) out += " · " + parts[i];
  return out;
}

}  // namespace sonavel::ui
