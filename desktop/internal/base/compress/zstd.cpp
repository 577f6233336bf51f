/*
 * Decodes zstd data as a stream under a cap on output and on window size, and compresses or
 * decompresses whole strings in memory. For a string, StringSource feeds ZstdReader, which ReadAll
 * drains until a read returns 0, the end mark throughout. Each ZstdReader keeps its decoder state
 * and unread input between reads, and once it fails it keeps returning the same error.
 */
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/compress/compress.h"

namespace sonavel::base::compress {

Result<size_t> StringSource::Read(std::span<char> out) {
  size_t n = std::min({out.size(), data_.size(), chunk_});
  std::copy_n(data_.data(), n, out.data());
  data_.remove_prefix(n);
  return n;
}

Result<std::string> ReadAll(ByteSource& src, size_t maxBytes, size_t sizeHint) {
  // Reads straight into the result, one byte past the cap to tell "exactly
  // at the cap" from "larger".
  const size_t limit = maxBytes == SIZE_MAX ? SIZE_MAX : maxBytes + 1;
  // The extra byte leaves room for the last read, the one that returns 0, so a correct hint needs
  // no regrowth: a hint of 1000000 under a larger cap allocates 1000001 bytes.
  const size_t first = std::max<size_t>(std::min(sizeHint, maxBytes) + 1, 64 * 1024);
  std::string out(std::min(limit, first), '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, std::max(out.size(), out.size() * 2)));
    }
    SONAVEL_ASSIGN_OR_RETURN(size_t n, src.Read({out.data() + filled, out.size() - filled}));
    if (n == 0) break;
    filled += n;
  }
  if (filled > maxBytes) return Errorf("{}: more than {} bytes", ErrTooLarge, maxBytes);
  out.resize(filled);
  return out;
}

struct ZstdReader::State {
  ZSTD_DCtx* dctx = nullptr;
  std::vector<char> buf;
  // The unread part of `buf`. It points into that memory, so `buf` must not be resized while input
  // is left.
  ZSTD_inBuffer in{nullptr, 0, 0};
  bool srcEnded = false;
  bool frameDone = false;  // the last progress ended a frame
};

ZstdReader::ZstdReader(ByteSource& in, ZstdLimits limits)
    : s_(std::make_unique<State>()), in_(in), limits_(limits) {
  s_->dctx = ZSTD_createDCtx();
  if (s_->dctx == nullptr) {
    failed_ = Error::New("compress: zstd: out of memory");
    return;
  }
  size_t rc = ZSTD_DCtx_setParameter(s_->dctx, ZSTD_d_windowLogMax, limits_.windowLogMax);
  if (ZSTD_isError(rc))
    failed_ = Errorf("{}: windowLogMax {}", ErrWindowTooLarge, limits_.windowLogMax);
  s_->buf.resize(ZSTD_DStreamInSize());
}

// ZSTD_freeDCtx accepts null, so this also holds after a failed creation.
ZstdReader::~ZstdReader() { ZSTD_freeDCtx(s_->dctx); }

namespace {

Error ZstdError(size_t rc) {
  if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge) {
    return Errorf("{}: {}", ErrWindowTooLarge, ZSTD_getErrorName(rc));
  }
  return Errorf("{}: zstd: {}", ErrCorrupt, ZSTD_getErrorName(rc));
}

// Decodes into `out` until at least one byte is produced or the data ends.
Result<size_t> DecodeSome(ZSTD_DCtx* dctx, ZSTD_inBuffer& in, bool& srcEnded, bool& frameDone,
                          std::vector<char>& buf, ByteSource& src, std::span<char> out) {
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  for (;;) {
    // Refill only once all input is used, since the read overwrites `buf`.
    if (in.pos == in.size && !srcEnded) {
      SONAVEL_ASSIGN_OR_RETURN(size_t n, src.Read(buf));
      in = {buf.data(), n, 0};
      srcEnded = n == 0;
    }
    size_t before = in.pos;
    size_t rc = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(rc)) return ZstdError(rc);
    // An idle call on a finished frame reports the next header's size, not 0.
    if (in.pos != before || ob.pos > 0) frameDone = rc == 0;
    if (ob.pos > 0) return ob.pos;
    // The source's end is not enough: the decoder may still hold output, so stop only after a call
    // that neither consumed nor produced anything. Ending inside a frame, or with no input at all,
    // is ErrTruncated.
    if (in.pos == in.size && srcEnded && in.pos == before) {
      if (frameDone) return 0;
      return Error(ErrTruncated);
    }
  }
}

}  // namespace

Result<size_t> ZstdReader::Read(std::span<char> out) {
  if (failed_) return failed_;
  if (out.empty()) return 0;
  auto decode = [&](std::span<char> o) {
    return DecodeSome(s_->dctx, s_->in, s_->srcEnded, s_->frameDone, s_->buf, in_, o);
  };
  // Cannot wrap, as each decode gets at most `room` bytes: with a cap of 100 and 90 already out, a
  // 64-byte `out` receives at most 10.
  size_t room = limits_.maxOutput - static_cast<size_t>(totalOut_);
  Result<size_t> r;
  if (room == 0) {
    // At the cap: one more byte of output means the data is too large.
    char probe;
    r = decode({&probe, 1});
    if (r && *r > 0) r = Errorf("{}: more than {} bytes", ErrTooLarge, limits_.maxOutput);
  } else {
    r = decode(out.first(std::min(out.size(), room)));
  }
  if (!r) {
    failed_ = r.error();
    return failed_;
  }
  totalOut_ += *r;
  return *r;
}

Result<std::string> ZstdDecompress(std::string_view in, const ZstdLimits& limits) {
  StringSource src(in);
  ZstdReader r(src, limits);
  // The first frame's recorded size only sizes the buffer; the cap still
  // rules what is decoded.
  unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
  // zstd's "unknown" and "error" results are the two largest values, so this one comparison rules
  // out both.
  size_t hint = size < ZSTD_CONTENTSIZE_ERROR
                    ? static_cast<size_t>(std::min<unsigned long long>(size, limits.maxOutput))
                    : 0;
  return ReadAll(r, limits.maxOutput, hint);
}

Result<std::string> ZstdCompress(std::string_view in, int level) {
  // With ZSTD_compressBound bytes the output always fits in one call; the unused tail is cut off
  // below.
  std::string out(ZSTD_compressBound(in.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
  if (ZSTD_isError(n)) return Error::New(fmt::format("compress: zstd: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace sonavel::base::compress
