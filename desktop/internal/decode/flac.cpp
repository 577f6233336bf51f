// The live FLAC decoder: native FLAC (behind an ID3v2 tag too) and the
// shared reading, resynchronisation and sample conversion.
#include <algorithm>
#include <cstring>

#include "decode/backend.h"
#include "decode/flac_decoder.h"
#include "decode/formats.h"

namespace sonavel::decode {

namespace flac {

namespace {
// Turns a FLAC byte stream, native or Ogg, into interleaved floats. Open parses the headers and
// fixes the first format; Read then drains the frame in cur_ from index pos_ and calls Fetch for
// another once it is used up. Both containers meet in Fetch, so conversion and format changes are
// handled once for the two. The first error from Fetch stays in err_ and answers every later Read.
constexpr std::string_view kComponent = "decode.flac";
constexpr int kMaxBad = 64;
constexpr int64_t kResync = 1048576;
constexpr int kMaxBlocks = 1024;
constexpr uint32_t kMaxMeta = 1 << 20;

base::Error Bad(std::string_view detail) {
  return base::Errorf("{}: {}", CorruptData("FLAC"), detail);
}
// Counts a cut in the middle of a read as an end too, so that a stream broken off inside a frame
// or header can finish as a plain EOF.
bool Ended(const base::Error& e) {
  return base::io::IsEOF(e) || base::Is(e, base::io::ErrUnexpectedEOF);
}
}  // namespace

base::io::ReadResult Bytes::Read(std::span<std::byte> out) {
  if (at_ >= b_.size()) return {0, base::io::EOFError()};
  size_t k = std::min(out.size(), b_.size() - at_);
  std::memcpy(out.data(), b_.data() + at_, k);
  at_ += k;
  return {k, {}};
}

Decoder::Decoder(std::shared_ptr<base::io::Reader> src)
    : src_(std::move(src)), br_(src_.get(), 8192), packetBuf_(&packet_, 8192) {}

base::Error Decoder::Open() {
  base::Error err = Guard(kComponent, PanicStyle::kFLAC, [&] { return OpenInner(); });
  // Corrupt-data errors already name the format. Other failures, a source error or an early end
  // included, gain the header context here.
  if (err && !base::Is(err, ErrCorrupt))
    err = base::Errorf("{}: header: {}", CorruptData("FLAC"), err);
  if (err) return err;
  format_ = {info_.rate, info_.channels};
  return {};
}

base::Error Decoder::OpenInner() {
  // Peeking leaves the magic in the buffer for whichever parser is chosen. Input shorter than four
  // bytes matches neither branch and fails in ReadNativeHeader's first read.
  BufReader::PeekResult p = br_.Peek(4);
  std::string_view head(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
  if (head == "OggS") return OpenOgg();
  if (head.substr(0, 3) == "ID3") SONAVEL_RETURN_IF_ERROR(SkipID3());
  return ReadNativeHeader();
}

base::Error Decoder::SkipID3() {
  std::byte h[10];
  base::io::ReadResult r = ReadFull(br_, h);
  if (r.err) return r.err;
  // Each size byte carries seven bits: 00 00 02 01 gives 2 * 128 + 1 = 257. The size leaves out
  // the ten-byte footer that flag 0x10 announces, so it is added below.
  int64_t size = int64_t(U8(h[6]) & 0x7F) << 21 | int64_t(U8(h[7]) & 0x7F) << 14 |
                 int64_t(U8(h[8]) & 0x7F) << 7 | int64_t(U8(h[9]) & 0x7F);
  if (U8(h[5]) & 0x10) size += 10;
  return SkipBytes(br_, size);
}

base::Error Decoder::ReadNativeHeader() {
  std::byte magic[4];
  base::io::ReadResult r = ReadFull(br_, magic);
  if (r.err) return r.err;
  if (std::memcmp(magic, "fLaC", 4) != 0) return Bad("not a FLAC stream");
  for (int i = 0; i < kMaxBlocks; ++i) {
    std::byte h[4];
    r = ReadFull(br_, h);
    if (r.err) return r.err;
    bool last = U8(h[0]) & 0x80;
    int type = U8(h[0]) & 0x7F;
    uint32_t length = uint32_t(U8(h[1])) << 16 | uint32_t(U8(h[2])) << 8 | U8(h[3]);
    // Frame parsing takes info_ as input, so STREAMINFO has to come before anything else.
    if (i == 0 && (type != 0 || length < 34)) return Bad("first block is not STREAMINFO");
    if (type == 127) return Bad("invalid metadata block type");
    SONAVEL_RETURN_IF_ERROR(ReadBlock(type, length));
    if (last) return {};
  }
  return Bad("too many metadata blocks");
}

base::Error Decoder::ReadBlock(int type, uint32_t length) {
  if (type == 0) {
    // ReadNativeHeader checks the length of the first block only; a repeated STREAMINFO is checked
    // here.
    if (length < 34) return Bad("short STREAMINFO");
    std::byte b[34];
    base::io::ReadResult r = ReadFull(br_, b);
    if (r.err) return r.err;
    SONAVEL_ASSIGN_OR_RETURN(info_, ParseStreamInfo(b));
    return SkipBytes(br_, length - 34);
  }
  if (type == 4) {
    // The 24-bit length allows almost 16 MiB, so at most 1 MiB is held in memory. The rest is
    // skipped to keep the reader aligned on the next block header.
    uint32_t keep = std::min(length, kMaxMeta);
    meta_.resize(keep);
    base::io::ReadResult r = ReadFull(br_, meta_);
    if (r.err) return r.err;
    FoundTitle(CommentTitle(meta_));
    return SkipBytes(br_, length - keep);
  }
  return SkipBytes(br_, length);
}

void Decoder::FoundTitle(const std::string& t) {
  // A chained stream that repeats the current title does not report it again. Titles found before
  // a sink is set wait in pending_, where a newer one replaces an older one.
  if (t.empty() || t == last_) return;
  last_ = t;
  if (sink_) {
    sink_(t);
  } else {
    pending_ = t;
  }
}

void Decoder::SetTitleSink(std::function<void(const std::string&)> sink) {
  sink_ = std::move(sink);
  if (sink_ && !pending_.empty()) {
    // Emptied before the call, so a waiting title is delivered once even if another sink is set
    // later.
    std::string t = std::move(pending_);
    pending_.clear();
    sink_(t);
  }
}

base::Result<const FLACFrame*> Decoder::ParseFrame(BufReader& r) {
  return Guard(kComponent, PanicStyle::kFLAC, [&] { return dec_.Decode(r, info_); });
}

base::Error Decoder::BadFrame() {
  // NextNativeFrame clears the count on each good frame, so this limits failures in a row: 64 are
  // tolerated and the next one ends decoding.
  if (++bad_ > kMaxBad) return Bad("too many bad frames");
  return {};
}

base::Result<const FLACFrame*> Decoder::NextNativeFrame() {
  for (;;) {
    BufReader::PeekResult p = br_.Peek(4);
    // Fewer than two bytes cannot hold a frame sync. A real source error is passed on; otherwise a
    // stray last byte is dropped and the stream ends.
    if (p.bytes.size() < 2) {
      return p.err && !base::io::IsEOF(p.err) ? p.err : base::Error(base::io::EOFError());
    }
    uint8_t b0 = U8(p.bytes[0]), b1 = U8(p.bytes[1]);
    // The two accepted second bytes differ only in the lowest bit, which tells fixed from variable
    // block size.
    if (b0 == 0xFF && (b1 == 0xF8 || b1 == 0xF9)) {
      base::Result<const FLACFrame*> f = ParseFrame(br_);
      if (f) {
        bad_ = 0;
        skipped_ = 0;
        return f;
      }
      // A last frame that is cut short is dropped and reported as the end, not as corruption. If
      // bytes remain after the failure, it counts as a bad frame and the scan goes on.
      if (Ended(f.error()) && br_.Peek(1).bytes.empty()) return base::io::EOFError();
      if (!Ended(f.error()) && !base::Is(f.error(), ErrCorrupt))
        return f.error();  // the source failed
      SONAVEL_RETURN_IF_ERROR(BadFrame());
      continue;
    }
    // The new header replaces info_ before its frames are parsed. If the rate or channel count
    // differs, Read notices it at the first new frame.
    if (p.bytes.size() == 4 && std::memcmp(p.bytes.data(), "fLaC", 4) == 0) {
      base::Error err = ReadNativeHeader();  // a chained stream
      if (err && Ended(err)) return base::io::EOFError();
      if (err) return err;
      continue;
    }
    // Moves by a single byte so that a sync at any offset is found. skipped_ is cleared by a good
    // frame, not by a mere sync match.
    br_.Discard(1);
    if (++skipped_ > kResync) return Bad("no frame within the resync limit");
  }
}

void Decoder::SetCurrent(const FLACFrame* f, size_t index) {
  cur_ = f;
  pos_ = index;
  curFmt_ = {f->header.rate, f->header.Channels()};
  // Maps full scale to -1 … 1: at 16 bits the factor is 1/32768, so -32768 becomes -1 and 32767
  // lands just below 1.
  scale_ = 1.0f / static_cast<float>(uint64_t(1) << (f->header.bps - 1));
}

base::Error Decoder::Fetch() {
  base::Result<const FLACFrame*> f = IsOgg() ? NextOggFrame() : NextNativeFrame();
  if (!f) return f.error();
  SetCurrent(*f, 0);
  return {};
}

base::io::ReadResult Decoder::Read(std::span<float> out) {
  if (err_) return {0, err_};
  size_t written = 0;
  for (;;) {
    if (cur_) {
      // The frame stays in cur_ with pos_ untouched, so the Read after ErrFormatChanged starts
      // with its first sample and nothing is lost.
      if (curFmt_ != format_) {
        if (written > 0) return {written, {}};
        format_ = curFmt_;
        return {0, ErrFormatChanged};
      }
      size_t ch = static_cast<size_t>(curFmt_.Channels);
      size_t n = static_cast<size_t>(cur_->header.blockSize);
      if (ch == 2) {  // the common case, in a loop the compiler vectorises
        // k counts sample frames, not floats. With a block of 4096, pos_ at 3000 and 1000 floats
        // free, it is min(1096, 500) = 500, which fills the buffer and leaves 596 frames for the
        // next call.
        size_t k = std::min(n - pos_, (out.size() - written) / 2);
        const int32_t* l = cur_->samples[0].data() + pos_;
        const int32_t* r = cur_->samples[1].data() + pos_;
        float* o = out.data() + written;
        for (size_t i = 0; i < k; ++i) {
          o[2 * i] = static_cast<float>(l[i]) * scale_;
          o[2 * i + 1] = static_cast<float>(r[i]) * scale_;
        }
        pos_ += k;
        written += 2 * k;
      }
      // Handles the other channel counts. After the stereo loop it does nothing, as either the
      // block is used up or less than one pair fits.
      while (pos_ < n && out.size() - written >= ch) {
        for (size_t c = 0; c < ch; ++c) {
          out[written++] = static_cast<float>(cur_->samples[c][pos_]) * scale_;
        }
        ++pos_;
      }
      if (pos_ < n) {  // the buffer is full, or holds less than one sample frame
        if (written == 0) return {0, ErrShortBuffer};
        return {written, {}};
      }
      cur_ = nullptr;
      // Returns before fetching, so samples already converted do not wait for a slow live source.
      if (written > 0) return {written, {}};
    }
    // Tested before Fetch so that a buffer too small for one sample frame consumes no input. This
    // error is not kept in err_, so a larger buffer can carry on.
    if (out.size() - written < static_cast<size_t>(std::max(format_.Channels, 1))) {
      if (written == 0) return {0, ErrShortBuffer};
      return {written, {}};
    }
    if (base::Error e = Fetch()) {
      err_ = e;
      if (written == 0) return {0, e};
      return {written, {}};
    }
  }
}

}  // namespace flac

DecoderResult OpenFLAC(std::shared_ptr<base::io::Reader> r) {
  auto d = std::make_unique<flac::Decoder>(std::move(r));
  SONAVEL_RETURN_IF_ERROR(d->Open());
  return std::unique_ptr<PCMDecoder>(std::move(d));
}

}  // namespace sonavel::decode
