// Shows, episodes and subscriptions.
#include <algorithm>
#include <set>

#include "base/json/scan.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "podcasts/store/pool.h"
#include "podcasts/store/rows.h"
#include "podcasts/store/store.h"

namespace sonavel::podcasts::store {

namespace sqlite = base::sqlite;
using rows::Statement;

// Played outranks the position, so a played episode at position 0 is still ListenPlayed. When it
// isn't played, 0 gives ListenNew and 90000 gives ListenUnfinished.
ListenState Listen(const State& s) {
  if (s.Played) return ListenPlayed;
  return s.PositionMS <= 0 ? ListenNew : ListenUnfinished;
}

// St alone can't tell a missing state row from a stored one full of zeros, because the query fills
// the gaps with 0. HasState has to be asked first.
ListenState Listen(const EpisodeRow& r) { return r.HasState ? Listen(r.St) : ListenNone; }

// n counts characters, not bytes, which matches how the schema's length() checks measure TEXT.
std::string CutChars(std::string_view s, size_t n) {
  return std::string(base::utf8::CutRunes(s, n));
}

bool validJSONArray(std::string_view text) {
  std::string_view t = base::unicode::TrimWhiteSpace(text);
  if (t.empty() || t.front() != '[') return false;
  base::json::ParseOptions o;
  o.duplicates = base::json::Duplicates::kAllow;
  // Both limits grow with the input, so a long list isn't refused for its size. A JSON value takes
  // at least one byte, so the byte count also bounds the number of values: [1,2] has 5 bytes and 3
  // values, counting the array.
  o.maxBytes = t.size() + 1;
  o.maxValues = t.size() + 1;
  auto doc = base::json::Parse(t, o);
  return doc && doc->Root().IsArray();
}

namespace {

// The notes and address limits repeat numbers written out in the schema's CHECKs. Raising one here
// alone would let rows through that SQLite then refuses.
constexpr size_t kMaxNotesBytes = 262144;
constexpr size_t kMaxAddress = 2048;
// No CHECK stands behind this one; ApplyFeed alone applies it, to the episodes of one feed.
constexpr int64_t kMaxStoredEpisodes = 2000;

std::string trimCut(std::string_view s, size_t n) {
  return CutChars(base::unicode::TrimWhiteSpace(s), n);
}

// Same form as the episode_key CHECK, so uppercase digits fail. Testing it before the insert costs
// a feed one episode, whereas a failed CHECK would roll back the whole update.
bool episodeKeyForm(std::string_view k) {
  return k.size() == 64 && std::all_of(k.begin(), k.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Cuts notes at a character boundary at or below the byte limit.
std::string cutNotes(std::string notes) {
  if (notes.size() <= kMaxNotesBytes) return notes;
  // notes[cut] is the first byte to be dropped. If it continues a character (bits 10xxxxxx), the
  // cut moves back to that character's first byte and the whole character goes. With a three-byte
  // character starting at 262143, byte 262144 is a continuation, so the cut ends at 262143. The
  // size test above guarantees that notes[cut] exists.
  size_t cut = kMaxNotesBytes;
  while (cut > 0 && (static_cast<unsigned char>(notes[cut]) & 0xC0) == 0x80) --cut;
  notes.resize(cut);
  return notes;
}

// A negative number becomes absent and is stored as NULL, since the columns' CHECKs refuse it.
// PublishedAt isn't passed through here; its column has no such CHECK.
void dropNegative(std::optional<int64_t>& v) {
  if (v && *v < 0) v.reset();
}

// Dated before undated; newer first; then feed order.
bool compareL1(const Episode& a, const Episode& b) {
  // Episodes dated 200, 100 and undated sort in that order, and two undated ones fall through to
  // FeedOrder. kShowOrder says the same in SQL, so the episodes ApplyFeed keeps are those
  // ShowEpisodes would list first. Change both together.
  if (a.PublishedAt.has_value() != b.PublishedAt.has_value()) return a.PublishedAt.has_value();
  if (a.PublishedAt && *a.PublishedAt != *b.PublishedAt) return *a.PublishedAt > *b.PublishedAt;
  return a.FeedOrder < b.FeedOrder;
}

// readShow reads these by position. Subscriptions writes out its own list in the same order and
// puts its extra columns from index 15 on, so a column added here has to be added there and moves
// those indexes.
constexpr std::string_view kShowColumns =
    "show_key, feed_url, title, author, description, artwork_url, language, explicit, "
    "provider_id, etag, last_modified, fetched_at, opened_at, fetch_error, link";

Show readShow(const Statement& st) {
  Show s;
  s.ShowKey = rows::text(st, 0);
  s.FeedURL = rows::text(st, 1);
  s.Title = rows::text(st, 2);
  s.Author = rows::text(st, 3);
  s.Description = rows::text(st, 4);
  s.ArtworkURL = rows::text(st, 5);
  s.Language = rows::text(st, 6);
  s.Explicit = st.ColumnInt64(7) != 0;
  // SQLite reads a NULL integer as 0, so 0 here means no provider id, and PutShow turns 0 back
  // into NULL. FetchedAt below likewise reads 0 until a fetch has been recorded.
  s.ProviderID = st.ColumnInt64(8);
  s.ETag = rows::text(st, 9);
  s.LastModified = rows::text(st, 10);
  s.FetchedAt = st.ColumnInt64(11);
  s.OpenedAt = st.ColumnInt64(12);
  s.FetchError = rows::text(st, 13);
  s.Link = rows::text(st, 14);
  return s;
}

// The 20 episode columns, the show's three, the state's six and the
// downloaded flag, in the order readEpisodeRow reads them.
constexpr std::string_view kEpisodeSelect =
    "SELECT e.episode_key, e.show_key, e.guid, e.title, e.published_at, e.duration_s, "
    "e.enclosure_url, e.enclosure_type, e.enclosure_length, e.season, e.episode_no, "
    "e.episode_type, e.explicit, e.notes_html, e.image_url, e.chapters_url, "
    "e.transcripts_json, e.feed_order, e.removed_from_feed, e.link, "
    "s.title, s.artwork_url, s.feed_url, "
    "st.episode_key IS NOT NULL, coalesce(st.position_ms, 0), st.duration_ms, "
    "coalesce(st.played, 0), st.played_at, coalesce(st.updated_at, 0), "
    "EXISTS (SELECT 1 FROM download d WHERE d.episode_key = e.episode_key "
    "AND d.state = 'downloaded') "
    "FROM episode e JOIN show s ON s.show_key = e.show_key "
    "LEFT JOIN episode_state st ON st.episode_key = e.episode_key ";

EpisodeRow readEpisodeRow(const Statement& st) {
  EpisodeRow r;
  Episode& e = r.Ep;
  e.EpisodeKey = rows::text(st, 0);
  e.ShowKey = rows::text(st, 1);
  e.GUID = rows::text(st, 2);
  e.Title = rows::text(st, 3);
  e.PublishedAt = rows::optInt(st, 4);
  e.DurationS = rows::optInt(st, 5);
  e.EnclosureURL = rows::text(st, 6);
  e.EnclosureType = rows::text(st, 7);
  e.EnclosureLength = rows::optInt(st, 8);
  e.Season = rows::optInt(st, 9);
  e.EpisodeNo = rows::optInt(st, 10);
  e.EpisodeType = rows::text(st, 11);
  e.Explicit = st.ColumnInt64(12) != 0;
  e.NotesHTML = rows::text(st, 13);
  e.ImageURL = rows::text(st, 14);
  e.ChaptersURL = rows::text(st, 15);
  e.TranscriptsJSON = rows::text(st, 16);
  e.FeedOrder = st.ColumnInt64(17);
  e.RemovedFromFeed = st.ColumnInt64(18) != 0;
  e.Link = rows::text(st, 19);
  r.ShowTitle = rows::text(st, 20);
  r.ShowArtworkURL = rows::text(st, 21);
  r.ShowFeedURL = rows::text(st, 22);
  // Tells whether the outer join found a state row. Without one, position, played and updated_at
  // come as 0 from coalesce, and the two optional fields stay empty.
  r.HasState = st.ColumnInt64(23) != 0;
  r.St.PositionMS = st.ColumnInt64(24);
  r.St.DurationMS = rows::optInt(st, 25);
  r.St.Played = st.ColumnInt64(26) != 0;
  r.St.PlayedAt = rows::optInt(st, 27);
  r.St.UpdatedAt = st.ColumnInt64(28);
  // True only for the state 'downloaded'; a queued, paused or failed download reads as false.
  r.Downloaded = st.ColumnInt64(29) != 0;
  return r;
}

// The first term is 0 for dated episodes and 1 for undated ones, which puts the undated last. The
// names rely on the alias e in kEpisodeSelect.
constexpr std::string_view kShowOrder =
    "e.published_at IS NULL, e.published_at DESC, e.feed_order ASC";

// removed_from_feed is written as 0 on both paths, which is how ApplyFeed clears its mark from
// episodes the feed still has. show_key isn't in the update list, so a row that exists keeps the
// show it was first stored under.
constexpr std::string_view kUpsertEpisode =
    "INSERT INTO episode(episode_key, show_key, guid, title, published_at, duration_s, "
    "enclosure_url, enclosure_type, enclosure_length, season, episode_no, episode_type, "
    "explicit, notes_html, image_url, chapters_url, transcripts_json, feed_order, "
    "removed_from_feed, link) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, 0, "
    "?19) "
    "ON CONFLICT(episode_key) DO UPDATE SET guid = excluded.guid, title = excluded.title, "
    "published_at = excluded.published_at, duration_s = excluded.duration_s, "
    "enclosure_url = excluded.enclosure_url, enclosure_type = excluded.enclosure_type, "
    "enclosure_length = excluded.enclosure_length, season = excluded.season, "
    "episode_no = excluded.episode_no, episode_type = excluded.episode_type, "
    "explicit = excluded.explicit, notes_html = excluded.notes_html, "
    "image_url = excluded.image_url, chapters_url = excluded.chapters_url, "
    "transcripts_json = excluded.transcripts_json, feed_order = excluded.feed_order, "
    "link = excluded.link, removed_from_feed = 0";

// Indexes follow the ?n numbers of kUpsertEpisode. Empty image and chapter addresses become NULL,
// but an empty link stays '' because its column is NOT NULL.
base::Result<void> bindEpisode(Statement& st, const Episode& e) {
  SONAVEL_RETURN_IF_ERROR(st.BindText(1, e.EpisodeKey));
  SONAVEL_RETURN_IF_ERROR(st.BindText(2, e.ShowKey));
  SONAVEL_RETURN_IF_ERROR(st.BindText(3, e.GUID));
  SONAVEL_RETURN_IF_ERROR(st.BindText(4, e.Title));
  SONAVEL_RETURN_IF_ERROR(rows::bindOpt(st, 5, e.PublishedAt));
  SONAVEL_RETURN_IF_ERROR(rows::bindOpt(st, 6, e.DurationS));
  SONAVEL_RETURN_IF_ERROR(st.BindText(7, e.EnclosureURL));
  SONAVEL_RETURN_IF_ERROR(st.BindText(8, e.EnclosureType));
  SONAVEL_RETURN_IF_ERROR(rows::bindOpt(st, 9, e.EnclosureLength));
  SONAVEL_RETURN_IF_ERROR(rows::bindOpt(st, 10, e.Season));
  SONAVEL_RETURN_IF_ERROR(rows::bindOpt(st, 11, e.EpisodeNo));
  SONAVEL_RETURN_IF_ERROR(st.BindText(12, e.EpisodeType));
  SONAVEL_RETURN_IF_ERROR(st.BindInt64(13, e.Explicit ? 1 : 0));
  SONAVEL_RETURN_IF_ERROR(st.BindText(14, e.NotesHTML));
  SONAVEL_RETURN_IF_ERROR(rows::bindTextOrNull(st, 15, e.ImageURL));
  SONAVEL_RETURN_IF_ERROR(rows::bindTextOrNull(st, 16, e.ChaptersURL));
  SONAVEL_RETURN_IF_ERROR(st.BindText(17, e.TranscriptsJSON));
  SONAVEL_RETURN_IF_ERROR(st.BindInt64(18, e.FeedOrder));
  return st.BindText(19, e.Link);
}

}  // namespace

// Makes one feed episode fit the schema or rejects it. The key, title and enclosure address can't
// be repaired, so a bad one yields nullopt; the other fields are cut, cleared or given a default.
// The caller's showKey replaces whatever the episode carried.
std::optional<Episode> clampEpisode(Episode e, std::string_view showKey) {
  e.ShowKey = std::string(showKey);
  e.Title = trimCut(e.Title, 500);
  // The title has already been trimmed, so one made only of white space counts as empty here.
  if (!episodeKeyForm(e.EpisodeKey) || e.Title.empty() || e.EnclosureURL.size() < 8 ||
      e.EnclosureURL.size() > kMaxAddress) {
    return std::nullopt;
  }
  e.GUID = CutChars(e.GUID, 1000);
  e.EnclosureType = CutChars(e.EnclosureType, 100);
  e.NotesHTML = cutNotes(std::move(e.NotesHTML));
  // An address that is too long is cleared rather than cut, since a shortened one would point
  // somewhere else. 2048 bytes pass and 2049 give "".
  for (std::string* a : {&e.ImageURL, &e.ChaptersURL, &e.Link}) {
    if (a->size() > kMaxAddress) a->clear();
  }
  if (e.EpisodeType != "full" && e.EpisodeType != "trailer" && e.EpisodeType != "bonus") {
    e.EpisodeType = "full";
  }
  if (!validJSONArray(e.TranscriptsJSON)) e.TranscriptsJSON = "[]";
  dropNegative(e.DurationS);
  dropNegative(e.EnclosureLength);
  dropNegative(e.Season);
  dropNegative(e.EpisodeNo);
  return e;
}

// ---- shows ----

base::Result<std::optional<Show>> DB::GetShow(const base::Context& ctx, std::string_view showKey) {
  // show_key is the primary key, so the callback runs at most once. A show that isn't stored
  // leaves this empty and is no error, which Subscribe relies on.
  std::optional<Show> out;
  const std::string sql = "SELECT " + std::string(kShowColumns) + " FROM show WHERE show_key = ?1";
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx, sql,
      [&](const Statement& st) -> base::Result<void> {
        out = readShow(st);
        return base::Ok();
      },
      showKey));
  return out;
}

// Records that a show was opened. For a show already stored, opened_at always moves, feed_url and
// explicit stay, and provider_id is filled only while it is NULL. Opening it twice before a fetch
// takes the second title; once fetched_at is set, the stored title remains.
base::Result<void> DB::PutShow(const base::Context& ctx, const Show& show, int64_t now) {
  const std::string title = trimCut(show.Title, 300);
  if (title.empty() || show.FeedURL.size() < 8 || show.FeedURL.size() > kMaxAddress) {
    return ErrInvalidValue;
  }
  std::string art = show.ArtworkURL.size() > kMaxAddress ? "" : show.ArtworkURL;
  // The lease is taken by hand because rows::bindAll can't bind NULL, which an empty artwork
  // address and a provider id of 0 need.
  SONAVEL_ASSIGN_OR_RETURN(Pool::Lease lease, pool_->Acquire(ctx));
  auto run = [&]() -> base::Result<void> {
    // Channel texts follow what the opener saw only until a feed was read.
    SONAVEL_ASSIGN_OR_RETURN(
        Statement st,
        lease.Db().Prepare(
            "INSERT INTO show(show_key, feed_url, title, author, description, artwork_url, "
            "language, explicit, provider_id, opened_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
            "?9, ?10) "
            "ON CONFLICT(show_key) DO UPDATE SET opened_at = excluded.opened_at, "
            "title = CASE WHEN show.fetched_at IS NULL THEN excluded.title ELSE show.title END, "
            "author = CASE WHEN show.fetched_at IS NULL THEN excluded.author ELSE show.author END, "
            "description = CASE WHEN show.fetched_at IS NULL THEN excluded.description "
            "ELSE show.description END, "
            "artwork_url = CASE WHEN show.fetched_at IS NULL THEN excluded.artwork_url "
            "ELSE show.artwork_url END, "
            "language = CASE WHEN show.fetched_at IS NULL THEN excluded.language "
            "ELSE show.language END, "
            "provider_id = coalesce(show.provider_id, excluded.provider_id)"));
    SONAVEL_RETURN_IF_ERROR(st.BindText(1, show.ShowKey));
    SONAVEL_RETURN_IF_ERROR(st.BindText(2, show.FeedURL));
    SONAVEL_RETURN_IF_ERROR(st.BindText(3, title));
    SONAVEL_RETURN_IF_ERROR(st.BindText(4, CutChars(show.Author, 300)));
    SONAVEL_RETURN_IF_ERROR(st.BindText(5, CutChars(show.Description, 4000)));
    SONAVEL_RETURN_IF_ERROR(rows::bindTextOrNull(st, 6, art));
    SONAVEL_RETURN_IF_ERROR(st.BindText(7, CutChars(show.Language, 35)));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(8, show.Explicit ? 1 : 0));
    SONAVEL_RETURN_IF_ERROR(rows::bindIntOrNull(st, 9, show.ProviderID));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(10, now));
    return st.Run();
  };
  // The lambda gathers each failure of preparing, binding and running in one place, so that Fail
  // can put the context's error in front of SQLite's interrupt error.
  if (auto r = run(); !r) return lease.Fail(r.error());
  return base::Ok();
}

base::Result<void> DB::SetFeedURL(const base::Context& ctx, std::string_view showKey,
                                  std::string_view feedURL) {
  // Refuses a bad length before a connection is taken. An unknown showKey changes no row and still
  // succeeds, because rows::run drops the count.
  if (feedURL.size() < 8 || feedURL.size() > kMaxAddress) return ErrInvalidValue;
  return rows::run(*pool_, ctx, "UPDATE show SET feed_url = ?1 WHERE show_key = ?2", feedURL,
                   showKey);
}

base::Result<void> DB::SetFetchError(const base::Context& ctx, std::string_view showKey,
                                     std::string_view code) {
  // The list has to agree with the codes in the fetch_error CHECK; a code known only here would
  // pass this test and then fail in SQLite.
  if (std::find(std::begin(kFetchErrorCodes), std::end(kFetchErrorCodes), code) ==
      std::end(kFetchErrorCodes)) {
    return ErrInvalidValue;
  }
  return rows::run(*pool_, ctx, "UPDATE show SET fetch_error = ?1 WHERE show_key = ?2", code,
                   showKey);
}

base::Result<void> DB::TouchFetched(const base::Context& ctx, std::string_view showKey,
                                    int64_t now) {
  // Leaves texts, validators and episodes alone. Setting fetched_at also stops PutShow from
  // replacing the channel texts from then on.
  return rows::run(*pool_, ctx,
                   "UPDATE show SET fetched_at = ?1, fetch_error = NULL WHERE show_key = ?2", now,
                   showKey);
}

base::Result<void> DB::StoreCacheHeaders(const base::Context& ctx, std::string_view showKey,
                                         std::string_view etag, std::string_view lastModified) {
  // bindAll sends "" as text, so nullif makes the NULL. Both columns are written together: an
  // empty argument clears the stored value instead of keeping it.
  return rows::run(*pool_, ctx,
                   "UPDATE show SET etag = nullif(?1, ''), last_modified = nullif(?2, '') "
                   "WHERE show_key = ?3",
                   CutChars(etag, 512), CutChars(lastModified, 64), showKey);
}

// Replaces a show's feed data in one transaction: mark all its episodes as removed, let the upsert
// unmark those the feed has, then delete the marked ones nobody used. With A, B and C stored, B
// having a listening state, and a feed of A and D, the result is A, D and B still marked, while C
// is gone. Any error rolls all of it back.
base::Result<void> DB::ApplyFeed(const base::Context& ctx, std::string_view showKey,
                                 FeedUpdate update, int64_t now) {
  // Prepared outside the transaction: cutting and sorting 2000 episodes
  // needs no lock.
  std::vector<Episode> kept;
  // The first usable episode with a key wins. A rejected one doesn't claim its key, because
  // clampEpisode runs before the insert into the set.
  std::set<std::string> seen;
  kept.reserve(update.Episodes.size());
  for (Episode& in : update.Episodes) {
    auto e = clampEpisode(std::move(in), showKey);
    if (!e || !seen.insert(e->EpisodeKey).second) continue;
    kept.push_back(std::move(*e));
  }
  // Sorting has to come before the cut, so that the 2000 kept are the newest and the undated go
  // first. Of 2500 usable episodes, the last 500 are treated as if the feed lacked them.
  std::stable_sort(kept.begin(), kept.end(), compareL1);
  if (static_cast<int64_t>(kept.size()) > kMaxStoredEpisodes) kept.resize(kMaxStoredEpisodes);

  const ShowFields& f = update.Show;
  const std::string art = f.ArtworkURL.size() > kMaxAddress ? "" : f.ArtworkURL;
  const std::string link = f.Link.size() > kMaxAddress ? "" : f.Link;
  return inTx(*pool_, ctx, [&](sqlite::Database& db) -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(
        Statement up,
        db.Prepare("UPDATE show SET title = CASE WHEN ?1 <> '' THEN ?1 ELSE title END, "
                   "author = ?2, description = ?3, artwork_url = nullif(?4, ''), language = ?5, "
                   "explicit = ?6, link = ?7, etag = nullif(?8, ''), "
                   "last_modified = nullif(?9, ''), fetched_at = ?10, fetch_error = NULL "
                   "WHERE show_key = ?11"));
    // The order is ?1 to ?11 of the statement; ?1 appears twice there but is bound once. An empty
    // title keeps the stored one, as the column needs at least one character.
    SONAVEL_RETURN_IF_ERROR(rows::bindAll(
        up, trimCut(f.Title, 300), CutChars(f.Author, 300), CutChars(f.Description, 4000), art,
        CutChars(f.Language, 35), f.Explicit ? 1 : 0, link, CutChars(update.ETag, 512),
        CutChars(update.LastModified, 64), now, showKey));
    SONAVEL_RETURN_IF_ERROR(up.Run());
    // No row matched, so the show isn't stored. Testing this before the inserts gives callers a
    // clear error instead of a foreign key failure, and it must directly follow the update whose
    // count it reads.
    if (db.Changes() == 0) return ErrShowNotCached;

    SONAVEL_ASSIGN_OR_RETURN(
        Statement mark, db.Prepare("UPDATE episode SET removed_from_feed = 1 WHERE show_key = ?1"));
    SONAVEL_RETURN_IF_ERROR(mark.BindText(1, showKey));
    SONAVEL_RETURN_IF_ERROR(mark.Run());

    // One prepared statement serves all episodes. SQLite needs a statement that has run to be
    // reset before it takes new bindings, hence the Reset at the start of each round.
    SONAVEL_ASSIGN_OR_RETURN(Statement ins, db.Prepare(kUpsertEpisode));
    for (const Episode& e : kept) {
      auto one = [&]() -> base::Result<void> {
        SONAVEL_RETURN_IF_ERROR(ins.Reset());
        SONAVEL_RETURN_IF_ERROR(bindEpisode(ins, e));
        return ins.Run();
      };
      // Returning here undoes the episodes already written as well. The first 8 digits of the key
      // are enough to identify the episode in the message.
      if (auto r = one(); !r) {
        return base::Errorf("podcasts store: episode {}: {}",
                            std::string_view(e.EpisodeKey).substr(0, 8), r.error());
      }
    }

    // Must run after the upserts, when only episodes missing from the feed still carry the mark.
    // Those with a listening state or a download record in any state survive, so lists can contain
    // episodes with removed_from_feed = 1.
    SONAVEL_ASSIGN_OR_RETURN(
        Statement del,
        db.Prepare("DELETE FROM episode WHERE show_key = ?1 AND removed_from_feed = 1 "
                   "AND NOT EXISTS (SELECT 1 FROM episode_state s "
                   "WHERE s.episode_key = episode.episode_key) "
                   "AND NOT EXISTS (SELECT 1 FROM download d "
                   "WHERE d.episode_key = episode.episode_key)"));
    SONAVEL_RETURN_IF_ERROR(del.BindText(1, showKey));
    return del.Run();
  });
}

// ---- episodes ----

base::Result<std::vector<EpisodeRow>> DB::queryEpisodes(const base::Context& ctx,
                                                        std::string_view where,
                                                        std::string_view order,
                                                        const std::vector<std::string>& args,
                                                        int64_t limit, int64_t offset) {
  // where and order are pasted into the SQL as they stand, so callers pass fixed text and put
  // values in args. They may use the aliases e, s and st from kEpisodeSelect.
  std::string sql(kEpisodeSelect);
  sql += "WHERE ";
  sql += where;
  if (!order.empty()) {
    sql += " ORDER BY ";
    sql += order;
  }
  // The high numbers leave ?1 onwards to args, which must stay below 90 entries.
  sql += " LIMIT ?90 OFFSET ?91";
  std::vector<EpisodeRow> out;
  SONAVEL_ASSIGN_OR_RETURN(Pool::Lease lease, pool_->Acquire(ctx));
  auto run = [&]() -> base::Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(Statement st, lease.Db().Prepare(sql));
    for (size_t i = 0; i < args.size(); ++i) {
      SONAVEL_RETURN_IF_ERROR(st.BindText(static_cast<int>(i + 1), args[i]));
    }
    // SQLite takes LIMIT -1 as no limit, so a limit of 0 or less returns all rows. A negative
    // offset counts as 0.
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(90, limit > 0 ? limit : -1));
    SONAVEL_RETURN_IF_ERROR(st.BindInt64(91, std::max<int64_t>(offset, 0)));
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(bool more, st.Step());
      if (!more) return base::Ok();
      out.push_back(readEpisodeRow(st));
    }
  };
  if (auto r = run(); !r) return lease.Fail(r.error());
  return out;
}

base::Result<std::optional<EpisodeRow>> DB::GetEpisodeRow(const base::Context& ctx,
                                                          std::string_view episodeKey) {
  SONAVEL_ASSIGN_OR_RETURN(
      auto list, queryEpisodes(ctx, "e.episode_key = ?1", "", {std::string(episodeKey)}, 1, 0));
  if (list.empty()) return std::optional<EpisodeRow>();
  return std::optional<EpisodeRow>(std::move(list.front()));
}

base::Result<std::optional<Episode>> DB::GetEpisode(const base::Context& ctx,
                                                    std::string_view episodeKey) {
  SONAVEL_ASSIGN_OR_RETURN(auto row, GetEpisodeRow(ctx, episodeKey));
  if (!row) return std::optional<Episode>();
  return std::optional<Episode>(std::move(row->Ep));
}

base::Result<std::vector<EpisodeRow>> DB::ShowEpisodes(const base::Context& ctx,
                                                       std::string_view showKey,
                                                       EpisodeFilter filter, int64_t limit,
                                                       int64_t offset) {
  std::string_view where = "e.show_key = ?1";
  // An episode without a state row has NULL for played, and NULL = 0 isn't true; coalesce makes
  // such an episode count as unplayed.
  if (filter == FilterUnplayed) where = "e.show_key = ?1 AND coalesce(st.played, 0) = 0";
  if (filter == FilterDownloaded) {
    where =
        "e.show_key = ?1 AND EXISTS (SELECT 1 FROM download d WHERE d.episode_key = "
        "e.episode_key AND d.state = 'downloaded')";
  }
  return queryEpisodes(ctx, where, kShowOrder, {std::string(showKey)}, limit, offset);
}

base::Result<std::vector<EpisodeRow>> DB::Continue(const base::Context& ctx) {
  // No coalesce here: episodes without a state row give NULL and drop out, as intended for a list
  // of started ones. The condition is that of the partial index episode_state_continue. At most
  // ten rows come back, the latest touched first.
  return queryEpisodes(ctx, "st.played = 0 AND st.position_ms > 0", "st.updated_at DESC", {}, 10,
                       0);
}

base::Result<std::vector<EpisodeRow>> DB::NewEpisodes(const base::Context& ctx, int64_t limit) {
  // With seen_until at 100, an episode dated 100 isn't new and one dated 101 is. An undated one
  // never is, since comparing NULL isn't true. Any state row ends newness, even at position 0.
  // Subscriptions counts by the same rule, so keep the two alike.
  return queryEpisodes(ctx,
                       "EXISTS (SELECT 1 FROM subscription sub WHERE sub.show_key = e.show_key "
                       "AND e.published_at > sub.seen_until) "
                       "AND st.episode_key IS NULL AND e.removed_from_feed = 0",
                       kShowOrder, {}, limit, 0);
}

// ---- subscriptions ----

base::Result<void> DB::Subscribe(const base::Context& ctx, std::string_view showKey, int64_t now) {
  // Selecting from show inserts nothing when the show isn't stored. seen_until starts at the
  // newest stored date, so the back catalogue doesn't count as new; without dated episodes it
  // starts at now, which therefore has to use the unit of published_at. Subscribing again keeps
  // the old row and its seen_until.
  SONAVEL_ASSIGN_OR_RETURN(
      int64_t added,
      rows::exec(*pool_, ctx,
                 "INSERT INTO subscription(show_key, subscribed_at, seen_until) "
                 "SELECT show_key, ?2, coalesce((SELECT max(published_at) FROM episode "
                 "WHERE show_key = ?1), ?2) FROM show WHERE show_key = ?1 "
                 "ON CONFLICT(show_key) DO NOTHING",
                 showKey, now));
  // A count of 0 means either already subscribed or no such show, and the lookup tells them apart.
  if (added > 0) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(auto show, GetShow(ctx, showKey));
  if (!show) return ErrShowNotCached;
  return base::Ok();
}

base::Result<void> DB::Unsubscribe(const base::Context& ctx, std::string_view showKey) {
  // Removes only the subscription; the show, its episodes and their states stay. Succeeds as well
  // when there was none.
  return rows::run(*pool_, ctx, "DELETE FROM subscription WHERE show_key = ?1", showKey);
}

base::Result<bool> DB::IsSubscribed(const base::Context& ctx, std::string_view showKey) {
  bool found = false;
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx, "SELECT 1 FROM subscription WHERE show_key = ?1",
      [&](const Statement&) -> base::Result<void> {
        found = true;
        return base::Ok();
      },
      showKey));
  return found;
}

base::Result<void> DB::MarkSeen(const base::Context& ctx, std::string_view showKey) {
  // seen_until never moves back: at 200 with a newest date of 150 it stays 200, with 260 it
  // becomes 260. SQLite's two-argument max returns NULL if either is NULL, so the inner coalesce
  // covers a show without dated episodes.
  return rows::run(*pool_, ctx,
                   "UPDATE subscription SET seen_until = max(seen_until, coalesce((SELECT "
                   "max(published_at) FROM episode WHERE show_key = ?1), seen_until)) "
                   "WHERE show_key = ?1",
                   showKey);
}

// NULL and '' in the select hold the places of provider_id and link so that readShow's positions
// fit; ProviderID is therefore 0 and Link empty in these rows, whatever is stored. newest includes
// episodes removed from the feed, while the count leaves them out. Shows without dated episodes
// come last, and show_key settles the remaining ties.
base::Result<std::vector<SubscriptionRow>> DB::Subscriptions(const base::Context& ctx) {
  std::vector<SubscriptionRow> out;
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx,
      "SELECT s.show_key, s.feed_url, s.title, s.author, s.description, s.artwork_url, "
      "s.language, s.explicit, NULL, s.etag, s.last_modified, s.fetched_at, s.opened_at, "
      "s.fetch_error, '', sub.subscribed_at, sub.seen_until, "
      "(SELECT max(published_at) FROM episode e WHERE e.show_key = s.show_key) AS newest, "
      "(SELECT count(*) FROM episode e WHERE e.show_key = s.show_key "
      "AND e.published_at > sub.seen_until AND e.removed_from_feed = 0 "
      "AND NOT EXISTS (SELECT 1 FROM episode_state st WHERE st.episode_key = e.episode_key)) "
      "FROM subscription sub JOIN show s ON s.show_key = sub.show_key "
      "ORDER BY newest IS NULL, newest DESC, sub.subscribed_at DESC, s.show_key ASC",
      [&](const Statement& st) -> base::Result<void> {
        SubscriptionRow r;
        r.S = readShow(st);
        r.SubscribedAt = st.ColumnInt64(15);
        r.SeenUntil = st.ColumnInt64(16);
        r.NewestEpisodeAt = rows::optInt(st, 17);
        r.NewCount = st.ColumnInt64(18);
        out.push_back(std::move(r));
        return base::Ok();
      }));
  return out;
}

base::Result<std::map<std::string, int64_t>> DB::SubscribedKeys(const base::Context& ctx) {
  // The value is the time of the last fetch, with 0 for a show that has none recorded.
  std::map<std::string, int64_t> out;
  SONAVEL_RETURN_IF_ERROR(
      rows::query(*pool_, ctx,
                  "SELECT s.show_key, coalesce(s.fetched_at, 0) FROM subscription sub "
                  "JOIN show s ON s.show_key = sub.show_key",
                  [&](const Statement& st) -> base::Result<void> {
                    out[st.ColumnText(0)] = st.ColumnInt64(1);
                    return base::Ok();
                  }));
  return out;
}

base::Result<std::map<std::string, std::string>> DB::FeedURLs(const base::Context& ctx) {
  // Covers all stored shows, subscribed or not.
  std::map<std::string, std::string> out;
  SONAVEL_RETURN_IF_ERROR(rows::query(*pool_, ctx, "SELECT show_key, feed_url FROM show",
                                      [&](const Statement& st) -> base::Result<void> {
                                        out[st.ColumnText(0)] = st.ColumnText(1);
                                        return base::Ok();
                                      }));
  return out;
}

base::Result<std::map<std::string, int64_t>> DB::ProviderIDs(const base::Context& ctx) {
  // Shows without an id are left out, so a missing key means none and no 0 appears.
  std::map<std::string, int64_t> out;
  SONAVEL_RETURN_IF_ERROR(rows::query(
      *pool_, ctx, "SELECT show_key, provider_id FROM show WHERE provider_id IS NOT NULL",
      [&](const Statement& st) -> base::Result<void> {
        out[st.ColumnText(0)] = st.ColumnInt64(1);
        return base::Ok();
      }));
  return out;
}

base::Result<int64_t> DB::CountShows(const base::Context& ctx) {
  int64_t n = 0;
  SONAVEL_RETURN_IF_ERROR(rows::query(*pool_, ctx, "SELECT count(*) FROM show",
                                      [&](const Statement& st) -> base::Result<void> {
                                        n = st.ColumnInt64(0);
                                        return base::Ok();
                                      }));
  return n;
}

}  // namespace sonavel::podcasts::store
