#include "framework/paint/png.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <png.h>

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
