/*
 * Shapes single lines of text once, caches them and paints them as flat elements that are cut with
 * an ellipsis or scroll as a marquee when too wide. The element builders multiply a style's size,
 * spacing and line height by the user's text scale, take a shaped line from the process-wide cache
 * and hand it to a paint closure, which decides on cutting or scrolling once the real box width is
 * known. A tooltip for overflowing text is settled separately as the frame finishes, from the
 * bounds of the frame before. The last functions fill placeholders in text templates and touch
 * none of this state.
 */
#include "ui/flat_text.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "framework/ui/node.h"

namespace sonavel::ui {
namespace {

namespace text = framework::text;

struct KeyHash {
  size_t operator()(const shapeKey& k) const {
    size_t h = std::hash<std::string>{}(k.s);
    h ^= std::hash<float>{}(k.size) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= std::hash<int>{}(k.weight) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h ^= std::hash<float>{}(k.ls) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  }
};

struct ShapeCache {
  std::mutex mu;
  // Guarded by mu. The shaper runs under the lock, so one key is shaped once.
  std::unordered_map<shapeKey, std::shared_ptr<const shaped>, KeyHash> lines;
  // Atomic so that the counter can be read without taking mu.
  std::atomic<uint64_t> hits{0};
};

// Allocated once and never freed, so code that runs during static destruction can still reach the
// cache.
ShapeCache& Cache() {
  static ShapeCache* c = new ShapeCache;
  return *c;
}

// Shapes without letter spacing first, then shifts the glyphs by hand, so the line and the
// returned width agree on the spacing. Called with the cache lock held, so it must not call
// shapeText itself.
std::shared_ptr<const shaped> Shape(std::string_view s, int weight, float size, float ls) {
  text::Style st;
  st.size = size;
  st.weight = weight;
  auto out = std::make_shared<shaped>();
  out->line = text::ShapeLine(s, st);
  // Letter spacing after every character: glyph x moves by the code point
  // index of its cluster times the spacing; the width includes a trailing
  // spacing.
  std::vector<uint32_t> runeAt(s.size() + 1, 0);
  uint32_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::DecodeRune(s.substr(i));
    size_t w = d.width == 0 ? 1 : d.width;
    // Every byte of a character gets that character's index, so a cluster can be looked up by byte
    // offset. For "éa" the bytes map to 0, 0, 1, and the extra end slot holds 2.
    for (size_t j = 0; j < w && i + j < runeAt.size(); ++j) runeAt[i + j] = n;
    i += w;
    ++n;
  }
  runeAt[s.size()] = n;
  float width = 0;
  for (text::Glyph& g : out->line.glyphs) {
    uint32_t at = g.cluster < runeAt.size() ? runeAt[g.cluster] : n;
    g.x += float(at) * ls;
    width = std::max(width, g.x + g.advance + ls);
  }
  if (out->line.glyphs.empty()) width = 0;
  out->width = width;
  out->line.width = width;
  out->ascent = lineAscent(size);
  out->descent = lineDescent(size);
  return out;
}

void DrawRun(tk::Painter& p, const shaped& run, float x, float baseline, Color color,
             size_t count) {
  if (count == 0) return;
  p.DrawGlyphs(run.line, {x, baseline}, color, 0, count);
}

// Draws every glyph of the run starting at x with its own faded colour.
void PaintFaded(tk::Painter& p, const shaped& run, float x, float baseline, const Rect& box,
                Color color) {
  std::vector<Color> colors;
  colors.reserve(run.line.glyphs.size());
  bool any = false;
  for (const text::Glyph& g : run.line.glyphs) {
    float fade = marqueeFade(x + g.x, g.advance, box.x, box.w);
    Color c = color;
    if (fade <= 0) {
      c.a = 0;
    } else {
      float a = float(color.a) / 255.0f;
      float v = std::round(255.0f * a * (fade * a));
      c.a = uint8_t(std::clamp(v, 0.0f, 255.0f));
    }
    any = any || c.a != 0;
    colors.push_back(c);
  }
  if (any) p.DrawGlyphs(run.line, {x, baseline}, colors);
}

// The text is copied into the callback because the view may be gone by the time the frame
// finishes.
void Attach(tk::Ctx& c, tk::El e, std::string_view s, float textWidth) {
  // Decided once the frame is built, when the caller has given the element
  // its final key: the tooltip needs the element's bounds of the last
  // frame, which only keyed elements have, so an unkeyed one takes its
  // derived key.
  tk::NodeId id = e.Id();
  c.Input().AtFinish([&c, id, text = std::string(s), textWidth] {
    if (size_t(id) >= c.GetTree().Size()) return;  // removed by a failed builder
    tk::El el(&c, id);
    if (el.GetNode().key.empty()) el.Key(el.KeyString());
    overflowTip(c, el, text, textWidth);
  });
}

}  // namespace

// Restarts the clock when the text differs from last time or the run never started, so a new title
// begins with the marquee's pause instead of in mid-scroll.
tk::Duration marqueeRun::elapsed(std::string_view s, tk::Time now) {
  if (s != text || start == tk::Time{}) {
    text = std::string(s);
    start = now;
  }
  return now - start;
}

marqueeRun& marqueeRuns::of(const std::string& key) {
  if (auto it = runs_.find(key); it != runs_.end()) return it->second;
  // Callers keep pointers to runs, so a full map is set aside rather than destroyed: its runs stay
  // valid until the next time the map fills up. A key found only among the retired runs starts
  // afresh.
  if (runs_.size() > 64) retired_ = std::exchange(runs_, {});
  return runs_[key];
}

// Zero or a negative preference means unscaled; anything above 3 is held at 3.
float textScale(const tk::Preferences& p) {
  if (p.textScale <= 0) return 1;
  return std::min(p.textScale, 3.0f);
}
float textScale(tk::Ctx& c) { return textScale(c.Prefs()); }

std::shared_ptr<const shaped> shapeText(std::string_view s, int weight, float size, float ls) {
  ShapeCache& c = Cache();
  shapeKey key{std::string(s), size, weight, ls};
  std::scoped_lock lock(c.mu);
  if (auto it = c.lines.find(key); it != c.lines.end()) {
    c.hits.fetch_add(1, std::memory_order_relaxed);
    return it->second;
  }
  // The whole cache is dropped at once when it outgrows the limit. Lines still in use survive,
  // because elements and their paint closures hold shared pointers to them.
  if (c.lines.size() > 1024) c.lines.clear();
  auto line = Shape(s, weight, size, ls);
  c.lines.emplace(std::move(key), line);
  return line;
}

std::shared_ptr<const shaped> shapeTextK(std::string_view s, int weight, float size, float ls,
                                         float k) {
  return shapeText(s, weight, size * k, ls * k);
}

size_t shapeCacheSize() {
  std::scoped_lock lock(Cache().mu);
  return Cache().lines.size();
}
uint64_t shapeCacheHits() { return Cache().hits.load(); }

float lineAscent(float size) { return std::round(size * 0.952f); }
float lineDescent(float size) { return std::round(size * 0.2422f); }

// The x where character k starts, measured as the width of the k characters before it. That width
// ends with a trailing spacing, which is just the gap before the next character. Each prefix
// measured becomes a cache entry of its own.
float runeX(std::string_view s, int k, int weight, float size, float ls) {
  if (k <= 0) return 0;
  std::string_view prefix = base::utf8::CutRunes(s, size_t(k));
  return shapeText(prefix, weight, size, ls)->width;
}

void paintFlat(tk::Painter& p, std::string_view s, const shaped& run, float x, float y, float w,
               float /*h*/, float size, float lh, const textStyle& st) {
  size_t kept = run.line.glyphs.size();
  float visible = run.width, ellW = 0;
  std::shared_ptr<const shaped> ell;
  if (run.width > w + 0.5f) {
    // The style holds the unscaled spacing while size is already scaled, so size over st.size
    // recovers the scale: 21 over 14 scales the spacing by 1.5. The lower bound avoids dividing by
    // zero.
    ell = shapeText("…", st.weight, size, st.ls * (size / std::max(st.size, 0.001f)));
    ellW = ell->width;
    kept = 0;
    visible = 0;
    for (const auto& g : run.line.glyphs) {
      // Keeps glyphs while they leave room for the ellipsis. With w 100 and an ellipsis 10 wide,
      // the first glyph whose right edge passes 90 ends the line.
      if (g.x + g.advance > w - ellW) break;
      ++kept;
      visible = g.x + g.advance;
    }
  }
  float ox = x;
  if (st.align == 1) {
    ox += (w - visible - ellW) / 2;
  } else if (st.align == 2) {
    ox += w - visible - ellW;
  }
  // Centres ascent plus descent within the line height. At size 14 these are 13 and 3, so a line
  // height of 20 puts the baseline at y + 2 + 13.
  float baseline = y + (lh - (run.ascent + run.descent)) / 2 + run.ascent;
  // The mark is a half-open range of character indexes, not bytes; equal ends draw nothing.
  if (st.mark[0] < st.mark[1]) {
    float ls = st.ls * (size / std::max(st.size, 0.001f));
    float x0 = ox + runeX(s, st.mark[0], st.weight, size, ls);
    float x1 = ox + runeX(s, st.mark[1], st.weight, size, ls);
    p.FillRect({x0, baseline + 2, x1 - x0, 2}, st.markColor);
  }
  DrawRun(p, run, ox, baseline, st.color, kept);
  if (ell) DrawRun(p, *ell, ox + visible, baseline, st.color, ell->line.glyphs.size());
  // The element's own (or inherited) underline, as the toolkit's text
  // elements draw theirs: a thin line in the text colour under what shows.
  const tk::Node* n = p.CurrentNode();
  if (n && n->text.underline && visible + ellW > 0) {
    const float thick = std::max(1.0f, std::round(size / 14));
    p.FillRect({ox, std::round(baseline + std::max(1.0f, size * 0.1f)), visible + ellW, thick},
               st.color);
  }
}

tk::El flatText(tk::Ctx& c, std::string_view s, const textStyle& st) {
  float k = textScale(c);
  float size = st.size * k, ls = st.ls * k, lh = st.lh * k;
  auto run = shapeText(s, st.weight, size, ls);
  tk::El e = c.Box().Height(lh).MinWidth(0).Label(s);
  if (st.natural) e.Width(run->width);
  Attach(c, e, s, run->width);
  // The closure owns the shaped line and a copy of the text, since it runs after the caller's view
  // may have ended.
  e.Paint([run, text = std::string(s), st, size, lh](tk::Painter& p, const Rect& box) {
    paintFlat(p, text, *run, box.x, box.y, box.w, box.h, size, lh, st);
  });
  return e;
}

tk::El wrapText(tk::Ctx& c, std::string_view s, const textStyle& st) {
  float k = textScale(c);
  namespace text = framework::text;
  const text::Align align = st.align == 1   ? text::Align::Center
                            : st.align == 2 ? text::Align::End
                                            : text::Align::Start;
  return c.Text(s)
      .FontSize(st.size * k)
      .LineHeight(text::LineHeight::Px(st.lh * k))
      .FontWeight(st.weight)
      .LetterSpacing(st.ls * k)
      .TextColor(st.color)
      .TextAlign(align)
      .MinWidth(0)
      .Lines(0)
      .Label(s);
}

// Seconds for one round: a pause of 1.5 s, then the text and a 40 px gap at 36 px a second. Text
// 140 px wide takes 180 / 36 + 1.5 = 6.5 s. The speed and pause here must match marqueeOffset, and
// the gap must match the second copy's offset in marqueeText, or the loop jumps.
double marqueeCycle(float textWidth) { return (40.0 + textWidth) / 36.0 + 1.5; }

float marqueeOffset(double t) { return t < 1.5 ? 0.0f : float(36.0 * (t - 1.5)); }

// Opacity of one glyph from its distance to the box edges: it fades over 6 px on the left and 14
// px on the right, and is 0 once it touches or crosses an edge. A glyph 3 px inside the left edge
// and far from the right one gets 0.5.
float marqueeFade(float x, float adv, float bx, float bw) {
  float left = std::clamp((x - bx) / 6.0f, 0.0f, 1.0f);
  float right = std::clamp((bx + bw - (x + adv)) / 14.0f, 0.0f, 1.0f);
  return left * right;
}

// Falls back to flat text without a run, without scrolling or under reduced motion. The run is
// captured as a bare pointer, so it must outlive the painting of this frame.
tk::El marqueeText(tk::Ctx& c, marqueeRun* run, std::string_view s, bool scroll, float width,
                   const textStyle& st) {
  if (!run || !scroll || c.Prefs().reduceMotion) {
    tk::El e = flatText(c, s, st);
    if (width > 0) e.Width(width);
    return e;
  }
  float k = textScale(c);
  float size = st.size * k, ls = st.ls * k, lh = st.lh * k;
  auto line = shapeText(s, st.weight, size, ls);
  tk::El e = c.Box().Height(lh).MinWidth(0).Label(s);
  if (st.natural) e.Width(line->width);
  Attach(c, e, s, line->width);
  if (width > 0) e.Width(width);
  e.Paint([run, line, text = std::string(s), st, size, lh](tk::Painter& p, const Rect& box) {
    if (line->width <= box.w + 0.5f) {
      // Text that fits still updates the run, but asks for no further frames.
      run->elapsed(text, p.Now());
      paintFlat(p, text, *line, box.x, box.y, box.w, box.h, size, lh, st);
      return;
    }
    p.KeepAnimating(30);
    double cycle = marqueeCycle(line->width);
    double t = std::chrono::duration<double>(run->elapsed(text, p.Now())).count();
    t = std::fmod(t, cycle);
    float offset = marqueeOffset(t);
    float baseline = box.y + (lh - (line->ascent + line->descent)) / 2 + line->ascent;
    p.Clipped(box, {}, [&] {
      float x0 = box.x - offset;
      PaintFaded(p, *line, x0, baseline, box, st.color);
      // The second copy trails by the text width plus the gap, so when the cycle ends it stands
      // exactly where the first one began and the wrap to offset 0 goes unseen.
      PaintFaded(p, *line, x0 + line->width + 40, baseline, box, st.color);
    });
  });
  return e;
}

void tip(tk::El e, std::string_view text) {
  if (!text.empty()) e.Description(text);
}

// Adds the full text as a description only when the element was narrower than its text in the last
// frame, with the same half-pixel tolerance as paintFlat. An element without a key or without
// earlier bounds gets none, and neither does one showing keyboard focus.
tk::El overflowTip(tk::Ctx& c, tk::El e, std::string_view text, float textWidth) {
  const std::string& key = e.GetNode().key;
  if (key.empty()) return e;
  auto bounds = c.LastBounds(key);
  if (!bounds || bounds->w <= 0 || textWidth - bounds->w <= 0.5f) return e;
  if (e.FocusVisible()) return e;
  tip(e, text);
  return e;
}

namespace {

// Replaces every "{key}" in out; the value is never searched again, so a value holding
// "{key}" itself stays as given.
void fillOne(std::string& out, std::string_view key, std::string_view value) {
  std::string ph;
  ph.reserve(key.size() + 2);
  ph.push_back('{');
  ph.append(key);
  ph.push_back('}');
  for (size_t at = out.find(ph); at != std::string::npos; at = out.find(ph, at + value.size())) {
    out.replace(at, ph.size(), value);
  }
}

}  // namespace

// Pairs are applied in order over the whole result, so a later key also matches inside an earlier
// value: "{a}" with a = "{b}" and b = "x" gives "x". A last key without a value is ignored.
std::string fill(std::string_view text, std::initializer_list<std::string_view> pairs) {
  std::string out(text);
  auto it = pairs.begin();
  while (it != pairs.end()) {
    std::string_view key = *it++;
    if (it == pairs.end()) break;
    std::string_view value = *it++;
    fillOne(out, key, value);
  }
  return out;
}

std::string fill(std::string_view text, const std::vector<std::string>& pairs) {
  std::string out(text);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) fillOne(out, pairs[i], pairs[i + 1]);
  return out;
}

}  // namespace sonavel::ui
