/*
 * Holds the SQL schema of a catalog snapshot and decides whether a snapshot file may be used.
 * Validation opens the file read-only on one connection and runs numbered rules V1 to V7 in turn,
 * stopping at the first failure. Early rules establish that the file is readable and has the
 * expected version and revision; later ones test relations that the table constraints do not
 * express. The error kind separates a database that cannot be read from one that reads well but
 * breaks a rule.
 */
#include "catalog/snapshot.h"

#include <charconv>
#include <map>

#include "base/format.h"
#include "catalog/failure.h"

namespace sonavel::catalog {
namespace {

// Constraints here reject bad rows while a snapshot is being written, so a builder must shape its
// values to fit. A genre ID such as "hip-hop" passes, while "Hip" or "-hop" fails. A station ID is
// "st_" and 1 to 13 lower-case base-36 digits without a leading zero. An endpoint needs an address
// or a resolver key. The closing user_version must agree with the schema_version row that the
// builder writes, because CheckMeta compares the two.
constexpr std::string_view kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE catalog_meta (
  key TEXT NOT NULL PRIMARY KEY
    CHECK (key IN ('schema_version', 'revision', 'created_at', 'source_note')),
  value TEXT NOT NULL
);
CREATE TABLE genre (
  id TEXT NOT NULL PRIMARY KEY
    CHECK (id GLOB '[a-z0-9]*' AND id NOT GLOB '*[^a-z0-9-]*'),
  name TEXT NOT NULL,
  parent_id TEXT REFERENCES genre(id)
);
CREATE TABLE network (
  id TEXT NOT NULL PRIMARY KEY CHECK (length(id) BETWEEN 1 AND 128 AND instr(id, ':') = 0),
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 200),
  provider_type TEXT NOT NULL CHECK (provider_type IN ('static', 'recipe')),
  metadata_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(metadata_json)),
  homepage_url TEXT
    CHECK (homepage_url IS NULL OR homepage_url LIKE 'https://%' OR homepage_url LIKE 'http://%'),
  country_code TEXT
    CHECK (country_code IS NULL OR (length(country_code) = 2 AND country_code GLOB '[A-Z][A-Z]')),
  source TEXT NOT NULL CHECK (source IN ('curated', 'publisher-feed', 'radio-browser')),
  source_url TEXT
    CHECK (source_url IS NULL OR source_url LIKE 'https://%' OR source_url LIKE 'http://%'),
  revision INTEGER NOT NULL CHECK (revision >= 1)
);
CREATE TABLE station (
  id TEXT NOT NULL PRIMARY KEY
    CHECK (length(id) BETWEEN 4 AND 16 AND id GLOB 'st_[1-9a-z]*'
           AND substr(id, 4) NOT GLOB '*[^0-9a-z]*'),
  network_id TEXT NOT NULL REFERENCES network(id),
  external_id TEXT NOT NULL,
  name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 200),
  description TEXT NOT NULL DEFAULT '' CHECK (length(description) <= 2000),
  country_code TEXT
    CHECK (country_code IS NULL OR (length(country_code) = 2 AND country_code GLOB '[A-Z][A-Z]')),
  languages_json TEXT NOT NULL DEFAULT '[]'
    CHECK (json_valid(languages_json) AND json_type(languages_json) = 'array'),
  genre_ids_json TEXT NOT NULL DEFAULT '[]'
    CHECK (json_valid(genre_ids_json) AND json_type(genre_ids_json) = 'array'),
  region_policy_json TEXT CHECK (region_policy_json IS NULL OR json_valid(region_policy_json)),
  popularity REAL CHECK (popularity IS NULL OR (popularity >= 0 AND popularity <= 1)),
  logo_url TEXT CHECK (logo_url IS NULL OR logo_url LIKE 'https://%'),
  homepage_url TEXT
    CHECK (homepage_url IS NULL OR homepage_url LIKE 'https://%' OR homepage_url LIKE 'http://%'),
  source TEXT NOT NULL CHECK (source IN ('curated', 'publisher-feed', 'radio-browser')),
  source_url TEXT
    CHECK (source_url IS NULL OR source_url LIKE 'https://%' OR source_url LIKE 'http://%'),
  attributes_json TEXT NOT NULL DEFAULT '{}'
    CHECK (json_valid(attributes_json) AND json_type(attributes_json) = 'object'),
  revision INTEGER NOT NULL CHECK (revision >= 1),
  UNIQUE (network_id, external_id)
);
CREATE INDEX station_network ON station(network_id);
CREATE INDEX station_country ON station(country_code);
CREATE TABLE station_location (
  station_id TEXT NOT NULL REFERENCES station(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  latitude REAL NOT NULL CHECK (latitude BETWEEN -90 AND 90),
  longitude REAL NOT NULL CHECK (longitude BETWEEN -180 AND 180),
  PRIMARY KEY (station_id, ordinal)
);
CREATE TABLE endpoint (
  id TEXT NOT NULL PRIMARY KEY,
  station_id TEXT NOT NULL REFERENCES station(id) ON DELETE CASCADE,
  url TEXT CHECK (url IS NULL OR url LIKE 'https://%' OR url LIKE 'http://%'),
  transport TEXT NOT NULL CHECK (transport IN ('direct', 'playlist', 'hls', 'recipe')),
  codec_hint TEXT
    CHECK (codec_hint IS NULL OR codec_hint IN ('mp3', 'aac', 'he-aac', 'vorbis', 'opus', 'flac')),
  quality_rank INTEGER NOT NULL CHECK (quality_rank >= 1),
  auth_required INTEGER NOT NULL DEFAULT 0 CHECK (auth_required IN (0, 1)),
  resolver_key TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(metadata_json)),
  CHECK (url IS NOT NULL OR resolver_key IS NOT NULL),
  CHECK (transport <> 'recipe' OR resolver_key IS NOT NULL),
  CHECK (json_type(metadata_json, '$.webURL') IS NULL OR (
    transport = 'direct' AND url LIKE 'http://%'
    AND json_type(metadata_json, '$.webURL') = 'text'
    AND json_extract(metadata_json, '$.webURL') LIKE 'https://%'
    AND json_type(metadata_json, '$.webCheckedAt') = 'text'))
);
CREATE INDEX endpoint_station ON endpoint(station_id, quality_rank);
CREATE TABLE station_alias (
  alias_id TEXT NOT NULL PRIMARY KEY
    CHECK (length(alias_id) BETWEEN 4 AND 16 AND alias_id GLOB 'st_[1-9a-z]*'
           AND substr(alias_id, 4) NOT GLOB '*[^0-9a-z]*'),
  station_id TEXT NOT NULL REFERENCES station(id) ON DELETE CASCADE
);
CREATE TABLE takedown (
  station_id TEXT NOT NULL PRIMARY KEY,
  reason TEXT NOT NULL CHECK (reason IN ('rights-holder', 'legal', 'broadcaster-request', 'abuse')),
  listed_at TEXT NOT NULL
);
CREATE VIRTUAL TABLE station_fts USING fts5(
  station_id UNINDEXED, name, network_name, description, genres, languages, locations, aliases,
  tokenize = 'unicode61 remove_diacritics 2'
);
PRAGMA user_version = 1;
)sql";

using sqlite::Database;

// Reads one integer of a fixed single-row statement.
base::Result<int64_t> QueryInt(Database& db, std::string_view sql) {
  SONAVEL_ASSIGN_OR_RETURN(auto st, db.Prepare(sql));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
  // An aggregate query such as count(*) gives exactly one row, so an empty result is treated as an
  // error and not as zero.
  if (!row) return base::Error::New("sqlite: no rows in result set");
  return st.ColumnInt64(0);
}

// SQLite answers with the single row "ok" or with rows describing problems, of which the first is
// reported. Failing to get an answer counts as "corrupt", while an answer other than "ok" counts
// as "semantic".
base::Result<void> CheckIntegrity(Database& db) {
  auto st = db.Prepare("PRAGMA integrity_check");
  if (!st) return failRule("corrupt", "V1", "integrity_check: {}", st.error());
  auto row = st->Step();
  if (!row) return failRule("corrupt", "V1", "integrity_check: {}", row.error());
  if (!*row) return failRule("corrupt", "V1", "integrity_check: sqlite: no rows in result set");
  if (std::string first = st->ColumnText(0); first != "ok") {
    return failRule("semantic", "V1", "integrity_check: {}", base::Q(first));
  }
  return base::Ok();
}

base::Result<void> CheckForeignKeys(Database& db) {
  auto st = db.Prepare("PRAGMA foreign_key_check");
  if (!st) return failRule("corrupt", "V2", "foreign_key_check: {}", st.error());
  auto row = st->Step();
  if (!row) return failRule("corrupt", "V2", "foreign_key_check: {}", row.error());
  if (*row) return failRule("semantic", "V2", "foreign_key_check reports rows");
  return base::Ok();
}

base::Result<void> CheckMeta(Database& db, std::string_view revision) {
  auto version = db.UserVersion();
  if (!version) return failRule("corrupt", "V3", "user_version: {}", version.error());
  // The version is tested before any table is read, so a snapshot with another layout is reported
  // as an unsupported schema and not as one with missing tables or keys.
  if (*version != 1) return failRule("unsupported-schema", "V3", "user_version {}", *version);
  auto st = db.Prepare("SELECT key, value FROM catalog_meta");
  if (!st) return failRule("semantic", "V3", "catalog_meta: {}", st.error());
  std::map<std::string, std::string> meta;
  for (;;) {
    auto row = st->Step();
    if (!row) return failRule("corrupt", "V3", "catalog_meta: {}", row.error());
    if (!*row) break;
    // The rows are collected first, so the checks below do not depend on their order.
    meta[st->ColumnText(0)] = st->ColumnText(1);
  }
  // The source note may be absent; these three keys may not. Testing presence first also gives a
  // missing key its own message instead of a mismatch with an empty value.
  for (std::string_view key : {"schema_version", "revision", "created_at"}) {
    if (!meta.contains(std::string(key))) {
      return failRule("semantic", "V3", "catalog_meta has no {}", key);
    }
  }
  // The comparison is textual: with user_version 1 the stored value must be exactly "1", and "01"
  // would fail.
  if (meta["schema_version"] != std::to_string(*version)) {
    return failRule("semantic", "V3", "schema_version {}, user_version {}", meta["schema_version"],
                    *version);
  }
  // Ties the content to the revision the caller asked for, so an intact snapshot filed under
  // another revision's name is refused.
  if (meta["revision"] != revision) {
    return failRule("semantic", "V3", "snapshot revision {}, manifest revision {}",
                    meta["revision"], revision);
  }
  return base::Ok();
}

base::Result<void> CheckObjects(Database& db) {
  for (std::string_view name : kRequiredObjects) {
    // The lookup goes by name alone, so it shows that an object exists but not that its columns or
    // constraints match the schema.
    auto st = db.Prepare("SELECT count(*) FROM sqlite_schema WHERE name = ?");
    // Any failure to prepare, bind or step leaves this false, so a query error is reported as a
    // missing object.
    bool present = false;
    if (st && st->BindText(1, name)) {
      auto row = st->Step();
      present = row && *row && st->ColumnInt64(0) > 0;
    }
    if (!present) return failRule("semantic", "V4", "missing {}", name);
  }
  return base::Ok();
}

// The full-text table has no unique or foreign key constraints, so V1 and V2 cannot notice a
// station that is missing from it or listed twice.
base::Result<void> CheckSearchRows(Database& db) {
  // The first column adds stations without a search row to IDs with more than one; the second
  // counts search rows that match no station. One station without a row and another with two rows
  // give 2 and 0. The NULL filters are needed because NOT IN against a list containing NULL is
  // never true, which would hide every mismatch.
  auto st = db.Prepare(R"sql(
    SELECT
      (SELECT count(*) FROM station WHERE id NOT IN
         (SELECT station_id FROM station_fts WHERE station_id IS NOT NULL))
      + (SELECT count(*) FROM (SELECT station_id FROM station_fts WHERE station_id IS NOT NULL
                               GROUP BY station_id HAVING count(*) > 1)),
      (SELECT count(*) FROM station_fts WHERE station_id IS NULL
         OR station_id NOT IN (SELECT id FROM station WHERE id IS NOT NULL)))sql");
  if (!st) return failRule("corrupt", "V5", "{}", st.error());
  auto row = st->Step();
  if (!row) return failRule("corrupt", "V5", "{}", row.error());
  int64_t unindexed = *row ? st->ColumnInt64(0) : 0, orphans = *row ? st->ColumnInt64(1) : 0;
  if (unindexed != 0 || orphans != 0) {
    return failRule("semantic", "V5",
                    "{} stations without exactly one search row, {} search rows without a station",
                    unindexed, orphans);
  }
  return base::Ok();
}

// Without an endpoint a station has nothing to play. InsertEndpoints can leave one in that state
// without an error, so this is where it is caught.
base::Result<void> CheckEndpoints(Database& db) {
  auto n = QueryInt(
      db, "SELECT count(*) FROM station WHERE id NOT IN (SELECT station_id FROM endpoint)");
  if (!n) return failRule("corrupt", "V6", "{}", n.error());
  if (*n != 0) return failRule("semantic", "V6", "{} stations without an endpoint", *n);
  return base::Ok();
}

// The base-36 integer reading of signed 64-bit numbers: an optional sign,
// then digits and letters of either case.
bool FitsInt64Base36(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // An empty text or a lone sign has no digits and is no number.
  if (s.empty()) return false;
  // The negative range reaches one further than the positive: 2^63 against 2^63 - 1. The value is
  // built as an unsigned magnitude, which holds both limits.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tests before multiplying, so v * 36 + d never passes the limit and cannot wrap around. For
    // "2000000000000" v is about 2.63e17 before the last digit, above limit / 36 at about 2.56e17,
    // so the number is refused.
    if (v > (limit - d) / 36) return false;
    v = v * 36 + d;
  }
  return true;
}

// The length limit in the schema is not enough: "st_2000000000000" has the permitted 16
// characters, yet its 13 digits exceed a signed 64-bit integer.
base::Result<void> CheckIDRange(Database& db) {
  auto st = db.Prepare("SELECT id FROM station");
  if (!st) return failRule("corrupt", "V7", "{}", st.error());
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
    if (!row) return base::Ok();
    std::string id = st->ColumnText(0);
    std::string_view digits = id;
    // An ID without the prefix is read whole, so this rule tests the range and leaves the form of
    // the ID to the schema.
    if (digits.starts_with("st_")) digits.remove_prefix(3);
    if (!FitsInt64Base36(digits)) {
      return failRule("semantic", "V7", "station ID {} does not fit int64", base::Q(id));
    }
  }
}

}  // namespace

// The view refers to a constant with static storage, so it stays valid for the whole run. The text
// holds many statements and is meant for a call that executes them all, as buildSnapshot does.
std::string_view SchemaText() { return kSchema; }

std::shared_ptr<DB> openReadOnly(const std::string& path, int maxConns) {
  return DB::OpenReadOnly(path, maxConns);
}

// The order of the checks matters. Integrity comes first because the other queries rely on
// readable pages, and the required objects are confirmed before the search, endpoint and ID
// queries use their tables. The first failure is returned and later rules are not run, so one
// error does not mean that the rest would pass.
base::Result<void> ValidateSnapshot(const std::string& path, std::string_view revision) {
  // SQLite takes an empty name as a request for a temporary database, and a NUL byte would end the
  // name early and open a different file. Both are refused before opening, with an error that
  // carries no rule number.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return fail("corrupt", "open: {}", base::Q(path));
  }
  // One connection is enough because the checks run one after another.
  std::shared_ptr<DB> pool = openReadOnly(path, 1);
  auto conn = pool->Acquire(base::Context::Background());
  if (!conn) return failRule("corrupt", "V1", "integrity_check: {}", conn.error());
  // The reference points into the acquired connection, so conn must stay alive until the last
  // check returns.
  Database& db = **conn;
  SONAVEL_RETURN_IF_ERROR(CheckIntegrity(db));
  SONAVEL_RETURN_IF_ERROR(CheckForeignKeys(db));
  SONAVEL_RETURN_IF_ERROR(CheckMeta(db, revision));
  SONAVEL_RETURN_IF_ERROR(CheckObjects(db));
  SONAVEL_RETURN_IF_ERROR(CheckSearchRows(db));
  SONAVEL_RETURN_IF_ERROR(CheckEndpoints(db));
  return CheckIDRange(db);
}

}  // namespace sonavel::catalog
