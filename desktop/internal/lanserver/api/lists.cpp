// The paged lists, the folder browser and the search.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/utf8.h"
#include "lanserver/api/handler.h"
#include "lanserver/index/rank.h"
#include "lanserver/index/sortkey.h"

namespace sonavel::lanserver::api::internal {
namespace {

namespace sqlite = base::sqlite;

// Album key, disc, track number and track key, in play order. The same text is used to select a
// cursor row's values, to compare against them and to sort; if these differed, pages would skip or
// repeat tracks. The coalesce calls also keep NULL out of the first three values, since comparing
// a row value with NULL gives NULL and would drop the track.
constexpr std::string_view kArtistSortValues =
    "coalesce(a.sort_key, ''), coalesce(t.disc_no, 1), coalesce(t.track_no, 100000), t.sort_key";

// Binds values in order from 1.
struct Binder {
  // Borrowed, not owned: the statement must outlive the binder.
  sqlite::Statement& st;
  int next = 1;
  // Holds the first failure. Later calls then do nothing, so a chain of binds needs just one check
  // of `r` at its end.
  base::Result<void> r;
  Binder& Text(std::string_view v) {
    if (r) r = st.BindText(next++, v);
    return *this;
  }
  Binder& Int(int64_t v) {
    if (r) r = st.BindInt64(next++, v);
    return *this;
  }
};

// A checked cursor of the leased revision and one of `letters`.
std::optional<Cursor> CheckCursor(std::string_view text, int64_t revision,
                                  std::string_view letters) {
  // A cursor names a row of one index revision, so one from an earlier revision is refused instead
  // of continuing at a place that may have moved. The kind letter stops a cursor of one list from
  // being used on another, such as an 'a' cursor on the album list.
  std::optional<Cursor> c = DecodeCursor(text);
  if (!c || c->revision != static_cast<uint64_t>(revision) ||
      letters.find(c->kind) == std::string_view::npos) {
    return std::nullopt;
  }
  return c;
}

}  // namespace

Task<void> Handler::artists(ResponseWriter& w, Request& r) {
  co_await sortedList(w, r, 'a', "artist", "ar", kArtistColumns, true);
}

Task<void> Handler::albums(ResponseWriter& w, Request& r) {
  co_await sortedList(w, r, 'l', "album", "a", kAlbumColumns, false);
}

// Serves both sorted lists by keyset paging: the cursor names the last row sent, its sort key is
// looked up again, and the query continues after that pair. Unlike an offset, this does not need
// to count through the earlier rows. `letter` marks the cursors of this list, and `artists` picks
// the row type.
Task<void> Handler::sortedList(ResponseWriter& w, Request& r, char letter, std::string_view table,
                               std::string_view alias, std::string_view columns, bool artists) {
  auto params = listParams(r);
  if (auto* msg = std::get_if<std::string>(&params)) {
    co_return co_await writeError(w, 400, "bad_request", *msg);
  }
  const ListParams p = std::get<ListParams>(params);
  Answer a = co_await OnPool([&]() -> Answer {
    std::optional<index::Lease> lease = o_.Store->Acquire();
    if (!lease) return Answer::NotReady();
    auto [ctx, cancel] = ctxFor(r);
    base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
    if (!c) return Answer::Fail(c.error());
    std::string cond;
    std::string afterKey, afterID;
    if (!p.cursor.empty()) {
      std::optional<Cursor> cur = CheckCursor(p.cursor, lease->Revision(), std::string(1, letter));
      if (!cur) return Answer::BadCursor();
      // The cursor holds only the item's ID, so the sort key to continue from is read from the row
      // itself.
      base::Result<sqlite::Statement> look =
          (*c)->Prepare(fmt::format("SELECT sort_key FROM {} WHERE id = ?", table));
      if (!look) return Answer::Fail(look.error());
      if (auto b = look->BindText(1, cur->itemID); !b) return Answer::Fail(b.error());
      base::Result<bool> row = look->Step();
      if (!row || !*row) return Answer::BadCursor();
      afterKey = look->ColumnText(0);
      afterID = cur->itemID;
      // The ID is part of the comparison because sort keys can repeat. With rows (x, 1), (x, 2),
      // (y, 3) and a page that ended at (x, 1), comparing the key alone would skip (x, 2).
      cond = fmt::format("WHERE ({0}.sort_key, {0}.id) > (?, ?)", alias);
    } else if (!p.prefix.empty()) {
      afterKey = index::SortKey(p.prefix);
      cond = fmt::format("WHERE {}.sort_key >= ?", alias);
    }
    // Table, alias and column names cannot be bound, so they are formatted in from constants in
    // the code; values from the request go through placeholders.
    base::Result<sqlite::Statement> st = (*c)->Prepare(
        fmt::format("SELECT {1} FROM {2} {0} {3} ORDER BY {0}.sort_key, {0}.id LIMIT ?", alias,
                    columns, table, cond));
    if (!st) return Answer::Fail(st.error());
    Binder b{*st};
    // Tests `cond` and not `afterKey`, because an empty sort key still has a placeholder waiting
    // for it.
    if (!cond.empty()) b.Text(afterKey);
    if (!afterID.empty()) b.Text(afterID);
    // One row more than the page holds, read only to learn whether another page exists.
    b.Int(p.limit + 1);
    if (!b.r) return Answer::Fail(b.r.error());
    json::Writer jw(json::Escaping::kStandard);
    jw.BeginObject().Key("items").BeginArray();
    std::string last;
    bool more = false;
    for (int64_t n = 0;; ++n) {
      base::Result<bool> row = st->Step();
      if (!row) return Answer::Fail(row.error());
      if (!*row) break;
      // With a limit of 2 and rows A, B, C, the first two are written, C arrives at n = 2 and sets
      // `more`, and `last` still names B. The next page then starts with C.
      if (n == p.limit) {
        more = true;
        break;
      }
      if (artists) {
        ArtistRow ar = ScanArtist(*st);
        last = ar.id;
        WriteArtist(jw, ar);
      } else {
        AlbumRow al = ScanAlbum(*st);
        last = al.id;
        WriteAlbum(jw, al);
      }
    }
    jw.EndArray();
    if (more) jw.Member("nextCursor", EncodeCursor(letter, lease->Revision(), last));
    jw.EndObject();
    return Answer::JSON(*jw.Finish());
  });
  co_await Send(w, r, std::move(a));
}

Task<void> Handler::artistTracks(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  if (!ArtistForm(id)) co_return co_await writeError(w, 404, "not_found", "unknown ID or route");
  auto params = listParams(r);
  if (auto* msg = std::get_if<std::string>(&params)) {
    co_return co_await writeError(w, 400, "bad_request", *msg);
  }
  const ListParams p = std::get<ListParams>(params);
  Answer a = co_await OnPool([&]() -> Answer {
    std::optional<index::Lease> lease = o_.Store->Acquire();
    if (!lease) return Answer::NotFound();
    auto [ctx, cancel] = ctxFor(r);
    base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
    if (!c) return Answer::Fail(c.error());
    {
      // Separates an unknown artist, answered with 404, from a known one without tracks, answered
      // with an empty list.
      base::Result<sqlite::Statement> st = (*c)->Prepare("SELECT 1 FROM artist WHERE id = ?");
      if (!st) return Answer::Fail(st.error());
      if (auto b = st->BindText(1, id); !b) return Answer::Fail(b.error());
      base::Result<bool> row = st->Step();
      if (!row) return Answer::Fail(row.error());
      if (!*row) return Answer::NotFound();
    }
    // The left join keeps tracks that have no album. The parentheses matter because further AND
    // conditions are appended, and without them those would apply to the album artist half alone.
    const std::string join =
        "FROM track t LEFT JOIN album a ON a.id = t.album_id "
        "WHERE (t.artist_id = ? OR t.album_artist_id = ?)";
    std::string cond;
    std::string key0, key3, afterID;
    int64_t key1 = 0, key2 = 0;
    if (!p.cursor.empty()) {
      std::optional<Cursor> cur = CheckCursor(p.cursor, lease->Revision(), "t");
      if (!cur) return Answer::BadCursor();
      // Repeats the artist condition, so a cursor naming another artist's track finds no row and
      // is refused.
      base::Result<sqlite::Statement> look =
          (*c)->Prepare(fmt::format("SELECT {} {} AND t.id = ?", kArtistSortValues, join));
      if (!look) return Answer::Fail(look.error());
      Binder b{*look};
      b.Text(id).Text(id).Text(cur->itemID);
      if (!b.r) return Answer::Fail(b.r.error());
      base::Result<bool> row = look->Step();
      if (!row || !*row) return Answer::BadCursor();
      key0 = look->ColumnText(0);
      key1 = look->ColumnInt64(1);
      key2 = look->ColumnInt64(2);
      key3 = look->ColumnText(3);
      afterID = cur->itemID;
      // Starts with AND because `join` already ends in a WHERE clause. The five placeholders stand
      // for the four sort values and the track ID as tie-break.
      cond = fmt::format(" AND ({}, t.id) > (?, ?, ?, ?, ?)", kArtistSortValues);
    }
    base::Result<sqlite::Statement> st = (*c)->Prepare(fmt::format(
        "SELECT {} {}{} ORDER BY {}, t.id LIMIT ?", kTrackColumns, join, cond, kArtistSortValues));
    if (!st) return Answer::Fail(st.error());
    Binder b{*st};
    // The bind order must follow the placeholders: the artist ID twice, then the five cursor
    // values if there are any, then the limit. That makes 8 values with a cursor and 3 without.
    b.Text(id).Text(id);
    if (!cond.empty()) b.Text(key0).Int(key1).Int(key2).Text(key3).Text(afterID);
    b.Int(p.limit + 1);
    if (!b.r) return Answer::Fail(b.r.error());
    base::Result<std::vector<TrackRow>> rows = ReadRows<TrackRow>(*st, ScanTrack);
    if (!rows) return Answer::Fail(rows.error());
    json::Writer jw(json::Escaping::kStandard);
    jw.BeginObject().Key("items").BeginArray();
    for (size_t i = 0; i < rows->size() && static_cast<int64_t>(i) < p.limit; ++i) {
      WriteTrack(jw, (*rows)[i]);
    }
    jw.EndArray();
    if (static_cast<int64_t>(rows->size()) > p.limit) {
      // The cursor names the last track sent, not the extra one. With a limit of 100 and 101 rows
      // read, that is index 99.
      jw.Member("nextCursor",
                EncodeCursor('t', lease->Revision(), (*rows)[static_cast<size_t>(p.limit - 1)].id));
    }
    jw.EndObject();
    return Answer::JSON(*jw.Finish());
  });
  co_await Send(w, r, std::move(a));
}

// One page lists subfolders first and then tracks, under a single limit. A cursor of kind 'f'
// continues after a folder and may run on into the tracks; kind 'k' continues after a track, when
// all folders have been sent.
Task<void> Handler::browse(ResponseWriter& w, Request& r) {
  auto params = listParams(r);
  if (auto* msg = std::get_if<std::string>(&params)) {
    co_return co_await writeError(w, 400, "bad_request", *msg);
  }
  const ListParams p = std::get<ListParams>(params);
  std::string folder = RootID();
  if (r.Query().Has("folder")) {
    std::vector<std::string> v = r.Query().GetAll("folder");
    if (v.size() != 1 || !FolderForm(v[0])) {
      co_return co_await writeError(w, 400, "bad_request", "query parameter not valid: folder");
    }
    folder = v[0];
  }
  Answer a = co_await OnPool([&]() -> Answer {
    std::optional<index::Lease> lease = o_.Store->Acquire();
    if (!lease) return Answer::NotReady();
    auto [ctx, cancel] = ctxFor(r);
    base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
    if (!c) return Answer::Fail(c.error());
    sqlite::Database& db = **c;
    // Stands in for the root when the index has no row for it, so browsing the root gives a
    // listing instead of a 404. Any other folder needs a row.
    FolderRow self{folder, "", "", 0, 0, ""};
    {
      base::Result<sqlite::Statement> st =
          db.Prepare(fmt::format("SELECT {} FROM folder f WHERE f.id = ?", kFolderColumns));
      if (!st) return Answer::Fail(st.error());
      if (auto b = st->BindText(1, folder); !b) return Answer::Fail(b.error());
      base::Result<bool> row = st->Step();
      if (!row) return Answer::Fail(row.error());
      if (*row) {
        self = ScanFolder(*st);
      } else if (folder != RootID()) {
        return Answer::NotFound();
      }
    }
    std::optional<Cursor> cur;
    std::string afterKey;
    if (!p.cursor.empty()) {
      cur = CheckCursor(p.cursor, lease->Revision(), "fk");
      if (!cur) return Answer::BadCursor();
      // Both lookups also check the parent, so a cursor from one folder does not work in another.
      base::Result<sqlite::Statement> look = db.Prepare(
          cur->kind == 'k' ? "SELECT sort_key FROM track WHERE id = ? AND folder_id = ?"
                           : "SELECT sort_key FROM folder WHERE id = ? AND parent_id = ?");
      if (!look) return Answer::Fail(look.error());
      Binder b{*look};
      b.Text(cur->itemID).Text(folder);
      if (!b.r) return Answer::Fail(b.r.error());
      base::Result<bool> row = look->Step();
      if (!row || !*row) return Answer::BadCursor();
      afterKey = look->ColumnText(0);
    }
    std::vector<FolderRow> folders;
    std::string nextCursor;
    bool done = false;  // the page ends with its folders
    if (!cur || cur->kind == 'f') {
      base::Result<sqlite::Statement> st = db.Prepare(fmt::format(
          "SELECT {} FROM folder f WHERE f.parent_id = ?{} ORDER BY f.sort_key, f.id LIMIT ?",
          kFolderColumns, cur ? " AND (f.sort_key, f.id) > (?, ?)" : ""));
      if (!st) return Answer::Fail(st.error());
      Binder b{*st};
      b.Text(folder);
      if (cur) b.Text(afterKey).Text(cur->itemID);
      b.Int(p.limit + 1);
      if (!b.r) return Answer::Fail(b.r.error());
      base::Result<std::vector<FolderRow>> rows = ReadRows<FolderRow>(*st, ScanFolder);
      if (!rows) return Answer::Fail(rows.error());
      folders = std::move(*rows);
      // More folders than fit: cut to the limit and leave the tracks for later pages.
      if (static_cast<int64_t>(folders.size()) > p.limit) {
        folders.resize(static_cast<size_t>(p.limit));
        nextCursor = EncodeCursor('f', lease->Revision(), folders.back().id);
        // Folders fill the page exactly, so there is no room for a track, but some may exist. One
        // is looked for, and only if it is found does the page get a cursor. The next request then
        // finds no further folders and starts with the first track.
        done = true;
      } else if (static_cast<int64_t>(folders.size()) == p.limit) {
        base::Result<sqlite::Statement> any =
            db.Prepare("SELECT 1 FROM track WHERE folder_id = ? LIMIT 1");
        if (!any) return Answer::Fail(any.error());
        if (auto bb = any->BindText(1, folder); !bb) return Answer::Fail(bb.error());
        base::Result<bool> row = any->Step();
        if (!row) return Answer::Fail(row.error());
        if (*row) nextCursor = EncodeCursor('f', lease->Revision(), folders.back().id);
        done = true;
      }
    }
    std::vector<TrackRow> tracks;
    if (!done) {
      // What the folders left free. With a limit of 100 and 30 folders, room is 70 and up to 71
      // tracks are read; a 71st is cut off and the cursor names the 70th. `room` is at least 1
      // here, because a page full of folders has set `done`.
      const int64_t room = p.limit - static_cast<int64_t>(folders.size());
      const bool after = cur && cur->kind == 'k';
      base::Result<sqlite::Statement> st = db.Prepare(fmt::format(
          "SELECT {} FROM track t WHERE t.folder_id = ?{} ORDER BY t.sort_key, t.id LIMIT ?",
          kTrackColumns, after ? " AND (t.sort_key, t.id) > (?, ?)" : ""));
      if (!st) return Answer::Fail(st.error());
      Binder b{*st};
      b.Text(folder);
      if (after) b.Text(afterKey).Text(cur->itemID);
      b.Int(room + 1);
      if (!b.r) return Answer::Fail(b.r.error());
      base::Result<std::vector<TrackRow>> rows = ReadRows<TrackRow>(*st, ScanTrack);
      if (!rows) return Answer::Fail(rows.error());
      tracks = std::move(*rows);
      if (static_cast<int64_t>(tracks.size()) > room) {
        tracks.resize(static_cast<size_t>(room));
        nextCursor = EncodeCursor('k', lease->Revision(), tracks.back().id);
      }
    }
    json::Writer jw(json::Escaping::kStandard);
    jw.BeginObject().Key("folder");
    WriteFolder(jw, self, RootName());
    jw.Key("folders").BeginArray();
    for (const FolderRow& f : folders) WriteFolder(jw, f, RootName());
    jw.EndArray().Key("tracks").BeginArray();
    for (const TrackRow& t : tracks) WriteTrack(jw, t);
    jw.EndArray();
    if (!nextCursor.empty()) jw.Member("nextCursor", nextCursor);
    jw.EndObject();
    return Answer::JSON(*jw.Finish());
  });
  co_await Send(w, r, std::move(a));
}

// Checks the parameters, waits briefly for one of the limited search slots, then fills up to four
// result lists on the pool. The limit applies to each kind separately, not to the whole answer.
Task<void> Handler::search(ResponseWriter& w, Request& r) {
  std::vector<std::string> qs = r.Query().GetAll("q");
  const size_t runes = qs.size() == 1 ? base::utf8::RuneCount(qs[0]) : 0;
  if (qs.size() != 1 || !base::utf8::Valid(qs[0]) || runes < 1 || runes > 200) {
    co_return co_await writeError(w, 400, "bad_request", "query parameter not valid: q");
  }
  const std::string q = qs[0];
  std::optional<int64_t> limit = intParam(r, "limit", 20, 1, 100);
  if (!limit)
    co_return co_await writeError(w, 400, "bad_request", "query parameter not valid: limit");
  bool want[4] = {true, true, true, true};  // track, album, artist, channel
  if (r.Query().Has("types")) {
    std::vector<std::string> v = r.Query().GetAll("types");
    bool ok = v.size() == 1;
    std::fill(std::begin(want), std::end(want), false);
    size_t count = 0;
    std::string_view rest = ok ? std::string_view(v[0]) : std::string_view();
    // Reads one name per turn. For "album,artist" the first turn sets want[1] and leaves "artist";
    // the second finds no comma, sets want[2] and stops. An empty piece, as in "track,,album",
    // matches no kind and is refused. Repeats are allowed, but more than four names are not.
    while (ok) {
      size_t comma = rest.find(',');
      std::string_view kind = rest.substr(0, comma);
      static constexpr std::string_view kKinds[] = {"track", "album", "artist", "channel"};
      auto it = std::find(std::begin(kKinds), std::end(kKinds), kind);
      if (it == std::end(kKinds) || ++count > 4) {
        ok = false;
        break;
      }
      // The position in `kKinds` is the index into `want`, so both must keep the same order.
      want[it - std::begin(kKinds)] = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!ok)
      co_return co_await writeError(w, 400, "bad_request", "query parameter not valid: types");
  }

  // A search slot, waited for at most SearchWait; given back on every way out.
  auto waiter = hs::ConnLimit::NewWaiter(co_await boost::asio::this_coro::executor);
  auto timer = std::make_shared<boost::asio::steady_timer>(
      co_await boost::asio::this_coro::executor, o_.SearchWait);
  // Cancelling the timer also runs this callback, but with an error code, so only a real timeout
  // cancels the waiter.
  timer->async_wait([waiter](boost::system::error_code ec) {
    if (!ec) hs::ConnLimit::Cancel(waiter);
  });
  // A client that leaves while queued gives up its place at once instead of waiting for the timer.
  base::DoneRegistration gone = r.Ctx().OnDone([waiter] { hs::ConnLimit::Cancel(waiter); });
  bool slot = co_await searches_->Acquire(waiter);
  // The wait is over either way, so both sources of cancellation are switched off before the
  // search begins.
  timer->cancel();
  gone.Stop();
  if (!slot) {
    // No slot means either that the client left, which needs no reply, or that the wait ran out,
    // which gets the 429.
    if (r.Ctx().Done()) co_return;
    w.Headers().Set("Retry-After", "1");
    co_return co_await writeError(w, 429, "rate_limited",
                                  "too many searches at once; try again later");
  }
  // Created only after a slot was obtained, so a refused request gives none back. It lives until
  // the coroutine ends, so the slot stays taken while the reply is being written too.
  struct Release {
    hs::ConnLimit& l;
    ~Release() { l.Release(); }
  } release{*searches_};

  const std::string match = index::MatchQuery(q, false);
  const base::WallTime at = Now();
  Answer a = co_await OnPool([&]() -> Answer {
    std::optional<index::Lease> lease = o_.Store->Acquire();
    if (!lease) return Answer::NotReady();
    json::Writer jw(json::Escaping::kStandard);
    jw.BeginObject();
    // With nothing to match, the answer is four empty lists, and no connection is taken. The
    // channel search is skipped as well.
    if (match.empty()) {
      jw.Key("tracks").BeginArray().EndArray().Key("albums").BeginArray().EndArray();
      jw.Key("artists").BeginArray().EndArray().Key("channels").BeginArray().EndArray();
      jw.EndObject();
      return Answer::JSON(*jw.Finish());
    }
    auto [ctx, cancel] = ctxFor(r);
    base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
    if (!c) return Answer::Fail(c.error());
    // Each kind ranks its full-text table first and reads only the page's
    // rows, best first, by their row numbers.
    auto kind = [&](std::string_view key, bool on, std::string_view table, std::string_view sql,
                    auto write) -> base::Error {
      // The key and its array are written even for a kind that was not asked for, so the reply has
      // the same four members whatever `types` says.
      jw.Key(key).BeginArray();
      if (on) {
        base::Result<std::vector<int64_t>> rows =
            index::RankedRows(lease->Pool(), **c, table, match, *limit);
        if (!rows) return rows.error();
        base::Result<sqlite::Statement> st = (*c)->Prepare(sql);
        if (!st) return st.error();
        // The statement is prepared once and reset for each row. Fetching row by row keeps the
        // ranked order, which a single query over a set of row numbers would not promise.
        for (int64_t row : *rows) {
          if (base::Result<void> r = st->Reset(); !r) return r.error();
          if (base::Result<void> r = st->BindInt64(1, row); !r) return r.error();
          base::Result<bool> found = st->Step();
          if (!found) return found.error();
          // A ranked row without a matching record is left out, so the list can be shorter than
          // the ranking.
          if (*found) write(*st);
        }
      }
      jw.EndArray();
      return {};
    };
    // Tracks are read directly by row number. Albums and artists go through their full-text table,
    // whose row number leads to the ID of the record.
    const std::string tracksSQL =
        fmt::format("SELECT {} FROM track t WHERE t.rowid = ?", kTrackColumns);
    const std::string albumsSQL = fmt::format(
        "SELECT {} FROM album_fts f JOIN album a ON a.id = f.id WHERE f.rowid = ?", kAlbumColumns);
    const std::string artistsSQL =
        fmt::format("SELECT {} FROM artist_fts f JOIN artist ar ON ar.id = f.id WHERE f.rowid = ?",
                    kArtistColumns);
    // These calls write into the same `jw`, so their order is the order of the members in the
    // reply. If one fails, the half-written JSON is discarded, since `Answer::Fail` carries no
    // body.
    if (base::Error e = kind("tracks", want[0], "track_fts", tracksSQL,
                             [&](const sqlite::Statement& st) { WriteTrack(jw, ScanTrack(st)); })) {
      return Answer::Fail(e);
    }
    if (base::Error e = kind("albums", want[1], "album_fts", albumsSQL,
                             [&](const sqlite::Statement& st) { WriteAlbum(jw, ScanAlbum(st)); })) {
      return Answer::Fail(e);
    }
    if (base::Error e =
            kind("artists", want[2], "artist_fts", artistsSQL,
                 [&](const sqlite::Statement& st) { WriteArtist(jw, ScanArtist(st)); })) {
      return Answer::Fail(e);
    }
    jw.Key("channels").BeginArray();
    if (want[3]) {
      base::Result<std::vector<std::string>> found = searchChannels(ctx, **c, q, *limit, at);
      if (!found) return Answer::Fail(found.error());
      // The channel records arrive as finished JSON text, so they are inserted without being
      // escaped again.
      for (const std::string& rec : *found) jw.Raw(rec);
    }
    jw.EndArray().EndObject();
    return Answer::JSON(*jw.Finish());
  });
  co_await Send(w, r, std::move(a));
}

}  // namespace sonavel::lanserver::api::internal
