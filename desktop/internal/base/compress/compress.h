// Compression for data from outside, always within budgets: zstd and gzip
// decoding with an output cap enforced while streaming (a bomb stops at the
// cap, never after), raw DEFLATE read a bounded amount at a time for ZIP
// readers, CRC-32, and a deterministic ZIP writer.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string db, compress::ZstdDecompress(body, {.maxOutput = 64 <<
//   20})); SONAVEL_ASSIGN_OR_RETURN(std::string feed, compress::GzipDecompress(gz, 8 << 20));
//
//   compress::StringSource raw(entryBytes);             // the entry's compressed bytes
//   compress::InflateReader in(raw, {.maxOutput = entry.size});
//   char buf[4096];
//   for (;;) { SONAVEL_ASSIGN_OR_RETURN(size_t n, in.Read(buf)); if (n == 0) break; ... }
//
//   compress::ZipWriter zip;
//   SONAVEL_RETURN_IF_ERROR(zip.Add("report.json", json));
//   SONAVEL_ASSIGN_OR_RETURN(std::string archive, zip.Finish());
//
// Errors: ErrCorrupt for damaged input (the library's message follows),
// ErrTruncated when the input ends inside a stream, ErrTooLarge when the
// output would pass its cap, ErrWindowTooLarge for zstd frames needing more
// memory than allowed.
//
// Threads: the free functions may be called from any thread. Readers,
// decoders and the ZipWriter are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::base::compress {

inline const ErrorId ErrCorrupt{"compress: corrupt data"};
inline const ErrorId ErrTruncated{"compress: unexpected end of data"};
inline const ErrorId ErrTooLarge{"compress: output too large"};
inline const ErrorId ErrWindowTooLarge{"compress: zstd window too large"};
// ZipWriter: an entry name that is empty, absolute, holds "..", "\\" or
// NUL, or repeats an earlier one.
inline const ErrorId ErrBadName{"compress: bad entry name"};

// A pull source of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes into `out`; 0 means the end (and only
  // then, for a non-empty `out`).
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

// A ByteSource over bytes in memory, which must outlive it. `chunk` caps
// each Read (tests use it to feed input a byte at a time).
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data, size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> out) override;
  // Bytes not read yet.
  size_t Remaining() const noexcept { return data_.size(); }

 private:
  std::string_view data_;
  size_t chunk_;
};

// Reads a whole source, at most `maxBytes` (ErrTooLarge beyond). `sizeHint`
// is the expected size, used only to size the buffer.
Result<std::string> ReadAll(ByteSource& src, size_t maxBytes, size_t sizeHint = 0);

// ---- zstd ----

struct ZstdLimits {
  // Most bytes the decoded data may have.
  size_t maxOutput = 64 << 20;
  // Largest window a frame may ask for, as a power of two: the decoder's
  // memory stays near 2^windowLogMax. 23 (8 MiB) admits every standard
  // compression level; "--long" or "--ultra" frames need more.
  int windowLogMax = 23;
};

// Decodes zstd data (one or more frames, skippable frames skipped) from a
// source, a bounded amount at a time. Never produces more than asked nor
// more than the cap.
class ZstdReader : public ByteSource {
 public:
  ZstdReader(ByteSource& in, ZstdLimits limits = {});
  ~ZstdReader() override;
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  // Errors: ErrCorrupt, ErrTruncated, ErrTooLarge, ErrWindowTooLarge, the
  // source's errors. After an error every later call fails the same way.
  Result<size_t> Read(std::span<char> out) override;
  uint64_t TotalOut() const noexcept { return totalOut_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  ByteSource& in_;
  ZstdLimits limits_;
  uint64_t totalOut_ = 0;
  Error failed_;
};

Result<std::string> ZstdDecompress(std::string_view in, const ZstdLimits& limits = {});
// Compresses into one frame that records its size (level 1..19).
Result<std::string> ZstdCompress(std::string_view in, int level = 3);

// ---- DEFLATE, zlib, gzip ----

enum class Framing {
  kRaw,   // bare DEFLATE (ZIP entries)
  kZlib,  // RFC 1950
  kGzip,  // RFC 1952; concatenated members are read as one stream
};

struct InflateOptions {
  Framing framing = Framing::kRaw;
  size_t maxOutput = 64 << 20;
};

// Inflates from a source, a bounded amount at a time: each Read produces at
// most out.size() bytes, and never more than maxOutput in all. Input past
// the end of the stream is ErrCorrupt (except further gzip members).
class InflateReader : public ByteSource {
 public:
  InflateReader(ByteSource& in, InflateOptions opts = {});
  // Inflates bytes held in memory, which must outlive the reader: zlib reads
  // them where they are, without the copy through the reader's buffer (ZIP
  // readers that verify an archive held whole in memory).
  InflateReader(std::string_view in, InflateOptions opts = {});
  ~InflateReader() override;
  InflateReader(const InflateReader&) = delete;
  InflateReader& operator=(const InflateReader&) = delete;

  // Errors: ErrCorrupt, ErrTruncated, ErrTooLarge, the source's errors.
  // After an error every later call fails the same way.
  Result<size_t> Read(std::span<char> out) override;
  uint64_t TotalOut() const noexcept { return totalOut_; }

 private:
  struct State;
  void Init();
  Result<size_t> ReadSome(std::span<char> out);
  Result<bool> Refill();
  Result<bool> NextMember();

  std::unique_ptr<State> s_;
  ByteSource& in_;
  InflateOptions opts_;
  uint64_t totalOut_ = 0;
  bool ended_ = false;
  Error failed_;
};

// One-shot forms of InflateReader.
Result<std::string> Inflate(std::string_view raw, size_t maxOutput);
Result<std::string> GzipDecompress(std::string_view gz, size_t maxOutput);
// Raw DEFLATE at `level` (0..9). The same input, level and zlib version give
// the same bytes.
Result<std::string> Deflate(std::string_view in, int level = 6);
// A gzip member with no name and a zero time stamp, so the output depends
// only on the input.
Result<std::string> GzipCompress(std::string_view in, int level = 6);

// CRC-32 (ISO-HDLC, as in ZIP and gzip); pass the previous value to continue.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// ---- ZIP ----

enum class ZipMethod : uint16_t { kStore = 0, kDeflate = 8 };

// Builds a ZIP archive in memory whose bytes depend only on the entries:
// entries in the order added, every time stamp 1980-01-01 00:00, no extra
// fields, Unix mode 0644 (folders, named with a final "/", 0755), names
// marked UTF-8 when not ASCII, a complete central directory. No ZIP64: an
// entry or archive of 4 GiB or 65535 entries is ErrTooLarge.
class ZipWriter {
 public:
  // Errors: ErrBadName, ErrTooLarge; a folder entry with data is ErrBadName.
  Result<void> Add(std::string_view name, std::string_view data,
                   ZipMethod method = ZipMethod::kDeflate);
  // The archive. The writer is empty afterwards.
  Result<std::string> Finish();

 private:
  struct Entry {
    std::string name;
    uint16_t method;
    uint32_t crc, compressed, size, offset;
  };
  std::string out_;
  std::vector<Entry> entries_;
};

}  // namespace sonavel::base::compress
