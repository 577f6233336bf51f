// Small texts and colours the podcast screens share: episode counts, byte
// sizes, episode dates, show monograms, the two-colour tone of a show card,
// the download ring and the downloads summary.
//
//   ui::episodesCount("ru", 22);           // "22 выпуска"
//   ui::fmtSize("en", 1'610'612'736);      // "1.5 GB"
//   ui::relDate(s, now, ep.Published);     // "Today", "Yesterday", "Mar 5"
//   ui::toneHue("show-key", 280);          // the card's light or dark tone
//
// Counts and sizes are English in every language but Russian; the other
// texts go through the translation maps.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/geom/geom.h"
#include "framework/ui/painter.h"
#include "ui/palette.h"
#include "ui/status.h"
#include "ui/texts.h"

namespace sonavel::ui {

// "1 episode", "3 episodes"; Russian by the one/few/many rule.
std::string episodesCount(std::string_view lang, int n);
// "1 podcast", "3 podcasts"; Russian by the one/few/many rule.
std::string podcastsCount(std::string_view lang, int n);
// A byte count as whole MB (half a MiB rounds up) or GB with one decimal.
std::string fmtSize(std::string_view lang, int64_t bytes);
// A number with one decimal, trailing zeros and a trailing point removed.
std::string trimFloat(double v);
// "Today", "Yesterday", else fileDateFormat; empty for no time. A time
// after now reads "Today" on today's date, else its date.
std::string relDate(const strs& s, const zonedTime& now, const zonedTime& published);
// "Mar 5", in Russian "5 мар." (no year), in the zone of `t`.
std::string fileDateFormat(const strs& s, const zonedTime& t);
// Up to two initials of the words that begin with a capital or a letter
// outside ASCII, upper-cased; "•" when none.
std::string monogram(std::string_view name);

// The two-colour look of a show card.
struct tone {
  Color bg1, bg2, text, btn, btnText;
  bool light = false;
  friend bool operator==(const tone&, const tone&) = default;
};
// A remembered art hue.
struct hueOf {
  double h = 0;
  bool ok = false;
};
// CSS HSL with the hue in turns (wrapped into [0, 1)); opaque.
Color hslColor(double turns, double saturation, double lightness);
// The light or dark tone of a key (by its FNV-1a hash) at a hue in degrees.
tone toneHue(std::string_view key, double hue);
// 32-bit FNV-1a.
uint32_t fnv1a(std::string_view s);

// The download ring: the track circle, then the arc from 12 o'clock
// clockwise by the fraction (clamped to 0.02 .. 1).
void drawRing(framework::ui::Painter& p, const framework::Rect& r, float fraction, Color arc,
              Color track);
// The arc's points (n + 1 of them, n = int(48 × fraction), at least 2).
std::vector<framework::Point> ringPoints(const framework::Rect& r, float fraction);

// "1 episode offline, 5 MB · downloading 2", or "No downloaded episodes".
std::string downloadsSummary(const strs& s, const PodDownloadsView& d);

}  // namespace sonavel::ui
