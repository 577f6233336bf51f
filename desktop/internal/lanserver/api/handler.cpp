/*
 * Builds the HTTP handler of the LAN API and answers its info, track, artist and album endpoints.
 * `New` creates a shared `Handler`, and `Serve` registers the routes and wraps them in checks that
 * apply to all requests. A database endpoint checks the ID's form first, then hops to the blocking
 * pool, where it takes a lease on the index, a connection and a deadline, and computes an `Answer`
 * without touching the response. Back in the coroutine, `Send` turns that `Answer` into one reply.
 * The parameter parsing here is shared with the list and search endpoints.
 */
#include <variant>

#include "base/utf8.h"
#include "lanserver/access/access.h"
#include "lanserver/api/handler.h"
#include "lanserver/ids/ids.h"

namespace sonavel::lanserver::api {

using namespace internal;

namespace {

namespace sqlite = base::sqlite;
using namespace std::chrono_literals;

// Counted from the `ctxFor` call, so time spent waiting for a connection comes out of the same ten
// seconds.
constexpr auto kQueryDeadline = 10s;

// True for an empty string as well; callers that need at least one character enforce that through
// the length.
bool IdChars(std::string_view s, bool lowerOnly) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              (!lowerOnly && ((c >= 'A' && c <= 'Z') || c == '_'));
    if (!ok) return false;
  }
  return true;
}

// The length is compared first, so `substr(3)` cannot throw. `prefix` has to be three characters
// long, which leaves 22 characters for the rest of the ID.
bool LibraryForm(std::string_view id, std::string_view prefix) {
  return id.size() == 25 && id.starts_with(prefix) && IdChars(id.substr(3), false);
}

// One kind of row: the query that selects it by a bound ID, how it is read
// and written, and the member it goes under.
template <class Row>
struct RowQuery {
  std::string sql;
  // A function pointer carries no default arguments, so callers pass the int explicitly.
  Row (*scan)(const sqlite::Statement&, int);
  void (*write)(json::Writer&, const Row&);
  std::string_view key;
};

// Prepares `sql` with `id` bound to its one parameter.
base::Result<sqlite::Statement> PrepareForID(sqlite::Database& db, const std::string& sql,
                                             const std::string& id) {
  SONAVEL_ASSIGN_OR_RETURN(sqlite::Statement st, db.Prepare(sql));
  SONAVEL_RETURN_IF_ERROR(st.BindText(1, id));
  return st;
}

}  // namespace

namespace internal {

bool TrackForm(std::string_view id) { return LibraryForm(id, "tr_"); }
bool AlbumForm(std::string_view id) { return LibraryForm(id, "al_"); }
bool ArtistForm(std::string_view id) { return LibraryForm(id, "ar_"); }
bool FolderForm(std::string_view id) { return LibraryForm(id, "fo_"); }
// Channel IDs vary in length: 4 to 35 in total means 1 to 32 characters after "ch_". Uppercase
// letters and underscores are refused there, unlike in the other ID forms.
bool ChannelForm(std::string_view id) {
  return id.size() >= 4 && id.size() <= 35 && id.starts_with("ch_") && IdChars(id.substr(3), true);
}

base::Result<TrackLoader> TrackLoader::New(sqlite::Database& db) {
  SONAVEL_ASSIGN_OR_RETURN(
      sqlite::Statement st,
      db.Prepare(fmt::format("SELECT {} FROM track t WHERE t.id = ?", kTrackColumns)));
  return TrackLoader(std::move(st));
}

// Can be called again and again on one loader, since it resets the statement before binding. The
// row is copied out before the second reset, which ends the read so that the statement does not
// hold it open between calls.
base::Result<TrackRow> TrackLoader::get(std::string_view id) {
  SONAVEL_RETURN_IF_ERROR(st_.Reset());
  SONAVEL_RETURN_IF_ERROR(st_.BindText(1, id));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st_.Step());
  if (!row) return ErrNoRow;
  TrackRow t = ScanTrack(st_);
  SONAVEL_RETURN_IF_ERROR(st_.Reset());
  return t;
}

// `clock_` and `pool_` are read from `o_`, so `o_` must stay declared before them in the class.
// `pool_` is a reference, so a pool passed in the options has to outlive the handler.
Handler::Handler(Options o)
    : o_(std::move(o)),
      clock_(o_.Now ? o_.Now : &base::SystemClock()),
      pool_(o_.Pool ? *o_.Pool : hs::BlockingPool::Default()) {
  // From here on, unset options get working values. Zero and negative numbers count as unset, so
  // no caller can ask for "no limit" by passing 0.
  if (o_.Auth.empty()) o_.Auth = "none";
  if (o_.MetaInt <= 0) o_.MetaInt = 16000;
  if (o_.WriteTimeout <= std::chrono::nanoseconds::zero()) o_.WriteTimeout = 30s;
  if (o_.MaxSearches <= 0) o_.MaxSearches = 2;
  if (o_.SearchWait <= std::chrono::nanoseconds::zero()) o_.SearchWait = 250ms;
  if (o_.MaxListeners <= 0) o_.MaxListeners = 2000;
  rootName_ = rootName(o_.ServerName);
  rootID_ = ids::make("fo_", "");
  searches_ = std::make_shared<hs::ConnLimit>(static_cast<size_t>(o_.MaxSearches));
}

// Needs an object already owned by a `shared_ptr`, because `shared_from_this` throws otherwise.
hs::Handler Handler::Serve() {
  // The routes hold a plain pointer: the handler returned below owns this
  // object, and the routes live inside it.
  auto self = shared_from_this();
  Handler* h = this;
  // Turns a member function into a route callback bound to `h`, so that each line below only names
  // a pattern and a method.
  auto route = [&](std::string_view pattern, Task<void> (Handler::*fn)(ResponseWriter&, Request&)) {
    mux_.Handle(pattern, [h, fn](ResponseWriter& w, Request& r) { return (h->*fn)(w, r); });
  };
  route("GET /lan/v1/info", &Handler::info);
  route("GET /lan/v1/search", &Handler::search);
  route("GET /lan/v1/artists", &Handler::artists);
  route("GET /lan/v1/artists/{id}", &Handler::artist);
  route("GET /lan/v1/artists/{id}/tracks", &Handler::artistTracks);
  route("GET /lan/v1/albums", &Handler::albums);
  route("GET /lan/v1/albums/{id}", &Handler::album);
  route("GET /lan/v1/albums/{id}/cover", &Handler::albumCover);
  route("GET /lan/v1/browse", &Handler::browse);
  route("GET /lan/v1/tracks/{id}", &Handler::track);
  route("GET /lan/v1/tracks/{id}/audio", &Handler::audio);
  route("GET /lan/v1/tracks/{id}/cover", &Handler::trackCover);
  route("GET /lan/v1/channels", &Handler::channelList);
  route("GET /lan/v1/channels/{id}/now", &Handler::channelNow);
  route("GET /lan/v1/channels/{id}/stream", &Handler::channelStream);
  mux_.NotFound([h](ResponseWriter& w, Request&) -> Task<void> {
    co_await h->writeError(w, 404, "not_found", "unknown ID or route");
  });
  // Capturing `self` is what keeps the `Handler` alive after `New` returns. The header and the
  // write deadline are set before the method check, so the 405 reply has them too.
  return [self, routed = mux_.AsHandler()](ResponseWriter& w, Request& r) -> Task<void> {
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    w.SetWriteDeadline(std::chrono::steady_clock::now() + self->o_.WriteTimeout);
    if (r.Method != "GET" && r.Method != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      co_await self->writeError(w, 405, "bad_request", "method not allowed; use GET or HEAD");
      co_return;
    }
    co_await routed(w, r);
  };
}

// The headers have to be set before `WriteHeader` sends them. A failed write is dropped on
// purpose: the status is already out, so no other answer could follow.
Task<void> Handler::writeJSON(ResponseWriter& w, std::string body) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-cache");
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)co_await w.Write(body);
}

Task<void> Handler::writeError(ResponseWriter& w, int status, std::string_view code,
                               std::string_view message) {
  co_await access::WriteError(w, status, code, message);
}

Task<void> Handler::fail(ResponseWriter& w, Request& r, const base::Error& err) {
  (void)err;                      // its text may hold what a client sent; the route says where
  if (r.Ctx().Done()) co_return;  // the client went away: nobody to answer
  o_.Log.Warn("lan api: query failed", {base::log::Str("route", r.Pattern())});
  co_await writeError(w, 500, "internal", "internal error");
}

// Looks at `err` first, then `code`, and treats whatever is left as a JSON body. The extra headers
// are set before that choice, so they go out with an error as well as with a 200.
Task<void> Handler::Send(ResponseWriter& w, Request& r, Answer a) {
  for (auto& [k, v] : a.headers) w.Headers().Set(k, std::move(v));
  if (a.err) {
    co_await fail(w, r, a.err);
  } else if (!a.code.empty()) {
    co_await writeError(w, a.status, a.code, a.message);
  } else {
    co_await writeJSON(w, std::move(a.body));
  }
}

std::pair<base::Context, base::CancelFunc> Handler::ctxFor(const Request& r) const {
  return base::WithTimeout(r.Ctx(), base::SystemClock(), kQueryDeadline);
}

// An absent parameter gives `def`, and nullopt means the request is wrong: a repeated name, an
// empty value, a non-digit or a number outside `lo` to `hi`. `def` itself is not checked against
// the range.
std::optional<int64_t> Handler::intParam(const Request& r, std::string_view name, int64_t def,
                                         int64_t lo, int64_t hi) const {
  std::vector<std::string> vals = r.Query().GetAll(name);
  if (vals.empty()) return def;
  if (vals.size() != 1) return std::nullopt;
  std::string_view v = vals[0];
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    if (v.size() == 1) return std::nullopt;
  }
  std::string_view digits = v.substr(!v.empty() && (v.front() == '+' || v.front() == '-'));
  // Eighteen digits are at most 999999999999999999, which fits an int64_t, so `stoll` below cannot
  // overflow or throw. The sign is not counted: "-5" gives the digits "5", and n becomes -5.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t n = std::stoll(std::string(digits));
  if (v.front() == '-') n = -n;
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// A cursor or prefix that is present but empty is refused. Callers can therefore read an empty
// `p.cursor` or `p.prefix` as "not given".
std::variant<ListParams, std::string> Handler::listParams(const Request& r) const {
  ListParams p;
  std::optional<int64_t> limit = intParam(r, "limit", 100, 1, 200);
  if (!limit) return std::string("query parameter not valid: limit");
  p.limit = *limit;
  const base::url::Values& q = r.Query();
  if (q.Has("cursor")) {
    std::vector<std::string> v = q.GetAll("cursor");
    if (v.size() != 1 || v[0].empty() || v[0].size() > 128 ||
        !std::all_of(v[0].begin(), v[0].end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        })) {
      return std::string("query parameter not valid: cursor");
    }
    p.cursor = v[0];
  }
  if (q.Has("prefix")) {
    std::vector<std::string> v = q.GetAll("prefix");
    // The length limit counts code points, not bytes, so eight accented letters still pass
    // although they take more than eight bytes.
    size_t runes = v.size() == 1 ? base::utf8::RuneCount(v[0]) : 0;
    if (v.size() != 1 || !base::utf8::Valid(v[0]) || runes < 1 || runes > 8) {
      return std::string("query parameter not valid: prefix");
    }
    p.prefix = v[0];
  }
  return p;
}

// ---- the simple endpoints ----

Task<void> Handler::info(ResponseWriter& w, Request& r) {
  // Takes no lease and no connection, so this endpoint runs without the pool.
  index::Info i = o_.Store->Info();
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  json::Writer jw(json::Escaping::kStandard);
  jw.BeginObject()
      .Member("apiVersion", 1)
      .Member("serverId", o_.ServerID)
      .Member("serverName", clamp(o_.ServerName, 80))
      .Member("serverVersion", o_.ServerVersion)
      .Member("indexRevision", i.Revision)
      .Member("indexState", i.State)
      .Member("trackCount", i.TrackCount)
      .Member("serverTimeMs", nowMs)
      .Member("tls", r.TLS)
      .Member("auth", o_.Auth)
      .Member("clientLimits", o_.ClientLimits)
      .EndObject();
  co_await writeJSON(w, *jw.Finish());
}

// Row `id` of `one` and, after it, every row `items` selects for the same
// ID; not found when `id` has no row.
template <class One, class Item>
Answer OneWithItems(sqlite::Database& db, const std::string& id, const RowQuery<One>& one,
                    const RowQuery<Item>& items) {
  base::Result<sqlite::Statement> st = PrepareForID(db, one.sql, id);
  if (!st) return Answer::Fail(st.error());
  base::Result<bool> row = st->Step();
  if (!row) return Answer::Fail(row.error());
  // Only the head row decides between found and not found. An artist with no albums still gets a
  // 200 with an empty array.
  if (!*row) return Answer::NotFound();
  One head = one.scan(*st, 0);
  base::Result<sqlite::Statement> list = PrepareForID(db, items.sql, id);
  if (!list) return Answer::Fail(list.error());
  base::Result<std::vector<Item>> rows = ReadRows<Item>(*list, items.scan);
  if (!rows) return Answer::Fail(rows.error());
  json::Writer jw(json::Escaping::kStandard);
  jw.BeginObject().Key(one.key);
  one.write(jw, head);
  jw.Key(items.key).BeginArray();
  for (const Item& i : *rows) items.write(jw, i);
  jw.EndArray().EndObject();
  return Answer::JSON(*jw.Finish());
}

Task<void> Handler::track(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  // Malformed IDs are answered here, before they cost a pool thread or a connection.
  if (!TrackForm(id)) co_return co_await writeError(w, 404, "not_found", "unknown ID or route");
  // Capturing by reference works because this coroutine stays suspended, with `id` and `r` alive,
  // until the pool has finished.
  Answer a = co_await OnPool([&]() -> Answer {
    // Declared before the connection, so on every return the connection is destroyed first and the
    // lease last. Keep that order.
    std::optional<index::Lease> lease = o_.Store->Acquire();
    if (!lease) return Answer::NotFound();
    auto [ctx, cancel] = ctxFor(r);
    base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
    if (!c) return Answer::Fail(c.error());
    base::Result<TrackLoader> loader = TrackLoader::New(**c);
    if (!loader) return Answer::Fail(loader.error());
    base::Result<TrackRow> t = loader->get(id);
    cancel();
    if (!t) return base::Is(t.error(), ErrNoRow) ? Answer::NotFound() : Answer::Fail(t.error());
    json::Writer jw(json::Escaping::kStandard);
    WriteTrack(jw, *t);
    return Answer::JSON(*jw.Finish());
  });
  co_await Send(w, r, std::move(a));
}

Task<void> Handler::artist(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  if (!ArtistForm(id)) co_return co_await writeError(w, 404, "not_found", "unknown ID or route");
  Answer a = co_await OnPool([&]() -> Answer {
    std::optional<index::Lease> lease = o_.Store->Acquire();
    if (!lease) return Answer::NotFound();
    auto [ctx, cancel] = ctxFor(r);
    base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
    if (!c) return Answer::Fail(c.error());
    // The last sort column is the ID, which gives albums with equal year and sort key a fixed
    // order. The list stops at 1000 albums, and the answer does not say that it was cut.
    return OneWithItems<ArtistRow, AlbumRow>(
        **c, id,
        {fmt::format("SELECT {} FROM artist ar WHERE ar.id = ?", kArtistColumns), ScanArtist,
         WriteArtist, "artist"},
        {fmt::format("SELECT {} FROM album a WHERE a.artist_id = ? ORDER BY a.year, a.sort_key, "
                     "a.id LIMIT 1000",
                     kAlbumColumns),
         ScanAlbum, WriteAlbum, "albums"});
  });
  co_await Send(w, r, std::move(a));
}

Task<void> Handler::album(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  if (!AlbumForm(id)) co_return co_await writeError(w, 404, "not_found", "unknown ID or route");
  Answer a = co_await OnPool([&]() -> Answer {
    std::optional<index::Lease> lease = o_.Store->Acquire();
    if (!lease) return Answer::NotFound();
    auto [ctx, cancel] = ctxFor(r);
    base::Result<index::DB::Conn> c = lease->Pool().Get(ctx);
    if (!c) return Answer::Fail(c.error());
    // A missing disc number sorts as disc 1, and a missing track number sorts as 100000. Disc 1
    // track 2 thus comes first, then an unnumbered track of disc 1, then disc 2 track 1.
    return OneWithItems<AlbumRow, TrackRow>(
        **c, id,
        {fmt::format("SELECT {} FROM album a WHERE a.id = ?", kAlbumColumns), ScanAlbum, WriteAlbum,
         "album"},
        {fmt::format("SELECT {} FROM track t WHERE t.album_id = ? ORDER BY coalesce(t.disc_no, 1), "
                     "coalesce(t.track_no, 100000), t.sort_key, t.id LIMIT 1000",
                     kTrackColumns),
         ScanTrack, WriteTrack, "tracks"});
  });
  co_await Send(w, r, std::move(a));
}

}  // namespace internal

// Path separators become spaces, so "Home/Music" turns into "Home Music" and cannot read as two
// path levels. The fallback applies only when the clamped name is empty, not when it is all
// spaces.
std::string rootName(std::string_view serverName) {
  std::string n = clamp(serverName, 255);
  for (char& c : n) {
    if (c == '/' || c == '\\') c = ' ';
  }
  return n.empty() ? "Sonavel" : n;
}

// The local pointer ends with this function; the returned handler holds the reference that
// remains.
hs::Handler New(Options o) {
  auto h = std::make_shared<internal::Handler>(std::move(o));
  return h->Serve();
}

}  // namespace sonavel::lanserver::api
