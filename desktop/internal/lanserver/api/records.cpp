/*
 * Turns index rows into JSON and page positions into opaque cursors. The Scan functions copy
 * columns from a statement into plain row structs, with NULL mostly becoming an empty string or 0,
 * and the Write functions then decide which of those values are fit to send. Optional members that
 * are empty or out of range are left out, while required ones get a fallback. EncodeCursor and
 * DecodeCursor must agree on one fixed byte layout.
 */
#include "lanserver/api/records.h"

#include "base/encoding.h"
#include "base/utf8.h"

namespace sonavel::lanserver::api {
namespace {

namespace sqlite = base::sqlite;

std::string Text(const sqlite::Statement& st, int col) {
  return st.ColumnIsNull(col) ? std::string() : st.ColumnText(col);
}
int64_t Int(const sqlite::Statement& st, int col) {
  return st.ColumnIsNull(col) ? 0 : st.ColumnInt64(col);
}

void OptText(json::Writer& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Member(key, v);
}
// Leaves out values outside lo to hi, both inclusive. A NULL track number read as 0 thus vanishes,
// because its range starts at 1.
void OptInt(json::Writer& w, std::string_view key, int64_t v, int64_t lo, int64_t hi) {
  if (v >= lo && v <= hi) w.Member(key, v);
}

// YYYY, YYYY-MM or YYYY-MM-DD in ASCII digits.
bool DateForm(std::string_view d) {
  // Does no bounds check of its own, so the length must be tested before each call.
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (d[i] < '0' || d[i] > '9') return false;
    }
    return true;
  };
  if (d.size() == 4) return digits(0, 4);
  if (d.size() == 7) return digits(0, 4) && d[4] == '-' && digits(5, 2);
  if (d.size() == 10)
    return digits(0, 4) && d[4] == '-' && digits(5, 2) && d[7] == '-' && digits(8, 2);
  return false;
}

// Kinds 't' and 'k' both stand for track identifiers. The empty result marks an unknown kind,
// which DecodeCursor relies on to reject it.
std::string_view PrefixOf(char kind) {
  switch (kind) {
    case 'a':
      return "ar_";
    case 'l':
      return "al_";
    case 't':
    case 'k':
      return "tr_";
    case 'f':
      return "fo_";
    default:
      return "";
  }
}

}  // namespace

// Repairs the text first, so the cut counts whole characters and cannot split a multi-byte
// sequence.
std::string clamp(std::string_view text, size_t count) {
  std::string valid = base::utf8::ToValid(text);
  return std::string(base::utf8::CutRunes(valid, count));
}

// Reads 21 consecutive columns starting at c. The query must select them in exactly this order,
// since nothing here checks names.
TrackRow ScanTrack(const sqlite::Statement& st, int c) {
  TrackRow t;
  t.id = Text(st, c + 0);
  t.title = Text(st, c + 1);
  t.artist = Text(st, c + 2);
  t.album = Text(st, c + 3);
  t.albumArtist = Text(st, c + 4);
  t.genre = Text(st, c + 5);
  t.date = Text(st, c + 6);
  t.trackNo = Int(st, c + 7);
  t.discNo = Int(st, c + 8);
  // Unlike the other numbers, a missing duration becomes -1, which keeps it apart from a stored 0
  // until WriteTrack sends both as 0.
  t.durationMs = st.ColumnIsNull(c + 9) ? -1 : st.ColumnInt64(c + 9);
  t.codec = Text(st, c + 10);
  t.sampleRate = Int(st, c + 11);
  t.channels = Int(st, c + 12);
  t.bitrateKbps = Int(st, c + 13);
  t.size = Int(st, c + 14);
  t.playable = Int(st, c + 15) == 1;
  t.hasCover = Int(st, c + 16) == 1;
  t.albumId = Text(st, c + 17);
  t.artistId = Text(st, c + 18);
  t.folderId = Text(st, c + 19);
  t.fileName = Text(st, c + 20);
  return t;
}

AlbumRow ScanAlbum(const sqlite::Statement& st, int c) {
  // Filled by position, so the column order must follow the field order of AlbumRow.
  return AlbumRow{Text(st, c),     Text(st, c + 1), Text(st, c + 2),
                  Text(st, c + 3), Int(st, c + 4),  Text(st, c + 5),
                  Int(st, c + 6),  Int(st, c + 7),  Int(st, c + 8) == 1};
}

ArtistRow ScanArtist(const sqlite::Statement& st, int c) {
  return ArtistRow{Text(st, c), Text(st, c + 1), Int(st, c + 2), Int(st, c + 3), Text(st, c + 4)};
}

FolderRow ScanFolder(const sqlite::Statement& st, int c) {
  return FolderRow{Text(st, c),    Text(st, c + 1), Text(st, c + 2),
                   Int(st, c + 3), Int(st, c + 4),  Text(st, c + 5)};
}

void WriteTrack(json::Writer& w, const TrackRow& t) {
  w.BeginObject();
  w.Member("id", t.id);
  std::string title = clamp(t.title, 512);
  // A track without a title shows its file name instead, so the member is present either way.
  w.Member("title", title.empty() ? clamp(t.fileName, 512) : title);
  OptText(w, "artist", clamp(t.artist, 512));
  OptText(w, "album", clamp(t.album, 512));
  OptText(w, "albumArtist", clamp(t.albumArtist, 512));
  OptText(w, "genre", clamp(t.genre, 512));
  if (DateForm(t.date)) w.Member("date", t.date);
  OptInt(w, "trackNumber", t.trackNo, 1, 9999);
  OptInt(w, "discNumber", t.discNo, 1, 999);
  // Required, so a negative value or one above 100 hours is sent as 0 instead of being left out.
  w.Member("durationMs", t.durationMs >= 0 && t.durationMs <= 360'000'000 ? t.durationMs : 0);
  w.Member("codec", t.codec.empty() ? std::string("unknown") : t.codec);
  OptInt(w, "sampleRate", t.sampleRate, 8000, 768'000);
  OptInt(w, "channels", t.channels, 1, 8);
  OptInt(w, "bitrateKbps", t.bitrateKbps, 1, 10'000);
  w.Member("sizeBytes", std::max<int64_t>(t.size, 0));
  w.Member("playable", t.playable);
  if (!t.playable) w.Member("unsupportedReason", "format");
  w.Member("hasCover", t.hasCover);
  OptText(w, "albumId", t.albumId);
  OptText(w, "artistId", t.artistId);
  OptText(w, "folderId", t.folderId);
  OptText(w, "fileName", clamp(t.fileName, 255));
  w.EndObject();
}

void WriteAlbum(json::Writer& w, const AlbumRow& a) {
  w.BeginObject();
  w.Member("id", a.id);
  std::string title = clamp(a.title, 512);
  w.Member("title", title.empty() ? std::string("?") : title);
  OptText(w, "artist", clamp(a.artist, 512));
  OptText(w, "artistId", a.artistId);
  OptInt(w, "year", a.year, 1000, 9999);
  OptText(w, "genre", clamp(a.genre, 512));
  w.Member("trackCount", std::max<int64_t>(a.trackCount, 0));
  w.Member("durationMs", std::max<int64_t>(a.durationMs, 0));
  w.Member("hasCover", a.hasCover);
  w.EndObject();
}

void WriteArtist(json::Writer& w, const ArtistRow& a) {
  w.BeginObject();
  w.Member("id", a.id);
  std::string name = clamp(a.name, 512);
  w.Member("name", name.empty() ? std::string("?") : name);
  w.Member("albumCount", a.albumCount);
  w.Member("trackCount", a.trackCount);
  OptText(w, "coverAlbumId", a.coverAlbumId);
  w.EndObject();
}

void WriteFolder(json::Writer& w, const FolderRow& f, std::string_view rootName) {
  w.BeginObject();
  w.Member("id", f.id);
  std::string name = clamp(f.name, 255);
  // A folder without a name of its own is shown under rootName.
  w.Member("name", name.empty() ? std::string(rootName) : name);
  OptText(w, "parentId", f.parentId);
  w.Member("folderCount", f.folderCount);
  w.Member("trackCount", f.trackCount);
  OptText(w, "coverTrackId", f.coverTrackId);
  w.EndObject();
}

// Packs 25 bytes: the kind, the revision with its highest byte first, and the 16 raw bytes of the
// identifier. Revision 258 ends in the bytes 01 02. The three-character prefix is dropped, so kind
// must match the identifier for DecodeCursor to restore it.
std::string EncodeCursor(char kind, int64_t revision, std::string_view itemID) {
  std::string raw(1, kind);
  for (int i = 7; i >= 0; --i)
    raw.push_back(static_cast<char>(static_cast<uint64_t>(revision) >> (8 * i)));
  base::Result<std::vector<uint8_t>> id =
      base::Base64Decode(itemID.size() > 3 ? itemID.substr(3) : "", base::kBase64RawUrl);
  if (id && id->size() == 16) {
    raw += base::AsString(*id);
  } else {
    // Keeps the length at 25, which DecodeCursor insists on.
    raw += std::string(16, '\0');  // never for identifiers the index made
  }
  return base::Base64Encode(raw, base::kBase64RawUrl);
}

std::optional<Cursor> DecodeCursor(std::string_view text) {
  base::Result<std::vector<uint8_t>> raw = base::Base64Decode(text, base::kBase64RawUrl);
  // One byte of kind, eight of revision and sixteen of identifier; any other length is refused, so
  // the fixed offsets below stay in bounds.
  if (!raw || raw->size() != 25) return std::nullopt;
  Cursor c;
  c.kind = static_cast<char>((*raw)[0]);
  std::string_view prefix = PrefixOf(c.kind);
  if (prefix.empty()) return std::nullopt;
  // Rebuilds the revision from its highest byte down, the reverse of the loop in EncodeCursor.
  for (int i = 1; i <= 8; ++i) c.revision = c.revision << 8 | (*raw)[i];
  c.itemID = std::string(prefix) +
             base::Base64Encode(std::span<const uint8_t>(raw->data() + 9, 16), base::kBase64RawUrl);
  return c;
}

}  // namespace sonavel::lanserver::api
