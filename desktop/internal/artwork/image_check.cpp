/*
 * Decides whether downloaded bytes are an acceptable image and describes them. The type comes from
 * the leading bytes, the size from the ICO directory or the decoder's header reader, and only then
 * is the pixel limit applied and the hash taken. No pixels are decoded here. The same code carries
 * an HTTP status inside an error and reads it back.
 */
#include <cassert>

#include "artwork/fetcher.h"
#include "base/crypto/hash.h"
#include "framework/image/decode.h"

namespace sonavel::artwork {

namespace {

bool HasPrefix(std::span<const uint8_t> b, std::initializer_list<uint8_t> sig, size_t at = 0) {
  return b.size() >= at + sig.size() && std::equal(sig.begin(), sig.end(), b.begin() + at);
}

// Little-endian; the caller must make sure that at + 2 bytes exist.
uint32_t U16(std::span<const uint8_t> b, size_t at) { return b[at] | uint32_t(b[at + 1]) << 8; }

struct Size {
  int w = 0, h = 0;
};

// The largest entry of an ICO directory; the first of equal areas wins.
// Entries that do not fit wholly in the data end the walk.
Size IcoSize(std::span<const uint8_t> b) {
  if (b.size() < 6) return {};
  const size_t count = U16(b, 4);
  Size best;
  int64_t bestArea = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t at = 6 + 16 * i;
    if (b.size() < at + 16) break;
    // A size byte cannot hold 256, so ICO writes it as 0.
    Size s{b[at] == 0 ? 256 : b[at], b[at + 1] == 0 ? 256 : b[at + 1]};
    int64_t area = int64_t(s.w) * s.h;
    if (area > bestArea) {
      best = s;
      bestArea = area;
    }
  }
  return best;
}

}  // namespace

std::string StatusError::Text() const {
  return fmt::format("{}: {}", ErrUnexpectedStatus.Text(), Code);
}

base::Error NewStatusError(int code) { return base::Error::Of(StatusError{code}); }

// Returns 0 for an error that carries no status, so callers can compare codes directly.
int StatusOf(const base::Error& err) {
  const StatusError* s = base::As<StatusError>(err);
  return s ? s->Code : 0;
}

std::string_view String(ImageType t) {
  switch (t) {
    case ImageType::None:
      return "none";
    case ImageType::Png:
      return "png";
    case ImageType::Jpeg:
      return "jpeg";
    case ImageType::Webp:
      return "webp";
    case ImageType::Ico:
      return "ico";
  }
  assert(false && "artwork: ImageType out of range");
  return "none";
}

ImageType Sniff(std::span<const uint8_t> b) {
  if (HasPrefix(b, {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a})) return ImageType::Png;
  if (HasPrefix(b, {0xff, 0xd8, 0xff})) return ImageType::Jpeg;
  if (b.size() >= 12 && HasPrefix(b, {'R', 'I', 'F', 'F'}) && HasPrefix(b, {'W', 'E', 'B', 'P'}, 8))
    return ImageType::Webp;
  // A directory with no entries is refused here, since it has no size to report.
  if (HasPrefix(b, {0x00, 0x00, 0x01, 0x00}) && b.size() >= 6 && U16(b, 4) != 0)
    return ImageType::Ico;
  return ImageType::None;
}

base::Result<FetchedImage> Check(Bytes data, int64_t maxPixels) {
  const ImageType type = Sniff(data.Span());
  if (type == ImageType::None) return ErrNotAccepted;
  Size size;
  if (type == ImageType::Ico) {
    size = IcoSize(data.Span());
  } else {
    auto h = framework::image::ReadHeader(data.Span());
    if (!h) return base::Errorf("{}: {}", ErrNotAccepted, h.error().Text());
    size = {h->width, h->height};
  }
  if (size.w < 1 || size.h < 1) return ErrNotAccepted;
  // Multiplied in 64 bits, as two large int sides would overflow. A limit below 1 means no limit.
  if (maxPixels >= 1 && int64_t(size.w) * size.h > maxPixels) {
    return ErrTooManyPixels;
  }
  FetchedImage img;
  // Hashed before the move, which may leave `data` empty.
  img.Hash = base::crypto::Sha256Hex(data.View());
  img.Data = std::move(data);
  img.Type = type;
  img.Width = size.w;
  img.Height = size.h;
  return img;
}

}  // namespace sonavel::artwork
