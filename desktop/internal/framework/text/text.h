// Shaping, measuring and drawing text (Pango with fontconfig and HarfBuzz).
//
// Two forms of text:
//  - `ShapedLine`: one line shaped into positioned glyphs, for views that
//    place, cut and colour glyphs themselves (flat texts, marquees);
//  - `Paragraph`: laid-out text, one line or wrapped, with alignment, line
//    height, letter spacing, an end ellipsis, a maximum number of lines and
//    styled spans (bold, italic, colour, underline, links).
//
// Measuring is drawing: a Paragraph's Width and Height are those of the very
// layout that Draw paints, and glyph positions are computed without hinting
// or rounding, so a text measures the same at every scale it is drawn at.
//
//   text::Style st{.size = 14.5f, .weight = 500};
//   auto p = text::Paragraph::Make("Радио Рекорд", st, {.width = 120, .ellipsis = true});
//   p->Width();                          // what the layout takes
//   p->Draw(cr, {x, y}, Color::Rgb(20, 20, 20));
//   text::ShapedLine l = text::ShapeLine("Jazz", st);   // glyphs, width, ascent, descent
//
// Thread safety: ShapeLine and Paragraph::Make may be called from any thread
// (each thread shapes with its own Pango context over the shared font set).
// Results are immutable; drawing one Paragraph is serialised internally.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/geom/geom.h"
#include "framework/text/frame_cache.h"

typedef struct _PangoLayout PangoLayout;

namespace sonavel::framework::text {

enum class Align : uint8_t { Start, Center, End };

// A line height in pixels, or as a multiple of the font size; 0: the font's own.
struct LineHeight {
  float value = 0;
  bool multiplier = false;
  static LineHeight Px(float v) { return {v, false}; }
  static LineHeight Times(float v) { return {v, true}; }
  // The height in pixels for a font size; 0 when the font's own applies.
  float Resolve(float fontSize) const { return multiplier ? value * fontSize : value; }
  friend bool operator==(const LineHeight&, const LineHeight&) = default;
};

struct Style {
  std::string family;  // empty: kDefaultFamily; a comma-separated list is allowed
  float size = 13;     // pixels
  int weight = 400;    // 100..900; the nearest face the family has is used
  bool italic = false;
  float letterSpacing = 0;  // pixels between characters (none after the last)
  LineHeight lineHeight;
  Align align = Align::Start;
  bool underline = false;
  friend bool operator==(const Style&, const Style&) = default;
};

// A styled range of a rich text, in bytes of its UTF-8 text.
struct Span {
  size_t start = 0, end = 0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool hasColor = false;
  Color color;
  // Non-empty for a link: the key its hit region is known by.
  std::string link;
  // Non-empty: the span's own font family (code in "monospace").
  std::string family;
  // A background behind the span's glyphs.
  bool hasBackground = false;
  Color background;
};

struct RichText {
  std::string text;
  std::vector<Span> spans;
};

struct Wrap {
  // The box width the text is laid out in; below 0: unlimited (one line per
  // paragraph of the text, never cut).
  float width = -1;
  // Break lines at the width (else the text stays on one line).
  bool wrap = false;
  // Cut the last line that fits with "…" (one line when not wrapping).
  bool ellipsis = false;
  // With wrap: at most this many lines (0: no limit); the last one ends in
  // "…" when text is left over.
  int maxLines = 0;
  // Base direction right to left (start alignment is then on the right).
  bool rtl = false;
  // Language tag that guides font fallback for Han text ("zh-Hans", "ja"…).
  std::string language;
};

// One glyph of a shaped line.
struct Glyph {
  uint32_t id = 0;    // glyph index in its font
  uint16_t font = 0;  // index into ShapedLine::fonts
  float x = 0;        // pen position from the line's start
  float y = 0;        // offset from the baseline (down positive)
  float advance = 0;
  uint32_t cluster = 0;  // byte offset of the glyph's cluster in the text
  uint32_t runes = 0;    // code points in that cluster (0 for later glyphs of a cluster)
  // False for the placeholders of missing and empty glyphs, which draw nothing.
  bool Drawable() const { return id < kGlyphEmpty; }
  static constexpr uint32_t kGlyphEmpty = 0x0FFFFFFF;
};

// A font a shaped line uses, held by reference.
class FontRef {
 public:
  FontRef() = default;
  explicit FontRef(cairo_scaled_font_t* adopt, std::string family);
  cairo_scaled_font_t* Scaled() const { return font_.get(); }
  const std::string& Family() const { return family_; }

 private:
  struct Release {
    void operator()(cairo_scaled_font_t* f) const { cairo_scaled_font_destroy(f); }
  };
  std::shared_ptr<cairo_scaled_font_t> font_;
  std::string family_;
};

struct ShapedLine {
  std::vector<Glyph> glyphs;  // in visual order
  std::vector<FontRef> fonts;
  float width = 0;  // logical width (advances plus letter spacing)
  float ascent = 0, descent = 0;
  int unknownGlyphs = 0;  // characters no font of the set covers
};

// Shapes one line (line breaks are shaped as spaces). Style fields used:
// family, size, weight, italic, letterSpacing. Any thread.
ShapedLine ShapeLine(std::string_view s, const Style& style);

class Paragraph {
 public:
  // Lays out a text. Layouts are cached process-wide (frame_cache.h: sized
  // by what a frame uses, never evicted within the frame that uses them):
  // equal inputs give the same shared object while it is kept. Any thread.
  static std::shared_ptr<const Paragraph> Make(std::string_view s, const Style& style,
                                               const Wrap& wrap = {});
  static std::shared_ptr<const Paragraph> Make(const RichText& rich, const Style& style,
                                               const Wrap& wrap = {});
  ~Paragraph();
  Paragraph(const Paragraph&) = delete;
  Paragraph& operator=(const Paragraph&) = delete;

  // The laid-out size: the widest line and the sum of line heights.
  float Width() const { return width_; }
  float Height() const { return height_; }
  // Baseline of the first line, from the top.
  float Baseline() const { return baseline_; }
  int LineCount() const { return lines_; }
  // The text as laid out: the text given, but with a word too wide for a
  // line of a text held to a few lines cut there with "…". Byte offsets
  // (IndexAt, CaretRect, RangeRects) count in this text.
  std::string_view Text() const;
  bool Cut() const { return cut_; }  // an ellipsis was inserted or lines were dropped
  // The ink extents relative to the top left of the layout box.
  Rect Ink() const { return ink_; }
  int UnknownGlyphs() const { return unknown_; }
  // Family names of the fonts that drew the glyphs, in first-use order.
  const std::vector<std::string>& Families() const { return families_; }
  // The box offset Draw applies for alignment when the layout has no width of
  // its own (single unwrapped lines): 0 for start alignment.
  float AlignOffset(float boxWidth) const;

  // Regions of a byte range (one per line it covers), relative to the top
  // left of the layout box.
  std::vector<Rect> RangeRects(size_t start, size_t end) const;
  struct LinkRegion {
    std::string key;
    std::vector<Rect> rects;
  };
  const std::vector<LinkRegion>& Links() const { return links_; }

  // Caret positions (text editing), relative to the top left of the layout
  // box: the byte offset of the character boundary nearest to a point, and
  // the caret at a byte offset as a zero-width rectangle as tall as its line.
  size_t IndexAt(Point p) const;
  Rect CaretRect(size_t index) const;

  // Paints the text with its top left at `at`, aligned in `boxWidth` (used
  // only when the paragraph was laid out without a width), in `color` where
  // no span sets its own.
  void Draw(cairo_t* cr, Point at, Color color, float boxWidth = -1) const;

 private:
  Paragraph() = default;
  static std::shared_ptr<const Paragraph> Build(const RichText& rich, const Style& style,
                                                const Wrap& wrap);
  PangoLayout* layout_ = nullptr;
  Style style_;
  Wrap wrap_;
  float width_ = 0, height_ = 0, baseline_ = 0;
  int lines_ = 0, unknown_ = 0;
  bool cut_ = false;
  Rect ink_;
  std::vector<std::string> families_;
  std::vector<LinkRegion> links_;
  mutable std::mutex drawMu_;
};

// Marks the end of a frame for the paragraph cache (the UI's frames call
// it). Any thread.
void ParagraphCacheNextFrame();
FrameCacheStats ParagraphCacheStats();

// Pango units and pixels.
inline constexpr int kPangoScale = 1024;

}  // namespace sonavel::framework::text
