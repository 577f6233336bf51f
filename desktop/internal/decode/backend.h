// What a decoder backend is built from: the panic containment every backend
// reports through, the reader wrappers the backends share, and the checksum
// tables of the containers. Callers of the decoders use decode/decoder.h,
// decode/registry.h and decode/formats.h instead; this header is for the
// backends (mp3*.cpp, vorbis*.cpp, flac*.cpp, …), their tests and fuzz
// targets.
//
//   base::io::ReadResult MP3::Read(std::span<float> out) {
//     return Guard("decode.mp3", PanicStyle::kPlain, [&] { return ReadInner(out); });
//   }
//
//   BufReader br(src.get(), 8192);
//   auto [bytes, err] = br.Peek(4);            // look without consuming
//   br.Discard(1);
//
// Threads: everything here is used by the one thread that uses its decoder;
// the panic hook (formats.h) is read atomically and may be swapped from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "decode/decoder.h"

namespace sonavel::decode {

// ---- panic containment ----

// The corrupt-data error of a decoder other than MP3's: its text names the
// format ("decode: corrupt FLAC data") so that a refusal says which format
// failed, and it wraps ErrCorrupt, the one identity callers test.
base::Error CorruptData(std::string_view format);

// How a contained panic is worded: kPlain "decode: corrupt MP3 data: <value>",
// kVorbis "decode: corrupt Vorbis data: <value>", kFLAC the same for FLAC.
enum class PanicStyle { kPlain, kVorbis, kFLAC };

// Reports a caught panic: calls the installed hook (formats.h) with
// `component`, the value and the current thread's stack, then returns
// the style's corrupt-data error wrapped with the value's text. Never throws.
base::Error ContainPanic(std::string_view component, PanicStyle style,
                         std::exception_ptr value) noexcept;

// The text of a raised value: what() of a std::exception, the text of a
// thrown base::Error or string, otherwise "unknown panic".
std::string PanicText(const std::exception_ptr& value);

namespace internal {
template <class R>
R FromError(base::Error e) {
  if constexpr (std::is_same_v<R, base::io::ReadResult>) {
    return base::io::ReadResult{0, std::move(e)};
  } else {
    return R(std::move(e));  // base::Error, base::Result<T>
  }
}
}  // namespace internal

// Runs `fn` and contains an exception escaping it (ContainPanic). Only the
// error is returned then: no samples, no decoder.
template <class F>
auto Guard(std::string_view component, PanicStyle style, F&& fn) noexcept
    -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    return internal::FromError<R>(ContainPanic(component, style, std::current_exception()));
  }
}

// ---- reader helpers ----

// Reads until `buf` is full, the reader ends or fails. The count read and:
// no error when full; ErrEOF when nothing at all was read at the end;
// ErrUnexpectedEOF when the end came after some bytes; any other error
// unchanged. A reader that returns nothing and no error 100 times in a row
// counts as ended.
base::io::ReadResult ReadFull(base::io::Reader& r, std::span<std::byte> buf);

// Reads and drops `n` bytes. Errors as ReadFull.
base::Error SkipBytes(base::io::Reader& r, int64_t n);

// A reader seen through its read operation only, with a close that does
// nothing: the decoder over it can neither seek nor close the stream.
class ReaderOnly final : public base::io::ReadCloser {
 public:
  explicit ReaderOnly(std::shared_ptr<base::io::Reader> r) : r_(std::move(r)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override { return r_->Read(buf); }
  base::Error Close() override { return {}; }

 private:
  std::shared_ptr<base::io::Reader> r_;
};

// Counts the bytes read through it; the count is set when the source is
// repositioned.
class OffsetReader final : public base::io::Reader {
 public:
  explicit OffsetReader(base::io::Reader* r) : r_(r) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    base::io::ReadResult res = r_->Read(buf);
    off += static_cast<int64_t>(res.n);
    return res;
  }
  int64_t off = 0;

 private:
  base::io::Reader* r_;  // not owned
};

// A buffered reader with look-ahead. The buffer holds at most `size` bytes;
// Peek can look at most that far. Read errors other than the end are kept
// and returned once the buffered bytes are used up.
class BufReader final : public base::io::Reader {
 public:
  BufReader(base::io::Reader* r, size_t size) : r_(r), buf_(size) {}

  struct PeekResult {
    std::span<const std::byte> bytes;  // at most n bytes; fewer at the end
    base::Error err;                   // why there are fewer (ErrEOF at the end)
  };
  // Up to `n` (≤ Size()) bytes without consuming them, valid until the next
  // call that reads.
  PeekResult Peek(size_t n);
  // Drops up to `n` bytes; returns how many, and the error when fewer.
  base::io::ReadResult Discard(size_t n);
  base::io::ReadResult Read(std::span<std::byte> out) override;

  size_t Buffered() const { return w_ - r_pos_; }
  // The buffered bytes, without reading more; valid until the next call
  // that reads or discards past them.
  std::span<const std::byte> Buffer() const {
    return std::span<const std::byte>(buf_.data() + r_pos_, w_ - r_pos_);
  }
  size_t Size() const { return buf_.size(); }
  // Drops the buffered bytes and the kept error and reads from `r` next
  // (the buffer is kept).
  void Reset(base::io::Reader* r) {
    r_ = r;
    r_pos_ = w_ = 0;
    err_ = {};
  }

 private:
  void Fill();

  base::io::Reader* r_;  // not owned
  std::vector<std::byte> buf_;
  size_t r_pos_ = 0, w_ = 0;
  base::Error err_;
};

// A seekable decoder together with its source's close: Close closes the
// source (after the decoder's own Close); everything else, FrameSeeker and
// TitleSource included, goes to `d`.
std::unique_ptr<PCMDecoder> WithCloser(std::unique_ptr<PCMDecoder> d,
                                       std::shared_ptr<base::io::Closer> c);

// ---- checksums ----

// The Ogg page checksum: CRC-32, polynomial 0x04C11DB7, most significant bit
// first, initial value 0, no final inversion. `crc` continues a running value.
uint32_t OggCRC(std::span<const std::byte> data, uint32_t crc = 0) noexcept;
// FLAC's frame-header CRC-8 (polynomial 0x07) and frame CRC-16 (0x8005),
// both initial value 0.
uint8_t FLACCRC8(std::span<const std::byte> data, uint8_t crc = 0) noexcept;
uint16_t FLACCRC16(std::span<const std::byte> data, uint16_t crc = 0) noexcept;

// ---- little helpers of binary formats ----
inline uint32_t LE32(const std::byte* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t LE16(const std::byte* p) { return uint16_t(uint32_t(p[0]) | uint32_t(p[1]) << 8); }
inline uint64_t LE64(const std::byte* p) { return uint64_t(LE32(p)) | uint64_t(LE32(p + 4)) << 32; }
inline uint32_t BE32(const std::byte* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint16_t BE16(const std::byte* p) { return uint16_t(uint32_t(p[0]) << 8 | uint32_t(p[1])); }
inline uint64_t BE64(const std::byte* p) { return uint64_t(BE32(p)) << 32 | BE32(p + 4); }
inline uint8_t U8(std::byte b) { return static_cast<uint8_t>(b); }
inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace sonavel::decode
