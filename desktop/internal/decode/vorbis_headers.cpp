// Structural checks of the Vorbis header packets, and titles from comments.
// The setup check bounds what the packet decoder will allocate for its codebooks
// before it sees them.
#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "decode/backend.h"
#include "decode/ogg.h"

namespace sonavel::decode {

namespace {

// Bytes, 8388608 in all, held against the estimate that CheckBook and CheckLookup add up in `mem`;
// reaching it exactly still passes.
constexpr uint64_t kCodebookBudget = 8 << 20;

// More than 6 bytes means the type byte and the whole "vorbis" tag are present, so callers may go
// on from offset 7 even when nothing follows it.
base::Error HeaderType(std::span<const std::byte> p, int t) {
  if (p.size() > 6 && U8(p[0]) == t && std::memcmp(p.data() + 1, "vorbis", 6) == 0) return {};
  return VorbisHeaderError(fmt::format("packet is not header type {}", t));
}

// Least significant bit first; reading past the end gives zero bits.
class BitReader {
 public:
  explicit BitReader(std::span<const std::byte> b) : b_(b) {}
  // n must not exceed 32. A read that runs out returns the bits it got, the missing high ones
  // zero, and sets past_, which stays set, so callers can do several reads and test Past() once.
  uint32_t Read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= b_.size() * 8) {
        past_ = true;
        return v;
      }
      uint32_t bit = (U8(b_[pos_ / 8]) >> (pos_ % 8)) & 1;
      v |= bit << i;
      ++pos_;
    }
    return v;
  }
  // Skips n bits (n may be large).
  void Skip(uint64_t n) {
    if (n > Left()) past_ = true;
    // Stopping at the end keeps pos_ within the data, so the unsigned subtraction in Left() cannot
    // wrap.
    pos_ = std::min<uint64_t>(pos_ + n, b_.size() * 8);
  }
  uint64_t Left() const { return b_.size() * 8 - pos_; }
  bool Past() const { return past_; }

 private:
  std::span<const std::byte> b_;
  uint64_t pos_ = 0;
  bool past_ = false;
};

// The number of bits needed to write v: 0 for 0, 3 for 7, 4 for 8.
int ILog(uint32_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

// The largest v with v^dims <= entries: floor(entries^(1/dims)), corrected to
// the exact integer so that the bits skipped match the decoder's own count.
uint64_t QuantVals(uint64_t entries, uint64_t dims) {
  // Gives up as soon as the product passes `entries`, which also keeps it far from overflowing.
  auto pow = [&](uint64_t v) {
    uint64_t r = 1;
    for (uint64_t i = 0; i < dims; ++i) {
      r *= v;
      if (r > entries) return entries + 1;
    }
    return r;
  };
  // The floating-point root can fall on either side of a whole number: for 125 entries and 3
  // dimensions it may come out just under 5 and floor to 4. The two loops below settle it at 5.
  uint64_t v = static_cast<uint64_t>(std::floor(std::pow(double(entries), 1.0 / double(dims))));
  while (v > 0 && pow(v) > entries) --v;
  while (pow(v + 1) <= entries) ++v;
  return v;
}

// Reads the value table of a codebook and adds to `mem` only on success; an empty string means no
// error. With 81 entries of 4 dimensions, type 1 stores 3 values (3^4 = 81) and type 2 stores 324.
std::string CheckLookup(BitReader& br, int type, uint64_t entries, uint64_t dims, uint64_t& mem) {
  br.Skip(64);
  uint64_t width = br.Read(4) + 1;
  br.Skip(1);
  uint64_t count = type == 1 ? QuantVals(entries, dims) : entries * dims;
  if (br.Past() || br.Left() < count * width) return "codebook values past the end";
  br.Skip(count * width);
  mem += entries * 9 + count * 4 + entries * dims * 4;
  return "";
}

std::string CheckBook(BitReader& br, uint64_t& mem) {
  // The bytes 42 43 56 in stream order, since the reader takes the lowest byte first.
  if (br.Read(24) != 0x564342) return "codebook sync";
  uint64_t dims = br.Read(16), entries = br.Read(24);
  if (br.Past()) return "codebook past the end";
  if (entries == 0 || dims == 0) return "codebook without entries or dimensions";
  // These limits keep the products in CheckLookup small: at most 65536 * 16 values of 16 bits
  // each.
  if (entries > 65536 || dims > 16) {
    return fmt::format("codebook of {} entries, {} dimensions", entries, dims);
  }
  // `space` sums the share of the code tree each codeword takes, in units of 2^-32: a word of
  // length L adds 2^(32-L). Two words of length 1 add 2^31 each and fill the tree exactly.
  uint64_t space = 0, used = 0;
  if (br.Read(1)) {  // ordered
    uint64_t len = br.Read(5) + 1;
    for (uint64_t assigned = 0; assigned < entries; ++len) {
      if (len > 32) return "code length over 32";
      // Each count says how many of the next entries have length `len`. Its field narrows as
      // entries are assigned: 4 bits with 8 left, 2 bits with 3 left. A count of zero is valid and
      // just moves on to the next length.
      uint64_t count = br.Read(ILog(static_cast<uint32_t>(entries - assigned)));
      if (br.Past() || count > entries - assigned) return "ordered code lengths";
      space += count << (32 - len);
      assigned += count;
      used += count;
    }
  } else {
    bool sparse = br.Read(1);
    // A sparse book spends at least its one presence bit on each entry, a dense one exactly 5
    // bits, so a short packet fails before the loop. Lengths of sparse entries that run out are
    // caught by the Past() test after it.
    if (br.Left() < (sparse ? 1 : 5) * entries) return "code lengths past the end";
    for (uint64_t i = 0; i < entries; ++i) {
      if (sparse && !br.Read(1)) continue;
      uint32_t v = br.Read(5);
      // The stored value is the length less one, so v = 0 is a word of length 1 and adds 2^31.
      space += uint64_t(1) << (31 - v);
      ++used;
    }
  }
  if (br.Past()) return "code lengths past the end";
  // A book with a single used entry cannot fill the tree unless its length is zero, so it is let
  // through.
  if (space != (uint64_t(1) << 32) && used != 1) return "incomplete or overfull code";
  int type = br.Left() < 4 ? 0 : static_cast<int>(br.Read(4));
  if (type == 0) {
    mem += entries * 9;
    return "";
  }
  if (type == 1 || type == 2) return CheckLookup(br, type, entries, dims, mem);
  return "codebook lookup type";
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Control characters and the invisible marks that set or override text direction. Tab, newline and
// 0x85 match here too, so SanitizeTitle has to test for spaces first.
bool Dropped(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// `key` must be upper case, as only the comment's letters are folded. A match guarantees the '='
// is there, so the value starts at key.size() + 1.
bool PrefixFold(std::span<const std::byte> c, std::string_view key) {
  if (c.size() < key.size() + 1 || U8(c[key.size()]) != '=') return false;
  for (size_t i = 0; i < key.size(); ++i) {
    uint8_t ch = U8(c[i]);
    if (ch >= 'a' && ch <= 'z') ch = static_cast<uint8_t>(ch - 32);
    if (ch != static_cast<uint8_t>(key[i])) return false;
  }
  return true;
}

}  // namespace

base::Error VorbisHeaderError(std::string_view detail) {
  return base::Errorf("{}: {}: {}", CorruptData("Vorbis"), ErrBadVorbisHeader, detail);
}

base::Error CheckVorbisIdent(std::span<const std::byte> p) {
  SONAVEL_RETURN_IF_ERROR(HeaderType(p, 1));
  if (p.size() < 30) return VorbisHeaderError("short identification header");
  if (LE32(p.data() + 7) != 0) return VorbisHeaderError("version");
  if (U8(p[11]) == 0) return VorbisHeaderError("no channels");
  uint32_t rate = LE32(p.data() + 12);
  if (rate < 8000 || rate > 384000) return VorbisHeaderError(fmt::format("sample rate {}", rate));
  // Both sizes are powers of two stored as exponents, the short block in the low half: 0xB8 means
  // blocks of 256 and 2048.
  int lo = U8(p[28]) & 0x0F, hi = U8(p[28]) >> 4;
  if (lo < 6 || hi > 13 || hi < lo) return VorbisHeaderError("block sizes");
  if (!(U8(p[29]) & 1)) return VorbisHeaderError("framing bit");
  return {};
}

base::Error CheckVorbisSetup(std::span<const std::byte> p) {
  SONAVEL_RETURN_IF_ERROR(HeaderType(p, 5));
  BitReader br(p.subspan(7));
  int books = static_cast<int>(br.Read(8)) + 1;
  uint64_t mem = 0;
  for (int i = 0; i < books; ++i) {
    if (mem > kCodebookBudget) return VorbisHeaderError("codebooks over the memory budget");
    std::string err = CheckBook(br, mem);
    if (!err.empty()) return VorbisHeaderError(fmt::format("{} (codebook {})", err, i));
  }
  // The test in the loop runs before each book, so the last one is only counted here. One book can
  // be enough: 65536 entries of 16 dimensions with type 2 lookup come to 8978432.
  if (mem > kCodebookBudget) return VorbisHeaderError("codebooks over the memory budget");
  return {};
}

// ---- CommentWalk ----

void CommentWalk::Feed(std::span<const std::byte> b) {
  static constexpr char kPrefix[] = "\x03vorbis";
  size_t i = 0;
  while (i < b.size() && err_.empty()) {
    if (n_ < 7) {
      if (U8(b[i]) != static_cast<uint8_t>(kPrefix[n_])) {
        err_ = "packet is not header type 3";
        return;
      }
      ++n_;
      ++i;
      continue;
    }
    // Tested before state_, because the text a length announces must be passed before the next
    // field is read.
    if (skip_ > 0) {
      uint64_t k = std::min<uint64_t>(skip_, b.size() - i);
      skip_ -= k;
      i += k;
      continue;
    }
    if (state_ == 3) return;  // the framing flag and anything after it
    // Collected byte by byte, so a length split between two calls is still read whole.
    field_[static_cast<size_t>(nf_++)] = b[i++];
    if (nf_ < 4) continue;
    nf_ = 0;
    uint32_t v = LE32(field_.data());
    if (state_ == 0) {
      skip_ = v;
      state_ = 1;
    } else if (state_ == 1) {
      left_ = v;
      state_ = left_ == 0 ? 3 : 2;
    } else {
      skip_ = v;
      // The state turns 3 while the last comment's text is still to be skipped, which is why
      // Done() also wants skip_ at zero.
      if (--left_ == 0) state_ = 3;
    }
  }
}

base::Error CommentWalk::Done() const {
  if (!err_.empty()) return VorbisHeaderError(err_);
  if (state_ == 3 && skip_ == 0) return {};
  return VorbisHeaderError("comment header longer than its packet");
}

// ---- titles ----

std::string CommentTitle(std::span<const std::byte> b) {
  if (b.size() < 4) return "";
  // Held in 64 bits so that adding 8 to the largest length cannot wrap. The 8 covers the vendor
  // length and the comment count.
  uint64_t vendor = LE32(b.data());
  if (vendor + 8 > b.size()) return "";
  size_t at = 4 + static_cast<size_t>(vendor);
  uint32_t count = std::min<uint32_t>(LE32(b.data() + at), 1024);
  at += 4;
  std::span<const std::byte> artist, title;
  bool haveArtist = false, haveTitle = false;
  for (uint32_t i = 0; i < count; ++i) {
    // A truncated list ends the walk but keeps the tags already found.
    if (at + 4 > b.size()) break;
    uint64_t len = LE32(b.data() + at);
    at += 4;
    if (len > b.size() - at) break;
    std::span<const std::byte> c = b.subspan(at, static_cast<size_t>(len));
    at += static_cast<size_t>(len);
    // The first tag of each kind wins, even when its value is empty.
    if (!haveArtist && len >= 7 && PrefixFold(c, "ARTIST")) {
      artist = c.subspan(7);
      haveArtist = true;
    } else if (!haveTitle && len >= 6 && PrefixFold(c, "TITLE")) {
      title = c.subspan(6);
      haveTitle = true;
    }
  }
  if (!haveTitle) return "";
  auto text = [](std::span<const std::byte> s) {
    return SanitizeTitle(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
  };
  std::string t = text(title), a = haveArtist ? text(artist) : "";
  if (t.empty() || a.empty()) return t;
  // Two parts of up to 256 characters and the separator can reach 515, so the joined text is cut
  // again.
  return SanitizeTitle(a + " - " + t);
}

std::string SanitizeTitle(std::string_view in) {
  if (in.empty()) return "";
  in = in.substr(0, 4096);
  std::string out;
  size_t chars = 0;
  bool pending = false;
  for (auto [r, w] : base::utf8::Runes(in)) {
    // The width tells a malformed byte from a real U+FFFD in the text, which takes three bytes and
    // is kept.
    if (r == base::utf8::kRuneError && w == 1) continue;  // invalid sequence
    if (IsSpaceRune(r)) {
      // A space is only noted here and written before the next kept character, so runs shrink to
      // one and none leads or trails.
      if (chars > 0) pending = true;
      continue;
    }
    if (Dropped(r)) continue;
    if (pending) {
      // At 255 characters the space would take the last place and leave none for the character
      // after it.
      if (chars + 1 >= 256) break;
      out += ' ';
      ++chars;
      pending = false;
    }
    if (chars >= 256) break;
    base::utf8::AppendRune(out, r);
    ++chars;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace sonavel::decode
