// Ogg pages and Vorbis headers, for the Vorbis and FLAC backends, their
// tests and fuzz targets: the page reader with checksum, resync and limits;
// the live gate that checks a Vorbis stream's pages and headers before its
// packets are decoded; the structural checks of the three Vorbis header
// packets; titles from Vorbis comment blocks.
//
//   BufReader br(src.get(), 16384);
//   OggReader pages(&br);
//   for (;;) {
//     auto page = pages.Next();            // checksum verified
//     if (!page) return page.error();      // ErrEOF at the end; ErrNoOggPage past the limits
//     ... page->payload ...
//   }
//
// Single-thread objects; the functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "decode/backend.h"

namespace sonavel::decode {

// One verified page. `lacing` and `payload` lie in the reader's buffers and
// are valid until its next Next.
struct OggPage {
  uint8_t flags = 0;  // 0x01 continued packet, 0x02 first page, 0x04 last page
  int64_t granule = 0;
  uint32_t crc = 0, serial = 0, seq = 0;
  std::span<const uint8_t> lacing;
  std::span<const std::byte> payload;
  // Header, segment table and body.
  int64_t Size() const { return 27 + int64_t(lacing.size()) + int64_t(payload.size()); }
};

class OggReader {
 public:
  // Reads pages from `r`, which belongs to the caller and outlives the reader.
  explicit OggReader(BufReader* r) : r_(r) {}

  // The next page whose checksum is right. Damaged pages are dropped; more
  // than 64 in a row, or more than 1 MiB skipped for one page, give
  // ErrCorrupt and ErrNoOggPage joined ("…: decode: no Ogg page within the
  // resync limit"). The end of the input and every read failure give ErrEOF.
  base::Result<OggPage> Next();
  // The header bytes of the last page as read (stored checksum included).
  std::span<const std::byte> RawHeader() const;
  // Forgets the dropped-page count (after a reposition).
  void ResetBad() { bad_ = 0; }

 private:
  base::Error Drop(int64_t bytes, int64_t& skipped);

  BufReader* r_;
  std::array<std::byte, 282> hdr_{};
  std::vector<std::byte> body_ = std::vector<std::byte>(65025);
  size_t hdrLen_ = 0;
  int bad_ = 0;
};

// Vorbis packets put together from the lacing values of pages, for both
// Vorbis decoders. A packet being dropped (cut at a gap) is read to its end
// and thrown away.
struct VorbisPacketAssembly {
  std::vector<std::byte> pkt;  // the packet being put together
  std::vector<std::byte> cur;  // the last packet completed
  bool drop = false;           // the packet being put together is incomplete
  bool inPacket = false;       // a packet (kept or dropped) continues past the last value
  size_t seg = 0, off = 0;     // the next lacing value of the page and its offset in the body

  // Walks `page` on from `seg` (0 for a new page). True when a kept packet
  // was completed, which is then in `cur`; false when the page is used up.
  // With `header` only a packet's first 7 bytes are kept (the comment
  // packet); otherwise a packet over 1 MiB fails with "decode: corrupt
  // Vorbis data: packet too long".
  base::Result<bool> Next(const OggPage& page, bool header);
  // Whether another packet ends later on `page`.
  bool EndsLater(const OggPage& page) const;
};

// The streaming check of a Vorbis comment packet: keeps none of its text.
class CommentWalk {
 public:
  void Feed(std::span<const std::byte> b);
  // The verdict once the packet ended.
  base::Error Done() const;

 private:
  int n_ = 0;  // bytes of the 0x03 "vorbis" prefix matched
  std::array<std::byte, 4> field_{};
  int nf_ = 0;
  uint64_t skip_ = 0;
  int state_ = 0;  // 0 vendor length, 1 count, 2 comment lengths, 3 done
  uint32_t left_ = 0;
  std::string err_;
};

// The header checks. Failures: "decode: corrupt Vorbis data: bad Vorbis header:
// <detail>", matching ErrCorrupt and ErrBadVorbisHeader.
base::Error CheckVorbisIdent(std::span<const std::byte> packet);
base::Error CheckVorbisSetup(std::span<const std::byte> packet);
base::Error VorbisHeaderError(std::string_view detail);

// The live gate: the verified pages of `src` written out again byte for byte
// once the header checks of each chained Vorbis link have passed. Errors are
// sticky. A network failure reaches the reader as itself, not as the end.
class OggGate final : public base::io::Reader {
 public:
  explicit OggGate(std::shared_ptr<base::io::Reader> src);
  base::io::ReadResult Read(std::span<std::byte> out) override;

 private:
  class Recorder final : public base::io::Reader {
   public:
    explicit Recorder(std::shared_ptr<base::io::Reader> r) : r_(std::move(r)) {}
    base::io::ReadResult Read(std::span<std::byte> b) override;
    base::Error err;  // the first error other than the end

   private:
    std::shared_ptr<base::io::Reader> r_;
  };

  base::Error Stage();
  base::Error Header(std::span<const std::byte> seg, bool end);
  bool StartsVorbisLink(const OggPage& p) const;

  Recorder src_;
  BufReader br_;
  OggReader o_;
  std::vector<std::byte> page_;
  size_t outPos_ = 0, outEnd_ = 0;
  int64_t open_ = 0;
  base::Error err_;
  int64_t pages_ = 0;
  int pkt_ = 0;  // header packets completed in the current link
  std::vector<std::byte> hdr_;
  CommentWalk comment_;
};

// The title of a Vorbis comment block (starting at the vendor length, no
// packet prefix): "Artist - Title", the title alone, or empty.
std::string CommentTitle(std::span<const std::byte> block);
// At most 256 characters of cleaned text: invalid UTF-8, controls and
// direction marks dropped, white space runs made one space, trimmed.
std::string SanitizeTitle(std::string_view in);

}  // namespace sonavel::decode
