// The podcast database: one SQLite file, "podcasts.db", per installation,
// kept apart from the library and its account partitions so that library
// export, account sync of the library, analytics and diagnostic reports
// never read it. It holds the cached feeds (shows and episodes), the
// subscriptions, listening states, episode downloads, three feature
// settings, per-show playback speeds and the up-next queue.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<store::DB> db, store::DB::Open(dir / "podcasts.db"));
//   SONAVEL_RETURN_IF_ERROR(db->PutShow(ctx, show, nowMS));
//   SONAVEL_RETURN_IF_ERROR(db->ApplyFeed(ctx, show.ShowKey, update, nowMS));
//   SONAVEL_ASSIGN_OR_RETURN(auto rows, db->ShowEpisodes(ctx, key, store::FilterUnplayed, 50, 0));
//   db->Close();
//
// Files: the database and its "-wal" and "-shm" files, the migration
// backups ("<path>.bak-v1", "<path>.bak-v2") and the side files
// ".sync-owner" and ".updates-since" are made with mode 0600; the folder of
// the path, when it has to be made, with 0700. A feed address may carry a
// private feed's credentials, so nothing here logs one.
//
// Schema: version 3 (PRAGMA user_version). Open brings a new file to 3, and a
// file at 1 or 2 through the migrations in one transaction after a backup
// made with VACUUM INTO; a newer file is refused untouched.
//
// Times are integer milliseconds since the Unix epoch (UTC); the one
// exception is the updates-since marker, in whole-hour Unix seconds. Show
// keys are lower-case UUIDs or 64 lower-case hex digits, episode keys 64
// lower-case hex digits (contracts/podcasts makes both).
//
// Errors: the sentinels below, tested by identity; every SQLite error passes
// up unchanged (a row that breaks a table check fails with the constraint
// error, sqlite::ErrConstraint); an operation whose context ends returns the
// context's error (a running statement is interrupted). A missing row is a
// result (found = false, an empty list), never an error.
//
// Threads: every operation may be called from any thread at once. The DB
// keeps a pool of at most 4 connections (write-ahead logging: readers run
// beside one writer; a writer waits up to 5 s for the lock); the object holds
// no lock of its own across a statement. Operations specified as one
// transaction (ApplyFeed, ApplyRemoteState, QueueNext, QueueLast,
// PopUpNext) are atomic; the others are single statements. Close must not
// race other calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sonavel::podcasts::store {

// The file's schema is newer than this program knows; the file is untouched.
inline const base::ErrorId ErrNewerSchema{"podcasts store: database schema is newer than this app"};
// An argument fails a limit the operation checks itself.
inline const base::ErrorId ErrInvalidValue{"podcasts store: invalid value"};
// The operation needs a show row that does not exist.
inline const base::ErrorId ErrShowNotCached{"podcasts store: show not cached"};

// The schema version Open brings a file to.
inline constexpr int kSchemaVersion = 3;

// The fetch error codes a show may carry (its `fetch_error` column).
inline constexpr std::string_view kFetchErrorCodes[] = {
    "unavailable", "not_found", "gone", "http_only", "too_large", "timeout", "not_a_feed", "parse"};

// ---- Records ----

// One `show` row; zero values stand for null columns.
struct Show {
  std::string ShowKey;
  std::string FeedURL;
  std::string Title;
  std::string Author;
  std::string Description;
  std::string ArtworkURL;  // empty when null
  std::string Language;
  bool Explicit = false;
  int64_t ProviderID = 0;  // 0 when null: the show's identifier in the directory
  std::string ETag;        // validators of the last full fetch; empty when null
  std::string LastModified;
  int64_t FetchedAt = 0;   // 0: never fetched
  int64_t OpenedAt = 0;    // the time it was last stored or opened
  std::string FetchError;  // the code of the last failed fetch; empty when none
  std::string Link;        // the show's web page
  bool operator==(const Show&) const = default;
};

// The channel data of a fetched feed.
struct ShowFields {
  std::string Title, Author, Description, ArtworkURL, Language;
  bool Explicit = false;
  std::string Link;
};

// One `episode` row; an absent optional is a null column.
struct Episode {
  std::string EpisodeKey;
  std::string ShowKey;
  std::string GUID;
  std::string Title;
  std::optional<int64_t> PublishedAt;  // milliseconds
  std::optional<int64_t> DurationS;
  std::string EnclosureURL;
  std::string EnclosureType;
  std::optional<int64_t> EnclosureLength;
  std::optional<int64_t> Season;
  std::optional<int64_t> EpisodeNo;
  std::string EpisodeType;  // "full", "trailer" or "bonus"
  bool Explicit = false;
  std::string NotesHTML;
  std::string ImageURL;     // empty when null
  std::string ChaptersURL;  // empty when null
  std::string Link;
  std::string TranscriptsJSON = "[]";
  int64_t FeedOrder = 0;  // position in the feed at the last refresh, 0 first
  bool RemovedFromFeed = false;
  bool operator==(const Episode&) const = default;
};

// One fetched feed, as ApplyFeed stores it.
struct FeedUpdate {
  ShowFields Show;
  std::string ETag, LastModified;  // the answer's validators
  std::vector<Episode> Episodes;   // in feed order
};

// The listening state of an episode (one `episode_state` row).
struct State {
  int64_t PositionMS = 0;
  std::optional<int64_t> DurationMS;
  bool Played = false;
  std::optional<int64_t> PlayedAt;
  int64_t UpdatedAt = 0;
  bool operator==(const State&) const = default;
};

// What the views show of a state.
enum ListenState : int {
  ListenNone = 0,        // no state row (only Listen of an EpisodeRow gives it)
  ListenNew = 1,         // not played, position 0 or less
  ListenUnfinished = 2,  // not played, position above 0
  ListenPlayed = 3,      // played, whatever the position
};
ListenState Listen(const State& s);

// An episode as the views need it.
struct EpisodeRow {
  Episode Ep;
  std::string ShowTitle, ShowArtworkURL, ShowFeedURL;
  bool HasState = false;    // an `episode_state` row exists
  State St;                 // position 0, not played, updated 0 without a row
  bool Downloaded = false;  // a `download` row in state "downloaded" exists
  bool operator==(const EpisodeRow&) const = default;
};
ListenState Listen(const EpisodeRow& r);

// A subscribed show with its subscription and its count of new episodes.
// ProviderID and Link stay empty in these rows.
struct SubscriptionRow {
  Show S;
  int64_t SubscribedAt = 0;
  int64_t SeenUntil = 0;
  std::optional<int64_t> NewestEpisodeAt;  // latest published_at of the stored episodes
  int64_t NewCount = 0;  // published after SeenUntil, no state row, still in the feed
};

enum EpisodeFilter : int {
  FilterAll = 0,
  FilterUnplayed = 1,  // no state row counts as not played
  FilterDownloaded = 2,
};

struct StateRow {
  std::string EpisodeKey, ShowKey;
  State St;
};
inline ListenState Listen(const StateRow& r) { return Listen(r.St); }

// A listening state received from account sync.
struct RemoteState {
  std::string ShowKey;                // used only when a new row is made
  std::optional<int64_t> PositionMS;  // absent: keep the stored one
  int64_t PositionAt = 0;
  std::optional<bool> Played;  // absent: keep the stored one
  int64_t PlayedAt = 0;        // also the played_at stored when Played is true
};

// One `download` row; zero values stand for null columns.
struct Download {
  std::string EpisodeKey;
  std::string ShowKey;
  std::string State;  // "queued", "downloading", "paused", "downloaded" or "failed"
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;  // 0 when unknown
  std::string FileName;    // "<episode key>.<mp3|m4a|aac|ogg|opus>"; empty when none
  int64_t ValidatedAt = 0;
  std::string Error;  // network, no_space, http_status, too_large, wrong_type,
                      // size_mismatch, not_playable, file_missing or cancelled
  int64_t RequestedAt = 0;
  bool operator==(const Download&) const = default;
};

struct DownloadRow {
  Download D;
  std::string EpisodeTitle, ShowTitle;  // empty when that row is gone
};

struct DownloadGroup {
  std::string State;
  std::vector<DownloadRow> Items;
  int64_t BytesTotal = 0;  // unknown sizes count 0
};

struct SpeedRow {
  std::string ShowKey;
  double Rate = 0;
  int64_t AtMS = 0;
};

struct QueueEntry {
  std::string EpisodeKey, ShowKey;
  int64_t AddedAt = 0;
  bool operator==(const QueueEntry&) const = default;
};

// ---- The database ----

class Pool;

class DB {
 public:
  // Opens (creating when missing) the database at `path` and brings it to
  // schema 3, then makes the speed and up-next tables when missing. Errors:
  // ErrNewerSchema (file untouched); "podcasts store: unknown schema version
  // %d"; "podcasts store: backup before migration from version %d: %w"
  // (file untouched); "podcasts store: migration from version %d: %w" (rolled
  // back); the files and SQLite errors of making the folder and the file.
  // The file is closed on every failure.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes every connection of the pool; later calls fail. The error of
  // closing a connection, if any.
  base::Result<void> Close();
  const std::string& Path() const { return path_; }

  // ---- side files ----
  // The account-sync owner: the ".sync-owner" file as stored (not trimmed);
  // "" when it does not exist. Errors: a read error other than absence.
  base::Result<std::string> SyncOwner();
  // Writes exactly `owner` through ".sync-owner.tmp" (0600) and a rename.
  base::Result<void> SetSyncOwner(std::string_view owner);
  // The update-signal watermark in Unix seconds: (value, true) for a
  // non-negative whole hour; (0, false) for a missing file or any other
  // content. Errors: a read error other than absence.
  struct Since {
    int64_t Seconds = 0;
    bool Present = false;
  };
  base::Result<Since> UpdatesSince();
  // Writes the number through ".updates-since.tmp" (0600) and a rename.
  base::Result<void> SetUpdatesSince(int64_t seconds);

  // ---- shows and episodes ----
  // The show; found false and an empty Show when there is none.
  base::Result<std::optional<Show>> GetShow(const base::Context& ctx, std::string_view showKey);
  // Stores a show the user opened, found in the directory or received from
  // account sync (see show.cpp for what an existing row keeps). Errors:
  // ErrInvalidValue for an empty title or a feed address outside 8 to 2048
  // bytes.
  base::Result<void> PutShow(const base::Context& ctx, const Show& show, int64_t now);
  // Errors: ErrInvalidValue unless 8 to 2048 bytes. A missing show is no error.
  base::Result<void> SetFeedURL(const base::Context& ctx, std::string_view showKey,
                                std::string_view feedURL);
  // Errors: ErrInvalidValue for a code outside kFetchErrorCodes ("" too).
  base::Result<void> SetFetchError(const base::Context& ctx, std::string_view showKey,
                                   std::string_view code);
  // fetched_at = now, fetch_error cleared (after a not-modified answer).
  base::Result<void> TouchFetched(const base::Context& ctx, std::string_view showKey, int64_t now);
  base::Result<void> StoreCacheHeaders(const base::Context& ctx, std::string_view showKey,
                                       std::string_view etag, std::string_view lastModified);
  // Stores a fetched feed in one transaction: the show's channel fields and
  // validators, the newest 2000 episodes (feed episodes cut to the schema's
  // limits, refused ones left out), removal marks, and the deletion of
  // episodes that left the feed and carry neither a state nor a download.
  // Errors: ErrShowNotCached; "podcasts store: episode %.8s: %w"; nothing is
  // stored on any error.
  // The update is taken by value: its episodes are moved into the rows.
  base::Result<void> ApplyFeed(const base::Context& ctx, std::string_view showKey,
                               FeedUpdate update, int64_t now);
  base::Result<std::optional<Episode>> GetEpisode(const base::Context& ctx,
                                                  std::string_view episodeKey);
  base::Result<std::optional<EpisodeRow>> GetEpisodeRow(const base::Context& ctx,
                                                        std::string_view episodeKey);
  // Dated first, newest first, then by feed order; removed episodes
  // included. A limit of 0 or less means all; a negative offset counts as 0.
  base::Result<std::vector<EpisodeRow>> ShowEpisodes(const base::Context& ctx,
                                                     std::string_view showKey, EpisodeFilter filter,
                                                     int64_t limit, int64_t offset);
  // At most 10 unplayed episodes with a position, most recently updated first.
  base::Result<std::vector<EpisodeRow>> Continue(const base::Context& ctx);
  // Episodes of subscribed shows published after the seen mark, never
  // listened to and still in the feed.
  base::Result<std::vector<EpisodeRow>> NewEpisodes(const base::Context& ctx, int64_t limit);

  // ---- subscriptions ----
  // Errors: ErrShowNotCached. Subscribing twice keeps the first subscription.
  base::Result<void> Subscribe(const base::Context& ctx, std::string_view showKey, int64_t now);
  base::Result<void> Unsubscribe(const base::Context& ctx, std::string_view showKey);
  base::Result<bool> IsSubscribed(const base::Context& ctx, std::string_view showKey);
  base::Result<void> MarkSeen(const base::Context& ctx, std::string_view showKey);
  base::Result<std::vector<SubscriptionRow>> Subscriptions(const base::Context& ctx);
  // Show key to fetched_at (0 when never fetched), every subscribed show.
  base::Result<std::map<std::string, int64_t>> SubscribedKeys(const base::Context& ctx);
  // Show key to feed address, every cached show.
  base::Result<std::map<std::string, std::string>> FeedURLs(const base::Context& ctx);
  // Show key to provider identifier, the shows that have one.
  base::Result<std::map<std::string, int64_t>> ProviderIDs(const base::Context& ctx);
  base::Result<int64_t> CountShows(const base::Context& ctx);

  // ---- listening states ----
  base::Result<std::optional<State>> LoadState(const base::Context& ctx,
                                               std::string_view episodeKey);
  // A negative position is stored as 0; a duration of 0 or less keeps the
  // stored one. Never clears a played mark.
  base::Result<void> SavePosition(const base::Context& ctx, std::string_view episodeKey,
                                  std::string_view showKey, int64_t positionMS, int64_t durationMS,
                                  int64_t now);
  base::Result<void> MarkPlayed(const base::Context& ctx, std::string_view episodeKey,
                                std::string_view showKey, int64_t now);
  // Without a row nothing changes (no row is made).
  base::Result<void> MarkUnplayed(const base::Context& ctx, std::string_view episodeKey,
                                  std::string_view showKey, int64_t now);
  // Every state row, by episode key.
  base::Result<std::vector<StateRow>> AllStates(const base::Context& ctx);
  // Overwrites what `remote` carries, in one transaction; updated_at becomes
  // the latest of the stored one and the given stamps. No other comparison:
  // the merge belongs to the caller.
  base::Result<void> ApplyRemoteState(const base::Context& ctx, std::string_view episodeKey,
                                      const RemoteState& remote);

  // ---- downloads ----
  // Inserts or updates; an existing row keeps its show key and request time.
  // Errors: the constraint error for a row that breaks a table check.
  base::Result<void> UpsertDownload(const base::Context& ctx, const Download& d);
  // Grouped by state in the order queued, downloading, paused, downloaded,
  // failed; inside a group newest request first, then by episode key.
  base::Result<std::vector<DownloadGroup>> Downloads(const base::Context& ctx);
  base::Result<std::optional<Download>> GetDownload(const base::Context& ctx,
                                                    std::string_view episodeKey);
  base::Result<void> DeleteDownload(const base::Context& ctx, std::string_view episodeKey);
  // "queued" and "downloading" rows become "paused".
  base::Result<void> PauseActiveDownloads(const base::Context& ctx);
  // Deletes shows opened more than 30 days before `now` that have no
  // subscription, no listening state and no download row; the count deleted.
  base::Result<int64_t> Cleanup(const base::Context& ctx, int64_t now);

  // ---- settings ("wifi_only", "hide_explicit", "last_refresh_at") ----
  base::Result<std::optional<std::string>> Setting(const base::Context& ctx, std::string_view key);
  // Errors: the constraint error for another key.
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key,
                                std::string_view value);

  // ---- speeds ----
  base::Result<std::optional<double>> ShowSpeed(const base::Context& ctx, std::string_view showKey);
  struct SpeedStamp {
    double Rate = 0;
    int64_t AtMS = 0;
  };
  base::Result<std::optional<SpeedStamp>> ShowSpeedStamp(const base::Context& ctx,
                                                         std::string_view showKey);
  base::Result<std::vector<SpeedRow>> ListShowSpeeds(const base::Context& ctx);
  // Errors: ErrInvalidValue for a rate not above 0 (NaN too); the
  // foreign-key error for a show without a row.
  base::Result<void> SetShowSpeed(const base::Context& ctx, std::string_view showKey, double rate,
                                  int64_t stampMS);
  // Errors: ErrInvalidValue as above; ErrShowNotCached.
  base::Result<void> ApplyRemoteSpeed(const base::Context& ctx, std::string_view showKey,
                                      double rate, int64_t stampMS);

  // ---- up next ----
  base::Result<std::vector<QueueEntry>> UpNext(const base::Context& ctx);
  // Puts the episode first (QueueNext) or last (QueueLast), moving it when
  // already queued. Errors: ErrInvalidValue for an empty episode key.
  base::Result<void> QueueNext(const base::Context& ctx, std::string_view episodeKey,
                               std::string_view showKey, int64_t now);
  base::Result<void> QueueLast(const base::Context& ctx, std::string_view episodeKey,
                               std::string_view showKey, int64_t now);
  // Takes and removes the first entry; nothing for an empty queue.
  base::Result<std::optional<QueueEntry>> PopUpNext(const base::Context& ctx);
  base::Result<void> RemoveFromQueue(const base::Context& ctx, std::string_view episodeKey);
  base::Result<void> ClearQueue(const base::Context& ctx);

 private:
  DB(std::string path, std::unique_ptr<Pool> pool);
  base::Result<void> queueAt(const base::Context& ctx, std::string_view episodeKey,
                             std::string_view showKey, int64_t now, bool first);
  base::Result<std::vector<EpisodeRow>> queryEpisodes(const base::Context& ctx,
                                                      std::string_view where,
                                                      std::string_view order,
                                                      const std::vector<std::string>& args,
                                                      int64_t limit, int64_t offset);

  const std::string path_;            // immutable
  const std::unique_ptr<Pool> pool_;  // thread-safe
};

// ---- Helpers the other podcast components share ----

// Cuts `s` to at most `n` code points (unchanged when shorter).
std::string CutChars(std::string_view s, size_t n);
// Prepares one feed episode for storage under `showKey` (the limits of the
// schema); nothing when the episode is refused.
std::optional<Episode> clampEpisode(Episode e, std::string_view showKey);
// True when the text, trimmed, is a JSON array of JSON values.
bool validJSONArray(std::string_view text);

}  // namespace sonavel::podcasts::store
