#include "framework/paint/png.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <climits>

#include <png.h>
#include <zlib.h>

namespace sonavel::framework::paint {

base::Result<std::string> EncodePng(const image::Bitmap& b) {
  if (b.Empty()) return base::Errorf("{}: empty bitmap", ErrEncode);
  std::vector<uint8_t> rgba = b.ToRgba();
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(b.Width());
  img.height = png_uint_32(b.Height());
  img.format = PNG_FORMAT_RGBA;
  // One pass into a buffer of the largest size the image can take: asking
  // for the size first would compress everything twice.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(img);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return base::Errorf("{}: {}", ErrEncode, img.message);
  }
  out.resize(size);
  return out;
}

namespace {

void put32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

// A chunk: its length, filled in by sealChunk, then its type; returns where
// it starts.
size_t beginChunk(std::string& out, const char* type) {
  const size_t start = out.size();
  out.append(4, '\0');
  out.append(type, 4);
  return start;
}

// The length of the chunk at `start` and, after its data, its CRC.
void sealChunk(std::string& out, size_t start) {
  const size_t n = out.size() - start - 8;
  for (int i = 0; i < 4; ++i) out[start + size_t(i)] = char(n >> (24 - 8 * i));
  put32(out, uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(out.data() + start + 4), n + 4)));
}

}  // namespace

base::Result<std::string> EncodePngFast(const image::Bitmap& b) {
  if (b.Empty()) return base::Errorf("{}: empty bitmap", ErrEncode);
  std::vector<uint8_t> rgba = b.ToRgba();
  return EncodePngFast(b.Width(), b.Height(), rgba);
}

base::Result<std::string> EncodePngFast(int width, int height, std::span<const uint8_t> rgba) {
  if (width <= 0 || height <= 0 || rgba.size() / 4 / size_t(width) < size_t(height))
    return base::Errorf("{}: {}×{} from {} bytes", ErrEncode, width, height, rgba.size());
  const size_t w = size_t(width), h = size_t(height), stride = w * 4;
  z_stream z{};
  // Run-length matches at level 1 over rows with the "Sub" filter: the
  // default level, its longer match search and libpng's filter choice per
  // row spend most of their time on noisy pictures, for a somewhat smaller
  // file.
  if (deflateInit2(&z, 1, Z_DEFLATED, MAX_WBITS, 8, Z_RLE) != Z_OK)
    return base::Errorf("{}: zlib", ErrEncode);
  const uLong bound = deflateBound(&z, uLong((stride + 1) * h));
  if (bound > UINT_MAX) {
    deflateEnd(&z);
    return EncodePng(image::Bitmap::FromRgba(width, height, rgba));
  }
  std::string out("\x89PNG\r\n\x1a\n", 8);
  size_t start = beginChunk(out, "IHDR");
  put32(out, uint32_t(w));
  put32(out, uint32_t(h));
  out.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  sealChunk(out, start);

  start = beginChunk(out, "IDAT");
  // zlib writes into a buffer of its bound left uninitialised: filling it
  // first would cost as much as the compression; the string then takes
  // what was written.
  std::unique_ptr<uint8_t[]> packed(new uint8_t[bound]);
  z.next_out = packed.get();
  z.avail_out = uInt(bound);
  std::vector<uint8_t> line(stride + 1);
  line[0] = 1;  // Sub
  int rc = Z_OK;
  for (size_t y = 0; y < h && rc == Z_OK; ++y) {
    const uint8_t* row = rgba.data() + y * stride;
    uint8_t* dst = line.data() + 1;
    for (size_t i = 0; i < 4 && i < stride; ++i) dst[i] = row[i];
    for (size_t i = 4; i < stride; ++i) dst[i] = uint8_t(row[i] - row[i - 4]);
    z.next_in = line.data();
    z.avail_in = uInt(line.size());
    rc = deflate(&z, y + 1 == h ? Z_FINISH : Z_NO_FLUSH);
  }
  const size_t written = bound - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Errorf("{}: zlib {}", ErrEncode, rc);
  out.reserve(out.size() + written + 24);
  out.append(reinterpret_cast<const char*>(packed.get()), written);
  packed.reset();
  sealChunk(out, start);
  start = beginChunk(out, "IEND");
  sealChunk(out, start);
  return out;
}

base::Result<void> WritePng(const image::Bitmap& b, const std::string& path) {
  SONAVEL_ASSIGN_OR_RETURN(std::string png, EncodePng(b));
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return base::Errorf("{}: {}: {}", ErrWrite, tmp, std::strerror(errno));
  bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  ok = (std::fflush(f) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return base::Errorf("{}: {}: {}", ErrWrite, path, std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace sonavel::framework::paint
