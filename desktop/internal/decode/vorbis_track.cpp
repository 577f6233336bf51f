// The seekable Vorbis decoder: our own Ogg demultiplexing, libavcodec's packet
// decoding, every sample placed by the pages' granule positions.
#include <algorithm>
#include <cstring>

#include "decode/backend.h"
#include "decode/formats.h"
#include "decode/ogg.h"
#include "decode/resample.h"
#include "decode/vorbis_codec.h"

namespace sonavel::decode {

namespace {

constexpr std::string_view kComponent = "decode.vorbis";
// Counted in samples over all channels, so a stereo stream can hold 1048576 frames while it waits
// for a granule.
constexpr size_t kMaxPre = 2097152;
constexpr int kMaxOther = 64;

base::Error Corrupt(std::string_view detail) {
  return base::Errorf("{}: {}", CorruptData("Vorbis"), detail);
}
// A file cut off inside a page counts as finished, not damaged: ReadInner turns both errors into a
// plain EOF.
bool Ended(const base::Error& e) {
  return base::io::IsEOF(e) || base::Is(e, base::io::ErrUnexpectedEOF);
}

// Samples flow from Packet through Decode and Fill to ready_, and ReadInner hands them out. After
// a start, a seek or a break the position is unknown (anchor_), so samples collect in pre_ until a
// granule lets Place fix it; from then on pos_ just counts frames.
class VorbisTrack final : public PCMDecoder, public FrameSeeker {
 public:
  VorbisTrack(std::shared_ptr<base::io::ReadSeeker> src, int64_t size)
      : src_(std::move(src)), size_(size), cr_(src_.get()), br_(&cr_, 16384), o_(&br_) {}

  base::Error Open();

  base::Error Close() override { return {}; }
  decode::Format Format() const override { return format_; }
  int64_t Frames() const override { return total_; }
  int64_t Position() const override { return pos_; }
  base::io::ReadResult Read(std::span<float> out) override {
    return Guard(kComponent, PanicStyle::kVorbis, [&] { return ReadInner(out); });
  }
  base::Error SeekFrame(int64_t target) override {
    return Guard(kComponent, PanicStyle::kVorbis, [&] { return SeekInner(target); });
  }

 private:
  // The source has been read ahead into br_, so the bytes still buffered are taken off: 16384 read
  // with 16000 buffered means offset 384.
  int64_t BytePos() const { return cr_.off - static_cast<int64_t>(br_.Buffered()); }
  base::Error Reset(int64_t off);
  base::Error Restart(int64_t off, int64_t target);
  base::Error ReadHeaders();
  base::Error NextPage();
  base::Result<std::span<const std::byte>> Packet(bool header);
  bool PacketEndsLater() const;
  void BreakContinuity();
  base::Error Fill();
  base::Error Decode(std::span<const std::byte> pkt, size_t& frames);
  void Place();
  int64_t LastGranule();
  base::Result<std::pair<int64_t, int64_t>> Probe(int64_t off, int64_t limit);
  base::io::ReadResult ReadInner(std::span<float> out);
  base::Error SeekInner(int64_t target);

  std::shared_ptr<base::io::ReadSeeker> src_;  // the caller's
  int64_t size_;
  // Each of these three readers holds a pointer to the one before it, so their order here matters
  // and the object must stay where it was built.
  OffsetReader cr_;
  BufReader br_;
  OggReader o_;

  VorbisCodec codec_;

  decode::Format format_;
  size_t ch_ = 1;
  uint32_t serial_ = 0;
  bool stream_ = false;
  int other_ = 0;  // pages of other streams in a row
  int64_t audioOff_ = 0;
  int64_t total_ = -1;

  OggPage page_;
  bool havePage_ = false;
  int64_t granule_ = -1;
  bool eos_ = false;
  uint32_t lastSeq_ = 0;
  bool fresh_ = true;
  VorbisPacketAssembly asm_;

  std::vector<float> out_;
  // Points into out_ or pre_, so neither may change while readyN_ is above zero; Fill decodes only
  // once it is zero.
  const float* ready_ = nullptr;
  size_t readyN_ = 0;  // samples
  std::vector<float> pre_;
  bool anchor_ = true;
  // base_ is the known position of the first collected sample, or -1. While skip_ frames remain to
  // be dropped, pos_ already names the frame that will be heard next, so the decoding position is
  // pos_ - skip_.
  int64_t base_ = -1, target_ = 0, skip_ = 0, pos_ = 0;
  bool end_ = false;
  base::Error err_;
};

// Moves the reading only; the codec, the position and the stream's serial stay. LastGranule and
// Probe use it too, so a Restart must follow them before decoding goes on.
base::Error VorbisTrack::Reset(int64_t off) {
  SONAVEL_RETURN_IF_ERROR(src_->Seek(off, base::io::Whence::kStart));
  cr_.off = off;
  br_.Reset(&cr_);
  o_.ResetBad();
  havePage_ = false;
  asm_.seg = asm_.off = 0;
  asm_.pkt.clear();
  asm_.drop = asm_.inPacket = false;
  fresh_ = true;
  return {};
}

base::Error VorbisTrack::Restart(int64_t off, int64_t target) {
  SONAVEL_RETURN_IF_ERROR(Reset(off));
  codec_.Forget();
  readyN_ = 0;
  pre_.clear();
  anchor_ = true;
  target_ = pos_ = target;
  skip_ = 0;
  // Only the start of the audio has a known position, zero; anywhere else the granules must tell
  // it.
  base_ = off == audioOff_ ? 0 : -1;
  end_ = false;
  err_ = {};
  return {};
}

// Drops whatever spans the break: half a packet, the codec's state and samples not yet placed.
// Playing goes on from pos_ once a granule is met, but if a position was already being sought, its
// target stands.
void VorbisTrack::BreakContinuity() {
  asm_.pkt.clear();
  codec_.Forget();
  pre_.clear();
  base_ = -1;
  if (!anchor_) {
    anchor_ = true;
    target_ = pos_;
    skip_ = 0;
  }
}

base::Error VorbisTrack::NextPage() {
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(OggPage p, o_.Next());
    if (!stream_) {
      if (!(p.flags & 0x02)) return Corrupt("no first page");
      serial_ = p.serial;
      stream_ = true;
    } else if (p.serial != serial_) {
      if (++other_ > kMaxOther) return Corrupt("too many pages of other streams");
      continue;
    }
    other_ = 0;
    bool cont = p.flags & 0x01;
    // The first page after a jump may have any sequence number. If it opens with the rest of an
    // earlier packet, that rest is dropped, as its beginning was not read.
    if (fresh_) {
      asm_.drop = cont;
    } else if (p.seq != lastSeq_ + 1 || cont != asm_.inPacket) {
      asm_.drop = cont;
      BreakContinuity();
    }
    asm_.inPacket = cont;
    page_ = p;
    havePage_ = true;
    asm_.seg = asm_.off = 0;
    lastSeq_ = p.seq;
    granule_ = p.granule;
    eos_ = p.flags & 0x04;
    fresh_ = false;
    return {};
  }
}

// The span looks into asm_, so it must be used or copied before the next call.
base::Result<std::span<const std::byte>> VorbisTrack::Packet(bool header) {
  asm_.pkt.clear();
  for (;;) {
    if (!havePage_) SONAVEL_RETURN_IF_ERROR(NextPage());
    SONAVEL_ASSIGN_OR_RETURN(bool done, asm_.Next(page_, header));
    if (done) return std::span<const std::byte>(asm_.cur);
    havePage_ = false;
  }
}

// A page's granule belongs to the last packet that ends on it, so Fill asks this before using the
// granule for the packet just decoded.
bool VorbisTrack::PacketEndsLater() const { return havePage_ && asm_.EndsLater(page_); }

base::Error VorbisTrack::ReadHeaders() {
  std::vector<std::byte> ident;
  for (int i = 0; i < 3; ++i) {
    base::Result<std::span<const std::byte>> p = Packet(i == 1);
    if (!p) return Ended(p.error()) ? Corrupt("missing header") : p.error();
    if (i == 1) {
      // Seven bytes are the type byte and the word "vorbis"; nothing further of the comment is
      // looked at.
      if (p->size() < 7 || U8((*p)[0]) != 3) return Corrupt("no comment header");
      continue;
    }
    SONAVEL_RETURN_IF_ERROR(i == 0 ? CheckVorbisIdent(*p) : CheckVorbisSetup(*p));
    if (i == 0) {
      ident.assign(p->begin(), p->end());
    } else {
      SONAVEL_RETURN_IF_ERROR(codec_.Open(ident, *p));
    }
  }
  if (!codec_.IsOpen() || codec_.Channels() <= 0) return Corrupt("missing header");
  // Audio must begin on a new page because Open records audioOff_ as a page boundary and later
  // restarts there; packets left on this page would be lost.
  if (havePage_ && asm_.seg < page_.lacing.size()) return Corrupt("audio on the setup header page");
  return {};
}

base::Error VorbisTrack::Open() {
  SONAVEL_RETURN_IF_ERROR(Reset(0));
  SONAVEL_RETURN_IF_ERROR(ReadHeaders());
  format_ = {codec_.Rate(), codec_.Channels()};
  SONAVEL_RETURN_IF_ERROR(CheckFormat(format_.SampleRate, format_.Channels));
  ch_ = static_cast<size_t>(format_.Channels);
  // A packet gives at most half a long block: 1024 frames for a block of 2048.
  out_.resize(static_cast<size_t>(codec_.LongBlock()) / 2 * ch_);
  // Taken before LastGranule, which moves the reader to the end of the file; Restart then brings
  // it back here.
  audioOff_ = BytePos();
  total_ = LastGranule();
  return Restart(audioOff_, 0);
}

base::Error VorbisTrack::Decode(std::span<const std::byte> pkt, size_t& frames) {
  SONAVEL_RETURN_IF_ERROR(codec_.Decode(pkt, frames));
  if (out_.size() < frames * ch_) out_.resize(frames * ch_);
  codec_.Interleave(0, frames, out_.data());
  return {};
}

// Places the collected samples by the granule of the page that ended them.
void VorbisTrack::Place() {
  int64_t have = static_cast<int64_t>(pre_.size() / ch_);
  int64_t e;
  // On the last page the granule may cut the end short, so counting back from it would misplace
  // the start. The start is taken from base_, or else assumed to be target_: from 0, 576 frames
  // with granule 500 keep 500.
  if (eos_) {
    e = base_ >= 0 ? std::min(base_, granule_) : std::min(target_, granule_);
    int64_t keep = granule_ - e;
    if (have > keep) {
      pre_.resize(static_cast<size_t>(keep) * ch_);
      have = keep;
    }
  } else {
    // Elsewhere the granule is the position just after the last collected frame, so the first one
    // lies that many frames before it. It can be negative, in a stream whose start is to be
    // trimmed.
    e = granule_ - have;
  }
  int64_t f = std::max<int64_t>(0, target_ - e);
  pos_ = e + f;
  anchor_ = false;
  if (have > f) {
    ready_ = pre_.data() + static_cast<size_t>(f) * ch_;
    readyN_ = static_cast<size_t>(have - f) * ch_;
  } else {
    // The target lies beyond what was collected. With target 10000, granule 9000 and 2000 frames,
    // e is 7000 and f is 3000, so 1000 more frames are dropped from the coming packets.
    skip_ = f - have;
  }
}

base::Error VorbisTrack::Fill() {
  while (readyN_ == 0) {
    SONAVEL_ASSIGN_OR_RETURN(std::span<const std::byte> pkt, Packet(false));
    if (pkt.empty() || (U8(pkt[0]) & 1)) continue;  // empty, or a header packet
    size_t n = 0;
    SONAVEL_RETURN_IF_ERROR(Decode(pkt, n));
    bool later = PacketEndsLater();
    if (anchor_) {
      // A stream without granules would grow pre_ forever. Dropping the oldest samples loses the
      // known start, hence base_, but a later granule still places the rest.
      if (pre_.size() + n * ch_ > kMaxPre) {
        pre_.clear();
        base_ = -1;
      }
      pre_.insert(pre_.end(), out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n * ch_));
      if (later || granule_ < 0) continue;
      Place();
      continue;
    }
    const float* p = out_.data();
    // End trimming once the position is known: at pos_ 220000, 1024 frames against a granule of
    // 220500 run 524 past it, and 500 are kept.
    if (eos_ && !later && granule_ >= 0) {
      int64_t past = pos_ - skip_ + static_cast<int64_t>(n) - granule_;
      if (past > 0) n -= static_cast<size_t>(std::min<int64_t>(past, static_cast<int64_t>(n)));
    }
    if (skip_ > 0) {
      size_t d = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(n)));
      p += d * ch_;
      n -= d;
      skip_ -= static_cast<int64_t>(d);
    }
    ready_ = p;
    readyN_ = n * ch_;
  }
  return {};
}

base::io::ReadResult VorbisTrack::ReadInner(std::span<float> out) {
  if (err_) return {0, err_};
  if (out.size() < ch_) return {0, ErrShortBuffer};
  if (end_) return {0, base::io::EOFError()};
  if (base::Error e = Fill()) {
    if (Ended(e)) {
      end_ = true;
      return {0, base::io::EOFError()};
    }
    err_ = e;
    return {0, e};
  }
  // Whole frames only: room for 999 samples in stereo takes 998.
  size_t n = std::min(readyN_ / ch_, out.size() / ch_) * ch_;
  if (total_ >= 0)
    n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(0, total_ - pos_)) * ch_);
  if (n == 0) {
    end_ = true;
    return {0, base::io::EOFError()};
  }
  for (size_t i = 0; i < n; ++i) out[i] = std::clamp(ready_[i], -1.0f, 1.0f);
  ready_ += n;
  readyN_ -= n;
  pos_ += static_cast<int64_t>(n / ch_);
  return {n, {}};
}

// The length in frames, from the last granule near the file's end, or -1 if it can't be told. A
// page of another stream there also gives -1, which leaves the track playable but not seekable.
int64_t VorbisTrack::LastGranule() {
  if (audioOff_ >= size_) return -1;
  if (Reset(std::max<int64_t>(audioOff_, size_ - 130614))) return -1;
  int64_t last = -1;
  for (int i = 0; i < 9675; ++i) {
    base::Result<OggPage> p = o_.Next();
    if (!p) break;
    if (p->serial != serial_) return -1;
    if (p->granule >= 0) last = p->granule;
  }
  return last;
}

// Finds the first page of this stream from off on that has a granule and begins before limit, and
// returns its offset and granule. A failed read and an empty range both come back as an error,
// which the caller takes as "look earlier".
base::Result<std::pair<int64_t, int64_t>> VorbisTrack::Probe(int64_t off, int64_t limit) {
  SONAVEL_RETURN_IF_ERROR(Reset(off));
  for (int i = 0; i < 32; ++i) {
    base::Result<OggPage> p = o_.Next();
    if (!p) break;
    int64_t start = BytePos() - p->Size();
    if (start >= limit) break;
    if (p->serial == serial_ && p->granule >= 0) return std::pair{start, p->granule};
  }
  return base::io::EOFError();
}

base::Error VorbisTrack::SeekInner(int64_t target) {
  if (total_ < 0) return ErrCannotSeek;
  target = std::clamp<int64_t>(target, 0, total_);
  // Needs no reading: the next Read reports the end, and a later seek sets everything up again.
  if (target == total_) {
    readyN_ = 0;
    end_ = true;
    err_ = {};
    pos_ = total_;
    return {};
  }
  // Bisects by bytes. lo stays at the start of the audio or of a page whose granule is at most the
  // target, so the wanted frame comes after that page; Place and skip_ then drop the frames before
  // it.
  int64_t lo = audioOff_, hi = size_;
  for (int round = 0; round < 64 && hi - lo > 65536; ++round) {
    int64_t mid = lo + (hi - lo) / 2;
    base::Result<std::pair<int64_t, int64_t>> p = Probe(mid, hi);
    if (p && p->second <= target) {
      lo = p->first;
    } else {
      hi = mid;
    }
  }
  return Restart(lo, target);
}

}  // namespace

// Closing this decoder leaves the source open.
DecoderResult NewVorbisTrack(std::shared_ptr<base::io::ReadSeeker> src, int64_t size) {
  return Guard(kComponent, PanicStyle::kVorbis, [&]() -> DecoderResult {
    auto d = std::make_unique<VorbisTrack>(std::move(src), size);
    SONAVEL_RETURN_IF_ERROR(d->Open());
    return std::unique_ptr<PCMDecoder>(std::move(d));
  });
}

DecoderResult OpenVorbisSeekable(std::shared_ptr<base::io::ReadSeekCloser> src) {
  // Leaves the source at its end, which does no harm as Open seeks to the start first.
  SONAVEL_ASSIGN_OR_RETURN(int64_t size, src->Seek(0, base::io::Whence::kEnd));
  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<PCMDecoder> d, NewVorbisTrack(src, size));
  return WithCloser(std::move(d), src);
}

}  // namespace sonavel::decode
