#include "framework/text/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "framework/text/fonts.h"
#include "testing/matchers.h"

namespace sonavel::framework::text {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

class TextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_THAT(UsePinnedFonts(), IsOk()); }
};

// Where ink landed when the paragraph is drawn at `scale`, in logical pixels.
Rect DrawnInk(const Paragraph& p, float scale, float boxWidth = -1) {
  int w = int(std::ceil((std::max(p.Width(), boxWidth) + 40) * scale));
  int h = int(std::ceil((p.Height() + 40) * scale));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, scale, scale);
  p.Draw(cr, {20, 20}, Color::Rgb(0, 0, 0), boxWidth);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  const unsigned char* d = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    auto row = reinterpret_cast<const uint32_t*>(d + y * stride);
    for (int x = 0; x < w; ++x) {
      if ((row[x] >> 24) > 8) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    }
  }
  cairo_surface_destroy(s);
  if (x1 < 0) return {};
  return {x0 / scale - 20, y0 / scale - 20, (x1 + 1 - x0) / scale, (y1 + 1 - y0) / scale};
}

TEST_F(TextTest, MeasuredWidthIsDrawnWidthAtEveryScale) {
  for (std::string s :
       {"HHHHHHHH", "Wave FM 101.5", "Привет, мир", "가나다라 마바사", "你好世界"}) {
    SCOPED_TRACE(s);
    auto p = Paragraph::Make(s, {.size = 17});
    Rect ink = p->Ink();
    for (float scale : {1.f, 2.f, 1.5f}) {
      SCOPED_TRACE(scale);
      Rect drawn = DrawnInk(*p, scale);
      // Antialiasing spreads ink by at most a device pixel each side.
      float slack = 1.0f / scale + 0.5f;
      EXPECT_NEAR(drawn.x, ink.x, slack);
      EXPECT_NEAR(drawn.Right(), ink.Right(), slack);
      // The ink stays inside the measured advance box (plus side bearings).
      EXPECT_LE(drawn.Right(), p->Width() + 1.5f);
    }
  }
  // A measured width does not depend on anything but the text and style.
  auto a = Paragraph::Make("HHHHHHHH", {.size = 17});
  ShapedLine l = ShapeLine("HHHHHHHH", {.size = 17});
  EXPECT_FLOAT_EQ(a->Width(), l.width);
}

TEST_F(TextTest, ShapedLineAdvancesSumToWidth) {
  ShapedLine l = ShapeLine("Jazz FM", {.size = 14, .letterSpacing = 1});
  ASSERT_EQ(l.glyphs.size(), 7u);
  float sum = 0;
  for (const Glyph& g : l.glyphs) sum += g.advance;
  EXPECT_NEAR(sum, l.width, 0.01);
  EXPECT_EQ(l.glyphs[4].cluster, 4u);
  EXPECT_EQ(l.glyphs[4].runes, 1u);
  EXPECT_GT(l.ascent, 10);
  EXPECT_GT(l.descent, 2);
  // Letter spacing goes between characters, not after the last one.
  ShapedLine plain = ShapeLine("Jazz FM", {.size = 14});
  EXPECT_NEAR(l.width - plain.width, 6.0, 0.01);
}

TEST_F(TextTest, ShapingFromManyThreadsAgrees) {
  ShapedLine want = ShapeLine("Радио 라디오 电台", {.size = 13});
  std::vector<float> widths(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&widths, i] {
      for (int k = 0; k < 20; ++k)
        widths[size_t(i)] = ShapeLine("Радио 라디오 电台", {.size = 13}).width;
    });
  }
  for (auto& t : ts) t.join();
  for (float w : widths) EXPECT_FLOAT_EQ(w, want.width);
}

TEST_F(TextTest, EllipsisAtAWidth) {
  std::string s = "Deutschlandfunk Kultur Nachrichten";
  auto full = Paragraph::Make(s, {.size = 14});
  ASSERT_GT(full->Width(), 100);
  EXPECT_FALSE(full->Cut());
  auto cut = Paragraph::Make(s, {.size = 14}, {.width = 100, .ellipsis = true});
  EXPECT_TRUE(cut->Cut());
  EXPECT_EQ(cut->LineCount(), 1);
  EXPECT_LE(cut->Width(), 100);
  EXPECT_LE(DrawnInk(*cut, 1).Right(), 100.5);
  // Text that fits is not cut.
  auto fits = Paragraph::Make("Jazz", {.size = 14}, {.width = 100, .ellipsis = true});
  EXPECT_FALSE(fits->Cut());
}

// A text held to a few lines breaks between words only. A word wider than
// the box is not split where its language draws no boundary
// ("Deutschlandfu" / "nk" under a tile): what fits of it ends in "…" and the
// text goes on at the next line.
TEST_F(TextTest, ATextOfFewLinesBreaksBetweenWordsOnly) {
  const Style st{.size = 13, .weight = 600};
  const float box = ShapeLine("Deutschlandfunk", st).width * 0.7f;
  struct Case {
    std::string text;
    int lines;
    bool cut;
    std::string first, second;  // whole words a line holds; empty: not looked at
  } cases[] = {
      {"Deutschlandfunk", 1, true, "", ""},
      {"Deutschlandfunk Kultur", 2, true, "", "Kultur"},
      {"Радиостанция Маяк", 2, true, "", "Маяк"},
      {"Radio Deutschlandfunk Kultur", 2, true, "Radio", ""},
      {"Jazz Blues Soul", 2, false, "Jazz Blues", "Soul"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Paragraph::Make(c.text, st, {.width = box, .wrap = true, .maxLines = 2});
    EXPECT_EQ(p->LineCount(), c.lines);
    EXPECT_EQ(p->Cut(), c.cut);
    EXPECT_LE(p->Width(), box);
    EXPECT_LE(DrawnInk(*p, 1).Right(), box + 0.5f);
    // The second line starts where the layout's text resumes after the first.
    const std::string_view shown = p->Text();
    const size_t second = c.lines == 2 ? p->IndexAt({0.5f, p->Height() * 0.75f}) : shown.size();
    ASSERT_LE(second, shown.size());
    const std::string_view one = shown.substr(0, second), two = shown.substr(second);
    if (!c.first.empty()) {
      EXPECT_EQ(one.substr(0, one.find_last_not_of(' ') + 1), c.first);
    }
    if (!c.second.empty()) {
      EXPECT_EQ(two, c.second);
    }
    // What is kept of a cut word is its start.
    EXPECT_EQ(shown.substr(0, std::min(shown.find("\u2026"), shown.size())),
              c.text.substr(0, std::min(shown.find("\u2026"), shown.size())));
  }
  // Without a line limit nothing is dropped: the long word goes on at the next line.
  auto all = Paragraph::Make("Deutschlandfunk", st, {.width = box, .wrap = true});
  EXPECT_EQ(all->LineCount(), 2);
  EXPECT_FALSE(all->Cut());
}

TEST_F(TextTest, ScriptsDrawWithRealGlyphs) {
  struct Script {
    const char* text;
    const char* family;
  } scripts[] = {
      {"Привет, как дела?", "Noto Sans"},  {"안녕하세요, 라디오", "Noto Sans CJK"},
      {"你好，欢迎收听", "Noto Sans CJK"}, {"مرحبا بالعالم", "Noto Sans Arabic"},
      {"🎵", "Noto Color Emoji"},
  };
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.text);
    auto p = Paragraph::Make(s.text, {.size = 16});
    EXPECT_EQ(p->UnknownGlyphs(), 0);
    EXPECT_THAT(p->Families(), Contains(StartsWith(s.family)));
    EXPECT_TRUE(HasGlyphsFor(s.text));
    EXPECT_FALSE(DrawnInk(*p, 1).Empty());
    // Bitmap emoji are scaled to the text size, not drawn at their strike size.
    EXPECT_LT(p->Ink().h, 16 * 1.6);
  }
  // The check does see missing glyphs: no pinned font covers this block.
  const char* tofu = "\xF0\x9D\x80\x80";  // U+1D000 Byzantine musical symbol
  EXPECT_GT(Paragraph::Make(tofu, {.size = 16})->UnknownGlyphs(), 0);
  EXPECT_FALSE(HasGlyphsFor(tofu));
}

TEST_F(TextTest, WrappingWithMaxLines) {
  std::string s =
      "Public radio with news, talk and music around the clock, every day of the week, "
      "from the capital";
  Style st{.size = 13, .lineHeight = LineHeight::Px(18)};
  auto all = Paragraph::Make(s, st, {.width = 120, .wrap = true});
  ASSERT_GT(all->LineCount(), 3);
  EXPECT_FALSE(all->Cut());
  EXPECT_LE(all->Width(), 120);
  EXPECT_FLOAT_EQ(all->Height(), 18.f * float(all->LineCount()));
  auto two = Paragraph::Make(s, st, {.width = 120, .wrap = true, .maxLines = 2});
  EXPECT_EQ(two->LineCount(), 2);
  EXPECT_TRUE(two->Cut());
  EXPECT_FLOAT_EQ(two->Height(), 36);
}

TEST_F(TextTest, WeightsPickTheNearestFace) {
  auto regular = Paragraph::Make("Station", {.size = 20, .weight = 400});
  auto semibold = Paragraph::Make("Station", {.size = 20, .weight = 600});
  auto bold = Paragraph::Make("Station", {.size = 20, .weight = 700});
  EXPECT_GT(bold->Width(), regular->Width());
  // The pinned set has no 600 face; the nearest heavier one (bold) is used.
  EXPECT_FLOAT_EQ(semibold->Width(), bold->Width());
}

TEST_F(TextTest, RichSpansAndLinkRegions) {
  RichText r;
  r.text = "Notes with a link and more";
  r.spans.push_back({.start = 22, .end = 26, .bold = true});
  r.spans.push_back({.start = 13, .end = 17, .underline = true, .link = "ep/link0"});
  auto p = Paragraph::Make(r, {.size = 14}, {.width = 400, .wrap = true});
  ASSERT_EQ(p->Links().size(), 1u);
  const auto& link = p->Links()[0];
  EXPECT_EQ(link.key, "ep/link0");
  ASSERT_EQ(link.rects.size(), 1u);
  // The link's region starts where "link" starts and is as wide as it.
  float before = ShapeLine("Notes with a ", {.size = 14}).width;
  float word = ShapeLine("link", {.size = 14}).width;
  EXPECT_NEAR(link.rects[0].x, before, 0.5);
  EXPECT_NEAR(link.rects[0].w, word, 0.5);
}

// A span of its own family ("monospace", code in running text) is set in
// the monospace face beside the paragraph's own, and its background is
// painted behind its glyphs only.
TEST_F(TextTest, ASpanTakesItsOwnFamilyAndBackground) {
  RichText plain{.text = "Run iiii now"};
  RichText code = plain;
  code.spans.push_back({.start = 4,
                        .end = 8,
                        .family = "monospace",
                        .hasBackground = true,
                        .background = Color::Rgb(200, 0, 0)});
  auto p = Paragraph::Make(plain, {.size = 14});
  auto c = Paragraph::Make(code, {.size = 14});
  EXPECT_THAT(c->Families(), Contains("Noto Sans Mono"));
  EXPECT_THAT(c->Families(), Contains("Noto Sans"));
  EXPECT_THAT(p->Families(), ::testing::Not(Contains("Noto Sans Mono")));
  EXPECT_GT(c->Width(), p->Width() + 10) << "narrow letters take a full cell in monospace";

  const int w = int(std::ceil(c->Width())) + 20, h = int(std::ceil(c->Height())) + 20;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  c->Draw(cr, {10, 10}, Color::Rgb(0, 0, 0));
  cairo_destroy(cr);
  cairo_surface_flush(s);
  const unsigned char* d = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  const float codeStart = 10 + ShapeLine("Run ", {.size = 14}).width;
  int redLeft = w, redRight = -1;
  for (int y = 0; y < h; ++y) {
    auto row = reinterpret_cast<const uint32_t*>(d + y * stride);
    for (int x = 0; x < w; ++x) {
      if ((row[x] & 0xFFFFFFu) == 0xC80000u) {
        redLeft = std::min(redLeft, x);
        redRight = std::max(redRight, x);
      }
    }
  }
  cairo_surface_destroy(s);
  ASSERT_GE(redRight, 0) << "no background painted";
  EXPECT_NEAR(redLeft, codeStart, 1.5);
  EXPECT_LT(redRight, c->Width() + 10 - ShapeLine(" now", {.size = 14}).width + 1.5);
}

TEST_F(TextTest, RegisteredFontsAreFoundByTheirNewName) {
  std::ifstream in("/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  ASSERT_THAT(RegisterFont("sonavel.skin.demo.title", bytes), IsOk());
  auto p = Paragraph::Make("Skin", {.family = "sonavel.skin.demo.title", .size = 20});
  EXPECT_THAT(p->Families(), Contains("sonavel.skin.demo.title"));
  auto bold = Paragraph::Make("Skin", {.size = 20, .weight = 700});
  EXPECT_FLOAT_EQ(p->Width(), bold->Width());
  // From another thread too.
  std::vector<std::string> fams;
  std::thread([&] {
    fams = Paragraph::Make("Other", {.family = "sonavel.skin.demo.title", .size = 9})->Families();
  }).join();
  EXPECT_THAT(fams, Contains("sonavel.skin.demo.title"));

  std::vector<uint8_t> junk(200, 0x42);
  EXPECT_THAT(RegisterFont("sonavel.skin.demo.junk", junk), ErrorIs(ErrBadFont));
  EXPECT_THAT(RegisterFont("", bytes), ErrorIs(ErrBadFont));
}

TEST_F(TextTest, RightToLeftStartsOnTheRight) {
  auto p = Paragraph::Make("abc", {.size = 14}, {.rtl = true});
  EXPECT_FLOAT_EQ(p->AlignOffset(100), 100 - p->Width());
  auto centred = Paragraph::Make("abc", {.size = 14, .align = Align::Center});
  EXPECT_FLOAT_EQ(centred->AlignOffset(100), (100 - centred->Width()) / 2);
}

// On the system's fonts (ctest runs each test in a process of its own, so
// no other test has pinned them): a thread that shaped text before a font
// was registered finds the font after, although it asked for its family
// before; a thread that starts after finds it too.
TEST(SystemFontsTest, AFontRegisteredAfterTextWasShapedIsFound) {
  const std::string family = "sonavel.skin.demo.late";
  EXPECT_THAT(Paragraph::Make("Before", {.family = family, .size = 20})->Families(),
              Not(Contains(family)));
  std::ifstream in("/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  ASSERT_THAT(RegisterFont(family, bytes), IsOk());
  EXPECT_THAT(Paragraph::Make("After", {.family = family, .size = 20})->Families(),
              Contains(family));
  std::vector<std::string> fams;
  std::thread([&] {
    fams = Paragraph::Make("Other", {.family = family, .size = 9})->Families();
  }).join();
  EXPECT_THAT(fams, Contains(family));
}

}  // namespace
}  // namespace sonavel::framework::text
