// FLAC tracks: the FLAC decoder made seekable by bisection over byte
// offsets and a short walk, every candidate checked by decoding it whole.
#include <algorithm>

#include "decode/flac_decoder.h"
#include "decode/formats.h"

namespace sonavel::decode {

namespace {

// Opening records where the audio frames begin and whether the stream can be seeked. Reads then go
// through the base decoder, trimmed so the position never passes the known total. A seek narrows a
// byte range by probing for frames, walks forward to the frame holding the target and installs it
// as the current one for the next read. All of this relies on the byte counter and the base
// decoder's buffer staying in step, so repositioning goes through Reset.
constexpr std::string_view kComponent = "decode.flac";
// 16,777,216 bytes, shared by the bisection and the walk of one seek.
constexpr int64_t kBudget = 16 << 20;
constexpr int kMaxWalk = 4096;

// The seekable source, counting the bytes read through it.
class OffsetSource final : public base::io::Reader {
 public:
  explicit OffsetSource(std::shared_ptr<base::io::ReadSeeker> src) : src_(std::move(src)) {}
  base::io::ReadResult Read(std::span<std::byte> b) override {
    base::io::ReadResult r = src_->Read(b);
    off += static_cast<int64_t>(r.n);
    return r;
  }
  base::io::ReadSeeker& Src() { return *src_; }
  int64_t off = 0;

 private:
  std::shared_ptr<base::io::ReadSeeker> src_;  // the caller's; never closed here
};

class FLACTrack final : public flac::Decoder, public FrameSeeker {
 public:
  FLACTrack(std::shared_ptr<OffsetSource> cr, int64_t size)
      : flac::Decoder(cr), cr_(std::move(cr)), size_(size) {}

  base::Error OpenTrack() {
    SONAVEL_RETURN_IF_ERROR(Open());
    first_ = Logical();
    if (!IsOgg() && info_.total > 0 && first_ < size_ && info_.maxBlock >= 16) total_ = info_.total;
    return {};
  }

  int64_t Frames() const override { return total_; }
  int64_t Position() const override { return trackPos_; }

  base::io::ReadResult Read(std::span<float> out) override {
    if (atEnd_) return {0, base::io::EOFError()};
    size_t ch = static_cast<size_t>(format_.Channels);
    if (total_ >= 0 && ch >= 1) {
      int64_t left = total_ - trackPos_;
      if (left <= 0) return {0, base::io::EOFError()};
      if (static_cast<int64_t>(out.size() / ch) > left)
        out = out.first(static_cast<size_t>(left) * ch);
    }
    base::io::ReadResult r = flac::Decoder::Read(out);
    if (ch >= 1) trackPos_ += static_cast<int64_t>(r.n / static_cast<size_t>(format_.Channels));
    return r;
  }

  base::Error SeekFrame(int64_t target) override {
    return Guard(kComponent, PanicStyle::kFLAC, [&] { return SeekInner(target); });
  }

 private:
  // File offset of the next unparsed byte: with 65,536 bytes read and 60,000 still buffered, it is
  // 5,536.
  int64_t Logical() const { return cr_->off - static_cast<int64_t>(br_.Buffered()); }

  base::Error Reset(int64_t off) {
    SONAVEL_RETURN_IF_ERROR(cr_->Src().Seek(off, base::io::Whence::kStart));
    // The seek bypasses Read, so the counter must be set by hand or Logical() would be wrong.
    cr_->off = off;
    br_.Reset(cr_.get());
    cur_ = nullptr;
    pos_ = 0;
    bad_ = 0;
    skipped_ = 0;
    err_ = {};
    return {};
  }

  int64_t FirstSample(const FLACFrame& f) const {
    // Fixed-blocksize streams number frames, others number samples: frame 10 with blocks of 4096
    // starts at sample 40,960.
    return f.header.fixed ? int64_t(f.header.number) * info_.maxBlock : int64_t(f.header.number);
  }

  struct Candidate {
    int64_t offset = -1;  // -1: none
    const FLACFrame* frame = nullptr;
  };

  base::Result<Candidate> Probe(int64_t start, int64_t limit) {
    if (Logical() != start) SONAVEL_RETURN_IF_ERROR(Reset(start));
    while (left_ > 0 && Logical() < limit) {
      BufReader::PeekResult p = br_.Peek(16);
      if (p.bytes.size() < 2) return Candidate{};
      // Accepts FF F8 and FF F9, since the last bit only tells fixed from variable block size.
      if (U8(p.bytes[0]) == 0xFF && (U8(p.bytes[1]) & 0xFE) == 0xF8 &&
          ParseFLACFrameHeader(p.bytes)) {
        int64_t at = Logical();
        base::Result<const FLACFrame*> f = ParseFrame(br_);
        left_ -= Logical() - at;
        if (f) {
          const FLACFrameHeader& h = (*f)->header;
          if (h.rate == info_.rate && h.Channels() == info_.channels && h.bps == info_.bps &&
              h.blockSize <= info_.maxBlock) {
            return Candidate{at, *f};
          }
        }
        // Parsing consumed bytes that may hold a real frame start, so the search resumes one byte
        // after the false one.
        SONAVEL_RETURN_IF_ERROR(Reset(at + 1));
        // The extra charge limits a seek to about 2,048 rejected candidates.
        left_ -= 8192;
        continue;
      }
      br_.Discard(1);
      left_ -= 1;
    }
    return Candidate{};
  }

  base::Error SeekInner(int64_t target) {
    if (total_ < 0) return ErrCannotSeek;
    atEnd_ = false;
    left_ = kBudget;
    target = std::clamp<int64_t>(target, 0, total_);
    if (target == total_) return AtEnd();
    int64_t lo = first_, hi = size_;
    // lo stays at first_ or at a frame starting at or before the target; the range at least halves
    // each round, so 100,000,000 bytes take at most 11.
    for (int round = 0; round < 64 && hi - lo > 65536; ++round) {
      int64_t mid = lo + (hi - lo) / 2;
      base::Result<Candidate> c = Probe(mid, hi);
      if (c && c->frame && FirstSample(*c->frame) <= target) {
        lo = c->offset;
      } else {
        // A probe that fails or finds nothing also lowers hi, so its error does not end the seek.
        hi = mid;
      }
    }
    SONAVEL_RETURN_IF_ERROR(Reset(lo));
    for (int i = 0; i < kMaxWalk; ++i) {
      SONAVEL_ASSIGN_OR_RETURN(Candidate c, Probe(Logical(), size_));
      if (!c.frame) break;
      int64_t first = FirstSample(*c.frame);
      if (first >= total_) break;
      // For target 10,000, a 4096-sample frame at 4096 ends at 8192 and is passed over; the next
      // one gives index 1808.
      if (first + c.frame->header.blockSize <= target) continue;
      // If the first usable frame starts after the target, playback resumes at that frame's start.
      int64_t index = std::max<int64_t>(0, target - first);
      SetCurrent(c.frame, static_cast<size_t>(index));
      trackPos_ = first + index;
      return {};
    }
    return AtEnd();
  }

  base::Error AtEnd() {
    atEnd_ = true;
    trackPos_ = total_;
    return {};
  }

  std::shared_ptr<OffsetSource> cr_;
  int64_t size_;
  int64_t first_ = 0;
  int64_t total_ = -1;
  int64_t trackPos_ = 0;  // the track's position in sample frames
  bool atEnd_ = false;
  int64_t left_ = 0;  // byte budget of the seek in progress
};

}  // namespace

DecoderResult NewFLACTrack(std::shared_ptr<base::io::ReadSeeker> src, int64_t size) {
  // The byte counter starts at zero, so the source must too.
  SONAVEL_RETURN_IF_ERROR(src->Seek(0, base::io::Whence::kStart));
  auto d = std::make_unique<FLACTrack>(std::make_shared<OffsetSource>(std::move(src)), size);
  SONAVEL_RETURN_IF_ERROR(d->OpenTrack());
  return std::unique_ptr<PCMDecoder>(std::move(d));
}

DecoderResult OpenFLACSeekable(std::shared_ptr<base::io::ReadSeekCloser> src) {
  SONAVEL_ASSIGN_OR_RETURN(int64_t size, src->Seek(0, base::io::Whence::kEnd));
  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<PCMDecoder> d, NewFLACTrack(src, size));
  return WithCloser(std::move(d), src);
}

}  // namespace sonavel::decode
