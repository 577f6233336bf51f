/*
 * Produces small encoded images in memory from a function that gives the colour at each x and y.
 * PNG, JPEG and WebP go through the test kit's encoders on a shared RGBA buffer, GIF goes through
 * giflib, and BMP is written byte by byte. Two further builders write only headers, for reading
 * dimensions without pixel data. The pattern functions at the end supply the colours.
 */
#include "artwork/test_images.h"

#include <gif_lib.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "framework/testkit/encode.h"

namespace sonavel::artwork::testimages {

namespace {

// Rows run from the top, four bytes per pixel with no padding between rows.
std::vector<uint8_t> Rgba(int w, int h, const PixelFn& px) {
  std::vector<uint8_t> v;
  v.reserve(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Color c = px(x, y);
      v.insert(v.end(), {c.r, c.g, c.b, c.a});
    }
  return v;
}

// PNG stores integers with the highest byte first.
void Put32BE(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
}

// The length counts the data alone, but the checksum covers the four type characters as well.
void Chunk(std::string& out, const char* type, const std::string& data) {
  Put32BE(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  Put32BE(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// giflib's write callback: `UserData` is the output string, and returning `n` reports every byte
// as written.
int CollectGif(GifFileType* g, const GifByteType* d, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(d), size_t(n));
  return n;
}

}  // namespace

std::string Png(int w, int h, const PixelFn& px) {
  return Bytes(framework::testkit::EncodePng(w, h, Rgba(w, h, px)));
}

std::string Jpeg(int w, int h, const PixelFn& px, int quality) {
  return Bytes(framework::testkit::EncodeJpeg(w, h, Rgba(w, h, px), quality));
}

std::string Webp(int w, int h, const PixelFn& px) {
  return Bytes(framework::testkit::EncodeWebp(w, h, Rgba(w, h, px)));
}

std::string Bmp24(int w, int h, const PixelFn& px) {
  // BMP rows are padded to a multiple of four bytes: a width of 3 needs 9 and gets 12.
  size_t stride = (size_t(w) * 3 + 3) / 4 * 4;
  std::string v(54 + stride * size_t(h), '\0');
  // Writes the low `n` bytes of `x`, lowest first, as BMP expects.
  auto put = [&](size_t at, uint32_t x, int n) {
    for (int i = 0; i < n; ++i) v[at + size_t(i)] = char(x >> (8 * i));
  };
  v[0] = 'B';
  v[1] = 'M';
  put(2, uint32_t(v.size()), 4);
  // Pixels start after the 14-byte file header and the 40-byte info header.
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, uint32_t(w), 4);
  put(22, uint32_t(h), 4);
  put(26, 1, 2);
  put(28, 24, 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Color c = px(x, y);
      // A positive height means rows are stored bottom-up, so y = 0 lands in the last row. Each
      // pixel is blue, green, red; alpha is dropped.
      size_t at = 54 + size_t(h - 1 - y) * stride + size_t(x) * 3;
      v[at] = char(c.b);
      v[at + 1] = char(c.g);
      v[at + 2] = char(c.r);
    }
  return v;
}

// `px` may yield at most 256 different colours, since a pixel is a one-byte palette index. Alpha
// is ignored.
std::string Gif(int w, int h, const PixelFn& px) {
  std::map<uint32_t, int> index;
  // Filled in order of first appearance, then padded with black to a power of two, which
  // `GifMakeMapObject` requires: 5 colours become 8, and 1 becomes 2.
  std::vector<GifColorType> colors;
  std::vector<GifPixelType> pixels(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Color c = px(x, y);
      uint32_t key = uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
      auto [it, fresh] = index.emplace(key, int(colors.size()));
      if (fresh) colors.push_back({c.r, c.g, c.b});
      pixels[size_t(y) * size_t(w) + size_t(x)] = GifPixelType(it->second);
    }
  while (colors.size() < 2 || (colors.size() & (colors.size() - 1))) colors.push_back({0, 0, 0});
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, CollectGif, &err);
  ColorMapObject* map = GifMakeMapObject(int(colors.size()), colors.data());
  // giflib needs the screen, then the image, then its lines. It copies the map, so ours is freed
  // separately below.
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  for (int y = 0; y < h; ++y) EGifPutLine(g, pixels.data() + size_t(y) * size_t(w), w);
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

std::string PngHeaderOnly(uint32_t w, uint32_t h) {
  // The explicit length keeps the literal independent of terminators; the IHDR tail below needs it
  // because it contains zero bytes.
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  Put32BE(ihdr, w);
  Put32BE(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  Chunk(out, "IHDR", ihdr);
  // With no image data, the header can claim huge dimensions at no cost in memory.
  Chunk(out, "IDAT", "");
  Chunk(out, "IEND", "");
  return out;
}

// Writes the 6-byte directory header and one 16-byte entry per size, with no images behind them.
// The count fills one byte, so at most 255 entries fit. In this format a side of 0 means 256.
std::string Ico(std::initializer_list<std::pair<uint8_t, uint8_t>> entries) {
  std::string v("\x00\x00\x01\x00", 4);
  v.push_back(char(entries.size()));
  v.push_back(0);
  for (auto [w, h] : entries) {
    std::string e(16, '\0');
    e[0] = char(w);
    e[1] = char(h);
    v += e;
  }
  return v;
}

PixelFn Solid(Color c) {
  return [c](int, int) { return c; };
}

PixelFn Gradient(Color a, Color b, int w) {
  return [=](int x, int) {
    // The last column reaches `b` exactly: with `w` 5, x = 2 gives 0.5. A width of 1 would divide
    // by zero, so it stays at `a`.
    float t = w > 1 ? float(x) / float(w - 1) : 0.f;
    return Color::Mix(a, b, t);
  };
}

// The same seed repeats the picture with the same standard library; the distributions may differ
// between libraries. Coordinates must stay inside `w` by `h`, as they index the grain.
PixelFn Noise(uint32_t seed, int w, int h) {
  // A few smooth waves make regions of colour; grain on top makes it busy.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(0, 6.283);
  double p1 = phase(rng), p2 = phase(rng), p3 = phase(rng);
  // Shared ownership keeps the grain alive after this function returns, and copies of the result
  // use one buffer.
  auto grain = std::make_shared<std::vector<int8_t>>(size_t(w) * size_t(h));
  std::uniform_int_distribution<int> g(-18, 18);
  for (auto& v : *grain) v = int8_t(g(rng));
  return [=](int x, int y) {
    double u = double(x) / w, v = double(y) / h;
    double r = 120 + 90 * std::sin(5 * u + p1) * std::cos(3 * v + p2);
    double gg = 100 + 70 * std::sin(4 * v + p3);
    double b = 90 + 60 * std::cos(6 * u * v + p2);
    int n = (*grain)[size_t(y) * size_t(w) + size_t(x)];
    // One grain value shifts all three channels, changing mainly brightness. Red spans 30 to 210
    // before grain and 12 to 228 after it, so the clamp matters only if the constants grow.
    auto ch = [&](double c) { return uint8_t(std::clamp(int(std::lround(c)) + n, 0, 255)); };
    return Color::Rgb(ch(r), ch(gg), ch(b));
  };
}

}  // namespace sonavel::artwork::testimages
