// Ogg page reading and the live Vorbis gate.
#include <algorithm>
#include <cstring>

#include "decode/backend.h"
#include "decode/ogg.h"

namespace sonavel::decode {

namespace {
constexpr int64_t kResync = 1 << 20;
constexpr int kMaxBad = 64;
constexpr int64_t kCommentLimit = 8 << 20;
constexpr int64_t kPacketLimit = 1 << 20;
}  // namespace

// ---- OggReader ----

base::Error OggReader::Drop(int64_t bytes, int64_t& skipped) {
  ++bad_;
  skipped += bytes;
  // The 64th bad page is still tolerated and the 65th fails. `bad_` lives on between calls of
  // Next, while `skipped` starts at 0 in each call.
  if (bad_ > kMaxBad || skipped > kResync) {
    return base::Errorf("{}: {}", CorruptData("Ogg"), ErrNoOggPage);
  }
  return {};
}

std::span<const std::byte> OggReader::RawHeader() const {
  return std::span<const std::byte>(hdr_).first(hdrLen_);
}

base::Result<OggPage> OggReader::Next() {
  int64_t skipped = 0;
  for (;;) {
    // Sync on "OggS".
    BufReader::PeekResult p = r_->Peek(4);
    if (p.bytes.size() < 4) return base::io::EOFError();
    if (std::memcmp(p.bytes.data(), "OggS", 4) != 0) {
      // Looks only at bytes already buffered. The search starts at 1 because offset 0 has just
      // failed to match, and it stops at an 'O', so a page mark cut off by the end of the buffer
      // is kept.
      std::span<const std::byte> all = r_->Peek(r_->Buffered()).bytes;
      size_t next = 1;
      while (next < all.size() && all[next] != std::byte{'O'}) ++next;
      r_->Discard(next);
      skipped += static_cast<int64_t>(next);
      if (skipped > kResync) return base::Errorf("{}: {}", CorruptData("Ogg"), ErrNoOggPage);
      continue;
    }
    if (ReadFull(*r_, std::span(hdr_).first(27)).err) return base::io::EOFError();
    // For an unknown version only the fixed 27 bytes are consumed, and the search for a mark goes
    // on right behind them.
    if (U8(hdr_[4]) != 0) {
      SONAVEL_RETURN_IF_ERROR(Drop(27, skipped));
      continue;
    }
    size_t nseg = U8(hdr_[26]);
    if (ReadFull(*r_, std::span(hdr_).subspan(27, nseg)).err) return base::io::EOFError();
    size_t bodyLen = 0;
    // At most 255 segments of 255 bytes make 65025, the size of `body_`; the header is at most 27
    // + 255 = 282, the size of `hdr_`.
    for (size_t i = 0; i < nseg; ++i) bodyLen += U8(hdr_[27 + i]);
    if (ReadFull(*r_, std::span(body_).first(bodyLen)).err) return base::io::EOFError();
    hdrLen_ = 27 + nseg;

    uint32_t stored = LE32(hdr_.data() + 22);
    // The checksum is computed with its own field set to zero. The field is put back below,
    // because the gate sends these header bytes on unchanged.
    std::memset(hdr_.data() + 22, 0, 4);
    uint32_t crc = OggCRC(std::span(hdr_).first(hdrLen_));
    crc = OggCRC(std::span(body_).first(bodyLen), crc);
    for (int i = 0; i < 4; ++i) hdr_[22 + static_cast<size_t>(i)] = std::byte(stored >> (8 * i));
    // By now the body has been consumed too, so an "OggS" inside a damaged page is not taken for a
    // page start.
    if (crc != stored) {
      SONAVEL_RETURN_IF_ERROR(Drop(static_cast<int64_t>(hdrLen_ + bodyLen), skipped));
      continue;
    }
    bad_ = 0;
    OggPage page;
    page.flags = U8(hdr_[5]);
    page.granule = static_cast<int64_t>(LE64(hdr_.data() + 6));
    page.crc = stored;
    page.serial = LE32(hdr_.data() + 14);
    page.seq = LE32(hdr_.data() + 18);
    page.lacing = std::span(reinterpret_cast<const uint8_t*>(hdr_.data() + 27), nseg);
    page.payload = std::span<const std::byte>(body_).first(bodyLen);
    return page;
  }
}

// ---- OggGate ----

base::io::ReadResult OggGate::Recorder::Read(std::span<std::byte> b) {
  base::io::ReadResult r = r_->Read(b);
  // OggReader turns every read failure into the end of input; the error kept here lets Stage
  // report the real cause.
  if (r.err && !base::io::IsEOF(r.err) && !err) err = r.err;
  return r;
}

// `page_` has room for the largest page, so Stage never has to resize it.
OggGate::OggGate(std::shared_ptr<base::io::Reader> src)
    : src_(std::move(src)), br_(&src_, 4096), o_(&br_), page_(27 + 255 + 65025) {}

base::io::ReadResult OggGate::Read(std::span<std::byte> out) {
  if (out.empty()) return {0, {}};
  // Equal positions mean that the staged page is used up. Stage runs only then, and its error is
  // kept and returned by all later reads.
  while (outPos_ == outEnd_) {
    if (err_) return {0, err_};
    if (base::Error e = Stage()) {
      err_ = e;
      return {0, e};
    }
  }
  size_t k = std::min(out.size(), outEnd_ - outPos_);
  std::memcpy(out.data(), page_.data() + outPos_, k);
  outPos_ += k;
  return {k, {}};
}

// A first page whose first packet is a Vorbis identification header: a new
// chained link, whose headers are checked like the first link's.
bool OggGate::StartsVorbisLink(const OggPage& p) const {
  if (!(p.flags & 0x02) || p.payload.size() < 7) return false;
  return U8(p.payload[0]) == 1 && std::memcmp(p.payload.data() + 1, "vorbis", 6) == 0;
}

// Checks one page and then copies it to `page_`. The copy comes last, so no byte of a page that
// fails reaches the reader.
base::Error OggGate::Stage() {
  base::Result<OggPage> next = o_.Next();
  if (!next) {
    if (base::io::IsEOF(next.error()) && src_.err) return src_.err;
    return next.error();
  }
  const OggPage& p = *next;
  if (pages_ == 0 && (p.flags & 0x01)) {
    return base::Errorf("{}: the first page continues a packet", CorruptData("Ogg"));
  }
  // Only a stream whose three headers are done can start a new link. The packet state is reset so
  // that the new headers go through Header again.
  if (pkt_ >= 3 && StartsVorbisLink(p)) {
    // Every link's setup header passes the codebook budget, not only the first's.
    pkt_ = 0;
    open_ = 0;
    hdr_.clear();
    comment_ = CommentWalk();
  }
  ++pages_;
  size_t off = 0;
  for (uint8_t lace : p.lacing) {
    // Counts the open packet across pages. Lacing values 255, 255, 10 make a packet of 520 bytes;
    // a value below 255, even 0, ends it.
    open_ += lace;
    int64_t limit = pkt_ == 1 ? kCommentLimit : kPacketLimit;
    if (open_ > limit)
      return base::Errorf("{}: packet longer than {} bytes", CorruptData("Ogg"), limit);
    if (pkt_ < 3) SONAVEL_RETURN_IF_ERROR(Header(p.payload.subspan(off, lace), lace < 255));
    if (lace < 255) open_ = 0;
    off += lace;
  }
  std::span<const std::byte> raw = o_.RawHeader();
  std::memcpy(page_.data(), raw.data(), raw.size());
  std::memcpy(page_.data() + raw.size(), p.payload.data(), p.payload.size());
  outPos_ = 0;
  outEnd_ = raw.size() + p.payload.size();
  return {};
}

// Collects the identification and setup packets in `hdr_` until they end, but streams the comment
// packet through `comment_`, so a large one is not held in memory.
base::Error OggGate::Header(std::span<const std::byte> seg, bool end) {
  if (pkt_ == 1) {
    comment_.Feed(seg);
  } else {
    hdr_.insert(hdr_.end(), seg.begin(), seg.end());
  }
  if (!end) return {};
  base::Error err;
  if (pkt_ == 0) err = CheckVorbisIdent(hdr_);
  if (pkt_ == 1) err = comment_.Done();
  if (pkt_ == 2) err = CheckVorbisSetup(hdr_);
  ++pkt_;
  hdr_.clear();
  // clear keeps the capacity; the swap frees it once no more headers are expected in this link.
  if (pkt_ == 3) std::vector<std::byte>().swap(hdr_);
  return err;
}

// `pkt` carries an unfinished packet over to the next page, while the caller sets `seg` and `off`
// back to 0 for it.
base::Result<bool> VorbisPacketAssembly::Next(const OggPage& page, bool header) {
  constexpr size_t kMaxPacket = 1 << 20;
  while (seg < page.lacing.size()) {
    size_t lace = page.lacing[seg++];
    std::span<const std::byte> bytes = page.payload.subspan(off, lace);
    off += lace;
    inPacket = lace == 255;
    if (!drop) {
      if (header) {
        // Tops `pkt` up to 7 bytes: with 5 held, at most 2 more are taken, and with 7 held none.
        size_t keep = std::min(bytes.size(), 7 - std::min<size_t>(7, pkt.size()));
        pkt.insert(pkt.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
      } else {
        if (pkt.size() + lace > kMaxPacket) {
          return base::Errorf("{}: packet too long", CorruptData("Vorbis"));
        }
        pkt.insert(pkt.end(), bytes.begin(), bytes.end());
      }
    }
    if (lace == 255) continue;
    // The end of a dropped packet clears the flag, so the packet after it is kept again.
    if (drop) {
      drop = false;
      pkt.clear();
      continue;
    }
    cur.swap(pkt);
    pkt.clear();
    return true;
  }
  return false;
}

bool VorbisPacketAssembly::EndsLater(const OggPage& page) const {
  for (size_t i = seg; i < page.lacing.size(); ++i) {
    if (page.lacing[i] < 255) return true;
  }
  return false;
}

}  // namespace sonavel::decode
