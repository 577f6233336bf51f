// The live Vorbis decoder: the checked pages of the gate, split into packets
// of the first Vorbis stream (and of every chained link after it), decoded
// by libavcodec. The end of a link is cut at its last granule and a link
// whose first granule is smaller than what its first page decodes to starts
// with those leading frames dropped, as the streams' encoders mean them.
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
constexpr size_t kMaxHold = 2097152;  // samples held while a link's first granule is awaited

base::Error Corrupt(std::string_view detail) {
  return base::Errorf("{}: {}", CorruptData("Vorbis"), detail);
}

// Keeps the first failure of the gate other than the end: the page reader
// over it sees every failure as the end of the input.
class Recorder final : public base::io::Reader {
 public:
  explicit Recorder(base::io::Reader* r) : r_(r) {}
  base::io::ReadResult Read(std::span<std::byte> b) override {
    base::io::ReadResult res = r_->Read(b);
    if (res.err && !base::io::IsEOF(res.err) && !err) err = res.err;
    return res;
  }
  base::Error err;

 private:
  base::io::Reader* r_;  // not owned
};

bool IsVorbisIdent(std::span<const std::byte> b) {
  return b.size() >= 7 && U8(b[0]) == 1 && std::memcmp(b.data() + 1, "vorbis", 6) == 0;
}

class Vorbis final : public PCMDecoder {
 public:
  explicit Vorbis(std::shared_ptr<base::io::ReadCloser> src)
      : src_(std::move(src)), gate_(src_), rec_(&gate_), br_(&rec_, 4096), o_(&br_) {}

  base::Error Open() {
    SONAVEL_RETURN_IF_ERROR(Link());
    format_ = {codec_.Rate(), codec_.Channels()};
    return CheckFormat(format_.SampleRate, format_.Channels);
  }

  base::Error Close() override { return src_->Close(); }
  decode::Format Format() const override { return format_; }
  base::io::ReadResult Read(std::span<float> out) override {
    return Guard(kComponent, PanicStyle::kVorbis, [&] { return ReadInner(out); });
  }

 private:
  struct Packet {
    std::span<const std::byte> bytes;
    bool pageEnd = false;  // no later packet ends on its page: the granule is its end
  };

  // The input's failure in place of the page reader's end.
  base::Error InputError(base::Error e) {
    if (base::io::IsEOF(e) && rec_.err) return rec_.err;
    return e;
  }

  base::Error NextPage() {
    for (;;) {
      base::Result<OggPage> p = o_.Next();
      if (!p) return InputError(p.error());
      bool bos = p->flags & 0x02;
      // A new link, whose headers come next: the first Vorbis stream, a
      // link after the end of the last one, or one that replaces it while
      // it plays (a restarted encoder). Other Vorbis streams beside the
      // first one while its headers are read are skipped.
      if (bos && IsVorbisIdent(p->payload) &&
          (!stream_ || ended_ || (p->serial != serial_ && !inHeaders_))) {
        serial_ = p->serial;
        stream_ = true;
        ended_ = false;
        newLink_ = true;
        fresh_ = true;
      } else if (!stream_ || p->serial != serial_) {
        continue;  // another logical stream
      }
      bool cont = p->flags & 0x01;
      if (fresh_) {
        asm_.drop = cont;
      } else if (p->seq != lastSeq_ + 1 || cont != asm_.inPacket) {
        // A gap: the partial packet is lost and the next block has nothing
        // to overlap with; the position is taken again from the next granule.
        asm_.drop = cont;
        asm_.pkt.clear();
        codec_.Forget();
        abs_ = -1;
      }
      fresh_ = false;
      asm_.inPacket = cont;
      page_ = *p;
      havePage_ = true;
      asm_.seg = asm_.off = 0;
      lastSeq_ = p->seq;
      if (p->flags & 0x04) ended_ = true;
      return {};
    }
  }

  // The next packet of the current link; `header`: only its first 7 bytes
  // are kept (the comment packet, which is never decoded).
  base::Result<Packet> NextPacket(bool header) {
    asm_.pkt.clear();
    for (;;) {
      if (!havePage_) SONAVEL_RETURN_IF_ERROR(NextPage());
      if (newLink_ && !inHeaders_) return Packet{};  // the caller reads the new link's headers
      SONAVEL_ASSIGN_OR_RETURN(bool done, asm_.Next(page_, header));
      if (done) return Packet{asm_.cur, !asm_.EndsLater(page_)};
      havePage_ = false;
    }
  }

  // Reads the three headers of the link that starts here and sets the
  // decoder up for it.
  base::Error Link() {
    inHeaders_ = true;
    std::vector<std::byte> ident;
    for (int i = 0; i < 3; ++i) {
      base::Result<Packet> p = NextPacket(i == 1);
      if (!p) {
        inHeaders_ = false;
        base::Error e = InputError(p.error());
        return base::io::IsEOF(e) || base::Is(e, base::io::ErrUnexpectedEOF)
                   ? Corrupt("missing header")
                   : e;
      }
      std::span<const std::byte> b = p->bytes;
      if (b.empty() || U8(b[0]) != 2 * i + 1) {
        inHeaders_ = false;
        return Corrupt("missing header");
      }
      if (i == 0) ident.assign(b.begin(), b.end());
      if (i == 2) {
        inHeaders_ = false;
        SONAVEL_RETURN_IF_ERROR(codec_.Open(ident, b));
      }
    }
    newLink_ = false;
    hold_ = true;
    pre_.clear();
    preOff_ = 0;
    abs_ = -1;
    return {};
  }

  // Decodes packets until some samples are waiting.
  base::Error Fill() {
    while (pending_ == 0 && (hold_ || preOff_ == pre_.size())) {
      SONAVEL_ASSIGN_OR_RETURN(Packet p, NextPacket(false));
      if (newLink_) {
        if (hold_ && preOff_ < pre_.size()) {
          hold_ = false;  // a link that never told its position: its samples play first
          continue;
        }
        SONAVEL_RETURN_IF_ERROR(Link());
        decode::Format now{codec_.Rate(), codec_.Channels()};
        if (now != format_) {
          // A chained link in another format: say so before its samples.
          SONAVEL_RETURN_IF_ERROR(CheckFormat(now.SampleRate, now.Channels));
          format_ = now;
          return ErrFormatChanged;
        }
        continue;
      }
      if (p.bytes.empty() || (U8(p.bytes[0]) & 1)) continue;  // empty, or a header packet
      size_t n = 0;
      if (codec_.Decode(p.bytes, n)) {
        // A damaged packet: played over, as after a gap.
        codec_.Forget();
        abs_ = -1;
        continue;
      }
      const int64_t granule = p.pageEnd ? page_.granule : -1;
      const bool last = p.pageEnd && (page_.flags & 0x04);
      const size_t ch = static_cast<size_t>(codec_.Channels());
      if (hold_ && pre_.size() + n * ch <= kMaxHold) {
        size_t at = pre_.size();
        pre_.resize(at + n * ch);
        codec_.Interleave(0, n, pre_.data() + at);
        if (granule < 0) continue;
        hold_ = false;
        int64_t have = static_cast<int64_t>(pre_.size() / ch);
        if (last) {
          pre_.resize(static_cast<size_t>(std::clamp<int64_t>(granule, 0, have)) * ch);
        } else if (have > granule) {
          preOff_ = static_cast<size_t>(have - granule) * ch;
        }
        abs_ = granule;
        continue;
      }
      hold_ = false;  // no granule in sight: what was held plays first
      if (last && granule >= 0 && abs_ >= 0) {
        n = static_cast<size_t>(std::clamp<int64_t>(granule - abs_, 0, static_cast<int64_t>(n)));
      }
      if (granule >= 0) {
        abs_ = granule;
      } else if (abs_ >= 0) {
        abs_ += static_cast<int64_t>(n);
      }
      pending_ = n;
      pendingOff_ = 0;
    }
    return {};
  }

  base::io::ReadResult ReadInner(std::span<float> out) {
    if (base::Error e = Fill()) {
      if (base::io::IsEOF(e) || base::Is(e, base::io::ErrUnexpectedEOF)) {
        return {0, base::io::EOFError()};
      }
      return {0, e};
    }
    const size_t ch = static_cast<size_t>(format_.Channels);
    if (out.size() < ch) return {0, ErrShortBuffer};
    if (preOff_ < pre_.size()) {
      size_t n = std::min(pre_.size() - preOff_, out.size() / ch * ch);
      std::copy_n(pre_.begin() + static_cast<std::ptrdiff_t>(preOff_), n, out.begin());
      preOff_ += n;
      if (preOff_ == pre_.size()) pre_.clear(), preOff_ = 0;
      return {n, {}};
    }
    size_t frames = std::min(pending_, out.size() / ch);
    codec_.Interleave(pendingOff_, frames, out.data());
    pendingOff_ += frames;
    pending_ -= frames;
    return {frames * ch, {}};
  }

  std::shared_ptr<base::io::ReadCloser> src_;  // closed by Close
  OggGate gate_;
  Recorder rec_;
  BufReader br_;
  OggReader o_;
  VorbisCodec codec_;
  decode::Format format_;

  uint32_t serial_ = 0;
  bool stream_ = false, ended_ = false, newLink_ = false, inHeaders_ = false;
  OggPage page_;
  bool havePage_ = false, fresh_ = true;
  uint32_t lastSeq_ = 0;
  VorbisPacketAssembly asm_;

  // A link's first samples, interleaved, until its first granule places them.
  bool hold_ = false;
  std::vector<float> pre_;
  size_t preOff_ = 0;
  int64_t abs_ = -1;  // the link's frame position after the last packet; -1 unknown
  // Frames of the last packet not handed out yet (in the decoder's planes).
  size_t pending_ = 0, pendingOff_ = 0;
};

}  // namespace

DecoderResult NewVorbis(std::shared_ptr<base::io::ReadCloser> src) {
  return Guard(kComponent, PanicStyle::kVorbis, [&]() -> DecoderResult {
    auto d = std::make_unique<Vorbis>(std::move(src));
    SONAVEL_RETURN_IF_ERROR(d->Open());
    return std::unique_ptr<PCMDecoder>(std::move(d));
  });
}

DecoderResult OpenVorbis(std::shared_ptr<base::io::Reader> r) {
  return NewVorbis(std::make_shared<ReaderOnly>(std::move(r)));
}

}  // namespace sonavel::decode
