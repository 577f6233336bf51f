// M4A decoding: the track's access units rewrapped as ADTS frames for an
// AAC decoder, seeking by access unit.
#include <algorithm>
#include <cstring>
#include <limits>

#include "decode/aac.h"
#include "decode/backend.h"
#include "decode/formats.h"

namespace sonavel::decode {

namespace {

__extension__ typedef __int128 Wide;

// a × b ÷ c, held at the int64 range: a damaged file's durations may not fit.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return 0;
  Wide v = Wide(a) * Wide(b) / Wide(c);
  return static_cast<int64_t>(std::clamp<Wide>(v, std::numeric_limits<int64_t>::min(),
                                               std::numeric_limits<int64_t>::max()));
}

// The ADTS byte stream of the track from one access unit on. A read gives
// as many whole frames as fit the caller's buffer (at least part of one), so
// that a push decoder gets them in a few large writes rather than one write
// per access unit.
class ADTSReader final : public base::io::Reader {
 public:
  ADTSReader(std::shared_ptr<base::io::ReadSeeker> src, const MP4Track* t, size_t i)
      : src_(std::move(src)), t_(t), i_(i) {
    buf_.reserve(8192);
  }

  base::io::ReadResult Read(std::span<std::byte> out) override {
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
      if (i_ >= t_->sizes.size()) return {0, base::io::EOFError()};
      // The first frame's failure is this read's; a later one's is left to
      // the next read, which starts at that frame again.
      if (base::Error e = Append()) return {0, e};
      while (i_ < t_->sizes.size() && buf_.size() + 7 + t_->sizes[i_] <= out.size()) {
        if (Append()) break;
      }
    }
    size_t k = std::min(out.size(), buf_.size() - off_);
    std::memcpy(out.data(), buf_.data() + off_, k);
    off_ += k;
    return {k, {}};
  }

 private:
  // Adds access unit i_ as an ADTS frame to buf_ and moves on; on failure
  // buf_ and i_ are left as they were.
  base::Error Append() {
    const size_t at = buf_.size();
    uint32_t size = t_->sizes[i_];
    std::array<std::byte, 7> h = ADTSHeaderFor(*t_, size);
    buf_.insert(buf_.end(), h.begin(), h.end());
    buf_.resize(at + 7 + size);
    if (auto pos = src_->Seek(t_->offsets[i_], base::io::Whence::kStart); !pos) {
      buf_.resize(at);
      return pos.error();
    }
    base::io::ReadResult r = ReadFull(*src_, std::span(buf_).subspan(at + 7));
    if (r.err) {
      buf_.resize(at);
      return base::io::IsEOF(r.err) ? base::Error(base::io::ErrUnexpectedEOF) : r.err;
    }
    ++i_;
    return {};
  }

  std::shared_ptr<base::io::ReadSeeker> src_;
  const MP4Track* t_;  // owned by the decoder, which outlives this reader's use
  size_t i_;
  std::vector<std::byte> buf_;
  size_t off_ = 0;
};

class MP4AAC final : public PCMDecoder, public FrameSeeker {
 public:
  MP4AAC(std::shared_ptr<base::io::ReadSeeker> src, MP4Track t, OpenFunc open)
      : src_(std::move(src)), track_(std::move(t)), open_(std::move(open)) {}

  base::Error Start(size_t index) {
    if (dec_) base::Ignore(dec_->Close());
    dec_.reset();
    atEnd_ = false;
    DecoderResult d = open_(std::make_shared<ADTSReader>(src_, &track_, index));
    if (!d) {
      err_ = d.error();
      return err_;
    }
    dec_ = std::move(*d);
    format_ = dec_->Format();
    rate_ = format_.SampleRate;
    if (rate_ <= 0) rate_ = kAACRates[track_.freqIndex];
    int64_t at = index < track_.starts.size() ? track_.starts[index] : track_.end;
    pos_ = MulDiv(at, rate_, track_.timescale);
    return {};
  }

  base::Error Close() override { return dec_ ? dec_->Close() : base::Error(); }
  // The last decoder's format also after a seek to the end, which keeps no
  // decoder: whoever checks the format before reading must not take the end
  // of the track for a broken stream.
  decode::Format Format() const override { return dec_ ? dec_->Format() : format_; }
  int64_t Frames() const override { return MulDiv(track_.end, rate_, track_.timescale); }
  int64_t Position() const override { return pos_; }

  base::io::ReadResult Read(std::span<float> out) override {
    if (atEnd_) return {0, base::io::EOFError()};
    if (!dec_) return {0, err_};
    int ch = dec_->Format().Channels;
    base::io::ReadResult r = dec_->Read(out);
    if (ch > 0) pos_ += static_cast<int64_t>(r.n) / ch;
    if (r.err && base::Is(r.err, ErrFormatChanged)) {
      format_ = dec_->Format();
      rate_ = format_.SampleRate;
    }
    return r;
  }

  base::Error SeekFrame(int64_t target) override {
    target = std::clamp<int64_t>(target, 0, Frames());
    if (target == Frames()) {
      // Behind the last access unit there is nothing to decode: the end,
      // without starting a decoder that would see no input.
      if (dec_) base::Ignore(dec_->Close());
      dec_.reset();
      atEnd_ = true;
      pos_ = Frames();
      return {};
    }
    int64_t time = MulDiv(target, track_.timescale, rate_ > 0 ? rate_ : 1);
    auto it = std::upper_bound(track_.starts.begin(), track_.starts.end(), time);
    size_t index =
        it == track_.starts.begin() ? 0 : static_cast<size_t>(it - track_.starts.begin()) - 1;
    return Start(index);
  }

 private:
  std::shared_ptr<base::io::ReadSeeker> src_;  // the caller's
  MP4Track track_;                             // read-only after open
  OpenFunc open_;
  std::unique_ptr<PCMDecoder> dec_;
  base::Error err_;        // why there is no decoder after a failed start
  decode::Format format_;  // of the last decoder
  int64_t pos_ = 0;
  int64_t rate_ = 0;
  bool atEnd_ = false;
};

}  // namespace

DecoderResult NewMP4AAC(std::shared_ptr<base::io::ReadSeeker> src, OpenFunc open) {
  SONAVEL_ASSIGN_OR_RETURN(MP4Track t, ReadMP4Track(*src));
  auto d = std::make_unique<MP4AAC>(std::move(src), std::move(t), std::move(open));
  SONAVEL_RETURN_IF_ERROR(d->Start(0));
  return std::unique_ptr<PCMDecoder>(std::move(d));
}

}  // namespace sonavel::decode
