/*
 * Turns styled text into Pango layouts and reads back either loose positioned glyphs or a measured
 * paragraph that can be drawn. ShapeLine and Paragraph::Build both hold a FontScope and go through
 * MakeLayout, which applies font, attributes, width, wrapping and ellipsis in that order.
 * Paragraph::Make asks one process-wide frame cache first, under a key built from the text, style
 * and wrap, and runs Build on a miss. Build takes the measurements, cairo fonts and link regions
 * at once; the layout then stays with the Paragraph for later queries and drawing.
 */
#include "framework/text/text.h"

#include <algorithm>
#include <unordered_map>

#include <pango/pangocairo.h>

#include "base/utf8.h"
#include "framework/text/fontmap.h"
#include "framework/text/fonts.h"

namespace sonavel::framework::text {

namespace {

// Pixels times S give Pango units, and Pango units divided by S give pixels: 14.5 px is 14848
// units.
constexpr float S = float(PANGO_SCALE);

struct DescDeleter {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using Desc = std::unique_ptr<PangoFontDescription, DescDeleter>;

// The size is set as absolute so that it means pixels and is not scaled by a screen resolution.
// Out-of-range input is pulled in rather than refused: size 0 becomes 0.1 px, weight 50 becomes
// 100.
Desc MakeDesc(const Style& st) {
  Desc d(pango_font_description_new());
  std::string family = st.family.empty() ? std::string(kDefaultFamily) : st.family;
  pango_font_description_set_family(d.get(), family.c_str());
  pango_font_description_set_absolute_size(d.get(), double(std::max(st.size, 0.1f)) * PANGO_SCALE);
  pango_font_description_set_weight(d.get(), PangoWeight(std::clamp(st.weight, 100, 1000)));
  pango_font_description_set_style(d.get(), st.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return d;
}

// Offsets are bytes of the UTF-8 text, and npos as `end` means up to the end of whatever text the
// layout holds. The list takes ownership of `a`, so callers must not free it.
void Insert(PangoAttrList* list, PangoAttribute* a, size_t start, size_t end) {
  a->start_index = guint(start);
  a->end_index = end == std::string::npos ? PANGO_ATTR_INDEX_TO_TEXT_END : guint(end);
  pango_attr_list_insert(list, a);
}

// Whole-text attributes go in first, then those of the spans. The caller owns the returned list
// and must unref it.
PangoAttrList* MakeAttrs(const RichText& rich, const Style& st, const Wrap& wrap) {
  PangoAttrList* attrs = pango_attr_list_new();
  size_t all = std::string::npos;
  if (st.letterSpacing != 0)
    Insert(attrs, pango_attr_letter_spacing_new(int(st.letterSpacing * S)), 0, all);
  // A resolved height of 0 leaves the font's own line height in place. Times(1.5) at size 14
  // resolves to 21 px, or 21504 units.
  if (float lh = st.lineHeight.Resolve(st.size); lh > 0)
    Insert(attrs, pango_attr_line_height_new_absolute(int(lh * S)), 0, all);
  if (st.underline) Insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), 0, all);
  // A word wider than its box breaks between any two characters; a hyphen
  // there would claim a syllable boundary no language draws
  // ("Deutschlandf-unk").
  if (wrap.wrap) Insert(attrs, pango_attr_insert_hyphens_new(FALSE), 0, all);
  if (!wrap.language.empty())
    Insert(attrs, pango_attr_language_new(pango_language_from_string(wrap.language.c_str())), 0,
           all);
  for (const Span& sp : rich.spans) {
    // Span ends are clamped to the text: with 10 bytes of text, 8..20 becomes 8..10, while 12..20
    // becomes 10..10 and is skipped, as is a reversed range.
    size_t a = std::min(sp.start, rich.text.size()), b = std::min(sp.end, rich.text.size());
    if (a >= b) continue;
    if (sp.bold) Insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD), a, b);
    if (sp.italic) Insert(attrs, pango_attr_style_new(PANGO_STYLE_ITALIC), a, b);
    if (sp.underline) Insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), a, b);
    if (sp.hasColor) {
      // Pango colours have 16 bits per channel. Multiplying by 257 maps 0..255 exactly onto
      // 0..65535 (255 * 257 = 65535). Alpha needs an attribute of its own because the foreground
      // attribute holds only red, green and blue.
      Insert(attrs,
             pango_attr_foreground_new(guint16(sp.color.r * 257), guint16(sp.color.g * 257),
                                       guint16(sp.color.b * 257)),
             a, b);
      Insert(attrs, pango_attr_foreground_alpha_new(guint16(sp.color.a * 257)), a, b);
    }
    if (!sp.family.empty()) Insert(attrs, pango_attr_family_new(sp.family.c_str()), a, b);
    if (sp.hasBackground) {
      const Color& c = sp.background;
      Insert(attrs,
             pango_attr_background_new(guint16(c.r * 257), guint16(c.g * 257), guint16(c.b * 257)),
             a, b);
      Insert(attrs, pango_attr_background_alpha_new(guint16(c.a * 257)), a, b);
    }
  }
  return attrs;
}

// The first line that sticks out of the box, or null.
PangoLayoutLine* FirstOverlongLine(PangoLayout* l, int limit, int* index) {
  *index = 0;
  // `index` counts lines from 0 and matches the returned line; widths are compared in Pango units,
  // as `limit` is.
  for (GSList* it = pango_layout_get_lines_readonly(l); it; it = it->next, ++*index) {
    auto* line = static_cast<PangoLayoutLine*>(it->data);
    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    if (logical.width > limit) return line;
  }
  return nullptr;
}

// Broken between words only, a word wider than the box sticks out of its
// line, and Pango cuts only the last line it keeps. So the word is cut here:
// what fits of it, then "…", and the text goes on at the next line as a
// person reads a cut title ("Deutschland…" / "Kultur"). Styled text, whose
// spans hold byte offsets, and right-to-left text are instead held to the
// lines up to the word's, which ends in "…".
void EndOverlongWords(PangoLayout* l, const Wrap& wrap, bool plain) {
  const int limit = int(wrap.width * S);
  int ellipsis = 0;
  // The width of "…" is measured in the layout's own font, because the cut below must leave room
  // for it. The other cases never use it and leave it at 0.
  if (plain && !wrap.rtl) {
    PangoLayout* e = pango_layout_new(pango_layout_get_context(l));
    pango_layout_set_font_description(e, pango_layout_get_font_description(l));
    pango_layout_set_text(e, "\u2026", -1);
    pango_layout_get_size(e, &ellipsis, nullptr);
    g_object_unref(e);
  }
  // Each round cuts one word and lays the text out again, since a cut moves everything after it.
  // The bound keeps the work small for long texts: with maxLines 2 there are at most three rounds.
  for (int round = 0; round <= wrap.maxLines; ++round) {
    int index = 0;
    PangoLayoutLine* over = FirstOverlongLine(l, limit, &index);
    if (!over) return;
    // These cases cannot be solved by editing the text: span offsets would shift, or "…" alone
    // would already fill the box. They go to the line limit after the loop.
    if (!plain || wrap.rtl || ellipsis >= limit) break;
    // A copy is needed because setting the new text below replaces the layout's own string. It
    // also discards the lines, so `over` must be looked up again in each round.
    std::string text = pango_layout_get_text(l);
    size_t start = size_t(over->start_index);
    size_t end = std::min(text.size(), start + size_t(over->length));
    // White space ending the line is kept out of the cut, so it survives behind the "…" and still
    // separates the word from the next one.
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\t' ||
                           text[end - 1] == '\r'))
      --end;
    int at = 0, trailing = 0;
    // Finds the character under the point where "…" has to begin: in a 100 px box with a 10 px
    // ellipsis, that is 90 px. `at` is that character's first byte and `trailing` is ignored, so a
    // character that only partly fits is dropped.
    pango_layout_line_x_to_index(over, limit - ellipsis, &at, &trailing);
    size_t cut = std::clamp(size_t(at), start, end);
    // One character on (g_utf8_next_char would read GLib's table, a data
    // object, which keeps GLib among the libraries loaded with the program).
    if (cut == start) cut = size_t(g_utf8_offset_to_pointer(text.data() + start, 1) - text.data());
    // Nothing would be removed, as with a word of one character, so adding "…" could only make the
    // line wider.
    if (cut >= end) break;
    text = text.substr(0, cut) + "\u2026" + text.substr(end);
    pango_layout_set_text(l, text.data(), int(text.size()));
  }
  int index = 0;
  if (FirstOverlongLine(l, limit, &index)) {
    pango_layout_set_height(l, -(index + 1));
    // Pango keeps its lines when they already number no more than the
    // limit, which leaves a lone overlong word uncut: lay out again.
    pango_layout_context_changed(l);
  }
}

// A layout configured for `wrap`; the caller holds the font scope.
PangoLayout* MakeLayout(PangoContext* ctx, const RichText& rich, const Style& st,
                        const Wrap& wrap) {
  // Set for both directions, so the layout does not depend on what the context was last used for.
  pango_context_set_base_dir(ctx, wrap.rtl ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
  PangoLayout* l = pango_layout_new(ctx);
  pango_layout_set_text(l, rich.text.data(), int(rich.text.size()));
  Desc d = MakeDesc(st);
  pango_layout_set_font_description(l, d.get());
  PangoAttrList* attrs = MakeAttrs(rich, st, wrap);
  pango_layout_set_attributes(l, attrs);
  // The layout holds its own reference to the list, so the one from MakeAttrs is given up here.
  pango_attr_list_unref(attrs);
  PangoAlignment align = st.align == Align::Center ? PANGO_ALIGN_CENTER
                         : st.align == Align::End  ? PANGO_ALIGN_RIGHT
                                                   : PANGO_ALIGN_LEFT;
  pango_layout_set_alignment(l, align);
  // A width with neither wrapping nor ellipsis is not passed to Pango. The layout then has no
  // width of its own, which is the case AlignOffset handles at drawing time. A width of 0 still
  // counts as a limit.
  bool limited = wrap.width >= 0 && (wrap.wrap || wrap.ellipsis);
  if (limited) {
    pango_layout_set_width(l, int(wrap.width * S));
    if (wrap.wrap) {
      if (wrap.maxLines > 0) {
        // A text held to a few lines breaks between words only; a word wider
        // than the box is cut with "…" (EndOverlongWords) rather than
        // being split where its language draws no boundary.
        pango_layout_set_wrap(l, PANGO_WRAP_WORD);
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
        // A negative height is a number of lines to Pango, not a size: maxLines 3 gives -3. It
        // takes effect only together with the ellipsize mode set above.
        pango_layout_set_height(l, -wrap.maxLines);
        // Must come last, because it measures lines that depend on the font, attributes, width,
        // wrap mode and height set before. Text without spans counts as plain, and only such text
        // may be rewritten.
        EndOverlongWords(l, wrap, rich.spans.empty());
      } else {
        // Unlimited text keeps all of itself: an overlong word (an address)
        // goes on at the next line.
        pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
      }
    } else {
      // Keeps a line break inside the text from starting a second line.
      pango_layout_set_single_paragraph_mode(l, TRUE);
      pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(l, -1);
    }
  }
  return l;
}

// The name belongs to the description, so it is copied before the description is freed. A font
// without a family name gives an empty string.
std::string FamilyOf(PangoFont* font) {
  PangoFontDescription* d = pango_font_describe(font);
  std::string f = pango_font_description_get_family(d) ? pango_font_description_get_family(d) : "";
  pango_font_description_free(d);
  return f;
}

// ---- the paragraph cache ----

FrameCache<std::shared_ptr<const Paragraph>>& TheCache() {
  // Allocated once and never deleted, so layouts can still be requested or released while static
  // objects are being destroyed at exit.
  static auto* c = new FrameCache<std::shared_ptr<const Paragraph>>({.min = 2048, .max = 32768});
  return *c;
}

// Appends the raw bytes, so values that differ only slightly still get different keys.
void AppendFloat(std::string& k, float f) { k.append(reinterpret_cast<const char*>(&f), sizeof f); }

// Every input that changes the layout or what the Paragraph reports must be part of the key; a new
// field of Style, Span or Wrap left out here would make different texts share one layout. Links
// count too, since the Paragraph stores their keys and regions.
std::string CacheKey(const RichText& r, const Style& st, const Wrap& w) {
  std::string k = r.text;
  k.push_back('\0');
  k += st.family;
  k.push_back('\0');
  AppendFloat(k, st.size);
  AppendFloat(k, float(st.weight));
  AppendFloat(k, st.letterSpacing);
  AppendFloat(k, st.lineHeight.value);
  // Flags are packed into one character, one bit each: a multiplier with underline but no italic
  // gives '0' + 1 + 4, which is '5'.
  k.push_back(char('0' + st.lineHeight.multiplier + 2 * st.italic + 4 * st.underline));
  k.push_back(char('0' + int(st.align)));
  AppendFloat(k, w.width);
  AppendFloat(k, float(w.maxLines));
  k.push_back(char('0' + w.wrap + 2 * w.ellipsis + 4 * w.rtl));
  k += w.language;
  for (const Span& s : r.spans) {
    k.push_back('\1');
    AppendFloat(k, float(s.start));
    AppendFloat(k, float(s.end));
    k.push_back(char('0' + s.bold + 2 * s.italic + 4 * s.underline + 8 * s.hasColor));
    k.append({char(s.color.r), char(s.color.g), char(s.color.b), char(s.color.a)});
    k += s.link;
    k.push_back('\2');
    k += s.family;
    if (s.hasBackground) {
      k.append({'\3', char(s.background.r), char(s.background.g), char(s.background.b),
                char(s.background.a)});
    }
  }
  return k;
}

}  // namespace

// Takes over one reference to the scaled font; copies of the FontRef share it, and the last one
// releases it.
FontRef::FontRef(cairo_scaled_font_t* adopt, std::string family)
    : font_(adopt, Release{}), family_(std::move(family)) {}

// Lays the text out without a width and walks the runs of its single line, turning Pango's
// run-relative glyph data into positions from the line's start.
ShapedLine ShapeLine(std::string_view s, const Style& style) {
  ShapedLine out;
  internal::FontScope scope;
  PangoContext* ctx = scope.Context();
  Style st = style;
  // Line height would change the ascent and descent reported below, and an underline is not a
  // glyph, so neither is passed on.
  st.lineHeight = {};
  st.underline = false;
  RichText rich{std::string(s), {}};
  // Each replacement is one byte for one byte, so cluster offsets still fit the caller's string;
  // "\r\n" becomes two spaces.
  for (char& c : rich.text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  PangoLayout* l = MakeLayout(ctx, rich, st, {});
  pango_layout_set_single_paragraph_mode(l, TRUE);
  PangoLayoutLine* line = pango_layout_get_line_readonly(l, 0);
  std::vector<PangoFont*> seen;
  float x = 0;
  for (GSList* r = line ? line->runs : nullptr; r; r = r->next) {
    auto* run = static_cast<PangoGlyphItem*>(r->data);
    PangoFont* font = run->item->analysis.font;
    // `seen` and `out.fonts` grow together, so a position in one is the font index in the other.
    // The pointers in `seen` are borrowed and remain valid because the layout lives until the end
    // of the function.
    auto it = std::find(seen.begin(), seen.end(), font);
    uint16_t fi = uint16_t(it - seen.begin());
    if (it == seen.end()) {
      seen.push_back(font);
      cairo_scaled_font_t* sf = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font));
      // Pango only lends the scaled font, so a reference is added for FontRef to adopt; this lets
      // the result outlive the layout.
      out.fonts.emplace_back(cairo_scaled_font_reference(sf), FamilyOf(font));
    }
    PangoGlyphString* gs = run->glyphs;
    for (int i = 0; i < gs->num_glyphs; ++i) {
      const PangoGlyphInfo& gi = gs->glyphs[i];
      Glyph g;
      g.id = gi.glyph;
      g.font = fi;
      // The offset shifts this glyph alone, while the pen moves on by the advance: advances of
      // 5120 and 6144 units put glyphs at 0 and 5 px and leave the pen at 11.
      g.x = x + float(gi.geometry.x_offset) / S;
      g.y = float(gi.geometry.y_offset) / S;
      g.advance = float(gi.geometry.width) / S;
      g.cluster = uint32_t(run->item->offset + gs->log_clusters[i]);
      // The flag stays in the stored id, which puts it above kGlyphEmpty and makes Drawable()
      // false.
      if (gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG) ++out.unknownGlyphs;
      if (gi.attr.is_cluster_start) {
        // The cluster runs to the next cluster start of this run, or the item's end.
        uint32_t end = uint32_t(run->item->offset + run->item->length);
        // All glyphs of the run are searched because right-to-left runs list clusters in falling
        // order. For offsets 4, 2, 0 in a 6-byte item, the cluster at 2 ends at 4 and the one at 4
        // ends at 6.
        for (int j = 0; j < gs->num_glyphs; ++j) {
          uint32_t c = uint32_t(run->item->offset + gs->log_clusters[j]);
          if (c > g.cluster && c < end) end = c;
        }
        g.runes = uint32_t(base::utf8::RuneCount(std::string_view(rich.text).substr(
            g.cluster, std::min<size_t>(end, rich.text.size()) - g.cluster)));
      }
      out.glyphs.push_back(g);
      x += g.advance;
    }
  }
  PangoRectangle logical;
  if (line) {
    pango_layout_line_get_extents(line, nullptr, &logical);
    out.width = float(logical.width) / S;
    // The extents are relative to the baseline with y pointing down, so the top is negative: y
    // -14336 and height 18432 give ascent 14 and descent 4.
    out.ascent = float(-logical.y) / S;
    out.descent = float(logical.height + logical.y) / S;
  }
  g_object_unref(l);
  return out;
}

std::shared_ptr<const Paragraph> Paragraph::Make(std::string_view s, const Style& style,
                                                 const Wrap& wrap) {
  return Make(RichText{std::string(s), {}}, style, wrap);
}

std::shared_ptr<const Paragraph> Paragraph::Make(const RichText& rich, const Style& style,
                                                 const Wrap& wrap) {
  // Build runs outside the cache's lock, so two threads may lay out the same text at once; the
  // cache keeps one result and returns it to both.
  return TheCache().Get(CacheKey(rich, style, wrap), [&] { return Build(rich, style, wrap); });
}

void ParagraphCacheNextFrame() { TheCache().NextFrame(); }
FrameCacheStats ParagraphCacheStats() { return TheCache().Stats(); }

std::shared_ptr<const Paragraph> Paragraph::Build(const RichText& rich, const Style& st,
                                                  const Wrap& wrap) {
  std::shared_ptr<Paragraph> p(new Paragraph());
  p->style_ = st;
  p->wrap_ = wrap;
  // Held until Build returns, so the font set cannot change between shaping, measuring and
  // resolving the fonts.
  internal::FontScope scope;
  PangoContext* ctx = scope.Context();
  PangoLayout* l = MakeLayout(ctx, rich, st, wrap);
  pango_context_set_base_dir(ctx, PANGO_DIRECTION_LTR);
  p->layout_ = l;
  PangoRectangle ink, logical;
  pango_layout_get_extents(l, &ink, &logical);
  p->width_ = float(logical.width) / S;
  p->height_ = float(logical.height) / S;
  p->ink_ = {float(ink.x) / S, float(ink.y) / S, float(ink.width) / S, float(ink.height) / S};
  p->baseline_ = float(pango_layout_get_baseline(l)) / S;
  p->lines_ = pango_layout_get_line_count(l);
  p->unknown_ = pango_layout_get_unknown_glyphs_count(l);
  // Both tests are needed: a "…" written into the text by EndOverlongWords is ordinary text to
  // Pango and shows up only as a difference from the given text.
  p->cut_ =
      pango_layout_is_ellipsized(l) || std::string_view(pango_layout_get_text(l)) != rich.text;
  // Resolve every font's cairo font now, on this thread, so that drawing on
  // another thread only reads what is already made.
  PangoLayoutIter* iter = pango_layout_get_iter(l);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
    // A null run marks the end of a line. `continue` in a do-while jumps to the condition, so the
    // iterator still advances.
    if (!run) continue;
    PangoFont* font = run->item->analysis.font;
    pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font));
    std::string fam = FamilyOf(font);
    if (std::find(p->families_.begin(), p->families_.end(), fam) == p->families_.end())
      p->families_.push_back(fam);
  } while (pango_layout_iter_next_run(iter));
  pango_layout_iter_free(iter);
  // Span offsets are still valid in the laid-out text because EndOverlongWords never rewrites a
  // text that has spans.
  for (const Span& sp : rich.spans) {
    if (!sp.link.empty()) p->links_.push_back({sp.link, p->RangeRects(sp.start, sp.end)});
  }
  return p;
}

// The layout is still null if Build fails before storing it.
Paragraph::~Paragraph() {
  if (layout_) g_object_unref(layout_);
}

std::string_view Paragraph::Text() const { return pango_layout_get_text(layout_); }

// With 80 px of text in a 200 px box, centre gives 60 and end gives 120; right to left swaps start
// and end. Text wider than the box gives a negative offset for centre and end, so it sticks out on
// the left.
float Paragraph::AlignOffset(float boxWidth) const {
  if (pango_layout_get_width(layout_) >= 0 || boxWidth < 0) return 0;
  float free = boxWidth - width_;
  Align a = style_.align;
  if (wrap_.rtl && a != Align::Center) a = a == Align::Start ? Align::End : Align::Start;
  if (a == Align::Center) return free / 2;
  if (a == Align::End) return free;
  return 0;
}

// Walks every line and asks Pango for the horizontal ranges the bytes cover there. Text of mixed
// direction can give several rectangles on one line.
std::vector<Rect> Paragraph::RangeRects(size_t start, size_t end) const {
  std::vector<Rect> out;
  PangoLayoutIter* iter = pango_layout_get_iter(layout_);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
    PangoRectangle lr;
    pango_layout_iter_get_line_extents(iter, nullptr, &lr);
    int* ranges = nullptr;
    int n = 0;
    pango_layout_line_get_x_ranges(line, int(start), int(end), &ranges, &n);
    for (int i = 0; i < n; ++i) {
      // Ranges come as pairs of left and right edges in Pango units: 2048 and 10240 give x 2 and
      // width 8. Empty ranges are left out.
      float x0 = float(ranges[2 * i]) / S, x1 = float(ranges[2 * i + 1]) / S;
      if (x1 > x0) out.push_back({x0, float(lr.y) / S, x1 - x0, float(lr.height) / S});
    }
    g_free(ranges);
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  return out;
}

// The cache hands the same Paragraph to several threads, so the lock keeps this query apart from
// Draw and CaretRect on the same layout.
size_t Paragraph::IndexAt(Point p) const {
  std::scoped_lock lock(drawMu_);
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(layout_, int(p.x * S), int(p.y * S), &index, &trailing);
  const char* text = pango_layout_get_text(layout_);
  // `trailing` counts characters, not bytes, from the start of the hit one: 0 for its leading
  // half, more when the nearest boundary lies behind it. Stepping by UTF-8 characters keeps the
  // result on a character boundary.
  const char* at = g_utf8_offset_to_pointer(text + index, trailing);
  return size_t(at - text);
}

// `index` must lie within Text(), its end included. Where directions meet, Pango knows two caret
// places; this returns the strong one.
Rect Paragraph::CaretRect(size_t index) const {
  std::scoped_lock lock(drawMu_);
  PangoRectangle strong;
  pango_layout_get_cursor_pos(layout_, int(index), &strong, nullptr);
  return {float(strong.x) / S, float(strong.y) / S, 0, float(strong.height) / S};
}

void Paragraph::Draw(cairo_t* cr, Point at, Color color, float boxWidth) const {
  std::scoped_lock lock(drawMu_);
  cairo_save(cr);
  cairo_set_source_rgba(cr, color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0);
  // Pango draws a layout from its top left corner, so `at` is not a baseline position. Saving and
  // restoring leaves the caller's colour as it was.
  cairo_move_to(cr, at.x + AlignOffset(boxWidth), at.y);
  pango_cairo_show_layout(cr, layout_);
  cairo_restore(cr);
}

}  // namespace sonavel::framework::text
