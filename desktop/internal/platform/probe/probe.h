// Does the system decode AAC? The probe decodes a small AAC fragment built
// into the program through a real push decoder, under a deadline, and judges
// the result. The system check (platform/host) runs it with the GStreamer
// decoder.
//
//   probe::Result r = probe::AAC(ctx, [] { return OpenMyDecoder(); });
//   if (r.Status == probe::Status::kMissing) show(r.Hint);   // a hint only for missing components
//
// Threads: AAC may be called from any thread; it blocks until the decode
// finishes or the context ends, and runs the decode on a task of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io/io.h"
#include "platform/platform.h"

namespace sonavel::platform::probe {

// A push decoder: encoded bytes in with Write, the end of them with
// CloseWrite, interleaved float PCM out with Read (0 samples and no error:
// nothing ready yet; ErrEOF at the end). The GStreamer AAC decoder has this
// shape. Used by one thread at a time.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual base::Error Close() = 0;
  virtual base::Error CloseWrite() = 0;
  virtual platform::Format Format() const = 0;
  virtual base::io::ReadResult Read(std::span<float> out) = 0;
  // The count written (all of `in`, or 0 on an error) and the error.
  virtual base::io::ReadResult Write(std::span<const std::byte> in) = 0;
};

// Makes a fresh decoder.
using Opener = std::function<base::Result<std::unique_ptr<Decoder>>()>;

enum class Status : int { kOk = 0, kMissing = 1, kUnknown = 2 };
// "ok", "missing"; "unknown" for 2 and every other value.
std::string_view String(Status s) noexcept;

struct Result {
  probe::Status Status = Status::kOk;
  InstallHint Hint;  // only when a missing component was the cause
  base::Error Err;   // why the status is not ok
};

// The built-in fragment: 13 frames of AAC-LC in ADTS (MPEG-2 headers, no
// CRC) at 44,100 Hz, mono; it decodes to at least 11,025 sample frames.
std::span<const std::byte> Fragment();

// Decodes the fragment through a decoder from `open` on a task of its own
// and waits for the outcome or the end of `ctx`, whichever comes first. Ok:
// 44,100 Hz, 1 channel and at least 11,025 frames. Missing: the decoder
// could not be made or failed ("probe: …" texts or the decoder's own),
// with the install hint when a ComponentMissingError was the cause. Unknown:
// `ctx` ended first (its error); the late decode finishes on its own and
// closes its decoder. Never returns an error of its own.
Result AAC(const base::Context& ctx, Opener open);

}  // namespace sonavel::platform::probe
