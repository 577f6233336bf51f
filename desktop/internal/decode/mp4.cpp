// The MP4 box parser: the access-unit table of an M4A file's AAC track.
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "decode/aac.h"
#include "decode/backend.h"
#include "decode/formats.h"

namespace sonavel::decode {

namespace {

// ReadMP4Track looks at this many box headers at most, so a file made of tiny boxes ends in "no
// moov" instead of a very long walk.
constexpr int kMaxTopBoxes = 4096;
constexpr int64_t kMaxMoov = 32 << 20;
// Caps every count taken from the file before it sizes a vector or bounds a loop: table entries,
// samples, and samples per chunk.
constexpr uint32_t kMaxEntries = 0x400000;
// ADTSHeaderFor adds 7 header bytes, and 8184 + 7 = 8191 is the largest value that the 13-bit ADTS
// frame length can hold.
constexpr uint32_t kMaxAU = 8184;

base::Error Bad(std::string_view detail) { return base::Errorf("{}: {}", ErrMalformedMP4, detail); }
base::Error BoxSize(std::string_view type, int64_t size) {
  return Bad(fmt::format("box {} of {} bytes", base::Q(type), size));
}
std::string_view Str(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

using Visitor = std::function<base::Error(std::string_view, std::span<const std::byte>)>;

// Walks sibling boxes and hands each payload, without its header, to `visit`, whose first error
// ends the walk. A tail shorter than 8 bytes is ignored, so empty input succeeds without a visit.
base::Error Boxes(std::span<const std::byte> b, const Visitor& visit) {
  while (b.size() >= 8) {
    uint64_t size = BE32(b.data());
    std::string_view type = Str(b.subspan(4, 4));
    size_t hdr = 8;
    // Size 1 means that a 64-bit size follows the type, which makes the header 16 bytes long. Size
    // 0 means that the box runs to the end of the input.
    if (size == 1) {
      if (b.size() < 16) return Bad("short box");
      size = BE64(b.data() + 8);
      hdr = 16;
    } else if (size == 0) {
      size = b.size();
    }
    // The lower bound keeps `size - hdr` from wrapping and makes each round advance by at least 8
    // bytes; the upper bound keeps both subspans inside `b`.
    if (size < hdr || size > b.size()) {
      return BoxSize(type, static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)));
    }
    SONAVEL_RETURN_IF_ERROR(visit(type, b.subspan(hdr, static_cast<size_t>(size) - hdr)));
    b = b.subspan(static_cast<size_t>(size));
  }
  return {};
}

// `entries` is a view into the parsed bytes and may be longer than `count` entries need.
struct Table {
  uint32_t count = 0;
  std::span<const std::byte> entries;
};

// Skips the 4 bytes of version and flags, then reads the entry count. `entry` is the size of one
// entry in bytes and must not be 0.
base::Result<Table> FullBox(std::span<const std::byte> p, size_t entry) {
  if (p.size() < 8) return Bad("short table");
  Table t{BE32(p.data() + 4), p.subspan(8)};
  // Dividing avoids an overflowing product. With 12-byte entries, 30 bytes hold 30 / 12 = 2 of
  // them, so a count of 3 fails.
  if (t.count > kMaxEntries || t.entries.size() / entry < t.count) {
    return Bad(fmt::format("table of {} entries", t.count));
  }
  return t;
}

// Views into the moov buffer, which must outlive this struct. `has` is indexed in the order of the
// spans, 0 for hdlr to 7 for co64, and tells an empty box from an absent one.
struct TrakBoxes {
  std::span<const std::byte> hdlr, mdhd, stsd, stts, stsz, stsc, stco, co64;
  bool has[8] = {};
};

// Flattens the nested containers of a trak into `t`. Boxes are matched by name at whatever level
// they appear, and a repeated box replaces the earlier one.
base::Error CollectTrak(std::span<const std::byte> p, int depth, TrakBoxes& t) {
  // Bounds the recursion: ParseMoov starts at depth 0, so levels 0 to 12 are walked.
  if (depth >= 13) return Bad("boxes nested too deep");
  return Boxes(p, [&](std::string_view type, std::span<const std::byte> body) -> base::Error {
    if (type == "mdia" || type == "minf" || type == "stbl") return CollectTrak(body, depth + 1, t);
    static constexpr std::string_view kKept[8] = {"hdlr", "mdhd", "stsd", "stts",
                                                  "stsz", "stsc", "stco", "co64"};
    // This order must match kKept, and the readers below rely on the same numbers in `has`.
    std::span<const std::byte>* slot[8] = {&t.hdlr, &t.mdhd, &t.stsd, &t.stts,
                                           &t.stsz, &t.stsc, &t.stco, &t.co64};
    for (int i = 0; i < 8; ++i) {
      if (type == kKept[i]) {
        *slot[i] = body;
        t.has[i] = true;
      }
    }
    return {};
  });
}

// MPEG-4 descriptor walk to the DecoderSpecificInfo of an esds box.
std::span<const std::byte> FindASC(std::span<const std::byte> d) {
  // Tags 3 and 4 step into their body rather than past it, so the usual nesting 3, 4, 5 takes
  // three rounds.
  for (int visited = 0; visited < 4 && d.size() > 2; ++visited) {
    uint8_t tag = U8(d[0]);
    size_t at = 1, size = 0;
    for (int i = 0; i < 4 && at < d.size(); ++i) {
      uint8_t b = U8(d[at++]);
      // Seven bits of length per byte, with the top bit set while more follow: 0x81 0x05 gives 1 *
      // 128 + 5 = 133.
      size = size << 7 | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (size > d.size() - at) return {};
    std::span<const std::byte> body = d.subspan(at, size);
    if (tag == 3) {
      if (body.size() < 3) return {};
      uint8_t flags = U8(body[2]);
      // The two ID bytes and the flags byte come first. The flags then announce optional fields:
      // two bytes, a string with a length byte, and two more bytes.
      size_t skip = 3;
      if (flags & 0x80) skip += 2;
      if ((flags & 0x40) && skip < body.size()) skip += 1 + U8(body[skip]);
      if (flags & 0x20) skip += 2;
      if (skip > body.size()) return {};
      d = body.subspan(skip);
    } else if (tag == 4) {
      // 0x40 is the object type of MPEG-4 audio. Thirteen fixed bytes come before the nested
      // descriptor.
      if (body.size() <= 12 || U8(body[0]) != 0x40) return {};
      d = body.subspan(13);
    } else if (tag == 5) {
      return body;
    } else {
      return {};
    }
  }
  return {};
}

// Most significant bit first.
class Bits {
 public:
  explicit Bits(std::span<const std::byte> b) : b_(b) {}
  // Bits past the end read as zero and set `past_`, so Config can read all its fields first and
  // test Past once. `n` must not exceed 32, or the first bits are shifted out.
  uint32_t Read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      if (pos_ >= b_.size() * 8) {
        past_ = true;
        v <<= 1;
        continue;
      }
      v = v << 1 | ((U8(b_[pos_ / 8]) >> (7 - pos_ % 8)) & 1);
    }
    return v;
  }
  bool Past() const { return past_; }

 private:
  std::span<const std::byte> b_;
  size_t pos_ = 0;
  bool past_ = false;
};

// Index 15 announces an explicit 24-bit rate, which is mapped back to its table index. An unlisted
// rate returns 15, which Config rejects for the main rate because it is over 12.
int FreqIndex(Bits& br) {
  int idx = static_cast<int>(br.Read(4));
  if (idx != 15) return idx;
  uint32_t f = br.Read(24);
  for (int i = 0; i < 13; ++i) {
    if (uint32_t(kAACRates[i]) == f) return i;
  }
  return 15;
}

base::Error Config(std::span<const std::byte> asc, MP4Track& t) {
  if (asc.size() < 2) return Bad("no AudioSpecificConfig");
  Bits br(asc);
  int aot = static_cast<int>(br.Read(5));
  // Object type 31 is an escape: six more bits are added to 32.
  if (aot == 31) aot = 32 + static_cast<int>(br.Read(6));
  int freq = FreqIndex(br);
  int ch = static_cast<int>(br.Read(4));
  // Types 5 and 29 signal the SBR and PS extensions. The extension rate is read only to reach the
  // underlying object type behind it; `freq` keeps the core rate.
  if (aot == 5 || aot == 29) {
    FreqIndex(br);
    aot = static_cast<int>(br.Read(5));
  }
  // These ranges let the values fit the ADTS fields: `aot - 1` in two bits and `ch` in three.
  if (br.Past() || aot < 1 || aot > 4 || freq > 12 || ch < 1 || ch > 7) {
    return Bad(fmt::format("AAC config (object {}, rate index {}, channels {})", aot, freq, ch));
  }
  t.profile = static_cast<uint8_t>(aot - 1);
  t.freqIndex = static_cast<uint8_t>(freq);
  t.channels = static_cast<uint8_t>(ch);
  return {};
}

base::Error SampleDescription(const TrakBoxes& b, MP4Track& t) {
  base::Result<Table> stsd = b.has[2] ? FullBox(b.stsd, 8) : base::Result<Table>(Bad(""));
  // 36 bytes are the 8-byte box header of the first entry plus the shortest sound description, 28
  // bytes.
  if (!stsd || stsd->count < 1 || stsd->entries.size() < 36) return Bad("no sample description");
  std::span<const std::byte> e = stsd->entries;
  uint32_t size = BE32(e.data());
  if (Str(e.subspan(4, 4)) != "mp4a" || size <= 35 || size > e.size()) {
    return Bad("the track is not AAC");
  }
  e = e.first(size);
  uint16_t version = BE16(e.data() + 16);
  // Versions 1 and 2 have longer fixed parts. The child boxes, esds among them, start right after,
  // so a wrong length would misread them.
  size_t sound = version == 1 ? 44 : version == 2 ? 64 : 28;
  if (e.size() < 8 + sound) return Bad("short sound description");
  std::span<const std::byte> asc;
  SONAVEL_RETURN_IF_ERROR(
      Boxes(e.subspan(8 + sound), [&](std::string_view type, std::span<const std::byte> body) {
        // Skips the version and flags of esds. Without a usable esds `asc` stays empty, and Config
        // reports that.
        if (type == "esds" && body.size() > 4) asc = FindASC(body.subspan(4));
        return base::Error();
      }));
  return Config(asc, t);
}

// A nonzero common size holds for all samples and needs no table; with 0, one 4-byte size per
// sample follows the 12 fixed bytes.
base::Error SampleSizes(const TrakBoxes& b, MP4Track& t) {
  if (!b.has[4] || b.stsz.size() < 12) return Bad("no sample sizes");
  uint32_t common = BE32(b.stsz.data() + 4), count = BE32(b.stsz.data() + 8);
  if (count < 1 || count > kMaxEntries || (common == 0 && (b.stsz.size() - 12) / 4 < count)) {
    return Bad(fmt::format("{} samples", count));
  }
  t.sizes.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t s = common ? common : BE32(b.stsz.data() + 12 + 4 * size_t(i));
    if (s < 1 || s > kMaxAU) return Bad(fmt::format("sample of {} bytes", s));
    t.sizes[i] = s;
  }
  return {};
}

// Expands the sample-to-chunk runs into one file offset per sample. Needs `t.sizes` filled; when
// both offset tables exist, the 32-bit stco is used.
base::Error Offsets(const TrakBoxes& b, MP4Track& t) {
  std::vector<int64_t> chunks;
  if (b.has[6] || b.has[7]) {
    bool wide = !b.has[6];
    SONAVEL_ASSIGN_OR_RETURN(Table co, FullBox(wide ? b.co64 : b.stco, wide ? 8 : 4));
    chunks.resize(co.count);
    for (uint32_t i = 0; i < co.count; ++i) {
      chunks[i] = wide ? static_cast<int64_t>(BE64(co.entries.data() + 8 * size_t(i)))
                       : int64_t(BE32(co.entries.data() + 4 * size_t(i)));
    }
  } else {
    return Bad("no chunk offsets");
  }
  base::Result<Table> stsc = b.has[5] ? FullBox(b.stsc, 12) : base::Result<Table>(Bad(""));
  if (!stsc || stsc->count == 0) return Bad("no sample-to-chunk table");
  size_t n = t.sizes.size();
  t.offsets.reserve(n);
  for (uint32_t j = 0; j < stsc->count && t.offsets.size() < n; ++j) {
    const std::byte* e = stsc->entries.data() + 12 * size_t(j);
    uint64_t first = BE32(e), spc = BE32(e + 4);
    // Chunk numbers in the file start at 1 and `c` at 0. Entries starting at chunks 1 and 4 make
    // the first run 0 to 2; the last run extends to the last chunk. A next entry of 0 wraps to a
    // huge `end`, which the check below rejects.
    uint64_t end = j + 1 < stsc->count ? uint64_t(BE32(e + 12)) - 1 : chunks.size();
    if (first == 0 || end > chunks.size() || end < first - 1 || spc == 0 || spc > kMaxEntries) {
      return Bad("bad sample-to-chunk entry");
    }
    for (uint64_t c = first - 1; c < end && t.offsets.size() < n; ++c) {
      int64_t off = chunks[c];
      for (uint64_t s = 0; s < spc && t.offsets.size() < n; ++s) {
        // Samples of a chunk lie back to back. A chunk at 1000 with sizes 200, 300 and 250 gives
        // offsets 1000, 1200 and 1500.
        off += t.offsets.size() > 0 && s > 0 ? int64_t(t.sizes[t.offsets.size() - 1]) : 0;
        t.offsets.push_back(off);
      }
    }
  }
  if (t.offsets.size() != n) {
    return Bad(fmt::format("{} offsets for {} samples", t.offsets.size(), n));
  }
  return {};
}

// Turns runs of (count, delta) into start times by a running sum. Runs (2, 1024) and (1, 512) give
// 0, 1024 and 2048, with the end at 2560.
base::Error Times(const TrakBoxes& b, MP4Track& t) {
  SONAVEL_ASSIGN_OR_RETURN(Table stts,
                           b.has[3] ? FullBox(b.stts, 8) : base::Result<Table>(Bad("short table")));
  size_t n = t.sizes.size();
  t.starts.resize(n);
  int64_t sum = 0;
  size_t i = 0;
  for (uint32_t j = 0; j < stts.count && i < n; ++j) {
    uint32_t count = BE32(stts.entries.data() + 8 * size_t(j));
    int64_t delta = BE32(stts.entries.data() + 8 * size_t(j) + 4);
    for (uint32_t k = 0; k < count && i < n; ++k, ++i) {
      t.starts[i] = sum;
      sum += delta;
    }
  }
  // Samples that the table does not cover get 1024 ticks each, the usual length of an AAC frame in
  // samples.
  for (; i < n; ++i) {
    t.starts[i] = sum;
    sum += 1024;
  }
  t.end = sum;
  return {};
}

base::Result<MP4Track> Track(const TrakBoxes& b) {
  MP4Track t;
  if (b.has[1]) {
    if (U8(b.mdhd[0]) == 1 && b.mdhd.size() >= 24) {
      t.timescale = BE32(b.mdhd.data() + 20);
    } else if (b.mdhd.size() >= 16) {
      t.timescale = BE32(b.mdhd.data() + 12);
    }
  }
  if (t.timescale == 0) return Bad("no time scale");
  SONAVEL_RETURN_IF_ERROR(SampleDescription(b, t));
  // SampleSizes has to run before Offsets and Times, which both take the number of samples from
  // `t.sizes`.
  SONAVEL_RETURN_IF_ERROR(SampleSizes(b, t));
  SONAVEL_RETURN_IF_ERROR(Offsets(b, t));
  SONAVEL_RETURN_IF_ERROR(Times(b, t));
  return t;
}

// Returns the whole box size and the header length, and leaves `src` at the payload, where
// ReadMP4Track goes on reading. A size of 0 is passed on for the caller to handle.
base::Result<std::pair<int64_t, int64_t>> BoxHeader(base::io::ReadSeeker& src, int64_t off,
                                                    std::string& type) {
  auto fail = [](const base::Error& e) { return base::Errorf("{}: {}", ErrMalformedMP4, e); };
  if (auto at = src.Seek(off, base::io::Whence::kStart); !at) return fail(at.error());
  std::byte h[16];
  base::io::ReadResult r = ReadFull(src, std::span(h, 8));
  if (r.err) return fail(r.err);
  int64_t size = BE32(h), hdr = 8;
  type.assign(reinterpret_cast<const char*>(h + 4), 4);
  if (size == 1) {
    r = ReadFull(src, std::span(h + 8, 8));
    if (r.err) return fail(r.err);
    uint64_t big = BE64(h + 8);
    size = big > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(big);
    hdr = 16;
  }
  if (size != 0 && size < hdr) return BoxSize(type, size);
  return std::pair{size, hdr};
}

}  // namespace

const base::Error& FragmentedMP4Error() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed. It matches both errors but shows only the text of the fragmented one.
  static const base::Error& err = *new base::Error(
      base::Error::Wrapping(std::string(ErrFragmentedMP4.Text()),
                            {base::Error(ErrMalformedMP4), base::Error(ErrFragmentedMP4)}));
  return err;
}

// The first pass refuses mvex before any track is parsed. The second takes the first sound track;
// if its tables are bad the whole parse fails, and later tracks are not tried.
base::Result<MP4Track> ParseMoov(std::span<const std::byte> moov) {
  SONAVEL_RETURN_IF_ERROR(Boxes(moov, [](std::string_view type, std::span<const std::byte>) {
    return type == "mvex" ? FragmentedMP4Error() : base::Error();
  }));
  std::optional<MP4Track> chosen;
  SONAVEL_RETURN_IF_ERROR(
      Boxes(moov, [&](std::string_view type, std::span<const std::byte> body) -> base::Error {
        if (type != "trak" || chosen) return {};
        TrakBoxes b;
        SONAVEL_RETURN_IF_ERROR(CollectTrak(body, 0, b));
        if (!b.has[0] || b.hdlr.size() < 12 || Str(b.hdlr.subspan(8, 4)) != "soun") return {};
        SONAVEL_ASSIGN_OR_RETURN(MP4Track t, Track(b));
        chosen = std::move(t);
        return {};
      }));
  if (!chosen) return Bad("no AAC sound track");
  return std::move(*chosen);
}

// Seeks from header to header without reading the payloads between, so a moov behind a large media
// box is found cheaply.
base::Result<MP4Track> ReadMP4Track(base::io::ReadSeeker& src) {
  int64_t off = 0;
  std::string type;
  for (int i = 0; i < kMaxTopBoxes; ++i) {
    SONAVEL_ASSIGN_OR_RETURN(auto box, BoxHeader(src, off, type));
    auto [size, hdr] = box;
    if (type == "moof") return FragmentedMP4Error();
    if (type == "moov") {
      // Checked before the buffer is allocated. A moov of size 0, reaching to the end of the file,
      // is refused.
      if (size == 0 || size - hdr > kMaxMoov) return Bad(fmt::format("moov size {}", size));
      std::vector<std::byte> moov(static_cast<size_t>(size - hdr));
      base::io::ReadResult r = ReadFull(src, moov);
      if (r.err) return base::Errorf("{}: moov: {}", ErrMalformedMP4, r.err);
      return ParseMoov(moov);
    }
    if (size == 0) break;
    if (off > std::numeric_limits<int64_t>::max() - size) return Bad("box offset overflow");
    off += size;
  }
  return Bad("no moov");
}

// Profile 1, rate index 4, 2 channels and 200 bytes give a length of 207 and the header FF F1 50
// 80 19 FF FC. `size` must be at most kMaxAU, which SampleSizes ensures for the sizes in a track.
std::array<std::byte, 7> ADTSHeaderFor(const MP4Track& t, uint32_t size) {
  uint32_t len = size + 7;
  return {std::byte{0xFF},
          std::byte{0xF1},
          std::byte(t.profile * 64 + t.freqIndex * 4 + t.channels / 4),
          std::byte((t.channels % 4) * 64 + len / 2048),
          std::byte((len / 8) % 256),
          std::byte((len % 8) * 32 + 0x1F),
          std::byte{0xFC}};
}

}  // namespace sonavel::decode
