/*
 * Recognises an image by its signature and routes it to libpng, libjpeg-turbo, libwebp or the
 * internal GIF and BMP readers. The PNG, JPEG and WebP paths read the dimensions, pass them
 * through CheckLimits and only then allocate pixels, ending in one of Bitmap's factories.
 * DecodeToFit reads the header first to work out the target size, then decodes, at a reduced scale
 * for JPEG, and resizes if the result is not already exact. Library failures come back as
 * ErrCorrupt with the library's own message where there is one.
 */
#include "framework/image/decode.h"

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "framework/image/formats_internal.h"

namespace sonavel::framework::image {

namespace internal {

// The product is taken in 64 bits because two int sides can overflow. Both sides can pass while
// the area fails: 16384 x 16384 is 268435456 pixels, four times the default maxPixels.
base::Error CheckLimits(const Header& h, const Limits& l) {
  if (h.width <= 0 || h.height <= 0 || h.width > l.maxWidth || h.height > l.maxHeight ||
      int64_t(h.width) * h.height > l.maxPixels) {
    return base::Errorf("{}: {}x{}", ErrTooLarge, h.width, h.height);
  }
  return {};
}

}  // namespace internal

namespace {

using internal::Bytes;
using internal::CheckLimits;

bool StartsWith(Bytes b, std::initializer_list<uint8_t> sig, size_t at = 0) {
  if (b.size() < at + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), b.begin() + at);
}

// ---- PNG (libpng's simplified reader) ----

base::Result<Header> PngHeader(Bytes b, png_image& img) {
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) {
    return base::Errorf("{}: png: {}", ErrCorrupt, img.message);
  }
  return Header{Format::Png, int(img.width), int(img.height)};
}

base::Result<Bitmap> DecodePng(Bytes b, const Limits& l) {
  png_image img;
  auto h = PngHeader(b, img);
  if (!h) return h.error();
  if (base::Error e = CheckLimits(*h, l)) {
    png_image_free(&img);
    return e;
  }
  // The format has to be set before PNG_IMAGE_SIZE, which derives the byte count from it: a 10 x 5
  // picture in RGBA needs 200 bytes.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return base::Errorf("{}: png: {}", ErrCorrupt, msg);
  }
  return Bitmap::FromRgba(h->width, h->height, rgba);
}

// ---- JPEG (libjpeg-turbo) ----

struct JpegError {
  // Must stay the first member: libjpeg only knows a pointer to this manager, and JpegExit casts
  // it back to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires error_exit not to return, and its default ends the process. The message is
// formatted before the jump, while the error details are still at hand.
void JpegExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Drops warnings and trace messages, so damage that libjpeg merely warns about does not fail the
// decode.
void JpegSilence(j_common_ptr, int) {}

// Everything between setjmp and the end of decoding lives in plain C objects,
// so the longjmp on a library error skips no destructor.
struct JpegJob {
  jpeg_decompress_struct cinfo;
  JpegError err;
  Header header;
  int denom = 1;
  bool headerOnly = false;
  // Both vectors belong to DecodeJpeg, outside the frame that longjmp returns to, so they are
  // destroyed normally after an error too.
  std::vector<uint32_t>* out = nullptr;
  int outW = 0, outH = 0;
  std::vector<uint8_t>* row = nullptr;
};

// Returns false with err.message set on a library error.
bool RunJpeg(JpegJob& j, Bytes b, const Limits& l, bool& tooLarge) {
  j.cinfo.err = jpeg_std_error(&j.err.mgr);
  j.err.mgr.error_exit = JpegExit;
  j.err.mgr.emit_message = JpegSilence;
  j.err.message[0] = 0;
  // Must be armed before the first library call that can fail. It returns 0 here and 1 when
  // JpegExit jumps back, with the message already in j.err.
  if (setjmp(j.err.jump)) {
    jpeg_destroy_decompress(&j.cinfo);
    return false;
  }
  jpeg_create_decompress(&j.cinfo);
  jpeg_mem_src(&j.cinfo, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&j.cinfo, TRUE);
  j.header = {Format::Jpeg, int(j.cinfo.image_width), int(j.cinfo.image_height)};
  // Both early exits return true, since the library did not fail; tooLarge tells a refused picture
  // from a header-only request, which skips the limits altogether.
  if (j.headerOnly || CheckLimits(j.header, l)) {
    tooLarge = !j.headerOnly;
    jpeg_destroy_decompress(&j.cinfo);
    return true;
  }
  // libjpeg turns YCCK into CMYK but neither into RGB, so those two are converted by hand below.
  // Either output has four bytes per pixel, which the row buffer and the step of s rely on.
  bool cmyk = j.cinfo.jpeg_color_space == JCS_CMYK || j.cinfo.jpeg_color_space == JCS_YCCK;
  j.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // The scale takes effect only if set between reading the header and starting the decompressor;
  // the output size is read afterwards because it rounds up, so a width of 1001 at a denominator
  // of 4 gives 251.
  j.cinfo.scale_num = 1;
  j.cinfo.scale_denom = unsigned(j.denom);
  jpeg_start_decompress(&j.cinfo);
  j.outW = int(j.cinfo.output_width);
  j.outH = int(j.cinfo.output_height);
  j.out->assign(size_t(j.outW) * size_t(j.outH), 0);
  j.row->assign(size_t(j.outW) * 4, 0);
  while (j.cinfo.output_scanline < j.cinfo.output_height) {
    JSAMPROW rp = j.row->data();
    // Taken before the read, which advances output_scanline.
    int y = int(j.cinfo.output_scanline);
    jpeg_read_scanlines(&j.cinfo, &rp, 1);
    uint32_t* dst = j.out->data() + size_t(y) * size_t(j.outW);
    const uint8_t* s = j.row->data();
    for (int x = 0; x < j.outW; ++x, s += 4) {
      if (cmyk) {
        // Adobe writes CMYK inverted; the ink values become channel values directly.
        uint32_t k = s[3];
        // An inverted ink of 200 with an inverted black of 128 gives 200 * 128 / 255 = 100.
        dst[x] = 0xff000000u | (s[0] * k / 255) << 16 | (s[1] * k / 255) << 8 | (s[2] * k / 255);
      } else {
        dst[x] = 0xff000000u | uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
      }
    }
  }
  jpeg_finish_decompress(&j.cinfo);
  jpeg_destroy_decompress(&j.cinfo);
  return true;
}

base::Result<Bitmap> DecodeJpeg(Bytes b, const Limits& l, int denom, Header* headerOnly) {
  std::vector<uint32_t> out;
  std::vector<uint8_t> row;
  JpegJob j{};
  j.denom = denom;
  j.out = &out;
  j.row = &row;
  j.headerOnly = headerOnly != nullptr;
  bool tooLarge = false;
  if (!RunJpeg(j, b, l, tooLarge)) return base::Errorf("{}: jpeg: {}", ErrCorrupt, j.err.message);
  if (headerOnly) {
    *headerOnly = j.header;
    return Bitmap{};
  }
  // Runs the check again to build the error, since RunJpeg passes back only the flag and the
  // header.
  if (tooLarge) return CheckLimits(j.header, l);
  return Bitmap::FromPremultiplied(j.outW, j.outH, std::move(out));
}

// ---- WebP ----

base::Result<Bitmap> DecodeWebp(Bytes b, const Limits& l) {
  int w = 0, h = 0;
  if (!WebPGetInfo(b.data(), b.size(), &w, &h)) return base::Errorf("{}: webp header", ErrCorrupt);
  if (base::Error e = CheckLimits({Format::Webp, w, h}, l)) return e;
  if constexpr (std::endian::native == std::endian::little) {
    // Straight BGRA bytes are the bitmap's ARGB words on this machine: the
    // picture is decoded into them and only its translucent pixels are
    // premultiplied afterwards (an opaque word is its own premultiple).
    std::vector<uint32_t> words(size_t(w) * size_t(h));
    if (!WebPDecodeBGRAInto(b.data(), b.size(), reinterpret_cast<uint8_t*>(words.data()),
                            words.size() * 4, w * 4)) {
      return base::Errorf("{}: webp data", ErrCorrupt);
    }
    for (uint32_t& v : words)
      if (v >> 24 != 255)
        v = Premultiply(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), uint8_t(v >> 24));
    return Bitmap::FromPremultiplied(w, h, std::move(words));
  }
  // On other byte orders the picture is decoded to plain bytes, and FromRgba assembles the words
  // with shifts, which do not depend on the machine.
  std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
  if (!WebPDecodeRGBAInto(b.data(), b.size(), rgba.data(), rgba.size(), w * 4)) {
    return base::Errorf("{}: webp data", ErrCorrupt);
  }
  return Bitmap::FromRgba(w, h, rgba);
}

}  // namespace

Format Sniff(Bytes b) {
  if (StartsWith(b, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return Format::Png;
  if (StartsWith(b, {0xff, 0xd8, 0xff})) return Format::Jpeg;
  // RIFF is a container shared with other kinds of file, so the tag at byte 8 must match as well.
  if (StartsWith(b, {'R', 'I', 'F', 'F'}) && StartsWith(b, {'W', 'E', 'B', 'P'}, 8))
    return Format::Webp;
  if (StartsWith(b, {'G', 'I', 'F', '8', '7', 'a'}) ||
      StartsWith(b, {'G', 'I', 'F', '8', '9', 'a'}))
    return Format::Gif;
  if (internal::IsBmp(b)) return Format::Bmp;
  return Format::Unknown;
}

base::Result<Header> ReadHeader(Bytes b) {
  switch (Sniff(b)) {
    case Format::Png: {
      png_image img;
      auto h = PngHeader(b, img);
      if (h) png_image_free(&img);
      return h;
    }
    case Format::Jpeg: {
      Header h;
      auto r = DecodeJpeg(b, {}, 1, &h);
      if (!r) return r.error();
      return h;
    }
    case Format::Webp: {
      int w = 0, h = 0;
      if (!WebPGetInfo(b.data(), b.size(), &w, &h))
        return base::Errorf("{}: webp header", ErrCorrupt);
      return Header{Format::Webp, w, h};
    }
    case Format::Gif:
      return internal::GifHeader(b);
    case Format::Bmp:
      return internal::BmpHeader(b);
    case Format::Unknown:
      break;
  }
  return ErrUnknownFormat;
}

base::Result<Bitmap> Decode(Bytes b, const Limits& l) {
  switch (Sniff(b)) {
    case Format::Png:
      return DecodePng(b, l);
    case Format::Jpeg:
      return DecodeJpeg(b, l, 1, nullptr);
    case Format::Webp:
      return DecodeWebp(b, l);
    case Format::Gif:
      return internal::DecodeGif(b, l);
    case Format::Bmp:
      return internal::DecodeBmp(b, l);
    case Format::Unknown:
      break;
  }
  return ErrUnknownFormat;
}

base::Result<Bitmap> DecodeToFit(Bytes b, int maxW, int maxH, const Limits& l) {
  if (maxW <= 0 || maxH <= 0) return base::Errorf("{}: target {}x{}", ErrTooLarge, maxW, maxH);
  SONAVEL_ASSIGN_OR_RETURN(Header h, ReadHeader(b));
  if (base::Error e = CheckLimits(h, l)) return e;
  // The cap of 1.0 rules out enlarging. For 4000 x 3000 into 256 x 256 the factor is 0.064 and the
  // target 256 x 192; a very thin picture keeps at least one pixel per side.
  double f = std::min({1.0, double(maxW) / h.width, double(maxH) / h.height});
  int tw = std::max(1, int(std::lround(h.width * f)));
  int th = std::max(1, int(std::lround(h.height * f)));
  Bitmap full;
  if (h.format == Format::Jpeg) {
    // The largest power-of-two reduction that still leaves at least the target size.
    int denom = 1;
    while (denom < 8 && h.width / (denom * 2) >= tw && h.height / (denom * 2) >= th) denom *= 2;
    // In the 4000 x 3000 example denom reaches 8, so libjpeg delivers 500 x 375 and Resize does
    // the rest.
    SONAVEL_ASSIGN_OR_RETURN(full, DecodeJpeg(b, l, denom, nullptr));
  } else {
    SONAVEL_ASSIGN_OR_RETURN(full, Decode(b, l));
  }
  if (full.Width() == tw && full.Height() == th) return full;
  return Resize(full, tw, th);
}

}  // namespace sonavel::framework::image
