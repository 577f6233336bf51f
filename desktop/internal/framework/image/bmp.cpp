// A small BMP reader: the forms that image editors and old icon packs write.
// Every offset and size is checked against the data before it is used;
// run-length and embedded JPEG/PNG compressions are refused.
#include <bit>
#include <cstdlib>
#include <vector>

#include "framework/image/formats_internal.h"

namespace sonavel::framework::image::internal {

namespace {

constexpr uint32_t kRGB = 0, kBitFields = 3, kAlphaBitFields = 6;

// Little-endian reads without a bounds check: the caller must already know that the two (or, for
// U32, four) bytes at `at` exist.
uint32_t U16(Bytes b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }
uint32_t U32(Bytes b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

bool KnownInfoSize(uint32_t n) {
  return n == 12 || n == 40 || n == 52 || n == 56 || n == 64 || n == 108 || n == 124;
}

// One channel's mask: where it starts and how many bits it has.
struct Mask {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;

  // Splits a mask into its position and its largest value: 0x07e0 gives shift 5 and max 63. An
  // empty mask keeps max 0, which Get takes to mean that the channel is absent; the early return
  // also avoids shifting by 32.
  static Mask Of(uint32_t m) {
    Mask k{m};
    if (m == 0) return k;
    k.shift = std::countr_zero(m);
    k.max = m >> k.shift;
    return k;
  }
  // Scaled to 0..255; `missing` when the mask is empty.
  uint8_t Get(uint32_t px, uint8_t missing) const {
    if (max == 0) return missing;
    // Widened to 64 bits because a wide mask times 255 would overflow 32. With mask 0x07e0, a
    // stored 32 becomes 32 * 255 / 63 = 129.
    uint64_t v = (px & mask) >> shift;
    return uint8_t(v * 255 / max);
  }
};

struct Info {
  Header header;
  bool topDown = false;
  int bpp = 0;
  uint32_t compression = kRGB;
  size_t pixelOffset = 0;
  size_t paletteOffset = 0;
  size_t paletteEntry = 4;  // bytes per palette entry (3 in the core header)
  size_t paletteCount = 0;
  Mask r, g, b, a;
};

base::Error Corrupt(std::string_view why) { return base::Errorf("{}: bmp: {}", ErrCorrupt, why); }

void ReadMasks(Bytes bytes, size_t at, size_t count, Info& info) {
  info.r = Mask::Of(U32(bytes, at));
  info.g = Mask::Of(U32(bytes, at + 4));
  info.b = Mask::Of(U32(bytes, at + 8));
  if (count == 4) info.a = Mask::Of(U32(bytes, at + 12));
}

// Parses everything ahead of the pixels and settles where the masks and the colour table lie. It
// does not check pixelOffset or apply the size limits; DecodeBmp does both afterwards.
base::Result<Info> ReadInfo(Bytes b) {
  if (!IsBmp(b)) return Corrupt("bad header");
  Info info;
  const uint32_t infoSize = U32(b, 14);
  info.pixelOffset = U32(b, 10);
  int64_t width = 0, height = 0;
  // The 12-byte core header has unsigned 16-bit sizes, so it cannot describe a top-down picture.
  // Its last field ends at byte 26, which IsBmp has already checked for.
  if (infoSize == 12) {
    width = U16(b, 18);
    height = U16(b, 20);
    info.bpp = int(U16(b, 24));
    info.paletteEntry = 3;
  } else {
    if (b.size() < 14 + size_t(infoSize)) return Corrupt("truncated header");
    width = int32_t(U32(b, 18));
    height = int32_t(U32(b, 22));
    info.bpp = int(U16(b, 28));
    info.compression = U32(b, 30);
    info.paletteCount = U32(b, 46);
  }
  info.topDown = height < 0;
  // The height is held in 64 bits, so negating the smallest 32-bit value is well defined; it gives
  // 2147483648, which the range check below refuses.
  height = std::llabs(height);
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
    return Corrupt("bad dimensions");
  }
  info.header = {Format::Bmp, int(width), int(height)};
  size_t afterInfo = 14 + infoSize;
  switch (info.compression) {
    case kRGB:
      break;
    case kBitFields:
    case kAlphaBitFields: {
      if (info.bpp != 16 && info.bpp != 32) return Corrupt("bit fields need 16 or 32 bits");
      size_t count = info.compression == kAlphaBitFields ? 4 : 3;
      // Headers of 52 bytes or more hold the masks themselves, at byte 54. After a 40-byte header
      // they follow as extra data, and afterInfo moves past them so that it still marks the end of
      // what has been read.
      if (infoSize >= 52) {
        ReadMasks(b, 54, infoSize >= 56 ? 4 : 3, info);
      } else {
        if (b.size() < afterInfo + 4 * count) return Corrupt("truncated masks");
        ReadMasks(b, afterInfo, count, info);
        afterInfo += 4 * count;
      }
      break;
    }
    default:
      return Corrupt("unsupported compression");
  }
  if (info.compression == kRGB) {
    if (info.bpp == 16) {
      info.r = Mask::Of(0x7c00);
      info.g = Mask::Of(0x03e0);
      info.b = Mask::Of(0x001f);
    } else if (info.bpp == 32) {
      info.r = Mask::Of(0xff0000);
      info.g = Mask::Of(0x00ff00);
      info.b = Mask::Of(0x0000ff);
    }
  }
  switch (info.bpp) {
    case 1:
    case 4:
    case 8: {
      size_t most = size_t(1) << info.bpp;
      // A count of zero means a full table, and a larger one is cut to what the index can reach:
      // at 4 bits per pixel both give 16 entries.
      if (info.paletteCount == 0 || info.paletteCount > most) info.paletteCount = most;
      info.paletteOffset = afterInfo;
      if (info.paletteOffset + info.paletteCount * info.paletteEntry > b.size()) {
        return Corrupt("truncated colour table");
      }
      break;
    }
    case 16:
    case 24:
    case 32:
      info.paletteCount = 0;
      break;
    default:
      return Corrupt("unsupported bit depth");
  }
  return info;
}

// The pixel at column x of a stored row.
uint32_t PixelAt(Bytes row, int x, const Info& info, Bytes file) {
  auto fromPalette = [&](uint32_t idx) -> uint32_t {
    // An index past a short table draws opaque black instead of reading beyond the checked
    // entries.
    if (idx >= info.paletteCount) return 0xff000000u;
    size_t at = info.paletteOffset + idx * info.paletteEntry;
    return 0xff000000u | uint32_t(file[at + 2]) << 16 | uint32_t(file[at + 1]) << 8 | file[at];
  };
  switch (info.bpp) {
    case 1:
      // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 shifted right by 5.
      return fromPalette((row[size_t(x) / 8] >> (7 - x % 8)) & 1);
    case 4:
      return fromPalette((row[size_t(x) / 2] >> (x % 2 ? 0 : 4)) & 0x0f);
    case 8:
      return fromPalette(row[size_t(x)]);
    case 24: {
      size_t at = size_t(x) * 3;
      return 0xff000000u | uint32_t(row[at + 2]) << 16 | uint32_t(row[at + 1]) << 8 | row[at];
    }
    default: {
      uint32_t px = info.bpp == 16 ? U16(row, size_t(x) * 2) : U32(row, size_t(x) * 4);
      // Without an alpha mask the pixel counts as opaque, so the fourth byte of plain 32-bit rows
      // is ignored, while a missing colour channel reads as 0.
      uint8_t a = info.a.Get(px, 255);
      return Premultiply(info.r.Get(px, 0), info.g.Get(px, 0), info.b.Get(px, 0), a);
    }
  }
}

}  // namespace

bool IsBmp(Bytes b) {
  // 26 bytes are the 14-byte file header plus the smallest info header. The size test must come
  // first, since the later terms index into the data.
  return b.size() >= 26 && b[0] == 'B' && b[1] == 'M' && KnownInfoSize(U32(b, 14));
}

base::Result<Header> BmpHeader(Bytes b) {
  SONAVEL_ASSIGN_OR_RETURN(Info info, ReadInfo(b));
  return info.header;
}

base::Result<Bitmap> DecodeBmp(Bytes b, const Limits& l) {
  SONAVEL_ASSIGN_OR_RETURN(Info info, ReadInfo(b));
  if (base::Error e = CheckLimits(info.header, l)) return e;
  const int w = info.header.width, h = info.header.height;
  // Rows are padded to whole 4-byte units: 9 pixels at 4 bits are 36 bits, which round up to 8
  // bytes.
  const size_t stride = (size_t(w) * size_t(info.bpp) + 31) / 32 * 4;
  // The offset is compared first so that the subtraction cannot wrap, and dividing by the stride
  // avoids a product of untrusted sizes. Once this passes, the row spans taken below lie inside
  // the data.
  if (info.pixelOffset > b.size() || (b.size() - info.pixelOffset) / stride < size_t(h)) {
    return Corrupt("truncated pixel data");
  }
  std::vector<uint32_t> words(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y) {
    int stored = info.topDown ? y : h - 1 - y;
    Bytes row = b.subspan(info.pixelOffset + size_t(stored) * stride, stride);
    uint32_t* dst = words.data() + size_t(y) * size_t(w);
    for (int x = 0; x < w; ++x) dst[x] = PixelAt(row, x, info, b);
  }
  return Bitmap::FromPremultiplied(w, h, std::move(words));
}

}  // namespace sonavel::framework::image::internal
