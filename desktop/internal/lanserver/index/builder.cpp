// The index builder: one pass over the song database in one transaction,
// then the aggregates and the full-text tables, then one fsync.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/io/io.h"
#include "base/unicode/props.h"
#include "lanserver/codec/codec.h"
#include "lanserver/cover/cover.h"
#include "lanserver/ids/ids.h"
#include "lanserver/index/index.h"
#include "lanserver/index/sortkey.h"

namespace sonavel::lanserver::index {
namespace {

namespace fs = std::filesystem;
namespace sqlite = base::sqlite;
using base::Result;

// Missing values are stored as NULL, which the IS NOT NULL filters of the aggregates rely on. The
// track table names its rowid because track_fts keeps no text of its own and reads it back from
// track through that rowid. The counts start at 0 and stay so until Finish() runs the aggregates.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE folder(
  id TEXT PRIMARY KEY, parent_id TEXT, rel TEXT NOT NULL, name TEXT NOT NULL,
  sort_key TEXT NOT NULL, folder_count INTEGER NOT NULL DEFAULT 0,
  track_count INTEGER NOT NULL DEFAULT 0, cover_track_id TEXT);
CREATE INDEX folder_parent ON folder(parent_id, sort_key, id);
CREATE TABLE artist(
  id TEXT PRIMARY KEY, name TEXT NOT NULL, sort_key TEXT NOT NULL,
  album_count INTEGER NOT NULL DEFAULT 0, track_count INTEGER NOT NULL DEFAULT 0,
  cover_album_id TEXT);
CREATE INDEX artist_sort ON artist(sort_key, id);
CREATE TABLE album(
  id TEXT PRIMARY KEY, title TEXT NOT NULL, artist TEXT NOT NULL DEFAULT '', artist_id TEXT,
  sort_key TEXT NOT NULL, year INTEGER, genre TEXT, track_count INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL DEFAULT 0, has_cover INTEGER NOT NULL DEFAULT 0);
CREATE INDEX album_sort ON album(sort_key, id);
CREATE INDEX album_artist ON album(artist_id, year, sort_key);
CREATE TABLE track(
  rowid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, root INTEGER NOT NULL, rel TEXT NOT NULL,
  folder_id TEXT NOT NULL, file_name TEXT NOT NULL, title TEXT NOT NULL, sort_key TEXT NOT NULL,
  artist TEXT, artist_id TEXT, album TEXT, album_id TEXT, album_artist TEXT,
  album_artist_id TEXT, genre TEXT, date TEXT, track_no INTEGER, disc_no INTEGER,
  duration_ms INTEGER, sample_rate INTEGER, channels INTEGER, bitrate_kbps INTEGER,
  size INTEGER NOT NULL, mtime INTEGER NOT NULL, codec TEXT, playable INTEGER,
  has_cover INTEGER NOT NULL DEFAULT 0, embedded_cover INTEGER NOT NULL DEFAULT 0);
CREATE INDEX track_album ON track(album_id, disc_no, track_no, sort_key);
CREATE INDEX track_folder ON track(folder_id, sort_key, id);
CREATE INDEX track_artist ON track(artist_id);
CREATE INDEX track_album_artist ON track(album_artist_id);
CREATE VIRTUAL TABLE track_fts USING fts5(
  title, artist, album, album_artist, genre, content='track', content_rowid='rowid',
  tokenize='unicode61 remove_diacritics 2', prefix='2 3');
CREATE VIRTUAL TABLE album_fts USING fts5(
  id UNINDEXED, title, artist, tokenize='unicode61 remove_diacritics 2', prefix='2 3');
CREATE VIRTUAL TABLE artist_fts USING fts5(
  id UNINDEXED, name, tokenize='unicode61 remove_diacritics 2', prefix='2 3');
)sql";

// Run in this order by Finish(), once every row is in. Albums come before artists, since an
// artist's cover is picked by the has_cover and year just set on its albums. An album's year is
// the earliest of its tracks, so 2003 and 2001-02 give 2001; its genre is the most frequent one,
// and a tie of two Rock and two Jazz goes to Jazz by name. A track whose artist is also its album
// artist counts once for that artist.
constexpr std::string_view kAggregates[] = {
    R"sql(UPDATE album SET
  track_count = (SELECT count(*) FROM track t WHERE t.album_id = album.id),
  duration_ms = (SELECT coalesce(sum(t.duration_ms), 0) FROM track t WHERE t.album_id = album.id),
  year = (SELECT min(CAST(substr(t.date, 1, 4) AS INTEGER)) FROM track t
          WHERE t.album_id = album.id AND t.date IS NOT NULL),
  genre = (SELECT t.genre FROM track t WHERE t.album_id = album.id AND t.genre IS NOT NULL
           GROUP BY t.genre ORDER BY count(*) DESC, t.genre ASC LIMIT 1),
  has_cover = EXISTS(SELECT 1 FROM track t WHERE t.album_id = album.id AND t.has_cover = 1))sql",
    R"sql(UPDATE artist SET
  album_count = (SELECT count(*) FROM album a WHERE a.artist_id = artist.id),
  track_count = (SELECT count(*) FROM track t
                 WHERE t.artist_id = artist.id OR t.album_artist_id = artist.id),
  cover_album_id = (SELECT a.id FROM album a WHERE a.artist_id = artist.id AND a.has_cover = 1
                    ORDER BY a.year, a.sort_key, a.id LIMIT 1))sql",
    R"sql(UPDATE folder SET
  folder_count = (SELECT count(*) FROM folder c WHERE c.parent_id = folder.id),
  track_count = (SELECT count(*) FROM track t WHERE t.folder_id = folder.id),
  cover_track_id = (SELECT t.id FROM track t WHERE t.folder_id = folder.id AND t.has_cover = 1
                    ORDER BY t.sort_key, t.id LIMIT 1))sql",
    "INSERT INTO track_fts(track_fts) VALUES('rebuild')",
    "INSERT INTO album_fts(id, title, artist) SELECT id, title, artist FROM album",
    "INSERT INTO artist_fts(id, name) SELECT id, name FROM artist",
};

// What only the file's bytes can tell, either detected now or carried over from the previous
// index. A rate or channel count of 0 means unknown, and Add() then stores NULL. FactsOf() fills
// this by position, so the order of the fields matters.
struct Facts {
  std::string codec;
  bool playable = false;
  int64_t rate = 0;
  int64_t channels = 0;
  bool embedded = false;
};

// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> Atoi(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is cut off here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // The greatest int64_t has 19 digits. A 19-digit number above it passes this check and is turned
  // down by from_chars as out of range.
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The parse must reach the end of the text: "3a" gives nothing rather than 3.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// Exposed for tests through the builder's behaviour only.
std::optional<int64_t> numberTag(std::string_view v, int64_t most) {
  // Without a slash, find gives npos and the whole text is kept. The cut comes before the
  // trimming, so " 2 /3" becomes " 2 " and then 2, while "/3" leaves an empty text and no number.
  v = v.substr(0, v.find('/'));
  std::optional<int64_t> n = Atoi(base::unicode::TrimWhiteSpace(v));
  if (!n || *n < 1 || *n > most) return std::nullopt;
  return n;
}

// Keeps the longest leading part of the form YYYY, YYYY-MM or YYYY-MM-DD, or nothing if the text
// doesn't open with four digits. Only digits and dashes are checked, not ranges, so "2001-13"
// stays whole. The album year depends on this form, as it reads the first four characters as a
// number.
std::string datePrefix(std::string_view v) {
  auto digits = [&](size_t from, size_t n) {
    if (v.size() < from + n) return false;
    for (size_t i = from; i < from + n; ++i) {
      if (v[i] < '0' || v[i] > '9') return false;
    }
    return true;
  };
  if (!digits(0, 4)) return "";
  // The length is tested first because v[4] must not be read past the end. In "1999-5-17" the two
  // characters after the dash are "5-", so only "1999" is kept.
  if (v.size() < 7 || v[4] != '-' || !digits(5, 2)) return std::string(v.substr(0, 4));
  if (v.size() < 10 || v[7] != '-' || !digits(8, 2)) return std::string(v.substr(0, 7));
  return std::string(v.substr(0, 10));
}

namespace {

// Collects the rows of one new index. The calls must come in the order Prepare(), Run(), Finish():
// the statements exist only after the first, and the last needs the counts of the second. The
// context, files and clock are held by reference and must outlive the object.
class Builder {
 public:
  Builder(const base::Context& ctx, const Files& files, base::Clock& clock)
      : ctx_(ctx), files_(files), clock_(clock) {}

  Result<void> Prepare(const fs::path& tmp, sqlite::Database* prev);
  base::Error Run(const Source& src);
  Result<void> Finish(int64_t rev);
  BuildStats stats;

 private:
  base::Error OnSong(const mpddb::Song& s);
  base::Error Flush();
  base::Error Add(const mpddb::Song& s, const std::map<std::string, std::string>& albumArtists);
  Result<std::string> EnsureFolder(const std::string& rel);
  std::optional<Facts> FactsOf(const std::string& id, const mpddb::Song& s, const paths::File& f);
  bool FolderCover(const std::string& dir);
  Result<void> InsertArtist(const std::string& name, std::string_view sortTag);

  const base::Context& ctx_;
  const Files& files_;
  base::Clock& clock_;
  // Members are destroyed in reverse order, so the statements go first, then the transaction, then
  // the database they all depend on; keep db_ declared first. lookup_ is the exception: it belongs
  // to the previous index, which must therefore stay open as long as the builder lives.
  std::optional<sqlite::Database> db_;
  std::optional<sqlite::Transaction> tx_;
  std::optional<sqlite::Statement> insTrack_, insArtist_, insAlbum_, insFolder_, lookup_;
  // Relative paths of the folders whose row is already written, so EnsureFolder() inserts each one
  // once.
  std::unordered_set<std::string> folders_;
  // Remembers both answers by folder, because a folder without a cover is the costliest to search
  // again.
  std::unordered_map<std::string, bool> covers_;
  // The songs of pendingDir_ that have arrived but aren't written yet. They wait because the album
  // artist can be judged only from the whole folder.
  std::vector<mpddb::Song> pending_;
  std::string pendingDir_;
};

Result<void> Builder::Prepare(const fs::path& tmp, sqlite::Database* prev) {
  ::unlink(tmp.c_str());
  // O_EXCL makes this fail if the unlink above left something at the path, which is why its result
  // can go unchecked. Creating the file before SQLite opens it gives it owner-only permissions
  // from the start.
  int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return fsError("create the index file", base::files::SysErrno(errno));
  ::close(fd);
  // Without a journal or syncing, inserts are fast but SQLite cannot restore the file after a
  // failure. The file of a failed build must not be used as an index, and build() does the one
  // sync at the end.
  SONAVEL_ASSIGN_OR_RETURN(
      sqlite::Database db,
      sqlite::Database::Open(
          tmp.string(), {.pragmas = {"PRAGMA journal_mode = OFF", "PRAGMA synchronous = OFF"}}));
  db_.emplace(std::move(db));
  // Lets a cancelled context interrupt a long statement, above all the aggregates, between which
  // Finish() doesn't look at ctx_. The callback holds this, so the builder must not be moved
  // afterwards.
  db_->SetProgressHandler(1000, [this] { return ctx_.Done(); });
  if (prev != nullptr) {
    // A row is reused only if size and modification time are both unchanged. If the statement
    // can't be prepared, for example because the previous index has other columns, lookup_ stays
    // empty and every file is detected afresh instead of the build failing.
    Result<sqlite::Statement> st = prev->Prepare(
        "SELECT codec, playable, sample_rate, channels, embedded_cover FROM track "
        "WHERE id = ? AND size = ? AND mtime = ? AND codec IS NOT NULL AND playable IS NOT NULL");
    if (st) lookup_.emplace(std::move(*st));
  }
  // The tables must exist before the INSERT statements below can be prepared.
  SONAVEL_RETURN_IF_ERROR(db_->Exec(kSchema));
  SONAVEL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Transaction::Begin(*db_));
  tx_.emplace(std::move(tx));
  // The order of the columns is the order of the numbers bound in Add(), 1 to 27. A second row
  // with the same id is ignored, and Add() learns of it through Changes().
  SONAVEL_ASSIGN_OR_RETURN(
      sqlite::Statement t,
      db_->Prepare("INSERT OR IGNORE INTO track(id, root, rel, folder_id, file_name, title, "
                   "sort_key, artist, artist_id, album, album_id, album_artist, album_artist_id, "
                   "genre, date, track_no, disc_no, duration_ms, sample_rate, channels, "
                   "bitrate_kbps, size, mtime, codec, playable, has_cover, embedded_cover) "
                   "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  // The first song to name an artist decides its sort key; later inserts of the same id change
  // nothing. The album and folder inserts behave the same way.
  SONAVEL_ASSIGN_OR_RETURN(
      sqlite::Statement ar,
      db_->Prepare("INSERT OR IGNORE INTO artist(id, name, sort_key) VALUES(?, ?, ?)"));
  SONAVEL_ASSIGN_OR_RETURN(
      sqlite::Statement al,
      db_->Prepare(
          "INSERT OR IGNORE INTO album(id, title, artist, artist_id, sort_key) VALUES(?,?,?,?,?)"));
  SONAVEL_ASSIGN_OR_RETURN(
      sqlite::Statement fo,
      db_->Prepare(
          "INSERT OR IGNORE INTO folder(id, parent_id, rel, name, sort_key) VALUES(?,?,?,?,?)"));
  insTrack_.emplace(std::move(t));
  insArtist_.emplace(std::move(ar));
  insAlbum_.emplace(std::move(al));
  insFolder_.emplace(std::move(fo));
  return base::Ok();
}

// Pulls the songs through OnSong() until the source ends or an error comes back. The reader's
// statistics are taken before the error is looked at, so a failed build reports them too.
base::Error Builder::Run(const Source& src) {
  mpddb::Outcome o = src([this](const mpddb::Song& s) { return OnSong(s); });
  stats.Reader = o.Stats;
  if (o.Err) return o.Err;
  // OnSong() writes a folder only when the next one begins, so the last folder is still waiting
  // here.
  if (base::Error e = Flush()) return e;
  if (ctx_.Done()) return ctx_.Err();
  return {};
}

// Gathers consecutive songs of one folder. With songs from x, x and y, the third call writes both
// x songs and then starts the batch for y. If a folder's songs arrive in separate runs, each run
// is judged on its own for the album artist.
base::Error Builder::OnSong(const mpddb::Song& s) {
  if (ctx_.Done()) return ctx_.Err();
  if (s.Dir != pendingDir_) {
    if (base::Error e = Flush()) return e;
    pendingDir_ = s.Dir;
  }
  pending_.push_back(s);
  return {};
}

base::Error Builder::Flush() {
  // An album title whose untagged songs in this folder all name one artist
  // gets that artist as its album artist.
  std::map<std::string, std::set<std::string>> artistsByAlbum;
  // Songs with their own AlbumArtist tag have no say. An empty artist counts as a value, so "A"
  // beside a song without an artist makes two names and no album artist is derived.
  for (const mpddb::Song& s : pending_) {
    std::string album = s.Tag("Album");
    if (!album.empty() && s.Tag("AlbumArtist").empty())
      artistsByAlbum[album].insert(s.Tag("Artist"));
  }
  std::map<std::string, std::string> albumArtists;
  for (const auto& [album, set] : artistsByAlbum) {
    if (set.size() == 1) albumArtists[album] = *set.begin();
  }
  // A second pass, because the first song already needs the verdict drawn from the last one.
  for (const mpddb::Song& s : pending_) {
    if (ctx_.Done()) return ctx_.Err();
    if (base::Error e = Add(s, albumArtists)) return e;
  }
  pending_.clear();
  return {};
}

// Takes the facts from the previous index when the row still matches, and opens the file
// otherwise. Any failure of the lookup just leads to detection. No value means the file couldn't
// be opened, which Add() counts as missing.
std::optional<Facts> Builder::FactsOf(const std::string& id, const mpddb::Song& s,
                                      const paths::File& f) {
  if (lookup_) {
    Facts facts;
    bool found = false;
    if (lookup_->Reset() && lookup_->BindText(1, id) && lookup_->BindInt64(2, f.Size) &&
        lookup_->BindInt64(3, f.MTime)) {
      Result<bool> row = lookup_->Step();
      if (row && *row) {
        found = true;
        facts.codec = lookup_->ColumnText(0);
        facts.playable = lookup_->ColumnInt64(1) == 1;
        facts.rate = lookup_->ColumnIsNull(2) ? 0 : lookup_->ColumnInt64(2);
        facts.channels = lookup_->ColumnIsNull(3) ? 0 : lookup_->ColumnInt64(3);
        facts.embedded = lookup_->ColumnInt64(4) == 1;
      }
    }
    // Ends the read on the previous index, which a SELECT stopped at its row would hold open. The
    // columns have to be copied out before this.
    base::Ignore(lookup_->Reset());
    if (found) {
      ++stats.Reused;
      return facts;
    }
  }
  Result<paths::Opened> opened = files_.Open(s.Path);
  if (!opened) return std::nullopt;
  ++stats.Detected;
  base::io::FileReaderAt reader(opened->Handle.Get());
  codec::FormatInfo info = codec::Detect(reader, opened->Info.Size);
  // The reader works on the handle owned by opened, so opened has to live until the cover check is
  // done. That check takes the codec just detected.
  Facts facts{info.Codec, info.Playable, info.SampleRate, info.Channels,
              cover::Has(reader, opened->Info.Size, info.Codec)};
  return facts;
}

// Any error in finding a cover counts as having none, so it never stops the build.
bool Builder::FolderCover(const std::string& dir) {
  auto it = covers_.find(dir);
  if (it != covers_.end()) return it->second;
  bool has = OpenFolderCover(files_, dir).has_value();
  covers_.emplace(dir, has);
  return has;
}

// Writes the folder's row after those of its ancestors, going up until the top folder "" or a
// folder already known. For "Jazz/Live" on a fresh index the rows are written in the order "",
// "Jazz", "Jazz/Live".
Result<std::string> Builder::EnsureFolder(const std::string& rel) {
  std::string id = ids::make("fo_", rel);
  if (folders_.contains(rel)) return id;
  std::optional<std::string> parentID;
  std::string name;
  if (!rel.empty()) {
    size_t slash = rel.rfind('/');
    std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    SONAVEL_ASSIGN_OR_RETURN(std::string p, EnsureFolder(parent));
    parentID = std::move(p);
  }
  // The recursion above uses this same statement, so binding may begin only after it has returned;
  // values bound earlier would be overwritten by the parent's.
  sqlite::Statement& st = *insFolder_;
  SONAVEL_RETURN_IF_ERROR(st.Reset());
  SONAVEL_RETURN_IF_ERROR(st.BindText(1, id));
  SONAVEL_RETURN_IF_ERROR(parentID ? st.BindText(2, *parentID) : st.BindNull(2));
  SONAVEL_RETURN_IF_ERROR(st.BindText(3, rel));
  SONAVEL_RETURN_IF_ERROR(st.BindText(4, name));
  SONAVEL_RETURN_IF_ERROR(st.BindText(5, SortKey(name)));
  SONAVEL_RETURN_IF_ERROR(st.Run());
  // Noted only after the insert succeeded, so a known folder has its row.
  folders_.insert(rel);
  return id;
}

// An empty name means no artist and writes nothing, which lets Add() call this without checking.
// The id comes from the name alone, so an artist and an album artist of the same name share one
// row.
Result<void> Builder::InsertArtist(const std::string& name, std::string_view sortTag) {
  if (name.empty()) return base::Ok();
  sqlite::Statement& st = *insArtist_;
  SONAVEL_RETURN_IF_ERROR(st.Reset());
  SONAVEL_RETURN_IF_ERROR(st.BindText(1, ids::make("ar_", name)));
  SONAVEL_RETURN_IF_ERROR(st.BindText(2, name));
  SONAVEL_RETURN_IF_ERROR(st.BindText(3, sortKey(name, sortTag)));
  return st.Run();
}

// Writes one song and the folder, artists and album it refers to. A song whose file can't be used
// is counted and skipped without an error; an error is returned only when the database fails, and
// it ends the build.
base::Error Builder::Add(const mpddb::Song& s,
                         const std::map<std::string, std::string>& albumArtists) {
  Result<paths::File> resolved = files_.Resolve(s.Path);
  if (!resolved) {
    if (base::Is(resolved.error(), paths::ErrUnsafe)) {
      ++stats.SkippedName;
    } else if (base::Is(resolved.error(), paths::ErrOutside)) {
      ++stats.SkippedOutside;
    } else {
      ++stats.SkippedMissing;
    }
    return {};
  }
  const paths::File& f = *resolved;
  const std::string id = ids::make("tr_", s.Path);
  std::optional<Facts> facts = FactsOf(id, s, f);
  if (!facts) {
    ++stats.SkippedMissing;
    return {};
  }
  // The rows start here, after the file has been resolved and its facts are known, so a skipped
  // song leaves no empty folder, artist or album behind.
  Result<std::string> folderID = EnsureFolder(s.Dir);
  if (!folderID) return folderID.error();

  std::string title = s.Tag("Title");
  // "01 Intro.flac" becomes "01 Intro". Without a dot rfind gives npos and the whole name stays,
  // as with "README"; a name whose only dot comes first, such as ".hidden", gives an empty title.
  if (title.empty()) title = s.Name.substr(0, s.Name.rfind('.'));
  const std::string artist = s.Tag("Artist");
  const std::string album = s.Tag("Album");
  std::string albumArtist = s.Tag("AlbumArtist");
  if (albumArtist.empty() && !album.empty()) {
    auto it = albumArtists.find(album);
    if (it != albumArtists.end()) albumArtist = it->second;
  }
  if (Result<void> r = InsertArtist(artist, s.Tag("ArtistSort")); !r) return r.error();
  if (Result<void> r = InsertArtist(albumArtist, s.Tag("AlbumArtistSort")); !r) return r.error();
  const std::string artistID = artist.empty() ? "" : ids::make("ar_", artist);
  const std::string albumArtistID = albumArtist.empty() ? "" : ids::make("ar_", albumArtist);
  std::string albumID;
  if (!album.empty()) {
    // The zero byte is built by count because the literal "\0" would be taken as an empty C string
    // and add nothing. The artist is part of the text, so two albums with the same title by
    // different artists get different ids.
    albumID = ids::make("al_", albumArtist + std::string(1, '\0') + album);
    sqlite::Statement& st = *insAlbum_;
    // Each step runs only if the one before succeeded, so r ends up holding the first error.
    Result<void> r = st.Reset();
    if (r) r = st.BindText(1, albumID);
    if (r) r = st.BindText(2, album);
    if (r) r = st.BindText(3, albumArtist);
    if (r) r = albumArtistID.empty() ? st.BindNull(4) : st.BindText(4, albumArtistID);
    if (r) r = st.BindText(5, sortKey(album, s.Tag("AlbumSort")));
    if (r) r = st.Run();
    if (!r) return r.error();
  }

  // Rate and channels from the daemon's format text, else from detection.
  std::optional<int64_t> rate, channels;
  {
    // Splits at each colon, and an empty format gives one empty part. Only three parts are used,
    // and the middle one isn't looked at: "44100:f:2" gives 44100 and 2, while "dsd64:2" leaves
    // both values to detection.
    std::vector<std::string_view> parts;
    std::string_view rest = s.Format;
    for (;;) {
      size_t c = rest.find(':');
      parts.push_back(rest.substr(0, c));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    if (parts.size() == 3) {
      if (auto r = Atoi(parts[0]); r && *r >= 8000 && *r <= 768000) rate = r;
      if (auto c = Atoi(parts[2]); c && *c >= 1 && *c <= 8) channels = c;
    }
    // Each value falls back on its own. With "44100:16:*" the rate comes from the text and the
    // channels from the file.
    if (!rate && facts->rate > 0) rate = facts->rate;
    if (!channels && facts->channels > 0) channels = facts->channels;
  }
  std::optional<int64_t> duration, bitrate;
  // A negative duration means unknown and is stored as NULL. Zero is stored as it is but can't be
  // divided by, so it gets no bit rate.
  if (s.DurationMs >= 0) duration = s.DurationMs;
  if (s.DurationMs > 0) {
    // Bits per millisecond equal kilobits per second: 8,000,000 bytes over 200,000 ms give 320.
    // The size is that of the whole file, so tags and pictures count too.
    int64_t kbps = f.Size * 8 / s.DurationMs;
    if (kbps >= 1 && kbps <= 10000) bitrate = kbps;
  }
  const std::string date = datePrefix(s.Tag("Date"));
  // An embedded picture settles the question without searching the folder.
  const bool hasCover = facts->embedded || FolderCover(s.Dir);

  sqlite::Statement& st = *insTrack_;
  // Stores an empty text as NULL. The title is bound directly instead, since its column is NOT
  // NULL and the title may be empty.
  auto text = [&](int i, const std::string& v) {
    return v.empty() ? st.BindNull(i) : st.BindText(i, v);
  };
  auto num = [&](int i, std::optional<int64_t> v) {
    return v ? st.BindInt64(i, *v) : st.BindNull(i);
  };
  Result<void> r = st.Reset();
  if (r) r = st.BindText(1, id);
  if (r) r = st.BindInt64(2, f.Root);
  if (r) r = st.BindText(3, s.Path);
  if (r) r = st.BindText(4, *folderID);
  if (r) r = st.BindText(5, s.Name);
  if (r) r = st.BindText(6, title);
  if (r) r = st.BindText(7, sortKey(title, s.Tag("TitleSort")));
  if (r) r = text(8, artist);
  if (r) r = text(9, artistID);
  if (r) r = text(10, album);
  if (r) r = text(11, albumID);
  if (r) r = text(12, albumArtist);
  if (r) r = text(13, albumArtistID);
  if (r) r = text(14, s.Tag("Genre"));
  if (r) r = text(15, date);
  if (r) r = num(16, numberTag(s.Tag("Track"), 9999));
  if (r) r = num(17, numberTag(s.Tag("Disc"), 999));
  if (r) r = num(18, duration);
  if (r) r = num(19, rate);
  if (r) r = num(20, channels);
  if (r) r = num(21, bitrate);
  if (r) r = st.BindInt64(22, f.Size);
  if (r) r = st.BindInt64(23, f.MTime);
  if (r) r = st.BindText(24, facts->codec);
  if (r) r = st.BindInt64(25, facts->playable ? 1 : 0);
  if (r) r = st.BindInt64(26, hasCover ? 1 : 0);
  if (r) r = st.BindInt64(27, facts->embedded ? 1 : 0);
  if (r) r = st.Run();
  if (!r) return r.error();
  // Must be read right after the insert, before another statement changes the count. Zero means
  // the id was already there, as when the database lists one path twice; the first row stays.
  if (db_->Changes() > 0) {
    ++stats.Tracks;
  } else {
    ++stats.SkippedDuplicate;
  }
  return {};
}

Result<void> Builder::Finish(int64_t rev) {
  // Songs were read but none was stored, as when the music folders can't be reached, so the build
  // fails rather than yield an empty index. A song database that is itself empty passes and gives
  // a valid index with no tracks.
  if (stats.Tracks == 0 && stats.Reader.Songs > 0) return ErrNoSongResolved;
  for (std::string_view sql : kAggregates) SONAVEL_RETURN_IF_ERROR(db_->Exec(sql));
  const int64_t builtAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  SONAVEL_ASSIGN_OR_RETURN(sqlite::Statement meta,
                           db_->Prepare("INSERT INTO meta(key, value) VALUES(?, ?)"));
  const std::pair<std::string, std::string> rows[] = {
      {"schema_version", std::string(kSchemaVersion)},
      {"revision", std::to_string(rev)},
      {"track_count", std::to_string(stats.Tracks)},
      {"built_at_ms", std::to_string(builtAt)}};
  for (const auto& [k, v] : rows) {
    SONAVEL_RETURN_IF_ERROR(meta.Reset());
    SONAVEL_RETURN_IF_ERROR(meta.BindText(1, k));
    SONAVEL_RETURN_IF_ERROR(meta.BindText(2, v));
    SONAVEL_RETURN_IF_ERROR(meta.Run());
  }
  // The aggregates, the full-text tables and the meta rows all belong to the transaction opened in
  // Prepare(), so the commit has to come last.
  SONAVEL_RETURN_IF_ERROR(tx_->Commit());
  return base::Ok();
}

}  // namespace

// Builds the index at tmpPath and syncs it. On failure the file, if it was created, is left there
// for the caller to deal with. prev may be null, and then every file is detected.
BuildOutcome build(const base::Context& ctx, const fs::path& tmpPath, int64_t rev,
                   const Source& src, const Files& files, sqlite::Database* prev,
                   base::Clock& clock) {
  BuildOutcome out;
  base::Error err;
  {
    Builder b(ctx, files, clock);
    if (Result<void> r = b.Prepare(tmpPath, prev); !r) return {{}, r.error()};
    err = b.Run(src);
    if (!err) {
      if (Result<void> r = b.Finish(rev); !r) err = r.error();
    }
    // Copied before the builder goes away and on failure too, so the counts reach the caller with
    // the error. Only a failed Prepare() returns empty ones.
    out.Stats = b.stats;
    // Leaving the scope finalizes the statements, rolls back an open
    // transaction and closes the database.
  }
  if (err) {
    out.Err = err;
    return out;
  }
  // Opened again because the builder's database is closed by now, with all its writes handed to
  // the system. This is the only sync of the data, as SQLite ran with synchronous off.
  int fd = ::open(tmpPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    if (fd >= 0) ::close(fd);
    out.Err = fsError("sync the index file", base::files::SysErrno(e));
    return out;
  }
  ::close(fd);
  return out;
}

}  // namespace sonavel::lanserver::index
