// Ogg FLAC: the identification packet, packet assembly over the page reader
// with chain links, and the frame search over packets.
#include <cstring>

#include "decode/backend.h"
#include "decode/flac_decoder.h"

namespace sonavel::decode::flac {

namespace {
// A packet of exactly 1 MiB still fits; past that, Next drops segments and marks the packet
// truncated.
constexpr size_t kMaxPacket = 1 << 20;

base::Error Bad(std::string_view detail) {
  return base::Errorf("{}: {}", CorruptData("FLAC"), detail);
}

// The last bit of the second byte is the blocking strategy, so FF F8 and FF F9 both pass. No valid
// metadata packet starts with FF, since block type 127 is invalid.
bool FrameSync(std::span<const std::byte> p) {
  return p.size() > 1 && U8(p[0]) == 0xFF && (U8(p[1]) & 0xFE) == 0xF8;
}
}  // namespace

Ident ParseIdent(const OggPage& page) {
  Ident id;
  size_t bytes = 0, segs = 0;
  bool ended = false;
  for (uint8_t l : page.lacing) {
    bytes += l;
    ++segs;
    if (l < 255) {
      ended = true;
      break;
    }
  }
  std::span<const std::byte> p = page.payload.first(bytes);
  if (!ended || p.size() < 5 || U8(p[0]) != 0x7F || std::memcmp(p.data() + 1, "FLAC", 4) != 0) {
    return id;
  }
  // From here on the packet claims to be FLAC, so a failed check leaves kBad, which stops the
  // callers, while kOther lets OpenOgg look further.
  id.kind = IdentKind::kBad;
  // More than 50 bytes guarantees the 17 + 34 = 51 that the STREAMINFO subspan below needs. The
  // mask on byte 13 ignores the last-block flag.
  if (p.size() <= 50 || U8(p[5]) != 1 || std::memcmp(p.data() + 9, "fLaC", 4) != 0 ||
      (U8(p[13]) & 0x7F) != 0) {
    return id;
  }
  base::Result<FLACStreamInfo> info = ParseStreamInfo(p.subspan(17, 34));
  if (!info) return id;
  id.kind = IdentKind::kFLAC;
  id.info = *info;
  id.headers = BE16(p.data() + 7);
  id.segs = segs;
  id.bytes = bytes;
  return id;
}

void Demux::Follow(const OggPage& page, const Ident& ident) {
  serial_ = page.serial;
  lastSeq_ = page.seq;
  page_ = page;
  havePage_ = true;
  // Starting behind the identification packet keeps any further packets on the same page for Next.
  seg_ = ident.segs;
  off_ = ident.bytes;
  pkt_.clear();
  partial_ = trunc_ = skipCont_ = false;
  frames = 0;
  link = ident.info;
}

base::Result<bool> Demux::TakePage() {
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(OggPage p, r_->Next());
    if (p.flags & 0x02) {
      Ident id = ParseIdent(p);
      if (id.kind == IdentKind::kFLAC) {
        Follow(p, id);
        return true;
      }
      if (id.kind == IdentKind::kBad) return Bad("Ogg FLAC header");
      // The decoder raises frames for each frame it decodes. While it is 0, another stream's first
      // page can still belong to the opening group of a multiplexed link.
      if (frames == 0 && p.serial != serial_) continue;
      return Bad("Ogg chain changes codec");
    }
    if (p.serial != serial_) continue;
    // After a gap the open packet can't be completed. Dropping it before the continuation test
    // makes a continued page count as one whose start is lost.
    if (p.seq != lastSeq_ + 1) {
      partial_ = false;
      pkt_.clear();
    }
    bool cont = p.flags & 0x01;
    // The rest of a packet whose start was never seen is skipped up to its first lacing value
    // below 255.
    if (cont && !partial_) skipCont_ = true;
    if (!cont && partial_) {
      partial_ = false;
      pkt_.clear();
    }
    lastSeq_ = p.seq;
    page_ = p;
    havePage_ = true;
    seg_ = off_ = 0;
    return false;
  }
}

base::Result<OggPacket> Demux::Next() {
  for (;;) {
    if (!havePage_) {
      SONAVEL_ASSIGN_OR_RETURN(bool newLink, TakePage());
      if (newLink) return OggPacket{{}, false, true};
    }
    while (seg_ < page_.lacing.size()) {
      size_t l = page_.lacing[seg_++];
      std::span<const std::byte> s = page_.payload.subspan(off_, l);
      off_ += l;
      if (skipCont_) {
        if (l < 255) skipCont_ = false;
        continue;
      }
      if (!partial_) {
        partial_ = true;
        trunc_ = false;
        pkt_.clear();
      }
      if (pkt_.size() + l > kMaxPacket) {
        trunc_ = true;
      } else {
        pkt_.insert(pkt_.end(), s.begin(), s.end());
      }
      // A value of 255 means the packet goes on, even into the next page; a 510-byte packet is
      // laced 255, 255, 0.
      if (l < 255) {
        partial_ = false;
        // The returned span views out_, so the bytes stay put until a later packet is swapped in.
        out_.swap(pkt_);
        pkt_.clear();
        return OggPacket{out_, trunc_, false};
      }
    }
    havePage_ = false;
  }
}

base::Error Decoder::OpenOgg() {
  oggReader_ = std::make_unique<OggReader>(&br_);
  ogg_ = std::make_unique<Demux>(oggReader_.get());
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(OggPage p, oggReader_->Next());
    // First pages of all streams precede other pages in Ogg, so the search can end here.
    if (!(p.flags & 0x02)) return Bad("Ogg stream has no FLAC logical stream");
    Ident id = ParseIdent(p);
    if (id.kind == IdentKind::kOther) continue;
    if (id.kind == IdentKind::kBad) return Bad("Ogg FLAC header");
    ogg_->Follow(p, id);
    info_ = id.info;
    for (int i = 0; i < id.headers; ++i) {
      base::Result<OggPacket> pkt = ogg_->Next();
      if (!pkt) {
        if (base::io::IsEOF(pkt.error())) return {};  // the first Read reports it
        return pkt.error();
      }
      if (pkt->newLink) {
        info_ = ogg_->link;
        return {};
      }
      // The header count promised more packets, but this one is already out of the demuxer, so it
      // is decoded now and handed out first.
      if (FrameSync(pkt->data)) {
        if (pkt->trunc) return {};
        base::Result<const FLACFrame*> f = PacketFrame(pkt->data);
        if (f) {
          ++ogg_->frames;
          SetCurrent(*f, 0);
        }
        return {};
      }
      if (pkt->data.size() > 3 && (U8(pkt->data[0]) & 0x7F) == 4) {
        FoundTitle(CommentTitle(pkt->data.subspan(4)));
      }
    }
    return {};
  }
}

// The frame is read from this packet alone, so a damaged one can't run on into the next packet.
base::Result<const FLACFrame*> Decoder::PacketFrame(std::span<const std::byte> pkt) {
  packet_.Set(pkt);
  packetBuf_.Reset(&packet_);
  return ParseFrame(packetBuf_);
}

base::Result<const FLACFrame*> Decoder::NextOggFrame() {
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(OggPacket pkt, ogg_->Next());
    if (pkt.newLink) {
      info_ = ogg_->link;
      continue;
    }
    if (FrameSync(pkt.data)) {
      // A truncated packet may begin with a decodable frame, yet it is counted as bad without
      // being tried.
      base::Result<const FLACFrame*> f =
          pkt.trunc ? base::Result<const FLACFrame*>(Bad("truncated packet"))
                    : PacketFrame(pkt.data);
      if (f) {
        bad_ = 0;
        ++ogg_->frames;
        return f;
      }
      SONAVEL_RETURN_IF_ERROR(BadFrame());
      continue;
    }
    if (pkt.data.size() > 3 && (U8(pkt.data[0]) & 0x7F) == 4) {
      FoundTitle(CommentTitle(pkt.data.subspan(4)));
    }
  }
}

}  // namespace sonavel::decode::flac
