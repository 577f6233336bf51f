// WAV decoding: a strict, bounded chunk walk (RIFF, RF64, BW64) and integer
// or float samples to float.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "decode/backend.h"
#include "decode/formats.h"

namespace sonavel::decode {

namespace {

// Bounds the walk by steps as well as bytes, since an empty chunk costs the input just 8 bytes.
constexpr int kMaxChunks = 1024;
// Total bytes a live input may throw away over the whole walk, 16 MiB. A seekable source jumps
// over chunks and does not spend it.
constexpr int64_t kMaxDiscard = 16 << 20;

base::Error Bad(std::string_view detail) {
  return base::Errorf("{}: {}", CorruptData("WAV"), detail);
}

bool Ended(const base::Error& e) {
  return base::io::IsEOF(e) || base::Is(e, base::io::ErrUnexpectedEOF);
}

// Build must succeed before Read or SeekFrame, which calculate with the layout it finds. Without a
// Seeker the input runs strictly forward, so the walk has to stop right at the first sample.
class WAV final : public PCMDecoder, public FrameSeeker {
 public:
  WAV(std::shared_ptr<base::io::Reader> r, base::io::Seeker* sk) : r_(std::move(r)), sk_(sk) {}

  base::Error Build(int64_t size);

  base::Error Close() override { return {}; }
  decode::Format Format() const override { return format_; }
  int64_t Frames() const override { return frames_; }
  int64_t Position() const override { return pos_; }
  base::io::ReadResult Read(std::span<float> out) override;
  base::Error SeekFrame(int64_t target) override;

 private:
  base::Error Walk(int64_t size);
  base::Error Chunk(std::string_view id, uint32_t size, bool& done);
  base::Error Data(uint32_t hdrSize, bool& done);
  base::Error ReadFmt(uint32_t size);
  base::Error Skip(int64_t n);
  void Convert(const std::byte* in, size_t samples, float* out) const;

  std::shared_ptr<base::io::Reader> r_;
  base::io::Seeker* sk_;  // null for live input
  decode::Format format_;
  // kind_ is 1 for integer samples and 2 for float. bytes_ covers one sample and align_ one frame,
  // so 24-bit stereo has 3 and 6.
  int kind_ = 0, bytes_ = 0, align_ = 0;
  // frames_ stays -1 while the length is unknown; pos_ starts at 0 and cannot equal that.
  int64_t dataOff_ = 0, frames_ = -1, pos_ = 0;
  std::vector<std::byte> buf_;
  bool end_ = false;

  // The walk's state.
  int64_t size_ = -1, consumed_ = 0, discarded_ = 0;
  bool large_ = false, fmtSeen_ = false, dataSeen_ = false;
  uint64_t ds64_ = 0;
  int64_t dataLen_ = -1;
};

// consumed_ counts from the start of the file and doubles as the absolute seek position. Reads in
// the walk must add to it, or later seeks and dataOff_ land on the wrong byte.
base::Error WAV::Skip(int64_t n) {
  if (n <= 0) return {};
  if (sk_) {
    if (consumed_ > std::numeric_limits<int64_t>::max() - n) return Bad("chunk past the end");
    SONAVEL_RETURN_IF_ERROR(sk_->Seek(consumed_ + n, base::io::Whence::kStart));
    consumed_ += n;
    return {};
  }
  if (discarded_ + n > kMaxDiscard) return Bad("too many bytes before the audio");
  discarded_ += n;
  consumed_ += n;
  base::Error err = SkipBytes(*r_, n);
  return err && !Ended(err) ? err : base::Error();  // the next header read sees the end
}

// Reads at most 40 bytes, the extensible layout, then skips the rest and the pad byte that follows
// an odd size. Success implies a nonzero align_, which Build divides by.
base::Error WAV::ReadFmt(uint32_t size) {
  if (size < 16) return Bad("short fmt");
  std::byte f[40] = {};
  size_t n = std::min<size_t>(size, 40);
  base::io::ReadResult r = ReadFull(*r_, std::span(f, n));
  consumed_ += static_cast<int64_t>(r.n);
  if (r.err) return Ended(r.err) ? Bad("short fmt") : r.err;
  SONAVEL_RETURN_IF_ERROR(Skip(int64_t(size) - int64_t(n) + (size & 1)));
  uint32_t tag = LE16(f), channels = LE16(f + 2), rate = LE32(f + 4);
  uint32_t align = LE16(f + 12), bits = LE16(f + 14);
  // The real tag is the first two bytes of the sub-format GUID, at offset 24. The other 14 must
  // equal the fixed tail, or those two bytes are not a format tag.
  if (tag == 0xFFFE) {
    if (size < 40 || LE16(f + 16) < 22) return Bad("short WAVE_FORMAT_EXTENSIBLE");
    if (LE16(f + 18) > bits) return Bad("valid bits above the container size");
    static constexpr uint8_t kGUID[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (std::memcmp(f + 26, kGUID, 14) != 0)
      return base::Errorf("{}: sub-format GUID", ErrWAVFormat);
    tag = LE16(f + 24);
  }
  if (tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
    kind_ = 1;
  } else if (tag == 3 && (bits == 32 || bits == 64)) {
    kind_ = 2;
  } else {
    return base::Errorf("{}: format tag {:#x}, {} bits", ErrWAVFormat, tag, bits);
  }
  if (channels == 0) return Bad("no channels");
  if (channels > 8) return base::Errorf("{}: {} channels", ErrWAVFormat, channels);
  if (rate < 8000 || rate > 768000)
    return base::Errorf("{}: sample rate {} Hz", ErrWAVFormat, rate);
  bytes_ = static_cast<int>(bits / 8);
  // 16-bit stereo must state 2 * 2 = 4. Convert steps by bytes_ while Read counts by align_, so
  // the two have to agree.
  if (align != uint32_t(bytes_) * channels) return Bad("block align does not match the format");
  align_ = static_cast<int>(align);
  format_ = {static_cast<int>(rate), static_cast<int>(channels)};
  return {};
}

// Fixes where the samples start and how many bytes they span. A known file size caps the header's
// claim: with 1000 stated and 13 bytes left, dataLen_ is 13. Without a file size the header's
// value stands, or -1 if the length is open.
base::Error WAV::Data(uint32_t hdr, bool& done) {
  if (dataSeen_) return Bad("two data chunks");
  dataOff_ = consumed_;
  bool ds = large_ && hdr == 0xFFFFFFFF;
  uint64_t dsize = ds ? ds64_ : hdr;
  // Zero and 0xFFFFFFFF stand for a length the writer did not fill in, so the audio runs to the
  // end of the input.
  bool open = ds ? ds64_ == 0 : (hdr == 0 || hdr == 0xFFFFFFFF);
  if (size_ >= 0) {
    dataLen_ = size_ - dataOff_;
    if (!open && dsize < static_cast<uint64_t>(std::max<int64_t>(dataLen_, 0))) {
      dataLen_ = static_cast<int64_t>(dsize);
    }
  } else {
    dataLen_ = open || dsize > uint64_t(std::numeric_limits<int64_t>::max())
                   ? -1
                   : static_cast<int64_t>(dsize);
  }
  dataSeen_ = true;
  if (fmtSeen_) {
    // Stops the walk with the reader on the first sample byte, to which a live input could not
    // return.
    done = true;
    return {};
  }
  // Going past the samples to look for fmt needs a way back, which Build takes by seeking to
  // dataOff_.
  if (!sk_ || dataLen_ < 0) return Bad("data before fmt");
  return Skip(dataLen_ + (dataLen_ & 1));
}

base::Error WAV::Chunk(std::string_view id, uint32_t size, bool& done) {
  if (id == "ds64") {
    if (size < 28) return Bad("short ds64");
    std::byte d[28];
    base::io::ReadResult r = ReadFull(*r_, d);
    consumed_ += static_cast<int64_t>(r.n);
    if (r.err) return Ended(r.err) ? Bad("short ds64") : r.err;
    ds64_ = LE64(d + 8);
    return Skip(int64_t(size) - 28 + (size & 1));
  }
  if (id == "fmt ") {
    if (fmtSeen_) return Bad("two fmt chunks");
    SONAVEL_RETURN_IF_ERROR(ReadFmt(size));
    fmtSeen_ = true;
    return {};
  }
  if (id == "data") return Data(size, done);
  // This size refers to the ds64 table, which is not read, so the start of the next chunk would be
  // unknown.
  if (large_ && size == 0xFFFFFFFF) return Bad("RF64 chunk size table not supported");
  return Skip(int64_t(size) + (size & 1));
}

base::Error WAV::Walk(int64_t size) {
  size_ = size;
  std::byte h[12];
  base::io::ReadResult r = ReadFull(*r_, h);
  if (r.err) return Ended(r.err) ? Bad("short header") : r.err;
  consumed_ = 12;
  std::string_view riff(reinterpret_cast<const char*>(h), 4);
  if (riff == "RF64" || riff == "BW64") {
    large_ = true;
  } else if (riff != "RIFF") {
    return Bad("not a RIFF file");
  }
  if (std::memcmp(h + 8, "WAVE", 4) != 0) return Bad("not a WAVE file");
  for (int i = 0; i < kMaxChunks; ++i) {
    std::byte c[8];
    r = ReadFull(*r_, c);
    if (r.err) {
      if (!Ended(r.err)) return r.err;
      if (fmtSeen_ && dataSeen_) return {};
      return Bad(fmtSeen_ ? "no data chunk" : "no fmt chunk");
    }
    consumed_ += 8;
    std::string_view id(reinterpret_cast<const char*>(c), 4);
    // ds64 has to come first, before a data chunk needs its size.
    if (large_ && i == 0 && id != "ds64") return Bad("RF64 without ds64");
    bool done = false;
    SONAVEL_RETURN_IF_ERROR(Chunk(id, LE32(c + 4), done));
    if (done || (fmtSeen_ && dataSeen_)) return {};
  }
  return Bad("too many chunks");
}

base::Error WAV::Build(int64_t size) {
  SONAVEL_RETURN_IF_ERROR(Walk(size));
  if (dataLen_ >= 0) frames_ = dataLen_ / align_;
  if (sk_) SONAVEL_RETURN_IF_ERROR(sk_->Seek(dataOff_, base::io::Whence::kStart));
  // Rounded down to whole frames, 65532 bytes at 6 per frame, so a full buffer does not split one.
  // The largest frame is 8 channels of 8 bytes, so the buffer cannot come out empty.
  buf_.resize(static_cast<size_t>(65536 / align_ * align_));
  return {};
}

// n counts samples, not frames. Integers are divided by their negative full scale, so the lowest
// value maps to exactly -1.
void WAV::Convert(const std::byte* in, size_t n, float* out) const {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in);
  for (size_t i = 0; i < n; ++i, p += bytes_) {
    if (kind_ == 2) {
      double v;
      if (bytes_ == 4) {
        float f;
        std::memcpy(&f, p, 4);
        v = f;
      } else {
        std::memcpy(&v, p, 8);
      }
      // NaN has to be caught before the clamp, because comparisons with it are false and would let
      // it through.
      out[i] = std::isfinite(v) ? static_cast<float>(std::clamp(v, -1.0, 1.0)) : 0.0f;
      continue;
    }
    switch (bytes_) {
      case 1:
        out[i] = float(int(p[0]) - 128) * (1.0f / 128);
        break;
      case 2:
        out[i] = float(int16_t(p[0] | p[1] << 8)) * (1.0f / 32768);
        break;
      case 3: {
        // The bytes go to the top of the word so that the shift back down extends the sign: 00 00
        // 80 becomes 0x80000000, then -8388608.
        int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
        out[i] = float(v) * (1.0f / 8388608);
        break;
      }
      default: {
        int32_t v = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                            uint32_t(p[3]) << 24);
        out[i] = static_cast<float>(double(v) * (1.0 / 2147483648.0));
      }
    }
  }
}

// Returns a count of samples. If the source ends early, its remaining whole frames come back
// without an error and end_ is set, so the following call reports the end.
base::io::ReadResult WAV::Read(std::span<float> out) {
  size_t ch = static_cast<size_t>(format_.Channels);
  int64_t want = static_cast<int64_t>(out.size() / ch);
  if (frames_ >= 0) want = std::min(want, frames_ - pos_);
  if (end_ || pos_ == frames_) return {0, base::io::EOFError()};
  if (out.size() < ch) return {0, ErrShortBuffer};
  size_t bytes = std::min(static_cast<size_t>(want) * static_cast<size_t>(align_), buf_.size());
  base::io::ReadResult r = ReadFull(*r_, std::span(buf_).first(bytes));
  size_t frames = r.n / static_cast<size_t>(align_);
  Convert(buf_.data(), frames * ch, out.data());
  pos_ += static_cast<int64_t>(frames);
  if (r.err && !Ended(r.err)) return {frames * ch, r.err};
  if (r.err) end_ = true;
  if (frames > 0) return {frames * ch, {}};
  return {0, base::io::EOFError()};
}

// Targets outside the audio are clamped, and landing on frames_ makes the next Read report the
// end. pos_ changes after the seek has worked, so a failed one leaves it as it was.
base::Error WAV::SeekFrame(int64_t target) {
  if (!sk_ || frames_ < 0) return ErrCannotSeek;
  target = std::clamp<int64_t>(target, 0, frames_);
  SONAVEL_RETURN_IF_ERROR(sk_->Seek(dataOff_ + target * align_, base::io::Whence::kStart));
  pos_ = target;
  end_ = false;
  return {};
}

}  // namespace

// Takes the stream from where it stands. With no Seeker and a size of -1, frames_ is known just
// when the data header states a length.
DecoderResult OpenWAV(std::shared_ptr<base::io::Reader> r) {
  auto d = std::make_unique<WAV>(std::make_shared<ReaderOnly>(std::move(r)), nullptr);
  SONAVEL_RETURN_IF_ERROR(d->Build(-1));
  return std::unique_ptr<PCMDecoder>(std::move(d));
}

DecoderResult NewWAV(std::shared_ptr<base::io::ReadSeeker> src, int64_t size) {
  // Rewinding makes file offsets match consumed_, which counts from zero.
  SONAVEL_RETURN_IF_ERROR(src->Seek(0, base::io::Whence::kStart));
  base::io::Seeker* sk = src.get();
  // sk stays valid after the move because r_ keeps the same object alive.
  auto d = std::make_unique<WAV>(std::move(src), sk);
  SONAVEL_RETURN_IF_ERROR(d->Build(size));
  return std::unique_ptr<PCMDecoder>(std::move(d));
}

DecoderResult OpenWAVSeekable(std::shared_ptr<base::io::ReadSeekCloser> src) {
  SONAVEL_ASSIGN_OR_RETURN(int64_t size, src->Seek(0, base::io::Whence::kEnd));
  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<PCMDecoder> d, NewWAV(src, size));
  return WithCloser(std::move(d), src);
}

}  // namespace sonavel::decode
