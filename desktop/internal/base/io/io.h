// Byte and sample streams: the small reading vocabulary shared by stream
// input, the time-shift ring and the decoders.
//
//   class Body : public io::Reader {
//     io::ReadResult Read(std::span<std::byte> buf) override {
//       if (done_) return {0, io::EOFError()};       // the end: never wrapped
//       ...
//       return {n, {}};
//     }
//   };
//
//   io::ReadResult r = body.Read(buf);
//   Use(buf.first(r.n));                               // samples first, then the error
//   if (io::IsEOF(r.err)) ...                           // the clean end, by identity
//
// A read returns a count and an error together, as Go's io.Reader does: a
// reader may hand out bytes and report the end (or a failure) in the same
// call, and the caller uses the bytes before it looks at the error. The end of
// the input is `ErrEOF` itself, never wrapped.
//
// Ownership: interfaces are held by `std::shared_ptr` where two parties use
// one stream (a decoder reading what a feed task writes); who *closes* a
// stream is said by each API that takes one.
//
// Thread safety: a stream is used by one thread at a time unless its own
// header says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace sonavel::base::io {

// The clean end of a stream. Returned unchanged, never wrapped.
inline const ErrorId ErrEOF{"EOF"};
// The stream ended before a unit that had begun was complete.
inline const ErrorId ErrUnexpectedEOF{"unexpected EOF"};
// Use of a stream after its Close.
inline const ErrorId ErrClosedPipe{"io: read/write on closed pipe"};

// A prebuilt `Error` of ErrEOF. Copying it allocates nothing, so code that
// must not allocate (the audio path) can return it. Built on first use; call
// it once before such code runs. Never destroyed: a reader on a task may
// still copy it while the process exits.
const Error& EOFError() noexcept;

// True when `err` is ErrEOF itself (not a wrapper of it).
inline bool IsEOF(const Error& err) noexcept { return err && err.Id() == &ErrEOF; }

// A count of units (bytes or samples) and the error that came with them.
struct ReadResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills the front of `buf`; returns how much it wrote and any error.
  virtual ReadResult Read(std::span<std::byte> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `buf` or fails; returns how much was stored.
  virtual ReadResult Write(std::span<const std::byte> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the stream; later reads fail. Returns the release's error.
  virtual Error Close() = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the read position; returns the new absolute offset.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// Random access to a file's bytes.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads into `buf` from `off`; fewer bytes than asked only at the end of
  // the file (then with ErrEOF) or with an error.
  virtual ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const = 0;
};

// pread(2) on a descriptor the caller keeps open. Safe for concurrent calls.
class FileReaderAt final : public ReaderAt {
 public:
  explicit FileReaderAt(int fd) : fd_(fd) {}
  ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override;

 private:
  int fd_;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class ReadSeeker : public virtual Reader, public virtual Seeker {};
class ReadSeekCloser : public ReadSeeker, public ReadCloser {};

}  // namespace sonavel::base::io
