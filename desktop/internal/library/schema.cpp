// The library schema: 28 steps, each applied once, in order, inside the
// migration transaction. A step is never changed once released; new
// columns and tables come as new steps.

#include "library/internal.h"
#include "library/store.h"

namespace sonavel::library {
namespace {

// Order keys: 1 to 64 characters of the key alphabet.
#define SONAVEL_ORDER_KEY_CHECK(col) \
  "(" col " GLOB '[0-9A-Za-z]*' AND " col " NOT GLOB '*[^0-9A-Za-z]*' AND length(" col ") <= 64)"

// The raw string closes before each order-key check and reopens after it, because a macro does not
// expand inside a literal; the compiler joins the pieces into one. Ids that are built from
// station_id must match it exactly: station 'abc' is stored only as 'fav:abc' in favorite and
// 'ovr:abc' in station_override. The CASE in eq_preset tests json_valid first, since json_type
// raises an error on malformed text instead of failing the check; a valid array must hold exactly
// 8 entries. In nullable columns NULL means not set, and an empty custom_name is refused.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE library_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE favorite (
  id TEXT PRIMARY KEY CHECK (id = 'fav:' || station_id),
  station_id TEXT NOT NULL UNIQUE CHECK (length(station_id) BETWEEN 1 AND 160),
  position_key TEXT NOT NULL CHECK )sql" SONAVEL_ORDER_KEY_CHECK("position_key") R"sql(,
  created_at TEXT NOT NULL,
  modified_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  snapshot_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(snapshot_json))
);
CREATE INDEX favorite_order ON favorite(position_key, id);
CREATE TABLE search_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  query TEXT NOT NULL,
  folded TEXT NOT NULL UNIQUE,
  used_at TEXT NOT NULL
);
CREATE TABLE custom_station (
  id TEXT PRIMARY KEY CHECK (id LIKE 'custom:%'),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 200),
  input_url TEXT NOT NULL CHECK (input_url LIKE 'http://%' OR input_url LIKE 'https://%'),
  description TEXT NOT NULL DEFAULT '' CHECK (length(description) <= 2000),
  created_at TEXT NOT NULL,
  modified_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  verified_at TEXT,
  endpoint_json TEXT CHECK (endpoint_json IS NULL OR json_valid(endpoint_json))
);
CREATE TABLE station_override (
  id TEXT PRIMARY KEY CHECK (id = 'ovr:' || station_id),
  station_id TEXT NOT NULL UNIQUE,
  custom_name TEXT CHECK (custom_name IS NULL OR length(custom_name) BETWEEN 1 AND 200),
  genre_id TEXT,
  eq_preset_id TEXT,
  quality_preference TEXT
    CHECK (quality_preference IS NULL OR quality_preference IN ('low', 'standard', 'high')),
  modified_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1)
);
CREATE TABLE eq_preset (
  id TEXT PRIMARY KEY CHECK (id LIKE 'eq:%'),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 200),
  preamp_db REAL NOT NULL CHECK (preamp_db BETWEEN -12 AND 12),
  gains_json TEXT NOT NULL CHECK (CASE WHEN json_valid(gains_json)
    THEN json_type(gains_json) = 'array' AND json_array_length(gains_json) = 8 ELSE 0 END),
  created_at TEXT NOT NULL,
  modified_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1)
);
CREATE TABLE saved_track (
  id TEXT PRIMARY KEY CHECK (id LIKE 'track:%'),
  artist TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL CHECK (length(title) BETWEEN 1 AND 300),
  album TEXT NOT NULL DEFAULT '',
  station_id TEXT,
  station_name TEXT,
  observed_at TEXT,
  added_at TEXT NOT NULL,
  modified_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  links_json TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(links_json))
);
)sql";

// length() counts characters here, while kMaxSettingValueBytes counts bytes, so SetSetting is the
// stricter of the two. A value of 4096 two-byte letters fits this check but is 8192 bytes and is
// refused before it reaches the table. The 64 for keys equals the one leading letter plus up to 63
// more that checkSettingKey allows.
constexpr std::string_view kStep2 = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY CHECK (length(key) BETWEEN 1 AND 64),
  value TEXT NOT NULL CHECK (length(value) <= 4096),
  modified_at TEXT NOT NULL
);
)sql";

// The check id = 1 on the primary key limits active_skin to one row. In ui_override a position is
// unique over the whole table, not per surface, and SQLite tests uniqueness row by row: with rows
// at 1 and 2, moving the first to 2 fails while the other still holds 2, so reordering needs free
// positions in between. No foreign key links these tables, so deleting an installed package leaves
// its settings and the active skin row in place.
constexpr std::string_view kStep3 = R"sql(
CREATE TABLE active_skin (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  package_id TEXT NOT NULL,
  version TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
  content_hash TEXT NOT NULL,
  publisher TEXT NOT NULL,
  capabilities_json TEXT NOT NULL CHECK (json_valid(capabilities_json))
);
CREATE TABLE ui_override (
  operation_id TEXT PRIMARY KEY,
  position INTEGER NOT NULL UNIQUE,
  schema_version INTEGER NOT NULL,
  target_kind TEXT NOT NULL,
  surface_id TEXT NOT NULL,
  page_id TEXT NOT NULL,
  target_id TEXT NOT NULL,
  destination_id TEXT NOT NULL,
  base_skin TEXT NOT NULL,
  base_revision INTEGER NOT NULL DEFAULT 0,
  alias TEXT NOT NULL,
  operation TEXT NOT NULL,
  document_json TEXT NOT NULL CHECK (json_valid(document_json))
);
CREATE INDEX ui_override_surface ON ui_override(surface_id, position);
CREATE TABLE installed_ui_package (
  package_id TEXT PRIMARY KEY,
  version TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL UNIQUE,
  install_state TEXT NOT NULL,
  relative_key TEXT NOT NULL,
  publisher TEXT NOT NULL,
  capabilities_json TEXT NOT NULL CHECK (json_valid(capabilities_json))
);
CREATE TABLE ui_package_setting (
  package_id TEXT NOT NULL,
  key TEXT NOT NULL,
  schema_version INTEGER NOT NULL,
  value_json TEXT NOT NULL CHECK (json_valid(value_json)),
  PRIMARY KEY (package_id, key)
);
CREATE TABLE ui_orphan_override (
  operation_id TEXT PRIMARY KEY,
  original_json TEXT NOT NULL CHECK (json_valid(original_json)),
  missing_target TEXT NOT NULL,
  migration_state TEXT NOT NULL
);
)sql";

// A plugin is identified by publisher key and package together, and plugin_activation holds one
// row for each such pair, so two versions cannot be recorded as activated side by side. A
// plugin_state row needs its epoch row first, and deleting the epoch takes the state with it; both
// hold only on connections where SQLite's foreign_keys setting is on. plugin_snapshot has no such
// link, so a snapshot row can outlast its epoch.
constexpr std::string_view kStep4 = R"sql(
CREATE TABLE plugin_activation (
  publisher_key_id TEXT NOT NULL,
  package_id TEXT NOT NULL,
  version TEXT NOT NULL,
  code_digest TEXT NOT NULL CHECK (code_digest GLOB 'sha256:*'),
  state_epoch INTEGER NOT NULL CHECK (state_epoch >= 1),
  grant_revision INTEGER NOT NULL DEFAULT 0,
  selection TEXT NOT NULL DEFAULT '' CHECK (length(selection) <= 4096),
  effects_started INTEGER NOT NULL DEFAULT 0 CHECK (effects_started IN (0, 1)),
  status TEXT NOT NULL CHECK (status IN ('active', 'disabled')),
  disabled_reason TEXT NOT NULL DEFAULT '',
  activated_at TEXT NOT NULL,
  PRIMARY KEY (publisher_key_id, package_id)
);
CREATE TABLE plugin_state_epoch (
  publisher_key_id TEXT NOT NULL,
  package_id TEXT NOT NULL,
  epoch INTEGER NOT NULL CHECK (epoch >= 1),
  PRIMARY KEY (publisher_key_id, package_id, epoch)
);
CREATE TABLE plugin_state (
  publisher_key_id TEXT NOT NULL,
  package_id TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  key TEXT NOT NULL,
  value BLOB NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  PRIMARY KEY (publisher_key_id, package_id, epoch, key),
  FOREIGN KEY (publisher_key_id, package_id, epoch)
    REFERENCES plugin_state_epoch (publisher_key_id, package_id, epoch) ON DELETE CASCADE
);
CREATE TABLE plugin_snapshot (
  publisher_key_id TEXT NOT NULL,
  package_id TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  code_digest TEXT NOT NULL,
  version TEXT NOT NULL,
  taken_at TEXT NOT NULL,
  superseded_at TEXT NOT NULL DEFAULT '',
  grant_revision INTEGER NOT NULL DEFAULT 0,
  selection TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (publisher_key_id, package_id, epoch)
);
)sql";

// The revision has a table of its own without a foreign key to plugin_grant, so deleting a grant
// does not delete the number and a later grant can continue from it. The digest check looks at the
// prefix only, not at length or hex digits.
constexpr std::string_view kStep5 = R"sql(
CREATE TABLE plugin_grant (
  publisher_key_id TEXT NOT NULL,
  package_id TEXT NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('external', 'bundled')),
  content_digest TEXT NOT NULL CHECK (content_digest GLOB 'sha256:*'),
  permissions_json TEXT NOT NULL CHECK (json_valid(permissions_json)),
  endpoint_ids_json TEXT NOT NULL CHECK (json_valid(endpoint_ids_json)),
  revision INTEGER NOT NULL CHECK (revision >= 1),
  approved_at TEXT NOT NULL,
  PRIMARY KEY (publisher_key_id, package_id)
);
CREATE TABLE plugin_grant_revision (
  publisher_key_id TEXT NOT NULL,
  package_id TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision >= 1),
  PRIMARY KEY (publisher_key_id, package_id)
);
)sql";

// Rows that already exist get NULL, which the check must let through for the column to be added.
constexpr std::string_view kStep6 = R"sql(
ALTER TABLE favorite ADD COLUMN custom_name TEXT
  CHECK (custom_name IS NULL OR length(custom_name) BETWEEN 1 AND 100);
)sql";

// The separate UNIQUE on folder and name keeps one file from being listed twice under different
// ids. Both are compared byte for byte, so names differing only in case count as two files.
constexpr std::string_view kStep7 = R"sql(
CREATE TABLE local_favorite (
  id TEXT PRIMARY KEY CHECK (id LIKE 'local:%'),
  dir TEXT NOT NULL CHECK (length(dir) BETWEEN 1 AND 1024),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 255),
  title TEXT NOT NULL DEFAULT '' CHECK (length(title) <= 300),
  artist TEXT NOT NULL DEFAULT '' CHECK (length(artist) <= 300),
  album TEXT NOT NULL DEFAULT '' CHECK (length(album) <= 300),
  added_at TEXT NOT NULL,
  UNIQUE (dir, name)
);
)sql";

// The column has to allow NULL: existing rows have no key when it is added, SQLite accepts a NOT
// NULL column here only with a default, and a fixed default would give all rows the same place.
// Steps pairs this SQL with localOrderBackfillV8. In the index NULL keys sort before all others,
// and id settles ties between equal keys.
constexpr std::string_view kStep8 = R"sql(
ALTER TABLE local_favorite ADD COLUMN position_key TEXT
  CHECK (position_key IS NULL OR )sql" SONAVEL_ORDER_KEY_CHECK("position_key") R"sql();
CREATE INDEX local_favorite_order ON local_favorite(position_key, id);
)sql";

// One row per day. The two counts are bare numbers here; which stations or genres were heard
// cannot be told from them.
constexpr std::string_view kStep9 = R"sql(
CREATE TABLE usage_daily (
  day TEXT PRIMARY KEY,
  bytes_received INTEGER NOT NULL DEFAULT 0,
  play_time_seconds INTEGER NOT NULL DEFAULT 0,
  track_changes INTEGER NOT NULL DEFAULT 0,
  station_count INTEGER NOT NULL DEFAULT 0,
  genre_count INTEGER NOT NULL DEFAULT 0
);
)sql";

// The primary keys make a station or genre count once per day however often it is recorded. IF NOT
// EXISTS accepts a table that is already there without comparing its columns.
constexpr std::string_view kStep10 = R"sql(
CREATE TABLE IF NOT EXISTS usage_station (
  day TEXT NOT NULL,
  station_id TEXT NOT NULL,
  PRIMARY KEY (day, station_id)
);
CREATE TABLE IF NOT EXISTS usage_genre (
  day TEXT NOT NULL,
  genre_id TEXT NOT NULL,
  PRIMARY KEY (day, genre_id)
);
)sql";

// Existing days are converted in the same step, as the default of 0 would otherwise hide their
// time: 90 seconds become 90000000000. A full day is 86400000000000, far within a 64-bit integer.
// The column with seconds stays in the table.
constexpr std::string_view kStep11 = R"sql(
ALTER TABLE usage_daily ADD COLUMN play_time_nanos INTEGER NOT NULL DEFAULT 0;
UPDATE usage_daily SET play_time_nanos = play_time_seconds * 1000000000;
)sql";

// Unlike in usage_daily, the time has no default, so an insert must supply it. The check also
// stops an update that would take the sum below zero.
constexpr std::string_view kStep12 = R"sql(
CREATE TABLE IF NOT EXISTS usage_genre_time (
  day TEXT NOT NULL,
  genre_id TEXT NOT NULL,
  play_time_nanos INTEGER NOT NULL CHECK (play_time_nanos >= 0),
  PRIMARY KEY (day, genre_id)
);
)sql";

// No kStep13 exists: version 13 has empty SQL in Steps and consists of flakeIDMigrationV13 alone.
// sync_session can hold one row only, so another owner or partition replaces the current one.
// AUTOINCREMENT never gives out an id again, even after the newest row is deleted, so ids in
// sync_pending follow the order of insertion, and the index yields the rows of one record in that
// order.
constexpr std::string_view kStep14 = R"sql(
CREATE TABLE sync_session (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  owner TEXT NOT NULL,
  partition_id TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation > 0),
  active INTEGER NOT NULL CHECK (active IN (0, 1))
);
CREATE TABLE sync_pending (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner TEXT NOT NULL,
  partition_id TEXT NOT NULL,
  record_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload BLOB NOT NULL
);
CREATE INDEX sync_pending_record ON sync_pending(owner, partition_id, record_id, id);
)sql";

// There is room for one claim in the file, whichever account it names, so a second account cannot
// add its own row beside it. The state has no default and must be given on insert.
constexpr std::string_view kStep15 = R"sql(
CREATE TABLE sync_guest_claim (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  account_id TEXT NOT NULL,
  snapshot_name TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'complete'))
);
)sql";

// The cursor is a single row that carries its owner and partition, so a reader can tell whether it
// belongs to the current ones. Confirmed favorites are kept per owner and partition instead. A
// deleted one can stay as a row with deleted = 1 and so keep its version; position_key is required
// even then, but the order-key check of favorite is not applied.
constexpr std::string_view kStep16 = R"sql(
CREATE TABLE sync_cursor (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  owner TEXT NOT NULL,
  partition_id TEXT NOT NULL,
  cursor TEXT NOT NULL
);
CREATE TABLE sync_confirmed_favorite (
  owner TEXT NOT NULL,
  partition_id TEXT NOT NULL,
  station_id TEXT NOT NULL,
  version INTEGER NOT NULL CHECK (version >= 1),
  position_key TEXT NOT NULL,
  custom_name TEXT,
  deleted INTEGER NOT NULL CHECK (deleted IN (0, 1)),
  PRIMARY KEY (owner, partition_id, station_id)
);
)sql";

// Pending rows from before this step get a NULL op_id and 0 retries; SQLite cannot add a UNIQUE
// column to an existing table, so only sync_op enforces distinct operation ids. A base_version of
// 0 cannot be mistaken for a confirmed version, since those start at 1. The index on sync_op needs
// no seq column: seq is the rowid, which SQLite appends to index entries, so the operations of one
// record come out in sequence.
constexpr std::string_view kStep17 = R"sql(
ALTER TABLE sync_pending ADD COLUMN op_id TEXT;
ALTER TABLE sync_pending ADD COLUMN retries INTEGER NOT NULL DEFAULT 0;
CREATE TABLE sync_op (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  op_id TEXT NOT NULL UNIQUE,
  owner TEXT NOT NULL,
  partition_id TEXT NOT NULL,
  record_id TEXT NOT NULL,
  type TEXT NOT NULL,
  body BLOB NOT NULL,
  base_version INTEGER NOT NULL DEFAULT 0,
  base_name TEXT,
  attempts INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX sync_op_record ON sync_op(owner, partition_id, record_id);
CREATE TABLE sync_recovery (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner TEXT NOT NULL,
  partition_id TEXT NOT NULL,
  record_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  reason TEXT NOT NULL,
  payload BLOB NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

// The key is unique only within its owner and partition, so several accounts can keep the same key
// in one file.
constexpr std::string_view kStep18 = R"sql(
CREATE TABLE sync_state (
  owner TEXT NOT NULL,
  partition_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (owner, partition_id, key)
);
)sql";

// The station counterpart of usage_genre_time, with the same rule of one non-negative sum per day.
constexpr std::string_view kStep19 = R"sql(
CREATE TABLE IF NOT EXISTS usage_station_time (
  day TEXT NOT NULL,
  station_id TEXT NOT NULL,
  play_time_nanos INTEGER NOT NULL CHECK (play_time_nanos >= 0),
  PRIMARY KEY (day, station_id)
);
)sql";

// A component needs its source row first and goes when that row is deleted, provided foreign_keys
// is on. acked_nanos starts at -1 because total_nanos may be 0: a new component with a total of 0
// still differs from one acknowledged at 0.
constexpr std::string_view kStep20 = R"sql(
CREATE TABLE sync_stats_source (
  source_id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  partition_id TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation >= 0),
  frozen INTEGER NOT NULL CHECK (frozen IN (0, 1))
);
CREATE TABLE sync_stats_component (
  source_id TEXT NOT NULL REFERENCES sync_stats_source (source_id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  segment INTEGER NOT NULL CHECK (segment >= 0),
  total_nanos INTEGER NOT NULL CHECK (total_nanos >= 0),
  body BLOB NOT NULL,
  acked_nanos INTEGER NOT NULL DEFAULT -1,
  PRIMARY KEY (source_id, day, segment)
);
)sql";

// The namespace is not part of the primary key, so the same kind and key in two namespaces would
// collide on one row. data may be NULL, which lets a deleted record remain with just its version.
constexpr std::string_view kStep21 = R"sql(
CREATE TABLE sync_confirmed_record (
  owner TEXT NOT NULL,
  partition_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  namespace TEXT NOT NULL,
  version INTEGER NOT NULL CHECK (version >= 1),
  deleted INTEGER NOT NULL CHECK (deleted IN (0, 1)),
  data BLOB,
  PRIMARY KEY (owner, partition_id, kind, key)
);
)sql";

// Sources that exist before this step start out as not registered.
constexpr std::string_view kStep22 = R"sql(
ALTER TABLE sync_stats_source ADD COLUMN registered INTEGER NOT NULL DEFAULT 0;
)sql";

// The presence of a row is the whole record; there is no flag to keep in step with it.
constexpr std::string_view kStep23 = R"sql(
CREATE TABLE sync_local_only (
  owner TEXT NOT NULL,
  partition_id TEXT NOT NULL,
  record_id TEXT NOT NULL,
  PRIMARY KEY (owner, partition_id, record_id)
);
)sql";

// Existing sources all receive the same default origin, so a full unique index would fail as soon
// as one partition had two of them. The WHERE clause leaves those rows out, and only real origins
// must be unique. The owner is not in the index, so two owners with the same partition_id cannot
// share an origin either.
constexpr std::string_view kStep24 = R"sql(
ALTER TABLE sync_stats_source ADD COLUMN origin_id TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX sync_stats_source_origin ON sync_stats_source(partition_id, origin_id)
  WHERE origin_id <> '';
)sql";

// id is NOT NULL with a default because SQLite treats NULLs in a key as different from each other:
// with NULL ids, two 'total' rows for one day would both be accepted.
constexpr std::string_view kStep25 = R"sql(
CREATE TABLE stats_baseline (
  day TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('total', 'station', 'genre')),
  id TEXT NOT NULL DEFAULT '',
  nanos INTEGER NOT NULL CHECK (nanos >= 0),
  PRIMARY KEY (day, kind, id)
);
)sql";

// One row for the whole file, so a new station replaces the old one. The limit is 256 characters,
// more than the 160 of favorite, so an id that fits here may be too long for a favorite.
constexpr std::string_view kStep26 = R"sql(
CREATE TABLE last_station (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  station_id TEXT NOT NULL CHECK (length(station_id) BETWEEN 1 AND 256),
  modified_at TEXT NOT NULL
);
)sql";

// The key has three parts, so an album and a track with the same id, or the same id on two
// servers, are separate stars. Title, artist and album are stored in the row itself, so a star can
// be listed without asking its server.
constexpr std::string_view kStep27 = R"sql(
CREATE TABLE lan_star (
  server_key TEXT NOT NULL CHECK (length(server_key) BETWEEN 1 AND 128),
  kind TEXT NOT NULL CHECK (kind IN ('channel', 'album', 'track')),
  id TEXT NOT NULL CHECK (length(id) BETWEEN 1 AND 128),
  title TEXT NOT NULL DEFAULT '' CHECK (length(title) <= 300),
  artist TEXT NOT NULL DEFAULT '' CHECK (length(artist) <= 300),
  album TEXT NOT NULL DEFAULT '' CHECK (length(album) <= 300),
  album_id TEXT NOT NULL DEFAULT '' CHECK (length(album_id) <= 128),
  mode TEXT NOT NULL DEFAULT '' CHECK (length(mode) <= 16),
  codec TEXT NOT NULL DEFAULT '' CHECK (length(codec) <= 16),
  duration_ms INTEGER NOT NULL DEFAULT 0 CHECK (duration_ms >= 0),
  has_cover INTEGER NOT NULL DEFAULT 0 CHECK (has_cover IN (0, 1)),
  added_at TEXT NOT NULL,
  PRIMARY KEY (server_key, kind, id)
);
)sql";

// Only the address is unique: several addresses may lead to the same server_id, while one address
// has a single server at a time.
constexpr std::string_view kStep28 = R"sql(
CREATE TABLE lan_server_key (
  address_key TEXT PRIMARY KEY CHECK (length(address_key) BETWEEN 1 AND 128),
  server_id TEXT NOT NULL CHECK (length(server_id) BETWEEN 1 AND 128)
);
)sql";

#undef SONAVEL_ORDER_KEY_CHECK

}  // namespace

// Each entry holds a version, its SQL and an optional function. Append new steps at the end with
// the next number, as CurrentSchemaVersion relies on the last entry being the newest.
const std::vector<MigrationStep>& Steps() {
  // Built on the first call, which C++ guarantees to happen once even with several threads; the
  // returned reference stays valid until static objects are destroyed at exit.
  static const std::vector<MigrationStep> steps = {
      {1, kStep1, nullptr},          {2, kStep2, nullptr},
      {3, kStep3, nullptr},          {4, kStep4, nullptr},
      {5, kStep5, nullptr},          {6, kStep6, nullptr},
      {7, kStep7, nullptr},          {8, kStep8, localOrderBackfillV8},
      {9, kStep9, nullptr},          {10, kStep10, nullptr},
      {11, kStep11, nullptr},        {12, kStep12, nullptr},
      {13, {}, flakeIDMigrationV13}, {14, kStep14, nullptr},
      {15, kStep15, nullptr},        {16, kStep16, nullptr},
      {17, kStep17, nullptr},        {18, kStep18, nullptr},
      {19, kStep19, nullptr},        {20, kStep20, nullptr},
      {21, kStep21, nullptr},        {22, kStep22, nullptr},
      {23, kStep23, nullptr},        {24, kStep24, nullptr},
      {25, kStep25, nullptr},        {26, kStep26, nullptr},
      {27, kStep27, nullptr},        {28, kStep28, nullptr},
  };
  return steps;
}

// Taken from the list, 28 now, so a new entry raises it with no second constant to update.
int CurrentSchemaVersion() { return Steps().back().version; }

}  // namespace sonavel::library
