/*
 * Holds the SQL text that creates and upgrades the podcast tables, joined at compile time from
 * macros of column lists. A new file gets the version 3 script, while a version 1 file runs the
 * two migrations in order, and both ways end with the same columns. Because the scripts share the
 * macros, an edit to one alters what new files and rebuilt version 1 files look like but reaches
 * no existing file, which needs a migration. SQLite tests the CHECKs on insert and update, so code
 * that writes rows has to keep within them.
 */
#include "podcasts/store/schema.h"

namespace sonavel::podcasts::store::schema {

namespace {

// The column lists of show and episode without their last column, `link`,
// which versions 2 and 3 added; version 1 stops here.
#define SONAVEL_SHOW_COLUMNS                                                             \
  "show_key TEXT PRIMARY KEY CHECK (length(show_key) IN (36, 64)"                        \
  " AND show_key NOT GLOB '*[^0-9a-f-]*'"                                                \
  " AND show_key <> '00000000-0000-0000-0000-000000000000'),\n"                          \
  "  feed_url TEXT NOT NULL CHECK (length(feed_url) BETWEEN 8 AND 2048),\n"              \
  "  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 300),\n"                     \
  "  author TEXT NOT NULL DEFAULT '' CHECK (length(author) <= 300),\n"                   \
  "  description TEXT NOT NULL DEFAULT '' CHECK (length(description) <= 4000),\n"        \
  "  artwork_url TEXT CHECK (artwork_url IS NULL OR length(artwork_url) <= 2048),\n"     \
  "  language TEXT NOT NULL DEFAULT '' CHECK (length(language) <= 35),\n"                \
  "  explicit INTEGER NOT NULL DEFAULT 0 CHECK (explicit IN (0, 1)),\n"                  \
  "  provider_id INTEGER CHECK (provider_id IS NULL OR provider_id > 0),\n"              \
  "  etag TEXT CHECK (etag IS NULL OR length(etag) <= 512),\n"                           \
  "  last_modified TEXT CHECK (last_modified IS NULL OR length(last_modified) <= 64),\n" \
  "  fetched_at INTEGER,\n"                                                              \
  "  opened_at INTEGER NOT NULL,\n"                                                      \
  "  fetch_error TEXT CHECK (fetch_error IS NULL OR fetch_error IN ('unavailable', "     \
  "'not_found', 'gone', 'http_only', 'too_large', 'timeout', 'not_a_feed', 'parse'))"

// SQLite's length() counts characters for TEXT, while notes_html is cast to BLOB so that its limit
// counts bytes: a three-byte character counts 1 towards a title and 3 towards the notes.
// json_valid stands before json_type because json_type raises an error on malformed text; '{}' is
// valid JSON but still refused, as it is no array. clampEpisode brings feed data within these
// limits, so a limit changed here has to change there too.
#define SONAVEL_EPISODE_COLUMNS                                                                 \
  "episode_key TEXT PRIMARY KEY CHECK (length(episode_key) = 64"                                \
  " AND episode_key NOT GLOB '*[^0-9a-f]*'),\n"                                                 \
  "  show_key TEXT NOT NULL REFERENCES show(show_key) ON DELETE CASCADE,\n"                     \
  "  guid TEXT NOT NULL DEFAULT '' CHECK (length(guid) <= 1000),\n"                             \
  "  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 500),\n"                            \
  "  published_at INTEGER,\n"                                                                   \
  "  duration_s INTEGER CHECK (duration_s IS NULL OR duration_s >= 0),\n"                       \
  "  enclosure_url TEXT NOT NULL CHECK (length(enclosure_url) BETWEEN 8 AND 2048),\n"           \
  "  enclosure_type TEXT NOT NULL DEFAULT '' CHECK (length(enclosure_type) <= 100),\n"          \
  "  enclosure_length INTEGER CHECK (enclosure_length IS NULL OR enclosure_length >= 0),\n"     \
  "  season INTEGER CHECK (season IS NULL OR season >= 0),\n"                                   \
  "  episode_no INTEGER CHECK (episode_no IS NULL OR episode_no >= 0),\n"                       \
  "  episode_type TEXT NOT NULL DEFAULT 'full' CHECK (episode_type IN ('full', 'trailer', "     \
  "'bonus')),\n"                                                                                \
  "  explicit INTEGER NOT NULL DEFAULT 0 CHECK (explicit IN (0, 1)),\n"                         \
  "  notes_html TEXT NOT NULL DEFAULT '' CHECK (length(CAST(notes_html AS BLOB)) <= 262144),\n" \
  "  image_url TEXT CHECK (image_url IS NULL OR length(image_url) <= 2048),\n"                  \
  "  chapters_url TEXT CHECK (chapters_url IS NULL OR length(chapters_url) <= 2048),\n"         \
  "  transcripts_json TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(transcripts_json)"           \
  " AND json_type(transcripts_json) = 'array'),\n"                                              \
  "  feed_order INTEGER NOT NULL DEFAULT 0,\n"                                                  \
  "  removed_from_feed INTEGER NOT NULL DEFAULT 0 CHECK (removed_from_feed IN (0, 1))"

// Used both in CREATE TABLE and in ALTER TABLE. SQLite adds a NOT NULL column to an existing table
// only with a non-null default, so DEFAULT '' is required here. ADD COLUMN appends at the end,
// which is why the new-file script also puts link last: both kinds of file then have the same
// column order.
#define SONAVEL_LINK_COLUMN "  link TEXT NOT NULL DEFAULT '' CHECK (length(link) <= 2048)"

// The tables every version shares, after show and episode.
#define SONAVEL_COMMON_TABLES                                                                  \
  "CREATE INDEX episode_show_published ON episode(show_key, published_at DESC, feed_order);\n" \
  "CREATE TABLE subscription (\n"                                                              \
  "  show_key TEXT PRIMARY KEY REFERENCES show(show_key) ON DELETE CASCADE,\n"                 \
  "  subscribed_at INTEGER NOT NULL,\n"                                                        \
  "  seen_until INTEGER NOT NULL\n"                                                            \
  ") STRICT;\n"                                                                                \
  "CREATE TABLE episode_state (\n"                                                             \
  "  episode_key TEXT PRIMARY KEY CHECK (length(episode_key) = 64"                             \
  " AND episode_key NOT GLOB '*[^0-9a-f]*'),\n"                                                \
  "  show_key TEXT NOT NULL,\n"                                                                \
  "  position_ms INTEGER NOT NULL DEFAULT 0 CHECK (position_ms >= 0),\n"                       \
  "  duration_ms INTEGER CHECK (duration_ms IS NULL OR duration_ms >= 0),\n"                   \
  "  played INTEGER NOT NULL DEFAULT 0 CHECK (played IN (0, 1)),\n"                            \
  "  played_at INTEGER,\n"                                                                     \
  "  updated_at INTEGER NOT NULL,\n"                                                           \
  "  CHECK (played = 0 OR played_at IS NOT NULL)\n"                                            \
  ") STRICT;\n"                                                                                \
  "CREATE INDEX episode_state_continue ON episode_state(updated_at DESC)"                      \
  " WHERE played = 0 AND position_ms > 0;\n"                                                   \
  "CREATE TABLE download (\n"                                                                  \
  "  episode_key TEXT PRIMARY KEY CHECK (length(episode_key) = 64"                             \
  " AND episode_key NOT GLOB '*[^0-9a-f]*'),\n"                                                \
  "  show_key TEXT NOT NULL,\n"                                                                \
  "  state TEXT NOT NULL CHECK (state IN ('queued', 'downloading', 'paused', 'downloaded', "   \
  "'failed')),\n"                                                                              \
  "  bytes_done INTEGER NOT NULL DEFAULT 0 CHECK (bytes_done >= 0),\n"                         \
  "  bytes_total INTEGER CHECK (bytes_total IS NULL OR bytes_total >= 0),\n"                   \
  "  file_name TEXT CHECK (file_name IS NULL OR (substr(file_name, 1, 64) NOT GLOB "           \
  "'*[^0-9a-f]*' AND length(file_name) > 65 AND substr(file_name, 65, 1) = '.'"                \
  " AND substr(file_name, 66) IN ('mp3', 'm4a', 'aac', 'ogg', 'opus'))),\n"                    \
  "  validated_at INTEGER,\n"                                                                  \
  "  error TEXT CHECK (error IS NULL OR error IN ('network', 'no_space', 'http_status', "      \
  "'too_large', 'wrong_type', 'size_mismatch', 'not_playable', 'file_missing', "               \
  "'cancelled')),\n"                                                                           \
  "  requested_at INTEGER NOT NULL,\n"                                                         \
  "  CHECK (state <> 'downloaded' OR (file_name IS NOT NULL AND validated_at IS NOT NULL)),\n" \
  "  CHECK (state <> 'failed' OR error IS NOT NULL)\n"                                         \
  ") STRICT;\n"                                                                                \
  "CREATE TABLE setting (\n"                                                                   \
  "  key TEXT PRIMARY KEY CHECK (key IN ('wifi_only', 'hide_explicit', 'last_refresh_at')),\n" \
  "  value TEXT NOT NULL\n"                                                                    \
  ") STRICT;\n"

// Validators go with every migration: a 304 answer carries neither items nor
// channel data, so the next read must be a full one to fill the new column.
#define SONAVEL_CLEAR_VALIDATORS "UPDATE show SET etag = NULL, last_modified = NULL;\n"

}  // namespace

// show and episode come first because the index in the shared part needs the episode table. A
// subscription goes when its show is deleted, but episode_state and download have no foreign key,
// so listening positions and download records outlast the episode and show rows. Checks over
// several columns bind related values: played = 1 needs played_at, 'downloaded' needs file_name
// and validated_at, and 'failed' needs error. A run that stops early never reaches the last line
// and so doesn't mark the file as version 3.
const std::string_view kVersion3 =
    "CREATE TABLE show (\n  " SONAVEL_SHOW_COLUMNS ",\n" SONAVEL_LINK_COLUMN
    "\n) STRICT;\n"
    "CREATE TABLE episode (\n  " SONAVEL_EPISODE_COLUMNS ",\n" SONAVEL_LINK_COLUMN
    "\n) STRICT;\n" SONAVEL_COMMON_TABLES "PRAGMA user_version = 3;\n";

// Differs from version 3 only in the two link columns and the number. A table added to the shared
// macro would therefore show up in files built from this script, though real version 1 files lack
// it and neither migration creates it. Keep later tables and columns out of the shared macros, as
// link is.
const std::string_view kVersion1 =
    "CREATE TABLE show (\n  " SONAVEL_SHOW_COLUMNS
    "\n) STRICT;\n"
    "CREATE TABLE episode (\n  " SONAVEL_EPISODE_COLUMNS "\n) STRICT;\n" SONAVEL_COMMON_TABLES
    "PRAGMA user_version = 1;\n";

// Expects a version 1 file. Existing episodes read link as '' until a feed fills it. The UPDATE
// has no WHERE, so it covers all shows: the column belongs to episode, but the validators that
// could hold back a full read are kept on show.
const std::string_view kMigration2 = "ALTER TABLE episode ADD COLUMN " SONAVEL_LINK_COLUMN
                                     ";\n" SONAVEL_CLEAR_VALIDATORS "PRAGMA user_version = 2;\n";

// Adds only show.link, so a version 1 file has to go through kMigration2 first. The validators are
// cleared a second time because a file that has been in use at version 2 may have stored new ones.
// Neither migration can be repeated, since SQLite refuses a column name that already exists; check
// user_version before running one.
const std::string_view kMigration3 = "ALTER TABLE show ADD COLUMN " SONAVEL_LINK_COLUMN
                                     ";\n" SONAVEL_CLEAR_VALIDATORS "PRAGMA user_version = 3;\n";

// IF NOT EXISTS lets this run again on a file that has the table, and user_version stays as it
// was. For the same reason a column changed in this text doesn't reach a table that already
// exists. The row is deleted along with its show. A whole number stored in rate becomes a REAL, so
// 2 is kept as 2.0.
const std::string_view kSpeedTable =
    "CREATE TABLE IF NOT EXISTS show_speed (\n"
    "  show_key TEXT PRIMARY KEY REFERENCES show(show_key) ON DELETE CASCADE,\n"
    "  rate REAL NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n";

// The primary key allows an episode in the table once. Nothing here refers to episode or show, so
// a row stays when either is deleted, and readers can meet keys without an episode. pos isn't
// unique, which lets rows be renumbered one at a time even if two share a value in between.
const std::string_view kUpNextTable =
    "CREATE TABLE IF NOT EXISTS up_next (\n"
    "  episode_key TEXT PRIMARY KEY,\n"
    "  show_key TEXT NOT NULL,\n"
    "  pos INTEGER NOT NULL,\n"
    "  added_at INTEGER NOT NULL\n"
    ");\n";

#undef SONAVEL_SHOW_COLUMNS
#undef SONAVEL_EPISODE_COLUMNS
#undef SONAVEL_LINK_COLUMN
#undef SONAVEL_COMMON_TABLES
#undef SONAVEL_CLEAR_VALIDATORS

}  // namespace sonavel::podcasts::store::schema
