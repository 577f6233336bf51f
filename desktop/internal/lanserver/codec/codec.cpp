/*
 * Recognises an audio format by testing the first bytes of a file against magic numbers, then
 * walking the container that matched, and at last by looking for raw MPEG frames. Run skips
 * leading ID3v2 tags and picks the branch. The reads of one detection go through one Det object,
 * whose byte budget and box count they share. The result passes through Clean, which turns a rate
 * or channel count out of range into 0. AudioRange and MP3Frame work without Det and its budget.
 */
#include "lanserver/codec/codec.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "base/binary.h"

namespace sonavel::lanserver::codec {
namespace {

using base::binary::BE16;
using base::binary::BE32;
using base::binary::BE64;
using base::binary::LE16;
using base::binary::LE32;

constexpr int64_t kBudget = 262144;
constexpr int64_t kHead = 4096;
// The window is 4,096 bytes longer than the range of start positions, so a Layer III frame that
// starts at the last one, 65,535, still has its successor's header inside: the longest such frame
// is 1,441 bytes.
constexpr int64_t kFrameWindow = 69632;
constexpr int64_t kFrameStarts = 65536;
constexpr int kMaxBoxes = 512;
constexpr int kMaxDepth = 8;
constexpr int kMaxChunks = 64;
constexpr int kMaxLeadingTags = 8;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool At(std::string_view b, size_t off, std::string_view magic) {
  return b.size() >= off + magic.size() && b.substr(off, magic.size()) == magic;
}

// Exactly what arrived of `n` bytes at `off`.
std::string ReadRaw(const base::io::ReaderAt& src, int64_t off, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  base::io::ReadResult r =
      src.ReadAt(std::span(reinterpret_cast<std::byte*>(out.data()), out.size()), off);
  out.resize(std::min(r.n, out.size()));
  return out;
}

FormatInfo Unknown() { return FormatInfo{}; }

FormatInfo Make(std::string codec, int rate, int channels) {
  FormatInfo f;
  // Playable must be worked out before the next line moves the string away.
  f.Playable = Playable(codec);
  f.Codec = std::move(codec);
  f.SampleRate = rate;
  f.Channels = channels;
  return f;
}

// ---- MPEG frame headers ----

struct Parsed {
  bool ok = false;
  bool aac = false;
  int length = 0;
  int rate = 0;
  int channels = 0;
  // Stream properties that must match between neighbouring frames. Bit rate is left out, so
  // variable-rate MP3 passes. ADTS and MPEG keys can collide (48 is ADTS at 48,000 Hz with
  // configuration 0 and also MPEG-1 at 44,100 Hz), hence the separate aac flag.
  int key = 0;
  int version = 0;
};

constexpr int kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
constexpr int kMpeg1L3[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kMpeg2L3[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr int kMpegRates[3] = {44100, 48000, 32000};

// A candidate header of at least 7 bytes.
Parsed ParseFrame(const uint8_t* b) {
  Parsed p;
  if (b[0] != 0xFF || b[1] < 0xE0) return p;
  // The mask skips the ID and protection bits and demands layer bits of 0: 0xF1 gives 0xF0 and is
  // ADTS, 0xFB gives 0xF2 and goes on as MPEG audio.
  if ((b[1] & 0xF6) == 0xF0) {
    int sfi = (b[2] >> 2) & 0x0F;
    if (sfi >= 13) return p;
    int len = (b[3] & 3) << 11 | b[4] << 3 | b[5] >> 5;
    // The length counts the 7-byte header. A length of 0 would make Frames compare a header with
    // itself and find agreement.
    if (len < 7) return p;
    int cfg = (b[2] & 1) << 2 | b[3] >> 6;
    p = {true, true, len, kAdtsRates[sfi], cfg == 7 ? 8 : cfg, sfi * 16 + cfg, 0};
    return p;
  }
  int version = b[1] >> 3 & 3;
  int layer = b[1] >> 1 & 3;
  int bri = b[2] >> 4;
  int sri = b[2] >> 2 & 3;
  // These tests also keep the table indexes in range: sri 3 would read past kMpegRates. Bit-rate
  // index 0 (free format) gives no length to jump by.
  if (version == 1 || layer != 1 || bri < 1 || bri > 14 || sri == 3) return p;
  int rate = kMpegRates[sri];
  int kbps = kMpeg1L3[bri];
  int factor = 144;
  if (version != 3) {
    rate = version == 2 ? rate / 2 : rate / 4;
    kbps = kMpeg2L3[bri];
    factor = 72;
  }
  // At 128 kbit/s and 44,100 Hz, 144 * 128 * 1000 / 44100 truncates to 417; the padding bit makes
  // it 418.
  int len = factor * kbps * 1000 / rate + (b[2] >> 1 & 1);
  p = {true, false, len, rate, (b[3] >> 6) == 3 ? 1 : 2, version * 16 + sri, version};
  return p;
}

// Two agreeing frames, one frame length apart.
FormatInfo Frames(const std::string& buf) {
  const uint8_t* b = U8(buf);
  const int64_t n = static_cast<int64_t>(buf.size());
  for (int64_t i = 0; i < kFrameStarts && i + 7 <= n; ++i) {
    Parsed a = ParseFrame(b + i);
    if (!a.ok) continue;
    int64_t j = i + a.length;
    if (j + 7 > n) continue;
    Parsed c = ParseFrame(b + j);
    if (c.ok && c.aac == a.aac && c.key == a.key) {
      return Make(a.aac ? "aac" : "mp3", a.rate, a.channels);
    }
  }
  return Unknown();
}

// ---- STREAMINFO and Ogg ----

FormatInfo FlacInfo(std::string_view b) {
  // Expects the 4-byte block header first, then the 34 bytes of STREAMINFO. The mask drops the
  // last-block flag and leaves the block type, 0 for STREAMINFO.
  if (b.size() < 38 || (static_cast<uint8_t>(b[0]) & 0x7F) != 0) return Unknown();
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  // A 20-bit big-endian field: 44,100 is 0x0AC44, read from 0x0A, 0xC4 and the upper half of the
  // next byte. The channel count is stored less one.
  int rate = u(14) << 12 | u(15) << 4 | u(16) >> 4;
  int channels = (u(16) >> 1 & 7) + 1;
  return Make("flac", rate, channels);
}

FormatInfo OggInfo(std::string_view head) {
  if (head.size() <= 26 || head[4] != 0) return Unknown();
  size_t segs = static_cast<uint8_t>(head[26]);
  if (27 + segs > head.size()) return Unknown();
  size_t len = 0;
  // The first packet ends at the first lacing value under 255: 255, 255, 10 make 520 bytes. Later
  // packets on the page stay out of the tests below.
  for (size_t i = 0; i < segs; ++i) {
    auto lace = static_cast<uint8_t>(head[27 + i]);
    len += lace;
    if (lace < 255) break;
  }
  std::string_view p = head.substr(27 + segs);
  p = p.substr(0, std::min(len, p.size()));
  auto u = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  if (p.size() >= 16 && u(0) == 1 && At(p, 1, "vorbis")) {
    return Make("vorbis", static_cast<int>(LE32(reinterpret_cast<const uint8_t*>(p.data()) + 12)),
                u(11));
  }
  if (p.size() >= 19 && At(p, 0, "OpusHead")) return Make("opus", 48000, u(9));
  if (p.size() >= 13 && u(0) == 0x7F && At(p, 1, "FLAC") && At(p, 9, "fLaC")) {
    return FlacInfo(p.substr(13));
  }
  return Unknown();
}

// ---- one detection ----

class Det {
 public:
  Det(const base::io::ReaderAt& src, int64_t size) : src_(src), size_(size) {}
  FormatInfo Run();

 private:
  // Bytes at `off`, at most `n`, within the budget and the file.
  std::string Read(int64_t off, int64_t n) {
    if (off < 0 || off >= size_) return {};
    n = std::min({n, budget_, size_ - off});
    if (n <= 0) return {};
    budget_ -= n;
    return ReadRaw(src_, off, n);
  }
  FormatInfo Wav(int64_t pos);
  FormatInfo Mp4(int64_t start);
  // Walks the boxes of [start, end); the visitor answers true to stop.
  void Children(int64_t start, int64_t end, int depth,
                const std::function<bool(std::string_view, int64_t, int64_t)>& visit);
  std::optional<std::string_view> Named(std::string_view head) const;

  const base::io::ReaderAt& src_;
  const int64_t size_;
  int64_t budget_ = kBudget;
  int boxes_ = 0;
};

FormatInfo Det::Run() {
  int64_t off = 0;
  for (int i = 0; i < kMaxLeadingTags; ++i) {
    std::string h = Read(off, 10);
    if (h.size() < 10 || !At(h, 0, "ID3")) break;
    if (!base::binary::SyncsafeOK(U8(h) + 6)) return Unknown();
    // The stored size leaves out the 10-byte header, and the footer if flag 0x10 is set: a body of
    // 30 with a footer moves off by 50. An offset past the end makes the next read empty, which
    // ends as unknown.
    off += int64_t{base::binary::Syncsafe(U8(h) + 6)} + 10;
    if (U8(h)[5] & 0x10) off += 10;
  }
  std::string head = Read(off, kHead);
  if (head.size() < 4) return Unknown();
  if (At(head, 0, "fLaC")) return FlacInfo(std::string_view(head).substr(4));
  if (At(head, 0, "OggS")) return OggInfo(head);
  if ((At(head, 0, "RIFF") || At(head, 0, "RF64")) && At(head, 8, "WAVE")) return Wav(off + 12);
  if (At(head, 0, "MAC ")) return Make("ape", 0, 0);
  if (At(head, 0, "MThd")) return Make("midi", 0, 0);
  static constexpr char kAsf[] = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
  if (At(head, 0, std::string_view(kAsf, 16))) return Make("wma", 0, 0);
  if (head.size() >= 8) {
    std::string_view t = std::string_view(head).substr(4, 4);
    if (t == "ftyp" || t == "moov" || t == "mdat" || t == "free" || t == "skip" || t == "wide") {
      return Mp4(off);
    }
  }
  if (std::optional<std::string_view> n = Named(head)) return Make(std::string(*n), 0, 0);
  // Raw frames have no magic number and sync bytes turn up by chance in other data, so this search
  // comes last. It reads again from the same offset; with 8 tag probes and the head that makes at
  // most 73,808 bytes, within the budget.
  return Frames(Read(off, kFrameWindow));
}

std::optional<std::string_view> Det::Named(std::string_view head) const {
  if (At(head, 0, "FORM") && (At(head, 8, "AIFF") || At(head, 8, "AIFC"))) return "aiff";
  if (At(head, 0, "wvpk")) return "wavpack";
  if (At(head, 0, "DSD ") || (At(head, 0, "FRM8") && At(head, 12, "DSD "))) return "dsd";
  if (At(head, 0, "MPCK") || At(head, 0, "MP+")) return "musepack";
  if (At(head, 0, "TTA1")) return "tta";
  if (At(head, 0, "IMPM") || At(head, 0, "Extended Module: ") || At(head, 44, "SCRM")) {
    return "tracker";
  }
  return std::nullopt;
}

FormatInfo Det::Wav(int64_t pos) {
  for (int i = 0; i < kMaxChunks; ++i) {
    std::string h = Read(pos, 8);
    if (h.size() < 8) return Unknown();
    int64_t sz = LE32(U8(h) + 4);
    if (!At(h, 0, "fmt ")) {
      // Chunks are padded to an even length: a size of 3 moves pos by 12. The 64-bit arithmetic
      // keeps sizes near 4 GiB from wrapping.
      pos += sz + 8 + (sz & 1);
      continue;
    }
    int64_t want = std::min<int64_t>(sz, 40);
    std::string body = Read(pos + 8, want);
    if (body.size() < 16 || static_cast<int64_t>(body.size()) < want) return Unknown();
    const uint8_t* b = U8(body);
    int tag = LE16(b);
    if (tag == 0xFFFE) {
      if (body.size() < 40) return Unknown();
      tag = LE16(b + 24);
    }
    int channels = LE16(b + 2);
    int64_t rate = LE32(b + 4);
    int width = LE16(b + 14);
    FormatInfo f = Make("wav", static_cast<int>(std::min<int64_t>(rate, INT32_MAX)), channels);
    bool pcm = (tag == 1 && (width == 8 || width == 16 || width == 24 || width == 32)) ||
               (tag == 3 && (width == 32 || width == 64));
    // Replaces the yes that Make gives for the name "wav", since sample format and rate decide
    // here. The rate compared is the one before clamping.
    f.Playable = pcm && rate <= 384000;
    return f;
  }
  return Unknown();
}

// The type handed to visit points into a local buffer, so a visitor must copy it to keep it. A
// malformed length ends this level, and the caller goes on with what it has.
void Det::Children(int64_t start, int64_t end, int depth,
                   const std::function<bool(std::string_view, int64_t, int64_t)>& visit) {
  if (depth > kMaxDepth) return;
  int64_t pos = start;
  while (end - pos >= 8) {
    if (boxes_ >= kMaxBoxes) return;
    ++boxes_;
    std::string h = Read(pos, 16);
    if (h.size() < 8) return;
    const uint8_t* b = U8(h);
    int64_t len = BE32(b);
    int64_t hdr = 8;
    if (len == 0) {
      len = end - pos;
    } else if (len == 1) {
      if (h.size() < 16) return;
      uint64_t big = BE64(b + 8);
      // Compared while unsigned, because a value of 2^63 or more would turn negative in the cast.
      if (big > static_cast<uint64_t>(end - pos)) return;
      len = static_cast<int64_t>(big);
      hdr = 16;
    }
    // A length below the header size would stall or overlap the walk, and one past end would leave
    // the parent.
    if (len < hdr || len > end - pos) return;
    if (visit(std::string_view(h).substr(4, 4), pos + hdr, pos + len)) return;
    pos += len;
  }
}

FormatInfo Det::Mp4(int64_t start) {
  bool fragmented = false, movie = false, audio = false;
  std::string entryType;
  int rate = 0, channels = 0;
  auto track = [&](int64_t s, int64_t e) {
    std::string handler, type;
    int tRate = 0, tChannels = 0;
    bool found = false;
    auto stbl = [&](std::string_view t, int64_t cs, int64_t ce) {
      if (t != "stsd") return false;
      std::string v = Read(cs, 8);
      if (v.size() < 8 || BE32(U8(v) + 4) == 0) return true;
      Children(cs + 8, ce, 6, [&](std::string_view et, int64_t es, int64_t) {
        type = std::string(et);
        found = true;
        std::string c = Read(es, 28);
        if (c.size() == 28) {
          tChannels = BE16(U8(c) + 16);
          tRate = static_cast<int>(BE32(U8(c) + 24) >> 16);
        }
        return true;
      });
      return true;
    };
    auto minf = [&](std::string_view t, int64_t cs, int64_t ce) {
      if (t != "stbl") return false;
      Children(cs, ce, 5, stbl);
      return true;
    };
    auto mdia = [&](std::string_view t, int64_t cs, int64_t ce) {
      if (t == "hdlr") {
        std::string h = Read(cs, 12);
        if (h.size() == 12) handler = h.substr(8, 4);
      } else if (t == "minf") {
        Children(cs, ce, 4, minf);
      }
      // Keep walking, as hdlr and minf may come in either order.
      return false;
    };
    Children(s, e, 2, [&](std::string_view t, int64_t cs, int64_t ce) {
      if (t != "mdia") return false;
      Children(cs, ce, 3, mdia);
      return true;
    });
    if (handler == "soun" && found) {
      audio = true;
      entryType = type;
      rate = tRate;
      channels = tChannels;
    }
  };
  auto moov = [&](std::string_view t, int64_t cs, int64_t ce) {
    if (t == "mvex") fragmented = true;
    if (t == "trak" && !audio) track(cs, ce);
    // No early stop: mvex may follow the tracks.
    return false;
  };
  Children(start, size_, 0, [&](std::string_view t, int64_t cs, int64_t ce) {
    if (t == "moof") {
      fragmented = true;
      // Stopping here means a moof ahead of moov ends as unknown, because movie is still false.
      return true;
    }
    if (t == "moov") {
      movie = true;
      Children(cs, ce, 1, moov);
    }
    return false;
  });
  if (!movie || !audio) return Unknown();
  FormatInfo f;
  if (entryType == "Opus") {
    f = Make("opus", 48000, channels);
  } else if (entryType == "alac") {
    f = Make("alac", rate, channels);
  } else if (entryType == "mp4a") {
    f = Make("mp4-aac", rate, channels);
  } else {
    return Unknown();
  }
  if (fragmented) f.Playable = false;
  return f;
}

FormatInfo Clean(FormatInfo f) {
  if (f.Codec == "unknown") return Unknown();
  // Codec and Playable stay as they are: 16-bit WAV with 9 channels is still playable, with
  // Channels 0.
  if (f.SampleRate < 8000 || f.SampleRate > 768000) f.SampleRate = 0;
  if (f.Channels < 1 || f.Channels > 8) f.Channels = 0;
  return f;
}

}  // namespace

bool Playable(std::string_view codec) {
  return codec == "aac" || codec == "mp3" || codec == "wav" || codec == "flac" ||
         codec == "vorbis" || codec == "mp4-aac";
}

FormatInfo Detect(const base::io::ReaderAt& src, int64_t size) {
  return Clean(Det(src, size).Run());
}

FrameInfo MP3Frame(std::span<const uint8_t> header) {
  if (header.size() < 4 || header[0] != 0xFF || header[1] < 0xE0) return {};
  // ParseFrame looks at 7 bytes for ADTS, so the four are padded with zeros; Layer III needs just
  // those four.
  uint8_t b[7] = {header[0], header[1], header[2], header[3], 0, 0, 0};
  Parsed p = ParseFrame(b);
  if (!p.ok || p.aac) return {};
  return FrameInfo{true, p.length, p.version == 3 ? 1152 : 576, p.rate, p.channels};
}

Range AudioRange(const base::io::ReaderAt& src, int64_t size) {
  // A magic number counts only when all its bytes can be read.
  auto tagAt = [&](int64_t off, std::string_view magic) {
    if (off < 0 || off + static_cast<int64_t>(magic.size()) > size) return false;
    return ReadRaw(src, off, static_cast<int64_t>(magic.size())) == magic;
  };
  int64_t start = 0;
  for (int i = 0; i < kMaxLeadingTags; ++i) {
    if (start + 10 > size) break;
    std::string h = ReadRaw(src, start, 10);
    // Unlike in Run, a damaged tag is not fatal: it ends the skipping and the range starts there.
    if (h.size() < 10 || !At(h, 0, "ID3") || !base::binary::SyncsafeOK(U8(h) + 6)) break;
    int64_t next = start + int64_t{base::binary::Syncsafe(U8(h) + 6)} + 10;
    if (U8(h)[5] & 0x10) next += 10;
    if (next > size) break;
    start = next;
  }
  int64_t end = size;
  for (int i = 0; i < 4; ++i) {
    int64_t d = end - start;
    if (d > 127 && tagAt(end - 128, "TAG")) {
      end -= 128;
      continue;
    }
    if (d < 32 || !tagAt(end - 32, "APETAGEX")) break;
    std::string f = ReadRaw(src, end - 32, 16);
    if (f.size() < 16) break;
    int64_t tagSize = LE32(U8(f) + 12);
    if (tagSize < 32 || tagSize > d) break;
    int64_t c = end - tagSize;
    // The stored size covers items and footer but not the optional header: 40 bytes of items store
    // 72, and a header makes the tag 104 bytes. The header is taken off only if it lies wholly
    // after start.
    if (c - start >= 32 && tagAt(c - 32, "APETAGEX")) c -= 32;
    end = c;
  }
  return {start, end};
}

}  // namespace sonavel::lanserver::codec
