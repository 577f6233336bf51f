// The operating system's decoders as the audio engine reaches them: AAC
// through the desktop's GStreamer (platform/linux), the M4A decoder Linux
// does not have, and the system check of the AAC decoder.
//
//   decode::Decoders reg = decode::DefaultDecoders();
//   reg.Register("aac", host::AACOpener());          // ADTS streams, episodes, M4A files
//   std::vector<host::Finding> f = host::CheckSystem(ctx);   // off the UI thread
//
// Errors: "host: …" texts of this component; the AAC decoder's own
// ("linux: …"); a missing GStreamer is a ComponentMissingError matching
// platform::ErrCodecMissing (decode::ErrCodecMissing through AACOpener).
//
// Threads: a Stream is used by one thread at a time; CheckSystem and
// OpenAAC may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io/io.h"
#include "decode/registry.h"
#include "platform/platform.h"
#include "platform/probe/probe.h"

namespace sonavel::platform::host {

// A push decoder turned into a pull decoder over a byte reader: PCM is taken
// whenever the decoder has some, and input pushed 4096 bytes at a time only
// when it has none. Does not own the reader.
class Stream {
 public:
  // Starts the stream: fills once, so that the first PCM and its format are
  // known. Errors: "host: the input ended before the first PCM", "host:
  // decoder input: <cause>", "host: the OS decoder gives no PCM and no end
  // of stream", the decoder's errors. The caller closes `d` on failure.
  static base::Result<std::unique_ptr<Stream>> New(probe::Decoder& d,
                                                   std::shared_ptr<base::io::Reader> src);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  // Whole sample frames of PCM; ErrEOF at the end; platform::ErrFormatChanged
  // (0 samples) when the format changes, after which Format is the new one.
  base::io::ReadResult Read(std::span<float> out);
  platform::Format Format() const { return cur_; }
  // Closes the push decoder when the Stream owns it.
  base::Error Close();

 private:
  Stream(probe::Decoder& d, std::shared_ptr<base::io::Reader> src);
  base::Error Fill();
  // Feeds the push decoder until it gives PCM, read into `into`: the count.
  base::Result<size_t> Pump(std::span<float> into);

  probe::Decoder& d_;
  std::unique_ptr<probe::Decoder> owned_;
  std::shared_ptr<base::io::Reader> src_;
  std::vector<std::byte> in_;
  bool srcEOF_ = false;
  int idle_ = 0;
  platform::Format cur_;
  std::vector<float> buf_;
  size_t stashN_ = 0, pos_ = 0;
  platform::Format stashFmt_;

  friend base::Result<std::unique_ptr<Stream>> OpenAAC(std::shared_ptr<base::io::Reader> r);
};

// An AAC decoder over a reader of ADTS bytes (the GStreamer decoder behind a
// Stream). The reader stays the caller's.
base::Result<std::unique_ptr<Stream>> OpenAAC(std::shared_ptr<base::io::Reader> r);

// The shape an operating-system M4A decoder would have.
class M4ADecoder {
 public:
  virtual ~M4ADecoder() = default;
  virtual base::Error Close() = 0;
  virtual platform::Format Format() const = 0;
  virtual int64_t Frames() const = 0;
  virtual int64_t Position() const = 0;
  virtual base::io::ReadResult Read(std::span<float> out) = 0;
  virtual base::Error SeekFrame(int64_t frame) = 0;
};
// Linux has none: always "host: M4A episode decoder: platform: not supported
// on this OS", matching platform::ErrUnsupported. The pipeline then uses
// decode::NewMP4AAC.
base::Result<std::unique_ptr<M4ADecoder>> OpenM4A(std::shared_ptr<base::io::ReadSeeker> src,
                                                  int64_t size);

// A bare GStreamer ADTS decoder, for the system check.
base::Result<std::unique_ptr<probe::Decoder>> openAAC();

// The live "aac" opener of the decoder registry: OpenAAC behind
// decode::AdaptOpen with the platform's format-change and missing-codec errors.
decode::OpenFunc AACOpener();

struct Finding {
  std::string Component;  // "AAC decoder"
  bool Important = false;
  probe::Result Result;
};

// The limit of one decoder check, measured on the check's clock.
inline constexpr std::chrono::milliseconds kCheckLimit{500};

// The AAC check over its parts: `load` (none: skipped) runs first on a task
// of its own, waited for under `ctx` alone (unknown with ctx's error when
// ctx ends first); then the probe with `open` under a deadline of
// kCheckLimit on `clock`, once more when that deadline alone ran out (the
// second outcome is the answer). Never an error of its own.
probe::Result CheckAAC(const base::Context& ctx, base::Clock& clock, std::function<void()> load,
                       probe::Opener open);

// Exactly one finding: {"AAC decoder", important, CheckAAC with GStreamer's
// load (its registry scan of a new home included) and openAAC, measured on
// `clock` (tests pass a fake clock so a loaded machine cannot run the
// deadline out)}.
std::vector<Finding> CheckSystem(const base::Context& ctx,
                                 base::Clock& clock = base::SystemClock());

}  // namespace sonavel::platform::host
