// The ID3v2 frame walk and the ID3v1 block.
#include "localmedia/id3.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/binary.h"

namespace sonavel::localmedia {

namespace {

constexpr int64_t kMaxBody = 16 << 20;     // usable ID3v2 body
constexpr size_t kTextMax = 64 << 10;      // text frame bytes read
// The 64 KiB beyond kPicKeep leave room for the fields that stand before the picture bytes in a
// frame.
constexpr int64_t kPicFrameMax = 8454144;  // 8 MiB + 64 KiB
constexpr size_t kPicProbe = 64 << 10;     // picture bytes read without pictures
constexpr size_t kPicKeep = 8 << 20;       // picture bytes kept

// Exactly `n` bytes at `off`, or nothing.
std::optional<std::string> ReadFull(const ReaderAt& r, int64_t off, size_t n) {
  std::string out(n, '\0');
  base::io::ReadResult res =
      r.ReadAt(std::span(reinterpret_cast<std::byte*>(out.data()), out.size()), off);
  if (res.n != n) return std::nullopt;  // an EOF together with the last byte is fine
  return out;
}

using base::binary::BE32;
using base::binary::Syncsafe;
using base::binary::SyncsafeOK;
// Unsigned bytes keep values from 0x80 up from turning negative in the shifts and comparisons
// below. The pointer is valid only while `s` lives unchanged.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Bounded access to the tag body (offsets after the 10-byte header).
class Window {
 public:
  Window(const ReaderAt& r, int64_t usable) : r_(r), len_(usable) {}
  // Replaces the file as the source of the body. From then on offsets count within the copy,
  // without the 10-byte header, and the length is that of the copy, which can be shorter than the
  // bytes in the file.
  void UseCopy(std::string body) {
    copy_ = std::move(body);
    hasCopy_ = true;
    len_ = static_cast<int64_t>(copy_.size());
  }
  int64_t Len() const { return len_; }
  std::optional<std::string> Read(int64_t off, size_t n) const {
    // All or nothing: a range that passes the end of the body yields no value rather than a
    // shorter one, so callers need not check the length again.
    if (off < 0 || off + static_cast<int64_t>(n) > len_) return std::nullopt;
    if (hasCopy_) return copy_.substr(static_cast<size_t>(off), n);
    return ReadFull(r_, 10 + off, n);
  }

 private:
  const ReaderAt& r_;
  int64_t len_;
  std::string copy_;
  bool hasCopy_ = false;
};

struct Frame {
  std::string id;
  int64_t off = 0;   // of the data, after the header
  int64_t size = 0;  // of the data
  uint16_t flags = 0;
};

// The value before the encoding's terminator and what follows it.
struct Split {
  std::string_view value, rest;
  bool terminated = false;
};
Split SplitTerm(int enc, std::string_view b) {
  if (enc == 1 || enc == 2) {
    // Encodings 1 and 2 are UTF-16, whose terminator is a zero pair at an even offset. In the
    // bytes 41 00 00 00 the zeros at 1 and 2 belong to different units; stepping by two finds the
    // real end at 2.
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      if (b[i] == '\0' && b[i + 1] == '\0') return {b.substr(0, i), b.substr(i + 2), true};
    }
    return {b, {}, false};
  }
  size_t z = b.find('\0');
  if (z == std::string_view::npos) return {b, {}, false};
  return {b.substr(0, z), b.substr(z + 1), true};
}

std::string DecodeText(std::string_view body) {
  if (body.empty()) return {};
  int enc = static_cast<uint8_t>(body[0]);
  // The first byte names the encoding. Whatever follows the first terminator is dropped, so a
  // frame with several values yields its first.
  return decodeString(enc, SplitTerm(enc, body.substr(1)).value);
}

// Type 3 is the front cover and type 0 is "other". Every result is at least 1, since a `rank_` of
// 0 means that no picture has been found.
int Rank(int pictureType) { return pictureType == 3 ? 3 : pictureType == 0 ? 2 : 1; }

struct Picture {
  int type = 0;
  std::string_view data;
  std::string_view mime;
};
// Finds the picture behind its variable fields. For a body of encoding 0, "image/png", a zero,
// type 3 and an empty description, the first zero is at 10, the type at 11, the description's
// terminator at 12 and the data from 13. In 2.2 a fixed three-byte format replaces the MIME text,
// so the type is always at 4. The returned views point into `b`.
std::optional<Picture> ParsePicture(std::string_view b, bool v22) {
  if (b.size() < 2) return std::nullopt;
  int enc = static_cast<uint8_t>(b[0]);
  size_t typeAt;
  if (v22) {
    if (b.size() < 5) return std::nullopt;
    typeAt = 4;
  } else {
    size_t z = b.find('\0', 1);
    if (z == std::string_view::npos || z + 1 >= b.size()) return std::nullopt;
    typeAt = z + 1;
  }
  Split d = SplitTerm(enc, b.substr(typeAt + 1));
  // Without the description's terminator there is no telling where the picture begins.
  if (!d.terminated) return std::nullopt;
  // The type is taken from the picture bytes; the one declared in the frame is ignored, and
  // unrecognised data is no picture.
  Picture p{static_cast<uint8_t>(b[typeAt]), d.rest, sniffImage(d.rest)};
  if (p.mime.empty()) return std::nullopt;
  return p;
}

class V2Reader {
 public:
  V2Reader(const ReaderAt& r, int64_t size, bool pictures)
      : r_(r), size_(size), pictures_(pictures) {}

  // True when a usable ID3v2 header was found (the tag counts even when its
  // frames could not be read).
  bool Run(Tags* t);

 private:
  bool Header();
  void Walk(int64_t start);
  std::optional<std::string> Body(const Frame& f, size_t max);
  void Handle(const Frame& f);

  const ReaderAt& r_;
  const int64_t size_;
  const bool pictures_;
  int ver_ = 0;
  uint8_t flags_ = 0;
  std::optional<Window> w_;
  std::string text_[4];  // title, artist, album, raw genre
  bool found_[4] = {};
  int rank_ = 0;
  std::string mime_, cover_;
};

bool V2Reader::Header() {
  if (size_ < 10) return false;
  std::optional<std::string> h = ReadFull(r_, 0, 10);
  if (!h || h->compare(0, 3, "ID3") != 0) return false;
  const uint8_t* b = U8(*h);
  ver_ = b[3];
  if (ver_ < 2 || ver_ > 4 || !SyncsafeOK(b + 6)) return false;
  flags_ = b[5];
  // The declared size is clamped to what the file really holds: a tag that claims 5000 bytes in a
  // file of 1010 gets a body of 1000. Later bounds checks all rely on this length.
  int64_t usable = std::min<int64_t>({Syncsafe(b + 6), size_ - 10, kMaxBody});
  w_.emplace(r_, usable);
  return true;
}

bool V2Reader::Run(Tags* t) {
  if (!Header()) return false;
  // In 2.2 and 2.3 unsynchronisation covers the whole tag, so it is undone before any frame offset
  // is computed. In 2.4 it is undone frame by frame in Body.
  if ((ver_ == 2 || ver_ == 3) && (flags_ & 0x80)) {
    std::optional<std::string> body = ReadFull(r_, 10, static_cast<size_t>(w_->Len()));
    if (!body) return true;  // an empty tag
    w_->UseCopy(base::binary::Unsync(*body));
  }
  int64_t start = 0;
  if (flags_ & 0x40) {
    if (ver_ == 2) return true;  // compression in 2.2: an empty tag
    std::optional<std::string> x = w_->Read(0, 4);
    if (!x) return true;
    const uint8_t* b = U8(*x);
    // The 2.3 size leaves out its own four bytes and the 2.4 size includes them: a stored 6 starts
    // the frames at 10 in 2.3 but at 6 in 2.4. A malformed 2.4 size becomes 0 and is refused by
    // the next check.
    start = ver_ == 3 ? int64_t(BE32(b)) + 4 : (SyncsafeOK(b) ? int64_t(Syncsafe(b)) : 0);
    if (start < 4 || start > w_->Len()) return true;
  }
  Walk(start);
  t->Title = text_[0];
  t->Artist = text_[1];
  t->Album = text_[2];
  t->Genre = resolveGenre(text_[3]);
  // The presence and type of a picture are reported in both modes; its bytes are passed on only
  // when pictures were asked for.
  if (rank_ > 0) {
    t->HasCover = true;
    t->MIME = mime_;
    if (pictures_) t->Cover = std::move(cover_);
  }
  return true;
}

void V2Reader::Walk(int64_t off) {
  const int64_t hdr = ver_ == 2 ? 6 : 10;
  const size_t idLen = ver_ == 2 ? 3 : 4;
  for (;;) {
    if (off + hdr > w_->Len()) return;
    std::optional<std::string> h = w_->Read(off, static_cast<size_t>(hdr));
    // A zero byte where an identifier should start is padding, which ends the frames.
    if (!h || (*h)[0] == '\0') return;
    for (size_t i = 0; i < idLen; ++i) {
      char c = (*h)[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return;
    }
    const uint8_t* b = U8(*h);
    Frame f{h->substr(0, idLen), off + hdr, 0, 0};
    if (ver_ == 2) {
      f.size = int64_t(b[3]) << 16 | int64_t(b[4]) << 8 | b[5];
    } else if (ver_ == 3) {
      f.size = BE32(b + 4);
      if (f.size > w_->Len()) return;
    } else {
      if (!SyncsafeOK(b + 4)) return;
      f.size = Syncsafe(b + 4);
    }
    if (ver_ != 2) f.flags = static_cast<uint16_t>(b[8] << 8 | b[9]);
    // A frame that runs past the body ends the walk, but what earlier frames supplied is kept.
    if (f.off + f.size > w_->Len()) return;
    if (ver_ == 2) {
      // The three-letter identifiers of 2.2 are renamed here so that Handle needs to know only one
      // set.
      static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
          {"TT2", "TIT2"}, {"TP1", "TPE1"}, {"TAL", "TALB"}, {"TCO", "TCON"}, {"PIC", "APIC"}};
      for (auto [from, to] : kMap) {
        if (f.id == from) f.id = to;
      }
    }
    Handle(f);
    // Moves on by at least the header length, so even frames of size 0 cannot keep the loop in
    // place.
    off = f.off + f.size;
  }
}

std::optional<std::string> V2Reader::Body(const Frame& f, size_t max) {
  // Counts the bytes that optional flags put before the data: one for a group identifier, four for
  // the 2.4 data length. A 2.4 frame of 104 bytes with flags 0x0003 therefore has 100 bytes of
  // data, which are then restored from unsynchronisation.
  int64_t extra = 0;
  bool unsync = false;
  if (ver_ == 3) {
    if (f.flags & 0x00C0) return std::nullopt;  // compressed or encrypted
    if (f.flags & 0x0020) extra += 1;
  } else if (ver_ == 4) {
    if (f.flags & 0x000C) return std::nullopt;
    if (f.flags & 0x0040) extra += 1;
    if (f.flags & 0x0001) extra += 4;
    unsync = (f.flags & 0x0002) != 0;
  }
  if (f.size < extra) return std::nullopt;
  int64_t len = f.size - extra;
  if (unsync) {
    std::optional<std::string> all = w_->Read(f.off + extra, static_cast<size_t>(len));
    if (!all) return std::nullopt;
    return base::binary::Unsync(*all);
  }
  return w_->Read(f.off + extra, static_cast<size_t>(std::min<int64_t>(len, int64_t(max))));
}

void V2Reader::Handle(const Frame& f) {
  static constexpr std::string_view kTexts[] = {"TIT2", "TPE1", "TALB", "TCON"};
  for (int i = 0; i < 4; ++i) {
    if (f.id != kTexts[i] || found_[i]) continue;
    std::optional<std::string> body = Body(f, kTextMax);
    if (!body) return;
    std::string s = DecodeText(*body);
    // An empty value does not mark the field as found, so a later frame with the same identifier
    // can still fill it. After that the first value stays.
    if (!s.empty()) {
      text_[i] = std::move(s);
      found_[i] = true;
    }
    return;
  }
  // Once a front cover is held nothing can outrank it, so further pictures are not even read.
  if (f.id != "APIC" || rank_ == 3 || f.size > kPicFrameMax) return;
  // Without pictures only the start of the frame is read, enough to find the type and recognise
  // the format.
  std::optional<std::string> body = Body(f, pictures_ ? size_t(kPicFrameMax) : kPicProbe);
  if (!body) return;
  std::optional<Picture> p = ParsePicture(*body, ver_ == 2);
  if (!p || p->data.empty()) return;
  if (pictures_ && p->data.size() > kPicKeep) return;
  int rank = Rank(p->type);
  // Among equal ranks the first picture wins. A type 0 picture is replaced by a later front cover,
  // but not by a type 4 one.
  if (rank <= rank_) return;
  rank_ = rank;
  mime_ = std::string(p->mime);
  if (pictures_) cover_ = std::string(p->data);
}

std::string TrimV1(std::string_view field) {
  size_t z = field.find('\0');
  if (z != std::string_view::npos) field = field.substr(0, z);
  std::string s = decodeLatin(field);
  // White space: ASCII blanks and the no-break and next-line spaces that
  // Latin-1 bytes 0xA0 and 0x85 decode to.
  auto isSpace = [](std::string_view t, size_t* w, bool back) {
    // The text is already UTF-8 here, where the last two entries take two bytes each; `w` tells
    // the caller how many to remove.
    std::string_view sp[] = {" ", "\t", "\n", "\r", "\v", "\f", "\u00a0", "\u0085"};
    for (std::string_view x : sp) {
      if (back ? t.ends_with(x) : t.starts_with(x)) {
        *w = x.size();
        return true;
      }
    }
    return false;
  };
  std::string_view t = s;
  size_t w = 0;
  while (isSpace(t, &w, false)) t.remove_prefix(w);
  while (isSpace(t, &w, true)) t.remove_suffix(w);
  return std::string(t);
}

// The block is the last 128 bytes: in a file of 328 it starts at 200. Title, artist and album are
// 30 bytes each from offsets 3, 33 and 63, and the genre number is the final byte.
bool ReadV1(const ReaderAt& r, int64_t size, Tags* t) {
  if (size < 128) return false;
  std::optional<std::string> b = ReadFull(r, size - 128, 128);
  if (!b || b->compare(0, 3, "TAG") != 0) return false;
  std::string_view v = *b;
  t->Title = TrimV1(v.substr(3, 30));
  t->Artist = TrimV1(v.substr(33, 30));
  t->Album = TrimV1(v.substr(63, 30));
  t->Genre = std::string(genreName(static_cast<uint8_t>(v[127])));
  return true;
}

}  // namespace

// ID3v2 takes precedence field by field and ID3v1 only fills what is left empty, so a title from
// one and an album from the other can end up together. Covers come from ID3v2 alone. A valid ID3v2
// header without readable frames still counts as a tag and gives empty fields, not ErrNoTag.
base::Result<Tags> Read(const ReaderAt& r, int64_t size, bool pictures) {
  Tags t, v1;
  bool has2 = V2Reader(r, size, pictures).Run(&t);
  bool has1 = ReadV1(r, size, &v1);
  if (!has2 && !has1) return ErrNoTag;
  if (has1) {
    if (t.Title.empty()) t.Title = v1.Title;
    if (t.Artist.empty()) t.Artist = v1.Artist;
    if (t.Album.empty()) t.Album = v1.Album;
    if (t.Genre.empty()) t.Genre = v1.Genre;
  }
  return t;
}

}  // namespace sonavel::localmedia
