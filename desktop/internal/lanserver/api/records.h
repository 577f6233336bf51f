// The JSON documents of the LAN API under /lan/v1 and the rows they are made
// from: tracks, albums, artists and folders read from the index, the
// information record, pages, details, channel records and the cursor that
// pages hand back.
//
//   json::Writer w(json::Escaping::kStandard);
//   api::WriteTrack(w, row);                 // {"id":…,"title":…,…} by the value rules
//   std::string c = api::EncodeCursor('a', revision, "ar_…");   // 34 characters
//
// Every body is one compact object; members come in their fixed order; a
// member marked "omitted when empty" is left out for "", 0, false; lists are
// always arrays. Texts with a limit are made valid UTF-8 (U+FFFD) and cut to
// that many code points; identifiers are written as stored.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/write.h"
#include "base/sqlite/sqlite.h"

namespace sonavel::lanserver::api {

namespace json = base::json;

// The columns of a track row, in the order the readers select them.
inline constexpr std::string_view kTrackColumns =
    "t.id, t.title, t.artist, t.album, t.album_artist, t.genre, t.date, t.track_no, t.disc_no, "
    "t.duration_ms, t.codec, t.sample_rate, t.channels, t.bitrate_kbps, t.size, t.playable, "
    "t.has_cover, t.album_id, t.artist_id, t.folder_id, t.file_name";
inline constexpr std::string_view kAlbumColumns =
    "a.id, a.title, a.artist, a.artist_id, a.year, a.genre, a.track_count, a.duration_ms, "
    "a.has_cover";
inline constexpr std::string_view kArtistColumns =
    "ar.id, ar.name, ar.album_count, ar.track_count, ar.cover_album_id";
inline constexpr std::string_view kFolderColumns =
    "f.id, f.name, f.parent_id, f.folder_count, f.track_count, f.cover_track_id";

struct TrackRow {
  std::string id, title, artist, album, albumArtist, genre, date;
  int64_t trackNo = 0, discNo = 0, durationMs = -1;
  std::string codec;
  int64_t sampleRate = 0, channels = 0, bitrateKbps = 0, size = 0;
  bool playable = false, hasCover = false;
  std::string albumId, artistId, folderId, fileName;
};
struct AlbumRow {
  std::string id, title, artist, artistId;
  int64_t year = 0;
  std::string genre;
  int64_t trackCount = 0, durationMs = 0;
  bool hasCover = false;
};
struct ArtistRow {
  std::string id, name;
  int64_t albumCount = 0, trackCount = 0;
  std::string coverAlbumId;
};
struct FolderRow {
  std::string id, name, parentId;
  int64_t folderCount = 0, trackCount = 0;
  std::string coverTrackId;
};

// Reads the current row of a statement that selected the matching column
// list (from column `first` on). NULL reads as "", 0 or false.
TrackRow ScanTrack(const base::sqlite::Statement& st, int first = 0);
AlbumRow ScanAlbum(const base::sqlite::Statement& st, int first = 0);
ArtistRow ScanArtist(const base::sqlite::Statement& st, int first = 0);
FolderRow ScanFolder(const base::sqlite::Statement& st, int first = 0);
// Steps `st` to its end and reads every row with `scan` from column 0.
template <class Row, class Scan>
base::Result<std::vector<Row>> ReadRows(base::sqlite::Statement& st, Scan scan) {
  std::vector<Row> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(scan(st, 0));
  }
}

// The record of a row, written as the next value of `w`. A folder without a
// name is the root, named `rootName`.
void WriteTrack(json::Writer& w, const TrackRow& t);
void WriteAlbum(json::Writer& w, const AlbumRow& a);
void WriteArtist(json::Writer& w, const ArtistRow& a);
void WriteFolder(json::Writer& w, const FolderRow& f, std::string_view rootName);

// `text` made valid UTF-8 and cut to at most `count` code points.
std::string clamp(std::string_view text, size_t count);

// A cursor: the list letter, the revision, and the 16 bytes behind the
// prefix of the last item's identifier, in unpadded URL-safe Base64.
std::string EncodeCursor(char kind, int64_t revision, std::string_view itemID);
struct Cursor {
  char kind = 0;
  uint64_t revision = 0;
  std::string itemID;  // prefix rebuilt from the kind
};
// Nothing when the text does not decode to 25 bytes of a known kind.
std::optional<Cursor> DecodeCursor(std::string_view text);

}  // namespace sonavel::lanserver::api
