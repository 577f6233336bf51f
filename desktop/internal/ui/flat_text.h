// Shaped one-line text: most one-line texts of the panel (row titles,
// subtitles, chips, counters, headers) are shaped once into positioned
// glyphs, cached, and painted by a box element's draw callback, which cuts
// them with "…", aligns them, spaces their letters, marks a range and gives
// a cut text a tooltip. The marquee scrolls a text wider than its box.
//
//   ui::textStyle st{.size = 14.5f, .lh = 19.575f, .weight = 500, .color = pal.Text};
//   ui::flatText(c, station.Name, st).Grow(1);
//   ui::marqueeText(c, &panel.marq.of("row:" + id), title, live, 0, st);
//   ui::fill("{n} stations", {"n", "12"});         // "12 stations"
//
// Sizes are logical pixels before the user's text scale (`textScale`: the
// toolkit's preference clamped to 1 .. 3, 1 when 0 or less).
//
// Thread safety: `shapeText`, `shapeTextK`, `runeX`, `lineAscent`,
// `lineDescent` and `fill` may run on any thread (the shape cache has its own
// mutex, held while shaping); everything else runs on the UI thread inside a
// frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/text/text.h"
#include "framework/ui/ctx.h"
#include "framework/ui/painter.h"

namespace sonavel::ui {

namespace tk = framework::ui;
namespace paint = framework::paint;
using framework::Color;
using framework::Rect;

struct textStyle {
  float size = 13;
  float lh = 17;  // line height; the element is lh × text scale high
  int weight = 400;
  float ls = 0;  // letter spacing (scaled like size)
  Color color;
  uint8_t align = 0;     // 0 start, 1 centre, 2 end
  bool natural = false;  // the element takes the text's natural width
  int mark[2] = {0, 0};  // code points [mark[0], mark[1]) get an underline bar
  Color markColor;
};

struct shapeKey {
  std::string s;
  float size = 0;
  int weight = 0;
  float ls = 0;
  friend bool operator==(const shapeKey&, const shapeKey&) = default;
};

// One shaped line: glyphs, width (letter spacing included, a trailing one
// too), ascent and descent. Immutable once made; shared by frames.
struct shaped {
  framework::text::ShapedLine line;
  float width = 0, ascent = 0, descent = 0;
};

// The scrolling state of one marquee slot. `start` is zero until the run
// first shows a text.
struct marqueeRun {
  std::string text;
  tk::Time start{};
  // Restarts the clock when the text changed or the run never started;
  // returns now − start.
  tk::Duration elapsed(std::string_view s, tk::Time now);
};

// Marquee runs by slot key ("row:" + station id, "lhero:title"…).
class marqueeRuns {
 public:
  // The run of the key, made when absent; when one has to be made and the
  // map already holds more than 64 runs, the map is emptied first.
  marqueeRun& of(const std::string& key);
  size_t size() const { return runs_.size(); }

 private:
  std::map<std::string, marqueeRun> runs_;  // UI thread only
  // The runs of the last emptying. A frame's paint callbacks point at runs
  // handed out earlier in the same build, and an emptying can fall between;
  // so those runs are freed only at the next emptying. A frame makes a new
  // key only for the playing item's row and the player's few slots, far
  // fewer than the 65 that lie between two emptyings.
  std::map<std::string, marqueeRun> retired_;  // UI thread only
};

// The text scale of a frame: the preference clamped to 1 .. 3.
float textScale(const tk::Preferences& p);
float textScale(tk::Ctx& c);

// Shapes `s` on one line (cached; any thread). The cache holds at most 1025
// lines: a miss with more than 1024 cached empties it first.
std::shared_ptr<const shaped> shapeText(std::string_view s, int weight, float size, float ls);
std::shared_ptr<const shaped> shapeTextK(std::string_view s, int weight, float size, float ls,
                                         float k);
// Lines in the cache and hits since the start (tests and benchmarks).
size_t shapeCacheSize();
uint64_t shapeCacheHits();

// round(size × 0.952) and round(size × 0.2422), halves away from zero.
float lineAscent(float size);
float lineDescent(float size);

// Builds one flat text element (a box painted with its shaped line).
tk::El flatText(tk::Ctx& c, std::string_view s, const textStyle& st);
// A text in the same style that wraps onto as many lines as the width it
// is given needs (the toolkit's text element; no ellipsis, no mark): for
// sentences that must be read whole at any panel width and in any language.
tk::El wrapText(tk::Ctx& c, std::string_view s, const textStyle& st);
// Paints a shaped line into a box: cut with "…" when wider than the box
// plus 0.5, aligned, centred vertically in the line height `lh` (already
// scaled), the mark bar 2 below the baseline; an underline under the drawn
// part when the element being painted has one (El::Underline).
void paintFlat(tk::Painter& p, std::string_view s, const shaped& run, float x, float y, float w,
               float h, float size, float lh, const textStyle& st);
// The width of the first k code points of s shaped like the style (size and
// spacing as given, already scaled); 0 when k <= 0.
float runeX(std::string_view s, int k, int weight, float size, float ls);

// A flat text that scrolls in a loop when wider than its box, the user
// allows motion, `scroll` is set and a run is given; otherwise flatText. A
// width above 0 fixes the element's width.
tk::El marqueeText(tk::Ctx& c, marqueeRun* run, std::string_view s, bool scroll, float width,
                   const textStyle& st);
// The marquee's cycle for a text width (seconds: (40 + w) / 36 + 1.5) and
// its offset after t into the cycle (0 during the first 1.5 s, then 36 px/s).
double marqueeCycle(float textWidth);
// A line of flat text is read by screen readers as a text (its label) when
// it says something; an empty one is left out.
inline tk::Role readableRole(std::string_view s) {
  return s.empty() ? tk::Role::None : tk::Role::Text;
}
float marqueeOffset(double t);
// The fade of a glyph at x (its advance `adv`) inside a box [bx, bx + bw]:
// in over 6 px at the left, out over 14 px at the right.
float marqueeFade(float x, float adv, float bx, float bw);

// Gives the element the text as its description (empty: no change).
void tip(tk::El e, std::string_view text);
// Gives the element the text as its tooltip only when the last layout gave
// it a width above 0, the text is wider than that by more than 0.5, and the
// element does not show a focus ring. The element must carry a key (its
// bounds of the last frame are looked up by it). flatText and marqueeText
// apply it when the frame's view is built, so a key the caller sets on the
// returned element counts; an unkeyed text takes its derived key.
tk::El overflowTip(tk::Ctx& c, tk::El e, std::string_view text, float textWidth);

// Replaces every "{key}" by its value, pair after pair; a trailing key
// without a value is ignored.
std::string fill(std::string_view text, std::initializer_list<std::string_view> pairs);
std::string fill(std::string_view text, const std::vector<std::string>& pairs);

}  // namespace sonavel::ui
