// GIF and BMP decoding, with fixtures written by libgif's encoder and by
// hand (BMP has no encoder among our libraries).
#include <gif_lib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "framework/image/decode.h"
#include "testing/matchers.h"

namespace sonavel::framework::image {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Four flat quadrants: red, green / blue, white.
const Color kQuad[4] = {Color::Rgb(255, 0, 0), Color::Rgb(0, 255, 0), Color::Rgb(0, 0, 255),
                        Color::Rgb(255, 255, 255)};
// Also serves as the palette index of the quadrant. Halves round down, so at width 9 columns 0 to
// 3 are left and 4 to 8 are right.
int QuadIndex(int x, int y, int w, int h) { return (y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1); }

// ---- GIF fixtures through libgif's encoder ----

struct GifLayout {
  int screenW = 16, screenH = 8;
  int left = 0, top = 0, frameW = 16, frameH = 8;
  bool interlace = false;
  int transparent = -1;  // palette index drawn as transparent
  bool writeRows = true;
  // Takes frame coordinates, not screen ones. The default assumes a 16 x 8 frame, so a layout that
  // writes rows of another size needs its own function.
  std::function<int(int, int)> index = [](int x, int y) { return QuadIndex(x, y, 16, 8); };
};

// Output callback for libgif: UserData is the vector passed to EGifOpen, and returning n reports
// the whole chunk as written.
int Collect(GifFileType* g, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<uint8_t>*>(g->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Writes a one-frame GIF into memory. The calls follow the order of the stream: version, screen,
// optional extension, frame descriptor, rows, close.
std::vector<uint8_t> Gif(const GifLayout& s) {
  std::vector<uint8_t> out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, Collect, &err);
  GifColorType colors[4];
  for (int i = 0; i < 4; ++i) colors[i] = {kQuad[i].r, kQuad[i].g, kQuad[i].b};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, s.screenW, s.screenH, 2, 0, map);
  // The transparency extension applies to the frame that follows it, so it has to be written
  // before the image descriptor.
  if (s.transparent >= 0) {
    GraphicsControlBlock gcb{0, false, 0, s.transparent};
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
  }
  EGifPutImageDesc(g, s.left, s.top, s.frameW, s.frameH, s.interlace, nullptr);
  if (s.writeRows) {
    // Interlaced frames take their rows in pass order.
    std::vector<int> order;
    // The four interlace passes. For 16 rows they give 0, 8, then 4, 12, then 2, 6, 10, 14, then
    // the odd rows.
    int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    if (s.interlace) {
      for (int p = 0; p < 4; ++p)
        for (int y = start[p]; y < s.frameH; y += step[p]) order.push_back(y);
    } else {
      for (int y = 0; y < s.frameH; ++y) order.push_back(y);
    }
    std::vector<GifPixelType> row(size_t(s.frameW));
    for (int y : order) {
      // Pixels are chosen by their row in the picture, not by their place in the stream, so a
      // decoder that ignored interlacing would show the rows shuffled.
      for (int x = 0; x < s.frameW; ++x) row[size_t(x)] = GifPixelType(s.index(x, y));
      EGifPutLine(g, row.data(), s.frameW);
    }
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// Each case pairs a layout with the colour expected at every screen pixel, so the area around the
// frame is checked along with the frame itself.
TEST(GifTest, FirstFrameLandsOnTheTransparentScreen) {
  struct Case {
    const char* name;
    GifLayout layout;
    std::function<Color(int, int)> want;
  } cases[] = {
      {"plain", {}, [](int x, int y) { return kQuad[QuadIndex(x, y, 16, 8)]; }},
      {"interlaced",
       {.screenH = 16,
        .frameH = 16,
        .interlace = true,
        .index = [](int x, int y) { return QuadIndex(x, y, 16, 16); }},
       [](int x, int y) { return kQuad[QuadIndex(x, y, 16, 16)]; }},
      {"transparent index",
       {.transparent = 3},
       [](int x, int y) {
         // Index 3 is the white quadrant; drawn as transparent, it must equal an untouched screen
         // pixel.
         int i = QuadIndex(x, y, 16, 8);
         return i == 3 ? Color{} : kQuad[i];
       }},
      {"frame inside a larger screen",
       {.screenW = 20, .screenH = 10, .left = 2, .top = 1, .frameW = 16, .frameH = 8},
       [](int x, int y) {
         // The frame covers columns 2 to 17 and rows 1 to 8, which leaves a border on all four
         // sides of the 20 x 10 screen.
         if (x < 2 || x >= 18 || y < 1 || y >= 9) return Color{};
         return kQuad[QuadIndex(x - 2, y - 1, 16, 8)];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Gif(c.layout);
    EXPECT_EQ(Sniff(bytes), Format::Gif);
    auto h = ReadHeader(bytes);
    ASSERT_THAT(h, IsOk());
    EXPECT_EQ(h->width, c.layout.screenW);
    EXPECT_EQ(h->height, c.layout.screenH);
    auto b = Decode(bytes);
    ASSERT_THAT(b, IsOk());
    // Pixel returns a transparent colour outside the bitmap, so a wrong width is caught here
    // rather than showing up as odd pixels.
    ASSERT_EQ(b->Width(), c.layout.screenW);
    for (int y = 0; y < c.layout.screenH; ++y)
      for (int x = 0; x < c.layout.screenW; ++x)
        ASSERT_EQ(b->Pixel(x, y), c.want(x, y)) << x << "," << y;
  }
}

TEST(GifTest, OversizedScreensAndFramesAreRefusedBeforeTheirRows) {
  // No rows are written: a decoder that went on to the pixels would report
  // corrupt data, not the size.
  EXPECT_THAT(Decode(Gif({.screenW = 20000, .screenH = 20000, .writeRows = false})),
              ErrorIs(ErrTooLarge));
  // The screen stays at 16 x 8, within the limits, so only a check of the frame's own size can
  // refuse this one.
  EXPECT_THAT(Decode(Gif({.frameW = 30000, .frameH = 30000, .writeRows = false})),
              ErrorIs(ErrTooLarge));
  // Twelve bytes are more than the trailer and the block terminator, so the frame's compressed
  // data ends early.
  auto cut = Gif({});
  cut.resize(cut.size() - 12);
  EXPECT_THAT(Decode(cut), ErrorIs(ErrCorrupt));
  // The 6-byte signature survives the cut, so Sniff still says GIF and the failure is ErrCorrupt,
  // not ErrUnknownFormat.
  auto head = Gif({});
  head.resize(10);  // inside the screen descriptor
  EXPECT_THAT(ReadHeader(head), ErrorIs(ErrCorrupt));
}

// ---- BMP fixtures written by hand ----

struct BmpLayout {
  int w = 8, h = 4;
  int bpp = 24;
  uint32_t infoSize = 40;
  uint32_t compression = 0;
  std::vector<uint32_t> masks;  // after a 40-byte header, or inside a larger one
  bool topDown = false;
  bool alpha = false;  // quadrant 3 half transparent (bit fields with alpha only)
};

// Stores the low 16 bits in little-endian order. The bytes must already exist, as the vector does
// not grow.
void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = uint8_t(x);
  v[at + 1] = uint8_t(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  Put16(v, at, x);
  Put16(v, at + 2, x >> 16);
}

// The reverse of the reader's mask scaling, rounding down: 200 in a 5-bit mask becomes 200 * 31 /
// 255 = 24. An empty mask returns early because __builtin_ctz is undefined for 0.
uint32_t Pack(uint32_t mask, uint8_t v) {
  if (!mask) return 0;
  int shift = __builtin_ctz(mask);
  uint32_t max = mask >> shift;
  return (uint32_t(v) * max / 255) << shift;
}

Color BmpWant(const BmpLayout& s, int x, int y) {
  Color c = kQuad[QuadIndex(x, y, s.w, s.h)];
  if (s.alpha && QuadIndex(x, y, s.w, s.h) == 3) c.a = 128;
  return c;
}

// Lays out file header, info header, masks, palette and rows in one zero-filled buffer. Fields not
// written stay 0, among them the palette count, which the reader takes as a full table.
std::vector<uint8_t> Bmp(const BmpLayout& s) {
  const bool paletted = s.bpp <= 8;
  const bool masksInside = s.infoSize >= 52;
  size_t masksAfter = (!masksInside && !s.masks.empty()) ? s.masks.size() * 4 : 0;
  size_t entry = s.infoSize == 12 ? 3 : 4;
  size_t palette = paletted ? (size_t(1) << s.bpp) * entry : 0;
  // With an 8-bit palette and a 40-byte header the pixels start at 14 + 40 + 256 * 4 = 1078.
  size_t offset = 14 + s.infoSize + masksAfter + palette;
  size_t stride = (size_t(s.w) * size_t(s.bpp) + 31) / 32 * 4;
  std::vector<uint8_t> v(offset + stride * size_t(s.h), 0);
  v[0] = 'B';
  v[1] = 'M';
  Put32(v, 2, uint32_t(v.size()));
  Put32(v, 10, uint32_t(offset));
  Put32(v, 14, s.infoSize);
  if (s.infoSize == 12) {
    Put16(v, 18, uint32_t(s.w));
    Put16(v, 20, uint32_t(s.h));
    Put16(v, 22, 1);
    Put16(v, 24, uint32_t(s.bpp));
  } else {
    Put32(v, 18, uint32_t(s.w));
    Put32(v, 22, uint32_t(s.topDown ? -s.h : s.h));
    Put16(v, 26, 1);
    Put16(v, 28, uint32_t(s.bpp));
    Put32(v, 30, s.compression);
    // Both positions are byte 54 for a 40-byte header and for a larger one; the difference is that
    // masks after the header also push the palette and the pixels back.
    for (size_t i = 0; i < s.masks.size(); ++i)
      Put32(v, (masksInside ? 54 : 14 + s.infoSize) + 4 * i, s.masks[i]);
  }
  size_t pal = 14 + s.infoSize + masksAfter;
  if (paletted) {
    // The second bound keeps a 1-bit table to its two entries, red and green. Larger tables leave
    // the entries after the fourth black.
    for (int i = 0; i < 4 && i < (1 << s.bpp); ++i) {
      v[pal + size_t(i) * entry] = kQuad[i].b;
      v[pal + size_t(i) * entry + 1] = kQuad[i].g;
      v[pal + size_t(i) * entry + 2] = kQuad[i].r;
    }
  }
  // The fallback masks equal those the reader assumes for uncompressed 16- and 32-bit rows. They
  // shape the pixels only and are not written to the file.
  std::vector<uint32_t> masks = s.masks;
  if (masks.empty()) {
    masks = s.bpp == 16 ? std::vector<uint32_t>{0x7c00, 0x03e0, 0x001f}
                        : std::vector<uint32_t>{0xff0000, 0xff00, 0xff};
  }
  for (int y = 0; y < s.h; ++y) {
    // Bottom-up files store the last picture row first, so y = 0 of 4 rows goes to stored row 3.
    size_t row = offset + size_t(s.topDown ? y : s.h - 1 - y) * stride;
    for (int x = 0; x < s.w; ++x) {
      int q = QuadIndex(x, y, s.w, s.h);
      Color c = BmpWant(s, x, y);
      switch (s.bpp) {
        case 1:
          // Several pixels share a byte, so bits are OR-ed into the zeroed buffer. Keeping the low
          // bit folds the lower quadrants onto red and green.
          v[row + size_t(x) / 8] |= uint8_t((q & 1) << (7 - x % 8));
          break;
        case 4:
          v[row + size_t(x) / 2] |= uint8_t(q << (x % 2 ? 0 : 4));
          break;
        case 8:
          v[row + size_t(x)] = uint8_t(q);
          break;
        case 24:
          v[row + size_t(x) * 3] = c.b;
          v[row + size_t(x) * 3 + 1] = c.g;
          v[row + size_t(x) * 3 + 2] = c.r;
          break;
        default: {
          uint32_t px = Pack(masks[0], c.r) | Pack(masks[1], c.g) | Pack(masks[2], c.b);
          if (masks.size() > 3) px |= Pack(masks[3], c.a);
          if (s.bpp == 16) {
            Put16(v, row + size_t(x) * 2, px);
          } else {
            Put32(v, row + size_t(x) * 4, px);
          }
        }
      }
    }
  }
  return v;
}

// Every layout must come back as the same quadrants. The 4-bit and 1-bit cases use widths 9 and
// 12, whose rows end in a partly used byte and need padding.
TEST(BmpTest, EveryStoredFormDecodesToTheSamePicture) {
  struct Case {
    const char* name;
    BmpLayout layout;
    bool twoColours = false;  // a 1-bit table holds only red and green
  } cases[] = {
      {"24-bit bottom-up", {}},
      {"24-bit top-down", {.topDown = true}},
      {"core header", {.infoSize = 12}},
      {"32-bit plain", {.bpp = 32}},
      {"16-bit 555", {.bpp = 16}},
      {"16-bit 565 bit fields", {.bpp = 16, .compression = 3, .masks = {0xf800, 0x07e0, 0x001f}}},
      {"32-bit fields with alpha (V4)",
       {.bpp = 32,
        .infoSize = 108,
        .compression = 3,
        .masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000},
        .alpha = true}},
      {"8-bit palette", {.bpp = 8}},
      {"4-bit palette", {.w = 9, .bpp = 4}},
      {"1-bit palette", {.w = 12, .bpp = 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Bmp(c.layout);
    EXPECT_EQ(Sniff(bytes), Format::Bmp);
    auto h = ReadHeader(bytes);
    ASSERT_THAT(h, IsOk());
    EXPECT_EQ(h->width, c.layout.w);
    EXPECT_EQ(h->height, c.layout.h);
    auto b = Decode(bytes);
    ASSERT_THAT(b, IsOk());
    for (int y = 0; y < c.layout.h; ++y)
      for (int x = 0; x < c.layout.w; ++x) {
        Color want = BmpWant(c.layout, x, y);
        // Matches the q & 1 in the writer: blue is expected as red, and white as green.
        if (c.twoColours) want = kQuad[QuadIndex(x, y, c.layout.w, c.layout.h) & 1];
        Color got = b->Pixel(x, y);
        // 5- and 6-bit channels and premultiplied alpha round a little.
        ASSERT_NEAR(got.r, want.r, 2) << x << "," << y;
        ASSERT_NEAR(got.g, want.g, 2) << x << "," << y;
        ASSERT_NEAR(got.b, want.b, 2) << x << "," << y;
        // Alpha is compared exactly: 128 passes through an 8-bit mask and premultiplication
        // unchanged.
        ASSERT_EQ(got.a, want.a) << x << "," << y;
      }
  }
}

TEST(BmpTest, RefusesWhatItCannotReadSafely) {
  auto cut = Bmp({});
  // The 96 pixel bytes lose one, leaving three whole 24-byte rows where four are needed.
  cut.resize(cut.size() - 1);
  EXPECT_THAT(Decode(cut), ErrorIs(ErrCorrupt));

  auto rle = Bmp({.bpp = 8, .compression = 1});
  EXPECT_THAT(Decode(rle), ErrorIs(ErrCorrupt));

  // A header claiming 20000 × 20000 with no pixel data: refused on size.
  auto huge = Bmp({.w = 1, .h = 1});
  Put32(huge, 18, 20000);
  Put32(huge, 22, 20000);
  EXPECT_THAT(Decode(huge), ErrorIs(ErrTooLarge));
  auto zero = Bmp({});
  // A zero width is refused while the header is parsed, before the limits are consulted, hence
  // ErrCorrupt and not ErrTooLarge.
  Put32(zero, 18, 0);
  EXPECT_THAT(ReadHeader(zero), ErrorIs(ErrCorrupt));

  // A pixel offset past the end, and a colour table cut short.
  auto far = Bmp({});
  Put32(far, 10, 0x7fffffff);
  EXPECT_THAT(Decode(far), ErrorIs(ErrCorrupt));
  auto pal = Bmp({.bpp = 8});
  // Leaves 100 of the 1024 bytes that 256 palette entries take.
  pal.resize(14 + 40 + 100);
  EXPECT_THAT(Decode(pal), ErrorIs(ErrCorrupt));

  // "BM" alone is not enough to be a bitmap.
  std::vector<uint8_t> text = {'B', 'M', ' ', 'i', 's', ' ', 'n', 'o', 't', ' ', 'a', ' ', 'b'};
  // The 13 bytes fall short of the 26 that the BMP check asks for.
  EXPECT_EQ(Sniff(text), Format::Unknown);
}

}  // namespace
}  // namespace sonavel::framework::image
