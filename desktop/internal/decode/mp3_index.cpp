// MP3 track files that seek by the index in their head, reopening a live
// decoder at the estimated byte.
#include <algorithm>
#include <cstring>

#include "decode/backend.h"
#include "decode/formats.h"
#include "decode/mp3_frame.h"

namespace sonavel::decode {

namespace {

// Makes an MP3 file seekable without scanning it: the first frame and the Xing, Info or VBRI
// header inside it become an index, and a target sample frame is turned into an estimated byte
// offset. A seek moves the shared source to that byte, builds a new live decoder there and
// discards output up to the target. Because the offset is an estimate, the position reported after
// a seek is the one asked for, not a measured one. Opening runs in a fixed order: read the index,
// then open at frame 0, which moves the source again.
__extension__ typedef __int128 Wide;

// a × b ÷ c without overflow, truncated; 0 for c of 0.
int64_t MulDiv(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return 0;
  return static_cast<int64_t>(Wide(a) * Wide(b) / Wide(c));
}

// The first frame and any header table must lie within this many bytes after the tag; a table that
// runs past them is not used.
constexpr size_t kHeadBytes = 8192;

// The Xing or Info header right after the first frame's side information.
bool ReadXing(std::span<const std::byte> b, size_t at, const MP3Head& h, MP3Index& ix) {
  // For MPEG-1 stereo without a CRC this is 4 + 32 = 36 bytes into the frame.
  size_t c = at + static_cast<size_t>(h.sideOff + h.sideLen);
  if (c + 8 > b.size()) return false;
  if (std::memcmp(b.data() + c, "Xing", 4) != 0 && std::memcmp(b.data() + c, "Info", 4) != 0) {
    return false;
  }
  uint32_t flags = BE32(b.data() + c + 4);
  c += 8;
  // The optional fields are packed in flag order, so c moves on only past a field that is present.
  if ((flags & 1) && c + 4 <= b.size()) {
    ix.frames = ix.spf * int64_t(BE32(b.data() + c));
    c += 4;
  }
  if ((flags & 2) && c + 4 <= b.size()) {
    // A count of 0 keeps the value derived from the file size.
    if (uint32_t v = BE32(b.data() + c)) ix.bytes = v;
    c += 4;
  }
  if ((flags & 4) && c + 100 <= b.size()) {
    ix.toc.assign(reinterpret_cast<const uint8_t*>(b.data() + c),
                  reinterpret_cast<const uint8_t*>(b.data() + c + 100));
  }
  if (ix.frames == -1 && ix.dataEnd >= 0 && ix.bitrate > 0) {
    ix.frames = MulDiv(ix.dataEnd - ix.dataStart - h.frameLen, int64_t(ix.rate) * 8, ix.bitrate);
  }
  return true;
}

// The VBRI header 36 bytes after the first frame's start.
bool ReadVBRI(std::span<const std::byte> b, size_t at, MP3Index& ix) {
  if (at + 62 > b.size() || std::memcmp(b.data() + at + 36, "VBRI", 4) != 0) return false;
  const std::byte* t = b.data() + at + 36;
  ix.bytes = BE32(t + 10);
  ix.frames = ix.spf * int64_t(BE32(t + 14));
  ix.perEntry = ix.spf * int64_t(BE16(t + 24));
  size_t entry = BE16(t + 22), count = BE16(t + 18);
  int64_t scale = BE16(t + 20);
  // Still true without a usable table: the frame is a header frame, and Offset falls back to
  // spreading the byte count evenly.
  if (entry == 0 || entry > 4 || ix.perEntry <= 0) return true;
  if (at + 36 + 26 + count * entry > b.size()) return true;
  const std::byte* p = t + 26;
  for (size_t i = 0; i < count; ++i, p += entry) {
    int64_t v = 0;
    // Entries are big-endian: bytes 03 E8 give 1000, and a scale of 2 makes that 2000 bytes.
    for (size_t k = 0; k < entry; ++k) v = v << 8 | U8(p[k]);
    ix.vbri.push_back(v * scale);
  }
  return true;
}

// The source as the live decoder reads it, noting when a read met its end.
class EndNoting final : public base::io::Reader {
 public:
  explicit EndNoting(std::shared_ptr<base::io::ReadSeeker> r) : r_(std::move(r)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    base::io::ReadResult r = r_->Read(buf);
    if (base::io::IsEOF(r.err)) ended = true;
    return r;
  }
  bool ended = false;

 private:
  std::shared_ptr<base::io::ReadSeeker> r_;
};

class MP3Episode final : public PCMDecoder, public FrameSeeker {
 public:
  MP3Episode(std::shared_ptr<base::io::ReadSeeker> src, MP3Index ix)
      : src_(std::move(src)), ix_(std::move(ix)) {}

  base::Error OpenAt(int64_t target) {
    int64_t off = target <= 0 ? ix_.dataStart : ix_.Offset(target);
    // The seek comes first because NewMP3 already reads from the source while it opens.
    SONAVEL_RETURN_IF_ERROR(src_->Seek(off, base::io::Whence::kStart));
    d_.reset();  // the old decoder never closes the source
    in_ = std::make_shared<EndNoting>(src_);
    SONAVEL_ASSIGN_OR_RETURN(d_, NewMP3(std::make_shared<ReaderOnly>(in_)));
    pos_ = target;
    end_ = false;
    return {};
  }

  base::Error Close() override { return {}; }
  decode::Format Format() const override { return d_ ? d_->Format() : decode::Format{ix_.rate, 2}; }
  int64_t Frames() const override { return ix_.frames; }
  int64_t Position() const override { return pos_; }

  base::io::ReadResult Read(std::span<float> out) override {
    if (end_ || !d_) return {0, base::io::EOFError()};
    base::io::ReadResult r = d_->Read(out);
    pos_ += static_cast<int64_t>(r.n / 2);
    return r;
  }

  base::Error SeekFrame(int64_t target) override {
    // Without a length there is nothing to clamp the target to.
    if (ix_.frames < 0) return ErrCannotSeek;
    target = std::clamp<int64_t>(target, 0, ix_.frames);
    if (target == ix_.frames) {
      pos_ = target;
      end_ = true;
      return {};
    }
    // Frames right after a join may be silenced for want of earlier data, so decoding starts ten
    // frames early. Target 441000 with 1152 samples per frame starts at 429480.
    int64_t start = std::max<int64_t>(0, target - 10 * ix_.spf);
    base::Error err = OpenAt(start);
    // No frame between the offset and the end of the source: the file holds
    // fewer bytes than its head promised (cut short on disk or on the
    // server), which is the end of its audio rather than damage.
    if (base::Is(err, ErrNoSync) && in_ && in_->ended) err = base::io::EOFError();
    skip_.resize(4096);
    // Counts floats, two per sample frame. A failed open skips the loop, which matters because d_
    // may then be empty.
    for (int64_t left = (target - start) * 2; !err && left > 0;) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, int64_t(skip_.size())));
      base::io::ReadResult r = d_->Read(std::span(skip_).first(want));
      left -= static_cast<int64_t>(r.n);
      err = r.err;
    }
    // The audio ended before the target: the seek lands on the end, as one
    // to the frame count does, and the next read reports it.
    if (base::io::IsEOF(err)) {
      pos_ = target;
      end_ = true;
      return {};
    }
    if (err) return err;
    // Replaces the earlier start that OpenAt recorded.
    pos_ = target;
    return {};
  }

 private:
  std::shared_ptr<base::io::ReadSeeker> src_;  // the caller's; never closed here
  MP3Index ix_;
  std::shared_ptr<EndNoting> in_;  // what d_ reads
  std::unique_ptr<PCMDecoder> d_;
  int64_t pos_ = 0;
  bool end_ = false;
  std::vector<float> skip_;
};

}  // namespace

int64_t MP3Index::Offset(int64_t target) const {
  if (frames <= 0 || target <= 0) return dataStart;
  int64_t t = std::min(target, frames);
  if (toc.size() == 100 && bytes > 0) {
    double x = static_cast<double>(t) / static_cast<double>(frames) * 100.0;
    // At t == frames x is 100, one past the table; capping p at 99 makes the interpolation reach
    // 256, the end of the audio.
    int p = std::min(static_cast<int>(x), 99);
    double a = toc[static_cast<size_t>(p)];
    double b = p == 99 ? 256.0 : toc[static_cast<size_t>(p) + 1];
    return dataStart + static_cast<int64_t>((a + (x - p) * (b - a)) / 256.0 * double(bytes));
  }
  if (vbri.empty()) {
    // bytes counts from dataStart, so the header frame is taken off first. With 200417 bytes and a
    // 417-byte header, half the frames map to 417 + 100000.
    if (bytes > 0 && audioStart != dataStart) {
      return audioStart + MulDiv(t, bytes - (audioStart - dataStart), frames);
    }
    if (bitrate <= 0 || rate <= 0) return dataStart;
    // Ten seconds at 128000 bit/s and 44100 Hz: 441000 frames give 160000 bytes.
    return audioStart + MulDiv(bitrate, t, 8) / rate;
  }
  int64_t off = dataStart;
  for (int64_t e : vbri) {
    // With segments of 2000 and 1000 bytes and 11520 frames each, t = 17280 leaves 5760 in the
    // second: 2000 + 500. A target beyond the table gets the sum of the segments.
    if (t < perEntry) return off + MulDiv(t, e, perEntry);
    t -= perEntry;
    off += e;
  }
  return off;
}

base::Result<MP3Index> ReadMP3Index(base::io::ReadSeeker& src, int64_t size) {
  MP3Index ix;
  SONAVEL_RETURN_IF_ERROR(src.Seek(0, base::io::Whence::kStart));
  std::byte head[10];
  base::io::ReadResult r = ReadFull(src, head);
  if (r.err) return r.err;
  if (std::memcmp(head, "ID3", 3) == 0) {
    // The tag size holds seven bits per byte: 00 00 01 00 is 128, so the frames start at 138.
    ix.dataStart = 10 + (int64_t(U8(head[6]) & 0x7F) << 21 | int64_t(U8(head[7]) & 0x7F) << 14 |
                         int64_t(U8(head[8]) & 0x7F) << 7 | int64_t(U8(head[9]) & 0x7F));
    if (U8(head[5]) & 0x10) ix.dataStart += 10;
  }
  SONAVEL_RETURN_IF_ERROR(src.Seek(ix.dataStart, base::io::Whence::kStart));
  std::vector<std::byte> buf(kHeadBytes);
  r = ReadFull(src, buf);
  if (r.err && !base::Is(r.err, base::io::ErrUnexpectedEOF)) return r.err;
  std::span<const std::byte> b = std::span(buf).first(r.n);

  size_t at = 0;
  std::optional<MP3Head> h;
  for (; at + 4 <= b.size(); ++at) {
    h = ParseMP3Head(b.subspan(at));
    if (!h) continue;
    size_t next = at + static_cast<size_t>(h->frameLen);
    // A header counts only if another follows where its frame ends, which weeds out chance matches
    // in junk; one whose successor lies outside the window is accepted alone.
    if (next + 4 > b.size() || ParseMP3Head(b.subspan(next))) break;
    h.reset();
  }
  if (!h) return ErrNoHeadFrame;

  ix.dataStart += static_cast<int64_t>(at);
  ix.rate = h->rate;
  ix.bitrate = int64_t(h->bitrate) * 1000;
  ix.spf = h->spf;
  ix.audioStart = ix.dataStart;
  ix.dataEnd = size;
  if (size >= 0) ix.bytes = size - ix.dataStart;
  // Both readers use the fields set above, so those must be filled first; VBRI is tried only when
  // there is no Xing or Info header.
  bool found = ReadXing(b, at, *h, ix) || ReadVBRI(b, at, ix);
  if (found) {
    ix.audioStart = ix.dataStart + h->frameLen;
  } else if (size >= 0 && ix.bitrate > 0) {
    ix.frames = MulDiv(size - ix.audioStart, int64_t(ix.rate) * 8, ix.bitrate);
  }
  return ix;
}

DecoderResult NewMP3Episode(std::shared_ptr<base::io::ReadSeeker> src, int64_t size) {
  SONAVEL_ASSIGN_OR_RETURN(MP3Index ix, ReadMP3Index(*src, size));
  // Drops even a count found in the header, which makes SeekFrame refuse.
  if (size < 0) ix.frames = -1;
  auto d = std::make_unique<MP3Episode>(std::move(src), std::move(ix));
  SONAVEL_RETURN_IF_ERROR(d->OpenAt(0));
  return std::unique_ptr<PCMDecoder>(std::move(d));
}

}  // namespace sonavel::decode
