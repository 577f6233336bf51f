// Joining a live MP3 stream at an arbitrary byte.
#include <algorithm>
#include <cstring>

#include "decode/backend.h"
#include "decode/mp3_frame.h"

namespace sonavel::decode {

namespace {

// Layer III bitrates in kbit/s by index (0 and 15 are refused).
constexpr int kBitrateV1[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kBitrateV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr int kRateV1[3] = {44100, 48000, 32000};
constexpr int kRateV2[3] = {22050, 24000, 16000};

constexpr int64_t kMaxTag = 2 * 1024 * 1024;
constexpr int kSearchPositions = 65536;  // candidates 0 … 65536
constexpr int kMaxPrimed = 32;

base::Error NoSync() { return base::Errorf("{} before the end of the stream", ErrNoSync); }

// The read-ahead reader over the live stream. Offsets below are relative to
// `off_`, so compaction never moves what they point at.
class MP3Join final : public base::io::Reader {
 public:
  explicit MP3Join(std::shared_ptr<base::io::Reader> src) : src_(std::move(src)) {}

  base::io::ReadResult Read(std::span<std::byte> out) override {
    if (off_ < buf_.size()) {
      size_t k = std::min(out.size(), buf_.size() - off_);
      std::memcpy(out.data(), buf_.data() + off_, k);
      off_ += k;
      if (off_ == buf_.size()) {
        std::vector<std::byte>().swap(buf_);
        off_ = 0;
      }
      return {k, {}};
    }
    return src_->Read(out);
  }

  base::Error Join();

 private:
  size_t Have() const { return buf_.size() - off_; }
  std::span<const std::byte> At(size_t rel, size_t n) const {
    return std::span<const std::byte>(buf_).subspan(off_ + rel, n);
  }
  base::Error Fill(size_t n);
  base::Error SkipID3();
  base::Result<bool> Chain();
  void Prime();

  std::shared_ptr<base::io::Reader> src_;
  std::vector<std::byte> buf_;
  size_t off_ = 0;
};

// Makes sure `n` bytes lie after `off_`. A short read keeps what arrived and
// reports ErrEOF; other read errors are returned unchanged.
base::Error MP3Join::Fill(size_t n) {
  if (Have() >= n) return {};
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  size_t old = buf_.size();
  size_t want = n - Have();
  buf_.resize(old + want);
  base::io::ReadResult r = ReadFull(*src_, std::span(buf_).subspan(old, want));
  buf_.resize(old + r.n);
  if (!r.err) return {};
  if (base::io::IsEOF(r.err) || base::Is(r.err, base::io::ErrUnexpectedEOF)) {
    return base::io::EOFError();
  }
  return r.err;
}

base::Error MP3Join::SkipID3() {
  base::Error err = Fill(10);
  if (err) return base::io::IsEOF(err) ? base::Error() : err;
  std::span<const std::byte> h = At(0, 10);
  if (std::memcmp(h.data(), "ID3", 3) != 0) return {};
  for (int i = 6; i < 10; ++i) {
    if (U8(h[i]) >= 0x80) return {};  // not synchsafe: the sync search walks over it
  }
  int64_t total = 10 + (int64_t(U8(h[6])) << 21 | int64_t(U8(h[7])) << 14 | int64_t(U8(h[8])) << 7 |
                        int64_t(U8(h[9])));
  if (U8(h[5]) & 0x10) total += 10;
  if (total - 10 > kMaxTag) return base::Errorf("{}: ID3v2 tag of {} bytes", ErrNoSync, total);
  buf_.clear();
  off_ = 0;
  err = SkipBytes(*src_, total - 10);
  if (!err) return {};
  if (base::io::IsEOF(err) || base::Is(err, base::io::ErrUnexpectedEOF)) return NoSync();
  return err;
}

// Four agreeing headers from the candidate at `off_`; a stream of one to
// three whole frames that ends exactly after them passes too.
base::Result<bool> MP3Join::Chain() {
  std::optional<MP3Head> first = ParseMP3Head(At(0, 4));
  if (!first) return false;
  size_t pos = static_cast<size_t>(first->frameLen);
  for (int k = 1; k < 4; ++k) {
    base::Error err = Fill(pos + 4);
    if (err) {
      if (!base::io::IsEOF(err)) return err;
      return Have() == pos;
    }
    std::optional<MP3Head> h = ParseMP3Head(At(pos, 4));
    if (!h || h->key != first->key) return false;
    pos += static_cast<size_t>(h->frameLen);
  }
  return true;
}

// Silences the leading frames whose bit reservoir reaches before the join,
// by rewriting their side information in the look-ahead buffer.
void MP3Join::Prime() {
  int reservoir = 0;
  size_t pos = 0;
  for (int i = 0; i < kMaxPrimed; ++i) {
    if (Fill(pos + 4)) return;
    std::optional<MP3Head> h = ParseMP3Head(At(pos, 4));
    if (!h || Fill(pos + static_cast<size_t>(h->frameLen))) return;
    std::byte* side = buf_.data() + off_ + pos + static_cast<size_t>(h->sideOff);
    int mdb = h->lsf ? U8(side[0]) : (U8(side[0]) << 1 | U8(side[1]) >> 7);
    if (mdb <= reservoir) return;
    int clamp = std::min(reservoir, h->lsf ? 255 : 511);
    std::memset(side, 0, static_cast<size_t>(h->sideLen));
    if (h->lsf) {
      side[0] = std::byte(clamp);
    } else {
      side[0] = std::byte(clamp >> 1);
      side[1] = std::byte((clamp & 1) << 7);
    }
    reservoir = h->mainLen + clamp;
    pos += static_cast<size_t>(h->frameLen);
  }
}

base::Error MP3Join::Join() {
  SONAVEL_RETURN_IF_ERROR(SkipID3());
  for (int i = 0; i <= kSearchPositions; ++i) {
    if (base::Error err = Fill(4)) return base::io::IsEOF(err) ? NoSync() : err;
    base::Result<bool> ok = Chain();
    if (!ok) return ok.error();
    if (*ok) {
      Prime();
      return {};
    }
    off_ += 1;
  }
  return base::Errorf("{} in {} bytes", ErrNoSync, kSearchPositions);
}

}  // namespace

std::optional<MP3Head> ParseMP3Head(std::span<const std::byte> b) {
  if (b.size() < 4) return std::nullopt;
  uint8_t b1 = U8(b[1]), b2 = U8(b[2]), b3 = U8(b[3]);
  if (U8(b[0]) != 0xFF || (b1 & 0xE0) != 0xE0) return std::nullopt;
  int version = (b1 >> 3) & 3;
  if (version != 3 && version != 2) return std::nullopt;  // MPEG-2.5 and reserved
  if (((b1 >> 1) & 3) != 1) return std::nullopt;          // Layer III only
  int brIndex = b2 >> 4, srIndex = (b2 >> 2) & 3;
  if (brIndex == 0 || brIndex == 15 || srIndex == 3 || (b3 & 3) == 2) return std::nullopt;
  MP3Head h;
  h.lsf = version == 2;
  h.bitrate = h.lsf ? kBitrateV2[brIndex] : kBitrateV1[brIndex];
  h.rate = h.lsf ? kRateV2[srIndex] : kRateV1[srIndex];
  int padding = (b2 >> 1) & 1;
  h.frameLen = (h.lsf ? 72000 : 144000) * h.bitrate / h.rate + padding;
  h.sideOff = (b1 & 1) == 0 ? 6 : 4;
  bool mono = (b3 >> 6) == 3;
  h.sideLen = h.lsf ? (mono ? 9 : 17) : (mono ? 17 : 32);
  h.mainLen = h.frameLen - h.sideOff - h.sideLen;
  if (h.mainLen < 0) return std::nullopt;
  h.key = static_cast<uint8_t>((b1 & 0x1E) | ((b2 & 0x0C) << 4));
  h.spf = h.lsf ? 576 : 1152;
  return h;
}

base::Result<std::unique_ptr<base::io::Reader>> JoinMP3(std::shared_ptr<base::io::Reader> src) {
  auto j = std::make_unique<MP3Join>(std::move(src));
  SONAVEL_RETURN_IF_ERROR(j->Join());
  return std::unique_ptr<base::io::Reader>(std::move(j));
}

}  // namespace sonavel::decode
