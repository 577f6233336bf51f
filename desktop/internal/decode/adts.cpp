// ADTS episodes: raw AAC files made seekable around a live AAC decoder.
#include <algorithm>
#include <cmath>

#include "decode/aac.h"
#include "decode/backend.h"
#include "decode/formats.h"

namespace sonavel::decode {

// The mask 0xF6 keeps the rest of the sync word and the two layer bits, so 0xF1 and 0xF9 both
// pass. A rate index above 12 is refused, which lets Open index kAACRates directly.
bool ADTSHeaderOK(std::span<const std::byte> h) {
  if (h.size() < 7) return false;
  if (U8(h[0]) != 0xFF || (U8(h[1]) & 0xF6) != 0xF0) return false;
  if (((U8(h[2]) >> 2) & 0x0F) > 12) return false;
  // A length below the 7 header bytes would let a chain stand still or step into its own header.
  return ADTSFrameLength(h) >= 7;
}

// Needs at least 6 bytes; the caller checks that. The 13 bits lie across three bytes: with low
// bits 0 in h[3], then 0x2E and 0x60, the length is 46 * 8 + 3 = 371.
int ADTSFrameLength(std::span<const std::byte> h) {
  return (U8(h[3]) & 3) << 11 | U8(h[4]) << 3 | U8(h[5]) >> 5;
}

// Sync bits also occur inside AAC data, so a start counts once its length leads to a second
// header, and that one's to a third. Returns the offset, or -1.
int64_t ADTSChain(std::span<const std::byte> buf) {
  for (size_t i = 0; i + 7 <= buf.size(); ++i) {
    if (!ADTSHeaderOK(buf.subspan(i))) continue;
    size_t second = i + static_cast<size_t>(ADTSFrameLength(buf.subspan(i)));
    if (second + 7 > buf.size() || !ADTSHeaderOK(buf.subspan(second))) continue;
    size_t third = second + static_cast<size_t>(ADTSFrameLength(buf.subspan(second)));
    // A third header beyond the buffer can't be checked; two are enough then.
    if (third + 7 > buf.size() || ADTSHeaderOK(buf.subspan(third))) return static_cast<int64_t>(i);
  }
  return -1;
}

namespace {

constexpr size_t kHead = 65536;
constexpr size_t kSeekWindow = 16384;

bool Ended(const base::Error& e) {
  return base::io::IsEOF(e) || base::Is(e, base::io::ErrUnexpectedEOF);
}

// Seeks by estimate: the mean frame size turns a time into a byte offset, ADTSChain finds the next
// frame there, and a fresh decoder starts on it.
class ADTSEpisode final : public PCMDecoder, public FrameSeeker {
 public:
  ADTSEpisode(std::shared_ptr<base::io::ReadSeeker> src, int64_t size, OpenFunc open)
      : src_(std::move(src)), size_(size), open_(std::move(open)) {}

  base::Error Open() {
    SONAVEL_RETURN_IF_ERROR(src_->Seek(0, base::io::Whence::kStart));
    std::vector<std::byte> head(kHead);
    base::io::ReadResult r = ReadFull(*src_, head);
    // A file shorter than the head is fine; an empty one returns its EOF here.
    if (r.err && !base::Is(r.err, base::io::ErrUnexpectedEOF)) return r.err;
    std::span<const std::byte> b = std::span(head).first(r.n);
    int64_t start = ADTSChain(b);
    if (start < 0) return ErrNoADTSChain;
    start_ = start;
    int64_t total = 0, count = 0;
    for (size_t at = static_cast<size_t>(start); at + 7 <= b.size();) {
      if (!ADTSHeaderOK(b.subspan(at))) break;
      size_t len = static_cast<size_t>(ADTSFrameLength(b.subspan(at)));
      // A frame cut off by the end of the head stays out of the mean.
      if (at + len > b.size()) break;
      total += static_cast<int64_t>(len);
      ++count;
      at += len;
    }
    meanBytes_ = double(total) / double(std::max<int64_t>(count, 1));
    // Must be set before StartAt, which divides by it.
    coreRate_ = kAACRates[(U8(b[static_cast<size_t>(start) + 2]) >> 2) & 0x0F];
    return StartAt(start_, 0);
  }

  base::Error Close() override { return dec_ ? dec_->Close() : base::Error(); }
  decode::Format Format() const override { return dec_ ? dec_->Format() : decode::Format{}; }
  int64_t Position() const override { return pos_; }
  // An estimate in whole AAC frames: 372000 bytes at a mean of 372 give 1000 * 1024 = 1024000.
  // Returns -1 when the size is unknown, and SeekFrame then refuses.
  int64_t Frames() const override {
    if (size_ <= 0 || meanBytes_ <= 0) return -1;
    return static_cast<int64_t>(double(size_ - start_) / meanBytes_) * perFrame_;
  }

  base::io::ReadResult Read(std::span<float> out) override {
    if (atEnd_) return {0, base::io::EOFError()};
    if (!dec_) return {0, err_};
    int ch = dec_->Format().Channels;
    base::io::ReadResult r = dec_->Read(out);
    // r.n counts samples over all channels: 2048 stereo samples move the position by 1024.
    if (ch > 0) pos_ += static_cast<int64_t>(r.n) / ch;
    return r;
  }

  // With 1024 per frame and a mean of 372, target 500000 gives k = 488, byte 181536 and position
  // 499712. The position follows from k, not from the frame actually found.
  base::Error SeekFrame(int64_t target) override {
    int64_t frames = Frames();
    if (frames < 0) return ErrCannotSeek;
    atEnd_ = false;
    target = std::clamp<int64_t>(target, 0, frames);
    if (target == frames) return AtEnd();
    int64_t k = target / std::max<int64_t>(perFrame_, 1);
    int64_t est = start_ + static_cast<int64_t>(double(k) * meanBytes_);
    if (est <= start_) return StartAt(start_, 0);
    if (est >= size_) return AtEnd();
    SONAVEL_RETURN_IF_ERROR(src_->Seek(est, base::io::Whence::kStart));
    std::vector<std::byte> win(kSeekWindow);
    base::io::ReadResult r = ReadFull(*src_, win);
    if (r.err && !Ended(r.err)) return r.err;
    int64_t o = ADTSChain(std::span(win).first(r.n));
    if (o >= 0) return StartAt(est + o, k);
    // A full window without frames is an error; a short one means the file ends here.
    if (r.n == kSeekWindow) return base::Errorf("{} near byte {}", ErrNoADTSChain, est);
    return AtEnd();
  }

 private:
  // Keeps the decoder, so Format still answers; the next seek clears the flag.
  base::Error AtEnd() {
    atEnd_ = true;
    pos_ = Frames();
    return {};
  }

  base::Error StartAt(int64_t off, int64_t k) {
    // Old and new decoder read the same src_, so the old one goes before the source moves.
    if (dec_) base::Ignore(dec_->Close());
    dec_.reset();
    SONAVEL_RETURN_IF_ERROR(src_->Seek(off, base::io::Whence::kStart));
    // ReaderOnly keeps the decoder from seeking or closing src_, which later seeks need.
    DecoderResult d = open_(std::make_shared<ReaderOnly>(src_));
    if (!d) {
      err_ = d.error();
      return err_;
    }
    dec_ = std::move(*d);
    int rate = dec_->Format().SampleRate;
    if (rate <= 0) rate = coreRate_;
    // The decoder may put out a higher rate than the header names: 44100 over a core rate of 22050
    // makes 2048 samples per frame.
    perFrame_ = int64_t(rate) * 1024 / coreRate_;
    pos_ = k * perFrame_;
    return {};
  }

  std::shared_ptr<base::io::ReadSeeker> src_;  // the caller's
  int64_t size_;
  OpenFunc open_;
  int64_t start_ = 0;
  double meanBytes_ = 0;
  std::unique_ptr<PCMDecoder> dec_;
  base::Error err_;  // why there is no decoder after a failed reopen
  int64_t pos_ = 0;
  int64_t perFrame_ = 1024;
  int coreRate_ = 44100;
  bool atEnd_ = false;
};

}  // namespace

DecoderResult NewADTSEpisode(std::shared_ptr<base::io::ReadSeeker> src, int64_t size,
                             OpenFunc open) {
  auto d = std::make_unique<ADTSEpisode>(std::move(src), size, std::move(open));
  SONAVEL_RETURN_IF_ERROR(d->Open());
  return std::unique_ptr<PCMDecoder>(std::move(d));
}

}  // namespace sonavel::decode
