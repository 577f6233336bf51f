// The "bplist00" reader: just enough of Apple's binary property list to find
// the string under the key "URL" of the top dictionary, bounds-checked at
// every step because the bytes come from any web server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/error.h"
#include "base/unicode/utf16.h"
#include "streamio/media/errors.h"

namespace sonavel::streamio::playlist {

namespace {

// A failure reason, quoted into "binary plist: REASON".
struct Why {
  std::string text;
};

// Holds either a value or the bare reason; the error kind and the prefix are added in one place,
// BinaryPlistURL.
template <class T>
using Or = std::variant<T, Why>;

// ReadTrailer must run first and return nullopt before URL is called, since the lookups rely on
// the sizes and offsets it has checked. Only a view is kept, so the bytes must outlive the object.
class BPlist {
 public:
  explicit BPlist(std::string_view b) : b_(b) {}

  std::optional<Why> ReadTrailer() {
    // 8 bytes of magic plus the 32-byte trailer. A shorter input could also make the subtraction
    // below wrap.
    if (b_.size() < 40) return Why{"too short"};
    data_ = b_.size() - 32;
    size_t t = data_;
    offSize_ = Byte(t + 6);
    refSize_ = Byte(t + 7);
    uint64_t count = BE(t + 8, 8), top = BE(t + 16, 8), table = BE(t + 24, 8);
    // The order matters: offSize_ is known to be nonzero before the division, and table to be at
    // most data_ before the subtraction. Dividing avoids an overflow in count * offSize_. With
    // 2-byte offsets and 20 bytes between table and trailer, a count of 10 passes and 11 fails.
    if (offSize_ < 1 || offSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 ||
        count > data_ || top >= count || table < 8 || table > data_ ||
        (data_ - table) / offSize_ < count) {
      return Why{"bad trailer"};
    }
    count_ = count;
    top_ = top;
    table_ = table;
    return std::nullopt;
  }

  // The string under "URL" in the top dictionary.
  Or<std::string> URL() {
    auto dict = Lookup(top_, 0xD);
    if (auto* w = std::get_if<Why>(&dict)) return *w;
    auto [content, n] = std::get<Obj>(dict);
    for (uint64_t i = 0; i < n; ++i) {
      // All n key references come first, then the n value references. With n = 3 and 1-byte
      // references, key 1 is at content + 1 and its value at content + 4.
      uint64_t kAt = content + i * refSize_, vAt = content + (n + i) * refSize_;
      if (!Inside(kAt, refSize_) || !Inside(vAt, refSize_)) return Why{"bad dict"};
      auto key = String(BE(kAt, refSize_));
      auto* k = std::get_if<std::string>(&key);
      // A key that cannot be read as a string is passed over, not reported.
      if (k == nullptr || *k != "URL") continue;
      return String(BE(vAt, refSize_));
    }
    return Why{"no URL key"};
  }

 private:
  struct Obj {
    uint64_t content;  // offset of the first content byte
    uint64_t count;
  };

  uint8_t Byte(size_t at) const { return static_cast<uint8_t>(b_[at]); }
  uint64_t BE(uint64_t at, size_t n) const {
    uint64_t v = 0;
    // Big-endian, up to 8 bytes. There is no bounds check here, so callers test the range first.
    for (size_t i = 0; i < n; ++i) v = v << 8 | Byte(at + i);
    return v;
  }
  // [at, at+n) lies in the data area (no overflow).
  bool Inside(uint64_t at, uint64_t n) const { return at <= data_ && n <= data_ - at; }

  // Goes from object number to offset table to marker byte. The high half of the marker is the
  // type, the low half the count.
  Or<Obj> Lookup(uint64_t ref, int type) const {
    if (ref >= count_) return Why{"bad ref"};
    uint64_t at = table_ + ref * offSize_;
    if (!Inside(at, offSize_)) return Why{"bad offset"};
    uint64_t off = BE(at, offSize_);
    if (off < 8 || off >= table_) return Why{"bad offset"};
    uint8_t marker = Byte(off);
    if ((marker >> 4) != type) return Why{fmt::format("type {:#x}", marker)};
    uint64_t count = marker & 0x0F, content = off + 1;
    // A low half of 15 means that the count follows as an integer object of 1, 2, 4 or 8 bytes.
    // 0x5F 0x10 0x14 is an ASCII string of 20 bytes whose content starts at off + 3.
    if (count == 15) {
      if (!Inside(off + 1, 1)) return Why{"bad count"};
      uint8_t im = Byte(off + 1);
      size_t n = size_t{1} << (im & 3);
      if (im < 0x10 || im > 0x13 || !Inside(off + 2, n)) return Why{"bad count"};
      count = BE(off + 2, n);
      content = off + 2 + n;
    }
    // Keeps the callers' products, such as count * 2, from wrapping.
    if (count > data_) return Why{"count too large"};
    return Obj{content, count};
  }

  Or<std::string> String(uint64_t ref) const {
    auto ascii = Lookup(ref, 0x5);
    if (auto* o = std::get_if<Obj>(&ascii)) {
      if (!Inside(o->content, o->count)) return Why{"bad string"};
      return std::string(b_.substr(o->content, o->count));
    }
    auto wide = Lookup(ref, 0x6);
    if (auto* w = std::get_if<Why>(&wide)) return *w;
    Obj o = std::get<Obj>(wide);
    // The count is in 16-bit units, so the byte length is twice that. Checking before the reserve
    // ties the allocation to the input's size.
    if (!Inside(o.content, o.count * 2)) return Why{"bad string"};
    std::u16string units;
    units.reserve(o.count);
    for (uint64_t i = 0; i < o.count; ++i) {
      units.push_back(static_cast<char16_t>(BE(o.content + 2 * i, 2)));
    }
    return base::unicode::DecodeUTF16(units);
  }

  std::string_view b_;
  // Offset of the trailer, where the area accepted by Inside ends.
  uint64_t data_ = 0;
  size_t offSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0, top_ = 0, table_ = 0;
};

}  // namespace

base::Result<std::string> BinaryPlistURL(std::string_view data) {
  BPlist p(data);
  auto fail = [](const Why& w) {
    return base::Errorf("{}: binary plist: {}", media::ErrInvalidPlaylist, w.text);
  };
  if (auto w = p.ReadTrailer()) return fail(*w);
  auto url = p.URL();
  if (auto* w = std::get_if<Why>(&url)) return fail(*w);
  return std::get<std::string>(std::move(url));
}

}  // namespace sonavel::streamio::playlist
