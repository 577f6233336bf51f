// Reading the ID3 tags of an MP3 file: title, artist, album, genre and the
// embedded picture, from the ID3v2 tag at the start (versions 2.2, 2.3 and
// 2.4) and the ID3v1 tag in the last 128 bytes.
//
//   localmedia::FileReaderAt r(fd);                       // or any ReaderAt
//   base::Result<localmedia::Tags> t = localmedia::Read(r, size, /*pictures=*/false);
//   if (!t && base::Is(t.error(), localmedia::ErrNoTag)) ...   // neither tag present
//   t->HasCover, t->MIME                                  // known even without the bytes
//
// Budgets: the ID3v2 body is used up to 16 MiB; text frames are read up to
// 64 KiB; picture frames above 8 MiB + 64 KiB are skipped; without pictures
// asked for, at most 64 KiB of a picture frame is read (enough to recognise
// the image type); a kept picture holds at most 8 MiB. Only the frames the
// program uses are read; the others are skipped by offset.
//
// Damage never fails a read: what was read before the damage is kept, a
// broken frame ends the walk, a refused header counts as no ID3v2 tag, and
// read errors of the file count as damage. The only error is ErrNoTag.
//
// Single-byte text of unknown encoding is taken as Windows-1251 when it
// looks Cyrillic (see `cp1251Likely`), else as ISO-8859-1; UTF-8 stored
// under the Latin-1 encoding is kept as it is.
//
// Thread safety: pure functions over the reader; any thread. A ReaderAt is
// used by one call at a time unless its own class says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"

namespace sonavel::localmedia {

// Neither an ID3v2 nor an ID3v1 tag. Compared by identity.
inline const base::ErrorId ErrNoTag{"localmedia: no ID3 tag"};

// What the tags hold.
struct Tags {
  std::string Title, Artist, Album;
  std::string Genre;  // a genre name, never a bare number
  std::string Cover;  // the picture's bytes; only when pictures were asked for
  std::string MIME;   // recognised from the picture's first bytes; empty without one
  bool HasCover = false;
};

// Random access to a file's bytes (base's, named here for the callers).
using ReaderAt = base::io::ReaderAt;
using FileReaderAt = base::io::FileReaderAt;

// The tags of a file of `size` bytes. The ID3v1 values fill what the ID3v2
// tag left empty (texts only). Errors: ErrNoTag.
base::Result<Tags> Read(const ReaderAt& r, int64_t size, bool pictures);

// ---- pieces with rules of their own (exposed for tests) ----

// Single-byte text: ASCII and valid UTF-8 unchanged, Windows-1251 when
// `cp1251Likely`, else ISO-8859-1.
std::string decodeLatin(std::string_view bytes);
// Whether single-byte text looks like Windows-1251 Cyrillic.
bool cp1251Likely(std::string_view bytes);
// The text of an ID3 string in `encoding` (0 Latin, 1 UTF-16 with BOM,
// 2 UTF-16BE, 3 UTF-8), trimmed of NUL, tab, line ends, spaces and U+FEFF.
std::string decodeString(int encoding, std::string_view bytes);
// "image/jpeg", "image/png", "image/gif", "image/webp" from the first bytes,
// or empty.
std::string_view sniffImage(std::string_view data);

// The ID3v1 genre list with its common extensions: names for 0 … 147,
// empty above.
std::string_view genreName(int n);
// The genre text of an ID3v2 tag as a name: "17", "(17)", "(17)Indie Rock",
// "(RX)", "((Odd"… (see the rules in the .cpp).
std::string resolveGenre(std::string_view text);

}  // namespace sonavel::localmedia
