// The catalog snapshot database: one SQLite file, `catalog.db`, holding one
// revision of the station directory (networks, stations with places and
// endpoints, genres, aliases of merged stations, the takedown list and the
// full-text table `station_fts`), and the validation rules V1 to V7 every
// snapshot passes before it is installed.
//
//   SONAVEL_RETURN_IF_ERROR(ValidateSnapshot(staged, manifest.Revision));
//
// Snapshots are built on a new file in one transaction (the schema text,
// then the rows) and are only ever opened read-only afterwards.
//
// Pure functions over files; any thread. ValidateSnapshot opens its own
// single connection and closes it on every return.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalog/db.h"

namespace sonavel::catalog {

// The schema, version 1: switches foreign keys on (effective outside a
// transaction only), creates every table and index, sets user_version 1.
std::string_view SchemaText();

// The required objects of rule V4, in the order tested.
inline constexpr std::string_view kRequiredObjects[] = {
    "catalog_meta",  "genre",    "network",     "station",         "station_location", "endpoint",
    "station_alias", "takedown", "station_fts", "station_network", "endpoint_station"};

// A read-only connection pool over the file (see db.h): read-only, with
// query_only = 1 and trusted_schema = 0 on every connection. Opens nothing
// yet; a missing or unreadable file shows at the first statement.
std::shared_ptr<DB> openReadOnly(const std::string& path, int maxConns = 8);

// Nothing when the snapshot at `path` passes V1 to V7 for `revision`; else
// a Failure ("corrupt", "semantic" or "unsupported-schema", with its rule),
// or, for an error while reading a row of the V7 walk or at its end, the
// plain read error.
base::Result<void> ValidateSnapshot(const std::string& path, std::string_view revision);

}  // namespace sonavel::catalog
