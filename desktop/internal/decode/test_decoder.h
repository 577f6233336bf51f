// For tests only: a small WAV-like decoder of raw float32 PCM, and a byte
// stream over memory. The real decoders come with the formats they decode.
//
//   std::string bytes = testdecoder::Encode({44100, 2}, samples);
//   auto mem = std::make_shared<testdecoder::Memory>(bytes);
//   auto d = testdecoder::OpenSeekable(mem);           // a FrameSeeker too
//
// File form: "SPCM", the sample rate (uint32, little-endian), the channel
// count (uint16, little-endian), then interleaved float32 samples
// (little-endian). A header that is not that is ErrCorrupt "…: spcm: bad header".
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/io/io.h"
#include "decode/decoder.h"

namespace sonavel::decode::testdecoder {

inline std::string Encode(Format f, std::span<const float> samples) {
  std::string out = "SPCM";
  uint32_t rate = static_cast<uint32_t>(f.SampleRate);
  uint16_t ch = static_cast<uint16_t>(f.Channels);
  out.append(reinterpret_cast<const char*>(&rate), 4);
  out.append(reinterpret_cast<const char*>(&ch), 2);
  out.append(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
  return out;
}

// A byte stream over a string; counts its Close calls. A close may come from
// another thread while a decoder reads, as a voice's stop does.
class Memory final : public base::io::ReadSeekCloser {
 public:
  explicit Memory(std::string data) : data_(std::move(data)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    if (closed) return {0, base::io::ErrClosedPipe};
    if (pos_ >= data_.size()) return {0, base::io::EOFError()};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  base::Result<int64_t> Seek(int64_t off, base::io::Whence w) override {
    int64_t base = w == base::io::Whence::kStart     ? 0
                   : w == base::io::Whence::kCurrent ? static_cast<int64_t>(pos_)
                                                     : static_cast<int64_t>(data_.size());
    if (base + off < 0) return base::Error::New("memory: negative position");
    pos_ = static_cast<size_t>(base + off);
    return static_cast<int64_t>(pos_);
  }
  base::Error Close() override {
    ++closes;
    closed = true;
    return {};
  }
  std::atomic<int> closes{0};
  std::atomic<bool> closed{false};

 private:
  std::string data_;
  size_t pos_ = 0;
};

class Decoder final : public PCMDecoder, public FrameSeeker {
 public:
  Decoder(std::shared_ptr<base::io::Reader> r, std::shared_ptr<base::io::ReadSeekCloser> owned,
          decode::Format f, int64_t frames)
      : r_(std::move(r)), owned_(std::move(owned)), f_(f), frames_(frames) {}
  base::Error Close() override { return owned_ ? owned_->Close() : base::Error(); }
  decode::Format Format() const override { return f_; }
  base::io::ReadResult Read(std::span<float> buf) override {
    size_t frameBytes = sizeof(float) * static_cast<size_t>(f_.Channels);
    size_t want = buf.size() / static_cast<size_t>(f_.Channels) * frameBytes;
    std::vector<std::byte>& tmp = scratch_;
    tmp.resize(want);
    size_t got = 0;
    base::Error err;
    while (got < want) {
      base::io::ReadResult r = r_->Read(std::span(tmp).subspan(got));
      got += r.n;
      if (r.err) {
        err = r.err;
        break;
      }
      if (r.n == 0) break;
    }
    size_t frames = got / frameBytes;
    std::memcpy(buf.data(), tmp.data(), frames * frameBytes);
    pos_ += static_cast<int64_t>(frames);
    if (err && base::io::IsEOF(err) && got % frameBytes != 0) err = base::io::ErrUnexpectedEOF;
    return {frames * static_cast<size_t>(f_.Channels), err};
  }
  int64_t Frames() const override { return frames_; }
  int64_t Position() const override { return pos_; }
  base::Error SeekFrame(int64_t frame) override {
    auto* s = dynamic_cast<base::io::Seeker*>(r_.get());
    if (!s || frames_ < 0) return ErrCannotSeek;
    frame = std::clamp<int64_t>(frame, 0, frames_);
    auto at = s->Seek(10 + frame * static_cast<int64_t>(sizeof(float)) * f_.Channels,
                      base::io::Whence::kStart);
    if (!at) return at.error();
    pos_ = frame;
    return {};
  }

 private:
  std::shared_ptr<base::io::Reader> r_;
  std::shared_ptr<base::io::ReadSeekCloser> owned_;
  decode::Format f_;
  int64_t frames_;
  int64_t pos_ = 0;
  std::vector<std::byte> scratch_;
};

inline base::Result<Format> ReadHeader(base::io::Reader& r) {
  std::byte h[10];
  size_t got = 0;
  while (got < sizeof h) {
    base::io::ReadResult res = r.Read(std::span(h).subspan(got));
    got += res.n;
    if (res.err || res.n == 0) break;
  }
  if (got < sizeof h || std::memcmp(h, "SPCM", 4) != 0) {
    return base::Errorf("{}: spcm: bad header", ErrCorrupt);
  }
  uint32_t rate;
  uint16_t ch;
  std::memcpy(&rate, h + 4, 4);
  std::memcpy(&ch, h + 8, 2);
  return Format{static_cast<int>(rate), static_cast<int>(ch)};
}

// The live opener: reads forward, does not own the reader, cannot seek.
inline base::Result<std::unique_ptr<PCMDecoder>> Open(std::shared_ptr<base::io::Reader> r) {
  SONAVEL_ASSIGN_OR_RETURN(Format f, ReadHeader(*r));
  return std::unique_ptr<PCMDecoder>(new Decoder(std::move(r), nullptr, f, -1));
}

// The seekable opener: owns the source, knows its length, seeks by frame.
inline base::Result<std::unique_ptr<PCMDecoder>> OpenSeekable(
    std::shared_ptr<base::io::ReadSeekCloser> s) {
  SONAVEL_ASSIGN_OR_RETURN(Format f, ReadHeader(*s));
  SONAVEL_ASSIGN_OR_RETURN(int64_t end, s->Seek(0, base::io::Whence::kEnd));
  SONAVEL_ASSIGN_OR_RETURN(int64_t at, s->Seek(10, base::io::Whence::kStart));
  (void)at;
  int64_t frames = (end - 10) / (static_cast<int64_t>(sizeof(float)) * f.Channels);
  return std::unique_ptr<PCMDecoder>(new Decoder(s, s, f, frames));
}

}  // namespace sonavel::decode::testdecoder
