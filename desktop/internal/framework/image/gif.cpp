/*
 * Decodes the first image of an in-memory GIF into a premultiplied bitmap the size of the logical
 * screen, or reports just that size. Both entry points wrap the bytes in a cursor on their own
 * stack, which giflib reads through a callback. Decoding then checks limits, skips to the first
 * image descriptor, and pulls its rows in file order, placing each on the screen. Screen pixels
 * the frame doesn't paint stay transparent.
 */
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/image/formats_internal.h"

namespace sonavel::framework::image::internal {

namespace {

struct Source {
  Bytes bytes;
  size_t pos = 0;
};

// giflib's read callback. With 10 bytes, pos 8 and n 4 it copies 2 and returns 2; giflib takes a
// short count as a failed read, so truncated input surfaces as an error.
int ReadFromMemory(GifFileType* g, GifByteType* out, int n) {
  auto* s = static_cast<Source*>(g->UserData);
  size_t k = std::min(size_t(std::max(n, 0)), s->bytes.size() - s->pos);
  std::memcpy(out, s->bytes.data() + s->pos, k);
  s->pos += k;
  return int(k);
}

struct GifCloser {
  void operator()(GifFileType* g) const { DGifCloseFile(g, nullptr); }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

base::Error GifError(int code) {
  // GifErrorString returns null for codes it doesn't know.
  const char* msg = GifErrorString(code);
  return base::Errorf("{}: gif: {}", ErrCorrupt, msg ? msg : "unknown error");
}

// The handle keeps a pointer to src, so src must outlive it; callers declare src first so that it
// is destroyed last.
base::Result<GifHandle> Open(Source& src) {
  int err = 0;
  GifFileType* g = DGifOpen(&src, ReadFromMemory, &err);
  if (!g) return GifError(err);
  return GifHandle(g);
}

// One frame's rows in file order, mapped to image rows (interlaced frames
// store every 8th row first, then the 4th, the 2nd and the rest).
std::vector<int> RowOrder(int height, bool interlaced) {
  std::vector<int> rows;
  rows.reserve(size_t(height));
  if (!interlaced) {
    for (int y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  constexpr int kStart[] = {0, 4, 2, 1};
  constexpr int kStep[] = {8, 8, 4, 2};
  // Height 10 gives 0 8, then 4, then 2 6, then 1 3 5 7 9.
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kStart[pass]; y < height; y += kStep[pass]) rows.push_back(y);
  return rows;
}

// Reads extensions up to the first image; returns its transparent index
// (-1 for none) from the last graphics control block seen.
base::Result<int> SkipToImage(GifFileType* g, bool& found) {
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return GifError(g->Error);
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      found = true;
      break;
    }
    if (type != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return GifError(g->Error);
    // ext[0] is the block's length and its payload starts at ext[1].
    if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
      GraphicsControlBlock gcb;
      if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    }
    // The remaining sub-blocks must be consumed up to the terminator, where ext becomes null,
    // before the next record type can be read.
    while (ext) {
      if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return GifError(g->Error);
    }
  }
  return transparent;
}

}  // namespace

base::Result<Header> GifHeader(Bytes b) {
  Source src{b};
  SONAVEL_ASSIGN_OR_RETURN(GifHandle g, Open(src));
  // Opening already reads the screen descriptor, so no frame is touched.
  return Header{Format::Gif, int(g->SWidth), int(g->SHeight)};
}

base::Result<Bitmap> DecodeGif(Bytes b, const Limits& l) {
  Source src{b};
  SONAVEL_ASSIGN_OR_RETURN(GifHandle g, Open(src));
  const int w = g->SWidth, h = g->SHeight;
  if (base::Error e = CheckLimits({Format::Gif, w, h}, l)) return e;
  bool found = false;
  SONAVEL_ASSIGN_OR_RETURN(int transparent, SkipToImage(g.get(), found));
  if (!found) return base::Errorf("{}: gif: no image", ErrCorrupt);
  if (DGifGetImageDesc(g.get()) == GIF_ERROR) return GifError(g->Error);
  const GifImageDesc& d = g->Image;
  // A frame may claim to be larger than its screen; it is refused on the
  // same limits before its rows are decoded.
  if (base::Error e = CheckLimits({Format::Gif, d.Width, d.Height}, l)) return e;
  // A frame's own colour table takes precedence over the global one.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!map || !map->Colors) return base::Errorf("{}: gif: no colour table", ErrCorrupt);

  std::vector<uint32_t> words(size_t(w) * size_t(h), 0);
  std::vector<GifPixelType> line(size_t(d.Width));
  for (int fy : RowOrder(d.Height, d.Interlace)) {
    if (DGifGetLine(g.get(), line.data(), d.Width) == GIF_ERROR) return GifError(g->Error);
    int y = d.Top + fy;
    // Checked after the read, since the decoder must consume off-screen rows to reach later ones.
    if (y < 0 || y >= h) continue;
    for (int fx = 0; fx < d.Width; ++fx) {
      int x = d.Left + fx;
      int idx = line[size_t(fx)];
      if (x < 0 || x >= w || idx == transparent || idx >= map->ColorCount) continue;
      const GifColorType& c = map->Colors[idx];
      // Alpha is always 255 here, so the straight colour is already premultiplied.
      words[size_t(y) * size_t(w) + size_t(x)] =
          0xff000000u | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
    }
  }
  return Bitmap::FromPremultiplied(w, h, std::move(words));
}

}  // namespace sonavel::framework::image::internal
