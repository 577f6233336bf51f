// Album art embedded in a music file: ID3v2 picture frames (MP3 and AAC),
// FLAC PICTURE blocks, the METADATA_BLOCK_PICTURE comment of Ogg Vorbis and
// Opus, and the "covr" item of MP4 files. The container searched is chosen
// by the codec name that detection stored for the file, never by its name;
// the picture's type comes from its own first bytes, and only JPEG, PNG and
// WebP pictures count. A front cover (picture type 3) wins; otherwise the
// first usable picture.
//
//   bool has = cover::Has(reader, size, info.Codec);             // while indexing: cheap
//   SONAVEL_ASSIGN_OR_RETURN(cover::Picture p, cover::Extract(reader, size, codec));
//   Send(p.MIME, p.Data);
//
// Budgets: one scan reads at most 5 MiB, visits at most 1,024 MP4 boxes,
// 1,024 FLAC blocks, 4,096 ID3 frames, 512 Ogg pages and 4,096 comments;
// pictures above 1 MiB are never offered. Has reads only what it needs:
// FLAC PICTURE blocks up to 8,256 bytes, ID3 picture frames up to 8,204
// bytes unless unsynchronised, MP4 pictures up to 12 bytes (an Ogg comment
// header is gathered whole, at most 2 MiB).
//
// A damaged file never fails a scan: every short read, limit or malformed
// field ends the reader at hand, and the answer is ErrNoPicture unless a
// picture was found before.
//
// Thread safety: pure functions over the reader; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"

namespace sonavel::lanserver::cover {

inline const base::ErrorId ErrNoPicture{"cover: no embedded picture"};

struct Picture {
  std::string MIME;  // "image/jpeg", "image/png" or "image/webp"
  std::string Data;  // the picture's bytes; empty from a scan without them
  int64_t Size = 0;  // its length as its container declares it
};

// Whether the file holds an embedded picture (a scan without the bytes).
bool Has(const base::io::ReaderAt& src, int64_t size, std::string_view codec);

// The embedded picture. Errors: ErrNoPicture.
base::Result<Picture> Extract(const base::io::ReaderAt& src, int64_t size, std::string_view codec);

// The common body of Has and Extract; the bytes only when `wantBytes`.
// Errors: ErrNoPicture.
base::Result<Picture> scan(const base::io::ReaderAt& src, int64_t size, std::string_view codec,
                           bool wantBytes);

}  // namespace sonavel::lanserver::cover
