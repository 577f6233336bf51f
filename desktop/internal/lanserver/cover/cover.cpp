/*
 * Finds cover art embedded in an audio file and returns its type, size and, on request, its bytes.
 * The codec name selects a container walk: ID3v2 frames, FLAC blocks, MP4 boxes or Ogg comment
 * packets. Each walk ends in Offer, which keeps one candidate that scan reads once Run is done.
 * File access goes through Read, which draws on one byte budget for the whole scan, and malformed
 * input ends a walk or skips an entry without raising an error. When the bytes are not wanted,
 * most formats are probed by their first bytes only.
 */
#include "lanserver/cover/cover.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>

#include "base/binary.h"
#include "base/encoding.h"

namespace sonavel::lanserver::cover {
namespace {

using base::binary::BE32;
using base::binary::BE64;
using base::binary::LE32;

// Bytes one Scanner may read in total, headers included. The per-item limits below are checked
// before the matching read, so one oversized item does not use up the budget.
constexpr int64_t kBudget = 5242880;
constexpr int64_t kMaxPicture = 1048576;
constexpr int64_t kMaxFlacPicBlock = 1114112;
// A probe must reach past the longest header OfferBlock accepts plus the 12 bytes ImageMIME needs:
// 32 + 256 + 4096 + 12 = 4396, which fits. Raising the limits in OfferBlock means checking this
// again.
constexpr int64_t kFlacProbe = 8256;
constexpr int64_t kMaxApic = 1056768;
// Same rule for Apic: its picture starts at byte 4355 at the latest, so the 12 signature bytes end
// by 4367.
constexpr int64_t kApicProbe = 8204;
constexpr int64_t kMaxUnsyncTag = 3145728;
constexpr int kMaxFlacBlocks = 1024;
constexpr int kMaxFrames = 4096;
constexpr int kMaxBoxes = 1024;
constexpr int kMaxDepth = 8;
constexpr int kMaxPages = 512;
constexpr int64_t kMaxFirstPacket = 65536;
constexpr int64_t kMaxCommentPacket = 2097152;
constexpr int kMaxComments = 4096;
// The padded base64 length of a block of kMaxFlacPicBlock bytes: 1114112 / 3 rounds up to 371371
// groups of 4 characters, which is 1485484.
constexpr size_t kMaxPictureComment = 1485484;

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Judges by the leading signature alone, so the type a tag declares is never used. WebP needs the
// most, 12 bytes, which is why callers pass that many; shorter input can still match JPEG or PNG.
std::optional<std::string_view> ImageMIME(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// A picture found so far.
struct Cand {
  int64_t typ = 0;
  std::string mime;
  std::string data;
  // The picture's full length, set even when `data` stays empty because the bytes were not wanted.
  int64_t size = 0;
  bool ok = false;
};

// The body of one ID3v2 tag as its frames see it: in the file, or decoded
// in memory when the whole tag was unsynchronised.
struct TagSrc {
  int64_t off = 0;  // of the body in the file
  int64_t len = 0;
  std::optional<std::string> decoded;
};

using Visitor = std::function<bool(std::string_view type, int64_t start, int64_t end)>;

// Meant for one Run: budget, box count and candidate carry over and are never reset. The source is
// held by reference and must outlive the scanner.
class Scanner {
 public:
  Scanner(const base::io::ReaderAt& src, int64_t size, bool want)
      : src_(src), size_(size), want_(want) {}

  void Run(std::string_view codec);
  const Cand& Best() const { return cand_; }

 private:
  // Exactly `n` bytes at `off`, all inside the file and the budget, or
  // nothing (and the budget stays).
  std::optional<std::string> Read(int64_t off, int64_t n) {
    // Comparing n with size_ - off, after off is known to lie within the file, avoids an off + n
    // that could overflow.
    if (n < 0 || off < 0 || off > size_ || n > size_ - off || n > budget_) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    base::io::ReadResult r =
        src_.ReadAt(std::span(reinterpret_cast<std::byte*>(out.data()), out.size()), off);
    if (r.n != out.size()) return std::nullopt;
    budget_ -= n;
    return out;
  }

  // The picture becomes the candidate when it is a front cover or the first;
  // true (stop) for a front cover.
  bool Offer(int64_t typ, std::string_view mime, std::string_view bytes, int64_t declared) {
    if (typ == 3 || !cand_.ok) {
      cand_ =
          Cand{typ, std::string(mime), want_ ? std::string(bytes) : std::string(), declared, true};
    }
    return typ == 3;
  }

  int64_t Id3End();
  void Flac(int64_t pos);
  bool OfferBlock(std::string_view body, int64_t fullLen);
  void Id3(int64_t off);
  bool Apic(const TagSrc& tag, int64_t pos, int64_t len, int version, bool unsync);
  void Children(int64_t start, int64_t end, int depth, const Visitor& visit);
  bool Meta(int64_t start, int64_t end, int depth);
  bool DataBox(int64_t start, int64_t end);
  void Ogg();
  bool Comments(std::string_view pkt);

  const base::io::ReaderAt& src_;
  const int64_t size_;
  const bool want_;
  int64_t budget_ = kBudget;
  int boxes_ = 0;
  Cand cand_;
};

void Scanner::Run(std::string_view codec) {
  if (codec == "mp3" || codec == "aac") {
    Id3(0);
  } else if (codec == "flac") {
    int64_t e = Id3End();
    if (std::optional<std::string> m = Read(e, 4); m && *m == "fLaC") Flac(e + 4);
  } else if (codec == "vorbis" || codec == "opus") {
    Ogg();
  } else if (codec == "alac" || codec == "mp4-aac") {
    // Covers are looked for in moov/meta and moov/udta/meta. Children returns nothing, so success
    // travels through cand_.ok: each visitor returns it, and the first picture found stops every
    // level.
    Children(0, size_, 0, [this](std::string_view t, int64_t s, int64_t e) {
      if (t == "moov") {
        Children(s, e, 1, [this](std::string_view t2, int64_t s2, int64_t e2) {
          if (t2 == "meta") return Meta(s2, e2, 2);
          if (t2 == "udta") {
            Children(s2, e2, 2, [this](std::string_view t3, int64_t s3, int64_t e3) {
              if (t3 == "meta") return Meta(s3, e3, 3);
              return cand_.ok;
            });
          }
          return cand_.ok;
        });
      }
      return cand_.ok;
    });
  }
}

// ---- FLAC ----

int64_t Scanner::Id3End() {
  std::optional<std::string> h = Read(0, 10);
  if (!h || !h->starts_with("ID3") || !base::binary::SyncsafeOK(U8(*h) + 6)) return 0;
  int64_t end = int64_t{base::binary::Syncsafe(U8(*h) + 6)} + 10;
  if ((*h)[3] == 4 && (U8(*h)[5] & 0x10)) end += 10;
  return end > size_ ? 0 : end;
}

// Expects `pos` just after the fLaC marker. Bodies of other block types are skipped unread, so
// each costs only its 4 header bytes of budget.
void Scanner::Flac(int64_t pos) {
  for (int i = 0; i < kMaxFlacBlocks; ++i) {
    std::optional<std::string> h = Read(pos, 4);
    if (!h) return;
    int64_t len = base::binary::BE24(U8(*h) + 1);
    int64_t next = pos + 4 + len;
    if (next > size_) return;
    uint8_t b0 = U8(*h)[0];
    if ((b0 & 0x7F) == 6 && len <= kMaxFlacPicBlock) {
      std::optional<std::string> body = Read(pos + 4, want_ ? len : std::min(len, kFlacProbe));
      if (body && OfferBlock(*body, len)) return;
    }
    // The top bit marks the last block. It is tested after the picture check so that a picture in
    // the last block still counts.
    if (b0 & 0x80) return;
    pos = next;
  }
}

// A PICTURE block body, possibly cut short; `fullLen` is its whole length.
bool Scanner::OfferBlock(std::string_view b, int64_t fullLen) {
  const auto n = static_cast<int64_t>(b.size());
  if (n < 32) return false;
  // Eight 4-byte fields make up the fixed 32 bytes, with the MIME type and description in between.
  // With a MIME length of 10 and no description, the picture length sits at 38 and the data starts
  // at 42.
  int64_t mimeLen = BE32(U8(b) + 4);
  if (mimeLen > 256 || n < mimeLen + 12) return false;
  int64_t descLen = BE32(U8(b) + 8 + mimeLen);
  if (descLen > 4096 || n < mimeLen + descLen + 32) return false;
  int64_t picLen = BE32(U8(b) + mimeLen + descLen + 28);
  const int64_t fields = 32 + mimeLen + descLen;
  // Checked against the whole block, not against `b`, since a probe holds only the start of the
  // picture.
  if (picLen < 1 || picLen > kMaxPicture || picLen > fullLen - fields) return false;
  std::string_view pic = b.substr(static_cast<size_t>(fields));
  pic = pic.substr(
      0, static_cast<size_t>(std::min<int64_t>(picLen, static_cast<int64_t>(pic.size()))));
  std::optional<std::string_view> mime = ImageMIME(pic.substr(0, 12));
  if (!mime) return false;
  return Offer(BE32(U8(b)), *mime, pic, picLen);
}

// ---- ID3v2 ----

void Scanner::Id3(int64_t off) {
  std::optional<std::string> h = Read(off, 10);
  if (!h || !h->starts_with("ID3") || !base::binary::SyncsafeOK(U8(*h) + 6)) return;
  const int version = U8(*h)[3];
  const uint8_t flags = U8(*h)[5];
  const int64_t tagSize = base::binary::Syncsafe(U8(*h) + 6);
  if (version < 2 || version > 4 || off + 10 + tagSize > size_) return;
  if (version == 2 && (flags & 0x40)) return;  // compressed: nothing usable
  TagSrc tag{off + 10, tagSize, std::nullopt};
  // Before version 2.4 unsynchronisation covers the whole tag and frame sizes count the decoded
  // bytes, so the body must be decoded before frames are walked. In 2.4 it is undone per frame, in
  // Apic.
  if ((flags & 0x80) && version < 4) {
    if (tagSize > kMaxUnsyncTag) return;
    std::optional<std::string> body = Read(off + 10, tagSize);
    if (!body) return;
    tag.decoded = base::binary::Unsync(*body);
    tag.len = static_cast<int64_t>(tag.decoded->size());
  }
  auto read = [&](int64_t pos, int64_t n) -> std::optional<std::string> {
    if (pos < 0 || n < 0 || pos + n > tag.len) return std::nullopt;
    if (tag.decoded) return tag.decoded->substr(static_cast<size_t>(pos), static_cast<size_t>(n));
    return Read(tag.off + pos, n);
  };
  int64_t pos = 0;
  if (version >= 3 && (flags & 0x40)) {
    std::optional<std::string> x = read(0, 4);
    if (!x) return;
    if (version == 3) {
      // The 2.3 size leaves out its own 4 bytes, while the 2.4 size is syncsafe and includes them.
      // A stored 6 puts the first frame at 10 in version 2.3 and at 6 in 2.4.
      pos = int64_t{BE32(U8(*x))} + 4;
    } else {
      if (!base::binary::SyncsafeOK(U8(*x))) return;
      pos = base::binary::Syncsafe(U8(*x));
    }
  }
  const int64_t hdr = version == 2 ? 6 : 10;
  for (int i = 0; i < kMaxFrames; ++i) {
    if (pos + hdr > tag.len) return;
    std::optional<std::string> fh = read(pos, hdr);
    // A zero where a frame id should start is padding, so no frames follow.
    if (!fh || (*fh)[0] == '\0') return;
    const uint8_t* b = U8(*fh);
    std::string_view id;
    int64_t fsize = 0;
    uint8_t fflags = 0;
    if (version == 2) {
      id = std::string_view(*fh).substr(0, 3);
      fsize = base::binary::BE24(b + 3);
    } else {
      id = std::string_view(*fh).substr(0, 4);
      if (version == 3) {
        fsize = BE32(b + 4);
      } else {
        if (!base::binary::SyncsafeOK(b + 4)) return;
        fsize = base::binary::Syncsafe(b + 4);
      }
      fflags = b[9];
    }
    if (fsize < 0 || pos + hdr + fsize > tag.len) return;
    const int64_t dataPos = pos + hdr;
    // Moved on before any `continue`, so a skipped frame cannot be visited again.
    pos = dataPos + fsize;
    if (id != (version == 2 ? "PIC" : "APIC")) continue;
    int64_t skip = 0;
    bool unsync = false;
    if (version == 3) {
      // Compressed or encrypted frames are passed over, here and in the 2.4 branch. The skipped
      // bytes are a group id (1) and, in 2.4, a data length (4); a 2.4 frame with both has its
      // content 5 bytes in.
      if (fflags & 0xC0) continue;
      if (fflags & 0x20) skip += 1;
    } else if (version == 4) {
      if (fflags & 0x0C) continue;
      if (fflags & 0x40) skip += 1;
      if (fflags & 0x01) skip += 4;
      unsync = (fflags & 0x02) || (flags & 0x80);
    }
    if (fsize < skip) continue;
    if (Apic(tag, dataPos + skip, fsize - skip, version, unsync)) return;
  }
}

bool Scanner::Apic(const TagSrc& tag, int64_t pos, int64_t len, int version, bool unsync) {
  if (len < 4 || len > kMaxApic) return false;
  // Unsynchronised data is read whole even for a probe, because the picture's real length is known
  // only after decoding.
  const int64_t n = want_ || unsync ? len : std::min(len, kApicProbe);
  if (pos < 0 || pos + n > tag.len) return false;
  std::string data;
  if (tag.decoded) {
    data.assign(*tag.decoded, static_cast<size_t>(pos), static_cast<size_t>(n));
  } else {
    std::optional<std::string> got = Read(tag.off + pos, n);
    if (!got) return false;
    data = std::move(*got);
  }
  if (unsync) data = base::binary::Unsync(data);
  std::string_view d = data;
  if (d.size() < 4) return false;
  const int enc = static_cast<uint8_t>(d[0]);
  if (enc > 3) return false;
  size_t typeAt = 4;  // after the three letters of the image format in version 2
  if (version != 2) {
    // The MIME type starts at 1 and ends at a zero byte. For "image/png" the zero is at 10, the
    // picture type at 11 and the description at 12.
    size_t z = d.find('\0', 1);
    if (z == std::string_view::npos || z - 1 > 256 || z + 1 >= d.size()) return false;
    typeAt = z + 1;
  }
  if (typeAt >= d.size()) return false;
  const int64_t typ = static_cast<uint8_t>(d[typeAt]);
  const size_t descStart = typeAt + 1;
  std::optional<size_t> picStart;
  if (enc == 1 || enc == 2) {
    // Encodings 1 and 2 are UTF-16, ended by two zero bytes. Stepping in pairs from the
    // description's start keeps 41 00 00 01 from being taken for an end, as its zeros belong to
    // two different characters.
    for (size_t i = descStart; i + 1 < d.size() && i - descStart < 4096; i += 2) {
      if (d[i] == '\0' && d[i + 1] == '\0') {
        picStart = i + 2;
        break;
      }
    }
  } else {
    for (size_t i = descStart; i < d.size() && i - descStart < 4096; ++i) {
      if (d[i] == '\0') {
        picStart = i + 1;
        break;
      }
    }
  }
  if (!picStart || *picStart > d.size()) return false;
  std::string_view pic = d.substr(*picStart);
  // A probe holds only the first bytes, so the length comes from the frame: `len` less everything
  // before the picture.
  const int64_t declared =
      want_ || unsync ? static_cast<int64_t>(pic.size()) : len - static_cast<int64_t>(*picStart);
  if (declared < 1 || declared > kMaxPicture) return false;
  std::optional<std::string_view> mime = ImageMIME(pic.substr(0, 12));
  if (!mime) return false;
  return Offer(typ, *mime, pic, declared);
}

// ---- MP4 ----

void Scanner::Children(int64_t start, int64_t end, int depth, const Visitor& visit) {
  if (depth > kMaxDepth) return;
  int64_t pos = start;
  while (end - pos >= 8) {
    // The count is shared by all nesting levels, so it bounds the entire scan and not just one
    // parent.
    if (boxes_ >= kMaxBoxes) return;
    ++boxes_;
    std::optional<std::string> h = Read(pos, std::min<int64_t>(16, end - pos));
    if (!h || h->size() < 8) return;
    int64_t len = BE32(U8(*h));
    int64_t hdr = 8;
    // Length 0 means the box runs to its parent's end; length 1 means a 64-bit length follows the
    // type.
    if (len == 0) {
      len = end - pos;
    } else if (len == 1) {
      if (h->size() < 16) return;
      uint64_t big = BE64(U8(*h) + 8);
      // Compared unsigned before the cast, so a huge value cannot turn negative.
      if (big > static_cast<uint64_t>(end - pos)) return;
      len = static_cast<int64_t>(big);
      hdr = 16;
    }
    // A length of at least `hdr` also guarantees that `pos` advances. A box of 24 bytes at 100 is
    // visited as 108 to 124, and the next one starts at 124.
    if (len < hdr || len > end - pos) return;
    if (visit(std::string_view(*h).substr(4, 4), pos + hdr, pos + len)) return;
    pos += len;
  }
}

bool Scanner::Meta(int64_t start, int64_t end, int depth) {
  // The first 4 bytes of meta hold its version and flags; child boxes begin after them.
  Children(start + 4, end, depth, [&](std::string_view t, int64_t s, int64_t e) {
    if (t == "ilst") {
      Children(s, e, depth + 1, [&](std::string_view t2, int64_t s2, int64_t e2) {
        if (t2 == "covr") {
          Children(s2, e2, depth + 2, [&](std::string_view t3, int64_t s3, int64_t e3) {
            if (t3 == "data") return DataBox(s3, e3);
            return cand_.ok;
          });
        }
        return cand_.ok;
      });
    }
    return cand_.ok;
  });
  return cand_.ok;
}

bool Scanner::DataBox(int64_t start, int64_t end) {
  const int64_t len = end - start;
  if (len < 9 || len > kMaxPicture + 8) return false;
  const int64_t picLen = len - 8;
  // The payload opens with 8 bytes of type and locale, which are skipped because the signature
  // decides the format.
  std::optional<std::string> b = Read(start + 8, want_ || picLen <= 12 ? picLen : 12);
  if (!b) return false;
  std::optional<std::string_view> mime = ImageMIME(std::string_view(*b).substr(0, 12));
  if (!mime) return false;
  // MP4 covers carry no picture type, so they are offered as front covers, which ends the search.
  return Offer(3, *mime, *b, picLen);
}

// ---- Ogg ----

void Scanner::Ogg() {
  int64_t pos = 0;
  int stage = 0;  // 0: in the first packet, 1: in the comment packet
  int64_t firstLen = 0, secondLen = 0;
  std::string comment;
  for (int page = 0; page < kMaxPages; ++page) {
    std::optional<std::string> h = Read(pos, 27);
    if (!h || !h->starts_with("OggS") || (*h)[4] != 0) return;
    const int64_t nseg = U8(*h)[26];
    std::optional<std::string> lacing = Read(pos + 27, nseg);
    if (!lacing) return;
    // The lengths first, so that an oversized packet is never read.
    int s = stage;
    int64_t body = 0;
    for (char c : *lacing) {
      const uint8_t v = static_cast<uint8_t>(c);
      body += v;
      if (s == 0) {
        firstLen += v;
        if (v < 255) s = 1;
      } else if (s == 1) {
        secondLen += v;
        if (v < 255) s = 2;
      }
    }
    if (firstLen > kMaxFirstPacket || secondLen > kMaxCommentPacket) return;
    std::optional<std::string> bytes = Read(pos + 27 + nseg, body);
    if (!bytes) return;
    size_t at = 0;
    for (char c : *lacing) {
      const uint8_t v = static_cast<uint8_t>(c);
      if (stage == 0) {
        if (v < 255) stage = 1;
      } else {
        // Collected piece by piece, since the comment packet may span pages and may start on the
        // page where the first packet ends.
        comment.append(*bytes, at, v);
        if (v < 255) {
          Comments(comment);
          return;
        }
      }
      at += v;
    }
    pos += 27 + nseg + body;
  }
}

// Parses a whole comment packet: vendor string, entry count, then length-prefixed entries. The
// result reaches scan through cand_; true only means a front cover was found.
bool Scanner::Comments(std::string_view p) {
  if (p.starts_with("\x03vorbis")) {
    p.remove_prefix(7);
  } else if (p.starts_with("OpusTags")) {
    p.remove_prefix(8);
  } else {
    return false;
  }
  if (p.size() < 4) return false;
  const uint64_t vendor = LE32(U8(p));
  // Makes sure the vendor string and the 4-byte count after it both fit, so the next two reads
  // stay inside the packet.
  if (p.size() - 4 < 4 || vendor > p.size() - 8) return false;
  p.remove_prefix(4 + vendor);
  const uint32_t count = LE32(U8(p));
  p.remove_prefix(4);
  for (uint32_t i = 0; i < count && i < kMaxComments && p.size() >= 4; ++i) {
    const uint64_t len = LE32(U8(p));
    // A length past the end leaves no way to find the next entry, so parsing stops; a bad picture
    // value only skips its own entry.
    if (len > p.size() - 4) return false;
    std::string_view c = p.substr(4, len);
    p.remove_prefix(4 + len);
    size_t eq = c.find('=');
    if (eq == std::string_view::npos || !EqualFold(c.substr(0, eq), "METADATA_BLOCK_PICTURE")) {
      continue;
    }
    std::string_view value = c.substr(eq + 1);
    if (value.size() > kMaxPictureComment) continue;
    base::Result<std::vector<uint8_t>> raw = base::Base64Decode(value, base::kBase64Std);
    if (!raw) continue;
    std::string_view block(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (OfferBlock(block, static_cast<int64_t>(raw->size()))) return true;
  }
  return false;
}

}  // namespace

// Unknown codecs, broken files and failed reads all end as ErrNoPicture, as does a file without a
// cover.
base::Result<Picture> scan(const base::io::ReaderAt& src, int64_t size, std::string_view codec,
                           bool wantBytes) {
  Scanner s(src, size, wantBytes);
  s.Run(codec);
  const Cand& c = s.Best();
  if (!c.ok) return ErrNoPicture;
  return Picture{c.mime, wantBytes ? c.data : std::string(), c.size};
}

// Probes where the format allows it, so it usually charges the budget far less than Extract, which
// reads pictures whole.
bool Has(const base::io::ReaderAt& src, int64_t size, std::string_view codec) {
  return scan(src, size, codec, false).has_value();
}

base::Result<Picture> Extract(const base::io::ReaderAt& src, int64_t size, std::string_view codec) {
  return scan(src, size, codec, true);
}

}  // namespace sonavel::lanserver::cover
